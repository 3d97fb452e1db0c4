// A transcription window's edit mode and line edits: splitting, merging, note lines, deleting,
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

// Maps each segment's pointer to its current position, so a line drawn earlier can be found by
// identity even after lines were inserted or removed; a pointer missing from the map means that
// segment is no longer in the list.
std::unordered_map<const TranscriptionSegment*, std::size_t> index_of(const SegmentList& segments) {
  std::unordered_map<const TranscriptionSegment*, std::size_t> map;
  map.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) map.emplace(segments[i].get(), i);
  return map;
}

// Where the text cursor is: line (from 1) and column.
std::pair<int, int> cursor_place(const TranscriptText& text) {
  const QTextCursor cursor = text.textCursor();
  // blockNumber counts from 0, so 1 is added; the column is the position inside the block in
  // UTF-16 units, the same units as QString sizes used elsewhere here.
  return {cursor.blockNumber() + 1, cursor.positionInBlock()};
}

bool selection_spans_lines(const TranscriptText& text) {
  const QTextCursor cursor = text.textCursor();
  if (!cursor.hasSelection()) return false;
  // Compares the blocks that hold the two ends of the selection, so a selection that ends right at
  // the start of the next line counts as spanning two lines.
  return text.document()->findBlock(cursor.selectionStart()) != text.document()->findBlock(cursor.selectionEnd());
}

QString number_text(double value) { return QString::number(value, 'g', 12); }

// Line breaks in a replacement would split a line in the text but not in the document.
QString one_line(QString text) {
  // The two-character break is replaced first, so a Windows line end becomes one space and not
  // two.
  text.replace("\r\n", " ");
  text.replace('\n', ' ');
  text.replace('\r', ' ');
  return text;
}

// True when the window went away (or was closed) while a dialog ran.
bool gone(const QPointer<TranscriptionWindow>& window) { return !window || window->closed(); }

}  // namespace

TranscriptionEditing::TranscriptionEditing(toolkit_UI& ui, TranscriptionWindow& window) : ui_(ui), window_(window) {}

// ---- undo ----

bool TranscriptionEditing::undo_edit() {
  auto transcription = window_.get_window_transcription();
  if (!transcription) return false;
  // What was typed is a step of its own, the first one undone.
  if (is_editing()) is_transcript_changed();
  // With nothing to undo this returns false without redrawing or saving.
  if (!transcription->undo()) return false;
  // No cursor place is given, so the cursor follows the segment it was on.
  after_line_change(std::nullopt);
  return true;
}

bool TranscriptionEditing::redo_edit() {
  auto transcription = window_.get_window_transcription();
  if (!transcription) return false;
  if (is_editing()) is_transcript_changed();
  if (!transcription->redo()) return false;
  after_line_change(std::nullopt);
  return true;
}


// Read-only state and interaction flags are switched together, and the viewport is repainted at
// once.
void TranscriptionEditing::set_editable(bool editable) {
  TranscriptText* text = window_.text_widget();
  if (!text) return;
  text->setReadOnly(!editable);
  text->setTextInteractionFlags(editable ? Qt::TextEditorInteraction : Qt::TextSelectableByMouse);
  text->viewport()->update();
}

// ---- entering and leaving edit mode ----

void TranscriptionEditing::edit_transcript() {
  // An empty transcript never enters edit mode.
  if (!window_.text_widget_ || !window_.transcription_ || !window_.transcription_->has_segments()) return;
  TranscriptText* text = window_.text_widget_;
  // Entering happens only once; later calls only give focus back to the text. Selection, group and
  // active line are cleared before apply_tags, so the tags are redrawn without them.
  if (!transcript_editing_) {
    window_.typing_ = transcript_editing_ = true;
    if (window_.groups_module_) window_.groups_module_->deselect_group();
    window_.clear_selection();
    window_.active_segment_.reset();
    window_.last_active_segment_.reset();
    window_.apply_tags();
    text->clear_text_selection();
    set_editable(true);
    ui_.update_window_status_label(window_.window_id_, "Transcript not saved.", "bright_red");
  }
  text->setFocus();
}

