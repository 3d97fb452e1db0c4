// Transcription windows: the active line, the selection, keys, mouse and the
// context menu.
#include <QAction>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTextCursor>
#include <QTextDocumentFragment>

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "core/logger.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_groups.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"

#include "core/toolkit_ops/nle.h"

namespace vantrel {

namespace {

// Formats the two times with a printf format that must take exactly two doubles; snprintf cuts the
// text off at 95 characters so the fixed buffer cannot overflow.
QString seconds_text(const char* format, double start, double end) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, start, end);
  return QString::fromLatin1(buffer);
}

}  // namespace

// ---- active line ----

void TranscriptionWindow::apply_tags() {
  // Every change to the active line or the selection ends here, so the text widget's tags always
  // show the current active line and selected lines together.
  if (!text_widget_) return;
  text_widget_->set_tags(active_segment_, selected_segments_.lines());
}

// An explicit line wins over an offset, and the offset counts from the current active line, or
// from 0 when there is none. The result goes through transcript_lines::wrap with the line count,
// so Up with no active line asks wrap for 0 + -1 = -1.
void TranscriptionWindow::set_active_segment(std::optional<int> line,
                                        std::optional<int> offset) {
  if (!text_widget_) return;
  std::optional<int> target = line;
  if (!target && offset) target = active_segment_.value_or(0) + *offset;
  if (target) target = transcript_lines::wrap(*target, text_widget_->line_count());
  // The previous active line is kept because select-between uses it as the other end of its range.
  last_active_segment_ = active_segment_;
  active_segment_ = target;
  apply_tags();
  // With neither a line nor an offset, the active line is cleared and the tags are updated, but
  // the view does not scroll and focus does not move.
  if (!target) return;
  text_widget_->see_line(*target);
  text_widget_->setFocus();
}

std::optional<int> TranscriptionWindow::get_active_segment(std::optional<int> initial) {
  // Both the active and the last active line are seeded, so a select-between straight after this
  // spans one line. The keypress handler passes 1, so key commands always find an active line.
  if (!active_segment_ && initial) {
    active_segment_ = last_active_segment_ = initial;
    apply_tags();
  }
  return active_segment_;
}

// ---- selection ----

void TranscriptionWindow::segment_to_selection(int line, bool only_add) {
  if (!transcription_ || !text_widget_) return;
  if (line < 1 || line > text_widget_->line_count()) {
    QLOG_DEBUG("Line {} is not in transcription window {}.", line, window_id_);
    return;
  }
  // This toggles the line, unless only_add is set, in which case an already selected line stays
  // selected.
  if (selected_segments_.contains(line)) {
    if (!only_add) selected_segments_.remove(line);
  } else {
    // Line n is stored with segment index n - 1.
    selected_segments_.add(line, transcription_->get_segment(static_cast<std::size_t>(line - 1)));
  }
  apply_tags();
}

// This replaces the whole selection, and lines outside 1..line count are silently dropped.
void TranscriptionWindow::segments_to_selection(const std::vector<int>& lines) {
  if (!transcription_ || !text_widget_) return;
  selected_segments_.clear();
  const int count = text_widget_->line_count();
  for (int line : lines)
    if (line >= 1 && line <= count)
      selected_segments_.add(line, transcription_->get_segment(static_cast<std::size_t>(line - 1)));
  apply_tags();
}

void TranscriptionWindow::segments_to_selection(const SegmentList& segments) {
  std::vector<int> lines;
  // The segment at index i becomes line i + 1. Null segments and segments without an index are
  // skipped.
  for (const auto& segment : segments)
    if (segment)
      if (auto index = segment->get_index()) lines.push_back(static_cast<int>(*index) + 1);
  segments_to_selection(lines);
}

void TranscriptionWindow::clear_selection() {
  selected_segments_.clear();
  apply_tags();
}

void TranscriptionWindow::button_select_deselect_all() {
  if (!transcription_ || !text_widget_) return;
  if (!selected_segments_.empty()) {
    clear_selection();
    text_widget_->clear_text_selection();
    return;
  }
  SegmentList segments = transcription_->get_segments();
  const int count = std::min(static_cast<int>(segments.size()), text_widget_->line_count());
  for (int line = 1; line <= count; ++line) selected_segments_.add(line, segments[line - 1]);
  apply_tags();
  // Replacing a selected group's lines is confirmed only when more than 10 lines were selected.
  auto_add_selection_to_group(count > 10);
}

