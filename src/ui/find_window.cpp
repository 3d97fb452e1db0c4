/*
 * Builds the find and replace panel for another window's text and keeps its matches in step with
 * that text. search() scans the text area's plain text for the find text and records the start of
 * each match in positions_. mark() then paints them as extra selections tagged with
 * QTextFormat::UserProperty, so that clear_marks() and later repaints can remove these marks and
 * leave any other extra selections in place. next() moves current_ around the matches. Replacing
 * and selecting are done by the FindTarget callbacks, and each replace runs search() again so the
 * positions match the changed text.
 */
#include "ui/find_window.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "core/logger.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

FindWindow::FindWindow(toolkit_UI& ui, std::string window_id, std::string parent_window_id, FindTarget target,
                       const QString& find_text, const QString& replace_text, QWidget* parent)
    : QWidget(parent),
      ui_(ui),
      window_id_(std::move(window_id)),
      parent_window_id_(std::move(parent_window_id)),
      target_(std::move(target)) {
  // Row 0 holds the find entry and its buttons. Row 1 holds the replace entry and is built only
  // when the target has a replace callback. Row 2 holds the status line across all three columns.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(ui::layout::kDialogPad, ui::layout::kDialogPad, ui::layout::kDialogPad,
                           ui::layout::kDialogPad);
  auto* find_label = new QLabel("Find:", this);
  find_label->setMinimumWidth(ui::layout::kFormLabelWidth / 2);
  find_entry_ = new QLineEdit(find_text, this);
  find_entry_->setMinimumWidth(ui::layout::kDialogInputWidth);
  grid->addWidget(find_label, 0, 0);
  grid->addWidget(find_entry_, 0, 1);
  auto* find_buttons = new QHBoxLayout();
  // Every button goes into buttons_, so enable_buttons() and button() reach each one whichever
  // optional buttons were built.
  auto add_button = [&](QHBoxLayout* row, const QString& text, void (FindWindow::*slot)()) {
    auto* b = new QPushButton(text, this);
    connect(b, &QPushButton::clicked, this, slot);
    row->addWidget(b);
    buttons_.push_back(b);
  };
  add_button(find_buttons, "Next", &FindWindow::next);
  if (target_.select_all) add_button(find_buttons, "Select All", &FindWindow::select_all);
  grid->addLayout(find_buttons, 0, 2);
  if (target_.replace) {
    grid->addWidget(new QLabel("Replace:", this), 1, 0);
    replace_entry_ = new QLineEdit(replace_text, this);
    grid->addWidget(replace_entry_, 1, 1);
    auto* replace_buttons = new QHBoxLayout();
    add_button(replace_buttons, "Replace", &FindWindow::replace);
    if (target_.replace_all) add_button(replace_buttons, "Replace All", &FindWindow::replace_all);
    grid->addLayout(replace_buttons, 1, 2);
  }
  status_ = new QLabel(this);
  status_->setStyleSheet("color: " + ui::theme_color("normal").name() + ";");
  status_->setContentsMargins(ui::layout::kFooterButtonPad, 5, ui::layout::kFooterButtonPad, 10);
  grid->addWidget(status_, 2, 0, 1, 3);
  grid->setColumnStretch(1, 1);

  // Each edit of the find text searches again at once, and Return steps to the next match.
  connect(find_entry_, &QLineEdit::textChanged, this, [this] { search(); });
  connect(find_entry_, &QLineEdit::returnPressed, this, &FindWindow::next);
  // Starts disabled. When a find text is given, the first search enables the buttons if it finds
  // anything.
  enable_buttons(false);
  if (!find_text.isEmpty()) search();
}

// Looks a button up by its label. Returns nullptr for a button that was never built, such as
// "Replace All" when the target has no replace_all.
QPushButton* FindWindow::button(const QString& text) const {
  for (auto* b : buttons_)
    if (b->text() == text) return b;
  return nullptr;
}

// The buttons stay where they are; without matches they cannot act.
void FindWindow::enable_buttons(bool enabled) {
  for (auto* b : buttons_) b->setEnabled(enabled);
}

void FindWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Closed as its close button closes it.
    QTimer::singleShot(0, this, [this] {
      if (ui::VWindow* w = ui_.get_window_by_id(window_id_); w && w->close_action) w->close_action();
    });
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Only selections carrying UserProperty are dropped, and mark() tags only its own selections that
// way, so other highlights in the text survive.
void FindWindow::clear_marks() {
  if (!target_.text_area) return;
  QList<QTextEdit::ExtraSelection> kept;
  for (const auto& s : target_.text_area->extraSelections())
    if (!s.format.hasProperty(QTextFormat::UserProperty)) kept.push_back(s);
  target_.text_area->setExtraSelections(kept);
}

