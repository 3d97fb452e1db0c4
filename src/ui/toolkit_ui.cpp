#include "ui/toolkit_ui.h"

#include <QApplication>
#include <QMainWindow>

#include "core/logger.h"
#include "core/vantrel.h"

namespace vantrel {

int run_gui(Vantrel& app, int& argc, char** argv) {
  QApplication qt_app(argc, argv);
  QApplication::setApplicationName("Vantrel");
  QMainWindow window;
  window.setWindowTitle("Vantrel");
  window.resize(400, 300);
  window.show();
  QLOG_DEBUG("Main window open.");
  return QApplication::exec();
}

}  // namespace vantrel
