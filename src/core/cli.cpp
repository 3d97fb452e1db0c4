/*
 * Builds a command-line parser for the program's options, runs it over argv and returns either the
 * filled CliArgs or the exit code the parser chose after printing help, the version or an error.
 * raw_args_contain looks at argv alone, whatever the parser accepted or refused.
 */
#include "core/cli.h"

#include <filesystem>

#include <CLI/CLI.hpp>

#include "version.h"

namespace vantrel {

CliParseResult parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Vantrel"};
  // The name shown in help and errors is the file name of argv[0], so "/opt/app/vantrel" prints as
  // "vantrel"; with an empty argv the fixed name is used.
  app.name(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "vantrel");
  CliArgs a;
  std::error_code ec;
  // The error_code overload does not throw; if the working folder cannot be read, the default
  // output folder is an empty string.
  a.output_dir = std::filesystem::current_path(ec).string();

  app.add_option("--mode", a.mode, "Choose the mode to run the application")
      ->check(CLI::IsMember({"gui", "cli"}))
      ->capture_default_str();
  app.add_flag("--debug", a.debug, "Enable debug mode");
  app.add_flag("--noresolve", a.noresolve, "Disable Resolve API");
  app.add_flag("--skip-python-check", a.skip_python_check, "Skips the Python version check");
  app.add_flag("--skip-update-check", a.skip_update_check, "Does not check for updates");
  app.add_option("--output-dir", a.output_dir, "Target directory for the output files")->type_name("OUTPUT_DIR");
  app.add_option("--resolve-render", a.resolve_render,
                 "Renders the current Resolve timeline. Example: --resolve-render \"render_preset='H.264 Master', "
                 "start_render=True, add_timestamp=False\"")
      ->type_name("RESOLVE_RENDER");
  app.add_option("--resolve-render-job", a.resolve_render_job, "Renders a specific job from the Resolve Render Queue")
      ->type_name("JOB_ID");
  app.add_option("--resolve-render-data", a.resolve_render_data,
                 "The data that will be written to the .json files associated with the rendered files.")
      ->type_name("JSON_DATA");

  app.set_version_flag("--version", std::string("vantrel ") + kVersion, "Print the version and exit");

  CliParseResult result;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version text or error and returns its code (0 for --help and
    // --version), and args stays absent so the caller exits.
    result.exit_code = app.exit(e);
    return result;
  }
  result.args = a;
  return result;
}

bool raw_args_contain(int argc, const char* const* argv, const std::string& word) {
  // Starts at 1 to skip the program name and skips null entries; the match is exact, so
  // "--debug=1" does not count as "--debug".
  for (int i = 1; i < argc; ++i)
    if (argv[i] && word == argv[i]) return true;
  return false;
}

}  // namespace vantrel
