#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vantrel::models {

// SHA-256 of a file's bytes as lower-case hex, read in blocks so that
// multi-gigabyte weights never sit in memory whole; empty when the file
// cannot be read.
std::string file_sha256(const std::filesystem::path& file);

// Bytes file_sha256 has read in this process: how a test sees that a
// cached model was trusted without reading it.
std::uint64_t file_sha256_bytes_read();

}  // namespace vantrel::models
