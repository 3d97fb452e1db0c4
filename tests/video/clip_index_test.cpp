/*
 * Tests ClipIndex shot detection on videos that ffmpeg builds from lavfi test sources.
 * get_scene_changes is the first pass: it samples frames, walks back to the exact frame of a
 * change and returns a sorted list. Where these tests check it, that list starts with two equal
 * entries (0 0, or the trim start) ahead of the frames found. analyze_neighbor_shots takes that
 * list, compares nearby starts, and returns the kept shot starts, which it also stores in
 * scene_change_frames, and the uncertain ones. A progress callback that returns false stops either
 * pass, and a similarity callback given to the constructor drives the deep check.
 */
#include "video/clip_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
  // Each source becomes one lavfi input and one concat pad. For example, two sources give the
  // graph [0:v][1:v]concat=n=2:v=1:a=0,format=yuv420p[v]. Extra arguments, when given, replace the
  // default H.264 settings entirely, including the keyframe interval of 50.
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
  // This is an ASSERT in a void helper, so a failed encode returns from this helper only and the
  // calling test goes on.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// 400 frames at 25 fps, 320×240: hard cuts at 80, 220, 232, 292 and 342; a
// fade through black over 135–159; a two-frame white flash at 262–263; the
// last cut joins two similar colour-bar shots. Moving content in most shots.
struct CutVideo {
  // The lengths follow from the source durations at 25 fps. 3.2 s is 80 frames, so the first cut
  // is at 80. At 80 + 70 = 150 the fade-out ends and the fade-in begins, which is why that join
  // counts as a transition. Then come 220, 232 after 0.48 s of black, 292 and 342, for 400 frames
  // in all.
  std::vector<int64_t> cuts{80, 220, 232, 292, 342};
  // Detections here are neither right nor wrong: the picture is changing.
  std::vector<std::pair<int64_t, int64_t>> transitions{{135, 160}, {262, 264}};
};

// The fade-out starts 2.2 s into the second shot, at frame 80 + 55 = 135. The white box fills its
// input's own frames 30 and 31, which are 232 + 30 = 262 and 263 of the joined video.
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

// The cut video is made once for the suite and shared by its tests through the static dir_, which
// TearDownTestSuite deletes.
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
  // Sampling strides of 10, 20 and 40 frames must each find every cut. Each stride gets a fresh
  // ClipIndex.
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
    // analyze_neighbor_shots also leaves its kept frames in scene_change_frames.
    EXPECT_EQ(index.scene_change_frames, shots->kept);

    // A cut counts as found within one frame either way, so 79 or 81 matches the cut at 80.
    auto near_cut = [&](int64_t f) {
      return std::any_of(truth.cuts.begin(), truth.cuts.end(), [&](int64_t c) { return std::abs(f - c) <= 1; });
    };
    // A transition is allowed to end one frame late, so {262, 264} accepts 262 to 265. A start
    // inside a transition counts as neither right nor wrong.
    auto in_transition = [&](int64_t f) {
      return std::any_of(truth.transitions.begin(), truth.transitions.end(),
                         [&](auto t) { return f >= t.first && f <= t.second + 1; });
    };
    // found gives recall over the five cuts. right and wrong give precision over the kept starts,
    // where frame 0 always counts as right.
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
    // The printed figures are only for reading; failures come from ADD_FAILURE above. max(1, …)
    // keeps the division defined when no start was counted.
    std::printf("jump %lld: shots %s| precision %.2f recall %.2f\n", static_cast<long long>(jump), list.c_str(),
                static_cast<double>(right) / std::max(1, right + wrong),
                static_cast<double>(found) / static_cast<double>(truth.cuts.size()));
  }
}

