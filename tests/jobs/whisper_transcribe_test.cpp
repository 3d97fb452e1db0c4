/*
 * Runs the Whisper transcription job end to end and checks what it leaves on disk and reports. The
 * JobTest fixture builds the app over a temporary home and builds the hub with the job's queue
 * tasks registered. Hooks copy every decoding-loop result and status into fields guarded by
 * mutex_, and on_window_ lets a test act while a given window is being decoded. Tests queue media,
 * wait for the item's final status, then compare the saved transcription with reference results.
 * Some also cover cancelling, resuming after a kill, speech pre-detection, failures, timeline data
 * and re-transcribing spans. The last two tests drive WhisperTranscriber directly through
 * FakeJobContext, without a hub.
 */
#include "jobs/whisper_transcribe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "core/ffmpeg_discovery.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "golden_results.h"
#include "log_capture.h"
#include "models/decoder_kernels.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::golden_case;
using test::read_golden_json;
using test::LogCapture;

// Polls every 5 ms. After the deadline the condition is checked once more, so a state reached at
// the last moment still counts; the default allows 300 s for a whole job.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(300)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// 16-bit mono WAV of float samples.
void write_wav(const fs::path& path, const std::vector<float>& samples, int rate = 16000) {
  std::string data;
  for (float s : samples) {
    // Samples are clamped to [-1, 1] and scaled, so 0.5 becomes 16383; the two bytes are copied
    // from memory as they are.
    const auto v = static_cast<int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
    data.append(reinterpret_cast<const char*>(&v), 2);
  }
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // The header is a 44-byte PCM header for one 16-bit channel: byte rate rate×2 and block align 2.
  // For 10 s at 16000 Hz the data is 320000 bytes and the RIFF size is 320036.
  std::string wav = "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
                    u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) +
                    data;
  test::write_file(path, wav);
}

// A hub over a temporary user-data folder with the job registered.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vantrel::Options o;
    // The program folder lies inside the temporary home, and the home itself is the user-data
    // folder; it must exist before the app is built.
    o.paths = compute_app_paths(home_.path() / "program", home_.path());
    fs::create_directories(o.paths.user_data_dir);
    app_ = std::make_unique<Vantrel>(o);
    make_hub();
  }
  // The hub as the program builds it at start-up (again after a "restart").
  void make_hub() {
    ToolkitOps::Options options;
    // Zero pauses let items start and finish without the queue's waits, keeping the tests fast.
    options.ingest_pause = options.queue_add_pause = options.queue_task_end_pause = std::chrono::milliseconds(0);
    WhisperJobOptions job;
    job.silero_vad_file = test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx";
    // The references ran in float32.
    job.precision = "float32";
    // Every test also shows that the checkpoints leave the final file as it would be without them.
    job.checkpoint_windows = 2;
    // The job options are copied into the callback. set_hooks below uses the transcriber this
    // callback stores.
    options.register_queue_tasks = [this, job](ToolkitOps& ops) {
      transcriber_ = register_whisper_transcribe_tasks(ops, job);
    };
    hub_ = std::make_unique<ToolkitOps>(app_.get(), options);
    WhisperJobHooks hooks;
    // The hooks run on the job's thread, so they append under mutex_, which readers also take.
    hooks.on_loop_result = [this](const WhisperLoopResult& raw, double start, double end) {
      std::lock_guard lock(mutex_);
      loop_results_.push_back({{"result", to_json(raw)}, {"start", start}, {"end", end}});
    };
    hooks.on_status = [this](const std::string& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    };
    hooks.on_window = [this](int window, long long) {
      // on_window_ is read without a lock; tests set it before queueing and clear it only once the
      // item is done.
      if (on_window_) on_window_(window);
    };
    transcriber_->set_hooks(hooks);
  }
  void TearDown() override {
    // The hub goes first so no job thread is left running, then pending saves are flushed while
    // the temporary home still exists.
    hub_.reset();
    Transcription::flush_all_pending_saves();
  }

  // The settings of a job on the reference model, written into the temporary folder.
  Json settings(const Json& whisper_options) const {
    // The model name is the reference model's folder. Speaker detection is off so a queue call
    // creates only transcription items.
    return {{"model_name", test::golden_model_dir().string()},
            {"whisper_options", whisper_options},
            {"target_dir", home_.path().string()},
            {"transcription_speaker_detection", false}};
  }

  std::vector<std::string> queue(const std::string& task, const fs::path& media, const Json& s) {
    auto ids =
        hub_->add_transcription_to_queue(task, media.string(), std::nullopt, TranscriptionSettings::from_json(s));
    // An add that fails yields an empty list, which the callers' size assertions then catch.
    return ids.value_or(std::vector<std::string>{});
  }

  // Waits for the final status of an item.
  std::string finish(const std::string& id) {
    std::string status;
    wait_until([&] {
      // An item counts as finished only when its status is final and no thread still holds it. The
      // last status read is returned, or empty if the item never reached a final status.
      status = hub_->processing_queue().get_status(id).value_or("");
      return (status == "done" || status == "failed" || status == "canceled") &&
             !hub_->processing_queue().is_item_in_thread(id);
    });
    return status;
  }

  Json item(const std::string& id) { return hub_->processing_queue().get_item(id).value_or(Json()); }

  Json read_transcription(const std::string& path) {
    // Saves may still be pending in memory; flushing first makes the file on disk the latest one.
    Transcription::flush_all_pending_saves();
    std::string error;
    auto j = read_json_file(path, &error);
    EXPECT_TRUE(j) << error;
    return j.value_or(Json());
  }

  Json loop_results() {
    // Returns a copy taken under the lock, so the caller can read it while the job thread appends.
    std::lock_guard lock(mutex_);
    return loop_results_;
  }

  // Declared first, so the temporary home outlives the app and hub destroyed after it.
  test::TempDir home_;
  std::unique_ptr<Vantrel> app_;
  std::unique_ptr<ToolkitOps> hub_;
  std::shared_ptr<WhisperTranscriber> transcriber_;
  std::mutex mutex_;
  Json loop_results_ = Json::array();
  std::vector<std::string> statuses_;
  std::function<void(int)> on_window_;
};

