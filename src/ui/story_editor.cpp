// Story editor windows: the story as text, its keys, clipboard, undo, saves,
// context menu, timecode check and exports.
#include "ui/find_windows.h"
#include "ui/story_editor.h"
#include "ui/export_notes.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/logger.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/media.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/story_export.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/timecode_json.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_segment.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"
#include "ui/ask_dialog.h"
#include "ui/find_window.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"
#include "ui/transcription_window.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// Converts a UTF-8 std::string to a QString; every message, label and menu text built with fmt
// below passes through it.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The frame rate most of the story's transcript lines come from (the first
// one seen on a tie); absent when no line knows its rate.
std::optional<Json> common_source_fps(const std::vector<std::shared_ptr<StoryLine>>& lines) {
  // Json values are compared with ==, so the number 25 and the string "25" count as two different
  // rates. Example: rates 25, 25, 24 give 25.
  std::vector<std::pair<Json, int>> counts;
  for (const auto& line : lines) {
    const auto fps = line ? line->source_fps() : std::nullopt;
    // Null lines, lines without a rate, and rates that are null or an empty string take no part in
    // the count.
    if (!fps || fps->is_null() || (fps->is_string() && fps->get<std::string>().empty())) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == *fps; });
    if (it == counts.end())
      counts.emplace_back(*fps, 1);
    else
      ++it->second;
  }
  if (counts.empty()) return std::nullopt;
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// A line with no "text" key, or a non-string one, reads as empty, so callers never throw on a
// malformed line map.
std::string line_text(const Json& line) {
  auto it = line.find("text");
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A line with no "type", or a non-string one, counts as free text; only a string type other than
// "text" marks a line as something else, such as a transcript segment.
bool is_text_line(const Json& line) {
  auto it = line.find("type");
  return it == line.end() || !it->is_string() || it->get<std::string>() == "text";
}

// Builds a bare free text line with no source fields.
Json text_line(const QString& text) { return Json{{"text", text.toStdString()}, {"type", "text"}}; }

// These keys only move the cursor. They are allowed while reading, and while editing they are
// handed back to QTextEdit instead of going through the story.
bool is_navigation(int key) {
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      return true;
    default:
      return false;
  }
}

// The file's folder, or the file itself when it is a folder.
QString folder_of(const std::string& path) { return qs(fs::path(path).parent_path().string()); }

}  // namespace

// ---- the text widget ----

StoryText::StoryText(QWidget* parent) : QTextEdit(parent) {
  // Rich text is refused, so pasting into the widget can never bring in formatting the story
  // cannot hold.
  setAcceptRichText(false);
  setUndoRedoEnabled(false);  // the story document keeps the history
  setLineWrapMode(QTextEdit::WidgetWidth);
  // The widget starts in reading mode; edit_story_text and end_editing switch it between this and
  // full editing.
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

// When on_key returns true the key is consumed here. When it returns false, or no handler is set,
// QTextEdit handles it (cursor moves, Ctrl+A).
void StoryText::keyPressEvent(QKeyEvent* event) {
  if (on_key && on_key(event)) return;
  QTextEdit::keyPressEvent(event);
}

// The base handler runs first so the widget finishes its own focus change before the callback may
// save or change mode.
void StoryText::focusOutEvent(QFocusEvent* event) {
  QTextEdit::focusOutEvent(event);
  // A menu opening over the text is not the user leaving it.
  if (event->reason() != Qt::PopupFocusReason && on_focus_out) on_focus_out();
}

// A middle click opens the same menu as a right click and never reaches QTextEdit.
void StoryText::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::MiddleButton && on_context_menu) {
    on_context_menu(event->globalPosition().toPoint());
    return;
  }
  QTextEdit::mousePressEvent(event);
  // on_click runs after the base handler, so the cursor already stands at the clicked point when
  // editing is switched on.
  if (event->button() == Qt::LeftButton && on_click) on_click();
}

// QTextEdit's own menu is never shown; without a callback a right click does nothing.
void StoryText::contextMenuEvent(QContextMenuEvent* event) {
  if (on_context_menu) on_context_menu(event->globalPos());
}

// ---- windows ----

StoryEdit::StoryEdit(toolkit_UI& ui, TranscriptionWindows* transcription_windows) : ui_(ui), transcription_windows_(transcription_windows) {
  // The menu runner and both dialogs are callable members. These defaults show a modal menu or
  // dialog; each dialog returns nullopt when cancelled.
  run_menu = [](QMenu* menu, const QPoint& pos) { menu->exec(pos); };
  // Every field is prefilled from values, so prepare_export_as_timeline can show the user's last
  // answers again after a rejected entry.
  ask_export_settings = [this](const Json& values) -> std::optional<Json> {
    AskDialog dialog(ui_.current_focused_window(), "Timeline Export Settings",
                     {{.name = "timeline_name", .label = "Name:", .type = "entry", .default_value = values["timeline_name"]},
                      {.name = "timeline_start_tc", .label = "Start Timecode:", .type = "entry",
                       .default_value = values["timeline_start_tc"]},
                      {.name = "timeline_fps", .label = "Frame Rate:", .type = "entry",
                       .default_value = values["timeline_fps"]},
                      {.name = "use_timelines", .label = "Use Timelines:", .type = "switch",
                       .default_value = values["use_timelines"]},
                      {.name = "export_notes", .label = "Export Notes:", .type = "switch",
                       .default_value = values["export_notes"]},
                      {.name = "join_gaps", .label = "Join Gaps Shorter Than:", .type = "entry_int",
                       .default_value = values["join_gaps"], .unit = "frames"}},
                     &ui_);
    return dialog.run();
  };
  // A rate the caller does not know starts empty, and an unknown start timecode starts at
  // 01:00:00:00.
  ask_timecode = [this](const QString& name, const Json& known) -> std::optional<Json> {
    AskDialog dialog(ui_.current_focused_window(), "Timeline Timecode",
                     {{.name = "info", .label = "Enter the timecode data of " + name + ".", .type = "label"},
                      {.name = "fps", .label = "Frame Rate:", .type = "entry", .default_value = known.value("fps", Json(""))},
                      {.name = "start_tc", .label = "Start Timecode:", .type = "entry",
                       .default_value = known.value("start_tc", Json("01:00:00:00"))}},
                     &ui_);
    return dialog.run();
  };
}

// The ids are copied first because destroy_story_editor_window erases from windows_, which would
// invalidate a loop over it.
StoryEdit::~StoryEdit() {
  // Nothing typed is lost when the program ends with an editor open.
  std::vector<std::string> ids;
  for (const auto& [id, st] : windows_) ids.push_back(id);
  for (const auto& id : ids) destroy_story_editor_window(id);
}

// The id is derived from the normalized absolute path, so each story file has at most one editor,
// and opening it again only refocuses that editor.
std::string StoryEdit::window_id_for(const std::string& story_file_path) { return "story_editor_" + story_file_path; }

std::vector<std::string> StoryEdit::window_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, st] : windows_) ids.push_back(id);
  return ids;
}

StoryEditorState* StoryEdit::state(const std::string& window_id) {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : &it->second;
}

StoryText* StoryEdit::text_widget(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.text.data();
}

std::shared_ptr<Story> StoryEdit::window_story(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.story;
}

QWidget* StoryEdit::window_widget(const std::string& window_id) const { return ui_.get_window_by_id(window_id); }

