#pragma once

namespace vantrel {

class Vantrel;

// Builds the graphical interface and runs the event loop until exit.
int run_gui(Vantrel& app, int& argc, char** argv);

}  // namespace vantrel
