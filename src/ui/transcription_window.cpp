// Transcription windows: opening, drawing, refreshing, saving and closing.
#include "ui/transcription_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "core/logger.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/timecode_json.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"
#include "ui/ask_dialog.h"
#include "ui/assistant_window.h"
#include "ui/resolve_operations.h"
#include "ui/search_window.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_groups.h"
#include "ui/transcript_text.h"
#include "ui/transcription_find.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

constexpr std::string_view kTranscriptionSuffix = ".transcription.json";

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Keys pressed while the focus is elsewhere in the window (a button, the
// window itself) reach the window's commands too.
class WindowKeyFilter : public QObject {
 public:
  WindowKeyFilter(std::function<bool(QKeyEvent*)> on_key, QObject* parent)
      : QObject(parent), on_key_(std::move(on_key)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && on_key_ && on_key_(static_cast<QKeyEvent*>(event))) return true;
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool(QKeyEvent*)> on_key_;
};

bool setting_flag(Vantrel& app, const char* key, bool fallback) {
  auto value = app.get_app_setting(key, Json(fallback));
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace

TranscriptEdit::TranscriptEdit(toolkit_UI& ui) : ui_(ui) {
  run_menu = [](QMenu* menu, const QPoint& pos) { menu->exec(pos); };
  ask_markers_to_selection = [this](const std::vector<QString>& colors) {
    return ask_marker_filter(ui_, "Markers to Selection", colors);
  };
  ask_split_time = [this](double start, double end, const QString& window_id) -> std::optional<QString> {
    AskDialog::Input info, time;
    info.name = "info";
    info.label = QString("Where should we split this segment?\n\nEnter a value between %1 and %2.")
                     .arg(QString::fromStdString(Json(start).dump()), QString::fromStdString(Json(end).dump()));
    info.type = "label";
    time.name = "split_time";
    time.label = "Split Time:";
    time.type = "entry";
    time.default_value = Json(start);
    AskDialog dialog(window_id.toStdString(), "Split Transcript Line", {info, time}, &ui_);
    auto answer = dialog.run();
    if (!answer || !answer->is_object() || !answer->contains("split_time")) return std::nullopt;
    const Json& value = (*answer)["split_time"];
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
  };
  register_default_keys();
  install_commands();
}

TranscriptEdit::~TranscriptEdit() {
  for (const auto& id : window_ids()) destroy_transcription_window(id);
}

std::string TranscriptEdit::normalized_path(const std::string& transcription_file_path) {
  if (transcription_file_path.empty()) return transcription_file_path;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(transcription_file_path), ec);
  if (ec) return transcription_file_path;
  return absolute.lexically_normal().string();
}

std::string TranscriptEdit::window_id_for(const std::string& transcription_file_path) {
  return "t_window_" + Transcription::path_id_of(normalized_path(transcription_file_path));
}

std::vector<std::string> TranscriptEdit::window_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, st] : windows_) ids.push_back(id);
  return ids;
}

TranscriptWindowState* TranscriptEdit::state(const std::string& window_id) {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : &it->second;
}

TranscriptText* TranscriptEdit::text_widget(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.text_widget.data();
}

void TranscriptEdit::set_window_transcription(const std::string& window_id,
                                              std::shared_ptr<Transcription> transcription) {
  windows_[window_id].transcription = std::move(transcription);
}

std::shared_ptr<Transcription> TranscriptEdit::get_window_transcription(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.transcription;
}

void TranscriptEdit::show_error(const QString& title, const QString& message) {
  ui_.notify_via_messagebox("error", message, std::nullopt, title);
}

// ---- opening ----

