#include "core/toolkit_ops/transcription_utils.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <istream>
#include <streambuf>
#include <system_error>

#include "core/file_backup.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/canonical_json.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranscriptionSuffix = ".transcription.json";

bool is_space_code_point(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the whitespace character starting at text[i], 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return is_space_code_point(c) ? 1 : 0;
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  std::uint32_t cp = len == 2 ? (c & 0x1F) : (c & 0x0F);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return is_space_code_point(cp) ? len : 0;
}

std::size_t skip_leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::size_t trailing_space_start(std::string_view text, std::size_t begin) {
  std::size_t end = text.size();
  while (end > begin) {
    // Start of the last character: step back over continuation bytes.
    std::size_t k = end - 1;
    while (k > begin && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t n = space_at(text, k);
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return end;
}

// Appends v with at least `width` digits (v >= 0).
void append_padded(std::string& out, long long v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto len = res.ptr - buf; len < width; ++len) out.push_back('0');
  out.append(buf, res.ptr);
}

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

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
  if (text.size() > 8 && text[8] != '\n') {
    sep_len = 1;
    unsigned char c = static_cast<unsigned char>(text[8]);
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

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lines of subtitle text from a stream, one line in memory at a time: UTF-8
// (a byte-order mark dropped) or UTF-16 recognised by its byte-order mark and
// turned into UTF-8. Editors save UTF-16 as "Unicode" on some systems.
class SubtitleLines {
 public:
  explicit SubtitleLines(std::istream& in) : in_(in) {
    auto take = [&] {
      int c = in_.get();
      if (c != std::char_traits<char>::eof()) head_.push_back(static_cast<char>(c));
      return c;
    };
    int first = take();
    if (first == 0xEF) {
      if (take() == 0xBB && take() == 0xBF) head_.clear();
    } else if (first == 0xFF || first == 0xFE) {
      int second = take();
      if (first == 0xFF && second == 0xFE) encoding_ = Encoding::Utf16Le;
      if (first == 0xFE && second == 0xFF) encoding_ = Encoding::Utf16Be;
      if (encoding_ != Encoding::Utf8) head_.clear();
    }
    // An empty stream sets failbit; the lines below read on from the buffer.
    in_.clear(in_.rdstate() & ~std::ios::failbit);
  }

  // The next line without its line feed; false at the end or when the text
  // cannot be read (error() says why).
  bool next(std::string& line) {
    line.clear();
    if (!error_.empty()) return false;
    bool got = encoding_ == Encoding::Utf8 ? next_utf8(line) : next_utf16(line);
    if (!got && error_.empty()) return false;
    ++number_;
    if (error_.empty() && line.find('\0') != std::string::npos)
      error_ = "it holds a NUL byte: this is not UTF-8 text (UTF-16 needs its byte-order mark)";
    return error_.empty();
  }

  // The number of the line last read (or refused), from 1.
  std::size_t number() const { return number_; }
  const std::string& error() const { return error_; }

 private:
  enum class Encoding { Utf8, Utf16Le, Utf16Be };

  bool next_utf8(std::string& line) {
    bool got = false;
    if (!head_.empty()) {
      if (auto nl = head_.find('\n'); nl != std::string::npos) {
        line = head_.substr(0, nl);
        head_.erase(0, nl + 1);
        return true;
      }
      line = std::move(head_);
      head_.clear();
      got = true;
    }
    std::string rest;
    if (std::getline(in_, rest)) {
      line += rest;
      got = true;
    }
    return got;
  }

  // The next UTF-16 code unit; absent at the end.
  std::optional<std::uint32_t> unit() {
    std::streambuf* buf = in_.rdbuf();
    if (!buf) return std::nullopt;
    int a = buf->sbumpc();
    if (a == std::char_traits<char>::eof()) return std::nullopt;
    int b = buf->sbumpc();
    if (b == std::char_traits<char>::eof()) {
      error_ = "the UTF-16 text ends in half a character";
      return std::nullopt;
    }
    return encoding_ == Encoding::Utf16Le ? static_cast<std::uint32_t>(a | (b << 8))
                                          : static_cast<std::uint32_t>((a << 8) | b);
  }

  bool next_utf16(std::string& line) {
    bool got = false;
    while (auto u = unit()) {
      got = true;
      std::uint32_t cp = *u;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        auto low = unit();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
          error_ = "it is not valid UTF-16 (a lone surrogate)";
          return true;
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        error_ = "it is not valid UTF-16 (a lone surrogate)";
        return true;
      }
      if (cp == '\n') return true;
      append_utf8(line, cp);
    }
    return got || !error_.empty();
  }

  std::istream& in_;
  Encoding encoding_ = Encoding::Utf8;
  std::string head_;  // bytes read while looking for a byte-order mark
  std::size_t number_ = 0;
  std::string error_;
};

// A read-only stream over text that is not copied.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

bool write_export(const std::string& path, const std::string& content, std::string* error) {
  std::string err;
  if (!write_file_atomic(path, content, &err)) {
    QLOG_ERROR("Cannot write {}: {}", path, err);
    return fail(error, err);
  }
  return true;
}

// A line of the exports: the segment's times and trimmed text.
struct ExportLine {
  double start;
  double end;
  std::string text;
};

std::vector<ExportLine> export_lines(const SegmentList& segments, bool skip_meta) {
  std::vector<ExportLine> lines;
  lines.reserve(segments.size());
  for (const auto& segment : TranscriptionUtils::filter_segments(segments, skip_meta)) {
    auto start = segment->start();
    auto end = segment->end();
    // A line without times cannot be placed in any of these formats.
    if (!start || !end) continue;
    lines.push_back({*start, *end, segment->text()});
  }
  return lines;
}

}  // namespace

