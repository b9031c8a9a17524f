// The account against the fake web API on loopback: sign-in, the account check with its renewal,
// sign-out, the saved session's failures (a scripted store), and the single telemetry events.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/account/account_check.hpp"
#include "app/account/saved_session.hpp"
#include "app/account/sign_in.hpp"
#include "app/account/tests/fake_web_api.hpp"
#include "app/account/tests/scripted_store.hpp"
#include "app/account/web_api.hpp"
#include "support/runtime.hpp"

namespace corvalin::account {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebApi;
using testing::ScriptedStore;

// Records the addresses it is asked to open; can be made to fail.
class RecordingOpener final : public shell::UrlOpener {
 public:
  // The address is recorded before `fail_` is checked, so a failed open still appears in opened().
  // The tests count opened() to see whether the opener was reached at all. The mutex is there
  // because the runtime's tasks call this while the test thread reads the list.
  Result<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (fail_) return make_unexpected(std::string("no browser"));
    return {};
  }
  // Returns a copy made under the lock, so the caller can look at it while a running task appends.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // The setting holds for every later open until it is set back to false.
  void fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  // Mutable so that the const opened() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

// A clock the test moves.
struct TestClock {
  // The count sits behind a shared_ptr so that copies of the clock share it. env() copies clock_
  // into its `now` lambda, so advance() on the fixture's clock moves the time seen by every
  // environment, made before or after.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(1'000'000);
  // Builds a time point straight from the raw count, in steady_clock's own units. advance(600s)
  // therefore moves now() by exactly 600 s, whatever the clock's period.
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks->load()));
  }
  // fetch_add keeps concurrent advances from losing counts. A call such as advance(1ns) converts
  // implicitly into steady_clock::duration, which std::chrono allows only when that duration is at
  // least as fine as nanoseconds.
  void advance(std::chrono::steady_clock::duration by) { ticks->fetch_add(by.count()); }
};

using Poll = Result<bool, std::string>;
using Fetched = Result<std::optional<User>, std::string>;

::testing::AssertionResult succeeded(const Result<void, std::string>& result) {
  // Turns a void Result into a gtest assertion, so a failure prints the error text.
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error();
}

// The exact stored text after the fake's first sign-in: accessToken before refreshToken, no
// spaces. Tests compare it as a string, so key order and spacing matter.
const std::string tokens_1 = R"({"accessToken":"access-1","refreshToken":"refresh-1"})";

class AccountTest : public ::testing::Test {
 protected:
  // Every test starts against the fake. make_state may be called again later, and it replaces
  // state_ as a whole.
  AccountTest() { make_state(fake_.url()); }

  // A new AppState drops the in-memory tokens and any waiting sign-in, while store_ and the fake
  // keep theirs. A nullopt base is the state with no web API.
  void make_state(std::optional<std::string> base, desktop::HttpSettings settings = desktop::web_api_http_settings) {
    auto http = desktop::HttpClient::create(settings);
    EXPECT_TRUE(http.has_value());
    state_ = std::make_shared<desktop::AppState>(std::move(base), std::move(*http));
  }

  // A fresh environment on each call, but store_, opener_ and the clock's counter are shared, so
  // each call sees what the others left. The fixed facts make the telemetry body predictable:
  // "14.5" is expected back as "14.5.0".
  std::shared_ptr<const AccountEnvironment> env() {
    auto env = std::make_shared<AccountEnvironment>();
    env->store = store_;
    env->opener = opener_;
    env->app_version = "0.2.1";
    env->facts = {.os_product_version = [] { return std::optional<std::string>("14.5"); },
                  .first_preferred_language = [] { return std::optional<std::string>("pt-BR"); }};
    env->now = [clock = clock_] { return clock.now(); };
    return env;
  }

  template <class T>
  T run(support::Task<T> task) {
    // Blocks the test thread until the task completes on the runtime.
    return runtime_.block_on(std::move(task));
  }

