/*
 * Tests the exporters that turn story lines into edit and script files, using lines built by seg
 * and text_line and writing into a temporary folder. prepare_export is checked first: it turns the
 * lines into clip entries and marker entries and lists the media paths. The EDL, FCP7 XML, plain
 * text and Fountain writers are then checked against exact file text or fragments of it.
 * LogCapture records the warnings each writer logs, so the tests can check them. The last test
 * passes an export through an external Fountain reader and is skipped when node or that reader is
 * not installed.
 */
#include "core/toolkit_ops/story_export.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "log_capture.h"
#include "story_lines.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

using test::seg;
using test::text_line;

// Keeps only the clip entries, so each case compares where the cuts fall and ignores the markers
// between them.
std::vector<std::pair<double, double>> ranges(const PreparedStoryExport& p) {
  std::vector<std::pair<double, double>> out;
  for (const auto& e : p.entries)
    if (!e.is_marker) out.emplace_back(e.source_start_sec, e.source_end_sec);
  return out;
}

TEST(StoryExport, LinesBecomeClips) {
  using R = std::vector<std::pair<double, double>>;
  struct Case {
    const char* what;
    std::vector<StoryLinePtr> lines;
    int join_gaps;
    R expected;
  };
  // With join_gaps 12, a 0.4 s gap joins and a 0.6 s gap does not, so the threshold lies between
  // them (9.6 and 14.4 frames at the lines' 24 fps). In the last case, the line with a null fps
  // and the zero-length line are dropped without breaking the run, so seg(1,2) and seg(2,4) still
  // join into {1, 4}.
  const std::vector<Case> cases = {
      {"continuing lines join", {seg(1, 2), seg(2, 3)}, 0, R{{1, 3}}},
      {"a text line splits", {seg(1, 2), text_line("Narration"), seg(2, 3)}, 0, R{{1, 2}, {2, 3}}},
      {"another source splits", {seg(1, 2), seg(2, 3, "/m/B.mov")}, 0, R{{1, 2}, {2, 3}}},
      {"small gap joins", {seg(1, 2), seg(2.4, 3)}, 12, R{{1, 3}}},
      {"large gap stays", {seg(1, 2), seg(2.6, 3)}, 12, R{{1, 2}, {2.6, 3}}},
      {"gaps kept without joining", {seg(1, 2), seg(2.4, 3)}, 0, R{{1, 2}, {2.4, 3}}},
      {"earlier start never joins", {seg(1, 2), seg(1.5, 3)}, 12, R{{1, 2}, {1.5, 3}}},
      {"lines without timecode or length are skipped",
       {seg(1, 2), seg(2, 3, "/m/A001.mov", nullptr), seg(3, 3), seg(2, 4)}, 0, R{{1, 4}}},
  };
  for (const auto& c : cases) {
    auto p = StoryUtils::prepare_export(c.lines, false, true, true, false, c.join_gaps);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(ranges(*p), c.expected) << c.what;
  }
  // An empty line list gives no prepared export at all, not an empty one.
  EXPECT_FALSE(StoryUtils::prepare_export({}, false));

  LogCapture log;
  // No two of these clips join, because each neighbour pair differs in source or runs backwards,
  // so there are 4 clip entries plus the note as a marker, which makes 5 entries. The 4 clips last
  // 1 s each, which gives total_seconds 4.0.
  auto p = StoryUtils::prepare_export(
      {seg(1, 2, "/m/B.mov"), text_line("  [[ Check the wide ]] "), seg(5, 6), seg(0, 1, "/m/B.mov"),
       seg(1, 2, "/m/x.mov", "24", "01:00:00:00", "One two three four five six")},
      false);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->entries.size(), 5u);
  // The note's text loses its surrounding spaces and the [[ ]] brackets before it becomes a
  // marker.
  EXPECT_EQ(p->entries[1].marker, "Check the wide |M: Note| D:1");
  // Each media path is listed once, in the order of its first use, even though B.mov appears
  // twice.
  EXPECT_EQ(p->media_paths, (std::vector<std::string>{"/m/B.mov", "/m/A001.mov", "/m/x.mov"}));
  EXPECT_DOUBLE_EQ(p->total_seconds, 4.0);
  EXPECT_EQ(p->entries[0].file_name, "B.mov");
  // In the warning, the line's text is cut to its first four words followed by "...".
  EXPECT_TRUE(log.contains("WARNING: Media file /m/x.mov for line \"One two three four...\" inaccessible."));
}

