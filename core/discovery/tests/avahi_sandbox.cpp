/*
 * Builds and tears down the DNS-SD test sandbox and parses what avahi-browse reports from it.
 * create checks for root and runs set_up, which makes a per-process folder, then a uniquely named
 * network namespace with lo up, then a dbus-daemon listening on a socket in that folder, and
 * optionally the avahi-daemon. Any failing step stops the chain, and the destructor undoes
 * whatever steps did succeed. The daemon is forked into the namespace with a mount namespace of
 * its own and polled through its log file until it reports startup. browse turns avahi-browse's
 * resolved lines into BrowsedService values, and browse_until repeats it until a predicate holds.
 */
#include "core/discovery/tests/avahi_sandbox.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvalin::discovery::testing {

namespace {

using namespace std::chrono_literals;

// Both limits bound polling waits: start_daemon watches the log for at most start_limit, and
// browse_until stops retrying after browse_limit, which each avahi-browse run also gets as its own
// limit.
constexpr auto start_limit = 10s;
constexpr auto browse_limit = 10s;

const char* const bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@FOLDER@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.freedesktop.Avahi"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Only lo, IPv4, and nothing of the machine's own published: the tests see only their services.
const char* const daemon_config = R"([server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=no
publish-hinfo=no
publish-workstation=no
publish-domain=no
)";

// Searching resumes after the inserted text, so a `to` that contains `from` is not replaced again
// and cannot keep the loop going.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The stream's state after writing covers both a file that could not be opened and a failed write.
Result<void, std::string> write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) return make_unexpected("cannot write " + path);
  return {};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool to its end within 10 s. A spawn or wait error and a non-successful exit both
// become an error naming the program; the latter also carries the exit status and standard error.
Result<void, std::string> run_tool(const std::string& program, std::vector<std::string> args) {
  auto output = support::run({.program = program, .args = std::move(args)}, 10s);
  if (!output) return make_unexpected(program + ": " + output.error());
  if (!output->status.success())
    return make_unexpected(program + ": " + output->status.to_string() + ": " + output->stderr_bytes);
  return {};
}

// avahi-browse's escapes: "\" and three decimal digits for a byte, "\" before any other byte.
std::string unescape(std::string_view text) {
  // Example: "Studio\032#2" becomes "Studio #2" (byte 32 is a space) and "a\.b" becomes "a.b"; a
  // backslash as the last character is kept as it is.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
    } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      // The three digits are read as one decimal number, and the index then moves onto the last
      // digit so that the loop's ++i steps past it.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3)))));
      i += 3;
    } else {
      out.push_back(text[++i]);
    }
  }
  return out;
}

// `"a=1" "b=x y"`: the quoted strings, unescaped.
std::vector<std::string> parse_txt(std::string_view field) {
  // Each quoted string is taken from its opening quote to the next unescaped quote and then
  // unescaped; text between the strings is ignored.
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '"') continue;
    // A backslash skips the byte after it, so an escaped quote inside a value does not end the
    // entry. An unterminated string runs to the end of the field.
    std::size_t end = i + 1;
    while (end < field.size() && field[end] != '"') end += field[end] == '\\' ? 2 : 1;
    entries.push_back(unescape(field.substr(i + 1, end - i - 1)));
    i = end;
  }
  // Sorting lets tests compare entries without depending on the order avahi-browse prints them.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A parsable line holds event, interface, protocol, name, type, domain, host, address and port,
// each ended by ';', then the TXT strings. Only the first nine fields are cut at semicolons, so
// semicolons inside quoted TXT values do not split them.
std::optional<BrowsedService> parse_resolved(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (fields.size() < 9) {
    const auto semicolon = line.find(';', at);
    // A line with fewer than nine semicolons is not a resolved entry and is dropped.
    if (semicolon == std::string::npos) return std::nullopt;
    fields.push_back(line.substr(at, semicolon - at));
    at = semicolon + 1;
  }
  // Only "=" lines carry a resolved host, address and port; "+" and "-" lines are skipped.
  if (fields[0] != "=") return std::nullopt;
  return BrowsedService{.protocol = fields[2], .name = unescape(fields[3]), .host = fields[6],
                        .address = fields[7], .port = static_cast<std::uint16_t>(std::stoi(fields[8])),
                        .txt = parse_txt(std::string_view(line).substr(at))};
}

// Gives each sandbox of this process a distinct namespace name, although all of them share one
// folder path.
std::atomic<int> sandboxes_made{0};

}  // namespace

// Returns the first match. The pointer points into `services` and stays valid only while that
// vector is unchanged.
const BrowsedService* find_named(const std::vector<BrowsedService>& services, const std::string& name) {
  const auto found = std::find_if(services.begin(), services.end(),
                                  [&](const BrowsedService& service) { return service.name == name; });
  return found == services.end() ? nullptr : &*found;
}

