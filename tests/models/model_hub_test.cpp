#include "models/model_hub.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/hashing.h"
#include "golden.h"
#include "models/whisper_model.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

// A loopback hub serving the micro model as "openai/whisper-tiny". The
// weights go through a redirect with the size and checksum headers the real
// hub sends for large files.
class FakeHub {
 public:
  enum class WeightsMode { Normal, InterruptFirst, CorruptFirst, AlwaysCorrupt };

  explicit FakeHub(WeightsMode mode = WeightsMode::Normal) : mode_(mode) {
    weights_ = test::read_file(test::golden_model_dir() / "model.safetensors");
    server_.Get(R"(/openai/whisper-tiny/resolve/main/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      const std::string file = req.matches[1];
      if (file == "model.safetensors") {
        res.status = 302;
        res.set_header("Location", base() + "/cdn/model.safetensors");
        res.set_header("X-Linked-Size", std::to_string(weights_.size()));
        res.set_header("X-Linked-Etag", "\"" + sha256_hex(weights_) + "\"");
        return;
      }
      const fs::path p = test::golden_model_dir() / file;
      if (file.find("..") != std::string::npos || !fs::is_regular_file(p)) {
        res.status = 404;
        return;
      }
      res.set_content(test::read_file(p), "application/octet-stream");
    });
    server_.Get("/cdn/model.safetensors", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = ++weight_requests_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ranges_.push_back(req.get_header_value("Range"));
      }
      const bool corrupt = mode_ == WeightsMode::AlwaysCorrupt || (mode_ == WeightsMode::CorruptFirst && n == 1);
      if (mode_ == WeightsMode::InterruptFirst && n == 1) {
        // Half the file, then the connection drops.
        res.set_content_provider(weights_.size(), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   sink.write(weights_.data() + offset, weights_.size() / 2 - offset);
                                   return false;
                                 });
        return;
      }
      std::string body = weights_;
      if (corrupt) body[body.size() / 2] ^= 0x5a;
      served_ += body.size();
      res.set_content(body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHub() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  int weight_requests() const { return weight_requests_; }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  const std::string& weights() const { return weights_; }

 private:
  WeightsMode mode_;
  std::string weights_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0}, weight_requests_{0};
  std::atomic<size_t> served_{0};
  std::mutex mutex_;
  std::vector<std::string> ranges_;
};

HubOptions options_for(const FakeHub& hub, const fs::path& cache) {
  HubOptions o;
  o.base_url = hub.base();
  o.cache_dir = cache;
  o.connect_timeout_seconds = 5;
  o.stall_timeout_seconds = 10;
  return o;
}

