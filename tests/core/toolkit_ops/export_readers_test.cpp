// Exports read back by readers that are not ours: python3-srt and ffmpeg for
// SRT, xmllint for FCP7 XML, Lua for the Fusion composition. No packaged
// reader parses CMX 3600 EDLs or Avid DS subtitles, so those are checked
// against hand-worked expected events and by the columns a strict reader
// demands. scripts/setup installs the readers; a missing one skips its test.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <sstream>

#include "core/json_file.h"
#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/story_export.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/timecode_json.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "log_capture.h"
#include "story_lines.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Result of a shell command: status stays -1 when popen fails. Otherwise it holds pclose's wait
// status, which is 0 only when the command exits normally with code 0.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the command through the shell with stderr discarded, collects all of stdout in 4096-byte
// reads until EOF, then closes the pipe for the exit status.
RunResult run(const std::string& command) {
  RunResult result;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  result.status = pclose(pipe);
  return result;
}

// True only when the probe runs and exits 0; its output is discarded, so a probe only needs to
// fail when the tool is absent.
bool have(const std::string& probe) { return run(probe + " >/dev/null").status == 0; }

// Skips the calling test when the probe fails, since GTEST_SKIP returns from the test body; it
// expands to a bare if statement, so it belongs alone at the top of a test.
#define REQUIRE_READER(probe, package)                                                          \
  if (!have(probe)) GTEST_SKIP() << "reader missing: install the Debian package " package \
                                 << " (scripts/setup does)"

// Single quotes keep spaces, '#' and non-ASCII characters in temporary paths as one shell word.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

using test::seg;
using test::text_line;

// getline drops each '\n' but keeps any '\r', and a final newline does not add an empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An EDL event as a strict CMX 3600 reader takes it: fixed columns.
struct EdlEvent {
  // Timecodes are kept as written, with ':' or ';' before the frames, so tests compare the exact
  // text a reader sees.
  std::string number, track, src_in, src_out, rec_in, rec_out;
  std::vector<std::string> comments;
};

// Refuses (test failure) any line a strict reader would refuse.
std::vector<EdlEvent> read_edl(const std::string& text, const std::string& what) {
  // One event line: a three-digit number, two spaces, a reel of one to eight non-space characters,
  // track V or A, and a cut 'C'. Then come source in, source out, record in and record out,
  // separated by single spaces with nothing after.
  static const std::regex event_line(
      R"(^(\d{3})  (\S{1,8}) +([VA]) +C +(\d\d:\d\d:\d\d[:;]\d\d) (\d\d:\d\d:\d\d[:;]\d\d) )"
      R"((\d\d:\d\d:\d\d[:;]\d\d) (\d\d:\d\d:\d\d[:;]\d\d)$)");
  std::vector<EdlEvent> events;
  auto lines = split_lines(text);
  EXPECT_GE(lines.size(), 2u) << what;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Every byte must be ASCII, so non-ASCII titles and clip names must have been rewritten before
    // writing.
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << what << ": not ASCII: " << line;
    // Line one must be the title and line two the frame-count mode; neither is an event.
    if (i == 0) {
      EXPECT_EQ(line.rfind("TITLE: ", 0), 0u) << what;
      continue;
    }
    if (i == 1) {
      EXPECT_TRUE(line == "FCM: DROP FRAME" || line == "FCM: NON-DROP FRAME") << what << ": " << line;
      continue;
    }
    if (line.empty()) continue;
    std::smatch m;
    if (std::regex_match(line, m, event_line)) {
      // The reel (m[2]) is matched but not stored; the track and the four timecodes are.
      events.push_back({m[1], m[3], m[4], m[5], m[6], m[7], {}});
      // Event number, reel, track and the four timecodes sit in their columns.
      EXPECT_EQ(line.find(m[4].str()), 29u) << what << ": " << line;
      continue;
    }
    // Any other line before the first event is an error, not a comment.
    if (events.empty()) {
      ADD_FAILURE() << what << ": text before the first event: " << line;
      continue;
    }
    // Remaining lines must be comments, and each belongs to the event above it.
    EXPECT_EQ(line[0], '*') << what << ": a comment line must begin with \"*\": " << line;
    events.back().comments.push_back(line);
  }
  return events;
}

// Frame number of a timecode at the JSON frame rate, as parsed by Timecode.
std::int64_t count(const std::string& tc, const Json& fps) { return Timecode(frame_rate_from_json(fps), tc).frames(); }

