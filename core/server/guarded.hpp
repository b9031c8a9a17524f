#pragma once

// A value reachable only under its own blocking mutex. The lock is meant for copying or changing
// data; it is never held across an asynchronous wait.

#include <mutex>
#include <utility>

namespace corvalin::server {

template <class T>
class Guarded {
 public:
  // Access to the value for as long as it lives; movable, not copyable.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() { return Locked(mutex_, value_); }

  // A copy of the value, taken under the lock.
  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace corvalin::server
