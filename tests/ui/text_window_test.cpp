/*
 * Tests the toolkit UI's text windows through a Qt fixture. It covers console windows with a
 * prompt, history, protected earlier text and an optional reply callback, as well as markdown
 * formatting, the plain-text table helper, opening files with a passage marked, and the find and
 * find-and-replace windows attached to text and transcription windows. Each fixture test first
 * builds a ToolkitOps hub, routes Transcription notifications to it, creates the UI with its
 * transcription windows and opens the main window. Key helpers send events to the console widget
 * that open_console stores, so they only work after a console has been opened.
 */
#include "ui/text_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

#include "core/json_file.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "log_capture.h"
#include "ui/find_window.h"
#include "ui/find_windows.h"
#include "ui/text_windows.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"
#include "ui/window.h"
#include "ui_fixture.h"

using namespace vantrel;
using vantrel::test::wait_until;
namespace fs = std::filesystem;

class TextWindowTest : public testing::Test {
 protected:
  // The order matters: the Qt application must exist before any widget, and the transcription
  // windows are installed and handed to the UI before the main window is created.
  void SetUp() override {
    test::qt_app();
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), test::quick_hub_options(nullptr));
    // The lambda captures the raw hub pointer rather than the unique_ptr, so it relies on hub
    // staying alive for the rest of the test.
    Transcription::set_notifier([h = hub.get()](const std::string& action) { h->notify_observers(action); });
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    edit = install_transcription_windows(*ui);
    // The UI receives only a raw pointer; ownership stays in edit, which TearDown passes to
    // close_ui together with ui and hub.
    ui->transcription_windows = edit.get();
    ui->create_main_window();
  }
  void TearDown() override { test::close_ui(edit, ui, hub); }

  // With the default empty callback, the console handles commands itself, which is the path
  // CommandsWithoutACallback checks. The widget is kept in area for type() and key().
  std::string open_console(std::function<std::optional<QString>(const QString&)> callback = {}) {
    TextWindowOptions o;
    o.window_id = "console";
    o.title = "Console";
    o.initial_text = "Welcome";
    o.user_prompt = true;
    o.prompt_prefix = "> ";
    o.prompt_callback = std::move(callback);
    o.can_find = true;
    auto id = ui->text_windows().open_text_window(o);
    EXPECT_TRUE(id);
    area = ui->text_windows().text_window(*id)->text_widget;
    return *id;
  }
  void type(const QString& text) { QTest::keyClicks(area, text); }
  void key(Qt::Key k) { QTest::keyClick(area, k); }
  // The find window is looked up under "find_" plus the parent id, the same id the text window
  // records as its find_window_id.
  FindWindow* open_find(const std::string& parent) {
    ui::VWindow* w = ui->get_window_by_id(parent);
    w->find_action();
    return ui->find_windows().find_window("find_" + parent);
  }

  test::AppFixture fixture;
  test::TempDir dir;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<TranscriptionWindows> edit;
  // Non-owning; it points into the console opened by open_console and is null until then.
  ui::ConsoleText* area = nullptr;
};

TEST_F(TextWindowTest, PromptHistoryBrowsesUpAndDown) {
  open_console();
  type("a");
  key(Qt::Key_Return);
  type("b");
  key(Qt::Key_Return);
  EXPECT_EQ(area->prompt_line(), "> ");
  // After entering "a" then "b", Up walks back b, a, and then one step past the oldest entry to an
  // empty prompt. Down walks forward again and ends on an empty prompt.
  const std::vector<std::pair<Qt::Key, QString>> steps = {
      {Qt::Key_Up, "> b"}, {Qt::Key_Up, "> a"}, {Qt::Key_Up, "> "}, {Qt::Key_Down, "> a"},
      {Qt::Key_Down, "> b"}, {Qt::Key_Down, "> "},
  };
  for (const auto& [k, line] : steps) {
    key(k);
    EXPECT_EQ(area->prompt_line(), line);
  }
  // The history stays with the id: a window opened again finds it.
  EXPECT_EQ(ui->text_windows().window_prompts("console"), (std::vector<QString>{"a", "b"}));
}

