/*
 * Tests the command-line render path in two ways: `parse_render_arguments` on its own, and the
 * built program run in `cli` mode against a host whose whole state is one JSON file. Each run
 * writes that state into a temporary home and launches the binary through `/usr/bin/env`, so HOME,
 * PYTHONPATH and the state path are set for the child only. The run then checks the exit code, the
 * text on stderr, and the render and `.json` data files in the output folder.
 */
#include "ui/toolkit_cli.h"

#include <gtest/gtest.h>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(ToolkitCli, RenderArguments) {
  struct Case {
    std::string text;
    std::optional<Json> expected;
  };
  // Quotes around keys and values are stripped, `True` and `False` become booleans, and an
  // unquoted value may hold spaces ("Main Edit"). Empty text gives an empty object. A token
  // without `=` ("oops") makes the whole parse fail rather than being skipped.
  const std::vector<Case> cases = {
      {"render_preset='H.264 Master', start_render=True",
       Json{{"render_preset", "H.264 Master"}, {"start_render", true}}},
      {"\"render_preset\"=\"transcription_WAV\", add_timestamp=False, file_name=Main Edit",
       Json{{"render_preset", "transcription_WAV"}, {"add_timestamp", false}, {"file_name", "Main Edit"}}},
      {"", Json::object()},
      {"render_preset='A', oops", std::nullopt},
  };
  // Streaming `c.text` names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(parse_render_arguments(c.text), c.expected) << c.text;
}

// The real program in its command-line mode, with the stand-in host module.
class CliRenderTest : public ::testing::Test {
 protected:
  // Builds the state file and the command line for one run, then waits up to 60 s for the program
  // to finish. Pointing HOME at the temporary folder keeps the program's own settings there, away
  // from the real home.
  ProcessResult run(const Json& host_state, std::vector<std::string> args) {
    const fs::path state = home.path() / "host.json";
    test::write_file(state, host_state.dump());
    std::vector<std::string> argv = {
        "/usr/bin/env",
        "HOME=" + home.path().string(),
        "PYTHONPATH=" + (fs::path(VANTREL_SOURCE_DIR) / "tests" / "integrations" / "fake_resolve").string(),
        "VANTREL_FAKE_RESOLVE_STATE=" + state.string(),
        (test::binary_dir() / "src" / "vantrel").string(),
        "--mode",
        "cli"};
    // Extra arguments go after `--mode cli`.
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    return run_process(argv, o);
  }
  // A running host with one project and two presets. Its timeline runs from frame 86400 to 86447
  // at "24" fps, so it is 86447 - 86400 = 47 frames long; the first test expects that as
  // `duration`.
  static Json host(const Json& jobs = Json::array()) {
    return {{"running", true},
            {"project",
             {{"name", "Documentary"},
              {"render_presets", {"H.264 Master", "Audio Only"}},
              {"render_jobs", jobs},
              {"timeline",
               {{"name", "Main Edit"}, {"fps", "24"}, {"start_frame", 86400}, {"end_frame", 86447},
                {"start_tc", "01:00:00:00"}}}}}};
  }
  // Holds the state file and the render folders, so every test starts from an empty folder.
  test::TempDir home;
};

TEST_F(CliRenderTest, RendersTheCurrentTimelineIntoTheOutputFolder) {
  const fs::path out = home.path() / "renders";
  fs::create_directories(out);
  // The output folder is wrapped in single quotes, and `file_name` holds a space; both must reach
  // the render unchanged.
  auto r = run(host(), {"--output-dir", "'" + out.string() + "'", "--resolve-render",
                        "render_preset='transcription_WAV', start_render=True, file_name=Main Edit audio"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Rendering Resolve timeline via CLI completed."), std::string::npos) << r.err;
  EXPECT_GT(fs::file_size(out / "Main Edit audio.wav"), 44u);
  // The data file sits beside the render, named after it with `.json` appended.
  const Json data = read_json_file(out / "Main Edit audio.wav.json").value_or(Json());
  EXPECT_EQ(data["timeline_name"], "Main Edit");
  EXPECT_EQ(data["duration"], 47);
  // The fps arrives as the string "24" in the host state and is stored as the number 24.
  EXPECT_EQ(data["fps"], 24);

  r = run(host(), {"--output-dir", out.string(), "--resolve-render", "start_render=True"});
  // Exit code 2 marks a usage error: `start_render` alone names no preset.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--resolve-render requires --render_preset"), std::string::npos) << r.err;
}

TEST_F(CliRenderTest, RendersAQueuedJobAndWritesItsData) {
  const fs::path out = home.path() / "renders";
  fs::create_directories(out);
  // One queued job whose target folder and file name point into the output folder.
  const Json jobs = Json::array({Json{{"JobId", "job-1"},
                                     {"TargetDir", out.string()},
                                     {"OutputFilename", "clip.wav"},
                                     {"settings", {{"MarkIn", 0}, {"MarkOut", 23}}},
                                     {"status", "queued"}}});
  // Here double quotes wrap both the folder and the JSON object. The object is keyed by job id,
  // and the entry for `job-1` becomes that job's data file.
  auto r = run(host(jobs), {"--output-dir", "\"" + out.string() + "\"", "--resolve-render-job", "job-1",
                            "--resolve-render-data", "\"{\"job-1\": {\"timeline_name\": \"Main Edit\"}}\""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "clip.wav"));
  // The data file holds exactly the entry given for the job, nothing added.
  EXPECT_EQ(read_json_file(out / "clip.wav.json"), Json({{"timeline_name", "Main Edit"}}));

  // With the host closed the job cannot be rendered and no data file appears.
  fs::remove(out / "clip.wav.json");
  Json closed = host(jobs);
  closed["running"] = false;
  r = run(closed, {"--output-dir", out.string(), "--resolve-render-job", "job-1"});
  // A closed host gives exit code 1, which is distinct from the usage error's 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(out / "clip.wav.json"));
}

}  // namespace
}  // namespace vantrel
