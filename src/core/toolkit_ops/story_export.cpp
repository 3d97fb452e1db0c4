/*
 * Turns story lines into export files: plain text, a Fountain screenplay, a CMX 3600 EDL and a
 * Final Cut Pro 7 XML sequence. prepare_export walks the lines once and produces timed entries.
 * Adjacent transcript pieces of one source can be joined into blocks, and notes can become
 * markers. write_edl and write_fcp7xml then turn those entries into frame ranges at the edit rate
 * and render them as text. The helpers above them do the frame arithmetic for NTSC rates, ASCII
 * folding for EDL readers, XML escaping and file URLs. Each writer builds the whole output in
 * memory and writes it with write_file_atomic, logging the cause and returning false or absent on
 * failure.
 */
#include "core/toolkit_ops/story_export.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/media.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/timecode_json.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// The first four words, for warnings about a line.
std::string line_start(const std::string& text) {
  // Takes up to four whitespace-separated words; "..." is always appended, so empty text gives
  // just "...".
  std::istringstream in(text);
  std::string word, out;
  for (int i = 0; i < 4 && in >> word; ++i) out += (out.empty() ? "" : " ") + word;
  return out + "...";
}

// Accepts a JSON number, or a string that parses whole: "25" gives 25, while "25fps" gives absent
// because stod stopped before the end.
std::optional<double> number_from(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const double v = std::stod(value.get<std::string>(), &used);
      if (used == value.get<std::string>().size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Goes through frame_rate_from_json so a plain fps number is read the same way as a rate stored in
// a story.
FrameRate rate_from(double fps) { return frame_rate_from_json(Json(fps)); }

// Only these four-character endings count, and the match is case-sensitive, so "take.WAV" is
// treated as video.
bool is_audio_file(const std::string& name) {
  for (const char* ending : {".wav", ".mp3", ".aac"})
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ending) == 0) return true;
  return false;
}

// Only the exact values 29.97 and 59.94 count as drop-frame here.
bool drop_frame_rate(double fps) { return fps == 29.97 || fps == 59.94; }

// The whole frames per timecode second of a rate (24 for 23.976, 30 for 29.97).
int integer_rate(double fps) { return rate_from(fps).int_rate(); }

// 23.976, 29.97 and 59.94 are the NTSC rates, counted at 24, 30 and 60.
bool ntsc_rate(double fps) {
  // Rounding to hundredths lets both 23.976 (2397.6 rounds to 2398, so 23.98) and a stored 23.97
  // be recognised.
  const double r = std::round(fps * 100) / 100;
  return drop_frame_rate(fps) || r == 23.97 || r == 23.98;
}

// Frames per second of the pictures themselves: the NTSC rates run at n x 1000/1001,
// so that long clips do not drift against their timecode.
double exact_fps(double fps) { return ntsc_rate(fps) ? integer_rate(fps) * 1000.0 / 1001.0 : fps; }

// The frame that holds a time, counted from the first frame (0).
long long frame_at(double seconds, double fps) {
  // Rounds to the nearest frame. For example, 10 s at 29.97 is 10 x 30000/1001 = 299.7, which
  // gives frame 300.
  return static_cast<long long>(std::nearbyint(seconds * exact_fps(fps)));
}

// A frame of a source at another rate, placed by time; exact when the list's
// rate is a whole multiple of the source's.
long long convert_frame(long long frame, double from_fps, double to_fps) {
  // Long double keeps large frame counts, such as hours of media at 60 fps, from losing precision
  // before rounding.
  return static_cast<long long>(std::nearbyint(static_cast<long double>(frame) * exact_fps(to_fps) /
                                               exact_fps(from_fps)));
}

bool converts_exactly(double from_fps, double to_fps) {
  // A ratio within 1e-9 of a whole number maps every source frame to a whole list frame: 25 to 50
  // gives 2, while 24 to 25 gives 1.0417, which is not exact.
  const double ratio = exact_fps(to_fps) / exact_fps(from_fps);
  return std::abs(ratio - std::round(ratio)) < 1e-9;
}

