// Headless transcription: runs the transcription job on media files without
// the interface or the queue, for batch use and benchmarks.

#include <CLI/CLI.hpp>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <limits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/batch/batch_settings.h"
#include "core/ffmpeg_discovery.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "jobs/question_grouping.h"
#include "jobs/speaker_detection.h"
#include "jobs/whisper_transcribe.h"
#include "models/device.h"
#include "version.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Keeps the last error line, which becomes the reason given on failure.
class LastErrorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Clears the kept line and also resets the error flag, so warnings can be kept again until the
  // next error.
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
    // An error or worse always replaces the kept line. A warning replaces it only while no error
    // has been kept since the last take. Example: warn A, error B, warn C keeps B.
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
  // What the decoding loop returned for one stretch, with times relative to that stretch.
  WhisperLoopResult result;
  // Where the stretch begins in the file, in seconds. It is added to every time in result.
  double start = 0.0;
};

// The loop's results for a file's stretches as one record with file times.
Json combine_results(std::vector<LoopPart> parts) {
  // A single part starting at 0 is returned unchanged. Otherwise text is joined in order, the
  // first non-empty language wins, segments are renumbered from 0, and segment and word times are
  // shifted by each part's start. Example: a segment 1.5–3.0 in a part starting at 60 becomes
  // 61.5–63.0. canceled is set if any part was canceled, and other result fields keep their
  // defaults.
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

// The hub's context of a job without a queue item, with the last status kept:
// without an item the hub has nowhere to put it.
class WatchedContext : public JobContext {
 public:
  // Owns the hub's context and forwards settings, output, notices, app settings and results to it.
  // label is the file name printed before each message.
  WatchedContext(std::unique_ptr<JobContext> inner, std::string label)
      : inner_(std::move(inner)), label_(std::move(label)) {}
  const TranscriptionSettings& settings() const override { return inner_->settings(); }
  void set_status(const std::string& s) override {
    // The status is kept in a public field so callers can check for "done" once the job returns.
    // Each status also gets its own line.
    status = s;
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), s.c_str());
  }
  void set_progress(std::optional<int> progress) override {
    // Only a present progress that differs from the last one is drawn. Reaching 100 ends the line,
    // so the next status starts on a fresh line.
    if (!progress || *progress == shown_) return;
    shown_ = *progress;
    std::fprintf(stderr, "\r%s: %d%%%s", label_.c_str(), *progress, *progress >= 100 ? "\n" : "");
    std::fflush(stderr);
  }
  // Empty until the first progress value has been drawn.
  std::optional<int> progress() const override { return shown_ < 0 ? std::nullopt : std::optional<int>(shown_); }
  void add_output(const std::string& line) override { inner_->add_output(line); }
  // Nothing cancels these jobs; both cancel queries report false.
  bool cancel_requested() const override { return false; }
  bool cancelled() override { return false; }
  bool notify(const std::string& title, const std::string& text) override { return inner_->notify(title, text); }
  Json app_setting(const std::string& name, const Json& value) const override { return inner_->app_setting(name, value); }
  void save_app_setting(const std::string& name, const Json& value) override { inner_->save_app_setting(name, value); }
  void set_result(const TranscriptionJobResult& result) override { inner_->set_result(result); }

  std::string status;

 private:
  std::unique_ptr<JobContext> inner_;
  std::string label_;
  int shown_ = -1;
};

