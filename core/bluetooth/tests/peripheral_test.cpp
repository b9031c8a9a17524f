/*
 * Integration tests of the Bluetooth peripheral over a simulated radio. start_bluetooth_peripheral
 * advertises a name with one service holding two characteristics, and each phone writing to it
 * gets a link whose lines are bridged over WebSocket to a test server that echoes them back. The
 * fixture holds a runtime, that server, the radio, a manual clock and the SharedPeripheral; tests
 * that need other settings call make_shared before starting. Helpers write packets and poll the
 * read characteristic, acking each frame. Whether the shared peripheral's mutex is locked serves
 * as the sign that a run still holds it.
 */
#include "core/bluetooth/peripheral.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/bluetooth/gatt.hpp"
#include "core/bluetooth/testing/ws_test_server.hpp"
#include "platform/sim/bluetooth_radio.hpp"

namespace corvalin::bluetooth {
namespace {

using namespace std::chrono_literals;
using platform::AttResult;
using platform::sim::BleCall;
using platform::sim::SimBluetoothRadio;
using platform::sim::SimCentral;
using test::eventually;
using Bytes = std::vector<std::uint8_t>;

Bytes data_packet(std::string_view text) {
  Bytes packet{0x01};
  packet.insert(packet.end(), text.begin(), text.end());
  return packet;
}

// An ack is kind 0x02 followed by the sequence, low byte first.
Bytes ack(std::uint32_t sequence) {
  return {0x02, static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8),
          static_cast<std::uint8_t>(sequence >> 16), static_cast<std::uint8_t>(sequence >> 24)};
}

// Short waits let the failure cases finish quickly, and advertising is rechecked every
// millisecond.
PeripheralSettings short_settings() {
  PeripheralSettings settings;
  settings.lock_limit = 100ms;
  settings.power_wait = 100ms;
  settings.advertising_recheck = 1ms;
  settings.shutdown_wait = 200ms;
  return settings;
}

// A simulated radio, the shared peripheral over it, and a WebSocket server for the bridges.
class PeripheralTest : public ::testing::Test {
 protected:
  // The start runs to completion on the runtime, and bridges dial the test server's port with the
  // fixture's secret.
  Result<BluetoothPeripheral, std::string> start(std::string name = "Studio Mac") {
    return runtime.block_on(start_bluetooth_peripheral(shared, std::move(name), server.port(), bridge_secret));
  }

  // A new SharedPeripheral is built over whatever radio the fixture holds at that moment, so a
  // test that swaps the radio must swap it first.
  void make_shared(PeripheralSettings with) {
    settings = with;
    shared = std::make_shared<SharedPeripheral>(radio, settings, clock);
  }

  // A write with no answer at all maps to UnlikelyError, so tests compare a single result type.
  AttResult write(const SimCentral& central, const Bytes& value) {
    const auto answer = central.write(uuids.write_characteristic, value);
    return answer ? answer->result : AttResult::UnlikelyError;
  }

  // Reads and acknowledges frames until a whole line has arrived.
  std::optional<std::string> read_line(const SimCentral& central) {
    // Frames are appended until the text ends in a newline, which is stripped. A failed read, a
    // failed ack or five seconds without a full line gives nullopt.
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto frame = central.read(uuids.read_characteristic);
      if (!frame || frame->result != AttResult::Success || frame->value.empty()) return std::nullopt;
      // Kind 0x00 is the idle frame: nothing is queued yet, so poll again a millisecond later.
      if (frame->value[0] == 0x00) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // The sequence is bytes 1 to 4, low first. The top byte is widened before its 24-bit shift
      // so it never lands in int's sign bit.
      const std::uint32_t sequence = frame->value[1] | frame->value[2] << 8 | frame->value[3] << 16 |
                                     static_cast<std::uint32_t>(frame->value[4]) << 24;
      // Every sequence seen is recorded for tests that check the numbering.
      sequences.push_back(sequence);
      received.append(frame->value.begin() + 5, frame->value.end());
      // Each frame is acked before the next read, because an unacked frame is served again.
      if (write(central, ack(sequence)) != AttResult::Success) return std::nullopt;
      if (!received.empty() && received.back() == '\n') {
        received.pop_back();
        return received;
      }
    }
    return std::nullopt;
  }

