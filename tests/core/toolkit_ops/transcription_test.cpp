/*
 * Exercises Transcription documents and their TranscriptionSegment lines end to end. The tests
 * cover loading and validating files, hashing, byte-exact saving, ordering, ids, merging,
 * deleting, groups, debounced and backed-up saves with companion SRT/TXT files, the per-path
 * registry, notification, threading, SRT import and undoable edits. Most tests write a fixture
 * into a TempDir, build a document with create_unregistered (or open, for the registry), act on
 * it, and check either the state in memory or the file read back with read_json_file. Saves go
 * through save_soon with SaveOptions.
 */
#include "core/toolkit_ops/transcription.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "core/json_file.h"
#include "core/toolkit_ops/transcript_line.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "log_capture.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::LogCapture;

// With zero delay, save_soon writes before it returns. force makes it write even an unchanged
// document, which the round-trip, backup and edit tests rely on.
SaveOptions now_options(bool force = false) {
  SaveOptions o;
  o.force = force;
  o.delay_seconds = 0;
  return o;
}

// The content is written under the given name and loaded outside the registry, so each call yields
// its own instance.
std::shared_ptr<Transcription> doc_from(const TempDir& dir, const std::string& name, const std::string& content) {
  write_file(dir / name, content);
  return Transcription::create_unregistered((dir / name).string());
}

std::vector<double> starts_of(const Transcription& doc) {
  std::vector<double> out;
  // A segment with no start shows as -1, so a missing time still gives a value that can be
  // compared.
  for (const auto& s : doc.get_segments()) out.push_back(s->start().value_or(-1));
  return out;
}

// A file counts as a transcription when it has a segments list whose first entry is valid, or when
// it has a video index. has_segments only needs a non-empty list, so an invalid first entry gives
// false and true.
TEST(TranscriptionLoad, FlagsAndNames) {
  struct Case {
    std::string name;
    std::string content;
    bool is_transcription;
    bool has_segments;
    std::optional<std::string> doc_name;
  };
  // Every case, malformed or too deeply nested included, must load without throwing, stay clean
  // and still give a 32-character hash. A blank or null name falls back to the file name without
  // ".json", while a missing name stays empty.
  const std::vector<Case> cases = {
      {"empty object", "{}", false, false, std::nullopt},
      {"empty segments", R"({"segments": []})", true, false, std::nullopt},
      {"only a video index", R"({"video_index_path": "a.npy"})", true, false, std::nullopt},
      {"one valid segment", R"({"segments": [{"start": 0, "end": 1, "text": "a"}]})", true, true, std::nullopt},
      {"first segment invalid", R"({"segments": [{"text": "a"}]})", false, true, std::nullopt},
      {"segments not a list", R"({"segments": "abc"})", false, false, std::nullopt},
      {"malformed", R"({"segments": [)", false, false, std::nullopt},
      {"not an object", "[1, 2]", false, false, std::nullopt},
      {"too deep", std::string(5000, '[') + std::string(5000, ']'), false, false, std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"name\": \"N\", \"segments\": []}", true, false, "N"},
      {"empty name", R"({"name": "", "segments": []})", true, false, "a.mov.transcription"},
      {"null name", R"({"name": null})", false, false, "a.mov.transcription"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto doc = doc_from(dir, "a.mov.transcription.json", c.content);
    EXPECT_TRUE(doc->exists()) << c.name;
    EXPECT_EQ(doc->is_transcription_file(), c.is_transcription) << c.name;
    EXPECT_EQ(doc->has_segments(), c.has_segments) << c.name;
    EXPECT_EQ(doc->name(), c.doc_name) << c.name;
    EXPECT_FALSE(doc->is_dirty()) << c.name;
    EXPECT_EQ(doc->last_hash().size(), 32u) << c.name;
  }
  // A path that does not exist gives a document that reports so, rather than failing to be
  // created.
  auto missing = Transcription::create_unregistered("/nonexistent/x.transcription.json");
  EXPECT_FALSE(missing->exists());
  EXPECT_FALSE(missing->is_transcription_file());
}

// Leftovers of companion writes a crash cut short go when the transcription
// is opened again, as the transcription's own do; a live writer's stay.
TEST(TranscriptionLoad, RemovesTheCompanionsStaleTempFiles) {
  TempDir dir;
  // The child exits at once and is reaped, so its pid names a process that no longer runs. Temp
  // files tagged with that pid count as leftovers of a crashed writer.
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string dead = std::to_string(child), live = std::to_string(::getpid());
  write_file(dir / "clip.wav.transcription.json", R"({"segments": []})");
  // Names follow ".<target>.tmp<pid>_<n>", and the flag says whether the file must survive. Files
  // tagged with this process's pid, and files of another base name, are kept.
  const std::vector<std::pair<std::string, bool>> files = {
      {".clip.wav.srt.tmp" + dead + "_3", false},
      {".clip.wav.txt.tmp" + dead + "_4", false},
      {".clip.wav.transcription.json.tmp" + dead + "_1", false},
      {".clip.wav.srt.tmp" + live + "_5", true},
      {".other.wav.srt.tmp" + dead + "_1", true},
  };
  for (const auto& [name, kept] : files) write_file(dir / name, "partial");
  ASSERT_TRUE(Transcription::open((dir / "clip.wav.transcription.json").string(), true)->exists());
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir / name), kept) << name;
}

// The fixture gives start as text, meta as 0, and a relative audio path next to an existing file,
// to check what loading converts.
TEST(TranscriptionLoad, ConvertsValuesAndResolvesPaths) {
  TempDir dir;
  write_file(dir / "clip.mov", "");
  auto doc = doc_from(dir, "clip.mov.transcription.json", R"({
      "segments": [{"id": 1, "start": "1.5", "end": 2, "text": "a", "meta": 0, "words": [{"word": "a"}]}],
      "audio_file_path": "clip.mov", "video_index_path": "/abs/clip.npy", "srt_file_path": "missing.srt",
      "incomplete": true})");
  auto segment = doc->get_segment(0);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->start(), 1.5);
  EXPECT_EQ(segment->end(), 2.0);
  EXPECT_FALSE(segment->meta());
  // word_precision is true here because the one segment carries a words list.
  EXPECT_TRUE(doc->word_precision());
  // The relative audio path resolves to the file in the transcription's folder, while the SRT
  // name, whose file is absent, is returned as stored.
  EXPECT_EQ(doc->audio_file_path(), (dir / "clip.mov").string());
  EXPECT_EQ(doc->video_index_path(), "/abs/clip.npy");
  EXPECT_EQ(doc->srt_file_path(), "missing.srt");
  EXPECT_EQ(doc->incomplete(), true);
  Json record = doc->to_dict();
  // Keys come out in a fixed order (id, start, end, words, text, meta), with start stored as a
  // number and meta as a boolean.
  EXPECT_EQ(record["segments"][0].dump(), R"({"id":1,"start":1.5,"end":2.0,"words":[{"word":"a"}],"text":"a","meta":false})");
}

// The fixture mixes non-ASCII escapes, very small and very large floats, a float written with
// ".0", an extra segment key and unsorted nested keys. The expected hash therefore breaks if the
// way numbers or text are serialised for hashing changes.
TEST(TranscriptionLoad, HashIsOverSortedRecord) {
  TempDir dir;
  auto doc = doc_from(dir, "h.transcription.json",
                      R"({"name": "Interview", "segments": [{"id": 0, "start": 1.0, "end": 2.5,
      "text": " Gr\u00fc\u00dfe \ud83d\ude00", "meta": false, "note_x": [1, 1e-05]}], "timeline_fps": 23.976,
      "custom": {"b": 1e16, "a": 1000000000000000.0}, "last_modified": "1700000000"})");
  EXPECT_EQ(doc->last_hash(), "7791359733e7180bd6be6b9b2a366252");
}

