#pragma once

// Fakes of the agent's seams: an advertiser and a Bluetooth starter that record every call in one
// shared log, fail when a test scripts it, and a peripheral whose loop ends on its stop signal or,
// when stubborn, never does.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/advertiser.hpp"
#include "core/agent/bluetooth.hpp"
#include "support/channel.hpp"
#include "support/runtime.hpp"

namespace corvalin::agent::test {

// Every call on the seams, in order: "start NAME PORT DEVICE", "withdraw #N", "bluetooth NAME
// PORT", "stop" (a stop signal fired).
class SeamLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Failure texts for the next calls, in order; an empty script lets calls succeed.
class Script {
 public:
  void fail_next(std::string text) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(text));
  }
  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    if (failures_.empty()) return std::nullopt;
    auto text = std::move(failures_.front());
    failures_.pop_front();
    return text;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> failures_;
};

class FakeAdvertisement final : public Advertisement {
 public:
  FakeAdvertisement(std::shared_ptr<SeamLog> log, int number) : log_(std::move(log)), number_(number) {}
  void withdraw() override { log_->add("withdraw #" + std::to_string(number_)); }

 private:
  std::shared_ptr<SeamLog> log_;
  int number_;
};

class FakeAdvertiser final : public ServiceAdvertiser {
 public:
  explicit FakeAdvertiser(std::shared_ptr<SeamLog> log) : log_(std::move(log)) {}
  Result<std::unique_ptr<Advertisement>, std::string> start(const std::string& name, std::uint16_t port,
                                                            const std::string& device_id) override {
    log_->add("start " + name + " " + std::to_string(port) + " " + device_id);
    if (auto failure = script.next()) return make_unexpected(std::move(*failure));
    return std::make_unique<FakeAdvertisement>(log_, ++started_);
  }
  Script script;

 private:
  std::shared_ptr<SeamLog> log_;
  std::atomic<int> started_{0};
};

// Set when the loop's frame is gone, whether it ended or was cancelled.
struct LoopHolds {
  std::shared_ptr<std::atomic<bool>> released;
  ~LoopHolds() { released->store(true); }
};

inline support::Task<void> peripheral_loop(support::OneshotReceiver<bool> stop, bool stubborn,
                                           std::shared_ptr<std::atomic<bool>> released) {
  LoopHolds holds{std::move(released)};
  if (stubborn) {
    co_await support::sleep_for(std::chrono::hours(1));
  } else {
    (void)co_await stop.recv();
  }
}

class FakePeripheral final : public RunningPeripheral {
 public:
  FakePeripheral(std::shared_ptr<SeamLog> log, support::JoinHandle<void> loop, support::OneshotSender<bool> stop)
      : log_(std::move(log)), loop_(std::move(loop)), stop_(std::move(stop)) {}
  ~FakePeripheral() override { stop(); }

  // Logs "stop" when it fires the signal; a later call finds it used and does nothing.
  void stop() override {
    std::lock_guard lock(mutex_);
    if (!stop_) return;
    log_->add("stop");
    std::move(*stop_).send(true);
    stop_.reset();
  }

 protected:
  support::JoinHandle<void>& loop_task() override { return loop_; }

 private:
  std::shared_ptr<SeamLog> log_;
  support::JoinHandle<void> loop_;
  std::mutex mutex_;
  std::optional<support::OneshotSender<bool>> stop_;
};

class FakeBluetooth final : public BluetoothStarter {
 public:
  explicit FakeBluetooth(std::shared_ptr<SeamLog> log) : log_(std::move(log)) {}

  support::Task<Result<std::unique_ptr<RunningPeripheral>, std::string>> start(std::string name, std::uint16_t port,
                                                                               std::string bridge_secret) override {
    log_->add("bluetooth " + name + " " + std::to_string(port));
    bridge_secrets.push_back(std::move(bridge_secret));
    if (auto failure = script.next()) co_return make_unexpected(std::move(*failure));
    auto [stop, stopped] = support::oneshot<bool>();
    loop_released = std::make_shared<std::atomic<bool>>(false);
    auto executor = co_await boost::asio::this_coro::executor;
    auto loop = support::spawn(executor, peripheral_loop(std::move(stopped), stubborn, loop_released), "peripheral");
    co_return std::make_unique<FakePeripheral>(log_, std::move(loop), std::move(stop));
  }

  Script script;
  bool stubborn = false;  // the next loops ignore their stop signal
  std::shared_ptr<std::atomic<bool>> loop_released;  // of the last loop started
  std::vector<std::string> bridge_secrets;           // of every start, in order

 private:
  std::shared_ptr<SeamLog> log_;
};

}  // namespace corvalin::agent::test
