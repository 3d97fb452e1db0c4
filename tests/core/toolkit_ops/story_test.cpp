/*
 * Tests Story, the document behind an .sts file. It covers loading and checking the file, editing
 * lines and attributes, delayed and forced saves, numbered backups, and undo and redo of line
 * edits. Each test works in its own temporary folder. Story::open returns the same object for the
 * same path, so every test uses a path of its own.
 */
#include "core/toolkit_ops/story.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json_file.h"
#include "log_capture.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// Gives each test a fresh temporary folder. It also adds helpers that write a file into that
// folder and read one back as JSON, giving null JSON when the file cannot be read.
class StoryTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    test::write_file(p, text);
    return p;
  }
  static Json file_json(const fs::path& p) { return read_json_file(p).value_or(Json()); }
  test::TempDir dir;
};

TEST_F(StoryTest, LoadingNamesValidityAndUnknownKeys) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    bool valid;
    std::size_t lines;
  };
  // Each case gives a file text, the expected name, validity and line count. "cut one" stands for
  // the file's own stem, which the empty name falls back to. A missing "lines" key, or a first
  // line without a type, makes the file invalid, though the line is still counted. A UTF-8 byte
  // order mark is accepted.
  const std::vector<Case> cases = {
      {R"({"name": "", "lines": []})", "cut one", true, 0},
      {R"({"lines": [{"text": "Hello", "type": "text"}]})", std::nullopt, true, 1},
      {"\xEF\xBB\xBF{\"name\": \"Intro\", \"lines\": []}", "Intro", true, 0},
      {R"({"name": "No lines"})", "No lines", false, 0},
      {R"({"name": "Bad first", "lines": [{"text": "no type"}]})", "Bad first", false, 1},
      {"not json at all", std::nullopt, false, 0},
      {"[1, 2]", std::nullopt, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The first file is "cut one.sts". After that, to_string sees n already incremented, so the
    // names are "cut one2.sts", "cut one3.sts" and so on.
    const fs::path p = dir.path() / ("cut one" + std::string(n++ ? std::to_string(n) : "") + ".sts");
    test::write_file(p, c.text);
    auto story = Story::open(p.string());
    EXPECT_EQ(story->name(), c.name ? std::optional<std::string>(*c.name == "cut one" ? p.stem().string() : *c.name)
                                    : std::nullopt);
    EXPECT_EQ(story->is_story_file(), c.valid);
    EXPECT_EQ(story->get_num_lines(), c.lines);
    EXPECT_TRUE(story->exists());
  }

  // Keys the program does not know survive a load and a save, in place.
  const fs::path p = write("keys.sts", R"({"name": "Keys", "lines": [{"text": "A", "type": "transcription_segment",
      "source_start": 1.5, "source_end": 3, "speaker_color": "red", "source_fps": "24"}],
      "editor_state": {"scroll": 4}, "last_modified": "1"})");
  auto story = Story::open(p.string());
  story->set("language", Json("en"));
  SaveOptions now;
  now.delay_seconds = 0;
  ASSERT_TRUE(story->save_soon(now).saved());
  const Json saved = file_json(p);
  // speaker_color survives the round trip, and source_fps stays the string "24" and is not turned
  // into a number.
  EXPECT_EQ(saved["lines"][0], Json::parse(R"({"text": "A", "type": "transcription_segment", "source_start": 1.5,
      "source_end": 3, "source_fps": "24", "speaker_color": "red"})"));
  EXPECT_EQ(saved["editor_state"], Json::parse(R"({"scroll": 4})"));
  EXPECT_EQ(saved["language"], "en");
  // Each save writes a new last_modified value over the one that was loaded.
  EXPECT_NE(saved["last_modified"], "1");
  EXPECT_EQ(story->get_line(0)->source_start(), 1.5);
  EXPECT_EQ(story->get_line(0)->source_fps(), Json("24"));
}

// Lines that are not maps are not the program's to drop: they come back in
// their places at the next save, after an edit of the readable ones too.
TEST_F(StoryTest, UnreadableLinesAreKeptInTheirPlaces) {
  const fs::path p = write("odd.sts", R"({"name": "Odd", "lines": ["a note", {"text": "A", "type": "text"},
      42, {"text": "B", "type": "text"}, [1, 2]]})");
  auto story = Story::open(p.string());
  // Only the two object lines count as story lines. The string, the number and the array are held
  // aside and put back at their original places, with the new line added after them.
  EXPECT_EQ(story->get_num_lines(), 2u);
  story->add_line(Json{{"text", "C"}, {"type", "text"}});
  SaveOptions now;
  now.delay_seconds = 0;
  ASSERT_TRUE(story->save_soon(now).saved());
  EXPECT_EQ(file_json(p)["lines"], Json::parse(R"(["a note", {"text": "A", "type": "text"}, 42,
      {"text": "B", "type": "text"}, [1, 2], {"text": "C", "type": "text"}])"));
}