// The file text as the writer must produce it, built by hand.
std::string big_file_text(int count) {
  std::string out = "{\n    \"name\": \"Gro\\u00dfes Interview\",\n    \"task\": \"transcribe\",\n";
  out += "    \"whisper_model\": \"medium\",\n    \"segments\": [\n";
  auto quarter = [](int q) {
    std::string frac[] = {".0", ".25", ".5", ".75"};
    return std::to_string(q / 4) + frac[q % 4];
  };
  for (int i = 0; i < count; ++i) {
    out += "        {\n";
    out += "            \"id\": " + std::to_string(i) + ",\n";
    out += "            \"start\": " + quarter(i * 6 + 1) + ",\n";
    out += "            \"end\": " + quarter(i * 6 + 5) + ",\n";
    out += "            \"text\": \" Zeile " + std::to_string(i) + " \\u00fc\\u65e5\\ud83d\\ude00 \\\"q\\\"\",\n";
    // Only every third line carries merged, so the writer must keep optional keys where they are
    // present and add them nowhere else.
    if (i % 3 == 0) out += "            \"merged\": true,\n";
    // Alternating 0.1 and 1e-05 checks that a small number keeps its exponent form.
    out += "            \"speaker_guess\": " + std::string(i % 2 ? "0.1" : "1e-05") + ",\n";
    out += "            \"flags\": []\n";
    out += "        }" + std::string(i + 1 < count ? "," : "") + "\n";
  }
  out += "    ],\n";
  out += "    \"transcript_groups\": {\n        \"q20240101120000000000\": {\n"
         "            \"name\": \"Q\",\n            \"notes\": \"\",\n            \"time_intervals\": [\n"
         "                {\n                    \"start\": 0.25,\n                    \"end\": 1.25\n"
         "                }\n            ]\n        }\n    },\n";
  out += "    \"srt_file_path\": \"big.srt\",\n    \"txt_file_path\": \"big.txt\",\n";
  out += "    \"timeline_fps\": 23.976,\n    \"timeline_start_tc\": \"01:00:00:00\",\n";
  out += "    \"transcription_id\": \"0123456789abcdef0123456789abcdef\",\n    \"incomplete\": false,\n";
  // 1000000000000000.0 must keep this spelling, and a null inside a custom list must survive.
  out += "    \"custom_top\": {\n        \"z\": 1000000000000000.0,\n        \"a\": [\n            1,\n"
         "            null\n        ]\n    },\n";
  out += "    \"last_modified\": \"1700000000\",\n    \"trailing_key\": \"\\u00e9\"\n}";
  return out;
}

TEST(TranscriptionRoundTrip, TenThousandSegmentsSaveBackIdentical) {
  TempDir dir;
  const std::string original = big_file_text(10000);
  const auto path = dir / "big.transcription.json";
  write_file(path, original);
  auto doc = Transcription::create_unregistered(path.string());
  ASSERT_TRUE(doc->is_transcription_file());
  ASSERT_EQ(doc->get_num_segments(), 10000u);
  // The save is forced because the loaded document is unchanged and would otherwise not be
  // written.
  auto outcome = doc->save_soon(now_options(true));
  ASSERT_TRUE(outcome.saved());
  std::string normalised = read_file(path);
  // The save rewrites last_modified, so the new value is checked to be no older than the fixture's
  // and is then put back before the bytes are compared.
  const std::string key = "\"last_modified\": \"";
  auto at = normalised.find(key);
  ASSERT_NE(at, std::string::npos);
  at += key.size();
  auto close = normalised.find('"', at);
  ASSERT_NE(close, std::string::npos);
  EXPECT_GE(std::stoll(normalised.substr(at, close - at)), 1700000000);
  normalised.replace(at, close - at, "1700000000");
  // Sizes are asserted first, and EXPECT_TRUE on == avoids printing two very large strings when
  // the bytes differ.
  ASSERT_EQ(normalised.size(), original.size());
  EXPECT_TRUE(normalised == original);
  // The companions were written from the segments under their stored names.
  EXPECT_TRUE(fs::exists(dir / "big.srt"));
  EXPECT_TRUE(fs::exists(dir / "big.txt"));
  // A reload of what was just saved has the hash the save recorded.
  auto reloaded = Transcription::create_unregistered(path.string());
  // The hash recorded at save time must equal the one a fresh load computes, so the saved bytes
  // and the hashed record agree.
  EXPECT_EQ(reloaded->last_hash(), doc->last_hash());
}

// At an equal start the meta line comes first, followed by "spoken" and then "spoken 2". Adding
// lines makes the document dirty and makes it a transcription.
TEST(TranscriptionSegments, SortingPutsMetaLinesFirstAtEqualStart) {
  auto doc = Transcription::create_unregistered();
  doc->add_segments(Json::parse(R"([
      {"start": 5.0, "end": 6.0, "text": "b"},
      {"start": 1.0, "end": 2.0, "text": "spoken"},
      {"start": 1.0, "end": 1.0, "text": "Anna", "meta": true, "category": "speaker"},
      {"start": 1.0, "end": 3.0, "text": "spoken 2"}])"));
  std::vector<std::string> texts;
  for (const auto& s : doc->get_segments()) texts.push_back(s->text());
  EXPECT_EQ(texts, (std::vector<std::string>{"Anna", "spoken", "spoken 2", "b"}));
  EXPECT_TRUE(doc->is_dirty());
  EXPECT_TRUE(doc->is_transcription_file());
  // A segment inserted at a position moves to its place in time.
  doc->add_segment(Json::parse(R"({"start": 9.0, "end": 9.5, "text": "last"})"), 0);
  EXPECT_EQ(doc->get_segment(4)->text(), "last");
}

// Ids stored as the text "1" to "12" still count as numbers, so the next id is 13.
TEST(TranscriptionSegments, NewIdsCountOnFromTheLargestNumericId) {
  TempDir dir;
  Json segments = Json::array();
  for (int i = 1; i <= 12; ++i)
    segments.push_back({{"id", std::to_string(i)}, {"start", i * 1.0}, {"end", i + 0.5}, {"text", "x"}});
  auto doc = doc_from(dir, "s.transcription.json", Json({{"segments", segments}}).dump());
  EXPECT_EQ(doc->generate_new_segment_id(), 13);
  auto a = doc->add_segment(Json::parse(R"({"start": 20.0, "end": 21.0, "text": "a"})"));
  auto b = doc->add_segment(Json::parse(R"({"id": "3", "start": 22.0, "end": 23.0, "text": "b"})"));
  EXPECT_EQ(a->id(), 13);
  EXPECT_EQ(b->id(), 14);  // "3" is in use, compared as a number
  // Lookup by id also compares as numbers: Json(5) finds the line stored as "5", and "13" finds
  // the line that was given the numeric id 13.
  EXPECT_EQ(doc->get_segment(std::nullopt, Json(5))->text(), "x");
  EXPECT_EQ(doc->get_segment(std::nullopt, Json("13")), a);
  // An empty document starts ids at 0.
  EXPECT_EQ(Transcription::create_unregistered()->generate_new_segment_id(), 0);
}

