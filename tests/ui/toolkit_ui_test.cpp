/*
 * Tests `toolkit_UI`, which owns the main window and every other window by id and type, with their
 * observers, placement, status labels, side frames, exit and on-top state. It also covers the
 * input validators, OS and message-box notifications, and the file dialogs. The fixture starts a
 * Qt application and an app fixture, and builds the interface without an operations hub. It turns
 * `quit` into a flag and creates the main window before each test. Dialog and message hooks such
 * as `ask_yes_no`, `show_message`, `file_dialog` and `dir_dialog` are replaced by lambdas, so no
 * test waits for a person.
 */
#include "ui/toolkit_ui.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/toolkit_ops/toolkit_ops.h"
#include "ui/gui.h"
#include "ui_fixture.h"

using namespace vantrel;
using vantrel::test::wait_until;

class ToolkitUiTest : public testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    // Passing `nullptr` gives the interface no hub, so it has no queue items or host connection to
    // consult.
    ui = std::make_unique<toolkit_UI>(*fixture.app, nullptr);
    // Replaced so that `on_exit` sets a flag instead of ending the test process.
    ui->quit = [this] { quit_called = true; };
    ui->create_main_window();
  }
  // `deleteLater` only schedules deletion; the interface is destroyed next, and `processEvents`
  // then runs the deferred deletions, so the next test starts with no leftover top-level windows.
  void TearDown() override {
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    ui.reset();
    QCoreApplication::processEvents();
  }
  test::AppFixture fixture;
  std::unique_ptr<toolkit_UI> ui;
  bool quit_called = false;
};

TEST_F(ToolkitUiTest, MainWindowHasItsButtons) {
  ui::VWindow* main = ui->main_window();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->windowTitle(), "Vantrel v0.23.1");
  // Every main button must be visible and exactly 200 by 45. A disabled one must carry the
  // `kNotAvailable` tooltip, so none is greyed out without a reason.
  for (const char* text : {"Ingest", "Open Transcription", "Open Story", "Queue", "Search", "Assistant"}) {
    QPushButton* b = ui->main_button(text);
    ASSERT_TRUE(b) << text;
    EXPECT_TRUE(b->isVisible()) << text;
    EXPECT_EQ(b->size(), QSize(200, 45)) << text;
    // A button either works or says why it does not.
    if (!b->isEnabled()) EXPECT_EQ(b->toolTip(), toolkit_UI::kNotAvailable) << text;
  }
  // Queue stays usable even without a hub.
  EXPECT_TRUE(ui->main_button("Queue")->isEnabled());
  // Resolve operations show only while connected.
  EXPECT_FALSE(ui->main_button("Transcribe Timeline")->isVisible());
  // Equal minimum and maximum sizes mean the main window cannot be resized.
  EXPECT_EQ(main->minimumSize(), main->maximumSize());
}

TEST_F(ToolkitUiTest, OpeningASingleWindowTwiceFocusesTheFirst) {
  // For a type that opens once, the first call returns the id. A second call with the same id
  // returns an empty optional and keeps the same window object, bringing it to the front.
  auto first = ui->create_or_open_window({.window_id = "queue", .title = "Queue", .type = "queue"});
  ASSERT_EQ(first, "queue");
  ui::VWindow* w = ui->get_window_by_id("queue");
  EXPECT_FALSE(ui->create_or_open_window({.window_id = "queue", .title = "Queue", .type = "queue"}));
  EXPECT_EQ(ui->get_window_by_id("queue"), w);
  EXPECT_EQ(ui->get_all_windows_of_type("queue"), std::vector<std::string>{"queue"});
  // Focus arrives through the event loop, so the check polls instead of reading it once.
  EXPECT_TRUE(wait_until([&] { return ui->current_focused_window() == "queue"; }));

  // With `open_multiple`, a taken id is not refused; the second window gets an id beginning with
  // "ingest-1_". `rfind(..., 0) == 0` tests for that prefix.
  auto a = ui->create_or_open_window({.window_id = "ingest-1", .type = "ingest", .open_multiple = true});
  auto b = ui->create_or_open_window({.window_id = "ingest-1", .type = "ingest", .open_multiple = true});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "ingest-1");
  EXPECT_EQ(b->rfind("ingest-1_", 0), 0u);
  EXPECT_EQ(ui->get_all_windows_of_type("ingest").size(), 2u);
}

