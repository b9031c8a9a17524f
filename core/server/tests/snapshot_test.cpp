/*
 * Checks the initial snapshot a new connection receives: one state frame followed by artwork
 * frames, each sent to a RecordingSink and parsed back as JSON. The artwork tests cover the
 * message's JSON form, the base64 cap for Bluetooth, which sessions the state lists compared with
 * which get artwork, and what a reset or a failing fetch during the snapshot does. HookedCatalog
 * wraps the fixture's fake catalog so a test can act from inside an artwork fetch.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/snapshot.hpp"
#include "core/server/testing/recording_sink.hpp"
#include "core/server/tests/server_fixture.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

// The fake catalog, with a hook that runs inside artwork_for (on the blocking pool).
class HookedCatalog final : public media::MediaBackend {
 public:
  // Every method forwards to the inner fake; only artwork_for runs the hook first, so a hook that
  // throws prevents the inner lookup.
  HookedCatalog(std::shared_ptr<media::testing::FakeBackend> inner, std::function<void(std::string_view)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  std::optional<media::Artwork> artwork_for(std::string_view id) override {
    hook_(id);
    return inner_->artwork_for(id);
  }
  std::vector<media::MediaSession> list_sessions() override { return inner_->list_sessions(); }
  std::optional<std::string> current_session_id() override { return inner_->current_session_id(); }
  Result<void, media::MediaError> send_command(std::string_view id, const media::MediaCommand& c) override {
    return inner_->send_command(id, c);
  }
  std::optional<support::Receiver<media::MediaEvent>> take_events() override { return inner_->take_events(); }
  std::vector<media::RunningApp> running_apps() override { return inner_->running_apps(); }
  Result<void, media::MediaError> send_transition_command(std::string_view id, const media::MediaCommand& c) override {
    return inner_->send_transition_command(id, c);
  }
  Result<media::MediaSource, media::MediaError> send_command_with_source(std::string_view id,
                                                                         const media::MediaCommand& c,
                                                                         bool transition) override {
    return inner_->send_command_with_source(id, c, transition);
  }
  bool is_session_reachable(std::string_view id) override { return inner_->is_session_reachable(id); }
  Result<media::MediaSession, media::MediaError> prepare_session(std::string_view id,
                                                                 std::optional<std::string_view> window) override {
    return inner_->prepare_session(id, window);
  }

 private:
  std::shared_ptr<media::testing::FakeBackend> inner_;
  std::function<void(std::string_view)> hook_;
};

class SnapshotTest : public test::ServerFixture {
 protected:
  // Each recorded frame must be valid JSON, or parse throws and the test fails.
  std::vector<nlohmann::json> snapshot(bool is_bluetooth) {
    testing::RecordingSink sink;
    runtime_.block_on(send_initial_snapshot(sink, shared_, is_bluetooth));
    std::vector<nlohmann::json> frames;
    for (const std::string& frame : sink.frames()) frames.push_back(nlohmann::json::parse(frame));
    return frames;
  }

  // Expects a state frame with a "sessions" array whose entries carry "id".
  static std::vector<std::string> ids_of(const nlohmann::json& state) {
    std::vector<std::string> ids;
    for (const auto& session : state.at("sessions")) ids.push_back(session.at("id"));
    return ids;
  }

  support::Runtime runtime_{2};
};

// Bytes 1, 2, 3 encode to "AQID". Without artwork the "mime" and "data_base64" keys are left out
// entirely, while the revision, even 0, is always written.
TEST(ArtworkMessageTest, CarriesTheImageOnlyWhenThereIsOne) {
  EXPECT_EQ(write_server_message(build_artwork_message(
                "s", 3, media::Artwork{.data = {1, 2, 3}, .mime_type = "image/png"})),
            R"({"type":"artwork","session_id":"s","media_revision":3,"mime":"image/png","data_base64":"AQID"})");
  EXPECT_EQ(write_server_message(build_artwork_message("s", 0, std::nullopt)),
            R"({"type":"artwork","session_id":"s","media_revision":0})");
}

// The limit is inclusive: 32768 characters are kept and 32769 lose both the data and the mime
// together, while the session id and revision stay.
TEST(ArtworkMessageTest, BluetoothTakesAtMost32768CharactersOfBase64) {
  for (const std::size_t length : {std::size_t{32768}, std::size_t{32769}}) {
    SCOPED_TRACE(length);
    ServerMessage::ArtworkMessage message{
        .session_id = "s", .media_revision = 1, .mime = "image/jpeg", .data_base64 = std::string(length, 'A')};
    limit_artwork_for_bluetooth(message);
    EXPECT_EQ(message.data_base64.has_value(), length <= bluetooth_artwork_limit);
    EXPECT_EQ(message.mime.has_value(), length <= bluetooth_artwork_limit);
    EXPECT_EQ(message.session_id, "s");
    EXPECT_EQ(message.media_revision, 1u);
  }
}

// One state frame plus three artwork frames. The state omits unavailable "b" yet still names it as
// active; artwork follows for all three in catalog order, each at its own revision ("c" is 1 after
// the reset), with an image only for "b".
TEST_F(SnapshotTest, StateListsAvailableSessionsButArtworkComesForAll) {
  catalog_->set_sessions({test::session("a"), test::session("b", false), test::session("c")});
  catalog_->set_current_session_id("b");
  catalog_->set_artwork("b", media::Artwork{.data = {9}, .mime_type = "image/gif"});
  shared_->reset_media("c");

  const auto frames = snapshot(false);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].at("type"), "state");
  EXPECT_EQ(ids_of(frames[0]), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(frames[0].at("active_session_id"), "b");
  std::vector<std::string> artwork;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].at("type"), "artwork");
    artwork.push_back(frames[i].at("session_id").get<std::string>() + "@" + frames[i].at("media_revision").dump() +
                      (frames[i].contains("data_base64") ? "+image" : ""));
  }
  EXPECT_EQ(artwork, (std::vector<std::string>{"a@0", "b@0+image", "c@1"}));
}

TEST_F(SnapshotTest, TheBluetoothSizeRuleAppliesToTheSnapshotsArtwork) {
  struct Case {
    std::size_t image_bytes;  // 24576 bytes are 32768 characters of base64, 24577 bytes 32772
    bool is_bluetooth;
    bool image_sent;
  };
  // Exactly at the limit over Bluetooth the image is sent, one byte over it is stripped, and the
  // same oversize image on the LAN is sent.
  for (const Case c : {Case{24576, true, true}, Case{24577, true, false}, Case{24577, false, true}}) {
    SCOPED_TRACE(std::to_string(c.image_bytes) + (c.is_bluetooth ? " over Bluetooth" : " on the LAN"));
    // Sessions and artwork are set again each case, so each snapshot sees only this case's image.
    catalog_->set_sessions({test::session("s")});
    catalog_->set_artwork("s", media::Artwork{.data = support::Bytes(c.image_bytes, 7), .mime_type = "image/png"});
    const auto frames = snapshot(c.is_bluetooth);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].contains("data_base64"), c.image_sent);
    EXPECT_EQ(frames[1].contains("mime"), c.image_sent);
    EXPECT_EQ(frames[1].at("session_id"), "s");
  }
}

// Expects three frames: the state, a bare artwork frame at revision 0 for "broken" (the thrown
// error is treated as having no artwork), and "fine"; "reset", reset during its own fetch, gets no
// artwork frame.
TEST_F(SnapshotTest, ASessionResetDuringItsFetchIsSkippedAndAFailedFetchCountsAsNoArtwork) {
  catalog_->set_sessions({test::session("reset"), test::session("broken"), test::session("fine")});
  catalog_->set_artwork("broken", media::Artwork{.data = {1}, .mime_type = "image/png"});
  // The hook is built before the ServerShared it resets, and that ServerShared owns the hooked
  // catalog, so a weak pointer avoids an ownership cycle; it is filled in before the snapshot
  // runs.
  std::weak_ptr<ServerShared> weak;
  auto hooked = std::make_shared<HookedCatalog>(catalog_, [&weak](std::string_view id) {
    if (id == "reset") weak.lock()->reset_media("reset");
    if (id == "broken") throw std::runtime_error("artwork store unreachable");
  });
  auto [sender, receiver] = support::unbounded<AgentEvent>();
  // Replaces the fixture's ServerShared so the snapshot reads from the hooked catalog; the config
  // is default and only the clock is set in the settings.
  shared_ = ServerShared::create({.config_path = sandbox_.root() / "config.json",
                                  .config = {},
                                  .catalog = hooked,
                                  .volume = volume_,
                                  .agent_events = std::move(sender),
                                  .settings = {.clock = clock_}});
  weak = shared_;

  const auto frames = snapshot(false);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], nlohmann::json::parse(R"({"type":"artwork","session_id":"broken","media_revision":0})"));
  EXPECT_EQ(frames[2].at("session_id"), "fine");
}

// Every write fails with broken_pipe, yet artwork is still fetched for both sessions, which shows
// that a failed send does not end the snapshot.
TEST_F(SnapshotTest, AFailingSinkDoesNotStopTheSnapshot) {
  catalog_->set_sessions({test::session("a"), test::session("b")});
  testing::RecordingSink sink;
  sink.fail_with(boost::asio::error::broken_pipe);
  runtime_.block_on(send_initial_snapshot(sink, shared_, false));
  EXPECT_EQ(catalog_->call_count("artwork_for"), 2u);
}

}  // namespace
}  // namespace corvalin::server
