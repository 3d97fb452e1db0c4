/*
 * Logs through spdlog to three sinks: coloured lines on stderr, a size-rotated "app.log" and a
 * capture sink that collects warnings and errors for the current thread's ThreadCapture scope.
 * Every sink passes the message through safe_payload first. setup, rename and get install a logger
 * in a shared atomic pointer under one mutex, and earlier loggers stay valid for callers holding
 * them. current_exception_trace turns the exception being handled and its nested causes into
 * indented text.
 */
#include "core/logger.h"

#include <cxxabi.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/url_redact.h"

namespace vantrel::logging {

namespace fs = std::filesystem;

// trace and debug both print as DEBUG; off and any other value fall to NOTSET.
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

namespace {

const char* level_style(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return style::BLUE;
    case spdlog::level::info:
      return style::GREY;
    case spdlog::level::warn:
      return style::YELLOW;
    case spdlog::level::err:
      return style::RED;
    case spdlog::level::critical:
      // Critical lines are bright red and bold.
      return "\033[91m\033[1m";
    default:
      return "";
  }
}

// The message as it may be written anywhere: credentials and tokens of every
// address in it hidden, whoever logged it.
std::string safe_payload(const spdlog::details::log_msg& msg) {
  const std::string_view text(msg.payload.data(), msg.payload.size());
  // Without "://" the text holds no address, so redaction is skipped.
  if (text.find("://") == std::string_view::npos) return std::string(text);
  return redact_urls_in_text(text);
}

// "LEVEL: message" in the level's style, then the reset sequence.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    line.reserve(msg.payload.size() + 32);
    line += level_style(msg.level);
    line += level_name(msg.level);
    line += ": ";
    line += safe_payload(msg);
    line += style::ENDC;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// Size-rotated file: "app.log", then "app.log.1" (newest) up to "app.log.N".
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path path, std::size_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open();
  }
  ~RotatingFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format(msg);
    // Rotates before a line that would reach max_bytes, but never while the file is empty, so a
    // line longer than the limit still lands in a fresh file. With a limit of 1000, 990 bytes
    // written and a 20-byte line, 1010 >= 1000 and the file rotates first.
    if (file_ && size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed after every line so the file is complete up to the last message if the process dies.
    std::fflush(file_);
    size_ += line.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  std::string format(const spdlog::details::log_msg& msg) const {
    auto t = std::chrono::system_clock::to_time_t(msg.time);
    // Milliseconds past the whole second: 1234567 ms gives 567, and 5 prints as "005" through
    // {:03d}.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_local);
    std::string file = msg.source.filename ? fs::path(msg.source.filename).filename().string() : "unknown";
    return fmt::format("{},{:03d} - {} - {}: {} ({}:{})\n", stamp, static_cast<int>(ms),
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()), level_name(msg.level),
                       safe_payload(msg), file, msg.source.line);
  }

  void open() {
    // Append mode; when opening fails the error is printed and file_ stays null, so sink_it_ drops
    // lines until a later rotate reopens it.
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
      std::fprintf(stderr, "ERROR: Unable to open log file %s\n", path_.c_str());
      size_ = 0;
      return;
    }
    std::fseek(file_, 0, SEEK_END);
    long pos = std::ftell(file_);
    // The size starts from the existing file's length, so the limit holds across restarts.
    size_ = pos > 0 ? static_cast<std::size_t>(pos) : 0;
  }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    auto numbered = [&](int i) { return fs::path(path_.string() + "." + std::to_string(i)); };
    // Shifts from the top down, ignoring errors: with backups_ = 3, ".2" replaces ".3", ".1"
    // replaces ".2", then the live file becomes ".1"; the old ".3" is lost.
    for (int i = backups_ - 1; i >= 1; --i) {
      if (fs::exists(numbered(i), ec)) {
        fs::remove(numbered(i + 1), ec);
        fs::rename(numbered(i), numbered(i + 1), ec);
      }
    }
    fs::remove(numbered(1), ec);
    fs::rename(path_, numbered(1), ec);
    open();
  }

  fs::path path_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

namespace {
thread_local ThreadCapture* t_capture = nullptr;
}  // namespace

