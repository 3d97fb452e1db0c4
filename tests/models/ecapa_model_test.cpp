/*
 * Checks the speaker-embedding model against reference outputs in the ecapa-random golden folder:
 * filterbank features, normalised features, raw and normalised embeddings, and their pairwise
 * cosine similarities. The EcapaGolden fixture loads the model and the golden clips once per
 * suite, and every TEST_F reads both through static pointers. The remaining tests parse or load
 * from text or temporary folders with one hyperparameter line or the checkpoint changed. Each must
 * fail with an error that names the offending value, without spending time or memory on the bad
 * sizes.
 */
#include "models/ecapa_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <span>

#include "golden.h"
#include "peak_memory.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

using test::NpyArray;
using test::read_npy;

// Built from VANTREL_SOURCE_DIR, not the working directory.
std::filesystem::path golden_dir() { return std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/golden/ecapa-random"; }

// One excerpt of a WAV file, as floats from test::read_wav_pcm16.
struct Clip {
  std::vector<float> samples;
};

std::vector<Clip> golden_clips() {
  const Json cases = Json::parse(test::read_file(golden_dir() / "clips.json"));
  std::map<std::string, std::vector<float>> wavs;
  std::vector<Clip> out;
  for (const auto& c : cases["clips"]) {
    const std::string file = c["file"];
    // Several clips may cut the same WAV, and the map makes each file be read once.
    if (!wavs.count(file)) wavs[file] = test::read_wav_pcm16(test::shared_dir() / "media" / file);
    const auto& w = wavs[file];
    out.push_back({std::vector<float>(w.begin() + c["start_sample"].get<long>(), w.begin() + c["end_sample"].get<long>())});
  }
  return out;
}

// Compares got against want.values starting at offset, so one row of a flattened matrix can be
// checked: row i of a 24-wide array starts at i * 24. Only got's length drives the loop, so
// callers check shapes separately.
double max_diff(const std::vector<float>& got, const NpyArray& want, std::size_t offset = 0) {
  double m = 0;
  for (std::size_t i = 0; i < got.size(); ++i) m = std::max(m, std::abs(double(got[i]) - want.values[offset + i]));
  return m;
}

// Suite-level fixture: the model and clips are loaded once and shared by every TEST_F below
// through raw static pointers, freed in TearDownTestSuite.
class EcapaGolden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The reference ran in float32.
    EcapaLoadOptions options;
    options.precision = ComputePrecision::Float32;
    model_ = EcapaModel::load(golden_dir(), options, &error).release();
    // On failure the ASSERT returns from SetUpTestSuite before clips_ is filled.
    ASSERT_NE(model_, nullptr) << error;
    clips_ = new std::vector<Clip>(golden_clips());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete clips_;
  }
  static EcapaModel* model_;
  static std::vector<Clip>* clips_;
};
EcapaModel* EcapaGolden::model_ = nullptr;
std::vector<Clip>* EcapaGolden::clips_ = nullptr;

TEST_F(EcapaGolden, ReadsTheDimensionsFromTheHyperparameters) {
  const EcapaConfig& c = model_->config();
  EXPECT_EQ(c.n_mels, 80);
  EXPECT_EQ(c.channels, (std::vector<int>{32, 32, 32, 32, 96}));
  EXPECT_EQ(c.dilations, (std::vector<int>{1, 2, 3, 4, 1}));
  EXPECT_EQ(c.attention_channels, 16);
  EXPECT_EQ(c.se_channels, 16);
  // 24 is the width the embedding tests below slice the golden arrays by.
  EXPECT_EQ(model_->embedding_size(), 24);
  EXPECT_TRUE(model_->has_embedding_normalization());
}

TEST_F(EcapaGolden, FilterbankAndSentenceNormalisationMatchTheReference) {
  // Only clips 0 and 4 have filterbank and normalised-feature references.
  for (int i : {0, 4}) {
    SCOPED_TRACE(i);
    const auto& s = (*clips_)[i].samples;
    const FeatureMatrix fb = model_->filterbank(s);
    const NpyArray want_fb = read_npy(golden_dir() / ("fbank_" + std::to_string(i) + ".npy"));
    // Shapes are asserted first because max_diff indexes the reference by the result's length.
    ASSERT_EQ(std::size_t(fb.frames), want_fb.shape[0]);
    ASSERT_EQ(std::size_t(fb.bands), want_fb.shape[1]);
    EXPECT_LT(max_diff(fb.values, want_fb), 1e-4);
    // Computed again from the samples, not from fb, so this path is checked on its own.
    const FeatureMatrix n = model_->normalized_features(s);
    const NpyArray want_n = read_npy(golden_dir() / ("normalized_" + std::to_string(i) + ".npy"));
    EXPECT_LT(max_diff(n.values, want_n), 1e-4);
  }
}

