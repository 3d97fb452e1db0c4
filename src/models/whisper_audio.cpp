/*
 * Turns audio samples into a log-mel spectrogram stored band by band, each band a row of frames.
 * mel_filters builds a triangular filter bank on the Slaney mel scale. log_mel_spectrogram
 * reflect-pads the samples, runs the STFT block by block, applies those filters and compresses the
 * result to a fixed range. MelSpectrogram::window and pad_or_trim then cut or zero-pad it to a set
 * frame count.
 */
#include "models/whisper_audio.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>

#include "core/logger.h"

namespace vantrel::models {

namespace {

// The mel scale of Slaney's Auditory Toolbox: linear below 1 kHz, logarithmic above.
constexpr double kFSp = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
constexpr double kMinLogMel = kMinLogHz / kFSp;
const double kLogStep = std::log(6.4) / 27.0;

// Below 1000 Hz the scale is linear: 500 Hz gives 7.5 and 1000 Hz gives 15, which is kMinLogMel,
// so both branches meet there.
double hz_to_mel(double hz) {
  if (hz >= kMinLogHz) return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
  return hz / kFSp;
}

double mel_to_hz(double mel) {
  if (mel >= kMinLogMel) return kMinLogHz * std::exp(kLogStep * (mel - kMinLogMel));
  return kFSp * mel;
}

// Frames of the STFT computed per block, to bound the memory of long inputs.
constexpr int64_t kFramesPerBlock = 24000;

}  // namespace

std::vector<float> mel_filters(int n_mels) {
  const int n_bins = kNFft / 2 + 1;
  std::vector<double> fft_freqs(n_bins);
  // Bin i sits at i * kSampleRate / kNFft Hz.
  const double val = 1.0 / (kNFft * (1.0 / kSampleRate));
  for (int i = 0; i < n_bins; ++i) fft_freqs[i] = i * val;

  // n_mels + 2 points evenly spaced on the mel scale from 0 Hz to Nyquist.
  const int n_points = n_mels + 2;
  const double min_mel = hz_to_mel(0.0), max_mel = hz_to_mel(kSampleRate / 2.0);
  const double step = (max_mel - min_mel) / (n_points - 1);
  std::vector<double> mel_f(n_points);
  for (int i = 0; i < n_points; ++i) mel_f[i] = mel_to_hz(i * step + min_mel);
  // Pins the last point to exactly Nyquist, which the accumulated i * step could miss by rounding.
  mel_f[n_points - 1] = mel_to_hz(max_mel);

  std::vector<float> weights(static_cast<std::size_t>(n_mels) * n_bins);
  for (int m = 0; m < n_mels; ++m) {
    // Filter m is a triangle that rises from mel_f[m] to 1 at mel_f[m + 1] and falls to 0 at
    // mel_f[m + 2]. enorm scales it by 2 over its width, so wider filters do not carry more
    // energy.
    const double fdiff_lo = mel_f[m + 1] - mel_f[m];
    const double fdiff_hi = mel_f[m + 2] - mel_f[m + 1];
    const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
    for (int k = 0; k < n_bins; ++k) {
      const double lower = -(mel_f[m] - fft_freqs[k]) / fdiff_lo;
      const double upper = (mel_f[m + 2] - fft_freqs[k]) / fdiff_hi;
      // Stored as float32 first and normalised after, like the reference table.
      const float w = static_cast<float>(std::max(0.0, std::min(lower, upper)));
      weights[static_cast<std::size_t>(m) * n_bins + k] = static_cast<float>(w * enorm);
    }
  }
  return weights;
}

// Copies frames [start, start + count) into a spectrogram of exactly size frames and zero-fills
// the rest. With 100 frames, window(90, 30, 30) copies 10 frames per band and leaves 20 zeros.
MelSpectrogram MelSpectrogram::window(int start, int count, int size) const {
  MelSpectrogram out;
  out.n_mels = n_mels;
  out.n_frames = size;
  out.data.assign(static_cast<std::size_t>(n_mels) * size, 0.0f);
  start = std::clamp(start, 0, n_frames);
  count = std::clamp(std::min(count, n_frames - start), 0, size);
  for (int b = 0; b < n_mels; ++b) {
    std::copy_n(data.begin() + static_cast<std::size_t>(b) * n_frames + start, count,
                out.data.begin() + static_cast<std::size_t>(b) * size);
  }
  return out;
}

MelSpectrogram pad_or_trim(const MelSpectrogram& mel, int frames) {
  return mel.window(0, frames, frames);
}

std::optional<MelSpectrogram> log_mel_spectrogram(std::span<const float> samples, int n_mels,
                                                  int padding, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<MelSpectrogram> {
    QLOG_ERROR("Cannot compute the log-mel spectrogram: {}", why);
    if (error) *error = why;
    return std::nullopt;
  };
  if (n_mels != 80 && n_mels != 128) return fail("unsupported number of mel bands " + std::to_string(n_mels));
  // Negative padding counts as none. Padding appends zero samples, because padded starts as zeros.
  const int64_t n = static_cast<int64_t>(samples.size()) + std::max(padding, 0);
  const int64_t half = kNFft / 2;
  // The reflection below reads back half samples from each edge, so the signal must be longer than
  // half.
  if (n <= half) return fail("the audio is too short (" + std::to_string(n) + " samples)");

  at::InferenceMode guard;
  // Centre the frames as the reference STFT does: reflect the edges by n_fft / 2.
  at::Tensor padded = at::zeros({n + 2 * half}, at::kFloat);
  float* p = padded.data_ptr<float>();
  std::copy(samples.begin(), samples.end(), p + half);
  for (int64_t i = 1; i <= half; ++i) {
    p[half - i] = p[half + i];
    p[half + n - 1 + i] = p[half + n - 1 - i];
  }

  const int64_t n_frames = n / kHopLength;  // the STFT's last frame is dropped
  const at::Tensor window = at::hann_window(kNFft, /*periodic=*/true, at::kFloat);
  const std::vector<float> filters_vec = mel_filters(n_mels);
  // filters only views filters_vec's memory, so filters_vec must outlive it.
  const at::Tensor filters =
      at::from_blob(const_cast<float*>(filters_vec.data()), {n_mels, kNFft / 2 + 1}, at::kFloat);

  at::Tensor log_spec = at::empty({n_mels, n_frames}, at::kFloat);
  for (int64_t f0 = 0; f0 < n_frames; f0 += kFramesPerBlock) {
    const int64_t f1 = std::min(n_frames, f0 + kFramesPerBlock);
    // The padding is already in place, so the chunk holds exactly f1 - f0 frames of kNFft samples,
    // spaced kHopLength apart.
    const at::Tensor chunk = padded.narrow(0, f0 * kHopLength, (f1 - f0 - 1) * kHopLength + kNFft);
    const at::Tensor spec = at::stft(chunk, kNFft, kHopLength, kNFft, window, /*normalized=*/false,
                                     /*onesided=*/true, /*return_complex=*/true);
    const at::Tensor power = spec.abs().pow(2);
    const at::Tensor mel = at::matmul(filters, power);
    // Clamping at 1e-10 keeps silent bins at -10 instead of minus infinity.
    log_spec.narrow(1, f0, f1 - f0).copy_(mel.clamp_min(1e-10).log10());
  }
  // Keeps at most 8 orders of magnitude below the peak, then maps each value to (x + 4) / 4. With
  // a peak of 2.0 the floor is -6.0, which becomes -0.5, and the peak becomes 1.5.
  const float floor = log_spec.max().item<float>() - 8.0f;
  log_spec = at::maximum(log_spec, at::full({}, floor, at::kFloat));
  log_spec.add_(4.0).div_(4.0);

  MelSpectrogram out;
  out.n_mels = n_mels;
  out.n_frames = static_cast<int>(n_frames);
  out.data.assign(log_spec.data_ptr<float>(), log_spec.data_ptr<float>() + log_spec.numel());
  return out;
}

}  // namespace vantrel::models
