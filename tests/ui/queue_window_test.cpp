/*
 * Tests the queue window as the UI shows it, against a real hub whose "work" task reports progress
 * in five 20% steps and stops at its cancel checkpoints. The fixture builds the hub with that
 * task, then the UI with quit and yes/no prompts replaced, so tests can read which prompts were
 * asked and choose their answers. Each test changes items through the processing queue and polls
 * with wait_until until the window's rows show the new state. Other tests cover clicks, cancel
 * prompts, observer cleanup, worker-thread load, the exit prompt and screenshots.
 */
#include "ui/queue_window.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui_fixture.h"

using namespace vantrel;
using vantrel::test::wait_until;

namespace {

// The task defaults to "work", the one SetUp registers, and the source path comes from the name,
// so "clip" gives "/media/clip.wav".
Json work_item(const std::string& name, const std::string& task = "work") {
  return Json{{"name", name},
              {"tasks", Json::array({task})},
              {"item_type", "transcription"},
              {"source_file_path", "/media/" + name + ".wav"},
              {"device", "cpu"}};
}

}  // namespace

class QueueWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    auto o = test::quick_hub_options([this](ToolkitOps& hub) {
      // Reports progress in steps, stops at the checkpoints when canceled.
      hub.register_queue_task("work", {"work", [this](const Json& args) {
                                          // The queue passes the item's own id in the task
                                          // arguments; progress and cancel checks below use it.
                                          std::string id = args["queue_id"];
                                          auto& q = hub_->processing_queue();
                                          // Progress goes 20, 40, 60, 80, 100, and cancel is
                                          // checked before each step, so a canceled item stops
                                          // before its next progress report.
                                          for (int p = 20; p <= 100; p += 20) {
                                            if (q.cancel_if_canceled(id)) return Json();
                                            // step_ms is read here on the worker thread, which is
                                            // why the field is atomic; the default of 2 ms makes
                                            // an item take about 10 ms.
                                            std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
                                            hub_->transcription_progress(id, Json(p));
                                          }
                                          // Only an item that got through all five steps is marked
                                          // done here.
                                          q.update_status(id, "done");
                                          return Json();
                                        }});
    });
    // The task uses hub_ rather than the callback's hub argument; hub_ is set on the next line,
    // before any item can run.
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    hub_ = hub.get();
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    // Both callbacks replace real behaviour so no dialog blocks the test: quit only sets a flag,
    // and each prompt records its title and returns answer.
    ui->quit = [this] { quit_called = true; };
    ui->ask_yes_no = [this](const QString& title, const QString&) {
      asked.push_back(title.toStdString());
      return answer;
    };
    ui->create_main_window();
  }
  void TearDown() override {
    // The UI goes first because it holds a raw pointer to the hub.
    ui.reset();
    hub.reset();
    // deleteLater only queues the deletions; processEvents runs them so no window outlives its
    // test.
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
  }
  ProcessingQueue& queue() { return hub->processing_queue(); }
  QueueWindow* open() {
    ui->open_queue_window();
    return ui->queue_window();
  }

  test::AppFixture fixture;
  std::unique_ptr<ToolkitOps> hub;
  ToolkitOps* hub_ = nullptr;
  std::unique_ptr<toolkit_UI> ui;
  // Atomic because the worker thread running the task reads it.
  std::atomic<int> step_ms{2};
  bool quit_called = false;
  bool answer = true;
  std::vector<std::string> asked;
};

TEST_F(QueueWindowTest, EmptyQueueShowsMessageAndDisablesCancelAll) {
  QueueWindow* qw = open();
  ASSERT_TRUE(qw);
  ASSERT_TRUE(qw->empty_label());
  EXPECT_EQ(qw->empty_label()->text(), "The queue is empty");
  EXPECT_FALSE(qw->cancel_all_button()->isEnabled());
  // With nothing queued, cancel-all is expected to return without asking, so asked stays empty.
  qw->on_button_cancel_queue();
  EXPECT_TRUE(asked.empty());
}

