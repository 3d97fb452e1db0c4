/*
 * Tests downloading a BART classifier from a hub, using an in-process HTTP server (FakeHub) that
 * serves the golden model folder. Each test points HubOptions at the server and a temporary cache,
 * then calls resolve_classifier_model. It checks where the files land and loads the model to
 * compare its first pair's logits with the golden. It then counts server requests to show that a
 * second resolve uses the cache. Failure cases drop files from the server or pass a path-like name
 * and expect an error message.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/hashing.h"
#include "core/json_file.h"
#include "models/bart_classifier.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "bart-mnli-random"; }

// A loopback hub serving the golden folder as REPO, with the size and checksum
// headers the real hub sends for weights; `skip` files are not there.
class FakeHub {
 public:
  // The file contents are read into memory once, before the server starts. Requests for skipped
  // names then get 404.
  FakeHub(const std::string& repo, const std::vector<std::string>& skip = {}) {
    for (const auto& entry : fs::directory_iterator(golden_dir())) {
      const std::string name = entry.path().filename().string();
      if (std::find(skip.begin(), skip.end(), name) == skip.end()) files_[name] = test::read_file(entry.path());
    }
    // The route captures everything after /REPO/resolve/main/ as the file name. Requests are
    // recorded under the mutex because httplib runs handlers on its own threads, while requests()
    // reads the list from the test thread.
    server_.Get("/" + repo + R"(/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string file = req.matches[1];
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.push_back(file);
      }
      const auto it = files_.find(file);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // Only weight files get the size and quoted SHA-256 headers; other files are served bare.
      if (file.ends_with(".safetensors") || file.ends_with(".bin")) {
        res.set_header("X-Linked-Size", std::to_string(it->second.size()));
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(it->second) + "\"");
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding to any port gives a free loopback port. The loop below waits until the listen thread
    // is serving, so options() returns a usable URL as soon as the constructor ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join because listen_after_bind blocks until the server is stopped.
  ~FakeHub() {
    server_.stop();
    thread_.join();
  }
  HubOptions options(const fs::path& cache) const {
    HubOptions o;
    o.base_url = "http://127.0.0.1:" + std::to_string(port_);
    o.cache_dir = cache;
    // The server speaks plain HTTP on loopback, so insecure HTTP must be allowed for any download
    // to succeed.
    o.allow_insecure_http = true;
    o.connect_timeout_seconds = 5;
    return o;
  }
  std::size_t requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_.size();
  }

 private:
  std::map<std::string, std::string> files_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requested_;
};

// Single-threaded float32 loading; the logits are compared with the golden at a tolerance of 1e-4.
BartClassifierOptions float32() {
  BartClassifierOptions o;
  o.precision = ComputePrecision::Float32;
  o.threads = 1;
  return o;
}

// The first pair's logits from a loaded model.
std::vector<float> first_pair_logits(const BartClassifier& model) {
  const Json g = *read_json_file(golden_dir() / "golden.json");
  auto logits = model.logits({g["pairs"][0]["ids"].get<std::vector<int>>()});
  // An empty vector on failure makes expect_close fail on the size assertion instead of crashing.
  return logits ? logits->front() : std::vector<float>{};
}

std::vector<float> expected_first_pair() {
  const Json g = *read_json_file(golden_dir() / "golden.json");
  return g["pairs"][0]["logits_alone"].get<std::vector<float>>();
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

// A bare name is facebook's; safetensors is preferred, pytorch_model.bin
// taken when the hub has only that; the cached copy is used next time.
TEST(BartClassifierHub, DownloadsByNameInEitherWeightsFormatAndUsesTheCache) {
  struct Case {
    std::string name, repo;
    std::vector<std::string> skip;
    std::string weights;
  };
  const std::vector<Case> cases = {
      {"bart-mnli-random", "facebook/bart-mnli-random", {"pytorch_model.bin"}, "model.safetensors"},
      {"someone/bart-mnli-random", "someone/bart-mnli-random", {"model.safetensors"}, "pytorch_model.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub(c.repo, c.skip);
    test::TempDir cache;
    std::string error;
    auto dir = resolve_classifier_model(c.name, hub.options(cache.path()), &error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, cached_model_dir(cache.path(), c.repo));
    EXPECT_TRUE(fs::exists(*dir / c.weights));
    EXPECT_TRUE(is_model_cached(cache.path(), c.repo, bart_classifier_files()));
    auto model = BartClassifier::load(*dir, float32(), &error);
    ASSERT_TRUE(model) << error;
    expect_close(first_pair_logits(*model), expected_first_pair());

    // The second resolve must send no request to the hub, which shows the cached copy is found by
    // is_model_cached alone.
    const std::size_t before = hub.requests();
    EXPECT_TRUE(resolve_classifier_model(c.name, hub.options(cache.path()), &error)) << error;
    EXPECT_EQ(hub.requests(), before);
  }
}

TEST(BartClassifierHub, MissingFilesAndBadNamesFailWithAReason) {
  struct Case {
    std::string name;
    std::vector<std::string> skip;
  };
  // The cases are a missing tokenizer file, both weight formats missing, and a name that climbs
  // out of the cache with ".."; each must fail and leave a non-empty error.
  for (const auto& c : std::vector<Case>{{"bart-mnli-random", {"merges.txt"}},
                                        {"bart-mnli-random", {"model.safetensors", "pytorch_model.bin"}},
                                        {"../../etc", {}}}) {
    SCOPED_TRACE(c.name);
    FakeHub hub("facebook/bart-mnli-random", c.skip);
    test::TempDir cache;
    std::string error;
    EXPECT_FALSE(resolve_classifier_model(c.name, hub.options(cache.path()), &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace vantrel::models