TEST_F(StoryTest, EditingLinesAndAttributes) {
  auto story = Story::open((dir.path() / "new.sts").string());
  EXPECT_FALSE(story->exists());
  // Opening the same path a second time returns the same shared object.
  EXPECT_EQ(story, Story::open((dir.path() / "new.sts").string()));  // one document per path

  ASSERT_TRUE(story->add_line(Json{{"text", "First"}}));
  ASSERT_TRUE(story->add_line(Json{{"text", "Zeroth"}, {"type", "text"}}, 0));
  // Index 99 is past the end, so the line is appended, while a bare string is refused.
  ASSERT_TRUE(story->add_line(Json{{"text", "Last"}, {"type", "text"}}, 99));
  EXPECT_FALSE(story->add_line(Json("just text")));
  auto lines = story->get_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]->str(), "Zeroth");
  EXPECT_EQ(lines[1]->type(), "text");  // lines added without a type are text
  EXPECT_EQ(lines[2]->get_index(), 2u);
  // A missing index and index 3, which is past the last line, both return an empty result.
  EXPECT_FALSE(story->get_line(std::nullopt));
  EXPECT_FALSE(story->get_line(3));
  EXPECT_TRUE(story->is_dirty());

  lines[1]->set("text", Json("First, edited"));
  EXPECT_EQ(story->to_dict()["lines"][1]["text"], "First, edited");
  // A line's type cannot be changed through set, and a story's lines cannot be replaced through
  // set either; both throw invalid_argument.
  EXPECT_THROW(lines[1]->set("type", Json("video_segment")), std::invalid_argument);
  EXPECT_THROW(story->set("lines", Json::array()), std::invalid_argument);
  try {
    story->set("lines", Json::array());
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot set the attribute lines for Story, only name, language, timeline_fps, timeline_start_tc can be set.");
  }

  EXPECT_TRUE(story->delete_line(0));
  EXPECT_FALSE(story->delete_line(5));
  story->replace_all_lines({Json{{"text", "[[ a note ]]"}, {"type", "text"}}});
  EXPECT_EQ(story->get_num_lines(), 1u);
  EXPECT_TRUE(story->get_line(0)->is_note());

  EXPECT_FALSE(story->get_timecode_data());
  // Setting the timecode data saves at once, which is why the story is no longer dirty afterwards
  // and the file already holds the new start timecode.
  EXPECT_TRUE(story->set_timecode_data(Json(25), "10:00:00:00"));
  EXPECT_FALSE(story->is_dirty());
  EXPECT_EQ(file_json(dir.path() / "new.sts")["timeline_start_tc"], "10:00:00:00");
  EXPECT_EQ(story->get_timecode_data(), std::make_pair(Json(25), std::string("10:00:00:00")));
}

