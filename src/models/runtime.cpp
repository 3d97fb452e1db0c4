/*
 * Turns a precision request into the precision a model runs with. requested_precision takes the
 * first text that parses and logs and skips unknown ones. resolve_precision then settles Auto by
 * device: bfloat16 on CUDA or when the CPU kernels report native bfloat16, float32 otherwise. An
 * explicit Float32 or BFloat16 passes through unchanged.
 */
#include "models/runtime.h"

#include "core/logger.h"
#include "models/decoder_kernels.h"

namespace vantrel::models {

ComputePrecision resolve_precision(ComputePrecision requested, const std::string& device) {
  if (requested != ComputePrecision::Auto) return requested;
  return device == "cuda" || kernels::cpu_has_native_bf16() ? ComputePrecision::BFloat16 : ComputePrecision::Float32;
}

std::optional<ComputePrecision> parse_compute_precision(const std::string& text) {
  if (text == "auto") return ComputePrecision::Auto;
  if (text == "float32") return ComputePrecision::Float32;
  if (text == "bfloat16") return ComputePrecision::BFloat16;
  return std::nullopt;
}

const char* compute_precision_name(ComputePrecision precision) {
  switch (precision) {
    case ComputePrecision::Auto: return "auto";
    case ComputePrecision::Float32: return "float32";
    case ComputePrecision::BFloat16: return "bfloat16";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "auto";
}

ComputePrecision requested_precision(std::initializer_list<std::string> texts) {
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (auto p = parse_compute_precision(text)) return *p;
    QLOG_WARNING("Unknown compute precision \"{}\"; it is passed over.", text);
  }
  return ComputePrecision::Auto;
}

}  // namespace vantrel::models
