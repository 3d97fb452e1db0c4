/*
 * Tests the transcription window controller and its windows against a real hub, interface and main
 * window, with no editing host unless a test sets the shared NLE state itself. The fixture answers
 * message boxes and yes/no questions from recorded lists, and a queue task registered on the hub
 * adds speaker lines from a worker thread. Tests write sample records to a temporary folder, open
 * them through the controller, drive them with keys, clicks and replaced dialogs, then check the
 * drawn TranscriptText, the selection, the status label and the file on disk. Document changes
 * reach windows only through the notifier wired to the hub's observers, so several checks wait on
 * the event loop.
 */
#include "ui/transcription_window.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <set>

#include <thread>

#include "core/json_file.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "ui/gui.h"
#include "ui/transcript_text.h"
#include "ui_fixture.h"

using namespace vantrel;
using vantrel::test::wait_until;
namespace fs = std::filesystem;

namespace {

// Lines 1 and 6 are speaker lines; the others are spoken lines of one second each.
Json sample_record(int lines = 10) {
  Json segments = Json::array();
  for (int i = 0; i < lines; ++i) {
    const double t = i;
    if (i % 5 == 0)
      segments.push_back({{"id", i}, {"start", t}, {"end", t}, {"text", "SPEAKER " + std::to_string(i / 5 + 1)},
                          {"meta", true}, {"category", "speaker"}});
    else
      segments.push_back({{"id", i}, {"start", t}, {"end", t + 1}, {"text", "  Line " + std::to_string(i + 1) + " says something.  "}});
  }
  return Json{{"name", "Interview"}, {"segments", segments}};
}

// Returns the path it wrote, so a call can feed open() directly. A failed write fails the test but
// still returns the path.
fs::path write_record(const fs::path& path, const Json& record) {
  std::string error;
  EXPECT_TRUE(write_json_file(path, record, 4, &error)) << error;
  return path;
}

// Menu labels may carry a shortcut after a tab, and only the part before the tab is compared.
QString item_text(QAction* action) { return action->text().section('\t', 0, 0); }

// Separators become "-" so a whole menu, order included, can be compared with one list.
std::vector<QString> menu_items(QMenu* menu) {
  std::vector<QString> items;
  for (QAction* a : menu->actions()) items.push_back(a->isSeparator() ? QString("-") : item_text(a));
  return items;
}

std::vector<std::string> ids_of(const std::vector<TranscriptionWindow*>& windows) {
  std::vector<std::string> ids;
  for (const TranscriptionWindow* window : windows) ids.push_back(window->id());
  return ids;
}

// Returns the first non-separator item with that label, or null; the menu hooks turn null into a
// failed assertion.
QAction* find_item(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && item_text(a) == text) return a;
  return nullptr;
}

}  // namespace

// Holds one hub, interface and controller per test. text points at the widget of the window that
// open_sample opened last.
class TranscriptionWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    ToolkitOps::Options o;
    o.noresolve = true;
    // Zero pauses let queued tasks run without waiting, which keeps the worker-thread test within
    // its timeout.
    o.ingest_pause = o.queue_add_pause = o.queue_task_end_pause = std::chrono::milliseconds(0);
    o.register_queue_tasks = [this](ToolkitOps& hub) {
      // Adds speaker lines to a transcription, as speaker detection does.
      hub.register_queue_task("add_speakers", {"add_speakers", [this](const Json& args) {
                                                 auto doc = Transcription::open(args["transcription_file_path"]);
                                                 doc->add_segments(Json::array({Json::array({2.0, 2.0, "SPEAKER A", ""}),
                                                                               Json::array({7.0, 7.0, "SPEAKER B", ""})}),
                                                                   false, true);
                                                 // The item's save flag decides whether the new lines
                                                 // are written at once or stay in memory only. The
                                                 // window must redraw in both cases.
                                                 if (args.value("save", false)) {
                                                   SaveOptions now;
                                                   now.delay_seconds = 0;
                                                   doc->save_soon(now);
                                                 }
                                                 doc->notify_update();
                                                 // Marking the item done lets the queue finish it;
                                                 // hub_ is the raw pointer that SetUp keeps for this
                                                 // lambda.
                                                 hub_->processing_queue().update_status(args["queue_id"], "done");
                                                 return Json();
                                               }});
    };
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    hub_ = hub.get();
    // Every document change is announced to the hub's observers. This is how windows learn of
    // edits made on other threads or outside them.
    Transcription::set_notifier([h = hub.get()](const std::string& action) { h->notify_observers(action); });
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->show_message = [this](const std::string& type, const QString& title, const QString& text) {
      messages.push_back({type, title.toStdString(), text.toStdString()});
    };
    // Answers are taken from the front, in order. Once none are left, every further question is
    // answered no.
    ui->ask_yes_no = [this](const QString& title, const QString&) {
      asked.push_back(title.toStdString());
      return answers.empty() ? false : [&] {
        bool a = answers.front();
        answers.erase(answers.begin());
        return a;
      }();
    };
    edit = install_transcription_windows(*ui);
    ui->create_main_window();
  }
  void TearDown() override { test::close_ui(edit, ui, hub); }

  // Each call overwrites text, so a test that opens several samples keeps only the last window's
  // widget there.
  std::string open_sample(int lines = 10, const std::string& name = "interview.transcription.json") {
    fs::path path = write_record(dir / name, sample_record(lines));
    EXPECT_TRUE(edit->open(path.string()));
    std::string id = TranscriptionWindows::window_id_for(path.string());
    text = edit->find(id)->text_widget();
    return id;
  }
  // see_line scrolls to the line, so the returned point lies inside the viewport where a mouse
  // click can reach it. Block numbers start at 0, hence line - 1.
  QPoint line_point(int line) {
    text->see_line(line);
    QTextCursor cursor(text->document()->findBlockByNumber(line - 1));
    return text->cursorRect(cursor).center() + QPoint(4, 0);
  }

  struct Message {
    std::string type, title, text;
  };
  test::AppFixture fixture;
  test::TempDir dir;
  std::unique_ptr<ToolkitOps> hub;
  ToolkitOps* hub_ = nullptr;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<TranscriptionWindows> edit;
  TranscriptText* text = nullptr;
  std::vector<Message> messages;
  std::vector<std::string> asked;
  std::vector<bool> answers;
};

TEST_F(TranscriptionWindowTest, OpeningTwiceFocusesOneWindow) {
  std::string id = open_sample();
  ui::VWindow* w = ui->get_window_by_id(id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->windowTitle(), "Interview");
  EXPECT_EQ(ui->get_window_type(id), "transcription");
  // Focus changes arrive through the event loop, so the check waits instead of testing at once.
  ASSERT_TRUE(wait_until([&] { return ui->current_focused_window() == id; }));

  // Another window takes the focus; opening the file again, spelled another way, brings this one back.
  ui->open_queue_window();
  ASSERT_TRUE(wait_until([&] { return ui->current_focused_window() == "queue"; }));
  // The same file reached through a "." path component must map to the same window id.
  fs::path other_spelling = dir.path() / "." / "interview.transcription.json";
  EXPECT_TRUE(edit->open(other_spelling.string()));
  // There is still one transcription window, it is the same object, and it gets the focus again.
  EXPECT_EQ(ui->get_all_windows_of_type("transcription"), std::vector<std::string>{id});
  EXPECT_EQ(ui->get_window_by_id(id), w);
  EXPECT_TRUE(wait_until([&] { return ui->current_focused_window() == id; }));

  // The queue window's hook and the main window's button open through the same controller.
  ui->open_transcription((dir.path() / "interview.transcription.json").string());
  EXPECT_EQ(edit->all().size(), 1u);
  // The main window's button must exist and be usable once the controller is installed.
  QPushButton* open_button = ui->main_button("Open Transcription");
  ASSERT_TRUE(open_button);
  EXPECT_TRUE(open_button->isEnabled());
}