// Frames 0–414 one moving shot, 415–499 another, 160×120 at 25 fps; and a
// still shot of 150 frames.
class ShotPasses : public ::testing::Test {
 protected:
  // Both videos are built once for the suite. Their frame counts come from trim=end_frame, so they
  // are exact.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    make_video(*dir_ / "cut415.mp4", {"testsrc2=s=160x120:r=25,trim=end_frame=415", "smptebars=s=160x120:r=25,trim=end_frame=85"});
    make_video(*dir_ / "still.mp4", {"smptebars=s=160x120:r=25,trim=end_frame=150"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path cut415() { return *dir_ / "cut415.mp4"; }
  static fs::path still() { return *dir_ / "still.mp4"; }
  static test::TempDir* dir_;
};
test::TempDir* ShotPasses::dir_ = nullptr;

// A path given to get_scene_changes on a default ClipIndex is kept as source_path, which lets the
// second pass run without a path of its own.
TEST_F(ShotPasses, AStillVideoIsOneShot) {
  ClipIndex index;
  const auto changes = index.get_scene_changes(still());
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(index.source_path, still());
  const auto shots = index.analyze_neighbor_shots(*changes);
  ASSERT_TRUE(shots);
  // With no change past the leading 0 0, there is one shot starting at 0 and nothing is uncertain.
  EXPECT_EQ(shots->kept, std::vector<int64_t>{0});
  EXPECT_TRUE(shots->uncertain.empty());
}

TEST_F(ShotPasses, TheWalkBackFindsTheExactFrameAndReportsProgress) {
  ClipIndex index(cut415());
  std::vector<int64_t> seen;
  int64_t total = -1;
  // Each report carries the frame index, the total frame count and the decoded picture. Returning
  // true lets the pass go on.
  const auto changes = index.get_scene_changes({}, {}, [&](const FrameProgress& p) {
    seen.push_back(p.current_frame_index);
    total = p.total_frames;
    EXPECT_TRUE(p.current_frame && !p.current_frame->empty());
    return true;
  });
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, (std::vector<int64_t>{0, 0, 415}));
  EXPECT_EQ(total, 500);
  // Samples 0, 10, …, 410, then the walk back ends at 415 and sampling goes on from there.
  ASSERT_GE(seen.size(), 44u);
  // seen[41] = 410 is the 42nd sample of 0, 10, …, 410. Next come 420, then 425 = 415 + 10.
  EXPECT_EQ(seen[41], 410);
  EXPECT_EQ(seen[42], 420);
  EXPECT_EQ(seen[43], 425);
  EXPECT_EQ(seen.back(), 499);

  // Trimmed: only frames 100 to 400 are looked at.
  SceneChangeOptions trimmed;
  // The cut at 415 lies past trim_after_frame 400, so nothing is found and the list is the trim
  // start twice.
  trimmed.trim_before_frame = 100;
  trimmed.trim_after_frame = 400;
  EXPECT_EQ(index.get_scene_changes({}, trimmed), (std::vector<int64_t>{100, 100}));
}

TEST_F(ShotPasses, TheCallbackStopsEitherPass) {
  ClipIndex index(cut415());
  int calls = 0;
  // This returns true for calls 1 and 2 and false on the third. A count of exactly three shows
  // that each pass stopped at once and gave no result.
  auto stop_at_third = [&](const FrameProgress&) { return ++calls < 3; };
  EXPECT_FALSE(index.get_scene_changes({}, {}, stop_at_third));
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_FALSE(index.analyze_neighbor_shots({0, 0, 5, 10, 15}, {}, "medium", stop_at_third));
  EXPECT_EQ(calls, 3);
}

TEST_F(ShotPasses, TheDeepCheckRunsOncePerAnalysisStretch) {
  struct Case {
    double similarity;
    std::vector<int64_t> changes;
    int calls;
  };
  // Still shot of 150 frames, jumps of 10, a check every 40 frames.
  const std::vector<Case> cases = {{0.95, {0, 0}, 3}, {0.5, {0, 0, 40, 80, 120}, 3}};
  // With a check every 40 frames over 150 frames, the callback runs three times in either case. At
  // 0.95 it adds no change, while at 0.5 each checked frame (40, 80 and 120) becomes a change.
  for (const auto& c : cases) {
    int calls = 0;
    // The constructor takes the path, the device and the deep check. Here the deep check counts
    // its calls and returns the case's similarity.
    ClipIndex index(still(), "cpu", [&](const cv::Mat&, const cv::Mat&) -> std::optional<double> {
      ++calls;
      return c.similarity;
    });
    EXPECT_EQ(index.get_scene_changes(), c.changes) << c.similarity;
    EXPECT_EQ(calls, c.calls) << c.similarity;
  }
}

TEST_F(ShotPasses, NeighbourPassMergesLookalikesWithinTheWindow) {
  // 25 fps, "medium": 100 and 120 are compared (20 ≤ 25); 120 merges, so 140
  // is compared with frame 100 as well (window 20 + 27.5); 200 is too far.
  int deep_calls = 0;
  // This deep check would call every pair different. The final check of deep_calls shows it is
  // never called in this pass.
  ClipIndex index(still(), "cpu", [&](const cv::Mat&, const cv::Mat&) -> std::optional<double> {
    ++deep_calls;
    return 0.0;
  });
  std::vector<std::pair<int64_t, std::map<std::string, double>>> compared;
  // Both comparisons, with 120 and with 140, report 100, the frame kept as the shot start,
  // together with their figures in stats.
  const auto shots = index.analyze_neighbor_shots({0, 0, 100, 120, 140}, {}, "medium", [&](const FrameProgress& p) {
    compared.push_back({p.current_frame_index, *p.stats});
    return true;
  });
  ASSERT_TRUE(shots);
  EXPECT_EQ(shots->kept, (std::vector<int64_t>{0, 100}));
  EXPECT_TRUE(shots->uncertain.empty());
  EXPECT_EQ(index.scene_change_frames, shots->kept);
  ASSERT_EQ(compared.size(), 3u);
  EXPECT_EQ(compared[1].first, 100);
  EXPECT_EQ(compared[2].first, 100);
  // A still picture compares as near identical, with SSIM above 0.99.
  EXPECT_GT(compared[2].second.at("ssim_index"), 0.99);
  EXPECT_EQ(deep_calls, 0);

  // A real cut stands and is listed as uncertain; "high" halves the window.
  struct Case {
    std::string frequency;
    std::vector<int64_t> kept, uncertain;
  };
  // 400 and 415 are 15 frames apart. Within the low window they are compared, and the real cut
  // stands but is marked uncertain. The high window does not reach 15, so nothing is marked.
  const std::vector<Case> cases = {{"low", {0, 400, 415}, {415}}, {"high", {0, 400, 415}, {}}};
  for (const auto& c : cases) {
    ClipIndex other(cut415());
    const auto result = other.analyze_neighbor_shots({0, 400, 415}, {}, c.frequency);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kept, c.kept) << c.frequency;
    EXPECT_EQ(result->uncertain, c.uncertain) << c.frequency;
  }
  // An empty change list makes the pass fail.
  EXPECT_FALSE(index.analyze_neighbor_shots({}));
}

