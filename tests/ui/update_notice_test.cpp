/*
 * Tests the update notice: the start-up check run on a worker thread, the notice window with its
 * changelog excerpt and buttons, and the plain question or message used when no changelog is
 * fetched. The fixture builds a main window over a test app that already reports an update to
 * 99.1.0. It replaces the UI's yes/no question and message box with lambdas that record the text
 * and answer from `answer`. The hooks return `changelog`, record each opened URL and count git
 * updates, returning `update_result`. The lambdas read these fields when called, so a test can
 * change them between clicks.
 */
#include "ui/update_notice.h"

#include <QPushButton>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json_file.h"
#include "log_capture.h"
#include "ui/text_windows.h"
#include "ui/window.h"
#include "ui_fixture.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

const char* kChangelog =
    "# Changelog\n\n"
    "## [99.1.0] - 2027-03-01\n\n- Faster search.\n\n"
    "## [99.0.0] - 2027-02-01\n\n- Stories export to FCP7 XML.\n\n"
    "## [0.23.1] - 2026-12-17\n\n- The running version.\n";

class UpdateNoticeTest : public testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    ui = std::make_unique<toolkit_UI>(*fixture.app, nullptr);
    ui->create_main_window();
    ui->ask_yes_no = [this](const QString& title, const QString& text) {
      questions.push_back(title + ": " + text);
      return answer;
    };
    ui->show_message = [this](const std::string&, const QString& title, const QString& text) {
      messages.push_back(title + ": " + text);
    };
    // Starting with an update already known lets show_update_notice be called directly; tests that
    // need no update set this to false.
    fixture.app->update_available = true;
    fixture.app->online_version = "99.1.0";
    hooks.fetch_changelog = [this](const std::string&) { return changelog; };
    hooks.open_url = [this](const QString& url) { opened.push_back(url); };
    hooks.update_via_git = [this] { ++updates; return update_result; };
  }
  QPushButton* button(const QString& text) {
    auto* w = ui->get_window_by_id(kUpdateNoticeWindowId);
    if (!w) return nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

  test::AppFixture fixture;
  std::unique_ptr<toolkit_UI> ui;
  UpdateNoticeHooks hooks;
  // Resetting this to nullopt makes the fetch hook return nothing, which drives the fallback
  // question or message paths.
  std::optional<std::string> changelog = std::string(kChangelog);
  std::vector<QString> questions, messages, opened;
  bool answer = true;
  int updates = 0;
  // False makes every Update click fail, so the error message and error log path is what gets
  // tested.
  bool update_result = false;
};

// At start-up the check and the changelog come from a worker thread: the
// interface goes on at once and the notice opens when they are in.
TEST_F(UpdateNoticeTest, TheStartUpCheckRunsInTheBackground) {
  // Cleared so the test can see that nothing is stored while the worker is still blocked in the
  // fetch.
  fixture.app->update_available.reset();
  std::atomic<bool> release{false};
  std::atomic<int> fetched{0};
  // The fetch blocks on `release`, holding the worker mid-check; `fetched` tells the test the
  // worker has reached this point.
  hooks.fetch_changelog = [&](const std::string&) -> std::optional<std::string> {
    ++fetched;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string(kChangelog);
  };
  // The last argument is the version check itself; here it reports an update to 99.1.0.
  check_for_updates_in_background(*ui, hooks, [] { return std::make_pair(true, std::optional<std::string>("99.1.0")); });
  ASSERT_TRUE(test::wait_until([&] { return fetched == 1; }));
  // Still fetching: the interface answers and nothing is shown yet.
  QCoreApplication::processEvents();
  // With the worker held, neither the notice nor the update flag has appeared yet, while events
  // are still being processed.
  EXPECT_EQ(ui->get_window_by_id(kUpdateNoticeWindowId), nullptr);
  EXPECT_FALSE(fixture.app->update_available.has_value());
  release = true;
  // wait_until keeps processing events, so whatever the worker hands back can reach the UI while
  // the notice is awaited.
  ASSERT_TRUE(test::wait_until([&] { return ui->get_window_by_id(kUpdateNoticeWindowId) != nullptr; }));
  EXPECT_EQ(fixture.app->online_version, std::optional<std::string>("99.1.0"));
  auto* text = ui->get_window_by_id(kUpdateNoticeWindowId)->findChild<QTextEdit*>();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->toPlainText().contains("Faster search."));

  // No update: nothing opens and the changelog is never asked for.
  ui->text_windows().destroy_text_window(kUpdateNoticeWindowId);
  fetched = 0;
  bool checked = false;
  check_for_updates_in_background(*ui, hooks, [&checked] {
    checked = true;
    return std::make_pair(false, std::optional<std::string>());
  });
  // No window opens in this case, so the stored `false` is what the test waits for.
  ASSERT_TRUE(test::wait_until([&] { return fixture.app->update_available == std::optional<bool>(false); }));
  EXPECT_TRUE(checked);
  // Zero calls show that the changelog is only fetched after the check reports an update.
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(ui->get_window_by_id(kUpdateNoticeWindowId), nullptr);
}