TEST_F(ToolkitUiTest, DestroyForgetsWindowTypeAndSubscriptions) {
  ui->create_or_open_window({.window_id = "w1", .type = "text"});
  // An observer is registered once per window and event; the second registration is refused.
  EXPECT_TRUE(ui->add_observer_to_window("w1", "update_queue", [] {}));
  EXPECT_FALSE(ui->add_observer_to_window("w1", "update_queue", [] {}));
  // Destroying a window also drops its type and its observers, and a second destroy reports false.
  // The main window's type is unaffected.
  EXPECT_TRUE(ui->destroy_window_("w1"));
  EXPECT_FALSE(ui->get_window_by_id("w1"));
  EXPECT_FALSE(ui->get_window_type("w1"));
  EXPECT_FALSE(ui->window_has_observer("w1", "update_queue"));
  EXPECT_FALSE(ui->destroy_window_("w1"));
  EXPECT_EQ(ui->get_window_type("main"), "main");
}

TEST_F(ToolkitUiTest, WindowNearScreenBottomMovesUpButNotAboveTwenty) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect avail = screen->availableGeometry();
  // Puts the main window 150 px above the bottom of the available area, so a window opened beside
  // it would run off the screen.
  ui->main_window()->move(0, avail.bottom() - 150);
  auto id = ui->create_or_open_window({.window_id = "low", .title = "Low"});
  ui::VWindow* w = ui->get_window_by_id(*id);
  w->resize(300, 200);
  // Placement is applied after the resize through the event loop, hence the wait.
  QTest::qWait(300);
  EXPECT_LE(w->frameGeometry().bottom(), avail.bottom());
  // The window is pulled up until its frame fits, but its top never goes above y = 20.
  EXPECT_GE(w->frameGeometry().top(), 20);

  ui->main_window()->move(0, 0);
  auto tall = ui->create_or_open_window({.window_id = "tall", .title = "Tall"});
  ui::VWindow* t = ui->get_window_by_id(*tall);
  // A window 400 px taller than the available area cannot fit at all: its top is pinned at 20 and
  // the rest hangs below the screen.
  t->resize(300, avail.height() + 400);
  QTest::qWait(300);
  EXPECT_EQ(t->frameGeometry().top(), 20);
}

// Windows that would open on the same spot (beside the main window, or where
// their type was last left) cascade down and right, staying on the screen.
TEST_F(ToolkitUiTest, NewWindowsCascadeInsteadOfCoveringTheLastOne) {
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  // Remembers a spot for the type "remembered" at 100,80, sized 200 by 150. The type "plain" has
  // no remembered spot and opens beside the main window.
  ASSERT_TRUE(fixture.app->save_config("window_geometry",
                                       Json{{"remembered", {{"x", 100}, {"y", 80}, {"width", 200}, {"height", 150}}}}));
  for (const char* type : {"plain", "remembered"}) {
    SCOPED_TRACE(type);
    std::vector<ui::VWindow*> opened;
    for (int i = 0; i < 12; ++i) {
      auto id = ui->create_or_open_window({.window_id = std::string(type) + std::to_string(i), .type = type});
      ASSERT_TRUE(id);
      opened.push_back(ui->get_window_by_id(*id));
      opened.back()->resize(200, 150);
      // Fitting after the resize places the window by its final size.
      ui->fit_window(*id);
    }
    QTest::qWait(300);
    for (std::size_t i = 0; i < opened.size(); ++i) {
      const QRect g = opened[i]->frameGeometry();
      EXPECT_TRUE(avail.contains(g)) << i << ": " << g.x() << "," << g.y();
      for (std::size_t j = 0; j < i; ++j) {
        const QPoint d = g.topLeft() - opened[j]->frameGeometry().topLeft();
        // For each pair, the larger of the x and y offsets between top-left corners must be at
        // least 15 px, so no window hides an earlier one.
        EXPECT_GE(std::max(std::abs(d.x()), std::abs(d.y())), 15) << i << " lies on " << j;
      }
    }
    if (std::string(type) == "remembered") {
      EXPECT_EQ(opened[0]->geometry().topLeft(), QPoint(100, 80));
      // The second window steps 30 px down and right from the remembered spot: 100 + 30 = 130 and
      // 80 + 30 = 110.
      EXPECT_EQ(opened[1]->geometry().topLeft(), QPoint(130, 110));
    }
    // The windows are closed before the next type, so both types start the cascade from the same
    // free screen.
    for (auto* w : opened) ui->destroy_window_(w->window_id);
  }
}

