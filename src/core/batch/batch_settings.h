#pragma once

// The settings of an ingest kept as a file, so the headless tools and batch
// runs on other machines do what the ingest window would have queued. The
// transcription part is the record a queue item stores; the video part is the
// record the ingest form gives a video indexing item.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/toolkit_ops/transcription_settings.h"

namespace vantrel::batch {

struct SettingsFile {
  // Absent: the ingest had transcription off.
  std::optional<TranscriptionSettings> transcription;
  // "indexing_options" and "detection_options"; absent: video indexing off.
  std::optional<Json> video_indexing;
};

// The fields that name one file or one queue item (its media, its output,
// its timeline) are left out: the same settings serve every file.
TranscriptionSettings without_item_fields(TranscriptionSettings settings);
Json video_settings_without_item_fields(const Json& video_indexing);

Json settings_file_json(const SettingsFile& settings);
// A file written by settings_file_json, or a queue item's own fields (the
// transcription part alone). Absent (with a reason) when unreadable.
std::optional<SettingsFile> read_settings_file(const std::filesystem::path& path, std::string* error = nullptr);
bool write_settings_file(const std::filesystem::path& path, const SettingsFile& settings,
                         std::string* error = nullptr);

// SHA-256 of a value's canonical text (keys sorted): equal settings, equal hash.
std::string json_hash(const Json& value);

}  // namespace vantrel::batch
