/*
 * Finds an FFmpeg executable, proves it starts by running it with no arguments, and records the
 * choice in the FFMPEG_BINARY and PATH environment variables. ffmpeg_binary only reads
 * FFMPEG_BINARY, so until find_ffmpeg has succeeded it returns whatever the environment held or
 * the plain name.
 */
#include "core/ffmpeg_discovery.h"

#include <cstdlib>

#include "core/logger.h"
#include "core/subprocess.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {
constexpr const char* kFfmpegName = "ffmpeg";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

bool find_ffmpeg(const fs::path& program_dir) {
  // A copy beside the program replaces any FFMPEG_BINARY the user set, and it is preferred over
  // the one in "_internal".
  if (fs::path beside = program_dir / kFfmpegName; is_file(beside)) {
    ::setenv("FFMPEG_BINARY", beside.c_str(), 1);
    QLOG_DEBUG("Found FFmpeg in current working directory.");
  } else if (fs::path internal = program_dir / "_internal" / kFfmpegName; is_file(internal)) {
    ::setenv("FFMPEG_BINARY", internal.c_str(), 1);
    QLOG_DEBUG("Found FFmpeg in _internal directory.");
  }

  std::string binary;
  if (const char* env = std::getenv("FFMPEG_BINARY"); env && *env) binary = env;
  if (binary.empty()) binary = find_on_path(kFfmpegName);
  // The bare name is the last resort, so run_process gets a name to try even when nothing was
  // found.
  if (binary.empty()) binary = kFfmpegName;

  ProcessOptions opts;
  opts.capture_stdout = false;
  opts.capture_stderr = false;
  opts.timeout = std::chrono::seconds(30);
  ProcessResult r = run_process({binary}, opts);
  // Run with no arguments, ffmpeg prints its usage and exits with 1, so exactly 1 is taken as a
  // working binary; 0 or any other code counts as failure.
  if (!r.started || r.exit_code != 1) {
    QLOG_ERROR("FFmpeg not found on this machine. Please install it and try again.");
    return false;
  }

  ::setenv("FFMPEG_BINARY", binary.c_str(), 1);
  // A plain name has no folder; appending an empty entry would put the
  // working folder on PATH.
  std::string folder = fs::path(binary).parent_path().string();
  if (!folder.empty()) {
    const char* path = std::getenv("PATH");
    // The folder goes at the end, so folders already on PATH keep precedence.
    std::string new_path = (path && *path) ? std::string(path) + ":" + folder : folder;
    ::setenv("PATH", new_path.c_str(), 1);
  }
  QLOG_DEBUG("Using FFmpeg at {}", binary);
  return true;
}

std::string ffmpeg_binary() {
  if (const char* env = std::getenv("FFMPEG_BINARY"); env && *env) return env;
  return kFfmpegName;
}

}  // namespace vantrel
