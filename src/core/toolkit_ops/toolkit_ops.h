#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/job_context.h"
#include "core/toolkit_ops/nle_host.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/transcription_settings.h"

namespace vantrel {

class Monitor;
class Vantrel;

// A listener for one named action. The base does nothing unless it was given
// a callback; subclasses override update(). update() runs on the announcing
// thread (a queue worker, the polling thread...), so a listener that touches
// the interface must hand its work to the interface's event loop.
class Observer : public std::enable_shared_from_this<Observer> {
 public:
  Observer() = default;
  explicit Observer(std::function<void()> callback) : callback_(std::move(callback)) {}
  virtual ~Observer() = default;
  virtual void update() {
    if (callback_) callback_();
  }

 private:
  std::function<void()> callback_;
};
using ObserverPtr = std::shared_ptr<Observer>;

// The operations hub: the one object through which the interfaces reach the
// program's work. It owns the processing queue, the table of task operations,
// the announcement registry, the compute-device choice and the state of the
// editing-application connection, and turns ingest requests into queue items.
class ToolkitOps {
 public:
  // Stream probes of a media file; the defaults use MediaItem.
  struct MediaProbe {
    std::function<bool(const std::string& path)> has_audio;
    std::function<bool(const std::string& path)> has_video;
  };
  // What text indexing needs from the registered text-search item of a file set.
  struct TextSearchInfo {
    std::string search_file_path_id;
    bool use_analyzer = false;
  };

  struct Options {
    // "--noresolve" was among the raw arguments.
    bool noresolve = false;
    // Whether a CUDA device can be used; comes from the model runtime. None: no CUDA.
    std::function<bool()> cuda_available;
    // Registers the task operations; runs before the queue is resumed, so
    // resumed items find their operations.
    std::function<void(ToolkitOps&)> register_queue_tasks;
    // Makes the editing-host wrapper when the connection is enabled; without
    // one the connection cannot be switched on.
    std::function<std::shared_ptr<NleHost>()> make_resolve_api;
    // Waits of the polling loop: between good polls, in the three bands of
    // failed polls, and while polling is suspended.
    struct ResolvePollTiming {
      std::chrono::milliseconds normal{500}, retry{1000}, slow{5000}, throttled{15000}, suspended{500};
    };
    ResolvePollTiming resolve_poll_timing;
    // This program's executable, started as the second instance that waits
    // for the host's renders.
    std::string program_path;
    MediaProbe media_probe;
    // The registered text-search item for a file set; without it the file set's
    // identity is computed here and text analysis stays off.
    std::function<std::optional<TextSearchInfo>(const std::vector<std::string>& paths)> text_search_info;
    // Shows an operating-system notification while the interface runs.
    std::function<void(ToolkitOps& hub, const std::string& title, const std::string& text)> notify_user;
    // Pauses that give listeners time to catch up; tests set them to zero.
    std::chrono::milliseconds ingest_pause{50};
    std::chrono::milliseconds queue_add_pause{10};
    std::chrono::milliseconds queue_task_end_pause{100};
  };

  // app may be null: settings then take their defaults and "queue.json" is in
  // the working folder.
  explicit ToolkitOps(Vantrel* app);
  ToolkitOps(Vantrel* app, Options options);
  ~ToolkitOps();
  ToolkitOps(const ToolkitOps&) = delete;
  ToolkitOps& operator=(const ToolkitOps&) = delete;

  Vantrel* app() const { return app_; }
  ProcessingQueue& processing_queue() { return *processing_queue_; }

  // Announcements. The same observer may be attached twice and is then called twice.
  void attach_observer(const std::string& action, const ObserverPtr& observer);
  ObserverPtr attach_observer(const std::string& action, std::function<void()> callback);
  // An observer that detaches itself at its first call and is never called twice.
  ObserverPtr attach_observer_once(const std::string& action, std::function<void()> callback);
  // Removes one attachment; false for an unknown action.
  bool dettach_observer(const std::string& action, const ObserverPtr& observer);
  // Calls the observers attached when the call began, in attachment order;
  // false for an action nobody listens to.
  bool notify_observers(const std::string& action);
  std::size_t observer_count(const std::string& action) const;

  // Devices: "cpu", plus "CUDA" when a CUDA device is there.
  std::vector<std::string> get_torch_available_devices() const;
  // Resolves a device name ("cuda", "gpu", "cpu", "auto", none...) to "cuda"
  // or "cpu" and makes it the current device.
  std::string torch_device_type_select(const std::optional<std::string>& device = std::nullopt);
  std::string torch_device() const;
  const std::vector<std::string>& queue_devices() const { return queue_devices_; }