TEST_F(ToolkitUiTest, StatusLabelAppendsDotsForRepeatedSentence) {
  auto id = *ui->create_or_open_window({.window_id = "s", .title = "S"});
  ui::VWindow* w = ui->get_window_by_id(id);
  // Updating fails until the window has a status label.
  EXPECT_FALSE(ui->update_window_status_label(id, "x"));  // no label yet
  w->status_label = new QLabel(w);
  struct Step {
    QString text;
    QString shown;
  };
  // The same sentence again, compared case-insensitively and only up to its first dot, gets one
  // more dot each time. For example "saving" after "Saving." shows "Saving..", and "Saving. More"
  // after that shows "Saving...". The first wording is kept. Other text replaces the label, and
  // empty text clears it.
  const std::vector<Step> steps = {
      {"Saving", "Saving"},           {"Saving", "Saving."},        {"saving", "Saving.."},
      {"Saving. More", "Saving..."},  {"Loaded file", "Loaded file"}, {"", ""},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(ui->update_window_status_label(id, s.text));
    EXPECT_EQ(*ui->get_window_status_label_text(id), s.shown) << s.text.toStdString();
  }
  // Fifty characters from the first dot on: the new text replaces it.
  w->status_label->setText("Working" + QString(50, '.'));
  ui->update_window_status_label(id, "Working");
  EXPECT_EQ(*ui->get_window_status_label_text(id), "Working");

  EXPECT_FALSE(ui->reset_status_label_after(id, 5));
  // A delay of 5 reports false here, while a delay of 0 clears the label at once and reports true.
  // Unknown window ids report false.
  EXPECT_TRUE(ui->reset_status_label_after(id, 0));
  EXPECT_EQ(*ui->get_window_status_label_text(id), "");
  EXPECT_FALSE(ui->update_window_status_label("missing", "x"));
  EXPECT_FALSE(ui->reset_status_label_after("missing"));
}

TEST_F(ToolkitUiTest, SideFramesAddButtonsAndSwitchesOnce) {
  auto id = *ui->create_or_open_window({.window_id = "t", .title = "T"});
  ui::VWindow* w = ui->get_window_by_id(id);
  ui->add_side_frames(w);
  // "top" is not a side, so no button is made. The left frame stays hidden until it holds its
  // first button.
  EXPECT_FALSE(ui->_add_button_to_side_frames_of_window(id, "top", "X", [] {}));
  EXPECT_FALSE(w->left_frame->isVisibleTo(w));
  int clicks = 0;
  QPushButton* b = ui->_add_button_to_side_frames_of_window(id, "left", "Copy", [&] { ++clicks; }, "Tools");
  ASSERT_TRUE(b);
  EXPECT_TRUE(w->left_frame->isVisibleTo(w));
  // Button texts are compared after trimming and ignoring case within one side and section, so "
  // copy " repeats "Copy" there. The same text on the right side is accepted.
  EXPECT_FALSE(ui->_add_button_to_side_frames_of_window(id, "left", " copy ", [] {}, "Tools"));
  EXPECT_TRUE(ui->_add_button_to_side_frames_of_window(id, "right", "Copy", [] {}, "Tools"));
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  // Same (empty) switch text, different labels: both added.
  EXPECT_TRUE(ui->_add_switch_to_side_frames_of_window(id, "left", {}, "", "Options", "Sync"));
  EXPECT_TRUE(ui->_add_switch_to_side_frames_of_window(id, "left", {}, "", "Options", "Wrap"));
  // Switches are told apart by their label, again ignoring case, so "sync" repeats "Sync".
  EXPECT_FALSE(ui->_add_switch_to_side_frames_of_window(id, "left", {}, "", "Options", "sync"));
}

TEST_F(ToolkitUiTest, ExitAsksOnlyWithUnfinishedItems) {
  int asked = 0;
  ui->ask_yes_no = [&](const QString&, const QString& text) {
    ++asked;
    return false;
  };
  // With no hub there are no unfinished queue items, so exit neither asks nor refuses, and quit
  // runs.
  EXPECT_TRUE(ui->on_exit());
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(quit_called);
}

TEST_F(ToolkitUiTest, WindowOnTopToggles) {
  auto id = *ui->create_or_open_window({.window_id = "top", .title = "Top"});
  QPushButton button;
  // `true` keeps the window on top, and the button then offers the opposite action. Calling
  // without the flag toggles back and returns the new state, false.
  EXPECT_TRUE(ui->window_on_top_button(&button, id, true));
  EXPECT_EQ(button.text(), "Don't keep on top");
  EXPECT_FALSE(ui->window_on_top_button(&button, id));
  EXPECT_EQ(button.text(), "Keep on top");
}

