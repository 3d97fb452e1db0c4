// The app-wide compute precision reaches every model task: with the setting
// at float32 or bfloat16, each task's model says on loading that it runs so.
// Runs the real loaders on the random-weight golden models.

#include <gtest/gtest.h>

#include <functional>

#include "core/subprocess.h"
#include "null_job_context.h"
#include "core/vantrel.h"
#include "jobs/question_grouping.h"
#include "jobs/search_engine.h"
#include "jobs/speaker_detection.h"
#include "jobs/whisper_transcribe.h"
#include "log_capture.h"
#include "models/runtime.h"
#include "test_support.h"
#include "video/frame_index.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The random-weight golden models are read from the source tree, while the Whisper model comes
// from the shared test data folder.
fs::path golden(const std::string& name) { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / name; }
fs::path whisper_model() { return test::shared_dir() / "golden" / "whisper-micro-random"; }

// A job's view of a real settings file.
class AppContext : public test::NullJobContext {
 public:
  // The given settings are stored in the base class's settings_, which is where the job reads its
  // item settings.
  AppContext(Vantrel& app, TranscriptionSettings settings = {}) : app_(app) { settings_ = std::move(settings); }
  Json app_setting(const std::string& name, const Json& default_value) const override {
    // get_app_setting returns an optional; when it is empty the caller's default is used.
    return app_.get_app_setting(name, default_value).value_or(default_value);
  }
  void save_app_setting(const std::string& name, const Json& value) override { app_.save_config(name, value); }

 private:
  Vantrel& app_;
};

class ComputePrecisionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh app whose program and data folders live under its own temp home. The
  // user data folder is created before the app is constructed.
  void SetUp() override {
    Vantrel::Options o;
    o.paths = compute_app_paths(home_.path() / "program", home_.path());
    fs::create_directories(o.paths.user_data_dir);
    app_ = std::make_unique<Vantrel>(o);
  }
  // One second of quiet noise as a WAV file.
  fs::path wav() {
    // Made once per fixture and reused on later calls: one second of low-level noise at 16 kHz,
    // mono.
    const fs::path path = home_ / "one.wav";
    if (!fs::exists(path)) {
      const ProcessResult r = run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                           "anoisesrc=d=1:a=0.01:r=16000", "-ac", "1", path.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return path;
  }
  fs::path video() {
    const fs::path path = home_ / "one.mp4";
    if (!fs::exists(path)) {
      const ProcessResult r =
          run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc2=s=160x120:r=10:d=1", "-pix_fmt", "yuv420p", "-c:v", "libx264", path.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return path;
  }

  // job_precision stands for a tool's --precision, item_precision for an ingest's own choice. With
  // both left empty, only the app-wide setting decides.
  void transcribe(const std::string& job_precision = {}, const std::optional<std::string>& item_precision = {}) {
    WhisperJobOptions options;
    options.precision = job_precision;
    options.models_dir = home_ / "models";
    WhisperTranscriber transcriber(options);
    TranscriptionSettings s;
    s.source_file_path = wav().string();
    s.model_name = whisper_model().string();
    s.device = "cpu";
    s.target_dir = (home_ / "out").string();
    s.whisper_options.language = "en";
    s.whisper_compute_precision = item_precision;
    AppContext context(*app_, s);
    transcriber.whisper_transcribe(context, true);
  }

  // Hub downloads and lookups go to the same models folder that the transcriber uses.
  models::HubOptions hub() const {
    models::HubOptions hub;
    hub.cache_dir = home_ / "models";
    return hub;
  }

  test::TempDir home_;
  std::unique_ptr<Vantrel> app_;
};

TEST_F(ComputePrecisionTest, TheSettingReachesEveryModelTask) {
  // One model task: how to run it, and the words its load log line uses for a given precision.
  struct Task {
    const char* name;
    std::function<void()> run;
    // The load line's words for a precision.
    std::function<std::string(const std::string&)> loaded;
  };
  const std::vector<Task> tasks = {
      {"transcription", [&] { transcribe(); }, [](const std::string& p) { return ", " + p + " on cpu)"; }},
      {"speaker detection",
       [&] {
         SpeakerDetectionOptions o;
         o.model = golden("ecapa-random").string();
         o.threads = 1;
         // The audio reader is replaced with two seconds of constant samples (32000 at 16 kHz), so
         // no file named "talk.wav" is ever read.
         o.read_audio = [](const std::string&, JobContext*, std::string*) {
           return std::optional(std::vector<float>(32000, 0.01f));
         };
         SpeakerDetector detector(o);
         const Json segments = Json::array({Json{{"id", 1}, {"start", 0.0}, {"end", 1.0}, {"text", "One."}},
                                            Json{{"id", 2}, {"start", 1.0}, {"end", 2.0}, {"text", "Two."}}});
         AppContext context(*app_);
         std::string error;
         detector.detect_speaker_changes(segments, "talk.wav", Json(0.3), "cpu", Json(), Json(0), nullptr, &context,
                                         &error);
       },
       [](const std::string& p) { return "(" + p + " on cpu)"; }},
      {"question grouping",
       [&] {
         QuestionGroupingOptions o;
         o.model_name = golden("bart-mnli-random").string();
         o.threads = 1;
         AppContext context(*app_);
         QuestionGrouper(o).classify_segments({{"Where were you born?", Json()}},
                                              PlainLabels{"question", "statement"}, 0.55, std::nullopt, &context);
       },
       [](const std::string& p) { return ", " + p + ")"; }},
      {"text search",
       [&] {
         std::string error;
         // Loading the embedder is enough to produce the load line; no search is run.
         auto setup = make_search_engine(app_.get());
         EXPECT_TRUE(setup.engine->options().load_embedder(golden("sentence-distilbert-random").string(), &error))
             << error;
       },
       [](const std::string& p) { return ", " + p + " on cpu)"; }},
      {"video indexing",
       [&] {
         const fs::path clip = home_ / "clip";
         fs::create_directories(clip);
         // The clip weights are copied once and reused by both precision runs.
         if (!fs::exists(clip / "model.safetensors"))
           fs::copy_file(golden("clip-random") / "vit.safetensors", clip / "model.safetensors");
         video::IndexVideoSetup setup = video::default_index_video_setup(hub(), "cpu");
         setup.deep_similarity = nullptr;
         setup.clip_model_name = clip.string();
         AppContext context(*app_);
         video::index_video_task({{"video_file_path", video().string()}, {"target_dir", (home_ / "out").string()}},
                                 context, setup);
       },
       [](const std::string& p) { return "on cpu (" + p + ", "; }},
  };
  fs::create_directories(home_ / "out");
  for (const Task& task : tasks) {
    // Each task runs once per precision. Besides finding the expected words, the check also
    // requires that the other precision's words are absent, so a task that ignores the setting
    // fails in one of the two runs.
    for (const std::string precision : {"float32", "bfloat16"}) {
      const std::string other = precision == "float32" ? "bfloat16" : "float32";
      // The setting is saved before the log capture starts, so each capture holds only this run's
      // load lines.
      app_->save_config(models::kComputePrecisionSetting, Json(precision));
      test::LogCapture log;
      task.run();
      EXPECT_TRUE(log.contains(task.loaded(precision))) << task.name << " with " << precision;
      EXPECT_FALSE(log.contains(task.loaded(other))) << task.name << " with " << precision;
    }
  }
}

// An ingest's own choice wins over the setting, and a tool's --precision too.
TEST_F(ComputePrecisionTest, TheItemsOrTheToolsOwnPrecisionWins) {
  // setting is the app-wide value, job a tool's --precision, item the ingest's own choice, and ran
  // the precision the load line must name. The third case shows the item's choice ranks above the
  // tool's. In the fourth, "half" is unknown, so the setting's float32 is used.
  struct Case {
    const char* setting;
    std::string job;
    std::optional<std::string> item;
    const char* ran;
  } cases[] = {
      {"bfloat16", "", "float32", "float32"},
      {"bfloat16", "float32", std::nullopt, "float32"},
      {"float32", "float32", "bfloat16", "bfloat16"},
      // An unknown text is passed over for the next in line.
      {"float32", "half", std::nullopt, "float32"},
  };
  for (const Case& c : cases) {
    app_->save_config(models::kComputePrecisionSetting, Json(c.setting));
    test::LogCapture log;
    transcribe(c.job, c.item);
    EXPECT_TRUE(log.contains(std::string(", ") + c.ran + " on cpu)")) << c.setting << " " << c.job;
  }
}

// The Whisper-only setting of earlier versions carries over.
TEST(ComputePrecisionSetting, TheEarlierWhisperSettingCarriesOver) {
  // An old Whisper-only key alone is carried over as the app-wide value. When both keys are
  // stored, the app-wide key wins. With neither key, the default passed to the lookup ("auto")
  // comes back.
  struct Case {
    Json stored;
    Json expected;
  } cases[] = {
      {Json{{"whisper_compute_precision", "float32"}}, "float32"},
      {Json{{"whisper_compute_precision", "float32"}, {"compute_precision", "bfloat16"}}, "bfloat16"},
      {Json::object(), "auto"},
  };
  for (const Case& c : cases) {
    test::TempDir home;
    Vantrel::Options o;
    o.paths = compute_app_paths(home.path() / "program", home.path());
    fs::create_directories(o.paths.user_data_dir);
    // The config is written before the app is constructed, which is when it is read.
    test::write_file(o.paths.user_data_dir / "config.json", c.stored.dump());
    Vantrel app(o);
    EXPECT_EQ(app.get_app_setting(models::kComputePrecisionSetting, Json("auto")), c.expected) << c.stored.dump();
  }
}

}  // namespace
}  // namespace vantrel
