#pragma once

// The transcription job: one media file in, one transcription file (with its
// SRT and TXT companions) out. It runs as the queue task of "transcribe" and
// "translate" items, and without a queue for the command-line tool; either
// way it sees only its job context.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/job_context.h"
#include "jobs/time_intervals.h"
#include "jobs/whisper_result.h"

namespace vantrel {

class ToolkitOps;

namespace models {
class WhisperModel;
class SileroVad;
}  // namespace models

// The Whisper model shared by the jobs of one hub. A job holds the lock from
// choosing the model until its last window is decoded; the model is replaced
// only when a job asks for another model or another device.
struct WhisperModelHandle {
  std::mutex mutex;
  std::shared_ptr<models::WhisperModel> model;
  std::string name;
  std::string device;
};

struct WhisperJobOptions {
  // The model cache; empty: a folder in the temporary folder.
  std::filesystem::path models_dir;
  // The device a requested name resolves to ("cuda" or "cpu"); an empty name
  // asks for the device in use. None: always "cpu".
  std::function<std::string(const std::string& requested)> select_device;
  // The model of items that name none. None: "medium".
  std::function<std::string()> default_model_name;
  // The speech detection model file; empty: the cached copy, fetched on first use.
  std::filesystem::path silero_vad_file;
  // The compute precision ("auto", "float32" or "bfloat16") unless the item
  // names one; empty: the app-wide setting "compute_precision".
  std::string precision;
  // Encoder threads; 0: one per core.
  int threads = 0;
  // The lines decoded so far are saved (marked incomplete) after this many
  // windows, so a stop of the process mid-file keeps them.
  int checkpoint_windows = 4;
};

// Ways to watch a job besides its queue item (the command-line tool has no
// queue). Every member is optional and runs on the job's thread.
struct WhisperJobHooks {
  std::function<void(const std::string& status)> on_status;
  std::function<void(int progress)> on_progress;
  std::function<void(const std::string& line_text)> on_output;
  // Each decoding window as it starts (window within its stretch, first mel frame).
  std::function<void(int window, long long seek)> on_window;
  // Seconds spent inside the model's calls, after each call.
  std::function<void(double seconds)> on_model_seconds;
  // The decoding loop's own record of each stretch, before post-processing
  // (times within the stretch).
  std::function<void(const WhisperLoopResult& result, double stretch_start, double stretch_end)> on_loop_result;
};

// Loaded audio cut into the stretches to decode; the stretches view `samples`.
struct SplitAudio {
  std::vector<float> samples;
  std::vector<AudioSegment> segments;
  TimeIntervals intervals;
};

class WhisperTranscriber {
 public:
  explicit WhisperTranscriber(WhisperJobOptions options = {}, WhisperJobHooks hooks = {});
  ~WhisperTranscriber();
  WhisperTranscriber(const WhisperTranscriber&) = delete;
  WhisperTranscriber& operator=(const WhisperTranscriber&) = delete;

  // The whole job for the context's settings. True (or the transcription
  // path when asked) when done; false without a media path; absent when it
  // stopped (failed or cancelled).
  std::optional<Json> whisper_transcribe(JobContext& context, bool return_path = false);

  // Decodes each stretch into lines of the transcription file named by the
  // settings (when given). The lines as stored (ids and file times), marked
  // cancelled when the decoder was stopped.
  WhisperLoopResult whisper_transcribe_segments(const std::vector<AudioSegment>& segments, const std::string& task,
                                                const TranscriptionSettings& settings, JobContext& context);

  // Decoded and cut audio; absent when the job must stop.
  std::optional<SplitAudio> _split_audio_into_segments(const std::string& audio_file_path,
                                                       const TranscriptionSettings& settings, JobContext& context);

  // True when the model is ready; absent when the job must stop. The caller
  // holds the model handle's lock.
  std::optional<bool> _initialize_whisper_transcribe(const TranscriptionSettings& settings, JobContext& context);

  // Speech stretches in seconds, joined across gaps up to 3 s. Empty when
  // there is no speech; absent when the detector cannot be had or was cancelled.
  std::optional<TimeIntervals> get_speech_intervals(std::span<const float> samples, JobContext* context = nullptr);

  WhisperModelHandle& model_handle() { return *handle_; }
  void set_hooks(WhisperJobHooks hooks) { hooks_ = std::move(hooks); }

 private:
  void set_status(JobContext& context, const std::string& status);
  void set_progress(JobContext& context, std::optional<int> progress);
  Json setting(const JobContext& context, const std::string& name, const Json& default_value) const;
  std::shared_ptr<models::SileroVad> speech_detector(const JobContext* context, std::string* error);

  WhisperJobOptions options_;
  WhisperJobHooks hooks_;
  std::shared_ptr<WhisperModelHandle> handle_;
  std::mutex vad_mutex_;
  std::shared_ptr<models::SileroVad> vad_;
};

// The options with what the hub decides filled in where unset: its device
// choice, its model and the model cache in its user-data folder.
WhisperJobOptions hub_job_options(ToolkitOps& hub, WhisperJobOptions options);

// Registers the job as the operation of "transcribe" and "translate" items.
std::shared_ptr<WhisperTranscriber> register_whisper_transcribe_tasks(ToolkitOps& hub, WhisperJobOptions options = {},
                                                                      WhisperJobHooks hooks = {});

}  // namespace vantrel
