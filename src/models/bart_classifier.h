#pragma once

// A zero-shot text classifier: BART sequence classification trained on
// natural-language inference (as facebook/bart-large-mnli is published), run
// on the tensor runtime. Tensor types stay inside the implementation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/model_hub.h"
#include "models/runtime.h"

namespace vantrel::models {

// RoBERTa/BART's byte-level BPE: vocab.json ids, merges.txt ranks, and the
// <s> A </s></s> B </s> layout of a text pair.
class BartTokenizer {
 public:
  static std::optional<BartTokenizer> load(const std::filesystem::path& folder, std::string* error = nullptr);

  // The text's tokens without special tokens.
  std::vector<int> encode(std::string_view text) const;
  // <s> text </s>
  std::vector<int> encode_single(std::string_view text) const;
  // <s> premise </s></s> hypothesis </s>; with max_length > 0 the premise is
  // cut so the whole fits (the hypothesis is kept whole).
  std::vector<int> encode_pair(std::string_view premise, std::string_view hypothesis,
                               std::size_t max_length = 0) const;

  int bos() const { return bos_; }
  int eos() const { return eos_; }
  int pad() const { return pad_; }
  int unk() const { return unk_; }
  std::size_t vocab_size() const { return vocab_size_; }

 private:
  std::shared_ptr<const std::unordered_map<std::string, int>> ids_;     // raw bytes -> id
  std::shared_ptr<const std::unordered_map<std::string, int>> merges_;  // length-prefixed pair -> rank
  int bos_ = 0, eos_ = 2, pad_ = 1, unk_ = 3;
  std::size_t vocab_size_ = 0;
};

struct BartDims {
  int d_model = 1024;
  int encoder_layers = 12;
  int decoder_layers = 12;
  int encoder_heads = 16;
  int decoder_heads = 16;
  int encoder_ffn = 4096;
  int decoder_ffn = 4096;
  int vocab_size = 50265;
  int max_positions = 1024;
  int num_labels = 3;
};

struct BartClassifierOptions {
  std::string device = "cpu";  // "cpu" or "cuda"
  // bfloat16 runs the matrix products in bfloat16 (several times faster on
  // CPUs with native bfloat16); Auto takes it only there.
  ComputePrecision precision = ComputePrecision::Auto;
  // Intra-op threads; 0 means one per core.
  int threads = 0;
};

// Labels ordered by score, best first.
struct ZeroShotScores {
  std::vector<std::string> labels;
  std::vector<double> scores;
};

class BartClassifier {
 public:
  // Reads config.json, model.safetensors (or pytorch_model.bin), vocab.json
  // and merges.txt from a model folder. Null (with a reason) when something
  // is missing or does not fit.
  static std::shared_ptr<BartClassifier> load(const std::filesystem::path& folder,
                                              const BartClassifierOptions& options = {},
                                              std::string* error = nullptr);
  // Random weights of the given dimensions (benchmarks), with the tokenizer
  // of a folder holding vocab.json and merges.txt.
  static std::shared_ptr<BartClassifier> random(const BartDims& dims, const std::filesystem::path& tokenizer_folder,
                                                uint64_t seed, const BartClassifierOptions& options = {},
                                                std::string* error = nullptr);
  ~BartClassifier();
  BartClassifier(const BartClassifier&) = delete;
  BartClassifier& operator=(const BartClassifier&) = delete;

  const BartTokenizer& tokenizer() const;
  const BartDims& dims() const;
  // id2label, in id order.
  const std::vector<std::string>& labels() const;
  int entailment_index() const;
  ComputePrecision precision() const;

  // Logits of token rows run as one right-padded batch, one row of
  // num_labels values per input row. Absent (with a reason) on failure.
  std::optional<std::vector<std::vector<float>>> logits(const std::vector<std::vector<int>>& rows,
                                                        std::string* error = nullptr) const;

  // The zero-shot rule: each label becomes the hypothesis
  // template-with-label against the text as premise, all labels in one batch.
  // Multi-label (or a single label): each label's entailment against
  // contradiction on its own; otherwise a softmax of the entailment logits
  // over the labels. "{}" in the template stands for the label.
  std::optional<ZeroShotScores> zero_shot(std::string_view text, const std::vector<std::string>& candidate_labels,
                                          bool multi_label = false,
                                          std::string_view hypothesis_template = "This example is {}.",
                                          std::string* error = nullptr) const;

 private:
  BartClassifier();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The files a BART classifier is published with: configuration, vocabulary,
// merges, then model.safetensors or pytorch_model.bin.
const ModelFileSet& bart_classifier_files();

// A folder with a classifier: a local folder, "owner/name", or a bare name of
// facebook's (downloaded into the cache when missing).
std::optional<std::filesystem::path> resolve_classifier_model(const std::string& name_or_path,
                                                              const HubOptions& options,
                                                              std::string* error = nullptr,
                                                              bool* cancelled = nullptr);

}  // namespace vantrel::models
