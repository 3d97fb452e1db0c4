/*
 * Runs delayed saves on detached timer threads and loads JSON document files. Each DelayedSave
 * owns a State with at most one pending Timer; schedule starts a thread that waits out the delay
 * and then calls the save callback unless take cancelled it first. A process-wide TimerBook
 * records every State and counts running threads, so flush_all can make pending timers fire at
 * once and wait for them; a static FlushAtExit calls it when the process ends. load_document_file
 * hands the document's directory to remove_stale_temp_files, then reads and parses the document
 * into a map.
 */
#include "core/toolkit_ops/document.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/json_file.h"
#include "core/logger.h"

namespace vantrel {

namespace fs = std::filesystem;

// State is shared with the timer thread, so it outlives a DelayedSave that is destroyed while its
// thread still waits.
struct DelayedSave::State {
  struct Timer {
    SaveOptions options;
    // take sets cancelled and flush_all sets fire_now; either one ends the wait before the delay
    // runs out.
    bool cancelled = false;
    bool fire_now = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<Timer> timer;  // the pending one
};

namespace {

// Every timer thread, so that pending saves can be run before the process ends.
struct TimerBook {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::weak_ptr<DelayedSave::State>> live;
  // running counts threads that have not yet called finished, so flush_all can wait for saves
  // already under way.
  int running = 0;
};

TimerBook& timer_book() {
  static TimerBook book;
  return book;
}

// Destroyed before the book and the log (made after them): timed saves still
// pending when the process ends are written.
struct FlushAtExit {
  ~FlushAtExit() { DelayedSave::flush_all(); }
};

}  // namespace

DelayedSave::DelayedSave() : state_(std::make_shared<State>()) {}

// Destruction cancels a pending save instead of running it.
DelayedSave::~DelayedSave() { take(); }

bool DelayedSave::pending() const {
  std::lock_guard<std::mutex> l(state_->m);
  return state_->timer != nullptr;
}

std::optional<SaveOptions> DelayedSave::pending_options() const {
  std::lock_guard<std::mutex> l(state_->m);
  if (!state_->timer) return std::nullopt;
  return state_->timer->options;
}

std::optional<SaveOptions> DelayedSave::take() {
  std::lock_guard<std::mutex> l(state_->m);
  if (!state_->timer) return std::nullopt;
  state_->timer->cancelled = true;
  // The thread holds its own reference to this Timer, sees cancelled and skips the save, so the
  // caller alone receives the options.
  SaveOptions options = std::move(state_->timer->options);
  state_->timer.reset();
  state_->cv.notify_all();
  return options;
}

bool DelayedSave::schedule(const SaveOptions& options, std::function<void(const SaveOptions&)> save) {
  // The log and the book are built before the static FlushAtExit below, so it is destroyed first;
  // its flush can still log and use the book.
  logging::get();
  auto& book = timer_book();
  static FlushAtExit flush_at_exit;
  auto timer = std::make_shared<State::Timer>();
  timer->options = options;
  {
    std::lock_guard<std::mutex> l(state_->m);
    // Each instance has at most one pending save. A second schedule returns false and leaves the
    // first timer's options and delay unchanged.
    if (state_->timer) return false;
    state_->timer = timer;
  }
  {
    std::lock_guard<std::mutex> l(book.m);
    // Expired entries are pruned on every schedule, so the list holds only States that are still
    // alive.
    std::erase_if(book.live, [](const auto& w) { return w.expired(); });
    book.live.push_back(state_);
    ++book.running;
  }
  auto finished = [&book] {
    std::lock_guard<std::mutex> l(book.m);
    --book.running;
    book.cv.notify_all();
  };
  try {
    std::thread([state = state_, timer, save = std::move(save), finished] {
      std::optional<SaveOptions> run;
      {
        std::unique_lock<std::mutex> l(state->m);
        // The predicate guards against spurious wakeups. The wait ends after delay_seconds, or as
        // soon as take or flush_all notifies.
        state->cv.wait_for(l, std::chrono::duration<double>(timer->options.delay_seconds),
                           [&] { return timer->cancelled || timer->fire_now; });
        // A save taken over by another does nothing.
        if (!timer->cancelled && state->timer == timer) {
          run = timer->options;
          state->timer.reset();
        }
      }
      // The save runs outside the lock, so it may call schedule, pending or take on the same
      // object without deadlock.
      if (run) save(*run);
      finished();
    }).detach();
  } catch (const std::system_error&) {
    QLOG_EXCEPTION("Cannot start the timer of a delayed save; it stays pending until the next save.");
    finished();
  }
  return true;
}

void DelayedSave::flush_all() {
  auto& book = timer_book();
  std::vector<std::shared_ptr<State>> live;
  {
    std::lock_guard<std::mutex> l(book.m);
    for (const auto& w : book.live)
      if (auto state = w.lock()) live.push_back(state);
  }
  for (const auto& state : live) {
    std::lock_guard<std::mutex> l(state->m);
    if (state->timer) state->timer->fire_now = true;
    state->cv.notify_all();
  }
  std::unique_lock<std::mutex> l(book.m);
  // Waits for every started timer thread, including those whose save was cancelled, because each
  // one calls finished.
  book.cv.wait(l, [&] { return book.running == 0; });
  std::erase_if(book.live, [](const auto& w) { return w.expired(); });
}

LoadedFile load_document_file(const std::string& path, std::string_view what, JsonParser parse,
                              std::vector<std::string> companions) {
  LoadedFile loaded;
  // An empty path gives a default LoadedFile without touching the disk.
  if (path.empty()) return loaded;
  std::error_code ec;
  loaded.exists = fs::is_regular_file(path, ec);
  // Leftovers of saves that a crash cut short.
  companions.push_back(fs::path(path).filename().string());
  remove_stale_temp_files(fs::path(path).parent_path(), companions);
  if (!loaded.exists) return loaded;
  auto text = read_text_file(path);
  if (!text) {
    QLOG_ERROR("{} {} is invalid: it cannot be read", what, path);
    return loaded;
  }
  std::string_view view(*text);
  // A UTF-8 byte order mark is dropped before parsing.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  std::string error;
  auto parsed = parse(view, &error);
  // Text that parses to something other than an object, such as an array, is logged and leaves
  // record at its default, while exists stays true.
  if (parsed && parsed->is_object())
    loaded.record = std::move(*parsed);
  else
    QLOG_ERROR("{} {} is invalid: {}", what, path, parsed ? "not a JSON map" : error);
  return loaded;
}

}  // namespace vantrel
