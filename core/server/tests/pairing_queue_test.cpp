/*
 * Checks the queue that holds phones' pairing requests until the desktop user decides. The first
 * request becomes the head at once, gets a short head deadline and is announced to the agent as
 * PairRequested. Later requests wait behind it with a longer queue deadline and are announced only
 * when promoted. Tests call enqueue_pairing, expire_pairings, withdraw_pairings and
 * take_decided_pairing against the fixture's shared state and fake clock. They then compare what
 * each phone was sent, what the agent heard and what remains in shared_->pending_pairings. The
 * table test replays scripted steps on fresh state per case; the others cover per-peer and overall
 * limits, repeats, the desktop's decision path and configurable deadlines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/server/limits.hpp"
#include "core/server/pairing_queue.hpp"
#include "core/server/tests/server_fixture.hpp"

namespace corvalin::server {
namespace {

using namespace std::chrono_literals;

// What a phone heard, written compactly: "pending <position> @<expires_at - start>" or
// "rejected <reason>".
std::vector<std::string> heard(test::TestConnection& phone, std::uint64_t start_ms) {
  // Each drained item is read as a server message, and std::get throws if another kind of outgoing
  // message was queued. Any server message that is not PairPending is read as PairRejected, so a
  // stray message fails loudly. Deadlines are printed relative to start_ms, so a head asked for at
  // the start prints as @120000.
  std::vector<std::string> lines;
  for (const OutgoingMessage& item : phone.drain()) {
    const auto& message = std::get<OutgoingMessage::Server>(item.value).message;
    if (const auto* pending = std::get_if<ServerMessage::PairPending>(&message.value)) {
      lines.push_back("pending " + std::to_string(pending->queue_position) + " @" +
                      std::to_string(pending->expires_at - start_ms));
    } else {
      lines.push_back("rejected " + std::get<ServerMessage::PairRejected>(message.value).reason);
    }
  }
  return lines;
}

class PairingQueueTest : public test::ServerFixture {
 protected:
  // The device names of the PairRequested events since the last call.
  std::vector<std::string> announced() {
    std::vector<std::string> names;
    // std::get throws on any event that is not PairRequested, so a case that makes the agent see
    // another kind of event fails instead of being skipped.
    for (const AgentEvent& event : agent_events())
      names.push_back(std::get<AgentEvent::PairRequested>(event.value).device_name);
    return names;
  }

  std::vector<std::string> queued_devices() {
    std::vector<std::string> devices;
    // The queue is read under its lock from the front, so the first id in the list is the head.
    for (const PendingPairing& entry : *shared_->pending_pairings.lock()) devices.push_back(entry.device_id);
    return devices;
  }
};

// One step of a walk through the queue: phone `phone` (0, 1, 2) asks for `device`, time passes,
// a connection ends or ticks.
struct Step {
  // Members are in aggregate order, so the helpers below fill only the leading members a kind
  // needs and leave the rest at their defaults.
  enum Kind { Request, Advance, Withdraw, Tick } kind;
  std::size_t phone = 0;
  std::string device;
  std::chrono::milliseconds by{0};
};

Step request(std::size_t phone, std::string device) { return {Step::Request, phone, std::move(device)}; }
Step advance(std::chrono::milliseconds by) { return {Step::Advance, 0, {}, by}; }
Step withdraw(std::size_t phone) { return {Step::Withdraw, phone}; }
// A tick stands for the periodic sweep: it calls expire_pairings and nothing else.
Step tick() { return {Step::Tick}; }

TEST_F(PairingQueueTest, WalksThroughDeadlinesPromotionWithdrawalAndDuplicates) {
  // heard has one entry per phone even when that phone hears nothing, because the check below
  // indexes c.heard by phone.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::vector<std::string>> heard;  // per phone
    std::vector<std::string> announced;           // PairRequested, by device name
    std::vector<std::string> errors;              // of the requests, in order ("" for success)
    std::vector<std::string> queue;               // device ids left, head first
  };
  // Worked example for the third case: a and b arrive at 0, so a is head until 120000 and b waits
  // until 300000. c arrives at 60000 as position 2 with 60000 + 300000 = 360000. At 120000 the
  // tick rejects a as expired and promotes b with a fresh head deadline of 120000 + 120000 =
  // 240000. c moves to position 1 but keeps its 360000 queue deadline.
  const std::vector<Case> cases = {
      {.name = "the first request is the head at once",
       .steps = {request(0, "a")},
       .heard = {{"pending 0 @120000"}, {}, {}},
       .announced = {"name-a"},
       .errors = {""},
       .queue = {"a"}},
      {.name = "a second request waits behind it, unannounced",
       .steps = {request(0, "a"), request(1, "b")},
       .heard = {{"pending 0 @120000"}, {"pending 1 @300000"}, {}},
       .announced = {"name-a"},
       .errors = {"", ""},
       .queue = {"a", "b"}},
      {.name = "an expired head promotes the next with a fresh head deadline",
       .steps = {request(0, "a"), request(1, "b"), advance(60s), request(2, "c"), advance(60s), tick()},
       .heard = {{"pending 0 @120000", "rejected expired"},
                 {"pending 1 @300000", "pending 0 @240000"},
                 {"pending 2 @360000", "pending 1 @360000"}},
       .announced = {"name-a", "name-b"},
       .errors = {"", "", ""},
       .queue = {"b", "c"}},
      {.name = "the head is not expired a moment before its deadline",
       .steps = {request(0, "a"), advance(119'999ms), tick()},
       .heard = {{"pending 0 @120000"}, {}, {}},
       .announced = {"name-a"},
       .errors = {""},
       .queue = {"a"}},
      {.name = "a request that waited 300 s behind the head expires as queue_expired",
       .steps = {request(0, "a"), request(1, "b"), advance(300s), tick()},
       .heard = {{"pending 0 @120000", "rejected expired"}, {"pending 1 @300000", "rejected queue_expired"}, {}},
       .announced = {"name-a"},
       .errors = {"", ""},
       .queue = {}},
      {.name = "the same device from another connection is a duplicate",
       .steps = {request(0, "a"), request(1, "a")},
       .heard = {{"pending 0 @120000"}, {}, {}},
       .announced = {"name-a"},
       .errors = {"", "duplicate_request"},
       .queue = {"a"}},
      {.name = "the same connection asking for another device is a duplicate",
       .steps = {request(0, "a"), request(0, "b")},
       .heard = {{"pending 0 @120000"}, {}, {}},
       .announced = {"name-a"},
       .errors = {"", "duplicate_request"},
       .queue = {"a"}},
      {.name = "the same connection repeating its request hears its place again",
       .steps = {request(0, "a"), request(1, "b"), advance(10s), request(1, "b")},
       .heard = {{"pending 0 @120000"}, {"pending 1 @300000", "pending 1 @300000"}, {}},
       .announced = {"name-a"},
       .errors = {"", "", ""},
       .queue = {"a", "b"}},
      {.name = "withdrawing the head promotes the next, announced with its own deadline",
       .steps = {request(0, "a"), request(1, "b"), request(2, "c"), advance(30s), withdraw(0)},
       .heard = {{"pending 0 @120000"},
                 {"pending 1 @300000", "pending 0 @150000"},
                 {"pending 2 @300000", "pending 1 @300000"}},
       .announced = {"name-a", "name-b"},
       .errors = {"", "", ""},
       .queue = {"b", "c"}},
      {.name = "withdrawing a connection without requests still expires the others",
       .steps = {request(0, "a"), request(1, "b"), advance(120s), withdraw(2)},
       .heard = {{"pending 0 @120000", "rejected expired"}, {"pending 1 @300000", "pending 0 @240000"}, {}},
       .announced = {"name-a", "name-b"},
       .errors = {"", ""},
       .queue = {"b"}},
  };

  // Each case rebuilds shared_ and connects three new phones, so no queue entries, connections or
  // unread messages carry over from the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_ = make_shared_state();
    std::vector<test::TestConnection> phones;
    for (int i = 0; i < 3; ++i) phones.push_back(connect());
    // start is read before any step runs, so the deadlines in c.heard count from the first
    // request.
    const std::uint64_t start = clock_->now_ms();
    std::vector<std::string> errors;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Request: {
          auto queued = enqueue_pairing(*shared_, phones[step.phone].record, step.device, "name-" + step.device,
                                        config::DevicePlatform::Ios);
          // An empty string marks success, so the outcomes line up with c.errors request by
          // request; a refused enqueue records its error text, such as duplicate_request.
          errors.push_back(queued ? "" : std::string(queued.error()));
          break;
        }
        case Step::Advance: clock_->advance(step.by); break;
        // Withdrawal goes by connection id, and as the last case shows, it also expires overdue
        // entries that belong to other connections.
        case Step::Withdraw: withdraw_pairings(*shared_, phones[step.phone].record.connection_id); break;
        case Step::Tick: expire_pairings(*shared_); break;
      }
    }
    // Messages are compared per phone, so only each phone's own order is checked, not the order
    // across phones.
    for (std::size_t i = 0; i < phones.size(); ++i) {
      SCOPED_TRACE("phone " + std::to_string(i));
      EXPECT_EQ(heard(phones[i], start), c.heard[i]);
    }
    EXPECT_EQ(announced(), c.announced);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(queued_devices(), c.queue);
  }
}

// All phones share one address and so count against one peer's limit, and the phone past the limit
// is refused with duplicate_request. The final list implies a limit of four: after d0 is
// withdrawn, d1 to d3 remain.
TEST_F(PairingQueueTest, OnePeerAddressHasOnlyAFewRequestsWaiting) {
  std::vector<test::TestConnection> phones;
  for (std::size_t i = 0; i <= pairing_requests_per_peer_limit; ++i) phones.push_back(connect("10.0.0.7"));
  const auto ask = [&](test::TestConnection& phone, const std::string& device) {
    return enqueue_pairing(*shared_, phone.record, device, "Phone", std::nullopt);
  };
  for (std::size_t i = 0; i < pairing_requests_per_peer_limit; ++i) ASSERT_TRUE(ask(phones[i], "d" + std::to_string(i)));
  EXPECT_EQ(ask(phones.back(), "late"), make_unexpected(duplicate_request));
  EXPECT_TRUE(ask(phones[0], "d0"));  // a repeat is told its place again
  auto elsewhere = connect("10.0.0.8");
  EXPECT_TRUE(ask(elsewhere, "other"));

  // Withdrawing d0 frees one of the peer's places, so the late request that was refused before now
  // joins at the tail, behind other.
  withdraw_pairings(*shared_, phones[0].record.connection_id);
  EXPECT_TRUE(ask(phones.back(), "late"));
  EXPECT_EQ(queued_devices(), (std::vector<std::string>{"d1", "d2", "d3", "other", "late"}));
}

// Any local account can use every loopback address, so they count as one peer; and however many
// peers ask, only so many requests wait in all.
TEST_F(PairingQueueTest, LoopbackAddressesAreOnePeerAndOnlySoManyRequestsWaitInAll) {
  // Each local phone uses a different 127.0.0.x address, yet the one past the per-peer limit is
  // still refused.
  const auto ask = [&](test::TestConnection& phone, const std::string& device) {
    return enqueue_pairing(*shared_, phone.record, device, "Phone", std::nullopt);
  };
  std::vector<test::TestConnection> local;
  for (std::size_t i = 0; i <= pairing_requests_per_peer_limit; ++i) {
    local.push_back(connect("127.0.0." + std::to_string(i + 1)));
  }
  for (std::size_t i = 0; i < pairing_requests_per_peer_limit; ++i) ASSERT_TRUE(ask(local[i], "l" + std::to_string(i)));
  EXPECT_EQ(ask(local.back(), "l-late"), make_unexpected(duplicate_request));

  std::vector<test::TestConnection> remote;
  // Remote phones each get their own 10.0.0.x address, and the index starts at the per-peer limit.
  // Local and remote requests together therefore fill the queue to exactly pairing_request_limit.
  for (std::size_t i = pairing_requests_per_peer_limit; i < pairing_request_limit; ++i) {
    remote.push_back(connect("10.0.0." + std::to_string(i)));
    ASSERT_TRUE(ask(remote.back(), "r" + std::to_string(i)));
  }
  auto late = connect("10.0.1.1");
  // Once the overall limit is reached, even a peer with nothing waiting is refused, with the same
  // duplicate_request error.
  EXPECT_EQ(ask(late, "late"), make_unexpected(duplicate_request));
  EXPECT_EQ(shared_->pending_pairings.lock()->size(), pairing_request_limit);
}

// Repeating the same device from the same connection resends an identical PairPending, request_id
// included, and raises no second PairRequested.
TEST_F(PairingQueueTest, ARepeatedRequestKeepsItsRequestIdAndTheHeadAnnouncementCarriesThePeer) {
  auto phone = connect("10.0.0.7");
  ASSERT_TRUE(enqueue_pairing(*shared_, phone.record, "a", "Pixel", std::nullopt));
  ASSERT_TRUE(enqueue_pairing(*shared_, phone.record, "a", "Pixel", std::nullopt));
  const auto items = phone.drain();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], items[1]);
  const auto& first = std::get<ServerMessage::PairPending>(std::get<OutgoingMessage::Server>(items[0].value).message.value);
  // The announcement carries the same request_id the phone was sent, and the connection's address
  // as peer_ip.
  EXPECT_EQ(agent_events(), (std::vector<AgentEvent>{AgentEvent::PairRequested{
                                .request_id = first.request_id, .device_name = "Pixel", .peer_ip = "10.0.0.7"}}));
}

// The drains clear the messages and events from the two requests, so the later checks see only
// what the decision causes.
TEST_F(PairingQueueTest, TheDesktopSeesTheHeadAndDecidesIt) {
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(enqueue_pairing(*shared_, first.record, "a", "Pixel", std::nullopt));
  ASSERT_TRUE(enqueue_pairing(*shared_, second.record, "b", "iPhone", std::nullopt));
  first.drain();
  second.drain();
  agent_events();

  // pending_pairing describes only the head: waiting_count counts the one request behind it, and
  // expires_at is the head deadline from the fixture's start_ms.
  const auto head = shared_->pending_pairing();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->device_name, "Pixel");
  EXPECT_EQ(head->peer_ip, "192.168.1.20");
  EXPECT_EQ(head->expires_at, start_ms + 120'000);
  EXPECT_EQ(head->waiting_count, 1u);

  // An allowing decision reaches the head's connection as a PairDecision. The entry stays queued
  // until that connection takes it.
  ASSERT_TRUE(shared_->decide_pairing(head->request_id, true));
  EXPECT_EQ(first.drain(), (std::vector<OutgoingMessage>{
                               OutgoingMessage::PairDecision{.request_id = head->request_id, .allow = true}}));

  // Deciding twice, or a request that is not the head, tells the user the request has ended.
  for (const std::string& id : {head->request_id, std::string("not-the-head")}) {
    SCOPED_TRACE(id);
    const auto again = shared_->decide_pairing(id, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "This request has ended. Ask the phone to connect again.");
    EXPECT_EQ(again.error().size(), 55u);
  }

  // The connection carries the decision out: the head leaves and the next request is announced.
  EXPECT_FALSE(take_decided_pairing(*shared_, second.record.connection_id, head->request_id));
  const auto taken = take_decided_pairing(*shared_, first.record.connection_id, head->request_id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->device_id, "a");
  EXPECT_EQ(shared_->pending_pairing()->device_name, "iPhone");
  // Taking the head removes it and announces the next request, which is exactly one PairRequested,
  // for iPhone.
  EXPECT_EQ(agent_events().size(), 1u);
}

// After the phone unregisters, decide_pairing fails with Phone disconnected every time and leaves
// decided false. The entry therefore stays until withdraw_pairings removes it for that connection.
TEST_F(PairingQueueTest, ADecisionForAPhoneThatLeftFailsAndTheRequestStaysUndecided) {
  auto phone = connect();
  ASSERT_TRUE(enqueue_pairing(*shared_, phone.record, "a", "Pixel", std::nullopt));
  const std::string request_id = shared_->pending_pairing()->request_id;
  shared_->unregister_client(phone.record.connection_id, std::nullopt);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto decided = shared_->decide_pairing(request_id, true);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error(), "Phone disconnected");
  }
  EXPECT_FALSE(shared_->pending_pairings.lock()->front().decided);

  withdraw_pairings(*shared_, phone.record.connection_id);
  EXPECT_FALSE(shared_->pending_pairing());
}

TEST_F(PairingQueueTest, AnExpiredHeadCannotBeDecided) {
  auto phone = connect();
  ASSERT_TRUE(enqueue_pairing(*shared_, phone.record, "a", "Pixel", std::nullopt));
  const std::string request_id = shared_->pending_pairing()->request_id;
  // The clock reaches the head deadline with no sweep, and decide_pairing itself notices the
  // expiry: it refuses with request_ended_text and removes the head.
  clock_->advance(120s);
  const auto decided = shared_->decide_pairing(request_id, true);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error(), request_ended_text);
  EXPECT_FALSE(shared_->pending_pairing());
}

// Builds its own shared state with a 2 s head wait and a 5 s queue wait. a gets @2000 and b gets
// @5000, and when a expires at 2000, b is promoted to 2000 + 2000 = 4000.
TEST_F(PairingQueueTest, DeadlinesAreSettings) {
  auto [sender, receiver] = support::unbounded<AgentEvent>();
  ServerSettings short_waits{.clock = clock_, .pairing_head_wait = 2s, .pairing_queue_wait = 5s};
  shared_ = ServerShared::create({.config_path = sandbox_.root() / "config.json",
                                  .config = {},
                                  .catalog = catalog_,
                                  .volume = volume_,
                                  .agent_events = std::move(sender),
                                  .settings = short_waits});
  auto first = connect();
  auto second = connect();
  const std::uint64_t start = clock_->now_ms();
  ASSERT_TRUE(enqueue_pairing(*shared_, first.record, "a", "Pixel", std::nullopt));
  ASSERT_TRUE(enqueue_pairing(*shared_, second.record, "b", "iPhone", std::nullopt));
  clock_->advance(2s);
  expire_pairings(*shared_);
  EXPECT_EQ(heard(first, start), (std::vector<std::string>{"pending 0 @2000", "rejected expired"}));
  EXPECT_EQ(heard(second, start), (std::vector<std::string>{"pending 1 @5000", "pending 0 @4000"}));
}

}  // namespace
}  // namespace corvalin::server
