/*
 * Defines the program's version string as one compile-time constant shared by every includer.
 */
#pragma once

namespace vantrel {
inline constexpr const char* kVersion = "0.23.1";
}
