/*
 * Probes media files by running ffprobe, or `ffmpeg -i` when no ffprobe sits beside FFmpeg, and
 * turns the output into a ProbeResult: container duration, the first timecode found and the
 * details of each audio and video stream. probe() is the one entry point. It checks that the file
 * exists, looks in a process-wide cache keyed by tool, path, size and modification time, runs the
 * tool, and caches the outcome unless the tool failed to run to its end. The MediaItem queries
 * each pick the first non-cover stream of the kind they need, and log and return absent or false
 * when probing fails.
 */
#include "core/toolkit_ops/media.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ffmpeg_discovery.h"
#include "core/logger.h"
#include "core/subprocess.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// A run that hits this limit is killed and reported as transient, so it is not cached.
constexpr auto kProbeTimeout = std::chrono::seconds(60);

// Matched case-sensitively against the end of the whole path, and video endings are checked first.
constexpr std::array<std::string_view, 9> kVideoEndings = {
    ".mp4", ".mov", ".avi", ".mkv", ".webm", ".wmv", ".flv", ".vob", ".ogv"};
constexpr std::array<std::string_view, 6> kAudioEndings = {".mp3", ".wav", ".ogg",
                                                           ".wma", ".aac", ".flac"};

// Each optional field is absent when the tool did not report it or its text did not parse.
struct StreamInfo {
  bool audio = false;  // otherwise video
  bool attached_pic = false;
  std::optional<double> duration;
  std::optional<long long> frames;
  std::optional<double> fps;
  std::optional<int> sample_rate;
};

struct ProbeResult {
  std::optional<double> duration;
  std::vector<StreamInfo> streams;
  // The container's timecode tag, else the first stream's (video or timecode track).
  std::optional<std::string> timecode;

