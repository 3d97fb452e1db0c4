// Headless transcription: runs the transcription job on media files without
// the interface or the queue, for batch use and benchmarks.

#include <CLI/CLI.hpp>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/ffmpeg_discovery.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "jobs/whisper_transcribe.h"
#include "models/device.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Keeps the last error line, which becomes the reason given on failure.
class LastErrorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string take() {
    std::lock_guard lock(mutex_);
    std::string out;
    out.swap(last_);
    last_is_error_ = false;
    return out;
  }

 protected:
  // The last error, else the last warning: a failure without an error line
  // (no speech found) still has a reason to print.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::err) {
      last_.assign(msg.payload.data(), msg.payload.size());
      last_is_error_ = true;
    } else if (msg.level == spdlog::level::warn && !last_is_error_) {
      last_.assign(msg.payload.data(), msg.payload.size());
    }
  }
  void flush_() override {}

 private:
  std::string last_;
  bool last_is_error_ = false;
};

// A stretch of a file as the decoding loop returned it.
struct LoopPart {
  WhisperLoopResult result;
  double start = 0.0;
};

// The loop's results for a file's stretches as one record with file times.
Json combine_results(std::vector<LoopPart> parts) {
  if (parts.size() == 1 && parts[0].start == 0.0) return to_json(parts[0].result);
  WhisperLoopResult out;
  for (auto& part : parts) {
    WhisperLoopResult& r = part.result;
    const double offset = part.start;
    out.text += r.text;
    if (out.language.empty()) out.language = r.language;
    for (auto& line : r.segments) {
      line.id = static_cast<long long>(out.segments.size());
      line.start += offset;
      line.end += offset;
      if (line.words)
        for (auto& w : *line.words) {
          w.start += offset;
          w.end += offset;
        }
      out.segments.push_back(std::move(line));
    }
    out.canceled = out.canceled || r.canceled;
  }
  return to_json(out);
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App cli{"Transcribes media files with a Whisper model and writes a transcription file, with SRT and TXT "
               "files, beside each one."};
  std::vector<std::string> media;
  std::string model, language, task = "transcribe", initial_prompt, output_json, device = "auto";
  bool word_timestamps = false, pre_detect_speech = false, bfloat16 = false;
  int beam_size = 0;
  std::optional<double> temperature;
  cli.add_option("MEDIA", media, "Audio or video files")->required()->check(CLI::ExistingFile);
  cli.add_option("--model", model, "Whisper model name (e.g. medium) or model folder")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) { return value.empty() ? std::string("the model name is empty") : std::string(); },
          "NAME"));
  cli.add_option("--language", language, "Spoken language (code or name); detected when not given");
  cli.add_option("--task", task, "transcribe or translate")->check(CLI::IsMember({"transcribe", "translate"}));
  cli.add_flag("--word-timestamps", word_timestamps, "Time every word");
  cli.add_flag("--pre-detect-speech", pre_detect_speech, "Decode only the stretches that hold speech");
  cli.add_option("--beam-size", beam_size, "Beams at temperature 0 (0: greedy)")->check(CLI::NonNegativeNumber);
  cli.add_option("--temperature", temperature, "A single sampling temperature instead of the fallback ladder");
  cli.add_option("--initial-prompt", initial_prompt, "Text given as the prompt of the first window");
  cli.add_option("--output-json", output_json,
                 "Also write the decoding result (text, segments, language); a list of them for several files");
  cli.add_option("--device", device, "auto, cpu or cuda")->check(CLI::IsMember({"auto", "cpu", "cuda"}));
  std::string precision = "auto";
  cli.add_option("--precision", precision,
                 "Compute precision: auto (bfloat16 where the CPU or GPU has it natively), float32 or bfloat16 "
                 "(faster, results differ slightly)")
      ->check(CLI::IsMember({"auto", "float32", "bfloat16"}));
  cli.add_flag("--bfloat16", bfloat16, "The same as --precision bfloat16");
  std::string speech_model;
  cli.add_option("--speech-model", speech_model,
                 "Silero speech detection model file (default: fetched into the user-data folder)")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(cli, argc, argv);

  auto last_error = std::make_shared<LastErrorSink>();
  logging::get().sinks().push_back(last_error);

  AppPaths paths = compute_app_paths(program_dir(argc > 0 ? argv[0] : nullptr));
  std::string dir_error;
  if (!create_user_data_dir(paths, &dir_error)) {
    std::fprintf(stderr, "vantrel-transcribe: unable to create %s: %s\n", paths.user_data_dir.string().c_str(),
                 dir_error.c_str());
    return 2;
  }
  find_ffmpeg(paths.app_dir);

  Vantrel::Options app_options;
  app_options.paths = paths;
  Vantrel app(app_options);
  ToolkitOps::Options hub_options;
  hub_options.noresolve = true;
  hub_options.cuda_available = [] { return models::cuda_available(); };
  ToolkitOps hub(&app, hub_options);

  WhisperJobOptions job_options;
  job_options.precision = bfloat16 ? "bfloat16" : precision;
  job_options.silero_vad_file = speech_model;
  WhisperTranscriber transcriber(hub_job_options(hub, job_options));
  std::vector<LoopPart> parts;
  std::string current;
  int shown = -1;
  WhisperJobHooks hooks;
  hooks.on_loop_result = [&](const WhisperLoopResult& result, double start, double) {
    parts.push_back({result, start});
  };
  hooks.on_status = [&](const std::string& status) { std::fprintf(stderr, "%s: %s\n", current.c_str(), status.c_str()); };
  hooks.on_progress = [&](int progress) {
    if (progress == shown) return;
    shown = progress;
    std::fprintf(stderr, "\r%s: %d%%", current.c_str(), progress);
    if (progress >= 100) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  };
  transcriber.set_hooks(hooks);

  Json records = Json::array();
  int failures = 0;
  for (const auto& path : media) {
    current = fs::path(path).filename().string();
    shown = -1;
    parts.clear();
    TranscriptionSettings settings;
    settings.source_file_path = path;
    settings.name = current;
    settings.task = task;
    settings.model_name = model;
    settings.device = device;
    settings.pre_detect_speech = pre_detect_speech;
    if (!language.empty()) settings.whisper_options.language = language;
    if (word_timestamps) settings.whisper_options.word_timestamps = true;
    if (beam_size > 0) settings.whisper_options.beam_size = beam_size;
    settings.whisper_options.temperature = temperature;
    if (!initial_prompt.empty()) settings.whisper_options.initial_prompt = initial_prompt;
    last_error->take();
    auto done = transcriber.whisper_transcribe(*hub.job_context("", settings), true);
    Transcription::flush_all_pending_saves();
    if (!done || !done->is_string()) {
      std::string reason = last_error->take();
      std::fprintf(stderr, "vantrel-transcribe: %s: %s\n", path.c_str(),
                   reason.empty() ? "the transcription failed" : reason.c_str());
      ++failures;
      continue;
    }
    std::fprintf(stderr, "%s: %s\n", current.c_str(), done->get<std::string>().c_str());
    records.push_back(combine_results(std::move(parts)));
  }

  if (!output_json.empty() && !records.empty()) {
    std::string error;
    if (!write_json_file(output_json, records.size() == 1 && media.size() == 1 ? records[0] : records, 2, &error)) {
      std::fprintf(stderr, "vantrel-transcribe: unable to write %s: %s\n", output_json.c_str(), error.c_str());
      return 1;
    }
  }
  return failures ? 1 : 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-transcribe: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vantrel-transcribe: unexpected error\n");
  }
  return 1;
}
