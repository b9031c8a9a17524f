// Phones over the simulated radio, through the peripheral loop and their bridges, into the real
// control server on loopback.

#include <gtest/gtest.h>

#include <thread>

#include "core/bluetooth/gatt.hpp"
#include "core/bluetooth/peripheral.hpp"
#include "core/server/snapshot.hpp"
#include "core/server/tests/connection_fixture.hpp"
#include "platform/sim/bluetooth_radio.hpp"

namespace corvalin::bluetooth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::AttResult;

// A phone that speaks the control protocol over the two characteristics: it writes each message
// as Data packets of at most `chunk` bytes and reads frames, acknowledging each.
class BluetoothPhone {
 public:
  // By default each packet carries at most 20 bytes of text.
  BluetoothPhone(platform::sim::SimCentral central, GattUuids uuids, std::size_t chunk = 20)
      : central_(std::move(central)), uuids_(uuids), chunk_(chunk) {}

  bool send(const json& message) {
    // The trailing newline ends the message. For example, {"type":"ping"} is 15 bytes, 16 with the
    // newline, so it goes as one packet of 17 bytes at the default chunk size.
    const std::string text = message.dump() + "\n";
    for (std::size_t at = 0; at < text.size(); at += chunk_) {
      // Each packet is the 0x01 Data byte followed by the next slice of text.
      std::vector<std::uint8_t> packet{0x01};
      packet.insert(packet.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                    text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), at + chunk_)));
      // Sending stops at the first write that does not report Success, and the remaining chunks
      // are never sent.
      if (!succeeded(central_.write(uuids_.write_characteristic, packet))) return false;
    }
    return true;
  }

  // A single 0x03 byte resets the link; the reset test shows that this ends the old bridge's
  // server connection.
  bool reset() { return succeeded(central_.write(uuids_.write_characteristic, {0x03})); }

  // The next message of this type, skipping others; none within a few seconds.
  std::optional<json> receive_type(const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Skipped messages of other types count against the same 5 s deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next_line(deadline);
      if (!line) return std::nullopt;
      // json::parse throws on a malformed line, which fails the test.
      auto message = json::parse(*line);
      if (message.at("type") == type) return message;
    }
    return std::nullopt;
  }

 private:
  template <class Answer>
  static bool succeeded(const platform::sim::CentralResult<Answer>& answer) {
    return answer && answer->result == AttResult::Success;
  }

  // Lines already buffered in received_ are returned first; a new frame is read only when no
  // complete line is buffered.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto newline = received_.find('\n'); newline != std::string::npos) {
        std::string line = received_.substr(0, newline);
        received_.erase(0, newline + 1);
        return line;
      }
      const auto frame = central_.read(uuids_.read_characteristic);
      // A failed read or an empty frame ends receiving with nullopt.
      if (!succeeded(frame) || frame->value.empty()) return std::nullopt;
      // A frame that starts with 0x00 (what a fresh link answers when nothing is queued) carries
      // nothing, so the phone polls again after 1 ms.
      if (frame->value[0] == 0x00) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // As this code reads a frame, bytes 1 to 4 are echoed back in the ack after 0x02, and the
      // payload starts at byte 5.
      received_.append(frame->value.begin() + 5, frame->value.end());
      std::vector<std::uint8_t> ack{0x02};
      ack.insert(ack.end(), frame->value.begin() + 1, frame->value.begin() + 5);
      if (!succeeded(central_.write(uuids_.write_characteristic, ack))) return std::nullopt;
    }
    return std::nullopt;
  }

  platform::sim::SimCentral central_;
  GattUuids uuids_;
  std::size_t chunk_;
  std::string received_;
};

class BluetoothEndToEnd : public server::test::ConnectionFixture {
 protected:
  void SetUp() override {
    serve();
    auto started =
        runtime_.block_on(start_bluetooth_peripheral(peripheral_, "Corvalin Desk", port_, shared_->bridge_secret));
    ASSERT_TRUE(started) << started.error();
    running_.emplace(std::move(*started));
  }

  // Each central id gets its own link in the peripheral, so different ids act as separate phones.
  BluetoothPhone bluetooth_phone(const std::string& id) { return BluetoothPhone(radio_->central(id), uuids_); }

