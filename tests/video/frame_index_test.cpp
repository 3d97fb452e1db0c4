/*
 * Tests video indexing and search. The parts covered are patch geometry, the choice of a sharp
 * frame, index_video_task end to end on a three-shot video made with ffmpeg, FrameIndexer alone,
 * VideoSearch over several indexes, query parsing, and reading and writing of the .npy array and
 * its .npy.json sidecar. The task runs against FakeJobContext, which records statuses and progress
 * and can raise a cancel after a set number of progress reports. Its setup's loader always returns
 * a small CLIP model from the tests' golden data. Saved arrays are read back with an npy reader of
 * the test's own, so the file format is checked independently.
 */
#include "video/frame_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/json.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/job_context.h"
#include "models/clip_model.h"
#include "test_support.h"
#include "video/frame_index_files.h"

namespace vantrel::video {
namespace {

namespace fs = std::filesystem;

fs::path tiny_vit() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "clip-random" / "vit.safetensors"; }

// A numpy-compatible reader written apart from the program's: version 1
// header, little-endian float32, C order, two dimensions.
struct Npy {
  std::size_t rows = 0, cols = 0;
  std::vector<float> values;
};
// The file starts with 8 bytes of magic and version 1.0, then a two-byte little-endian header
// length at bytes 8 and 9. For example, 0x76 0x00 is 118, so the data starts at 10 + 118 = 128, a
// multiple of 16. The shape is read as two numbers after "'shape': (".
Npy read_npy(const fs::path& p) {
  const std::string b = test::read_file(p);
  EXPECT_EQ(b.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)), 0);
  const std::size_t len = static_cast<unsigned char>(b[8]) | (static_cast<unsigned char>(b[9]) << 8);
  EXPECT_EQ((10 + len) % 16, 0u) << "data aligned as numpy aligns it";
  const std::string header = b.substr(10, len);
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << header;
  EXPECT_EQ(header.back(), '\n');
  Npy n;
  const auto open = header.find("'shape': (");
  EXPECT_NE(open, std::string::npos);
  std::sscanf(header.c_str() + open + 10, "%zu, %zu", &n.rows, &n.cols);
  n.values.resize(n.rows * n.cols);
  EXPECT_EQ(b.size(), 10 + len + n.values.size() * 4);
  // This copies at most the bytes that are present, so a short file fails the size check above
  // without reading past the buffer.
  std::memcpy(n.values.data(), b.data() + 10 + len, std::min(b.size() - 10 - len, n.values.size() * 4));
  return n;
}

// Joins lavfi sources with concat and always encodes them as yuv420p H.264 at the ultrafast
// preset.
void make_video(const fs::path& out, const std::vector<std::string>& sources) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  std::string graph;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", sources[i]});
    graph += "[" + std::to_string(i) + ":v]";
  }
  graph += "concat=n=" + std::to_string(sources.size()) + ":v=1:a=0,format=yuv420p[v]";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast", out.string()});
  const ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string overlay(const std::string& text) {
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  // Without the DejaVu font the shots carry no text. Otherwise the filter chains on to the source
  // through its leading comma.
  if (!fs::exists(font)) return "";
  return ",drawtext=fontfile=" + std::string(font) + ":text=" + text + ":fontsize=40:fontcolor=white:x=20:y=20";
}

// Three 2-second shots at 25 fps, 320×240, cuts at 50 and 100.
void make_three_shots(const fs::path& out) {
  // Each source runs 2 s at 25 fps, which is 50 frames, so the video has 150 frames.
  const std::string s = "s=320x240:r=25:d=2";
  make_video(out, {"testsrc2=" + s + overlay("ONE"), "smptebars=" + s + overlay("TWO"),
                   "mandelbrot=s=320x240:r=25,trim=duration=2" + overlay("THREE")});
}

