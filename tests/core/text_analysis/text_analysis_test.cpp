/*
 * Checks how TextAnalysis groups transcript segments into sentences, mostly by comparing idx
 * lists, where each output segment lists the input positions it absorbed. A table of edge cases
 * runs through process_segments with two taggers: a ScriptedGrammarModel seeded with fixed token
 * strings, and the built-in "en" grammar. Both must yield the same idx lists. Other tests call the
 * static helpers merge_segment, cluster_segment_by_time_diff and cluster_unfinished_sentences
 * directly. Further tests cover device names, model lookup by language or name, language
 * detection, the on-disk cache keyed by settings, and analyse_lines, which reports each phrase by
 * the caller's own line numbers.
 */
#include "core/text_analysis/text_analysis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/json_file.h"
#include "core/logger.h"
#include "log_capture.h"
#include "test_support.h"

namespace vantrel::text_analysis {
namespace {
namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// Builds a segment with only text and times set; idx and words stay at their defaults, so tests
// that call the merge helpers directly set idx themselves.
AnalysisSegment seg(const std::string& text, double start, double end) {
  AnalysisSegment s;
  s.text = text;
  s.start = start;
  s.end = end;
  return s;
}

// Reduces a result to its idx lists so a whole grouping compares in one EXPECT_EQ: {{0, 1}, {2}}
// means inputs 0 and 1 became one segment and input 2 stayed alone.
std::vector<std::vector<std::size_t>> idx_of(const std::vector<AnalysisSegment>& out) {
  std::vector<std::vector<std::size_t>> r;
  for (const auto& s : out) r.push_back(s.idx);
  return r;
}

// Splits on any whitespace, so phrase text can be compared word by word whatever the leading
// spaces or the spaces a merge inserts between segments.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Each row: segments (text with its tokens for the scripted tagger) one
// second apart, and the idx lists that come out.
struct EdgeCase {
  const char* name;
  // First: the segment text; second: the token string handed verbatim to
  // ScriptedGrammarModel::script for that text, written as word/tag tokens.
  std::vector<std::pair<const char*, const char*>> segments;
  // One idx list per output segment, in order; the same lists must come from both taggers.
  std::vector<std::vector<std::size_t>> expected;
};

// Built once on first call and returned by reference; other tests pick rows by position (front()
// for the merge-span test, [2] for the cache test), so reordering rows changes what those tests
// check.
const std::vector<EdgeCase>& edge_cases() {
  static const std::vector<EdgeCase> cases = {
      {"no final punctuation, then a lower-case word",
       {{"We walked along the beach", "^We/PRON walked/VERB along/ADP the/DET beach/NOUN$"},
        {"looking for shells.", "looking/VERB for/ADP shells/NOUN ./PUNCT$"}},
       {{0, 1}}},
      {"a conjunction after a full stop",
       {{"I finished the edit.", "^I/PRON finished/VERB the/DET edit/NOUN ./PUNCT$"},
        {"And then I sent it over.", "^And/CCONJ then/ADV I/PRON sent/VERB it/PRON over/ADP ./PUNCT$"}},
       {{0, 1}}},
      {"an interjection and an adjective are dropped",
       {{"That was the last shot.", "^That/PRON was/AUX the/DET last/ADJ shot/NOUN ./PUNCT$"},
        {"Oh, beautiful!", "^Oh/INTJ ,/PUNCT beautiful/ADJ !/PUNCT$"}},
       {{0}}},
      {"ten minor tokens are dropped",
       {{"That was the last shot.", "^That/PRON was/AUX the/DET last/ADJ shot/NOUN ./PUNCT$"},
        {"Oh wow, really truly absolutely beautiful, amazing!",
         "^Oh/INTJ wow/INTJ ,/PUNCT really/ADV truly/ADV absolutely/ADV beautiful/ADJ ,/PUNCT amazing/ADJ !/PUNCT$"}},
       {{0}}},
      {"eleven tokens are never dropped",
       {{"That was the last shot.", "^That/PRON was/AUX the/DET last/ADJ shot/NOUN ./PUNCT$"},
        {"Oh wow, really truly absolutely beautiful lovely, amazing!",
         "^Oh/INTJ wow/INTJ ,/PUNCT really/ADV truly/ADV absolutely/ADV beautiful/ADJ lovely/ADJ ,/PUNCT "
         "amazing/ADJ !/PUNCT$"}},
       {{0}, {1}}},
      {"capitals after a full stop stay apart",
       {{"We wrapped at six.", "^We/PRON wrapped/VERB at/ADP six/NUM ./PUNCT$"},
        {"NASA called back.", "^NASA/PROPN/ORG called/VERB back/ADV ./PUNCT$"},
        {"I went home.", "^I/PRON went/VERB home/ADV ./PUNCT$"}},
       {{0}, {1}, {2}}},
      {"\"I\" after an unpunctuated end stays apart",
       {{"so we stopped there", "^so/ADV we/PRON stopped/VERB there/ADV$"},
        {"I think it works.", "^I/PRON think/VERB it/PRON works/VERB ./PUNCT$"}},
       {{0}, {1}}},
      {"an acronym that names something continues an unpunctuated end",
       {{"We sent the footage to", "^We/PRON sent/VERB the/DET footage/NOUN to/ADP$"},
        {"NASA for review.", "^NASA/PROPN/ORG for/ADP review/NOUN ./PUNCT$"}},
       {{0, 1}}},
      {"a comma leads on to a capitalised segment",
       {{"When we got to Paris,", "^When/SCONJ we/PRON got/VERB to/ADP Paris/PROPN/GPE ,/PUNCT"},
        {"The rain had stopped.", "^The/DET rain/NOUN had/AUX stopped/VERB ./PUNCT$"}},
       {{0, 1}}},
      {"a lower-case word after a full stop goes on",
       {{"We waited for hours.", "^We/PRON waited/VERB for/ADP hours/NOUN ./PUNCT$"},
        {"then the sun came out.", "then/ADV the/DET sun/NOUN came/VERB out/ADP ./PUNCT$"}},
       {{0, 1}}},
  };
  return cases;
}

// Segment i spans 2i to 2i+1 seconds, leaving a one-second gap before the next. Two segments are
// 0–1 and 2–3, which is why a merge of both must report start 0.0 and end 3.0.
std::vector<AnalysisSegment> segments_of(const EdgeCase& c) {
  std::vector<AnalysisSegment> out;
  for (std::size_t i = 0; i < c.segments.size(); ++i) {
    out.push_back(seg(c.segments[i].first, 2.0 * static_cast<double>(i), 2.0 * static_cast<double>(i) + 1.0));
  }
  return out;
}

// Each row runs twice, once per tagger, on a fresh TextAnalysis; the failure message names the row
// and the tagger so a divergence between them is visible.
TEST(TextAnalysisRules, EdgeCasesWithScriptedAndBuiltInTags) {
  for (const auto& c : edge_cases()) {
    auto scripted = std::make_shared<ScriptedGrammarModel>();
    for (const auto& [text, tokens] : c.segments) scripted->script(text, tokens);
    const std::pair<const char*, GrammarModelPtr> taggers[] = {{"scripted", scripted},
                                                                {"built-in", make_builtin_grammar("en")}};
    for (const auto& [tagger, model] : taggers) {
      TextAnalysis analysis;
      ProcessOptions options;
      options.model = model;
      const auto out = analysis.process_segments(segments_of(c), options);
      EXPECT_EQ(idx_of(out), c.expected) << c.name << " (" << tagger << ")";
    }
  }
}

// Uses the first row: the merged text joins both texts with one space, start comes from the first
// segment (0.0) and end from the second (3.0), and to_json writes idx as a JSON array.
TEST(TextAnalysisRules, MergedSegmentSpansBothAndJoinsTexts) {
  const auto& c = edge_cases().front();
  TextAnalysis analysis;
  ProcessOptions options;
  options.model = make_builtin_grammar("en");
  const auto out = analysis.process_segments(segments_of(c), options);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "We walked along the beach looking for shells.");
  EXPECT_EQ(out[0].start, 0.0);
  EXPECT_EQ(out[0].end, 3.0);
  EXPECT_EQ(out[0].to_json()["idx"], Json::array({0, 1}));
}

// merge_segment logs and changes nothing when the incoming segment lacks text or times (times are
// checked only when timed is true), or when the receiving segment lacks text. With timed false, an
// untimed segment still merges its text and index.
TEST(TextAnalysisRules, MergeRefusesSegmentsWithoutTextOrTimes) {
  LogCapture log;
  struct Case {
    AnalysisSegment segment;
    AnalysisSegment receiving;
    bool timed;
    const char* message;  // empty: merged
  };
  AnalysisSegment untimed;
  untimed.text = "again";
  AnalysisSegment textless = seg("", 1, 2);
  // reset() leaves text with no value at all, unlike seg's empty string, so these cases exercise
  // the missing-text path rather than empty text.
  textless.text.reset();
  const Case cases[] = {
      {untimed, seg("Once", 0, 1), true, "The segment has no start or end time. Cannot perform merge."},
      {seg("again", 1, 2), textless, true, "The receiving segment has no text. Cannot perform merge."},
      {textless, seg("Once", 0, 1), true, "The segment has no text. Cannot perform merge."},
      {untimed, seg("Once", 0, 1), false, ""},
  };
  for (const auto& c : cases) {
    AnalysisSegment receiving = c.receiving;
    // Receiving starts as {0}: a merge appends the passed index 1, giving {0, 1}, while a refused
    // merge must leave exactly {0}.
    receiving.idx = {0};
    TextAnalysis::merge_segment(c.segment, receiving, 1, c.timed);
    // An empty message string marks the case that must merge; its first character is then the
    // terminator.
    if (*c.message) {
      EXPECT_TRUE(log.contains(c.message)) << c.message;
      EXPECT_EQ(receiving.idx, std::vector<std::size_t>{0});
      EXPECT_EQ(receiving.text, c.receiving.text);
    } else {
      EXPECT_EQ(receiving.text, "Once again");
      EXPECT_EQ(receiving.idx, (std::vector<std::size_t>{0, 1}));
      EXPECT_EQ(receiving.end, 1.0);  // the segment had no end to give
    }
  }
}

// When both sides carry word arrays they are concatenated (1 + 1 = 2 entries), and the receiving
// end moves to the incoming end, 2.0.
TEST(TextAnalysisRules, MergeAppendsWordsWhenBothHaveThem) {
  AnalysisSegment a = seg("Hello", 0, 1), b = seg("there", 1, 2);
  a.words = Json::array({Json{{"word", "Hello"}}});
  b.words = Json::array({Json{{"word", "there"}}});
  a.idx = {0};
  TextAnalysis::merge_segment(b, a, 1);
  EXPECT_EQ(a.words.size(), 2u);
  EXPECT_EQ(a.end, 2.0);
}

// The gap is the incoming start minus the last result's end: 1.05 − 1 = 0.05 is under 0.1, so
// "Second take." merges into results[0] and appends idx 1.
TEST(TextAnalysisRules, TimeClusteringMergesCloseSegmentsOnly) {
  LogCapture log;
  std::vector<AnalysisSegment> results{seg("First take.", 0, 1)};
  results[0].idx = {0};
  auto r = TextAnalysis::cluster_segment_by_time_diff(seg("Second take.", 1.05, 2), 1, results, 0.1);
  EXPECT_TRUE(r.merged);
  EXPECT_NEAR(r.time_difference.value_or(-1), 0.05, 1e-9);
  // Measured against end 2.0, set by the previous merge, not the original 1.0: 3 − 2 = 1.0 exceeds
  // 0.1, so no merge.
  r = TextAnalysis::cluster_segment_by_time_diff(seg("Third take.", 3, 4), 2, results, 0.1);
  EXPECT_FALSE(r.merged);
  EXPECT_NEAR(r.time_difference.value_or(-1), 1.0, 1e-9);
  AnalysisSegment untimed;
  untimed.text = "No times";
  // A segment without times gets no time_difference at all and is skipped with a log line.
  r = TextAnalysis::cluster_segment_by_time_diff(untimed, 3, results, 0.1);
  EXPECT_FALSE(r.merged);
  EXPECT_FALSE(r.time_difference);
  EXPECT_TRUE(log.contains("The segment has no text, start or end time. Skipping it."));
  // Neither refused call added anything to results; the helper only merged into the last entry.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].idx, (std::vector<std::size_t>{0, 1}));
}

// With threshold 0.3, "We cut." starts 0.2 s after "We rolled." ends and merges by time. "and
// then" starts 0.5 s after, too far for time, yet still joins the group, giving {0, 1, 2}.
// "nothing happened" follows 5 s later and stays alone.
TEST(TextAnalysisRules, TimeThresholdGatesSentenceClustering) {
  // Full sentences close in time merge by time; a fragment that follows
  // after three seconds or more is not joined by grammar.
  const std::vector<AnalysisSegment> segments{seg("We rolled.", 0, 1), seg("We cut.", 1.2, 2),
                                              seg("and then", 2.5, 3), seg("nothing happened", 8, 9)};
  TextAnalysis analysis;
  ProcessOptions options;
  options.model = make_builtin_grammar("en");
  options.time_difference_threshold = 0.3;
  options.minor_threshold = 0;
  EXPECT_EQ(idx_of(analysis.process_segments(segments, options)),
            (std::vector<std::vector<std::size_t>>{{0, 1, 2}, {3}}));
}

// A whitespace-only segment counts as having no text: it passes through alone as {1}, and the
// unpunctuated "We rolled" is not carried across it to "and cut.". It is logged once as the
// current and once as the previous segment.
TEST(TextAnalysisRules, SegmentsWithoutTextPassThrough) {
  LogCapture log;
  AnalysisSegment empty = seg("   ", 1, 2);
  const std::vector<AnalysisSegment> segments{seg("We rolled", 0, 1), empty, seg("and cut.", 2, 3)};
  TextAnalysis analysis;
  ProcessOptions options;
  options.model = make_builtin_grammar("en");
  const auto out = analysis.process_segments(segments, options);
  EXPECT_EQ(idx_of(out), (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));
  EXPECT_TRUE(log.contains("The segment has no text. Skipping it."));
  EXPECT_TRUE(log.contains("The previous segment has no text. Skipping it."));
  // Called directly with a null model, cluster_unfinished_sentences returns false and logs instead
  // of clustering.
  std::vector<AnalysisSegment> results{segments[0]};
  EXPECT_FALSE(TextAnalysis::cluster_unfinished_sentences(segments[2], 2, results, nullptr));
  EXPECT_TRUE(log.contains("No spaCy model provided. Cannot perform analysis."));
}

// Every key of additional_segment_info appears in every output segment's JSON, checked here on two
// segments that stay apart.
TEST(TextAnalysisRules, AdditionalInfoReachesEverySegment) {
  TextAnalysis analysis;
  ProcessOptions options;
  options.model = make_builtin_grammar("en");
  options.additional_segment_info = Json{{"speaker", "Anna"}};
  const auto out = analysis.process_segments({seg("One.", 0, 1), seg("Two.", 2, 3)}, options);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& s : out) EXPECT_EQ(s.to_json()["speaker"], "Anna");
}

