/*
 * Simulates the audio devices behind the CoreAudio interface: a mutex-guarded map of devices keyed
 * by object id, plus the default output, injected failures and read counters. Each CoreAudio call
 * takes the mutex, then checks in turn that the object exists, that has_locked reports the
 * property, and whether a failure was injected for that object, selector and call, before it
 * touches the device. The *_locked helpers run under a lock their caller already holds and never
 * take it themselves. The test-facing setters change the same state without the range checks of
 * set_property_data, and audio_from_json builds an instance from a world file section.
 */
#include "platform/sim/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace corvalin::platform::sim {

namespace {

// Copies value into the caller's buffer and, on success, shrinks data_size to the bytes written; a
// larger buffer is accepted, so an 8-byte buffer given a std::uint32_t comes back with data_size
// 4. A null buffer or a smaller one leaves both data and data_size untouched.
template <class T>
AudioStatus write_value(const T& value, std::uint32_t& data_size, void* data) {
  if (data == nullptr || data_size < sizeof(T)) return audio::bad_property_size;
  std::memcpy(data, &value, sizeof(T));
  data_size = sizeof(T);
  return audio::ok;
}

// Unlike write_value, this demands the exact size: a std::uint32_t mute flag sent with data_size 8
// yields nullopt, which set_property_data turns into bad_property_size.
template <class T>
std::optional<T> read_value(std::uint32_t data_size, const void* data) {
  if (data == nullptr || data_size != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, data, sizeof(T));
  return value;
}

// These are the selectors that set_property_data treats as a float level in 0 to 1; on the main
// element both of them write the same main volume.
bool is_volume_selector(std::uint32_t selector) {
  return selector == audio::virtual_main_volume || selector == audio::volume_scalar;
}

}  // namespace

// Both channels start at the main volume, so the rule that the main volume equals the loudest
// channel holds from the start.
SimAudioDevice SimAudioDevice::speakers(std::string name, float volume, bool muted) {
  SimAudioDevice device;
  device.name = std::move(name);
  device.volume = volume;
  device.muted = muted;
  device.channels = {{1, volume}, {2, volume}};
  return device;
}

// The main volume is the louder channel, so left 0.3 and right 0.7 give 0.7, which is what
// set_channel_locked would compute; the preferred stereo pair keeps its default of 1 and 2.
SimAudioDevice SimAudioDevice::channels_only(std::string name, float left, float right) {
  SimAudioDevice device;
  device.name = std::move(name);
  device.volume = std::max(left, right);
  device.virtual_main = false;
  device.main_scalar = false;
  device.mute_control = false;
  device.channels = {{1, left}, {2, right}};
  return device;
}

// With the channels and the preferred pair cleared and all three flags false, has_locked reports
// no output property for this device; the volume of 1.0 shows only through device() and describe.
SimAudioDevice SimAudioDevice::fixed_level(std::string name) {
  SimAudioDevice device;
  device.name = std::move(name);
  device.volume = 1.0f;
  device.virtual_main = false;
  device.main_scalar = false;
  device.mute_control = false;
  device.channels.clear();
  device.preferred_stereo.reset();
  return device;
}

// The returned pointer points into devices_, so it is valid only while the lock is held and the
// device is not erased.
const SimAudioDevice* SimAudio::find_locked(AudioObjectId id) const {
  auto found = devices_.find(id);
  return found == devices_.end() ? nullptr : &found->second;
}

SimAudioDevice* SimAudio::find_locked(AudioObjectId id) {
  auto found = devices_.find(id);
  return found == devices_.end() ? nullptr : &found->second;
}

// Decides whether a property exists, the gate every CoreAudio call passes before any failure
// injection or data access. The system object answers only the default output device, at global
// scope on the main element, and devices answer only in output scope. For volume_scalar, the main
// element needs main_scalar while any other element needs that channel, so a channels_only device
// answers element 1 but not the main element.
bool SimAudio::has_locked(AudioObjectId object, const AudioPropertyAddress& address) const {
  if (object == audio::system_object) {
    return address.selector == audio::default_output_device && address.scope == audio::scope_global &&
           address.element == audio::main_element;
  }
  const SimAudioDevice* device = find_locked(object);
  if (device == nullptr || address.scope != audio::scope_output) return false;
  const bool main = address.element == audio::main_element;
  switch (address.selector) {
    case audio::virtual_main_volume:
      return main && device->virtual_main;
    case audio::volume_scalar:
      return main ? device->main_scalar : device->channels.contains(address.element);
    case audio::preferred_stereo_channels:
      return main && device->preferred_stereo.has_value();
    case audio::mute:
      return main && device->mute_control;
    default:
      return false;
  }
}

// Returns the status injected by fail for exactly this object, selector and call; other calls on
// the same property are unaffected.
std::optional<AudioStatus> SimAudio::failure_locked(AudioObjectId object, std::uint32_t selector,
                                                    AudioCall call) const {
  auto found = failures_.find({object, selector, call});
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

bool SimAudio::has_property(AudioObjectId object, const AudioPropertyAddress& address) const {
  std::lock_guard lock(mutex_);
  return has_locked(object, address);
}

AudioStatus SimAudio::is_property_settable(AudioObjectId object, const AudioPropertyAddress& address,
                                           bool& settable) const {
  std::lock_guard lock(mutex_);
  // The checks run in a fixed order: unknown object, then missing property, then injected failure.
  // A failure injected on a property the device lacks is therefore never returned.
  if (object != audio::system_object && find_locked(object) == nullptr) return audio::bad_object;
  if (!has_locked(object, address)) return audio::unknown_property;
  if (auto status = failure_locked(object, address.selector, AudioCall::IsSettable)) return *status;
  if (object == audio::system_object) {
    settable = false;  // the default device is the user's choice, not ours
  } else {
    // Settable unless set_read_only marked the selector; the mark covers every element of that
    // selector.
    settable = !find_locked(object)->read_only.contains(address.selector);
  }
  return audio::ok;
}

AudioStatus SimAudio::get_property_data(AudioObjectId object, const AudioPropertyAddress& address,
                                        std::uint32_t& data_size, void* data) const {
  std::lock_guard lock(mutex_);
  if (object != audio::system_object && find_locked(object) == nullptr) return audio::bad_object;
  if (!has_locked(object, address)) return audio::unknown_property;
  if (auto status = failure_locked(object, address.selector, AudioCall::Get)) return *status;

  // This is the status for a selector without a case below, but has_locked admits only the four
  // selectors handled there.
  AudioStatus status = audio::unspecified_error;
  if (object == audio::system_object) {
    status = write_value<std::uint32_t>(default_output_, data_size, data);
  } else {
    const SimAudioDevice& device = *find_locked(object);
    switch (address.selector) {
      case audio::virtual_main_volume:
        status = write_value<float>(device.volume, data_size, data);
        break;
      case audio::volume_scalar:
        // at cannot throw here, because has_locked already confirmed that the channel exists for a
        // non-main element.
        status = write_value<float>(
            address.element == audio::main_element ? device.volume : device.channels.at(address.element), data_size,
            data);
        break;
      case audio::preferred_stereo_channels:
        // has_locked already confirmed that preferred_stereo holds a value, so the dereference has
        // been checked.
        status = write_value<std::array<std::uint32_t, 2>>(*device.preferred_stereo, data_size, data);
        break;
      case audio::mute:
        status = write_value<std::uint32_t>(device.muted ? 1 : 0, data_size, data);
        break;
      default:
        break;
    }
  }
  // Only successful reads are counted, per selector and across all objects; reads_ is mutable so
  // that this const method can update it.
  if (status == audio::ok) ++reads_[address.selector];
  return status;
}

AudioStatus SimAudio::set_property_data(AudioObjectId object, const AudioPropertyAddress& address,
                                        std::uint32_t data_size, const void* data) {
  std::lock_guard lock(mutex_);
  if (object != audio::system_object && find_locked(object) == nullptr) return audio::bad_object;
  if (!has_locked(object, address)) return audio::unknown_property;
  if (auto status = failure_locked(object, address.selector, AudioCall::Set)) return *status;
  // The system object's only property, the default output, is refused here even without an
  // injected failure; tests change it through set_default_output.
  if (object == audio::system_object) return audio::illegal_operation;

  SimAudioDevice& device = *find_locked(object);
  // Read-only is checked after the injected failure, so an injected Set failure wins over
  // illegal_operation.
  if (device.read_only.contains(address.selector)) return audio::illegal_operation;
  if (is_volume_selector(address.selector)) {
    auto level = read_value<float>(data_size, data);
    if (!level) return audio::bad_property_size;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too;
    // 1.5 and -0.1 are refused, while 0 and 1 are accepted.
    if (!(*level >= 0.0f && *level <= 1.0f)) return audio::illegal_operation;
    if (address.element == audio::main_element) {
      set_main_locked(device, *level);
    } else {
      set_channel_locked(device, address.element, *level);
    }
    return audio::ok;
  }
  if (address.selector == audio::mute) {
    auto flag = read_value<std::uint32_t>(data_size, data);
    if (!flag) return audio::bad_property_size;
    // Any nonzero value mutes, so a written 2 reads back as 1 from get_property_data.
    device.muted = *flag != 0;
    return audio::ok;
  }
  return audio::illegal_operation;  // the preferred stereo channels are the user's choice
}

// A change of the main volume drags every channel with it: setting 0.3 on a device with channels
// at 0.5 and 0.8 leaves all three values at 0.3.
void SimAudio::set_main_locked(SimAudioDevice& device, float volume) {
  device.volume = volume;
  for (auto& [channel, level] : device.channels) level = volume;
}

void SimAudio::set_channel_locked(SimAudioDevice& device, std::uint32_t channel, float volume) {
  device.channels[channel] = volume;
  float loudest = volume;
  for (const auto& [number, level] : device.channels) loudest = std::max(loudest, level);
  device.volume = loudest;
}

// Ids come from a counter that only grows, so a removed device's id is never handed out again. The
// first device added while there is no default becomes the default.
AudioObjectId SimAudio::add_device(SimAudioDevice device) {
  std::lock_guard lock(mutex_);
  const AudioObjectId id = next_id_++;
  devices_.emplace(id, std::move(device));
  if (default_output_ == audio::no_object) default_output_ = id;
  return id;
}

void SimAudio::remove_device(AudioObjectId id) {
  std::lock_guard lock(mutex_);
  devices_.erase(id);
  // No other device is promoted; default_output_ stays no_object until set_default_output or the
  // next add_device.
  if (default_output_ == id) default_output_ = audio::no_object;
}

bool SimAudio::set_default_output(AudioObjectId id) {
  std::lock_guard lock(mutex_);
  // no_object is allowed and clears the default. Any other id must name a present device;
  // otherwise nothing changes and the call returns false.
  if (id != audio::no_object && find_locked(id) == nullptr) return false;
  default_output_ = id;
  return true;
}

AudioObjectId SimAudio::default_output() const {
  std::lock_guard lock(mutex_);
  return default_output_;
}

std::optional<AudioObjectId> SimAudio::find_device(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // devices_ is ordered by id, so when names repeat, the lowest id, which is the earliest added,
  // is found.
  for (const auto& [id, device] : devices_) {
    if (device.name == name) return id;
  }
  return std::nullopt;
}

std::optional<SimAudioDevice> SimAudio::device(AudioObjectId id) const {
  std::lock_guard lock(mutex_);
  const SimAudioDevice* device = find_locked(id);
  if (device == nullptr) return std::nullopt;
  // The result is a copy, so later changes to the device do not show in it and edits to it do not
  // reach the simulation.
  return *device;
}

std::vector<AudioObjectId> SimAudio::device_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<AudioObjectId> ids;
  // The ids come out in ascending order, which is the order of devices_.
  for (const auto& [id, device] : devices_) ids.push_back(id);
  return ids;
}

// Unknown ids are ignored silently and no range check is made, unlike in set_property_data.
void SimAudio::set_volume(AudioObjectId id, float volume) {
  std::lock_guard lock(mutex_);
  if (SimAudioDevice* device = find_locked(id)) set_main_locked(*device, volume);
}

void SimAudio::set_channel_volume(AudioObjectId id, std::uint32_t channel, float volume) {
  std::lock_guard lock(mutex_);
  if (SimAudioDevice* device = find_locked(id)) set_channel_locked(*device, channel, volume);
}

void SimAudio::set_muted(AudioObjectId id, bool muted) {
  std::lock_guard lock(mutex_);
  if (SimAudioDevice* device = find_locked(id)) device->muted = muted;
}

// Marks apply per selector, so making volume_scalar read-only blocks the main element and every
// channel alike.
void SimAudio::set_read_only(AudioObjectId id, std::uint32_t selector, bool read_only) {
  std::lock_guard lock(mutex_);
  SimAudioDevice* device = find_locked(id);
  if (device == nullptr) return;
  if (read_only) {
    device->read_only.insert(selector);
  } else {
    device->read_only.erase(selector);
  }
}

void SimAudio::fail(AudioObjectId object, std::uint32_t selector, AudioCall call, AudioStatus status) {
  std::lock_guard lock(mutex_);
  // Replaces any status injected earlier for the same object, selector and call.
  failures_[{object, selector, call}] = status;
}

void SimAudio::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::uint64_t SimAudio::reads(std::uint32_t selector) const {
  std::lock_guard lock(mutex_);
  auto found = reads_.find(selector);
  return found == reads_.end() ? 0 : found->second;
}

// With one device named Speakers at 0.5, unmuted and the default, this gives: audio: 1 output
// device, default "Speakers" (volume 0.50, not muted).
std::string SimAudio::describe() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  out << "audio: " << devices_.size() << (devices_.size() == 1 ? " output device" : " output devices");
  if (const SimAudioDevice* device = find_locked(default_output_)) {
    out << ", default \"" << device->name << "\" (volume " << std::fixed << std::setprecision(2) << device->volume
        << (device->muted ? ", muted)" : ", not muted)");
  } else {
    out << ", no default output";
  }
  return out.str();
}

// The first rule broken ends parsing with "audio: " followed by the rule's text, and the partly
// built instance is dropped.
Result<std::shared_ptr<SimAudio>, std::string> audio_from_json(const nlohmann::json& section) {
  auto fail = [](std::string what) { return make_unexpected("audio: " + std::move(what)); };
  if (!section.is_object()) return fail("the section is an object");
  auto audio = std::make_shared<SimAudio>();
  // Holds the id of the entry marked default; it stays empty when no entry is marked, which leaves
  // add_device's choice of the first device in place.
  std::optional<AudioObjectId> chosen_default;
  for (const auto& [key, devices] : section.items()) {
    if (key != "devices") return fail("unknown key " + key);
    if (!devices.is_array()) return fail("\"devices\" is an array");
    for (const auto& entry : devices) {
      if (!entry.is_object()) return fail("each device is an object");
      std::string name;
      float volume = 0.5f;
      bool muted = false;
      bool is_default = false;
      std::string controls = "main";
      for (const auto& [field, value] : entry.items()) {
        if (field == "name" && value.is_string()) {
          name = value.get<std::string>();
        } else if (field == "volume" && value.is_number()) {
          volume = value.get<float>();
          if (!(volume >= 0.0f && volume <= 1.0f)) return fail("\"volume\" lies within 0 to 1");
        } else if (field == "muted" && value.is_boolean()) {
          muted = value.get<bool>();
        } else if (field == "default" && value.is_boolean()) {
          is_default = value.get<bool>();
        } else if (field == "controls" && value.is_string()) {
          controls = value.get<std::string>();
        } else {
          return fail("unknown or mistyped device key " + field);
        }
      }
      if (name.empty()) return fail("each device has a \"name\"");
      // This is checked before controls is validated, so a muted entry with an unknown controls
      // value reports this rule rather than the controls rule.
      if (muted && controls != "main") return fail("only a device with \"controls\": \"main\" can be muted");
      SimAudioDevice device;
      if (controls == "main") {
        device = SimAudioDevice::speakers(name, volume, muted);
      } else if (controls == "channels") {
        // Both channels get the entry's volume, so the main volume that device() reports equals
        // that volume.
        device = SimAudioDevice::channels_only(name, volume, volume);
      } else if (controls == "none") {
        // The entry's volume is ignored here; a fixed-level device always has volume 1.0.
        device = SimAudioDevice::fixed_level(name);
      } else {
        return fail("\"controls\" is one of \"main\", \"channels\", \"none\"");
      }
      // Devices are added in file order, so the first entry gets first_device_id and becomes the
      // default unless another entry is marked.
      const AudioObjectId id = audio->add_device(std::move(device));
      if (is_default) {
        if (chosen_default) return fail("more than one default device");
        chosen_default = id;
      }
    }
  }
  // The id came from add_device above, so set_default_output accepts it.
  if (chosen_default) audio->set_default_output(*chosen_default);
  return audio;
}

}  // namespace corvalin::platform::sim
