/*
 * Exercises the channel kinds: unbounded and bounded queues, broadcast, watch and oneshot, along
 * with hand-over, assigning one end over another, TakeOnce, timer races and select. Each test
 * makes a channel and drives its ends from the test thread, from extra threads, or from coroutines
 * that a Runtime runs through block_on or spawn. Blocking receives take a deadline, usually from
 * `soon`. The cancellation and select tests repeat a race against a timer thousands of times and
 * count that each value arrives exactly once and in its source's order.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"

namespace corvalin::support {
namespace {

using namespace std::chrono_literals;

// Gives a steady-clock deadline `ms` from now. The 20ms default keeps expected timeouts short, so
// calls that must succeed pass a longer wait such as 1000ms or 5000ms.
SteadyTime soon(std::chrono::milliseconds ms = 20ms) { return std::chrono::steady_clock::now() + ms; }

// A channel counts as closed only when every end on one side is gone. Values already queued are
// still received first.
TEST(Unbounded, ClosedSeenFromBothEnds) {
  auto [tx, rx] = unbounded<int>();
  // The copy is a second live sender, so dropping `tx` alone leaves the channel open.
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  // The value was sent before `tx` was dropped, so it is still delivered.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // one sender still alive
  { auto gone = std::move(tx2); }
  // Both senders are gone and the queue is empty, so the error is now Closed instead of Empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);

  auto [tx3, rx3] = unbounded<int>();
  // With the receiver dropped, the sender sees the channel closed through `is_closed`.
  EXPECT_FALSE(tx3.is_closed());
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(7));  // quietly dropped, and the sender can tell
}

// With no sender active, the first receive runs out its 20ms deadline. The second receive is woken
// by the producer about 5ms in, well before its 5000ms limit.
TEST(Unbounded, BlockingReceiveHonoursDeadlineAndWakesOnSend) {
  auto [tx, rx] = unbounded<std::string>();
  EXPECT_EQ(rx.recv_blocking_until(soon()).error(), RecvError::TimedOut);
  // The lambda captures a copy of the sender, so the test's `tx` stays alive. The jthread joins
  // when the test scope ends.
  std::jthread producer([tx = tx] {
    std::this_thread::sleep_for(5ms);
    tx.send("hello");
  });
  EXPECT_EQ(rx.recv_blocking_until(soon(5000ms)).value(), "hello");
}

TEST(Unbounded, ValuesQueuedBeforeCloseAreStillDelivered) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 3; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  // All three queued values come out in order before Closed is reported, even though the only
  // sender was dropped first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv_blocking_until(soon()).value(), i);
  EXPECT_EQ(rx.recv_blocking_until(soon()).error(), RecvError::Closed);
}

// Takes the receiver by value, so it lives in the coroutine frame. The loop keeps adding until a
// receive fails, and that failure must be Closed.
Task<long> sum_until_closed(Receiver<int> rx) {
  long total = 0;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Closed);
      co_return total;
    }
    total += *v;
  }
}

// The producer thread owns the only sender. When its lambda is destroyed, the channel closes and
// the sum loop ends. The sum of 0..999 is 999 * 1000 / 2 = 499500.
TEST(Unbounded, AsyncReceiveAcrossThreads) {
  Runtime rt(2);
  auto [tx, rx] = unbounded<int>();
  std::jthread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  EXPECT_EQ(rt.block_on(sum_until_closed(std::move(rx))), 999L * 1000 / 2);
}

TEST(Unbounded, AsyncReceiveDeadlineAndCancellation) {
  Runtime rt(2);
  auto [tx, rx] = unbounded<int>();
  // The lambda is called at once with `rx` by reference. This works because block_on waits for the
  // task to finish while `rx` is still alive.
  auto r = rt.block_on([](Receiver<int>& rx) -> Task<Result<int, RecvError>> {
    co_return co_await rx.recv_until(std::chrono::steady_clock::now() + 10ms);
  }(rx));
  EXPECT_EQ(r.error(), RecvError::TimedOut);

  // A receive that loses a race against a timer is cancelled without losing a value.
  auto lost = rt.block_on([](Receiver<int>& rx) -> Task<bool> {
    // Nothing is sent, so the 5ms timer wins. The later send and try_recv show that the abandoned
    // receive did not take the value 42.
    auto t = co_await timeout(5ms, rx.recv());
    co_return !t.has_value();
  }(rx));
  EXPECT_TRUE(lost);
  tx.send(42);
  EXPECT_EQ(rx.try_recv().value(), 42);
}

// Capacity 2: two try_sends fill the queue, the third reports Full, and send_until times out after
// 20ms. The spawned send of 3 waits until the first receive makes room, so `handle.wait()` yields
// true and the order stays 1, 2, 3.
TEST(Bounded, FullSendWaitsForRoom) {
  Runtime rt(2);
  auto [tx, rx] = bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(tx.send_until(3, soon()).error(), SendError::TimedOut);
  // The coroutine gets its own copy of the sender. The test's `tx` stays usable for the final
  // try_send.
  auto handle = rt.spawn([](BoundedSender<int> tx) -> Task<bool> {
    co_return (co_await tx.send(3)).has_value();
  }(tx));
  EXPECT_EQ(rx.recv_blocking_until(soon(1000ms)).value(), 1);
  EXPECT_TRUE(handle.wait().value());
  EXPECT_EQ(rx.recv_blocking_until(soon()).value(), 2);
  EXPECT_EQ(rx.recv_blocking_until(soon()).value(), 3);
  { auto gone = std::move(rx); }
  // Once the receiver is dropped, try_send reports Closed instead of Full.
  EXPECT_EQ(tx.try_send(4).error(), SendError::Closed);
}

// A receiver parked on the sender's own worker: a hand-over runs it inside the call, a plain send
// after the sender's handler; from a thread of no runtime the hand-over is a plain wake.
TEST(HandOver, AReceiverOnTheSendersWorkerRunsInsideTheCall) {
  // `expected` is the order of the log entries. In the hand-over cases "got 7" comes before
  // "sent", because the parked receiver runs inside the send call.
  struct Case {
    const char* name;
    bool hand_over;
    bool bounded;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"send", false, false, {"sending", "sent", "got 7"}},
      {"hand_over", true, false, {"sending", "got 7", "sent"}},
      {"try_send", false, true, {"sending", "sent", "got 7"}},
      {"try_hand_over", true, true, {"sending", "got 7", "sent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With one worker, both tasks share a thread. The receiving task is spawned first, and the
    // expected logs rely on it being parked in recv when the sending task runs.
    Runtime rt(1);
    std::vector<std::string> log;  // written on the one worker only
    auto [tx, rx] = unbounded<int>();
    // Both channel kinds are made in every case. Each task uses only the one chosen by
    // `c.bounded`.
    auto [btx, brx] = bounded<int>(1);
    auto receiving = rt.spawn([](Receiver<int>& rx, Receiver<int>& brx, bool bounded, std::vector<std::string>& log) -> Task<void> {
      // `value_or(-1)` turns a failed receive into "got -1" in the log instead of throwing from
      // value().
      auto got = co_await (bounded ? brx : rx).recv();
      log.push_back("got " + std::to_string(got.value_or(-1)));
    }(rx, brx, c.bounded, log));
    auto sending = rt.spawn([](const Case& c, const Sender<int>& tx, const BoundedSender<int>& btx,
                               std::vector<std::string>& log) -> Task<void> {
      log.push_back("sending");
      if (c.bounded) {
        EXPECT_TRUE(c.hand_over ? btx.try_hand_over(7) : btx.try_send(7));
      } else {
        EXPECT_TRUE(c.hand_over ? tx.hand_over(7) : tx.send(7));
      }
      log.push_back("sent");
      co_return;
    }(c, tx, btx, log));
    // Waiting for the sender first, then the receiver, ensures both tasks have finished before the
    // shared log is read.
    ASSERT_TRUE(sending.wait());
    ASSERT_TRUE(receiving.wait());
    EXPECT_EQ(log, c.expected);
  }

  // Here hand_over is called from the test thread, which belongs to no runtime. It acts as a plain
  // wake, and the spawned receiver still gets 9.
  Runtime rt(1);
  auto [tx, rx] = unbounded<int>();
  auto receiving = rt.spawn([](Receiver<int> rx) -> Task<int> { co_return (co_await rx.recv()).value_or(-1); }(std::move(rx)));
  EXPECT_TRUE(tx.hand_over(9));
  EXPECT_EQ(receiving.wait().value(), 9);
}

TEST(Broadcast, SubscriberStartsAtTheEndAndSendWithoutReceiverIsDropped) {
  auto tx = broadcast<int>(4);
  // send returns the number of live subscribers: 0 here, then 1 after `a` subscribes, then 2 after
  // `b`.
  EXPECT_EQ(tx.send(1), 0u);
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  // Each subscriber starts at the end, so `a` never sees 1 and `b` sees neither 1 nor 2.
  EXPECT_EQ(a.try_recv().value(), 2);
  EXPECT_EQ(a.try_recv().value(), 3);
  EXPECT_EQ(b.try_recv().value(), 3);
  EXPECT_EQ(b.try_recv().error().kind, BroadcastError::Kind::Empty);
}

// Capacity 3 with ten sends keeps only 7, 8 and 9. The first try_recv reports Lagged with missed =
// 10 - 3 = 7 and then resumes at the oldest held value.
TEST(Broadcast, LaggingReceiverSkipsToOldestHeldAndLearnsHowManyItMissed) {
  auto tx = broadcast<int>(3);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, BroadcastError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 7u);
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().value(), 8);
  EXPECT_EQ(rx.try_recv().value(), 9);
}

TEST(Broadcast, ClosedWhenSenderGoneAfterDrain) {
  Runtime rt(1);
  // The sender is held in a unique_ptr so `reset` can drop it while the receiver lives on.
  auto tx = std::make_unique<BroadcastSender<int>>(broadcast<int>(8));
  auto rx = tx->subscribe();
  tx->send(5);
  tx.reset();
  auto got = rt.block_on([](BroadcastReceiver<int>& rx) -> Task<std::pair<int, bool>> {
    auto first = co_await rx.recv();
    auto second = co_await rx.recv();
    // The first receive drains the buffered 5. Only the second receive sees Closed.
    co_return std::pair{first.value(), !second && second.error().kind == BroadcastError::Kind::Closed};
  }(rx));
  EXPECT_EQ(got.first, 5);
  EXPECT_TRUE(got.second);
}

TEST(Watch, ChangedWakesOnNewValueAndSeesClose) {
  Runtime rt(2);
  auto [tx, rx] = watch<bool>(false);
  // The initial value does not count as a change.
  EXPECT_FALSE(rx.has_changed());
  // The task gets its own copy of the receiver, so its `changed()` does not mark the test's `rx`
  // as up to date. That is why `has_changed` is still true afterwards.
  auto waiter = rt.spawn([](WatchReceiver<bool> rx) -> Task<bool> {
    auto changed = co_await rx.changed();
    co_return changed.has_value() && rx.borrow();
  }(rx));
  tx.send(true);
  EXPECT_TRUE(waiter.wait().value());
  EXPECT_TRUE(rx.has_changed());
  // borrow_and_update marks the value seen, so the next wait for a change times out.
  EXPECT_TRUE(rx.borrow_and_update());
  EXPECT_EQ(rx.changed_blocking_until(soon()).error(), RecvError::TimedOut);
  { auto gone = std::move(tx); }
  // Dropping the only watch sender turns the same wait into Closed.
  EXPECT_EQ(rx.changed_blocking_until(soon()).error(), RecvError::Closed);
}

TEST(Oneshot, DeliversOnceOrReportsSenderDropped) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), OneshotError::Empty);
  // send is called on an rvalue, so the sender is used up by the call.
  EXPECT_TRUE(std::move(tx).send(3));
  EXPECT_EQ(rx.recv_blocking_until(soon()).value(), 3);

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(tx2); }
  // A sender dropped without sending gives SenderDropped, and to_string gives that error its
  // readable text.
  EXPECT_EQ(rx2.recv_blocking_until(soon()).error(), OneshotError::SenderDropped);
  EXPECT_EQ(to_string(OneshotError::SenderDropped), "sender dropped without answering");

  auto [tx3, rx3] = oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  // With the receiver gone, the sender is told it is closed and send returns false.
  EXPECT_FALSE(std::move(tx3).send(1));
}

// An end that is assigned another channel's end lets go of its old channel the way its
// destruction would: a receiver waiting on the old channel sees it closed instead of waiting forever.
TEST(EndsTakingOver, AssignmentClosesTheChannelTheEndHeld) {
  auto [watch_tx, watch_rx] = watch<int>(0);
  auto [other_watch_tx, other_watch_rx] = watch<int>(0);
  // Assigning over `watch_tx` releases its old channel, so `watch_rx` sees Closed. The sender now
  // feeds `other_watch_rx`.
  watch_tx = std::move(other_watch_tx);
  EXPECT_EQ(watch_rx.changed_blocking_until(soon()).error(), RecvError::Closed);
  watch_tx.send(5);
  EXPECT_EQ(other_watch_rx.borrow(), 5);

  auto [oneshot_tx, oneshot_rx] = oneshot<int>();
  auto [other_oneshot_tx, other_oneshot_rx] = oneshot<int>();
  // The old oneshot sender is released by the assignment, so its receiver sees SenderDropped.
  oneshot_tx = std::move(other_oneshot_tx);
  EXPECT_EQ(oneshot_rx.recv_blocking_until(soon()).error(), OneshotError::SenderDropped);

  auto [third_tx, third_rx] = oneshot<int>();
  auto [fourth_tx, fourth_rx] = oneshot<int>();
  // Assigning over the receiver closes the channel it held, for `third_tx`. `third_rx` now takes
  // values from the fourth channel.
  third_rx = std::move(fourth_rx);
  EXPECT_TRUE(third_tx.is_closed());
  EXPECT_TRUE(std::move(fourth_tx).send(8));
  EXPECT_EQ(third_rx.try_recv().value(), 8);
}

TEST(TakeOnce, HandsOutOnce) {
  auto [tx, rx] = unbounded<int>();
  TakeOnce<Receiver<int>> slot(std::move(rx));
  // take hands the receiver out once. Every later call returns an empty result.
  EXPECT_TRUE(slot.take().has_value());
  EXPECT_FALSE(slot.take().has_value());
}

}  // namespace
}  // namespace corvalin::support

namespace corvalin::support {
namespace {

using namespace std::chrono_literals;

// A producer thread sends 0..count-1 while a task receives with a short time limit, or through
// select against a timer: every value arrives exactly once and in order.
struct LossCase {
  const char* name;
  int way;  // 0: timeout(rx.recv()), 1: select(rx.recv(), timer)
};

// Runs at most 50 * count rounds, so a lost value ends the loop with a short count instead of
// hanging. `rounds % 13` gives limits of 0 to 12 microseconds, so the race is lost at varying
// points. An out-of-order value returns at once, so the result differs from `count`.
Task<int> receive_all(Receiver<int>& rx, int count, int way) {
  int next = 0;
  int rounds = 0;
  while (next < count && rounds < 50 * count) {
    ++rounds;
    std::optional<Result<int, RecvError>> got;
    if (way == 0) {
      // timeout yields an empty result when the timer wins. Only a present result is looked at
      // further.
      auto r = co_await timeout(std::chrono::microseconds(rounds % 13), rx.recv());
      if (r) got = std::move(*r);
    } else {
      // select gives one result per source. Only the receive's result matters here, and it is
      // empty when the sleep finished first.
      auto [value, tick] = co_await select(rx.recv(), sleep_for(std::chrono::microseconds(rounds % 13)));
      got = std::move(value);
    }
    if (!got) continue;
    if (!*got) continue;  // cancelled: the value stays queued
    EXPECT_EQ(**got, next);
    if (**got != next) co_return next;
    ++next;
  }
  co_return next;
}

TEST(Cancellation, RacingAReceiveAgainstATimerNeverLosesAValue) {
  for (const LossCase c : {LossCase{"timeout", 0}, LossCase{"select", 1}}) {
    SCOPED_TRACE(c.name);
    // Four workers spread wakes and timers across threads. The producer yields after every third
    // send to vary the interleavings.
    Runtime rt(4);
    auto [tx, rx] = unbounded<int>();
    constexpr int count = 20000;
    // The producer gets a copy of the sender. The test's `tx` keeps the channel open, so
    // receive_all stops by count, not by Closed.
    std::jthread producer([tx = tx] {
      for (int i = 0; i < count; ++i) {
        tx.send(i);
        if (i % 3 == 0) std::this_thread::yield();
      }
    });
    EXPECT_EQ(rt.block_on(receive_all(rx, count, c.way)), count);
  }
}

// Takes the sender by value. `next` advances only when the timeout did not win and the send itself
// succeeded. The loop is capped at 50 * count rounds.
Task<int> send_all(BoundedSender<int> tx, int count) {
  int next = 0;
  int rounds = 0;
  while (next < count && rounds < 50 * count) {
    ++rounds;
    auto sent = co_await timeout(std::chrono::microseconds(rounds % 5), tx.send(next));
    if (sent && *sent) ++next;  // a send reported cancelled queued nothing
  }
  co_return next;
}

TEST(Cancellation, BoundedSendRacedAgainstATimerQueuesExactlyWhatItReports) {
  Runtime rt(4);
  // Capacity 1 makes most sends wait for room, so many of the 0 to 4 microsecond timers fire while
  // a send is parked. This is the case where a wrongly reported send would drop or repeat a value.
  auto [tx, rx] = bounded<int>(1);
  constexpr int count = 3000;
  int expected = 0;
  bool in_order = true;
  std::jthread consumer([&rx = rx, &expected, &in_order] {
    while (expected < count) {
      // A 5s limit per value ends the thread if the sender stops early, instead of blocking
      // forever.
      auto v = rx.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
      if (!v) break;
      in_order = in_order && *v == expected;
      ++expected;
    }
  });
  EXPECT_EQ(rt.block_on(send_all(tx, count)), count);
  // The consumer writes `expected` and `in_order`, so it is joined before they are read.
  consumer.join();
  EXPECT_EQ(expected, count);
  EXPECT_TRUE(in_order);
}

TEST(Cancellation, OneshotAndBroadcastReceivesRacedAgainstATimerKeepTheirValue) {
  Runtime rt(4);
  constexpr int rounds = 500;
  int oneshot_lost = 0;
  for (int i = 0; i < rounds; ++i) {
    auto [tx, rx] = oneshot<int>();
    // The lambda is mutable because send is called on an rvalue of the captured sender, which
    // needs a non-const capture.
    std::jthread sender([tx = std::move(tx)]() mutable { std::move(tx).send(7); });
    auto got = rt.block_on([](OneshotReceiver<int>& rx, int i) -> Task<bool> {
      // A timeout of 0 to 4 microseconds races the sender thread. When it wins or the receive
      // fails, a second receive with no limit must still find the 7.
      auto r = co_await timeout(std::chrono::microseconds(i % 5), rx.recv());
      if (r && *r) co_return true;
      co_return (co_await rx.recv()).has_value();  // still there when the first receive gave up
    }(rx, i));
    if (!got) ++oneshot_lost;
  }
  EXPECT_EQ(oneshot_lost, 0);

  // A capacity of 1024 is more than the 800 values sent, so the receiver can never lag and every
  // value must arrive.
  auto btx = broadcast<int>(1024);
  auto brx = btx.subscribe();
  constexpr int count = 800;
  std::jthread producer([&btx] {
    for (int i = 0; i < count; ++i) {
      btx.send(i);
      if (i % 3 == 0) std::this_thread::yield();
    }
  });
  auto received = rt.block_on([](BroadcastReceiver<int>& rx) -> Task<int> {
    int next = 0;
    for (int round = 0; next < count && round < 100 * count; ++round) {
      auto [value, tick] = co_await select(rx.recv(), sleep_for(std::chrono::microseconds(round % 5)));
      if (!value || !*value) continue;
      // A value out of order returns `-next`, which cannot equal `count`.
      if (**value != next) co_return -next;
      ++next;
    }
    co_return next;
  }(brx));
  EXPECT_EQ(received, count);
}

}  // namespace
}  // namespace corvalin::support

namespace corvalin::support {
namespace {

using namespace std::chrono_literals;

// The co_return makes this a coroutine, so calling it only builds the task. The exception comes
// out when select runs the task.
Task<int> fail_at_once() {
  throw std::runtime_error("the source failed");
  co_return 0;
}

// A source that fails never costs a value that another source of the same select took: the value
// is returned (the failure logged), or it stays in the channel and the failure is thrown.
TEST(Select, AFailingSourceNeverCostsAValueAnotherTook) {
  Runtime rt(2);
  constexpr int count = 500;
  auto [tx, rx] = unbounded<int>();
  // All 500 values are queued before any select, so a value is ready in every round. That is why
  // no failure ever reaches the caller.
  for (int i = 0; i < count; ++i) tx.send(i);
  const auto [next, thrown] = rt.block_on([](Receiver<int>& rx) -> Task<std::pair<int, int>> {
    int next = 0;
    int thrown = 0;
    for (int round = 0; round < 20 * count && next < count; ++round) {
      try {
        // When a value is taken, select returns it and the other source's failure is logged.
        // Otherwise the failure is thrown to the catch below.
        auto [value, failed] = co_await select(rx.recv(), fail_at_once());
        if (value && *value) {
          if (**value != next) co_return std::pair{-next, thrown};
          ++next;
        }
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    }
    co_return std::pair{next, thrown};
  }(rx));
  // `next` equals count only if each queued value came back once and in order.
  EXPECT_EQ(next, count);
  EXPECT_EQ(thrown, 0);  // a value was there every time

  // Nothing to take: the failure itself is what the select reports.
  EXPECT_THROW(rt.block_on([](Receiver<int>& rx) -> Task<void> {
    (void)co_await select(rx.recv(), fail_at_once());
  }(rx)),
               std::runtime_error);
}

// The connection loop's shape: two queues, a broadcast and a tick in one select, fed from three
// threads. Every value of every source arrives once, in its source's order.
TEST(Select, FourSourcesLoseAndRepeatNothing) {
  Runtime rt(4);
  constexpr int count = 3000;
  auto [atx, arx] = unbounded<int>();
  // The bounded queue holds 4 and its thread sends with a 5s limit per value. The broadcast is
  // sized `count`, so its subscriber cannot lag.
  auto [btx, brx] = bounded<int>(4);
  auto ctx = broadcast<int>(count);
  auto crx = ctx.subscribe();
  // Each thread captures a copy of its sender, so the test's senders keep the queues open
  // throughout.
  std::jthread a([atx = atx] {
    for (int i = 0; i < count; ++i) atx.send(i);
  });
  std::jthread b([btx = btx] {
    for (int i = 0; i < count; ++i) (void)btx.send_until(i, std::chrono::steady_clock::now() + 5s);
  });
  std::jthread c([&ctx] {
    for (int i = 0; i < count; ++i) {
      ctx.send(i);
      if (i % 2 == 0) std::this_thread::yield();
    }
  });
  auto next = rt.block_on([](Receiver<int>& arx, Receiver<int>& brx, BroadcastReceiver<int>& crx) -> Task<std::array<int, 4>> {
    std::array<int, 4> next{0, 0, 0, 0};
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Stops once all three data sources reached count, or after 30s. The tick counter plays no
    // part in the condition.
    while ((next[0] < count || next[1] < count || next[2] < count) && std::chrono::steady_clock::now() < give_up) {
      auto [va, vb, vc, tick] = co_await select(arx.recv(), brx.recv(), crx.recv(), sleep_for(20us));
      // A wrong value adds 10 * count, which overshoots count for good, so any repeat or
      // reordering fails the equality below.
      if (va && *va) next[0] += **va == next[0] ? 1 : 10 * count;
      if (vb && *vb) next[1] += **vb == next[1] ? 1 : 10 * count;
      if (vc && *vc) next[2] += **vc == next[2] ? 1 : 10 * count;
      // Ticks are counted but never checked. The sleep only makes select return in rounds with no
      // data.
      if (tick) ++next[3];
    }
    co_return next;
  }(arx, brx, crx));
  EXPECT_EQ(next[0], count);
  EXPECT_EQ(next[1], count);
  EXPECT_EQ(next[2], count);
}

}  // namespace
}  // namespace corvalin::support