// Torch device names map to a spaCy device: "cpu" to cpu, and "cuda" with or without an index to
// gpu. "mps" and the empty name are logged as invalid and leave spacy_device empty.
TEST(TextAnalysisDevice, DeviceNamesAndGpuPreference) {
  logging::get().set_level(spdlog::level::debug);
  const struct {
    const char* torch;
    std::optional<std::string> device;
  } cases[] = {{"cpu", "cpu"}, {"cuda", "gpu"}, {"cuda:1", "gpu"}, {"mps", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    LogCapture log;
    TextAnalysis analysis(c.torch);
    EXPECT_EQ(analysis.spacy_device(), c.device) << c.torch;
    if (c.device) {
      EXPECT_TRUE(log.contains("Using " + *c.device + " for spaCy whenever possible.")) << c.torch;
    } else {
      EXPECT_TRUE(log.contains(std::string("Invalid torch device name provided: ") + c.torch)) << c.torch;
    }
    // Models still load, without any GPU preference.
    EXPECT_TRUE(analysis.load_spacy_language_model("en")) << c.torch;
  }
}

// Codes longer than two characters are refused before lookup, and each listed language resolves to
// <code>_builtin_rules_sm. "ja" yields an empty list rather than no answer. Loading needs a
// language or a known name, and a failed load leaves the model name empty.
TEST(TextAnalysisModels, ChoosingAndLoadingByLanguageAndName) {
  TextAnalysis analysis;
  {
    LogCapture log;
    // No value at all, distinct from the empty list "ja" returns below.
    EXPECT_FALSE(analysis.get_spacy_models("eng"));
    EXPECT_TRUE(log.contains(
        "Skipping the spaCy model lookup - the provided language code is longer than 2 characters."));
  }
  for (const char* lang : {"en", "de", "fr", "es", "it", "pt", "nl", "ro"}) {
    EXPECT_EQ(analysis.auto_select_model(lang), std::string(lang) + "_builtin_rules_sm") << lang;
  }
  EXPECT_EQ(analysis.get_spacy_models("ja"), std::vector<std::string>{});
  {
    LogCapture log;
    EXPECT_FALSE(analysis.load_spacy_language_model("ja"));
    EXPECT_TRUE(log.contains("Could not find a spaCy model for ja."));
    // No language, no name and no model loaded yet, so the load fails.
    EXPECT_FALSE(analysis.load_spacy_language_model());
    EXPECT_TRUE(log.contains("Could not load the spaCy model. Please specify a language."));
    // An unknown name fails the same way and sets no model name.
    EXPECT_FALSE(analysis.load_spacy_language_model(std::nullopt, "xx_no_such_model"));
    EXPECT_EQ(analysis.get_model_name(), "");
  }
  {
    LogCapture log;
    auto model = analysis.load_spacy_language_model("en");
    ASSERT_TRUE(model);
    EXPECT_TRUE(log.contains("Using spaCy model en_builtin_rules_sm for en."));
    EXPECT_TRUE(log.contains("Text analysis runs on the built-in rule tagger"));
    EXPECT_EQ(analysis.get_model_name(), "en_builtin_rules_sm");
    // No language and no name: the loaded model's name again.
    EXPECT_EQ(analysis.load_spacy_language_model(), model);
  }
  {
    // A spaCy name from older settings is served by its language's tagger.
    LogCapture log;
    // A name beginning "de_" is served by the de tagger, and the substitution is logged.
    auto model = analysis.load_spacy_language_model(std::nullopt, "de_core_news_lg");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->language(), "de");
    EXPECT_TRUE(log.contains("stands in for de_core_news_lg"));
  }
}

