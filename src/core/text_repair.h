#pragma once

// Repairs for text that went through the wrong hands before it reached us,
// the ones CLIP's reference tokenizer makes (ftfy's `fix_text` with its
// defaults) before its own cleaning: UTF-8 that was decoded as a single-byte
// code page (mojibake such as "cafÃ©") decoded back, HTML entities, Latin
// ligatures, full-width forms, curly quotes, line breaks, terminal escapes
// and stray control characters, then NFC. Each line is repaired on its own.

#include <string>
#include <string_view>

namespace vantrel {

std::string repair_text(std::string_view utf8);

// Whether the text holds sequences that are far more likely mojibake than
// meant: the test that decides whether a line is decoded again.
bool looks_like_mojibake(std::string_view utf8);

// Character references decoded as an HTML parser reads them in text (as
// Python's html.unescape does, with HTML 4's names): numeric ones, named
// ones, and old names without their semicolon.
std::string html_unescape(std::string_view utf8);

}  // namespace vantrel
