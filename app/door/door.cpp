/*
 * Opens a Unix-domain socket listener and serves JSON-line requests on it. open normalises the
 * path, checks or creates the private folder and clears a stale socket. It then binds, listens,
 * narrows the socket to 0600 and spawns the accept loop, whose handle State keeps so the
 * destructor can abort it. Each accepted connection gets a task that reads lines and runs them one
 * at a time through answer_request against the shared registry. Answers are queued on an unbounded
 * channel drained by a writer task on the same executor. When reading stops, a watch flag flips so
 * that client's streams end, and the writer shuts the socket once the channel ends.
 */
#include "app/door/door.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "support/json_value.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace corvalin::door {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

inline constexpr std::string_view log_target = "corvalin_desktop_lib::door";

// Holds the accept loop's handle so ~ControlDoor can abort it.
struct ControlDoor::State {
  support::JoinHandle<void> accept_task;
};

namespace {

// Indent -1 keeps the whole value on one line, which matters because a line feed ends each
// message. `replace` swaps invalid UTF-8 instead of throwing, so such an answer still goes out.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The socket's folder: created 0700 when missing, else it must already be private to this user.
Result<void, std::string> prepare_folder(const std::filesystem::path& folder) {
  // lstat rather than stat: a symbolic link at the folder's path is seen as a link, fails S_ISDIR
  // and is refused. Only ENOENT leads to creating the folder.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return make_unexpected(folder.string() + ": " + support::os_error_text(errno));
    std::error_code error;
    // Parents are created with the default mode, and only the last folder is made 0700. The chmod
    // after mkdir sets exactly 0700 whatever the umask removed.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return make_unexpected(folder.parent_path().string() + ": " + support::os_error_text(error.value()));
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0)
      return make_unexpected(folder.string() + ": " + support::os_error_text(errno));
    return {};
  }
  // Example: an existing folder of mode 0750 gives 0750 & 077 = 050, not zero, so it is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return make_unexpected("the control socket's folder " + folder.string() +
                           " must be a folder of this user that no one else may use (mode 0700)");
  return {};
}

// Whether a program still accepts connections on the socket at `path`.
bool socket_answers(const std::filesystem::path& path) {
  // A private io_context and a blocking connect: the probe finishes during open, before the door's
  // executor is used. A failed connect means no one listens, so the socket is stale.
  asio::io_context context;
  Socket probe(context);
  boost::system::error_code error;
  probe.connect(asio::local::stream_protocol::endpoint(path.string()), error);
  return !error;
}

// Makes room for the socket: a stale socket goes; a live one (another program's door) and anything
// else stay and refuse the door.
Result<void, std::string> clear_socket_path(const std::filesystem::path& path) {
  struct stat info {};
  // A missing path needs nothing; lstat means a link there is not a socket and is refused.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return make_unexpected(path.string() + ": " + support::os_error_text(errno));
  }
  if (!S_ISSOCK(info.st_mode)) return make_unexpected(path.string() + " exists and is not a socket");
  if (socket_answers(path)) return make_unexpected(path.string() + " is in use by another running program");
  // Reached only for a socket no one answers on, so a live door is never deleted.
  if (::unlink(path.c_str()) != 0) return make_unexpected(path.string() + ": " + support::os_error_text(errno));
  return {};
}

// Drains queued lines until the channel ends or a write fails, and after a failed write the
// remaining lines are dropped. The line feed is added here, so queued lines must not carry one.
support::Task<void> write_lines(std::shared_ptr<Socket> socket, support::Receiver<std::string> lines) {
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) break;
    line->push_back('\n');
    auto [error, written] = co_await asio::async_write(*socket, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(Socket::shutdown_both, ignored);
}

support::Task<void> serve_client(std::shared_ptr<Socket> socket, std::shared_ptr<const DoorRegistry> registry) {
  // Unbounded, so a slow client never blocks the reader or a stream's emit; its lines pile up in
  // memory instead. The writer ends only when every sender copy is gone, including those streams
  // keep through DoorClient.
  auto [lines, pending_lines] = support::unbounded<std::string>();
  support::WatchSender<bool> gone(false);
  auto client = std::make_shared<DoorClient>(lines, gone.subscribe());

  // The writer shares this task's strand, so the socket is only ever touched from one strand.
  auto strand = co_await asio::this_coro::executor;
  asio::co_spawn(strand, write_lines(socket, std::move(pending_lines)), [](std::exception_ptr failure) {
    if (failure) support::report_task_failure("control door writer", failure);
  });

  std::string buffer;
  // Each request is awaited before the next is read, so answers come back in request order.
  for (;;) {
    // The buffer limit makes a line longer than max_request_bytes fail the read and end the
    // client. read_until may read past the line feed; those bytes stay in `buffer` for the next
    // turn. `length` includes the '\n': with "{}\n{" buffered, length is 3, the line is "{}" and
    // "{" is kept.
    auto [error, length] = co_await asio::async_read_until(
        *socket, asio::dynamic_buffer(buffer, max_request_bytes), '\n', asio::as_tuple(asio::use_awaitable));
    if (error) break;  // the client left, sent a line too long, or the door is closing
    std::string line = buffer.substr(0, length - 1);
    buffer.erase(0, length);
    auto answering = answer_request(std::move(line), registry, client);
    auto answer = co_await std::move(answering);
    lines.send(std::move(answer));
  }
  gone.send(true);  // streams of this client end; the writer ends once they let go
}

