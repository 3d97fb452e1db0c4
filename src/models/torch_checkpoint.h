#pragma once

// Tensors of a checkpoint written by torch.save (a zip archive with a pickle
// and raw storages). Our own small unpickler: it builds only dictionaries,
// lists, tuples, numbers, texts and tensors, and refuses every other global,
// so a checkpoint can never run code. Included by models/*.cpp only.

#include <ATen/ATen.h>

#include <filesystem>
#include <map>
#include <string>

namespace vantrel::models {

// Every tensor of the pickled object, by its key path: a state dict's names
// as they are, nested dictionaries joined with "." ("model.encoder.w").
// Throws std::runtime_error with a reason.
std::map<std::string, at::Tensor> read_torch_checkpoint(const std::filesystem::path& path);

}  // namespace vantrel::models
