#pragma once

// Speaker detection: a voice embedding of each line's audio is compared with
// the line before and with the voices met so far; each line gets a speaker
// number and a speaker line ("Speaker N") goes before each line where the
// number changes. Runs as the queue task "speaker_detection" and in the
// command-line tool; either way it sees only its job context.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/job_context.h"

namespace vantrel {

class ToolkitOps;

// A speaker-embedding model: one vector per stretch of 16 kHz mono samples,
// compared by cosine similarity.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  // Absent (with a reason) when the stretches cannot be embedded.
  virtual std::optional<std::vector<std::vector<float>>> embed(const std::vector<std::span<const float>>& stretches,
                                                               std::string* error) = 0;
};

// Speaker number to the embedding last stored for it, in the order the
// speakers were first met.
using KnownVoices = std::vector<std::pair<long long, std::vector<float>>>;

// 1 minus the cosine distance of the flattened vectors.
double speaker_similarity(const std::vector<float>& a, const std::vector<float>& b);
// Both exist and their similarity is below the threshold.
bool speaker_changed(const std::vector<float>* a, const std::vector<float>* b, double threshold);
// The first known speaker whose embedding is more similar than the threshold.
std::optional<long long> find_closest_speaker(const std::vector<float>& embedding, const KnownVoices& voices,
                                              double threshold);

struct SpeakerDetectionOptions {
  // The speaker-embedding model: a hub name ("owner/name", or a bare name
  // under "speechbrain") or a folder in the published layout.
  std::string model = "speechbrain/spkrec-ecapa-voxceleb";
  // An application setting that names the model instead when it holds a
  // name (the program's Preferences); empty: `model` alone.
  std::string model_setting;
  // Makes the embedder of a model on a device ("cpu" or "cuda"). None: the
  // ECAPA runtime, fetched through the model hub into models_dir.
  std::function<std::unique_ptr<SpeakerEmbedder>(const std::string& model, const std::string& device,
                                                  JobContext& context, std::string* error)>
      load_embedder;
  // The model cache; empty: a folder in the temporary folder.
  std::filesystem::path models_dir;
  // Whether CUDA can be used. None: the tensor runtime's answer.
  std::function<bool()> cuda_available;
  // The audio of a media file as 16 kHz mono samples. None: FFmpeg, with its
  // 48 kHz fallback.
  std::function<std::optional<std::vector<float>>(const std::string& path, JobContext* context, std::string* error)>
      read_audio;
  // Lines embedded per pass (padded batches; progress and cancel checks
  // come between passes and after every line).
  int batch_lines = 16;
  int threads = 0;
  // Compute precision of the default runtime: "auto", "float32" or
  // "bfloat16"; empty: the app-wide setting "compute_precision".
  std::string precision;
};

struct SpeakerDetectionResult {
  Json segments;  // the records, with speaker_id on each processed line
  KnownVoices voices;
};

// After each processed line: the records so far, the known voices and the
// number of lines processed. Returning false stops the walk.
using SpeakerStep = std::function<bool(const Json& segments, const KnownVoices& voices, std::size_t processed)>;

class SpeakerDetector {
 public:
  explicit SpeakerDetector(SpeakerDetectionOptions options = {});

  // The detection walk over segment records. `threshold` null means 0.3;
  // `intervals` is a list of [start, end] pairs (anything else: every
  // line); `device` absent picks CUDA when available. Absent when there is
  // nothing to do, the walk was stopped, or it failed (reason in `error`).
  std::optional<SpeakerDetectionResult> detect_speaker_changes(
      const Json& segments, const std::string& media_path, const Json& threshold = Json(),
      const std::optional<std::string>& device = std::nullopt, const Json& intervals = Json(),
      const Json& speaker_id_offset = Json(0), const SpeakerStep& step = nullptr, JobContext* context = nullptr,
      std::string* error = nullptr);

  // The task for a queue item's fields (transcription_file_path,
  // time_intervals, device, transcription_speaker_detection_threshold): sets
  // the item "done" or "failed" itself (a cancel leaves it "canceled"). The
  // number of speaker lines written, or absent; a failure or cancel leaves
  // the transcription file untouched.
  std::optional<std::size_t> speaker_detection(const Json& item, JobContext& context);

  // The resolved device for a requested name, with the Part's warning.
  std::string select_device(const std::optional<std::string>& requested) const;

 private:
  SpeakerDetectionOptions options_;
};

// The largest N of the speaker lines named "Speaker N" (0 when none).
long long speaker_number_offset(const Json& segments);

// The options with the hub's model cache and device check filled in where unset.
SpeakerDetectionOptions hub_speaker_detection_options(ToolkitOps& hub, SpeakerDetectionOptions options);

// Registers the job as the operation of "speaker_detection" items.
std::shared_ptr<SpeakerDetector> register_speaker_detection_task(ToolkitOps& hub,
                                                                 SpeakerDetectionOptions options = {});

}  // namespace vantrel
