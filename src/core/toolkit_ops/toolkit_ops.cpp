/*
 * Runs the hub that turns ingest requests into records of a ProcessingQueue, and that the queue
 * calls back for task operations, settings and notifications. The constructor reads settings,
 * picks the Torch device, builds the queue around those callbacks, fills the task table with
 * throwing placeholders that a registration hook can replace, and may resume the saved queue.
 * Media paths are gathered from files and folders, probed for audio and video streams, and queued
 * as transcription, translation, dependent and video-index records whose ids and dependencies link
 * them. Observers are kept per action name and notified from a snapshot. The destructor ends the
 * Resolve polling thread first, then stops the queue.
 */
#include "core/toolkit_ops/toolkit_ops.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "core/hashing.h"
#include "core/logger.h"
#include "core/toolkit_ops/media.h"
#include "core/vantrel.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Task name to the name of the operation that performs it.
const std::vector<std::pair<std::string, std::string>> kKnownTasks = {
    {"transcribe", "whisper_transcribe"}, {"translate", "whisper_transcribe"},
    {"group_questions", "group_questions"}, {"index_text", "index_text"},
    {"index_video", "index_video"},       {"speaker_detection", "speaker_detection"},
};

// Checked against the lower-cased file name, so the match ignores case.
const std::vector<std::string> kValidMediaExtensions = {".mov", ".mp4", ".mp3", ".wav", ".aif", ".aiff"};

// The unsigned char parameter keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// An empty string counts as absent, so an empty queue id in the options is treated like no id at
// all.
std::optional<std::string> text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Calls the observer once, then leaves the registry.
class OnceObserver : public Observer {
 public:
  // Keeps a raw pointer to the hub, which must outlive every notification that can reach this
  // observer.
  OnceObserver(ToolkitOps* hub, std::string action, std::function<void()> callback)
      : hub_(hub), action_(std::move(action)), callback_(std::move(callback)) {}
  void update() override {
    // The atomic exchange lets only the first of several notifications through, even when they run
    // at once; the observer leaves the registry before the callback runs.
    if (fired_.exchange(true)) return;
    hub_->dettach_observer(action_, shared_from_this());
    if (callback_) callback_();
  }

 private:
  ToolkitOps* hub_;
  std::string action_;
  std::function<void()> callback_;
  std::atomic<bool> fired_{false};
};

}  // namespace

ToolkitOps::ToolkitOps(Vantrel* app) : ToolkitOps(app, Options()) {}

// Without an app the queue file is "queue.json" relative to the working directory.
ToolkitOps::ToolkitOps(Vantrel* app, Options options)
    : QUEUE_FILE_PATH(app ? app->user_data_path / "queue.json" : fs::path("queue.json")),
      app_(app),
      options_(std::move(options)) {
  if (options_.cuda_available) {
    try {
      // If the probe throws, the failure is only logged and cuda_available_ keeps its initial
      // value.
      cuda_available_ = options_.cuda_available();
    } catch (...) {
      QLOG_EXCEPTION("Unable to find out whether CUDA is available");
    }
  }

  whisper_model_name = text_setting("whisper_model_name", "medium");
  // "auto" is in neither name set of torch_device_type_select, so it picks CUDA when available and
  // the CPU otherwise.
  torch_device_type_select(text_setting("torch_device", "auto"));
  s_semantic_search_model_name = text_setting("s_semantic_search_model_name", "msmarco-distilbert-base-v4");

  ProcessingQueue::Options queue_options;
  queue_options.queue_file_path = QUEUE_FILE_PATH;
  // These callbacks capture this, so the queue must not outlive the hub; the destructor stops and
  // frees the queue for that reason.
  queue_options.find_task = [this](const std::string& name) { return get_queue_task(name); };
  queue_options.notify = [this](const std::string& action) { notify_observers(action); };
  queue_options.get_setting = [this](const std::string& name, const Json& fallback) {
    return setting(name, fallback);
  };
  queue_options.add_pause = options_.queue_add_pause;
  queue_options.task_end_pause = options_.queue_task_end_pause;
  processing_queue_ = std::make_unique<ProcessingQueue>(std::move(queue_options));

  // Every known task first gets a placeholder that throws when run, so a queued item fails at run
  // time instead of finding no task; registered_tasks_ is untouched, so task_available stays false
  // for it.
  for (const auto& [task_name, operation_name] : kKnownTasks) {
    std::string name = task_name;
    // "transcribe" and "translate" both name the operation "whisper_transcribe"; the task name is
    // copied into the closure for the error text.
    queue_tasks[task_name] = {QueueTask{operation_name, [name](const Json&) -> Json {
                                          throw std::runtime_error("No operation is registered for task " + name);
                                        }}};
  }
  // The hook runs after the placeholders are in place, so each register_queue_task call replaces
  // one.
  if (options_.register_queue_tasks) options_.register_queue_tasks(*this);

  // Read after the CUDA probe above, which decides whether "CUDA" is listed.
  queue_devices_ = get_torch_available_devices();

  // The command-line switch wins; otherwise the API stays off unless the setting holds something
  // other than true, since the fallback value is true.
  if (options_.noresolve) {
    disable_resolve_api_ = true;
    QLOG_DEBUG("Resolve API disabled via --noresolve argument.");
  } else if (setting("disable_resolve_api", Json(true)) == Json(true)) {
    disable_resolve_api_ = true;
    QLOG_DEBUG("Resolve API disabled via config.");
  } else {
    resolve_enable();
  }

  // Only the graphical mode picks up the work left from the last run.
  if (app_ && app_->cli_args && app_->cli_args->mode != "cli") {
    // Needs both an app and its parsed arguments; a run without them never resumes the saved
    // queue.
    if (processing_queue_->resume_queue_from_file()) QLOG_INFO("Resuming queue from file");
  }
}

