#include "core/toolkit_ops/story_export.h"

#include <algorithm>
#include <cmath>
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
  std::istringstream in(text);
  std::string word, out;
  for (int i = 0; i < 4 && in >> word; ++i) out += (out.empty() ? "" : " ") + word;
  return out + "...";
}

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

FrameRate rate_from(double fps) { return frame_rate_from_json(Json(fps)); }

bool is_audio_file(const std::string& name) {
  for (const char* ending : {".wav", ".mp3", ".aac"})
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ending) == 0) return true;
  return false;
}

bool drop_frame_rate(double fps) { return fps == 29.97 || fps == 59.94; }

// The whole frames per timecode second of a rate (24 for 23.976, 30 for 29.97).
int integer_rate(double fps) { return rate_from(fps).int_rate(); }

// Frames of a record range: the duration plus one frame, at the integer rate.
long long record_frames(double seconds, double fps) {
  return static_cast<long long>((seconds + 1.0 / fps) * integer_rate(fps));
}

long long frames_at(double seconds, double fps) {
  return std::max<long long>(1, static_cast<long long>(std::nearbyint(seconds * fps)));
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
  void leaf(const std::string& tag, long long value) { leaf(tag, std::to_string(value)); }
  void line(const std::string& text) { out_ += std::string(static_cast<std::size_t>(depth_), '\t') + text + "\n"; }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
  int depth_ = 0;
};

