#include "support/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvalin::support {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] std::string strerror_result(const char* text, const char* /*buffer*/) { return text; }
[[maybe_unused]] std::string strerror_result(int failed, const char* buffer) {
  return failed == 0 ? std::string(buffer) : std::string("Unknown error");
}

std::string_view signal_name(int signal) {
  struct Name {
    int number;
    std::string_view name;
  };
  static const std::array<Name, 29> names{{
      {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},   {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},   {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},   {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},     {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"},   {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},   {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGWINCH, "SIGWINCH"},   {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},
  }};
  auto it = std::find_if(names.begin(), names.end(), [&](const Name& entry) { return entry.number == signal; });
  return it == names.end() ? std::string_view() : it->name;
}

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A pipe whose both ends close on exec, so no other child inherits them.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, std::string> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return make_unexpected(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The inherited environment with the command's variables added or replaced.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                [&](const auto& variable) { return variable.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + '=' + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string os_error_text(int error_number) {
  std::array<char, 256> buffer{};
  std::string text = strerror_result(strerror_r(error_number, buffer.data(), buffer.size()), buffer.data());
  return text + " (os error " + std::to_string(error_number) + ")";
}

bool process_has_ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return signaled(WTERMSIG(status));
  return exited(WEXITSTATUS(status));
}

