#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantrel {

struct RenderMarkersOptions {
  std::string marker_color;
  std::string target_dir;
  bool add_timestamp = false;
  bool stills = false;
  bool start_render = false;
  std::string render_preset = "h264_LQ3000";
  bool save_marker_data = false;
  std::optional<std::string> starts_with;
};

struct RenderTimelineOptions {
  std::string target_dir;
  std::string render_preset = "H.264 Master";
  bool start_render = false;
  std::string add_file_suffix;
  std::string add_date;  // a strftime pattern; empty adds no date
  bool add_timestamp = false;
  std::string file_name;
  bool return_render_job = false;
};

// The host's marker colour names with a display colour each, in its order.
inline const std::vector<std::pair<std::string, std::string>>& resolve_marker_colors() {
  static const std::vector<std::pair<std::string, std::string>> colors = {
      {"Blue", "#0000FF"},  {"Cyan", "#00CED0"},     {"Green", "#00AD00"}, {"Yellow", "#F09D00"},
      {"Red", "#E12401"},   {"Pink", "#FF44C8"},     {"Purple", "#9013FE"}, {"Fuchsia", "#C02E6F"},
      {"Rose", "#FFA1B9"},  {"Lavender", "#A193C8"}, {"Sky", "#92E2FD"},   {"Mint", "#72DB00"},
      {"Lemon", "#DCE95A"}, {"Sand", "#C4915E"},     {"Cocoa", "#6E5143"}, {"Cream", "#F5EBE1"}};
  return colors;
}

// What the operations hub asks of the editing host. The wrapper of the host's
// scripting module implements it; the hub and its tests see only this.
class NleHost {
 public:
  virtual ~NleHost() = default;
  // False once the host's scripting module could not be found or loaded.
  virtual bool api_module_available() const = 0;
  // The host's state as one record; absent when the module is unavailable.
  virtual std::optional<Json> get_resolve_data(bool silent = false) = 0;
  // Moves the playhead; a fresh snapshot, or absent.
  virtual std::optional<Json> set_resolve_tc(const std::string& new_tc) = 0;
  virtual bool copy_markers(const std::string& source_type, const std::string& destination_type,
                            const std::string& source_name, const std::string& destination_name,
                            bool delete_destination_markers) = 0;
  // Rendered file paths when started, queued job ids otherwise; absent when nothing was queued.
  virtual std::optional<Json> render_markers(const RenderMarkersOptions& options) = 0;
  // Adds markers (frame offset from the timeline start -> name, color, note,
  // duration, customData) while the named timeline is the current one; false
  // when it is not, or when the host refused one (then none stay added).
  virtual bool add_timeline_markers(const std::string& /*timeline_name*/, const Json& /*markers*/,
                                    bool /*delete_timeline_markers*/) {
    return false;
  }
  // The names of the media-pool items made from the file, or absent.
  virtual std::optional<std::vector<std::string>> import_media(const std::string& file_path) = 0;
  // Rendered file paths, the job id, or the job's entries with their render data.
  virtual std::optional<Json> render_timeline(const RenderTimelineOptions& options) = 0;
  // Starts queued jobs, waits for the host and writes their render data; the rendered files.
  virtual std::optional<std::vector<std::string>> render_jobs(const std::vector<std::string>& job_ids, bool stills,
                                                              const Json& render_data) = 0;
};

}  // namespace vantrel
