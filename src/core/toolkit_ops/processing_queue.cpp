/*
 * Runs queued work items, JSON records naming one or more tasks, with one running item per device,
 * and keeps every record in a history written to a JSON file. add_to_queue resolves task names
 * through find_task, stores the record and its task list and puts its id on the waiting list;
 * ping_queue starts the first waiting item whose dependencies are done, if its device is free. A
 * worker runs the tasks in order, checking for cancel or failure between them, then pings again.
 * Shared state sits behind mutex_; announcements and saves are gathered as Effects and carried out
 * after the lock is released.
 */
#include "core/toolkit_ops/processing_queue.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

#include "core/json_file.h"
#include "core/logger.h"

namespace vantrel {

namespace {

// The values of each record's "status" field; done, failed and canceled are final, while canceling
// means a running worker should finish the cancel at its next checkpoint.
const char* const kPending = "pending";
const char* const kQueued = "queued";
const char* const kProcessing = "processing";
const char* const kCanceling = "canceling";
const char* const kCanceled = "canceled";
const char* const kDone = "done";
const char* const kFailed = "failed";

// Seconds since the epoch with a fractional part, used both for last_update stamps and for the
// time part of generated ids.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Empty both when the key is missing and when its value is not a string, so callers cannot tell
// those cases apart.
std::string text_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A logged line as one row of the queue window: the first line, with the
// innermost failure of an attached trace ("Type: what") reduced to its text.
std::string reason_text(const std::string& logged) {
  std::string first = logged.substr(0, logged.find('\n'));
  const std::string_view marker = logging::kTraceHeader;
  // For "Render failed" followed by the trace header and a trace ending in "  ValueError: bad
  // frame", the row becomes "Render failed bad frame"; the trace's text is added only when the
  // first line does not already contain it.
  if (auto at = logged.find(marker); at != std::string::npos) {
    std::string trace = logged.substr(at + marker.size());
    while (!trace.empty() && (trace.back() == '\n' || trace.back() == ' ')) trace.pop_back();
    // Takes the last line of the trimmed trace; with no newline left, the whole trace is that
    // line.
    std::string last = trace.substr(trace.rfind('\n') == std::string::npos ? 0 : trace.rfind('\n') + 1);
    last.erase(0, last.find_first_not_of(' '));
    // Only the text after the first ": " is kept, which drops the type name.
    if (auto colon = last.find(": "); colon != std::string::npos) last = last.substr(colon + 2);
    if (!last.empty() && first.find(last) == std::string::npos) first += (first.empty() ? "" : " ") + last;
  }
  // Rows longer than 400 characters are cut to 400 and end with an ellipsis.
  constexpr std::size_t kMax = 400;
  if (first.size() > kMax) first = first.substr(0, kMax) + "...";
  return first;
}

constexpr std::size_t kMaxWarnings = 5;

// Keeps at most kMaxWarnings distinct warnings per record: a repeat is ignored and a sixth one
// pushes out the oldest. A warnings field that is not an array is replaced by a fresh one.
void add_warning(Json& record, const std::string& warning) {
  if (warning.empty()) return;
  Json& warnings = record["warnings"];
  if (!warnings.is_array()) warnings = Json::array();
  for (const auto& w : warnings)
    if (w == warning) return;
  if (warnings.size() >= kMaxWarnings) warnings.erase(warnings.begin());
  warnings.push_back(warning);
}

bool has_id(const Json& record, const std::string& queue_id) {
  auto it = record.find("queue_id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == queue_id;
}

// The queue file's text: the records as a JSON array, 4 blanks of indentation,
// non-ASCII as escapes, without the running output. Invalid UTF-8 in one
// record is replaced rather than losing the whole file.
std::string queue_file_text(const std::vector<Json>& records) {
  // Each record is dumped on its own with 4-blank indentation and then shifted one level in, so
  // the file reads as one indented array; no records gives "[]".
  std::string text = "[";
  bool first = true;
  for (const auto& record : records) {
    std::string one;
    // The output lines are dropped from a copy, so the live record keeps them while the file never
    // holds them.
    if (record.contains("output")) {
      Json stored = record;
      stored.erase("output");
      one = stored.dump(4, ' ', true, Json::error_handler_t::replace);
    } else {
      one = record.dump(4, ' ', true, Json::error_handler_t::replace);
    }
    text += first ? "\n    " : ",\n    ";
    first = false;
    // Nested one level deeper inside the array.
    std::size_t start = 0;
    // Copies each line with its newline and then 4 blanks, so the following line starts one level
    // deeper; the last line, the record's closing brace, is appended after the loop.
    for (std::size_t end; (end = one.find('\n', start)) != std::string::npos; start = end + 1) {
      text.append(one, start, end + 1 - start);
      text.append(4, ' ');
    }
    text.append(one, start, std::string::npos);
  }
  text += first ? "]" : "\n]";
  return text;
}

// Whether a field counts as given: present and not null, false, zero or empty.
bool given(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return false;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  // Numbers are compared as doubles, so 0 and 0.0 both count as not given.
  if (v.is_number()) return v.get<double>() != 0.0;
  return true;
}

// set_status_locked erases progress for these statuses, so get_progress then answers "0".
bool clears_progress(const std::string& status) {
  return status == kDone || status == kFailed || status == kCanceled || status == kCanceling;
}

bool in_filter(const std::string& status, const std::vector<std::string>& filter) {
  return std::find(filter.begin(), filter.end(), status) != filter.end();
}

}  // namespace

// Fixed notation with the shortest digits that read back as the same double; a whole number gets
// ".0", so 12 becomes "12.0" while 12.5 stays "12.5".
std::string queue_id_time_text(double seconds) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string text(buf, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Canceling is not final, because a worker may still move it on to canceled.
bool is_final_queue_status(const std::string& status) {
  return status == kDone || status == kFailed || status == kCanceled;
}

ProcessingQueue::ProcessingQueue(Options options) : options_(std::move(options)) {}

// Destruction first stops and joins the workers, since their threads run member functions of this
// object.
ProcessingQueue::~ProcessingQueue() { stop(); }

// Sets stopping_ under the lock so ping_queue starts no new worker, then repeatedly takes the
// whole worker list and joins it until a pass finds the list empty.
void ProcessingQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (;;) {
    std::vector<std::shared_ptr<Worker>> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& worker : workers) {
      if (!worker->thread.joinable()) continue;
      // A thread cannot join itself, as std::thread::join would throw, so a worker that reaches
      // stop on its own thread is detached instead.
      if (worker->thread.get_id() == std::this_thread::get_id())
        worker->thread.detach();
      else
        worker->thread.join();
    }
  }
}

// Linear search of the history; the caller must hold mutex_, and the pointer stays valid only
// until queue_history_ changes size.
Json* ProcessingQueue::find_locked(const std::string& queue_id) {
  for (auto& record : queue_history_)
    if (has_id(record, queue_id)) return &record;
  return nullptr;
}

const Json* ProcessingQueue::find_locked(const std::string& queue_id) const {
  for (const auto& record : queue_history_)
    if (has_id(record, queue_id)) return &record;
  return nullptr;
}

// Also rewrites queue_id, so a change that altered or removed the id is undone.
void ProcessingQueue::touch_locked(Json& record, const std::string& queue_id) {
  record["queue_id"] = queue_id;
  record["last_update"] = now_seconds();
}

// Refuses to move a final status to a different one unless force is set; setting the same final
// status again passes and is announced again. On success the announcement and save are only queued
// in effects, not carried out here.
bool ProcessingQueue::set_status_locked(Json& record, const std::string& queue_id, const std::string& status,
                                        Effects& effects, bool force) {
  std::string current = text_field(record, "status");
  if (!force && is_final_queue_status(current) && current != status) {
    QLOG_DEBUG("Item {} is already {}; status {} not set.", queue_id, current, status);
    return false;
  }
  record["status"] = status;
  if (clears_progress(status)) record.erase("progress");
  touch_locked(record, queue_id);
  effects.actions.push_back("update_queue_item");
  effects.save = true;
  return true;
}

// A record may name an action to announce when it stops; it is queued in effects so it goes out
// after the lock is released.
void ProcessingQueue::stop_action_locked(const Json& record, Effects& effects) const {
  std::string action = text_field(record, "on_stop_action_name");
  if (!action.empty()) effects.actions.push_back(action);
}

void ProcessingQueue::remove_waiting_locked(const std::string& queue_id) {
  queue_.erase(std::remove(queue_.begin(), queue_.end(), queue_id), queue_.end());
}

// A device counts as busy only while its recorded worker is alive; a dead entry left in
// queue_threads_ counts as free.
bool ProcessingQueue::worker_alive_locked(const std::string& device) const {
  auto it = queue_threads_.find(device);
  return it != queue_threads_.end() && it->second->alive;
}

bool ProcessingQueue::item_in_thread_locked(const std::string& queue_id) const {
  for (const auto& [device, worker] : queue_threads_)
    if (worker->queue_id == queue_id && worker->alive) return true;
  return false;
}

// A throwing listener is logged and swallowed, so it cannot break the queue operation that
// announced.
void ProcessingQueue::announce(const std::string& action) {
  if (!options_.notify) return;
  try {
    options_.notify(action);
  } catch (...) {
    QLOG_EXCEPTION("Announcement {} failed", action);
  }
}

// Must run with mutex_ released: save_queue_to_file locks mutex_ itself, and the notify callbacks
// run outside the lock. effects is cleared so it can be reused.
void ProcessingQueue::apply(Effects& effects) {
  for (const auto& action : effects.actions) announce(action);
  if (effects.save) save_queue_to_file();
  effects = Effects{};
}

// A missing getter, or one that throws, gives default_value.
Json ProcessingQueue::setting(const std::string& name, const Json& default_value) const {
  if (!options_.get_setting) return default_value;
  try {
    return options_.get_setting(name, default_value);
  } catch (...) {
    QLOG_EXCEPTION("Unable to read setting {}", name);
    return default_value;
  }
}

// Spaces are stripped from the name and the current time appended, so "My Item" at 12.5 s gives
// "MyItem-12.5"; on a clash it waits a microsecond and tries a new time. A pending placeholder
// record with an empty name is added under the same lock, so the id is taken before anyone else
// can pick it.
std::string ProcessingQueue::generate_queue_id(const std::string& name) {
  std::string base;
  for (char c : name)
    if (c != ' ') base.push_back(c);
  std::string queue_id;
  {
    std::lock_guard lock(mutex_);
    for (;;) {
      std::string time_text = queue_id_time_text(now_seconds());
      queue_id = base.empty() ? time_text : base + "-" + time_text;
      if (!find_locked(queue_id)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    Json record = Json::object();
    record["queue_id"] = queue_id;
    record["name"] = "";
    record["status"] = kPending;
    queue_history_.push_back(std::move(record));
  }
  QLOG_DEBUG("Added queue id {} to queue history", queue_id);
  announce("update_queue");
  return queue_id;
}

// Resolves each task name, a single value or an array, through find_task and appends the found
// tasks to operations in order; unknown names are logged and skipped. Fails when no task resolved,
// when neither source_file_path nor task_data is given, or when device is not given; only on
// success is status set to queued.
bool ProcessingQueue::prepare_item(Json& item, const std::string& queue_id, std::vector<QueueTask>& operations) {
  auto tasks_it = item.find("tasks");
  if (tasks_it == item.end() || tasks_it->is_null()) {
    QLOG_WARNING("Unable to dispatch tasks - no tasks were specified");
  } else {
    Json names = tasks_it->is_array() ? *tasks_it : Json::array({*tasks_it});
    for (const auto& name_json : names) {
      // Non-string names are dumped only for the log message and are never looked up.
      std::string name = name_json.is_string() ? name_json.get<std::string>() : name_json.dump();
      std::optional<std::vector<QueueTask>> found;
      if (name_json.is_string() && options_.find_task) found = options_.find_task(name);
      if (!found || found->empty()) {
        QLOG_WARNING("Unable to dispatch task {} - task not in queue tasks", name);
        continue;
      }
      operations.insert(operations.end(), found->begin(), found->end());
    }
  }
  if (operations.empty()) {
    QLOG_ERROR("Empty task queue - could not add item {} to queue", queue_id);
    return false;
  }

  if (!given(item, "source_file_path") && !given(item, "task_data")) {
    QLOG_ERROR("Invalid task (no source files or data) - could not add item {} to queue", queue_id);
    return false;
  }
  item["queue_id"] = queue_id;

  if (!given(item, "device")) {
    QLOG_ERROR("Device must be specified when adding an item to the queue");
    return false;
  }
  item["status"] = kQueued;
  return true;
}

// Returns the id, or nullopt when the item is not an object or fails prepare_item.
std::optional<std::string> ProcessingQueue::add_to_queue(Json item, bool ping) {
  if (!item.is_object()) {
    QLOG_ERROR("Unable to add item to queue - the item is not a map of fields");
    return std::nullopt;
  }
  // The task list and last task are kept in task_queues_ and last_tasks_, so copies carried in the
  // item are dropped.
  item.erase("task_queue");
  item.erase("last_task");

  std::string queue_id = text_field(item, "queue_id");
  // An item without an id gets a fresh one; generate_queue_id has already added a pending record
  // for it, which the merge below then fills.
  if (queue_id.empty()) queue_id = generate_queue_id(text_field(item, "name"));

  std::vector<QueueTask> operations;
  if (!prepare_item(item, queue_id, operations)) return std::nullopt;

  Effects effects;
  bool new_record = false;
  {
    std::lock_guard lock(mutex_);
    // An existing record is updated field by field, so fields the item does not carry keep their
    // stored values, while the task list is always replaced.
    if (Json* record = find_locked(queue_id)) {
      for (auto& [key, value] : item.items()) (*record)[key] = value;
      touch_locked(*record, queue_id);
      effects.actions.push_back("update_queue_item");
      effects.save = true;
    } else {
      item["last_update"] = now_seconds();
      queue_history_.push_back(item);
      new_record = true;
      effects.actions.push_back("update_queue");
    }
    task_queues_[queue_id] = std::move(operations);
    // An id already waiting is not added twice, so re-adding keeps its place in line.
    if (std::find(queue_.begin(), queue_.end(), queue_id) == queue_.end()) queue_.push_back(queue_id);
  }
  if (new_record) QLOG_DEBUG("Added item {} to queue history", queue_id);
  QLOG_DEBUG("Added item {} to queue", queue_id);
  // Announcements still go out here, before the ping, so listeners hear of the record before any
  // worker starts on it.
  effects.save = false;  // the file is written below, once
  apply(effects);

  if (ping) ping_queue();
  save_queue_to_file();
  // A positive add_pause delays the caller after each add.
  if (options_.add_pause.count() > 0) std::this_thread::sleep_for(options_.add_pause);
  return queue_id;
}

std::optional<Json> ProcessingQueue::add_dependency(const std::string& queue_id, const std::string& dependency_id) {
  Effects effects;
  Json result;
  {
    std::lock_guard lock(mutex_);
    Json* record = find_locked(queue_id);
    if (!record) {
      QLOG_ERROR("Unable to add dependency - queue id {} not found in queue history", queue_id);
      return std::nullopt;
    }
    // Refuses a dependency that is the item itself or that already reaches the item through its
    // own dependencies: if B depends on A, making A depend on B is refused.
    if (dependency_id == queue_id || depends_on_locked(dependency_id, queue_id)) {
      QLOG_ERROR("Unable to add dependency - item {} would wait for itself through {}", queue_id, dependency_id);
      return std::nullopt;
    }
    // The dependency id need not exist yet; start_check_locked fails the item if it is still
    // missing when checked. A repeated id is appended again.
    Json& dependencies = (*record)["dependencies"];
    if (!dependencies.is_array()) dependencies = Json::array();
    dependencies.push_back(dependency_id);
    touch_locked(*record, queue_id);
    effects.actions.push_back("update_queue_item");
    effects.save = true;
    result = *record;
  }
  apply(effects);
  return result;
}

// Copies the dependency's fields into the item except those in kKept; override replaces fields the
// item already has, otherwise only missing ones are filled. With only_done set, a dependency that
// is not done is refused.
bool ProcessingQueue::pass_dependency_data(const std::string& queue_id, const std::string& dependency_id,
                                           bool override, bool save_to_file, bool only_done) {
  // The item's own identity and run state are never taken from the dependency.
  static const std::set<std::string> kKept = {"queue_id", "name",   "tasks",    "device", "task_queue",
                                              "dependencies", "status", "progress", "output"};
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Json* record = find_locked(queue_id);
    if (!record) {
      QLOG_ERROR("Unable to pass dependency data - queue id {} not found in queue history", queue_id);
      return false;
    }
    const Json* dependency = find_locked(dependency_id);
    if (!dependency) {
      QLOG_ERROR("Unable to pass dependency data - dependency id {} not found in queue history", dependency_id);
      return false;
    }
    if (only_done && text_field(*dependency, "status") != kDone) {
      QLOG_ERROR("Unable to pass dependency data - dependency id {} is not done", dependency_id);
      return false;
    }
    // Iterating a copy keeps the loop valid when both ids name the same record, which is then
    // written into while being read.
    Json source = *dependency;
    for (auto& [key, value] : source.items()) {
      if (kKept.count(key)) continue;
      if (override || !record->contains(key)) (*record)[key] = value;
    }
    touch_locked(*record, queue_id);
    effects.actions.push_back("update_queue_item");
    effects.save = save_to_file;
  }
  apply(effects);
  return true;
}

std::optional<Json> ProcessingQueue::update_queue_item(const std::string& queue_id, const Json& fields,
                                                       bool save_to_file) {
  // A non-object fields value changes nothing but still touches, announces and optionally saves
  // the record.
  return modify_queue_item(
      queue_id,
      [&fields](Json& record) {
        if (!fields.is_object()) return;
        for (auto& [key, value] : fields.items()) record[key] = value;
      },
      save_to_file);
}

// The change runs on a copy under mutex_, so a throw or a non-object result leaves the stored
// record as it was; the change must not call back into the queue, since mutex_ is already held.
// Returns a copy of the updated record.
std::optional<Json> ProcessingQueue::modify_queue_item(const std::string& queue_id,
                                                       const std::function<void(Json&)>& change, bool save_to_file) {
  Effects effects;
  Json result;
  {
    std::lock_guard lock(mutex_);
    Json* record = find_locked(queue_id);
    if (!record) {
      QLOG_ERROR("Unable to update queue item - queue id {} not found in queue history", queue_id);
      return std::nullopt;
    }
    Json changed = *record;
    try {
      change(changed);
    } catch (...) {
      QLOG_EXCEPTION("Unable to update queue item {}", queue_id);
      return std::nullopt;
    }
    if (!changed.is_object()) {
      QLOG_ERROR("Unable to update queue item {} - the change did not leave a map of fields", queue_id);
      return std::nullopt;
    }
    *record = std::move(changed);
    touch_locked(*record, queue_id);
    effects.actions.push_back("update_queue_item");
    effects.save = save_to_file;
    result = *record;
  }
  apply(effects);
  return result;
}

// An empty id gives false, and so does a refused change away from a final status, which then
// announces nothing.
bool ProcessingQueue::update_status(const std::string& queue_id, const std::string& status) {
  if (queue_id.empty()) return false;
  Effects effects;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    Json* record = find_locked(queue_id);
    if (!record) {
      QLOG_ERROR("Unable to update status for queue item {} - item not found", queue_id);
      return false;
    }
    changed = set_status_locked(*record, queue_id, status, effects);
  }
  apply(effects);
  return changed;
}

// Output lines are announced but never saved; append false, or an output that is not an array,
// starts a new one-line list.
bool ProcessingQueue::update_output(const std::string& queue_id, const std::string& output_line, bool append) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Json* record = find_locked(queue_id);
    if (!record) {
      QLOG_ERROR("Unable to update output for queue item {} - item not found", queue_id);
      return false;
    }
    Json& output = (*record)["output"];
    if (!append || !output.is_array()) output = Json::array();
    output.push_back(output_line);
    touch_locked(*record, queue_id);
    effects.actions.push_back("update_queue_item");
  }
  apply(effects);
  return true;
}