  // Cover pictures of audio files are not a usable video stream.
  const StreamInfo* first(bool audio) const {
    // Streams are scanned in the order the tool listed them; nullptr when none qualifies.
    for (const auto& s : streams)
      if (s.audio == audio && !s.attached_pic) return &s;
    return nullptr;
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The whole trimmed text must parse: " 12.5 " gives 12.5, but "12.5s", "N/A", "inf" and "" give
// absent.
std::optional<double> to_number(std::string_view s) {
  s = trim(s);
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// "25/1" or "29.97"; "0/0" means unknown.
std::optional<double> to_rate(std::string_view s) {
  // "30000/1001" gives about 29.97; "0/0" and a zero or negative numerator give absent.
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    auto num = to_number(s.substr(0, slash));
    auto den = to_number(s.substr(slash + 1));
    if (!num || !den || *den == 0 || *num <= 0) return std::nullopt;
    return *num / *den;
  }
  auto value = to_number(s);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// ffprobe's JSON writes most numbers as strings such as "12.345000", so both forms are accepted.
std::optional<double> json_number(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return to_number(it->get<std::string>());
  return std::nullopt;
}

// FFmpeg reads "file:" URLs literally, so names that start with "-", hold ":"
// or are a lone "-" (standard input) cannot be taken for options or protocols.
std::string input_url(const std::string& path) { return "file:" + path; }

// Trimming first keeps a trailing newline from making the last line empty.
std::string last_line(std::string_view text) {
  text = trim(text);
  auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

// Replaces the first "ffmpeg" in the executable's file name: "ffmpeg-6" becomes "ffprobe-6". A
// bare name is searched on PATH; otherwise the sibling must be executable or the result is empty.
// An empty result makes probe fall back to ffmpeg.
std::string ffprobe_binary() {
  fs::path ffmpeg(ffmpeg_binary());
  std::string name = ffmpeg.filename().string();
  auto pos = name.find("ffmpeg");
  name = pos == std::string::npos ? std::string("ffprobe") : name.replace(pos, 6, "ffprobe");
  if (!ffmpeg.has_parent_path()) return find_on_path(name);
  fs::path sibling = ffmpeg.parent_path() / name;
  return ::access(sibling.c_str(), X_OK) == 0 ? sibling.string() : std::string();
}

// transient: the tool did not run to its end, so asking again may succeed.
std::optional<ProbeResult> probe_with_ffprobe(const std::string& ffprobe, const std::string& path,
                                              std::string* error, bool* transient) {
  ProcessOptions opts;
  opts.timeout = kProbeTimeout;
  // Only the fields we read: tags and the file name may hold text that is not valid UTF-8.
  ProcessResult r = run_process(
      {ffprobe, "-v", "error", "-print_format", "json", "-show_entries",
       "format=duration:format_tags=timecode:"
       "stream=codec_type,duration,nb_frames,avg_frame_rate,r_frame_rate,sample_rate:"
       "stream_tags=timecode:stream_disposition=attached_pic",
       input_url(path)},
      opts);
  *transient = !r.started || r.killed;
  if (!r.started) {
    *error = "ffprobe could not be started: " + r.error;
    return std::nullopt;
  }
  if (r.killed) {
    *error = "ffprobe did not finish in time";
    return std::nullopt;
  }
  // The tool ran to its end, so this failure is not transient. The reason is the last stderr line,
  // else the exit code.
  if (r.exit_code != 0) {
    std::string reason = last_line(r.err);
    *error = reason.empty() ? "ffprobe failed with exit code " + std::to_string(r.exit_code) : reason;
    return std::nullopt;
  }
  // Parses without throwing; invalid text yields a discarded value instead.
  Json doc = Json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "ffprobe gave unreadable output";
    return std::nullopt;
  }

  ProbeResult result;
  // Keeps only the first non-blank timecode. The format object is checked before the streams, so a
  // container tag wins. Each stream object is checked before the type filter, so a data or
  // timecode track can supply it.
  auto timecode_tag = [&result](const Json& object) {
    if (result.timecode) return;
    auto tags = object.find("tags");
    if (tags == object.end() || !tags->is_object()) return;
    if (auto tc = tags->find("timecode"); tc != tags->end() && tc->is_string() && !trim(tc->get<std::string>()).empty())
      result.timecode = std::string(trim(tc->get<std::string>()));
  };
  if (auto format = doc.find("format"); format != doc.end() && format->is_object()) {
    result.duration = json_number(*format, "duration");
    timecode_tag(*format);
  }
  if (auto streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      if (!s.is_object()) continue;
      timecode_tag(s);
      std::string type = s.value("codec_type", "");
      if (type != "audio" && type != "video") continue;
      StreamInfo info;
      info.audio = type == "audio";
      info.duration = json_number(s, "duration");
      // Negative counts are dropped and fractional ones truncated.
      if (auto n = json_number(s, "nb_frames"); n && *n >= 0) info.frames = static_cast<long long>(*n);
      // avg_frame_rate is preferred; r_frame_rate is used only when the average is missing or
      // unusable, such as "0/0".
      for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
        if (info.fps) break;
        if (auto it = s.find(key); it != s.end() && it->is_string()) info.fps = to_rate(it->get<std::string>());
      }
      if (auto rate = json_number(s, "sample_rate"); rate && *rate > 0)
        info.sample_rate = static_cast<int>(*rate);
      // A nonzero attached_pic disposition marks cover art, which first() skips.
      if (auto d = s.find("disposition"); d != s.end() && d->is_object())
        info.attached_pic = json_number(*d, "attached_pic").value_or(0) != 0;
      result.streams.push_back(info);
    }
  }
  return result;
}

// "00:01:02.50" -> 62.5
std::optional<double> parse_clock(std::string_view s) {
  s = trim(s);
  auto c1 = s.find(':');
  auto c2 = c1 == std::string_view::npos ? c1 : s.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto h = to_number(s.substr(0, c1));
  auto m = to_number(s.substr(c1 + 1, c2 - c1 - 1));
  auto sec = to_number(s.substr(c2 + 1));
  if (!h || !m || !sec) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

// The number right before a unit such as " Hz" or " fps".
std::optional<double> number_before(std::string_view line, std::string_view unit) {
  // Only the unit's first occurrence is used, scanning back over digits and dots: "48000 Hz" gives
  // 48000 and "29.97 fps" gives 29.97. A unit with no digits before it gives absent.
  auto pos = line.find(unit);
  if (pos == std::string_view::npos) return std::nullopt;
  auto start = pos;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.'))
    --start;
  return to_number(line.substr(start, pos - start));
}

// Reads the stream listing that "ffmpeg -i" prints when it is given no output.
std::optional<ProbeResult> probe_with_ffmpeg(const std::string& path, std::string* error, bool* transient) {
  // The exit code is not checked. Success is judged by finding the marker line in stderr, where
  // the listing is printed.
  ProcessOptions opts;
  opts.capture_stdout = false;
  opts.timeout = kProbeTimeout;
  const std::string url = input_url(path);
  ProcessResult r = run_process({ffmpeg_binary(), "-hide_banner", "-i", url}, opts);
  *transient = !r.started || r.killed;
  if (!r.started) {
    *error = "ffmpeg could not be started: " + r.error;
    return std::nullopt;
  }
  if (r.killed) {
    *error = "ffmpeg did not finish in time";
    return std::nullopt;
  }
  // Start after the line that names the file, so a file name can never be read as stream details.
  const std::string marker = "from '" + url + "':";
  auto begin = r.err.find(marker);
  if (begin == std::string::npos) {
    std::string reason = last_line(r.err);
    *error = reason.empty() ? "ffmpeg could not read the file" : reason;
    return std::nullopt;
  }

  ProbeResult result;
  std::string_view rest = std::string_view(r.err).substr(begin + marker.size());
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only a key that trims to exactly "timecode" counts, and the first value found is kept.
    if (line.rfind("timecode", 0) == 0) {
      // "timecode        : 01:00:00:00" in the container's or a stream's metadata.
      auto colon = line.find(':');
      std::string_view value = colon == line.npos ? std::string_view() : trim(line.substr(colon + 1));
      if (!result.timecode && !value.empty() && trim(line.substr(0, colon)) == "timecode")
        result.timecode = std::string(value);
    } else if (line.rfind("Duration:", 0) == 0) {
      // "Duration: 00:01:02.50, start: 0.000000, ..." gives the text after the 9-character label
      // up to the first comma; "N/A" leaves the duration absent.
      auto comma = line.find(',');
      result.duration = parse_clock(line.substr(9, comma == std::string_view::npos ? line.npos : comma - 9));
    } else if (line.rfind("Stream #", 0) == 0) {
      auto video = line.find(": Video: ");
      auto audio = line.find(": Audio: ");
      if (video == line.npos && audio == line.npos) continue;
      StreamInfo info;
      // A missing label is npos, so whichever label comes first on the line decides; a line with
      // only an Audio label is audio.
      info.audio = audio < video;
      if (info.audio) {
        if (auto hz = number_before(line, " Hz"); hz && *hz > 0) info.sample_rate = static_cast<int>(*hz);
      } else {
        info.fps = number_before(line, " fps");
        if (!info.fps) info.fps = number_before(line, " tbr");
        info.attached_pic = line.find("(attached pic)") != line.npos;
      }
      result.streams.push_back(info);
    } else if (line.rfind("Input #", 0) == 0 || line.rfind("At least one output", 0) == 0) {
      break;
    }
  }
  return result;
}

// Callers ask several questions about one file in a row (audio? video?
// duration?) and every FFmpeg start is slow, so recent results are kept, keyed
// by the tool and the file's size and modification time: a changed file is probed again.
class ProbeCache {
 public:
  // A failure is stored as an absent result with its error, so a lasting failure is not probed
  // again until the file changes.
  struct Entry {
    std::string key;
    std::optional<ProbeResult> result;
    std::string error;
  };

