/*
 * Checks the BART zero-shot classifier and its tokenizer against reference outputs stored in a
 * golden folder. It covers token ids, pair logits run as one batch and one row at a time,
 * zero-shot scores in both modes, and a bfloat16 load compared with the float32 numbers. The
 * parsed golden.json and the float32 model each live in a function-local static, built on first
 * use and shared by all later tests. Bad token rows, an empty label list and folders with one file
 * broken must fail, most of them with an error containing a given phrase.
 */
#include "models/bart_classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/json.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "bart-mnli-random"; }

const Json& golden() {
  // Parsed only on the first call; every later call returns the same object.
  static const Json j = Json::parse(test::read_file(golden_dir() / "golden.json"));
  return j;
}

BartClassifierOptions float32() {
  BartClassifierOptions o;
  o.precision = ComputePrecision::Float32;
  o.threads = 1;
  return o;
}

std::shared_ptr<BartClassifier> model() {
  // Loaded once; if loading fails, the null result is kept for every caller, so each test asserts
  // it before use.
  static const auto m = BartClassifier::load(golden_dir(), float32());
  return m;
}

void expect_near_rows(const std::vector<std::vector<float>>& got, const Json& expected, const std::string& what) {
  // The size checks are fatal, so a missing row or value stops the helper before any index runs
  // past either side; values must then agree within an absolute 1e-4.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), expected[r].size()) << what;
    for (std::size_t c = 0; c < got[r].size(); ++c)
      EXPECT_NEAR(got[r][c], expected[r][c].get<double>(), 1e-4) << what << " row " << r << " column " << c;
  }
}

TEST(BartTokenizer, RealVocabularyIdsMatchTheReference) {
  const auto t = BartTokenizer::load(test::shared_dir() / "tokenizers" / "roberta-bart");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bos(), 0);
  EXPECT_EQ(t->pad(), 1);
  EXPECT_EQ(t->eos(), 2);
  EXPECT_EQ(t->unk(), 3);
  // A case with a pair field checks only encode_pair; every other case checks encode and
  // encode_single against their own expected ids.
  for (const auto& c : golden()["tokenizer_real_vocab"]) {
    if (c.contains("pair")) {
      EXPECT_EQ(t->encode_pair(c["premise"].get<std::string>(), c["hypothesis"].get<std::string>()),
                c["pair"].get<std::vector<int>>());
      continue;
    }
    const std::string text = c["text"].get<std::string>();
    EXPECT_EQ(t->encode(text), c["ids"].get<std::vector<int>>()) << text;
    EXPECT_EQ(t->encode_single(text), c["single"].get<std::vector<int>>()) << text;
  }
}

TEST(BartTokenizer, LongPremiseIsCutToFitAndHypothesisKept) {
  const auto t = BartTokenizer::load(golden_dir());
  ASSERT_TRUE(t);
  std::string premise;
  // Two hundred repetitions make a premise far longer than the 64-id limit used below.
  for (int i = 0; i < 200; ++i) premise += " word";
  const auto hypothesis = t->encode("This example is question.");
  const auto ids = t->encode_pair(premise, "This example is question.", 64);
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), t->bos());
  // With h hypothesis ids, positions 63-h to 62 must hold them unchanged before the eos at 63, so
  // only premise ids were dropped.
  EXPECT_EQ(std::vector<int>(ids.end() - 1 - hypothesis.size(), ids.end() - 1), hypothesis);
  EXPECT_EQ(ids.back(), t->eos());
}

TEST(BartClassifier, PairLogitsMatchTheReferenceBatchedAndAlone) {
  ASSERT_TRUE(model());
  EXPECT_EQ(model()->entailment_index(), 2);
  EXPECT_EQ(model()->labels(), (std::vector<std::string>{"contradiction", "neutral", "entailment"}));
  std::vector<std::vector<int>> rows;
  Json batched = Json::array(), alone = Json::array();
  for (const auto& p : golden()["pairs"]) {
    // Tokenization is checked first, so a logit mismatch below cannot come from different ids.
    const auto ids = model()->tokenizer().encode_pair(p["premise"].get<std::string>(), p["hypothesis"].get<std::string>());
    EXPECT_EQ(ids, p["ids"].get<std::vector<int>>());
    rows.push_back(ids);
    // The reference keeps separate logits for the batched and the lone run, and each mode is
    // compared with its own rows.
    batched.push_back(p["logits"]);
    alone.push_back(p["logits_alone"]);
  }
  auto logits = model()->logits(rows);
  ASSERT_TRUE(logits);
  expect_near_rows(*logits, batched, "batch");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row is run as a one-row batch, and its expected row is wrapped in a one-element array
    // so the shapes match.
    auto one = model()->logits({rows[i]});
    ASSERT_TRUE(one);
    expect_near_rows(*one, Json::array({alone[i]}), "alone");
  }
}

