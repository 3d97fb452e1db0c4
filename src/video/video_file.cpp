#include "video/video_file.h"

#include <cmath>

#include "core/logger.h"

namespace vantrel::video {

namespace {
// Decoding on costs less than a seek up to about this many frames ahead.
constexpr int64_t kReadOnLimit = 48;
}  // namespace

std::unique_ptr<VideoFile> VideoFile::open(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<VideoFile> {
    if (error) *error = why;
    return nullptr;
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("File not found or path is not a file: " + path.string());
  std::unique_ptr<VideoFile> video(new VideoFile());
  video->path_ = path;
  try {
    // FFmpeg only: other back ends would interpret the name (pipelines, devices).
    if (!video->capture_.open(path.string(), cv::CAP_FFMPEG) || !video->capture_.isOpened())
      return fail("Unable to open video file: " + path.string());
    const double count = video->capture_.get(cv::CAP_PROP_FRAME_COUNT);
    video->frame_count_ = std::isfinite(count) && count > 0 ? static_cast<int64_t>(count) : 0;
    const double fps = video->capture_.get(cv::CAP_PROP_FPS);
    video->fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
  } catch (const cv::Exception& e) {
    return fail("Unable to open video file: " + path.string() + " (" + e.what() + ")");
  }
  return video;
}

cv::Mat VideoFile::read_next() {
  cv::Mat frame;
  try {
    if (!capture_.isOpened() || !capture_.read(frame)) return {};
  } catch (const cv::Exception& e) {
    QLOG_ERROR("Cannot decode frame {} of {}: {}", next_, path_.string(), e.what());
    return {};
  }
  ++next_;
  ++decoded_;
  return frame;
}

cv::Mat VideoFile::read(int64_t frame) {
  if (frame < 0 || !capture_.isOpened()) return {};
  try {
    if (frame > next_ && frame - next_ <= kReadOnLimit) {
      while (next_ < frame) {
        if (!capture_.grab()) return {};
        ++next_;
        ++decoded_;
      }
    } else if (frame != next_) {
      ++seeks_;
      if (!capture_.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(frame))) return {};
      next_ = frame;
    }
  } catch (const cv::Exception& e) {
    QLOG_ERROR("Cannot reach frame {} of {}: {}", frame, path_.string(), e.what());
    return {};
  }
  return read_next();
}

}  // namespace vantrel::video