// Frames from one timecode to a later one, across midnight too.
std::int64_t length(const std::string& from, const std::string& to, const Json& fps) {
  const FrameRate rate = frame_rate_from_json(fps);
  // last is the day's final timecode, frame int_rate − 1, with ';' for drop-frame rates, e.g.
  // 23:59:59:23 at 24 fps; its frame number is the modulus below.
  const std::string last = fmt::format("23:59:59{}{:02d}", rate.drop_frame_rate() ? ";" : ":", rate.int_rate() - 1);
  const std::int64_t day = count(last, fps);
  // C++'s % keeps the sign of a negative difference, so adding day and taking % again keeps a
  // range that ends after midnight non-negative. Within a day, 01:00:01:00 to 01:00:03:00 at 24
  // fps gives 86472 − 86424 = 48.
  return ((count(to, fps) - count(from, fps)) % day + day) % day;
}

// Source and record ranges of equal length, record ranges following each other.
void expect_consistent(const std::vector<EdlEvent>& events, const Json& fps, const std::string& what) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(length(e.src_in, e.src_out, fps), length(e.rec_in, e.rec_out, fps)) << what << ": event " << e.number;
    EXPECT_GT(length(e.src_in, e.src_out, fps), 0) << what << ": event " << e.number;
    // Events sharing a record in, such as a clip's video and audio events, are not compared;
    // otherwise each record in must equal the previous record out.
    if (i > 0 && events[i - 1].rec_in != e.rec_in)
      EXPECT_EQ(events[i - 1].rec_out, e.rec_in) << what << ": a gap or overlap before event " << e.number;
  }
}

// Hand-worked: what an editor expects from one line in a list, at the list's rate.
TEST(EdlReadBack, EventsMatchTheStoryToTheFrame) {
  // Each case writes one clip and states the four timecodes expected on each of its events.
  struct Case {
    const char* what;
    Json edit_fps;
    const char* edit_start;
    Json source_fps;
    const char* source_start;
    double start, end;
    std::array<const char*, 4> expected;  // source in, source out, record in, record out
  };
  // At 23.976, 74.5 s × 24000/1001 = 1786.2 rounds to 1786 frames, 74 × 24 + 10, hence
  // 01:01:14:10. At 25 fps, 0.52 s × 25 = 13 gives frame 13. At 29.97 DF, four frames from
  // 00:00:59;28 pass ;29 and the dropped ;00 and ;01 to end at 00:01:00;04. At 59.94 the dropped
  // labels ;00–;03 take 00:00:59;58 to 00:01:00;06.
  const std::vector<Case> cases = {
      {"24: a 1-3 s line records 2 s", 24, "01:00:00:00", 24, "01:00:00:00", 1.0, 3.0,
       {"01:00:01:00", "01:00:03:00", "01:00:00:00", "01:00:02:00"}},
      {"a line from 0.0 s keeps its first frame", 24, "00:00:00:00", 24, "00:00:00:00", 0.0, 1.0,
       {"00:00:00:00", "00:00:01:00", "00:00:00:00", "00:00:01:00"}},
      {"23.976 counts pictures at 24000/1001", 23.976, "01:00:00:00", 23.976, "01:00:00:00", 0.0, 74.5,
       {"01:00:00:00", "01:01:14:10", "01:00:00:00", "01:01:14:10"}},
      {"29.97 DF: 74.5 s is 2233 frames on both sides", 29.97, "01:00:00;00", 29.97, "00:00:00;00", 0.0, 74.5,
       {"00:00:00;00", "00:01:14;15", "01:00:00;00", "01:01:14;15"}},
      {"29.97 DF record across the first minute", 29.97, "00:00:59;28", 29.97, "00:00:00;00", 0.0, 4 / 29.97,
       {"00:00:00;00", "00:00:00;04", "00:00:59;28", "00:01:00;04"}},
      {"59.94 DF record across the first minute", 59.94, "00:00:59;58", 59.94, "00:00:00;00", 0.0, 4 / 59.94,
       {"00:00:00;00", "00:00:00;04", "00:00:59;58", "00:01:00;06"}},
      {"source and record across midnight", 24, "23:59:59:00", 24, "23:59:58:00", 1.0, 3.0,
       {"23:59:59:00", "00:00:01:00", "23:59:59:00", "00:00:01:00"}},
      {"25", 25, "10:00:00:00", 25, "10:00:00:00", 0.52, 1.52,
       {"10:00:00:13", "10:00:01:13", "10:00:00:00", "10:00:01:00"}},
      {"30", 30, "01:00:00:00", 30, "01:00:00:00", 2.0, 4.0,
       {"01:00:02:00", "01:00:04:00", "01:00:00:00", "01:00:02:00"}},
      {"50", 50, "01:00:00:00", 50, "01:00:00:00", 1.0, 2.0,
       {"01:00:01:00", "01:00:02:00", "01:00:00:00", "01:00:01:00"}},
      {"a 24 fps source in a 29.97 list is placed by time", 29.97, "01:00:00;00", 24, "01:00:00:00", 10.0, 12.0,
       {"01:00:10;00", "01:00:12;00", "01:00:00;00", "01:00:02;00"}},
      {"a 25 fps source in a 50 list doubles its frames", 50, "00:00:00:00", 25, "00:00:10:00", 1.0, 2.0,
       {"00:00:11:00", "00:00:12:00", "00:00:00:00", "00:00:01:00"}},
  };
  // A source at another rate is placed by time: 10 s into a 24 fps source reads 01:00:10;00 in a
  // 29.97 list. At 50 fps, 1 s after a 25 fps source start of 00:00:10:00 reads 00:00:11:00.
  test::TempDir dir;
  for (const auto& c : cases) {
    const fs::path edl = dir.path() / "case.edl";
    StoryExportOptions o;
    o.edit_fps = c.edit_fps;
    o.edit_start_tc = c.edit_start;
    // One clip from c.start to c.end seconds of a source whose first frame is c.source_start,
    // recorded from the list's start timecode.
    ASSERT_TRUE(StoryUtils::write_edl("Case", {seg(c.start, c.end, "/m/A.mov", c.source_fps, c.source_start)},
                                      edl.string(), o))
        << c.what;
    auto events = read_edl(test::read_file(edl), c.what);
    // A .mov clip gives a video and an audio event with the same four timecodes, so both must
    // match.
    ASSERT_EQ(events.size(), 2u) << c.what;
    for (const auto& e : events) {
      EXPECT_EQ((std::array<std::string, 4>{e.src_in, e.src_out, e.rec_in, e.rec_out}),
                (std::array<std::string, 4>{c.expected[0], c.expected[1], c.expected[2], c.expected[3]}))
          << c.what;
    }
    expect_consistent(events, c.edit_fps, c.what);
  }
}

