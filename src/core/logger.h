#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace vantrel::logging {

// Terminal styles that messages may embed.
namespace style {
inline constexpr const char* BOLD = "\033[1m";
inline constexpr const char* ITALIC = "\033[3m";
inline constexpr const char* UNDERLINE = "\033[4m";
inline constexpr const char* BLINK = "\033[5m";
inline constexpr const char* BLINK2 = "\033[6m";
inline constexpr const char* SELECTED = "\033[7m";
inline constexpr const char* GREY = "\033[20m";
inline constexpr const char* RED = "\033[91m";
inline constexpr const char* GREEN = "\033[92m";
inline constexpr const char* YELLOW = "\033[93m";
inline constexpr const char* BLUE = "\033[94m";
inline constexpr const char* VIOLET = "\033[95m";
inline constexpr const char* CYAN = "\033[96m";
inline constexpr const char* WHITE = "\033[97m";
inline constexpr const char* ENDC = "\033[0m";
}  // namespace style

inline constexpr const char* kLoggerName = "Qorn";
inline constexpr const char* kCliLoggerName = "Qorn_CLI";
inline constexpr std::size_t kLogFileMaxBytes = 1000000;
inline constexpr int kLogFileBackups = 3;

// Console on stderr (INFO, or DEBUG when console_debug) plus the rotating
// "app.log" in log_dir at DEBUG. Safe to call again: it replaces the sinks.
void setup(const std::filesystem::path& log_dir, bool console_debug);

// Same sinks under another logger name (the command-line mode's name).
void rename(const std::string& name);

// The process-wide logger. Usable before setup (console only).
spdlog::logger& get();

// The current exception's chain ("Type: what" per nested level), for error
// lines written inside catch blocks, under kTraceHeader. Empty outside a handler.
inline constexpr const char* kTraceHeader = "Traceback (most recent failure last):";
std::string current_exception_trace();

// Warnings and errors logged on the constructing thread while the object
// lives, so work that fails can tell its caller why without parsing the log.
// Scopes nest; the innermost one collects.
class ThreadCapture {
 public:
  struct Entry {
    spdlog::level::level_enum level;
    std::string text;
  };
  ThreadCapture();
  ~ThreadCapture();
  ThreadCapture(const ThreadCapture&) = delete;
  ThreadCapture& operator=(const ThreadCapture&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend class CaptureSink;
  static constexpr std::size_t kMaxEntries = 50;
  ThreadCapture* previous_;
  std::vector<Entry> entries_;
};

// Level name as written in records: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum level);

}  // namespace vantrel::logging

#define QLOG_AT(level, ...)                                                                   \
  (::vantrel::logging::get().log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, \
                                 __VA_ARGS__))
#define QLOG_DEBUG(...) QLOG_AT(spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(spdlog::level::info, __VA_ARGS__)
#define QLOG_WARNING(...) QLOG_AT(spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG_AT(spdlog::level::err, __VA_ARGS__)
#define QLOG_CRITICAL(...) QLOG_AT(spdlog::level::critical, __VA_ARGS__)
// Error line with the current exception's trace appended; use inside catch blocks.
#define QLOG_EXCEPTION(...)                                                              \
  QLOG_AT(spdlog::level::err, "{}\n{}", fmt::format(__VA_ARGS__),                      \
          ::vantrel::logging::current_exception_trace())
