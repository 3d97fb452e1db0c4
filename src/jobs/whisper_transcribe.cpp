/*
 * Runs one transcription job for a media file. whisper_transcribe works out the output file and
 * marks it incomplete. Then, under the model handle's mutex, it loads or reuses the Whisper model,
 * decodes the audio to 16 kHz samples, picks the stretches from speech detection and requested or
 * excluded intervals, and decodes them one after another. Each stretch's lines are post-processed,
 * moved into file time and written into the document, at checkpoints and when the stretch ends.
 * Afterwards the file is marked complete, timeline data is added and the path is reported as the
 * job's result.
 */
#include "jobs/whisper_transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"
#include "jobs/audio_decoding.h"
#include "jobs/whisper_post_processing.h"
#include "jobs/zuvo_whisper.h"
#include "models/hub_job.h"
#include "models/model_hub.h"
#include "models/silero_vad.h"
#include "models/whisper_model.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Audio decoding, speech detection and all sample-to-second arithmetic here assume 16 kHz mono
// samples.
constexpr int kSampleRate = 16000;

// The loop's options from the job's decoder options.
WhisperLoopOptions loop_options(const WhisperOptions& decoder, const std::string& task) {
  WhisperLoopOptions o;
  o.task = task;
  // Counts are clamped to 0..1048576 before narrowing to int, so a huge or negative setting cannot
  // overflow the int.
  auto whole = [](long long value) { return static_cast<int>(std::clamp<long long>(value, 0, 1 << 20)); };
  // Empty text: the decoder detects the language.
  if (decoder.language) o.language = *decoder.language;
  if (decoder.initial_prompt && !decoder.initial_prompt->empty()) o.initial_prompt = *decoder.initial_prompt;
  if (decoder.word_timestamps) o.word_timestamps = *decoder.word_timestamps;
  if (decoder.beam_size) o.beam_size = whole(*decoder.beam_size);
  if (decoder.best_of) o.best_of = whole(*decoder.best_of);
  // A set temperature becomes the loop's only temperature.
  if (decoder.temperature) o.temperatures = {*decoder.temperature};
  if (decoder.compression_ratio_threshold) o.compression_ratio_threshold = *decoder.compression_ratio_threshold;
  if (decoder.logprob_threshold) o.logprob_threshold = *decoder.logprob_threshold;
  if (decoder.no_speech_threshold) o.no_speech_threshold = *decoder.no_speech_threshold;
  if (decoder.hallucination_silence_threshold)
    o.hallucination_silence_threshold = *decoder.hallucination_silence_threshold;
  return o;
}

// Only names that the hub maps to a Whisper repository get the download notice and the downloaded
// flag.
bool is_family_model_name(const std::string& name) { return models::whisper_repository(name).has_value(); }

}  // namespace

WhisperTranscriber::WhisperTranscriber(WhisperJobOptions options, WhisperJobHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), handle_(std::make_shared<WhisperModelHandle>()) {
  // Defaults for options the caller left unset: a models folder under the system temp folder, the
  // CPU for every device request, and the medium model.
  if (options_.models_dir.empty()) options_.models_dir = fs::temp_directory_path() / "vantrel-models";
  if (!options_.select_device) options_.select_device = [](const std::string&) { return std::string("cpu"); };
  if (!options_.default_model_name) options_.default_model_name = [] { return std::string("medium"); };
}

WhisperTranscriber::~WhisperTranscriber() = default;

Json WhisperTranscriber::setting(const JobContext& context, const std::string& name, const Json& default_value) const {
  // Any two numbers count as the same kind, and a null default accepts any value. For example, a
  // default of "auto" with a stored 5 logs a warning and gives "auto".
  Json value = context.app_setting(name, default_value);
  // A hand-edited setting of another kind than its default must not stop the job.
  const bool same_kind = (value.is_string() && default_value.is_string()) ||
                         (value.is_number() && default_value.is_number()) ||
                         (value.is_boolean() && default_value.is_boolean()) || default_value.is_null() ||
                         value.type() == default_value.type();
  if (!same_kind) {
    QLOG_WARNING("Setting {} has a value of the wrong kind ({}); using {} instead.", name, value.dump(),
                 default_value.dump());
    return default_value;
  }
  return value;
}

