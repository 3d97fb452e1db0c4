// Video indexing with CLIP RN50x4's image encoder at its real dimensions
// (random weights made here), and text-query scoring over the index of ten
// hours of video (synthetic unit-length rows).

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "core/json.h"
#include "models/clip_model.h"
#include "models/decoder_kernels.h"
#include "video/frame_index.h"
#include "video/frame_index_files.h"

using namespace vantrel;
using models::ComputePrecision;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 2;
// RN50x4: width 80, stages 4-6-10-6, 288 px, 640-value embeddings.
constexpr int kWidth = 80;
constexpr int kStages[4] = {4, 6, 10, 6};
constexpr int kResolution = 288;
constexpr int kEmbed = 640;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  enum { Normal, One, Zero, Small } fill = Normal;
  double scale = 0.02;
};

// The image encoder at RN50x4's sizes and a one-layer text transformer (its
// size does not enter the frame rate).
std::vector<Tensor> tensors(double* flops_per_image) {
  std::vector<Tensor> t;
  double flops = 0;
  auto conv = [&](const std::string& n, int64_t out, int64_t in, int64_t k, int64_t hw) {
    t.push_back({n, {out, in, k, k}, Tensor::Normal, std::sqrt(2.0 / double(in * k * k))});
    flops += 2.0 * out * in * k * k * hw * hw;
  };
  auto bn = [&](const std::string& p, int64_t c, bool last = false) {
    t.push_back({p + ".weight", {c}, last ? Tensor::Small : Tensor::One});
    t.push_back({p + ".bias", {c}, Tensor::Zero});
    t.push_back({p + ".running_mean", {c}, Tensor::Zero});
    t.push_back({p + ".running_var", {c}, Tensor::One});
  };
  int64_t hw = kResolution / 2;
  conv("visual.conv1.weight", kWidth / 2, 3, 3, hw);
  bn("visual.bn1", kWidth / 2);
  conv("visual.conv2.weight", kWidth / 2, kWidth / 2, 3, hw);
  bn("visual.bn2", kWidth / 2);
  conv("visual.conv3.weight", kWidth, kWidth / 2, 3, hw);
  bn("visual.bn3", kWidth);
  hw /= 2;
  int64_t inplanes = kWidth;
  for (int layer = 0; layer < 4; ++layer) {
    const int64_t planes = int64_t{kWidth} << layer;
    for (int b = 0; b < kStages[layer]; ++b) {
      const std::string p = "visual.layer" + std::to_string(layer + 1) + "." + std::to_string(b);
      const bool down = b == 0 && layer > 0;
      conv(p + ".conv1.weight", planes, inplanes, 1, hw);
      bn(p + ".bn1", planes);
      conv(p + ".conv2.weight", planes, planes, 3, hw);
      bn(p + ".bn2", planes);
      const int64_t out_hw = down ? hw / 2 : hw;
      conv(p + ".conv3.weight", planes * 4, planes, 1, out_hw);
      bn(p + ".bn3", planes * 4, true);
      if (b == 0) {
        conv(p + ".downsample.0.weight", planes * 4, inplanes, 1, out_hw);
        bn(p + ".downsample.1", planes * 4);
      }
      hw = out_hw;
      inplanes = planes * 4;
    }
  }
  const int64_t embed = kWidth * 32, positions = hw * hw + 1;
  t.push_back({"visual.attnpool.positional_embedding", {positions, embed}, Tensor::Normal, 1.0 / std::sqrt(double(embed))});
  for (const char* n : {"q_proj", "k_proj", "v_proj"}) {
    t.push_back({std::string("visual.attnpool.") + n + ".weight", {embed, embed}, Tensor::Normal, 1.0 / std::sqrt(double(embed))});
    t.push_back({std::string("visual.attnpool.") + n + ".bias", {embed}, Tensor::Zero});
  }
  t.push_back({"visual.attnpool.c_proj.weight", {kEmbed, embed}, Tensor::Normal, 1.0 / std::sqrt(double(embed))});
  t.push_back({"visual.attnpool.c_proj.bias", {kEmbed}, Tensor::Zero});
  flops += 2.0 * embed * embed * (1 + 2 * positions) + 2.0 * kEmbed * embed + 4.0 * positions * embed;
  // Text: one layer of width 64.
  const int64_t d = 64;
  t.push_back({"token_embedding.weight", {1000, d}});
  t.push_back({"positional_embedding", {77, d}});
  t.push_back({"text_projection", {d, kEmbed}});
  t.push_back({"ln_final.weight", {d}, Tensor::One});
  t.push_back({"ln_final.bias", {d}, Tensor::Zero});
  const std::string p = "transformer.resblocks.0.";
  for (const char* ln : {"ln_1", "ln_2"}) {
    t.push_back({p + ln + ".weight", {d}, Tensor::One});
    t.push_back({p + ln + ".bias", {d}, Tensor::Zero});
  }
  t.push_back({p + "attn.in_proj_weight", {3 * d, d}});
  t.push_back({p + "attn.in_proj_bias", {3 * d}, Tensor::Zero});
  t.push_back({p + "attn.out_proj.weight", {d, d}});
  t.push_back({p + "attn.out_proj.bias", {d}, Tensor::Zero});
  t.push_back({p + "mlp.c_fc.weight", {4 * d, d}});
  t.push_back({p + "mlp.c_fc.bias", {4 * d}, Tensor::Zero});
  t.push_back({p + "mlp.c_proj.weight", {d, 4 * d}});
  t.push_back({p + "mlp.c_proj.bias", {d}, Tensor::Zero});
  if (flops_per_image) *flops_per_image = flops;
  return t;
}

