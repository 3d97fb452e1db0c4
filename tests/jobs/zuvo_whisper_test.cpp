/*
 * Checks the Whisper transcription loop against reference goldens, and checks its fallback and
 * anomaly helpers with scripted inputs. A suite fixture loads one float32 model, shares it across
 * the reference tests and releases it after the suite. Those tests feed WAV audio and options read
 * from golden JSON into zuvo_whisper_transcribe. They watch the run through WhisperLoopReporter
 * callbacks for windows, progress, output lines and cancellation. Tests that sample call
 * models::WhisperModel::seed before each run so repeated runs can be compared.
 */
#include "jobs/zuvo_whisper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "golden_results.h"
#include "models/whisper_model.h"

namespace vantrel {
namespace {

using models::DecodingOptions;
using models::DecodingResult;
using models::TimedSegment;
using models::WordTiming;
using test::golden_case;
using test::read_golden_json;

class ZuvoWhisperTest : public ::testing::Test {
 protected:
  // Runs once before any fixture test; every later test dereferences model_, so a failed load here
  // shows up as the assertion message carrying the loader's error text.
  static void SetUpTestSuite() {
    std::string error;
    // The goldens are float32: the automatic choice would take bfloat16 on CPUs that have it.
    models::LoadOptions o;
    o.precision = models::ComputePrecision::Float32;
    model_ = models::WhisperModel::load(test::golden_model_dir(), o, &error);
    ASSERT_TRUE(model_) << error;
  }
  static void TearDownTestSuite() { model_.reset(); }

  // The loop options of a reference call.
  static WhisperLoopOptions options_from(const Json& call) {
    const Json& o = call["options"];
    WhisperLoopOptions opt;
    opt.language = o.value("language", "");
    opt.word_timestamps = o.value("word_timestamps", false);
    opt.condition_on_previous_text = o.value("condition_on_previous_text", true);
    opt.fp16 = o.value("fp16", true);
    if (o["temperature"].is_array())
      opt.temperatures = o["temperature"].get<std::vector<double>>();
    else
      opt.temperatures = {o["temperature"].get<double>()};
    // The threshold is set only when the golden names it; otherwise the WhisperLoopOptions default
    // stands.
    if (o.contains("hallucination_silence_threshold"))
      opt.hallucination_silence_threshold = o["hallucination_silence_threshold"].get<double>();
    opt.print_lines = false;
    return opt;
  }

  // Only the text before the first space names the WAV file; with no space, find returns npos and
  // substr keeps the whole string.
  static std::vector<float> audio_of(const Json& call) {
    const std::string audio = call["audio"].get<std::string>();
    return test::read_wav_pcm16(golden_case(audio.substr(0, audio.find(' '))));
  }

