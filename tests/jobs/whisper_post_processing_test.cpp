/*
 * Tests the two ways a transcript line is split into shorter lines, and the post-processing of a
 * whole decoding result. The line_with_words helper builds one line with evenly timed words. The
 * splitters are called directly on that line or through split_segments with settings parsed from
 * JSON. The tests check the resulting texts and the times each new line takes from its words. The
 * last test covers dropping empty lines, closing short gaps and removing words.
 */
#include "jobs/whisper_post_processing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantrel {
namespace {

// A line with one word per blank-separated word, each 0.5 s long.
TranscriptLine line_with_words(const std::string& text, double start = 0.0) {
  // Sets id and decoding figures only so tests can check they are gone from split lines. Each word
  // gets a leading blank, probability 0.9 and 0.5 s. For example " Hello there." from 10.0 has
  // words 10–10.5 and 10.5–11, and the line ends at 11.0.
  TranscriptLine line;
  line.id = 7;
  line.start = start;
  line.text = text;
  line.decoding = DecodingFigures{};
  line.words.emplace();
  std::istringstream in(text);
  std::string w;
  double t = start;
  while (in >> w) {
    line.words->push_back({" " + w, t, t + 0.5, 0.9});
    t += 0.5;
  }
  line.end = t;
  return line;
}

// Only the texts are compared in most cases, so a mismatch prints as readable strings.
std::vector<std::string> texts(const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TranscriptionSettings settings(const Json& fields) { return TranscriptionSettings::from_json(fields); }

TEST(SplitSegments, OnPunctuationMarks) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {" Hello there. How are you?", {" Hello there.", " How are you?"}},
      {" Really?! Yes.", {" Really?!", " Yes."}},
      {" Wait... what", {" Wait\u2026", " what"}},
      {" No marks here", {" No marks here"}},
      {" It costs 3.5 now", {" It costs 3.", " 5 now"}},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh line starting at 0, so only the split texts are checked here; the
    // timing check follows.
    const auto lines = split_segment_on_punctuation_marks(line_with_words(c.text), default_punctuation_marks());
    EXPECT_EQ(texts(lines), c.expected) << c.text;
  }
  // The five words run 10, 10.5, 11, 11.5 and 12 to 12.5. The first line takes the two words of "
  // Hello there." (10–11), and the second takes the remaining three (11–12.5).
  const auto lines = split_segment_on_punctuation_marks(line_with_words(" Hello there. How are you?", 10.0),
                                                        default_punctuation_marks());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].start, 10.0);
  EXPECT_EQ(lines[0].end, 11.0);
  EXPECT_EQ(lines[1].start, 11.0);
  EXPECT_EQ(lines[1].end, 12.5);
  ASSERT_TRUE(lines[1].words);
  EXPECT_EQ(lines[1].words->size(), 3u);
  // New lines carry only their text, times and words.
  EXPECT_FALSE(lines[0].id);
  EXPECT_FALSE(lines[0].decoding);
  // Marks given as one text are single characters.
  EXPECT_EQ(texts(split_segment_on_punctuation_marks(line_with_words(" a; b, c"), punctuation_marks_from_json(";"))),
            (std::vector<std::string>{" a;", " b, c"}));
}

