#pragma once

// Tensors of a checkpoint written by torch.save (a zip archive with a pickle
// and raw storages). Our own small unpickler: it builds only dictionaries,
// lists, tuples, numbers, texts and tensors, and refuses every other global,
// so a checkpoint can never run code. Included by models/*.cpp only.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::models {

// A checkpoint that cannot be read; the message names the file and says why,
// so callers show it as it is.
class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A checkpoint whose pickle is read and checked but whose tensor bytes are
// not: a model compares the shapes with what it expects before anything
// large is allocated. Every tensor already fits inside the bytes behind it,
// or within the expansion the caller allowed.
class TorchCheckpoint {
 public:
  // Throws CheckpointError. `expanded_bytes`: how much tensors may hold
  // beyond the storages behind them, all together (torch.save keeps an
  // expanded view as the few values it repeats); a caller that knows the
  // largest model it accepts allows that much, others nothing.
  static TorchCheckpoint open(const std::filesystem::path& path, uint64_t expanded_bytes = 0);
  TorchCheckpoint(TorchCheckpoint&&) noexcept;
  TorchCheckpoint& operator=(TorchCheckpoint&&) noexcept;
  ~TorchCheckpoint();

  // Every tensor's shape by its key path: a state dict's names as they are,
  // nested dictionaries joined with "." ("model.encoder.w").
  std::map<std::string, std::vector<int64_t>> shapes() const;
  // The tensors themselves, contiguous. Throws CheckpointError.
  std::map<std::string, at::Tensor> read();

 private:
  TorchCheckpoint();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// open() and read() at once. Throws CheckpointError.
std::map<std::string, at::Tensor> read_torch_checkpoint(const std::filesystem::path& path, uint64_t expanded_bytes = 0);

// The record names of an archive torch writes ("constants.pkl", "data/0"),
// from its directory alone. Throws CheckpointError when it is no zip archive
// or a record is compressed, lies outside the file or shares bytes with
// another: what libtorch's own reader would inflate or read many times over.
std::vector<std::string> torch_archive_records(const std::filesystem::path& path);

// Throws CheckpointError when a tensor holds more elements than the storage
// behind it (zero or overlapping strides): making it contiguous would
// allocate far more than the file holds.
void check_tensor_fits_storage(const std::string& name, const at::Tensor& tensor);

}  // namespace vantrel::models
