// The text-window registry: opens consoles and text files, takes their
// commands, updates and formats their text.
#include "ui/text_windows.h"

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
#include "ui/find_windows.h"
#include "ui/text_window.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

namespace {

// Output text uses the theme's "supernormal" colour; prompt text is written with an empty format
// instead.
QTextCharFormat reply_format() {
  QTextCharFormat f;
  f.setForeground(ui::theme_color("supernormal"));
  return f;
}

// "My log.txt" becomes "My_logtxt" followed by the current seconds printed to 3 decimals with the
// dot removed, which are the milliseconds since the epoch. Two windows with the same title opened
// in the same millisecond get the same id.
QString id_from_title(const QString& title) {
  QString id = title;
  id.replace(' ', '_');
  id.remove('.');
  QString now = QString::number(QDateTime::currentMSecsSinceEpoch() / 1000.0, 'f', 3);
  now.remove('.');
  return id + now;
}

}  // namespace

TextWindowRecord* TextWindows::text_window(const std::string& window_id) {
  auto it = text_windows_.find(window_id);
  return it == text_windows_.end() ? nullptr : &it->second;
}

int& TextWindows::window_prompts_index(const std::string& window_id) {
  // try_emplace sets -1 only on first use. std::map nodes stay put, so the pointer ConsoleText
  // keeps to this int remains valid.
  return window_prompts_index_.try_emplace(window_id, -1).first->second;
}

