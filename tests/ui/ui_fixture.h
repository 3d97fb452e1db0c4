#pragma once

#include <QApplication>

#include <memory>

#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "test_support.h"
#include "ui/toolkit_ui.h"

namespace vantrel::test {

// A QApplication for the whole test program (offscreen platform).
inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A settings object in a temporary home.
struct AppFixture {
  TempDir home;
  std::unique_ptr<Vantrel> app;
  AppFixture() {
    Vantrel::Options o;
    o.paths = compute_app_paths(home.path() / "program", home.path());
    std::filesystem::create_directories(o.paths.user_data_dir);
    app = std::make_unique<Vantrel>(o);
  }
};

// Hub options for tests: no Resolve, no pauses, the given task operations.
inline ToolkitOps::Options quick_hub_options(std::function<void(ToolkitOps&)> register_tasks) {
  ToolkitOps::Options o;
  o.noresolve = true;
  o.ingest_pause = o.queue_add_pause = o.queue_task_end_pause = std::chrono::milliseconds(0);
  o.register_queue_tasks = std::move(register_tasks);
  return o;
}

// Runs the event loop until pred holds or the time is up.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace vantrel::test