// EDL readers take ASCII only: Latin letters lose their accents (é -> e),
// combining accents are dropped, control characters become blanks and every
// other character "_".
std::string edl_ascii(const std::string& text) {
  // U+00C0 to U+017F; "_" where the letter needs two (below).
  static constexpr std::string_view kLatin =
      "AAAAAA_CEEEEIIIIDNOOOOOxOUUUUY__aaaaaa_ceeeeiiiidnooooo/ouuuuy_yAaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIi"
      "IiIi__JjKkkLlLlLlLlLlNnNnNnnNnOoOoOo__RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
  std::string out;
  // Decodes UTF-8 by hand. A byte that cannot start a sequence is taken as one code point of its
  // own value.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k stops a sequence cut off at the end of the text from reading past it;
    // only the bytes present are used.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += len;
    if (cp < 0x20 || cp == 0x7F) {
      out += ' ';
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x300 && cp <= 0x36F) {
      continue;
    } else if (cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A)) {
      out += ' ';
    } else if (cp >= 0xC0 && cp <= 0x17F && kLatin[cp - 0xC0] != '_') {
      out += kLatin[cp - 0xC0];
    } else {
      switch (cp) {
        case 0xC6: out += "AE"; break;
        case 0xDE: out += "TH"; break;
        case 0xDF: out += "ss"; break;
        case 0xE6: out += "ae"; break;
        case 0xFE: out += "th"; break;
        case 0x132: out += "IJ"; break;
        case 0x133: out += "ij"; break;
        case 0x152: out += "OE"; break;
        case 0x153: out += "oe"; break;
        default: out += '_';
      }
    }
  }
  return out;
}

// An absolute file URL, every byte outside the unreserved set and "/"
// percent-encoded (RFC 3986): "#" or "%" in a name would otherwise end or
// garble the path, and a relative path would become a host name.
std::string file_url(const std::string& path) {
  std::error_code ec;
  // lexically_normal removes "." and ".." parts, and generic_string gives "/" separators. If
  // absolute() fails, the raw path is used instead.
  std::string absolute = fs::absolute(fs::path(path), ec).lexically_normal().generic_string();
  if (ec) absolute = path;
  // A backslash becomes "/" on every platform, including on POSIX, where it could be part of a
  // file name.
  std::replace(absolute.begin(), absolute.end(), '\\', '/');
  // A Windows drive path ("C:/...") needs the slash of an empty host in front.
  if (!absolute.empty() && absolute.front() != '/') absolute.insert(absolute.begin(), '/');
  std::string out = "file://";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
        (c == ':' && out.size() == 9)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Bytes of 0x80 and above pass through unchanged, so UTF-8 text stays UTF-8. Carriage returns
// become blanks along with the other control characters.
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // XML 1.0 has no way to write the other control characters.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += ' ';
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes one element per line, a tab per level.
class XmlLines {
 public:
  // Depth rises after the opening tag and falls before the closing one, so children sit one tab
  // deeper and a close lines up with its open. Attributes must bring their own leading space.
  void open(const std::string& tag, const std::string& attributes = "") {
    line("<" + tag + attributes + ">");
    ++depth_;
  }
  void close(const std::string& tag) {
    --depth_;
    line("</" + tag + ">");
  }
  void leaf(const std::string& tag, const std::string& value) {
    line("<" + tag + ">" + xml_escape(value) + "</" + tag + ">");
  }
  // Numbers are written in decimal through the string overload, so they are escaped the same way.
  void leaf(const std::string& tag, long long value) { leaf(tag, std::to_string(value)); }
  void line(const std::string& text) { out_ += std::string(static_cast<std::size_t>(depth_), '\t') + text + "\n"; }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
  int depth_ = 0;
};


}  // namespace

// An empty list writes no file and returns false. A null line gives an empty line, and trailing
// CR/LF are stripped before one "\n" is added, so each story line ends exactly once.
bool StoryUtils::write_txt(const std::vector<StoryLinePtr>& lines, const std::string& path) {
  if (lines.empty()) return false;
  std::string text;
  for (const auto& line : lines) {
    std::string t = line ? line->str() : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    text += t + "\n";
  }
  std::string error;
  if (!write_file_atomic(path, text, &error)) {
    QLOG_ERROR("Cannot write the story text to {}: {}", path, error);
    return false;
  }
  return true;
}

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Newlines, carriage returns and tabs become blanks before strip_text, so each line of output
// holds one story line.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return strip_text(s);
}

