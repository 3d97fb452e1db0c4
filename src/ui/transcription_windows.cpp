// The transcription windows' registry: opening files into windows, finding
// them, and what happens to all of them at once.
#include "ui/transcription_window.h"

#include <QMenu>

#include <algorithm>
#include <filesystem>

#include "core/logger.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"
#include "ui/ask_dialog.h"
#include "ui/resolve_operations.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_text.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// The suffix both builds and strips transcription file names, so every path made here ends with
// it.
constexpr std::string_view kTranscriptionSuffix = ".transcription.json";

bool ends_with(const std::string& text, std::string_view tail) {
  // This is a plain suffix test. Any string ends with an empty tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TranscriptionWindowHooks::TranscriptionWindowHooks(toolkit_UI& ui) {
  // The default menu runner blocks until the menu closes, which is why segment_actions cleans up
  // right after it returns.
  run_menu = [](QMenu* menu, const QPoint& pos) { menu->exec(pos); };
  ask_markers_to_selection = [&ui](const std::vector<QString>& colors) {
    return ask_marker_filter(ui, "Markers to Selection", colors);
  };
  // The answer comes back as text. A string is returned as typed, and any other JSON value is
  // dumped, so 12.5 becomes "12.5". A cancelled or malformed answer gives nullopt.
  ask_split_time = [&ui](double start, double end, const QString& window_id) -> std::optional<QString> {
    AskDialog::Input info, time;
    info.name = "info";
    info.label = QString("Where should we split this segment?\n\nEnter a value between %1 and %2.")
                     .arg(QString::fromStdString(Json(start).dump()), QString::fromStdString(Json(end).dump()));
    info.type = "label";
    time.name = "split_time";
    time.label = "Split Time:";
    time.type = "entry";
    time.default_value = Json(start);
    AskDialog dialog(window_id.toStdString(), "Split Transcript Line", {info, time}, &ui);
    auto answer = dialog.run();
    if (!answer || !answer->is_object() || !answer->contains("split_time")) return std::nullopt;
    const Json& value = (*answer)["split_time"];
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
  };
  // Keys are registered once, when the hooks are built, so every window shares one command list.
  register_default_keys();
  register_command_keys(ui);
}

TranscriptionWindows::TranscriptionWindows(toolkit_UI& ui) : TranscriptionWindowHooks(ui), ui_(ui) {}

TranscriptionWindows::~TranscriptionWindows() {
  // all() skips closed windows, so only live windows are destroyed.
  for (TranscriptionWindow* window : all()) window->destroy_transcription_window();
}

std::string TranscriptionWindows::normalized_path(const std::string& transcription_file_path) {
  // An empty path, or a path whose absolute form fails, is returned unchanged. Otherwise
  // "a/../b.transcription.json" run from /x becomes "/x/b.transcription.json". The change is
  // purely lexical, so symlinks are not resolved.
  if (transcription_file_path.empty()) return transcription_file_path;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(transcription_file_path), ec);
  if (ec) return transcription_file_path;
  return absolute.lexically_normal().string();
}

std::string TranscriptionWindows::window_id_for(const std::string& transcription_file_path) {
  return "t_window_" + Transcription::path_id_of(normalized_path(transcription_file_path));
}

TranscriptionWindow* TranscriptionWindows::find(const std::string& id) const {
  auto it = windows_.find(id);
  // A destroyed or closed window counts as absent, but its map entry stays until forget erases it.
  return it == windows_.end() || !it->second || it->second->closed() ? nullptr : it->second.data();
}

std::vector<TranscriptionWindow*> TranscriptionWindows::all() const {
  std::vector<TranscriptionWindow*> out;
  for (const auto& [id, window] : windows_)
    if (window && !window->closed()) out.push_back(window.data());
  return out;
}

void TranscriptionWindows::forget(const TranscriptionWindow* window) {
  auto it = windows_.find(window->id());
  // The entry is erased only when it is empty or belongs to this window, so a newer window under
  // the same id survives.
  if (it != windows_.end() && (!it->second || it->second == window)) windows_.erase(it);
}

void TranscriptionWindows::show_error(const QString& title, const QString& message) {
  ui_.notify_via_messagebox("error", message, std::nullopt, title);
}

// ---- opening ----

