/*
 * Plans the batch work over a set of media files and decides what is already done. list_media
 * gathers media from a folder walk or a list file, file_tasks orders the tasks each file needs,
 * and plan turns each task not up to date into an Item chained to the previous planned item of the
 * same file, writing a settings copy and a JSON-lines manifest whose first line is a header.
 * Done-ness rests on stamps: write_stamp records the media's size and mtime, a settings hash and
 * the upstream stamp's finished mark, and is_up_to_date compares a fresh expected_stamp against it
 * and checks the outputs exist. read_manifest parses the manifest back.
 */
#include "core/batch/batch_manifest.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "core/json_file.h"
#include "core/text_utils.h"

namespace vantrel::batch {

namespace fs = std::filesystem;

namespace {

// Lower-cased so ".MP4" matches ".mp4".
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The tasks the settings ask of one file, in the order they must run.
std::vector<std::string> file_tasks(const fs::path& media, const SettingsFile& settings) {
  // Speaker detection and question grouping are only planned with transcription on; index-video
  // depends on the file being a video, not on transcription.
  std::vector<std::string> tasks;
  if (settings.transcription) {
    tasks.push_back("transcribe");
    if (settings.transcription->transcription_speaker_detection) tasks.push_back("detect-speakers");
    if (settings.transcription->transcription_group_questions) tasks.push_back("group-questions");
  }
  if (settings.video_indexing && is_video_file(media)) tasks.push_back("index-video");
  return tasks;
}

// The task just before this one in file_tasks; none for the first task or one not in the list.
// With speaker detection off, group-questions reads from transcribe.
std::optional<std::string> upstream_task(const Item& item, const SettingsFile& settings) {
  const auto tasks = file_tasks(item.media, settings);
  auto it = std::find(tasks.begin(), tasks.end(), item.task);
  if (it == tasks.end() || it == tasks.begin()) return std::nullopt;
  return *(it - 1);
}

// Under an output root, the media's folder is mirrored below it; e.g. media root /a, media
// /a/x/y.wav, root /o gives /o/x. When the path cannot be made relative or lies outside the media
// root, the output root itself is used.
Item item_for(const fs::path& media, const std::string& task, const std::optional<fs::path>& output_root,
              const fs::path& media_root) {
  Item item;
  item.task = task;
  item.media = media;
  item.output_dir = media.parent_path();
  if (output_root) {
    std::error_code ec;
    fs::path relative = fs::relative(media.parent_path(), media_root, ec);
    if (ec || relative.empty() || *relative.begin() == "..") relative = fs::path();
    item.output_dir = (*output_root / relative).lexically_normal();
  }
  return item;
}

// root is the walked folder or the list file's folder; relative lines of a list are resolved
// against it. A missing listed file stops planning, while the walk only takes files that are
// there.
std::optional<std::vector<fs::path>> list_media(const fs::path& source, fs::path* root, std::string* error) {
  std::error_code ec;
  std::vector<fs::path> media;
  if (fs::is_directory(source, ec)) {
    *root = fs::absolute(source).lexically_normal();
    fs::recursive_directory_iterator it(*root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
      if (error) *error = "unable to read the folder " + source.string() + ": " + ec.message();
      return std::nullopt;
    }
    // An error while advancing ends the walk and keeps what was found so far.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      // Hidden folders hold stamps and temporary files, never media.
      if (it->is_directory(ec) && p.filename().string().starts_with(".")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec) && (is_audio_file(p) || is_video_file(p))) media.push_back(p);
    }
  } else {
    auto text = read_text_file(source);
    if (!text) {
      if (error) *error = "unable to read " + source.string();
      return std::nullopt;
    }
    *root = fs::absolute(source).parent_path();
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      line = strip_text(line);
      if (line.empty() || line.starts_with("#")) continue;
      fs::path p(line);
      if (p.is_relative()) p = *root / p;
      if (!fs::is_regular_file(p, ec)) {
        if (error) *error = "listed media not found: " + p.string();
        return std::nullopt;
      }
      media.push_back(fs::absolute(p).lexically_normal());
    }
  }
  // Sorting and removing duplicates give a stable order and one entry for a file listed twice.
  std::sort(media.begin(), media.end());
  media.erase(std::unique(media.begin(), media.end()), media.end());
  return media;
}

Json item_json(const Item& item) {
  Json j = {{"index", item.index},
            {"task", item.task},
            {"media", item.media.string()},
            {"output_dir", item.output_dir.string()},
            {"stage", item.stage}};
  // after is written as null when the item depends on nothing.
  j["after"] = item.after ? Json(*item.after) : Json();
  return j;
}

}  // namespace

bool is_audio_file(const fs::path& path) {
  static const std::set<std::string> kinds = {".wav", ".mp3", ".m4a", ".flac", ".aac", ".ogg", ".opus", ".aif", ".aiff"};
  return kinds.count(lower_extension(path)) > 0;
}

