/*
 * The tests drive a transcription window's edit mode with simulated keys, mouse clicks and direct
 * calls, then check the in-memory document, the text widget and the saved file. Dialog answers
 * come from the fixture's scripted queues: split_answers for split times and answers for yes/no
 * questions. The fixture also records the titles of questions in asked and any shown messages. A
 * table of Act sequences runs each case on a fresh file, checks the result, then undoes with
 * Ctrl+Z until the file bytes match the original apart from the save time. The remaining tests
 * cover the real split dialog, splitting at a playhead, deleting outside edit mode, menus,
 * replacing, side buttons, a queue task that writes during editing, a long transcript and a
 * screenshot.
 */
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <functional>
#include <thread>

#include "transcription_window_fixture.h"
#include "ui/ask_dialog.h"
#include "ui/transcript_groups.h"
#include "ui/window.h"

using namespace vantrel;
using vantrel::test::wait_until;

namespace {

// Empty subclass so the tests below share the fixture under their own suite name.
class TranscriptEditingTest : public test::TranscriptionWindowFixture {};

// One step of an edit-mode sequence.
struct Act {
  // Each helper below fills only the fields its kind reads; the rest keep their defaults.
  enum Kind { cursor, key, type, select, call } kind;
  int line = 0, column = 0;  // cursor (column -1: end of line); select: to line/column in key and extra
  int key_code = 0;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  QString typed;
  int to_line = 0, to_column = 0;
  // Run with the window for call steps, for edits that have no key binding.
  std::function<void(TranscriptionWindow&)> action;
};
// Positional initialization fills kind, line and column in declaration order.
Act at(int line, int column) { return {Act::cursor, line, column}; }
// key_code is stored as an int and cast back to Qt::Key when the step runs.
Act press(int key, Qt::KeyboardModifiers m = Qt::NoModifier) { return {.kind = Act::key, .key_code = key, .modifiers = m}; }
Act type(const QString& s) { return {.kind = Act::type, .typed = s}; }
// Anchors at line l1, column c1 and extends the selection to l2, c2; lines count from 1 and
// columns are offsets inside the line.
Act select(int l1, int c1, int l2, int c2) {
  return {.kind = Act::select, .line = l1, .column = c1, .to_line = l2, .to_column = c2};
}
Act call(std::function<void(TranscriptionWindow&)> f) { return {.kind = Act::call, .action = std::move(f)}; }

}  // namespace

