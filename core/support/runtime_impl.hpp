/*
 * Template machinery for the runtime: blocking jobs awaited as Task results, spawned tasks watched
 * through a JoinHandle, blocking a thread on a task, and racing a task against a timer. start_job
 * wraps the job so that a shared JobCompletion posts exactly one result back to the awaiting
 * coroutine's executor, even when the job throws, is dropped unrun or is refused by the pool.
 * JoinHandleMaker co_spawns the task on a fresh strand and sends its outcome through a oneshot,
 * which join and wait read. abort sets the handle's aborted flag before it emits a terminal
 * cancellation on that strand, so the finished task is classed as Cancelled rather than Failed.
 */
#pragma once

// Template definitions for runtime.hpp; include runtime.hpp instead.

#include <future>
#include <type_traits>

namespace corvalin::support {

namespace detail {

template <class R>
using JobResult = Result<R, JobError>;

JobError job_error_from(std::exception_ptr error);

// Completes a blocking job's awaiter exactly once: with the job's value, or with a failure when
// the job threw or was dropped without running.
template <class R, class Handler>
class JobCompletion {
 public:
  // The handler sits in a shared optional so every copy of this completion shares one slot; the
  // work guard keeps the handler's executor holding work while the job is outstanding.
  explicit JobCompletion(Handler handler)
      : handler_(std::make_shared<std::optional<Handler>>(std::move(handler))),
        work_(asio::make_work_guard(asio::get_associated_executor(**handler_))) {}

  JobCompletion(JobCompletion&&) noexcept = default;
  // Copyable because the job lambda captures its own copy; all copies share handler_.
  JobCompletion(const JobCompletion&) = default;
  // Only the last copy still holding a handler reports the drop. That happens when the job was
  // destroyed without calling complete, for example when a pool discards it.
  ~JobCompletion() {
    if (handler_ && handler_.use_count() == 1 && handler_->has_value())
      complete(make_unexpected(JobError{"did not run to its end: the job was dropped"}));
  }

  // The first call takes the handler and later calls find the optional empty and return. The
  // result is posted, not called inline, so the awaiter resumes on its own executor instead of on
  // the pool thread.
  void complete(JobResult<R> result) {
    if (!handler_->has_value()) return;
    auto handler = std::move(**handler_);
    handler_->reset();
    auto executor = work_.get_executor();
    asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  std::shared_ptr<std::optional<Handler>> handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

// Builds the job's awaitable in a plain function: g++ 12 may destroy a capturing temporary inside
// a co_await expression twice, which would release the job's captures twice.
template <class R, class F>
Task<detail::JobResult<R>> start_job(BlockingPool& pool, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::JobResult<R>)>(
      [&pool, fn = std::move(fn)](auto handler) mutable {
        detail::JobCompletion<R, decltype(handler)> completion(std::move(handler));
        // The job holds a copy of completion, so when the initiation's local copy is destroyed,
        // use_count is still above 1 and no drop error is raised.
        auto job = [fn = std::move(fn), completion]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              completion.complete({});
            } else {
              completion.complete(fn());
            }
          } catch (...) {
            // Any exception, whatever its type, becomes a JobError through job_error_from, so the
            // awaiter never sees it rethrown.
            completion.complete(make_unexpected(detail::job_error_from(std::current_exception())));
          }
        };
        // A refused job is completed here at once. The job copy destroyed afterwards then finds
        // the handler gone and sends nothing more.
        if (!pool.submit(std::move(job)))
          completion.complete(make_unexpected(JobError{"did not run to its end: the blocking pool is shut down"}));
      },
      asio::use_awaitable);
}

// The value type is what fn returns when called as an lvalue; void jobs yield Result<void,
// JobError>.
template <class F>
Task<Result<std::invoke_result_t<F&>, JobError>> BlockingPool::run(F fn) {
  auto pending = start_job<std::invoke_result_t<F&>>(*this, std::move(fn));
  co_return co_await std::move(pending);
}

// --- JoinHandle ---