bool is_video_file(const fs::path& path) {
  static const std::set<std::string> kinds = {".mp4", ".mov", ".mxf", ".mkv", ".avi", ".m4v", ".webm", ".mts", ".mpg"};
  return kinds.count(lower_extension(path)) > 0;
}

fs::path transcription_path(const Item& item) {
  return item.output_dir / (item.media.filename().string() + ".transcription.json");
}

// Transcribe writes three files and index-video two; detect-speakers and group-questions edit the
// transcription in place.
std::vector<fs::path> item_outputs(const Item& item) {
  const std::string name = item.media.filename().string();
  if (item.task == "transcribe")
    return {transcription_path(item), item.output_dir / (name + ".srt"), item.output_dir / (name + ".txt")};
  if (item.task == "index-video") return {item.output_dir / (name + ".npy"), item.output_dir / (name + ".npy.json")};
  return {transcription_path(item)};
}

// One stamp per media file and task, in a hidden folder beside the outputs.
fs::path stamp_path(const Item& item) {
  return item.output_dir / ".vantrel-batch" / (item.media.filename().string() + "." + item.task + ".json");
}

// Only the task's own settings section is hashed, with the task and output folder, so changing
// video indexing settings leaves transcription items done, and moving the output makes them stale.
std::string item_settings_hash(const Item& item, const SettingsFile& settings) {
  const Json all = settings_file_json(settings);
  const Json& part = item.task == "index-video" ? all["video_indexing"] : all["transcription"];
  return json_hash(Json{{"task", item.task}, {"settings", part}, {"output_dir", item.output_dir.string()}});
}

// input stays null for a first task; size or mtime that cannot be read means the media counts as
// gone.
std::optional<Json> expected_stamp(const Item& item, const SettingsFile& settings) {
  std::error_code ec;
  const auto size = fs::file_size(item.media, ec);
  if (ec) return std::nullopt;
  const auto time = fs::last_write_time(item.media, ec);
  if (ec) return std::nullopt;
  Json stamp = {{"task", item.task},
                {"media", item.media.string()},
                {"size", size},
                {"mtime_ns", static_cast<long long>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count())},
                {"settings_hash", item_settings_hash(item, settings)},
                {"input", nullptr}};
  if (auto upstream = upstream_task(item, settings)) {
    Item before = item;
    before.task = *upstream;
    auto stamp_before = read_json_file(stamp_path(before));
    // Nothing to build on yet: the input is missing.
    if (!stamp_before || !stamp_before->is_object()) return stamp;
    // The upstream's finished mark; redoing the upstream writes a new mark, which makes this stamp
    // stale.
    stamp["input"] = stamp_before->value("finished", Json());
  }
  return stamp;
}

bool is_up_to_date(const Item& item, const SettingsFile& settings) {
  auto expected = expected_stamp(item, settings);
  auto stamp = read_json_file(stamp_path(item));
  if (!expected || !stamp || !stamp->is_object()) return false;
  if (upstream_task(item, settings) && (*expected)["input"].is_null()) return false;
  // Every expected key must match; keys only in the stored stamp, such as finished, are ignored.
  for (const auto& [key, value] : expected->items())
    if (stamp->value(key, Json()) != value) return false;
  std::error_code ec;
  for (const auto& output : item_outputs(item))
    if (!fs::is_regular_file(output, ec)) return false;
  return true;
}

bool write_stamp(const Item& item, const SettingsFile& settings, std::string* error) {
  auto stamp = expected_stamp(item, settings);
  if (!stamp) {
    if (error) *error = "the media " + item.media.string() + " is gone";
    return false;
  }
  // A unique mark of this result: what later tasks record as their input.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  (*stamp)["finished"] = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::error_code ec;
  // A failure to create the folder surfaces as the write's error.
  fs::create_directories(stamp_path(item).parent_path(), ec);
  return write_json_file(stamp_path(item), *stamp, 2, error);
}

