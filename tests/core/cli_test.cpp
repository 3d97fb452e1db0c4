/*
 * Checks parse_command_line, including its defaults, each flag and option, and the inputs it
 * refuses. It also checks raw_args_contain, which looks for a whole word among the raw arguments.
 */
#include "core/cli.h"

#include <gtest/gtest.h>

namespace {

// The program name is put in front as argv[0], the way the system passes it, so tests list only
// the real arguments.
vantrel::CliParseResult parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vantrel");
  return vantrel::parse_command_line(static_cast<int>(args.size()), args.data());
}

}  // namespace

TEST(CommandLine, DefaultsAndValues) {
  auto r = parse({});
  ASSERT_TRUE(r.args);
  EXPECT_EQ(r.args->mode, "gui");
  EXPECT_FALSE(r.args->debug);
  EXPECT_FALSE(r.args->resolve_render);
  EXPECT_FALSE(r.args->output_dir.empty());

  r = parse({"--mode", "cli", "--debug", "--noresolve", "--skip-python-check", "--skip-update-check", "--output-dir",
             "/out", "--resolve-render", "render_preset='H.264 Master', start_render=True", "--resolve-render-job",
             "7", "--resolve-render-data", "{\"7\": {}}"});
  ASSERT_TRUE(r.args);
  EXPECT_EQ(r.args->mode, "cli");
  EXPECT_TRUE(r.args->debug && r.args->noresolve && r.args->skip_python_check && r.args->skip_update_check);
  EXPECT_EQ(r.args->output_dir, "/out");
  EXPECT_EQ(*r.args->resolve_render, "render_preset='H.264 Master', start_render=True");
  EXPECT_EQ(*r.args->resolve_render_job, "7");
  EXPECT_EQ(*r.args->resolve_render_data, "{\"7\": {}}");
}

TEST(CommandLine, RefusedArguments) {
  // The inputs are an unknown mode value, an unknown flag, and an option given without its value.
  for (auto args : std::vector<std::vector<const char*>>{{"--mode", "foo"}, {"--bogus"}, {"--resolve-render-job"}}) {
    // Output is captured and thrown away, so the refusal messages do not clutter the test log.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto r = parse(args);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.args);
    EXPECT_NE(r.exit_code, 0);
  }
}

TEST(CommandLine, RawWordDecisions) {
  const char* argv[] = {"vantrel", "--resolve-render-data", "--debug", "x--noresolve"};
  // The match is on whole words, so "--debug" is found even where the parser would take it as the
  // value of "--resolve-render-data".
  EXPECT_TRUE(vantrel::raw_args_contain(4, argv, "--debug"));
  // "x--noresolve" only contains the flag inside a longer word, and argv[0] is not searched at
  // all.
  EXPECT_FALSE(vantrel::raw_args_contain(4, argv, "--noresolve"));
  EXPECT_FALSE(vantrel::raw_args_contain(4, argv, "vantrel"));
}