// The cases expect the half-frame warning where the list rate is not a whole multiple of the
// source rate (29.97 over 24, 24 over 23.976), and none for 50 over 25 or equal rates.
TEST(EdlReadBack, OtherRatesWarnWhenNotExact) {
  struct Case {
    Json edit_fps, source_fps;
    bool warns;
  };
  const std::vector<Case> cases = {{29.97, 24, true}, {24, 23.976, true}, {50, 25, false}, {24, 24, false}};
  test::TempDir dir;
  for (const auto& c : cases) {
    test::LogCapture log;
    StoryExportOptions o;
    o.edit_fps = c.edit_fps;
    ASSERT_TRUE(StoryUtils::write_edl("Rates", {seg(1, 2, "/m/A.mov", c.source_fps, "00:00:00:00")},
                                      (dir.path() / "r.edl").string(), o));
    EXPECT_EQ(log.contains("can be up to half a frame off"), c.warns) << c.edit_fps << " " << c.source_fps;
  }
}

// Notes (text lines in [[ ]]) become LOC comments on the event at their place in the cut, names
// are written in ASCII, and event numbers wrap after 998 as shown below.
TEST(EdlReadBack, NotesNamesAudioAndLongLists) {
  test::TempDir dir;
  const fs::path edl = dir.path() / "cut.edl";
  StoryExportOptions o;
  o.edit_start_tc = "01:00:00:00";
  // The title and clip names carry accents, '#', '%', spaces and CJK characters to exercise the
  // ASCII rewrite in title and comments.
  ASSERT_TRUE(StoryUtils::write_edl("Scène 日本",
                                    {text_line("[[ 3 takes, use the last ]]"), seg(1, 2, "/m/B cam#2 100%.mov", 24, "01:00:00:00"),
                                     text_line("[[ Check\nthe wide ]]"), seg(4, 5, "/m/Scène é.mov", 24, "01:00:00:00"),
                                     seg(0, 2, "/m/日本.wav", 24, "00:00:00:00"), text_line("[[ end ]]")},
                                    edl.string(), o));
  const std::string text = test::read_file(edl);
  auto events = read_edl(text, "notes and names");
  // Five events: video and audio for each .mov clip, and audio only for the .wav.
  ASSERT_EQ(events.size(), 5u);
  // Accented letters lose their accents and each CJK character becomes '_', as the expected title
  // and clip names show.
  EXPECT_EQ(split_lines(text)[0], "TITLE: Scene __");
  using C = std::vector<std::string>;
  // Notes are locators at their place in the cut, inside the event there.
  EXPECT_EQ(events[0].comments, (C{"* FROM CLIP NAME: B cam#2 100%.mov", "* LOC: 01:00:00:00 RED     3 takes, use the last"}));
  EXPECT_EQ(events[2].comments, (C{"* FROM CLIP NAME: Scene e.mov", "* LOC: 01:00:01:00 RED     Check the wide"}));
  // The audio file has only an audio event; a note after the last clip marks its last frame.
  EXPECT_EQ(events[4].track, "A");
  // Record spans are 01:00:00:00–01:00:01:00, then 01:00:01:00–01:00:02:00, then two seconds for
  // the audio file to 01:00:04:00. The closing note therefore sits on the last frame, 01:00:03:23.
  EXPECT_EQ(events[4].comments, (C{"* FROM CLIP NAME: __.wav", "* LOC: 01:00:03:23 RED     end"}));
  expect_consistent(events, 24, "notes and names");

  // More than 999 events keep three digits: the numbers start again at 001,
  // and the clip whose video event would be 999 starts at 001 with its audio.
  std::vector<StoryLinePtr> lines;
  // 600 half-second clips alternate between two files, each giving a video and an audio event:
  // 1200 events.
  for (int i = 0; i < 600; ++i) lines.push_back(seg(i, i + 0.5, i % 2 ? "/m/A.mov" : "/m/B.mov", 29.97, "00:00:00;00"));
  o.edit_fps = 29.97;
  // Five minutes of record time from 00:59:00;00 cross the hour and several minute boundaries,
  // which expect_consistent checks for gaps.
  o.edit_start_tc = "00:59:00;00";
  ASSERT_TRUE(StoryUtils::write_edl("Long", lines, edl.string(), o));
  events = read_edl(test::read_file(edl), "long list");
  ASSERT_EQ(events.size(), 1200u);
  // Events 001–998 come first. The next clip's video would be 999 and its audio 1000, so both
  // restart at 001 and 002, and the remaining 202 events end at 202.
  EXPECT_EQ(events[997].number, "998");
  EXPECT_EQ(events[998].number, "001");
  EXPECT_EQ(events[999].number, "002");
  EXPECT_EQ(events.back().number, "202");
  expect_consistent(events, 29.97, "long list");
}

