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
#include "ui/find_window.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

namespace ui {

ConsoleText::ConsoleText(const QFont& font, int width_chars, int height_lines, QWidget* parent)
    : QTextEdit(parent), width_chars_(width_chars), height_lines_(height_lines) {
  setFont(font);
  setAcceptRichText(false);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setMouseTracking(true);
  setStyleSheet(QString("QTextEdit { background-color: %1; color: %2; border: none; padding: 15px; }")
                    .arg(theme_colors().at("black"), theme_colors().at("normal")));
  open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
}

QSize ConsoleText::sizeHint() const {
  QFontMetricsF metrics(font());
  const double margin = 2 * document()->documentMargin() + 2 * frameWidth() + 30;
  return {static_cast<int>(metrics.horizontalAdvance('0') * width_chars_ + margin) +
              verticalScrollBar()->sizeHint().width(),
          static_cast<int>(metrics.lineSpacing() * height_lines_ + margin)};
}

int ConsoleText::prompt_line_start() const { return document()->lastBlock().position(); }

QString ConsoleText::prompt_line() const { return document()->lastBlock().text(); }

void ConsoleText::set_prompt_line(const QString& command) {
  QTextCursor c(document());
  c.setPosition(prompt_line_start());
  c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  c.insertText(prefix + command, QTextCharFormat());
  moveCursor(QTextCursor::End);
}

void ConsoleText::browse_history(bool up) {
  if (!history || !history_index || history->empty()) return;
  const int n = static_cast<int>(history->size());
  int& i = *history_index;
  if (up)
    i = i == -1 ? n - 1 : i - 1;
  else
    i = i == -1 ? 0 : (i >= n - 1 ? -1 : i + 1);
  set_prompt_line(i < 0 ? QString() : (*history)[static_cast<std::size_t>(i)]);
}

void ConsoleText::keyPressEvent(QKeyEvent* event) {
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
  if (key == Qt::Key_Up || key == Qt::Key_Down) {
    moveCursor(QTextCursor::End);
    browse_history(key == Qt::Key_Up);
    event->accept();
    return;
  }
  const int input_start = prompt_line_start() + static_cast<int>(prefix.size());
  QTextCursor cursor = textCursor();
  // A selection reaching into earlier text is cut back to the prompt line.
  if (cursor.hasSelection() && cursor.selectionStart() < input_start) {
    const int end = std::max(cursor.selectionEnd(), input_start);
    cursor.setPosition(input_start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
  }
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
    if (int at = command.indexOf(prefix); !prefix.isEmpty() && at >= 0) command.remove(at, prefix.size());
    moveCursor(QTextCursor::End);
    textCursor().insertText("\n\n");
    if (history) history->push_back(command);
    if (history_index) *history_index = -1;
    event->accept();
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

void ConsoleText::mouseMoveEvent(QMouseEvent* event) {
  viewport()->setCursor(anchorAt(event->position().toPoint()).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
  QTextEdit::mouseMoveEvent(event);
}

void ConsoleText::mouseReleaseEvent(QMouseEvent* event) {
  const QString anchor = anchorAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton && !anchor.isEmpty() && !textCursor().hasSelection() && open_url) {
    open_url(anchor);
    event->accept();
    return;
  }
  QTextEdit::mouseReleaseEvent(event);
}

QString text_table(const std::vector<std::vector<QString>>& rows, const QString& header) {
  if (rows.empty()) return {};
  std::size_t columns = 0;
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::vector<int> width(columns, 0);
  std::vector<bool> numeric(columns, true);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) {
      width[c] = std::max(width[c], static_cast<int>(r[c].size()));
      bool ok = false;
      r[c].trimmed().toDouble(&ok);
      if (!ok) numeric[c] = false;
    }
  QString out = header + "\n";
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < columns; ++c) {
      const QString value = c < r.size() ? r[c] : QString();
      out += numeric[c] ? " " + value.rightJustified(width[c]) : value.leftJustified(width[c]) + " ";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ui

namespace {

QTextCharFormat reply_format() {
  QTextCharFormat f;
  f.setForeground(ui::theme_color("supernormal"));
  return f;
}

QString id_from_title(const QString& title) {
  QString id = title;
  id.replace(' ', '_');
  id.remove('.');
  QString now = QString::number(QDateTime::currentMSecsSinceEpoch() / 1000.0, 'f', 3);
  now.remove('.');
  return id + now;
}

}  // namespace

TextWindowRecord* toolkit_UI::text_window(const std::string& window_id) {
  auto it = text_windows_.find(window_id);
  return it == text_windows_.end() ? nullptr : &it->second;
}

int& toolkit_UI::window_prompts_index(const std::string& window_id) {
  return window_prompts_index_.try_emplace(window_id, -1).first->second;
}

std::optional<std::string> toolkit_UI::open_text_window(const TextWindowOptions& o) {
  const std::string requested = o.window_id.empty() ? id_from_title(o.title).toStdString() : o.window_id;
  WindowOptions wo;
  wo.window_id = requested;
  wo.title = o.title;
  wo.resizable = true;
  wo.type = o.type ? *o.type : std::string("text");
  wo.open_multiple = o.open_multiple;
  wo.has_menubar = o.has_menubar;
  auto opened = create_or_open_window(wo);
  if (!opened) return std::nullopt;
  const std::string id = *opened;
  ui::VWindow* w = get_window_by_id(id);
  w->close_action = o.close_action ? o.close_action : [this, id] { destroy_text_window(id); };

  add_side_frames(w);
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(10, 5, 0, 5);
  auto* text = new ui::ConsoleText(fonts_.console_font, o.width_chars, o.height_lines, w);
  grid->addWidget(w->left_frame, 0, 0, Qt::AlignTop);
  grid->addWidget(text, 0, 1);
  grid->addWidget(w->right_frame, 0, 2, Qt::AlignTop);
  grid->setColumnStretch(1, 1);
  grid->setColumnMinimumWidth(1, 200);
  grid->setRowStretch(0, 1);
  w->text_area = text;

  QTextCursor cursor(text->document());
  cursor.insertText(o.initial_text + "\n\n", reply_format());
  text->user_prompt = o.user_prompt;
  text->prefix = o.prompt_prefix;
  text->history = &window_prompts(id);
  text->history_index = &window_prompts_index(id);
  window_prompts_index(id) = -1;
  if (o.user_prompt) {
    cursor.insertText(o.prompt_prefix, QTextCharFormat());
    text->on_command = [this, id](const QString& command) { text_window_command(id, command); };
    text->moveCursor(QTextCursor::End);
    text->setFocus();
  } else {
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                  Qt::LinksAccessibleByMouse);
  }

  if (!o.action_buttons.empty()) {
    auto* row = new QWidget(w);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(ui::layout::kFooterButtonPad, ui::layout::kFooterButtonPad, ui::layout::kFooterButtonPad,
                          ui::layout::kFooterButtonPad);
    std::vector<QPushButton*> right;
    for (const auto& b : o.action_buttons) {
      auto* button = new QPushButton(b.text, row);
      auto command = b.command;
      QObject::connect(button, &QPushButton::clicked, button, [command] {
        if (command) command();
      });
      if (b.side == "right")
        right.push_back(button);
      else
        l->addWidget(button);
    }
    l->addStretch(1);
    for (auto* b : right) l->addWidget(b);
    grid->addWidget(row, 1, 0, 1, 3);
  }

  TextWindowRecord record;
  record.text = o.initial_text;
  record.user_prompt = o.user_prompt;
  record.prompt_prefix = o.prompt_prefix;
  record.prompt_callback = o.prompt_callback;
  record.text_widget = text;
  record.window = w;
  record.title = o.title;
  text_windows_[id] = std::move(record);

  if (o.can_find) {
    w->find_action = [this, id] {
      TextWindowRecord* rec = text_window(id);
      if (!rec || !rec->text_widget) return;
      FindTarget target;
      target.text_area = rec->text_widget.data();
      QPointer<ui::ConsoleText> area = rec->text_widget;
      // Replacing is for text the user may edit: the prompt line only.
      target.select_all = [area](const std::vector<int>& positions, const QString& find) {
        if (!area || positions.empty()) return;
        QTextCursor c(area->document());
        c.setPosition(positions.front());
        c.setPosition(positions.back() + static_cast<int>(find.size()), QTextCursor::KeepAnchor);
        area->setTextCursor(c);
      };
      open_find_replace_window(id, target, "Find in " + rec->title);
    };
    auto* shortcut = new QShortcut(QKeySequence::Find, w);
    QObject::connect(shortcut, &QShortcut::activated, w, [w] {
      if (w->find_action) w->find_action();
    });
  }
  fit_window(id);
  w->raise();
  return id;
}

void toolkit_UI::destroy_text_window(const std::string& window_id) {
  if (TextWindowRecord* rec = text_window(window_id); rec && !rec->find_window_id.empty()) {
    const std::string find_id = rec->find_window_id;  // closing the find window clears the record's note
    destroy_find_replace_window(find_id);
  }
  text_windows_.erase(window_id);
  destroy_window_(window_id);
}

void toolkit_UI::set_text_window_locked(const std::string& window_id, bool locked) {
  if (TextWindowRecord* rec = text_window(window_id); rec && rec->text_widget) rec->text_widget->locked = locked;
}

void toolkit_UI::text_window_command(const std::string& window_id, const QString& command) {
  TextWindowRecord* rec = text_window(window_id);
  if (!rec) return;
  if (rec->prompt_callback) {
    auto reply = rec->prompt_callback(command);
    if (reply) _text_window_update(window_id, *reply);
    return;
  }
  const QString word = command.trimmed().toLower();
  if (word == "exit" || word == "quit" || word == "close") {
    if (ui::VWindow* w = get_window_by_id(window_id); w && w->close_action)
      QTimer::singleShot(0, w, [w] { w->close_action(); });
    return;
  }
  const QString reply = QString("Ignoring \"%1\". Command unknown.").arg(command);
  QLOG_DEBUG("{}", reply.toStdString());
  _text_window_update(window_id, reply);
}

void toolkit_UI::_text_window_set_prefix(const std::string& window_id, const QString& prefix) {
  TextWindowRecord& rec = text_windows_[window_id];
  rec.prompt_prefix = prefix;
  if (rec.text_widget) rec.text_widget->prefix = prefix;
}

bool toolkit_UI::_text_window_update(const std::string& window_id, const QString& text, const TextWindowUpdate& u) {
  TextWindowRecord* rec = text_window(window_id);
  if (!rec || !rec->text_widget) {
    QLOG_ERROR("Window {} does not exist.", window_id);
    return false;
  }
  if (u.prompt_prefix) _text_window_set_prefix(window_id, *u.prompt_prefix);
  if (u.prompt_callback) rec->prompt_callback = u.prompt_callback;
  ui::ConsoleText* area = rec->text_widget;
  if (u.clear) area->clear();
  QTextCursor c(area->document());
  if (rec->user_prompt)
    c.setPosition(area->prompt_line_start());
  else
    c = area->textCursor();
  if (!text.isEmpty()) c.insertText(text + "\n\n", reply_format());
  if (rec->user_prompt && !area->prompt_line().startsWith(rec->prompt_prefix)) {
    QTextCursor end(area->document());
    end.movePosition(QTextCursor::End);
    end.insertText(rec->prompt_prefix, QTextCharFormat());
  }
  area->moveCursor(QTextCursor::End);
  if (u.scroll_to) {
    QTextCursor at(area->document());
    at.setPosition(std::clamp(*u.scroll_to, 0, area->document()->characterCount() - 1));
    QTextCursor keep = area->textCursor();
    area->setTextCursor(at);
    area->ensureCursorVisible();
    area->setTextCursor(keep);
  } else {
    area->ensureCursorVisible();
  }
  return true;
}

bool toolkit_UI::inject_prompt(const std::string& window_id, const QString& prompt, bool execute, bool clear_line) {
  if (!get_window_by_id(window_id)) {
    QLOG_ERROR("Window {} does not exist.", window_id);
    return false;
  }
  TextWindowRecord* rec = text_window(window_id);
  if (!rec || !rec->text_widget) {
    QLOG_ERROR("Window {} does not have a main text widget.", window_id);
    return false;
  }
  ui::ConsoleText* area = rec->text_widget;
  if (clear_line) {
    area->set_prompt_line(QString());
  }
  area->moveCursor(QTextCursor::End);
  area->textCursor().insertText(prompt);
  area->moveCursor(QTextCursor::End);
  area->ensureCursorVisible();
  area->setFocus();
  if (execute) {
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QCoreApplication::sendEvent(area, &enter);
  }
  return true;
}

bool toolkit_UI::text_window_format_md(const std::string& window_id) {
  TextWindowRecord* rec = text_window(window_id);
  if (!rec || !rec->text_widget) return false;
  ui::ConsoleText* area = rec->text_widget;
  const bool read_only = area->isReadOnly();
  const QString text = area->toPlainText();
  area->setFont(fonts_.default_font);
  area->document()->setDefaultFont(fonts_.default_font);
  area->setMarkdown(text);
  // Headings in the heading fonts, white, with room above; links blue.
  const QFont headings[] = {fonts_.heading1, fonts_.heading2, fonts_.heading3};
  for (QTextBlock block = area->document()->begin(); block.isValid(); block = block.next()) {
    QTextCursor c(block);
    const int level = block.blockFormat().headingLevel();
    if (level >= 1 && level <= 3) {
      QTextBlockFormat bf = block.blockFormat();
      bf.setTopMargin(10);
      c.setBlockFormat(bf);
      // A fresh format: the Markdown reader's size adjustment would override the font.
      c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      QTextCharFormat cf;
      cf.setFont(headings[level - 1]);
      cf.setForeground(ui::theme_color("white"));
      c.setCharFormat(cf);
    }
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || !fragment.charFormat().isAnchor()) continue;
      QTextCursor link(area->document());
      link.setPosition(fragment.position());
      link.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      QTextCharFormat cf;
      cf.setForeground(ui::theme_color("blue"));
      cf.setFontUnderline(true);
      link.mergeCharFormat(cf);
    }
  }
  area->setReadOnly(read_only);
  if (read_only)
    area->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                  Qt::LinksAccessibleByMouse);
  return true;
}