// Writes typed text back to the document. Each drawn block is compared with its segment's shown
// form, the changed lines go to the document as one set_lines_text call, and the drawn segments
// are then rebound to the new ones. Returns true only when the document accepted a change.
bool TranscriptionEditing::is_transcript_changed() {
  if (!window_.text_widget_ || !window_.transcription_) return false;
  TranscriptText* text = window_.text_widget_;
  // Only blocks that also have a drawn-segment entry are read.
  const int lines = std::min(text->drawn_line_count(), static_cast<int>(text->drawn_segments.size()));
  std::vector<std::pair<std::size_t, std::string>> changes;
  std::vector<std::size_t> changed_lines;
  std::unordered_map<const TranscriptionSegment*, std::size_t> positions;
  bool mapped = false;
  QTextBlock block = text->document()->begin();
  for (int i = 0; i < lines && block.isValid(); ++i, block = block.next()) {
    const SegmentPtr& segment = text->drawn_segments[static_cast<std::size_t>(i)];
    const QString line = block.text();
    // Null entries and unchanged lines are skipped.
    if (!segment || line == shown_text(*segment)) continue;
    // The drawn lines may sit elsewhere now (a task added lines meanwhile).
    if (!mapped) {
      // The position map is built only once, and only when some line changed.
      positions = index_of(window_.transcription_->get_segments());
      mapped = true;
    }
    auto at = positions.find(segment.get());
    // The edit to a segment that is gone is dropped with a warning; other edits still go through.
    if (at == positions.end()) {
      QLOG_WARNING("Line {} of {} was edited, but its segment was removed meanwhile; the edit is not kept.", i + 1,
                   window_.window_id_);
      continue;
    }
    // The change holds the segment's current index, not its drawn line; changed_lines keeps the
    // drawn line at the same position k, so both can be matched later.
    changes.emplace_back(at->second, line.toStdString());
    changed_lines.push_back(static_cast<std::size_t>(i));
  }
  if (changes.empty()) return false;
  // All changed lines go in one call. On refusal nothing is rebound and the text keeps what was
  // typed.
  const EditResult result = window_.transcription_->set_lines_text(changes);
  if (!result) {
    ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  // The edited lines are new segments now; the text already shows them.
  const SegmentList now = window_.transcription_->get_segments();
  for (std::size_t k = 0; k < changes.size(); ++k)
    if (changes[k].first < now.size()) text->drawn_segments[changed_lines[k]] = now[changes[k].first];
  // When the counts match, the whole drawn list is replaced and its fingerprint recomputed instead
  // of redrawing; otherwise a redraw keeps the cursor on its segment.
  if (static_cast<int>(now.size()) == text->line_count()) {
    text->drawn_segments = now;
    text->drawn_fingerprint = TranscriptText::fingerprint(now);
  } else {
    redraw_editing(std::nullopt);
  }
  return true;
}

// Leaves edit mode: writes the typed text back, then saves if anything changed, or else clears the
// status label.
void TranscriptionEditing::defocus_transcript() {
  QPointer<TranscriptionWindow> self(&window_);
  if (!transcript_editing_) return;
  const bool changed = is_transcript_changed();
  // The write-back may outlast the window, so nothing more is touched once it is gone.
  if (gone(self)) return;
  window_.typing_ = transcript_editing_ = false;
  set_editable(false);
  // Focus goes to the window itself, away from the text.
  if (ui::VWindow* w = ui_.get_window_by_id(window_.window_id_)) w->setFocus();
  if (changed)
    window_.save_transcript();
  else
    ui_.update_window_status_label(window_.window_id_, "");
}

// defocus_suspended_ is set while this code shows its own dialogs, so a dialog taking focus does
// not end edit mode.
void TranscriptionEditing::on_text_widget_defocus() {
  QPointer<TranscriptionWindow> self(&window_);
  if (!transcript_editing_ || defocus_suspended_) return;
  // Unchanged text stays in edit mode: the editor may only have looked away.
  if (!is_transcript_changed()) return;
  if (gone(self)) return;
  window_.typing_ = transcript_editing_ = false;
  set_editable(false);
  window_.save_transcript();
}

// Always saves; in edit mode the typed text is written back first and edit mode ends, whatever the
// write-back returned.
void TranscriptionEditing::on_press_save_transcript() {
  if (transcript_editing_) {
    is_transcript_changed();
    window_.typing_ = transcript_editing_ = false;
    set_editable(false);
  }
  window_.save_transcript();
}

// ---- redrawing after a change ----

void TranscriptionEditing::redraw_editing(std::optional<std::pair<int, int>> cursor) {
  // The cursor argument is a 1-based line and a column; without one, the cursor's current place is
  // used.
  if (!window_.text_widget_ || !window_.transcription_) return;
  TranscriptText* text = window_.text_widget_;
  // Outside edit mode only a plain redraw is done and the cursor argument is ignored.
  if (!transcript_editing_) {
    window_.redraw();
    return;
  }
  // Without a place given, the cursor stays on its segment wherever that moved.
  SegmentPtr cursor_segment;
  // The segment under the cursor is recorded before the redraw, because its line number may
  // change.
  if (!cursor) {
    cursor = cursor_place(*text);
    if (cursor->first >= 1 && cursor->first <= static_cast<int>(text->drawn_segments.size()))
      cursor_segment = text->drawn_segments[static_cast<std::size_t>(cursor->first - 1)];
  }
  window_.redraw();
  set_editable(true);
  if (cursor_segment) {
    if (auto index = cursor_segment->get_index())
      cursor->first = static_cast<int>(*index) + 1;
  }
  const int line = std::clamp(cursor->first, 1, std::max(1, text->line_count()));
  // The line is asked to be drawn before its block is looked up.
  text->ensure_drawn(line);
  QTextBlock block = text->document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return;
  QTextCursor place(block);
  // block.length() counts the block separator, so the column is clamped to length - 1; e.g. column
  // 40 on "hi " (length 4) becomes 3.
  place.setPosition(block.position() + std::clamp(cursor->second, 0, std::max(0, block.length() - 1)));
  text->setTextCursor(place);
  text->ensureCursorVisible();
}

// Every document edit here ends with this call: it redraws in the current mode and then saves.
void TranscriptionEditing::after_line_change(std::optional<std::pair<int, int>> cursor) {
  if (is_editing())
    redraw_editing(cursor);
  else
    window_.redraw();
  window_.save_transcript();
}

// The message is shown only when the document's loss count differs from the last count seen, so
// each new loss is reported once.
void TranscriptionEditing::note_lost_undo_history() {
  if (!window_.transcription_) return;
  const auto losses = window_.transcription_->undo_history_losses();
  if (losses == undo_losses_seen_) return;
  undo_losses_seen_ = losses;
  ui_.update_window_status_label(window_.window_id_,
                                 "Lines were changed outside this window: earlier edits can no longer be undone.",
                                 "bright_red");
}

// ---- keys of edit mode ----

bool TranscriptionEditing::_on_transcript_key_press(QKeyEvent* event) {
  // Returning true swallows the key; false lets the text widget handle it.
  if (!window_.text_widget_) return false;
  TranscriptText* text = window_.text_widget_;
  // The keypad modifier is dropped, so keypad keys match the same cases as the main keys.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const bool ctrl = modifiers & Qt::ControlModifier;
  switch (event->key()) {
    case Qt::Key_Escape:
      defocus_transcript();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Shift+Enter asks for a note line instead of a split.
      on_press_add_segment(modifiers & Qt::ShiftModifier);
      return true;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
      if (ctrl) {
        // Deleting a word must not reach over a line's edge either.
        const auto [line, column] = cursor_place(*text);
        // Swallowed when the selection spans lines or the cursor is on the empty line after the
        // last.
        if (selection_spans_lines(*text) || line > text->line_count()) return true;
        // A selection inside one line is deleted normally.
        if (text->textCursor().hasSelection()) return false;
        // Ctrl+Backspace at column 0 and Ctrl+Delete at the line's end are swallowed; word
        // deletion elsewhere passes through.
        return event->key() == Qt::Key_Backspace ? column == 0 : column == text->line_text(line).size();
      }
      // Plain Backspace and Delete go to merging, which decides whether the key is swallowed.
      return on_press_merge_segments(event->key() == Qt::Key_Backspace);
    case Qt::Key_Z:
      if (ctrl) {
        if (modifiers & Qt::ShiftModifier)
          redo_edit();
        else
          undo_edit();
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
  // Any other Ctrl combination goes to the widget.
  if (ctrl) return false;
  const QString typed = event->text();
  // Keys that type nothing printable, such as arrows, go to the widget.
  if (typed.isEmpty() || !typed.at(0).isPrint()) return false;
  // Typing over a selection that spans lines would join them; the empty last
  // line holds no segment.
  if (selection_spans_lines(*text)) return true;
  // Typing on the line past the last one is swallowed.
  return cursor_place(*text).first > text->line_count();
}

// ---- split and note lines ----

std::optional<double> TranscriptionEditing::ask_for_split_time(double start, double end) {
  // Loops until a valid time is given or the dialog is cancelled.
  const QString qid = QString::fromStdString(window_.window_id_);
  while (true) {
    const auto answer = window_.hooks_->ask_split_time(start, end, qid);
    if (!answer) return std::nullopt;
    bool ok = false;
    // Both bounds are exclusive; e.g. with start 10 and end 12, "11.5" is returned, "12" and "10"
    // get an error and another prompt, and text that does not parse or an infinite value counts as
    // invalid.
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

// Enter splits the line at the cursor at a chosen time; Shift+Enter away from a split point
// inserts a note line.
void TranscriptionEditing::on_press_add_segment(bool shift) {
  QPointer<TranscriptionWindow> self(&window_);
  if (!window_.text_widget_ || !window_.transcription_ || !transcript_editing_) return;
  TranscriptText* text = window_.text_widget_;
  // The document first gets what was typed, so it matches the text.
  is_transcript_changed();
  if (gone(self)) return;
  auto [line, column] = cursor_place(*text);
  if (line < 1 || line > text->line_count()) return;
  const QString line_text = text->line_text(line);
  // A split point is strictly inside the line with non-blank text after it; e.g. in "hello world "
  // column 6 qualifies, while column 0, column 12 and column 11 (only a blank after) do not.
  const bool at_split_point =
      !(column == line_text.size() || column == 0 || line_text.mid(column).trimmed().isEmpty());
  const SegmentList segments = window_.transcription_->get_segments();
  // A line with no segment behind it does nothing.
  if (line > static_cast<int>(segments.size())) return;
  const SegmentPtr segment = segments[static_cast<std::size_t>(line - 1)];
  const auto index = static_cast<std::size_t>(line - 1);

  if (shift && !at_split_point) {
    // A note is a meta line with zero length and a single space as text.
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
    const EditResult result = window_.transcription_->insert_line(at, std::move(note));
    if (!result) {
      ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
      return;
    }
    after_line_change(cursor);
    return;
  }
  if (!at_split_point) {
    ui_.update_window_status_label(window_.window_id_, "Put the cursor inside the line's text to split it.");
    return;
  }
  const auto start = segment->start();
  const auto end = segment->end();
  // A line without a start or an end time cannot be split.
  if (!start || !end) {
    QLOG_ERROR("Unable to split segment.");
    return;
  }

  std::optional<double> split_time;
  // Keeps the dialogs below from ending edit mode through on_text_widget_defocus.
  defocus_suspended_ = true;
  ToolkitOps* hub = ui_.hub();
  // When Resolve is connected, the time is read from its playhead after the user confirms;
  // answering no leaves no time and nothing is split.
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
    split_time = ask_for_split_time(*start, *end);
  }
  // The dialogs may outlast the window, so this returns before touching it.
  if (gone(self)) return;
  defocus_suspended_ = false;
  text->setFocus();
  if (!split_time) return;

  // The cursor's place in the stored text, which may begin with blanks the text does not show.
  const std::string stored = segment->text();
  const std::string trimmed = strip_text(stored);
  // lead is where the trimmed text starts in the stored text. The column, in UTF-16 units, becomes
  // a UTF-8 byte count; e.g. stored "  hello world" with column 6 gives 2 + 6 = 8.
  const std::size_t lead = trimmed.empty() ? 0 : stored.find(trimmed);
  const std::size_t position = lead + static_cast<std::size_t>(line_text.left(column).toUtf8().size());
  // The playhead is not checked by the dialog; the document refuses times outside the line.
  const EditResult result = window_.transcription_->split_line(index, position, *split_time);
  if (!result) {
    ui_.notify_via_messagebox("error", "Unable to split segment: " + QString::fromStdString(result.refusal),
                              std::nullopt, "Split Transcript Line");
    return;
  }
  // The cursor goes to the start of the second half.
  after_line_change(std::make_pair(line + 1, 0));
}

// ---- merging ----

bool TranscriptionEditing::on_press_merge_segments(bool backspace) {
  QPointer<TranscriptionWindow> self(&window_);
  if (!window_.text_widget_ || !window_.transcription_) return false;
  TranscriptText* text = window_.text_widget_;
  // A selection spanning lines makes Backspace or Delete delete every line it touches, up to the
  // last line, after confirmation.
  if (auto lines = text->text_selection_lines(); lines && selection_spans_lines(*text)) {
    std::vector<int> chosen;
    for (int l = lines->first; l <= std::min(lines->second, text->line_count()); ++l) chosen.push_back(l);
    delete_lines(chosen);
    return true;
  }
  const QTextCursor cursor = text->textCursor();
  const auto [line, column] = cursor_place(*text);
  // The empty line after the last is swallowed.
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
      is_transcript_changed();
      if (gone(self)) return true;
      // Typed text was written back; lines may have moved under a task.
      const SegmentList segments = window_.transcription_->get_segments();
      const auto i = static_cast<std::size_t>(*first - 1);
      // After the write-back the pair may no longer exist, so it is checked against the current
      // list.
      if (i + 1 >= segments.size()) return true;
      const SegmentPtr a = segments[i], b = segments[i + 1];
      // A meta line and a spoken line never merge.
      if (a->meta() != b->meta()) return true;
      // The cursor goes where the two texts meet; e.g. merging "Hello" with "there" puts it at
      // column 5 of the joined line.
      const int join = static_cast<int>(QString::fromStdString(strip_text(a->text())).size());
      const EditResult result = window_.transcription_->merge_lines(i, i + 1);
      if (!result) {
        ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
        return true;
      }
      after_line_change(std::make_pair(*first, join));
      return true;
    }
  }
  // A line is not removed by deleting its characters.
  return line_text.trimmed().isEmpty();
}

// ---- deleting ----

bool TranscriptionEditing::delete_lines(std::vector<int> lines) {
  QPointer<TranscriptionWindow> self(&window_);
  if (!window_.text_widget_ || !window_.transcription_) return false;
  // Sorted and without duplicates or out-of-range lines; e.g. {5, 2, 5, 0} becomes {2, 5}. The
  // binary searches below need the sorted order.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::erase_if(lines, [&](int l) { return l < 1 || l > window_.text_widget_->line_count(); });
  if (lines.empty()) return false;
  // Keeps the confirmation dialog from ending edit mode.
  defocus_suspended_ = true;
  const bool yes = ui_.ask_yes_no("Delete lines", "Are you sure you want to delete these lines?");
  if (gone(self)) return false;
  defocus_suspended_ = false;
  if (!yes) return false;
  TranscriptText* text = window_.text_widget_;
  // Typed text is written back first, so the indexes below refer to the current lines.
  if (transcript_editing_) is_transcript_changed();
  // The lines as drawn, found where they are now.
  const auto positions = index_of(window_.transcription_->get_segments());
  std::vector<std::size_t> indexes;
  for (int l : lines) {
    if (l > static_cast<int>(text->drawn_segments.size())) continue;
    auto at = positions.find(text->drawn_segments[static_cast<std::size_t>(l - 1)].get());
    if (at != positions.end()) indexes.push_back(at->second);
  }
  const EditResult result = window_.transcription_->delete_lines(indexes);
  if (!result) {
    ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  // The lines left selected move up by the deleted lines above them.
  std::vector<int> kept;
  for (int l : window_.selected_segments_.lines()) {
    if (std::binary_search(lines.begin(), lines.end(), l)) continue;
    kept.push_back(l - static_cast<int>(std::lower_bound(lines.begin(), lines.end(), l) - lines.begin()));
  }
  // An active line that was deleted moves to the first deleted line.
  if (window_.active_segment_ && std::binary_search(lines.begin(), lines.end(), *window_.active_segment_))
    window_.active_segment_ = lines.front();
  const int first = lines.front();
  after_line_change(std::make_pair(first, 0));
  if (gone(self)) return true;
  // The selection is restored after the redraw, which can reset it.
  window_.segments_to_selection(kept);
  if (window_.active_segment_) {
    const int count = window_.text_widget_->line_count();
    if (count == 0)
      window_.active_segment_.reset();
    else
      window_.active_segment_ = std::min(*window_.active_segment_, count);
  }
  window_.apply_tags();
  return true;
}

// ---- meta lines ----

bool TranscriptionEditing::button_toggle_segment_type(int line) {
  auto transcription = window_.get_window_transcription();
  if (!transcription || line < 1) return false;
  // Lines count from 1 and segment indexes from 0.
  SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(line - 1));
  if (!segment) return false;
  if (is_editing()) is_transcript_changed();
  // The current start is kept as the line's time in both directions.
  const double start = segment->start().value_or(0.0);
  EditResult result;
  if (!segment->meta()) {
    if (!ui_.ask_yes_no("Convert to Meta-Segment",
                        "Converting this segment to a meta-segment will also make the start and end time for this "
                        "segment equal.\n\nDo you want to continue?"))
      return false;
    // A line turned into meta gets the "note" category.
    result = transcription->set_line_meta(static_cast<std::size_t>(line - 1), true, "note", start);
  } else {
    if (!ui_.ask_yes_no("Convert to Normal Segment",
                        "After converting this segment to normal segment you'll likely have to set its correct end "
                        "time.\n\nDo you want to continue?"))
      return false;
    // A line turned back to normal gets a time just above its start (4.0 gives 4.00001) rather
    // than one equal to it.
    result = transcription->set_line_meta(static_cast<std::size_t>(line - 1), false, std::nullopt, start + 0.00001);
  }
  if (!result) {
    ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  after_line_change(std::nullopt);
  return true;
}

bool TranscriptionEditing::button_set_meta_category(int line, const std::string& category) {
  auto transcription = window_.get_window_transcription();
  if (!transcription || line < 1) return false;
  SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(line - 1));
  // Only meta lines take a category.
  if (!segment || !segment->meta()) return false;
  if (is_editing()) is_transcript_changed();
  const EditResult result = transcription->set_line_meta(static_cast<std::size_t>(line - 1), true, category);
  if (!result) {
    ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  after_line_change(std::nullopt);
  return true;
}

bool TranscriptionEditing::button_move_line(int line, bool up) {
  auto transcription = window_.get_window_transcription();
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
  if (is_editing()) is_transcript_changed();
  const EditResult result = transcription->move_meta_line(index, up ? index - 1 : index + 2);
  if (!result) {
    ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
    return false;
  }
  const int moved_to = up ? line - 1 : line + 1;
  // Selection and group are cleared, since line numbers shift under them.
  window_.clear_selection();
  if (TranscriptGroupsModule* groups = window_.groups_module()) groups->deselect_group(true);
  after_line_change(std::make_pair(moved_to, 0));
  // Outside edit mode the moved line becomes the active one.
  if (!is_editing()) window_.set_active_segment(moved_to);
  return true;
}

// ---- replacing ----

bool TranscriptionEditing::replace_action(int line, int character, const QString& find_text,
                                    const QString& replacement) {
  // True only when that one place was replaced.
  return replace_all_action({{line, character}}, find_text, replacement) == 1;
}

// Positions are 1-based lines and columns in the shown text. The match ignores case, each position
// is applied in the order given, and all changed lines go to the document in one call. Returns how
// many places were replaced, not how many lines.
int TranscriptionEditing::replace_all_action(const std::vector<std::pair<int, int>>& positions,
                                       const QString& find_text, const QString& replacement) {
  auto transcription = window_.get_window_transcription();
  // An empty search text replaces nothing.
  if (!transcription || find_text.isEmpty()) return 0;
  if (is_editing()) is_transcript_changed();
  const QString with = one_line(replacement);
  const SegmentList segments = transcription->get_segments();
  // Keyed by line, so each line is written once, in line order.
  std::map<int, QString> changed;  // line to its new text
  int replaced = 0;
  for (const auto& [line, character] : positions) {
    if (line < 1 || line > static_cast<int>(segments.size())) continue;
    auto it = changed.find(line);
    // A later position on the same line is checked against the already-changed text; e.g. in "cat
    // cat " with "cat" replaced by "tiger" at columns 0 and 4, column 4 then holds "r ca" and is
    // skipped.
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
    ui_.update_window_status_label(window_.window_id_, QString::fromStdString(result.refusal), "bright_red");
    return 0;
  }
  after_line_change(std::nullopt);
  return replaced;
}

// ---- the context menu's editing items ----

void TranscriptionEditing::fill_edit_menu(QMenu* menu, int line) {
  auto transcription = window_.get_window_transcription();
  if (!transcription) return;
  SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(line - 1));
  if (!segment) return;
  menu->addSeparator();
  if (segment->meta()) {
    menu->addAction("Convert to Normal Segment", menu,
                    [this, line] { button_toggle_segment_type(line); });
    QMenu* categories = menu->addMenu("Category");
    // The action group makes the category items exclusive, so only the current one is checked.
    auto* group = new QActionGroup(categories);
    const std::string current = segment->category().value_or("");
    for (const auto& category : TranscriptionSegment::get_available_categories()) {
      QString label = QString::fromStdString(category);
      // Only the label is capitalized ("note" shows as "Note"); the category string is passed
      // unchanged.
      if (!label.isEmpty()) label[0] = label[0].toUpper();
      QAction* item = categories->addAction(label, categories, [this, line, category] {
        button_set_meta_category(line, category);
      });
      item->setCheckable(true);
      item->setChecked(category == current);
      group->addAction(item);
    }
    if (line > 1)
      menu->addAction("Move Up", menu, [this, line] { button_move_line(line, true); });
    if (line < static_cast<int>(transcription->get_num_segments()) - 1)
      menu->addAction("Move Down", menu, [this, line] { button_move_line(line, false); });
  } else {
    menu->addAction("Convert to Meta-Segment", menu,
                    [this, line] { button_toggle_segment_type(line); });
  }
}

}  // namespace vantrel
