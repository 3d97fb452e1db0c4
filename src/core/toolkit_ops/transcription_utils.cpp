/*
 * These are the file and time helpers of TranscriptionUtils: writing records, filtering segments,
 * formatting and reading subtitle times, and choosing unused transcription paths. A record is
 * serialised canonically and passed to write_transcription_text. That function refuses empty or
 * folder paths, creates missing parent folders, takes the optional backup and then writes through
 * write_file_atomic. The transcription_detail helpers do the zero padding and the fixed-position
 * reading of "HH:MM:SS,mmm" times used by the methods below.
 */
#include "core/toolkit_ops/transcription_utils.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/file_backup.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/canonical_json.h"
#include "core/toolkit_ops/transcription_utils_internal.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace transcription_detail {

// Pads with leading zeros up to the width and never cuts. For example, 7 with width 3 gives "007",
// and 12345 with width 2 stays "12345". The 24-byte buffer holds any long long.
void append_padded(std::string& out, long long v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto len = res.ptr - buf; len < width; ++len) out.push_back('0');
  out.append(buf, res.ptr);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Moving past the inserted text keeps a replacement that contains `from` from being matched
    // again. For example, "&" becomes "&amp;" only once.
    pos += to.size();
  }
  return text;
}

// Positions are fixed: two digits, a colon, two digits, a colon, two digits, one separator, then
// three digits. Text after the milliseconds is ignored, so "00:01:02,500" gives 0, 1, 2, 500.
std::optional<TimeParts> read_time_parts(std::string_view text) {
  auto digits = [&](std::size_t pos, std::size_t count) -> std::optional<int> {
    if (pos + count > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto colon = [&](std::size_t pos) { return pos < text.size() && text[pos] == ':'; };
  auto hours = digits(0, 2);
  auto minutes = colon(2) ? digits(3, 2) : std::nullopt;
  auto seconds = colon(5) ? digits(6, 2) : std::nullopt;
  std::size_t sep_len = 0;
  // A newline at position 8 means there is no separator, so millis stays absent and the read
  // fails.
  if (text.size() > 8 && text[8] != '\n') {
    sep_len = 1;
    unsigned char c = static_cast<unsigned char>(text[8]);
    // A UTF-8 lead byte makes the separator take its continuation bytes too, up to four bytes in
    // all, so a multibyte decimal mark is accepted.
    if (c >= 0xC0)
      while (8 + sep_len < text.size() && (static_cast<unsigned char>(text[8 + sep_len]) & 0xC0) == 0x80 &&
             sep_len < 4)
        ++sep_len;
  }
  auto millis = sep_len ? digits(8 + sep_len, 3) : std::nullopt;
  if (!hours || !minutes || !seconds || !millis) return std::nullopt;
  return TimeParts{*hours, *minutes, *seconds, *millis};
}

std::string time_format_message(std::string_view text) {
  return "The passed time string " + std::string(text) + " is not formatted correctly.";
}

}  // namespace transcription_detail

using namespace transcription_detail;

// "a/take.transcription.json" gives "a/take", and "a/take.srt" gives "a/take".
std::string transcription_base_path(const std::string& path) {
  if (path.size() >= kTranscriptionSuffix.size() &&
      path.compare(path.size() - kTranscriptionSuffix.size(), kTranscriptionSuffix.size(), kTranscriptionSuffix) == 0)
    return path.substr(0, path.size() - kTranscriptionSuffix.size());
  std::string extension = fs::path(path).extension().string();
  return path.substr(0, path.size() - extension.size());
}

std::optional<std::string> TranscriptionUtils::write_to_transcription_file(const Json& record,
                                                                           const std::string& path,
                                                                           double backup_hours) {
  return write_transcription_text(dump_canonical_json(record, {.indent = 4}), path, backup_hours);
}

std::optional<std::string> TranscriptionUtils::write_transcription_text(const std::string& text,
                                                                        const std::string& path,
                                                                        double backup_hours) {
  std::error_code ec;
  // The check comes before any folder is created, so a refused path leaves the disk untouched.
  if (path.empty() || fs::is_directory(path, ec)) {
    QLOG_ERROR("Cannot save the transcription to \"{}\": no file path given or the path is a folder.", path);
    return std::nullopt;
  }
  fs::path file(path);
  fs::path parent = file.parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) {
      QLOG_ERROR("Cannot create directory for transcription file path.");
      return std::nullopt;
    }
  }
  // The backup runs before the write, so it holds the previous content of the file.
  backup_before_save(file, backup_hours, ".json", "transcription");

  std::string err;
  if (!write_file_atomic(file, text, &err)) {
    QLOG_ERROR("Cannot save transcription to file {}: {}", path, err);
    return std::nullopt;
  }
  QLOG_DEBUG("Saved transcription to file: {}", path);
  return path;
}

