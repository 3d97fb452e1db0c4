/*
 * Tests how MediaItem derives a media type from a path's exact ending, and how it probes real
 * files with FFmpeg tools for audio, video, sample rate, duration and timecode. A parameterised
 * fixture builds real clips once per suite with ffmpeg. It adds empty and text files with media
 * endings, and copies with awkward names. Each probe test runs twice: once with FFMPEG_BINARY
 * unset, and once with it pointing into a folder that holds only an ffmpeg link. The timecode test
 * also checks that TranscriptionUtils::media_timecode_data agrees with MediaItem::get_timecode.
 */
#include "core/toolkit_ops/media.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The match is case-sensitive: ".mov" is video but ".MOV" and ".Mp4" get no type. ".aif" and
// ".aiff" are not known. A name with no dot, a folder named "mp4" and the empty path also give no
// type.
TEST(MediaItemTest, TypeFromCaseSensitiveEnding) {
  struct Case {
    std::string path;
    std::optional<std::string> type;
  };
  std::vector<Case> cases;
  for (const char* e : {".mp4", ".mov", ".avi", ".mkv", ".webm", ".wmv", ".flv", ".vob", ".ogv"})
    cases.push_back({std::string("/clips/take") + e, "video"});
  for (const char* e : {".mp3", ".wav", ".ogg", ".wma", ".aac", ".flac"})
    cases.push_back({std::string("/clips/take") + e, "audio"});
  for (const char* p : {"/clips/take.MOV", "/clips/take.Mp4", "/clips/take.WAV", "/clips/take.aif",
                        "/clips/take.aiff", "/clips/take", "/clips/mp4", ""})
    cases.push_back({p, std::nullopt});

  for (const auto& c : cases) {
    // Labels any failure in this pass with the path, so one table row can be told from another.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MediaItem::type_for_path(c.path), c.type);
    // The constructor must give the same type as the static lookup.
    EXPECT_EQ(MediaItem(c.path).type(), c.type);
  }
}

// The name is the last path component with its spaces kept; duration and metadata stay empty until
// probed.
TEST(MediaItemTest, RecordsPathAndName) {
  MediaItem item("/clips/day 1/interview.mov");
  EXPECT_EQ(item.path(), "/clips/day 1/interview.mov");
  EXPECT_EQ(item.name(), "interview.mov");
  EXPECT_EQ(item.type(), "video");
  EXPECT_FALSE(item.duration().has_value());
  EXPECT_FALSE(item.metadata().has_value());
}

// Runs ffmpeg with only errors logged, never reading standard input, and overwriting outputs. A
// failed ASSERT here returns only from this helper, so suite setup goes on to the next file.
void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Arguments go to the process as a vector, one element each, which the injection-named files
  // below rely on.
  ProcessResult r = run_process(argv);
  ASSERT_TRUE(r.started && r.exit_code == 0) << r.error << r.err;
}

