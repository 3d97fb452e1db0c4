/*
 * Checks a shown window for controls that its size cuts off and for form fields that do not line
 * up. fit_faults walks every child widget, skipping those a compound control lays out itself. It
 * compares each widget's geometry with its parent's room, text controls with their minimum size,
 * tab bars with their size hint, and scroll areas with their sideways range. It then groups form
 * rows by page and reports pages whose fields start at more than one x. widget_name labels each
 * fault line and fault_lines joins them for a failure message.
 */
#pragma once

// Finds the controls of a window that its size cuts off.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QWidget>

#include <map>
#include <string>
#include <vector>

namespace vantrel::test {

// Class name, then "#objectName" if set, then button text, the first 40 characters of label text,
// or a combo's current text in brackets; a QPushButton named ok showing OK gives QPushButton#ok
// "OK".
inline QString widget_name(const QWidget* w) {
  QString d = w->metaObject()->className();
  if (!w->objectName().isEmpty()) d += "#" + w->objectName();
  if (auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->text().isEmpty()) d += " \"" + b->text() + "\"";
  if (auto* l = qobject_cast<const QLabel*>(w); l && !l->text().isEmpty()) d += " \"" + l->text().left(40) + "\"";
  if (auto* c = qobject_cast<const QComboBox*>(w)) d += " [" + c->currentText() + "]";
  return d;
}

// The inner parts of compound controls are laid out by the control itself.
inline bool inside_compound_control(const QWidget* w, const QWidget* window) {
  // The walk stops at the window, so the window itself never counts as a compound control.
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
    if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p) ||
        qobject_cast<const QTabBar*>(p) || qobject_cast<const QScrollBar*>(p) || qobject_cast<const QLineEdit*>(p))
      return true;
  return false;
}

// Returns the area only when the widget is its viewport, not some other child such as a scroll bar
// container.
inline const QAbstractScrollArea* scroll_area_of_viewport(const QWidget* viewport) {
  auto* area = viewport ? qobject_cast<const QAbstractScrollArea*>(viewport->parentWidget()) : nullptr;
  return area && area->viewport() == viewport ? area : nullptr;
}

// The page a form belongs to: the content of its scroll area or tab, else the window.
inline const QWidget* page_of(const QWidget* w, const QWidget* window) {
  // Tab pages count because QTabWidget keeps its pages in a QStackedWidget.
  for (const QWidget* p = w; p && p != window; p = p->parentWidget()) {
    if (scroll_area_of_viewport(p->parentWidget())) return p;
    if (qobject_cast<const QStackedWidget*>(p->parentWidget())) return p;
  }
  return window;
}

// Every fault of the window as it is shown now, one line each.
inline std::vector<std::string> fit_faults(QWidget* window) {
  std::vector<std::string> faults;
  auto fault = [&](const QWidget* w, const QString& what) {
    faults.push_back((widget_name(w) + ": " + what).toStdString());
  };
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // Separate windows, hidden widgets and inner parts of compound controls are skipped.
    if (w->isWindow() || !w->isVisibleTo(window) || inside_compound_control(w, window)) continue;
    if (qobject_cast<QMenuBar*>(w)) continue;
    QWidget* parent = w->parentWidget();
    if (qobject_cast<QAbstractScrollArea*>(parent)) continue;  // viewport and scroll bar frames
    // Content inside a scroll view is checked for width only; its height is not compared with the
    // view.
    if (scroll_area_of_viewport(parent)) {
      if (w->width() > parent->width())
        fault(w, QString("%1 px wide in a %2 px view").arg(w->width()).arg(parent->width()));
    } else {
      // contentsRect leaves out the parent's contents margins when a layout places the child.
      const QRect room = parent->layout() ? parent->contentsRect() : parent->rect();
      if (!room.contains(w->geometry()))
        fault(w, QString("at %1,%2 %3x%4 outside its parent's %5x%6")
                     .arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height()).arg(room.width()).arg(room.height()));
    }
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QLabel*>(w)) {
      const QSize need = w->minimumSizeHint();
      auto* label = qobject_cast<QLabel*>(w);
      // A word-wrapped label needs the height its text takes at its current width, which can
      // exceed the hint's one-line height.
      const int need_height = label && label->wordWrap() ? label->heightForWidth(w->width()) : need.height();
      if (w->width() < need.width() || w->height() < need_height)
        fault(w, QString("%1x%2, needs %3x%4").arg(w->width()).arg(w->height()).arg(need.width()).arg(need_height));
    }
    if (auto* tabs = qobject_cast<QTabBar*>(w); tabs && tabs->sizeHint().width() > tabs->width())
      fault(w, QString("tabs need %1 px, have %2").arg(tabs->sizeHint().width()).arg(tabs->width()));
    // A horizontal range above zero means the content is wider than the view.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w); area && area->horizontalScrollBar()->maximum() > 0)
      fault(w, QString("scrolls %1 px sideways").arg(area->horizontalScrollBar()->maximum()));
  }
  // Field columns: every form row of a page starts its field at the same x.
  std::map<const QWidget*, std::map<int, QString>> columns;
  for (QFormLayout* form : window->findChildren<QFormLayout*>()) {
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
      QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
      // Rows with no visible label widget, such as spanning rows, take no part in the check.
      if (!label || !field || !label->widget() || !label->widget()->isVisibleTo(window)) continue;
      const QWidget* anchor = label->widget();
      // The field geometry is in the coordinates of the label's parent, so that parent's offset in
      // the window is added to compare pages across nested widgets.
      const int x = field->geometry().left() + anchor->parentWidget()->mapTo(window, QPoint(0, 0)).x();
      // Keyed by x, rows at the same x collapse into one entry, so a page with two or more entries
      // has fields starting at different places.
      columns[page_of(anchor, window)][x] = widget_name(anchor);
    }
  }
  for (const auto& [page, xs] : columns) {
    if (xs.size() < 2) continue;
    QStringList seen;
    for (const auto& [x, label] : xs) seen << QString("%1 at %2").arg(label).arg(x);
    faults.push_back(("field columns differ: " + seen.join(", ")).toStdString());
  }
  return faults;
}

inline std::string fault_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Each fault begins on its own indented line, so the text can follow an assertion message
  // directly.
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

}  // namespace vantrel::test