bool TranscriptEdit::open_transcript(const TranscriptionWindowOptions& options) {
  // Connected to Resolve, the dialog starts where this project's files were
  // last taken from, as ingest and search do, and remembers the new folder.
  std::optional<std::string> project, start;
  if (ui_.resolve_connected && ui_.resolve_connected()) {
    project = NLE::state().current_project;
    if (project && project->empty()) project.reset();
    if (project)
      if (auto dir = ui_.app().get_project_setting(*project, "last_target_dir");
          dir && dir->is_string() && !dir->get<std::string>().empty())
        start = dir->get<std::string>();
  }
  auto files = ui_.ask_for_target_file("Transcription files (*.json *.srt)", start, false);
  if (!files || files->empty()) return false;
  std::string path = files->front();
  std::error_code ec;
  if (project) {
    const std::string folder = fs::path(path).parent_path().string();
    if (folder != start.value_or("")) ui_.app().save_project_setting(*project, "last_target_dir", Json(folder));
  }

  if (ends_with(path, ".srt")) {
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
    std::string target = normalized_path(path.substr(0, path.size() - 4) + std::string(kTranscriptionSuffix));
    // A save still pending for the old file would overwrite the conversion.
    if (fs::exists(target, ec)) Transcription::open(target)->flush_pending_save();
    std::string error;
    auto converted = TranscriptionUtils::convert_srt_to_transcription_json(path, target, true, &error);
    if (!converted) {
      show_error("Convert SRT?", QString::fromStdString(error));
      return false;
    }
    Transcription::open(normalized_path(*converted), true);
    path = *converted;
  }
  if (!ends_with(path, ".json")) {
    ui_.notify_via_messagebox("error",
                              QString("The file \n%1\nis not a transcription file.")
                                  .arg(QString::fromStdString(fs::path(path).filename().string())),
                              std::nullopt, "Not a transcription");
    return false;
  }
  return open_transcription_window(path, options);
}

std::optional<std::string> TranscriptEdit::open_new_transcription_window(const NewTranscriptionOptions& options) {
  std::string chosen = options.transcription_file_path;
  if (chosen.empty()) {
    auto picked = ui_.ask_for_save_file(std::nullopt, "New Transcription", "Transcription files (*.json)");
    if (!picked || picked->empty()) return std::nullopt;
    chosen = *picked;
  }
  // Exactly one ".transcription.json" at the end.
  std::string stem = chosen;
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
  fs::remove(path, ec);
  if (ec) {
    show_error("New Transcription", QString("Cannot replace %1: %2")
                                        .arg(QString::fromStdString(path), QString::fromStdString(ec.message())));
    return std::nullopt;
  }
  transcription = Transcription::open(path, true);

  // The source's lines come along only when no lines are given.
  if (options.source_transcription)
    transcription->copy_transcription(*options.source_transcription, true, !options.segments);
  if (options.segments) transcription->add_segments(*options.segments, false, true);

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
  name.resize(name.size() - kTranscriptionSuffix.size());
  transcription->set("name", Json(name));
  SaveOptions save;
  save.force = true;
  save.delay_seconds = 0;
  if (!transcription->save_soon(save).saved()) {
    show_error("New Transcription", QString("Cannot write %1.").arg(QString::fromStdString(path)));
    return std::nullopt;
  }
  if (!open_transcription_window(path)) return std::nullopt;
  return path;
}

bool TranscriptEdit::open_transcription_window(const std::string& transcription_file_path,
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
    return false;
  }
  if (!transcription->is_transcription_file()) {
    show_error("Invalid Transcription", QString("The file %1 is not a valid transcription file.").arg(shown_path));
    return false;
  }
  if (transcription->incomplete().value_or(false))
    ui_.notify_via_messagebox(
        "warning",
        "This transcription looks incomplete.\n\nWhich means that it's either still being processed, or that "
        "something went wrong.\n\nTo fix this, you can simply press retranscribe and try to re-transcribe the "
        "parts that are missing.",
        std::nullopt, "Incomplete Transcription");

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
                                            .close_action = [this, window_id] { destroy_transcription_window(window_id); },
                                            .has_menubar = true});
  if (created) {
    build_window(window_id, transcription);
  } else if (TranscriptWindowState* st = state(window_id); st && st->text_widget) {
    if (options.new_segments) {
      transcription->add_segments(*options.new_segments, true, true);
      clear_selection(window_id);
      redraw(window_id);
      update_transcription_window(window_id);
      save_transcript(window_id);
    }
    if (st->text_widget->last_hash != transcription->last_hash()) redraw(window_id);
    update_all_transcription_windows();
  }
  apply_options(window_id, options);
  return true;
}