void WhisperTranscriber::set_status(JobContext& context, const std::string& status) {
  context.set_status(status);
  if (hooks_.on_status) hooks_.on_status(status);
}

void WhisperTranscriber::set_progress(JobContext& context, std::optional<int> progress) {
  context.set_progress(progress);
  // Progress reaches the hook only when it has a value; clearing it is seen by the context alone.
  if (hooks_.on_progress && progress) hooks_.on_progress(*progress);
}

// Returns true when a matching model is loaded and the job is not cancelled. On cancellation or a
// failed load it returns nothing; it never returns false.
std::optional<bool> WhisperTranscriber::_initialize_whisper_transcribe(const TranscriptionSettings& settings,
                                                                        JobContext& context) {
  WhisperModelHandle& handle = *handle_;
  // A loaded model keeps its device unless the item asks for one that maps to a different device.
  std::string device = handle.model ? handle.device : options_.select_device("");
  bool device_changed = false;
  if (const std::string& requested = settings.device; !requested.empty()) {
    const std::string selected = options_.select_device(requested);
    if (selected != device) {
      device = selected;
      device_changed = true;
    }
  }

  std::string model_name = settings.model_name;
  // Uses the item's model name, else the loaded model's, else the default. Consecutive items
  // without a model name therefore reuse what is already loaded.
  if (model_name.empty()) model_name = !handle.name.empty() ? handle.name : options_.default_model_name();

  // The item's precision, else the job's own (a tool's --precision), else the app-wide setting.
  const models::ComputePrecision precision = models::resolve_precision(
      models::requested_precision(
          {settings.whisper_compute_precision.value_or(""), options_.precision,
           setting(context, models::kComputePrecisionSetting, Json("auto")).get<std::string>()}),
      device);

  // Any difference in name, device or precision reloads the model; the same model on the same
  // device and precision is kept.
  if (!handle.model || model_name != handle.name || device_changed || device != handle.device ||
      handle.model->precision() != precision) {
    set_status(context, "loading " + model_name + " model");
    if (context.cancelled()) return std::nullopt;
    const bool family = is_family_model_name(model_name);
    const std::string downloaded_key = "whisper_model_downloaded_" + model_name;
    // The download notice is shown until a family model has once loaded successfully, which sets
    // this flag further below.
    if (family && setting(context, downloaded_key, Json(false)) != Json(true)) {
      QLOG_WARNING("The whisper {} model may need to be downloaded and could take a while depending on the "
                   "Internet connection speed. ",
                   model_name);
      set_status(context, "downloading " + model_name);
    }
    if (context.cancelled()) return std::nullopt;

    QLOG_INFO("Loading Whisper {} model.", model_name);
    // The old model goes first: two large models need not fit together.
    handle.model.reset();
    handle.name.clear();
    models::HubOptions hub_options = models::hub_options_from_settings(
        [&context](const std::string& name, const Json& fallback) { return context.app_setting(name, fallback); },
        options_.models_dir);
    // Set up before the folder is resolved, because resolving may download the model.
    models::follow_download(context, model_name, hub_options, hooks_.on_status);
    std::string error;
    bool download_cancelled = false;
    auto folder = models::resolve_whisper_model(model_name, hub_options, &error, &download_cancelled);
    // A cancelled download ends the job without the failed status, and with no model loaded.
    if (download_cancelled) {
      context.cancelled();
      return std::nullopt;
    }
    std::shared_ptr<models::WhisperModel> model;
    if (folder) {
      models::LoadOptions load;
      load.device = device;
      load.precision = precision;
      load.threads = options_.threads;
      model = models::WhisperModel::load(*folder, load, &error);
    }
    // A folder that could not be resolved also leaves model empty and lands here, with the
    // resolver's error.
    if (!model) {
      QLOG_ERROR("Error loading Whisper {} model: {}", model_name, error);
      set_status(context, "failed");
      return std::nullopt;
    }
    handle.model = std::move(model);
    handle.name = model_name;
    // The name and device are stored for the reuse check of the next job.
    handle.device = device;
    if (family && setting(context, downloaded_key, Json(false)) != Json(true))
      context.save_app_setting(downloaded_key, Json(true));
    QLOG_INFO("Selected Whisper model {} is {}.", model_name,
              handle.model->is_multilingual() ? "multilingual" : "English-only");
  }
  if (context.cancelled()) return std::nullopt;
  return true;
}