std::string ExitStatus::to_string() const {
  std::string text;
  if (signal_ == 0) {
    text = "exit status: " + std::to_string(code_);
  } else {
    text = "signal: " + std::to_string(signal_);
    auto name = signal_name(signal_);
    if (!name.empty()) text += " (" + std::string(name) + ")";
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Child

struct Child::Reaping {
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set once the child is reaped
};

Child::Child(pid_t pid, bool leads_group, int out, int err)
    : pid_(pid), leads_group_(leads_group), stdout_fd_(out), stderr_fd_(err), reaping_(std::make_unique<Reaping>()) {}

Result<Child, std::string> Child::spawn(const Command& command, ProcessGroup group) {
  auto out = make_pipe();
  if (!out) return make_unexpected(out.error());
  auto err = make_pipe();
  if (!err) return make_unexpected(err.error());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  // Whatever else this process has open, even without close-on-exec, stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and default dispositions (an ignored SIGPIPE would
  // otherwise be inherited).
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  const bool leads_group = group == ProcessGroup::Own;
  if (leads_group) {
    // The child's process id becomes its group's id, which stays reserved until it is reaped.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp = pointers_to(env_texts);

  // posix_spawnp reports a failed exec (ENOENT, EACCES ...) as its result.
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (failed != 0) return make_unexpected(os_error_text(failed));
  return Child(pid, leads_group, out->read.release(), err->read.release());
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      reaping_(std::move(other.reaping_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child previous(std::move(*this));  // ends the child held so far
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = std::exchange(other.leads_group_, false);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    reaping_ = std::move(other.reaping_);
  }
  return *this;
}

Child::~Child() {
  close_pipes();
  if (!reaping_) return;
  bool running = false;
  {
    std::lock_guard lock(reaping_->mutex);
    running = !reaping_->status.has_value();
  }
  if (running) {
    kill();
    (void)wait();
  }
}

int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }

int Child::take_stderr() { return std::exchange(stderr_fd_, -1); }

void Child::close_pipes() {
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
  if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
}

void Child::kill() {
  if (!reaping_) return;
  std::lock_guard lock(reaping_->mutex);
  if (!reaping_->status) ::kill(leads_group_ ? -pid_ : pid_, SIGKILL);
}

Result<ExitStatus, std::string> Child::wait() {
  if (!reaping_) return make_unexpected(os_error_text(ECHILD));
  {
    std::lock_guard lock(reaping_->mutex);
    if (reaping_->status) return *reaping_->status;
  }
  // Wait for the end without reaping, so the process id stays ours while kill() may run.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return make_unexpected(os_error_text(errno));
  }
  auto status = try_wait();
  if (!status) return make_unexpected(status.error());
  if (!*status) return make_unexpected(os_error_text(ECHILD));
  return **status;
}

Result<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (!reaping_) return make_unexpected(os_error_text(ECHILD));
  std::lock_guard lock(reaping_->mutex);
  if (reaping_->status) return reaping_->status;
  int raw = 0;
  pid_t result = -1;
  do {
    result = ::waitpid(pid_, &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return make_unexpected(os_error_text(errno));
  if (result == 0) return std::optional<ExitStatus>();
  reaping_->status = ExitStatus::from_wait_status(raw);
  return reaping_->status;
}

// ---------------------------------------------------------------------------------------------
// run

namespace {

constexpr std::size_t read_chunk_bytes = 64 * 1024;

// Milliseconds until `deadline` for poll(), rounded up; -1 without one.
int poll_timeout_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Reads both pipes as data arrives until both end or the deadline passes; false at the deadline.
Result<bool, std::string> drain(std::array<UniqueFd, 2>& pipes, std::array<std::string*, 2> sinks,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto chunk = std::make_unique_for_overwrite<char[]>(read_chunk_bytes);  // no need to clear it
  while (pipes[0].valid() || pipes[1].valid()) {
    std::array<pollfd, 2> polled{};
    std::array<std::size_t, 2> which{};
    nfds_t count = 0;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (!pipes[i].valid()) continue;
      polled[count] = pollfd{pipes[i].get(), POLLIN, 0};
      which[count++] = i;
    }
    int timeout_ms = poll_timeout_ms(deadline);
    if (timeout_ms == 0) return false;
    int ready = ::poll(polled.data(), count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(os_error_text(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      std::size_t i = which[k];
      if (polled[k].revents == POLLHUP) {  // closed and empty: a read would only tell the end
        pipes[i].reset();
        continue;
      }
      ssize_t got = ::read(pipes[i].get(), chunk.get(), read_chunk_bytes);
      if (got > 0) {
        sinks[i]->append(chunk.get(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        pipes[i].reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return make_unexpected(os_error_text(errno));
      }
    }
  }
  return true;
}

// Waits until the child has ended or the deadline has passed, as far as the system can tell of a
// child's end through a descriptor; false where it cannot.
bool wait_for_end(const Child& child, std::chrono::steady_clock::time_point deadline) {
#if defined(__linux__)
  const UniqueFd ending(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (!ending.valid()) return false;
  pollfd polled{ending.get(), POLLIN, 0};
  while (::poll(&polled, 1, poll_timeout_ms(deadline)) < 0 && errno == EINTR) {
  }
  return true;
#else
  (void)child;
  (void)deadline;
  return false;
#endif
}

// Waits for the child, killing it once the deadline passes (and then noting `timed_out`).
Result<ExitStatus, std::string> wait_until(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline,
                                           bool& timed_out) {
  if (!deadline) return child.wait();
  // Its output has ended, so the child has usually ended too: look first, then wait for its end
  // once where the system tells of it, and otherwise look again after short, growing pauses (there
  // is no portable timed wait for a child).
  bool waited_for_end = false;
  auto pause = std::chrono::milliseconds(1);
  constexpr auto longest_pause = std::chrono::milliseconds(20);
  while (true) {
    auto ended = child.try_wait();
    if (!ended) return make_unexpected(ended.error());
    if (*ended) return **ended;
    auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) {
      child.kill();
      timed_out = true;
      return child.wait();
    }
    if (!waited_for_end) {
      waited_for_end = true;
      if (wait_for_end(child, *deadline)) continue;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, longest_pause);
  }
}

}  // namespace

Result<Output, std::string> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit) {
  // What the child starts may hold its output open after it ends: the limit ends them all.
  auto child = Child::spawn(command, time_limit ? ProcessGroup::Own : ProcessGroup::Shared);
  if (!child) return make_unexpected(child.error());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;

  Output output;
  std::array<UniqueFd, 2> pipes{UniqueFd(child->take_stdout()), UniqueFd(child->take_stderr())};
  // Both pipes are read together: a child that fills one while we wait on the other would block.
  auto drained = drain(pipes, {&output.stdout_bytes, &output.stderr_bytes}, deadline);
  if (!drained) return make_unexpected(drained.error());  // the child is killed and reaped on return
  if (!*drained) {
    // The child is not reaped yet, so its group's id still names its group.
    child->kill();
    output.timed_out = true;
  }
  for (auto& pipe : pipes) pipe.reset();

  auto status = wait_until(*child, deadline, output.timed_out);
  if (!status) return make_unexpected(status.error());
  output.status = *status;
  return output;
}

// ---------------------------------------------------------------------------------------------
// end_children

namespace {

#if defined(__linux__)
// This process's children, as each of its threads lists those it started.
std::vector<pid_t> list_children() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    // Read with the system's calls: a thread that ends meanwhile only ends its list early.
    const std::string file = std::string(task->d_name) + "/children";
    const UniqueFd listed(::openat(::dirfd(tasks), file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!listed.valid()) continue;
    std::string text;
    std::array<char, 512> chunk{};
    for (ssize_t got = 0; (got = ::read(listed.get(), chunk.data(), chunk.size())) > 0;)
      text.append(chunk.data(), static_cast<std::size_t>(got));
    std::istringstream ids(text);
    for (pid_t child = 0; ids >> child;) children.push_back(child);
  }
  ::closedir(tasks);
  return children;
}
#else
std::vector<pid_t> list_children() { return {}; }
#endif

// A child that made itself a session of its own: one started to outlive this process.
bool leads_a_session(pid_t child) { return ::getsid(child) == child; }

}  // namespace

void end_children(std::chrono::milliseconds grace) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::set<pid_t> signalled;
    auto pause = std::chrono::milliseconds(1);
    constexpr auto longest_pause = std::chrono::milliseconds(20);
    while (true) {
      std::vector<pid_t> children = list_children();
      std::erase_if(children, leads_a_session);
      if (children.empty()) return;
      for (const pid_t child : children) {
        // Not yet reaped, so a group with the child's id is the child's own group.
        if (signalled.insert(child).second) ::kill(::getpgid(child) == child ? -child : child, signal);
        // Another thread may reap it first (its owner's wait then tells it is gone).
        while (::waitpid(child, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, longest_pause);
    }
  }
}

void reap_when_ended(pid_t child) {
  try {
    std::thread([child] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

void reap_inherited_children() {
  for (const pid_t child : list_children()) reap_when_ended(child);
}

// ---------------------------------------------------------------------------------------------
// LineReader

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  bool partial = false;  // bytes of an unfinished line are in `line`
  while (true) {
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto newline = std::find(first, last, '\n');
    line.append(first, newline);
    if (newline != last) {
      begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
      return Status::Line;
    }
    partial = partial || first != last;
    begin_ = end_ = 0;

    if (eof_) return partial ? Status::Line : Status::End;
    ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      last_error_ = errno;
      return Status::Error;
    }
    if (got == 0) {
      eof_ = true;
    } else {
      end_ = static_cast<std::size_t>(got);
    }
  }
}

}  // namespace corvalin::support
