#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel {

struct CliArgs {
  std::string mode = "gui";
  bool debug = false;
  bool noresolve = false;
  bool skip_python_check = false;
  bool skip_update_check = false;
  std::string output_dir;  // default: the current working folder
  std::optional<std::string> resolve_render;
  std::optional<std::string> resolve_render_job;
  std::optional<std::string> resolve_render_data;
};

struct CliParseResult {
  std::optional<CliArgs> args;  // absent when the program should exit
  int exit_code = 0;            // exit code when args is absent (0 for --help)
};

// Parses the command line; help and errors are printed by the parser.
CliParseResult parse_command_line(int argc, const char* const* argv);

// Decisions taken on the raw argument list, whatever the parser made of it.
bool raw_args_contain(int argc, const char* const* argv, const std::string& word);

}  // namespace vantrel
