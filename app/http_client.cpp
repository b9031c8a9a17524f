/*
 * Sends HTTP requests through libcurl, which load_curl opens and initialises the first time a
 * client is created and keeps for the life of the process. create gives each client one share
 * handle, so the easy handles of its requests reuse connections, resolved names and TLS sessions
 * under per-kind mutexes. send_blocking makes a fresh easy handle for each request, applies the
 * client's limits, gathers the reply body through collect up to the cap, and maps libcurl's result
 * to an HttpResponse or an HttpError. send runs the same call on the blocking pool and keeps the
 * client alive through shared_from_this until it ends.
 */
#include "app/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/shared_library.hpp"

namespace corvalin::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// What the write callback collects, and whether it stopped at the cap.
struct Reply {
  // Bytes received so far; collect refuses any chunk that would take it past cap.
  std::string body;
  // Copied from the client's max_body_bytes; with 0, every non-empty chunk is refused.
  std::size_t cap = 0;
  // Set only by collect, so send_blocking can tell a stop at the cap from any other write error.
  bool too_large = false;
};

// libcurl's write callback, where size times count is the chunk length. A chunk is kept whole or
// not at all: with a cap of 10 and 8 bytes held, a 3-byte chunk is refused and body stays at 8
// bytes.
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

// libcurl, loaded when the first client is made, not with the program: the headless agent never
// maps it nor the TLS, Kerberos, LDAP and SSH libraries it brings. Never unloaded.
struct Curl {
  // Each pointer has the type of the libcurl function of the same name, so calls through it are
  // type-checked as direct calls would be; all stay null until load_curl fills them.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_strerror) share_strerror = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// Loads libcurl and initialises it, once; the text says why it failed.
Result<const Curl*, std::string> load_curl() {
  // A function-local static, so the lambda runs once on the first call, and every later call from
  // any thread sees its result; a failure is kept and never retried.
  static const Result<Curl, std::string> loaded = []() -> Result<Curl, std::string> {
    auto library = support::SharedLibrary::open("libcurl.so.4");
    if (!library) return make_unexpected(library.error());
    Curl curl;
    library->find("curl_global_init", curl.global_init);
    library->find("curl_easy_strerror", curl.easy_strerror);
    library->find("curl_share_init", curl.share_init);
    library->find("curl_share_setopt", curl.share_setopt);
    library->find("curl_share_strerror", curl.share_strerror);
    library->find("curl_share_cleanup", curl.share_cleanup);
    library->find("curl_easy_init", curl.easy_init);
    library->find("curl_easy_cleanup", curl.easy_cleanup);
    library->find("curl_easy_setopt", curl.easy_setopt);
    library->find("curl_easy_perform", curl.easy_perform);
    library->find("curl_easy_getinfo", curl.easy_getinfo);
    library->find("curl_slist_append", curl.slist_append);
    library->find("curl_slist_free_all", curl.slist_free_all);
    library->find("curl_url", curl.url);
    library->find("curl_url_set", curl.url_set);
    library->find("curl_url_get", curl.url_get);
    library->find("curl_url_cleanup", curl.url_cleanup);
    library->find("curl_free", curl.free);
    // The results of the find calls are not looked at one by one; complete is the one check made
    // before any pointer is called.
    if (auto complete = library->complete(); !complete) return make_unexpected(complete.error());
    // curl_global_init runs here, once and before any handle exists, and its error code is turned
    // into text with easy_strerror.
    if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return make_unexpected(std::string(curl.easy_strerror(code)));
    }
    return curl;
  }();
  if (!loaded) return make_unexpected(loaded.error());
  // Points into the static, which lives until the program ends, so clients may hold the pointer
  // for as long as they live.
  return &*loaded;
}

// Sorts libcurl's codes into the caller's error kinds; every code not listed, the write error from
// collect included, falls to Transfer.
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
std::pair<std::string, std::string> host_and_path(const Curl& curl, const std::string& url) {
  std::pair<std::string, std::string> parts;
  // If curl_url returns null, or the address does not parse, both parts stay empty and the log
  // lines still go out.
  CURLU* parsed = curl.url();
  if (parsed != nullptr && curl.url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl.url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK) parts.first = text;
    // text is reset to null after each free, so a failed path get does not leave the host's
    // pointer to be freed again.
    curl.free(text);
    text = nullptr;
    if (curl.url_get(parsed, CURLUPART_PATH, &text, 0) == CURLUE_OK) parts.second = text;
    curl.free(text);
  }
  curl.url_cleanup(parsed);
  return parts;
}

// Holding the client by shared pointer keeps it alive while the job runs on the pool. A failure of
// the pool itself, not of the request, comes back as a Transfer error carrying the pool's reason.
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
  // Borrowed from load_curl's static; the destructor calls through it to free the share handle.
  const Curl* curl = nullptr;
  CURLSH* handle = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so a request resolving a name
  // does not wait on one taking a connection.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: shared and exclusive requests both take the mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  // create can return with handle still null after share_init fails; there is then nothing to
  // free.
  ~Shared() {
    if (handle != nullptr) curl->share_cleanup(handle);
  }
};

// Each client has its own share handle, so two clients reuse nothing between them. The lock
// functions and user data are set before any kind of data is shared. If sharing any of the three
// kinds fails, an error is returned and the unique_ptr frees the handle.
Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpSettings settings) {
  auto loaded = load_curl();
  if (!loaded) return make_unexpected(loaded.error());
  const Curl& curl = **loaded;
  auto shared = std::make_unique<Shared>();
  shared->curl = &curl;
  shared->handle = curl.share_init();
  if (shared->handle == nullptr) return make_unexpected(std::string("out of memory"));
  curl.share_setopt(shared->handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl.share_setopt(shared->handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The user data is the Shared object itself, whose address stays fixed because it lives on the
  // heap and only its pointer moves into the client.
  curl.share_setopt(shared->handle, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const auto code = curl.share_setopt(shared->handle, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
      return make_unexpected(std::string(curl.share_strerror(code)));
    }
  }
  // new is used rather than make_shared because the constructor is private.
  return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(shared)));
}

