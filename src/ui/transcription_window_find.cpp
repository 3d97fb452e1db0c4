// Find over a transcription window's lines: the matches' lines can become the
// selection, and replacing goes through the document's line edits (undoable).
#include "ui/find_windows.h"
#include "ui/transcription_window.h"

#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

#include "core/logger.h"
#include "ui/find_window.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_text.h"

namespace vantrel {

namespace {

// Match positions as (line from 1, character in the line), last first, so
// that replacing one never moves the others.
std::vector<std::pair<int, int>> line_positions(QTextDocument* document, const std::vector<int>& positions) {
  std::vector<std::pair<int, int>> out;
  for (int p : positions) {
    QTextBlock block = document->findBlock(p);
    if (block.isValid()) out.emplace_back(block.blockNumber() + 1, p - block.position());
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

FindTarget transcription_find_target(TranscriptionWindow& window) {
  FindTarget target;
  TranscriptText* text = window.text_widget();
  target.text_area = text;
  QPointer<TranscriptText> area = text;
  QPointer<TranscriptionWindow> owner = &window;
  target.before_search = [area] {
    if (area) area->ensure_drawn(area->line_count());
  };
  // Replacing goes through the window's line edits: one undoable step each time.
  target.replace = [owner, area](int position, const QString& find, const QString& replacement) {
    if (!area || !owner) return;
    for (const auto& [line, character] : line_positions(area->document(), {position}))
      owner->editing().replace_action(line, character, find, replacement);
  };
  target.replace_all = [owner, area](const std::vector<int>& positions, const QString& find,
                                     const QString& replacement) {
    if (area && owner) owner->editing().replace_all_action(line_positions(area->document(), positions), find, replacement);
  };
  target.select_all = [owner, area](const std::vector<int>& positions, const QString&) {
    if (!area || !owner) return;
    std::vector<int> lines;
    for (const auto& [line, character] : line_positions(area->document(), positions))
      if (lines.empty() || lines.back() != line) lines.push_back(line);
    owner->segments_to_selection(lines);
  };
  return target;
}

}  // namespace

// Ctrl+F and the Edit menu's "Find..." on the window.
void TranscriptionWindow::install_find() {
  toolkit_UI& ui = ui_;
  const std::string window_id = window_id_;
  ui::VWindow* w = ui.get_window_by_id(window_id);
  if (!w) return;
  w->text_area = text_widget();
  QPointer<TranscriptionWindow> owner = this;
  w->find_action = [&ui, owner, window_id] {
    ui::VWindow* shown = ui.get_window_by_id(window_id);
    if (!shown || !owner || !owner->text_widget()) return;
    ui.find_windows().open_find_replace_window(window_id, transcription_find_target(*owner), "Find in " + shown->windowTitle());
  };
  auto* shortcut = new QShortcut(QKeySequence::Find, w);
  QObject::connect(shortcut, &QShortcut::activated, w, [w] {
    if (w->find_action) w->find_action();
  });
}

}  // namespace vantrel
