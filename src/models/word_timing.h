#pragma once

// Word-level timing from the decoder's cross-attention: the alignment
// matrix, dynamic time warping, and the rules that turn the warping path
// into word start and end times within a window's lines.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::models {

struct WordTiming {
  std::string word;
  std::vector<int> tokens;
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;
};

// One line of a decoded window: times in seconds, its tokens (timestamps
// included) and, after timing, its words.
struct TimedSegment {
  double start = 0.0;
  double end = 0.0;
  std::vector<int> tokens;
  std::vector<WordTiming> words;
};

// Punctuation joined to the following / the preceding word.
inline constexpr std::string_view kPrependPunctuations = "\"'\u201c\u00bf([{-";
inline constexpr std::string_view kAppendPunctuations =
    "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";

// The cost matrix the warping runs on, from pre-softmax attention scores
// (heads × tokens × frames, row-major): softmax over time, standardised
// over tokens, median-filtered along time, averaged over heads, rows
// [row_begin, row_end) kept and negated. Result is rows × frames.
std::vector<double> alignment_cost(const std::vector<float>& qk, int n_heads, int n_tokens, int n_frames,
                                   int row_begin, int row_end, int median_width = 7);

struct WarpingPath {
  std::vector<int> text_indices;
  std::vector<int> time_indices;
};

// Cheapest monotonic path through an n × m cost matrix from (0, 0) to (n-1, m-1).
WarpingPath dynamic_time_warping(const std::vector<double>& cost, int n, int m);

// Word times from the path: a word starts where the path enters its first
// token's row (50 frames per second). `words`/`word_tokens` include the
// final end-of-text word, which gets no timing. Probabilities are the means
// of the words' token probabilities.
std::vector<WordTiming> timings_from_path(const std::vector<std::string>& words,
                                          const std::vector<std::vector<int>>& word_tokens,
                                          const WarpingPath& path, const std::vector<double>& token_probs);

// Joins opening punctuation to the next word and closing punctuation to the
// previous one; the absorbed entries are left with empty text.
void merge_punctuations(std::vector<WordTiming>& alignment, std::string_view prepended,
                        std::string_view appended);

// Distributes aligned words over a window's lines and applies the duration
// clamps and line-boundary adjustments. `time_offset` is the window start in
// seconds; tokens from `eot` up are not text. `last_speech_timestamp` is
// carried between windows.
void assign_word_timestamps(std::vector<TimedSegment>& segments, std::vector<WordTiming> alignment,
                            double time_offset, int eot, std::string_view prepended,
                            std::string_view appended, double& last_speech_timestamp);

// Python's round(x, 2).
double round2(double x);

}  // namespace vantrel::models
