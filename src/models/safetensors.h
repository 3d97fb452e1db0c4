#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::models {

enum class TensorDType { F32, F16, BF16 };

// One tensor of a safetensors file: its bytes stay in the mapped file.
struct TensorView {
  TensorDType dtype = TensorDType::F32;
  std::vector<int64_t> shape;
  const std::byte* data = nullptr;
  std::size_t nbytes = 0;

  int64_t numel() const;
  // The values widened to float32.
  std::vector<float> to_float() const;
};

// A memory-mapped safetensors file. The views are valid while the object lives.
class SafetensorsFile {
 public:
  // Absent (with a reason) when the file is missing, truncated, has a damaged
  // header or holds a tensor type other than F32, F16 and BF16.
  static std::optional<SafetensorsFile> open(const std::filesystem::path& path,
                                             std::string* error = nullptr);

  const std::map<std::string, TensorView>& tensors() const { return tensors_; }
  const TensorView* find(const std::string& name) const;
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

 private:
  struct Mapping;
  std::shared_ptr<Mapping> mapping_;
  std::map<std::string, TensorView> tensors_;
  std::map<std::string, std::string> metadata_;
};

// IEEE half and bfloat16 to float.
float half_to_float(uint16_t h);
float bfloat16_to_float(uint16_t b);

}  // namespace vantrel::models
