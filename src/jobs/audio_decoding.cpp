/*
 * Decodes a media file's audio by running the FFmpeg executable with an argument vector and
 * reading raw signed 16-bit little-endian samples from its standard output, then scaling them to
 * floats. decode_audio has FFmpeg itself resample to the requested rate and mix to mono.
 * decode_audio_48k_fallback asks for 48 kHz stereo, first selecting the first audio stream and
 * then without a selection, and mixes the channels here. For any rate other than 48000 it then
 * decimates with downsample_48k_to_16k. Both rely on run_ffmpeg_pcm, which stitches samples split
 * across pipe reads and turns a failed start, cancellation, nonzero exit or empty output into an
 * absent result with a reason.
 */
#include "jobs/audio_decoding.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>

#include "core/ffmpeg_discovery.h"
#include "core/subprocess.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// "file:" keeps FFmpeg from reading a name such as "-y.wav" as an option or a
// protocol address.
std::string input_argument(const std::string& path) {
  std::error_code ec;
  // When the path cannot be made absolute, ec is set and the path is used exactly as given.
  fs::path absolute = fs::absolute(path, ec);
  return "file:" + (ec ? path : absolute.string());
}

// The last non-empty line of FFmpeg's messages: the reason it gave up.
std::string last_line(const std::string& text) {
  // Trailing newlines and spaces are skipped first. For "a\nerr\n": end is 4, begin is 1, and the
  // substring runs from 2 with length 3, giving "err". Text that is empty or all blank gives "".
  std::size_t end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return {};
  std::size_t begin = text.find_last_of('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// Runs FFmpeg writing signed 16-bit little-endian samples to its output.
std::optional<std::vector<int16_t>> run_ffmpeg_pcm(const std::vector<std::string>& argv,
                                                   const std::function<bool()>& cancelled, std::string* error) {
  std::vector<int16_t> pcm;
  // Holds at most one byte, the low half of a sample whose high half arrives in the next read.
  std::string carry;  // an odd byte left between reads
  bool stopped = false;
  ProcessOptions options;
  options.capture_stderr = true;
  // The stopped flag, not the process result, is what later reports the cancellation.
  options.on_stdout = [&](const char* data, std::size_t size) {
    if (cancelled && cancelled()) {
      stopped = true;
      return false;
    }
    std::size_t offset = 0;
    if (!carry.empty()) {
      carry.push_back(data[0]);
      int16_t s;
      // memcpy reads the two bytes in host order, which matches s16le on a little-endian host.
      std::memcpy(&s, carry.data(), 2);
      pcm.push_back(s);
      carry.clear();
      offset = 1;
    }
    // Example: 7 bytes with a carried byte gives offset 1 and 3 whole samples from bytes 1 to 6. 5
    // bytes without a carry gives 2 samples, and byte 4 is carried.
    const std::size_t whole = (size - offset) / 2;
    const std::size_t old = pcm.size();
    pcm.resize(old + whole);
    std::memcpy(pcm.data() + old, data + offset, whole * 2);
    if ((size - offset) % 2) carry.assign(data + size - 1, 1);
    return true;
  };
  const ProcessResult result = run_process(argv, options);
  if (!result.started) {
    if (error) *error = "FFmpeg could not be started: " + result.error;
    return std::nullopt;
  }
  // Checked before the exit code, so a stopped decoder reports "cancelled", the exact text the
  // fallback tests for.
  if (stopped) {
    if (error) *error = "cancelled";
    return std::nullopt;
  }
  if (result.exit_code != 0) {
    if (error) {
      std::string reason = last_line(result.err);
      *error = reason.empty() ? "FFmpeg failed with exit code " + std::to_string(result.exit_code) : reason;
    }
    return std::nullopt;
  }
  // A clean exit with no samples still counts as a failure.
  if (pcm.empty()) {
    if (error) *error = "the file holds no audio";
    return std::nullopt;
  }
  return pcm;
}

}  // namespace

std::optional<std::vector<float>> decode_audio(const std::string& path, const AudioDecodeOptions& options,
                                               std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    if (error) *error = "the file does not exist";
    return std::nullopt;
  }
  // "-loglevel error" keeps stderr down to error lines, so last_line finds FFmpeg's reason. "-vn"
  // drops video, "-ac 1" mixes to mono, and "-" sends the samples to the pipe.
  const std::vector<std::string> argv = {ffmpeg_binary(), "-nostdin", "-hide_banner", "-loglevel", "error",
                                         "-threads", "0", "-i", input_argument(path), "-vn", "-f", "s16le",
                                         "-ac", "1", "-acodec", "pcm_s16le", "-ar",
                                         std::to_string(options.sample_rate), "-"};
  auto pcm = run_ffmpeg_pcm(argv, options.cancelled, error);
  if (!pcm) return std::nullopt;
  std::vector<float> samples(pcm->size());
  // Dividing by 32768 maps -32768..32767 onto -1.0..about 0.99997.
  for (std::size_t i = 0; i < pcm->size(); ++i) samples[i] = static_cast<float>((*pcm)[i]) / 32768.0f;
  return samples;
}

