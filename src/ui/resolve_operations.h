#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel {

class toolkit_UI;

// The editing host's marker operations as the main window's buttons start
// them, and the buttons that switch the connection.
class ResolveOperations {
 public:
  explicit ResolveOperations(toolkit_UI& ui);

  // "copy_markers_timeline_to_clip", "copy_markers_clip_to_timeline",
  // "render_markers_to_stills" or "render_markers_to_clips". Results are shown,
  // not returned: a copy's result, false otherwise.
  bool execute_resolve_operation(const std::string& operation);
  // Warns and answers false when the snapshot has no current timeline.
  bool resolve_check_timeline(const Json& resolve_data);
  void on_connect_resolve_api_press();
  void on_disable_resolve_api_press();

  // Asks which markers to render ({"starts_with", "color"}); absent when the
  // dialog was closed. Tests answer it themselves.
  std::function<std::optional<Json>(const std::vector<QString>& color_options)> ask_markers_to_render;

 private:
  toolkit_UI& ui_;
};

// " " (any colour) followed by the distinct colours of a marker map, by name.
std::vector<QString> marker_color_options(const Json& markers);
// Asks which markers ({"starts_with", "color"}): a name start and one of the
// colour options; absent when the dialog was closed.
std::optional<Json> ask_marker_filter(toolkit_UI& ui, const QString& title, const std::vector<QString>& colors);

// Wires the main window's marker buttons to the operations (before the main
// window is built).
void install_resolve_operations(toolkit_UI& ui, ResolveOperations& operations);

}  // namespace vantrel
