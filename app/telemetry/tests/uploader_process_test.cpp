// The telemetry uploader in the real program: the debug build against the fake web API on
// loopback, with a phone (tools/phone_client.py) that pairs through the page's commands and then
// sends commands; each batch the fake receives is read back as the program posted it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account/tests/fake_web_api.hpp"
#include "app/shell/tests/desktop_program.hpp"

namespace corvalin::telemetry {
namespace {

using namespace shell::testkit;

// A phone driven step by step: the phone client reads its steps from a pipe the test writes and
// prints every frame it receives as one JSON line.
class Phone {
 public:
  Phone(const fs::path& folder, std::uint16_t port) {
    const fs::path steps = folder / "phone-steps";
    EXPECT_EQ(::mkfifo(steps.c_str(), 0600), 0);
    auto child = support::Child::spawn(
        {"/bin/sh",
         {"-c", "exec /usr/bin/python3 \"$0\" \"$1\" < \"$2\"", CORVALIN_SOURCE_DIR "/tools/phone_client.py",
          "ws://127.0.0.1:" + std::to_string(port) + "/", steps.string()},
         {}},
        support::ProcessGroup::Own);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    // Opened once the client opens its end; not waiting forever should it never start.
    eventually([&] { return (steps_ = ::open(steps.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    EXPECT_GE(steps_, 0) << "the phone client did not start";
    if (steps_ >= 0) ::fcntl(steps_, F_SETFL, 0);
  }
  ~Phone() {
    if (steps_ >= 0) ::close(steps_);
    if (out_ >= 0) ::close(out_);
    if (child_) {
      child_->kill();
      (void)child_->wait();
    }
  }

  void step(const std::string& text) {
    const std::string line = text + "\n";
    ASSERT_EQ(::write(steps_, line.data(), line.size()), static_cast<ssize_t>(line.size())) << text;
  }
  // Reads frames until one of `type` arrives (nothing after 30 s or when the client ended).
  std::optional<json> until(const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        json frame = json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (frame.is_object() && frame.value("type", "") == type) return frame;
      }
      if (!read_output(100ms)) return std::nullopt;
    }
    return std::nullopt;
  }
  // Takes in what the client printed so far, so that it never waits on a full pipe.
  void take_output() {
    while (read_output(0ms) && pending_.size() < (1u << 20)) {
    }
    pending_.clear();
  }
  // Every command sent so far has been handled by the server: its connection answers in order.
  bool handled() {
    step("ping");
    return until("pong").has_value();
  }

 private:
  // False once the output ended; waits up to `wait` for something to read.
  bool read_output(std::chrono::milliseconds wait) {
    pollfd ready{out_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return wait.count() > 0;
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  std::optional<support::Child> child_;
  int out_ = -1;
  int steps_ = -1;
  std::string pending_;
};

class UploaderProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a phone client that ended fails the write, not the test
    ASSERT_FALSE(fake_.url().empty());
    program_.write_settings([](config::Config&) {});
    program_.start({{"CORVALIN_SHELL_BACKEND", "headless"}, {"CORVALIN_API_URL", fake_.url()}});
    auto door = program_.door();
    ASSERT_TRUE(door) << program_.output();
    door_.emplace(std::move(*door));
    ASSERT_TRUE(eventually([&] { return invoke("get_status").value("ok", false); })) << program_.output();
    port_ = invoke("get_status")["value"]["port"];
    // The start's own desktop events go first, so that scripted answers meet the batches only.
    ASSERT_TRUE(eventually([&] {
      for (const auto& body : bodies())
        if (body.value("event", "") == "desktop_started") return true;
      return false;
    }));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "the program's output:\n" << program_.output() << "\n";
  }

  json invoke(const std::string& command, const json& args = json::object()) {
    return shell::testkit::invoke(*door_, command, args);
  }
  std::vector<json> bodies() {
    std::vector<json> out;
    for (const auto& request : fake_.requests_to("/telemetry/events")) out.push_back(json::parse(request.body));
    return out;
  }
  // The batches received so far (single desktop events left out).
  std::vector<json> batches() {
    std::vector<json> out;
    for (auto& body : bodies())
      if (body.contains("events")) out.push_back(std::move(body));
    return out;
  }
  // The commands of a batch's events, in order.
  static std::vector<std::string> commands(const json& batch) {
    std::vector<std::string> out;
    for (const auto& event : batch["events"]) out.push_back(event.value("command", event.value("event", "")));
    return out;
  }
  // Waits until `count` batches have arrived.
  bool batches_reach(std::size_t count) {
    return eventually([&] { return batches().size() >= count; });
  }

  // A phone paired through the page's commands, as the person at the desktop allows it.
  void pair(Phone& phone) {
    phone.step("pair phone-1 Pixel");
    ASSERT_TRUE(phone.until("pair_pending"));
    json pending;
    ASSERT_TRUE(eventually([&] { return (pending = invoke("get_pending_pairing")["value"]).is_object(); }));
    EXPECT_EQ(invoke("decide_pairing", {{"requestId", pending["request_id"]}, {"allow", true}}),
              (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(phone.until("pair_ok"));
  }

  account::testing::FakeWebApi fake_;
  DesktopProgram program_;
  std::optional<DoorClient> door_;
  std::uint16_t port_ = 0;
};

TEST_F(UploaderProcessTest, PhoneEventsGoOutInBatchesAndAFailedBatchTakesTheQueueWithIt) {
  Phone phone(program_.root(), port_);

  // A lone event goes at the next tick, with the installation's context. The answer to it is
  // held at the fake, so the uploader stays busy with it for the next step.
  fake_.script({{"path", "/telemetry/events"}, {"status", 202}, {"hold", true}});
  pair(phone);
  ASSERT_TRUE(batches_reach(1));
  const json first = batches()[0];
  EXPECT_EQ(first["installation_id"], "2f1e4b2c-53a4-4c39-9c1e-8b1f0f3b6c11");
  EXPECT_EQ(first["app_version"], CORVALIN_PRODUCT_VERSION);
  EXPECT_EQ(first["desktop_os"], "macos");
  ASSERT_EQ(first["events"].size(), 1u);
  const json& connected = first["events"][0];
  EXPECT_EQ(connected["event"], "mobile_connected");
  EXPECT_EQ(connected["new_pairing"], true);
  EXPECT_EQ(connected["mobile_platform"], "android");
  EXPECT_EQ(connected["mobile_app_version"], "phone_client");
  EXPECT_NE(connected["mobile_id"], "phone-1");  // the phone's id never leaves in the clear

  // Twenty-four commands queue while that request is held: twenty of them go as one full batch
  // (a tick that fell due meanwhile may first take one alone), the rest at the next tick.
  for (int level = 1; level <= 24; ++level) phone.step("cmd set_volume level=" + std::to_string(level));
  ASSERT_TRUE(phone.handled());
  fake_.release_held();
  const auto sizes = [&] {
    std::vector<std::size_t> out;
    const auto sent = batches();
    for (std::size_t i = 1; i < sent.size(); ++i) out.push_back(sent[i]["events"].size());
    return out;
  };
  const auto total = [](const std::vector<std::size_t>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::size_t{0});
  };
  ASSERT_TRUE(eventually([&] { return total(sizes()) >= 24; })) << ::testing::PrintToString(sizes());
  const auto counts = sizes();
  EXPECT_EQ(total(counts), 24u);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 20u), 1) << ::testing::PrintToString(counts);
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 20u);
  const auto full = batches();
  for (std::size_t i = 1; i < full.size(); ++i)
    EXPECT_EQ(commands(full[i]), std::vector<std::string>(full[i]["events"].size(), "set_volume"));

