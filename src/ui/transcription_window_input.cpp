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

QString seconds_text(const char* format, double start, double end) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, start, end);
  return QString::fromLatin1(buffer);
}

}  // namespace

// ---- active line ----

void TranscriptEdit::apply_tags(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget) return;
  st->text_widget->set_tags(st->active_segment, st->selected_segments.lines());
}

void TranscriptEdit::set_active_segment(const std::string& window_id, std::optional<int> line,
                                        std::optional<int> offset) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget) return;
  std::optional<int> target = line;
  if (!target && offset) target = st->active_segment.value_or(0) + *offset;
  if (target) target = transcript_lines::wrap(*target, st->text_widget->line_count());
  st->last_active_segment = st->active_segment;
  st->active_segment = target;
  apply_tags(window_id);
  if (!target) return;
  st->text_widget->see_line(*target);
  st->text_widget->setFocus();
}

std::optional<int> TranscriptEdit::get_active_segment(const std::string& window_id, std::optional<int> initial) {
  TranscriptWindowState* st = state(window_id);
  if (!st) return std::nullopt;
  if (!st->active_segment && initial) {
    st->active_segment = st->last_active_segment = initial;
    apply_tags(window_id);
  }
  return st->active_segment;
}

std::optional<int> TranscriptEdit::get_last_active_segment(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? std::nullopt : it->second.last_active_segment;
}

// ---- selection ----

void TranscriptEdit::segment_to_selection(const std::string& window_id, int line, bool only_add) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->transcription || !st->text_widget) return;
  if (line < 1 || line > st->text_widget->line_count()) {
    QLOG_DEBUG("Line {} is not in transcription window {}.", line, window_id);
    return;
  }
  if (st->selected_segments.contains(line)) {
    if (!only_add) st->selected_segments.remove(line);
  } else {
    st->selected_segments.add(line, st->transcription->get_segment(static_cast<std::size_t>(line - 1)));
  }
  apply_tags(window_id);
}

void TranscriptEdit::segments_to_selection(const std::string& window_id, const std::vector<int>& lines) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->transcription || !st->text_widget) return;
  st->selected_segments.clear();
  const int count = st->text_widget->line_count();
  for (int line : lines)
    if (line >= 1 && line <= count)
      st->selected_segments.add(line, st->transcription->get_segment(static_cast<std::size_t>(line - 1)));
  apply_tags(window_id);
}

void TranscriptEdit::segments_to_selection(const std::string& window_id, const SegmentList& segments) {
  std::vector<int> lines;
  for (const auto& segment : segments)
    if (segment)
      if (auto index = segment->get_index()) lines.push_back(static_cast<int>(*index) + 1);
  segments_to_selection(window_id, lines);
}

void TranscriptEdit::clear_selection(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st) return;
  st->selected_segments.clear();
  apply_tags(window_id);
}

void TranscriptEdit::button_select_deselect_all(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->transcription || !st->text_widget) return;
  if (!st->selected_segments.empty()) {
    clear_selection(window_id);
    st->text_widget->clear_text_selection();
    return;
  }
  SegmentList segments = st->transcription->get_segments();
  const int count = std::min(static_cast<int>(segments.size()), st->text_widget->line_count());
  for (int line = 1; line <= count; ++line) st->selected_segments.add(line, segments[line - 1]);
  apply_tags(window_id);
  auto_add_selection_to_group(window_id, count > 10);
}

void TranscriptEdit::button_select_between_segments(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->transcription || !st->text_widget) return;
  int first = 0, last = 0;
  if (auto lines = st->text_widget->text_selection_lines()) {
    std::tie(first, last) = *lines;
    st->text_widget->clear_text_selection();
  } else if (st->active_segment) {
    first = st->last_active_segment.value_or(*st->active_segment);
    last = *st->active_segment;
  } else {
    return;
  }
  if (first > last) std::swap(first, last);
  for (int line = first; line <= last; ++line) segment_to_selection(window_id, line, true);
  auto_add_selection_to_group(window_id, last - first + 1 > 10);
}

void TranscriptEdit::text_indices_to_selection(const std::string& window_id,
                                               const std::vector<std::pair<int, int>>& positions) {
  std::vector<int> lines;
  for (const auto& [line, character] : positions)
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  segments_to_selection(window_id, lines);
}

void TranscriptEdit::clean_line_from_selection(const std::string& window_id, int line) {
  TranscriptWindowState* st = state(window_id);
  if (!st) return;
  st->selected_segments.remove(line);
  // The active tag shows again on the line once the selection leaves it.
  apply_tags(window_id);
}

std::optional<std::vector<std::pair<int, SegmentPtr>>> TranscriptEdit::get_window_selected_segments(
    const std::string& window_id) const {
  auto it = windows_.find(window_id);
  if (it == windows_.end()) return std::nullopt;
  return it->second.selected_segments.items();
}