std::optional<std::string> TextWindows::open_text_window(const TextWindowOptions& o) {
  const std::string requested = o.window_id.empty() ? id_from_title(o.title).toStdString() : o.window_id;
  WindowOptions wo;
  wo.window_id = requested;
  wo.title = o.title;
  wo.resizable = true;
  wo.type = o.type ? *o.type : std::string("text");
  wo.open_multiple = o.open_multiple;
  wo.has_menubar = o.has_menubar;
  // When create_or_open_window gives no id, nothing is built and no record is made.
  auto opened = ui_.create_or_open_window(wo);
  if (!opened) return std::nullopt;
  const std::string id = *opened;
  ui::VWindow* w = ui_.get_window_by_id(id);
  w->close_action = o.close_action ? o.close_action : [this, id] { destroy_text_window(id); };

  ui_.add_side_frames(w);
  // Three columns: the side frames in columns 0 and 2, and the text in column 1, which takes all
  // extra width.
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(10, 5, 0, 5);
  auto* text = new ui::ConsoleText(ui_.fonts().console_font, o.width_chars, o.height_lines, w);
  grid->addWidget(w->left_frame, 0, 0, Qt::AlignTop);
  grid->addWidget(text, 0, 1);
  grid->addWidget(w->right_frame, 0, 2, Qt::AlignTop);
  grid->setColumnStretch(1, 1);
  grid->setColumnMinimumWidth(1, 200);
  grid->setRowStretch(0, 1);
  w->text_area = text;

  QTextCursor cursor(text->document());
  // The initial text and a blank line are written in the reply colour. The prompt prefix inserted
  // below then becomes the last block, which is the prompt line.
  cursor.insertText(o.initial_text + "\n\n", reply_format());
  text->user_prompt = o.user_prompt;
  text->prefix = o.prompt_prefix;
  // History lives in maps keyed by id and outlives the window, so reopening with the same id keeps
  // earlier prompts. Only the browsing position is reset.
  text->history = &window_prompts(id);
  text->history_index = &window_prompts_index(id);
  window_prompts_index(id) = -1;
  if (o.user_prompt) {
    cursor.insertText(o.prompt_prefix, QTextCharFormat());
    text->on_command = [this, id](const QString& command) { text_window_command(id, command); };
    text->moveCursor(QTextCursor::End);
    text->setFocus();
  } else {
    // Read-only windows still allow selecting text and clicking links.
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
      // Left-side buttons keep their order from the left. The stretch then pushes the right-side
      // ones, also in order, to the far edge.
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

  // The find window's id is stored in the record so destroy_text_window can close it along with
  // this window.
  if (o.can_find) {
    w->find_action = [this, id] {
      TextWindowRecord* rec = text_window(id);
      if (!rec || !rec->text_widget) return;
      FindTarget target;
      target.text_area = rec->text_widget.data();
      // Replacing is for text the user may edit: the prompt line only.
      target.select_all = select_span_in(rec->text_widget.data());
      if (auto find_id = ui_.find_windows().open_find_replace_window(id, target, "Find in " + rec->title))
        rec->find_window_id = *find_id;
    };
    auto* shortcut = new QShortcut(QKeySequence::Find, w);
    QObject::connect(shortcut, &QShortcut::activated, w, [w] {
      if (w->find_action) w->find_action();
    });
  }
  ui_.fit_window(id);
  w->raise();
  return id;
}

void TextWindows::destroy_text_window(const std::string& window_id) {
  // Its find window goes with it, unless the user closed that one already.
  if (TextWindowRecord* rec = text_window(window_id); rec && !rec->find_window_id.empty()) {
    const std::string find_id = rec->find_window_id;
    if (ui_.find_windows().find_window(find_id)) ui_.find_windows().destroy_find_replace_window(find_id);
  }
  // The record is erased before the window is destroyed. Prompt history and index are left in
  // their maps.
  text_windows_.erase(window_id);
  ui_.destroy_window_(window_id);
}

void TextWindows::set_text_window_locked(const std::string& window_id, bool locked) {
  if (TextWindowRecord* rec = text_window(window_id); rec && rec->text_widget) rec->text_widget->locked = locked;
}

void TextWindows::text_window_command(const std::string& window_id, const QString& command) {
  TextWindowRecord* rec = text_window(window_id);
  if (!rec) return;
  // A prompt_callback takes over every command, including "exit". If it returns nothing, no reply
  // is shown and the prefix is not put back.
  if (rec->prompt_callback) {
    auto reply = rec->prompt_callback(command);
    if (reply) _text_window_update(window_id, *reply);
    return;
  }
  const QString word = command.trimmed().toLower();
  // Trimmed and case-insensitive: " Quit " also closes the window.
  if (word == "exit" || word == "quit" || word == "close") {
    if (ui::VWindow* w = ui_.get_window_by_id(window_id); w && w->close_action)
      QTimer::singleShot(0, w, [w] { w->close_action(); });
    return;
  }
  const QString reply = QString("Ignoring \"%1\". Command unknown.").arg(command);
  QLOG_DEBUG("{}", reply.toStdString());
  _text_window_update(window_id, reply);
}

void TextWindows::_text_window_set_prefix(const std::string& window_id, const QString& prefix) {
  // Unlike text_window, operator[] creates an empty record for an unknown id.
  TextWindowRecord& rec = text_windows_[window_id];
  rec.prompt_prefix = prefix;
  if (rec.text_widget) rec.text_widget->prefix = prefix;
}

bool TextWindows::_text_window_update(const std::string& window_id, const QString& text, const TextWindowUpdate& u) {
  TextWindowRecord* rec = text_window(window_id);
  if (!rec || !rec->text_widget) {
    QLOG_ERROR("Window {} does not exist.", window_id);
    return false;
  }
  if (u.prompt_prefix) _text_window_set_prefix(window_id, *u.prompt_prefix);
  if (u.prompt_callback) rec->prompt_callback = u.prompt_callback;
  ui::ConsoleText* area = rec->text_widget;
  // Clearing also removes the prompt line; the prefix check below puts it back.
  if (u.clear) area->clear();
  QTextCursor c(area->document());
  // In prompt windows the reply goes just above the prompt line, so typed input stays below it.
  // Other windows insert at the widget's caret, which earlier updates left at the end.
  if (rec->user_prompt)
    c.setPosition(area->prompt_line_start());
  else
    c = area->textCursor();
  if (!text.isEmpty()) c.insertText(text + "\n\n", reply_format());
  // Restores the prefix after a clear or after Enter left an empty last block. With an empty
  // prefix, startsWith is always true, so nothing is added.
  if (rec->user_prompt && !area->prompt_line().startsWith(rec->prompt_prefix)) {
    QTextCursor end(area->document());
    end.movePosition(QTextCursor::End);
    end.insertText(rec->prompt_prefix, QTextCharFormat());
  }
  area->moveCursor(QTextCursor::End);
  if (u.scroll_to) {
    QTextCursor at(area->document());
    // characterCount includes the final block separator, so count minus 1 is the last valid
    // position. With 500 characters, a scroll_to of 900 becomes 499.
    at.setPosition(std::clamp(*u.scroll_to, 0, area->document()->characterCount() - 1));
    // The caret is moved only to scroll, then put back, so typing still continues at the end.
    QTextCursor keep = area->textCursor();
    area->setTextCursor(at);
    area->ensureCursorVisible();
    area->setTextCursor(keep);
  } else {
    area->ensureCursorVisible();
  }
  return true;
}

bool TextWindows::inject_prompt(const std::string& window_id, const QString& prompt, bool execute, bool clear_line) {
  if (!ui_.get_window_by_id(window_id)) {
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
    // Empties the prompt line, leaving only the prefix.
    area->set_prompt_line(QString());
  }
  area->moveCursor(QTextCursor::End);
  // The prompt is appended after whatever is already there when clear_line is false.
  area->textCursor().insertText(prompt);
  area->moveCursor(QTextCursor::End);
  area->ensureCursorVisible();
  area->setFocus();
  if (execute) {
    // The synthetic Return takes the same path as a typed one. A locked window swallows it, and
    // only a user_prompt window runs it as a command.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QCoreApplication::sendEvent(area, &enter);
  }
  return true;
}

bool TextWindows::text_window_format_md(const std::string& window_id) {
  TextWindowRecord* rec = text_window(window_id);
  if (!rec || !rec->text_widget) return false;
  ui::ConsoleText* area = rec->text_widget;
  const bool read_only = area->isReadOnly();
  // setMarkdown re-parses the plain text and replaces the document, so the reply colour and
  // earlier formats are lost.
  const QString text = area->toPlainText();
  area->setFont(ui_.fonts().default_font);
  area->document()->setDefaultFont(ui_.fonts().default_font);
  area->setMarkdown(text);
  // Headings in the heading fonts, white, with room above; links blue.
  const QFont headings[] = {ui_.fonts().heading1, ui_.fonts().heading2, ui_.fonts().heading3};
  for (QTextBlock block = area->document()->begin(); block.isValid(); block = block.next()) {
    QTextCursor c(block);
    const int level = block.blockFormat().headingLevel();
    // Only heading levels 1 to 3 are restyled; deeper headings keep the Markdown reader's format.
    // Level 1 maps to headings[0].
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
      // Merging keeps the fragment's anchor, so the link stays clickable while its colour and
      // underline change.
      link.mergeCharFormat(cf);
    }
  }
  // The read-only state and the link interaction flags are saved before the re-parse and applied
  // again after it.
  area->setReadOnly(read_only);
  if (read_only)
    area->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                  Qt::LinksAccessibleByMouse);
  return true;
}