// A job's typed lines are stored exactly as the same lines given as records.
TEST(TranscriptionSegments, TypedLinesAreStoredAsTheirRecords) {
  TranscriptLine timed;
  timed.id = 4;
  timed.start = 1.0;
  timed.end = 2.5;
  timed.text = " Hello.";
  timed.words = std::vector<TranscriptWord>{{" Hello.", 1.0, 2.5, 0.75}};
  // The decoding figures correspond, in order, to seek, tokens, temperature, avg_logprob,
  // compression_ratio and no_speech_prob in the record version below.
  timed.decoding = DecodingFigures{100, {50364, 2421}, 0.2, -0.5, 1.25, 0.125};
  TranscriptLine untimed;  // no id, no words, no figures
  untimed.start = 3.0;
  untimed.end = 4.0;
  untimed.text = " Bye.";
  TranscriptLine taken_id = untimed;  // an id in use gets a new one
  taken_id.id = 4;
  taken_id.start = 5.0;
  taken_id.end = 6.0;
  // A words list that is present but empty must be stored as "words": [] and not left out.
  taken_id.words.emplace();
  auto typed = Transcription::create_unregistered();
  typed->add_lines({timed, untimed, taken_id});

  auto records = Transcription::create_unregistered();
  records->add_segments(Json::parse(R"([
      {"id": 4, "seek": 100, "start": 1.0, "end": 2.5, "text": " Hello.", "tokens": [50364, 2421],
       "temperature": 0.2, "avg_logprob": -0.5, "compression_ratio": 1.25, "no_speech_prob": 0.125,
       "words": [{"word": " Hello.", "start": 1.0, "end": 2.5, "probability": 0.75}]},
      {"start": 3.0, "end": 4.0, "text": " Bye."},
      {"id": 4, "start": 5.0, "end": 6.0, "text": " Bye.", "words": []}])"));
  // Comparing full dumps checks key order and number form as well as values.
  EXPECT_EQ(typed->to_dict().dump(), records->to_dict().dump());
  // The line without an id gets 5, and the repeated id 4 becomes 6, counting on from the largest
  // id in use.
  EXPECT_EQ(typed->segment_ids(), (std::vector<Json>{4, 5, 6}));
  EXPECT_TRUE(typed->is_dirty());
}

// get_segment returns nothing, rather than failing, when neither index nor id is given, when the
// index is out of range or when the id matches no line. When both are given, the line at the index
// must also carry that id.
TEST(TranscriptionSegments, GetSegmentFailures) {
  auto doc = Transcription::create_unregistered();
  EXPECT_FALSE(doc->get_segment(0));
  doc->add_segment(Json::parse(R"({"id": 7, "start": 0.0, "end": 1.0, "text": "a"})"));
  EXPECT_EQ(doc->get_segment(0, Json(7))->text(), "a");
  EXPECT_FALSE(doc->get_segment(std::nullopt, std::nullopt));
  EXPECT_FALSE(doc->get_segment(1));
  EXPECT_FALSE(doc->get_segment(0, Json(8)));
  EXPECT_FALSE(doc->get_segment(std::nullopt, Json(8)));
}

// A line goes when either of its ends lies within [10, 20], bounds included: 8–12 and 19–25 go,
// while 5–30, which only covers the span, stays.
TEST(TranscriptionSegments, DeleteSpanTakesLinesWithAnEndInside) {
  struct Case {
    double start, end;
    bool lies_in_span;
  };
  const std::vector<Case> cases = {{8, 12, true}, {19, 25, true}, {5, 30, false}, {10, 10, true},
                                   {20, 21, true}, {0, 9.99, false}, {20.01, 22, false}};
  auto doc = Transcription::create_unregistered();
  for (const auto& c : cases) doc->add_segment(Json({{"start", c.start}, {"end", c.end}, {"text", "x"}}));
  // The result is true when something was deleted, and an empty document gives false.
  ASSERT_TRUE(doc->delete_segments_between(10, 20));
  std::vector<double> kept;
  for (const auto& c : cases)
    if (!c.lies_in_span) kept.push_back(c.start);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(starts_of(*doc), kept);

  // The condition narrows what goes.
  auto doc2 = Transcription::create_unregistered();
  doc2->add_segments(Json::parse(R"([{"start": 1.0, "end": 1.0, "text": "S", "meta": true, "category": "speaker"},
                                     {"start": 1.0, "end": 2.0, "text": "spoken"}])"));
  // The predicate picks which lines in the span may go. Only the meta line qualifies, so the
  // spoken line at the same time stays.
  doc2->delete_segments_between(0, 5, true, [](const TranscriptionSegment& s) { return s.meta(); });
  ASSERT_EQ(doc2->get_num_segments(), 1u);
  EXPECT_EQ(doc2->get_segment(0)->text(), "spoken");
  EXPECT_FALSE(Transcription::create_unregistered()->delete_segments_between(0, 1));
}

TEST(TranscriptionSegments, AddSegmentsWithOverwriteReplacesTheSpan) {
  auto doc = Transcription::create_unregistered();
  doc->add_segments(Json::parse(R"([{"start": 0.0, "end": 2.0, "text": "a"}, {"start": 2.0, "end": 4.0, "text": "b"},
                                    {"start": 4.0, "end": 4.0, "text": "S", "meta": true, "category": "speaker"},
                                    {"start": 6.0, "end": 8.0, "text": "c"}])"));
  // With overwrite, the new 3–5 line removes b (2–4) and the speaker line at 4, whose times touch
  // its span, while a (0–2) and c (6–8) stay.
  doc->add_segments(Json::parse(R"([{"start": 3.0, "end": 5.0, "text": "new"}])"), true);
  std::vector<std::string> texts;
  for (const auto& s : doc->get_segments()) texts.push_back(s->text());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "new", "c"}));
}

// One space at the seam, unless a side already has one there or the script has no spaces.
TEST(TranscriptionSegments, MergeSeparatesWordsWithOneSpace) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  };
  // The second text's leading whitespace is dropped, and one space is put in unless the first text
  // is empty or already ends in whitespace. " biscuit  " + "   and tea" therefore keeps the first
  // text's two spaces and none of the second's.
  const std::vector<Case> cases = {
      {"biscuit", "and tea", "biscuit and tea"},
      {"biscuit", " and tea", "biscuit and tea"},
      {"biscuit ", "and tea", "biscuit and tea"},
      {" biscuit  ", "   and tea", " biscuit  and tea"},
      {"Line 2 says something. ", "Line 3", "Line 2 says something. Line 3"},
      {"", " and tea", "and tea"},
      {"biscuit", "", "biscuit"},
      {"\u6211\u559c\u6b22", " \u997c\u5e72", "\u6211\u559c\u6b22\u997c\u5e72"},
      {"\u304a\u8336\u3002", "\u30af\u30c3\u30ad\u30fc", "\u304a\u8336\u3002\u30af\u30c3\u30ad\u30fc"},
      {"tea", "\u3068\u304a\u83d3\u5b50", "tea\u3068\u304a\u83d3\u5b50"},
      {"caf\u00e9", "\u00e0 deux", "caf\u00e9 \u00e0 deux"},
  };
  for (const auto& c : cases) {
    auto doc = Transcription::create_unregistered();
    doc->add_segments(Json::array({{{"start", 0.0}, {"end", 1.0}, {"text", c.first}},
                                   {{"start", 1.0}, {"end", 2.0}, {"text", c.second}}}));
    ASSERT_TRUE(doc->merge_segments({0, 1}));
    EXPECT_EQ(doc->get_segment(0)->text(), c.joined) << c.first << " + " << c.second;
  }
}

