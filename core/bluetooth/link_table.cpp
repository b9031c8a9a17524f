/*
 * Routes each central's reads, writes and server replies to its LinkState, creating links on
 * demand and releasing a link by erasing its map entry. The characteristic, and for writes the
 * offset, are checked before any lookup, so a refused request creates no link. An accepted request
 * touches the link's activity time before the state acts, and the sweep compares that time with
 * the clock. Lines completed by a write go to that link's bridge through send_line.
 */
#include "core/bluetooth/link_table.hpp"

#include <chrono>

namespace corvalin::bluetooth {

LinkTable::LinkTable(platform::Uuid write_characteristic, platform::Uuid read_characteristic, LinkLimits limits,
                     BridgeFactory bridges, std::shared_ptr<const support::Clock> clock)
    : write_characteristic_(write_characteristic),
      read_characteristic_(read_characteristic),
      limits_(limits),
      bridges_(std::move(bridges)),
      clock_(std::move(clock)) {}

ReadAnswer LinkTable::on_read(const std::string& central, const platform::Uuid& characteristic, std::uint64_t offset) {
  if (characteristic != read_characteristic_) return {.result = AttResult::RequestNotSupported};
  auto* link = link_for(central);
  if (link == nullptr) return {.result = AttResult::UnlikelyError};
  // The link is touched before the read, so even a read answered InvalidOffset counts as activity.
  link->state.touch(clock_->monotonic());
  return link->state.read(offset);
}

AttResult LinkTable::on_write(const std::string& central, const platform::Uuid& characteristic,
                              std::span<const std::uint8_t> value, std::uint64_t offset) {
  if (offset != 0 || characteristic != write_characteristic_) return AttResult::RequestNotSupported;
  // A lone Reset byte is caught before link_for. For a central with no link, replace falls back to
  // link_for, so the link limit can still refuse it.
  if (value.size() == 1 && value[0] == static_cast<std::uint8_t>(LinkPacketKind::Reset)) {
    return replace(central) != nullptr ? AttResult::Success : AttResult::UnlikelyError;
  }
  auto* link = link_for(central);
  if (link == nullptr) return AttResult::UnlikelyError;
  // A write that then fails to parse has still created the link and counted as activity.
  link->state.touch(clock_->monotonic());
  const auto packet = parse_link_packet(value);
  if (!packet) return packet.error();
  // When the bridge returns false, take_data turns that into UnlikelyError.
  return link->state.write(*packet, [&](std::string line) { return link->bridge->send_line(std::move(line)); });
}

void LinkTable::on_reply(const std::string& central, std::string_view text) {
  const auto found = links_.find(central);
  if (found == links_.end()) return;
  // A reply that would pass the outbound limit releases the whole link, bridge included. The
  // central's next request creates a fresh link.
  if (!found->second.state.queue(text)) links_.erase(found);
}

void LinkTable::sweep() {
  const auto now = clock_->monotonic();
  std::erase_if(links_, [&](const auto& entry) {
    const auto last = entry.second.state.last_activity();
    // A clock reading earlier than the last activity keeps the link instead of subtracting into a
    // negative duration.
    if (now < last) return false;
    // duration_cast truncates to whole seconds: with a 90 s limit, a link idle for 89.9 s stays
    // and one idle for 90.0 s goes.
    return std::chrono::duration_cast<std::chrono::seconds>(now - last) >= limits_.idle_limit;
  });
}

const CentralLink* LinkTable::find(const std::string& central) const {
  const auto found = links_.find(central);
  return found == links_.end() ? nullptr : &found->second;
}

CentralLink* LinkTable::link_for(const std::string& central) {
  if (const auto found = links_.find(central); found != links_.end()) return &found->second;
  if (links_.size() >= limits_.max_links) return nullptr;
  // The new link counts against max_links at once, and make_link starts its bridge inside this
  // call.
  return &links_.emplace(central, make_link(central)).first->second;
}

CentralLink* LinkTable::replace(const std::string& central) {
  const auto found = links_.find(central);
  if (found == links_.end()) return link_for(central);
  found->second.bridge.reset();  // the old bridge ends before the new one starts
  // The central keeps its map entry, so a replace never needs room under max_links.
  found->second = make_link(central);
  return &found->second;
}

CentralLink LinkTable::make_link(const std::string& central) {
  // The clock's current time becomes the link's first activity, so a new link is not swept
  // straight away.
  return CentralLink{.state = LinkState(limits_, clock_->monotonic()), .bridge = bridges_(central)};
}

}  // namespace corvalin::bluetooth
