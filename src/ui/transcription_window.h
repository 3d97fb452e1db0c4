#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/transcription_selection.h"

class QKeyEvent;
class QMenu;
class QMouseEvent;

namespace vantrel {

class toolkit_UI;
class TranscriptText;
class TranscriptGroupsModule;
struct TranscriptExportKind;

namespace ui {
class VWindow;
}

class ToolkitOps;

// Frame rate and start timecode for a transcription that stores none, from the
// Resolve timeline it belongs to (when connected) or else its probed media;
// stored in the transcription once found. Absent when neither tells.
std::optional<std::pair<Json, std::string>> timecode_data_from_sources(ToolkitOps* hub, Transcription& transcription);

// What to do with a transcription window once it is open.
struct TranscriptionWindowOptions {
  QString title;
  std::optional<int> select_line;     // line to make active
  std::vector<int> add_to_selection;  // lines added to the selection
  std::optional<double> goto_time;    // the line at this time becomes active
  std::optional<std::string> select_group;  // group id, selected in the groups panel
  // Records of group_name, optional group_notes and time_intervals, added to the groups.
  std::optional<Json> new_groups;
  // Simplified segment lists [start, end, text, speaker] added to an open window.
  std::optional<Json> new_segments;
};

// What a new transcription starts with (every member optional).
struct NewTranscriptionOptions {
  // Simplified segment lists [start, end, text, speaker], as the assistant returns them.
  std::optional<Json> segments;
  // Asked for when empty.
  std::string transcription_file_path;
  // Its metadata and groups are copied, and its lines when no segments are given.
  std::shared_ptr<Transcription> source_transcription;
  // Records of group_name, optional group_notes and time_intervals.
  std::optional<Json> groups;
};

// One run of selected lines taken together (times in seconds).
struct TextBlock {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<std::string> start_tc;
};

struct BlockOptions {
  bool copy_to_clipboard = false;
  std::string split_by;  // "index", "line" or empty (one block)
  bool with_timecodes = true;
  bool allow_active = true;
  bool time_column = false;
};

// The blocks, all lines as one text, and the lines taken.
struct TextBlocks {
  std::vector<TextBlock> blocks;
  std::string full_text;
  std::optional<double> start, end;
  SegmentList segments;
};

// A field of a small form a transcription window asks with.
struct FormField {
  std::string name{};
  QString label{};
  std::string type = "entry";  // entry, option_menu, label
  Json default_value{};
  std::vector<QString> options{};
  bool error = false;
};

// Per-window state of a transcription window.
struct TranscriptWindowState {
  std::shared_ptr<Transcription> transcription;
  QPointer<TranscriptText> text_widget;
  TranscriptSelection selected_segments;
  std::optional<int> active_segment;
  std::optional<int> last_active_segment;
  bool typing = false;
  bool transcript_editing = false;
  bool sync_with_playhead = false;
  std::optional<std::string> current_window_tc;
  bool asked_for_timecode = false;
  QPointer<TranscriptGroupsModule> groups_module;
  // While a dialog of an edit is open, the text losing focus is not the end of editing.
  bool defocus_suspended = false;
  // The document's count of dropped undo histories when the window last looked.
  unsigned long long undo_losses_seen = 0;
};

// Serves every transcription window: opening, drawing, refreshing, saving and
// closing them, and their active line, selection, keys, mouse and context
// menu. GUI thread only; documents change on other threads and announce it.
class TranscriptEdit : public QObject {
  Q_OBJECT
 public:
  explicit TranscriptEdit(toolkit_UI& ui);
  ~TranscriptEdit() override;

  static std::string window_id_for(const std::string& transcription_file_path);
  // The path as the windows name it: absolute and normalised, so that two
  // spellings of one file share one window and one document.
  static std::string normalized_path(const std::string& transcription_file_path);

  // ---- windows ----
  // False when the file is missing or not a transcription (after telling the user).
  bool open_transcription_window(const std::string& transcription_file_path,
                                 const TranscriptionWindowOptions& options = {});
  // Asks for a file (a subtitle file may be converted first) and opens it.
  bool open_transcript(const TranscriptionWindowOptions& options = {});
  // Writes a new transcription file and opens it; its path, or nothing when
  // no file was chosen or it could not be written.
  std::optional<std::string> open_new_transcription_window(const NewTranscriptionOptions& options = {});
  bool update_transcription_window(const std::string& window_id, bool update_all = true, bool confirmed = true);
  void update_all_transcription_windows();
  void close_inactive_transcription_windows(const std::vector<std::string>& transcription_file_paths = {});
  void destroy_transcription_window(const std::string& window_id);
  // The editor switched timelines in the host: close the windows of other
  // timelines and open those linked to this one, as the settings say.
  void on_timeline_changed();