  // Writes one line and reads back what the server answered (the test server echoes it).
  std::optional<std::string> round_trip(const SimCentral& central, const std::string& line) {
    if (write(central, data_packet(line + "\n")) != AttResult::Success) return std::nullopt;
    return read_line(central);
  }

  support::Runtime runtime{2};
  test::WsTestServer server{runtime.executor()};
  std::shared_ptr<SimBluetoothRadio> radio = SimBluetoothRadio::create();
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  PeripheralSettings settings = short_settings();
  std::shared_ptr<SharedPeripheral> shared = std::make_shared<SharedPeripheral>(radio, settings, clock);
  // The UUIDs are dereferenced unchecked, so every test relies on parse_gatt_uuids succeeding.
  GattUuids uuids = *parse_gatt_uuids();
  std::string bridge_secret = "per-start-secret";
  std::vector<std::uint32_t> sequences;
};

TEST_F(PeripheralTest, StartAdvertisesTheNameWithTheService) {
  auto peripheral = start("Studio Mac");
  ASSERT_TRUE(peripheral) << peripheral.error();
  const auto advertisement = radio->advertisement();
  ASSERT_TRUE(advertisement);
  EXPECT_EQ(advertisement->local_name, "Studio Mac");
  EXPECT_EQ(advertisement->services, std::vector<platform::Uuid>{uuids.service});
  const auto services = radio->services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].characteristics.size(), 2u);
}

// The message arrives over two writes and reaches the server as one line, on the /bluetooth
// target.
TEST_F(PeripheralTest, APhoneTalksThroughItsLinkToTheServer) {
  auto peripheral = start();
  ASSERT_TRUE(peripheral) << peripheral.error();
  const auto phone = radio->central("phone-1");
  EXPECT_EQ(write(phone, data_packet(R"({"type":)")), AttResult::Success);
  EXPECT_EQ(write(phone, data_packet(R"("ping"})" "\n")), AttResult::Success);
  EXPECT_EQ(read_line(phone), R"({"type":"ping"})");
  EXPECT_EQ(server.messages(), std::vector<std::string>{R"({"type":"ping"})"});
  EXPECT_EQ(server.requests().at(0).target, "/bluetooth");
  EXPECT_EQ(server.requests().at(0).bridge_secret, bridge_secret);  // handed down to the bridge

  // 500 'a's plus the newline come back in two frames, numbered 1 and 2 after the ping's frame 0.
  EXPECT_EQ(write(phone, data_packet(std::string(500, 'a') + "\n")), AttResult::Success);
  EXPECT_EQ(read_line(phone), std::string(500, 'a'));  // two frames, numbered on from the first
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST_F(PeripheralTest, ResetEndsTheOldBridgesServerConnection) {
  auto peripheral = start();
  ASSERT_TRUE(peripheral);
  const auto phone = radio->central("phone-1");
  EXPECT_EQ(round_trip(phone, "hello"), "hello");
  // A reset with a payload is refused just as the parser refuses it; a bare reset starts a new
  // bridge. The server then shows two accepted connections with one open.
  EXPECT_EQ(write(phone, Bytes{0x03, 0x00}), AttResult::RequestNotSupported);
  EXPECT_EQ(write(phone, Bytes{0x03}), AttResult::Success);
  EXPECT_TRUE(eventually([&] { return server.accepted() == 2 && server.open_connections() == 1; }));
  EXPECT_EQ(round_trip(phone, "again"), "again");
}

TEST_F(PeripheralTest, AnUnpairedPhoneIsRefusedByTheSystem) {
  auto peripheral = start();
  ASSERT_TRUE(peripheral);
  // The simulated system refuses an unencrypted central on both characteristics, so no bridge is
  // ever opened.
  const auto stranger = radio->central("stranger", /*encrypted=*/false);
  EXPECT_EQ(write(stranger, data_packet("{}\n")), AttResult::InsufficientEncryption);
  EXPECT_EQ(stranger.read(uuids.read_characteristic)->result, AttResult::InsufficientEncryption);
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(PeripheralTest, StartFailuresGiveTheirTexts) {
  const struct {
    const char* name;
    std::function<void(SimBluetoothRadio&)> arrange;
    std::string error;
  } cases[] = {
      {"radio off", [](auto& r) { r.set_powered(false); }, radio_off_text},
      {"peripheral not created", [](auto& r) { r.fail(BleCall::CreatePeripheral, "no layer"); }, "no layer"},
      {"power query fails", [](auto& r) { r.fail(BleCall::IsPowered, "power?"); }, "power?"},
      {"service not added", [](auto& r) { r.fail(BleCall::AddService, "no service"); }, "no service"},
      {"advertising refused", [](auto& r) { r.fail(BleCall::StartAdvertising, "no ads"); }, "no ads"},
      {"advertising query fails", [](auto& r) { r.fail(BleCall::IsAdvertising, "ads?"); }, "ads?"},
      {"advertising never shows", [](auto& r) { r.set_advertising_lag(-1); }, advertising_failed_text},
  };
  // Each case gets a fresh radio and shared peripheral. Every failure must leave the mutex
  // unlocked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio = SimBluetoothRadio::create();
    make_shared(short_settings());
    c.arrange(*radio);
    auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_FALSE(shared->mutex().is_locked());
  }
  // The rechecks: the first check and ten more.
  EXPECT_EQ(radio->calls(BleCall::IsAdvertising), 11u);
}

TEST_F(PeripheralTest, ANewStartRetriesWhatFailedBefore) {
  radio->fail(BleCall::CreatePeripheral, "no layer");
  ASSERT_FALSE(start());
  radio->clear_failure(BleCall::CreatePeripheral);
  radio->fail(BleCall::AddService, "no service");
  ASSERT_FALSE(start());
  radio->clear_failure(BleCall::AddService);
  EXPECT_TRUE(start());
  // Three starts make two CreatePeripheral calls, and the third start leaves exactly one service.
  EXPECT_EQ(radio->calls(BleCall::CreatePeripheral), 2u);
  EXPECT_EQ(radio->services().size(), 1u);
}

TEST_F(PeripheralTest, TurningTheRadioOnWhileAStartWaitsLetsItGoOn) {
  auto with = short_settings();
  with.power_wait = 5s;
  make_shared(with);
  radio->set_powered(false);
  // The start runs as a task. Once its first power query is seen, the radio is turned on while the
  // 5 s wait is still running. The task's result wraps the start's result, so both are checked.
  auto starting = runtime.spawn(start_bluetooth_peripheral(shared, "Mac", server.port(), bridge_secret));
  ASSERT_TRUE(eventually([&] { return radio->calls(BleCall::IsPowered) == 1; }));
  radio->set_powered(true);
  auto started = starting.wait();
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started) << started->error();
  EXPECT_TRUE(radio->advertisement());
}

