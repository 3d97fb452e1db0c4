// Every kind of window at the size it opens with, at the default font, walked
// for controls its size cuts off (window_fit.h).

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../core/search/bag_of_words_embedder.h"
#include "core/search/text_search.h"
#include "core/toolkit_ops/processing_queue.h"
#include "transcription_window_fixture.h"
#include "ui/app_items_ui.h"
#include "ui/ask_dialog.h"
#include "ui/assistant_window.h"
#include "ui/find_window.h"
#include "ui/ingest_window.h"
#include "ui/queue_window.h"
#include "ui/search_window.h"
#include "ui/story_editor.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui/welcome_window.h"
#include "ui/window.h"
#include "window_fit.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;


// Fixture built on the transcription window fixture. It also installs the story, search, assistant
// and app-item UIs, so every window kind under test can be opened from one ui.
class WindowFitTest : public TranscriptionWindowFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first because the lines below use its hub, ui, edit and fixture
    // members.
    TranscriptionWindowFixture::SetUp();
    // Registered, so the ingest forms show every section.
    for (const char* task : {"transcribe", "speaker_detection", "index_video", "group_questions"})
      hub->register_queue_task(task, {task, [](const Json&) { return Json(); }});
    // The ingest choice boxes get fixed model and language lists, long entries included, so each
    // run measures the same entries.
    ui->whisper_model_names = [] { return std::vector<std::string>{"tiny", "base", "small", "medium", "large-v3"}; };
    ui->whisper_languages = [] { return std::vector<std::string>{"English", "German", "Haitian Creole", "Luxembourgish"}; };
    // The story and assistant UIs share the fixture's edit object. Search runs on a bag-of-words
    // engine built from the fixture's app.
    story = install_story_edit(*ui, edit.get());
    search = install_search_windows(*ui, bag_of_words_engine(*fixture.app));
    assistant = install_assistant_windows(*ui, edit.get());
    items = std::make_unique<AppItemsUI>(ui.get());
  }
  // Undoes SetUp with the base fixture last, since the installed UIs and items were given its ui.
  void TearDown() override {
    if (search) search->join_preparation();
    // Each story editor window is destroyed by id before close_ui closes the story UI itself.
    for (const auto& id : story->window_ids()) story->destroy_story_editor_window(id);
    assistant.reset();
    items.reset();
    close_ui(search, story);
    TranscriptionWindowFixture::TearDown();
  }

  // Lets the window take the size it opens with.
  QWidget* settled(QWidget* w) {
    // A null window is reported here and passed on as null, so expect_fits reports it again and
    // skips the walk.
    EXPECT_NE(w, nullptr);
    if (!w) return nullptr;
    w->show();
    // Waits up to 2000 for a VWindow to set its "fitted" property; any other widget meets the
    // condition at once. qWait then lets queued events run.
    wait_until([&] { return w->property("fitted").toBool() || !qobject_cast<ui::VWindow*>(w); }, 2000);
    QTest::qWait(50);
    return w;
  }
  void expect_fits(QWidget* w, const std::string& what) {
    ASSERT_NE(w, nullptr) << what;
    // The second fit_faults call is inside the failure message, which gtest evaluates only when
    // the check fails. The size shows what the window opened at.
    EXPECT_TRUE(fit_faults(w).empty()) << what << " (" << w->width() << "x" << w->height() << "):"
                                       << fault_lines(fit_faults(w));
  }
  // Each page of the window's tab widgets in turn.
  void expect_tabs_fit(QWidget* w, const std::string& what) {
    // Tab widgets that are hidden from the window are skipped. processEvents lays out each newly
    // current page before the walk. Each tab widget is left on its last page.
    for (QTabWidget* tabs : w->findChildren<QTabWidget*>()) {
      if (!tabs->isVisibleTo(w)) continue;
      for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        QCoreApplication::processEvents();
        expect_fits(w, what + " › " + tabs->tabText(i).toStdString());
      }
    }
  }

  std::unique_ptr<StoryEdit> story;
  std::unique_ptr<SearchWindows> search;
  std::unique_ptr<AssistantWindows> assistant;
  std::unique_ptr<AppItemsUI> items;
};

