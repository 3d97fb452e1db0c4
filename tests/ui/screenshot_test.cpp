// Windows on a real X server (Xvfb, no window manager): what the editor
// sees, saved under build/screenshots, with sizes and glyphs checked.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/app_items_ui.h"
#include "ui/ingest_window.h"
#include "ui/menus.h"
#include "ui/queue_window.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"
#include "ui/welcome_window.h"
#include "ui/window.h"
#include "ui_fixture.h"
#include "window_fit.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// PID of the forked X server; zero means none is running. XvfbEnvironment::TearDown only signals
// it when it is positive, then resets it to zero, so a second teardown does nothing.
pid_t xvfb_pid = 0;

// The X server and the application, started once for the program.
QApplication* xvfb_app(std::string* why_not) {
  // These three statics make start-up happen once per program. Every later call returns the same
  // application pointer (or null) and the same failure text, without forking again.
  static QApplication* app = nullptr;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // An empty path from find_on_path counts as not installed. The function then returns null with
    // a reason, and SetUp turns that into a skipped test rather than a failed one.
    const std::string xvfb = find_on_path("Xvfb");
    if (xvfb.empty()) {
      failure = "Xvfb is not installed (scripts/setup installs it); these windows need a real X server.";
    } else {
      // Takes the first display number from 90 upward, below 200, that has neither a socket nor a
      // lock file. This leaves a server already on the machine alone. Example: if X90's socket
      // exists and 91 has neither file, display becomes 91. If every number is taken, the loop
      // stops at 200 and that number is tried anyway.
      int display = 90;
      while (display < 200 && (fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
                               fs::exists("/tmp/.X" + std::to_string(display) + "-lock")))
        ++display;
      const std::string name = ":" + std::to_string(display);
      // The parent keeps the child's PID in xvfb_pid even if the server never comes up, so
      // TearDown still signals and reaps it.
      xvfb_pid = fork();
      if (xvfb_pid == 0) {
        // The child becomes the server: one 1920×1080 screen at 24 bits per pixel, with no TCP
        // listener, so clients connect only through the local socket.
        execl(xvfb.c_str(), "Xvfb", name.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the atexit handlers and the test framework
        // state the child inherited from the parent.
        _exit(127);
      }
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(display);
      // Polls every 50 ms, at most 100 times (about five seconds), for the server's socket. The
      // socket appearing is what shows that clients can connect.
      for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!fs::exists(socket)) {
        failure = "Xvfb did not start on " + name + ".";
      } else {
        // Both variables must be set before QApplication is built, because Qt picks its platform
        // plugin and opens the display in the constructor.
        qputenv("DISPLAY", QByteArray::fromStdString(name));
        qputenv("QT_QPA_PLATFORM", "xcb");
        // argc and argv are static because QApplication keeps references to them for its whole
        // life. Locals would dangle once this function returns.
        static int argc = 1;
        static char arg0[] = "ui_screenshot_test";
        static char* argv[] = {arg0, nullptr};
        // Created with new and never deleted, so one application serves every test in the program.
        app = new QApplication(argc, argv);
      }
    }
  }
  // The reason is reported on every call, not just the first. After a successful start, failure
  // stays empty.
  if (why_not) *why_not = failure;
  return app;
}

class XvfbEnvironment : public testing::Environment {
 public:
  // Runs once, after all tests. SIGTERM followed by waitpid makes the server exit and be reaped
  // before the program ends, so no stray server keeps the display number.
  void TearDown() override {
    if (xvfb_pid > 0) {
      kill(xvfb_pid, SIGTERM);
      waitpid(xvfb_pid, nullptr, 0);
      xvfb_pid = 0;
    }
  }
};
// Registration runs during static initialisation, before main starts the tests. The variable
// exists only to give the call somewhere to go; gtest owns the environment object.
const auto* const xvfb_environment = testing::AddGlobalTestEnvironment(new XvfbEnvironment);