std::shared_ptr<models::SileroVad> WhisperTranscriber::speech_detector(const JobContext* context, std::string* error) {
  // One detector per transcriber, loaded on first use under the lock so that parallel jobs share
  // it. A failed load leaves vad_ empty, so the next call tries again.
  std::lock_guard lock(vad_mutex_);
  if (vad_) return vad_;
  fs::path file = options_.silero_vad_file;
  // Without a configured file, the model file is fetched into the models folder from the URL
  // setting. Insecure HTTP is allowed only when that setting is exactly true.
  if (file.empty()) {
    const Json default_url(std::string(models::kSileroVadUrl));
    const std::string url =
        (context ? setting(*context, "silero_vad_model_url", default_url) : default_url).get<std::string>();
    models::VadDownloadOptions download;
    download.allow_insecure_http =
        context && setting(*context, "model_hub_allow_http", Json(false)) == Json(true);
    auto fetched = models::ensure_silero_vad_file(options_.models_dir, url, error, {}, download);
    if (!fetched) return nullptr;
    file = *fetched;
  }
  vad_ = models::SileroVad::load(file, error);
  return vad_;
}

std::optional<TimeIntervals> WhisperTranscriber::get_speech_intervals(std::span<const float> samples,
                                                                      JobContext* context) {
  std::string error;
  auto vad = speech_detector(context, &error);
  if (!vad) {
    QLOG_ERROR("Unable to detect speech: {}", error);
    return std::nullopt;
  }
  models::VadOptions o;
  o.threshold = 0.5;
  o.sampling_rate = kSampleRate;
  o.window_size_samples = 512;
  o.speech_pad_ms = 200;
  // The stop check follows the job's cancel request; without a context it never asks to stop.
  auto stretches = vad->get_speech_timestamps(samples, o, [context] { return context && context->cancel_requested(); });
  if (!stretches) return std::nullopt;
  TimeIntervals intervals;
  for (const auto& s : *stretches)
    intervals.emplace_back(static_cast<double>(s.start) / kSampleRate, static_cast<double>(s.end) / kSampleRate);
  return speech_intervals(std::move(intervals));
}

std::optional<SplitAudio> WhisperTranscriber::_split_audio_into_segments(const std::string& audio_file_path,
                                                                          const TranscriptionSettings& settings,
                                                                          JobContext& context) {
  const std::string file_name = fs::path(audio_file_path).filename().string();
  AudioDecodeOptions decode_options;
  decode_options.cancelled = [&context] { return context.cancel_requested(); };
  std::string error;
  auto samples = decode_audio(audio_file_path, decode_options, &error);
  // Only a failure other than cancellation or a missing file tries the 48 kHz fallback decoder. A
  // cancelled fallback reports cancellation instead of the first error.
  if (!samples && error != "cancelled" && error != "the file does not exist") {
    QLOG_WARNING("Falling back to 48000Hz for {} due to audio format, but this might provide inaccurate results. "
                 "Please use a recommended file format to avoid falling back to this default.",
                 file_name);
    std::string fallback_error;
    samples = decode_audio_48k_fallback(audio_file_path, decode_options, &fallback_error);
    if (!samples && fallback_error == "cancelled") error = fallback_error;
  }
  if (context.cancelled()) return std::nullopt;
  if (!samples) {
    QLOG_ERROR("Unable to decode the audio of {}: {}", audio_file_path, error);
    set_status(context, "failed");
    return std::nullopt;
  }

  SplitAudio out;
  out.samples = std::move(*samples);
  const std::string name = settings.name.value_or("");
  std::optional<TimeIntervals> intervals;
  std::optional<TimeIntervals> speech;
  if (settings.pre_detect_speech) {
    set_status(context, "pre-detecting speech");
    QLOG_INFO("Pre-detecting speech intervals in {}.", name.empty() ? "audio file" : name);
    speech = get_speech_intervals(out.samples, &context);
    if (context.cancelled()) return std::nullopt;
    if (!speech) {
      set_status(context, "failed");
      return std::nullopt;
    }
    // Finding speech nowhere fails the job with its own warning.
    if (speech->empty()) {
      QLOG_WARNING("No speech was detected in {}.", name.empty() ? file_name : name);
      set_status(context, "failed");
      return std::nullopt;
    }
    intervals = speech;
  }
  if (const auto& requested = settings.time_intervals) {
    // With speech detection, the requested intervals are intersected with the speech: speech
    // (0,60) and a request (50,90) give (50,60). Without detection, the requested intervals are
    // used as given.
    intervals = speech ? combine_overlapping_intervals(speech, *requested) : *requested;
  }

  const double duration = static_cast<double>(out.samples.size()) / kSampleRate;
  std::tie(out.segments, out.intervals) =
      split_audio_by_intervals(out.samples, intervals.value_or(TimeIntervals{{0.0, duration}}), kSampleRate);
  if (context.cancelled()) return std::nullopt;

  if (const auto& excluded = settings.excluded_time_intervals) {
    // Exclusion cuts the already clamped intervals and splits the samples again. The segments are
    // views into out.samples, so they are valid only while it lives.
    std::tie(out.segments, out.intervals) =
        exclude_segments_by_intervals(out.samples, out.intervals, *excluded, kSampleRate);
    if (context.cancelled()) return std::nullopt;
  }
  if (out.segments.size() > 1)
    QLOG_DEBUG("Split audio {} into {} segments: {}", name.empty() ? file_name : name, out.segments.size(),
               intervals_text(out.intervals));
  return out;
}

