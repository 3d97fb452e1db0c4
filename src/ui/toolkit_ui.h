#pragma once

#include <QFont>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "ui/ingest_forms.h"
#include "ui/theme.h"
#include "ui/window.h"

class QLineEdit;
class QTextEdit;
class QPushButton;
class QCheckBox;
class QSlider;

namespace vantrel {

class Vantrel;
class ToolkitOps;
class QueueWindow;
class IngestWindow;
struct IngestOptions;
class ProcessingQueue;
class Monitor;
class TranscriptionWindows;
class StoryEdit;
class ResolveOperations;
class TextWindows;
class FindWindows;

struct WindowOptions {
  QWidget* parent = nullptr;  // the main window when null
  std::string window_id;
  QString title;
  // true: resizable; false: fixed; a pair fixes each direction (width, height).
  std::variant<bool, std::pair<bool, bool>> resizable = true;
  std::optional<std::string> type;
  std::function<void()> close_action;  // default: destroy_window_ for the id
  bool open_multiple = false;
  bool has_menubar = false;
};

// The GUI root: theme, window registry, subscriptions, side frames, status
// labels, the main window, exit, notifications and dialogs. GUI thread only.
class toolkit_UI {
 public:
  toolkit_UI(Vantrel& app, ToolkitOps* hub);
  ~toolkit_UI();

  Vantrel& app() { return app_; }
  ToolkitOps* hub() { return hub_; }
  const ui::Fonts& fonts() const { return fonts_; }

  // ---- windows ----
  // The id of the new window; absent when a single window with that id was
  // already open (it is brought forward instead).
  std::optional<std::string> create_or_open_window(const WindowOptions& options);
  bool destroy_window_(const std::string& window_id);
  ui::VWindow* get_window_by_id(const std::string& window_id) const;
  void focus_window(const std::string& window_id);
  std::optional<std::string> get_window_type(const std::string& window_id) const;
  void set_window_type(const std::string& window_id, const std::string& type);
  std::vector<std::string> get_all_windows_of_type(const std::string& type) const;
  const std::string& current_focused_window() const { return current_focused_window_; }
  const std::string& last_focused_window() const { return last_focused_window_; }

  // ---- subscriptions to the hub's announcements ----
  // The callback runs on the GUI thread; false when the window already has
  // a subscription for that action.
  bool add_observer_to_window(const std::string& window_id, const std::string& action,
                              std::function<void()> callback, bool dettach_after_call = false);
  void remove_observer_from_window(const std::string& window_id, const std::optional<std::string>& action = {});
  bool window_has_observer(const std::string& window_id, const std::string& action) const;

  // ---- side frames and status labels ----
  void add_side_frames(ui::VWindow* window);
  QPushButton* _add_button_to_side_frames_of_window(const std::string& window_id, const std::string& side,
                                                    const QString& text, std::function<void()> command,
                                                    const QString& sub_frame = {});
  QCheckBox* _add_switch_to_side_frames_of_window(const std::string& window_id, const std::string& side,
                                                  std::function<void(bool)> command, const QString& switch_text,
                                                  const QString& sub_frame = {}, const QString& label_text = {});
  bool update_window_status_label(const std::string& window_id, const QString& text,
                                  const std::string& color = "normal");
  std::optional<QString> get_window_status_label_text(const std::string& window_id) const;
  bool reset_status_label_after(const std::string& window_id, double seconds = 5);

  // ---- on top ----
  bool window_on_top(const std::string& window_id, std::optional<bool> on_top = std::nullopt);
  bool get_window_on_top_state(const std::string& window_id) const;
  bool window_on_top_button(QPushButton* button, const std::string& window_id,
                            std::optional<bool> on_top = std::nullopt);

  // ---- main window ----
  ui::VWindow* create_main_window();
  void update_main_window();
  void hide_main_window_frame(const std::string& frame);
  void show_main_window_frame(const std::string& frame);
  // True when the user agreed (or nothing was unfinished) and the program ends.
  bool on_exit();
  ui::VWindow* main_window() const { return get_window_by_id("main"); }
  QPushButton* main_button(const QString& text) const;

  // ---- queue window ----
  void open_queue_window();
  QueueWindow* queue_window() const;
  bool queue_has_items() const;
  // Items whose status is not final (nor canceling).
  std::vector<std::string> unfinished_queue_items() const;

  // ---- ingest ----
  // Asks for files (or a folder) when none are given and opens the ingest
  // window; false when the user chose nothing.
  bool button_ingest(const std::vector<std::string>& target_files = {}, const std::string& transcription_task = "transcribe",
                     bool select_dir = false, const std::optional<std::string>& queue_id = std::nullopt,
                     const std::optional<std::string>& timeline_name = std::nullopt,
                     const std::optional<std::string>& project_name = std::nullopt,
                     std::optional<bool> video_indexing_enabled = std::nullopt);
  // Renders the host's current timeline to audio and opens the ingest window
  // for the rendered files once the render is done.
  void button_nle_transcribe_timeline(const std::string& transcription_task = "transcribe");
  // The window id, or absent when the window could not be built.
  std::optional<std::string> open_ingest_window(const QString& title, const std::optional<std::string>& queue_id,
                                                const IngestOptions& options);
  // True when items were queued (the window then closes).
  bool button_start_ingest(IngestWindow* window);
  bool button_cancel_ingest(const std::string& window_id, const std::optional<std::string>& queue_id,
                            bool dont_ask = false);
  IngestWindow* ingest_window(const std::string& window_id) const;
  std::vector<std::string> queue_devices() const;
  // Frame rate and start timecode of a transcription file. Asking, when the
  // file has none, offers the transcription window's timecode dialog.
  ingest::TimecodeData transcription_timecode_data(const std::string& transcription_file_path, bool ask = false);
  // The Whisper model names and language names offered by the forms.
  std::function<std::vector<std::string>()> whisper_model_names;
  std::function<std::vector<std::string>()> whisper_languages;