fs::path screenshot_dir() {
  // Screenshots go under the build directory named by VANTREL_BINARY_DIR. create_directories does
  // nothing when the directory already exists.
  fs::path dir = fs::path(VANTREL_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  return dir;
}

void save(QWidget* w, const std::string& name) {
  // Pending events are processed first so that queued layout and paint updates appear in the grab.
  QCoreApplication::processEvents();
  const fs::path file = screenshot_dir() / name;
  // ASSERT_TRUE returns from this helper only. The calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(w->grab().save(QString::fromStdString(file.string()))) << file;
}

// Builds the smallest transcription record the windows accept. Segment i has id i and runs from 2i
// to 2i+2 seconds; for example, the third line (i = 2) spans 4.0 to 6.0. Every record gets the
// name "Interview".
Json record_of(const std::vector<std::string>& lines) {
  Json segments = Json::array();
  for (std::size_t i = 0; i < lines.size(); ++i)
    segments.push_back({{"id", i}, {"start", i * 2.0}, {"end", i * 2.0 + 2}, {"text", lines[i]}});
  return Json{{"name", "Interview"}, {"segments", segments}};
}

// Glyph 0 of a font is the missing-glyph box.
int missing_glyphs(const QList<QGlyphRun>& runs) {
  // Counts glyph index 0 across every run. Any non-zero result means the font that was used had no
  // glyph for some character.
  int missing = 0;
  for (const auto& run : runs)
    for (quint32 index : run.glyphIndexes())
      if (index == 0) ++missing;
  return missing;
}

}  // namespace

class ScreenshotTest : public testing::Test {
 protected:
  // The order of steps matters. The hub needs the fixture's app, the notifier forwards
  // transcription actions to the hub's observers, and the transcription windows are installed and
  // linked into ui before the main window is created.
  void SetUp() override {
    std::string why_not;
    // GTEST_SKIP ends SetUp when no X server could start, and the test body is then skipped.
    if (!xvfb_app(&why_not)) GTEST_SKIP() << why_not;
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), test::quick_hub_options(nullptr));
    // The notifier is set through a static function, so each test points it at its own new hub.
    Transcription::set_notifier([h = hub.get()](const std::string& action) { h->notify_observers(action); });
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    edit = install_transcription_windows(*ui);
    ui->transcription_windows = edit.get();
    // A no-op show_message means no message box can open during a test and block it.
    ui->show_message = [](const std::string&, const QString&, const QString&) {};
    ui->create_main_window();
    // The tests read real geometry and grab pixels, which needs the main window to be mapped and
    // exposed on the X server.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->main_window()));
  }
  void TearDown() override { test::close_ui(edit, ui, hub); }

  // Opens the transcription as the editor does: a click on its finished queue row.
  std::string open_from_queue(const fs::path& path) {
    // Follows the user's route: add a transcribe item, mark it done with the record's path, open
    // the queue window, then click the item's row.
    auto& queue = hub->processing_queue();
    auto id = queue.add_to_queue(Json{{"name", path.filename().string()},
                                      {"tasks", Json::array({"transcribe"})},
                                      {"item_type", "transcription"},
                                      {"source_file_path", "/media/clip.wav"},
                                      {"device", "cpu"}},
                                 false);
    EXPECT_TRUE(id);
    queue.update_queue_item(*id, Json{{"status", "done"}, {"transcription_file_path", path.string()}}, false);
    ui->open_queue_window();
    ui->queue_window()->on_click_queue_item(*id);
    // window_id_for derives the id from the path, so reopening the same file maps to the same
    // window id.
    const std::string window_id = TranscriptionWindows::window_id_for(path.string());
    EXPECT_NE(ui->get_window_by_id(window_id), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(ui->get_window_by_id(window_id)));
    // The 300 ms pause gives the window time for late resizes and paints before callers measure or
    // grab it.
    QTest::qWait(300);
    return window_id;
  }

  test::AppFixture fixture;
  test::TempDir dir;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<TranscriptionWindows> edit;
};

TEST_F(ScreenshotTest, MainWindowShowsItsMenuBarAboveTheButtons) {
  ui::VWindow* main = ui->main_window();
  QMenuBar* bar = main->menu_bar();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  // The bar must sit at the very top of the window and span its full width.
  EXPECT_EQ(bar->geometry().top(), 0);
  EXPECT_EQ(bar->width(), main->width());
  // Seven top-level menus are expected on the main window's bar.
  EXPECT_EQ(bar->actions().size(), 7);
  QPushButton* ingest = ui->main_button("Ingest");
  ASSERT_NE(ingest, nullptr);
  // mapTo gives the button's top-left corner in window coordinates. A y of at least the bar's
  // height means the bar does not cover the button.
  EXPECT_GE(ingest->mapTo(main, QPoint(0, 0)).y(), bar->height());
  EXPECT_GE(main->height(), bar->height() + ingest->height());
  save(main, "main_window.png");
}

