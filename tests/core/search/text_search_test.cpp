#include "core/search/text_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bag_of_words_embedder.h"
#include "core/hashing.h"
#include "core/json_file.h"
#include "log_capture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::Json;
using vantrel::write_json_file;
using vantrel::search::CacheHeader;
using vantrel::search::SearchResult;
using vantrel::search::TextEmbedder;
using vantrel::search::TextSearch;
using vantrel::search::TextSearchOptions;
using vantrel::search::ToolkitSearch;
using vantrel::test::BagOfWordsEmbedder;
using vantrel::test::Forward;
using vantrel::test::LogCapture;
using vantrel::test::TempDir;
using vantrel::test::write_file;

namespace {

// Hands the search a view of one shared stand-in, so the test can count calls.

struct Engine {
  std::shared_ptr<BagOfWordsEmbedder> model = std::make_shared<BagOfWordsEmbedder>();
  std::shared_ptr<BagOfWordsEmbedder> wide = std::make_shared<BagOfWordsEmbedder>("wide-model", 512);
  Json settings = Json::object();
  // Every model name passed to the loader, in order.
  std::vector<std::string> loads;
  std::shared_ptr<ToolkitSearch> engine;

  Engine() {
    ToolkitSearch::Options o;
    // Stores the default on first read, so e.settings shows every setting the engine asked for.
    o.get_setting = [this](const std::string& n, const Json& d) {
      if (!settings.contains(n)) settings[n] = d;
      return settings[n];
    };
    o.save_setting = [this](const std::string& n, const Json& v) { settings[n] = v; };
    o.default_model_name = "bag-of-words";
    // Unknown names set the error text and return null.
    o.load_embedder = [this](const std::string& name, std::string* error) -> std::unique_ptr<TextEmbedder> {
      loads.push_back(name);
      if (name == "bag-of-words") return std::make_unique<Forward>(model);
      if (name == "wide-model") return std::make_unique<Forward>(wide);
      *error = "no such model";
      return nullptr;
    };
    engine = std::make_shared<ToolkitSearch>(o);
  }
  // A fresh item on the files (a new identity stands for a new process).
  std::shared_ptr<TextSearch> item(const std::vector<std::string>& files, const std::string& fresh_id = "") {
    TextSearchOptions o;
    o.search_file_paths = files;
    // A non-empty fresh_id gives the item an id of its own. Tests use this to get an item that has
    // encoded nothing yet, while the files stay the same.
    if (!fresh_id.empty()) o.search_file_path_id = vantrel::md5_hex(fresh_id + files.front());
    return TextSearch::get(engine, o);
  }
};

// One transcription segment in the shape the corpus reader expects.
Json segment(int id, double start, double end, const std::string& text) {
  return Json{{"id", id}, {"start", start}, {"end", end}, {"text", text}};
}

// Three interviews, a text file and a project with markers.
struct Session {
  TempDir dir;
  std::vector<std::string> files;