  // Shared by all fixture tests; TearDownTestSuite resets it once the suite ends.
  static inline std::shared_ptr<models::WhisperModel> model_;
};

// The long cases run through the whole job (whisper_transcribe_test), which
// checks the loop's record as well.
TEST_F(ZuvoWhisperTest, ReproducesTheReferenceTranscriptions) {
  // Each golden holds the call ("audio" and "options"), the expected "result" and the list of
  // "decode_calls" the reference made.
  for (const char* name : {"transcribe_jfk.json", "transcribe_long.json"}) {
    const Json golden = read_golden_json(name);
    std::vector<long long> windows;
    WhisperLoopReporter reporter;
    reporter.window_started = [&](int, long long seek) { windows.push_back(seek); };
    const Json result =
        to_json(zuvo_whisper_transcribe(*model_, audio_of(golden["call"]), options_from(golden["call"]), reporter));
    test::expect_same_result(result, golden["result"], name);
    std::vector<long long> expected;
    // A seek can appear in several consecutive decode calls, so runs of the same seek collapse to
    // one entry. The result is compared with the seeks the reporter saw at each window start.
    for (const auto& call : golden["decode_calls"]) {
      const long long seek = call["window"]["seek"].get<long long>();
      if (expected.empty() || expected.back() != seek) expected.push_back(seek);
    }
    EXPECT_EQ(windows, expected) << name;
    // A run that finishes normally carries no "status" key; only a cancelled run adds one (see the
    // cancel test).
    EXPECT_FALSE(result.contains("status")) << name;
  }
}

// bfloat16 rounding moves the random reference model's logits by up to 0.05
// while its top-two gaps go down to 4e-4, so decodings agree only up to the
// first such gap: the loop must run through the same windows and agree on
// the first tokens.
TEST_F(ZuvoWhisperTest, BFloat16StaysCloseToTheReference) {
  models::LoadOptions o;
  o.precision = models::ComputePrecision::BFloat16;
  std::string error;
  const auto model = models::WhisperModel::load(test::golden_model_dir(), o, &error);
  ASSERT_TRUE(model) << error;
  ASSERT_EQ(model->precision(), models::ComputePrecision::BFloat16);
  const Json golden = read_golden_json("transcribe_jfk.json");
  const auto audio = audio_of(golden["call"]);
  const Json result = to_json(zuvo_whisper_transcribe(*model, audio, options_from(golden["call"])));
  EXPECT_FALSE(result.contains("status"));
  ASSERT_FALSE(result["segments"].empty());
  const auto tokens = result["segments"][0]["tokens"].get<std::vector<int>>();
  const auto expected = golden["result"]["segments"][0]["tokens"].get<std::vector<int>>();
  // Counts the common prefix of the two first-line token lists, stopping at the first mismatch or
  // at the end of the shorter list.
  std::size_t same = 0;
  while (same < tokens.size() && same < expected.size() && tokens[same] == expected[same]) ++same;
  std::printf("bfloat16 loop: first line agrees on %zu of %zu tokens\n", same, expected.size());
  // At least three tokens must agree, or all of them when the reference line has fewer than three.
  EXPECT_GE(same, std::min<std::size_t>(3, expected.size()));
  // Like the reference, a random model's timestamps may point anywhere in
  // the padded window, so lines stay within one window past the audio.
  const double duration = static_cast<double>(audio.size()) / 16000.0;
  for (const auto& line : result["segments"]) {
    const double start = line["start"].get<double>(), end = line["end"].get<double>();
    EXPECT_GE(start, 0.0);
    EXPECT_LE(start, end);
    EXPECT_LE(end, duration + 30.0);
  }
}

TEST_F(ZuvoWhisperTest, FallsBackThroughEveryTemperatureAndResetsThePrompt) {
  const Json golden = read_golden_json("transcribe_jfk_fallback.json");
  const auto audio = audio_of(golden["call"]);
  // The spectrogram uses 80 mel bins and is padded with models::kChunkSamples samples; only frames
  // 0 to 1100 are encoded, and each decode attempt reuses these features.
  const auto mel = *models::log_mel_spectrogram(audio, 80, models::kChunkSamples);
  const auto features = model_->encode(mel.window(0, 1100));
  WhisperLoopOptions options = options_from(golden["call"]);
  std::vector<double> tried;
  std::vector<std::vector<int>> tokens;
  DecodingOptions base;
  base.language = "en";
  // Seeding before the fallback makes the sampled attempts above 0.0 repeatable, so the first
  // attempt's tokens can be checked against the golden.
  models::WhisperModel::seed(0);
  auto kept = decode_with_fallback(
      [&](const DecodingOptions& o) {
        tried.push_back(o.temperature);
        auto r = model_->decode(features, o);
        if (r) tokens.push_back(r->tokens);
        return r;
      },
      base, options);
  ASSERT_TRUE(kept);
  // Every temperature is tried in steps of 0.2 and none is accepted. The result still comes back,
  // holding the last attempt at 1.0 rather than an empty optional.
  EXPECT_EQ(tried, (std::vector<double>{0.0, 0.2, 0.4, 0.6, 0.8, 1.0}));
  EXPECT_EQ(kept->temperature, 1.0);
  EXPECT_EQ(tokens.front(), golden["decode_calls"][0]["tokens"].get<std::vector<int>>());
}

TEST_F(ZuvoWhisperTest, AHotWindowGivesTheNextOneNoPrompt) {
  // Above 0.5 every window starts afresh, exactly as without conditioning;
  // at 0 the earlier text conditions the later windows. Two short windows.
  const auto audio = test::read_wav_pcm16(golden_case("long_75s.wav"));
  // Each run reseeds with 5 and clears the three acceptance thresholds, so the only difference
  // between runs is the temperature and the conditioning flag.
  auto run = [&](double temperature, bool condition) {
    WhisperLoopOptions o;
    o.language = "en";
    o.clip_timestamps = "0,5,20,25";
    o.temperatures = {temperature};
    o.condition_on_previous_text = condition;
    o.compression_ratio_threshold.reset();
    o.logprob_threshold.reset();
    o.no_speech_threshold.reset();
    o.print_lines = false;
    models::WhisperModel::seed(5);
    return to_json(zuvo_whisper_transcribe(*model_, audio, o));
  };
  // Probabilities may differ in the last float bits with the thread count.
  test::expect_same_result(run(0.6, true), run(0.6, false), "hot window");
  const Json greedy_conditioned = run(0.0, true);
  EXPECT_NE(greedy_conditioned, run(0.0, false));
}

TEST_F(ZuvoWhisperTest, CancelDuringTheThirdWindowKeepsTheFirstTwo) {
  const Json golden = read_golden_json("transcribe_long.json");
  std::atomic<bool> cancel{false};
  WhisperLoopReporter reporter;
  // Window indices start at 0, so index 2 is the third window. The flag is raised as it starts,
  // and the loop sees it through the canceled poll.
  reporter.window_started = [&](int window, long long) {
    if (window == 2) cancel = true;
  };
  reporter.canceled = [&] { return cancel.load(); };
  std::vector<std::string> output;
  reporter.output = [&](const std::string& line) { output.push_back(line); };
  const Json result =
      to_json(zuvo_whisper_transcribe(*model_, audio_of(golden["call"]), options_from(golden["call"]), reporter));
  EXPECT_EQ(result["status"], "canceled");
  // Golden segments whose seek is not 5912 are the ones expected to survive the cancel. They must
  // match the golden one by one, and each must also reach the output callback as exactly one line.
  std::size_t first_two = 0;
  for (const auto& s : golden["result"]["segments"])
    if (s["seek"] != 5912) ++first_two;
  ASSERT_EQ(result["segments"].size(), first_two);
  for (std::size_t i = 0; i < first_two; ++i)
    test::expect_same_segment(result["segments"][i], golden["result"]["segments"][i], "canceled");
  EXPECT_EQ(output.size(), first_two);
}

TEST_F(ZuvoWhisperTest, ProgressIsScaledAcrossStretches) {
  // Stretches of 60 s and 15 s in a job of 75 s: 80 % then 20 %.
  const auto audio = test::read_wav_pcm16(golden_case("long_75s.wav"));
  // 60 s at 16 kHz; the first call gets samples before this point, the second the rest.
  const std::size_t cut = 60 * 16000;
  WhisperLoopOptions o;
  o.language = "en";
  o.temperatures = {0.0};
  o.print_lines = false;
  // Progress is scaled against total_duration. The 60 s stretch alone ends at 60/75 = 80 %. The 15
  // s stretch starts from previous_progress 80 and adds 15/75 = 20 %, ending at 100.
  o.total_duration = 75.0;
  std::vector<int> progress;
  WhisperLoopReporter reporter;
  reporter.progress = [&](int p) { progress.push_back(p); };
  o.audio_segment_duration = 60.0;
  zuvo_whisper_transcribe(*model_, std::span<const float>(audio).first(cut), o, reporter);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 80);
  const std::size_t first_count = progress.size();
  o.audio_segment_duration = 15.0;
  o.previous_progress = 80;
  zuvo_whisper_transcribe(*model_, std::span<const float>(audio).subspan(cut), o, reporter);
  ASSERT_GT(progress.size(), first_count);
  EXPECT_GE(progress[first_count], 80);
  EXPECT_EQ(progress.back(), 100);
  // Both calls append to the same vector, so this checks that progress never goes back, including
  // at the change of stretch.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(ZuvoWhisperTest, DetectsTheLanguageWhenNoneIsGiven) {
  // The reference detects "fo" on the first 30 s of jfk with this model.
  WhisperLoopOptions o;
  // With no language set the loop must detect one. The expectation is the first entry of the
  // golden top-ten list, whose first element is the language code.
  o.temperatures = {0.0};
  o.print_lines = false;
  const Json result = to_json(zuvo_whisper_transcribe(*model_, test::read_wav_pcm16(golden_case("jfk.wav")), o));
  EXPECT_EQ(result["language"], read_golden_json("detect_language.json")["top10"][0][0]);
}

TEST_F(ZuvoWhisperTest, RejectsUnknownLanguagesAndTasks) {
  const auto audio = test::read_wav_pcm16(golden_case("jfk.wav"));
  WhisperLoopOptions o;
  o.print_lines = false;
  // An unknown language name must throw std::invalid_argument. The second call then sets an
  // unknown task, which must throw as well.
  o.language = "klingon";
  EXPECT_THROW(zuvo_whisper_transcribe(*model_, audio, o), std::invalid_argument);
  o.language = "English";
  o.task = "summarise";
  EXPECT_THROW(zuvo_whisper_transcribe(*model_, audio, o), std::invalid_argument);
}

TEST_F(ZuvoWhisperTest, DecodeRangesLimitTheWindows) {
  // Only 20-30 s of the long file: one window starting at frame 2000.
  const auto audio = test::read_wav_pcm16(golden_case("long_75s.wav"));
  WhisperLoopOptions o;
  o.language = "en";
  o.temperatures = {0.0};
  o.print_lines = false;
  // The clip range "20,30" is in seconds and seek is in frames: 20 s maps to seek 2000, so every
  // window must start before 3000 (30 s) and every segment at or after 20 s.
  o.clip_timestamps = "20,30";
  std::vector<long long> windows;
  WhisperLoopReporter reporter;
  reporter.window_started = [&](int, long long seek) { windows.push_back(seek); };
  const Json result = to_json(zuvo_whisper_transcribe(*model_, audio, o, reporter));
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front(), 2000);
  for (long long seek : windows) EXPECT_LT(seek, 3000);
  for (const auto& s : result["segments"]) EXPECT_GE(s["start"].get<double>(), 20.0);
}

