#pragma once

// The asynchronous runtime: one worker per CPU, each running an io_context of its own; coroutine
// tasks, timers, and a blocking pool for work that must not hold a worker (child processes,
// platform calls).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::support {

// ---------------------------------------------------------------------------------------------
// Blocking pool

// Why a blocking job produced no value.
struct JobError {
  std::string reason;  // "did not run to its end: <what>"
};

// Threads for blocking work, started on demand up to a limit; an idle thread ends after a while.
// A job that throws, or that cannot be started, reports JobError to its awaiter; the process
// lives on. Thread-safe.
class BlockingPool {
 public:
  static constexpr std::size_t default_max_threads = 512;

  explicit BlockingPool(std::size_t max_threads = default_max_threads,
                        std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  // Queued jobs still run; their threads own the pool's shared state.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. False when the pool is shutting down (the job is dropped unrun).
  bool submit(std::function<void()> job);

  // Runs `fn` on a pool thread; the awaiting coroutine resumes on its own executor.
  template <class F>
  Task<Result<std::invoke_result_t<F&>, JobError>> run(F fn);

  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide blocking pool (never destroyed).
BlockingPool& blocking_pool();

// Runs `fn` on the process-wide blocking pool.
template <class F>
Task<Result<std::invoke_result_t<F&>, JobError>> spawn_blocking(F fn) {
  return blocking_pool().run(std::move(fn));
}

// ---------------------------------------------------------------------------------------------
// Spawned tasks

// Why a spawned task produced no value.
struct JoinError {
  enum class Kind { Cancelled, Failed } kind;
  std::string reason;  // the escaped exception's text for Failed
};

namespace detail {

// A new strand on `executor`; on an io_context's own executor, a strand of that (held inline by
// any_io_executor: no shared, reference-counted wrapper).
asio::any_io_executor make_task_strand(const asio::any_io_executor& executor);

// The executors of a runtime's workers, dealt out in turn.
class WorkerRing {
 public:
  explicit WorkerRing(std::vector<asio::io_context::executor_type> executors) : executors_(std::move(executors)) {}
  asio::io_context::executor_type next() {
    return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
  }

 private:
  std::vector<asio::io_context::executor_type> executors_;
  std::atomic<std::size_t> next_{0};
};

// What a spawned task and its handles share (one allocation): its strand, its cancellation, and
// its result once it ended.
template <class T>
struct JoinState : WaitState {
  explicit JoinState(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;  // the task's own strand
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> aborted{false};
  // Guarded by `mutex`.
  bool ended = false;
  std::optional<Result<T, JoinError>> result;  // until a join takes it

  void end(Result<T, JoinError> outcome) {
    Wakes wakes;
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    result.emplace(std::move(outcome));
    wake_all_locked(wakes);
  }
};

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  // Waits for the task's end.
  Task<Result<T, JoinError>> join();
  // Blocks the calling thread (never a runtime worker) until the task ends.
  Result<T, JoinError> wait();
  // Asks the task to stop at its next suspension point.
  void abort();
  bool valid() const { return state_ != nullptr; }

 private:
  template <class>
  friend class JoinHandleMaker;
  std::shared_ptr<detail::JoinState<T>> state_;
};

// `workers` threads named `thread_name`, each running an io_context of its own until the runtime
// is destroyed. A task stays on the worker it was given: what it wakes on that worker runs there
// after it, with no lock shared between workers and no other worker woken for it. Tasks are dealt
// out to the workers in turn.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_worker_count(), std::string thread_name = "corvalin-rt");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static std::size_t default_worker_count();

  // The next worker's executor, in turn.
  asio::any_io_executor executor();

  // True on one of this runtime's worker threads (which stop() cannot join).
  bool on_worker() const;

  // Starts a task on its own strand. What escapes it is logged and reported to join().
  template <class T>
  JoinHandle<T> spawn(Task<T> task, std::string name = "task");

  // Runs a task on the runtime and blocks the calling thread (never a worker) for its result.
  // An exception that escapes the task is rethrown here.
  template <class T>
  T block_on(Task<T> task);

  // Stops the workers and joins them. Idempotent.
  void stop();

 private:
  struct Worker;
  std::shared_ptr<detail::WorkerRing> ring_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The executor of the next worker of the runtime that runs `executor`, in turn; `executor` itself
// when no runtime runs it. For work that should not share the caller's worker (each accepted
// connection); what it owns must be made on that executor.
asio::any_io_executor next_worker(const asio::any_io_executor& executor);

// Spawns on an explicit executor (for code that holds an executor rather than the runtime).
template <class T>
JoinHandle<T> spawn(asio::any_io_executor executor, Task<T> task, std::string name = "task");

// ---------------------------------------------------------------------------------------------
// Timers

// Suspends the calling coroutine for `duration` (on its executor).
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

struct TimedOut {};

// Runs `task` with a time limit; on expiry the task is cancelled and TimedOut returned. Loses
// nothing: when the task produced its value as the time ran out (a receive that took a message),
// that value is returned.
template <class T>
Task<Result<T, TimedOut>> timeout(std::chrono::steady_clock::duration limit, Task<T> task);

// ---------------------------------------------------------------------------------------------
// Waiting on several sources
//
// select() is THE way to wait on several sources at once (never asio's `||` on receives: it
// drops a value taken by the loser of a close race). Each source is a task, typically a receive
// (`rx.recv()`, `brx.recv()`, `watch.changed()`, `oneshot.recv()`, `tx.send(v)`) or a timer
// (`sleep_for(d)`). The first to finish cancels the others, and select waits for all of them;
// every receive and send of this runtime is cancellation-safe (cancelled, it leaves the value in
// the channel; having taken a value, it returns it). So select reports EVERY source that
// produced something, usually one, occasionally several when they finished together: handle
// each filled slot. Nothing is lost or delivered twice.
//
//   for (;;) {
//     auto [frame, out, tick] = co_await select(frames.recv(), outgoing.recv(), sleep_for(1s));
//     if (frame) handle(std::move(*frame));  // Result<Frame, RecvError>
//     if (out) write(std::move(*out));
//     if (tick) on_tick();                   // Done
//   }
//
// A source that ends with a cancellation (a Cancelled error, or operation_aborted thrown) counts
// as not having produced anything. Any other exception is rethrown once every source has ended,
// unless another source produced something: then the values are returned and the exception is
// logged. When the select itself is cancelled from outside, every slot comes back empty (so a
// timeout() cancelled from outside reports TimedOut).

// What select() reports for a source of type void.
struct Done {};
template <class T>
using SelectedValue = std::conditional_t<std::is_void_v<T>, Done, T>;
// One slot per source, filled for each source that produced something.
template <class... T>
using Selected = std::tuple<std::optional<SelectedValue<T>>...>;

template <class... T>
Task<Selected<T...>> select(Task<T>... sources);

// ---------------------------------------------------------------------------------------------
// Process setup

// Makes writing to a closed pipe or socket an error (EPIPE) rather than a death. Call first thing
// in main. Children started through process.hpp get the default disposition back.
void ignore_sigpipe();

// Logs an escaped exception of a spawned task (used by completion handlers).
void report_task_failure(std::string_view name, std::exception_ptr error);
std::string exception_text(std::exception_ptr error);

}  // namespace corvalin::support

#include "support/runtime_impl.hpp"