  // Anna has a name, fps, start timecode, three segments and a transcript group. Ben has no fps or
  // timecode, and Cleo has no name. The project has three markers, one with name and note both
  // empty.
  Session() {
    write_json_file(dir / "anna.transcription.json",
                    Json{{"name", "Anna interview"},
                         {"timeline_fps", 24},
                         {"timeline_start_tc", "01:00:00:00"},
                         {"segments", Json::array({segment(1, 1.0, 2.0, " When I think of my father"),
                                                   segment(2, 2.0, 4.0, " he built boats by the river."),
                                                   segment(3, 5.0, 6.0, " The winters were long")})},
                         {"transcript_groups",
                          Json{{"family1", Json{{"name", "Family"}, {"notes", "father and boats"}}}}}},
                    4);
    write_json_file(dir / "ben.transcription.json",
                    Json{{"name", "Ben"},
                         {"segments", Json::array({segment(1, 0.5, 2.0, "I moved to the city for work."),
                                                   segment(2, 62.25, 64.0, "The train was always late!")})}},
                    4);
    write_json_file(dir / "cleo.transcription.json",
                    Json{{"segments", Json::array({segment(1, 3.0, 4.0, "Music saved my life.")})}}, 4);
    write_file(dir / "notes.txt", "Ok. Fishing with grandfather on the lake? Yes\n\nThe storm came in the night.");
    write_json_file(dir / "project.json",
                    Json{{"name", "Doc Project"},
                         {"timelines",
                          Json{{"Edit 1",
                                Json{{"timeline_fps", 25},
                                     {"timeline_start_tc", "10:00:00:00"},
                                     {"markers", Json{{"250", Json{{"name", "Storm scene"}, {"note", "thunder over the lake"}}},
                                                      {"500", Json{{"name", ""}, {"note", "drone shot of the city"}}},
                                                      {"750", Json{{"name", ""}, {"note", ""}}}}}}}}}},
                    3);
    for (auto name : {"anna.transcription.json", "ben.transcription.json", "cleo.transcription.json", "notes.txt",
                      "project.json"})
      files.push_back((dir / name).string());
    // Sorted, so the corpus follows path order: anna, ben, cleo, notes, project.
    std::sort(files.begin(), files.end());
  }
};

// Returns a pointer into results, valid only while that vector lives; null if no result has the
// type.
const SearchResult* first_of_type(const std::vector<SearchResult>& results, const std::string& type) {
  for (const auto& r : results)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace

TEST(SearchFiles, FilterSortsDropsDuplicatesAndHiddenFolders) {
  TempDir dir;
  for (auto name : {"b.txt", "a.transcription.json", "clip.mov", ".hidden/x.txt", ".hidden/sub/y.txt", "p/project.json"}) {
    fs::create_directories((dir / name).parent_path());
    write_file(dir / name, "x");
  }
  // Walking the folder keeps the .txt, .transcription.json and project.json files in sorted order
  // and drops clip.mov. Of the two files under .hidden, only the one in sub is kept.
  auto walked = vantrel::search::filter_file_paths({dir.path().string()});
  EXPECT_EQ(walked, (std::vector<std::string>{(dir / ".hidden/sub/y.txt").string(), (dir / "a.transcription.json").string(),
                                              (dir / "b.txt").string(), (dir / "p/project.json").string()}));
  const std::string a = (dir / "a.transcription.json").string(), b = (dir / "b.txt").string();
  // An explicit list loses its duplicate, the unsupported .mov and the missing file, and comes
  // back sorted.
  auto listed = vantrel::search::filter_file_paths({b, a, b, (dir / "clip.mov").string(), (dir / "gone.txt").string()});
  EXPECT_EQ(listed, (std::vector<std::string>{a, b}));
  // The id is the MD5 of the sorted paths joined with "__".
  EXPECT_EQ(vantrel::search::get_search_file_path_id(listed), vantrel::md5_hex(a + "__" + b));
  // An empty list gets a different id on each call.
  EXPECT_NE(vantrel::search::get_search_file_path_id({}), vantrel::search::get_search_file_path_id({}));
  // Two files of one byte each.
  EXPECT_EQ(vantrel::search::calculate_total_file_size(listed), 2u);
}

// A leading "[n]" or "[semantic, n]" sets the count, and a count that is not a number falls back
// to 5. Bars split the query into several. In "[2] a [7] | b" the first group wins and the later
// one is removed. A blank query gives one empty query. The type stays "semantic" even for
// "[keyword]".
TEST(SearchQuerySyntax, BracketGroupsAndBars) {
  struct Case {
    std::string query;
    std::vector<std::string> queries;
    std::size_t count;
  } cases[] = {
      {"[10] about life events", {"about life events"}, 10},
      {"about [semantic, 3] life", {"about  life"}, 3},
      {"[semantic,x] family", {"family"}, 5},
      {"[keyword] family", {"family"}, 5},
      {"about life events | about family", {"about life events", "about family"}, 5},
      {"[2] a [7] | b", {"a", "b"}, 2},
      {"   ", {""}, 5},
  };
  for (const auto& c : cases) {
    auto q = vantrel::search::prepare_search_query(c.query);
    EXPECT_EQ(q.queries, c.queries) << c.query;
    EXPECT_EQ(q.max_results, c.count) << c.query;
    EXPECT_EQ(q.search_type, "semantic") << c.query;
  }
}

// Anna's first two segments join into one phrase, and the group gives "name: notes". Text-file
// pieces lose their end marks, and "Ok" is dropped. A marker gives its name, a newline and a
// space, then its note; the marker with neither is dropped.
TEST(SearchCorpus, PhrasesAndSourcesOfEveryKind) {
  Session s;
  Engine e;
  // A text file beside its transcription adds nothing.
  write_file(s.dir / "ben.txt", "This would duplicate Ben.");
  auto files = s.files;
  files.push_back((s.dir / "ben.txt").string());
  std::sort(files.begin(), files.end());
  auto item = e.item(files);
  // The first call builds the corpus and returns true; a second call finds it ready and returns
  // false.
  ASSERT_EQ(item->prepare_search_corpus(), std::optional<bool>(true));
  EXPECT_EQ(item->prepare_search_corpus(), std::optional<bool>(false));
  EXPECT_EQ(item->search_corpus_phrases(),
            (std::vector<std::string>{"When I think of my father he built boats by the river.", "The winters were long",
                                      "Family: father and boats", "I moved to the city for work.",
                                      "The train was always late!", "Music saved my life.",
                                      "Fishing with grandfather on the lake", "Yes", "The storm came in the night",
                                      "Storm scene\n thunder over the lake", " drone shot of the city"}));
  auto anna = item->source_of(0);
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->type, "transcription");
  EXPECT_EQ(anna->name, "Anna interview");
  // The joined phrase keeps the ids of both segments it came from.
  EXPECT_EQ(anna->all_lines, (std::vector<int>{1, 2}));
  EXPECT_EQ(anna->segment_index, 0u);
  EXPECT_DOUBLE_EQ(anna->start, 1.0);
  // Start 01:00:00:00 plus 1.0 s at 24 fps gives 01:00:01:00.
  EXPECT_EQ(anna->timecode, std::optional<std::string>("01:00:01:00"));
  EXPECT_EQ(item->source_of(1)->all_lines, (std::vector<int>{3}));
  EXPECT_EQ(item->source_of(2)->type, "transcript_group");
  EXPECT_EQ(item->source_of(2)->group_name, "family1");
  // Ben's file has no fps or start timecode, so its sources have no timecode.
  EXPECT_FALSE(item->source_of(4)->timecode);
  EXPECT_EQ(item->source_of(5)->name, "cleo");  // no name: the file's base name
  // "Ok" is too short but still counts as piece 0.
  EXPECT_EQ(item->source_of(6)->phrase_index, 1u);
  EXPECT_EQ(item->source_of(7)->phrase_index, 2u);
  EXPECT_EQ(item->source_of(8)->phrase_index, 3u);
  auto marker = item->source_of(9);
  EXPECT_EQ(marker->type, "marker");
  EXPECT_EQ(marker->timeline, "Edit 1");
  EXPECT_EQ(marker->project, "Doc Project");
  EXPECT_EQ(marker->marker_index, "250");
  EXPECT_EQ(marker->timeline_fps, Json(25));
  EXPECT_EQ(marker->timeline_start_tc, std::optional<std::string>("10:00:00:00"));
}

TEST(SearchCorpus, TextSplitKeepsPiecesLongerThanTheMinimum) {
  TempDir dir;
  // "Hi" and "No" are too short and dropped; "Yes" stays and is counted as piece 1.
  write_file(dir / "t.txt", "Hi. Yes? No");
  Engine e;
  auto item = e.item({(dir / "t.txt").string()});
  item->prepare_search_corpus();
  EXPECT_EQ(item->search_corpus_phrases(), std::vector<std::string>{"Yes"});
  EXPECT_EQ(item->source_of(0)->phrase_index, 1u);
}

TEST(SearchCorpus, BadFilesAreSkippedOrFailThePreparation) {
  TempDir dir;
  LogCapture log;
  // A transcription without segments is skipped with a log line. A project with no timelines is
  // reported with a log line that names the project file. The text file still gives its phrase.
  write_json_file(dir / "bad.transcription.json", Json{{"text", "no segments"}}, 4);
  write_json_file(dir / "project.json", Json{{"timelines", Json::object()}}, 3);
  write_file(dir / "ok.txt", "A sentence that stays.");
  Engine e;
  auto item = e.item({(dir / "bad.transcription.json").string(), (dir / "ok.txt").string(),
                      (dir / "project.json").string()});
  item->prepare_search_corpus();
  EXPECT_EQ(item->search_corpus_phrases(), std::vector<std::string>{"A sentence that stays"});
  EXPECT_TRUE(log.contains("is not in the right format. Skipping."));
  EXPECT_TRUE(log.contains("Project file"));

  // A lone 0xE9 byte is not valid UTF-8, so preparing this corpus throws and leaves the item
  // unprepared.
  write_file(dir / "latin1.txt", std::string("caf\xe9 au lait. Encore."));
  auto broken = e.item({(dir / "latin1.txt").string()});
  EXPECT_THROW(broken->prepare_search_corpus(), std::runtime_error);
  EXPECT_FALSE(broken->prepared());
  // A search on it answers nothing rather than failing.
  EXPECT_TRUE(broken->search("coffee")->first.empty());
}

TEST(SemanticSearch, SessionWithEveryResultType) {
  Session s;
  Engine e;
  auto item = e.item(s.files);
  // Four bar-separated queries with one result each give four results in query order.
  auto [results, top_k] = *item->search("[semantic,1] father boats | storm lake | drone city | grandfather fishing");
  EXPECT_EQ(top_k, 1u);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].search_term, "father boats");
  // Word overlap decides: the group phrase is shortest around both words.
  EXPECT_EQ(results[0].type, "transcript_group");
  EXPECT_EQ(results[0].group_name, "family1");
  EXPECT_EQ(results[0].name, "Anna interview");
  EXPECT_EQ(results[1].type, "marker");
  EXPECT_EQ(results[1].search_term, "storm lake");
  EXPECT_EQ(results[2].marker_index, "500");
  EXPECT_EQ(results[3].type, "text");
  EXPECT_EQ(results[3].file_path, (s.dir / "notes.txt").string());

  // Three results for the full sentence; the transcription line is among them.
  auto more = item->search("[3] he built boats by the river")->first;
  ASSERT_EQ(more.size(), 3u);
  const SearchResult* line = first_of_type(more, "transcription");
  ASSERT_NE(line, nullptr);
  // idx is the phrase's position in the corpus; line_no is the first id in all_lines.
  EXPECT_EQ(line->idx, 0u);
  EXPECT_EQ(line->line_no(), 1u);
  EXPECT_EQ(line->all_lines, (std::vector<int>{1, 2}));
  EXPECT_DOUBLE_EQ(line->transcript_time, 1.0);
  EXPECT_EQ(line->timecode, std::optional<std::string>("01:00:01:00"));
  EXPECT_GT(line->score, more.back().score);
  Json record = line->to_json();
  // The JSON record of a transcription result carries all these keys.
  for (auto key : {"search_term", "transcription_file_path", "name", "idx", "segment_index", "line_no", "all_lines",
                   "transcript_time", "timecode", "score", "text"})
    EXPECT_TRUE(record.contains(key)) << key;
  EXPECT_EQ(results[1].to_json()["timeline_start_tc"], "10:00:00:00");

  // More results than phrases: every phrase once.
  EXPECT_EQ(item->search("[50] anything")->second, item->corpus_size());
  // A query that is only a bracket group leaves nothing to search and gives no results.
  EXPECT_TRUE(item->search("[5]")->first.empty());
}

