#pragma once

#include <optional>
#include <string>

#include "core/cli.h"
#include "core/json.h"

namespace vantrel {

class ToolkitOps;
class Vantrel;

// "render_preset='H.264 Master', start_render=True" as a map: items split at
// ", ", quotes removed, True/False as flags. Absent (with the reason) for an
// item that is not KEY=VALUE.
std::optional<Json> parse_render_arguments(const std::string& text, std::string* error = nullptr);

// The command-line render mode: renders the host's current timeline, or
// starts one queued render job and waits for it.
class toolkit_CLI {
 public:
  toolkit_CLI(ToolkitOps& hub, Vantrel& app, CliArgs args);
  // Runs the command; the process's exit code.
  int command_parser();
  int resolve_render();
  int resolve_render_job();
  bool validation_error() const { return validation_error_; }

 private:
  ToolkitOps& hub_;
  Vantrel& app_;
  CliArgs args_;
  bool validation_error_ = false;
};

int run_cli(const CliArgs& args, ToolkitOps& hub, Vantrel& app);

}  // namespace vantrel
