#pragma once

namespace vantrel::models {

// Whether the tensor runtime can use a CUDA device here.
bool cuda_available();

}  // namespace vantrel::models