// Default options give no model and no language. Detection on this text leads to a ja lookup that
// finds no model, so each segment is returned alone with its text unchanged and last_call_analysed
// reports false.
TEST(TextAnalysisModels, LanguageWithoutWordListsIsNotGuessed) {
  LogCapture log;
  const std::vector<AnalysisSegment> segments{seg("撮影は朝から始まりました", 0, 1), seg("光がきれいでした", 1, 2)};
  TextAnalysis analysis;
  const auto out = analysis.process_segments(segments, {});
  EXPECT_FALSE(analysis.last_call_analysed());
  EXPECT_EQ(idx_of(out), (std::vector<std::vector<std::size_t>>{{0}, {1}}));
  EXPECT_EQ(out[1].text, segments[1].text);
  EXPECT_TRUE(log.contains("Could not find a spaCy model for ja."));
  EXPECT_TRUE(log.contains("No spaCy model provided. Cannot perform analysis."));
  EXPECT_TRUE(log.contains("WARNING: Text analysis skipped"));
}

// No language given: detection picks de and loads de_builtin_rules_sm, and the unpunctuated first
// segment joins the lower-case second into {0, 1}.
TEST(TextAnalysisModels, LanguageIsDetectedWhenNotGiven) {
  TextAnalysis analysis;
  const auto out = analysis.process_segments(
      {seg(" Wir haben die ganze Szene in einer Einstellung gedreht", 0, 2), seg(" weil das Licht ging.", 2, 4)}, {});
  EXPECT_TRUE(analysis.last_call_analysed());
  EXPECT_EQ(analysis.get_model_name(), "de_builtin_rules_sm");
  EXPECT_EQ(idx_of(out), (std::vector<std::vector<std::size_t>>{{0, 1}}));
}