  // A linear scan over at most kCapacity entries. It returns a copy, so the caller uses it after
  // the lock is released.
  std::optional<Entry> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.key == key) return e;
    return std::nullopt;
  }

  void store(Entry entry) {
    std::lock_guard lock(mutex_);
    // Evicts in insertion order: a cache hit does not renew an entry.
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    entries_.push_back(std::move(entry));
  }

 private:
  static constexpr std::size_t kCapacity = 64;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

// Absent when size or modification time cannot be read; probe then runs uncached.
std::optional<std::string> cache_key(const std::string& tool, const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return tool + '\n' + path + '\n' + std::to_string(size) + '\n' +
         std::to_string(mtime.time_since_epoch().count());
}

// On success *error holds the stored error text, which is empty for a successful probe.
std::optional<ProbeResult> probe(const std::string& path, std::string* error) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    *error = "No such file: " + path;
    return std::nullopt;
  }
  const std::string ffprobe = ffprobe_binary();
  // The tool is part of the key, so a result from one tool is not reused for the other.
  const auto key = cache_key(ffprobe.empty() ? ffmpeg_binary() : ffprobe, path);
  if (key) {
    if (auto hit = probe_cache().find(*key)) {
      *error = hit->error;
      return hit->result;
    }
  }
  bool transient = false;
  auto result = ffprobe.empty() ? probe_with_ffmpeg(path, error, &transient)
                                : probe_with_ffprobe(ffprobe, path, error, &transient);
  // Transient failures (not started, timed out) are left uncached so the next call tries again.
  if (key && !transient) probe_cache().store({*key, result, *error});
  return result;
}

// The container's duration is preferred over the stream's.
std::optional<double> stream_duration(const ProbeResult& probe, const StreamInfo& stream) {
  if (probe.duration) return probe.duration;
  return stream.duration;
}

