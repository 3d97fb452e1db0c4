/*
 * Tests SpeakerDetector with a scripted embedder in place of a model. The suite synthesizes five
 * spoken lines in two voices once. Each test copies that audio into a fresh folder next to a
 * transcription file, runs detection through FakeJobContext, and checks the speaker lines written
 * to disk, the embedder calls, the progress values and the final status. ScriptedEmbedder returns
 * fixed vectors in call order and logs stretch and batch sizes into a Log it shares with the
 * fixture, which shows which lines were embedded. Plain tests cover the threshold,
 * numbering-offset and device rules; the last test runs the real runtime through the hub's queue.
 */
#include "jobs/speaker_detection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

#include "app_fixture.h"
#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/transcription.h"
#include "log_capture.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Records every status and progress value in public vectors. A test can set cancel directly, or
// let cancel_after_progress trip it once that many progress values have arrived.
class FakeJobContext : public JobContext {
 public:
  const TranscriptionSettings& settings() const override { return settings_; }
  void set_status(const std::string& status) override { statuses.push_back(status); }
  void set_progress(std::optional<int> progress) override {
    if (!progress) return;
    progresses.push_back(*progress);
    // Example: with cancel_after_progress 2, the second reported value sets cancel, and the next
    // cancelled() check stops the job.
    if (cancel_after_progress && progresses.size() >= *cancel_after_progress) cancel = true;
  }
  // The latest progress value, or none before the first one is reported.
  std::optional<int> progress() const override { return progresses.empty() ? std::nullopt : std::optional(progresses.back()); }
  void add_output(const std::string&) override {}
  bool cancel_requested() const override { return cancel; }
  bool cancelled() override {
    // Appends "canceled" on every check while cancel is set, so statuses.back() shows that the run
    // stopped.
    if (cancel) statuses.push_back("canceled");
    return cancel;
  }
  bool notify(const std::string&, const std::string&) override { return false; }
  Json app_setting(const std::string&, const Json& default_value) const override { return default_value; }
  void save_app_setting(const std::string&, const Json&) override {}
  void set_result(const TranscriptionJobResult&) override {}

  bool cancel = false;
  std::optional<std::size_t> cancel_after_progress;
  std::vector<std::string> statuses;
  std::vector<int> progresses;

 private:
  TranscriptionSettings settings_;
};

// Hands out the scripted embeddings in call order and records what it was given.
class ScriptedEmbedder : public SpeakerEmbedder {
 public:
  // Held through a shared_ptr so the fixture can still read it after the detector has destroyed
  // the embedder it owns.
  struct Log {
    std::vector<std::size_t> stretch_sizes;
    std::vector<std::size_t> batch_sizes;
  };
  ScriptedEmbedder(std::vector<std::vector<float>> script, std::shared_ptr<Log> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  // For each call, logs the batch size and the sample count of each stretch, then hands out the
  // next scripted vector. If the script runs out partway through a batch, the whole call fails
  // with an error message.
  std::optional<std::vector<std::vector<float>>> embed(const std::vector<std::span<const float>>& stretches,
                                                       std::string* error) override {
    std::vector<std::vector<float>> out;
    log_->batch_sizes.push_back(stretches.size());
    for (const auto& s : stretches) {
      log_->stretch_sizes.push_back(s.size());
      if (next_ >= script_.size()) {
        if (error) *error = "the script ran out";
        return std::nullopt;
      }
      out.push_back(script_[next_++]);
    }
    return out;
  }

 private:
  std::vector<std::vector<float>> script_;
  // Persists across calls, so one script covers every batch in order.
  std::size_t next_ = 0;
  std::shared_ptr<Log> log_;
};

// Unit vectors on different axes, so A and B have cosine similarity 0.
const std::vector<float> kVoiceA{1.0f, 0.0f, 0.0f};
const std::vector<float> kVoiceB{0.0f, 1.0f, 0.0f};
// Close to A (similarity about 0.99), as a second take of the same voice is.
const std::vector<float> kVoiceA2{0.99f, 0.1f, 0.05f};

// Writes the 44-byte PCM header in host byte order: format 1, mono, 16000 Hz, byte rate 32000 =
// 16000 × 2, block align 2, 16 bits. Example: 16000 samples give a data size of 32000 and a RIFF
// size of 36 + 32000 = 32036.
void write_wav16(const fs::path& path, const std::vector<int16_t>& samples) {
  std::string out = "RIFF";
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  u32(36 + 2 * samples.size());
  out += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out += "data";
  u32(2 * samples.size());
  out.append(reinterpret_cast<const char*>(samples.data()), 2 * samples.size());
  test::write_file(path, out);
}

// Five sentences in two espeak-ng voices (A, A, B, B, A) with pauses between
// them, as 16 kHz mono 16-bit PCM, and the time of each sentence.
struct TwoVoices {
  fs::path wav;
  std::vector<std::pair<double, double>> times;
  std::vector<std::string> texts;
};

TwoVoices make_two_voices(const fs::path& dir) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"en-us", "Thank you for coming in today."},
      {"en-us", "Tell me how the film started."},
      {"en-gb-scotland+f3", "It began with a letter from my sister."},
      {"en-gb-scotland+f3", "She had found our grandmother's diaries."},
      {"en-us", "And what did you do next?"}};
  TwoVoices out;
  std::vector<int16_t> all(8000, 0);  // half a second of silence first
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const fs::path raw = dir / ("line" + std::to_string(i) + ".wav");
    const fs::path pcm = dir / ("line" + std::to_string(i) + ".raw");
    auto spoken = run_process({"espeak-ng", "-v", lines[i].first, "-w", raw.string(), lines[i].second});
    if (spoken.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + spoken.err);
    auto converted = run_process({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                                  "-t", "raw", pcm.string()});
    if (converted.exit_code != 0) throw std::runtime_error("sox failed: " + converted.err);
    const std::string bytes = test::read_file(pcm);
    // Whole samples only; an odd trailing byte is dropped.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    const double start = all.size() / 16000.0;
    all.insert(all.end(), samples.begin(), samples.end());
    out.times.emplace_back(start, all.size() / 16000.0);
    out.texts.push_back(" " + lines[i].second);
    all.insert(all.end(), 12000, 0);  // 0.75 s pause
  }
  out.wav = dir / "interview.wav";
  write_wav16(out.wav, all);
  return out;
}