ToolkitOps::~ToolkitOps() {
  // The polling loop calls back into the hub; it ends before anything goes.
  {
    // Setting the flag under the mutex keeps the polling thread from missing it between its check
    // and its wait.
    std::lock_guard lock(poll_wait_mutex_);
    closing_ = true;
  }
  poll_wait_.notify_all();
  if (resolve_thread_.joinable()) resolve_thread_.join();
  // Running tasks still reach the hub and its queue until they end.
  processing_queue_->stop();
  processing_queue_.reset();
}

// The app returns an optional; a missing value falls back to the given default just as a missing
// app does.
Json ToolkitOps::setting(const std::string& name, const Json& default_value) const {
  if (!app_) return default_value;
  auto value = app_->get_app_setting(name, default_value);
  return value ? *value : default_value;
}

std::string ToolkitOps::text_setting(const std::string& name, const std::string& default_value) const {
  Json value = setting(name, Json(default_value));
  // A setting stored as a non-text value is ignored in favour of the default.
  return value.is_string() ? value.get<std::string>() : default_value;
}

// A null observer is ignored; the same observer may be added twice and is then notified twice.
void ToolkitOps::attach_observer(const std::string& action, const ObserverPtr& observer) {
  if (!observer) return;
  std::lock_guard lock(observers_mutex_);
  _observers[action].push_back(observer);
}

ObserverPtr ToolkitOps::attach_observer(const std::string& action, std::function<void()> callback) {
  auto observer = std::make_shared<Observer>(std::move(callback));
  attach_observer(action, observer);
  return observer;
}

ObserverPtr ToolkitOps::attach_observer_once(const std::string& action, std::function<void()> callback) {
  ObserverPtr observer = std::make_shared<OnceObserver>(this, action, std::move(callback));
  attach_observer(action, observer);
  return observer;
}

// Removes one occurrence only, and returns true whenever the action has a list, even when the
// observer was not in it; an emptied list is dropped.
bool ToolkitOps::dettach_observer(const std::string& action, const ObserverPtr& observer) {
  std::lock_guard lock(observers_mutex_);
  auto it = _observers.find(action);
  if (it == _observers.end()) return false;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), observer);
  if (found != list.end()) list.erase(found);
  if (list.empty()) _observers.erase(it);
  return true;
}

