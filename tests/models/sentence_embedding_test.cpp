/*
 * Checks WordPiece tokenization against reference ids from the real uncased vocabulary, covering
 * per-character lower-casing, truncation and malformed UTF-8. It then runs SentenceEmbeddingModel
 * on tiny random golden models. Token ids must match exactly, while hidden states, sentence
 * vectors and ranking scores must be within 1e-4 of the reference. load_sentence_embedder is
 * exercised as the search sees it: batches, order, empty input and bfloat16. The DamagedModel
 * fixture copies a golden folder per test, breaks one file, and requires the load error to name
 * what is wrong.
 */
#include "models/sentence_embedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>

#include "core/json.h"
#include "core/json_file.h"
#include "models/wordpiece_tokenizer.h"
#include "peak_memory.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir(const std::string& name) { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / name; }

// Throws rather than returning empty JSON, so a missing golden file fails the test with the
// model's name.
Json golden(const std::string& name) {
  auto j = read_json_file(golden_dir(name) / "golden.json");
  if (!j) throw std::runtime_error("cannot read the golden data of " + name);
  return *j;
}

// The golden values were compared in float32; bfloat16 would not meet the 1e-4 tolerances.
SentenceEmbeddingOptions float32() {
  SentenceEmbeddingOptions o;
  o.precision = ComputePrecision::Float32;
  return o;
}