TEST(SemanticSearch, CacheIsWrittenOnceReusedAndReplacedWhenFilesChange) {
  Session s;
  Engine e;
  auto first = e.item(s.files);
  first->search("father");
  const auto corpus_calls = e.model->texts_seen.load();
  // The first search encodes every phrase and then the query.
  EXPECT_EQ(corpus_calls, first->corpus_size() + 1);  // phrases, then the query
  auto cache = first->corpus_cache_file_path();
  ASSERT_TRUE(cache);
  EXPECT_EQ(fs::path(*cache).parent_path(), s.dir / "cache");
  EXPECT_TRUE(fs::exists(*cache));
  // The sidecar file beside the cache lists the paths the cache was built from.
  EXPECT_EQ(vantrel::read_json_file(*cache + ".json").value(), Json(s.files));
  const auto written = fs::last_write_time(*cache);

  // The same item searches again without encoding its corpus.
  first->search("boats");
  // Only the new query was encoded.
  EXPECT_EQ(e.model->texts_seen.load(), corpus_calls + 1);
  // A new item on the same files (as after a restart) loads the file.
  auto again = e.item(s.files, "restart");
  auto results = again->search("father")->first;
  // A new item reads the cache file and encodes only its query.
  EXPECT_EQ(e.model->texts_seen.load(), corpus_calls + 2);
  EXPECT_EQ(again->encoded_text_count(), 0u);
  EXPECT_FALSE(results.empty());
  // Only requires the cache file not to be older than before.
  EXPECT_GE(fs::last_write_time(*cache), written);

  // A changed file gives other phrases: a new cache beside the old one.
  write_file(s.dir / "notes.txt", "A completely different note.");
  // Changed text gives other phrases, so a new cache file is written beside the old one, which
  // stays.
  auto changed = e.item(s.files, "changed");
  changed->search("father");
  EXPECT_GT(changed->encoded_text_count(), 0u);
  EXPECT_NE(changed->corpus_cache_file_path(), cache);
  EXPECT_TRUE(fs::exists(*changed->corpus_cache_file_path()));
  EXPECT_TRUE(fs::exists(*cache));
}

