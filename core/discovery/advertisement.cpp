/*
 * Builds the DNS-SD description of the service from the computer name and the device id, and owns
 * one registration for its lifetime. describe_service derives the instance name, host name and TXT
 * entries, cutting each to its DNS byte limit at a UTF-8 boundary. start gets a responder from the
 * settings' factory, registers the description on it and keeps the responder with the full name.
 * withdraw asks the responder to unregister and waits at most the limit; release, run by the
 * destructor and by move assignment, withdraws only when no withdraw has run, then drops the
 * responder.
 */
#include "core/discovery/advertisement.hpp"

#include <utility>

namespace corvalin::discovery {

namespace {

// DNS limits: 63 bytes per label, 255 bytes per TXT string including key and "=".
constexpr std::size_t max_label_bytes = 63;
constexpr std::size_t max_txt_entry_bytes = 255;
// How many bytes of the device id go into the host label.
constexpr std::size_t host_id_bytes = 8;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 character.
std::string_view cut_at_character(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Looks at the first byte past the cut and backs off while it is a continuation byte: 62 "b"
  // plus a three-byte character with max 63 finds a continuation byte at 63 and ends at 62, before
  // the lead byte.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  return text.substr(0, end);
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

platform::TxtEntry txt_entry(std::string key, std::string_view value) {
  // Room for the value after the key and "=": for "name" that is 255 - 4 - 1 = 250 bytes.
  const std::size_t room = max_txt_entry_bytes - key.size() - 1;
  return {std::move(key), std::string(cut_at_character(value, room))};
}

}  // namespace

std::string host_label_of(std::string_view computer_name) {
  std::string label;
  label.reserve(computer_name.size());
  for (char c : computer_name) {
    if (is_continuation_byte(c)) continue;  // one "-" for the whole character, at its first byte
    // A multibyte character's lead byte is not ASCII, so it becomes one "-": "Café ☕" gives
    // "Caf---" (é, space, ☕).
    label.push_back(is_ascii_alphanumeric(c) ? c : '-');
  }
  if (label.empty()) return std::string(fallback_host_label);
  return label;
}

platform::ServiceDescription describe_service(std::string_view computer_name, std::uint16_t port,
                                              std::string_view device_id) {
  // "abcdefgé-rest" has a continuation byte at index 8, so the prefix is the 7 bytes "abcdefg".
  const std::string_view id_prefix = cut_at_character(device_id, host_id_bytes);
  const std::string label = host_label_of(computer_name);
  // The label is ASCII, so any cut lies on a character boundary.
  const std::string_view fitted_label =
      std::string_view(label).substr(0, max_label_bytes - 1 - id_prefix.size());

  platform::ServiceDescription description;
  // The instance name is the computer name as given, not the label, cut to 63 bytes.
  const std::string_view instance_name = cut_at_character(computer_name, max_label_bytes);
  description.instance_name = std::string(instance_name.empty() ? fallback_instance_name : instance_name);
  description.service_type = std::string(service_type);
  // The first label is the fitted label, "-" and the id prefix: with an 8-byte id at most 54 + 1 +
  // 8 = 63 bytes.
  description.host_name = std::string(fitted_label) + "-" + std::string(id_prefix) + ".local.";
  description.port = port;
  // The TXT name keeps the computer name unchanged, empty included, apart from the 255-byte cut.
  description.txt = {txt_entry("id", device_id), txt_entry("name", computer_name),
                     txt_entry("ver", protocol_version)};
  description.automatic_addresses = true;
  return description;
}

Result<MdnsAdvertisement, std::string> MdnsAdvertisement::start(std::string_view computer_name,
                                                                std::uint16_t port,
                                                                std::string_view device_id,
                                                                const AdvertisementSettings& settings) {
  // Each start asks the factory for a new responder instance.
  auto responder = settings.responder();
  if (!responder) return make_unexpected(std::move(responder.error()));
  const platform::ServiceDescription description = describe_service(computer_name, port, device_id);
  // Taken from the description now, so withdraw can later name the same service.
  std::string full_name = platform::full_name_of(description);
  // A refused registration releases the new instance with the unique_ptr.
  if (auto registered = (*responder)->register_service(description); !registered)
    return make_unexpected(std::move(registered.error()));
  // The responder moves into the advertisement, which from here on owns its release.
  return MdnsAdvertisement(std::move(*responder), std::move(full_name), settings.withdraw_limit);
}

MdnsAdvertisement::MdnsAdvertisement(std::unique_ptr<platform::DnsSdResponder> responder, std::string full_name,
                                     std::chrono::milliseconds withdraw_limit)
    : responder_(std::move(responder)), full_name_(std::move(full_name)), withdraw_limit_(withdraw_limit) {}

// Moving the unique_ptr leaves the source with no responder, so its destructor does nothing.
MdnsAdvertisement::MdnsAdvertisement(MdnsAdvertisement&& other) noexcept
    : responder_(std::move(other.responder_)),
      full_name_(std::move(other.full_name_)),
      withdraw_limit_(other.withdraw_limit_),
      withdrawn_(other.withdrawn_) {}

MdnsAdvertisement& MdnsAdvertisement::operator=(MdnsAdvertisement&& other) noexcept {
  if (this != &other) {
    // The current registration is withdrawn (unless it was already) and its responder freed before
    // this takes the other's place.
    release();
    responder_ = std::move(other.responder_);
    full_name_ = std::move(other.full_name_);
    withdraw_limit_ = other.withdraw_limit_;
    withdrawn_ = other.withdrawn_;
  }
  return *this;
}

MdnsAdvertisement::~MdnsAdvertisement() { release(); }

void MdnsAdvertisement::release() {
  if (!responder_) return;  // moved from
  // Skips a second request when withdraw already ran, as after a rename.
  if (!withdrawn_) withdraw();
  responder_.reset();
}

void MdnsAdvertisement::withdraw() const {
  if (!responder_) return;  // moved from
  // Set before asking, so even a request that fails marks the service withdrawn and release does
  // not ask again.
  withdrawn_ = true;
  auto reply = responder_->unregister_service(full_name_);
  if (!reply) return;  // the responder has stopped
  // The deadline is fixed on the steady clock when the request goes out; any reply, error or
  // time-out from the wait is dropped.
  const auto deadline = std::chrono::steady_clock::now() + withdraw_limit_;
  (void)reply->recv_blocking_until(deadline);
}

}  // namespace corvalin::discovery
