#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace vantrel {

// JSON text in the exact form the transcription files and their hashes have
// always had, so files written here stay byte-identical to older ones:
// - floats in their shortest round-trip form, always with a decimal point or
//   an exponent ("1.0", "0.1", "1e-05", "1000000000000000.0", "1e+16"),
// - every character outside printable ASCII escaped as \uXXXX (lowercase hex,
//   surrogate pairs above U+FFFF); invalid UTF-8 becomes \ufffd,
// - indent < 0: one line with the given separators; indent >= 0: one item per
//   line, "," after items and ": " after keys,
// - non-finite floats are written as null (no reader of ours accepts NaN).
struct CanonicalJsonOptions {
  int indent = -1;
  bool sort_keys = false;
  const char* item_separator = ", ";
  const char* key_separator = ": ";
};

std::string dump_canonical_json(const Json& value, const CanonicalJsonOptions& options = {});

// Deepest nesting of arrays and objects in JSON text (strings skipped),
// found without parsing so that hostile input can be refused cheaply.
std::size_t json_nesting_depth(std::string_view text);

// Shortest round-trip text of a double in the same form.
std::string format_json_float(double value);

}  // namespace vantrel