std::optional<Json> ProcessingQueue::get_item(const std::string& queue_id) const {
  std::lock_guard lock(mutex_);
  const Json* record = find_locked(queue_id);
  if (!record) return std::nullopt;
  return *record;
}

// nullopt when the record or its status field is missing; a non-string status reads as empty.
std::optional<std::string> ProcessingQueue::get_status(const std::string& queue_id) const {
  std::lock_guard lock(mutex_);
  const Json* record = find_locked(queue_id);
  if (!record || !record->contains("status")) return std::nullopt;
  return text_field(*record, "status");
}

// A missing, null or empty-string progress reads as the string "0"; any other value is returned as
// stored.
std::optional<Json> ProcessingQueue::get_progress(const std::string& queue_id) const {
  std::lock_guard lock(mutex_);
  const Json* record = find_locked(queue_id);
  if (!record) return std::nullopt;
  auto it = record->find("progress");
  if (it == record->end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return Json("0");
  return *it;
}

// Maps each id to a copy of its record; records without an id are skipped, and records without a
// status pass both filters. A status must be in status when that is given, and must not be in
// not_status.
Json ProcessingQueue::get_all_queue_items(const std::optional<std::vector<std::string>>& status,
                                          const std::optional<std::vector<std::string>>& not_status) const {
  Json items = Json::object();
  std::lock_guard lock(mutex_);
  for (const auto& record : queue_history_) {
    std::string queue_id = text_field(record, "queue_id");
    if (queue_id.empty()) continue;
    if (record.contains("status")) {
      std::string current = text_field(record, "status");
      if (status && !in_filter(current, *status)) continue;
      if (not_status && in_filter(current, *not_status)) continue;
    }
    items[queue_id] = record;
  }
  return items;
}

// A copy of the waiting ids in the order ping_queue checks them.
std::vector<std::string> ProcessingQueue::waiting_ids() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

// Only the task names, in run order; nullopt for an item that was never prepared.
std::optional<std::vector<std::string>> ProcessingQueue::get_task_queue(const std::string& queue_id) const {
  std::lock_guard lock(mutex_);
  auto it = task_queues_.find(queue_id);
  if (it == task_queues_.end()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& task : it->second) names.push_back(task.name);
  return names;
}

// The name of the task a worker most recently started for the item.
std::optional<std::string> ProcessingQueue::get_last_task(const std::string& queue_id) const {
  std::lock_guard lock(mutex_);
  auto it = last_tasks_.find(queue_id);
  if (it == last_tasks_.end()) return std::nullopt;
  return it->second;
}

// Device to queue id, for live workers only.
std::map<std::string, std::string> ProcessingQueue::running_items() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> running;
  for (const auto& [device, worker] : queue_threads_)
    if (worker->alive) running[device] = worker->queue_id;
  return running;
}

