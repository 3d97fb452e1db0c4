#pragma once

// How a model runs: the compute precision every engine shares, and how a
// request ("auto" or a setting's text) becomes the precision that runs.
// Free of tensor types, so jobs and tools can name a precision.

#include <optional>
#include <string>

namespace vantrel::models {

// float32 everywhere, or bfloat16 matrix products (several times faster on
// CPUs with native bfloat16; results differ slightly from float32). Auto
// takes bfloat16 only on such CPUs.
enum class ComputePrecision { Auto, Float32, BFloat16 };

// The application setting every model task reads its precision from.
inline constexpr const char* kComputePrecisionSetting = "compute_precision";

// What a request gives on a device ("cpu" or "cuda"): Auto is bfloat16 on
// CUDA and on CPUs with native bfloat16 (AVX-512 BF16 or AMX), float32
// elsewhere.
ComputePrecision resolve_precision(ComputePrecision requested, const std::string& device);
// The setting's texts: "auto", "float32", "bfloat16"; absent for others.
std::optional<ComputePrecision> parse_compute_precision(const std::string& text);
const char* compute_precision_name(ComputePrecision precision);

// The first of the texts that names a precision, in order of precedence
// (a task's own choice, then the application setting); Auto when none does.
// A text that is neither empty nor a precision is logged and passed over.
ComputePrecision requested_precision(std::initializer_list<std::string> texts);

}  // namespace vantrel::models
