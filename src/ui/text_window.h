#pragma once

#include <QString>
#include <QTextEdit>

#include <functional>
#include <utility>
#include <vector>

namespace vantrel::ui {

// The text of a text window. A window that takes commands keeps its last
// line as the prompt line: the prefix, then what the user types. Earlier text
// is output and cannot be edited.
class ConsoleText : public QTextEdit {
  Q_OBJECT
 public:
  ConsoleText(const QFont& font, int width_chars, int height_lines, QWidget* parent = nullptr);

  bool user_prompt = false;
  QString prefix;
  // While set (the window works on a command) every key is ignored.
  bool locked = false;
  // Entered prompts, oldest first, and the browsing position (-1: empty prompt).
  std::vector<QString>* history = nullptr;
  int* history_index = nullptr;
  std::function<void(const QString& command)> on_command;
  std::function<void(const QString& url)> open_url;

  // Position where the prompt line starts (the prefix included).
  int prompt_line_start() const;
  QString prompt_line() const;
  // Replaces the prompt line with the prefix and the given command.
  void set_prompt_line(const QString& command);

  QSize sizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void browse_history(bool up);
  int width_chars_;
  int height_lines_;
};

// A plain-text table: each column as wide as its widest value; columns of
// numbers right-aligned after a blank, others left-aligned before one.
QString text_table(const std::vector<std::vector<QString>>& rows, const QString& header);

}  // namespace vantrel::ui
