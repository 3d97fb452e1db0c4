// A transcription window: building, drawing, refreshing, saving and closing it,
// and following the host's playhead and timeline.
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
#include "ui/resolve_operations.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_groups.h"
#include "ui/transcript_text.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// Keys pressed while the focus is elsewhere in the window (a button, the
// window itself) reach the window's commands too.
class WindowKeyFilter : public QObject {
 public:
  WindowKeyFilter(std::function<bool(QKeyEvent*)> on_key, QObject* parent)
      : QObject(parent), on_key_(std::move(on_key)) {}
  // The key is swallowed only when on_key_ reports it was handled; otherwise it goes on to its
  // target as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && on_key_ && on_key_(static_cast<QKeyEvent*>(event))) return true;
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool(QKeyEvent*)> on_key_;
};

// Falls back when the setting is missing or holds something other than a boolean.
bool setting_flag(Vantrel& app, const char* key, bool fallback) {
  auto value = app.get_app_setting(key, Json(fallback));
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace

// ---- opening ----

TranscriptionWindow::TranscriptionWindow(toolkit_UI& ui, ui::VWindow* window,
                                         std::shared_ptr<Transcription> transcription, TranscriptionWindows* registry)
    : QObject(window),
      ui_(ui),
      registry_(registry),
      window_id_(window->window_id),
      window_(window),
      transcription_(std::move(transcription)) {
  // A window in a registry uses the registry's hooks; a window without one makes its own, kept
  // alive in own_hooks_ for as long as this object lives.
  if (registry) {
    hooks_ = registry;
  } else {
    own_hooks_ = std::make_unique<TranscriptionWindowHooks>(ui);
    hooks_ = own_hooks_.get();
  }
  build();
}

TranscriptionWindow::~TranscriptionWindow() {
  // The window's widgets go after this object; nothing of theirs may call back.
  if (text_widget_) {
    text_widget_->on_key = nullptr;
    text_widget_->on_mouse_press = nullptr;
    text_widget_->on_context_menu = nullptr;
    text_widget_->on_focus_out = nullptr;
  }
  // The groups module was given callbacks that capture this object, so it is deleted here while
  // those members are still valid; deleting through an empty QPointer does nothing.
  delete groups_module_.data();
  // destroy_transcription_window already removes the window from the registry and sets closed_, so
  // this only runs for a window that was never closed that way.
  if (registry_ && !closed_) registry_->forget(this);
}

TranscriptText* TranscriptionWindow::text_widget() const { return text_widget_.data(); }

TranscriptGroupsModule* TranscriptionWindow::groups_module() const { return groups_module_.data(); }

void TranscriptionWindow::build() {
  ui::VWindow* w = window_;
  const std::string& window_id = window_id_;
  const std::shared_ptr<Transcription>& transcription = transcription_;
  // Closing the window runs through destroy_transcription_window, which writes unsaved typing and
  // clears the undo history when needed.
  w->close_action = [this] { destroy_transcription_window(); };

  ui_.add_side_frames(w);
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(ui::layout::kFramePad, ui::layout::kFramePad, ui::layout::kFramePad, ui::layout::kFramePad);
  auto* text = new TranscriptText(ui_.fonts(), w);
  text_widget_ = text;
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

  text->on_key = [this](QKeyEvent* event) {
    // The flag tells the handler that the key came from the text widget; the window filter below
    // passes false for keys that arrive elsewhere in the window.
    return transcription_window_keypress(event, true);
  };
  text->on_mouse_press = [this](QMouseEvent* event) { return transcription_window_mouse(event); };
  text->on_context_menu = [this](int line, const QPoint& pos) { segment_actions(line, pos); };
  text->on_focus_out = [this] { editing_.on_text_widget_defocus(); };
  // The filter is a child of the window, so it lives exactly as long as the window.
  w->installEventFilter(new WindowKeyFilter(
      [this](QKeyEvent* event) { return transcription_window_keypress(event, false); }, w));
  editing_.undo_losses_seen_ = transcription->undo_history_losses();

  add_transcript_frames();

  // The host's playhead and timeline, shown while it is connected.
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Sync with Playhead",
                                           [this] { sync_with_playhead_button(); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Link to Timeline",
                                           [this] { link_to_timeline_button(); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Import SRT into Bin",
                                           [this] { button_import_srt_to_bin(); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Markers to Selection",
                                           [this] { button_markers_to_segments(); }, "Resolve");
  ui_._add_button_to_side_frames_of_window(window_id, "left", "Selection to Markers",
                                           [this] { commands_.button_segments_to_markers(true); }, "Resolve");

  // The text is drawn before the groups module exists, and the refresh below runs with confirmed
  // false, so it does not redraw and only updates the status and the side buttons.
  add_segments_to_text_widget(*transcription, text, true);
  // The groups column.
  TranscriptGroupsModule::Window host;
  host.window_id = window_id;
  host.refresh = [this] { update_transcription_window(); };
  host.clear_selection = [this] { clear_selection(); };
  host.select = [this](const SegmentList& segments) { segments_to_selection(segments); };
  host.show_first_selected = [this] { go_to_first_selected_segment(); };
  host.save = [this] { save_transcript(); };
  host.selected = [this] { return selected_segments_.items(); };
  // The form keeps typing_ set while it has focus; on leaving, it only clears typing_ when no line
  // is being edited in the text.
  host.form_focus = [this](bool in) {
    if (in)
      typing_ = true;
    else if (!editing_.is_editing())
      typing_ = false;
  };
  auto* groups = new TranscriptGroupsModule(std::move(host), ui_, transcription, w->right_frame);
  w->right_frame->layout()->addWidget(groups);
  w->right_frame->show();
  groups_module_ = groups;
  refresh(true, false, false);
  install_find();
  ui_.fit_window(window_id);
  text->setFocus();

  // A second refresh shortly after opening compares the drawn lines with the document, which the
  // first refresh skipped.
  QTimer::singleShot(100, this, [this] { update_transcription_window(); });
  if (setting_flag(ui_.app(), "transcripts_always_on_top", false)) ui_.window_on_top(window_id, true);
  // The observer name carries the transcription's path id, so every update sent for this
  // transcription refreshes this window.
  ui_.add_observer_to_window(window_id, "update_transcription_" + transcription->transcription_path_id(),
                             [this] { update_transcription_window(); });
  QLOG_DEBUG("Opened transcription window {} for {}", window_id, transcription->transcription_file_path());
}

void TranscriptionWindow::reopen(const TranscriptionWindowOptions& options) {
  if (!text_widget_ || !transcription_) return;
  // The selection maps line numbers to segments and is never renumbered, so it is cleared once new
  // segments have been added.
  if (options.new_segments) {
    transcription_->add_segments(*options.new_segments, true, true);
    clear_selection();
    redraw();
    update_transcription_window();
    save_transcript();
  }
  // Without new segments, the text is drawn again only if the document's hash differs from the one
  // that was drawn.
  if (text_widget_->last_hash != transcription_->last_hash()) redraw();
}

void TranscriptionWindow::apply_options(const TranscriptionWindowOptions& options) {
  if (closed_) return;
  // The active line is set before lines are added to the selection, and a time, when given, moves
  // the active line last.
  if (options.select_line) set_active_segment(*options.select_line);
  for (int line : options.add_to_selection) segment_to_selection(line, true);
  if (options.goto_time) go_to_time(*options.goto_time);
  if (TranscriptGroupsModule* groups = groups_module()) {
    if (options.new_groups) groups->add_new_groups(*options.new_groups);
    if (options.select_group) groups->select_group(*options.select_group);
  }
}

void TranscriptionWindow::go_to_time(double seconds) {
  auto transcription = get_window_transcription();
  if (!transcription) return;
  SegmentList segments = transcription->get_segments();
  std::optional<int> line;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto start = segments[i]->start();
    auto end = segments[i]->end();
    // Segments are walked in order, and the walk stops at the first one with no start or with a
    // start after the time, so the last line starting at or before the time is kept.
    if (!start || *start > seconds) break;
    line = static_cast<int>(i) + 1;
    if (end && seconds < *end && !segments[i]->meta()) break;
  }
  if (line) set_active_segment(*line);
}

// ---- drawing and refreshing ----

void TranscriptionWindow::add_segments_to_text_widget(const Transcription& transcription, TranscriptText* text_widget,
                                                 bool clear) {
  if (!text_widget) return;
  // The hash first: a save landing in between makes the next refresh redraw
  // once more rather than miss a change.
  std::string hash = transcription.last_hash();
  SegmentList segments = transcription.get_segments();
  text_widget->draw(segments, clear);
  // Without clear the new lines are drawn after the existing ones, so their segments are appended
  // to match, since line n must keep showing element n - 1.
  if (clear)
    text_widget->drawn_segments = segments;
  else
    text_widget->drawn_segments.insert(text_widget->drawn_segments.end(), segments.begin(), segments.end());
  text_widget->last_hash = std::move(hash);
  // The fingerprint covers the list handed to draw this time.
  text_widget->drawn_fingerprint = TranscriptText::fingerprint(segments);
}

void TranscriptionWindow::redraw() {
  if (!text_widget_ || !transcription_) return;
  TranscriptText* text = text_widget_;
  // An edit changes a few lines: those are replaced in place, which keeps a
  // long text's layout (and the reader's place) instead of drawing it again.
  std::string hash = transcription_->last_hash();
  SegmentList segments = transcription_->get_segments();
  // update_lines returns false, changing nothing, when replacing lines is not possible or not
  // cheaper, and the whole text is drawn again instead.
  if (text->update_lines(segments)) {
    text->last_hash = std::move(hash);
    text->drawn_fingerprint = TranscriptText::fingerprint(segments);
  } else {
    add_segments_to_text_widget(*transcription_, text, true);
  }
  // The active and selected tags are painted over the view, so they are applied again after either
  // kind of redraw.
  apply_tags();
}

bool TranscriptionWindow::update_transcription_window(bool update_all, bool confirmed) {
  // Refreshes coming from outside also compare the drawn lines, which build skips on its first
  // refresh.
  return refresh(update_all, confirmed, true);
}

bool TranscriptionWindow::refresh(bool update_all, bool confirmed, bool compare_lines) {
  // Writing typed text back into the document can lead to this window being deleted, which the
  // QPointer lets gone() detect before anything else is touched.
  QPointer<TranscriptionWindow> self(this);
  if (!text_widget_ || !transcription_) return false;
  TranscriptText* text = text_widget_;
  // Lines changed in memory by a task keep the file's hash until they are
  // written, so what was drawn is compared as well.
  if (confirmed &&
      (text->last_hash != transcription_->last_hash() ||
       (compare_lines && text->drawn_fingerprint != TranscriptText::fingerprint(transcription_->get_segments())))) {
    if (editing_.is_editing()) {
      // What was typed goes into the document before the text is drawn again.
      editing_.is_transcript_changed();
      if (gone(self)) return false;
      editing_.redraw_editing(std::nullopt);
    } else {
      redraw();
    }
  }
  editing_.note_lost_undo_history();
  ui_.reset_status_label_after(window_id_, 5);
  // A partial refresh stops after the status label and leaves the side buttons as they are.
  if (!update_all) return true;
  update_selection_buttons();
  if (ui::VWindow* w = ui_.get_window_by_id(window_id_)) {
    auto frame = w->side_items.find("left/frame_resolve");
    const NleState nle = NLE::state();
    // Connected only when a connection check has been provided and reports true.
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
        // The label follows the hub's stored link between this file, the open timeline's name and
        // the current project; an unknown state counts as not linked.
        if (auto* link = button("left/resolve/button_link to timeline"); link && hub && name.is_string()) {
          const auto state_now = hub->get_transcription_path_to_timeline_link(
              transcription_->transcription_file_path(), name.get<std::string>(), nle.current_project);
          link->setText(state_now.first.value_or(false) ? "Unlink from Timeline" : "Link to Timeline");
        }
        if (auto* sync = button("left/resolve/button_sync with playhead"))
          sync->setText(sync_with_playhead_ ? "Don't sync" : "Sync with Playhead");
        frame->second->show();
        if (w->left_frame) w->left_frame->show();
        // A sync only runs when the host's timecode differs from the last one synced, so an
        // unmoved playhead costs nothing.
        if (sync_with_playhead_ && nle.current_tc != current_window_tc_) sync_current_tc_to_transcript();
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

void TranscriptionWindow::update_selection_buttons() {
  ui::VWindow* w = ui_.get_window_by_id(window_id_);
  if (!w) return;
  const bool selected = has_selected_segments();
  if (auto frame = w->side_items.find("left/frame_selection"); frame != w->side_items.end())
    for (auto* button : frame->second->findChildren<QPushButton*>())
      button->setEnabled(selected && !button->property("not_available").toBool());
  if (auto button = w->side_items.find("left/resolve/button_selection to markers"); button != w->side_items.end())
    button->second->setEnabled(selected);
}

// ---- saving ----

SaveOutcome TranscriptionWindow::save_transcript(bool force) {
  auto transcription = get_window_transcription();
  if (!transcription) return {};
  // The label first reads as not saved; a report from the save replaces it with the outcome.
  ui_.update_window_status_label(window_id_, "Transcript not saved.", "bright_red");
  // The timer thread reports back; the label changes on the GUI thread, and
  // only while this window still exists.
  std::weak_ptr<int> alive = alive_;
  auto report = [this, alive](bool saved) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The call is queued on the application object rather than on this one, so it always runs on
    // the GUI thread, and the weak pointer is checked there in case this window has gone in the
    // meantime.
    QMetaObject::invokeMethod(
        app,
        [this, alive, saved] {
          if (alive.expired()) return;
          update_status_label_after_save(saved);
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
  if (outcome.status == SaveOutcome::Status::unchanged) update_status_label_after_save(true);
  return outcome;
}

void TranscriptionWindow::update_status_label_after_save(bool saved) {
  // The report can arrive after the window was closed.
  if (!ui_.get_window_by_id(window_id_)) return;
  if (saved)
    ui_.update_window_status_label(window_id_, "Transcript saved.");
  else
    ui_.update_window_status_label(window_id_, "Transcript save failed.", "bright_red");
}

// ---- the host's playhead ----

void TranscriptionWindow::sync_with_playhead_button() {
  sync_with_playhead_ = !sync_with_playhead_;
  // A fresh start: the next refresh syncs to wherever the playhead is.
  current_window_tc_.reset();
  update_transcription_window();
}

void TranscriptionWindow::sync_current_tc_to_transcript(const std::optional<std::string>& timecode,
                                                   const std::optional<Json>& fps,
                                                   const std::optional<std::string>& start_tc) {
  QPointer<TranscriptionWindow> self(this);
  const NleState nle = NLE::state();
  // Values passed in take precedence; anything missing is taken from the host's current state.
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
    set_active_segment_by_time(seconds);
  } catch (const TimecodeError& e) {
    QLOG_ERROR("Cannot sync the transcript to {}: {}", *tc, e.what());
  }
  // The host's timecode is recorded even when parsing failed, so follow_playhead does not retry
  // the same position over and over.
  if (!gone(self)) current_window_tc_ = nle.current_tc;
}

void TranscriptionWindow::follow_playhead() {
  // A cheap check that can be made often: a sync runs only when the playhead has moved since the
  // last one.
  if (sync_with_playhead_ && current_window_tc_ != NLE::state().current_tc) sync_current_tc_to_transcript();
}

void TranscriptionWindow::set_active_segment_by_time(double seconds) {
  auto transcription = get_window_transcription();
  if (!transcription) return;
  ToolkitOps* hub = ui_.hub();
  const SegmentList segments = transcription->get_segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto start = segments[i]->start();
    const auto end = segments[i]->end();
    // Segments missing a start or an end are skipped.
    if (!start || !end) continue;
    // The end is pulled in by a millisecond, so a time within a millisecond of a segment's end
    // does not count as inside that segment.
    if (*start <= seconds && seconds < *end - 0.001) {
      set_active_segment(static_cast<int>(i) + 1);
      if (hub) hub->go_to_time(seconds);
      return;
    }
    if (*end > seconds) {
      // In a gap or before a meta line: the line before it.
      if (hub) hub->go_to_time(seconds);
      ui_.notify_via_messagebox("info", "No segment found for the requested time. Selecting previous segment.",
                                std::nullopt, "Not Found");
      set_active_segment(static_cast<int>(i));
      return;
    }
  }
}

void TranscriptionWindow::go_to_selected_time(bool end, bool ignore_selection) {
  auto transcription = get_window_transcription();
  if (!transcription || !transcription->has_segments()) return;
  std::optional<double> start_time, end_time;
  if (!ignore_selection && has_selected_segments()) {
    if (auto selected = get_window_selected_segments_list())
      for (const auto& segment : *selected) {
        if (auto s = segment->start(); s && (!start_time || *s < *start_time)) start_time = s;
        if (auto e = segment->end(); e && (!end_time || *e > *end_time)) end_time = e;
      }
  } else {
    const int line = get_active_segment().value_or(1);
    // max keeps the index from going below 0 should the active line be below 1.
    if (auto segment = transcription->get_segment(static_cast<std::size_t>(std::max(line, 1) - 1))) {
      start_time = segment->start();
      end_time = segment->end();
    }
  }
  const auto target = end ? end_time : start_time;
  if (target && ui_.hub()) ui_.hub()->go_to_time(*target);
  update_transcription_window();
}

bool TranscriptionWindow::align_line_to_playhead(bool end, std::optional<int> line) {
  auto transcription = get_window_transcription();
  ToolkitOps* hub = ui_.hub();
  if (!transcription || !hub) return false;
  if (!line) line = get_active_segment();
  if (!line) return false;
  const SegmentList segments = transcription->get_segments();
  // The line must be one of the document's lines; otherwise nothing is asked or changed.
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
  // Only the chosen end of the line moves; the other is passed as absent.
  const auto result = end ? transcription->set_line_times(index, std::nullopt, *playhead)
                          : transcription->set_line_times(index, *playhead, std::nullopt);
  if (!result) return refuse(QString::fromStdString(result.refusal));
  redraw();
  // A successful alignment is drawn and saved at once.
  save_transcript();
  return true;
}

bool TranscriptionWindow::button_import_srt_to_bin() {
  auto transcription = get_window_transcription();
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
  // A relative SRT path is taken as relative to the folder of the transcription file.
  if (srt.is_relative()) srt = fs::path(transcription->transcription_file_path()).parent_path() / srt;
  std::error_code ec;
  // The check is repeated after each export, so the user is asked again as long as the file is
  // still missing.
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

void TranscriptionWindow::button_markers_to_segments() {
  auto transcription = get_window_transcription();
  const NleState nle = NLE::state();
  if (!transcription || !nle.resolve || !nle.current_timeline || !nle.current_timeline->is_object() ||
      !nle.current_timeline_fps)
    return;
  // The markers are an object keyed by frame number written as text.
  const Json markers = nle.current_timeline->value("markers", Json::object());
  if (!markers.is_object() || markers.empty()) return;
  const auto answer = hooks_->ask_markers_to_selection(marker_color_options(markers));
  if (!answer) return;
  const std::string starts_with = answer->value("starts_with", "");
  // A color of a single space stands for any color, and an empty prefix matches every name.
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
    // rfind starting at 0 only matches at the start, so this keeps names that begin with the
    // prefix.
    if (!starts_with.empty() && name.rfind(starts_with, 0) != 0) continue;
    if (color != " " && marker.value("color", "") != color) continue;
    double at = 0;
    try {
      // A marker whose key does not parse as a number is skipped.
      at = std::stod(frame);
    } catch (const std::exception&) {
      continue;
    }
    const Json duration = marker.value("duration", Json(1));
    const double length = duration.is_number() ? duration.get<double>() : 1;
    // A marker covers its duration in frames, one frame by default: at 24 fps, frame 48 with
    // duration 24 becomes 2.0 to 3.0 seconds.
    intervals.push_back({{"start", at / fps}, {"end", (at + length) / fps}});
  }
  // Intervals that yield no segments pass an empty list.
  segments_to_selection(transcription->time_intervals_to_transcript_segments(intervals).value_or(SegmentList()));
  update_transcription_window();
}

std::optional<bool> TranscriptionWindow::link_to_timeline_button(std::optional<bool> link,
                                                           const std::optional<std::string>& timeline_name) {
  auto transcription = get_window_transcription();
  ToolkitOps* hub = ui_.hub();
  if (!transcription || !hub) return std::nullopt;
  auto linked = hub->link_transcription_path_to_timeline(transcription->transcription_file_path(), timeline_name, link);
  // The button's label changes only when the hub reports a link state.
  if (linked) {
    if (ui::VWindow* w = ui_.get_window_by_id(window_id_))
      if (auto b = w->side_items.find("left/resolve/button_link to timeline"); b != w->side_items.end())
        if (auto* button = qobject_cast<QPushButton*>(b->second))
          button->setText(*linked ? "Unlink from Timeline" : "Link to Timeline");
  }
  return linked;
}

void TranscriptionWindow::add_transcript_frames() {
  // Buttons marked here keep the not_available property, which update_selection_buttons reads so
  // they stay disabled.
  auto unavailable = [](QPushButton* button) {
    if (!button) return;
    button->setEnabled(false);
    button->setProperty("not_available", true);
    button->setToolTip("Not available yet.");
  };
  ui_._add_button_to_side_frames_of_window(window_id_, "left", "Find", [this] {
    if (ui::VWindow* w = ui_.get_window_by_id(window_id_); w && w->find_action) w->find_action();
  }, "Transcript");
  // Without an open_search hook the button is still added, but disabled, so the column looks the
  // same either way.
  if (hooks_->open_search)
    ui_._add_button_to_side_frames_of_window(window_id_, "left", "Advanced Search", [this] {
      if (hooks_->open_search) hooks_->open_search(*this);
    }, "Transcript");
  else
    unavailable(ui_._add_button_to_side_frames_of_window(window_id_, "left", "Advanced Search", nullptr, "Transcript"));
  // The two buttons differ only in whether timecodes are sent along.
  for (bool with_tc : {false, true})
    ui_._add_button_to_side_frames_of_window(
        window_id_, "left", with_tc ? "Send to Assistant with TC" : "Send to Assistant",
        [this, with_tc] {
          // The hook is checked when pressed, since it may not be set.
          if (hooks_->send_to_assistant) hooks_->send_to_assistant(*this, with_tc);
        }, "Selection");
  ui_._add_button_to_side_frames_of_window(window_id_, "left", "Add to New Group", [this] {
    if (TranscriptGroupsModule* groups = groups_module()) groups->add_new_group();
  }, "Selection");
  ui_._add_button_to_side_frames_of_window(window_id_, "left", "Copy with TC", [this] {
    commands_.button_copy_segments_to_clipboard(false);
  }, "Selection");
  ui_._add_button_to_side_frames_of_window(window_id_, "left", "Copy with Block TC", [this] {
    commands_.button_copy_segments_to_clipboard(true);
  }, "Selection");
}

void TranscriptionWindow::destroy_transcription_window() {
  // Closing runs once: closed_ is set below, and a second call, from the close action or
  // elsewhere, returns here.
  if (closed_) return;
  // What was typed and not written back yet goes into the document first.
  if (editing_.is_editing() && editing_.is_transcript_changed()) save_transcript();
  closed_ = true;
  // The window's search window, named after it, is closed along with it.
  if (ui_.get_window_by_id(window_id_ + "_search")) ui_.destroy_window_(window_id_ + "_search");
  // The undo history lives as long as some window shows the document.
  if (transcription_) {
    bool shown_elsewhere = false;
    // Without a registry no other window is known, so the undo history is always cleared.
    if (registry_)
      for (TranscriptionWindow* other : registry_->all())
        if (other != this && other->transcription_ == transcription_) shown_elsewhere = true;
    if (!shown_elsewhere) transcription_->clear_undo_history();
  }
  // Forgetting here, with closed_ already set, keeps the destructor from forgetting the window a
  // second time.
  if (registry_) registry_->forget(this);
  ui_.destroy_window_(window_id_);
}

}  // namespace vantrel