// Job context that keeps what the task reports: statuses, every progress value that is present,
// and output lines. Settings are defaults, notify does nothing and app settings always return
// their default.
class FakeJobContext : public JobContext {
 public:
  const TranscriptionSettings& settings() const override { return settings_; }
  void set_status(const std::string& status) override {
    // A status repeated in a row is stored once, so a phase that reports itself many times appears
    // once.
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
  }
  void set_progress(std::optional<int> progress) override {
    if (progress) progresses.push_back(*progress);
    // Once cancel_after_progress reports have arrived, cancel is raised for the task's later
    // checks.
    if (cancel_after_progress && progresses.size() >= *cancel_after_progress) cancel = true;
  }
  std::optional<int> progress() const override { return progresses.empty() ? std::nullopt : std::optional(progresses.back()); }
  void add_output(const std::string& line) override { output.push_back(line); }
  bool cancel_requested() const override { return cancel; }
  bool cancelled() override {
    // A cancel seen here records "canceled" as the latest status, which the cancel tests check.
    if (cancel) set_status("canceled");
    return cancel;
  }
  bool notify(const std::string&, const std::string&) override { return false; }
  Json app_setting(const std::string&, const Json& default_value) const override { return default_value; }
  void save_app_setting(const std::string&, const Json&) override {}
  void set_result(const TranscriptionJobResult&) override {}

  bool cancel = false;
  std::optional<std::size_t> cancel_after_progress;
  std::vector<std::string> statuses, output;
  std::vector<int> progresses;

 private:
  TranscriptionSettings settings_;
};

IndexVideoSetup tiny_setup() {
  IndexVideoSetup setup;
  setup.clip_model_name = "tiny-vit";
  // Ignores the requested name and precision and always loads the golden model at float32. The
  // error pointer is handed straight to the loader.
  setup.load_clip = [](const std::string&, models::ComputePrecision, std::string* error) -> std::shared_ptr<const models::ClipModel> {
    models::ClipOptions o;
    o.precision = models::ComputePrecision::Float32;
    return models::ClipModel::load(tiny_vit(), o, error);
  };
  return setup;
}

TEST(PatchGeometry, MatchesTheWorkedExamples) {
  struct Case {
    int h, w;
    double divider;
    int size, row_step, col_step, rows, cols;
  };
  // In these cases the size is the height over the divider, rounded down, and the steps spread the
  // patches from edge to edge. For 1080 / 1.9 that gives 568, a row step of 1080 − 568 = 512, and
  // a column step of (1920 − 568) / 3 = 450 over four columns, so the last patch ends at 1350 +
  // 568 = 1918.
  const Case cases[] = {
      {1080, 1920, 1.9, 568, 512, 450, 2, 4}, {1080, 1920, 3.9, 276, 268, 274, 4, 7},
      {1080, 1920, 1.0, 1080, 1080, 840, 1, 2}, {720, 1280, 1.9, 378, 342, 300, 2, 4},
      {240, 320, 1.9, 126, 114, 97, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " / " + std::to_string(c.divider));
    const PatchGeometry g = calculate_patch_dims(c.h, c.w, c.divider);
    EXPECT_EQ(g.size, c.size);
    EXPECT_EQ(g.row_step, c.row_step);
    EXPECT_EQ(g.col_step, c.col_step);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.cols, c.cols);
    // Every corner plus the patch size must stay inside the frame, and there must be one corner
    // per row and column pair.
    const auto corners = patch_corners(g);
    ASSERT_EQ(static_cast<int>(corners.size()), c.rows * c.cols);
    for (const auto& [top, left] : corners) {
      EXPECT_LE(top + g.size, c.h);
      EXPECT_LE(left + g.size, c.w);
    }
  }
}

