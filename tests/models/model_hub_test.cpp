/*
 * Tests downloading and caching of hub models against servers on the loopback interface. FakeHub
 * serves the micro model's files under one repository path and answers the weights request with a
 * 302 to a second route, with size and SHA-256 headers. Each hostile mode breaks one rule, and the
 * server counts requests and records Range headers for the tests to inspect. Each test points
 * HubOptions at such a server and a temporary cache, and calls resolve_whisper_model,
 * resolve_hub_model or download_model. It then checks the returned folder, the error text, the
 * files left in the cache and how many requests were made.
 */
#include "models/model_hub.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "core/hashing.h"
#include "golden.h"
#include "log_capture.h"
#include "null_job_context.h"
#include "models/file_digest.h"
#include "models/hub_job.h"
#include "models/whisper_model.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

// A loopback hub serving the micro model as "openai/whisper-tiny". The
// weights go through a redirect with the size and checksum headers the real
// hub sends for large files. The hostile modes break one rule each.
class FakeHub {
 public:
  // Chosen per instance and fixed for its life; Normal serves every file intact.
  enum class WeightsMode {
    Normal,
    // InterruptFirst and CorruptFirst spoil only the first weights request, so a second attempt
    // gets good bytes; AlwaysCorrupt spoils every one.
    InterruptFirst,
    CorruptFirst,
    AlwaysCorrupt,
    TamperedWithoutChecksum,  // no checksum header, altered bytes
    LongerThanListed,         // the body runs on past the listed size
    ListedHuge,               // lists a size past any ceiling
    EndlessWeights,           // no size, a body that never ends
    EndlessConfig,            // config.json never ends
    RedirectLoop,             // the weights redirect to themselves
  };

  // The route captures one path segment after resolve/main, so names containing a slash find no
  // file here.
  explicit FakeHub(WeightsMode mode = WeightsMode::Normal) : mode_(mode) {
    weights_ = test::read_file(test::golden_model_dir() / "model.safetensors");
    server_.Get(R"(/openai/whisper-tiny/resolve/main/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counts only requests to this repository route; fetches on the redirected weights route are
      // counted in weight_requests_.
      ++requests_;
      const std::string file = req.matches[1];
      if (file == "model.safetensors") {
        res.status = 302;
        res.set_header("Location", base() + "/cdn/model.safetensors");
        // 1 << 40 is 1,099,511,627,776 bytes, past any ceiling a test sets; EndlessWeights sends
        // no size at all.
        if (mode_ == WeightsMode::ListedHuge) res.set_header("X-Linked-Size", std::to_string(uint64_t{1} << 40));
        else if (mode_ != WeightsMode::EndlessWeights) res.set_header("X-Linked-Size", std::to_string(weights_.size()));
        // The checksum is the quoted hex SHA-256 of the intact weights, even in modes that then
        // corrupt the body.
        if (mode_ != WeightsMode::TamperedWithoutChecksum)
          res.set_header("X-Linked-Etag", "\"" + sha256_hex(weights_) + "\"");
        return;
      }
      if (file == "config.json" && mode_ == WeightsMode::EndlessConfig) {
        endless(res);
        return;
      }
      const fs::path p = test::golden_model_dir() / file;
      // Names containing ".." or naming no regular file in the golden folder get 404.
      if (file.find("..") != std::string::npos || !fs::is_regular_file(p)) {
        res.status = 404;
        return;
      }
      res.set_content(test::read_file(p), "application/octet-stream");
    });
    server_.Get("/cdn/model.safetensors", [this](const httplib::Request& req, httplib::Response& res) {
      // n is this request's 1-based count, used to spoil only the first one.
      const int n = ++weight_requests_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // get_header_value gives an empty string when no Range was sent, so a full request is
        // recorded as "".
        ranges_.push_back(req.get_header_value("Range"));
      }
      if (mode_ == WeightsMode::RedirectLoop) {
        res.status = 302;
        // Redirects to itself, so following redirects never reaches a body.
        res.set_header("Location", base() + "/cdn/model.safetensors");
        return;
      }
      if (mode_ == WeightsMode::EndlessWeights) {
        endless(res);
        return;
      }
      const bool corrupt = mode_ == WeightsMode::AlwaysCorrupt || (mode_ == WeightsMode::CorruptFirst && n == 1) ||
                           mode_ == WeightsMode::TamperedWithoutChecksum;
      if (mode_ == WeightsMode::InterruptFirst && n == 1) {
        // Half the file, then the connection drops.
        res.set_content_provider(weights_.size(), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The declared length is the whole file, but bytes are written
                                   // only from offset to the midpoint and false ends the response.
                                   // For offset 0 and a 1000-byte file the client gets 500 bytes
                                   // and a short transfer.
                                   sink.write(weights_.data() + offset, weights_.size() / 2 - offset);
                                   return false;
                                 });
        return;
      }
      std::string body = weights_;
      // XOR with 0x5a changes one middle byte and keeps the length, so only the checksum can tell.
      if (corrupt) body[body.size() / 2] ^= 0x5a;
      // 1 << 20 extra bytes, 1 MiB beyond the size listed in the redirect.
      if (mode_ == WeightsMode::LongerThanListed) body += std::string(1 << 20, 'x');
      served_ += body.size();
      res.set_content(body, "application/octet-stream");
    });
    // Binding before the thread starts makes port_ known at once; the wait loop keeps tests from
    // connecting before the server listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() comes first because listen_after_bind blocks the thread until the server stops, so
  // joining first would never return.
  ~FakeHub() {
    server_.stop();
    thread_.join();
  }

  std::string base(const std::string& credentials = "") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }
  int requests() const { return requests_; }
  int weight_requests() const { return weight_requests_; }
  // Returns a copy under the mutex because the handler appends from the server thread.
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  const std::string& weights() const { return weights_; }

 private:
  // A body of unknown length that goes on until the client stops reading.
  static void endless(httplib::Response& res) {
    // Writes 64 KiB blocks of 'x' and returns sink.write's result, so the body ends only when a
    // write fails.
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 << 10, 'x');
      return sink.write(block.data(), block.size());
    });
  }

  WeightsMode mode_;
  std::string weights_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the server thread increments them while the test thread reads them.
  std::atomic<int> requests_{0}, weight_requests_{0};
  std::atomic<size_t> served_{0};
  std::mutex mutex_;
  // One entry per weights request, in arrival order.
  std::vector<std::string> ranges_;
};