TEST_F(JobTest, IsTheOperationOfBothTasks) {
  EXPECT_TRUE(hub_->is_queue_task_registered("transcribe"));
  EXPECT_TRUE(hub_->is_queue_task_registered("translate"));
  EXPECT_EQ(hub_->get_queue_task("translate")->front().name, "whisper_transcribe");
}

TEST_F(JobTest, ReproducesTheReferenceTranscriptionsAsQueueItems) {
  for (const char* name : {"transcribe_jfk.json", "transcribe_long.json", "transcribe_long_words.json",
                           "transcribe_long_words_hallucination.json"}) {
    SCOPED_TRACE(name);
    const Json golden = read_golden_json(name);
    const Json& call = golden["call"]["options"];
    Json whisper = {{"language", "en"}, {"temperature", 0.0}, {"word_timestamps", call["word_timestamps"]}};
    // The silence threshold is passed only for the reference that was made with one.
    if (call.contains("hallucination_silence_threshold"))
      whisper["hallucination_silence_threshold"] = call["hallucination_silence_threshold"];
    Json s = settings(whisper);
    s["keep_whisper_debug_info"] = true;
    s["post_remove_word_timestamps"] = false;
    const std::string audio = golden["call"]["audio"].get<std::string>();
    // The reference names its audio with text after the file name; only the part before the first
    // blank names the case file.
    const fs::path media = golden_case(audio.substr(0, audio.find(' ')));
    {
      std::lock_guard lock(mutex_);
      // Cleared per case, so exactly one loop result must come from this item.
      loop_results_ = Json::array();
    }
    const auto ids = queue("transcribe", media, s);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(finish(ids[0]), "done");

    // The decoding loop's record is the reference's, ids included.
    const Json raw = loop_results();
    ASSERT_EQ(raw.size(), 1u);
    test::expect_same_result(raw[0]["result"], golden["result"], name);

    // The stored lines: the reference's lines with text, numbered from 0,
    // kept within the audio.
    const std::string path = item(ids[0])["transcription_file_path"].get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), home_.path());
    const Json file = read_transcription(path);
    EXPECT_EQ(file["incomplete"], false);
    EXPECT_EQ(file["task"], "transcribe");
    EXPECT_EQ(file["whisper_model"], test::golden_model_dir().string());
    // Kept in another folder than the media: the media's full path.
    EXPECT_EQ(fs::path(file["audio_file_path"].get<std::string>()), fs::absolute(media));
    // Sound alone has no frame rate to store.
    EXPECT_FALSE(file.contains("timeline_fps"));
    // Audio named from "long" lasts 75 s, the other 11 s. Reference times past the end are clipped
    // to it before comparing.
    const double duration = golden["call"]["audio"].get<std::string>().find("long") == 0 ? 75.0 : 11.0;
    // A transcription without lines is still one (an empty list).
    ASSERT_TRUE(file.contains("segments"));
    std::size_t n = 0;
    for (const auto& want : golden["result"]["segments"]) {
      if (want["text"] == "") continue;
      ASSERT_LT(n, file["segments"].size());
      Json expected = want;
      expected["start"] = std::min(want["start"].get<double>(), duration);
      expected["end"] = std::min(want["end"].get<double>(), duration);
      if (expected.contains("words"))
        for (auto& w : expected["words"]) {
          w["start"] = std::min(w["start"].get<double>(), duration);
          w["end"] = std::min(w["end"].get<double>(), duration);
        }
      const Json& got = file["segments"][n];
      EXPECT_EQ(got["id"], n);
      test::expect_same_segment(got, expected, name);
      ++n;
    }
    // The count check catches stored lines beyond the reference's non-empty ones.
    EXPECT_EQ(file.value("segments", Json()).size(), n);
  }
}

