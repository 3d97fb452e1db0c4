#pragma once

// Helpers shared by the transcription utilities and the transcription exports.

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::transcription_detail {

inline constexpr std::string_view kTranscriptionSuffix = ".transcription.json";

// Appends v with at least `width` digits (v >= 0).
void append_padded(std::string& out, long long v, int width);

inline bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The fields of a subtitle time: two digits each of hours, minutes and
// seconds, any one separator character (possibly multi-byte) and three digits
// of milliseconds. Text may follow.
struct TimeParts {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int millis = 0;

  double total() const { return hours * 3600.0 + minutes * 60.0 + seconds + millis / 1000.0; }
};

std::optional<TimeParts> read_time_parts(std::string_view text);

std::string time_format_message(std::string_view text);

}  // namespace vantrel::transcription_detail