TEST_F(ScreenshotTest, TranscriptionWindowFromAQueueRowOpensAtItsTextSize) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i)
    lines.push_back("Line " + std::to_string(i + 1) + " of the interview, where the guest talks about the shoot.");
  const fs::path path = dir.path() / "interview.transcription.json";
  ASSERT_TRUE(write_json_file(path, record_of(lines), 4));
  // Forty lines are more than fit on screen, so the window has to size itself from the text's size
  // hint, not from its content length.
  const std::string id = open_from_queue(path);
  ui::VWindow* w = ui->get_window_by_id(id);
  TranscriptText* text = edit->find(id)->text_widget();
  ASSERT_NE(text, nullptr);
  // The text's own width (40 to 60 characters) and 30 lines, never the
  // bare minimum an unsized window would get.
  EXPECT_GE(text->width(), text->sizeHint().width() - 2);
  EXPECT_GE(text->height(), text->sizeHint().height() - 2);
  // Besides the text's own size, the window must be at least 500×500 and its frame must end above
  // the bottom of the screen's usable area.
  EXPECT_GE(w->width(), 500);
  EXPECT_GE(w->height(), 500);
  EXPECT_LE(w->frameGeometry().bottom(), w->screen()->availableGeometry().bottom());
  ASSERT_NE(w->menu_bar(), nullptr);
  EXPECT_TRUE(w->menu_bar()->isVisible());
  save(w, "transcription_window.png");

  // A size the user gives it is remembered for the next transcription window.
  QTest::qWait(1100);
  // Width grows by 120 and height shrinks by 60. chosen reads back the size that was actually
  // applied, which is what must be restored later.
  w->resize(w->width() + 120, w->height() - 60);
  const QSize chosen = w->size();
  // Polls until the "window_geometry" setting's "transcription" entry holds the new width, that
  // is, until the resize has been stored. Only then is the window destroyed and reopened by the
  // same queue route, where it must come back at exactly that size.
  ASSERT_TRUE(test::wait_until([&] {
    auto stored = fixture.app->get_app_setting("window_geometry");
    return stored && stored->contains("transcription") &&
           (*stored)["transcription"].value("width", 0) == chosen.width();
  }));
  edit->find(id)->destroy_transcription_window();
  QCoreApplication::processEvents();
  const std::string again = open_from_queue(path);
  EXPECT_EQ(ui->get_window_by_id(again)->size(), chosen);
}

TEST_F(ScreenshotTest, QueueWindowShowsWhyARowFailed) {
  auto& queue = hub->processing_queue();
  // Adds a transcribe item and immediately overwrites its fields, so each row starts in the state
  // under test.
  auto add = [&](const std::string& name, const Json& fields) {
    auto id = queue.add_to_queue(Json{{"name", name},
                                      {"tasks", Json::array({"transcribe"})},
                                      {"item_type", "transcription"},
                                      {"source_file_path", "/media/" + name},
                                      {"device", "cpu"}},
                                 false);
    EXPECT_TRUE(id);
    queue.update_queue_item(*id, fields, false);
  };
  // The three rows are a failure with an error text, a finished job with a warning, and a job
  // still transcribing at 42 percent.
  add("Interview A-cam.mov",
      Json{{"status", "failed"},
           {"error", "Cannot use the Whisper model: the hub https://huggingface.co/ cannot be reached (Could not "
                     "resolve host name)"}});
  add("Interview B-cam.mov", Json{{"status", "done"}, {"warnings", Json::array({"No questions found in "
                                                                               "Interview B-cam.mov.transcription.json"})}});
  add("Street ambience.wav", Json{{"status", "transcribing"}, {"progress", 42}});
  ui->open_queue_window();
  ui::VWindow* w = ui->get_window_by_id("queue");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QueueWindow* qw = ui->queue_window();
  // Forces the rows to be rebuilt from the queue now, then waits so they are laid out before being
  // measured.
  qw->update_queue_window(true);
  QTest::qWait(200);
  // The test takes the rows to be in the order they were added: row 0 is the failure and row 2 the
  // running job.
  const auto& failed = qw->rows()[0];
  ASSERT_TRUE(failed.reason->isVisible());
  ASSERT_TRUE(failed.show_log->isVisible());
  // The reason, the log button and the cancel buttons lie inside the window.
  for (QWidget* part : {static_cast<QWidget*>(failed.reason), static_cast<QWidget*>(failed.show_log),
                        static_cast<QWidget*>(qw->rows()[2].cancel)}) {
    // The part's rectangle in window coordinates must fall entirely within the window's rect;
    // otherwise it is clipped.
    const QRect r(part->mapTo(w, QPoint(0, 0)), part->size());
    EXPECT_TRUE(w->rect().contains(r)) << part->metaObject()->className();
  }
  save(w, "queue_window_failed_row.png");
}

