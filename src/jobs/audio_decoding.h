#pragma once

// A media file's audio as 16 kHz mono 32-bit float samples, decoded by the
// FFmpeg executable (argument list, no shell, samples read from its pipe).

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

struct AudioDecodeOptions {
  int sample_rate = 16000;
  // Asked as data arrives; true stops the decoder.
  std::function<bool()> cancelled;
};

// The file's first audio stream resampled and mixed to mono by FFmpeg.
// Absent, with a reason, when FFmpeg cannot decode it or it holds no audio.
std::optional<std::vector<float>> decode_audio(const std::string& path, const AudioDecodeOptions& options = {},
                                               std::string* error = nullptr);

// The slower path for files the first one refuses: the audio track at
// 48 kHz stereo (as a video file's track, else as an audio file), brought to
// the target rate and mixed to mono here.
std::optional<std::vector<float>> decode_audio_48k_fallback(const std::string& path,
                                                            const AudioDecodeOptions& options = {},
                                                            std::string* error = nullptr);

// 48 kHz to 16 kHz with a windowed-sinc low-pass filter.
std::vector<float> downsample_48k_to_16k(std::span<const float> samples);

}  // namespace vantrel
