#include "core/bluetooth/peripheral_loop.hpp"

#include <boost/asio/strand.hpp>

#include "core/bluetooth/link_table.hpp"
#include "support/runtime.hpp"

namespace corvalin::bluetooth {

namespace {

using support::Task;

// Power back on: the system lost the service with the power, so add it again, then advertise
// unless that already runs. Errors wait for the next powered-on update.
Task<void> on_powered_on(PeripheralLoop& loop) {
  auto& peripheral = *loop.peripheral;
  if (!peripheral.service_added) {
    if (auto added = co_await peripheral.handle->add_service(loop.service); added) peripheral.service_added = true;
  }
  if (!peripheral.service_added) co_return;
  auto advertising = co_await peripheral.handle->is_advertising();
  if (advertising && *advertising) co_return;
  std::vector<platform::Uuid> advertised{loop.uuids.service};
  (void)co_await peripheral.handle->start_advertising(loop.name, advertised);
}

// One event of the layer; requests are answered before the loop waits again.
Task<void> on_event(PeripheralLoop& loop, LinkTable& links, platform::PeripheralEvent event) {
  if (auto* read = std::get_if<platform::ReadRequest>(&event)) {
    read->responder.respond(links.on_read(read->central, read->characteristic, read->offset));
  } else if (auto* write = std::get_if<platform::WriteRequest>(&event)) {
    write->responder.respond({links.on_write(write->central, write->characteristic, write->value, write->offset)});
  } else if (const auto* power = std::get_if<platform::PowerStateUpdate>(&event)) {
    if (power->powered_on) {
      co_await on_powered_on(loop);
    } else {
      loop.peripheral->service_added = false;
    }
  }
  // Subscription updates: nothing notifies, so nothing to do.
}

}  // namespace

support::asio::any_io_executor runtime_executor(const support::asio::any_io_executor& executor) {
  using Strand = support::asio::strand<support::asio::io_context::executor_type>;
  if (const auto* strand = executor.target<Strand>()) return strand->get_inner_executor();
  return executor;
}

Task<void> run_peripheral_loop(PeripheralLoop loop) {
  const auto executor = runtime_executor(co_await support::asio::this_coro::executor);
  const auto port = loop.port;
  const auto bridge_limits = loop.settings.bridge;
  auto reply_tx = loop.reply_tx;
  LinkTable links(
      loop.uuids.write_characteristic, loop.uuids.read_characteristic, loop.settings.link,
      [executor, port, secret = loop.bridge_secret, bridge_limits, reply_tx](const std::string& central) {
        return spawn_bridge(executor, central, port, secret, reply_tx, bridge_limits);
      },
      loop.clock);

  auto next_sweep = std::chrono::steady_clock::now();  // the first sweep comes at once
  for (bool running = true; running;) {
    const auto until_sweep = std::max(next_sweep - std::chrono::steady_clock::now(),
                                      std::chrono::steady_clock::duration::zero());
    auto [stopped, sweep, reply, event] = co_await support::select(
        loop.stop.recv(), support::sleep_for(until_sweep), loop.reply_rx.recv(), loop.peripheral->events.recv());
    if (event) {
      if (*event) {
        co_await on_event(loop, links, std::move(**event));
      } else {
        running = false;  // the layer's event channel closed
      }
    }
    if (reply && *reply) links.on_reply((*reply)->central, (*reply)->message);
    if (sweep) {
      links.sweep();
      next_sweep += loop.settings.sweep_interval;
    }
    if (stopped) running = false;  // fired, or its sender went
    if (!stopped && !sweep && !reply && !event) running = false;  // the loop's task was cancelled
  }

  (void)co_await loop.peripheral->handle->stop_advertising();
  // Released in this order: the links (each bridge ends), the stop receiver, the replies, the lock.
  links.clear();
  { auto stop = std::move(loop.stop); }
  { auto replies = std::move(loop.reply_rx); }
  loop.lock.unlock();
}

}  // namespace corvalin::bluetooth
