// The headless tool against the same job run as a queue item.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "golden_results.h"
#include "jobs/whisper_transcribe.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The built transcription tool's path under the build tree.
fs::path tool() { return test::binary_dir() / "src" / "vantrel-transcribe"; }

// Runs the tool with its user-data folder in `home`.
ProcessResult run_tool(const fs::path& home, std::vector<std::string> args) {
  // The references ran in float32.
  std::vector<std::string> argv = {"env", "HOME=" + home.string(), tool().string(), "--precision", "float32"};
  // The caller's arguments follow the forced "--precision float32", so every run in these tests
  // uses float32.
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  // Five minutes allows for a full transcription on the CPU.
  o.timeout = std::chrono::minutes(5);
  return run_process(argv, o);
}

// The loop's record and the stored file of a queued job on a copy of the media.
std::pair<Json, Json> queued_job(const fs::path& folder, const Json& whisper_options) {
  // A separate temporary home keeps the queued job's settings and data apart from the tool's home.
  test::TempDir home;
  Vantrel::Options o;
  o.paths = compute_app_paths(home.path() / "program", home.path());
  fs::create_directories(o.paths.user_data_dir);
  Vantrel app(o);
  ToolkitOps::Options options;
  // Zero pauses let the queue start and finish the item without waiting.
  options.queue_add_pause = options.queue_task_end_pause = std::chrono::milliseconds(0);
  std::shared_ptr<WhisperTranscriber> transcriber;
  WhisperJobOptions job;
  job.precision = "float32";
  // The callback stores the transcriber that set_hooks uses below, so it must have run by the time
  // the hub is constructed.
  options.register_queue_tasks = [&](ToolkitOps& ops) { transcriber = register_whisper_transcribe_tasks(ops, job); };
  ToolkitOps hub(&app, options);
  Json raw;
  WhisperJobHooks hooks;
  // The hook keeps the loop's result as JSON. If the loop reports more than once, only the last
  // result remains.
  hooks.on_loop_result = [&](const WhisperLoopResult& r, double, double) { raw = to_json(r); };
  transcriber->set_hooks(hooks);
  // Speaker detection is off, matching the tool run, which does not ask for it.
  const Json settings = {{"model_name", test::golden_model_dir().string()},
                         {"whisper_options", whisper_options},
                         {"transcription_speaker_detection", false}};
  // The returned ids are optional. On failure the test records an error and returns empty values.
  auto ids = hub.add_transcription_to_queue("transcribe", (folder / "jfk.wav").string(), std::nullopt,
                                           TranscriptionSettings::from_json(settings));
  EXPECT_TRUE(ids);
  if (!ids) return {};
  // The first id is polled every 10 ms until its status is "done" or five minutes pass.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end && hub.processing_queue().get_status((*ids)[0]) != "done")
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hub.processing_queue().get_status((*ids)[0]), "done");
  hub.processing_queue().stop();
  // Pending saves are flushed so the transcription file is complete before it is read.
  Transcription::flush_all_pending_saves();
  return {raw, read_json_file(folder / "jfk.wav.transcription.json").value_or(Json())};
}