bool is_transcription_path(const std::string& path) {
  const std::string suffix = ".transcription.json";
  // Example: "a.transcription.json" matches, but "transcription.json" does not, because it is one
  // character shorter than the suffix.
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Exit 2 covers unusable settings, wrong arguments and a user-data folder that cannot be made.
// Exit 1 means some file failed or the JSON output could not be written, and 0 means everything
// succeeded.
int run(int argc, char** argv) {
  CLI::App cli{"Transcribes media files with a Whisper model and writes a transcription file, with SRT and TXT "
               "files, beside each one."};
  std::vector<std::string> media;
  std::string model, language, task = "transcribe", initial_prompt, output_json, device = "auto";
  bool word_timestamps = false, pre_detect_speech = false, bfloat16 = false;
  int beam_size = 0;
  int threads = 0;
  std::optional<double> temperature;
  cli.add_option("MEDIA", media,
                 "Audio or video files (with --group-questions or --detect-speakers also existing .transcription.json "
                 "files)")
      ->required()
      ->check(CLI::ExistingFile);
  // The validator rejects an empty name given explicitly. Leaving --model out is checked later,
  // for each media file.
  cli.add_option("--model", model, "Whisper model name (e.g. medium) or model folder; needed for media files")
      ->check(CLI::Validator(
          [](std::string& value) { return value.empty() ? std::string("the model name is empty") : std::string(); },
          "NAME"));
  cli.add_option("--language", language, "Spoken language (code or name); detected when not given");
  auto* task_option = cli.add_option("--task", task, "transcribe or translate")->check(CLI::IsMember({"transcribe", "translate"}));
  std::string settings_file;
  cli.add_option("--settings", settings_file,
                 "An ingest's settings saved for batch runs (\"Save Settings for Batch...\"): line splitting, gaps, "
                 "time intervals, target folder and the rest; the other options given here override them")
      ->check(CLI::ExistingFile);
  std::string target_dir;
  cli.add_option("--target-dir", target_dir, "Write the transcription files into this folder instead of beside the media")
      ->check(CLI::ExistingDirectory);
  bool no_checkpoints = false;
  cli.add_flag("--no-checkpoints", no_checkpoints,
               "Write the transcription file only when it is finished, so a stopped run leaves none");
  auto* word_timestamps_flag = cli.add_flag("--word-timestamps", word_timestamps, "Time every word");
  auto* pre_detect_flag = cli.add_flag("--pre-detect-speech", pre_detect_speech, "Decode only the stretches that hold speech");
  auto* beam_size_option = cli.add_option("--beam-size", beam_size, "Beams at temperature 0 (0: greedy)")->check(CLI::NonNegativeNumber);
  cli.add_option("--temperature", temperature, "A single sampling temperature instead of the fallback ladder");
  cli.add_option("--initial-prompt", initial_prompt, "Text given as the prompt of the first window");
  cli.add_option("--output-json", output_json,
                 "Also write the decoding result (text, segments, language); a list of them for several files");
  auto* device_option = cli.add_option("--device", device, "auto, cpu or cuda")->check(CLI::IsMember({"auto", "cpu", "cuda"}));
  std::string precision;
  cli.add_option("--precision", precision,
                 "Compute precision: auto (bfloat16 where the CPU or GPU has it natively), float32 or bfloat16 "
                 "(faster, results differ slightly); default: the compute_precision setting")
      ->check(CLI::IsMember({"auto", "float32", "bfloat16"}));
  cli.add_flag("--bfloat16", bfloat16, "The same as --precision bfloat16");
  cli.add_option("--threads", threads,
                 "Threads for the model (0: one per free core); a fixed count also fixes the rounding, so runs "
                 "repeat to the last digit")
      ->check(CLI::NonNegativeNumber);
  std::string speech_model;
  cli.add_option("--speech-model", speech_model,
                 "Silero speech detection model, its ONNX file silero_vad.onnx (default: fetched into the user-data "
                 "folder)")
      ->check(CLI::ExistingFile);
  bool group_questions = false;
  std::string group_name = "Questions", classifier_model;
  // The negated form lets the command line turn off grouping that a settings file turned on.
  auto* group_flag = cli.add_flag("--group-questions,!--no-group-questions", group_questions,
               "After transcribing (or on a given transcription file), add the lines that ask a question as a "
               "transcript group");
  cli.add_option("--group-name", group_name, "Name of the questions group (default: Questions)");
  cli.add_option("--classifier-model", classifier_model,
                 "Zero-shot text classifier name (e.g. facebook/bart-large-mnli) or model folder; default: the "
                 "text_classifier_model setting");
  bool detect_speakers = false;
  std::optional<double> speaker_threshold;
  std::string speaker_model;
  auto* detect_flag = cli.add_flag("--detect-speakers,!--no-detect-speakers", detect_speakers,
               "After transcribing (or on a given transcription file), put a \"Speaker N\" line where the voice "
               "changes");
  cli.add_option("--speaker-threshold", speaker_threshold,
                 "Similarity below which the voice counts as changed, above 0 and at most 1 (default: the "
                 "transcription_speaker_detection_threshold setting, 0.3)")
      ->check(CLI::Validator(
          [](std::string& value) {
            // The whole string must parse, and the value must lie in (0, 1]. Example: "0.3"
            // passes, "0.3x" fails because only 3 of its 4 characters are used, and "0" fails.
            try {
              std::size_t used = 0;
              const double v = std::stod(value, &used);
              if (used == value.size() && v > 0 && v <= 1) return std::string();
            } catch (const std::exception&) {
            }
            return std::string("the threshold must be greater than 0 and at most 1");
          },
          "X"));
  cli.add_option("--speaker-model", speaker_model,
                 "Speaker-embedding model name (default: speechbrain/spkrec-ecapa-voxceleb) or model folder");
  cli.set_version_flag("--version", std::string("vantrel-transcribe ") + kVersion, "Print the version and exit");
  CLI11_PARSE(cli, argc, argv);

  // The saved settings are the base; options given on the command line win.
  TranscriptionSettings base;
  // Settings from the file form the base. A command-line value wins only when its option was given
  // (count() > 0) or is not empty.
  if (!settings_file.empty()) {
    std::string error;
    auto loaded = batch::read_settings_file(settings_file, &error);
    if (!loaded) {
      std::fprintf(stderr, "vantrel-transcribe: unable to read the settings %s: %s\n", settings_file.c_str(),
                   error.c_str());
      return 2;
    }
    if (!loaded->transcription) {
      std::fprintf(stderr, "vantrel-transcribe: the settings %s have transcription turned off\n",
                   settings_file.c_str());
      return 2;
    }
    base = *loaded->transcription;
    // The settings' model is used only when --model was not given.
    if (model.empty()) model = base.model_name;
    if (!task_option->count() && base.transcription_task) {
      task = *base.transcription_task;
      // One run does one task, so a combined task is refused, and the message says how to split
      // it.
      if (task == "transcribe+translate") {
        std::fprintf(stderr, "vantrel-transcribe: the settings ask for transcribe+translate; run once with "
                     "--task transcribe and once with --task translate\n");
        return 2;
      }
    }
    if (!device_option->count() && !base.device.empty()) device = base.device;
    if (!detect_flag->count()) detect_speakers = base.transcription_speaker_detection;
    if (!group_flag->count()) group_questions = base.transcription_group_questions;
    // The file's threshold applies only when --speaker-threshold was not given.
    if (!speaker_threshold) speaker_threshold = base.transcription_speaker_detection_threshold;
  }
  // Every path is checked before any model loads, and the first problem exits with 2.
  // Transcription files need a follow-up step, and media files need a model.
  for (const auto& path : media) {
    const bool transcription = is_transcription_path(path);
    if (transcription && !group_questions && !detect_speakers) {
      std::fprintf(stderr, "vantrel-transcribe: %s is a transcription file; add --group-questions to group its "
                   "questions or --detect-speakers to mark its speakers\n", path.c_str());
      return 2;
    }
    if (!transcription && model.empty()) {
      std::fprintf(stderr, "vantrel-transcribe: --model is required to transcribe %s\n", path.c_str());
      return 2;
    }
  }

  // Attached only after the arguments are validated. From here on, log lines supply the failure
  // reasons.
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
  // --bfloat16 takes precedence over --precision. The same choice is repeated for grouping,
  // speaker detection and each file's settings.
  job_options.precision = bfloat16 ? "bfloat16" : precision;
  job_options.silero_vad_file = speech_model;
  job_options.threads = threads;
  // Per the option's help, this keeps the transcription file from being written until decoding
  // finishes.
  if (no_checkpoints) job_options.checkpoint_windows = std::numeric_limits<int>::max();
  WhisperTranscriber transcriber(hub_job_options(hub, job_options));
  std::vector<LoopPart> parts;
  std::string current;
  int shown = -1;
  WhisperJobHooks hooks;
  // Each decoded stretch is collected with its start time for combine_results. The third argument
  // is ignored.
  hooks.on_loop_result = [&](const WhisperLoopResult& result, double start, double) {
    parts.push_back({result, start});
  };
  hooks.on_status = [&](const std::string& status) { std::fprintf(stderr, "%s: %s\n", current.c_str(), status.c_str()); };
  // A value is drawn only when it changes. shown is reset for each file so the first value of a
  // file is always drawn.
  hooks.on_progress = [&](int progress) {
    if (progress == shown) return;
    shown = progress;
    std::fprintf(stderr, "\r%s: %d%%", current.c_str(), progress);
    if (progress >= 100) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  };
  transcriber.set_hooks(hooks);

  QuestionGroupingOptions grouping_options;
  grouping_options.model_name = classifier_model;
  grouping_options.precision = bfloat16 ? "bfloat16" : precision;
  QuestionGrouper grouper(hub_question_grouping_options(hub, grouping_options));
  // Runs question grouping on a transcription file. It clears old log lines first and flushes
  // pending saves before returning, so the file is written before the next step reads it. Success
  // means the final status is exactly "done"; otherwise the last logged reason, or a generic one,
  // is printed.
  auto group = [&](const std::string& transcription_path) {
    TranscriptionSettings settings;
    settings.device = hub.torch_device_type_select(device);
    WatchedContext context(hub.job_context("", settings), current);
    last_error->take();
    grouper.group_questions(transcription_path, group_name, context);
    Transcription::flush_all_pending_saves();
    if (context.status == "done") return true;
    const std::string reason = last_error->take();
    std::fprintf(stderr, "vantrel-transcribe: %s: %s\n", transcription_path.c_str(),
                 reason.empty() ? "question grouping failed" : reason.c_str());
    return false;
  };

  SpeakerDetectionOptions speaker_options;
  if (!speaker_model.empty()) speaker_options.model = speaker_model;
  speaker_options.precision = bfloat16 ? "bfloat16" : precision;
  SpeakerDetector detector(hub_speaker_detection_options(hub, speaker_options));
  auto detect = [&](const std::string& transcription_path) {
    WatchedContext context(hub.job_context("", TranscriptionSettings{}), current);
    // The threshold comes from the command line or the settings file. Failing both, it is the app
    // setting, with 0.3 as the fallback.
    Json item{{"transcription_file_path", transcription_path}, {"device", hub.torch_device_type_select(device)}};
    item["transcription_speaker_detection_threshold"] =
        speaker_threshold ? Json(*speaker_threshold)
                          : context.app_setting("transcription_speaker_detection_threshold", Json(0.3));
    last_error->take();
    detector.speaker_detection(item, context);
    Transcription::flush_all_pending_saves();
    if (context.status == "done") return true;
    const std::string reason = last_error->take();
    std::fprintf(stderr, "vantrel-transcribe: %s: %s\n", transcription_path.c_str(),
                 reason.empty() ? "speaker detection failed" : reason.c_str());
    return false;
  };

  Json records = Json::array();
  int failures = 0;
  for (const auto& path : media) {
    // The label, progress and collected parts are reset so nothing carries over from the previous
    // file.
    current = fs::path(path).filename().string();
    shown = -1;
    parts.clear();
    if (is_transcription_path(path)) {
      // Speaker detection runs before grouping, and each counts its own failure, so one file can
      // add two.
      if (detect_speakers && !detect(path)) ++failures;
      if (group_questions && !group(path)) ++failures;
      continue;
    }
    // Each file starts again from the settings file's values, so changes made for one file do not
    // carry over to the next.
    TranscriptionSettings settings = base;
    settings.source_file_path = path;
    // Named as the queue names its items, so the file matches an ingest's.
    settings.name = settings_file.empty() ? current
                                          : (task == "translate" ? "Translation of " : "Transcription of ") + current;
    settings.task = task;
    settings.model_name = model;
    settings.device = device;
    // Without a settings file the flag always applies, false when absent. With one, the file's
    // value stays unless the flag was given.
    if (settings_file.empty() || pre_detect_flag->count()) settings.pre_detect_speech = pre_detect_speech;
    if (!language.empty()) settings.whisper_options.language = language;
    if (word_timestamps_flag->count()) settings.whisper_options.word_timestamps = word_timestamps;
    if (beam_size_option->count())
      settings.whisper_options.beam_size = beam_size > 0 ? std::optional<long long>(beam_size) : std::nullopt;
    if (temperature) settings.whisper_options.temperature = temperature;
    if (!initial_prompt.empty()) settings.whisper_options.initial_prompt = initial_prompt;
    if (!target_dir.empty()) settings.target_dir = target_dir;
    if (!precision.empty() || bfloat16) settings.whisper_compute_precision = bfloat16 ? "bfloat16" : precision;
    last_error->take();
    auto done = transcriber.whisper_transcribe(*hub.job_context("", settings), true);
    Transcription::flush_all_pending_saves();
    // Success requires a string result, which is then printed and used as the transcription file's
    // path.
    if (!done || !done->is_string()) {
      std::string reason = last_error->take();
      std::fprintf(stderr, "vantrel-transcribe: %s: %s\n", path.c_str(),
                   reason.empty() ? "the transcription failed" : reason.c_str());
      ++failures;
      continue;
    }
    std::fprintf(stderr, "%s: %s\n", current.c_str(), done->get<std::string>().c_str());
    // Only this file's stretches are combined, because parts was cleared at the top of the loop.
    records.push_back(combine_results(std::move(parts)));
    // The follow-up steps run on the new transcription file, speaker detection first and then
    // grouping.
    if (detect_speakers && !detect(done->get<std::string>())) ++failures;
    if (group_questions && !group(done->get<std::string>())) ++failures;
  }

  if (!output_json.empty() && !records.empty()) {
    std::string error;
    // A single object is written only when one media file was given and it produced a record.
    // Otherwise a list is written. Example: two files with one failure write a list of one.
    if (!write_json_file(output_json, records.size() == 1 && media.size() == 1 ? records[0] : records, 2, &error)) {
      std::fprintf(stderr, "vantrel-transcribe: unable to write %s: %s\n", output_json.c_str(), error.c_str());
      return 1;
    }
  }
  return failures ? 1 : 0;
}

// An exception that escapes run is printed with the tool's prefix and gives exit code 1.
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