TEST_F(ScreenshotTest, TextWindowWithMarkdown) {
  TextWindowOptions o;
  o.window_id = "notes";
  o.title = "What's new";
  // The text covers three heading levels, emphasis, bold, a link and a list.
  o.initial_text =
      "# What's new\n\n## Transcripts\n\nLines can be *edited* and **found**, see "
      "[the guide](https://example.com/guide).\n\n- Find and replace\n- Menus on every window\n\n### Fonts\n\n"
      "Chinese, Japanese, Korean, Arabic and Hindi show as text.";
  auto id = ui->text_windows().open_text_window(o);
  ASSERT_TRUE(id);
  // Switches the open window to markdown rendering of its text; the call reports whether that
  // worked.
  ASSERT_TRUE(ui->text_windows().text_window_format_md(*id));
  ui::VWindow* w = ui->get_window_by_id(*id);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_GE(w->width(), 400);
  EXPECT_GE(w->height(), 400);
  save(w, "text_window_markdown.png");
}

TEST_F(ScreenshotTest, WelcomeWindowShowsEveryParagraphAndButtonWhole) {
  AppItemsUI items(ui.get());
  // A no-op Ingest action is registered before the window opens, because the checks below expect
  // every button to be enabled.
  ui->extra_main_actions["Ingest"] = [] {};
  auto id = open_welcome_window(*ui);
  ASSERT_TRUE(id);
  ui::VWindow* w = ui->get_window_by_id(*id);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QTest::qWait(300);
  // Wrapped paragraphs get the height their lines need, and nothing is cut
  // off by the window's edge.
  for (auto* label : w->findChildren<QLabel*>()) {
    // heightForWidth is the height a wrapped label needs at its current width. Anything less cuts
    // off its last lines.
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    EXPECT_TRUE(w->rect().contains(QRect(label->mapTo(w, QPoint(0, 0)), label->size()))) << label->text().toStdString();
  }
  for (QWidget* control : w->findChildren<QAbstractButton*>()) {
    EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
    // A button narrower than its size hint would have its text cut.
    EXPECT_GE(control->width(), control->sizeHint().width()) << control->objectName().toStdString();
    EXPECT_TRUE(w->rect().contains(QRect(control->mapTo(w, QPoint(0, 0)), control->size())));
  }
  // The window's frame must end above the bottom of the screen's usable area.
  EXPECT_LE(w->frameGeometry().bottom(), w->screen()->availableGeometry().bottom());
  save(w, "welcome_window.png");
}

TEST_F(ScreenshotTest, EveryScriptIsDrawnWithRealGlyphs) {
  const std::vector<std::string> lines = {
      "我们明天在剪辑室见面。",                  // Chinese
      "このシーンはもう一度撮りましょう。",      // Japanese
      "카메라를 조금 왼쪽으로 옮겨 주세요.",      // Korean
      "سنبدأ التصوير في الصباح الباكر.",          // Arabic
      "हम कल सुबह शूटिंग शुरू करेंगे।",           // Hindi
      "Latin text stays as it was.",
  };
  const fs::path path = dir.path() / "scripts.transcription.json";
  ASSERT_TRUE(write_json_file(path, record_of(lines), 4));
  // The scripts go through the same queue route as an edited transcript, so the check covers the
  // fonts the real window uses.
  const std::string id = open_from_queue(path);
  ui::VWindow* w = ui->get_window_by_id(id);
  TranscriptText* text = edit->find(id)->text_widget();
  save(w, "transcription_scripts.png");

  // What the window drew: each line's laid-out glyphs, none the missing box.
  int checked = 0;
  // Walks every block of the displayed document, skipping blank ones. Exactly one non-blank block
  // per line is expected, so a dropped or merged line shows up in checked.
  for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
    if (block.text().trimmed().isEmpty()) continue;
    ASSERT_NE(block.layout(), nullptr);
    EXPECT_EQ(missing_glyphs(block.layout()->glyphRuns()), 0) << block.text().toStdString();
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(lines.size()));
  // And the transcript font alone, as any window that uses it would lay it out.
  for (const auto& line : lines) {
    // Lays out each line in a standalone QTextLayout with the transcript font only, outside any
    // document. glyphRuns then shows which glyphs that font and Qt's font fallback picked.
    QTextLayout layout(QString::fromStdString(line), ui->fonts().transcript_font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    EXPECT_EQ(missing_glyphs(layout.glyphRuns()), 0) << line;
  }
}

