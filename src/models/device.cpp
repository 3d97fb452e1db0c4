/*
 * Reports whether the tensor library's CUDA support finds a usable device.
 */
#include "models/device.h"

#include <torch/cuda.h>

namespace vantrel::models {

bool cuda_available() { return torch::cuda::is_available(); }

}  // namespace vantrel::models
