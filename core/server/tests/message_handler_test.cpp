/*
 * Tests `handle_client_message` by running one text frame at a time through the handler on a
 * fixture connection. Whatever the handler writes to a fresh recording sink is parsed back as JSON
 * for the assertions. Messages queued on the connection itself, such as `pair_pending` or a
 * disconnect, never reach the sink and are read with `drain()` instead. Every test starts from the
 * same shared config: phone-1 (Android, token-1) and phone-2 (iOS, token-2), with only phone-2
 * approved for Bluetooth. The tests cover replies before login, the effects of a hello on the
 * stored records, name cleaning, pairing requests, command routing and races between logins and
 * removals.
 */
#include "core/server/message_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/pairing.hpp"
#include "core/server/pairing_queue.hpp"
#include "core/server/testing/recording_sink.hpp"
#include "core/server/tests/server_fixture.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

using config::DevicePlatform;
using media::MediaCommand;
using nlohmann::json;

class MessageHandlerTest : public test::ServerFixture {
 protected:
  // The config lock is held only for this block, so tests start with both phones paired and only
  // phone-2 cleared for Bluetooth logins.
  MessageHandlerTest() {
    auto settings = shared_->config.lock();
    settings->paired_devices.push_back(paired("phone-1", "Pixel", "token-1", DevicePlatform::Android));
    settings->paired_devices.push_back(paired("phone-2", "iPhone", "token-2", DevicePlatform::Ios));
    settings->bluetooth_approved_devices.push_back("phone-2");
  }

  // Only `hash_token(token)` is stored, as the handler expects. `paired_at` and `last_seen` are
  // fixed at 1, so a login's new `last_seen` shows up plainly.
  static config::PairedDevice paired(std::string id, std::string name, const std::string& token,
                                     std::optional<DevicePlatform> platform) {
    return {.device_id = std::move(id), .name = std::move(name), .token_hash = config::hash_token(token),
            .paired_at = 1, .last_seen = 1, .platform = platform};
  }

  // Handles one frame on the phone's connection; returns what the handler sent, as JSON.
  std::vector<json> handle(test::TestConnection& phone, const std::string& text) {
    // A new sink per call means the result holds only this frame's output, not that of earlier
    // frames on the same connection.
    testing::RecordingSink sink;
    // `block_on` waits for the handler coroutine to finish, so the connection record and shared
    // state are final when this returns.
    runtime_.block_on(handle_client_message(shared_, phone.record, sink, text));
    std::vector<json> replies;
    // `json::parse` throws if the handler wrote anything that is not JSON, which fails the test.
    for (const std::string& frame : sink.frames()) replies.push_back(json::parse(frame));
    return replies;
  }

  test::TestConnection logged_in(const std::string& token = "token-1", bool bluetooth = false) {
    // The Bluetooth flag and a matching peer label select the transport; LAN connections use a
    // private address.
    auto phone = connect(bluetooth ? "Bluetooth" : "192.168.1.20", bluetooth);
    // The device id "x" is a placeholder, because the token alone decides which paired device logs
    // in.
    handle(phone, R"({"type":"hello","device_id":"x","device_name":"","protocol_version":1,"token":")" + token + R"("})");
    return phone;
  }

  // `at("type")` throws on a reply without a type, so a malformed reply fails the test instead of
  // being skipped.
  static std::vector<std::string> types(const std::vector<json>& replies) {
    std::vector<std::string> out;
    for (const json& reply : replies) out.push_back(reply.at("type"));
    return out;
  }

  // The fixture's async work runs on this runtime. It is declared last, so it is destroyed before
  // the members of the fixture base.
  support::Runtime runtime_{2};
};

