#pragma once

// Sentence-embedding models (BERT and DistilBERT encoders in the
// sentence-transformers layout) on the tensor runtime, for semantic search.
// Tensor types stay inside the implementation.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/search/text_embedder.h"
#include "models/model_hub.h"
#include "models/runtime.h"

namespace vantrel::models {

struct SentenceEmbeddingOptions {
  std::string device = "cpu";  // "cpu" or "cuda"
  // Auto is bfloat16 products on CPUs with native bfloat16 (and on CUDA),
  // float32 elsewhere.
  ComputePrecision precision = ComputePrecision::Auto;
  // Threads of the matrix products; 0 means one per core.
  int threads = 0;
};

// What the folder's configuration files say, after loading.
struct SentenceEmbeddingInfo {
  std::string architecture;  // "bert" or "distilbert"
  int layers = 0;
  int width = 0;             // hidden size
  int heads = 0;
  int ffn = 0;
  int vocab_size = 0;
  int max_seq_length = 0;    // tokens per text, [CLS] and [SEP] included
  int dims = 0;              // length of a sentence vector
  std::string pooling;       // "mean", "cls", "max", "mean_sqrt_len_tokens", or several joined by "+"
  bool normalize = false;
};

// Token ids of a padded batch: `ids` and `mask` are rows × length.
struct TokenBatch {
  std::size_t rows = 0;
  std::size_t length = 0;
  std::vector<int64_t> ids;
  std::vector<int64_t> mask;  // 1 for tokens, 0 for padding
};

class SentenceEmbeddingModel {
 public:
  // Loads a folder in the sentence-transformers layout: modules.json,
  // sentence_bert_config.json, 1_Pooling/config.json, config.json,
  // model.safetensors or pytorch_model.bin, vocab.txt, tokenizer_config.json,
  // optionally 2_Dense and 2_Normalize. A folder with only the encoder's files
  // gets mean pooling. Absent, with a reason, when it cannot.
  static std::shared_ptr<SentenceEmbeddingModel> load(const std::filesystem::path& folder,
                                                      const SentenceEmbeddingOptions& options = {},
                                                      std::string* error = nullptr);
  ~SentenceEmbeddingModel();
  SentenceEmbeddingModel(const SentenceEmbeddingModel&) = delete;
  SentenceEmbeddingModel& operator=(const SentenceEmbeddingModel&) = delete;

  const SentenceEmbeddingInfo& info() const;
  ComputePrecision precision() const;

  // Token ids of one text with [CLS] and [SEP], cut at max_seq_length.
  std::vector<int> tokenize(const std::string& text) const;
  // The texts' ids padded to the longest.
  TokenBatch tokenize_batch(const std::vector<std::string>& texts) const;

  // The encoder's last hidden states, rows × length × width, zeros at the
  // padding. Throws std::runtime_error on failure.
  std::vector<float> hidden_states(const TokenBatch& batch) const;
  // One vector per text, in order, from one forward pass over the padded
  // batch (slices of 128 texts for larger ones). Throws std::runtime_error
  // with a readable reason on failure.
  search::EmbeddingMatrix encode(const std::vector<std::string>& texts) const;

 private:
  struct Impl;
  explicit SentenceEmbeddingModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The files sentence-transformers models are published with.
const ModelFileSet& sentence_embedding_model_files();

// The search's embedder: a local folder, an "owner/name" repository or a bare
// name of the "sentence-transformers" owner, downloaded into the cache when
// missing. `name_or_dir` is also the embedder's model_name(). Null, with a
// reason, when the model cannot be found, fetched or loaded.
std::unique_ptr<search::TextEmbedder> load_sentence_embedder(const std::string& name_or_dir,
                                                             const HubOptions& hub,
                                                             const SentenceEmbeddingOptions& options = {},
                                                             std::string* error = nullptr,
                                                             bool* cancelled = nullptr);

}  // namespace vantrel::models
