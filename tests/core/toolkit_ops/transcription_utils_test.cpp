/*
 * Tests the transcription helpers: SRT time strings, reading SRT text from strings, streams and
 * UTF-16 files, turning an SRT file into a transcription JSON file, picking a free transcription
 * path, the SRT, TXT, Avid DS and Fusion exports, timecode conversion and small text helpers.
 * Global operator new and delete are replaced so that every heap allocation adds to and subtracts
 * from two shared counters. The streaming test resets the peak counter and then bounds how far a
 * parse raises it. File tests work inside a TempDir, and the export tests share the kLines
 * records.
 */
#include "core/toolkit_ops/transcription_utils.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <new>
#include <streambuf>

#include "core/json_file.h"
#include "test_support.h"

// Bytes allocated through operator new: live now and the most at once since
// the last reset, so a test can bound what a call holds.
namespace {
// Counts usable block sizes rather than requested sizes, so operator delete can subtract exactly
// what operator new added from the pointer alone.
std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};
}  // namespace

// A zero-byte request is turned into one byte so that a successful call never gets a null result
// from malloc. Failure throws bad_alloc, as a replaceable operator new must.
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  std::size_t live = g_live_bytes += malloc_usable_size(p);
  std::size_t peak = g_peak_bytes.load();
  // Raises the peak only while the live total is above it. On a failed exchange,
  // compare_exchange_weak reloads peak, so the loop stops once another thread has recorded an
  // equal or higher peak.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  // Uses the same malloc_usable_size of the same pointer as operator new, so live bytes return to
  // their old value after each new/delete pair.
  g_live_bytes -= malloc_usable_size(p);
  std::free(p);
}

// Sized deallocation forwards to the unsized form, so it also passes through the counter.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds one segment per JSON record, in array order, through TranscriptionSegment::make.
SegmentList segments_from(const Json& records) {
  SegmentList out;
  for (const auto& record : records) out.push_back(TranscriptionSegment::make(record));
  return out;
}

TEST(SrtTimestamp, FormatsWithHalfToEvenMilliseconds) {
  struct Case {
    double seconds;
    bool hours;
    std::string marker;
    std::string text;
  };
  const std::vector<Case> cases = {
      {3661.5, true, ",", "01:01:01,500"},
      {0.0005, true, ",", "00:00:00,000"},  // half goes to the even neighbour
      {0.0015, true, ",", "00:00:00,002"},
      {59.9996, true, ",", "00:01:00,000"},
      {0.0, true, ",", "00:00:00,000"},
      {61.25, false, ".", "01:01.250"},
      {3600.0, false, ".", "01:00:00.000"},
      {360000.0, true, ",", "100:00:00,000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TranscriptionUtils::format_srt_timestamp(c.seconds, c.hours, c.marker), c.text) << c.seconds;
  // A negative time gives no value at all rather than a clamped zero.
  EXPECT_FALSE(TranscriptionUtils::format_srt_timestamp(-0.5));
}

// Hours, minutes and seconds must be two digits each, joined by colons, and milliseconds must be
// three digits. Any single separator, even a multi-byte one, may come before the milliseconds.
// Text after a space is ignored. For example, "01:02:03.004" gives 3600 + 120 + 3 + 0.004 =
// 3723.004.
TEST(SrtTimestamp, ReadsTimeStrings) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"00:00:01,500", 1.5},
      {"01:02:03.004", 3723.004},
      {"00:00:01:500", 1.5},             // any one separator
      {"00:00:01\xEF\xBC\x8C" "500", 1.5},  // even a multi-byte one
      {"00:00:02,000 X1:100 X2:200", 2.0},
      {"0:00:01,500", std::nullopt},
      {"00:00:01,50", std::nullopt},
      {"00-00-01,500", std::nullopt},
      {"", std::nullopt},
      {"aa:bb:cc,ddd", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto seconds = TranscriptionUtils::time_str_to_seconds(c.text, &error);
    EXPECT_EQ(seconds, c.seconds) << c.text;
    // The error text is checked only for strings that are refused; successful reads leave it
    // unchecked.
    if (!c.seconds) {
      EXPECT_EQ(error, "The passed time string " + c.text + " is not formatted correctly.");
    }
  }
}

