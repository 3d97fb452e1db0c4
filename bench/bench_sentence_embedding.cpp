// Sentence-embedding indexing speed at the dimensions of
// msmarco-distilbert-base-v4 (6 layers, width 768, 12 heads, FFN 3072,
// vocabulary 30,522; random weights written by this program) on 2 threads
// with batches of 32 phrases of 12-30 tokens, sorted by length as the search
// sends them: phrases per second and the rate of the encoder's products
// against this CPU's matrix-product peak, measured in the same run, in
// float32 and bfloat16; peak memory.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "core/json.h"
#include "models/decoder_kernels.h"
#include "models/sentence_embedding.h"
#include "random_whisper_model.h"

namespace {

namespace fs = std::filesystem;
using vantrel::Json;
using namespace vantrel::models;

constexpr int kLayers = 6, kWidth = 768, kHeads = 12, kFfn = 3072, kVocab = 30522, kPositions = 512;
constexpr int kThreads = 2, kBatch = 32, kBatches = 12;

std::map<ComputePrecision, double> g_gemm_peak;  // GFLOP/s
std::map<ComputePrecision, double> g_encoder_rate;
std::map<ComputePrecision, double> g_phrases_per_second;

const char* precision_name(ComputePrecision p) { return p == ComputePrecision::BFloat16 ? "bf16" : "fp32"; }

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

fs::path random_model() {
  const fs::path dir = fs::temp_directory_path() / "vantrel-bench-msmarco-distilbert";
  fs::create_directories(dir / "1_Pooling");
  // The real vocabulary the model is published with.
  fs::copy_file(fs::path(VANTREL_SHARED_DIR) / "tokenizers" / "bert-base-uncased" / "vocab.txt", dir / "vocab.txt",
                fs::copy_options::overwrite_existing);
  std::ofstream(dir / "config.json") << Json{{"model_type", "distilbert"}, {"dim", kWidth}, {"n_layers", kLayers},
                                             {"n_heads", kHeads}, {"hidden_dim", kFfn}, {"vocab_size", kVocab},
                                             {"max_position_embeddings", kPositions}, {"activation", "gelu"}}
                                            .dump();
  std::ofstream(dir / "modules.json")
      << R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.models.Transformer"},
             {"idx":1,"name":"1","path":"1_Pooling","type":"sentence_transformers.models.Pooling"}])";
  std::ofstream(dir / "sentence_bert_config.json") << R"({"max_seq_length": 512, "do_lower_case": false})";
  std::ofstream(dir / "tokenizer_config.json") << R"({"do_lower_case": true})";
  std::ofstream(dir / "1_Pooling" / "config.json")
      << R"({"word_embedding_dimension": 768, "pooling_mode_mean_tokens": true})";
  if (fs::exists(dir / "model.safetensors")) return dir;

  using vantrel::bench::TensorShape;
  std::vector<TensorShape> shapes = {{"embeddings.word_embeddings.weight", {kVocab, kWidth}},
                                     {"embeddings.position_embeddings.weight", {kPositions, kWidth}},
                                     {"embeddings.LayerNorm.weight", {kWidth}},
                                     {"embeddings.LayerNorm.bias", {kWidth}}};
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "transformer.layer." + std::to_string(l) + ".";
    for (const char* lin : {"attention.q_lin", "attention.k_lin", "attention.v_lin", "attention.out_lin"}) {
      shapes.push_back({p + lin + ".weight", {kWidth, kWidth}});
      shapes.push_back({p + lin + ".bias", {kWidth}});
    }
    shapes.push_back({p + "ffn.lin1.weight", {kFfn, kWidth}});
    shapes.push_back({p + "ffn.lin1.bias", {kFfn}});
    shapes.push_back({p + "ffn.lin2.weight", {kWidth, kFfn}});
    shapes.push_back({p + "ffn.lin2.bias", {kWidth}});
    for (const char* norm : {"sa_layer_norm", "output_layer_norm"}) {
      shapes.push_back({p + norm + ".weight", {kWidth}});
      shapes.push_back({p + norm + ".bias", {kWidth}});
    }
  }
  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  vantrel::bench::write_f16_safetensors(dir / "model.safetensors", shapes,
                                        [&](const TensorShape& t, std::vector<uint16_t>& data) {
                                          const bool norm_weight = t.name.find("Norm.weight") != std::string::npos ||
                                                                   t.name.find("norm.weight") != std::string::npos;
                                          for (auto& v : data) v = vantrel::bench::to_half(norm_weight ? 1.0f : normal(rng));
                                        });
  return dir;
}

