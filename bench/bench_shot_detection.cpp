// Shot-change detection on a 2-minute 1080p H.264 video made by ffmpeg
// (eleven shots of test sources, hard cuts at known frames), side by side
// with ffmpeg's own scene-change filter `scdet` over the same file. The
// deep check uses a ResNet-18 with formula weights at the real dimensions.
// Prints frames per second, the cuts each finds, peak memory, and the
// matrix-product peak of this run.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../tests/models/resnet_formula_weights.h"
#include "core/subprocess.h"
#include "models/resnet_features.h"
#include "video/clip_index.h"
#include "video/video_file.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;

constexpr int kFps = 25;

struct Shot {
  std::string source;
  int seconds;
};

// Moving and still shots; several pairs are alike (test cards, colour bars).
const std::vector<Shot>& shots() {
  static const std::vector<Shot> list = {
      {"testsrc2=s=1920x1080:r=25", 14},
      {"smptehdbars=s=1920x1080:r=25", 9},
      {"gradients=s=1920x1080:r=25:speed=0.02", 13},
      {"testsrc=s=1920x1080:r=25", 11},
      {"life=s=1920x1080:r=25:mold=10:ratio=0.3:death_color=#202040", 12},
      {"testsrc2=s=1920x1080:r=25,hue=h=90", 10},
      {"rgbtestsrc=s=1920x1080:r=25", 8},
      {"smptebars=s=1920x1080:r=25", 10},
      {"cellauto=s=1920x1080:r=25:rule=110", 12},
      {"testsrc2=s=1920x1080:r=25,negate", 11},
      {"smptehdbars=s=1920x1080:r=25,hue=s=0.6", 10},
  };
  return list;
}

std::vector<int64_t> true_cuts() {
  std::vector<int64_t> cuts;
  int64_t at = 0;
  for (std::size_t i = 0; i + 1 < shots().size(); ++i) cuts.push_back(at += shots()[i].seconds * kFps);
  return cuts;
}

int64_t total_frames() {
  int64_t n = 0;
  for (const auto& s : shots()) n += s.seconds * kFps;
  return n;
}

const fs::path& video_path() {
  static const fs::path path = [] {
    const fs::path p = "/tmp/vantrel-bench-shots-1080p-v1.mp4";
    if (fs::exists(p)) return p;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    std::string graph;
    for (std::size_t i = 0; i < shots().size(); ++i) {
      argv.insert(argv.end(), {"-f", "lavfi", "-i", shots()[i].source + ",trim=end_frame=" +
                                                         std::to_string(shots()[i].seconds * kFps) + ",format=yuv420p"});
      graph += "[" + std::to_string(i) + ":v]";
    }
    graph += "concat=n=" + std::to_string(shots().size()) + ":v=1:a=0[v]";
    const fs::path partial = p.string() + ".part.mp4";
    argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-g",
                             "50", "-pix_fmt", "yuv420p", partial.string()});
    std::printf("making %s (once)...\n", p.c_str());
    const ProcessResult r = run_process(argv);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
      std::exit(1);
    }
    fs::rename(partial, p);
    return p;
  }();
  return path;
}

// A ResNet-18 at its real dimensions, weights from the golden formula.
std::shared_ptr<models::ResnetFeatures> feature_model() {
  static const auto model = [] {
    const fs::path dir = "/tmp/vantrel-bench-resnet18";
    fs::create_directories(dir);
    if (!fs::exists(dir / "model.safetensors")) test::write_safetensors(dir / "model.safetensors", test::formula_resnet18());
    return models::ResnetFeatures::load(dir);
  }();
  return model;
}

