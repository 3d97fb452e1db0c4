#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace vantrel {

// The last known state of the editing host, as the polling thread saw it.
struct NleState {
  bool resolve = false;  // connected: the last poll reached the host application
  std::optional<std::string> current_project;
  std::optional<Json> current_timeline;  // {name, markers, startTC, uid}
  std::optional<Json> current_timeline_markers;
  std::optional<std::string> current_tc;
  std::optional<Json> current_timeline_fps;
  std::optional<std::string> current_start_tc;
  std::optional<std::string> current_bin;
  int resolve_error = 0;
  long long resolve_poll_num = 0;
  bool suspend_polling = false;
};

// Process-wide host state. Readers take a copy; the polling thread (and the
// few operations that switch the connection) change it under one lock, so a
// reader never sees a half-written value, only one a poll old.
class NLE {
 public:
  static NleState state();
  static void update(const std::function<void(NleState&)>& change);
  // Forgets project, timeline, markers, playhead, rate, start and bin (not
  // the connection, the counters or the suspend flag).
  static void reset_all();
  static bool is_connected();
  static void set_suspend_polling(bool suspend);
  // Back to the state at start-up (tests).
  static void clear();
};

}  // namespace vantrel
