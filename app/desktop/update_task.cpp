/*
 * Runs the updater's check-and-install cycle and records its progress in UpdateState.
 * check_and_install_update claims a run by setting the status to Checking under the lock, builds
 * an updater through a BuildUpdater, then checks, downloads and installs. It then sets Ready and
 * awaits an announcement that shows a notification in the current UI language. The App overload
 * ties the builder and announcer to a weak pointer, so a run does not keep the App alive.
 * run_update_task repeats runs on a timer while the App exists, and start_update_task spawns it on
 * the App's executor.
 */
#include "app/desktop/update_task.hpp"

#include <array>
#include <utility>

#include "app/desktop/app_state.hpp"
#include "app/desktop/ui_language.hpp"
#include "app/shell/notifications.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

// One language's ready message, split around the version, so any version text fits between before
// and after.
struct ReadyText {
  std::string_view code;
  std::string_view before;  // the text before the version
  std::string_view after;   // and after it
};

// Looked up by the code's first two letters in this order; English otherwise.
constexpr std::array<ReadyText, 17> ready_texts = {{
    {"es", "La versión ", " está lista. Reinicia Corvalin desde Ajustes > Acerca de para completar la actualización."},
    {"pt", "A versão ", " está pronta. Reinicie o Corvalin em Configurações > Sobre para concluir a atualização."},
    {"de", "Version ", " ist bereit. Starten Sie Corvalin unter Einstellungen > Über neu, um das Update abzuschließen."},
    {"ja", "バージョン", "の準備ができました。設定 > 情報でCorvalinを再起動すると更新が完了します。"},
    {"ko", "버전 ", " 준비가 끝났습니다. 설정 > 정보에서 Corvalin을 다시 시작하면 업데이트가 적용됩니다."},
    {"fr", "La version ", " est prête. Redémarrez Corvalin depuis Paramètres > À propos pour terminer la mise à jour."},
    {"zh", "版本 ", " 已就绪。请在“设置”>“关于”中重启 Corvalin 以完成更新。"},
    {"hi", "संस्करण ", " तैयार है। अपडेट पूरा करने के लिए सेटिंग > परिचय में Corvalin को फिर से शुरू करें।"},
    {"id", "Versi ", " siap. Mulai ulang Corvalin melalui Pengaturan > Tentang untuk menyelesaikan pembaruan."},
    {"ar", "الإصدار ", " جاهز. أعد تشغيل Corvalin من الإعدادات > حول لإكمال التحديث."},
    {"it", "La versione ", " è pronta. Riavvia Corvalin da Impostazioni > Informazioni per completare l'aggiornamento."},
    {"ru", "Версия ", " готова. Перезапустите Corvalin в разделе «Настройки» > «О программе», чтобы завершить обновление."},
    {"tr", "Sürüm ", " hazır. Güncellemeyi tamamlamak için Ayarlar > Hakkında bölümünden Corvalin'u yeniden başlatın."},
    {"th", "เวอร์ชัน ", " พร้อมแล้ว รีสตาร์ต Corvalin จาก การตั้งค่า > เกี่ยวกับ เพื่ออัปเดตให้เสร็จ"},
    {"vi", "Phiên bản ", " đã sẵn sàng. Khởi động lại Corvalin trong Cài đặt > Giới thiệu để hoàn tất cập nhật."},
    {"pl", "Wersja ", " jest gotowa. Uruchom ponownie Corvalin z Ustawienia > Informacje, aby dokończyć aktualizację."},
    {"bn", "সংস্করণ ", " প্রস্তুত। আপডেট সম্পূর্ণ করতে সেটিংস > সম্পর্কে থেকে Corvalin পুনরায় চালু করুন।"},
}};
// Fallback used when no row matches, including for "en" itself, since the table has no English
// row.
constexpr ReadyText english_ready = {"en", "Version ", " is ready. Restart Corvalin from Settings > About to finish updating."};

constexpr std::string_view notification_title = "Corvalin";

// Ends silently when the App is gone or has no Notifications managed. Otherwise it awaits the
// current UI language (which may wait for the agent slot) and shows the body in that language.
support::Task<void> announce_ready(std::weak_ptr<shell::App> weak, std::string version) {
  auto app = weak.lock();
  if (!app) co_return;
  const auto notifications = app->state<shell::Notifications>();
  if (!notifications) co_return;
  auto asking = current_ui_language(app);
  const std::string_view code = co_await std::move(asking);
  notifications->show(std::string(notification_title), update_ready_body(code, version));
}

