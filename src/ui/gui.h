#pragma once

namespace vantrel {

class Vantrel;
class ToolkitOps;

// Builds the graphical interface and runs the event loop until exit.
int run_gui(Vantrel& app, ToolkitOps* hub, int& argc, char** argv);

}  // namespace vantrel