// The synthesized audio lives in a suite-wide TempDir. Each test gets its own folder holding a
// copy of interview.wav, the transcription path beside it, and a fresh embedder log.
class SpeakerDetectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    voices_ = new TwoVoices(make_two_voices(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete voices_;
    delete dir_;
  }

  // FailuresLeaveTheFileByteIdentical also calls this once per case, replacing folder_ and log_ so
  // every case starts from a fresh copy of the audio.
  void SetUp() override {
    folder_ = std::make_unique<test::TempDir>();
    fs::copy_file(voices_->wav, folder_->path() / "interview.wav");
    path_ = (folder_->path() / "interview.wav.transcription.json").string();
    log_ = std::make_shared<ScriptedEmbedder::Log>();
  }

  // The five spoken lines (ids 1-5), with `extra` records added.
  void write_transcription(const Json& extra = Json::array()) {
    Json segments = Json::array();
    for (std::size_t i = 0; i < voices_->times.size(); ++i)
      segments.push_back({{"id", i + 1},
                          {"start", voices_->times[i].first},
                          {"end", voices_->times[i].second},
                          {"text", voices_->texts[i]}});
    for (const auto& e : extra) segments.push_back(e);
    ASSERT_TRUE(write_json_file(
        path_, Json{{"name", "interview"}, {"audio_file_path", "interview.wav"}, {"segments", segments}}, 4));
    // Each test reads the file as it now is.
    Transcription::open(path_, true);
  }

  // Detection never sees CUDA here. Each load_embedder call builds a new ScriptedEmbedder from a
  // copy of the script, and all of them log into the fixture's log_. batch sets batch_lines: with
  // five lines and batch 2, the embed calls take 2, 2 and 1 lines.
  SpeakerDetectionOptions options(std::vector<std::vector<float>> script, int batch = 16) {
    SpeakerDetectionOptions o;
    o.cuda_available = [] { return false; };
    o.batch_lines = batch;
    // Copied into a local so the lambda captures the log itself rather than this.
    auto log = log_;
    o.load_embedder = [script, log](const std::string&, const std::string&, JobContext&, std::string*) {
      return std::make_unique<ScriptedEmbedder>(script, log);
    };
    return o;
  }

  // A zero-length meta record in the speaker category, the same shape the tests expect the
  // detector to write.
  static Json speaker(double at, long long n) {
    return {{"start", at}, {"end", at}, {"text", "Speaker " + std::to_string(n)}, {"meta", true}, {"category", "speaker"}};
  }

  // (start, text) of the speaker lines in the file, in order.
  std::vector<std::pair<double, std::string>> speakers_on_disk() const {
    std::vector<std::pair<double, std::string>> out;
    auto file = read_json_file(path_);
    if (!file) return out;
    for (const auto& s : (*file)["segments"])
      if (s.value("category", "") == "speaker") out.emplace_back(s["start"].get<double>(), s["text"].get<std::string>());
    return out;
  }
  double start(std::size_t line) const { return voices_->times[line].first; }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so they outlive every test in the
  // suite.
  static test::TempDir* dir_;
  static TwoVoices* voices_;
  std::unique_ptr<test::TempDir> folder_;
  std::string path_;
  std::shared_ptr<ScriptedEmbedder::Log> log_;
};
test::TempDir* SpeakerDetectionTest::dir_ = nullptr;
TwoVoices* SpeakerDetectionTest::voices_ = nullptr;

