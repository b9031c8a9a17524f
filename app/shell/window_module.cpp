/*
 * Loads the window module with dlopen, finds its C entry symbol and calls it with the shell's
 * asset and origin functions, turning each failed step into an error text.
 */
#include "app/shell/window_module.hpp"

#include <dlfcn.h>

#include "app/shell/bridge.hpp"

namespace corvalin::shell {

Result<std::unique_ptr<WindowBackend>, std::string> load_window_module(const std::filesystem::path& file) {
  std::error_code error;
  // A directory, or a path whose status cannot be read, counts as missing just as an absent file
  // does.
  if (!std::filesystem::is_regular_file(file, error))
    return make_unexpected("the window module " + file.string() + " is missing (it is installed beside the program)");
  // Never closed: the back-end's code and GTK's stay in use until the process ends.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return make_unexpected("the window module cannot be loaded: " + std::string(::dlerror()));
  auto* entry = reinterpret_cast<WindowModuleEntry>(::dlsym(module, window_module_entry));
  if (entry == nullptr)
    return make_unexpected("the window module " + file.string() + " has no entry " + window_module_entry);
  std::string failure;
  const WindowModuleServices services{.serve_asset = &serve_asset, .is_app_origin = &is_app_origin};
  // The entry hands back a raw pointer that this unique_ptr then owns; null means the module wrote
  // its reason into failure.
  std::unique_ptr<WindowBackend> backend(entry(services, &failure));
  if (!backend) return make_unexpected(failure);
  return backend;
}

}  // namespace corvalin::shell
