// Transcription windows: edit mode, splitting, merging, note lines, deleting,
// meta lines and replacing. Every change goes through the document (one
// undoable step each) and the window redraws from it.
#include <QActionGroup>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/logger.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "ui/ask_dialog.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_groups.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"
#include "ui/window.h"

namespace vantrel {

namespace {

// A line as the text shows it: trimmed, with one space after it.
QString shown_text(const TranscriptionSegment& segment) {
  return QString::fromStdString(strip_text(segment.text())) + ' ';
}

std::unordered_map<const TranscriptionSegment*, std::size_t> index_of(const SegmentList& segments) {
  std::unordered_map<const TranscriptionSegment*, std::size_t> map;
  map.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) map.emplace(segments[i].get(), i);
  return map;
}

// Where the text cursor is: line (from 1) and column.
std::pair<int, int> cursor_place(const TranscriptText& text) {
  const QTextCursor cursor = text.textCursor();
  return {cursor.blockNumber() + 1, cursor.positionInBlock()};
}

bool selection_spans_lines(const TranscriptText& text) {
  const QTextCursor cursor = text.textCursor();
  if (!cursor.hasSelection()) return false;
  return text.document()->findBlock(cursor.selectionStart()) != text.document()->findBlock(cursor.selectionEnd());
}

QString number_text(double value) { return QString::number(value, 'g', 12); }

// Line breaks in a replacement would split a line in the text but not in the document.
QString one_line(QString text) {
  text.replace("\r\n", " ");
  text.replace('\n', ' ');
  text.replace('\r', ' ');
  return text;
}

}  // namespace

TranscriptGroupsModule* TranscriptEdit::groups_module(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.groups_module.data();
}

bool TranscriptEdit::is_editing(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it != windows_.end() && it->second.transcript_editing;
}

void TranscriptEdit::set_editable(const std::string& window_id, bool editable) {
  TranscriptText* text = text_widget(window_id);
  if (!text) return;
  text->setReadOnly(!editable);
  text->setTextInteractionFlags(editable ? Qt::TextEditorInteraction : Qt::TextSelectableByMouse);
  text->viewport()->update();
}

// ---- entering and leaving edit mode ----

void TranscriptEdit::edit_transcript(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription || !st->transcription->has_segments()) return;
  TranscriptText* text = st->text_widget;
  if (!st->transcript_editing) {
    st->typing = st->transcript_editing = true;
    if (st->groups_module) st->groups_module->deselect_group();
    clear_selection(window_id);
    st->active_segment.reset();
    st->last_active_segment.reset();
    apply_tags(window_id);
    text->clear_text_selection();
    set_editable(window_id, true);
    ui_.update_window_status_label(window_id, "Transcript not saved.", "bright_red");
  }
  text->setFocus();
}

bool TranscriptEdit::is_transcript_changed(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription) return false;
  TranscriptText* text = st->text_widget;
  const int lines = std::min(text->drawn_line_count(), static_cast<int>(text->drawn_segments.size()));
  std::vector<std::pair<std::size_t, std::string>> changes;
  std::vector<std::size_t> changed_lines;
  std::unordered_map<const TranscriptionSegment*, std::size_t> positions;
  bool mapped = false;
  QTextBlock block = text->document()->begin();
  for (int i = 0; i < lines && block.isValid(); ++i, block = block.next()) {
    const SegmentPtr& segment = text->drawn_segments[static_cast<std::size_t>(i)];
    const QString line = block.text();
    if (!segment || line == shown_text(*segment)) continue;
    // The drawn lines may sit elsewhere now (a task added lines meanwhile).
    if (!mapped) {
      positions = index_of(st->transcription->get_segments());
      mapped = true;
    }
    auto at = positions.find(segment.get());
    if (at == positions.end()) {
      QLOG_WARNING("Line {} of {} was edited, but its segment was removed meanwhile; the edit is not kept.", i + 1,
                   window_id);
      continue;
    }
    changes.emplace_back(at->second, line.toStdString());
    changed_lines.push_back(static_cast<std::size_t>(i));
  }
  if (changes.empty()) return false;
  const EditResult result = st->transcription->set_lines_text(changes);
  if (!result) {
    ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  // The edited lines are new segments now; the text already shows them.
  const SegmentList now = st->transcription->get_segments();
  for (std::size_t k = 0; k < changes.size(); ++k)
    if (changes[k].first < now.size()) text->drawn_segments[changed_lines[k]] = now[changes[k].first];
  if (static_cast<int>(now.size()) == text->line_count()) {
    text->drawn_segments = now;
    text->drawn_fingerprint = TranscriptText::fingerprint(now);
  } else {
    redraw_editing(window_id, std::nullopt);
  }
  return true;
}