// Fills the updater environment from the context's package version, the build kind, environment
// overrides and the launch_bundle function, then builds from the context's updater settings. A
// failure is returned as text, which the run stores as an Error status.
Result<std::shared_ptr<update::Updater>, std::string> build_app_updater(const shell::ApplicationContext& context) {
  update::UpdaterEnvironment environment{.running = context.package_info.version,
                                         .debug_build = update::debug_build(),
                                         .overrides = update::update_overrides_from_environment(),
                                         .installed_bundle = &update::launch_bundle};
  return update::build_updater(update::updater_settings(context), std::move(environment));
}

}  // namespace

void set_update_status(UpdateState& state, UpdateStatus status) { *state.status.lock() = std::move(status); }

std::string update_ready_body(std::string_view code, std::string_view version) {
  const ReadyText* text = &english_ready;
  for (const auto& candidate : ready_texts) {
    if (code.substr(0, 2) == candidate.code) {
      text = &candidate;
      break;
    }
  }
  return std::string(text->before) + std::string(version) + std::string(text->after);
}

support::Task<void> check_and_install_update(std::shared_ptr<UpdateState> state, BuildUpdater build,
                                             AnnounceReady announce) {
  {
    // The status test and the switch to Checking share one lock hold, so of two runs started
    // together only one passes. A run that finds Checking, Downloading or Ready ends without
    // touching the status; Idle, UpToDate and Error let a new run start.
    auto status = state->status.lock();
    const auto& value = status->value;
    if (std::holds_alternative<UpdateStatus::Checking>(value) || std::holds_alternative<UpdateStatus::Downloading>(value) ||
        std::holds_alternative<UpdateStatus::Ready>(value))
      co_return;
    status->value = UpdateStatus::Checking{};
  }
  // The updater is built only after the run is claimed, so a build failure ends in an Error status
  // instead of leaving Checking.
  auto updater = build();
  if (!updater) {
    set_update_status(*state, {UpdateStatus::Error{updater.error()}});
    co_return;
  }
  auto checking = (*updater)->check();
  auto found = co_await std::move(checking);
  if (!found) {
    set_update_status(*state, {UpdateStatus::Error{found.error()}});
    co_return;
  }
  // The check succeeded but found no release to install.
  if (!*found) {
    set_update_status(*state, {UpdateStatus::UpToDate{}});
    co_return;
  }
  // Version and notes are copied out here because the release itself is moved into
  // download_and_install below.
  const std::string version = shell::to_string((*found)->version);
  const std::optional<std::string> notes = (*found)->notes;
  set_update_status(*state, {UpdateStatus::Downloading{}});
  auto installing = (*updater)->download_and_install(std::move(**found));
  auto installed = co_await std::move(installing);
  if (!installed) {
    set_update_status(*state, {UpdateStatus::Error{installed.error()}});
    co_return;
  }
  // Ready is set before the announcement is awaited, so the status is ready whatever the
  // notification does. Ready also makes every later run end at once.
  set_update_status(*state, {UpdateStatus::Ready{version, notes}});
  auto announcing = announce(version);
  co_await std::move(announcing);
}

// Returns at once when no UpdateState is managed. The builder and announcer capture only a weak
// pointer, and app is reset before the run is awaited, so a long download holds no strong
// reference. A build after the App has ended yields the error "the application ended".
support::Task<void> check_and_install_update(std::shared_ptr<shell::App> app) {
  auto state = app->state<UpdateState>();
  if (!state) co_return;
  std::weak_ptr<shell::App> weak = app;
  BuildUpdater build = [weak] {
    auto held = weak.lock();
    if (!held) return Result<std::shared_ptr<update::Updater>, std::string>(make_unexpected(std::string("the application ended")));
    return build_app_updater(held->context());
  };
  AnnounceReady announce = [weak](std::string version) { return announce_ready(weak, std::move(version)); };
  app.reset();
  auto running = check_and_install_update(std::move(state), std::move(build), std::move(announce));
  co_await std::move(running);
}

// Waits first_check, then loops. Each pass locks the weak pointer and ends if the App is gone,
// moves the strong pointer into one run and awaits it, then sleeps interval. The pause therefore
// counts from a run's end, and no strong reference is held while sleeping. With the defaults, the
// first run starts at 60 s and each next one an hour after the previous ends.
support::Task<void> run_update_task(std::weak_ptr<shell::App> app, UpdateTiming timing) {
  auto first = support::sleep_for(timing.first_check);
  co_await std::move(first);
  for (;;) {
    auto held = app.lock();
    if (!held) co_return;
    auto running = check_and_install_update(std::move(held));
    co_await std::move(running);
    auto pause = support::sleep_for(timing.interval);
    co_await std::move(pause);
  }
}

// launch_bundle is called here and its result discarded, so the bundle the program started from is
// noted before any update can install another. The task receives only a weak pointer to the App.
void start_update_task(shell::App& app) {
  (void)update::launch_bundle();
  support::spawn(app.runtime().executor(), run_update_task(app.weak_from_this()), "update task");
}

}  // namespace corvalin::desktop
