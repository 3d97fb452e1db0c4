/*
 * Checks model loading, the encoder, the decoder's logits, language detection, greedy, beam and
 * sampled decoding, alignment and word timestamps against golden outputs of a reference run, then
 * the bfloat16 path and the precision settings. The fixture loads one float32 model and, once per
 * suite, builds the padded log-mel of the clip and two encodings from it; the fixture tests read
 * these shared statics, which TearDownTestSuite frees. Loader tests build temporary folders from
 * symlinks to the golden files with one file replaced or missing and require a single readable
 * error. The bfloat16 test uses tolerances chosen by CPU support and bounds token disagreement
 * with gaps replayed from float32 logits.
 */
#include "models/whisper_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "golden.h"
#include "models/decoder_kernels.h"

namespace vantrel::models {
namespace {

using test::golden_case;
using test::max_abs_diff;
using test::read_golden_json;
using test::read_npy;

// The reference ran in float32; exact token agreement needs the same.
LoadOptions float32() {
  LoadOptions o;
  o.precision = ComputePrecision::Float32;
  return o;
}

// A golden case's decoding options.
DecodingOptions options_from_json(const Json& o) {
  DecodingOptions opt;
  // A language that is null, missing or not a string is left empty; the other keys fall back to
  // the defaults written here, and prompt is set only when present.
  opt.language = o.value("language", Json()).is_string() ? o["language"].get<std::string>() : "";
  opt.task = o.value("task", "transcribe");
  opt.temperature = o.value("temperature", 0.0);
  opt.without_timestamps = o.value("without_timestamps", false);
  if (o.contains("prompt")) opt.prompt = o["prompt"].get<std::string>();
  // beam_size is 0 when the case names none.
  opt.beam_size = o.value("beam_size", 0);
  return opt;
}

// Tolerances of the float32 path against the reference outputs.
constexpr double kTensorTol = 1e-4;
constexpr double kProbTol = 1e-5;
constexpr double kAvgLogprobTol = 1e-4;
constexpr double kSumLogprobTol = 1e-3;
constexpr double kTimeTol = 1e-6;

class WhisperModelTest : public ::testing::Test {
 protected:
  // Runs once before the suite; the order matters, since both encodings need model_ and both views
  // are cut from padded_mel_.
  static void SetUpTestSuite() {
    std::string error;
    model_ = WhisperModel::load(test::golden_model_dir(), float32(), &error);
    ASSERT_TRUE(model_) << error;
    const auto audio = test::read_wav_pcm16(golden_case("jfk.wav"));
    padded_mel_ = new MelSpectrogram(*log_mel_spectrogram(audio, 80, kChunkSamples));
    // What language detection sees (the padding's log-mel after the audio)
    // and what the decoder sees (zero-filled after the audio).
    first_ = new AudioFeatures(model_->encode(pad_or_trim(*padded_mel_)));
    // segment_ takes the first 1100 frames, the clip's own length, zero-filled to the window
    // width.
    segment_ = new AudioFeatures(model_->encode(padded_mel_->window(0, 1100)));
  }
  // The features are deleted before model_ is released.
  static void TearDownTestSuite() {
    delete padded_mel_;
    delete first_;
    delete segment_;
    model_.reset();
  }

  static DecodingOptions options_from(const Json& o) { return options_from_json(o); }

  // Tokens, text and language must match exactly, the log-probabilities and no-speech probability
  // within the tolerances above, the compression ratio as an exact double, and temperature must be
  // 0.0; each failure is tagged with the case name.
  static void expect_result(const Json& c, const DecodingResult& r) {
    const std::string name = c["name"].get<std::string>();
    EXPECT_EQ(r.tokens, c["tokens"].get<std::vector<int>>()) << name;
    EXPECT_EQ(r.text, c["text"].get<std::string>()) << name;
    EXPECT_EQ(r.language, c["language"].get<std::string>()) << name;
    EXPECT_NEAR(r.avg_logprob, c["avg_logprob"].get<double>(), kAvgLogprobTol) << name;
    EXPECT_NEAR(r.sum_logprob, c["sum_logprob"].get<double>(), kSumLogprobTol) << name;
    EXPECT_NEAR(r.no_speech_prob, c["no_speech_prob"].get<double>(), kProbTol) << name;
    EXPECT_DOUBLE_EQ(r.compression_ratio, c["compression_ratio"].get<double>()) << name;
    EXPECT_EQ(r.temperature, 0.0);
  }

