#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/transcription_settings.h"

namespace vantrel::ingest {

// Paths from the file field: comma-separated, each trimmed of blanks and quotes.
std::vector<std::string> files_string_to_list(const std::string& text);

// Frame rate and start timecode of the media being re-transcribed.
using TimecodeData = std::function<std::optional<std::pair<Json, Json>>()>;

// Told of a timecode that does not read at the transcription's rate.
using InvalidTimecode = std::function<void(const std::string& timecode)>;

// One side of an interval line in seconds; absent when not recognised.
std::optional<double> convert_time_to_seconds(const std::string& text, const TimecodeData& timecode_data = {},
                                              const InvalidTimecode& on_invalid_timecode = {});

// Interval lines "start - end" to [[start, end], ...]; true (the JSON value)
// for an empty text; absent when a line is invalid. bad_line gets the first bad line.
std::optional<Json> convert_text_to_time_intervals(const std::string& text, const TimecodeData& timecode_data = {},
                                                   std::string* bad_line = nullptr,
                                                   const InvalidTimecode& on_invalid_timecode = {});

// Reads a setting with its default; the forms' only link to the settings.
using SettingReader = std::function<Json(const std::string& name, const Json& default_value)>;

struct CallOptions {
  std::optional<std::string> queue_id;
  std::optional<std::string> timeline_name;
  std::optional<std::string> project_name;
  std::optional<std::string> transcription_file_path;
  bool retranscribe = false;
};

// The form's transcription request. The interval fields stay as typed: only
// the caller knows the timecode they may be written in.
struct TranscriptionForm {
  TranscriptionSettings settings;
  std::string time_intervals;
  std::string excluded_time_intervals;
};

// Absent when transcription is off.
std::optional<TranscriptionForm> form_to_transcription_settings(const Json& audio_vars, const Json& analysis_vars,
                                                                const CallOptions& call, const SettingReader& setting);
// The video indexing settings record; absent when indexing is off.
std::optional<Json> form_to_video_indexing_settings(const Json& video_vars, const CallOptions& call);

}  // namespace vantrel::ingest
