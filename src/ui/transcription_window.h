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
class TranscriptionWindow;
class TranscriptionWindows;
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

// Dialogs, menus and keys every transcription window shares; tests answer
// the dialogs. A window built without the registry gets the defaults.
struct TranscriptionWindowHooks {
  explicit TranscriptionWindowHooks(toolkit_UI& ui);

  // Asks for the split time between start and end (text as typed); absent when cancelled.
  std::function<std::optional<QString>(double start, double end, const QString& window_id)> ask_split_time;
  // Asks which markers ({"starts_with", "color"}); absent when closed.
  std::function<std::optional<Json>(const std::vector<QString>& color_options)> ask_markers_to_selection;
  // A small form: the values by field name, or absent when cancelled.
  std::function<std::optional<Json>(const QString& title, const std::vector<FormField>& fields)> ask_form;
  // Yes (true), no (false) or cancel (absent).
  std::function<std::optional<bool>(const QString& title, const QString& text)> ask_yes_no_cancel;

  // A key command: a key with exact modifiers, or a typed character.
  struct KeyCommand {
    int key = 0;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    QString text;  // when set, the typed character decides and key is ignored
    bool needs_text_focus = false;
    std::function<void(TranscriptionWindow& window)> command;
  };
  void add_key_command(KeyCommand command);
  const std::vector<KeyCommand>& key_commands() const { return key_commands_; }

  // What a context menu is built for.
  struct MenuContext {
    TranscriptionWindow* window = nullptr;
    int line = 0;
    SegmentPtr segment;
  };
  // Menu sections added by other features, in order, after the selection
  // items (lines are selected when they run) and before the time line.
  std::vector<std::function<void(QMenu*, const MenuContext&)>> selection_menu_sections;
  // Runs a built menu; tests replace it.
  std::function<void(QMenu*, const QPoint&)> run_menu;
  // Called when a selection command changed the selection (groups panel).
  std::function<void(TranscriptionWindow& window, bool confirm)> on_selection_changed;
  // Opens the search window over a transcription window; none without search.
  std::function<void(TranscriptionWindow& window)> open_search;
  // "Send to Assistant" (with a time column when asked); none without the assistant.
  std::function<void(TranscriptionWindow& window, bool with_timecodes)> send_to_assistant;

 private:
  void register_default_keys();
  void register_command_keys(toolkit_UI& ui);
  std::vector<KeyCommand> key_commands_;
};

// The commands a transcription window runs on its lines: copies with
// timecodes, re-transcription, speaker detection, question grouping, the
// exports, markers from the selection and the transcription's timecode data.
class TranscriptionCommands {
 public:
  TranscriptionCommands(toolkit_UI& ui, TranscriptionWindow& window);

  TextBlocks get_segments_or_selection(const BlockOptions& options = {});
  // Shift+C (block) and Ctrl+Shift+C (a time column).
  void button_copy_segments_to_clipboard(bool with_block_timecodes = false);
  // True when the ingest window opened (the window then closes).
  bool button_retranscribe();
  // The queue id of the queued item, or absent.
  std::optional<std::string> button_detect_speakers(bool ignore_selection = false);
  std::optional<std::string> button_group_questions();
  // Exports to the chosen (or given) file; true when a file was written.
  bool button_export_as(const std::optional<std::string>& export_path = {});
  bool button_export_as_srt(const std::optional<std::string>& export_path = {});
  bool button_export_as_webvtt(const std::optional<std::string>& export_path = {});
  bool button_export_as_txt(const std::optional<std::string>& export_path = {});
  bool button_export_as_avid_ds(const std::optional<std::string>& export_path = {});
  bool button_export_as_fusion_text_comp(const std::optional<std::string>& export_path = {});
  // m (the configured colour, "Transcript Marker") and Shift+M (asks); the markers added.
  int button_segments_to_markers(bool prompt = false);
  void go_to_timecode_dialog();
  // (frame rate, start timecode), asking the user once per window (or again when told).
  std::optional<std::pair<Json, std::string>> get_timecode_data_from_transcription(bool notify = false,
                                                                                   bool ask_again = false);
  // The selection items of the context menu.
  void fill_command_menu(QMenu* menu);