TEST(StoryExport, TimelineNamesFromTranscriptions) {
  LogCapture log;
  test::TempDir dir;
  const fs::path named = dir.path() / "a.transcription.json";
  const fs::path unnamed = dir.path() / "b.transcription.json";
  write_json_file(named, Json{{"name", "a"}, {"timeline_name", "Main Edit"}, {"segments", Json::array()}}, 4);
  write_json_file(unnamed, Json{{"name", "b"}, {"segments", Json::array()}}, 4);
  auto line = [&](const fs::path& transcription) {
    auto l = seg(1, 2);
    l->set("transcription_file_path", Json(transcription.string()));
    return l;
  };
  // With true as the second argument, an entry is named after its transcription's timeline_name.
  // When that key is missing or the file cannot be read, the entry keeps the media file name and a
  // warning is logged.
  auto p = StoryUtils::prepare_export({line(named), line(unnamed), line(dir.path() / "missing.json")}, true);
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  for (const auto& e : p->entries) names.push_back(e.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Main Edit", "A001.mov", "A001.mov"}));
  EXPECT_TRUE(log.contains("timeline name not set for transcription."));
  EXPECT_TRUE(log.contains("transcription inaccessible."));
}

TEST(StoryExport, EdlEvents) {
  test::TempDir dir;
  const fs::path edl = dir.path() / "cut.edl";
  StoryExportOptions o;
  o.edit_start_tc = "01:00:00:00";
  // Worked trace: seg(1,3) has a source start of 01:00:00:00, so its source in is 01:00:01:00 and
  // its source out is 01:00:03:00. It is placed at the edit start, from 01:00:00:00 to
  // 01:00:02:00. Each video-media clip gives a V event and an A event with equal times. The .wav
  // clip gives only an A event, recorded from 01:00:03:00 to 01:00:05:00.
  auto written = StoryUtils::write_edl(
      "Rough Cut",
      {seg(1, 3), text_line("[[ Check this ]]"), seg(5, 6), seg(0, 2, "/m/voice.wav", "24", "00:00:00:00")}, edl.string(),
      o);
  ASSERT_EQ(written, edl.string());
  // The note does not become an event of its own. It appears as a LOC comment on the next clip's V
  // event, at that clip's record in, 01:00:02:00.
  EXPECT_EQ(test::read_file(edl),
            "TITLE: Rough Cut\n"
            "FCM: NON-DROP FRAME\n\n"
            "001  AX       V     C        01:00:01:00 01:00:03:00 01:00:00:00 01:00:02:00\n"
            "* FROM CLIP NAME: A001.mov\n\n"
            "002  AX       A     C        01:00:01:00 01:00:03:00 01:00:00:00 01:00:02:00\n"
            "* FROM CLIP NAME: A001.mov\n\n"
            "003  AX       V     C        01:00:05:00 01:00:06:00 01:00:02:00 01:00:03:00\n"
            "* FROM CLIP NAME: A001.mov\n"
            "* LOC: 01:00:02:00 RED     Check this\n\n"
            "004  AX       A     C        01:00:05:00 01:00:06:00 01:00:02:00 01:00:03:00\n"
            "* FROM CLIP NAME: A001.mov\n\n"
            "005  AX       A     C        00:00:00:00 00:00:02:00 01:00:03:00 01:00:05:00\n"
            "* FROM CLIP NAME: voice.wav\n\n");

  // At 29.97 fps the EDL is written as drop frame. The edit start timecode is also cleared here,
  // so this write runs without one.
  o.edit_fps = 29.97;
  o.edit_start_tc = std::nullopt;
  ASSERT_TRUE(StoryUtils::write_edl("Drop", {seg(1, 2)}, edl.string(), o));
  EXPECT_NE(test::read_file(edl).find("FCM: DROP FRAME\n"), std::string::npos);

  // Nothing exportable: nothing written.
  LogCapture log;
  const fs::path none = dir.path() / "none.edl";
  // A list with only text lines exports nothing, so write_edl returns false and creates no file.
  EXPECT_FALSE(StoryUtils::write_edl("Empty", {text_line("Only words")}, none.string(), o));
  EXPECT_FALSE(fs::exists(none));
  EXPECT_TRUE(log.contains("WARNING: Aborting. No lines to export."));
}

// Past 999 events the numbers start again at 001, as EDL readers expect,
// but a clip's video and audio events never straddle the restart.
TEST(StoryExport, EdlNumbersPast999KeepEachClipsEventsTogether) {
  test::TempDir dir;
  const fs::path edl = dir.path() / "long.edl";
  std::vector<StoryLinePtr> lines;
  // Each clip lasts 1 s and is followed by a 1 s gap, so none of them join. The 600 clips give
  // 1200 events.
  for (int i = 0; i < 600; ++i) lines.push_back(seg(i * 2.0, i * 2.0 + 1));
  LogCapture log;
  ASSERT_TRUE(StoryUtils::write_edl("Long", lines, edl.string(), StoryExportOptions{}));
  EXPECT_TRUE(log.contains("The EDL has 1200 events: their numbers start again at 001 after 999."));
  std::vector<std::pair<int, char>> events;  // number, track
  std::istringstream in(test::read_file(edl));
  // An event line starts with a three-digit number followed by "  AX  " at offset 3. The track
  // letter is at offset 14, as in "001  AX       V".
  for (std::string line; std::getline(in, line);)
    if (line.size() > 15 && std::isdigit(static_cast<unsigned char>(line[0])) && line.find("  AX  ") == 3)
      events.emplace_back(std::stoi(line.substr(0, 3)), line[14]);
  ASSERT_EQ(events.size(), 1200u);
  int restarts = 0;
  // Steps one clip at a time, as a V event and its A event. With numbering from 001, clips 0 to
  // 498 use 001 to 998. Clip 499 would need 999 and 1000, so it must start again at 001 and 002.
  // The remaining 101 clips then end at 202.
  for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
    ASSERT_EQ(events[i].second, 'V') << i;
    ASSERT_EQ(events[i + 1].second, 'A') << i;
    EXPECT_EQ(events[i + 1].first, events[i].first + 1) << "clip " << i / 2 << " split across the restart";
    EXPECT_GE(events[i].first, 1);
    EXPECT_LE(events[i + 1].first, 999);
    // A clip counts as a restart only when its V number is lower than the previous clip's A
    // number. A drop inside a pair would already fail the +1 check above.
    if (i > 0 && events[i].first < events[i - 1].first) ++restarts;
  }
  EXPECT_EQ(restarts, 1);
}

