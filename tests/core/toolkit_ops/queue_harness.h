#pragma once

// A processing queue over a temporary "queue.json" with a task table the test
// fills, recorded announcements and no pauses.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/json_file.h"
#include "core/toolkit_ops/processing_queue.h"
#include "test_support.h"

namespace vantrel::test {

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Tasks that block until the test lets their item go.
class Gates {
 public:
  void release(const std::string& queue_id) {
    std::lock_guard lock(mutex_);
    released_.insert(queue_id);
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    all_ = true;
    cv_.notify_all();
  }
  // Waits for the release of queue_id; checks the cancel flag every millisecond
  // when poll is given and stops (false) when it says so.
  bool wait(const std::string& queue_id, const std::function<bool()>& poll = nullptr) {
    std::unique_lock lock(mutex_);
    while (!all_ && !released_.count(queue_id)) {
      cv_.wait_for(lock, std::chrono::milliseconds(1));
      if (poll) {
        lock.unlock();
        bool stop = poll();
        lock.lock();
        if (stop) return false;
      }
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> released_;
  bool all_ = false;
};

struct QueueHarness {
  TempDir dir;
  std::map<std::string, std::vector<QueueTask>> tasks;
  Json settings = Json::object();
  std::unique_ptr<ProcessingQueue> queue;

  std::mutex mutex;
  std::vector<std::string> announced;

  std::filesystem::path path_override;

  // Workers announce until they are joined: the queue goes before what they touch.
  ~QueueHarness() {
    if (queue) queue->stop();
    queue.reset();
  }

  std::filesystem::path file_path() const { return path_override.empty() ? dir / "queue.json" : path_override; }

  ProcessingQueue& make() {
    ProcessingQueue::Options o;
    o.queue_file_path = file_path();
    o.find_task = [this](const std::string& name) -> std::optional<std::vector<QueueTask>> {
      auto it = tasks.find(name);
      if (it == tasks.end()) return std::nullopt;
      return it->second;
    };
    o.notify = [this](const std::string& action) {
      std::lock_guard lock(mutex);
      announced.push_back(action);
    };
    o.get_setting = [this](const std::string& name, const Json& fallback) {
      return settings.contains(name) ? settings[name] : fallback;
    };
    o.add_pause = std::chrono::milliseconds(0);
    o.task_end_pause = std::chrono::milliseconds(0);
    queue = std::make_unique<ProcessingQueue>(o);
    return *queue;
  }
  ProcessingQueue& q() { return *queue; }

  void add_task(const std::string& name, std::function<Json(const Json&)> run) {
    tasks[name] = {QueueTask{name + "_operation", std::move(run)}};
  }

  std::size_t count(const std::string& action) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& a : announced) n += a == action;
    return n;
  }

  Json file() const {
    auto parsed = read_json_file(file_path());
    return parsed ? *parsed : Json();
  }

  std::string status(const std::string& queue_id) { return queue->get_status(queue_id).value_or("<none>"); }

  bool wait_status(const std::string& queue_id, const std::string& wanted) {
    return wait_until([&] { return status(queue_id) == wanted; });
  }
};

// An item for the task "work" (or the given one) on a device.
inline Json work_item(const std::string& name, const std::string& device, const std::string& task = "work") {
  Json item = Json::object();
  item["name"] = name;
  item["tasks"] = Json::array({task});
  item["item_type"] = "transcription";
  item["source_file_path"] = "/media/" + name + ".wav";
  item["device"] = device;
  return item;
}

}  // namespace vantrel::test