double peak_rss_mb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Cuts of `found` within one frame of a true cut, and detections that are none.
void count_cuts(benchmark::State& state, const std::vector<int64_t>& found) {
  const auto truth = true_cuts();
  int hit = 0;
  for (int64_t c : truth)
    if (std::any_of(found.begin(), found.end(), [&](int64_t f) { return std::abs(f - c) <= 1; })) ++hit;
  int extra = 0;
  for (int64_t f : found)
    if (f > 1 && std::none_of(truth.begin(), truth.end(), [&](int64_t c) { return std::abs(f - c) <= 1; })) ++extra;
  state.counters["cuts_found"] = hit;
  state.counters["cuts_total"] = static_cast<double>(truth.size());
  state.counters["false_starts"] = extra;
}

std::string list(const std::vector<int64_t>& v) {
  std::string s;
  for (int64_t f : v) s += std::to_string(f) + " ";
  return s;
}

void BM_MatmulPeak(benchmark::State& state) {
  at::set_num_threads(2);
  const at::Tensor a = at::randn({1024, 1024}), b = at::randn({1024, 1024});
  double best = 1e9;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(at::mm(a, b));
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["GFLOPs"] = 2.0 * 1024 * 1024 * 1024 / best / 1e9;
}

void BM_DecodeOnly(benchmark::State& state) {
  const fs::path& path = video_path();
  int64_t frames = 0;
  for (auto _ : state) {
    auto video = video::VideoFile::open(path);
    while (!video->read_next().empty()) ++frames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_SamplingPass(benchmark::State& state) {
  const fs::path& path = video_path();
  video::ClipIndex index(path, "cpu", video::resnet_similarity(feature_model));
  video::SceneChangeOptions options;
  options.jump_every_frames = state.range(0);
  std::vector<int64_t> changes;
  for (auto _ : state) changes = index.get_scene_changes({}, options).value_or(std::vector<int64_t>{});
  state.counters["fps"] = benchmark::Counter(static_cast<double>(total_frames()), benchmark::Counter::kIsRate);
  count_cuts(state, changes);
  std::printf("sampling (jump %lld): %s\n", static_cast<long long>(state.range(0)), list(changes).c_str());
}

void BM_WholeDetection(benchmark::State& state) {
  const fs::path& path = video_path();
  video::ClipIndex index(path, "cpu", video::resnet_similarity(feature_model));
  video::SceneChangeOptions options;
  options.jump_every_frames = state.range(0);
  std::vector<int64_t> kept;
  for (auto _ : state) {
    const auto changes = index.get_scene_changes({}, options);
    const auto shots = changes ? index.analyze_neighbor_shots(*changes) : std::nullopt;
    kept = shots ? shots->kept : std::vector<int64_t>{};
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(total_frames()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak_rss_mb(RUSAGE_SELF);
  count_cuts(state, kept);
  std::printf("detection (jump %lld): %s\n", static_cast<long long>(state.range(0)), list(kept).c_str());
}

// ffmpeg's scene-change filter at its default threshold (10), decoding with
// its own threads; cut times from its log.
void BM_FfmpegScdet(benchmark::State& state) {
  const fs::path& path = video_path();
  std::vector<int64_t> cuts;
  double rss = 0;
  for (auto _ : state) {
    const ProcessResult r = run_process({"ffmpeg", "-nostdin", "-hide_banner", "-benchmark", "-i", path.string(), "-vf",
                                         "scdet", "-f", "null", "-"});
    cuts.clear();
    const std::regex time_re(R"(lavfi\.scd\.time: ([0-9.]+))"), rss_re(R"(maxrss=([0-9]+)kB)");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), time_re); it != std::sregex_iterator(); ++it)
      cuts.push_back(std::llround(std::stod((*it)[1]) * kFps));
    std::smatch m;
    if (std::regex_search(r.err, m, rss_re)) rss = std::stod(m[1]) / 1024.0;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(total_frames()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = rss;
  count_cuts(state, cuts);
  std::printf("scdet: %s\n", list(cuts).c_str());
}

BENCHMARK(BM_MatmulPeak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegScdet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SamplingPass)->Arg(10)->Arg(20)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeDetection)->Arg(10)->Arg(20)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf("video: %s, %lld frames, true cuts: %s\n", video_path().c_str(), static_cast<long long>(total_frames()),
              list(true_cuts()).c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
