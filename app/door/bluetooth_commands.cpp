/*
 * Registers two world commands on the simulated radio: one switches its power and reports what a
 * scanning phone would see, the other performs one ATT read or write as a named phone. The central
 * command checks every argument before it touches the radio. It then runs the phone's request on
 * the blocking pool and turns a failed blocking task or a central error into error text. Answers
 * carry the ATT result code as an integer and any bytes read as lower-case hex.
 */
#include "app/door/bluetooth_commands.hpp"

#include <charconv>

#include "core/bluetooth/gatt.hpp"
#include "support/ids.hpp"
#include "support/runtime.hpp"

namespace corvalin::door {

namespace {

using Radio = std::shared_ptr<platform::sim::SimBluetoothRadio>;

// Decodes two characters at a time, and an odd length is refused first so no pair runs past the
// end. Example: "0aFF" gives {0x0a, 0xff}, but "0g" fails because from_chars stops after the '0',
// so `end` is pair + 1, not pair + 2. An empty text gives an empty vector.
Result<std::vector<std::uint8_t>, std::string> from_hex(const std::string& text) {
  const auto refuse = make_unexpected(std::string("argument `value_hex` must be pairs of hexadecimal digits"));
  if (text.size() % 2 != 0) return refuse;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // from_chars takes digits only: no sign, no white space, no "0x".
    std::uint8_t value = 0;
    const char* pair = text.data() + i;
    const auto [end, error] = std::from_chars(pair, pair + 2, value, 16);
    if (error != std::errc{} || end != pair + 2) return refuse;
    bytes.push_back(value);
  }
  return bytes;
}

// {"local_name", "services"} of what a scanning phone sees, or null.
Json advertising_json(const platform::sim::SimBluetoothRadio& radio) {
  // Without an advertisement the answer's `advertising` member is JSON null.
  const auto advertisement = radio.advertisement();
  if (!advertisement) return nullptr;
  Json services = Json::array();
  for (const auto& uuid : advertisement->services) services.push_back(platform::uuid_text(uuid));
  return Json{{"local_name", advertisement->local_name}, {"services", std::move(services)}};
}

support::Task<Answer> world_bluetooth(Radio radio, Json arguments) {
  // Only a present `powered` changes the radio; without it the command only reports. A present
  // value that is not a boolean is refused before anything changes.
  if (optional_argument(arguments, "powered")) {
    auto powered = bool_argument(arguments, "powered");
    if (!powered) co_return make_unexpected(std::move(powered.error()));
    radio->set_powered(*powered);
  }
  co_return Json{{"powered", radio->powered()}, {"advertising", advertising_json(*radio)}};
}

// A NotConnected error gets its own text, and every other central error is reported as the ATT
// time-out. On success the result code is cast to int and `value` is hex-encoded, so a write
// answers value_hex "".
template <class Answer_>
Answer central_answer(const platform::sim::CentralResult<Answer_>& answer, std::vector<std::uint8_t> value) {
  if (!answer) {
    return make_unexpected(std::string(answer.error() == platform::sim::CentralError::NotConnected
                                           ? "the phone is not connected"
                                           : "no answer within the ATT time-out"));
  }
  return Json{{"result", static_cast<int>(answer->result)}, {"value_hex", support::hex_lower(value)}};
}

support::Task<Answer> world_central(Radio radio, Json arguments) {
  auto central = string_argument(arguments, "central");
  if (!central) co_return make_unexpected(std::move(central.error()));
  auto op = string_argument(arguments, "op");
  if (!op) co_return make_unexpected(std::move(op.error()));
  // These two are checked by hand because only their presence is optional; a negative or
  // fractional offset fails is_number_unsigned.
  const auto encrypted = optional_argument(arguments, "encrypted");
  if (encrypted && !encrypted->is_boolean()) co_return make_unexpected(std::string("argument `encrypted` must be a boolean"));
  const auto offset = optional_argument(arguments, "offset");
  if (offset && !offset->is_number_unsigned()) co_return make_unexpected(std::string("argument `offset` must be a number"));
  const auto uuids = *bluetooth::parse_gatt_uuids();
  // Without `encrypted` the phone counts as paired.
  auto phone = radio->central(*central, encrypted ? encrypted->get<bool>() : true);
  const std::uint64_t at = offset ? offset->get<std::uint64_t>() : 0;

  if (*op == "read") {
    // Built outside the co_await: g++ 12 may destroy a capturing temporary inside one twice.
    auto reading = support::spawn_blocking([phone, uuids, at] { return phone.read(uuids.read_characteristic, at); });
    // `read` fails only when the blocking task itself failed; a central error is still inside it
    // and goes to central_answer, which gets the value only when the central result succeeded.
    auto read = co_await std::move(reading);
    if (!read) co_return make_unexpected(std::move(read.error().reason));
    co_return central_answer(*read, *read ? (*read)->value : std::vector<std::uint8_t>{});
  }
  if (*op == "write") {
    auto value_hex = string_argument(arguments, "value_hex");
    if (!value_hex) co_return make_unexpected(std::move(value_hex.error()));
    // Decoded before spawning, so a bad value_hex never reaches the phone; the bytes then move
    // into the lambda.
    auto value = from_hex(*value_hex);
    if (!value) co_return make_unexpected(std::move(value.error()));
    auto writing = support::spawn_blocking(
        [phone, uuids, at, value = std::move(*value)] { return phone.write(uuids.write_characteristic, value, at); });
    auto written = co_await std::move(writing);
    if (!written) co_return make_unexpected(std::move(written.error().reason));
    co_return central_answer(*written, {});
  }
  // A missing `op` already failed above; this answers any other text.
  co_return make_unexpected(std::string("argument `op` must be \"read\" or \"write\""));
}

}  // namespace

// Both commands go through add_world, so they ignore the client, and registering either name a
// second time ends the process in DoorRegistry::add.
void add_bluetooth_commands(DoorRegistry& registry, Radio radio) {
  registry.add_world("world_bluetooth", radio, &world_bluetooth);
  registry.add_world("world_central", radio, &world_central);
}

}  // namespace corvalin::door
