#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/nle_host.h"

namespace spdlog {
class logger;
}

namespace vantrel {

// A host object (application, project, timeline...). Opaque here so that no
// Python header reaches the code that includes this one.
class ResolveObject;
using ResolveHandle = std::shared_ptr<ResolveObject>;

// The six handles of a connection walk; empty where the walk did not get.
struct ResolveHandles {
  ResolveHandle resolve, project, mediaPool, projectManager, currentBin, currentTimeline;
};

struct ZuvoResolveOptions {
  // Log channel; without one the class logs through its own "ZuvoResolve" channel.
  std::shared_ptr<spdlog::logger> logger;
  bool debug = false;              // the own channel's level
  bool skip_python_check = false;  // "--skip-python-check" on the raw command line
  // The interpreter launcher that lists installed versions ("py -0").
  std::string interpreter_launcher = "py";
  // The host's install folder and module folder; empty: this system's defaults.
  std::filesystem::path install_dir;
  std::filesystem::path modules_dir;
  // Searched before the environment's module path when the module is imported.
  std::vector<std::filesystem::path> module_search_paths;
  std::chrono::milliseconds render_poll_interval{1000};
};

// Everything the program asks of DaVinci Resolve goes through this class: it
// loads the host's scripting module through an embedded Python interpreter,
// walks from the application to the current project, media pool, folder and
// timeline on every operation, and never raises to its callers. One object
// per process; it has no threads or locks of its own (the interpreter lock is
// taken around every host call).
class ZuvoResolve : public NleHost {
 public:
  static constexpr const char* DEFAULT_RENDER_PRESET = "H.264 Master";
  // Presets the program builds when the host lacks them: control keys and render settings.
  static const Json& ZUVO_RENDER_PRESET_SETTINGS();
  static const Json& ZUVO_RENDER_PRESET_FORMAT_CODEC();
  // Marker colour names with their display colours, in the host's order.
  static const std::vector<std::pair<std::string, std::string>>& RESOLVE_MARKER_COLORS();

  using Options = ZuvoResolveOptions;

  explicit ZuvoResolve(Options options = {});
  ~ZuvoResolve() override;
  ZuvoResolve(const ZuvoResolve&) = delete;
  ZuvoResolve& operator=(const ZuvoResolve&) = delete;

  // True when the host's module can be expected to work with this interpreter.
  bool python_version_check();
  ResolveHandle get_resolve();
  ResolveHandles initialize_resolve(bool silent = false);
  ResolveHandles clear_resolve();
  std::optional<Json> get_resolve_data(bool silent = false) override;
  // A fresh snapshot, or nothing (the host answered false).
  std::optional<Json> set_resolve_tc(const std::string& new_tc) override;
  Json save_timeline_marker(const std::string& timeline_name, const Json& marker_id, const Json& marker_data);
  bool copy_markers(const std::string& source_type, const std::string& destination_type,
                    const std::string& source_name, const std::string& destination_name,
                    bool delete_destination_markers) override;
  std::optional<Json> get_clip_markers(const std::string& clip_name);
  bool add_clip_markers(const std::string& clip_name, const Json& markers, bool delete_clip_markers);
  bool add_timeline_markers(const std::string& timeline_name, const Json& markers,
                            bool delete_timeline_markers) override;
  // The names of the media-pool items the host made, or nothing.
  std::optional<std::vector<std::string>> import_media(const std::string& file_path) override;
  bool import_media_into_timeline(const std::string& file_path);
  bool select_render_preset(const std::string& render_preset, const ResolveHandle& project);
  // Rendered file paths when started, queued job ids otherwise; nothing when no job was queued.
  std::optional<Json> render_markers(const RenderMarkersOptions& options) override;
  // Rendered file paths, the job id, or the job's entries (see RenderTimelineOptions).
  std::optional<Json> render_timeline(const RenderTimelineOptions& options) override;
  std::optional<std::vector<std::string>> render_jobs(const std::vector<std::string>& job_ids, bool stills,
                                                      const Json& render_data) override {
    return render(job_ids, std::nullopt, stills, render_data);
  }
  std::optional<std::vector<std::string>> render(const std::vector<std::string>& render_jobs,
                                                 const std::optional<ResolveHandles>& resolve_objects = std::nullopt,
                                                 bool stills = false, const Json& render_data = Json::object());
  bool offset_start_tc_bin_item(long long offset = 0, const std::string& tc_larger_than = "00:00:00:00",
                                bool update_slate = true);

  bool api_module_loaded() const { return api_module_loaded_; }
  bool api_module_available() const override { return api_module_available_; }
  ResolveHandles handles() const;
  ResolveHandle api() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Options options_;
  std::shared_ptr<spdlog::logger> logger_;
  // The polling thread and the interface's thread both walk the host.
  mutable std::mutex state_mutex_;
  ResolveHandles handles_;
  ResolveHandle api_;
  void store_handles(const ResolveHandles& handles);
  bool api_module_loaded_ = false;
  bool api_module_available_ = true;
};

// The versions a "py -0" listing names ("-3.12-64 *" reads as 3.12).
std::vector<std::string> parse_interpreter_versions(const std::string& listing);
// Version-number order ("3.10" < "3.10.11" < "3.11").
bool version_higher(const std::string& a, const std::string& b);

}  // namespace vantrel
