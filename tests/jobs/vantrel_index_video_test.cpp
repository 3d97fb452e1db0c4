// The headless video indexer: with --precision float32 it writes the index
// the library gives in float32, whatever the app-wide setting says. Runs the
// real program on the tiny random-weight CLIP model.

#include <gtest/gtest.h>

#include <chrono>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "null_job_context.h"
#include "models/clip_model.h"
#include "test_support.h"
#include "video/frame_index.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The built tool's path under the build tree.
fs::path tool() { return test::binary_dir() / "src" / "vantrel-index-video"; }

// `env` sets HOME so the tool reads Vantrel/config.json from the given temporary folder rather
// than the user's own settings.
ProcessResult run_tool(const fs::path& home, std::vector<std::string> args) {
  std::vector<std::string> argv = {"env", "HOME=" + home.string(), tool().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout = std::chrono::minutes(2);
  return run_process(argv, o);
}

TEST(VantrelIndexVideoTool, Float32ReproducesTheLibrarysIndexExactly) {
  test::TempDir work;
  const fs::path clip = work / "clip";
  fs::create_directories(clip);
  // The random-weight CLIP weights are copied under the file name the loader reads, and the folder
  // path is used as the model name.
  fs::copy_file(fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "clip-random" / "vit.safetensors",
                clip / "model.safetensors");
  // Two shots.
  const fs::path source = work / "source.mp4";
  // Two 2-second, 25 fps test patterns are joined into one H.264 file, giving the shot detector a
  // cut at 2 s.
  const ProcessResult made = run_process(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-f",
       "lavfi", "-i", "smptebars=s=320x240:r=25:d=2", "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0,format=yuv420p[v]",
       "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast", source.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // The library's index, as the tool's defaults ask for it.
  const fs::path library_dir = work / "library";
  fs::create_directories(library_dir);
  fs::copy_file(source, library_dir / "v.mp4");
  video::IndexVideoSetup setup;
  setup.clip_model_name = clip.string();
  // The requested precision is ignored and float32 is always loaded, so the library's index is the
  // float32 reference.
  setup.load_clip = [](const std::string& name, models::ComputePrecision, std::string* error) {
    models::ClipOptions o;
    o.precision = models::ComputePrecision::Float32;
    return std::shared_ptr<const models::ClipModel>(models::ClipModel::load(name, o, error));
  };
  test::NullJobContext context;
  // These indexing and detection options stand for the tool's defaults; if they differ from the
  // tool's, the byte comparison below fails.
  const Json args = {{"video_file_path", (library_dir / "v.mp4").string()},
                     {"device", "cpu"},
                     {"indexing_options", {{"patch_divider", video::kDefaultPatchDivider}, {"prefer_sharp", true}}},
                     {"detection_options", {{"jump_every_frames", 20}, {"content_analysis_every", 40}}}};
  ASSERT_EQ(video::index_video_task(args, context, setup), std::optional<bool>(true));
  // The index is written beside the video as v.mp4.npy.
  const std::string library = test::read_file(library_dir / "v.mp4.npy");
  ASSERT_FALSE(library.empty());

  struct Case {
    std::string setting;
    std::string flag;
    bool same;
  } cases[] = {{"bfloat16", "float32", true}, {"float32", "", true}, {"float32", "bfloat16", false}};
  for (const auto& c : cases) {
    test::TempDir home;
    fs::create_directories(home / "Vantrel");
    // No hub address: the shot detector's image model is not fetched (its comparisons are skipped, as above).
    test::write_file(home / "Vantrel" / "config.json",
                     Json{{"compute_precision", c.setting}, {"whisper_model_hub_url", 0}}.dump());
    const fs::path video = home / "v.mp4";
    fs::copy_file(source, video);
    std::vector<std::string> argv = {video.string(), "--clip-model", clip.string()};
    // The flag is passed only when the case names one.
    if (!c.flag.empty()) argv.insert(argv.end(), {"--precision", c.flag});
    const ProcessResult r = run_tool(home.path(), argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole .npy file is compared byte for byte with the library's index.
    EXPECT_EQ(test::read_file(home / "v.mp4.npy") == library, c.same) << c.setting << " " << c.flag;
  }
  test::TempDir home;
  // "half" is not an accepted precision, and the tool's error message names the flag.
  const ProcessResult refused = run_tool(home.path(), {(work / "source.mp4").string(), "--precision", "half"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("--precision"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace vantrel