// The sandbox comes back through a reference because FAIL() and GTEST_SKIP() return from the
// enclosing function, which must therefore return void.
void make_sandbox_for_test(bool start_daemon, std::unique_ptr<AvahiSandbox>& sandbox) {
  auto made = AvahiSandbox::create(start_daemon);
  if (made) {
    sandbox = std::move(*made);
    return;
  }
  // Only the exact value "true" turns an unavailable sandbox into a failure.
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") FAIL() << "the DNS-SD sandbox could not be made: " << made.error();
  GTEST_SKIP() << "needs a network namespace, a private bus and avahi-daemon: " << made.error();
}

Result<std::unique_ptr<AvahiSandbox>, std::string> AvahiSandbox::create(bool start_daemon) {
  if (geteuid() != 0) return make_unexpected(std::string("making a network namespace needs root"));
  // The constructor is private, so the sandbox is made with new here rather than with
  // std::make_unique. If set_up fails, dropping the unique_ptr runs the destructor, which undoes
  // the steps that did succeed.
  std::unique_ptr<AvahiSandbox> sandbox(new AvahiSandbox());
  if (auto made = sandbox->set_up(start_daemon); !made) return make_unexpected(made.error());
  return sandbox;
}

Result<void, std::string> AvahiSandbox::set_up(bool with_daemon) {
  // libdbus reads the system bus's address once per process, so every sandbox of this process
  // puts its bus at the same path.
  const std::string folder = "/tmp/corvalin-dns-sd-" + std::to_string(getpid());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);  // left by an earlier process of the same id
  // folder_ is set only after mkdir succeeds, so the destructor never removes a folder that this
  // sandbox did not make.
  if (mkdir(folder.c_str(), 0700) != 0) return make_unexpected(folder + ": " + support::os_error_text(errno));
  folder_ = folder;
  // Process id plus counter: for example, the third sandbox of process 1234 is named
  // corvalin-dns-sd-1234-2.
  netns_ = "corvalin-dns-sd-" + std::to_string(getpid()) + "-" + std::to_string(sandboxes_made++);
  if (auto made = run_tool("/usr/sbin/ip", {"netns", "add", netns_}); !made) return made;
  // From here on the destructor deletes the namespace. A new namespace starts with lo down, so it
  // is brought up before anything binds there.
  netns_made_ = true;
  if (auto up = configure_network({"link", "set", "lo", "up"}); !up) return up;
  if (auto bus = start_bus(); !bus) return bus;
  if (with_daemon) return start_daemon();
  return {};
}

Result<void, std::string> AvahiSandbox::start_bus() {
  const std::string config = folder_ + "/bus.conf";
  // The configuration's listen path becomes FOLDER/bus, the same socket that bus_address_ names
  // below.
  if (auto written = write_file(config, replace_all(bus_config, "@FOLDER@", folder_)); !written) return written;
  auto bus = support::Child::spawn(
      {.program = "/usr/bin/dbus-daemon", .args = {"--config-file=" + config, "--nofork", "--print-address"}});
  if (!bus) return make_unexpected("dbus-daemon: " + bus.error());
  // The child is stored before its output is read, so a bus that never prints is still killed by
  // the destructor.
  bus_.emplace(std::move(*bus));
  // The address is printed once the bus listens.
  const int out = bus_->take_stdout();
  support::LineReader reader(out);
  std::string line;
  // Blocks until the first line of standard output arrives. Its text is not used, because the
  // address already follows from the configuration, and the pipe is closed since nothing more is
  // read.
  const auto status = reader.next(line);
  close(out);
  if (status != support::LineReader::Status::Line) return make_unexpected(std::string("dbus-daemon did not start"));
  bus_address_ = "unix:path=" + folder_ + "/bus";
  return {};
}

