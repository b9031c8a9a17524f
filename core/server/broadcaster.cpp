/*
 * Debounces the media and volume sources into server broadcasts. run_state_broadcaster waits idle
 * for the first event, then keeps feeding one Window until a fixed deadline, then flushes it:
 * first a "state" if anything marked it dirty, then the queued artworks. The Window belongs to
 * this one task, and ServerShared supplies the state message, the media revisions and the reset.
 */
#include "core/server/broadcaster.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/server/snapshot.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {

namespace {

using Clock = std::chrono::steady_clock;
using MediaReceived = std::optional<Result<media::MediaEvent, support::RecvError>>;
using VolumeReceived = std::optional<Result<volume::VolumeState, support::RecvError>>;

// An artwork waiting for its window's flush, tagged with the session's media revision when it
// arrived. An event with no data is still queued, with an empty artwork.
struct ArtworkQueueEntry {
  std::string session_id;
  std::uint64_t media_revision = 0;
  std::optional<media::Artwork> artwork;
};

class Window {
 public:
  explicit Window(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}

  // Applies what the sources delivered (either, both or neither); false when one has closed.
  bool take(MediaReceived& media, VolumeReceived& volume) {
    // A receive that is present but failed means that source has closed. Nothing from this round
    // is applied then, not even the other source's event.
    if ((media && !*media) || (volume && !*volume)) return false;
    if (media) std::visit([this](auto& event) { on_media(event); }, (**media).value);
    if (volume) dirty_ = true;  // "state" reads the controller itself when it is built
    return true;
  }

  // Sends what the window gathered and starts afresh.
  void flush() {
    if (dirty_) shared_->server_broadcast.send(shared_->build_state_message());
    // Artworks go out after the state, in arrival order. One whose session revision changed after
    // it was queued is dropped.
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
  // A change of current session is not held for the window: reset_media is called as soon as it
  // arrives.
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
  Window gathered(std::move(shared));
  for (;;) {
    {  // idle
      auto [media, volume] = co_await support::select(media_events.recv(), volume_events.recv());
      if (!gathered.take(media, volume)) co_return;
    }
    const auto deadline = Clock::now() + window;  // fixed: later events do not extend it
    // With the 100 ms default and a first event at t=0, events at 30 and 60 ms are taken by this
    // loop, and the flush comes when the sleep ends at about 100 ms.
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      auto [media, volume, ended] =
          co_await support::select(media_events.recv(), volume_events.recv(), support::sleep_for(deadline - now));
      if (!gathered.take(media, volume)) co_return;
      if (ended) break;
    }
    gathered.flush();
  }
}

}  // namespace corvalin::server
