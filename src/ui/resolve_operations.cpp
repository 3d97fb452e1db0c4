/*
 * Runs the editing host's marker operations that the main window's buttons start, and switches the
 * host connection on and off. Each operation reads a snapshot of the host through the hub's API
 * and checks that a timeline is open. It then either copies markers between the timeline and the
 * clip of the same name, or asks which markers to render and where and hands a
 * RenderMarkersOptions to the API. The connect and disable buttons keep the stored
 * "disable_resolve_api" setting in step with the user's answer.
 */
#include "ui/resolve_operations.h"

#include <QCoreApplication>

#include <algorithm>
#include <set>
#include <thread>

#include "core/logger.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "ui/ask_dialog.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

// Colour names go into a std::set, so duplicates collapse and the list comes out sorted: markers
// coloured Blue, Red and Blue give {" ", "Blue", "Red"}. Input that is not an object, and markers
// without a string colour, add nothing, so a map with no colours yields just {" "}.
std::vector<QString> marker_color_options(const Json& markers) {
  std::set<std::string> colors;
  if (markers.is_object())
    for (const auto& [frame, marker] : markers.items())
      if (marker.is_object() && marker.contains("color") && marker["color"].is_string())
        colors.insert(marker["color"].get<std::string>());
  std::vector<QString> options = {" "};
  for (const auto& c : colors) options.push_back(QString::fromStdString(c));
  return options;
}

// The dialog's answer is keyed by the field names "starts_with" and "color", which
// execute_resolve_operation reads back.
std::optional<Json> ask_marker_filter(toolkit_UI& ui, const QString& title, const std::vector<QString>& colors) {
  AskDialog dialog("main", title,
                   {{.name = "starts_with", .label = "Starts With:", .type = "entry", .default_value = ""},
                    {.name = "color", .label = "Color:", .type = "option_menu", .default_value = "Blue",
                     .options = colors}},
                   &ui);
  return dialog.run();
}

ResolveOperations::ResolveOperations(toolkit_UI& ui) : ui_(ui) {
  // By default this asks through the real dialog; the member can be replaced so the render path
  // runs without a dialog.
  ask_markers_to_render = [this](const std::vector<QString>& colors) {
    return ask_marker_filter(ui_, "Markers to Render", colors);
  };
}

bool ResolveOperations::resolve_check_timeline(const Json& resolve_data) {
  if (resolve_data.is_object() && resolve_data.contains("currentTimeline") &&
      !resolve_data["currentTimeline"].is_null())
    return true;
  ui_.notify_via_messagebox("warning", "Timeline not available. Make sure that you've opened a Timeline in Resolve.");
  return false;
}