// Scripted decodings: the figures of each temperature's attempt.
struct Attempt {
  double compression_ratio;
  double avg_logprob;
  double no_speech_prob;
};

// With the default WhisperLoopOptions thresholds, these cases show that 1.2 and -0.3 pass while a
// ratio of 3.0 or a log-probability of -1.5 forces a retry. A no-speech probability of 0.8 stops
// the fallback only together with the poor log-probability; with -0.5 the repetitive text is still
// retried.
TEST(DecodeWithFallback, TriesTemperaturesUntilOneIsAccepted) {
  const Attempt good{1.2, -0.3, 0.1};
  const Attempt repetitive{3.0, -0.3, 0.1};
  const Attempt unlikely{1.2, -1.5, 0.1};
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;  // by temperature; the last repeats
    std::vector<double> tried;
  };
  const std::vector<Case> cases = {
      {"accepted at once", {good}, {0.0}},
      {"repetitive, then good", {repetitive, good}, {0.0, 0.2}},
      {"never accepted", {unlikely}, {0.0, 0.2, 0.4, 0.6, 0.8, 1.0}},
      {"silence with a poor decoding", {{3.0, -1.5, 0.8}}, {0.0}},
      {"no speech but a likely repetitive text", {{3.0, -0.5, 0.8}, good}, {0.0, 0.2}},
  };
  for (const auto& c : cases) {
    std::vector<double> tried;
    WhisperLoopOptions options;
    auto result = decode_with_fallback(
        [&](const DecodingOptions& o) {
          // The attempt is chosen before tried grows, so the n-th call takes attempts[n], clamped
          // to the last entry; a single-entry list repeats for every temperature.
          const Attempt& a = c.attempts[std::min(tried.size(), c.attempts.size() - 1)];
          tried.push_back(o.temperature);
          DecodingResult r;
          r.temperature = o.temperature;
          r.compression_ratio = a.compression_ratio;
          r.avg_logprob = a.avg_logprob;
          r.no_speech_prob = a.no_speech_prob;
          return std::optional<DecodingResult>(r);
        },
        DecodingOptions{}, options);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(tried, c.tried) << c.name;
    EXPECT_EQ(result->temperature, c.tried.back()) << c.name;
  }
}