void TranscriptEdit::build_window(const std::string& window_id, const std::shared_ptr<Transcription>& transcription) {
  ui::VWindow* w = ui_.get_window_by_id(window_id);
  if (!w) return;
  TranscriptWindowState& st = windows_[window_id];
  st = TranscriptWindowState{};
  set_window_transcription(window_id, transcription);

  ui_.add_side_frames(w);
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(ui::layout::kFramePad, ui::layout::kFramePad, ui::layout::kFramePad, ui::layout::kFramePad);
  auto* text = new TranscriptText(ui_.fonts(), w);
  st.text_widget = text;
  grid->addWidget(w->left_frame, 0, 0, Qt::AlignTop);
  grid->addWidget(text, 0, 1);
  grid->addWidget(w->right_frame, 0, 2, Qt::AlignTop);
  grid->setColumnStretch(1, 1);
  grid->setColumnMinimumWidth(1, 200);
  grid->setRowStretch(0, 1);
  auto* status = new QLabel(w);
  status->setContentsMargins(ui::layout::kFooterButtonPad, 5, ui::layout::kFooterButtonPad, 10);
  grid->addWidget(status, 1, 0, 1, 3);
  w->status_label = status;

  text->on_key = [this, window_id](QKeyEvent* event) {
    return transcription_window_keypress(window_id, event, true);
  };
  text->on_mouse_press = [this, window_id](QMouseEvent* event) { return transcription_window_mouse(window_id, event); };
  text->on_context_menu = [this, window_id](int line, const QPoint& pos) { segment_actions(window_id, line, pos); };
  text->on_focus_out = [this, window_id] { on_text_widget_defocus(window_id); };
  w->installEventFilter(new WindowKeyFilter(
      [this, window_id](QKeyEvent* event) { return transcription_window_keypress(window_id, event, false); }, w));
  st.undo_losses_seen = transcription->undo_history_losses();

  add_transcript_frames(window_id);

  // The host's playhead and timeline, shown while it is connected.
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Sync with Playhead",
                                           [this, window_id] { sync_with_playhead_button(window_id); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Link to Timeline",
                                           [this, window_id] { link_to_timeline_button(window_id); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Import SRT into Bin",
                                           [this, window_id] { button_import_srt_to_bin(window_id); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Markers to Selection",
                                           [this, window_id] { button_markers_to_segments(window_id); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Selection to Markers",
                                           [this, window_id] { button_segments_to_markers(window_id, true); }, "Resolve");

  add_segments_to_text_widget(*transcription, text, true);
  // The groups column.
  auto* groups = new TranscriptGroupsModule(*this, ui_, window_id, transcription, w->right_frame);
  w->right_frame->layout()->addWidget(groups);
  w->right_frame->show();
  windows_[window_id].groups_module = groups;
  refresh(window_id, true, false, false);
  install_transcription_find(ui_, *this, window_id);
  ui_.fit_window(window_id);
  text->setFocus();

  // Tied to the controller, not the window: a window outlives its controller
  // until its deferred deletion, and the update needs the controller.
  QTimer::singleShot(100, this, [this, window_id] { update_transcription_window(window_id); });
  if (setting_flag(ui_.app(), "transcripts_always_on_top", false)) ui_.window_on_top(window_id, true);
  ui_.add_observer_to_window(window_id, "update_transcription_" + transcription->transcription_path_id(),
                             [this, window_id] { update_transcription_window(window_id); });
  QLOG_DEBUG("Opened transcription window {} for {}", window_id, transcription->transcription_file_path());
}

void TranscriptEdit::apply_options(const std::string& window_id, const TranscriptionWindowOptions& options) {
  if (!state(window_id)) return;
  if (options.select_line) set_active_segment(window_id, *options.select_line);
  for (int line : options.add_to_selection) segment_to_selection(window_id, line, true);
  if (options.goto_time) go_to_time(window_id, *options.goto_time);
  if (TranscriptGroupsModule* groups = groups_module(window_id)) {
    if (options.new_groups) groups->add_new_groups(*options.new_groups);
    if (options.select_group) groups->select_group(*options.select_group);
  }
}

void TranscriptEdit::go_to_time(const std::string& window_id, double seconds) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription) return;
  SegmentList segments = transcription->get_segments();
  std::optional<int> line;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto start = segments[i]->start();
    auto end = segments[i]->end();
    if (!start || *start > seconds) break;
    line = static_cast<int>(i) + 1;
    if (end && seconds < *end && !segments[i]->meta()) break;
  }
  if (line) set_active_segment(window_id, *line);
}