TEST(BartClassifier, ZeroShotScoresMatchTheReferenceInBothModes) {
  ASSERT_TRUE(model());
  for (const auto& c : golden()["zero_shot"]) {
    const std::string text = c["text"].get<std::string>();
    const bool multi = c["multi_label"].get<bool>();
    const auto labels = c["candidate_labels"].get<std::vector<std::string>>();
    SCOPED_TRACE(text + (multi ? " (multi-label)" : ""));
    auto result = model()->zero_shot(text, labels, multi);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->labels, c["labels"].get<std::vector<std::string>>());
    ASSERT_EQ(result->scores.size(), c["scores"].size());
    for (std::size_t i = 0; i < result->scores.size(); ++i)
      EXPECT_NEAR(result->scores[i], c["scores"][i].get<double>(), 1e-4);
    // Only single-label cases with two or more candidates must sum to 1 within 1e-6; multi-label
    // scores and a lone label are exempt.
    if (!multi && labels.size() > 1) {
      double sum = 0;
      for (double s : result->scores) sum += s;
      EXPECT_NEAR(sum, 1.0, 1e-6);
    }
  }
}

TEST(BartClassifier, BFloat16StaysCloseToFloat32) {
  BartClassifierOptions o = float32();
  o.precision = ComputePrecision::BFloat16;
  auto bf16 = BartClassifier::load(golden_dir(), o);
  ASSERT_TRUE(bf16);
  EXPECT_EQ(bf16->precision(), ComputePrecision::BFloat16);
  const auto& p = golden()["pairs"][0];
  auto logits = bf16->logits({p["ids"].get<std::vector<int>>()});
  ASSERT_TRUE(logits);
  // Only the first pair's three logits are checked, within 0.1 of the float32 reference rather
  // than 1e-4.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR((*logits)[0][c], p["logits"][c].get<double>(), 0.1);
}

TEST(BartClassifier, BadInputIsRefusedWithAReason) {
  ASSERT_TRUE(model());
  struct Case {
    std::vector<std::vector<int>> rows;
    std::string reason;
  };
  // One fault per case: a row with no end-of-sentence id at its end, an id of 99999, 200 ids, and
  // an empty input. The error must contain the paired phrase.
  const std::vector<Case> cases = {
      {{{0, 5, 6}}, "end-of-sentence"},
      {{{0, 99999, 2}}, "outside the vocabulary"},
      {{std::vector<int>(200, 2)}, "longer than"},
      {{{}}, "empty"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(model()->logits(c.rows, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(model()->zero_shot("text", {}, false, "This example is {}.", &error));
  EXPECT_FALSE(error.empty());
}

// A copy of the golden folder with one thing broken.
TEST(BartClassifier, BrokenModelFoldersAreRefusedWithAReason) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string reason;
  };
  // Turns a JSON edit into a damage step that reads config.json, applies f and writes the result
  // back.
  auto edit_config = [](std::function<void(Json&)> f) {
    return [f](const fs::path& dir) {
      Json c = Json::parse(test::read_file(dir / "config.json"));
      f(c);
      test::write_file(dir / "config.json", c.dump());
    };
  };
  const std::vector<Case> cases = {
      {"no config", [](const fs::path& d) { fs::remove(d / "config.json"); }, "config.json"},
      {"no entailment label",
       edit_config([](Json& c) { c["id2label"] = {{"0", "negative"}, {"1", "neutral"}, {"2", "positive"}}; }),
       "entailment"},
      {"width does not fit", edit_config([](Json& c) { c["d_model"] = 64; c["encoder_attention_heads"] = 4; }),
       "do not fit"},
      {"no weights",
       [](const fs::path& d) {
         fs::remove(d / "model.safetensors");
         fs::remove(d / "pytorch_model.bin");
       },
       "neither"},
      {"damaged checkpoint",
       [](const fs::path& d) {
         // Removing the safetensors file leaves the shortened pytorch_model.bin as the only
         // checkpoint, cut to its first third.
         fs::remove(d / "model.safetensors");
         const std::string bytes = test::read_file(d / "pytorch_model.bin");
         test::write_file(d / "pytorch_model.bin", bytes.substr(0, bytes.size() / 3));
       },
       "pytorch_model.bin"},
      {"truncated weights",
       [](const fs::path& d) {
         // The empty reason always matches, since find of an empty string returns 0, so this case
         // only needs a non-empty error.
         const std::string bytes = test::read_file(d / "model.safetensors");
         test::write_file(d / "model.safetensors", bytes.substr(0, bytes.size() / 2));
       },
       ""},
      {"no merges", [](const fs::path& d) { fs::remove(d / "merges.txt"); }, "merges.txt"},
      {"unknown activation", edit_config([](Json& c) { c["activation_function"] = "swish"; }), "activation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // A fresh temporary copy for each case keeps the golden files untouched and the cases
    // independent of each other.
    for (const auto& entry : fs::directory_iterator(golden_dir())) fs::copy(entry.path(), dir.path() / entry.path().filename());
    c.damage(dir.path());
    std::string error;
    EXPECT_FALSE(BartClassifier::load(dir.path(), float32(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(BartClassifier, LocalFolderResolvesWithoutDownload) {
  HubOptions options;
  test::TempDir cache;
  options.cache_dir = cache.path();
  std::string error;
  // A local folder resolves to itself; canonical paths are compared so two spellings of the same
  // folder still match.
  auto dir = resolve_classifier_model(golden_dir().string(), options, &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(fs::canonical(*dir), fs::canonical(golden_dir()));
  test::TempDir empty;
  // An empty folder is refused, and the error names the missing config.json.
  EXPECT_FALSE(resolve_classifier_model(empty.path().string(), options, &error));
  EXPECT_NE(error.find("config.json"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel::models
