#pragma once

// Shared by the libFuzzer targets: a scratch folder per process (in memory
// when /dev/shm exists), the input written as a file, and property checks
// that stop the run like a crash.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json_file.h"
#include "core/logger.h"

namespace vantrel::fuzz {

inline std::filesystem::path& scratch_dir() {
  static std::filesystem::path dir;
  return dir;
}

// Silences the log and makes the scratch folder (fuzz_init.cpp calls it).
inline void init() {
  namespace fs = std::filesystem;
  logging::get().set_level(spdlog::level::off);
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  scratch_dir() = base / ("vantrel_fuzz_" + std::to_string(::getpid()));
  fs::create_directories(scratch_dir());
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(scratch_dir(), ec);
  });
}

// Empties the scratch folder, so one input never sees another's files.
inline void clear_scratch() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_dir(), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the input to a file under the scratch folder (folders made as needed).
inline std::filesystem::path write_input(const std::string& relative, std::string_view content) {
  std::filesystem::path path = scratch_dir() / relative;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string error;
  if (!write_file_atomic(path, std::string(content), &error)) {
    std::fprintf(stderr, "cannot write the input: %s\n", error.c_str());
    std::abort();
  }
  return path;
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace vantrel::fuzz
