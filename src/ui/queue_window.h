#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QScrollArea;

namespace vantrel {

class toolkit_UI;
class ProcessingQueue;

// Contents of the "queue" window: a row per item of the queue's history.
class QueueWindow : public QWidget {
  Q_OBJECT
 public:
  struct Row {
    std::string queue_id;
    QWidget* frame = nullptr;
    QLabel* name = nullptr;
    QLabel* status = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* cancel = nullptr;
    // Why a failed item failed, or what a finished one warned of.
    QLabel* reason = nullptr;
    QPushButton* show_log = nullptr;
  };

  QueueWindow(toolkit_UI* ui, ProcessingQueue* queue, QWidget* parent);

  void update_queue_window(bool force_redraw = false);
  void draw_queue_list(const Json& items);
  void on_button_cancel_queue_item(const std::string& queue_id);
  void on_button_cancel_queue();
  void on_click_queue_item(const std::string& queue_id);

  const std::vector<Row>& rows() const { return rows_; }
  QLabel* empty_label() const { return empty_label_; }
  QPushButton* cancel_all_button() const { return cancel_all_; }
  int redraw_count() const { return redraws_; }
  // At least 600 pixels, and as wide as the widest row.
  QSize sizeHint() const override;

  // What a click on a finished item opens; set by the windows that exist.
  std::function<void(const std::string& transcription_file_path)> open_transcription;
  std::function<void(const Json& search_file_paths)> open_search;
  // Opens the program's log where the whole story of a failure is.
  std::function<void()> show_log;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  toolkit_UI* ui_;
  ProcessingQueue* queue_;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* empty_label_ = nullptr;
  QPushButton* cancel_all_ = nullptr;
  std::vector<Row> rows_;
  bool drawn_ = false;
  int redraws_ = 0;
};

}  // namespace vantrel
