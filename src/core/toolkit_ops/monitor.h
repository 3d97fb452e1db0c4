#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vantrel {

// Watches for a condition on its own thread and calls the done callback once,
// on that thread, when the condition holds. Either callback may be added after
// the monitor starts, but both must be in place within 2 seconds of its
// creation (the done callback: by the time the condition first holds, if that
// is later), or the monitor ends without calling anything.
//
// Destroying a monitor stops it and waits for its thread, so a done callback
// must not destroy its own monitor; one that touches windows must hand the work
// to the interface's event loop.
class Monitor {
 public:
  using DoneCallback = std::function<void()>;
  using ConditionCallback = std::function<bool()>;

  enum class State { watching, done, failed, stopped };

  static constexpr std::chrono::seconds kCallbackWait{2};

  // timer: whole seconds between checks of an unmet condition (1 when below 1).
  Monitor(DoneCallback done_callback, ConditionCallback condition_callback, int timer = 1);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Set or replace a callback of a running monitor.
  void add_done_callback(DoneCallback callback);
  void add_condition_callback(ConditionCallback callback);

  int timer() const { return timer_; }
  // True once a check found the condition unmet.
  bool monitoring() const;
  State state() const;
  // Why the monitor failed; empty otherwise.
  std::string error() const;

  // Waits until the monitor's thread has finished its work; false on timeout.
  bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Ends the watching early; the done callback is not called afterwards.
  void stop();

 private:
  template <typename Callback>
  std::optional<Callback> wait_for_callable(const Callback& slot, const char* what);
  bool sleep_unless_stopped(std::chrono::seconds duration);
  void finish(State state, std::string error = {});
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  DoneCallback done_callback_;
  ConditionCallback condition_callback_;
  const int timer_;
  const std::chrono::steady_clock::time_point created_;
  bool monitoring_ = false;
  bool stop_requested_ = false;
  State state_ = State::watching;
  std::string error_;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace vantrel
