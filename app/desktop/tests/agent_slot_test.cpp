#include "app/agent_slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"
#include "support/tests/eventually.hpp"

namespace corvalin::app {
namespace {

using namespace std::chrono_literals;

// Takes its turn at the slot, notes its name, holds the slot until it has noted it.
support::Task<void> take_turn(AgentSlot::Place place, std::string name, std::shared_ptr<std::vector<std::string>> order,
                              std::shared_ptr<std::mutex> mutex) {
  auto waiting = place.turn();
  auto guard = co_await std::move(waiting);
  std::lock_guard lock(*mutex);
  order->push_back(std::move(name));
}

using support::testing::eventually;

TEST(AgentSlot, ServesPlacesInTheOrderTheyWereTakenWhateverOrderTheirTasksRunIn) {
  support::Runtime runtime(4);
  AgentSlot slot;
  auto held = slot.try_lock();
  ASSERT_TRUE(held);
  auto order = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // Places taken a, b, c; their tasks start in the opposite order.
  std::vector<AgentSlot::Place> places;
  for (int i = 0; i < 3; ++i) places.push_back(slot.queue());
  EXPECT_EQ(slot.waiting(), 3u);
  std::vector<support::JoinHandle<void>> tasks;
  for (int i = 2; i >= 0; --i)
    tasks.push_back(runtime.spawn(take_turn(std::move(places[i]), std::string(1, static_cast<char>('a' + i)), order, mutex)));
  ASSERT_TRUE(eventually([&] { return slot.waiting() == 3; }));  // still in line behind the holder
  EXPECT_FALSE(slot.try_lock());
  held->release();
  for (auto& task : tasks) ASSERT_TRUE(task.wait());
  EXPECT_EQ(*order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(slot.held());
}

TEST(AgentSlot, APlaceGivenUpLeavesTheLineAndATurnNotTakenPassesOn) {
  AgentSlot slot;
  auto held = slot.try_lock();
  ASSERT_TRUE(held);
  {
    auto given_up = slot.queue();  // never waited for
    auto behind = slot.queue();
    EXPECT_EQ(slot.waiting(), 2u);
  }
  EXPECT_EQ(slot.waiting(), 0u);

  auto first = std::make_optional(slot.queue());
  auto second = slot.queue();
  held->release();  // the first place's turn comes, but it is never taken
  first.reset();
  auto guard = second.turn();
  support::Runtime runtime(1);
  EXPECT_TRUE(runtime.block_on(std::move(guard)).agent() == nullptr);  // the second place got the slot
  EXPECT_FALSE(slot.held());
}

TEST(AgentSlot, AnEmptySlotAnswersAgentNotStarted) {
  support::Runtime runtime(1);
  AgentSlot slot;
  auto started = runtime.block_on(slot.lock_started());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "agent not started");
  EXPECT_FALSE(slot.held());  // released at once
  EXPECT_TRUE(slot.lock_blocking().agent() == nullptr);
}

}  // namespace
}  // namespace corvalin::app
