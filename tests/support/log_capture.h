/*
 * Collects every message of the shared logger while an object lives. The constructor appends a
 * sink to the logger's sinks and the destructor removes that sink again. contains searches the
 * collected lines for a substring.
 */
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace vantrel::test {

// Every log line ("LEVEL: message") while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::get().sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = logging::get().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& text) const {
    std::lock_guard lock(sink_->lines_mutex);
    for (const auto& line : sink_->lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // base_sink already serializes calls to sink_it_, but contains reads the lines without that
    // lock, so a second mutex guards the list against logging from other threads.
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::string(logging::level_name(msg.level)) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vantrel::test
