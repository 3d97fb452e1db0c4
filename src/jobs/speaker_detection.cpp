/*
 * Gives each transcription line a speaker number by comparing voice embeddings of its audio, then
 * writes a "Speaker N" line at each change. The SpeakerDetector constructor fills in defaults for
 * the model loader, the CUDA check and the audio reader. detect_speaker_changes picks the lines,
 * loads the model and decodes the audio, then walks the lines in batches. speaker_detection is the
 * queue-item wrapper: it reads the item fields, runs the walk, turns number changes into speaker
 * lines and replaces the old speaker lines inside the chosen intervals under the document lock
 * before saving. register_speaker_detection_task binds that wrapper to the hub's
 * "speaker_detection" queue.
 */
#include "jobs/speaker_detection.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <regex>

#include "core/logger.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "jobs/audio_decoding.h"
#include "models/hub_job.h"
#include "models/device.h"
#include "models/ecapa_model.h"
#include "models/model_hub.h"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

// Turns line times in seconds into sample indices; a line starting at 1.5 s begins at sample
// 24000.
constexpr int kSampleRate = 16000;
// Used when the caller passes a null threshold.
constexpr double kDefaultThreshold = 0.3;

// Adapts the ECAPA model to the SpeakerEmbedder interface that the walk calls.
class EcapaEmbedder : public SpeakerEmbedder {
 public:
  explicit EcapaEmbedder(std::unique_ptr<models::EcapaModel> model) : model_(std::move(model)) {}
  std::optional<std::vector<std::vector<float>>> embed(const std::vector<std::span<const float>>& stretches,
                                                       std::string* error) override {
    // One pass per line: on CPUs the padded batches measured slower (the
    // products are already large), though they give the same numbers.
    return model_->embed_batch(stretches, false, error, 0);
  }

 private:
  std::unique_ptr<models::EcapaModel> model_;
};

// Absent when the key is missing, is not a number, or holds NaN or infinity, so callers can
// dereference a present value as a finite time.
std::optional<double> number_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

// [start, end] pairs (records of start and end are taken too); absent for
// anything else, and for an empty list, which means the whole transcription.
std::optional<std::vector<std::pair<double, double>>> interval_list(const Json& intervals) {
  if (!intervals.is_array() || intervals.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> out;
  for (const auto& i : intervals) {
    // A single malformed entry makes the whole list absent, and the walk then takes every line.
    if (i.is_array() && i.size() == 2 && i[0].is_number() && i[1].is_number())
      out.emplace_back(i[0].get<double>(), i[1].get<double>());
    else if (i.is_object() && number_of(i, "start") && number_of(i, "end"))
      out.emplace_back(*number_of(i, "start"), *number_of(i, "end"));
    else
      return std::nullopt;
  }
  return out;
}

// Formats intervals for the log, for example {{0, 12.5}, {30, 40}} gives "0-12.5, 30-40".
std::string intervals_text(const std::vector<std::pair<double, double>>& intervals) {
  std::string out;
  for (const auto& [a, b] : intervals) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}-{}", a, b);
  }
  return out;
}

// The filter that limits deletion to speaker lines, so ordinary text lines in an interval stay.
bool is_speaker_line(const TranscriptionSegment& s) { return s.meta() && s.category() == std::optional<std::string>("speaker"); }

}  // namespace

double speaker_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  return models::cosine_similarity(a, b);
}

// A missing embedding on either side never counts as a change.
bool speaker_changed(const std::vector<float>* a, const std::vector<float>* b, double threshold) {
  return a && b && speaker_similarity(*a, *b) < threshold;
}

// Scans voices in the order they were first met and returns the first similarity strictly above
// the threshold; with threshold 0.3 and similarities 0.2, 0.5, 0.9 for speakers 1, 2, 3 the answer
// is 2.
std::optional<long long> find_closest_speaker(const std::vector<float>& embedding, const KnownVoices& voices,
                                              double threshold) {
  for (const auto& [number, voice] : voices)
    if (speaker_similarity(embedding, voice) > threshold) return number;
  return std::nullopt;
}

