#include "app/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cstdlib>

#include "app/json_log.hpp"
#include "app/tests/sandbox.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t body_cap = 1000;

// A small HTTP/1.1 server on 127.0.0.1 with one answer per path; it remembers what it was sent.
class TestServer {
 public:
  TestServer() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  std::vector<std::string> paths_seen() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::string authorization_seen() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, asio::use_awaitable);
      const std::string path(request.target());
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        authorization_ = std::string(request[http::field::authorization]);
      }
      http::response<http::string_body> response(http::status::ok, request.version());
      if (path == "/stall") {
        asio::steady_timer never(socket.get_executor(), 60s);
        co_await never.async_wait(asio::use_awaitable);
      } else if (path == "/unauthorized") {
        response.result(http::status::unauthorized);
        response.body() = R"({"error":"unauthorized"})";
      } else if (path == "/unavailable") {
        response.result(http::status::service_unavailable);
        response.body() = "down";
      } else if (path == "/redirect") {
        response.result(http::status::found);
        response.set(http::field::location, "/ok");
        response.body() = "moved";
      } else if (path == "/at-cap") {
        response.body() = std::string(body_cap, 'a');
      } else if (path == "/big") {
        response.body() = std::string(body_cap + 1, 'b');
      } else if (path == "/big-chunked") {
        response.chunked(true);
        response.body() = std::string(50 * body_cap, 'c');
      } else {
        response.body() = "hello " + request.body();
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::use_awaitable);
      if (!request.keep_alive()) break;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::string authorization_;
  std::jthread thread_;  // depends on: io_, acceptor_
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);  // the test server is reached directly, whatever the machine says
    auto created = HttpClient::create({.max_body_bytes = body_cap});
    ASSERT_TRUE(created.has_value()) << created.error();
    client_ = *created;
  }

  Result<HttpResponse, HttpError> send(HttpRequest request) { return runtime_.block_on(client_->send(std::move(request))); }

  TestServer server_;
  support::Runtime runtime_{2};
  std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, RepliesOfEveryStatusComeBackWithTheirBodies) {
  struct Case {
    std::string path;
    std::string method;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/ok", "POST", 200, "hello {\"state\":\"s\"}"},
      {"/unauthorized", "GET", 401, R"({"error":"unauthorized"})"},
      {"/unavailable", "POST", 503, "down"},
      {"/at-cap", "GET", 200, std::string(body_cap, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request{.method = c.method, .url = server_.url(c.path)};
    if (c.method == "POST") request.body = R"({"state":"s"})";
    auto reply = send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST_F(HttpClientTest, ARedirectIsHandedBackNotFollowed) {
  auto reply = send({.url = server_.url("/redirect")});
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->body, "moved");
  EXPECT_EQ(server_.paths_seen(), std::vector<std::string>{"/redirect"});
}

TEST_F(HttpClientTest, AStalledServerIsCutAtTheRequestsTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto reply = send({.url = server_.url("/stall"), .timeout = 300ms});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::TimedOut) << reply.error().text;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
}

TEST_F(HttpClientTest, TheClientsOwnTimeLimitAppliesWithoutOne) {
  auto created = HttpClient::create({.total_timeout = 200ms, .connect_timeout = 100ms});
  ASSERT_TRUE(created.has_value());
  auto reply = runtime_.block_on((*created)->send({.url = server_.url("/stall")}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::TimedOut);
}

TEST_F(HttpClientTest, ABodyLargerThanTheCapIsAReplyWhoseBodyCannotBeRead) {
  for (std::string path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    auto reply = send({.url = server_.url(path)});
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body_too_large);
    EXPECT_TRUE(reply->body.empty());
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "not an address"}) {
    SCOPED_TRACE(url);
    auto reply = send({.url = url});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::InvalidAddress) << reply.error().text;
  }
}

TEST_F(HttpClientTest, AHeaderThatWouldBreakItsLineIsNeverSent) {
  struct Case {
    std::string name;
    std::pair<std::string, std::string> header;
  };
  const Case cases[] = {
      {"CR LF in the value", {"authorization", "Bearer tok\r\nX-Injected: yes"}},
      {"LF in the value", {"authorization", "Bearer tok\nX-Injected: yes"}},
      {"CR in the value", {"authorization", "Bearer tok\rX-Injected: yes"}},
      {"NUL in the value", {"authorization", std::string("Bearer tok\0x", 12)}},
      {"CR LF in the name", {"x-a: 1\r\nx-b", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send({.url = server_.url("/me"), .headers = {{"accept", "application/json"}, c.header}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::InvalidHeader) << reply.error().text;
  }
  EXPECT_TRUE(server_.paths_seen().empty());
  // The same request with a header that fits goes out.
  auto reply = send({.url = server_.url("/me"), .headers = {{"authorization", "Bearer tok"}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(server_.authorization_seen(), "Bearer tok");
}

TEST_F(HttpClientTest, NoConnectionIsAConnectError) {
  std::string url;
  {
    asio::io_context io;
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
  }
  auto reply = send({.url = url});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Connect) << reply.error().text;
}

TEST_F(HttpClientTest, ABearerTokenReachesTheServerButNoLogAndNotStderr) {
  const std::string token = "tok-7f3a9c1e5b2d";
  testkit::Sandbox sandbox;
  auto writer = testkit::open_log_writer(sandbox.root(), std::chrono::system_clock::now());
  ASSERT_TRUE(writer.has_value());
  auto sink = std::make_shared<JsonLinesSink>(*LogFilter::parse("trace"), *writer);
  log::add_sink(sink);
  log::ScopedCapture capture;  // TRACE for the facade meanwhile
  ::testing::internal::CaptureStderr();

  auto reply = send({.url = server_.url("/me"), .headers = {{"authorization", "Bearer " + token}}});
  auto failed = send({.url = server_.url("/stall"), .headers = {{"authorization", "Bearer " + token}}, .timeout = 100ms});

  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  log::remove_sink(sink);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(server_.authorization_seen(), "Bearer " + token);

  const auto log_text = testkit::read_file((*writer)->current_path());
  EXPECT_NE(log_text.find("http request"), std::string::npos) << "the requests are logged at debug";
  EXPECT_NE(log_text.find("http request failed"), std::string::npos);
  EXPECT_EQ(log_text.find(token), std::string::npos) << log_text;
  EXPECT_EQ(stderr_text.find(token), std::string::npos) << stderr_text;
  for (const auto& record : capture->records()) {
    for (const auto& field : record.fields) EXPECT_EQ(log::to_text(field.value).find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace corvalin::desktop
