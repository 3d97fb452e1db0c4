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
#include "integrations/whisper_transcribe.h"

namespace {

namespace fs = std::filesystem;
using vantrel::Json;

constexpr int kWidth = 512, kHeads = 8, kLayers = 6, kVocab = 51865;
constexpr int kRepeatedToken = 264;  // " the"

fs::path shared_dir() { return VANTREL_SHARED_DIR; }

uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = x & 0x7fffff;
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  mantissa += 0x1000;  // round to nearest
  if (mantissa & 0x800000) return static_cast<uint16_t>(sign | ((exponent + 1) << 10));
  return static_cast<uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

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
  std::vector<std::pair<std::string, std::vector<int64_t>>> shapes;
  auto add = [&](const std::string& n, std::vector<int64_t> shape) { shapes.emplace_back(n, std::move(shape)); };
  auto linear = [&](const std::string& p, int64_t out, int64_t in, bool bias) {
    add(p + ".weight", {out, in});
    if (bias) add(p + ".bias", {out});
  };
  auto norm = [&](const std::string& p) {
    add(p + ".weight", {d});
    add(p + ".bias", {d});
  };
  add("model.encoder.conv1.weight", {d, 80, 3});
  add("model.encoder.conv1.bias", {d});
  add("model.encoder.conv2.weight", {d, d, 3});
  add("model.encoder.conv2.bias", {d});
  for (const std::string part : {"encoder", "decoder"})
    for (int i = 0; i < kLayers; ++i) {
      const std::string p = "model." + part + ".layers." + std::to_string(i);
      norm(p + ".self_attn_layer_norm");
      linear(p + ".self_attn.q_proj", d, d, true);
      linear(p + ".self_attn.k_proj", d, d, false);
      linear(p + ".self_attn.v_proj", d, d, true);
      linear(p + ".self_attn.out_proj", d, d, true);
      if (part == "decoder") {
        norm(p + ".encoder_attn_layer_norm");
        linear(p + ".encoder_attn.q_proj", d, d, true);
        linear(p + ".encoder_attn.k_proj", d, d, false);
        linear(p + ".encoder_attn.v_proj", d, d, true);
        linear(p + ".encoder_attn.out_proj", d, d, true);
      }
      norm(p + ".final_layer_norm");
      linear(p + ".fc1", 4 * d, d, true);
      linear(p + ".fc2", d, 4 * d, true);
    }
  norm("model.encoder.layer_norm");
  norm("model.decoder.layer_norm");
  add("model.decoder.embed_tokens.weight", {kVocab, d});
  add("model.decoder.embed_positions.weight", {448, d});

  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> embedding_row(d);
  Json header = Json::object();
  std::vector<std::vector<uint16_t>> data;
  int64_t offset = 0;
  for (const auto& [name, shape] : shapes) {
    int64_t count = 1;
    for (auto s : shape) count *= s;
    std::vector<float> values(static_cast<std::size_t>(count));
    if (name.find("layer_norm.weight") != std::string::npos)
      std::fill(values.begin(), values.end(), 1.0f);
    else
      for (float& v : values) v = normal(rng);
    if (name == "model.decoder.embed_tokens.weight")
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(kRepeatedToken) * d, d, embedding_row.begin());
    data.emplace_back(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) data.back()[i] = to_half(values[i]);
    header[name] = {{"dtype", "F16"}, {"shape", shape}, {"data_offsets", {offset, offset + count * 2}}};
    offset += count * 2;
  }
  // The decoder's last norm: no gain, a bias along the repeated token.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].first == "model.decoder.layer_norm.weight") std::fill(data[i].begin(), data[i].end(), to_half(0.0f));
    if (shapes[i].first == "model.decoder.layer_norm.bias")
      for (int k = 0; k < d; ++k) data[i][k] = to_half(200.0f * embedding_row[k]);
  }
  std::string h = header.dump();
  while (h.size() % 8) h += ' ';
  std::ofstream out(dir / "model.safetensors.tmp", std::ios::binary);
  const uint64_t len = h.size();
  out.write(reinterpret_cast<const char*>(&len), 8);
  out << h;
  for (const auto& t : data) out.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size() * 2));
  out.close();
  fs::rename(dir / "model.safetensors.tmp", dir / "model.safetensors");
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

void BM_TranscribeJob(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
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
  vantrel::WhisperTranscriber transcriber(hub);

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
    return Json{{"source_file_path", file.string()},
                {"task", "transcribe"},
                {"model_name", base_model().string()},
                {"device", "cpu"},
                {"overwrite", true},
                {"whisper_options", {{"language", "en"}, {"temperature", 0.0}}}};
  };
  // Loads the model outside the measurement.
  const fs::path warm = speech_file(home, 1);
  if (!transcriber.whisper_transcribe(item(warm))) {
    state.SkipWithError("the warm-up job failed");
    return;
  }

  double total = 0, inside = 0, decoding_audio = 0, saving_files = 0;
  for (auto _ : state) {
    model_seconds = 0;
    windows = 0;
    started = std::chrono::steady_clock::now();
    const auto ok = transcriber.whisper_transcribe(item(media));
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
  vantrel::Transcription::flush_all_pending_saves();
}
BENCHMARK(BM_TranscribeJob)->Arg(10)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
