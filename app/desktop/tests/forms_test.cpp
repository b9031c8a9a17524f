// The JSON forms and texts the page reads: connection addresses, the update state, agent events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/agent_events.hpp"
#include "app/desktop/connection_addresses.hpp"
#include "app/desktop/update_state.hpp"

namespace corvalin::desktop {
namespace {

namespace ip = boost::asio::ip;

TEST(ConnectionAddresses, KeepsUsableIpv4SortedByTextOnce) {
  struct Case {
    std::vector<std::string> interfaces;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {{}, {}},
      {{"127.0.0.1", "169.254.10.3"}, {}},
      {{"192.168.1.20", "10.0.0.7", "192.168.1.20"}, {"10.0.0.7", "192.168.1.20"}},
      {{"169.10.0.1", "169.254.0.1", "0.0.0.0", "0.1.2.3"}, {"0.1.2.3", "169.10.0.1"}},
      {{"9.1.1.1", "192.168.1.20", "10.0.0.7"}, {"10.0.0.7", "192.168.1.20", "9.1.1.1"}},
      {{"::1", "fe80::1", "2001:db8::5", "::ffff:10.0.0.1", "127.255.0.9", "172.16.0.1"}, {"172.16.0.1"}},
  };
  for (const Case& c : cases) {
    std::vector<ip::address> addresses;
    std::string trace;
    // The inputs are joined into the trace so that a failing case names the addresses it was
    // given.
    for (const auto& text : c.interfaces) {
      addresses.push_back(ip::make_address(text));
      trace += text + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(connection_addresses(addresses), c.listed);
  }
}

// Each variant writes "state" first and then only its own fields. A Ready with no notes still
// writes "notes" as null rather than leaving the key out.
TEST(UpdateStatus, IsWrittenWithItsStateFirst) {
  struct Case {
    UpdateStatus status;
    std::string json;
  };
  const Case cases[] = {
      {{UpdateStatus::Idle{}}, R"({"state":"idle"})"},
      {{UpdateStatus::Checking{}}, R"({"state":"checking"})"},
      {{UpdateStatus::Downloading{}}, R"({"state":"downloading"})"},
      {{UpdateStatus::Ready{"0.3.0", "Fixes"}}, R"({"state":"ready","version":"0.3.0","notes":"Fixes"})"},
      {{UpdateStatus::Ready{"0.3.0", std::nullopt}}, R"({"state":"ready","version":"0.3.0","notes":null})"},
      {{UpdateStatus::UpToDate{}}, R"({"state":"up_to_date"})"},
      {{UpdateStatus::Error{"no network"}}, R"({"state":"error","message":"no network"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(update_status_json(c.status).dump(), c.json);
  }
  // A freshly made UpdateState holds Idle, so the page sees "idle" before any check has run.
  EXPECT_EQ(update_status_json(UpdateState{}.status.copy()).dump(), R"({"state":"idle"})");
}

// A missing platform is written as null. In the last case the quote and the backslash in a device
// name come out escaped by the JSON writer, not by the payload code.
TEST(AgentEventPayload, TypeFirstThenTheEventsKeysInOrder) {
  using server::AgentEvent;
  struct Case {
    AgentEvent event;
    std::string json;
  };
  const Case cases[] = {
      {AgentEvent::PairRequested{"r-1", "Pixel", "192.168.1.5"},
       R"({"type":"pair_requested","request_id":"r-1","device_name":"Pixel","peer_ip":"192.168.1.5"})"},
      {AgentEvent::PairCompleted{"Pixel", config::DevicePlatform::Android},
       R"({"type":"pair_completed","device_name":"Pixel","platform":"android"})"},
      {AgentEvent::ClientConnected{"iPhone", config::DevicePlatform::Ios},
       R"({"type":"client_connected","device_name":"iPhone","platform":"ios"})"},
      {AgentEvent::ClientConnected{"Phone", std::nullopt},
       R"({"type":"client_connected","device_name":"Phone","platform":null})"},
      {AgentEvent::ClientDisconnected{R"(Ann's "big" \phone)"},
       R"({"type":"client_disconnected","device_name":"Ann's \"big\" \\phone"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(agent_event_payload(c.event).dump(), c.json);
  }
}

}  // namespace
}  // namespace corvalin::desktop
