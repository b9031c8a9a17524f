/*
 * Assembles the application context from build-time constants, and parses and orders semantic
 * versions. build_application_context fills the configuration, product info, default icon and
 * resolved command permissions, and points the context at the given asset table.
 * run_on_context_thread runs such a build on a thread with a set stack size and waits for it,
 * returning the context or a failure that says whether the thread could not start.
 */
#include "app/shell/context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace corvalin::shell {

namespace {

// The 32 x 32 default window icon: the product's mark as raw RGBA pixels, drawn here rather than
// stored (a filled ring in the brand colour on transparency).
const WindowIcon& default_window_icon() {
  // Built once on first use; the zero-initialised buffer leaves every pixel outside the ring fully
  // transparent.
  static const WindowIcon icon = [] {
    WindowIcon pixels{};
    for (std::size_t y = 0; y < window_icon_side; ++y) {
      for (std::size_t x = 0; x < window_icon_side; ++x) {
        // 15.5 is the middle of a 32-pixel row (indices 0 to 31), so the ring is centred; pixels
        // whose squared distance lies between 8*8 and 15*15 are painted.
        const double dx = static_cast<double>(x) - 15.5;
        const double dy = static_cast<double>(y) - 15.5;
        const double r2 = dx * dx + dy * dy;
        unsigned char* p = &pixels[(y * window_icon_side + x) * 4];
        if (r2 <= 15.0 * 15.0 && r2 >= 8.0 * 8.0) {
          p[0] = 0x2b, p[1] = 0x6c, p[2] = 0xe8, p[3] = 0xff;
        }
      }
    }
    return pixels;
  }();
  return icon;
}

Result<std::uint64_t, std::string> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, trailing characters, overflow and leading zeros: "0" passes, "01" does
  // not.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
    return make_unexpected("invalid version number: " + std::string(text));
  return value;
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above one with it, so 1.0.0 > 1.0.0-rc.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    const bool na = !pa.empty() && pa.find_first_not_of("0123456789") == std::string_view::npos;
    const bool nb = !pb.empty() && pb.find_first_not_of("0123456789") == std::string_view::npos;
    int c = 0;
    // Numeric identifiers compare by length, then by digits, so "10" > "9"; a numeric identifier
    // ranks below an alphanumeric one, and two alphanumeric ones compare as bytes.
    if (na && nb) c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
    else if (na != nb) c = na ? -1 : 1;
    else c = pa.compare(pb);
    if (c != 0) return c < 0 ? -1 : 1;
    // When one side runs out of identifiers while the other goes on, the shorter ranks lower: "rc"
    // < "rc.1".
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // The build metadata takes no part in the ordering.
  return compare_pre_release(pre_release, other.pre_release) <=> 0;
}

Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // '+' is split off before '-', so a '-' in the build metadata stays there: "1.2.3-rc.1+x-y"
  // gives pre-release "rc.1" and build "x-y".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return make_unexpected("invalid version: expected three numbers");
    auto number = parse_number(text.substr(0, dot));
    if (!number) return make_unexpected(number.error());
    *fields[i] = *number;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

const SettingsWindowConfig* ApplicationConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

const nlohmann::ordered_json* ApplicationConfig::plugin_settings(std::string_view name) const {
  const auto it = plugins.find(name);
  return it == plugins.end() ? nullptr : &*it;
}

Result<ApplicationContext, std::string> build_application_context(const EmbeddedAssetMap& assets) {
  // A malformed build-time version fails before any field is filled.
  auto version = parse_semantic_version(CORVALIN_PRODUCT_VERSION);
  if (!version) return make_unexpected(version.error());
  ApplicationContext context;
  ApplicationConfig& config = context.config;
  config.product_name = "Corvalin";
  config.version = CORVALIN_PRODUCT_VERSION;
  config.identifier = "com.corvalin.desktop";
  config.windows.push_back(SettingsWindowConfig{});
  config.dev_server_url = "http://localhost:1420/";
  config.frontend_folder = "../dist";
  config.packaging = PackagingSettings{
      {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
      "10.13", true, "14.0", 24, "1"};
  config.plugins = nlohmann::ordered_json::object();
  config.plugins["updater"] = nlohmann::ordered_json{{"endpoints", nlohmann::ordered_json::array({CORVALIN_UPDATE_MANIFEST_URL})},
                                                     {"pubkey", CORVALIN_UPDATE_PUBKEY}};
  // The context keeps only a pointer, so `assets` must outlive it.
  context.assets = &assets;
  context.default_window_icon = &default_window_icon();
  context.package_info = ProductInfo{"Corvalin", std::move(*version), "Corvalin", "Corvalin desktop agent",
                                     "corvalin-desktop"};
  context.permission_catalog = &permission_catalog();
  context.command_permissions = resolve_capability(permission_catalog(), settings_capability());
  return context;
}

Result<ApplicationContext, ContextFailure> run_on_context_thread(
    const std::function<Result<ApplicationContext, std::string>()>& build) {
  // The job lives on the caller's stack; the join below keeps it alive until the thread has
  // written its result.
  struct Job {
    const std::function<Result<ApplicationContext, std::string>()>* build;
    std::optional<Result<ApplicationContext, std::string>> result;
  } job{&build, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, context_thread_stack_bytes);
  pthread_t thread{};
  if (error == 0) {
    // The capture-less lambda converts to the plain function pointer pthread_create takes.
    error = pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
          auto* j = static_cast<Job*>(raw);
          pthread_setname_np(pthread_self(), "corvalin-context");
          j->result = (*j->build)();
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attributes);
  // true marks that the build never ran, whether setting the stack size or creating the thread
  // failed.
  if (error != 0)
    return make_unexpected(ContextFailure{true, "unable to create thread with 8MiB stack: " + std::string(std::strerror(error))});
  pthread_join(thread, nullptr);
  // The thread has set the result before the join returns; false marks that the build itself
  // returned an error.
  if (!*job.result) return make_unexpected(ContextFailure{false, std::move(job.result->error())});
  return std::move(**job.result);
}

}  // namespace corvalin::shell
