// The headless search tool: indexing writes the application's cache file,
// queries answer the result records best first, failures exit non-zero with
// the reason. Runs the real program on the tiny random-weight sentence model.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "models/sentence_embedding.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

fs::path tool() { return test::binary_dir() / "src" / "vantrel-search"; }
// A small random-weight sentence model kept in the source tree.
fs::path tiny_model() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "sentence-distilbert-random"; }

// `env` sets HOME so the tool's settings and user data come from the given temporary folder.
ProcessResult run_tool(const fs::path& home, std::vector<std::string> args) {
  std::vector<std::string> argv = {"env", "HOME=" + home.string(), tool().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout = std::chrono::minutes(2);
  return run_process(argv, o);
}

// Collects the .pkl files in the folder's cache subfolder. The error_code overload makes a missing
// cache folder give an empty list instead of throwing.
std::vector<fs::path> cache_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder / "cache", ec))
    if (e.path().extension() == ".pkl") out.push_back(e.path());
  return out;
}

TEST(VantrelSearchTool, IndexThenQueryFromTheSameCache) {
  test::TempDir home, files;
  // The text has two paragraphs, and the project holds one timeline marker named "Boat yard", so
  // both text and marker records can come back.
  test::write_file(files / "notes.txt", "My father built boats. The storm came at night.\n\nWe moved to the city.");
  write_json_file(files / "project.json",
                  Json{{"name", "Doc"},
                       {"timelines", Json{{"Edit", Json{{"markers", Json{{"10", Json{{"name", "Boat yard"}}}}}}}}}},
                  3);
  auto indexed = run_tool(home.path(), {"index", files.path().string(), "--model", tiny_model().string()});
  ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
  auto caches = cache_files(files.path());
  ASSERT_EQ(caches.size(), 1u);
  // The tool reports the cache path it wrote on stdout.
  EXPECT_NE(indexed.out.find(caches[0].string()), std::string::npos) << indexed.out;
  const auto written = fs::last_write_time(caches[0]);

  const fs::path json = files / "results.json";
  // The query names both files and two terms split by "|". The four records, with "city" first at
  // index 2, bear out two results per term under "[2]".
  auto queried = run_tool(home.path(), {"query", (files / "notes.txt").string(), (files / "project.json").string(),
                                        "[2] boats | city", "--model", tiny_model().string(), "--json", json.string()});
  ASSERT_EQ(queried.exit_code, 0) << queried.err;
  // The index was reused: nothing was encoded again.
  EXPECT_EQ(queried.err.find("Indexing"), std::string::npos) << queried.err;
  EXPECT_EQ(cache_files(files.path()).size(), 1u);
  // Reusing the cache may touch or rewrite the file, but it must remain the same single file.
  EXPECT_GE(fs::last_write_time(caches[0]), written);
  auto records = read_json_file(json);
  ASSERT_TRUE(records && records->is_array());
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[0]["search_term"], "boats");
  EXPECT_EQ((*records)[2]["search_term"], "city");
  // Within a term, records are ordered by score, best first.
  EXPECT_GE((*records)[0]["score"].get<double>(), (*records)[1]["score"].get<double>());
  for (const auto& r : *records) EXPECT_TRUE(r["type"] == "text" || r["type"] == "marker") << r.dump();
}

// The vectors of a cache file, as its header says they are laid out.
std::vector<float> cached_vectors(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  // A file too short for the fixed 12-byte prefix gives no vectors.
  if (bytes.size() < 12) return {};
  uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 8, 4);
  // A header length that runs past the end of the file also gives no vectors.
  if (bytes.size() < 12 + length) return {};
  // Integer division drops any trailing bytes that do not fill a whole float.
  std::vector<float> values((bytes.size() - 12 - length) / 4);
  std::memcpy(values.data(), bytes.data() + 12 + length, values.size() * 4);
  return values;
}

// The phrase vector the library gives in float32 is what the tool writes
// with --precision float32, whatever the app-wide setting says; bfloat16
// gives other vectors.
TEST(VantrelSearchTool, Float32ReproducesTheLibrarysVectorsExactly) {
  const std::string phrase = "My father built boats on the river.";
  models::SentenceEmbeddingOptions o;
  o.precision = models::ComputePrecision::Float32;
  // The reference vector comes straight from the library in float32, with no settings file
  // involved.
  auto model = models::SentenceEmbeddingModel::load(tiny_model(), o);
  ASSERT_TRUE(model);
  const search::EmbeddingMatrix library = model->encode({phrase});

  struct Case {
    std::string setting;
    std::string flag;
    bool same;
  } cases[] = {{"bfloat16", "float32", true}, {"float32", "", true}, {"float32", "bfloat16", false}};
  for (const auto& c : cases) {
    test::TempDir home, files;
    fs::create_directories(home / "Vantrel");
    // Only the precision is set, so the tool's other settings keep their defaults.
    test::write_file(home / "Vantrel" / "config.json", Json{{"compute_precision", c.setting}}.dump());
    test::write_file(files / "notes.txt", phrase);
    std::vector<std::string> args = {"index", (files / "notes.txt").string(), "--model", tiny_model().string()};
    if (!c.flag.empty()) args.insert(args.end(), {"--precision", c.flag});
    auto indexed = run_tool(home.path(), args);
    ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
    auto caches = cache_files(files.path());
    ASSERT_EQ(caches.size(), 1u);
    const std::vector<float> written = cached_vectors(caches[0]);
    // Sizes must match first, since one phrase gives one vector of the model's width.
    ASSERT_EQ(written.size(), library.values.size()) << "one phrase";
    // Exact float equality: float32 must match bit for bit, while bfloat16 must not.
    EXPECT_EQ(written == library.values, c.same) << c.setting << " " << c.flag;
  }
  test::TempDir home, files;
  test::write_file(files / "notes.txt", phrase);
  // "half" is refused even without --model, and the message names the flag.
  auto refused = run_tool(home.path(), {"index", (files / "notes.txt").string(), "--precision", "half"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("--precision"), std::string::npos) << refused.err;
}

TEST(VantrelSearchTool, FailuresExitNonZeroWithTheReason) {
  test::TempDir home, files;
  // A .mov file is not searchable, so indexing it alone finds nothing to index.
  test::write_file(files / "clip.mov", "x");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"index", (files / "clip.mov").string()}, "no searchable files"},
      {{"query", (files / "missing.txt").string(), "boats"}, "no searchable files"},
      {{"index", (files / "notes.txt").string(), "--model", (files / "no-model").string()}, "could not load model"},
  };
  // notes.txt is created before the cases run, so the third case fails on the model and not on the
  // file.
  test::write_file(files / "notes.txt", "A sentence about boats.");
  // A folder without a model's files: refused without reaching any network.
  fs::create_directories(files / "no-model");
  for (const auto& c : cases) {
    auto r = run_tool(home.path(), c.args);
    EXPECT_NE(r.exit_code, 0) << c.reason;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // No failing run leaves a cache file behind.
  EXPECT_TRUE(cache_files(files.path()).empty());
}

}  // namespace
}  // namespace vantrel