std::string strip_text(std::string_view text) {
  std::size_t begin = skip_leading_space(text);
  std::size_t end = trailing_space_start(text, begin);
  return std::string(text.substr(begin, end - begin));
}

std::string lstrip_text(std::string_view text) { return std::string(text.substr(skip_leading_space(text))); }

std::string transcription_base_path(const std::string& path) {
  if (path.size() >= kTranscriptionSuffix.size() &&
      path.compare(path.size() - kTranscriptionSuffix.size(), kTranscriptionSuffix.size(), kTranscriptionSuffix) == 0)
    return path.substr(0, path.size() - kTranscriptionSuffix.size());
  std::string extension = fs::path(path).extension().string();
  return path.substr(0, path.size() - extension.size());
}

std::optional<double> json_to_number(const Json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    if (std::isfinite(v)) return v;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = strip_text(value.get_ref<const std::string&>());
  std::string_view view(text);
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  if (view.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(view.data(), view.data() + view.size(), v);
  if (res.ec != std::errc() || res.ptr != view.data() + view.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> round_to_int64(double value) {
  // Whole numbers far beyond any media time are refused before the cast.
  constexpr double kLimit = 4e18;
  if (!std::isfinite(value) || value > kLimit || value < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string dump_json_short(const Json& value) {
  std::string text = dump_canonical_json(value);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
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
  long long milliseconds = *rounded;
  long long hours = milliseconds / 3600000;
  milliseconds -= hours * 3600000;
  long long minutes = milliseconds / 60000;
  milliseconds -= minutes * 60000;
  long long secs = milliseconds / 1000;
  milliseconds -= secs * 1000;
  std::string out;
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
    fail(error, message);
    return std::nullopt;
  }
  return parts->total();
}

std::optional<std::vector<SrtCue>> TranscriptionUtils::parse_srt(std::string_view text, std::string* error) {
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  return parse_srt(in, error);
}

std::optional<std::vector<SrtCue>> TranscriptionUtils::parse_srt(std::istream& in, std::string* error) {
  SubtitleLines lines(in);
  auto refuse = [&](std::string message) -> std::optional<std::vector<SrtCue>> {
    QLOG_ERROR("{}", message);
    fail(error, message);
    return std::nullopt;
  };
  auto refuse_line = [&](std::size_t number, const std::string& why) {
    return refuse("Line " + std::to_string(number) + ": " + why);
  };
  auto is_number = [](const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
  };

  std::vector<SrtCue> cues;
  bool timed = false;  // the current cue has read its time line
  // A line of digits opens a cue only in front of a time line, so text lines
  // made of digits ("1984") stay text: it waits here for the next line.
  std::optional<std::string> number;
  std::size_t number_line = 0;
  std::size_t first_stray_line = 0;
  std::size_t strays = 0;
  auto add_text = [&](const std::string& text, std::size_t line_number) {
    if (cues.empty()) {
      // Only the first few: a long file of something else would flood the log.
      if (strays++ < 5) QLOG_WARNING("Ignoring subtitle text outside of a cue: {}", text.substr(0, 200));
      if (first_stray_line == 0) first_stray_line = line_number;
      return;
    }
    std::string& cue_text = cues.back().text;
    if (!cue_text.empty()) cue_text += ' ';
    cue_text += text;
  };
  auto broken_time_line = [&](const std::string& line) {
    return "a time line needs \"-->\" between its two times: " + line.substr(0, 200);
  };

  std::string raw;
  while (lines.next(raw)) {
    const std::size_t at = lines.number();
    std::string line = strip_text(raw);
    if (line.empty()) continue;
    std::size_t arrow = line.find("-->");
    if (number) {
      if (arrow != std::string::npos) {
        cues.push_back(SrtCue{.id = *number, .text = {}});
        timed = false;
      } else if (read_time_parts(line)) {
        return refuse_line(at, broken_time_line(line));
      } else {
        add_text(*number, number_line);
      }
      number.reset();
    }
    if (!line.empty() && is_number(line)) {
      number = line;
      number_line = at;
      continue;
    }
    if (arrow != std::string::npos) {
      if (cues.empty() || timed) {
        // A cue without its number: count on from the previous one.
        cues.push_back(SrtCue{.id = std::to_string(cues.size() + 1), .text = {}});
      }
      std::string start_text = strip_text(std::string_view(line).substr(0, arrow));
      std::string_view rest = std::string_view(line).substr(arrow + 3);
      if (auto second = rest.find("-->"); second != std::string_view::npos) rest = rest.substr(0, second);
      std::string end_text = strip_text(rest);
      std::optional<TimeParts> times[2] = {read_time_parts(start_text), read_time_parts(end_text)};
      for (int k = 0; k < 2; ++k) {
        const std::string& text = k == 0 ? start_text : end_text;
        if (!times[k]) return refuse_line(at, time_format_message(text));
        if (times[k]->minutes > 59 || times[k]->seconds > 59)
          return refuse_line(at, "the time " + text.substr(0, 40) + " cannot exist (minutes and seconds run to 59).");
      }
      cues.back().start = times[0]->total();
      cues.back().end = times[1]->total();
      if (cues.back().end < cues.back().start)
        return refuse_line(at, "the cue ends (" + end_text.substr(0, 40) + ") before it starts (" +
                                   start_text.substr(0, 40) + ").");
      timed = true;
      continue;
    }
    if (cues.empty() && read_time_parts(line)) return refuse_line(at, broken_time_line(line));
    add_text(line, at);
  }
  if (!lines.error().empty()) return refuse_line(lines.number(), lines.error() + ".");
  if (in.bad()) return refuse("The subtitles cannot be read to the end.");
  if (number) add_text(*number, number_line);
  if (cues.empty()) {
    if (first_stray_line == 0) return refuse("No subtitle cue found: the text is empty.");
    return refuse("No subtitle cue found: line " + std::to_string(first_stray_line) +
                  " is neither a cue number nor a time line (\"00:00:01,000 --> 00:00:02,000\").");
  }
  if (strays > 5) QLOG_WARNING("Ignored {} lines of subtitle text outside of a cue.", strays);
  return cues;
}

std::optional<std::string> TranscriptionUtils::convert_srt_to_transcription_json(
    const std::string& srt_file_path, const std::string& transcription_file_path, bool overwrite,
    std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(srt_file_path, ec)) {
    QLOG_WARNING("SRT file {} doesn't exist.", srt_file_path);
    fail(error, "SRT file " + srt_file_path + " doesn't exist.");
    return std::nullopt;
  }
  std::ifstream in(srt_file_path, std::ios::binary);
  if (!in) {
    QLOG_ERROR("Cannot read SRT file {}.", srt_file_path);
    fail(error, "Cannot read SRT file " + srt_file_path + ".");
    return std::nullopt;
  }
  // Streamed: only the cues are held, never the whole file.
  auto cues = parse_srt(in, error);
  if (!cues) {
    QLOG_ERROR("SRT file {} was not imported.", srt_file_path);
    return std::nullopt;
  }

  Json segments = Json::array();
  std::string whole_text;
  for (const auto& cue : *cues) {
    Json segment = Json::object();
    segment["id"] = cue.id;
    segment["start"] = cue.start;
    segment["end"] = cue.end;
    segment["text"] = cue.text;
    segments.push_back(std::move(segment));
    if (!cue.text.empty()) {
      if (!whole_text.empty()) whole_text += ' ';
      whole_text += cue.text;
    }
  }
  fs::path srt(srt_file_path);
  Json record = Json::object();
  record["text"] = whole_text;
  record["segments"] = std::move(segments);
  record["task"] = "convert_srt_to_transcription_json";
  record["audio_file_path"] = "";
  record["srt_file_path"] = srt.filename().string();
  record["name"] = srt.stem().string();

  std::string target = transcription_file_path;
  if (target.empty()) {
    std::string extension = srt.extension().string();
    target = srt_file_path.substr(0, srt_file_path.size() - extension.size()) + std::string(kTranscriptionSuffix);
  }
  bool replacing = fs::exists(target, ec);
  if (replacing && !overwrite) {
    std::string message = "Transcription file " + target + " already exists. Cannot overwite.";
    QLOG_ERROR("{}", message);
    fail(error, message);
    return std::nullopt;
  }
  if (replacing)
    QLOG_INFO("Overwritting {} with transcription from SRT.", target);
  else
    QLOG_INFO("Saving transcription from SRT to {}.", target);
  auto written = write_to_transcription_file(record, target);
  if (!written) fail(error, "Cannot write transcription file " + target + ".");
  return written;
}

std::string TranscriptionUtils::add_count_to_transcription_path(const std::string& transcription_file_path) {
  std::string base = transcription_base_path(transcription_file_path);
  // Drop a count that is already there ("take_3" -> "take").
  std::size_t k = base.size();
  while (k > 0 && base[k - 1] >= '0' && base[k - 1] <= '9') --k;
  if (k < base.size() && k > 0 && base[k - 1] == '_') base.resize(k - 1);

  std::error_code ec;
  std::string candidate = base + std::string(kTranscriptionSuffix);
  for (long count = 2; fs::exists(candidate, ec); ++count)
    candidate = base + "_" + std::to_string(count) + std::string(kTranscriptionSuffix);
  return candidate;
}

std::optional<std::string> TranscriptionUtils::srt_text(const SegmentList& segments, bool skip_meta,
                                                        std::string* error) {
  auto lines = export_lines(segments, skip_meta);
  if (lines.empty()) return std::nullopt;
  std::string out;
  out.reserve(lines.size() * 80);
  std::size_t number = 0;
  for (const auto& line : lines) {
    auto start = format_srt_timestamp(line.start, true, ",");
    auto end = format_srt_timestamp(line.end, true, ",");
    if (!start || !end) {
      fail(error, "non-negative timestamp expected");
      return std::nullopt;
    }
    out += std::to_string(++number);
    out += '\n';
    out += *start + " --> " + *end + "\n";
    out += replace_all(strip_text(line.text), "-->", "->");
    out += "\r\n\n";
  }
  return out;
}

std::string TranscriptionUtils::txt_text(const SegmentList& segments, bool skip_meta) {
  std::string out;
  for (const auto& line : export_lines(segments, skip_meta)) {
    out += strip_text(line.text);
    out += '\n';
  }
  return out;
}

bool TranscriptionUtils::write_srt(const SegmentList& segments, const std::string& path, bool skip_meta,
                                   std::string* error) {
  auto text = srt_text(segments, skip_meta, error);
  if (!text) return false;
  return write_export(path, *text, error);
}

bool TranscriptionUtils::write_txt(const SegmentList& segments, const std::string& path, bool skip_meta,
                                   std::string* error) {
  if (export_lines(segments, skip_meta).empty()) return false;
  return write_export(path, txt_text(segments, skip_meta), error);
}

bool TranscriptionUtils::write_avid_ds(const SegmentList& segments, const std::string& path,
                                       const Json& timeline_fps, const std::optional<std::string>& timeline_start_tc,
                                       bool skip_meta, std::string* error) {
  auto text = avid_ds_text(segments, timeline_fps, timeline_start_tc, skip_meta, error);
  if (!text) return false;
  return write_export(path, *text, error);
}

std::optional<std::string> TranscriptionUtils::write_fusion_text_comp(const SegmentList& segments,
                                                                      const std::string& path,
                                                                      const Json& timeline_fps, bool skip_meta,
                                                                      std::string* error) {
  auto text = fusion_text_comp_text(segments, timeline_fps, skip_meta);
  if (!text) return std::nullopt;
  if (!write_export(path, *text, error)) return std::nullopt;
  return path;
}

std::optional<std::string> TranscriptionUtils::avid_ds_text(const SegmentList& segments, const Json& timeline_fps,
                                                            const std::optional<std::string>& timeline_start_tc,
                                                            bool skip_meta, std::string* error) {
  std::string out = "@ This file was written with Vantrel\n\n<begin subtitles>\n\n";
  for (const auto& line : export_lines(segments, skip_meta)) {
    auto start = seconds_to_timecode(line.start, timeline_fps, timeline_start_tc);
    auto end = seconds_to_timecode(line.end, timeline_fps, timeline_start_tc);
    if (!start || !end) {
      std::string message = "Cannot write Avid DS subtitles: the time of a line cannot be turned into a timecode.";
      QLOG_ERROR("{}", message);
      fail(error, message);
      return std::nullopt;
    }
    out += *start + " " + *end + "\n" + strip_text(line.text) + "\n\n";
  }
  out += "<end subtitles>\n";
  return out;
}

std::optional<std::string> TranscriptionUtils::fusion_text_comp_text(const SegmentList& segments,
                                                                     const Json& timeline_fps, bool skip_meta) {
  auto fps = json_to_number(timeline_fps);
  if (!fps || *fps <= 0) {
    QLOG_ERROR("Cannot write the Fusion text composition: the frame rate {} is not a number above zero.",
               dump_json_short(timeline_fps));
    return std::nullopt;
  }
  auto lines = export_lines(segments, skip_meta);
  if (lines.empty()) return std::nullopt;
  for (const auto& line : lines) {
    if (!round_to_int64(line.start * *fps) || !round_to_int64(line.end * *fps + 1)) {
      QLOG_ERROR("Cannot write the Fusion text composition: a line's time is out of range.");
      return std::nullopt;
    }
  }
  auto frame_of = [&](double seconds) { return *round_to_int64(seconds * *fps); };

  std::vector<std::pair<long long, std::string>> keyframes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    long long frame = line.start == 0 ? 0 : frame_of(line.start);
    keyframes.emplace_back(frame, strip_text(replace_all(line.text, "\"", "\\\"")));
    // The title goes blank in the gap before the next line.
    if (i + 1 < lines.size() && lines[i + 1].start != line.end) keyframes.emplace_back(frame_of(line.end), "");
  }
  long long last = frame_of(lines.back().end);
  keyframes.emplace_back(last, " ");
  keyframes.emplace_back(last + 1, " ");

  std::string keys;
  for (std::size_t i = 0; i < keyframes.size(); ++i) {
    if (i > 0) keys += ",\n" + std::string(24, ' ');
    keys += "[" + std::to_string(keyframes[i].first) + "] = { Value = Text { Value = \"" + keyframes[i].second +
            "\" } }";
  }

  std::string out;
  out += "{\n";
  out += "\tTools = ordered() {\n";
  out += "\t\tTranscriptText = TextPlus {\n";
  out += "\t\t\tInputs = {\n";
  out += "\t\t\t\tWidth = Input { Value = 1920, },\n";
  out += "\t\t\t\tHeight = Input { Value = 1080, },\n";
  out += "\t\t\t\tFont = Input { Value = \"Open Sans\", },\n";
  out += "\t\t\t\tStyle = Input { Value = \"Bold\", },\n";
  out += "\t\t\t\tVerticalJustificationNew = Input { Value = 3, },\n";
  out += "\t\t\t\tHorizontalJustificationNew = Input { Value = 3, },\n";
  out += "\t\t\t\tStyledText = Input {\n";
  out += "\t\t\t\t\tSourceOp = \"TranscriptTextStyledText\",\n";
  out += "\t\t\t\t\tSource = \"Value\",\n";
  out += "\t\t\t\t},\n";
  out += "\t\t\t},\n";
  out += "\t\t\tViewInfo = OperatorInfo { Pos = { 311.26, 124.0282 } },\n";
  out += "\t\t},\n";
  out += "\t\tTranscriptTextStyledText = BezierSpline {\n";
  out += "\t\t\tSplineColor = { Red = 237, Green = 142, Blue = 243 },\n";
  out += "\t\t\tKeyFrames = {\n";
  out += std::string(24, ' ') + keys + ",\n";
  out += "\t\t\t}\n";
  out += "\t\t},\n";
  out += "\t\tMergeText = Merge {\n";
  out += "\t\t\tCtrlWZoom = false,\n";
  out += "\t\t\tNameSet = true,\n";
  out += "\t\t\tInputs = {\n";
  out += "\t\t\t\tForeground = Input {\n";
  out += "\t\t\t\t\tSourceOp = \"TranscriptText\",\n";
  out += "\t\t\t\t\tSource = \"Output\",\n";
  out += "\t\t\t\t},\n";
  out += "\t\t\t\tPerformDepthMerge = Input { Value = 0, },\n";
  out += "\t\t\t},\n";
  out += "\t\t\tViewInfo = OperatorInfo { Pos = { 311.26, 50.0282 } },\n";
  out += "\t\t},\n";
  out += "\t\tVantrel_Transcript = Underlay {\n";
  out += "\t\t\tCtrlWZoom = false,\n";
  out += "\t\t\tNameSet = true,\n";
  out += "\t\t\tInputs = {\n";
  out += "\t\t\t\tComments = Input { Value = \"Exported using Vantrel\", },\n";
  out += "\t\t\t},\n";
  out += "\t\t\tViewInfo = UnderlayInfo {\n";
  out += "\t\t\t\tPos = { 307.152, 15.0243 },\n";
  out += "\t\t\t\tSize = { 172, 164.121 }\n";
  out += "\t\t\t},\n";
  out += "\t\t}\n";
  out += "\t},\n";
  out += "\tActiveTool = \"Text1\"\n";
  out += "}\n";
  return out;
}

}  // namespace vantrel