TEST(SrtReader, ReadsRealWorldFiles) {
  // BOM, CR LF, three-line cue, numbers out of order, a text line of digits,
  // no blank line at the end.
  const std::string text =
      "\xEF\xBB\xBF"
      "2\r\n00:00:03,000 --> 00:00:04,500\r\nSecond line\r\n\r\n"
      "1\r\n00:00:00,000 --> 00:00:02,000\r\nFirst\r\nof three\r\n1984\r\n\r\n"
      "3\r\n00:00:05,000 --> 00:00:06,000 X1:10\r\nLast";
  // Cues keep file order, not the order of their numbers, and each cue number is kept as a string.
  auto cues = TranscriptionUtils::parse_srt(text);
  ASSERT_TRUE(cues);
  ASSERT_EQ(cues->size(), 3u);
  EXPECT_EQ((*cues)[0].id, "2");
  EXPECT_EQ((*cues)[0].start, 3.0);
  EXPECT_EQ((*cues)[0].end, 4.5);
  EXPECT_EQ((*cues)[0].text, "Second line");
  EXPECT_EQ((*cues)[1].id, "1");
  // The three text lines are joined with single spaces. "1984" stays text because it follows the
  // time line, even though it looks like a cue number.
  EXPECT_EQ((*cues)[1].text, "First of three 1984");
  EXPECT_EQ((*cues)[2].id, "3");
  EXPECT_EQ((*cues)[2].end, 6.0);
  EXPECT_EQ((*cues)[2].text, "Last");
}