// Asks for a new path and adds ".sts" when it is missing. An existing file is replaced: its open
// editor is closed first, which saves pending edits, and then the file is removed. The story is
// created with one empty free-text line and a name taken from the file name, and it is written at
// once because open_story_editor_window needs an existing, valid story file.
std::optional<std::string> StoryEdit::open_new_story_editor_window() {
  const QString chosen = ui_.save_dialog("New Story", qs(ui_.app().initial_target_dir().string()),
                                         "Story files (*.sts)");
  if (chosen.isEmpty()) return std::nullopt;
  // Normalized the same way as in open_story_editor_window, so the window id computed here matches
  // the one that function creates.
  std::string path = fs::absolute(fs::path(chosen.toStdString())).lexically_normal().string();
  if (fs::path(path).extension() != ".sts") path += ".sts";
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // The editor is closed before the file is removed; closing it saves any pending edits.
    if (auto open_id = window_id_for(path); windows_.count(open_id)) destroy_story_editor_window(open_id);
    fs::remove(path, ec);
    if (ec) {
      ui_.show_message("error", "New Story", qs(fmt::format("Cannot replace the file {}: {}", path, ec.message())));
      return std::nullopt;
    }
  }
  auto story = Story::open(path);
  story->reload_from_file();
  // One empty text line gives the new editor a block to type in.
  story->replace_all_lines({Json{{"text", ""}, {"type", "text"}}});
  const std::string file_name = fs::path(path).filename().string();
  // The name is the file name up to its first dot: "notes.draft.sts" becomes "notes".
  story->set("name", Json(file_name.substr(0, file_name.find('.'))));
  SaveOptions now;
  now.force = true;
  now.delay_seconds = 0;
  // force with zero delay writes now, so saved() reports the actual write; on failure no window is
  // opened.
  if (!story->save_soon(now).saved()) {
    ui_.show_message("error", "New Story", qs(fmt::format("The story file {} cannot be written.", path)));
    return std::nullopt;
  }
  return open_story_editor_window({}, path);
}

// Opens an editor for a given path or for one chosen in a dialog. The path is normalized and must
// name an existing, valid story file. A window already open for that file is only focused.
// Otherwise the editor is built: a text area and a status label are set up, the widget's callbacks
// are bound to this window id, and the story is drawn in full.
std::optional<std::string> StoryEdit::open_story_editor_window(const QString& title,
                                                               const std::optional<std::string>& story_file_path) {
  std::string path;
  if (story_file_path) {
    path = *story_file_path;
  } else {
    const QStringList chosen = ui_.file_dialog("Open Story", qs(ui_.app().initial_target_dir().string()),
                                               "Story files (*.sts)", false);
    // A cancelled dialog gives an empty list or an empty first entry.
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    path = chosen.front().toStdString();
    // Only a path chosen in the dialog moves the starting folder for later dialogs.
    ui_.app().update_initial_target_dir(fs::path(path).parent_path());
  }
  path = fs::absolute(fs::path(path)).lexically_normal().string();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    ui_.show_message("error", "Not found", qs(fmt::format("The story file {} cannot be found.", path)));
    return std::nullopt;
  }
  auto story = Story::open(path);
  if (!story->is_story_file()) {
    ui_.show_message("error", "Invalid Story file", qs(fmt::format("The file {} is not a valid story file.", path)));
    return std::nullopt;
  }
  const std::string window_id = window_id_for(path);
  QString window_title = title;
  // The title is the given one if any, else the story's name, else "Story Editor".
  if (window_title.isEmpty()) window_title = story->name() ? qs(*story->name()) : QString("Story Editor");
  auto created = ui_.create_or_open_window({.window_id = window_id,
                                            .title = window_title,
                                            .resizable = true,
                                            .type = "story_editor",
                                            .close_action = [this, window_id] { destroy_story_editor_window(window_id); },
                                            .has_menubar = true});
  // No window was created because one with this id exists; the existing editor state is kept as it
  // is.
  if (!created) {
    ui_.focus_window(window_id);
    return window_id;
  }
  ui::VWindow* w = ui_.get_window_by_id(window_id);
  if (!w) return std::nullopt;
  // Any state left under this id is reset, so a rebuilt window never sees a stale widget or
  // clipboard.
  StoryEditorState& st = windows_[window_id];
  st = StoryEditorState{};
  st.story = story;
  st.title = window_title;

  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(ui::layout::kFramePad, ui::layout::kFramePad, ui::layout::kFramePad, 0);
  auto* text = new StoryText(w);
  text->setFont(ui_.fonts().transcript_font);
  const QFontMetrics metrics(text->font());
  // The size follows the font. Example: an average char width of 8 and a line spacing of 18 give a
  // minimum of 160×90 and a starting window of 440×600.
  text->setMinimumSize(metrics.averageCharWidth() * 20, metrics.lineSpacing() * 5);
  w->resize(metrics.averageCharWidth() * 50 + 40, metrics.lineSpacing() * 30 + 60);
  w->setProperty("fitted", true);
  layout->addWidget(text, 1);
  auto* status = new QLabel(w);
  status->setContentsMargins(ui::layout::kFooterButtonPad, 5, ui::layout::kFooterButtonPad, 10);
  layout->addWidget(status);
  // The window is given the status label, the text area and a find action, all tied to this
  // editor.
  w->status_label = status;
  w->text_area = text;
  w->find_action = [this, window_id] { open_find(window_id); };
  st.text = text;

  // Every key press goes through on_edit_press, which decides whether the story or the widget
  // handles it.
  text->on_key = [this, window_id](QKeyEvent* event) { return on_edit_press(window_id, event); };
  text->on_click = [this, window_id] {
    // A left click while reading switches to editing; a click while already editing only moves the
    // cursor.
    if (!is_editing(window_id)) edit_story_text(window_id);
  };
  // Losing focus while editing saves only when the story is dirty, and only then leaves editing;
  // an unchanged story stays in editing mode with a status note.
  text->on_focus_out = [this, window_id] {
    if (!is_editing(window_id)) return;
    if (is_story_changed(window_id)) {
      end_editing(window_id);
      save_story(window_id);
    } else {
      set_status(window_id, "Story unchanged.");
    }
  };
  text->on_context_menu = [this, window_id](const QPoint& pos) { story_editor_context_menu(window_id, pos); };
  // The full draw happens once here; later edits redraw only what changed, through show_change.
  update_text_widget(window_id);
  text->setFocus();
  QLOG_DEBUG("Opened story editor {} for {}", window_id, path);
  return window_id;
}

// Also runs as the window's close action. State is erased only after the final save, and the find
// window is found by the same "find_" prefix that open_find uses.
void StoryEdit::destroy_story_editor_window(const std::string& window_id) {
  auto it = windows_.find(window_id);
  if (it != windows_.end()) {
    // What was typed is written before the window goes.
    if (it->second.story && it->second.story->is_dirty()) save_story(window_id, false, 0);
    windows_.erase(it);
  }
  const std::string find_id = "find_" + window_id;
  if (ui_.find_windows().find_window(find_id)) ui_.find_windows().destroy_find_replace_window(find_id);
  ui_.destroy_window_(window_id);
}

// ---- drawing ----

namespace {

// Free text uses the theme's "normal" colour and every other line type uses "white", so transcript
// lines stand apart.
QTextCharFormat line_format(const Json& line, const QTextCharFormat& base) {
  QTextCharFormat f = base;
  f.setForeground(is_text_line(line) ? ui::theme_color("normal") : ui::theme_color("white"));
  return f;
}

// Every block gets the same spacing: no top margin, 5 below, and a line height of 120 percent.
QTextBlockFormat block_format() {
  QTextBlockFormat f;
  f.setTopMargin(0);
  f.setBottomMargin(5);
  f.setLineHeight(120, QTextBlockFormat::ProportionalHeight);
  return f;
}

// Writes the line into the block the cursor stands in (empty).
void write_line(QTextCursor& c, const Json& line, const QTextCharFormat& base) {
  // The block format and the block char format are set before inserting, so an empty line also
  // carries its line's look.
  const QTextCharFormat f = line_format(line, base);
  c.setBlockFormat(block_format());
  c.setBlockCharFormat(f);
  c.insertText(qs(line_text(line)), f);
}

}  // namespace

// Clears the widget and draws every story line as one block inside a single edit block. Blocks are
// inserted only between lines because a cleared document already holds one block. An empty story
// leaves that one block, formatted but empty.
void StoryEdit::update_text_widget(const std::string& window_id) {
  StoryText* text = text_widget(window_id);
  auto story = window_story(window_id);
  if (!text || !story) return;
  const auto lines = story->get_lines();
  const QTextCharFormat base;
  QTextDocument* doc = text->document();
  doc->clear();
  QTextCursor c(doc);
  c.beginEditBlock();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) c.insertBlock();
    write_line(c, lines[i]->to_dict(), base);
  }
  if (lines.empty()) c.setBlockFormat(block_format());
  c.endEditBlock();
}

