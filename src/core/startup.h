#pragma once

namespace vantrel {

// The framed DEBUG block naming the platform and runtime.
void log_platform_info();

}  // namespace vantrel
