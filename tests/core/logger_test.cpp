/*
 * Tests the logging setup. One set of cases covers the console: its threshold follows the debug
 * switch, and each level has its own color code. Other cases cover the file: the record format and
 * source location in app.log, appending to an existing file, rotation by size into three numbered
 * copies, records from many threads staying whole, and the trace text built from nested
 * exceptions. setup(dir, debug) points logging at dir/app.log, and each test calls it on a fresh
 * TempDir.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::test::read_file;
using vantrel::test::TempDir;

namespace {

// Splits on newlines; a trailing newline adds no empty entry, and a last line without one is still
// kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One file record: a timestamp with milliseconds after a comma, the logger name, the level and the
// message, then the source file and line in parentheses at the very end.
const std::regex kFileLine(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (Qorn|Qorn_CLI) - (DEBUG|INFO|WARNING|ERROR|CRITICAL): .* \([^():]+:\d+\)$)");

}  // namespace

TEST(Logger, ConsoleThresholdAndStylesFollowDebugSwitch) {
  struct Case {
    bool debug;
    bool debug_on_console;
  };
  // With debug off, DEBUG is hidden on the console; with debug on, it is shown.
  for (Case c : {Case{false, false}, Case{true, true}}) {
    TempDir dir;
    vantrel::logging::setup(dir.path(), c.debug);
    testing::internal::CaptureStderr();
    QLOG_DEBUG("quiet {}", 1);
    QLOG_INFO("hello");
    QLOG_WARNING("careful");
    QLOG_ERROR("broken");
    QLOG_CRITICAL("fatal");
    std::string console = testing::internal::GetCapturedStderr();
    // Each level is wrapped in its own escape code and a reset; CRITICAL adds bold after the red.
    EXPECT_EQ(console.find("\033[94mDEBUG: quiet 1\033[0m\n") != std::string::npos, c.debug_on_console);
    EXPECT_NE(console.find("\033[20mINFO: hello\033[0m\n"), std::string::npos);
    EXPECT_NE(console.find("\033[93mWARNING: careful\033[0m\n"), std::string::npos);
    EXPECT_NE(console.find("\033[91mERROR: broken\033[0m\n"), std::string::npos);
    EXPECT_NE(console.find("\033[91m\033[1mCRITICAL: fatal\033[0m\n"), std::string::npos);
    // The file always gets DEBUG.
    std::string file = read_file(dir / "app.log");
    // The record ends with the source file name, so the test checks the location as well as the
    // level.
    EXPECT_NE(file.find("DEBUG: quiet 1 (logger_test.cpp:"), std::string::npos);
  }
}

TEST(Logger, FileRecordsHaveTimeNameLevelMessageAndSource) {
  TempDir dir;
  vantrel::logging::setup(dir.path(), false);
  QLOG_INFO("first record");
  // Records after rename carry the CLI logger name; earlier ones keep the first name.
  vantrel::logging::rename(vantrel::logging::kCliLoggerName);
  QLOG_WARNING("cli record");
  vantrel::logging::setup(dir.path(), false);
  auto lines = lines_of(read_file(dir / "app.log"));
  // Exactly two lines, so calling setup again on the same folder adds no record of its own.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kFileLine)) << l;
  EXPECT_NE(lines[0].find(" - Qorn - INFO: first record (logger_test.cpp:"), std::string::npos);
  EXPECT_NE(lines[1].find(" - Qorn_CLI - WARNING: cli record (logger_test.cpp:"), std::string::npos);
}

TEST(Logger, ExistingFileIsAppendedTo) {
  TempDir dir;
  vantrel::test::write_file(dir / "app.log", "old line\n");
  vantrel::logging::setup(dir.path(), false);
  QLOG_INFO("new line");
  auto lines = lines_of(read_file(dir / "app.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
}

TEST(Logger, RotatesAtLimitKeepingThreeCopies) {
  TempDir dir;
  vantrel::logging::setup(dir.path(), false);
  const std::string payload(1000, 'x');
  testing::internal::CaptureStderr();
  // About 5 MB of DEBUG records, with stderr captured only to keep the console quiet; this is
  // enough to rotate more than three times.
  for (int i = 0; i < 5000; ++i) QLOG_DEBUG("{} {}", i, payload);
  testing::internal::GetCapturedStderr();
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(dir / ("app.log." + std::to_string(i)))) << i;
  // There is no fourth copy, so the oldest copy is dropped on each rotation.
  EXPECT_FALSE(fs::exists(dir / "app.log.4"));
  for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"})
    EXPECT_LT(fs::file_size(dir / name), vantrel::logging::kLogFileMaxBytes) << name;
  // The newest record is in the fresh file, the ones before it in copy 1.
  auto current = lines_of(read_file(dir / "app.log"));
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current.back().find("DEBUG: 4999 "), std::string::npos);
  auto copy1 = lines_of(read_file(dir / "app.log.1"));
  // Reads the record number after "DEBUG: " (7 characters). The last number in copy 1 must be one
  // less than the first in the current file, so no record is lost or split at a rotation.
  int last_in_copy = std::stoi(copy1.back().substr(copy1.back().find("DEBUG: ") + 7));
  int first_in_current = std::stoi(current.front().substr(current.front().find("DEBUG: ") + 7));
  EXPECT_EQ(last_in_copy + 1, first_in_current);
}

TEST(Logger, RecordsFromManyThreadsStayWhole) {
  TempDir dir;
  vantrel::logging::setup(dir.path(), false);
  std::vector<std::thread> threads;
  // Eight threads each write 300 records. The file must hold exactly 2400 lines, each matching the
  // full pattern, so records never interleave.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) QLOG_DEBUG("thread {} record {} {}", t, i, std::string(50, 'a' + t));
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_file(dir / "app.log"));
  EXPECT_EQ(lines.size(), 8u * 300u);
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, kFileLine)) << l;
}

TEST(Logger, ExceptionTraceListsNestedFailures) {
  // Outside a catch block there is no current exception, so the trace is empty.
  EXPECT_EQ(vantrel::logging::current_exception_trace(), "");
  try {
    try {
      throw std::runtime_error("inner problem");
    } catch (...) {
      std::throw_with_nested(std::logic_error("outer problem"));
    }
  } catch (...) {
    std::string trace = vantrel::logging::current_exception_trace();
    EXPECT_NE(trace.find("outer problem"), std::string::npos);
    EXPECT_NE(trace.find("inner problem"), std::string::npos);
    // The outer exception comes first in the trace, then the one nested in it.
    EXPECT_LT(trace.find("outer problem"), trace.find("inner problem"));
  }
}
