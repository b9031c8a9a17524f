#pragma once

// The fake update host (tools/fake_update_host.py) on loopback, serving the files of a folder of
// the test; ended by its process id with the test.

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/config/tests/sandbox.hpp"
#include "support/process.hpp"

namespace corvalin::update::testing {

class UpdateHost {
 public:
  UpdateHost() {
    auto child = support::Child::spawn({PYTHON_PROGRAM, {UPDATE_HOST_SCRIPT, files_.root().string()}, {}});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return;
    child_ = std::make_unique<support::Child>(std::move(*child));
    const int out = child_->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    port_ = line;
    EXPECT_FALSE(port_.empty()) << "the update host did not start";
  }
  ~UpdateHost() {
    if (child_) {
      child_->kill();
      (void)child_->wait();
    }
  }

  std::string url(const std::string& name) const { return "http://127.0.0.1:" + port_ + "/" + name; }
  void put(const std::string& name, const std::string& content) const { files_.write(name, content); }
  // Holds the answers for `name` until release().
  void hold(const std::string& name) const { files_.write(name + ".hold", ""); }
  void release(const std::string& name) const { std::filesystem::remove(files_.root() / (name + ".hold")); }
  std::string requests() const { return config::testing::Sandbox::read(files_.root() / "requests.log"); }

 private:
  config::testing::Sandbox files_;
  std::unique_ptr<support::Child> child_;
  std::string port_;
};

}  // namespace corvalin::update::testing