// Whatever the file, a clear result or a logged error; never a crash.
TEST(ShotDetectionInput, BadAndOddVideos) {
  test::TempDir dir;
  test::LogCapture log;
  ClipIndex index;
  // A missing file and a directory both fail; only the first message is checked.
  EXPECT_FALSE(index.get_scene_changes(dir / "missing.mp4"));
  EXPECT_TRUE(log.contains("File not found or path is not a file: " + (dir / "missing.mp4").string()));
  EXPECT_FALSE(index.get_scene_changes(dir.path()));

  test::write_file(dir / "text.mp4", "this is not a video");
  // A file that is not a video fails when it is opened.
  EXPECT_FALSE(index.get_scene_changes(dir / "text.mp4"));
  EXPECT_TRUE(log.contains("Unable to open video file"));

  // A video stream without frames.
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=160x120:r=25",
                         "-frames:v", "0", (dir / "empty.mp4").string()})
                .exit_code,
            0);
  const auto empty = index.get_scene_changes(dir / "empty.mp4");
  // A stream of zero frames may either fail or give an empty list; both are accepted.
  EXPECT_TRUE(!empty || empty->empty());

  ClipIndex no_path;
  // Without a path from construction or from an earlier get_scene_changes, the second pass fails
  // and logs why.
  EXPECT_FALSE(no_path.analyze_neighbor_shots({0, 0}));
  EXPECT_TRUE(log.contains("You need to provide a path or a cap object."));

  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::vector<std::string> codec;
    std::string format;
    int64_t cut;  // -1: none expected
  };
  // FFV1 in Matroska takes the bgr0 and gray formats and the odd sizes used below as they are.
  const std::vector<std::string> lossless = {"-c:v", "ffv1"};
  // Each pair of 2 s sources cuts at frame 50. The UHD case joins 4 and 3 frames, so its cut is at
  // 4.
  const std::vector<Case> cases = {
      {"one_pixel.mkv", {"color=c=red:s=16x16:r=25:d=2,scale=1:1", "color=c=blue:s=16x16:r=25:d=2,scale=1:1"}, lossless, "bgr0", 50},
      {"odd_size.mkv", {"testsrc2=s=160x96:r=25:d=2,scale=161:97", "smptebars=s=160x96:r=25:d=2,scale=161:97"}, lossless, "bgr0", 50},
      {"grey.mkv", {"testsrc2=s=160x120:r=25:d=2", "smptebars=s=160x120:r=25:d=2"}, lossless, "gray", 50},
      {"uhd.mp4", {"testsrc2=s=3840x2160:r=25,trim=end_frame=4", "smptebars=s=3840x2160:r=25,trim=end_frame=3"}, {}, "yuv420p", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_video(dir / c.name, c.sources, c.codec, c.format);
    const auto t0 = std::chrono::steady_clock::now();
    const auto changes = index.get_scene_changes(dir / c.name);
    ASSERT_TRUE(changes);
    ASSERT_GE(changes->size(), 2u);
    EXPECT_NE(std::find(changes->begin(), changes->end(), c.cut), changes->end());
    EXPECT_TRUE(index.analyze_neighbor_shots(*changes));
    // The time per file is printed for reading and is not checked.
    std::printf("%s: %.2f s\n", c.name.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

TEST(ShotDetectionInput, VariableFrameRateAndAWrongFrameCount) {
  test::TempDir dir;
  test::LogCapture log;
  // Frame times jump after frame 50 and then stretch out: the container's
  // count (from its duration) is not the number of frames.
  make_video(dir / "vfr.mkv",
             {"testsrc2=s=160x120:r=25:d=3", "smptebars=s=160x120:r=25:d=1"},
             {"-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast"}, "yuv420p");
  // setpts keeps 25 fps times up to frame 49. It adds 0.7 s from frame 50, and a growing N × 0.013
  // s from frame 60. So frame 59 lands at 2.36 + 0.7 = 3.06 s and frame 60 at 2.4 + 0.7 + 0.78 =
  // 3.88 s.
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (dir / "vfr.mkv").string(), "-vf",
                         "setpts='N/25/TB+if(gte(N,50),0.7,0)/TB+if(gte(N,60),N*0.013,0)/TB'", "-fps_mode",
                         "passthrough", "-c:v", "libx264", "-preset", "ultrafast", (dir / "vfr2.mkv").string()})
                .exit_code,
            0);
  ClipIndex index;
  // Both files need only give a result and a second pass that succeeds; no frame numbers are
  // checked.
  for (const char* name : {"vfr.mkv", "vfr2.mkv"}) {
    const auto changes = index.get_scene_changes(dir / name);
    ASSERT_TRUE(changes) << name;
    ASSERT_GE(changes->size(), 2u) << name;
    EXPECT_TRUE(index.analyze_neighbor_shots(*changes)) << name;
  }

  // A file cut short: the header still promises every frame.
  const std::string whole = test::read_file(dir / "vfr.mkv");
  // This keeps the first 60 % of the bytes, so the header is intact but the frames run out early.
  // Opening still succeeds and the result still starts at 0.
  test::write_file(dir / "short.mkv", whole.substr(0, whole.size() * 6 / 10));
  auto video = VideoFile::open(dir / "short.mkv");
  ASSERT_TRUE(video);
  const auto changes = index.get_scene_changes(dir / "short.mkv");
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->front(), 0);
}

}  // namespace
}  // namespace vantrel::video