// ---- drawing and refreshing ----

void TranscriptEdit::add_segments_to_text_widget(const Transcription& transcription, TranscriptText* text_widget,
                                                 bool clear) {
  if (!text_widget) return;
  // The hash first: a save landing in between makes the next refresh redraw
  // once more rather than miss a change.
  std::string hash = transcription.last_hash();
  SegmentList segments = transcription.get_segments();
  text_widget->draw(segments, clear);
  if (clear)
    text_widget->drawn_segments = segments;
  else
    text_widget->drawn_segments.insert(text_widget->drawn_segments.end(), segments.begin(), segments.end());
  text_widget->last_hash = std::move(hash);
  text_widget->drawn_fingerprint = TranscriptText::fingerprint(segments);
}

void TranscriptEdit::redraw(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription) return;
  TranscriptText* text = st->text_widget;
  // An edit changes a few lines: those are replaced in place, which keeps a
  // long text's layout (and the reader's place) instead of drawing it again.
  std::string hash = st->transcription->last_hash();
  SegmentList segments = st->transcription->get_segments();
  if (text->update_lines(segments)) {
    text->last_hash = std::move(hash);
    text->drawn_fingerprint = TranscriptText::fingerprint(segments);
  } else {
    add_segments_to_text_widget(*st->transcription, text, true);
  }
  apply_tags(window_id);
}

bool TranscriptEdit::update_transcription_window(const std::string& window_id, bool update_all, bool confirmed) {
  return refresh(window_id, update_all, confirmed, true);
}

bool TranscriptEdit::refresh(const std::string& window_id, bool update_all, bool confirmed, bool compare_lines) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription) return false;
  TranscriptText* text = st->text_widget;
  // Lines changed in memory by a task keep the file's hash until they are
  // written, so what was drawn is compared as well.
  if (confirmed &&
      (text->last_hash != st->transcription->last_hash() ||
       (compare_lines && text->drawn_fingerprint != TranscriptText::fingerprint(st->transcription->get_segments())))) {
    if (st->transcript_editing) {
      // What was typed goes into the document before the text is drawn again.
      is_transcript_changed(window_id);
      if (!(st = state(window_id))) return false;
      redraw_editing(window_id, std::nullopt);
    } else {
      redraw(window_id);
    }
  }
  note_lost_undo_history(window_id);
  ui_.reset_status_label_after(window_id, 5);
  if (!update_all) return true;
  update_selection_buttons(window_id);
  if (ui::VWindow* w = ui_.get_window_by_id(window_id)) {
    auto frame = w->side_items.find("left/frame_resolve");
    const NleState nle = NLE::state();
    const bool connected = ui_.resolve_connected && ui_.resolve_connected();
    // Timeline operations only show while the editing application has a timeline open.
    if (frame != w->side_items.end()) {
      if (connected && nle.current_timeline) {
        auto button = [&](const char* key) -> QPushButton* {
          auto it = w->side_items.find(key);
          return it == w->side_items.end() ? nullptr : qobject_cast<QPushButton*>(it->second);
        };
        ToolkitOps* hub = ui_.hub();
        const Json name = nle.current_timeline->value("name", Json());
        if (auto* link = button("left/resolve/button_link to timeline"); link && hub && name.is_string()) {
          const auto state_now = hub->get_transcription_path_to_timeline_link(
              st->transcription->transcription_file_path(), name.get<std::string>(), nle.current_project);
          link->setText(state_now.first.value_or(false) ? "Unlink from Timeline" : "Link to Timeline");
        }
        if (auto* sync = button("left/resolve/button_sync with playhead"))
          sync->setText(st->sync_with_playhead ? "Don't sync" : "Sync with Playhead");
        frame->second->show();
        if (w->left_frame) w->left_frame->show();
        if (st->sync_with_playhead && nle.current_tc != st->current_window_tc) sync_current_tc_to_transcript(window_id);
      } else {
        frame->second->hide();
        // A column of hidden frames takes no room.
        if (w->left_frame && w->left_frame->findChildren<QPushButton*>().size() ==
                                 frame->second->findChildren<QPushButton*>().size())
          w->left_frame->hide();
      }
    }
  }
  return true;
}