// Every frame on a never-authenticated connection gets exactly one reply and leaves the connection
// unauthenticated with no selected session. Ping and identify work without a login. Unparsable
// JSON and missing fields come back as `bad_message` with the parser's text. `pair_confirm` is
// rejected as `update_required`. Session and command frames get `auth_required`, and so does a
// hello with no token or a wrong one, even when it names a paired device id.
TEST_F(MessageHandlerTest, WhatAConnectionThatNeverLoggedInIsAnswered) {
  struct Case {
    const char* frame;
    const char* reply;
  };
  const Case cases[] = {
      {.frame = R"({"type":"ping"})", .reply = R"({"type":"pong"})"},
      {.frame = R"({"type":"identify"})",
       .reply = R"({"type":"desktop_info","device_id":"desk-1","computer_name":"Corvalin Desk","protocol_version":1,"pairing_methods":["desktop_approval"]})"},
      {.frame = "x", .reply = R"({"type":"error","code":"bad_message","message":"expected value at line 1 column 1"})"},
      {.frame = R"({"type":"hello","device_id":"a","device_name":"b"})",
       .reply = R"({"type":"error","code":"bad_message","message":"missing field `protocol_version`"})"},
      {.frame = R"({"type":"pair_confirm","code":"1234"})", .reply = R"({"type":"pair_rejected","reason":"update_required"})"},
      {.frame = R"({"type":"select_session","session_id":"s"})", .reply = R"({"type":"auth_required"})"},
      {.frame = R"({"type":"command","action":"play"})", .reply = R"({"type":"auth_required"})"},
      {.frame = R"({"type":"enable_player_selection"})", .reply = R"({"type":"auth_required"})"},
      {.frame = R"({"type":"play_session","request_id":"r","session_id":"s"})", .reply = R"({"type":"auth_required"})"},
      {.frame = R"({"type":"hello","device_id":"a","device_name":"b","protocol_version":1})",
       .reply = R"({"type":"auth_required"})"},
      {.frame = R"({"type":"hello","device_id":"phone-1","device_name":"b","protocol_version":1,"token":"guess"})",
       .reply = R"({"type":"auth_required"})"},
  };
  // Each case gets its own connection, so state from one case cannot carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto phone = connect();
    const auto replies = handle(phone, c.frame);
    ASSERT_EQ(replies.size(), 1u);
    // Both sides are parsed and dumped by nlohmann, whose objects keep keys sorted, so the
    // comparison does not depend on the handler's key order.
    EXPECT_EQ(replies[0].dump(), json::parse(c.reply).dump());
    EXPECT_FALSE(phone.record.authenticated);
    EXPECT_FALSE(phone.record.selected_session_id);
  }
}

// A valid token logs the connection in as the token's device. The reply is `hello_ok`, then a
// state snapshot, then artwork frames. The trimmed name and client info go on the record, and the
// connection is registered under the device id.
TEST_F(MessageHandlerTest, HelloWithATokenLogsInAndSendsTheSnapshot) {
  // The second argument marks "web" as unavailable, so it must be left out of the snapshot's
  // sessions.
  catalog_->set_sessions({test::session("music"), test::session("web", false)});
  auto phone = connect();
  const auto replies = handle(phone, R"({"type":"hello","device_id":"other-id","device_name":" Pixel 9 ","protocol_version":1,
      "token":"token-1","client_info":{"os_version":"14","app_version":"2.0"}})");

  EXPECT_EQ(types(replies), (std::vector<std::string>{"hello_ok", "state", "artwork", "artwork"}));
  // Both names come from the fixture's settings. The device name "Pixel 9" does not appear here.
  EXPECT_EQ(replies[0], json::parse(R"({"type":"hello_ok","computer_name":"Corvalin Desk","os_computer_name":"Studio Mac","protocol_version":1})"));
  EXPECT_EQ(replies[1].at("sessions").size(), 1u);  // available sessions only
  EXPECT_TRUE(phone.record.authenticated);
  EXPECT_EQ(phone.record.device_id, "phone-1");  // the token decides, not the id sent
  // " Pixel 9 " is stored trimmed to "Pixel 9".
  EXPECT_EQ(phone.record.name, "Pixel 9");
  // The platform comes from the stored paired record; the hello carries none.
  EXPECT_EQ(phone.record.platform, DevicePlatform::Android);
  EXPECT_EQ(phone.record.client_info, (ClientInfo{.os_version = "14", .app_version = "2.0"}));
  // `device_connections` maps a device id to the set of its live connection ids.
  EXPECT_EQ(shared_->device_connections.copy().at("phone-1"), std::set<std::uint64_t>{phone.record.connection_id});
  const auto events = agent_events();
  ASSERT_EQ(events.size(), 1u);
  // The agent is told exactly once, with the cleaned name and the stored platform.
  EXPECT_EQ(events[0], AgentEvent(AgentEvent::ClientConnected{.device_name = "Pixel 9", .platform = DevicePlatform::Android}));

  // The new name is stored, with the login time, and the phone moves to the end of the list.
  const auto stored = shared_->config.copy().paired_devices;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].device_id, "phone-1");
  EXPECT_EQ(stored[1].name, "Pixel 9");
  // `start_ms` is the fixture clock's time, which has not moved in this test.
  EXPECT_EQ(stored[1].last_seen, start_ms);
  EXPECT_TRUE(config_file_holds("Pixel 9"));  // written shortly after
}