TEST_F(JobTest, TranscribesAVideoFileWithItsCompanionsAndBothTasks) {
  const fs::path video = home_ / "interview clip.mp4";
  // Builds a 5 fps black 64×64 video carrying the speech track, cut to the shorter of the two
  // inputs.
  const ProcessResult made = run_process({ffmpeg_binary(), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                          "color=c=black:s=64x64:r=5", "-i",
                                          (test::shared_dir() / "media" / "jfk.wav").string(), "-shortest", "-c:v",
                                          "mpeg4", "-c:a", "aac", video.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Json s = settings({{"language", "en"}, {"temperature", 0.0}});
  // Without a target folder the files go beside the media, so the stored audio path is just the
  // file name.
  s.erase("target_dir");
  const auto ids = queue("transcribe+translate", video, s);
  ASSERT_EQ(ids.size(), 2u);  // no speaker detection items
  ASSERT_EQ(finish(ids[0]), "done");
  ASSERT_EQ(finish(ids[1]), "done");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"interview clip.mp4.transcription.json", "transcribe"}, {"interview clip.mp4_2.transcription.json", "translate"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string path = item(ids[i])["transcription_file_path"].get<std::string>();
    EXPECT_EQ(fs::path(path).filename(), expected[i].first);
    const Json file = read_transcription(path);
    EXPECT_EQ(file["task"], expected[i].second);
    EXPECT_EQ(file["audio_file_path"], "interview clip.mp4");
    // Without a timeline, the video's own rate; without a timecode track, from zero.
    EXPECT_EQ(file["timeline_fps"], Json(5));
    EXPECT_EQ(file["timeline_start_tc"], "00:00:00:00");
    EXPECT_FALSE(file["segments"].empty());
    // Strips ".transcription.json" to find the subtitle and text files saved beside it.
    const std::string base = path.substr(0, path.size() - std::string(".transcription.json").size());
    EXPECT_TRUE(fs::exists(base + ".srt")) << base;
    EXPECT_TRUE(fs::exists(base + ".txt")) << base;
    EXPECT_NE(test::read_file(base + ".srt").find("-->"), std::string::npos);
    // Debug figures and words are not stored unless asked for.
    EXPECT_FALSE(file["segments"][0].contains("tokens"));
    EXPECT_FALSE(file["segments"][0].contains("words"));
  }
  EXPECT_EQ(item(ids[0])["name"], "Transcription of interview clip.mp4");
  EXPECT_EQ(item(ids[1])["name"], "Translation of interview clip.mp4");
}

TEST_F(JobTest, CancelDuringTheThirdWindowKeepsTheFirstTwo) {
  const Json golden = read_golden_json("transcribe_long.json");
  Json s = settings({{"language", "en"}, {"temperature", 0.0}});
  s["keep_whisper_debug_info"] = true;
  std::string id;
  std::mutex id_mutex;
  // The callback runs on the job's thread. Taking id_mutex makes it wait until id has been
  // assigned below, since the queue may reach window 2 before queue() returns to the test.
  on_window_ = [&](int window) {
    if (window != 2) return;
    std::lock_guard lock(id_mutex);
    hub_->processing_queue().set_to_canceled(id);
  };
  {
    std::lock_guard lock(id_mutex);
    const auto ids = queue("transcribe", golden_case("long_75s.wav"), s);
    ASSERT_EQ(ids.size(), 1u);
    id = ids[0];
  }
  ASSERT_EQ(finish(id), "canceled");
  const fs::path path = home_ / "long_75s.wav.transcription.json";
  const Json file = read_transcription(path.string());
  EXPECT_EQ(file["incomplete"], true);
  std::vector<int> seeks;
  for (const auto& line : file["segments"]) seeks.push_back(line["seek"].get<int>());
  std::vector<int> expected;
  // The expected seeks are the reference's, without those equal to 5912: the lines the cancel
  // leaves out.
  for (const auto& line : golden["result"]["segments"])
    if (line["seek"] != 5912) expected.push_back(line["seek"].get<int>());
  EXPECT_EQ(seeks, expected);
  // A cancelled item records no output path even though a partial file was written.
  EXPECT_FALSE(item(id).contains("transcription_file_path"));
}

// What a kill mid-job leaves on disk (the item still running in the queue
// file, its transcription partial) comes back after a restart: the item
// writes into its own file, never a numbered one beside it.
TEST_F(JobTest, AResumedItemWritesIntoItsOwnPartialFile) {
  Json s = settings({{"language", "en"}, {"temperature", 0.0}});
  const fs::path path = home_ / "long_75s.wav.transcription.json";
  const fs::path queue_file = hub_->processing_queue().queue_file_path();
  std::string queue_at_kill, file_at_kill;
  // The copies taken at window 2 are what a kill at that moment would leave; the job itself is
  // then left to finish.
  on_window_ = [&](int window) {
    if (window != 2) return;
    queue_at_kill = test::read_file(queue_file);
    file_at_kill = test::read_file(path);
  };
  const auto ids = queue("transcribe", golden_case("long_75s.wav"), s);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(finish(ids[0]), "done");
  const Json whole = read_transcription(path.string());
  // The partial file is marked incomplete, and the queue file already names it.
  ASSERT_NE(file_at_kill.find("\"incomplete\": true"), std::string::npos);
  ASSERT_NE(queue_at_kill.find("long_75s.wav.transcription.json"), std::string::npos)
      << "the item's output must be on record before its first lines reach the disk";

  // The callback is cleared first, so the resumed run does not overwrite the copies taken at
  // window 2.
  on_window_ = nullptr;
  hub_.reset();
  Transcription::flush_all_pending_saves();
  // Every output of the first run is removed before the two snapshots are written back, so any
  // numbered file after the resume comes from the resumed item.
  for (const auto& entry : fs::directory_iterator(home_.path()))
    if (entry.path().filename().string().rfind("long_75s.wav", 0) == 0) fs::remove(entry.path());
  test::write_file(queue_file, queue_at_kill);
  test::write_file(path, file_at_kill);
  // A new process reads the file as the kill left it.
  Transcription::open(path.string(), /*force_reload=*/true);

  make_hub();
  // Resuming reloads the item from the restored queue file, and the ping sets the queue running.
  hub_->processing_queue().resume_queue_from_file();
  hub_->processing_queue().ping_queue();
  ASSERT_EQ(finish(ids[0]), "done");
  std::vector<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(home_.path()))
    if (entry.path().filename().string().rfind("long_75s.wav", 0) == 0) outputs.push_back(entry.path().filename());
  std::sort(outputs.begin(), outputs.end());
  // Exactly the one JSON file plus its subtitle and text files; no "_2" file.
  EXPECT_EQ(outputs, (std::vector<std::string>{"long_75s.wav.srt", "long_75s.wav.transcription.json",
                                               "long_75s.wav.txt"}));
  const Json resumed = read_transcription(path.string());
  EXPECT_EQ(resumed["incomplete"], false);
  std::vector<std::string> texts, expected;
  for (const auto& line : resumed["segments"]) texts.push_back(line["text"].get<std::string>());
  for (const auto& line : whole["segments"]) expected.push_back(line["text"].get<std::string>());
  // The resumed file ends with the same line texts as the uninterrupted run.
  EXPECT_EQ(texts, expected);
}