// Points the options at the given hub and cache with short timeouts.
HubOptions options_for(const FakeHub& hub, const fs::path& cache) {
  HubOptions o;
  o.base_url = hub.base();
  o.cache_dir = cache;
  o.connect_timeout_seconds = 5;
  o.stall_timeout_seconds = 10;
  o.allow_insecure_http = true;  // the loopback hub has no certificate
  return o;
}

TEST(WhisperNames, MapToRepositories) {
  struct Case {
    std::string name;
    std::optional<std::string> repo;
  };
  // Aliases map to one repository: turbo and large-v3-turbo both give
  // openai/whisper-large-v3-turbo, while unknown and empty names give nullopt.
  for (const Case& c : std::vector<Case>{{"tiny", "openai/whisper-tiny"},
                                         {"medium.en", "openai/whisper-medium.en"},
                                         {"large-v3", "openai/whisper-large-v3"},
                                         {"turbo", "openai/whisper-large-v3-turbo"},
                                         {"large-v3-turbo", "openai/whisper-large-v3-turbo"},
                                         {"huge", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(whisper_repository(c.name), c.repo) << c.name;
  // The list of accepted names has exactly 13 entries.
  EXPECT_EQ(whisper_model_names().size(), 13u);
}

TEST(ModelHub, LocalFoldersAreUsedAsTheyAre) {
  test::TempDir cache;
  HubOptions o;
  o.cache_dir = cache.path();
  std::string error;
  // A folder holding config.json is returned unchanged.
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
  // Returning true lets the download go on; every report is kept for the check below.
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
  // No .part file may remain after a finished download.
  EXPECT_FALSE(fs::exists(*dir / "model.safetensors.part"));
  // Progress reached the whole weights file.
  bool weights_done = false;
  // Some report must count the weights file as complete, with done and total both equal to its
  // size.
  for (const auto& p : seen)
    if (p.file == "model.safetensors" && p.file_done == hub.weights().size() && p.file_total == hub.weights().size())
      weights_done = true;
  EXPECT_TRUE(weights_done);
  // The cached folder must load as a model, not just hold the right bytes.
  EXPECT_TRUE(WhisperModel::load(*dir));

  // Cached: the second call does not reach the hub.
  const int before = hub.requests();
  // The same folder comes back without a new request.
  EXPECT_EQ(resolve_whisper_model("tiny", o, &error), dir);
  EXPECT_EQ(hub.requests(), before);
}

// A cached model is trusted by its recorded size and time: loading it again
// reads none of its bytes, until a file's time changes.
TEST(ModelHub, ACachedModelIsNotHashedAgainUntilAFileChanges) {
  FakeHub hub;
  test::TempDir cache;
  std::string error;
  const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(dir) << error;
  // file_sha256_bytes_read is a running count of file bytes hashed, so only differences are
  // compared.
  uint64_t before = file_sha256_bytes_read();
  EXPECT_EQ(resolve_whisper_model("tiny", options_for(hub, cache.path()), &error), dir);
  EXPECT_TRUE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  EXPECT_EQ(file_sha256_bytes_read(), before);

  // A copied or restored file (same bytes, new time) is hashed once, then trusted again.
  const fs::path weights = *dir / "model.safetensors";
  // Same bytes, a time one hour later.
  fs::last_write_time(weights, fs::last_write_time(weights) + std::chrono::hours(1));
  before = file_sha256_bytes_read();
  EXPECT_TRUE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  // Exactly the weights file's size was hashed: only the file whose time changed was read, and
  // only once.
  EXPECT_EQ(file_sha256_bytes_read() - before, hub.weights().size());
  before = file_sha256_bytes_read();
  EXPECT_TRUE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  // The new time was recorded, so the next check reads nothing.
  EXPECT_EQ(file_sha256_bytes_read(), before);
}

TEST(ModelHub, DownloadStatusNamesTheModelAndTheMegabytes) {
  struct Case {
    uint64_t done, total;
    std::string text;
  };
  // Megabytes are decimal and rounded: 2,400,000 of 14,830,496 shows 2 of 15, and 3 << 30 =
  // 3,221,225,472 shows 3221. A zero total and a 1993-byte file show the bare text.
  for (const Case& c : std::vector<Case>{{0, 0, "downloading tiny"},
                                         {1993, 1993, "downloading tiny"},
                                         {2'400'000, 14'830'496, "downloading tiny (2 of 15 MB)"},
                                         {14'830'496, 14'830'496, "downloading tiny (15 of 15 MB)"},
                                         {uint64_t{3} << 30, uint64_t{3} << 30, "downloading tiny (3221 of 3221 MB)"}}) {
    DownloadProgress p;
    p.done = c.done;
    p.total = c.total;
    EXPECT_EQ(download_status_text("tiny", p), c.text) << c.done << " of " << c.total;
  }
}

// What a queue row sees of a download: its status follows the bytes, and
// cancelling the item stops the transfer.
TEST(ModelHub, AQueueItemFollowsAndCancelsADownload) {
  class Row : public test::NullJobContext {
   public:
    void set_status(const std::string& status) override {
      statuses.push_back(status);
      // The first sized status sets cancel, so the download stops partway through the weights.
      if (status.find(" MB)") != std::string::npos) cancel = true;
    }
    void set_progress(std::optional<int> p) override { shown_progress = p; }
    std::optional<int> progress() const override { return shown_progress; }
    bool cancel_requested() const override { return cancel; }

    std::vector<std::string> statuses;
    std::optional<int> shown_progress;
    bool cancel = false;
  };
  FakeHub hub;
  test::TempDir cache;
  Row row;
  HubOptions o = options_for(hub, cache.path());
  // From here the row gets the download's status and progress, and its cancel request reaches the
  // download, as the checks below show.
  follow_download(row, "tiny", o);
  std::string error;
  bool cancelled = false;
  // A cancelled download is reported as failure with cancelled set.
  EXPECT_FALSE(resolve_whisper_model("tiny", o, &error, &cancelled));
  EXPECT_TRUE(cancelled);
  // The small files go by unsized; the weights (last) give the whole model's 16 MB.
  ASSERT_EQ(row.statuses.size(), 2u);
  EXPECT_EQ(row.statuses[0], "downloading tiny");
  EXPECT_TRUE(std::regex_match(row.statuses[1], std::regex(R"(downloading tiny \([0-9]+ of 16 MB\))")))
      << row.statuses[1];
  ASSERT_TRUE(row.shown_progress);
  // Below 100 because the transfer stopped early.
  EXPECT_LT(*row.shown_progress, 100);
  EXPECT_FALSE(is_model_cached(cache.path(), "openai/whisper-tiny"));
}

TEST(ModelHub, ResumesAnInterruptedDownload) {
  FakeHub hub(FakeHub::WeightsMode::InterruptFirst);
  test::TempDir cache;
  std::string error;
  const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(test::read_file(*dir / "model.safetensors"), hub.weights());
  const auto ranges = hub.ranges();
  // Exactly two weights requests: the interrupted one and one resume.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  // The resume asks for an open-ended range starting at the midpoint, the first byte the
  // interrupted body did not send.
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(hub.weights().size() / 2) + "-");
}

TEST(ModelHub, RejectsACorruptFileAndFetchesItAgain) {
  FakeHub hub(FakeHub::WeightsMode::CorruptFirst);
  test::TempDir cache;
  std::string error;
  const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(dir) << error;
  // One corrupt fetch and one good one, with no third request.
  EXPECT_EQ(hub.weight_requests(), 2);
  EXPECT_EQ(test::read_file(*dir / "model.safetensors"), hub.weights());
}

TEST(ModelHub, NeverKeepsAFileThatStaysCorrupt) {
  FakeHub hub(FakeHub::WeightsMode::AlwaysCorrupt);
  test::TempDir cache;
  std::string error;
  EXPECT_FALSE(resolve_whisper_model("tiny", options_for(hub, cache.path()), &error));
  // The reason must name the checksum.
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
  const fs::path dir = cached_model_dir(cache.path(), "openai/whisper-tiny");
  // No weights file is kept under its final name, so nothing unverified can load.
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
  o.allow_insecure_http = true;
  o.cache_dir = cache.path();
  o.connect_timeout_seconds = 3;
  std::string error;
  // Starts true so the test sees the call set it to false: a failed connection is not a
  // cancellation.
  bool cancelled = true;
  EXPECT_FALSE(resolve_whisper_model("tiny", o, &error, &cancelled));
  EXPECT_FALSE(cancelled);
  EXPECT_NE(error.find("no connection"), std::string::npos) << error;
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(cache.path())) entries.push_back(e.path());
  // Only keep and keep/file: the failed download created nothing in the cache.
  EXPECT_EQ(entries.size(), 2u);
}

// A hub address setting of another kind never becomes the public hub: the
// download is refused with the reason, while a cached model still loads.
TEST(ModelHub, AHubAddressSettingOfTheWrongKindIsAnError) {
  FakeHub hub;
  test::TempDir cache;
  std::string error;
  const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
  ASSERT_TRUE(dir) << error;
  const int requests = hub.requests();
  // Four JSON values that are not strings: a number, an array, an object and a boolean.
  for (const Json& wrong : {Json(42), Json::array({"https://hub.example"}), Json::object(), Json(true)}) {
    HubOptions o = options_for(hub, cache.path());
    apply_hub_url_setting(o, wrong);
    // A wrong kind leaves base_url as it was and records an error instead.
    EXPECT_EQ(o.base_url, hub.base()) << wrong.dump();
    error.clear();
    // base is not cached and needs a download, which the recorded setting error refuses.
    EXPECT_FALSE(resolve_whisper_model("base", o, &error)) << wrong.dump();
    EXPECT_NE(error.find("whisper_model_hub_url must be an address"), std::string::npos) << error;
    // tiny is already cached and still resolves.
    EXPECT_EQ(resolve_whisper_model("tiny", o, &error), dir) << wrong.dump();
  }
  // None of the calls in the loop reached the hub.
  EXPECT_EQ(hub.requests(), requests);
  HubOptions text;
  apply_hub_url_setting(text, Json("https://mirror.example"));
  EXPECT_EQ(text.base_url, "https://mirror.example");
  // A string becomes the base URL with no setting error.
  EXPECT_TRUE(text.setting_error.empty());
}

TEST(ModelHub, CancelledDownloadLeavesNothingLoadableAndResumesLater) {
  FakeHub hub;
  test::TempDir cache;
  HubOptions o = options_for(hub, cache.path());
  o.progress = [](const DownloadProgress& p) {
    // Returning false stops the download as soon as any byte of the weights has arrived.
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
  // Cancels from the start, through the hook rather than the progress callback.
  stop.cancelled = [] { return true; };
  EXPECT_FALSE(resolve_whisper_model("tiny", stop, &error, &cancelled));
  EXPECT_TRUE(cancelled);
  // With neither hook set, the download completes and the bytes match.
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
  // A file whose size and content differ from what was downloaded.
  test::write_file(*dir / "model.safetensors", "truncated");
  EXPECT_FALSE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  // The same folder comes back, with the weights fetched again.
  EXPECT_EQ(resolve_whisper_model("tiny", options_for(hub, cache.path()), &error), dir);
  EXPECT_EQ(test::read_file(*dir / "model.safetensors"), hub.weights());
}

TEST(ModelHub, RefusesPlainHttpUnlessAllowedAndNeverLogsCredentials) {
  FakeHub hub;
  test::TempDir cache;
  test::LogCapture log;
  HubOptions o = options_for(hub, cache.path());
  // Credentials in the URL must not appear in errors or logs.
  o.base_url = hub.base("user:secret@");
  o.allow_insecure_http = false;
  std::string error;
  EXPECT_FALSE(resolve_whisper_model("tiny", o, &error));
  EXPECT_NE(error.find("plain http"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  // Refused before any request.
  EXPECT_EQ(hub.requests(), 0);

  // Allowed for a local mirror: it works, with a warning.
  o.allow_insecure_http = true;
  ASSERT_TRUE(resolve_whisper_model("tiny", o, &error)) << error;
  // The logged address shows the credentials as ***.
  EXPECT_TRUE(log.contains("WARNING: Downloading the model openai/whisper-tiny over plain http from http://***@127.0.0.1"));
  EXPECT_FALSE(log.contains("secret"));

  // Neither other schemes nor addresses without one.
  for (const char* base : {"ftp://127.0.0.1/hub", "127.0.0.1/hub"}) {
    test::TempDir other;
    // bad starts from options_for, so plain http is allowed and the refusal is about the scheme.
    HubOptions bad = options_for(hub, other.path());
    bad.base_url = base;
    EXPECT_FALSE(resolve_whisper_model("tiny", bad, &error)) << base;
    EXPECT_NE(error.find("not an https address"), std::string::npos) << error;
  }
}

TEST(ModelHub, RefusesWhatAHostileHubSends) {
  struct Case {
    FakeHub::WeightsMode mode;
    std::string expected;  // in the error
  };
  const std::vector<Case> cases = {
      {FakeHub::WeightsMode::TamperedWithoutChecksum, "no SHA-256 checksum"},
      {FakeHub::WeightsMode::LongerThanListed, "more than the"},
      {FakeHub::WeightsMode::ListedHuge, "more than the"},
      {FakeHub::WeightsMode::EndlessWeights, "more than the"},
      {FakeHub::WeightsMode::EndlessConfig, "more than the"},
      {FakeHub::WeightsMode::RedirectLoop, "too many redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " (mode " + std::to_string(static_cast<int>(c.mode)) + ")");
    FakeHub hub(c.mode);
    test::TempDir cache;
    HubOptions o = options_for(hub, cache.path());
    // Small ceilings keep the endless bodies short; the real files fit.
    o.max_small_file_bytes = 4 << 20;
    // The real weights size plus 2 MiB: LongerThanListed's extra 1 MiB stays under it, so that
    // case can only be refused by the listed size.
    o.max_weights_file_bytes = hub.weights().size() + (2 << 20);
    std::string error;
    EXPECT_FALSE(resolve_whisper_model("tiny", o, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // A rule broken is not worth asking again, and nothing of it stays.
    EXPECT_LE(hub.weight_requests(), o.max_redirects + 1);
    const fs::path dir = cached_model_dir(cache.path(), "openai/whisper-tiny");
    EXPECT_FALSE(is_model_cached(cache.path(), "openai/whisper-tiny"));
    for (const char* f : {"model.safetensors", "model.safetensors.part", "config.json", "config.json.part"}) {
      // rfind(prefix, 0) == 0 is a prefix test. Weights files are checked in every mode, config
      // files only when config.json itself was endless, because the other modes download it
      // intact.
      if (c.mode == FakeHub::WeightsMode::EndlessConfig || std::string(f).rfind("model", 0) == 0)
        EXPECT_FALSE(fs::exists(dir / f)) << f;
    }
  }
}

TEST(ModelHub, ACachedFileAlteredLaterIsFetchedAgain) {
  for (const std::string file : {"model.safetensors", "config.json"}) {
    SCOPED_TRACE(file);
    FakeHub hub;
    test::TempDir cache;
    std::string error;
    const auto dir = resolve_whisper_model("tiny", options_for(hub, cache.path()), &error);
    ASSERT_TRUE(dir) << error;
    const std::string original = test::read_file(*dir / file);
    std::string altered = original;
    altered[altered.size() / 2] ^= 0x01;  // same size: only the digest tells
    test::write_file(*dir / file, altered);
    EXPECT_FALSE(is_model_cached(cache.path(), "openai/whisper-tiny"));

    // Only the altered file is fetched again.
    const int before = hub.requests();
    EXPECT_EQ(resolve_whisper_model("tiny", options_for(hub, cache.path()), &error), dir) << error;
    // requests() counts only the repository route, so the count rises by one for the weights too;
    // the redirected hop is not counted there.
    EXPECT_EQ(hub.requests(), before + 1);
    EXPECT_EQ(test::read_file(*dir / file), original);
    EXPECT_TRUE(is_model_cached(cache.path(), "openai/whisper-tiny"));
  }
}


// Other model kinds: files in subfolders, weights named in the file list, bare
// names completed with the kind's owner.
TEST(ModelHub, OtherModelKindsWithTheirOwnFileSets) {
  // Paths may include a folder, as 1_Pooling/config.json does; 2_Normalize/config.json is in the
  // file set but absent here, so the server answers 404 for it.
  const std::map<std::string, std::string> repo_files = {
      {"modules.json", "[]"},
      {"1_Pooling/config.json", R"({"pooling_mode_mean_tokens": true})"},
      {"embedding_model.ckpt", std::string(4096, 'w')},
  };
  httplib::Server server;
  std::atomic<int> requests{0};
  std::vector<std::string> paths;
  std::mutex mutex;
  // (.+) lets the captured name include slashes, unlike FakeHub's route.
  server.Get(R"(/sentence-transformers/tiny-model/resolve/main/(.+))",
             [&](const httplib::Request& req, httplib::Response& res) {
               ++requests;
               const std::string file = req.matches[1];
               {
                 std::lock_guard<std::mutex> lock(mutex);
                 paths.push_back(file);
               }
               const auto it = repo_files.find(file);
               if (it == repo_files.end()) {
                 res.status = 404;
                 return;
               }
               // Only the weights get size and checksum headers.
               if (file == "embedding_model.ckpt") {
                 res.set_header("X-Linked-Size", std::to_string(it->second.size()));
                 res.set_header("X-Linked-Etag", "\"" + sha256_hex(it->second) + "\"");
               }
               res.set_content(it->second, "application/octet-stream");
             });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  test::TempDir cache;
  HubOptions o;
  o.base_url = "http://127.0.0.1:" + std::to_string(port);
  o.cache_dir = cache.path();
  o.allow_insecure_http = true;
  o.connect_timeout_seconds = 5;
  // A first flag of false lets a missing file pass; true, true marks a file that must come with
  // the hub's checksum, as the unchecked set below shows.
  const ModelFileSet set = {{{"modules.json"},
                             {"1_Pooling/config.json"},
                             {"2_Normalize/config.json", false},
                             {"embedding_model.ckpt", true, true}},
                            {}};
  std::string error;
  // The bare name is completed with the owner to sentence-transformers/tiny-model; modules.json is
  // the marker file.
  const auto dir = resolve_hub_model("tiny-model", "sentence-transformers", set, "modules.json", "test", o, &error);
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(*dir, cached_model_dir(cache.path(), "sentence-transformers/tiny-model"));
  for (const auto& [name, body] : repo_files) EXPECT_EQ(test::read_file(*dir / name), body) << name;
  // The missing optional file leaves no folder behind.
  EXPECT_FALSE(fs::exists(*dir / "2_Normalize"));
  EXPECT_TRUE(is_model_cached(cache.path(), "sentence-transformers/tiny-model", set));
  // Whisper's file set does not describe this folder.
  EXPECT_FALSE(is_model_cached(cache.path(), "sentence-transformers/tiny-model"));

  // Cached: the full name reaches the same folder without a request.
  const int before = requests;
  // With the full name, the owner argument makes no difference.
  EXPECT_EQ(resolve_hub_model("sentence-transformers/tiny-model", "other", set, "modules.json", "test", o, &error),
            dir);
  EXPECT_EQ(requests, before);
  // A local folder is used when it holds the marker file.
  EXPECT_EQ(resolve_hub_model(dir->string(), "x", set, "modules.json", "test", o, &error), dir);
  {
    // A folder in the current directory that carries the model's name is no
    // model unless it is written as a path.
    test::TempDir cwd;
    fs::create_directories(cwd.path() / "sentence-transformers" / "tiny-model");
    test::write_file(cwd.path() / "sentence-transformers" / "tiny-model" / "modules.json", "[]");
    const fs::path previous = fs::current_path();
    // All calls that depend on the current directory run before it is restored; the checks come
    // after.
    fs::current_path(cwd.path());
    const auto by_name =
        resolve_hub_model("sentence-transformers/tiny-model", "x", set, "modules.json", "test", o, &error);
    const auto by_path =
        resolve_hub_model("./sentence-transformers/tiny-model", "x", set, "modules.json", "test", o, &error);
    const auto missing_path = resolve_hub_model("./no-such-folder", "x", set, "modules.json", "test", o, &error);
    fs::current_path(previous);
    // Written as a name it still means the cached repository, not the folder here.
    EXPECT_EQ(by_name, dir);
    // Written with ./ it is taken as a path and returned as given, relative.
    EXPECT_EQ(by_path, fs::path("./sentence-transformers/tiny-model"));
    EXPECT_FALSE(missing_path);
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    // Only a leading /, ./, ../ or ~/ makes text a path; a slash elsewhere, as in ViT-B/32, does
    // not.
    for (const auto& [text, local] : std::vector<std::pair<std::string, bool>>{
             {"/abs/model", true}, {"./m", true}, {"../m", true}, {"~/m", true},
             {"owner/name", false}, {"RN50x4", false}, {"ViT-B/32", false}, {"tiny", false}})
      EXPECT_EQ(is_local_model_path(text), local) << text;
  }

  // Names that are neither folders nor repositories never reach the hub.
  for (const std::string bad : {"", "a/b/c", "../x", "owner/..", "-x", "sp ace", "a/"}) {
    error.clear();
    // Each name is refused with a non-empty error; the request count is checked once after all of
    // them.
    EXPECT_FALSE(resolve_hub_model(bad, "sentence-transformers", set, "modules.json", "test", o, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // The cache root exists but holds no marker, so it is refused as a local folder.
  EXPECT_FALSE(resolve_hub_model(cache.path().string(), "x", set, "modules.json", "test", o, &error));
  EXPECT_NE(error.find("holds no modules.json"), std::string::npos);
  // No request since the cached lookups above.
  EXPECT_EQ(requests, before);

  // Weights without the hub's checksum are refused; a missing required file fails.
  const ModelFileSet unchecked = {{{"modules.json"}, {"1_Pooling/config.json", true, true}}, {}};
  // A fresh cache folder keeps the earlier complete download from answering; here
  // 1_Pooling/config.json is marked as needing a checksum the server never sends.
  EXPECT_FALSE(download_model("sentence-transformers/tiny-model", [&] {
    HubOptions fresh = o;
    fresh.cache_dir = cache.path() / "fresh";
    return fresh;
  }(), &error, nullptr, unchecked));
  const ModelFileSet missing = {{{"modules.json"}, {"vocab.txt"}}, {}};
  EXPECT_FALSE(resolve_hub_model("tiny-model", "sentence-transformers", missing, "modules.json", "test",
                                 [&] {
                                   HubOptions fresh = o;
                                   fresh.cache_dir = cache.path() / "fresh2";
                                   return fresh;
                                 }(),
                                 &error));
  EXPECT_NE(error.find("vocab.txt"), std::string::npos);
  // A file name that could leave the cache folder is refused before any request.
  const int before_bad = requests;
  // A name with .. would resolve outside the model folder.
  const ModelFileSet escaping = {{{"../outside.json"}}, {}};
  EXPECT_FALSE(download_model("sentence-transformers/tiny-model", o, &error, nullptr, escaping));
  EXPECT_EQ(requests, before_bad);
  EXPECT_FALSE(fs::exists(cache.path() / "outside.json"));

  // stop() before join(), as in FakeHub's destructor.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace vantrel::models