// One login after another updates the records in memory and defers the file write. A removal saves
// at once, and that save carries the deferred login changes with it.
TEST_F(MessageHandlerTest, LoginsWaitForOneLaterWriteThatAnUrgentSaveTakesAlong) {
  // A login's record waits for the later write; a removal, saved before it is answered, writes
  // what is in memory, the waiting logins with it.
  shared_ = make_shared_state(std::chrono::hours(1));
  {
    auto settings = shared_->config.lock();
    settings->paired_devices = {paired("phone-1", "Pixel", "token-1", DevicePlatform::Android),
                                paired("phone-2", "iPhone", "token-2", DevicePlatform::Ios),
                                paired("phone-3", "Tablet", "token-3", std::nullopt)};
  }
  // Moving the clock 5 s makes the logins' `last_seen` of `start_ms + 5000` distinct from both 1
  // and `start_ms`.
  clock_->advance(std::chrono::seconds(5));
  for (const char* token : {"token-1", "token-2"}) {
    SCOPED_TRACE(token);
    auto phone = connect();
    // Builds names such as "Renamed token-1", so the saved names can be checked by their first 8
    // characters.
    handle(phone, std::string(R"({"type":"hello","device_id":"x","device_name":"Renamed )") + token +
                      R"(","protocol_version":1,"token":")" + token + R"("})");
    EXPECT_TRUE(phone.record.authenticated);
  }
  EXPECT_FALSE(config_file());  // nothing written yet
  // The removal reports success only after its save, so the file can be read straight after.
  const auto removal = runtime_.block_on(shared_->remove_paired_device("phone-3"));
  ASSERT_TRUE(removal && removal->removed && !removal->save_error);
  // The lambda supplies the defaults used while parsing the saved text.
  const auto saved = config::parse_config(*config_file(), [] { return config::Config{}; });
  ASSERT_TRUE(saved);
  // phone-3 is gone, and the two remaining records must both carry the login time and the new name
  // from memory.
  ASSERT_EQ(saved->paired_devices.size(), 2u);
  for (const config::PairedDevice& device : saved->paired_devices) {
    SCOPED_TRACE(device.device_id);
    EXPECT_EQ(device.last_seen, start_ms + 5'000);
    EXPECT_EQ(device.name.substr(0, 8), "Renamed ");
  }
}

// A new name is taken only if it is non-blank and at most 100 characters after trimming; otherwise
// the stored "Pixel" stays. Length counts code points: 99 'n' plus the two-byte "é" is 101 bytes
// but 100 characters, so it is accepted.
TEST_F(MessageHandlerTest, HelloKeepsTheStoredNameUnlessTheNewOneIsUsable) {
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {.sent = "   ", .kept = "Pixel"},
      {.sent = std::string(101, 'n'), .kept = "Pixel"},
      {.sent = std::string(100, 'n'), .kept = std::string(100, 'n')},
      {.sent = "  " + std::string(100, 'n') + "  ", .kept = std::string(100, 'n')},  // counted once trimmed
      {.sent = std::string(99, 'n') + "\xc3\xa9", .kept = std::string(99, 'n') + "\xc3\xa9"},  // characters, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto phone = connect();
    json hello = {{"type", "hello"}, {"device_id", "x"}, {"device_name", c.sent}, {"protocol_version", 1}, {"token", "token-1"}};
    handle(phone, hello.dump());
    EXPECT_EQ(phone.record.name, c.kept);
  }
}