TEST_F(JobTest, LinesDecodedSoFarAreOnDiskWhileTheJobRuns) {
  const Json golden = read_golden_json("transcribe_long.json");
  Json s = settings({{"language", "en"}, {"temperature", 0.0}});
  s["keep_whisper_debug_info"] = true;
  const fs::path path = home_ / "long_75s.wav.transcription.json";
  Json during;
  on_window_ = [&](int window) {
    // What a kill of the process at this moment would leave.
    if (window == 2) during = read_json_file(path).value_or(Json());
  };
  const auto ids = queue("transcribe", golden_case("long_75s.wav"), s);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(finish(ids[0]), "done");
  // Fails if window 2 never ran or the file was unreadable at that moment.
  ASSERT_TRUE(during.is_object());
  EXPECT_EQ(during["incomplete"], true);
  std::vector<int> seeks;
  for (const auto& line : during["segments"]) seeks.push_back(line["seek"].get<int>());
  std::vector<int> expected;
  for (const auto& line : golden["result"]["segments"])
    if (line["seek"] != 5912) expected.push_back(line["seek"].get<int>());
  EXPECT_EQ(seeks, expected);
  const Json done = read_transcription(path.string());
  EXPECT_EQ(done["incomplete"], false);
  // The finished file holds more lines than the snapshot, so the snapshot really was mid-job.
  EXPECT_GT(done["segments"].size(), during["segments"].size());
}