// Each sequence runs in edit mode on a fresh file; the document and the file
// on disk are checked after the save, then every step is undone with Ctrl+Z
// and the file must be the original again.
TEST_F(TranscriptEditingTest, EditModeKeySequences) {
  // One table row: the steps, the scripted answers its dialogs consume in order, the expected
  // results, and the message titles expected in order.
  struct Case {
    const char* name;
    std::vector<Act> acts;
    std::vector<QString> split_answers;
    std::vector<bool> answers;
    int count;                                           // lines afterwards
    std::vector<std::pair<int, std::string>> expected;  // line (from 1), describe()
    std::vector<std::string> error_titles = {};
    bool overlap = false;  // line 3 ends at 3.5, after line 4 starts
  };
  const std::vector<Case> cases = {
      {"split at a word", {at(2, 7), press(Qt::Key_Return)}, {"1.5"}, {}, 11,
       {{2, "Line 2|1-1.5"}, {3, "says something.|1.5-2"}, {4, "Line 3 says something.|2-3"}}},
      {"split asks again until the time lies inside the line",
       {at(3, 5), press(Qt::Key_Return)}, {"3", "soon", "2", "2.25"}, {}, 11,
       {{3, "Line|2-2.25"}, {4, "3 says something.|2.25-3"}},
       {"Time Value Error", "Time Value Error", "Time Value Error"}},
      {"split cancelled", {at(3, 5), press(Qt::Key_Return)}, {"<cancel>"}, {}, 10, {{3, "Line 3 says something.|2-3"}}},
      {"return at the line end splits nothing", {at(3, -1), press(Qt::Key_Return)}, {}, {}, 10,
       {{3, "Line 3 says something.|2-3"}}},
      {"merge backward", {at(3, 0), press(Qt::Key_Backspace)}, {}, {}, 9,
       {{2, "Line 2 says something.  Line 3 says something.|1-3"}, {3, "Line 4 says something.|3-4"}}},
      {"merge forward", {at(4, -1), press(Qt::Key_Delete)}, {}, {}, 9,
       {{4, "Line 4 says something.  Line 5 says something.|3-5"}, {5, "M:SPEAKER 2|5-5"}}},
      {"no merge with a speaker line", {at(7, 0), press(Qt::Key_Backspace)}, {}, {}, 10,
       {{6, "M:SPEAKER 2|5-5"}, {7, "Line 7 says something.|6-7"}}},
      {"no merge of overlapping lines", {at(4, 0), press(Qt::Key_Backspace)}, {}, {}, 10,
       {{3, "Line 3 says something.|2-3.5"}, {4, "Line 4 says something.|3-4"}}, {}, true},
      {"delete a text selection over two lines", {select(3, 2, 4, 3), press(Qt::Key_Backspace)}, {}, {true}, 8,
       {{2, "Line 2 says something.|1-2"}, {3, "Line 5 says something.|4-5"}}},
      {"delete declined", {select(3, 2, 4, 3), press(Qt::Key_Backspace)}, {}, {false}, 10,
       {{3, "Line 3 says something.|2-3"}}},
      {"note line after a line", {at(2, -1), press(Qt::Key_Return, Qt::ShiftModifier)}, {}, {}, 11,
       {{2, "Line 2 says something.|1-2"}, {3, "N:|2-2"}, {4, "Line 3 says something.|2-3"}}},
      {"note line before a line", {at(2, 0), press(Qt::Key_Return, Qt::ShiftModifier)}, {}, {}, 11,
       {{2, "N:|1-1"}, {3, "Line 2 says something.|1-2"}}},
      {"note line after the last line", {at(10, -1), press(Qt::Key_Return, Qt::ShiftModifier)}, {}, {}, 11,
       {{11, "N:|10-10"}}},
      {"typing then escape", {at(2, 0), type("Well, "), press(Qt::Key_Escape)}, {}, {}, 10,
       {{2, "Well, Line 2 says something.|1-2"}}},
      {"typing, then a split writes both", {at(2, 0), type("So "), at(2, 10), press(Qt::Key_Return)}, {"1.5"}, {}, 11,
       {{2, "So Line 2|1-1.5"}, {3, "says something.|1.5-2"}}},
      {"convert to a meta line", {call([](TranscriptionWindow& e) { e.editing().button_toggle_segment_type(4); })},
       {}, {true}, 10, {{4, "N:Line 4 says something.|3-3"}}},
      {"convert to a spoken line", {call([](TranscriptionWindow& e) { e.editing().button_toggle_segment_type(6); })},
       {}, {true}, 10, {{6, "SPEAKER 2|5-5.00001"}}},
      {"category", {call([](TranscriptionWindow& e) { e.editing().button_set_meta_category(6, "note"); })}, {}, {},
       10, {{6, "N:SPEAKER 2|5-5"}}},
      {"move a speaker line up", {call([](TranscriptionWindow& e) { e.editing().button_move_line(6, true); })}, {},
       {}, 10, {{5, "M:SPEAKER 2|4-4"}, {6, "Line 5 says something.|4-5"}}},
      {"move a speaker line down", {call([](TranscriptionWindow& e) { e.editing().button_move_line(6, false); })},
       {}, {}, 10, {{6, "Line 7 says something.|6-7"}, {7, "M:SPEAKER 2|7-7"}, {8, "Line 8 says something.|7-8"}}},
      {"a spoken line does not move", {call([](TranscriptionWindow& e) { e.editing().button_move_line(3, true); })},
       {}, {}, 10, {{3, "Line 3 says something.|2-3"}}},
      {"replace all in one line", {call([](TranscriptionWindow& e) {
         EXPECT_EQ(e.editing().replace_all_action({{2, 0}, {3, 0}, {4, 3}}, "line", "Row"), 2);
       })},
       {}, {}, 10,
       {{2, "Row 2 says something.|1-2"}, {3, "Row 3 says something.|2-3"}, {4, "Line 4 says something.|3-4"}}},
  };
  // Every case starts from a new record under its own file name, so no case sees another's edits
  // or undo history.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = test::edit_sample_record();
    if (c.overlap) record["segments"][2]["end"] = 3.5;
    // The case's index, from pointer difference, makes the name unique; the third case writes
    // seq2.transcription.json.
    const std::string name = std::string("seq") + std::to_string(&c - cases.data()) + ".transcription.json";
    open_record(record, name);
    ASSERT_TRUE(text);
    // The queues are refilled before the steps run, because the dialogs those steps open consume
    // them.
    split_answers.assign(c.split_answers.begin(), c.split_answers.end());
    answers.assign(c.answers.begin(), c.answers.end());
    // Cleared so that only this case's message titles are compared below.
    messages.clear();

    // Ctrl+E enters edit mode, which makes the text widget writable.
    QTest::keyClick(text, Qt::Key_E, Qt::ControlModifier);
    ASSERT_TRUE(window()->editing().is_editing());
    EXPECT_FALSE(text->isReadOnly());
    for (const Act& a : c.acts) {
      switch (a.kind) {
        case Act::cursor:
          put_cursor(a.line, a.column);
          break;
        case Act::key:
          QTest::keyClick(text, static_cast<Qt::Key>(a.key_code), a.modifiers);
          break;
        case Act::type:
          QTest::keyClicks(text, a.typed);
          break;
        case Act::select: {
          put_cursor(a.line, a.column);
          QTextCursor cursor = text->textCursor();
          // Blocks are numbered from 0, so line to_line is block to_line - 1, and the column is
          // added to the block's start position.
          QTextBlock to = text->document()->findBlockByNumber(a.to_line - 1);
          cursor.setPosition(to.position() + a.to_column, QTextCursor::KeepAnchor);
          text->setTextCursor(cursor);
          break;
        }
        case Act::call:
          a.action(*window());
          break;
      }
    }
    // A focus change or a refresh in between changes nothing more.
    window()->update_transcription_window();
    // Escape ends edit mode and writes the document; it is skipped when a step such as "typing
    // then escape" already left edit mode.
    if (window()->editing().is_editing()) QTest::keyClick(text, Qt::Key_Escape);
    EXPECT_FALSE(window()->editing().is_editing());
    EXPECT_TRUE(text->isReadOnly());

    // The line count must agree in the document, the widget and the file on disk.
    EXPECT_EQ(static_cast<int>(doc()->get_num_segments()), c.count);
    EXPECT_EQ(text->line_count(), c.count);
    const auto on_disk = lines_of(saved());
    ASSERT_EQ(static_cast<int>(on_disk.size()), c.count);
    const auto in_memory = document_lines();
    for (const auto& [line, expected] : c.expected) {
      // Expected lines count from 1, while the vectors are indexed from 0.
      EXPECT_EQ(in_memory[static_cast<std::size_t>(line - 1)], expected) << "line " << line;
      EXPECT_EQ(on_disk[static_cast<std::size_t>(line - 1)], expected) << "line " << line << " on disk";
      // The text shows the document.
      EXPECT_EQ(text->line_text(line).toStdString(), strip_text(doc()->get_segment(line - 1)->text()) + " ");
    }
    // Lines replaced in place look like drawn ones: every line shows its segment, meta lines in their look.
    for (int line = 1; line <= c.count; ++line) {
      const SegmentPtr segment = doc()->get_segment(static_cast<std::size_t>(line - 1));
      EXPECT_EQ(text->line_text(line).toStdString(), strip_text(segment->text()) + " ") << "line " << line;
      // Meta lines are drawn with a top margin of 20, spoken lines with none.
      EXPECT_EQ(text->document()->findBlockByNumber(line - 1).blockFormat().topMargin(), segment->meta() ? 20 : 0)
          << "line " << line;
    }
    // Titles are compared in order, so three refused split times must give exactly three entries.
    std::vector<std::string> titles;
    for (const auto& m : messages) titles.push_back(m.title);
    EXPECT_EQ(titles, c.error_titles);

    // Every step undone: the file as it was.
    for (int guard = 0; doc()->can_undo() && guard < 20; ++guard) QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(doc()->can_undo());
    saved();
    // The save time is removed from both sides, because a fresh save writes a new time.
    EXPECT_EQ(test::without_save_time(test::file_bytes(path)), test::without_save_time(original));
    EXPECT_EQ(text->line_count(), 10);
    // The window is destroyed so that the next case opens its file in a new one.
    window()->destroy_transcription_window();
  }
}