// Redraws one change the story has already applied: starting at index, removed old lines were
// replaced by inserted new ones, and lines is the new list. The old count is rebuilt from these.
// Example: 10 lines now, 2 removed and 1 inserted, gives 11 before. An empty story still shows one
// block, hence max(old_count, 1).
void StoryEdit::show_change(const std::string& window_id, const StoryChange& change) {
  StoryText* text = text_widget(window_id);
  auto story = window_story(window_id);
  if (!text || !story) return;
  const auto lines = story->get_lines();
  QTextDocument* doc = text->document();
  const int index = static_cast<int>(change.index);
  const int removed = static_cast<int>(change.removed);
  const int inserted = static_cast<int>(change.inserted);
  const int old_count = static_cast<int>(lines.size()) - inserted + removed;
  // A widget out of step with the document (it should not be) is drawn anew.
  if (doc->blockCount() != std::max(old_count, 1)) {
    QLOG_DEBUG("Story editor {} redrawn whole: {} blocks for {} lines", window_id, doc->blockCount(), old_count);
    update_text_widget(window_id);
    return;
  }
  const QTextCharFormat base;
  auto line_map = [&](int i) { return lines[static_cast<std::size_t>(i)]->to_dict(); };
  QTextCursor c(doc);
  c.beginEditBlock();
  // The document was empty, or every old line was replaced by at least one new one: the whole text
  // is rewritten.
  if (old_count == 0 || (removed > 0 && removed == old_count && inserted > 0)) {
    c.select(QTextCursor::Document);
    c.removeSelectedText();
    for (int i = 0; i < inserted; ++i) {
      if (i > 0) c.insertBlock();
      write_line(c, line_map(index + i), base);
    }
  } else if (removed > 0) {
    const QTextBlock first = doc->findBlockByNumber(index);
    const QTextBlock last = doc->findBlockByNumber(index + removed - 1);
    c.setPosition(first.position());
    c.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    // With nothing inserted, the empty block is merged away: forward into the next line when lines
    // follow, else backward into the previous one. Removing the only line leaves the one empty
    // block an empty story shows.
    if (inserted == 0) {
      if (index + removed < old_count)
        c.deleteChar();  // the line feed: the next line moves up
      else if (index > 0)
        c.deletePreviousChar();
    } else {
      // The first new line fills the emptied block and each further one gets its own block.
      for (int i = 0; i < inserted; ++i) {
        if (i > 0) c.insertBlock();
        write_line(c, line_map(index + i), base);
      }
    }
  } else if (inserted > 0) {
    // Each new line is written at the start of the block at index and split off from it, which
    // pushes the old line down one block per insert.
    if (index < old_count) {
      c.setPosition(doc->findBlockByNumber(index).position());
      for (int i = 0; i < inserted; ++i) {
        write_line(c, line_map(index + i), base);
        c.insertBlock();
      }
      // The block that moved down keeps its own look.
      c.setBlockCharFormat(line_format(line_map(index + inserted), base));
    } else {
      // Lines appended at the end each get a new block after the last.
      c.movePosition(QTextCursor::End);
      for (int i = 0; i < inserted; ++i) {
        c.insertBlock();
        write_line(c, line_map(index + i), base);
      }
    }
  }
  c.endEditBlock();
}

void StoryEdit::place_cursor(const std::string& window_id, long long line, long long column) {
  StoryText* text = text_widget(window_id);
  if (!text) return;
  QTextDocument* doc = text->document();
  line = std::clamp<long long>(line, 0, doc->blockCount() - 1);
  const QTextBlock block = doc->findBlockByNumber(static_cast<int>(line));
  column = std::clamp<long long>(column, 0, block.length() - 1);
  QTextCursor c(block);
  c.setPosition(block.position() + static_cast<int>(column));
  text->setTextCursor(c);
  text->ensureCursorVisible();
}

// The line is the block number and the column the offset in the block; with no window open a
// default StoryCursor is returned.
StoryCursor StoryEdit::cursor_of(const std::string& window_id) const {
  StoryText* text = text_widget(window_id);
  if (!text) return {};
  const QTextCursor c = text->textCursor();
  return {c.blockNumber(), c.positionInBlock()};
}

// Status text and colour go to the window's footer label through the UI.
void StoryEdit::set_status(const std::string& window_id, const QString& text, const std::string& color) {
  ui_.update_window_status_label(window_id, text, color);
}

// ---- editing ----

void StoryEdit::edit_story_text(const std::string& window_id) {
  // Switches the widget to full editing and gives it focus; nothing is saved or redrawn.
  StoryEditorState* st = state(window_id);
  if (!st || !st->text) return;
  st->editing = true;
  st->text->setReadOnly(false);
  st->text->setTextInteractionFlags(Qt::TextEditorInteraction);
  st->text->setFocus();
}

