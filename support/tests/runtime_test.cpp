/*
 * Tests of the task runtime, the blocking pool, the async mutex and the SIGPIPE setting. Runtime
 * runs Task coroutines on its worker threads, either through block_on, which waits for the result,
 * or through spawn, whose JoinHandle is waited on or aborted. BlockingPool runs plain callables on
 * its own threads, and pool.run or spawn_blocking turns such a job into something a task can
 * await. Since jobs and tasks end on other threads, the tests poll shared atomics with eventually.
 * Several tests destroy a Runtime while tasks are still parked, then check through channel senders
 * that those tasks' receivers were dropped with it.
 */
#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "support/async_mutex.hpp"
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace corvalin::support {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or five seconds pass.
template <class F>
bool eventually(F done) {
  // The deadline is fixed once, so `done` may be checked many times, but the loop never runs past
  // five seconds plus one sleep.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Runtime, BlockOnReturnsTheTaskValueAndRethrows) {
  Runtime rt(2);
  // The lambda is called at once and yields a Task; block_on hands back its co_return value.
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
  // The co_return makes the lambda a coroutine, so the throw happens inside the task and comes out
  // of block_on, not from the call that builds the task.
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(Runtime, SpawnedTaskJoinsWithValueFailureOrCancellation) {
  Runtime rt(2);
  auto ok = rt.spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 5;
  }());
  EXPECT_EQ(ok.wait().value(), 5);

  auto failing = rt.spawn([]() -> Task<int> {
    throw std::runtime_error("escaped");
    co_return 0;
  }());
  auto failed = failing.wait();
  ASSERT_FALSE(failed);
  // The exception's what() text becomes the JoinError reason.
  EXPECT_EQ(failed.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(failed.error().reason, "escaped");

  // tx stays alive in this scope, so recv never completes and only abort can end the task.
  auto [tx, rx] = unbounded<int>();
  auto forever = rt.spawn([](Receiver<int> rx) -> Task<void> {
    (void)co_await rx.recv();
    co_await sleep_for(1h);
  }(std::move(rx)));
  forever.abort();
  auto aborted = forever.wait();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, JoinError::Kind::Cancelled);
}

TEST(Runtime, TimeoutExpiresOrPassesTheValue) {
  Runtime rt(2);
  // The inner sleep of an hour cannot finish in 5 ms, so timeout yields no value.
  auto slow = rt.block_on(timeout(5ms, []() -> Task<int> {
    co_await sleep_for(1h);
    co_return 1;
  }()));
  EXPECT_FALSE(slow.has_value());
  auto fast = rt.block_on(timeout(1h, []() -> Task<int> { co_return 2; }()));
  EXPECT_EQ(fast.value(), 2);
}

