/*
 * Turns the raw values of the ingest forms into settings and intervals. Form values arrive as a
 * JSON object keyed by variable name; text() and flag() read them with fallbacks for missing or
 * null keys. Times may be plain seconds, colon-separated minutes and hours, or four-field
 * timecodes. Timecodes are measured from the start timecode that the timecode_data callback
 * supplies. convert_text_to_time_intervals() applies convert_time_to_seconds() to both sides of
 * each "start - end" line, and the form converters map choices and numbers onto transcription
 * settings or a video-indexing JSON object.
 */
#include "ui/ingest_forms.h"

#include <cctype>
#include <cmath>

#include "core/logger.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel::ingest {

namespace {

// Returns an empty string when s has only the given characters, or none at all.
std::string trim(const std::string& s, const char* chars = " \t\r\n") {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Keeps empty pieces. For example, "a,,b" gives "a", "", "b", and "" gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

// Digits with at most one decimal point (or comma when allowed).
std::optional<double> decimal(const std::string& s, bool allow_comma) {
  // Both sides of the separator must be digits, but the part before it may be empty. For example,
  // ".5" gives 0.5, while "5." and "1.2.3" give nothing. A comma counts only when allowed: "1,5"
  // gives 1.5 then, and nothing otherwise.
  if (all_digits(s)) return std::stod(s);
  for (char sep : allow_comma ? std::string(".,") : std::string(".")) {
    size_t at = s.find(sep);
    if (at == std::string::npos || s.find_first_of(".,", at + 1) != std::string::npos) continue;
    std::string a = s.substr(0, at), b = s.substr(at + 1);
    if ((a.empty() || all_digits(a)) && all_digits(b) && s.find_first_of(".,") == at)
      return std::stod((a.empty() ? "0" : a) + "." + b);
  }
  return std::nullopt;
}

// A missing key and a null value both give the fallback.
Json value(const Json& vars, const char* key, const Json& fallback) {
  auto it = vars.find(key);
  return it == vars.end() || it->is_null() ? fallback : *it;
}

std::string text(const Json& vars, const char* key) {
  Json v = value(vars, key, Json(""));
  // Values that are not strings come back as their JSON text. For example, 5 gives "5".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool flag(const Json& vars, const char* key, bool fallback) {
  Json v = value(vars, key, Json(fallback));
  // A value that is not a boolean gives the fallback.
  return v.is_boolean() ? v.get<bool>() : fallback;
}

}  // namespace

std::vector<std::string> files_string_to_list(const std::string& s) {
  std::vector<std::string> out;
  if (trim(s).empty()) return out;
  // Without a comma the whole input is one file name, trimmed of whitespace and quotes. With
  // commas, each piece is trimmed and empty pieces are dropped.
  if (s.find(',') == std::string::npos) {
    out.push_back(trim(s, " \t\r\n\"'"));
    return out;
  }
  for (const auto& piece : split(s, ',')) {
    std::string p = trim(piece, " \t\r\n\"'");
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

std::optional<double> convert_time_to_seconds(const std::string& raw, const TimecodeData& timecode_data,
                                              const InvalidTimecode& on_invalid_timecode) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  if (s.find(':') != std::string::npos) {
    auto parts = split(s, ':');
    if (parts.size() > 4) return 0.0;
    // Exactly four fields are read as a timecode, which needs the frame rate and start timecode
    // from timecode_data.
    if (parts.size() == 4) {
      if (!timecode_data) {
        QLOG_ERROR(
            "Cannot convert timecode to seconds - unable to determine framerate or start timecode without a "
            "transcription file path.");
        return std::nullopt;
      }
      auto data = timecode_data();
      if (!data) return std::nullopt;
      try {
        // A field past its range is a typing error, not a carry into the next field.
        const Json& rate_json = data->first;
        // The frame rate may be stored as a string or as a number.
        const int int_rate = rate_json.is_string() ? FrameRate(rate_json.get<std::string>()).int_rate()
                                                   : FrameRate(rate_json.get<double>()).int_rate();
        auto field = [&](std::size_t i) { return std::stoll(trim(parts[i])); };
        // The first field is not checked. For example, at 25 fps "00:01:60:00" and "00:00:00:25"
        // both fail here.
        if (field(1) > 59 || field(2) > 59 || field(3) >= int_rate) throw TimecodeError("field out of range");
        const Json& fps = data->first;
        std::string start = data->second.is_string() ? data->second.get<std::string>() : "00:00:00:00";
        Timecode value = fps.is_string() ? Timecode(FrameRate(fps.get<std::string>()), s)
                                         : Timecode(FrameRate(fps.get<double>()), s);
        Timecode origin = fps.is_string() ? Timecode(FrameRate(fps.get<std::string>()), start)
                                          : Timecode(FrameRate(fps.get<double>()), start);
        // The result is measured from the start timecode, which defaults to "00:00:00:00" when
        // none is stored as a string.
        return value.seconds() - origin.seconds();
      } catch (const std::exception& e) {
        QLOG_WARNING("The timecode \"{}\" you entered is invalid. Please try again.", s);
        if (on_invalid_timecode) on_invalid_timecode(s);
        return std::nullopt;
      }
    }
    // Two or three fields are read as minutes or hours, and only the last field may have a decimal
    // point. For example, "1:30" gives 90, and "1:02:03.5" gives (1×60+2)×60+3.5 = 3723.5.
    double total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string p = trim(parts[i]);
      bool last = i + 1 == parts.size();
      std::optional<double> v = last ? decimal(p, false) : (all_digits(p) ? std::optional(std::stod(p)) : std::nullopt);
      if (!v) return std::nullopt;
      total = total * 60 + *v;
    }
    return total;
  }
  // Without a colon the value is seconds, and a decimal comma is accepted here.
  return decimal(s, true);
}

std::optional<Json> convert_text_to_time_intervals(const std::string& text, const TimecodeData& timecode_data,
                                                   std::string* bad_line, const InvalidTimecode& on_invalid_timecode) {
  // Empty text gives true rather than a list of intervals.
  if (trim(text).empty()) return Json(true);
  Json intervals = Json::array();
  for (const auto& raw_line : split(text, '\n')) {
    std::string line = trim(raw_line);
    if (line.empty()) continue;
    // A line must split on '-' into exactly two sides.
    auto sides = split(line, '-');
    std::optional<double> start, end;
    if (sides.size() == 2) {
      start = convert_time_to_seconds(sides[0], timecode_data, on_invalid_timecode);
      // The end is converted only when the start succeeded, so a line with a bad start reports
      // just one invalid timecode.
      if (start) end = convert_time_to_seconds(sides[1], timecode_data, on_invalid_timecode);
    }
    // The first bad line stops the conversion, and bad_line receives that line.
    if (!start || !end) {
      if (bad_line) *bad_line = line;
      return std::nullopt;
    }
    // Whole numbers are stored as JSON integers. For example, "1:00 - 1:30.5" gives [60, 90.5].
    auto number = [](double v) { return v == std::floor(v) ? Json(static_cast<long long>(v)) : Json(v); };
    intervals.push_back(Json::array({number(*start), number(*end)}));
  }
  return intervals;
}

std::optional<TranscriptionForm> form_to_transcription_settings(const Json& a, const Json& analysis,
                                                                const CallOptions& call, const SettingReader& setting) {
  // A missing or null enabled flag counts as enabled. Only an explicit false gives no form.
  if (!flag(a, "transcription_enabled_var", true)) return std::nullopt;
  TranscriptionForm form;
  TranscriptionSettings& s = form.settings;
  s.timeline_name = call.timeline_name;
  s.project_name = call.project_name;
  s.transcription_file_path = call.transcription_file_path;
  s.call_fields_stored = true;
  s.retranscribe = call.retranscribe;
  s.transcription_task = text(a, "transcription_task_var");
  s.model_name = text(a, "model_name_var");
  s.device = text(a, "device_var");
  // Stored only where it differs from the app setting the form started from.
  if (const std::string precision = text(a, "whisper_compute_precision_var");
      !precision.empty() && Json(precision) != setting("compute_precision", Json("auto")))
    s.whisper_compute_precision = precision;
  s.pre_detect_speech = flag(a, "pre_detect_speech_var", false);
  s.transcription_speaker_detection = flag(a, "transcription_speaker_detection_var", true);
  if (s.transcription_speaker_detection) {
    Json stored = setting("transcription_speaker_detection_threshold", Json(0.3));
    // A threshold must be greater than 0 and at most 1. For example, "1.5", "0" or text that is
    // not a number falls back to the stored setting, which itself defaults to 0.3, and leaves it
    // unset when that setting is not a number.
    std::optional<double> threshold = decimal(trim(text(a, "transcription_speaker_detection_threshold_var")), false);
    if (!threshold || *threshold <= 0 || *threshold > 1) {
      QLOG_WARNING("The speaker detection threshold must be between 0 and 1. Using default value {}.", stored.dump());
      threshold = stored.is_number() ? std::optional(stored.get<double>()) : std::nullopt;
    }
    s.transcription_speaker_detection_threshold = threshold;
  }
  // Read as the job reads a stored limit; past 1e12 no line is that long.
  std::optional<long long> limit;
  if (auto number = json_to_number(Json(text(a, "max_per_line_var"))); number && std::fabs(*number) <= 1e12)
    limit = static_cast<long long>(*number);
  // The same limit goes to words only when the unit is "words". Any other unit value sets the
  // character limit.
  if (text(a, "max_per_line_unit_var") == "words") {
    s.max_per_line_unit = LineLimitUnit::words;
    s.max_words_per_segment = limit;
  } else {
    s.max_chars_per_segment = limit;
  }
  s.split_on_punctuation_marks = flag(a, "split_on_punctuation_var", true);
  s.prevent_short_gaps = json_to_number(Json(text(a, "prevent_gaps_shorter_than_var")));
  form.time_intervals = text(a, "time_intervals_var");
  form.excluded_time_intervals = text(a, "excluded_time_intervals_var");
  s.keep_whisper_debug_info = flag(a, "keep_whisper_debug_info_var", false);
  s.whisper_options.language = text(a, "source_language_var");
  s.whisper_options.initial_prompt = text(a, "initial_prompt_var");
  s.whisper_options.word_timestamps = flag(a, "word_timestamps_var", false);
  s.transcription_group_questions = flag(analysis, "group_questions_var", false);
  return form;
}

// A missing or null enabled flag counts as enabled, as for transcription.
std::optional<Json> form_to_video_indexing_settings(const Json& v, const CallOptions& call) {
  if (!flag(v, "video_indexing_enabled_var", true)) return std::nullopt;
  // Call fields that are absent become JSON null.
  auto opt = [](const std::optional<std::string>& x) { return x ? Json(*x) : Json(nullptr); };
  std::string attention = text(v, "video_indexing_attention_type_var");
  std::string frequency = text(v, "scene_detection_expected_frequency_var");
  std::string every = trim(text(v, "scene_detection_content_analysis_var"));
  Json s = Json::object();
  s["queue_id"] = opt(call.queue_id);
  s["timeline_name"] = opt(call.timeline_name);
  s["project_name"] = opt(call.project_name);
  s["transcription_file_path"] = opt(call.transcription_file_path);
  s["video_file_path"] = nullptr;
  // Any frame choice other than "the first frame" sets prefer_sharp. Attention "details" gives a
  // patch divider of 3.9, "big picture" gives 1.0, and anything else gives 1.9.
  s["indexing_options"] = Json{
      {"prefer_sharp", text(v, "video_indexing_index_candidate_var") != "the first frame"},
      {"skip_color_blocks", flag(v, "video_indexing_skip_color_blocks_var", true)},
      {"skip_similar_neighbors", flag(v, "video_indexing_skip_similar_neighbors_var", true)},
      {"patch_divider", attention == "details" ? 3.9 : attention == "big picture" ? 1.0 : 1.9},
  };
  // Content analysis runs every 40 frames unless the entry is all digits. Expected frequency "low"
  // gives a jump every 40 frames, "high" every 10, and anything else every 20.
  s["detection_options"] = Json{
      {"content_analysis_every", all_digits(every) ? std::stoi(every) : 40},
      {"jump_every_frames", frequency == "low" ? 40 : frequency == "high" ? 10 : 20},
  };
  return s;
}

}  // namespace vantrel::ingest
