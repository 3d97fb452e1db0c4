#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vantrel {

// Text of a JSON value as the program writes it: the given indentation and
// every non-ASCII character escaped, so files stay plain ASCII.
std::string dump_json(const Json& value, int indent);

// Writes text to path through a temporary file in the same folder, flushed to
// disk and renamed over the target: readers see the old or the new file, never half.
// A rewritten file keeps its permissions; a private one is readable by its owner only.
bool write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       std::string* error = nullptr, bool private_file = false);

bool write_json_file(const std::filesystem::path& path, const Json& value, int indent,
                     std::string* error = nullptr, bool private_file = false);

// Removes the temporary files that atomic writes of processes no longer
// running left in folder (a crash between create and rename), only those of
// the given file names when any are given (one pass over the folder). Returns
// how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    const std::vector<std::string>& file_names = {});
inline std::size_t remove_stale_temp_files(const std::filesystem::path& folder, const std::string& file_name) {
  return remove_stale_temp_files(folder, std::vector<std::string>{file_name});
}

// Reads a whole file; absent when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Deepest nesting of arrays and objects any file the program reads may have:
// deeper values are refused before parsing, so nothing recurses on them.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses JSON text from outside (a leading UTF-8 BOM is accepted); absent when
// it is not valid JSON or nests deeper than kMaxJsonDepth. error says which.
std::optional<Json> parse_json_limited(std::string_view text, std::string* error = nullptr);

// Parses a JSON file as parse_json_limited does. Absent when the file is
// missing, unreadable, too deeply nested or not valid JSON; error says which.
std::optional<Json> read_json_file(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace vantrel
