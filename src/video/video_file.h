#pragma once

// A video file decoded with FFmpeg's libraries on the decoder's own
// threads: its frame count and rate, and frames by number, at full size or
// scaled straight from the decoded picture. Recently decoded frames are
// kept (undecoded into colour) so that reading back a few frames never
// seeks.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vantrel::video {

class VideoFile {
 public:
  // Absent, with a reason, when the path is not a readable video.
  static std::unique_ptr<VideoFile> open(const std::filesystem::path& path, std::string* error = nullptr);
  ~VideoFile();
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // As the container states it; 0 when it does not (the real count may differ).
  int64_t frame_count() const { return frame_count_; }
  // 0 when the container gives no usable rate.
  double fps() const { return fps_; }

  // The frame at a zero-based number (8-bit blue-green-red); empty past the
  // end or when it cannot be decoded. Frames ahead are decoded in order
  // when that costs less than a seek to their key frame.
  cv::Mat read(int64_t frame);
  // The frame after the last one read.
  cv::Mat read_next();
  // The number of the frame read_next() gives.
  int64_t position() const { return position_; }

  // Keeps at least this many of the latest decoded frames for reading
  // again without a seek (bounded by memory: a few hundred MB at most).
  void keep_recent(int frames);

  // Decoded frames and seeks so far (for measurements).
  int64_t frames_decoded() const { return decoded_; }
  int64_t seeks() const { return seeks_; }

  void close();

 private:
  struct Decoder;
  VideoFile();
  bool decode_next();
  bool seek(int64_t frame);
  bool rewind();
  bool decode_on_to(int64_t frame) const;
  cv::Mat picture(int64_t frame, double factor);

  std::filesystem::path path_;
  std::unique_ptr<Decoder> decoder_;
  int64_t frame_count_ = 0;
  double fps_ = 0;
  int64_t position_ = 0;
  // Number of the frame the decoder gives next.
  int64_t next_ = 0;
  int64_t decoded_ = 0;
  int64_t seeks_ = 0;
};

}  // namespace vantrel::video