 private:
  // One transcript export: refusals, the target, the writer and its messages.
  bool export_transcript(const std::optional<std::string>& export_path, const TranscriptExportKind& kind);
  // The target of an export: the given path, or the file dialog's answer.
  std::optional<std::string> export_target(const std::optional<std::string>& given, const QString& title,
                                           const QString& ending, const QString& filter);

  toolkit_UI& ui_;
  TranscriptionWindow& window_;
  bool asked_for_timecode_ = false;
};

// Edit mode and the line edits of a transcription window: typing into the
// text, splitting, merging, note lines, deleting, meta lines, replacing and
// undo. Every change goes through the document (one undoable step each) and
// the window redraws from it.
class TranscriptionEditing {
 public:
  TranscriptionEditing(toolkit_UI& ui, TranscriptionWindow& window);

  // Ctrl+Z / Ctrl+Shift+Z: the document's last edit undone or redone, then saved.
  bool undo_edit();
  bool redo_edit();
  // Edit mode: the text becomes writable and the window's key commands rest.
  void edit_transcript();
  // Escape: writes the text back, saves when it changed, leaves edit mode.
  void defocus_transcript();
  // The focus left the text: leaves edit mode (and saves) only when the text changed.
  void on_text_widget_defocus();
  void on_press_save_transcript();
  // Writes changed lines back into their segments as one undoable step.
  bool is_transcript_changed();
  bool is_editing() const { return transcript_editing_; }
  // Return (split, or a note line with shift) at the text cursor.
  void on_press_add_segment(bool shift);
  // BackSpace or Delete at a line edge merges; true when the key was used.
  bool on_press_merge_segments(bool backspace);
  // Keys of edit mode; true when the key was used and the text must not get it.
  bool _on_transcript_key_press(QKeyEvent* event);
  // Lines from 1; after a yes to the question.
  bool delete_lines(std::vector<int> lines);
  bool button_toggle_segment_type(int line);
  bool button_set_meta_category(int line, const std::string& category);
  bool button_move_line(int line, bool up);
  // For the find window: positions are (line from 1, character in the line)
  // of the text as shown; each goes through the document and can be undone.
  bool replace_action(int line, int character, const QString& find_text, const QString& replacement);
  // One undoable step for all positions; the number of replacements made.
  int replace_all_action(const std::vector<std::pair<int, int>>& positions, const QString& find_text,
                         const QString& replacement);
  // Redraws from the document; in edit mode the text cursor goes to (line, column).
  void redraw_editing(std::optional<std::pair<int, int>> cursor);
  // Says in the status line when the document dropped its undo history.
  void note_lost_undo_history();
  // The editing items of a line's context menu.
  void fill_edit_menu(QMenu* menu, int line);

 private:
  friend class TranscriptionWindow;
  void set_editable(bool editable);
  void after_line_change(std::optional<std::pair<int, int>> cursor);
  std::optional<double> ask_for_split_time(double start, double end);

  toolkit_UI& ui_;
  TranscriptionWindow& window_;
  bool transcript_editing_ = false;
  // While a dialog of an edit is open, the text losing focus is not the end of editing.
  bool defocus_suspended_ = false;
  // The document's count of dropped undo histories when the window last looked.
  unsigned long long undo_losses_seen_ = 0;
};

// One open transcription window: its document, text, active line, selection,
// edit mode and playhead sync, and everything done to them. Owned by its
// window and gone with it. GUI thread only; documents change on other threads
// and announce it.
class TranscriptionWindow : public QObject {
  Q_OBJECT
 public:
  // Lays out the window and draws the transcription into it; without a
  // registry the window uses its own default hooks.
  TranscriptionWindow(toolkit_UI& ui, ui::VWindow* window, std::shared_ptr<Transcription> transcription,
                      TranscriptionWindows* registry = nullptr);
  ~TranscriptionWindow() override;

  // "t_window_" and the transcription's path id: the window manager's name for it.
  const std::string& id() const { return window_id_; }
  TranscriptionWindowHooks& hooks() { return *hooks_; }
  // Asked to close (or the registry let go of it); deletion follows with the window.
  bool closed() const { return closed_; }