// Checks that edit mode passes keys to the text instead of running commands, and keeps the line
// structure fixed.
TEST_F(TranscriptEditingTest, EditModeTurnsKeyCommandsOffAndEscapeTurnsThemOn) {
  open_record(test::edit_sample_record());
  // An active line and a selection are set up so the test can show that entering edit mode clears
  // both.
  window()->set_active_segment(3);
  window()->segment_to_selection(4);
  window()->editing().edit_transcript();
  EXPECT_FALSE(window()->has_selected_segments());
  EXPECT_FALSE(window()->get_active_segment());
  EXPECT_EQ(status(), "Transcript not saved.");
  // "v" is typed, not a command.
  put_cursor(2, 0);
  QTest::keyClick(text, Qt::Key_V);
  EXPECT_EQ(text->line_text(2), "vLine 2 says something. ");
  EXPECT_FALSE(window()->has_selected_segments());
  // Nothing is typed into the empty last line, and a line is not removed by emptying it.
  put_cursor(11, 0);
  QTest::keyClicks(text, "xy");
  EXPECT_EQ(text->line_text(11), "");
  put_cursor(1, 0);
  QTextCursor all(text->document()->findBlockByNumber(0));
  all.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  text->setTextCursor(all);
  QTest::keyClick(text, Qt::Key_Backspace);
  QTest::keyClick(text, Qt::Key_Backspace);
  EXPECT_EQ(text->line_text(1), "");
  EXPECT_EQ(text->line_count(), 10);
  // Deleting words stops at the line's edges.
  put_cursor(3, 0);
  // Ctrl+Backspace at a line's start and Ctrl+Delete at a line's end would reach into the next
  // line; neither merges lines.
  QTest::keyClick(text, Qt::Key_Backspace, Qt::ControlModifier);
  put_cursor(2, -1);
  QTest::keyClick(text, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(text->line_count(), 10);
  EXPECT_EQ(text->line_text(3), "Line 3 says something. ");
  QTest::keyClick(text, Qt::Key_Escape);
  EXPECT_FALSE(window()->editing().is_editing());
  EXPECT_EQ(doc()->get_segment(1)->text(), "vLine 2 says something. ");
  EXPECT_EQ(doc()->get_segment(0)->text(), "");
  // Key commands work again.
  window()->set_active_segment(4);
  QTest::keyClick(text, Qt::Key_V);
  EXPECT_TRUE(window()->is_selected(4));

  // Escape without a change saves nothing.
  saved();
  // Bytes are taken after a save, so an Escape that saved would change them.
  const std::string before = test::file_bytes(path);
  window()->editing().edit_transcript();
  QTest::keyClick(text, Qt::Key_Escape);
  EXPECT_FALSE(window()->editing().is_editing());
  saved();
  EXPECT_EQ(test::file_bytes(path), before);

  // Alt+click enters edit mode as well.
  QTest::mouseClick(text->viewport(), Qt::LeftButton, Qt::AltModifier, QPoint(10, 10));
  EXPECT_TRUE(window()->editing().is_editing());
  QTest::keyClick(text, Qt::Key_Escape);
}

// The real split dialog: its text names the line's times, the typed time splits.
TEST_F(TranscriptEditingTest, SplitDialogAsksBetweenTheLinesTimes) {
  open_record(test::edit_sample_record());
  // The real dialog function replaces the scripted one for this test.
  edit->ask_split_time = default_ask_split_time;
  QString shown;
  // keyClick below blocks inside the modal dialog's event loop, so this zero-delay timer runs
  // while the dialog is open and answers it.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<AskDialog*>(QApplication::activeModalWidget());
    ASSERT_TRUE(dialog);
    for (auto* label : dialog->findChildren<QLabel*>()) shown += label->text() + "|";
    auto* entry = qobject_cast<QLineEdit*>(dialog->input_widget("split_time"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text(), "2.0");
    entry->setText("2.5");
    // Confirming with 2.5, which lies inside 2-3, splits the line there.
    dialog->confirm();
  });
  window()->editing().edit_transcript();
  put_cursor(3, 5);
  QTest::keyClick(text, Qt::Key_Return);
  EXPECT_TRUE(shown.contains("Where should we split this segment?\n\nEnter a value between 2.0 and 3.0.")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Split Time:"));
  EXPECT_EQ(test::describe(doc()->get_segment(2)), "Line|2-2.5");
  EXPECT_EQ(test::describe(doc()->get_segment(3)), "3 says something.|2.5-3");
  QTest::keyClick(text, Qt::Key_Escape);
}

// Connected to the host, the split time is the playhead's; without one nothing is split.
TEST_F(TranscriptEditingTest, SplitAtThePlayheadNeedsThePlayhead) {
  open_record(test::edit_sample_record());
  // Reporting the host as connected makes a split ask about moving the playhead instead of asking
  // for a time.
  ui->resolve_connected = [] { return true; };
  window()->editing().edit_transcript();
  put_cursor(3, 5);
  // Declining the "Move playhead" question splits nothing and shows no message.
  answers = {false};
  QTest::keyClick(text, Qt::Key_Return);
  EXPECT_EQ(asked, std::vector<std::string>{"Move playhead"});
  EXPECT_TRUE(messages.empty());
  // Accepting it shows a message that the playhead timecode is missing, and the line count stays
  // 10.
  answers = {true};
  QTest::keyClick(text, Qt::Key_Return);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Resolve playhead timecode not available.");
  EXPECT_EQ(doc()->get_num_segments(), 10u);
  // Still editing, with the cursor where it was.
  EXPECT_TRUE(window()->editing().is_editing());
  EXPECT_EQ(text->textCursor().blockNumber() + 1, 3);
  QTest::keyClick(text, Qt::Key_Escape);
}

// Destroying the window while in edit mode still writes the typed text to the file.
TEST_F(TranscriptEditingTest, ClosingTheWindowInEditModeKeepsWhatWasTyped) {
  open_record(test::edit_sample_record());
  window()->editing().edit_transcript();
  put_cursor(3, 0);
  QTest::keyClicks(text, "Kept ");
  window()->destroy_transcription_window();
  EXPECT_EQ(lines_of(saved())[2], "Kept Line 3 says something.|2-3");
}

// Outside edit mode, Backspace deletes the selected lines, or the active line when none is
// selected, after a "Delete lines" question.
TEST_F(TranscriptEditingTest, DeletingLinesOutsideEditMode) {
  open_record(test::edit_sample_record());
  window()->segment_to_selection(3);
  window()->segment_to_selection(4);
  answers = {true};
  QTest::keyClick(text, Qt::Key_Backspace);
  EXPECT_EQ(asked, std::vector<std::string>{"Delete lines"});
  ASSERT_EQ(doc()->get_num_segments(), 8u);
  EXPECT_EQ(test::describe(doc()->get_segment(2)), "Line 5 says something.|4-5");
  EXPECT_FALSE(window()->has_selected_segments());
  // A line left selected follows its segment.
  window()->segment_to_selection(2);
  window()->segment_to_selection(7);
  answers = {true};
  ASSERT_TRUE(window()->editing().delete_lines({2}));
  EXPECT_EQ(window()->get_segments_or_selection_indexes(false), std::vector<int>{6});
  EXPECT_EQ(test::describe(doc()->get_segment(5)), "Line 9 says something.|8-9");
  answers = {false};
  // A declined question returns false and leaves the seven lines.
  EXPECT_FALSE(window()->editing().delete_lines({2}));
  EXPECT_EQ(doc()->get_num_segments(), 7u);
  // Without a selection, the active line.
  window()->clear_selection();
  window()->set_active_segment(2);
  answers = {true};
  QTest::keyClick(text, Qt::Key_Backspace);
  EXPECT_EQ(doc()->get_num_segments(), 6u);
  EXPECT_EQ(lines_of(saved()).size(), 6u);
}

TEST_F(TranscriptEditingTest, MetaLineMenuItems) {
  open_record(test::edit_sample_record());
  std::vector<QString> items;
  // The menu is read instead of shown: the text before a tab is kept without its shortcut, and the
  // Category submenu entries are indented, with " *" marking the checked one.
  edit->run_menu = [&](QMenu* menu, const QPoint&) {
    items.clear();
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      items.push_back(a->text().section('\t', 0, 0));
      if (a->menu() && a->text() == "Category")
        for (QAction* sub : a->menu()->actions())
          items.push_back("  " + sub->text() + (sub->isChecked() ? " *" : ""));
    }
  };
  window()->segment_actions(6);
  auto has = [&](const QString& item) { return std::find(items.begin(), items.end(), item) != items.end(); };
  EXPECT_TRUE(has("Convert to Normal Segment"));
  EXPECT_TRUE(has("  Speaker *"));
  EXPECT_TRUE(has("  Note"));
  EXPECT_TRUE(has("Move Up"));
  EXPECT_TRUE(has("Move Down"));
  // Line 1 cannot move up.
  window()->segment_actions(1);
  EXPECT_FALSE(has("Move Up"));
  EXPECT_TRUE(has("Move Down"));
}

