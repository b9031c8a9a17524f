/*
 * Tests check_and_install_update against a fake updater whose check answer and installation
 * outcome each test sets, and whose installation waits while `open` is false. The fixture builds
 * every run with a builder that always hands over the same shared fake, and an announcer that
 * appends each announced version to a shared list. After each run, the test reads the status back
 * as JSON through update_status_json. The tests cover four things: the outcome table, that a run
 * cannot overlap one that is downloading, that "ready" is final, and that a builder failure is
 * reported.
 */
#include "app/desktop/update_task.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/runtime.hpp"

namespace corvalin::desktop {
namespace {

using namespace std::chrono_literals;

// An updater whose answers the test sets, and whose installation waits until the test opens it.
struct FakeUpdater final : update::Updater {
  // Defaults to a successful check with an empty optional, which means no newer release.
  Result<std::optional<update::Release>, std::string> found = std::optional<update::Release>();
  Result<void, std::string> installed;
  // True by default, so the installation finishes at once unless a test closes it first.
  std::atomic<bool> open{true};
  // Counts calls to check(); a count that stays the same proves a run returned without checking.
  std::atomic<int> checks{0};

  // Hands `this` to a static coroutine, so the fake must outlive the task; the fixture's
  // shared_ptr and the builder's copy of it keep it alive.
  support::Task<Result<std::optional<update::Release>, std::string>> check() override { return answer_check(this); }
  support::Task<Result<void, std::string>> download_and_install(update::Release) override { return install(this); }

  static support::Task<Result<std::optional<update::Release>, std::string>> answer_check(FakeUpdater* self) {
    ++self->checks;
    co_return self->found;
  }
  static support::Task<Result<void, std::string>> install(FakeUpdater* self) {
    // Polls every 2ms, which lets a test hold a run in the "downloading" state for as long as it
    // needs.
    while (!self->open) {
      auto pause = support::sleep_for(2ms);
      co_await std::move(pause);
    }
    co_return self->installed;
  }
};

// Always version 1.4.0; of its fields, only the version and the notes appear in the expected
// statuses.
update::Release release(std::optional<std::string> notes) {
  return {*shell::parse_semantic_version("1.4.0"), std::move(notes), "https://h/p", "sig"};
}

// The list is shared, so the announced versions stay readable after the announcer lambda is gone.
support::Task<void> record(std::shared_ptr<std::vector<std::string>> announced, std::string version) {
  announced->push_back(std::move(version));
  co_return;
}

class UpdateRun : public ::testing::Test {
 protected:
  support::Task<void> run() {
    auto shared = fake_;
    // Every run gets the same fake, so `checks` keeps counting across the runs of one test.
    BuildUpdater build = [shared] { return Result<std::shared_ptr<update::Updater>, std::string>(shared); };
    AnnounceReady announce = [list = announced_](std::string version) { return record(list, std::move(version)); };
    return check_and_install_update(state_, std::move(build), std::move(announce));
  }
  // Copies the status out of the shared state, then renders it.
  shell::Json status() { return update_status_json(state_->status.copy()); }

  support::Runtime runtime_{2};
  std::shared_ptr<UpdateState> state_ = std::make_shared<UpdateState>();
  std::shared_ptr<FakeUpdater> fake_ = std::make_shared<FakeUpdater>();
  std::shared_ptr<std::vector<std::string>> announced_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(UpdateRun, EndsInTheCheckOrTheInstallationsOutcome) {
  struct Case {
    const char* name;
    Result<std::optional<update::Release>, std::string> found;
    Result<void, std::string> installed;
    std::string status;
    std::size_t announced;
  };
  const Case cases[] = {
      {"no newer release", std::optional<update::Release>(), {}, R"({"state":"up_to_date"})", 0},
      {"the check fails", make_unexpected(std::string("Could not fetch a valid release JSON from the remote")), {},
       R"({"state":"error","message":"Could not fetch a valid release JSON from the remote"})", 0},
      {"the installation fails", std::optional(release("n")), make_unexpected(std::string("The signature verification failed")),
       R"({"state":"error","message":"The signature verification failed"})", 0},
      {"installed without notes", std::optional(release(std::nullopt)), {},
       R"({"state":"ready","version":"1.4.0","notes":null})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_update_status(*state_, {UpdateStatus::Error{"the last run"}});  // an error lets the next run check again
    announced_->clear();
    // The answers are set anew for each case, because the fake and the state persist across the
    // loop.
    fake_->found = c.found;
    fake_->installed = c.installed;
    runtime_.block_on(run());
    EXPECT_EQ(status().dump(), c.status);
    // A version is announced only after a successful installation; a failed check or a failed
    // installation announces nothing.
    EXPECT_EQ(announced_->size(), c.announced);
  }
}

// The first run is spawned and held in "downloading" by the closed fake; the test polls for up to
// 30s until it gets there.
TEST_F(UpdateRun, NeverOverlapsAndStaysReady) {
  fake_->found = std::optional(release("Faster"));
  fake_->open = false;
  auto first = runtime_.spawn(run());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (status()["state"] != "downloading" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(status()["state"], "downloading");

  runtime_.block_on(run());  // the page's check while the download runs: over at once
  EXPECT_EQ(status()["state"], "downloading");
  // Still 1: the second run returned without calling check().
  EXPECT_EQ(fake_->checks, 1);

  fake_->open = true;
  // Opening the fake lets the spawned run finish; its join must then report success.
  ASSERT_TRUE(runtime_.block_on(first.join()));
  EXPECT_EQ(status().dump(), R"({"state":"ready","version":"1.4.0","notes":"Faster"})");
  EXPECT_EQ(*announced_, std::vector<std::string>{"1.4.0"});

  runtime_.block_on(run());  // ready is final
  // The run after "ready" does not check again.
  EXPECT_EQ(fake_->checks, 1);
  EXPECT_EQ(status()["state"], "ready");
}

// The builder's error text becomes the status message unchanged.
TEST_F(UpdateRun, AnUpdaterThatCannotBeBuiltIsAnError) {
  BuildUpdater broken = [] {
    return Result<std::shared_ptr<update::Updater>, std::string>(make_unexpected(std::string(update::no_endpoints_text)));
  };
  AnnounceReady announce = [list = announced_](std::string version) { return record(list, std::move(version)); };
  runtime_.block_on(check_and_install_update(state_, broken, announce));
  EXPECT_EQ(status().dump(), R"({"state":"error","message":"Updater does not have any endpoints set."})");
}

// Only the first two letters count, so "zh-TW" gets the simplified Chinese text; "xx", "en" and
// the empty string all get English.
TEST(UpdateReadyBody, FollowsTheLanguagesFirstTwoLetters) {
  EXPECT_EQ(update_ready_body("pl", "1.4.0"),
            "Wersja 1.4.0 jest gotowa. Uruchom ponownie Corvalin z Ustawienia > Informacje, aby dokończyć aktualizację.");
  EXPECT_EQ(update_ready_body("ja", "1.4.0"), "バージョン1.4.0の準備ができました。設定 > 情報でCorvalinを再起動すると更新が完了します。");
  EXPECT_EQ(update_ready_body("zh-TW", "2.0.0"), "版本 2.0.0 已就绪。请在“设置”>“关于”中重启 Corvalin 以完成更新。");
  for (const char* other : {"xx", "en", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(update_ready_body(other, "1.4.0"), "Version 1.4.0 is ready. Restart Corvalin from Settings > About to finish updating.");
  }
}

}  // namespace
}  // namespace corvalin::desktop
