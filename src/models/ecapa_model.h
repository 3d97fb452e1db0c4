#pragma once

// The ECAPA-TDNN speaker-embedding model (SpeechBrain's published layout:
// hyperparams.yaml, embedding_model.ckpt, mean_var_norm_emb.ckpt) on the
// tensor runtime. Tensor types stay inside: audio in, plain vectors out.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/model_hub.h"
#include "models/runtime.h"

namespace vantrel::models {

// What hyperparams.yaml sets, with the reference's defaults for what it leaves out.
struct EcapaConfig {
  // Filterbank front end.
  int sample_rate = 16000;
  int n_mels = 80;
  int n_fft = 400;
  double win_length_ms = 25;
  double hop_length_ms = 10;
  double f_min = 0;
  double f_max = 0;  // 0: half the sample rate
  double top_db = 80;
  // Sentence-level input normalisation.
  bool sentence_std_norm = false;
  // The network.
  std::vector<int> channels{512, 512, 512, 512, 1536};
  std::vector<int> kernel_sizes{5, 3, 3, 3, 1};
  std::vector<int> dilations{1, 2, 3, 4, 1};
  int attention_channels = 128;
  int res2net_scale = 8;
  int se_channels = 128;
  bool global_context = true;
  int lin_neurons = 192;
};

// The subset of YAML the published file uses: top-level scalars, objects made
// with "!new:" and their indented arguments, flow lists and "!ref <name>".
// Absent, with a reason, when the file cannot be read or sets impossible dimensions.
std::optional<EcapaConfig> read_ecapa_hyperparams(const std::filesystem::path& path, std::string* error = nullptr);
std::optional<EcapaConfig> parse_ecapa_hyperparams(const std::string& text, std::string* error = nullptr);

// The files "speechbrain/spkrec-ecapa-voxceleb" is published with (the
// classifier and its labels are not needed for embeddings).
const ModelFileSet& ecapa_model_files();
inline constexpr const char* kDefaultSpeakerModel = "speechbrain/spkrec-ecapa-voxceleb";

// Frames × bands, row-major.
struct FeatureMatrix {
  int frames = 0;
  int bands = 0;
  std::vector<float> values;
};

struct EcapaLoadOptions {
  std::string device = "cpu";  // "cpu" or "cuda"
  // The large channel products in bfloat16 where the CPU has it natively
  // (Auto), or always float32; embeddings then differ in the third decimal.
  ComputePrecision precision = ComputePrecision::Auto;
  // Threads of the products; 0 leaves the runtime's setting.
  int threads = 0;
};

// 1 minus the cosine distance of two vectors (norms floored at 1e-8); 0 for
// vectors of different sizes or empty ones.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

class EcapaModel {
 public:
  ~EcapaModel();
  EcapaModel(const EcapaModel&) = delete;
  EcapaModel& operator=(const EcapaModel&) = delete;

  // A folder in the published layout; absent with a reason.
  static std::unique_ptr<EcapaModel> load(const std::filesystem::path& folder, const EcapaLoadOptions& options = {},
                                          std::string* error = nullptr);
  // Random weights at the given dimensions (benchmarks).
  static std::unique_ptr<EcapaModel> random(const EcapaConfig& config, uint64_t seed,
                                            const EcapaLoadOptions& options = {});

  const EcapaConfig& config() const;
  int embedding_size() const;
  // Whether mean_var_norm_emb.ckpt was there (needed for normalize = true).
  bool has_embedding_normalization() const;

  // Log-mel filterbank of 16 kHz mono samples, and the same after the
  // sentence-level normalisation. Short stretches are padded (see embed).
  FeatureMatrix filterbank(std::span<const float> samples) const;
  FeatureMatrix normalized_features(std::span<const float> samples) const;

  // The embedding of one stretch; with normalize, minus the shipped global
  // mean. Stretches shorter than `min_samples()` are padded with silence
  // (the network needs a few frames). Absent with a reason on failure.
  std::optional<std::vector<float>> embed(std::span<const float> samples, bool normalize = false,
                                          std::string* error = nullptr) const;
  // Several stretches in padded batches of up to `batch_frames` frames in
  // all (masks and per-stretch edges keep each result what embed gives for
  // that stretch alone, up to float rounding).
  std::optional<std::vector<std::vector<float>>> embed_batch(const std::vector<std::span<const float>>& stretches,
                                                             bool normalize = false, std::string* error = nullptr,
                                                             int batch_frames = 6000) const;
  std::size_t min_samples() const;

 private:
  EcapaModel();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::models
