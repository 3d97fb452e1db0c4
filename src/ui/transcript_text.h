#pragma once

#include <QPointer>
#include <QTextEdit>
#include <QTextFormat>

class QTextCursor;

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/toolkit_ops/transcription_segment.h"

namespace vantrel {

namespace ui {
struct Fonts;
}

// The text of a transcription window: line n shows segment n - 1, meta lines
// in their own look, followed by one empty line. The active line and the
// selected lines are painted over the visible part only, so changing them
// never touches the document or its layout; a redraw builds a new document
// off-screen and swaps it in, which lets the layout run lazily for the visible
// part first.
class TranscriptText : public QTextEdit {
  Q_OBJECT
 public:
  static constexpr int kMinWidthChars = 40;
  static constexpr int kMaxWidthChars = 60;
  static constexpr int kHeightLines = 30;

  TranscriptText(const ui::Fonts& fonts, QWidget* parent = nullptr);

  // Lines drawn at once; the rest follow in chunks from the event loop, so
  // that a long text shows at once and the loop is never held up for long.
  static constexpr int kFirstLines = 150;
  static constexpr int kChunkLines = 300;

  // Draws the segments (trimmed text and one space per line). Without clear
  // they are appended after the lines already drawn. A redraw keeps the line
  // at the top of the view in place.
  void draw(const SegmentList& segments, bool clear = true);
  // Brings the drawn text in step with the segments by replacing only the
  // lines whose segments changed (segments compared by identity, as edits
  // replace the segments they change). False, with nothing changed, when
  // that is not possible or not cheaper than draw().
  bool update_lines(const SegmentList& segments);
  static constexpr int kMaxUpdatedLines = 300;
  // Every line of the text, whether it is in the document yet or not.
  int line_count() const { return line_count_; }
  int drawn_line_count() const;
  // Puts lines up to this one into the document now.
  void ensure_drawn(int line);
  int longest_line() const { return longest_line_; }
  int width_chars() const { return width_chars_; }
  int draw_count() const { return draw_count_; }
  QString line_text(int line);

  // What was drawn, to tell whether the document changed since.
  std::string last_hash;
  // The segment each line shows, as drawn (line n is element n - 1).
  SegmentList drawn_segments;
  std::uint64_t drawn_fingerprint = 0;
  static std::uint64_t fingerprint(const SegmentList& segments);

  // Tags painted over the text: the active line, and the selected lines above it.
  enum class Tag { active, selected };
  std::optional<Tag> tag_of(int line) const;
  void set_tags(std::optional<int> active_line, const std::vector<int>& selected_lines);
  std::optional<int> tagged_active_line() const { return tagged_active_; }
  const std::vector<std::pair<int, int>>& tagged_selection_runs() const { return tagged_runs_; }

  // Scrolls as little as needed so that the line shows.
  void see_line(int line);
  bool line_visible(int line) const;
  // The segment line under a viewport position; absent below the last one.
  std::optional<int> line_at(const QPoint& viewport_pos) const;
  // First and last line of the character selection, when there is one.
  std::optional<std::pair<int, int>> text_selection_lines() const;
  void clear_text_selection();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Input goes to the window's handlers first; a key they do not take goes
  // on to the text (copying, page keys).
  std::function<bool(QKeyEvent*)> on_key;
  // True when the press was consumed.
  std::function<bool(QMouseEvent*)> on_mouse_press;
  std::function<void(int line, const QPoint& global_pos)> on_context_menu;
  // The text lost the keyboard focus (not to a menu of its own).
  std::function<void()> on_focus_out;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // Pasted text stays on its line: line breaks become spaces, and nothing is
  // pasted over a selection that spans lines (that would join them).
  void insertFromMimeData(const QMimeData* source) override;

 private:
  struct Line {
    QString text;  // trimmed, with the trailing space
    bool meta = false;
  };
  // The block and character formats of normal and meta lines.
  struct LineFormats {
    QTextBlockFormat normal_block, meta_block;
    QTextCharFormat normal_char, meta_char;
  };
  LineFormats line_formats() const;
  void append_pending(QTextCursor& cursor, int count);
  void draw_more();
  void apply_width();

  QPointer<QTextDocument> drawn_document_;
  std::vector<Line> pending_;  // the lines of the current drawing until all are in
  int drawn_lines_ = 0;
  int pending_offset_ = 0;
  class QTimer* chunk_timer_ = nullptr;
  QFont transcript_font_;
  QFont meta_font_;
  int line_count_ = 0;
  int longest_line_ = 0;
  int width_chars_ = kMinWidthChars;
  int draw_count_ = 0;
  std::optional<int> tagged_active_;
  std::vector<std::pair<int, int>> tagged_runs_;
};

}  // namespace vantrel
