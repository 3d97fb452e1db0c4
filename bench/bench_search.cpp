// Semantic search query latency over a large cached corpus: 100,000 phrases
// at width 768 (msmarco-distilbert-base-v4's), synthetic unit vectors. The
// ranking reads the whole matrix once per query, so its floor is the time to
// stream the matrix from memory; BM_MatrixRead measures that floor in the
// same run and the ratio is what to compare across machines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/search/text_search.h"

namespace {

namespace fs = std::filesystem;
using vantrel::search::EmbeddingMatrix;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDims = 768;

EmbeddingMatrix random_matrix(std::size_t rows, std::size_t dims, unsigned seed) {
  EmbeddingMatrix m;
  m.rows = rows;
  m.dims = dims;
  m.values.resize(rows * dims);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  for (auto& v : m.values) v = normal(rng);
  return vantrel::search::normalized_rows(m);
}

const EmbeddingMatrix& corpus() {
  static const EmbeddingMatrix m = random_matrix(kRows, kDims, 7);
  return m;
}

// Deterministic dense vectors: the text's hash seeds the generator.
class HashEmbedder : public vantrel::search::TextEmbedder {
 public:
  std::string model_name() const override { return "hash-768"; }
  std::size_t dims() const override { return kDims; }
  EmbeddingMatrix encode_batch(const std::vector<std::string>& texts) override {
    EmbeddingMatrix m;
    m.rows = texts.size();
    m.dims = kDims;
    m.values.resize(m.rows * kDims);
    for (std::size_t r = 0; r < texts.size(); ++r) {
      std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(texts[r])));
      std::normal_distribution<float> normal;
      for (std::size_t d = 0; d < kDims; ++d) m.values[r * kDims + d] = normal(rng);
    }
    return m;
  }
};

// The ranking alone: cosine against every row and the top 5.
void BM_CosineTop5(benchmark::State& state) {
  const EmbeddingMatrix& m = corpus();
  const EmbeddingMatrix query = random_matrix(1, kDims, 11);
  for (auto _ : state) {
    auto best = vantrel::search::top_k_cosine(m, query.row(0), 5);
    benchmark::DoNotOptimize(best);
  }
  state.counters["phrases"] = static_cast<double>(kRows);
}

// The memory floor: the same matrix streamed once by the same two threads,
// folding its words with XOR (integer work too cheap to be the limit).
__attribute__((target_clones("avx512f", "avx2", "default"))) void xor_words(const std::uint64_t* words, std::size_t first, std::size_t last, std::uint64_t* out) {
  std::uint64_t acc[8] = {};
  for (std::size_t i = first; i + 8 <= last; i += 8)
    for (int j = 0; j < 8; ++j) acc[j] ^= words[i + j];
  std::uint64_t x = 0;
  for (auto a : acc) x ^= a;
  *out = x;
}

void BM_MatrixRead(benchmark::State& state) {
  const EmbeddingMatrix& m = corpus();
  const auto* words = reinterpret_cast<const std::uint64_t*>(m.values.data());
  const std::size_t n = m.values.size() / 2;
  for (auto _ : state) {
    std::uint64_t a = 0, b = 0;
    std::thread helper(xor_words, words, n / 2, n, &b);
    xor_words(words, 0, n / 2, &a);
    helper.join();
    benchmark::DoNotOptimize(a ^ b);
  }
}

// A whole query as the window runs it: parse, embed the query, rank, build
// the result records; the corpus embeddings come from the cache file.
void BM_SearchQueryFromCache(benchmark::State& state) {
  static const fs::path dir = fs::temp_directory_path() / "vantrel-bench-search";
  static std::shared_ptr<vantrel::search::TextSearch> item;
  if (!item) {
    fs::create_directories(dir);
    const fs::path text = dir / "phrases.txt";
    {
      std::ofstream out(text);
      for (std::size_t i = 0; i < kRows; ++i) out << "Phrase number " << i << " of the archive. ";
    }
    vantrel::search::ToolkitSearch::Options o;
    o.default_model_name = "hash-768";
    o.load_embedder = [](const std::string&, std::string*) { return std::make_unique<HashEmbedder>(); };
    auto engine = std::make_shared<vantrel::search::ToolkitSearch>(o);
    vantrel::search::TextSearchOptions options;
    options.search_file_paths = {text.string()};
    // Encodes and writes the cache once, then a fresh item loads it.
    vantrel::search::TextSearch::get(engine, options)->embed_corpus();
    options.search_file_path_id = "bench-from-cache";
    item = vantrel::search::TextSearch::get(engine, options);
    item->embed_corpus();
    if (item->encoded_text_count() != 0) state.SkipWithError("the cache was not used");
  }
  for (auto _ : state) {
    auto results = item->search("phrase about the archive", 5);
    benchmark::DoNotOptimize(results);
  }
  state.counters["phrases"] = static_cast<double>(item->corpus_size());
}

}  // namespace

BENCHMARK(BM_MatrixRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CosineTop5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchQueryFromCache)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