// Only a whole-text match counts: "Speaker 12" gives 12, "Speaker 12b" is ignored, and at most 15
// digits keeps stoll within range.
long long speaker_number_offset(const Json& segments) {
  static const std::regex name(R"(Speaker (\d{1,15}))");
  long long highest = 0;
  if (!segments.is_array()) return 0;
  for (const auto& s : segments) {
    if (!s.is_object() || s.value("category", Json()) != Json("speaker") || !s.contains("text") ||
        !s["text"].is_string())
      continue;
    std::smatch m;
    const std::string text = s["text"].get<std::string>();
    if (std::regex_match(text, m, name)) highest = std::max(highest, std::stoll(m[1].str()));
  }
  return highest;
}

SpeakerDetector::SpeakerDetector(SpeakerDetectionOptions options) : options_(std::move(options)) {
  if (options_.models_dir.empty()) options_.models_dir = fs::temp_directory_path() / "vantrel-models";
  // A batch size below 1 would never advance the batch loop, so it is raised to 1.
  if (options_.batch_lines < 1) options_.batch_lines = 1;
  if (!options_.cuda_available) options_.cuda_available = [] { return models::cuda_available(); };
  if (!options_.load_embedder) {
    // Copies of the options, so the lambda keeps no reference into options_.
    const fs::path models_dir = options_.models_dir;
    const int threads = options_.threads;
    const std::string precision = options_.precision;
    options_.load_embedder = [models_dir, threads, precision](const std::string& name, const std::string& device,
                                                   JobContext& context,
                                                   std::string* error) -> std::unique_ptr<SpeakerEmbedder> {
      // The hub options come from the job context's settings, so each job sees the current
      // Preferences.
      models::HubOptions hub = models::hub_options_from_settings(
          [&context](const std::string& key, const Json& fallback) { return context.app_setting(key, fallback); },
          models_dir);
      models::follow_download(context, name, hub);
      bool cancelled = false;
      auto folder = models::resolve_hub_model(name, "speechbrain", models::ecapa_model_files(), "hyperparams.yaml",
                                              "speaker-embedding", hub, error, &cancelled);
      // A cancelled download is reported as "cancelled" so the caller returns without recording a
      // failure.
      if (!folder) {
        if (cancelled && error) *error = "cancelled";
        return nullptr;
      }
      models::EcapaLoadOptions load;
      load.device = device;
      load.threads = threads;
      // The precision setting is read at each load, not once at construction.
      const Json chosen = context.app_setting(models::kComputePrecisionSetting, Json("auto"));
      load.precision = models::requested_precision({precision, chosen.is_string() ? chosen.get<std::string>() : ""});
      auto model = models::EcapaModel::load(*folder, load, error);
      if (!model) return nullptr;
      return std::make_unique<EcapaEmbedder>(std::move(model));
    };
  }
  if (!options_.read_audio) {
    options_.read_audio = [](const std::string& path, JobContext* context,
                             std::string* error) -> std::optional<std::vector<float>> {
      AudioDecodeOptions decode;
      // Lets decoding stop when the job is asked to cancel.
      if (context) decode.cancelled = [context] { return context->cancel_requested(); };
      std::string reason;
      auto samples = decode_audio(path, decode, &reason);
      // A file whose start cannot be read counts as unreadable too.
      if (samples && samples->empty()) {
        samples.reset();
        reason = "it holds no audio";
      }
      // The 48 kHz fallback is tried only when decoding was not cancelled and the file exists.
      if (!samples && reason != "cancelled" && fs::exists(path)) {
        QLOG_WARNING("Falling back to 48000Hz for {} due to audio format, but this might provide inaccurate "
                     "results. Please use a recommended file format to avoid falling back to this default.",
                     fs::path(path).filename().string());
        std::string fallback_reason;
        samples = decode_audio_48k_fallback(path, decode, &fallback_reason);
        if (samples && samples->empty()) samples.reset();
        // A cancel during the fallback replaces the first reason; otherwise the first decoder's
        // reason is kept.
        if (!samples && fallback_reason == "cancelled") reason = fallback_reason;
      }
      if (!samples && error) *error = reason;
      return samples;
    };
  }
}

// Absent or empty picks CUDA when available; "cuda" falls back to CPU with a warning; any other
// name gives CPU.
std::string SpeakerDetector::select_device(const std::optional<std::string>& requested) const {
  const bool cuda = options_.cuda_available();
  std::string device;
  if (!requested || requested->empty()) {
    device = cuda ? "cuda" : "cpu";
  } else if (*requested == "cuda") {
    device = "cuda";
    if (!cuda) {
      QLOG_WARNING("CUDA is not available for Speaker Changes Detection, switching to CPU");
      device = "cpu";
    }
  } else {
    device = "cpu";
  }
  QLOG_DEBUG("Using device {} for speaker detection.", device);
  return device;
}