  // ---- notifications ----
  void notify_via_os(const QString& title, const QString& text, const std::string& log_line);
  void notify_via_messagebox(const std::string& type, const QString& message,
                             const std::optional<std::string>& log_message = {}, const QString& title = {},
                             QWidget* parent = nullptr);

  // ---- dialogs ----
  std::optional<std::string> ask_for_target_dir(const QString& title = {},
                                                const std::optional<std::string>& target_dir = {});
  std::optional<std::vector<std::string>> ask_for_target_file(
      const QString& filter = "Audio files (*.mov *.mp4 *.wav *.mp3)", const std::optional<std::string>& target_dir = {},
      bool multiple = false);
  std::optional<std::string> ask_for_save_file(const std::optional<std::string>& target_dir = {},
                                               const QString& title = {}, const QString& filter = {});
  void open_file_in_os(const std::string& path);
  void copy_to_clipboard(const QString& text);

  // Questions and messages go through these so tests can answer them.
  std::function<bool(const QString& title, const QString& text)> ask_yes_no;
  std::function<void(const std::string& type, const QString& title, const QString& text)> show_message;
  std::function<QStringList(const QString& title, const QString& dir, const QString& filter, bool multiple)>
      file_dialog;
  std::function<QString(const QString& title, const QString& dir)> dir_dialog;
  std::function<QString(const QString& title, const QString& dir, const QString& filter)> save_dialog;
  // Ends the program once exit is confirmed.
  std::function<void()> quit;
  // Actions of main-window buttons whose windows exist, by button text.
  std::map<std::string, std::function<void()>> extra_main_actions;
  // Opens a transcription file's window (queue window clicks).
  std::function<void(const std::string& path)> open_transcription;
  // Whether the editing application is connected.
  std::function<bool()> resolve_connected;
  // The transcription windows' registry and the host operations, for the menus.
  TranscriptionWindows* transcription_windows = nullptr;
  StoryEdit* story_edit = nullptr;
  ResolveOperations* resolve_operations = nullptr;

  // ---- text windows, find windows ----
  // Each kept by a registry of its own, made on first use.
  TextWindows& text_windows();
  FindWindows& find_windows();

  // ---- window sizes ----
  // Gives a window its remembered size and position, or one its content
  // needs, on the screen; later moves and resizes by the user are remembered
  // per window type.
  void fit_window(const std::string& window_id);
  // Buttons of windows not built yet are disabled with this tooltip.
  static inline const QString kNotAvailable = "Not available in this version yet.";

 private:
  struct Subscription;
  void place_window(ui::VWindow* window, QWidget* parent);
  void track_focus(const std::string& window_id);
  std::string geometry_key(const std::string& window_id) const;
  void remember_geometry(const std::string& window_id, const QRect& geometry);
  ui::VWindow* side_frame_window(const std::string& window_id, const std::string& side, QWidget** frame);

  Vantrel& app_;
  ToolkitOps* hub_;
  std::uint64_t interface_token_ = 0;
  ProcessingQueue* queue_ = nullptr;
  ui::Fonts fonts_;
  double scale_factor_ = 1.0;
  std::map<std::string, QPointer<ui::VWindow>> windows_;
  std::map<std::string, std::string> window_types_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Subscription>>> windows_observers_;
  std::string current_focused_window_;
  std::string last_focused_window_;
  std::map<std::string, QWidget*> main_frames_;
  std::map<std::string, bool> main_frame_shown_;
  QPointer<QueueWindow> queue_window_;
  // Shared pointers: this header names the registries without including them.
  std::shared_ptr<TextWindows> text_windows_;
  std::shared_ptr<FindWindows> find_windows_;
  std::function<void(const std::string& window_id)> close_find_windows_;
  // Renders being waited for; each monitor ends with the interface.
  std::vector<std::shared_ptr<Monitor>> render_monitors_;
};

namespace ui {

// Entry validators.
bool only_allow_integers(const QString& text);
bool only_allow_integers_non_null(const QString& text);
bool only_allow_floats(const QString& text);

// Ties an entry to a slider whose integer range stands for [lowest, highest].
void bind_sync_functions(QLineEdit* entry, QSlider* slider, double lowest, double highest, int decimals);

// Splits label text into lines of at most `width` characters, word by word.
QString split_label(const QString& text, int width);

}  // namespace ui

}  // namespace vantrel
