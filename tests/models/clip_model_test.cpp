// The CLIP runtime against outputs of the reference implementation on two
// tiny random-weight models (tests/golden/clip-random/README.md).

#include <gtest/gtest.h>
#include <zlib.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/hashing.h"
#include "core/json.h"
#include "golden.h"
#include "models/clip_image.h"
#include "models/clip_model.h"
#include "models/clip_tokenizer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vantrel;
using models::ClipImageView;
using models::ClipModel;
using models::ClipTokenizer;

namespace {

fs::path golden_dir() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "clip-random"; }
// The full-size gzip BPE table from the shared folder, used by the tokenizer tests and the
// download test.
fs::path bpe_table() { return test::shared_dir() / "tokenizers" / "clip" / "bpe_simple_vocab_16e6.txt.gz"; }

// The README's image recipes.
std::vector<uint8_t> golden_image(int kind, int w, int h) {
  // Interleaved RGB, three bytes per pixel, rows top to bottom; pixel (x, y) starts at byte (y*w +
  // x)*3.
  std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int r, g, b;
      if (kind == 0) {
        // C++ % keeps the sign of its left side, so the blue channel adds 256 before a second %.
        // For x = 200, 255 - 400 = -145 becomes 111.
        r = (x * 7 + y * 3) % 256, g = (x * y) % 256, b = ((255 - 2 * x) % 256 + 256) % 256;
      } else if (kind == 1) {
        // Blue alternates between 30 and 230 on a checkerboard of 8-pixel cells.
        r = (x * x + y) % 256, g = (y * 5) % 256, b = ((x / 8 + y / 8) % 2) * 200 + 30;
      } else {
        r = (x * 11) % 256, g = (y * 13 + x) % 256, b = (x ^ y) % 256;
      }
      uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(r), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(b);
    }
  return px;
}
struct ImageSpec {
  int kind, width, height;
};
// One wide, one tall and one square image, so preparation sees each axis as the longer one and
// both equal.
const ImageSpec kImages[] = {{0, 120, 80}, {1, 70, 150}, {2, 96, 96}};

const std::vector<std::vector<int>> kTextIds = [] {
  // 998 opens and 999 closes each row, both below the 1000-id vocabulary. The third row gets 75
  // ids in 1..990 between them, 77 in all, exactly the context length checked below.
  std::vector<std::vector<int>> rows{{998, 5, 17, 300, 999}, {998, 999}, {998}};
  for (int i = 0; i < 75; ++i) rows[2].push_back((i * 37) % 990 + 1);
  rows[2].push_back(999);
  return rows;
}();

void expect_close(const search::EmbeddingMatrix& got, const test::NpyArray& want, double tol, const char* what) {
  // Shapes are checked first and fatally, so the loop can index want.values by got's size; the
  // largest absolute difference over all values must stay within tol.
  ASSERT_EQ(want.shape.size(), 2u) << what;
  ASSERT_EQ(got.rows, want.shape[0]) << what;
  ASSERT_EQ(got.dims, want.shape[1]) << what;
  double worst = 0;
  for (std::size_t i = 0; i < got.values.size(); ++i)
    worst = std::max(worst, std::abs(got.values[i] - want.values[i]));
  EXPECT_LE(worst, tol) << what;
}

// name is both the golden file prefix and the printed test name; weights is the file under the
// golden folder; vit and resolution are what info() must report.
struct ModelCase {
  const char* name;
  const char* weights;
  bool vit;
  int resolution;
};

class ClipGolden : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ClipGolden, ReproducesTheReference) {
  const ModelCase& c = GetParam();
  models::ClipOptions options;
  options.precision = models::ComputePrecision::Float32;
  options.threads = 1;
  std::string error;
  auto model = ClipModel::load(golden_dir() / c.weights, options, &error);
  ASSERT_TRUE(model) << error;
  EXPECT_EQ(model->info().vision_transformer, c.vit);
  EXPECT_EQ(model->info().image_resolution, c.resolution);
  EXPECT_EQ(model->info().embed_dim, 64);
  EXPECT_EQ(model->info().context_length, 77);
  EXPECT_EQ(model->info().vocab_size, 1000);
  const std::string prefix = c.name;

