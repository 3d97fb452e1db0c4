/*
 * Reads SRT subtitles into cues and writes segments out as SRT, WebVTT, plain text, a timecoded
 * subtitle list (avid_ds_text) and a keyframed text composition (fusion_text_comp_text). Reading
 * goes through SubtitleLines, which detects UTF-8 or UTF-16 from a byte-order mark and hands
 * parse_srt one UTF-8 line at a time, so a file is streamed rather than loaded whole. A string is
 * parsed in place through ViewBuffer. convert_srt_to_transcription_json turns the cues into a
 * transcription record and saves it. Every export builds on export_lines, and each write_ function
 * saves the text it makes through write_export.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <istream>
#include <streambuf>
#include <system_error>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/toolkit_ops/transcription_utils_internal.h"

namespace vantrel {

namespace fs = std::filesystem;
using namespace transcription_detail;

namespace {

// Lines of subtitle text from a stream, one line in memory at a time: UTF-8
// (a byte-order mark dropped) or UTF-16 recognised by its byte-order mark and
// turned into UTF-8. Editors save UTF-16 as "Unicode" on some systems.
class SubtitleLines {
 public:
  // Reads up to three bytes to test for a byte-order mark. Bytes that turn out not to be a mark
  // stay in head_ and are served first as text. EF BB BF is dropped, FF FE selects little-endian
  // UTF-16, FE FF selects big-endian, and anything else, such as FF 41, stays UTF-8 with both
  // bytes kept.
  explicit SubtitleLines(std::istream& in) : in_(in) {
    auto take = [&] {
      int c = in_.get();
      if (c != std::char_traits<char>::eof()) head_.push_back(static_cast<char>(c));
      return c;
    };
    int first = take();
    if (first == 0xEF) {
      // Short-circuit: after a wrong second byte the third is not read, so head_ holds only the
      // bytes actually taken.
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
    // Once an error is set, reading stops for good.
    if (!error_.empty()) return false;
    bool got = encoding_ == Encoding::Utf8 ? next_utf8(line) : next_utf16(line);
    if (!got && error_.empty()) return false;
    // The refused line is counted too, so an error can name the line it was found on.
    ++number_;
    // UTF-16 without its mark, read as UTF-8, shows a NUL byte beside each ASCII character; this
    // check catches it.
    if (error_.empty() && line.find('\0') != std::string::npos)
      error_ = "it holds a NUL byte: this is not UTF-8 text (UTF-16 needs its byte-order mark)";
    return error_.empty();
  }

  // The number of the line last read (or refused), from 1.
  std::size_t number() const { return number_; }
  const std::string& error() const { return error_; }

 private:
  enum class Encoding { Utf8, Utf16Le, Utf16Be };

  // Returns a complete line from head_ if it holds one. Otherwise head_'s bytes become the start
  // of the line that getline completes. Example: head_ "1" followed by "\n00:..." gives the line
  // "1". A carriage return before the line feed stays in the line.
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

  // Combines a surrogate pair into one code point. For example, D83D DE00 gives 0x10000 + (0x3D <<
  // 10) + 0x200 = 0x1F600. Errors return true so that next counts the line and reports it. A line
  // feed ends the line; every other code point, carriage return included, is appended as UTF-8.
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
    // False only at the end of input with nothing read.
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
  // setg needs char*, but only a get area is set and no put area, so the stream never writes
  // through the pointer. The viewed text must outlive the stream.
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// On failure, logs the path and reason and hands the reason to fail for the caller's error.
bool write_export(const std::string& path, const std::string& content, std::string* error) {
  std::string err;
  if (!write_file_atomic(path, content, &err)) {
    QLOG_ERROR("Cannot write {}: {}", path, err);
    return fail(error, err);
  }
  return true;
}

// A line of the exports: the segment's times and its text lines, each
// trimmed, blank ones dropped (a blank line would end a subtitle cue early).
struct ExportLine {
  double start;
  double end;
  std::vector<std::string> rows;

  // Joins the rows with separator between them. No rows give an empty string.
  std::string joined(std::string_view separator) const {
    std::string out;
    for (const auto& row : rows) {
      if (!out.empty()) out += separator;
      out += row;
    }
    return out;
  }
};

std::vector<std::string> text_rows(std::string_view text) {
  std::vector<std::string> rows;
  std::size_t begin = 0;
  // Using <= gives the piece after a final line feed its own turn; it comes out empty and is
  // dropped. Empty text likewise gives no rows.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string row = strip_text(text.substr(begin, end - begin));
    if (!row.empty()) rows.push_back(std::move(row));
    begin = end + 1;
  }
  return rows;
}

// 1 gives "1 line", 3 gives "3 lines".
std::string count_of_lines(std::size_t count) { return fmt::format("{} line{}", count, count == 1 ? "" : "s"); }

// Lines without text are left out (readers drop empty cues), and so are lines
// without length from every timed export: they would be cues nobody sees and
// would share a keyframe with the next line in a composition. The TXT file has
// no times and keeps them (speaker lines are such lines).
std::vector<ExportLine> export_lines(const SegmentList& segments, bool skip_meta, bool timed = true) {
  std::vector<ExportLine> lines;
  lines.reserve(segments.size());
  std::size_t empty = 0, zero_length = 0;
  for (const auto& segment : TranscriptionUtils::filter_segments(segments, skip_meta)) {
    auto start = segment->start();
    auto end = segment->end();
    // A line without times cannot be placed in any of these formats.
    if (!start || !end) continue;
    auto rows = text_rows(segment->text());
    if (rows.empty()) {
      ++empty;
      continue;
    }
    // With timed false, as for TXT, lines whose end is not after their start are kept.
    if (timed && *end <= *start) {
      ++zero_length;
      continue;
    }
    lines.push_back({*start, *end, std::move(rows)});
  }
  if (empty > 0)
    QLOG_WARNING("{} without text {} left out of the export.", count_of_lines(empty), empty == 1 ? "was" : "were");
  // One such line logs "1 line that ends where it starts was left out of the export."; two log "2
  // lines that end where they start were left out of the export."
  if (zero_length > 0)
    QLOG_WARNING("{} that {} where {} start{} left out of the export.", count_of_lines(zero_length),
                 zero_length == 1 ? "ends" : "end", zero_length == 1 ? "it" : "they",
                 zero_length == 1 ? "s was" : " were");
  return lines;
}

// Text inside a double-quoted Lua string: a raw line break or backslash would
// end the string or the composition early.
std::string lua_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // Three digits, so that a digit after it cannot join the escape.
          out += fmt::format("\\{:03d}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<SrtCue>> TranscriptionUtils::parse_srt(std::string_view text, std::string* error) {
  // The stream reads the caller's text in place; the text outlives the call, so this is enough.
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  return parse_srt(in, error);
}

// Works line by line. A line of digits is held back until the next non-empty line decides its
// fate: before a time line it becomes that cue's id, before a line that reads as a time without an
// arrow it is refused, and otherwise it is plain text. Text lines are joined with spaces into the
// newest cue. Only the text after the first arrow, up to a second one, counts as the end time.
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
  // An empty string would pass, but empty lines are skipped before this is used.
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
  // Before the first cue, text is counted as a stray and only its first line number is kept for
  // the final message.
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
      // A held number with an arrow opens a cue whose times are still to be read.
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
        // Times such as 00:75:00,000 are refused, since minutes and seconds must each stay at or
        // below 59.
        if (times[k]->minutes > 59 || times[k]->seconds > 59)
          return refuse_line(at, "the time " + text.substr(0, 40) + " cannot exist (minutes and seconds run to 59).");
      }
      cues.back().start = times[0]->total();
      cues.back().end = times[1]->total();
      // An end equal to the start is accepted; only an end before the start is refused.
      if (cues.back().end < cues.back().start)
        return refuse_line(at, "the cue ends (" + end_text.substr(0, 40) + ") before it starts (" +
                                   start_text.substr(0, 40) + ").");
      timed = true;
      continue;
    }
    // Before the first cue, a line that reads as a time but has no arrow is refused. After the
    // first cue, such a line is plain text.
    if (cues.empty() && read_time_parts(line)) return refuse_line(at, broken_time_line(line));
    add_text(line, at);
  }
  // A decoding error from SubtitleLines is reported with the number of the line it stopped on.
  if (!lines.error().empty()) return refuse_line(lines.number(), lines.error() + ".");
  if (in.bad()) return refuse("The subtitles cannot be read to the end.");
  // Digits still held at the end of input are plain text.
  if (number) add_text(*number, number_line);
  if (cues.empty()) {
    // Without any stray line, the input held nothing but blank lines.
    if (first_stray_line == 0) return refuse("No subtitle cue found: the text is empty.");
    return refuse("No subtitle cue found: line " + std::to_string(first_stray_line) +
                  " is neither a cue number nor a time line (\"00:00:01,000 --> 00:00:02,000\").");
  }
  // The first five strays were logged one by one; the rest are only counted here.
  if (strays > 5) QLOG_WARNING("Ignored {} lines of subtitle text outside of a cue.", strays);
  return cues;
}

// Returns the saved transcription path, or null after setting error. A failed file-system check
// counts as a missing SRT, or as an absent target.
std::optional<std::string> TranscriptionUtils::convert_srt_to_transcription_json(
    const std::string& srt_file_path, const std::string& transcription_file_path, bool overwrite,
    std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(srt_file_path, ec)) {
    QLOG_WARNING("SRT file {} doesn't exist.", srt_file_path);
    fail(error, "SRT file " + srt_file_path + " doesn't exist.");
    return std::nullopt;
  }
  // Opened in binary mode so SubtitleLines sees the raw bytes, byte-order mark included.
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
  // The record's whole text is the non-empty cue texts joined with single spaces.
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
    // With no target given, the SRT path's extension is replaced by kTranscriptionSuffix, so
    // talk.srt in some folder becomes talk followed by that suffix in the same folder.
    target = srt_file_path.substr(0, srt_file_path.size() - extension.size()) + std::string(kTranscriptionSuffix);
  }
  bool replacing = fs::exists(target, ec);
  // An existing target is refused unless overwrite is set.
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

// Cues are numbered from 1 over the kept lines only, with commas before the milliseconds. Returns
// null without setting error when no line is left to export.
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
    // Several text lines stay lines of one cue.
    out += replace_all(line.joined("\r\n"), "-->", "->");
    out += "\r\n\n";
  }
  return out;
}

// Same cues as SRT, but with a WEBVTT header, no cue numbers and dots before the milliseconds.
// Returns null without setting error when no line is left.
std::optional<std::string> TranscriptionUtils::webvtt_text(const SegmentList& segments, bool skip_meta,
                                                           std::string* error) {
  auto lines = export_lines(segments, skip_meta);
  if (lines.empty()) return std::nullopt;
  std::string out = "WEBVTT\n\n";
  out.reserve(lines.size() * 80);
  for (const auto& line : lines) {
    auto start = format_srt_timestamp(line.start, true, ".");
    auto end = format_srt_timestamp(line.end, true, ".");
    if (!start || !end) {
      fail(error, "non-negative timestamp expected");
      return std::nullopt;
    }
    out += *start + " --> " + *end + "\n";
    std::string text;
    for (const auto& row : line.rows) {
      // A blank row would end the cue early.
      if (row.find_first_not_of(" \t") == std::string::npos) continue;
      if (!text.empty()) text += '\n';
      // Ampersands and angle brackets are escaped so the text is not read as entities or tags.
      for (char c : row) {
        switch (c) {
          case '&': text += "&amp;"; break;
          case '<': text += "&lt;"; break;
          case '>': text += "&gt;"; break;
          default: text += c;
        }
      }
    }
    out += text + "\n\n";
  }
  return out;
}

bool TranscriptionUtils::write_webvtt(const SegmentList& segments, const std::string& path, bool skip_meta,
                                      std::string* error) {
  // Nothing is written when there is no line to export; error is set only when a timestamp fails.
  auto text = webvtt_text(segments, skip_meta, error);
  if (!text) return false;
  return write_export(path, *text, error);
}

std::string TranscriptionUtils::txt_text(const SegmentList& segments, bool skip_meta) {
  std::string out;
  // One line per segment: readers pair the TXT lines with the cues.
  for (const auto& line : export_lines(segments, skip_meta, false)) {
    out += line.joined(" ");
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
  std::string text = txt_text(segments, skip_meta);
  // An empty text returns false without setting error and writes no file.
  if (text.empty()) return false;
  return write_export(path, text, error);
}

bool TranscriptionUtils::write_avid_ds(const SegmentList& segments, const std::string& path,
                                       const Json& timeline_fps, const std::optional<std::string>& timeline_start_tc,
                                       bool skip_meta, std::string* error) {
  auto text = avid_ds_text(segments, timeline_fps, timeline_start_tc, skip_meta, error);
  if (!text) return false;
  return write_export(path, *text, error);
}

// Returns the path on success. Null covers a bad frame rate, no lines, or a failed write; error is
// set only by the write.
std::optional<std::string> TranscriptionUtils::write_fusion_text_comp(const SegmentList& segments,
                                                                      const std::string& path,
                                                                      const Json& timeline_fps, bool skip_meta,
                                                                      std::string* error) {
  auto text = fusion_text_comp_text(segments, timeline_fps, skip_meta);
  if (!text) return std::nullopt;
  if (!write_export(path, *text, error)) return std::nullopt;
  return path;
}

// Each cue is a start and end timecode on one line, then its rows one per line, then a blank line.
// With no lines, it returns just the header and footer.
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
    out += *start + " " + *end + "\n" + line.joined("\n") + "\n\n";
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
    // Each time is checked before frame_of dereferences its rounding; the end is checked with one
    // frame added, since the last keyframe sits one frame after it.
    if (!round_to_int64(line.start * *fps) || !round_to_int64(line.end * *fps + 1)) {
      QLOG_ERROR("Cannot write the Fusion text composition: a line's time is out of range.");
      return std::nullopt;
    }
  }
  auto frame_of = [&](double seconds) { return *round_to_int64(seconds * *fps); };

  std::vector<std::pair<long long, std::string>> keyframes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    // Example at 25 fps: lines at 1.0–2.0 and 3.0–4.0 give keyframes [25] first text, [50] blank
    // for the gap, [75] second text, [100] a space and [101] a space.
    long long frame = line.start == 0 ? 0 : frame_of(line.start);
    keyframes.emplace_back(frame, lua_quoted(line.joined("\n")));
    // The title goes blank in the gap before the next line.
    if (i + 1 < lines.size() && lines[i + 1].start != line.end) keyframes.emplace_back(frame_of(line.end), "");
  }
  long long last = frame_of(lines.back().end);
  keyframes.emplace_back(last, " ");
  keyframes.emplace_back(last + 1, " ");

  std::string keys;
  for (std::size_t i = 0; i < keyframes.size(); ++i) {
    // Entries after the first start on a new line indented by 24 spaces, matching the indent
    // placed before the first entry below.
    if (i > 0) keys += ",\n" + std::string(24, ' ');
    keys += "[" + std::to_string(keyframes[i].first) + "] = { Value = Text { Value = \"" + keyframes[i].second +
            "\" } }";
  }

  // Everything but the KeyFrames list is fixed text: a text tool that reads its styled text from
  // the spline, a merge fed by that tool, and an underlay.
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
