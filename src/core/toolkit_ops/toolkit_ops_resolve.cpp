// The hub's editing-host services: the connection switch, the polling loop
// and its events, timeline links and timeline timecode conversions.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/logger.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/monitor.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/timecode_json.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"

namespace vantrel {

namespace {

// Missing or null gives none; a string is returned as it is, and any other value as its JSON text,
// so 24 becomes "24".
std::optional<std::string> optional_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<Json> optional_value(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Marker maps are equal when they hold the same frames with the same
// markers, whatever order the host listed them in.
bool same_markers(const std::optional<Json>& a, const Json& b) {
  // Both sides are re-parsed into nlohmann::json, whose objects compare by key whatever their
  // insertion order. No stored value always counts as different, so the first markers seen are
  // treated as a change.
  if (!a) return false;
  return nlohmann::json::parse(a->dump()) == nlohmann::json::parse(b.dump());
}

std::optional<std::string> timeline_name(const std::optional<Json>& timeline) {
  if (!timeline || !timeline->is_object()) return std::nullopt;
  return optional_text(*timeline, "name");
}

// The timeline's entry of a project's settings, made with its first key when missing.
Json& timeline_entry(Json& settings, const std::string& timeline_name, const char* first_key) {
  // Each level that is not an object is replaced. An existing entry object is kept as it is, even
  // when it lacks first_key.
  if (!settings.is_object()) settings = Json::object();
  Json& timelines = settings["timelines"];
  if (!timelines.is_object()) timelines = Json::object();
  Json& entry = timelines[timeline_name];
  if (!entry.is_object()) entry = Json{{first_key, Json::array()}};
  return entry;
}

}  // namespace

std::shared_ptr<NleHost> ToolkitOps::resolve_api() const {
  // Returns a copy of the shared pointer taken under the lock, so the caller keeps the wrapper
  // alive even if resolve_disable resets it at the same time.
  std::lock_guard lock(resolve_mutex_);
  return resolve_api_;
}

void ToolkitOps::resolve_enable() {
  {
    std::lock_guard lock(resolve_mutex_);
    if (!resolve_api_) {
      if (!options_.make_resolve_api) {
        QLOG_INFO("The Resolve connection is not available in this build.");
        return;
      }
      resolve_api_ = options_.make_resolve_api();
      // A factory that returns nothing leaves the connection disabled and does not start polling.
      if (!resolve_api_) return;
    }
  }
  // The flag is cleared only after a wrapper exists, so a poll loop never sees an enabled
  // connection without one.
  disable_resolve_api_ = false;
  if (!polling_resolve) {
    QLOG_DEBUG("Resolve polling thread not detected, starting one now");
    poll_resolve_thread();
  }
}

void ToolkitOps::resolve_disable() {
  {
    std::lock_guard lock(resolve_mutex_);
    // Order: drop the wrapper, set the flag, clear the shared host state, then announce. Listeners
    // of "resolve_changed" therefore already see a disconnected, reset state.
    resolve_api_.reset();
  }
  disable_resolve_api_ = true;
  NLE::update([](NleState& s) { s.resolve = false; });
  NLE::reset_all();
  on_resolve("resolve_changed");
}

bool ToolkitOps::resolve_exists() const { return NLE::is_connected(); }

void ToolkitOps::poll_resolve_thread() {
  bool expected = false;
  // The compare-exchange claims the polling flag, so when two callers race only one starts a loop.
  if (!polling_resolve.compare_exchange_strong(expected, true)) {
    QLOG_DEBUG("Resolve polling thread already running");
    return;
  }
  // A loop that ended earlier left its thread to be joined.
  if (resolve_thread_.joinable()) resolve_thread_.join();
  resolve_thread_ = std::thread([this] { poll_loop(); });
}

std::optional<bool> ToolkitOps::poll_resolve_data() {
  bool expected = false;
  // This shares the flag with poll_resolve_thread, so a loop on the caller's thread and the
  // background loop exclude each other.
  if (!polling_resolve.compare_exchange_strong(expected, true)) {
    QLOG_DEBUG("Resolve polling thread already running");
    return std::nullopt;
  }
  return poll_loop();
}

bool ToolkitOps::poll_sleep(std::chrono::milliseconds interval) {
  std::unique_lock lock(poll_wait_mutex_);
  // The wait ends early when closing_ is set and notified. The predicate's result is inverted, so
  // false means stop polling.
  return !poll_wait_.wait_for(lock, interval, [this] { return closing_; });
}

std::optional<bool> ToolkitOps::poll_loop() {
  const auto& timing = options_.resolve_poll_timing;
  int logged_band = 0;
  for (;;) {
    {
      std::lock_guard lock(poll_wait_mutex_);
      if (closing_) {
        polling_resolve = false;
        return std::nullopt;
      }
    }
    // The poll counter goes up on every round, including suspended ones.
    NLE::update([](NleState& s) { ++s.resolve_poll_num; });
    const auto started = std::chrono::steady_clock::now();
    polling_resolve = true;

    // While suspended, the loop neither polls nor counts errors, but it still stops when the hub
    // closes.
    if (NLE::state().suspend_polling) {
      if (!poll_sleep(timing.suspended)) break;
      continue;
    }
    // Disabling is acted on here, on the polling thread: resolve_disable resets the host state,
    // announces "resolve_changed", and ends the loop with false.
    if (disable_resolve_api_) {
      QLOG_DEBUG("Resolve API disabled. Aborting Resolve API polling until re-enabled.");
      polling_resolve = false;
      resolve_disable();
      return false;
    }
    std::shared_ptr<NleHost> api = resolve_api();
    // With no wrapper or no API module the loop gives up without resetting the host state. Only a
    // new enable or poll call starts it again.
    if (!api || !api->api_module_available()) {
      QLOG_DEBUG("Resolve API module not available on this machine. Aborting Resolve API polling until Vantrel restart.");
      polling_resolve = false;
      return false;
    }

    // A thrown poll counts as one failed poll. compare_resolve_data also adds one when the host
    // reports no application object.
    try {
      const Json data = api->get_resolve_data(true).value_or(Json::object());
      compare_resolve_data(data);
    } catch (const std::exception&) {
      std::printf("%s\n", logging::current_exception_trace().c_str());
      std::fflush(stdout);
      NLE::update([](NleState& s) { ++s.resolve_error; });
    }

    // The wait grows with the failed polls in a row, and ends the loop at the 16th.
    const int errors = NLE::state().resolve_error;
    std::chrono::milliseconds interval = timing.normal;
    int band = 0;
    if (errors >= 16) {
      QLOG_WARNING("Resolve not reachable after 15 tries. Disabling Resolve API polling until tool restart.");
      polling_resolve = false;
      return false;
    } else if (errors >= 11) {
      band = 3;
      interval = timing.throttled;
      if (logged_band != band) QLOG_DEBUG("Resolve is still not reachable. Throttling polling interval to 15 seconds.");
    } else if (errors >= 6) {
      band = 2;
      interval = timing.slow;
      if (logged_band != band) QLOG_WARNING("Resolve is still not reachable. Now retrying every 5 seconds or so.");
    } else if (errors >= 1) {
      band = 1;
      interval = timing.retry;
      if (logged_band != band) QLOG_WARNING("Resolve is not open or reachable. Retrying every few seconds.");
    }
    logged_band = band;
    // On failing polls a slow call lengthens the wait. For example, a 3 s poll in band 2 waits 5 s
    // + 3 s = 8 s. Calls of one second or less add nothing.
    if (band > 0) {
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (took > std::chrono::seconds(1)) interval += took;
    }
    if (!poll_sleep(interval)) break;
  }
  polling_resolve = false;
  return std::nullopt;
}

void ToolkitOps::compare_resolve_data(const Json& data) {
  // The first three checks stop the poll on a failure (their handlers open
  // and close windows); the error count is left as it is.
  try {
    const bool present = data.contains("resolve") && !data["resolve"].is_null();
    const bool stored = NLE::state().resolve;
    // Only a change of presence acts here, not every poll.
    if (present != stored) {
      QLOG_DEBUG("Resolve object changed from {} to {}.", stored ? "Resolve" : "None", present ? "Resolve" : "None");
      NLE::update([present](NleState& s) { s.resolve = present; });
      on_resolve("resolve_changed");
      // The project and timeline events fire before reset_all, so their listeners still see the
      // old project and timeline in the state.
      if (!present) {
        on_resolve("project_changed");
        on_resolve("timeline_changed");
        NLE::reset_all();
      }
    }
  } catch (const std::exception&) {
    QLOG_DEBUG("Fail detected in resolve object change check.\n{}", logging::current_exception_trace());
    return;
  }
  try {
    const auto project = optional_text(data, "currentProject");
    // An optional comparison, so going from a project to none, or from none to a project, also
    // counts as a change.
    if (project != NLE::state().current_project) {
      NLE::update([&](NleState& s) { s.current_project = project; });
      on_resolve("project_changed");
    }
  } catch (const std::exception&) {
    QLOG_DEBUG("Fail detected in resolve project change check.\n{}", logging::current_exception_trace());
    return;
  }
  try {
    const auto timeline = optional_value(data, "currentTimeline");
    const auto stored = NLE::state().current_timeline;
    if (!timeline && stored) {
      NLE::update([](NleState& s) { s.current_timeline.reset(); });
      on_resolve("timeline_changed");
    } else if (timeline && timeline != stored) {
      const bool renamed = !stored || timeline_name(timeline) != timeline_name(stored);
      NLE::update([&](NleState& s) { s.current_timeline = timeline; });
      if (renamed) on_resolve("timeline_changed");
    }
  } catch (const std::exception&) {
    QLOG_DEBUG("Fail detected in resolve timeline change check.\n{}", logging::current_exception_trace());
    return;
  }

  // This check and the ones after it are outside any try, so an exception here reaches poll_loop
  // and counts as a failed poll.
  const auto timeline = optional_value(data, "currentTimeline");
  if (timeline && timeline->is_object() && timeline->contains("markers")) {
    const Json& markers = (*timeline)["markers"];
    if (!same_markers(NLE::state().current_timeline_markers, markers)) {
      // The announcement comes before the stored markers are updated. Listeners still see the
      // previous markers in current_timeline_markers, while the project settings are saved from
      // current_timeline, which was updated above.
      on_resolve("timeline_markers_changed");
      NLE::update([&](NleState& s) { s.current_timeline_markers = markers; });
    }
  } else if (!timeline) {
    NLE::update([](NleState& s) { s.current_timeline_markers.reset(); });
  }

  const auto bin = optional_text(data, "currentBin");
  const auto stored_bin = NLE::state().current_bin;
  // A missing bin is stored as "" rather than none, so it raises "bin_changed" once. On the next
  // poll the stored "" is empty and nothing fires again.
  if ((bin && bin != stored_bin) || (!bin && stored_bin && !stored_bin->empty())) {
    NLE::update([&](NleState& s) { s.current_bin = bin.value_or(""); });
    on_resolve("bin_changed");
  }
  const auto tc = optional_text(data, "currentTC");
  if (tc != NLE::state().current_tc) {
    NLE::update([&](NleState& s) { s.current_tc = tc; });
    on_resolve("tc_changed");
  }
  const auto fps = optional_value(data, "currentTimelineFPS");
  if (fps != NLE::state().current_timeline_fps) {
    NLE::update([&](NleState& s) { s.current_timeline_fps = fps; });
    on_resolve("fps_changed");
  }
  // The start timecode is checked only while there is a timeline object; without one the last
  // value stays stored.
  if (timeline && timeline->is_object()) {
    const auto start = optional_text(*timeline, "startTC");
    if (start != NLE::state().current_start_tc) {
      NLE::update([&](NleState& s) { s.current_start_tc = start; });
      on_resolve("start_tc_changed");
    }
  }

  const NleState now = NLE::state();
  // A poll that sees the application resets the failure count. One that does not see it adds a
  // failure, so a closed host moves through the polling bands just as thrown polls do.
  if (now.resolve && now.resolve_error > 0) {
    QLOG_WARNING("Resolve connection re-established.");
    NLE::update([](NleState& s) { s.resolve_error = 0; });
  } else if (!now.resolve) {
    NLE::update([](NleState& s) { ++s.resolve_error; });
  }
}

void ToolkitOps::on_resolve(const std::string& event_name) {
  // Markers are saved to the project before any listener hears of the change.
  if (event_name == "timeline_markers_changed") save_markers_to_project_settings();
  // Windows act on the rest through their subscriptions.
  notify_observers(event_name);
}

void ToolkitOps::save_markers_to_project_settings() {
  if (!app_) return;
  const NleState state = NLE::state();
  const auto name = timeline_name(state.current_timeline);
  // This needs a current project, a named timeline and a markers key. The frame rate and start
  // timecode are stored only when known, so older values stay otherwise.
  if (!state.current_project || !name || !state.current_timeline->contains("markers")) return;
  app_->update_project_settings(*state.current_project, [&](Json& settings) {
    Json& entry = timeline_entry(settings, *name, "markers");
    entry["markers"] = (*state.current_timeline)["markers"];
    if (state.current_timeline_fps) entry["timeline_fps"] = *state.current_timeline_fps;
    if (state.current_start_tc) entry["timeline_start_tc"] = *state.current_start_tc;
  });
}

std::optional<Json> ToolkitOps::get_timeline_transcription_paths(const std::optional<std::string>& timeline_name,
                                                                 const std::optional<std::string>& project_name) {
  // Gives none for a missing app, name or project, and for any level that is missing or of the
  // wrong type.
  if (!app_ || !timeline_name || !project_name) return std::nullopt;
  const Json settings = app_->get_project_settings(*project_name);
  auto timelines = settings.find("timelines");
  if (timelines == settings.end() || !timelines->is_object()) return std::nullopt;
  auto entry = timelines->find(*timeline_name);
  if (entry == timelines->end() || !entry->is_object()) return std::nullopt;
  auto files = entry->find("transcription_files");
  if (files == entry->end() || !files->is_array()) return std::nullopt;
  return *files;
}

std::pair<std::optional<bool>, Json> ToolkitOps::get_transcription_path_to_timeline_link(
    const std::optional<std::string>& transcription_file_path, const std::optional<std::string>& timeline_name,
    const std::optional<std::string>& project_name) {
  if (!transcription_file_path || !timeline_name) return {std::nullopt, Json::array()};
  auto files = get_timeline_transcription_paths(timeline_name, project_name);
  if (!files) return {std::nullopt, Json::array()};
  // The path matches only as an exact string entry of the list.
  const bool linked = std::find(files->begin(), files->end(), Json(*transcription_file_path)) != files->end();
  return {linked, *files};
}

std::optional<bool> ToolkitOps::link_transcription_path_to_timeline(
    const std::optional<std::string>& transcription_file_path, const std::optional<std::string>& timeline,
    std::optional<bool> link, const std::optional<std::string>& project) {
  if (!transcription_file_path || transcription_file_path->empty()) {
    QLOG_ERROR("No transcript path was passed. Unable to link transcript to timeline.");
    return std::nullopt;
  }
  const NleState state = NLE::state();
  const std::optional<std::string> name = timeline ? timeline : timeline_name(state.current_timeline);
  if (!name || name->empty()) {
    QLOG_ERROR("No timeline was passed. Unable to link transcript to timeline.");
    return std::nullopt;
  }
  const std::optional<std::string> project_name = project ? project : state.current_project;
  if (!project_name || project_name->empty() || !app_) {
    QLOG_ERROR("No project name was passed. Unable to link transcript to timeline.");
    return std::nullopt;
  }
  auto [linked, files] = get_transcription_path_to_timeline_link(transcription_file_path, name, project_name);
  // An absent link toggles. An unknown link state counts as unlinked, so toggling then links.
  const bool do_link = link ? *link : !linked.value_or(false);
  const Json path(*transcription_file_path);
  if (do_link) {
    QLOG_INFO("Linking to current timeline: {}", *name);
    // Linking twice adds no duplicate; unlinking removes every copy of the path.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  } else {
    QLOG_INFO("Unlinking from current timeline: {}", *name);
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
  }
  // Named in the capture: clang 14 cannot capture a structured binding.
  auto saved = app_->update_project_settings(*project_name, [&, &files = files](Json& settings) {
    timeline_entry(settings, *name, "transcription_files")["transcription_files"] = files;
  });
  if (!saved) return std::nullopt;
  return do_link;
}

std::optional<std::string> ToolkitOps::calculate_sec_to_resolve_timecode(double seconds) {
  auto api = resolve_api();
  if (!NLE::is_connected() || !api) return std::nullopt;
  try {
    // Reads the host's data afresh rather than the polled state. A timeline without startTC is
    // taken to start at 00:00:00:00.
    const Json data = api->get_resolve_data(true).value_or(Json::object());
    const auto fps = optional_value(data, "currentTimelineFPS");
    if (!fps) return std::nullopt;
    const FrameRate rate = frame_rate_from_json(*fps);
    const Json timeline = data.value("currentTimeline", Json::object());
    const Timecode start(rate, optional_text(timeline, "startTC").value_or("00:00:00:00"));
    // Zero or negative seconds give the timeline's start timecode itself.
    if (seconds > 0) return (start + sec_to_tc(seconds, rate.nominal())).str();
    return start.str();
  } catch (const std::exception& e) {
    QLOG_ERROR("Cannot convert {} seconds to a timeline timecode: {}", seconds, e.what());
    return std::nullopt;
  }
}

std::optional<double> ToolkitOps::calculate_resolve_timecode_to_sec(const std::optional<std::string>& timecode,
                                                                    std::optional<long long> frames,
                                                                    const std::optional<Json>& framerate,
                                                                    const std::optional<std::string>& start_tc) {
  auto api = resolve_api();
  if (!NLE::is_connected() || !api) return std::nullopt;
  try {
    const Json data = api->get_resolve_data(true).value_or(Json::object());
    std::optional<Json> fps = optional_value(data, "currentTimelineFPS");
    // The host's frame rate wins. The framerate argument is used only when the host reports none,
    // and start_tc only when the timeline has no startTC.
    if (!fps) fps = framerate;
    if (!fps) {
      QLOG_DEBUG("No timeline framerate found. Aborting.");
      return std::nullopt;
    }
    const FrameRate rate = frame_rate_from_json(*fps);
    const Json timeline = data.value("currentTimeline", Json::object());
    const std::string start_text =
        optional_text(timeline, "startTC").value_or(start_tc.value_or("00:00:00:00"));
    std::optional<Timecode> tc;
    // Source of the timecode, in order of precedence: an explicit timecode, then a frame count,
    // then the last polled playhead.
    if (timecode)
      tc = Timecode(rate, *timecode);
    else if (frames)
      tc = Timecode::from_frames(rate, *frames);
    else if (auto playhead = NLE::state().current_tc)
      tc = Timecode(rate, *playhead);
    if (!tc) {
      QLOG_DEBUG("No timecode was passed. Aborting.");
      return std::nullopt;
    }
    const Timecode start(rate, start_text);
    // The distance from the start, in frames, divided by the nominal rate. For example, 240 frames
    // past the start at a nominal 24 gives 10.0. llabs makes a point before the start positive as
    // well.
    return static_cast<double>(std::llabs(tc->frames() - start.frames())) / rate.nominal();
  } catch (const std::exception& e) {
    QLOG_ERROR("Cannot convert the timecode to seconds: {}", e.what());
    return std::nullopt;
  }
}

std::optional<Json> ToolkitOps::render_timeline_via_cli(RenderTimelineOptions options) {
  return render_timeline_via_cli(std::move(options), nullptr);
}

std::optional<Json> ToolkitOps::render_timeline_via_cli(RenderTimelineOptions options,
                                                        const std::function<void(const Json& jobs)>& before_start) {
  auto api = resolve_api();
  try {
    if (!api) throw std::runtime_error("Resolve is not connected");
    // The host only queues the job and returns it. Rendering is left to the second instance, which
    // receives the first job's id and render data.
    options.start_render = false;
    options.return_render_job = true;
    auto jobs = api->render_timeline(options);
    if (!jobs || !jobs->is_array() || jobs->empty() || !(*jobs)[0].is_object())
      throw std::runtime_error("Resolve returned no render job");
    const Json& job = (*jobs)[0];
    const Json id = job.value("JobId", Json(""));
    // A JobId that is not text is passed as its JSON text.
    const std::string job_id = id.is_string() ? id.get<std::string>() : id.dump();
    const Json render_data = job.value("render_data", Json::object());
    if (options_.program_path.empty()) throw std::runtime_error("the program's own path is unknown");
    if (before_start) before_start(*jobs);
    QLOG_DEBUG("Sending resolve_render command via CLI");
    const int pid = spawn_detached({options_.program_path, "--mode", "cli", "--output-dir",
                                    "\"" + options.target_dir + "\"", "--resolve-render-job", job_id,
                                    "--resolve-render-data", "\"" + render_data.dump() + "\""});
    if (pid <= 0) throw std::runtime_error("cannot start " + options_.program_path);
    return jobs;
  } catch (const std::exception&) {
    QLOG_ERROR("An error occurred while trying to render timeline via CLI.\n{}", logging::current_exception_trace());
    return std::nullopt;
  }
}

bool ToolkitOps::are_files_in_dir(const std::string& folder, const std::vector<std::string>& file_names) {
  // An empty list is true. A path whose check reports an error counts as missing.
  std::error_code ec;
  for (const auto& name : file_names)
    if (!std::filesystem::exists(std::filesystem::path(folder) / name, ec)) return false;
  return true;
}

std::optional<std::pair<std::shared_ptr<Monitor>, std::vector<std::string>>>
ToolkitOps::start_resolve_render_and_monitor(std::function<void()> monitor_callback, RenderTimelineOptions options) {
  // Both fields are needed: the data file names are built from the target folder, and the render
  // needs a file name.
  if (options.target_dir.empty() || options.file_name.empty()) {
    QLOG_ERROR("Cannot start render. Missing target_dir or file_name.");
    return std::nullopt;
  }
  std::vector<std::string> rendered, watched;
  // Data files left by an earlier render must not signal this one: they go
  // before the second instance can write new ones.
  auto clear_stale = [&](const Json& jobs) {
    for (const auto& job : jobs) {
      // Jobs without a text OutputFilename are neither reported nor watched.
      if (!job.is_object() || !job.contains("OutputFilename") || !job["OutputFilename"].is_string()) continue;
      const std::string output = job["OutputFilename"].get<std::string>();
      const Json job_dir = job.value("TargetDir", Json(options.target_dir));
      // The rendered file uses the job's own TargetDir when it is text. Its data file is always
      // looked for in options.target_dir.
      rendered.push_back(
          (std::filesystem::path(job_dir.is_string() ? job_dir.get<std::string>() : options.target_dir) / output)
              .string());
      const std::filesystem::path data_file = std::filesystem::path(options.target_dir) / (output + ".json");
      std::error_code ec;
      if (std::filesystem::exists(data_file, ec) && !std::filesystem::remove(data_file, ec)) {
        QLOG_ERROR("Cannot monitor render for {} - the file {} already exists and cannot be deleted.", output,
                   data_file.string());
        // A stale data file that cannot be removed is not watched, though its rendered file is
        // still reported.
        continue;
      }
      watched.push_back(output + ".json");
    }
  };
  auto jobs = render_timeline_via_cli(options, clear_stale);
  if (!jobs || !jobs->is_array()) {
    QLOG_ERROR("Cannot monitor render - Resolve returned an unexpected value instead of the render info.");
    return std::nullopt;
  }
  if (watched.empty()) {
    QLOG_ERROR("Cannot monitor render - no files to monitor.");
    return std::nullopt;
  }
  const std::string folder = options.target_dir;
  // The condition copies the folder and the file names, so it does not depend on this call's
  // locals after return.
  auto monitor = std::make_shared<Monitor>(std::move(monitor_callback),
                                           [folder, watched] { return are_files_in_dir(folder, watched); });
  return std::make_pair(monitor, rendered);
}

void ToolkitOps::go_to_time(double seconds) {
  // Does nothing while disconnected or when the seconds cannot be converted to a timecode.
  if (!NLE::is_connected()) return;
  auto tc = calculate_sec_to_resolve_timecode(seconds);
  auto api = resolve_api();
  if (tc && api) api->set_resolve_tc(*tc);
}

}  // namespace vantrel
