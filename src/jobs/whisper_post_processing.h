#pragma once

// Turning a decoding result into transcript lines: splitting long lines on
// punctuation or on word and character limits (needs word timings), dropping
// empty lines and closing short gaps.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/transcription_settings.h"

namespace vantrel {

// The marks a line is split after when nothing else is configured.
const std::vector<std::string>& default_punctuation_marks();
// A configured list of marks, or one text taken character by character.
std::vector<std::string> punctuation_marks_from_json(const Json& value);

// The decoder options of a settings map, each kept only when its value has
// the expected type.
Json whisper_options(const Json& options);

// A settings value as a whole-number limit: a number or numeric text above 0.
std::optional<long long> limit_from_json(const Json& value);

// The result with its lines split, cleaned and gap-closed as the settings ask.
Json post_process_whisper_result(Json result, const TranscriptionSettings& settings,
                                 const std::vector<std::string>& punctuation_marks = default_punctuation_marks());
// The same for settings as a queue item stores them.
Json post_process_whisper_result(Json result, const Json& settings,
                                 const std::vector<std::string>& punctuation_marks = default_punctuation_marks());

// Lines after punctuation and limit splitting; unchanged without word timings.
Json split_segments(const Json& segments, const TranscriptionSettings& settings,
                    const std::vector<std::string>& punctuation_marks = default_punctuation_marks());
Json split_segments(const Json& segments, const Json& settings,
                    const std::vector<std::string>& punctuation_marks = default_punctuation_marks());
Json split_segment_on_punctuation_marks(const Json& segment, const std::vector<std::string>& punctuation_marks);
Json split_segment_by_word_limits(const Json& segment, std::optional<long long> max_words,
                                  std::optional<long long> max_chars);

}  // namespace vantrel