// What screenwriting tools take as a scene heading: INT, EXT, EST, INT./EXT,
// INT/EXT or I/E followed by a dot or a blank.
bool reads_as_scene_heading(const std::string& text) {
  // The prefix must be followed by a dot or a blank: "int. kitchen" matches (uppercased first),
  // but "INT" alone and "INTERVIEW" do not.
  const std::string upper = ascii_upper(text);
  for (const char* prefix : {"INT./EXT", "INT/EXT", "INT", "EXT", "EST", "I/E"}) {
    const std::size_t n = std::strlen(prefix);
    if (upper.size() > n && upper.compare(0, n, prefix) == 0 && (upper[n] == '.' || upper[n] == ' ')) return true;
  }
  return false;
}

// A speaker line: "Name:" with a short name, or a short line in capitals.
std::optional<std::string> speaker_name(const std::string& text) {
  // Lines that are empty, longer than 60 characters or start with "[[" (notes) are never speakers.
  if (text.empty() || text.size() > 60 || text.rfind("[[", 0) == 0) return std::nullopt;
  // "Anna:" gives "Anna". "Q: what:" is rejected because the name still holds a colon.
  if (text.back() == ':') {
    std::string name = strip_text(text.substr(0, text.size() - 1));
    if (!name.empty() && name.find(':') == std::string::npos) return name;
    return std::nullopt;
  }
  // An all-capitals line needs at least one ASCII letter, so "123" is rejected, and a scene
  // heading such as "INT. HALL" is not taken as a name.
  bool letters = false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return std::nullopt;
    letters = letters || ascii_alpha(c);
  }
  if (letters && !reads_as_scene_heading(text)) return text;
  return std::nullopt;
}

// A character cue: names that a reader would not take as one on their own
// (lower case that cannot be raised, digits only) are forced with "@".
std::string character_cue(const std::string& name) {
  // "Anna" gives "ANNA". "José" (a byte of 0x80 or above) and "42" (no letter) give "@José" and
  // "@42", keeping the original spelling.
  const std::string upper = ascii_upper(name);
  bool letters = false, plain = true;
  for (unsigned char c : upper) {
    letters = letters || ascii_alpha(static_cast<char>(c));
    if (c >= 0x80 || c == '@' || c == '^') plain = false;
  }
  return (letters && plain) ? upper : "@" + name;
}

// Action that a reader would otherwise take for something else is forced with "!".
std::string action_line(const std::string& text) {
  static const std::string kMarks = ".!@~>=#";
  // An all-capitals line with a letter would be read as a character cue, for example "HELLO THERE"
  // becomes "!HELLO THERE".
  const bool caps = text.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos &&
                    std::any_of(text.begin(), text.end(), ascii_alpha);
  if ((!text.empty() && kMarks.find(text.front()) != std::string::npos) || reads_as_scene_heading(text) || caps)
    return "!" + text;
  return text;
}

// Emphasis marks and comment openers in what people said are their words,
// not markup: a backslash keeps each literal.
std::string escape_fountain(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only "*" and "_" are escaped: "a_b" becomes "a\_b".
    if (c == '*' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// "Key: value" at the very start of a file without a title page would be
// read as one.
bool reads_as_title_key(const std::string& text) {
  // "Speaker one: hi" counts as a key. "10:30 start" does not, because of the digits, and neither
  // does a line starting with ":".
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return ascii_alpha(c) || c == ' '; });
}

}  // namespace