TEST_F(EcapaGolden, EmbeddingsAndSimilaritiesMatchTheReference) {
  const NpyArray want = read_npy(golden_dir() / "embeddings.npy");
  const NpyArray want_norm = read_npy(golden_dir() / "embeddings_normalized.npy");
  const NpyArray sims = read_npy(golden_dir() / "similarity.npy");
  // dim repeats the embedding size checked above, and each golden embedding array holds n rows of
  // 24 values.
  const std::size_t n = clips_->size(), dim = 24;
  std::vector<std::vector<float>> embs;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::string error;
    // false is compared with embeddings.npy, true with embeddings_normalized.npy, each at row i.
    auto e = model_->embed((*clips_)[i].samples, false, &error);
    ASSERT_TRUE(e) << error;
    ASSERT_EQ(e->size(), dim);
    EXPECT_LT(max_diff(*e, want, i * dim), 1e-4);
    auto en = model_->embed((*clips_)[i].samples, true, &error);
    ASSERT_TRUE(en) << error;
    EXPECT_LT(max_diff(*en, want_norm, i * dim), 1e-4);
    // The raw embeddings, not the normalised ones, feed the similarity check.
    embs.push_back(*e);
  }
  // similarity.npy is an n by n row-major matrix, so pair (i, j) sits at i * n + j; with n = 5,
  // pair (1, 3) would be at index 8.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(cosine_similarity(embs[i], embs[j]), sims.values[i * n + j], 1e-4);
}

TEST_F(EcapaGolden, PaddedBatchesGiveEachStretchItsOwnEmbedding) {
  // Every clip plus a copy of clip 1 without its last sample, so the batch mixes lengths.
  std::vector<std::span<const float>> stretches;
  for (const auto& c : *clips_) stretches.push_back(c.samples);
  // A one-sample-shorter copy lands in the same batch as its original.
  stretches.push_back(std::span<const float>((*clips_)[1].samples).subspan(0, (*clips_)[1].samples.size() - 1));
  std::string error;
  // For each batch_frames setting, every batch row must match embedding that stretch alone within
  // 1e-5, ten times tighter than the golden checks, so padding must not change any stretch's
  // result.
  for (int batch_frames : {0, 800, 100000}) {
    SCOPED_TRACE(batch_frames);
    auto batch = model_->embed_batch(stretches, false, &error, batch_frames);
    ASSERT_TRUE(batch) << error;
    // One embedding per input stretch, in input order.
    ASSERT_EQ(batch->size(), stretches.size());
    for (std::size_t i = 0; i < stretches.size(); ++i) {
      auto alone = model_->embed(stretches[i]);
      ASSERT_TRUE(alone);
      for (std::size_t k = 0; k < alone->size(); ++k) EXPECT_NEAR((*batch)[i][k], (*alone)[k], 1e-5) << i;
    }
  }
}

