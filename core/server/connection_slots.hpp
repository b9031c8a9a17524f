#pragma once

// The connection caps: how many connections may be open in all, not yet authenticated, and not yet
// authenticated from one peer address. accept_loop asks for a slot right after accept and closes
// the socket when none can be had; the connection task holds its slot until it ends and moves it
// to the authenticated side once its phone logged in, so paired phones keep working however many
// strangers knock.
//
// A full unauthenticated cap does not keep anyone out while a connection is idle (neither logged
// in nor with a pairing request waiting): the oldest idle connection of the newcomer's peer (its
// own cap) or of the peer holding the most (the overall cap) is ended to make room. So a stranger
// holding many connections loses its own first, and a paired phone or the Bluetooth bridge always
// gets in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/server/limits.hpp"

namespace corvalin::server {

// The peer an address (as text) counts as for the caps: every loopback address is the one local
// peer "loopback" (any local account can use all of 127.0.0.0/8); any other text is itself.
std::string peer_group(std::string_view address);

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // Ends a connection that has to make room. Called once, from any thread.
  using Eviction = std::function<void()>;

  // One admitted connection; gives its place back when destroyed. Movable. Used by its
  // connection's task only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // The phone logged in: it no longer counts against the unauthenticated caps and is never
    // ended to make room. Idempotent.
    void authenticate();
    // Whether the connection, not logged in, is idle and so may be ended to make room. True from
    // admission.
    void set_idle(bool idle);
    // How to end the connection should it have to make room; runs `evict` at once when that was
    // decided before.
    void on_evict(Eviction evict);

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void release();
    std::shared_ptr<ConnectionSlots> owner_;
    std::uint64_t id_ = 0;
    bool unauthenticated_ = true;
  };

  static std::shared_ptr<ConnectionSlots> create(const ServerLimits& limits);

  // A slot for a new connection from `peer` (its address as text, counted by peer_group), ending an idle connection when
  // an unauthenticated cap is full; nothing when no idle one can make room, or when every
  // connection is taken. Thread-safe.
  std::optional<Slot> admit(const std::string& peer);

  struct Counts {
    std::size_t open = 0;
    std::size_t unauthenticated = 0;
  };
  Counts counts() const;

 private:
  // A connection not yet authenticated.
  struct Waiting {
    std::string peer;
    bool idle = true;
    Eviction evict;  // empty until its task set it
  };
  using WaitingMap = std::map<std::uint64_t, Waiting>;  // by admission: the oldest first

  explicit ConnectionSlots(const ServerLimits& limits) : limits_(limits) {}

  // The idle connection to end for a newcomer from `peer`: the oldest of that peer when
  // `same_peer`, else the oldest of the peer holding the most; end() when none is idle.
  WaitingMap::iterator choose_eviction(const std::string& peer, bool same_peer);
  // Takes the connection out of the unauthenticated counts.
  void forget(WaitingMap::iterator entry);
  std::size_t waiting_from(const std::string& peer) const;

  const ServerLimits limits_;
  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::size_t open_ = 0;
  WaitingMap waiting_;
  std::map<std::string, std::size_t, std::less<>> waiting_by_peer_;
  std::set<std::uint64_t> evicted_early_;  // ended to make room before their task set on_evict
};

}  // namespace corvalin::server