  // ---- the window ----
  // Opened again: new segments are added, and the text redrawn when the document changed.
  void reopen(const TranscriptionWindowOptions& options);
  // New groups, the active line, selection, group and time asked for.
  void apply_options(const TranscriptionWindowOptions& options);
  bool update_transcription_window(bool update_all = true, bool confirmed = true);
  // Writes back what was typed, closes the search window and the window.
  void destroy_transcription_window();
  static void add_segments_to_text_widget(const Transcription& transcription, TranscriptText* text_widget,
                                          bool clear = true);
  SaveOutcome save_transcript(bool force = false);
  void update_status_label_after_save(bool saved);
  std::shared_ptr<Transcription> get_window_transcription() const { return transcription_; }
  TranscriptText* text_widget() const;
  TranscriptGroupsModule* groups_module() const;
  bool typing() const { return typing_; }
  bool sync_with_playhead() const { return sync_with_playhead_; }

  // ---- the host's playhead and timeline ----
  void sync_with_playhead_button();
  // The line at the playhead (or at the given timecode) becomes active.
  void sync_current_tc_to_transcript(const std::optional<std::string>& timecode = std::nullopt,
                                     const std::optional<Json>& fps = std::nullopt,
                                     const std::optional<std::string>& start_tc = std::nullopt);
  // The line at that time becomes active and the playhead moves there.
  void set_active_segment_by_time(double seconds);
  // Syncs when the window follows the playhead and it moved since.
  void follow_playhead();
  void go_to_selected_time(bool end = false, bool ignore_selection = false);
  // Sets the line's start (or end) to the host's playhead, when that keeps
  // the lines in order; the active line by default.
  bool align_line_to_playhead(bool end = false, std::optional<int> line = std::nullopt);
  // Imports the transcription's SRT file into the host's media bin, writing it first when asked.
  bool button_import_srt_to_bin();
  // The lines inside the chosen timeline markers become the selection.
  void button_markers_to_segments();
  // True when linked, false when unlinked, absent when nothing changed.
  std::optional<bool> link_to_timeline_button(std::optional<bool> link = std::nullopt,
                                              const std::optional<std::string>& timeline_name = std::nullopt);

  // Edit mode and the line edits.
  TranscriptionEditing& editing() { return editing_; }

  // ---- active line and selection ----
  // A line, or the active line moved by an offset; neither leaves no active line.
  void set_active_segment(std::optional<int> line, std::optional<int> offset = std::nullopt);
  // With an initial value, a window without an active line gets it (and its
  // last active line too).
  std::optional<int> get_active_segment(std::optional<int> initial = std::nullopt);
  std::optional<int> get_last_active_segment() const { return last_active_segment_; }
  // Toggles a line (only adds with only_add).
  void segment_to_selection(int line, bool only_add = false);
  // Replaces the selection with exactly these lines.
  void segments_to_selection(const std::vector<int>& lines);
  void segments_to_selection(const SegmentList& segments);
  void clear_selection();
  void button_select_deselect_all();
  void button_select_between_segments();
  // Text positions as (line, character); the selection becomes their lines.
  void text_indices_to_selection(const std::vector<std::pair<int, int>>& positions);
  void clean_line_from_selection(int line);
  // Always set; optional for the callers that once asked after closed windows.
  std::optional<std::vector<std::pair<int, SegmentPtr>>> get_window_selected_segments() const {
    return selected_segments_.items();
  }
  std::optional<SegmentList> get_window_selected_segments_list() const { return selected_segments_.segments(); }
  bool has_selected_segments() const { return !selected_segments_.empty(); }
  bool is_selected(int line) const { return selected_segments_.contains(line); }
  std::optional<std::vector<int>> get_segments_or_selection_indexes(bool allow_active = true) const;
  void go_to_first_selected_segment();
  // Keeps the groups panel in step with a changed selection.
  void auto_add_selection_to_group(bool confirm = false);

  // Copies, exports, queue work, markers and timecodes of the selected lines.
  TranscriptionCommands& commands() { return commands_; }

  // ---- input ----
  // True when the key was one of the window's commands.
  bool transcription_window_keypress(QKeyEvent* event, bool text_has_focus);
  // True when the press was handled (the text still gets it for its own selection).
  bool transcription_window_mouse(QMouseEvent* event);
  // The context menu of a line.
  void segment_actions(int line, const QPoint& global_pos = QPoint());

