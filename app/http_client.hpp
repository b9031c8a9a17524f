#pragma once

// The one HTTP client of the web API and the maker's other servers: libcurl, run on the blocking
// pool. Redirects are never followed (a 3xx is handed back like any reply), TLS certificates and
// host names are always verified, only http and https are spoken, a reply body is kept only up
// to the cap (the cap stays: a server cannot make the program hold any amount), and nothing is ever printed. Headers and bodies are never logged.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::desktop {

inline constexpr std::string_view http_target = "corvalin_desktop_lib::http";

struct HttpSettings {
  std::chrono::milliseconds total_timeout{12000};  // a whole request, connection included
  std::chrono::milliseconds connect_timeout{8000};
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  std::chrono::seconds stall_timeout{0};  // a transfer moving no byte for this long ends; 0: never
};

// The web API client's limits (account requests, single telemetry events).
inline constexpr HttpSettings web_api_http_settings{};
// The telemetry task's own client.
inline constexpr HttpSettings telemetry_http_settings{.total_timeout = std::chrono::milliseconds(3000),
                                                      .connect_timeout = std::chrono::milliseconds(2000)};

// The updater's client: a package may take long on a slow line, but not stand still.
inline constexpr HttpSettings update_http_settings{.total_timeout = std::chrono::minutes(30),
                                                   .connect_timeout = std::chrono::seconds(15),
                                                   .max_body_bytes = std::size_t{512} * 1024 * 1024,
                                                   .stall_timeout = std::chrono::seconds(60)};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"authorization", "Bearer ..."}
  std::string body;                                          // sent when not empty or the method is POST
  std::optional<std::chrono::milliseconds> timeout;          // replaces the client's total time limit
};

// Whether `text` may stand in a request header: no carriage return, line feed or NUL, which would
// end the header line (and let what follows pose as further headers).
bool fits_in_a_header(std::string_view text);

struct HttpResponse {
  long status = 0;
  std::string body;
  // The reply arrived but its body was larger than the cap: `body` is incomplete and must not be
  // read (a reply that cannot be read, not a service that cannot be reached).
  bool body_too_large = false;
};

struct HttpError {
  enum class Kind {
    InvalidAddress,  // not an http or https address
    InvalidHeader,   // a header name or value that does not fit in a header (nothing was sent)
    Connect,         // no connection (refused, name unknown, connect time-out)
    TimedOut,        // the total time limit passed
    Tls,             // handshake or certificate failure
    BodyTooLarge,    // the reply body is larger than the cap and no status had arrived
    Transfer,        // anything else on the way
  };
  Kind kind;
  std::string text;  // the library's description
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // The error is the library's text when it cannot be set up.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>, std::string> create(HttpSettings settings = web_api_http_settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends on the blocking pool; the awaiting task resumes on its own executor. Any thread.
  [[nodiscard]] support::Task<Result<HttpResponse, HttpError>> send(HttpRequest request) const;
  // Sends on the calling thread, which it blocks for at most the time limit. Any thread.
  [[nodiscard]] Result<HttpResponse, HttpError> send_blocking(const HttpRequest& request) const;

  const HttpSettings& settings() const { return settings_; }

  struct Shared;

 private:
  HttpClient(HttpSettings settings, std::unique_ptr<Shared> shared);
  const HttpSettings settings_;
  const std::unique_ptr<Shared> shared_;  // connections, names and TLS sessions reused across requests
};

}  // namespace corvalin::desktop
