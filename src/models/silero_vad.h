#pragma once

// Speech detection with the Silero voice-activity model: a speech
// probability for every 512-sample window of 16 kHz audio, and the rules that
// turn those probabilities into speech stretches. The model is read from its
// ONNX file as weights only and the network is run here; nothing in the file
// is executed. Only the release file whose SHA-256 is pinned here is loaded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/file_digest.h"

namespace vantrel::models {

inline constexpr std::string_view kSileroVadFileName = "silero_vad.onnx";
inline constexpr std::string_view kSileroVadSha256 =
    "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f";
inline constexpr uint64_t kSileroVadSize = 2327524;
inline constexpr std::string_view kSileroVadUrl =
    "https://github.com/snakers4/silero-vad/raw/v5.1.2/src/silero_vad/data/silero_vad.onnx";

struct VadOptions {
  double threshold = 0.5;
  // Below this a stretch of speech may end; unset: threshold - 0.15 (at least 0.01).
  std::optional<double> neg_threshold;
  int sampling_rate = 16000;
  int window_size_samples = 512;
  int min_speech_duration_ms = 250;
  int min_silence_duration_ms = 100;
  int speech_pad_ms = 30;
  double max_speech_duration_s = std::numeric_limits<double>::infinity();
};

// Sample offsets [start, end).
struct SpeechStretch {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const SpeechStretch&) const = default;
};

// Speech stretches from per-window probabilities of a file of `n_samples`.
std::vector<SpeechStretch> speech_stretches(const std::vector<float>& probabilities, int64_t n_samples,
                                            const VadOptions& options = {});

class SileroVad {
 public:
  // Loads the model file after checking its SHA-256 against the pinned
  // digest. Absent, with a reason, when it is missing, altered or unreadable.
  static std::shared_ptr<SileroVad> load(const std::filesystem::path& file, std::string* error = nullptr);
  // The network of an ONNX file's 16 kHz branch, without the digest check.
  // Absent, with a reason, when the bytes are not such a model.
  static std::shared_ptr<SileroVad> from_onnx(std::string_view bytes, std::string* error = nullptr);
  ~SileroVad();
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  // One probability per window of 16 kHz samples (the last one zero-padded).
  // The recurrent state starts afresh on every call and runs through the
  // windows in order. `cancelled` is asked every few seconds of audio; absent
  // when it says stop. Safe to call from several threads at once.
  std::optional<std::vector<float>> speech_probabilities(std::span<const float> samples,
                                                         const std::function<bool()>& cancelled = {}) const;
  // Speech stretches in sample offsets; absent when cancelled.
  std::optional<std::vector<SpeechStretch>> get_speech_timestamps(std::span<const float> samples,
                                                                  const VadOptions& options = {},
                                                                  const std::function<bool()>& cancelled = {}) const;

 private:
  struct Impl;
  explicit SileroVad(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct VadDownloadOptions {
  // Plain http is refused unless this is set (a local mirror; the
  // application's "model_hub_allow_http" setting). Its use is logged as a warning.
  bool allow_insecure_http = false;
  long max_redirects = 5;
  long connect_timeout_seconds = 20;
  // A transfer slower than 1 byte/s for this long counts as broken.
  long stall_timeout_seconds = 60;
  // The whole download, redirects included.
  long total_timeout_seconds = 300;
};

// The model file in the cache folder: fetched from `url` on first use into
// a temporary file (never more than the pinned size), checked against the
// pinned SHA-256 and only then moved in place. Absent, with a reason, when it
// cannot be had.
std::optional<std::filesystem::path> ensure_silero_vad_file(const std::filesystem::path& cache_dir,
                                                            const std::string& url = std::string(kSileroVadUrl),
                                                            std::string* error = nullptr,
                                                            const std::function<bool()>& cancelled = {},
                                                            const VadDownloadOptions& options = {});

}  // namespace vantrel::models