  // ---- the host's playhead and timeline ----
  void sync_with_playhead_button(const std::string& window_id);
  // The line at the playhead (or at the given timecode) becomes active.
  void sync_current_tc_to_transcript(const std::string& window_id,
                                     const std::optional<std::string>& timecode = std::nullopt,
                                     const std::optional<Json>& fps = std::nullopt,
                                     const std::optional<std::string>& start_tc = std::nullopt);
  // The line at that time becomes active and the playhead moves there.
  void set_active_segment_by_time(const std::string& window_id, double seconds);
  void sync_all_transcription_windows();
  void go_to_selected_time(const std::string& window_id, bool end = false, bool ignore_selection = false);
  // Sets the line's start (or end) to the host's playhead, when that keeps
  // the lines in order; the active line by default.
  bool align_line_to_playhead(const std::string& window_id, bool end = false, std::optional<int> line = std::nullopt);
  // Ctrl+Z / Ctrl+Shift+Z: the document's last edit undone or redone, then saved.
  bool undo_edit(const std::string& window_id);
  bool redo_edit(const std::string& window_id);

  // ---- editing ----
  // Edit mode: the text becomes writable and the window's key commands rest.
  void edit_transcript(const std::string& window_id);
  // Escape: writes the text back, saves when it changed, leaves edit mode.
  void defocus_transcript(const std::string& window_id);
  // The focus left the text: leaves edit mode (and saves) only when the text changed.
  void on_text_widget_defocus(const std::string& window_id);
  void on_press_save_transcript(const std::string& window_id);
  // Writes changed lines back into their segments as one undoable step.
  bool is_transcript_changed(const std::string& window_id);
  bool is_editing(const std::string& window_id) const;
  // Return (split, or a note line with shift) at the text cursor.
  void on_press_add_segment(const std::string& window_id, bool shift);
  // BackSpace or Delete at a line edge merges; true when the key was used.
  bool on_press_merge_segments(const std::string& window_id, bool backspace);
  // Keys of edit mode; true when the key was used and the text must not get it.
  bool _on_transcript_key_press(const std::string& window_id, QKeyEvent* event);
  // Lines from 1; after a yes to the question.
  bool delete_lines(const std::string& window_id, std::vector<int> lines);
  bool button_toggle_segment_type(const std::string& window_id, int line);
  bool button_set_meta_category(const std::string& window_id, int line, const std::string& category);
  bool button_move_line(const std::string& window_id, int line, bool up);
  // For the find window: positions are (line from 1, character in the line)
  // of the text as shown; each goes through the document and can be undone.
  bool replace_action(const std::string& window_id, int line, int character, const QString& find_text,
                      const QString& replacement);
  // One undoable step for all positions; the number of replacements made.
  int replace_all_action(const std::string& window_id, const std::vector<std::pair<int, int>>& positions,
                         const QString& find_text, const QString& replacement);
  TranscriptGroupsModule* groups_module(const std::string& window_id) const;

  // Asks for the split time between start and end (text as typed); absent when cancelled. Tests answer it.
  std::function<std::optional<QString>(double start, double end, const QString& window_id)> ask_split_time;
  // Imports the transcription's SRT file into the host's media bin, writing it first when asked.
  bool button_import_srt_to_bin(const std::string& window_id);
  // The lines inside the chosen timeline markers become the selection.
  void button_markers_to_segments(const std::string& window_id);
  // Asks which markers ({"starts_with", "color"}); absent when closed. Tests answer it.
  std::function<std::optional<Json>(const std::vector<QString>& color_options)> ask_markers_to_selection;
  // True when linked, false when unlinked, absent when nothing changed.
  std::optional<bool> link_to_timeline_button(const std::string& window_id, std::optional<bool> link = std::nullopt,
                                              const std::optional<std::string>& timeline_name = std::nullopt);
  void add_segments_to_text_widget(const Transcription& transcription, TranscriptText* text_widget,
                                   bool clear = true);
  SaveOutcome save_transcript(const std::string& window_id, bool force = false);
  void update_status_label_after_save(const std::string& window_id, bool saved);
  void set_window_transcription(const std::string& window_id, std::shared_ptr<Transcription> transcription);
  std::shared_ptr<Transcription> get_window_transcription(const std::string& window_id) const;

