// Whisper runtime speed at the real dimensions of tiny, base, small, medium,
// large-v3 and large-v3-turbo (random weights written once by this program),
// in float32 and bfloat16, with 1 and 2 threads: encoder time per 30-second
// window against this CPU's matrix-product peak, decoder time per token
// against the memory limit (the bytes a token reads divided by the copy
// bandwidth), both measured in the same run, and the peak memory of each
// size. `busy` decodes while a process of its own keeps one core busy.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <omp.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "core/json.h"
#include "models/decoder_kernels.h"
#include "models/whisper_model.h"
#include "random_whisper_model.h"

namespace {

namespace fs = std::filesystem;
using vantrel::Json;
using namespace vantrel::models;

struct Size {
  const char* name;
  int width, heads, layers;
  int decoder_layers, mels, vocab;
};
constexpr Size kSizes[] = {{"tiny", 384, 6, 4, 4, 80, 51865},
                           {"base", 512, 8, 6, 6, 80, 51865},
                           {"small", 768, 12, 12, 12, 80, 51865},
                           {"medium", 1024, 16, 24, 24, 80, 51865},
                           {"large-v3", 1280, 20, 32, 32, 128, 51866},
                           {"large-v3-turbo", 1280, 20, 32, 4, 128, 51866}};
constexpr int kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);
// The output-embedding product of the benchmarks that are not about a size.
constexpr int kVocab = 51865;
constexpr int kTokensPerDecode = 40;

// Best GEMM rate per (precision, thread count), GFLOP/s.
std::map<std::pair<ComputePrecision, int>, double> g_gemm_peak;
// Best copy bandwidth per thread count, bytes copied per second.
std::map<int, double> g_copy_bandwidth;

const char* precision_name(ComputePrecision p) { return p == ComputePrecision::BFloat16 ? "bf16" : "fp32"; }

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// Multiply-adds of one encoder pass, counted as 2 FLOPs each.
double encoder_flops(const Size& s) {
  const double t = 1500, d = s.width, frames = 3000, mels = s.mels;
  double f = 2 * frames * mels * 3 * d + 2 * t * d * 3 * d;            // two convolutions
  f += s.layers * (2 * t * d * 3 * d + 2 * t * d * d + 2 * t * d * 8 * d  // projections and MLP
                   + 2 * 2 * t * t * d);                                 // scores and weighted sum
  return f;
}

// A model folder with random half-precision weights.
fs::path random_model(const Size& s) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-bench-whisper-" + std::string(s.name));
  fs::create_directories(dir);
  // The reference model's tokenizer: the vocabulary sizes match.
  const fs::path golden = fs::path(VANTREL_SHARED_DIR) / "golden" / "whisper-micro-random";
  for (const char* f : {"vocab.json", "merges.txt"})
    fs::copy_file(golden / f, dir / f, fs::copy_options::overwrite_existing);
  if (fs::exists(dir / "model.safetensors")) return dir;
  const int d = s.width;
  Json config = {{"num_mel_bins", s.mels},    {"max_source_positions", 1500}, {"d_model", d},
                 {"encoder_attention_heads", s.heads}, {"encoder_layers", s.layers},
                 {"max_target_positions", 448}, {"decoder_attention_heads", s.heads},
                 {"decoder_layers", s.decoder_layers}, {"vocab_size", s.vocab},
                 {"encoder_ffn_dim", 4 * d},  {"decoder_ffn_dim", 4 * d}};
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "generation_config.json") << "{}";

  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  vantrel::bench::write_f16_safetensors(
      dir / "model.safetensors", vantrel::bench::whisper_tensor_shapes(d, s.layers, s.vocab, s.decoder_layers, s.mels),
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

MelSpectrogram random_window(int mels) {
  MelSpectrogram mel;
  mel.n_mels = mels;
  mel.n_frames = 3000;
  mel.data.resize(static_cast<std::size_t>(mels) * 3000);
  for (std::size_t i = 0; i < mel.data.size(); ++i) mel.data[i] = static_cast<float>((i * 7919 % 1000) / 1000.0 - 0.5);
  return mel;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GemmPeak(benchmark::State& state) {
  const auto precision = static_cast<ComputePrecision>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  at::set_num_threads(threads);
  c10::InferenceMode guard;
  // The encoder's MLP shape: 1500 positions, width 768 → 3072.
  const auto type = precision == ComputePrecision::BFloat16 ? at::kBFloat16 : at::kFloat;
  const at::Tensor a = at::randn({1500, 768}).to(type), b = at::randn({768, 3072}).to(type);
  at::Tensor c = at::mm(a, b);
  const double flops = 2.0 * 1500 * 768 * 3072;
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    at::mm_out(c, a, b);
    benchmark::DoNotOptimize(c.data_ptr());
    best = std::max(best, flops / seconds_since(t0) / 1e9);
  }
  g_gemm_peak[{precision, threads}] = best;
  state.counters["best_GFLOPs"] = best;
  at::set_num_threads(1);
}

// A large copy split among the threads: the rate memory moves at, the limit
// of a decoder step that streams its weights.
void BM_CopyBandwidth(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::size_t bytes = std::size_t{512} << 20;
  std::vector<char> from(bytes, 1), to(bytes, 0);
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        const std::size_t part = bytes / threads;
        std::memcpy(to.data() + t * part, from.data() + t * part, part);
      });
    for (auto& w : workers) w.join();
    benchmark::DoNotOptimize(to.data());
    best = std::max(best, bytes / seconds_since(t0));
  }
  g_copy_bandwidth[threads] = best;
  state.counters["best_GB/s"] = best / 1e9;
}