// A phone that keeps logging in under a new name while the user removes it or pairs it again:
// the user's change holds every time, and a login that overlapped a removal is not left standing.
TEST_F(MessageHandlerTest, LoginsRacingARemovalOrARePairingNeverUndoIt) {
  // Runs the same race 60 times per kind of change, so the login and the user's change interleave
  // in different orders.
  enum class Change { Removal, RePairing };
  for (const Change change : {Change::Removal, Change::RePairing}) {
    SCOPED_TRACE(change == Change::Removal ? "removal" : "re-pairing");
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      // Re-creates phone-1 with token-1 each round, because the previous round may have removed it
      // or replaced its token.
      config::upsert_paired_device(*shared_->config.lock(), paired("phone-1", "Pixel", "token-1", DevicePlatform::Android));
      auto phone = connect();
      const json hello = {{"type", "hello"}, {"device_id", "phone-1"}, {"device_name", "Pixel " + std::to_string(round)},
                          {"protocol_version", 1}, {"token", "token-1"}};
      testing::RecordingSink sink;
      auto approver = connect();
      testing::RecordingSink approver_sink;

      // `spawn` starts the login without waiting, so it runs alongside the removal or approval
      // started below, in no fixed order.
      auto login = runtime_.spawn(handle_client_message(shared_, phone.record, sink, hello.dump()));
      std::optional<support::JoinHandle<Result<PairedDeviceRemoval, support::JobError>>> removal;
      std::optional<support::JoinHandle<void>> repairing;
      if (change == Change::Removal) {
        removal = runtime_.spawn(shared_->remove_paired_device("phone-1"));
      } else {
        // The approval issues phone-1 a new token and replies `pair_ok` to the approver's sink.
        PendingPairing request{.request_id = "r", .device_name = "Pixel", .device_id = "phone-1",
                               .connection_id = approver.record.connection_id};
        repairing = runtime_.spawn(approve_pairing(std::move(request), shared_, approver.record, approver_sink));
      }
      // Waits for the join to finish successfully; the login's own result is not checked.
      ASSERT_TRUE(login.wait());
      // The outer layer is the join result and the inner one is the job's `Result`, hence the
      // `**removed` checks below.
      const auto removed = removal ? std::optional(removal->wait()) : std::nullopt;
      const bool repaired = repairing && repairing->wait();
      const auto stored = shared_->config.copy().paired_devices;
      const auto phone_1 = std::ranges::find(stored, "phone-1", &config::PairedDevice::device_id);
      const auto devices = shared_->device_connections.copy();
      if (removed) {
        ASSERT_TRUE(*removed && **removed && (**removed)->removed);
        // The record must be gone from memory and from the written file, whatever the login did.
        EXPECT_EQ(phone_1, stored.end());
        EXPECT_EQ(config_file()->find("phone-1"), std::string::npos);
        // Logged in only when the removal came after the registration, and then told to end.
        const auto queued = phone.drain();
        const bool told_to_end = std::ranges::any_of(queued, [](const OutgoingMessage& item) {
          return std::holds_alternative<OutgoingMessage::Disconnect>(item.value);
        });
        // The login may have registered before the removal, in which case it is authenticated but
        // must have been queued a `Disconnect`; otherwise it must not be authenticated.
        EXPECT_TRUE(!phone.record.authenticated || told_to_end);
        // Either way, the connection must not remain registered under phone-1.
        EXPECT_FALSE(devices.contains("phone-1") && devices.at("phone-1").contains(phone.record.connection_id));
      } else {
        ASSERT_TRUE(repaired);
        const auto pair_ok = json::parse(approver_sink.frames().at(0));
        ASSERT_EQ(pair_ok.at("type"), "pair_ok");
        ASSERT_NE(phone_1, stored.end());
        // The stored hash must match the token just issued in `pair_ok`, so the login's update did
        // not bring back token-1's record.
        EXPECT_EQ(phone_1->token_hash, config::hash_token(pair_ok.at("token").get<std::string>()));
      }
      // Unregisters both connections, so the next round starts with no live connections for
      // phone-1.
      shared_->unregister_client(phone.record.connection_id, phone.record.device_id);
      shared_->unregister_client(approver.record.connection_id, approver.record.device_id);
    }
  }
}

// A hello with phone-2's token on a connection logged in as phone-1 moves it. phone-1's entry
// disappears because that was its only connection, and phone-2 holds exactly this connection.
TEST_F(MessageHandlerTest, ASecondHelloWithAnotherPhonesTokenMovesTheConnection) {
  auto phone = logged_in("token-1");
  handle(phone, R"({"type":"hello","device_id":"x","device_name":"","protocol_version":1,"token":"token-2"})");
  EXPECT_EQ(phone.record.device_id, "phone-2");
  const auto devices = shared_->device_connections.copy();
  EXPECT_FALSE(devices.contains("phone-1"));
  EXPECT_EQ(devices.at("phone-2"), std::set<std::uint64_t>{phone.record.connection_id});
}

