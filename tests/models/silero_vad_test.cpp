/*
 * Tests the Silero voice activity detector in layers, with 512-sample windows at 16000 samples per
 * second throughout. The first layer is speech_stretches, which turns per-window probabilities
 * into sample ranges under VadOptions. Next, a SileroVad loaded once per suite runs the network on
 * WAV audio and is checked against stored reference probabilities. The loaders must refuse files
 * whose bytes or network do not match. Last, ensure_silero_vad_file fetches the model into a cache
 * from a loopback ReleaseServer, whose request count shows how much traffic caching and the
 * download bounds allowed.
 */
#include "models/silero_vad.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <random>
#include <thread>

#include "golden.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

// The load, tamper and download tests all start from this one shared model file.
fs::path shared_vad_file() { return test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx"; }
// Reference probabilities are kept in the source tree, one .npy file per WAV name.
fs::path golden_dir() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "silero_vad"; }

// Probabilities of 512-sample windows from a pattern: '#' speech, '.' silence.
std::vector<float> pattern(const std::string& p) {
  std::vector<float> out;
  // Each character becomes one window's probability, and any character other than '#' counts as
  // silence, so a pattern of k characters stands for k * 512 samples.
  for (char c : p) out.push_back(c == '#' ? 0.9f : 0.05f);
  return out;
}

// Only the padding differs from the defaults, so the minimum speech and silence durations quoted
// in the cases below are the default ones.
VadOptions padding(int ms) {
  VadOptions o;
  o.speech_pad_ms = ms;
  return o;
}

TEST(SpeechStretches, FromProbabilities) {
  const VadOptions no_pad = padding(0);
  struct Case {
    const char* name;
    std::string probs;
    VadOptions options;
    std::vector<SpeechStretch> expected;
  };
  // Expected stretches are in samples: "one stretch" runs from window 5 to window 15, that is from
  // 2560 to 7680.
  const std::vector<Case> cases = {
      {"silence", std::string(40, '.'), no_pad, {}},
      // 10 windows of speech from window 5: a silence of 4 windows (128 ms) ends it.
      {"one stretch", "....." + std::string(10, '#') + std::string(25, '.'), no_pad, {{5 * 512, 15 * 512}}},
      // 2 windows (64 ms) of speech are shorter than the 250 ms minimum.
      {"too short", "....##" + std::string(30, '.'), no_pad, {}},
      // A pause of 2 windows (64 ms) is shorter than the 100 ms minimum silence.
      {"short pause", "##########..##########" + std::string(10, '.'), no_pad, {{0, 22 * 512}}},
      // Speech up to the end runs to the last sample.
      {"to the end", "....." + std::string(20, '#'), no_pad, {{5 * 512, 25 * 512 - 100}}},
      // Padding of 200 ms (3200 samples) on both sides, within the audio.
      {"padded", "........" + std::string(20, '#') + std::string(20, '.'), padding(200),
       {{8 * 512 - 3200, 28 * 512 + 3200}}},
  };
  for (const auto& c : cases) {
    // Every case covers its whole pattern except "to the end", whose audio is 100 samples shorter
    // than its 25 windows, so the open stretch must stop at 12700 rather than 12800.
    const int64_t n = c.name == std::string("to the end") ? 25 * 512 - 100 : static_cast<int64_t>(c.probs.size()) * 512;
    EXPECT_EQ(speech_stretches(pattern(c.probs), n, c.options), c.expected) << c.name;
  }
  // Two stretches closer than twice the padding share the silence between them.
  const auto close = speech_stretches(pattern(std::string(20, '#') + "......" + std::string(20, '#') + "......"),
                                      52 * 512, padding(200));
  // Two 20-window stretches are split by 6 silent windows (192 ms), which is less than the 400 ms
  // that two 200 ms pads would need, so the padded ends must meet.
  ASSERT_EQ(close.size(), 2u);
  EXPECT_EQ(close[0].end, close[1].start);
}

class SileroVadTest : public ::testing::Test {
 protected:
  // The model is loaded once for every test in the fixture, and a failed load stops the suite with
  // the loader's error text.
  static void SetUpTestSuite() {
    std::string error;
    vad_ = SileroVad::load(shared_vad_file(), &error);
    ASSERT_TRUE(vad_) << error;
  }
  // Resetting here frees the model when the suite ends rather than at static destruction.
  static void TearDownTestSuite() { vad_.reset(); }
  static inline std::shared_ptr<SileroVad> vad_;
};

TEST_F(SileroVadTest, FindsTheSpeechAndThePauses) {
  const auto audio = test::read_wav_pcm16(test::shared_dir() / "media" / "jfk.wav");
  const auto probabilities = vad_->speech_probabilities(audio);
  ASSERT_TRUE(probabilities);
  // There is one probability per started window, so the count is the ceiling of n / 512; for
  // example, 1000 samples give 2.
  EXPECT_EQ(probabilities->size(), (audio.size() + 511) / 512);
  const auto stretches = vad_->get_speech_timestamps(audio);
  ASSERT_TRUE(stretches);
  // "And so my fellow Americans ... ask what you can do for your country":
  // several phrases with pauses, from about 0.3 s to about 10.6 s.
  ASSERT_GE(stretches->size(), 3u);
  // Sample positions become seconds by dividing by 16000.
  EXPECT_LT(stretches->front().start / 16000.0, 1.0);
  EXPECT_GT(stretches->back().end / 16000.0, 9.5);
  // Stretches must be in order and must never touch, so every pause between phrases is kept.
  for (std::size_t i = 1; i < stretches->size(); ++i) EXPECT_GT((*stretches)[i].start, (*stretches)[i - 1].end);
  // The state is reset per call: the same audio gives the same answer.
  EXPECT_EQ(*vad_->speech_probabilities(audio), *probabilities);
}

TEST_F(SileroVadTest, FindsNoSpeechInNoiseOrSilence) {
  // A fixed seed makes the noise the same on every run.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  // This is ten seconds of noise at 16000 samples per second.
  std::vector<float> audio(10 * 16000);
  for (float& s : audio) s = noise(rng);
  // Noise, one second of zeros and empty input must all succeed with no stretches.
  EXPECT_TRUE(vad_->get_speech_timestamps(audio)->empty());
  EXPECT_TRUE(vad_->get_speech_timestamps(std::vector<float>(16000, 0.0f))->empty());
  EXPECT_TRUE(vad_->get_speech_timestamps(std::vector<float>{})->empty());
  // A cancel request stops it.
  EXPECT_FALSE(vad_->get_speech_timestamps(audio, {}, [] { return true; }));
}

// The same probabilities as the TorchScript release of the model, and so the
// same speech stretches, with the defaults and with the job's settings.
TEST_F(SileroVadTest, MatchesTheReferenceModel) {
  // The job's settings differ from the defaults only in the 200 ms padding.
  VadOptions job;
  job.speech_pad_ms = 200;
  for (const char* name : {"jfk", "speech_en_60s"}) {
    const auto audio = test::read_wav_pcm16(test::shared_dir() / "media" / (std::string(name) + ".wav"));
    const test::NpyArray expected = test::read_npy(golden_dir() / (std::string(name) + "_probabilities.npy"));
    const auto probabilities = vad_->speech_probabilities(audio);
    ASSERT_TRUE(probabilities) << name;
    // The lengths must agree before the values are compared index by index.
    ASSERT_EQ(probabilities->size(), expected.size()) << name;
    double worst = 0;
    std::vector<float> reference;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // worst keeps the largest absolute difference over all windows and must stay under 1e-4.
      worst = std::max(worst, std::abs((*probabilities)[i] - expected.values[i]));
      // The reference values are kept as floats so that speech_stretches can be run on them
      // directly.
      reference.push_back(static_cast<float>(expected.values[i]));
    }
    EXPECT_LT(worst, 1e-4) << name;
    for (const VadOptions& o : {VadOptions{}, job}) {
      const auto stretches = vad_->get_speech_timestamps(audio, o);
      ASSERT_TRUE(stretches);
      EXPECT_FALSE(stretches->empty()) << name;
      // The model's own stretches must equal those built from the reference probabilities with the
      // same options.
      EXPECT_EQ(*stretches, speech_stretches(reference, static_cast<int64_t>(audio.size()), o)) << name;
    }
  }
}

