#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QMenuBar;
class QTextEdit;

namespace vantrel {
class UImenus;
class toolkit_UI;
}

namespace vantrel::ui {

// A top-level window of the registry. The window-manager close runs the
// window's close action instead of closing it directly.
class VWindow : public QWidget {
  Q_OBJECT
 public:
  explicit VWindow(QWidget* parent = nullptr);
  ~VWindow() override;

  std::string window_id;
  std::function<void()> close_action;
  QLabel* status_label = nullptr;
  std::chrono::steady_clock::time_point status_label_updated{};
  // Side frames of text windows; shown once something is put in them.
  QWidget* left_frame = nullptr;
  QWidget* right_frame = nullptr;
  std::map<std::string, QWidget*> side_items;
  std::function<void()> on_activated;
  // Set while the registry closes the window for real.
  bool closing = false;

  // The window's find (Ctrl+F and the Edit menu); empty when it has none.
  std::function<void()> find_action;
  // The main text of text windows and transcription windows (Edit menu).
  QPointer<QTextEdit> text_area;

  // A menu bar of the window's own, above whatever layout the window gets.
  void set_menu_bar(std::unique_ptr<UImenus> menus);
  // The program's menus, loaded, as the window's own menu bar.
  void add_menu_bar(toolkit_UI& ui);
  UImenus* menus() const { return menus_.get(); }
  QMenuBar* menu_bar() const;

  // Called after the user moved or resized the window (not while it is built).
  std::function<void(const QRect& geometry)> on_geometry_changed;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void place_menu_bar();
  void geometry_changed();
  std::unique_ptr<UImenus> menus_;
  class QTimer* geometry_timer_ = nullptr;
};

}  // namespace vantrel::ui