  // Preparation: the 8-bit bicubic resize and crop land on the same pixels.
  const test::NpyArray pixels = test::read_npy(golden_dir() / (prefix + "_pixels.npy"));
  std::vector<float> mine;
  std::vector<std::vector<uint8_t>> images;
  std::vector<ClipImageView> views;
  for (const ImageSpec& spec : kImages) images.push_back(golden_image(spec.kind, spec.width, spec.height));
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Stride 0 and RGB order; each image is prepared alone and the results are joined in image
    // order to match the reference array.
    views.push_back({images[i].data(), kImages[i].width, kImages[i].height, 0, false});
    auto one = models::clip_preprocess(views.back(), c.resolution);
    ASSERT_TRUE(one);
    mine.insert(mine.end(), one->begin(), one->end());
  }
  ASSERT_EQ(mine.size(), pixels.size());
  double worst = 0;
  for (std::size_t i = 0; i < mine.size(); ++i) worst = std::max(worst, std::abs(mine[i] - pixels.values[i]));
  EXPECT_LE(worst, 1e-5) << "preprocessed pixels";

  auto image = model->encode_images(views);
  ASSERT_TRUE(image);
  expect_close(*image, test::read_npy(golden_dir() / (prefix + "_image_embeddings.npy")), 1e-4, "image embeddings");

  auto text = model->encode_token_ids(kTextIds);
  ASSERT_TRUE(text);
  expect_close(*text, test::read_npy(golden_dir() / (prefix + "_text_embeddings.npy")), 1e-4, "text embeddings");

  // Logits: scaled cosine similarities of every image with every text.
  models::normalize_rows(*image);
  models::normalize_rows(*text);
  // A 3×3 matrix: row i holds image i's scaled cosine with each text j, pushed in row-major order.
  search::EmbeddingMatrix logits{image->rows, text->rows, {}};
  for (std::size_t i = 0; i < image->rows; ++i)
    for (std::size_t j = 0; j < text->rows; ++j) {
      double dot = 0;
      for (std::size_t k = 0; k < image->dims; ++k) dot += image->row(i)[k] * text->row(j)[k];
      logits.values.push_back(static_cast<float>(model->logit_scale() * dot));
    }
  // The tolerance is ten times wider than for the embeddings, as any cosine error is multiplied by
  // logit_scale.
  expect_close(logits, test::read_npy(golden_dir() / (prefix + "_logits.npy")), 1e-3, "logits");
}

