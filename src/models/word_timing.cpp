/*
 * Turns decoder cross-attention scores into word start and end times. alignment_cost reduces the
 * per-head attention to one token-by-frame cost matrix, dynamic_time_warping finds the cheapest
 * monotonic path through it, and timings_from_path reads each word's start and end from the frames
 * where the path moves to a new token row. assign_word_timestamps then caps implausible durations,
 * merges punctuation into neighbouring words through merge_punctuations, hands the words out to
 * the window's lines by token count and adjusts the edges of lines and words. The only state
 * carried between calls is the caller's last_speech_timestamp.
 */
#include "models/word_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "models/whisper_tokenizer.h"

namespace vantrel::models {

namespace {

// Substring test. An empty needle is found in any haystack, so entries emptied by merging match
// every punctuation set.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string strip(std::string_view s) { return strip_whitespace(s); }

// Frame rate of the attention's time axis: frame index 100 becomes 2.0 s.
constexpr double kTokensPerSecond = 50.0;

}  // namespace

// Rounds by printing with two decimals and parsing the text back, so the result follows the
// decimal conversion of the stored binary value. 2.675 is stored just below itself and becomes
// 2.67, while 2.5 stays 2.5.
double round2(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return std::strtod(buf, nullptr);
}

std::vector<double> alignment_cost(const std::vector<float>& qk, int n_heads, int n_tokens, int n_frames,
                                   int row_begin, int row_end, int median_width) {
  // Number of elements in one head's token × frame plane. Element (h, t, f) sits at h*plane +
  // t*n_frames + f, and qk must hold at least n_heads planes.
  const std::size_t plane = static_cast<std::size_t>(n_tokens) * n_frames;
  std::vector<float> w(qk.begin(), qk.begin() + static_cast<std::ptrdiff_t>(plane * n_heads));
  // Softmax over time.
  for (int h = 0; h < n_heads; ++h)
    for (int t = 0; t < n_tokens; ++t) {
      float* row = w.data() + h * plane + static_cast<std::size_t>(t) * n_frames;
      // Subtracting the row maximum keeps exp from overflowing. The result is unchanged because
      // the factor cancels in the division.
      const float m = *std::max_element(row, row + n_frames);
      double s = 0;
      for (int f = 0; f < n_frames; ++f) s += std::exp(static_cast<double>(row[f]) - m);
      for (int f = 0; f < n_frames; ++f) row[f] = static_cast<float>(std::exp(static_cast<double>(row[f]) - m) / s);
    }
  // Standardise each frame over the tokens (population deviation).
  for (int h = 0; h < n_heads; ++h)
    for (int f = 0; f < n_frames; ++f) {
      double mean = 0;
      for (int t = 0; t < n_tokens; ++t) mean += w[h * plane + static_cast<std::size_t>(t) * n_frames + f];
      mean /= n_tokens;
      double var = 0;
      for (int t = 0; t < n_tokens; ++t) {
        const double d = w[h * plane + static_cast<std::size_t>(t) * n_frames + f] - mean;
        var += d * d;
      }
      // The population deviation divides by n_tokens, not n_tokens − 1. Every token of the frame
      // enters the mean, whether or not its row is kept later.
      const float stddev = static_cast<float>(std::sqrt(var / n_tokens));
      const float meanf = static_cast<float>(mean);
      for (int t = 0; t < n_tokens; ++t) {
        float& v = w[h * plane + static_cast<std::size_t>(t) * n_frames + f];
        v = (v - meanf) / stddev;
      }
    }
  // Median filter along time with reflected edges.
  const int pad = median_width / 2;
  // Reflection needs more frames than the half-width, so shorter rows are left unfiltered.
  if (n_frames > pad) {
    std::vector<float> padded(static_cast<std::size_t>(n_frames) + 2 * pad), window(median_width);
    for (int h = 0; h < n_heads; ++h)
      for (int t = 0; t < n_tokens; ++t) {
        float* row = w.data() + h * plane + static_cast<std::size_t>(t) * n_frames;
        for (int i = 0; i < n_frames + 2 * pad; ++i) {
          // Reflects without repeating the edge. With 5 frames and pad 3, padded positions 0..2
          // take frames 3, 2, 1, and positions 8..10 take frames 3, 2, 1. The clamp bounds any
          // index that one reflection leaves out of range.
          int src = i - pad;
          if (src < 0) src = -src;
          if (src >= n_frames) src = 2 * (n_frames - 1) - src;
          padded[i] = row[std::clamp(src, 0, n_frames - 1)];
        }
        for (int f = 0; f < n_frames; ++f) {
          std::copy_n(padded.begin() + f, median_width, window.begin());
          // The partial sort places the middle of the median_width values at index pad. That is
          // the median when median_width is odd: 7 gives pad 3.
          std::nth_element(window.begin(), window.begin() + pad, window.end());
          row[f] = window[pad];
        }
      }
  }
  // Mean over heads of the kept rows, negated.
  const int rows = row_end - row_begin;
  std::vector<double> out(static_cast<std::size_t>(rows) * n_frames);
  // Only rows row_begin to row_end − 1 are kept. The head average is negated so that strong
  // attention becomes a low warping cost.
  for (int r = 0; r < rows; ++r)
    for (int f = 0; f < n_frames; ++f) {
      float s = 0;
      for (int h = 0; h < n_heads; ++h) s += w[h * plane + static_cast<std::size_t>(r + row_begin) * n_frames + f];
      out[static_cast<std::size_t>(r) * n_frames + f] = -static_cast<double>(s / static_cast<float>(n_heads));
    }
  return out;
}

// The cost and trace tables are (n+1) × (m+1), with an infinite border and a zero origin, so every
// path starts at (0, 0). x is read row-major as n text rows by m frames.
WarpingPath dynamic_time_warping(const std::vector<double>& x, int n, int m) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::size_t stride = static_cast<std::size_t>(m) + 1;
  std::vector<float> cost((static_cast<std::size_t>(n) + 1) * stride, inf);
  std::vector<signed char> trace((static_cast<std::size_t>(n) + 1) * stride, -1);
  cost[0] = 0;
  // Fills the tables column by column. Each cell adds its own cost to the cheapest of three moves:
  // diagonal (trace 0), up to the previous token (trace 1) and left to the previous frame (trace
  // 2).
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= n; ++i) {
      const float c0 = cost[(i - 1) * stride + j - 1];
      const float c1 = cost[(i - 1) * stride + j];
      const float c2 = cost[i * stride + j - 1];
      float c;
      signed char t;
      // Strict comparisons send every tie to the left move. With c0 = c1 = 1 and c2 = 3, the trace
      // becomes 2 and c is 3.
      if (c0 < c1 && c0 < c2) c = c0, t = 0;
      else if (c1 < c0 && c1 < c2) c = c1, t = 1;
      else c = c2, t = 2;
      cost[i * stride + j] = static_cast<float>(x[static_cast<std::size_t>(i - 1) * m + j - 1] + c);
      trace[i * stride + j] = t;
    }
  // The border traces steer the backtrack once it reaches the first row or column: along row 0 it
  // moves left, and along column 0 it moves up.
  for (int j = 0; j <= m; ++j) trace[j] = 2;
  for (int i = 0; i <= n; ++i) trace[i * stride] = 1;
  WarpingPath path;
  int i = n, j = m;
  // Each step records the cell as zero-based text and time indices before moving, and the loop
  // stops once both indices reach zero. Entries are gathered end to start, so both vectors are
  // reversed afterwards.
  while (i > 0 || j > 0) {
    path.text_indices.push_back(i - 1);
    path.time_indices.push_back(j - 1);
    const signed char t = trace[i * stride + j];
    if (t == 0) --i, --j;
    else if (t == 1) --i;
    else --j;
  }
  std::reverse(path.text_indices.begin(), path.text_indices.end());
  std::reverse(path.time_indices.begin(), path.time_indices.end());
  return path;
}