TEST_F(PeripheralTest, APowerCycleReAddsTheServiceAndAdvertisesAgain) {
  auto peripheral = start("Mac");
  ASSERT_TRUE(peripheral);
  // Power off drops the advertisement. After power on, the running loop adds the service a second
  // time and advertises the same name again.
  radio->set_powered(false);
  EXPECT_FALSE(radio->advertisement());
  radio->set_powered(true);
  ASSERT_TRUE(eventually([&] { return radio->advertisement().has_value(); }));
  EXPECT_EQ(radio->advertisement()->local_name, "Mac");
  EXPECT_EQ(radio->services().size(), 1u);
  EXPECT_EQ(radio->calls(BleCall::AddService), 2u);
  const auto phone = radio->central("phone-1");
  EXPECT_EQ(round_trip(phone, "after the cycle"), "after the cycle");
}

TEST_F(PeripheralTest, ASecondStartWhileRunningFindsItAdvertising) {
  auto first = start();
  ASSERT_TRUE(first);
  // While the first run advertises, a second start fails with already_advertising_text, and the
  // first keeps serving.
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), already_advertising_text);
  const auto phone = radio->central("phone-1");
  EXPECT_EQ(round_trip(phone, "still here"), "still here");
}

TEST_F(PeripheralTest, StopEndsTheLoopSoTheNextStartAddsNoSecondService) {
  auto first = start();
  ASSERT_TRUE(first);
  // A second stop is harmless. The next start waits until advertising ends and the mutex is free,
  // and it reuses the service, so AddService stays at one.
  first->stop();
  first->stop();
  ASSERT_TRUE(eventually([&] { return !radio->advertisement() && !shared->mutex().is_locked(); }));
  auto second = start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(radio->calls(BleCall::AddService), 1u);

  // A power-off while nothing runs makes the next start add the service again.
  second->stop();
  ASSERT_TRUE(eventually([&] { return !shared->mutex().is_locked(); }));
  radio->set_powered(false);
  radio->set_powered(true);
  ASSERT_TRUE(start());
  EXPECT_EQ(radio->calls(BleCall::AddService), 2u);
}