double g_flops_per_image = 0;

// model.safetensors of random weights (fixed seed), written once.
fs::path random_model() {
  const fs::path dir = fs::temp_directory_path() / "vantrel-bench-clip-rn50x4";
  const fs::path file = dir / "model.safetensors";
  const auto list = tensors(&g_flops_per_image);
  if (fs::exists(file)) return dir;
  fs::create_directories(dir);
  Json header = Json::object();
  std::size_t offset = 0;
  for (const Tensor& t : list) {
    std::size_t n = 1;
    for (auto s : t.shape) n *= static_cast<std::size_t>(s);
    header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + n * 4}}};
    offset += n * 4;
  }
  std::string h = header.dump();
  h.append((8 - h.size() % 8) % 8, ' ');
  std::ofstream out(file.string() + ".part", std::ios::binary);
  const uint64_t len = h.size();
  out.write(reinterpret_cast<const char*>(&len), 8);
  out.write(h.data(), static_cast<std::streamsize>(h.size()));
  std::mt19937 rng(20261217);
  for (const Tensor& t : list) {
    std::size_t n = 1;
    for (auto s : t.shape) n *= static_cast<std::size_t>(s);
    std::normal_distribution<float> normal(0.f, static_cast<float>(t.scale));
    std::vector<float> v(n);
    for (float& x : v)
      x = t.fill == Tensor::One ? 1.f : t.fill == Tensor::Zero ? 0.f : t.fill == Tensor::Small ? 0.1f : normal(rng);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * 4));
  }
  out.close();
  fs::rename(file.string() + ".part", file);
  return dir;
}

std::map<ComputePrecision, double> g_gemm_peak, g_frames_per_s, g_encoder_gflops;
double g_query_ms = 0;

const char* precision_name(ComputePrecision p) { return p == ComputePrecision::BFloat16 ? "bf16" : "fp32"; }

// A product of layer3's 3×3 convolution as the batch of 8 patches sees it:
// 8·18·18 positions × (320·9) inputs → 320 outputs.
void BM_GemmPeak(benchmark::State& state) {
  const auto precision = static_cast<ComputePrecision>(state.range(0));
  at::set_num_threads(kThreads);
  c10::InferenceMode guard;
  const auto type = precision == ComputePrecision::BFloat16 ? at::kBFloat16 : at::kFloat;
  const int64_t m = 8 * 18 * 18, k = 320 * 9, n = 320;
  const at::Tensor a = at::randn({m, k}).to(type), b = at::randn({k, n}).to(type);
  at::Tensor c = at::mm(a, b);
  const double flops = 2.0 * m * k * n;
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    c = at::mm(a, b);
    benchmark::DoNotOptimize(c.data_ptr());
    best = std::max(best, flops / seconds_since(t0) / 1e9);
  }
  g_gemm_peak[precision] = best;
  state.counters["best_GFLOPs"] = best;
}

