#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A member of an object streamed by CanonicalJsonWriter: a key with a JSON
// value, a number or a flag.
struct CanonicalMember {
  enum class Kind { json, number, flag, custom };
  std::string_view key;
  Kind kind = Kind::json;
  const Json* json = nullptr;
  double number = 0;
  bool flag = false;
};

// Streams the same text as dump_canonical_json for documents that are not held
// as one Json value. Keys are written in the order given; with sort_keys the
// caller sorts the members of the objects it streams (sort_members).
class CanonicalJsonWriter {
 public:
  CanonicalJsonWriter(std::string& out, const CanonicalJsonOptions& options);

  bool sorted() const { return options_.sort_keys; }
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  void value(const Json& value);
  void value(double number);
  void value(bool flag);
  // key and value of a member that is not custom.
  void member(const CanonicalMember& member);

  static void sort_members(CanonicalMember* members, std::size_t count);

 private:
  void before_value();
  void newline(std::size_t depth);

  struct Level {
    bool empty = true;
  };
  std::string& out_;
  CanonicalJsonOptions options_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Parses JSON text as strictly as nlohmann's parser (valid UTF-8, no lone
// surrogates, no control characters in strings, nothing after the value) into
// the same value types: non-negative integers unsigned, negative ones signed,
// anything else or out of range as float (too large a float is refused,
// too small reads as zero); a repeated key keeps its first
// position and its last value. Unlike nlohmann it does not stop at a NUL byte
// (the text after one is refused, not ignored). Several times faster on large documents.
// Absent for invalid text or nesting deeper than max_depth.
std::optional<Json> parse_json_text(std::string_view text, std::size_t max_depth = 256);

// Deepest nesting of arrays and objects in JSON text (strings skipped),
// found without parsing so that hostile input can be refused cheaply.
std::size_t json_nesting_depth(std::string_view text);

// Shortest round-trip text of a double in the same form.
std::string format_json_float(double value);
void append_json_float(std::string& out, double value);

}  // namespace vantrel