TEST_F(StoryTest, DelayedSavesWriteOnce) {
  LogCapture log;
  const fs::path p = dir.path() / "delayed.sts";
  auto story = Story::open(p.string());
  // A story with no changes schedules nothing.
  EXPECT_EQ(story->save_soon().status, SaveOutcome::Status::unchanged);
  std::vector<std::string> saved_paths;
  SaveOptions soon;
  soon.delay_seconds = 0.2;
  soon.on_success = [&](const std::string& path) { saved_paths.push_back(path); };
  // Three edits, each followed by a 0.2 s save request, lead to a single write and a single
  // on_success call.
  for (int i = 0; i < 3; ++i) {
    story->add_line(Json{{"text", "Line " + std::to_string(i)}, {"type", "text"}});
    EXPECT_EQ(story->save_soon(soon).status, SaveOutcome::Status::scheduled);
  }
  EXPECT_FALSE(fs::exists(p));
  // The test waits up to 3 s for the first write, then 0.3 s more so that any second write would
  // be seen.
  for (int i = 0; i < 300 && saved_paths.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(saved_paths, std::vector<std::string>{p.string()});
  EXPECT_EQ(file_json(p)["lines"].size(), 3u);
  EXPECT_FALSE(story->is_dirty());

  // A pending save is written when the story goes away.
  story->add_line(Json{{"text", "Late"}, {"type", "text"}});
  soon.delay_seconds = 60;
  story->save_soon(soon);
  // Releasing the story writes the pending save at once, even though its 60 s delay has not
  // passed.
  story.reset();
  EXPECT_EQ(file_json(p)["lines"].size(), 4u);

  // Saving to a folder fails and says why.
  auto bad = Story::open(dir.path().string());
  // Opening the temporary folder itself as a story makes the save fail. on_failure is called and
  // "is a directory." is logged.
  bad->add_line(Json{{"text", "x"}});
  bool failed = false;
  SaveOptions now;
  now.delay_seconds = 0;
  now.on_failure = [&] { failed = true; };
  EXPECT_EQ(bad->save_soon(now).status, SaveOutcome::Status::failed);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(log.contains("is a directory."));
}

TEST_F(StoryTest, BackupsFollowTheInterval) {
  const fs::path p = write("cut.sts", R"({"name": "Cut", "lines": []})");
  auto story = Story::open(p.string());
  SaveOptions now;
  now.delay_seconds = 0;
  now.force = true;
  now.backup_hours = 1;
  const fs::path backups = dir.path() / ".backups";
  // With force set, both saves go ahead. The first writes cut.sts.backup.sts into .backups. The
  // second comes within the one-hour interval, so it adds no backup.
  story->save_soon(now);
  story->save_soon(now);
  EXPECT_TRUE(fs::exists(backups / "cut.sts.backup.sts"));
  EXPECT_FALSE(fs::exists(backups / "cut.sts.backup.1.sts"));
  // Two hours later the next save adds a numbered backup beside the first.
  fs::last_write_time(backups / "cut.sts.backup.sts", fs::file_time_type::clock::now() - std::chrono::hours(2));
  // The newest backup is now two hours old, more than the one-hour interval, so this save adds
  // backup .1.
  story->save_soon(now);
  EXPECT_TRUE(fs::exists(backups / "cut.sts.backup.1.sts"));
  // Without a backup interval nothing is copied.
  now.backup_hours = 0;
  fs::last_write_time(backups / "cut.sts.backup.1.sts", fs::file_time_type::clock::now() - std::chrono::hours(2));
  // With backup_hours set to 0, no backup is made even though the newest one is two hours old.
  story->save_soon(now);
  EXPECT_FALSE(fs::exists(backups / "cut.sts.backup.2.sts"));
}

// Line edits as undoable steps: replaced ranges, the cursor on each side,
// typing runs joined, history ended by changes outside it.
TEST_F(StoryTest, EditsUndoAndRedo) {
  auto story = Story::open((dir.path() / "edits.sts").string());
  story->replace_all_lines({Json{{"text", "ab"}, {"type", "text"}}, Json{{"text", "Said"}, {"type", "transcription_segment"}}});
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& l : story->get_lines()) out.push_back(l->str() + "/" + l->type().value_or("?"));
    return out;
  };
  // The arguments are the first index, how many lines to replace, the new lines, the cursor
  // before, the cursor after and a label. Here "ab" is replaced by "a" and a bare "b", and both
  // become text lines.
  auto change = story->edit_lines(0, 1, {Json{{"text", "a"}}, Json("b")}, {0, 1}, {1, 0}, "Split line");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->index, 0u);
  EXPECT_EQ(change->removed, 1u);
  EXPECT_EQ(change->inserted, 2u);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a/text", "b/text", "Said/transcription_segment"}));
  EXPECT_TRUE(story->is_dirty());

  // Typing in one line: one step however many keys.
  story->edit_lines(1, 1, {Json{{"text", "bc"}}}, {1, 1}, {1, 2}, "Typing", true);
  // Passing true joins this edit with the previous typing edit, so undo restores "b" together with
  // the cursor from before the first key, {1,1}.
  story->edit_lines(1, 1, {Json{{"text", "bcd"}}}, {1, 2}, {1, 3}, "Typing", true);
  auto undone = story->undo();
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->cursor, (StoryCursor{1, 1}));
  EXPECT_EQ(texts()[1], "b/text");
  undone = story->undo();
  EXPECT_EQ(undone->cursor, (StoryCursor{0, 1}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"ab/text", "Said/transcription_segment"}));
  EXPECT_FALSE(story->undo());
  // Redo brings back the split, the older step, and returns its cursor from after the edit, {1,0}.
  auto redone = story->redo();
  ASSERT_TRUE(redone);
  EXPECT_EQ(redone->cursor, (StoryCursor{1, 0}));
  EXPECT_EQ(texts().size(), 3u);

  // Out of range: refused, nothing changed.
  EXPECT_FALSE(story->edit_lines(2, 5, {}, {}, {}, "Delete"));
  // Index 9 is past the end of the 3 lines, and the delete just above would remove 5 lines from
  // index 2, more than exist.
  EXPECT_FALSE(story->edit_lines(9, 0, {}, {}, {}, "Paste"));
  EXPECT_EQ(texts().size(), 3u);

  // Other keys of a line survive its undo.
  story->replace_all_lines({Json{{"text", "x"}, {"type", "text"}, {"take", 3}}});
  // replace_all_lines clears the undo history.
  EXPECT_FALSE(story->can_undo());
  story->edit_lines(0, 1, {}, {0, 1}, {0, 0}, "Delete line");
  story->undo();
  EXPECT_EQ(story->get_line(0)->to_dict(), (Json{{"text", "x"}, {"type", "text"}, {"take", 3}}));

  // A long history keeps its newest steps.
  for (std::size_t i = 0; i < Story::kUndoSteps + 5; ++i)
    story->edit_lines(0, 0, {Json{{"text", std::to_string(i)}}}, {0, 0}, {0, 0}, "New line");
  // Each insert at index 0 is one step, and only the newest kUndoSteps are kept. Undoing all of
  // them leaves the one original line plus the 5 oldest inserts, 6 lines in all.
  std::size_t steps = 0;
  while (story->undo()) ++steps;
  EXPECT_EQ(steps, Story::kUndoSteps);
  EXPECT_EQ(story->get_num_lines(), 6u);
}

}  // namespace
}  // namespace vantrel
