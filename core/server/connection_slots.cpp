#include "core/server/connection_slots.hpp"

#include <utility>

namespace corvalin::server {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(const ServerLimits& limits) {
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(limits));
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::admit(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto per_peer = unauthenticated_by_peer_.find(peer);
  const std::size_t from_peer = per_peer == unauthenticated_by_peer_.end() ? 0 : per_peer->second;
  if (open_ >= limits_.connections || unauthenticated_ >= limits_.unauthenticated_connections ||
      from_peer >= limits_.unauthenticated_per_peer)
    return std::nullopt;
  ++open_;
  ++unauthenticated_;
  ++unauthenticated_by_peer_[peer];
  return Slot(shared_from_this(), peer);
}

ConnectionSlots::Counts ConnectionSlots::counts() const {
  std::lock_guard lock(mutex_);
  return {.open = open_, .unauthenticated = unauthenticated_};
}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    peer_ = std::move(other.peer_);
    authenticated_ = other.authenticated_;
  }
  return *this;
}

ConnectionSlots::Slot::~Slot() { release(); }

void ConnectionSlots::Slot::authenticate() {
  if (!owner_ || authenticated_) return;
  authenticated_ = true;
  std::lock_guard lock(owner_->mutex_);
  --owner_->unauthenticated_;
  if (auto entry = owner_->unauthenticated_by_peer_.find(peer_); entry != owner_->unauthenticated_by_peer_.end() &&
                                                                  --entry->second == 0)
    owner_->unauthenticated_by_peer_.erase(entry);
}

void ConnectionSlots::Slot::release() {
  if (!owner_) return;
  authenticate();  // leaves the unauthenticated counts first
  {
    std::lock_guard lock(owner_->mutex_);
    --owner_->open_;
  }
  owner_.reset();
}

}  // namespace corvalin::server
