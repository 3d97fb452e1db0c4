#include "video/clip_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/subprocess.h"
#include "log_capture.h"
#include "test_support.h"
#include "video/video_file.h"

namespace vantrel::video {
namespace {

namespace fs = std::filesystem;

// Makes a video with the ffmpeg program from lavfi sources joined in order.
void make_video(const fs::path& out, const std::vector<std::string>& sources, const std::vector<std::string>& extra = {},
                const std::string& format = "yuv420p") {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  std::string graph;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", sources[i]});
    graph += "[" + std::to_string(i) + ":v]";
  }
  graph += "concat=n=" + std::to_string(sources.size()) + ":v=1:a=0,format=" + format + "[v]";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]"});
  if (extra.empty()) argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50"});
  else argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  const ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// 400 frames at 25 fps, 320×240: hard cuts at 80, 220, 232, 292 and 342; a
// fade through black over 135–159; a two-frame white flash at 262–263; the
// last cut joins two similar colour-bar shots. Moving content in most shots.
struct CutVideo {
  std::vector<int64_t> cuts{80, 220, 232, 292, 342};
  // Detections here are neither right nor wrong: the picture is changing.
  std::vector<std::pair<int64_t, int64_t>> transitions{{135, 160}, {262, 264}};
};

void make_cut_video(const fs::path& out) {
  const std::string s = "s=320x240:r=25";
  make_video(out, {
                      "testsrc2=" + s + ":d=3.2",
                      "smptebars=" + s + ":d=2.8,fade=t=out:st=2.2:d=0.6",
                      "mandelbrot=" + s + ",trim=duration=2.8,fade=t=in:st=0:d=0.4",
                      "color=c=black:" + s + ":d=0.48",
                      "testsrc=" + s + ":d=2.4,drawbox=c=white:t=fill:enable='between(n,30,31)'",
                      "smptebars=" + s + ":d=2",
                      "smptehdbars=" + s + ":d=2.32",
                  });
}

class ShotDetection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    make_cut_video(*dir_ / "cuts.mp4");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path cut_video() { return *dir_ / "cuts.mp4"; }
  static test::TempDir* dir_;
};
test::TempDir* ShotDetection::dir_ = nullptr;

TEST_F(ShotDetection, FindsEveryHardCutAndNothingInsideSteadyShots) {
  const CutVideo truth;
  for (const int64_t jump : {10, 20, 40}) {
    SCOPED_TRACE("jump " + std::to_string(jump));
    ClipIndex index(cut_video());
    SceneChangeOptions options;
    options.jump_every_frames = jump;
    const auto changes = index.get_scene_changes({}, options);
    ASSERT_TRUE(changes);
    ASSERT_GE(changes->size(), 2u);
    EXPECT_EQ((*changes)[0], 0);
    EXPECT_EQ((*changes)[1], 0);
    EXPECT_TRUE(std::is_sorted(changes->begin(), changes->end()));
    const auto shots = index.analyze_neighbor_shots(*changes);
    ASSERT_TRUE(shots);
    EXPECT_EQ(index.scene_change_frames, shots->kept);

    auto near_cut = [&](int64_t f) {
      return std::any_of(truth.cuts.begin(), truth.cuts.end(), [&](int64_t c) { return std::abs(f - c) <= 1; });
    };
    auto in_transition = [&](int64_t f) {
      return std::any_of(truth.transitions.begin(), truth.transitions.end(),
                         [&](auto t) { return f >= t.first && f <= t.second + 1; });
    };
    int found = 0, right = 0, wrong = 0;
    for (const int64_t c : truth.cuts)
      if (std::any_of(shots->kept.begin(), shots->kept.end(), [&](int64_t f) { return std::abs(f - c) <= 1; })) ++found;
      else ADD_FAILURE() << "cut at " << c << " not found";
    for (const int64_t f : shots->kept) {
      if (f == 0 || near_cut(f)) ++right;
      else if (!in_transition(f)) {
        ++wrong;
        ADD_FAILURE() << "shot start " << f << " inside a steady shot";
      }
    }
    std::string list;
    for (int64_t f : shots->kept) list += std::to_string(f) + " ";
    std::printf("jump %lld: shots %s| precision %.2f recall %.2f\n", static_cast<long long>(jump), list.c_str(),
                static_cast<double>(right) / std::max(1, right + wrong),
                static_cast<double>(found) / static_cast<double>(truth.cuts.size()));
  }
}

}  // namespace
}  // namespace vantrel::video