void TranscriptEdit::update_selection_buttons(const std::string& window_id) {
  ui::VWindow* w = ui_.get_window_by_id(window_id);
  if (!w) return;
  const bool selected = has_selected_segments(window_id);
  if (auto frame = w->side_items.find("left/frame_selection"); frame != w->side_items.end())
    for (auto* button : frame->second->findChildren<QPushButton*>())
      button->setEnabled(selected && !button->property("not_available").toBool());
  if (auto button = w->side_items.find("left/resolve/button_selection to markers"); button != w->side_items.end())
    button->second->setEnabled(selected);
}

void TranscriptEdit::update_all_transcription_windows() {
  for (const auto& id : ui_.get_all_windows_of_type("transcription")) update_transcription_window(id);
}

// ---- saving ----

SaveOutcome TranscriptEdit::save_transcript(const std::string& window_id, bool force) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription) return {};
  ui_.update_window_status_label(window_id, "Transcript not saved.", "bright_red");
  // The timer thread reports back; the label changes on the GUI thread, and
  // only while this controller still exists.
  std::weak_ptr<int> alive = alive_;
  auto report = [this, alive, window_id](bool saved) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [this, alive, window_id, saved] {
          if (alive.expired()) return;
          update_status_label_after_save(window_id, saved);
        },
        Qt::QueuedConnection);
  };
  SaveOptions options;
  options.force = force;
  options.backup_hours = ui_.app().transcript_backup_interval;
  options.on_success = [report](const std::string&) { report(true); };
  options.on_failure = [report] { report(false); };
  SaveOutcome outcome = transcription->save_soon(options);
  // Nothing to write: the file already holds what the window shows.
  if (outcome.status == SaveOutcome::Status::unchanged) update_status_label_after_save(window_id, true);
  return outcome;
}

void TranscriptEdit::update_status_label_after_save(const std::string& window_id, bool saved) {
  if (!ui_.get_window_by_id(window_id)) return;
  if (saved)
    ui_.update_window_status_label(window_id, "Transcript saved.");
  else
    ui_.update_window_status_label(window_id, "Transcript save failed.", "bright_red");
}

// ---- closing ----

void TranscriptEdit::close_inactive_transcription_windows(const std::vector<std::string>& transcription_file_paths) {
  std::vector<std::string> keep;
  for (const auto& p : transcription_file_paths) keep.push_back(normalized_path(p));
  for (const auto& id : window_ids()) {
    auto transcription = get_window_transcription(id);
    std::string path = transcription ? transcription->transcription_file_path() : std::string();
    if (std::find(keep.begin(), keep.end(), path) == keep.end()) destroy_transcription_window(id);
  }
}

void TranscriptEdit::on_timeline_changed() {
  ToolkitOps* hub = ui_.hub();
  if (!hub) return;
  const NleState state = NLE::state();
  if (!state.current_timeline || !state.current_timeline->is_object() ||
      !state.current_timeline->contains("name"))
    return;
  const Json& name = (*state.current_timeline)["name"];
  if (!name.is_string()) return;
  const Json files = hub->get_timeline_transcription_paths(name.get<std::string>(), state.current_project)
                         .value_or(Json::array());
  std::vector<std::string> paths;
  for (const auto& f : files)
    if (f.is_string()) paths.push_back(f.get<std::string>());
  auto flag = [&](const char* key) {
    auto v = ui_.app().get_app_setting(key, Json(true));
    return !v || *v != Json(false);
  };
  if (flag("close_transcripts_on_timeline_change")) close_inactive_transcription_windows(paths);
  if (flag("open_transcripts_on_timeline_change"))
    for (const auto& path : paths) open_transcription_window(path);
}

void TranscriptEdit::sync_with_playhead_button(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st) return;
  st->sync_with_playhead = !st->sync_with_playhead;
  // A fresh start: the next refresh syncs to wherever the playhead is.
  st->current_window_tc.reset();
  update_transcription_window(window_id);
}