// One run per encoder kind: the non-ViT rn.pt at 96 pixels and the ViT safetensors at 64, each
// test named after its name field.
INSTANTIATE_TEST_SUITE_P(BothEncoderKinds, ClipGolden,
                         ::testing::Values(ModelCase{"rn", "rn.pt", false, 96},
                                           ModelCase{"vit", "vit.safetensors", true, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClipModel, BadInputFailsCleanly) {
  models::ClipOptions options;
  options.precision = models::ComputePrecision::Float32;
  auto model = ClipModel::load(golden_dir() / "vit.safetensors", options);
  ASSERT_TRUE(model);
  // Id 1000 equals the vocabulary size and so is out of range; 78 ids is one more than the 77-id
  // context.
  EXPECT_FALSE(model->encode_token_ids({{998, 1000}})) << "id outside the vocabulary";
  EXPECT_FALSE(model->encode_token_ids({std::vector<int>(78, 5)})) << "longer than the context";
  // Ten floats are fewer than one image needs at any resolution; the default view that follows has
  // zero size.
  EXPECT_FALSE(model->encode_pixels(std::vector<float>(10), 1));
  const ClipImageView empty{};
  EXPECT_FALSE(model->encode_images({&empty, 1}));
  std::string error;
  // Without a tokenizer_file option this load has no tokenizer, so text input is refused with an
  // error naming it.
  EXPECT_FALSE(model->encode_texts({"no table"}, &error));
  EXPECT_NE(error.find("tokenizer"), std::string::npos);

  test::TempDir dir;
  test::write_file(dir / "broken.safetensors", "not a safetensors file");
  EXPECT_FALSE(ClipModel::load(dir / "broken.safetensors", options, &error));
  // A folder holding only the broken file has no usable weights; only this last error's text is
  // checked.
  EXPECT_FALSE(ClipModel::load(dir.path(), options, &error));
  EXPECT_NE(error.find("no CLIP weights"), std::string::npos);
}

TEST(ClipModel, EncodesTextsWithTheTable) {
  models::ClipOptions options;
  options.precision = models::ComputePrecision::Float32;
  options.tokenizer_file = bpe_table();
  auto model = ClipModel::load(golden_dir() / "rn.pt", options);
  ASSERT_TRUE(model);
  ASSERT_TRUE(model->tokenizer());
  // The tiny model's vocabulary is smaller than the table's: real ids are out of range.
  std::string error;
  EXPECT_FALSE(model->encode_texts({"a red car"}, &error));
  EXPECT_FALSE(model->encode_texts({std::string(400, 'a') + std::string(" b", 100)}, &error));
  EXPECT_NE(error.find("too long"), std::string::npos);
}

TEST(ClipTokenizer, ReproducesReferenceIds) {
  std::string error;
  auto tok = ClipTokenizer::load(bpe_table(), &error);
  ASSERT_TRUE(tok) << error;
  // The full table has 49408 ids; start and end are its last two.
  EXPECT_EQ(tok->vocab_size(), 49408);
  EXPECT_EQ(tok->start_token(), 49406);
  EXPECT_EQ(tok->end_token(), 49407);
  const Json cases = Json::parse(test::read_file(golden_dir() / "tokenizer_ids.json"));
  ASSERT_GE(cases.size(), 10u);
  for (const Json& c : cases) {
    const std::string text = c["text"].get<std::string>();
    const auto want = c["ids"].get<std::vector<int>>();
    // Each case is tokenized with truncation at the context length; cases marked truncated must
    // come out at exactly 77 ids and be refused when truncation is off.
    auto got = tok->tokenize(text, models::kClipContextLength, /*truncate=*/true);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
    if (c["truncated"].get<bool>()) {
      EXPECT_EQ(got->size(), 77u);
      EXPECT_FALSE(tok->tokenize(text, models::kClipContextLength, /*truncate=*/false, &error)) << text;
    }
  }
  // Decoding shows the text lowercased, with each word followed by a space, the last one included,
  // between the start and end markers.
  EXPECT_EQ(tok->decode(*tok->tokenize("A Red CAR")), "<|startoftext|>a red car <|endoftext|>");
}

// The reference repairs text before it cleans it: curly quotes, ligatures,
// full-width forms and mojibake give the ids of their plain forms.
TEST(ClipTokenizer, RepairsTextAsTheReferenceDoes) {
  std::string error;
  auto tok = ClipTokenizer::load(bpe_table(), &error);
  ASSERT_TRUE(tok) << error;
  const Json cases = Json::parse(test::read_file(golden_dir() / "tokenizer_repair.json"));
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    const std::string text = c["text"];
    auto got = tok->tokenize(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, c["ids"].get<std::vector<int>>()) << c["kind"].get<std::string>() << ": " << text;
  }
}

TEST(ClipTokenizer, DamagedTableIsRefused) {
  test::TempDir dir;
  // A header line and a single merge are too few for a table and must be refused.
  test::write_file(dir / "merges.txt", "#version: 0.2\na b\n");
  std::string error;
  EXPECT_FALSE(ClipTokenizer::load(dir / "merges.txt", &error));
  EXPECT_NE(error.find("fewer than"), std::string::npos);
  EXPECT_FALSE(ClipTokenizer::load(dir / "missing.txt.gz", &error));

  // A small gzip that would unpack to a gigabyte stops at the table's ceiling.
  {
    // 1024 blocks of 1 MiB of one letter compress to under 4 MiB. Closing the file inside the
    // braces flushes it, so file_size below sees the whole stream.
    gzFile bomb = gzopen((dir / "bomb.txt.gz").c_str(), "wb9");
    ASSERT_NE(bomb, nullptr);
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 1024; ++i) gzwrite(bomb, block.data(), static_cast<unsigned>(block.size()));
    gzclose(bomb);
  }
  EXPECT_LT(fs::file_size(dir / "bomb.txt.gz"), 4u << 20);
  EXPECT_FALSE(ClipTokenizer::load(dir / "bomb.txt.gz", &error));
  EXPECT_NE(error.find("unpacks to more than 32 MB"), std::string::npos) << error;
}

TEST(ClipImage, ResizeKeepsFlatColourAndSkipsSameSize) {
  models::RgbImage flat{50, 30, std::vector<uint8_t>(50 * 30 * 3, 0)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) flat.pixels[i] = 200, flat.pixels[i + 1] = 10, flat.pixels[i + 2] = 255;
  // Shrinking a flat image must reproduce its colour exactly, and a same-size resize must return
  // the pixels byte for byte.
  const models::RgbImage smaller = models::resize_bicubic(flat, 17, 11);
  ASSERT_EQ(smaller.pixels.size(), 17u * 11 * 3);
  for (std::size_t i = 0; i < smaller.pixels.size(); i += 3) {
    EXPECT_EQ(smaller.pixels[i], 200);
    EXPECT_EQ(smaller.pixels[i + 1], 10);
    EXPECT_EQ(smaller.pixels[i + 2], 255);
  }
  EXPECT_EQ(models::resize_bicubic(flat, 50, 30).pixels, flat.pixels);
  // Blue-green-red input lands in the same place as its RGB twin.
  std::vector<uint8_t> bgr(flat.pixels.size());
  // The same colour stored blue first; with the last view field set it must give the same prepared
  // floats.
  for (std::size_t i = 0; i < bgr.size(); i += 3) bgr[i] = 255, bgr[i + 1] = 10, bgr[i + 2] = 200;
  EXPECT_EQ(models::clip_preprocess({flat.pixels.data(), 50, 30, 0, false}, 24),
            models::clip_preprocess({bgr.data(), 50, 30, 0, true}, 24));
  // A stride of 10 bytes is shorter than a 50-pixel row of 150 bytes.
  EXPECT_FALSE(models::clip_preprocess({flat.pixels.data(), 50, 30, 10, false}, 24)) << "stride shorter than a row";
}

