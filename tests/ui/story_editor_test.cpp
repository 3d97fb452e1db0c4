// Story editor: stories built from transcription windows, the editing keys,
// clipboard, undo, saving, reopening, the context menu, the timecode check
// and the exports read back.

#include <QClipboard>
#include <QDir>
#include <QMenu>
#include <QTest>

#include <regex>

#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/story_export.h"
#include "transcription_window_fixture.h"
#include "ui/story_editor.h"
#include "ui/window.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

// Transcript line text|start-end, free text as "T:text".
std::string describe_line(const Json& line) {
  // Lines whose "type" is missing count as free text. Times are printed with %g, so 1.0 shows as
  // "1" and a segment from 1 s to 2 s reads "Said|1-2". A missing time prints as -1.
  const std::string text = line.value("text", "");
  if (line.value("type", "text") == "text") return "T:" + text;
  char times[64];
  std::snprintf(times, sizeof times, "|%g-%g", line.value("source_start", -1.0), line.value("source_end", -1.0));
  return text + times;
}

// Builds the JSON array that a story file keeps under "lines", one element per line in the given
// order.
Json lines_record(const std::vector<Json>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) out.push_back(l);
  return out;
}

// A transcript segment that points at a transcription file, defaulting to one fixed path, with
// media, a frame rate stored as a string and a start timecode. Tests that need the editor to find
// timecode data erase the last two keys.
Json tline(const std::string& text, double start, double end, const std::string& source = "/m/A.transcription.json") {
  return Json{{"text", text},       {"type", "transcription_segment"},   {"source_start", start},
              {"source_end", end},  {"transcription_file_path", source}, {"source_file_path", "/m/A.mov"},
              {"source_fps", "24"}, {"source_start_tc", "01:00:00:00"}};
}

// A free text line, which has no source or times.
Json xline(const std::string& text) { return Json{{"text", text}, {"type", "text"}}; }

// Replaces each dialog the story editor would show with a scripted answer taken from the queues
// below, and records what was asked, so tests run without user input.
class StoryEditorTest : public TranscriptionWindowFixture {
 protected:
  void SetUp() override {
    TranscriptionWindowFixture::SetUp();
    story = install_story_edit(*ui, edit.get());
    // Each call uses the front of export_answers and lays its keys over the offered values; keys
    // it doesn't name keep the offered value. For example, offered {"timeline_fps":"24"} with
    // answer {"timeline_name":"Rough Cut"} returns both keys. An empty queue returns nullopt.
    story->ask_export_settings = [this](const Json& values) -> std::optional<Json> {
      if (export_answers.empty()) return std::nullopt;
      Json a = values;
      for (const auto& [k, v] : export_answers.front().items()) a[k] = v;
      export_answers.pop_front();
      return a;
    };
    // Records the name and known values of every question but always returns the same
    // timecode_answer, so several questions would all get one answer.
    story->ask_timecode = [this](const QString& name, const Json& known) -> std::optional<Json> {
      timecode_asked.push_back(name.toStdString());
      timecode_known.push_back(known);
      return timecode_answer;
    };
    // The second argument is recorded as save_dirs. Tests compare it with a full suggested file
    // path, not only a folder. Once save_answers is used up, an empty QString is returned.
    ui->save_dialog = [this](const QString& title, const QString& dir, const QString&) {
      save_titles.push_back(title.toStdString());
      save_dirs.push_back(dir.toStdString());
      if (save_answers.empty()) return QString();
      QString a = save_answers.front();
      save_answers.pop_front();
      return a;
    };
  }
  void TearDown() override {
    // The editor is destroyed first, then any saves still pending are flushed. Both happen before
    // the fixture's own teardown.
    story.reset();
    Story::flush_all_pending_saves();
    TranscriptionWindowFixture::TearDown();
  }