WhisperLoopResult WhisperTranscriber::whisper_transcribe_segments(const std::vector<AudioSegment>& segments,
                                                                   const std::string& task,
                                                                   const TranscriptionSettings& settings,
                                                                   JobContext& context) {
  std::shared_ptr<Transcription> document;
  if (const std::string path = settings.transcription_file_path.value_or(""); !path.empty())
    document = Transcription::open(path);
  double total_duration = 0.0;
  for (const auto& s : segments) total_duration += s.end - s.start;
  int previous_progress = 0;
  // Line ids continue from the document's next free id, or from 0 without a document.
  const long long first_id = document ? document->generate_new_segment_id() : 0;
  const bool keep_debug = settings.keep_whisper_debug_info;
  const auto marks = punctuation_marks_from_json(
      setting(context, "transcription_custom_punctuation_marks", Json(default_punctuation_marks())));

  WhisperLoopResult collected;
  // Needs a loaded model: the caller holds the handle's mutex after a successful initialization.
  const models::WhisperModel& model = *handle_->model;
  // Lines of a stretch as the document keeps them: placed in the whole file's
  // time, numbered after the lines before them.
  auto document_lines = [&](std::vector<TranscriptLine> lines, const AudioSegment& segment) {
    // Times are shifted by the stretch start and kept inside the stretch. For a stretch at 120–180
    // s, a line at 5–7 s becomes 125–127 s, and a word ending at 61 s becomes 180 s.
    auto place = [&](double t) { return std::clamp(t + segment.start, segment.start, segment.end); };
    // Ids follow the lines collected so far, so a checkpoint and the stretch's final lines get the
    // same ids.
    long long id = first_id + static_cast<long long>(collected.segments.size());
    for (auto& line : lines) {
      if (!keep_debug) line.decoding.reset();
      line.start = place(line.start);
      line.end = place(line.end);
      if (line.words)
        for (auto& word : *line.words) {
          word.start = place(word.start);
          word.end = place(word.end);
        }
      line.id = id++;
    }
    return lines;
  };

  for (const auto& segment : segments) {
    // Old lines in this stretch's time range are removed before decoding, so a re-transcription
    // replaces them.
    if (document) document->delete_segments_between(segment.start, segment.end);
    WhisperLoopOptions options = loop_options(settings.whisper_options, task);
    // The loop gets the total length, this stretch's length and the progress so far, so its
    // progress figure covers the whole job.
    options.total_duration = total_duration;
    options.audio_segment_duration = segment.end - segment.start;
    options.previous_progress = previous_progress;
    int last_progress = previous_progress;
    WhisperLoopReporter reporter;
    reporter.canceled = [&context] { return context.cancel_requested(); };
    reporter.output = [this, &context](const std::string& text) {
      context.add_output(text);
      if (hooks_.on_output) hooks_.on_output(text);
    };
    reporter.progress = [this, &context, &last_progress](int progress) {
      last_progress = progress;
      set_progress(context, progress);
    };
    reporter.window_started = hooks_.on_window;
    reporter.model_seconds = hooks_.on_model_seconds;
    // A checkpoint every n windows, and at least every window.
    const int every = std::max(1, options_.checkpoint_windows);
    reporter.lines_decoded = [&](int windows_done, const std::vector<TranscriptLine>& lines) {
      // Checkpoints happen only with a document, and the partial lines get the same
      // post-processing as the final ones.
      if (!document || windows_done % every != 0) return;
      // Replaces the stretch's lines of the previous checkpoint; the file stays marked incomplete.
      WhisperLoopResult partial;
      partial.segments = lines;
      partial = post_process_whisper_result(std::move(partial), settings, marks);
      document->delete_segments_between(segment.start, segment.end);
      document->add_lines(document_lines(std::move(partial.segments), segment));
      SaveOptions now;
      now.delay_seconds = 0;
      now.auxiliaries = false;
      // Saved at once, without auxiliary files.
      document->save_soon(now);
    };

    WhisperLoopResult raw = zuvo_whisper_transcribe(model, segment.samples, options, reporter);
    if (hooks_.on_loop_result) hooks_.on_loop_result(raw, segment.start, segment.end);
    WhisperLoopResult processed = post_process_whisper_result(std::move(raw), settings, marks);

    // The next stretch starts from the context's progress, or from the last value reported when
    // the context holds none.
    previous_progress = context.progress().value_or(last_progress);

    std::vector<TranscriptLine> batch = document_lines(std::move(processed.segments), segment);
    if (document) {
      document->delete_segments_between(segment.start, segment.end);
      document->add_lines(batch);
      SaveOptions save;
      save.backup_hours = 0;
      document->save_soon(save);
    }
    // Texts are appended and lines gathered in stretch order; the first stretch's language stands
    // for the whole job.
    collected.text += processed.text;
    if (collected.language.empty()) collected.language = processed.language;
    collected.segments.insert(collected.segments.end(), std::make_move_iterator(batch.begin()),
                              std::make_move_iterator(batch.end()));
    // A canceled stretch ends decoding, and the lines it decoded until then are kept.
    if (processed.canceled) {
      collected.canceled = true;
      break;
    }
  }
  return collected;
}