// A running item only becomes canceling, and its worker finishes the cancel at its next
// checkpoint; any other item is canceled at once and its stop action announced. The id stays in
// the waiting list until start_check_locked drops it on seeing the final status.
bool ProcessingQueue::set_to_canceled(const std::string& queue_id) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Json* record = find_locked(queue_id);
    if (!record) {
      QLOG_WARNING("Unable to set item to canceled - queue id {} not found in queue history", queue_id);
      return false;
    }
    std::string status = text_field(*record, "status");
    if (status == kDone || status == kFailed) {
      QLOG_DEBUG("Item {} is already done or failed, cannot cancel.", queue_id);
      return false;
    }
    if (item_in_thread_locked(queue_id)) {
      set_status_locked(*record, queue_id, kCanceling, effects);
    } else {
      stop_action_locked(*record, effects);
      set_status_locked(*record, queue_id, kCanceled, effects);
    }
  }
  apply(effects);
  return true;
}

// A checkpoint for task code: when the item is canceling or canceled, it finishes the cancel and
// returns true.
bool ProcessingQueue::cancel_if_canceled(const std::string& queue_id) {
  if (queue_id.empty()) {
    QLOG_DEBUG("Cannot cancel a queue item without a queue id");
    return false;
  }
  auto status = get_status(queue_id);
  if (status && (*status == kCanceling || *status == kCanceled)) {
    cancel_item(queue_id);
    return true;
  }
  return false;
}