// Names go through the same cleaning whether they arrive in a hello or a pair request. Surrounding
// white space is trimmed first. Each remaining control, bidirectional, line-separating,
// zero-width, invisible or tag code point is then replaced by one U+FFFD. ZWJ and variation
// selectors inside an emoji sequence survive.
TEST_F(MessageHandlerTest, NamesFromPhonesLoseControlBidirectionalAndInvisibleCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {.sent = "Pixel 9", .kept = "Pixel 9"},
      {.sent = " \tPixel\n", .kept = "Pixel"},  // white space around is trimmed first
      {.sent = "Bob\xE2\x80\xAE" "enohp", .kept = "Bob" + r + "enohp"},  // U+202E
      {.sent = "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", .kept = r + "x" + r + r},  // U+2066, U+2069, U+200F
      {.sent = "a\x1B[2Jb\x7F\xC2\x9B", .kept = "a" + r + "[2Jb" + r + r},  // ESC, DEL, CSI
      {.sent = "A\nB", .kept = "A" + r + "B"},
      {.sent = "A\xE2\x80\xA8" "B", .kept = "A" + r + "B"},  // U+2028
      {.sent = "Pi\xE2\x80\x8B" "xel\xEF\xBB\xBF", .kept = "Pi" + r + "xel" + r},  // U+200B, U+FEFF
      {.sent = "\xE3\x85\xA4", .kept = r},  // U+3164, a Hangul filler that shows as nothing
      {.sent = "Flag\xF3\xA0\x81\xA7", .kept = "Flag" + r},  // a tag character
      {.sent = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xE2\x9D\xA4\xEF\xB8\x8F",
       .kept = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xE2\x9D\xA4\xEF\xB8\x8F"},  // emoji keep U+200D, U+FE0F
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto greeting = connect();
    // The token logs in as phone-1, so the cleaned name shows on the connection, in the stored
    // record and in the agent event.
    handle(greeting, json({{"type", "hello"}, {"device_id", "x"}, {"device_name", c.sent}, {"protocol_version", 1},
                           {"token", "token-1"}}).dump());
    EXPECT_EQ(greeting.record.name, c.kept);
    // A login moves the phone to the end of the list, so `back()` is phone-1's record.
    EXPECT_EQ(shared_->config.copy().paired_devices.back().name, c.kept);
    EXPECT_EQ(agent_events().back(), AgentEvent(AgentEvent::ClientConnected{.device_name = c.kept, .platform = DevicePlatform::Android}));

    auto asking = connect();
    // A pair request with the same raw name must queue with the same cleaned name.
    handle(asking, json({{"type", "pair_request"}, {"device_id", "new-phone"}, {"device_name", c.sent},
                         {"method", "desktop_approval"}}).dump());
    ASSERT_TRUE(shared_->pending_pairing());
    EXPECT_EQ(shared_->pending_pairing()->device_name, c.kept);
    // Withdrawing empties the queue, so `pending_pairing()` in the next case sees only that case's
    // request.
    withdraw_pairings(*shared_, asking.record.connection_id);
    agent_events();
  }

  // The device id of a request is shown in the list of paired phones too.
  auto asking = connect();
  // A device id gets its own code points replaced as well, because it is shown in the paired list:
  // U+202E and ESC each become U+FFFD.
  handle(asking, json({{"type", "pair_request"}, {"device_id", "phone\xE2\x80\xAE\x1B" "x"}, {"device_name", "Pixel"},
                       {"method", "desktop_approval"}}).dump());
  ASSERT_TRUE(shared_->pending_pairing());
  EXPECT_EQ(shared_->pending_pairings.lock()->front().device_id, "phone" + r + r + "x");
}

// phone-1 is paired without Bluetooth approval, so its token is refused over Bluetooth, while
// phone-2's approved token logs in.
TEST_F(MessageHandlerTest, ALanOnlyTokenDoesNotLogInOverBluetooth) {
  EXPECT_FALSE(logged_in("token-1", true).record.authenticated);
  EXPECT_TRUE(logged_in("token-2", true).record.authenticated);
}

