/*
 * Keeps one process-wide NleState behind one function-local mutex; state() hands out a copy taken
 * under the lock, and every change, including reset_all, set_suspend_polling and clear, runs as a
 * callback through update() while that lock is held.
 */
#include "core/toolkit_ops/nle.h"

#include <mutex>

namespace vantrel {

namespace {

std::mutex& nle_mutex() {
  static std::mutex mutex;
  return mutex;
}

NleState& nle_state() {
  static NleState state;
  return state;
}

}  // namespace

NleState NLE::state() {
  std::lock_guard lock(nle_mutex());
  return nle_state();
}

void NLE::update(const std::function<void(NleState&)>& change) {
  std::lock_guard lock(nle_mutex());
  // The callback must not call state() or update(), since the mutex is not recursive and is
  // already held here.
  change(nle_state());
}

void NLE::reset_all() {
  update([](NleState& s) {
    s.current_timeline.reset();
    s.current_project.reset();
    s.current_timeline_markers.reset();
    s.current_tc.reset();
    s.current_timeline_fps.reset();
    s.current_start_tc.reset();
    s.current_bin.reset();
  });
}

bool NLE::is_connected() { return state().resolve; }

void NLE::set_suspend_polling(bool suspend) {
  update([suspend](NleState& s) { s.suspend_polling = suspend; });
}

void NLE::clear() {
  update([](NleState& s) { s = NleState(); });
}

}  // namespace vantrel