TEST(UiUtilities, Validators) {
  struct Case {
    QString text;
    bool integers, integers_non_null, floats;
  };
  // The empty text passes the integer and float checks but not the non-null check. A sign or a dot
  // rejects an integer, while "-3" and "1e5" pass as floats. Inner spaces fail every check.
  const std::vector<Case> cases = {
      {"", true, false, true},     {"123", true, true, true},   {"12.5", false, false, true},
      {"-3", false, false, true},  {"1e5", false, false, true}, {"abc", false, false, false},
      {"4 2", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::only_allow_integers(c.text), c.integers) << c.text.toStdString();
    EXPECT_EQ(ui::only_allow_integers_non_null(c.text), c.integers_non_null) << c.text.toStdString();
    EXPECT_EQ(ui::only_allow_floats(c.text), c.floats) << c.text.toStdString();
  }
}

TEST_F(ToolkitUiTest, NotificationsWithoutDesktopServiceUseStatusLine) {
  // With DISPLAY unset there is no desktop notification, so `notify_via_os` writes "title: second
  // argument" into the main window's status label.
  qunsetenv("DISPLAY");
  ui->notify_via_os("Finished Transcription", "clip \"A\".mov", "Finished transcribing clip");
  EXPECT_EQ(*ui->get_window_status_label_text("main"), "Finished Transcription: clip \"A\".mov");

  std::vector<std::string> shown;
  ui->show_message = [&](const std::string& type, const QString&, const QString& text) {
    shown.push_back(type + ":" + text.toStdString());
  };
  for (const char* type : {"error", "info", "warning", "other"}) ui->notify_via_messagebox(type, "message");
  // Only error, info and warning types reach a message box; "other" shows nothing.
  EXPECT_EQ(shown, (std::vector<std::string>{"error:message", "info:message", "warning:message"}));
}

TEST(JobNotifications, ReachTheInterfaceFromAWorkerThread) {
  test::qt_app();
  qunsetenv("DISPLAY");
  test::AppFixture fixture;
  // Unlike the fixture tests, this interface has a hub, so notifications go through the hub and
  // not through a direct call.
  ToolkitOps hub(fixture.app.get(), test::quick_hub_options(nullptr));
  {
    toolkit_UI ui(*fixture.app, &hub);
    ui.create_main_window();
    // Creating the main window attaches the interface to the hub. Leaving this scope destroys the
    // interface and detaches it.
    EXPECT_TRUE(hub.interface_attached());
    std::thread job([&hub] { notify_user(hub, "Finished Transcription", "Finished transcription for clip in 3 seconds"); });
    job.join();
    // A notification raised on another thread reaches the label only through the Qt event loop, so
    // the check polls.
    EXPECT_TRUE(wait_until([&] {
      return ui.get_window_status_label_text("main") ==
             std::optional<QString>("Finished Transcription: Finished transcription for clip in 3 seconds");
    }));
  }
  // Without an interface the notification is only logged.
  EXPECT_FALSE(hub.interface_attached());
  notify_user(hub, "Finished Transcription", "again");
  QCoreApplication::processEvents();
  // No fixture `TearDown` runs here, so windows are cleared by hand.
  for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
  QCoreApplication::processEvents();
}

TEST_F(ToolkitUiTest, FileDialogsRememberTheFolder) {
  // The dialog title depends on whether several files may be chosen. The two returned files lie in
  // different folders, and the first file's folder becomes both the initial folder and the
  // `last_target_dir` setting.
  ui->file_dialog = [](const QString& title, const QString& dir, const QString&, bool multiple) {
    EXPECT_EQ(title, multiple ? "Choose the files" : "Choose a file");
    return QStringList{"/media/day1/a.mov", "/media/day2/b.mov"};
  };
  auto files = ui->ask_for_target_file("Audio files (*.mov *.mp4 *.wav *.mp3)", std::nullopt, true);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(fixture.app->initial_target_dir(), "/media/day1");
  EXPECT_EQ(*fixture.app->get_app_setting("last_target_dir"), Json("/media/day1"));

  // The folder dialog opens on that remembered folder. An empty string is a cancelled dialog, so
  // `ask_for_target_dir` returns nothing.
  ui->dir_dialog = [](const QString& title, const QString& dir) {
    EXPECT_EQ(title, "Where should we save the files?");
    EXPECT_EQ(dir, "/media/day1");
    return QString();
  };
  EXPECT_FALSE(ui->ask_for_target_dir());
}