TEST_F(JobTest, PreDetectedSpeechCoversTheSpeech) {
  Json s = settings({{"language", "en"}, {"temperature", 0.0}});
  s["pre_detect_speech"] = true;
  const auto ids = queue("transcribe", test::shared_dir() / "media" / "jfk.wav", s);
  ASSERT_EQ(finish(ids[0]), "done");
  const Json raw = loop_results();
  ASSERT_EQ(raw.size(), 1u);  // the pauses are shorter than 3 s
  // The one stretch starts at 0 and runs past 10 s of the roughly 11 s clip.
  EXPECT_EQ(raw[0]["start"], 0.0);
  EXPECT_GT(raw[0]["end"].get<double>(), 10.0);
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), "pre-detecting speech"), statuses_.end());

  // Only the asked intervals that hold speech are decoded.
  s["time_intervals"] = Json::parse("[[2, 4], [5, 7]]");
  s["excluded_time_intervals"] = Json::parse("[[5.5, 6]]");
  {
    std::lock_guard lock(mutex_);
    loop_results_ = Json::array();
  }
  const auto again = queue("transcribe", test::shared_dir() / "media" / "jfk.wav", s);
  ASSERT_EQ(finish(again[0]), "done");
  std::vector<std::pair<double, double>> stretches;
  for (const auto& r : loop_results()) stretches.emplace_back(r["start"].get<double>(), r["end"].get<double>());
  EXPECT_EQ(stretches, (std::vector<std::pair<double, double>>{{2, 4}, {5, 5.5}, {6, 7}}));
  for (const auto& line : read_transcription(item(again[0])["transcription_file_path"])["segments"]) {
    const double start = line["start"].get<double>();
    // Each stored line starts inside one of the asked intervals.
    EXPECT_TRUE((start >= 2 && start <= 4) || (start >= 5 && start <= 7)) << line.dump();
  }
}

TEST_F(JobTest, NoSpeechInNoiseFailsTheJob) {
  LogCapture log;
  // The fixed seed gives the same 10 s of noise, standard deviation 0.1, on every run.
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(10 * 16000);
  for (float& v : samples) v = noise(rng);
  write_wav(home_ / "noise.wav", samples);
  Json s = settings({{"language", "en"}});
  s["pre_detect_speech"] = true;
  const auto ids = queue("transcribe", home_ / "noise.wav", s);
  EXPECT_EQ(finish(ids[0]), "failed");
  EXPECT_TRUE(log.contains("WARNING: No speech was detected in Transcription of noise.wav."));
  // A failed job leaves no transcription file.
  EXPECT_FALSE(fs::exists(home_ / "noise.wav.transcription.json"));
}

TEST_F(JobTest, UnreadableMediaFailsWithoutWritingAFile) {
  struct Case {
    std::string file;
    std::string content;  // empty: no file at all
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"broken.mp4", std::string(4096, 'x'), "Unable to decode the audio of"},
      {"missing.wav", "", "the file does not exist"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Each media sits alone in a folder named after it, so anything else found there afterwards
    // was written by the job. The missing case creates the folder but no file.
    const fs::path media = home_ / c.file / c.file;
    fs::create_directories(media.parent_path());
    if (!c.content.empty()) test::write_file(media, c.content);
    Json s = settings({{"language", "en"}});
    s.erase("target_dir");
    const auto ids = queue("transcribe", media, s);
    ASSERT_EQ(ids.size(), 1u) << c.file;
    EXPECT_EQ(finish(ids[0]), "failed") << c.file;
    EXPECT_TRUE(log.contains(c.log_line)) << c.file;
    for (const auto& entry : fs::directory_iterator(media.parent_path()))
      EXPECT_EQ(entry.path().filename(), c.file) << "left behind: " << entry.path();
  }
}