support::Task<void> accept_clients(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<const DoorRegistry> registry) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // An aborted accept or a closed acceptor means the door is closing. Other errors are logged
    // and accepting goes on. The client task's handle is not kept, so ending this loop leaves
    // served clients running.
    if (error == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (error) {
      log::warn(log_target, "control door accept failed", {{"error", error.message()}});
      continue;
    }
    auto client = std::make_shared<Socket>(std::move(socket));
    support::spawn(executor, serve_client(std::move(client), registry), "control door client");
  }
}

}  // namespace

support::Task<std::string> answer_request(std::string line, std::shared_ptr<const DoorRegistry> registry,
                                          std::shared_ptr<DoorClient> client) {
  // The strict reader: a line nested deeper than it takes is refused before any document is built.
  auto read = support::json::read_ordered_value(line);
  // An unreadable line gives a null request, so its id is null. The id is taken before any other
  // check, so every later error answer still carries it.
  Json request = read ? std::move(*read) : Json(nullptr);
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  const auto failed = [&id](std::string text) { return dump({{"id", id}, {"ok", false}, {"error", std::move(text)}}); };

  if (!read) co_return failed("unreadable request: " + read.error().to_string());
  if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
    co_return failed("a request is a JSON object with a string `command`");
  const std::string name = request["command"].get<std::string>();
  // Missing arguments default to an empty object; present ones that are not an object are refused.
  Json arguments = request.contains("arguments") ? request["arguments"] : Json::object();
  if (!arguments.is_object()) co_return failed("`arguments` must be an object");
  const DoorCommand* command = registry->find(name);
  if (!command) co_return failed("unknown command `" + name + "`");

  // Stays empty only when the command threw while building or running its task; `escaped` then
  // holds what().
  std::optional<Answer> answer;
  std::string escaped;
  try {
    auto running = (*command)(std::move(arguments), std::move(client));
    answer = co_await std::move(running);
  } catch (const std::exception& error) {
    escaped = error.what();
  }
  // Three outcomes: a throw answers "did not run to its end", an error answer passes its text
  // through, and a value is answered with ok true.
  if (!answer) co_return failed("command `" + name + "` did not run to its end: " + escaped);
  if (!*answer) co_return failed(std::move(answer->error()));
  co_return dump({{"id", id}, {"ok", true}, {"result", std::move(**answer)}});
}

Result<std::unique_ptr<ControlDoor>, std::string> ControlDoor::open(asio::any_io_executor executor,
                                                                    std::filesystem::path socket_path,
                                                                    std::shared_ptr<const DoorRegistry> registry) {
  // Made absolute first so parent_path names a real folder even for a bare "x.sock": run from
  // /home/u, "run/x.sock" becomes /home/u/run/x.sock with folder /home/u/run.
  socket_path = std::filesystem::absolute(socket_path).lexically_normal();
  if (auto ready = prepare_folder(socket_path.parent_path()); !ready) return make_unexpected(ready.error());
  if (auto cleared = clear_socket_path(socket_path); !cleared) return make_unexpected(cleared.error());

  auto acceptor = std::make_shared<Acceptor>(executor);
  boost::system::error_code error;
  // Each step runs only when the one before succeeded, so one error text covers all three.
  acceptor->open(asio::local::stream_protocol(), error);
  if (!error) acceptor->bind(asio::local::stream_protocol::endpoint(socket_path.string()), error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return make_unexpected(socket_path.string() + ": " + support::os_error_text(error.value()));
  // The folder already keeps everyone else out; the socket itself is the user's alone as well.
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    // errno is saved before unlink can change it, and the socket file is removed so a failed open
    // leaves nothing at the path.
    const int number = errno;
    ::unlink(socket_path.c_str());
    return make_unexpected(socket_path.string() + ": " + support::os_error_text(number));
  }
  auto state = std::make_shared<State>();
  // Spawned last, so nothing is accepted before the socket is 0600.
  state->accept_task = support::spawn(executor, accept_clients(acceptor, std::move(registry)), "control door");
  return std::unique_ptr<ControlDoor>(new ControlDoor(std::move(socket_path), std::move(state)));
}

ControlDoor::ControlDoor(std::filesystem::path path, std::shared_ptr<State> state)
    : path_(std::move(path)), state_(std::move(state)) {}

// Aborting ends only the accept loop; unlinking frees the path for a later open.
ControlDoor::~ControlDoor() {
  state_->accept_task.abort();
  ::unlink(path_.c_str());
}

}  // namespace corvalin::door
