#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel::models {

// Whisper's fixed audio constants.
inline constexpr int kSampleRate = 16000;
inline constexpr int kNFft = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kChunkSeconds = 30;
inline constexpr int kChunkSamples = kChunkSeconds * kSampleRate;  // 480000
inline constexpr int kChunkFrames = kChunkSamples / kHopLength;    // 3000
inline constexpr int kFramesPerSecond = kSampleRate / kHopLength;  // 100
inline constexpr double kSecondsPerTimestamp = 0.02;

// Log-mel spectrogram, bands × frames, row-major (band-major).
struct MelSpectrogram {
  int n_mels = 0;
  int n_frames = 0;
  std::vector<float> data;

  float at(int band, int frame) const { return data[static_cast<std::size_t>(band) * n_frames + frame]; }
  // Frames [start, start + count) (clipped to the spectrogram) zero-filled up
  // to `size` frames: a decoding window.
  MelSpectrogram window(int start, int count, int size = kChunkFrames) const;
};

// Slaney-style mel filter bank for 16 kHz audio and a 400-point FFT:
// n_mels × 201 weights, row-major.
std::vector<float> mel_filters(int n_mels);

// Log-mel spectrogram of 16 kHz mono samples, with `padding` zero samples
// appended first (the decoder appends 30 s). Frames = (samples + padding) / 160.
// Absent (with a reason) when the input is too short to analyse or n_mels is
// not one of the supported band counts (80, 128).
std::optional<MelSpectrogram> log_mel_spectrogram(std::span<const float> samples, int n_mels,
                                                  int padding = 0, std::string* error = nullptr);

// The first `frames` frames, zero-padded at the end when shorter.
MelSpectrogram pad_or_trim(const MelSpectrogram& mel, int frames = kChunkFrames);

}  // namespace vantrel::models
