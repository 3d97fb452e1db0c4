#include "jobs/whisper_post_processing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantrel {
namespace {

// A line with one word record per blank-separated word, each 0.5 s long.
Json line_with_words(const std::string& text, double start = 0.0) {
  Json words = Json::array();
  std::istringstream in(text);
  std::string w;
  double t = start;
  while (in >> w) {
    words.push_back({{"word", " " + w}, {"start", t}, {"end", t + 0.5}, {"probability", 0.9}});
    t += 0.5;
  }
  return {{"id", 7}, {"start", start}, {"end", t}, {"text", text}, {"words", words}, {"seek", 0}};
}

std::vector<std::string> texts(const Json& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l["text"].get<std::string>());
  return out;
}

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
    const Json lines = split_segment_on_punctuation_marks(line_with_words(c.text), default_punctuation_marks());
    EXPECT_EQ(texts(lines), c.expected) << c.text;
  }
  const Json lines = split_segment_on_punctuation_marks(line_with_words(" Hello there. How are you?", 10.0),
                                                        default_punctuation_marks());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["start"], 10.0);
  EXPECT_EQ(lines[0]["end"], 11.0);
  EXPECT_EQ(lines[1]["start"], 11.0);
  EXPECT_EQ(lines[1]["end"], 12.5);
  EXPECT_EQ(lines[1]["words"].size(), 3u);
  // New lines carry only their text, times and words.
  EXPECT_FALSE(lines[0].contains("id"));
  EXPECT_FALSE(lines[0].contains("seek"));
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
  const Json lines = split_segment_by_word_limits(line_with_words(" one two three four five"), 3, std::nullopt);
  EXPECT_EQ(lines[1]["start"], 1.5);
  EXPECT_EQ(lines[1]["end"], 2.5);
}

TEST(SplitSegments, LinesThatCannotBeSplitPassThrough) {
  Json no_words = {{"start", 0}, {"end", 1}, {"text", " one two three four"}};
  EXPECT_EQ(split_segment_by_word_limits(no_words, 2, std::nullopt), Json::array({no_words}));
  EXPECT_EQ(split_segment_on_punctuation_marks(no_words, default_punctuation_marks()), Json::array({no_words}));
  EXPECT_EQ(split_segment_by_word_limits(Json("text"), 2, std::nullopt), Json::array({"text"}));
  EXPECT_EQ(split_segment_by_word_limits(line_with_words(" a b c"), std::nullopt, std::nullopt).size(), 1u);

  // Without word timings nothing is split; limits that are not numbers or
  // not positive mean no limit.
  const Json lines = Json::array({line_with_words(" one two three. four")});
  EXPECT_EQ(split_segments(Json::array({no_words}), {{"max_words_per_segment", 1}}), Json::array({no_words}));
  for (const Json& bad : {Json(0), Json("many"), Json(""), Json(-3)})
    EXPECT_EQ(split_segments(lines, {{"max_chars_per_segment", bad}}), lines) << bad.dump();
  EXPECT_EQ(texts(split_segments(lines, {{"max_words_per_segment", "2"}})),
            (std::vector<std::string>{" one two", " three. four"}));
  EXPECT_EQ(texts(split_segments(lines, {{"split_on_punctuation_marks", true}, {"max_words_per_segment", 1}})),
            (std::vector<std::string>{" one", " two", " three.", " four"}));
}

TEST(PostProcess, DropsEmptyLinesClosesGapsAndRemovesWords) {
  auto line = [](double start, double end, Json text) {
    return Json{{"start", start}, {"end", end}, {"text", text}, {"words", Json::array()}};
  };
  const Json result = {{"text", "x"},
                       {"segments", Json::array({line(0, 2, " a"), line(2.3, 4, " b"), line(4, 4, ""),
                                                 line(5, 6, Json()), "not a line", line(7, 8, " c")})}};
  const Json closed = post_process_whisper_result(result, {{"prevent_short_gaps", "0.5"}});
  ASSERT_EQ(closed["segments"].size(), 3u);
  EXPECT_EQ(closed["segments"][0]["end"], 2.3);
  EXPECT_EQ(closed["segments"][1]["end"], 4);  // the next kept line is 3 s away
  EXPECT_FALSE(closed["segments"][0].contains("words"));

  const Json open = post_process_whisper_result(result, {{"prevent_short_gaps", "soon"},
                                                         {"post_remove_word_timestamps", false}});
  EXPECT_EQ(open["segments"][0]["end"], 2);
  EXPECT_TRUE(open["segments"][0].contains("words"));
  EXPECT_EQ(post_process_whisper_result({{"text", "x"}}, Json::object()), (Json{{"text", "x"}}));
}

TEST(WhisperOptions, KeepsKnownOptionsOfTheRightType) {
  const Json options = Json::parse(R"({
    "language": "fr", "initial_prompt": 3, "word_timestamps": true, "beam_size": 5, "best_of": 2.5,
    "temperature": 0, "compression_ratio_threshold": "2", "logprob_threshold": -1.0,
    "no_speech_threshold": 0.6, "prompt": "hi", "fp16": false, "patience": 1})");
  EXPECT_EQ(whisper_options(options), Json::parse(R"({
    "language": "fr", "word_timestamps": true, "beam_size": 5, "temperature": 0,
    "logprob_threshold": -1.0, "no_speech_threshold": 0.6, "prompt": "hi"})"));
  EXPECT_EQ(whisper_options(Json("x")), Json::object());
}

}  // namespace
}  // namespace vantrel
