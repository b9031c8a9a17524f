#pragma once

// Template definitions for runtime.hpp; include runtime.hpp instead.

#include <future>
#include <type_traits>

namespace corvalin::support {

namespace detail {

template <class R>
using JobResult = Result<R, JobError>;

JobError job_error_from(std::exception_ptr error);

// The awaiter of a blocking job, completed exactly once by whoever claims it first: the job (with
// its value or failure), the job's disposal without running, the awaiter's cancellation, or the
// shutdown of the awaiter's runtime. Completed with nothing when cancelled.
template <class R, class Handler>
class JobWaiter final : public Waiter {
 public:
  explicit JobWaiter(Handler handler) : handler_(std::move(handler)) {}

  bool enter(const asio::any_io_executor& executor) { return enter_hub(executor); }
  void cancel() override { complete(std::nullopt); }

  void complete(std::optional<JobResult<R>> result) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    post_completion(std::move(*handler_), Completion::Post, std::move(result));
    handler_.reset();
    leave_hub();
  }

 private:
  std::atomic<bool> claimed_{false};
  std::optional<Handler> handler_;
};

// The job as the pool holds it: it reports to its awaiter when run, and when dropped unrun.
template <class R, class F, class Waiter>
struct JobRun {
  JobRun(F f, std::shared_ptr<Waiter> w) : fn(std::move(f)), waiter(std::move(w)) {}
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;
  F fn;
  std::shared_ptr<Waiter> waiter;
  ~JobRun() {
    if (waiter) waiter->complete(make_unexpected(JobError{"did not run to its end: the job was dropped"}));
  }
  void run() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        waiter->complete(JobResult<R>{});
      } else {
        waiter->complete(JobResult<R>(fn()));
      }
    } catch (...) {
      waiter->complete(make_unexpected(job_error_from(std::current_exception())));
    }
  }
};

template <class R, class F>
struct JobInitiation {
  BlockingPool* pool;
  F fn;
  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    using W = JobWaiter<R, Handler>;
    auto waiter = std::make_shared<W>(std::move(handler));
    if (!waiter->enter(executor)) {
      waiter->cancel();
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<W>(waiter)](asio::cancellation_type) {
        if (auto w = weak.lock()) w->cancel();
      });
    }
    auto job = std::make_shared<JobRun<R, F, W>>(std::move(fn), waiter);
    if (!pool->submit([job] { job->run(); }))
      waiter->complete(make_unexpected(JobError{"did not run to its end: the blocking pool is shut down"}));
  }
};

template <class R, class F>
auto await_job(BlockingPool& pool, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<JobResult<R>>)>(
      JobInitiation<R, F>{&pool, std::move(fn)}, asio::use_awaitable);
}

[[noreturn]] void throw_cancelled();
// True for operation_aborted, the exception a cancelled operation ends with.
bool is_cancellation(const std::exception_ptr& error);

}  // namespace detail

template <class F>
Task<Result<std::invoke_result_t<F&>, JobError>> BlockingPool::run(F fn) {
  using R = std::invoke_result_t<F&>;
  auto got = co_await detail::await_job<R>(*this, std::move(fn));
  if (!got) detail::throw_cancelled();
  co_return std::move(*got);
}

// --- JoinHandle ---

template <class T>
class JoinHandleMaker {
 public:
  static JoinHandle<T> start(asio::any_io_executor executor, Task<T> task, std::string name) {
    JoinHandle<T> handle;
    handle.state_ = std::make_shared<detail::JoinState<T>>(detail::make_task_strand(executor));
    auto& state = *handle.state_;
    asio::co_spawn(state.strand, std::move(task),
                   asio::bind_cancellation_slot(state.signal.slot(), Completion{handle.state_, std::move(name)}));
    return handle;
  }

 private:
  // Records how the task ended; a task dropped unfinished (its runtime stopped) ends as dropped.
  struct Completion {
    std::shared_ptr<detail::JoinState<T>> state;
    std::string name;

    Completion(std::shared_ptr<detail::JoinState<T>> s, std::string n) : state(std::move(s)), name(std::move(n)) {}
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) noexcept = default;
    ~Completion() {
      if (state) state->end(make_unexpected(JoinError{JoinError::Kind::Failed, "the task was dropped"}));
    }

    template <class... V>
    void operator()(std::exception_ptr error, V... value) {
      auto s = std::move(state);
      if (error) {
        const bool cancelled = s->aborted.load() && detail::is_cancellation(error);
        if (!cancelled) report_task_failure(name, error);
        s->end(make_unexpected(
            JoinError{cancelled ? JoinError::Kind::Cancelled : JoinError::Kind::Failed, exception_text(error)}));
      } else if constexpr (sizeof...(V) == 0) {
        s->end(Result<T, JoinError>{});
      } else {
        s->end(Result<T, JoinError>(std::move(value)...));
      }
    }
  };
};

namespace detail {

template <class T>
Result<T, JoinError> take_result_locked(JoinState<T>& state) {
  if (!state.result) return make_unexpected(JoinError{JoinError::Kind::Failed, "the result was taken by another join"});
  auto result = std::move(*state.result);
  state.result.reset();
  return result;
}

}  // namespace detail

template <class T>
Task<Result<T, JoinError>> JoinHandle<T>::join() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->ended) co_return detail::take_result_locked(*state);
  }
  if (detail::is_cancelled(co_await detail::cancellation_requested())) detail::throw_cancelled();
  // Cancellation-safe: cancelled, the result stays for a later join.
  auto why = co_await state->park([&] { return state->ended; });
  if (why != detail::Wake::Ready) detail::throw_cancelled();
  std::lock_guard lock(state->mutex);
  co_return detail::take_result_locked(*state);
}

template <class T>
Result<T, JoinError> JoinHandle<T>::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->ended; });
  return detail::take_result_locked(*state_);
}

template <class T>
void JoinHandle<T>::abort() {
  if (!state_) return;
  auto state = state_;
  state->aborted.store(true);
  asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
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
  // A strand over the worker's own executor type, not over any_io_executor (which would wrap it
  // in a shared, reference-counted target).
  auto future = asio::co_spawn(asio::make_strand(ring_->next()), std::move(task), asio::use_future);
  return future.get();
}

namespace detail {

// What one source of select() came to: its value, or an exception other than cancellation.
template <class T>
struct Outcome {
  std::optional<SelectedValue<T>> value;
  std::exception_ptr error;
};

// A select() where no source delivered anything was itself cancelled.
template <class... T>
bool is_cancelled_outcome(const std::tuple<std::optional<T>...>& selected) {
  return std::apply([](const auto&... v) { return (!v.has_value() && ...); }, selected);
}


template <class T>
Task<Outcome<T>> settle(Task<T> task) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
      if (is_cancelled_outcome(*out.value)) out.value.reset();
    }
  } catch (...) {
    if (!is_cancellation(std::current_exception())) out.error = std::current_exception();
  }
  co_return out;
}

template <class... T>
auto race(const asio::any_io_executor& executor, Task<T>... sources) {
  return asio::experimental::make_parallel_group(
             asio::co_spawn(executor, settle(std::move(sources)), asio::deferred)...)
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// A value some source took is delivered even when another source failed: the failure is then
// logged rather than thrown, since throwing would drop the value.
template <class... T, std::size_t... I, class All>
Selected<T...> gather(All& all, std::index_sequence<I...>) {
  std::exception_ptr error;
  ((error = error ? error : std::get<2 + 2 * I>(all).error), ...);
  Selected<T...> selected{std::move(std::get<2 + 2 * I>(all).value)...};
  if (error) {
    if (is_cancelled_outcome(selected)) std::rethrow_exception(error);
    report_task_failure("select source", error);
  }
  return selected;
}

}  // namespace detail

template <class... T>
Task<Selected<T...>> select(Task<T>... sources) {
  auto all = co_await detail::race(co_await asio::this_coro::executor, std::move(sources)...);
  co_return detail::gather<T...>(all, std::index_sequence_for<T...>{});
}

template <class T>
Task<Result<T, TimedOut>> timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  auto selected = co_await select(std::move(task), sleep_for(limit));
  auto& value = std::get<0>(selected);
  if (!value) co_return make_unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TimedOut>{};
  } else {
    co_return std::move(*value);
  }
}

}  // namespace corvalin::support
