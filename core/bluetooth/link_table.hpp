#pragma once

// The peripheral loop's links, one per central, and its answers to the centrals' requests, as
// pure code: the bridges come from an injected factory, time from an injected clock.
//
// Reads go to the read characteristic, writes to the write characteristic at offset 0; anything
// else is answered "request not supported" and creates no link. A central's first read or write
// creates its link (and its bridge); Reset replaces it. At most `max_links` links exist: a further
// central is answered "unlikely error" and gets none. The sweep releases links idle for
// `idle_limit` or more (whole seconds). Releasing a link ends its bridge first.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bluetooth/link.hpp"
#include "support/clock.hpp"

namespace corvalin::bluetooth {

// What a link holds of its bridge. Destroying it ends the bridge at once.
class BridgeEnd {
 public:
  virtual ~BridgeEnd() = default;
  // Hands a complete line to the bridge; false once the bridge has ended.
  virtual bool send_line(std::string line) = 0;
};

// Starts a bridge for a central.
using BridgeFactory = std::function<std::unique_ptr<BridgeEnd>(const std::string& central)>;

struct CentralLink {
  LinkState state;
  std::unique_ptr<BridgeEnd> bridge;  // declared last: released first
};

class LinkTable {
 public:
  LinkTable(platform::Uuid write_characteristic, platform::Uuid read_characteristic, LinkLimits limits,
            BridgeFactory bridges, std::shared_ptr<const support::Clock> clock);

  ReadAnswer on_read(const std::string& central, const platform::Uuid& characteristic, std::uint64_t offset);
  AttResult on_write(const std::string& central, const platform::Uuid& characteristic,
                     std::span<const std::uint8_t> value, std::uint64_t offset);
  // A server message for a central; dropped when it has no link.
  void on_reply(const std::string& central, std::string_view text);
  // Releases the links idle for too long.
  void sweep();
  // Releases every link.
  void clear() { links_.clear(); }

  std::size_t size() const { return links_.size(); }
  const CentralLink* find(const std::string& central) const;

 private:
  // The central's link, created when it has none; null when the link limit refuses it.
  CentralLink* link_for(const std::string& central);
  CentralLink* replace(const std::string& central);
  CentralLink make_link(const std::string& central);

  platform::Uuid write_characteristic_;
  platform::Uuid read_characteristic_;
  LinkLimits limits_;
  BridgeFactory bridges_;
  std::shared_ptr<const support::Clock> clock_;
  std::unordered_map<std::string, CentralLink> links_;
};

}  // namespace corvalin::bluetooth