std::optional<Json> WhisperTranscriber::whisper_transcribe(JobContext& context, bool return_path) {
  const TranscriptionSettings& item = context.settings();
  const std::string audio_file_path = item.media_path();
  if (audio_file_path.empty()) {
    QLOG_WARNING("No audio file path was passed to whisper_transcribe. Aborting.");
    set_status(context, "failed");
    // A missing path gives false rather than nothing.
    return Json(false);
  }
  const auto started = std::chrono::steady_clock::now();
  const fs::path media(audio_file_path);
  const std::string file_name = media.filename().string();
  std::string name = item.name.value_or("");
  if (name.empty()) name = file_name;
  const std::string task = item.task.value_or("").empty() ? "transcribe" : *item.task;
  const bool retranscribe = item.retranscribe;

  // Where the transcription goes.
  std::string transcription_file_path = item.transcription_file_path.value_or("");
  if (transcription_file_path.empty()) {
    fs::path folder = media.parent_path();
    const std::string target_dir = item.target_dir.value_or("");
    std::error_code ec;
    if (!target_dir.empty() && fs::is_directory(target_dir, ec)) folder = target_dir;
    // By default the output is the media's file name plus ".transcription.json", beside the media
    // or in target_dir when that folder exists.
    transcription_file_path = (folder / (file_name + ".transcription.json")).string();
  }
  std::error_code ec;
  bool existed = fs::exists(transcription_file_path, ec);
  // A claimed output comes from an earlier run of this work and is reused as it is. Otherwise, an
  // existing file is kept by writing to a counted name, unless overwriting or re-transcribing, and
  // the chosen path is claimed.
  if (auto claimed = context.claimed_output()) {
    // A resumed run: the file there is this work's own (partial) output.
    transcription_file_path = *claimed;
    existed = fs::exists(transcription_file_path, ec);
    QLOG_INFO("Resuming the transcription into {}", transcription_file_path);
  } else {
    if (existed && !item.overwrite.value_or(false) && !retranscribe)
      transcription_file_path = TranscriptionUtils::add_count_to_transcription_path(transcription_file_path);
    context.claim_output(transcription_file_path);
  }

  // A missing or unreadable file stops the job before anything is written.
  if (!fs::is_regular_file(media, ec)) {
    QLOG_ERROR("Unable to transcribe {}: the file does not exist.", audio_file_path);
    set_status(context, "failed");
    return std::nullopt;
  }

  auto document = Transcription::open(transcription_file_path);
  // The name alone beside the media; a transcription kept in another folder
  // needs the full path to find its media again.
  const bool beside_media =
      fs::weakly_canonical(fs::absolute(transcription_file_path).parent_path(), ec) ==
      fs::weakly_canonical(fs::absolute(media).parent_path(), ec);
  // The document stays marked incomplete until every stretch is decoded and the final save
  // succeeds.
  document->set({{"audio_file_path", beside_media ? file_name : fs::absolute(media).string()},
                 {"name", name},
                 {"transcription_id", document->generate_id()},
                 {"incomplete", true},
                 {"task", task}});

  TranscriptionSettings settings = item;
  settings.transcription_file_path = transcription_file_path;
  settings.name = name;
  WhisperLoopResult result;
  {
    // Held through model loading, audio splitting and decoding, so only one job at a time uses the
    // shared model.
    std::unique_lock model_lock(handle_->mutex);
    if (!_initialize_whisper_transcribe(settings, context)) return std::nullopt;
    document->set("whisper_model", handle_->name);

    auto audio = _split_audio_into_segments(audio_file_path, settings, context);
    if (!audio) return std::nullopt;

    set_status(context, existed && retranscribe ? "re-transcribing" : "transcribing");
    const double duration = static_cast<double>(audio->samples.size()) / kSampleRate;
    // Intervals are logged only when they differ from the whole file.
    if (audio->intervals != TimeIntervals{{0.0, duration}})
      QLOG_DEBUG("Transcribing {} between: {}.", name, intervals_text(audio->intervals));
    else
      QLOG_DEBUG("Transcribing {}.", name);
    context.notify("Starting Transcription", "Transcribing " + name);

    // Any exception during decoding fails the job; the lock is released on return.
    try {
      result = whisper_transcribe_segments(audio->segments, task, settings, context);
    } catch (...) {
      QLOG_EXCEPTION("Error transcribing audio {} using Whisper.", name);
      // A final status also clears the progress.
      set_status(context, "failed");
      return std::nullopt;
    }
  }

  if (result.canceled) {
    set_status(context, "canceled");
    return std::nullopt;
  }

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::string finished = fmt::format("Finished transcription for {} in {} seconds", name, seconds.count());
  // When notify returns false, the message goes to the log instead.
  if (!context.notify("Finished Transcription", finished)) QLOG_INFO("{}", finished);

  set_status(context, "saving files");
  set_progress(context, std::nullopt);
  document->set("incomplete", false);
  // Decoding may find nothing to say; the file still needs its (empty) list
  // of lines to be read as a transcription.
  if (!document->get("segments")) {
    document->add_lines({TranscriptLine{}});
    document->delete_segment(0);
  }
  SaveOptions now;
  now.delay_seconds = 0;
  // Forced, so the completed state is written at once.
  now.force = true;
  if (!document->save_soon(now).saved()) {
    QLOG_ERROR("Unable to save the transcription file {}.", transcription_file_path);
    set_status(context, "failed");
    return std::nullopt;
  }

  // A re-transcription keeps the timeline and project names the document already has.
  if (!retranscribe) {
    for (const auto& [key, value] : {std::pair{"timeline_name", item.timeline_name},
                                     std::pair{"project_name", item.project_name}})
      if (value && !value->empty()) document->set(key, *value);
  }

  if (!document->get("timeline_fps") || !document->get("timeline_start_tc") || !document->get("timeline_name")) {
    // Missing timeline fields may come from a render information file named after the media plus
    // ".json", beside the media; its "fps" key fills timeline_fps.
    const fs::path render_json = media.parent_path() / (file_name + ".json");
    if (fs::exists(render_json, ec)) {
      QLOG_DEBUG("Trying to get timeline data from render json file: {}", render_json.string());
      std::string error;
      auto render = read_json_file(render_json, &error);
      // An unreadable or non-object render file fails the job, though the transcription itself was
      // already saved.
      if (!render || !render->is_object()) {
        QLOG_ERROR("Unable to read the render information file {}: {}", render_json.string(),
                   render ? "an object is expected" : error);
        set_status(context, "failed");
        return std::nullopt;
      }
      const std::pair<const char*, const char*> fields[] = {
          {"fps", "timeline_fps"}, {"timeline_start_tc", "timeline_start_tc"}, {"timeline_name", "timeline_name"}};
      // Only fields the document lacks and the render file holds with a non-null value are copied.
      for (const auto& [from, to] : fields)
        if (!document->get(to) && render->contains(from) && !(*render)[from].is_null()) document->set(to, (*render)[from]);
    } else {
      QLOG_DEBUG("No render json file found at {}", render_json.string());
    }
  }
  // Without a timeline, the source's own rate and timecode place the lines.
  if (!document->get("timeline_fps") && !document->get("timeline_start_tc"))
    if (auto probed = TranscriptionUtils::media_timecode_data(media.string()))
      document->set({{"timeline_fps", probed->first}, {"timeline_start_tc", probed->second}});

  // This second save writes the timeline and project data added after the first one.
  if (!document->save_soon(now).saved()) {
    QLOG_ERROR("Unable to save the transcription file {}.", transcription_file_path);
    set_status(context, "failed");
    return std::nullopt;
  }
  if (context.cancelled()) return std::nullopt;

  // The result names the file, plus any project and timeline names the document now holds as text.
  TranscriptionJobResult done{transcription_file_path, std::nullopt, std::nullopt};
  if (auto project = document->get("project_name"); project && project->is_string())
    done.project_name = project->get<std::string>();
  if (auto timeline = document->get("timeline_name"); timeline && timeline->is_string())
    done.timeline_name = timeline->get<std::string>();
  context.set_result(done);
  set_status(context, "done");
  if (return_path) return Json(transcription_file_path);
  return Json(true);
}