template <class T>
class JoinHandleMaker {
 public:
  // The handle keeps the control block (strand, aborted flag, cancellation signal) and the
  // receiving end; on_done owns the sending end and gets the exception, plus the value when T is
  // not void.
  static JoinHandle<T> start(asio::any_io_executor executor, Task<T> task, std::string name) {
    auto [tx, rx] = oneshot<Result<T, JoinError>>();
    JoinHandle<T> handle;
    handle.control_ = std::make_shared<typename JoinHandle<T>::Control>(asio::make_strand(executor));
    handle.done_ = std::make_shared<OneshotReceiver<Result<T, JoinError>>>(std::move(rx));
    auto control = handle.control_;
    auto sender = std::make_shared<OneshotSender<Result<T, JoinError>>>(std::move(tx));
    auto on_done = [control, sender, name = std::move(name)](std::exception_ptr error, auto... value) mutable {
      if (error) {
        // A failure counts as a cancellation only when abort() set the flag and the exception is
        // operation_aborted; anything else is reported and returned as Failed.
        const bool cancelled = control->aborted.load() && is_cancellation(error);
        if (!cancelled) report_task_failure(name, error);
        std::move(*sender).send(make_unexpected(JoinError{
            cancelled ? JoinError::Kind::Cancelled : JoinError::Kind::Failed, exception_text(error)}));
        return;
      }
      if constexpr (sizeof...(value) == 0) {
        std::move(*sender).send(Result<T, JoinError>{});
      } else {
        std::move(*sender).send(Result<T, JoinError>(std::move(value)...));
      }
    };
    // Binding the slot to control->signal lets abort's emit reach the running task.
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), std::move(on_done)));
    return handle;
  }

 private:
  static bool is_cancellation(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// The local copy keeps the receiver alive through the suspension, even if the handle itself goes
// away meanwhile.
template <class T>
Task<Result<T, JoinError>> JoinHandle<T>::join() {
  auto done = done_;
  auto got = co_await done->recv();
  if (got) co_return std::move(*got);
  // recv fails only when the sender was destroyed without sending, that is when on_done never ran.
  co_return make_unexpected(JoinError{JoinError::Kind::Failed, "the task was dropped"});
}

template <class T>
Result<T, JoinError> JoinHandle<T>::wait() {
  auto got = done_->recv_blocking();
  if (got) return std::move(*got);
  return make_unexpected(JoinError{JoinError::Kind::Failed, "the task was dropped"});
}

template <class T>
void JoinHandle<T>::abort() {
  // A handle without a control block, such as a default-made one, has nothing to cancel.
  if (!control_) return;
  auto control = control_;
  control->aborted.store(true);
  // The flag is stored before the emit so on_done can classify the outcome. The emit is posted to
  // the strand the task runs on, keeping it serialized with the task.
  asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

template <class T>
JoinHandle<T> spawn(asio::any_io_executor executor, Task<T> task, std::string name) {
  return JoinHandleMaker<T>::start(std::move(executor), std::move(task), std::move(name));
}

template <class T>
JoinHandle<T> Runtime::spawn(Task<T> task, std::string name) {
  return support::spawn<T>(executor(), std::move(task), std::move(name));
}

template <class T>
T Runtime::block_on(Task<T> task) {
  // Runs the task on a new strand of context_. future.get blocks this thread and rethrows any
  // exception the task threw.
  auto future = asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future);
  return future.get();
}

template <class T>
Task<Result<T, TimedOut>> timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  // The timer uses the awaiting coroutine's executor.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  if constexpr (std::is_void_v<T>) {
    // The awaitable || operator finishes with whichever side ends first and cancels the other;
    // index 0 means the task won.
    auto winner = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 0) co_return Result<void, TimedOut>{};
    co_return make_unexpected(TimedOut{});
  } else {
    auto winner = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    // Alternative 0 holds the task's value, which is moved out as the success.
    if (winner.index() == 0) co_return std::move(std::get<0>(winner));
    co_return make_unexpected(TimedOut{});
  }
}

}  // namespace corvalin::support