void TranscriptionWindow::button_select_between_segments() {
  if (!transcription_ || !text_widget_) return;
  int first = 0, last = 0;
  // A character selection takes precedence. Its first and last lines give the range, and the
  // character selection is then removed.
  if (auto lines = text_widget_->text_selection_lines()) {
    std::tie(first, last) = *lines;
    text_widget_->clear_text_selection();
  } else if (active_segment_) {
    first = last_active_segment_.value_or(*active_segment_);
    last = *active_segment_;
  } else {
    return;
  }
  if (first > last) std::swap(first, last);
  // Using only_add means lines already in the range stay selected instead of being toggled off.
  for (int line = first; line <= last; ++line) segment_to_selection(line, true);
  auto_add_selection_to_group(last - first + 1 > 10);
}

void TranscriptionWindow::text_indices_to_selection(const std::vector<std::pair<int, int>>& positions) {
  std::vector<int> lines;
  // Lines are deduplicated while keeping first-seen order, and the character positions are
  // ignored.
  for (const auto& [line, character] : positions)
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  segments_to_selection(lines);
}

void TranscriptionWindow::clean_line_from_selection(int line) {
  selected_segments_.remove(line);
  // The active tag shows again on the line once the selection leaves it.
  apply_tags();
}

std::optional<std::vector<int>> TranscriptionWindow::get_segments_or_selection_indexes(bool allow_active) const {
  // The selection wins. The active line is used only when allow_active is set and no line is
  // selected.
  if (!selected_segments_.empty()) return selected_segments_.lines();
  if (allow_active && active_segment_) return std::vector<int>{*active_segment_};
  return std::nullopt;
}

void TranscriptionWindow::go_to_first_selected_segment() {
  if (!text_widget_) return;
  if (auto first = selected_segments_.first_line()) text_widget_->see_line(*first);
}

void TranscriptionWindow::auto_add_selection_to_group(bool confirm) {
  // With a group selected, either the group is deselected, when update_segments_option is off, or
  // its lines are replaced by the selection, after a question when confirm is set.
  if (TranscriptGroupsModule* groups = groups_module(); groups && groups->selected_group()) {
    if (!groups->update_segments_option()) {
      groups->deselect_group(true);
    } else if (!confirm || ui_.ask_yes_no("Update group?", QString("Replace the lines of the selected group with the "
                                                                   "%1 selected lines?")
                                                               .arg(selected_segments_.size()))) {
      groups->update_group_segments();
    }
  }
  // The hook runs whether or not a group was touched, and it receives the same confirm flag.
  if (hooks_->on_selection_changed) hooks_->on_selection_changed(*this, confirm);
}

// ---- keys ----

void TranscriptionWindowHooks::add_key_command(KeyCommand command) { key_commands_.push_back(std::move(command)); }