TEST_F(JobTest, AModelThatCannotLoadFailsTheJob) {
  LogCapture log;
  Json s = settings({{"language", "en"}});
  // A folder that does not exist is used as the model.
  s["model_name"] = (home_ / "no-model").string();
  const auto ids = queue("transcribe", test::shared_dir() / "media" / "jfk.wav", s);
  EXPECT_EQ(finish(ids[0]), "failed");
  EXPECT_TRUE(log.contains("Error loading Whisper"));
  EXPECT_FALSE(fs::exists(home_ / "jfk.wav.transcription.json"));

  // A family model not fetched yet: the download is announced, and a hub
  // that cannot be reached fails the job without marking the model fetched.
  app_->save_config("whisper_model_hub_url", Json("http://127.0.0.1:9"));
  statuses_.clear();
  s["model_name"] = "tiny";
  const auto fetch = queue("transcribe", test::shared_dir() / "media" / "jfk.wav", s);
  EXPECT_EQ(finish(fetch[0]), "failed");
  // Loading, then the announced download, then failure, with no status in between.
  EXPECT_EQ(statuses_, (std::vector<std::string>{"loading tiny model", "downloading tiny", "failed"}));
  EXPECT_TRUE(log.contains("The whisper tiny model may need to be downloaded"));
  // The model must not be recorded as fetched after a failed download.
  EXPECT_NE(app_->get_app_setting("whisper_model_downloaded_tiny", Json(false)), Json(true));
  // Plain http is refused until the settings allow it for a local mirror.
  EXPECT_TRUE(log.contains("uses plain http"));
  // Allowing plain http gets past the refusal, so the failure now comes from the connection
  // itself.
  app_->save_config("model_hub_allow_http", Json(true));
  const auto mirror = queue("transcribe", test::shared_dir() / "media" / "jfk.wav", s);
  EXPECT_EQ(finish(mirror[0]), "failed");
  EXPECT_TRUE(log.contains("over plain http"));
  // The row says which model, from where, and why.
  const std::string error = item(mirror[0]).value("error", "");
  // The item's error names the model, the hub address and the reason.
  for (const char* part : {"tiny", "http://127.0.0.1:9", "no connection"})
    EXPECT_NE(error.find(part), std::string::npos) << part << " in: " << error;
}

TEST_F(JobTest, TakesTimelineDataFromTheRenderFileAndLinksTheTimeline) {
  const fs::path media = home_ / "render.wav";
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", media);
  // The render file is the media's name plus ".json"; its fps string "25" is stored unchanged as a
  // string.
  write_json_file(home_ / "render.wav.json",
                  {{"fps", "25"}, {"timeline_start_tc", "01:00:00:00"}, {"timeline_name", "Edit 3"}}, 4);
  Json s = settings({{"language", "en"}, {"temperature", 0.0}});
  s["project_name"] = "Feature";
  s["name"] = "Render";
  // A bare item stands for a video-indexing job. Listing its id in the settings makes the job add
  // the transcription path to that item.
  const std::string video_id = hub_->processing_queue().generate_queue_id("video");
  hub_->processing_queue().update_queue_item(video_id, {{"name", "video"}});
  s["video_indexing_queue_ids"] = Json::array({video_id});
  const auto ids = queue("transcribe", media, s);
  ASSERT_EQ(finish(ids[0]), "done");
  const std::string path = (home_ / "render.wav.transcription.json").string();
  const Json file = read_transcription(path);
  EXPECT_EQ(file["timeline_fps"], "25");
  EXPECT_EQ(file["timeline_start_tc"], "01:00:00:00");
  EXPECT_EQ(file["timeline_name"], "Edit 3");
  EXPECT_EQ(file["project_name"], "Feature");
  EXPECT_EQ(app_->get_timeline_setting("Feature", "Edit 3", "transcription_files"), Json::array({path}));
  EXPECT_EQ(item(video_id)["transcription_file_paths"], Json::array({path}));
  // Statuses in order, without the model download (a local folder).
  const std::vector<std::string> expected = {"loading " + test::golden_model_dir().string() + " model", "transcribing",
                                             "saving files", "done"};
  EXPECT_EQ(statuses_, expected);

  // A second transcription of the same file gets a numbered name; a render
  // file that is not JSON fails the job once the transcription is saved.
  test::write_file(home_ / "render.wav.json", "{not json");
  LogCapture log;
  Json again = settings({{"language", "en"}, {"temperature", 0.0}});
  again.erase("target_dir");
  const auto second = queue("transcribe", media, again);
  EXPECT_EQ(finish(second[0]), "failed");
  EXPECT_TRUE(fs::exists(home_ / "render.wav_2.transcription.json"));
  EXPECT_TRUE(log.contains("render information file"));
}