// Real files made once for all probe tests; odd names are copies of them.
class MediaProbeTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs once for the whole suite, so both parameter values share the same files.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    const std::string jfk = (test::shared_dir() / "media" / "jfk.wav").string();
    // A one-second 64x48 test pattern at 25 fps.
    const std::string testsrc = "testsrc=duration=1:size=64x48:rate=25";
    auto at = [](const char* name) { return (dir_->path() / name).string(); };
    // A 2-second cut resampled to 22050 Hz, matching the 2.0 s and 22050 expected below.
    make_media({"-i", jfk, "-t", "2", "-ar", "22050", at("audio.wav")});
    make_media({"-f", "lavfi", "-i", testsrc, "-c:v", "mpeg4", at("video.mp4")});
    // Video plus audio cut to 1 s; the audio keeps the source rate, which the cases expect as
    // 16000.
    make_media({"-f", "lavfi", "-i", testsrc, "-i", jfk, "-t", "1", "-c:v", "mpeg4", "-c:a", "aac",
                at("both.mp4")});
    // Camera files: a timecode track (QuickTime) or tag, drop-frame at 29.97.
    make_media({"-f", "lavfi", "-i", testsrc, "-i", jfk, "-t", "1", "-c:v", "mpeg4", "-c:a", "aac", "-timecode",
                "01:00:00:00", at("tc25.mov")});
    // A 30000/1001 rate with a drop-frame start (semicolon before frames); expected back as fps
    // 29.97.
    make_media({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=30000/1001", "-c:v", "mpeg4", "-timecode",
                "00:59:59;28", at("df2997.mp4")});
    // A 24000/1001 rate with no timecode, expected as fps 23.976 with no start.
    make_media({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=24000/1001", "-c:v", "mpeg4",
                at("ntsc24.mp4")});
    // One PNG frame stored as an attached picture beside MP3 audio; the probes must not count it
    // as video.
    make_media({"-i", jfk, "-f", "lavfi", "-i", testsrc, "-map", "0:a", "-map", "1:v", "-t", "2",
                "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v",
                "attached_pic", at("cover.mp3")});
    // Files with a media ending but no media content, for probes that must report nothing.
    test::write_file(dir_->path() / "empty.mp4", "");
    test::write_file(dir_->path() / "text.mp4", "This is not a video.\n");
    // upper.MOV has audio and video but no type, so get_duration yields nothing. The other copies
    // test spaces, quotes, a leading dash, UTF-8 and shell metacharacters in names.
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"both.mp4", "upper.MOV"},
             {"both.mp4", "lower.mov"},
             {"audio.wav", "with space.wav"},
             {"audio.wav", "it's \"quoted\".wav"},
             {"audio.wav", "-leading.wav"},
             {"both.mp4", "\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.mp4"},
             {"audio.wav", "$(touch injected);`touch injected`|x.wav"},
         })
      fs::copy_file(dir_->path() / from, dir_->path() / to);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // "ffmpeg" runs the probes without ffprobe: FFMPEG_BINARY points into a
  // folder that holds only ffmpeg.
  void SetUp() override {
    // Fails each test early if suite setup did not produce the last fixture file.
    ASSERT_TRUE(dir_ && fs::exists(dir_->path() / "cover.mp3")) << "fixture media missing";
    // Saves any caller value so TearDown can put the environment back.
    if (const char* old = std::getenv("FFMPEG_BINARY")) saved_env_ = old;
    if (GetParam() == "ffmpeg") {
      fs::create_directories(bin_.path());
      // Links the ffmpeg found on PATH, so no ffprobe sits beside it.
      fs::create_symlink(find_on_path("ffmpeg"), bin_.path() / "ffmpeg");
      ::setenv("FFMPEG_BINARY", (bin_.path() / "ffmpeg").c_str(), 1);
    } else {
      ::unsetenv("FFMPEG_BINARY");
    }
  }
  void TearDown() override {
    if (saved_env_)
      ::setenv("FFMPEG_BINARY", saved_env_->c_str(), 1);
    else
      ::unsetenv("FFMPEG_BINARY");
  }

  // Shared by all tests of the suite; bin_ is made fresh for each test.
  static std::unique_ptr<test::TempDir> dir_;
  test::TempDir bin_;
  std::optional<std::string> saved_env_;
};

std::unique_ptr<test::TempDir> MediaProbeTest::dir_;

