#include "support/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>

#include "support/log.hpp"

namespace corvalin::support {

namespace {
constexpr std::string_view log_target = "corvalin_core::support";
}

// ---------------------------------------------------------------------------------------------
// Blocking pool

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t max_threads;
  std::chrono::milliseconds idle_keep;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool shutting_down = false;
};

namespace {

void pool_worker(std::shared_ptr<BlockingPool::State> state);

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_keep)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_keep = idle_keep;
}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mutex);
  state_->shutting_down = true;
  state_->cv.notify_all();
}

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->shutting_down) return false;
  state_->jobs.push_back(std::move(job));
  // An idle thread serves one queued job: start another thread unless every queued job has one.
  if (state_->idle >= state_->jobs.size()) {
    state_->cv.notify_one();
    return true;
  }
  if (state_->threads >= state_->max_threads) return true;  // waits for a busy thread
  ++state_->threads;
  lock.unlock();
  try {
    std::thread(pool_worker, state_).detach();
  } catch (const std::system_error& e) {
    lock.lock();
    --state_->threads;
    if (state_->threads == 0) {
      // Nobody can run it: take it back so its awaiter learns it failed.
      auto dropped = std::move(state_->jobs.back());
      state_->jobs.pop_back();
      lock.unlock();
      log::warn(log_target, "blocking pool could not start a thread", {{"reason", e.what()}});
      return false;
    }
  }
  return true;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

namespace {

void pool_worker(std::shared_ptr<BlockingPool::State> state) {
  log::set_thread_name("corvalin-blocking");
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->jobs.empty()) {
      if (state->shutting_down) break;
      ++state->idle;
      const bool woke = state->cv.wait_for(lock, state->idle_keep,
                                           [&] { return !state->jobs.empty() || state->shutting_down; });
      --state->idle;
      if (!woke) break;
      continue;
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();  // jobs complete their awaiters themselves and never throw
    job = nullptr;
    lock.lock();
  }
  --state->threads;
}

}  // namespace

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool();
  return *pool;
}

namespace detail {

JobError job_error_from(std::exception_ptr error) {
  return JobError{"did not run to its end: " + exception_text(error)};
}

asio::any_io_executor make_task_strand(const asio::any_io_executor& executor) {
  if (const auto* own = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*own);
  return asio::make_strand(executor);
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime

std::size_t Runtime::default_worker_count() {
  const auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

// Tells which runtime's workers run an io_context (see next_worker).
class RingService : public asio::detail::execution_context_service_base<RingService> {
 public:
  explicit RingService(asio::execution_context& context)
      : asio::detail::execution_context_service_base<RingService>(context) {}
  void shutdown() override {}
  std::shared_ptr<detail::WorkerRing> ring;  // set before the workers start
};

}  // namespace

struct Runtime::Worker {
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;  // destroys what waits in it
  };
  // One thread runs it: what that thread queues for itself takes no lock and wakes nobody.
  Context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::jthread thread;
};

Runtime::Runtime(std::size_t workers, std::string thread_name) {
  const std::size_t count = workers == 0 ? 1 : workers;
  std::vector<asio::io_context::executor_type> executors;
  for (std::size_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    executors.push_back(workers_.back()->context.get_executor());
  }
  ring_ = std::make_shared<detail::WorkerRing>(std::move(executors));
  for (auto& worker : workers_) asio::use_service<RingService>(worker->context).ring = ring_;
  for (auto& worker : workers_) {
    worker->thread = std::jthread([context = &worker->context, thread_name] {
      log::set_thread_name(thread_name);
      for (;;) {
        try {
          context->run();
          return;
        } catch (...) {
          report_task_failure("runtime handler", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  // A task's leftovers may hold a wake or an I/O object of another worker: every context is
  // emptied before any is destroyed.
  for (auto& worker : workers_) worker->context.shutdown();
}

asio::any_io_executor Runtime::executor() { return ring_->next(); }

bool Runtime::on_worker() const {
  return std::any_of(workers_.begin(), workers_.end(),
                     [](const auto& worker) { return worker->thread.get_id() == std::this_thread::get_id(); });
}

void Runtime::stop() {
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->context.stop();
  }
  for (auto& worker : workers_)
    if (worker->thread.joinable()) worker->thread.join();
  // Parked tasks and awaiters of blocking jobs are completed as cancelled (their completions are
  // dropped with the io_contexts); wakes that come later find nothing to post.
  for (auto& worker : workers_) detail::shut_down_waiters(worker->context);
}

asio::any_io_executor next_worker(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<RingService>(context)) return executor;
  return asio::use_service<RingService>(context).ring->next();
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// ---------------------------------------------------------------------------------------------
// Timers and reporting

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string exception_text(std::exception_ptr error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_task_failure(std::string_view name, std::exception_ptr error) {
  log::error(log_target, "task failed", {{"task", name}, {"reason", exception_text(error)}});
}

}  // namespace corvalin::support