// The fixture's spoken lines, note line, overlapping lines and extra keys give material for both
// the successful merge and the refused pairs below.
TEST(TranscriptionSegments, MergeJoinsTextsAndRefusesBadPairs) {
  auto doc = Transcription::create_unregistered();
  doc->add_segments(Json::parse(R"([
      {"start": 0.0, "end": 1.0, "text": " Hello there.", "words": [{"word": " Hello"}], "tokens": [1], "x": 1},
      {"start": 1.0, "end": 2.0, "text": " How are you?", "words": [{"word": " How"}], "tokens": [2], "y": 2},
      {"start": 2.0, "end": 3.0, "text": " Fine."},
      {"start": 3.0, "end": 3.0, "text": "Note", "meta": true, "category": "note"},
      {"start": 3.5, "end": 5.0, "text": " Overlap"},
      {"start": 4.0, "end": 6.0, "text": " later"}])"));
  // Merging three consecutive lines joins their texts, takes the last end, concatenates words and
  // tokens, keeps keys found on either line and marks the result as merged.
  ASSERT_TRUE(doc->merge_segments({0, 1, 2}));
  auto merged = doc->get_segment(0);
  EXPECT_EQ(merged->text(), " Hello there. How are you? Fine.");
  EXPECT_EQ(merged->end(), 3.0);
  EXPECT_TRUE(merged->merged());
  EXPECT_EQ(merged->words().size(), 2u);
  Json record = merged->to_dict();
  EXPECT_EQ(record["tokens"], Json::parse("[1, 2]"));
  EXPECT_EQ(record["x"], 1);
  EXPECT_EQ(record["y"], 2);
  EXPECT_EQ(doc->get_num_segments(), 4u);

  struct Case {
    std::vector<std::size_t> indexes;
    std::size_t segments_after;
  };
  const std::vector<Case> refused = {
      {{0, 1}, 4},  // a spoken line and a note
      {{2, 3}, 4},  // the first ends after the second starts
      {{0, 2}, 4},  // not consecutive
      {{3, 4}, 4},  // outside the list
      {{1}, 4},     // a single line
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(doc->merge_segments(c.indexes));
    EXPECT_EQ(doc->get_num_segments(), c.segments_after);
  }

  auto other = Transcription::create_unregistered();
  other->add_segment(Json::parse(R"({"start": 10.0, "end": 11.0, "text": "x"})"));
  // Merging at segment level is refused for a line from another document and for a line without
  // times.
  EXPECT_FALSE(doc->get_segment(3)->merge(*other->get_segment(0)));
  auto invalid = TranscriptionSegment::make(Json::parse(R"({"text": "no times"})"));
  EXPECT_FALSE(doc->get_segment(3)->merge(*invalid));
}

TEST(TranscriptionSegments, SimplifiedListsAndSpeakers) {
  auto doc = Transcription::create_unregistered();
  // Simplified lists are [start, end, text, speaker]. With the last argument true, a change of
  // speaker inserts a speaker meta line at the spoken line's start, and the line with an empty
  // speaker is itself stored as a speaker line.
  doc->add_segment(Json::parse(R"([0.0, 2.0, " Hi", "Anna"])"), std::nullopt, false, true);
  doc->add_segment(Json::parse(R"([2.0, 3.0, " More", "Anna"])"), std::nullopt, false, true);
  doc->add_segment(Json::parse(R"([3.0, 4.0, " Yes", "Ben"])"), std::nullopt, false, true);
  doc->add_segment(Json::parse(R"([5.0, 5.0, "Cleo", ""])"), std::nullopt, false, true);
  doc->add_segment(Json::parse(R"([6.0, 7.0, " Plain", "ignored"])"));
  // The list has three entries instead of four, so the line is invalid.
  doc->add_segment(Json::parse(R"([1, 2, 3])"));  // wrong length: invalid line
  std::vector<Json> lists;
  for (const auto& s : doc->get_segments()) lists.push_back(s->to_list());
  // Eight lines: six added, plus two speaker lines inserted for Anna and Ben.
  ASSERT_EQ(lists.size(), 8u);
  EXPECT_EQ(lists[0], Json::parse(R"([null, null, "", ""])"));
  EXPECT_EQ(lists[1], Json::parse(R"([0.0, 0.0, "Anna", ""])"));
  EXPECT_EQ(lists[2], Json::parse(R"([0.0, 2.0, " Hi", "Anna"])"));
  EXPECT_EQ(lists[3], Json::parse(R"([2.0, 3.0, " More", "Anna"])"));
  EXPECT_EQ(lists[4], Json::parse(R"([3.0, 3.0, "Ben", ""])"));
  EXPECT_EQ(lists[5], Json::parse(R"([3.0, 4.0, " Yes", "Ben"])"));
  EXPECT_EQ(lists[6], Json::parse(R"([5.0, 5.0, "Cleo", ""])"));
  // to_list reports the speaker of the nearest speaker line before, so Plain shows Cleo even
  // though it was given "ignored".
  EXPECT_EQ(lists[7], Json::parse(R"([6.0, 7.0, " Plain", "Cleo"])"));
  EXPECT_TRUE(doc->get_segment(6)->meta());
  EXPECT_EQ(doc->get_segment(6)->category(), "speaker");
  EXPECT_FALSE(doc->is_transcription_file());  // the invalid line sorts first

  // A line not in the document takes the speaker of the last line.
  auto loose = TranscriptionSegment::make(Json::parse(R"({"start": 9.0, "end": 9.5, "text": "x"})"), doc);
  EXPECT_EQ(loose->get_segment_speaker_name(), "Cleo");
  // get_index is empty for a line that is not in the document's list.
  EXPECT_FALSE(loose->get_index());
  EXPECT_EQ(doc->get_segment(7)->get_index(), 7u);
}

// A line that belongs to a document changes only through the document's
// edits (which can be undone); a loose line is changed directly.
TEST(TranscriptionSegments, OnlyLooseLinesChangeDirectly) {
  LogCapture log;
  TempDir dir;
  auto doc = doc_from(dir, "d.transcription.json", R"({"segments": [{"id": 0, "start": 0.0, "end": 1.0, "text": "a"}]})");
  auto owned = doc->get_segment(0);
  // Both forms of set refuse on an owned line, and update is ignored with a logged message,
  // leaving the document clean and without an undo step.
  EXPECT_FALSE(owned->set("text", "b"));
  EXPECT_FALSE(owned->set(Json({{"text", "b"}})));
  owned->update(Json::parse(R"({"start": 2.0, "text": "c"})"));
  EXPECT_EQ(doc->get_segment(0)->text(), "a");
  EXPECT_FALSE(doc->is_dirty());
  EXPECT_FALSE(doc->can_undo());
  EXPECT_TRUE(log.contains("edit it through the transcription"));

  auto segment = TranscriptionSegment::make(Json::parse(R"({"id": 0, "start": 0.0, "end": 1.0, "text": "a"})"));
  // A loose line still refuses an id change and a non-numeric start. A valid batch is accepted,
  // and meta given as 1 is stored as true.
  EXPECT_FALSE(segment->set("id", 4));
  EXPECT_FALSE(segment->set("start", "soon"));
  EXPECT_TRUE(segment->set(Json({{"text", "b"}, {"meta", 1}, {"category", "note"}})));
  EXPECT_TRUE(segment->meta());
  EXPECT_EQ(segment->to_dict()["meta"], true);
  // update replaces the whole record instead of merging into it, so end, id and meta vanish and
  // the line no longer has both times.
  segment->update(Json::parse(R"({"start": 2.0, "text": "c"})"));
  EXPECT_FALSE(segment->is_valid());
  EXPECT_EQ(segment->to_dict(), Json::parse(R"({"start": 2.0, "text": "c"})"));
  EXPECT_EQ(TranscriptionSegment::get_available_categories(), (std::vector<std::string>{"speaker", "note"}));
}

