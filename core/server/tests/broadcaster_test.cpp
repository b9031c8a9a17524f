#include "core/server/broadcaster.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/server/tests/server_fixture.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using media::MediaEvent;

constexpr auto window = 60ms;

// "state", "media_reset S r" or "artwork S r [image]": one broadcast message, short.
std::string describe(const ServerMessage& message) {
  if (std::holds_alternative<ServerMessage::State>(message.value)) return "state";
  if (const auto* reset = std::get_if<ServerMessage::MediaReset>(&message.value))
    return "media_reset " + reset->session_id + " " + std::to_string(reset->media_revision.value_or(0));
  if (const auto* art = std::get_if<ServerMessage::ArtworkMessage>(&message.value))
    return "artwork " + art->session_id + " " + std::to_string(art->media_revision.value_or(0)) +
           (art->data_base64 ? " " + *art->mime + " " + *art->data_base64 : "");
  return "other";
}

MediaEvent artwork(std::string id, std::optional<std::string> bytes = "png!") {
  MediaEvent::ArtworkChanged changed{.session_id = std::move(id)};
  if (bytes) {
    changed.data = support::Bytes(bytes->begin(), bytes->end());
    changed.mime_type = "image/png";
  }
  return changed;
}

class BroadcasterTest : public test::ServerFixture {
 protected:
  BroadcasterTest() {
    auto [media_tx, media_rx] = support::unbounded<MediaEvent>();
    auto [volume_tx, volume_rx] = support::unbounded<volume::VolumeState>();
    media_.emplace(std::move(media_tx));
    volume_.emplace(std::move(volume_tx));
    task_ = runtime_.spawn(run_state_broadcaster(shared_, std::move(media_rx), std::move(volume_rx), window),
                           "broadcaster");
  }
  // Closing both sources ends the broadcaster and its forwarders before the runtime goes.
  ~BroadcasterTest() override {
    media_.reset();
    volume_.reset();
    (void)task_.wait();
  }

  // Every message broadcast until `quiet` passes without one.
  std::vector<std::string> received(std::chrono::milliseconds quiet = 4 * window) {
    std::vector<std::string> out;
    for (;;) {
      auto message = phones_.recv_blocking_until(Clock::now() + quiet);
      if (!message) return out;
      out.push_back(describe((*message)->message()));
    }
  }

  support::Runtime runtime_{2};
  support::BroadcastReceiver<SharedFrame> phones_ = shared_->server_broadcast.subscribe();
  std::optional<support::Sender<MediaEvent>> media_;
  std::optional<support::Sender<volume::VolumeState>> volume_;
  support::JoinHandle<void> task_;
};

TEST_F(BroadcasterTest, ChangesInsideOneWindowGiveOneStateNoEarlierThanTheWindow) {
  const auto sent = Clock::now();
  volume_->send({.volume = 0.2f});
  auto first = phones_.recv_blocking_until(sent + 10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(Clock::now() - sent, window);
  EXPECT_EQ(describe((*first)->message()), "state");
  EXPECT_EQ(received(), std::vector<std::string>{});

  // A media change, then a volume change half a window later: still one state.
  media_->send(MediaEvent::SessionsChanged{});
  std::this_thread::sleep_for(window / 2);
  volume_->send({.volume = 0.3f});
  EXPECT_EQ(received(), std::vector<std::string>{"state"});
}

TEST_F(BroadcasterTest, AStreamOfChangesDoesNotHoldTheWindowOpen) {
  // A change every sixth of a window, without end: a window that each change extended would send
  // nothing while the stream goes on. Two states must arrive during the stream (the deadline only
  // bounds a failing run; a loaded machine just takes longer).
  const auto deadline = Clock::now() + 20s;
  std::size_t states_during_stream = 0;
  while (states_during_stream < 2 && Clock::now() < deadline) {
    volume_->send({.volume = 0.5f});
    std::this_thread::sleep_for(window / 6);
    while (auto message = phones_.try_recv()) states_during_stream += describe((*message)->message()) == "state";
  }
  EXPECT_GE(states_during_stream, 2U);
}

TEST_F(BroadcasterTest, OrderAndRevisionsOfWhatAWindowSends) {
  // Each step starts from idle; revisions carry over from step to step.
  struct Step {
    std::string name;
    std::vector<MediaEvent> media;
    bool volume_change = false;
    std::vector<std::string> expected;
  };
  const std::vector<Step> steps = {
      {.name = "artwork, then a volume change: state first, then the artwork",
       .media = {artwork("a")},
       .volume_change = true,
       .expected = {"state", "artwork a 0 image/png cG5nIQ=="}},
      {.name = "a current-session change alone: media_reset, no state",
       .media = {MediaEvent::CurrentSessionChanged{"a"}},
       .expected = {"media_reset a 1"}},
      {.name = "artwork of S, then S becomes current: the artwork is dropped",
       .media = {artwork("b"), MediaEvent::CurrentSessionChanged{"b"}},
       .expected = {"media_reset b 1"}},
      {.name = "S becomes current, then its artwork: sent with the new revision",
       .media = {MediaEvent::CurrentSessionChanged{"a"}, artwork("a")},
       .expected = {"media_reset a 2", "artwork a 2 image/png cG5nIQ=="}},
      {.name = "an artwork event without an image",
       .media = {artwork("c", std::nullopt)},
       .expected = {"artwork c 0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const MediaEvent& event : step.media) media_->send(event);
    if (step.volume_change) volume_->send({.volume = 0.7f});
    EXPECT_EQ(received(), step.expected);
  }
}

TEST_F(BroadcasterTest, CurrentSessionChangeIsAnnouncedBeforeTheWindowEnds) {
  volume_->send({.volume = 0.4f});
  media_->send(MediaEvent::CurrentSessionChanged{"a"});
  EXPECT_EQ(received(), (std::vector<std::string>{"media_reset a 1", "state"}));
}

TEST_F(BroadcasterTest, AClosedSourceEndsTheTaskWithoutSendingThePendingState) {
  volume_->send({.volume = 0.9f});
  volume_.reset();  // the last sender: volume_events closes inside the open window
  EXPECT_TRUE(task_.wait().has_value());
  EXPECT_EQ(received(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvalin::server
