#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace vantrel {

// Text of a JSON value as the program writes it: the given indentation and
// every non-ASCII character escaped, so files stay plain ASCII.
std::string dump_json(const Json& value, int indent);

// Writes text to path through a temporary file in the same folder, flushed to
// disk and renamed over the target: readers see the old or the new file, never half.
bool write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       std::string* error = nullptr);

bool write_json_file(const std::filesystem::path& path, const Json& value, int indent,
                     std::string* error = nullptr);

// Reads a whole file; absent when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Parses a JSON file (a leading UTF-8 BOM is accepted). Absent when the file
// is missing, unreadable or not valid JSON; error says which.
std::optional<Json> read_json_file(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace vantrel