TEST(TranscriptionDocument, SetAndCopy) {
  auto doc = Transcription::create_unregistered();
  // set refuses segments and unknown keys without touching the dirty flag, while a batch of known
  // keys marks the document dirty.
  EXPECT_FALSE(doc->set("segments", Json::array()));
  EXPECT_FALSE(doc->set("colour", "red"));
  EXPECT_FALSE(doc->is_dirty());
  EXPECT_TRUE(doc->set(Json({{"name", "A"}, {"timeline_fps", 25}, {"timeline_start_tc", "01:00:00:00"}})));
  EXPECT_TRUE(doc->is_dirty());
  EXPECT_EQ(doc->get_timecode_data(), std::make_pair(Json(25), Json("01:00:00:00")));
  // Setting a key to null removes it, so both get and get_timecode_data come back empty.
  EXPECT_TRUE(doc->set("timeline_fps", nullptr));
  EXPECT_FALSE(doc->get_timecode_data());
  EXPECT_FALSE(doc->get("timeline_fps"));

  doc->set(Json({{"srt_file_path", "a.srt"}, {"incomplete", true}, {"transcription_id", "x"},
                 {"transcript_groups", {{"g", {{"name", "G"}}}}}}));
  doc->add_segment(Json::parse(R"({"start": 0.0, "end": 1.0, "text": "a"})"));
  auto copy = Transcription::create_unregistered();
  // A plain copy takes the name but not the companion paths, the incomplete flag, the groups or
  // the segments, and it holds a 32-character transcription id instead of "x".
  copy->copy_transcription(*doc);
  EXPECT_EQ(copy->name(), "A");
  EXPECT_FALSE(copy->srt_file_path());
  EXPECT_FALSE(copy->incomplete());
  EXPECT_EQ(copy->get_all_transcript_groups(), Json::object());
  EXPECT_EQ(copy->get_num_segments(), 0u);
  ASSERT_TRUE(copy->transcription_id());
  EXPECT_EQ(copy->transcription_id()->size(), 32u);
  EXPECT_TRUE(copy->is_dirty());
  // With both flags set, groups and segments come too, and the segments are new objects owned by
  // the copy.
  copy->copy_transcription(*doc, true, true);
  EXPECT_EQ(copy->get_all_transcript_groups().size(), 1u);
  ASSERT_EQ(copy->get_num_segments(), 1u);
  EXPECT_NE(copy->get_segment(0), doc->get_segment(0));
  EXPECT_EQ(copy->get_segment(0)->owner(), copy);
  // generate_id gives a different value on each call.
  EXPECT_NE(doc->generate_id(), doc->generate_id());
}

TEST(TranscriptionIntervals, SegmentsToIntervalsAndBack) {
  auto doc = Transcription::create_unregistered();
  doc->add_segments(Json::parse(R"([{"start": 0.0, "end": 2.0, "text": "a"}, {"start": 2.0, "end": 4.0, "text": "b"},
                                    {"start": 5.0, "end": 6.0, "text": "c"}])"));
  auto segments = doc->get_segments();
  SegmentList shuffled{segments[2], segments[0], segments[1], segments[0]};
  EXPECT_EQ(doc->transcript_segments_to_time_intervals(shuffled),
            Json::parse(R"([{"start": 0.0, "end": 4.0}, {"start": 5.0, "end": 6.0}])"));
  // An empty list gives no result rather than an empty array.
  EXPECT_FALSE(doc->transcript_segments_to_time_intervals({}));

  // The bounds are partly text and out of order, and the call sorts the array in place with number
  // bounds.
  Json intervals = Json::parse(R"([{"start": "5", "end": 6}, {"start": 0, "end": 3.9}, {"start": 0, "end": 4}])");
  auto found = doc->time_intervals_to_transcript_segments(intervals);
  ASSERT_TRUE(found);
  // Sorted in place with number bounds; a line in two intervals comes twice.
  EXPECT_EQ(intervals[0]["start"], 0.0);
  EXPECT_EQ(intervals[2]["start"], 5.0);
  std::vector<std::string> texts;
  for (const auto& s : *found) texts.push_back(s->text());
  // Only lines lying wholly inside an interval are found: 0–3.9 takes a but not b, which ends at
  // 4.0, while 0–4 takes both.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "a", "b", "c"}));
  // A null interval list fails, while an empty array succeeds with no lines.
  EXPECT_FALSE(doc->time_intervals_to_transcript_segments(Json()));
  EXPECT_TRUE(doc->time_intervals_to_transcript_segments(Json::array())->empty());
}

TEST(TranscriptionGroups, IdsAndRecords) {
  auto doc = Transcription::create_unregistered();
  auto id = doc->group_id_from_name("  My Questions ");
  ASSERT_TRUE(id);
  // The id is the lowercased name with its spaces removed, followed by twenty digits.
  EXPECT_TRUE(std::regex_match(*id, std::regex("myquestions[0-9]{20}"))) << *id;

  // Name and notes are trimmed, and the record is keyed by the given id.
  Json group = doc->prepare_transcript_group(" Q ", Json::parse(R"([{"start": 0.0, "end": 1.0}])"), "q1", " n ");
  EXPECT_EQ(group, Json::parse(R"({"q1": {"name": "Q", "notes": "n", "time_intervals": [{"start": 0.0, "end": 1.0}]}})"));
  // Absent notes become an empty string, while null intervals stay null.
  Json empty = doc->prepare_transcript_group("Empty", Json(), "e1", std::nullopt);
  EXPECT_EQ(empty["e1"]["notes"], "");
  EXPECT_TRUE(empty["e1"]["time_intervals"].is_null());

  EXPECT_EQ(doc->get_all_transcript_groups(), Json::object());
  EXPECT_EQ(doc->set_transcript_groups(group), true);
  // With an id, only that group of the given object is stored, and the id must be one of its keys,
  // so "nope" fails. A non-object also fails.
  EXPECT_EQ(doc->set_transcript_groups(empty, std::string("e1")), true);
  EXPECT_EQ(doc->get_all_transcript_groups().size(), 2u);
  EXPECT_FALSE(doc->set_transcript_groups(empty, std::string("nope")));
  EXPECT_FALSE(doc->set_transcript_groups(Json::array()));

  doc->add_segments(Json::parse(R"([{"start": 0.0, "end": 2.0, "text": "a"}, {"start": 2.0, "end": 3.0, "text": "b"}])"));
  auto from_segments = doc->segments_to_groups(doc->get_segments(), "Both", std::string("b1"));
  ASSERT_TRUE(from_segments);
  EXPECT_EQ((*from_segments)["b1"]["time_intervals"], Json::parse(R"([{"start": 0.0, "end": 3.0}])"));
  EXPECT_FALSE(doc->segments_to_groups({}, "None"));
}

TEST(TranscriptionSave, UnchangedDocumentWritesNothing) {
  TempDir dir;
  auto doc = doc_from(dir, "u.transcription.json", R"({"segments": []})");
  bool called = false;
  SaveOptions o = now_options();
  o.on_success = [&](const std::string&) { called = true; };
  o.on_failure = [&] { called = true; };
  // Without force, an unchanged document writes nothing and calls neither callback, and the file
  // keeps its exact original text.
  EXPECT_EQ(doc->save_soon(o).status, SaveOutcome::Status::unchanged);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(dir / "u.transcription.json"), R"({"segments": []})");
}

