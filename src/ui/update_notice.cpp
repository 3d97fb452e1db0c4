/*
 * Tells the user about a newer version and keeps the start-up check off the interface thread.
 * check_for_updates_in_background runs the version check and the changelog download on a detached
 * worker thread. It hands the results over through a mutex-guarded shared record, which a 100 ms
 * timer polls on the interface thread. When the results are in, it stores them on the app and
 * calls show_update_notice with a changelog hook that returns the text already fetched.
 * show_update_notice opens a markdown text window when it has a changelog, and otherwise a yes/no
 * or info dialog. with_defaults fills only the hooks left empty.
 */
#include "ui/update_notice.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/logger.h"
#include "core/self_update.h"
#include "core/update_check.h"
#include "core/vantrel.h"
#include "ui/text_windows.h"
#include "ui/toolkit_ui.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// The changelog is a nicety: a slow server must not hold the windows back long.
constexpr long kChangelogTimeoutSeconds = 10;

// The fallback covers both a missing setting and one stored with another JSON type, such as a
// number under this key.
std::string setting_text(Vantrel& app, const char* key, const std::string& fallback) {
  auto value = app.get_app_setting(key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

// Hooks are taken by value and returned, so hooks the caller set stay as they are. The default
// changelog fetch captures only the CA file, by value, so it can run on the worker thread without
// touching app.
UpdateNoticeHooks with_defaults(toolkit_UI& ui, UpdateNoticeHooks hooks) {
  Vantrel& app = ui.app();
  if (!hooks.fetch_changelog) {
    std::string ca_file = update_endpoints(app).ca_file;
    hooks.fetch_changelog = [ca_file](const std::string& url) {
      std::string error;
      auto text = fetch_text(url, kChangelogTimeoutSeconds, ca_file, &error);
      // A failed fetch is only logged at debug level and returns the empty optional, which makes
      // the notice fall back to a plain dialog.
      if (!text) QLOG_DEBUG("Changelog not available: {}", error);
      return text;
    };
  }
  if (!hooks.open_url) hooks.open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  if (!hooks.update_via_git) {
    // Captures app by reference, so it may only run while app lives. It is called from the Update
    // button only.
    hooks.update_via_git = [&app] {
      // The checkout two levels above the program's folder (build/src).
      fs::path folder = app.paths.app_dir.parent_path().parent_path();
      std::string repository = setting_text(app, "update_repository_url", kDefaultRepositoryUrl);
      // The callback restarts the program with its current arguments. The executable comes from
      // /proc/self/exe, or from the first argument when that link cannot be read (an empty path if
      // there are no arguments).
      return vantrel::update_via_git(folder, repository, [] {
        std::vector<std::string> argv;
        for (const auto& a : QCoreApplication::arguments()) argv.push_back(a.toStdString());
        std::error_code ec;
        auto self = fs::read_symlink("/proc/self/exe", ec);
        restart(ec ? fs::path(argv.empty() ? "" : argv.front()) : self, argv);
      });
    };
  }
  return hooks;
}

}  // namespace

std::optional<std::string> show_update_notice(toolkit_UI& ui, UpdateNoticeHooks hooks) {
  Vantrel& app = ui.app();
  // Nothing is shown while the check has not run (update_available unset) or found no newer
  // version.
  if (!app.update_available.value_or(false)) return std::nullopt;
  hooks = with_defaults(ui, std::move(hooks));
  std::string online = app.online_version.value_or("");
  std::string release_page = setting_text(app, "update_release_page_url", kDefaultReleasePageUrl);
  // The texts supply the instructions for the window, the question for the standalone dialog and
  // the warning for the info dialog and the log.
  auto texts = update_notice_texts(app.standalone, release_page);

  TextWindowOptions options;
  options.window_id = kUpdateNoticeWindowId;
  options.title = "New Update";
  options.open_multiple = false;
  // A standalone build can only point the user at the release page. Other builds get an Update
  // button that updates through git.
  if (app.standalone) {
    options.action_buttons.push_back(
        {"Open release page", [open = hooks.open_url, release_page] { open(QString::fromStdString(release_page)); }});
  } else {
    options.action_buttons.push_back({"Update", [&ui, update = hooks.update_via_git] {
                                        // On success nothing more is shown. On failure the message
                                        // sends the user to a manual git pull.
                                        if (update()) return;
                                        ui.notify_via_messagebox(
                                            "error",
                                            "Something went wrong with the automatic update process.\n\n"
                                            "Please check logs and try to update manually by running `git pull` in "
                                            "the installation folder.",
                                            std::string("Unable to update via git"), "Unable to update");
                                      }});
  }

  std::optional<std::string> window_id;
  // On the background path this hook just returns the changelog the worker fetched, so no network
  // call happens here. Called directly, it fetches with the 10 second timeout.
  auto changelog = hooks.fetch_changelog(update_endpoints(app).changelog_url);
  if (changelog) {
    options.initial_text =
        QString::fromStdString(update_notice_markdown(texts.instructions, parse_changelog(*changelog), app.version));
    // Skip and Later come only with the text window. The dialogs offer no such choices.
    options.action_buttons.push_back(
        {"Skip this version", [&ui, online] { ignore_update(ui, online); }, "right"});
    options.action_buttons.push_back({"Later", [&ui] { ui.text_windows().destroy_text_window(kUpdateNoticeWindowId); }, "right"});
    // window_id stays empty if the window does not open, so the caller gets nullopt on every
    // dialog path too.
    window_id = ui.text_windows().open_text_window(options);
    if (window_id) ui.text_windows().text_window_format_md(*window_id);
  } else if (app.standalone) {
    if (ui.ask_yes_no("Update available", QString::fromStdString(texts.question)))
      hooks.open_url(QString::fromStdString(release_page));
  } else {
    ui.show_message("info", "Update available", QString::fromStdString(texts.warning));
  }
  // Logged on every path that reaches here, whether a window or a dialog was shown.
  QLOG_WARNING("{}", texts.warning);
  return window_id;
}

void check_for_updates_in_background(toolkit_UI& ui, UpdateNoticeHooks hooks,
                                     std::function<std::pair<bool, std::optional<std::string>>()> check) {
  Vantrel& app = ui.app();
  // Everything the worker needs is copied here: it reaches nothing of the program.
  const UpdateEndpoints endpoints = update_endpoints(app);
  if (!check) {
    // A missing ignore_update setting reads as false.
    const Json ignore = app.get_app_setting("ignore_update", Json(false)).value_or(Json(false));
    // Everything the check needs is captured by value now, on the interface thread, so the worker
    // reads no app state.
    check = [running = app.version, standalone = app.standalone, ignore, endpoints] {
      const UpdateCheck result = check_update(running, standalone, ignore, endpoints);
      return std::make_pair(result.update_available, result.online_version);
    };
  }
  hooks = with_defaults(ui, std::move(hooks));
  struct Pending {
    std::mutex mutex;
    bool done = false;
    bool available = false;
    std::optional<std::string> online_version;
    std::optional<std::string> changelog;
  };
  // Shared ownership keeps the record alive for whichever finishes last: the detached worker or
  // the timer's lambda.
  auto pending = std::make_shared<Pending>();
  std::thread([pending, check, fetch = hooks.fetch_changelog, url = endpoints.changelog_url] {
    auto [available, online] = check();
    std::optional<std::string> changelog;
    // The changelog is fetched only when an update was found and a fetch hook exists.
    if (available && fetch) changelog = fetch(url);
    // All fields are written under one lock, with done set last, so the poller never sees a
    // half-filled record.
    std::lock_guard lock(pending->mutex);
    pending->available = available;
    pending->online_version = online;
    pending->changelog = std::move(changelog);
    pending->done = true;
  }).detach();

  // Polled on the interface thread; the timer goes with the main window.
  QObject* owner = ui.main_window();
  // Parented to the main window, so polling ends with it even if the worker never finishes.
  auto* timer = new QTimer(owner);
  timer->setInterval(100);
  QObject::connect(timer, &QTimer::timeout, timer, [&ui, &app, timer, pending, hooks]() mutable {
    std::optional<std::string> changelog;
    {
      std::lock_guard lock(pending->mutex);
      // Not finished yet: polling resumes at the next 100 ms tick.
      if (!pending->done) return;
      app.update_available = pending->available;
      app.online_version = pending->online_version;
      changelog = pending->changelog;
    }
    // Deleted later, not at once, because this lambda is running from the timer's own timeout
    // signal.
    timer->stop();
    timer->deleteLater();
    // Swaps in the result already fetched, so show_update_notice does no network call on the
    // interface thread.
    hooks.fetch_changelog = [changelog](const std::string&) { return changelog; };
    show_update_notice(ui, hooks);
  });
  timer->start();
}

// Returns false when the user declines, leaving the window open and saving nothing. A missing
// version still closes the window but saves nothing.
bool ignore_update(toolkit_UI& ui, const std::optional<std::string>& version, const std::string& notice_window_id) {
  if (!ui.ask_yes_no("Skip update",
                     "Are you sure you want to skip this update?\n\n"
                     "You will only be notified again when a new update is available."))
    return false;
  ui.text_windows().destroy_text_window(notice_window_id);
  if (version) ui.app().save_config("ignore_update", *version);
  return true;
}

}  // namespace vantrel