std::optional<std::vector<float>> decode_audio_48k_fallback(const std::string& path, const AudioDecodeOptions& options,
                                                            std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    if (error) *error = "the file does not exist";
    return std::nullopt;
  }
  auto argv_for = [&](bool as_video) {
    std::vector<std::string> argv = {ffmpeg_binary(), "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-i", input_argument(path)};
    // "0:a:0" selects the first audio stream of the only input.
    if (as_video) argv.insert(argv.end(), {"-map", "0:a:0"});
    argv.insert(argv.end(), {"-vn", "-f", "s16le", "-ac", "2", "-acodec", "pcm_s16le", "-ar", "48000", "-"});
    return argv;
  };
  auto pcm = run_ffmpeg_pcm(argv_for(true), options.cancelled, error);
  // The retry drops the stream selection. Its error, if any, replaces the first run's.
  if (!pcm && !(error && *error == "cancelled")) pcm = run_ffmpeg_pcm(argv_for(false), options.cancelled, error);
  if (!pcm) return std::nullopt;
  // Samples are interleaved left/right. An odd trailing sample is dropped by the halving.
  std::vector<float> mono(pcm->size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i)
    mono[i] = (static_cast<float>((*pcm)[2 * i]) + static_cast<float>((*pcm)[2 * i + 1])) / 65536.0f;
  if (options.sample_rate == 48000) return mono;
  // Any requested rate other than 48000 comes out as 16 kHz.
  return downsample_48k_to_16k(mono);
}

std::vector<float> downsample_48k_to_16k(std::span<const float> samples) {
  // Low-pass at 7.2 kHz (below the new Nyquist of 8 kHz), Blackman window.
  constexpr int kTaps = 97;
  constexpr int kHalf = kTaps / 2;
  // Built once, on first call, as a static local.
  static const std::vector<double> taps = [] {
    std::vector<double> h(kTaps);
    // The cutoff as a fraction of the input rate: 0.15 cycles per sample.
    const double fc = 7200.0 / 48000.0;
    double sum = 0;
    for (int n = 0; n < kTaps; ++n) {
      const int m = n - kHalf;
      // The ideal low-pass impulse response centred on tap 48. At m = 0 it takes its limit, 2·fc =
      // 0.3.
      const double sinc = m == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * m) / (std::numbers::pi * m);
      const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * n / (kTaps - 1)) +
                       0.08 * std::cos(4 * std::numbers::pi * n / (kTaps - 1));
      h[n] = sinc * w;
      sum += h[n];
    }
    // Normalising to a sum of 1 gives a gain of exactly 1 for a constant signal.
    for (double& v : h) v /= sum;
    return h;
  }();
  const auto n = static_cast<std::ptrdiff_t>(samples.size());
  std::vector<float> out;
  out.reserve(samples.size() / 3 + 1);
  // Every third input sample is the centre of one output. For 10 inputs, the centres 0, 3, 6 and 9
  // give 4 outputs.
  for (std::ptrdiff_t center = 0; center < n; center += 3) {
    double acc = 0;
    for (int k = 0; k < kTaps; ++k) {
      const std::ptrdiff_t i = center + k - kHalf;
      // Taps reaching past either end are skipped, as if the signal were zero there, so the first
      // and last outputs are attenuated.
      if (i >= 0 && i < n) acc += taps[k] * samples[static_cast<std::size_t>(i)];
    }
    out.push_back(static_cast<float>(acc));
  }
  return out;
}

}  // namespace vantrel