// The view is built with length 3 so that NUL is one of the three bytes searched for, rather than
// the point where the literal ends.
bool fits_in_a_header(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpClient::HttpClient(HttpSettings settings, std::unique_ptr<Shared> shared)
    : settings_(settings), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

support::Task<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  return send_on_pool(shared_from_this(), std::move(request));
}

// Each call makes its own easy handle and header list, and unique_ptrs free both on every return
// path, so concurrent calls share only the client's share handle.
Result<HttpResponse, HttpError> HttpClient::send_blocking(const HttpRequest& request) const {
  const Curl& curl = *shared_->curl;
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy) return make_unexpected(HttpError{HttpError::Kind::Transfer, "out of memory"});
  // Starts empty: slist_append with a null list begins a new one.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl.slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // Every header is checked before anything is sent, so one bad header fails the whole request
    // with InvalidHeader.
    if (!fits_in_a_header(name) || !fits_in_a_header(value))
      return make_unexpected(HttpError{HttpError::Kind::InvalidHeader, "a request header holds a line break or a NUL"});
    const std::string line = name + ": " + value;
    curl_slist* appended = curl.slist_append(headers.get(), line.c_str());
    // On failure the list built so far is still owned by headers and is freed on return.
    if (appended == nullptr) return make_unexpected(HttpError{HttpError::Kind::Transfer, "out of memory"});
    // release comes before reset so the unique_ptr does not free the old head, which is still part
    // of the list that was returned.
    headers.release();
    headers.reset(appended);
  }
  // The cap applies twice: collect stops at it, and MAXFILESIZE below lets libcurl refuse a reply
  // whose declared size already passes it.
  Reply reply{.cap = settings_.max_body_bytes};
  // libcurl writes its message here on failure; the buffer starts zero-filled, so an empty first
  // byte means it wrote nothing.
  std::array<char, CURL_ERROR_SIZE> detail{};
  // A per-request timeout replaces only the total limit, for example 500 ms in place of 12000 ms;
  // the connect limit stays the client's.
  const auto total = request.timeout.value_or(settings_.total_timeout);
  CURL* handle = easy.get();
  curl.easy_setopt(handle, CURLOPT_SHARE, shared_->handle);
  curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  // Keeps libcurl from using signals for its timeouts, which it must not do when called from
  // several threads.
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl.easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_body_bytes));
  // Only a positive stall_timeout sets this: fewer than 1 byte per second for stall_timeout
  // seconds ends the transfer, for example 60 seconds for the updater.
  if (settings_.stall_timeout.count() > 0) {
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout.count()));
  }
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, detail.data());
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // POST always sends its body, even an empty one, and any other method with a non-empty body
  // sends it as post fields. libcurl does not copy POSTFIELDS, and request.body stays in place
  // until perform returns.
  if (request.method == "POST" || !request.body.empty()) {
    curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  }
  // Post fields make libcurl send POST, so every other method with a body needs the custom verb. A
  // plain GET needs none, while a GET with a body is sent as GET with post fields.
  if (request.method != "POST" && (request.method != "GET" || !request.body.empty())) {
    curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Parsed before the transfer so the log lines below carry host and path, never the query or
  // credentials.
  const auto [host, path] = host_and_path(curl, request.url);
  const auto started = Clock::now();
  const CURLcode code = curl.easy_perform(handle);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  long status = 0;
  // status stays 0 when no reply arrived; that tells a capped reply apart from a failure before
  // any status line.
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Either stop counts as too large: collect's refusal, or libcurl's own check against
  // MAXFILESIZE.
  const bool too_large = reply.too_large || code == CURLE_FILESIZE_EXCEEDED;
  if (code != CURLE_OK && too_large && status > 0) {
    // The reply came; only its body went past the cap. The caller sees the status and a body it
    // must not decode.
    log::debug(http_target, "http reply body over the cap",
               {{"method", request.method}, {"host", host}, {"path", path}, {"status", status}, {"elapsed_ms", elapsed_ms}});
    return HttpResponse{.status = status, .body = {}, .body_too_large = true};
  }
  if (code != CURLE_OK) {
    // Without a status, a capped body becomes BodyTooLarge, and its text names the cap, for
    // example reply body larger than 4194304 bytes, instead of libcurl's write-error text.
    const auto kind = too_large ? HttpError::Kind::BodyTooLarge : kind_of(code);
    std::string text = detail[0] != '\0' ? std::string(detail.data()) : std::string(curl.easy_strerror(code));
    if (kind == HttpError::Kind::BodyTooLarge) text = "reply body larger than " + std::to_string(reply.cap) + " bytes";
    log::debug(http_target, "http request failed",
               {{"method", request.method}, {"host", host}, {"path", path}, {"error", text}, {"elapsed_ms", elapsed_ms}});
    return make_unexpected(HttpError{kind, std::move(text)});
  }
  log::debug(http_target, "http request",
             {{"method", request.method}, {"host", host}, {"path", path}, {"status", status}, {"elapsed_ms", elapsed_ms}});
  // Every status, 3xx, 4xx and 5xx included, comes back as success; only the transfer's own result
  // makes an error.
  return HttpResponse{.status = status, .body = std::move(reply.body)};
}

}  // namespace corvalin::desktop