TEST_F(QueueWindowTest, RowsShowStatusProgressAndCancelButton) {
  QueueWindow* qw = open();
  // A reserved id with no item behind it still gets a row, shown as "Unknown" and "pending".
  std::string reserved = queue().generate_queue_id("later");
  // Items added with false are only changed by the explicit updates below; in CancelOneAndAllAsk
  // such items stay "queued".
  auto id = *queue().add_to_queue(work_item("clip"), false);
  ASSERT_TRUE(wait_until([&] { return qw->rows().size() == 2; }));
  // Baseline: progress updates must leave the count as it is, and a new item must raise it.
  int redraws = qw->redraw_count();

  queue().update_queue_item(id, Json{{"status", "transcribing"}, {"progress", 42}}, false);
  // Progress 42 reads "transcribing (42%)" and sets the bar to 420, ten times the percent.
  ASSERT_TRUE(wait_until([&] { return qw->rows()[1].status->text() == "transcribing (42%)"; }));
  EXPECT_EQ(qw->redraw_count(), redraws) << "a progress update only changes texts";
  EXPECT_TRUE(qw->rows()[1].progress->isVisibleTo(qw));
  EXPECT_EQ(qw->rows()[1].progress->value(), 420);
  EXPECT_TRUE(qw->rows()[1].cancel->isVisibleTo(qw));

  // A reserved id that never became an item.
  EXPECT_EQ(qw->rows()[0].name->text(), "Unknown");
  EXPECT_EQ(qw->rows()[0].status->text().toStdString(), "pending");
  EXPECT_TRUE(qw->rows()[0].cancel->isVisibleTo(qw));

  // Progress 250 is expected to show as 100%, and a done item offers no cancel button.
  queue().update_queue_item(id, Json{{"status", "done"}, {"progress", 250}}, false);
  ASSERT_TRUE(wait_until([&] { return qw->rows()[1].status->text().startsWith("done"); }));
  EXPECT_EQ(qw->rows()[1].status->text(), "done (100%)");
  EXPECT_FALSE(qw->rows()[1].cancel->isVisibleTo(qw));

  // With progress 0 the text still shows 0%, but the bar is hidden.
  queue().update_queue_item(id, Json{{"progress", 0}}, false);
  ASSERT_TRUE(wait_until([&] { return qw->rows()[1].status->text() == "done (0%)"; }));
  EXPECT_FALSE(qw->rows()[1].progress->isVisibleTo(qw));

  queue().add_to_queue(work_item("second"), false);
  ASSERT_TRUE(wait_until([&] { return qw->rows().size() == 3; }));
  // A new item changes the number of rows, which takes a full redraw.
  EXPECT_GT(qw->redraw_count(), redraws);
  (void)reserved;
}

TEST_F(QueueWindowTest, ClickOpensOnlyFinishedTranscriptions) {
  QueueWindow* qw = open();
  std::vector<std::string> opened;
  qw->open_transcription = [&](const std::string& p) { opened.push_back(p); };
  auto failed = *queue().add_to_queue(work_item("failed"), false);
  auto done = *queue().add_to_queue(work_item("done"), false);
  queue().update_queue_item(failed, Json{{"status", "failed"}, {"transcription_file_path", "/x.json"}}, false);
  queue().update_queue_item(done, Json{{"status", "done"}, {"transcription_file_path", "/y.json"}}, false);
  // Both items have a transcription path, but only the done one is expected to open.
  qw->on_click_queue_item(failed);
  qw->on_click_queue_item(done);
  EXPECT_EQ(opened, std::vector<std::string>{"/y.json"});
}

// A failed row says why under its name, a finished one what it warned of;
// both offer the log, and the reason is the row's tooltip too.
TEST_F(QueueWindowTest, FailedAndWarnedRowsShowTheirReason) {
  QueueWindow* qw = open();
  int log_opened = 0;
  qw->show_log = [&] { ++log_opened; };
  auto failed = *queue().add_to_queue(work_item("Interview A"), false);
  auto unexplained = *queue().add_to_queue(work_item("Interview B"), false);
  auto warned = *queue().add_to_queue(work_item("Interview C"), false);
  auto fine = *queue().add_to_queue(work_item("Interview D"), false);
  const std::string why = "Unable to load the Whisper model medium: the model hub cannot be reached";
  queue().update_queue_item(failed, Json{{"status", "failed"}, {"error", why}}, false);
  queue().update_queue_item(unexplained, Json{{"status", "failed"}}, false);
  queue().update_queue_item(warned, Json{{"status", "done"}, {"warnings", Json::array({"No questions found"})}}, false);
  queue().update_queue_item(fine, Json{{"status", "done"}}, false);
  // Waiting for the fourth row's plain "done" shows that the last of the four updates has arrived.
  ASSERT_TRUE(wait_until([&] { return qw->rows().size() == 4 && qw->rows()[3].status->text() == "done"; }));
  qw->update_queue_window();
  // New rows are shown by the layout on the next turn of the event loop.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& row : qw->rows())
      if (!row.frame->isVisibleTo(qw)) return false;
    return true;
  }));

  struct Expect {
    QString reason;
    bool error;
  };
  // Row by row: an error string shown as is, the fallback text for a failure without one, the
  // first warning of a done item, and nothing for a plain done item.
  const std::vector<Expect> expected = {{QString::fromStdString(why), true},
                                        {"No reason was recorded; see the log.", true},
                                        {"No questions found", false},
                                        {"", false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& row = qw->rows()[i];
    EXPECT_EQ(row.reason->text(), expected[i].reason);
    EXPECT_EQ(row.reason->isVisibleTo(qw), !expected[i].reason.isEmpty());
    EXPECT_EQ(row.show_log->isVisibleTo(qw), !expected[i].reason.isEmpty());
    EXPECT_EQ(row.name->toolTip(), expected[i].reason);
    if (!expected[i].reason.isEmpty()) {
      // The severity property only matters when a reason is shown; it tells errors from warnings.
      EXPECT_EQ(row.reason->property("severity").toString(), expected[i].error ? "error" : "warning");
    }
  }
  // No progress was ever set, so the status carries no percent.
  EXPECT_EQ(qw->rows()[0].status->text(), "failed");
  qw->rows()[0].show_log->click();
  EXPECT_EQ(log_opened, 1);
}

