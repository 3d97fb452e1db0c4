/*
 * Reads every tensor of a safetensors file into float32 tensors keyed by name, renamed when a
 * rename is given. read_safetensors_weights moves that map out of WeightFile::open's result, and
 * both report failure through the error string and an empty optional.
 */
#include "models/weights.h"

#include "models/safetensors.h"

namespace vantrel::models {

std::optional<WeightFile> WeightFile::open(const std::filesystem::path& path, std::string& error,
                                           const WeightRename& rename) {
  auto file = SafetensorsFile::open(path, &error);
  if (!file) return std::nullopt;
  WeightFile out;
  for (const auto& [name, view] : file->tensors()) {
    // F32 and F16 map to their ATen types, and any other dtype the reader reports is taken as
    // bfloat16.
    const at::ScalarType type = view.dtype == TensorDType::F32   ? at::kFloat
                                : view.dtype == TensorDType::F16 ? at::kHalf
                                                                 : at::kBFloat16;
    // A copy: the file's mapping ends with this call.
    at::Tensor t = at::from_blob(const_cast<std::byte*>(view.data), view.shape, at::TensorOptions().dtype(type));
    // Two stored names that rename to the same key leave only the tensor assigned last.
    out.tensors_[rename ? rename(name) : name] = t.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
  }
  return out;
}

std::optional<WeightMap> read_safetensors_weights(const std::filesystem::path& path, std::string& error,
                                                  const WeightRename& rename) {
  auto file = WeightFile::open(path, error, rename);
  if (!file) return std::nullopt;
  return file->take_all();
}

}  // namespace vantrel::models