std::optional<std::string> TextWindows::open_text_file(const std::string& file_path, const std::string& window_id,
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
  // A read that stops at end of file is not an error; any other stream failure is.
  if (!in && !in.eof()) {
    QLOG_ERROR("Unable to open text file. Error: {}", "the file could not be read");
    return std::nullopt;
  }
  const std::string bytes = buffer.str();
  QStringDecoder decode(QStringDecoder::Utf8);
  // The whole file must be valid UTF-8; one bad byte rejects it.
  QString content = decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (decode.hasError()) {
    QLOG_ERROR("Unable to open text file. Error: {}", "the file is not UTF-8 text");
    return std::nullopt;
  }
  const QString path = QString::fromStdString(file_path);
  options.window_id = window_id.empty()
                          ? "text_" + QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5).toHex().toStdString()
                          : window_id;
  // Only the default title is replaced by the file's name; a title the caller set is kept.
  if (options.title == "Console") options.title = QFileInfo(path).fileName();
  options.initial_text = content;
  options.can_find = true;
  auto id = open_text_window(options);
  if (!id || highlight.isEmpty()) return id;
  const std::string opened = *id;
  // The window is the timer's context, so if it is destroyed within the 50 ms the highlight never
  // runs. The record and window type are still checked again.
  QTimer::singleShot(50, ui_.get_window_by_id(opened), [this, opened, highlight] {
    TextWindowRecord* rec = text_window(opened);
    if (!rec || !rec->text_widget || ui_.get_window_type(opened) != std::string("text")) return;
    ui::ConsoleText* area = rec->text_widget;
    // Only the first case-insensitive match is marked, and it is drawn as an extra selection, so
    // the document text itself is not changed.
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
    // Moves the caret to the match so ensureCursorVisible scrolls it into view.
    area->setTextCursor(see);
    area->ensureCursorVisible();
  });
  return id;
}

TextWindows::TextWindows(toolkit_UI& ui) : ui_(ui) {}

TextWindows& toolkit_UI::text_windows() {
  // Created lazily on first use and kept for the rest of toolkit_UI's life.
  if (!text_windows_) text_windows_ = std::make_shared<TextWindows>(*this);
  return *text_windows_;
}

std::optional<std::string> TextWindows::open_log_window() {
  // The newest part only: the log may be a megabyte and the reason is at its end.
  constexpr std::uintmax_t kTail = 64 * 1024;
  const std::filesystem::path log_path = ui_.app().paths.log_file;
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
    // A 100000-byte log starts at 100000 - 65536 = 34464. A log of 65536 bytes or less is read
    // whole from 0.
    const std::uintmax_t start = size > kTail ? size - kTail : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Start at a whole line when the read began inside one.
    if (start > 0)
      if (auto nl = bytes.find('\n'); nl != std::string::npos) bytes.erase(0, nl + 1);
    options.initial_text = QString("Log: %1\n\n").arg(QString::fromStdString(log_path.string())) +
                           QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }
  // With the log window already open, its text is replaced in place instead of opening a second
  // window.
  if (TextWindowRecord* open = text_window("log"); open && open->text_widget) {
    // Already open: show the log as it is now.
    TextWindowUpdate update;
    update.clear = true;
    _text_window_update("log", options.initial_text, update);
    ui_.focus_window("log");
    return std::string("log");
  }
  auto id = open_text_window(options);
  // Empty text inserts nothing here, but moves the caret to the end and scrolls, so the newest
  // lines are shown.
  if (id) _text_window_update(*id, QString(), {});
  return id;
}

}  // namespace vantrel