// Evaluates an XPath expression with xmllint and trims trailing newlines. The expression sits in
// double quotes in the shell command, so it must contain none itself. Stderr is dropped, so a
// failed query reads as empty text.
std::string xpath(const fs::path& file, const std::string& expression) {
  auto r = run("xmllint --xpath " + std::string("\"") + expression + "\" " + quoted(file));
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// For each rate, the sequence and its timecode declare the rounded timebase, with the NTSC flag
// set for 1000/1001 rates. Each clip's in and out are its seconds times the exact rate, rounded,
// and its start follows the previous clip's end.
TEST(Fcp7XmlReadBack, ClipsMatchTheStoryAtEveryRate) {
  REQUIRE_READER("xmllint --version", "libxml2-utils");
  struct Case {
    Json fps;
    const char* timebase;
    const char* ntsc;
    double exact;  // pictures per second
  };
  const std::vector<Case> cases = {{23.976, "24", "TRUE", 24000.0 / 1001}, {24, "24", "FALSE", 24},
                                   {25, "25", "FALSE", 25},  {29.97, "30", "TRUE", 30000.0 / 1001},
                                   {30, "30", "FALSE", 30},  {50, "50", "FALSE", 50},
                                   {59.94, "60", "TRUE", 60000.0 / 1001}};
  struct Line {
    double start, end;
    const char* media;
  };
  // Clip two's in at 600 s and out at 674.5 s at 24000/1001 are 14385.6 and 16171.8, rounded to
  // 14386 and 16172: 1786 frames.
  const std::vector<Line> story = {{0.0, 2.0, "/media/B cam#2 100%.mov"},
                                   {600.0, 674.5, "/media/Scène é.mov"},
                                   {10.0, 11.0, "/media/日本.wav"}};
  // Expected URLs percent-encode spaces, '#', '%' and every byte of non-ASCII characters.
  const std::vector<std::string> urls = {"file:///media/B%20cam%232%20100%25.mov",
                                         "file:///media/Sc%C3%A8ne%20%C3%A9.mov", "file:///media/%E6%97%A5%E6%9C%AC.wav"};
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string what = c.fps.dump();
    const fs::path xml = dir.path() / "cut.xml";
    StoryExportOptions o;
    o.edit_fps = c.fps;
    o.edit_start_tc = "01:00:00:00";
    // Every media file reports 1000 s, longer than any out point here.
    o.media_duration = [](const std::string&) { return 1000.0; };
    std::vector<StoryLinePtr> lines;
    // All sources are 23.976 while the sequence rate changes, and the expected frames use c.exact,
    // so in and out are counted at the sequence rate.
    for (const auto& l : story) lines.push_back(seg(l.start, l.end, l.media, 23.976, "00:00:00:00"));
    ASSERT_TRUE(StoryUtils::write_fcp7xml("Scène 日本", lines, xml.string(), o)) << what;
    ASSERT_EQ(run("xmllint --noout " + quoted(xml)).status, 0) << what << ": not well-formed";
    EXPECT_EQ(xpath(xml, "string(/xmeml/sequence/name)"), "Scène 日本") << what;
    for (const char* rate : {"/xmeml/sequence/rate", "/xmeml/sequence/timecode/rate"}) {
      EXPECT_EQ(xpath(xml, std::string("string(") + rate + "/timebase)"), c.timebase) << what << rate;
      EXPECT_EQ(xpath(xml, std::string("string(") + rate + "/ntsc)"), c.ntsc) << what << rate;
    }
    long long record = 0;
    for (std::size_t i = 0; i < story.size(); ++i) {
      // The audio track holds one clip item per story line, in story order, so the i-th item is
      // checked against story[i].
      const std::string item = "(/xmeml/sequence/media/audio/track/clipitem)[" + std::to_string(i + 1) + "]";
      auto value = [&](const std::string& field) { return std::stoll(xpath(xml, "string(" + item + "/" + field + ")")); };
      const long long in = value("in"), out = value("out"), start = value("start"), end = value("end");
      // Every frame is where the story says, read at the written timebase and NTSC flag.
      // Halves go to the even frame.
      EXPECT_EQ(in, std::nearbyint(story[i].start * c.exact)) << what << " clip " << i;
      EXPECT_EQ(out, std::nearbyint(story[i].end * c.exact)) << what << " clip " << i;
      // Record positions start at 0; each clip starts where the previous one ended and has the
      // same length on both sides.
      EXPECT_EQ(start, record) << what << " clip " << i;
      EXPECT_EQ(end - start, out - in) << what << " clip " << i;
      record = end;
    }
    // The sequence duration is the last clip's end.
    EXPECT_EQ(std::stoll(xpath(xml, "string(/xmeml/sequence/duration)")), record) << what;
    for (std::size_t i = 0; i < urls.size(); ++i)
      EXPECT_EQ(xpath(xml, "string((//file/pathurl)[" + std::to_string(i + 1) + "])"), urls[i]) << what;
  }
}