  // A story file with these lines, open in an editor in edit mode.
  std::string open_story(const std::vector<Json>& lines, const std::string& name = "story.sts") {
    // The file is written fresh on every call, so a test that reuses a name overwrites the earlier
    // story file.
    story_path = (dir / name).string();
    std::string error;
    EXPECT_TRUE(write_json_file(story_path, Json{{"name", "Story"}, {"lines", lines_record(lines)}}, 4, &error));
    // On failure sid becomes empty and the EXPECT records the error. The helpers that follow then
    // operate on that empty id.
    auto window = story->open_story_editor_window({}, story_path);
    EXPECT_TRUE(window);
    sid = window.value_or("");
    // Opening shows the story read-only; this switches the window into edit mode so key presses
    // change the story.
    story->edit_story_text(sid);
    return sid;
  }
  StoryText* stext() { return story->text_widget(sid); }
  std::vector<std::string> story_lines() {
    std::vector<std::string> out;
    // Reads the story model, not the widget, so that the model can be compared separately from
    // what is drawn (see expect_drawn).
    for (const auto& l : story->window_story(sid)->get_lines()) out.push_back(describe_line(l->to_dict()));
    return out;
  }
  // The widget shows exactly the story's lines.
  void expect_drawn() {
    QStringList lines;
    for (const auto& l : story->window_story(sid)->get_lines()) lines << QString::fromStdString(l->str());
    // One text block per story line, with the line's str() as its text. Any extra or merged block
    // in the widget fails the comparison.
    EXPECT_EQ(stext()->toPlainText(), lines.join("\n"));
  }
  void cursor_at(int line, int column) {
    QTextBlock block = stext()->document()->findBlockByNumber(line);
    QTextCursor c(block);
    // Column -1 means the end of the line. block.length() counts the block separator, so for "ab"
    // the length is 3 and the cursor goes to column 2.
    c.setPosition(block.position() + (column < 0 ? block.length() - 1 : column));
    stext()->setTextCursor(c);
  }
  void select(int line1, int column1, int line2, int column2) {
    QTextDocument* doc = stext()->document();
    QTextCursor c(doc);
    c.setPosition(doc->findBlockByNumber(line1).position() + column1);
    const QTextBlock b2 = doc->findBlockByNumber(line2);
    // Anchor at (line1, column1), position at (line2, column2), with -1 meaning the end of line2
    // as in cursor_at.
    c.setPosition(b2.position() + (column2 < 0 ? b2.length() - 1 : column2), QTextCursor::KeepAnchor);
    stext()->setTextCursor(c);
  }
  StoryCursor cursor() {
    QTextCursor c = stext()->textCursor();
    // Block number and column within the block, the same coordinates that cursor_at and select
    // take.
    return {c.blockNumber(), c.positionInBlock()};
  }
  // The label adds a dot for each repeat of the same message.
  std::string story_status() {
    const QString text = ui->get_window_status_label_text(sid).value_or("");
    // Matches by prefix, so "Story saved.." and "Story saved." both give "Story saved.". Any other
    // label text is returned whole.
    for (const char* message : {"Changes not saved.", "Story saved.", "Story unchanged.", "Story save failed."})
      if (text.startsWith(message)) return message;
    return text.toStdString();
  }
  // Runs a transcription window's context menu on a line and triggers the
  // "Add to Story" entry with this text.
  void add_to_story_from(const std::string& window_id, int line, const QString& entry) {
    bool found = false;
    // The hook receives the built menu instead of showing it. Only top-level entries named "Add to
    // Story" that have a submenu are searched, and every submenu entry with the exact text is
    // triggered.
    edit->run_menu = [&](QMenu* menu, const QPoint&) {
      for (QAction* a : menu->actions()) {
        if (!a->menu() || a->text() != "Add to Story") continue;
        for (QAction* b : a->menu()->actions())
          if (b->text() == entry) {
            found = true;
            b->trigger();
          }
      }
    };
    // Builds and runs the segment context menu for this line of the transcription window; the hook
    // above is what actually acts on it.
    edit->find(window_id)->segment_actions(line, QPoint());
    EXPECT_TRUE(found) << entry.toStdString();
  }

  // Current editor state; open_story and the big end-to-end test overwrite story_path and sid each
  // time a story is opened.
  std::unique_ptr<StoryEdit> story;
  std::string story_path, sid;
  // Scripted answers are consumed front-first, one per dialog.
  std::deque<Json> export_answers;
  std::optional<Json> timecode_answer;
  std::vector<std::string> timecode_asked, save_titles, save_dirs;
  std::vector<Json> timecode_known;
  std::deque<QString> save_answers;
};