  // Media discovery, by extension alone.
  static bool is_valid_media_file(const std::string& path);
  // Absent when the path is not a folder. Recursive walks stop past the
  // setting ingest_file_limit (files of any kind).
  std::optional<std::vector<std::string>> get_all_valid_media_paths_in_dir(const std::string& dir_path,
                                                                           bool recursive = false);

  // Request builders: each yields the new ids, or absent when nothing was queued.
  std::optional<std::vector<std::string>> add_media_to_queue(
      const std::vector<std::string>& source_file_paths, const std::optional<std::string>& queue_id = std::nullopt,
      const std::optional<TranscriptionSettings>& transcription_settings = std::nullopt,
      const std::optional<Json>& video_indexing_settings = std::nullopt);
  // ping false leaves starting to the caller (it pings once its items are complete).
  std::optional<std::vector<std::string>> add_transcription_to_queue(
      const std::optional<std::string>& transcription_task, const std::optional<std::string>& audio_file_path,
      const std::optional<std::string>& queue_id = std::nullopt, const TranscriptionSettings& settings = {},
      bool ping = true);
  std::optional<std::string> add_speaker_detection_to_queue(const std::string& name,
                                                            const std::string& transcription_file_path,
                                                            const Json& time_intervals,
                                                            const std::optional<std::string>& device_name,
                                                            const Json& speaker_detection_threshold);
  std::optional<std::string> add_group_questions_to_queue(const std::string& name,
                                                          const std::string& transcription_file_path,
                                                          const std::optional<std::string>& group_name);
  std::optional<std::string> add_index_text_to_queue(const std::string& name,
                                                     const std::vector<std::string>& search_file_paths);
  std::optional<std::string> add_index_video_to_queue(const std::string& video_file_path,
                                                      const Json& options = Json::object(), bool ping = true);
  // With a progress: stores it without writing the queue file and returns it.
  // Without: the item's progress ("0" when it has none). Absent for an unknown item.
  std::optional<Json> transcription_progress(const std::string& queue_id,
                                             const std::optional<Json>& progress = std::nullopt);
  bool add_transcription_file_path_to_queue_item(const std::string& queue_id,
                                                 const std::string& transcription_file_path);

  // What the job of a queue item sees: the item's fields as its settings, and
  // the item's status, progress and output. Without a queue id only the
  // settings, notifications and application settings do anything.
  std::unique_ptr<JobContext> job_context(const Json& item);
  std::unique_ptr<JobContext> job_context(const std::string& queue_id, TranscriptionSettings settings);
  // From any thread, through Options::notify_user; false when no interface runs to show it.
  bool notify_user(const std::string& title, const std::string& text);
  // A transcription item is finished: links it to its timeline and hands its
  // path to the items indexing the same video and to those waiting on it.
  void transcription_finished(const std::string& queue_id, const TranscriptionSettings& settings,
                              const TranscriptionJobResult& result);

  // The task table. Every known task name has an entry from the start; until an
  // operation is registered for it, items of that task fail with an error.
  void register_queue_task(const std::string& task_name, QueueTask operation);
  std::optional<std::vector<QueueTask>> get_queue_task(const std::string& task_name) const;
  // Registered, or refused with a warning: no item is queued for work that would only fail.
  bool task_available(const std::string& task_name) const;
  bool is_queue_task_registered(const std::string& task_name) const;
  std::vector<std::string> queue_task_names() const;

  // The editing-application connection.
  bool disable_resolve_api() const { return disable_resolve_api_; }
  std::atomic<bool> polling_resolve{false};
  std::shared_ptr<NleHost> resolve_api() const;
  // Makes the wrapper when there is none and starts polling.
  void resolve_enable();
  // Drops the wrapper, forgets the host's state and announces "resolve_changed".
  void resolve_disable();
  bool resolve_exists() const;
  // Starts the polling loop on its own thread unless one runs.
  void poll_resolve_thread();
  // The polling loop on the calling thread; false when it gave up, absent when
  // another loop runs or the hub is closing.
  std::optional<bool> poll_resolve_data();
  // Acts on a host event, then announces it under its own name.
  void on_resolve(const std::string& event_name);

