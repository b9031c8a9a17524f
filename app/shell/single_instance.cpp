/*
 * Makes one process per private folder the running instance, through an exclusive flock on a lock
 * file in that folder, and lets later launches hand their arguments and working directory over to
 * it. claim either takes the lock and opens a Unix socket in the folder, or sends one JSON line to
 * the instance's socket and waits for "ok\n", retrying until its patience runs out. serve gives
 * the listening socket to an asio acceptor whose coroutines check the peer's user, read one line,
 * parse it and pass it to the handler before answering. The InstanceLock and those coroutines
 * share State by pointer, so it lasts until the last of them ends.
 */
#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/private_folder.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace corvalin::shell {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "corvalin_desktop_lib::single_instance";
constexpr const char* lock_name = "instance.lock";
constexpr const char* socket_name = "instance.sock";
// Limit for one hand-over line including its line feed: launch_line trims to it, and the reader's
// buffer refuses anything longer.
constexpr std::size_t longest_launch = 64 * 1024;
constexpr auto retry_pause = 50ms;
constexpr std::string_view handed_over = "ok\n";

// The socket's address through the open folder: short whatever the folder's path, and always the
// folder that was checked.
Result<sockaddr_un, std::string> socket_address(int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // For folder descriptor 7 the path is "/proc/self/fd/7/instance.sock", which the kernel resolves
  // through the already opened folder. sun_path must hold the path together with its terminating
  // NUL.
  const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + socket_name;
  if (path.size() >= sizeof address.sun_path) return make_unexpected(std::string("socket path too long"));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
std::string os_error(std::string_view what) { return std::string(what) + ": " + support::os_error_text(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to the moved-from object, which closes it when destroyed.
  // Assigning a temporary Fd() therefore closes the current descriptor at the end of that
  // statement.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // After release the caller owns the descriptor, and the destructor leaves it open.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// claim acts only on Done; NobodyListens and Failed both lead to another round until the deadline.
enum class HandOver { Done, NobodyListens, Failed };

std::string json_text(const nlohmann::json& value) {
  // Compact output without ASCII escaping. Invalid UTF-8 in an argument or path is replaced
  // instead of throwing, so any launch can be written.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The hand-over as one line the running instance reads whole: the arguments that would make it
// longer than that are left out (a later launch's arguments have no effect there).
std::string launch_line(const SecondLaunch& launch) {
  const std::string folder = json_text(launch.working_directory);
  const std::string_view head = R"({"arguments":[)";
  const std::string_view tail = R"(],"working_directory":)";
  std::string arguments;
  for (const auto& argument : launch.arguments) {
    const std::string text = json_text(argument);
    // A comma before the argument, a closing brace and a line feed after the folder.
    if (head.size() + arguments.size() + 1 + text.size() + tail.size() + folder.size() + 2 > longest_launch) break;
    if (!arguments.empty()) arguments += ',';
    arguments += text;
  }
  return std::string(head) + arguments + std::string(tail) + folder + "}\n";
}

// A later launch: sends `launch` to the running instance and waits for its word until `deadline`.
HandOver hand_over(int folder_fd, const SecondLaunch& launch, std::chrono::steady_clock::time_point deadline) {
  auto address = socket_address(folder_fd);
  if (!address) return HandOver::Failed;
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return HandOver::Failed;
  // ENOENT means no socket exists yet and ECONNREFUSED a socket nobody accepts on, as happens
  // while the instance is still starting or after it has ended.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return errno == ENOENT || errno == ECONNREFUSED ? HandOver::NobodyListens : HandOver::Failed;

  const std::string line = launch_line(launch);
  for (std::size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a peer that closed early into an EPIPE error instead of a SIGPIPE that
    // would end this process.
    const ssize_t n = ::send(socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HandOver::Failed;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  while (answer.size() < handed_over.size()) {
    // The remaining time is recomputed each round and truncated to whole milliseconds, so less
    // than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return HandOver::Failed;
    pollfd ready{socket.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return HandOver::Failed;
    char chunk[8];
    const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, 0);
    // Zero means the instance closed without answering, as it does for a peer of another user, a
    // timeout or an unreadable line.
    if (got <= 0) return HandOver::Failed;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  // Anything other than an exact "ok\n" at the start is a failure.
  return answer.starts_with(handed_over) ? HandOver::Done : HandOver::Failed;
}

// The running instance's socket: whatever stood at its name before is gone (the lock says no one
// else serves it).
Result<Fd, std::string> listen_at(int folder_fd) {
  // Unlinked relative to the folder descriptor; a socket that is already absent is fine.
  if (::unlinkat(folder_fd, socket_name, 0) != 0 && errno != ENOENT) return make_unexpected(os_error(socket_name));
  auto address = socket_address(folder_fd);
  if (!address) return make_unexpected(address.error());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return make_unexpected(os_error("socket"));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return make_unexpected(os_error(socket_name));
  // Owner-only access on the socket file adds to the peer check in answer_launch.
  if (::fchmodat(folder_fd, socket_name, 0600, 0) != 0) return make_unexpected(os_error(socket_name));
  if (::listen(socket.get(), SOMAXCONN) != 0) return make_unexpected(os_error(socket_name));
  return socket;
}

bool same_user(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // Accepts only peers whose effective user id when they connected equals this process's; a failed
  // query counts as another user.
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

std::optional<SecondLaunch> parse_launch(std::string_view line) {
  // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
  // nothing is returned.
  const auto document = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto arguments = document.find("arguments");
  const auto folder = document.find("working_directory");
  if (arguments == document.end() || !arguments->is_array() || folder == document.end() || !folder->is_string())
    return std::nullopt;
  SecondLaunch launch;
  for (const auto& argument : *arguments) {
    // A single argument that is not a string rejects the whole hand-over; keys other than the two
    // read here are ignored.
    if (!argument.is_string()) return std::nullopt;
    launch.arguments.push_back(argument.get<std::string>());
  }
  launch.working_directory = folder->get<std::string>();
  return launch;
}

}  // namespace

// Shared with the accept and answer coroutines, so it can outlive the InstanceLock that created
// it. listening is left empty once serve gives its descriptor to the acceptor.
struct InstanceLock::State {
  config::PrivateFolder folder;
  Fd lock;
  Fd listening;
  std::function<void(SecondLaunch)> handler;
  std::chrono::milliseconds read_limit = hand_over_read_limit;
  support::JoinHandle<void> accept_task;
};

namespace {

// The hand-over line without its line feed; nothing when the launch left or sent too much.
support::Task<std::optional<std::string>> read_launch_line(std::shared_ptr<Protocol::socket> socket) {
  std::string buffer;
  // Fails at end of stream before a line feed, and after 64 KiB without one. Bytes read past the
  // line feed stay in the local buffer and are dropped.
  auto [error, length] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer, longest_launch), '\n',
                                                         asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  // length counts the line feed, so this leaves only the JSON text.
  buffer.resize(length - 1);
  co_return buffer;
}

support::Task<void> answer_launch(std::shared_ptr<Protocol::socket> socket, std::shared_ptr<InstanceLock::State> state) {
  // Returning drops the last pointer to the socket and closes it, which the later launch sees as a
  // failed hand-over.
  if (!same_user(socket->native_handle())) co_return;
  auto read = co_await support::timeout(state->read_limit, read_launch_line(socket));
  // The outer optional is empty on timeout, the inner one on a failed or overlong read.
  if (!read || !*read) co_return;  // ends the connection
  auto launch = parse_launch(**read);
  if (!launch) {
    log::warn(log_target, "a later launch sent an unreadable hand-over");
    co_return;
  }
  log::info(log_target, "the program was launched again", {{"arguments", launch->arguments.size()}});
  // The handler runs before the answer is written, so the later launch reports Done only once its
  // arguments were delivered. A failed write is ignored.
  state->handler(std::move(*launch));
  auto [written_error, written] =
      co_await asio::async_write(*socket, asio::buffer(handed_over), asio::as_tuple(asio::use_awaitable));
  (void)written_error;
  (void)written;
}

support::Task<void> accept_launches(std::shared_ptr<Protocol::acceptor> acceptor,
                                    std::shared_ptr<InstanceLock::State> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Ends the loop when the accept was cancelled or the acceptor is closed; any other error is
    // retried.
    if (error == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (error) {
      log::warn(log_target, "accepting a later launch failed", {{"error", error.message()}});
      // The pause keeps an error that repeats at once from spinning the loop.
      auto pause = support::sleep_for(retry_pause);
      co_await std::move(pause);
      continue;
    }
    // Each connection gets its own task, so a slow or silent peer holds up only itself, until
    // read_limit.
    support::spawn(executor, answer_launch(std::make_shared<Protocol::socket>(std::move(socket)), state),
                   "later launch");
  }
}

}  // namespace

Result<std::unique_ptr<InstanceLock>, std::string> InstanceLock::claim(const std::filesystem::path& folder,
                                                                      const SecondLaunch& launch,
                                                                      std::chrono::milliseconds patience) {
  // A folder that others share is refused before anything is created in it.
  auto opened = config::PrivateFolder::open(folder, config::SharedFolder::Refused);
  if (!opened) return make_unexpected(folder.string() + ": " + opened.error());
  // O_NOFOLLOW refuses a symbolic link at the lock file's name. The file is created owner-only and
  // is never removed; only its flock marks the running instance.
  Fd lock(::openat(opened->fd(), lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return make_unexpected(os_error((folder / lock_name).string()));

  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // The lock stays held as long as this descriptor is open, so it moves into State and ends with
    // it.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listening = listen_at(opened->fd());
      if (!listening) return make_unexpected((folder / socket_name).string() + ": " + listening.error());
      // handler and accept_task stay empty until serve fills them.
      auto state = std::make_shared<State>(State{std::move(*opened), std::move(lock), std::move(*listening), {}, hand_over_read_limit, {}});
      return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(state)));
    }
    // errno is tested before hand_over, whose system calls change it.
    if (errno != EWOULDBLOCK && errno != EINTR) return make_unexpected(os_error((folder / lock_name).string()));
    // Another instance holds the lock; it may still be opening its socket, or be ending.
    if (hand_over(opened->fd(), launch, deadline) == HandOver::Done) return std::unique_ptr<InstanceLock>();
    if (std::chrono::steady_clock::now() >= deadline)
      return make_unexpected("another instance runs but did not take the launch over");
    std::this_thread::sleep_for(retry_pause);
  }
}

InstanceLock::InstanceLock(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The socket is removed before the lock is released. Once the lock is free, a new instance may
// take it and bind its own socket at the same name, which a later unlink here would delete.
InstanceLock::~InstanceLock() {
  // The next launch finds neither the socket nor the lock, whenever the answering task ends.
  ::unlinkat(state_->folder.fd(), socket_name, 0);
  // Closes the lock descriptor through the swap in Fd's move assignment, which releases the flock.
  state_->lock = Fd();
  state_->accept_task.abort();
}

// Moves the listening descriptor out of State, so a second call would find it already given away.
// handler and read_limit are stored first so every accepted connection sees them.
void InstanceLock::serve(asio::any_io_executor executor, std::function<void(SecondLaunch)> handler,
                         std::chrono::milliseconds read_limit) {
  state_->handler = std::move(handler);
  state_->read_limit = read_limit;
  auto acceptor = std::make_shared<Protocol::acceptor>(executor);
  boost::system::error_code error;
  // The acceptor takes ownership of the released descriptor.
  acceptor->assign(Protocol(), state_->listening.release(), error);
  if (error) {
    log::warn(log_target, "later launches cannot be answered", {{"error", error.message()}});
    return;
  }
  state_->accept_task = support::spawn(executor, accept_launches(std::move(acceptor), state_), "later launches");
}

int InstanceLock::folder_fd() const { return state_->folder.fd(); }

const std::filesystem::path& InstanceLock::folder() const { return state_->folder.path(); }

// The arguments include the program's own path first, as cmdline lists them with NUL separators. A
// working directory that cannot be read is left empty instead of failing.
SecondLaunch this_launch() {
  SecondLaunch launch;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  while (std::getline(in, argument, '\0')) launch.arguments.push_back(argument);
  std::error_code error;
  launch.working_directory = std::filesystem::current_path(error).string();
  return launch;
}

}  // namespace corvalin::shell