TEST_P(MediaProbeTest, ProbesRealFiles) {
  struct Case {
    std::string name;
    bool audio;
    bool video;
    std::optional<double> duration;  // absent: get_duration yields nothing
    std::optional<int> sample_rate;
  };
  const std::vector<Case> cases = {
      {"audio.wav", true, false, 2.0, 22050},
      {"video.mp4", false, true, 1.0, std::nullopt},
      {"both.mp4", true, true, 1.0, 16000},
      {"lower.mov", true, true, 1.0, 16000},
      {"upper.MOV", true, true, std::nullopt, 16000},  // no type, so no duration
      {"cover.mp3", true, false, 2.0, 16000},          // a cover picture is not video
      {"empty.mp4", false, false, std::nullopt, std::nullopt},
      {"text.mp4", false, false, std::nullopt, std::nullopt},
      {"missing.mp4", false, false, std::nullopt, std::nullopt},
      {"with space.wav", true, false, 2.0, 22050},
      {"it's \"quoted\".wav", true, false, 2.0, 22050},
      {"\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.mp4", true, true, 1.0, 16000},
      {"$(touch injected);`touch injected`|x.wav", true, false, 2.0, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // missing.mp4 is never created, so it tests probing a path that does not exist.
    const std::string path = (dir_->path() / c.name).string();
    EXPECT_EQ(MediaItem::has_audio(path), c.audio);
    EXPECT_EQ(MediaItem::has_video(path), c.video);
    EXPECT_EQ(MediaItem::get_audio_sample_rate(path), c.sample_rate);
    MediaItem item(path);
    std::optional<double> duration = item.get_duration();
    // A mismatch in presence stops the test, since the next line dereferences the result.
    ASSERT_EQ(duration.has_value(), c.duration.has_value());
    if (c.duration) {
      EXPECT_NEAR(*duration, *c.duration, 0.1);
      // get_duration also stores its result, which duration() then returns.
      EXPECT_EQ(item.duration(), duration);
    }
  }
  // Names went to FFmpeg as plain arguments, never through a shell.
  EXPECT_FALSE(fs::exists(dir_->path() / "injected"));
  // Also checks the working folder, where a shell would have run the touch commands.
  EXPECT_FALSE(fs::exists("injected"));
}

// Frame rates as editors name them; the start from the timecode track, when there is one.
TEST_P(MediaProbeTest, TimecodeOfRealFiles) {
  struct Case {
    std::string name;
    std::optional<Json> fps;
    std::optional<std::string> start_tc;
  };
  // Integer rates compare as Json(25); the NTSC rates come back as the rounded names 29.97 and
  // 23.976. Only files with a timecode track or tag have a start.
  const std::vector<Case> cases = {
      {"tc25.mov", Json(25), "01:00:00:00"},
      {"df2997.mp4", Json(29.97), "00:59:59;28"},
      {"ntsc24.mp4", Json(23.976), std::nullopt},
      {"both.mp4", Json(25), std::nullopt},
      {"audio.wav", std::nullopt, std::nullopt},
      {"cover.mp3", std::nullopt, std::nullopt},
      {"text.mp4", std::nullopt, std::nullopt},
      {"missing.mp4", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_->path() / c.name).string();
    const MediaTimecode tc = MediaItem::get_timecode(path);
    EXPECT_EQ(tc.fps, c.fps);
    EXPECT_EQ(tc.start_tc, c.start_tc);
    // What a transcription stores: a file without a timecode track starts at zero.
    const auto data = TranscriptionUtils::media_timecode_data(path);
    // Files with no frame rate give no transcription data at all.
    ASSERT_EQ(data.has_value(), c.fps.has_value());
    if (data) {
      EXPECT_EQ(data->first, *c.fps);
      EXPECT_EQ(data->second, c.start_tc.value_or("00:00:00:00"));
    }
  }
}

// A relative name starting with "-" must not be read as an option.
TEST_P(MediaProbeTest, LeadingDashName) {
  // The relative name needs the fixture folder as working directory. The results are collected
  // first, and the directory is restored before any ASSERT can return early.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_->path());
  const bool audio = MediaItem::has_audio("-leading.wav");
  const bool video = MediaItem::has_video("-leading.wav");
  const auto rate = MediaItem::get_audio_sample_rate("-leading.wav");
  MediaItem item("-leading.wav");
  const auto duration = item.get_duration();
  // A lone "-" must be treated as a missing file named "-".
  const bool lone_dash = MediaItem::has_audio("-");
  fs::current_path(old_cwd);

  EXPECT_TRUE(audio);
  EXPECT_FALSE(video);
  EXPECT_EQ(rate, 22050);
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 2.0, 0.1);
  EXPECT_FALSE(lone_dash);  // a missing file, not standard input
}

// Results are reused for an unchanged file only.
TEST_P(MediaProbeTest, ChangedFileIsProbedAgain) {
  test::TempDir tmp;
  const fs::path path = tmp / "changing.mp4";
  fs::copy_file(dir_->path() / "video.mp4", path);
  // The same path gets a new answer after its content changes and after it is removed.
  EXPECT_FALSE(MediaItem::has_audio(path.string()));
  fs::copy_file(dir_->path() / "both.mp4", path, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(MediaItem::has_audio(path.string()));
  fs::remove(path);
  EXPECT_FALSE(MediaItem::has_audio(path.string()));
}

TEST_P(MediaProbeTest, FolderIsNotMedia) {
  // A folder exists but is not media, so every probe reports nothing.
  EXPECT_FALSE(MediaItem::has_audio(dir_->path().string()));
  EXPECT_FALSE(MediaItem::has_video(dir_->path().string()));
  EXPECT_FALSE(MediaItem::get_audio_sample_rate(dir_->path().string()).has_value());
}

// Names each instance after its parameter, giving test names ending in /ffprobe and /ffmpeg.
INSTANTIATE_TEST_SUITE_P(Probers, MediaProbeTest, ::testing::Values("ffprobe", "ffmpeg"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantrel
