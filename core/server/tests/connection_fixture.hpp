#pragma once

// The control server on 127.0.0.1 for tests: ServerShared of the server fixture behind a real
// listener, and phones that connect, pair and log in over real sockets.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/server/listener.hpp"
#include "core/server/testing/test_phone.hpp"
#include "core/server/tests/server_fixture.hpp"
#include "support/runtime.hpp"

namespace corvalin::server::test {

using testing::TestPhone;
using nlohmann::json;

class ConnectionFixture : public ServerFixture {
 protected:
  ~ConnectionFixture() override { serving_.reset(); }

  // Starts the listener; tests that change the limits call it themselves first.
  void serve(ServerLimits limits = {}) {
    auto serving = runtime_.block_on(bind_and_serve(shared_, 0, limits));
    ASSERT_TRUE(serving) << serving.error().message();
    port_ = serving->local_address.port();
    serving_.emplace(std::move(*serving));
  }

  std::unique_ptr<TestPhone> phone(testing::PhoneOptions options = {}) {
    if (!serving_) serve();
    auto connected = TestPhone::connect(port_, std::move(options));
    EXPECT_TRUE(connected) << connected.error();
    return connected ? std::move(*connected) : nullptr;
  }

  // A connection as the Bluetooth bridge makes it: the Bluetooth path with the server's secret.
  std::unique_ptr<TestPhone> bridge_connection() {
    return phone({.path = std::string(bluetooth_path), .headers = {{std::string(bridge_secret_header), shared_->bridge_secret}}});
  }

  static json pair_request(const std::string& device_id, const std::string& name = "Pixel") {
    return {{"type", "pair_request"}, {"device_id", device_id}, {"device_name", name}, {"method", "desktop_approval"},
            {"platform", "android"}};
  }
  static json hello(const std::string& token) {
    return {{"type", "hello"}, {"device_id", "d"}, {"device_name", ""}, {"protocol_version", 1}, {"token", token}};
  }

  // Asks to pair and has the user allow it; the token the phone received ("" when none came).
  std::string pair(TestPhone& phone, const std::string& device_id, const std::string& name = "Pixel") {
    phone.send(pair_request(device_id, name));
    const auto pending = phone.receive_type("pair_pending");
    if (!pending) return "";
    EXPECT_TRUE(shared_->decide_pairing(pending->at("request_id").get<std::string>(), true));
    const auto ok = phone.receive_type("pair_ok");
    return ok ? ok->at("token").get<std::string>() : "";
  }

  // A paired phone, logged in on a connection of its own, its snapshot already read.
  std::unique_ptr<TestPhone> logged_in_phone(const std::string& device_id, testing::PhoneOptions options = {}) {
    auto pairing = phone();
    const std::string token = pair(*pairing, device_id);
    pairing.reset();
    const bool reading = options.reading;
    auto logged_in = phone(std::move(options));
    logged_in->send(hello(token));
    if (reading) {
      EXPECT_TRUE(logged_in->receive_type("hello_ok"));
      EXPECT_TRUE(logged_in->receive_type("state"));
    }
    return logged_in;
  }

  // The phone still gets an answer.
  static bool answers(TestPhone& phone) {
    return phone.send(json{{"type", "ping"}}) && phone.receive_type("pong").has_value();
  }

  support::Runtime runtime_{4};
  std::optional<ServingListener> serving_;
  std::uint16_t port_ = 0;
};

}  // namespace corvalin::server::test