TEST(TranscriptionSave, AuxiliaryFilesFollowTheSegments) {
  TempDir dir;
  auto doc = Transcription::create_unregistered((dir / "clip.mov.transcription.json").string());
  doc->set("name", "clip");
  // With no segments, the save writes neither companion and records no SRT path.
  ASSERT_TRUE(doc->save_soon(now_options()).saved());
  EXPECT_FALSE(doc->srt_file_path());
  EXPECT_FALSE(fs::exists(dir / "clip.mov.srt"));
  EXPECT_FALSE(fs::exists(dir / "clip.mov.txt"));

  doc->add_segment(Json::parse(R"({"start": 0.0, "end": 1.0, "text": " Hi"})"));
  doc->add_segment(Json::parse(R"({"start": 0.0, "end": 0.0, "text": "Anna", "meta": true, "category": "speaker"})"));
  ASSERT_TRUE(doc->save_soon(now_options()).saved());
  EXPECT_EQ(doc->srt_file_path(), "clip.mov.srt");
  EXPECT_EQ(doc->txt_file_path(), "clip.mov.txt");
  EXPECT_FALSE(doc->is_dirty());
  // The SRT numbers the spoken line alone, leaving out the speaker line, and ends its text with
  // CRLF inside an LF-ended block. Both files drop the leading space of " Hi".
  EXPECT_EQ(read_file(dir / "clip.mov.srt"), "1\n00:00:00,000 --> 00:00:01,000\nHi\r\n\n");
  EXPECT_EQ(read_file(dir / "clip.mov.txt"), "Hi\n");
  auto on_disk = read_json_file(dir / "clip.mov.transcription.json");
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)["srt_file_path"], "clip.mov.srt");
  // The saved record carries last_modified as a string.
  EXPECT_TRUE((*on_disk)["last_modified"].is_string());
  EXPECT_TRUE(doc->exists());
  EXPECT_TRUE(doc->last_save_time());

  // Companions are only the transcription's own "<base>.srt" and "<base>.txt":
  // names from the file never lead to other files, in the folder or outside it.
  struct Row {
    std::string srt, txt;
  };
  const std::vector<Row> rows = {{"../escape.srt", "clip.mov.transcription.json"},
                                 {"clip.mov", "notes.docx"},
                                 {"/elsewhere/clip.mov.srt", "sub/clip.mov.txt"}};
  write_file(dir / "clip.mov", "video");
  write_file(dir / "notes.docx", "notes");
  for (const auto& row : rows) {
    // The SRT is removed first, so finding it afterwards shows that the save wrote the default
    // companion.
    fs::remove(dir / "clip.mov.srt");
    doc->set(Json({{"srt_file_path", row.srt}, {"txt_file_path", row.txt}}));
    ASSERT_TRUE(doc->save_soon(now_options()).saved()) << row.srt;
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.srt"));
    EXPECT_FALSE(fs::exists(dir / "escape.srt"));
    EXPECT_EQ(read_file(dir / "clip.mov"), "video") << row.srt;
    EXPECT_EQ(read_file(dir / "notes.docx"), "notes") << row.txt;
    EXPECT_TRUE(fs::exists(dir / "clip.mov.srt")) << row.srt;
    auto stored = read_json_file(dir / "clip.mov.transcription.json");
    ASSERT_TRUE(stored) << row.srt;
    EXPECT_EQ((*stored)["srt_file_path"], "clip.mov.srt");
    EXPECT_EQ((*stored)["txt_file_path"], "clip.mov.txt");
  }
}

TEST(TranscriptionSave, BackupsAtMostOncePerInterval) {
  TempDir dir;
  auto doc = Transcription::create_unregistered((dir / "clip.mov.transcription.json").string());
  SaveOptions o = now_options(true);
  o.backup_hours = 2;
  // Backups go into .backups beside the file, named ".backup.json" and then ".backup.1.json".
  ASSERT_TRUE(doc->save_soon(o).saved());  // no file yet: nothing to back up
  EXPECT_FALSE(fs::exists(dir / ".backups"));
  // The second save has a file to back up and makes the first backup, while the third, within two
  // hours, makes none.
  ASSERT_TRUE(doc->save_soon(o).saved());
  ASSERT_TRUE(doc->save_soon(o).saved());
  const auto first = dir / ".backups" / "clip.mov.transcription.json.backup.json";
  const auto second = dir / ".backups" / "clip.mov.transcription.json.backup.1.json";
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  // Ageing the backup by three hours, past the two-hour interval, lets the next save make a second
  // one.
  fs::last_write_time(first, fs::file_time_type::clock::now() - std::chrono::hours(3));
  ASSERT_TRUE(doc->save_soon(o).saved());
  EXPECT_TRUE(fs::exists(second));
  SaveOptions no_backup = now_options(true);
  // A save without backup_hours set adds no backup, leaving two.
  ASSERT_TRUE(doc->save_soon(no_backup).saved());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / ".backups"), fs::directory_iterator()), 2);
}

TEST(TranscriptionSave, FailedSaveKeepsTheOldFileAndTheDirtyFlag) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  const std::string original = R"({"name": "old", "segments": []})";
  write_file(dir / "sub" / "a.transcription.json", original);
  auto doc = Transcription::create_unregistered((dir / "sub" / "a.transcription.json").string());
  doc->set("name", "new");
  // The folder moves away and a file takes its name: the write cannot happen.
  fs::rename(dir / "sub", dir / "moved");
  write_file(dir / "sub", "blocker");
  int failures = 0;
  SaveOptions o = now_options();
  o.on_failure = [&] { ++failures; };
  const std::string hash_before = doc->last_hash();
  // The failed save calls on_failure once and keeps the document dirty, with its hash unchanged.
  EXPECT_EQ(doc->save_soon(o).status, SaveOutcome::Status::failed);
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(doc->is_dirty());
  EXPECT_EQ(doc->last_hash(), hash_before);
  EXPECT_EQ(read_file(dir / "moved" / "a.transcription.json"), original);

  // A folder in place of the file is refused too.
  fs::create_directories(dir / "f.transcription.json");
  auto folder_doc = Transcription::create_unregistered((dir / "f.transcription.json").string());
  folder_doc->set("name", "x");
  // The save fails, and the folder stays where it was.
  EXPECT_EQ(folder_doc->save_soon(now_options()).status, SaveOutcome::Status::failed);
  EXPECT_TRUE(folder_doc->is_dirty());
  EXPECT_TRUE(fs::is_directory(dir / "f.transcription.json"));
}

