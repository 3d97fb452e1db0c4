#include "ui/transcription_find.h"

#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>

#include <map>

#include "core/logger.h"
#include "ui/find_window.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"

namespace vantrel {

namespace {

// Replaces matches in one drawn line; each (offset, length) is counted in the
// drawn text, which is the segment's text trimmed.
bool replace_in_line(toolkit_UI& ui, TranscriptEdit& edit, const std::string& window_id, int line,
                     std::vector<int> offsets, int length, const QString& replacement) {
  auto transcription = edit.get_window_transcription(window_id);
  if (!transcription || line < 1) return false;
  SegmentList segments = transcription->get_segments();
  if (static_cast<std::size_t>(line) > segments.size()) return false;
  QString text = QString::fromStdString(segments[static_cast<std::size_t>(line - 1)]->text());
  int lead = 0;
  while (lead < text.size() && text[lead].isSpace()) ++lead;
  std::sort(offsets.rbegin(), offsets.rend());
  for (int offset : offsets) {
    if (lead + offset + length > text.size()) continue;  // the line changed since the search
    text.replace(lead + offset, length, replacement);
  }
  EditResult result = transcription->set_line_text(static_cast<std::size_t>(line - 1), text.toStdString());
  if (!result) {
    ui.update_window_status_label(window_id, QString::fromStdString(result.refusal), "error");
    return false;
  }
  return true;
}

// Match positions grouped by line, as offsets in the line.
std::map<int, std::vector<int>> by_line(QTextDocument* document, const std::vector<int>& positions) {
  std::map<int, std::vector<int>> lines;
  for (int p : positions) {
    QTextBlock block = document->findBlock(p);
    if (block.isValid()) lines[block.blockNumber() + 1].push_back(p - block.position());
  }
  return lines;
}

}  // namespace

FindTarget transcription_find_target(toolkit_UI& ui, TranscriptEdit& edit, const std::string& window_id) {
  FindTarget target;
  TranscriptText* text = edit.text_widget(window_id);
  target.text_area = text;
  QPointer<TranscriptText> area = text;
  target.before_search = [area] {
    if (area) area->ensure_drawn(area->line_count());
  };
  auto after_edit = [&edit, window_id] {
    edit.update_transcription_window(window_id);
    edit.save_transcript(window_id);
  };
  target.replace = [&ui, &edit, window_id, area, after_edit](int position, const QString& find,
                                                             const QString& replacement) {
    if (!area) return;
    auto lines = by_line(area->document(), {position});
    if (lines.empty()) return;
    if (replace_in_line(ui, edit, window_id, lines.begin()->first, lines.begin()->second,
                        static_cast<int>(find.size()), replacement))
      after_edit();
  };
  target.replace_all = [&ui, &edit, window_id, area, after_edit](const std::vector<int>& positions,
                                                                 const QString& find, const QString& replacement) {
    if (!area) return;
    bool changed = false;
    for (const auto& [line, offsets] : by_line(area->document(), positions))
      changed = replace_in_line(ui, edit, window_id, line, offsets, static_cast<int>(find.size()), replacement) ||
                changed;
    if (changed) after_edit();
  };
  target.select_all = [&edit, window_id, area](const std::vector<int>& positions, const QString&) {
    if (!area) return;
    std::vector<int> lines;
    for (const auto& [line, offsets] : by_line(area->document(), positions)) lines.push_back(line);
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
    if (!window || !edit.text_widget(window_id)) return;
    ui.open_find_replace_window(window_id, transcription_find_target(ui, edit, window_id),
                                "Find in " + window->windowTitle());
  };
  auto* shortcut = new QShortcut(QKeySequence::Find, w);
  QObject::connect(shortcut, &QShortcut::activated, w, [w] {
    if (w->find_action) w->find_action();
  });
}

}  // namespace vantrel