TEST(VantrelTranscribe, WritesWhatTheQueuedJobWrites) {
  test::TempDir dir;
  // Separate folders let the tool and the queued job each write their files beside their own copy
  // of the media.
  for (const char* sub : {"tool", "job", "home"}) fs::create_directories(dir / sub);
  for (const char* sub : {"tool", "job"})
    fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / sub / "jfk.wav");

  // These flags mirror the options passed to the queued job below, so both runs ask for the same
  // transcription.
  const ProcessResult run =
      run_tool(dir / "home", {(dir / "tool" / "jfk.wav").string(), "--model", test::golden_model_dir().string(),
                              "--language", "en", "--temperature", "0", "--word-timestamps", "--output-json",
                              (dir / "tool" / "result.json").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The tool reports progress on stderr and must reach 100%.
  EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;

  const auto [raw, job_file] = queued_job(dir / "job", {{"language", "en"}, {"temperature", 0.0}, {"word_timestamps", true}});
  const auto tool_result = read_json_file(dir / "tool" / "result.json");
  ASSERT_TRUE(tool_result);
  test::expect_same_result(*tool_result, raw, "tool");
  // The reference's own transcription of this file.
  test::expect_same_result(*tool_result, test::read_golden_json("transcribe_jfk.json")["result"], "reference");

  const auto tool_file = read_json_file(dir / "tool" / "jfk.wav.transcription.json");
  ASSERT_TRUE(tool_file);
  // Segment counts must match. Text is then compared exactly and times within kTimeTol.
  ASSERT_EQ((*tool_file)["segments"].size(), job_file["segments"].size());
  for (std::size_t i = 0; i < job_file["segments"].size(); ++i) {
    const Json& a = (*tool_file)["segments"][i];
    const Json& b = job_file["segments"][i];
    EXPECT_EQ(a["text"], b["text"]);
    EXPECT_NEAR(a["start"].get<double>(), b["start"].get<double>(), test::kTimeTol);
    EXPECT_NEAR(a["end"].get<double>(), b["end"].get<double>(), test::kTimeTol);
  }
  // A run that finished marks its file as not incomplete.
  EXPECT_EQ((*tool_file)["incomplete"], false);
  // The .srt and .txt companion files must be byte-identical to the queued job's.
  for (const char* companion : {"jfk.wav.srt", "jfk.wav.txt"}) {
    EXPECT_TRUE(fs::exists(dir / "tool" / companion)) << companion;
    EXPECT_EQ(test::read_file(dir / "tool" / companion), test::read_file(dir / "job" / companion)) << companion;
  }
}

// Speech detection runs from the model's ONNX file alone: nothing is fetched.
TEST(VantrelTranscribe, PreDetectsSpeechWithTheGivenOnnxModel) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / "jfk.wav");
  // The ONNX model is given by path, so speech detection needs no download.
  const ProcessResult run =
      run_tool(dir / "home", {(dir / "jfk.wav").string(), "--model", test::golden_model_dir().string(), "--language",
                              "en", "--temperature", "0", "--pre-detect-speech", "--speech-model",
                              (test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto file = read_json_file(dir / "jfk.wav.transcription.json");
  ASSERT_TRUE(file);
  ASSERT_FALSE((*file)["segments"].empty());
  // The speech runs from about 0.3 s to 10.6 s; the stretch found starts at 0.
  EXPECT_LT((*file)["segments"].front()["start"].get<double>(), 1.0);
  EXPECT_GT((*file)["segments"].back()["end"].get<double>(), 9.5);
  // No file whose name contains "silero" may appear in the user-data folder, which shows the model
  // was neither fetched nor copied there.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "home"))
    EXPECT_EQ(entry.path().filename().string().find("silero"), std::string::npos) << entry.path();
}

TEST(VantrelTranscribe, FailsWithAReason) {
  test::TempDir dir;
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / "jfk.wav");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Each case names a text the tool's stderr must contain, usually the flag or path at fault.
  const std::vector<Case> cases = {
      {{(dir / "jfk.wav").string(), "--model", (dir / "no-model").string()}, "no-model"},
      {{(dir / "missing.wav").string(), "--model", test::golden_model_dir().string()}, "missing.wav"},
      {{(dir / "jfk.wav").string()}, "--model"},
      {{(dir / "jfk.wav").string(), "--model", test::golden_model_dir().string(), "--task", "summarise"}, "--task"},
      {{(dir / "jfk.wav").string(), "--model", test::golden_model_dir().string(), "--language", "klingon"},
       "klingon"},
      // An empty name must not become the configured default (a large download).
      {{(dir / "jfk.wav").string(), "--model", ""}, "empty"},
      {{(dir / "silence.wav").string(), "--model", test::golden_model_dir().string(), "--pre-detect-speech",
        "--speech-model", (test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx").string()},
       "No speech was detected"},
      // The TorchScript release carries code: it is refused, with what to use instead.
      {{(dir / "jfk.wav").string(), "--model", test::golden_model_dir().string(), "--pre-detect-speech",
        "--speech-model", (test::shared_dir() / "models" / "silero_vad" / "silero_vad.jit").string()},
       "reads the model's ONNX file (silero_vad.onnx)"},
  };
  // silence.wav is 4 s of 16 kHz mono silence. It is made before the loop runs because one case
  // reads it.
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                         "-t", "4", (dir / "silence.wav").string()})
                .exit_code,
            0);
  // The user-data folder is dir itself, so any transcription file would land where the final check
  // looks.
  for (const auto& c : cases) {
    const ProcessResult run = run_tool(dir.path(), c.args);
    EXPECT_NE(run.exit_code, 0) << c.reason;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
  // No failing case wrote a transcription for jfk.wav.
  EXPECT_FALSE(fs::exists(dir / "jfk.wav.transcription.json"));
}

// Each setting here has the wrong JSON type, such as a number or an array where text is expected.
// The run must still succeed and warn about the hub setting by name.
TEST(VantrelTranscribe, ASettingOfTheWrongKindFallsBackToItsDefault) {
  test::TempDir dir;
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / "jfk.wav");
  fs::create_directories(dir / "Vantrel");
  test::write_file(dir / "Vantrel" / "config.json",
                   R"({"whisper_model_hub_url": 5, "silero_vad_model_url": ["x"], "transcription_custom_punctuation_marks": 3})");
  const ProcessResult run = run_tool(dir.path(), {(dir / "jfk.wav").string(), "--model",
                                                  test::golden_model_dir().string(), "--language", "en"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("whisper_model_hub_url"), std::string::npos) << run.err;
  EXPECT_TRUE(read_json_file(dir / "jfk.wav.transcription.json"));
}

TEST(VantrelTranscribe, DetectsSpeakersAfterTranscribingOrOnATranscriptionFile) {
  test::TempDir dir;
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / "jfk.wav");
  const std::string ecapa = (fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "ecapa-random").string();
  // Collects the text of segments whose category is "speaker", or nothing if the file cannot be
  // read.
  auto speaker_lines = [](const fs::path& path) {
    std::vector<std::string> out;
    if (auto file = read_json_file(path))
      for (const auto& s : (*file)["segments"])
        if (s.value("category", "") == "speaker") out.push_back(s.value("text", ""));
    return out;
  };
  const ProcessResult run =
      run_tool(dir.path(), {(dir / "jfk.wav").string(), "--model", test::golden_model_dir().string(), "--language",
                            "en", "--detect-speakers", "--speaker-model", ecapa});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto file = read_json_file(dir / "jfk.wav.transcription.json");
  ASSERT_TRUE(file);
  bool spoken = false;
  // Speaker lines are required only if some segment has a start before its end.
  for (const auto& s : (*file)["segments"]) spoken = spoken || s.value("start", 0.0) < s.value("end", 0.0);
  if (spoken) {
    ASSERT_FALSE(speaker_lines(dir / "jfk.wav.transcription.json").empty());
    EXPECT_EQ(speaker_lines(dir / "jfk.wav.transcription.json").front(), "Speaker 1");
  }

  // Alone, on a transcription file of the same media.
  const fs::path made = dir / "made.wav.transcription.json";
  // The copy's name matches the relative audio_file_path in the hand-written transcription.
  fs::copy_file(dir / "jfk.wav", dir / "made.wav");
  ASSERT_TRUE(write_json_file(made, Json{{"audio_file_path", "made.wav"},
                                         {"segments", Json::array({{{"id", 1}, {"start", 0.3}, {"end", 2.5}, {"text", " And so"}},
                                                                   {{"id", 2}, {"start", 3.0}, {"end", 5.5}, {"text", " ask not"}}})}},
                              4));
  // Given a transcription file as input, the tool only detects speakers and writes them into that
  // file.
  const ProcessResult alone = run_tool(dir.path(), {made.string(), "--detect-speakers", "--speaker-threshold", "0.5",
                                                    "--speaker-model", ecapa});
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  ASSERT_FALSE(speaker_lines(made).empty());
  EXPECT_EQ(speaker_lines(made).front(), "Speaker 1");

  // A threshold of 0 and a missing speaker model must both fail without changing the file by a
  // single byte.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{made.string(), "--detect-speakers", "--speaker-threshold", "0"},
        std::vector<std::string>{made.string(), "--detect-speakers", "--speaker-model", (dir / "nothing").string()}}) {
    const std::string before = test::read_file(made);
    const ProcessResult refused = run_tool(dir.path(), args);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_EQ(test::read_file(made), before);
  }
}