TEST_F(StoryEditorTest, KeysOnFreeTextAndTranscriptLines) {
  struct Case {
    const char* what;
    std::vector<Json> lines;
    int line, column;  // cursor
    int key;
    QString typed;
    std::vector<std::string> expected;
    StoryCursor cursor;
  };
  // Transcript lines ignore typing. Backspace or Delete inside one removes the whole line. At a
  // boundary between a text line and a transcript line, Backspace only moves the cursor to the end
  // of the line above. The two lines are joined only when both are text or the line being removed
  // is empty.
  const std::vector<Case> cases = {
      {"typing in a transcript line does nothing", {xline("ab"), tline("Said", 1, 2)}, 1, 2, Qt::Key_X, "x",
       {"T:ab", "Said|1-2"}, {1, 2}},
      {"Backspace in a transcript line removes it", {xline("ab"), tline("Said", 1, 2), xline("cd")}, 1, 2,
       Qt::Key_Backspace, "", {"T:ab", "T:cd"}, {1, 0}},
      {"Delete in the last line, a transcript line", {xline("ab"), tline("Said", 1, 2)}, 1, 1, Qt::Key_Delete, "",
       {"T:ab"}, {0, 2}},
      {"typing in a text line", {xline("ab")}, 0, 1, Qt::Key_X, "x", {"T:axb"}, {0, 2}},
      {"Enter splits a text line", {xline("Hello world")}, 0, 5, Qt::Key_Return, "", {"T:Hello", "T: world"}, {1, 0}},
      {"Enter in a transcript line adds a line below", {tline("Said", 1, 2), xline("x")}, 0, 2, Qt::Key_Return, "",
       {"Said|1-2", "T:", "T:x"}, {1, 0}},
      {"Backspace at the start joins two text lines", {xline("Hello"), xline(" world")}, 1, 0, Qt::Key_Backspace, "",
       {"T:Hello world"}, {0, 5}},
      {"Delete at the end joins two text lines", {xline("Hello"), xline(" world")}, 0, 5, Qt::Key_Delete, "",
       {"T:Hello world"}, {0, 5}},
      {"Backspace removes an empty line after a transcript line", {tline("Said", 1, 2), xline("")}, 1, 0,
       Qt::Key_Backspace, "", {"Said|1-2"}, {0, 4}},
      {"Backspace at the start of a text line after a transcript line moves", {tline("Said", 1, 2), xline("ab")}, 1,
       0, Qt::Key_Backspace, "", {"Said|1-2", "T:ab"}, {0, 4}},
      {"Backspace at the start of a transcript line after text moves", {xline("ab"), tline("Said", 1, 2)}, 1, 0,
       Qt::Key_Backspace, "", {"T:ab", "Said|1-2"}, {0, 2}},
      {"Delete removes an empty line before a transcript line", {xline(""), tline("Said", 1, 2)}, 0, 0,
       Qt::Key_Delete, "", {"Said|1-2"}, {0, 0}},
      {"typing into an empty story starts a text line", {}, 0, 0, Qt::Key_A, "a", {"T:a"}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file from its index in the table, for example "keys3.sts", so cases
    // don't share a saved story.
    open_story(c.lines, std::string("keys") + std::to_string(&c - cases.data()) + ".sts");
    cursor_at(c.line, c.column);
    QTest::keyClick(stext(), static_cast<Qt::Key>(c.key), Qt::NoModifier);
    (void)c.typed;
    EXPECT_EQ(story_lines(), c.expected);
    EXPECT_EQ(cursor(), c.cursor);
    expect_drawn();
    // Closes the window so the next case opens a new editor with its own cursor and undo history.
    story->destroy_story_editor_window(sid);
  }
}

TEST_F(StoryEditorTest, CutCopyAndPasteKeepSourcesAndParts) {
  open_story({xline("Intro part one"), tline("Said", 1, 2), xline("Outro part two")});
  // A selection from inside the first text line to inside the last.
  select(0, 6, 2, 6);
  // The selection runs from column 6 of "Intro part one" to column 6 of "Outro part two". Cutting
  // leaves "Intro " + "part two" on one line, with the cursor at the join (0, 6).
  QTest::keyClick(stext(), Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(story_lines(), (std::vector<std::string>{"T:Intro part two"}));
  EXPECT_EQ(cursor(), (StoryCursor{0, 6}));
  // The plain text on the clipboard is just the selected characters with the transcript line as
  // its text. Yet pasting restores the segment with its source (checked at 218), so the editor
  // carries more than the plain text when it copies.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "part one\nSaid\nOutro ");
  expect_drawn();

  // Pasted back in the middle: the transcript line keeps its source, the
  // text around the cursor stays, each part once.
  QTest::keyClick(stext(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(story_lines(), (std::vector<std::string>{"T:Intro part one", "Said|1-2", "T:Outro part two"}));
  EXPECT_EQ(cursor(), (StoryCursor{2, 6}));
  expect_drawn();
  EXPECT_EQ(story->window_story(sid)->get_line(1)->source_file_path(), "/m/A.mov");

  // A transcript line pasted into the middle of a text line.
  select(1, 0, 1, -1);
  QTest::keyClick(stext(), Qt::Key_C, Qt::ControlModifier);
  cursor_at(0, 6);
  // A whole transcript line pasted at column 6 of "Intro part one" splits that text line around
  // it: "Intro ", the segment, then "part one".
  QTest::keyClick(stext(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(story_lines(), (std::vector<std::string>{"T:Intro ", "Said|1-2", "T:part one", "Said|1-2",
                                                     "T:Outro part two"}));
  expect_drawn();

  // The same text from another program is plain text.
  QGuiApplication::clipboard()->setText("Typed elsewhere");
  cursor_at(4, -1);
  QTest::keyClick(stext(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(story_lines().back(), "T:Outro part twoTyped elsewhere");
  expect_drawn();
}

TEST_F(StoryEditorTest, UndoAndRedoReachBackThirtyTwoSteps) {
  open_story({xline("")});
  // Starting from one empty line, 32 Enters make 33 lines, each Enter one undo step.
  for (int i = 0; i < 32; ++i) {
    cursor_at(i, -1);
    QTest::keyClick(stext(), Qt::Key_Return);  // each Enter is one step
  }
  ASSERT_EQ(story_lines().size(), 33u);
  EXPECT_EQ(story_status(), "Changes not saved.");
  int undone = 0;
  while (story->undo(sid)) ++undone;
  // The history reaches back at least 31 steps. Whatever count it has, the line count must drop by
  // exactly that many, as checked below.
  EXPECT_GE(undone, 31);
  EXPECT_EQ(story_lines().size(), 33u - static_cast<std::size_t>(undone));
  expect_drawn();
  // Ctrl+Shift+Z redoes a single step, so one line comes back. If 32 steps were undone, the line
  // count goes from 1 to 2.
  QTest::keyClick(stext(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(story_lines().size(), 34u - static_cast<std::size_t>(undone));
  expect_drawn();

  // A run of typing is one step; undo puts the cursor back where it was.
  open_story({xline("ab")}, "typing.sts");
  cursor_at(0, 2);
  // Four typed characters are undone together by one Ctrl+Z, and the cursor returns to (0, 2),
  // where typing began.
  QTest::keyClicks(stext(), "cdef");
  EXPECT_EQ(story_lines(), (std::vector<std::string>{"T:abcdef"}));
  QTest::keyClick(stext(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(story_lines(), (std::vector<std::string>{"T:ab"}));
  EXPECT_EQ(cursor(), (StoryCursor{0, 2}));
  expect_drawn();
}

TEST_F(StoryEditorTest, SavesOnLeavingTheTextAndRefusesBadFiles) {
  open_story({xline("ab")});
  cursor_at(0, 2);
  QTest::keyClick(stext(), Qt::Key_C);
  EXPECT_EQ(story_status(), "Changes not saved.");
  // Losing focus both leaves edit mode and starts a save. The status only becomes "Story saved."
  // later, so it is polled instead of checked at once.
  stext()->on_focus_out();
  EXPECT_FALSE(story->is_editing(sid));
  ASSERT_TRUE(wait_until([&] { return story_status() == "Story saved."; }));
  EXPECT_EQ((*read_json_file(story_path))["lines"][0]["text"], "abc");
  story->edit_story_text(sid);
  // Leaving edit mode without a change reports "Story unchanged." right away, with no wait.
  stext()->on_focus_out();
  EXPECT_EQ(story_status(), "Story unchanged.");

  // A missing file and one that is not a story are refused with their boxes.
  messages.clear();
  EXPECT_FALSE(story->open_story_editor_window({}, (dir / "none.sts").string()));
  std::string error;
  // Valid JSON without a "lines" key, which the editor must reject as not a story.
  ASSERT_TRUE(write_json_file(dir / "bad.sts", Json{{"name", "x"}}, 4, &error));
  EXPECT_FALSE(story->open_story_editor_window({}, (dir / "bad.sts").string()));
  // One message box per refused file, in the order the files were tried.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, "Not found");
  EXPECT_EQ(messages[1].title, "Invalid Story file");
  EXPECT_EQ(messages[1].text, "The file " + (dir / "bad.sts").string() + " is not a valid story file.");
}

TEST_F(StoryEditorTest, TimecodeCheckAsksOnceAndWarnsOncePerTranscription) {
  // A transcription without timecode data whose media file is missing.
  Json record = edit_sample_record();
  // The media path points at a file that doesn't exist, so the check also has to report missing
  // media.
  record["audio_file_path"] = (dir / "gone.mov").string();
  open_record(record);
  const std::string tpath = path.string();
  open_story({tline("One", 1, 2, tpath), tline("Two", 2, 3, tpath)});
  timecode_answer = Json{{"fps", "25"}, {"start_tc", "10:00:00:00"}};
  messages.clear();
  // Both lines come from one transcription, so there must be one question and one missing-media
  // warning, not one per line.
  EXPECT_TRUE(story->check_timecode_data(sid, true, true));
  EXPECT_EQ(timecode_asked.size(), 1u);
  int not_found = 0;
  for (const auto& m : messages) not_found += m.title == "Source media not found";
  EXPECT_EQ(not_found, 1);
  for (const auto& line : story->window_story(sid)->get_lines()) {
    // The single answer is written into every line from that transcription.
    EXPECT_EQ(line->source_fps(), Json("25"));
    EXPECT_EQ(line->source_start_tc(), "10:00:00:00");
  }
  // The answer is also saved to the story file, not only kept in memory.
  EXPECT_EQ((*read_json_file(story_path))["lines"][1]["source_start_tc"], "10:00:00:00");

  // A transcription that cannot be found: one warning, the lines kept.
  open_story({tline("One", 1, 2, (dir / "x.json").string()), tline("Two", 2, 3, (dir / "x.json").string())},
             "missing.sts");
  messages.clear();
  // A transcription that can't be found makes the check return false with one warning for the two
  // lines that use it. No timecode question is asked.
  EXPECT_FALSE(story->check_timecode_data(sid, true, true));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Transcription " + (dir / "x.json").string() + " not found");
}

// Lines of a 25 fps camera file: its rate and timecode come from the file
// without a question, and the export settings start at 25 fps. Only the sound
// file, which has no frame rate, is asked for, with the story's rate filled in.
TEST_F(StoryEditorTest, TimelineExportTakesTheRateOfTheMedia) {
  // A camera clip with a start timecode, and below it a sound-only file.
  ASSERT_TRUE(make_clip(dir / "A001.mov", {"-timecode", "01:00:00:00"}));
  ASSERT_TRUE(make_clip(dir / "voice.wav", {}, "", true));
  Json camera = edit_sample_record();
  camera["audio_file_path"] = "A001.mov";
  open_record(camera, "camera.transcription.json");
  const std::string camera_path = path.string();
  Json sound = edit_sample_record();
  sound["name"] = "Sound";
  sound["audio_file_path"] = "voice.wav";
  open_record(sound, "sound.transcription.json");
  const std::string sound_path = path.string();
  std::vector<Json> lines = {tline("One", 1, 2, camera_path), tline("Two", 2, 3, camera_path),
                             tline("Three", 1, 2, sound_path)};
  // Without these keys the editor must take rate and timecode from the media or ask for them.
  for (Json& line : lines) {
    line.erase("source_fps");
    line.erase("source_start_tc");
  }
  open_story(lines);
  std::optional<Json> offered;
  // Records the values offered to the export dialog and accepts them unchanged.
  story->ask_export_settings = [&](const Json& values) -> std::optional<Json> {
    offered = values;
    return values;
  };
  save_answers = {QString::fromStdString((dir / "cut.edl").string())};
  ASSERT_TRUE(story->button_export_as_timeline(sid));

  // Only the sound transcription is asked about, and the story's rate, 25, is already filled into
  // that question.
  EXPECT_EQ(timecode_asked, std::vector<std::string>{"Sound"});
  ASSERT_EQ(timecode_known.size(), 1u);
  EXPECT_EQ(timecode_known[0].value("fps", Json()), Json(25));
  ASSERT_TRUE(offered);
  EXPECT_EQ((*offered)["timeline_fps"], Json(25));
  EXPECT_EQ(save_titles.back(), "Save as EDL or FCP7 XML");
  const auto story_lines_now = story->window_story(sid)->get_lines();
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(story_lines_now[i]->source_fps(), Json(25));
    EXPECT_EQ(story_lines_now[i]->source_start_tc(), "01:00:00:00");
  }
  // Kept in the transcription, as a timeline's data would be.
  EXPECT_EQ((*read_json_file(camera_path))["timeline_fps"], Json(25));
  EXPECT_EQ((*read_json_file(camera_path))["timeline_start_tc"], "01:00:00:00");
  // The two camera lines, 1-2 s and 2-3 s, are expected as one event covering 1 s to 3 s of source
  // (01:00:01:00 to 01:00:03:00), placed at record time 01:00:00:00.
  EXPECT_NE(file_bytes(dir / "cut.edl").find("01:00:01:00 01:00:03:00 01:00:00:00"), std::string::npos)
      << file_bytes(dir / "cut.edl");
}

// An export that leaves lines out says how many and why in the window.
TEST_F(StoryEditorTest, TimelineExportSaysWhichLinesWereLeftOut) {
  Json record = edit_sample_record();
  record["timeline_fps"] = "24";
  record["timeline_start_tc"] = "01:00:00:00";
  open_record(record);
  const std::string tpath = path.string();
  // Two lines start and end at the same time (4-4 and 6-6), so they are zero seconds long and are
  // expected to be dropped from the export.
  open_story({tline("Kept.", 1, 3, tpath), tline("Empty.", 4, 4, tpath), tline("Also empty.", 6, 6, tpath)});
  story->ask_export_settings = [](const Json& values) -> std::optional<Json> { return values; };
  save_answers = {QString::fromStdString((dir / "short.edl").string())};
  messages.clear();
  ASSERT_TRUE(story->button_export_as_timeline(sid));
  ASSERT_FALSE(messages.empty());
  const std::string text = messages.back().text;
  EXPECT_EQ(messages.back().type, "warning");
  // rfind(..., 0) == 0 checks that the message starts with this text, including the count of 2
  // left-out lines.
  EXPECT_EQ(text.rfind("The file short.edl was exported successfully.\n\n2 lines were left out:", 0), 0u) << text;
  EXPECT_NE(text.find("because it's 0 seconds in length."), std::string::npos) << text;
}

TEST_F(StoryEditorTest, ContextMenuOpensTheSourceAtTheLinesTime) {
  Json record = edit_sample_record();
  record["timeline_fps"] = "24";
  record["timeline_start_tc"] = "01:00:00:00";
  open_record(record);
  const std::string tpath = path.string();
  // The transcription window is closed, so the time entry in the menu has to reopen it; this is
  // checked at 409.
  window()->destroy_transcription_window();
  open_story({xline("Heading"), tline("Line 3 says something.", 2, 3, tpath)});
  QStringList seen;
  // Collects the text of every entry except separators, then triggers the entry that shows a time
  // range.
  story->run_menu = [&](QMenu* menu, const QPoint&) {
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) seen << a->text();
    for (QAction* a : menu->actions())
      if (a->text().contains(" to ")) a->trigger();
  };
  QGuiApplication::clipboard()->clear();
  // Waits until the editor is shown and laid out, so cursorRect returns real positions on screen.
  wait_until([&] { return stext()->isVisible() && stext()->viewport()->height() > 50; });
  QCoreApplication::processEvents();
  const QRect line_rect = stext()->cursorRect(QTextCursor(stext()->document()->findBlockByNumber(1)));
  const QPoint at = stext()->viewport()->mapToGlobal(line_rect.center());
  ASSERT_EQ(stext()->cursorForPosition(stext()->viewport()->mapFromGlobal(at)).blockNumber(), 1);
  story->story_editor_context_menu(sid, at);
  // The segment runs from 2 s to 3 s, shown as timecodes counted from 01:00:00:00.
  EXPECT_EQ(seen, (QStringList{"Interview", "01:00:02:00 to 01:00:03:00"}));
  EXPECT_NE(ui->get_window_by_id(TranscriptionWindows::window_id_for(tpath)), nullptr);
}

TEST_F(StoryEditorTest, TextExportsNeverNameTheStoryAndEmptyStoriesWriteNothing) {
  open_story({xline("INT. KITCHEN - DAY"), xline("Anna:"), tline("I never said that.", 1, 2),
              tline("Not once.", 2, 3), xline("[[check the take]]"), tline("She leaves.", 3, 4)});
  save_answers = {QString::fromStdString((dir / "script.fountain").string())};
  messages.clear();
  EXPECT_TRUE(story->button_export_as_text(sid));
  EXPECT_EQ(save_titles.back(), "Save Story as Text or Fountain");
  // The suggested path is the story's file name with a .txt extension, in the story's folder.
  EXPECT_EQ(save_dirs.back(), (dir / "story.txt").string());
  // The expected Fountain output has a title from the story name. "Anna:" becomes the cue "ANNA",
  // the two following segments become its dialogue, the [[...]] note stays as it is, and blocks
  // are separated by blank lines.
  EXPECT_EQ(file_bytes(dir / "script.fountain"),
            "Title: Story\n\nINT. KITCHEN - DAY\n\nANNA\nI never said that.\nNot once.\n\n[[check the take]]\n\n"
            "She leaves.\n\n");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, "The text file was exported successfully.");

  // Choosing the story file itself is refused; the story stays a story.
  save_answers = {QString::fromStdString(story_path)};
  // Picking the story file itself as the export target makes the export fail. The checks below
  // confirm the file still reads as a story with its lines.
  EXPECT_FALSE(story->button_export_as_text(sid));
  EXPECT_TRUE(Story::open(story_path)->is_story_file());
  EXPECT_TRUE(read_json_file(story_path)->contains("lines"));

  open_story({}, "empty.sts");
  save_answers = {QString::fromStdString((dir / "empty.txt").string())};
  messages.clear();
  // A story with no lines writes no file and shows exactly one message.
  EXPECT_FALSE(story->button_export_as_text(sid));
  EXPECT_FALSE(fs::exists(dir / "empty.txt"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "No story data was found.");
}

TEST_F(StoryEditorTest, Screenshot) {
  open_story({xline("INT. WORKSHOP - DAY"), xline(""), xline("Anna:"),
              tline("We started building the boat in the winter of ninety-eight.", 12.5, 16.2),
              tline("Nobody believed it would ever float.", 16.2, 18.9), xline("[[Cut to the launch footage]]"),
              xline("Marek:"), tline("I remember the morning we carried it down to the water.", 40.1, 44.0),
              tline("Everyone from the village came.", 44.0, 46.3), xline(""),
              xline("Narration: the boat still sails every summer.")},
             "screenshot.sts");
  // A fixed window size, so each run captures the same area.
  ui::VWindow* w = ui->get_window_by_id(sid);
  w->resize(640, 520);
  cursor_at(10, -1);
  // Types at the end of the last line so the capture shows the editor in edit mode with a change.
  QTest::keyClicks(stext(), " Always");
  QCoreApplication::processEvents();
  // Creates the screenshots folder if it's missing; the save below would fail without it.
  QDir().mkpath(QString::fromStdString((test::binary_dir() / "screenshots").string()));
  w->repaint();
  const QString file = QString::fromStdString((test::binary_dir() / "screenshots" / "story_editor.png").string());
  EXPECT_TRUE(w->grab().save(file));
}

// ---- a story from two transcriptions, edited, saved, reopened and exported ----

struct EdlEvent {
  // The seven columns of one event line, kept as text. The comments are the lines starting with
  // "*" that follow the event.
  std::string number, reel, track, src_in, src_out, rec_in, rec_out;
  std::vector<std::string> comments;
};

// A strict CMX 3600 reader (fixed columns, ASCII); the title and FCM lines
// are returned apart.
std::vector<EdlEvent> read_edl(const std::string& text, std::string* fcm) {
  // Accepts only this event layout: a three-digit number, two spaces, a reel of 1 to 8 non-blank
  // characters, V or A, C for a cut, then source in/out and record in/out. Each timecode uses ':'
  // or ';' before the frames.
  static const std::regex event_line(
      R"(^(\d{3})  (\S{1,8}) +([VA]) +C +(\d\d:\d\d:\d\d[:;]\d\d) (\d\d:\d\d:\d\d[:;]\d\d) )"
      R"((\d\d:\d\d:\d\d[:;]\d\d) (\d\d:\d\d:\d\d[:;]\d\d)$)");
  std::vector<EdlEvent> events;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Every byte of every line must be ASCII, even when the media name isn't.
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
    std::smatch m;
    if (line.rfind("TITLE:", 0) == 0 || line.empty()) continue;
    // The FCM line is passed out through the pointer, so fcm must not be null. A later FCM line
    // overwrites an earlier one.
    if (line.rfind("FCM:", 0) == 0) {
      *fcm = line;
    } else if (std::regex_match(line, m, event_line)) {
      events.push_back({m[1], m[2], m[3], m[4], m[5], m[6], m[7], {}});
    } else if (line.rfind("*", 0) == 0 && !events.empty()) {
      events.back().comments.push_back(line);
    } else {
      ADD_FAILURE() << "a strict reader refuses: " << line;
    }
  }
  return events;
}

// Runs a shell command with stderr discarded and returns everything it wrote to stdout, read in
// 4096-byte chunks. If the pipe can't be opened, it returns an empty string.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST_F(StoryEditorTest, StoryFromTwoTranscriptionsEditedSavedReopenedAndExported) {
  // Two interviews with their media beside them; the second's media name has
  // a blank and an accent.
  Json first = edit_sample_record();
  first["timeline_fps"] = "24";
  first["timeline_start_tc"] = "01:00:00:00";
  first["audio_file_path"] = (dir / "A001.mov").string();
  Json second = edit_sample_record();
  second["name"] = "Second";
  second["timeline_fps"] = "24";
  second["timeline_start_tc"] = "02:00:00:00";
  second["audio_file_path"] = (dir / "B 002 é.mov").string();
  for (const char* media : {"A001.mov", "B 002 é.mov"}) std::ofstream(dir / media) << "media";
  const std::string a_window = open_record(first, "a.transcription.json");
  const std::string a_path = path.string();
  edit->find(a_window)->segments_to_selection(std::vector<int>{2, 3});
  // The answer to the save dialog that "New Story..." opens; the story is created at this path.
  save_answers = {QString::fromStdString((dir / "My Story.sts").string())};
  add_to_story_from(a_window, 2, "New Story...");
  // The window id is derived from the story path, so the test can find the new window without a
  // return value.
  sid = StoryEdit::window_id_for((dir / "My Story.sts").string());
  ASSERT_NE(story->state(sid), nullptr);
  story_path = (dir / "My Story.sts").string();
  // The story is named after the file without its extension.
  EXPECT_EQ(story->window_story(sid)->name(), "My Story");

  const std::string b_window = open_record(second, "b.transcription.json");
  const std::string b_path = path.string();
  edit->find(b_window)->segments_to_selection(std::vector<int>{2, 3});
  // Pasted at the editor's cursor: after the last line.
  cursor_at(1, -1);
  add_to_story_from(b_window, 2, "My Story");
  EXPECT_EQ(story_lines(), (std::vector<std::string>{"Line 2 says something.|1-2", "Line 3 says something.|2-3",
                                                     "Line 2 says something.|1-2", "Line 3 says something.|2-3"}));
  // Lines added from the second window keep their own transcription path.
  EXPECT_EQ(story->window_story(sid)->get_line(2)->transcription_file_path(), b_path);
  EXPECT_EQ(story->window_story(sid)->get_line(0)->source_start_tc(), "01:00:00:00");

  // A note between the interviews, split and joined again.
  story->edit_story_text(sid);
  // Enter at the end of a transcript line adds an empty text line below, and the note is typed
  // into it.
  cursor_at(1, -1);
  QTest::keyClick(stext(), Qt::Key_Return);
  QTest::keyClicks(stext(), "[[Cut to B]]");
  cursor_at(2, 5);
  QTest::keyClick(stext(), Qt::Key_Return);
  EXPECT_EQ(story_lines()[2], "T:[[Cut");
  EXPECT_EQ(story_lines()[3], "T: to B]]");
  QTest::keyClick(stext(), Qt::Key_Backspace);
  EXPECT_EQ(story_lines()[2], "T:[[Cut to B]]");
  // The first line again at the end: pasted, undone, pasted.
  select(0, 0, 0, -1);
  QTest::keyClick(stext(), Qt::Key_C, Qt::ControlModifier);
  cursor_at(4, -1);
  QTest::keyClick(stext(), Qt::Key_V, Qt::ControlModifier);
  // Undo removes only the pasted line and leaves the five lines that were there before.
  QTest::keyClick(stext(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(story_lines().size(), 5u);
  cursor_at(4, -1);
  QTest::keyClick(stext(), Qt::Key_V, Qt::ControlModifier);
  const std::vector<std::string> edited = {"Line 2 says something.|1-2", "Line 3 says something.|2-3",
                                           "T:[[Cut to B]]",             "Line 2 says something.|1-2",
                                           "Line 3 says something.|2-3", "Line 2 says something.|1-2"};
  EXPECT_EQ(story_lines(), edited);
  expect_drawn();
  // Unlike leaving the text, Ctrl+S sets the saved status by the time the key press returns.
  QTest::keyClick(stext(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(story_status(), "Story saved.");
  const Json before = story->window_story(sid)->to_dict();

  // Closed, forgotten and opened again from the file: the same story.
  story->destroy_story_editor_window(sid);
  // Waits until the editor has dropped all state for the story, so the reopen below reads the file
  // and not memory.
  ASSERT_TRUE(wait_until([&] { return story->state(sid) == nullptr; }));
  QCoreApplication::processEvents();
  auto window = story->open_story_editor_window({}, story_path);
  ASSERT_TRUE(window);
  // story_lines still reads sid, so the reopened window must get the same id as before.
  EXPECT_EQ(story_lines(), edited);
  Json after = story->window_story(sid)->to_dict();
  // last_modified is left out of the comparison; everything else must come back as saved.
  after.erase("last_modified");
  Json expected = before;
  expected.erase("last_modified");
  EXPECT_EQ(after, expected);

  // The EDL through the export dialog at 24 fps, with the note as a marker.
  export_answers = {Json{{"timeline_start_tc", "1:00"}},  // refused, asked again
                    Json{{"timeline_name", "Rough Cut"}, {"timeline_start_tc", "01:00:00:00"}, {"timeline_fps", "24"}}};
  save_answers = {QString::fromStdString((dir / "cut.edl").string())};
  messages.clear();
  ASSERT_TRUE(story->button_export_as_timeline(sid));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().title, "Timecode or Frame Rate error");
  EXPECT_EQ(messages.back().text, "The file cut.edl was exported successfully.");
  std::string fcm;
  auto events = read_edl(file_bytes(dir / "cut.edl"), &fcm);
  EXPECT_EQ(fcm, "FCM: NON-DROP FRAME");
  // Three clips (A 1-3 s, B 1-3 s, A 1-2 s), each a video and an audio event.
  std::vector<std::string> seen;
  for (const auto& e : events) {
    std::string names;
    for (const auto& c : e.comments) names += c + ";";
    seen.push_back(e.track + " " + e.src_in + " " + e.src_out + " " + e.rec_in + " " + e.rec_out + " " + names);
  }
  ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(seen);
  const std::vector<std::array<std::string, 4>> clips = {
      {"01:00:01:00", "01:00:03:00", "01:00:00:00", "01:00:02:00"},
      {"02:00:01:00", "02:00:03:00", "01:00:02:00", "01:00:04:00"},
      {"01:00:01:00", "01:00:02:00", "01:00:04:00", "01:00:05:00"}};
  const std::vector<std::string> names = {"A001.mov", "B 002 é.mov", "A001.mov"};
  // Events come in pairs, so i / 2 picks the clip and i % 2 the track. For example, i = 3 is event
  // "004" on track A for clip B.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& e = events[i];
    const auto& clip = clips[i / 2];
    SCOPED_TRACE(seen[i]);
    char number[8];
    std::snprintf(number, sizeof number, "%03zu", i + 1);
    EXPECT_EQ(e.number, number);
    EXPECT_EQ(e.track, i % 2 == 0 ? "V" : "A");
    EXPECT_EQ(e.src_in, clip[0]);
    EXPECT_EQ(e.src_out, clip[1]);
    EXPECT_EQ(e.rec_in, clip[2]);
    EXPECT_EQ(e.rec_out, clip[3]);
    bool named = false;
    for (const auto& c : e.comments) named = named || c.find("FROM CLIP NAME:") != std::string::npos;
    EXPECT_TRUE(named);
  }
  // The note is a marker of the record time where it stands: between A and B.
  bool marker = false;
  // The note only has to appear in some event's comments, whichever event that is.
  for (const auto& e : events)
    for (const auto& c : e.comments) marker = marker || c.find("Cut to B") != std::string::npos;
  EXPECT_TRUE(marker) << ::testing::PrintToString(seen);

  // At 29.97 the list counts drop-frame.
  export_answers = {Json{{"timeline_name", "Rough Cut"}, {"timeline_fps", "29.97"}}};
  save_answers = {QString::fromStdString((dir / "cut df.edl").string())};
  ASSERT_TRUE(story->button_export_as_timeline(sid));
  events = read_edl(file_bytes(dir / "cut df.edl"), &fcm);
  EXPECT_EQ(fcm, "FCM: DROP FRAME");
  ASSERT_FALSE(events.empty());
  // The record timecode uses ';' before the frames, which marks drop-frame counting.
  EXPECT_NE(events[0].rec_in.find(';'), std::string::npos);

  // FCP7 XML: well formed, read back with xmllint's XPath.
  if (run_text("command -v xmllint").empty()) GTEST_SKIP() << "xmllint missing: scripts/setup installs libxml2-utils";
  export_answers = {Json{{"timeline_name", "Rough Cut"}, {"timeline_fps", "24"}}};
  save_answers = {QString::fromStdString((dir / "cut.xml").string())};
  ASSERT_TRUE(story->button_export_as_timeline(sid));
  const std::string xml = "'" + (dir / "cut.xml").string() + "'";
  // xmllint --noout exits with 0 only when the file parses as XML.
  EXPECT_EQ(system(("xmllint --noout " + xml + " 2>/dev/null").c_str()), 0);
  auto xpath = [&](const std::string& expression) {
    std::string out = run_text("xmllint --xpath '" + expression + "' " + xml);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_EQ(xpath("string(/xmeml/sequence/name)"), "Rough Cut");
  EXPECT_EQ(xpath("count(//video/track/clipitem)"), "3");
  EXPECT_EQ(xpath("count(//audio/track/clipitem)"), "3");
  // At 24 fps, start and end are timeline frames: 0-48 is 0-2 s and 96-120 is 4-5 s. In and out
  // are source frames counted from the clip's own start, so 24-72 is 1 s to 3 s.
  const std::vector<std::array<std::string, 4>> xml_clips = {
      {"0", "48", "24", "72"}, {"48", "96", "24", "72"}, {"96", "120", "24", "48"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string item = "//video/track/clipitem[" + std::to_string(i + 1) + "]";
    EXPECT_EQ(xpath("string(" + item + "/name)"), names[i]);
    EXPECT_EQ(xpath("string(" + item + "/start)"), xml_clips[i][0]);
    EXPECT_EQ(xpath("string(" + item + "/end)"), xml_clips[i][1]);
    EXPECT_EQ(xpath("string(" + item + "/in)"), xml_clips[i][2]);
    EXPECT_EQ(xpath("string(" + item + "/out)"), xml_clips[i][3]);
  }
  // File references: absolute file URLs, blanks and non-ASCII percent-encoded.
  const std::string url = xpath("string(//video/track/clipitem[2]/file/pathurl)");
  EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
  // The blank is encoded as %20 and the é as its UTF-8 bytes, %C3%A9.
  EXPECT_NE(url.find("B%20002%20%C3%A9.mov"), std::string::npos) << url;
  EXPECT_EQ(url.find(' '), std::string::npos) << url;
  EXPECT_EQ(xpath("string(//video/track/clipitem[2]/file/timecode/string)"), "02:00:00:00");
  // A 24 fps timeline is marked NDF, unlike the 29.97 export, which counted drop-frame.
  EXPECT_EQ(xpath("string(//video/track/clipitem[1]/file/timecode/displayformat)"), "NDF");
}

}  // namespace
}  // namespace vantrel::test
