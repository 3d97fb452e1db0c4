#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace vantrel {

// What a media file tells about its timecode: the frame rate of its video and
// the start timecode of its timecode track or tag.
struct MediaTimecode {
  // Whole rates as whole numbers, NTSC rates as 23.976, 29.97, 59.94.
  std::optional<Json> fps;
  // Absent when the file carries none.
  std::optional<std::string> start_tc;
};

// A media file the program is about to work on. Probes run FFmpeg's ffprobe
// (beside the FFmpeg found at start-up) or, without it, the ffmpeg executable
// itself; always as an argument list, never through a shell, and never raising.
class MediaItem {
 public:
  explicit MediaItem(std::string path);

  const std::string& path() const { return path_; }
  // The path's base name.
  const std::string& name() const { return name_; }
  // "video", "audio" or absent, from the file name's ending (case-sensitive:
  // ".MOV" has no type).
  const std::optional<std::string>& type() const { return type_; }
  // Seconds; absent until get_duration has read it.
  std::optional<double> duration() const { return duration_; }
  // Nothing fills it yet.
  const std::optional<Json>& metadata() const { return metadata_; }

  // Reads the duration (from the video stream for a video, the audio stream for
  // audio) and keeps it. Absent for a file of no known type or one that cannot
  // be read (logged).
  std::optional<double> get_duration();

  // The type that MediaItem gives a path.
  static std::optional<std::string> type_for_path(const std::string& path);

  // True when the file has an audio stream that lasts longer than zero.
  static bool has_audio(const std::string& path);
  // True when the file has a video stream with more than zero frames (cover
  // pictures of audio files do not count).
  static bool has_video(const std::string& path);
  // The sample rate of the file's first audio stream in Hz.
  static std::optional<int> get_audio_sample_rate(const std::string& path);
  // Frame rate and start timecode; both absent for a file that cannot be read.
  static MediaTimecode get_timecode(const std::string& path);

 private:
  std::string path_;
  std::string name_;
  std::optional<std::string> type_;
  std::optional<double> duration_;
  std::optional<Json> metadata_;
};

}  // namespace vantrel