// Every search starts over: old marks and positions are cleared and current_ goes back to the
// first match, including after a replace.
void FindWindow::search() {
  clear_marks();
  positions_.clear();
  current_ = 0;
  searched_ = find_entry_->text();
  // An empty find text or a text area that no longer exists gives no matches, an empty status line
  // and disabled buttons.
  if (searched_.isEmpty() || !target_.text_area) {
    status_->clear();
    enable_buttons(false);
    return;
  }
  if (target_.before_search) target_.before_search();
  const QString text = target_.text_area->toPlainText();
  // The next search starts past the end of each match, so matches never overlap. For example, "aa"
  // in "aaaa" is found at 0 and 2, and "aa" in "aaa" only at 0.
  for (qsizetype at = text.indexOf(searched_, 0, Qt::CaseInsensitive); at >= 0;
       at = text.indexOf(searched_, at + searched_.size(), Qt::CaseInsensitive))
    positions_.push_back(static_cast<int>(at));
  mark();
  enable_buttons(!positions_.empty());
  status_->setText(positions_.size() == 1 ? QString("1 result found")
                                          : QString("%1 results found").arg(positions_.size()));
}

// Every match in red, the current one red on white, scrolled into view.
void FindWindow::mark() {
  if (!target_.text_area) return;
  QList<QTextEdit::ExtraSelection> selections;
  for (const auto& s : target_.text_area->extraSelections())
    if (!s.format.hasProperty(QTextFormat::UserProperty)) selections.push_back(s);
  // Each selection covers one match's span. The UserProperty value tells the current match apart
  // from the others.
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    QTextEdit::ExtraSelection s;
    s.cursor = QTextCursor(target_.text_area->document());
    s.cursor.setPosition(positions_[i]);
    s.cursor.setPosition(positions_[i] + static_cast<int>(searched_.size()), QTextCursor::KeepAnchor);
    const bool current = static_cast<int>(i) == current_;
    s.format.setForeground(ui::theme_color("bright_red"));
    if (current) s.format.setBackground(ui::theme_color("white"));
    s.format.setProperty(QTextFormat::UserProperty, current ? QString("find_result_tag") : QString("found"));
    selections.push_back(s);
  }
  target_.text_area->setExtraSelections(selections);
  if (!positions_.empty()) {
    // The view moves, the text's own cursor and selection stay.
    QTextCursor see(target_.text_area->document());
    see.setPosition(positions_[static_cast<std::size_t>(current_)]);
    const QRect rect = target_.text_area->cursorRect(see);
    // The view scrolls only when the current match is outside the visible area. The text cursor is
    // set there briefly so ensureCursorVisible() can scroll, and is then put back.
    if (!target_.text_area->viewport()->rect().contains(rect)) {
      QTextCursor keep = target_.text_area->textCursor();
      target_.text_area->setTextCursor(see);
      target_.text_area->ensureCursorVisible();
      target_.text_area->setTextCursor(keep);
    }
  }
}

void FindWindow::next() {
  if (positions_.empty()) return;
  // Wraps around. With 3 matches, current_ goes 0, 1, 2, then back to 0.
  current_ = (current_ + 1) % static_cast<int>(positions_.size());
  mark();
}

void FindWindow::replace() {
  if (positions_.empty() || !target_.replace) return;
  // Replaces only the current match. The target receives its start, the searched text and the
  // replacement, which is empty when there is no replace entry.
  target_.replace(positions_[static_cast<std::size_t>(current_)], searched_,
                  replace_entry_ ? replace_entry_->text() : QString());
  search();
}

void FindWindow::replace_all() {
  if (positions_.empty() || !target_.replace_all) return;
  // Hands every recorded position to the target in one call, then searches again over the changed
  // text.
  target_.replace_all(positions_, searched_, replace_entry_ ? replace_entry_->text() : QString());
  search();
}

std::function<void(const std::vector<int>&, const QString&)> select_span_in(QTextEdit* text) {
  // The QPointer makes the returned function do nothing once the text area has been destroyed.
  QPointer<QTextEdit> area = text;
  return [area](const std::vector<int>& positions, const QString& find) {
    if (!area || positions.empty()) return;
    QTextCursor c(area->document());
    c.setPosition(positions.front());
    // Selects from the first match's start to the last match's end. For positions {4, 20} and find
    // text "cat", that is characters 4 to 23.
    c.setPosition(positions.back() + static_cast<int>(find.size()), QTextCursor::KeepAnchor);
    area->setTextCursor(c);
  };
}

void FindWindow::select_all() {
  if (positions_.empty() || !target_.select_all) return;
  target_.select_all(positions_, searched_);
}

}  // namespace vantrel
