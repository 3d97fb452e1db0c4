#pragma once

#include "core/json.h"
#include "core/toolkit_ops/timecode.h"

namespace vantrel {

// A frame rate as files and the editing host give it: a whole number, a
// decimal (a whole decimal reads as the whole number) or a text. Raises
// TimecodeError for anything else.
FrameRate frame_rate_from_json(const Json& fps);

}  // namespace vantrel