bool StoryUtils::write_fountain(const std::vector<StoryLinePtr>& lines, const std::string& path,
                                const std::string& title) {
  if (lines.empty()) return false;
  std::string out;
  // A title page makes out non-empty, so the first-line key check in action below only takes
  // effect when there is no title.
  if (!one_line(title).empty()) out += "Title: " + one_line(title) + "\n\n";
  // A line with no type also counts as transcript, since only an explicit "text" type is excluded.
  auto is_transcript = [](const StoryLinePtr& line) { return line && line->type() != "text"; };
  auto action = [&out](const std::string& text) {
    std::string line = action_line(escape_fountain(text));
    // action is only called with non-empty text, so line.front() has a character to read.
    if (out.empty() && line.front() != '!' && reads_as_title_key(text)) line = "!" + line;
    return line;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const StoryLinePtr& line = lines[i];
    if (!line) continue;
    const std::string text = one_line(line->str());
    // Transcript lines that do not follow a speaker line are written as action.
    if (is_transcript(line)) {
      if (!text.empty()) out += action(text) + "\n\n";
      continue;
    }
    if (text.empty()) continue;
    // Notes keep their "[[...]]" form, which Fountain reads as a note.
    if (line->is_note()) {
      out += text + "\n\n";
    } else if (reads_as_scene_heading(text)) {
      out += ascii_upper(text) + "\n\n";
    } else if (auto name = speaker_name(text); name && i + 1 < lines.size() && is_transcript(lines[i + 1])) {
      // The transcript lines that follow are what the speaker says.
      out += character_cue(*name) + "\n";
      // For example, "Anna:" followed by transcript lines "Hi" and "Bye" gives
      // "ANNA\nHi\nBye\n\n". Empty transcript lines are skipped.
      std::size_t j = i + 1;
      bool said = false;
      for (; j < lines.size() && is_transcript(lines[j]); ++j) {
        const std::string words = one_line(lines[j]->str());
        if (words.empty()) continue;
        out += escape_fountain(words) + "\n";
        said = true;
      }
      // If every following transcript line is empty, "..." keeps the cue from standing without
      // dialogue.
      if (!said) out += "...\n";
      out += "\n";
      // The loop's ++i then lands on the first line after the speaker's transcript run.
      i = j - 1;
    } else {
      out += action(text) + "\n\n";
    }
  }
  std::string error;
  if (!write_file_atomic(path, out, &error)) {
    QLOG_ERROR("Cannot write the story as Fountain to {}: {}", path, error);
    return false;
  }
  return true;
}

std::optional<PreparedStoryExport> StoryUtils::prepare_export(const std::vector<StoryLinePtr>& lines,
                                                              bool use_timelines, bool export_blocks,
                                                              bool export_notes, bool add_media_paths,
                                                              int join_gaps) {
  if (lines.empty()) return std::nullopt;
  PreparedStoryExport out;
  // open_name and open_end describe the last kept clip, for joining into blocks. run_name and
  // threshold hold the gap tolerance, which is recomputed when the clip name changes.
  std::optional<std::string> open_name;
  double open_end = 0;
  std::optional<std::string> run_name;
  std::optional<double> threshold;

  for (const auto& line : lines) {
    if (!line) continue;
    const std::string type = line->type().value_or("");
    // Any line that is not a transcript or video segment breaks the current block, unless it is a
    // note exported as a marker. A marker also prevents joining, because the check below requires
    // the last entry to be a clip.
    if (type != "transcription_segment" && type != "video_segment") {
      if (export_notes && line->is_note()) {
        std::string note = strip_text(line->str());
        // is_note guarantees "[[" and "]]", so the text has at least 4 characters. For example,
        // "[[ cut here ]]" gives the marker "cut here |M: Note| D:1".
        note = strip_text(note.substr(2, note.size() - 4));
        out.entries.push_back({.is_marker = true, .marker = note + " |M: Note| D:1", .note = note});
      } else {
        open_name.reset();
      }
      continue;
    }
    const std::string text = line->str();
    // The source rate may be stored as a number or a numeric string. A missing or non-positive
    // rate, or a missing start timecode, skips the line.
    const auto fps = line->source_fps() ? number_from(*line->source_fps()) : std::nullopt;
    if (!fps || *fps <= 0 || !line->source_start_tc()) {
      QLOG_WARNING("Skipping line \"{}\" because timeline_fps or timeline_start_tc are not valid ({}, {}).",
                   line_start(text), line->source_fps() ? line->source_fps()->dump() : "None",
                   line->source_start_tc().value_or("None"));
      continue;
    }
    const std::string media = line->source_file_path().value_or("");
    const std::string base_name = fs::path(media).filename().string();
    std::string name = base_name;
    // The name stays the media file name unless the transcription can be opened and has a string
    // timeline_name.
    if (use_timelines) {
      const std::string transcription_path = line->transcription_file_path().value_or("");
      auto transcription = transcription_path.empty() ? nullptr : Transcription::open(transcription_path);
      if (!transcription || !transcription->exists() || !transcription->is_transcription_file()) {
        QLOG_WARNING("Cannot use the timeline name for {} - transcription inaccessible.", line_start(text));
      } else if (auto timeline = transcription->get("timeline_name"); timeline && timeline->is_string()) {
        name = timeline->get<std::string>();
      } else {
        QLOG_WARNING("Cannot use the timeline name for {} - timeline name not set for transcription.",
                     line_start(text));
      }
    }
    const double start = line->source_start().value_or(0);
    const double end = line->source_end().value_or(0);
    const double duration = end - start;
    // Lines of zero or negative length are skipped and do not count toward total_seconds.
    if (duration <= 0) {
      QLOG_WARNING("Skipping line \"{}\" because it's {} seconds in length.", line_start(text), duration);
      continue;
    }
    std::string media_path;
    // An inaccessible media file only produces a warning; its path is still exported.
    if (add_media_paths) {
      media_path = media;
      std::error_code ec;
      if (media.empty())
        QLOG_WARNING("Media file path for {} unknown. Export will not contain file reference.", line_start(text));
      else if (!fs::is_regular_file(media, ec))
        QLOG_WARNING("Media file {} for line \"{}\" inaccessible.", media, line_start(text));
    }
    // join_gaps is in frames at the line's source rate: 12 at 24 fps gives a threshold of 0.5 s.
    // It is kept until another name appears.
    if (join_gaps > 0 && run_name != name) {
      threshold = join_gaps / *fps;
      run_name = name;
    } else if (join_gaps <= 0) {
      threshold.reset();
    }
    out.total_seconds += duration;

    // Joining needs the same name, no breaking line in between, and a start exactly at the
    // previous end or a forward gap below the threshold. For example, with open_end 10.0 and
    // threshold 0.5, a start of 10.3 joins.
    const bool continues = export_blocks && open_name == name && !out.entries.empty() &&
                           !out.entries.back().is_marker &&
                           (start == open_end || (threshold && start >= open_end && start - open_end < *threshold));
    if (continues) {
      // The block's end moves to this line's end, but duration_sec adds only this line's length,
      // so a bridged gap widens the source range without adding to the duration.
      out.entries.back().source_end_sec = end;
      out.entries.back().duration_sec += duration;
    } else {
      out.entries.push_back({.source_start_sec = start,
                             .source_end_sec = end,
                             .duration_sec = duration,
                             .file_name = name,
                             .source_media_start_tc = *line->source_start_tc(),
                             .media_file_path = media_path,
                             .source_fps = *fps});
      // media_paths lists each path once, in the order first seen.
      if (!media_path.empty() &&
          std::find(out.media_paths.begin(), out.media_paths.end(), media_path) == out.media_paths.end())
        out.media_paths.push_back(media_path);
    }
    open_name = name;
    open_end = end;
  }
  return out;
}

