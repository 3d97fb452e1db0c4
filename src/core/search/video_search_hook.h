#pragma once
// How the search window asks for frame results without the image model or
// video decoding: typed records in, typed records out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::search {

// One frame found for a query.
struct VideoFrameResult {
  std::string video_path;               // the indexed video
  std::string transcription_file_path;  // the transcription linked to it; empty when none is
  int64_t frame = 0;
  double video_fps = 0;  // 0: unknown
  double score = 0;      // cosine similarity × 100
  // The frame as 8-bit RGB rows (width × 3 bytes each); empty when it could not be read.
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // Where the frame sits in the video; absent when the frame rate is unknown.
  std::optional<double> seconds() const {
    if (video_fps <= 0) return std::nullopt;
    return static_cast<double>(frame) / video_fps;
  }
};

struct VideoSearchHook {
  // Those of the files (transcriptions) whose video index exists.
  std::function<std::vector<std::string>(const std::vector<std::string>& files)> video_files;
  // Loads the index files and the model for the files; slow, run off the
  // interface thread. False, with a reason, when video search cannot run.
  std::function<bool(const std::vector<std::string>& video_files, std::string* error)> prepare;
  // Best first; empty when nothing matched; absent, with a reason, on failure.
  std::function<std::optional<std::vector<VideoFrameResult>>(const std::vector<std::string>& video_files,
                                                             const std::string& query, bool combine_patches,
                                                             std::string* error)>
      search;

  explicit operator bool() const { return video_files && prepare && search; }
};

}  // namespace vantrel::search