void TranscriptEdit::defocus_transcript(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->transcript_editing) return;
  const bool changed = is_transcript_changed(window_id);
  if (!(st = state(window_id))) return;
  st->typing = st->transcript_editing = false;
  set_editable(window_id, false);
  if (ui::VWindow* w = ui_.get_window_by_id(window_id)) w->setFocus();
  if (changed)
    save_transcript(window_id);
  else
    ui_.update_window_status_label(window_id, "");
}

void TranscriptEdit::on_text_widget_defocus(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->transcript_editing || st->defocus_suspended) return;
  // Unchanged text stays in edit mode: the editor may only have looked away.
  if (!is_transcript_changed(window_id)) return;
  if (!(st = state(window_id))) return;
  st->typing = st->transcript_editing = false;
  set_editable(window_id, false);
  save_transcript(window_id);
}

void TranscriptEdit::on_press_save_transcript(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st) return;
  if (st->transcript_editing) {
    is_transcript_changed(window_id);
    st->typing = st->transcript_editing = false;
    set_editable(window_id, false);
  }
  save_transcript(window_id);
}

// ---- redrawing after a change ----

void TranscriptEdit::redraw_editing(const std::string& window_id, std::optional<std::pair<int, int>> cursor) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription) return;
  TranscriptText* text = st->text_widget;
  if (!st->transcript_editing) {
    redraw(window_id);
    return;
  }
  // Without a place given, the cursor stays on its segment wherever that moved.
  SegmentPtr cursor_segment;
  if (!cursor) {
    cursor = cursor_place(*text);
    if (cursor->first >= 1 && cursor->first <= static_cast<int>(text->drawn_segments.size()))
      cursor_segment = text->drawn_segments[static_cast<std::size_t>(cursor->first - 1)];
  }
  redraw(window_id);
  set_editable(window_id, true);
  if (cursor_segment) {
    if (auto index = cursor_segment->get_index())
      cursor->first = static_cast<int>(*index) + 1;
  }
  const int line = std::clamp(cursor->first, 1, std::max(1, text->line_count()));
  text->ensure_drawn(line);
  QTextBlock block = text->document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return;
  QTextCursor place(block);
  place.setPosition(block.position() + std::clamp(cursor->second, 0, std::max(0, block.length() - 1)));
  text->setTextCursor(place);
  text->ensureCursorVisible();
}

void TranscriptEdit::after_line_change(const std::string& window_id, std::optional<std::pair<int, int>> cursor) {
  if (is_editing(window_id))
    redraw_editing(window_id, cursor);
  else
    redraw(window_id);
  save_transcript(window_id);
}

void TranscriptEdit::note_lost_undo_history(const std::string& window_id) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->transcription) return;
  const auto losses = st->transcription->undo_history_losses();
  if (losses == st->undo_losses_seen) return;
  st->undo_losses_seen = losses;
  ui_.update_window_status_label(window_id,
                                 "Lines were changed outside this window: earlier edits can no longer be undone.",
                                 "bright_red");
}

// ---- keys of edit mode ----