// The walk itself: each kind of cut it must report, on a window built to have it.
TEST_F(WindowFitTest, TheWalkFindsEachKindOfCut) {
  // Each case builds children on a bare 200×150 window. reported is a substring that at least one
  // fault line must contain.
  struct Case {
    const char* what;
    std::function<void(QWidget* window)> build;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"a button narrower than its text",
       [](QWidget* w) {
         // The button is 30 pixels wide against a size hint that holds the whole caption.
         auto* b = new QPushButton("the first frame", w);
         b->setGeometry(0, 0, 30, b->sizeHint().height());
       },
       "QPushButton \"the first frame\""},
      {"a choice that hides its arrow",
       [](QWidget* w) {
         auto* c = new QComboBox(w);
         c->addItems({"transcribe+translate"});
         // At 40 pixels the box cannot hold both its entry text and its arrow.
         c->setGeometry(0, 0, 40, c->sizeHint().height());
       },
       "QComboBox [transcribe+translate]"},
      {"a child reaching past its parent",
       [](QWidget* w) { (new QLineEdit(w))->setGeometry(150, 0, 100, 20); },
       "outside its parent"},
      {"content wider than its scroll view",
       [](QWidget* w) {
         auto* v = new QVBoxLayout(w);
         auto* area = new QScrollArea(w);
         auto* inner = new QWidget;
         // A minimum width of 400 inside a 200-wide window forces the scroll area to scroll
         // sideways.
         inner->setMinimumWidth(400);
         area->setWidget(inner);
         area->setWidgetResizable(true);
         v->addWidget(area);
       },
       "scrolls"},
      {"tabs that do not fit their bar",
       [](QWidget* w) {
         auto* v = new QVBoxLayout(w);
         auto* tabs = new QTabWidget(w);
         // Five tab names at the default font need more width than the 200-wide window gives the
         // bar.
         for (const char* name : {"General", "Integrations", "Ingest", "Search", "Assistant"})
           tabs->addTab(new QWidget, name);
         v->addWidget(tabs);
       },
       "tabs need"},
      {"two forms whose fields start apart",
       [](QWidget* w) {
         auto* v = new QVBoxLayout(w);
         // Each label sits in its own QFormLayout. The long label pushes only its own field to the
         // right, so the two fields start at different x.
         for (const char* label : {"Model", "Speaker Detection Threshold"}) {
           auto* form = new QFormLayout;
           form->addRow(new QLabel(label, w), new QLineEdit(w));
           v->addLayout(form);
         }
       },
       "field columns differ"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh window on the stack, which is destroyed with its children at the end
    // of the pass. It is shown so that its layouts give real geometry.
    QWidget window;
    window.resize(200, 150);
    c.build(&window);
    window.show();
    QCoreApplication::processEvents();
    const auto faults = fit_faults(&window);
    // This is a substring match, so other faults on the same window do not fail the case.
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(),
                            [&](const std::string& f) { return f.find(c.reported) != std::string::npos; }))
        << c.what << ":" << fault_lines(faults);
  }
}

TEST_F(WindowFitTest, MainQueueAndTextWindows) {
  expect_fits(settled(ui->main_window()), "main window");

  auto& queue = hub->processing_queue();
  // One long and one short name, both transcribing at 42 %, so the queue opens with rows that show
  // progress.
  for (const char* name : {"A long interview with the director about the second unit.mov", "clip.wav"}) {
    auto id = queue.add_to_queue(Json{{"name", name},
                                      {"tasks", Json::array({"transcribe"})},
                                      {"item_type", "transcription"},
                                      {"source_file_path", std::string("/media/") + name},
                                      {"device", "cpu"}},
                                 false);
    // The id is needed for the status update below.
    ASSERT_TRUE(id);
    queue.update_queue_item(*id, Json{{"status", "transcribing"}, {"progress", 42}}, false);
  }
  ui->open_queue_window();
  ui::VWindow* q = ui->get_window_by_id("queue");
  expect_fits(settled(q), "queue");
  // Besides fitting, the queue window must open at least 600 wide.
  EXPECT_GE(q->width(), 600);

  TextWindowOptions o;
  o.window_id = "notes";
  o.title = "Notes";
  o.initial_text = "Words to find and replace in a text window.";
  // With can_find set, find_action on this window opens a window under the id find_notes.
  o.can_find = true;
  ASSERT_TRUE(ui->text_windows().open_text_window(o));
  expect_fits(settled(ui->get_window_by_id("notes")), "text window");
  ui->get_window_by_id("notes")->find_action();
  expect_fits(settled(ui->get_window_by_id("find_notes")), "find window");
  ASSERT_TRUE(ui->text_windows().open_log_window());
  // Walks the log window and any other text windows; notes was checked above.
  for (const auto& id : ui->get_all_windows_of_type("text"))
    if (id != "notes") expect_fits(settled(ui->get_window_by_id(id)), id);
}

