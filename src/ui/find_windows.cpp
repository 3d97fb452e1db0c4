// The find-window registry: opens a find window beside the window it
// searches and closes it with that window.
#include "ui/find_windows.h"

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
#include "ui/find_window.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

namespace {

// Beside the searched window, so that it covers none of its text: to the
// right, else to the left, else below or above; on a screen too small for
// any of these, over the searched window's bottom edge rather than its top.
void place_beside(QWidget* w, QWidget* searched) {
  // Placement needs both windows. Without a screen, a 1920 by 1080 area is assumed.
  if (!w || !searched) return;
  QScreen* screen = searched->screen() ? searched->screen() : QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  const QRect target = searched->frameGeometry();
  // The frame around the find window's own client area.
  const QSize frame = w->frameGeometry().size() - w->geometry().size();
  const QSize size = w->size() + frame;
  constexpr int gap = 8;
  // Tried in order: right, left, below, above, each 8 pixels from the searched window's frame. For
  // example, with a frame spanning x 100 to 899, the right candidate starts at x 908.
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
  // The fallback aligns the find window's bottom-right corner with the searched window's
  // bottom-right corner, then clamps it onto the screen. std::max keeps each clamp's upper bound
  // at or above its lower bound when the find window is larger than the screen.
  QPoint at(target.right() - size.width(), target.bottom() - size.height());
  at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - size.width())));
  at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - size.height())));
  w->move(at);
}

}  // namespace

FindWindows::FindWindows(toolkit_UI& ui) : ui_(ui) {}

// Created on first use. At that point the hook that toolkit_UI calls when a window closes is
// pointed at destroy_find_windows_of().
FindWindows& toolkit_UI::find_windows() {
  if (!find_windows_) {
    find_windows_ = std::make_shared<FindWindows>(*this);
    close_find_windows_ = [windows = find_windows_.get()](const std::string& window_id) {
      windows->destroy_find_windows_of(window_id);
    };
  }
  return *find_windows_;
}

std::optional<std::string> FindWindows::open_find_replace_window(const std::string& parent_window_id,
                                                                const FindTarget& target, const QString& title,
                                                                const QString& find_text,
                                                                const QString& replace_text, std::string window_id) {
  // Refuses when the parent id is empty, the parent window is unknown or the text area is gone.
  if (parent_window_id.empty() || !ui_.get_window_by_id(parent_window_id) || !target.text_area) {
    QLOG_ERROR("Aborting. Unable to open find and replace window without a parent window.");
    return std::nullopt;
  }
  // The default id comes from the parent id with spaces made underscores and dots removed. For
  // example, "Transcript v1.2" gives "find_Transcript_v12".
  if (window_id.empty()) {
    QString id = QString::fromStdString(parent_window_id);
    id.replace(' ', '_');
    id.remove('.');
    window_id = "find_" + id.toStdString();
  }
  const std::string id = window_id;
  auto opened = ui_.create_or_open_window({.window_id = id,
                                       .title = title,
                                       .resizable = true,
                                       .type = "find",
                                       .close_action = [this, id] { destroy_find_replace_window(id); }});
  if (!opened) return std::nullopt;
  ui::VWindow* w = ui_.get_window_by_id(id);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* find = new FindWindow(ui_, id, parent_window_id, target, find_text, replace_text, w);
  layout->addWidget(find);
  // The window's status label is the find window's own status line.
  w->status_label = find->status();
  find_windows_[id] = find;
  // The window is fitted before it is placed, so place_beside() tests the final size.
  ui_.fit_window(id);
  place_beside(w, ui_.get_window_by_id(parent_window_id));
  QPointer<QLineEdit> entry = find->find_entry();
  // Focus goes to the find entry 100 ms later. The QPointer skips this if the entry is gone by
  // then.
  QTimer::singleShot(100, w, [entry] {
    if (entry) entry->setFocus();
  });
  return id;
}

void FindWindows::destroy_find_replace_window(const std::string& window_id) {
  if (auto it = find_windows_.find(window_id); it != find_windows_.end()) {
    // The marks come off the parent's text before the entry goes. The pointer is null if the
    // widget has already been deleted.
    if (FindWindow* f = it->second) f->clear_marks();
    find_windows_.erase(it);
  }
  ui_.destroy_window_(window_id);
}

void FindWindows::destroy_find_windows_of(const std::string& parent_window_id) {
  // Ids are collected first, because destroy_find_replace_window() erases from the map being
  // walked.
  std::vector<std::string> finds;
  for (const auto& [find_id, find] : find_windows_)
    if (find && find->parent_window_id() == parent_window_id) finds.push_back(find_id);
  for (const auto& find_id : finds) destroy_find_replace_window(find_id);
}

FindWindow* FindWindows::find_window(const std::string& window_id) const {
  auto it = find_windows_.find(window_id);
  // Returns nullptr both for an unknown id and for a find window whose widget has been deleted.
  return it == find_windows_.end() ? nullptr : it->second.data();
}

}  // namespace vantrel
