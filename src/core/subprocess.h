#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

struct ProcessOptions {
  bool capture_stdout = true;   // otherwise discarded
  bool capture_stderr = true;   // otherwise discarded
  // Streams standard output instead of collecting it; returning false kills the process.
  std::function<bool(const char* data, std::size_t size)> on_stdout;
  // Kills the process when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessResult {
  bool started = false;     // false when the executable could not be run
  int exit_code = -1;       // -1 when ended by a signal
  int signal = 0;
  bool killed = false;      // ended by us (timeout or on_stdout returned false)
  std::string out;
  std::string err;
  std::string error;        // why it could not be started
};

// Runs argv[0] (searched on PATH when it has no slash) with the given
// arguments, never through a shell, standard input from /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a process without waiting for it; returns its pid or -1.
int spawn_detached(const std::vector<std::string>& argv);

// Finds an executable on PATH the way a shell would; empty when none.
std::string find_on_path(const std::string& name);

}  // namespace vantrel
