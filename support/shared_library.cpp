#include "support/shared_library.hpp"

#include <dlfcn.h>

namespace corvalin::support {

Result<SharedLibrary, std::string> SharedLibrary::open(std::string file) {
  // Never closed: functions and objects of the library stay in use until the process ends.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return make_unexpected(std::string(::dlerror()));
  return SharedLibrary(std::move(file), handle);
}

void* SharedLibrary::lookup(const char* name) {
  void* found = ::dlsym(handle_, name);
  if (found == nullptr && missing_.empty()) missing_ = name;
  return found;
}

Result<void, std::string> SharedLibrary::complete() const {
  if (!missing_.empty()) return make_unexpected(file_ + " has no " + missing_);
  return {};
}

}  // namespace corvalin::support
