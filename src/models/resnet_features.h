#pragma once

// Image features from an ImageNet-trained ResNet-18 (torchvision's
// architecture without its classification layer): 512 pooled values per
// image, used to tell whether two video frames show the same content.
// Tensor types stay inside the implementation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_hub.h"

namespace vantrel::models {

inline constexpr int kResnetFeatureSize = 512;
inline constexpr int kResnetInputSize = 224;
// torchvision's own ImageNet weights, republished on the hub with the same
// tensor names.
inline constexpr std::string_view kResnetDefaultModel = "timm/resnet18.tv_in1k";

enum class PixelOrder { BGR, RGB, Gray };

// An 8-bit image in memory: `stride` bytes from one row to the next (0 for
// tightly packed rows), 3 interleaved channels or 1 for Gray.
struct ImageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  PixelOrder order = PixelOrder::BGR;
};

struct ResnetOptions {
  std::string device = "cpu";  // "cpu" or "cuda"
  int threads = 0;             // 0: one per core
};

// The files the model is published with: model.safetensors or
// pytorch_model.bin (a state dict in torchvision's names); config.json when present.
const ModelFileSet& resnet_model_files();

// A folder holding the weights or a local weights file (torchvision's own
// .pth): a local folder or file, or the cached copy of a hub
// repository ("owner/name"; a bare name is taken from "timm"), downloaded
// and checked first when missing. Absent, with a reason, when it cannot be had.
std::optional<std::filesystem::path> resolve_resnet_model(const std::string& name_or_path,
                                                          const HubOptions& options, std::string* error = nullptr,
                                                          bool* cancelled = nullptr);

class ResnetFeatures {
 public:
  // Loads model.safetensors or pytorch_model.bin from a folder, or the given
  // weights file. Every tensor the network needs must be present with its
  // shape and finite values; the classification layer is ignored. Absent,
  // with a reason, when the weights cannot be used.
  static std::shared_ptr<ResnetFeatures> load(const std::filesystem::path& folder_or_file,
                                              const ResnetOptions& options = {}, std::string* error = nullptr);
  ~ResnetFeatures();
  ResnetFeatures(const ResnetFeatures&) = delete;
  ResnetFeatures& operator=(const ResnetFeatures&) = delete;

  // The network's input for an image: RGB, resized to 224×224 as an 8-bit
  // image (bilinear, antialiased when shrinking), scaled to 0–1 and
  // normalised with the ImageNet mean and deviation; 3×224×224 values,
  // channel-major. Absent for an empty or malformed image.
  std::optional<std::vector<float>> input(const ImageView& image) const;

  // 512 features per image, in order; absent when any image is empty or
  // malformed or the runtime fails (logged).
  std::optional<std::vector<std::vector<float>>> features(std::span<const ImageView> images) const;
  std::optional<std::vector<float>> features(const ImageView& image) const;

  std::string device() const;

 private:
  struct Impl;
  explicit ResnetFeatures(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Every tensor of the network in torchvision's state-dict order with its
// shape, the classification layer ("fc.weight", "fc.bias") included.
std::vector<std::pair<std::string, std::vector<int64_t>>> resnet18_tensor_shapes();

}  // namespace vantrel::models