TEST_F(JobTest, RetranscribingReplacesOnlyTheSpan) {
  Json s = settings({{"language", "en"}, {"temperature", 0.0}});
  s["keep_whisper_debug_info"] = true;
  const auto first = queue("transcribe", golden_case("long_75s.wav"), s);
  ASSERT_EQ(finish(first[0]), "done");
  const std::string path = item(first[0])["transcription_file_path"].get<std::string>();
  const Json before = read_transcription(path);

  s["retranscribe"] = true;
  s["transcription_file_path"] = path;
  s["time_intervals"] = Json::parse("[[50, 60]]");
  const auto second = queue("transcribe", golden_case("long_75s.wav"), s);
  ASSERT_EQ(finish(second[0]), "done");
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), "re-transcribing"), statuses_.end());
  const Json after = read_transcription(path);
  // Lines outside 50-60 keep their ids and times; the new ones lie inside it.
  for (const auto& line : before["segments"]) {
    const double start = line["start"].get<double>(), end = line["end"].get<double>();
    // A line counts as outside only if neither end lies in [50, 60]. A 48–52 line has its end
    // inside, so it must be replaced rather than kept.
    const bool outside = (start < 50 || start > 60) && (end < 50 || end > 60);
    bool kept = false;
    // A line is kept only if the new file has one with the same id and the same start.
    for (const auto& l : after["segments"]) kept = kept || (l["id"] == line["id"] && l["start"] == line["start"]);
    EXPECT_EQ(kept, outside) << line.dump();
  }
  double previous = -1;
  // The merged lines must come out in non-decreasing start order.
  for (const auto& line : after["segments"]) {
    EXPECT_GE(line["start"].get<double>(), previous);
    previous = line["start"].get<double>();
  }
}

// Records what the job reports; a cancel can be asked for from the start.
class FakeJobContext : public JobContext {
 public:
  explicit FakeJobContext(TranscriptionSettings settings) : settings_(std::move(settings)) {}
  const TranscriptionSettings& settings() const override { return settings_; }
  void set_status(const std::string& status) override { statuses.push_back(status); }
  // Only non-empty progress values are counted in progress_reports.
  void set_progress(std::optional<int> progress) override {
    progress_ = progress;
    if (progress) ++progress_reports;
  }
  std::optional<int> progress() const override { return progress_; }
  void add_output(const std::string& line) override { output += line; }
  bool cancel_requested() const override { return cancel; }
  bool cancelled() override {
    if (cancel) statuses.push_back("canceled");
    return cancel;
  }
  bool notify(const std::string& title, const std::string&) override {
    notifications.push_back(title);
    return true;
  }
  // Every app setting reads as its default, so no download is ever recorded as done.
  Json app_setting(const std::string&, const Json& default_value) const override { return default_value; }
  void save_app_setting(const std::string& name, const Json&) override { saved_settings.push_back(name); }
  void set_result(const TranscriptionJobResult& r) override { result = r; }

  bool cancel = false;
  std::vector<std::string> statuses;
  int progress_reports = 0;
  std::string output;
  std::vector<std::string> notifications;
  std::vector<std::string> saved_settings;
  std::optional<TranscriptionJobResult> result;

 private:
  TranscriptionSettings settings_;
  std::optional<int> progress_;
};