// Returns false when nothing observes the action.
bool ToolkitOps::notify_observers(const std::string& action) {
  std::vector<ObserverPtr> snapshot;
  {
    std::lock_guard lock(observers_mutex_);
    auto it = _observers.find(action);
    if (it == _observers.end()) return false;
    // Observers run on a copy outside the lock, so one can detach itself, as OnceObserver does,
    // without deadlocking or upsetting the loop.
    snapshot = it->second;
  }
  for (const auto& observer : snapshot) {
    try {
      observer->update();
    } catch (...) {
      // A failing observer is logged and the rest still run.
      QLOG_EXCEPTION("An observer of {} failed", action);
    }
  }
  return true;
}

std::size_t ToolkitOps::observer_count(const std::string& action) const {
  std::lock_guard lock(observers_mutex_);
  auto it = _observers.find(action);
  return it == _observers.end() ? 0 : it->second.size();
}

std::vector<std::string> ToolkitOps::get_torch_available_devices() const {
  std::vector<std::string> devices = {"cpu"};
  // Listed in capitals, while torch_device_type_select stores the lower-case "cuda".
  if (cuda_available_) devices.push_back("CUDA");
  return devices;
}

// Any CUDA name gives "cuda" when available and "cpu" with a warning otherwise; any CPU name gives
// "cpu"; anything else, nullopt included, follows availability. Example: "GPU" without CUDA gives
// "cpu".
std::string ToolkitOps::torch_device_type_select(const std::optional<std::string>& device) {
  static const std::set<std::string> kCudaNames = {"cuda", "CUDA", "gpu", "GPU"};
  static const std::set<std::string> kCpuNames = {"cpu", "CPU"};
  std::string chosen;
  if (device && kCudaNames.count(*device)) {
    if (cuda_available_) {
      chosen = "cuda";
    } else {
      QLOG_WARNING("CUDA not available. Switching to cpu.");
      chosen = "cpu";
    }
  } else if (device && kCpuNames.count(*device)) {
    chosen = "cpu";
  } else {
    chosen = cuda_available_ ? "cuda" : "cpu";
  }
  QLOG_DEBUG("Using {} for Torch.", chosen);
  // The device is written under its mutex because torch_device can read it from another thread.
  std::lock_guard lock(device_mutex_);
  torch_device_ = chosen;
  return chosen;
}

std::string ToolkitOps::torch_device() const {
  std::lock_guard lock(device_mutex_);
  return torch_device_;
}

bool ToolkitOps::is_valid_media_file(const std::string& path) {
  std::string name = lower(base_name(path));
  for (const auto& extension : kValidMediaExtensions)
    if (name.size() > extension.size() && ends_with(name, extension)) return true;
  return false;
}

std::optional<std::vector<std::string>> ToolkitOps::get_all_valid_media_paths_in_dir(const std::string& dir_path,
                                                                                     bool recursive) {
  std::error_code ec;
  // Only a path that is no folder gives nullopt; a folder with no media gives an empty list.
  if (!fs::is_directory(dir_path, ec)) {
    QLOG_WARNING("The source file path is not a directory. Aborting.");
    return std::nullopt;
  }

  std::vector<std::string> files;
  // The entries of one folder, files and sub-folders apart, each sorted by name.
  auto list_folder = [](const fs::path& folder, std::vector<fs::path>& folder_files,
                        std::vector<fs::path>& sub_folders) {
    std::error_code list_error;
    for (fs::directory_iterator it(folder, list_error), end; !list_error && it != end; it.increment(list_error)) {
      std::error_code type_error;
      // A symbolic link to a folder is not descended into, and it is no regular file either, so it
      // is skipped; a link to a file counts as a file.
      if (it->is_directory(type_error) && !it->is_symlink(type_error))
        sub_folders.push_back(it->path());
      else if (it->is_regular_file(type_error))
        folder_files.push_back(it->path());
    }
    // A failed listing keeps what was read before the failure.
    if (list_error) QLOG_WARNING("Unable to read folder {}: {}", folder.string(), list_error.message());
    std::sort(folder_files.begin(), folder_files.end());
    std::sort(sub_folders.begin(), sub_folders.end());
  };

  if (!recursive) {
    std::vector<fs::path> folder_files, sub_folders;
    list_folder(dir_path, folder_files, sub_folders);
    for (const auto& file : folder_files) files.push_back(file.string());
  } else {
    // The limit counts every regular file, not only media, and a non-numeric setting means 30.
    Json limit_setting = setting("ingest_file_limit", Json(30));
    long long limit = limit_setting.is_number() ? limit_setting.get<long long>() : 30;
    // Top-down: a folder's files, then its sub-folders one by one.
    std::vector<fs::path> pending = {fs::path(dir_path)};
    bool stopped = false;
    while (!pending.empty() && !stopped) {
      fs::path folder = pending.back();
      pending.pop_back();
      std::vector<fs::path> folder_files, sub_folders;
      list_folder(folder, folder_files, sub_folders);
      for (const auto& file : folder_files) {
        files.push_back(file.string());
        // The file that goes over the limit is kept: with a limit of 30, the walk stops holding 31
        // files.
        if (static_cast<long long>(files.size()) > limit) {
          QLOG_WARNING("Going over the ingest files limit. Stopping at {} files.", files.size());
          stopped = true;
          break;
        }
      }
      for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it) pending.push_back(*it);
    }
  }

  // Media are filtered after the limit is applied, so fewer media than the limit can be returned.
  std::vector<std::string> media;
  for (const auto& file : files)
    if (is_valid_media_file(file)) media.push_back(file);
  return media;
}

