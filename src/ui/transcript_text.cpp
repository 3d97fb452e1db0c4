#include "ui/transcript_text.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

#include "core/toolkit_ops/transcription_utils.h"
#include "ui/theme.h"
#include "ui/transcription_selection.h"

namespace vantrel {

namespace {

constexpr int kMetaSpaceAbove = 20;
constexpr int kSpaceBelow = 5;
const char* const kMetaColor = "#5D5D5D";
const char* const kTextColor = "#929292";
const char* const kBackground = "#1F1F1F";
const char* const kActiveColor = "#000000";
const char* const kActiveBackground = "#929292";

}  // namespace

TranscriptText::TranscriptText(const ui::Fonts& fonts, QWidget* parent)
    : QTextEdit(parent), transcript_font_(fonts.transcript_font), meta_font_(fonts.meta_transcript_font) {
  setFont(transcript_font_);
  setStyleSheet(QString("QTextEdit { background-color: %1; color: %2; border: none; padding: 0px; }")
                    .arg(kBackground, kTextColor));
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setUndoRedoEnabled(false);
  setFocusPolicy(Qt::StrongFocus);
  document()->setDefaultFont(transcript_font_);
}

std::uint64_t TranscriptText::fingerprint(const SegmentList& segments) {
  // FNV-1a over what a line shows: text, meta flag and which segment it is.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      h ^= p[i];
      h *= 1099511628211ULL;
    }
  };
  for (const auto& segment : segments) {
    if (!segment) continue;
    const TranscriptionSegment* address = segment.get();
    mix(&address, sizeof(address));
    std::string text = segment->text();
    mix(text.data(), text.size());
    char meta = segment->meta() ? 1 : 0;
    mix(&meta, 1);
  }
  std::size_t count = segments.size();
  mix(&count, sizeof(count));
  return h;
}

void TranscriptText::append_lines(QTextCursor& cursor, const SegmentList& segments) {
  QTextBlockFormat normal_block;
  normal_block.setBottomMargin(kSpaceBelow);
  QTextBlockFormat meta_block = normal_block;
  meta_block.setTopMargin(kMetaSpaceAbove);
  QTextCharFormat normal_char;
  normal_char.setFont(transcript_font_);
  normal_char.setForeground(QColor(kTextColor));
  QTextCharFormat meta_char;
  meta_char.setFont(meta_font_);
  meta_char.setForeground(QColor(kMetaColor));

  // The cursor stands in the empty last line, which takes the first new line.
  bool reuse_block = true;
  for (const auto& segment : segments) {
    if (!segment) continue;
    const bool meta = segment->meta();
    QString text = QString::fromStdString(strip_text(segment->text()));
    longest_line_ = std::max(longest_line_, static_cast<int>(text.size()));
    if (reuse_block) {
      cursor.setBlockFormat(meta ? meta_block : normal_block);
      cursor.setBlockCharFormat(meta ? meta_char : normal_char);
      reuse_block = false;
    } else {
      cursor.insertBlock(meta ? meta_block : normal_block, meta ? meta_char : normal_char);
    }
    cursor.insertText(text + ' ', meta ? meta_char : normal_char);
    ++line_count_;
  }
  if (!reuse_block) cursor.insertBlock(normal_block, normal_char);
}

void TranscriptText::draw(const SegmentList& segments, bool clear) {
  const bool read_only = isReadOnly();
  if (clear) {
    line_count_ = 0;
    longest_line_ = 0;
    auto* doc = new QTextDocument(this);
    doc->setUndoRedoEnabled(false);
    doc->setDefaultFont(transcript_font_);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    append_lines(cursor, segments);
    cursor.endEditBlock();
    // The text deletes the document it started with; the ones drawn here go here.
    QPointer<QTextDocument> old = drawn_document_;
    setDocument(doc);
    drawn_document_ = doc;
    if (old) old->deleteLater();
  } else {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    append_lines(cursor, segments);
    cursor.endEditBlock();
  }
  setReadOnly(read_only);
  if (read_only) setTextInteractionFlags(Qt::TextSelectableByMouse);
  ++draw_count_;
  apply_width();
  set_tags(tagged_active_, [this] {
    std::vector<int> lines;
    for (auto [first, last] : tagged_runs_)
      for (int l = first; l <= last; ++l) lines.push_back(l);
    return lines;
  }());
}

QString TranscriptText::line_text(int line) const {
  QTextBlock block = document()->findBlockByNumber(line - 1);
  return block.isValid() ? block.text() : QString();
}

void TranscriptText::apply_width() {
  int wanted = std::clamp(longest_line_, kMinWidthChars, kMaxWidthChars);
  if (wanted > width_chars_) {
    width_chars_ = wanted;
    updateGeometry();
  }
}

