/*
 * Shows the processing queue's records as rows in a scrolling list with a "Cancel all" footer.
 * update_queue_window takes a copy of every record, has draw_queue_list build or rebuild the row
 * widgets when forced, on first draw or when the count changes, then refreshes each row's name,
 * status, cancel button, reason line and progress bar in record order. Clicks on a row's frame,
 * name or status pass through eventFilter to on_click_queue_item, which hands finished work to the
 * open_transcription or open_search callbacks. Both cancel paths ask yes or no before marking
 * items canceled, and then redraw.
 */
#include "ui/queue_window.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>

#include <algorithm>
#include <cmath>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include "core/logger.h"
#include "core/toolkit_ops/processing_queue.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

namespace {

// These statuses hide a row's cancel button, and "Cancel all" skips them; "canceling" counts as
// stopped, so an item already being canceled is not canceled again.
bool is_stopped(const std::string& status) {
  return status == "canceling" || status == "canceled" || status == "done" || status == "failed";
}

// A string comes back as it is, and any other non-null value as its JSON text (42 gives "42"); a
// missing key or null gives an empty string.
std::string text_field(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Progress as a number; absent when the record has none (or an empty one).
std::optional<double> progress_of(const Json& item) {
  auto it = item.find("progress");
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    // std::stod reads a leading number, so "12.5" gives 12.5 and "12%" gives 12; text with no
    // leading number throws and is treated as no progress.
    try {
      return std::stod(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The second line of a row: the failure's reason, or the warnings of work
// that finished; empty for everything else.
struct Reason {
  QString text;
  bool error = false;
};

Reason reason_of(const Json& item, const std::string& status) {
  Reason reason;
  // A failure always shows a line, even with no recorded error, and it replaces any warnings.
  if (status == "failed") {
    std::string error = text_field(item, "error");
    reason.error = true;
    reason.text = QString::fromStdString(error.empty() ? "No reason was recorded; see the log." : error);
    return reason;
  }
  auto warnings = item.find("warnings");
  // Non-string warnings are dropped: ["low audio", 3] shows only "low audio", and if none are
  // strings the text stays empty and the line stays hidden.
  if (warnings != item.end() && warnings->is_array() && !warnings->empty()) {
    QStringList lines;
    for (const auto& w : *warnings)
      if (w.is_string()) lines << QString::fromStdString(w.get<std::string>());
    reason.text = lines.join("\n");
  }
  return reason;
}

// Whole values lose their decimals (50.0 gives "50"), while others keep them (12.5 gives "12.5").
QString progress_text(double p) {
  double whole;
  return std::modf(p, &whole) == 0.0 ? QString::number(static_cast<long long>(p)) : QString::number(p);
}

}  // namespace

QueueWindow::QueueWindow(toolkit_UI* ui, ProcessingQueue* queue, QWidget* parent)
    : QWidget(parent), ui_(ui), queue_(queue) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  list_ = new QWidget(scroll_);
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setAlignment(Qt::AlignTop);
  scroll_->setWidget(list_);
  layout->addWidget(scroll_, 1);

  auto* footer = new QWidget(this);
  auto* footer_layout = new QHBoxLayout(footer);
  footer_layout->setContentsMargins(ui::layout::kFormEntryPad, ui::layout::kFormEntryPad, ui::layout::kFormEntryPad,
                                    ui::layout::kFormEntryPad);
  footer_layout->addStretch(1);
  cancel_all_ = new QPushButton("Cancel all", footer);
  connect(cancel_all_, &QPushButton::clicked, this, [this] { on_button_cancel_queue(); });
  footer_layout->addWidget(cancel_all_);
  layout->addWidget(footer);
  setMinimumWidth(600);
}

void QueueWindow::update_queue_window(bool force_redraw) {
  if (!queue_) return;
  // A consistent copy of every record, in history order.
  Json items = queue_->get_all_queue_items();
  // When the count is unchanged, the existing rows are refilled in place; otherwise
  // draw_queue_list matches rows to ids first.
  if (force_redraw || !drawn_ || items.size() != rows_.size()) draw_queue_list(items);

  size_t i = 0;
  for (auto& [queue_id, record] : items.items()) {
    // Guards against more records than rows.
    if (i >= rows_.size()) break;
    Row& row = rows_[i++];
    std::string name = text_field(record, "name");
    if (name.empty()) {
      name = "Unknown";
      // A missing name is written back into the record as "Unknown", so later reads find it set.
      queue_->modify_queue_item(queue_id, [](Json& r) { r["name"] = "Unknown"; }, false);
    }
    std::string status = text_field(record, "status");
    if (!record.contains("status") || record["status"].is_null())
      queue_->modify_queue_item(queue_id, [](Json& r) { r["status"] = ""; }, false);
    std::optional<double> progress = progress_of(record);
    // Values above 100 are clamped both on screen and in the record: 130 becomes 100.
    if (progress && *progress > 100) {
      progress = 100;
      queue_->modify_queue_item(queue_id, [](Json& r) { r["progress"] = 100; }, false);
    }
    QString status_text = QString::fromStdString(status);
    // For example, status "transcribing" with progress 42 shows "transcribing (42%)".
    if (progress) status_text += " (" + progress_text(*progress) + "%)";
    row.name->setText(QString::fromStdString(name));
    row.status->setText(status_text);
    row.cancel->setVisible(!is_stopped(status));
    const Reason reason = reason_of(record, status);
    row.reason->setText(reason.text);
    row.reason->setToolTip(reason.text);
    const QString severity = reason.error ? "error" : "warning";
    // The severity property caches the colour that was last applied, so the style sheet is only
    // reset when a row turns between error and warning.
    if (row.reason->property("severity").toString() != severity) {
      row.reason->setProperty("severity", severity);
      row.reason->setStyleSheet(reason.error ? "color: #ff6b6b;" : "color: #e0b050;");
    }
    row.reason->setVisible(!reason.text.isEmpty());
    row.show_log->setVisible(!reason.text.isEmpty());
    row.name->setToolTip(reason.text);
    row.status->setToolTip(reason.text);
    // The bar counts tenths of a percent, so 42.5 becomes 425; zero or missing progress hides the
    // bar.
    if (progress && *progress != 0) {
      row.progress->setValue(static_cast<int>(std::lround(*progress * 10)));
      row.progress->show();
    } else {
      row.progress->setValue(0);
      row.progress->hide();
    }
  }
}

void QueueWindow::draw_queue_list(const Json& items) {
  ++redraws_;
  drawn_ = true;
  if (empty_label_) {
    empty_label_->deleteLater();
    empty_label_ = nullptr;
  }
  // Rows of ids that still stand in the same place are kept as they are;
  // rebuilding hundreds of widgets per announcement would stall the GUI.
  std::vector<std::string> ids;
  for (auto& [queue_id, record] : items.items()) ids.push_back(queue_id);
  size_t keep = 0;
  while (keep < rows_.size() && keep < ids.size() && rows_[keep].queue_id == ids[keep]) ++keep;
  // deleteLater defers destruction until control returns to the event loop, after any handler that
  // is running.
  for (size_t i = keep; i < rows_.size(); ++i) rows_[i].frame->deleteLater();
  rows_.resize(keep);

  // The label replaces the rows and "Cancel all" is disabled until items return.
  if (items.empty()) {
    empty_label_ = new QLabel("The queue is empty", list_);
    empty_label_->setAlignment(Qt::AlignCenter);
    list_layout_->addWidget(empty_label_);
    cancel_all_->setEnabled(false);
    return;
  }
  for (size_t i = keep; i < ids.size(); ++i) {
    Row row;
    row.queue_id = ids[i];
    row.frame = new QFrame(list_);
    row.frame->setObjectName("list_item");
    auto* grid = new QGridLayout(row.frame);
    grid->setContentsMargins(ui::layout::kFormPadX, ui::layout::kFormPadY, ui::layout::kFormPadX,
                             ui::layout::kFormPadY);
    row.name = new QLabel(row.frame);
    row.status = new QLabel(row.frame);
    row.status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row.progress = new QProgressBar(row.frame);
    // 0 to 1000 matches the tenfold scaling applied in update_queue_window.
    row.progress->setRange(0, 1000);
    row.progress->setTextVisible(false);
    row.progress->setFixedHeight(5);
    row.progress->hide();
    row.cancel = new QPushButton("x", row.frame);
    // The button is as wide as the "x" glyph plus 20 px.
    row.cancel->setFixedSize(row.cancel->fontMetrics().horizontalAdvance("x") + 20, 26);
    row.cancel->setStyleSheet("padding: 0px;");
    grid->addWidget(row.name, 0, 0);
    grid->setColumnStretch(0, 1);
    grid->addWidget(row.status, 0, 1);
    grid->addWidget(row.cancel, 0, 2, Qt::AlignRight);
    row.reason = new QLabel(row.frame);
    row.reason->setWordWrap(true);
    row.reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row.reason->hide();
    row.show_log = new QPushButton("Show log", row.frame);
    row.show_log->hide();
    connect(row.show_log, &QPushButton::clicked, this, [this] {
      if (show_log) show_log();
    });
    grid->addWidget(row.reason, 1, 0, 1, 2);
    grid->addWidget(row.show_log, 1, 2, Qt::AlignRight | Qt::AlignTop);
    grid->addWidget(row.progress, 2, 0, 1, 3);
    grid->setVerticalSpacing(4);
    // A copy of the id is captured, so the handler does not depend on the local ids vector.
    std::string id = ids[i];
    connect(row.cancel, &QPushButton::clicked, this, [this, id] { on_button_cancel_queue_item(id); });
    // The property marks these widgets for eventFilter, which turns their mouse release into a
    // click on the item.
    for (QWidget* w : {row.frame, static_cast<QWidget*>(row.name), static_cast<QWidget*>(row.status)}) {
      w->setProperty("queue_id", QString::fromStdString(id));
      w->installEventFilter(this);
    }
    list_layout_->addWidget(row.frame);
    rows_.push_back(row);
  }
  cancel_all_->setEnabled(true);
  QWidget* top = window();
  int needed = list_->sizeHint().height() + 50;
  // The window only grows in height, and only when the list is taller than it; it then becomes the
  // list height plus 50.
  if (top && list_->sizeHint().height() > top->height()) top->resize(top->width(), needed);
  updateGeometry();
  // Rows that came wider than the window widen it, so no row scrolls
  // sideways; measured once shown, as new rows count only from then.
  QTimer::singleShot(0, this, [this] {
    QWidget* top = window();
    const int more = sizeHint().width() - width();
    if (!top || !top->isVisible() || more <= 0) return;
    const QScreen* screen = top->screen();
    // Growth is capped at the screen's available width; with no screen, the whole shortfall is
    // used.
    const int room = screen ? screen->availableGeometry().width() : top->width() + more;
    top->resize(std::min(top->width() + more, room), top->height());
  });
}

QSize QueueWindow::sizeHint() const {
  QSize hint = QWidget::sizeHint();
  // The rows' minimum width plus the scroll area's frame on both sides and a vertical scrollbar,
  // so rows fit without horizontal scrolling; never less than 600.
  const int rows = list_->minimumSizeHint().width() + 2 * scroll_->frameWidth() +
                   scroll_->verticalScrollBar()->sizeHint().width();
  hint.setWidth(std::max({hint.width(), rows, 600}));
  return hint;
}

bool QueueWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    QVariant id = watched->property("queue_id");
    // Only widgets tagged in draw_queue_list act on the release, and for them the event is
    // consumed.
    if (id.isValid()) {
      on_click_queue_item(id.toString().toStdString());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void QueueWindow::on_button_cancel_queue_item(const std::string& queue_id) {
  // An item that is no longer in the queue is not asked about.
  if (queue_->get_item(queue_id) &&
      ui_->ask_yes_no("Cancel transcription", "Are you sure you want to cancel this item?"))
    queue_->set_to_canceled(queue_id);
  // The window redraws whether the user confirmed or declined.
  update_queue_window();
}

void QueueWindow::on_button_cancel_queue() {
  Json items = queue_->get_all_queue_items();
  if (items.empty()) return;
  if (ui_->ask_yes_no("Cancel entire queue", "Are you sure you want to cancel all the items from queue?")) {
    // Works from a single copy, so only items that were unstopped when it was taken are canceled.
    for (auto& [queue_id, record] : items.items())
      if (!is_stopped(text_field(record, "status"))) queue_->set_to_canceled(queue_id);
  }
  update_queue_window();
}

void QueueWindow::on_click_queue_item(const std::string& queue_id) {
  auto item = queue_->get_item(queue_id);
  if (!item) return;
  std::string status = text_field(*item, "status");
  // Clicks on unfinished items do nothing but log the status.
  if (status != "done") {
    QLOG_DEBUG("Queue item is not done yet. Status: {}", status);
    return;
  }
  std::string type = text_field(*item, "item_type");
  // A transcription needs a string path; a search passes its stored paths value as it is.
  if (type == "transcription" && item->contains("transcription_file_path") &&
      (*item)["transcription_file_path"].is_string()) {
    if (open_transcription) open_transcription((*item)["transcription_file_path"].get<std::string>());
  } else if (type == "search" && item->contains("search_file_paths")) {
    if (open_search) open_search((*item)["search_file_paths"]);
  }
}

}  // namespace vantrel