std::optional<SpeakerDetectionResult> SpeakerDetector::detect_speaker_changes(
    const Json& segments, const std::string& media_path, const Json& threshold_value,
    const std::optional<std::string>& device_name, const Json& intervals_value, const Json& speaker_id_offset,
    const SpeakerStep& step, JobContext* context, std::string* error) {
  // Records the reason and returns absent; the returns that skip it (no segments, cancel) leave
  // error unchanged, and speaker_detection treats those as nothing to report.
  auto fail = [&](const std::string& why) -> std::optional<SpeakerDetectionResult> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!segments.is_array() || segments.empty()) {
    QLOG_ERROR("Cannot detect speaker changes - No segments provided.");
    return std::nullopt;
  }
  if (!threshold_value.is_null() && !threshold_value.is_number()) return fail("threshold must be a float");
  const double threshold = threshold_value.is_null() ? kDefaultThreshold : threshold_value.get<double>();
  // The offset must be a JSON integer; 3.0 fails here even though it is whole.
  if (!speaker_id_offset.is_number_integer()) return fail("speaker_id_offset must be an integer");
  const long long offset = speaker_id_offset.get<long long>();
  const auto intervals = interval_list(intervals_value);

  const std::string device = select_device(device_name);
  std::string reason;
  std::unique_ptr<SpeakerEmbedder> embedder;
  std::string model = options_.model;
  // A non-empty setting replaces the configured model, after trimming.
  if (context && !options_.model_setting.empty()) {
    const Json chosen = context->app_setting(options_.model_setting, Json(options_.model));
    if (chosen.is_string() && !strip_text(chosen.get<std::string>()).empty()) model = strip_text(chosen.get<std::string>());
  }
  if (context) {
    embedder = options_.load_embedder(model, device, *context, &reason);
  } else {
    // Without a job: a context that only answers settings with their defaults.
    struct Quiet : JobContext {
      TranscriptionSettings s;
      const TranscriptionSettings& settings() const override { return s; }
      void set_status(const std::string&) override {}
      void set_progress(std::optional<int>) override {}
      std::optional<int> progress() const override { return std::nullopt; }
      void add_output(const std::string&) override {}
      bool cancel_requested() const override { return false; }
      bool cancelled() override { return false; }
      bool notify(const std::string&, const std::string&) override { return false; }
      Json app_setting(const std::string&, const Json& d) const override { return d; }
      void save_app_setting(const std::string&, const Json&) override {}
      void set_result(const TranscriptionJobResult&) override {}
    } quiet;
    embedder = options_.load_embedder(model, device, quiet, &reason);
  }
  if (!embedder) {
    // A cancelled load returns absent without setting error, so it does not read as a failure.
    if (reason == "cancelled") return std::nullopt;
    return fail("Cannot load the speaker-embedding model " + model + ": " + reason);
  }
  if (context && context->cancel_requested()) return std::nullopt;

  auto samples = options_.read_audio(media_path, context, &reason);
  if (!samples) {
    if (reason == "cancelled") return std::nullopt;
    return fail("Unable to decode the audio of " + media_path + ": " + reason);
  }

  // The lines the walk processes, in order.
  std::vector<std::size_t> lines;
  // A line is taken only when it is an object with finite start < end and, given intervals, lies
  // wholly inside one; with [10, 20], a line from 9.5 to 11 is skipped.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Json& s = segments[i];
    if (!s.is_object()) continue;
    const auto start = number_of(s, "start"), end = number_of(s, "end");
    if (!start || !end || !(*start < *end)) continue;
    if (intervals) {
      bool inside = false;
      for (const auto& [a, b] : *intervals) inside = inside || (*start >= a && *end <= b);
      if (!inside) continue;
    }
    lines.push_back(i);
  }

  // Works on a copy of the records; the caller's segments are not changed.
  SpeakerDetectionResult result{segments, {}};
  std::optional<std::vector<float>> previous;
  std::optional<long long> last;
  long long highest = 0;
  std::size_t processed = 0;
  const std::size_t batch = static_cast<std::size_t>(options_.batch_lines);
  // Lines are embedded in passes of batch_lines; 40 lines with batch 16 give passes of 16, 16 and
  // 8.
  for (std::size_t first = 0; first < lines.size(); first += batch) {
    if (context && context->cancel_requested()) return std::nullopt;
    const std::size_t count = std::min(batch, lines.size() - first);
    std::vector<std::span<const float>> stretches;
    for (std::size_t k = 0; k < count; ++k) {
      const Json& s = segments[lines[first + k]];
      const double start = *number_of(s, "start"), end = *number_of(s, "end");
      const auto total = static_cast<long long>(samples->size());
      // Clamping keeps indices inside the audio; a line wholly after the end clamps to an empty
      // stretch and stops the walk.
      const long long a = std::clamp(static_cast<long long>(start * kSampleRate), 0LL, total);
      const long long b = std::clamp(static_cast<long long>(end * kSampleRate), 0LL, total);
      if (b <= a)
        return fail(fmt::format("Cannot embed the audio of the line {}-{} s: it lies past the end of the audio", start,
                                end));
      // The spans point into samples, which stays alive until the walk ends.
      stretches.emplace_back(samples->data() + a, static_cast<std::size_t>(b - a));
    }
    auto embeddings = embedder->embed(stretches, &reason);
    if (!embeddings || embeddings->size() != count)
      return fail("Cannot embed the audio of the lines: " + (embeddings ? "the model gave too few embeddings" : reason));
    for (std::size_t k = 0; k < count; ++k) {
      std::vector<float>& embedding = (*embeddings)[k];
      long long number;
      // Numbering: the first line gets 1; a line close to the one before keeps its number;
      // otherwise a known voice above the threshold is reused, or else highest + 1 starts a new
      // speaker. With threshold 0.3, a line at 0.1 from the previous and 0.6 from speaker 1 goes
      // back to 1.
      if (!previous) {
        number = 1;
      } else if (!speaker_changed(&*previous, &embedding, threshold)) {
        number = *last;
      } else if (auto known = find_closest_speaker(embedding, result.voices, threshold)) {
        number = *known;
      } else {
        number = highest + 1;
      }
      // highest tracks the largest number used, so a new speaker never reuses an earlier number.
      highest = std::max(highest, number);
      last = number;
      // Stored numbers are shifted by the offset; with offset 3 the first speaker is written as 4,
      // while voices keep the unshifted numbers.
      result.segments[lines[first + k]]["speaker_id"] = number + offset;
      // Each speaker's stored voice is replaced by its latest embedding, so later matches compare
      // against the most recent line of that speaker.
      auto voice = std::find_if(result.voices.begin(), result.voices.end(),
                                [number](const auto& v) { return v.first == number; });
      if (voice == result.voices.end()) result.voices.emplace_back(number, embedding);
      else voice->second = embedding;
      previous = std::move(embedding);
      ++processed;
      // Called after every line; returning false stops the walk with an absent result and no
      // error.
      if (step && !step(result.segments, result.voices, processed)) return std::nullopt;
    }
  }
  return result;
}