TEST(SemanticSearch, DamagedCacheFilesAreRebuiltWithAWarning) {
  struct Damage {
    std::string what;
    std::function<void(const std::string& path)> apply;
  } damages[] = {
      {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 7); }},
      {"garbage", [](const std::string& p) { write_file(p, "not a matrix"); }},
      {"empty", [](const std::string& p) { write_file(p, ""); }},
      {"wrong dims",
       [](const std::string& p) {
         // A valid file written for the same phrases at another width.
         std::string error;
         auto header = CacheHeader{"bag-of-words", "", 0, 0, Json::array()};
         std::ifstream in(p, std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(in)), {});
         // As this layout is read here, a native-endian 32-bit header length sits at byte 8 and
         // the JSON header follows from byte 12.
         auto len = *reinterpret_cast<const std::uint32_t*>(bytes.data() + 8);
         auto head = Json::parse(bytes.substr(12, len));
         // Keeps the real corpus hash and row count but writes width 8, so only the width
         // disagrees with the 256-wide model.
         header.corpus_hash = head["corpus_hash"];
         vantrel::search::EmbeddingMatrix m;
         m.rows = head["rows"];
         m.dims = 8;
         m.values.assign(m.rows * m.dims, 0.5f);
         header.rows = m.rows;
         header.dims = 8;
         ASSERT_TRUE(vantrel::search::write_embedding_cache(p, header, m, &error)) << error;
       }},
  };
  // Each kind of damage runs on its own session and engine.
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    Session s;
    Engine e;
    e.item(s.files)->search("father");
    // Path of the cache file written by the search just above.
    auto cache = *e.item(s.files)->corpus_cache_file_path();
    damage.apply(cache);
    LogCapture log;
    // A fresh id, so this item must load the damaged file from disk.
    auto fresh = e.item(s.files, damage.what);
    auto results = fresh->search("father")->first;
    EXPECT_FALSE(results.empty());
    EXPECT_TRUE(log.contains("Could not load encoded search corpus from file")) << damage.what;
    // Rebuilt, not read: a second query must not claim the cache was used.
    fresh->search("boats");
    EXPECT_FALSE(log.contains("Using search corpus embeddings from cache.")) << damage.what;
    // After the failed load every phrase was encoded again.
    EXPECT_EQ(fresh->encoded_text_count(), fresh->corpus_size());
    // The rebuilt file is sound again.
    std::string error;
    // Passes on a clean read or on the "made for other phrases" error alone; any other error, such
    // as a width or format problem, fails.
    EXPECT_TRUE(vantrel::search::read_embedding_cache(
        cache, CacheHeader{"bag-of-words", "", fresh->corpus_size(), 256, Json::array()}, &error) ||
                error == "made for other phrases")
        << error;
    auto third = e.item(s.files, damage.what + "again");
    third->search("father");
    // A third fresh item reads the rebuilt file and encodes no phrases.
    EXPECT_EQ(third->encoded_text_count(), 0u);
  }
}

