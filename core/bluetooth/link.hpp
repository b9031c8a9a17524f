#pragma once

// One central's link, as pure code: the packets a phone writes, the frames it reads, and the
// state between them (the inbound line buffer, the outbound message queue, the pending frame and
// its sequence number, the frame size). No I/O: complete lines go to a callback, the bridge's
// replies come in through queue().
//
// Packets (one write each): 0x01 Data + bytes of the phone's text, lines ended by a newline;
// 0x02 Ack + sequence (u32 LE); 0x03 Reset alone; 0x04 Mtu + ATT MTU (u16 LE).
// Frames (a read at offset 0): 0x00 idle, or 0x01 + sequence (u32 LE) + 1..chunk payload bytes.
// The payloads of successive data frames, joined, are the queued messages, each with a newline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bluetooth/limits.hpp"
#include "support/result.hpp"
#include "platform/bluetooth_peripheral.hpp"

namespace corvalin::bluetooth {

using platform::AttResult;
using platform::ReadAnswer;

enum class LinkPacketKind : std::uint8_t { Data = 0x01, Ack = 0x02, Reset = 0x03, Mtu = 0x04 };

struct LinkPacket {
  LinkPacketKind kind = LinkPacketKind::Data;
  std::span<const std::uint8_t> data;  // Data: the bytes after the kind
  std::uint32_t sequence = 0;          // Ack
  std::uint16_t mtu = 0;               // Mtu
};

// One write's packet, or the ATT result that refuses it (request not supported).
[[nodiscard]] Result<LinkPacket, AttResult> parse_link_packet(std::span<const std::uint8_t> value);

inline constexpr std::uint8_t idle_frame = 0x00;
inline constexpr std::uint8_t data_frame = 0x01;
inline constexpr std::size_t frame_header_bytes = 5;

// The payload size a phone's ATT MTU allows: MTU - 5, at most `max_chunk`, at least 1.
std::size_t chunk_size_for_mtu(std::uint16_t mtu, std::size_t max_chunk);

// Whether a server message is an artwork message: it begins exactly with {"type":"artwork"
bool is_artwork_message(std::string_view text);

struct QueuedMessage {
  std::string bytes;  // the message and its newline
  std::size_t sent = 0;  // bytes already copied into frames
  bool is_artwork = false;
};

// Takes a complete line; false when the bridge has ended.
using LineSink = std::function<bool(std::string line)>;

class LinkState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  LinkState(const LinkLimits& limits, Instant now);

  // A read of the read characteristic.
  ReadAnswer read(std::uint64_t offset);
  // A Data, Ack or Mtu packet (Reset is the caller's). Complete lines go to `lines`.
  AttResult write(const LinkPacket& packet, const LineSink& lines);
  // Queues a server message; false when it would pass the outbound limit (the caller releases
  // the link) and nothing was queued.
  [[nodiscard]] bool queue(std::string_view text);

  void touch(Instant now) { last_activity_ = now; }
  Instant last_activity() const { return last_activity_; }

  std::size_t chunk_size() const { return chunk_size_; }
  std::uint32_t next_sequence() const { return next_sequence_; }
  bool has_pending_frame() const { return pending_frame_.has_value(); }
  const std::deque<QueuedMessage>& outbound() const { return outbound_; }
  std::size_t inbound_size() const { return inbound_.size(); }

 private:
  AttResult take_data(std::span<const std::uint8_t> data, const LineSink& lines);
  void build_frame();

  LinkLimits limits_;
  std::string inbound_;
  std::deque<QueuedMessage> outbound_;
  std::size_t unsent_ = 0;  // bytes of outbound_ not yet copied into frames, kept as they change
  std::optional<std::vector<std::uint8_t>> pending_frame_;
  Instant last_activity_;
  std::size_t chunk_size_;
  std::uint32_t next_sequence_ = 0;
};

}  // namespace corvalin::bluetooth