std::optional<std::string> toolkit_UI::open_text_file(const std::string& file_path, const std::string& window_id,
                                                      const QString& highlight, TextWindowOptions options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (file_path.empty() || !fs::is_regular_file(file_path, ec)) {
    QLOG_ERROR("Aborting. Unable to open text file. File path is invalid.");
    return std::nullopt;
  }
  std::ifstream in(file_path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (!in && !in.eof()) {
    QLOG_ERROR("Unable to open text file. Error: {}", "the file could not be read");
    return std::nullopt;
  }
  const std::string bytes = buffer.str();
  QStringDecoder decode(QStringDecoder::Utf8);
  QString content = decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (decode.hasError()) {
    QLOG_ERROR("Unable to open text file. Error: {}", "the file is not UTF-8 text");
    return std::nullopt;
  }
  const QString path = QString::fromStdString(file_path);
  options.window_id = window_id.empty()
                          ? "text_" + QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5).toHex().toStdString()
                          : window_id;
  if (options.title == "Console") options.title = QFileInfo(path).fileName();
  options.initial_text = content;
  options.can_find = true;
  auto id = open_text_window(options);
  if (!id || highlight.isEmpty()) return id;
  const std::string opened = *id;
  QTimer::singleShot(50, get_window_by_id(opened), [this, opened, highlight] {
    TextWindowRecord* rec = text_window(opened);
    if (!rec || !rec->text_widget || get_window_type(opened) != std::string("text")) return;
    ui::ConsoleText* area = rec->text_widget;
    const int at = area->toPlainText().indexOf(highlight, 0, Qt::CaseInsensitive);
    if (at < 0) return;
    QTextEdit::ExtraSelection mark;
    mark.cursor = QTextCursor(area->document());
    mark.cursor.setPosition(at);
    mark.cursor.setPosition(at + static_cast<int>(highlight.size()), QTextCursor::KeepAnchor);
    mark.format.setForeground(ui::theme_color("bright_red"));
    mark.format.setBackground(ui::theme_color("white"));
    mark.format.setProperty(QTextFormat::UserProperty, QString("find_result_tag"));
    area->setExtraSelections({mark});
    QTextCursor see(area->document());
    see.setPosition(at);
    area->setTextCursor(see);
    area->ensureCursorVisible();
  });
  return id;
}

