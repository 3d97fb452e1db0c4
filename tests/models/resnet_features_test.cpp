/*
 * Tests ResnetFeatures against golden values produced by the reference: formula weights written as
 * safetensors or as a pickled state dict must give features within 1e-4 and preprocessed input
 * equal to the reference's bit for bit. Further tests cover a state dict of strided views written
 * from Python, padded rows and RGB order, malformed images, weight files refused with a reason,
 * and how a model path resolves to a folder or a file. Golden files are read from the source tree
 * under tests/golden/resnet18-random.
 */
#include "models/resnet_features.h"

#include <gtest/gtest.h>
#include <torch/csrc/jit/serialization/pickle.h>
#include <ATen/ATen.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/json.h"
#include "log_capture.h"
#include "resnet_formula_weights.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "resnet18-random"; }

Json golden() {
  return Json::parse(test::read_file(golden_dir() / "features.json"));
}

// torch.save's form of a state dict: a zip archive holding a pickled dict.
void write_state_dict(const fs::path& path, const std::vector<test::FormulaTensor>& tensors) {
  // from_blob wraps the vector's memory without copying; clone gives each tensor its own storage,
  // so the dict does not point into tensors.
  c10::Dict<std::string, at::Tensor> dict;
  for (const auto& t : tensors)
    dict.insert(t.name, at::from_blob(const_cast<float*>(t.values.data()), t.shape).clone());
  const std::vector<char> bytes = torch::jit::pickle_save(c10::IValue(dict));
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs once per weight file format named in INSTANTIATE_TEST_SUITE_P.
class ResnetGolden : public ::testing::TestWithParam<std::string> {};

// The input must be the reference's to the last bit: its first values as
// they are, and the 8-bit image behind every value (recovered from the
// normalised value, a level apart is 0.017 there) hashed as it was.
void expect_reference_input(const std::vector<float>& input, const Json& expected) {
  // The standard ImageNet mean and deviation per channel in RGB order, used to map a normalised
  // value back to its 8-bit level.
  constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
  constexpr float deviation[3] = {0.229f, 0.224f, 0.225f};
  // The input is three equal channel planes, so k / plane gives the channel.
  const std::size_t plane = input.size() / 3;
  // FNV-1a, 32-bit offset basis and prime. For channel 0 a value of 0 maps to 0.485 × 255 =
  // 123.675, which rounds to level 124.
  uint32_t hash = 0x811C9DC5u;
  double sum = 0;
  for (std::size_t k = 0; k < input.size(); ++k) {
    const int ch = static_cast<int>(k / plane);
    const long level = std::lround((input[k] * deviation[ch] + mean[ch]) * 255.0);
    hash = (hash ^ static_cast<uint32_t>(level)) * 0x01000193u;
    sum += input[k];
  }
  EXPECT_EQ(hash, expected["resized_fnv1a"].get<uint32_t>());
  EXPECT_NEAR(sum / static_cast<double>(input.size()), expected["input_mean"].get<double>(), 1e-9);
  const auto& first = expected["input_first"];
  for (std::size_t k = 0; k < first.size(); ++k) EXPECT_EQ(input[k], first[k].get<float>()) << k;
}

// The formula weights land in the file exactly as torchvision saw them.
TEST(ResnetFormulaWeights, MatchTheValuesTorchvisionWasGiven) {
  // Each named tensor's shape comes from resnet18_tensor_shapes; a name not listed leaves the
  // shape empty.
  const Json expected = golden()["first_values"];
  for (const auto& [name, values] : expected.items()) {
    std::vector<int64_t> shape;
    for (const auto& [n, s] : resnet18_tensor_shapes())
      if (n == name) shape = s;
    const auto t = test::formula_tensor(name, shape);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(t.values[i], values[i].get<float>()) << name << " " << i;
  }
}

TEST_P(ResnetGolden, ReproducesTorchvisionFeaturesPreprocessingIncluded) {
  test::TempDir dir;
  const auto tensors = test::formula_resnet18();
  if (GetParam() == "safetensors") test::write_safetensors(dir / "model.safetensors", tensors);
  else write_state_dict(dir / "pytorch_model.bin", tensors);
  std::string error;
  auto model = ResnetFeatures::load(dir.path(), {.device = "cpu", .threads = 1}, &error);
  ASSERT_TRUE(model) << error;

  // Moving an inner vector when the outer one grows keeps its buffer, so earlier views stay valid.
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<ImageView> views;
  const Json cases = golden()["cases"];
  for (const auto& c : cases) {
    const std::string kind = c["image"];
    const int w = c["width"], h = c["height"];
    pixels.push_back(test::formula_image(kind, w, h));
    // Stride 0 means rows are packed; grey images are passed as one channel.
    views.push_back({pixels.back().data(), w, h, 0, kind == "grey" ? PixelOrder::Gray : PixelOrder::BGR});
  }
  // One batch of mixed sizes, as a caller comparing frames sends them.
  auto features = model->features(views);
  ASSERT_TRUE(features);
  ASSERT_EQ(features->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]["image"].get<std::string>());
    // input returns the preprocessed 3 × 224 × 224 values that were fed to the network.
    auto input = model->input(views[i]);
    ASSERT_TRUE(input);
    ASSERT_EQ(input->size(), 3u * 224 * 224);
    expect_reference_input(*input, cases[i]);
    const auto& expected = cases[i]["features"];
    ASSERT_EQ((*features)[i].size(), expected.size());
    // The largest absolute difference over all features must stay below 1e-4.
    double worst = 0;
    for (std::size_t k = 0; k < expected.size(); ++k)
      worst = std::max(worst, std::abs((*features)[i][k] - expected[k].get<double>()));
    EXPECT_LT(worst, 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(WeightFiles, ResnetGolden, ::testing::Values("safetensors", "state_dict"));

// A state dict that Python's torch.save wrote, every weight a view into a few
// small storages: overlapping strided windows, slices at storage offsets and
// stride-0 expansions, each read as the values it stands for.
TEST(ResnetFeatures, ReadsAStridedStateDictWrittenByPython) {
  std::string error;
  // load also takes a weight file path directly, not only a folder.
  auto model = ResnetFeatures::load(golden_dir() / "strided_state_dict.pth", {.device = "cpu", .threads = 1}, &error);
  ASSERT_TRUE(model) << error;
  const Json expected = Json::parse(test::read_file(golden_dir() / "strided_features.json"));
  for (const auto& c : expected["cases"]) {
    const std::string kind = c["image"];
    SCOPED_TRACE(kind);
    const int w = c["width"], h = c["height"];
    const auto pixels = test::formula_image(kind, w, h);
    const auto features = model->features(ImageView{pixels.data(), w, h, 0, PixelOrder::BGR});
    ASSERT_TRUE(features);
    ASSERT_EQ(features->size(), c["features"].size());
    for (std::size_t k = 0; k < features->size(); ++k) {
      const double want = c["features"][k].get<double>();
      // The tolerance is 1e-4 absolute below magnitude 1 and relative above it.
      EXPECT_NEAR((*features)[k], want, 1e-4 * std::max(1.0, std::abs(want))) << k;
    }
  }
}

// Rows with padding between them and an RGB copy give the same features as
// the packed BGR image.
TEST(ResnetFeatures, RowStrideAndChannelOrderAreHonoured) {
  test::TempDir dir;
  test::write_safetensors(dir / "model.safetensors", test::formula_resnet18());
  auto model = ResnetFeatures::load(dir.path(), {.device = "cpu", .threads = 1});
  ASSERT_TRUE(model);
  // Odd sizes, with five bytes of padding after each 111-byte row.
  const int w = 37, h = 23;
  const auto bgr = test::formula_image("noise", w, h);
  std::vector<uint8_t> padded(static_cast<std::size_t>(w * 3 + 5) * h, 0);
  std::vector<uint8_t> rgb(bgr.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x) {
      padded[static_cast<std::size_t>(y) * (w * 3 + 5) + x] = bgr[static_cast<std::size_t>(y) * w * 3 + x];
      const int c = x % 3;
      // Swaps channels 0 and 2 within a pixel: x = 3 (pixel 1, channel 0) goes to index 5, and
      // channel 1 stays in place.
      rgb[static_cast<std::size_t>(y) * w * 3 + x - c + (2 - c)] = bgr[static_cast<std::size_t>(y) * w * 3 + x];
    }
  const auto a = model->features(ImageView{bgr.data(), w, h, 0, PixelOrder::BGR});
  const auto b = model->features(ImageView{padded.data(), w, h, static_cast<std::size_t>(w * 3 + 5), PixelOrder::BGR});
  const auto c = model->features(ImageView{rgb.data(), w, h, 0, PixelOrder::RGB});
  ASSERT_TRUE(a && b && c);
  // Exact equality: stride and channel order must change nothing in the result.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
}

TEST(ResnetFeatures, MalformedImagesGiveNoFeatures) {
  test::TempDir dir;
  test::write_safetensors(dir / "model.safetensors", test::formula_resnet18());
  auto model = ResnetFeatures::load(dir.path(), {.device = "cpu", .threads = 1});
  ASSERT_TRUE(model);
  // Twelve bytes are one 2 × 2 BGR image.
  const std::vector<uint8_t> px(12, 100);
  const std::vector<ImageView> bad = {
      {nullptr, 2, 2, 0, PixelOrder::BGR},    // no pixels
      {px.data(), 0, 2, 0, PixelOrder::BGR},  // no width
      {px.data(), 2, -1, 0, PixelOrder::BGR}, // negative height
      {px.data(), 2, 2, 4, PixelOrder::BGR},  // stride shorter than a row
  };
  test::LogCapture log;
  for (const auto& view : bad) {
    EXPECT_FALSE(model->features(view));
    EXPECT_FALSE(model->input(view));
  }
  // A 1×1 image is small but valid.
  EXPECT_TRUE(model->features(ImageView{px.data(), 1, 1, 0, PixelOrder::BGR}));
}

TEST(ResnetFeatures, UnusableWeightsAreRefusedWithAReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  // Builds a make function that writes the formula weights after applying change to them.
  auto with = [](auto change) {
    return [change](const fs::path& dir) {
      auto tensors = test::formula_resnet18();
      change(tensors);
      test::write_safetensors(dir / "model.safetensors", tensors);
    };
  };
  // The truncated safetensors case has an empty reason, which any message contains, so only the
  // common prefix is checked there.
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path&) {}, "no model.safetensors or pytorch_model.bin"},
      {"missing tensor", with([](auto& t) { t.erase(t.begin() + 5); }), "missing tensor"},
      {"wrong shape", with([](auto& t) { t[0].shape = {64, 3, 49}; }), "unexpected shape"},
      {"not finite", with([](auto& t) { t[3].values[7] = std::numeric_limits<float>::quiet_NaN(); }), "not finite"},
      {"bin not a zip", [](const fs::path& d) { test::write_file(d / "pytorch_model.bin", "\x80\x02}q\x00."); },
       "no zip archive"},
      {"damaged zip", [](const fs::path& d) { test::write_file(d / "pytorch_model.bin", std::string("PK\x03\x04", 4) + "junk"); },
       "cannot be read"},
      {"truncated safetensors", [](const fs::path& d) { test::write_file(d / "model.safetensors", "12345"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    c.make(dir.path());
    test::LogCapture log;
    std::string error;
    EXPECT_FALSE(ResnetFeatures::load(dir.path(), {}, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("Cannot load the image-feature model"), std::string::npos);
  }
  std::string error;
  test::LogCapture log;
  // The error must name the unknown device even though the path does not exist.
  EXPECT_FALSE(ResnetFeatures::load("/nonexistent/resnet", {.device = "tpu"}, &error));
  EXPECT_NE(error.find("unknown device"), std::string::npos);
}

TEST(ResnetModelFolder, LocalFoldersNeedOneOfTheWeightFilesAndFilesAreTakenAsTheyAre) {
  test::TempDir dir;
  std::string error;
  // An empty folder is refused; a folder holding pytorch_model.bin, even one whose content is just
  // "x", resolves to itself without the file being read.
  EXPECT_FALSE(resolve_resnet_model(dir.path().string(), {}, &error));
  EXPECT_NE(error.find("neither model.safetensors nor pytorch_model.bin"), std::string::npos);
  test::write_file(dir / "pytorch_model.bin", "x");
  EXPECT_EQ(resolve_resnet_model(dir.path().string(), {}, &error), dir.path());
  // torchvision's own file, chosen as it is, loads as itself.
  const fs::path pth = golden_dir() / "strided_state_dict.pth";
  EXPECT_EQ(resolve_resnet_model(pth.string(), {}, &error), pth);
}

}  // namespace
}  // namespace vantrel::models