TEST_F(UpdateNoticeTest, SourceInstallationNoticeWithChangesAndButtons) {
  test::LogCapture log;
  auto id = show_update_notice(*ui, hooks);
  ASSERT_EQ(id, std::optional<std::string>(kUpdateNoticeWindowId));
  auto* w = ui->get_window_by_id(*id);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "New Update");
  auto* text = w->findChild<QTextEdit*>();
  ASSERT_NE(text, nullptr);
  QString shown = text->toPlainText();
  EXPECT_TRUE(shown.contains("A new update is waiting!"));
  EXPECT_TRUE(shown.contains("Version 99.1.0"));
  EXPECT_TRUE(shown.contains("Version 99.0.0"));
  EXPECT_FALSE(shown.contains("The running version."));
  EXPECT_TRUE(log.contains("WARNING: A new version of Vantrel is available."));
  for (const char* b : {"Update", "Skip this version", "Later"}) EXPECT_NE(button(b), nullptr) << b;

  w->show();
  // The directory is created first because saving a grabbed image does not create missing folders.
  fs::create_directories(fs::path(VANTREL_BINARY_DIR) / "screenshots");
  EXPECT_TRUE(w->grab().save(QString::fromStdString(
      (fs::path(VANTREL_BINARY_DIR) / "screenshots" / "update_notice.png").string())));

  // A failed update says so and leaves the notice open.
  button("Update")->click();
  // One git update was tried, and because `update_result` is false a single message and an error
  // log line follow while the notice stays open.
  EXPECT_EQ(updates, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].startsWith("Unable to update: Something went wrong with the automatic update process."));
  EXPECT_TRUE(log.contains("ERROR: Unable to update via git"));

  // Skipping asks first; "no" keeps everything.
  answer = false;
  // With `answer` false the question is declined, so the window stays and no ignore_update setting
  // exists.
  button("Skip this version")->click();
  EXPECT_NE(ui->get_window_by_id(kUpdateNoticeWindowId), nullptr);
  EXPECT_EQ(fixture.app->get_app_setting("ignore_update"), std::nullopt);
  answer = true;
  // On yes the skipped version is written to the config file and the window closes; the close is
  // waited for rather than checked at once.
  button("Skip this version")->click();
  EXPECT_TRUE(test::wait_until([&] { return ui->get_window_by_id(kUpdateNoticeWindowId) == nullptr; }));
  EXPECT_EQ(read_json_file(fixture.app->config_file_path)->value("ignore_update", ""), "99.1.0");
  // One question per Skip click, the second being the one that was answered yes.
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[1],
            "Skip update: Are you sure you want to skip this update?\n\n"
            "You will only be notified again when a new update is available.");
}

TEST_F(UpdateNoticeTest, LaterClosesWithoutRemembering) {
  ASSERT_TRUE(show_update_notice(*ui, hooks));
  button("Later")->click();
  EXPECT_TRUE(test::wait_until([&] { return ui->get_window_by_id(kUpdateNoticeWindowId) == nullptr; }));
  EXPECT_EQ(fixture.app->get_app_setting("ignore_update"), std::nullopt);
  EXPECT_TRUE(questions.empty());
}

// Without a changelog no window opens: the call returns false and shows one plain message. With no
// update at all nothing is shown, so the count stays at one.
TEST_F(UpdateNoticeTest, WithoutChangelogOrUpdate) {
  changelog.reset();
  EXPECT_FALSE(show_update_notice(*ui, hooks));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Update available: A new version of Vantrel is available.\n\nUse git pull to update.");

  fixture.app->update_available = false;
  EXPECT_FALSE(show_update_notice(*ui, hooks));
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(UpdateNoticeTest, PackagedBuildPointsAtTheReleasePage) {
  // The packaged flag is fixed at construction.
  Vantrel::Options o;
  o.paths = compute_app_paths(fixture.home.path() / "program", fixture.home.path());
  o.standalone = true;
  // A second app object is needed because the standalone flag is read only when it is constructed.
  Vantrel packaged(o);
  packaged.update_available = true;
  packaged.online_version = "99.1.0";
  packaged.save_config("update_release_page_url", "https://example.org/releases");
  // The old UI is destroyed before the new one is built over `packaged`.
  ui.reset();
  ui = std::make_unique<toolkit_UI>(packaged, nullptr);
  ui->ask_yes_no = [this](const QString& title, const QString& text) {
    questions.push_back(title + ": " + text);
    return answer;
  };

  ASSERT_TRUE(show_update_notice(*ui, hooks));
  auto* text = ui->get_window_by_id(kUpdateNoticeWindowId)->findChild<QTextEdit*>();
  EXPECT_TRUE(text->toPlainText().contains("Open the release page to download it."));
  ASSERT_NE(button("Open release page"), nullptr);
  EXPECT_EQ(button("Update"), nullptr);
  button("Open release page")->click();
  // The button opens the URL saved under update_release_page_url.
  EXPECT_EQ(opened, std::vector<QString>{"https://example.org/releases"});
  ui->text_windows().destroy_text_window(kUpdateNoticeWindowId);

  // Without the changelog: a yes/no question, the page opened on yes only.
  changelog.reset();
  // No changelog means no window, so each call returns false after asking the question once.
  for (bool yes : {false, true}) {
    answer = yes;
    EXPECT_FALSE(show_update_notice(*ui, hooks));
  }
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0],
            "Update available: A new standalone version of Vantrel is available. \n\nDo you want to open the release "
            "page?\n");
  // Two URLs: one from the button earlier and one from the yes answer; the no answer opens
  // nothing.
  EXPECT_EQ(opened.size(), 2u);
  // The UI goes before `packaged`, the app it was built over, leaves scope.
  ui.reset();
}

}  // namespace