// Accumulates in double. A zero vector makes the denominator 0, giving a non-finite result.
double cosine(const float* a, const float* b, std::size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The real uncased vocabulary with BERT's tokenizer in four configurations:
// the ids must match the reference tokenizer's exactly.
TEST(WordPieceTokenizer, ReproducesTheReferenceIdsWithTheRealVocabulary) {
  const Json g = golden("sentence-wordpiece-ids");
  const fs::path vocab = test::shared_dir() / "tokenizers" / "bert-base-uncased" / "vocab.txt";
  const std::size_t max_length = g["max_length"].get<std::size_t>();
  // Keys missing from a variant leave lower-casing and CJK splitting on, and accent stripping at
  // the option's default.
  for (const auto& [variant, settings] : g["variants"].items()) {
    WordPieceOptions o;
    o.lower_case = settings.value("do_lower_case", true);
    if (settings.contains("strip_accents")) o.strip_accents = settings["strip_accents"].get<bool>();
    o.split_cjk = settings.value("tokenize_chinese_chars", true);
    std::string error;
    auto tokenizer = WordPieceTokenizer::load(vocab, o, &error);
    ASSERT_TRUE(tokenizer) << error;
    // The loaded vocabulary must keep every one of the file's entries.
    EXPECT_EQ(tokenizer->size(), 30522u);
    for (const Json& c : g["cases"]) {
      const std::string text = c["text"].get<std::string>();
      EXPECT_EQ(tokenizer->encode(text, max_length), c[variant].get<std::vector<int>>())
          << variant << ": " << text.substr(0, 60);
    }
  }
}

// Lower-casing goes one character at a time, as the reference normaliser
// does: a capital sigma ending a word is σ there, never the final ς.
TEST(WordPieceTokenizer, LowerCasesEachCharacterWithoutContextRules) {
  WordPieceOptions options;
  options.lower_case = true;
  options.strip_accents = false;
  std::string error;
  // basic_tokenize only normalises and splits, so five entries, including the special tokens, are
  // enough.
  const auto tokenizer =
      WordPieceTokenizer::from_vocabulary({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "a"}, options, &error);
  ASSERT_TRUE(tokenizer) << error;
  // A word-final Σ must become σ. With accents kept, İ becomes i followed by a combining dot.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ΟΔΟΣ ΜΑΣ", {"οδοσ", "μασ"}},
      {"ΣΟΦΟΣ.", {"σοφοσ", "."}},
      {"Ὀδυσσεύς", {"ὀδυσσεύς"}},
      {"İSTANBUL", {"i̇stanbul"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(tokenizer->basic_tokenize(text), words) << text;
}

TEST(WordPieceTokenizer, TruncatesAndHandlesDamagedInput) {
  const auto tokenizer =
      WordPieceTokenizer::load(test::shared_dir() / "tokenizers" / "bert-base-uncased" / "vocab.txt");
  ASSERT_TRUE(tokenizer);
  struct Case {
    std::string text;
    std::size_t max_length;
    std::vector<std::string> pieces;  // between [CLS] and [SEP]
  };
  // max_length counts [CLS] and [SEP]. 4 leaves room for two pieces, while 2 and 0 leave none yet
  // still yield [CLS] [SEP].
  const std::vector<Case> cases = {
      {"the editor looks", 4, {"the", "editor"}},
      {"the editor looks", 2, {}},
      {"the editor looks", 0, {}},
      // Malformed UTF-8 is dropped, never passed on.
      {"caf\xC3 \xFF\xFEok", 16, {"caf", "ok"}},
      // Special-token names typed by a user stay text.
      {"[SEP]", 16, {"[", "sep", "]"}},
  };
  for (const Case& c : cases) {
    const std::vector<int> ids = tokenizer->encode(c.text, c.max_length);
    std::vector<std::string> pieces;
    ASSERT_GE(ids.size(), 2u) << c.text;
    EXPECT_EQ(ids.front(), tokenizer->cls_id());
    EXPECT_EQ(ids.back(), tokenizer->sep_id());
    // Only the pieces between the first and last ids are compared; those two were checked above.
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) pieces.push_back(tokenizer->piece(ids[i]));
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }

  std::string error;
  // An empty vocabulary, one without [UNK] (which the error must name), and a missing file are all
  // refused.
  EXPECT_FALSE(WordPieceTokenizer::from_vocabulary({}, {}, &error));
  EXPECT_FALSE(WordPieceTokenizer::from_vocabulary({"[PAD]", "[CLS]", "[SEP]", "a"}, {}, &error));
  EXPECT_NE(error.find("[UNK]"), std::string::npos);
  EXPECT_FALSE(WordPieceTokenizer::load("/nonexistent/vocab.txt", {}, &error));
}

// The info each golden model must report once loaded: architecture, pooling label, normalisation
// and output width.
struct GoldenModel {
  std::string name;
  std::string architecture;
  std::string pooling;
  bool normalize;
  int dims;
};

class SentenceEmbeddingGolden : public ::testing::TestWithParam<GoldenModel> {};

// The tiny random models run through the reference modeling code: token ids
// exactly, hidden states and sentence vectors within 1e-4, the same ranking.
TEST_P(SentenceEmbeddingGolden, ReproducesTheReference) {
  const GoldenModel& p = GetParam();
  const Json g = golden(p.name);
  std::string error;
  auto model = SentenceEmbeddingModel::load(golden_dir(p.name), float32(), &error);
  ASSERT_TRUE(model) << error;
  const SentenceEmbeddingInfo& info = model->info();
  EXPECT_EQ(info.architecture, p.architecture);
  EXPECT_EQ(info.pooling, p.pooling);
  EXPECT_EQ(info.normalize, p.normalize);
  EXPECT_EQ(info.dims, p.dims);
  EXPECT_EQ(info.max_seq_length, g["max_seq_length"].get<int>());

  std::vector<std::string> texts;
  for (const Json& t : g["texts"]) texts.push_back(t["text"].get<std::string>());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(model->tokenize(texts[i]), g["texts"][i]["ids"].get<std::vector<int>>()) << texts[i];

  // Hidden states of the whole padded batch, compared where there are tokens.
  const TokenBatch batch = model->tokenize_batch(texts);
  ASSERT_EQ(batch.length, g["batch_length"].get<std::size_t>());
  const std::vector<float> hidden = model->hidden_states(batch);
  const std::size_t width = static_cast<std::size_t>(info.width);
  ASSERT_EQ(hidden.size(), batch.rows * batch.length * width);
  double worst = 0;
  for (std::size_t r = 0; r < texts.size(); ++r) {
    const Json& rows = g["texts"][r]["hidden"];
    for (std::size_t t = 0; t < rows.size(); ++t)
      for (std::size_t c = 0; c < width; ++c)
        worst = std::max(worst, std::abs(hidden[(r * batch.length + t) * width + c] - rows[t][c].get<double>()));
  }
  EXPECT_LT(worst, 1e-4);

  const search::EmbeddingMatrix m = model->encode(texts);
  ASSERT_EQ(m.rows, texts.size());
  ASSERT_EQ(m.dims, static_cast<std::size_t>(p.dims));
  worst = 0;
  for (std::size_t r = 0; r < m.rows; ++r)
    for (std::size_t c = 0; c < m.dims; ++c)
      worst = std::max(worst, std::abs(m.row(r)[c] - g["texts"][r]["embedding"][c].get<double>()));
  EXPECT_LT(worst, 1e-4);

  // The last text is the query; the others are ranked against it.
  const std::size_t corpus = texts.size() - 1;
  std::vector<double> scores(corpus);
  for (std::size_t i = 0; i < corpus; ++i) scores[i] = cosine(m.row(i), m.row(corpus), m.dims);
  std::vector<int> order(corpus);
  std::iota(order.begin(), order.end(), 0);
  // stable_sort keeps tied scores in index order, so ties rank as in the reference order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  EXPECT_EQ(order, g["ranking"]["order"].get<std::vector<int>>());
  for (std::size_t i = 0; i < corpus; ++i)
    EXPECT_NEAR(scores[order[i]], g["ranking"]["scores"][i].get<double>(), 1e-4);

  // Padding never changes a text's vector: each alone gives its batch row.
  for (std::size_t r : {std::size_t{1}, std::size_t{7}, corpus - 1}) {
    const search::EmbeddingMatrix alone = model->encode({texts[r]});
    for (std::size_t c = 0; c < m.dims; ++c) EXPECT_NEAR(alone.values[c], m.row(r)[c], 1e-5) << texts[r];
  }
}

// Instances are named after the architecture.
INSTANTIATE_TEST_SUITE_P(Models, SentenceEmbeddingGolden,
                         ::testing::Values(GoldenModel{"sentence-distilbert-random", "distilbert", "mean", true, 32},
                                           GoldenModel{"sentence-bert-random", "bert", "cls+mean", false, 16}),
                         [](const auto& info) { return info.param.architecture; });

// The search's door: a folder by path, one row per text in order; the
// bfloat16 products stay close to float32.
TEST(SentenceEmbedder, EncodesBatchesThroughTheSearchInterface) {
  const fs::path dir = golden_dir("sentence-distilbert-random");
  const Json g = golden("sentence-distilbert-random");
  std::string error;
  HubOptions hub;
  // A folder path is loaded from disk, so the default HubOptions never contact a hub, and the
  // model name is the path itself.
  auto embedder = load_sentence_embedder(dir.string(), hub, float32(), &error);
  ASSERT_TRUE(embedder) << error;
  EXPECT_EQ(embedder->model_name(), dir.string());
  EXPECT_EQ(embedder->dims(), 32u);
  // Golden texts 3 and 0 are given in that order, so row 0 must match text 3.
  const std::vector<std::string> texts = {g["texts"][3]["text"], g["texts"][0]["text"]};
  const search::EmbeddingMatrix m = embedder->encode_batch(texts);
  ASSERT_EQ(m.rows, 2u);
  for (std::size_t c = 0; c < m.dims; ++c) {
    EXPECT_NEAR(m.row(0)[c], g["texts"][3]["embedding"][c].get<double>(), 1e-4);
    EXPECT_NEAR(m.row(1)[c], g["texts"][0]["embedding"][c].get<double>(), 1e-4);
  }
  EXPECT_EQ(embedder->encode_batch({}).rows, 0u);
  // A batch larger than one forward pass keeps every row in order.
  std::vector<std::string> many;
  // Odd i gets texts[0] and even i gets texts[1], so row r matches m row 0 when r is odd and row 1
  // otherwise.
  for (int i = 0; i < 300; ++i) many.push_back(i % 2 ? texts[0] : texts[1]);
  const search::EmbeddingMatrix big = embedder->encode_batch(many);
  ASSERT_EQ(big.rows, 300u);
  ASSERT_EQ(big.values.size(), 300u * 32);
  // The sampled rows include both ends and rows further into the batch.
  for (std::size_t r : {0u, 1u, 128u, 255u, 299u})
    for (std::size_t c = 0; c < m.dims; ++c) EXPECT_NEAR(big.row(r)[c], m.row(r % 2 ? 0 : 1)[c], 1e-5) << r;
  // Empty and blank texts still embed ([CLS] [SEP]).
  EXPECT_EQ(embedder->encode_batch({"", "   "}).rows, 2u);

  // bfloat16 is only held to cosine similarity above 0.99 against float32, not per element.
  SentenceEmbeddingOptions bf16;
  bf16.precision = ComputePrecision::BFloat16;
  auto half = load_sentence_embedder(dir.string(), hub, bf16, &error);
  ASSERT_TRUE(half) << error;
  const search::EmbeddingMatrix h = half->encode_batch(texts);
  for (std::size_t r = 0; r < 2; ++r) EXPECT_GT(cosine(h.row(r), m.row(r), m.dims), 0.99);
}

// A copy of a golden model folder to damage.
class DamagedModel : public ::testing::Test {
 protected:
  // Each test gets its own copy in a temporary folder, so damage never reaches the golden files or
  // other tests.
  void SetUp() override {
    fs::copy(golden_dir("sentence-distilbert-random"), dir_.path() / "m", fs::copy_options::recursive);
  }
  fs::path folder() const { return dir_.path() / "m"; }
  // Reads, changes and rewrites the JSON with indent 2. The ASSERT inside only ends this helper,
  // not the calling test.
  void edit_json(const std::string& file, const std::function<void(Json&)>& change) {
    Json j = *read_json_file(folder() / file);
    change(j);
    ASSERT_TRUE(write_json_file(folder() / file, j, 2));
  }
  // Loading must fail; the message is returned so each test can look for the cause it broke.
  std::string load_error() {
    std::string error;
    EXPECT_FALSE(SentenceEmbeddingModel::load(folder(), float32(), &error));
    return error;
  }
  test::TempDir dir_;
};

TEST_F(DamagedModel, MissingVocabulary) {
  fs::remove(folder() / "vocab.txt");
  EXPECT_NE(load_error().find("vocab.txt"), std::string::npos);
}

// A vocabulary longer than the model's (5 million lines here) is refused
// before it is read whole, quickly and in little memory; so is one only a
// few lines too long.
TEST_F(DamagedModel, VocabularyLongerThanTheModel) {
  // Five million "x\n" lines make about 10 MB. The 2-second limit and the peak-memory bound check
  // the file is refused before being read whole.
  const std::string vocabulary = test::read_file(folder() / "vocab.txt");
  std::string lines;
  for (int i = 0; i < 5'000'000; ++i) lines += "x\n";
  // The real vocabulary plus two lines must be refused with the same message as the huge file.
  for (const std::string& text : {lines, vocabulary + "extra1\nextra2\n"}) {
    test::write_file(folder() / "vocab.txt", text);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(load_error().find("vocab.txt: more than 140 entries"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_LT(test::peak_rss_mb(), 300);
}

TEST_F(DamagedModel, UnsupportedArchitecture) {
  // The unsupported model_type must appear in the error.
  edit_json("config.json", [](Json& j) { j["model_type"] = "roberta"; });
  EXPECT_NE(load_error().find("roberta"), std::string::npos);
}

TEST_F(DamagedModel, ImpossibleSizes) {
  edit_json("config.json", [](Json& j) { j["n_heads"] = 5; });
  EXPECT_NE(load_error().find("sizes"), std::string::npos);
}

TEST_F(DamagedModel, WeightsOfAnotherShape) {
  // A hidden_dim of 128 no longer matches the stored weights, which must be reported as a shape
  // mismatch.
  edit_json("config.json", [](Json& j) { j["hidden_dim"] = 128; });
  EXPECT_NE(load_error().find("unexpected shape"), std::string::npos);
}

TEST_F(DamagedModel, MoreLayersThanConfigured) {
  // Configuring one layer while the weights hold more must be refused rather than ignoring the
  // extra layers.
  edit_json("config.json", [](Json& j) { j["n_layers"] = 1; });
  EXPECT_NE(load_error().find("more layers"), std::string::npos);
}

TEST_F(DamagedModel, TruncatedWeights) {
  // Cutting the weights to 100 bytes leaves a file that cannot hold its declared data.
  fs::resize_file(folder() / "model.safetensors", 100);
  EXPECT_FALSE(load_error().empty());
}

// There are three states. First, a .bin that is not a checkpoint is named. Second, a half
// checkpoint is reported once. Third, with neither weights file present, the error says "neither".
TEST_F(DamagedModel, WeightsThatAreNoCheckpoint) {
  fs::remove(folder() / "model.safetensors");
  test::write_file(folder() / "pytorch_model.bin", "not a checkpoint");
  EXPECT_NE(load_error().find("pytorch_model.bin"), std::string::npos);
  // What cannot be read is said once.
  const std::string bert = test::read_file(golden_dir("sentence-bert-random") / "pytorch_model.bin");
  test::write_file(folder() / "pytorch_model.bin", bert.substr(0, bert.size() / 2));
  const std::string error = load_error();
  const auto first = error.find("pytorch_model.bin cannot be read as a PyTorch checkpoint");
  EXPECT_NE(first, std::string::npos) << error;
  // Searching from first + 20 skips the first match, so a second "cannot be read" would mean the
  // failure was reported twice.
  EXPECT_EQ(error.find("cannot be read", first + 20), std::string::npos) << error;
  fs::remove(folder() / "pytorch_model.bin");
  EXPECT_NE(load_error().find("neither"), std::string::npos);
}

TEST_F(DamagedModel, ModulePathLeavingTheFolder) {
  // A module path climbing out of the model folder must be refused.
  edit_json("modules.json", [](Json& j) { j[1]["path"] = "../elsewhere"; });
  EXPECT_NE(load_error().find("outside"), std::string::npos);
}

TEST_F(DamagedModel, PoolingWithoutAMode) {
  // The golden pooling is mean only, so switching mean off leaves no pooling mode.
  edit_json("1_Pooling/config.json", [](Json& j) { j["pooling_mode_mean_tokens"] = false; });
  EXPECT_NE(load_error().find("no mode"), std::string::npos);
}

TEST_F(DamagedModel, UnknownModule) {
  // An unknown module type must be named in the error.
  edit_json("modules.json", [](Json& j) { j[2]["type"] = "sentence_transformers.models.LSTM"; });
  EXPECT_NE(load_error().find("LSTM"), std::string::npos);
}

TEST_F(DamagedModel, DamagedConfigurationFile) {
  test::write_file(folder() / "config.json", "{ not json");
  EXPECT_FALSE(load_error().empty());
}

// Max and square-root-length pooling, concatenated after the mean, checked
// against the model's own hidden states: padding never wins the maximum and
// never counts in the length.
TEST_F(DamagedModel, PoolingModesFollowTheHiddenStates) {
  // With max and sqrt-length turned on next to mean, the label lists them as max, mean,
  // mean_sqrt_len_tokens, and the width triples to 96.
  edit_json("1_Pooling/config.json", [](Json& j) {
    j["pooling_mode_max_tokens"] = true;
    j["pooling_mode_mean_sqrt_len_tokens"] = true;
  });
  // Module 2 is removed so the vectors are compared as pooling produced them.
  edit_json("modules.json", [](Json& j) { j.erase(2); });
  std::string error;
  auto model = SentenceEmbeddingModel::load(folder(), float32(), &error);
  ASSERT_TRUE(model) << error;
  EXPECT_EQ(model->info().pooling, "max+mean+mean_sqrt_len_tokens");
  ASSERT_EQ(model->info().dims, 96);
  const std::vector<std::string> texts = {"day", "the moment she talks about her father at night"};
  const TokenBatch batch = model->tokenize_batch(texts);
  const std::vector<float> hidden = model->hidden_states(batch);
  const search::EmbeddingMatrix m = model->encode(texts);
  const std::size_t w = 32;
  for (std::size_t r = 0; r < texts.size(); ++r) {
    std::size_t n = 0;
    while (n < batch.length && batch.mask[r * batch.length + n]) ++n;
    for (std::size_t c = 0; c < w; ++c) {
      // Starting at −1e30 lets any real hidden value win the maximum.
      float most = -1e30f;
      double sum = 0;
      for (std::size_t t = 0; t < n; ++t) {
        const float v = hidden[(r * batch.length + t) * w + c];
        most = std::max(most, v);
        sum += v;
      }
      EXPECT_NEAR(m.row(r)[c], most, 1e-5);
      EXPECT_NEAR(m.row(r)[w + c], sum / n, 1e-5);
      // Dividing the sum by √n instead of n magnifies rounding, hence the looser 1e-4.
      EXPECT_NEAR(m.row(r)[2 * w + c], sum / std::sqrt(double(n)), 1e-4);
    }
  }
}

// A folder with only the encoder's files gets mean pooling.
TEST_F(DamagedModel, PlainEncoderFolderMeansOverTokens) {
  // Without modules.json only the encoder is known, so the model falls back to mean pooling
  // without normalisation.
  fs::remove(folder() / "modules.json");
  std::string error;
  auto model = SentenceEmbeddingModel::load(folder(), float32(), &error);
  ASSERT_TRUE(model) << error;
  EXPECT_EQ(model->info().pooling, "mean");
  EXPECT_FALSE(model->info().normalize);
}

}  // namespace
}  // namespace vantrel::models