std::optional<SegmentList> TranscriptEdit::get_window_selected_segments_list(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  if (it == windows_.end()) return std::nullopt;
  return it->second.selected_segments.segments();
}

bool TranscriptEdit::has_selected_segments(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it != windows_.end() && !it->second.selected_segments.empty();
}

bool TranscriptEdit::is_selected(const std::string& window_id, int line) const {
  auto it = windows_.find(window_id);
  return it != windows_.end() && it->second.selected_segments.contains(line);
}

std::optional<std::vector<int>> TranscriptEdit::get_segments_or_selection_indexes(const std::string& window_id,
                                                                                  bool allow_active) const {
  auto it = windows_.find(window_id);
  if (it == windows_.end()) return std::nullopt;
  const TranscriptWindowState& st = it->second;
  if (!st.selected_segments.empty()) return st.selected_segments.lines();
  if (allow_active && st.active_segment) return std::vector<int>{*st.active_segment};
  return std::nullopt;
}

void TranscriptEdit::go_to_first_selected_segment(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget) return;
  if (auto first = st->selected_segments.first_line()) st->text_widget->see_line(*first);
}

void TranscriptEdit::auto_add_selection_to_group(const std::string& window_id, bool confirm) {
  if (TranscriptGroupsModule* groups = groups_module(window_id); groups && groups->selected_group()) {
    if (!groups->update_segments_option()) {
      groups->deselect_group(true);
    } else if (!confirm || ui_.ask_yes_no("Update group?", QString("Replace the lines of the selected group with the "
                                                                   "%1 selected lines?")
                                                               .arg(state(window_id)->selected_segments.size()))) {
      groups->update_group_segments();
    }
  }
  if (on_selection_changed) on_selection_changed(window_id, confirm);
}

// ---- keys ----

void TranscriptEdit::add_key_command(KeyCommand command) { key_commands_.push_back(std::move(command)); }

void TranscriptEdit::register_default_keys() {
  auto bind = [this](int key, Qt::KeyboardModifiers modifiers, bool needs_text_focus,
                     std::function<void(const std::string&)> command) {
    KeyCommand k;
    k.key = key;
    k.modifiers = modifiers;
    k.needs_text_focus = needs_text_focus;
    k.command = std::move(command);
    add_key_command(std::move(k));
  };
  bind(Qt::Key_Up, Qt::NoModifier, false, [this](const std::string& id) {
    if (TranscriptGroupsModule* groups = groups_module(id); groups && groups->has_focus_inside())
      groups->select_previous();
    else
      set_active_segment(id, {}, -1);
  });
  bind(Qt::Key_Down, Qt::NoModifier, false, [this](const std::string& id) {
    if (TranscriptGroupsModule* groups = groups_module(id); groups && groups->has_focus_inside())
      groups->select_next();
    else
      set_active_segment(id, {}, 1);
  });
  bind(Qt::Key_E, Qt::ControlModifier, false, [this](const std::string& id) { edit_transcript(id); });
  bind(Qt::Key_G, Qt::ControlModifier, false, [this](const std::string& id) {
    if (TranscriptGroupsModule* groups = groups_module(id)) groups->add_new_group();
  });
  // The selected lines, or the active line.
  bind(Qt::Key_Backspace, Qt::NoModifier, true, [this](const std::string& id) {
    if (auto lines = get_segments_or_selection_indexes(id)) delete_lines(id, *lines);
  });
  bind(Qt::Key_V, Qt::NoModifier, true, [this](const std::string& id) {
    if (auto active = get_active_segment(id)) segment_to_selection(id, *active);
    auto_add_selection_to_group(id);
  });
  bind(Qt::Key_A, Qt::ControlModifier, true, [this](const std::string& id) { button_select_deselect_all(id); });
  bind(Qt::Key_A, Qt::ShiftModifier, false, [this](const std::string& id) { button_select_between_segments(id); });
  bind(Qt::Key_Semicolon, Qt::NoModifier, false, [this](const std::string& id) { go_to_selected_time(id); });
  bind(Qt::Key_Apostrophe, Qt::NoModifier, false, [this](const std::string& id) { go_to_selected_time(id, true); });
  bind(Qt::Key_S, Qt::NoModifier, false, [this](const std::string& id) { sync_with_playhead_button(id); });
  bind(Qt::Key_L, Qt::ShiftModifier, false, [this](const std::string& id) { link_to_timeline_button(id); });
  bind(Qt::Key_M, Qt::ControlModifier, false, [this](const std::string& id) { button_markers_to_segments(id); });
  bind(Qt::Key_Z, Qt::ControlModifier, false, [this](const std::string& id) { undo_edit(id); });
  bind(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, false, [this](const std::string& id) { redo_edit(id); });
  auto typed = [this](const QString& text, std::function<void(const std::string&)> command) {
    KeyCommand k;
    k.text = text;
    k.needs_text_focus = true;
    k.command = std::move(command);
    add_key_command(std::move(k));
  };
  typed(":", [this](const std::string& id) { align_line_to_playhead(id, false); });
  typed("\"", [this](const std::string& id) { align_line_to_playhead(id, true); });
}

