#include "core/server/broadcaster.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/server/snapshot.hpp"
#include "core/support/runtime.hpp"

namespace corvalin::server {

namespace {

using Clock = std::chrono::steady_clock;

// One source has closed: the broadcaster ends.
struct SourceClosed {};

// What either source delivered, in the order it arrived.
using Input = std::variant<media::MediaEvent, volume::VolumeState, SourceClosed>;

// Moves every value of one source into the broadcaster's single input queue, then reports that
// the source closed. Waiting on one queue with a deadline never loses a value, which racing two
// receives against each other could.
template <class T>
support::Task<void> forward(support::Receiver<T> source, support::Sender<Input> inputs) {
  for (;;) {
    auto got = co_await source.recv();
    if (!got) {
      if (got.error() == support::RecvError::Closed) inputs.send(SourceClosed{});
      co_return;
    }
    if (!inputs.send(Input(std::move(*got)))) co_return;
  }
}

// Stops the forwarders when the broadcaster's frame goes, whichever way it ends.
struct ForwarderGuard {
  support::JoinHandle<void> media;
  support::JoinHandle<void> volume;
  ~ForwarderGuard() {
    media.abort();
    volume.abort();
  }
};

struct ArtworkQueueEntry {
  std::string session_id;
  std::uint64_t media_revision = 0;
  std::optional<media::Artwork> artwork;
};

class Window {
 public:
  explicit Window(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}

  // Applies one input; false when a source closed.
  bool handle(Input input) {
    if (std::holds_alternative<SourceClosed>(input)) return false;
    if (std::holds_alternative<volume::VolumeState>(input)) {
      dirty_ = true;  // "state" reads the controller itself when it is built
      return true;
    }
    std::visit([this](auto& event) { on_media(event); }, std::get<media::MediaEvent>(input).value);
    return true;
  }

  // Sends what the window gathered and starts afresh.
  void flush() {
    if (dirty_) shared_->server_broadcast.send(shared_->build_state_message());
    for (ArtworkQueueEntry& entry : artwork_) {
      if (shared_->media_revision(entry.session_id) != entry.media_revision) continue;  // reset since
      shared_->server_broadcast.send(
          build_artwork_message(std::move(entry.session_id), entry.media_revision, entry.artwork));
    }
    dirty_ = false;
    artwork_.clear();
  }

 private:
  void on_media(const media::MediaEvent::SessionsChanged&) { dirty_ = true; }
  void on_media(const media::MediaEvent::CurrentSessionChanged& changed) { shared_->reset_media(changed.session_id); }
  void on_media(media::MediaEvent::ArtworkChanged& changed) {
    std::optional<media::Artwork> artwork;
    if (changed.data) artwork = media::Artwork{std::move(*changed.data), std::move(changed.mime_type)};
    artwork_.push_back({changed.session_id, shared_->media_revision(changed.session_id), std::move(artwork)});
  }

  std::shared_ptr<ServerShared> shared_;
  bool dirty_ = false;
  std::vector<ArtworkQueueEntry> artwork_;
};

}  // namespace

support::Task<void> run_state_broadcaster(std::shared_ptr<ServerShared> shared,
                                          support::Receiver<media::MediaEvent> media_events,
                                          support::Receiver<volume::VolumeState> volume_events,
                                          std::chrono::milliseconds window) {
  auto [inputs_sender, inputs] = support::unbounded<Input>();
  const auto executor = co_await support::asio::this_coro::executor;
  ForwarderGuard forwarders{
      .media = support::spawn(executor, forward(std::move(media_events), inputs_sender), "media events"),
      .volume = support::spawn(executor, forward(std::move(volume_events), std::move(inputs_sender)), "volume events"),
  };

  Window gathered(std::move(shared));
  for (;;) {
    auto first = co_await inputs.recv();  // idle
    if (!first || !gathered.handle(std::move(*first))) co_return;
    const auto deadline = Clock::now() + window;  // fixed: later events do not extend it
    while (Clock::now() < deadline) {
      auto next = co_await inputs.recv_until(deadline);
      if (!next) {
        if (next.error() == support::RecvError::TimedOut) break;
        co_return;
      }
      if (!gathered.handle(std::move(*next))) co_return;
    }
    gathered.flush();
  }
}

}  // namespace corvalin::server