bool ToolkitOps::probe_audio(const std::string& path) const {
  // The probe hooks in the options, when set, replace MediaItem's own probing.
  return options_.media_probe.has_audio ? options_.media_probe.has_audio(path) : MediaItem::has_audio(path);
}

bool ToolkitOps::probe_video(const std::string& path) const {
  return options_.media_probe.has_video ? options_.media_probe.has_video(path) : MediaItem::has_video(path);
}

// Only a non-empty id that already names a queue item is marked failed; anything else is a no-op.
void ToolkitOps::fail_reserved(const std::optional<std::string>& queue_id) {
  // A refused request must not leave its placeholder waiting in the queue window.
  if (queue_id && !queue_id->empty() && processing_queue_->get_item(*queue_id))
    processing_queue_->update_status(*queue_id, "failed");
}

std::optional<std::vector<std::string>> ToolkitOps::add_media_to_queue(
    const std::vector<std::string>& source_file_paths, const std::optional<std::string>& queue_id,
    const std::optional<TranscriptionSettings>& transcription_settings,
    const std::optional<Json>& video_indexing_settings) {
  if (source_file_paths.empty()) {
    QLOG_WARNING("No source file path was passed for ingest. Aborting.");
    fail_reserved(queue_id);
    return std::nullopt;
  }

  std::vector<std::string> files;
  for (const auto& path : source_file_paths) {
    std::error_code ec;
    // Missing paths are skipped; the call goes on with the rest.
    if (!fs::exists(path, ec)) {
      QLOG_WARNING("Source file path does not exist: {}", path);
      continue;
    }
    if (fs::is_directory(path, ec)) {
      // A folder given here is always walked recursively, under the ingest file limit.
      if (auto found = get_all_valid_media_paths_in_dir(path, true))
        files.insert(files.end(), found->begin(), found->end());
    } else if (is_valid_media_file(path)) {
      files.push_back(path);
    } else {
      QLOG_DEBUG("Skipping file path - not a valid media file: {}", path);
    }
  }
  if (files.empty()) {
    fail_reserved(queue_id);
    return std::nullopt;
  }

  // Only the first item of the whole call takes the given id.
  std::optional<std::string> unused_id = queue_id && !queue_id->empty() ? queue_id : std::nullopt;
  auto take_id = [&unused_id]() {
    std::optional<std::string> id = unused_id;
    unused_id.reset();
    return id;
  };

  std::vector<std::string> queued;
  for (const auto& file : files) {
    QLOG_DEBUG("Reading {} to add to the queue.", file);
    bool audio = probe_audio(file);
    bool video = probe_video(file);
    QLOG_DEBUG("File {} {} a valid audio stream.", file, audio ? "has" : "does not have");
    QLOG_DEBUG("File {} {} a valid video stream.", file, video ? "has" : "does not have");

    // Items of one file are complete (with their links) before any of them can start.
    std::vector<std::string> transcription_ids;
    std::vector<std::string> video_ids;
    if (audio && transcription_settings) {
      TranscriptionSettings settings = *transcription_settings;
      // An empty task text means the default task; the task, audio path and name are set per file
      // instead of being copied from the shared settings.
      std::optional<std::string> task = settings.transcription_task;
      if (task && task->empty()) task.reset();
      settings.transcription_task.reset();
      settings.audio_file_path.reset();
      settings.name = base_name(file);
      // Added without a ping, so the queue is pinged only once this file's items and their links
      // are in place.
      if (auto ids = add_transcription_to_queue(task, file, take_id(), settings, false))
        transcription_ids = *ids;
      if (options_.ingest_pause.count() > 0) std::this_thread::sleep_for(options_.ingest_pause);
    }
    if (video && video_indexing_settings && task_available("index_video")) {
      Json settings = video_indexing_settings->is_object() ? *video_indexing_settings : Json::object();
      settings["name"] = base_name(file);
      settings["video_file_path"] = file;
      // The id is taken only after the task check passes; if the transcription already took it,
      // the video item gets null, which text_of reads as no id.
      auto id = take_id();
      settings["queue_id"] = id ? Json(*id) : Json();
      if (auto added = add_index_video_to_queue(file, settings, false)) video_ids.push_back(*added);
    }
    if (!video && (ends_with(file, ".mp4") || ends_with(file, ".mov") || ends_with(file, ".avi")))
      QLOG_DEBUG("Skipping video indexing for file {} - no video streams found or codec unknown.", file);

    // Every transcription id of the file, dependents included, is told which video items came from
    // the same file.
    if (!transcription_ids.empty() && !video_ids.empty()) {
      for (const auto& id : transcription_ids)
        processing_queue_->update_queue_item(id, {{"video_indexing_queue_ids", video_ids}});
    }
    queued.insert(queued.end(), transcription_ids.begin(), transcription_ids.end());
    queued.insert(queued.end(), video_ids.begin(), video_ids.end());
    if (!transcription_ids.empty() || !video_ids.empty()) processing_queue_->ping_queue();
  }

  // An id that no item took is still waiting as a placeholder and is marked failed; once taken,
  // unused_id is empty and this does nothing.
  if (queued.empty()) {
    fail_reserved(unused_id);
    return std::nullopt;
  }
  return queued;
}

