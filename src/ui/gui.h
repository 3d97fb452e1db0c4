#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vantrel {

class Vantrel;
class ToolkitOps;

// What the interface needs from layers it does not link.
struct GuiHooks {
  std::function<std::vector<std::string>()> whisper_model_names;
  std::function<std::vector<std::string>()> whisper_languages;
};

// Builds the graphical interface and runs the event loop until exit.
int run_gui(Vantrel& app, ToolkitOps* hub, int& argc, char** argv, const GuiHooks& hooks = {});

}  // namespace vantrel