TEST(SrtReader, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> texts;
  };
  // The cue number line is optional, a cue with no text yields an empty string, and lines before
  // the first cue are dropped.
  const std::vector<Case> cases = {
      {"LF only", "1\n00:00:01,000 --> 00:00:02,000\nA\nB\n\n2\n00:00:02,000 --> 00:00:03,000\nC\n", {"A B", "C"}},
      {"cue without number", "00:00:01,000 --> 00:00:02,000\nA\n\n00:00:02,000 --> 00:00:03,000\nB\n", {"A", "B"}},
      {"cue without text", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:02,000 --> 00:00:03,000\nB\n", {"", "B"}},
      {"text before any cue", "stray\n1\n00:00:01,000 --> 00:00:02,000\nA\n", {"A"}},
  };
  for (const auto& c : cases) {
    auto cues = TranscriptionUtils::parse_srt(c.text);
    ASSERT_TRUE(cues) << c.name;
    std::vector<std::string> texts;
    for (const auto& cue : *cues) texts.push_back(cue.text);
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

// The bytes of UTF-16 text with its byte-order mark.
std::string utf16_file(std::u16string_view text, bool little_endian) {
  // FF FE marks little-endian and FE FF big-endian. Each UTF-16 code unit then becomes two bytes
  // in that order, so U+00E9 gives E9 00 or 00 E9.
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : text) {
    char low = static_cast<char>(unit & 0xFF);
    char high = static_cast<char>(unit >> 8);
    out += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

TEST(SrtReader, ReadsUtf16WithItsByteOrderMark) {
  // The emoji is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8 character in
  // both byte orders.
  const std::u16string text = u"1\r\n00:00:01,000 --> 00:00:02,000\r\nCaf\u00e9 \U0001F600\r\n\r\n"
                              u"2\r\n00:00:02,000 --> 00:00:03,500\r\n\u65e5\u672c\r\n";
  for (bool little_endian : {true, false}) {
    std::string error;
    auto cues = TranscriptionUtils::parse_srt(utf16_file(text, little_endian), &error);
    ASSERT_TRUE(cues) << little_endian << " " << error;
    ASSERT_EQ(cues->size(), 2u);
    EXPECT_EQ((*cues)[0].text, "Caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ((*cues)[1].id, "2");
    EXPECT_EQ((*cues)[1].end, 3.5);
    EXPECT_EQ((*cues)[1].text, "\xE6\x97\xA5\xE6\x9C\xAC");
  }
  // File conversion decodes UTF-16 as well, and the top-level text joins the cue texts with
  // spaces.
  TempDir dir;
  write_file(dir / "talk.srt", utf16_file(text, true));
  auto path = TranscriptionUtils::convert_srt_to_transcription_json((dir / "talk.srt").string());
  ASSERT_TRUE(path);
  auto record = read_json_file(*path);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["text"], "Caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC");
}

// Files that are not subtitles, or whose times cannot be, are refused with
// the line at fault; a conversion over an existing transcription leaves it be.
TEST(SrtImport, RefusesWhatIsNotSubtitlesAndKeepsTheTarget) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  using namespace std::string_literals;
  const std::string timed = "1\n00:00:01,000 --> 00:00:02,000\nA\n\n";
  const std::vector<Case> cases = {
      {"empty", "", "No subtitle cue found: the text is empty."},
      {"only blank lines", "\xEF\xBB\xBF\n\n\r\n", "No subtitle cue found: the text is empty."},
      {"text only", "\nJust some notes\nabout the shoot\n",
       "No subtitle cue found: line 2 is neither a cue number nor a time line (\"00:00:01,000 --> 00:00:02,000\")."},
      {"single arrow", "1\n00:00:01,000 -> 00:00:02,000\nA\n",
       "Line 2: a time line needs \"-->\" between its two times: 00:00:01,000 -> 00:00:02,000"},
      {"binary junk", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\x01\x02"s,
       "Line 3: it holds a NUL byte: this is not UTF-8 text (UTF-16 needs its byte-order mark)."},
      {"UTF-16 without its mark", utf16_file(u"1\r\n", true).substr(2),
       "Line 1: it holds a NUL byte: this is not UTF-8 text (UTF-16 needs its byte-order mark)."},
      {"UTF-16 lone surrogate", utf16_file(u"1\n\xD800x\n", true), "Line 2: it is not valid UTF-16 (a lone surrogate)."},
      {"UTF-16 odd length", utf16_file(u"1\n", false) + '\0', "Line 2: the UTF-16 text ends in half a character."},
      {"impossible time", timed + "2\n99:99:99,999 --> 99:99:99,999\nB\n",
       "Line 6: the time 99:99:99,999 cannot exist (minutes and seconds run to 59)."},
      {"impossible end", timed + "2\n00:00:03,000 --> 00:00:60,000\nB\n",
       "Line 6: the time 00:00:60,000 cannot exist (minutes and seconds run to 59)."},
      {"ends before it starts", timed + "2\n00:00:05,000 --> 00:00:04,999\nB\n",
       "Line 6: the cue ends (00:00:04,999) before it starts (00:00:05,000)."},
  };
  TempDir dir;
  const auto target = dir / "talk.transcription.json";
  // The target already exists, so each refusal must leave these exact bytes in place.
  write_file(target, "{\"segments\": []}");
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(TranscriptionUtils::parse_srt(c.content, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;

    // Conversion with overwrite set still refuses and reports the same message as parse_srt alone.
    write_file(dir / "talk.srt", c.content);
    error.clear();
    EXPECT_FALSE(TranscriptionUtils::convert_srt_to_transcription_json((dir / "talk.srt").string(), target.string(),
                                                                       true, &error))
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(read_file(target), "{\"segments\": []}") << c.name;
  }
  // Only talk.srt and the target remain, so none of the failed conversions left another file in
  // the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A cue of zero length is still a cue.
  auto cues = TranscriptionUtils::parse_srt("1\n00:00:01,000 --> 00:00:01,000\n\n");
  ASSERT_TRUE(cues);
  EXPECT_EQ(cues->size(), 1u);
}

// Produces `blank_lines` line feeds and then one cue, without holding them.
class BlankLinesThenCue : public std::streambuf {
 public:
  explicit BlankLinesThenCue(std::size_t blank_lines) : left_(blank_lines) {}

 protected:
  int_type underflow() override {
    if (left_ > 0) {
      // Each refill offers at most one buffer of line feeds; after 20 million lines, left_ reaches
      // zero and the tail is served.
      std::size_t n = std::min(left_, sizeof chunk_);
      std::fill_n(chunk_, n, '\n');
      left_ -= n;
      setg(chunk_, chunk_, chunk_ + n);
    } else if (!tail_done_) {
      tail_done_ = true;
      // setg takes non-const char pointers, so the constant tail is exposed in place rather than
      // copied into chunk_.
      char* begin = const_cast<char*>(kTail.data());
      setg(begin, begin, begin + kTail.size());
    } else {
      // After the tail has been handed out once, the stream ends.
      return traits_type::eof();
    }
    // As underflow requires, it returns the next character without consuming it; gptr still points
    // at it.
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::string_view kTail = "7\r\n00:00:01,000 --> 00:00:02,000\r\nLast\r\n";
  char chunk_[1 << 16];
  std::size_t left_;
  bool tail_done_ = false;
};

TEST(SrtReader, StreamsLinesWithoutHoldingTheFile) {
  // Twenty million blank lines: a reader that kept every line would hold
  // hundreds of megabytes, one that kept the text twenty.
  BlankLinesThenCue source(20'000'000);
  std::istream in(&source);
  // The baseline is taken after the stream objects exist, so only what parse_srt allocates counts.
  // Resetting the peak to the baseline keeps the unsigned difference below from going negative.
  std::size_t before = g_live_bytes.load();
  g_peak_bytes = before;
  std::string error;
  auto cues = TranscriptionUtils::parse_srt(in, &error);
  // The bound is 1 MiB, far below the 20 MB that holding every blank line as a byte would take.
  EXPECT_LT(g_peak_bytes.load() - before, 1u << 20);
  ASSERT_TRUE(cues) << error;
  ASSERT_EQ(cues->size(), 1u);
  EXPECT_EQ((*cues)[0].id, "7");
  EXPECT_EQ((*cues)[0].text, "Last");

  // Text in memory is read in place, not copied line by line; refusals
  // count every line read.
  const std::string text = std::string(8'000'000, '\n') + "7\n00:00:02,000 --> 00:00:01,000\n";
  before = g_live_bytes.load();
  g_peak_bytes = before;
  EXPECT_FALSE(TranscriptionUtils::parse_srt(text, &error));
  EXPECT_LT(g_peak_bytes.load() - before, 1u << 20);
  EXPECT_EQ(error, "Line 8000002: the cue ends (00:00:01,000) before it starts (00:00:02,000).");
}

TEST(SrtImport, ConvertsToTranscriptionFile) {
  TempDir dir;
  write_file(dir / "talk.srt",
             "\xEF\xBB\xBF"
             "2\r\n00:00:03,000 --> 00:00:04,500\r\nB\r\n\r\n"
             "1\r\n00:00:00,000 --> 00:00:01,500\r\nA \xC3\xA9\r\nand more\r\n");
  auto path = TranscriptionUtils::convert_srt_to_transcription_json((dir / "talk.srt").string());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir / "talk.transcription.json").string());
  EXPECT_EQ(read_file(*path),
            "{\n"
            "    \"text\": \"B A \\u00e9 and more\",\n"
            "    \"segments\": [\n"
            "        {\n"
            "            \"id\": \"2\",\n"
            "            \"start\": 3.0,\n"
            "            \"end\": 4.5,\n"
            "            \"text\": \"B\"\n"
            "        },\n"
            "        {\n"
            "            \"id\": \"1\",\n"
            "            \"start\": 0.0,\n"
            "            \"end\": 1.5,\n"
            "            \"text\": \"A \\u00e9 and more\"\n"
            "        }\n"
            "    ],\n"
            "    \"task\": \"convert_srt_to_transcription_json\",\n"
            "    \"audio_file_path\": \"\",\n"
            "    \"srt_file_path\": \"talk.srt\",\n"
            "    \"name\": \"talk\"\n"
            "}");

  // Without overwrite an existing file is kept; with it, replaced.
  std::string error;
  // An empty target means the default path. Without overwrite, an existing file there is refused
  // with this message.
  EXPECT_FALSE(TranscriptionUtils::convert_srt_to_transcription_json((dir / "talk.srt").string(), "", false, &error));
  EXPECT_EQ(error, "Transcription file " + *path + " already exists. Cannot overwite.");
  auto explicit_path = (dir / "other.transcription.json").string();
  // An explicit target is used as given, and its path is returned.
  EXPECT_EQ(TranscriptionUtils::convert_srt_to_transcription_json((dir / "talk.srt").string(), explicit_path),
            explicit_path);
  EXPECT_TRUE(TranscriptionUtils::convert_srt_to_transcription_json((dir / "talk.srt").string(), "", true));
}

TEST(SrtImport, MalformedTimeIsRejectedWithoutWritingAFile) {
  TempDir dir;
  // The second time lacks milliseconds, so the whole file is refused with the line number, 6, in
  // front of the time-string message.
  write_file(dir / "bad.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03 --> 00:00:04,000\nB\n");
  std::string error;
  EXPECT_FALSE(TranscriptionUtils::convert_srt_to_transcription_json((dir / "bad.srt").string(), "", false, &error));
  EXPECT_EQ(error, "Line 6: The passed time string 00:00:03 is not formatted correctly.");
  EXPECT_FALSE(fs::exists(dir / "bad.transcription.json"));

  // A missing source file is reported before any parsing is attempted.
  EXPECT_FALSE(TranscriptionUtils::convert_srt_to_transcription_json((dir / "missing.srt").string(), "", false,
                                                                     &error));
  EXPECT_EQ(error, "SRT file " + (dir / "missing.srt").string() + " doesn't exist.");
}

TEST(UniquePath, AddsTheFirstFreeCount) {
  TempDir dir;
  write_file(dir / "clip.mov.transcription.json", "{}");
  write_file(dir / "clip.mov_2.transcription.json", "{}");
  write_file(dir / "take_3.transcription.json", "{}");
  struct Case {
    std::string input;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"clip.mov.transcription.json", "clip.mov_3.transcription.json"},
      {"clip.mov_2.transcription.json", "clip.mov_3.transcription.json"},
      {"take_3.transcription.json", "take.transcription.json"},
      {"new.mov.transcription.json", "new.mov.transcription.json"},
      {"clip.mov.json", "clip.mov_3.transcription.json"},  // no proper ending: last extension dropped
  };
  for (const auto& c : cases)
    EXPECT_EQ(TranscriptionUtils::add_count_to_transcription_path((dir / c.input).string()), (dir / c.result).string())
        << c.input;
}

// Record 0 is a zero-length meta speaker line. Record 1 has padding and a literal "-->", and
// record 2 has quotes; together they test stripping, arrow replacement and escaping.
const Json kLines = Json::parse(R"([
  {"id": 0, "start": 0.0, "end": 0.0, "text": "Anna", "meta": true, "category": "speaker"},
  {"id": 1, "start": 0.0, "end": 2.0, "text": " Hello --> there.  "},
  {"id": 2, "start": 3.0, "end": 4.0, "text": " Say \"yes\""}
])");