  Result<void, std::string> begin(Provider provider = Provider::Google) { return run(begin_login(state_, env(), provider)); }
  Result<bool, std::string> poll() { return run(poll_login(state_, env())); }
  // Reads under the account lock, so it waits for any task that still holds the lock.
  bool has_pending() { return run(pending_of(state_)); }
  std::optional<Tokens> tokens() { return run(tokens_of(state_)); }
  // Reads the item under the key the code under test uses: service "Corvalin", account the fake's
  // URL.
  std::optional<std::string> saved() { return store_->get("Corvalin", fake_.url()); }

  // A signed-in client: the fake's account and its pair in memory and in the store.
  void sign_in() {
    // A failed ASSERT here returns only from sign_in; gtest records the failure and the calling
    // test goes on.
    ASSERT_TRUE(begin());
    fake_.complete_sign_in("Ada", "google");
    auto polled = poll();
    ASSERT_TRUE(polled.has_value()) << polled.error();
    // Both checks are needed: a poll can succeed and still answer false when the browser step is
    // not finished.
    ASSERT_TRUE(*polled);
  }

  // fetch_account needs the locked client, so the helper takes the lock first.
  Result<std::optional<User>, std::string> fetch() { return run(fetch_with_lock(state_, store_)); }

  static support::Task<void> replace_http(std::shared_ptr<desktop::AppState> state, desktop::HttpSettings settings) {
    // lock() gives an awaitable. The guard it yields lives to the end of the coroutine, so other
    // tasks wait until the client is swapped.
    auto locking = state->account.lock();
    auto client = co_await std::move(locking);
    // Later requests from this state use the new settings. The exchange test uses this to make a
    // held reply time out quickly.
    client->http_client = *desktop::HttpClient::create(settings);
  }
  // The result is whether the event counted as delivered; the tests expect false when nothing is
  // sent, or on a non-2xx answer.
  static support::Task<bool> send_with_lock(std::shared_ptr<desktop::AppState> state, telemetry::TelemetryContext context,
                                            std::string event, std::optional<telemetry::MembershipStatus> membership,
                                            bool token) {
    auto locking = state->account.lock();
    auto client = co_await std::move(locking);
    auto sending = telemetry::send_desktop_event(*client, std::move(context), std::move(event), membership, token);
    co_return co_await std::move(sending);
  }
  static support::Task<bool> pending_of(std::shared_ptr<desktop::AppState> state) {
    auto locking = state->account.lock();
    auto client = co_await std::move(locking);
    // True while a begun sign-in waits to be collected.
    co_return client->pending_login.has_value();
  }
  static support::Task<std::optional<Tokens>> tokens_of(std::shared_ptr<desktop::AppState> state) {
    auto locking = state->account.lock();
    auto client = co_await std::move(locking);
    co_return client->tokens;
  }
  static support::Task<Result<std::optional<User>, std::string>> fetch_with_lock(std::shared_ptr<desktop::AppState> state,
                                                                                std::shared_ptr<CredentialStore> store) {
    auto locking = state->account.lock();
    auto client = co_await std::move(locking);
    auto fetching = fetch_account(*client, std::move(store));
    co_return co_await std::move(fetching);
  }

  // Members are destroyed in reverse order, so state_ goes first and the runtime last.
  support::Runtime runtime_{2};
  FakeWebApi fake_;
  // Shared by every env() and untouched by make_state, so saved items outlive a new state. Tests
  // use this to make the next check read from the store.
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  TestClock clock_;
  std::shared_ptr<desktop::AppState> state_;
};

