#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace vantrel {

// One operation that performs a queue task. It is called on a worker thread
// with the item's fields as a JSON object of named arguments (queue_id
// included). It reports progress and sets the item's final status itself; an
// object it returns gives the next task of the same item the members the item
// does not have yet. A thrown exception fails the item.
struct QueueTask {
  std::string name;
  std::function<Json(const Json& args)> run;
};

// The long-work queue: items wait in order, run on background threads (at most
// one per device), wait for the items they depend on, and survive restarts in
// "queue.json". Every operation may be called from any thread.
class ProcessingQueue {
 public:
  struct Options {
    std::filesystem::path queue_file_path = "queue.json";
    // Operations of a task name; absent when the name is not a known task.
    std::function<std::optional<std::vector<QueueTask>>(const std::string& task_name)> find_task;
    // Announcement of a named action to the observers.
    std::function<void(const std::string& action)> notify;
    // Application setting with its default (stored on first read).
    std::function<Json(const std::string& name, const Json& default_value)> get_setting;
    // Pauses that give listeners time to catch up; tests set them to zero.
    std::chrono::milliseconds add_pause{10};
    std::chrono::milliseconds task_end_pause{100};
  };

  explicit ProcessingQueue(Options options);
  // Waits for running workers (see stop).
  ~ProcessingQueue();
  ProcessingQueue(const ProcessingQueue&) = delete;
  ProcessingQueue& operator=(const ProcessingQueue&) = delete;

  // Reserves an id (record with an empty name and status "pending").
  std::string generate_queue_id(const std::string& name = "");

  // Adds an item, or completes the record of a reserved id. The object holds
  // tasks, queue_id, item_type, source_file_path, task_data, device,
  // required_device_type and any other fields, which are kept as they are.
  std::optional<std::string> add_to_queue(Json item, bool ping = true);

  std::optional<Json> add_dependency(const std::string& queue_id, const std::string& dependency_id);
  bool pass_dependency_data(const std::string& queue_id, const std::string& dependency_id, bool override = false,
                            bool save_to_file = false, bool only_done = true);

  // Sets the fields (plus queue_id and last_update) and announces the change.
  std::optional<Json> update_queue_item(const std::string& queue_id, const Json& fields, bool save_to_file = true);
  // Read-modify-write of one record under the queue's lock; the change must
  // not call back into the queue.
  std::optional<Json> modify_queue_item(const std::string& queue_id, const std::function<void(Json&)>& change,
                                        bool save_to_file = true);
  // False for an empty or unknown id, and when the item already has a final
  // status (done, failed, canceled), which nothing leaves.
  bool update_status(const std::string& queue_id, const std::string& status);
  bool update_output(const std::string& queue_id, const std::string& output_line, bool append = true);

  std::optional<Json> get_item(const std::string& queue_id) const;
  std::optional<std::string> get_status(const std::string& queue_id) const;
  // The item's progress, or the text "0" when it has none; absent for an unknown item.
  std::optional<Json> get_progress(const std::string& queue_id) const;
  // Id to record, in history order. A record without a status passes both filters.
  Json get_all_queue_items(const std::optional<std::vector<std::string>>& status = std::nullopt,
                           const std::optional<std::vector<std::string>>& not_status = std::nullopt) const;

  // Ids waiting to start, in order.
  std::vector<std::string> waiting_ids() const;
  // Names of the operations built for an item; absent for an unknown id.
  std::optional<std::vector<std::string>> get_task_queue(const std::string& queue_id) const;
  std::optional<std::string> get_last_task(const std::string& queue_id) const;
  // Device to queue id of the workers still running.
  std::map<std::string, std::string> running_items() const;

  // Cancellation: from the interface, at the tasks' checkpoints, and the act itself.
  bool set_to_canceled(const std::string& queue_id);
  bool cancel_if_canceled(const std::string& queue_id);
  std::optional<Json> cancel_item(const std::string& queue_id);

  bool ping_queue();
  // No item starts any more; waits for the running workers to end. Their items
  // keep their stored state and resume at the next start.
  void stop();

  bool save_queue_to_file();
  // The parsed file, or an empty list when it is missing or unreadable.
  Json load_queue_from_file() const;
  bool resume_queue_from_file();

  bool is_device_available(const std::string& device);
  bool is_item_in_thread(const std::string& queue_id) const;

  const std::filesystem::path& queue_file_path() const { return options_.queue_file_path; }

 private:
  struct Worker {
    std::string queue_id;
    std::string device;
    std::thread thread;
    std::atomic<bool> alive{true};
  };
  // Announcements and the file write collected under the lock, made after it.
  struct Effects {
    std::vector<std::string> actions;
    bool save = false;
  };
  enum class StartAnswer { yes, not_yet, never };

  Json* find_locked(const std::string& queue_id);
  const Json* find_locked(const std::string& queue_id) const;
  void touch_locked(Json& record, const std::string& queue_id);
  bool set_status_locked(Json& record, const std::string& queue_id, const std::string& status, Effects& effects,
                         bool force = false);
  void stop_action_locked(const Json& record, Effects& effects) const;
  // The task's logged warnings and errors (true: error level) become the
  // record's reasons: why it failed ("error"), what its finished work should
  // be read with ("warnings"), for the queue window.
  void note_reasons(const std::string& queue_id, const std::string& task_name,
                    const std::vector<std::pair<bool, std::string>>& logged, const std::string& raised);
  void remove_waiting_locked(const std::string& queue_id);
  bool worker_alive_locked(const std::string& device) const;
  bool item_in_thread_locked(const std::string& queue_id) const;
  // Whether from waits, directly or through other items, for target.
  bool depends_on_locked(const std::string& from, const std::string& target) const;
  bool prepare_item(Json& item, const std::string& queue_id, std::vector<QueueTask>& operations);
  void keep_damaged_queue_file();
  StartAnswer start_check_locked(const std::string& queue_id, Effects& effects);
  void apply(Effects& effects);
  void announce(const std::string& action);
  Json setting(const std::string& name, const Json& default_value) const;
  void reap_workers();

  void run_worker(std::string queue_id, Json args, std::shared_ptr<Worker> worker);
  void execute_item(const std::string& queue_id, Json args);
  void finish_worker(const std::shared_ptr<Worker>& worker);

  Options options_;

  mutable std::mutex mutex_;
  std::vector<std::string> queue_;
  std::vector<Json> queue_history_;
  std::map<std::string, std::vector<QueueTask>> task_queues_;
  std::map<std::string, std::string> last_tasks_;
  std::map<std::string, std::shared_ptr<Worker>> queue_threads_;
  std::vector<std::shared_ptr<Worker>> workers_;  // every worker not yet joined
  bool stopping_ = false;
  std::uint64_t change_seq_ = 0;

  // Serialises file writes; taken before mutex_, never while holding it.
  std::mutex file_mutex_;
  std::uint64_t written_seq_ = 0;
  bool last_write_ok_ = true;
  bool existing_file_checked_ = false;
};

// Seconds since 1970 as the shortest decimal fraction that reads back as the same double.
std::string queue_id_time_text(double seconds);

// The final statuses: done, failed, canceled.
bool is_final_queue_status(const std::string& status);

}  // namespace vantrel