namespace {

// The brightest grey level in part of an image: text and ticks are the
// brightest pixels of a menu item.
int brightest(const QImage& image, const QRect& area) {
  // Takes the highest qGray value over the area after clipping it to the image. A rectangle wholly
  // outside the image gives 0.
  int top = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) top = std::max(top, qGray(image.pixel(x, y)));
  return top;
}

// An item's check-mark column and its text, as the dark theme lays them out.
QRect indicator_area(const QRect& item) { return QRect(item.left() + 2, item.top() + 2, 22, item.height() - 4); }
QRect text_area(const QRect& item) { return item.adjusted(28, 2, -4, -2); }

}  // namespace

TEST_F(ScreenshotTest, MenusShowDisabledCheckedAndHighlightedItems) {
  // A context menu as every window builds one, under the application's theme.
  QMenu menu;
  QAction* plain = menu.addAction("Copy");
  QAction* disabled = menu.addAction("Paste");
  disabled->setEnabled(false);
  QAction* checked = menu.addAction("Keep window on top");
  checked->setCheckable(true);
  checked->setChecked(true);
  QAction* unchecked = menu.addAction("Show speakers");
  unchecked->setCheckable(true);
  menu.addSeparator();
  QAction* highlighted = menu.addAction("Select All");
  // Pops the menu up at a point on the main window, so it opens on screen where it can be grabbed.
  menu.popup(ui->main_window()->mapToGlobal(QPoint(40, 60)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  // Makes the last item active without moving the pointer, so it is drawn highlighted in the grab.
  menu.setActiveAction(highlighted);
  QTest::qWait(100);
  const QImage image = menu.grab().toImage();
  save(&menu, "menu_states.png");

  const QRect plain_rect = menu.actionGeometry(plain);
  // The text strip of the enabled item is the reference brightness. The disabled item must be at
  // least 60 grey levels darker, but no darker than 80, so it stays readable.
  const int enabled_text = brightest(image, text_area(plain_rect));
  const int disabled_text = brightest(image, text_area(menu.actionGeometry(disabled)));
  EXPECT_GE(enabled_text, 180);
  EXPECT_LE(disabled_text, enabled_text - 60) << "a disabled item is drawn as bright as an enabled one";
  EXPECT_GE(disabled_text, 80) << "a disabled item still reads";

  const QRect lit = menu.actionGeometry(highlighted);
  // A point 3 pixels inside the item's right edge, at its vertical centre, clear of the text. Only
  // the item's background shows there.
  const QPoint edge(lit.right() - 3, lit.center().y());
  // The highlighted item's background must be exactly this colour, and the same point on the plain
  // item must not be.
  EXPECT_EQ(QColor(image.pixel(edge)), QColor("#1F6AA5")) << "the item under the pointer is not highlighted";
  EXPECT_NE(QColor(image.pixel(plain_rect.right() - 3, plain_rect.center().y())), QColor("#1F6AA5"));
  EXPECT_GE(brightest(image, text_area(lit)), 220);

  // A drawn tick lifts the checked item's indicator strip to at least 150. The unchecked item's
  // strip must stay at 80 or below.
  EXPECT_GE(brightest(image, indicator_area(menu.actionGeometry(checked))), 150) << "no tick on a checked item";
  EXPECT_LE(brightest(image, indicator_area(menu.actionGeometry(unchecked))), 80);
  menu.hide();

  // The main window's own Window menu: its keep-on-top item ticked while the
  // window stays on top; the items for another window disabled.
  ui->window_on_top("main", true);
  QMenu* window_menu = ui->main_window()->menus()->menu("Window");
  ASSERT_NE(window_menu, nullptr);
  window_menu->popup(ui->main_window()->mapToGlobal(QPoint(40, 60)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_menu));
  QTest::qWait(100);
  const QImage window_image = window_menu->grab().toImage();
  save(window_menu, "window_menu.png");
  // The test takes the first item to be keep-on-top and the second to be an item for another
  // window, which must be disabled.
  const QList<QAction*> items = window_menu->actions();
  ASSERT_GE(items.size(), 2);
  ASSERT_TRUE(items[0]->isChecked());
  EXPECT_GE(brightest(window_image, indicator_area(window_menu->actionGeometry(items[0]))), 150);
  ASSERT_FALSE(items[1]->isEnabled());
  EXPECT_LE(brightest(window_image, text_area(window_menu->actionGeometry(items[1]))),
            brightest(window_image, text_area(window_menu->actionGeometry(items[0]))) - 60);
  window_menu->hide();
  ui->window_on_top("main", false);
}

// The ingest form and Preferences at the width they open with, within their
// 600-pixel limit, with every control whole (window_fit.h), tab by tab.
TEST_F(ScreenshotTest, IngestFormAndPreferencesFitTheirWidth) {
  // Gives the hub these four task names, with handlers that do nothing and return empty Json,
  // before the ingest form is built.
  for (const char* task : {"transcribe", "speaker_detection", "index_video", "group_questions"})
    hub->register_queue_task(task, {task, [](const Json&) { return Json(); }});
  // Fixed model and language lists, so the form's choices do not depend on what is installed.
  ui->whisper_model_names = [] { return std::vector<std::string>{"tiny", "base", "small", "medium", "large-v3"}; };
  ui->whisper_languages = [] { return std::vector<std::string>{"English", "German", "Haitian Creole"}; };
  const fs::path media = dir.path() / "Interview A-cam.mov";
  // The media file only has to exist at this path; the test never reads its one byte.
  test::write_file(media, "x");
  IngestOptions options;
  options.source_file_path = media.string();
  auto ingest_id = ui->open_ingest_window("Ingest", std::nullopt, options);
  ASSERT_TRUE(ingest_id);
  AppItemsUI items(ui.get());
  ASSERT_TRUE(items.open_preferences_window());
  // Both windows go through the same checks, tab by tab. Each screenshot is named after the window
  // and the lowercased tab text, such as "preferences_window_" plus the tab's name.
  for (const auto& [id, name] : {std::pair{*ingest_id, std::string("ingest")}, {"preferences", "preferences"}}) {
    ui::VWindow* w = ui->get_window_by_id(id);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    QTest::qWait(300);
    EXPECT_LE(w->width(), 600) << name;
    auto* tabs = w->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      // The pause lets the newly shown tab lay out before fit_faults measures it.
      QTest::qWait(50);
      const std::string tab = tabs->tabText(i).toLower().toStdString();
      const auto faults = test::fit_faults(w);
      EXPECT_TRUE(faults.empty()) << name << " › " << tab << test::fault_lines(faults);
      save(w, name + "_window_" + tab + ".png");
    }
  }
}

// Two transcriptions opened one after the other from the queue, and the find
// window of the second: on the screen, no window lies exactly on another and
// the find window leaves the text it searches uncovered.
TEST_F(ScreenshotTest, NewWindowsCascadeAndFindOpensBesideItsText) {
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i)
    lines.push_back("Line " + std::to_string(i + 1) + ", where the guest talks about the shoot.");
  const fs::path first = dir.path() / "first.transcription.json", second = dir.path() / "second.transcription.json";
  ASSERT_TRUE(write_json_file(first, record_of(lines), 4));
  ASSERT_TRUE(write_json_file(second, record_of(lines), 4));
  // The two files differ only in name, so two separate transcription windows open.
  ui::VWindow* a = ui->get_window_by_id(open_from_queue(first));
  const std::string second_id = open_from_queue(second);
  ui::VWindow* b = ui->get_window_by_id(second_id);
  ASSERT_TRUE(a && b);
  // Smaller than the screen, so that the find window has room beside it.
  b->resize(std::min(b->width(), 700), std::min(b->height(), 600));
  QTest::qWait(100);
  // The offset between the two frames' top-left corners must reach 15 pixels on at least one axis.
  // For example, (20, 0) passes and (5, 10) fails.
  const QPoint step = b->frameGeometry().topLeft() - a->frameGeometry().topLeft();
  EXPECT_GE(std::max(std::abs(step.x()), std::abs(step.y())), 15);

  b->find_action();
  // The find window's id is "find_" followed by the id of the transcription it searches.
  ui::VWindow* find = ui->get_window_by_id("find_" + second_id);
  ASSERT_NE(find, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(find));
  QTest::qWait(300);
  EXPECT_FALSE(find->frameGeometry().intersects(b->frameGeometry()));
  EXPECT_TRUE(find->screen()->availableGeometry().contains(find->frameGeometry()));
  // Grabs the root window (id 0), so one picture shows both transcriptions and the find window.
  const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
  ASSERT_TRUE(screen.save(QString::fromStdString((screenshot_dir() / "cascade_and_find.png").string())));
}
