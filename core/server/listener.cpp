/*
 * Accepts control-port connections and holds the rules for judging WebSocket upgrade requests.
 * bind_and_serve opens the listener, then spawns the pairing expiry timer and accept_loop on the
 * io_context under the caller's strand. accept_loop races each accept against the shutdown watch,
 * moves every accepted socket to the next worker, asks the connection slots for a place keyed by
 * peer address, and spawns handle_connection there. The handshake rules take values already read
 * from the request; origin_allowed uses parse_authority and host_beyond_rebinding to compare
 * Origin with Host.
 */
#include "core/server/listener.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/socket_base.hpp>

#include "core/server/connection.hpp"
#include "core/server/connection_slots.hpp"
#include "core/server/log_target.hpp"
#include "core/server/pairing_queue.hpp"
#include "core/server/secret.hpp"
#include "support/log.hpp"

namespace corvalin::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The io_context behind the calling task's strand, so accept_loop gets a strand of its own.
asio::any_io_executor runtime_executor(const asio::any_io_executor& executor) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  // On a strand, its inner executor is taken, so the acceptor and the tasks it spawns are not
  // serialized with the caller's strand; any other executor is used as it is.
  if (const auto* strand = executor.target<IoStrand>()) return strand->get_inner_executor();
  return executor;
}

// One accept; a cancelled accept throws operation_aborted, which select() counts as nothing.
support::Task<Result<tcp::socket, boost::system::error_code>> accept_one(tcp::acceptor& listener) {
  // as_tuple returns the error as a value, so ordinary failures such as running out of descriptors
  // come back as an unexpected result and take the backoff path.
  auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  // Keeping cancellation out of the Result means accept_loop never logs a WARN or pauses because
  // of it.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return make_unexpected(error);
  co_return std::move(socket);
}

// The accepted socket moved to the next worker, where its connection's task will run: the
// connections are spread over the workers, and each one's reads, writes and wakes stay on its own.
// Nothing when the move failed (the socket is closed).
std::optional<tcp::socket> on_next_worker(tcp::socket socket, const asio::any_io_executor& executor) {
  const auto home = support::next_worker(executor);
  // When next_worker picks the acceptor's own executor, the socket is kept as it is, with no
  // descriptor transfer.
  if (home == executor) return socket;
  boost::system::error_code error;
  // assign needs the protocol (v4 or v6) to wrap the raw descriptor again on the new executor, so
  // it is read from the local endpoint.
  const auto protocol = socket.local_endpoint(error).protocol();
  if (!error) {
    // After release, no socket object owns the descriptor until assign succeeds.
    const auto handle = socket.release(error);
    if (!error) {
      tcp::socket moved(home);
      moved.assign(protocol, handle, error);
      // When assign fails, the released descriptor is closed by hand below, since no socket would
      // otherwise close it.
      if (!error) return moved;
      ::close(handle);
    }
  }
  // error holds the first failing step's error: local_endpoint, release or assign.
  log::debug(log_target, "connection dropped: its socket could not be handed to a worker: " + error.message());
  return std::nullopt;
}

// The peer's address without its port, passed to ConnectionSlots::admit; every socket with no
// readable remote endpoint gives the same empty text.
std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  return error ? std::string() : peer.address().to_string();
}

// WARN records of failed accepts, at most one per interval.
class AcceptWarnings {
 public:
  explicit AcceptWarnings(std::chrono::milliseconds interval) : interval_(interval) {}
  void failed(const boost::system::error_code& error) {
    const auto now = std::chrono::steady_clock::now();
    // The first failure is always logged, and later ones only once the interval has passed since
    // the last record: with 1 s, failures at 0, 0.3 and 1.2 s give records at 0 and 1.2 s.
    if (last_ && now - *last_ < interval_) return;
    last_ = now;
    log::warn(log_target, "accept failed: " + error.message());
  }

 private:
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char passes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::optional<std::string> port;
};

// "host", "host:port", "[v6]", "[v6]:port"; nothing when malformed.
std::optional<Authority> parse_authority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view host = text;
  std::string_view rest;
  if (text.front() == '[') {
    // An IPv6 literal is cut at its first ']', brackets kept, so the colons inside it are not
    // taken for the port separator.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    rest = text.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  Authority authority{.host = lower(host), .port = std::nullopt};
  if (rest.empty()) return authority;
  // After the host only ':' followed by something may come, so "[::1]x" and "host:" are malformed.
  if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
  rest.remove_prefix(1);
  // Digits only, with no range check, and the port stays text, so comparisons are exact: "080"
  // differs from "80".
  if (!std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  authority.port = std::string(rest);
  return authority;
}

// Whether a Host name cannot have been pointed at this computer by a web site's own DNS (a
// rebinding): an IP literal, "localhost", or a name of the local link ("*.local", answered by
// multicast DNS alone). `host` is lower case, an IPv6 literal in brackets.
bool host_beyond_rebinding(std::string_view host) {
  // The size test keeps a bare ".local" from counting; at least one character must come before it.
  if (host == "localhost" || (host.size() > 6 && host.ends_with(".local"))) return true;
  // Brackets are stripped so make_address sees plain IPv6 text: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

// Opens, binds and listens on 0.0.0.0:`port`; the first step's error that fails.
boost::system::error_code open_listener(tcp::acceptor& listener, std::uint16_t port, tcp::endpoint& bound) {
  boost::system::error_code error;
  const tcp::endpoint wanted(asio::ip::address_v4::any(), port);
  listener.open(wanted.protocol(), error);
  // Each step runs only while error is clear, so the returned error is the first failing step's
  // and the later steps are skipped.
  if (!error) listener.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) listener.bind(wanted, error);
  if (!error) listener.listen(listen_backlog, error);
  if (!error) bound = listener.local_endpoint(error);
  return error;
}

}  // namespace

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

