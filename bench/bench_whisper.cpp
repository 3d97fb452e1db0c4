// Whisper runtime speed at the dimensions of the tiny, base and small models
// (random weights written by this program): encoder time per 30-second
// window, decoder time per token, with 1 and 2 threads, against this CPU's
// float32 matrix-product peak measured in the same run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "core/json.h"
#include "models/whisper_model.h"
#include "random_whisper_model.h"

namespace {

namespace fs = std::filesystem;
using vantrel::Json;
using namespace vantrel::models;

struct Size {
  const char* name;
  int width, heads, layers;
};
constexpr Size kSizes[] = {{"tiny", 384, 6, 4}, {"base", 512, 8, 6}, {"small", 768, 12, 12}};
constexpr int kVocab = 51865;
constexpr int kTokensPerDecode = 48;

// Best float32 GEMM rate per thread count, GFLOP/s.
std::map<int, double> g_gemm_peak;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// Multiply-adds of one encoder pass, counted as 2 FLOPs each.
double encoder_flops(const Size& s) {
  const double t = 1500, d = s.width, frames = 3000, mels = 80;
  double f = 2 * frames * mels * 3 * d + 2 * t * d * 3 * d;            // two convolutions
  f += s.layers * (2 * t * d * 3 * d + 2 * t * d * d + 2 * t * d * 8 * d  // projections and MLP
                   + 2 * 2 * t * t * d);                                 // scores and weighted sum
  return f;
}

// A model folder with random half-precision weights and a stub vocabulary.
fs::path random_model(const Size& s) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-bench-whisper-" + std::string(s.name));
  if (fs::exists(dir / "model.safetensors")) return dir;
  fs::create_directories(dir);
  const int d = s.width;
  Json config = {{"num_mel_bins", 80},        {"max_source_positions", 1500}, {"d_model", d},
                 {"encoder_attention_heads", s.heads}, {"encoder_layers", s.layers},
                 {"max_target_positions", 448}, {"decoder_attention_heads", s.heads},
                 {"decoder_layers", s.layers}, {"vocab_size", kVocab},
                 {"encoder_ffn_dim", 4 * d},  {"decoder_ffn_dim", 4 * d}};
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "generation_config.json") << "{}";
  std::ofstream(dir / "vocab.json") << "{\"a\": 64, \"b\": 65, \"\\u0120\": 220}";
  std::ofstream(dir / "merges.txt") << "#version: 0.2\n";

  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  vantrel::bench::write_f16_safetensors(
      dir / "model.safetensors", vantrel::bench::whisper_tensor_shapes(d, s.layers, kVocab),
      [&](const vantrel::bench::TensorShape& t, std::vector<uint16_t>& data) {
        const bool is_norm_weight = t.name.find("layer_norm.weight") != std::string::npos;
        for (auto& v : data) v = vantrel::bench::to_half(is_norm_weight ? 1.0f : normal(rng));
      });
  return dir;
}

// One loaded model at a time keeps the peak memory to the model being measured.
std::shared_ptr<WhisperModel> model_for(int size_index, ComputePrecision precision) {
  static int loaded = -1;
  static ComputePrecision loaded_precision = ComputePrecision::Float32;
  static std::shared_ptr<WhisperModel> model;
  if (loaded != size_index || loaded_precision != precision) {
    model.reset();
    LoadOptions o;
    o.precision = precision;
    model = WhisperModel::load(random_model(kSizes[size_index]), o);
    loaded = size_index;
    loaded_precision = precision;
  }
  return model;
}

MelSpectrogram random_window() {
  MelSpectrogram mel;
  mel.n_mels = 80;
  mel.n_frames = 3000;
  mel.data.resize(80 * 3000);
  for (std::size_t i = 0; i < mel.data.size(); ++i) mel.data[i] = static_cast<float>((i * 7919 % 1000) / 1000.0 - 0.5);
  return mel;
}

void BM_GemmPeak(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  at::set_num_threads(threads);
  c10::InferenceMode guard;
  // The encoder's MLP shape: 1500 positions, width 768 → 3072.
  const at::Tensor a = at::randn({1500, 768}), b = at::randn({768, 3072});
  at::Tensor c = at::empty({1500, 3072});
  at::mm_out(c, a, b);
  const double flops = 2.0 * 1500 * 768 * 3072;
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    at::mm_out(c, a, b);
    benchmark::DoNotOptimize(c.data_ptr());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, flops / s / 1e9);
  }
  g_gemm_peak[threads] = best;
  state.counters["GFLOPs"] = benchmark::Counter(flops * state.iterations(), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
  state.counters["best_GFLOPs"] = best;
}

void BM_Encoder(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const bool adaptive = state.range(2) != 0;
  auto model = model_for(size, ComputePrecision::Float32);
  if (!model) {
    state.SkipWithError("model did not load");
    return;
  }
  model->set_threads(threads, 1, adaptive);
  const MelSpectrogram mel = random_window();
  model->encode(mel);  // warm-up
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model->encode(mel));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double gflops = encoder_flops(kSizes[size]) * state.iterations() / seconds / 1e9;
  state.counters["GFLOPs"] = gflops;
  // The encoder's rate as a share of the plain matrix-product peak.
  const int used = model->last_encoder_threads();
  state.counters["threads_used"] = used;
  if (g_gemm_peak.count(used)) state.counters["pct_of_gemm_peak"] = 100.0 * gflops / g_gemm_peak[used];
  state.counters["peak_MB"] = peak_rss_mb();
}

void BM_DecoderToken(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int beams = static_cast<int>(state.range(2));
  auto model = model_for(size, ComputePrecision::Float32);
  if (!model) {
    state.SkipWithError("model did not load");
    return;
  }
  model->set_threads(0, threads, false);
  const AudioFeatures audio = model->encode(random_window());
  DecodingOptions opt;
  opt.language = "en";
  opt.without_timestamps = true;
  opt.sample_len = kTokensPerDecode;
  opt.beam_size = beams;
  opt.suppress_tokens = {-1, model->tokenizer().eot()};  // run every step
  model->decode(audio, opt);
  for (auto _ : state) benchmark::DoNotOptimize(model->decode(audio, opt));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(kTokensPerDecode) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = peak_rss_mb();
}

void register_all() {
  for (int threads : {1, 2})
    benchmark::RegisterBenchmark("gemm_fp32_peak", BM_GemmPeak)
        ->Arg(threads)->ArgName("threads")->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  for (int size = 0; size < 3; ++size) {
    const std::string tag = kSizes[size].name;
    // 1 thread; 2 threads always; 2 threads cut to the cores other processes leave free.
    for (auto [threads, adaptive] : {std::pair{1, 0}, std::pair{2, 0}, std::pair{2, 1}})
      benchmark::RegisterBenchmark(("encoder_window/" + tag).c_str(), BM_Encoder)
          ->Args({size, threads, adaptive})->ArgNames({"size", "threads", "adaptive"})
          ->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
    for (int threads : {1, 2})
      for (int beams : {0, 5})
        benchmark::RegisterBenchmark(((beams ? "decoder_beam5/" : "decoder_greedy/") + tag).c_str(), BM_DecoderToken)
            ->Args({size, threads, beams})->ArgNames({"size", "threads", "beams"})
            ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