// Back to reading mode; saving is left to the callers.
void StoryEdit::end_editing(const std::string& window_id) {
  StoryEditorState* st = state(window_id);
  if (!st || !st->text) return;
  st->editing = false;
  st->text->setReadOnly(true);
  st->text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

bool StoryEdit::is_editing(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it != windows_.end() && it->second.editing;
}

// Reports the story's dirty flag, not the widget's state, so only changes recorded through the
// story count.
bool StoryEdit::is_story_changed(const std::string& window_id) const {
  auto story = window_story(window_id);
  return story && story->is_dirty();
}

// Every edit goes through here. Story::edit_lines applies the change, given the cursor before and
// after, the step's name and merge_typing, and returns nullopt when nothing changed, which gives
// false. draw is false for typed keys because the widget already shows them.
bool StoryEdit::replace_lines(const std::string& window_id, std::size_t index, std::size_t remove,
                              std::vector<Json> insert, StoryCursor after, const std::string& name, bool draw,
                              bool merge_typing) {
  auto story = window_story(window_id);
  if (!story) return false;
  auto change = story->edit_lines(index, remove, std::move(insert), cursor_of(window_id), after, name, merge_typing);
  if (!change) return false;
  if (draw) {
    show_change(window_id, *change);
    place_cursor(window_id, after.line, after.column);
  }
  // Once is enough: the label would add a dot for every key. Bright red, as
  // the theme's dark red is unreadable on the dark footer.
  if (!ui_.get_window_status_label_text(window_id).value_or("").startsWith("Changes not saved."))
    set_status(window_id, "Changes not saved.", "bright_red");
  return true;
}

// Maps the selection to story lines l1..l2. The block numbers are clamped to the last story line,
// because an empty story's single block has no line. The text before the selection in the first
// line and after it in the last line are kept when those lines are free text, and joined into one
// line; transcript lines at either end go whole. Example: "abc" and "defg", selected from column 1
// to column 2 of the next line, become "afg" with the cursor at (l1, 1).
bool StoryEdit::delete_selection(const std::string& window_id) {
  StoryText* text = text_widget(window_id);
  auto story = window_story(window_id);
  if (!text || !story || !text->textCursor().hasSelection()) return false;
  const auto lines = story->get_lines();
  if (lines.empty()) return false;
  QTextDocument* doc = text->document();
  const QTextCursor c = text->textCursor();
  const QTextBlock b1 = doc->findBlock(c.selectionStart()), b2 = doc->findBlock(c.selectionEnd());
  const int last_line = static_cast<int>(lines.size()) - 1;
  const int l1 = std::min(b1.blockNumber(), last_line), l2 = std::min(b2.blockNumber(), last_line);
  const int c1 = c.selectionStart() - b1.position(), c2 = c.selectionEnd() - b2.position();
  const Json first = lines[static_cast<std::size_t>(l1)]->to_dict();
  const Json last = lines[static_cast<std::size_t>(l2)]->to_dict();
  std::optional<QString> before, after;
  if (is_text_line(first)) before = qs(line_text(first)).left(c1);
  if (is_text_line(last)) after = qs(line_text(last)).mid(c2);
  std::vector<Json> kept;
  if (before || after) {
    // The kept line takes its other fields from the first line when that is free text, else from
    // the last.
    Json line = is_text_line(first) ? first : last;
    line["text"] = (before.value_or("") + after.value_or("")).toStdString();
    kept.push_back(std::move(line));
  }
  const long long column = before ? before->size() : 0;
  return replace_lines(window_id, static_cast<std::size_t>(l1), static_cast<std::size_t>(l2 - l1 + 1),
                       std::move(kept), {l1, column}, "Delete");
}

// Two clipboards are filled. The editor's own keeps whole line maps, sources included; the system
// clipboard gets the plain texts joined by newlines. A cut then deletes the selection through the
// story, so it can be undone.
bool StoryEdit::copy_selection(const std::string& window_id, bool cut) {
  StoryEditorState* st = state(window_id);
  if (!st || !st->text || !st->text->textCursor().hasSelection()) return false;
  const auto lines = st->story->get_lines();
  if (lines.empty()) return false;
  QTextDocument* doc = st->text->document();
  const QTextCursor c = st->text->textCursor();
  const QTextBlock b1 = doc->findBlock(c.selectionStart()), b2 = doc->findBlock(c.selectionEnd());
  const int last_line = static_cast<int>(lines.size()) - 1;
  const int l1 = std::min(b1.blockNumber(), last_line), l2 = std::min(b2.blockNumber(), last_line);
  std::vector<Json> copied;
  QStringList texts;
  for (int l = l1; l <= l2; ++l) {
    Json line = lines[static_cast<std::size_t>(l)]->to_dict();
    if (is_text_line(line)) {
      // Only the selected part of a free text line.
      QString t = qs(line_text(line));
      const int from = l == l1 ? c.selectionStart() - b1.position() : 0;
      const int to = l == l2 ? c.selectionEnd() - b2.position() : static_cast<int>(t.size());
      t = t.mid(from, std::max(0, to - from));
      // A trimmed free text line becomes a bare text line; transcript lines are always copied
      // whole.
      line = text_line(t);
    }
    texts << qs(line_text(line));
    copied.push_back(std::move(line));
  }
  st->clipboard = std::move(copied);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(texts.join("\n"));
  if (cut) delete_selection(window_id);
  return true;
}

// Pastes given lines or, when none are given, the system clipboard. Clipboard text is normalized
// to "\n", split into lines, and a single trailing empty part is dropped ("a\nb\n" gives a and b).
// Each part is compared by position with the editor's own clipboard; a match of the same text
// brings back the copied line with its sources. A selection is deleted first in both cases.
bool StoryEdit::paste_to_story_editor(const std::string& window_id, std::optional<std::vector<Json>> lines_to_paste) {
  StoryEditorState* st = state(window_id);
  if (!st || !st->text) return false;
  if (!lines_to_paste) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    QString pasted = clipboard ? clipboard->text() : QString();
    if (pasted.isEmpty()) return false;
    pasted.replace("\r\n", "\n");
    QStringList parts = pasted.split('\n');
    if (parts.size() > 1 && parts.back().isEmpty()) parts.pop_back();
    delete_selection(window_id);
    // Lines copied here come back with their sources when their text is the same.
    std::vector<Json> lines;
    for (qsizetype i = 0; i < parts.size(); ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (k < st->clipboard.size() && qs(line_text(st->clipboard[k])) == parts[i])
        lines.push_back(st->clipboard[k]);
      else
        lines.push_back(text_line(parts[i]));
    }
    lines_to_paste = std::move(lines);
  } else if (st->text->textCursor().hasSelection()) {
    delete_selection(window_id);
  }
  std::vector<Json> pasted;
  // Each line to paste must be a map; a missing type becomes "text", and a missing or non-string
  // text becomes "".
  for (const Json& line : *lines_to_paste) {
    if (!line.is_object()) {
      QLOG_ERROR("Unable to paste to story editor - a line to paste is not a map: {}", line.dump());
      continue;
    }
    Json l = line;
    if (!l.contains("type")) l["type"] = "text";
    if (!l.contains("text") || !l["text"].is_string()) l["text"] = "";
    pasted.push_back(std::move(l));
  }
  if (pasted.empty()) {
    QLOG_DEBUG("Nothing to paste - story_list_clipboard is empty");
    return false;
  }

  const auto lines = st->story->get_lines();
  const StoryCursor at = cursor_of(window_id);
  const auto n = static_cast<long long>(lines.size());
  // The cursor is at or past the story's end, which is always the case in an empty story: the
  // lines are appended and the cursor goes to the end of the last one.
  if (at.line >= n) {
    // An empty story, or the cursor below its last line.
    const std::size_t index = lines.size();
    const long long last = static_cast<long long>(index + pasted.size()) - 1;
    const long long column = qs(line_text(pasted.back())).size();
    return replace_lines(window_id, index, 0, std::move(pasted), {last, column}, "Paste");
  }
  const Json current = lines[static_cast<std::size_t>(at.line)]->to_dict();
  // On a transcript line the pasted lines go after it, and that line is left untouched.
  if (!is_text_line(current)) {
    const long long last = at.line + static_cast<long long>(pasted.size());
    const long long column = qs(line_text(pasted.back())).size();
    return replace_lines(window_id, static_cast<std::size_t>(at.line) + 1, 0, std::move(pasted), {last, column},
                         "Paste");
  }
  // In a free text line: the pasted lines go in at the cursor, taking the
  // parts before and after it where they are text themselves.
  const QString text = qs(line_text(current));
  const QString before = text.left(static_cast<qsizetype>(at.column));
  const QString after = text.mid(static_cast<qsizetype>(at.column));
  std::vector<Json> result = pasted;
  bool took_before = false, took_after = false;
  // The first pasted line, if free text, takes the text before the cursor and keeps the current
  // line's other fields. A single pasted text line takes both halves.
  if (is_text_line(result.front())) {
    Json first = current;
    first["text"] = (before + qs(line_text(result.front()))).toStdString();
    result.front() = std::move(first);
    took_before = true;
  }
  qsizetype after_length = 0;
  if (is_text_line(result.back())) {
    result.back()["text"] = (qs(line_text(result.back())) + after).toStdString();
    took_after = true;
    after_length = after.size();
  }
  long long offset = 0;
  // When the first pasted line is a transcript line, a non-empty part before the cursor stays as
  // its own line ahead of it, and offset shifts the index of the last pasted line.
  if (!took_before && !before.isEmpty()) {
    Json first = current;
    first["text"] = before.toStdString();
    result.insert(result.begin(), std::move(first));
    offset = 1;
  }
  if (!took_after && !after.isEmpty()) result.push_back(text_line(after));
  const std::size_t last_pasted = static_cast<std::size_t>(offset) + pasted.size() - 1;
  // The cursor goes just before the carried-over tail. Example: "Hello world" at column 6 with "A"
  // and "B" pasted gives "Hello A" and "Bworld"; 6 minus the tail length of 5 puts the cursor at
  // column 1 after "B".
  const long long column = qs(line_text(result[last_pasted])).size() - after_length;
  return replace_lines(window_id, static_cast<std::size_t>(at.line), 1, std::move(result),
                       {at.line + static_cast<long long>(last_pasted), column}, "Paste");
}

// The story returns the change it reverted, which is redrawn incrementally; the cursor comes back
// to the position stored with that change.
bool StoryEdit::undo(const std::string& window_id) {
  auto story = window_story(window_id);
  if (!story) return false;
  auto change = story->undo();
  if (!change) return false;
  show_change(window_id, *change);
  place_cursor(window_id, change->cursor.line, change->cursor.column);
  return true;
}

// Mirrors undo: the reapplied change is redrawn and the cursor goes to its stored position.
bool StoryEdit::redo(const std::string& window_id) {
  auto story = window_story(window_id);
  if (!story) return false;
  auto change = story->redo();
  if (!change) return false;
  show_change(window_id, *change);
  place_cursor(window_id, change->cursor.line, change->cursor.column);
  return true;
}