std::optional<std::string> toolkit_UI::open_log_window() {
  // The newest part only: the log may be a megabyte and the reason is at its end.
  constexpr std::uintmax_t kTail = 64 * 1024;
  const std::filesystem::path log_path = app_.paths.log_file;
  TextWindowOptions options;
  options.window_id = "log";
  options.title = "Log";
  options.can_find = true;
  options.open_multiple = false;
  options.width_chars = 100;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(log_path, ec);
  std::ifstream in(log_path, std::ios::binary);
  if (ec || !in) {
    options.initial_text = QString("The log %1 cannot be read.").arg(QString::fromStdString(log_path.string()));
  } else {
    const std::uintmax_t start = size > kTail ? size - kTail : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Start at a whole line when the read began inside one.
    if (start > 0)
      if (auto nl = bytes.find('\n'); nl != std::string::npos) bytes.erase(0, nl + 1);
    options.initial_text = QString("Log: %1\n\n").arg(QString::fromStdString(log_path.string())) +
                           QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }
  if (TextWindowRecord* open = text_window("log"); open && open->text_widget) {
    // Already open: show the log as it is now.
    TextWindowUpdate update;
    update.clear = true;
    _text_window_update("log", options.initial_text, update);
    focus_window("log");
    return std::string("log");
  }
  auto id = open_text_window(options);
  if (id) _text_window_update(*id, QString(), {});
  return id;
}

}  // namespace vantrel
