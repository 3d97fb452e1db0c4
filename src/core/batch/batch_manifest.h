#pragma once

// Work items of a batch run over a media archive: one per file and task,
// written one per line so any engine that runs "item N" can share them out.
// Each finished item leaves a stamp beside its outputs; an item is up to date
// while its media, its settings and its input are those of the stamp.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/batch_settings.h"
#include "core/json.h"

namespace vantrel::batch {

// In the order they run on one file: later tasks read what earlier ones wrote.
inline constexpr const char* kTasks[] = {"transcribe", "detect-speakers", "group-questions", "index-video"};

struct Item {
  int index = 0;
  std::string task;
  std::filesystem::path media;
  std::filesystem::path output_dir;  // the transcription's folder
  // Items of the same file that must be done first share the file's chain;
  // stage k runs after stage k-1 has ended.
  int stage = 0;
  std::optional<int> after;  // the item this one reads from
};

struct Manifest {
  std::filesystem::path path;
  std::filesystem::path settings_path;  // the settings copy the items run with
  std::optional<std::filesystem::path> output_root;
  std::vector<Item> items;
  SettingsFile settings;
};

struct PlanOptions {
  // A folder walked for media, or a text file listing one media path a line.
  std::filesystem::path source;
  std::filesystem::path settings_file;
  std::optional<std::filesystem::path> output_root;
  std::filesystem::path manifest;
  // Redo files whose outputs were made outside batch runs (no stamp).
  bool overwrite = false;
};

struct PlanReport {
  int media = 0;
  int up_to_date = 0;
  // Outputs made elsewhere (by the desktop, by hand) that are kept.
  std::vector<std::string> kept;
};

bool is_audio_file(const std::filesystem::path& path);
bool is_video_file(const std::filesystem::path& path);

// Writes the manifest (and the settings copy beside it) for the items not up to date.
std::optional<Manifest> plan(const PlanOptions& options, PlanReport* report, std::string* error = nullptr);
std::optional<Manifest> read_manifest(const std::filesystem::path& path, std::string* error = nullptr);

// The files an item writes (the transcription for the tasks that edit it).
std::vector<std::filesystem::path> item_outputs(const Item& item);
std::filesystem::path transcription_path(const Item& item);
std::filesystem::path stamp_path(const Item& item);
// The part of the settings an item's result depends on, hashed.
std::string item_settings_hash(const Item& item, const SettingsFile& settings);
// The stamp as it must read for the item to count as done; absent when the media is gone.
std::optional<Json> expected_stamp(const Item& item, const SettingsFile& settings);
bool is_up_to_date(const Item& item, const SettingsFile& settings);
// Writes the item's stamp now that its outputs are in place.
bool write_stamp(const Item& item, const SettingsFile& settings, std::string* error);

// "0-3,7,9-10" for sorted indices.
std::string array_ranges(std::vector<int> indices);

}  // namespace vantrel::batch