TEST(WhisperNames, MapToRepositories) {
  struct Case {
    std::string name;
    std::optional<std::string> repo;
  };
  for (const Case& c : std::vector<Case>{{"tiny", "openai/whisper-tiny"},
                                         {"medium.en", "openai/whisper-medium.en"},
                                         {"large-v3", "openai/whisper-large-v3"},
                                         {"turbo", "openai/whisper-large-v3-turbo"},
                                         {"large-v3-turbo", "openai/whisper-large-v3-turbo"},
                                         {"huge", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(whisper_repository(c.name), c.repo) << c.name;
  EXPECT_EQ(whisper_model_names().size(), 13u);
}

TEST(ModelHub, LocalFoldersAreUsedAsTheyAre) {
  test::TempDir cache;
  HubOptions o;
  o.cache_dir = cache.path();
  std::string error;
  EXPECT_EQ(resolve_whisper_model(test::golden_model_dir().string(), o, &error), test::golden_model_dir());
  EXPECT_FALSE(resolve_whisper_model(cache.path().string(), o, &error));  // no config.json
  EXPECT_FALSE(resolve_whisper_model("no-such-model", o, &error));
  EXPECT_NE(error.find("unknown Whisper model"), std::string::npos);
}

TEST(ModelHub, DownloadsVerifiesAndCaches) {
  FakeHub hub;
  test::TempDir cache;
  HubOptions o = options_for(hub, cache.path());
  std::vector<DownloadProgress> seen;
  o.progress = [&](const DownloadProgress& p) {
    seen.push_back(p);
    return true;
  };
  std::string error;
  const auto dir = resolve_whisper_model("tiny", o, &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(*dir, cached_model_dir(cache.path(), "openai/whisper-tiny"));
  EXPECT_TRUE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  EXPECT_EQ(test::read_file(*dir / "model.safetensors"), hub.weights());
  EXPECT_FALSE(fs::exists(*dir / "model.safetensors.part"));
  // Progress reached the whole weights file.
  bool weights_done = false;
  for (const auto& p : seen)
    if (p.file == "model.safetensors" && p.file_done == hub.weights().size() && p.file_total == hub.weights().size())
      weights_done = true;
  EXPECT_TRUE(weights_done);
  EXPECT_TRUE(WhisperModel::load(*dir));

  // Cached: the second call does not reach the hub.
  const int before = hub.requests();
  EXPECT_EQ(resolve_whisper_model("tiny", o, &error), dir);
  EXPECT_EQ(hub.requests(), before);
}

TEST(ModelHub, ResumesAnInterruptedDownload) {
  FakeHub hub(FakeHub::WeightsMode::InterruptFirst);
  test::TempDir cache;
  std::string error;
  const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(test::read_file(*dir / "model.safetensors"), hub.weights());
  const auto ranges = hub.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(hub.weights().size() / 2) + "-");
}

TEST(ModelHub, RejectsACorruptFileAndFetchesItAgain) {
  FakeHub hub(FakeHub::WeightsMode::CorruptFirst);
  test::TempDir cache;
  std::string error;
  const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(hub.weight_requests(), 2);
  EXPECT_EQ(test::read_file(*dir / "model.safetensors"), hub.weights());
}

TEST(ModelHub, NeverKeepsAFileThatStaysCorrupt) {
  FakeHub hub(FakeHub::WeightsMode::AlwaysCorrupt);
  test::TempDir cache;
  std::string error;
  EXPECT_FALSE(resolve_whisper_model("tiny", options_for(hub, cache.path()), &error));
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
  const fs::path dir = cached_model_dir(cache.path(), "openai/whisper-tiny");
  EXPECT_FALSE(fs::exists(dir / "model.safetensors"));
  EXPECT_FALSE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  EXPECT_FALSE(WhisperModel::load(dir));
}

TEST(ModelHub, WithoutNetworkReportsAndLeavesTheCacheAlone) {
  test::TempDir cache;
  fs::create_directories(cache / "keep");
  test::write_file(cache / "keep" / "file", "x");
  HubOptions o;
  o.base_url = "http://127.0.0.1:9";  // nothing listens on the discard port
  o.cache_dir = cache.path();
  o.connect_timeout_seconds = 3;
  std::string error;
  bool cancelled = true;
  EXPECT_FALSE(resolve_whisper_model("tiny", o, &error, &cancelled));
  EXPECT_FALSE(cancelled);
  EXPECT_NE(error.find("no connection"), std::string::npos) << error;
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(cache.path())) entries.push_back(e.path());
  EXPECT_EQ(entries.size(), 2u);
}

TEST(ModelHub, CancelledDownloadLeavesNothingLoadableAndResumesLater) {
  FakeHub hub;
  test::TempDir cache;
  HubOptions o = options_for(hub, cache.path());
  o.progress = [](const DownloadProgress& p) {
    return !(p.file == "model.safetensors" && p.file_done > 0);
  };
  std::string error;
  bool cancelled = false;
  EXPECT_FALSE(resolve_whisper_model("tiny", o, &error, &cancelled));
  EXPECT_TRUE(cancelled);
  const fs::path dir = cached_model_dir(cache.path(), "openai/whisper-tiny");
  EXPECT_FALSE(fs::exists(dir / "model.safetensors"));
  EXPECT_FALSE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  EXPECT_FALSE(WhisperModel::load(dir));

  // The cancel hook works too, and a later call finishes the download.
  HubOptions stop = options_for(hub, cache.path());
  stop.cancelled = [] { return true; };
  EXPECT_FALSE(resolve_whisper_model("tiny", stop, &error, &cancelled));
  EXPECT_TRUE(cancelled);
  const auto done = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(done) << error;
  EXPECT_EQ(test::read_file(*done / "model.safetensors"), hub.weights());
}

TEST(ModelHub, DamagedCacheIsFetchedAgain) {
  FakeHub hub;
  test::TempDir cache;
  std::string error;
  const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(dir) << error;
  test::write_file(*dir / "model.safetensors", "truncated");
  EXPECT_FALSE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  EXPECT_EQ(resolve_whisper_model("tiny", options_for(hub, cache.path()), &error), dir);
  EXPECT_EQ(test::read_file(*dir / "model.safetensors"), hub.weights());
}

}  // namespace
}  // namespace vantrel::models