TEST(TranscriptionSave, DebouncedSavesCoalesce) {
  TempDir dir;
  auto doc = Transcription::create_unregistered((dir / "t.transcription.json").string());
  std::atomic<int> successes = 0;
  std::atomic<int> second_callback = 0;
  SaveOptions o;
  o.delay_seconds = 0.2;
  o.on_success = [&](const std::string&) { ++successes; };
  doc->set("name", "first");
  // Two save_soon calls within the delay give one write with the latest state, and only the first
  // call's on_success runs.
  EXPECT_EQ(doc->save_soon(o).status, SaveOutcome::Status::scheduled);
  EXPECT_TRUE(doc->has_pending_save());
  doc->set("name", "second");
  SaveOptions absorbed = o;
  absorbed.on_success = [&](const std::string&) { ++second_callback; };
  EXPECT_EQ(doc->save_soon(absorbed).status, SaveOutcome::Status::scheduled);
  EXPECT_FALSE(fs::exists(dir / "t.transcription.json"));
  // This polls up to 200 times at 10 ms, about two seconds, for the delayed save.
  for (int i = 0; i < 200 && successes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(second_callback, 0);
  EXPECT_FALSE(doc->has_pending_save());
  EXPECT_FALSE(doc->is_dirty());
  EXPECT_EQ((*read_json_file(dir / "t.transcription.json"))["name"], "second");

  // An immediate save takes over a pending one.
  doc->set("name", "third");
  doc->save_soon(o);
  // The immediate save writes and clears the pending one. Waiting past the 0.2 s delay then shows
  // that the pending save's callback never runs.
  ASSERT_TRUE(doc->save_soon(now_options()).saved());
  EXPECT_FALSE(doc->has_pending_save());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(successes, 1);

  // Pending saves can be run at once, as at exit.
  doc->set("name", "fourth");
  doc->save_soon(o);
  // flush_all_pending_saves runs the pending save before returning, so the count is 2 right after
  // it.
  Transcription::flush_all_pending_saves();
  EXPECT_EQ(successes, 2);
  EXPECT_EQ((*read_json_file(dir / "t.transcription.json"))["name"], "fourth");

  // Reloading with a save first writes the pending state before reading.
  doc->set("name", "fifth");
  o.delay_seconds = 30;
  doc->save_soon(o);
  // Reloading with true first writes the 30-second pending save, so the name read back is the
  // edited one.
  doc->reload_from_file(true);
  EXPECT_EQ(doc->name(), "fifth");
  EXPECT_FALSE(doc->has_pending_save());
}

TEST(TranscriptionSave, TimecodeDataSavesAtOnceWithoutCompanions) {
  TempDir dir;
  auto doc = doc_from(dir, "tc.transcription.json", R"({"segments": [{"start": 0.0, "end": 1.0, "text": "a"}]})");
  // set_timecode_data saves at once and returns the outcome, and it writes no companion SRT.
  EXPECT_TRUE(doc->set_timecode_data(24, "01:00:00:00").saved());
  EXPECT_FALSE(doc->is_dirty());
  EXPECT_EQ((*read_json_file(dir / "tc.transcription.json"))["timeline_start_tc"], "01:00:00:00");
  EXPECT_FALSE(fs::exists(dir / "tc.srt"));
}

TEST(TranscriptionRegistry, OneDocumentPerPath) {
  TempDir dir;
  write_file(dir / "r.transcription.json", R"({"name": "one", "segments": []})");
  const std::string path = (dir / "r.transcription.json").string();
  auto a = Transcription::open(path);
  auto b = Transcription::open(path);
  // open returns the same instance for the same path string, and the path id is 32 characters
  // long.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->transcription_path_id(), Transcription::path_id_of(path));
  EXPECT_EQ(a->transcription_path_id().size(), 32u);
  // Another spelling is another document.
  EXPECT_NE(Transcription::open((dir.path() / "." / "r.transcription.json").string()), a);

  write_file(dir / "r.transcription.json", R"({"name": "two", "segments": []})");
  // Without reload, open keeps the loaded state. With true it rereads the file, and since the
  // instance is shared, the earlier handle sees the new name too.
  EXPECT_EQ(Transcription::open(path)->name(), "one");
  EXPECT_EQ(Transcription::open(path, true)->name(), "two");
  EXPECT_EQ(a->name(), "two");
}

TEST(TranscriptionRegistry, AnnouncesThroughTheInstalledNotifier) {
  std::vector<std::string> actions;
  // The callback receives the action name with the document's path id appended.
  Transcription::set_notifier([&](const std::string& action) { actions.push_back(action); });
  auto doc = Transcription::create_unregistered("/tmp/none/a.transcription.json");
  doc->notify_update();
  doc->notify_groups_update();
  // With the notifier reset to null, the third call reaches nothing, and the callback holding the
  // local vector is not kept beyond this test.
  Transcription::set_notifier(nullptr);
  doc->notify_update();
  const std::string id = Transcription::path_id_of("/tmp/none/a.transcription.json");
  EXPECT_EQ(actions, (std::vector<std::string>{"update_transcription_" + id, "update_transcription_groups_" + id}));
}

TEST(TranscriptionConcurrency, EditsAndSavesFromSeveralThreads) {
  TempDir dir;
  auto doc = Transcription::open((dir / "c.transcription.json").string());
  std::vector<std::thread> threads;
  // Four threads each add 200 lines at distinct times, schedule short delayed saves every 50 lines
  // and read segments, all on one shared document.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        doc->add_segment(Json({{"start", t * 1000.0 + i}, {"end", t * 1000.0 + i + 0.5}, {"text", "x"}}));
        if (i % 50 == 0) {
          SaveOptions o;
          o.delay_seconds = 0.01;
          doc->save_soon(o);
        }
        // Reading the first and last segment while other threads add lines checks reads during
        // concurrent edits.
        auto segments = doc->get_segments();
        (void)segments.back()->get_segment_speaker_name();
        (void)segments.front()->to_dict();
      }
    });
  }
  for (auto& th : threads) th.join();
  Transcription::flush_all_pending_saves();
  // After the flush, a forced save makes sure the final state of all 800 lines is on disk.
  ASSERT_TRUE(doc->save_soon(now_options(true)).saved());
  auto reloaded = Transcription::create_unregistered((dir / "c.transcription.json").string());
  EXPECT_EQ(reloaded->get_num_segments(), 800u);
  std::set<long long> ids;
  for (const auto& s : reloaded->get_segments()) ids.insert(*s->numeric_id());
  // All 800 ids must be distinct across the threads' additions.
  EXPECT_EQ(ids.size(), 800u);
}

TEST(TranscriptionSrtImport, ConvertedFileLoadsInTimeOrder) {
  TempDir dir;
  // The SRT lists cue 2 before cue 1, with CRLF endings.
  write_file(dir / "s.srt", "2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n\r\n1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n");
  auto path = TranscriptionUtils::convert_srt_to_transcription_json((dir / "s.srt").string());
  ASSERT_TRUE(path);
  auto doc = Transcription::create_unregistered(*path);
  EXPECT_TRUE(doc->is_transcription_file());
  // The converted file loads in time order, with ids kept as text and the name taken from the file
  // stem. other_data's text joins the cues in file order, "B A".
  EXPECT_EQ(doc->segment_ids(), (std::vector<Json>{"1", "2"}));
  EXPECT_EQ(doc->name(), "s");
  EXPECT_EQ(doc->other_data()["text"], "B A");
  // Saving rewrites the imported SRT from the segments.
  ASSERT_TRUE(doc->set_line_text(0, "A2"));
  ASSERT_TRUE(doc->save_soon(now_options()).saved());
  EXPECT_EQ(read_file(dir / "s.srt"),
            "1\n00:00:01,000 --> 00:00:02,000\nA2\r\n\n2\n00:00:03,000 --> 00:00:04,000\nB\r\n\n");
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The fixture has a line with words and tokens, a speaker meta line at 2.0 and one group. Edits
// below refer to these lines by index 0–3.
constexpr const char* kEditFixture = R"({"name": "Edit", "segments": [
  {"id": 0, "start": 0.0, "end": 1.0, "text": " One two", "tokens": [5, 6],
   "words": [{"word": " One", "start": 0.0, "end": 0.5}, {"word": " two", "start": 0.5, "end": 1.0}]},
  {"id": 1, "start": 1.0, "end": 2.0, "text": " Three"},
  {"id": 2, "start": 2.0, "end": 2.0, "text": "Anna", "meta": true, "category": "speaker"},
  {"id": 3, "start": 2.0, "end": 3.0, "text": " Four"}],
  "transcript_groups": {"g": {"name": "G", "notes": "", "time_intervals": [{"start": 0.0, "end": 1.0}]}}})";

// What a test compares of a saved file: [id, start, end, text] per line
// (plus words as [word, start] when present), and the groups.
Json lines_on_disk(const fs::path& file) {
  const auto saved = read_json_file(file);
  if (!saved) return Json();
  Json lines = Json::array();
  for (const auto& s : (*saved)["segments"]) {
    // value gives null for a missing id, meta is added only when stored, and each word is reduced
    // to [word, start].
    Json line = {s.value("id", Json()), s["start"], s["end"], s["text"]};
    if (s.contains("meta")) line.push_back(s["meta"]);
    if (s.contains("words"))
      for (const auto& w : s["words"]) line.push_back(Json::array({w["word"], w["start"]}));
    lines.push_back(std::move(line));
  }
  return {{"lines", lines}, {"groups", saved->value("transcript_groups", Json())}};
}