TEST(Fcp7XmlReadBack, RelativePathsBecomeAbsoluteUrls) {
  REQUIRE_READER("xmllint --version", "libxml2-utils");
  test::TempDir dir;
  const fs::path xml = dir.path() / "cut.xml";
  StoryExportOptions o;
  o.media_duration = [](const std::string&) { return 10.0; };
  ASSERT_TRUE(StoryUtils::write_fcp7xml("Rel", {seg(1, 2, "media/a b.mov", 24, "00:00:00:00")}, xml.string(), o));
  const std::string url = xpath(xml, "string(//file/pathurl)");
  const std::string cwd = fs::current_path().generic_string();
  EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
  EXPECT_NE(url.find("/media/a%20b.mov"), std::string::npos) << url;
  EXPECT_EQ(url.size(), std::string("file://").size() + cwd.size() + std::string("/media/a%20b.mov").size()) << url;
}

// Builds transcription segments through TranscriptionSegment::make, one per JSON record, in order.
SegmentList segments_from(const Json& records) {
  SegmentList out;
  for (const auto& record : records) out.push_back(TranscriptionSegment::make(record));
  return out;
}

// Lines as the transcriber and the editor leave them.
const Json kAwkwardLines = Json::parse(R"([
  {"start": 0.0, "end": 1.5, "text": " First line"},
  {"start": 1.5, "end": 3.25, "text": "Two rows\n\nwith a blank --> between"},
  {"start": 4.0, "end": 4.0, "text": "zero length"},
  {"start": 4.5, "end": 5.0, "text": "   \n "},
  {"start": 5.0, "end": 7.001, "text": "Scène é 日本 \"quoted\" back\\slash"},
  {"start": 3599.5, "end": 3661.5, "text": "past the hour"}
])");