std::optional<std::size_t> SpeakerDetector::speaker_detection(const Json& item, JobContext& context) {
  auto failed = [&](const std::string& why) -> std::optional<std::size_t> {
    QLOG_ERROR("{}", why);
    context.set_status("failed");
    return std::nullopt;
  };
  const Json path_value = item.value("transcription_file_path", Json());
  if (!path_value.is_string() || path_value.get<std::string>().empty())
    return failed("No transcription file path was given for speaker detection.");
  const std::string path = path_value.get<std::string>();
  auto transcription = Transcription::open(path);
  if (!transcription->exists() || !transcription->is_transcription_file())
    return failed(fmt::format("The file {} is not a valid transcription file.", path));
  const Json segments = transcription->segments_dict();
  // New numbers continue after the largest "Speaker N" already in the file, so they do not clash
  // with existing ones.
  const long long offset = speaker_number_offset(segments);
  const auto media = transcription->audio_file_path();
  if (!media || media->empty()) return failed(fmt::format("The transcription {} names no audio file.", path));

  const Json threshold = item.value("transcription_speaker_detection_threshold", Json());
  const Json device_value = item.value("device", Json());
  const std::optional<std::string> device =
      device_value.is_string() ? std::optional(device_value.get<std::string>()) : std::nullopt;
  const Json intervals_value = item.value("time_intervals", Json());
  // Counts every record, not only the lines selected for the walk.
  const std::size_t all_lines = segments.is_array() ? segments.size() : 0;

  std::string error;
  // Progress is processed lines over all records, capped at 100; 50 of 200 gives 25, so with
  // intervals it may stop short of 100.
  auto step = [&](const Json&, const KnownVoices&, std::size_t processed) {
    const int progress = static_cast<int>(std::min<std::size_t>(100, processed * 100 / std::max<std::size_t>(1, all_lines)));
    context.set_progress(progress);
    return !context.cancel_requested();
  };
  auto result = detect_speaker_changes(segments, *media, threshold, device, intervals_value, Json(offset), step,
                                       &context, &error);
  // A cancelled job returns before anything is written to the file.
  if (context.cancelled()) return std::nullopt;
  // An absent result with no error (no segments, or the walk stopped) goes on and ends as "done"
  // with 0 lines.
  if (!result && !error.empty()) return failed(error);

  // The spans whose old speaker lines are removed: the given intervals, or else from the first
  // record's start to the last record's end.
  std::vector<std::pair<double, double>> intervals;
  if (auto given = interval_list(intervals_value)) {
    intervals = *given;
  } else if (all_lines > 0) {
    const auto a = number_of(segments.front(), "start"), b = number_of(segments.back(), "end");
    if (a && b) intervals.emplace_back(*a, *b);
  }

  // One zero-length speaker line at the start of each line whose number differs from the previous
  // numbered line.
  Json speaker_lines = Json::array();
  if (result) {
    std::optional<long long> previous;
    for (const auto& s : result->segments) {
      if (!s.is_object() || !s.contains("speaker_id")) continue;
      const long long number = s["speaker_id"].get<long long>();
      if (previous && *previous == number) continue;
      previous = number;
      const double start = *number_of(s, "start");
      Json line = Json::object();
      line["start"] = start;
      line["end"] = start;
      line["text"] = fmt::format("Speaker {}", number);
      line["meta"] = true;
      line["category"] = "speaker";
      speaker_lines.push_back(std::move(line));
    }
  }
  // With no speaker lines the file is left unchanged and the item is still marked done.
  if (speaker_lines.empty()) {
    QLOG_DEBUG("No speakers detected for the selected time intervals: {}.", intervals_text(intervals));
    context.set_progress(std::nullopt);
    context.set_status("done");
    return 0;
  }

  {
    // One change: no reader sees the old speaker lines gone and the new ones missing.
    std::lock_guard lock(transcription->document_mutex());
    // Deletes only speaker lines in each interval, then adds the new ones, under the same lock.
    for (const auto& [a, b] : intervals) transcription->delete_segments_between(a, b, false, is_speaker_line);
    transcription->add_segments(speaker_lines);
  }
  SaveOptions save;
  // A zero delay makes the save happen now, so its result can be checked before reporting.
  save.delay_seconds = 0;
  if (!transcription->save_soon(save).saved())
    return failed(fmt::format("Unable to save the speakers to the transcription file {}.", path));
  QLOG_INFO("Added {} speaker lines to {}.", speaker_lines.size(), path);
  context.set_status("done");
  // Listeners are told only after the save succeeded.
  transcription->notify_update();
  return speaker_lines.size();
}

SpeakerDetectionOptions hub_speaker_detection_options(ToolkitOps& hub, SpeakerDetectionOptions options) {
  // Only an unset cache folder is filled in, and only when the hub has an application.
  if (options.models_dir.empty() && hub.app()) options.models_dir = hub.app()->user_data_path / "models";
  return options;
}

std::shared_ptr<SpeakerDetector> register_speaker_detection_task(ToolkitOps& hub, SpeakerDetectionOptions options) {
  auto detector = std::make_shared<SpeakerDetector>(hub_speaker_detection_options(hub, std::move(options)));
  // The task keeps a raw pointer to the hub, so the hub must outlive the registered task.
  ToolkitOps* ops = &hub;
  hub.register_queue_task("speaker_detection",
                          QueueTask{"speaker_detection", [detector, ops](const Json& args) -> Json {
                                      auto context = ops->job_context(args);
                                      // The count is dropped; speaker_detection has already set
                                      // the item's status and progress.
                                      detector->speaker_detection(args, *context);
                                      return Json();
                                    }});
  return detector;
}

}  // namespace vantrel
