#include "core/text_analysis/search_analyzer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/hashing.h"
#include "core/json_file.h"
#include "core/toolkit_ops/transcription.h"
#include "log_capture.h"
#include "test_support.h"

namespace vantrel::text_analysis {
namespace {
namespace fs = std::filesystem;
using search::TextSearch;
using search::TextSearchOptions;
using search::ToolkitSearch;

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

Json segment(int id, double start, double end, const std::string& text) {
  return Json{{"id", id}, {"start", start}, {"end", end}, {"text", text}};
}

// A search engine with the analysis step and settings kept in memory.
struct Engine {
  Json settings = Json::object();
  std::shared_ptr<ToolkitSearch> engine;
  Engine() {
    ToolkitSearch::Options o;
    o.get_setting = [this](const std::string& n, const Json& d) {
      if (!settings.contains(n)) settings[n] = d;
      return settings[n];
    };
    o.save_setting = [this](const std::string& n, const Json& v) { settings[n] = v; };
    o.analyzer = make_search_analyzer();
    engine = std::make_shared<ToolkitSearch>(o);
  }
  // A fresh item for the files each time (as after a restart).
  std::shared_ptr<TextSearch> item(const std::string& file, bool use_analyzer, const std::string& fresh) {
    TextSearchOptions o;
    o.search_file_paths = {file};
    o.use_analyzer = use_analyzer;
    o.search_file_path_id = md5_hex(fresh + file);
    return TextSearch::get(engine, o);
  }
};

// The speech of /work/shared/media: jfk.wav cut at its pauses as a recogniser
// cuts it, then a second speaker's lines in the same interview.
Json interview_segments() {
  return Json::array({segment(0, 0.32, 2.12, " And so my fellow Americans,"),
                      segment(1, 3.28, 4.30, " ask not"),
                      segment(2, 5.42, 7.54, " what your country can do for you,"),
                      segment(3, 8.18, 10.98, " ask what you can do for your country."),
                      segment(4, 12.0, 13.5, " We recorded that line in the studio."),
                      segment(5, 13.6, 15.2, " And we kept the first take."),
                      segment(6, 16.0, 17.1, " The second take was slower"),
                      segment(7, 17.2, 18.0, " but it felt right.")});
}

TEST(SearchAnalyzer, CorpusOfRealSpeechGetsFewerLongerPhrasesAndReusesTheCache) {
  test::TempDir dir;
  const fs::path file = dir / "jfk.transcription.json";
  const Json segments = interview_segments();
  ASSERT_TRUE(write_json_file(file, Json{{"name", "JFK"}, {"segments", segments}}, 4));
  Engine engine;

  auto plain = engine.item(file.string(), false, "plain");
  ASSERT_TRUE(plain->prepare_search_corpus().value_or(false));
  auto analysed = engine.item(file.string(), true, "first");
  ASSERT_TRUE(analysed->prepare_search_corpus().value_or(false));

  // The analysis merged the fragments: its cache holds fewer, longer records.
  const fs::path cache_dir = dir / "cache";
  std::vector<fs::path> cache_files;
  for (const auto& e : fs::directory_iterator(cache_dir)) {
    if (e.path().filename().string().rfind("analysis_", 0) == 0) cache_files.push_back(e.path());
  }
  ASSERT_EQ(cache_files.size(), 1u);
  const auto merged = read_json_file(cache_files[0]);
  ASSERT_TRUE(merged && merged->is_array());
  EXPECT_EQ(merged->size(), 3u);
  std::vector<std::string> merged_words;
  for (const auto& r : *merged) {
    for (auto& w : words_of(r["text"].get<std::string>())) merged_words.push_back(w);
  }
  std::vector<std::string> original_words;
  for (const auto& s : segments) {
    for (auto& w : words_of(s["text"].get<std::string>())) original_words.push_back(w);
  }
  EXPECT_EQ(merged_words, original_words);
  EXPECT_EQ((*merged)[0]["idx"], Json::array({0, 1, 2, 3}));
  EXPECT_EQ((*merged)[1]["idx"], Json::array({4, 5}));
  EXPECT_EQ((*merged)[2]["idx"], Json::array({6, 7}));

  // The corpus: every word once, in order, and every line accounted for.
  const auto phrases = analysed->search_corpus_phrases();
  std::vector<std::string> corpus_words;
  std::vector<int> lines;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const auto source = analysed->source_of(i);
    if (!source || source->type != "transcription") continue;
    for (auto& w : words_of(phrases[i])) corpus_words.push_back(w);
    lines.insert(lines.end(), source->all_lines.begin(), source->all_lines.end());
  }
  EXPECT_EQ(corpus_words, original_words);
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Without the analysis the full stop before "And" closes a phrase.
  EXPECT_EQ(plain->corpus_size(), 4u);
  EXPECT_EQ(analysed->corpus_size(), 3u);
  ASSERT_GE(phrases.size(), 1u);
  EXPECT_EQ(analysed->source_of(0)->start, 0.32);

  // The language was detected and the chosen model remembered for it.
  EXPECT_EQ(engine.settings["spacy_models_per_language"], (Json{{"en", "en_builtin_rules_sm"}}));
  auto transcription = Transcription::open(file.string());
  ASSERT_TRUE(transcription);
  transcription->flush_pending_save();
  EXPECT_EQ(transcription->get("language").value_or(Json()), "en");

  // A later item on the same file reads the analysis from the cache.
  const auto written = fs::last_write_time(cache_files[0]);
  test::LogCapture log;
  auto again = engine.item(file.string(), true, "second");
  ASSERT_TRUE(again->prepare_search_corpus().value_or(false));
  EXPECT_TRUE(log.contains("Using analyzed text from cache " + cache_files[0].string()));
  EXPECT_EQ(fs::last_write_time(cache_files[0]), written);
  EXPECT_EQ(again->search_corpus_phrases(), phrases);
}

TEST(SearchAnalyzer, LanguageWithoutTaggerIndexesTheSegmentsAsTheyAre) {
  const Json records = Json::array({segment(0, 0, 1, "撮影は朝から始まりました"), segment(1, 1, 2, "光がきれいでした")});
  search::AnalysisRequest request;
  const auto result = make_search_analyzer()(records, request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->language, "ja");
  EXPECT_FALSE(result->chosen_model);
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_EQ(result->segments[1]["idx"], Json::array({1}));
  EXPECT_EQ(result->segments[1]["text"], "光がきれいでした");
}

}  // namespace
}  // namespace vantrel::text_analysis