TEST_F(TranscriptionWindowTest, TitleFallsBackToTheFileName) {
  Json record = sample_record(3);
  // Without a name, the title is the file name with the whole .transcription.json ending removed:
  // "take 2.transcription.json" gives "take 2".
  record.erase("name");
  fs::path path = write_record(dir / "take 2.transcription.json", record);
  ASSERT_TRUE(edit->open(path.string()));
  EXPECT_EQ(ui->get_window_by_id(TranscriptionWindows::window_id_for(path.string()))->windowTitle(), "take 2");
  // Opening an already open file with a title given still succeeds.
  ASSERT_TRUE(edit->open(path.string(), {.title = "Given"}));
}

TEST_F(TranscriptionWindowTest, MissingAndInvalidFilesAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* title;
    const char* message;  // with the path in place of {}
  };
  // A missing file gets its own title. Unreadable JSON, no segments, segments that are not a list,
  // and a segment without times all count as invalid.
  const std::vector<Case> cases = {
      {"missing.transcription.json", std::nullopt, "Not found", "The transcription file {} cannot be found."},
      {"broken.transcription.json", "{\"segments\": [", "Invalid Transcription",
       "The file {} is not a valid transcription file."},
      {"no_segments.transcription.json", "{\"name\": \"x\"}", "Invalid Transcription",
       "The file {} is not a valid transcription file."},
      {"not_a_list.transcription.json", "{\"segments\": 3}", "Invalid Transcription",
       "The file {} is not a valid transcription file."},
      {"no_times.transcription.json", "{\"segments\": [{\"text\": \"hi\"}]}", "Invalid Transcription",
       "The file {} is not a valid transcription file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages are cleared for each case, so exactly one error belongs to each file.
    messages.clear();
    fs::path path = dir / c.name;
    if (c.content) test::write_file(path, *c.content);
    EXPECT_FALSE(edit->open(path.string()));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, "error");
    EXPECT_EQ(messages[0].title, c.title);
    std::string expected = c.message;
    // The path is put where {} stands in the expected message.
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_EQ(messages[0].text, expected);
  }
  // A refused file leaves no window behind and nothing in the controller.
  EXPECT_TRUE(ui->get_all_windows_of_type("transcription").empty());
  EXPECT_TRUE(edit->all().empty());

  // Once the broken file is repaired it opens: the document is read again.
  write_record(dir / "broken.transcription.json", sample_record(4));
  messages.clear();
  // A refused file is not remembered: once it is valid, it opens with no message.
  EXPECT_TRUE(edit->open((dir / "broken.transcription.json").string()));
  EXPECT_TRUE(messages.empty());
}

TEST_F(TranscriptionWindowTest, IncompleteTranscriptionWarnsAndOpens) {
  Json record = sample_record(3);
  // A record marked incomplete still opens, after one warning.
  record["incomplete"] = true;
  fs::path path = write_record(dir / "partial.transcription.json", record);
  EXPECT_TRUE(edit->open(path.string()));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "warning");
  EXPECT_EQ(messages[0].title, "Incomplete Transcription");
  EXPECT_EQ(edit->all().size(), 1u);
}

TEST_F(TranscriptionWindowTest, DrawsOneLinePerSegmentWithMetaLook) {
  open_sample();
  ASSERT_TRUE(text);
  // Ten segments make ten lines, and line_text counts from 1.
  EXPECT_EQ(text->line_count(), 10);
  EXPECT_EQ(text->document()->blockCount(), 11) << "the text ends with an empty line";
  EXPECT_EQ(text->line_text(1), "SPEAKER 1 ");
  EXPECT_EQ(text->line_text(2), "Line 2 says something. ");
  EXPECT_EQ(text->line_text(11), "");
  EXPECT_TRUE(text->isReadOnly());

  const ui::Fonts& fonts = ui->fonts();
  QTextBlock meta = text->document()->findBlockByNumber(5);
  QTextBlock spoken = text->document()->findBlockByNumber(6);
  EXPECT_EQ(meta.blockFormat().topMargin(), 20);
  EXPECT_EQ(spoken.blockFormat().topMargin(), 0);
  EXPECT_EQ(spoken.blockFormat().bottomMargin(), 5);
  QTextCharFormat meta_chars = QTextCursor(meta).charFormat();
  QTextCursor in_spoken(spoken);
  // A cursor's char format describes the character before it, so the cursor steps one character
  // into the spoken line to read that line's own format.
  in_spoken.movePosition(QTextCursor::NextCharacter);
  EXPECT_EQ(meta_chars.foreground().color(), QColor("#5D5D5D"));
  EXPECT_EQ(meta_chars.font().family(), fonts.meta_transcript_font.family());
  EXPECT_EQ(meta_chars.font().pixelSize(), fonts.meta_transcript_font.pixelSize());
  EXPECT_EQ(in_spoken.charFormat().font().family(), fonts.transcript_font.family());
  EXPECT_EQ(in_spoken.charFormat().font().pixelSize(), fonts.transcript_font.pixelSize());
  // 15 x 1.2
  EXPECT_EQ(fonts.transcript_font.pixelSize(), 18);
  EXPECT_EQ(fonts.meta_transcript_font.pixelSize(), 14);
}

TEST_F(TranscriptionWindowTest, WidthFollowsTheLongestLine) {
  struct Case {
    int longest;
    int expected_chars;
  };
  // Width follows the longest line but stays between 40 and 60 characters: 10 and 39 give 40, 50
  // and 60 keep their length, and 80 is held at 60.
  for (const Case c : std::vector<Case>{{10, 40}, {39, 40}, {50, 50}, {60, 60}, {80, 60}}) {
    SCOPED_TRACE(c.longest);
    Json record = sample_record(3);
    record["segments"][1]["text"] = std::string(static_cast<std::size_t>(c.longest), 'x');
    // Each case uses its own file, so a new window is measured each time instead of the one
    // already open.
    std::string name = "width" + std::to_string(c.longest) + ".transcription.json";
    fs::path path = write_record(dir / name, record);
    ASSERT_TRUE(edit->open(path.string()));
    TranscriptText* t = edit->find(TranscriptionWindows::window_id_for(path.string()))->text_widget();
    EXPECT_EQ(t->width_chars(), c.expected_chars);
    // The size hint must be at least that many widths of the transcript font's zero.
    EXPECT_GE(t->sizeHint().width(), QFontMetrics(ui->fonts().transcript_font).horizontalAdvance('0') * c.expected_chars);
  }
}

