/*
 * Reads a stored transcription settings record into TranscriptionSettings and writes it back in
 * the same shape. Reading is lenient: each field goes through a helper for its kind, a missing or
 * null key keeps the default, and a value of the wrong kind is logged as a warning and also keeps
 * the default, so one bad field never stops the rest. Writing mirrors the reader: line limits and
 * prevent_short_gaps become decimal text with "" for off, intervals become true or a list of
 * pairs, and most optional fields are written only when set.
 */
#include "core/toolkit_ops/transcription_settings.h"

#include <cmath>

#include "core/logger.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel {

namespace {

// Missing and null fields are simply absent.
const Json* field(const Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return nullptr;
  return &*it;
}

void wrong_kind(const std::string& key, const Json& value, const std::string& fallback) {
  QLOG_WARNING("Transcription setting {} has a value of the wrong kind ({}); using {} instead.", key,
               dump_json_short(value), fallback);
}

void read(const Json& fields, const char* key, std::string& out) {
  // A value of the wrong kind leaves out unchanged, and the fallback named in the warning is that
  // current value.
  if (const Json* v = field(fields, key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      wrong_kind(key, *v, "\"" + out + "\"");
  }
}

void read(const Json& fields, const char* key, std::optional<std::string>& out) {
  if (const Json* v = field(fields, key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      wrong_kind(key, *v, "none");
  }
}

void read(const Json& fields, const char* key, bool& out) {
  if (const Json* v = field(fields, key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      wrong_kind(key, *v, out ? "true" : "false");
  }
}

void read(const Json& fields, const char* key, std::optional<bool>& out) {
  if (const Json* v = field(fields, key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      wrong_kind(key, *v, "the default");
  }
}

// A number (never text): its stored kind is a number.
void read_number(const Json& fields, const char* key, std::optional<double>& out) {
  if (const Json* v = field(fields, key)) {
    // Only the number kinds are accepted, so text such as "0.5" is refused here even though
    // read_decimal would accept it.
    auto number = v->is_number() ? json_to_number(*v) : std::nullopt;
    if (number)
      out = number;
    else
      wrong_kind(key, *v, "the default");
  }
}

void read_whole(const Json& fields, const char* key, std::optional<long long>& out) {
  if (const Json* v = field(fields, key)) {
    // Only the integer kinds pass, so 4.0 stored as a float is refused and the default is kept.
    if (v->is_number_integer())
      out = v->get<long long>();
    else
      wrong_kind(key, *v, "the default");
  }
}

// A number or decimal text, stored as text; empty text is off.
std::optional<double> read_decimal(const Json& fields, const char* key) {
  const Json* v = field(fields, key);
  // Blank or whitespace-only text means the setting is off and raises no warning, so both " " and
  // "" read as absent.
  if (!v || (v->is_string() && strip_text(v->get<std::string>()).empty())) return std::nullopt;
  auto number = json_to_number(*v);
  // Text that isn't a number, such as "abc", is logged and treated as off.
  if (!number) wrong_kind(key, *v, "none");
  return number;
}

std::optional<long long> read_limit(const Json& fields, const char* key) {
  auto number = read_decimal(fields, key);
  // Past this no line is that long; the cast must stay defined.
  if (!number || std::fabs(*number) > 1e12) return std::nullopt;
  // The cast drops the fraction toward zero, so "12.7" gives 12 and -3.5 gives -3.
  return static_cast<long long>(*number);
}

// Pairs of numbers (or numeric text); true or an empty list is the whole file.
std::optional<TranscriptionSettings::Intervals> read_intervals(const Json& fields, const char* key) {
  const Json* v = field(fields, key);
  // true, the form written for the whole file, reads back as no intervals.
  if (!v || *v == Json(true)) return std::nullopt;
  if (!v->is_array()) {
    wrong_kind(key, *v, "the whole file");
    return std::nullopt;
  }
  return intervals_from_json(*v);
}

WhisperOptions read_whisper_options(const Json& fields) {
  WhisperOptions o;
  const Json* v = field(fields, "whisper_options");
  // Each option is read on its own, so a bad beam_size leaves the other options intact.
  if (!v) return o;
  if (!v->is_object()) {
    wrong_kind("whisper_options", *v, "the decoder defaults");
    return o;
  }
  read(*v, "language", o.language);
  read(*v, "initial_prompt", o.initial_prompt);
  read(*v, "word_timestamps", o.word_timestamps);
  read_whole(*v, "beam_size", o.beam_size);
  read_whole(*v, "best_of", o.best_of);
  read_number(*v, "temperature", o.temperature);
  read_number(*v, "compression_ratio_threshold", o.compression_ratio_threshold);
  read_number(*v, "logprob_threshold", o.logprob_threshold);
  read_number(*v, "no_speech_threshold", o.no_speech_threshold);
  read(*v, "prompt", o.prompt);
  read_number(*v, "hallucination_silence_threshold", o.hallucination_silence_threshold);
  return o;
}

// Whole seconds stay whole numbers, as the form writes them.
Json seconds_json(double value) {
  // 12.0 is written as 12 and 12.5 stays 12.5. The 1e15 bound keeps the cast within long long.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return Json(static_cast<long long>(value));
  return Json(value);
}

Json intervals_json(const std::optional<TranscriptionSettings::Intervals>& intervals) {
  // Absent intervals are written as true, which read_intervals turns back into none.
  if (!intervals) return Json(true);
  Json out = Json::array();
  for (const auto& [start, end] : *intervals) out.push_back(Json::array({seconds_json(start), seconds_json(end)}));
  return out;
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json whisper_options_json(const WhisperOptions& o) {
  Json out = Json::object();
  auto put = [&out](const char* key, const auto& value) {
    // Only options that are set are written, so an unset option reads back as unset.
    if (value) out[key] = *value;
  };
  put("language", o.language);
  put("initial_prompt", o.initial_prompt);
  put("word_timestamps", o.word_timestamps);
  put("beam_size", o.beam_size);
  put("best_of", o.best_of);
  put("temperature", o.temperature);
  put("compression_ratio_threshold", o.compression_ratio_threshold);
  put("logprob_threshold", o.logprob_threshold);
  put("no_speech_threshold", o.no_speech_threshold);
  put("prompt", o.prompt);
  put("hallucination_silence_threshold", o.hallucination_silence_threshold);
  return out;
}

}  // namespace

std::string TranscriptionSettings::media_path() const {
  // The audio path wins when it is set and non-empty; otherwise the source path is used, or ""
  // when neither exists.
  if (audio_file_path && !audio_file_path->empty()) return *audio_file_path;
  return source_file_path.value_or("");
}

Json TranscriptionSettings::to_json() const {
  Json j = Json::object();
  for (const auto& [key, value] : {std::pair{"timeline_name", &timeline_name}, std::pair{"project_name", &project_name},
                                   std::pair{"transcription_file_path", &transcription_file_path}})
    if (*value || call_fields_stored) j[key] = optional_json(*value);
  j["retranscribe"] = retranscribe;
  if (audio_file_path) j["audio_file_path"] = *audio_file_path;
  if (transcription_task) j["transcription_task"] = *transcription_task;
  if (whisper_compute_precision) j["whisper_compute_precision"] = *whisper_compute_precision;
  j["model_name"] = model_name;
  j["device"] = device;
  j["pre_detect_speech"] = pre_detect_speech;
  j["transcription_speaker_detection"] = transcription_speaker_detection;
  if (transcription_speaker_detection_threshold)
    j["transcription_speaker_detection_threshold"] = *transcription_speaker_detection_threshold;
  auto limit_text = [](const std::optional<long long>& limit) { return limit ? std::to_string(*limit) : ""; };
  if (max_words_per_segment) j["max_words_per_segment"] = limit_text(max_words_per_segment);
  if (max_chars_per_segment) j["max_chars_per_segment"] = limit_text(max_chars_per_segment);
  // With no limit set, an empty value under the key of the chosen unit keeps that unit: the words
  // unit writes {"max_words_per_segment": ""}, which from_json reads back as no limit with the
  // words unit.
  if (!max_words_per_segment && !max_chars_per_segment)
    j[max_per_line_unit == LineLimitUnit::words ? "max_words_per_segment" : "max_chars_per_segment"] = "";
  j["split_on_punctuation_marks"] = split_on_punctuation_marks;
  // "" means off, and read_decimal reads it back as absent.
  j["prevent_short_gaps"] = prevent_short_gaps ? fmt::format("{}", *prevent_short_gaps) : "";
  j["time_intervals"] = intervals_json(time_intervals);
  j["excluded_time_intervals"] = intervals_json(excluded_time_intervals);
  j["keep_whisper_debug_info"] = keep_whisper_debug_info;
  j["whisper_options"] = whisper_options_json(whisper_options);
  j["transcription_group_questions"] = transcription_group_questions;
  if (name) j["name"] = *name;
  if (task) j["task"] = *task;
  if (source_file_path) j["source_file_path"] = *source_file_path;
  if (target_dir) j["target_dir"] = *target_dir;
  if (overwrite) j["overwrite"] = *overwrite;
  if (post_remove_word_timestamps) j["post_remove_word_timestamps"] = *post_remove_word_timestamps;
  if (!video_indexing_queue_ids.empty()) j["video_indexing_queue_ids"] = video_indexing_queue_ids;
  return j;
}

TranscriptionSettings TranscriptionSettings::from_json(const Json& fields) {
  TranscriptionSettings s;
  if (!fields.is_object()) {
    // A null record gives the defaults quietly, while any other non-object is logged first.
    if (!fields.is_null()) wrong_kind("record", fields, "the defaults");
    return s;
  }
  // All three keys must be present, even as null, for the unset call fields to be written back.
  s.call_fields_stored = fields.contains("timeline_name") && fields.contains("project_name") &&
                         fields.contains("transcription_file_path");
  read(fields, "timeline_name", s.timeline_name);
  read(fields, "project_name", s.project_name);
  read(fields, "transcription_file_path", s.transcription_file_path);
  read(fields, "retranscribe", s.retranscribe);
  read(fields, "audio_file_path", s.audio_file_path);
  read(fields, "transcription_task", s.transcription_task);
  read(fields, "whisper_compute_precision", s.whisper_compute_precision);
  read(fields, "model_name", s.model_name);
  read(fields, "device", s.device);
  read(fields, "pre_detect_speech", s.pre_detect_speech);
  read(fields, "transcription_speaker_detection", s.transcription_speaker_detection);
  read_number(fields, "transcription_speaker_detection_threshold", s.transcription_speaker_detection_threshold);
  s.max_words_per_segment = read_limit(fields, "max_words_per_segment");
  s.max_chars_per_segment = read_limit(fields, "max_chars_per_segment");
  // The words unit is chosen only when the words key is present and the chars key is absent; every
  // other combination keeps the default unit.
  if (fields.contains("max_words_per_segment") && !fields.contains("max_chars_per_segment"))
    s.max_per_line_unit = LineLimitUnit::words;
  read(fields, "split_on_punctuation_marks", s.split_on_punctuation_marks);
  s.prevent_short_gaps = read_decimal(fields, "prevent_short_gaps");
  s.time_intervals = read_intervals(fields, "time_intervals");
  s.excluded_time_intervals = read_intervals(fields, "excluded_time_intervals");
  read(fields, "keep_whisper_debug_info", s.keep_whisper_debug_info);
  s.whisper_options = read_whisper_options(fields);
  read(fields, "transcription_group_questions", s.transcription_group_questions);
  read(fields, "name", s.name);
  read(fields, "task", s.task);
  read(fields, "source_file_path", s.source_file_path);
  read(fields, "target_dir", s.target_dir);
  read(fields, "overwrite", s.overwrite);
  read(fields, "post_remove_word_timestamps", s.post_remove_word_timestamps);
  if (const Json* ids = field(fields, "video_indexing_queue_ids")) {
    if (ids->is_array()) {
      for (const auto& id : *ids)
        if (id.is_string()) s.video_indexing_queue_ids.push_back(id.get<std::string>());
    } else {
      wrong_kind("video_indexing_queue_ids", *ids, "none");
    }
  }
  return s;
}

}  // namespace vantrel