bool TranscriptEdit::_on_transcript_key_press(const std::string& window_id, QKeyEvent* event) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget) return false;
  TranscriptText* text = st->text_widget;
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const bool ctrl = modifiers & Qt::ControlModifier;
  switch (event->key()) {
    case Qt::Key_Escape:
      defocus_transcript(window_id);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      on_press_add_segment(window_id, modifiers & Qt::ShiftModifier);
      return true;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
      if (ctrl) {
        // Deleting a word must not reach over a line's edge either.
        const auto [line, column] = cursor_place(*text);
        if (selection_spans_lines(*text) || line > text->line_count()) return true;
        if (text->textCursor().hasSelection()) return false;
        return event->key() == Qt::Key_Backspace ? column == 0 : column == text->line_text(line).size();
      }
      return on_press_merge_segments(window_id, event->key() == Qt::Key_Backspace);
    case Qt::Key_Z:
      if (ctrl) {
        if (modifiers & Qt::ShiftModifier)
          redo_edit(window_id);
        else
          undo_edit(window_id);
        return true;
      }
      break;
    case Qt::Key_E:
      // Edit mode is on already.
      if (ctrl) return true;
      break;
    case Qt::Key_X:
      // Cutting across lines would join them.
      if (ctrl) return selection_spans_lines(*text);
      break;
    default:
      break;
  }
  if (ctrl) return false;
  const QString typed = event->text();
  if (typed.isEmpty() || !typed.at(0).isPrint()) return false;
  // Typing over a selection that spans lines would join them; the empty last
  // line holds no segment.
  if (selection_spans_lines(*text)) return true;
  return cursor_place(*text).first > text->line_count();
}

// ---- split and note lines ----

std::optional<double> TranscriptEdit::ask_for_split_time(const std::string& window_id, double start, double end) {
  const QString qid = QString::fromStdString(window_id);
  while (true) {
    const auto answer = ask_split_time(start, end, qid);
    if (!answer) return std::nullopt;
    bool ok = false;
    const double value = answer->trimmed().toDouble(&ok);
    QString error;
    if (!ok || !std::isfinite(value))
      error = "Invalid time value entered. Try again.";
    else if (value >= end)
      error =
          "The time you entered goes past the end time of the segment you're splitting.\n\n"
          "You can only split a segment between its start and end times.";
    else if (value <= start)
      error =
          "The time you entered is before the start time of the segment you're splitting.\n\n"
          "You can only split a segment between its start and end times.";
    else
      return value;
    ui_.notify_via_messagebox("error", error, std::nullopt, "Time Value Error");
  }
}