// The job needs nothing of the hub: settings come in, reports go out through the context.
// On a CPU without native bfloat16, "auto" loads the model in float32: the
// job writes the same lines as with "float32".
TEST(JobPrecision, AutoWithoutNativeBFloat16WritesTheFloat32Lines) {
  // Each run copies the speech file to a fresh name, so the two runs do not collide on output
  // files.
  test::TempDir home;
  auto lines = [&](const std::string& precision) -> Json {
    const fs::path media = home.path() / (precision + ".wav");
    fs::copy_file(test::shared_dir() / "media" / "jfk.wav", media);
    WhisperJobOptions options;
    options.precision = precision;
    options.models_dir = home.path() / "models";
    options.silero_vad_file = test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx";
    WhisperTranscriber transcriber(options);
    TranscriptionSettings s;
    s.source_file_path = media.string();
    s.model_name = test::golden_model_dir().string();
    s.device = "cpu";
    s.whisper_options.language = "en";
    s.whisper_options.word_timestamps = true;
    s.whisper_options.temperature = 0.0;  // no sampling
    FakeJobContext context(s);
    const auto returned = transcriber.whisper_transcribe(context, true);
    // An empty Json comes back unless the job returned a path string and set a result, so the
    // array assertion below fails then.
    if (!returned || !returned->is_string() || !context.result) return Json();
    Transcription::flush_all_pending_saves();
    const auto file = read_json_file(context.result->transcription_file_path);
    return file ? file->value("segments", Json()) : Json();
  };
  // Portable kernels are forced for both runs, so "auto" sees no native bfloat16. The flag is
  // reset before any assertion can end the test.
  models::kernels::force_portable(true);
  const Json float32 = lines("float32"), automatic = lines("auto");
  models::kernels::force_portable(false);
  ASSERT_TRUE(float32.is_array() && !float32.empty());
  EXPECT_EQ(automatic, float32);
}

TEST(JobWithoutAHub, ReportsThroughItsContextAlone) {
  test::TempDir home;
  const fs::path media = home.path() / "jfk.wav";
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", media);
  WhisperJobOptions options;
  options.precision = "float32";
  options.models_dir = home.path() / "models";
  options.silero_vad_file = test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx";
  WhisperTranscriber transcriber(options);

  auto settings_for = [&](const std::string& media_path) {
    TranscriptionSettings s;
    s.source_file_path = media_path;
    s.model_name = test::golden_model_dir().string();
    s.device = "cpu";
    s.timeline_name = "Edit 1";
    s.project_name = "Feature";
    s.whisper_options.language = "en";
    s.whisper_options.temperature = 0.0;
    return s;
  };
  struct Case {
    std::string label;
    std::string media;
    bool cancel;
    std::optional<Json> returned;
    std::vector<std::string> statuses;
  };
  const std::string path = (home.path() / "jfk.wav.transcription.json").string();
  // The first status when the model is taken from the reference folder.
  const std::string loading = "loading " + test::golden_model_dir().string() + " model";
  // In this order: the cancel comes before the model is loaded.
  const std::vector<Case> cases = {
      {"no media", "", false, Json(false), {"failed"}},
      {"cancelled at once", media.string(), true, std::nullopt, {loading, "canceled"}},
      {"done", media.string(), false, Json(path), {loading, "transcribing", "saving files", "done"}},
  };
  // Cases run in order on one transcriber. Empty media fails with only "failed". The at-once
  // cancel stops right after the loading status, with no result. The third run writes the first
  // file.
  for (const auto& c : cases) {
    FakeJobContext context(settings_for(c.media));
    context.cancel = c.cancel;
    const auto returned = transcriber.whisper_transcribe(context, true);
    EXPECT_EQ(returned, c.returned) << c.label;
    EXPECT_EQ(context.statuses, c.statuses) << c.label;
    // A result is set exactly when the job returned a path string.
    EXPECT_EQ(context.result.has_value(), c.returned && c.returned->is_string()) << c.label;
  }

  // Again with the model loaded: a numbered file beside the first.
  FakeJobContext context(settings_for(media.string()));
  const std::string second = (home.path() / "jfk.wav_2.transcription.json").string();
  ASSERT_EQ(transcriber.whisper_transcribe(context, true), Json(second));
  ASSERT_TRUE(context.result);
  EXPECT_EQ(context.result->timeline_name, "Edit 1");
  EXPECT_EQ(context.result->project_name, "Feature");
  // Progress and output are reported through the context alone, with no hub present.
  EXPECT_GT(context.progress_reports, 0);
  EXPECT_FALSE(context.output.empty());
  // Exactly the two notifications, in this order.
  EXPECT_EQ(context.notifications, (std::vector<std::string>{"Starting Transcription", "Finished Transcription"}));
  Transcription::flush_all_pending_saves();
  std::string error;
  const auto file = read_json_file(context.result->transcription_file_path, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ((*file)["incomplete"], false);
  EXPECT_FALSE((*file)["segments"].empty());
}

}  // namespace
}  // namespace vantrel
