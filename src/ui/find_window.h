#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace vantrel {

class toolkit_UI;

// What a find window searches and, when given, how it replaces. Positions
// are character positions in the text area.
struct FindTarget {
  QPointer<QTextEdit> text_area;
  // Runs before each search (a transcription draws all its lines first).
  std::function<void()> before_search;
  std::function<void(int position, const QString& find, const QString& replacement)> replace;
  std::function<void(const std::vector<int>& positions, const QString& find, const QString& replacement)> replace_all;
  std::function<void(const std::vector<int>& positions, const QString& find)> select_all;
};

// A select_all that selects from the first match to the end of the last in
// `area`, for texts that are selected as one span.
std::function<void(const std::vector<int>& positions, const QString& find)> select_span_in(QTextEdit* area);

// The find (and replace) window over another window's text: every match
// marked, the current one highlighted, the count in the status line.
class FindWindow : public QWidget {
  Q_OBJECT
 public:
  FindWindow(toolkit_UI& ui, std::string window_id, std::string parent_window_id, FindTarget target,
             const QString& find_text, const QString& replace_text, QWidget* parent);

  // Every case-insensitive literal match of the find text, in order.
  void search();
  void next();
  void replace();
  void replace_all();
  void select_all();
  // Takes the marks off the parent's text.
  void clear_marks();

  const std::vector<int>& positions() const { return positions_; }
  int current() const { return current_; }
  const std::string& parent_window_id() const { return parent_window_id_; }
  QLineEdit* find_entry() const { return find_entry_; }
  QLineEdit* replace_entry() const { return replace_entry_; }
  QLabel* status() const { return status_; }
  QPushButton* button(const QString& text) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void mark();
  void enable_buttons(bool enabled);

  toolkit_UI& ui_;
  std::string window_id_;
  std::string parent_window_id_;
  FindTarget target_;
  QLineEdit* find_entry_ = nullptr;
  QLineEdit* replace_entry_ = nullptr;
  QLabel* status_ = nullptr;
  std::vector<QPushButton*> buttons_;
  std::vector<int> positions_;
  int current_ = 0;
  QString searched_;
};

}  // namespace vantrel
