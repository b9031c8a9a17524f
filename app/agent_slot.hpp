#pragma once

// The agent slot: the started agent behind one asynchronous lock, empty until the program has
// started it and stored it once. Everything that uses the agent (the settings page's commands,
// the control door, the desktop's tasks, the exit) holds the slot while it does, so operations on
// the agent run one at a time; nothing takes the agent out again.
//
// The slot is handed over first come, first served, and a place in its line is taken at once, on
// the caller's thread (queue()), before anything is awaited: a caller that takes places in the
// order calls arrive (the page's command dispatcher, on the main thread) has them served in that
// order however the runtime schedules the tasks that wait on them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent/agent.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/task.hpp"

namespace corvalin::app {

// The answer of every operation that needs the agent before it is stored.
inline constexpr std::string_view agent_not_started_text = "agent not started";

class AgentSlot {
  struct State;
  struct Waiter;

 public:
  // Holds the slot; releasing it (or its end) hands the slot to the next place in line.
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // The stored agent; nullptr while the slot is empty.
    agent::Agent* agent() const;
    agent::Agent& operator*() const { return *agent(); }
    agent::Agent* operator->() const { return agent(); }
    // Puts the started agent in (the set-up's one store), dropping what the slot held.
    void store(std::unique_ptr<agent::Agent> agent);
    void release();

   private:
    friend class AgentSlot;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A place in the slot's line. Leaving it unused (destroying it before or after its turn came)
  // gives up the place; a turn that came and was not taken passes to the next place.
  class Place {
   public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // Waits for this place's turn; call once. Throws operation_aborted only when the waiting
    // coroutine is cancelled (the place is then given up when it goes).
    support::Task<Guard> turn();
    // The same wait for the started agent: "agent not started" (and the slot released at once)
    // while the slot is empty.
    support::Task<Result<Guard, std::string>> started_agent();

   private:
    friend class AgentSlot;
    Place(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter,
          support::OneshotReceiver<bool> granted);
    std::shared_ptr<State> state_;
    std::shared_ptr<Waiter> waiter_;
    support::OneshotReceiver<bool> granted_;
  };

  AgentSlot();
  AgentSlot(const AgentSlot&) = delete;
  AgentSlot& operator=(const AgentSlot&) = delete;

  // Joins the line now. Any thread; never blocks beyond a short internal lock.
  Place queue();
  // Waits for the slot (a place taken at the call).
  support::Task<Guard> lock();
  // The slot held with its agent, or "agent not started" while it is empty.
  support::Task<Result<Guard, std::string>> lock_started();
  // Blocks the calling thread until the slot is its own; never from a runtime worker (the set-up
  // hook on the main thread).
  Guard lock_blocking();
  // The slot when it is free and nobody waits; never waits (the exit).
  std::optional<Guard> try_lock();

  bool held() const;
  // Places in line behind the holder.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// Runs Agent::start on `runtime` and blocks the calling thread (never a runtime worker) until it
// ends: the started agent with the receiving end of its events, or the start's error text.
[[nodiscard]] Result<agent::Agent::Started, std::string> start_agent(support::Runtime& runtime,
                                                                     std::filesystem::path config_path,
                                                                     agent::AgentDependencies dependencies);

}  // namespace corvalin::app