  // Timelines and their transcriptions, in the project's settings.
  std::optional<Json> get_timeline_transcription_paths(const std::optional<std::string>& timeline_name,
                                                       const std::optional<std::string>& project_name);
  // (linked, list): (true, list), (false, list) without the path, (absent, [])
  // without a list or without a path or timeline.
  std::pair<std::optional<bool>, Json> get_transcription_path_to_timeline_link(
      const std::optional<std::string>& transcription_file_path, const std::optional<std::string>& timeline_name,
      const std::optional<std::string>& project_name);
  // link absent toggles; timeline and project default to the host's current
  // ones. True when linked, false when unlinked, absent when something is missing.
  std::optional<bool> link_transcription_path_to_timeline(
      const std::optional<std::string>& transcription_file_path,
      const std::optional<std::string>& timeline_name = std::nullopt, std::optional<bool> link = std::nullopt,
      const std::optional<std::string>& project_name = std::nullopt);
  // The timeline timecode seconds after the timeline's start; absent while not
  // connected or without a frame rate.
  std::optional<std::string> calculate_sec_to_resolve_timecode(double seconds = 0);
  std::optional<double> calculate_resolve_timecode_to_sec(const std::optional<std::string>& timecode = std::nullopt,
                                                          std::optional<long long> frames = std::nullopt,
                                                          const std::optional<Json>& framerate = std::nullopt,
                                                          const std::optional<std::string>& start_tc = std::nullopt);
  // Moves the host's playhead to that point of the timeline.
  void go_to_time(double seconds = 0);
  // The current timeline's markers, rate and start into the project's settings.
  void save_markers_to_project_settings();

  // Renders that a second instance of the program waits for: queues the job
  // in the host, starts that instance and returns the host's job entries
  // (each with its render data); absent on failure.
  std::optional<Json> render_timeline_via_cli(RenderTimelineOptions options);
  // before_start sees the job entries before the second instance starts.
  std::optional<Json> render_timeline_via_cli(RenderTimelineOptions options,
                                              const std::function<void(const Json& jobs)>& before_start);
  // The same, watched: the monitor calls back once every job's render data
  // file is in the target folder. The monitor and the files the host renders.
  std::optional<std::pair<std::shared_ptr<Monitor>, std::vector<std::string>>> start_resolve_render_and_monitor(
      std::function<void()> monitor_callback, RenderTimelineOptions options);
  static bool are_files_in_dir(const std::string& folder, const std::vector<std::string>& file_names);

  // The graphical interface, while one runs: core knows it only as the way to
  // show a notification (called on the interface's thread). The token
  // detaches it; a later interface is not detached by an earlier one.
  using InterfaceNotifier = std::function<void(const std::string& title, const std::string& text)>;
  std::uint64_t attach_interface(InterfaceNotifier show);
  void detach_interface(std::uint64_t token);
  bool interface_attached() const;
  // On the interface's thread; false without an interface.
  bool show_in_interface(const std::string& title, const std::string& text);

  const std::filesystem::path QUEUE_FILE_PATH;
  std::string whisper_model_name;
  std::string s_semantic_search_model_name;

 private:
  Json setting(const std::string& name, const Json& default_value) const;
  std::string text_setting(const std::string& name, const std::string& default_value) const;
  bool probe_audio(const std::string& path) const;
  bool probe_video(const std::string& path) const;
  void fail_reserved(const std::optional<std::string>& queue_id);

  Vantrel* app_;
  Options options_;
  bool cuda_available_ = false;

  mutable std::mutex device_mutex_;
  std::string torch_device_;
  std::vector<std::string> queue_devices_;

  mutable std::mutex interface_mutex_;
  InterfaceNotifier interface_;
  std::uint64_t interface_token_ = 0;

  mutable std::mutex observers_mutex_;
  std::map<std::string, std::vector<ObserverPtr>> _observers;

  mutable std::mutex tasks_mutex_;
  std::map<std::string, std::vector<QueueTask>> queue_tasks;
  std::set<std::string> registered_tasks_;

  std::atomic<bool> disable_resolve_api_{true};
  mutable std::mutex resolve_mutex_;
  std::shared_ptr<NleHost> resolve_api_;
  std::thread resolve_thread_;
  std::mutex poll_wait_mutex_;
  std::condition_variable poll_wait_;
  bool closing_ = false;  // under poll_wait_mutex_
  // One poll: compares a snapshot with the host state and raises the events.
  void compare_resolve_data(const Json& data);
  // False when the hub is closing.
  bool poll_sleep(std::chrono::milliseconds interval);
  std::optional<bool> poll_loop();

  // Last member: destroyed first, so its workers end while the registry and
  // the task table still exist.
  std::unique_ptr<ProcessingQueue> processing_queue_;
};

}  // namespace vantrel
