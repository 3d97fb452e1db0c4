#include "ui/transcript_text.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QTimer>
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
  // Transcripts are mostly Latin text: skipping the shaper where a script
  // does not need it lays a long text out several times faster.
  transcript_font_.setStyleStrategy(QFont::PreferNoShaping);
  meta_font_.setStyleStrategy(QFont::PreferNoShaping);
  setFont(transcript_font_);
  setStyleSheet(QString("QTextEdit { background-color: %1; color: %2; border: none; padding: 0px; }")
                    .arg(kBackground, kTextColor));
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setLineWrapMode(QTextEdit::WidgetWidth);
  // A scroll bar that came and went would change the width and lay the
  // whole text out again.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setUndoRedoEnabled(false);
  // Dragged text could carry line ends from one line into another.
  setAcceptDrops(false);
  setFocusPolicy(Qt::StrongFocus);
  document()->setDefaultFont(transcript_font_);
  chunk_timer_ = new QTimer(this);
  chunk_timer_->setSingleShot(true);
  chunk_timer_->setInterval(0);
  connect(chunk_timer_, &QTimer::timeout, this, [this] { draw_more(); });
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

TranscriptText::LineFormats TranscriptText::line_formats() const {
  LineFormats f;
  f.normal_block.setBottomMargin(kSpaceBelow);
  f.meta_block = f.normal_block;
  f.meta_block.setTopMargin(kMetaSpaceAbove);
  f.normal_char.setFont(transcript_font_);
  f.normal_char.setForeground(QColor(kTextColor));
  f.meta_char.setFont(meta_font_);
  f.meta_char.setForeground(QColor(kMetaColor));
  return f;
}

void TranscriptText::append_pending(QTextCursor& cursor, int count) {
  const auto [normal_block, meta_block, normal_char, meta_char] = line_formats();

  const int total = pending_offset_ + static_cast<int>(pending_.size());
  const int end = std::min(total, drawn_lines_ + count);
  if (drawn_lines_ >= end) return;
  cursor.beginEditBlock();
  // The cursor stands in the empty last line, which takes the first new line.
  for (int i = drawn_lines_; i < end; ++i) {
    const Line& line = pending_[static_cast<std::size_t>(i - pending_offset_)];
    const QTextBlockFormat& block_format = line.meta ? meta_block : normal_block;
    const QTextCharFormat& char_format = line.meta ? meta_char : normal_char;
    if (i > drawn_lines_) {
      cursor.insertBlock(block_format, char_format);
    } else {
      cursor.setBlockFormat(block_format);
      cursor.setBlockCharFormat(char_format);
    }
    cursor.insertText(line.text, char_format);
  }
  cursor.insertBlock(normal_block, normal_char);
  cursor.endEditBlock();
  drawn_lines_ = end;
  // Left alone, the text lays itself out lazily in ever larger steps that
  // hold up the event loop; laying out each chunk as it comes keeps every
  // step as small as the chunk.
  if (cursor.document() == document())
    document()->documentLayout()->blockBoundingRect(document()->lastBlock());
  if (drawn_lines_ == total) {
    pending_.clear();
    pending_.shrink_to_fit();
    pending_offset_ = drawn_lines_;
  }
}

int TranscriptText::drawn_line_count() const { return drawn_lines_; }

