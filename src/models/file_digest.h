#pragma once

#include <filesystem>
#include <string>

namespace vantrel::models {

// SHA-256 of a file's bytes as lower-case hex, read in blocks so that
// multi-gigabyte weights never sit in memory whole; empty when the file
// cannot be read.
std::string file_sha256(const std::filesystem::path& file);

}  // namespace vantrel::models