// A queue task on a worker thread adds speaker lines and announces the change.
TEST_F(TranscriptionWindowTest, QueueTaskChangeRedrawsTheWindow) {
  struct Case {
    const char* name;
    bool save;
  };
  // Covers both the path where the task saves the file and the path where it only changes the
  // document in memory.
  for (const Case c : std::vector<Case>{{"saved.transcription.json", true}, {"in_memory.transcription.json", false}}) {
    SCOPED_TRACE(c.name);
    std::string id = open_sample(10, c.name);
    ASSERT_TRUE(text);
    // The draw count is taken before the task, to prove the change was drawn and was not already
    // there.
    const int draws = text->draw_count();
    edit->find(id)->segment_to_selection(3);
    fs::path path = dir / c.name;
    // The save field is what the registered task reads to decide whether to write the file.
    Json item = {{"name", "speakers"},
                 {"tasks", Json::array({"add_speakers"})},
                 {"item_type", "transcription"},
                 {"source_file_path", path.string()},
                 {"transcription_file_path", path.string()},
                 {"save", c.save},
                 {"device", "cpu"}};
    ASSERT_TRUE(hub->processing_queue().add_to_queue(item));
    // The window must reach ten lines plus the two speaker lines.
    ASSERT_TRUE(wait_until([&] { return text->line_count() == 12; }, 10000));
    EXPECT_GT(text->draw_count(), draws);
    EXPECT_EQ(text->line_text(3), "SPEAKER A ");
    EXPECT_EQ(text->line_text(9), "SPEAKER B ");
    EXPECT_EQ(text->document()->findBlockByNumber(2).blockFormat().topMargin(), 20);
    // The selection keeps its line numbers; the overlay follows the state.
    EXPECT_TRUE(edit->find(id)->is_selected(3));
    ASSERT_EQ(text->tagged_selection_runs().size(), 1u);
    EXPECT_EQ(text->tagged_selection_runs()[0], std::make_pair(3, 3));
    // A refresh with nothing new does not draw again.
    const int after = text->draw_count();
    edit->find(id)->update_transcription_window();
    EXPECT_EQ(text->draw_count(), after);
  }
}

namespace {

// One scripted input for the table below. key_or_line holds a Qt key for key steps and a line
// number for clicks; last_line is used only by text_selection.
struct Step {
  // key goes to the text widget and window_key goes to the window, so the text lacks focus.
  // text_selection sets a text selection without any key or click.
  enum Kind { key, window_key, click, ctrl_click, text_selection } kind;
  int key_or_line = 0;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  int last_line = 0;
};
Step key(int k, Qt::KeyboardModifiers m = Qt::NoModifier) { return {Step::key, k, m}; }
Step window_key(int k, Qt::KeyboardModifiers m = Qt::NoModifier) { return {Step::window_key, k, m}; }
Step click(int line) { return {Step::click, line}; }
Step ctrl_click(int line) { return {Step::ctrl_click, line, Qt::ControlModifier}; }
// Selects from the start of the first line to three characters into the last line.
Step text_selection(int first, int last) { return {Step::text_selection, first, Qt::NoModifier, last}; }

// Both ends are included: range(3, 7) gives 3, 4, 5, 6, 7.
std::vector<int> range(int a, int b) {
  std::vector<int> out;
  for (int i = a; i <= b; ++i) out.push_back(i);
  return out;
}

}  // namespace

TEST_F(TranscriptionWindowTest, KeysAndClicksMoveTheActiveLineAndSelection) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int> active;
    std::vector<int> selected;
  };
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
  const std::vector<Case> cases = {
      {"down starts from line 1", {key(Qt::Key_Down)}, 2, {}},
      {"up from line 1 wraps to the last", {key(Qt::Key_Up)}, 10, {}},
      {"down on the last line wraps to 1", {click(10), key(Qt::Key_Down)}, 1, {}},
      {"up and down", {click(4), key(Qt::Key_Up), key(Qt::Key_Up), key(Qt::Key_Down)}, 3, {}},
      {"v selects the active line", {key(Qt::Key_Down), key(Qt::Key_V)}, 2, {2}},
      {"v twice deselects", {key(Qt::Key_Down), key(Qt::Key_V), key(Qt::Key_V)}, 2, {}},
      {"v on several lines", {key(Qt::Key_Down), key(Qt::Key_V), key(Qt::Key_Down), key(Qt::Key_Down), key(Qt::Key_V)},
       4, {2, 4}},
      {"ctrl+a selects all", {key(Qt::Key_A, ctrl)}, 1, range(1, 10)},
      {"ctrl+a with a selection deselects", {key(Qt::Key_V), key(Qt::Key_A, ctrl)}, 1, {}},
      {"ctrl+a twice selects all again", {key(Qt::Key_V), key(Qt::Key_A, ctrl), key(Qt::Key_A, ctrl)}, 1, range(1, 10)},
      {"shift+A selects from the last active line", {click(3), click(7), key(Qt::Key_A, shift)}, 7, range(3, 7)},
      {"shift+A upwards", {click(7), click(3), key(Qt::Key_A, shift)}, 3, range(3, 7)},
      {"shift+A only adds", {click(1), key(Qt::Key_V), click(3), click(5), key(Qt::Key_A, shift)}, 5, {1, 3, 4, 5}},
      {"shift+A prefers the text selection", {click(3), click(7), text_selection(8, 9), key(Qt::Key_A, shift)}, 7,
       {8, 9}},
      {"click makes a line active", {click(6)}, 6, {}},
      {"ctrl+click selects", {ctrl_click(4)}, 4, {4}},
      {"ctrl+click on a selected line deselects it", {ctrl_click(4), click(2), ctrl_click(4)}, 4, {}},
      {"v without the text's focus does nothing", {click(2), window_key(Qt::Key_V)}, 2, {}},
      {"down without the text's focus still moves", {click(2), window_key(Qt::Key_Down)}, 3, {}},
      {"other keys change nothing", {click(2), key(Qt::Key_X), key(Qt::Key_V, shift)}, 2, {}},
  };
  // Each case opens a fresh window, because the previous one is destroyed at the end of the loop,
  // so no active line or selection carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = open_sample();
    ASSERT_TRUE(text);
    ui::VWindow* w = ui->get_window_by_id(id);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::key:
          QTest::keyClick(text, static_cast<Qt::Key>(s.key_or_line), s.modifiers);
          break;
        case Step::window_key:
          QTest::keyClick(w, static_cast<Qt::Key>(s.key_or_line), s.modifiers);
          break;
        case Step::click:
        case Step::ctrl_click:
          // Clicks and ctrl-clicks share one path; only the modifier stored in the step differs.
          QTest::mouseClick(text->viewport(), Qt::LeftButton, s.modifiers, line_point(s.key_or_line));
          break;
        case Step::text_selection: {
          // Block numbers are 0-based, so line n is block n - 1.
          QTextCursor cursor(text->document()->findBlockByNumber(s.key_or_line - 1));
          cursor.setPosition(text->document()->findBlockByNumber(s.last_line - 1).position() + 3,
                             QTextCursor::KeepAnchor);
          text->setTextCursor(cursor);
          break;
        }
      }
    }
    EXPECT_EQ(edit->find(id)->get_active_segment(), c.active);
    auto selected = edit->find(id)->get_window_selected_segments();
    ASSERT_TRUE(selected);
    std::vector<int> lines;
    // Line numbers start at 1 and segment indexes at 0, so each selected line must hold the
    // segment at line - 1.
    for (const auto& [line, segment] : *selected) {
      lines.push_back(line);
      ASSERT_TRUE(segment);
      EXPECT_EQ(segment->get_index(), static_cast<std::size_t>(line - 1));
    }
    // The selection keeps the order in which lines were added, so it is sorted before comparing
    // with the table.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.selected);
    // The overlays show the same state.
    EXPECT_EQ(text->tagged_active_line(), c.active);
    // The overlay reports runs of consecutive lines; they are expanded back into single lines.
    std::vector<int> tagged;
    for (auto [first, last] : text->tagged_selection_runs())
      for (int l = first; l <= last; ++l) tagged.push_back(l);
    EXPECT_EQ(tagged, c.selected);
    if (c.name == std::string("shift+A prefers the text selection"))
      EXPECT_FALSE(text->textCursor().hasSelection()) << "the text selection is used up";
    // Closes this case's window so the next open_sample starts clean.
    edit->find(id)->destroy_transcription_window();
  }
}