bool TranscriptEdit::transcription_window_keypress(const std::string& window_id, QKeyEvent* event,
                                                   bool text_has_focus) {
  TranscriptWindowState* st = state(window_id);
  if (!st) return false;
  if (st->typing) return st->transcript_editing && text_has_focus && _on_transcript_key_press(window_id, event);
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const KeyCommand* match = nullptr;
  for (const auto& command : key_commands_) {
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
  get_active_segment(window_id, 1);
  auto command = match->command;
  command(window_id);
  // The command may have closed the window.
  st = state(window_id);
  if (st && !st->transcript_editing) refresh(window_id, true, true, false);
  return true;
}

// ---- mouse ----

bool TranscriptEdit::transcription_window_mouse(const std::string& window_id, QMouseEvent* event) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || st->transcript_editing) return false;
  if (event->modifiers() & Qt::AltModifier) {
    // The text then puts its cursor where the click was.
    edit_transcript(window_id);
    return false;
  }
  auto line = st->text_widget->line_at(event->position().toPoint());
  if (!line) return false;
  set_active_segment(window_id, *line);
  // The playhead follows the click to the line's start (whatever is selected).
  if (NLE::is_connected()) go_to_selected_time(window_id, false, true);
  if (event->modifiers() & Qt::ControlModifier) {
    segment_to_selection(window_id, *line);
    auto_add_selection_to_group(window_id);
  }
  refresh(window_id, true, true, false);
  // The text still starts its own character selection from here.
  return false;
}

// ---- context menu ----

void TranscriptEdit::fill_segment_menu(QMenu* menu, const std::string& window_id, int line, bool* temporary) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription) return;
  TranscriptText* text = st->text_widget;

  if (text->textCursor().hasSelection()) {
    menu->addAction("Copy", menu, [this, text = QPointer<TranscriptText>(text)] {
      if (text) ui_.copy_to_clipboard(text->textCursor().selection().toPlainText());
    });
    menu->addSeparator();
  }

  // The select items act on the selection as it was before the menu opened:
  // the line selected only for the menu's sake is dropped first.
  auto drop_temporary = [this, window_id, line, temporary] {
    if (!*temporary) return;
    *temporary = false;
    if (TranscriptWindowState* s = state(window_id)) s->selected_segments.remove(line);
  };
  const bool line_selected = is_selected(window_id, line);
  menu->addAction(line_selected ? "Deselect Segment\tv" : "Select Segment\tv", menu,
                  [this, window_id, line, drop_temporary] {
                    drop_temporary();
                    segment_to_selection(window_id, line);
                    auto_add_selection_to_group(window_id);
                    refresh(window_id, true, true, false);
                  });
  const bool any_selected = has_selected_segments(window_id);
  menu->addAction(any_selected ? "Deselect All Segments\tControl+a" : "Select All Segments\tControl+a", menu,
                  [this, window_id, drop_temporary] {
                    drop_temporary();
                    button_select_deselect_all(window_id);
                    refresh(window_id, true, true, false);
                  });
  if (!any_selected) {
    segment_to_selection(window_id, line, true);
    *temporary = true;
  }

  MenuContext context{window_id, line, st->transcription->get_segment(static_cast<std::size_t>(line - 1))};
  if (has_selected_segments(window_id)) {
    menu->addSeparator();
    for (const auto& section : selection_menu_sections) section(menu, context);
    fill_command_menu(menu, window_id);
    menu->addAction("Edit\tControl+e", menu, [this, window_id] { edit_transcript(window_id); });
  }
  fill_edit_menu(menu, window_id, line);
  fill_timeline_menu(menu, window_id);

  menu->addSeparator();
  SegmentPtr segment = context.segment;
  const double start = segment ? segment->start().value_or(0.0) : 0.0;
  const double end = segment ? segment->end().value_or(0.0) : 0.0;
  const bool debug = ui_.app().debug_mode;
  std::vector<QString> info;
  if (auto timecode_data = st->transcription->get_timecode_data()) {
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
  if (info.empty()) info.push_back(seconds_text(debug ? "Time: %.4f to %.4f" : "Time: %.2f to %.2f", start, end));
  for (const auto& text_line : info) menu->addAction(text_line)->setEnabled(false);
}

void TranscriptEdit::segment_actions(const std::string& window_id, int line, const QPoint& global_pos) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget) return;
  QMenu menu(st->text_widget);
  auto temporary = std::make_shared<bool>(false);
  fill_segment_menu(&menu, window_id, line, temporary.get());
  if (run_menu) run_menu(&menu, global_pos);
  // The line selected for the menu's sake leaves the selection again.
  if (*temporary && state(window_id)) {
    *temporary = false;
    clean_line_from_selection(window_id, line);
    refresh(window_id, true, true, false);
  }
}

}  // namespace vantrel