std::optional<std::vector<std::string>> ToolkitOps::add_transcription_to_queue(
    const std::optional<std::string>& transcription_task, const std::optional<std::string>& audio_file_path,
    const std::optional<std::string>& queue_id, const TranscriptionSettings& settings, bool ping) {
  // An empty path is refused like a missing one.
  if (!audio_file_path || audio_file_path->empty()) {
    QLOG_WARNING("No audio file path was passed for transcription. Aborting.");
    fail_reserved(queue_id);
    return std::nullopt;
  }
  const Json base = settings.to_json();
  const std::string name = settings.name && !settings.name->empty() ? *settings.name : base_name(*audio_file_path);
  // An empty device setting means automatic selection.
  const std::string device =
      torch_device_type_select(settings.device.empty() ? std::nullopt : std::optional(settings.device));

  std::string task = transcription_task.value_or("transcribe");
  // Any other task text falls back to "transcribe"; "transcribe+translate" gives two main items,
  // one per task.
  if (task != "transcribe" && task != "translate" && task != "transcribe+translate") task = "transcribe";
  std::vector<std::string> main_tasks =
      task == "transcribe+translate" ? std::vector<std::string>{"transcribe", "translate"}
                                     : std::vector<std::string>{task};
  const bool speaker_detection = settings.transcription_speaker_detection;
  const bool group_questions = settings.transcription_group_questions;

  auto& queue = *processing_queue_;
  std::vector<std::string> ids;
  bool first = true;
  for (const auto& main_task : main_tasks) {
    // Only the first main item takes the caller's id; a translation after a transcription gets a
    // generated one.
    std::optional<std::string> given_id = first && queue_id && !queue_id->empty() ? queue_id : std::nullopt;
    first = false;
    std::string main_id = given_id ? *given_id : queue.generate_queue_id(name);
    std::string main_name = (main_task == "transcribe" ? "Transcription of " : "Translation of ") + name;

    Json item = base;
    item["tasks"] = Json::array({main_task});
    item["task"] = main_task;
    item["name"] = main_name;
    item["queue_id"] = main_id;
    item["source_file_path"] = *audio_file_path;
    item["item_type"] = "transcription";
    item["device"] = device;
    auto added = queue.add_to_queue(item, ping);
    if (!added) {
      // The id was reserved for this item; it must not stay a waiting placeholder.
      fail_reserved(main_id);
      continue;
    }
    ids.push_back(*added);

    // A dependent carries its dependency from the moment it is added: a worker
    // that ends in between may ping, and must not start it early.
    auto add_dependent = [&](const std::string& dependent_task, const std::string& suffix) {
      if (!task_available(dependent_task)) return;
      Json dependent = base;
      dependent["dependencies"] = Json::array({*added});
      dependent["tasks"] = Json::array({dependent_task});
      // "task" keeps the main task while "tasks" names the dependent operation to run.
      dependent["task"] = main_task;
      dependent["name"] = main_name + " " + suffix;
      dependent["source_file_path"] = *audio_file_path;
      dependent["item_type"] = "transcription";
      dependent["device"] = device;
      auto dependent_id = queue.add_to_queue(dependent, false);
      if (!dependent_id) return;
      ids.push_back(*dependent_id);
      // Pinged per dependent only when the caller asked for pings.
      if (ping) queue.ping_queue();
    };
    if (speaker_detection) add_dependent("speaker_detection", "(Speaker Detection)");
    if (group_questions) add_dependent("group_questions", "(Group Questions)");
  }
  // Nullopt only when not one main or dependent item was added.
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::optional<std::string> ToolkitOps::add_speaker_detection_to_queue(const std::string& name,
                                                                      const std::string& transcription_file_path,
                                                                      const Json& time_intervals,
                                                                      const std::optional<std::string>& device_name,
                                                                      const Json& speaker_detection_threshold) {
  if (!task_available("speaker_detection")) return std::nullopt;
  QLOG_DEBUG("Adding speaker detection to queue: {} ({})", name, time_intervals.dump());
  Json item = Json::object();
  item["name"] = name;
  item["tasks"] = Json::array({"speaker_detection"});
  item["item_type"] = "transcription";
  item["device"] = torch_device_type_select(device_name);
  item["source_file_path"] = transcription_file_path;
  item["transcription_file_path"] = transcription_file_path;
  item["time_intervals"] = time_intervals;
  item["transcription_speaker_detection_threshold"] = speaker_detection_threshold;
  // The transcription file serves as both the source and the transcription path of the item.
  return processing_queue_->add_to_queue(item);
}

std::optional<std::string> ToolkitOps::add_group_questions_to_queue(const std::string& name,
                                                                    const std::string& transcription_file_path,
                                                                    const std::optional<std::string>& group_name) {
  if (!task_available("group_questions")) return std::nullopt;
  QLOG_DEBUG("Adding group questions to queue: {}", name);
  Json item = Json::object();
  item["name"] = name;
  item["tasks"] = Json::array({"group_questions"});
  item["item_type"] = "transcription";
  item["device"] = torch_device_type_select();
  item["source_file_path"] = transcription_file_path;
  item["transcription_file_path"] = transcription_file_path;
  item["group_name"] = group_name ? Json(*group_name) : Json();
  return processing_queue_->add_to_queue(item);
}

std::optional<std::string> ToolkitOps::add_index_text_to_queue(const std::string& name,
                                                               const std::vector<std::string>& search_file_paths) {
  if (!task_available("index_text")) return std::nullopt;
  std::optional<TextSearchInfo> info;
  if (options_.text_search_info) info = options_.text_search_info(search_file_paths);
  // Example: paths {"b", "a", "a"} become "a__b", whose MD5 names the file set; without the hook's
  // answer the analyzer is not used.
  if (!info) {
    // The identity of a file set: the MD5 of its sorted, distinct paths joined by "__".
    std::vector<std::string> sorted = search_file_paths;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string joined;
    for (std::size_t i = 0; i < sorted.size(); ++i) joined += (i ? "__" : "") + sorted[i];
    info = TextSearchInfo{md5_hex(joined), false};
  }
  Json item = Json::object();
  item["name"] = name;
  item["tasks"] = Json::array({"index_text"});
  item["item_type"] = "search";
  item["device"] = torch_device_type_select();
  item["task_data"] = true;
  item["search_file_paths"] = search_file_paths;
  item["use_analyzer"] = info->use_analyzer;
  // The action name carries the file set's id, so a stopped index can be reported against that
  // set.
  item["on_stop_action_name"] = "update_fail_indexing_search_file_path_" + info->search_file_path_id;
  return processing_queue_->add_to_queue(item);
}

std::optional<std::string> ToolkitOps::add_index_video_to_queue(const std::string& video_file_path,
                                                                const Json& options, bool ping) {
  if (!task_available("index_video")) return std::nullopt;
  Json given = options.is_object() ? options : Json::object();
  // A missing or null option falls back, so a caller can pass null to mean the default.
  auto option = [&given](const char* key, const Json& fallback) {
    auto it = given.find(key);
    return it == given.end() || it->is_null() ? fallback : *it;
  };
  std::optional<std::string> queue_id = text_of(given, "queue_id");
  Json item = Json::object();
  item["name"] = "Video index of " + base_name(video_file_path);
  item["tasks"] = Json::array({"index_video"});
  item["item_type"] = "index_video";
  item["device"] = torch_device_type_select();
  item["source_file_path"] = video_file_path;
  item["video_file_path"] = video_file_path;
  item["task_data"] = true;
  item["transcription_file_path"] = option("transcription_file_path", Json());
  if (queue_id) item["queue_id"] = *queue_id;
  item["indexing_options"] = option("indexing_options", Json::object());
  item["detection_options"] = option("detection_options", Json::object());
  auto added = processing_queue_->add_to_queue(item, ping);
  // A refused record fails its reserved id, so the placeholder does not stay waiting.
  if (!added) fail_reserved(queue_id);
  return added;
}

std::optional<Json> ToolkitOps::transcription_progress(const std::string& queue_id,
                                                       const std::optional<Json>& progress) {
  // Without a value the stored progress is read; with one it is written and echoed, or nullopt
  // when no such item was updated.
  if (!progress) return processing_queue_->get_progress(queue_id);
  if (!processing_queue_->update_queue_item(queue_id, {{"progress", *progress}}, false)) return std::nullopt;
  return *progress;
}

bool ToolkitOps::add_transcription_file_path_to_queue_item(const std::string& queue_id,
                                                           const std::string& transcription_file_path) {
  if (queue_id.empty() || transcription_file_path.empty()) return false;
  auto updated = processing_queue_->modify_queue_item(queue_id, [&](Json& record) {
    Json& paths = record["transcription_file_paths"];
    // A missing or non-array field starts a new list; the same path given twice is appended twice.
    if (!paths.is_array()) paths = Json::array();
    paths.push_back(transcription_file_path);
  });
  return updated.has_value();
}

void ToolkitOps::register_queue_task(const std::string& task_name, QueueTask operation) {
  std::lock_guard lock(tasks_mutex_);
  // Replaces the placeholder list with this one operation and marks the task available.
  queue_tasks[task_name] = {std::move(operation)};
  registered_tasks_.insert(task_name);
}

std::optional<std::vector<QueueTask>> ToolkitOps::get_queue_task(const std::string& task_name) const {
  std::lock_guard lock(tasks_mutex_);
  auto it = queue_tasks.find(task_name);
  if (it == queue_tasks.end()) return std::nullopt;
  // Returns a copy, so the caller can run it after the lock is released.
  return it->second;
}

bool ToolkitOps::task_available(const std::string& task_name) const {
  if (is_queue_task_registered(task_name)) return true;
  // Warns on every refused call, once per request.
  QLOG_WARNING("Not queueing {}: this version has no operation for it yet.", task_name);
  return false;
}

bool ToolkitOps::is_queue_task_registered(const std::string& task_name) const {
  std::lock_guard lock(tasks_mutex_);
  return registered_tasks_.count(task_name) > 0;
}

std::vector<std::string> ToolkitOps::queue_task_names() const {
  std::lock_guard lock(tasks_mutex_);
  std::vector<std::string> names;
  // Placeholders are listed too, so names appear here that task_available still refuses.
  for (const auto& [name, operations] : queue_tasks) names.push_back(name);
  return names;
}

}  // namespace vantrel
