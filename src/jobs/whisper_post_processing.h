#pragma once

// Turning a decoding result into transcript lines: splitting long lines on
// punctuation or on word and character limits (needs word timings), dropping
// empty lines and closing short gaps.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/transcription_settings.h"
#include "jobs/whisper_result.h"

namespace vantrel {

// The marks a line is split after when nothing else is configured.
const std::vector<std::string>& default_punctuation_marks();
// A configured list of marks, or one text taken character by character.
std::vector<std::string> punctuation_marks_from_json(const Json& value);

// The result with its lines split, cleaned and gap-closed as the settings ask.
WhisperLoopResult post_process_whisper_result(
    WhisperLoopResult result, const TranscriptionSettings& settings,
    const std::vector<std::string>& punctuation_marks = default_punctuation_marks());

// Lines after punctuation and limit splitting; unchanged without word timings.
std::vector<TranscriptLine> split_segments(
    const std::vector<TranscriptLine>& segments, const TranscriptionSettings& settings,
    const std::vector<std::string>& punctuation_marks = default_punctuation_marks());
// A split line carries only its text, times and words.
std::vector<TranscriptLine> split_segment_on_punctuation_marks(const TranscriptLine& segment,
                                                               const std::vector<std::string>& punctuation_marks);
std::vector<TranscriptLine> split_segment_by_word_limits(const TranscriptLine& segment,
                                                         std::optional<long long> max_words,
                                                         std::optional<long long> max_chars);

}  // namespace vantrel