// Drops the id from the waiting list even when the record is missing or already done or failed, in
// which cases it returns nullopt; otherwise it returns the record.
std::optional<Json> ProcessingQueue::cancel_item(const std::string& queue_id) {
  if (queue_id.empty()) {
    QLOG_ERROR("Cannot cancel a queue item without a queue id");
    return std::nullopt;
  }
  Effects effects;
  Json result;
  {
    std::lock_guard lock(mutex_);
    remove_waiting_locked(queue_id);
    Json* record = find_locked(queue_id);
    if (!record) {
      QLOG_WARNING("Unable to cancel item - queue id {} not found in queue history", queue_id);
      return std::nullopt;
    }
    std::string status = text_field(*record, "status");
    if (status == kDone || status == kFailed) {
      QLOG_DEBUG("Item {} is already done or failed, cannot cancel.", queue_id);
      return std::nullopt;
    }
    // A second checkpoint after the cancel has nothing left to announce.
    if (status != kCanceled) {
      stop_action_locked(*record, effects);
      set_status_locked(*record, queue_id, kCanceled, effects);
    }
    result = *record;
  }
  apply(effects);
  return result;
}

// Depth-first walk over dependency lists starting at from, with visited guarding against loops;
// true when target appears anywhere on the way. For A→[B] and B→[C], depends_on_locked(A, C) is
// true, and depends_on_locked(X, X) is true only when X's chain leads back to X. A missing record
// ends its branch.
bool ProcessingQueue::depends_on_locked(const std::string& from, const std::string& target) const {
  std::vector<std::string> pending{from};
  std::set<std::string> visited;
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    if (!visited.insert(id).second) continue;
    const Json* record = find_locked(id);
    if (!record) continue;
    auto deps = record->find("dependencies");
    if (deps == record->end() || !deps->is_array()) continue;
    for (const auto& dep : *deps) {
      // Non-string entries are compared by their dumped text, the same way start_check_locked
      // reads them.
      std::string dep_id = dep.is_string() ? dep.get<std::string>() : dep.dump();
      if (dep_id == target) return true;
      pending.push_back(std::move(dep_id));
    }
  }
  return false;
}

