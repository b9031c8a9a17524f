#pragma once

// The connection caps: how many connections may be open, in all, not yet authenticated, and not
// yet authenticated from one peer address. accept_loop asks for a slot right after accept and
// closes the socket when none is free; the connection task holds its slot until it ends and
// moves it to the authenticated side once its phone logged in, so paired phones keep working
// however many strangers knock.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/server/limits.hpp"

namespace corvalin::server {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // One admitted connection; gives its place back when destroyed. Movable.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // The phone logged in: it no longer counts against the unauthenticated caps. Idempotent.
    void authenticate();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, std::string peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
    void release();
    std::shared_ptr<ConnectionSlots> owner_;
    std::string peer_;
    bool authenticated_ = false;
  };

  static std::shared_ptr<ConnectionSlots> create(const ServerLimits& limits);

  // A slot for a new connection from `peer` (its address as text), or nothing when a cap is full.
  // Thread-safe.
  std::optional<Slot> admit(const std::string& peer);

  struct Counts {
    std::size_t open = 0;
    std::size_t unauthenticated = 0;
  };
  Counts counts() const;

 private:
  explicit ConnectionSlots(const ServerLimits& limits) : limits_(limits) {}

  const ServerLimits limits_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t unauthenticated_ = 0;
  std::map<std::string, std::size_t, std::less<>> unauthenticated_by_peer_;
};

}  // namespace corvalin::server