TEST_F(PeripheralTest, RequestsLeftFromAnEarlierRunAreAnsweredUnlikelyError) {
  auto first = start();
  ASSERT_TRUE(first);
  // After shutdown, a write is submitted while nothing runs and stays unanswered. The next start
  // answers it UnlikelyError instead of sending it to the server.
  runtime.block_on(BluetoothPeripheral::shutdown(std::move(*first)));
  const auto phone = radio->central("phone-1");
  auto waiting = phone.submit_write(uuids.write_characteristic, data_packet("late\n"));
  EXPECT_NE(waiting.wait_for(20ms), std::future_status::ready);
  ASSERT_TRUE(start());
  EXPECT_EQ(phone.await(std::move(waiting))->result, AttResult::UnlikelyError);
  EXPECT_TRUE(server.messages().empty());
}

TEST_F(PeripheralTest, ShutdownDoesNotWaitLongerThanItsLimit) {
  auto peripheral = start();
  ASSERT_TRUE(peripheral);
  // StopAdvertising takes 600 ms, past the 200 ms shutdown_wait, so shutdown returns while the
  // loop still advertises and holds the mutex.
  radio->delay(BleCall::StopAdvertising, 600ms);
  runtime.block_on(BluetoothPeripheral::shutdown(std::move(*peripheral)));
  // The loop is still stopping advertising, holding the peripheral.
  EXPECT_TRUE(radio->advertisement());
  EXPECT_TRUE(shared->mutex().is_locked());
  ASSERT_TRUE(eventually([&] { return !shared->mutex().is_locked(); }));
  EXPECT_FALSE(radio->advertisement());
}

TEST_F(PeripheralTest, ACancelledLoopLetsThePeripheralGo) {
  auto peripheral = start();
  ASSERT_TRUE(peripheral);
  const auto phone = radio->central("phone-1");
  EXPECT_EQ(round_trip(phone, "hello"), "hello");
  // Aborting the loop task must still free the mutex and close the bridge's connection, so a new
  // start succeeds.
  peripheral->loop_task().abort();
  EXPECT_TRUE(eventually([&] { return !shared->mutex().is_locked() && server.open_connections() == 0; }));
  EXPECT_TRUE(start());
}

TEST_F(PeripheralTest, AnIdleLinkIsReleasedAtTheSweep) {
  auto with = short_settings();
  // Sweeps run every 5 ms but read the manual clock. The link survives 89 s of idleness and is
  // released once the clock reaches 90 s.
  with.sweep_interval = 5ms;
  make_shared(with);
  auto peripheral = start();
  ASSERT_TRUE(peripheral);
  const auto phone = radio->central("phone-1");
  EXPECT_EQ(round_trip(phone, "hello"), "hello");
  clock->advance(89s);
  std::this_thread::sleep_for(20ms);  // several sweeps pass
  EXPECT_EQ(server.open_connections(), 1u);
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(PeripheralTest, APhoneThatStopsReadingLosesItsLinkAtTheOutboundLimit) {
  auto with = short_settings();
  // Two 40-byte lines plus newlines make 82 echoed bytes, queued and never read. A third line's 41
  // bytes would bring the queue to 123, past the limit of 100, so the link is dropped and its
  // server connection closed.
  with.link.outbound_bytes = 100;
  make_shared(with);
  auto peripheral = start();
  ASSERT_TRUE(peripheral);
  const auto phone = radio->central("phone-1");
  const std::string line(40, 'x');
  ASSERT_EQ(write(phone, data_packet(line + "\n" + line + "\n")), AttResult::Success);
  ASSERT_TRUE(eventually([&] { return server.messages().size() == 2; }));
  ASSERT_EQ(server.open_connections(), 1u);
  ASSERT_EQ(write(phone, data_packet(line + "\n")), AttResult::Success);  // 123 bytes would wait
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  // The next read starts a fresh link with nothing queued.
  EXPECT_EQ(phone.read(uuids.read_characteristic)->value, Bytes{0x00});
}

}  // namespace
}  // namespace corvalin::bluetooth