void TranscriptEdit::sync_current_tc_to_transcript(const std::string& window_id,
                                                   const std::optional<std::string>& timecode,
                                                   const std::optional<Json>& fps,
                                                   const std::optional<std::string>& start_tc) {
  TranscriptWindowState* st = state(window_id);
  if (!st) return;
  const NleState nle = NLE::state();
  const std::optional<std::string> tc = timecode ? timecode : nle.current_tc;
  const std::optional<Json> rate = fps ? fps : nle.current_timeline_fps;
  std::optional<std::string> start = start_tc;
  if (!start && nle.current_timeline && nle.current_timeline->is_object())
    if (auto it = nle.current_timeline->find("startTC"); it != nle.current_timeline->end() && it->is_string())
      start = it->get<std::string>();
  if (!tc || !rate || !start) {
    QLOG_WARNING("No timecode or fps passed to sync_current_tc_to_transcript()");
    return;
  }
  try {
    const FrameRate frame_rate = frame_rate_from_json(*rate);
    const Timecode at(frame_rate, *tc), origin(frame_rate, *start);
    const double seconds =
        at.frames() > origin.frames() ? static_cast<double>(at.frames() - origin.frames()) / frame_rate.nominal() : 0.0;
    set_active_segment_by_time(window_id, seconds);
  } catch (const TimecodeError& e) {
    QLOG_ERROR("Cannot sync the transcript to {}: {}", *tc, e.what());
  }
  if (TranscriptWindowState* after = state(window_id)) after->current_window_tc = nle.current_tc;
}

void TranscriptEdit::set_active_segment_by_time(const std::string& window_id, double seconds) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription) return;
  ToolkitOps* hub = ui_.hub();
  const SegmentList segments = transcription->get_segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto start = segments[i]->start();
    const auto end = segments[i]->end();
    if (!start || !end) continue;
    if (*start <= seconds && seconds < *end - 0.001) {
      set_active_segment(window_id, static_cast<int>(i) + 1);
      if (hub) hub->go_to_time(seconds);
      return;
    }
    if (*end > seconds) {
      // In a gap or before a meta line: the line before it.
      if (hub) hub->go_to_time(seconds);
      ui_.notify_via_messagebox("info", "No segment found for the requested time. Selecting previous segment.",
                                std::nullopt, "Not Found");
      set_active_segment(window_id, static_cast<int>(i));
      return;
    }
  }
}

void TranscriptEdit::sync_all_transcription_windows() {
  const std::optional<std::string> tc = NLE::state().current_tc;
  for (const auto& id : window_ids()) {
    TranscriptWindowState* st = state(id);
    if (st && st->sync_with_playhead && st->current_window_tc != tc) sync_current_tc_to_transcript(id);
  }
}

void TranscriptEdit::go_to_selected_time(const std::string& window_id, bool end, bool ignore_selection) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription || !transcription->has_segments()) return;
  std::optional<double> start_time, end_time;
  if (!ignore_selection && has_selected_segments(window_id)) {
    if (auto selected = get_window_selected_segments_list(window_id))
      for (const auto& segment : *selected) {
        if (auto s = segment->start(); s && (!start_time || *s < *start_time)) start_time = s;
        if (auto e = segment->end(); e && (!end_time || *e > *end_time)) end_time = e;
      }
  } else {
    const int line = get_active_segment(window_id).value_or(1);
    if (auto segment = transcription->get_segment(static_cast<std::size_t>(std::max(line, 1) - 1))) {
      start_time = segment->start();
      end_time = segment->end();
    }
  }
  const auto target = end ? end_time : start_time;
  if (target && ui_.hub()) ui_.hub()->go_to_time(*target);
  update_transcription_window(window_id);
}

