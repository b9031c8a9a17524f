/*
 * Tests LinkTable with recording fake bridges and a manual clock. Each test drives on_read,
 * on_write, on_reply and sweep, then checks the result codes, the bytes read back, the table's
 * size, and which fake bridges were made, given lines or released. The factory records each End in
 * the order the table asks for them, so made[i] is the i-th bridge. An End's destructor marks its
 * record released, which shows when the table drops a link.
 */
#include "core/bluetooth/link_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bluetooth/gatt.hpp"

namespace corvalin::bluetooth {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Bridges that record their lines and whether they are still held by a link.
struct Bridges {
  // Held by shared_ptr, so the test can still inspect a record after the table has destroyed its
  // End.
  struct Record {
    std::string central;
    std::vector<std::string> lines;
    bool released = false;
    // Set by a test to make send_line refuse, as an ended bridge does.
    bool ended = false;
  };

  class End final : public BridgeEnd {
   public:
    explicit End(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~End() override { record_->released = true; }
    bool send_line(std::string line) override {
      if (record_->ended) return false;
      record_->lines.push_back(std::move(line));
      return true;
    }

   private:
    std::shared_ptr<Record> record_;
  };

  BridgeFactory factory() {
    return [this](const std::string& central) {
      auto record = std::make_shared<Record>(Record{.central = central});
      made.push_back(record);
      return std::make_unique<End>(record);
    };
  }

  std::vector<std::shared_ptr<Record>> made;
};

class LinkTableTest : public ::testing::Test {
 protected:
  LinkTable make(LinkLimits limits = {}) {
    // The table shares the fixture's clock, so clock->advance moves the time the table sees.
    return LinkTable(uuids.write_characteristic, uuids.read_characteristic, limits, bridges.factory(), clock);
  }

  GattUuids uuids = *parse_gatt_uuids();
  Bridges bridges;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
};

TEST_F(LinkTableTest, RequestsOutsideTheTwoCharacteristicsCreateNoLink) {
  auto links = make();
  const Bytes ping = {0x01, '{', '}', '\n'};
  // A write at a nonzero offset is refused. So is any write to the read characteristic, even a
  // reset, and a read of the write characteristic.
  EXPECT_EQ(links.on_write("a", uuids.write_characteristic, ping, 1), AttResult::RequestNotSupported);
  EXPECT_EQ(links.on_write("a", uuids.read_characteristic, ping, 0), AttResult::RequestNotSupported);
  EXPECT_EQ(links.on_write("a", uuids.read_characteristic, Bytes{0x03}, 0), AttResult::RequestNotSupported);
  EXPECT_EQ(links.on_read("a", uuids.write_characteristic, 0).result, AttResult::RequestNotSupported);
  EXPECT_EQ(links.size(), 0u);
  EXPECT_TRUE(bridges.made.empty());
}

TEST_F(LinkTableTest, AFirstReadCreatesTheLinkAndItsBridge) {
  auto links = make();
  const auto answer = links.on_read("a", uuids.read_characteristic, 0);
  EXPECT_EQ(answer.result, AttResult::Success);
  // A fresh link has nothing queued and answers with the single byte 0x00.
  EXPECT_EQ(answer.value, Bytes{0x00});
  ASSERT_EQ(bridges.made.size(), 1u);
  EXPECT_EQ(bridges.made[0]->central, "a");
  // A rejected packet still creates and refreshes the link.
  EXPECT_EQ(links.on_write("b", uuids.write_characteristic, Bytes{}, 0), AttResult::RequestNotSupported);
  EXPECT_NE(links.find("b"), nullptr);
}

TEST_F(LinkTableTest, ResetReplacesTheLinkAndEndsTheOldBridge) {
  auto links = make();
  // The line "x\n" reaches the bridge as "x", with its newline stripped.
  EXPECT_EQ(links.on_write("a", uuids.write_characteristic, Bytes{0x01, 'x', '\n'}, 0), AttResult::Success);
  // This queues a reply on the old link; the read after the reset shows that queue was dropped.
  links.on_reply("a", "{}");
  EXPECT_EQ(links.on_write("a", uuids.write_characteristic, Bytes{0x03}, 0), AttResult::Success);
  ASSERT_EQ(bridges.made.size(), 2u);
  EXPECT_TRUE(bridges.made[0]->released);
  EXPECT_FALSE(bridges.made[1]->released);
  EXPECT_EQ(bridges.made[0]->lines, std::vector<std::string>{"x"});
  EXPECT_EQ(links.on_read("a", uuids.read_characteristic, 0).value, Bytes{0x00});  // the old queue is gone
}

TEST_F(LinkTableTest, AtMostEightCentralsHaveALink) {
  auto links = make();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(links.on_read("c" + std::to_string(i), uuids.read_characteristic, 0).result, AttResult::Success);
  }
  const struct {
    const char* name;
    AttResult result;
  } ninth[] = {
      {"read", links.on_read("c8", uuids.read_characteristic, 0).result},
      {"write", links.on_write("c8", uuids.write_characteristic, Bytes{0x01}, 0)},
      {"reset", links.on_write("c8", uuids.write_characteristic, Bytes{0x03}, 0)},
  };
  for (const auto& c : ninth) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, AttResult::UnlikelyError);
  }
  EXPECT_EQ(links.size(), 8u);
  EXPECT_EQ(bridges.made.size(), 8u);
  // A central that has a link may still reset it.
  EXPECT_EQ(links.on_write("c3", uuids.write_characteristic, Bytes{0x03}, 0), AttResult::Success);
}

