#pragma once

// A system library opened when it is first needed instead of with the program, so that a mode of
// the program that never needs it (the headless agent) maps neither it nor the libraries it
// brings. Its functions are looked up by name into pointers typed from the library's own header
// (`decltype(&::curl_easy_init)`). The library stays loaded until the process ends.

#include <string>

#include "support/result.hpp"

namespace corvalin::support {

class SharedLibrary {
 public:
  // Opens `file`, a library as the loader searches for it ("libcurl.so.4"); the loader's text on
  // failure.
  [[nodiscard]] static Result<SharedLibrary, std::string> open(std::string file);

  // Looks `name` up into `function` (null when it is missing; `complete` names the first one).
  template <typename Function>
  void find(const char* name, Function& function) {
    function = reinterpret_cast<Function>(lookup(name));
  }

  // Fails, naming the library and the first function not found, when a `find` missed.
  [[nodiscard]] Result<void, std::string> complete() const;

 private:
  SharedLibrary(std::string file, void* handle) : file_(std::move(file)), handle_(handle) {}
  void* lookup(const char* name);

  std::string file_;
  void* handle_ = nullptr;
  std::string missing_;
};

}  // namespace corvalin::support