TEST(SemanticSearch, ModelChangeWritesASecondCacheAndBadModelsFailCleanly) {
  Session s;
  Engine e;
  auto item = e.item(s.files);
  item->search("father");
  auto first_cache = *item->corpus_cache_file_path();
  std::string error;
  // Loading a model records it as downloaded in the settings.
  ASSERT_TRUE(item->load_model("wide-model", &error)) << error;
  EXPECT_EQ(e.settings["s_semantic_search_model_downloaded_wide-model"], Json(true));
  item->search("father");
  auto second_cache = *item->corpus_cache_file_path();
  // Each model gets its own cache file, and the first one is kept.
  EXPECT_NE(first_cache, second_cache);
  EXPECT_TRUE(fs::exists(first_cache));
  EXPECT_TRUE(fs::exists(second_cache));

  LogCapture log;
  // A failed load keeps the error text and takes the requested name, but leaves no model loaded.
  // Searches then return nothing and log that the model is not loaded.
  EXPECT_FALSE(item->load_model("missing-model", &error));
  EXPECT_EQ(error, "no such model");
  EXPECT_EQ(item->model_name(), "missing-model");
  EXPECT_FALSE(item->model_loaded());
  EXPECT_TRUE(item->search("father")->first.empty());
  EXPECT_TRUE(log.contains("Search model not loaded."));
}