TEST(VantrelTranscribe, KilledAtRandomMomentsLeavesParsableFiles) {
  // A fixed seed makes the kill times repeat from one run to the next.
  std::mt19937 rng(75);
  for (int round = 0; round < 5; ++round) {
    test::TempDir dir;
    fs::copy_file(test::golden_case("long_75s.wav"), dir / "long.wav");
    std::vector<std::string> argv = {"env", "HOME=" + dir.path().string(), tool().string(), (dir / "long.wav").string(),
                                     "--model", test::golden_model_dir().string(), "--language", "en"};
    ProcessOptions o;
    // The tool is killed after a random 200–8000 ms, at any stage of the transcription.
    o.timeout = std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 8000)(rng));
    const ProcessResult run = run_process(argv, o);
    // Every JSON file left behind must parse, so no write may leave a half-written file.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.path().extension() != ".json") continue;
      std::string error;
      EXPECT_TRUE(read_json_file(entry.path(), &error)) << entry.path() << ": " << error;
    }
    const auto file = read_json_file(dir / "long.wav.transcription.json");
    // If the run was killed and a transcription file exists, the file must carry the "incomplete"
    // key.
    if (run.killed && file) {
      EXPECT_TRUE((*file).contains("incomplete")) << round;
    }
  }
}

}  // namespace
}  // namespace vantrel