// The first TextAnalysis writes one cache file named analysis_ plus 32 characters. A second
// instance with identical segments and options reads it without calling the model. Changing
// minor_threshold gives a new key, another model call and a second file.
TEST(TextAnalysisCache, SecondCallReadsTheCacheWithoutAnalysing) {
  TempDir dir;
  const auto& c = edge_cases()[2];
  auto scripted = std::make_shared<ScriptedGrammarModel>();
  for (const auto& [text, tokens] : c.segments) scripted->script(text, tokens);
  ProcessOptions options;
  options.model = scripted;
  options.cache_dir = (dir / "cache").string();
  options.lang = "en";

  TextAnalysis first;
  const auto out = first.process_segments(segments_of(c), options);
  // The model must be called at least once here, or the unchanged count checked below would prove
  // nothing.
  EXPECT_GT(scripted->calls(), 0u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "cache")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("analysis_", 0), 0u);
  EXPECT_EQ(name.size(), std::string("analysis_").size() + 32);

  // Snapshot of model calls after the first run; the cached run must leave it unchanged.
  const std::size_t calls = scripted->calls();
  LogCapture log;
  TextAnalysis second;
  const auto again = second.process_segments(segments_of(c), options);
  EXPECT_EQ(scripted->calls(), calls);
  EXPECT_TRUE(log.contains("Using analyzed text from cache " + files[0].string()));
  EXPECT_EQ(idx_of(again), idx_of(out));
  EXPECT_EQ(again[0].text, out[0].text);

  // Other settings are another cache entry.
  options.minor_threshold = 0;
  second.process_segments(segments_of(c), options);
  EXPECT_GT(scripted->calls(), calls);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator{}), 2);
}