void TranscriptionWindowHooks::register_default_keys() {
  // Commands match on the key plus its exact modifiers. A command that needs text focus is skipped
  // while the text does not have it. The first match in registration order wins.
  auto bind = [this](int key, Qt::KeyboardModifiers modifiers, bool needs_text_focus,
                     std::function<void(TranscriptionWindow&)> command) {
    KeyCommand k;
    k.key = key;
    k.modifiers = modifiers;
    k.needs_text_focus = needs_text_focus;
    k.command = std::move(command);
    add_key_command(std::move(k));
  };
  bind(Qt::Key_Up, Qt::NoModifier, false, [](TranscriptionWindow& w) {
    // The arrows move through the groups list when focus is inside it. Otherwise they move the
    // active line by one.
    if (TranscriptGroupsModule* groups = w.groups_module(); groups && groups->has_focus_inside())
      groups->select_previous();
    else
      w.set_active_segment({}, -1);
  });
  bind(Qt::Key_Down, Qt::NoModifier, false, [](TranscriptionWindow& w) {
    if (TranscriptGroupsModule* groups = w.groups_module(); groups && groups->has_focus_inside())
      groups->select_next();
    else
      w.set_active_segment({}, 1);
  });
  bind(Qt::Key_E, Qt::ControlModifier, false, [](TranscriptionWindow& w) { w.editing().edit_transcript(); });
  bind(Qt::Key_G, Qt::ControlModifier, false, [](TranscriptionWindow& w) {
    if (TranscriptGroupsModule* groups = w.groups_module()) groups->add_new_group();
  });
  // The selected lines, or the active line.
  bind(Qt::Key_Backspace, Qt::NoModifier, true, [](TranscriptionWindow& w) {
    if (auto lines = w.get_segments_or_selection_indexes()) w.editing().delete_lines(*lines);
  });
  bind(Qt::Key_V, Qt::NoModifier, true, [](TranscriptionWindow& w) {
    if (auto active = w.get_active_segment()) w.segment_to_selection(*active);
    w.auto_add_selection_to_group();
  });
  // Ctrl+A acts only with text focus, while Shift+A works from anywhere in the window.
  bind(Qt::Key_A, Qt::ControlModifier, true, [](TranscriptionWindow& w) { w.button_select_deselect_all(); });
  bind(Qt::Key_A, Qt::ShiftModifier, false, [](TranscriptionWindow& w) { w.button_select_between_segments(); });
  bind(Qt::Key_Semicolon, Qt::NoModifier, false, [](TranscriptionWindow& w) { w.go_to_selected_time(); });
  bind(Qt::Key_Apostrophe, Qt::NoModifier, false, [](TranscriptionWindow& w) { w.go_to_selected_time(true); });
  bind(Qt::Key_S, Qt::NoModifier, false, [](TranscriptionWindow& w) { w.sync_with_playhead_button(); });
  bind(Qt::Key_L, Qt::ShiftModifier, false, [](TranscriptionWindow& w) { w.link_to_timeline_button(); });
  bind(Qt::Key_M, Qt::ControlModifier, false, [](TranscriptionWindow& w) { w.button_markers_to_segments(); });
  bind(Qt::Key_Z, Qt::ControlModifier, false, [](TranscriptionWindow& w) { w.editing().undo_edit(); });
  // Modifiers must match exactly, so Ctrl+Z and Ctrl+Shift+Z never shadow each other.
  bind(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, false, [](TranscriptionWindow& w) { w.editing().redo_edit(); });
  // Typed commands match on the text a key produces rather than on its key code, so ":" matches
  // however the keyboard layout produces it. They are ignored while Ctrl is held.
  auto typed = [this](const QString& text, std::function<void(TranscriptionWindow&)> command) {
    KeyCommand k;
    k.text = text;
    k.needs_text_focus = true;
    k.command = std::move(command);
    add_key_command(std::move(k));
  };
  typed(":", [](TranscriptionWindow& w) { w.align_line_to_playhead(false); });
  typed("\"", [](TranscriptionWindow& w) { w.align_line_to_playhead(true); });
}

bool TranscriptionWindow::transcription_window_keypress(QKeyEvent* event,
                                                   bool text_has_focus) {
  QPointer<TranscriptionWindow> self(this);
  // While typing, only the editor sees keys, and only when an edit is open and the text has focus.
  if (typing_) return editing_.is_editing() && text_has_focus && editing_._on_transcript_key_press(event);
  // The keypad flag is dropped, so keypad arrows match the plain arrow commands.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const TranscriptionWindowHooks::KeyCommand* match = nullptr;
  for (const auto& command : hooks_->key_commands()) {
    if (command.needs_text_focus && !text_has_focus) continue;
    const bool hit = command.text.isEmpty()
                         ? event->key() == command.key && modifiers == command.modifiers
                         : !(modifiers & Qt::ControlModifier) && event->text() == command.text;
    if (hit) {
      match = &command;
      break;
    }
  }
  if (!match) return false;
  get_active_segment(1);
  // Calling a copy means the call does not rely on match still pointing into the hooks' list while
  // the command runs.
  auto command = match->command;
  command(*this);
  // The command may have closed the window.
  if (!gone(self) && !editing_.is_editing()) refresh(true, true, false);
  // Returning true tells the caller the key was consumed.
  return true;
}

// ---- mouse ----

bool TranscriptionWindow::transcription_window_mouse(QMouseEvent* event) {
  // While editing, clicks go straight to the text. Returning false leaves the event to the text.
  if (!text_widget_ || editing_.is_editing()) return false;
  if (event->modifiers() & Qt::AltModifier) {
    // The text then puts its cursor where the click was.
    editing_.edit_transcript();
    return false;
  }
  auto line = text_widget_->line_at(event->position().toPoint());
  // A click that falls on no line changes nothing.
  if (!line) return false;
  set_active_segment(*line);
  // The playhead follows the click to the line's start (whatever is selected).
  if (NLE::is_connected()) go_to_selected_time(false, true);
  // Ctrl-click toggles the clicked line in the selection, on top of making it active.
  if (event->modifiers() & Qt::ControlModifier) {
    segment_to_selection(*line);
    auto_add_selection_to_group();
  }
  refresh(true, true, false);
  // The text still starts its own character selection from here.
  return false;
}

// ---- context menu ----

