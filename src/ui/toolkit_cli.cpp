/*
 * Runs the command-line render mode: run_cli renames the logger, builds a toolkit_CLI around the
 * parsed arguments, and command_parser picks one of two commands. resolve_render checks the output
 * directory, connects to the editing host, turns the KEY=VALUE render string into
 * RenderTimelineOptions and asks the host to render the timeline. resolve_render_job reads
 * optional JSON render data, waits for the host connection and starts one queued job. Each returns
 * an exit code: 0 on success, 1 for connection, data or render failures, and 2 for usage errors,
 * which also set validation_error_.
 */
#include "ui/toolkit_cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"

namespace vantrel {

namespace {

// Removes every single and double quote wherever it appears, not just at the ends: "a'b" becomes
// "ab".
std::string without_quotes(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\'' || c == '"'; }), text.end());
  return text;
}

// The parser's way of refusing a combination of options.
int usage_error(const std::string& message) {
  // Exit status 2 is the usage-error code, kept apart from the 1 returned for runtime failures.
  std::fprintf(stderr, "usage: vantrel [-h] [--mode {gui,cli}] [--output-dir OUTPUT_DIR] [--resolve-render RESOLVE_RENDER] ...\n");
  std::fprintf(stderr, "vantrel: error: %s\n", message.c_str());
  return 2;
}

}  // namespace

// Splits only at a comma followed by a space, so "a=1,b=2" is one item with key "a" and value
// "1,b=2". Keys are stripped of spaces but values are not.
std::optional<Json> parse_render_arguments(const std::string& text, std::string* error) {
  Json out = Json::object();
  std::size_t from = 0;
  // Using <= lets an empty text or a trailing item still be read once; after the last item from
  // becomes size()+1, which ends the loop. Empty text gives an empty object.
  while (from <= text.size()) {
    std::size_t to = text.find(", ", from);
    const std::string item = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    from = to == std::string::npos ? text.size() + 1 : to + 2;
    // Blank items, as from ", , ", are skipped instead of being reported as missing "=".
    if (strip_text(item).empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      if (error) *error = "Cannot read the render argument \"" + item + "\": KEY=VALUE expected.";
      return std::nullopt;
    }
    const std::string key = strip_text(without_quotes(item.substr(0, eq)));
    // Quotes are removed before the True/False test, so start_render='True' also becomes the
    // boolean true. Any other value, such as "yes", stays a string.
    const std::string value = without_quotes(item.substr(eq + 1));
    if (value == "True")
      out[key] = true;
    else if (value == "False")
      out[key] = false;
    else
      out[key] = value;
  }
  return out;
}

toolkit_CLI::toolkit_CLI(ToolkitOps& hub, Vantrel& app, CliArgs args) : hub_(hub), app_(app), args_(std::move(args)) {
  // Quote characters are removed so a quoted path given through a shell still names the directory.
  args_.output_dir = without_quotes(args_.output_dir);
}

int toolkit_CLI::command_parser() {
  // When both options are given only the timeline render runs; with neither the result is success.
  if (args_.resolve_render) return resolve_render();
  if (args_.resolve_render_job) return resolve_render_job();
  QLOG_INFO("Nothing to do: give --resolve-render or --resolve-render-job.");
  return 0;
}

int toolkit_CLI::resolve_render() {
  // The output directory is checked before any connection is tried, so a usage error is reported
  // without needing the host.
  if (args_.output_dir.empty()) {
    QLOG_ERROR("Please specify the output directory.");
    validation_error_ = true;
    return usage_error("--resolve-render requires --output_dir");
  }
  hub_.resolve_enable();
  auto api = hub_.resolve_api();
  if (!api || !api->api_module_available()) {
    QLOG_ERROR("Resolve is not connected. Please open Resolve and try again.");
    return 1;
  }
  std::string error;
  auto arguments = parse_render_arguments(*args_.resolve_render, &error);
  if (!arguments) {
    QLOG_ERROR("{}", error);
    validation_error_ = true;
    return usage_error(error);
  }
  if (!arguments->contains("render_preset")) {
    QLOG_ERROR("Please specify the render preset.");
    validation_error_ = true;
    return usage_error("--resolve-render requires --render_preset");
  }
  RenderTimelineOptions o;
  o.target_dir = args_.output_dir;
  // A value of the wrong kind yields a default instead of an error: a boolean where text is
  // expected gives "", and a string where a flag is expected gives false.
  for (const auto& [key, value] : arguments->items()) {
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    const bool flag = value.is_boolean() && value.get<bool>();
    if (key == "render_preset")
      o.render_preset = text;
    else if (key == "start_render")
      o.start_render = flag;
    else if (key == "add_file_suffix")
      o.add_file_suffix = text;
    else if (key == "add_date")
      o.add_date = text;
    else if (key == "add_timestamp")
      o.add_timestamp = flag;
    else if (key == "file_name")
      o.file_name = text;
    else if (key == "return_render_job")
      o.return_render_job = flag;
    else {
      // An unknown key is a runtime failure (1), not a usage error, and validation_error_ stays
      // false.
      QLOG_ERROR("Error rendering Resolve timeline.\nUnknown render argument {}", key);
      return 1;
    }
  }
  QLOG_INFO("Rendering Resolve timeline via CLI...");
  if (!api->render_timeline(o)) {
    QLOG_ERROR("Error rendering Resolve timeline.");
    return 1;
  }
  QLOG_INFO("Rendering Resolve timeline via CLI completed.");
  return 0;
}

int toolkit_CLI::resolve_render_job() {
  std::string data_text = args_.resolve_render_data.value_or("");
  // Only one pair of surrounding double quotes is removed, and only when both ends have one;
  // quotes inside the JSON are left as they are.
  if (data_text.size() >= 2 && data_text.front() == '"' && data_text.back() == '"')
    data_text = data_text.substr(1, data_text.size() - 2);
  Json render_data = Json::object();
  if (!data_text.empty()) {
    auto parsed = parse_json_limited(data_text);
    // Data that fails to parse becomes a null Json, which the object check below rejects along
    // with arrays and scalars.
    render_data = parsed ? std::move(*parsed) : Json();
    if (!render_data.is_object()) {
      QLOG_ERROR("Error rendering Resolve job.\nThe render data is not a JSON map: {}", data_text);
      return 1;
    }
  }
  const std::string job_id = *args_.resolve_render_job;
  QLOG_INFO("Rendering Resolve job {} via CLI...", job_id);
  hub_.resolve_enable();
  std::shared_ptr<NleHost> api;
  // Up to 500 polls 10 ms apart, about five seconds, for the host to become available; the loop
  // stops as soon as resolve_api returns one.
  for (int i = 0; i < 500 && !(api = hub_.resolve_api()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!api || !api->api_module_available()) {
    QLOG_ERROR("Resolve is not connected. Please open Resolve and try again.");
    return 1;
  }
  if (!api->render_jobs({job_id}, false, render_data)) {
    QLOG_ERROR("Error rendering Resolve job.");
    return 1;
  }
  return 0;
}

int run_cli(const CliArgs& args, ToolkitOps& hub, Vantrel& app) {
  // The logger is renamed before the command runs, so every line it logs carries the command-line
  // logger's name.
  logging::rename(logging::kCliLoggerName);
  toolkit_CLI cli(hub, app, args);
  return cli.command_parser();
}

}  // namespace vantrel