TEST_F(SpeakerDetectionTest, NumbersVoicesAndWritesASpeakerLineWhereTheVoiceChanges) {
  write_transcription();
  SpeakerDetector detector(options({kVoiceA, kVoiceA2, kVoiceB, kVoiceB, kVoiceA}, 2));
  FakeJobContext context;
  const Json item{{"transcription_file_path", path_}, {"device", "cpu"}};
  EXPECT_EQ(detector.speaker_detection(item, context), 3u);
  EXPECT_EQ(context.statuses.back(), "done");
  const std::vector<std::pair<double, std::string>> want = {
      {start(0), "Speaker 1"}, {start(2), "Speaker 2"}, {start(4), "Speaker 1"}};
  EXPECT_EQ(speakers_on_disk(), want);
  // Every line's own audio, in batches of two, and progress after each line.
  ASSERT_EQ(log_->stretch_sizes.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_NEAR(double(log_->stretch_sizes[i]), (voices_->times[i].second - start(i)) * 16000, 1.0);
  EXPECT_EQ(log_->batch_sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(context.progresses, (std::vector<int>{20, 40, 60, 80, 100}));
  // The spoken lines are kept as they were.
  auto file = read_json_file(path_);
  ASSERT_TRUE(file);
  // Five spoken lines plus three speaker lines.
  EXPECT_EQ((*file)["segments"].size(), 8u);
  EXPECT_EQ(Transcription::open(path_)->get_segment(1)->text(), voices_->texts[0]);
}

TEST_F(SpeakerDetectionTest, NewNumbersContinueAfterTheLargestExistingSpeaker) {
  // An earlier run left Speaker 1 and 2; a hand-named speaker does not count.
  // A whole-transcription run replaces all of them.
  write_transcription(Json::array({speaker(start(0), 1), speaker(start(2), 2),
                                   {{"start", 100.0}, {"end", 100.0}, {"text", "Speaker Anna"}, {"meta", true},
                                    {"category", "speaker"}}}));
  // The largest existing number is 2, so the voices detected now are numbered 3 and 4.
  SpeakerDetector detector(options({kVoiceA, kVoiceA, kVoiceB, kVoiceB, kVoiceA}));
  FakeJobContext context;
  EXPECT_EQ(detector.speaker_detection(Json{{"transcription_file_path", path_}}, context), 3u);
  const std::vector<std::pair<double, std::string>> want = {
      {start(0), "Speaker 3"}, {start(2), "Speaker 4"}, {start(4), "Speaker 3"}};
  EXPECT_EQ(speakers_on_disk(), want);
}

TEST_F(SpeakerDetectionTest, ASelectedStretchReplacesOnlyTheSpeakerLinesInsideIt) {
  write_transcription(Json::array({speaker(start(0), 1), speaker(start(2), 2), speaker(start(4), 1)}));
  SpeakerDetector detector(options({kVoiceB, kVoiceB}));
  FakeJobContext context;
  const Json item{{"transcription_file_path", path_},
                  {"time_intervals", Json::array({Json::array({start(2), voices_->times[3].second})})}};
  EXPECT_EQ(detector.speaker_detection(item, context), 1u);
  // Only lines 3 and 4 were embedded; the offset counts every existing speaker.
  EXPECT_EQ(log_->stretch_sizes.size(), 2u);
  const std::vector<std::pair<double, std::string>> want = {
      {start(0), "Speaker 1"}, {start(2), "Speaker 3"}, {start(4), "Speaker 1"}};
  EXPECT_EQ(speakers_on_disk(), want);
}

// With no spoken lines nothing is embedded (the script is empty). The logged interval 1-2 matches
// the times of the two meta records, and the file is not rewritten.
TEST_F(SpeakerDetectionTest, OnlyMetaLinesGiveNoSpeakersAndLeaveTheFileAlone) {
  Json segments = Json::array({speaker(1.0, 1), {{"start", 2.0}, {"end", 2.0}, {"text", "a note"}, {"meta", true},
                                                  {"category", "note"}}});
  ASSERT_TRUE(write_json_file(path_, Json{{"audio_file_path", "interview.wav"}, {"segments", segments}}, 4));
  Transcription::open(path_, true);
  const std::string before = test::read_file(path_);
  SpeakerDetector detector(options({}));
  FakeJobContext context;
  test::LogCapture logs;
  EXPECT_EQ(detector.speaker_detection(Json{{"transcription_file_path", path_}}, context), 0u);
  EXPECT_EQ(context.statuses.back(), "done");
  EXPECT_TRUE(logs.contains("No speakers detected for the selected time intervals: 1-2."));
  EXPECT_EQ(test::read_file(path_), before);
}

TEST_F(SpeakerDetectionTest, CancelMidWalkLeavesTheFileByteIdentical) {
  write_transcription(Json::array({speaker(start(0), 1)}));
  const std::string before = test::read_file(path_);
  SpeakerDetector detector(options({kVoiceA, kVoiceB, kVoiceB, kVoiceA, kVoiceA}, 1));
  FakeJobContext context;
  // Batch 1 sends one line per embed call. The second progress value sets cancel, so the detector
  // stops before the third line and returns without saving anything.
  context.cancel_after_progress = 2;
  EXPECT_FALSE(detector.speaker_detection(Json{{"transcription_file_path", path_}}, context));
  EXPECT_EQ(context.statuses.back(), "canceled");
  EXPECT_EQ(log_->stretch_sizes.size(), 2u);  // the walk stopped at the next line
  EXPECT_EQ(test::read_file(path_), before);
  EXPECT_FALSE(Transcription::open(path_)->is_dirty());
}

// Each case resets the fixture through SetUp and then breaks one step: decoding, the audio's
// presence, embedding, or model loading. Every case must end with status "failed", the listed log
// lines, and a file byte-identical to before.
TEST_F(SpeakerDetectionTest, FailuresLeaveTheFileByteIdentical) {
  struct Case {
    std::string name;
    std::function<void(SpeakerDetectionOptions&)> change;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"unreadable audio",
       [this](SpeakerDetectionOptions&) { test::write_file(folder_->path() / "interview.wav", "not audio at all"); },
       {"Falling back to 48000Hz for interview.wav due to audio format", "Unable to decode the audio of"}},
      {"missing audio", [this](SpeakerDetectionOptions&) { fs::remove(folder_->path() / "interview.wav"); },
       {"Unable to decode the audio of"}},
      {"embedding fails", [](SpeakerDetectionOptions& o) {
         // A one-vector script makes the embed call fail once the second line is embedded.
         o.load_embedder = [](const std::string&, const std::string&, JobContext&, std::string*) {
           return std::make_unique<ScriptedEmbedder>(std::vector<std::vector<float>>{kVoiceA},
                                                     std::make_shared<ScriptedEmbedder::Log>());
         };
       },
       {"Cannot embed the audio of the lines: the script ran out"}},
      {"model cannot be had", [](SpeakerDetectionOptions& o) {
         // An empty pointer with the error set is how a model that cannot be loaded is reported.
         o.load_embedder = [](const std::string&, const std::string&, JobContext&, std::string* error) {
           *error = "no such model";
           return std::unique_ptr<SpeakerEmbedder>();
         };
       },
       {"Cannot load the speaker-embedding model speechbrain/spkrec-ecapa-voxceleb: no such model"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write_transcription(Json::array({speaker(start(0), 1)}));
    const std::string before = test::read_file(path_);
    SpeakerDetectionOptions o = options({kVoiceA, kVoiceA, kVoiceB, kVoiceB, kVoiceA});
    // Clearing read_audio sends the broken and missing audio cases through actual decoding.
    o.read_audio = nullptr;  // the real decoder
    c.change(o);
    SpeakerDetector detector(o);
    FakeJobContext context;
    test::LogCapture logs;
    EXPECT_FALSE(detector.speaker_detection(Json{{"transcription_file_path", path_}}, context));
    EXPECT_EQ(context.statuses.back(), "failed");
    for (const auto& m : c.messages) EXPECT_TRUE(logs.contains(m)) << m;
    EXPECT_EQ(test::read_file(path_), before);
  }
}

// An empty segment list is refused with only a log line and an empty error string. A threshold
// given as a string, or a non-integer offset, sets error instead.
TEST_F(SpeakerDetectionTest, DetectionRefusesBadArguments) {
  SpeakerDetector detector(options({kVoiceA}));
  const Json one = Json::array({{{"start", 0.0}, {"end", 1.0}, {"text", "x"}}});
  struct Case {
    Json segments, threshold, offset;
    std::string error;
    std::string log;
  };
  const std::vector<Case> cases = {
      {Json::array(), Json(), Json(0), "", "Cannot detect speaker changes - No segments provided."},
      {one, Json("0.5"), Json(0), "threshold must be a float", ""},
      {one, Json(0.5), Json(1.5), "speaker_id_offset must be an integer", ""},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    std::string error;
    EXPECT_FALSE(detector.detect_speaker_changes(c.segments, voices_->wav.string(), c.threshold, "cpu", Json(),
                                                 c.offset, nullptr, nullptr, &error));
    EXPECT_EQ(error, c.error);
    if (!c.log.empty()) EXPECT_TRUE(logs.contains(c.log));
  }
}

TEST_F(SpeakerDetectionTest, StepByStepHandsOutRecordsVoicesAndTheOffsetNumbers) {
  Json segments = Json::array();
  for (std::size_t i = 0; i < voices_->times.size(); ++i)
    segments.push_back({{"start", voices_->times[i].first}, {"end", voices_->times[i].second}, {"text", "x"}});
  segments.push_back({{"start", 50.0}, {"text", "no end"}});
  SpeakerDetector detector(options({kVoiceA, kVoiceB, kVoiceA2, kVoiceB, kVoiceA}));
  std::vector<std::size_t> voice_counts;
  // Runs after each embedded line with the records so far; records[processed - 1] is the line just
  // handled, and returning true lets the walk go on.
  auto step = [&](const Json& records, const KnownVoices& voices, std::size_t processed) {
    EXPECT_TRUE(records[processed - 1].contains("speaker_id"));
    voice_counts.push_back(voices.size());
    return true;
  };
  auto result = detector.detect_speaker_changes(segments, voices_->wav.string(), Json(), std::nullopt, Json(), Json(10),
                                                step);
  ASSERT_TRUE(result);
  std::vector<long long> ids;
  for (const auto& s : result->segments) ids.push_back(s.value("speaker_id", -1LL));
  EXPECT_EQ(ids, (std::vector<long long>{11, 12, 11, 12, 11, -1}));
  EXPECT_EQ(voice_counts, (std::vector<std::size_t>{1, 2, 2, 2, 2}));
  // The known voices keep the last embedding stored for each number, in first-met order.
  ASSERT_EQ(result->voices.size(), 2u);
  EXPECT_EQ(result->voices[0].first, 1);
  EXPECT_EQ(result->voices[0].second, kVoiceA);
  EXPECT_EQ(result->voices[1].first, 2);
}

TEST(SpeakerRules, TheSameThresholdDecidesChangeAndMatchFromEitherSide) {
  const std::vector<float> a{1, 0}, b{0, 1}, half{1, 1};  // similarity of a and half: 0.7071...
  // s ≈ 0.7071 is the cosine similarity of a and half. A change needs the similarity below the
  // threshold and a match needs it above, so at exactly s neither holds.
  const double s = 1 / std::sqrt(2.0);
  struct Case {
    double threshold;
    bool changed;
    bool matches;
  };
  // At exactly the similarity: not a change, and not a match either.
  const std::vector<Case> cases = {{s - 1e-6, false, true}, {s, false, false}, {s + 1e-6, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    EXPECT_EQ(speaker_changed(&a, &half, c.threshold), c.changed);
    EXPECT_EQ(find_closest_speaker(half, KnownVoices{{4, b}, {7, a}}, c.threshold).has_value(), c.matches);
  }
  // With no previous voice there is nothing to change from.
  EXPECT_FALSE(speaker_changed(nullptr, &a, 0.3));
  // Both voices match equally, so the one listed first, number 2, wins.
  EXPECT_EQ(find_closest_speaker(a, KnownVoices{{2, a}, {1, a}}, 0.3), 2);  // the first met wins
  // "Speaker 12" sets the offset. "Speaker 3b" is not a plain number, and the 40 belongs to a
  // note, not a speaker line.
  EXPECT_EQ(speaker_number_offset(Json::array({{{"category", "speaker"}, {"text", "Speaker 12"}},
                                                {{"category", "speaker"}, {"text", "Speaker 3b"}},
                                                {{"category", "note"}, {"text", "Speaker 40"}}})),
            12);
}

TEST(SpeakerRules, DeviceChoiceFallsBackToTheCpuWithAWarning) {
  struct Case {
    bool cuda;
    std::optional<std::string> requested;
    std::string device;
    bool warned;
  };
  // With nothing requested, CUDA is used when present. Asking for cuda without it falls back to
  // cpu with a warning, and an unknown name such as gpu becomes cpu without one.
  const std::vector<Case> cases = {{false, std::nullopt, "cpu", false}, {true, std::nullopt, "cuda", false},
                                   {true, "cuda", "cuda", false},       {false, "cuda", "cpu", true},
                                   {true, "cpu", "cpu", false},         {true, "gpu", "cpu", false}};
  for (const auto& c : cases) {
    SpeakerDetectionOptions o;
    o.cuda_available = [cuda = c.cuda] { return cuda; };
    test::LogCapture logs;
    EXPECT_EQ(SpeakerDetector(o).select_device(c.requested), c.device);
    EXPECT_EQ(logs.contains("CUDA is not available for Speaker Changes Detection, switching to CPU"), c.warned);
  }
}

// The real runtime on the golden random model, as a queue item of the hub.
TEST_F(SpeakerDetectionTest, RunsAsAQueueItemOnTheGoldenModel) {
  // The existing Speaker 7 sets the offset, so new speakers start at 8.
  write_transcription(Json::array({speaker(0.1, 7)}));
  test::AppFixture fixture;
  auto hub_options = test::quick_hub_options([](ToolkitOps& hub) {
    SpeakerDetectionOptions o;
    o.model = (fs::path(VANTREL_SOURCE_DIR) / "tests/golden/ecapa-random").string();
    o.threads = 1;
    register_speaker_detection_task(hub, o);
  });
  ToolkitOps hub(fixture.app.get(), hub_options);
  ASSERT_TRUE(hub.is_queue_task_registered("speaker_detection"));
  auto id = hub.add_speaker_detection_to_queue("interview (Speaker Detection)", path_, Json::array(), "cpu", Json(0.3));
  ASSERT_TRUE(id);
  std::string status;
  // Polls for up to 600 × 50 ms = 30 s and stops only once the item has finished and left its
  // thread, so the file is read after the last write.
  for (int i = 0; i < 600; ++i) {
    status = hub.processing_queue().get_status(*id).value_or("");
    if ((status == "done" || status == "failed") && !hub.processing_queue().is_item_in_thread(*id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status, "done");
  auto file = read_json_file(path_);
  ASSERT_TRUE(file);
  auto reread = Transcription::open(path_, true);
  EXPECT_TRUE(reread->is_transcription_file());
  const auto speakers = speakers_on_disk();
  ASSERT_FALSE(speakers.empty());
  // The old Speaker 7 lay inside the whole transcription's span and was replaced.
  EXPECT_EQ(speakers.front(), std::make_pair(start(0), std::string("Speaker 8")));
  // Five spoken lines allow at most five speaker numbers, 8 to 12.
  const std::regex named("Speaker (8|9|10|11|12)");
  for (const auto& [at, text] : speakers) EXPECT_TRUE(std::regex_match(text, named)) << text;
  std::size_t spoken = 0;
  // Counts the non-meta records, so all five spoken lines must survive the rewrite.
  for (const auto& s : (*file)["segments"]) spoken += s.value("meta", false) ? 0 : 1;
  EXPECT_EQ(spoken, 5u);
}

}  // namespace
}  // namespace vantrel