// One activation row times the output embedding of small (51,865 × 768), the
// largest product of a decoder step, by each candidate: the weight bytes
// streamed per second. 0: at::linear (GEMM, packs the weights), 1: at::mv
// (BLAS GEMV), 2: at::linear in bfloat16 (oneDNN), 3: our kernel on
// float32, 4: our kernel on bfloat16.
void BM_RowProduct(benchmark::State& state) {
  const int way = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  at::set_num_threads(threads);
  omp_set_num_threads(threads);
  c10::InferenceMode guard;
  const int out = kVocab, in = 768;
  const at::Tensor w = at::randn({out, in}) * 0.02, x = at::randn({1, in});
  const bool bf16 = way == 2 || way == 4;
  const at::Tensor wb = bf16 ? w.to(at::kBFloat16).contiguous() : w;
  std::vector<float> y(out);
  auto run = [&] {
    switch (way) {
      case 0: benchmark::DoNotOptimize(at::linear(x, w).data_ptr()); break;
      case 1: benchmark::DoNotOptimize(at::mv(w, x[0]).data_ptr()); break;
      case 2: benchmark::DoNotOptimize(at::linear(x.to(at::kBFloat16), wb).to(at::kFloat).data_ptr()); break;
      case 3: vantrel::models::kernels::matvec(w.data_ptr<float>(), nullptr, out, in, x.data_ptr<float>(), 1, y.data()); break;
      default:
        vantrel::models::kernels::matvec(reinterpret_cast<const uint16_t*>(wb.data_ptr()), nullptr, out, in,
                                         x.data_ptr<float>(), 1, y.data());
    }
  };
  run();
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, seconds_since(t0));
  }
  state.counters["best_ms"] = 1e3 * best;
  state.counters["weight_GB/s"] = static_cast<double>(wb.nbytes()) / best / 1e9;
  at::set_num_threads(1);
  omp_set_num_threads(1);
}

void BM_Encoder(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const auto precision = static_cast<ComputePrecision>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  auto model = model_for(size, precision);
  if (!model) {
    state.SkipWithError("model did not load");
    return;
  }
  model->set_threads(threads, 1, false);
  const MelSpectrogram mel = random_window(kSizes[size].mels);
  model->encode(mel);  // warm-up
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model->encode(mel));
    seconds += seconds_since(t0);
  }
  const double gflops = encoder_flops(kSizes[size]) * state.iterations() / seconds / 1e9;
  state.counters["ms_per_window"] = 1e3 * seconds / state.iterations();
  state.counters["GFLOPs"] = gflops;
  if (g_gemm_peak.count({precision, threads}))
    state.counters["pct_of_gemm_peak"] = 100.0 * gflops / g_gemm_peak[{precision, threads}];
  state.counters["peak_MB"] = peak_rss_mb();
}

// Bytes one decoder step reads per sequence-independent pass: every layer's
// weights (14 d² each), the output embedding, and the cross-attention keys
// and values of 1500 positions, in the stored precision; plus each row's
// self-attention cache (float32) at the mean position of the decode.
double bytes_per_step(const Size& s, ComputePrecision p, int rows, int mean_position) {
  const double d = s.width, element = p == ComputePrecision::BFloat16 ? 2 : 4;
  const double weights = s.decoder_layers * 14 * d * d + static_cast<double>(s.vocab) * d;
  const double cross = s.decoder_layers * 2 * 1500 * d;
  const double self_cache = rows * s.decoder_layers * 2.0 * mean_position * d * 4;
  return (weights + cross) * element + self_cache;
}

constexpr int kShort = 8;

// Two decodes of different lengths on the same window, so that the set-up
// of a decode (the initial tokens) cancels out.
double seconds_per_step(const WhisperModel& model, const AudioFeatures& audio, DecodingOptions opt) {
  opt.sample_len = kShort;
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(model.decode(audio, opt));
  const double a = seconds_since(t0);
  opt.sample_len = kTokensPerDecode;
  t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(model.decode(audio, opt));
  return (seconds_since(t0) - a) / (kTokensPerDecode - kShort);
}