// Reads the settings, lists the media, plans each file's tasks, then writes the settings copy and
// the manifest; report is filled only on success.
std::optional<Manifest> plan(const PlanOptions& options, PlanReport* report, std::string* error) {
  std::string reason;
  auto settings = read_settings_file(options.settings_file, &reason);
  if (!settings) {
    if (error) *error = "unable to read the settings " + options.settings_file.string() + ": " + reason;
    return std::nullopt;
  }
  if (!settings->transcription && !settings->video_indexing) {
    if (error) *error = "the settings have both transcription and video indexing turned off";
    return std::nullopt;
  }
  fs::path root;
  auto media = list_media(options.source, &root, error);
  if (!media) return std::nullopt;

  Manifest manifest;
  manifest.path = fs::absolute(options.manifest);
  manifest.settings_path = fs::path(manifest.path.string() + ".settings.json");
  if (options.output_root) manifest.output_root = fs::absolute(*options.output_root).lexically_normal();
  manifest.settings = *settings;
  PlanReport counts;
  for (const auto& file : *media) {
    ++counts.media;
    std::optional<int> previous;
    bool redo = false;
    int stage = 0;
    for (const auto& task : file_tasks(file, *settings)) {
      Item item = item_for(file, task, manifest.output_root, root);
      // Once an item is redone, everything after it on the file is too.
      if (!redo && is_up_to_date(item, *settings)) {
        ++counts.up_to_date;
        continue;
      }
      std::error_code ec;
      // Outputs without a stamp are kept unless overwrite is set. For transcribe the break also
      // drops every later task of the file, index-video included; for index-video the loop moves
      // on.
      if (!redo && !options.overwrite && (task == "transcribe" || task == "index-video") &&
          !fs::exists(stamp_path(item), ec) && fs::exists(item_outputs(item).front(), ec)) {
        counts.kept.push_back(item_outputs(item).front().string());
        if (task == "transcribe") break;
        continue;
      }
      // Stages count only the planned items of one file and after links each to the previous
      // planned one; e.g. transcribe up to date with two later tasks planned gives stages 0 and 1,
      // with the first having no after.
      redo = true;
      item.index = static_cast<int>(manifest.items.size());
      item.stage = stage++;
      item.after = previous;
      previous = item.index;
      manifest.items.push_back(item);
    }
  }

  // The header line carries the format mark, the settings copy, the output root and the item
  // count.
  std::string text = dump_json(Json{{"vantrel_batch_manifest", 1},
                                    {"settings", manifest.settings_path.string()},
                                    {"output_root", manifest.output_root ? Json(manifest.output_root->string()) : Json()},
                                    {"items", manifest.items.size()}},
                               -1) + "\n";
  for (const auto& item : manifest.items) text += dump_json(item_json(item), -1) + "\n";
  // The settings copy is written before the manifest, so a written manifest never points at a
  // missing copy.
  if (!write_settings_file(manifest.settings_path, *settings, error)) return std::nullopt;
  if (!write_file_atomic(manifest.path, text, error)) return std::nullopt;
  if (report) *report = counts;
  return manifest;
}

// number counts every line, blank ones too, so messages name the file's own lines and the header
// must be the very first line.
std::optional<Manifest> read_manifest(const fs::path& path, std::string* error) {
  auto text = read_text_file(path);
  if (!text) {
    if (error) *error = "unable to read the manifest " + path.string();
    return std::nullopt;
  }
  Manifest manifest;
  manifest.path = fs::absolute(path);
  std::istringstream lines(*text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (strip_text(line).empty()) continue;
    auto json = parse_json_limited(line);
    auto bad = [&](const std::string& why) {
      if (error) *error = path.string() + " line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    if (!json || !json->is_object()) return bad("not a JSON object");
    if (number == 1) {
      if (!json->contains("vantrel_batch_manifest") || !(*json)["settings"].is_string())
        return bad("not a batch manifest");
      manifest.settings_path = (*json)["settings"].get<std::string>();
      if ((*json)["output_root"].is_string()) manifest.output_root = (*json)["output_root"].get<std::string>();
      continue;
    }
    const Json& j = *json;
    if (!j["task"].is_string() || !j["media"].is_string() || !j["output_dir"].is_string() ||
        !j["index"].is_number_integer() || !j["stage"].is_number_integer())
      return bad("an item needs index, task, media, output_dir and stage");
    Item item;
    item.index = j["index"].get<int>();
    item.task = j["task"].get<std::string>();
    if (std::find_if(std::begin(kTasks), std::end(kTasks), [&](const char* t) { return item.task == t; }) ==
        std::end(kTasks))
      return bad("unknown task \"" + item.task + "\"");
    // Each index must equal its position, so items can be looked up by index.
    if (item.index != static_cast<int>(manifest.items.size())) return bad("items out of order");
    item.media = j["media"].get<std::string>();
    item.output_dir = j["output_dir"].get<std::string>();
    item.stage = j["stage"].get<int>();
    if (j.contains("after") && j["after"].is_number_integer()) item.after = j["after"].get<int>();
    manifest.items.push_back(std::move(item));
  }
  // A file with only the header is a manifest with no items; a file with no lines at all is an
  // error.
  if (number == 0) {
    if (error) *error = path.string() + " is empty";
    return std::nullopt;
  }
  std::string reason;
  auto settings = read_settings_file(manifest.settings_path, &reason);
  if (!settings) {
    if (error) *error = "unable to read the settings " + manifest.settings_path.string() + ": " + reason;
    return std::nullopt;
  }
  manifest.settings = *settings;
  return manifest;
}

// Sorts and removes duplicates itself; e.g. {9,0,1,2,3,7,10,3} gives "0-3,7,9-10", and no indices
// give "".
std::string array_ranges(std::vector<int> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::string out;
  for (std::size_t i = 0; i < indices.size();) {
    std::size_t j = i;
    while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(indices[i]);
    if (j > i) out += "-" + std::to_string(indices[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace vantrel::batch