// Answers never for a missing or final item and for one it fails here, and each never also removes
// the id from queue_, which ping_queue's scan relies on; not_yet leaves the item waiting.
ProcessingQueue::StartAnswer ProcessingQueue::start_check_locked(const std::string& queue_id, Effects& effects) {
  Json* record = find_locked(queue_id);
  if (!record) {
    remove_waiting_locked(queue_id);
    return StartAnswer::never;
  }
  std::string status = text_field(*record, "status");
  if (is_final_queue_status(status)) {
    remove_waiting_locked(queue_id);
    return StartAnswer::never;
  }
  auto deps = record->find("dependencies");
  if (deps == record->end() || !deps->is_array() || deps->empty()) return StartAnswer::yes;
  if (depends_on_locked(queue_id, queue_id)) {
    QLOG_ERROR("Item {} waits for itself through its dependencies and cannot start.", queue_id);
    (*record)["error"] = "It waits for itself through the items it depends on.";
    stop_action_locked(*record, effects);
    set_status_locked(*record, queue_id, kFailed, effects);
    remove_waiting_locked(queue_id);
    return StartAnswer::never;
  }
  std::vector<std::string> dependency_ids;
  for (const auto& dep : *deps) dependency_ids.push_back(dep.is_string() ? dep.get<std::string>() : dep.dump());
  // Checked in list order: the first missing or failed dependency fails the item, and the first
  // one not yet done ends the check with not_yet, so later dependencies are not looked at.
  for (const auto& dependency_id : dependency_ids) {
    const Json* dependency = find_locked(dependency_id);
    std::string dependency_status = dependency ? text_field(*dependency, "status") : std::string();
    if (!dependency || dependency_status == kFailed) {
      QLOG_WARNING("Dependency {} failed or not available. Item {} will fail too.", dependency_id, queue_id);
      std::string dependency_name = dependency ? text_field(*dependency, "name") : std::string();
      (*record)["error"] = dependency_name.empty()
                               ? std::string("An item it depends on failed or is gone.")
                               : "The item it depends on (" + dependency_name + ") failed.";
      stop_action_locked(*record, effects);
      set_status_locked(*record, queue_id, kFailed, effects);
      remove_waiting_locked(queue_id);
      return StartAnswer::never;
    }
    if (dependency_status != kDone) {
      QLOG_DEBUG("Dependency {} not completed yet. Try again later.", dependency_id);
      return StartAnswer::not_yet;
    }
  }
  return StartAnswer::yes;
}