TEST_F(EcapaGolden, VeryShortAndSilentStretchesStillEmbed) {
  // 100 samples cut from clip 0, and a 16000-sample buffer of zeros.
  const std::vector<float> tiny((*clips_)[0].samples.begin(), (*clips_)[0].samples.begin() + 100);
  const std::vector<float> silence(16000, 0.0f);
  for (const auto* s : {&tiny, &silence}) {
    auto e = model_->embed(*s);
    ASSERT_TRUE(e);
    // A NaN or infinity in any component fails the test.
    for (float v : *e) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(EcapaHyperparams, RefusesWhatTheRuntimeCannotRun) {
  // The base YAML holds n_mels and an embedding_model block whose input_size refers to it. Each
  // case body either adds indented keys to that block or opens a compute_features block at top
  // level.
  const std::string base =
      "n_mels: 80\nembedding_model: !new:speechbrain.lobes.models.ECAPA_TDNN.ECAPA_TDNN\n"
      "    input_size: !ref <n_mels>\n";
  // body is appended to base, and error_part must appear somewhere in the returned error.
  struct Case {
    std::string body;
    std::string error_part;
  };
  // The first cases are malformed: lists of unequal length, a channel list refused with a
  // res2net_scale reason, an even kernel size, a non-numeric value and a reference to an undefined
  // key.
  const std::vector<Case> cases = {
      {"    channels: [32, 32, 96]\n    kernel_sizes: [5, 3]\n    dilations: [1, 2, 1]\n", "equal length"},
      {"    channels: [32, 30, 96]\n    kernel_sizes: [5, 3, 1]\n    dilations: [1, 2, 1]\n", "res2net_scale"},
      {"    channels: [32, 32, 96]\n    kernel_sizes: [4, 3, 1]\n    dilations: [1, 2, 1]\n", "odd"},
      {"    lin_neurons: many\n", "not a number"},
      {"    input_size: !ref <missing>\n", "names nothing"},
      // Sizes no speaker model has, refused before anything is built from them.
      {"    input_size: 100000000\n", "n_mels (input_size) is 100000000"},
      {"    channels: [32, 32, 1000000]\n    kernel_sizes: [5, 3, 1]\n    dilations: [1, 2, 1]\n", "channels is 1000000"},
      {"    channels: [32, 32, 96]\n    kernel_sizes: [5, 3, 1]\n    dilations: [1, 100000, 1]\n", "dilation is 100000"},
      {"    res2net_scale: 1000000\n", "res2net_scale"},
      {"compute_features: !new:speechbrain.lobes.features.Fbank\n    n_fft: 100000000\n", "n_fft is 100000000"},
      {"compute_features: !new:speechbrain.lobes.features.Fbank\n    win_length: 100\n", "win_length"},
      {"compute_features: !new:speechbrain.lobes.features.Fbank\n    hop_length: 0.01\n", "hop_length"},
      {"compute_features: !new:speechbrain.lobes.features.Fbank\n    sample_rate: 100000000\n", "sample_rate"},
  };
  for (const auto& c : cases) {
    std::string error;
    // Parsing must fail and leave a reason; EXPECT rather than ASSERT lets every case be reported.
    EXPECT_FALSE(parse_ecapa_hyperparams(base + c.body, &error)) << c.body;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  std::string error;
  // Without an embedding_model block the parse fails.
  EXPECT_FALSE(parse_ecapa_hyperparams("n_mels: 80\n", &error));
  auto defaults = parse_ecapa_hyperparams(base, &error);
  ASSERT_TRUE(defaults) << error;
  // With no channels key the parser supplies this five-entry default, which differs from the micro
  // model's channels.
  EXPECT_EQ(defaults->channels, (std::vector<int>{512, 512, 512, 512, 1536}));
}

// Dimensions the weights do not have are refused before the filterbank or
// anything else is built from them: quickly, in little memory, with the
// tensor and both shapes named.
TEST(EcapaLoad, HyperparametersBeyondTheWeightsAreRefusedFirst) {
  // The temporary folder gets the real checkpoint and, for each case, a rewritten copy of the
  // golden hyperparameters.
  test::TempDir dir;
  std::filesystem::copy_file(golden_dir() / "embedding_model.ckpt", dir / "embedding_model.ckpt");
  const std::string yaml = test::read_file(golden_dir() / "hyperparams.yaml");
  struct Case {
    std::string from, to, error_part;
  };
  // For n_mels 4000, the first block's weight, [32, 80, 5] in the checkpoint, is compared with
  // [32, 4000, 5] derived from the YAML (channels[0], n_mels, kernel), and the error names both.
  const std::vector<Case> cases = {
      {"n_mels: 80", "n_mels: 100000000", "n_mels (input_size) is 100000000"},
      {"n_mels: 80", "n_mels: 4000",
       "blocks.0.conv.conv.weight has the shape [32, 80, 5], where the hyperparameters give [32, 4000, 5]"},
      {"channels: [32, 32, 32, 32, 96]", "channels: [32, 32, 32, 32, 60000]", "mfa.conv.conv.weight has the shape"},
      {"attention_channels: 16", "attention_channels: 60000", "asp.tdnn.conv.conv.weight has the shape"},
      {"res2net_scale: 8", "res2net_scale: 32", "res2net_block.blocks.0.conv.conv.weight"},
  };
  for (const Case& c : cases) {
    std::string changed = yaml;
    // Each case changes one line of the golden YAML; if the from text were absent, find would
    // return npos and replace would throw std::out_of_range.
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    test::write_file(dir / "hyperparams.yaml", changed);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    // Default options here, unlike the fixture's float32 load.
    EXPECT_EQ(EcapaModel::load(dir.path(), {}, &error), nullptr) << c.to;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.to;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.to << ": " << error;
  }
  // Checked once after all cases, as a bound in megabytes on the process's peak resident memory.
  EXPECT_LT(test::peak_rss_mb(), 300);
}

TEST(EcapaLoad, BrokenFoldersFailWithAReason) {
  test::TempDir dir;
  std::filesystem::copy_file(golden_dir() / "hyperparams.yaml", dir / "hyperparams.yaml");
  std::string error;
  // With only the YAML present, the error names the missing checkpoint.
  EXPECT_EQ(EcapaModel::load(dir.path(), {}, &error), nullptr);
  EXPECT_NE(error.find("embedding_model.ckpt"), std::string::npos) << error;
  // A file that exists but is not an archive fails with a different reason.
  test::write_file(dir / "embedding_model.ckpt", "not a zip");
  EXPECT_EQ(EcapaModel::load(dir.path(), {}, &error), nullptr);
  EXPECT_NE(error.find("not a PyTorch checkpoint"), std::string::npos) << error;
  // A checkpoint whose shapes the hyperparameters do not give.
  std::filesystem::copy_file(golden_dir() / "embedding_model.ckpt", dir / "embedding_model.ckpt",
                             std::filesystem::copy_options::overwrite_existing);
  std::string yaml = test::read_file(dir / "hyperparams.yaml");
  // 15 is the length of "lin_neurons: 24", so exactly that text becomes "lin_neurons: 48" and the
  // fc layer's expected shape no longer matches the checkpoint.
  yaml.replace(yaml.find("lin_neurons: 24"), 15, "lin_neurons: 48");
  test::write_file(dir / "hyperparams.yaml", yaml);
  EXPECT_EQ(EcapaModel::load(dir.path(), {}, &error), nullptr);
  EXPECT_NE(error.find("fc.conv.weight"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel::models