TEST_F(TranscriptionWindowTest, SelectionOrderAndQueries) {
  std::string id = open_sample();
  // With nothing active and nothing selected, there is no list at all.
  EXPECT_FALSE(edit->find(id)->get_segments_or_selection_indexes());
  edit->find(id)->set_active_segment(4);
  // With no selection, the active line stands in; passing false turns that fallback off.
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(), std::vector<int>{4});
  EXPECT_FALSE(edit->find(id)->get_segments_or_selection_indexes(false));
  for (int line : {7, 2, 9}) edit->find(id)->segment_to_selection(line);
  // Kept in the order the lines were added.
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(), (std::vector<int>{7, 2, 9}));
  auto list = edit->find(id)->get_window_selected_segments_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->text(), "  Line 7 says something.  ");
  // Lines outside the text are ignored.
  edit->find(id)->segment_to_selection(0);
  edit->find(id)->segment_to_selection(11);
  EXPECT_EQ(edit->find(id)->get_window_selected_segments()->size(), 3u);
  // A list replaces the selection; text positions stand for their lines.
  edit->find(id)->text_indices_to_selection({{5, 0}, {5, 7}, {6, 2}});
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(), (std::vector<int>{5, 6}));
  edit->find(id)->segments_to_selection(SegmentList{edit->find(id)->get_window_transcription()->get_segment(0)});
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(), (std::vector<int>{1}));
  edit->find(id)->clean_line_from_selection(1);
  EXPECT_FALSE(edit->find(id)->has_selected_segments());
  // An unknown id finds no window.
  EXPECT_FALSE(edit->find("t_window_unknown"));

  // Selection commands tell the groups panel, asking for confirmation past 10 lines.
  std::vector<bool> confirmations;
  // The flag tells whether the groups panel should ask before acting.
  edit->on_selection_changed = [&](TranscriptionWindow&, bool confirm) { confirmations.push_back(confirm); };
  edit->find(id)->button_select_deselect_all();
  edit->find(id)->button_select_deselect_all();
  edit->find(id)->set_active_segment(2);
  edit->find(id)->set_active_segment(3);
  edit->find(id)->button_select_between_segments();
  // Three commands give two notifications, and neither asks: selecting all ten lines is not past
  // 10.
  EXPECT_EQ(confirmations, (std::vector<bool>{false, false}));
}

TEST_F(TranscriptionWindowTest, ActiveLineScrollsIntoViewInALongText) {
  std::string id = open_sample(2000, "long.transcription.json");
  ASSERT_TRUE(text);
  // The window is resized and events are processed so the viewport has a real height before
  // scrolling is measured.
  ui->get_window_by_id(id)->resize(700, 500);
  QCoreApplication::processEvents();
  edit->find(id)->set_active_segment(1500);
  EXPECT_TRUE(text->line_visible(1500));
  EXPECT_GT(text->verticalScrollBar()->value(), 0);
  edit->find(id)->set_active_segment(std::nullopt, 600);  // past the end: wraps to line 1
  EXPECT_EQ(edit->find(id)->get_active_segment(), 1);
  // The line that was active before the jump is kept as the last active line.
  EXPECT_EQ(edit->find(id)->get_last_active_segment(), 1500);
  EXPECT_EQ(text->verticalScrollBar()->value(), 0);
  edit->find(id)->segment_to_selection(1800);
  edit->find(id)->go_to_first_selected_segment();
  EXPECT_TRUE(text->line_visible(1800));
}

TEST_F(TranscriptionWindowTest, LongTextDrawsInStepsAndKeepsTheReadersPlace) {
  std::string id = open_sample(2000, "long.transcription.json");
  ASSERT_TRUE(text);
  ui->get_window_by_id(id)->resize(700, 500);
  // The first screenful is there at once; the rest follows from the event loop.
  EXPECT_EQ(text->line_count(), 2000);
  EXPECT_LT(text->drawn_line_count(), 2000);
  // A line asked for before its turn is drawn on the spot.
  EXPECT_EQ(text->line_text(1999), "Line 1999 says something. ");
  ASSERT_TRUE(wait_until([&] { return text->drawn_line_count() == 2000; }));
  // The count is the 2000 lines plus the trailing empty block.
  EXPECT_EQ(text->document()->blockCount(), 2001);
  EXPECT_EQ(text->line_text(2000), "Line 2000 says something. ");

  edit->find(id)->set_active_segment(1500);
  // This is the block at the viewport's top-left corner, that is, the first visible line.
  const int top = text->cursorForPosition(QPoint(0, 0)).blockNumber();
  ASSERT_GT(top, 1000);
  // A change announced by a task redraws without moving the view.
  auto doc = edit->find(id)->get_window_transcription();
  ASSERT_TRUE(doc->set_line_text(1800, "Changed far below."));
  doc->notify_update();
  const int draws = text->draw_count();
  // The redraw comes from the notification through the event loop, so the test waits for the draw
  // count to rise.
  ASSERT_TRUE(wait_until([&] { return text->draw_count() > draws; }));
  EXPECT_EQ(text->cursorForPosition(QPoint(0, 0)).blockNumber(), top);
  EXPECT_TRUE(text->line_visible(1500));
  EXPECT_EQ(text->line_text(1801), "Changed far below. ");
}

TEST_F(TranscriptionWindowTest, ContextMenuItemsAndTemporarySelection) {
  std::string id = open_sample();
  std::vector<QString> items;
  QString choose;
  std::vector<int> selected_while_open;
  // Replaces the popup. It records the items and the selection seen while the menu is up, then
  // triggers the chosen item, if there is one, as a user's click would.
  edit->run_menu = [&](QMenu* menu, const QPoint&) {
    items = menu_items(menu);
    selected_while_open = edit->find(id)->get_segments_or_selection_indexes(false).value_or(std::vector<int>{});
    if (!choose.isEmpty()) {
      QAction* a = find_item(menu, choose);
      ASSERT_TRUE(a) << choose.toStdString();
      a->trigger();
    }
  };

  // Nothing selected: the clicked line is selected while the menu is open.
  edit->find(id)->segment_actions(5);
  EXPECT_EQ(items, (std::vector<QString>{"Select Segment", "Select All Segments", "-", "Send to Assistant", "Send to Assistant with TC", "Add to New Group", "Copy with TC", "Copy with Block TC", "-", "Re-transcribe", "Detect Speakers",
                                         "Edit", "-", "Convert to Meta-Segment", "-", "Time: 4.00 to 5.00"}));
  EXPECT_EQ(selected_while_open, std::vector<int>{5});
  // The line selected for the menu is dropped again once the menu closes.
  EXPECT_FALSE(edit->find(id)->has_selected_segments());

  // Choosing Select Segment there keeps the line selected.
  choose = "Select Segment";
  edit->find(id)->segment_actions(5);
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(false), std::vector<int>{5});

  // With a selection: the deselect items.
  choose.clear();
  edit->find(id)->segment_actions(5);
  EXPECT_EQ(items, (std::vector<QString>{"Deselect Segment", "Deselect All Segments", "-", "Send to Assistant", "Send to Assistant with TC", "Add to New Group", "Copy with TC", "Copy with Block TC", "-", "Re-transcribe", "Detect Speakers",
                                         "Edit", "-", "Convert to Meta-Segment", "-", "Time: 4.00 to 5.00"}));
  edit->find(id)->segment_actions(6);
  EXPECT_EQ(items[0], "Select Segment");
  EXPECT_EQ(items[1], "Deselect All Segments");
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(false), std::vector<int>{5});

  // Select All from a menu opened without a selection selects every line.
  edit->find(id)->clear_selection();
  choose = "Select All Segments";
  edit->find(id)->segment_actions(2);
  EXPECT_EQ(edit->find(id)->get_window_selected_segments()->size(), 10u);

  // Sections added by other features act on the clicked line when nothing was selected.
  edit->find(id)->clear_selection();
  std::vector<int> acted_on;
  // The hook's section is placed after the first separator, and its action reads the selection as
  // it stands when triggered.
  edit->selection_menu_sections.push_back([&](QMenu* menu, const TranscriptionWindowHooks::MenuContext& context) {
    menu->addAction("Probe", [&, window = context.window] {
      acted_on = *window->get_segments_or_selection_indexes();
    });
  });
  choose = "Probe";
  edit->find(id)->segment_actions(5);
  EXPECT_EQ(items, (std::vector<QString>{"Select Segment", "Select All Segments", "-", "Probe", "Send to Assistant", "Send to Assistant with TC", "Add to New Group", "Copy with TC", "Copy with Block TC", "-", "Re-transcribe", "Detect Speakers",
                                         "Edit", "-", "Convert to Meta-Segment", "-", "Time: 4.00 to 5.00"}));
  // With nothing selected, the hook still acts on the clicked line, which is deselected again
  // afterwards.
  EXPECT_EQ(acted_on, std::vector<int>{5});
  EXPECT_FALSE(edit->find(id)->has_selected_segments());
  // Hooks are cleared so the Copy case sees the standard menu.
  edit->selection_menu_sections.clear();

  // A text selection adds Copy, which copies it.
  QTextCursor cursor(text->document()->findBlockByNumber(1));
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  text->setTextCursor(cursor);
  choose = "Copy";
  edit->find(id)->segment_actions(2);
  EXPECT_EQ(items[0], "Copy");
  EXPECT_EQ(items[1], "-");
  // The drawn line ends in a blank; the copied text does not.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Line 2 says something.");
}