// Runs on the logging thread (the loggers are synchronous), so the
// thread-local scope is the caller's own.
class CaptureSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    ThreadCapture* capture = t_capture;
    // Only warnings and above are kept, and only while this thread has an active scope.
    if (!capture || msg.level < spdlog::level::warn) return;
    auto& entries = capture->entries_;
    // The list is bounded at kMaxEntries; the oldest entry is dropped to make room.
    if (entries.size() >= ThreadCapture::kMaxEntries) entries.erase(entries.begin());
    entries.push_back({msg.level, safe_payload(msg)});
  }
  void flush_() override {}
};

// Scopes nest: each one remembers the scope it hides and restores it when destroyed, so scopes
// must end on their own thread in reverse order.
ThreadCapture::ThreadCapture() : previous_(t_capture) { t_capture = this; }
ThreadCapture::~ThreadCapture() { t_capture = previous_; }

namespace {

std::mutex g_setup_mutex;
std::vector<spdlog::sink_ptr> g_sinks;
// Loggers are never freed: callers may still hold a reference while another
// thread renames the logger.
std::atomic<spdlog::logger*> g_logger{nullptr};

spdlog::logger* make_logger(const std::string& name, std::vector<spdlog::sink_ptr> sinks) {
  // One capture sink is shared by every logger made here and added to each sink list.
  static const auto capture = std::make_shared<CaptureSink>();
  sinks.push_back(capture);
  auto* l = new spdlog::logger(name, sinks.begin(), sinks.end());
  l->set_level(spdlog::level::debug);
  // Every message at debug or above is flushed at once.
  l->flush_on(spdlog::level::debug);
  return l;
}

}  // namespace

// Each call replaces the sinks and installs a new logger; the console shows info and above unless
// console_debug, the file always gets debug.
void setup(const fs::path& log_dir, bool console_debug) {
  std::lock_guard lock(g_setup_mutex);
  auto console = std::make_shared<ConsoleSink>();
  console->set_level(console_debug ? spdlog::level::debug : spdlog::level::info);
  auto file = std::make_shared<RotatingFileSink>(log_dir / "app.log", kLogFileMaxBytes, kLogFileBackups);
  file->set_level(spdlog::level::debug);
  g_sinks = {console, file};
  g_logger.store(make_logger(kLoggerName, g_sinks));
}

void rename(const std::string& name) {
  std::lock_guard lock(g_setup_mutex);
  // Before setup, a renamed logger writes to the console only, at info.
  if (g_sinks.empty()) {
    auto console = std::make_shared<ConsoleSink>();
    console->set_level(spdlog::level::info);
    g_sinks = {console};
  }
  g_logger.store(make_logger(name, g_sinks));
}

spdlog::logger& get() {
  // Lock-free fast path once a logger exists; the second load under the mutex keeps two first
  // callers from each creating one.
  spdlog::logger* l = g_logger.load(std::memory_order_acquire);
  if (l) return *l;
  std::lock_guard lock(g_setup_mutex);
  l = g_logger.load();
  if (!l) {
    auto console = std::make_shared<ConsoleSink>();
    console->set_level(spdlog::level::info);
    g_sinks = {console};
    l = make_logger(kLoggerName, g_sinks);
    g_logger.store(l);
  }
  return *l;
}

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd string; when it fails, the raw type name is kept.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && d) ? d : name;
  std::free(d);
  return s;
}

void describe(const std::exception_ptr& ep, std::string& out, int depth) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    // Each cause is indented two spaces more than the exception wrapping it; the outermost starts
    // at two.
    out += std::string(depth * 2, ' ') + demangle(typeid(e).name()) + ": " + e.what() + "\n";
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      // rethrow_if_nested throws only when e carries a nested exception, which is then described
      // one level deeper.
      describe(std::current_exception(), out, depth + 1);
    }
  } catch (...) {
    out += std::string(depth * 2, ' ') + "unknown exception\n";
  }
}

}  // namespace

std::string current_exception_trace() {
  auto ep = std::current_exception();
  if (!ep) return {};
  std::string out = std::string(kTraceHeader) + "\n";
  describe(ep, out, 1);
  // The last line's newline is dropped so the caller can log the text as it stands.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vantrel::logging
