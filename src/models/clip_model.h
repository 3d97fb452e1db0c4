#pragma once

// CLIP image and text encoders on the tensor runtime: the modified ResNets
// (RN50 … RN50x64, attention pooling) and the vision transformers (ViT-B/32
// … ViT-L/14@336px), with the causal text transformer. Sizes come from the
// weights themselves. Tensor types stay inside the implementation.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/text_embedder.h"
#include "models/clip_image.h"
#include "models/model_hub.h"
#include "models/runtime.h"

namespace vantrel::models {

class ClipTokenizer;

inline constexpr std::string_view kClipDefaultModel = "RN50x4";

// CLIP's published model names, in its own order.
const std::vector<std::string>& clip_model_names();
// The hub repository holding a published model's weights in CLIP's own
// tensor names ("timm/resnet50x4_clip.openai"); absent for other names.
std::optional<std::string> clip_repository(std::string_view name);

// merges.txt (the BPE table) and open_clip_config.json when present, then
// open_clip_model.safetensors or open_clip_pytorch_model.bin.
const ModelFileSet& clip_model_files();

// A folder holding a model: a local folder (with weights), a published name
// ("RN50x4"), or a repository ("owner/name"), downloaded and checked into
// the cache first when missing. Absent, with a reason, when it cannot be had.
std::optional<std::filesystem::path> resolve_clip_model(const std::string& name_or_path, const HubOptions& options,
                                                        std::string* error = nullptr, bool* cancelled = nullptr);

struct ClipOptions {
  std::string device = "cpu";  // "cpu" or "cuda"
  // Auto is bfloat16 products on CPUs with native bfloat16 (and on CUDA).
  ComputePrecision precision = ComputePrecision::Auto;
  int threads = 0;  // 0: one per core
  // The BPE table; empty: merges.txt or bpe_simple_vocab_16e6.txt.gz beside the weights.
  std::filesystem::path tokenizer_file;
};

// What the weights say.
struct ClipInfo {
  bool vision_transformer = false;
  int embed_dim = 0;         // length of an embedding
  int image_resolution = 0;  // input side in pixels
  std::vector<int> vision_layers;  // 4 stage depths (ResNet) or one depth (ViT)
  int vision_width = 0;
  int vision_heads = 0;
  int vision_patch_size = 0;  // ViT only
  int context_length = 0;
  int vocab_size = 0;
  int text_width = 0;
  int text_heads = 0;
  int text_layers = 0;
};

class ClipModel {
 public:
  // Loads a folder (open_clip_model.safetensors, open_clip_pytorch_model.bin,
  // model.safetensors or model.pt) or a weights file: safetensors, a
  // torch-saved state dict, or CLIP's published TorchScript archive. Every
  // tensor the network needs must be present with a fitting shape and finite
  // values. Absent, with a reason, when the weights cannot be used.
  static std::shared_ptr<ClipModel> load(const std::filesystem::path& folder_or_file, const ClipOptions& options = {},
                                         std::string* error = nullptr);
  ~ClipModel();
  ClipModel(const ClipModel&) = delete;
  ClipModel& operator=(const ClipModel&) = delete;

  const ClipInfo& info() const;
  ComputePrecision precision() const;
  std::string device() const;
  // exp(logit_scale): the factor CLIP puts on cosine similarities.
  float logit_scale() const;
  // Absent when no BPE table was found.
  const ClipTokenizer* tokenizer() const;

  // Image embeddings as the encoder gives them (not unit length), one row
  // per image. Absent when an image is empty or malformed or the runtime
  // fails (logged).
  std::optional<search::EmbeddingMatrix> encode_images(std::span<const ClipImageView> images) const;
  // The same from prepared input: count × 3 × resolution × resolution floats.
  std::optional<search::EmbeddingMatrix> encode_pixels(const std::vector<float>& pixels, std::size_t count) const;
  // Text embeddings for token id rows (each at most the context length, the
  // end token the highest id). Absent for ids out of range or a failure.
  std::optional<search::EmbeddingMatrix> encode_token_ids(const std::vector<std::vector<int>>& rows) const;
  // Tokenises and encodes; a text longer than the context fails (with a reason).
  std::optional<search::EmbeddingMatrix> encode_texts(const std::vector<std::string>& texts,
                                                      std::string* error = nullptr) const;

 private:
  struct Impl;
  explicit ClipModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Each row divided by its Euclidean length (rows of zeros stay zero).
void normalize_rows(search::EmbeddingMatrix& m);

}  // namespace vantrel::models
