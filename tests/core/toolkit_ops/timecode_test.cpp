/*
 * Checks the Timecode type and its helpers with table-driven cases. It covers how rate inputs
 * (text, integers, doubles and ratios) become a rate text, an integer rate and a drop-frame or
 * millisecond counting mode. It also covers how timecode text maps to a count and back, drop-frame
 * label skipping, the 24-hour wrap, arithmetic and comparison rules, the sec_to_tc and tc_to_sec
 * converters, and which inputs raise TimecodeError. Counts are one-based: "00:00:00:00" is count
 * 1, so frame_number is the count minus one. A parameterised test then walks every count of a full
 * day at eight rates and compares each against a label stepped on its own.
 */
#include "core/toolkit_ops/timecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// Each case pairs an input rate with its expected normalised text, integer rate and counting mode.
// A value built from a rate alone has count 1 and prints zeros, with ";" in drop frame and three
// decimals after "." in millisecond mode.
TEST(FrameRateTest, NormalisesRatesAndChoosesCounting) {
  struct Case {
    FrameRate rate;
    std::string text;
    int int_rate;
    bool drop;
    bool ms;
  };
  // In this table only 29.97 and 59.94 count drop frame: 23.976 and 24000/1001 have integer rate
  // 24 but count non-drop, {48, 2} reduces to "24", and "1000" selects millisecond mode just as
  // "ms" does.
  const std::vector<Case> cases = {
      {"24", "24", 24, false, false},
      {24, "24", 24, false, false},
      {23.976, "23.976", 24, false, false},
      {25.0, "25.0", 25, false, false},
      {"30000/1001", "29.97", 30, true, false},
      {{24000, 1001}, "23.98", 24, false, false},
      {{48, 2}, "24", 24, false, false},
      {"60000/1001", "59.94", 60, true, false},
      {"29.97", "29.97", 30, true, false},
      {29.97, "29.97", 30, true, false},
      {"59.94", "59.94", 60, true, false},
      {"29.970029", "29.970029", 29, false, false},
      {"ms", "1000", 1000, false, true},
      {"1000", "1000", 1000, false, true},
      {"frames", "frames", 1, false, false},
      {50, "50", 50, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Timecode tc(c.rate);
    EXPECT_EQ(tc.framerate(), c.text);
    EXPECT_EQ(tc.int_framerate(), c.int_rate);
    EXPECT_EQ(tc.drop_frame(), c.drop);
    EXPECT_EQ(tc.ms_frame(), c.ms);
    EXPECT_EQ(tc.frames(), 1);
    EXPECT_EQ(tc.str(), c.ms ? "00:00:00.000" : (c.drop ? "00:00:00;00" : "00:00:00:00"));
  }
}

TEST(TimecodeTest, TextToCountAndBack) {
  struct Case {
    FrameRate rate;
    std::string text;
    std::int64_t count;
    std::string printed;
  };
  // Drop-frame counts lose two labels for each minute not divisible by ten. Ten minutes is 18000
  // labels minus 9 x 2, giving 17982 frames and count 17983. An hour loses 54 x 2, giving 108000 -
  // 108 + 1 = 107893. At 59.94 four labels go per minute, so 3600 + 4 - 4 + 1 = 3601.
  const std::vector<Case> cases = {
      {25, "00:00:01:00", 26, "00:00:01:00"},
      {25, "00:00:00:00", 1, "00:00:00:00"},
      {24, "01:00:00:00", 86401, "01:00:00:00"},
      {24, "23:59:59:23", 2073600, "23:59:59:23"},
      {"29.97", "00:00:59;29", 1800, "00:00:59;29"},
      {"29.97", "00:01:00;02", 1801, "00:01:00;02"},  // 60 x 30 + 2 - 2 + 1
      {"29.97", "00:10:00;00", 17983, "00:10:00;00"},
      {"29.97", "01:00:00;00", 107893, "01:00:00;00"},
      {"59.94", "00:01:00;04", 3601, "00:01:00;04"},
      {23.976, "00:00:01:00", 25, "00:00:01:00"},
      // ";" and "." are read like ":"; the output uses the rate's delimiter.
      {25, "00:00:01;05", 31, "00:00:01:05"},
      {"29.97", "00:01:00:02", 1801, "00:01:00;02"},
      // Fractional seconds: frames = fraction x rate, printed with three decimals.
      {25, "00:00:00.040", 2, "00:00:00.040"},
      {25, "00:00:01.500", 38, "00:00:01.480"},  // 12.5 frames round to 12
      // Millisecond mode reads the part after "." as the frame field.
      {"ms", "00:00:01.500", 1501, "00:00:01.500"},
      {"frames", "00:00:10:00", 11, "00:00:10:00"},
      {30, " 00:00:01:00 ", 31, "00:00:01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.text() + " " + c.text);
    // Parsing trims surrounding whitespace, as the last case shows, and frame_number is the count
    // minus one in every case.
    Timecode tc(c.rate, c.text);
    EXPECT_EQ(tc.frames(), c.count);
    EXPECT_EQ(tc.frame_number(), c.count - 1);
    EXPECT_EQ(tc.str(), c.printed);
  }
}

// fields() splits the printed label back into its four numbers. seconds() divides the count by the
// integer rate, so even the zero label lasts one frame.
TEST(TimecodeTest, FieldsAndSeconds) {
  Timecode tc("29.97", "01:02:03;04");
  Timecode::Fields f = tc.fields();
  EXPECT_EQ(f.hours, 1);
  EXPECT_EQ(f.minutes, 2);
  EXPECT_EQ(f.seconds, 3);
  EXPECT_EQ(f.frames, 4);

  // At 23.976 seconds are timecode seconds: count / 24.
  EXPECT_DOUBLE_EQ(Timecode(23.976, "00:00:01:00").seconds(), 25.0 / 24.0);
  // "00:00:00:00" reads as one frame's duration.
  EXPECT_DOUBLE_EQ(Timecode(25).seconds(), 1.0 / 25.0);
}

// A minute rollover at 29.97 jumps from ;29 to ;02, while a rollover at 59.94 jumps from ;59 to
// ;04.
TEST(TimecodeTest, DropFrameSkipsLabelsAtMinuteStarts) {
  Timecode before("29.97", "00:00:59;29");
  EXPECT_EQ((before + 1).str(), "00:01:00;02");
  // Every tenth minute keeps its first labels.
  EXPECT_EQ((Timecode("29.97", "00:09:59;29") + 1).str(), "00:10:00;00");
  EXPECT_EQ((Timecode("59.94", "00:00:59;59") + 1).str(), "00:01:00;04");
  // Forced non-drop counting at 29.97 keeps every label and prints ":".
  Timecode non_drop("29.97", "00:01:00:00", true);
  EXPECT_FALSE(non_drop.drop_frame());
  EXPECT_EQ(non_drop.frames(), 1801);
  EXPECT_EQ(non_drop.str(), "00:01:00:00");
  EXPECT_EQ((non_drop + 1).str(), "00:01:00:01");
}

// The last label of a day is count 2073600. Adding 25 gives 2073625, which wraps to count 25 and
// prints 00:00:01:00.
TEST(TimecodeTest, WrapsAfterTwentyFourHours) {
  Timecode last(24, "23:59:59:23");
  EXPECT_EQ((last + 1).str(), "00:00:00:00");
  EXPECT_EQ((last + 25).str(), "00:00:01:00");
  EXPECT_EQ((Timecode("29.97", "23:59:59;29") + 1).str(), "00:00:00;00");
}

// from_frames takes the one-based count directly. from_seconds keeps the whole part of seconds x
// integer rate, so 2.99 at 25 is 74.75 and becomes 74, and 23.976 multiplies by 24.
TEST(TimecodeTest, MakingFromCountsAndSeconds) {
  EXPECT_EQ(Timecode::from_frames(24, 25).str(), "00:00:01:00");
  // Integer part of seconds x integer rate.
  EXPECT_EQ(Timecode::from_seconds(24, 1.0).frames(), 24);
  EXPECT_EQ(Timecode::from_seconds(25, 2.99).frames(), 74);
  EXPECT_EQ(Timecode::from_seconds(23.976, 1.0).frames(), 24);
  // Another value's count at a new rate.
  Timecode other(25, "00:00:01:00");
  // Converting to another rate keeps the count, 26, and takes only the new rate.
  EXPECT_EQ(Timecode(24, other).frames(), 26);
  EXPECT_EQ(Timecode(24, other).framerate(), "24");
}

// Only values and whole numbers take part in arithmetic.
template <typename T>
concept Arithmetic = requires(Timecode t, T v) {
  t + v;
  t - v;
  t * v;
  t / v;
};

TEST(TimecodeTest, Arithmetic) {
  const Timecode a(24, "01:00:00:00");
  const Timecode b(25, "00:00:01:00");  // count 26
  struct Case {
    std::string name;
    Timecode result;
    std::int64_t count;
  };
  // Subtraction gives the absolute difference of counts, and division truncates: 26 / 4 = 6 and
  // 86401 / 26 = 3323.
  const std::vector<Case> cases = {
      {"value + value", a + b, 86401 + 26},
      {"value + number", a + 10, 86411},
      {"value - value", a - b, 86401 - 26},
      {"smaller - larger is the absolute difference", b - a, 86401 - 26},
      {"value - number", a - 1, 86400},
      {"value * number", b * 2, 52},
      {"value * value", b * b, 676},
      {"value / number truncates", b / 4, 6},
      {"value / value", a / b, 86401 / 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.frames(), c.count);
  }
  // Results take the left operand's rate.
  EXPECT_EQ((a + b).framerate(), "24");
  EXPECT_EQ((b + a).framerate(), "25");

  // Integer types and Timecode must satisfy the concept, while double, bool and std::string must
  // not, so none of these converts into an operand.
  static_assert(Arithmetic<int> && Arithmetic<long long> && Arithmetic<Timecode>);
  static_assert(!Arithmetic<double> && !Arithmetic<bool> && !Arithmetic<std::string>);
}

// Comparisons use counts only when the rate texts match. 24 and 24.0 both give count 25 but have
// the texts "24" and "24.0", so all five comparisons are false.
TEST(TimecodeTest, Comparisons) {
  const Timecode a(24, "00:00:01:00");
  EXPECT_EQ(a, Timecode(24, "00:00:01:00"));
  EXPECT_NE(a, Timecode(24, "00:00:01:01"));
  EXPECT_LT(a, Timecode(24, "00:00:01:01"));
  EXPECT_GT(Timecode(24, "00:00:01:01"), a);
  EXPECT_LE(a, Timecode(24, "00:00:01:00"));

  // Different rate texts: never equal, never ordered.
  const Timecode float_rate(24.0, "00:00:01:00");
  EXPECT_EQ(float_rate.frames(), a.frames());
  EXPECT_FALSE(a == float_rate);
  EXPECT_FALSE(a < float_rate);
  EXPECT_FALSE(a > float_rate);
  EXPECT_FALSE(a <= float_rate);
  EXPECT_FALSE(a >= float_rate);

  // Text is read at the left value's rate, a whole number is the count.
  EXPECT_TRUE(a == "00:00:01:00");
  EXPECT_TRUE(a < "00:00:01:01");
  EXPECT_TRUE(a > "00:00:00:23");
  // A bare integer compares against the count, not the frame number: 00:00:01:00 at 24 is count
  // 25.
  EXPECT_TRUE(a == 25);
  EXPECT_TRUE(a < 26);
  EXPECT_TRUE(a >= 25);
  EXPECT_TRUE(Timecode("29.97", "00:01:00;02") == "00:01:00;02");
}

TEST(TimecodeTest, SecondsToTimecode) {
  struct Case {
    double seconds;
    double fps;
    bool add_frame;
    std::string expected;
  };
  // The rounded product of seconds and fps becomes the count, so 1.0 at 24 is count 24, label
  // 00:00:00:23, and add_frame adds one. Products below one (zero, 0.48 and negatives) still print
  // the zero label. 60 x 29.97 = 1798.2 rounds to 1798, plus one gives 1799, which is one before
  // 00:00:59;29.
  const std::vector<Case> cases = {
      {1.0, 24, false, "00:00:00:23"},
      {1.0, 24, true, "00:00:01:00"},
      {0.0, 24, false, "00:00:00:00"},
      {0.02, 24, false, "00:00:00:00"},
      {0.0, 24, true, "00:00:00:01"},
      {-3.0, 25, false, "00:00:00:00"},
      {3600.0, 25, false, "00:59:59:24"},
      // Halves go to the even neighbour: 2.5 -> 2, 3.5 -> 4.
      {1.25, 2, false, "00:00:00:01"},
      {1.75, 2, false, "00:00:01:01"},
      {60.0, 29.97, true, "00:00:59;28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " @ " + std::to_string(c.fps));
    EXPECT_EQ(sec_to_tc(c.seconds, c.fps, c.add_frame).str(), c.expected);
  }
  // The type of fps picks the rate text: an int gives "24" and a double gives "24.0".
  EXPECT_EQ(sec_to_tc(1.0, 24).framerate(), "24");
  EXPECT_EQ(sec_to_tc(1.0, 24.0).framerate(), "24.0");
  // A timeline position: start timecode plus the offset.
  EXPECT_EQ((Timecode(24, "01:00:00:00") + sec_to_tc(1.0, 24)).str(), "01:00:01:00");
}

TEST(TimecodeTest, TimecodeToSeconds) {
  struct Case {
    std::string timecode;
    double fps;
    double expected;
  };
  // The expected seconds are the zero-based frame number divided by the integer rate. 00:00:00:01
  // at 24 is 1/24, expected as 0.04167. 00:01:00;02 at 29.97 is frame 1800 / 30 = 60.
  const std::vector<Case> cases = {
      {"00:00:00:00", 24, 0.0},
      {"00:00:01:00", 25, 1.0},
      {"00:00:00:01", 24, 0.04167},
      {"01:00:00:00", 24, 3600.0},
      {"00:01:00;02", 29.97, 60.0},
      {"00:00:01:00", 23.976, 1.0},
      {"00:00:01:00", 23.9761, 1.0},  // rate rounded to 23.976
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timecode + " @ " + std::to_string(c.fps));
    EXPECT_DOUBLE_EQ(tc_to_sec(c.timecode, c.fps), c.expected);
  }
  EXPECT_DOUBLE_EQ(tc_to_sec("00:00:02:00", 25), 2.0);
}

TEST(TimecodeTest, RefusalsRaiseTypedError) {
  const Timecode a(24, "01:00:00:00");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every case must throw TimecodeError itself, not any other exception. The cases cover a count
  // below one from construction or arithmetic (1 / 2 truncates to 0), malformed text, bad rates,
  // text that does not parse in a comparison, and zero, negative or NaN inputs to the converters.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"count zero", [] { Timecode::from_frames(24, 0); }},
      {"negative count", [] { Timecode::from_frames(24, -5); }},
      {"zero seconds", [] { Timecode::from_seconds(24, 0.0); }},
      {"seconds below one frame", [] { Timecode::from_seconds(24, 0.01); }},
      {"negative seconds", [] { Timecode::from_seconds(24, -1.0); }},
      {"equal values subtracted", [&] { (void)(a - a); }},
      {"subtracting own count", [&] { (void)(a - a.frames()); }},
      {"sum below 1", [&] { (void)(a + (-a.frames())); }},
      {"multiplying by zero", [&] { (void)(a * 0); }},
      {"dividing by zero", [&] { (void)(a / 0); }},
      {"dividing to zero", [&] { (void)(Timecode(24) / 2); }},
      {"empty text", [] { Timecode(24, ""); }},
      {"three fields", [] { Timecode(24, "01:00:00"); }},
      {"five fields", [] { Timecode(24, "01:00:00:00:00"); }},
      {"letters", [] { Timecode(24, "aa:bb:cc:dd"); }},
      {"signed field", [] { Timecode(24, "-1:00:00:00"); }},
      {"fraction before the seconds", [] { Timecode(24, "00.00:00:05"); }},
      {"unknown rate", [] { Timecode("abc"); }},
      {"rate below one", [] { Timecode("0.5"); }},
      {"ratio over zero", [] { Timecode(FrameRate(30, 0)); }},
      {"text compared at its rate", [&] { (void)(a == "not a timecode"); }},
      {"sec_to_tc zero fps", [] { sec_to_tc(1.0, 0); }},
      {"sec_to_tc negative fps", [] { sec_to_tc(1.0, -24.0); }},
      {"sec_to_tc NaN seconds", [&] { sec_to_tc(nan, 24); }},
      {"sec_to_tc NaN fps", [&] { sec_to_tc(1.0, nan); }},
      {"tc_to_sec bad text", [] { tc_to_sec("x", 24); }},
      {"tc_to_sec zero fps", [] { tc_to_sec("00:00:00:00", 0); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), TimecodeError);
  }
}

// Every count of a whole day prints a text that reads back as the same count.
// An odometer walks the labels independently (skipping the dropped ones), so
// the fields must also follow the label sequence exactly, which is strictly
// increasing: no two counts can share a text.
class TimecodeRoundTripTest : public ::testing::TestWithParam<FrameRate> {};

TEST_P(TimecodeRoundTripTest, EveryCountOfADay) {
  const FrameRate rate = GetParam();
  const Timecode start(rate);
  const int r = start.int_framerate();
  // Labels are only skipped when the rate counts drop frame; otherwise each minute starts at frame
  // zero.
  const int dropped = start.drop_frame() ? rate.dropped_per_minute() : 0;

  // The expected label starts at the zero label and is advanced like an odometer after each count.
  Timecode::Fields label;  // 00:00:00:00
  std::int64_t count = 1;
  int failures = 0;
  for (;; ++count) {
    const Timecode tc = Timecode::from_frames(rate, count);
    const std::string text = tc.str();
    const Timecode::Fields f = tc.fields();
    const std::int64_t back = Timecode(rate, text).frames();
    if (back != count || f.hours != label.hours || f.minutes != label.minutes ||
        f.seconds != label.seconds || f.frames != label.frames) {
      ADD_FAILURE() << "count " << count << " printed " << text << " read back " << back << ", expected label "
                    << label.hours << ":" << label.minutes << ":" << label.seconds << ":" << label.frames;
      // Stop after five mismatches so that a broken rate cannot flood the output with failures.
      if (++failures == 5) return;
    }
    // The loop ends on the last label of the day, so count is left holding the day's total.
    if (label.hours == 23 && label.minutes == 59 && label.seconds == 59 && label.frames == r - 1) break;
    if (++label.frames == r) {
      label.frames = 0;
      if (++label.seconds == 60) {
        label.seconds = 0;
        if (++label.minutes == 60) {
          label.minutes = 0;
          ++label.hours;
        }
        // A new minute not divisible by ten starts at the first kept label; after an hour rollover
        // minutes is 0, so nothing is skipped.
        if (label.minutes % 10 != 0) label.frames = dropped;
      }
    }
  }
  // A drop-frame day is the nominal rate times 86400, rounded. A non-drop day is the integer rate
  // times 86400, for example 24 x 86400 = 2073600.
  const double per_day = start.drop_frame() ? rate.nominal() * 86400 : r * 86400.0;
  EXPECT_EQ(count, std::llround(per_day));
  // The next count starts the next day.
  EXPECT_EQ(Timecode::from_frames(rate, count + 1).str(), start.str());
}

INSTANTIATE_TEST_SUITE_P(Rates, TimecodeRoundTripTest,
                         ::testing::Values(FrameRate(23.976), FrameRate(24), FrameRate(25),
                                           FrameRate("29.97"), FrameRate(30), FrameRate(50),
                                           FrameRate("59.94"), FrameRate(60)),
                         [](const auto& info) {
                           // Parameter names allow only letters, digits and underscores, so
                           // "23.976" becomes "fps_23_976".
                           std::string name = info.param.text();
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return "fps_" + name;
                         });

}  // namespace
}  // namespace vantrel