TEST(BlockingPool, ThrowingJobReportsFailureAndThePoolLivesOn) {
  Runtime rt(2);
  BlockingPool pool(4);
  // The reason is the fixed prefix followed by the exception's message.
  auto failed = rt.block_on(pool.run([]() -> int { throw std::runtime_error("job exploded"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "did not run to its end: job exploded");
  // The same pool still runs jobs after one has thrown.
  auto ok = rt.block_on(pool.run([] { return std::string("fine"); }));
  EXPECT_EQ(ok.value(), "fine");
  auto done = rt.block_on(pool.run([] {}));
  EXPECT_TRUE(done.has_value());
}

TEST(BlockingPool, AJobsCapturesAreReleasedOnce) {
  Runtime rt(2);
  BlockingPool pool(2);
  auto owned = std::make_shared<std::string>("kept");
  std::weak_ptr<std::string> watch = owned;
  // `owned` is moved into the capture, so the watcher expires only when the pool destroys the job
  // itself.
  auto text = rt.block_on(pool.run([owned = std::move(owned), copy = std::string(40, 'x')] { return *owned + copy; }));
  EXPECT_EQ(text.value(), "kept" + std::string(40, 'x'));
  // The pool thread lets go of the job just after its answer was handed over.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  auto still = std::make_shared<int>(7);
  auto sum = rt.block_on(pool.run([still] { return *still + 1; }));
  EXPECT_EQ(sum.value(), 8);
  // A count of 1 means the pool's copy of `still` is gone and only the test's own reference is
  // left.
  EXPECT_TRUE(eventually([&] { return still.use_count() == 1; }));
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimit) {
  BlockingPool pool(3, 1000ms);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  // Six jobs against a limit of three: the first three spin until release, so the other three must
  // wait, and peak must stop at 3.
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      const int now = ++running;
      int seen = peak.load();
      // Raises peak to `now` unless another job already recorded a larger value; on failure
      // compare_exchange_weak reloads `seen`.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      ++finished;
    });
  }
  // One deadline is shared by both waits below.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (peak < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 3u);
  release = true;
  while (finished < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(peak, 3);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mutex;
  // The first guard holds the lock, so each spawned waiter has to queue.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(rt.spawn([](AsyncMutex& m, int id, std::mutex& om, std::vector<int>& order) -> Task<void> {
      auto guard = co_await m.lock();
      std::lock_guard lock(om);
      order.push_back(id);
    }(mutex, i, order_mutex, order)));
    // Waiter i joins the queue before waiter i + 1 is started.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polling waiting() makes waiter i queued before waiter i + 1 is spawned; without it, two
    // workers could race and the expected order would not hold.
    while (mutex.waiting() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  // The lock passes to waiter 0, and each guard released at the end of its coroutine passes it on
  // in queue order.
  first->unlock();
  for (auto& w : waiters) EXPECT_TRUE(w.wait().has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TimedLockGivesUpWithoutLeakingTheLock) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto late = rt.block_on(mutex.lock_for(5ms));
  EXPECT_FALSE(late.has_value());
  held->unlock();
  // Succeeding here shows that the timed-out attempt left neither the lock held nor a stale place
  // in the queue.
  auto later = rt.block_on(mutex.lock_for(1s));
  ASSERT_TRUE(later.has_value());
  // The lock is still held after the move, so moving a guard must not unlock.
  AsyncMutex::Guard moved = std::move(*later);
  EXPECT_TRUE(mutex.is_locked());
  moved.unlock();
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace corvalin::support

namespace corvalin::support {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, JobsSubmittedTogetherStartAtOnceBelowTheLimit) {
  BlockingPool pool(8, 10s);
  // One thread that has finished its job and now waits idle.
  std::atomic<bool> warmed{false};
  // This job and the 5 ms sleep leave exactly one pool thread idle.
  pool.submit([&] { warmed = true; });
  ASSERT_TRUE(eventually([&] { return warmed.load(); }));
  std::this_thread::sleep_for(5ms);

  // Four jobs that each need the other three to be running.
  constexpr int jobs = 4;
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < jobs; ++i) {
    pool.submit([&] {
      ++started;
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (started < jobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      // `met` counts jobs that saw all four running; 4 shows the pool started new threads instead
      // of queueing jobs behind the single idle one.
      if (started >= jobs) ++met;
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished == jobs; }));
  EXPECT_EQ(met, jobs);
}

TEST(BlockingPool, CancellingTheAwaitCompletesAtOnceWhileTheJobRunsOn) {
  Runtime rt(2);
  BlockingPool pool(4);
  // The jobs outlive their awaits: they own what they touch, and the test waits for their end.
  struct Jobs {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
  };
  // Held by shared_ptr because each job copies it and keeps running after its await is gone.
  auto jobs = std::make_shared<Jobs>();
  const auto slow = [jobs] {
    ++jobs->started;
    while (!jobs->release) std::this_thread::sleep_for(1ms);
    ++jobs->ended;
    return 1;
  };
  struct ReleaseAtEnd {
    std::shared_ptr<Jobs> jobs;
    ~ReleaseAtEnd() { jobs->release = true; }  // also when an assertion ends the test early
  } release_at_end{jobs};

  // The timeout fires while the job still spins, and ended is 0, so giving up did not wait for the
  // job.
  auto timed = rt.block_on(timeout(5ms, pool.run(slow)));
  EXPECT_FALSE(timed.has_value());
  EXPECT_EQ(jobs->ended, 0) << "the awaiter waited for the job";

  auto handle = rt.spawn(pool.run(slow));
  // started reaches 2 because the first job from the timed await is still spinning too.
  ASSERT_TRUE(eventually([&] { return jobs->started == 2; }));
  handle.abort();
  auto joined = handle.wait();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(jobs->ended, 0) << "abort waited for the job";

  // Both jobs are released, so ended should reach 2.
  jobs->release = true;
  EXPECT_TRUE(eventually([&] { return jobs->ended == 2; }));
}

TEST(Runtime, TasksAreDealtToTheWorkersInTurnAndStayOnTheirOwn) {
  Runtime rt(2);
  constexpr int tasks = 6;
  std::vector<std::thread::id> before(tasks), after(tasks);
  for (int i = 0; i < tasks; ++i) {
    auto handle = rt.spawn([](std::thread::id& before, std::thread::id& after) -> Task<void> {
      before = std::this_thread::get_id();
      co_await sleep_for(1ms);
      // The job finishes on a pool thread; `after` equal to `before` shows the task resumes on its
      // own worker.
      auto job = co_await spawn_blocking([] { return 1; });  // resumed from a pool thread
      after = std::this_thread::get_id();
      (void)job;
    }(before[i], after[i]));
    // Waiting for each task before spawning the next keeps the order in which tasks are dealt out
    // fixed.
    ASSERT_TRUE(handle.wait());
  }
  for (int i = 0; i < tasks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i], before[i]);
    // With two workers dealt in turn, tasks i and i + 2 share a worker and neighbours differ.
    EXPECT_EQ(before[i], before[(i + 2) % tasks]);  // two workers, in turn
    EXPECT_NE(before[i], before[(i + 1) % tasks]);
  }

  // next_worker deals out the same way; an executor no runtime runs is kept.
  boost::asio::io_context plain;
  // An executor of a plain io_context is returned unchanged.
  EXPECT_TRUE(next_worker(plain.get_executor()) == boost::asio::any_io_executor(plain.get_executor()));
  const auto first = next_worker(rt.executor());
  EXPECT_FALSE(first == next_worker(first));
}