bool ProcessingQueue::ping_queue() {
  // Finished workers are joined first. Only the first item the scan allows is tried, so when its
  // device is busy nothing starts this time; the result is true only when a worker thread was
  // started.
  reap_workers();
  Effects effects;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      QLOG_DEBUG("No items left in the queue. Try to ping the queue again later.");
      return false;
    }
    std::string candidate;
    std::size_t position = 0;
    // With waiting [A, B, C], A not_yet and B never: position moves to 1 after A, B's removal
    // moves C into position 1, and C is checked next.
    while (position < queue_.size()) {
      std::string queue_id = queue_[position];
      StartAnswer answer = start_check_locked(queue_id, effects);
      if (answer == StartAnswer::yes) {
        candidate = queue_id;
        break;
      }
      QLOG_DEBUG("Item {} cannot start. Trying the next one.", queue_id);
      // A "never" removed the id, so the next one moved into this position.
      if (answer == StartAnswer::not_yet) ++position;
    }
    if (candidate.empty()) {
      if (queue_.empty())
        QLOG_DEBUG("Queue is empty.");
      else
        QLOG_DEBUG("None of the queue items are ready to start. Try again later.");
    } else {
      const Json* record = find_locked(candidate);
      std::string device = text_field(*record, "device");
      auto recorded = queue_threads_.find(device);
      // A dead worker's leftover entry is dropped so its device counts as free.
      if (recorded != queue_threads_.end() && !recorded->second->alive) queue_threads_.erase(recorded);
      if (worker_alive_locked(device)) {
        QLOG_DEBUG("Device busy. Try again later.");
      } else if (!stopping_) {
        auto worker = std::make_shared<Worker>();
        worker->queue_id = candidate;
        worker->device = device;
        try {
          // The worker gets its own copy of the record as it stood at start; the id leaves the
          // waiting list only once the thread exists, so a failed start leaves it for a later
          // ping.
          worker->thread = std::thread(&ProcessingQueue::run_worker, this, candidate, *record, worker);
          queue_threads_[device] = worker;
          workers_.push_back(worker);
          remove_waiting_locked(candidate);
          started = true;
        } catch (const std::exception& e) {
          QLOG_ERROR("Unable to start a worker for queue item {}: {}", candidate, e.what());
        }
      }
    }
  }
  apply(effects);
  return started;
}

// Joins dead workers outside the lock; the calling thread's own worker is skipped because a thread
// cannot join itself, and finish_worker reaches here through ping_queue on that thread.
void ProcessingQueue::reap_workers() {
  std::vector<std::shared_ptr<Worker>> finished;
  {
    std::lock_guard lock(mutex_);
    auto self = std::this_thread::get_id();
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!(*it)->alive && (*it)->thread.get_id() != self) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished)
    if (worker->thread.joinable()) worker->thread.join();
}

// Catches everything so finish_worker always runs and the device is released.
void ProcessingQueue::run_worker(std::string queue_id, Json args, std::shared_ptr<Worker> worker) {
  try {
    execute_item(queue_id, std::move(args));
  } catch (...) {
    QLOG_EXCEPTION("Unexpected failure while running queue item {}", queue_id);
  }
  finish_worker(worker);
}

// Drops the device entry only if it still points at this worker, then pings so the next waiting
// item, possibly for the same device, can start from this thread. alive turns false last; after
// that other threads may reap and join this one.
void ProcessingQueue::finish_worker(const std::shared_ptr<Worker>& worker) {
  {
    std::lock_guard lock(mutex_);
    auto it = queue_threads_.find(worker->device);
    if (it != queue_threads_.end() && it->second == worker) queue_threads_.erase(it);
  }
  announce("update_queue");
  ping_queue();
  worker->alive = false;
}