  // Shared by every fixture test: set in SetUpTestSuite and released in TearDownTestSuite.
  static std::shared_ptr<WhisperModel> model_;
  static MelSpectrogram* padded_mel_;
  static AudioFeatures* first_;
  static AudioFeatures* segment_;
};

std::shared_ptr<WhisperModel> WhisperModelTest::model_;
MelSpectrogram* WhisperModelTest::padded_mel_;
AudioFeatures* WhisperModelTest::first_;
AudioFeatures* WhisperModelTest::segment_;

TEST_F(WhisperModelTest, DimensionsAndProperties) {
  // The golden model is tiny in width and depth (64-wide audio state, 2 text layers) but keeps
  // 1500 audio positions and the 51865-token vocabulary.
  const WhisperDims& d = model_->dims();
  EXPECT_EQ(d.n_mels, 80);
  EXPECT_EQ(d.n_audio_ctx, 1500);
  EXPECT_EQ(d.n_audio_state, 64);
  EXPECT_EQ(d.n_text_layer, 2);
  EXPECT_EQ(d.n_vocab, 51865);
  EXPECT_TRUE(model_->is_multilingual());
  EXPECT_EQ(model_->num_languages(), 99);
  EXPECT_EQ(model_->device(), "cpu");
  // alignment_heads must be exactly these two pairs in this order.
  EXPECT_EQ(model_->alignment_heads(), (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
}

TEST_F(WhisperModelTest, EncoderMatchesReference) {
  struct Case {
    const AudioFeatures* features;
    std::string file;
  };
  // first_ and segment_ are each compared with their own reference array.
  for (const Case& c : {Case{first_, "encoder_out_jfk.npy"}, Case{segment_, "encoder_out_jfk_segment.npy"}})
    EXPECT_LT(max_abs_diff(c.features->to_vector(), read_npy(golden_case(c.file)).values), kTensorTol) << c.file;
}

TEST_F(WhisperModelTest, LogitsMatchReference) {
  const std::size_t v = 51865;
  // logits returns one row of 51865 values per input token, flattened, so three tokens give 3 * v
  // values and the last row follows the final token.
  const auto three = model_->logits({50258, 50259, 50359}, *first_);
  const auto four = model_->logits({50258, 50259, 50359, 50363}, *first_);
  ASSERT_EQ(three.size(), 3 * v);
  ASSERT_EQ(four.size(), 4 * v);
  EXPECT_LT(max_abs_diff({three.end() - v, three.end()}, read_npy(golden_case("logits_first_step.npy")).values),
            kTensorTol);
  EXPECT_LT(max_abs_diff({four.end() - v, four.end()},
                         read_npy(golden_case("logits_first_step_notimestamps.npy")).values),
            kTensorTol);
  // The four-token call is also compared at every position, not only the last.
  EXPECT_LT(max_abs_diff(four, read_npy(golden_case("logits_sot_notimestamps_all_positions.npy")).values),
            kTensorTol);
}

TEST_F(WhisperModelTest, DetectsLanguageLikeReference) {
  const Json expected = read_golden_json("detect_language.json");
  const LanguageDetection d = model_->detect_language(*first_);
  EXPECT_EQ(d.language, expected["language"].get<std::string>());
  ASSERT_EQ(d.probabilities.size(), 99u);
  // Lookups go through a map keyed by name; a name missing from d reads as 0 and fails its check.
  std::map<std::string, double> probs(d.probabilities.begin(), d.probabilities.end());
  for (const auto& pair : expected["all_probs_sorted"])
    EXPECT_NEAR(probs[pair[0].get<std::string>()], pair[1].get<double>(), kProbTol) << pair[0];
}

TEST_F(WhisperModelTest, GreedyDecodingMatchesReference) {
  for (const Json& c : read_golden_json("decode_greedy.json")["cases"]) {
    // Every greedy case decodes the same segment_ features, only the options change.
    const auto r = model_->decode(*segment_, options_from(c["options"]));
    ASSERT_TRUE(r) << c["name"];
    expect_result(c, *r);
  }
}

TEST_F(WhisperModelTest, BeamSearchMatchesReference) {
  for (const Json& c : read_golden_json("decode_beam.json")["cases"]) {
    const auto r = model_->decode(*segment_, options_from(c["options"]));
    ASSERT_TRUE(r) << c["name"];
    expect_result(c, *r);
  }
}

TEST_F(WhisperModelTest, DecodeRejectsUnknownLanguageAndHonoursCancel) {
  DecodingOptions opt;
  opt.language = "klingon";
  // An unknown language name makes decode return no result.
  EXPECT_FALSE(model_->decode(*segment_, opt));
  // The full name is accepted, since decode goes on to poll the callback; it returns true on the
  // third poll and decode stops there without a result, so calls ends at exactly 3.
  opt.language = "English";
  int calls = 0;
  EXPECT_FALSE(model_->decode(*segment_, opt, [&] { return ++calls >= 3; }));
  EXPECT_EQ(calls, 3);
  // Default-constructed features are refused.
  EXPECT_FALSE(model_->decode(AudioFeatures(), opt));
}

TEST_F(WhisperModelTest, RejectsInputsThatDoNotFit) {
  MelSpectrogram wrong;
  wrong.n_mels = 128;
  wrong.n_frames = 3000;
  // 128 bands against a model of 80 give an empty encoding rather than a result.
  wrong.data.assign(128 * 3000, 0.0f);
  EXPECT_TRUE(model_->encode(wrong).empty());
  // 60000 lies past the 51865-token vocabulary and 449 tokens exceed the 448-position text
  // context, so both calls return empty logits.
  EXPECT_TRUE(model_->logits({50258, 60000}, *segment_).empty());
  EXPECT_TRUE(model_->logits(std::vector<int>(449, 50258), *segment_).empty());
  EXPECT_TRUE(model_->find_alignment({50364}, *segment_, 1100, "en").empty());
  // Features belong to the model that made them.
  const auto other = WhisperModel::load(test::golden_model_dir(), float32());
  ASSERT_TRUE(other);
  DecodingOptions opt;
  opt.language = "en";
  EXPECT_FALSE(other->decode(*segment_, opt));
  EXPECT_TRUE(other->detect_language(*segment_).probabilities.empty());
}

TEST_F(WhisperModelTest, SamplingIsReproducibleWithASeed) {
  DecodingOptions opt;
  opt.language = "en";
  opt.temperature = 1.0;
  opt.best_of = 3;
  opt.sample_len = 20;
  // Reseeding with the same value before each decode makes both sampled runs at temperature 1.0
  // with three candidates draw the same tokens.
  WhisperModel::seed(7);
  const auto a = model_->decode(*segment_, opt);
  WhisperModel::seed(7);
  const auto b = model_->decode(*segment_, opt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tokens, b->tokens);
  // sample_len 20 caps the tokens returned.
  EXPECT_LE(a->tokens.size(), 20u);
  EXPECT_EQ(a->temperature, 1.0);
}

// Lines of a window cut at consecutive timestamps (the tail after the last
// pair is dropped unless the output ends in a single timestamp).
std::vector<TimedSegment> cut_segments(const std::vector<int>& tokens, double time_offset) {
  // Tokens at or above tb are treated as timestamps; a timestamp's time is time_offset plus 0.02 s
  // per step above tb.
  const int tb = 50364;
  std::vector<TimedSegment> out;
  // True when the output ends with a non-timestamp followed by one timestamp, so a final line is
  // closed at the end.
  const bool single_ending =
      tokens.size() >= 2 && tokens[tokens.size() - 2] < tb && tokens.back() >= tb;
  std::vector<std::size_t> slices;
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (tokens[i - 1] >= tb && tokens[i] >= tb) slices.push_back(i);
  if (single_ending) slices.push_back(tokens.size());
  std::size_t last = 0;
  for (std::size_t s : slices) {
    TimedSegment seg;
    seg.tokens.assign(tokens.begin() + last, tokens.begin() + s);
    // Each slice runs from the previous cut to this one, so it is never empty; its first and last
    // tokens give the start and end.
    seg.start = time_offset + (seg.tokens.front() - tb) * 0.02;
    seg.end = time_offset + (seg.tokens.back() - tb) * 0.02;
    out.push_back(seg);
    last = s;
  }
  return out;
}

TEST_F(WhisperModelTest, AlignmentMatrixAndPathMatchReference) {
  const Json j = read_golden_json("transcribe_jfk.json");
  std::vector<int> text;
  // Joins the tokens below 50257 of every line from the first decode call into one sequence.
  for (const auto& seg : cut_segments(j["decode_calls"][0]["tokens"].get<std::vector<int>>(), 0.0))
    for (int t : seg.tokens)
      if (t < 50257) text.push_back(t);
  std::vector<double> cost;
  // Passing &cost also returns the matrix find_alignment aligns on, compared here with the 10 by
  // 550 reference.
  const auto words = model_->find_alignment(text, *segment_, 1100, "en", {}, &cost);
  const auto expected = read_npy(golden_case("dtw_input_jfk_window0.npy"));
  ASSERT_EQ(expected.shape, (std::vector<std::size_t>{10, 550}));
  ASSERT_EQ(cost.size(), expected.size());
  double diff = 0;
  for (std::size_t i = 0; i < cost.size(); ++i) diff = std::max(diff, std::abs(cost[i] - expected.values[i]));
  EXPECT_LT(diff, kTensorTol);
  // The path is computed from the reference matrix, not from cost, so it checks
  // dynamic_time_warping on its own.
  const WarpingPath path = dynamic_time_warping(expected.values, 10, 550);
  EXPECT_EQ(path.text_indices, j["dtw_first_call"]["text_indices"].get<std::vector<int>>());
  EXPECT_EQ(path.time_indices, j["dtw_first_call"]["time_indices"].get<std::vector<int>>());
  EXPECT_FALSE(words.empty());
}

TEST_F(WhisperModelTest, WordTimestampsMatchReference) {
  const Json j = read_golden_json("transcribe_jfk.json");
  const Json& segments = j["result"]["segments"];
  double last_speech = 0.0;
  std::size_t checked = 0;
  // The golden transcription made two decode calls; each is replayed with its own window.
  for (int call = 0; call < 2; ++call) {
    const Json& dc = j["decode_calls"][call];
    const int seek = dc["window"]["seek"].get<int>();
    const int size = dc["window"]["segment_size"].get<int>();
    // Converts seek to seconds as seek * 160 / 16000; for example seek 1100 gives 11.0 s.
    const double offset = seek * 160.0 / 16000.0;
    auto lines = cut_segments(dc["tokens"].get<std::vector<int>>(), offset);
    // The first call reuses segment_; later calls encode their window of the padded mel at their
    // seek and size.
    const AudioFeatures features = call == 0 ? *segment_ : model_->encode(padded_mel_->window(seek, size));
    // last_speech is passed by reference and carried from the first call into the second; after
    // both it must be 10.98.
    model_->add_word_timestamps(lines, features, size, offset, "en", last_speech);
    std::vector<const Json*> expected;
    for (const auto& s : segments)
      if (s["seek"].get<int>() == seek) expected.push_back(&s);
    ASSERT_EQ(lines.size(), expected.size()) << "window " << seek;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Json& e = *expected[i];
      const auto& words = e["words"];
      if (e["text"] == "") {
        // The loop empties lines that end where they start.
        EXPECT_NEAR(lines[i].start, lines[i].end, kTimeTol) << "segment " << e["id"];
        continue;
      }
      ASSERT_EQ(lines[i].words.size(), words.size()) << "segment " << e["id"];
      if (!words.empty()) {
        EXPECT_NEAR(lines[i].start, e["start"].get<double>(), kTimeTol) << "segment " << e["id"];
        EXPECT_NEAR(lines[i].end, e["end"].get<double>(), kTimeTol) << "segment " << e["id"];
      }
      for (std::size_t w = 0; w < words.size(); ++w) {
        EXPECT_EQ(lines[i].words[w].word, words[w]["word"].get<std::string>());
        EXPECT_NEAR(lines[i].words[w].start, words[w]["start"].get<double>(), kTimeTol);
        EXPECT_NEAR(lines[i].words[w].end, words[w]["end"].get<double>(), kTimeTol);
        const double p = words[w]["probability"].get<double>();
        // A word probability may differ by 0.1 % of its own value.
        EXPECT_NEAR(lines[i].words[w].probability, p, 1e-3 * p);
        ++checked;
      }
    }
  }
  // Seven words in total across both windows.
  EXPECT_EQ(checked, 7u);
  EXPECT_NEAR(last_speech, 10.98, kTimeTol);
}

TEST(WhisperModelLoad, ReadsTheTorchPickleWhenThereIsNoSafetensors) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  // Only the metadata is linked and the checkpoint is linked as pytorch_model.bin with no
  // model.safetensors, so the load has to read the pickle.
  for (const char* f : {"config.json", "generation_config.json", "vocab.json", "merges.txt"})
    fs::create_symlink(test::golden_model_dir() / f, dir / f);
  fs::create_symlink(test::golden_model_dir() / "openai-checkpoint.pt", dir / "pytorch_model.bin");
  std::string error;
  const auto from_pickle = WhisperModel::load(dir.path(), float32(), &error);
  ASSERT_TRUE(from_pickle) << error;
  const auto audio = test::read_wav_pcm16(golden_case("jfk.wav"));
  const auto mel = pad_or_trim(*log_mel_spectrogram(audio, 80, kChunkSamples));
  // The pickle-loaded encoder must match the same reference array as the safetensors model.
  EXPECT_LT(max_abs_diff(from_pickle->encode(mel).to_vector(), read_npy(golden_case("encoder_out_jfk.npy")).values),
            kTensorTol);
}

TEST(WhisperModelLoad, ReportsBrokenFolders) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  std::string error;
  // An empty folder fails, and the error names config.json.
  EXPECT_FALSE(WhisperModel::load(dir.path(), {}, &error));
  EXPECT_NE(error.find("config.json"), std::string::npos);
  for (const char* f : {"config.json", "generation_config.json", "vocab.json", "merges.txt"})
    fs::create_symlink(test::golden_model_dir() / f, dir / f);
  // With the metadata present but no weights, the error names model.safetensors.
  EXPECT_FALSE(WhisperModel::load(dir.path(), {}, &error));
  EXPECT_NE(error.find("model.safetensors"), std::string::npos);
  // A truncated weights file.
  const std::string full = test::read_file(test::golden_model_dir() / "model.safetensors");
  // Half of the real weights file: the error says a tensor lies outside the file.
  test::write_file(dir / "model.safetensors", full.substr(0, full.size() / 2));
  EXPECT_FALSE(WhisperModel::load(dir.path(), {}, &error));
  EXPECT_NE(error.find("outside the file"), std::string::npos) << error;
  LoadOptions gpu;
  gpu.device = "tpu";
  // The truncated file is removed first because create_symlink fails when the name already exists.
  fs::remove(dir / "model.safetensors");
  fs::create_symlink(test::golden_model_dir() / "model.safetensors", dir / "model.safetensors");
  // Intact golden weights still fail to load with device "tpu".
  EXPECT_FALSE(WhisperModel::load(dir.path(), gpu, &error));
}

// A model folder from the golden files with one part replaced.
class HostileFolder {
 public:
  // Links the three files every hostile case keeps unchanged; config.json and the weights are
  // added per case.
  HostileFolder() {
    namespace fs = std::filesystem;
    for (const char* f : {"generation_config.json", "vocab.json", "merges.txt"})
      fs::create_symlink(test::golden_model_dir() / f, dir_ / f);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  // The golden config.json with one key set to a raw JSON value.
  void config(const std::string& key, const std::string& raw_value) {
    Json config = Json::parse(test::read_file(test::golden_model_dir() / "config.json"));
    config[key] = Json::parse(raw_value);
    // Each of config and golden_config creates config.json, so a folder uses only one of them.
    test::write_file(dir_ / "config.json", config.dump());
  }
  void golden_config() {
    std::filesystem::create_symlink(test::golden_model_dir() / "config.json", dir_ / "config.json");
  }
  void golden_weights() {
    std::filesystem::create_symlink(test::golden_model_dir() / "model.safetensors", dir_ / "model.safetensors");
  }
  // A safetensors file: its JSON header, then `data_bytes` zero bytes.
  void safetensors(const std::string& header, std::size_t data_bytes = 0) {
    const uint64_t n = header.size();
    // The first 8 bytes are the header length copied from the host's uint64_t, followed by the
    // header and the zero bytes.
    std::string bytes(reinterpret_cast<const char*>(&n), 8);
    test::write_file(dir_ / "model.safetensors", bytes + header + std::string(data_bytes, '\0'));
  }
  void pickle(const std::string& bytes) { test::write_file(dir_ / "pytorch_model.bin", bytes); }

 private:
  test::TempDir dir_;
};

TEST(WhisperModelLoad, HostileConfigsGiveOneClearError) {
  struct Case {
    std::string key, value, expected;
  };
  // Values outside the bounds or not whole numbers fail on the bounds rule; in-bounds values that
  // disagree with the weights fail with a message naming the layer count or the tensor that does
  // not fit.
  const std::vector<Case> cases = {
      {"encoder_layers", "1000000000", "encoder_layers must be a whole number from 1 to 256"},
      {"decoder_layers", "1000000000", "decoder_layers must be a whole number from 1 to 256"},
      {"encoder_layers", "2.5", "encoder_layers must be a whole number"},
      {"decoder_attention_heads", "-2", "decoder_attention_heads must be a whole number"},
      {"vocab_size", "\"51865\"", "vocab_size must be a whole number"},
      {"d_model", "1e300", "d_model must be a whole number"},
      // In bounds, but not what the weights hold: refused before anything is built.
      {"decoder_layers", "200", "config.json names 200 decoder layers, the weights hold 2"},
      {"encoder_layers", "1", "more encoder layers than the 1 config.json names"},
      {"decoder_ffn_dim", "4096", "model.decoder.layers.0.fc1.weight does not have the size"},
      {"max_target_positions", "8000", "model.decoder.embed_positions.weight does not have the size"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so no change carries into the next.
    HostileFolder folder;
    folder.config(c.key, c.value);
    folder.golden_weights();
    std::string error;
    EXPECT_FALSE(WhisperModel::load(folder.path(), float32(), &error)) << c.key << "=" << c.value;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.key << "=" << c.value << ": " << error;
  }
}

TEST(WhisperModelLoad, HostileWeightFilesGiveOneClearError) {
  struct Case {
    std::string name;
    std::function<void(HostileFolder&)> make;
    std::string expected;
  };
  const std::string zip_magic("PK\x03\x04", 4);
  const std::vector<Case> cases = {
      {"element count overflows",
       [](HostileFolder& f) {
         // 4294967296 squared is 2^64, beyond the largest uint64_t, so the element count cannot be
         // formed.
         f.safetensors(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})");
       },
       "has a shape too large for any file"},
      {"byte count overflows",
       [](HostileFolder& f) {
         // (2^63 - 1) * 2 elements still fit in 64 bits, but at 2 bytes each the byte count does
         // not.
         f.safetensors(R"({"w":{"dtype":"F16","shape":[9223372036854775807,2],"data_offsets":[0,0]}})");
       },
       "has a shape too large for any file"},
      {"negative dimension",
       [](HostileFolder& f) { f.safetensors(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4); },
       "not a whole number"},
      {"fractional offsets",
       [](HostileFolder& f) { f.safetensors(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4.5]}})", 8); },
       "damaged data offsets"},
      {"deeply nested header",
       [](HostileFolder& f) { f.safetensors(std::string(100000, '[') + std::string(100000, ']')); },
       "damaged header"},
      {"garbage pickle", [](HostileFolder& f) { f.pickle(std::string(4096, '\x42')); }, "not a PyTorch checkpoint"},
      {"garbage zip",
       [&](HostileFolder& f) { f.pickle(zip_magic + std::string(4096, '\x42')); },
       "pytorch_model.bin cannot be read as a PyTorch checkpoint"},
  };
  for (const Case& c : cases) {
    HostileFolder folder;
    // Every weight case keeps the golden config, so only the weights file differs.
    folder.golden_config();
    c.make(folder);
    std::string error;
    EXPECT_FALSE(WhisperModel::load(folder.path(), float32(), &error)) << c.name;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    // One message, not the runtime's stack trace.
    EXPECT_EQ(error.find("frame #"), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace vantrel::models

namespace vantrel::models {
namespace {

// bfloat16 products keep about three significant digits: the tolerances of
// this path are those of that rounding, measured on the reference model.
// A CPU without native bfloat16 (AVX2 only) runs the products through
// libtorch's fallback, which rounds more often; "auto" never picks bfloat16
// there, and a forced bfloat16 gets the wider tolerances measured on such a
// CPU (encoder 0.205, logits 0.0755, probabilities 0.0011 on an AVX2 EPYC).
const bool kNativeBf16 = kernels::cpu_has_native_bf16();
const double kBf16EncoderTol = kNativeBf16 ? 0.03 : 0.3;
const double kBf16LogitsTol = kNativeBf16 ? 0.05 : 0.12;
const double kBf16ProbTol = kNativeBf16 ? 1e-3 : 3e-3;

// Replays the reference model's float32 logits of a golden decode and
// records, at each step, how far the best token the logit filters leave is
// ahead of the second best.
class GapRecorder final : public DecoderBackend {
 public:
  // next_ starts at begin - 1 because the row at the last initial token holds the logits for the
  // first sampled token.
  GapRecorder(std::vector<float> logits, int n_vocab, int begin)
      : logits_(std::move(logits)), n_vocab_(n_vocab), next_(begin - 1) {}
  int n_vocab() const override { return n_vocab_; }
  int n_text_ctx() const override { return 448; }
  // The probe argument is used as a row index into the replayed logits.
  void begin(int, const std::vector<int>&, int probe, std::vector<float>& last, std::vector<float>& at_probe) override {
    last = row(next_++);
    at_probe = row(probe);
  }
  void step(const std::vector<int>&, std::vector<float>& logits) override {
    // The buffer still holds the previous step's filtered logits.
    float first = -INFINITY, second = -INFINITY;
    // Only the first n_vocab_ values, the first row, are scanned, so gaps[i] is the top-1/top-2
    // gap that chose token i; two equal best logits give a gap of 0.
    for (int t = 0; t < n_vocab_; ++t) {
      if (logits[t] > first) second = first, first = logits[t];
      else if (logits[t] > second) second = logits[t];
    }
    gaps.push_back(first - second);
    const std::vector<float> r = row(next_++);
    std::copy(r.begin(), r.end(), logits.begin());
  }
  void reorder(const std::vector<int>&) override {}
  // Returns token 0 for every row.
  std::vector<int> sample(const std::vector<float>&, int rows, double) override { return std::vector<int>(rows, 0); }

  std::vector<float> gaps;

 private:
  std::vector<float> row(int i) const {
    // Past the last recorded row the last row is repeated.
    i = std::min(i, static_cast<int>(logits_.size() / n_vocab_) - 1);
    return {logits_.begin() + static_cast<std::ptrdiff_t>(i) * n_vocab_,
            logits_.begin() + static_cast<std::ptrdiff_t>(i + 1) * n_vocab_};
  }
  std::vector<float> logits_;
  int n_vocab_;
  int next_;
};

TEST(WhisperModelBFloat16, StaysCloseToTheReference) {
  LoadOptions o;
  o.precision = ComputePrecision::BFloat16;
  std::string error;
  const auto model = WhisperModel::load(test::golden_model_dir(), o, &error);
  ASSERT_TRUE(model) << error;
  EXPECT_EQ(model->precision(), ComputePrecision::BFloat16);
  const auto audio = test::read_wav_pcm16(golden_case("jfk.wav"));
  const auto mel = *log_mel_spectrogram(audio, 80, kChunkSamples);
  const AudioFeatures first = model->encode(pad_or_trim(mel));
  const double enc = max_abs_diff(first.to_vector(), read_npy(golden_case("encoder_out_jfk.npy")).values);
  const auto logits = model->logits({50258, 50259, 50359}, first);
  const std::size_t v = 51865;
  const double lg = max_abs_diff({logits.end() - v, logits.end()}, read_npy(golden_case("logits_first_step.npy")).values);
  const Json expected = read_golden_json("detect_language.json");
  const LanguageDetection d = model->detect_language(first);
  std::map<std::string, double> probs(d.probabilities.begin(), d.probabilities.end());
  double pr = 0;
  for (const auto& pair : expected["all_probs_sorted"])
    pr = std::max(pr, std::abs(probs[pair[0].get<std::string>()] - pair[1].get<double>()));
  std::printf("bfloat16: encoder %.4g, logits %.4g, language probabilities %.4g\n", enc, lg, pr);
  EXPECT_LT(enc, kBf16EncoderTol);
  EXPECT_LT(lg, kBf16LogitsTol);
  EXPECT_LT(pr, kBf16ProbTol);

  // Greedy decodes: the tokens agree with the reference up to the first
  // step whose float32 top-1/top-2 gap (among the tokens the filters leave)
  // is within twice the measured logit error, where rounding may pick the
  // other.
  const auto reference = WhisperModel::load(test::golden_model_dir(), float32(), &error);
  ASSERT_TRUE(reference) << error;
  // Both models encode the same 1100-frame window separately.
  const MelSpectrogram segment = mel.window(0, 1100);
  const AudioFeatures ref_audio = reference->encode(segment), bf16_audio = model->encode(segment);
  const Json greedy = read_golden_json("decode_greedy.json");
  for (const Json& c : greedy["cases"]) {
    const std::string name = c["name"].get<std::string>();
    const auto golden = c["tokens"].get<std::vector<int>>();
    // The initial tokens followed by the golden output, so from row begin - 1 each row is the step
    // the golden decode saw.
    std::vector<int> sequence = c["initial_tokens"].get<std::vector<int>>();
    const int begin = static_cast<int>(sequence.size());
    sequence.insert(sequence.end(), golden.begin(), golden.end());
    // One logits call scores the whole sequence against ref_audio and gives one row per token.
    GapRecorder replay(reference->logits(sequence, ref_audio), static_cast<int>(v), begin);
    ASSERT_TRUE(run_decoding(replay, reference->tokenizer(), options_from_json(c["options"]),
                             c["language"].get<std::string>()));
    // safe counts leading steps whose gap exceeds twice the logit error; e.g. with lg 0.03 the bar
    // is 0.06, and gaps {1.2, 0.5, 0.04, 2.0} give safe = 2.
    std::size_t safe = 0;
    while (safe < replay.gaps.size() && replay.gaps[safe] > 2 * lg) ++safe;
    const auto r = model->decode(bf16_audio, options_from_json(c["options"]));
    ASSERT_TRUE(r) << name;
    // same counts leading tokens equal to the golden ones.
    std::size_t same = 0;
    while (same < r->tokens.size() && same < golden.size() && r->tokens[same] == golden[same]) ++same;
    std::printf("bfloat16 %s: agrees on %zu of %zu tokens; the first %zu have gaps over %.2f\n", name.c_str(), same,
                golden.size(), safe, 2 * lg);
    // bfloat16 must agree at least through the steps where rounding cannot flip the choice.
    EXPECT_GE(same, safe) << name;
    EXPECT_LE(r->tokens.size(), 224u) << name;
  }
}

// Auto takes float32 on a CPU without native bfloat16, and the portable
// kernels such a CPU runs reproduce the reference decodes.
TEST(WhisperModelAuto, IsFloat32OnACpuWithoutBFloat16) {
  // Forces the portable kernels so Auto sees a CPU without native bfloat16; set back to false at
  // the end.
  kernels::force_portable(true);
  LoadOptions o;
  o.precision = ComputePrecision::Auto;
  std::string error;
  const auto model = WhisperModel::load(test::golden_model_dir(), o, &error);
  ASSERT_TRUE(model) << error;
  EXPECT_EQ(model->precision(), ComputePrecision::Float32);
  // With that setting, Auto resolves to Float32 for "cpu" and to BFloat16 for "cuda".
  EXPECT_EQ(resolve_precision(ComputePrecision::Auto, "cpu"), ComputePrecision::Float32);
  EXPECT_EQ(resolve_precision(ComputePrecision::Auto, "cuda"), ComputePrecision::BFloat16);
  const auto audio = test::read_wav_pcm16(golden_case("jfk.wav"));
  const AudioFeatures segment = model->encode(log_mel_spectrogram(audio, 80, kChunkSamples)->window(0, 1100));
  for (const char* file : {"decode_greedy.json", "decode_beam.json"}) {
    const Json cases = read_golden_json(file);
    for (const Json& c : cases["cases"]) {
      const auto r = model->decode(segment, options_from_json(c["options"]));
      ASSERT_TRUE(r) << c["name"];
      // Tokens must match exactly for every greedy and beam case.
      EXPECT_EQ(r->tokens, c["tokens"].get<std::vector<int>>()) << file << " " << c["name"];
    }
  }
  kernels::force_portable(false);
}

TEST(WhisperModelAuto, PrecisionNames) {
  // Each precision's name parses back to the same value.
  for (const auto p : {ComputePrecision::Auto, ComputePrecision::Float32, ComputePrecision::BFloat16})
    EXPECT_EQ(parse_compute_precision(compute_precision_name(p)), p);
  // Parsing is exact: other spellings, including a differently capitalised one, give no value.
  for (const char* bad : {"", "fp16", "Float32", "half"}) EXPECT_FALSE(parse_compute_precision(bad)) << bad;
  // An explicit precision is returned unchanged whatever the device.
  EXPECT_EQ(resolve_precision(ComputePrecision::Float32, "cuda"), ComputePrecision::Float32);
  EXPECT_EQ(resolve_precision(ComputePrecision::BFloat16, "cpu"), ComputePrecision::BFloat16);
}

}  // namespace
}  // namespace vantrel::models