bool TranscriptionWindows::open_transcript(const TranscriptionWindowOptions& options) {
  // Connected to Resolve, the dialog starts where this project's files were
  // last taken from, as ingest and search do, and remembers the new folder.
  std::optional<std::string> project, start;
  // A project counts only when the resolve_connected callback is set and returns true, and an
  // empty project name counts as none.
  if (ui_.resolve_connected && ui_.resolve_connected()) {
    project = NLE::state().current_project;
    if (project && project->empty()) project.reset();
    if (project)
      if (auto dir = ui_.app().get_project_setting(*project, "last_target_dir");
          dir && dir->is_string() && !dir->get<std::string>().empty())
        start = dir->get<std::string>();
  }
  // Only the first picked file is used.
  auto files = ui_.ask_for_target_file("Transcription files (*.json *.srt)", start, false);
  if (!files || files->empty()) return false;
  std::string path = files->front();
  std::error_code ec;
  // The folder is saved only when it differs from the starting folder.
  if (project) {
    const std::string folder = fs::path(path).parent_path().string();
    if (folder != start.value_or("")) ui_.app().save_project_setting(*project, "last_target_dir", Json(folder));
  }

  if (ends_with(path, ".srt")) {
    // For example, "/m/clip.srt" becomes "/m/clip.transcription.json". Answering yes switches to
    // that file and skips the conversion below.
    std::string sibling = path.substr(0, path.size() - 4) + std::string(kTranscriptionSuffix);
    if (fs::is_regular_file(sibling, ec) &&
        ui_.ask_yes_no("Open Transcription",
                       "The file you selected is an SRT file, but a transcription.json file with the exact name "
                       "exists in the same folder.\n\nDo you want to open the transcription.json file instead?\n\n"
                       "If you answer NO, the transcription.json will be overwritten with the content of the SRT "
                       "file and you will lose all work done on that transcription."))
      path = sibling;
  }
  if (ends_with(path, ".srt") &&
      ui_.ask_yes_no("Convert SRT?", "Do you want to convert this SRT file to a transcription file?")) {
    // The target is normalized so it matches the cached document opened for the same file.
    std::string target = normalized_path(path.substr(0, path.size() - 4) + std::string(kTranscriptionSuffix));
    // A save still pending for the old file would overwrite the conversion.
    if (fs::exists(target, ec)) Transcription::open(target)->flush_pending_save();
    std::string error;
    auto converted = TranscriptionUtils::convert_srt_to_transcription_json(path, target, true, &error);
    if (!converted) {
      show_error("Convert SRT?", QString::fromStdString(error));
      return false;
    }
    // Opening with true re-reads the freshly written file instead of any cached copy.
    Transcription::open(normalized_path(*converted), true);
    path = *converted;
  }
  // This also rejects an SRT file whose conversion was declined.
  if (!ends_with(path, ".json")) {
    ui_.notify_via_messagebox("error",
                              QString("The file \n%1\nis not a transcription file.")
                                  .arg(QString::fromStdString(fs::path(path).filename().string())),
                              std::nullopt, "Not a transcription");
    return false;
  }
  return open(path, options) != nullptr;
}

