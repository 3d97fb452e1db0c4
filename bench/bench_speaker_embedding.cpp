// Speaker embeddings at the published ECAPA-TDNN's dimensions (channels
// 1024, aggregation 3072, embedding 192; random weights made here) on two
// threads: seconds of audio embedded per second, one pass per line against
// padded batches, the network's GFLOP/s against this CPU's float32
// matrix-product peak measured in the same run, and the speaker detection
// walk over the lines of a one-hour interview (700 lines of 3 to 8 s).

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "jobs/speaker_detection.h"
#include "models/ecapa_model.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 2;
constexpr int kRate = 16000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<float> read_wav16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The shared speech files have a plain 44-byte header.
  std::vector<float> out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, bytes.data() + i, 2);
    out.push_back(s / 32768.0f);
  }
  return out;
}

// float32 GFLOP/s of a product shaped like the aggregation layer's.
double gemm_peak() {
  c10::InferenceMode guard;
  const at::Tensor a = at::randn({3072, 3072}), b = at::randn({3072, 800});
  double best = 0;
  for (int i = 0; i < 6; ++i) {
    const auto t = Clock::now();
    at::Tensor c = at::mm(a, b);
    const double s = seconds_since(t);
    best = std::max(best, 2.0 * 3072 * 3072 * 800 / s / 1e9);
  }
  return best;
}

// Multiply-adds per frame of the network, times two.
double flops_per_frame(const vantrel::models::EcapaConfig& c) {
  const auto& ch = c.channels;
  const std::size_t n = ch.size();
  double f = double(c.n_mels) * ch[0] * c.kernel_sizes[0];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double part = ch[i] / c.res2net_scale;
    f += double(ch[i - 1]) * ch[i] + (c.res2net_scale - 1) * part * part * c.kernel_sizes[i] + double(ch[i]) * ch[i];
    if (ch[i - 1] != ch[i]) f += double(ch[i - 1]) * ch[i];
  }
  f += double(ch[n - 2]) * (n - 2) * ch[n - 1];
  f += double(ch[n - 1]) * c.attention_channels + double(c.attention_channels) * ch[n - 1];
  return 2 * f;
}

class RandomEmbedder : public vantrel::SpeakerEmbedder {
 public:
  explicit RandomEmbedder(const vantrel::models::EcapaModel& m) : m_(m) {}
  std::optional<std::vector<std::vector<float>>> embed(const std::vector<std::span<const float>>& stretches,
                                                       std::string* error) override {
    return m_.embed_batch(stretches, false, error, 0);  // as the task does
  }

 private:
  const vantrel::models::EcapaModel& m_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";  // without the hour
  at::set_num_threads(kThreads);
  vantrel::models::EcapaConfig config;
  config.channels = {1024, 1024, 1024, 1024, 3072};
  config.lin_neurons = 192;
  using vantrel::models::ComputePrecision;
  vantrel::models::EcapaLoadOptions load;
  load.threads = kThreads;
  load.precision = ComputePrecision::Float32;
  auto model32 = vantrel::models::EcapaModel::random(config, 7, load);
  // What the task runs: bfloat16 products where this CPU has them natively.
  load.precision = ComputePrecision::Auto;
  auto model = vantrel::models::EcapaModel::random(config, 7, load);
  const ComputePrecision used = vantrel::models::resolve_precision(ComputePrecision::Auto, "cpu");

  const auto speech = read_wav16(std::filesystem::path(VANTREL_SHARED_DIR) / "media" / "speech_en_60s.wav");
  if (speech.size() < 60 * kRate) {
    std::fprintf(stderr, "speech_en_60s.wav is missing\n");
    return 1;
  }
  // An hour and more of speech, and 700 lines of 3 to 8 s with short pauses.
  std::vector<float> hour;
  while (hour.size() < std::size_t(4000) * kRate) hour.insert(hour.end(), speech.begin(), speech.end());
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> length(3.0, 8.0), pause(0.0, 0.3);
  vantrel::Json segments = vantrel::Json::array();
  double t = 0.5, audio_seconds = 0;
  for (int i = 0; i < 700; ++i) {
    const double len = length(rng);
    segments.push_back({{"id", i}, {"start", t}, {"end", t + len}, {"text", " line"}});
    audio_seconds += len;
    t += len + pause(rng);
  }

  const double peak = gemm_peak();
  const double per_frame = flops_per_frame(config);
  std::printf("ECAPA-TDNN, channels 1024, random weights, %d threads\n", kThreads);
  std::printf("  matrix-product peak (3072x3072 @ 3072x800): %.0f GFLOP/s\n", peak);

  // Throughput on the first 40 lines: one pass per line, then padded batches.
  std::vector<std::span<const float>> stretches;
  double sample_seconds = 0;
  for (int i = 0; i < 40; ++i) {
    const double s = segments[i]["start"], e = segments[i]["end"];
    stretches.emplace_back(hour.data() + std::size_t(s * kRate), std::size_t((e - s) * kRate));
    sample_seconds += e - s;
  }
  (void)model32->embed(stretches.front());  // warm-up
  (void)model->embed(stretches.front());
  for (const auto* m : {model32.get(), model.get()})
  for (int batch_frames : {0, 6000}) {
    if (m == model.get() && used == ComputePrecision::Float32) break;
    const auto start = Clock::now();
    std::string error;
    auto out = m->embed_batch(stretches, false, &error, batch_frames);
    const double s = seconds_since(start);
    if (!out) {
      std::fprintf(stderr, "embedding failed: %s\n", error.c_str());
      return 1;
    }
    const double gflops = per_frame * sample_seconds * 100 / s / 1e9;
    std::printf("  %-9s %-19s %6.1f s of audio per second, network %.0f GFLOP/s = %.0f%% of the float32 peak\n",
                m == model32.get() ? "float32" : "bfloat16", batch_frames == 0 ? "one pass per line:" : "padded batches:",
                sample_seconds / s, gflops, 100 * gflops / peak);
  }
  if (quick) return 0;

  // The detection walk over the hour's lines, as the queue task runs it.
  vantrel::SpeakerDetectionOptions options;
  options.cuda_available = [] { return false; };
  options.load_embedder = [&](const std::string&, const std::string&, vantrel::JobContext&, std::string*) {
    return std::make_unique<RandomEmbedder>(*model);
  };
  options.read_audio = [&](const std::string&, vantrel::JobContext*, std::string*) {
    return std::optional<std::vector<float>>(hour);
  };
  vantrel::SpeakerDetector detector(options);
  const auto start = Clock::now();
  std::string error;
  auto result = detector.detect_speaker_changes(segments, "interview.wav", vantrel::Json(0.3), "cpu",
                                                vantrel::Json(), vantrel::Json(0), nullptr, nullptr, &error);
  const double s = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "detection failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("  one-hour interview (%s): 700 lines, %.0f s of speech, detected in %.1f s (%.0fx real time)\n",
              vantrel::models::compute_precision_name(used), audio_seconds, s, audio_seconds / s);
  return 0;
}