  // Pairs over Bluetooth with the user's approval; the token ("" when none came).
  std::string pair_over_bluetooth(BluetoothPhone& phone, const std::string& device_id) {
    // The send result is ignored; a failure shows up as a missing pair_pending.
    phone.send(pair_request(device_id, "Phone " + device_id));
    const auto pending = phone.receive_type("pair_pending");
    if (!pending) return "";
    const auto request = shared_->pending_pairing();
    // The server reports a Bluetooth connection with "Bluetooth" as its peer address.
    EXPECT_EQ(request->peer_ip, "Bluetooth");
    EXPECT_TRUE(shared_->decide_pairing(request->request_id, true));
    const auto ok = phone.receive_type("pair_ok");
    return ok ? ok->at("token").get<std::string>() : "";
  }

  // Whether the server reported that phone's connection gone within a few seconds.
  bool disconnected(const std::string& device_name) {
    // Every poll scans all the events agent_events returns.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& event : agent_events()) {
        const auto* gone = std::get_if<server::AgentEvent::ClientDisconnected>(&event.value);
        if (gone != nullptr && gone->device_name == device_name) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::vector<std::string> bluetooth_approved() {
    return json::parse(*config_file()).at("bluetooth_approved_devices").get<std::vector<std::string>>();
  }

  // Declared before peripheral_, which is built from it; members are initialised in declaration
  // order.
  std::shared_ptr<platform::sim::SimBluetoothRadio> radio_ = platform::sim::SimBluetoothRadio::create();
  std::shared_ptr<SharedPeripheral> peripheral_ = std::make_shared<SharedPeripheral>(radio_);
  std::optional<BluetoothPeripheral> running_;
  GattUuids uuids_ = *parse_gatt_uuids();
};

TEST_F(BluetoothEndToEnd, APingWrittenInPiecesIsAnsweredWithAPong) {
  auto phone = bluetooth_phone("central-1");
  ASSERT_TRUE(phone.send(json{{"type", "ping"}}));
  EXPECT_TRUE(phone.receive_type("pong"));
}

TEST_F(BluetoothEndToEnd, PairingOverBluetoothApprovesThePhoneForBothWays) {
  auto phone = bluetooth_phone("central-1");
  const std::string token = pair_over_bluetooth(phone, "phone-bt");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(bluetooth_approved(), std::vector<std::string>{"phone-bt"});
  EXPECT_TRUE(phone.receive_type("state"));  // the snapshot follows

  // The token logs in over the network as well.
  auto lan = this->phone();
  lan->send(hello(token));
  EXPECT_TRUE(lan->receive_type("hello_ok"));

  // A token paired over the network is refused over Bluetooth.
  auto lan_pairing = this->phone();
  const std::string lan_token = pair(*lan_pairing, "phone-lan");
  ASSERT_FALSE(lan_token.empty());
  auto other = bluetooth_phone("central-2");
  other.send(hello(lan_token));
  // A token from network pairing is refused over Bluetooth, and the Bluetooth approved list stays
  // unchanged.
  EXPECT_TRUE(other.receive_type("auth_required"));
  EXPECT_EQ(bluetooth_approved(), std::vector<std::string>{"phone-bt"});
}

TEST_F(BluetoothEndToEnd, LargeArtworkReachesABluetoothPhoneWithoutItsImage) {
  auto phone = bluetooth_phone("central-1");
  ASSERT_FALSE(pair_over_bluetooth(phone, "phone-bt").empty());
  ASSERT_TRUE(phone.receive_type("state"));
  server::ServerMessage::ArtworkMessage art{.session_id = "s", .media_revision = 7, .mime = "image/png",
                                    .data_base64 = std::string(server::bluetooth_artwork_limit + 1, 'A')};
  shared_->server_broadcast.send(server::ServerMessage(std::move(art)));
  const auto artwork = phone.receive_type("artwork");
  ASSERT_TRUE(artwork);
  EXPECT_EQ(artwork->dump(), R"({"media_revision":7,"session_id":"s","type":"artwork"})");
}

TEST_F(BluetoothEndToEnd, ResetEndsTheOldBridgesServerConnection) {
  auto phone = bluetooth_phone("central-1");
  const std::string token = pair_over_bluetooth(phone, "phone-bt");
  ASSERT_FALSE(token.empty());
  agent_events();
  ASSERT_TRUE(phone.reset());
  // The device name is "Phone " followed by the device id, as pair_over_bluetooth sent it.
  EXPECT_TRUE(disconnected("Phone phone-bt"));
  // The new link's bridge is a fresh connection: it must log in again.
  phone.send(hello(token));
  EXPECT_TRUE(phone.receive_type("hello_ok"));
}

}  // namespace
}  // namespace corvalin::bluetooth