// Runs the item's tasks in order on the worker thread. Before each task it checks the stored
// status: canceling becomes canceled, while failed or canceled ends the run. A task that throws
// marks the item failed, and a task that returns an object hands its new fields to the later tasks
// through args.
void ProcessingQueue::execute_item(const std::string& queue_id, Json args) {
  auto status = get_status(queue_id);
  if (status && (*status == kCanceling || *status == kCanceled)) {
    cancel_item(queue_id);
    return;
  }

  std::vector<QueueTask> operations;
  {
    std::lock_guard lock(mutex_);
    auto it = task_queues_.find(queue_id);
    // The task list is copied so the tasks run without holding mutex_.
    if (it != task_queues_.end()) operations = it->second;
  }
  if (operations.empty()) {
    QLOG_ERROR("Unable to execute tasks for item {} - no tasks were specified", queue_id);
    return;
  }

  // Dependency data is pulled in with override set and without saving; non-string entries are
  // skipped.
  if (auto deps = args.find("dependencies"); deps != args.end() && deps->is_array()) {
    for (const auto& dep : *deps)
      if (dep.is_string()) pass_dependency_data(queue_id, dep.get<std::string>(), true, false);
  }

  for (const auto& operation : operations) {
    Effects effects;
    Json record;
    {
      std::lock_guard lock(mutex_);
      Json* found = find_locked(queue_id);
      if (!found) {
        QLOG_ERROR("Unable to execute task {} for item {} - item not found in queue history", operation.name,
                   queue_id);
        return;
      }
      std::string current = text_field(*found, "status");
      if (current == kCanceling) {
        stop_action_locked(*found, effects);
        set_status_locked(*found, queue_id, kCanceled, effects);
      } else if (current == kFailed) {
        stop_action_locked(*found, effects);
      } else if (current != kCanceled) {
        last_tasks_[queue_id] = operation.name;
        // A multi-task item runs on after its earlier task reported done.
        set_status_locked(*found, queue_id, kProcessing, effects, current == kDone);
        record = *found;
      }
    }
    apply(effects);
    // A null record means the checkpoint above ended the run.
    if (record.is_null()) return;

    Json call_args = args;
    // Record fields overwrite args, so the stored record, with changes made by earlier tasks, wins
    // over the start-time copy.
    for (auto& [key, value] : record.items()) call_args[key] = value;
    Json result;
    logging::ThreadCapture capture;
    auto logged = [&capture] {
      std::vector<std::pair<bool, std::string>> lines;
      // Each captured entry becomes a pair of (true when its level is error or worse, text), the
      // form note_reasons reads.
      for (const auto& entry : capture.entries()) lines.emplace_back(entry.level >= spdlog::level::err, entry.text);
      return lines;
    };
    try {
      // A task without a run function counts as done with a null result.
      result = operation.run ? operation.run(call_args) : Json();
    } catch (...) {
      std::string raised;
      try {
        throw;
      } catch (const std::exception& e) {
        raised = e.what();
      } catch (...) {
        raised = "unknown failure";
      }
      auto lines = logged();
      QLOG_EXCEPTION("Unable to execute task {} for queue item {}", operation.name, queue_id);
      note_reasons(queue_id, operation.name, lines, raised);
      Effects failure;
      {
        std::lock_guard lock(mutex_);
        if (Json* found = find_locked(queue_id)) {
          // The stop action is announced only when the status really became failed; an item
          // already canceled or done keeps its status and gets no stop action here.
          if (set_status_locked(*found, queue_id, kFailed, failure)) stop_action_locked(*found, failure);
        }
      }
      apply(failure);
      return;
    }
    note_reasons(queue_id, operation.name, logged(), {});
    QLOG_DEBUG("Finished execution of {} for queue item {}", operation.name, queue_id);
    // A positive task_end_pause waits after each successful task, before the done announcements.
    if (options_.task_end_pause.count() > 0) std::this_thread::sleep_for(options_.task_end_pause);
    std::string item_type = text_field(record, "item_type");
    // Done is announced after every task, not only the last: once per item type when one is set,
    // and once per id.
    if (!item_type.empty()) announce(item_type + "_queue_item_done");
    announce(queue_id + "_queue_item_done");

    // New result fields reach later tasks only when neither args nor the current record already
    // has them; an existing field is never overwritten.
    if (result.is_object()) {
      auto current = get_item(queue_id);
      for (auto& [key, value] : result.items())
        if (!args.contains(key) && !(current && current->contains(key))) args[key] = value;
    }
  }

  // A last task that marked its item failed without raising: whoever waits
  // for the stop action is released as after a raised failure.
  {
    Effects effects;
    {
      std::lock_guard lock(mutex_);
      if (Json* found = find_locked(queue_id); found && text_field(*found, "status") == kFailed)
        stop_action_locked(*found, effects);
    }
    apply(effects);
  }
  // A cancel that came after the last checkpoint still ends as canceled.
  if (get_status(queue_id) == std::optional<std::string>(kCanceling)) cancel_item(queue_id);
}

// Turns a task's logged lines and raised text into the record's error and warnings, saved at once.
// When the task raised, or the item is failed with no error yet, the error is the newest error
// line, else the newest line, plus the raised text; the other lines become warnings, minus those
// that restate the error. With nothing logged, nothing raised and the item not failed, nothing
// happens.
void ProcessingQueue::note_reasons(const std::string& queue_id, const std::string& task_name,
                                   const std::vector<std::pair<bool, std::string>>& logged,
                                   const std::string& raised) {
  if (logged.empty() && raised.empty() && get_status(queue_id) != std::optional<std::string>(kFailed)) return;
  modify_queue_item(
      queue_id,
      [&](Json& record) {
        const bool failing = !raised.empty() || text_field(record, "status") == kFailed;
        std::string error = text_field(record, "error");
        // used marks the line taken as the error; left at logged.size() it matches no index, so
        // every line becomes a warning.
        std::size_t used = logged.size();
        if (failing && error.empty()) {
          // The newest error line says most; a warning is better than nothing.
          const auto newest_error = std::find_if(logged.rbegin(), logged.rend(), [](const auto& l) { return l.first; });
          // For lines [(false, w1), (true, e1), (false, w2)] the match is the second step from
          // rbegin, rend minus it is 2, so used is 1, the e1 line.
          if (newest_error != logged.rend())
            used = static_cast<std::size_t>(logged.rend() - newest_error) - 1;
          else if (!logged.empty())
            used = logged.size() - 1;
          if (!raised.empty()) {
            error = used < logged.size() ? reason_text(logged[used].second) : std::string();
            std::string tail = reason_text(raised);
            // A raised text already inside the chosen line is not added twice; with raised "boom"
            // and line e1 the error becomes "e1 boom".
            if (error.find(tail) == std::string::npos) error += (error.empty() ? "" : " ") + tail;
          } else if (used < logged.size()) {
            error = reason_text(logged[used].second);
          }
          // A failure that leaves no text at all still gets an error naming the task.
          if (error.empty()) error = "The task " + task_name + " stopped without saying why; see the log.";
          record["error"] = error;
        }
        // A line that only says the error again in other words is left out.
        auto repeats_error = [&error](const std::string& line) {
          // A line such as "Error: disk full" repeats an error containing "disk full"; lines
          // without ": " never count as repeats.
          const auto colon = line.find(": ");
          return !error.empty() && colon != std::string::npos && error.find(line.substr(colon + 2)) != std::string::npos;
        };
        for (std::size_t i = 0; i < logged.size(); ++i) {
          if (i == used) continue;
          const std::string line = reason_text(logged[i].second);
          if (!(failing && repeats_error(line))) add_warning(record, line);
        }
      },
      true);
}

// True when no live worker holds the device; a dead entry is removed on the way.
bool ProcessingQueue::is_device_available(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto it = queue_threads_.find(device);
  if (it == queue_threads_.end()) return true;
  if (it->second->alive) return false;
  queue_threads_.erase(it);
  return true;
}