TEST(TranscriptionEdits, EachEditIsUndoneAndRedoneOnDisk) {
  struct Case {
    std::string name;
    std::function<EditResult(Transcription&)> edit;
    const char* lines;  // expected after the edit
    const char* groups = nullptr;  // expected groups, when the edit changes them
  };
  // split_line(0, 4, 0.5) cuts " One two" after its fourth character at 0.5 s. Each word goes with
  // its side, and the new line takes the next id, 4. delete_lines takes indexes in any order, and
  // move_meta_line gives the moved line the times of its new place.
  const std::vector<Case> cases = {
      {"times", [](Transcription& d) { return d.set_line_times(1, 1.25, 1.75); },
       R"([[0,0.0,1.0," One two",[" One",0.0],[" two",0.5]],[1,1.25,1.75," Three"],[2,2.0,2.0,"Anna",true],[3,2.0,3.0," Four"]])"},
      {"text", [](Transcription& d) { return d.set_line_text(3, " Five"); },
       R"([[0,0.0,1.0," One two",[" One",0.0],[" two",0.5]],[1,1.0,2.0," Three"],[2,2.0,2.0,"Anna",true],[3,2.0,3.0," Five"]])"},
      {"split", [](Transcription& d) { return d.split_line(0, 4, 0.5); },
       R"([[0,0.0,0.5," One",[" One",0.0]],[4,0.5,1.0," two",[" two",0.5]],[1,1.0,2.0," Three"],[2,2.0,2.0,"Anna",true],[3,2.0,3.0," Four"]])"},
      {"merge", [](Transcription& d) { return d.merge_lines(0, 1); },
       R"([[0,0.0,2.0," One two Three",[" One",0.0],[" two",0.5]],[2,2.0,2.0,"Anna",true],[3,2.0,3.0," Four"]])"},
      {"delete", [](Transcription& d) { return d.delete_lines({3, 0}); },
       R"([[1,1.0,2.0," Three"],[2,2.0,2.0,"Anna",true]])"},
      {"meta", [](Transcription& d) { return d.set_line_meta(1, true, "note"); },
       R"([[0,0.0,1.0," One two",[" One",0.0],[" two",0.5]],[1,1.0,2.0," Three",true],[2,2.0,2.0,"Anna",true],[3,2.0,3.0," Four"]])"},
      {"spoken", [](Transcription& d) { return d.set_line_meta(2, false); },
       R"([[0,0.0,1.0," One two",[" One",0.0],[" two",0.5]],[1,1.0,2.0," Three"],[2,2.0,2.0,"Anna",false],[3,2.0,3.0," Four"]])"},
      {"move", [](Transcription& d) { return d.move_meta_line(2, 0); },
       R"([[2,0.0,0.0,"Anna",true],[0,0.0,1.0," One two",[" One",0.0],[" two",0.5]],[1,1.0,2.0," Three"],[3,2.0,3.0," Four"]])"},
      {"groups", [](Transcription& d) { return d.set_groups(Json::parse(R"({"h": {"name": "H"}})")); },
       nullptr, R"({"h": {"name": "H"}})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto doc = doc_from(dir, "e.transcription.json", kEditFixture);
    const fs::path file = dir / "e.transcription.json";
    // A forced save first puts the baseline on disk in the writer's own form.
    ASSERT_TRUE(doc->save_soon(now_options(true)).saved());
    const Json original = lines_on_disk(file);
    Json expected = original;
    if (c.lines) expected["lines"] = Json::parse(c.lines);
    if (c.groups) expected["groups"] = Json::parse(c.groups);

    // Each edit is saved, undone, saved, redone and saved again. The file must show the edited
    // state, then the original, then the edited state once more, with exactly one step each way.
    ASSERT_TRUE(c.edit(*doc)) << c.name;
    EXPECT_TRUE(doc->is_dirty()) << c.name;
    ASSERT_TRUE(doc->save_soon(now_options()).saved()) << c.name;
    EXPECT_EQ(lines_on_disk(file), expected) << c.name;

    ASSERT_TRUE(doc->undo()) << c.name;
    EXPECT_FALSE(doc->can_undo()) << c.name;
    ASSERT_TRUE(doc->save_soon(now_options()).saved()) << c.name;
    EXPECT_EQ(lines_on_disk(file), original) << c.name;

    ASSERT_TRUE(doc->redo()) << c.name;
    EXPECT_FALSE(doc->can_redo()) << c.name;
    ASSERT_TRUE(doc->save_soon(now_options()).saved()) << c.name;
    EXPECT_EQ(lines_on_disk(file), expected) << c.name;
  }
}

TEST(TranscriptionEdits, RefusedEditsLeaveNoStep) {
  LogCapture log;
  struct Case {
    std::string name;
    std::function<EditResult(Transcription&)> edit;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"start after end", [](Transcription& d) { return d.set_line_times(1, 1.5, 1.2); }, "Start time is after end time."},
      {"before previous end", [](Transcription& d) { return d.set_line_times(1, 0.9, std::nullopt); },
       "Start time is before previous segment's end time."},
      {"after next start", [](Transcription& d) { return d.set_line_times(1, std::nullopt, 2.5); },
       "End time is after next segment's start time."},
      {"no such line", [](Transcription& d) { return d.set_line_text(9, "x"); }, "There is no line 10."},
      {"split outside", [](Transcription& d) { return d.split_line(0, 4, 1.5); }, "The split time must lie inside the line."},
      {"split at the edge", [](Transcription& d) { return d.split_line(0, 0, 0.5); },
       "There is no text on one side of the split."},
      {"split a meta line", [](Transcription& d) { return d.split_line(2, 1, 2.0); }, "Only spoken lines can be split."},
      {"merge across a meta line", [](Transcription& d) { return d.merge_lines(1, 3); }, "These lines cannot be merged."},
      {"move a spoken line", [](Transcription& d) { return d.move_meta_line(1, 0); }, "Only meta lines can be moved."},
      {"unknown category", [](Transcription& d) { return d.set_line_meta(1, true, "music"); }, "Unknown category \"music\"."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto doc = doc_from(dir, "e.transcription.json", kEditFixture);
    const Json before = doc->to_dict();
    // A refused edit gives a falsy result carrying the message. The record is left untouched, with
    // no undo step and no dirty flag.
    const EditResult result = c.edit(*doc);
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(result.refusal, c.refusal) << c.name;
    EXPECT_EQ(doc->to_dict(), before) << c.name;
    EXPECT_FALSE(doc->is_dirty()) << c.name;
    EXPECT_FALSE(doc->can_undo()) << c.name;
  }
}

TEST(TranscriptionEdits, HistoryIsBoundedAndEndsWithOtherChanges) {
  auto doc = Transcription::create_unregistered();
  doc->add_segment(Json::parse(R"({"start": 0.0, "end": 1.0, "text": "0"})"));
  // After 250 edits only kUndoSteps can be undone, leaving the text of edit 250 − kUndoSteps.
  for (int i = 1; i <= 250; ++i) ASSERT_TRUE(doc->set_line_text(0, std::to_string(i)));
  int undone = 0;
  while (doc->undo()) ++undone;
  EXPECT_EQ(undone, static_cast<int>(Transcription::kUndoSteps));
  EXPECT_EQ(doc->get_segment(0)->text(), std::to_string(250 - Transcription::kUndoSteps));

  // A new edit drops what could be redone; a line added by a task ends the history.
  ASSERT_TRUE(doc->set_line_text(0, "edited"));
  EXPECT_FALSE(doc->can_redo());
  EXPECT_EQ(doc->undo_name(), "Edit line text");
  // add_segment is not an undoable edit, and it clears the history.
  doc->add_segment(Json::parse(R"({"start": 2.0, "end": 3.0, "text": "job"})"));
  EXPECT_FALSE(doc->can_undo());
}

}  // namespace
}  // namespace vantrel