TEST_F(TranscriptEditingTest, ReplacingKeepsTheLineAndRefusesMovedPlaces) {
  open_record(test::edit_sample_record());
  // Replace all of a three-letter word twice in one line.
  ASSERT_TRUE(doc()->set_line_text(2, "the cat and the dog "));
  window()->update_transcription_window();
  // "THE" matches both places although the case differs, and the same-length "one" keeps the
  // second at column 12.
  EXPECT_EQ(window()->editing().replace_all_action({{3, 0}, {3, 12}}, "THE", "one"), 2);
  EXPECT_EQ(doc()->get_segment(2)->text(), "one cat and one dog ");
  // A longer replacement moves the second place: it is left alone.
  EXPECT_EQ(window()->editing().replace_all_action({{3, 0}, {3, 12}}, "one", "every\nsingle"), 1);
  EXPECT_EQ(doc()->get_segment(2)->text(), "every single cat and one dog ");
  // "dog" is not at column 0; it starts at 25, after "every single cat and one ".
  EXPECT_FALSE(window()->editing().replace_action(3, 0, "dog", "cow"));
  EXPECT_TRUE(window()->editing().replace_action(3, 25, "dog", "cow"));
  EXPECT_EQ(text->line_text(3), "every single cat and one cow ");
  // Repeated, the message grows a dot.
  EXPECT_TRUE(status().startsWith("Transcript not saved."));
  // The saved text has no trailing space, and the line keeps its 2-3 times.
  EXPECT_EQ(lines_of(saved())[2], "every single cat and one cow|2-3");
  // Each replacement is one step.
  ASSERT_TRUE(doc()->undo());
  EXPECT_EQ(doc()->get_segment(2)->text(), "every single cat and one dog ");
}