bool ProcessingQueue::is_item_in_thread(const std::string& queue_id) const {
  std::lock_guard lock(mutex_);
  return item_in_thread_locked(queue_id);
}

// Each call takes a new change number under mutex_, then writes, under file_mutex_, a snapshot
// tagged with the newest number. A call whose number a finished write already covers returns that
// write's result: if calls 1 and 2 arrive together and call 1's snapshot is taken at number 2,
// call 2 returns right after it without writing.
bool ProcessingQueue::save_queue_to_file() {
  std::uint64_t wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = ++change_seq_;
  }
  std::lock_guard file_lock(file_mutex_);
  // A write that began after this call's change already holds it.
  if (written_seq_ >= wanted) return last_write_ok_;
  std::string text;
  std::uint64_t snapshot_seq;
  {
    std::lock_guard lock(mutex_);
    snapshot_seq = change_seq_;
    text = queue_file_text(queue_history_);
  }
  // The first write by this object moves an unreadable stored file aside before overwriting the
  // path.
  if (!existing_file_checked_) {
    existing_file_checked_ = true;
    keep_damaged_queue_file();
  }
  std::string error;
  if (!write_file_atomic(options_.queue_file_path, text, &error)) {
    QLOG_ERROR("Could not save queue to file: {}", error);
    last_write_ok_ = false;
    return false;
  }
  // On failure written_seq_ stays as it was, so the next call writes again.
  written_seq_ = snapshot_seq;
  last_write_ok_ = true;
  return true;
}

// A file that parses as a JSON array is left alone, and a missing one needs nothing; anything
// else, including one that fails to parse, is renamed with ".damaged-" and the current Unix time
// appended.
void ProcessingQueue::keep_damaged_queue_file() {
  const auto& file = options_.queue_file_path;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  std::string error;
  auto parsed = read_json_file(file, &error);
  if (parsed && parsed->is_array()) return;
  // The user's unreadable queue stays beside the new one instead of being replaced.
  auto aside = file;
  aside += ".damaged-" + std::to_string(std::time(nullptr));
  std::filesystem::rename(file, aside, ec);
  if (ec)
    QLOG_ERROR("Could not move the unreadable queue file {} aside: {}", file.string(), ec.message());
  else
    QLOG_WARNING("Moved the unreadable queue file to {}.", aside.string());
}

// A missing or unparsable file gives an empty array; a parsed value that is not an array is
// returned as is and rejected by resume_queue_from_file.
Json ProcessingQueue::load_queue_from_file() const {
  std::error_code ec;
  if (!std::filesystem::exists(options_.queue_file_path, ec)) return Json::array();
  std::string error;
  auto parsed = read_json_file(options_.queue_file_path, &error);
  if (!parsed) {
    QLOG_ERROR("Could not load queue from file: {}", error);
    return Json::array();
  }
  return *parsed;
}

// Rebuilds the queue from the stored file; returns true only if some stored record that carried a
// status was queued again. Unfinished records are prepared again as if newly added.
bool ProcessingQueue::resume_queue_from_file() {
  Json loaded = load_queue_from_file();
  if (!loaded.is_array() || loaded.empty()) return false;

  Json ignore = setting("queue_ignore_finished", Json(true));
  // Only an explicit boolean false keeps finished items; a missing or non-boolean setting drops
  // them.
  bool keep_history = ignore.is_boolean() && !ignore.get<bool>();

  std::vector<Json> records;
  for (auto& record : loaded) {
    if (!record.is_object() || text_field(record, "queue_id").empty()) continue;
    // Records without an id, or with neither source files nor task data, are dropped entirely.
    if (!given(record, "source_file_path") && !given(record, "task_data")) continue;
    record.erase("progress");
    record.erase("output");
    // No worker is running for a stored record, so one left canceling is set straight to canceled.
    if (text_field(record, "status") == kCanceling) record["status"] = kCanceled;
    records.push_back(record);
  }

  // The whole queue is rebuilt in memory and written once: a stop during the
  // resume leaves the stored file as it was.
  std::vector<Json> history;
  std::vector<std::string> waiting;
  std::map<std::string, std::vector<QueueTask>> operations;
  std::set<std::string> seen;
  bool resumed = false;
  for (auto& record : records) {
    std::string queue_id = text_field(record, "queue_id");
    // When an id is stored twice, the first record wins.
    if (!seen.insert(queue_id).second) {
      QLOG_WARNING("Skipping a second stored record of queue item {}", queue_id);
      continue;
    }
    bool has_status = record.contains("status");
    if (has_status && is_final_queue_status(text_field(record, "status"))) {
      if (keep_history) history.push_back(std::move(record));
      continue;
    }
    Json item = record;
    item.erase("task_queue");
    item.erase("last_task");
    std::vector<QueueTask> item_operations;
    if (prepare_item(item, queue_id, item_operations)) {
      item["last_update"] = now_seconds();
      history.push_back(std::move(item));
      waiting.push_back(queue_id);
      operations[queue_id] = std::move(item_operations);
      // Only records that carried a status count toward the return value.
      if (has_status) resumed = true;
    } else {
      // Kept as failed: a record that cannot run again is neither lost nor shown as running.
      record["status"] = kFailed;
      record["last_update"] = now_seconds();
      history.push_back(std::move(record));
    }
  }
  {
    std::lock_guard lock(mutex_);
    // The history is replaced as a whole, while task lists and waiting ids are merged into
    // whatever is already there.
    queue_history_ = std::move(history);
    for (auto& [queue_id, item_operations] : operations) task_queues_[queue_id] = std::move(item_operations);
    for (const auto& queue_id : waiting)
      if (std::find(queue_.begin(), queue_.end(), queue_id) == queue_.end()) queue_.push_back(queue_id);
  }
  announce("update_queue");
  // Written before ping_queue, which may then start the first waiting item.
  save_queue_to_file();
  ping_queue();
  return resumed;
}

}  // namespace vantrel