SegmentList TranscriptionUtils::filter_segments(const SegmentList& segments, bool skip_meta) {
  SegmentList out;
  out.reserve(segments.size());
  // Null segments are always dropped and meta segments only with skip_meta; the order is kept.
  for (const auto& segment : segments) {
    if (!segment) continue;
    if (skip_meta && segment->meta()) continue;
    out.push_back(segment);
  }
  return out;
}

std::optional<std::string> TranscriptionUtils::format_srt_timestamp(double seconds, bool always_include_hours,
                                                                    const std::string& decimal_marker) {
  if (!std::isfinite(seconds) || seconds < 0) {
    QLOG_ERROR("non-negative timestamp expected");
    return std::nullopt;
  }
  // Halves go to the even neighbour.
  auto rounded = round_to_int64(seconds * 1000.0);
  if (!rounded) {
    QLOG_ERROR("Timestamp {} is too large.", seconds);
    return std::nullopt;
  }
  // For example, 3723.4567 s gives 3723457 ms, which splits into 1 h 2 min 3 s 457 ms and prints
  // as "01:02:03.457". Hours are not limited to two digits.
  long long milliseconds = *rounded;
  long long hours = milliseconds / 3600000;
  milliseconds -= hours * 3600000;
  long long minutes = milliseconds / 60000;
  milliseconds -= minutes * 60000;
  long long secs = milliseconds / 1000;
  milliseconds -= secs * 1000;
  std::string out;
  // Without hours, 62.5 s prints as "01:02.500".
  if (always_include_hours || hours > 0) {
    append_padded(out, hours, 2);
    out.push_back(':');
  }
  append_padded(out, minutes, 2);
  out.push_back(':');
  append_padded(out, secs, 2);
  out += decimal_marker;
  append_padded(out, milliseconds, 3);
  return out;
}

std::optional<double> TranscriptionUtils::time_str_to_seconds(std::string_view time_str, std::string* error) {
  auto parts = read_time_parts(time_str);
  if (!parts) {
    std::string message = time_format_message(time_str);
    QLOG_ERROR("{}", message);
    // The message is both logged and handed to the caller through fail.
    fail(error, message);
    return std::nullopt;
  }
  return parts->total();
}

std::string TranscriptionUtils::add_count_to_transcription_path(const std::string& transcription_file_path) {
  std::string base = transcription_base_path(transcription_file_path);
  // Drop a count that is already there ("take_3" -> "take").
  std::size_t k = base.size();
  while (k > 0 && base[k - 1] >= '0' && base[k - 1] <= '9') --k;
  // Only digits after an underscore are removed, and never a name made only of digits: "take3" and
  // "123" stay as they are.
  if (k < base.size() && k > 0 && base[k - 1] == '_') base.resize(k - 1);

  std::error_code ec;
  std::string candidate = base + std::string(kTranscriptionSuffix);
  // fs::exists with an error code treats an unreadable path as missing. For
  // "take_3.transcription.json" the candidates are "take.transcription.json", then
  // "take_2.transcription.json" and so on, until one is missing.
  for (long count = 2; fs::exists(candidate, ec); ++count)
    candidate = base + "_" + std::to_string(count) + std::string(kTranscriptionSuffix);
  return candidate;
}

}  // namespace vantrel
