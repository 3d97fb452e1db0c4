// The search window's video search over real index files: which
// transcriptions have one, loading with the index's model, results mapped
// back to their transcription, and frames decoded as thumbnails.

#include "jobs/video_search_hook.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>

#include "core/json_file.h"
#include "test_support.h"
#include "video/frame_index_files.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

// A stand-in text encoder: "red car" along the first axis, anything else along the second.
std::optional<std::vector<std::vector<float>>> axis_encoder(const std::vector<std::string>& texts, std::string*) {
  std::vector<std::vector<float>> rows;
  for (const auto& t : texts) {
    std::vector<float> v(8, 0.0f);
    v[t == "red car" ? 0 : 1] = 1.0f;
    rows.push_back(v);
  }
  return rows;
}

class VideoSearchHookTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vantrel-video-hook-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    // 20 frames of 640 × 360: blue, then red from frame 10.
    video = (dir / "clip.avi").string();
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(640, 360));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 20; ++i) writer.write(cv::Mat(360, 640, CV_8UC3, i < 10 ? cv::Scalar(200, 0, 0) : cv::Scalar(0, 0, 200)));
    writer.release();

    // Frame 10 holds the query's own direction, frame 0 the opposite one.
    video::VideoIndexData data;
    data.clip_model = "tiny";
    data.video_fps = 25;
    data.embeddings.cols = 8;
    data.embeddings.rows = 2;
    data.embeddings.values.assign(16, 0.0f);
    data.embeddings.values[0] = -1.0f;
    data.embeddings.values[8] = 1.0f;
    data.frames = {{"clip.avi", 0}, {"clip.avi", 10}};
    data.indexed_frames = {0, 10};
    ASSERT_TRUE(video::save_embeddings(data, video));

    linked = (dir / "linked.transcription.json").string();
    plain = (dir / "plain.transcription.json").string();
    const Json segments = Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 1.0}, {"text", "Hello"}}});
    write_json_file(linked, Json{{"segments", segments}, {"video_index_path", "clip.avi.npy"}}, 2);
    write_json_file(plain, Json{{"segments", segments}}, 2);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::string video, linked, plain;
};

TEST_F(VideoSearchHookTest, FindsFramesWithThumbnailsAndTheirTranscription) {
  std::vector<std::string> names;
  auto hook = make_video_search_hook([&](const std::string& name, std::string*) -> std::optional<video::QueryEncoder> {
    names.push_back(name);
    return video::QueryEncoder(axis_encoder);
  });
  const auto files = hook.video_files({plain, linked});
  ASSERT_EQ(files, std::vector<std::string>{linked});

  std::string error;
  EXPECT_FALSE(hook.search(files, "red car", true, &error));  // not loaded yet
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(hook.prepare(files, &error)) << error;
  ASSERT_TRUE(hook.prepare(files, &error));  // loaded once
  EXPECT_EQ(names, std::vector<std::string>{"tiny"});

  auto found = hook.search(files, "red car", true, &error);
  ASSERT_TRUE(found) << error;
  ASSERT_EQ(found->size(), 2u);
  const auto& best = found->front();
  EXPECT_EQ(best.frame, 10);
  EXPECT_NEAR(best.score, 100.0, 1e-3);
  EXPECT_EQ(fs::path(best.video_path), fs::path(video));
  EXPECT_EQ(best.transcription_file_path, linked);
  EXPECT_DOUBLE_EQ(best.video_fps, 25);
  EXPECT_EQ(best.seconds(), std::optional<double>(0.4));
  // 640 × 360 scaled into 500 × 300: 500 × 281, red (RGB order).
  ASSERT_EQ(best.width, 500);
  ASSERT_EQ(best.height, 281);
  ASSERT_EQ(best.rgb.size(), 500u * 281 * 3);
  const std::size_t mid = (140 * 500 + 250) * 3;
  EXPECT_GT(best.rgb[mid], 150);
  EXPECT_LT(best.rgb[mid + 2], 60);
  EXPECT_EQ(found->back().frame, 0);
  EXPECT_LT(found->back().score, found->front().score);

  // Per patch with a bracketed limit: the one frame above the threshold.
  auto none = hook.search(files, "[1] red car", false, &error);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 1u);
}

TEST_F(VideoSearchHookTest, MissingModelOrVideoIsReportedNotThrown) {
  auto hook = make_video_search_hook([](const std::string&, std::string* error) -> std::optional<video::QueryEncoder> {
    *error = "not in the cache";
    return std::nullopt;
  });
  std::string error;
  EXPECT_FALSE(hook.prepare({linked}, &error));
  EXPECT_NE(error.find("tiny"), std::string::npos) << error;
  EXPECT_NE(error.find("not in the cache"), std::string::npos) << error;
  EXPECT_FALSE(hook.prepare({plain}, &error));  // no index at all

  // The video went away after indexing: results without thumbnails.
  auto working = make_video_search_hook(
      [](const std::string&, std::string*) -> std::optional<video::QueryEncoder> { return axis_encoder; });
  ASSERT_TRUE(working.prepare({linked}, &error)) << error;
  fs::remove(video);
  auto found = working.search({linked}, "red car", true, &error);
  ASSERT_TRUE(found) << error;
  ASSERT_FALSE(found->empty());
  EXPECT_TRUE(found->front().rgb.empty());
  EXPECT_EQ(found->front().width, 0);
}

}  // namespace
}  // namespace vantrel::test