TEST(SileroVadLoad, RefusesMissingAlteredAndOtherFiles) {
  test::TempDir dir;
  const std::string bytes = test::read_file(shared_vad_file());
  std::string altered = bytes;
  // Flipping one bit in the middle keeps the size but changes the digest, while short.onnx keeps
  // only the first third; both must fail the checksum.
  altered[altered.size() / 2] ^= 0x01;
  test::write_file(dir / "altered.onnx", altered);
  test::write_file(dir / "short.onnx", bytes.substr(0, bytes.size() / 3));
  // The TorchScript release is expected to be refused for what it is rather than for its checksum.
  fs::copy_file(test::shared_dir() / "models" / "silero_vad" / "silero_vad.jit", dir / "silero_vad.jit");
  struct Case {
    const char* file;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{"none.onnx", "missing"},
                                          {"altered.onnx", "published checksum"},
                                          {"short.onnx", "published checksum"},
                                          {"silero_vad.jit", "TorchScript archive"}}) {
    std::string error;
    EXPECT_FALSE(SileroVad::load(dir / c.file, &error)) << c.file;
    // The error must give both the reason and the file's name.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    EXPECT_NE(error.find(c.file), std::string::npos) << c.file << ": " << error;
  }
}

// Without the digest check, what is not the model's network is refused with
// the reason, never run.
TEST(SileroVadLoad, RefusesOnnxFilesThatAreNotTheModel) {
  const std::string bytes = test::read_file(shared_vad_file());
  // The same bytes with one name or operator changed everywhere it occurs.
  auto renamed = [&](const std::string& from, const std::string& to) {
    std::string out = bytes;
    // Scanning resumes at p + 1 after each replacement; in every case here from and to have the
    // same length, so the offsets stay valid.
    for (auto p = out.find(from); p != std::string::npos; p = out.find(from, p + 1)) out.replace(p, from.size(), to);
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"cut short", bytes.substr(0, bytes.size() / 2), "not a readable ONNX model"},
      {"not ONNX", "just some text", "not a readable ONNX model"},
      {"no 16 kHz branch", renamed(std::string("\x22\x02If", 4), std::string("\x22\x02Iq", 4)), "no branch for 16 kHz"},
      {"a weight missing", renamed("decoder.rnn.bias_hh", "decoder.rnn.bias_hX"), "lacks the weight decoder.rnn.bias_hh"},
      {"no transform", renamed("stft.forward_basis_buffer", "stft.forward_basis_buffeX"),
       "lacks the weight stft.forward_basis_buffer"},
      {"no convolutions", renamed(std::string("\x22\x04" "Conv", 6), std::string("\x22\x04" "Cnov", 6)),
       "no convolution uses the weight stft.forward_basis_buffer"},
  };
  for (const auto& c : cases) {
    std::string error;
    // from_onnx takes bytes directly, so these cases reach the network checks without the digest
    // check.
    EXPECT_FALSE(SileroVad::from_onnx(c.bytes, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  std::string error;
  // The unaltered bytes are accepted, which shows the refusals come from the alterations.
  EXPECT_TRUE(SileroVad::from_onnx(bytes, &error)) << error;
}

// A loopback release server with the model file, optionally altered, and
// hostile addresses: a redirect loop, endless and over-long bodies, a body
// that trickles in.
class ReleaseServer {
 public:
  explicit ReleaseServer(bool corrupt) {
    body_ = test::read_file(shared_vad_file());
    // Byte 100 has one bit flipped, which keeps the size but breaks the checksum.
    if (corrupt) body_[100] ^= 0x20;
    server_.Get("/silero_vad.onnx", [this](const httplib::Request&, httplib::Response& res) {
      // Each handler counts its requests so that the tests can bound how many a download makes.
      ++requests_;
      res.set_content(body_, "application/octet-stream");
    });
    server_.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 302;
      // Each response redirects straight back to /loop.
      res.set_header("Location", url("/loop"));
    });
    server_.Get("/longer", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // This serves the real model followed by 4096 extra bytes.
      res.set_content(body_ + std::string(4096, 'x'), "application/octet-stream");
    });
    server_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        static const std::string block(64 << 10, 'x');
        // The provider keeps writing 64 KiB blocks for as long as the sink accepts them.
        return sink.write(block.data(), block.size());
      });
    });
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        // The provider writes one byte every 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write("x", 1);
      });
    });
    // Binding to any free loopback port lets several servers run at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // stop ends the listen loop running on thread_, and only then can the join return.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/silero_vad.onnx", const std::string& credentials = "") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // The counter is atomic because handlers run on server threads while the test thread reads it.
  std::atomic<int> requests_{0};
};