TEST(StoryExport, Fcp7Xml) {
  test::TempDir dir;
  const fs::path xml = dir.path() / "cut.xml";
  StoryExportOptions o;
  o.edit_start_tc = "01:00:00:00";
  std::vector<std::string> probed;
  // Records every path whose duration is asked for, so the test can check that each media file is
  // probed only once. /m/lost.mov stands for media whose duration cannot be found.
  o.media_duration = [&](const std::string& path) -> std::optional<double> {
    probed.push_back(path);
    if (path == "/m/lost.mov") return std::nullopt;
    return 10.0;
  };
  ASSERT_TRUE(StoryUtils::write_fcp7xml("Cut & Paste",
                                        {seg(0, 2), text_line("[[ note ]]"), seg(5, 6), seg(1, 2, "/m/voice.wav")},
                                        xml.string(), o));
  const std::string x = test::read_file(xml);
  auto has = [&](const std::string& part) { return x.find(part) != std::string::npos; };
  EXPECT_EQ(x.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n", 0), 0u);
  EXPECT_TRUE(has("\t\t<name>Cut &amp; Paste</name>\n"));
  EXPECT_TRUE(has("\t\t<duration>96</duration>\n"));  // last end: 48 + 24 + 24
  // 01:00:00:00 at 24 fps is 3600 × 24 = 86400 frames.
  EXPECT_TRUE(has("\t\t\t<string>01:00:00:00</string>\n\t\t\t<frame>86400</frame>\n\t\t\t<displayformat>NDF</displayformat>"));
  // Each clip of one media file has its own ids and full file element.
  EXPECT_TRUE(has("<clipitem id=\"A001.mov 1\">"));
  EXPECT_TRUE(has("<clipitem id=\"A001.mov 4\">"));
  EXPECT_TRUE(has("<file id=\"A001.mov 0\" >"));
  EXPECT_TRUE(has("<file id=\"A001.mov 3\" >"));
  EXPECT_TRUE(has("<file id=\"A001.mov 0\" />"));
  // A line from 0.0 s starts at the media's first frame; ends are exclusive.
  EXPECT_TRUE(has("<start>0</start>\n\t\t\t\t\t\t<end>48</end>\n\t\t\t\t\t\t<enabled>TRUE</enabled>\n\t\t\t\t\t\t<in>0</in>\n\t\t\t\t\t\t<out>48</out>"));
  // The audio file has only an audio clip item, with its full file element; notes are not in the XML.
  EXPECT_FALSE(has("<clipitem id=\"voice.wav 1\">"));
  EXPECT_TRUE(has("<clipitem id=\"voice.wav 2\">"));
  EXPECT_TRUE(has("<file id=\"voice.wav 0\" >"));
  EXPECT_FALSE(has("note"));
  EXPECT_TRUE(has("<duration>240</duration>"));  // 10 s of media at 24 fps
  EXPECT_TRUE(has("<pathurl>file:///m/A001.mov</pathurl>"));
  EXPECT_EQ(probed, (std::vector<std::string>{"/m/A001.mov", "/m/voice.wav"}));  // once per file

  o.edit_fps = 29.97;
  // The duration lookup finds nothing for lost.mov, yet the write still succeeds.
  ASSERT_TRUE(StoryUtils::write_fcp7xml("Drop", {seg(1, 2, "/m/lost.mov")}, xml.string(), o));
  const std::string d = test::read_file(xml);
  // 29.97 fps is written as timebase 30 with the NTSC flag set, and as drop-frame display.
  EXPECT_NE(d.find("<timebase>30</timebase>\n\t\t\t<ntsc>TRUE</ntsc>"), std::string::npos);
  EXPECT_NE(d.find("<displayformat>DF</displayformat>"), std::string::npos);
  EXPECT_NE(d.find("<ntsc>TRUE</ntsc>"), std::string::npos);
}

TEST(StoryExport, TextExport) {
  test::TempDir dir;
  const fs::path txt = dir.path() / "cut.txt";
  ASSERT_TRUE(StoryUtils::write_txt({text_line("Title\n\n"), text_line("[[ note ]]"), seg(1, 2)}, txt.string()));
  // Trailing newlines are removed from the title, and the note is written as it stands, brackets
  // included.
  EXPECT_EQ(test::read_file(txt), "Title\n[[ note ]]\nSome words said here today\n");
  EXPECT_FALSE(StoryUtils::write_txt({}, (dir.path() / "empty.txt").string()));
}

// What a screenwriting tool reads from each kind of line.
TEST(StoryExport, FountainScript) {
  struct Case {
    const char* what;
    std::vector<StoryLinePtr> lines;
    std::string expected;  // after the title page
  };
  // In short: an action line is prefixed with "!" when it would read as a scene heading, a
  // character name or a forced heading. A speaker name a reader would not take is prefixed with
  // "@". Emphasis and comment marks are escaped with a backslash. A newline inside a line becomes
  // a space.
  const std::vector<Case> cases = {
      {"scene headings in capitals", {text_line("int. kitchen - day"), text_line("EXT. PIER")},
       "INT. KITCHEN - DAY\n\nEXT. PIER\n\n"},
      {"a speaker line before transcript lines makes dialogue",
       {text_line("Anna:"), seg(1, 2, "/m/A.mov", "24", "01:00:00:00", "I said it."), seg(2, 3)},
       "ANNA\nI said it.\nSome words said here today\n\n"},
      {"a speaker in capitals without colon", {text_line("MAREK"), seg(1, 2)}, "MAREK\nSome words said here today\n\n"},
      {"names a reader would not take are forced", {text_line("Łucja:"), seg(1, 2)},
       "@Łucja\nSome words said here today\n\n"},
      {"a speaker line before free text stays action", {text_line("Anna:"), text_line("She waits.")},
       "Anna:\n\nShe waits.\n\n"},
      {"transcript lines without speaker are action", {seg(1, 2)}, "Some words said here today\n\n"},
      {"action that would read as something else is forced",
       {seg(1, 2, "/m/A.mov", "24", "01:00:00:00", "INT. is what we called it"),
        seg(2, 3, "/m/A.mov", "24", "01:00:00:00", "NO WAY"), text_line(".hidden")},
       "!INT. is what we called it\n\n!NO WAY\n\n!.hidden\n\n"},
      {"notes stay notes, empty lines go", {text_line("[[ check ]]"), text_line(""), text_line("Line\nbreak")},
       "[[ check ]]\n\nLine break\n\n"},
      {"emphasis and comment marks in words stay words",
       {text_line("Anna:"), seg(1, 2, "/m/A.mov", "24", "01:00:00:00", "I *really* /* meant */ my_name"),
        text_line("snake_case *and* more")},
       "ANNA\nI \\*really\\* /\\* meant \\*/ my\\_name\n\nsnake\\_case \\*and\\* more\n\n"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "cut.fountain";
    // When a title is given, a "Title:" page is written before the body, which is why each
    // expected text follows "Title: Boat\n\n".
    ASSERT_TRUE(StoryUtils::write_fountain(c.lines, file.string(), "Boat"));
    EXPECT_EQ(test::read_file(file), "Title: Boat\n\n" + c.expected);
  }
  // With no lines, write_fountain returns false and leaves no file behind.
  EXPECT_FALSE(StoryUtils::write_fountain({}, (dir.path() / "empty.fountain").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "empty.fountain"));

  // Untitled, a first line that looks like a title-page key is forced as action.
  const fs::path untitled = dir.path() / "untitled.fountain";
  ASSERT_TRUE(StoryUtils::write_fountain({text_line("Author: Anna, who built boats"), text_line("Credit: later")},
                                         untitled.string()));
  // Only the first line is forced, because only the opening of the file can be read as a title
  // page. The "Credit:" line that follows stays plain.
  EXPECT_EQ(test::read_file(untitled), "!Author: Anna, who built boats\n\nCredit: later\n\n");
}

// What a Fountain reader makes of an export: every line comes back as the
// words it was, none taken for a title page, a comment or emphasis.
TEST(StoryExport, FountainReadsBackThroughAFountainReader) {
  const fs::path reader = fs::path(VANTREL_SOURCE_DIR) / ".cache" / "fountain" / "node_modules" / "fountain-js";
  const std::string node = find_on_path("node");
  // The test is skipped, not failed, when node or the fountain-js package is not installed.
  if (node.empty() || !fs::exists(reader / "dist" / "index.js"))
    GTEST_SKIP() << "node or the npm fountain-js reader is missing (scripts/setup installs it into .cache/fountain)";
  test::TempDir dir;
  const fs::path script = dir.path() / "cut.fountain";
  ASSERT_TRUE(StoryUtils::write_fountain(
      {text_line("Source: the harbour archive"), text_line("INT. BOATHOUSE - DAY"), text_line("Anna:"),
       seg(1, 2, "/m/A.mov", "24", "01:00:00:00", "It was *so* cold /* really */ that winter."),
       text_line("She points at file_2 and *smiles*.")},
      script.string()));
  const fs::path probe = dir.path() / "read.js";
  // Dumping the path as a JSON string gives a quoted and escaped literal that JavaScript accepts
  // as it stands.
  test::write_file(probe, "const { Fountain } = require(" + Json(reader.string()).dump() + ");\n"
                          "const fs = require('fs');\n"
                          "const out = new Fountain().parse(fs.readFileSync(process.argv[2], 'utf8'), true);\n"
                          "console.log(JSON.stringify({title_page: out.html.title_page, script: out.html.script}));\n");
  const ProcessResult run = run_process({node, probe.string(), script.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json read = Json::parse(run.out);
  // An empty title page shows that the untitled "Source:" line was not read as a title key.
  EXPECT_EQ(read["title_page"], "");
  const std::string html = read["script"].get<std::string>();
  for (const char* kept : {"Source: the harbour archive", "INT. BOATHOUSE - DAY", "ANNA",
                           "It was *so* cold /* really */ that winter.", "She points at file_2 and *smiles*."})
    EXPECT_NE(html.find(kept), std::string::npos) << kept << " in " << html;
  // No italic or underline markup shows that the escaped asterisks and underscores were read back
  // as plain text.
  EXPECT_EQ(html.find("italic"), std::string::npos) << html;
  EXPECT_EQ(html.find("underline"), std::string::npos) << html;
}

}  // namespace
}  // namespace vantrel