std::vector<WordTiming> timings_from_path(const std::vector<std::string>& words,
                                          const std::vector<std::vector<int>>& word_tokens,
                                          const WarpingPath& path, const std::vector<double>& token_probs) {
  std::vector<WordTiming> out;
  // With one entry or none there is no word before the end-of-text entry, so nothing is timed.
  if (word_tokens.size() <= 1) return out;
  std::vector<std::size_t> boundaries{0};
  // Token offset of each word's first token: sizes {2, 1, 1} give boundaries {0, 2, 3}. The final
  // entry's size is not needed because that entry is never timed.
  for (std::size_t w = 0; w + 1 < word_tokens.size(); ++w) boundaries.push_back(boundaries.back() + word_tokens[w].size());
  std::vector<double> jump_times;
  // Keeps, in seconds, the frame where the path first reaches each token row. Because the path is
  // monotonic, jump_times[k] is then the time at which token k starts.
  for (std::size_t k = 0; k < path.text_indices.size(); ++k)
    if (k == 0 || path.text_indices[k] != path.text_indices[k - 1])
      jump_times.push_back(path.time_indices[k] / kTokensPerSecond);
  for (std::size_t w = 0; w + 1 < boundaries.size(); ++w) {
    WordTiming timing;
    timing.word = words[w];
    timing.tokens = word_tokens[w];
    const std::size_t a = boundaries[w], b = boundaries[w + 1];
    // A boundary past the recorded jumps leaves the default of 0.0.
    if (a < jump_times.size()) timing.start = jump_times[a];
    if (b < jump_times.size()) timing.end = jump_times[b];
    double sum = 0;
    // Probabilities past the end of token_probs add nothing but still count in the divisor: two
    // tokens with a single probability of 0.8 average to 0.4.
    for (std::size_t t = a; t < b && t < token_probs.size(); ++t) sum += token_probs[t];
    timing.probability = b > a ? sum / static_cast<double>(b - a) : 0.0;
    out.push_back(std::move(timing));
  }
  return out;
}