// Returns true when the key is handled here and false when QTextEdit should handle it. Save, find
// and copy work in both modes. Reading mode lets through only navigation and Ctrl+A. While
// editing, every change goes through the story so that undo and saving see it.
bool StoryEdit::on_edit_press(const std::string& window_id, QKeyEvent* event) {
  StoryEditorState* st = state(window_id);
  if (!st || !st->text) return false;
  StoryText* text = st->text;
  const int key = event->key();
  const auto mods = event->modifiers();
  const bool ctrl = mods & Qt::ControlModifier;
  const bool shift = mods & Qt::ShiftModifier;

  if (ctrl && key == Qt::Key_S) {
    // Ctrl+S forces an immediate save, even when the story is not dirty.
    save_story(window_id, true, 0);
    return true;
  }
  if (ctrl && key == Qt::Key_F) {
    open_find(window_id);
    return true;
  }
  if (ctrl && key == Qt::Key_C) {
    copy_selection(window_id);
    return true;
  }
  if (!st->editing) {
    // Ctrl+E enters editing; the key itself is still consumed, because it is not a navigation key.
    if (ctrl && key == Qt::Key_E) edit_story_text(window_id);
    // Reading: only moving and selecting.
    return !(is_navigation(key) || (ctrl && key == Qt::Key_A));
  }
  // Escape leaves editing and saves only when something changed.
  if (key == Qt::Key_Escape) {
    end_editing(window_id);
    if (is_story_changed(window_id)) save_story(window_id);
    return true;
  }
  // Ctrl+X, Z, Y and V run their action and are consumed. Ctrl+A and Ctrl with a navigation key go
  // to the widget. Ctrl+Backspace and Ctrl+Delete fall through and act like plain Backspace and
  // Delete. Any other Ctrl combination is swallowed.
  if (ctrl) {
    if (key == Qt::Key_X) {
      copy_selection(window_id, true);
    } else if (key == Qt::Key_Z) {
      shift ? redo(window_id) : undo(window_id);
    } else if (key == Qt::Key_Y) {
      redo(window_id);
    } else if (key == Qt::Key_V) {
      paste_to_story_editor(window_id);
    } else if (key == Qt::Key_A || is_navigation(key)) {
      return false;
    } else if (key != Qt::Key_Backspace && key != Qt::Key_Delete) {
      return true;
    }
    if (key != Qt::Key_Backspace && key != Qt::Key_Delete) return true;
  }
  if (is_navigation(key)) return false;

  const auto lines = st->story->get_lines();
  const auto n = static_cast<long long>(lines.size());
  QTextCursor c = text->textCursor();
  const bool selection = c.hasSelection();
  // Shift+Backspace deletes forward, like Delete.
  const bool backspace = key == Qt::Key_Backspace && !shift;
  const bool del = key == Qt::Key_Delete || (key == Qt::Key_Backspace && shift);
  // Indexes outside the story read as an empty text line; this is how the single block of an empty
  // story is treated.
  auto line_at = [&](long long i) {
    return i >= 0 && i < n ? lines[static_cast<std::size_t>(i)]->to_dict() : Json{{"text", ""}, {"type", "text"}};
  };
  auto text_length = [&](long long i) { return static_cast<long long>(qs(line_text(line_at(i))).size()); };

  if ((backspace || del) && selection) {
    delete_selection(window_id);
    return true;
  }
  // Enter deletes any selection first. On a transcript line it adds an empty text line after it.
  // On a text line it splits at the cursor: "Hello|world" becomes "Hello" and "world", and the
  // first keeps the line's other fields. In an empty story nothing is replaced and both halves are
  // inserted.
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    if (selection) delete_selection(window_id);
    const StoryCursor at = cursor_of(window_id);
    const auto count = static_cast<long long>(st->story->get_num_lines());
    const Json current = line_at(at.line);
    if (!is_text_line(current)) {
      replace_lines(window_id, static_cast<std::size_t>(at.line) + 1, 0, {text_line("")}, {at.line + 1, 0}, "New line");
      return true;
    }
    const QString t = qs(line_text(current));
    Json first = current;
    first["text"] = t.left(static_cast<qsizetype>(at.column)).toStdString();
    replace_lines(window_id, static_cast<std::size_t>(at.line), at.line < count ? 1 : 0,
                  {first, text_line(t.mid(static_cast<qsizetype>(at.column)))}, {at.line + 1, 0}, "Split line");
    return true;
  }

  const StoryCursor at = cursor_of(window_id);
  const long long L = at.line, C = at.column;
  const Json current = line_at(L);
  const bool current_text = is_text_line(current);
  if (backspace || del) {
    // Backspace at the start of a line inside the story, with a line above. Above a transcript
    // line, an empty text line is deleted, otherwise the cursor only moves. Two text lines are
    // joined, with the cursor at the previous line's old end: "ab" + "cd" gives "abcd" at column
    // 2.
    if (backspace && C == 0 && L > 0 && L < n) {
      const Json previous = line_at(L - 1);
      if (!is_text_line(previous)) {
        if (current_text && line_text(current).empty())
          replace_lines(window_id, static_cast<std::size_t>(L), 1, {}, {L - 1, text_length(L - 1)}, "Delete line");
        else
          place_cursor(window_id, L - 1, text_length(L - 1));
      } else if (current_text) {
        Json joined = previous;
        joined["text"] = line_text(previous) + line_text(current);
        replace_lines(window_id, static_cast<std::size_t>(L - 1), 2, {joined}, {L - 1, text_length(L - 1)}, "Join lines");
      } else {
        place_cursor(window_id, L - 1, text_length(L - 1));
      }
      return true;
    }
    // Delete at the end of a line with a line below follows the same rules in the other direction;
    // a join keeps the cursor where it was.
    if (del && C >= text_length(L) && L + 1 < n) {
      const Json next = line_at(L + 1);
      if (!is_text_line(next)) {
        if (current_text && line_text(current).empty())
          replace_lines(window_id, static_cast<std::size_t>(L), 1, {}, {L, 0}, "Delete line");
        else
          place_cursor(window_id, L + 1, 0);
      } else if (current_text) {
        Json joined = current;
        joined["text"] = line_text(current) + line_text(next);
        replace_lines(window_id, static_cast<std::size_t>(L), 2, {joined}, {L, C}, "Join lines");
      } else {
        place_cursor(window_id, L + 1, 0);
      }
      return true;
    }
    // Backspace or Delete anywhere on a transcript line removes the whole line. The cursor goes to
    // the start of the line that moves up, or to the end of the previous line when the last line
    // was removed; a first line that was also the last gives line -1, which place_cursor clamps to
    // 0.
    if (!current_text && L < n) {
      // A transcript line goes whole.
      const bool last = L + 1 >= n;
      const StoryCursor after = last ? StoryCursor{L - 1, L > 0 ? text_length(L - 1) : 0} : StoryCursor{L, 0};
      replace_lines(window_id, static_cast<std::size_t>(L), 1, {}, after, "Delete line");
      return true;
    }
    // Nothing before the first line or after the last.
    if ((backspace && C == 0) || (del && C >= text_length(L))) return true;
  }
  const QString typed = event->text();
  // A key counts as typing when its first character is printable or it is a tab.
  const bool printable = !typed.isEmpty() && (typed.at(0).isPrint() || typed == "\t");
  if (!current_text) {
    QLOG_DEBUG("Blocked key press on non-text line");
    return true;
  }
  // Keys that neither type nor delete, such as function keys, are swallowed so they cannot change
  // the text.
  if (!printable && !backspace && !del) return true;
  if (selection) {
    // Typing over a selection across lines: the lines go first.
    const QTextDocument* doc = text->document();
    // A selection that spans lines, or that lies on a transcript line, is deleted through the
    // story first; a selection inside one text line is left for the widget to replace.
    if (doc->findBlock(c.selectionStart()).blockNumber() != doc->findBlock(c.selectionEnd()).blockNumber() ||
        !is_text_line(line_at(doc->findBlock(c.selectionStart()).blockNumber())))
      delete_selection(window_id);
  }
  // The widget edits the line; its new text goes into the story.
  const long long line_index = cursor_of(window_id).line;
  // The widget applies the key, and the edited block's text is then copied into the story line.
  text->default_key(event);
  const QTextBlock block = text->textCursor().block();
  // The key left the cursor in another block, so the widget no longer matches the story line by
  // line and is drawn anew from the story.
  if (block.blockNumber() != line_index) {
    update_text_widget(window_id);
    return true;
  }
  Json changed = line_at(line_index);
  changed["text"] = block.text().toStdString();
  const std::size_t count = st->story->get_num_lines();
  // Recorded as a "Typing" step without redrawing, with merge_typing set. Past the story's end, as
  // in an empty story, the line is inserted instead of replaced.
  replace_lines(window_id, static_cast<std::size_t>(line_index), static_cast<std::size_t>(line_index) < count ? 1 : 0,
                {changed}, cursor_of(window_id), "Typing", false, true);
  return true;
}

