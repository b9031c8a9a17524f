/*
 * On Linux the default settings take their responder from platform::avahi::create_avahi_responder
 * and keep the default withdraw limit.
 */
#include "core/discovery/advertisement.hpp"
#include "platform/linux/avahi_responder.hpp"

namespace corvalin::discovery {

AdvertisementSettings system_advertisement_settings() {
  return {.responder = &platform::avahi::create_avahi_responder};
}

}  // namespace corvalin::discovery