  // A 500: that batch and everything queued meanwhile are dropped; later events go as usual.
  const std::size_t before = batches().size();
  fake_.script({{"path", "/telemetry/events"}, {"status", 500}, {"hold", true}});
  phone.step("cmd set_volume level=50");
  ASSERT_TRUE(batches_reach(before + 1));
  for (int level = 51; level <= 53; ++level) phone.step("cmd set_volume level=" + std::to_string(level));
  ASSERT_TRUE(phone.handled());
  fake_.release_held();
  // Whether an event was queued before the drain is not visible from here: mute commands go until
  // one reaches the fake.
  bool muted = false;
  ASSERT_TRUE(eventually([&] {
    phone.take_output();
    phone.step(std::string("cmd set_mute muted=") + (muted ? "false" : "true"));
    muted = !muted;
    std::this_thread::sleep_for(100ms);
    return batches().size() > before + 1;
  }));
  const auto sent = batches();
  EXPECT_EQ(commands(sent[before]), std::vector<std::string>{"set_volume"});
  for (std::size_t i = before + 1; i < sent.size(); ++i)
    for (const auto& command : commands(sent[i])) EXPECT_EQ(command, "set_mute") << "a command queued during the failed batch went out";
}

}  // namespace
}  // namespace corvalin::telemetry