void TranscriptEdit::on_press_add_segment(const std::string& window_id, bool shift) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription || !st->transcript_editing) return;
  TranscriptText* text = st->text_widget;
  // The document first gets what was typed, so it matches the text.
  is_transcript_changed(window_id);
  if (!(st = state(window_id))) return;
  auto [line, column] = cursor_place(*text);
  if (line < 1 || line > text->line_count()) return;
  const QString line_text = text->line_text(line);
  const bool at_split_point =
      !(column == line_text.size() || column == 0 || line_text.mid(column).trimmed().isEmpty());
  const SegmentList segments = st->transcription->get_segments();
  if (line > static_cast<int>(segments.size())) return;
  const SegmentPtr segment = segments[static_cast<std::size_t>(line - 1)];
  const auto index = static_cast<std::size_t>(line - 1);

  if (shift && !at_split_point) {
    Json note{{"start", 0.0}, {"end", 0.0}, {"text", " "}, {"meta", true}, {"category", "note"}};
    std::size_t at = index;
    std::pair<int, int> cursor{line + 1, 0};
    if (column != 0) {
      const bool last = index + 1 >= segments.size();
      const double t = last ? segment->end().value_or(0.0) : segments[index + 1]->start().value_or(0.0);
      note["start"] = note["end"] = t;
      at = index + 1;
    } else {
      note["start"] = note["end"] = segment->start().value_or(0.0);
    }
    const EditResult result = st->transcription->insert_line(at, std::move(note));
    if (!result) {
      ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
      return;
    }
    after_line_change(window_id, cursor);
    return;
  }
  if (!at_split_point) {
    ui_.update_window_status_label(window_id, "Put the cursor inside the line's text to split it.");
    return;
  }
  const auto start = segment->start();
  const auto end = segment->end();
  if (!start || !end) {
    QLOG_ERROR("Unable to split segment.");
    return;
  }

  std::optional<double> split_time;
  st->defocus_suspended = true;
  ToolkitOps* hub = ui_.hub();
  if (hub && ui_.resolve_connected && ui_.resolve_connected()) {
    if (ui_.ask_yes_no("Move playhead",
                       "Move the Resolve playhead exactly where you want to split the segment, then press OK here "
                       "to split.")) {
      split_time = hub->calculate_resolve_timecode_to_sec();
      if (!split_time)
        ui_.notify_via_messagebox("error", "Resolve playhead timecode not available.", std::nullopt,
                                  "Time Value Error");
    }
  } else {
    split_time = ask_for_split_time(window_id, *start, *end);
  }
  if (!(st = state(window_id))) return;
  st->defocus_suspended = false;
  text->setFocus();
  if (!split_time) return;

  // The cursor's place in the stored text, which may begin with blanks the text does not show.
  const std::string stored = segment->text();
  const std::string trimmed = strip_text(stored);
  const std::size_t lead = trimmed.empty() ? 0 : stored.find(trimmed);
  const std::size_t position = lead + static_cast<std::size_t>(line_text.left(column).toUtf8().size());
  // The playhead is not checked by the dialog; the document refuses times outside the line.
  const EditResult result = st->transcription->split_line(index, position, *split_time);
  if (!result) {
    ui_.notify_via_messagebox("error", "Unable to split segment: " + QString::fromStdString(result.refusal),
                              std::nullopt, "Split Transcript Line");
    return;
  }
  after_line_change(window_id, std::make_pair(line + 1, 0));
}

// ---- merging ----

bool TranscriptEdit::on_press_merge_segments(const std::string& window_id, bool backspace) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription) return false;
  TranscriptText* text = st->text_widget;
  if (auto lines = text->text_selection_lines(); lines && selection_spans_lines(*text)) {
    std::vector<int> chosen;
    for (int l = lines->first; l <= std::min(lines->second, text->line_count()); ++l) chosen.push_back(l);
    delete_lines(window_id, chosen);
    return true;
  }
  const QTextCursor cursor = text->textCursor();
  const auto [line, column] = cursor_place(*text);
  if (line > text->line_count()) return true;
  const QString line_text = text->line_text(line);
  if (!cursor.hasSelection()) {
    std::optional<int> first;
    if (backspace && column == 0) {
      if (line == 1) return true;
      first = line - 1;
    } else if (!backspace && column == line_text.size()) {
      if (line >= text->line_count()) return true;
      first = line;
    }
    if (first) {
      is_transcript_changed(window_id);
      if (!(st = state(window_id))) return true;
      // Typed text was written back; lines may have moved under a task.
      const SegmentList segments = st->transcription->get_segments();
      const auto i = static_cast<std::size_t>(*first - 1);
      if (i + 1 >= segments.size()) return true;
      const SegmentPtr a = segments[i], b = segments[i + 1];
      // A meta line and a spoken line never merge.
      if (a->meta() != b->meta()) return true;
      const int join = static_cast<int>(QString::fromStdString(strip_text(a->text())).size());
      const EditResult result = st->transcription->merge_lines(i, i + 1);
      if (!result) {
        ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
        return true;
      }
      after_line_change(window_id, std::make_pair(*first, join));
      return true;
    }
  }
  // A line is not removed by deleting its characters.
  return line_text.trimmed().isEmpty();
}

// ---- deleting ----