TEST(SemanticSearch, EncodingSortsByLengthAndKeepsInputOrder) {
  BagOfWordsEmbedder model;
  std::vector<std::string> texts;
  // Lengths cycle from 1 to 13 letters, so sorting by length reorders the 70 texts.
  for (int i = 0; i < 70; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 13 + 1), 'a') + " w" + std::to_string(i));
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  auto m = vantrel::search::encode_texts(model, texts, 32, [&](std::size_t p, std::size_t t) {
    seen.emplace_back(p, t);
    return true;
  });
  ASSERT_TRUE(m);
  // Batches of 32 leave 6 for the last.
  EXPECT_EQ(model.batch_sizes, (std::vector<std::size_t>{32, 32, 6}));
  // The callback runs before each batch with the count done so far and the total.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 70}, {32, 70}, {64, 70}}));
  // Each output row equals that text encoded alone, so sorting by length does not change the
  // output order.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto one = model.encode_batch({texts[i]});
    EXPECT_EQ(std::vector<float>(m->row(i), m->row(i) + m->dims), one.values) << i;
  }
  // The callback returns false at 32 done, which stops encoding and gives no matrix.
  auto stopped = vantrel::search::encode_texts(model, texts, 32, [](std::size_t p, std::size_t) { return p < 32; });
  EXPECT_FALSE(stopped);
}
