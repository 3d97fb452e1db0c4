/*
 * Runs a Monitor's loop on its own thread. Each round takes a copy of the condition callback
 * (waiting for it if needed) and calls it. When the condition holds, the thread waits for the done
 * callback and calls it; otherwise it sleeps for timer seconds. One mutex guards all mutable
 * state, and one condition variable wakes both wait() callers and the thread itself on stop,
 * callback changes and state changes. The thread always ends in done, failed (a callback missing
 * past its deadline, or an exception) or stopped.
 */
#include "core/toolkit_ops/monitor.h"

#include <utility>

#include "core/logger.h"

namespace vantrel {

namespace {
// How often a missing-callback wait wakes to check the deadline again.
constexpr std::chrono::seconds kCallablePoll{1};
}

Monitor::Monitor(DoneCallback done_callback, ConditionCallback condition_callback, int timer)
    : done_callback_(std::move(done_callback)),
      condition_callback_(std::move(condition_callback)),
      timer_(timer < 1 ? 1 : timer),
      created_(std::chrono::steady_clock::now()),
      thread_([this] { run(); }) {}

// Stopping first wakes a thread that is sleeping or waiting for a callback, so the join does not
// wait out the timer.
Monitor::~Monitor() {
  stop();
  if (!thread_.joinable()) return;
  // A done callback that drops its own monitor cannot wait for itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void Monitor::add_done_callback(DoneCallback callback) {
  {
    std::lock_guard lock(mutex_);
    done_callback_ = std::move(callback);
  }
  changed_.notify_all();
}

void Monitor::add_condition_callback(ConditionCallback callback) {
  {
    std::lock_guard lock(mutex_);
    condition_callback_ = std::move(callback);
  }
  changed_.notify_all();
}

bool Monitor::monitoring() const {
  std::lock_guard lock(mutex_);
  return monitoring_;
}

Monitor::State Monitor::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string Monitor::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// The predicate guards against spurious wakeups; finished is true for done, failed and stopped.
bool Monitor::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto finished = [this] { return state_ != State::watching; };
  if (!timeout) {
    changed_.wait(lock, finished);
    return true;
  }
  return changed_.wait_for(lock, *timeout, finished);
}

void Monitor::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  changed_.notify_all();
}

void Monitor::finish(State state, std::string error) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

// Both limits count from the monitor's creation.
template <typename Callback>
std::optional<Callback> Monitor::wait_for_callable(const Callback& slot, const char* what) {
  std::unique_lock lock(mutex_);
  while (!slot) {
    if (stop_requested_) return std::nullopt;
    // The deadline counts from creation, so a done callback that is missing when the condition
    // first holds at 5 s fails at once.
    if (std::chrono::steady_clock::now() - created_ > kCallbackWait) {
      std::string message = std::string("The ") + what + " function is not callable after 2 seconds.";
      lock.unlock();
      QLOG_ERROR("{}", message);
      finish(State::failed, message);
      return std::nullopt;
    }
    changed_.wait_for(lock, kCallablePoll, [&] { return stop_requested_ || static_cast<bool>(slot); });
  }
  if (stop_requested_) return std::nullopt;
  // Returns a copy so the callback runs outside the lock while the slot can still be replaced.
  return slot;
}

bool Monitor::sleep_unless_stopped(std::chrono::seconds duration) {
  std::unique_lock lock(mutex_);
  // True when the whole duration passed without a stop request.
  return !changed_.wait_for(lock, duration, [this] { return stop_requested_; });
}

void Monitor::run() {
  try {
    for (;;) {
      auto condition = wait_for_callable(condition_callback_, "condition");
      if (!condition) break;
      if ((*condition)()) {
        auto done = wait_for_callable(done_callback_, "done");
        if (!done) break;
        (*done)();
        finish(State::done);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        monitoring_ = true;
      }
      if (!sleep_unless_stopped(std::chrono::seconds(timer_))) break;
    }
  } catch (...) {
    QLOG_EXCEPTION("Monitor callback failed");
    finish(State::failed, logging::current_exception_trace());
    return;
  }
  // A failure recorded by wait_for_callable is kept; only a still-watching monitor becomes
  // stopped.
  if (state() == State::watching) finish(State::stopped);
}

}  // namespace vantrel