bool TranscriptEdit::delete_lines(const std::string& window_id, std::vector<int> lines) {
  TranscriptWindowState* st = state(window_id);
  if (!st || !st->text_widget || !st->transcription) return false;
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::erase_if(lines, [&](int l) { return l < 1 || l > st->text_widget->line_count(); });
  if (lines.empty()) return false;
  st->defocus_suspended = true;
  const bool yes = ui_.ask_yes_no("Delete lines", "Are you sure you want to delete these lines?");
  if (!(st = state(window_id))) return false;
  st->defocus_suspended = false;
  if (!yes) return false;
  TranscriptText* text = st->text_widget;
  if (st->transcript_editing) is_transcript_changed(window_id);
  // The lines as drawn, found where they are now.
  const auto positions = index_of(st->transcription->get_segments());
  std::vector<std::size_t> indexes;
  for (int l : lines) {
    if (l > static_cast<int>(text->drawn_segments.size())) continue;
    auto at = positions.find(text->drawn_segments[static_cast<std::size_t>(l - 1)].get());
    if (at != positions.end()) indexes.push_back(at->second);
  }
  const EditResult result = st->transcription->delete_lines(indexes);
  if (!result) {
    ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  // The lines left selected move up by the deleted lines above them.
  std::vector<int> kept;
  for (int l : st->selected_segments.lines()) {
    if (std::binary_search(lines.begin(), lines.end(), l)) continue;
    kept.push_back(l - static_cast<int>(std::lower_bound(lines.begin(), lines.end(), l) - lines.begin()));
  }
  if (st->active_segment && std::binary_search(lines.begin(), lines.end(), *st->active_segment))
    st->active_segment = lines.front();
  const int first = lines.front();
  after_line_change(window_id, std::make_pair(first, 0));
  if (!(st = state(window_id))) return true;
  segments_to_selection(window_id, kept);
  if (st->active_segment) {
    const int count = st->text_widget->line_count();
    if (count == 0)
      st->active_segment.reset();
    else
      st->active_segment = std::min(*st->active_segment, count);
  }
  apply_tags(window_id);
  return true;
}

// ---- meta lines ----

bool TranscriptEdit::button_toggle_segment_type(const std::string& window_id, int line) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription || line < 1) return false;
  SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(line - 1));
  if (!segment) return false;
  if (is_editing(window_id)) is_transcript_changed(window_id);
  const double start = segment->start().value_or(0.0);
  EditResult result;
  if (!segment->meta()) {
    if (!ui_.ask_yes_no("Convert to Meta-Segment",
                        "Converting this segment to a meta-segment will also make the start and end time for this "
                        "segment equal.\n\nDo you want to continue?"))
      return false;
    result = transcription->set_line_meta(static_cast<std::size_t>(line - 1), true, "note", start);
  } else {
    if (!ui_.ask_yes_no("Convert to Normal Segment",
                        "After converting this segment to normal segment you'll likely have to set its correct end "
                        "time.\n\nDo you want to continue?"))
      return false;
    result = transcription->set_line_meta(static_cast<std::size_t>(line - 1), false, std::nullopt, start + 0.00001);
  }
  if (!result) {
    ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  after_line_change(window_id, std::nullopt);
  return true;
}

bool TranscriptEdit::button_set_meta_category(const std::string& window_id, int line, const std::string& category) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription || line < 1) return false;
  SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(line - 1));
  if (!segment || !segment->meta()) return false;
  if (is_editing(window_id)) is_transcript_changed(window_id);
  const EditResult result = transcription->set_line_meta(static_cast<std::size_t>(line - 1), true, category);
  if (!result) {
    ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  after_line_change(window_id, std::nullopt);
  return true;
}

