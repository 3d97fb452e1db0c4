#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/search/video_search_hook.h"

namespace vantrel {

class Vantrel;
class ToolkitOps;
class toolkit_UI;
class TranscriptionWindows;
namespace search {
class ToolkitSearch;
}

// What the interface needs from layers it does not link.
struct GuiHooks {
  std::function<std::vector<std::string>()> whisper_model_names;
  std::function<std::vector<std::string>()> whisper_languages;
  // Semantic search; without it the search windows stay off.
  std::shared_ptr<search::ToolkitSearch> search_engine;
  // Frame results in the search windows; without it they search text only.
  search::VideoSearchHook video_search;
};

// A job's notification, from any thread: shown by the interface when one is
// running, else logged.
void notify_user(ToolkitOps& hub, const std::string& title, const std::string& text);

// The main window and the transcription windows follow the editing host's
// connection and timeline switches.
void follow_host_events(toolkit_UI& ui, TranscriptionWindows& windows);

// Ends the process with the code after the delay unless it has ended by
// then, writing pending document saves first (bounded, so a hung save cannot
// hold it). Armed when the windows are gone and only clean-up is left.
void end_process_after(std::chrono::milliseconds delay, int code);

// Builds the graphical interface and runs the event loop until exit.
int run_gui(Vantrel& app, ToolkitOps* hub, int& argc, char** argv, const GuiHooks& hooks = {});

}  // namespace vantrel