// Five damaged forms of the cache file, from broken JSON to an idx pointing past the two inputs.
// Each must be logged as damaged, analysed again to {{0, 1}}, and the file rewritten as a valid
// array.
TEST(TextAnalysisCache, DamagedCacheFileIsRebuilt) {
  TempDir dir;
  ProcessOptions options;
  options.model = make_builtin_grammar("en");
  options.cache_dir = dir.path().string();
  const std::vector<AnalysisSegment> segments{seg("We walked along the beach", 0, 1), seg("looking for shells.", 1, 2)};
  TextAnalysis analysis;
  analysis.process_segments(segments, options);
  // The first run left exactly one file here; later runs with the same inputs and options map to
  // this same file, which the loop overwrites.
  const fs::path file = fs::directory_iterator(dir.path())->path();
  for (const char* damage : {"{not json", "[1, 2]", "{\"text\": \"x\"}", "[{\"text\": \"x\"}]",
                             "[{\"text\": \"x\", \"idx\": [7]}]"}) {
    test::write_file(file, damage);
    LogCapture log;
    const auto out = analysis.process_segments(segments, options);
    EXPECT_TRUE(log.contains("is damaged")) << damage;
    EXPECT_EQ(idx_of(out), (std::vector<std::vector<std::size_t>>{{0, 1}})) << damage;
    auto rewritten = read_json_file(file);
    ASSERT_TRUE(rewritten && rewritten->is_array()) << damage;
    EXPECT_EQ((*rewritten)[0]["idx"], Json::array({0, 1}));
  }
}

