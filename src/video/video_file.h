#pragma once

// A video file read through OpenCV's FFmpeg reader: its frame count and
// rate, and frames by number.

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vantrel::video {

class VideoFile {
 public:
  // Absent, with a reason, when the path is not a readable video.
  static std::unique_ptr<VideoFile> open(const std::filesystem::path& path, std::string* error = nullptr);

  const std::filesystem::path& path() const { return path_; }
  // As the container states it; 0 when it does not (the real count may differ).
  int64_t frame_count() const { return frame_count_; }
  // 0 when the container gives no usable rate.
  double fps() const { return fps_; }

  // The frame at a zero-based number; empty past the end or when it cannot
  // be decoded. Frames a little ahead are decoded in order instead of
  // seeking, which costs more than decoding a few dozen frames.
  cv::Mat read(int64_t frame);
  // The frame after the last one read.
  cv::Mat read_next();
  // The number of the frame read_next() gives.
  int64_t position() const { return next_; }
  // Decoded frames and seeks so far (for measurements).
  int64_t frames_decoded() const { return decoded_; }
  int64_t seeks() const { return seeks_; }

  void close() { capture_.release(); }

 private:
  VideoFile() = default;
  std::filesystem::path path_;
  cv::VideoCapture capture_;
  int64_t frame_count_ = 0;
  double fps_ = 0;
  int64_t next_ = 0;
  int64_t decoded_ = 0;
  int64_t seeks_ = 0;
};

}  // namespace vantrel::video