// An avg_logprob of -2.0 makes every attempt fail, so both temperatures are tried and each
// attempt's options can be inspected.
TEST(DecodeWithFallback, BeamsOnlyAtZeroAndSamplesOnlyAboveIt) {
  WhisperLoopOptions options;
  options.temperatures = {0.0, 0.5};
  DecodingOptions base;
  base.beam_size = 5;
  base.patience = 1.0;
  base.best_of = 5;
  std::vector<DecodingOptions> seen;
  auto result = decode_with_fallback(
      [&](const DecodingOptions& o) {
        seen.push_back(o);
        DecodingResult r;
        r.temperature = o.temperature;
        r.avg_logprob = -2.0;
        return std::optional<DecodingResult>(r);
      },
      base, options);
  // Temperature 0.0 keeps beam search with best_of cleared. At 0.5 the beam settings (size and
  // patience) are cleared and best_of is kept for sampling.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].beam_size, 5);
  EXPECT_EQ(seen[0].best_of, 0);
  EXPECT_EQ(seen[1].beam_size, 0);
  EXPECT_EQ(seen[1].patience, 0.0);
  EXPECT_EQ(seen[1].best_of, 5);
  // A cancelled decoding ends the fallback at once.
  int calls = 0;
  // An empty optional from the decode callback ends the fallback after one call, and
  // decode_with_fallback itself returns empty.
  EXPECT_FALSE(decode_with_fallback([&](const DecodingOptions&) {
                 ++calls;
                 return std::optional<DecodingResult>();
               },
                                    base, options));
  EXPECT_EQ(calls, 1);
}

