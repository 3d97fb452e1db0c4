// Closing the main window ends the program: every other window goes with it
// and the event loop returns, asking first only while queue work is unfinished.
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "../core/search/bag_of_words_embedder.h"
#include "core/json_file.h"
#include "core/search/text_search.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/app_items_ui.h"
#include "ui/assistant_window.h"
#include "ui/find_window.h"
#include "ui/gui.h"
#include "ui/ingest_window.h"
#include "ui/search_window.h"
#include "ui/story_editor.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui/transcription_window.h"
#include "ui/welcome_window.h"
#include "ui/window.h"
#include "ui_fixture.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// The interface as the program builds it, with every kind of window's controller.
struct Session {
  // Declared first so it is destroyed last, after every controller that uses fixture.app and the
  // temporary home.
  test::AppFixture fixture;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<AppItemsUI> items;
  std::unique_ptr<TranscriptionWindows> edit;
  std::unique_ptr<StoryEdit> story;
  std::shared_ptr<search::ToolkitSearch> engine;
  std::unique_ptr<SearchWindows> search;
  std::unique_ptr<AssistantWindows> assistant;
  std::vector<std::string> questions;

  // Builds in the order the parts depend on each other. The hub comes before the ui, and the
  // transcription windows are stored in ui before the story editor and the assistant take them.
  // The main window comes last so its menus see every controller.
  Session() {
    test::qt_app();
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), test::quick_hub_options(nullptr));
    // The notifier is process-wide and holds the raw hub pointer.
    Transcription::set_notifier([h = hub.get()](const std::string& action) { h->notify_observers(action); });
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->whisper_model_names = [] { return std::vector<std::string>{"tiny"}; };
    ui->whisper_languages = [] { return std::vector<std::string>{"English"}; };
    // Messages are dropped so nothing blocks the loop. Questions are recorded by title and
    // answered no, so any question would both stop a close and fail the empty-questions check.
    ui->show_message = [](const std::string&, const QString&, const QString&) {};
    ui->ask_yes_no = [this](const QString& title, const QString&) {
      questions.push_back(title.toStdString());
      return false;
    };
    items = std::make_unique<AppItemsUI>(ui.get());
    edit = install_transcription_windows(*ui);
    ui->transcription_windows = edit.get();
    story = install_story_edit(*ui, edit.get());
    engine = test::bag_of_words_engine(*fixture.app);
    search = install_search_windows(*ui, engine);
    assistant = install_assistant_windows(*ui, edit.get());
    ui->create_main_window();
  }
  // The search preparation thread is joined before the windows close. Then deferred deletions run
  // and pending story saves are written while the temporary home still exists.
  ~Session() {
    if (search) search->join_preparation();
    test::close_ui(assistant, search, story, edit, items, ui, hub);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Story::flush_all_pending_saves();
  }

  // Writes a one-line transcription into the temporary home and returns its path. Each call
  // overwrites the same file.
  fs::path write_transcription() {
    const fs::path path = fixture.home.path() / "interview.transcription.json";
    write_json_file(path,
                    Json{{"name", "Interview"},
                         {"segments", Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 2.0}, {"text", "Hello"}}})}},
                    4);
    return path;
  }

  // Closes the main window the way the window manager does and runs the
  // event loop until it returns (or 10 s pass): its exit code, or -1.
  int close_main_window_and_run() {
    // Counts aboutToQuit, which Qt emits as exec returns. Any count other than one gives -1.
    int about_to_quit = 0;
    auto c = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { ++about_to_quit; });
    // The single-shot guard ends a loop that would not return with code 99, so a close that keeps
    // the program alive fails instead of hanging the suite.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    // Posted with a zero delay so close() runs inside exec. Using the main window as context drops
    // the call if the window is deleted first.
    QTimer::singleShot(0, ui->main_window(), [w = ui->main_window()] { w->close(); });
    const int code = QApplication::exec();
    guard.stop();
    QObject::disconnect(c);
    return about_to_quit == 1 ? code : -1;
  }
};

// Collects the top-level widgets still visible, to check that a close left nothing on screen.
std::vector<QWidget*> visible_windows() {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) out.push_back(w);
  return out;
}

// Joins the quoted titles for failure messages.
std::string titles(const std::vector<QWidget*>& windows) {
  std::string out;
  for (QWidget* w : windows) out += "\"" + w->windowTitle().toStdString() + "\" ";
  return out;
}

}  // namespace