TEST_F(TextWindowTest, PrefixAndEarlierLinesAreProtected) {
  open_console();
  // Backspace right after the prefix does nothing.
  key(Qt::Key_Backspace);
  EXPECT_EQ(area->prompt_line(), "> ");
  // Typing inside the prefix is ignored; the cursor goes to the end.
  QTextCursor c = area->textCursor();
  // prompt_line_start() + 1 falls between ">" and the space, inside the "> " prefix.
  c.setPosition(area->prompt_line_start() + 1);
  area->setTextCursor(c);
  type("x");
  EXPECT_EQ(area->prompt_line(), "> ");
  // Typing on an earlier line continues at the end.
  c.setPosition(2);
  area->setTextCursor(c);
  type("yz");
  EXPECT_EQ(area->prompt_line(), "> yz");
  EXPECT_TRUE(area->toPlainText().startsWith("Welcome\n"));
  // Backspace on an earlier line only moves the cursor.
  c.setPosition(2);
  area->setTextCursor(c);
  key(Qt::Key_Backspace);
  EXPECT_EQ(area->prompt_line(), "> yz");
  EXPECT_TRUE(area->toPlainText().startsWith("Welcome\n"));
}

TEST_F(TextWindowTest, CommandsWithoutACallback) {
  const std::string id = open_console();
  type("hello");
  key(Qt::Key_Return);
  // An unknown command is echoed, answered with a reply framed by blank lines, and followed by a
  // fresh prompt.
  EXPECT_TRUE(area->toPlainText().contains("> hello\n\nIgnoring \"hello\". Command unknown.\n\n> "))
      << area->toPlainText().toStdString();
  EXPECT_EQ(area->prompt_line(), "> ");
  type("quit");
  key(Qt::Key_Return);
  // "quit" closes the window only after the key event returns, so the test polls instead of
  // checking at once.
  EXPECT_TRUE(wait_until([&] { return ui->get_window_by_id(id) == nullptr; }));
  EXPECT_EQ(ui->text_windows().text_window(id), nullptr);
}

TEST_F(TextWindowTest, CallbackRepliesAboveThePromptAndALockedPromptIgnoresKeys) {
  std::vector<QString> received;
  const std::string id = open_console([&](const QString& command) -> std::optional<QString> {
    received.push_back(command);
    return "echo " + command;
  });
  type("one");
  key(Qt::Key_Return);
  EXPECT_EQ(received, std::vector<QString>{"one"});
  // The callback's return value appears between the echoed command and the new prompt, with a
  // blank line on each side.
  EXPECT_TRUE(area->toPlainText().endsWith("> one\n\necho one\n\n> ")) << area->toPlainText().toStdString();

  // While locked, typing and Return are both ignored: the prompt stays empty and the callback is
  // not called a second time.
  ui->text_windows().set_text_window_locked(id, true);
  type("two");
  key(Qt::Key_Return);
  EXPECT_EQ(area->prompt_line(), "> ");
  EXPECT_EQ(received.size(), 1u);
  ui->text_windows().set_text_window_locked(id, false);

  // inject_prompt runs a command through the callback without typing it, and leaves the prompt
  // empty afterwards.
  ASSERT_TRUE(ui->text_windows().inject_prompt(id, "[listfiles]"));
  EXPECT_EQ(received.back(), "[listfiles]");
  EXPECT_EQ(area->prompt_line(), "> ");

  test::LogCapture log;
  EXPECT_FALSE(ui->text_windows().inject_prompt("nowhere", "x"));
  EXPECT_TRUE(log.contains("Window nowhere does not exist."));
  // Either ending is accepted, so the check passes whether or not the old "> " is left in front of
  // the new prefix.
  ASSERT_TRUE(ui->text_windows()._text_window_update(id, "Status", {.prompt_prefix = "SEARCH > "}));
  EXPECT_TRUE(area->toPlainText().endsWith("Status\n\n> SEARCH > ") ||
              area->toPlainText().endsWith("Status\n\nSEARCH > "))
      << area->toPlainText().toStdString();
}