TEST(ClipHub, PublishedNamesMapToRepositories) {
  // Each of the nine published names must map to a repository; an unknown name maps to none.
  EXPECT_EQ(models::clip_model_names().size(), 9u);
  for (const std::string& name : models::clip_model_names()) EXPECT_TRUE(models::clip_repository(name)) << name;
  EXPECT_EQ(*models::clip_repository("RN50x4"), "timm/resnet50x4_clip.openai");
  EXPECT_FALSE(models::clip_repository("RN50x5"));
  test::TempDir dir;
  std::string error;
  // An empty local folder fails to resolve, while one holding a one-byte model.safetensors is
  // accepted at this stage.
  EXPECT_FALSE(models::resolve_clip_model(dir.path().string(), {}, &error));
  EXPECT_NE(error.find("no CLIP weights"), std::string::npos);
  test::write_file(dir / "model.safetensors", "x");
  EXPECT_EQ(models::resolve_clip_model(dir.path().string(), {}, &error), dir.path());
}

// A loopback hub serving the tiny ViT as the published RN50x4 name's
// repository: weights with the hub's size and checksum, the BPE table beside.
TEST(ClipHub, DownloadsChecksAndCachesByName) {
  // The served files: the gzip table under the name merges.txt and the tiny ViT weights under the
  // weight file name the hub path expects.
  const std::map<std::string, std::string> files = {
      {"merges.txt", test::read_file(bpe_table())},
      {"open_clip_model.safetensors", test::read_file(golden_dir() / "vit.safetensors")},
  };
  httplib::Server server;
  std::atomic<int> requests{0};
  std::atomic<bool> corrupt{false};
  // Runs on the server's thread, hence the atomic counters; the captured file name picks the body,
  // and any other name gets 404.
  server.Get(R"(/timm/resnet50x4_clip.openai/resolve/main/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    const auto it = files.find(req.matches[1]);
    if (it == files.end()) {
      res.status = 404;
      return;
    }
    std::string body = it->second;
    if (it->first == "open_clip_model.safetensors") {
      // Size and quoted SHA-256 come from the intact body before the optional one-bit flip, so a
      // corrupt download keeps its size and fails only its checksum.
      res.set_header("X-Linked-Size", std::to_string(body.size()));
      res.set_header("X-Linked-Etag", "\"" + sha256_hex(body) + "\"");
      if (corrupt) body[body.size() / 2] ^= 1;
    }
    res.set_content(body, "application/octet-stream");
  });
  // Binds an OS-chosen loopback port, listens on a second thread and waits until the server runs
  // before any request is made.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  test::TempDir cache;
  models::HubOptions o;
  // A plain http base URL, with allow_insecure_http set alongside it, a five-second connect
  // timeout and a single attempt.
  o.base_url = "http://127.0.0.1:" + std::to_string(port);
  o.cache_dir = cache.path();
  o.allow_insecure_http = true;
  o.connect_timeout_seconds = 5;
  o.attempts = 1;

  // A damaged download is refused and leaves nothing usable.
  corrupt = true;
  std::string error;
  // With the flipped bit, resolving fails and the cache must not count the model as present.
  EXPECT_FALSE(models::resolve_clip_model("RN50x4", o, &error));
  EXPECT_FALSE(models::is_model_cached(cache.path(), "timm/resnet50x4_clip.openai", models::clip_model_files()));

  corrupt = false;
  const auto dir = models::resolve_clip_model("RN50x4", o, &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_TRUE(models::is_model_cached(cache.path(), "timm/resnet50x4_clip.openai", models::clip_model_files()));
  models::ClipOptions options;
  options.precision = models::ComputePrecision::Float32;
  // Loads from the resolved folder; the served merges.txt gives the model a tokenizer with the
  // full table's end id.
  auto model = ClipModel::load(*dir, options, &error);
  ASSERT_TRUE(model) << error;
  EXPECT_TRUE(model->info().vision_transformer);
  ASSERT_TRUE(model->tokenizer()) << "the BPE table comes with the weights";
  EXPECT_EQ(model->tokenizer()->end_token(), 49407);

  // Cached: no request the second time.
  const int before = requests;
  // A second resolve must return the same folder without a single new request.
  EXPECT_EQ(models::resolve_clip_model("RN50x4", o, &error), dir);
  EXPECT_EQ(requests, before);
  // listen_after_bind blocks until stop, so stop must come before join.
  server.stop();
  thread.join();
}

}  // namespace