// SRT numbers only the non-meta cues, starting at 1, strips their text and turns "-->" into "->"
// so it cannot pass for a time line. Each text ends in CR LF before the blank LF. TXT keeps the
// arrow, and passing false as the third argument keeps meta lines as well.
TEST(Exports, SrtAndTxtLeaveOutMetaLines) {
  TempDir dir;
  auto segments = segments_from(kLines);
  ASSERT_TRUE(TranscriptionUtils::write_srt(segments, (dir / "a.srt").string()));
  EXPECT_EQ(read_file(dir / "a.srt"),
            "1\n00:00:00,000 --> 00:00:02,000\nHello -> there.\r\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\nSay \"yes\"\r\n\n");
  ASSERT_TRUE(TranscriptionUtils::write_txt(segments, (dir / "a.txt").string()));
  EXPECT_EQ(read_file(dir / "a.txt"), "Hello --> there.\nSay \"yes\"\n");
  ASSERT_TRUE(TranscriptionUtils::write_txt(segments, (dir / "b.txt").string(), false));
  EXPECT_EQ(read_file(dir / "b.txt"), "Anna\nHello --> there.\nSay \"yes\"\n");

  // Nothing to write leaves an existing file as it was.
  auto only_meta = segments_from(Json::array({kLines[0]}));
  // With no non-meta cue, or no segments at all, the writers return nothing and leave existing
  // files untouched.
  EXPECT_FALSE(TranscriptionUtils::write_srt(only_meta, (dir / "a.srt").string()));
  EXPECT_FALSE(TranscriptionUtils::write_txt({}, (dir / "a.txt").string()));
  EXPECT_EQ(read_file(dir / "a.txt"), "Hello --> there.\nSay \"yes\"\n");
}