TEST_F(TextWindowTest, MarkdownHeadingsEmphasisListsAndLinks) {
  TextWindowOptions o;
  o.window_id = "notes";
  o.initial_text =
      "# Release notes\n\nSome *new* things, see [the guide](https://example.com/guide) or "
      "[the list](https://example.com/list) today.\n\n- first\n- second\n";
  auto id = ui->text_windows().open_text_window(o);
  ASSERT_TRUE(id);
  // After formatting, the window is also expected to be read-only.
  ASSERT_TRUE(ui->text_windows().text_window_format_md(*id));
  QTextDocument* doc = ui->text_windows().text_window(*id)->text_widget->document();
  QTextBlock heading = doc->begin();
  EXPECT_EQ(heading.text(), "Release notes");
  EXPECT_EQ(heading.blockFormat().headingLevel(), 1);
  // The heading is compared against the UI's heading1 font by pixel size only.
  EXPECT_EQ(heading.begin().fragment().charFormat().font().pixelSize(), ui->fonts().heading1.pixelSize());

  QTextBlock para = heading.next();
  // The markdown markers are removed from the text, and the link targets survive only as anchor
  // formats on the link fragments.
  EXPECT_EQ(para.text(), "Some new things, see the guide or the list today.");
  std::vector<std::pair<QString, QString>> links;
  bool italic = false;
  for (auto it = para.begin(); !it.atEnd(); ++it) {
    const QTextCharFormat f = it.fragment().charFormat();
    if (f.isAnchor()) links.push_back({it.fragment().text(), f.anchorHref()});
    if (it.fragment().text() == "new") italic = f.fontItalic();
  }
  EXPECT_TRUE(italic);
  EXPECT_EQ(links, (std::vector<std::pair<QString, QString>>{{"the guide", "https://example.com/guide"},
                                                             {"the list", "https://example.com/list"}}));
  QTextBlock first = para.next();
  ASSERT_NE(first.textList(), nullptr);
  EXPECT_EQ(first.text(), "first");
  // Both list items must belong to one shared QTextList, not to two separate lists.
  EXPECT_EQ(first.next().textList(), first.textList());
  EXPECT_TRUE(ui->text_windows().text_window(*id)->text_widget->isReadOnly());
}