bool TranscriptEdit::align_line_to_playhead(const std::string& window_id, bool end, std::optional<int> line) {
  auto transcription = get_window_transcription(window_id);
  ToolkitOps* hub = ui_.hub();
  if (!transcription || !hub) return false;
  if (!line) line = get_active_segment(window_id);
  if (!line) return false;
  const SegmentList segments = transcription->get_segments();
  if (*line < 1 || *line > static_cast<int>(segments.size())) return false;
  const QString which = end ? "end" : "start";
  if (!ui_.ask_yes_no("Move playhead", QString("Move the Resolve playhead exactly where you want to align the %1 of "
                                               "this segment, then press OK to align.")
                                           .arg(which)))
    return false;
  auto refuse = [&](const QString& why) {
    ui_.notify_via_messagebox("error", "Cannot align to playhead: " + why, std::nullopt, "Cannot align line to playhead");
    return false;
  };
  const auto playhead = hub->calculate_resolve_timecode_to_sec();
  if (!playhead) return refuse("Resolve playhead timecode not available.");
  // The document keeps the lines in order and refuses what would break it.
  const auto index = static_cast<std::size_t>(*line - 1);
  const auto result = end ? transcription->set_line_times(index, std::nullopt, *playhead)
                          : transcription->set_line_times(index, *playhead, std::nullopt);
  if (!result) return refuse(QString::fromStdString(result.refusal));
  redraw(window_id);
  save_transcript(window_id);
  return true;
}

bool TranscriptEdit::button_import_srt_to_bin(const std::string& window_id) {
  auto transcription = get_window_transcription(window_id);
  ToolkitOps* hub = ui_.hub();
  auto api = hub ? hub->resolve_api() : nullptr;
  if (!transcription || !api) return false;
  const auto stored = transcription->srt_file_path();
  if (!stored || stored->empty()) {
    ui_.notify_via_messagebox("error", "No SRT file seems to be linked to this transcription. Cannot import to bin.",
                              std::nullopt, "Cannot find SRT file");
    return false;
  }
  fs::path srt(*stored);
  if (srt.is_relative()) srt = fs::path(transcription->transcription_file_path()).parent_path() / srt;
  std::error_code ec;
  while (!fs::exists(srt, ec)) {
    QLOG_WARNING("The SRT file {} doesn't exist.", srt.string());
    if (!ui_.ask_yes_no("SRT file not found", "The SRT file was not found, should we export it?")) return false;
    if (!TranscriptionUtils::write_srt(transcription->get_segments(), srt.string())) {
      ui_.notify_via_messagebox("error", QString("Cannot write %1.").arg(QString::fromStdString(srt.string())),
                                std::nullopt, "SRT file not found");
      return false;
    }
  }
  return api->import_media(srt.string()).has_value();
}

void TranscriptEdit::button_markers_to_segments(const std::string& window_id) {
  auto transcription = get_window_transcription(window_id);
  const NleState nle = NLE::state();
  if (!transcription || !nle.resolve || !nle.current_timeline || !nle.current_timeline->is_object() ||
      !nle.current_timeline_fps)
    return;
  const Json markers = nle.current_timeline->value("markers", Json::object());
  if (!markers.is_object() || markers.empty()) return;
  const auto answer = ask_markers_to_selection(marker_color_options(markers));
  if (!answer) return;
  const std::string starts_with = answer->value("starts_with", "");
  const std::string color = answer->value("color", " ");
  double fps = 0;
  try {
    const Json& rate = *nle.current_timeline_fps;
    fps = frame_rate_from_json(rate).nominal();
  } catch (const std::exception&) {
    QLOG_ERROR("Cannot read the timeline frame rate {}", nle.current_timeline_fps->dump());
    return;
  }
  Json intervals = Json::array();
  for (const auto& [frame, marker] : markers.items()) {
    if (!marker.is_object()) continue;
    const std::string name = marker.value("name", "");
    if (!starts_with.empty() && name.rfind(starts_with, 0) != 0) continue;
    if (color != " " && marker.value("color", "") != color) continue;
    double at = 0;
    try {
      at = std::stod(frame);
    } catch (const std::exception&) {
      continue;
    }
    const Json duration = marker.value("duration", Json(1));
    const double length = duration.is_number() ? duration.get<double>() : 1;
    intervals.push_back({{"start", at / fps}, {"end", (at + length) / fps}});
  }
  segments_to_selection(window_id, transcription->time_intervals_to_transcript_segments(intervals).value_or(SegmentList()));
  update_transcription_window(window_id);
}