void merge_punctuations(std::vector<WordTiming>& alignment, std::string_view prepended,
                        std::string_view appended) {
  // Backward pass. j is the nearest later entry that has not been absorbed, so consecutive openers
  // all join the same following word. A word qualifies when it starts with a space and its
  // stripped text occurs in prepended.
  if (alignment.size() >= 2) {
    int i = static_cast<int>(alignment.size()) - 2, j = static_cast<int>(alignment.size()) - 1;
    while (i >= 0) {
      WordTiming& previous = alignment[i];
      WordTiming& following = alignment[j];
      if (!previous.word.empty() && previous.word.front() == ' ' && contains(prepended, strip(previous.word))) {
        following.word = previous.word + following.word;
        following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
        previous.word.clear();
        previous.tokens.clear();
      } else {
        j = i;
      }
      --i;
    }
  }
  // Forward pass. i is the last entry that kept its text. A following entry joins it when i does
  // not end in a space and the whole following word, leading space included, occurs in appended.
  // An emptied entry also matches and adds nothing, so i advances only past entries that stay.
  std::size_t i = 0, j = 1;
  while (j < alignment.size()) {
    WordTiming& previous = alignment[i];
    WordTiming& following = alignment[j];
    if ((previous.word.empty() || previous.word.back() != ' ') && contains(appended, following.word)) {
      previous.word += following.word;
      previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
      following.word.clear();
      following.tokens.clear();
    } else {
      i = j;
    }
    ++j;
  }
}

