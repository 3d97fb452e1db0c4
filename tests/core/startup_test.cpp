// Runs the real program the way a user starts it.
#include <gtest/gtest.h>

#include <regex>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "test_support.h"
#include "version.h"

namespace fs = std::filesystem;
using vantrel::ProcessOptions;
using vantrel::ProcessResult;
using vantrel::run_process;
using vantrel::test::read_file;
using vantrel::test::TempDir;
using vantrel::test::write_file;

namespace {

ProcessResult run_vantrel(const fs::path& home, std::vector<std::string> args, int timeout_ms = 60000) {
  std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home.string(), "QT_QPA_PLATFORM=offscreen",
                                   (vantrel::test::binary_dir() / "src" / "vantrel").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout = std::chrono::milliseconds(timeout_ms);
  return run_process(argv, o);
}

}  // namespace

TEST(Startup, HelpListsTheNineOptions) {
  TempDir home;
  auto r = run_vantrel(home.path(), {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--mode", "Choose the mode to run the application"},
      {"--debug", "Enable debug mode"},
      {"--noresolve", "Disable Resolve API"},
      {"--skip-python-check", "Skips the Python version check"},
      {"--skip-update-check", "Does not check for updates"},
      {"--output-dir", "Target directory for the output files"},
      {"--resolve-render", "Renders the current Resolve timeline."},
      {"--resolve-render-job JOB_ID", "Renders a specific job from the Resolve Render Queue"},
      {"--resolve-render-data JSON_DATA",
       "The data that will be written to the .json files associated with the rendered files."},
  };
  size_t last = 0;
  for (const auto& [option, help] : options) {
    size_t at = r.out.find(option, last);
    ASSERT_NE(at, std::string::npos) << option;
    EXPECT_NE(r.out.find(help, at), std::string::npos) << help;
    last = at;
  }
  EXPECT_NE(r.out.find("Vantrel"), std::string::npos);
}

TEST(Startup, VersionIsTheOneOfTheAboutWindowAndTheChangelog) {
  TempDir home;
  auto r = run_vantrel(home.path(), {"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("vantrel ") + vantrel::kVersion + "\n");
  // The headless tools, where this build has them.
  for (const char* tool : {"vantrel-transcribe", "vantrel-search", "vantrel-index-video"}) {
    const fs::path program = vantrel::test::binary_dir() / "src" / tool;
    if (!fs::exists(program)) continue;
    const auto t = vantrel::run_process({program.string(), "--version"});
    EXPECT_EQ(t.exit_code, 0) << tool << ": " << t.err;
    EXPECT_EQ(t.out, std::string(tool) + " " + vantrel::kVersion + "\n");
  }
  const std::string changelog = vantrel::test::read_file(fs::path(VANTREL_SOURCE_DIR) / "CHANGELOG.md");
  EXPECT_NE(changelog.find(std::string("## [") + vantrel::kVersion + "]"), std::string::npos);
}

TEST(Startup, RefusesUnknownMode) {
  TempDir home;
  for (std::string mode : {"foo", "GUI", ""}) {
    auto r = run_vantrel(home.path(), {"--mode", mode});
    EXPECT_NE(r.exit_code, 0) << mode;
  }
}

TEST(Startup, FirstStartCreatesConfigAndLog) {
  TempDir home;
  auto r = run_vantrel(home.path(), {"--mode", "cli"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto config = vantrel::read_json_file(home / "Vantrel/config.json");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["last_target_dir"], home.path().string());
  EXPECT_EQ((*config)["backup_transcription_saves_every_n_hours"], 2);
  EXPECT_EQ((*config)["backup_story_saves_every_n_hours"], 1);
  std::string log = read_file(home / "Vantrel/app.log");
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - Qorn - INFO: .*Running Vantrel version 0\.23\.1 .* \(vantrel\.cpp:\d+\))");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  EXPECT_NE(log.find(" - Qorn - DEBUG: -------------- (startup.cpp:"), std::string::npos);
  EXPECT_NE(log.find(" - Qorn_CLI - "), std::string::npos);
  // Without --debug the console shows no DEBUG records; with it, it does.
  EXPECT_EQ(r.err.find("DEBUG:"), std::string::npos);
  auto d = run_vantrel(home.path(), {"--mode", "cli", "--debug"});
  EXPECT_NE(d.err.find("\033[94mDEBUG: "), std::string::npos);
}

TEST(Startup, DamagedConfigStopsWithoutTouchingIt) {
  TempDir home;
  fs::create_directories(home / "Vantrel");
  const std::string damaged = "{\"whisper_model_name\": \"medium\",,}";
  write_file(home / "Vantrel/config.json", damaged);
  auto r = run_vantrel(home.path(), {"--mode", "cli"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Unable to read config file"), std::string::npos);
  EXPECT_EQ(read_file(home / "Vantrel/config.json"), damaged);
}

TEST(Startup, GuiModeRunsTheEventLoop) {
  TempDir home;
  // The first start restarts once and loads the model and video libraries:
  // on a loaded 2-core machine that alone can take several seconds.
  auto r = run_vantrel(home.path(), {}, 12000);
  EXPECT_TRUE(r.killed) << "the GUI should still be running; exit " << r.exit_code << "\n" << r.err;
  EXPECT_NE(read_file(home / "Vantrel/app.log").find("Main window open."), std::string::npos);
}

TEST(Startup, ANewVersionMigratesAndRestartsOnce) {
  TempDir home;
  fs::create_directories(home / "Vantrel");
  write_file(home / "Vantrel/config.json", R"({"api_token": "k-1", "last_update": "0.21.0"})");
  auto count = [&](const std::string& text) {
    std::string log = read_file(home / "Vantrel/app.log");
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // The same pid goes on as the new process with the same arguments.
  auto r = run_vantrel(home.path(), {"--mode", "cli", "--noresolve"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count("Platform: "), 2u);
  EXPECT_EQ(count("Running post-update tasks for 0.22.0..."), 1u);
  auto config = vantrel::read_json_file(home / "Vantrel/config.json");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["last_update"], "0.23.1");
  EXPECT_EQ((*config)["qorn_api_key"], "k-1");
  EXPECT_FALSE(config->contains("api_token"));

  r = run_vantrel(home.path(), {"--mode", "cli", "--noresolve"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count("Platform: "), 3u);
  EXPECT_EQ(count("Running post-update tasks for"), 2u);  // 0.22.0 and 0.23.0, first start only
}

TEST(Startup, UpdateCheckRunsUnlessTheRendererSkipsIt) {
  TempDir home;
  fs::create_directories(home / "Vantrel");
  // Nothing listens there: the check fails at once and the start goes on.
  write_file(home / "Vantrel/config.json",
             R"({"last_update": "0.23.1", "update_version_url": "https://127.0.0.1:1/version"})");
  const std::string warning = "Unable to check the latest version of Vantrel";
  auto r = run_vantrel(home.path(), {"--mode", "cli", "--noresolve", "--skip-update-check"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(home / "Vantrel/app.log").find(warning), std::string::npos);
  r = run_vantrel(home.path(), {"--mode", "cli", "--noresolve"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_file(home / "Vantrel/app.log").find(warning), std::string::npos);
}
