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

  connect(find_entry_, &QLineEdit::textChanged, this, [this] { search(); });
  connect(find_entry_, &QLineEdit::returnPressed, this, &FindWindow::next);
  enable_buttons(false);
  if (!find_text.isEmpty()) search();
}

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
    QTimer::singleShot(0, this, [this] { ui_.destroy_find_replace_window(window_id_); });
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void FindWindow::clear_marks() {
  if (!target_.text_area) return;
  QList<QTextEdit::ExtraSelection> kept;
  for (const auto& s : target_.text_area->extraSelections())
    if (!s.format.hasProperty(QTextFormat::UserProperty)) kept.push_back(s);
  target_.text_area->setExtraSelections(kept);
}

void FindWindow::search() {
  clear_marks();
  positions_.clear();
  current_ = 0;
  searched_ = find_entry_->text();
  if (searched_.isEmpty() || !target_.text_area) {
    status_->clear();
    enable_buttons(false);
    return;
  }
  if (target_.before_search) target_.before_search();
  const QString text = target_.text_area->toPlainText();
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
  current_ = (current_ + 1) % static_cast<int>(positions_.size());
  mark();
}

void FindWindow::replace() {
  if (positions_.empty() || !target_.replace) return;
  target_.replace(positions_[static_cast<std::size_t>(current_)], searched_,
                  replace_entry_ ? replace_entry_->text() : QString());
  search();
}

void FindWindow::replace_all() {
  if (positions_.empty() || !target_.replace_all) return;
  target_.replace_all(positions_, searched_, replace_entry_ ? replace_entry_->text() : QString());
  search();
}

void FindWindow::select_all() {
  if (positions_.empty() || !target_.select_all) return;
  target_.select_all(positions_, searched_);
}

// ---- the registry's side ----

std::optional<std::string> toolkit_UI::open_find_replace_window(const std::string& parent_window_id,
                                                                const FindTarget& target, const QString& title,
                                                                const QString& find_text,
                                                                const QString& replace_text, std::string window_id) {
  if (parent_window_id.empty() || !get_window_by_id(parent_window_id) || !target.text_area) {
    QLOG_ERROR("Aborting. Unable to open find and replace window without a parent window.");
    return std::nullopt;
  }
  if (window_id.empty()) {
    QString id = QString::fromStdString(parent_window_id);
    id.replace(' ', '_');
    id.remove('.');
    window_id = "find_" + id.toStdString();
  }
  const std::string id = window_id;
  auto opened = create_or_open_window({.window_id = id,
                                       .title = title,
                                       .resizable = true,
                                       .type = "find",
                                       .close_action = [this, id] { destroy_find_replace_window(id); }});
  if (!opened) return std::nullopt;
  ui::VWindow* w = get_window_by_id(id);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* find = new FindWindow(*this, id, parent_window_id, target, find_text, replace_text, w);
  layout->addWidget(find);
  w->status_label = find->status();
  find_windows_[id] = find;
  if (TextWindowRecord* rec = text_window(parent_window_id)) rec->find_window_id = id;
  fit_window(id);
  place_beside(w, get_window_by_id(parent_window_id));
  QPointer<QLineEdit> entry = find->find_entry();
  QTimer::singleShot(100, w, [entry] {
    if (entry) entry->setFocus();
  });
  return id;
}

// Beside the searched window, so that it covers none of its text: to the
// right, else to the left, else below or above; on a screen too small for
// any of these, over the searched window's bottom edge rather than its top.
void toolkit_UI::place_beside(QWidget* w, QWidget* searched) {
  if (!w || !searched) return;
  QScreen* screen = searched->screen() ? searched->screen() : QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  const QRect target = searched->frameGeometry();
  // The frame around the find window's own client area.
  const QSize frame = w->frameGeometry().size() - w->geometry().size();
  const QSize size = w->size() + frame;
  constexpr int gap = 8;
  const std::vector<QPoint> candidates = {
      {target.right() + 1 + gap, target.top()},
      {target.left() - gap - size.width(), target.top()},
      {target.left(), target.bottom() + 1 + gap},
      {target.left(), target.top() - gap - size.height()},
  };
  for (const QPoint& at : candidates)
    if (avail.contains(QRect(at, size))) {
      w->move(at);
      return;
    }
  QPoint at(target.right() - size.width(), target.bottom() - size.height());
  at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - size.width())));
  at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - size.height())));
  w->move(at);
}

void toolkit_UI::destroy_find_replace_window(const std::string& window_id) {
  if (auto it = find_windows_.find(window_id); it != find_windows_.end()) {
    if (FindWindow* f = it->second) {
      f->clear_marks();
      if (TextWindowRecord* rec = text_window(f->parent_window_id()); rec && rec->find_window_id == window_id)
        rec->find_window_id.clear();
    }
    find_windows_.erase(it);
  }
  destroy_window_(window_id);
}

FindWindow* toolkit_UI::find_window(const std::string& window_id) const {
  auto it = find_windows_.find(window_id);
  return it == find_windows_.end() ? nullptr : it->second.data();
}

}  // namespace vantrel
