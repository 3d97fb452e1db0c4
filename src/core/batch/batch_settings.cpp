/*
 * Prepares ingest settings so one settings file can serve every file of a batch, and reads and
 * writes that file. Each transcription part passes through without_item_fields and each video part
 * through video_settings_without_item_fields, on both read and write, so per-item names, paths and
 * queue links are never kept. read_settings_file accepts either the two-part layout written by
 * settings_file_json or a bare transcription record. json_hash gives equal text, and so an equal
 * SHA-256, for equal values whatever their key order.
 */
#include "core/batch/batch_settings.h"

#include "core/canonical_json.h"
#include "core/hashing.h"
#include "core/json_file.h"

namespace vantrel::batch {

TranscriptionSettings without_item_fields(TranscriptionSettings s) {
  s.timeline_name.reset();
  s.project_name.reset();
  s.transcription_file_path.reset();
  s.call_fields_stored = false;
  s.retranscribe = false;
  s.task.reset();
  s.name.reset();
  s.source_file_path.reset();
  s.audio_file_path.reset();
  s.video_indexing_queue_ids.clear();
  return s;
}

// Only the two option objects survive; any other key, or a non-object value for either of them, is
// dropped, and a non-object input gives an empty object rather than failing.
Json video_settings_without_item_fields(const Json& video_indexing) {
  Json out = Json::object();
  if (!video_indexing.is_object()) return out;
  for (const char* key : {"indexing_options", "detection_options"})
    if (video_indexing.contains(key) && video_indexing[key].is_object()) out[key] = video_indexing[key];
  return out;
}

Json settings_file_json(const SettingsFile& settings) {
  Json j = Json::object();
  // A disabled part is written as null, which read_settings_file reads back as absent.
  j["transcription"] = settings.transcription ? without_item_fields(*settings.transcription).to_json() : Json();
  j["video_indexing"] =
      settings.video_indexing ? video_settings_without_item_fields(*settings.video_indexing) : Json();
  return j;
}

std::optional<SettingsFile> read_settings_file(const std::filesystem::path& path, std::string* error) {
  std::string reason;
  auto json = read_json_file(path, &reason);
  if (!json || !json->is_object()) {
    if (error) *error = json ? "the settings are not a JSON object" : reason;
    return std::nullopt;
  }
  SettingsFile out;
  // With neither key present, the whole object is taken as one queue item's transcription record,
  // so video indexing stays absent.
  if (!json->contains("transcription") && !json->contains("video_indexing")) {
    out.transcription = without_item_fields(TranscriptionSettings::from_json(*json));
    return out;
  }
  for (const char* key : {"transcription", "video_indexing"}) {
    // A missing key reads as null here, so only a present value that is neither null nor an object
    // is an error.
    const Json& part = json->value(key, Json());
    if (!part.is_null() && !part.is_object()) {
      if (error) *error = std::string("\"") + key + "\" is neither an object nor null";
      return std::nullopt;
    }
  }
  // At this point each part is null, missing or an object; only objects set a part, so null leaves
  // it absent.
  if (const Json& t = (*json)["transcription"]; t.is_object())
    out.transcription = without_item_fields(TranscriptionSettings::from_json(t));
  if (const Json& v = (*json)["video_indexing"]; v.is_object())
    out.video_indexing = video_settings_without_item_fields(v);
  return out;
}

bool write_settings_file(const std::filesystem::path& path, const SettingsFile& settings, std::string* error) {
  return write_json_file(path, settings_file_json(settings), 2, error);
}

std::string json_hash(const Json& value) {
  CanonicalJsonOptions options;
  // Sorting keys makes the hash independent of insertion order: {"a":1,"b":2} and {"b":2,"a":1}
  // dump to the same text.
  options.sort_keys = true;
  return sha256_hex(dump_canonical_json(value, options));
}

}  // namespace vantrel::batch