// Phrases of 10-28 words drawn from the vocabulary's whole words (12-30
// tokens with [CLS] and [SEP]), longest first as the search sorts them.
std::vector<std::string> phrases(std::size_t count) {
  std::vector<std::string> words;
  std::ifstream in(fs::path(VANTREL_SHARED_DIR) / "tokenizers" / "bert-base-uncased" / "vocab.txt");
  std::string line;
  for (int id = 0; std::getline(in, line); ++id)
    if (id >= 2000 && id < 12000 && line.size() > 2 &&
        std::all_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      words.push_back(line);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(10, 28);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (int w = length(rng); w > 0; --w) text += (text.empty() ? "" : " ") + words[pick(rng)];
    out.push_back(text);
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Multiply-adds of one padded batch through the encoder, 2 FLOPs each: the
// projections and feed-forward on the real tokens, attention on the padded rows.
double batch_flops(const TokenBatch& b) {
  double tokens = 0;
  for (int64_t m : b.mask) tokens += static_cast<double>(m);
  const double d = kWidth, f = kFfn, len = static_cast<double>(b.length);
  return kLayers * (2 * tokens * (4 * d * d + 2 * d * f) + 2 * 2 * b.rows * len * len * d);
}

// The product a batch spends most of its time in: ~700 token rows through the
// feed-forward layer (768 → 3072).
void BM_GemmPeak(benchmark::State& state) {
  const auto precision = static_cast<ComputePrecision>(state.range(0));
  at::set_num_threads(kThreads);
  c10::InferenceMode guard;
  const auto type = precision == ComputePrecision::BFloat16 ? at::kBFloat16 : at::kFloat;
  const int rows = 704;
  const at::Tensor a = at::randn({rows, kWidth}).to(type), w = at::randn({kFfn, kWidth}).to(type);
  at::Tensor c = at::linear(a, w);
  const double flops = 2.0 * rows * kWidth * kFfn;
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    c = at::linear(a, w);
    benchmark::DoNotOptimize(c.data_ptr());
    best = std::max(best, flops / seconds_since(t0) / 1e9);
  }
  g_gemm_peak[precision] = best;
  state.counters["best_GFLOPs"] = best;
  at::set_num_threads(1);
}

void BM_Indexing(benchmark::State& state) {
  const auto precision = static_cast<ComputePrecision>(state.range(0));
  SentenceEmbeddingOptions o;
  o.precision = precision;
  o.threads = kThreads;
  std::string error;
  auto model = SentenceEmbeddingModel::load(random_model(), o, &error);
  if (!model) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<std::string> texts = phrases(kBatch * kBatches);
  std::vector<std::vector<std::string>> batches;
  double flops = 0;
  for (std::size_t i = 0; i < texts.size(); i += kBatch) {
    batches.emplace_back(texts.begin() + static_cast<std::ptrdiff_t>(i),
                         texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kBatch)));
    flops += batch_flops(model->tokenize_batch(batches.back()));
  }
  (void)model->encode(batches.front());  // warm-up: first-touch of the weights and workspaces
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& b : batches) benchmark::DoNotOptimize(model->encode(b).values.data());
    best = std::min(best, seconds_since(t0));
  }
  g_phrases_per_second[precision] = texts.size() / best;
  g_encoder_rate[precision] = flops / best / 1e9;
  state.counters["phrases_per_s"] = texts.size() / best;
  state.counters["GFLOPs"] = flops / best / 1e9;
  if (g_gemm_peak.count(precision)) state.counters["of_peak"] = flops / best / 1e9 / g_gemm_peak[precision];
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void register_all() {
  std::vector<ComputePrecision> precisions = {ComputePrecision::Float32};
  // The bfloat16 path where the CPU has native bfloat16 products.
  if (kernels::cpu_has_native_bf16()) precisions.push_back(ComputePrecision::BFloat16);
  for (ComputePrecision p : precisions) {
    const std::string n = precision_name(p);
    benchmark::RegisterBenchmark(("GemmPeak/" + n).c_str(), BM_GemmPeak)
        ->Arg(static_cast<int>(p))->Iterations(30)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Indexing/" + n).c_str(), BM_Indexing)
        ->Arg(static_cast<int>(p))->Iterations(3)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nIndexing at msmarco-distilbert-base-v4's dimensions, %d threads, batches of %d:\n", kThreads, kBatch);
  for (const auto& [p, rate] : g_encoder_rate) {
    const double peak = g_gemm_peak.count(p) ? g_gemm_peak[p] : 0;
    std::printf("  %s: %.0f phrases/s, encoder %.0f GFLOP/s = %.0f%% of the %.0f GFLOP/s matrix-product peak\n",
                precision_name(p), g_phrases_per_second[p], rate, peak > 0 ? 100 * rate / peak : 0.0, peak);
  }
  std::printf("  peak memory: %.0f MB\n", peak_rss_mb());
  benchmark::Shutdown();
  return 0;
}
