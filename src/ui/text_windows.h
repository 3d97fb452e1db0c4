#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

class toolkit_UI;
namespace ui {
class ConsoleText;
class VWindow;
}  // namespace ui

// A text window: a read-only console, or one that takes commands after a
// prompt and answers above it.
struct TextWindowOptions {
  std::string window_id;  // made from the title when empty
  QString title = "Console";
  QString initial_text;
  bool can_find = false;
  bool user_prompt = false;
  QString prompt_prefix;
  // Called with the entered command; returns the text to show (or nothing).
  std::function<std::optional<QString>(const QString& command)> prompt_callback;
  struct ActionButton {
    QString text;
    std::function<void()> command;
    std::string side = "left";
  };
  std::vector<ActionButton> action_buttons;
  std::optional<std::string> type;
  std::function<void()> close_action;  // default: destroy_text_window
  bool open_multiple = true;
  bool has_menubar = false;
  int width_chars = 45;
  int height_lines = 30;
};

struct TextWindowUpdate {
  std::optional<QString> prompt_prefix;
  std::function<std::optional<QString>(const QString& command)> prompt_callback;
  bool clear = false;
  std::optional<int> scroll_to;  // a text position; the end when absent
};

// What the text-window registry keeps per window.
struct TextWindowRecord {
  QString text;
  bool user_prompt = false;
  QString prompt_prefix;
  std::function<std::optional<QString>(const QString& command)> prompt_callback;
  QPointer<ui::ConsoleText> text_widget;
  QPointer<ui::VWindow> window;
  std::string find_window_id;
  QString title;
};

// The text windows (consoles, the log, text files), reached through
// toolkit_UI::text_windows(). GUI thread only.
class TextWindows {
 public:
  explicit TextWindows(toolkit_UI& ui);

  // The window id; absent when a single window with that id was already open.
  std::optional<std::string> open_text_window(const TextWindowOptions& options);
  void destroy_text_window(const std::string& window_id);
  // The end of the program's log (its newest lines) in a "Log" text window;
  // says so in the window when the log cannot be read.
  std::optional<std::string> open_log_window();
  bool _text_window_update(const std::string& window_id, const QString& text, const TextWindowUpdate& update = {});
  void _text_window_set_prefix(const std::string& window_id, const QString& prefix);
  bool inject_prompt(const std::string& window_id, const QString& prompt, bool execute = true, bool clear_line = true);
  // Renders the window's text as light Markdown: headings, emphasis, lists, links.
  bool text_window_format_md(const std::string& window_id);
  // A window locks its prompt while it works on a command: keys are ignored.
  void set_text_window_locked(const std::string& window_id, bool locked);
  std::optional<std::string> open_text_file(const std::string& file_path, const std::string& window_id = {},
                                            const QString& highlight = {}, TextWindowOptions options = {});
  TextWindowRecord* text_window(const std::string& window_id);
  // Prompt history per window id; kept while the program runs.
  std::vector<QString>& window_prompts(const std::string& window_id) { return window_prompts_[window_id]; }
  int& window_prompts_index(const std::string& window_id);

 private:
  void text_window_command(const std::string& window_id, const QString& command);

  toolkit_UI& ui_;
  std::map<std::string, TextWindowRecord> text_windows_;
  std::map<std::string, std::vector<QString>> window_prompts_;
  std::map<std::string, int> window_prompts_index_;
};

}  // namespace vantrel
