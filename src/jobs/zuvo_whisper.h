#pragma once

// The long-form decoding loop: one stretch of 16 kHz samples in, timed
// transcript lines out. The stretch is read in 30-second windows; each window
// is decoded with a fallback over temperatures, cut into lines at its
// timestamp tokens, and the text so far is carried into the next window as a
// prompt. The loop knows nothing of queues: cancellation, progress and line
// output reach the caller through the reporter's callbacks.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/whisper_result.h"
#include "models/whisper_decoding.h"
#include "models/word_timing.h"

namespace vantrel {

namespace models {
class WhisperModel;
}

struct WhisperLoopOptions {
  // Tried in turn for each window until a decoding is accepted.
  std::vector<double> temperatures = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
  std::optional<double> compression_ratio_threshold = 2.4;
  std::optional<double> logprob_threshold = -1.0;
  std::optional<double> no_speech_threshold = 0.6;
  bool condition_on_previous_text = true;
  std::optional<std::string> initial_prompt;
  bool word_timestamps = false;
  std::string prepend_punctuations = std::string(models::kPrependPunctuations);
  std::string append_punctuations = std::string(models::kAppendPunctuations);
  // "start,end,start,end,..." in seconds; an odd count ends at the end of the audio.
  std::string clip_timestamps = "0";
  std::optional<double> hallucination_silence_threshold;

  // Handed to the decoder for every window.
  std::string task = "transcribe";
  std::string language;  // code or name; empty: detected from the first 30 s
  int beam_size = 0;
  int best_of = 0;
  double patience = 0.0;
  bool fp16 = true;

  // Progress scaling across the stretches of one job.
  std::optional<double> total_duration;
  std::optional<double> audio_segment_duration;
  int previous_progress = 0;
  // Writes each decoded line to the log's console.
  bool print_lines = true;
};

// Where the loop reports; every member is optional.
struct WhisperLoopReporter {
  // True when the work should stop (the queue item is gone or cancelled).
  // Asked before every window and, at most every 50 ms, while one decodes.
  std::function<bool()> canceled;
  std::function<void(const std::string& line_text)> output;
  std::function<void(int progress)> progress;
  // Called as each window begins decoding (windows counted from 0; seek is
  // the window's first mel frame).
  std::function<void(int window, long long seek)> window_started;
  // Seconds spent inside the model's calls (encoder, decoder, alignment,
  // language detection), reported after each; for measuring the rest.
  std::function<void(double seconds)> model_seconds;
  // After each window, with every line decoded so far (as in the result below).
  std::function<void(int windows_done, const std::vector<TranscriptLine>& segments)> lines_decoded;
};

// Decodes one stretch: every line with its window's figures and, with word
// timestamps, its words (empty for a line without text). Model failures throw.
WhisperLoopResult zuvo_whisper_transcribe(const models::WhisperModel& model, std::span<const float> samples,
                                          const WhisperLoopOptions& options, const WhisperLoopReporter& reporter = {});

// One window's decoding at a given set of options; absent when cancelled.
using WindowDecoder = std::function<std::optional<models::DecodingResult>(const models::DecodingOptions&)>;

// Decodes at each temperature in turn until a decoding passes the
// thresholds; the last one is used when none does. Absent when cancelled.
std::optional<models::DecodingResult> decode_with_fallback(const WindowDecoder& decode,
                                                           const models::DecodingOptions& base,
                                                           const WhisperLoopOptions& options);

// How unlike real speech a timed word looks (low probability, very short or
// very long).
double word_anomaly_score(const models::WordTiming& word);
// Whether a line looks like a hallucination; a missing line or one without
// words is not. Words made only of punctuation are left out.
bool is_segment_anomaly(const models::TimedSegment* segment, std::string_view punctuation);

}  // namespace vantrel