std::string number_text(double v) {
  if (v == std::floor(v)) return std::to_string(static_cast<long long>(v));
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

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

std::optional<PreparedStoryExport> StoryUtils::prepare_export(const std::vector<StoryLinePtr>& lines,
                                                              bool use_timelines, bool export_blocks,
                                                              bool export_notes, bool add_media_paths,
                                                              int join_gaps) {
  if (lines.empty()) return std::nullopt;
  PreparedStoryExport out;
  std::optional<std::string> open_name;
  double open_end = 0;
  std::optional<std::string> run_name;
  std::optional<double> threshold;

  for (const auto& line : lines) {
    if (!line) continue;
    const std::string type = line->type().value_or("");
    if (type != "transcription_segment" && type != "video_segment") {
      if (export_notes && line->is_note()) {
        std::string note = strip_text(line->str());
        note = strip_text(note.substr(2, note.size() - 4));
        out.entries.push_back({.is_marker = true, .marker = note + " |M: Note| D:1"});
      } else {
        open_name.reset();
      }
      continue;
    }
    const std::string text = line->str();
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
    if (duration <= 0) {
      QLOG_WARNING("Skipping line \"{}\" because it's {} seconds in length.", line_start(text), duration);
      continue;
    }
    std::string media_path;
    if (add_media_paths) {
      media_path = media;
      std::error_code ec;
      if (media.empty())
        QLOG_WARNING("Media file path for {} unknown. Export will not contain file reference.", line_start(text));
      else if (!fs::is_regular_file(media, ec))
        QLOG_WARNING("Media file {} for line \"{}\" inaccessible.", media, line_start(text));
    }
    if (join_gaps > 0 && run_name != name) {
      threshold = join_gaps / *fps;
      run_name = name;
    } else if (join_gaps <= 0) {
      threshold.reset();
    }
    out.total_seconds += duration;

    const bool continues = export_blocks && open_name == name && !out.entries.empty() &&
                           !out.entries.back().is_marker &&
                           (start == open_end || (threshold && start >= open_end && start - open_end < *threshold));
    if (continues) {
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
  auto prepared = prepare_export(lines, o.use_timelines, o.export_blocks, o.export_notes, true, o.join_gaps);
  if (!prepared || prepared->entries.empty()) {
    QLOG_WARNING("Aborting. No lines to export.");
    return std::nullopt;
  }
  try {
    const FrameRate edit_rate = frame_rate_from_json(o.edit_fps);
    const double edit_fps = edit_rate.nominal();
    const Timecode edit_start(edit_rate, o.edit_start_tc.value_or("00:00:00:00"));
    std::string text = "TITLE: " + story_name + "\n";
    text += drop_frame_rate(edit_fps) ? "FCM: DROP FRAME\n\n" : "FCM: NON-DROP FRAME\n\n";

    int counter = 1;
    Timecode record_in = edit_start, record_out = edit_start;
    auto event = [&](int number, const char* track, const std::string& src_in, const std::string& src_out,
                     const std::string& comment) {
      text += fmt::format("{:03d}  AX       {}     C        {} {} {} {}\n{}\n\n", number, track, src_in, src_out,
                          record_in.str(), record_out.str(), comment);
    };
    for (const auto& entry : prepared->entries) {
      if (entry.is_marker) {
        const Timecode zero(edit_rate, "00:00:00:00");
        const std::string at = (zero + sec_to_tc(0.0, edit_fps)).str();
        event(counter, "V", at, at, entry.marker);
        ++counter;
        continue;
      }
      const FrameRate rate = rate_from(entry.source_fps);
      const Timecode media_start(rate, entry.source_media_start_tc);
      const std::string src_in = (media_start + sec_to_tc(entry.source_start_sec, rate.nominal())).str();
      const std::string src_out = (media_start + sec_to_tc(entry.source_end_sec, rate.nominal())).str();
      const double range = entry.source_end_sec - entry.source_start_sec;
      if (range <= 0) {
        QLOG_WARNING("Skipping clip {} because it's {} seconds in length.", entry.file_name, range);
        continue;
      }
      record_in = record_out;
      record_out = record_in + record_frames(range, edit_fps);
      const std::string comment = "* FROM CLIP NAME: " + entry.file_name;
      if (!is_audio_file(entry.file_name)) {
        event(counter, "V", src_in, src_out, comment);
        ++counter;
      }
      event(counter, "A", src_in, src_out, comment);
      ++counter;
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
  std::vector<StoryExportEntry> clips;
  if (prepared)
    for (const auto& e : prepared->entries)
      if (!e.is_marker) clips.push_back(e);
  if (!prepared || prepared->entries.empty()) {
    QLOG_WARNING("Aborting. No lines to export.");
    return std::nullopt;
  }
  std::function<std::optional<double>(const std::string&)> media_duration = o.media_duration;
  if (!media_duration) media_duration = [](const std::string& path) { return MediaItem(path).get_duration(); };
  try {
    const FrameRate edit_rate = frame_rate_from_json(o.edit_fps);
    const double F = edit_rate.nominal();
    const std::string timebase = drop_frame_rate(F) ? number_text(F) : std::to_string(std::llround(F));
    const auto ntsc_of = [](double fps) {
      const double r = std::round(fps * 100) / 100;
      return drop_frame_rate(fps) || r == 23.97 || r == 23.98 ? "TRUE" : "FALSE";
    };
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
      int& counter = counters[clip.file_name];
      Placed p{clip};
      p.file_id = clip.file_name + " " + std::to_string(counter);
      p.video_id = clip.file_name + " " + std::to_string(counter + 1);
      p.audio_id = clip.file_name + " " + std::to_string(counter + 2);
      counter += 3;
      p.in = frames_at(clip.source_start_sec, F);
      p.out = frames_at(clip.source_end_sec, F);
      p.start = previous_end;
      p.end = p.start + record_frames(clip.source_end_sec - clip.source_start_sec, F);
      previous_end = p.end;
      p.video = !is_audio_file(clip.file_name);
      if (!durations.count(clip.media_file_path))
        durations[clip.media_file_path] =
            clip.media_file_path.empty() ? std::nullopt : media_duration(clip.media_file_path);
      if (auto seconds = durations[clip.media_file_path]) {
        p.file_duration = std::llround(*seconds * clip.source_fps);
        p.clip_duration = std::llround(*seconds * F);
      } else {
        QLOG_ERROR("The line is not being exported correctly. Cannot get duration for {}", clip.media_file_path);
        p.file_duration = p.clip_duration = 0;
      }
      placed.push_back(std::move(p));
    }
    const long long sequence_duration = placed.empty() ? 1 : placed.back().end + 1;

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
    rate(timebase, "FALSE");
    x.leaf("in", -1);
    x.leaf("out", -1);
    x.open("timecode");
    x.leaf("string", edit_start.str());
    x.leaf("frame", edit_start.frame_number());
    x.leaf("displayformat", display);
    rate(timebase, "FALSE");
    x.close("timecode");
    x.open("media");

    auto file_element = [&](const Placed& p) {
      const double fps = p.entry.source_fps;
      const std::string source_base = std::to_string(std::llround(fps));
      x.open("file", " id=\"" + xml_escape(p.file_id) + "\" ");
      x.leaf("duration", p.file_duration);
      rate(source_base, ntsc_of(fps));
      x.leaf("name", p.entry.file_name);
      x.leaf("pathurl", "file://" + p.entry.media_file_path);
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
