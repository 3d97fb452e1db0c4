// Shot-change detection on a 2-minute 1080p H.264 video made by ffmpeg
// (eleven shots of test sources, hard cuts at known frames), side by side
// in one run with ffmpeg decoding the same file to nowhere (the decode
// floor) and ffmpeg's own scene-change filter `scdet`. The deep check uses
// a ResNet-18 with formula weights at the real dimensions. Prints each
// speed as a multiple of scdet's (`x_scdet`) and of the decode floor
// (`x_decode`), the cuts found, missed and false, and peak memory.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../tests/models/resnet_formula_weights.h"
#include "core/subprocess.h"
#include "models/resnet_features.h"
#include "video/clip_index.h"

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
    return models::ResnetFeatures::load(dir, {.threads = 1});  // as the detection loads it
  }();
  return model;
}

// Cuts of `found` within one frame of a true cut, those missed, and
// detections that are none (the start of the video aside).
void count_cuts(benchmark::State& state, const std::vector<int64_t>& found) {
  const auto truth = true_cuts();
  int hit = 0;
  for (int64_t c : truth)
    if (std::any_of(found.begin(), found.end(), [&](int64_t f) { return std::abs(f - c) <= 1; })) ++hit;
  int extra = 0;
  for (int64_t f : found)
    if (f > 1 && std::none_of(truth.begin(), truth.end(), [&](int64_t c) { return std::abs(f - c) <= 1; })) ++extra;
  state.counters["cuts_found"] = hit;
  state.counters["cuts_missed"] = static_cast<double>(truth.size()) - hit;
  state.counters["false_cuts"] = extra;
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

// ffmpeg's wall time and peak memory over the file with a filter graph
// (none: decoding alone), its own decoder threads; its log for cuts.
struct FfmpegRun {
  double seconds = 0;
  double peak_mb = 0;
  std::string log;
};
FfmpegRun run_ffmpeg(const std::vector<std::string>& filter) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-benchmark", "-i", video_path().string()};
  argv.insert(argv.end(), filter.begin(), filter.end());
  argv.insert(argv.end(), {"-f", "null", "-"});
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = run_process(argv);
  FfmpegRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::smatch m;
  if (std::regex_search(r.err, m, std::regex(R"(maxrss=([0-9]+)kB)"))) run.peak_mb = std::stod(m[1]) / 1024.0;
  run.log = std::move(r.err);
  return run;
}

// Frames per second of the two ffmpeg references, measured earlier in this run.
double g_decode_fps = 0;
double g_scdet_fps = 0;

void BM_FfmpegDecode(benchmark::State& state) {
  FfmpegRun run;
  for (auto _ : state) run = run_ffmpeg({});
  g_decode_fps = static_cast<double>(total_frames()) / run.seconds;
  state.counters["fps"] = g_decode_fps;
  state.counters["peak_MB"] = run.peak_mb;
}

// The scene-change filter at its default threshold (10); cut times from its log.
void BM_FfmpegScdet(benchmark::State& state) {
  FfmpegRun run;
  for (auto _ : state) run = run_ffmpeg({"-vf", "scdet"});
  std::vector<int64_t> cuts;
  const std::regex time_re(R"(lavfi\.scd\.time: ([0-9.]+))");
  for (auto it = std::sregex_iterator(run.log.begin(), run.log.end(), time_re); it != std::sregex_iterator(); ++it)
    cuts.push_back(std::llround(std::stod((*it)[1]) * kFps));
  g_scdet_fps = static_cast<double>(total_frames()) / run.seconds;
  state.counters["fps"] = g_scdet_fps;
  if (g_decode_fps > 0) state.counters["x_decode"] = g_scdet_fps / g_decode_fps;
  state.counters["peak_MB"] = run.peak_mb;
  count_cuts(state, cuts);
  std::printf("scdet: %s\n", list(cuts).c_str());
}

// Peak resident memory since the last reset (Linux keeps the high-water mark per process).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Sampling and neighbour pass, as the indexing task runs them, with the
// time spent in the deep check counted apart.
void BM_ShotDetection(benchmark::State& state) {
  const fs::path& path = video_path();
  const video::DeepSimilarity deep = video::resnet_similarity(feature_model);
  deep(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0)), cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0)));  // loads the model
  int deep_calls = 0;
  double deep_seconds = 0;
  video::ClipIndex index(path, "cpu", [&](const cv::Mat& a, const cv::Mat& b) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto similarity = deep(a, b);
    deep_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++deep_calls;
    return similarity;
  });
  video::SceneChangeOptions options;
  options.jump_every_frames = state.range(0);
  std::vector<int64_t> changes, kept;
  double sampling_seconds = 0, seconds = 0;
  reset_peak_memory();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    changes = index.get_scene_changes({}, options).value_or(std::vector<int64_t>{});
    const auto t1 = std::chrono::steady_clock::now();
    const auto shots = index.analyze_neighbor_shots(changes);
    kept = shots ? shots->kept : std::vector<int64_t>{};
    sampling_seconds = std::chrono::duration<double>(t1 - t0).count();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double fps = static_cast<double>(total_frames()) / seconds;
  state.counters["fps"] = fps;
  if (g_scdet_fps > 0) state.counters["x_scdet"] = fps / g_scdet_fps;
  if (g_decode_fps > 0) state.counters["x_decode"] = fps / g_decode_fps;
  state.counters["peak_MB"] = peak_memory_mb();
  state.counters["sampling_s"] = sampling_seconds;
  state.counters["deep_checks"] = deep_calls;
  state.counters["deep_s"] = deep_seconds;
  count_cuts(state, kept);
  std::printf("sampling (jump %lld): %s\ndetection (jump %lld): %s\n", static_cast<long long>(state.range(0)),
              list(changes).c_str(), static_cast<long long>(state.range(0)), list(kept).c_str());
}

BENCHMARK(BM_MatmulPeak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegDecode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegScdet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShotDetection)->Arg(10)->Arg(20)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf("video: %s, %lld frames, true cuts: %s\n", video_path().c_str(), static_cast<long long>(total_frames()),
              list(true_cuts()).c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