// Of six lines, the whitespace-only and zero-length ones are left out with a logged count. The
// rest must reach both readers as four cues with millisecond times and the texts below.
TEST(SrtReadBack, PythonSrtAndFfmpegReadEveryCue) {
  REQUIRE_READER("/usr/bin/python3 -c 'import srt'", "python3-srt");
  REQUIRE_READER("ffprobe -version", "ffmpeg");
  test::TempDir dir;
  const fs::path srt = dir.path() / "a.srt";
  test::LogCapture log;
  ASSERT_TRUE(TranscriptionUtils::write_srt(segments_from(kAwkwardLines), srt.string()));
  EXPECT_TRUE(log.contains("1 line without text was left out of the export."));
  EXPECT_TRUE(log.contains("1 line that ends where it starts was left out of the export."));

  struct Cue {
    long long start_ms, end_ms;
    std::string text;
  };
  const std::vector<Cue> expected = {{0, 1500, "First line"},
                                     {1500, 3250, "Two rows\nwith a blank -> between"},
                                     {5000, 7001, "Scène é 日本 \"quoted\" back\\slash"},
                                     {3599500, 3661500, "past the hour"}};
  // srt.parse in strict mode refuses blank lines inside a cue.
  const auto py = run("/usr/bin/python3 -c \"import srt,sys,json\n"
                      "for c in srt.parse(open(sys.argv[1], encoding='utf-8').read()):\n"
                      "  print(json.dumps([c.index, round(c.start.total_seconds()*1000), "
                      "round(c.end.total_seconds()*1000), c.content]))\" " +
                      quoted(srt));
  ASSERT_EQ(py.status, 0) << py.out;
  // One JSON row per cue: index, start ms, end ms, content.
  auto rows = split_lines(py.out);
  ASSERT_EQ(rows.size(), expected.size()) << py.out;
  // The SRT text loses the leading space, the blank row inside the second line, and one dash of
  // its "-->".
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json row = Json::parse(rows[i]);
    // Cue numbers run from 1 to 4 with no gaps where lines were left out.
    EXPECT_EQ(row[0], i + 1);
    EXPECT_EQ(row[1], expected[i].start_ms) << rows[i];
    EXPECT_EQ(row[2], expected[i].end_ms) << rows[i];
    std::string content = row[3].get<std::string>();
    // Carriage returns are dropped so CRLF line endings in the file don't change the compared
    // content.
    content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());
    EXPECT_EQ(content, expected[i].text) << rows[i];
  }

  // ffprobe reads the same file as a subtitle stream: one packet per cue, with start and duration
  // in seconds.
  const auto ff = run("ffprobe -v error -of json -show_entries packet=pts_time,duration_time " + quoted(srt));
  ASSERT_EQ(ff.status, 0) << ff.out;
  const Json packets = Json::parse(ff.out)["packets"];
  ASSERT_EQ(packets.size(), expected.size()) << ff.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Seconds arrive as strings and are scaled and rounded to whole milliseconds: 3599.5 s gives
    // 3599500.
    EXPECT_EQ(std::llround(std::stod(packets[i]["pts_time"].get<std::string>()) * 1000), expected[i].start_ms);
    EXPECT_EQ(std::llround(std::stod(packets[i]["duration_time"].get<std::string>()) * 1000),
              expected[i].end_ms - expected[i].start_ms);
  }
}

// ffmpeg's WebVTT demuxer gives each cue's times; its decoder, converting to
// SRT, gives the text with the entities read back.
TEST(WebVttReadBack, FfmpegReadsEveryCueAndItsEscapedText) {
  // Five cues must give exactly five arrows, all on timing lines. The "-->" inside text and the
  // characters '&', '<' and '>' are written as entities, which ffmpeg decodes back to the typed
  // text.
  REQUIRE_READER("ffprobe -version", "ffmpeg");
  test::TempDir dir;
  const fs::path vtt = dir.path() / "a.vtt";
  Json lines = kAwkwardLines;
  // A seventh line adds '&', a tag-like span and a bare arrow, all of which must be escaped.
  lines.push_back({{"start", 3700.0}, {"end", 3701.25}, {"text", "Tom & Jerry <i>not a tag</i> a-->b"}});
  ASSERT_TRUE(TranscriptionUtils::write_webvtt(segments_from(lines), vtt.string()));
  const std::string written = test::read_file(vtt);
  EXPECT_EQ(written.rfind("WEBVTT\n\n", 0), 0u);
  // "-->" may only separate the times.
  std::size_t arrows = 0;
  // Each match moves the search past its three characters, so arrows are counted without overlap.
  for (auto at = written.find("-->"); at != std::string::npos; at = written.find("-->", at + 3)) ++arrows;
  EXPECT_EQ(arrows, 5u) << written;
  EXPECT_NE(written.find("Tom &amp; Jerry &lt;i&gt;not a tag&lt;/i&gt; a--&gt;b"), std::string::npos) << written;

  struct Cue {
    long long start_ms, end_ms;
    std::string text;
  };
  const std::vector<Cue> expected = {{0, 1500, "First line"},
                                     {1500, 3250, "Two rows\nwith a blank --> between"},
                                     {5000, 7001, "Scène é 日本 \"quoted\" back\\slash"},
                                     {3599500, 3661500, "past the hour"},
                                     {3700000, 3701250, "Tom & Jerry <i>not a tag</i> a-->b"}};
  const auto ff = run("ffprobe -v error -of json -show_entries packet=pts_time,duration_time " + quoted(vtt));
  ASSERT_EQ(ff.status, 0) << ff.out;
  const Json packets = Json::parse(ff.out)["packets"];
  ASSERT_EQ(packets.size(), expected.size()) << ff.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::llround(std::stod(packets[i]["pts_time"].get<std::string>()) * 1000), expected[i].start_ms);
    EXPECT_EQ(std::llround(std::stod(packets[i]["duration_time"].get<std::string>()) * 1000),
              expected[i].end_ms - expected[i].start_ms);
  }

  // Decoded into ASS by ffmpeg's WebVTT decoder, the cue texts come back as typed.
  const fs::path ass = dir.path() / "b.ass";
  // The output format follows the .ass extension; -y overwrites any earlier file.
  const auto converted = run("ffmpeg -v error -y -i " + quoted(vtt) + " " + quoted(ass));
  ASSERT_EQ(converted.status, 0) << converted.out;
  std::vector<std::string> texts;
  for (const auto& line : split_lines(test::read_file(ass))) {
    if (line.rfind("Dialogue: ", 0) != 0) continue;
    // Nine fields before the text.
    std::size_t at = 0;
    // Dialogue lines have nine comma-separated fields before the text, which may itself hold
    // commas, so only the first nine commas are skipped.
    for (int comma = 0; comma < 9 && at != std::string::npos; ++comma) at = line.find(',', at + 1);
    ASSERT_NE(at, std::string::npos) << line;
    std::string text = line.substr(at + 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // \N is the ASS line break; turning it back into a newline lets the text compare with the
    // expected two-row cue.
    for (std::size_t n = text.find("\\N"); n != std::string::npos; n = text.find("\\N")) text.replace(n, 2, "\n");
    texts.push_back(text);
  }
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(texts[i], expected[i].text) << i;
}