// ---- saving ----

bool StoryEdit::save_story(const std::string& window_id, bool force, double sec) {
  // Saves now when sec is zero or less, and then sets the status from the outcome. With a positive
  // delay the outcome is reported later through the success and failure callbacks. Only a failed
  // outcome returns false; other outcomes leave the status as it was.
  auto story = window_story(window_id);
  if (!story) return false;
  SaveOptions options;
  options.force = force;
  options.delay_seconds = sec;
  options.backup_hours = ui_.app().story_backup_interval;
  if (sec > 0) {
    // The timer thread reports back on the GUI thread, if the editor is still there.
    std::weak_ptr<int> alive = alive_;
    auto report = [this, alive, window_id](bool saved) {
      QMetaObject::invokeMethod(
          qApp,
          [this, alive, window_id, saved] {
            // alive_ is copied as a weak pointer, so a report that arrives after this StoryEdit is
            // gone does nothing.
            if (alive.expired()) return;
            if (saved)
              set_status(window_id, "Story saved.");
            else
              set_status(window_id, "Story save failed.", "bright_red");
          },
          Qt::QueuedConnection);
    };
    options.on_success = [report](const std::string&) { report(true); };
    options.on_failure = [report] { report(false); };
  }
  const SaveOutcome outcome = story->save_soon(options);
  if (sec <= 0) {
    if (outcome.saved())
      set_status(window_id, "Story saved.");
    else if (outcome.status == SaveOutcome::Status::failed)
      set_status(window_id, "Story save failed.", "bright_red");
  }
  return outcome.status != SaveOutcome::Status::failed;
}

// ---- context menu and find ----

void StoryEdit::story_editor_context_menu(const std::string& window_id, const QPoint& global_pos) {
  // Builds the menu for the line under the mouse, which may differ from the cursor's line. Copy
  // appears only with a selection and Paste only when the system clipboard holds text; Paste
  // enters editing first. A transcript line whose file opens as a transcription also gets its name
  // as a disabled item and its time range as an item that opens that transcription at the start
  // time.
  StoryEditorState* st = state(window_id);
  if (!st || !st->text) return;
  StoryText* text = st->text;
  QMenu menu(text);
  bool items = false;
  if (text->textCursor().hasSelection()) {
    menu.addAction("Copy", &menu, [this, window_id] { copy_selection(window_id); });
    items = true;
  }
  const QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard && !clipboard->text().isEmpty()) {
    menu.addAction("Paste", &menu, [this, window_id] {
      if (!is_editing(window_id)) edit_story_text(window_id);
      paste_to_story_editor(window_id);
    });
    items = true;
  }
  if (items) menu.addSeparator();

  // The mouse position is mapped into the viewport to find the block under it; a block past the
  // story's end has no line.
  const int line = text->cursorForPosition(text->viewport()->mapFromGlobal(global_pos)).blockNumber();
  auto story_line = st->story->get_num_lines() > static_cast<std::size_t>(line)
                        ? st->story->get_line(line)
                        : nullptr;
  if (story_line && story_line->type() == "transcription_segment" && story_line->transcription_file_path()) {
    const std::string path = *story_line->transcription_file_path();
    std::error_code ec;
    auto transcription = fs::is_regular_file(path, ec) ? Transcription::open(path) : nullptr;
    if (transcription && transcription->is_transcription_file()) {
      const double start = story_line->source_start().value_or(0);
      // A missing end counts as the start; without timecode data the range is in seconds, for
      // example 12.5 to 15 shows "12.50 to 15.00".
      const double end = story_line->source_end().value_or(start);
      const bool debug = ui_.app().debug_mode;
      QString range;
      if (auto tc = transcription->get_timecode_data()) {
        // The timecode pair holds a rate and a start timecode; the start is passed on only when it
        // is a string, and a conversion that fails shows "?".
        auto start_tc = TranscriptionUtils::seconds_to_timecode(start, tc->first, tc->second.is_string()
                                                                                      ? std::optional(tc->second.get<std::string>())
                                                                                      : std::nullopt);
        auto end_tc = TranscriptionUtils::seconds_to_timecode(end, tc->first, tc->second.is_string()
                                                                                  ? std::optional(tc->second.get<std::string>())
                                                                                  : std::nullopt);
        range = qs(fmt::format("{} to {}", start_tc.value_or("?"), end_tc.value_or("?")));
        if (debug) range += qs(fmt::format("\n{:.4f} to {:.4f}", start, end));
      } else {
        range = debug ? qs(fmt::format("{:.4f} to {:.4f}", start, end)) : qs(fmt::format("{:.2f} to {:.2f}", start, end));
      }
      menu.addSeparator();
      menu.addAction(qs(transcription->name().value_or(fs::path(path).filename().string())))->setEnabled(false);
      menu.addAction(range, &menu, [this, path, start] {
        if (!transcription_windows_) return;
        TranscriptionWindowOptions options;
        options.goto_time = start;
        transcription_windows_->open(path, options);
      });
    }
  }
  // With no items at all no empty menu is shown.
  if (menu.actions().isEmpty()) return;
  run_menu(&menu, global_pos);
}

// Opens the find window over this editor's text area. Its id is "find_" plus the editor id, the
// same id destroy_story_editor_window looks for.
void StoryEdit::open_find(const std::string& window_id) {
  StoryEditorState* st = state(window_id);
  if (!st || !st->text) return;
  FindTarget target;
  target.text_area = st->text.data();
  target.select_all = select_span_in(st->text.data());
  // Replacing goes through the story, in free text lines only.
  target.replace = [this, window_id](int position, const QString& find, const QString& replacement) {
    StoryText* text = text_widget(window_id);
    auto story = window_story(window_id);
    if (!text || !story) return;
    const QTextBlock block = text->document()->findBlock(position);
    auto line = story->get_line(block.blockNumber());
    if (!line || line->type() != "text") {
      set_status(window_id, "Transcript lines cannot be changed here.", "bright_red");
      return;
    }
    QString t = qs(line->str());
    t.replace(position - block.position(), find.size(), replacement);
    Json changed = line->to_dict();
    changed["text"] = t.toStdString();
    replace_lines(window_id, static_cast<std::size_t>(block.blockNumber()), 1, {changed},
                  {block.blockNumber(), position - block.position() + replacement.size()}, "Replace");
    save_story(window_id);
  };
  ui_.find_windows().open_find_replace_window(window_id, target, "Find in " + st->title, {}, {}, "find_" + window_id);
}

// ---- timecode and exports ----