std::optional<std::string> TranscriptionWindows::open_new_transcription_window(const NewTranscriptionOptions& options) {
  std::string chosen = options.transcription_file_path;
  if (chosen.empty()) {
    auto picked = ui_.ask_for_save_file(std::nullopt, "New Transcription", "Transcription files (*.json)");
    if (!picked || picked->empty()) return std::nullopt;
    chosen = *picked;
  }
  // Exactly one ".transcription.json" at the end.
  std::string stem = chosen;
  // Suffixes are stripped repeatedly, so "notes.transcription.json.json" becomes "notes" and
  // "x.json" becomes "x" before the suffix is added back. The size check keeps a name that is only
  // the suffix from becoming empty.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view suffix : {kTranscriptionSuffix, std::string_view(".json")})
      if (ends_with(stem, suffix) && stem.size() > suffix.size()) {
        stem.resize(stem.size() - suffix.size());
        trimmed = true;
        break;
      }
  }
  const std::string path = normalized_path(stem + std::string(kTranscriptionSuffix));

  // An edit still waiting to be written would bring the old file back.
  auto transcription = Transcription::open(path);
  transcription->flush_pending_save();
  std::error_code ec;
  // fs::remove reports no error when the file is absent, so a brand-new path passes. Any other
  // failure stops creation.
  fs::remove(path, ec);
  if (ec) {
    show_error("New Transcription", QString("Cannot replace %1: %2")
                                        .arg(QString::fromStdString(path), QString::fromStdString(ec.message())));
    return std::nullopt;
  }
  // The document is re-read from the now-missing file, so it starts empty.
  transcription = Transcription::open(path, true);

  // The source's lines come along only when no lines are given.
  if (options.source_transcription)
    transcription->copy_transcription(*options.source_transcription, true, !options.segments);
  if (options.segments) transcription->add_segments(*options.segments, false, true);

  // Groups without a non-empty name string or a non-empty intervals array are skipped, and missing
  // notes become "".
  if (options.groups && options.groups->is_array()) {
    for (const Json& group : *options.groups) {
      if (!group.is_object()) continue;
      const Json name = group.value("group_name", Json());
      const Json intervals = group.value("time_intervals", Json());
      if (!name.is_string() || name.get<std::string>().empty() || !intervals.is_array() || intervals.empty()) continue;
      const Json notes = group.value("group_notes", Json(""));
      Json prepared = transcription->prepare_transcript_group(name.get<std::string>(), intervals, std::nullopt,
                                                              notes.is_string() ? notes.get<std::string>() : "");
      // One at a time, so that each id is unique among the stored groups.
      if (prepared.is_object() && !prepared.empty()) transcription->set_transcript_groups(prepared, prepared.begin().key());
    }
  }

  std::string name = fs::path(path).filename().string();
  // The file name always ends with the suffix at this point, so "notes.transcription.json" yields
  // "notes".
  name.resize(name.size() - kTranscriptionSuffix.size());
  transcription->set("name", Json(name));
  SaveOptions save;
  // A forced save with no delay writes immediately, and a failed write is reported instead of
  // opening a window.
  save.force = true;
  save.delay_seconds = 0;
  if (!transcription->save_soon(save).saved()) {
    show_error("New Transcription", QString("Cannot write %1.").arg(QString::fromStdString(path)));
    return std::nullopt;
  }
  // The path is returned only when a window actually opened for it.
  if (!open(path)) return std::nullopt;
  return path;
}

TranscriptionWindow* TranscriptionWindows::open(const std::string& transcription_file_path,
                                                const TranscriptionWindowOptions& options) {
  const std::string path = normalized_path(transcription_file_path);
  auto transcription = Transcription::open(path);
  // A document read while the file was missing or broken is read again,
  // unless it holds changes of its own that are not written yet.
  if ((!transcription->exists() || !transcription->is_transcription_file()) && !transcription->is_dirty() &&
      !transcription->has_pending_save())
    transcription = Transcription::open(path, true);
  const QString shown_path = QString::fromStdString(path);
  if (!transcription->exists()) {
    show_error("Not found", QString("The transcription file %1 cannot be found.").arg(shown_path));
    return nullptr;
  }
  if (!transcription->is_transcription_file()) {
    show_error("Invalid Transcription", QString("The file %1 is not a valid transcription file.").arg(shown_path));
    return nullptr;
  }
  // The warning does not stop the window from opening.
  if (transcription->incomplete().value_or(false))
    ui_.notify_via_messagebox(
        "warning",
        "This transcription looks incomplete.\n\nWhich means that it's either still being processed, or that "
        "something went wrong.\n\nTo fix this, you can simply press retranscribe and try to re-transcribe the "
        "parts that are missing.",
        std::nullopt, "Incomplete Transcription");

  // The title comes from the options, then from the transcription's name, then from the file name
  // without its suffix.
  QString title = options.title;
  if (title.isEmpty()) title = QString::fromStdString(transcription->name().value_or(""));
  if (title.isEmpty()) {
    std::string file_name = fs::path(path).filename().string();
    if (ends_with(file_name, kTranscriptionSuffix)) file_name.resize(file_name.size() - kTranscriptionSuffix.size());
    title = QString::fromStdString(file_name);
  }

  const std::string window_id = "t_window_" + transcription->transcription_path_id();
  auto created = ui_.create_or_open_window({.window_id = window_id,
                                            .title = title,
                                            .resizable = true,
                                            .type = "transcription",
                                            // The window's object sets it when it is built.
                                            .close_action = nullptr,
                                            .open_multiple = false,
                                            .has_menubar = true});
  TranscriptionWindow* window = nullptr;
  // A new window gets its object and is registered. An existing one is reopened and all windows
  // refresh. A window found without its text widget yields nullptr.
  if (created) {
    ui::VWindow* w = ui_.get_window_by_id(window_id);
    if (!w) return nullptr;
    window = new TranscriptionWindow(ui_, w, transcription, this);
    windows_[window_id] = window;
  } else if ((window = find(window_id)) && window->text_widget()) {
    window->reopen(options);
    update_all_transcription_windows();
  }
  if (window) window->apply_options(options);
  return window;
}

