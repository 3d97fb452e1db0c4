/*
 * Turns a JSON frame rate into a FrameRate by its kind: whole numbers through the int constructor,
 * other numbers as decimals, texts as given.
 */
#include "core/toolkit_ops/timecode_json.h"

#include <cmath>

namespace vantrel {

FrameRate frame_rate_from_json(const Json& fps) {
  if (fps.is_number_integer()) return FrameRate(fps.get<int>());
  if (fps.is_number()) {
    const double v = fps.get<double>();
    // A whole decimal such as 25.0 goes through the int constructor, giving the rate text "25"
    // rather than "25.0"; the bound keeps the cast in range.
    if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e6) return FrameRate(static_cast<int>(v));
    return FrameRate(v);
  }
  if (fps.is_string()) return FrameRate(fps.get<std::string>());
  throw TimecodeError("Invalid frame rate " + fps.dump());
}

}  // namespace vantrel