WhisperJobOptions hub_job_options(ToolkitOps& hub, WhisperJobOptions options) {
  // Models go under the app's user data folder when there is an app.
  if (options.models_dir.empty() && hub.app()) options.models_dir = hub.app()->user_data_path / "models";
  if (!options.select_device)
    options.select_device = [&hub](const std::string& requested) {
      return requested.empty() ? hub.torch_device() : hub.torch_device_type_select(requested);
    };
  // The name is read from the hub at each call, so a later change to it is seen.
  if (!options.default_model_name) options.default_model_name = [&hub] { return hub.whisper_model_name; };
  return options;
}

std::shared_ptr<WhisperTranscriber> register_whisper_transcribe_tasks(ToolkitOps& hub, WhisperJobOptions options,
                                                                      WhisperJobHooks hooks) {
  // One transcriber, and with it one model handle and one speech detector, serves both tasks.
  auto transcriber = std::make_shared<WhisperTranscriber>(hub_job_options(hub, std::move(options)), std::move(hooks));
  ToolkitOps* ops = &hub;
  for (const char* task : {"transcribe", "translate"}) {
    // Each queue run gets its own job context. The task returns the file path in an object, or
    // null when the job gave no path.
    hub.register_queue_task(task, QueueTask{"whisper_transcribe", [transcriber, ops](const Json& args) -> Json {
                                              auto context = ops->job_context(args);
                                              auto done = transcriber->whisper_transcribe(*context, true);
                                              if (done && done->is_string())
                                                return Json{{"transcription_file_path", *done}};
                                              return Json();
                                            }});
  }
  return transcriber;
}

}  // namespace vantrel