TEST_F(TranscriptionWindowTest, ContextMenuTimesWithTimecodeAndInDebugMode) {
  Json record = sample_record(10);
  // A timeline rate and start in the file make the menu show timecodes.
  record["timeline_fps"] = 24;
  record["timeline_start_tc"] = "01:00:00:00";
  fs::path path = write_record(dir / "tc.transcription.json", record);
  ASSERT_TRUE(edit->open(path.string()));
  std::string id = TranscriptionWindows::window_id_for(path.string());
  std::vector<QString> items;
  edit->run_menu = [&](QMenu* menu, const QPoint&) {
    items = menu_items(menu);
    // The time item is shown disabled; it carries information only.
    EXPECT_FALSE(menu->actions().back()->isEnabled());
  };
  // The expected text uses the same conversion helper that the window's output is checked against.
  auto tc = [&](double s) {
    return QString::fromStdString(*TranscriptionUtils::seconds_to_timecode(s, 24, std::string("01:00:00:00")));
  };
  edit->find(id)->segment_actions(5);
  EXPECT_TRUE(tc(4.0).startsWith("01:00:04:"));
  EXPECT_EQ(items.back(), tc(4.0) + " to " + tc(5.0));
  // Debug mode keeps the timecode item and adds the seconds with four decimals after it.
  fixture.app->debug_mode = true;
  edit->find(id)->segment_actions(5);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[items.size() - 2], tc(4.0) + " to " + tc(5.0));
  EXPECT_EQ(items.back(), "Time: 4.0000 to 5.0000");

  open_sample();
  edit->find(TranscriptionWindows::window_id_for((dir / "interview.transcription.json").string()))->segment_actions(3);
  EXPECT_EQ(items.back(), "Time: 2.0000 to 3.0000");
}

// Ctrl+Z and Ctrl+Shift+Z undo and redo the document's edits and save them;
// the history goes when the last window of the document closes.
TEST_F(TranscriptionWindowTest, UndoAndRedoKeysWriteTheFile) {
  std::string id = open_sample();
  auto doc = edit->find(id)->get_window_transcription();
  const std::string before = doc->get_segment(1)->text();
  const fs::path file = dir / "interview.transcription.json";
  auto saved_text = [&] {
    auto saved = read_json_file(file);
    return saved ? (*saved)["segments"][1]["text"].get<std::string>() : std::string();
  };
  // The edit goes through the document, which records it for undo.
  ASSERT_TRUE(doc->set_line_text(1, "Changed line."));
  QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(doc->get_segment(1)->text(), before);
  // Saves are scheduled, so the test waits for both the file and the dirty flag.
  ASSERT_TRUE(wait_until([&] { return saved_text() == before && !doc->is_dirty(); }, 10000));
  QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(doc->get_segment(1)->text(), "Changed line.");
  ASSERT_TRUE(wait_until([&] { return saved_text() == "Changed line." && !doc->is_dirty(); }, 10000));
  // After redo, the edit can be undone again.
  EXPECT_TRUE(doc->can_undo());
  edit->find(id)->destroy_transcription_window();
  // Destroying the only window of the document drops its history.
  EXPECT_FALSE(doc->can_undo());
}

