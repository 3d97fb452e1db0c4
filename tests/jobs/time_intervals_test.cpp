/*
 * Checks the interval helpers against literal inputs: merging intervals that lie within a gap,
 * turning speech stretches into intervals, intersecting two interval lists, cutting a sample
 * buffer by intervals, and reading or printing intervals as settings. Each test compares the
 * result with an expected TimeIntervals value, so the cases also fix the sorting, clipping and
 * dropping rules the helpers keep.
 */
#include "jobs/time_intervals.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vantrel {
namespace {

// Intervals merge when the next start is at most `gap` past the current end. For example, {0,5}
// and {8,12} with gap 3 merge because 8-5=3, while {9,12} stays apart because 9-5=4. Unsorted
// input comes back sorted, and empty input gives empty output.
TEST(TimeIntervals, CombineJoinsCloseIntervals) {
  struct Case {
    TimeIntervals input;
    double gap;
    TimeIntervals expected;
  };
  const std::vector<Case> cases = {
      {{}, 3.0, {}},
      {{{10, 20}, {15, 30}}, 0.0, {{10, 30}}},                // overlap
      {{{0.4, 5}, {7, 12}}, 3.0, {{0.4, 12}}},                // gap of 2 s
      {{{7, 12}, {0.4, 5}}, 3.0, {{0.4, 12}}},                // unsorted
      {{{0, 5}, {9, 12}}, 3.0, {{0, 5}, {9, 12}}},            // gap of 4 s
      {{{0, 5}, {8, 12}}, 3.0, {{0, 12}}},                    // exactly the gap
      {{{0, 20}, {5, 10}}, 0.0, {{0, 20}}},                   // contained
      {{{0, 1}, {1, 2}, {5, 6}}, 0.0, {{0, 2}, {5, 6}}},      // touching
  };
  for (const auto& c : cases) EXPECT_EQ(combine_intervals(c.input, c.gap), c.expected);
}

TEST(TimeIntervals, SpeechStretchesBecomeIntervals) {
  // In these cases a first start of 0.4 or 0.5 becomes 0 while 1.0 stays. Stretches 2 s apart
  // merge, but stretches 4 s apart do not.
  EXPECT_EQ(speech_intervals({{0.4, 5}, {7, 12}}), (TimeIntervals{{0, 12}}));
  EXPECT_EQ(speech_intervals({{1.0, 5}}), (TimeIntervals{{1.0, 5}}));
  EXPECT_EQ(speech_intervals({{0.5, 2}, {6, 8}}), (TimeIntervals{{0, 2}, {6, 8}}));
  EXPECT_EQ(speech_intervals({}), TimeIntervals{});
}

TEST(TimeIntervals, OverlapsAreIntersections) {
  EXPECT_EQ(combine_overlapping_intervals(TimeIntervals{{0, 60}}, {{50, 70}}), (TimeIntervals{{50, 60}}));
  EXPECT_EQ(combine_overlapping_intervals(TimeIntervals{{0, 10}, {20, 30}}, {{5, 25}}),
            (TimeIntervals{{5, 10}, {20, 25}}));
  EXPECT_EQ(combine_overlapping_intervals(TimeIntervals{{0, 10}}, {{20, 30}}), TimeIntervals{});
  // A missing first list means no restriction, so the second list comes back unchanged.
  EXPECT_EQ(combine_overlapping_intervals(std::nullopt, {{20, 30}}), (TimeIntervals{{20, 30}}));
}

TEST(TimeIntervals, SplitAndExcludeCutTheSamples) {
  // One sample per 1/100 s keeps the offsets readable.
  std::vector<float> samples(6000);
  // Each sample's value equals its index, so a piece's first value gives its offset: 10 s at 100
  // samples per second is sample 1000.
  std::iota(samples.begin(), samples.end(), 0.0f);
  // {15,30} and {10,20} overlap and merge into {10,30}, which is 20 s × 100 = 2000 samples.
  auto [segments, used] = split_audio_by_intervals(samples, {{15, 30}, {10, 20}}, 100);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(used, (TimeIntervals{{10, 30}}));
  EXPECT_EQ(segments[0].samples.size(), 2000u);
  EXPECT_EQ(segments[0].samples.front(), 1000.0f);

  // Cutting {20,30} out of {0,60} leaves two pieces. The second starts at 30 s (sample 3000) and
  // runs to the 60 s end, so it holds 3000 samples.
  auto [pieces, kept] = exclude_segments_by_intervals(samples, {{0, 60}}, {{20, 30}}, 100);
  EXPECT_EQ(kept, (TimeIntervals{{0, 20}, {30, 60}}));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].samples.front(), 3000.0f);
  EXPECT_EQ(pieces[1].samples.size(), 3000u);

  // Exclusions at the edges, several in one interval, and one covering all.
  EXPECT_EQ(exclude_segments_by_intervals(samples, {{0, 60}}, {{50, 70}, {0, 5}, {10, 12}}, 100).second,
            (TimeIntervals{{5, 10}, {12, 50}}));
  // An exclusion that covers the whole interval leaves no piece at all.
  EXPECT_TRUE(exclude_segments_by_intervals(samples, {{10, 20}}, {{0, 60}}, 100).first.empty());

  // Intervals past the audio are kept within it.
  auto [clipped, clipped_used] = split_audio_by_intervals(samples, {{50, 90}, {100, 120}}, 100);
  // 6000 samples at 100 per second last 60 s. {50,90} is clipped to {50,60}, giving 1000 samples,
  // and {100,120} is dropped.
  EXPECT_EQ(clipped_used, (TimeIntervals{{50, 60}}));
  EXPECT_EQ(clipped[0].samples.size(), 1000u);
}

TEST(TimeIntervals, ReadFromSettings) {
  // A non-array, an empty array and a string all give no value.
  EXPECT_FALSE(intervals_from_json(Json(true)));
  EXPECT_FALSE(intervals_from_json(Json::array()));
  EXPECT_FALSE(intervals_from_json(Json("0-10")));
  // Numeric strings such as "12.5" are accepted. A one-element entry and an entry whose end comes
  // before its start are dropped.
  EXPECT_EQ(*intervals_from_json(Json::parse(R"([[0, 10], ["12.5", 20], [30], [40, 35]])")),
            (TimeIntervals{{0, 10}, {12.5, 20}}));
  // Each interval prints as start-end with no trailing zeros, and intervals are joined by ", ".
  EXPECT_EQ(intervals_text({{0, 10.5}, {20, 30}}), "0-10.5, 20-30");
}

}  // namespace
}  // namespace vantrel
