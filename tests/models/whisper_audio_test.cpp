/*
 * Checks the audio front end against golden arrays: the mel filter banks for 80 and 128 bands,
 * log-mel spectrograms of one clip with and without trailing padding, and the window and
 * pad_or_trim views cut from the padded one. Filters must agree within 1e-7, spectrograms within
 * 1e-4, and unusable input must be refused.
 */
#include "models/whisper_audio.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vantrel::models {
namespace {

using test::golden_case;
using test::max_abs_diff;
using test::read_npy;

std::vector<float> jfk() { return test::read_wav_pcm16(golden_case("jfk.wav")); }

TEST(MelFilters, MatchReferenceBanks) {
  for (int n_mels : {80, 128}) {
    const auto expected = read_npy(golden_case("mel_filters_" + std::to_string(n_mels) + ".npy"));
    ASSERT_EQ(expected.shape, (std::vector<std::size_t>{std::size_t(n_mels), 201}));
    EXPECT_LT(max_abs_diff(mel_filters(n_mels), expected.values), 1e-7) << n_mels;
  }
}

TEST(LogMelSpectrogram, MatchesReference) {
  const auto audio = jfk();
  ASSERT_EQ(audio.size(), 176000u);
  struct Case {
    std::string file;
    int n_mels;
    int padding;
    int frames;
  };
  // Padding by kChunkSamples adds 3000 frames here: 1100 for the clip alone, 4100 once padded.
  for (const Case& c : std::vector<Case>{{"mel_jfk.npy", 80, 0, 1100},
                                         {"mel_jfk_128.npy", 128, 0, 1100},
                                         {"mel_jfk_padded.npy", 80, kChunkSamples, 4100}}) {
    const auto mel = log_mel_spectrogram(audio, c.n_mels, c.padding);
    ASSERT_TRUE(mel) << c.file;
    EXPECT_EQ(mel->n_mels, c.n_mels);
    EXPECT_EQ(mel->n_frames, c.frames);
    EXPECT_LT(max_abs_diff(mel->data, read_npy(golden_case(c.file)).values), 1e-4) << c.file;
  }
}

TEST(LogMelSpectrogram, DecodingWindowIsZeroFilled) {
  const auto mel = log_mel_spectrogram(jfk(), 80, kChunkSamples);
  ASSERT_TRUE(mel);
  const int content_frames = mel->n_frames - kChunkFrames;
  // Asking for at most content_frames of content still gives a window kChunkFrames wide,
  // zero-filled past the audio.
  const MelSpectrogram window = mel->window(0, std::min(kChunkFrames, content_frames));
  EXPECT_EQ(window.n_frames, kChunkFrames);
  EXPECT_LT(max_abs_diff(window.data, read_npy(golden_case("mel_segment_jfk.npy")).values), 1e-4);
  // The language-detection input keeps the log-mel of the padding instead.
  const MelSpectrogram first = pad_or_trim(*mel);
  // Frame 2000 lies past the clip's own frames, so the two views differ there.
  EXPECT_NEAR(first.at(0, 2000), -0.53874, 1e-4);
  EXPECT_EQ(window.at(0, 2000), 0.0f);
}

TEST(LogMelSpectrogram, RejectsUnusableInput) {
  const std::vector<float> tiny(100, 0.1f);
  std::string error;
  EXPECT_FALSE(log_mel_spectrogram(tiny, 80, 0, &error));
  EXPECT_NE(error.find("too short"), std::string::npos);
  EXPECT_FALSE(log_mel_spectrogram(jfk(), 64, 0, &error));
  // Silence alone is fine: every band sits at the clamp.
  const auto silent = log_mel_spectrogram({}, 80, kChunkSamples);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->n_frames, kChunkFrames);
  // (-10 + 4) / 4 works out to -1.5 for every band and frame.
  EXPECT_FLOAT_EQ(silent->at(5, 5), (-10.0f + 4.0f) / 4.0f);
}

TEST(LogMelSpectrogram, WindowClipsAtTheEnd) {
  MelSpectrogram mel;
  mel.n_mels = 2;
  mel.n_frames = 3;
  mel.data = {1, 2, 3, 4, 5, 6};
  // Data is stored band by band, frames 1 2 3 then 4 5 6; from frame 2 only one frame exists, so
  // each band keeps its last value and is zero-filled to width 4.
  const auto w = mel.window(2, 10, 4);
  EXPECT_EQ(w.data, (std::vector<float>{3, 0, 0, 0, 6, 0, 0, 0}));
}

}  // namespace
}  // namespace vantrel::models