Result<void, std::string> AvahiSandbox::start_daemon() {
  // daemon_ is -1 whenever no daemon child is held, so this may follow stop_daemon or a failed
  // start, but not a running daemon.
  if (daemon_ > 0) return make_unexpected(std::string("the avahi-daemon runs already"));
  const std::string config = folder_ + "/avahi-daemon.conf";
  const std::string log = folder_ + "/avahi-daemon.log";
  if (auto written = write_file(config, daemon_config); !written) return written;

  // Everything the child needs is made before the fork; after it only system calls run.
  const std::string ns_path = netns_path();
  // The namespace is opened here so that the child only has to call setns on the descriptor. The
  // O_CLOEXEC descriptors close at execve, except the copies that dup2 puts on 0, 1 and 2.
  const int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return make_unexpected(ns_path + ": " + support::os_error_text(errno));
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string bus_env = "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_;
  const std::vector<std::string> arguments = {"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot",
                                              "--no-rlimits", "-f", config};
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The daemon gets only the private bus address and a fixed PATH; libdbus reads the system bus
  // from DBUS_SYSTEM_BUS_ADDRESS.
  char* envp[] = {const_cast<char*>(bus_env.c_str()), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                  nullptr};

  const pid_t pid = fork();
  // In the child (pid 0), each setup step that fails exits with its own code, 120 to 123, which
  // the startup loop reports through the wait status; 127 means execve failed.
  if (pid == 0) {
    // Inside the namespace, with a mount namespace of its own whose /run/avahi-daemon (pid file
    // and socket) is private, so sandboxes and a system daemon never meet.
    if (setns(ns, CLONE_NEWNET) != 0) _exit(120);
    if (unshare(CLONE_NEWNS) != 0) _exit(121);
    // Making the whole tree private keeps the tmpfs mounted below from propagating back to the
    // host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
    // The result is ignored because the directory may already exist; if it is truly missing, the
    // mount below fails with 123.
    mkdir("/run/avahi-daemon", 0755);
    if (mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") != 0) _exit(123);
    // Standard input reads /dev/null, and output and errors go to the log that the startup loop
    // searches.
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    // A forked child keeps the parent's signal mask, and execve keeps it too. Clearing it lets the
    // daemon receive the signals that stop_daemon sends.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  // errno is saved before the close calls below, which may change it.
  const int fork_error = errno;
  close(ns);
  close(log_fd);
  close(null_fd);
  if (pid < 0) return make_unexpected("fork: " + support::os_error_text(fork_error));
  daemon_ = pid;

  // Polls every 20 ms for up to 10 s, reading the whole log each time to find the startup line. A
  // child that ends meanwhile is reaped here, and its exit status and log become the error.
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(log).find("Server startup complete") != std::string::npos) return {};
    int status = 0;
    if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      return make_unexpected("avahi-daemon ended: " + support::ExitStatus::from_wait_status(status).to_string() +
                             "\n" + read_file(log));
    }
    std::this_thread::sleep_for(20ms);
  }
  // On timeout daemon_ still holds the pid, so stop_daemon or the destructor ends the daemon.
  return make_unexpected("avahi-daemon did not start in time:\n" + read_file(log));
}

void AvahiSandbox::stop_daemon(int signal) {
  // With no daemon held there is nothing to do, which lets the destructor call this after a test
  // has already stopped the daemon.
  if (daemon_ <= 0) return;
  kill(daemon_, signal);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // waitpid returns 0 while the child runs; a reaped child or an error ends the loop. After 5 s
  // the daemon is killed and waited for without WNOHANG.
  while (waitpid(daemon_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  daemon_ = -1;
}

AvahiSandbox::~AvahiSandbox() {
  // Teardown goes in dependency order: the daemon's clients, then the daemon, then the bus they
  // used, then the daemon's namespace, and last the folder that holds the socket, the
  // configurations and the log.
  for (auto& client : clients_) {
    client.kill();
    (void)client.wait();
  }
  stop_daemon();
  if (bus_) {
    bus_->kill();
    (void)bus_->wait();
  }
  // The result is discarded because a destructor cannot report it.
  if (netns_made_) (void)run_tool("/usr/sbin/ip", {"netns", "delete", netns_});
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

Result<void, std::string> AvahiSandbox::configure_network(std::vector<std::string> args) const {
  // Example: {"link", "set", "lo", "up"} runs ip -n NAME link set lo up.
  args.insert(args.begin(), {"-n", netns_});
  return run_tool("/usr/sbin/ip", std::move(args));
}

Result<void, std::string> AvahiSandbox::start_client(const std::string& program, std::vector<std::string> args) {
  auto client = support::Child::spawn(
      {.program = program, .args = std::move(args), .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}}});
  if (!client) return make_unexpected(program + ": " + client.error());
  // The child is kept so that the destructor kills and reaps it; the caller gets no handle to it.
  clients_.push_back(std::move(*client));
  return {};
}

Result<support::Child, std::string> AvahiSandbox::spawn_inside(
    const std::string& program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) const {
  // The program becomes an argument of ip netns exec, so ip enters the namespace first and then
  // runs the program with its arguments.
  args.insert(args.begin(), {"netns", "exec", netns_, program});
  env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", bus_address_);
  return support::Child::spawn({.program = "/usr/sbin/ip", .args = std::move(args), .env = std::move(env)});
}

std::vector<BrowsedService> AvahiSandbox::browse() const {
  auto output = support::run({.program = "/usr/bin/avahi-browse",
                              .args = {"--resolve", "--parsable", "--terminate", "_corvalin._tcp"},
                              .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}}},
                             browse_limit);
  std::vector<BrowsedService> services;
  // A failed or timed-out run yields an empty list, the same as finding nothing, so browse_until
  // simply tries again.
  if (!output) return services;
  // --terminate makes avahi-browse exit after it has reported what it found, so its whole standard
  // output is available here.
  std::istringstream lines(output->stdout_bytes);
  for (std::string line; std::getline(lines, line);)
    if (auto service = parse_resolved(line)) services.push_back(std::move(*service));
  return services;
}

std::vector<BrowsedService> AvahiSandbox::browse_until(
    const std::function<bool(const std::vector<BrowsedService>&)>& holds) const {
  const auto deadline = std::chrono::steady_clock::now() + browse_limit;
  // At least one browse always happens. The last result is returned even when the deadline passed
  // without `holds` becoming true, and callers assert on it.
  std::vector<BrowsedService> services = browse();
  while (!holds(services) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    services = browse();
  }
  return services;
}

}  // namespace corvalin::discovery::testing