// A pair request is checked before it is queued. The method must be exactly "desktop_approval"
// (case-sensitive), else `update_required`. A device id that is blank by any Unicode white space,
// or longer than 128 bytes, gives `invalid_request`, as does a name over 100 characters. Names are
// trimmed, and an empty one becomes "Android Phone".
TEST_F(MessageHandlerTest, PairRequestsAreCheckedThenQueued) {
  struct Case {
    std::string name;
    json request;
    std::optional<std::string> rejected;  // the reason, or nothing when queued
    std::string queued_name = "";
  };
  // `update` overwrites the default fields. Passing `nullptr` keeps the key but with a null value.
  const auto request = [](json fields) {
    json r = {{"type", "pair_request"}, {"device_id", "new-phone"}, {"device_name", "Galaxy"}, {"method", "desktop_approval"}};
    r.update(fields);
    return r;
  };
  const Case cases[] = {
      {.name = "no method", .request = request({{"method", nullptr}}), .rejected = "update_required"},
      {.name = "another method", .request = request({{"method", "Desktop_Approval"}}), .rejected = "update_required"},
      {.name = "blank device id", .request = request({{"device_id", " "}}), .rejected = "invalid_request"},
      {.name = "device id of a tab", .request = request({{"device_id", "\t"}}), .rejected = "invalid_request"},
      {.name = "device id of a line feed", .request = request({{"device_id", "\n"}}), .rejected = "invalid_request"},
      {.name = "device id of mixed white space", .request = request({{"device_id", "\t\n \xE2\x80\xA8\xC2\x85"}}),
       .rejected = "invalid_request"},  // U+2028, U+0085 too
      {.name = "device id of 129 bytes", .request = request({{"device_id", std::string(129, 'd')}}), .rejected = "invalid_request"},
      {.name = "name of 101 characters", .request = request({{"device_name", std::string(101, 'n')}}), .rejected = "invalid_request"},
      {.name = "device id of 128 bytes", .request = request({{"device_id", std::string(128, 'd')}}), .rejected = std::nullopt, .queued_name = "Galaxy"},
      {.name = "name with blanks", .request = request({{"device_name", "  Galaxy S  "}}), .rejected = std::nullopt, .queued_name = "Galaxy S"},
      {.name = "empty name", .request = request({{"device_name", ""}}), .rejected = std::nullopt, .queued_name = "Android Phone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = connect();
    const auto replies = handle(phone, c.request.dump());
    // `pending_pairing()` gives the head of the pairing queue, or nothing when the queue is empty.
    const auto head = shared_->pending_pairing();
    if (c.rejected) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].dump(), json({{"type", "pair_rejected"}, {"reason", *c.rejected}}).dump());
      EXPECT_FALSE(head);
    } else {
      // An accepted request gets nothing through the sink; its position is sent through the
      // connection's queue.
      EXPECT_TRUE(replies.empty());  // the queue tells the phone its place
      ASSERT_TRUE(head);
      EXPECT_EQ(head->device_name, c.queued_name);
      // Clears the queue, so each accepted case is checked as the only request.
      withdraw_pairings(*shared_, phone.record.connection_id);
    }
  }
}

// A pair request naming an already paired device id is only queued for the user to approve. It
// does not log in, issue a token or touch the config, on LAN or on Bluetooth.
TEST_F(MessageHandlerTest, AKnownDeviceIdIsQueuedForTheUserNeverApprovedOnItsId) {
  struct Case {
    const char* device_id;
    bool bluetooth;
  };
  const Case cases[] = {
      {.device_id = "phone-1", .bluetooth = false},  // paired over the LAN
      {.device_id = "phone-2", .bluetooth = true},   // paired and approved for Bluetooth
  };
  // Snapshot taken before any request, to prove afterwards that nothing in the config changed.
  const config::Config before = shared_->config.copy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    auto phone = connect(c.bluetooth ? "Bluetooth" : "192.168.1.30", c.bluetooth);
    const auto replies = handle(phone, json({{"type", "pair_request"}, {"device_id", c.device_id}, {"device_name", "Thief"},
                                             {"method", "desktop_approval"}}).dump());
    EXPECT_TRUE(replies.empty());
    EXPECT_FALSE(phone.record.authenticated);
    // `pair_pending` goes through the connection's queue, and position 0 means this request is at
    // the head.
    const auto queued = phone.drain();
    ASSERT_EQ(queued.size(), 1u);
    const auto& pending = std::get<OutgoingMessage::Server>(queued[0].value).message;
    EXPECT_EQ(pending.type(), "pair_pending");
    EXPECT_EQ(std::get<ServerMessage::PairPending>(pending.value).queue_position, 0u);
    EXPECT_EQ(shared_->config.copy(), before);  // no new token; the phone's own still works
    // Nothing was saved, so no config file exists.
    EXPECT_EQ(config_file(), std::nullopt);
    withdraw_pairings(*shared_, phone.record.connection_id);
  }
  // phone-1's existing token still works after a stranger queued a request under its id.
  EXPECT_TRUE(logged_in("token-1").record.authenticated);
}

// A connection that is already logged in cannot ask to pair; the reply is `invalid_request`.
TEST_F(MessageHandlerTest, PairRequestOnALoggedInConnectionIsInvalid) {
  auto phone = logged_in();
  const auto replies = handle(phone, R"({"type":"pair_request","device_id":"d","device_name":"n","method":"desktop_approval"})");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("reason"), "invalid_request");
}

