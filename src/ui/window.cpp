#include "ui/window.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QTimer>

#include "ui/menus.h"

namespace vantrel::ui {

VWindow::VWindow(QWidget* parent) : QWidget(parent, Qt::Window) {}

VWindow::~VWindow() = default;

void VWindow::closeEvent(QCloseEvent* event) {
  if (closing || !close_action) {
    event->accept();
    return;
  }
  event->ignore();
  close_action();
}

void VWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && on_activated) on_activated();
  QWidget::changeEvent(event);
}

void VWindow::mousePressEvent(QMouseEvent* event) {
  if (on_activated) on_activated();
  QWidget::mousePressEvent(event);
}

void VWindow::set_menu_bar(std::unique_ptr<UImenus> menus) {
  menus_ = std::move(menus);
  place_menu_bar();
}

void VWindow::add_menu_bar(toolkit_UI& ui) {
  auto menus = std::make_unique<UImenus>(ui, this);
  menus->load_menubar();
  set_menu_bar(std::move(menus));
}

QMenuBar* VWindow::menu_bar() const { return menus_ ? menus_->menubar() : nullptr; }

// The bar sits in the top margin, so any layout the window gets later keeps
// clear of it and counts it in the window's size.
void VWindow::place_menu_bar() {
  QMenuBar* bar = menu_bar();
  if (!bar) return;
  const int height = bar->sizeHint().height();
  QMargins m = contentsMargins();
  if (m.top() != height) setContentsMargins(m.left(), height, m.right(), m.bottom());
  bar->setGeometry(0, 0, width(), height);
  bar->raise();
}

void VWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_menu_bar();
  geometry_changed();
}

void VWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  geometry_changed();
}

// Moves and resizes come in bursts while the user drags; one report after.
void VWindow::geometry_changed() {
  if (!on_geometry_changed || closing || !isVisible()) return;
  if (!geometry_timer_) {
    geometry_timer_ = new QTimer(this);
    geometry_timer_->setSingleShot(true);
    geometry_timer_->setInterval(500);
    connect(geometry_timer_, &QTimer::timeout, this, [this] {
      if (on_geometry_changed && !closing) on_geometry_changed(geometry());
    });
  }
  geometry_timer_->start();
}

}  // namespace vantrel::ui