TEST_F(AccountTest, ASignInSendsExactBodiesOpensTheProviderAndSavesThePair) {
  ASSERT_TRUE(begin());
  const auto starts = fake_.requests_to("/auth/start");
  ASSERT_EQ(starts.size(), 1u);
  const auto start = nlohmann::json::parse(starts[0].body);
  const std::string login_state = start["state"];
  // 43 characters from the URL-safe base64 alphabet with no padding, the length 32 bytes encode
  // to: 256 bits / 6 bits per character, rounded up.
  EXPECT_EQ(login_state.size(), 43u);
  EXPECT_EQ(login_state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The body is compared as text, so key order (provider, then state) and the lack of spaces are
  // part of what is checked.
  EXPECT_EQ(starts[0].body, R"({"provider":"google","state":")" + login_state + R"("})");
  EXPECT_EQ(starts[0].method, "POST");
  EXPECT_EQ(starts[0].headers.at("content-type"), "application/json");
  // Starting a sign-in carries no bearer, even when one would be at hand.
  EXPECT_EQ(starts[0].headers.count("authorization"), 0u);
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://accounts.google.com/signin?state=" + login_state});

  // Not finished in the browser: false, still waiting.
  EXPECT_EQ(poll(), Poll(false));
  fake_.complete_sign_in("Ada", "google");
  EXPECT_EQ(poll(), Poll(true));
  // Covers both exchanges, the unfinished poll and the finished one; each sends only the same
  // state.
  for (const auto& exchange : fake_.requests_to("/auth/exchange")) {
    EXPECT_EQ(exchange.body, R"({"state":")" + login_state + R"("})");
    EXPECT_EQ(exchange.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(saved(), tokens_1);
  EXPECT_EQ(tokens(), (Tokens{"access-1", "refresh-1"}));
  EXPECT_FALSE(has_pending());
  // No agent runs: no "desktop_login" is sent.
  EXPECT_TRUE(fake_.requests_to("/telemetry/events").empty());
  // The finished sign-in is collected once.
  EXPECT_EQ(poll(), make_unexpected(std::string("Sign-in cancelled.")));
}

TEST_F(AccountTest, BeginLoginAnswersEachStartOutcomeWithItsText) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string text;
  };
  const Case cases[] = {
      {"503", {{"status", 503}}, "This sign-in provider is not configured yet. You can continue as a guest."},
      {"500", {{"status", 500}}, "Couldn't start sign-in."},
      {"404", {{"status", 404}}, "Couldn't start sign-in."},
      {"302 not followed", {{"status", 302}, {"body", "moved"}}, "Invalid sign-in response."},
      {"no url", {{"status", 200}, {"body", R"({"address":"https://accounts.google.com/"})"}}, "Invalid sign-in response."},
      {"trailing text", {{"status", 200}, {"body", R"({"url":"https://accounts.google.com/"} x)"}}, "Invalid sign-in response."},
      {"http", {{"status", 200}, {"json", {{"url", "http://accounts.google.com/x"}}}}, "Invalid sign-in address."},
      {"other host", {{"status", 200}, {"json", {{"url", "https://accounts.google.com.evil.example/x"}}}}, "Invalid sign-in address."},
      {"the other provider's host", {{"status", 200}, {"json", {{"url", "https://appleid.apple.com/x"}}}}, "Invalid sign-in address."},
      {"user name", {{"status", 200}, {"json", {{"url", "https://me@accounts.google.com/x"}}}}, "Invalid sign-in address."},
      {"password", {{"status", 200}, {"json", {{"url", "https://:pw@accounts.google.com/x"}}}}, "Invalid sign-in address."},
      {"not an address", {{"status", 200}, {"json", {{"url", "accounts.google.com"}}}}, "Invalid sign-in address."},
  };
  // Each case scripts the next /auth/start answer, then begins once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json answer = c.answer;
    answer["path"] = "/auth/start";
    fake_.script(answer);
    EXPECT_EQ(begin(), make_unexpected(c.text));
    // No failed start leaves a sign-in waiting.
    EXPECT_FALSE(has_pending());
  }
  // The opener was never reached across all cases, so every address check comes before opening.
  EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(AccountTest, TheBrowserIsGivenTheSignInAddressAsItWasChecked) {
  struct Case {
    std::string name;
    std::string url;     // as the web API sends it
    std::string opened;  // as the parser that checked it writes it out
  };
  const Case cases[] = {
      // The host is compared in lower case; a port and a path are fine.
      {"host in capitals, a port, a query, a fragment", "https://Accounts.Google.COM:8443/o/auth?x=1#f",
       "https://accounts.google.com:8443/o/auth?x=1#f"},
      {"a leading blank", " https://accounts.google.com/x", "https://accounts.google.com/x"},
      {"a leading tab", "\thttps://accounts.google.com/x", "https://accounts.google.com/x"},
      {"a tab in the scheme", "ht\ttps://accounts.google.com/x", "https://accounts.google.com/x"},
      {"a backslash after the host", "https://accounts.google.com\\@evil.example/x",
       "https://accounts.google.com/@evil.example/x"},
      {"no slashes after the scheme", "https:accounts.google.com/x", "https://accounts.google.com/x"},
      {"blanks and quotes in the query and the fragment", "https://accounts.google.com/o?q=a b'c\"#f g'",
       "https://accounts.google.com/o?q=a%20b%27c%22#f%20g'"},
  };
  // Each case scripts a start answer whose address passes the check but is written differently
  // from how the parser writes it out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script({{"path", "/auth/start"}, {"json", {{"url", c.url}}}});
    // Measures growth, so each case looks only at its own open.
    const auto opened_before = opener_->opened().size();
    EXPECT_TRUE(begin());
    ASSERT_EQ(opener_->opened().size(), opened_before + 1);
    // Compared with the parser's output, not the received text. For instance, the backslash
    // becomes a slash, so the host stays the provider's.
    EXPECT_EQ(opener_->opened().back(), c.opened);
  }
}

TEST_F(AccountTest, BeginLoginWithoutABrowserOrAServiceLeavesNothingWaiting) {
  // Here the start succeeds and opening fails. The sign-in that waits is dropped as well.
  opener_->fail(true);
  EXPECT_EQ(begin(Provider::Apple), make_unexpected(std::string("Couldn't open your browser. Please try again.")));
  EXPECT_FALSE(has_pending());

  // A new state pointed at a port with no listener; the request fails to connect, not with a
  // status.
  make_state("http://127.0.0.1:1");  // nothing listens there
  EXPECT_EQ(begin(), make_unexpected(std::string("Couldn't reach the sign-in service.")));
  EXPECT_FALSE(has_pending());
}

TEST_F(AccountTest, WithoutAWebApiNothingIsSentAndThereIsNoAccount) {
  // No base address at all: the state without a web API.
  make_state(std::nullopt);
  const std::string not_configured(not_configured_text);
  EXPECT_EQ(begin(), make_unexpected(not_configured));
  // With nothing begun, a poll answers as if cancelled.
  EXPECT_EQ(poll(), make_unexpected(std::string("Sign-in cancelled.")));
  EXPECT_EQ(fetch(), (Fetched(std::nullopt)));
  // A check with no web API succeeds and simply publishes no account.
  EXPECT_TRUE(succeeded(run(refresh_and_publish_account(state_, env()))));
  EXPECT_EQ(run(logout(state_, env())), make_unexpected(not_configured));
  // None of the calls above reached the fake.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AccountTest, ExchangeOutcomesKeepOrEndTheWaitingSignIn) {
  ASSERT_TRUE(begin());
  // No reply: still waiting, and the next poll exchanges the same state again.
  fake_.script({{"path", "/auth/exchange"}, {"status", 200}, {"hold", true}});
  // With the shorter limits the held exchange times out in 300 ms instead of the default wait.
  run(replace_http(state_, {.total_timeout = 300ms, .connect_timeout = 300ms}));
  EXPECT_EQ(poll(), make_unexpected(std::string("Couldn't reach the sign-in service. Please try again.")));
  // A timeout is not an end: the sign-in still waits with the same state.
  EXPECT_TRUE(has_pending());
  fake_.release_held();
  // The next exchange is answered normally; the user has not finished, so the answer is false.
  EXPECT_EQ(poll(), Poll(false));

  // A 400 ends it; the next poll finds nothing.
  fake_.script({{"path", "/auth/exchange"}, {"status", 400}});
  EXPECT_EQ(poll(), make_unexpected(std::string("Sign-in expired or was cancelled. Please try again.")));
  EXPECT_EQ(poll(), make_unexpected(std::string("Sign-in cancelled.")));

  // A session whose token keys sit inside "user" does not decode, and ends it too.
  ASSERT_TRUE(begin());
  // The token keys belong at the top level. Nested inside "user", the top level lacks them and
  // decoding fails.
  fake_.script({{"path", "/auth/exchange"},
                {"body", R"({"user":{"name":"A","provider":"google","accessToken":"a","refreshToken":"r"}})"}});
  EXPECT_EQ(poll(), make_unexpected(std::string("Invalid sign-in response.")));
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(saved(), std::nullopt);

  // A token that would break out of its header line is no token: refused, nothing saved.
  const std::string breaking_tokens[] = {"tok\r\nX-Injected: yes", "tok\nX-Injected: yes", std::string("tok\0x", 5)};
  for (const std::string& token : breaking_tokens) {
    // dump() escapes the control characters, so the trace line stays readable.
    SCOPED_TRACE(nlohmann::json(token).dump());
    ASSERT_TRUE(begin());
    fake_.script({{"path", "/auth/exchange"},
                  {"json", {{"user", {{"name", "Ada"}, {"provider", "google"}}}, {"accessToken", token}, {"refreshToken", "r"}}}});
    EXPECT_EQ(poll(), make_unexpected(std::string("Invalid sign-in response.")));
    EXPECT_FALSE(has_pending());
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_EQ(tokens(), std::nullopt);
  }
  // No failed exchange went on to ask for the account.
  EXPECT_TRUE(fake_.requests_to("/me").empty());
}

TEST_F(AccountTest, ASignInWaitsSixHundredSecondsAndNoLonger) {
  ASSERT_TRUE(begin());
  // Exactly 600 s after begin: still within the limit, so the poll exchanges and answers false.
  clock_.advance(600s);
  EXPECT_EQ(poll(), Poll(false));
  // One nanosecond past the limit. The poll ends the sign-in without asking the fake, so only the
  // first exchange is counted.
  clock_.advance(1ns);
  EXPECT_EQ(poll(), make_unexpected(std::string("Sign-in expired. Please try again.")));
  EXPECT_EQ(poll(), make_unexpected(std::string("Sign-in cancelled.")));
  EXPECT_EQ(fake_.requests_to("/auth/exchange").size(), 1u);
}

TEST_F(AccountTest, ACancelDuringTheExchangeUndoesTheSavedSession) {
  ASSERT_TRUE(begin());
  fake_.complete_sign_in();
  // Overrides the finished sign-in's answer with a held one carrying known tokens, so the logout
  // body can be checked.
  fake_.script({{"path", "/auth/exchange"},
                {"hold", true},
                {"json", {{"user", {{"name", "Ada"}, {"provider", "apple"}}}, {"accessToken", "a-9"}, {"refreshToken", "r-9"}}}});
  // The poll runs on the runtime while the test thread goes on.
  auto polling = runtime_.spawn(poll_login(state_, env()));
  // Wait until the exchange is at the fake, then cancel while it is held there.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits on the real clock, not TestClock, for at most 20 s until the exchange has reached the
  // fake.
  while (fake_.requests_to("/auth/exchange").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The cancel is spawned while the exchange is held, so the tokens arrive only after cancel was
  // asked for.
  auto cancelling = runtime_.spawn(cancel_login(state_));
  fake_.release_held();
  auto polled = polling.wait();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(*polled, make_unexpected(std::string("Sign-in cancelled.")));
  ASSERT_TRUE(cancelling.wait().has_value());
  // The pair from that late exchange is kept neither in the store nor in memory, and its refresh
  // token is revoked with one logout.
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(tokens(), std::nullopt);
  const auto logouts = fake_.requests_to("/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"refreshToken":"r-9"})");
  EXPECT_EQ(logouts[0].headers.at("content-type"), "application/json");
}

TEST_F(AccountTest, TheCheckRenewsARefusedTokenAndEndsAGoneSession) {
  sign_in();
  const auto me = fetch();
  ASSERT_TRUE(me.has_value()) << me.error();
  EXPECT_EQ(*me, (User{"Ada", Provider::Google}));
  const auto gets = fake_.requests_to("/me");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].headers.at("authorization"), "Bearer access-1");
  EXPECT_TRUE(gets[0].body.empty());
  // The GET goes out with no body and without content-length or content-type headers.
  EXPECT_EQ(gets[0].headers.count("content-length") + gets[0].headers.count("content-type"), 0u);

  // 401: renewed with the refresh token; the new pair in memory and in the store.
  fake_.expire_access();
  EXPECT_EQ(fetch(), (Fetched(User{"Ada", Provider::Google})));
  const auto refreshes = fake_.requests_to("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"refresh-1"})");
  EXPECT_EQ(tokens(), (Tokens{"access-2", "refresh-2"}));
  EXPECT_EQ(saved(), R"({"accessToken":"access-2","refreshToken":"refresh-2"})");

  // 401 twice: the saved session is deleted, no account, no logout sent.
  fake_.script({{"path", "/me"}, {"status", 401}});
  fake_.script({{"path", "/auth/refresh"}, {"status", 401}});
  EXPECT_EQ(fetch(), (Fetched(std::nullopt)));
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(tokens(), std::nullopt);
  EXPECT_TRUE(fake_.requests_to("/auth/logout").empty());
  // Signed out: the store is read again and nothing is asked of the web API.
  const auto asked = fake_.requests().size();
  EXPECT_EQ(fetch(), (Fetched(std::nullopt)));
  EXPECT_EQ(fake_.requests().size(), asked);
}

TEST_F(AccountTest, CheckFailuresKeepTheTokens) {
  // Memory is empty, so the first check loads this pair from the store.
  store_->put("Corvalin", fake_.url(), tokens_1);
  struct Case {
    std::string name;
    std::vector<nlohmann::json> answers;
    std::string text;
  };
  const Case cases[] = {
      {"me 500", {{{"path", "/me"}, {"status", 500}}}, std::string(account_refresh_failed_text)},
      {"me 302", {{{"path", "/me"}, {"status", 302}}}, std::string(account_refresh_failed_text)},
      {"me bad provider", {{{"path", "/me"}, {"json", {{"name", "A"}, {"provider", "github"}}}}}, "Invalid account response."},
      {"refresh 500", {{{"path", "/me"}, {"status", 401}}, {{"path", "/auth/refresh"}, {"status", 500}}}, "Couldn't refresh the session."},
      {"refresh bad body", {{{"path", "/me"}, {"status", 401}}, {{"path", "/auth/refresh"}, {"body", "{}"}}}, "Invalid session response."},
      {"refresh with an access token holding a line break",
       {{{"path", "/me"}, {"status", 401}},
        {{"path", "/auth/refresh"},
         {"json", {{"user", {{"name", "A"}, {"provider", "google"}}}, {"accessToken", "tok\r\nX-Injected: yes"}, {"refreshToken", "r"}}}}},
       "Invalid session response."},
      {"refresh with a refresh token holding a NUL",
       {{{"path", "/me"}, {"status", 401}},
        {{"path", "/auth/refresh"},
         {"json", {{"user", {{"name", "A"}, {"provider", "google"}}}, {"accessToken", "a"}, {"refreshToken", std::string("r\0x", 3)}}}}},
       "Invalid session response."},
  };
  // Each case scripts its answers in order and checks that the pair survives in memory and in the
  // store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& answer : c.answers) fake_.script(answer);
    EXPECT_EQ(fetch(), make_unexpected(c.text));
    // Tokens equal to the stored pair show it was loaded and kept despite the failure.
    EXPECT_EQ(tokens(), (Tokens{"access-1", "refresh-1"}));
    EXPECT_EQ(saved(), tokens_1);
  }
}

TEST_F(AccountTest, AReplyOverTheCapIsAnInvalidResponse) {
  // A 1024-byte cap against a 4096-byte reply: going over is reported as an invalid reply, not as
  // a failure to reach the service.
  make_state(fake_.url(), {.max_body_bytes = 1024});
  fake_.script({{"path", "/auth/start"}, {"repeat_bytes", 4096}});
  EXPECT_EQ(begin(), make_unexpected(std::string("Invalid sign-in response.")));
  // Gives the check a pair, so that it sends the /me request.
  store_->put("Corvalin", fake_.url(), tokens_1);
  fake_.script({{"path", "/me"}, {"repeat_bytes", 4096}});
  EXPECT_EQ(fetch(), make_unexpected(std::string("Invalid account response.")));
}

TEST_F(AccountTest, TheSavedSessionsFailuresHaveTheirTexts) {
  // An unreadable value stays where it is.
  for (const std::string value : {"{}", "not json", R"({"accessToken":"a"})",
                                   R"({"accessToken":"tok\r\nX-Injected: yes","refreshToken":"r"})"}) {
    SCOPED_TRACE(value);
    store_->put("Corvalin", fake_.url(), value);
    EXPECT_EQ(fetch(), make_unexpected(std::string("The saved session could not be read.")));
    EXPECT_EQ(saved(), value);
  }
  // Extra keys are read; saving again writes the two keys only.
  store_->put("Corvalin", fake_.url(), R"({"refreshToken":"refresh-1","extra":1,"accessToken":"stale"})");
  fake_.script({{"path", "/me"}, {"status", 401}});
  fake_.script({{"path", "/auth/refresh"},
                {"json", {{"user", {{"name", "Ada"}, {"provider", "apple"}}}, {"accessToken", "a2"}, {"refreshToken", "r2"}}}});
  EXPECT_EQ(fetch(), (Fetched(User{"Ada", Provider::Apple})));
  // Rewritten with exactly the two keys, accessToken first.
  EXPECT_EQ(saved(), R"({"accessToken":"a2","refreshToken":"r2"})");

  struct Case {
    std::string name;
    ScriptedStore::Faults faults;
    std::string fetch_text;
    std::string logout_text;
  };
  const Case cases[] = {
      {"no handle", {.refuse_open = true}, "Couldn't access secure account storage.", "Couldn't access secure account storage."},
      {"read", {.fail_read = true}, "Couldn't read secure account storage.", ""},
      {"remove", {.fail_remove = true}, "", "Couldn't remove the saved session. Please try again."},
  };
  // An empty text skips that call for the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state has no pair in memory, so the check must go to the faulty store.
    make_state(fake_.url());  // nothing in memory: the store is asked
    store_->set_faults(c.faults);
    if (!c.fetch_text.empty()) {
      EXPECT_EQ(fetch(), make_unexpected(c.fetch_text));
    }
    if (!c.logout_text.empty()) {
      EXPECT_EQ(run(logout(state_, env())), make_unexpected(c.logout_text));
      // A failed logout leaves the item saved at 670 in place.
      EXPECT_EQ(saved(), R"({"accessToken":"a2","refreshToken":"r2"})");
    }
    // Faults are cleared, so the next case starts from a working store.
    store_->set_faults({});
  }

  // A refused write after a renewal: the save's text, the new pair kept in memory.
  make_state(fake_.url());
  fake_.script({{"path", "/me"}, {"status", 401}});
  fake_.script({{"path", "/auth/refresh"},
                {"json", {{"user", {{"name", "Ada"}, {"provider", "apple"}}}, {"accessToken", "a3"}, {"refreshToken", "r3"}}}});
  store_->set_faults({.fail_write = true});
  // The renewal succeeded but its save failed; the new pair is still used in memory.
  EXPECT_EQ(fetch(), make_unexpected(std::string("Couldn't save the session securely.")));
  EXPECT_EQ(tokens(), (Tokens{"a3", "r3"}));
  store_->set_faults({});

  // A refused write at sign-in: the pair is not kept.
  make_state(fake_.url());
  ASSERT_TRUE(begin());
  fake_.complete_sign_in();
  store_->set_faults({.fail_write = true});
  // A failed save at sign-in drops the pair entirely, so nothing is signed in.
  EXPECT_EQ(poll(), make_unexpected(std::string("Couldn't save the session securely.")));
  EXPECT_EQ(tokens(), std::nullopt);
}

TEST_F(AccountTest, LogoutDeletesTheSessionAndRevokesItsRefreshToken) {
  sign_in();
  EXPECT_TRUE(succeeded(run(logout(state_, env()))));
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(tokens(), std::nullopt);
  const auto logouts = fake_.requests_to("/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  // The logout body carries the refresh token that was in memory.
  EXPECT_EQ(logouts[0].body, R"({"refreshToken":"refresh-1"})");

  // Nothing in memory (the item could not be read): deleted, and nothing revoked.
  store_->put("Corvalin", fake_.url(), "not json");
  EXPECT_TRUE(succeeded(run(logout(state_, env()))));
  EXPECT_EQ(saved(), std::nullopt);
  // The item is deleted, but with no readable refresh token no second logout is sent.
  EXPECT_EQ(fake_.requests_to("/auth/logout").size(), 1u);
}

TEST_F(AccountTest, DesktopEventsCarryTheContextInKeyOrder) {
  // A fixed installation id and the fixed facts make the whole body comparable as text.
  const auto context = telemetry::build_telemetry_context("2f1e4b2c-53a4-4c39-9c1e-8b1f0f3b6c11", "0.2.1", env()->facts);
  const auto send = [&](std::string event, std::optional<telemetry::MembershipStatus> membership, bool token) {
    return run(send_with_lock(state_, context, std::move(event), membership, token));
  };
  EXPECT_TRUE(send("desktop_started", telemetry::MembershipStatus::Guest, false));
  // Without a token pair a bearer event is not sent at all.
  EXPECT_FALSE(send("desktop_login", std::nullopt, true));
  auto events = fake_.requests_to("/telemetry/events");
  ASSERT_EQ(events.size(), 1u);
  // Keys come out in alphabetical order with no spaces; the OS version "14.5" is padded to three
  // parts.
  EXPECT_EQ(events[0].body,
            R"({"app_version":"0.2.1","desktop_os":"macos","desktop_os_version":"14.5.0","event":"desktop_started",)"
            R"("installation_id":"2f1e4b2c-53a4-4c39-9c1e-8b1f0f3b6c11","language":"pt-BR","membership_status":"guest"})");
  EXPECT_EQ(events[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(events[0].headers.count("authorization"), 0u);

  sign_in();
  EXPECT_TRUE(send("desktop_login", std::nullopt, true));
  events = fake_.requests_to("/telemetry/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].headers.at("authorization"), "Bearer access-1");
  // With no membership given, the key is left out rather than sent as null.
  EXPECT_EQ(nlohmann::json::parse(events[1].body).count("membership_status"), 0u);

  // Only a 2xx is a delivery; a redirect is not followed.
  for (int status : {204, 302, 401, 500}) {
    SCOPED_TRACE(status);
    fake_.script({{"path", "/telemetry/events"}, {"status", status}});
    EXPECT_EQ(send("desktop_stopped", std::nullopt, false), status == 204);
  }
  make_state(std::nullopt);
  const auto sent = fake_.requests().size();
  // Without a web API nothing is sent and the answer is false.
  EXPECT_FALSE(send("desktop_installed", std::nullopt, false));
  EXPECT_EQ(fake_.requests().size(), sent);
}

TEST(TelemetryContextTest, SystemTextsAreWrittenAsTheContextWantsThem) {
  struct Case {
    std::optional<std::string> given;
    std::string version;
  };
  // Short numeric versions are padded to three parts; longer ones are kept. Leading zeros are
  // dropped: "014.05" becomes "14.5.0". A non-numeric part keeps the text as given, and empty or
  // missing gives "Unknown".
  const Case versions[] = {{"14", "14.0.0"},     {"14.5", "14.5.0"}, {"15.0.1", "15.0.1"}, {"10.15.7.1", "10.15.7.1"},
                           {"14.beta", "14.beta"}, {"", "Unknown"},   {std::nullopt, "Unknown"}, {"014.05", "14.5.0"}};
  for (const Case& c : versions) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    EXPECT_EQ(telemetry::os_version_text(c.given), c.version);
  }
  // The `version` field holds the expected language text here. Tags pass unchanged; empty, blank,
  // missing, or a lone byte that is not valid UTF-8 all give "und".
  const Case languages[] = {{"pt-BR", "pt-BR"}, {"zh-Hans-CN", "zh-Hans-CN"}, {"", "und"},
                            {" \t", "und"},     {std::nullopt, "und"},       {std::string("\xff"), "und"}};
  for (const Case& c : languages) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    EXPECT_EQ(telemetry::language_text(c.given), c.version);
  }
}

}  // namespace
}  // namespace corvalin::account
