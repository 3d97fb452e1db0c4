#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/transcription_segment.h"

namespace vantrel {

// One cue read from a subtitle file.
struct SrtCue {
  std::string id;  // the cue number as decimal text
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

// Seconds and timecode together, with the rate and start timecode they used.
struct TimecodeData {
  std::string timecode;
  double seconds = 0.0;
  Json fps;
  std::optional<std::string> start_tc;
};

// File formats a transcription is written to besides its own file, subtitle
// import, unique file names and the seconds/timecode conversions.
class TranscriptionUtils {
 public:
  // Writes the record (4-space indentation, ASCII escapes) through a temporary
  // file. With backup_hours > 0 the existing file is first copied into
  // ".backups" beside it, at most once per interval. The written path, or absent.
  static std::optional<std::string> write_to_transcription_file(const Json& record, const std::string& path,
                                                                double backup_hours = 0);
  // The same with the record already serialised.
  static std::optional<std::string> write_transcription_text(const std::string& text, const std::string& path,
                                                             double backup_hours = 0);

  // Writers return false when nothing was written (no lines, or an error,
  // which is logged and put in *error).
  static bool write_srt(const SegmentList& segments, const std::string& path, bool skip_meta = true,
                        std::string* error = nullptr);
  static bool write_txt(const SegmentList& segments, const std::string& path, bool skip_meta = true,
                        std::string* error = nullptr);
  static bool write_webvtt(const SegmentList& segments, const std::string& path, bool skip_meta = true,
                           std::string* error = nullptr);
  static bool write_avid_ds(const SegmentList& segments, const std::string& path, const Json& timeline_fps,
                            const std::optional<std::string>& timeline_start_tc, bool skip_meta = true,
                            std::string* error = nullptr);
  static std::optional<std::string> write_fusion_text_comp(const SegmentList& segments, const std::string& path,
                                                           const Json& timeline_fps, bool skip_meta = true,
                                                           std::string* error = nullptr);

  // The text of each part of the exports, without touching files.
  static std::optional<std::string> srt_text(const SegmentList& segments, bool skip_meta = true,
                                             std::string* error = nullptr);
  static std::string txt_text(const SegmentList& segments, bool skip_meta = true);
  // Cue text escaped for WebVTT: &, < and > as entities, so "-->" never shows raw.
  static std::optional<std::string> webvtt_text(const SegmentList& segments, bool skip_meta = true,
                                                std::string* error = nullptr);
  static std::optional<std::string> avid_ds_text(const SegmentList& segments, const Json& timeline_fps,
                                                 const std::optional<std::string>& timeline_start_tc,
                                                 bool skip_meta = true, std::string* error = nullptr);
  static std::optional<std::string> fusion_text_comp_text(const SegmentList& segments, const Json& timeline_fps,
                                                          bool skip_meta = true);

  // Reads subtitle text: UTF-8 with or without a byte-order mark, or UTF-16
  // with one; lines end in CR LF or LF. Absent, with *error set to the logged
  // message naming the line, for text without any cue, a NUL byte, a time
  // that cannot be read or cannot exist, or a cue that ends before it starts.
  static std::optional<std::vector<SrtCue>> parse_srt(std::string_view text, std::string* error = nullptr);
  // The same from a stream, read one line at a time.
  static std::optional<std::vector<SrtCue>> parse_srt(std::istream& in, std::string* error = nullptr);

  // Refused (nothing written, an existing target left as it is) when the
  // subtitles cannot be read; see parse_srt.

  static std::optional<std::string> convert_srt_to_transcription_json(
      const std::string& srt_file_path, const std::string& transcription_file_path = "", bool overwrite = false,
      std::string* error = nullptr);

  static std::string add_count_to_transcription_path(const std::string& transcription_file_path);

  // Absent for a negative or non-finite time.
  static std::optional<std::string> format_srt_timestamp(double seconds, bool always_include_hours = false,
                                                         const std::string& decimal_marker = ".");
  static std::optional<double> time_str_to_seconds(std::string_view time_str, std::string* error = nullptr);

  static SegmentList filter_segments(const SegmentList& segments, bool skip_meta = false);

  static std::optional<std::string> seconds_to_timecode(double seconds, const Json& fps,
                                                        const std::optional<std::string>& start_tc = std::nullopt);
  static std::optional<TimecodeData> seconds_to_timecode_data(
      double seconds, const Json& fps, const std::optional<std::string>& start_tc = std::nullopt);
  static std::optional<double> timecode_to_seconds(const std::string& timecode, const Json& fps,
                                                   const std::optional<std::string>& start_tc = std::nullopt);
  static std::optional<TimecodeData> timecode_to_seconds_data(
      const std::string& timecode, const Json& fps, const std::optional<std::string>& start_tc = std::nullopt);

  // The frame rate and start timecode of the media, as a transcription stores
  // them; a file without a timecode track starts at 00:00:00:00. Absent when
  // the media has no frame rate (audio) or cannot be read.
  static std::optional<std::pair<Json, std::string>> media_timecode_data(const std::string& media_path);
};

// The path without its ".transcription.json" ending, or without its last
// extension when it has no such ending.
std::string transcription_base_path(const std::string& path);

}  // namespace vantrel