bool StoryEdit::check_timecode_data(const std::string& window_id, bool add_timecode_data, bool lookup_source_media) {
  // Makes every transcription_segment and video_segment line carry its transcription's frame rate
  // and start timecode. The data is taken from the transcription, then from outside sources, then,
  // when add_timecode_data is set, from the user. A path that cannot be used is warned about once
  // and its later lines are skipped. Lines that changed are saved at the end. Returns false when
  // any path was given up.
  auto story = window_story(window_id);
  if (!story) return false;
  std::set<std::string> given_up, media_checked;
  bool all_found = true, changed = false;
  for (const auto& line : story->get_lines()) {
    const auto type = line->type();
    if (type != "transcription_segment" && type != "video_segment") continue;
    const auto path = line->transcription_file_path();
    if (!path || given_up.count(*path)) continue;
    std::error_code ec;
    auto transcription = fs::is_regular_file(*path, ec) ? Transcription::open(*path) : nullptr;
    if (!transcription || !transcription->has_segments()) {
      ui_.show_message("warning", qs(fmt::format("Transcription {} not found", *path)),
                       qs(fmt::format("Transcription {} not found.\nWe need access to the transcription file to "
                                      "retrieve the timecode data.",
                                      *path)));
      given_up.insert(*path);
      all_found = false;
      continue;
    }
    auto tc = transcription->get_timecode_data();
    // The timeline or the media may tell what the transcription does not store.
    if (!tc && timecode_data_from_sources(ui_.hub(), *transcription)) tc = transcription->get_timecode_data();
    if (!tc && add_timecode_data && ask_timecode) {
      const QString name = qs(transcription->name().value_or(fs::path(*path).filename().string()));
      // Filled in with what is known: a half of the pair the transcription
      // stores, else the current timeline's rate, else the story's usual rate.
      Json known = Json::object();
      // The dialog's rate is prefilled from the transcription itself, then the NLE's current
      // timeline rate when nle.resolve is set, then the rate most of the story's lines use.
      const NleState nle = NLE::state();
      if (auto fps = transcription->timeline_fps())
        known["fps"] = *fps;
      else if (nle.resolve && nle.current_timeline_fps)
        known["fps"] = *nle.current_timeline_fps;
      else if (auto common = common_source_fps(story->get_lines()))
        known["fps"] = *common;
      if (auto start = transcription->timeline_start_tc()) known["start_tc"] = *start;
      if (auto answer = ask_timecode(name, known)) {
        const Json fps = answer->value("fps", Json());
        const Json start = answer->value("start_tc", Json("01:00:00:00"));
        try {
          const std::string start_text = start.is_string() ? start.get<std::string>() : start.dump();
          // Building a Timecode throws on an unusable rate or start timecode, so the pair is
          // stored only when it is valid; invalid answers are only logged.
          Timecode check(frame_rate_from_json(fps), start_text);
          (void)check;
          transcription->set_timecode_data(fps, Json(start_text));
        } catch (const std::exception& e) {
          QLOG_WARNING("Invalid timecode data for {}: {}", *path, e.what());
        }
        tc = transcription->get_timecode_data();
      }
    }
    if (!tc) {
      ui_.show_message("warning", "Timeline timecode info not available",
                       qs(fmt::format("Timeline timecode info not available for {}.\n\nThe lines related to this "
                                      "transcription will be skipped on story export if they don't contain the "
                                      "timecode data.",
                                      *path)));
      given_up.insert(*path);
      all_found = false;
      continue;
    }
    // Only values that differ are written, so changed is set, and the story saved, only when a
    // line really changed.
    if (line->source_fps() != tc->first) {
      line->set("source_fps", tc->first);
      changed = true;
    }
    if (tc->second.is_string() && line->source_start_tc() != tc->second.get<std::string>()) {
      line->set("source_start_tc", tc->second);
      changed = true;
    }
    // Source media is checked once per transcription path; a missing or unknown file only warns.
    if (lookup_source_media && media_checked.insert(*path).second) {
      const auto media = transcription->audio_file_path();
      if (!media || media->empty()) {
        ui_.show_message("warning", "Source media unknown",
                         qs(fmt::format("Source media not known for transcription {}.\n\nSome export features might "
                                        "not work correctly without knowing the source media file.",
                                        *path)));
      } else if (!fs::exists(*media, ec)) {
        ui_.show_message("warning", "Source media not found",
                         qs(fmt::format("Source media {} not found.\n\nSome export features might not work correctly "
                                        "without knowing the source media file.",
                                        *media)));
      }
    }
  }
  if (changed) save_story(window_id, false, 0);
  return all_found;
}

// Saves first so the export reflects the latest edits. The suggested path swaps ".sts" for ".txt",
// or appends ".txt" for other names, and a chosen name with no extension also gets ".txt". The
// story file itself is refused as a target. Only an exact ".fountain" extension writes Fountain;
// anything else is plain text.
bool StoryEdit::button_export_as_text(const std::string& window_id, const std::optional<std::string>& export_path) {
  auto story = window_story(window_id);
  if (!story) return false;
  save_story(window_id, false, 0);
  const std::string story_path = story->story_file_path();
  if (story_path.empty()) return false;
  std::string target;
  if (export_path) {
    target = *export_path;
  } else {
    fs::path suggested(story_path);
    suggested = suggested.extension() == ".sts" ? suggested.replace_extension(".txt")
                                                : fs::path(story_path + ".txt");
    const QString chosen = ui_.save_dialog("Save Story as Text or Fountain", qs(suggested.string()),
                                           "TXT files (*.txt);;Fountain files (*.fountain)");
    if (chosen.isEmpty()) return false;
    target = chosen.toStdString();
    if (fs::path(target).extension().empty()) target += ".txt";
  }
  if (fs::absolute(target).lexically_normal() == fs::absolute(story_path).lexically_normal()) {
    ui_.show_message("error", "Text file export", "The story file cannot be its own text export.");
    return false;
  }
  const auto lines = story->get_lines();
  if (lines.empty()) {
    ui_.show_message("warning", "No story data", "No story data was found.");
    return false;
  }
  const bool fountain = fs::path(target).extension() == ".fountain";
  const bool ok = fountain ? StoryUtils::write_fountain(lines, target, story->name().value_or(""))
                           : StoryUtils::write_txt(lines, target);
  if (ok)
    ui_.show_message("info", "Text file export", "The text file was exported successfully.");
  else
    ui_.show_message("error", "Text file export", qs(fmt::format("The file {} could not be written.", target)));
  if (auto* text = text_widget(window_id)) text->setFocus();
  return ok;
}

// Asks for the timeline settings until they are valid or the dialog is cancelled. The rate
// defaults to the story's own, then the rate most lines use, then the NLE's current timeline rate,
// then 24. Each answer is merged into values, so a retry shows what the user typed. A rate given
// as text is stripped and turned into a number when it reads as one, and the rate and start
// timecode are checked together by building a Timecode.
std::optional<Json> StoryEdit::prepare_export_as_timeline(const std::string& window_id) {
  auto story = window_story(window_id);
  if (!story || !ask_export_settings) return std::nullopt;
  // The edit rate the story's lines come from, else the open timeline's.
  std::optional<Json> fps = story->timeline_fps();
  if (!fps) fps = common_source_fps(story->get_lines());
  if (const NleState nle = NLE::state(); !fps && nle.resolve && nle.current_timeline_fps) fps = nle.current_timeline_fps;
  Json values = {{"timeline_name", story->name().value_or("")},
                 {"timeline_start_tc", story->timeline_start_tc().value_or("01:00:00:00")},
                 {"timeline_fps", fps.value_or(Json(24))},
                 {"use_timelines", false},
                 {"export_notes", true},
                 {"join_gaps", 0}};
  while (true) {
    auto answer = ask_export_settings(values);
    if (!answer || !answer->is_object()) return std::nullopt;
    for (const auto& [key, value] : answer->items()) values[key] = value;
    Json fps = values["timeline_fps"];
    if (fps.is_string()) {
      const std::string t = strip_text(fps.get<std::string>());
      if (auto number = json_to_number(Json(t))) fps = *number;
    }
    try {
      const std::string start = values["timeline_start_tc"].is_string() ? values["timeline_start_tc"].get<std::string>()
                                                                          : values["timeline_start_tc"].dump();
      Timecode check(frame_rate_from_json(fps), start);
      (void)check;
      values["timeline_fps"] = fps;
      values["timeline_start_tc"] = start;
    } catch (const std::exception&) {
      ui_.show_message("warning", "Timecode or Frame Rate error",
                       "The Start Timecode or Frame Rate you entered is invalid. Please try again.");
      // An invalid rate or timecode shows a message and asks again.
      continue;
    }
    Json gaps = values["join_gaps"];
    // An empty or missing gap means 0. A string of digits becomes a number: "12" gives 12, and the
    // limit of eight digits keeps std::stoi inside int range.
    if (gaps.is_null() || (gaps.is_string() && strip_text(gaps.get<std::string>()).empty())) gaps = 0;
    if (gaps.is_string()) {
      const std::string t = strip_text(gaps.get<std::string>());
      const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (digits && t.size() < 9) gaps = std::stoi(t);
    }
    // A gap that is not a whole number, or is negative, is only logged, and the dialog opens
    // again.
    if (!gaps.is_number_integer() || gaps.get<long long>() < 0) {
      QLOG_WARNING("Invalid join_gaps value: {}", values["join_gaps"].dump());
      continue;
    }
    values["join_gaps"] = gaps;
    return values;
  }
}