TEST_F(TranscriptEditingTest, FramesAndButtons) {
  open_record(test::edit_sample_record());
  ui::VWindow* w = ui->get_window_by_id(id);
  ASSERT_TRUE(w);
  // Side items are looked up by path; the cast gives null for an item that is not a button.
  auto button = [&](const std::string& key) { return qobject_cast<QPushButton*>(w->side_items[key]); };
  for (const char* frame : {"left/frame_transcript", "left/frame_selection"}) EXPECT_TRUE(w->side_items.count(frame)) << frame;
  ASSERT_TRUE(button("left/transcript/button_find"));
  EXPECT_TRUE(button("left/transcript/button_find")->isEnabled());
  // Without a search controller Advanced Search stays off, with a tooltip saying why.
  QPushButton* advanced = button("left/transcript/button_advanced search");
  ASSERT_TRUE(advanced);
  EXPECT_FALSE(advanced->isEnabled());
  EXPECT_FALSE(advanced->toolTip().isEmpty());
  // Selection buttons follow the selection.
  std::vector<QPushButton*> selection_buttons;
  for (const char* key : {"left/selection/button_add to new group", "left/selection/button_copy with tc",
                          "left/selection/button_send to assistant", "left/selection/button_send to assistant with tc"}) {
    ASSERT_TRUE(button(key)) << key;
    EXPECT_FALSE(button(key)->isEnabled()) << key;
    selection_buttons.push_back(button(key));
  }
  // A selected line enables the four selection buttons after the window refreshes.
  window()->segment_to_selection(2);
  window()->update_transcription_window();
  for (QPushButton* b : selection_buttons) EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
  EXPECT_FALSE(advanced->isEnabled());
  EXPECT_TRUE(window()->groups_module());
  EXPECT_TRUE(window()->groups_module()->isVisibleTo(w));
}