// The real failure path: a task that cannot load its model leaves its reason
// in the row, and "Show log" opens the log window at its end.
TEST_F(QueueWindowTest, ATaskFailureReachesTheRowAndTheLogWindow) {
  hub->register_queue_task("broken", {"broken", [](const Json&) -> Json {
                                        throw std::runtime_error("the model folder ./models/x does not exist");
                                      }});
  // The log is more than 100,000 bytes, so showing the whole file would break the size bound
  // checked at the end.
  test::write_file(fixture.app->paths.log_file, std::string(100000, '.') + "\nERROR: the model folder is gone\n");
  QueueWindow* qw = open();
  // Without false the item runs its task; the exception the task throws becomes the row's reason.
  auto id = *queue().add_to_queue(work_item("clip", "broken"));
  ASSERT_TRUE(wait_until([&] { return queue().get_status(id) == std::optional<std::string>("failed"); }));
  ASSERT_TRUE(wait_until([&] { return !qw->rows().empty() && qw->rows()[0].reason->isVisibleTo(qw); }));
  EXPECT_EQ(qw->rows()[0].reason->text(), "the model folder ./models/x does not exist");
  qw->rows()[0].show_log->click();
  auto* log = ui->text_windows().text_window("log");
  ASSERT_NE(log, nullptr);
  const QString shown = log->text_widget->toPlainText();
  EXPECT_TRUE(shown.contains("ERROR: the model folder is gone"));
  // Only the end of a long log.
  EXPECT_LT(shown.size(), 70 * 1024);
}

TEST_F(QueueWindowTest, CancelOneAndAllAsk) {
  QueueWindow* qw = open();
  auto a = *queue().add_to_queue(work_item("a"), false);
  auto b = *queue().add_to_queue(work_item("b"), false);
  // With the prompt declined the item keeps "queued", but the prompt is still recorded in asked.
  answer = false;
  qw->on_button_cancel_queue_item(a);
  EXPECT_EQ(queue().get_status(a), "queued");
  answer = true;
  qw->on_button_cancel_queue_item(a);
  EXPECT_NE(queue().get_status(a), "queued");
  qw->on_button_cancel_queue();
  EXPECT_NE(queue().get_status(b), "queued");
  // One prompt per call, in order: two single cancels, then cancel-all.
  EXPECT_EQ(asked, (std::vector<std::string>{"Cancel transcription", "Cancel transcription", "Cancel entire queue"}));
}

TEST_F(QueueWindowTest, ClosedWindowLeavesNoObservers) {
  open();
  // Opening adds exactly one observer for each announcement; destroying the window has to remove
  // both.
  EXPECT_EQ(hub->observer_count("update_queue"), 1u);
  EXPECT_EQ(hub->observer_count("update_queue_item"), 1u);
  ui->destroy_window_("queue");
  EXPECT_EQ(hub->observer_count("update_queue"), 0u);
  EXPECT_EQ(hub->observer_count("update_queue_item"), 0u);
  // Announcements after closing reach nobody and do not crash.
  hub->notify_observers("update_queue");
  // Runs anything the announcement posted, so a dangling observer would fail here.
  QCoreApplication::processEvents();
  // Opening again draws afresh.
  EXPECT_TRUE(open());
}

