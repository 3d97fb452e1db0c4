/*
 * Connects the find-and-replace window to a transcription window's text. transcription_find_target
 * builds a FindTarget whose callbacks turn document character positions into (line, character)
 * pairs through line_positions, then pass them to TranscriptEdit, so replacing and selecting go
 * through the window's own line edits and selection rather than through the text widget.
 * install_transcription_find sets the window's find_action, which opens the find window with a
 * fresh target, and binds the platform Find key sequence to that action. Each callback holds a
 * QPointer to the text widget and does nothing once the widget is gone.
 */
#include "ui/transcription_find.h"

#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

#include "core/logger.h"
#include "ui/find_window.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"

namespace vantrel {

namespace {

// Match positions as (line from 1, character in the line), last first, so
// that replacing one never moves the others.
std::vector<std::pair<int, int>> line_positions(QTextDocument* document, const std::vector<int>& positions) {
  std::vector<std::pair<int, int>> out;
  for (int p : positions) {
    // findBlock maps a document character position to the block holding it; a block is one drawn
    // line, so block number n is line n + 1.
    QTextBlock block = document->findBlock(p);
    // A position that falls in no valid block is dropped, so the result may hold fewer pairs than
    // there were positions.
    if (block.isValid()) out.emplace_back(block.blockNumber() + 1, p - block.position());
  }
  // Pairs compare by line, then by character, so sorting in reverse puts later matches first:
  // positions on (1,5), (3,2) and (3,10) come out as (3,10), (3,2), (1,5).
  std::sort(out.rbegin(), out.rend());
  return out;
}

}  // namespace

FindTarget transcription_find_target(toolkit_UI&, TranscriptEdit& edit, const std::string& window_id) {
  FindTarget target;
  TranscriptText* text = edit.text_widget(window_id);
  target.text_area = text;
  QPointer<TranscriptText> area = text;
  target.before_search = [area] {
    // Lines may still be waiting to be drawn in chunks; drawing them all first lets the search see
    // the whole text and not just the part already in the document.
    if (area) area->ensure_drawn(area->line_count());
  };
  // Replacing goes through the window's line edits: one undoable step each time.
  target.replace = [&edit, window_id, area](int position, const QString& find, const QString& replacement) {
    if (!area) return;
    // line_positions gets a single position here, so this loop runs at most once.
    for (const auto& [line, character] : line_positions(area->document(), {position}))
      edit.replace_action(window_id, line, character, find, replacement);
  };
  target.replace_all = [&edit, window_id, area](const std::vector<int>& positions, const QString& find,
                                                const QString& replacement) {
    // All matches go to the window together, last first, so one replacement never shifts the
    // positions of those still to come.
    if (area) edit.replace_all_action(window_id, line_positions(area->document(), positions), find, replacement);
  };
  target.select_all = [&edit, window_id, area](const std::vector<int>& positions, const QString&) {
    if (!area) return;
    std::vector<int> lines;
    for (const auto& [line, character] : line_positions(area->document(), positions))
      if (lines.empty() || lines.back() != line) lines.push_back(line);
    edit.segments_to_selection(window_id, lines);
  };
  return target;
}

void install_transcription_find(toolkit_UI& ui, TranscriptEdit& edit, const std::string& window_id) {
  ui::VWindow* w = ui.get_window_by_id(window_id);
  if (!w) return;
  w->text_area = edit.text_widget(window_id);
  w->find_action = [&ui, &edit, window_id] {
    ui::VWindow* window = ui.get_window_by_id(window_id);
    // The window or its text may be gone by the time the action runs, since the action is kept on
    // the window and called later.
    if (!window || !edit.text_widget(window_id)) return;
    ui.open_find_replace_window(window_id, transcription_find_target(ui, edit, window_id),
                                "Find in " + window->windowTitle());
  };
  // The shortcut is a child of the window, so it is deleted together with it.
  auto* shortcut = new QShortcut(QKeySequence::Find, w);
  QObject::connect(shortcut, &QShortcut::activated, w, [w] {
    // Going through find_action, rather than opening the find window here, keeps the key, the Find
    // button and the menu entry on one path.
    if (w->find_action) w->find_action();
  });
}

}  // namespace vantrel
