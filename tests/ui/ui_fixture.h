#pragma once

#include <QApplication>

#include <memory>

#include "app_fixture.h"
#include "core/toolkit_ops/transcription.h"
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

// Drops what a window test built, in the order given (windows before the hub
// they listen to), then lets pending saves and deferred deletes finish.
template <class... Owned>
void close_ui(Owned&... owned) {
  (owned.reset(), ...);
  Transcription::set_notifier(nullptr);
  Transcription::flush_all_pending_saves();
  for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
  QCoreApplication::processEvents();
}

}  // namespace vantrel::test
