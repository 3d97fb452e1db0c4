/*
 * Starts a loopback HTTP server that serves one golden model folder under a repository name,
 * recording each requested path. It then loads sentence embedders through HubOptions that point at
 * it. The parameterised test downloads by name, checks the cached files, and compares one
 * embedding with golden.json. It also loads a second time and requires no new requests. A separate
 * test covers unknown names, paths escaping the cache, a folder without config.json, and
 * cancellation, which must leave nothing cached.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/hashing.h"
#include "core/json_file.h"
#include "models/sentence_embedding.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

// Golden folders live under the source tree, located through the compile-time VANTREL_SOURCE_DIR.
fs::path golden_dir(const std::string& name) { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / name; }

// A loopback hub serving one golden model folder as "sentence-transformers/NAME";
// weights carry the size and checksum headers the real hub sends.
class FakeSentenceHub {
 public:
  // Every regular file is held in memory, keyed by its path relative to the folder with forward
  // slashes, so "1_Pooling/config.json" matches the URL captured below.
  FakeSentenceHub(const std::string& repo, const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) files_[fs::relative(entry.path(), folder).generic_string()] = test::read_file(entry.path());
    // The regex captures everything after resolve/main/, so files in subfolders are served by the
    // same route.
    server_.Get("/" + repo + R"(/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string file = req.matches[1];
      {
        // The handler runs on server threads while the test reads requested_, so both sides take
        // the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        // The path is recorded before the lookup, so requests that end in 404 are counted too.
        requested_.push_back(file);
      }
      const auto it = files_.find(file);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // Only weight files get X-Linked-Size and X-Linked-Etag; the etag is the quoted SHA-256 hex
      // of the body.
      if (file.ends_with(".safetensors") || file.ends_with(".bin")) {
        res.set_header("X-Linked-Size", std::to_string(it->second.size()));
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(it->second) + "\"");
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding first makes port_ known before listening starts. The loop below waits until the
    // server runs, so no request can race its startup.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join, because listen_after_bind only returns once the server is stopped.
  ~FakeSentenceHub() {
    server_.stop();
    thread_.join();
  }
  // The base URL uses the bound port. allow_insecure_http is set because the fake hub speaks plain
  // http.
  HubOptions options(const fs::path& cache) const {
    HubOptions o;
    o.base_url = "http://127.0.0.1:" + std::to_string(port_);
    o.cache_dir = cache;
    o.allow_insecure_http = true;
    o.connect_timeout_seconds = 5;
    return o;
  }
  // Returns a copy taken under the lock, so the caller can compare sizes without holding it.
  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

 private:
  std::map<std::string, std::string> files_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requested_;
};

struct HubCase {
  std::string golden;
  // The name may be bare or "owner/name"; repo is what the loader should resolve it to.
  std::string name;  // as the settings give it
  std::string repo;
  // Paths relative to the cached model folder that must exist after the download.
  std::vector<std::string> expected_files;
};

class SentenceHub : public ::testing::TestWithParam<HubCase> {};

// A bare name is taken from the sentence-transformers owner, the pooling and
// dense subfolders come along, and the cached copy is used the next time
// without a request.
TEST_P(SentenceHub, DownloadsByNameAndLoadsTheCachedCopy) {
  const HubCase& c = GetParam();
  FakeSentenceHub hub(c.repo, golden_dir(c.golden));
  test::TempDir cache;
  SentenceEmbeddingOptions options;
  options.precision = ComputePrecision::Float32;
  std::string error;
  // Float32 precision lets the embedding be compared with golden within 1e-4.
  auto embedder = load_sentence_embedder(c.name, hub.options(cache.path()), options, &error);
  ASSERT_TRUE(embedder) << error;
  EXPECT_EQ(embedder->model_name(), c.name);

  const fs::path dir = cached_model_dir(cache.path(), c.repo);
  for (const std::string& f : c.expected_files) EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_TRUE(is_model_cached(cache.path(), c.repo, sentence_embedding_model_files()));

  const Json g = *read_json_file(golden_dir(c.golden) / "golden.json");
  const search::EmbeddingMatrix m = embedder->encode_batch({g["texts"][0]["text"].get<std::string>()});
  ASSERT_EQ(m.rows, 1u);
  for (std::size_t i = 0; i < m.dims; ++i) EXPECT_NEAR(m.values[i], g["texts"][0]["embedding"][i].get<double>(), 1e-4);

  // An unchanged request count shows the second load used the cached copy and asked the hub for
  // nothing.
  const std::size_t before = hub.requested().size();
  EXPECT_TRUE(load_sentence_embedder(c.name, hub.options(cache.path()), options, &error)) << error;
  EXPECT_EQ(hub.requested().size(), before);
}

// The distilbert case gives a bare name, which must resolve under sentence-transformers/. The bert
// case gives owner/name, used as is, and needs the 2_Dense subfolder. The lambda names the
// instances "bert" and "distilbert".
INSTANTIATE_TEST_SUITE_P(
    Models, SentenceHub,
    ::testing::Values(HubCase{"sentence-distilbert-random", "tiny-distilbert", "sentence-transformers/tiny-distilbert",
                              {"modules.json", "1_Pooling/config.json", "model.safetensors", "vocab.txt"}},
                      HubCase{"sentence-bert-random", "someone/tiny-bert", "someone/tiny-bert",
                              {"2_Dense/config.json", "2_Dense/pytorch_model.bin", "pytorch_model.bin"}}),
    [](const auto& info) { return info.param.golden == "sentence-bert-random" ? std::string("bert") : std::string("distilbert"); });

TEST(SentenceHub, UnknownModelsAndUnreachableHubsFailWithAReason) {
  FakeSentenceHub hub("sentence-transformers/tiny-distilbert", golden_dir("sentence-distilbert-random"));
  test::TempDir cache;
  std::string error;
  // cancelled starts true, so the check below shows the loader sets it false for a failure that
  // was not a cancellation.
  bool cancelled = true;
  EXPECT_FALSE(load_sentence_embedder("no-such-model", hub.options(cache.path()), {}, &error, &cancelled));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(cancelled);
  // A name climbing out of the cache with ".." must be refused.
  EXPECT_FALSE(load_sentence_embedder("../escape", hub.options(cache.path()), {}, &error));
  EXPECT_FALSE(error.empty());
  // A local folder without config.json is not a model.
  EXPECT_FALSE(load_sentence_embedder(cache.path().string(), hub.options(cache.path()), {}, &error));
  EXPECT_NE(error.find("config.json"), std::string::npos);
  // Cancelled before the weights: nothing usable is cached.
  HubOptions o = hub.options(cache.path());
  // The callback always reports cancellation, so loading stops, and is_model_cached must then find
  // the model incomplete.
  o.cancelled = [] { return true; };
  EXPECT_FALSE(load_sentence_embedder("tiny-distilbert", o, {}, &error, &cancelled));
  EXPECT_FALSE(is_model_cached(cache.path(), "sentence-transformers/tiny-distilbert", sentence_embedding_model_files()));
}

}  // namespace
}  // namespace vantrel::models