// A queue task adds lines to the document from its worker thread while the
// editor types: the typing survives, the window shows the new lines, the
// undo history is dropped with a notice, and the file stays whole.
TEST_F(TranscriptEditingTest, QueueTaskAddsLinesWhileEditing) {
  open_record(test::edit_sample_record());
  split_answers = {"8.5"};
  window()->editing().edit_transcript();
  put_cursor(9, 6);
  QTest::keyClick(text, Qt::Key_Return);
  ASSERT_EQ(text->line_count(), 11);
  ASSERT_TRUE(doc()->can_undo());
  put_cursor(4, 0);
  QTest::keyClicks(text, "Typed ");

  // The queue item names the same file as both source and transcription, with an add_speakers
  // task.
  Json item = {{"name", "speakers"},
               {"tasks", Json::array({"add_speakers"})},
               {"item_type", "transcription"},
               {"source_file_path", path.string()},
               {"transcription_file_path", path.string()},
               {"device", "cpu"}};
  ASSERT_TRUE(hub->processing_queue().add_to_queue(item));
  // More typing while the task runs.
  QTest::keyClicks(text, "and more ");
  // Two speaker lines raise 11 lines to 13; the test waits up to 10000 ms for that.
  ASSERT_TRUE(wait_until([&] { return text->line_count() == 13; }, 10000));
  EXPECT_TRUE(window()->editing().is_editing());
  // Line 4 moved down under "SPEAKER A" and kept what was typed, in the text and the document.
  EXPECT_EQ(text->line_text(3).toStdString(), "SPEAKER A ");
  EXPECT_EQ(text->line_text(5).toStdString(), "Typed and more Line 4 says something. ");
  EXPECT_EQ(doc()->get_segment(4)->text(), "Typed and more Line 4 says something. ");
  // The cursor stayed on its line.
  EXPECT_EQ(text->textCursor().blockNumber() + 1, 5);
  // Position 15 is just after "Typed and more ", which is 6 + 9 characters.
  EXPECT_EQ(text->textCursor().positionInBlock(), 15);
  EXPECT_EQ(status().toStdString().find("can no longer be undone") != std::string::npos, true);
  QTest::keyClicks(text, "!");
  QTest::keyClick(text, Qt::Key_Escape);
  const Json file = saved();
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 13u);
  // The "!" is typed at position 15 after the task, between the typed text and the original line.
  EXPECT_EQ(lines[4], "Typed and more !Line 4 says something.|3-4");
  EXPECT_EQ(lines[2], "M:SPEAKER A|2-2");
  EXPECT_EQ(lines[10], "Line 9|8-8.5");
  // What is left to undo is what was typed after the task.
  while (doc()->can_undo()) ASSERT_TRUE(window()->editing().undo_edit());
  EXPECT_EQ(lines_of(saved())[4], "Line 4 says something.|3-4");
  EXPECT_EQ(lines_of(saved()).size(), 13u);
}