 private:
  void build();
  void install_find();
  void redraw();
  // compare_lines also compares the drawn lines with the document, which
  // finds changes not written to the file yet; input refreshes skip it.
  bool refresh(bool update_all, bool confirmed, bool compare_lines);
  void apply_tags();
  void update_selection_buttons();
  void fill_segment_menu(QMenu* menu, int line, bool* temporary);
  void go_to_time(double seconds);
  void add_transcript_frames();
  void fill_timeline_menu(QMenu* menu);
  // True when the window went away (or was closed) while a dialog ran.
  static bool gone(const QPointer<TranscriptionWindow>& window) { return !window || window->closed_; }

  toolkit_UI& ui_;
  QPointer<TranscriptionWindows> registry_;
  std::unique_ptr<TranscriptionWindowHooks> own_hooks_;
  TranscriptionWindowHooks* hooks_ = nullptr;
  std::string window_id_;
  QPointer<ui::VWindow> window_;
  TranscriptionCommands commands_{ui_, *this};
  TranscriptionEditing editing_{ui_, *this};
  std::shared_ptr<Transcription> transcription_;
  QPointer<TranscriptText> text_widget_;
  QPointer<TranscriptGroupsModule> groups_module_;
  TranscriptSelection selected_segments_;
  std::optional<int> active_segment_;
  std::optional<int> last_active_segment_;
  // The user is typing in the window: its key commands rest.
  bool typing_ = false;
  bool sync_with_playhead_ = false;
  // The host's timecode the window last synced to.
  std::optional<std::string> current_window_tc_;
  bool closed_ = false;
  // Save reports from timer threads check it before touching the window.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  friend class TranscriptionEditing;
};

// The open transcription windows, by window id, and what happens across them:
// opening files, following the host's timeline, refreshing them all.
class TranscriptionWindows : public QObject, public TranscriptionWindowHooks {
  Q_OBJECT
 public:
  explicit TranscriptionWindows(toolkit_UI& ui);
  ~TranscriptionWindows() override;

  static std::string window_id_for(const std::string& transcription_file_path);
  // The path as the windows name it: absolute and normalised, so that two
  // spellings of one file share one window and one document.
  static std::string normalized_path(const std::string& transcription_file_path);

  // Opens (or raises and refreshes) the file's window; null when the file is
  // missing or not a transcription (after telling the user).
  TranscriptionWindow* open(const std::string& transcription_file_path, const TranscriptionWindowOptions& options = {});
  TranscriptionWindow* find(const std::string& id) const;
  std::vector<TranscriptionWindow*> all() const;

  // Asks for a file (a subtitle file may be converted first) and opens it.
  bool open_transcript(const TranscriptionWindowOptions& options = {});
  // Writes a new transcription file and opens it; its path, or nothing when
  // no file was chosen or it could not be written.
  std::optional<std::string> open_new_transcription_window(const NewTranscriptionOptions& options = {});
  void update_all_transcription_windows();
  void close_inactive_transcription_windows(const std::vector<std::string>& transcription_file_paths = {});
  // The editor switched timelines in the host: close the windows of other
  // timelines and open those linked to this one, as the settings say.
  void on_timeline_changed();
  void sync_all_transcription_windows();
  // Whether the hub has an operation for speaker detection, question grouping.
  bool can_detect_speakers() const;
  bool can_group_questions() const;
  // (frame rate, start timecode) for a transcription that may have no window,
  // asking as that window would.
  std::optional<std::pair<Json, std::string>> ask_for_transcription_timecode_data(
      std::shared_ptr<Transcription> transcription);

 private:
  friend class TranscriptionWindow;
  // The window let go of its id (it is closing).
  void forget(const TranscriptionWindow* window);
  void show_error(const QString& title, const QString& message);

  toolkit_UI& ui_;
  std::map<std::string, QPointer<TranscriptionWindow>> windows_;
};

// (frame rate, start timecode) asked from the user for a transcription that
// stores none, stored in it; absent when cancelled.
std::optional<std::pair<Json, std::string>> ask_for_transcription_timecode_data(
    toolkit_UI& ui, TranscriptionWindowHooks& hooks, const std::shared_ptr<Transcription>& transcription);

// Creates the registry and hooks it into the interface: the main window's
// "Open Transcription" button and finished queue items open through it. The
// registry must be destroyed before the interface; it closes its windows.
std::unique_ptr<TranscriptionWindows> install_transcription_windows(toolkit_UI& ui);

}  // namespace vantrel
