#include "core/server/connection.hpp"

namespace corvalin::server {

support::Task<void> handle_connection(boost::asio::ip::tcp::socket stream, std::shared_ptr<ServerShared> shared,
                                      ConnectionSlots::Slot slot, ServerLimits limits) {
  (void)shared;
  (void)slot;
  (void)limits;
  boost::system::error_code ignored;
  stream.close(ignored);
  co_return;
}

}  // namespace corvalin::server