TEST(Exports, AvidDsUsesTimelineTimecodes) {
  // At 24 fps with a start of 01:00:00:00, 0–2 s becomes 01:00:00:00 to 01:00:02:00, and the meta
  // line is left out.
  auto text = TranscriptionUtils::avid_ds_text(segments_from(kLines), 24, std::string("01:00:00:00"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "@ This file was written with Vantrel\n\n<begin subtitles>\n\n"
            "01:00:00:00 01:00:02:00\nHello --> there.\n\n"
            "01:00:03:00 01:00:04:00\nSay \"yes\"\n\n"
            "<end subtitles>\n");
  auto only_meta = TranscriptionUtils::avid_ds_text(segments_from(Json::array({kLines[0]})), 24, std::nullopt);
  // Unlike write_srt, a list holding only meta lines still gives text: the header and footer with
  // no cues.
  EXPECT_EQ(only_meta, "@ This file was written with Vantrel\n\n<begin subtitles>\n\n<end subtitles>\n");

  // At 29.97 fps, 60.06 s rounds to 1800 frames. Drop-frame numbering skips ;00 and ;01 at minute
  // one, so the result shows ;02 after a semicolon.
  auto drop_frame = TranscriptionUtils::avid_ds_text(
      segments_from(Json::parse(R"([{"start": 60.06, "end": 61.06, "text": "x"}])")), 29.97, std::nullopt);
  ASSERT_TRUE(drop_frame);
  EXPECT_NE(drop_frame->find("00:01:00;02 00:01:01;02"), std::string::npos) << *drop_frame;
}

TEST(Exports, FusionKeyframesBlankTheGapsAndEndTwice) {
  auto lines = segments_from(Json::parse(R"([
      {"start": 0.0, "end": 2.0, "text": " text 1"},
      {"start": 3.0, "end": 4.0, "text": "text \"2\" "}])"));
  // At 25 fps, 0–2 s puts the first text at [0] and a blank "" at [50] for the gap. The second
  // line starts at [75], and its end at 4 s gets " " at both [100] and [101]. Texts are stripped,
  // and their quotes are escaped.
  auto text = TranscriptionUtils::fusion_text_comp_text(lines, 25);
  ASSERT_TRUE(text);
  const std::string pad(24, ' ');
  const std::string keys = pad + "[0] = { Value = Text { Value = \"text 1\" } },\n" + pad +
                           "[50] = { Value = Text { Value = \"\" } },\n" + pad +
                           "[75] = { Value = Text { Value = \"text \\\"2\\\"\" } },\n" + pad +
                           "[100] = { Value = Text { Value = \" \" } },\n" + pad +
                           "[101] = { Value = Text { Value = \" \" } },\n";
  EXPECT_NE(text->find(keys), std::string::npos) << *text;
  for (const char* needle : {"TranscriptText = TextPlus", "Font = Input { Value = \"Open Sans\", }",
                             "SourceOp = \"TranscriptTextStyledText\"", "Red = 237, Green = 142, Blue = 243",
                             "MergeText = Merge", "Vantrel_Transcript = Underlay",
                             "Comments = Input { Value = \"Exported using Vantrel\", }", "ActiveTool = \"Text1\""})
    EXPECT_NE(text->find(needle), std::string::npos) << needle;

  // Lines that touch get no blank keyframe between them.
  auto touching = segments_from(Json::parse(R"([{"start": 1.0, "end": 2.0, "text": "a"},
                                                {"start": 2.0, "end": 3.0, "text": "b"}])"));
  // At 10 fps, "a" ends at frame 20 exactly where "b" starts, so "b" replaces it with no blank key
  // between them.
  auto t2 = TranscriptionUtils::fusion_text_comp_text(touching, 10);
  ASSERT_TRUE(t2);
  EXPECT_NE(t2->find("[10] = { Value = Text { Value = \"a\" } },\n" + pad + "[20] = { Value = Text { Value = \"b\" } }"),
            std::string::npos);

  TempDir dir;
  auto only_meta = segments_from(Json::array({kLines[0]}));
  // With only meta lines, no comp is written and the call returns nothing. Otherwise it returns
  // the path it wrote.
  EXPECT_FALSE(TranscriptionUtils::write_fusion_text_comp(only_meta, (dir / "x.comp").string(), 25));
  EXPECT_FALSE(fs::exists(dir / "x.comp"));
  EXPECT_EQ(TranscriptionUtils::write_fusion_text_comp(lines, (dir / "x.comp").string(), 25), (dir / "x.comp").string());
}

TEST(TimecodeConversion, SecondsAndTimecodes) {
  struct Case {
    double seconds;
    Json fps;
    std::optional<std::string> start;
    std::string timecode;
  };
  // fps may be a number or a numeric string. 0.5 s at 25 fps is 12.5 frames, which rounds half to
  // even to 12. The start timecode is added to the result, and no start behaves like 00:00:00:00.
  const std::vector<Case> cases = {
      {1.0, 24, "01:00:00:00", "01:00:01:00"},
      {1.0, 24, "00:00:00:00", "00:00:01:00"},
      {1.0, 24, std::nullopt, "00:00:01:00"},
      {0.5, 25, std::nullopt, "00:00:00:12"},  // 12.5 frames: half to even
      {3600.0, "25", "10:00:00:00", "11:00:00:00"},
      {60.06, 29.97, std::nullopt, "00:01:00;02"},  // drop-frame counting
      {0.0, 24, "01:00:00:00", "01:00:00:00"},
      {0.0, 24, std::nullopt, "00:00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TranscriptionUtils::seconds_to_timecode(c.seconds, c.fps, c.start), c.timecode)
        << c.seconds << " " << c.fps;
    // The round trip is checked only for positive times and must land within one frame, 1/fps
    // seconds, of the input.
    if (c.seconds > 0) {
      auto back = TranscriptionUtils::timecode_to_seconds(c.timecode, c.fps, c.start);
      ASSERT_TRUE(back) << c.timecode;
      EXPECT_NEAR(*back, c.seconds, 1.0 / json_to_number(c.fps).value()) << c.timecode;  // within a frame
    }
  }
  EXPECT_EQ(TranscriptionUtils::timecode_to_seconds("01:00:01:00", 24, std::string("01:00:00:00")), 1.0);
  EXPECT_EQ(TranscriptionUtils::timecode_to_seconds("00:00:01:00", 24, std::string("00:00:00:00")), 1.0);
  EXPECT_EQ(TranscriptionUtils::timecode_to_seconds("01:00:00:00", 24, std::string("01:00:00:00")), 0.0);
  EXPECT_EQ(TranscriptionUtils::timecode_to_seconds("00:00:00:00", 24), 0.0);
  // A timecode before the start gives negative seconds, one second short here.
  EXPECT_EQ(TranscriptionUtils::timecode_to_seconds("00:59:59:00", 24, std::string("01:00:00:00")), -1.0);

  // The data form echoes the fps and start timecode it was given next to the result.
  auto data = TranscriptionUtils::seconds_to_timecode_data(1.0, 24, std::string("01:00:00:00"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->timecode, "01:00:01:00");
  EXPECT_EQ(data->fps, 24);
  EXPECT_EQ(data->start_tc, "01:00:00:00");

  // Failures give nothing.
  EXPECT_FALSE(TranscriptionUtils::seconds_to_timecode(1.0, "abc"));
  EXPECT_FALSE(TranscriptionUtils::seconds_to_timecode(1.0, 0));
  EXPECT_FALSE(TranscriptionUtils::seconds_to_timecode(-5.0, 24));
  EXPECT_FALSE(TranscriptionUtils::timecode_to_seconds("not a timecode", 24));
  EXPECT_FALSE(TranscriptionUtils::timecode_to_seconds("00:00:01:00", 24, std::string("xx")));
  EXPECT_FALSE(TranscriptionUtils::timecode_to_seconds("00:00:01:00", Json()));
}

TEST(TextHelpers, StripAndBasePaths) {
  // Besides ASCII whitespace, the no-break space (C2 A0) and the ideographic space (E3 80 80) are
  // stripped, while é stays because its bytes are not whitespace.
  EXPECT_EQ(strip_text(" \t\xC2\xA0" "a b\xE3\x80\x80\r\n"), "a b");
  EXPECT_EQ(strip_text("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(lstrip_text("  a "), "a ");
  // ".transcription.json" is removed whole. Without it, only the last extension is dropped.
  EXPECT_EQ(transcription_base_path("/x/clip.mov.transcription.json"), "/x/clip.mov");
  EXPECT_EQ(transcription_base_path("/x/clip.mov.json"), "/x/clip.mov");
  // Numbers and numeric strings with surrounding spaces are accepted. Trailing units, "nan" and
  // null give no value.
  EXPECT_EQ(json_to_number(Json(" 1.5 ")), 1.5);
  EXPECT_EQ(json_to_number(Json(3)), 3.0);
  EXPECT_FALSE(json_to_number(Json("1.5s")));
  EXPECT_FALSE(json_to_number(Json("nan")));
  EXPECT_FALSE(json_to_number(Json()));
}

}  // namespace
}  // namespace vantrel
