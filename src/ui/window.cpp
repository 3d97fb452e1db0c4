#include "ui/window.h"

#include <QCloseEvent>

namespace vantrel::ui {

VWindow::VWindow(QWidget* parent) : QWidget(parent, Qt::Window) {}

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

}  // namespace vantrel::ui
