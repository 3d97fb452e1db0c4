// Text windows: consoles with an optional prompt line and history, light
// Markdown, plain-text tables and text files opened with a passage marked.
#include "ui/text_window.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logger.h"
#include "core/vantrel.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

namespace ui {

// width_chars and height_lines are kept only for sizeHint. The stylesheet gives the widget the
// theme's "black" background and "normal" text, with 15 px of padding.
ConsoleText::ConsoleText(const QFont& font, int width_chars, int height_lines, QWidget* parent)
    : QTextEdit(parent), width_chars_(width_chars), height_lines_(height_lines) {
  setFont(font);
  setAcceptRichText(false);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setMouseTracking(true);
  setStyleSheet(QString("QTextEdit { background-color: %1; color: %2; border: none; padding: 15px; }")
                    .arg(theme_colors().at("black"), theme_colors().at("normal")));
  // By default a clicked link goes to the desktop's URL handler. Owners may replace open_url; when
  // it is empty, mouseReleaseEvent lets clicks fall through to QTextEdit.
  open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
}

QSize ConsoleText::sizeHint() const {
  QFontMetricsF metrics(font());
  // Room beyond the text: both document margins, both frame edges, and 30 px for the stylesheet's
  // 15 px padding on each side. With width_chars 45 and a '0' 8 px wide, the width is 360 plus
  // this margin plus the scrollbar's width.
  const double margin = 2 * document()->documentMargin() + 2 * frameWidth() + 30;
  return {static_cast<int>(metrics.horizontalAdvance('0') * width_chars_ + margin) +
              verticalScrollBar()->sizeHint().width(),
          static_cast<int>(metrics.lineSpacing() * height_lines_ + margin)};
}

// The prompt line is always the last block. Replies are inserted before it, so its start moves
// forward as output grows.
int ConsoleText::prompt_line_start() const { return document()->lastBlock().position(); }

QString ConsoleText::prompt_line() const { return document()->lastBlock().text(); }

// Selects from the last block's start to the end and overwrites it, so anything typed there is
// lost. The empty char format keeps the reply colour of the text above from spreading into the
// prompt.
void ConsoleText::set_prompt_line(const QString& command) {
  QTextCursor c(document());
  c.setPosition(prompt_line_start());
  c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  c.insertText(prefix + command, QTextCharFormat());
  moveCursor(QTextCursor::End);
}

void ConsoleText::browse_history(bool up) {
  // Both pointers must be set; they point into the per-window maps of TextWindows.
  if (!history || !history_index || history->empty()) return;
  const int n = static_cast<int>(history->size());
  int& i = *history_index;
  // With 3 entries and index -1, Up gives 2 (the newest), then 1. Down from 1 gives 2, and Down
  // from 2 gives -1, an empty prompt. Down from -1 gives 0 (the oldest), and Up from 0 gives -1.
  if (up)
    i = i == -1 ? n - 1 : i - 1;
  else
    i = i == -1 ? 0 : (i >= n - 1 ? -1 : i + 1);
  set_prompt_line(i < 0 ? QString() : (*history)[static_cast<std::size_t>(i)]);
}

void ConsoleText::keyPressEvent(QKeyEvent* event) {
  // Copy is handled first, so it works even in locked or read-only windows.
  if (event->matches(QKeySequence::Copy)) {
    if (textCursor().hasSelection()) copy();
    event->accept();
    return;
  }
  if (!user_prompt) {
    QTextEdit::keyPressEvent(event);
    return;
  }
  if (locked) {
    event->accept();
    return;
  }
  const int key = event->key();
  // In a prompt window, Up and Down never move between lines; they replace the prompt line from
  // history.
  if (key == Qt::Key_Up || key == Qt::Key_Down) {
    moveCursor(QTextCursor::End);
    browse_history(key == Qt::Key_Up);
    event->accept();
    return;
  }
  // The first editable position. If the last block starts at 120 and the prefix is "> ", input
  // starts at 122.
  const int input_start = prompt_line_start() + static_cast<int>(prefix.size());
  QTextCursor cursor = textCursor();
  // A selection reaching into earlier text is cut back to the prompt line.
  if (cursor.hasSelection() && cursor.selectionStart() < input_start) {
    const int end = std::max(cursor.selectionEnd(), input_start);
    cursor.setPosition(input_start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
  }
  // With the caret in earlier output, Left and Right move freely. Any other key first jumps to the
  // end, and Backspace is dropped there so it does not delete the last typed character. Inside the
  // prefix, or at its end with Backspace or Left, the key is swallowed so the prefix stays whole.
  if (!cursor.hasSelection()) {
    if (cursor.block() != document()->lastBlock()) {
      if (key == Qt::Key_Left || key == Qt::Key_Right) {
        QTextEdit::keyPressEvent(event);
        return;
      }
      moveCursor(QTextCursor::End);
      if (key == Qt::Key_Backspace) {
        event->accept();
        return;
      }
    } else if (cursor.position() < input_start) {
      moveCursor(QTextCursor::End);
      event->accept();
      return;
    } else if (cursor.position() == input_start && (key == Qt::Key_Backspace || key == Qt::Key_Left)) {
      event->accept();
      return;
    }
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    QString command = prompt_line();
    // Strips the first occurrence of the prefix, which is normally the leading one.
    if (int at = command.indexOf(prefix); !prefix.isEmpty() && at >= 0) command.remove(at, prefix.size());
    moveCursor(QTextCursor::End);
    // The two newlines close the entered line and leave a new, empty last block. The prefix
    // returns there only when _text_window_update posts a reply.
    textCursor().insertText("\n\n");
    if (history) history->push_back(command);
    if (history_index) *history_index = -1;
    event->accept();
    // Called last, after history and index are updated, because the handler may reply to the
    // window or close it.
    if (on_command) on_command(command);
    return;
  }
  QTextEdit::keyPressEvent(event);
}

void ConsoleText::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  if (textCursor().hasSelection()) {
    menu.addAction("Copy", this, [this] { copy(); });
    menu.addAction("Deselect", this, [this] {
      QTextCursor c = textCursor();
      c.clearSelection();
      setTextCursor(c);
    });
  } else {
    menu.addAction("Select All", this, [this] { selectAll(); });
  }
  menu.exec(event->globalPos());
}

// Shows a pointing hand over links, matching what a click would do.
void ConsoleText::mouseMoveEvent(QMouseEvent* event) {
  viewport()->setCursor(anchorAt(event->position().toPoint()).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
  QTextEdit::mouseMoveEvent(event);
}

void ConsoleText::mouseReleaseEvent(QMouseEvent* event) {
  const QString anchor = anchorAt(event->position().toPoint());
  // A link opens only on a plain left click, so dragging a selection across a link does not open
  // it.
  if (event->button() == Qt::LeftButton && !anchor.isEmpty() && !textCursor().hasSelection() && open_url) {
    open_url(anchor);
    event->accept();
    return;
  }
  QTextEdit::mouseReleaseEvent(event);
}

QString text_table(const std::vector<std::vector<QString>>& rows, const QString& header) {
  // No rows gives an empty string, without the header.
  if (rows.empty()) return {};
  std::size_t columns = 0;
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::vector<int> width(columns, 0);
  std::vector<bool> numeric(columns, true);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) {
      width[c] = std::max(width[c], static_cast<int>(r[c].size()));
      bool ok = false;
      // A column counts as numeric only if every present cell parses as a number. An empty cell
      // does not, while cells missing from short rows are not checked.
      r[c].trimmed().toDouble(&ok);
      if (!ok) numeric[c] = false;
    }
  QString out = header + "\n";
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < columns; ++c) {
      const QString value = c < r.size() ? r[c] : QString();
      // For rows {"a","10"} and {"bbb","2.5"}, both columns are 3 wide and only the second is
      // numeric. The output rows are "a     10" and "bbb  2.5".
      out += numeric[c] ? " " + value.rightJustified(width[c]) : value.leftJustified(width[c]) + " ";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ui

}  // namespace vantrel