TEST_F(TranscriptionWindowTest, SavesShowTheirResultInTheStatusLabel) {
  std::string id = open_sample();
  auto doc = edit->find(id)->get_window_transcription();
  ui::VWindow* w = ui->get_window_by_id(id);

  // Nothing changed: the file already holds it.
  edit->find(id)->save_transcript();
  EXPECT_EQ(w->status_label->text(), "Transcript saved.");

  ASSERT_TRUE(doc->set_line_text(1, "Changed line."));
  // A real change is scheduled, not written on the spot, and the label reports it unsaved until
  // the write is done.
  SaveOutcome outcome = edit->find(id)->save_transcript();
  EXPECT_EQ(outcome.status, SaveOutcome::Status::scheduled);
  EXPECT_EQ(w->status_label->text(), "Transcript not saved.");
  ASSERT_TRUE(wait_until([&] { return w->status_label->text() == "Transcript saved."; }, 10000));
  auto saved = read_json_file(dir / "interview.transcription.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["segments"][1]["text"], "Changed line.");
  // The window redraws from the saved document on its next refresh.
  edit->find(id)->update_transcription_window();
  EXPECT_EQ(text->line_text(2), "Changed line. ");

  // A file that cannot be written.
  fs::remove(dir / "interview.transcription.json");
  // A directory under the file's name makes the next write fail.
  fs::create_directory(dir / "interview.transcription.json");
  ASSERT_TRUE(doc->set_line_text(1, "Lost?"));
  edit->find(id)->save_transcript();
  ASSERT_TRUE(wait_until([&] { return w->status_label->text() == "Transcript save failed."; }, 10000));
  EXPECT_TRUE(doc->is_dirty()) << "the change waits for the next save";
}

// A window is an object of its own: made by hand over a document no registry
// knows, it draws, takes its keys and closes without one.
TEST_F(TranscriptionWindowTest, OneWindowStandsWithoutTheRegistry) {
  const fs::path path = write_record(dir / "alone.transcription.json", sample_record(6));
  // The shared instance for that normalized path, compared later with what open returns after the
  // window is gone.
  auto doc = Transcription::open(TranscriptionWindows::normalized_path(path.string()));
  // The host window is made first; the transcription window then takes it over by its id.
  ASSERT_TRUE(ui->create_or_open_window(
      {.window_id = "alone", .title = "Alone", .type = "transcription", .has_menubar = true}));
  // A QPointer turns null once the window object is deleted, which the close below waits for.
  QPointer<TranscriptionWindow> window = new TranscriptionWindow(*ui, ui->get_window_by_id("alone"), doc);
  // Made by hand, the window is unknown to the controller.
  EXPECT_EQ(edit->find("alone"), nullptr);
  EXPECT_TRUE(edit->all().empty());
  ASSERT_TRUE(window->text_widget());
  EXPECT_EQ(window->text_widget()->line_count(), 6);
  EXPECT_EQ(window->text_widget()->line_text(2).trimmed(), "Line 2 says something.");

  window->set_active_segment(2);
  QKeyEvent v(QEvent::KeyPress, Qt::Key_V, Qt::NoModifier, "v");
  EXPECT_TRUE(window->transcription_window_keypress(&v, true));
  EXPECT_EQ(window->get_segments_or_selection_indexes(false), std::vector<int>{2});
  // The text is given without its blanks and ends in a line break.
  EXPECT_EQ(window->commands().get_segments_or_selection({.with_timecodes = false}).full_text, "Line 2 says something.\n");

  ui->get_window_by_id("alone")->close();
  EXPECT_FALSE(ui->get_window_by_id("alone"));
  // Closing the host window deletes this object through the event loop.
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
  // The document outlives its window.
  EXPECT_EQ(Transcription::open(TranscriptionWindows::normalized_path(path.string())), doc);
}

TEST_F(TranscriptionWindowTest, ClosingForgetsTheWindowButNotTheDocument) {
  std::string id = open_sample();
  auto doc = edit->find(id)->get_window_transcription();
  // The observer key belongs to one document.
  const std::string action = "update_transcription_" + doc->transcription_path_id();
  EXPECT_EQ(hub->observer_count(action), 1u);
  edit->find(id)->segment_to_selection(2);
  // Turns following on, so the test can check that a reopened window starts with it off.
  edit->find(id)->sync_with_playhead_button();
  ASSERT_TRUE(edit->find(id)->sync_with_playhead());
  ui->get_window_by_id(id)->close();  // the window manager's close
  EXPECT_FALSE(ui->get_window_by_id(id));
  EXPECT_FALSE(edit->find(id));
  // Closing removes the window's observer.
  EXPECT_EQ(hub->observer_count(action), 0u);
  // A later notification must find no window to redraw; processing events runs anything that was
  // queued.
  doc->notify_update();
  QCoreApplication::processEvents();
  EXPECT_EQ(Transcription::open((dir / "interview.transcription.json").string()), doc);

  // The window made now has the same id but a fresh state.
  open_sample();
  ASSERT_TRUE(edit->find(id));
  EXPECT_FALSE(edit->find(id)->sync_with_playhead());
  EXPECT_FALSE(edit->find(id)->has_selected_segments());
}

TEST_F(TranscriptionWindowTest, CloseInactiveWindows) {
  struct Case {
    std::vector<std::string> keep;
    std::vector<std::string> left_open;
  };
  // A kept path that is not open is ignored: c is never opened, so keeping b and c leaves only b,
  // and an empty keep list closes both.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"a.transcription.json"}, {"a.transcription.json"}},
      {{"b.transcription.json", "c.transcription.json"}, {"b.transcription.json"}},
  };
  for (const auto& c : cases) {
    // Both windows are opened again each round.
    for (const char* name : {"a.transcription.json", "b.transcription.json"}) open_sample(3, name);
    std::vector<std::string> keep;
    for (const auto& k : c.keep) keep.push_back((dir / k).string());
    edit->close_inactive_transcription_windows(keep);
    std::vector<std::string> expected;
    for (const auto& k : c.left_open) expected.push_back(TranscriptionWindows::window_id_for((dir / k).string()));
    EXPECT_EQ(ids_of(edit->all()), expected);
    // Without a list, every window closes, ready for the next case.
    edit->close_inactive_transcription_windows();
  }
}

TEST_F(TranscriptionWindowTest, OpeningOptionsAndNewSegments) {
  fs::path path = write_record(dir / "interview.transcription.json", sample_record(10));
  // The active line and the added selection are applied in one open.
  ASSERT_TRUE(edit->open(path.string(), {.select_line = 4, .add_to_selection = {2, 3}}));
  std::string id = TranscriptionWindows::window_id_for(path.string());
  EXPECT_EQ(edit->find(id)->get_active_segment(), 4);
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(), (std::vector<int>{2, 3}));

  ASSERT_TRUE(edit->open(path.string(), {.goto_time = 7.5}));
  EXPECT_EQ(edit->find(id)->get_active_segment(), 8);

  // New segments replace what lies in their time span, clear the selection and save.
  ASSERT_TRUE(edit->open(
      path.string(), {.new_segments = Json::array({Json::array({2.0, 2.9, "A new line.", "SPEAKER C"})})}));
  // The fourth item of the new segment, the speaker name, becomes a speaker line of its own just
  // before the new text, and the line count stays 10.
  TranscriptText* t = edit->find(id)->text_widget();
  EXPECT_FALSE(edit->find(id)->has_selected_segments());
  EXPECT_EQ(t->line_text(2), "SPEAKER C ");
  EXPECT_EQ(t->line_text(3), "A new line. ");
  EXPECT_EQ(t->line_count(), 10);
  // Saving is scheduled, so the status reads not saved first.
  EXPECT_EQ(ui->get_window_status_label_text(id), "Transcript not saved.");
  ASSERT_TRUE(wait_until([&] { return ui->get_window_status_label_text(id) == "Transcript saved."; }, 10000));
}

// Connected to Resolve, opening starts in the project's last folder and
// remembers the folder the file came from.
TEST_F(TranscriptionWindowTest, OpenTranscriptUsesAndKeepsTheProjectsLastFolder) {
  const fs::path day2 = dir / "day2";
  fs::create_directories(day2);
  fs::create_directories(dir / "day1");
  write_record(day2 / "take.transcription.json", sample_record(3));
  // The project's last folder is day1, although the file is picked from day2.
  fixture.app->save_project_setting("Documentary", "last_target_dir", Json((dir / "day1").string()));
  NLE::update([](NleState& s) {
    s.resolve = true;
    s.current_project = "Documentary";
  });
  // The interface asks the shared NLE state whether a host is connected.
  ui->resolve_connected = [] { return NLE::is_connected(); };
  QString started_in;
  ui->file_dialog = [&](const QString&, const QString& start, const QString&, bool) {
    started_in = start;
    return QStringList{QString::fromStdString((day2 / "take.transcription.json").string())};
  };
  EXPECT_TRUE(edit->open_transcript());
  EXPECT_EQ(started_in.toStdString(), (dir / "day1").string());
  // After the file is opened, the folder it came from replaces the stored one.
  EXPECT_EQ(fixture.app->get_project_setting("Documentary", "last_target_dir"), Json(day2.string()));
  // The NLE state is shared by every test, so it is cleared here.
  NLE::clear();
}