bool TranscriptEdit::button_move_line(const std::string& window_id, int line, bool up) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription || line < 1) return false;
  const std::size_t count = transcription->get_num_segments();
  SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(line - 1));
  if (!segment) return false;
  if (!segment->meta()) {
    QLOG_WARNING("Cannot move non-meta segments.");
    return false;
  }
  const auto index = static_cast<std::size_t>(line - 1);
  if (up && index == 0) return false;
  if (!up && index + 2 >= count) {
    QLOG_WARNING("Cannot move segment further down.");
    return false;
  }
  if (is_editing(window_id)) is_transcript_changed(window_id);
  const EditResult result = transcription->move_meta_line(index, up ? index - 1 : index + 2);
  if (!result) {
    ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  const int moved_to = up ? line - 1 : line + 1;
  clear_selection(window_id);
  if (TranscriptGroupsModule* groups = groups_module(window_id)) groups->deselect_group(true);
  after_line_change(window_id, std::make_pair(moved_to, 0));
  if (!is_editing(window_id)) set_active_segment(window_id, moved_to);
  return true;
}

// ---- replacing ----

bool TranscriptEdit::replace_action(const std::string& window_id, int line, int character, const QString& find_text,
                                    const QString& replacement) {
  return replace_all_action(window_id, {{line, character}}, find_text, replacement) == 1;
}

int TranscriptEdit::replace_all_action(const std::string& window_id, const std::vector<std::pair<int, int>>& positions,
                                       const QString& find_text, const QString& replacement) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription || find_text.isEmpty()) return 0;
  if (is_editing(window_id)) is_transcript_changed(window_id);
  const QString with = one_line(replacement);
  const SegmentList segments = transcription->get_segments();
  std::map<int, QString> changed;  // line to its new text
  int replaced = 0;
  for (const auto& [line, character] : positions) {
    if (line < 1 || line > static_cast<int>(segments.size())) continue;
    auto it = changed.find(line);
    QString current = it != changed.end() ? it->second : shown_text(*segments[static_cast<std::size_t>(line - 1)]);
    // A place an earlier replacement on this line has moved is left alone.
    if (character < 0 || character + find_text.size() > current.size() ||
        current.mid(character, find_text.size()).compare(find_text, Qt::CaseInsensitive) != 0)
      continue;
    current.replace(character, find_text.size(), with);
    changed[line] = current;
    ++replaced;
  }
  if (changed.empty()) return 0;
  std::vector<std::pair<std::size_t, std::string>> texts;
  for (const auto& [line, line_text] : changed) texts.emplace_back(static_cast<std::size_t>(line - 1), line_text.toStdString());
  const EditResult result = transcription->set_lines_text(texts);
  if (!result) {
    ui_.update_window_status_label(window_id, QString::fromStdString(result.refusal), "bright_red");
    return 0;
  }
  after_line_change(window_id, std::nullopt);
  return replaced;
}

// ---- the context menu's editing items ----

void TranscriptEdit::fill_edit_menu(QMenu* menu, const std::string& window_id, int line) {
  auto transcription = get_window_transcription(window_id);
  if (!transcription) return;
  SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(line - 1));
  if (!segment) return;
  menu->addSeparator();
  if (segment->meta()) {
    menu->addAction("Convert to Normal Segment", menu,
                    [this, window_id, line] { button_toggle_segment_type(window_id, line); });
    QMenu* categories = menu->addMenu("Category");
    auto* group = new QActionGroup(categories);
    const std::string current = segment->category().value_or("");
    for (const auto& category : TranscriptionSegment::get_available_categories()) {
      QString label = QString::fromStdString(category);
      if (!label.isEmpty()) label[0] = label[0].toUpper();
      QAction* item = categories->addAction(label, categories, [this, window_id, line, category] {
        button_set_meta_category(window_id, line, category);
      });
      item->setCheckable(true);
      item->setChecked(category == current);
      group->addAction(item);
    }
    if (line > 1)
      menu->addAction("Move Up", menu, [this, window_id, line] { button_move_line(window_id, line, true); });
    if (line < static_cast<int>(transcription->get_num_segments()) - 1)
      menu->addAction("Move Down", menu, [this, window_id, line] { button_move_line(window_id, line, false); });
  } else {
    menu->addAction("Convert to Meta-Segment", menu,
                    [this, window_id, line] { button_toggle_segment_type(window_id, line); });
  }
}

}  // namespace vantrel