std::optional<bool> TranscriptEdit::link_to_timeline_button(const std::string& window_id, std::optional<bool> link,
                                                           const std::optional<std::string>& timeline_name) {
  auto transcription = get_window_transcription(window_id);
  ToolkitOps* hub = ui_.hub();
  if (!transcription || !hub) return std::nullopt;
  auto linked = hub->link_transcription_path_to_timeline(transcription->transcription_file_path(), timeline_name, link);
  if (linked) {
    if (ui::VWindow* w = ui_.get_window_by_id(window_id))
      if (auto b = w->side_items.find("left/resolve/button_link to timeline"); b != w->side_items.end())
        if (auto* button = qobject_cast<QPushButton*>(b->second))
          button->setText(*linked ? "Unlink from Timeline" : "Link to Timeline");
  }
  return linked;
}

bool TranscriptEdit::undo_edit(const std::string& window_id) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription) return false;
  // What was typed is a step of its own, the first one undone.
  if (is_editing(window_id)) is_transcript_changed(window_id);
  if (!transcription->undo()) return false;
  after_line_change(window_id, std::nullopt);
  return true;
}

bool TranscriptEdit::redo_edit(const std::string& window_id) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription) return false;
  if (is_editing(window_id)) is_transcript_changed(window_id);
  if (!transcription->redo()) return false;
  after_line_change(window_id, std::nullopt);
  return true;
}

void TranscriptEdit::add_transcript_frames(const std::string& window_id) {
  auto unavailable = [](QPushButton* button) {
    if (!button) return;
    button->setEnabled(false);
    button->setProperty("not_available", true);
    button->setToolTip("Not available yet.");
  };
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Find", [this, window_id] {
    if (ui::VWindow* w = ui_.get_window_by_id(window_id); w && w->find_action) w->find_action();
  }, "Transcript");
  if (SearchWindows::of(ui_))
    ui_._add_button_to_side_frames_of_window(window_id, "left", "Advanced Search", [this, window_id] {
      if (SearchWindows* search = SearchWindows::of(ui_)) search->open_advanced_search_window(window_id);
    }, "Transcript");
  else
    unavailable(ui_._add_button_to_side_frames_of_window(window_id, "left", "Advanced Search", nullptr, "Transcript"));
  for (bool with_tc : {false, true})
    ui_._add_button_to_side_frames_of_window(
        window_id, "left", with_tc ? "Send to Assistant with TC" : "Send to Assistant",
        [this, window_id, with_tc] { send_transcription_to_assistant(*this, window_id, with_tc); }, "Selection");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Add to New Group", [this, window_id] {
    if (TranscriptGroupsModule* groups = groups_module(window_id)) groups->add_new_group();
  }, "Selection");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Copy with TC", [this, window_id] {
    button_copy_segments_to_clipboard(window_id, false);
  }, "Selection");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Copy with Block TC", [this, window_id] {
    button_copy_segments_to_clipboard(window_id, true);
  }, "Selection");
}

void TranscriptEdit::destroy_transcription_window(const std::string& window_id) {
  // What was typed and not written back yet goes into the document first.
  if (is_editing(window_id) && is_transcript_changed(window_id)) save_transcript(window_id);
  if (ui_.get_window_by_id(window_id + "_search")) ui_.destroy_window_(window_id + "_search");
  // The undo history lives as long as some window shows the document.
  if (auto transcription = get_window_transcription(window_id)) {
    bool shown_elsewhere = false;
    for (const auto& [id, other] : windows_)
      if (id != window_id && get_window_transcription(id) == transcription) shown_elsewhere = true;
    if (!shown_elsewhere) transcription->clear_undo_history();
  }
  windows_.erase(window_id);
  ui_.destroy_window_(window_id);
}

std::unique_ptr<TranscriptEdit> install_transcript_edit(toolkit_UI& ui) {
  auto edit = std::make_unique<TranscriptEdit>(ui);
  TranscriptEdit* raw = edit.get();
  // Buttons keep a copy of these; they do nothing once the controller is gone.
  QPointer<TranscriptEdit> guarded(raw);
  ui.extra_main_actions["Open Transcription"] = [guarded] {
    if (guarded) guarded->open_transcript();
  };
  ui.open_transcription = [guarded](const std::string& path) {
    if (guarded) guarded->open_transcription_window(path);
  };
  QObject::connect(raw, &QObject::destroyed, [&ui] {
    ui.extra_main_actions.erase("Open Transcription");
    ui.open_transcription = nullptr;
  });
  return edit;
}

}  // namespace vantrel