TEST(SharpFrame, FirstSharpFrameOrTheSharpestBeforeATrendDown) {
  struct Case {
    const char* name;
    std::function<double(int64_t)> score;
    int64_t end;
    int64_t want;
    int64_t max_scored;
  };
  // max_scored is how many frames the callback scored. Frame 6 needs frames 0 to 6, which is seven
  // calls. The rising case scores all 60 frames and picks 59, the falling case stops after 24, and
  // with equal scores frame 0 wins.
  const Case cases[] = {
      {"frame 6 is the first above 1", [](int64_t f) { return f == 6 ? 1.3 : 0.2; }, 50, 6, 7},
      {"rising without a sharp frame: searched to the end", [](int64_t f) { return 0.01 * f; }, 60, 59, 60},
      {"falling: stops at the first 24-score check", [](int64_t f) { return 0.9 - 0.01 * f; }, 100, 0, 24},
      {"equal scores: the first", [](int64_t) { return 0.5; }, 10, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t scored = 0;
    // The callback counts each score request. Returning no value for a frame ends the search with
    // no result, as the last check shows.
    const auto got = choose_sharp_frame(0, c.end, [&](int64_t f) -> std::optional<double> {
      ++scored;
      return c.score(f);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(scored, c.max_scored);
  }
  // Unreadable frames end the search.
  EXPECT_FALSE(choose_sharp_frame(0, 10, [](int64_t) { return std::nullopt; }));
}

// The three-shot video is built once for the suite. Each test copies it into its own folder, so
// its index files are written beside that copy.
class VideoIndexing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    make_three_shots(*dir_ / "shots.mp4");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::TempDir* dir_;
};
test::TempDir* VideoIndexing::dir_ = nullptr;

TEST_F(VideoIndexing, TaskWritesIndexAndSidecarAndLinksTheTranscription) {
  test::TempDir work;
  const fs::path video = work / "v.mp4";
  fs::copy_file(*dir_ / "shots.mp4", video);
  const fs::path transcription = work / "v.mp4.transcription.json";
  // A transcription named after the video; the task writes the index path into it.
  test::write_file(transcription, R"({"name": "v", "segments": []})");

  FakeJobContext context;
  // Skipping similar neighbours is off so every shot start gets indexed, and detection samples
  // every 10 frames.
  const Json args = {{"video_file_path", video.string()},
                     {"indexing_options", {{"skip_similar_neighbors", false}}},
                     {"detection_options", {{"jump_every_frames", 10}}}};
  ASSERT_EQ(index_video_task(args, context, tiny_setup()), std::optional<bool>(true));
  EXPECT_EQ(context.statuses, (std::vector<std::string>{"loading", "detecting scenes", "analyzing scenes", "indexing",
                                                        "saving index", "done"}));
  ASSERT_FALSE(context.progresses.empty());
  // Progress never goes back and ends at 100.
  EXPECT_TRUE(std::is_sorted(context.progresses.begin(), context.progresses.end()));
  EXPECT_EQ(context.progresses.back(), 100);

  const Npy npy = read_npy(work / "v.mp4.npy");
  const Json sidecar = Json::parse(test::read_file(work / "v.mp4.npy.json"));
  std::vector<std::string> keys;
  // The sidecar keys are compared in their stored order, not just as a set.
  for (auto it = sidecar.begin(); it != sidecar.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clip_model", "video_fps", "videoanalysis_version", "indexed_frames",
                                            "scene_change_frames", "frames"}));
  EXPECT_EQ(sidecar["clip_model"], "tiny-vit");
  EXPECT_DOUBLE_EQ(sidecar["video_fps"].get<double>(), 25.0);
  EXPECT_EQ(sidecar["videoanalysis_version"], "0.1");
  EXPECT_EQ(sidecar["scene_change_frames"], Json::array({0, 50, 100}));
  EXPECT_EQ(sidecar["indexed_frames"], Json::array({0, 50, 100})) << "one frame per shot start";
  // Six patches per 320×240 frame, one record each, frames inside their shots.
  EXPECT_EQ(npy.cols, 64u);
  EXPECT_EQ(npy.rows, 18u);
  ASSERT_EQ(sidecar["frames"].size(), npy.rows);
  const int64_t shot_starts[] = {0, 50, 100};
  for (std::size_t r = 0; r < npy.rows; ++r) {
    const Json& f = sidecar["frames"][r];
    EXPECT_EQ(f["path"], "v.mp4");
    const int64_t frame = f["frame"].get<int64_t>();
    const int64_t start = shot_starts[r / 6];
    EXPECT_GE(frame, start);
    EXPECT_LT(frame, start + 50);
    // Each row must have unit length, within 1e-5.
    double norm = 0;
    for (std::size_t k = 0; k < npy.cols; ++k) norm += double(npy.values[r * npy.cols + k]) * npy.values[r * npy.cols + k];
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // The transcription gains a video_index_path entry holding the array's bare file name.
  const std::string linked = test::read_file(transcription);
  EXPECT_NE(linked.find("\"video_index_path\""), std::string::npos);
  EXPECT_NE(linked.find("\"v.mp4.npy\""), std::string::npos);
}

TEST_F(VideoIndexing, CancelLeavesNoIndexAndKeepsAnEarlierOne) {
  test::TempDir work;
  const fs::path video = work / "v.mp4";
  fs::copy_file(*dir_ / "shots.mp4", video);
  const Json args = {{"video_file_path", video.string()}, {"detection_options", {{"jump_every_frames", 10}}}};
  // A full run counts the progress steps; then stops during detection and at the last indexing step.
  FakeJobContext full;
  ASSERT_TRUE(index_video_task(args, full, tiny_setup()));
  fs::remove(work / "v.mp4.npy");
  fs::remove(work / "v.mp4.npy.json");
  const std::size_t steps = full.progresses.size() - 1;  // the final 100 is no step
  // This cancels after the second progress report, and then after the last counted step. Neither
  // run may leave an array or a sidecar behind.
  for (const std::size_t after : {std::size_t{2}, steps}) {
    SCOPED_TRACE(after);
    FakeJobContext context;
    context.cancel_after_progress = after;
    EXPECT_FALSE(index_video_task(args, context, tiny_setup()));
    EXPECT_EQ(context.statuses.back(), "canceled");
    EXPECT_FALSE(fs::exists(work / "v.mp4.npy"));
    EXPECT_FALSE(fs::exists(work / "v.mp4.npy.json"));
  }
  // An index written earlier survives a run cancelled from the start, unchanged.
  test::write_file(work / "v.mp4.npy", "earlier");
  FakeJobContext context;
  context.cancel = true;
  EXPECT_FALSE(index_video_task(args, context, tiny_setup()));
  EXPECT_EQ(test::read_file(work / "v.mp4.npy"), "earlier");
  // Nothing half-written stays behind.
  for (const auto& e : fs::directory_iterator(work.path()))
    EXPECT_TRUE(e.path().filename() == "v.mp4" || e.path().filename() == "v.mp4.npy") << e.path();
}

TEST_F(VideoIndexing, MissingVideoOrModelFails) {
  test::TempDir work;
  FakeJobContext context;
  // A missing video ends with the status "failed".
  EXPECT_FALSE(index_video_task({{"video_file_path", (work / "gone.mp4").string()}}, context, tiny_setup()));
  EXPECT_EQ(context.statuses.back(), "failed");

  fs::copy_file(*dir_ / "shots.mp4", work / "v.mp4");
  IndexVideoSetup broken;
  // The loader fails with a message. The task must then fail and write no array, even though the
  // video exists.
  broken.load_clip = [](const std::string&, models::ComputePrecision, std::string* error) -> std::shared_ptr<const models::ClipModel> {
    *error = "no such model";
    return nullptr;
  };
  FakeJobContext second;
  EXPECT_FALSE(index_video_task({{"video_file_path", (work / "v.mp4").string()}}, second, broken));
  EXPECT_EQ(second.statuses.back(), "failed");
  EXPECT_FALSE(fs::exists(work / "v.mp4.npy"));
}

TEST_F(VideoIndexing, ReindexingAChangedFileReplacesBothFiles) {
  test::TempDir work;
  const fs::path video = work / "v.mp4";
  fs::copy_file(*dir_ / "shots.mp4", video);
  const Json args = {{"video_file_path", video.string()}, {"detection_options", {{"jump_every_frames", 10}}}};
  FakeJobContext first;
  ASSERT_TRUE(index_video_task(args, first, tiny_setup()));
  const std::string before = test::read_file(work / "v.mp4.npy");

  // The same name now holds one steady shot of another size.
  fs::remove(video);
  // At 640×360 the new video differs in size from the first one, so the patch count changes too.
  make_video(video, {"smptehdbars=s=640x360:r=25:d=2"});
  FakeJobContext second;
  ASSERT_TRUE(index_video_task(args, second, tiny_setup()));
  const Npy npy = read_npy(work / "v.mp4.npy");
  const Json sidecar = Json::parse(test::read_file(work / "v.mp4.npy.json"));
  EXPECT_NE(test::read_file(work / "v.mp4.npy"), before);
  EXPECT_EQ(sidecar["indexed_frames"], Json::array({0}));
  EXPECT_EQ(npy.rows, sidecar["frames"].size());
  // Only one frame's patches are stored, so the row count equals the patch count for 360×640 at
  // the default divider.
  EXPECT_EQ(npy.rows, static_cast<std::size_t>(calculate_patch_dims(360, 640).count()));
  std::size_t files = 0;
  // The folder must hold exactly three entries, so no temporary or older files remain.
  for (const auto& e : fs::directory_iterator(work.path())) ++files, (void)e;
  EXPECT_EQ(files, 3u) << "video, array and sidecar only";
}

TEST_F(VideoIndexing, SimilarNeighboursAreSkippedWhenAsked) {
  // Two cuts between near-identical pictures: one stored frame with
  // skipping, three without.
  test::TempDir work;
  const fs::path video = work / "same.mp4";
  make_video(video, {"smptebars=s=320x240:r=25:d=1", "smptebars=s=320x240:r=25:d=1", "smptebars=s=320x240:r=25:d=1"});
  // Calls tiny_setup's loader directly, with no error pointer; the name is ignored.
  auto model = tiny_setup().load_clip("", models::ComputePrecision::Float32, nullptr);
  ASSERT_TRUE(model);
  for (const bool skip : {true, false}) {
    FrameIndexer indexer(clip_patch_encoder(model), "tiny-vit");
    IndexingOptions o;
    o.skip_similar_neighbors = skip;
    ASSERT_TRUE(indexer.index_video(video, {0, 25, 50}, o));
    // There are six embedding rows per stored frame, as for the 320×240 video above.
    EXPECT_EQ(indexer.data().indexed_frames.size(), skip ? 1u : 3u);
    EXPECT_EQ(indexer.data().embeddings.rows, indexer.data().indexed_frames.size() * 6);
  }
  // A stop from the callback ends indexing with false.
  FrameIndexer stopped(clip_patch_encoder(model), "tiny-vit");
  EXPECT_FALSE(stopped.index_video(video, {0, 25}, {}, [](const FrameProgress&) { return false; }));
  // An encoder that gives the wrong number of rows stores nothing.
  FrameIndexer wrong([](const std::vector<cv::Mat>&) { return std::optional(FloatMatrix{1, 4, {1, 0, 0, 0}}); }, "x");
  ASSERT_TRUE(wrong.index_video(video, {0}, {}));
  EXPECT_EQ(wrong.data().embeddings.rows, 0u);
}

TEST_F(VideoIndexing, SearchOverTwoIndexedVideos) {
  test::TempDir work;
  // Two copies of the same video, each with its own transcription, are indexed without skipping,
  // so each index holds 18 rows.
  for (const char* name : {"a.mp4", "b.mp4"}) {
    fs::copy_file(*dir_ / "shots.mp4", work / name);
    test::write_file(work / (std::string(name) + ".transcription.json"), R"({"name": "x", "segments": []})");
    FakeJobContext context;
    ASSERT_TRUE(index_video_task({{"video_file_path", (work / name).string()},
                                  {"indexing_options", {{"skip_similar_neighbors", false}}},
                                  {"detection_options", {{"jump_every_frames", 10}}}},
                                 context, tiny_setup()));
  }
  // The query vector is the mean patch of one stored frame (a scripted text encoder).
  const LoadedIndex loaded = load_index_files({work / "a.mp4.npy"});
  ASSERT_EQ(loaded.embeddings.rows, 18u);
  // Summing rows 6 to 11, the six patches of the second stored frame, and scaling to unit length
  // gives the same direction as their mean.
  std::vector<float> target(loaded.embeddings.cols, 0.f);
  for (std::size_t r = 6; r < 12; ++r)
    for (std::size_t k = 0; k < target.size(); ++k) target[k] += loaded.embeddings.row(r)[k];
  double norm = 0;
  for (float v : target) norm += double(v) * v;
  for (float& v : target) v = static_cast<float>(v / std::sqrt(norm));
  std::vector<std::string> asked;
  QueryEncoder encoder = [&](const std::vector<std::string>& texts, std::string*) {
    asked = texts;
    std::vector<std::vector<float>> rows;
    // Only the first query text gets the target; the others get zero vectors. asked records the
    // texts that search sent.
    for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back(i == 0 ? target : std::vector<float>(target.size(), 0.f));
    return std::optional(rows);
  };
  // notes.txt has no index beside it, so only two index paths are found.
  VideoSearch search({(work / "a.mp4.transcription.json").string(), (work / "b.mp4.transcription.json").string(),
                      (work / "notes.txt").string()},
                     encoder);
  ASSERT_EQ(search.index_paths().size(), 2u);
  ASSERT_TRUE(search.load_index_paths());
  EXPECT_EQ(search.loaded().embeddings.rows, 36u);
  // The second file's rows follow the first file's, so its first frame starts at row 18.
  EXPECT_EQ(search.loaded().frames[18].offset, 18u);

  // The brackets set the result count to 3, and the bar splits the query into two texts.
  auto results = search.search("[3] red car|blue car");
  ASSERT_TRUE(results);
  EXPECT_EQ(asked, (std::vector<std::string>{"red car", "blue car"}));
  ASSERT_EQ(results->size(), 3u);
  // Both videos' copies of the frame score the same, each on its own.
  const int64_t frame = loaded.frames[6].frame;
  EXPECT_EQ((*results)[0].frame, frame);
  EXPECT_EQ((*results)[1].frame, frame);
  EXPECT_NE((*results)[0].full_path, (*results)[1].full_path);
  EXPECT_NEAR((*results)[0].score, (*results)[1].score, 1e-4);
  // The third result scores below the two copies of the target frame.
  EXPECT_GT((*results)[0].score, (*results)[2].score);
  const Json fields = (*results)[0].to_json();
  for (const char* key : {"frame", "score", "path", "full_path", "video_fps", "videoanalysis_version"})
    EXPECT_TRUE(fields.contains(key)) << key;
  EXPECT_EQ(fields["path"], "a.mp4");
  EXPECT_EQ(fields["full_path"], (work / "a.mp4").string());
  EXPECT_DOUBLE_EQ(fields["video_fps"].get<double>(), 25.0);

  // Per patch: above the threshold only, no frame twice in a row.
  auto patches = search.search("red car", 5, 35, false);
  // The arguments after the query are the result count 5, the score threshold 35, and false for
  // the per-patch search. Consecutive results must not repeat one frame of one video.
  ASSERT_TRUE(patches);
  for (std::size_t i = 0; i < patches->size(); ++i) {
    EXPECT_GT((*patches)[i].score, 35);
    if (i > 0) EXPECT_FALSE((*patches)[i].frame == (*patches)[i - 1].frame && (*patches)[i].full_path == (*patches)[i - 1].full_path);
  }
  // No score reaches 101, so the search has nothing to return and fails.
  EXPECT_FALSE(search.search("red car", 5, 101, false)) << "nothing above the threshold";

  // A sidecar gone: that index is skipped, the other still loads.
  fs::remove(work / "b.mp4.npy.json");
  // Without its sidecar, b's array is skipped and a's 18 rows load alone.
  VideoSearch partial({(work / "a.mp4.transcription.json").string(), (work / "b.mp4.transcription.json").string()},
                      encoder);
  ASSERT_TRUE(partial.load_index_paths());
  EXPECT_EQ(partial.loaded().files.size(), 1u);
  EXPECT_EQ(partial.loaded().embeddings.rows, 18u);
}

TEST(VideoQuery, BracketsAndBars) {
  struct Case {
    std::string query;
    std::vector<std::string> texts;
    int n;
  };
  // A bracketed number sets the count and is cut out. [x] is cut out without setting a count,
  // which leaves two spaces and the default of 5. A trailing space is dropped, and a bar splits
  // the texts.
  const Case cases[] = {{"[3] red car", {"red car"}, 3},
                        {"red [x] car ", {"red  car"}, 5},
                        {"dog|cat", {"dog", "cat"}, 5},
                        {"[12]night", {"night"}, 12}};
  for (const Case& c : cases) {
    const VideoQuery q = prepare_video_query(c.query);
    EXPECT_EQ(q.texts, c.texts) << c.query;
    EXPECT_EQ(q.max_results, c.n) << c.query;
  }
}

TEST(VideoIndexFiles, RefusesBadInput) {
  test::TempDir work;
  VideoIndexData empty;
  // An index with no rows is refused.
  EXPECT_FALSE(save_embeddings(empty, work / "v.mp4"));
  VideoIndexData data;
  data.embeddings = {1, 2, {0.6f, 0.8f}};
  data.frames = {{"v.mp4", 0}};
  EXPECT_FALSE(save_embeddings(data, work / "v.mp4", work / "v.npy", work / "other" / "v.npy.json"))
      << "array and sidecar in different folders";
  // The default paths are the video path with .npy and with .npy.json appended.
  auto saved = save_embeddings(data, work / "v.mp4");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first, work / "v.mp4.npy");
  EXPECT_EQ(saved->second, work / "v.mp4.npy.json");
  auto back = read_npy_matrix(saved->first);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values, data.embeddings.values);

  // Damaged arrays are refused, never trusted.
  const std::string good = test::read_file(saved->first);
  // The array is truncated by two bytes, switched to an object dtype, or not an array at all. Each
  // read must fail with a message.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"truncated", good.substr(0, good.size() - 2)},
      {"object array", std::string(good).replace(good.find("<f4"), 3, "|O8")},
      {"not npy", "hello"},
  };
  for (const auto& [what, bytes] : damaged) {
    test::write_file(work / "bad.npy", bytes);
    std::string error;
    EXPECT_FALSE(read_npy_matrix(work / "bad.npy", &error)) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
  // A sidecar that does not match the rows is skipped.
  test::write_file(work / "v.mp4.npy.json", R"({"clip_model": "x", "frames": []})");
  // An empty frames list does not match the one array row, so the index is skipped and nothing
  // loads.
  EXPECT_EQ(load_index_files({work / "v.mp4.npy"}).embeddings.rows, 0u);
}