// Each case gets a fresh Session and opens one kind of window besides the main one. It returns the
// ids that must exist before the close and be gone after it.
TEST(MainWindowClose, EndsTheProgramWithEveryKindOfWindowOpen) {
  struct Case {
    std::string kind;
    // Opens the window; the ids that must be gone afterwards.
    std::function<std::vector<std::string>(Session&)> open;
  };
  // An absent id gives no ids rather than an empty one.
  auto ids_of = [](const std::optional<std::string>& id) {
    return id ? std::vector<std::string>{*id} : std::vector<std::string>{};
  };
  const std::vector<Case> cases = {
      {"transcription",
       [](Session& s) {
         const fs::path path = s.write_transcription();
         EXPECT_TRUE(s.edit->open(path.string()));
         return s.ui->get_all_windows_of_type("transcription");
       }},
      {"story editor",
       [](Session& s) {
         const fs::path path = s.fixture.home.path() / "story.sts";
         write_json_file(path, Json{{"name", "Story"}, {"lines", Json::array({Json{{"text", "x"}, {"type", "text"}}})}},
                         4);
         // A failed open gives the empty id, which the lookup check after opening then rejects.
         auto id = s.story->open_story_editor_window({}, path.string());
         // Typed and not saved yet: the close writes it.
         if (id) s.story->window_story(*id)->add_line(Json{{"text", "typed at the end"}, {"type", "text"}});
         return std::vector<std::string>{id.value_or("")};
       }},
      {"search",
       [&ids_of](Session& s) {
         return ids_of(s.search->open_advanced_search_window({}, {s.write_transcription().string()}));
       }},
      {"assistant",
       [](Session& s) {
         EXPECT_TRUE(s.assistant->open_assistant_window());
         return std::vector<std::string>{AssistantWindows::kWindowId};
       }},
      {"queue",
       [](Session& s) {
         s.ui->open_queue_window();
         return std::vector<std::string>{"queue"};
       }},
      {"text window with find",
       [](Session& s) {
         TextWindowOptions o;
         o.title = "Notes";
         o.initial_text = "Some notes";
         o.can_find = true;
         auto id = s.ui->text_windows().open_text_window(o);
         EXPECT_TRUE(id);
         std::vector<std::string> ids{id.value_or("")};
         // A find window is expected only when the text window offers a find action. Then the text
         // window and exactly one find window make two ids.
         if (auto* r = s.ui->text_windows().text_window(ids[0]); r && r->window && r->window->find_action) {
           r->window->find_action();
           for (const auto& find : s.ui->get_all_windows_of_type("find")) ids.push_back(find);
           EXPECT_EQ(ids.size(), 2u);
         }
         return ids;
       }},
      {"ingest",
       [&ids_of](Session& s) {
         IngestOptions o;
         o.source_file_path = (s.fixture.home.path() / "clip.wav").string();
         return ids_of(s.ui->open_ingest_window("Ingest", std::nullopt, o));
       }},
      {"preferences, about and welcome",
       [](Session& s) {
         std::vector<std::string> ids;
         for (auto id : {s.items->open_preferences_window(), s.items->open_about_window(), open_welcome_window(*s.ui)})
           ids.push_back(id.value_or(""));
         return ids;
       }},
      {"message box",
       [](Session& s) {
         // The box is parented to the main window, deleted on close and has no id of its own, so
         // only the visible-window checks cover it.
         auto* box = new QMessageBox(QMessageBox::Information, "Note", "Shown without waiting", QMessageBox::Ok,
                                     s.ui->main_window());
         box->setAttribute(Qt::WA_DeleteOnClose);
         box->show();
         return std::vector<std::string>{};
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Session s;
    const std::vector<std::string> ids = c.open(s);
    // Each id must resolve before the close, so the later nullptr checks prove removal rather than
    // a window that never opened.
    for (const auto& id : ids) ASSERT_NE(s.ui->get_window_by_id(id), nullptr) << id;
    // At least the main window plus what the case opened.
    ASSERT_GE(visible_windows().size(), 2u);

    // A result of 0 means the loop quit once through aboutToQuit with exit code 0, not through the
    // guard.
    EXPECT_EQ(s.close_main_window_and_run(), 0);
    EXPECT_TRUE(visible_windows().empty()) << titles(visible_windows());
    for (const auto& id : ids) EXPECT_EQ(s.ui->get_window_by_id(id), nullptr) << id;
    // Nothing was unfinished, so nothing was asked (not even an ingest's cancel).
    EXPECT_TRUE(s.questions.empty()) << s.questions.front();
  }
}

// Opens every kind of window at once, with a story edited but not saved. After the close, the file
// on disk must hold the added line.
TEST(MainWindowClose, WithEveryWindowOpenAtOnceTheStoryIsWrittenFirst) {
  Session s;
  s.edit->open(s.write_transcription().string());
  const fs::path story_path = s.fixture.home.path() / "story.sts";
  write_json_file(story_path, Json{{"name", "Story"}, {"lines", Json::array({Json{{"text", "x"}, {"type", "text"}}})}},
                  4);
  auto story_id = s.story->open_story_editor_window({}, story_path.string());
  ASSERT_TRUE(story_id);
  s.story->window_story(*story_id)->add_line(Json{{"text", "typed at the end"}, {"type", "text"}});
  // Searches the folder that holds both the story and the transcription.
  s.search->open_advanced_search_window({}, {story_path.parent_path().string()});
  s.assistant->open_assistant_window();
  s.ui->open_queue_window();
  open_welcome_window(*s.ui);

  EXPECT_EQ(s.close_main_window_and_run(), 0);
  EXPECT_TRUE(visible_windows().empty()) << titles(visible_windows());
  // Any save still scheduled is written before the file is read.
  Story::flush_all_pending_saves();
  auto saved = read_json_file(story_path);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->dump().find("typed at the end"), std::string::npos);
}

// A queued item must make the exit ask. Answering no must keep every window, and answering yes
// must close them all and call quit.
TEST(MainWindowClose, UnfinishedQueueWorkAsksAndNoKeepsEveryWindow) {
  Session s;
  auto& queue = s.hub->processing_queue();
  ASSERT_TRUE(queue.add_to_queue(Json{{"name", "clip.wav"},
                                      {"tasks", Json::array({"transcribe"})},
                                      {"item_type", "transcription"},
                                      {"source_file_path", "/media/clip.wav"},
                                      {"device", "cpu"},
                                      {"status", "waiting user"}},
                                 false));
  ASSERT_FALSE(s.ui->unfinished_queue_items().empty());
  s.ui->open_queue_window();
  ASSERT_TRUE(open_welcome_window(*s.ui));
  bool quit = false;
  // quit is replaced with a flag, so the test sees whether on_exit would end the program. No event
  // loop runs here, and on_exit is called directly.
  s.ui->quit = [&] { quit = true; };

  // false means the exit was refused.
  EXPECT_FALSE(s.ui->on_exit());
  EXPECT_EQ(s.questions, std::vector<std::string>{"Are you sure?"});
  EXPECT_FALSE(quit);
  EXPECT_TRUE(s.ui->main_window()->isVisible());
  EXPECT_NE(s.ui->get_window_by_id("queue"), nullptr);
  EXPECT_NE(s.ui->get_window_by_id(kWelcomeWindowId), nullptr);

  // Now the answer is yes, so the same unfinished item no longer stops the exit.
  s.ui->ask_yes_no = [](const QString&, const QString&) { return true; };
  EXPECT_TRUE(s.ui->on_exit());
  EXPECT_TRUE(quit);
  EXPECT_EQ(s.ui->get_window_by_id("queue"), nullptr);
  EXPECT_EQ(s.ui->get_window_by_id(kWelcomeWindowId), nullptr);
  EXPECT_TRUE(visible_windows().empty()) << titles(visible_windows());
}

// Threads a window started may still run after the windows are gone; the
// program ends anyway, with what was typed written.
TEST(MainWindowCloseDeathTest, StuckBackgroundWorkDoesNotKeepTheProgramAlive) {
  // The threadsafe style starts the test binary again and reruns this test from the beginning in
  // the child. That is why the file path travels through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start; it works on the parent's file.
  constexpr const char* kFileVariable = "VANTREL_TEST_LATE_TRANSCRIPTION";
  // Only the parent creates the directory. The optional keeps it until the test ends, so the file
  // can still be read after the child exits.
  std::optional<test::TempDir> dir;
  fs::path path;
  if (const char* given = std::getenv(kFileVariable)) {
    path = given;
  } else {
    dir.emplace();
    path = dir->path() / "late.transcription.json";
    write_json_file(path,
                    Json{{"name", "Late"},
                         {"segments", Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 2.0}, {"text", "Before"}}})}},
                    4);
    setenv(kFileVariable, path.c_str(), 1);
  }
  // The child edits the line, schedules a save 60 s away, calls end_process_after with 200 ms and
  // 3, then sleeps 30 s. Exiting with code 3 shows the process ended on that schedule. The file
  // then reading "After" shows the scheduled save was written before the end.
  EXPECT_EXIT(
      {
        auto t = Transcription::open(path.string());
        t->set_line_text(0, "After");
        SaveOptions later;
        later.delay_seconds = 60;
        t->save_soon(later);
        end_process_after(std::chrono::milliseconds(200), 3);
        // A join that never returns.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(1);
      },
      testing::ExitedWithCode(3), "");
  // Unset so later death tests in this process start without the parent's path.
  unsetenv(kFileVariable);
  auto saved = read_json_file(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["segments"][0]["text"], "After");
}