bool TranscriptText::update_lines(const SegmentList& segments) {
  // Lines still waiting to be drawn, or a text not drawn from segments, take the whole way.
  if (!pending_.empty() || drawn_lines_ != line_count_ || static_cast<int>(drawn_segments.size()) != line_count_)
    return false;
  const std::size_t old_n = drawn_segments.size(), new_n = segments.size();
  std::size_t prefix = 0;
  while (prefix < old_n && prefix < new_n && drawn_segments[prefix] == segments[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < old_n - prefix && suffix < new_n - prefix &&
         drawn_segments[old_n - 1 - suffix] == segments[new_n - 1 - suffix])
    ++suffix;
  const int removed = static_cast<int>(old_n - prefix - suffix);
  const int added = static_cast<int>(new_n - prefix - suffix);
  if (removed == 0 && added == 0) return true;
  // Line 1 has no line before it to insert after.
  if (prefix == 0 || removed > kMaxUpdatedLines || added > kMaxUpdatedLines) return false;
  for (std::size_t i = prefix; i < prefix + static_cast<std::size_t>(added); ++i)
    if (!segments[i]) return false;

  const auto [normal_block, meta_block, normal_char, meta_char] = line_formats();

  // From the end of the line before the change to the end of its last line:
  // the lines around keep their own formats.
  const QTextBlock before = document()->findBlockByNumber(static_cast<int>(prefix) - 1);
  const QTextBlock last_removed = document()->findBlockByNumber(static_cast<int>(prefix) + removed - 1);
  if (!before.isValid() || !last_removed.isValid()) return false;
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  cursor.setPosition(before.position() + before.length() - 1);
  if (removed > 0) {
    cursor.setPosition(last_removed.position() + last_removed.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  for (std::size_t i = prefix; i < prefix + static_cast<std::size_t>(added); ++i) {
    const bool meta = segments[i]->meta();
    const QString text = QString::fromStdString(strip_text(segments[i]->text()));
    longest_line_ = std::max(longest_line_, static_cast<int>(text.size()));
    cursor.insertBlock(meta ? meta_block : normal_block, meta ? meta_char : normal_char);
    cursor.insertText(text + ' ', meta ? meta_char : normal_char);
  }
  cursor.endEditBlock();
  line_count_ += added - removed;
  drawn_lines_ = line_count_;
  pending_offset_ = drawn_lines_;
  drawn_segments = segments;
  ++draw_count_;
  apply_width();
  viewport()->update();
  return true;
}

void TranscriptText::ensure_drawn(int line) {
  if (pending_.empty() || line <= drawn_lines_) return;
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  append_pending(cursor, std::max(line, drawn_lines_ + kChunkLines) - drawn_lines_);
}

void TranscriptText::draw_more() {
  if (pending_.empty()) return;
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  append_pending(cursor, kChunkLines);
  if (!pending_.empty()) chunk_timer_->start();
}

void TranscriptText::draw(const SegmentList& segments, bool clear) {
  const bool read_only = isReadOnly();
  std::vector<Line> lines;
  lines.reserve(segments.size());
  int longest = 0;
  for (const auto& segment : segments) {
    if (!segment) continue;
    QString text = QString::fromStdString(strip_text(segment->text()));
    longest = std::max(longest, static_cast<int>(text.size()));
    lines.push_back({text + ' ', segment->meta()});
  }

  if (clear) {
    // Where the reader is, to come back to it in the new text.
    std::optional<int> top_line;
    int top_offset = 0;
    if (drawn_lines_ > 0 && verticalScrollBar()->value() > 0) {
      QTextBlock top = cursorForPosition(QPoint(0, 0)).block();
      top_line = top.blockNumber() + 1;
      top_offset = verticalScrollBar()->value() -
                   static_cast<int>(document()->documentLayout()->blockBoundingRect(top).top());
    }
    longest_line_ = longest;
    pending_ = std::move(lines);
    pending_offset_ = 0;
    drawn_lines_ = 0;
    line_count_ = static_cast<int>(pending_.size());
    auto* doc = new QTextDocument(this);
    doc->setUndoRedoEnabled(false);
    doc->setDefaultFont(transcript_font_);
    QTextCursor cursor(doc);
    append_pending(cursor, top_line.value_or(0) + kFirstLines);
    // The text deletes the document it started with; the ones drawn here go here.
    QPointer<QTextDocument> old = drawn_document_;
    setDocument(doc);
    drawn_document_ = doc;
    if (old) old->deleteLater();
    if (top_line) {
      QTextBlock top = document()->findBlockByNumber(*top_line - 1);
      if (top.isValid())
        verticalScrollBar()->setValue(
            static_cast<int>(document()->documentLayout()->blockBoundingRect(top).top()) + top_offset);
    }
  } else {
    longest_line_ = std::max(longest_line_, longest);
    for (auto& line : lines) pending_.push_back(std::move(line));
    line_count_ = pending_offset_ + static_cast<int>(pending_.size());
    ensure_drawn(drawn_lines_ + kFirstLines);
  }
  if (!pending_.empty()) chunk_timer_->start();
  setReadOnly(read_only);
  if (read_only) setTextInteractionFlags(Qt::TextSelectableByMouse);
  ++draw_count_;
  apply_width();
  viewport()->update();
}

QString TranscriptText::line_text(int line) {
  ensure_drawn(line);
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
  tagged_active_ = active_line;
  tagged_runs_ = transcript_lines::runs(selected_lines);
  viewport()->update();
}

std::optional<TranscriptText::Tag> TranscriptText::tag_of(int line) const {
  // Selected lines are drawn above the active line.
  auto run = std::upper_bound(tagged_runs_.begin(), tagged_runs_.end(), line,
                              [](int l, const std::pair<int, int>& r) { return l < r.first; });
  if (run != tagged_runs_.begin() && line <= std::prev(run)->second) return Tag::selected;
  if (tagged_active_ == line) return Tag::active;
  return std::nullopt;
}

// The tags are painted for the visible lines only, so that changing them
// costs nothing however long the text is: full-width backgrounds first, then
// the text with the tagged lines' colours.
void TranscriptText::paintEvent(QPaintEvent* event) {
  // While the text is edited the text's own painting shows the cursor.
  if (!isReadOnly()) {
    QTextEdit::paintEvent(event);
    return;
  }
  QPainter painter(viewport());
  const int x_offset = horizontalScrollBar()->value();
  const int y_offset = verticalScrollBar()->value();
  const QRect clip = event->rect().translated(x_offset, y_offset);
  painter.translate(-x_offset, -y_offset);

  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  QAbstractTextDocumentLayout::PaintContext context;
  context.clip = clip;
  context.palette = palette();
  context.cursorPosition = -1;
  context.palette.setColor(QPalette::Text, QColor(kTextColor));

  QTextBlock block = cursorForPosition(QPoint(0, 0)).block();
  if (block.isValid() && block.previous().isValid()) block = block.previous();
  // Lines wrap at the text's width: nothing lies beyond the viewport.
  const double width = viewport()->width() + x_offset;
  for (; block.isValid(); block = block.next()) {
    QRectF rect = layout->blockBoundingRect(block);
    if (rect.top() > clip.bottom()) break;
    auto tag = tag_of(block.blockNumber() + 1);
    if (!tag || rect.bottom() < clip.top()) continue;
    const bool selected = *tag == Tag::selected;
    painter.fillRect(QRectF(0, rect.top(), width, rect.height()),
                     selected ? ui::theme_color("selected_blue_bg") : QColor(kActiveBackground));
    QAbstractTextDocumentLayout::Selection colours;
    colours.cursor = QTextCursor(block);
    colours.cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    colours.format.setForeground(selected ? ui::theme_color("selected_blue_text") : QColor(kActiveColor));
    context.selections.append(colours);
  }
  // Marks others put on the text (find results).
  for (const auto& extra : extraSelections()) context.selections.append({extra.cursor, extra.format});
  if (QTextCursor cursor = textCursor(); cursor.hasSelection()) {
    QAbstractTextDocumentLayout::Selection text_selection;
    text_selection.cursor = cursor;
    text_selection.format.setBackground(palette().brush(QPalette::Highlight));
    text_selection.format.setForeground(palette().brush(QPalette::HighlightedText));
    context.selections.append(text_selection);
  }
  layout->draw(&painter, context);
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
  ensure_drawn(line);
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
  if (line > drawn_lines_) return std::nullopt;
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
  first_line = std::min(first_line, drawn_lines_);
  last_line = std::min(last_line, drawn_lines_);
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

void TranscriptText::focusOutEvent(QFocusEvent* event) {
  QTextEdit::focusOutEvent(event);
  if (event->reason() != Qt::PopupFocusReason && on_focus_out) on_focus_out();
}

void TranscriptText::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText() || isReadOnly()) return;
  QTextCursor cursor = textCursor();
  if (cursor.hasSelection() &&
      document()->findBlock(cursor.selectionStart()) != document()->findBlock(cursor.selectionEnd()))
    return;
  QString text = source->text();
  text.replace("\r\n", " ");
  text.replace('\n', ' ');
  text.replace('\r', ' ');
  text.replace(QChar::ParagraphSeparator, ' ');
  text.replace(QChar::LineSeparator, ' ');
  cursor.insertText(text);
  setTextCursor(cursor);
}

void TranscriptText::contextMenuEvent(QContextMenuEvent* event) {
  auto line = line_at(event->pos());
  if (line && on_context_menu) on_context_menu(*line, event->globalPos());
  event->accept();
}

}  // namespace vantrel