bool is_bluetooth_path(std::string_view target) {
  // Everything from the first '?' on is dropped; with no '?', find gives npos and substr keeps the
  // whole target, so "/bluetooth?x=1" gives "/bluetooth".
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  return path == bluetooth_path;
}

Upgrade judge_upgrade(const UpgradeRequest& request, bool loopback_peer, std::string_view bridge_secret) {
  const bool on_bluetooth_path = is_bluetooth_path(request.target);
  // The Origin checks come first, so even a loopback peer holding the right secret is refused when
  // it sends an Origin.
  if (!origin_allowed(request.origin, request.host) || (on_bluetooth_path && request.origin)) return Upgrade::Refused;
  if (on_bluetooth_path && loopback_peer && request.bridge_secret && same_secret(bridge_secret, *request.bridge_secret))
    return Upgrade::Bridge;
  return Upgrade::Ordinary;
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return true;
  std::string_view rest = *origin;
  std::string_view default_port;
  // Case is ignored only in the scheme; parse_authority lowers the host, and the port is digits.
  if (lower(rest.substr(0, 7)) == "http://") {
    rest.remove_prefix(7);
    default_port = "80";
  } else if (lower(rest.substr(0, 8)) == "https://") {
    rest.remove_prefix(8);
    default_port = "443";
  } else {
    return false;  // "null", another scheme, or not an origin at all
  }
  const auto from = parse_authority(rest);
  const auto to = parse_authority(host);
  // Host must itself be beyond rebinding, so with an ordinary DNS name in Host every request
  // carrying an Origin is refused, even when the two agree.
  if (!from || !to || !host_beyond_rebinding(to->host)) return false;
  return from->host == to->host && from->port.value_or(std::string(default_port)) == to->port.value_or("80");
}

void raise_open_file_limit() {
  rlimit limit{};
  // Nothing is done when the limits cannot be read or the soft limit already reaches the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // The first attempt raises to the hard limit; if it fails, the second uses the smaller of the
  // hard limit and 10240, never less than the current soft limit.
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 10240));  // a system cap
  ::setrlimit(RLIMIT_NOFILE, &raised);
}

support::Task<Result<ServingListener, std::error_code>> bind_and_serve(std::shared_ptr<ServerShared> shared,
                                                                       std::uint16_t port, ServerLimits limits) {
  raise_open_file_limit();
  const auto executor = runtime_executor(co_await asio::this_coro::executor);
  tcp::acceptor listener(executor);
  tcp::endpoint bound;
  // The acceptor is closed before returning, and nothing has been spawned yet at this point.
  if (const auto error = open_listener(listener, port, bound); error) {
    boost::system::error_code ignored;
    listener.close(ignored);
    co_return make_unexpected(std::error_code(error));
  }
  auto [sender, receiver] = support::watch(false);
  // The expiry timer subscribes to pairings_queued before shared is moved into accept_loop below,
  // so this order matters.
  auto expiring = run_pairing_expiry(shared, shared->pairings_queued.subscribe());
  support::spawn(executor, std::move(expiring), "pairing_expiry");
  auto accepting = accept_loop(std::move(listener), std::move(shared), std::move(receiver), limits);
  auto handle = support::spawn(executor, std::move(accepting), "accept_loop");
  co_return ServingListener{.local_address = bound, .server_shutdown = std::move(sender), .accept_loop = std::move(handle)};
}

support::Task<void> accept_loop(tcp::acceptor listener, std::shared_ptr<ServerShared> shared,
                                support::WatchReceiver<bool> server_shutdown, ServerLimits limits) {
  const auto executor = runtime_executor(co_await asio::this_coro::executor);
  // One slot table per accept loop; every admitted connection carries its slot into
  // handle_connection.
  const auto slots = ConnectionSlots::create(limits);
  AcceptWarnings warnings(limits.accept_warn);
  for (;;) {
    auto [shutdown, accepted] = co_await support::select(server_shutdown.changed(), accept_one(listener));
    if (accepted && *accepted) {
      // Handed over first: a connection that cannot be served makes no other give up its place.
      if (auto socket = on_next_worker(std::move(**accepted), executor)) {
        // admit may make room by ending an idle unauthenticated connection; an empty result means
        // no room, and the socket is closed.
        if (auto slot = slots->admit(peer_text(*socket))) {
          const auto home = socket->get_executor();
          auto serving = handle_connection(std::move(*socket), shared, std::move(*slot), limits);
          // The task runs on the socket's own worker and is not awaited.
          support::spawn(home, std::move(serving), "handle_connection");
        } else {
          log::debug(log_target, "connection refused: too many connections");
          boost::system::error_code ignored;
          socket->close(ignored);
        }
      }
    }
    // Checked only after the accept result is handled, so a socket accepted in the same round as
    // the shutdown is still served.
    if (shutdown) break;
    // A failed accept waits accept_pause before the next try, so a lasting error does not spin the
    // loop; shutdown still ends the pause early.
    if (accepted && !*accepted) {
      warnings.failed(accepted->error());
      auto [stopped, paused] = co_await support::select(server_shutdown.changed(), support::sleep_for(limits.accept_pause));
      if (stopped) break;
    }
  }
  // Closing the acceptor only stops new connections; the spawned connection tasks keep running.
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace corvalin::server