  std::vector<std::string> window_ids() const;
  TranscriptText* text_widget(const std::string& window_id) const;
  TranscriptWindowState* state(const std::string& window_id);

  // ---- active line and selection ----
  // A line, or the active line moved by an offset; neither leaves no active line.
  void set_active_segment(const std::string& window_id, std::optional<int> line,
                          std::optional<int> offset = std::nullopt);
  // With an initial value, a window without an active line gets it (and its
  // last active line too).
  std::optional<int> get_active_segment(const std::string& window_id, std::optional<int> initial = std::nullopt);
  std::optional<int> get_last_active_segment(const std::string& window_id) const;
  // Toggles a line (only adds with only_add).
  void segment_to_selection(const std::string& window_id, int line, bool only_add = false);
  // Replaces the selection with exactly these lines.
  void segments_to_selection(const std::string& window_id, const std::vector<int>& lines);
  void segments_to_selection(const std::string& window_id, const SegmentList& segments);
  void clear_selection(const std::string& window_id);
  void button_select_deselect_all(const std::string& window_id);
  void button_select_between_segments(const std::string& window_id);
  // Text positions as (line, character); the selection becomes their lines.
  void text_indices_to_selection(const std::string& window_id, const std::vector<std::pair<int, int>>& positions);
  void clean_line_from_selection(const std::string& window_id, int line);
  std::optional<std::vector<std::pair<int, SegmentPtr>>> get_window_selected_segments(
      const std::string& window_id) const;
  std::optional<SegmentList> get_window_selected_segments_list(const std::string& window_id) const;
  bool has_selected_segments(const std::string& window_id) const;
  bool is_selected(const std::string& window_id, int line) const;
  std::optional<std::vector<int>> get_segments_or_selection_indexes(const std::string& window_id,
                                                                    bool allow_active = true) const;
  void go_to_first_selected_segment(const std::string& window_id);
  // Keeps the groups panel in step with a changed selection.
  void auto_add_selection_to_group(const std::string& window_id, bool confirm = false);

  // ---- selection commands, exports, timecodes and markers ----
  TextBlocks get_segments_or_selection(const std::string& window_id, const BlockOptions& options = {});
  // Shift+C (block) and Ctrl+Shift+C (a time column).
  void button_copy_segments_to_clipboard(const std::string& window_id, bool with_block_timecodes = false);
  // True when the ingest window opened (this window then closes).
  bool button_retranscribe(const std::string& window_id);
  // The queue id of the queued item, or absent.
  std::optional<std::string> button_detect_speakers(const std::string& window_id, bool ignore_selection = false);
  std::optional<std::string> button_group_questions(const std::string& window_id);
  // Exports to the chosen (or given) file; true when a file was written.
  bool button_export_as(const std::string& window_id, const std::optional<std::string>& export_path = {});
  bool button_export_as_srt(const std::string& window_id, const std::optional<std::string>& export_path = {});
  bool button_export_as_webvtt(const std::string& window_id, const std::optional<std::string>& export_path = {});
  bool button_export_as_txt(const std::string& window_id, const std::optional<std::string>& export_path = {});
  bool button_export_as_avid_ds(const std::string& window_id, const std::optional<std::string>& export_path = {});
  bool button_export_as_fusion_text_comp(const std::string& window_id,
                                         const std::optional<std::string>& export_path = {});
  // m (the configured colour, "Transcript Marker") and Shift+M (asks); the markers added.
  int button_segments_to_markers(const std::string& window_id, bool prompt = false);
  void go_to_timecode_dialog(const std::string& window_id);
  // (frame rate, start timecode), asking the user once per window (or again when told).
  std::optional<std::pair<Json, std::string>> get_timecode_data_from_transcription(const std::string& window_id,
                                                                                   bool notify = false,
                                                                                   bool ask_again = false);
  std::optional<std::pair<Json, std::string>> ask_for_transcription_timecode_data(
      const std::string& window_id, std::shared_ptr<Transcription> transcription = nullptr);
  // Whether the hub has an operation for speaker detection, question grouping.
  bool can_detect_speakers() const;
  bool can_group_questions() const;