TEST(SplitSegments, ByWordAndCharacterLimits) {
  struct Case {
    std::string text;
    std::optional<long long> words, chars;
    std::vector<std::string> expected;
  };
  // With only a 10-character limit, " one two" (8) plus " three" would reach 14, so the line
  // breaks. " three" (6) plus " four" would reach 11, so it breaks again. " four five" is exactly
  // 10 and stays together. A single word longer than the limit stays whole.
  const std::vector<Case> cases = {
      {" one two three four five", 3, std::nullopt, {" one two three", " four five"}},
      {" one two three four five six seven", 3, std::nullopt, {" one two three", " four five six", " seven"}},
      {" one two", 3, std::nullopt, {" one two"}},
      {" one two three four five", std::nullopt, 10, {" one two", " three", " four five"}},
      {" one two three four five", 1, 14, {" one two", " three four", " five"}},
      {" unbreakable", std::nullopt, 4, {" unbreakable"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(split_segment_by_word_limits(line_with_words(c.text), c.words, c.chars)), c.expected) << c.text;
  // The second line " four five" takes the times of its own words: 1.5 to 2.5.
  const auto lines = split_segment_by_word_limits(line_with_words(" one two three four five"), 3, std::nullopt);
  EXPECT_EQ(lines[1].start, 1.5);
  EXPECT_EQ(lines[1].end, 2.5);
}

TEST(SplitSegments, LinesThatCannotBeSplitPassThrough) {
  TranscriptLine no_words;
  no_words.end = 1;
  no_words.text = " one two three four";
  TranscriptLine empty_words = no_words;
  empty_words.words.emplace();
  // A line without word timings, or with an empty word list, comes back unchanged from both
  // splitters.
  for (const auto& line : {no_words, empty_words}) {
    EXPECT_EQ(split_segment_by_word_limits(line, 2, std::nullopt), std::vector<TranscriptLine>{line});
    EXPECT_EQ(split_segment_on_punctuation_marks(line, default_punctuation_marks()),
              std::vector<TranscriptLine>{line});
  }
  // With no word limit and no character limit, nothing is split.
  EXPECT_EQ(split_segment_by_word_limits(line_with_words(" a b c"), std::nullopt, std::nullopt).size(), 1u);

  // Without word timings nothing is split; limits that are not numbers or
  // not positive mean no limit.
  const std::vector<TranscriptLine> lines = {line_with_words(" one two three. four")};
  EXPECT_EQ(split_segments({no_words}, settings({{"max_words_per_segment", 1}})),
            std::vector<TranscriptLine>{no_words});
  // Zero, negative, empty and non-numeric limits all leave the lines equal to the input.
  for (const Json& bad : {Json(0), Json("many"), Json(""), Json(-3)})
    EXPECT_EQ(split_segments(lines, settings({{"max_chars_per_segment", bad}})), lines) << bad.dump();
  // A limit given as the string "2" is read as the number 2.
  EXPECT_EQ(texts(split_segments(lines, settings({{"max_words_per_segment", "2"}}))),
            (std::vector<std::string>{" one two", " three. four"}));
  const auto both = settings({{"split_on_punctuation_marks", true}, {"max_words_per_segment", 1}});
  // Punctuation and a one-word limit together give one line per word, with " three." keeping its
  // mark.
  EXPECT_EQ(texts(split_segments(lines, both)), (std::vector<std::string>{" one", " two", " three.", " four"}));
}

TEST(PostProcess, DropsEmptyLinesClosesGapsAndRemovesWords) {
  auto line = [](double start, double end, std::string text) {
    TranscriptLine l;
    l.start = start;
    l.end = end;
    l.text = std::move(text);
    l.words.emplace();
    return l;
  };
  WhisperLoopResult result;
  result.text = "x";
  // The empty lines at 4 s and 5 s are dropped, leaving " a", " b" and " c". The gap from 2 to 2.3
  // is 0.3 s, under 0.5, so " a" is stretched to end at 2.3.
  result.segments = {line(0, 2, " a"), line(2.3, 4, " b"), line(4, 4, ""), line(5, 6, ""), line(7, 8, " c")};
  const auto closed = post_process_whisper_result(result, settings({{"prevent_short_gaps", "0.5"}})).segments;
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0].end, 2.3);
  EXPECT_EQ(closed[1].end, 4);  // the next kept line is 3 s away
  // Words are removed when post_remove_word_timestamps is not given.
  EXPECT_FALSE(closed[0].words);

  const auto open = post_process_whisper_result(
      result, settings({{"prevent_short_gaps", "soon"}, {"post_remove_word_timestamps", false}}));
  EXPECT_EQ(open.segments[0].end, 2);
  EXPECT_TRUE(open.segments[0].words);
  EXPECT_EQ(open.text, "x");
  WhisperLoopResult nothing;
  nothing.text = "x";
  // A result with no segments comes back equal to the input.
  EXPECT_EQ(post_process_whisper_result(nothing, settings(Json::object())), nothing);
}

}  // namespace
}  // namespace vantrel