// One 1920×1080 frame: 8 patches of 568 px, prepared and encoded in one batch.
void BM_IndexFrame(benchmark::State& state) {
  const auto precision = static_cast<ComputePrecision>(state.range(0));
  models::ClipOptions o;
  o.precision = precision;
  o.threads = kThreads;
  std::string error;
  std::shared_ptr<const models::ClipModel> model = models::ClipModel::load(random_model(), o, &error);
  if (!model) {
    state.SkipWithError(error.c_str());
    return;
  }
  cv::Mat frame(1080, 1920, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  const fs::path video = fs::temp_directory_path() / "vantrel-bench-clip-rn50x4" / "frame.bin";
  std::ofstream(video) << "x";
  video::FrameIndexer indexer(video::clip_patch_encoder(model), "RN50x4");
  (void)indexer.encode_frame(frame, video, 0);  // warm-up
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(indexer.encode_frame(frame, video, 1));
    best = std::min(best, seconds_since(t0));
  }
  const double gflops = 8 * g_flops_per_image / best / 1e9;
  g_frames_per_s[precision] = 1 / best;
  g_encoder_gflops[precision] = gflops;
  state.counters["frames_per_s"] = 1 / best;
  state.counters["GFLOPs"] = gflops;
  if (g_gemm_peak.count(precision)) state.counters["of_peak"] = gflops / g_gemm_peak[precision];
}

// Ten hours at 25 fps with a shot every 4 s: 9,000 frames × 8 patches.
void BM_TextQuery10h(benchmark::State& state) {
  video::LoadedIndex index;
  const std::size_t frames = 10 * 3600 / 4, patches = 8;
  index.embeddings.rows = frames * patches;
  index.embeddings.cols = kEmbed;
  index.embeddings.values.resize(index.embeddings.rows * kEmbed);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (std::size_t r = 0; r < index.embeddings.rows; ++r) {
    float* row = index.embeddings.values.data() + r * kEmbed;
    double s = 0;
    for (int k = 0; k < kEmbed; ++k) s += double(row[k] = normal(rng)) * row[k];
    for (int k = 0; k < kEmbed; ++k) row[k] = static_cast<float>(row[k] / std::sqrt(s));
    const std::size_t f = r / patches;
    // Ten one-hour files.
    const std::string name = "tape" + std::to_string(f / 900) + ".mov";
    index.frames.push_back({name, "/media/" + name, static_cast<int64_t>((f % 900) * 100), 25.0, "0.1", 0});
  }
  std::vector<float> query(index.embeddings.row(12345), index.embeddings.row(12345) + kEmbed);
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(video::search_index(index, query, 5, 35, true));
    best = std::min(best, seconds_since(t0));
  }
  g_query_ms = best * 1e3;
  state.counters["rows"] = static_cast<double>(index.embeddings.rows);
  state.counters["best_ms"] = best * 1e3;
}

void register_all() {
  std::vector<ComputePrecision> precisions = {ComputePrecision::Float32};
  if (models::kernels::cpu_has_native_bf16()) precisions.push_back(ComputePrecision::BFloat16);
  for (ComputePrecision p : precisions) {
    const std::string n = precision_name(p);
    benchmark::RegisterBenchmark(("GemmPeak/" + n).c_str(), BM_GemmPeak)
        ->Arg(static_cast<int>(p))->Iterations(20)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("IndexFrame/" + n).c_str(), BM_IndexFrame)
        ->Arg(static_cast<int>(p))->Iterations(5)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("TextQuery10h", BM_TextQuery10h)->Iterations(10)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nIndexing 1920x1080 frames (8 patches) with RN50x4's image encoder, %d threads:\n", kThreads);
  for (const auto& [p, fps] : g_frames_per_s) {
    const double peak = g_gemm_peak.count(p) ? g_gemm_peak[p] : 0;
    std::printf("  %s: %.2f frames/s, encoder %.0f GFLOP/s = %.0f%% of the %.0f GFLOP/s matrix-product peak\n",
                precision_name(p), fps, g_encoder_gflops[p], peak > 0 ? 100 * g_encoder_gflops[p] / peak : 0.0, peak);
  }
  std::printf("Scoring a text query over 10 hours of video (72,000 rows): %.1f ms\n", g_query_ms);
  benchmark::Shutdown();
  return 0;
}