// Index files are outside input: numbers that are no numbers, frames past
// any video and a sidecar naming another file never reach a result.
TEST(VideoIndexFiles, HostileIndexesAreRefusedWithTheReason) {
  test::TempDir work;
  // Saves a valid one-row index for the video. If frames is not empty, it then overwrites the
  // sidecar with that frames list.
  auto write_index = [&](const std::string& video, std::vector<float> row, const std::string& frames) {
    VideoIndexData data;
    data.clip_model = "RN50";
    data.video_fps = 25;
    data.embeddings = {1, row.size(), row};
    data.frames = {{video, 0}};
    auto saved = save_embeddings(data, work / video);
    EXPECT_TRUE(saved);
    if (!frames.empty())
      test::write_file(work / (video + ".npy.json"),
                       R"({"clip_model": "RN50", "video_fps": 25, "frames": )" + frames + "}");
    return work / (video + ".npy");
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    fs::path index;
    const char* reason;
  };
  // The NaN and infinite cases keep the saved sidecar and differ only in their array values. The
  // frame cases give a frame that is huge, negative or a string.
  const std::vector<Case> cases = {
      {"NaN", write_index("nan.mp4", {0.6f, nan}, ""), "not numbers"},
      {"infinite", write_index("inf.mp4", {inf, 0.8f}, ""), "not numbers"},
      {"huge frame", write_index("huge.mp4", {0.6f, 0.8f}, R"([{"path": "huge.mp4", "frame": 1e300}])"),
       "out of range"},
      {"negative frame", write_index("neg.mp4", {0.6f, 0.8f}, R"([{"path": "neg.mp4", "frame": -4}])"),
       "out of range"},
      {"text frame", write_index("text.mp4", {0.6f, 0.8f}, R"([{"path": "text.mp4", "frame": "7"}])"),
       "out of range"},
  };
  for (const auto& c : cases) {
    const LoadedIndex loaded = load_index_files({c.index});
    EXPECT_EQ(loaded.embeddings.rows, 0u) << c.what;
    // Each bad index gives exactly one error and no rows.
    ASSERT_EQ(loaded.errors.size(), 1u) << c.what;
    EXPECT_NE(loaded.errors[0].find(c.reason), std::string::npos) << c.what << ": " << loaded.errors[0];
  }

  // The video shown is the one beside the index, whatever the sidecar names.
  const fs::path sneaky = write_index("clip.mp4", {0.6f, 0.8f}, R"([{"path": "../../../../etc/passwd", "frame": 3}])");
  // This encoder returns the same vector of the given width for every text. At width 2 that vector
  // is about unit length, since 2 × 0.7071² ≈ 1.
  auto unit = [](std::size_t width) {
    return [width](const std::vector<std::string>& texts, std::string*) {
      return std::optional<std::vector<std::vector<float>>>(
          std::vector<std::vector<float>>(texts.size(), std::vector<float>(width, width == 2 ? 0.7071f : 0.1f)));
    };
  };
  VideoSearch search({sneaky.string()}, unit(2));
  ASSERT_TRUE(search.load_index_paths());
  std::string error;
  auto found = search.search("a boat", 5, 0, true, &error);
  ASSERT_TRUE(found) << error;
  ASSERT_EQ(found->size(), 1u);
  // The result uses the video beside the index, clip.mp4, and takes only the frame number, 3, from
  // the sidecar.
  EXPECT_EQ((*found)[0].full_path, (work / "clip.mp4").string());
  EXPECT_EQ((*found)[0].path, "clip.mp4");
  EXPECT_EQ((*found)[0].frame, 3);

  // A model of another width says so instead of finding nothing.
  VideoSearch wide({sneaky.string()}, unit(640));
  ASSERT_TRUE(wide.load_index_paths());
  // A 640-wide query against 2-wide rows fails with an error that names the index width.
  EXPECT_FALSE(wide.search("a boat", 5, 0, true, &error));
  EXPECT_NE(error.find("2 values per frame"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel::video
