#pragma once

// Runs a blocking job on the process-wide blocking pool and awaits its result, like
// support::spawn_blocking. The job reaches the pool through BlockingPool::submit and answers
// through a one-shot channel, so its captures are owned by the job alone: with g++ 12,
// spawn_blocking's own coroutine can destroy a job's non-trivial captures twice.

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/support/channel.hpp"
#include "core/support/result.hpp"
#include "core/support/runtime.hpp"
#include "core/support/task.hpp"

namespace corvalin::server {

template <class R>
using JobResult = Result<R, support::JobError>;

namespace detail {

template <class R>
support::Task<JobResult<R>> await_job(support::OneshotReceiver<JobResult<R>> answer) {
  auto got = co_await answer.recv();
  if (!got) co_return make_unexpected(support::JobError{"did not run to its end: the job was dropped"});
  co_return std::move(*got);
}

}  // namespace detail

// `job` is copyable and returns a value (not void). A job that throws, or that the pool drops,
// gives JobError.
template <class F>
support::Task<JobResult<std::invoke_result_t<F&>>> run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  auto [sender, receiver] = support::oneshot<JobResult<R>>();
  auto answer = std::make_shared<support::OneshotSender<JobResult<R>>>(std::move(sender));
  support::blocking_pool().submit([job = std::move(job), answer]() mutable {
    JobResult<R> result = [&]() -> JobResult<R> {
      try {
        return job();
      } catch (...) {
        return make_unexpected(
            support::JobError{"did not run to its end: " + support::exception_text(std::current_exception())});
      }
    }();
    std::move(*answer).send(std::move(result));
  });
  return detail::await_job<R>(std::move(receiver));
}

}  // namespace corvalin::server