TEST_F(TranscriptionWindowTest, OpenTranscriptAsksForAFileAndConvertsSubtitles) {
  // One cue, from 1 to 2.5 s.
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,500\nFrom the subtitles.\n\n";
  std::vector<QString> chosen;
  // The filter must offer both kinds of file; an empty chosen list stands for a cancelled dialog.
  ui->file_dialog = [&](const QString&, const QString&, const QString& filter, bool) {
    EXPECT_TRUE(filter.contains("*.json") && filter.contains("*.srt"));
    return chosen.empty() ? QStringList() : QStringList{chosen.front()};
  };
  auto open = [&](const fs::path& p) {
    chosen = {QString::fromStdString(p.string())};
    return edit->open_transcript();
  };
  chosen.clear();
  // A cancelled dialog opens nothing.
  EXPECT_FALSE(edit->open_transcript());

  // A subtitle file beside a transcription of the same name: yes opens the transcription.
  write_record(dir / "clip.transcription.json", sample_record(3));
  test::write_file(dir / "clip.srt", srt);
  // Yes to opening the transcription of the same name: it opens with its three lines, and no
  // conversion question follows.
  answers = {true};
  EXPECT_TRUE(open(dir / "clip.srt"));
  EXPECT_EQ(asked, std::vector<std::string>{"Open Transcription"});
  std::string clip_id = TranscriptionWindows::window_id_for((dir / "clip.transcription.json").string());
  EXPECT_EQ(edit->find(clip_id)->text_widget()->line_count(), 3);

  // No, then yes: the subtitles replace the transcription, also in the open window.
  asked.clear();
  // No to the existing transcription and yes to conversion: the file is replaced by the one cue,
  // and the window already open redraws with one line.
  answers = {false, true};
  EXPECT_TRUE(open(dir / "clip.srt"));
  EXPECT_EQ(asked, (std::vector<std::string>{"Open Transcription", "Convert SRT?"}));
  EXPECT_EQ(edit->find(clip_id)->text_widget()->line_count(), 1);
  EXPECT_EQ(edit->find(clip_id)->text_widget()->line_text(1), "From the subtitles. ");

  // Declining the conversion leaves a file that is not a transcription.
  test::write_file(dir / "other.srt", srt);
  asked.clear();
  // There is no transcription beside other.srt, so only the conversion question is asked, and
  // declining ends in an error.
  answers = {false};
  messages.clear();
  EXPECT_FALSE(open(dir / "other.srt"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Not a transcription");
  EXPECT_EQ(messages[0].text, "The file \nother.srt\nis not a transcription file.");
}

TEST_F(TranscriptionWindowTest, NewTranscriptionsAreWrittenThenOpened) {
  Json source_record = sample_record(4);
  // The source group must reach the new file alongside the groups given.
  source_record["transcript_groups"] = {{"intro1", {{"name", "Intro"}, {"notes", ""}, {"time_intervals", {{1, 2}}}}}};
  source_record["audio_file_path"] = "interview.wav";
  auto source = Transcription::open(write_record(dir / "interview.transcription.json", source_record).string());
  auto read = [](const fs::path& p) { return read_json_file(p).value_or(Json()); };

  // Nothing chosen: nothing written.
  ui->save_dialog = [](const QString& title, const QString&, const QString&) {
    EXPECT_EQ(title, "New Transcription");
    return QString();
  };
  EXPECT_FALSE(edit->open_new_transcription_window({}));

  // Chosen over an older file: the lines given, each speaker once, the source's
  // details and groups, and the usable new groups.
  test::write_file(dir / "selects.transcription.json", "old work");
  // The file already at the target path must be overwritten without a question.
  ui->save_dialog = [&](const QString&, const QString&, const QString&) {
    // The name given ends only in .json; the file written ends in .transcription.json.
    return QString::fromStdString((dir / "selects.json").string());
  };
  NewTranscriptionOptions o;
  o.source_transcription = source;
  // Two lines by the same speaker give one speaker line, ANNA, ahead of both.
  o.segments = Json::array({Json::array({1.0, 2.0, "First pick.", "ANNA"}), Json::array({3.0, 4.0, "Second pick.", "ANNA"})});
  // Best is kept; the group with no name and the group with no intervals are dropped.
  o.groups = Json::array({Json{{"group_name", "Best"}, {"group_notes", "for the trailer"}, {"time_intervals", {{1, 2}}}},
                          Json{{"group_name", ""}, {"time_intervals", {{3, 4}}}},
                          Json{{"group_name", "Empty"}, {"time_intervals", Json::array()}}});
  auto path = edit->open_new_transcription_window(o);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path), fs::path(TranscriptionWindows::normalized_path((dir / "selects.transcription.json").string())));
  Json file = read(*path);
  EXPECT_EQ(file["name"], "selects");
  EXPECT_EQ(file["audio_file_path"], "interview.wav");
  // The source record has no id, so this holds only if the new file carries one of its own.
  EXPECT_NE(file["transcription_id"], source_record.value("transcription_id", Json()));
  std::vector<std::string> texts;
  for (const auto& seg : file["segments"]) texts.push_back(seg["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"ANNA", "First pick.", "Second pick."}));
  std::set<std::string> group_names;
  for (const auto& [id, group] : file["transcript_groups"].items()) group_names.insert(group["name"]);
  EXPECT_EQ(group_names, (std::set<std::string>{"Intro", "Best"}));
  std::string id = TranscriptionWindows::window_id_for(*path);
  ASSERT_TRUE(edit->find(id)->text_widget());
  EXPECT_EQ(edit->find(id)->text_widget()->line_count(), 3);

  // Without lines of its own it takes the source's; names end in one suffix.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"copy", "copy.transcription.json"},
      {"copy two.transcription.json", "copy two.transcription.json"},
      {"copy three.transcription.json.json", "copy three.transcription.json"}};
  // Each name gets the .transcription.json ending exactly once: a bare name gains it, a name that
  // already has it keeps it, and an extra .json is dropped.
  for (const auto& [given, expected] : names) {
    NewTranscriptionOptions c;
    c.transcription_file_path = (dir / given).string();
    c.source_transcription = source;
    auto copy = edit->open_new_transcription_window(c);
    ASSERT_TRUE(copy) << given;
    EXPECT_EQ(fs::path(*copy).filename(), expected);
    // With no lines given, each copy takes the source's four lines.
    EXPECT_EQ(read(*copy)["segments"].size(), 4u) << given;
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(TranscriptionWindowTest, TimelineSwitchOpensItsTranscriptionsAndClosesOthers) {
  const fs::path linked = write_record(dir / "linked.transcription.json", sample_record(3));
  const fs::path other = write_record(dir / "other.transcription.json", sample_record(3));
  ASSERT_TRUE(edit->open(other.string()));
  // Only linked.transcription.json is linked to the timeline.
  ASSERT_EQ(hub->link_transcription_path_to_timeline(linked.string(), "Main Edit", true, "Documentary"), true);
  NLE::update([](NleState& s) {
    s.resolve = true;
    s.current_project = "Documentary";
    s.current_timeline = Json{{"name", "Main Edit"}, {"markers", Json::object()}};
  });
  // Subscribes the controller to the hub's host events.
  follow_host_events(*ui, *edit);
  // The switch opens the linked file and closes the other one.
  hub->notify_observers("timeline_changed");
  const std::string linked_id = TranscriptionWindows::window_id_for(linked.string());
  EXPECT_TRUE(wait_until([&] { return edit->find(linked_id) && edit->find(linked_id)->text_widget(); }));
  EXPECT_EQ(ids_of(edit->all()), std::vector<std::string>{linked_id});

  // With both settings off a switch leaves the windows alone.
  fixture.app->save_config("close_transcripts_on_timeline_change", Json(false));
  fixture.app->save_config("open_transcripts_on_timeline_change", Json(false));
  ASSERT_TRUE(edit->open(other.string()));
  edit->find(linked_id)->destroy_transcription_window();
  // The handler is called directly, with both settings off.
  edit->on_timeline_changed();
  EXPECT_EQ(ids_of(edit->all()), std::vector<std::string>{TranscriptionWindows::window_id_for(other.string())});
  NLE::clear();
}

TEST_F(TranscriptionWindowTest, FollowsThePlayheadAndLinksToTheTimeline) {
  // Lines 2-5 and 7-10 are one second each from 1 s; line 6 is a speaker line at 5 s.
  std::string id = open_sample(10);
  // Sets the shared host state: 24 fps from 01:00:00:00, with the playhead at tc.
  auto at = [](const std::string& tc) {
    NLE::update([&](NleState& s) {
      s.resolve = true;
      s.current_project = "Documentary";
      s.current_timeline = Json{{"name", "Main Edit"}, {"startTC", "01:00:00:00"}, {"markers", Json::object()}};
      s.current_timeline_fps = Json("24");
      s.current_tc = tc;
    });
  };
  ui->resolve_connected = [] { return NLE::is_connected(); };
  at("01:00:02:12");
  // Syncing changes nothing until the window follows the playhead.
  edit->sync_all_transcription_windows();
  EXPECT_EQ(edit->find(id)->get_active_segment(), std::nullopt);  // not following yet

  QKeyEvent s_key(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier, "s");
  // S turns following on and moves at once to the playhead's line.
  ASSERT_TRUE(edit->find(id)->transcription_window_keypress(&s_key, true));
  EXPECT_EQ(edit->find(id)->get_active_segment(), 3);  // 2.5 s
  ui::VWindow* w = ui->get_window_by_id(id);
  auto* sync = qobject_cast<QPushButton*>(w->side_items.at("left/resolve/button_sync with playhead"));
  EXPECT_EQ(sync->text(), "Don't sync");
  // The host controls are shown while a host is connected.
  EXPECT_TRUE(w->side_items.at("left/frame_resolve")->isVisibleTo(w));

  struct Case {
    std::string tc;
    int line;
    bool not_found;
  };
  const std::vector<Case> cases = {
      {"01:00:04:00", 5, false},  // 4.0 s
      {"00:59:59:00", 1, true},  // before the timeline start is 0 s: before line 2, so the line before it
      {"01:00:05:12", 6, true},  // the gap after the speaker line at 5 s
      {"01:00:09:12", 10, false},
  };
  for (const auto& c : cases) {
    messages.clear();
    at(c.tc);
    edit->sync_all_transcription_windows();
    EXPECT_EQ(edit->find(id)->get_active_segment(), c.line) << c.tc;
    // The Not Found warning appears only when the playhead is on no spoken line.
    EXPECT_EQ(!messages.empty() && messages.back().title == "Not Found", c.not_found) << c.tc;
  }

  // The link button links and unlinks the file and the current timeline.
  auto* link = qobject_cast<QPushButton*>(w->side_items.at("left/resolve/button_link to timeline"));
  EXPECT_EQ(link->text(), "Link to Timeline");
  // The button links the file to the current timeline.
  link->click();
  EXPECT_EQ(link->text(), "Unlink from Timeline");
  const std::string path = edit->find(id)->get_window_transcription()->transcription_file_path();
  EXPECT_EQ(hub->get_timeline_transcription_paths("Main Edit", "Documentary"), Json({path}));
  // Shift+L does the same as the button, here unlinking.
  QKeyEvent shift_l(QEvent::KeyPress, Qt::Key_L, Qt::ShiftModifier, "L");
  ASSERT_TRUE(edit->find(id)->transcription_window_keypress(&shift_l, true));
  EXPECT_EQ(link->text(), "Link to Timeline");

  // Markers to selection: the lines inside the chosen markers (frames at 24 fps from the timeline start).
  NLE::update([](NleState& s) {
    s.current_timeline = Json{{"name", "Main Edit"},
                              {"startTC", "01:00:00:00"},
                              {"markers",
                               {{"24", {{"name", "Q1"}, {"color", "Blue"}, {"duration", 48}}},
                                {"144", {{"name", "Q2"}, {"color", "Blue"}, {"duration", 24}}},
                                {"192", {{"name", "Q3"}, {"color", "Red"}, {"duration", 24}}},
                                {"216", {{"name", "Other"}, {"color", "Blue"}, {"duration", 24}}}}}};
  });
  std::vector<QString> offered;
  Json answer = {{"starts_with", "Q"}, {"color", "Blue"}};
  edit->ask_markers_to_selection = [&](const std::vector<QString>& colors) -> std::optional<Json> {
    offered = colors;
    return answer;
  };
  edit->find(id)->button_markers_to_segments();
  // The colours offered are " " first, then each marker colour once.
  EXPECT_EQ(offered, (std::vector<QString>{" ", "Blue", "Red"}));
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(false), (std::vector<int>{2, 3, 7}));
  answer = {{"starts_with", "Q"}, {"color", " "}};
  edit->find(id)->button_markers_to_segments();
  EXPECT_EQ(edit->find(id)->get_segments_or_selection_indexes(false), (std::vector<int>{2, 3, 7, 9}));

  // Once the host state is cleared, the host frame is hidden on the next refresh.
  NLE::clear();
  edit->find(id)->update_transcription_window();
  EXPECT_FALSE(w->side_items.at("left/frame_resolve")->isVisibleTo(w));
}

TEST_F(TranscriptionWindowTest, Screenshot) {
  const std::vector<std::pair<std::string, bool>> lines = {
      {"ANNA", true},
      {"We started shooting on the second day, right after the storm.", false},
      {"Nobody expected the light to hold.", false},
      {"It held for about an hour, and we got the whole scene in two takes, which almost never happens on a "
       "shoot like this.", false},
      {"MARK", true},
      {"I remember the generator failing.", false},
      {"Twice!", false},
      {"Note: check the B-camera audio here", true},
      {"ANNA", true},
      {"Yes, and we kept going anyway.", false},
      {"That was the moment the crew came together.", false},
      {"MARK", true},
      {"We laughed about it for weeks.", false},
      {"And then the producer called.", false},
  };
  // Meta lines sit at the current time with start equal to end, and spoken lines last 3 s each.
  // Lines starting with "Note" become notes, the others speaker lines.
  Json segments = Json::array();
  double t = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [line, meta] = lines[i];
    if (meta) {
      segments.push_back({{"id", i}, {"start", t}, {"end", t}, {"text", line}, {"meta", true},
                          {"category", line.rfind("Note", 0) == 0 ? "note" : "speaker"}});
    } else {
      segments.push_back({{"id", i}, {"start", t}, {"end", t + 3}, {"text", line}});
      t += 3;
    }
  }
  fs::path path = write_record(dir / "screenshot.transcription.json", {{"name", "Interview"}, {"segments", segments}});
  ASSERT_TRUE(edit->open(path.string()));
  std::string id = TranscriptionWindows::window_id_for(path.string());
  ui::VWindow* w = ui->get_window_by_id(id);
  w->resize(640, 560);
  // An active line and several selected lines give the picture each overlay.
  edit->find(id)->set_active_segment(3);
  for (int line : {4, 6, 7, 13}) edit->find(id)->segment_to_selection(line);
  ui->update_window_status_label(id, "Transcript saved.");
  QCoreApplication::processEvents();
  QDir().mkpath(QString::fromStdString((test::binary_dir() / "screenshots").string()));
  // Repaints first so the grab shows the current state.
  w->repaint();
  QString file = QString::fromStdString((test::binary_dir() / "screenshots" / "transcription_window.png").string());
  // The picture is saved under the build directory's screenshots folder.
  EXPECT_TRUE(w->grab().save(file));
}