// Decoder time per step.
void BM_DecoderStep(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const auto precision = static_cast<ComputePrecision>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int beams = static_cast<int>(state.range(3));
  auto model = model_for(size, precision);
  if (!model) {
    state.SkipWithError("model did not load");
    return;
  }
  model->set_threads(2, threads, false);
  const AudioFeatures audio = model->encode(random_window(kSizes[size].mels));
  DecodingOptions opt;
  opt.language = "en";
  opt.without_timestamps = true;
  opt.beam_size = beams;
  opt.suppress_tokens = {-1, model->tokenizer().eot()};  // run every step
  // Cross-attention keys and values: computed by the first call on a window.
  auto t0 = std::chrono::steady_clock::now();
  model->logits({model->tokenizer().sot()}, audio);
  const double first = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  model->logits({model->tokenizer().sot()}, audio);
  const double cross_setup = first - seconds_since(t0);
  double per_step = 0;
  for (auto _ : state) per_step += seconds_per_step(*model, audio, opt);
  per_step /= state.iterations();
  const int rows = std::max(1, beams);
  const double bytes = bytes_per_step(kSizes[size], precision, rows, (kShort + kTokensPerDecode) / 2 + 4);
  state.counters["ms_per_step"] = 1e3 * per_step;
  state.counters["MB_per_step"] = bytes / 1e6;
  if (g_copy_bandwidth.count(threads)) {
    const double limit = bytes / g_copy_bandwidth[threads];
    state.counters["limit_ms"] = 1e3 * limit;
    state.counters["x_of_limit"] = per_step / limit;
  }
  state.counters["cross_kv_setup_ms"] = 1e3 * cross_setup;
  state.counters["peak_MB"] = peak_rss_mb();
}

// A process that keeps one core busy until it is stopped, as an editing
// program running beside this one does.
class BusyCore {
 public:
  BusyCore() {
    pid_ = ::fork();
    if (pid_ == 0) {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
  }
  ~BusyCore() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Decoding tiny while another process keeps a core busy: time per step at 2
// threads against 1 thread, with the thread count cut to the free cores
// (adaptive, the default) and without that cut. Goal: x_2_vs_1 <= 1.
void BM_BusyDecoder(benchmark::State& state) {
  const bool adaptive = state.range(0) != 0;
  auto model = model_for(0, ComputePrecision::Float32);
  if (!model) {
    state.SkipWithError("model did not load");
    return;
  }
  const AudioFeatures audio = model->encode(random_window(kSizes[0].mels));
  DecodingOptions opt;
  opt.language = "en";
  opt.without_timestamps = true;
  opt.suppress_tokens = {-1, model->tokenizer().eot()};
  BusyCore busy;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the load show
  double one = 0, two = 0;
  for (auto _ : state) {
    model->set_threads(1, 1, adaptive);
    one += seconds_per_step(*model, audio, opt);
    model->set_threads(2, 2, adaptive);
    two += seconds_per_step(*model, audio, opt);
  }
  model->set_threads(1, 1, true);
  state.counters["ms_per_step_1_thread"] = 1e3 * one / state.iterations();
  state.counters["ms_per_step_2_threads"] = 1e3 * two / state.iterations();
  state.counters["x_2_vs_1"] = two / one;
}

void register_all() {
  const ComputePrecision precisions[] = {ComputePrecision::Float32, ComputePrecision::BFloat16};
  for (ComputePrecision p : precisions)
    for (int threads : {1, 2})
      benchmark::RegisterBenchmark((std::string("gemm_peak/") + precision_name(p)).c_str(), BM_GemmPeak)
          ->Args({static_cast<int>(p), threads})->ArgNames({"precision", "threads"})
          ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  for (int threads : {1, 2})
    benchmark::RegisterBenchmark("copy_bandwidth", BM_CopyBandwidth)
        ->Arg(threads)->ArgName("threads")->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
  const char* ways[] = {"gemm_fp32", "gemv_fp32", "onednn_bf16", "kernel_fp32", "kernel_bf16"};
  for (int way = 0; way < 5; ++way)
    for (int threads : {1, 2})
      benchmark::RegisterBenchmark((std::string("row_product/") + ways[way]).c_str(), BM_RowProduct)
          ->Args({way, threads})->ArgNames({"way", "threads"})
          ->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
  for (int size = 0; size < kSizeCount; ++size)
    for (ComputePrecision p : precisions) {
      const std::string tag = std::string(kSizes[size].name) + "/" + precision_name(p);
      // The large sizes take tens of seconds a window on two cores: one pass is enough.
      const bool large = kSizes[size].width >= 1024;
      for (int threads : {1, 2})
        benchmark::RegisterBenchmark(("encoder_window/" + tag).c_str(), BM_Encoder)
            ->Args({size, static_cast<int>(p), threads})->ArgNames({"size", "precision", "threads"})
            ->Unit(benchmark::kMillisecond)->Iterations(large ? 1 : 3)->UseRealTime();
      for (int threads : {1, 2})
        for (int beams : {0, 5})
          benchmark::RegisterBenchmark(((beams ? "decoder_beam5/" : "decoder_greedy/") + tag).c_str(), BM_DecoderStep)
              ->Args({size, static_cast<int>(p), threads, beams})->ArgNames({"size", "precision", "threads", "beams"})
              ->Unit(benchmark::kMillisecond)->Iterations(large ? 1 : 2)->UseRealTime();
    }
  for (int adaptive : {1, 0})
    benchmark::RegisterBenchmark(adaptive ? "busy/decoder_tiny/free_cores" : "busy/decoder_tiny/all_threads",
                                 BM_BusyDecoder)
        ->Arg(adaptive)->ArgName("adaptive")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