void TranscriptionWindow::fill_segment_menu(QMenu* menu, int line, bool* temporary) {
  if (!text_widget_ || !transcription_) return;
  TranscriptText* text = text_widget_;

  // Copy appears only when there is a character selection. The QPointer keeps the action from
  // touching a deleted text widget.
  if (text->textCursor().hasSelection()) {
    menu->addAction("Copy", menu, [this, text = QPointer<TranscriptText>(text)] {
      if (text) ui_.copy_to_clipboard(text->textCursor().selection().toPlainText());
    });
    menu->addSeparator();
  }

  // The select items act on the selection as it was before the menu opened:
  // the line selected only for the menu's sake is dropped first.
  auto drop_temporary = [this, line, temporary] {
    // The flag lives in a shared_ptr owned by segment_actions, which outlives the menu's exec, so
    // this pointer is still valid when an action runs.
    if (!*temporary) return;
    *temporary = false;
    selected_segments_.remove(line);
  };
  // Both labels are read before the clicked line is added temporarily, so they describe the real
  // selection.
  const bool line_selected = is_selected(line);
  menu->addAction(line_selected ? "Deselect Segment\tv" : "Select Segment\tv", menu,
                  [this, line, drop_temporary] {
                    drop_temporary();
                    segment_to_selection(line);
                    auto_add_selection_to_group();
                    refresh(true, true, false);
                  });
  const bool any_selected = has_selected_segments();
  menu->addAction(any_selected ? "Deselect All Segments\tControl+a" : "Select All Segments\tControl+a", menu,
                  [this, drop_temporary] {
                    drop_temporary();
                    button_select_deselect_all();
                    refresh(true, true, false);
                  });
  // With nothing selected, the clicked line is selected for the menu's sake, so the selection
  // sections and commands below act on it.
  if (!any_selected) {
    segment_to_selection(line, true);
    *temporary = true;
  }

  // The segment comes from index line - 1, matching the 1-based line numbers.
  TranscriptionWindowHooks::MenuContext context{this, line, transcription_->get_segment(static_cast<std::size_t>(line - 1))};
  if (has_selected_segments()) {
    menu->addSeparator();
    for (const auto& section : hooks_->selection_menu_sections) section(menu, context);
    commands_.fill_command_menu(menu);
    menu->addAction("Edit\tControl+e", menu, [this] { editing_.edit_transcript(); });
  }
  editing_.fill_edit_menu(menu, line);
  fill_timeline_menu(menu);

  menu->addSeparator();
  SegmentPtr segment = context.segment;
  // A missing segment or a missing time is shown as 0.
  const double start = segment ? segment->start().value_or(0.0) : 0.0;
  const double end = segment ? segment->end().value_or(0.0) : 0.0;
  const bool debug = ui_.app().debug_mode;
  std::vector<QString> info;
  // A start timecode is passed on only when it is a string. If either conversion fails, the
  // seconds fallback below is used instead.
  if (auto timecode_data = transcription_->get_timecode_data()) {
    const auto& [fps, start_tc] = *timecode_data;
    std::optional<std::string> start_tc_text;
    if (start_tc.is_string()) start_tc_text = start_tc.get<std::string>();
    auto start_text = TranscriptionUtils::seconds_to_timecode(start, fps, start_tc_text);
    auto end_text = TranscriptionUtils::seconds_to_timecode(end, fps, start_tc_text);
    if (start_text && end_text) {
      info.push_back(QString("%1 to %2").arg(QString::fromStdString(*start_text), QString::fromStdString(*end_text)));
      if (debug) info.push_back(seconds_text("Time: %.4f to %.4f", start, end));
    }
  }
  // Without timecode text the menu shows seconds, with 2 decimals, or 4 in debug mode.
  if (info.empty()) info.push_back(seconds_text(debug ? "Time: %.4f to %.4f" : "Time: %.2f to %.2f", start, end));
  // Each info line is a disabled action, so it reads as a label and cannot be triggered.
  for (const auto& text_line : info) menu->addAction(text_line)->setEnabled(false);
}

void TranscriptionWindow::segment_actions(int line, const QPoint& global_pos) {
  QPointer<TranscriptionWindow> self(this);
  if (!text_widget_) return;
  QMenu menu(text_widget_);
  auto temporary = std::make_shared<bool>(false);
  fill_segment_menu(&menu, line, temporary.get());
  // The default run_menu blocks in exec. If the hook is unset, no menu is shown, but the cleanup
  // below still runs.
  if (hooks_->run_menu) hooks_->run_menu(&menu, global_pos);
  // The line selected for the menu's sake leaves the selection again.
  if (*temporary && !gone(self)) {
    *temporary = false;
    // The flag is still set only if no select item ran, because those items drop the temporary
    // line themselves.
    clean_line_from_selection(line);
    refresh(true, true, false);
  }
}

}  // namespace vantrel