// A positive nb_frames wins. Otherwise duration times fps, with the stream's own duration
// preferred here: 10 s at 25 fps gives 250. Without both, the possibly zero nb_frames is returned.
std::optional<long long> frame_count(const ProbeResult& probe, const StreamInfo& stream) {
  if (stream.frames && *stream.frames > 0) return stream.frames;
  auto duration = stream.duration ? stream.duration : probe.duration;
  if (!duration || !stream.fps) return stream.frames;
  return static_cast<long long>(*duration * *stream.fps);
}

// Rates a camera or an editing application writes: a measured rate close to
// one of them is that rate (variable-rate phone video averages 29.98 and the like).
constexpr std::array<double, 11> kStandardRates = {23.976, 24, 25, 29.97, 30, 47.952, 48, 50, 59.94, 60, 120};

// Rejects non-finite rates and rates of 0 or less or above 1000. The first standard rate within
// 0.02, in list order, replaces the measured one, so 29.98 becomes 29.97 rather than 30. Whole
// results become integers (25.0 gives 25); others round to three decimals (12.3456 gives 12.346).
std::optional<Json> rate_json(double rate) {
  if (!std::isfinite(rate) || rate <= 0 || rate > 1000) return std::nullopt;
  for (double standard : kStandardRates)
    if (std::abs(rate - standard) < 0.02) {
      rate = standard;
      break;
    }
  if (std::abs(rate - std::round(rate)) < 1e-6) return Json(static_cast<int>(std::lround(rate)));
  return Json(std::round(rate * 1000) / 1000);
}

}  // namespace

// name_ reads path_, not the parameter, because the parameter has already been moved into path_.
MediaItem::MediaItem(std::string path)
    : path_(std::move(path)), name_(fs::path(path_).filename().string()), type_(type_for_path(path_)) {}

// "a.mp4" gives "video"; "clip.MOV" gives absent.
std::optional<std::string> MediaItem::type_for_path(const std::string& path) {
  for (auto ending : kVideoEndings)
    if (ends_with(path, ending)) return "video";
  for (auto ending : kAudioEndings)
    if (ends_with(path, ending)) return "audio";
  return std::nullopt;
}

// duration_ changes only on success; a failed read keeps any earlier value.
std::optional<double> MediaItem::get_duration() {
  if (!type_) return std::nullopt;
  const bool audio = *type_ == "audio";
  std::string error;
  auto result = probe(path_, &error);
  if (result) {
    if (const StreamInfo* stream = result->first(audio)) {
      if (auto duration = stream_duration(*result, *stream)) {
        duration_ = duration;
        return duration_;
      }
      error = "no duration reported for " + path_;
    } else {
      error = std::string("no ") + (audio ? "audio" : "video") + " stream in " + path_;
    }
  }
  QLOG_ERROR("The duration of the media item could not be determined.\n{}", error);
  return std::nullopt;
}

bool MediaItem::has_audio(const std::string& path) {
  std::string error;
  auto result = probe(path, &error);
  if (!result) {
    QLOG_WARNING("Cannot probe {} for audio: {}", path, error);
    return false;
  }
  const StreamInfo* stream = result->first(true);
  if (!stream) return false;
  // Unlike stream_duration, the stream's own duration is preferred here; a zero-length stream
  // counts as no audio.
  auto duration = stream->duration ? stream->duration : result->duration;
  return duration && *duration > 0;
}

bool MediaItem::has_video(const std::string& path) {
  std::string error;
  auto result = probe(path, &error);
  if (!result) {
    QLOG_WARNING("Cannot probe {} for video: {}", path, error);
    return false;
  }
  const StreamInfo* stream = result->first(false);
  if (!stream) return false;
  // Cover pictures were already excluded by first(false).
  auto frames = frame_count(*result, *stream);
  return frames && *frames > 0;
}

MediaTimecode MediaItem::get_timecode(const std::string& path) {
  MediaTimecode out;
  std::string error;
  auto result = probe(path, &error);
  if (!result) {
    QLOG_WARNING("Cannot read the timecode of {}: {}", path, error);
    return out;
  }
  // The start timecode is filled even when the file has no video stream.
  if (const StreamInfo* video = result->first(false); video && video->fps) out.fps = rate_json(*video->fps);
  out.start_tc = result->timecode;
  return out;
}

std::optional<int> MediaItem::get_audio_sample_rate(const std::string& path) {
  std::string error;
  auto result = probe(path, &error);
  if (!result) {
    QLOG_WARNING("Cannot read the audio sample rate of {}: {}", path, error);
    return std::nullopt;
  }
  // Takes the first audio stream that reports a rate, which may skip an earlier stream without
  // one.
  for (const auto& stream : result->streams)
    if (stream.audio && stream.sample_rate) return stream.sample_rate;
  return std::nullopt;
}

}  // namespace vantrel