void assign_word_timestamps(std::vector<TimedSegment>& segments, std::vector<WordTiming> alignment,
                            double time_offset, int eot, std::string_view prepended,
                            std::string_view appended, double& last_speech_timestamp) {
  std::vector<double> durations;
  for (const auto& t : alignment)
    if (t.end - t.start != 0.0) durations.push_back(t.end - t.start);
  double median = 0.0;
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    const std::size_t n = durations.size();
    median = n % 2 ? durations[n / 2] : (durations[n / 2 - 1] + durations[n / 2]) / 2.0;
  }
  // The median is capped at 0.7 s, so max_duration is at most 1.4 s. With no durations both stay
  // 0, and the sentence-end clamp below is skipped.
  median = std::min(0.7, median);
  const double max_duration = median * 2;

  // Words at sentence ends are no longer than twice the median.
  if (!durations.empty()) {
    constexpr std::string_view sentence_end = ".\u3002!\uff01?\uff1f";
    // Starts at 1 so that a previous word exists. A too-long sentence-end mark is cut back from
    // its start, and a too-long word right after one is cut forward from its end. With
    // max_duration 1.0, a word from 4.0 to 6.5 after "." becomes 5.5 to 6.5.
    for (std::size_t i = 1; i < alignment.size(); ++i) {
      if (alignment[i].end - alignment[i].start > max_duration) {
        if (contains(sentence_end, alignment[i].word))
          alignment[i].end = alignment[i].start + max_duration;
        else if (contains(sentence_end, alignment[i - 1].word))
          alignment[i].start = alignment[i].end - max_duration;
      }
    }
  }
  // Merging comes after the clamps because the clamps test punctuation marks as entries of their
  // own.
  merge_punctuations(alignment, prepended, appended);

  std::size_t word_index = 0;
  for (TimedSegment& segment : segments) {
    // Only tokens below eot are text; timestamp and other special tokens do not consume words.
    const auto text_tokens = static_cast<std::size_t>(
        std::count_if(segment.tokens.begin(), segment.tokens.end(), [&](int t) { return t < eot; }));
    std::size_t saved = 0;
    std::vector<WordTiming> words;
    // Takes whole entries until their tokens cover the line's text tokens. Entries emptied by
    // merging still advance the index but add no word, and their tokens now sit in the neighbour
    // that absorbed them.
    while (word_index < alignment.size() && saved < text_tokens) {
      const WordTiming& timing = alignment[word_index];
      if (!timing.word.empty()) {
        WordTiming w = timing;
        // Word times are made absolute by adding the window start, then rounded to two decimals.
        w.start = round2(time_offset + timing.start);
        w.end = round2(time_offset + timing.end);
        words.push_back(std::move(w));
      }
      saved += timing.tokens.size();
      ++word_index;
    }
    // A pause means the first word ends more than four medians after the carried
    // last_speech_timestamp.
    if (!words.empty()) {
      // The first words after a pause are no longer than twice the median.
      if (words[0].end - last_speech_timestamp > median * 4 &&
          (words[0].end - words[0].start > max_duration ||
           (words.size() > 1 && words[1].end - words[0].start > max_duration * 2))) {
        // Splits a too-long pair. With max_duration 1.0 and the second word at 3.0 to 6.0, the
        // boundary is max(3.0, 5.0) = 5.0, so the first word ends and the second starts there, and
        // the first word then starts at 4.0.
        if (words.size() > 1 && words[1].end - words[1].start > max_duration) {
          const double boundary = std::max(words[1].end / 2, words[1].end - max_duration);
          words[0].end = words[1].start = boundary;
        }
        words[0].start = std::max(0.0, words[0].end - max_duration);
      }
      // Prefer the line's own start when the first word is too long.
      if (segment.start < words[0].end && segment.start - 0.5 > words[0].start)
        words[0].start = std::max(0.0, std::min(words[0].end - median, segment.start));
      else
        segment.start = words[0].start;
      // And its own end when the last word is too long.
      if (segment.end > words.back().start && segment.end + 0.5 < words.back().end)
        words.back().end = std::max(words.back().start + median, segment.end);
      else
        segment.end = words.back().end;
      // Above, a line start that lies before the first word's end and more than 0.5 s after its
      // start pulls that word's start to it, never below 0 or past the word's end minus the
      // median. Otherwise the line takes the word's start, and the end mirrors this. Only lines
      // that received words move the carried timestamp.
      last_speech_timestamp = segment.end;
    }
    segment.words = std::move(words);
  }
}

}  // namespace vantrel::models
