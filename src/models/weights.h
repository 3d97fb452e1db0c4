#pragma once

// Weights files read into tensors by name. Included by models/*.cpp only:
// it carries tensor types.

#include <ATen/ATen.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vantrel::models {

using WeightMap = std::map<std::string, at::Tensor>;
// The name an engine knows a stored tensor by.
using WeightRename = std::function<std::string(const std::string&)>;

class WeightFile {
 public:
  // Every tensor of a safetensors file as a float32 copy (the file stays
  // closed afterwards), named by `rename` (the stored names without it).
  // Absent, with the reader's reason, when the file cannot be used.
  static std::optional<WeightFile> open(const std::filesystem::path& path, std::string& error,
                                        const WeightRename& rename = {});

  WeightMap& tensors() { return tensors_; }
  // Moves the tensors out.
  WeightMap take_all() { return std::move(tensors_); }

 private:
  WeightMap tensors_;
};

// WeightFile::open's tensors, moved out.
std::optional<WeightMap> read_safetensors_weights(const std::filesystem::path& path, std::string& error,
                                                  const WeightRename& rename = {});

}  // namespace vantrel::models
