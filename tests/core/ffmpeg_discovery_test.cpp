/*
 * Checks how find_ffmpeg chooses an ffmpeg executable: beside the program first, then in its
 * _internal folder, then the one named in FFMPEG_BINARY, then one on PATH. Fake executables are
 * shell scripts that exit with a set code. On success the tests expect FFMPEG_BINARY to name the
 * chosen file and PATH to gain its folder; on failure PATH must stay unchanged. Tests change PATH
 * and FFMPEG_BINARY in the process and restore them afterwards.
 */
#include "core/ffmpeg_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::test::TempDir;

namespace {

// The fake is a shell script that only exits with the given code; chmod makes it executable.
void fake_ffmpeg(const fs::path& path, int exit_code) {
  fs::create_directories(path.parent_path());
  vantrel::test::write_file(path, "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n");
  ::chmod(path.c_str(), 0755);
}

// An unset variable reads as an empty string, so comparisons need no null check.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TEST(FfmpegDiscovery, PicksTheRightExecutable) {
  struct Case {
    std::string name;
    bool beside, internal, preset, on_path;
    int exit_code;
    std::string expected;  // which one; empty when none is found
  };
  // In these cases an executable that exits with 1 is taken, while exit codes 0 and 2 count as
  // missing.
  const std::vector<Case> cases = {
      {"beside wins over PATH", true, false, false, true, 1, "program/ffmpeg"},
      {"beside wins over _internal", true, true, false, true, 1, "program/ffmpeg"},
      {"_internal wins over PATH", false, true, false, true, 1, "program/_internal/ffmpeg"},
      {"preset used when nothing beside", false, false, true, true, 1, "preset/ffmpeg"},
      {"PATH when nothing else", false, false, false, true, 1, "pathdir/ffmpeg"},
      {"exit code 0 counts as missing", true, false, false, false, 0, ""},
      {"exit code 2 counts as missing", false, false, false, true, 2, ""},
  };
  const std::string saved_path = env("PATH");
  for (const auto& c : cases) {
    TempDir dir;
    if (c.beside) fake_ffmpeg(dir / "program/ffmpeg", c.exit_code);
    if (c.internal) fake_ffmpeg(dir / "program/_internal/ffmpeg", c.exit_code);
    if (c.preset) fake_ffmpeg(dir / "preset/ffmpeg", c.exit_code);
    if (c.on_path) fake_ffmpeg(dir / "pathdir/ffmpeg", c.exit_code);
    // The program folder is always created, so find_ffmpeg has a real folder even when nothing is
    // placed there.
    fs::create_directories(dir / "program");
    std::string path = (dir / "pathdir").string() + ":/bin";
    ::setenv("PATH", path.c_str(), 1);
    if (c.preset)
      ::setenv("FFMPEG_BINARY", (dir / "preset/ffmpeg").c_str(), 1);
    else
      ::unsetenv("FFMPEG_BINARY");

    bool found = vantrel::find_ffmpeg(dir / "program");
    EXPECT_EQ(found, !c.expected.empty()) << c.name;
    if (found) {
      fs::path expected = dir / c.expected;
      EXPECT_EQ(env("FFMPEG_BINARY"), expected.string()) << c.name;
      // The folder of the chosen file is appended to the end of PATH.
      EXPECT_EQ(env("PATH"), path + ":" + expected.parent_path().string()) << c.name;
    } else {
      EXPECT_EQ(env("PATH"), path) << c.name;
    }
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("FFMPEG_BINARY");
}

TEST(FfmpegDiscovery, MissingEverywhereUsesPlainNameAndFails) {
  TempDir dir;
  const std::string saved_path = env("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  ::unsetenv("FFMPEG_BINARY");
  // With PATH holding only an empty folder, nothing is found, and ffmpeg_binary falls back to the
  // plain name "ffmpeg".
  EXPECT_FALSE(vantrel::find_ffmpeg(dir.path()));
  EXPECT_EQ(vantrel::ffmpeg_binary(), "ffmpeg");
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(FfmpegDiscovery, RealFfmpegIsFound) {
  ::unsetenv("FFMPEG_BINARY");
  TempDir dir;
  // This needs a real ffmpeg on the machine's PATH.
  EXPECT_TRUE(vantrel::find_ffmpeg(dir.path()));
  EXPECT_TRUE(fs::exists(vantrel::ffmpeg_binary()));
}
