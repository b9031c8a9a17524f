/*
 * Keeps the connection caps under one mutex. admit finds the newcomer's peer group and may pick an
 * idle unauthenticated connection to end, taking it out of the counts at once. It then runs that
 * connection's eviction outside the lock. A Slot updates its own entry through authenticate,
 * set_idle and on_evict, and gives its place back on release. If the victim's task has not yet
 * supplied its eviction, its id waits in evicted_early_ and on_evict runs the eviction when it
 * arrives.
 */
#include "core/server/connection_slots.hpp"

#include <utility>

#include <boost/asio/ip/address.hpp>

#include "core/server/listener.hpp"

namespace corvalin::server {

// Text that does not parse as an address forms its own group.
std::string peer_group(std::string_view address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(address, error);
  if (!error && is_loopback_peer(parsed)) return "loopback";
  return std::string(address);
}

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(const ServerLimits& limits) {
  // Built with new because the constructor is private; admit needs the shared_ptr for
  // shared_from_this.
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(limits));
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::admit(const std::string& address) {
  const std::string peer = peer_group(address);
  Eviction evict;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // The overall cap is checked first, and ending a victim does not lower open_, which drops only
    // when that Slot is released. So a full overall cap is never relieved by eviction.
    if (open_ >= limits_.connections) return std::nullopt;
    const bool peer_full = waiting_from(peer) >= limits_.unauthenticated_per_peer;
    if (peer_full || waiting_.size() >= limits_.unauthenticated_connections) {
      const auto victim = choose_eviction(peer, peer_full);
      if (victim == waiting_.end()) return std::nullopt;
      evict = std::move(victim->second.evict);
      if (!evict) evicted_early_.insert(victim->first);
      forget(victim);
    }
    id = ++last_id_;
    ++open_;
    waiting_.emplace(id, Waiting{.peer = peer, .idle = true, .evict = {}});
    ++waiting_by_peer_[peer];
  }
  // The eviction runs after the lock is released, so the callback never runs while mutex_ is held.
  if (evict) evict();
  return Slot(shared_from_this(), id);
}

ConnectionSlots::Counts ConnectionSlots::counts() const {
  std::lock_guard lock(mutex_);
  return {.open = open_, .unauthenticated = waiting_.size()};
}

ConnectionSlots::WaitingMap::iterator ConnectionSlots::choose_eviction(const std::string& peer, bool same_peer) {
  auto chosen = waiting_.end();
  std::size_t chosen_count = 0;
  for (auto entry = waiting_.begin(); entry != waiting_.end(); ++entry) {
    if (!entry->second.idle || (same_peer && entry->second.peer != peer)) continue;
    const std::size_t count = waiting_from(entry->second.peer);
    // The strict comparison keeps the earliest entry among peers with equal counts. Example: peer
    // A has 2 waiting and peer B has 3, both with idle ones; the oldest idle entry of B is chosen.
    if (chosen == waiting_.end() || count > chosen_count) {
      chosen = entry;
      chosen_count = count;
    }
  }
  return chosen;
}

void ConnectionSlots::forget(WaitingMap::iterator entry) {
  if (const auto peer = waiting_by_peer_.find(entry->second.peer); peer != waiting_by_peer_.end() && --peer->second == 0)
    waiting_by_peer_.erase(peer);
  waiting_.erase(entry);
}

std::size_t ConnectionSlots::waiting_from(const std::string& peer) const {
  const auto found = waiting_by_peer_.find(peer);
  return found == waiting_by_peer_.end() ? 0 : found->second;
}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
    unauthenticated_ = other.unauthenticated_;
  }
  return *this;
}

ConnectionSlots::Slot::~Slot() { release(); }

void ConnectionSlots::Slot::authenticate() {
  if (!owner_ || !unauthenticated_) return;
  unauthenticated_ = false;
  std::lock_guard lock(owner_->mutex_);
  if (const auto entry = owner_->waiting_.find(id_); entry != owner_->waiting_.end()) owner_->forget(entry);
}

void ConnectionSlots::Slot::set_idle(bool idle) {
  if (!owner_ || !unauthenticated_) return;
  std::lock_guard lock(owner_->mutex_);
  if (const auto entry = owner_->waiting_.find(id_); entry != owner_->waiting_.end()) entry->second.idle = idle;
}

void ConnectionSlots::Slot::on_evict(Eviction evict) {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    // An id found in evicted_early_ means this slot was already chosen and forgotten. Otherwise
    // the callback is stored, or dropped when the entry is gone because the connection has
    // authenticated.
    if (owner_->evicted_early_.erase(id_) == 0) {
      if (const auto entry = owner_->waiting_.find(id_); entry != owner_->waiting_.end())
        entry->second.evict = std::move(evict);
      return;
    }
  }
  evict();
}

void ConnectionSlots::Slot::release() {
  if (!owner_) return;
  authenticate();  // leaves the unauthenticated counts first
  {
    std::lock_guard lock(owner_->mutex_);
    // A slot chosen before its on_evict call leaves its id here; erasing it stops the set from
    // growing.
    owner_->evicted_early_.erase(id_);
    --owner_->open_;
  }
  owner_.reset();
}

}  // namespace corvalin::server