TEST_F(LinkTableTest, TheSweepReleasesIdleLinks) {
  auto links = make();
  (void)links.on_read("idle", uuids.read_characteristic, 0);
  (void)links.on_read("reader", uuids.read_characteristic, 0);
  (void)links.on_write("writer", uuids.write_characteristic, Bytes{0x01}, 0);
  // At 60 s, reader and writer are refreshed; idle's write at an offset does not refresh it.
  clock->advance(60s);
  (void)links.on_read("reader", uuids.read_characteristic, 0);
  (void)links.on_write("writer", uuids.write_characteristic, Bytes{0x02, 0, 0, 0, 0}, 0);
  (void)links.on_write("idle", uuids.write_characteristic, Bytes{0x01}, 1);  // an offset write is no use
  // Idle last acted at 0 s, reader and writer at 60 s. At 89.999 s the sweep keeps all three; at
  // 90 s it releases idle, while the other two have been idle only 30 s.
  clock->advance(29'999ms);
  links.sweep();
  EXPECT_EQ(links.size(), 3u);  // 89.999 s idle counts as 89 s
  clock->advance(1ms);
  links.sweep();
  EXPECT_EQ(links.find("idle"), nullptr);
  EXPECT_TRUE(bridges.made[0]->released);
  EXPECT_NE(links.find("reader"), nullptr);
  EXPECT_NE(links.find("writer"), nullptr);
}

TEST_F(LinkTableTest, RepliesAreRoutedByCentralAndTheOutboundLimitReleasesTheLink) {
  auto links = make(LinkLimits{.outbound_bytes = 8});
  (void)links.on_read("a", uuids.read_characteristic, 0);
  // A reply for a central without a link is dropped and creates no link.
  links.on_reply("nobody", "{}");
  links.on_reply("a", "{}");
  EXPECT_EQ(links.find("a")->state.outbound().size(), 1u);
  // Going over the limit releases the whole link and its bridge, not just this reply.
  links.on_reply("a", "{\"x\":1}");  // 3 + 8 > 8
  EXPECT_EQ(links.find("a"), nullptr);
  EXPECT_TRUE(bridges.made[0]->released);
  // The next read makes a fresh link with a second bridge and an empty queue.
  EXPECT_EQ(links.on_read("a", uuids.read_characteristic, 0).value, Bytes{0x00});  // a fresh link
  EXPECT_EQ(bridges.made.size(), 2u);
}

TEST_F(LinkTableTest, LinesToAnEndedBridgeAreRefused) {
  auto links = make();
  (void)links.on_read("a", uuids.read_characteristic, 0);
  bridges.made[0]->ended = true;
  // A complete line to the ended bridge is refused. The partial "{" that follows is accepted,
  // because no line is sent until a newline arrives.
  EXPECT_EQ(links.on_write("a", uuids.write_characteristic, Bytes{0x01, '{', '}', '\n'}, 0), AttResult::UnlikelyError);
  EXPECT_EQ(links.on_write("a", uuids.write_characteristic, Bytes{0x01, '{'}, 0), AttResult::Success);
  // The reset replaces the link and its bridge, so the next complete line goes to the new bridge.
  EXPECT_EQ(links.on_write("a", uuids.write_characteristic, Bytes{0x03}, 0), AttResult::Success);
  EXPECT_EQ(links.on_write("a", uuids.write_characteristic, Bytes{0x01, '{', '}', '\n'}, 0), AttResult::Success);
  // The buffered "{" left with the old link, so the new bridge got only "{}".
  EXPECT_EQ(bridges.made[1]->lines, std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace corvalin::bluetooth
