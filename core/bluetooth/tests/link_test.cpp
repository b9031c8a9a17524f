/*
 * Tests the Bluetooth link layer in two parts. parse_link_packet turns raw written bytes into
 * typed packets. LinkState frames queued outbound messages for reads by offset, drops a frame on
 * its matching ack, sizes chunks from the MTU, and splits inbound data writes into newline-ended
 * lines handed to a callback. The Link helper drives both: it parses each write and gives
 * LinkState a callback that collects lines, or refuses them once bridge_ended is set. Table cases
 * run under SCOPED_TRACE so a failure names its case.
 */
#include "core/bluetooth/link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::bluetooth {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Brace lists of ints become bytes, each narrowed to uint8_t by the vector's range constructor.
Bytes bytes(std::initializer_list<int> values) { return Bytes(values.begin(), values.end()); }

// A data packet is the kind byte 0x01 followed by the text as is; no newline is added, so callers
// add their own.
Bytes data_packet(std::string_view text) {
  Bytes packet{0x01};
  packet.insert(packet.end(), text.begin(), text.end());
  return packet;
}

// A link fed packets by raw bytes, with the lines it hands on.
struct Link {
  // The start time is a default time point, and nothing in these tests moves it.
  explicit Link(LinkLimits limits = {}) : state(limits, std::chrono::steady_clock::time_point{}) {}

  AttResult write(const Bytes& value) {
    // A packet that does not parse is answered with the parser's error and never reaches the
    // state.
    const auto packet = parse_link_packet(value);
    if (!packet) return packet.error();
    // Returning false refuses the line; the test of refused lines shows that the write is then
    // answered UnlikelyError.
    return state.write(*packet, [this](std::string line) {
      if (bridge_ended) return false;
      lines.push_back(std::move(line));
      return true;
    });
  }

  LinkState state;
  std::vector<std::string> lines;
  bool bridge_ended = false;
};