  // A small form: the values by field name, or absent when cancelled. Tests answer it.
  std::function<std::optional<Json>(const QString& title, const std::vector<FormField>& fields)> ask_form;
  // Yes (true), no (false) or cancel (absent). Tests answer it.
  std::function<std::optional<bool>(const QString& title, const QString& text)> ask_yes_no_cancel;

  // ---- input ----
  // True when the key was one of the window's commands.
  bool transcription_window_keypress(const std::string& window_id, QKeyEvent* event, bool text_has_focus);
  // True when the press was handled (the text still gets it for its own selection).
  bool transcription_window_mouse(const std::string& window_id, QMouseEvent* event);
  // The context menu of a line.
  void segment_actions(const std::string& window_id, int line, const QPoint& global_pos = QPoint());

  // A key command: a key with exact modifiers, or a typed character.
  struct KeyCommand {
    int key = 0;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    QString text;  // when set, the typed character decides and key is ignored
    bool needs_text_focus = false;
    std::function<void(const std::string& window_id)> command;
  };
  void add_key_command(KeyCommand command);

  // What a context menu is built for.
  struct MenuContext {
    std::string window_id;
    int line = 0;
    SegmentPtr segment;
  };
  // Menu sections added by other features, in order, after the selection
  // items (lines are selected when they run) and before the time line.
  std::vector<std::function<void(QMenu*, const MenuContext&)>> selection_menu_sections;
  // Runs a built menu; tests replace it.
  std::function<void(QMenu*, const QPoint&)> run_menu;
  // Called when a selection command changed the selection (groups panel).
  std::function<void(const std::string& window_id, bool confirm)> on_selection_changed;

 private:
  void build_window(const std::string& window_id, const std::shared_ptr<Transcription>& transcription);
  void apply_options(const std::string& window_id, const TranscriptionWindowOptions& options);
  void redraw(const std::string& window_id);
  // compare_lines also compares the drawn lines with the document, which
  // finds changes not written to the file yet; input refreshes skip it.
  bool refresh(const std::string& window_id, bool update_all, bool confirmed, bool compare_lines);
  void apply_tags(const std::string& window_id);
  void update_selection_buttons(const std::string& window_id);
  void register_default_keys();
  void fill_segment_menu(QMenu* menu, const std::string& window_id, int line, bool* temporary);
  void go_to_time(const std::string& window_id, double seconds);
  void show_error(const QString& title, const QString& message);
  void set_editable(const std::string& window_id, bool editable);
  // Redraws from the document; in edit mode the text cursor goes to (line, column).
  void redraw_editing(const std::string& window_id, std::optional<std::pair<int, int>> cursor);
  void after_line_change(const std::string& window_id, std::optional<std::pair<int, int>> cursor);
  void note_lost_undo_history(const std::string& window_id);
  std::optional<double> ask_for_split_time(const std::string& window_id, double start, double end);
  void add_transcript_frames(const std::string& window_id);
  void fill_edit_menu(QMenu* menu, const std::string& window_id, int line);
  // Keys and dialogs of the selection commands.
  void install_commands();
  void fill_command_menu(QMenu* menu, const std::string& window_id);
  void fill_timeline_menu(QMenu* menu, const std::string& window_id);
  // One transcript export: refusals, the target, the writer and its messages.
  bool export_transcript(const std::string& window_id, const std::optional<std::string>& export_path,
                         const TranscriptExportKind& kind);
  // The target of an export: the given path, or the file dialog's answer.
  std::optional<std::string> export_target(const std::string& window_id, const std::optional<std::string>& given,
                                           const QString& title, const QString& ending, const QString& filter);

  toolkit_UI& ui_;
  // Save reports from timer threads check it before touching windows.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::map<std::string, TranscriptWindowState> windows_;
  std::vector<KeyCommand> key_commands_;
};

// Creates the controller and hooks it into the interface: the main window's
// "Open Transcription" button and finished queue items open through it. The
// controller must be destroyed before the interface; it closes its windows.
std::unique_ptr<TranscriptEdit> install_transcript_edit(toolkit_UI& ui);

}  // namespace vantrel