TEST(TextTable, AlignsNumbersRightAndTextLeft) {
  struct Case {
    std::vector<std::vector<QString>> rows;
    QString expected;
  };
  // A row set with no rows gives an empty string with no header line. Otherwise the header comes
  // first, and each column is padded to its widest cell plus one. Worked example: "1" and "22"
  // give width 3, so they become "  1" and " 22" aligned right, while "a" and "bb" become "a  "
  // and "bb ". In the third case "n/a" is not a number, and "1.5" is left-aligned as "1.5 ", so
  // alignment follows the whole column.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"1", "a"}, {"22", "bb"}}, "H\n  1a  \n 22bb \n"},
      {{{"1.5", "x"}, {"n/a", "yy"}}, "H\n1.5 x  \nn/a yy \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::text_table(c.rows, "H"), c.expected);
}

TEST_F(TextWindowTest, TextFilesOpenWithThePassageMarked) {
  test::LogCapture log;
  EXPECT_FALSE(ui->text_windows().open_text_file((dir.path() / "missing.txt").string()));
  EXPECT_TRUE(log.contains("Aborting. Unable to open text file. File path is invalid."));
  const fs::path bad = dir.path() / "bad.txt";
  // The explicit length keeps the bytes after the embedded zero byte, which the plain const char*
  // constructor would drop.
  test::write_file(bad, std::string("\xff\xfe\x00broken", 9));
  EXPECT_FALSE(ui->text_windows().open_text_file(bad.string()));
  EXPECT_TRUE(log.contains("Unable to open text file. Error:"));

  const fs::path file = dir.path() / "notes.txt";
  test::write_file(file, "First line\nThe Second passage is here\n");
  // The passage search ignores case: "second PASSAGE" marks the text "Second passage" as it
  // appears in the file.
  auto id = ui->text_windows().open_text_file(file.string(), {}, "second PASSAGE");
  ASSERT_TRUE(id);
  // Windows opened from files get ids beginning with "text_".
  EXPECT_EQ(id->rfind("text_", 0), 0u);
  auto* text = ui->text_windows().text_window(*id)->text_widget.data();
  // The mark is applied after the window opens, so the test waits for it to appear.
  ASSERT_TRUE(wait_until([&] { return !text->extraSelections().isEmpty(); }));
  EXPECT_EQ(text->extraSelections().front().cursor.selectedText(), "Second passage");

  auto other = ui->text_windows().open_text_file(file.string(), "plain", "absent words");
  ASSERT_TRUE(other);
  // The fixed wait gives deferred marking time to run before the test checks that nothing was
  // marked.
  QTest::qWait(120);
  EXPECT_TRUE(ui->text_windows().text_window(*other)->text_widget->extraSelections().isEmpty());
  EXPECT_TRUE(ui->text_windows().text_window(*other)->text_widget->toPlainText().startsWith("First line\nThe Second"));
}

TEST_F(TextWindowTest, FindInATextWindow) {
  TextWindowOptions o;
  o.window_id = "doc";
  o.initial_text = "The theme of the day";
  o.can_find = true;
  ASSERT_TRUE(ui->text_windows().open_text_window(o));
  FindWindow* find = open_find("doc");
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(ui->text_windows().text_window("doc")->find_window_id, "find_doc");
  // Opening it again brings the same one forward.
  EXPECT_FALSE(ui->find_windows().open_find_replace_window("doc", {ui->get_window_by_id("doc")->text_area}));

  find->find_entry()->setText("the");
  // The search ignores case. In "The theme of the day", matches start at 0 ("The"), 4 ("theme")
  // and 13 ("the").
  EXPECT_EQ(find->positions(), (std::vector<int>{0, 4, 13}));
  EXPECT_EQ(find->status()->text(), "3 results found");
  EXPECT_FALSE(find->button("Next")->isHidden());
  QTest::keyClick(find->find_entry(), Qt::Key_Return);
  QTest::keyClick(find->find_entry(), Qt::Key_Return);
  // Starting at match 0, two Returns reach match 2 and a third wraps back to 0.
  EXPECT_EQ(find->current(), 2);
  QTest::keyClick(find->find_entry(), Qt::Key_Return);
  EXPECT_EQ(find->current(), 0);
  // The current match is marked apart from the others.
  int current_marks = 0;
  for (const auto& s : ui->get_window_by_id("doc")->text_area->extraSelections())
    if (s.format.property(QTextFormat::UserProperty).toString() == "find_result_tag") ++current_marks;
  EXPECT_EQ(current_marks, 1);

  find->find_entry()->setText("day");
  EXPECT_EQ(find->status()->text(), "1 result found");
  // Without matches the buttons stay in place but cannot act.
  find->find_entry()->setText("nothing");
  EXPECT_TRUE(find->positions().empty());
  EXPECT_EQ(find->status()->text(), "0 results found");
  EXPECT_FALSE(find->button("Next")->isHidden());
  EXPECT_FALSE(find->button("Next")->isEnabled());
  find->find_entry()->setText("");
  // An empty search clears the status text instead of reporting zero results.
  EXPECT_EQ(find->status()->text(), "");
  EXPECT_FALSE(find->button("Next")->isHidden());
  EXPECT_FALSE(find->button("Next")->isEnabled());
  find->find_entry()->setText("the");
  EXPECT_TRUE(find->button("Next")->isEnabled());

  // Closing the text window closes its find window and its marks.
  ui->text_windows().destroy_text_window("doc");
  EXPECT_EQ(ui->find_windows().find_window("find_doc"), nullptr);
  EXPECT_EQ(ui->get_window_by_id("find_doc"), nullptr);
}

TEST_F(TextWindowTest, FindAndReplaceInATranscriptionWindow) {
  Json segments = Json::array();
  for (int i = 0; i < 4; ++i)
    segments.push_back({{"id", i}, {"start", i}, {"end", i + 1}, {"text", " Line " + std::to_string(i + 1) + " says so."}});
  const fs::path path = dir.path() / "talk.transcription.json";
  ASSERT_TRUE(write_json_file(path, Json{{"name", "Talk"}, {"segments", segments}}, 4));
  ASSERT_TRUE(edit->open(path.string()));
  const std::string id = TranscriptionWindows::window_id_for(path.string());
  auto transcription = edit->find(id)->get_window_transcription();
  auto line_of = [&](std::size_t i) {
    return QString::fromStdString(transcription->get_segments()[i]->text()).trimmed().toStdString();
  };

  // Ctrl+F on the window opens it, beside the text it searches rather than over it.
  ui::VWindow* window = ui->get_window_by_id(id);
  // A fixed geometry keeps the placement check repeatable: the find window must lie beside this
  // frame and fit on the screen.
  window->setGeometry(20, 40, 400, 300);
  QApplication::setActiveWindow(window);
  QTest::keyClick(edit->find(id)->text_widget(), Qt::Key_F, Qt::ControlModifier);
  FindWindow* find = ui->find_windows().find_window("find_" + id);
  ASSERT_NE(find, nullptr);
  ASSERT_NE(find->replace_entry(), nullptr);
  const QRect find_frame = ui->get_window_by_id("find_" + id)->frameGeometry();
  EXPECT_FALSE(find_frame.intersects(window->frameGeometry()))
      << find_frame.x() << "," << find_frame.y() << " " << find_frame.width() << "x" << find_frame.height();
  EXPECT_TRUE(window->screen()->availableGeometry().contains(find_frame));
  find->find_entry()->setText("SAYS");
  EXPECT_EQ(find->status()->text(), "4 results found");

  find->button("Select All")->click();
  EXPECT_EQ(edit->find(id)->get_window_selected_segments_list()->size(), 4u);

  find->replace_entry()->setText("writes");
  // next() moves from match 0 to match 1, so Replace edits the second segment and the count drops
  // from 4 to 3.
  find->next();
  find->button("Replace")->click();
  EXPECT_EQ(line_of(1), "Line 2 writes so.");
  EXPECT_EQ(find->status()->text(), "3 results found");
  EXPECT_EQ(edit->find(id)->text_widget()->line_text(2).trimmed(), "Line 2 writes so.");

  // Two matches on one line, replaced by a longer text, both go.
  find->find_entry()->setText("s");
  // Before the edit, "s" matches 3 times in each "says so." line and twice in "writes so.", 11 in
  // total. Each match becomes "SS", which matches twice, so the status shows 22.
  const int before = static_cast<int>(find->positions().size());
  find->replace_entry()->setText("SS");
  find->button("Replace All")->click();
  EXPECT_EQ(find->status()->text(), QString("%1 results found").arg(before * 2));
  // Each original "s" is replaced once, and the inserted "SS" is not searched again during the
  // same Replace All.
  EXPECT_EQ(line_of(0), "Line 1 SSaySS SSo.");
  EXPECT_EQ(line_of(1), "Line 2 writeSS SSo.");
  // Replace All is one edit of the document: one undo takes it back.
  ASSERT_TRUE(edit->find(id)->editing().undo_edit());
  EXPECT_EQ(line_of(0), "Line 1 says so.");
  EXPECT_EQ(line_of(1), "Line 2 writes so.");

  find->find_entry()->setText("absent");
  find->button("Replace All")->click();
  EXPECT_EQ(find->status()->text(), "0 results found");
  // With no matches, all four buttons stay visible but are disabled.
  for (const char* name : {"Next", "Select All", "Replace", "Replace All"}) {
    EXPECT_TRUE(find->button(name)->isVisible()) << name;
    EXPECT_FALSE(find->button(name)->isEnabled()) << name;
  }
}
