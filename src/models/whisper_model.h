#pragma once

// The Whisper speech-recognition model on the tensor runtime. Tensor types
// stay inside the implementation: inputs and results are plain structs.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/runtime.h"
#include "models/whisper_audio.h"
#include "models/whisper_decoding.h"
#include "models/whisper_tokenizer.h"
#include "models/word_timing.h"

namespace vantrel::models {

struct WhisperDims {
  int n_mels = 80;
  int n_audio_ctx = 1500;
  int n_audio_state = 0;
  int n_audio_head = 0;
  int n_audio_layer = 0;
  int n_text_ctx = 448;
  int n_text_state = 0;
  int n_text_head = 0;
  int n_text_layer = 0;
  int n_vocab = 0;
  int n_audio_mlp = 0;
  int n_text_mlp = 0;
};

struct LoadOptions {
  std::string device = "cpu";  // "cpu" or "cuda"
  ComputePrecision precision = ComputePrecision::Auto;
  // Threads of the encoder's large products; 0 means one per core.
  int threads = 0;
  // Threads of the decoder, whose steps are many small operations: waking
  // more threads for each costs more than it saves, badly so when other
  // processes share the cores.
  int decoder_threads = 1;
  // Uses fewer encoder threads while other processes keep cores busy.
  bool adaptive_threads = true;
};

// Encoded audio of one 30-second window. Cheap to copy; computed values for
// repeated decodes of the same window are kept inside.
class AudioFeatures {
 public:
  bool empty() const { return !data_; }
  // n_audio_ctx × n_audio_state values, row-major, as float32.
  std::vector<float> to_vector() const;

 private:
  friend class WhisperModel;
  std::shared_ptr<struct AudioFeaturesData> data_;
};

struct LanguageDetection {
  std::string language;  // the most likely code
  // Every language of the model, in token order.
  std::vector<std::pair<std::string, double>> probabilities;
};

struct WordTimestampOptions {
  std::string task = "transcribe";  // the task of the decode being aligned
  std::string prepend_punctuations = std::string(kPrependPunctuations);
  std::string append_punctuations = std::string(kAppendPunctuations);
  int median_filter_width = 7;
};

class WhisperModel {
 public:
  // Loads a model folder in the Hugging Face layout (config.json,
  // generation_config.json, model.safetensors or pytorch_model.bin,
  // vocab.json, merges.txt). Absent, with a reason, when it cannot.
  static std::shared_ptr<WhisperModel> load(const std::filesystem::path& folder,
                                            const LoadOptions& options = {}, std::string* error = nullptr);
  ~WhisperModel();
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  const WhisperDims& dims() const;
  const WhisperTokenizer& tokenizer() const;
  bool is_multilingual() const;
  int num_languages() const;
  std::string device() const;
  ComputePrecision precision() const;
  const std::vector<std::pair<int, int>>& alignment_heads() const;

  // Runs the encoder on a window (padded or trimmed to 3000 frames). Empty
  // when the spectrogram has another number of bands than the model.
  AudioFeatures encode(const MelSpectrogram& window) const;
  // Raw logits of every position for a token sequence (tokens × n_vocab);
  // empty for ids outside the vocabulary or more tokens than the context.
  std::vector<float> logits(const std::vector<int>& tokens, const AudioFeatures& audio) const;
  LanguageDetection detect_language(const AudioFeatures& audio) const;
  // Decodes one window. An empty language is detected first on multilingual
  // models ("en" on English-only ones). Absent when cancelled or when the
  // options name an unknown language.
  std::optional<DecodingResult> decode(const AudioFeatures& audio, const DecodingOptions& options,
                                       const std::function<bool()>& cancelled = {}) const;

  // Aligns text tokens with the window's audio: one timing per word, in
  // seconds from the window start. `num_frames` is the count of real mel
  // frames in the window. `cost` receives the warping input when given.
  std::vector<WordTiming> find_alignment(const std::vector<int>& text_tokens, const AudioFeatures& audio,
                                         int num_frames, const std::string& language,
                                         const WordTimestampOptions& options = {},
                                         std::vector<double>* cost = nullptr) const;
  // Adds words to a window's lines (times in seconds of the stretch);
  // `time_offset` is the window start. Updates last_speech_timestamp.
  void add_word_timestamps(std::vector<TimedSegment>& segments, const AudioFeatures& audio, int num_frames,
                           double time_offset, const std::string& language, double& last_speech_timestamp,
                           const WordTimestampOptions& options = {}) const;

  // Changes the thread counts of later calls (values <= 0 keep the current
  // one; an absent `adaptive` keeps the current setting).
  void set_threads(int encoder_threads, int decoder_threads, std::optional<bool> adaptive = std::nullopt);
  // The thread count the last encoder pass used.
  int last_encoder_threads() const;

  // Seeds the generator used by sampling.
  static void seed(uint64_t seed);

 private:
  struct Impl;
  explicit WhisperModel(std::unique_ptr<Impl> impl);
  bool owns(const AudioFeatures& audio) const;
  std::unique_ptr<Impl> impl_;
};

// Reads the dimensions from a Hugging Face config.json.
std::optional<WhisperDims> read_whisper_dims(const std::filesystem::path& config_json, std::string* error = nullptr);

}  // namespace vantrel::models