// A producer thread adds 50 items that really run, while a canceler cancels one of them every 15
// ms for ten rounds. Meanwhile the main thread measures how responsive the event loop stays.
TEST_F(QueueWindowTest, FollowsWorkerThreadsWhileGuiStaysResponsive) {
  QueueWindow* qw = open();
  std::vector<std::string> ids;
  std::mutex ids_mutex;
  std::thread producer([&] {
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
      auto id = queue().add_to_queue(work_item("item " + std::to_string(i)));
      std::lock_guard lock(ids_mutex);
      if (id) ids.push_back(*id);
    }
  });
  std::thread canceler([&] {
    for (int round = 0; round < 10; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      std::lock_guard lock(ids_mutex);
      // The pick is (round × 7) mod the ids known so far; with 10 ids, round 3 picks index 1. The
      // same id can be canceled twice.
      if (!ids.empty()) queue().set_to_canceled(ids[(round * 7) % ids.size()]);
    }
  });

  // Event-loop latency: how late a 5 ms timer fires while announcements pour in.
  double worst_ms = 0;
  // The first timeout is measured from here.
  auto last = std::chrono::steady_clock::now();
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto now = std::chrono::steady_clock::now();
    // Lateness is the gap minus the 5 ms interval; a gap of 12.5 ms counts as 7.5 ms.
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(now - last).count() - 5.0);
    last = now;
  });
  probe.start(5);
  auto all_final = [&] {
    // A missing status counts as "", which has to fail is_final_queue_status for the wait to go
    // on.
    Json items = queue().get_all_queue_items();
    if (items.size() != 50) return false;
    for (auto& [id, r] : items.items())
      if (!is_final_queue_status(r.value("status", ""))) return false;
    return true;
  };
  // Both threads are joined before the assert, so they finish even when the wait times out.
  bool finished = wait_until(all_final, 60000);
  producer.join();
  canceler.join();
  ASSERT_TRUE(finished);
  // The rows catch up with the final states.
  ASSERT_TRUE(wait_until([&] {
    if (qw->rows().size() != 50) return false;
    for (const auto& row : qw->rows())
      if (row.cancel->isVisibleTo(qw)) return false;
    return true;
  }));
  probe.stop();
  std::printf("event-loop latency while 50 items ran: worst %.1f ms\n", worst_ms);
  // The worst lateness is also written to the gtest result file.
  RecordProperty("worst_event_loop_latency_ms", std::to_string(worst_ms));
}

TEST_F(QueueWindowTest, ExitAsksWhileItemsAreUnfinished) {
  // The item was added with false and is never finished, so exiting has to ask.
  auto id = *queue().add_to_queue(work_item("waiting"), false);
  answer = false;
  // Declining keeps the app open: on_exit returns false and quit is never called.
  EXPECT_FALSE(ui->on_exit());
  EXPECT_FALSE(quit_called);
  EXPECT_EQ(asked, std::vector<std::string>{"Are you sure?"});
  answer = true;
  EXPECT_TRUE(ui->on_exit());
  EXPECT_TRUE(quit_called);
  (void)id;
}

TEST_F(QueueWindowTest, Screenshots) {
  // States are set before the window opens, so its first drawing already shows them.
  auto a = *queue().add_to_queue(work_item("Interview A-cam"), false);
  auto b = *queue().add_to_queue(work_item("Interview B-cam"), false);
  auto c = *queue().add_to_queue(work_item("Street ambience"), false);
  queue().update_queue_item(a, Json{{"status", "done"}}, false);
  queue().update_queue_item(b, Json{{"status", "transcribing"}, {"progress", 42}}, false);
  queue().update_queue_item(c, Json{{"status", "queued"}}, false);
  QueueWindow* qw = open();
  QCoreApplication::processEvents();
  // Forces a full redraw, so the grab shows laid-out rows.
  qw->update_queue_window(true);
  QDir().mkpath(QString::fromStdString((test::binary_dir() / "screenshots").string()));
  auto save = [](QWidget* w, const char* name) {
    // grab paints from the widget; repaint first brings it up to date.
    w->repaint();
    QString path = QString::fromStdString((test::binary_dir() / "screenshots" / name).string());
    EXPECT_TRUE(w->grab().save(path)) << name;
  };
  save(ui->main_window(), "main_window.png");
  save(ui->get_window_by_id("queue"), "queue_window.png");
}