// Kinds 1 to 4 are known here. An ack carries exactly four bytes, an MTU exactly two, and a reset
// none.
TEST(LinkPacket, MalformedPacketsAreNotSupported) {
  const struct {
    const char* name;
    Bytes value;
  } cases[] = {
      {"empty", {}},
      {"unknown kind", bytes({0x05})},
      {"kind zero", bytes({0x00, 0x01})},
      {"reset with a payload", bytes({0x03, 0x00})},
      {"ack too short", bytes({0x02, 0x00, 0x00, 0x00})},
      {"ack too long", bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"mtu too short", bytes({0x04, 0x17})},
      {"mtu too long", bytes({0x04, 0x17, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packet = parse_link_packet(c.value);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error(), AttResult::RequestNotSupported);
  }
}

TEST(LinkPacket, FieldsAreLittleEndian) {
  // The bytes 04 03 02 01 are read low byte first, giving 0x01020304; likewise 0x05 0x02 gives
  // 0x0205, which is 517.
  const auto ack = parse_link_packet(bytes({0x02, 0x04, 0x03, 0x02, 0x01}));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, LinkPacketKind::Ack);
  EXPECT_EQ(ack->sequence, 0x01020304u);
  const auto mtu = parse_link_packet(bytes({0x04, 0x05, 0x02}));
  ASSERT_TRUE(mtu);
  EXPECT_EQ(mtu->mtu, 517);
  const auto empty_data = parse_link_packet(bytes({0x01}));
  ASSERT_TRUE(empty_data);
  EXPECT_TRUE(empty_data->data.empty());
}

// A frame here is kind 0x01, a four-byte sequence (0 for the first), then the payload "{}" and its
// newline 0x0A, eight bytes in all. Offset 8, the end, reads empty with Success; offset 9 is past
// it.
TEST(LinkState, ReadsServeFramesByOffset) {
  Link link;
  // Nothing queued: the idle frame, and no frame beyond it.
  EXPECT_EQ(link.state.read(0).value, bytes({0x00}));
  EXPECT_EQ(link.state.read(0).result, AttResult::Success);
  EXPECT_EQ(link.state.read(1).result, AttResult::InvalidOffset);
  EXPECT_FALSE(link.state.has_pending_frame());

  ASSERT_TRUE(link.state.queue("{}"));
  const struct {
    std::uint64_t offset;
    AttResult result;
    Bytes value;
  } reads[] = {
      {0, AttResult::Success, bytes({0x01, 0, 0, 0, 0, 0x7B, 0x7D, 0x0A})},
      {0, AttResult::Success, bytes({0x01, 0, 0, 0, 0, 0x7B, 0x7D, 0x0A})},  // the same frame again
      {5, AttResult::Success, bytes({0x7B, 0x7D, 0x0A})},
      {8, AttResult::Success, {}},
      {9, AttResult::InvalidOffset, {}},
      {0, AttResult::Success, bytes({0x01, 0, 0, 0, 0, 0x7B, 0x7D, 0x0A})},  // still pending after the refusal
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    const auto answer = link.state.read(r.offset);
    EXPECT_EQ(answer.result, r.result);
    EXPECT_EQ(answer.value, r.value);
  }
}

// Ack 1 does not match pending sequence 0, so the frame stays. Ack 0 drops it and moves the next
// number to 1, and acks after that change nothing.
TEST(LinkState, OnlyTheExpectedAckDropsThePendingFrame) {
  Link link;
  ASSERT_TRUE(link.state.queue("{}"));
  (void)link.state.read(0);
  // The read before the table frames the message, so there is a pending frame for the acks to
  // match.
  const struct {
    const char* name;
    Bytes ack;
    bool pending_after;
    std::uint32_t next_after;
  } steps[] = {
      {"another number", bytes({0x02, 0x01, 0, 0, 0}), true, 0},
      {"the pending frame's number", bytes({0x02, 0, 0, 0, 0}), false, 1},
      {"the same number again", bytes({0x02, 0, 0, 0, 0}), false, 1},
      {"the next number with nothing pending", bytes({0x02, 0x01, 0, 0, 0}), false, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(link.write(step.ack), AttResult::Success);
    EXPECT_EQ(link.state.has_pending_frame(), step.pending_after);
    EXPECT_EQ(link.state.next_sequence(), step.next_after);
  }
  EXPECT_EQ(link.state.read(0).value, bytes({0x00}));
}

// The chunk is the MTU less five, held between 1 and 480. For example, 23 gives 18 and 484 gives
// 479, while 517 and 485 stop at 480, and 6, 5 and 0 all give 1.
TEST(LinkState, MtuSetsTheChunkSize) {
  const struct {
    std::uint16_t mtu;
    std::size_t chunk;
  } cases[] = {{23, 18}, {517, 480}, {485, 480}, {484, 479}, {6, 1}, {5, 1}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    Link link;
    // The MTU goes low byte first, then high byte.
    EXPECT_EQ(link.write(bytes({0x04, c.mtu & 0xFF, c.mtu >> 8})), AttResult::Success);
    EXPECT_EQ(link.state.chunk_size(), c.chunk);
    // 600 bytes is more than any chunk in the table, so the first frame is always a full chunk.
    ASSERT_TRUE(link.state.queue(std::string(600, 'a')));
    EXPECT_EQ(link.state.read(0).value.size(), c.chunk + frame_header_bytes);
  }
}

// The frame is cut once, at the first read; lowering the MTU to 23 (an 18-byte chunk) does not
// recut it.
TEST(LinkState, AFramePendingKeepsItsSizeAfterAnMtuChange) {
  Link link;
  ASSERT_TRUE(link.state.queue(std::string(100, 'a')));
  EXPECT_EQ(link.state.read(0).value.size(), 101u + frame_header_bytes);  // 100 bytes and the newline
  EXPECT_EQ(link.write(bytes({0x04, 23, 0})), AttResult::Success);
  EXPECT_EQ(link.state.read(0).value.size(), 101u + frame_header_bytes);
}

// An MTU of 10 gives 5 payload bytes, so every frame holds 6 to 10 bytes. Each pass reads a frame,
// checks the low byte of its sequence, keeps the payload after the five header bytes, and acks it.
// The loop ends when nothing is queued or pending.
TEST(LinkState, FramesJoinedAreTheQueuedMessages) {
  Link link;
  EXPECT_EQ(link.write(bytes({0x04, 10, 0})), AttResult::Success);  // 5 payload bytes a frame
  ASSERT_TRUE(link.state.queue("{\"a\":1}"));
  ASSERT_TRUE(link.state.queue("{}"));
  std::string joined;
  for (std::uint32_t sequence = 0; !link.state.outbound().empty() || link.state.has_pending_frame(); ++sequence) {
    const auto frame = link.state.read(0).value;
    ASSERT_GE(frame.size(), 6u);
    ASSERT_LE(frame.size(), 10u);
    EXPECT_EQ(frame[1], sequence);
    joined.append(frame.begin() + 5, frame.end());
    EXPECT_EQ(link.write(bytes({0x02, static_cast<int>(sequence), 0, 0, 0})), AttResult::Success);
  }
  EXPECT_EQ(joined, "{\"a\":1}\n{}\n");
}

// The count left inbound is the unended tail; in "{\"par" that is 5 bytes. A bare newline gives an
// empty line.
TEST(LinkState, DataWritesBecomeLines) {
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
    std::size_t left_inbound;
  } cases[] = {
      {"one message", {"{\"type\":\"ping\"}\n"}, {"{\"type\":\"ping\"}"}, 0},
      {"split over writes", {"{\"type\"", ":\"pi", "ng\"}\n"}, {"{\"type\":\"ping\"}"}, 0},
      {"two in one write", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, 0},
      {"an empty line", {"\n"}, {""}, 0},
      {"an unended tail waits", {"{}\n{\"par"}, {"{}"}, 5},
      {"an empty write", {""}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    for (const auto& write : c.writes) EXPECT_EQ(link.write(data_packet(write)), AttResult::Success);
    EXPECT_EQ(link.lines, c.lines);
    EXPECT_EQ(link.state.inbound_size(), c.left_inbound);
  }
}

TEST(LinkState, RefusedLinesAnswerUnlikelyError) {
  {
    SCOPED_TRACE("a line that is not UTF-8 is dropped; the lines after it wait for the next write");
    Link link;
    // "{}" is handed on before the bad line fails the write; the bytes after the bad line stay
    // buffered.
    EXPECT_EQ(link.write(data_packet("{}\n\xff\xfe\n{\"b\":2}\n")), AttResult::UnlikelyError);
    EXPECT_EQ(link.lines, std::vector<std::string>{"{}"});
    // Any data write, even an empty one, goes on splitting the buffered bytes into lines.
    EXPECT_EQ(link.write(data_packet("")), AttResult::Success);
    EXPECT_EQ(link.lines, (std::vector<std::string>{"{}", "{\"b\":2}"}));
  }
  {
    SCOPED_TRACE("the bridge has ended");
    Link link;
    link.bridge_ended = true;
    EXPECT_EQ(link.write(data_packet("{}\n")), AttResult::UnlikelyError);
  }
}

TEST(LinkState, TheInboundLimitEmptiesTheBuffer) {
  // With a limit of 10, ten unended bytes fit. An eleventh fails the write and empties the buffer,
  // so the next line starts clean.
  Link link(LinkLimits{.inbound_bytes = 10});
  EXPECT_EQ(link.write(data_packet("0123456789")), AttResult::Success);  // exactly the limit
  EXPECT_EQ(link.write(data_packet("a")), AttResult::UnlikelyError);
  EXPECT_EQ(link.state.inbound_size(), 0u);
  EXPECT_EQ(link.write(data_packet("{}\n")), AttResult::Success);
  EXPECT_EQ(link.lines, std::vector<std::string>{"{}"});
}

TEST(LinkState, ANewArtworkReplacesTheUnsentOnes) {
  const std::string artwork = R"({"type":"artwork","session_id":")";
  // With max_chunk 4, the first read frames only part of artwork 1, so it stays queued. Artwork 2
  // is dropped when artwork 3 is queued, and 3 goes to the end after the state message. A leading
  // space keeps the last message from counting as artwork.
  Link link(LinkLimits{.max_chunk = 4});
  ASSERT_TRUE(link.state.queue(artwork + "1\"}"));
  (void)link.state.read(0);  // the first artwork is partly framed
  ASSERT_TRUE(link.state.queue(artwork + "2\"}"));
  ASSERT_TRUE(link.state.queue(R"({"type":"state"})"));
  ASSERT_TRUE(link.state.queue(artwork + "3\"}"));
  ASSERT_TRUE(link.state.queue(R"( {"type":"artwork"})"));  // white space first: not artwork
  std::vector<std::string> queued;
  for (const auto& message : link.state.outbound()) queued.push_back(message.bytes);
  EXPECT_EQ(queued, (std::vector<std::string>{artwork + "1\"}\n", "{\"type\":\"state\"}\n", artwork + "3\"}\n",
                                              " {\"type\":\"artwork\"}\n"}));
}

TEST(LinkState, TheOutboundLimitCountsUnframedBytes) {
  // Only bytes not yet framed count. "12345678" plus its newline is 9; "1" plus newline would make
  // 11. Once 4 bytes are framed, 5 remain, so another 5 reaches the limit exactly, which is
  // allowed.
  Link link(LinkLimits{.outbound_bytes = 10, .max_chunk = 4});
  ASSERT_TRUE(link.state.queue("12345678"));  // 9 bytes with the newline
  EXPECT_FALSE(link.state.queue("1"));        // 9 + 2 > 10
  (void)link.state.read(0);                   // 4 bytes framed: 5 left
  EXPECT_TRUE(link.state.queue("1234"));      // 5 + 5 = 10
}

TEST(LinkState, AReplacedArtworkNoLongerCountsTowardsTheOutboundLimit) {
  // Replacing the first artwork leaves 19 counted bytes. 19 'a's plus a newline is 20, for 39; an
  // empty message is one newline, for 40, which still fits; a second makes 41.
  const std::string artwork = R"({"type":"artwork"})";  // 19 bytes with the newline
  Link link(LinkLimits{.outbound_bytes = 40});
  ASSERT_TRUE(link.state.queue(artwork));
  ASSERT_TRUE(link.state.queue(artwork));  // replaces the first: 19 bytes wait
  EXPECT_TRUE(link.state.queue(std::string(19, 'a')));  // 19 + 20 = 39
  EXPECT_TRUE(link.state.queue(""));                    // 40
  EXPECT_FALSE(link.state.queue(""));                   // 41
}

}  // namespace
}  // namespace corvalin::bluetooth
