/*
 * Starts the Python fake in its own process group, reads its first output line to learn the port,
 * and from then on drives it only over HTTP. Every public call goes through control(), which sends
 * a GET or POST to a "/_fake/" path using one shared HttpClient. If the spawn, the first line or
 * the client creation fails, the test gets a recorded failure and url_ or control_ stays empty.
 * Later calls then return an empty JSON array instead of touching the network. The destructor
 * kills and reaps the child.
 */
#pragma once

// The fake web API (tools/fake_web_api) as a test's child process on loopback: its address,
// scripted answers, the sign-in finished in the "browser", and the record of every request.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http_client.hpp"
#include "support/ids.hpp"
#include "support/process.hpp"

namespace corvalin::account::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // the exact bytes
};

class FakeWebApi {
 public:
  FakeWebApi() {
    auto child = support::Child::spawn(
        {"python3", {CORVALIN_SOURCE_DIR "/tools/fake_web_api/fake_web_api.py"}, {}}, support::ProcessGroup::Own);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::make_unique<support::Child>(std::move(*child));
    const int out = child_->take_stdout();
    support::LineReader reader(out);
    std::string line;
    if (reader.next(line) == support::LineReader::Status::Line && line.starts_with("listening "))
      url_ = "http://127.0.0.1:" + line.substr(10);
    ::close(out);
    EXPECT_FALSE(url_.empty()) << "the fake web API did not start";
    auto control = desktop::HttpClient::create();
    EXPECT_TRUE(control.has_value());
    if (control) control_ = std::move(*control);
  }
  ~FakeWebApi() {
    // child_ is null when the spawn failed, so there is nothing to stop.
    if (child_) {
      child_->kill();
      (void)child_->wait();
    }
  }

  const std::string& url() const { return url_; }

  // Queues an answer for `path` (see the fake's own description for the keys).
  void script(nlohmann::json answer) { control("POST", "/_fake/script", answer.dump()); }
  void complete_sign_in(std::string name = "Ada", std::string provider = "google") {
    control("POST", "/_fake/complete", nlohmann::json{{"name", name}, {"provider", provider}}.dump());
  }
  void release_held() { control("POST", "/_fake/release", ""); }
  void expire_access() { control("POST", "/_fake/expire_access", ""); }
  // With no fake running, control() returns "[]", so this parses to an empty array rather than
  // throwing.
  nlohmann::json state() { return nlohmann::json::parse(control("GET", "/_fake/state", "")); }

  std::vector<RecordedRequest> requests() {
    std::vector<RecordedRequest> out;
    // The fake reports bodies base64-encoded so any bytes survive JSON; they are decoded back
    // here. A body that does not decode is left empty.
    for (const auto& item : nlohmann::json::parse(control("GET", "/_fake/requests", ""))) {
      RecordedRequest request{item["method"], item["path"], {}, {}};
      for (const auto& [name, value] : item["headers"].items()) request.headers[name] = value;
      const auto body = support::base64_decode(item["body"].get<std::string>());
      if (body) request.body.assign(body->begin(), body->end());
      out.push_back(std::move(request));
    }
    return out;
  }
  // The requests to one path.
  std::vector<RecordedRequest> requests_to(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& request : requests())
      if (request.path == path) out.push_back(std::move(request));
    return out;
  }

 private:
  // Returns the reply body. It returns "[]" when the fake never started or the send failed, which
  // requests() reads as no records; a failed send also adds a test failure naming the path.
  std::string control(const std::string& method, const std::string& path, std::string body) {
    if (!control_ || url_.empty()) return "[]";
    auto reply = control_->send_blocking({.method = method, .url = url_ + path, .body = std::move(body)});
    EXPECT_TRUE(reply.has_value()) << path;
    return reply ? reply->body : "[]";
  }

  std::unique_ptr<support::Child> child_;
  std::string url_;
  std::shared_ptr<desktop::HttpClient> control_;
};

}  // namespace corvalin::account::testing
