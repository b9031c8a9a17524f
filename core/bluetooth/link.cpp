/*
 * Parses a phone's writes into packets and runs one link's state. Data bytes collect in the
 * inbound buffer and leave as complete lines through the sink, while server messages are queued
 * with a newline and sliced into numbered frames when the phone reads. A frame built by a read
 * stays pending, so repeated reads and reads at an offset return the same bytes, until an Ack
 * naming its sequence clears it and advances the sequence. An Mtu packet changes the size of later
 * frames only. unsent_ counts queued bytes not yet copied into a frame, and the outbound limit is
 * checked against it.
 */
#include "core/bluetooth/link.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace corvalin::bluetooth {

namespace {

constexpr std::string_view artwork_prefix = R"({"type":"artwork")";

// Callers pass exactly four bytes: 0x01 0x00 0x00 0x00 gives 1, and 0x00 0x01 0x00 0x00 gives 256.
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

Result<LinkPacket, AttResult> parse_link_packet(std::span<const std::uint8_t> value) {
  const auto refuse = make_unexpected(AttResult::RequestNotSupported);
  // An empty write has no kind byte, so it is refused before subspan(1) is taken.
  if (value.empty()) return refuse;
  const auto payload = value.subspan(1);
  // A kind byte outside the four enumerators falls through to the refusal at the end. Data accepts
  // any payload, including none, while Ack, Reset and Mtu need exactly 4, 0 and 2 payload bytes.
  switch (static_cast<LinkPacketKind>(value[0])) {
    case LinkPacketKind::Data:
      return LinkPacket{.kind = LinkPacketKind::Data, .data = payload};
    case LinkPacketKind::Ack:
      if (payload.size() != 4) return refuse;
      return LinkPacket{.kind = LinkPacketKind::Ack, .sequence = read_u32_le(payload)};
    case LinkPacketKind::Reset:
      if (!payload.empty()) return refuse;
      return LinkPacket{.kind = LinkPacketKind::Reset};
    case LinkPacketKind::Mtu:
      if (payload.size() != 2) return refuse;
      // The MTU is little-endian: 0x17 0x00 gives 23.
      return LinkPacket{.kind = LinkPacketKind::Mtu,
                        .mtu = static_cast<std::uint16_t>(payload[0] | payload[1] << 8)};
  }
  return refuse;
}

std::size_t chunk_size_for_mtu(std::uint16_t mtu, std::size_t max_chunk) {
  if (mtu <= frame_header_bytes) return 1;
  // For example, MTU 23 gives 18, and MTU 517 gives 512, which the default max_chunk caps at 480.
  return std::min<std::size_t>(mtu - frame_header_bytes, max_chunk);
}

bool is_artwork_message(std::string_view text) { return text.starts_with(artwork_prefix); }

LinkState::LinkState(const LinkLimits& limits, Instant now)
    : limits_(limits), last_activity_(now), chunk_size_(limits.max_chunk) {}

// With no frame pending and nothing queued, only offset 0 is answered, with the single idle byte.
// Otherwise the pending frame is built if there is none yet and returned from the offset onward.
// An offset equal to the frame size yields an empty value.
ReadAnswer LinkState::read(std::uint64_t offset) {
  if (!pending_frame_) {
    if (outbound_.empty()) {
      if (offset == 0) return {.value = {idle_frame}, .result = AttResult::Success};
      return {.result = AttResult::InvalidOffset};
    }
    build_frame();
  }
  const auto& frame = *pending_frame_;
  if (offset > frame.size()) return {.result = AttResult::InvalidOffset};
  return {.value = {frame.begin() + static_cast<std::ptrdiff_t>(offset), frame.end()}, .result = AttResult::Success};
}

// The header is the kind byte followed by the current sequence, little-endian. The payload is then
// taken from the front of the queue and may span several messages or part of one. For example,
// with a chunk of 480 and queued messages of 300 and 400 bytes, the frame takes all 300 of the
// first and 180 of the second, and unsent_ drops by 480.
void LinkState::build_frame() {
  std::vector<std::uint8_t> frame{data_frame,
                                  static_cast<std::uint8_t>(next_sequence_),
                                  static_cast<std::uint8_t>(next_sequence_ >> 8),
                                  static_cast<std::uint8_t>(next_sequence_ >> 16),
                                  static_cast<std::uint8_t>(next_sequence_ >> 24)};
  std::size_t room = chunk_size_;
  while (room > 0 && !outbound_.empty()) {
    auto& message = outbound_.front();
    const std::size_t take = std::min(room, message.bytes.size() - message.sent);
    frame.insert(frame.end(), message.bytes.begin() + static_cast<std::ptrdiff_t>(message.sent),
                 message.bytes.begin() + static_cast<std::ptrdiff_t>(message.sent + take));
    message.sent += take;
    unsent_ -= take;
    room -= take;
    // A fully copied message leaves the queue. A partly copied one stays at the front, and its
    // sent field marks where the next frame resumes.
    if (message.sent == message.bytes.size()) outbound_.pop_front();
  }
  pending_frame_ = std::move(frame);
}

AttResult LinkState::write(const LinkPacket& packet, const LineSink& lines) {
  switch (packet.kind) {
    case LinkPacketKind::Data:
      return take_data(packet.data, lines);
    case LinkPacketKind::Ack:
      // Only an Ack naming the pending frame's sequence releases that frame. A stale or early Ack,
      // or one sent while nothing is pending, still gets Success and changes nothing, so a
      // repeated Ack does nothing.
      if (packet.sequence == next_sequence_ && pending_frame_) {
        pending_frame_.reset();
        ++next_sequence_;  // wraps
      }
      return AttResult::Success;
    case LinkPacketKind::Mtu:
      chunk_size_ = chunk_size_for_mtu(packet.mtu, limits_.max_chunk);
      return AttResult::Success;
    // A Reset that reaches this point is refused. LinkTable::on_write catches a lone Reset byte
    // before it would call write.
    case LinkPacketKind::Reset:
      break;
  }
  return AttResult::RequestNotSupported;
}

AttResult LinkState::take_data(std::span<const std::uint8_t> data, const LineSink& lines) {
  // Overflow discards the whole partial line, not just the new bytes. For example, with a limit of
  // 256 and 200 bytes buffered, a write of 100 drops all 300.
  if (inbound_.size() + data.size() > limits_.inbound_bytes) {
    inbound_.clear();
    return AttResult::UnlikelyError;
  }
  inbound_.append(reinterpret_cast<const char*>(data.data()), data.size());
  // One write may complete several lines. Each line is cut out without its newline, and the search
  // then starts again from the front.
  for (auto newline = inbound_.find('\n'); newline != std::string::npos; newline = inbound_.find('\n')) {
    std::string line = inbound_.substr(0, newline);
    inbound_.erase(0, newline + 1);
    // A failing line has already been erased. Any later lines from the same write stay buffered
    // until the next write.
    if (!support::is_valid_utf8(line)) return AttResult::UnlikelyError;
    if (!lines(std::move(line))) return AttResult::UnlikelyError;
  }
  return AttResult::Success;
}

bool LinkState::queue(std::string_view text) {
  // The newline counts toward the limit. The check happens before older artwork is removed, so
  // bytes that are about to be replaced still count here.
  if (unsent_ + text.size() + 1 > limits_.outbound_bytes) return false;
  const bool artwork = is_artwork_message(text);
  // A new artwork message replaces every queued artwork message that has not started framing, and
  // unsent_ is reduced to match. An artwork message already partly framed stays, so the joined
  // payloads remain whole messages.
  if (artwork) {
    std::erase_if(outbound_, [this](const QueuedMessage& queued) {
      const bool unsent_artwork = queued.is_artwork && queued.sent == 0;
      if (unsent_artwork) unsent_ -= queued.bytes.size();
      return unsent_artwork;
    });
  }
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes += '\n';
  unsent_ += bytes.size();
  outbound_.push_back({.bytes = std::move(bytes), .sent = 0, .is_artwork = artwork});
  return true;
}

}  // namespace corvalin::bluetooth