void TranscriptText::set_tags(std::optional<int> active_line, const std::vector<int>& selected_lines) {
  QList<QTextEdit::ExtraSelection> overlays;
  auto line_range = [this](int first, int last) {
    // Through the line end: up to the start of the following line.
    QTextCursor cursor(document());
    QTextBlock start = document()->findBlockByNumber(first - 1);
    QTextBlock after = document()->findBlockByNumber(last);
    cursor.setPosition(start.position());
    cursor.setPosition(after.isValid() ? after.position() : start.position() + start.length() - 1,
                       QTextCursor::KeepAnchor);
    return cursor;
  };
  auto in_range = [this](int line) { return line >= 1 && line <= line_count_; };

  tagged_active_ = active_line;
  if (active_line && in_range(*active_line)) {
    QTextEdit::ExtraSelection active;
    active.cursor = line_range(*active_line, *active_line);
    active.format.setForeground(QColor(kActiveColor));
    active.format.setBackground(QColor(kActiveBackground));
    active.format.setProperty(QTextFormat::FullWidthSelection, true);
    overlays.append(active);
  }
  tagged_runs_ = transcript_lines::runs(selected_lines);
  for (auto [first, last] : tagged_runs_) {
    if (!in_range(first)) continue;
    QTextEdit::ExtraSelection selected;
    selected.cursor = line_range(first, std::min(last, line_count_));
    selected.format.setForeground(ui::theme_color("selected_blue_text"));
    selected.format.setBackground(ui::theme_color("selected_blue_bg"));
    selected.format.setProperty(QTextFormat::FullWidthSelection, true);
    overlays.append(selected);
  }
  setExtraSelections(overlays);
}

bool TranscriptText::line_visible(int line) const {
  QTextBlock block = document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return false;
  QRectF rect = document()->documentLayout()->blockBoundingRect(block);
  const int top = verticalScrollBar()->value();
  const int bottom = top + viewport()->height();
  return rect.top() >= top && rect.bottom() <= bottom;
}

void TranscriptText::see_line(int line) {
  QTextBlock block = document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return;
  // Lays the document out up to this line when it is not yet.
  QRectF rect = document()->documentLayout()->blockBoundingRect(block);
  QScrollBar* bar = verticalScrollBar();
  const int height = viewport()->height();
  const int top = bar->value();
  // The document margin above the first line scrolls in with it.
  if (rect.top() < top || rect.height() > height)
    bar->setValue(std::max(0, static_cast<int>(std::floor(rect.top() - document()->documentMargin()))));
  else if (rect.bottom() > top + height)
    bar->setValue(static_cast<int>(std::ceil(rect.bottom())) - height);
}

std::optional<int> TranscriptText::line_at(const QPoint& viewport_pos) const {
  QTextCursor cursor = cursorForPosition(viewport_pos);
  QTextBlock block = cursor.block();
  if (!block.isValid()) return std::nullopt;
  // Below the last line of text the position maps to the nearest line; only
  // points inside a line count.
  QRectF rect = document()->documentLayout()->blockBoundingRect(block);
  const double y = viewport_pos.y() + verticalScrollBar()->value();
  if (y > rect.bottom() + kSpaceBelow) return std::nullopt;
  int line = block.blockNumber() + 1;
  if (line > line_count_) return std::nullopt;
  return line;
}

std::optional<std::pair<int, int>> TranscriptText::text_selection_lines() const {
  QTextCursor cursor = textCursor();
  if (!cursor.hasSelection()) return std::nullopt;
  QTextBlock first = document()->findBlock(cursor.selectionStart());
  QTextBlock last = document()->findBlock(cursor.selectionEnd());
  int first_line = first.blockNumber() + 1;
  int last_line = last.blockNumber() + 1;
  // A selection that stops at the start of a line holds nothing of that line.
  if (last_line > first_line && cursor.selectionEnd() == last.position()) --last_line;
  first_line = std::min(first_line, line_count_);
  last_line = std::min(last_line, line_count_);
  if (first_line < 1) return std::nullopt;
  return std::make_pair(first_line, last_line);
}

void TranscriptText::clear_text_selection() {
  QTextCursor cursor = textCursor();
  if (!cursor.hasSelection()) return;
  cursor.clearSelection();
  setTextCursor(cursor);
}

QSize TranscriptText::sizeHint() const {
  QFontMetricsF metrics(transcript_font_);
  const double margin = 2 * document()->documentMargin() + 2 * frameWidth();
  const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance('0') * width_chars_ + margin)) +
                    verticalScrollBar()->sizeHint().width();
  const int height = static_cast<int>(std::ceil(metrics.lineSpacing() * kHeightLines + margin));
  return {width, height};
}

QSize TranscriptText::minimumSizeHint() const { return {200, 100}; }

void TranscriptText::keyPressEvent(QKeyEvent* event) {
  if (on_key && on_key(event)) {
    event->accept();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

void TranscriptText::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::MiddleButton) {
    if (auto line = line_at(event->position().toPoint()); line && on_context_menu)
      on_context_menu(*line, event->globalPosition().toPoint());
    event->accept();
    return;
  }
  if (event->button() == Qt::LeftButton && on_mouse_press && on_mouse_press(event)) {
    event->accept();
    return;
  }
  QTextEdit::mousePressEvent(event);
}

// The second press of a double click is still a click on its line.
void TranscriptText::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && on_mouse_press && on_mouse_press(event)) {
    event->accept();
    return;
  }
  QTextEdit::mouseDoubleClickEvent(event);
}

void TranscriptText::contextMenuEvent(QContextMenuEvent* event) {
  auto line = line_at(event->pos());
  if (line && on_context_menu) on_context_menu(*line, event->globalPos());
  event->accept();
}

}  // namespace vantrel