// The loopback server has no certificate.
VadDownloadOptions loopback() {
  // Only plain http is allowed here; every other option keeps its default.
  VadDownloadOptions o;
  o.allow_insecure_http = true;
  return o;
}

TEST(SileroVadFetch, DownloadsOnceAndChecksTheFile) {
  test::TempDir cache;
  ReleaseServer server(false);
  std::string error;
  // The empty braces pass the default for the fourth argument.
  auto file = ensure_silero_vad_file(cache.path(), server.url(), &error, {}, loopback());
  ASSERT_TRUE(file) << error;
  // The stored file's digest must equal the published constant.
  EXPECT_EQ(file_sha256(*file), kSileroVadSha256);
  EXPECT_TRUE(SileroVad::load(*file, &error)) << error;
  // Cached: no second request.
  EXPECT_TRUE(ensure_silero_vad_file(cache.path(), server.url(), &error, {}, loopback()));
  // The second call is served from the cache.
  EXPECT_EQ(server.requests(), 1);
}

TEST(SileroVadFetch, RejectsAlteredOrMissingDownloads) {
  test::TempDir cache;
  ReleaseServer server(true);
  std::string error;
  EXPECT_FALSE(ensure_silero_vad_file(cache.path(), server.url(), &error, {}, loopback()));
  // The server corrupts its body, so the download must fail on the checksum.
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
  EXPECT_FALSE(ensure_silero_vad_file(cache.path(), server.url("/gone.onnx"), &error, {}, loopback()));
  // A path the server does not have must fail with the 404 status in the message.
  EXPECT_NE(error.find("404"), std::string::npos) << error;
  // Nothing half-written stays behind.
  EXPECT_TRUE(fs::is_empty(cache / "silero_vad"));
}

TEST(SileroVadFetch, RefusesPlainHttpUnlessAllowedAndHidesCredentials) {
  test::TempDir cache;
  ReleaseServer server(false);
  std::string error;
  // Without loopback() plain http is refused, and the message must show the credentials as *** and
  // never the password.
  EXPECT_FALSE(ensure_silero_vad_file(cache.path(), server.url("/silero_vad.onnx", "me:secret@"), &error));
  EXPECT_NE(error.find("plain http"), std::string::npos) << error;
  EXPECT_NE(error.find("http://***@127.0.0.1"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  // A scheme other than http or https is refused before any connection.
  EXPECT_FALSE(ensure_silero_vad_file(cache.path(), "file:///etc/passwd", &error));
  EXPECT_NE(error.find("not an https address"), std::string::npos) << error;
  // None of these refusals reached the server.
  EXPECT_EQ(server.requests(), 0);
}

TEST(SileroVadFetch, BoundsWhatAHostileServerSends) {
  struct Case {
    std::string path;
    std::string expected;  // in the error
  };
  const std::vector<Case> cases = {
      {"/loop", "too many redirects"},
      {"/longer", "more than the model's"},
      {"/endless", "more than the model's"},
      {"/trickle", "took longer than the 1 s allowed"},
  };
  // A fresh cache and server for each case keep request counts and leftover files from carrying
  // over.
  for (const Case& c : cases) {
    test::TempDir cache;
    ReleaseServer server(false);
    VadDownloadOptions o = loopback();
    o.total_timeout_seconds = 1;  // the trickle would go on for ever
    std::string error;
    EXPECT_FALSE(ensure_silero_vad_file(cache.path(), server.url(c.path), &error, {}, o)) << c.path;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.path << ": " << error;
    // At most one request per allowed redirect plus the first one.
    EXPECT_LE(server.requests(), o.max_redirects + 1) << c.path;
    // A failed download must leave the model's cache directory empty.
    EXPECT_TRUE(fs::is_empty(cache / "silero_vad")) << c.path;
  }
}

}  // namespace
}  // namespace vantrel::models