TEST(Runtime, DestroyedWhileATaskHoldsAnotherWorkersTimer) {
  // The channel is made outside the runtime's scope, so tx outlives it.
  auto [tx, rx] = unbounded<int>();
  std::atomic<bool> parked{false};
  {
    Runtime rt(2);
    const auto first = rt.executor();
    const auto second = rt.executor();
    spawn(second, [](Receiver<int> rx, boost::asio::any_io_executor other, std::atomic<bool>& parked) -> Task<void> {
      // The timer lives on the first worker while the task runs on the second; the runtime's
      // destruction must still destroy this frame cleanly.
      boost::asio::steady_timer elsewhere(other, 1h);  // belongs to the first worker
      parked = true;
      (void)co_await rx.recv();
    }(std::move(rx), first, parked));
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
  }
  // Sending fails because the receiver went with the destroyed task.
  EXPECT_FALSE(tx.send(1));
}

TEST(Runtime, DestroyedWhileTasksAreParkedOrAwaitJobs) {
  auto [tx, rx] = unbounded<int>();
  auto btx = broadcast<int>(4);
  // The job outlives the runtime and this test's frame may be gone before it ends: it owns its flags.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> parked{0};
  {
    Runtime rt(2);
    rt.spawn([](Receiver<int> rx, std::atomic<int>& parked) -> Task<void> {
      ++parked;
      (void)co_await rx.recv();
    }(std::move(rx), parked));
    rt.spawn([](BroadcastReceiver<int> rx, std::atomic<int>& parked) -> Task<void> {
      ++parked;
      (void)co_await rx.recv_until(std::chrono::steady_clock::now() + 1h);
    }(btx.subscribe(), parked));
    rt.spawn([](std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<bool>> finished,
                std::atomic<int>& parked) -> Task<void> {
      ++parked;
      auto job = [release, finished] {
        while (!*release) std::this_thread::sleep_for(1ms);
        *finished = true;
      };
      (void)co_await spawn_blocking(std::move(job));
    }(release, finished, parked));
    // All three tasks have started; the sleep below gives each one time to reach its await.
    ASSERT_TRUE(eventually([&] { return parked == 3; }));
    std::this_thread::sleep_for(10ms);  // lets each task reach its wait
  }
  // Wakes after the runtime is gone touch nothing of it.
  EXPECT_FALSE(tx.send(1));  // the parked task, and its receiver, were dropped
  // Zero receivers got the value: the subscribed task was dropped.
  EXPECT_EQ(btx.send(2), 0u);
  *release = true;
  // The job keeps running after the runtime is gone and ends once released.
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST(Signals, BrokenPipeIsAnErrorNotADeath) {
  // After this, writing to a pipe with no reader fails with EPIPE instead of killing the test
  // process.
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // errno is cleared so that EPIPE can only come from this write.
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);

  // Children start with the default disposition again.
  auto out = run(Command{"/bin/sh", {"-c", "grep SigIgn /proc/self/status"}, {}});
  ASSERT_TRUE(out);
  // The line must start with "SigIgn:" and a tab, which is 8 characters, so substr(8) leaves just
  // the hex mask.
  ASSERT_EQ(out->stdout_bytes.rfind("SigIgn:\t", 0), 0u) << out->stdout_bytes;
  const auto ignored = std::stoull(out->stdout_bytes.substr(8), nullptr, 16);
  // Bit SIGPIPE - 1 of the ignore mask is clear, so the child does not ignore SIGPIPE.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace corvalin::support
