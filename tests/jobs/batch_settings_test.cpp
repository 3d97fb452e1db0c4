// Settings saved from an ingest reproduce it headless: vantrel-transcribe
// --settings writes the transcription file the queued ingest writes.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/batch/batch_settings.h"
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

// What the ingest form hands the hub, with every post-processing and interval field set.
TranscriptionSettings ingest_settings() {
  // The golden model directory serves as model name so the queue and the tool load the same model.
  // The 3.0–4.5 exclusion inside the 0–9 interval is checked at the end of the first test.
  TranscriptionSettings s;
  s.call_fields_stored = true;
  s.transcription_task = "transcribe";
  s.model_name = test::golden_model_dir().string();
  s.whisper_compute_precision = "float32";
  s.transcription_speaker_detection = false;
  s.max_chars_per_segment = 20;
  s.split_on_punctuation_marks = true;
  s.prevent_short_gaps = 0.4;
  s.time_intervals = TranscriptionSettings::Intervals{{0.0, 9.0}};
  s.excluded_time_intervals = TranscriptionSettings::Intervals{{3.0, 4.5}};
  s.keep_whisper_debug_info = true;
  s.whisper_options.language = "en";
  s.whisper_options.temperature = 0.0;
  s.whisper_options.word_timestamps = true;
  return s;
}

// transcription_id and last_modified differ between any two writes, so both are erased. Indented
// dumps compare as text, and an unreadable file yields a message string that fails any comparison.
std::string without_writing_marks(const fs::path& path) {
  auto json = read_json_file(path);
  if (!json) return "unreadable " + path.string();
  json->erase("transcription_id");
  json->erase("last_modified");
  return json->dump(1);
}

TEST(BatchSettings, TranscribeWithSavedSettingsWritesWhatTheIngestQueued) {
  test::TempDir dir;
  // Each side gets its own media copy and out folder; home is HOME for both the app and the tool.
  for (const char* sub : {"ingest", "tool", "home", "ingest/out", "tool/out"}) fs::create_directories(dir / sub);
  for (const char* sub : {"ingest", "tool"}) fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / sub / "jfk.wav");

  TranscriptionSettings queued = ingest_settings();
  queued.target_dir = (dir / "ingest" / "out").string();
  {
    Vantrel::Options o;
    o.paths = compute_app_paths(dir / "home" / "program", dir / "home");
    fs::create_directories(o.paths.user_data_dir);
    Vantrel app(o);
    ToolkitOps::Options options;
    options.queue_add_pause = options.queue_task_end_pause = std::chrono::milliseconds(0);
    // One thread on both sides: the thread count changes the last digits of the stored probabilities.
    options.register_queue_tasks = [](ToolkitOps& ops) {
      WhisperJobOptions job;
      job.threads = 1;
      register_whisper_transcribe_tasks(ops, job);
    };
    ToolkitOps hub(&app, options);
    // Polls the first queued id every 10 ms for up to five minutes; the assert after the loop
    // fails if it timed out.
    auto ids = hub.add_transcription_to_queue("transcribe", (dir / "ingest" / "jfk.wav").string(), std::nullopt, queued);
    ASSERT_TRUE(ids);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < end && hub.processing_queue().get_status((*ids)[0]) != "done")
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(hub.processing_queue().get_status((*ids)[0]), "done");
    hub.processing_queue().stop();
    Transcription::flush_all_pending_saves();
  }

  // Saved as the window saves it; the folder is given on the command line.
  const fs::path saved = dir / "settings.json";
  // Only transcription is saved, with video indexing absent.
  ASSERT_TRUE(batch::write_settings_file(saved, {queued, std::nullopt}));
  ProcessOptions o;
  o.timeout = std::chrono::minutes(5);
  // env points HOME at the test home and --threads 1 matches the queue job's single thread.
  const ProcessResult run = run_process({"env", "HOME=" + (dir / "home").string(),
                                         (test::binary_dir() / "src" / "vantrel-transcribe").string(),
                                         (dir / "tool" / "jfk.wav").string(), "--settings", saved.string(),
                                         "--target-dir", (dir / "tool" / "out").string(), "--threads", "1"},
                                        o);
  // Any nonzero exit fails the test with the tool's stderr shown.
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // The folders differ, so the media is named by its full path; the rest is the same.
  auto ingest_file = without_writing_marks(dir / "ingest" / "out" / "jfk.wav.transcription.json");
  const std::string ingest_media = (dir / "ingest").string(), tool_media = (dir / "tool").string();
  // Each pass searches again from the start, which ends only because the tool path does not
  // contain the ingest path.
  for (std::size_t at = ingest_file.find(ingest_media); at != std::string::npos; at = ingest_file.find(ingest_media))
    ingest_file.replace(at, ingest_media.size(), tool_media);
  EXPECT_EQ(without_writing_marks(dir / "tool" / "out" / "jfk.wav.transcription.json"), ingest_file);
  // The srt and txt companions must match byte for byte.
  for (const char* companion : {"jfk.wav.srt", "jfk.wav.txt"})
    EXPECT_EQ(test::read_file(dir / "tool" / "out" / companion), test::read_file(dir / "ingest" / "out" / companion))
        << companion;
  // The settings were in force: the excluded stretch has no line.
  auto file = read_json_file(dir / "tool" / "out" / "jfk.wav.transcription.json");
  ASSERT_TRUE(file);
  // No segment may lie wholly inside the excluded 3.0–4.5 stretch.
  for (const auto& line : (*file)["segments"])
    EXPECT_FALSE(line["start"].get<double>() > 3.0 && line["end"].get<double>() < 4.5) << line.dump();
}

TEST(BatchSettings, RefusedSettingsFilesSayWhy) {
  test::TempDir dir;
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / "jfk.wav");
  struct Case {
    std::string content;
    std::string reason;
  } cases[] = {
      {"not json", "unable to read the settings"},
      {"[1, 2]", "not a JSON object"},
      {R"({"transcription": 5, "video_indexing": null})", "\"transcription\" is neither an object nor null"},
      {R"({"transcription": null, "video_indexing": {}})", "transcription turned off"},
      {R"({"transcription": {"transcription_task": "transcribe+translate", "model_name": "/m"}})",
       "transcribe+translate"},
  };
  // Each refused file must make the tool exit with code 2 and print the case's reason on stderr; a
  // null transcription is refused even when video indexing is set.
  for (const auto& c : cases) {
    test::write_file(dir / "settings.json", c.content);
    const ProcessResult run =
        run_process({"env", "HOME=" + dir.path().string(), (test::binary_dir() / "src" / "vantrel-transcribe").string(),
                     (dir / "jfk.wav").string(), "--settings", (dir / "settings.json").string()});
    EXPECT_EQ(run.exit_code, 2) << c.content;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.content << ": " << run.err;
  }
  // None of the refused runs may leave a transcription file beside the media.
  EXPECT_FALSE(fs::exists(dir / "jfk.wav.transcription.json"));
}

}  // namespace
}  // namespace vantrel