// No packaged reader takes Avid DS subtitles: the expected file is worked by hand.
TEST(AvidDsAndTxt, HandCheckedFiles) {
  auto segments = segments_from(kAwkwardLines);
  // At 29.97 from 00:59:00;00, the whitespace-only and zero-length lines are absent, two-row text
  // keeps its rows without the blank one, and late times carry over into later hours. The TXT
  // output instead joins a line's rows with one space and drops only the whitespace-only line.
  auto ds = TranscriptionUtils::avid_ds_text(segments, 29.97, std::string("00:59:00;00"));
  ASSERT_TRUE(ds);
  EXPECT_EQ(*ds,
            "@ This file was written with Vantrel\n\n<begin subtitles>\n\n"
            "00:59:00;00 00:59:01;15\nFirst line\n\n"
            "00:59:01;15 00:59:03;07\nTwo rows\nwith a blank --> between\n\n"
            "00:59:05;00 00:59:07;00\nScène é 日本 \"quoted\" back\\slash\n\n"
            "01:58:59;13 02:00:01;13\npast the hour\n\n"
            "<end subtitles>\n");
  // One line per segment; the zero-length line has text and stays.
  EXPECT_EQ(TranscriptionUtils::txt_text(segments),
            "First line\nTwo rows with a blank --> between\nzero length\nScène é 日本 \"quoted\" back\\slash\n"
            "past the hour\n");
}

// Lua loads the composition as one table expression. Each constructor name is an identity function
// in a private environment, so only the data remains, and its text keyframes are printed in frame
// order with %q.
TEST(FusionReadBack, LuaLoadsTheCompositionAndItsKeyframes) {
  REQUIRE_READER("lua5.4 -v", "lua5.4");
  test::TempDir dir;
  const fs::path comp = dir.path() / "t.comp";
  ASSERT_TRUE(TranscriptionUtils::write_fusion_text_comp(segments_from(kAwkwardLines), comp.string(), 25));
  // Fusion reads a composition as a Lua table constructor.
  const fs::path reader = dir.path() / "read.lua";
  // load runs in text mode with env as its only globals, so calling any constructor not stubbed
  // here raises an error and a nonzero exit.
  test::write_file(reader, R"(
local id = function(t) return t end
local env = {ordered = function() return id end, TextPlus = id, BezierSpline = id, Merge = id,
             Underlay = id, Input = id, Text = id, OperatorInfo = id, UnderlayInfo = id}
local f = assert(io.open(arg[1], "rb"))
local comp = assert(load("return " .. f:read("a"), "comp", "t", env))()
local keys = comp.Tools.TranscriptTextStyledText.KeyFrames
local frames = {}
for frame in pairs(keys) do frames[#frames + 1] = frame end
table.sort(frames)
for _, frame in ipairs(frames) do print(frame, string.format("%q", keys[frame].Value.Value)) end
print("active", comp.ActiveTool)
)");
  // At 25 fps, keyframes sit at seconds × 25, rounded: 3.25 s gives 81 and 3599.5 s gives 89988. A
  // gap gets an empty-text key at the previous line's end (81, 175), and two single-space keys
  // follow the last line. The zero-length and whitespace-only lines add no text key.
  const auto lua = run("lua5.4 " + quoted(reader) + " " + quoted(comp));
  ASSERT_EQ(lua.status, 0) << lua.out;
  EXPECT_EQ(lua.out,
            "0\t\"First line\"\n"
            "38\t\"Two rows\\\nwith a blank --> between\"\n"
            "81\t\"\"\n"
            "125\t\"Scène é 日本 \\\"quoted\\\" back\\\\slash\"\n"
            "175\t\"\"\n"
            "89988\t\"past the hour\"\n"
            "91538\t\" \"\n"
            "91539\t\" \"\n"
            "active\tText1\n");

  // A control character followed by a digit survives as written; a CR ends the row.
  auto odd = segments_from(Json::parse(R"([{"start": 0.0, "end": 1.0, "text": "a\u00011b\r\nc"}])"));
  // Rewrites the same file with one line holding control character 1 directly followed by the
  // digit 1, plus a CR LF pair. %q must write the control as a three-digit escape so the digit
  // stays separate, and only the LF survives.
  ASSERT_TRUE(TranscriptionUtils::write_fusion_text_comp(odd, comp.string(), 25));
  const auto back = run("lua5.4 " + quoted(reader) + " " + quoted(comp));
  ASSERT_EQ(back.status, 0) << back.out;
  // %q writes the line break as a backslash and a new line.
  EXPECT_EQ(back.out.substr(0, back.out.find("\nactive")), "0\t\"a\\0011b\\\nc\"\n25\t\" \"\n26\t\" \"");
}

// The exports read the documents and leave their files as they were.
TEST(ExportsLeaveStoredFiles, ByteForByte) {
  // Writes both documents with indent 4 and keeps their bytes, then runs every export over them
  // and requires the bytes unchanged.
  test::TempDir dir;
  const fs::path transcription = dir.path() / "clip.mov.transcription.json";
  const fs::path story = dir.path() / "cut.story.json";
  write_json_file(transcription,
                  Json{{"name", "clip"}, {"timeline_fps", 29.97}, {"timeline_start_tc", "01:00:00;00"},
                       {"segments", kAwkwardLines}},
                  4);
  // Story lines name the stored transcription file by path, so that file is checked after the
  // story exports too.
  Json story_lines = Json::array();
  for (const auto& s : kAwkwardLines)
    story_lines.push_back(Json{{"text", s["text"]},
                               {"type", "transcription_segment"},
                               {"source_start", s["start"]},
                               {"source_end", s["end"]},
                               {"source_file_path", "/m/clip.mov"},
                               {"source_fps", 29.97},
                               {"source_start_tc", "01:00:00;00"},
                               {"transcription_file_path", transcription.string()}});
  write_json_file(story, Json{{"name", "cut"}, {"lines", story_lines}}, 4);
  const std::string transcription_before = test::read_file(transcription);
  const std::string story_before = test::read_file(story);

  auto t = Transcription::open(transcription.string());
  ASSERT_TRUE(t);
  // Segments come from the stored file through Transcription::open, not from kAwkwardLines
  // directly.
  const auto segments = t->get_segments();
  ASSERT_FALSE(segments.empty());
  EXPECT_TRUE(TranscriptionUtils::write_srt(segments, (dir.path() / "x.srt").string()));
  EXPECT_TRUE(TranscriptionUtils::write_txt(segments, (dir.path() / "x.txt").string()));
  EXPECT_TRUE(TranscriptionUtils::write_avid_ds(segments, (dir.path() / "x.ds.txt").string(), 29.97,
                                                std::string("01:00:00;00")));
  EXPECT_TRUE(TranscriptionUtils::write_fusion_text_comp(segments, (dir.path() / "x.comp").string(), 29.97));
  auto s = Story::open(story.string());
  ASSERT_TRUE(s);
  const auto lines = s->get_lines();
  ASSERT_FALSE(lines.empty());
  StoryExportOptions o;
  o.edit_fps = 29.97;
  // use_timelines is on and every file reports 100 s as its duration.
  o.use_timelines = true;
  o.media_duration = [](const std::string&) { return 100.0; };
  EXPECT_TRUE(StoryUtils::write_edl("cut", lines, (dir.path() / "x.edl").string(), o));
  EXPECT_TRUE(StoryUtils::write_fcp7xml("cut", lines, (dir.path() / "x.xml").string(), o));
  EXPECT_TRUE(StoryUtils::write_txt(lines, (dir.path() / "x.txt").string()));

  // A byte comparison, so even reformatting or reordering the keys of a stored file fails the
  // test.
  EXPECT_EQ(test::read_file(transcription), transcription_before);
  EXPECT_EQ(test::read_file(story), story_before);
}

}  // namespace
}  // namespace vantrel
