#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::text_analysis {

// The language of a UTF-8 text as a lower-case code ("en", "de", "zh"...) from
// CLD2's trained detector; absent for empty, invalid or undecidable text.
std::optional<std::string> detect_language_code(std::string_view text);

}  // namespace vantrel::text_analysis