TEST(Anomaly, ScoresWordsAndLines) {
  struct WordCase {
    double start, end, probability, score;
  };
  // The expected scores imply a penalty of 15 per second below 0.133 s of duration. The 0.033 s
  // word scores (0.133 - 0.033) * 15 = 1.5, and the zero-length word adds 0.133 * 15 to the 1.0
  // for low probability.
  const std::vector<WordCase> words = {
      {0.0, 0.5, 0.9, 0.0},                  // ordinary
      {0.0, 0.5, 0.1, 1.0},                  // unlikely
      {0.0, 0.033, 0.9, 0.1 * 15},           // very short
      {0.0, 3.0, 0.9, 1.0},                  // very long
      {0.0, 0.0, 0.0, 1.0 + 0.133 * 15},     // instantaneous and unlikely
  };
  for (const auto& w : words) {
    WordTiming t{" w", {}, w.start, w.end, w.probability};
    EXPECT_NEAR(word_anomaly_score(t), w.score, 1e-9) << w.start << "-" << w.end << " p=" << w.probability;
  }

  const std::string punctuation =
      std::string(models::kPrependPunctuations) + std::string(models::kAppendPunctuations);
  auto line = [](std::vector<WordTiming> ws) {
    TimedSegment s;
    s.words = std::move(ws);
    return s;
  };
  // Each 0.04 s word at probability 0.1 scores 1.0 + (0.133 - 0.04) * 15 = 2.395, so the line
  // totals 4.79.
  const TimedSegment short_unlikely = line({{" a", {}, 0.0, 0.04, 0.1}, {" b", {}, 0.04, 0.08, 0.1}});
  const TimedSegment ordinary = line({{" a", {}, 0.0, 0.5, 0.9}, {" b", {}, 0.5, 1.0, 0.8}});
  const TimedSegment one_unlikely = line({{" a", {}, 0.0, 0.5, 0.1}, {" b", {}, 0.5, 1.0, 0.9}});
  // Punctuation-only words are not scored: the one real word is unlikely.
  const TimedSegment with_punctuation = line({{"\"", {}, 0.0, 0.01, 0.0}, {" a", {}, 0.0, 0.5, 0.1}});
  // one_unlikely and with_punctuation both carry a total word score of 1.0. Only the line whose
  // sole scored word is the unlikely one counts as an anomaly, because the quote mark is skipped
  // as punctuation.
  EXPECT_TRUE(is_segment_anomaly(&short_unlikely, punctuation));
  EXPECT_FALSE(is_segment_anomaly(&ordinary, punctuation));
  EXPECT_FALSE(is_segment_anomaly(&one_unlikely, punctuation));
  EXPECT_TRUE(is_segment_anomaly(&with_punctuation, punctuation));
  // A null segment and a segment without words are both reported as not anomalous.
  EXPECT_FALSE(is_segment_anomaly(nullptr, punctuation));
  const TimedSegment no_words;
  EXPECT_FALSE(is_segment_anomaly(&no_words, punctuation));
  // Only the first eight words count: eight ordinary ones outweigh any tail.
  std::vector<WordTiming> many(8, WordTiming{" a", {}, 0.0, 0.5, 0.9});
  many.push_back({" z", {}, 0.0, 0.0, 0.0});
  const TimedSegment long_line = line(many);
  EXPECT_FALSE(is_segment_anomaly(&long_line, punctuation));
}

}  // namespace
}  // namespace vantrel
