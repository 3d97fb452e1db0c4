#pragma once

#include <filesystem>
#include <string>

namespace vantrel {

// Finds the FFmpeg executable (beside the program, in its "_internal" folder,
// FFMPEG_BINARY, PATH, then the plain name), checks that it runs, and on
// success exports FFMPEG_BINARY and appends its folder to PATH.
bool find_ffmpeg(const std::filesystem::path& program_dir);

// The FFmpeg executable that media components run: FFMPEG_BINARY or "ffmpeg".
std::string ffmpeg_binary();

}  // namespace vantrel