TEST_F(WindowFitTest, IngestPreferencesAboutAndWelcome) {
  // An existing file to serve as the ingest source; its content is a single byte.
  const fs::path media = dir.path() / "clip.wav";
  write_file(media, "x");
  IngestOptions io;
  io.source_file_path = media.string();
  auto id = ui->open_ingest_window("Ingest", std::nullopt, io);
  ASSERT_TRUE(id);
  ui::VWindow* ingest = ui->get_window_by_id(*id);
  settled(ingest);
  // Ingest and preferences must open no wider than 600 and fit on every tab page.
  EXPECT_LE(ingest->width(), 600);
  expect_tabs_fit(ingest, "ingest");

  ASSERT_TRUE(items->open_preferences_window());
  ui::VWindow* prefs = ui->get_window_by_id("preferences");
  settled(prefs);
  EXPECT_LE(prefs->width(), 600);
  expect_tabs_fit(prefs, "preferences");
  // One scroll area per page: the ingest defaults scroll with their tab.
  for (QScrollArea* area : prefs->findChildren<QScrollArea*>())
    for (QWidget* p = area->parentWidget(); p && p != prefs; p = p->parentWidget())
      EXPECT_EQ(qobject_cast<QScrollArea*>(p), nullptr) << "a scroll area inside another";
  ASSERT_TRUE(items->open_about_window());
  expect_fits(settled(ui->get_window_by_id("about")), "about");
  ASSERT_TRUE(open_welcome_window(*ui));
  expect_fits(settled(ui->get_window_by_id(kWelcomeWindowId)), "welcome");
}

TEST_F(WindowFitTest, DocumentWindows) {
  open_record(edit_sample_record());
  expect_fits(settled(ui->get_window_by_id(id)), "transcription window");

  // A story file with one text line for the editor to open.
  const fs::path story_path = dir.path() / "story.sts";
  ASSERT_TRUE(write_json_file(story_path,
                              Json{{"name", "Story"},
                                   {"lines", Json::array({Json{{"text", "INT. WORKSHOP - DAY"}, {"type", "text"}}})}},
                              4));
  auto editor = story->open_story_editor_window({}, story_path.string());
  ASSERT_TRUE(editor);
  expect_fits(settled(ui->get_window_by_id(*editor)), "story editor");

  auto found = search->open_advanced_search_window({}, {path.string()});
  ASSERT_TRUE(found);
  expect_fits(settled(ui->get_window_by_id(*found)), "search");

  ASSERT_TRUE(assistant->open_assistant_window());
  expect_fits(settled(ui->get_window_by_id("assistant")), "assistant");
  ASSERT_TRUE(assistant->open_assistant_window_settings());
  ui::VWindow* settings = ui->get_window_by_id("assistant_settings");
  expect_fits(settled(settings), "assistant settings");
  // Like ingest and preferences, the assistant settings window must open at most 600 wide.
  EXPECT_LE(settings->width(), 600);

  // Builds one AskDialog input. The four inputs below each use a different type: entry, option
  // menu, integer entry and switch.
  auto input = [](const char* name, const QString& label, const char* type, const Json& value) {
    AskDialog::Input in;
    in.name = name;
    in.label = label;
    in.type = type;
    in.default_value = value;
    return in;
  };
  std::vector<AskDialog::Input> inputs = {input("name", "Marker Name", "entry", "Interview"),
                                          input("color", "Color", "option_menu", "Blue"),
                                          input("frames", "Duration", "entry_int", 1),
                                          input("on", "Keep the selection", "switch", true)};
  // Eight colours fill the option menu, and the integer entry gets "frames" as its unit.
  inputs[1].options = {"Blue", "Cyan", "Green", "Yellow", "Red", "Pink", "Purple", "Fuchsia"};
  inputs[2].unit = "frames";
  AskDialog ask(ui->main_window(), "Add marker", inputs, ui.get());
  ask.show();
  QCoreApplication::processEvents();
  // The dialog is checked after one round of processEvents rather than through settled.
  expect_fits(&ask, "ask dialog");
}

}  // namespace
}  // namespace vantrel::test