std::optional<std::string> StoryUtils::write_edl(const std::string& story_name,
                                                 const std::vector<StoryLinePtr>& lines, const std::string& edl_path,
                                                 const StoryExportOptions& o) {
  // Media paths are always gathered here (add_media_paths is true), even though the EDL only
  // writes clip names.
  auto prepared = prepare_export(lines, o.use_timelines, o.export_blocks, o.export_notes, true, o.join_gaps);
  if (!prepared || prepared->entries.empty()) {
    QLOG_WARNING("Aborting. No lines to export.");
    return std::nullopt;
  }
  try {
    const FrameRate edit_rate = frame_rate_from_json(o.edit_fps);
    const double edit_fps = edit_rate.nominal();
    const Timecode edit_start(edit_rate, o.edit_start_tc.value_or("00:00:00:00"));
    auto tc = [&](const FrameRate& rate, long long frame) { return Timecode::from_frames(rate, frame + 1).str(); };

    // Every range is in frames at the list's rate, as CMX 3600 requires, with
    // exclusive ends, so that source and record ranges have the same length.
    struct Event {
      std::string name;
      long long src_in, src_out, rec_in, rec_out;
      std::vector<std::string> locators;
    };
    std::vector<Event> events;
    std::vector<std::string> pending_notes;  // notes before the next clip
    std::map<std::string, bool> warned_rates;
    // The record side starts at the edit start timecode and advances clip after clip with no gaps.
    long long record = edit_start.frame_number();
    for (const auto& entry : prepared->entries) {
      if (entry.is_marker) {
        pending_notes.push_back(entry.note);
        continue;
      }
      const FrameRate rate = rate_from(entry.source_fps);
      // Source frames are the media's start frame plus the offset at the source rate. For example,
      // at 25 fps, 2.0 s to 4.0 s adds 50 and 100 frames.
      const long long media_start = Timecode(rate, entry.source_media_start_tc).frame_number();
      long long src_in = media_start + frame_at(entry.source_start_sec, entry.source_fps);
      long long src_out = media_start + frame_at(entry.source_end_sec, entry.source_fps);
      // Rates are compared by their text. A conversion that is not exact is reported only once per
      // clip name.
      if (rate.text() != edit_rate.text()) {
        if (!converts_exactly(entry.source_fps, edit_fps) && !warned_rates[entry.file_name]) {
          warned_rates[entry.file_name] = true;
          QLOG_WARNING("{} runs at {} fps and the EDL at {} fps: its source timecodes are converted to the EDL's "
                       "rate and can be up to half a frame off.",
                       entry.file_name, rate.text(), edit_rate.text());
        }
        src_in = convert_frame(src_in, entry.source_fps, edit_fps);
        src_out = convert_frame(src_out, entry.source_fps, edit_fps);
      }
      // Rounding, especially after conversion, can collapse a short clip to nothing.
      if (src_out <= src_in) {
        QLOG_WARNING("Skipping clip {} because it is shorter than a frame.", entry.file_name);
        continue;
      }
      Event event{entry.file_name, src_in, src_out, record, record + (src_out - src_in), {}};
      record = event.rec_out;
      // Notes that came before a clip become locators at that clip's first record frame.
      for (const auto& note : pending_notes) event.locators.push_back(tc(edit_rate, event.rec_in) + " RED     " + note);
      pending_notes.clear();
      events.push_back(std::move(event));
    }
    if (events.empty()) {
      QLOG_WARNING("Aborting. No lines to export.");
      return std::nullopt;
    }
    // Notes after the last clip mark its last frame.
    for (const auto& note : pending_notes)
      events.back().locators.push_back(tc(edit_rate, events.back().rec_out - 1) + " RED     " + note);

    std::string text = "TITLE: " + edl_ascii(story_name) + "\n";
    // The drop-frame header follows the edit rate only, not the sources.
    text += drop_frame_rate(edit_fps) ? "FCM: DROP FRAME\n\n" : "FCM: NON-DROP FRAME\n\n";
    // Event numbers have three columns: after 999 they start again from 001,
    // which is what EDL readers accept. A clip's video and audio events stay
    // on the same side of that restart.
    int counter = 0;
    std::size_t total_events = 0;
    // Audio files give one event and all other clips two (V and A). The count is only used for the
    // warning.
    for (const auto& e : events) total_events += is_audio_file(e.name) ? 1 : 2;
    if (total_events > 999)
      QLOG_WARNING("The EDL has {} events: their numbers start again at 001 after 999.", total_events);
    auto write_event = [&](const Event& e, const char* track, bool with_locators) {
      // counter % 999 + 1 numbers the events 001 to 999 and then 001 again: counter 998 gives 999,
      // and 999 gives 001.
      text += fmt::format("{:03d}  AX       {}     C        {} {} {} {}\n", counter % 999 + 1, track,
                          tc(edit_rate, e.src_in), tc(edit_rate, e.src_out), tc(edit_rate, e.rec_in),
                          tc(edit_rate, e.rec_out));
      ++counter;
      text += "* FROM CLIP NAME: " + edl_ascii(e.name) + "\n";
      if (with_locators)
        for (const auto& locator : e.locators) text += "* LOC: " + edl_ascii(locator) + "\n";
      text += "\n";
    };
    for (const auto& e : events) {
      const bool video = !is_audio_file(e.name);
      // 999 and 001 would split the pair: the video event starts at 001.
      if (video && counter % 999 == 998) ++counter;
      if (video) write_event(e, "V", true);
      // Every clip gets an audio event. The locators go on it only when there is no video event to
      // carry them.
      write_event(e, "A", !video);
    }
    std::string error;
    if (!write_file_atomic(edl_path, text, &error)) {
      QLOG_ERROR("Cannot write the EDL {}: {}", edl_path, error);
      return std::nullopt;
    }
    return edl_path;
  } catch (const TimecodeError& e) {
    QLOG_ERROR("Cannot export the story to EDL: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> StoryUtils::write_fcp7xml(const std::string& story_name,
                                                     const std::vector<StoryLinePtr>& lines,
                                                     const std::string& xml_path, const StoryExportOptions& o) {
  auto prepared = prepare_export(lines, o.use_timelines, o.export_blocks, o.export_notes, true, o.join_gaps);
  // A list of only notes passes the check below and is stopped later, when nothing gets placed.
  std::vector<StoryExportEntry> clips;
  if (prepared)
    for (const auto& e : prepared->entries)
      if (!e.is_marker) clips.push_back(e);
  if (!prepared || prepared->entries.empty()) {
    QLOG_WARNING("Aborting. No lines to export.");
    return std::nullopt;
  }
  std::function<std::optional<double>(const std::string&)> media_duration = o.media_duration;
  // Callers may supply media_duration. Otherwise the file is probed through MediaItem.
  if (!media_duration) media_duration = [](const std::string& path) { return MediaItem(path).get_duration(); };
  try {
    const FrameRate edit_rate = frame_rate_from_json(o.edit_fps);
    const double F = edit_rate.nominal();
    // NTSC rates are written as their whole timebase with the NTSC flag: a
    // timebase of 29.97 is read as 29.97 x 1000/1001.
    const auto timebase_of = [](double fps) {
      // For example, 29.97 gives "30", 23.976 gives "24" and 25 gives "25".
      return std::to_string(ntsc_rate(fps) ? integer_rate(fps) : std::llround(fps));
    };
    const std::string timebase = timebase_of(F);
    const auto ntsc_of = [](double fps) { return ntsc_rate(fps) ? "TRUE" : "FALSE"; };
    const std::string ntsc = ntsc_of(F);
    const std::string display = drop_frame_rate(F) ? "DF" : "NDF";
    const Timecode edit_start(edit_rate, o.edit_start_tc.value_or("00:00:00:00"));

    struct Placed {
      StoryExportEntry entry;
      std::string file_id, video_id, audio_id;
      long long in, out, start, end, file_duration, clip_duration;
      bool video;
    };
    std::vector<Placed> placed;
    std::map<std::string, int> counters;
    std::map<std::string, std::optional<double>> durations;
    long long previous_end = 0;
    for (const auto& clip : clips) {
      // Each clip of the same file takes three consecutive numbers for its file, video and audio
      // ids: "a.mov 0/1/2", then "a.mov 3/4/5". The counter advances even when a clip is skipped
      // below.
      int& counter = counters[clip.file_name];
      Placed p{clip};
      p.file_id = clip.file_name + " " + std::to_string(counter);
      p.video_id = clip.file_name + " " + std::to_string(counter + 1);
      p.audio_id = clip.file_name + " " + std::to_string(counter + 2);
      counter += 3;
      // Frames at the sequence's rate from the media's first frame; ends are
      // exclusive, so a clip runs out - in frames on the sequence.
      p.in = frame_at(clip.source_start_sec, F);
      p.out = frame_at(clip.source_end_sec, F);
      if (p.out <= p.in) {
        QLOG_WARNING("Skipping clip {} because it is shorter than a frame.", clip.file_name);
        continue;
      }
      // Clips are laid end to end from frame 0 of the sequence, whatever the edit start timecode
      // is.
      p.start = previous_end;
      p.end = p.start + (p.out - p.in);
      previous_end = p.end;
      p.video = !is_audio_file(clip.file_name);
      // Durations are cached per media path. An empty path gives absent without probing.
      if (!durations.count(clip.media_file_path))
        durations[clip.media_file_path] =
            clip.media_file_path.empty() ? std::nullopt : media_duration(clip.media_file_path);
      if (auto seconds = durations[clip.media_file_path]) {
        // The file's duration is counted at its own rate and the clip's at the sequence rate: 60 s
        // at 29.97 gives round(1798.2) = 1798.
        p.file_duration = std::llround(*seconds * exact_fps(clip.source_fps));
        p.clip_duration = std::llround(*seconds * exact_fps(F));
      } else {
        QLOG_ERROR("The line is not being exported correctly. Cannot get duration for {}", clip.media_file_path);
        // Without a duration the clip is still written, with zero lengths.
        p.file_duration = p.clip_duration = 0;
      }
      placed.push_back(std::move(p));
    }
    if (placed.empty()) {
      QLOG_WARNING("Aborting. No lines to export.");
      return std::nullopt;
    }
    // Because clips are contiguous from 0, the last clip's end is the sequence length.
    const long long sequence_duration = placed.back().end;

    XmlLines x;
    x.line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    x.line("<!DOCTYPE xmeml>");
    x.open("xmeml", " version=\"5\"");
    x.open("sequence");
    x.leaf("name", story_name);
    x.leaf("duration", sequence_duration);
    auto rate = [&](const std::string& base, const std::string& flag) {
      x.open("rate");
      x.leaf("timebase", base);
      x.leaf("ntsc", flag);
      x.close("rate");
    };
    rate(timebase, ntsc);
    x.leaf("in", -1);
    x.leaf("out", -1);
    x.open("timecode");
    x.leaf("string", edit_start.str());
    x.leaf("frame", edit_start.frame_number());
    x.leaf("displayformat", display);
    rate(timebase, ntsc);
    x.close("timecode");
    x.open("media");

    auto file_element = [&](const Placed& p) {
      const double fps = p.entry.source_fps;
      const std::string source_base = timebase_of(fps);
      x.open("file", " id=\"" + xml_escape(p.file_id) + "\" ");
      x.leaf("duration", p.file_duration);
      rate(source_base, ntsc_of(fps));
      x.leaf("name", p.entry.file_name);
      if (!p.entry.media_file_path.empty()) x.leaf("pathurl", file_url(p.entry.media_file_path));
      x.open("timecode");
      x.leaf("string", p.entry.source_media_start_tc);
      x.leaf("displayformat", drop_frame_rate(fps) ? "DF" : "NDF");
      rate(source_base, ntsc_of(fps));
      x.close("timecode");
      x.close("file");
    };
    auto link = [&](const std::string& id, const char* mediatype) {
      x.open("link");
      x.leaf("linkclipref", id);
      if (mediatype) x.leaf("mediatype", mediatype);
      x.close("link");
    };

    x.open("video");
    // The video track holds only clips that are not audio files. Each one links its own video and
    // audio clip items.
    x.open("track");
    for (const auto& p : placed) {
      if (!p.video) continue;
      x.open("clipitem", " id=\"" + xml_escape(p.video_id) + "\"");
      x.leaf("name", p.entry.file_name);
      x.leaf("duration", p.clip_duration);
      rate(timebase, ntsc);
      x.leaf("start", p.start);
      x.leaf("end", p.end);
      x.leaf("enabled", "TRUE");
      x.leaf("in", p.in);
      x.leaf("out", p.out);
      file_element(p);
      link(p.video_id, nullptr);
      link(p.audio_id, nullptr);
      x.close("clipitem");
    }
    x.leaf("enabled", "TRUE");
    x.leaf("locked", "FALSE");
    x.close("track");
    x.open("format");
    x.open("samplecharacteristics");
    // The sequence format is fixed at 1920x1080 with square pixels, whatever the sources are.
    x.leaf("width", 1920);
    x.leaf("height", 1080);
    x.leaf("pixelaspectratio", "square");
    rate(timebase, ntsc);
    x.open("codec");
    x.open("appspecificdata");
    x.leaf("appname", "Final Cut Pro");
    x.leaf("appmanufacturer", "Apple Inc.");
    x.open("data");
    x.line("<qtcodec/>");
    x.close("data");
    x.close("appspecificdata");
    x.close("codec");
    x.close("samplecharacteristics");
    x.close("format");
    x.close("video");

    x.open("audio");
    x.open("track");
    // The audio track holds every placed clip. A video clip refers to the file element already
    // written in the video track, which comes first; an audio-only clip defines its file here.
    for (const auto& p : placed) {
      x.open("clipitem", " id=\"" + xml_escape(p.audio_id) + "\"");
      x.leaf("name", p.entry.file_name);
      x.leaf("duration", p.clip_duration);
      rate(timebase, ntsc);
      x.leaf("start", p.start);
      x.leaf("end", p.end);
      x.leaf("in", p.in);
      x.leaf("out", p.out);
      x.leaf("enabled", "TRUE");
      if (p.video)
        x.line("<file id=\"" + xml_escape(p.file_id) + "\" />");
      else
        file_element(p);
      x.open("sourcetrack");
      x.leaf("mediatype", "audio");
      x.leaf("trackindex", 1);
      x.close("sourcetrack");
      // Only clips that also have a video item get links, tying the two items together.
      if (p.video) {
        link(p.video_id, "video");
        link(p.audio_id, nullptr);
      }
      x.close("clipitem");
    }
    x.leaf("enabled", "TRUE");
    x.leaf("locked", "FALSE");
    x.close("track");
    x.close("audio");
    x.close("media");
    x.close("sequence");
    x.close("xmeml");

    std::string error;
    if (!write_file_atomic(xml_path, x.text(), &error)) {
      QLOG_ERROR("Cannot write the XML {}: {}", xml_path, error);
      return std::nullopt;
    }
    return xml_path;
  } catch (const TimecodeError& e) {
    QLOG_ERROR("Cannot export the story to XML: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace vantrel
