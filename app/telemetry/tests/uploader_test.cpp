// The telemetry uploader against the fake web API on loopback, fed through a real broadcast.

#include "app/telemetry/uploader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/account/tests/fake_web_api.hpp"
#include "support/runtime.hpp"
#include "support/tests/eventually.hpp"

namespace corvalin::telemetry {
namespace {

using namespace std::chrono_literals;
using server::AnalyticsEvent;

const TelemetryContext context{"2f1e4b2c-53a4-4c39-9c1e-8b1f0f3b6c11", "0.2.1", "macos", "14.5.0", "en-US"};

AnalyticsEvent connected(std::string id) {
  return AnalyticsEvent{.event_id = std::move(id),
                        .occurred_at = 1'700'000'000'123,
                        .identity = {.mobile_id = "ab12", .mobile_os_version = "17.2", .mobile_app_version = "2.1.0",
                                     .mobile_model = "", .mobile_platform = config::DevicePlatform::Ios},
                        .kind = AnalyticsEvent::MobileConnected{.new_pairing = true}};
}

using support::testing::eventually;

TEST(UploaderBodyTest, EventsAreWrittenWithSortedKeysAndTheirOwnFields) {
  AnalyticsEvent skip = connected("e-2");
  skip.identity.mobile_platform = config::DevicePlatform::Android;
  skip.kind = AnalyticsEvent::ControlSucceeded{.command = server::CommandAction::Skip, .player = "Spotify",
                                               .player_host = "spotify", .delta_ms = -15000, .result = "accepted"};
  AnalyticsEvent volume = skip;
  volume.event_id = "e-3";
  volume.kind = AnalyticsEvent::ControlSucceeded{.command = server::CommandAction::SetMute, .player = "", .player_host = "",
                                                 .delta_ms = std::nullopt, .result = "confirmed"};
  EXPECT_EQ(batch_body(context, {connected("e-1"), skip, volume}),
            R"({"app_version":"0.2.1","desktop_os":"macos","desktop_os_version":"14.5.0","events":[)"
            R"({"event":"mobile_connected","event_id":"e-1","mobile_app_version":"2.1.0","mobile_id":"ab12","mobile_model":"",)"
            R"("mobile_os_version":"17.2","mobile_platform":"ios","new_pairing":true,"occurred_at":1700000000123},)"
            R"({"command":"skip","delta_ms":-15000,"event":"control_succeeded","event_id":"e-2","mobile_app_version":"2.1.0",)"
            R"("mobile_id":"ab12","mobile_model":"","mobile_os_version":"17.2","mobile_platform":"android",)"
            R"("occurred_at":1700000000123,"player":"Spotify","player_host":"spotify","result":"accepted"},)"
            R"({"command":"set_mute","event":"control_succeeded","event_id":"e-3","mobile_app_version":"2.1.0",)"
            R"("mobile_id":"ab12","mobile_model":"","mobile_os_version":"17.2","mobile_platform":"android",)"
            R"("occurred_at":1700000000123,"player":"","player_host":"","result":"confirmed"}],)"
            R"("installation_id":"2f1e4b2c-53a4-4c39-9c1e-8b1f0f3b6c11","language":"en-US"})");
}

class UploaderTest : public ::testing::Test {
 protected:
  // The events of each batch the fake received, by id.
  std::vector<std::vector<std::string>> batches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& request : fake_.requests_to("/telemetry/events")) {
      EXPECT_EQ(request.headers.at("content-type"), "application/json");
      EXPECT_EQ(request.headers.count("authorization"), 0u);
      std::vector<std::string> ids;
      const auto body = nlohmann::json::parse(request.body);
      for (const auto& event : body["events"]) ids.push_back(event["event_id"]);
      out.push_back(std::move(ids));
    }
    return out;
  }
  static std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("e-" + std::to_string(i));
    return out;
  }

  support::Runtime runtime_{2};
  account::testing::FakeWebApi fake_;
  std::optional<support::BroadcastSender<AnalyticsEvent>> sender_{std::in_place, 128};
};

TEST_F(UploaderTest, ATwentiethEventSendsTheBatchAtOnceAndTheTickSendsALoneOne) {
  auto task = runtime_.spawn(run_telemetry_task(fake_.url(), context, sender_->subscribe(), {.tick = 1h}));
  // The first tick completes at once and may take the first few events (whichever is handled
  // first when both are ready); from then on every twentieth goes at once, the tick an hour away.
  for (int i = 1; i <= 41; ++i) sender_->send(connected("e-" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return batches().size() >= 2; }));
  const auto sent = batches();
  const int first = static_cast<int>(sent[0].size());
  ASSERT_GE(first, 1);
  ASSERT_LE(first, 20);
  EXPECT_EQ(sent[0], ids(1, first));
  EXPECT_EQ(sent[1], ids(first + 1, first + 20));
  sender_.reset();  // the channel closes: the task ends
  EXPECT_TRUE(task.wait().has_value());

  support::BroadcastSender<AnalyticsEvent> sender(128);
  auto ticking = runtime_.spawn(run_telemetry_task(fake_.url(), context, sender.subscribe(), {.tick = 50ms}));
  const auto before = batches().size();
  sender.send(connected("e-99"));
  ASSERT_TRUE(eventually([&] { return batches().size() == before + 1; }));
  EXPECT_EQ(batches().back(), ids(99, 99));
}

TEST_F(UploaderTest, AFailedBatchIsDroppedWithEverythingQueuedMeanwhile) {
  auto task = runtime_.spawn(run_telemetry_task(fake_.url(), context, sender_->subscribe(), {.tick = 1h, .batch_size = 2}));
  fake_.script({{"path", "/telemetry/events"}, {"status", 500}, {"hold", true}});
  sender_->send(connected("e-1"));
  sender_->send(connected("e-2"));
  ASSERT_TRUE(eventually([&] { return batches().size() == 1; }));
  // Queued while the failing request is held at the fake: drained after its 500.
  for (int i = 3; i <= 5; ++i) sender_->send(connected("e-" + std::to_string(i)));
  fake_.release_held();
  // Wait until the drain has happened: the channel is empty for the task's receiver once a new
  // pair goes out on its own.
  ASSERT_TRUE(eventually([&] {
    sender_->send(connected("probe"));
    sender_->send(connected("probe"));
    return batches().size() >= 2;
  }));
  const auto sent = batches();
  ASSERT_FALSE(sent[0].empty());
  EXPECT_EQ(sent[0][0], "e-1");  // the failed batch (the first tick may have taken e-1 alone)
  for (std::size_t i = 1; i < sent.size(); ++i)
    for (const auto& id : sent[i]) EXPECT_EQ(id, "probe") << "an event queued during the failed request went out";
  sender_.reset();
  EXPECT_TRUE(task.wait().has_value());
}

}  // namespace
}  // namespace corvalin::telemetry