// Lines far below the first drawn part split and merge in place.
TEST_F(TranscriptEditingTest, SplitAndMergeInALongTranscription) {
  open_record(test::edit_sample_record(600));
  split_answers = {"301.5"};
  window()->editing().edit_transcript();
  put_cursor(302, 9);
  QTest::keyClick(text, Qt::Key_Return);
  ASSERT_EQ(text->line_count(), 601);
  EXPECT_EQ(text->textCursor().blockNumber() + 1, 303);
  EXPECT_EQ(text->line_text(303), "says something. ");
  put_cursor(303, 0);
  QTest::keyClick(text, Qt::Key_Backspace);
  EXPECT_EQ(text->line_count(), 600);
  EXPECT_EQ(text->line_text(302), "Line 302 says something. ");
}

TEST_F(TranscriptEditingTest, Screenshot) {
  // Each pair is a line's text and whether it is a speaker meta line.
  const std::vector<std::pair<std::string, bool>> lines = {
      {"ANNA", true},
      {"We started shooting on the second day, right after the storm.", false},
      {"Nobody expected the light to hold.", false},
      {"It held for about an hour, and we got the whole scene in two takes.", false},
      {"MARK", true},
      {"I remember the generator failing.", false},
      {"Twice!", false},
      {"ANNA", true},
      {"Yes, and we kept going anyway.", false},
  };
  Json segments = Json::array();
  double t = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [line, meta] = lines[i];
    // Speaker lines take no time at the current t; spoken lines last 3 seconds each and get a
    // leading space, as the sample segments have.
    if (meta) {
      segments.push_back({{"id", i}, {"start", t}, {"end", t}, {"text", line}, {"meta", true}, {"category", "speaker"}});
    } else {
      segments.push_back({{"id", i}, {"start", t}, {"end", t + 3}, {"text", " " + line}});
      t += 3;
    }
  }
  open_record({{"name", "Interview"}, {"segments", segments}}, "screenshot.transcription.json");
  ui::VWindow* w = ui->get_window_by_id(id);
  w->resize(900, 560);
  window()->editing().edit_transcript();
  // A note line after line 3, typed into, and a split of line 6 waiting for its time.
  put_cursor(3, -1);
  QTest::keyClick(text, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(text, "check the B-camera audio here");
  // The note line added above shifts the later lines down by one.
  put_cursor(10, 5);
  QTest::keyClicks(text, "really ");
  QCoreApplication::processEvents();
  // Creates the screenshots folder before saving the image into it.
  QDir().mkpath(QString::fromStdString((test::binary_dir() / "screenshots").string()));
  w->repaint();
  const QString file =
      QString::fromStdString((test::binary_dir() / "screenshots" / "transcription_window_edit_mode.png").string());
  // grab renders the resized window to an image, and save returns whether the PNG was written.
  EXPECT_TRUE(w->grab().save(file));
  QTest::keyClick(text, Qt::Key_Escape);
}
