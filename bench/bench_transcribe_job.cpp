// A whole transcription job (FFmpeg decoding, spectrogram, decoding loop,
// post-processing, saving with SRT and TXT) on minutes of real speech, with
// a model of the base model's dimensions and random weights. The weights make
// every window decode the full 224 tokens and move on by a full 30 seconds,
// the costliest regular case. Reports the real-time factor and the share of
// the time spent outside the model's calls.
//
// The random model repeats one token: its final layer norm has zero gain and
// a bias pointing at that token's embedding, so the decoder's output no
// longer depends on its input while every layer still does its work.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "core/json.h"
#include "core/json_file.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "jobs/whisper_transcribe.h"
#include "models/whisper_model.h"
#include "random_whisper_model.h"

namespace {

namespace fs = std::filesystem;
using vantrel::Json;

constexpr int kWidth = 512, kHeads = 8, kLayers = 6, kVocab = 51865;
constexpr int kRepeatedToken = 264;  // " the"

fs::path shared_dir() { return VANTREL_SHARED_DIR; }

// A model folder: the reference model's tokenizer files, base dimensions,
// random half-precision weights.
fs::path base_model() {
  const fs::path dir = fs::temp_directory_path() / "vantrel-bench-transcribe-job-base";
  if (fs::exists(dir / "model.safetensors")) return dir;
  fs::create_directories(dir);
  const fs::path golden = shared_dir() / "golden" / "whisper-micro-random";
  for (const char* f : {"generation_config.json", "vocab.json", "merges.txt"})
    fs::copy_file(golden / f, dir / f, fs::copy_options::overwrite_existing);
  Json config = vantrel::read_json_file(golden / "config.json").value_or(Json::object());
  for (const char* key : {"d_model"}) config[key] = kWidth;
  for (const char* key : {"encoder_attention_heads", "decoder_attention_heads"}) config[key] = kHeads;
  for (const char* key : {"encoder_layers", "decoder_layers", "num_hidden_layers"}) config[key] = kLayers;
  for (const char* key : {"encoder_ffn_dim", "decoder_ffn_dim"}) config[key] = 4 * kWidth;
  std::ofstream(dir / "config.json") << config.dump();

  const int d = kWidth;
  using vantrel::bench::to_half;
  // The repeated token's embedding, which the decoder's last norm points at.
  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> repeated(d);
  for (float& v : repeated) v = normal(rng);
  vantrel::bench::write_f16_safetensors(
      dir / "model.safetensors", vantrel::bench::whisper_tensor_shapes(d, kLayers, kVocab),
      [&](const vantrel::bench::TensorShape& t, std::vector<uint16_t>& data) {
        if (t.name == "model.decoder.layer_norm.weight") return;  // no gain
        if (t.name == "model.decoder.layer_norm.bias") {
          for (int k = 0; k < d; ++k) data[k] = to_half(200.0f * repeated[k]);
          return;
        }
        if (t.name.find("layer_norm.weight") != std::string::npos) {
          std::fill(data.begin(), data.end(), to_half(1.0f));
          return;
        }
        for (auto& v : data) v = to_half(normal(rng));
        if (t.name == "model.decoder.embed_tokens.weight")
          for (int k = 0; k < d; ++k) data[static_cast<std::size_t>(kRepeatedToken) * d + k] = to_half(repeated[k]);
      });
  return dir;
}

// The 60 s speech file repeated to the given length, as a WAV.
fs::path speech_file(const fs::path& folder, int minutes) {
  const fs::path path = folder / ("speech_" + std::to_string(minutes) + "min.wav");
  if (fs::exists(path)) return path;
  std::ifstream in(shared_dir() / "media" / "speech_en_60s.wav", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::size_t header = 44;
  const std::string pcm = bytes.substr(header);
  std::string all;
  for (int i = 0; i < minutes; ++i) all += pcm;
  std::string wav = bytes.substr(0, header);
  const auto data_size = static_cast<uint32_t>(all.size());
  const uint32_t riff_size = 36 + data_size;
  std::memcpy(wav.data() + 4, &riff_size, 4);
  std::memcpy(wav.data() + 40, &data_size, 4);
  std::ofstream(path, std::ios::binary) << wav << all;
  return path;
}

// The job's compute precisions: auto is bfloat16 on CPUs with native bfloat16.
constexpr const char* kPrecisions[] = {"auto", "float32", "bfloat16"};

void BM_TranscribeJob(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const char* precision = kPrecisions[state.range(1)];
  const fs::path home = fs::temp_directory_path() / "vantrel-bench-transcribe-job-home";
  fs::remove_all(home);
  fs::create_directories(home);
  vantrel::Vantrel::Options o;
  o.paths = vantrel::compute_app_paths(home / "program", home);
  fs::create_directories(o.paths.user_data_dir);
  vantrel::Vantrel app(o);
  vantrel::ToolkitOps::Options hub_options;
  hub_options.noresolve = true;
  vantrel::ToolkitOps hub(&app, hub_options);
  vantrel::WhisperJobOptions job_options;
  job_options.precision = precision;
  vantrel::WhisperTranscriber transcriber(vantrel::hub_job_options(hub, job_options));

  std::mutex mutex;
  double model_seconds = 0;
  std::chrono::steady_clock::time_point started, transcribing, saving, done;
  int windows = 0;
  vantrel::WhisperJobHooks hooks;
  hooks.on_model_seconds = [&](double s) {
    std::lock_guard lock(mutex);
    model_seconds += s;
  };
  hooks.on_window = [&](int, long long) { ++windows; };
  hooks.on_status = [&](const std::string& status) {
    const auto now = std::chrono::steady_clock::now();
    if (status == "transcribing") transcribing = now;
    if (status == "saving files") saving = now;
    if (status == "done") done = now;
  };
  transcriber.set_hooks(hooks);

  const fs::path media = speech_file(home, minutes);
  auto item = [&](const fs::path& file) {
    vantrel::TranscriptionSettings s;
    s.source_file_path = file.string();
    s.task = "transcribe";
    s.model_name = base_model().string();
    s.device = "cpu";
    s.overwrite = true;
    s.whisper_options.language = "en";
    s.whisper_options.temperature = 0.0;
    return hub.job_context("", s);
  };
  // Loads the model outside the measurement.
  const fs::path warm = speech_file(home, 1);
  if (!transcriber.whisper_transcribe(*item(warm))) {
    state.SkipWithError("the warm-up job failed");
    return;
  }

  double total = 0, inside = 0, decoding_audio = 0, saving_files = 0;
  for (auto _ : state) {
    model_seconds = 0;
    windows = 0;
    started = std::chrono::steady_clock::now();
    const auto ok = transcriber.whisper_transcribe(*item(media));
    const auto end = std::chrono::steady_clock::now();
    if (!ok || *ok != Json(true)) {
      state.SkipWithError("the job failed");
      return;
    }
    total += std::chrono::duration<double>(end - started).count();
    inside += model_seconds;
    decoding_audio += std::chrono::duration<double>(transcribing - started).count();
    saving_files += std::chrono::duration<double>(done - saving).count();
    state.SetIterationTime(std::chrono::duration<double>(end - started).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["audio_s"] = minutes * 60.0;
  state.counters["windows"] = windows;
  state.counters["rtf"] = total / n / (minutes * 60.0);
  state.counters["outside_model_pct"] = 100.0 * (total - inside) / total;
  state.counters["audio_decoding_s"] = decoding_audio / n;
  state.counters["saving_s"] = saving_files / n;
  state.counters["model_s"] = inside / n;
  state.counters["bfloat16"] = vantrel::models::resolve_precision(
                                   *vantrel::models::parse_compute_precision(precision), "cpu") ==
                               vantrel::models::ComputePrecision::BFloat16;
  vantrel::Transcription::flush_all_pending_saves();
}
BENCHMARK(BM_TranscribeJob)
    ->ArgNames({"minutes", "precision"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({10, 2})
    ->Args({1, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
