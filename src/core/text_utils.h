#pragma once

// Text and JSON-value helpers every part of the program uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantrel {

// Whitespace trimming as the file formats expect it: ASCII and Unicode spaces
// (no-break space, ideographic space, line and paragraph separators...).
std::string strip_text(std::string_view text);
std::string lstrip_text(std::string_view text);

// Appends a code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// A JSON number, or text holding one, as a finite double.
std::optional<double> json_to_number(const Json& value);

// value rounded half to even, absent when it is not finite or beyond the range of int64.
std::optional<std::int64_t> round_to_int64(double value);

// [start, end] pairs (or {"start", "end"} maps) of seconds, numbers or
// numeric text; pairs that are not such are skipped with a warning. Absent
// when nothing usable is left.
std::optional<std::vector<std::pair<double, double>>> intervals_from_json(const Json& value);

// A JSON value on one line, cut to a length that fits a log line.
std::string dump_json_short(const Json& value);

}  // namespace vantrel
