#include "models/silero_vad.h"

#include <curl/curl.h>
#include <torch/script.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/logger.h"
#include "core/url_redact.h"

namespace vantrel::models {

namespace fs = std::filesystem;

std::vector<SpeechStretch> speech_stretches(const std::vector<float>& probabilities, int64_t n_samples,
                                            const VadOptions& options) {
  const double sr = options.sampling_rate;
  const int64_t window = options.window_size_samples;
  const double min_speech_samples = sr * options.min_speech_duration_ms / 1000.0;
  const double speech_pad_samples = sr * options.speech_pad_ms / 1000.0;
  const double max_speech_samples = sr * options.max_speech_duration_s - window - 2 * speech_pad_samples;
  const double min_silence_samples = sr * options.min_silence_duration_ms / 1000.0;
  const double min_silence_samples_at_max_speech = sr * 98 / 1000.0;
  const double threshold = options.threshold;
  const double neg_threshold = options.neg_threshold.value_or(std::max(threshold - 0.15, 0.01));

  std::vector<SpeechStretch> speeches;
  bool triggered = false;
  std::optional<SpeechStretch> current;
  int64_t temp_end = 0, prev_end = 0, next_start = 0;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const double p = probabilities[i];
    const int64_t here = window * static_cast<int64_t>(i);
    if (p >= threshold && temp_end) {
      temp_end = 0;
      if (next_start < prev_end) next_start = here;
    }
    if (p >= threshold && !triggered) {
      triggered = true;
      current = SpeechStretch{here, 0};
      continue;
    }
    if (triggered && current && static_cast<double>(here - current->start) > max_speech_samples) {
      if (prev_end) {
        current->end = prev_end;
        speeches.push_back(*current);
        current.reset();
        if (next_start < prev_end) {
          triggered = false;
        } else {
          current = SpeechStretch{next_start, 0};
        }
        prev_end = next_start = temp_end = 0;
      } else {
        current->end = here;
        speeches.push_back(*current);
        current.reset();
        prev_end = next_start = temp_end = 0;
        triggered = false;
        continue;
      }
    }
    if (p < neg_threshold && triggered) {
      if (!temp_end) temp_end = here;
      if (static_cast<double>(here - temp_end) > min_silence_samples_at_max_speech) prev_end = temp_end;
      if (static_cast<double>(here - temp_end) < min_silence_samples) continue;
      if (current) {
        current->end = temp_end;
        if (static_cast<double>(current->end - current->start) > min_speech_samples) speeches.push_back(*current);
      }
      current.reset();
      prev_end = next_start = temp_end = 0;
      triggered = false;
    }
  }
  if (current && static_cast<double>(n_samples - current->start) > min_speech_samples) {
    current->end = n_samples;
    speeches.push_back(*current);
  }

  for (std::size_t i = 0; i < speeches.size(); ++i) {
    auto& speech = speeches[i];
    if (i == 0) speech.start = static_cast<int64_t>(std::max(0.0, speech.start - speech_pad_samples));
    if (i + 1 < speeches.size()) {
      auto& next = speeches[i + 1];
      const int64_t silence = next.start - speech.end;
      if (static_cast<double>(silence) < 2 * speech_pad_samples) {
        speech.end += silence / 2;
        next.start = std::max<int64_t>(0, next.start - silence / 2);
      } else {
        speech.end = static_cast<int64_t>(std::min<double>(static_cast<double>(n_samples), speech.end + speech_pad_samples));
        next.start = static_cast<int64_t>(std::max(0.0, next.start - speech_pad_samples));
      }
    } else {
      speech.end = static_cast<int64_t>(std::min<double>(static_cast<double>(n_samples), speech.end + speech_pad_samples));
    }
  }
  return speeches;
}