bool ResolveOperations::execute_resolve_operation(const std::string& operation) {
  if (operation.empty()) return false;
  ToolkitOps* hub = ui_.hub();
  auto api = hub ? hub->resolve_api() : nullptr;
  if (!api) return false;
  // A missing snapshot becomes an empty object, which resolve_check_timeline then rejects with its
  // warning.
  const Json data = api->get_resolve_data().value_or(Json::object());

  if (operation == "copy_markers_timeline_to_clip" || operation == "copy_markers_clip_to_timeline") {
    if (!resolve_check_timeline(data)) return false;
    if (!data.contains("binClips")) {
      ui_.notify_via_messagebox("warning",
                                "Bin clips not available. Make sure that a bin is opened in Resolve.\n\n"
                                "This doesn't work if multiple bins or smart bins are selected due to API.");
      return false;
    }
    const std::string name = data["currentTimeline"].value("name", "");
    const bool to_clip = operation == "copy_markers_timeline_to_clip";
    // Source and target both take the current timeline's name, so markers move between the
    // timeline and the clip of that same name. The direction only swaps the first two arguments.
    return api->copy_markers(to_clip ? "timeline" : "clip", to_clip ? "clip" : "timeline", name, name, true);
  }

  if (operation == "render_markers_to_stills" || operation == "render_markers_to_clips") {
    if (!resolve_check_timeline(data)) return false;
    // The markers are read from the NLE state, not from the snapshot above. Without a marker
    // object there is nothing to offer, and the operation returns quietly.
    const NleState state = NLE::state();
    if (!state.current_timeline || !state.current_timeline->is_object() ||
        !state.current_timeline->contains("markers") || !(*state.current_timeline)["markers"].is_object())
      return false;
    const std::vector<QString> options = marker_color_options((*state.current_timeline)["markers"]);
    // Only the " " entry is left, which means no marker carries a colour.
    if (options.size() == 1) {
      QLOG_WARNING("The timeline doesn't contain any markers");
      return false;
    }

    const auto answer = ask_markers_to_render(options);
    const std::string starts_with = answer ? answer->value("starts_with", "") : "";
    std::string color = answer ? answer->value("color", "") : "";
    // " " is the any-colour entry, so it becomes an empty colour filter.
    if (color == " ") color.clear();
    // A closed dialog counts as a cancel. So does an answer that filters by neither name start nor
    // colour.
    if (!answer || (starts_with.empty() && color.empty())) {
      QLOG_DEBUG("User canceled Resolve render operation by mentioning which markers.");
      return false;
    }
    // Rejects a colour that is not among the timeline's own options.
    if (!color.empty() &&
        std::find(options.begin(), options.end(), QString::fromStdString(color)) == options.end()) {
      ui_.notify_via_messagebox("error", "The marker color you've entered doesn't exist on the timeline.",
                                "Aborting. User entered a marker color that doesn't exist on the timeline.",
                                "Unavailable marker color");
      return false;
    }
    auto target_dir = ui_.ask_for_target_dir();
    if (!target_dir) {
      QLOG_DEBUG("User canceled Resolve render operation");
      return false;
    }
    RenderMarkersOptions o;
    o.marker_color = color;
    o.target_dir = *target_dir;
    o.add_timestamp = false;
    if (!starts_with.empty()) o.starts_with = starts_with;
    // Stills start rendering at once with the Still_TIFF preset. Clips are set up with no preset
    // and no render start.
    if (operation == "render_markers_to_stills") {
      o.stills = true;
      o.start_render = true;
      o.render_preset = "Still_TIFF";
    } else {
      o.stills = false;
      o.start_render = false;
      o.render_preset = "";
    }
    api->render_markers(o);
    return false;
  }
  QLOG_ERROR("Unknown Resolve operation {}", operation);
  return false;
}

void ResolveOperations::on_connect_resolve_api_press() {
  ToolkitOps* hub = ui_.hub();
  if (!hub) return;
  hub->resolve_enable();
  // Waits up to 500 × 10 ms, about five seconds, for the API to appear after enabling. The
  // question below follows whether or not it appeared.
  for (int i = 0; i < 500 && !hub->resolve_api(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only a stored "true" asks: reading without a default stores nothing.
  if (ui_.app().get_app_setting("disable_resolve_api") == Json(true) &&
      ui_.ask_yes_no("Always Connect?",
                     "We're now connected to Resolve.\n\n"
                     "Do you want to always connect to the Resolve API on tool startup?"))
    ui_.app().save_config("disable_resolve_api", Json(false));
}

void ResolveOperations::on_disable_resolve_api_press() {
  ToolkitOps* hub = ui_.hub();
  if (!hub) return;
  hub->resolve_disable();
  // Asks only when disabling is not already stored. Answering no stores true, so the tool stays
  // disconnected at startup.
  if (ui_.app().get_app_setting("disable_resolve_api") != Json(true) &&
      !ui_.ask_yes_no("Connect back at startup?",
                      "Resolve API connection disabled.\n\n"
                      "Do you want to still reconnect to the Resolve API at tool startup?"))
    ui_.app().save_config("disable_resolve_api", Json(true));
}

void install_resolve_operations(toolkit_UI& ui, ResolveOperations& operations) {
  const std::vector<std::pair<std::string, std::string>> buttons = {
      {"Timeline Markers to Same Clip", "copy_markers_timeline_to_clip"},
      {"Clip Markers to Same Timeline", "copy_markers_clip_to_timeline"},
      {"Render Markers to Stills", "render_markers_to_stills"},
      {"Render Markers to Clips", "render_markers_to_clips"}};
  // Each action captures operations by reference, so operations must outlive the actions; the
  // operation name is captured by value.
  for (const auto& [text, operation] : buttons)
    ui.extra_main_actions[text] = [&operations, operation] { operations.execute_resolve_operation(operation); };
  ui.extra_main_actions["Transcribe Timeline"] = [&ui] { ui.button_nle_transcribe_timeline(); };
}

}  // namespace vantrel
