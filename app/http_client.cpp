#include "app/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// What the write callback collects, and whether it stopped at the cap.
struct Reply {
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  const std::size_t bytes = size * count;
  if (reply.body.size() + bytes > reply.cap) {
    reply.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  reply.body.append(data, bytes);
  return bytes;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::InvalidAddress;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      return HttpError::Kind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::Kind::BodyTooLarge;
    default:
      return HttpError::Kind::Transfer;
  }
}

// Host and path of an address, for the log: never its user name, password or query.
std::pair<std::string, std::string> host_and_path(const std::string& url) {
  std::pair<std::string, std::string> parts;
  CURLU* parsed = curl_url();
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK) parts.first = text;
    curl_free(text);
    text = nullptr;
    if (curl_url_get(parsed, CURLUPART_PATH, &text, 0) == CURLUE_OK) parts.second = text;
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return parts;
}

std::once_flag global_init;
CURLcode global_init_result = CURLE_OK;

support::Task<Result<HttpResponse, HttpError>> send_on_pool(std::shared_ptr<const HttpClient> client, HttpRequest request) {
  // The job and its task are named: g++ 12 may destroy a temporary inside co_await twice.
  auto job = [client = std::move(client), request = std::move(request)] { return client->send_blocking(request); };
  auto pending = support::spawn_blocking(std::move(job));
  auto sent = co_await std::move(pending);
  if (!sent) co_return make_unexpected(HttpError{HttpError::Kind::Transfer, sent.error().reason});
  co_return std::move(*sent);
}

}  // namespace

// The share handle through which every request's handle reuses connections, resolved names and
// TLS sessions, with the locks libcurl asks for.
struct HttpClient::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Shared() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpSettings settings) {
  std::call_once(global_init, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK) return make_unexpected(std::string(curl_easy_strerror(global_init_result)));
  auto shared = std::make_unique<Shared>();
  shared->handle = curl_share_init();
  if (shared->handle == nullptr) return make_unexpected(std::string("out of memory"));
  curl_share_setopt(shared->handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->handle, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const auto code = curl_share_setopt(shared->handle, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
      return make_unexpected(std::string(curl_share_strerror(code)));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(shared)));
}

HttpClient::HttpClient(HttpSettings settings, std::unique_ptr<Shared> shared)
    : settings_(settings), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

support::Task<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  return send_on_pool(shared_from_this(), std::move(request));
}

Result<HttpResponse, HttpError> HttpClient::send_blocking(const HttpRequest& request) const {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return make_unexpected(HttpError{HttpError::Kind::Transfer, "out of memory"});
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) return make_unexpected(HttpError{HttpError::Kind::Transfer, "out of memory"});
    headers.release();
    headers.reset(appended);
  }
  Reply reply{.cap = settings_.max_body_bytes};
  std::array<char, CURL_ERROR_SIZE> detail{};
  const auto total = request.timeout.value_or(settings_.total_timeout);
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_body_bytes));
  if (settings_.stall_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "POST" && (request.method != "GET" || !request.body.empty())) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const auto [host, path] = host_and_path(request.url);
  const auto started = Clock::now();
  const CURLcode code = curl_easy_perform(handle);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (code != CURLE_OK) {
    const auto kind = reply.too_large ? HttpError::Kind::BodyTooLarge : kind_of(code);
    std::string text = detail[0] != '\0' ? std::string(detail.data()) : std::string(curl_easy_strerror(code));
    if (kind == HttpError::Kind::BodyTooLarge) text = "reply body larger than " + std::to_string(reply.cap) + " bytes";
    log::debug(http_target, "http request failed",
               {{"method", request.method}, {"host", host}, {"path", path}, {"error", text}, {"elapsed_ms", elapsed_ms}});
    return make_unexpected(HttpError{kind, std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  log::debug(http_target, "http request",
             {{"method", request.method}, {"host", host}, {"path", path}, {"status", status}, {"elapsed_ms", elapsed_ms}});
  return HttpResponse{status, std::move(reply.body)};
}

}  // namespace corvalin::desktop
