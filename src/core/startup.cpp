/*
 * Logs, framed by dashes at DEBUG level, the kernel name, release and version from uname, and the
 * C++ standard and compiler version used to build.
 */
#include "core/startup.h"

#include <sys/utsname.h>

#include <string>

#include "core/logger.h"

namespace vantrel {

void log_platform_info() {
  struct utsname u {};
  ::uname(&u);
  const std::string frame(14, '-');
  QLOG_DEBUG(frame);
  QLOG_DEBUG("Platform: {} {}", u.sysname, u.release);
  QLOG_DEBUG("Platform version: {}", u.version);
  QLOG_DEBUG("Windows version: n/a");
  QLOG_DEBUG("macOS version: n/a");
  QLOG_DEBUG("Runtime version: C++ {} (g++ {})", __cplusplus, __VERSION__);
  QLOG_DEBUG(frame);
}

}  // namespace vantrel
