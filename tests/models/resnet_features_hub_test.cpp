/*
 * Tests fetching the ResNet weights by name from a loopback HTTP server standing in for the model
 * hub. FakeResnetHub writes the formula weights to a temporary safetensors file, keeps the bytes
 * in memory and takes their SHA-256 before any tampering, then serves config.json, the weights
 * with size and checksum headers, and 404 for anything else, on a background thread. One test
 * resolves a model twice and expects the second call to be served from the cache with no requests;
 * the other expects tampered weights to be refused and kept out of the cache.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "core/hashing.h"
#include "log_capture.h"
#include "models/resnet_features.h"
#include "resnet_formula_weights.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

// A loopback hub serving the formula-weight ResNet-18 as
// "timm/resnet18.tv_in1k" (no pytorch_model.bin), the weights with the size
// and checksum headers the real hub sends; `tamper` alters the bytes after
// the checksum was taken.
class FakeResnetHub {
 public:
  // The temporary folder is removed when the constructor ends; only the bytes in weights_ live on.
  explicit FakeResnetHub(bool tamper = false) {
    test::TempDir dir;
    test::write_safetensors(dir / "model.safetensors", test::formula_resnet18());
    weights_ = test::read_file(dir / "model.safetensors");
    const std::string digest = sha256_hex(weights_);
    // Flipping one bit after the digest was taken makes the served bytes disagree with the Etag
    // header.
    if (tamper) weights_[weights_.size() / 2] ^= 1;
    server_.Get(R"(/timm/resnet18\.tv_in1k/resolve/main/(.+))", [this, digest](const httplib::Request& req,
                                                                                httplib::Response& res) {
      ++requests_;
      // The regex capture holds the file name under resolve/main/.
      const std::string file = req.matches[1];
      if (file == "config.json") {
        res.set_content(R"({"architecture": "resnet18", "num_features": 512})", "application/json");
      } else if (file == "model.safetensors") {
        res.set_header("X-Linked-Size", std::to_string(weights_.size()));
        res.set_header("X-Linked-Etag", "\"" + digest + "\"");
        res.set_content(weights_, "application/octet-stream");
      } else {
        res.status = 404;
      }
    });
    // The constructor waits until the server runs, so the first request cannot arrive before
    // listening starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeResnetHub() {
    // stop must come first, or listen_after_bind never returns and join blocks.
    server_.stop();
    thread_.join();
  }
  HubOptions options(const fs::path& cache) const {
    HubOptions o;
    o.base_url = "http://127.0.0.1:" + std::to_string(port_);
    o.cache_dir = cache;
    // Plain HTTP must be allowed for the loopback URL, and a single attempt makes a failure show
    // without retries.
    o.allow_insecure_http = true;
    o.connect_timeout_seconds = 5;
    o.attempts = 1;
    return o;
  }
  int requests() const { return requests_; }

 private:
  std::string weights_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the handler counts on the server thread while the test reads it.
  std::atomic<int> requests_{0};
};

TEST(ResnetHub, DownloadsByNameOnceThenLoadsFromTheCache) {
  FakeResnetHub hub;
  test::TempDir cache;
  std::string error;
  const auto folder = resolve_resnet_model("resnet18.tv_in1k", hub.options(cache.path()), &error);
  ASSERT_TRUE(folder) << error;
  EXPECT_TRUE(is_model_cached(cache.path(), kResnetDefaultModel, resnet_model_files()));
  auto model = ResnetFeatures::load(*folder, {}, &error);
  ASSERT_TRUE(model) << error;
  const auto pixels = test::formula_image("rings", 64, 48);
  EXPECT_TRUE(model->features(ImageView{pixels.data(), 64, 48, 0, PixelOrder::BGR}));

  // The second resolve, by the default model name, must hit the cache: the request count stays the
  // same.
  const int before = hub.requests();
  EXPECT_EQ(resolve_resnet_model(std::string(kResnetDefaultModel), hub.options(cache.path()), &error), folder);
  EXPECT_EQ(hub.requests(), before);
}

TEST(ResnetHub, WeightsThatFailTheirChecksumAreNotUsed) {
  FakeResnetHub hub(/*tamper=*/true);
  test::TempDir cache;
  test::LogCapture log;
  std::string error;
  EXPECT_FALSE(resolve_resnet_model("resnet18.tv_in1k", hub.options(cache.path()), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(is_model_cached(cache.path(), kResnetDefaultModel, resnet_model_files()));
}

}  // namespace
}  // namespace vantrel::models