// A command's target is the message's `session_id`, else the selected session, else the catalog's
// current one. `transition` is true unless the current session was used. The target is checked
// before the arguments, so a seek with no session reports "no active session". Volume commands
// need no session: the level is divided by 100 and capped at 1.0, so 150 gives 1.0 and 0 gives
// 0.0.
TEST_F(MessageHandlerTest, CommandsReachTheCatalogOrTheVolume) {
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    std::optional<std::string> current;
    std::string frame;
    std::optional<std::string> error;  // the command_failed text
    std::optional<MediaCommand> command = std::nullopt;  // what reached the catalog
    std::string target = "";
    bool transition = false;
    std::optional<volume::VolumeState> volume = std::nullopt;
  };
  const Case cases[] = {
      {.name = "play the selected session", .selected = "sel", .current = "cur", .frame = R"({"action":"play"})",
       .error = std::nullopt, .command = MediaCommand::Play{}, .target = "sel", .transition = true},
      {.name = "play the current session", .selected = std::nullopt, .current = "cur", .frame = R"({"action":"play"})",
       .error = std::nullopt, .command = MediaCommand::Play{}, .target = "cur", .transition = false},
      {.name = "the message's session first", .selected = "sel", .current = "cur",
       .frame = R"({"action":"skip","session_id":"own","delta_ms":-5000})", .error = std::nullopt,
       .command = MediaCommand::Skip{-5000}, .target = "own", .transition = true},
      {.name = "no session", .selected = std::nullopt, .current = std::nullopt, .frame = R"({"action":"play"})",
       .error = "no active session"},
      {.name = "target checked first", .selected = std::nullopt, .current = std::nullopt, .frame = R"({"action":"seek"})",
       .error = "no active session"},
      {.name = "seek without position", .selected = std::nullopt, .current = "cur", .frame = R"({"action":"seek"})",
       .error = "seek requires position_ms"},
      {.name = "skip without delta", .selected = std::nullopt, .current = "cur", .frame = R"({"action":"skip"})",
       .error = "skip requires delta_ms"},
      {.name = "shuffle without enabled", .selected = std::nullopt, .current = "cur", .frame = R"({"action":"set_shuffle"})",
       .error = "set_shuffle requires enabled"},
      {.name = "repeat without mode", .selected = std::nullopt, .current = "cur", .frame = R"({"action":"set_repeat"})",
       .error = "set_repeat requires mode"},
      {.name = "volume over 100", .selected = std::nullopt, .current = std::nullopt,
       .frame = R"({"action":"set_volume","level":150})", .error = std::nullopt, .volume = volume::VolumeState{1.0f, false}},
      {.name = "volume 0", .selected = std::nullopt, .current = std::nullopt, .frame = R"({"action":"set_volume","level":0})",
       .error = std::nullopt, .volume = volume::VolumeState{0.0f, false}},
      {.name = "volume without level", .selected = std::nullopt, .current = std::nullopt,
       .frame = R"({"action":"set_volume"})", .error = "set_volume requires level"},
      {.name = "mute", .selected = std::nullopt, .current = std::nullopt, .frame = R"({"action":"set_mute","muted":true})",
       .error = std::nullopt, .volume = volume::VolumeState{0.5f, true}},
      {.name = "mute without muted", .selected = std::nullopt, .current = std::nullopt, .frame = R"({"action":"set_mute"})",
       .error = "set_mute requires muted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets recorded calls, the current session, and volume at 0.5 unmuted before every case, so
    // each case's effects stand alone.
    catalog_->clear_calls();
    catalog_->set_current_session_id(c.current);
    ASSERT_TRUE(volume_->set_output_volume(0.5f));
    ASSERT_TRUE(volume_->set_output_mute(false));
    auto phone = logged_in();
    // The selection is set directly on the record, bypassing `select_session`.
    phone.record.selected_session_id = c.selected;
    json frame = json::parse(c.frame);
    // Cases give only the command fields; the type is added here.
    frame["type"] = "command";
    const auto replies = handle(phone, frame.dump());

    if (c.error) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].dump(), json({{"type", "error"}, {"code", "command_failed"}, {"message", *c.error}}).dump());
    } else {
      // A successful command gets no reply; the next state push reports its effect.
      EXPECT_TRUE(replies.empty());  // success: no reply, the state push tells
    }
    const auto calls = catalog_->calls("send_command_with_source");
    if (c.command) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].command, c.command);
      EXPECT_EQ(calls[0].session_id, c.target);
      EXPECT_EQ(calls[0].transition, c.transition);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    if (c.volume) {
      // Checked only where a case sets an expected volume; the other cases leave it at 0.5
      // unmuted.
      EXPECT_EQ(volume_->output_state(), *c.volume);
    }
  }
}