// Saves, makes sure the lines carry timecode data (asking where needed and checking media), then
// takes the settings and a target path. The suggested name is the timeline name in the story's
// folder, else the story path with ".edl", and a chosen name with no extension gets ".xml". The
// lowercased extension picks the format: ".xml" writes FCP7 XML, and anything else writes an EDL.
bool StoryEdit::button_export_as_timeline(const std::string& window_id, const std::optional<std::string>& export_path) {
  auto story = window_story(window_id);
  if (!story) return false;
  save_story(window_id, false, 0);
  const std::string story_path = story->story_file_path();
  if (story_path.empty()) return false;
  check_timecode_data(window_id, true, true);
  auto settings = prepare_export_as_timeline(window_id);
  if (!settings) return false;
  std::string name = settings->value("timeline_name", "");
  std::string target;
  if (export_path) {
    target = *export_path;
  } else {
    const std::string suggested = !name.empty() ? (fs::path(story_path).parent_path() / name).string()
                                                : fs::path(story_path).replace_extension(".edl").string();
    const QString chosen =
        ui_.save_dialog("Save as EDL or FCP7 XML", qs(suggested), "EDL files (*.edl);;FCP7 XML files (*.xml)");
    if (chosen.isEmpty()) return false;
    target = chosen.toStdString();
    if (fs::path(target).extension().empty()) target += ".xml";
  }
  const auto lines = story->get_lines();
  if (lines.empty()) {
    ui_.show_message("warning", "No story data", "No story data was found.");
    return false;
  }
  if (name.empty()) name = story->name().value_or("");
  StoryExportOptions options;
  options.edit_fps = (*settings)["timeline_fps"];
  options.edit_start_tc = (*settings)["timeline_start_tc"].get<std::string>();
  options.use_timelines = settings->value("use_timelines", false);
  options.export_notes = settings->value("export_notes", true);
  options.join_gaps = (*settings)["join_gaps"].get<int>();
  std::string extension = fs::path(target).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
  // What the export left out or changed is said in the window, not only in the log.
  std::vector<std::string> notes;
  std::optional<std::string> written;
  {
    // Log entries written on this thread during the export are captured and shown to the user as
    // notes.
    logging::ThreadCapture capture;
    written = extension == ".xml" ? StoryUtils::write_fcp7xml(name, lines, target, options)
                                  : StoryUtils::write_edl(name, lines, target, options);
    for (const auto& entry : capture.entries()) notes.push_back(entry.text);
  }
  if (written) {
    std::string text = fmt::format("The file {} was exported successfully.", fs::path(target).filename().string());
    std::size_t skipped = 0;
    // Notes that begin with "Skipping " count as left-out lines. Example: one such note and one
    // other give "1 line was left out:" followed by both notes, shown as a warning.
    for (const auto& note : notes) skipped += note.rfind("Skipping ", 0) == 0;
    if (skipped > 0)
      text += fmt::format("\n\n{} {} left out:", skipped, skipped == 1 ? "line was" : "lines were");
    else if (!notes.empty())
      text += "\n\nPlease note:";
    text += export_notes_list(notes);
    ui_.show_message(notes.empty() ? "info" : "warning", "File export", qs(text));
  }
  else
    // Nothing placeable, or the file could not be written: the log says which.
    ui_.show_message("warning", "File export",
                     qs(fmt::format("The file {} was not exported: no line could be placed on a timeline, or the "
                                    "file could not be written. See the log for details.",
                                    fs::path(target).filename().string())));
  if (auto* text = text_widget(window_id)) text->setFocus();
  return written.has_value();
}

// ---- lines from transcription windows ----

std::vector<Json> StoryEdit::story_lines_from_segments(const Transcription& transcription,
                                                       const std::vector<std::shared_ptr<TranscriptionSegment>>& segments) {
  // Turns selected segments into transcription_segment lines with trimmed text, start and end in
  // seconds, and the transcription's path. Media path, rate and start timecode are added only when
  // the transcription knows them. Null segments are skipped.
  std::vector<Json> lines;
  const auto media = transcription.audio_file_path();
  const auto fps = transcription.timeline_fps();
  const auto start_tc = transcription.timeline_start_tc();
  for (const auto& segment : segments) {
    if (!segment) continue;
    const double start = segment->start().value_or(0);
    // A missing end counts as the start; when both are missing the line runs from 0 to 0.01.
    double end = segment->end().value_or(start);
    if (!segment->end() && !segment->start()) end = 0.01;
    Json line = {{"text", strip_text(segment->text())},
                 {"type", "transcription_segment"},
                 {"source_start", start},
                 {"source_end", end},
                 {"transcription_file_path", transcription.transcription_file_path()}};
    if (media) line["source_file_path"] = *media;
    if (fps) line["source_fps"] = *fps;
    if (start_tc) line["source_start_tc"] = *start_tc;
    lines.push_back(std::move(line));
  }
  return lines;
}

// The lines are pasted at the editor's cursor in editing mode and then saved; false when the
// editor is unknown, nothing could be pasted, or the save failed.
bool StoryEdit::add_to_story(const std::string& window_id, const std::vector<Json>& lines) {
  if (!state(window_id)) return false;
  if (!is_editing(window_id)) edit_story_text(window_id);
  if (!paste_to_story_editor(window_id, lines)) return false;
  return save_story(window_id);
}

// Returns nullopt when the new story is cancelled or the lines cannot be added; a window already
// opened stays open.
std::optional<std::string> StoryEdit::add_to_new_story(const std::vector<Json>& lines) {
  auto id = open_new_story_editor_window();
  if (!id) return std::nullopt;
  if (!add_to_story(*id, lines)) return std::nullopt;
  return id;
}

// Adds an "Add to Story" submenu with one item per open editor, titled by its window title, and a
// "New Story..." item. The selected segments are read when an item is chosen, not when the menu is
// built.
void StoryEdit::fill_add_to_story_menu(QMenu* menu, const std::string& transcription_window_id) {
  if (!transcription_windows_) return;
  auto selected_lines = [this, transcription_window_id]() -> std::vector<Json> {
    TranscriptionWindow* window = transcription_windows_->find(transcription_window_id);
    if (!window) return {};
    auto transcription = window->get_window_transcription();
    auto segments = window->get_window_selected_segments_list();
    if (!transcription || !segments) return {};
    return story_lines_from_segments(*transcription, *segments);
  };
  QMenu* sub = menu->addMenu("Add to Story");
  for (const auto& [id, st] : windows_) {
    const std::string editor_id = id;
    sub->addAction(st.title, sub, [this, editor_id, selected_lines] { add_to_story(editor_id, selected_lines()); });
  }
  if (!windows_.empty()) sub->addSeparator();
  sub->addAction("New Story...", sub, [this, selected_lines] { add_to_new_story(selected_lines()); });
}

// Creates the StoryEdit and registers it with the UI: the "Open Story" main action, ui.story_edit,
// and a section for the transcription selection menu. The callbacks hold a QPointer, so they do
// nothing once the StoryEdit is destroyed, and its destroyed signal removes the action and clears
// ui.story_edit.
std::unique_ptr<StoryEdit> install_story_edit(toolkit_UI& ui, TranscriptionWindows* transcription_windows) {
  auto edit = std::make_unique<StoryEdit>(ui, transcription_windows);
  StoryEdit* raw = edit.get();
  QPointer<StoryEdit> guarded(raw);
  ui.extra_main_actions["Open Story"] = [guarded] {
    if (guarded) guarded->open_story_editor_window();
  };
  ui.story_edit = raw;
  if (transcription_windows)
    transcription_windows->selection_menu_sections.push_back(
        [guarded](QMenu* menu, const TranscriptionWindowHooks::MenuContext& context) {
          if (guarded && context.window) guarded->fill_add_to_story_menu(menu, context.window->id());
        });
  QObject::connect(raw, &QObject::destroyed, [&ui] {
    ui.extra_main_actions.erase("Open Story");
    ui.story_edit = nullptr;
  });
  return edit;
}

}  // namespace vantrel