void TranscriptionWindows::update_all_transcription_windows() {
  // Only windows that are in this registry and still open are updated.
  for (const auto& id : ui_.get_all_windows_of_type("transcription"))
    if (TranscriptionWindow* window = find(id)) window->update_transcription_window();
}

void TranscriptionWindows::close_inactive_transcription_windows(const std::vector<std::string>& transcription_file_paths) {
  std::vector<std::string> keep;
  // The kept paths are normalized to match the stored file paths. A window with no transcription
  // has an empty path, so it is closed unless an empty path was passed.
  for (const auto& p : transcription_file_paths) keep.push_back(normalized_path(p));
  for (TranscriptionWindow* window : all()) {
    auto transcription = window->get_window_transcription();
    std::string path = transcription ? transcription->transcription_file_path() : std::string();
    if (std::find(keep.begin(), keep.end(), path) == keep.end()) window->destroy_transcription_window();
  }
}

void TranscriptionWindows::on_timeline_changed() {
  ToolkitOps* hub = ui_.hub();
  if (!hub) return;
  const NleState state = NLE::state();
  // Nothing happens without the hub or a current timeline that has a string name.
  if (!state.current_timeline || !state.current_timeline->is_object() ||
      !state.current_timeline->contains("name"))
    return;
  const Json& name = (*state.current_timeline)["name"];
  if (!name.is_string()) return;
  // With no paths known for the timeline, the list is empty, so closing on a timeline change
  // closes every window.
  const Json files = hub->get_timeline_transcription_paths(name.get<std::string>(), state.current_project)
                         .value_or(Json::array());
  std::vector<std::string> paths;
  for (const auto& f : files)
    if (f.is_string()) paths.push_back(f.get<std::string>());
  auto flag = [&](const char* key) {
    // A missing setting, or any value other than false, counts as on.
    auto v = ui_.app().get_app_setting(key, Json(true));
    return !v || *v != Json(false);
  };
  if (flag("close_transcripts_on_timeline_change")) close_inactive_transcription_windows(paths);
  if (flag("open_transcripts_on_timeline_change"))
    for (const auto& path : paths) open(path);
}

void TranscriptionWindows::sync_all_transcription_windows() {
  for (TranscriptionWindow* window : all()) window->follow_playhead();
}

std::unique_ptr<TranscriptionWindows> install_transcription_windows(toolkit_UI& ui) {
  // The caller owns the registry. The UI keeps only a raw pointer and guarded callbacks.
  auto windows = std::make_unique<TranscriptionWindows>(ui);
  TranscriptionWindows* raw = windows.get();
  // Buttons keep a copy of these; they do nothing once the registry is gone.
  QPointer<TranscriptionWindows> guarded(raw);
  ui.extra_main_actions["Open Transcription"] = [guarded] {
    if (guarded) guarded->open_transcript();
  };
  ui.open_transcription = [guarded](const std::string& path) {
    if (guarded) guarded->open(path);
  };
  ui.transcription_windows = raw;
  // On destruction, the actions are removed, and the UI's pointer is cleared only while it still
  // points at this registry.
  QObject::connect(raw, &QObject::destroyed, [&ui, raw] {
    ui.extra_main_actions.erase("Open Transcription");
    ui.open_transcription = nullptr;
    if (ui.transcription_windows == raw) ui.transcription_windows = nullptr;
  });
  return windows;
}

}  // namespace vantrel