struct SileroVad::Impl {
  // The model keeps its recurrent state between calls: one user at a time.
  mutable std::mutex mutex;
  mutable torch::jit::script::Module module;
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroVad::~SileroVad() = default;

std::shared_ptr<SileroVad> SileroVad::load(const fs::path& file, std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<SileroVad> {
    if (error) *error = why;
    return nullptr;
  };
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail("The speech detection model is missing: " + file.string());
  const std::string digest = file_sha256(file);
  if (digest != kSileroVadSha256)
    return fail("The speech detection model " + file.string() + " does not match its published checksum.");
  try {
    auto impl = std::make_unique<Impl>();
    impl->module = torch::jit::load(file.string(), torch::kCPU);
    impl->module.eval();
    return std::shared_ptr<SileroVad>(new SileroVad(std::move(impl)));
  } catch (const std::exception& e) {
    return fail("Unable to load the speech detection model " + file.string() + ": " + e.what());
  }
}

std::optional<std::vector<float>> SileroVad::speech_probabilities(std::span<const float> samples,
                                                                  const std::function<bool()>& cancelled) const {
  constexpr int64_t kWindow = 512;
  std::vector<float> probabilities;
  probabilities.reserve(samples.size() / kWindow + 1);
  std::lock_guard lock(impl_->mutex);
  c10::InferenceMode guard;
  impl_->module.run_method("reset_states");
  at::Tensor chunk = at::zeros({1, kWindow}, at::kFloat);
  const std::vector<c10::IValue> rate{c10::IValue(int64_t{16000})};
  for (std::size_t offset = 0; offset < samples.size(); offset += kWindow) {
    if (cancelled && offset % (kWindow * 256) == 0 && cancelled()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(kWindow, samples.size() - offset);
    float* data = chunk.data_ptr<float>();
    std::copy_n(samples.data() + offset, n, data);
    std::fill(data + n, data + kWindow, 0.0f);
    const at::Tensor p = impl_->module.forward({chunk, rate[0]}).toTensor();
    probabilities.push_back(p.item<float>());
  }
  return probabilities;
}

std::optional<std::vector<SpeechStretch>> SileroVad::get_speech_timestamps(std::span<const float> samples,
                                                                           const VadOptions& options,
                                                                           const std::function<bool()>& cancelled) const {
  auto probabilities = speech_probabilities(samples, cancelled);
  if (!probabilities) return std::nullopt;
  return speech_stretches(*probabilities, static_cast<int64_t>(samples.size()), options);
}

namespace {

struct Download {
  std::ofstream* out = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  uint64_t written = 0;
  bool too_large = false;
};

size_t write_chunk(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t bytes = size * count;
  // The file's size is pinned: anything longer is not the model.
  if (d->written + bytes > kSileroVadSize) {
    d->too_large = true;
    return 0;
  }
  d->out->write(data, static_cast<std::streamsize>(bytes));
  d->written += bytes;
  return d->out->good() ? bytes : 0;
}

int transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  return (*d->cancelled && (*d->cancelled)()) ? 1 : 0;
}

}  // namespace

std::optional<fs::path> ensure_silero_vad_file(const fs::path& cache_dir, const std::string& url, std::string* error,
                                               const std::function<bool()>& cancelled,
                                               const VadDownloadOptions& options) {
  auto fail = [&](const std::string& why) -> std::optional<fs::path> {
    if (error) *error = why;
    return std::nullopt;
  };
  const fs::path target = cache_dir / "silero_vad" / kSileroVadFileName;
  std::error_code ec;
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == kSileroVadSize &&
      file_sha256(target) == kSileroVadSha256)
    return target;

  const std::string shown_url = redact_url(url);
  const auto scheme_end = url.find("://");
  std::string scheme = url.substr(0, scheme_end == std::string::npos ? 0 : scheme_end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http") {
    if (!options.allow_insecure_http)
      return fail("The speech detection model address " + shown_url +
                  " uses plain http; use https, or allow http for a local mirror in the settings.");
    QLOG_WARNING("Downloading the speech detection model over plain http from {}", shown_url);
  } else if (scheme != "https") {
    return fail("The speech detection model address " + shown_url + " is not an https address.");
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("Unable to create " + target.parent_path().string() + ": " + ec.message());

  QLOG_INFO("Downloading the speech detection model from {}", shown_url);
  const fs::path partial = target.string() + ".part";
  CURLcode code = CURLE_OK;
  long status = 0;
  double seconds = 0;
  Download d;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return fail("Unable to write " + partial.string());
    CURL* curl = curl_easy_init();
    if (!curl) return fail("Unable to start a download.");
    d.out = &out;
    d.cancelled = &cancelled;
    const char* protocols = options.allow_insecure_http ? "https,http" : "https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, std::max(0L, options.max_redirects));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, std::max(0L, options.total_timeout_seconds));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_chunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
    code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &seconds);
    curl_easy_cleanup(curl);
  }
  auto discard = [&](const std::string& why) {
    fs::remove(partial, ec);
    return fail(why);
  };
  const std::string what = "Unable to download the speech detection model from " + shown_url + ": ";
  if (code == CURLE_ABORTED_BY_CALLBACK) return discard("The speech detection model download was cancelled.");
  if (d.too_large)
    return discard(what + "the server sent more than the model's " + std::to_string(kSileroVadSize) + " bytes.");
  if (code == CURLE_TOO_MANY_REDIRECTS) return discard(what + "too many redirects.");
  if (code == CURLE_UNSUPPORTED_PROTOCOL) return discard(what + "redirected to an address that is not https.");
  // The same code reports a stalled transfer: the elapsed time tells them apart.
  if (code == CURLE_OPERATION_TIMEDOUT && options.total_timeout_seconds > 0 &&
      seconds + 0.5 >= static_cast<double>(options.total_timeout_seconds))
    return discard(what + "it took longer than the " + std::to_string(options.total_timeout_seconds) +
                   " s allowed.");
  if (code == CURLE_HTTP_RETURNED_ERROR || status >= 400) return discard(what + "HTTP " + std::to_string(status));
  if (code != CURLE_OK) return discard(what + curl_easy_strerror(code));
  if (file_sha256(partial) != kSileroVadSha256)
    return discard("The downloaded speech detection model does not match its published checksum; it was discarded.");
  fs::rename(partial, target, ec);
  if (ec) return discard("Unable to store the speech detection model: " + ec.message());
  return target;
}

}  // namespace vantrel::models
