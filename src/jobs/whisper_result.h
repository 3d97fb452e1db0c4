#pragma once

// What the decoding loop makes of one stretch of audio.

#include <string>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/transcript_line.h"

namespace vantrel {

struct WhisperLoopResult {
  std::string text;      // everything decoded, prompt left out
  std::string language;  // the code the stretch was decoded in
  // Numbered from 0 within the stretch, times within it, each with its
  // window's decoder figures and, with word timestamps, its words.
  std::vector<TranscriptLine> segments;
  bool canceled = false;  // stopped early: the lines decoded until then

  bool operator==(const WhisperLoopResult&) const = default;
};

// As the reference decoder writes it: text, segments (id, seek, start, end,
// text, tokens, temperature, avg_logprob, compression_ratio, no_speech_prob,
// words), language and, after a cancellation, status "canceled".
Json to_json(const WhisperLoopResult& result);
// One line in the same shape; members the line lacks are left out.
Json to_json(const TranscriptLine& line);

}  // namespace vantrel