// A refused command replies with a `command_failed` message that names the cause. It also logs
// exactly one "media command failed" warning whose kind is `session_not_found` for catalog errors,
// `platform` for volume refusals and `missing_argument` for missing fields.
TEST_F(MessageHandlerTest, RefusedCommandsAnswerTheReasonAndLogTheirKind) {
  struct Case {
    const char* frame;
    const char* message;
    const char* kind;
  };
  catalog_->set_command_result(make_unexpected(media::MediaError(media::MediaError::SessionNotFound{"gone"})));
  volume_->refusal = "no software volume control";
  const Case cases[] = {
      {.frame = R"({"type":"command","action":"next","session_id":"gone"})", .message = "session not found: gone",
       .kind = "session_not_found"},
      {.frame = R"({"type":"command","action":"set_volume","level":20})",
       .message = "platform error: no software volume control", .kind = "platform"},
      {.frame = R"({"type":"command","action":"set_mute"})", .message = "set_mute requires muted", .kind = "missing_argument"},
  };
  // One logged-in connection serves all cases, since a refusal does not end the login.
  auto phone = logged_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // A capture per case, so each case sees only its own warning.
    log::ScopedCapture capture;
    const auto replies = handle(phone, c.frame);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("message"), c.message);
    const auto warnings = capture->find(log::Level::Warn, "media command failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field_text("kind"), c.kind);
    EXPECT_EQ(warnings[0].field_text("component"), "server");
  }
}

// `select_session` stores any id without checking the catalog and sends no reply. It logs a
// playback trace whose `previous_sid` is "auto" when nothing was selected before. The next command
// without a `session_id` goes to the stored id.
TEST_F(MessageHandlerTest, SelectedSessionIsKeptUncheckedAndAddressedLater) {
  auto phone = logged_in();
  log::ScopedCapture capture;
  EXPECT_TRUE(handle(phone, R"({"type":"select_session","session_id":"unknown.player"})").empty());
  EXPECT_EQ(phone.record.selected_session_id, "unknown.player");
  const auto traces = capture->find(log::Level::Info, "playback trace");
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].field_text("previous_sid"), "auto");
  handle(phone, R"({"type":"command","action":"pause"})");
  ASSERT_EQ(catalog_->calls("send_command_with_source").size(), 1u);
  EXPECT_EQ(catalog_->calls("send_command_with_source")[0].session_id, "unknown.player");
}

// Enabling player selection replies at once with every session, including unavailable ones, unlike
// the login snapshot, and sets the record's flag.
TEST_F(MessageHandlerTest, EnablingPlayerSelectionAnswersWithEverySession) {
  catalog_->set_sessions({test::session("a"), test::session("b", false)});
  auto phone = logged_in();
  const auto replies = handle(phone, R"({"type":"enable_player_selection"})");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("sessions").size(), 2u);
  EXPECT_TRUE(phone.record.player_selection);
}

// `play_session` always replies with `playback_result` carrying the request id, adding
// `error_code` only on failure. Its playback traces tagged with the request begin with
// `request_received` and end with `response_sent`.
TEST_F(MessageHandlerTest, PlaySessionAnswersWithTheTransitionsResult) {
  struct Case {
    const char* frame;
    const char* reply;
  };
  const Case cases[] = {
      {.frame = R"({"type":"play_session","request_id":"r1","session_id":"music"})",
       .reply = R"({"type":"playback_result","request_id":"r1"})"},
      {.frame = R"({"type":"play_session","request_id":"r2","session_id":"missing"})",
       .reply = R"({"type":"playback_result","request_id":"r2","error_code":"player_unavailable"})"},
  };
  media::MediaSession music = test::session("music");
  // Gives "music" the play capability; "missing" is not in the catalog, so it gets
  // `player_unavailable`.
  music.capabilities.play = true;
  catalog_->set_sessions({music});
  auto phone = logged_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    log::ScopedCapture capture;
    const auto replies = handle(phone, c.frame);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dump(), json::parse(c.reply).dump());
    std::vector<std::string> events;
    for (const auto& record : capture->find(log::Level::Info, "playback trace"))
      if (record.field_text("request_tag")) events.push_back(*record.field_text("event"));
    EXPECT_EQ(events.front(), "request_received");
    EXPECT_EQ(events.back(), "response_sent");
  }
}

}  // namespace
}  // namespace corvalin::server