// The speech of /work/shared/media/jfk.wav as a recogniser cuts it at its
// pauses (times from the recording's silences).
std::vector<SourceLine> jfk_lines() {
  // Fields are text, start and end in seconds, and the caller's line number; the texts keep their
  // leading space.
  return {{" And so my fellow Americans,", 0.32, 2.12, 0},
          {" ask not", 3.28, 4.30, 1},
          {" what your country can do for you,", 5.42, 7.54, 2},
          {" ask what you can do for your country.", 8.18, 10.98, 3}};
}

// No language given, so result.language reports the detected en. All four lines become one phrase
// from the first start (0.32) to the last end (10.98), and its words equal the lines' words,
// spacing aside.
TEST(TextAnalysisLines, RealSpeechBecomesOneSentenceWithEveryWord) {
  TempDir dir;
  const auto lines = jfk_lines();
  LineAnalysisRequest request;
  request.cache_dir = dir.path().string();
  const auto result = analyse_lines(lines, request);
  EXPECT_TRUE(result.analysed);
  EXPECT_EQ(result.language, "en");
  EXPECT_EQ(result.chosen_model, "en_builtin_rules_sm");
  ASSERT_EQ(result.phrases.size(), 1u);
  EXPECT_EQ(result.phrases[0].lines, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(result.phrases[0].start, 0.32);
  EXPECT_EQ(result.phrases[0].end, 10.98);
  std::string original;
  for (const auto& l : lines) original += l.text + " ";
  EXPECT_EQ(words_of(result.phrases[0].text), words_of(original));
}

// Phrases list the lines' own numbers (4, 7, 9), not their positions 0–2. The first two join as in
// the first edge-case row, and the third stands alone.
TEST(TextAnalysisLines, LineIndexesComeBackAsGiven) {
  // Lines 4, 7 and 9 of a transcription whose other lines are not text.
  const std::vector<SourceLine> lines{{"We walked along the beach", 1, 2, 4},
                                      {"looking for shells.", 2, 3, 7},
                                      {"The tide came in.", 4, 5, 9}};
  LineAnalysisRequest request;
  request.language = "en";
  const auto result = analyse_lines(lines, request);
  EXPECT_FALSE(result.language);  // given, not detected
  ASSERT_EQ(result.phrases.size(), 2u);
  EXPECT_EQ(result.phrases[0].lines, (std::vector<std::size_t>{4, 7}));
  EXPECT_EQ(result.phrases[1].lines, (std::vector<std::size_t>{9}));
}

}  // namespace
}  // namespace vantrel::text_analysis
