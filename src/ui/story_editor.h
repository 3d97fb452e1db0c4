#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTextEdit>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"

class QKeyEvent;
class QMenu;

namespace vantrel {

class Story;
class Transcription;
class TranscriptionSegment;
class toolkit_UI;
class TranscriptionWindows;
struct StoryChange;
struct StoryCursor;

// The text of a story editor: one story line per text line. Keys, focus and
// the context menu go to the editor first.
class StoryText : public QTextEdit {
  Q_OBJECT
 public:
  explicit StoryText(QWidget* parent = nullptr);

  // True when the key was used and the widget must not get it.
  std::function<bool(QKeyEvent*)> on_key;
  std::function<void()> on_focus_out;
  std::function<void()> on_click;
  std::function<void(const QPoint& global_pos)> on_context_menu;
  // The widget's own handling of a key (typing inside a free text line).
  void default_key(QKeyEvent* event) { QTextEdit::keyPressEvent(event); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// Per-window state of a story editor.
struct StoryEditorState {
  std::shared_ptr<Story> story;
  QPointer<StoryText> text;
  QString title;
  // The lines last copied or cut here, with their types and sources.
  std::vector<Json> clipboard;
  bool editing = false;
};

// Story editor windows: a story as text, free text lines edited as text and
// transcript lines kept whole; every change is an undoable step of the story
// document, saved when the editor leaves the text, on Ctrl+S and before exports.
class StoryEdit : public QObject {
  Q_OBJECT
 public:
  explicit StoryEdit(toolkit_UI& ui, TranscriptionWindows* transcription_windows = nullptr);
  ~StoryEdit() override;

  static std::string window_id_for(const std::string& story_file_path);

  // ---- windows ----
  // Asks for a new file, writes a story with one empty line there and opens it.
  std::optional<std::string> open_new_story_editor_window();
  // Asks for a file when none is given. The window id, or absent after telling the user why.
  std::optional<std::string> open_story_editor_window(const QString& title = {},
                                                      const std::optional<std::string>& story_file_path = {});
  void destroy_story_editor_window(const std::string& window_id);
  std::vector<std::string> window_ids() const;
  StoryEditorState* state(const std::string& window_id);
  StoryText* text_widget(const std::string& window_id) const;
  std::shared_ptr<Story> window_story(const std::string& window_id) const;

  // ---- editing ----
  void edit_story_text(const std::string& window_id);
  void end_editing(const std::string& window_id);
  bool is_editing(const std::string& window_id) const;
  // One key while editing; true when the key was used.
  bool on_edit_press(const std::string& window_id, QKeyEvent* event);
  // Pastes the lines (the clipboard when none are given) at the cursor; false when nothing was pasted.
  bool paste_to_story_editor(const std::string& window_id, std::optional<std::vector<Json>> lines_to_paste = {});
  // The selected lines into the internal and the system clipboard; with cut, then deleted.
  bool copy_selection(const std::string& window_id, bool cut = false);
  bool undo(const std::string& window_id);
  bool redo(const std::string& window_id);
  // Changes not yet written to the file.
  bool is_story_changed(const std::string& window_id) const;
  bool save_story(const std::string& window_id, bool force = false, double sec = 1);
  void update_text_widget(const std::string& window_id);
  void story_editor_context_menu(const std::string& window_id, const QPoint& global_pos);
  void open_find(const std::string& window_id);

  // ---- timecode and exports ----
  // Fills the frame rate and start timecode of transcript lines from their
  // transcriptions; false when a transcription or its timecode was missing.
  bool check_timecode_data(const std::string& window_id, bool add_timecode_data = false,
                           bool lookup_source_media = false);
  bool button_export_as_text(const std::string& window_id, const std::optional<std::string>& export_path = {});
  // The settings of the "Timeline Export Settings" dialog; absent when closed.
  std::optional<Json> prepare_export_as_timeline(const std::string& window_id);
  bool button_export_as_timeline(const std::string& window_id, const std::optional<std::string>& export_path = {});

  // ---- lines from transcription windows ----
  static std::vector<Json> story_lines_from_segments(const Transcription& transcription,
                                                     const std::vector<std::shared_ptr<TranscriptionSegment>>& segments);
  // Pastes into an open editor and saves.
  bool add_to_story(const std::string& window_id, const std::vector<Json>& lines);
  std::optional<std::string> add_to_new_story(const std::vector<Json>& lines);
  // The "Add to Story" submenu of a transcription window.
  void fill_add_to_story_menu(QMenu* menu, const std::string& transcription_window_id);

  // Questions the windows ask; tests answer them.
  // The export settings, starting from these values; absent when closed.
  std::function<std::optional<Json>(const Json& values)> ask_export_settings;
  // A transcription's frame rate and start timecode ({"fps", "start_tc"}), filled
  // in with what is known of them (same keys); absent when closed.
  std::function<std::optional<Json>(const QString& transcription_name, const Json& known)> ask_timecode;
  std::function<void(QMenu*, const QPoint&)> run_menu;

 private:
  // Replaces lines as one undoable step and shows the change; with draw
  // false the widget already shows it (typing).
  bool replace_lines(const std::string& window_id, std::size_t index, std::size_t remove, std::vector<Json> insert,
                     StoryCursor after, const std::string& name, bool draw = true, bool merge_typing = false);
  void show_change(const std::string& window_id, const StoryChange& change);
  void place_cursor(const std::string& window_id, long long line, long long column);
  StoryCursor cursor_of(const std::string& window_id) const;
  bool delete_selection(const std::string& window_id);
  void set_status(const std::string& window_id, const QString& text, const std::string& color = "normal");
  QWidget* window_widget(const std::string& window_id) const;

  toolkit_UI& ui_;
  TranscriptionWindows* transcription_windows_ = nullptr;
  std::map<std::string, StoryEditorState> windows_;
  // Save reports from timer threads check it before touching windows.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Creates the controller and hooks it into the interface: the main window's
// "Open Story" button, the menus and the transcription windows' "Add to
// Story". It must be destroyed before the interface; it closes its windows.
std::unique_ptr<StoryEdit> install_story_edit(toolkit_UI& ui, TranscriptionWindows* transcription_windows);

}  // namespace vantrel
