#pragma once

#include <QLabel>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace vantrel::ui {

// A top-level window of the registry. The window-manager close runs the
// window's close action instead of closing it directly.
class VWindow : public QWidget {
  Q_OBJECT
 public:
  explicit VWindow(QWidget* parent = nullptr);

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

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace vantrel::ui
