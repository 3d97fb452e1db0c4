#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

// Raised for every refused timecode operation: bad text, bad rate, a frame
// count below 1, zero seconds, a zero difference, bad conversion arguments.
class TimecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A frame rate as the caller has it, normalised to the rate text that a
// Timecode keeps and compares, and classified once:
//   "25", "29.97", "frames"        -> as given ("ms" becomes "1000")
//   "30000/1001", {30000, 1001}    -> divided, two decimals, whole if whole ("29.97", "24")
//   24 (int)                       -> "24"
//   23.976, 25.0 (double)          -> shortest decimal text ("23.976", "25.0")
// Raises TimecodeError for a text that is no rate or a rate below one frame per second.
class FrameRate {
 public:
  FrameRate(const char* text);
  FrameRate(std::string_view text);
  FrameRate(const std::string& text);
  FrameRate(int rate);
  FrameRate(double rate);
  FrameRate(long long numerator, long long denominator);

  const std::string& text() const { return text_; }
  // Whole frames per timecode second used for counting.
  int int_rate() const { return int_rate_; }
  // The rate text read as a number ("frames": 1).
  double nominal() const { return nominal_; }
  // 29.97 and 59.94 count drop-frame unless non-drop counting is forced.
  bool drop_frame_rate() const { return drop_frame_rate_; }
  // "ms"/"1000": the frame field counts milliseconds.
  bool ms_frame() const { return ms_frame_; }
  // Frame numbers dropped at each minute start when counting drop-frame.
  int dropped_per_minute() const { return dropped_per_minute_; }

 private:
  friend class Timecode;
  void classify();

  std::string text_;
  int int_rate_ = 1;
  double nominal_ = 1;
  bool drop_frame_rate_ = false;
  bool ms_frame_ = false;
  // Drop-frame counting constants, from the nominal rate.
  int dropped_per_minute_ = 0;
  std::int32_t df_frames_per_10_minutes_ = 0;
  std::int32_t df_frames_per_minute_ = 0;
  std::int64_t df_frames_per_day_ = 0;
};

template <typename T>
concept WholeNumber = std::integral<T> && !std::same_as<T, bool>;

// SMPTE timecode at a frame rate, drop-frame counting at 29.97 and 59.94.
// Frame counts start at 1: "00:00:00:00" is count 1. Times wrap after 24 hours.
// Every refusal raises TimecodeError.
class Timecode {
 public:
  struct Fields {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;  // frame field (milliseconds in millisecond mode)
  };

  // "00:00:00:00".
  explicit Timecode(FrameRate rate, bool force_non_drop_frame = false);
  // From text: "HH:MM:SS:FF", "HH:MM:SS;FF", "HH:MM:SS.sss" (fractional seconds,
  // or milliseconds at the rates "ms"/"1000").
  Timecode(FrameRate rate, std::string_view timecode, bool force_non_drop_frame = false);
  Timecode(FrameRate rate, const char* timecode, bool force_non_drop_frame = false)
      : Timecode(std::move(rate), std::string_view(timecode), force_non_drop_frame) {}
  Timecode(FrameRate rate, const std::string& timecode, bool force_non_drop_frame = false)
      : Timecode(std::move(rate), std::string_view(timecode), force_non_drop_frame) {}
  // The other value's frame count at this rate.
  Timecode(FrameRate rate, const Timecode& other, bool force_non_drop_frame = false);

  static Timecode from_frames(FrameRate rate, std::int64_t frames, bool force_non_drop_frame = false);
  // Count = integer part of seconds x integer rate; zero seconds are refused.
  static Timecode from_seconds(FrameRate rate, double seconds, bool force_non_drop_frame = false);

  const std::string& framerate() const { return framerate_; }
  int int_framerate() const { return int_framerate_; }
  bool drop_frame() const { return drop_frame_; }
  bool ms_frame() const { return ms_frame_; }
  bool fraction_frame() const { return fraction_frame_; }

  std::int64_t frames() const { return frames_; }
  std::int64_t frame_number() const { return frames_ - 1; }
  Fields fields() const;
  // count / integer rate: "00:00:00:00" reads as one frame's duration.
  double seconds() const;
  std::string str() const;

  // Results take the left operand's rate and counting. Only values and whole
  // numbers take part in arithmetic.
  Timecode operator+(const Timecode& other) const;
  template <WholeNumber N> Timecode operator+(N frames) const { return plus(frames); }
  // Absolute difference of the counts; equal counts are refused.
  Timecode operator-(const Timecode& other) const;
  template <WholeNumber N> Timecode operator-(N frames) const { return minus(frames); }
  Timecode operator*(const Timecode& other) const;
  template <WholeNumber N> Timecode operator*(N factor) const { return times(factor); }
  // Truncating.
  Timecode operator/(const Timecode& other) const;
  template <WholeNumber N> Timecode operator/(N divisor) const { return divided(divisor); }

  // Equal when rate texts and counts are equal; values at different rates are unordered.
  bool operator==(const Timecode& other) const;
  std::partial_ordering operator<=>(const Timecode& other) const;
  // Text is read as a timecode at this value's rate.
  bool operator==(std::string_view timecode) const;
  std::partial_ordering operator<=>(std::string_view timecode) const;
  bool operator==(const char* timecode) const { return *this == std::string_view(timecode); }
  std::partial_ordering operator<=>(const char* timecode) const {
    return *this <=> std::string_view(timecode);
  }
  // A whole number is compared with the count.
  template <WholeNumber N> bool operator==(N frames) const {
    return frames_ == static_cast<std::int64_t>(frames);
  }
  template <WholeNumber N> std::strong_ordering operator<=>(N frames) const {
    return frames_ <=> static_cast<std::int64_t>(frames);
  }

 private:
  Timecode plus(std::int64_t frames) const;
  Timecode minus(std::int64_t frames) const;
  Timecode times(std::int64_t factor) const;
  Timecode divided(std::int64_t divisor) const;
  Timecode with_frames(std::int64_t frames) const;
  void set_rate(const FrameRate& rate, bool force_non_drop_frame);
  void set_frames(std::int64_t frames);
  std::int64_t tc_to_frames(std::string_view timecode);

  std::string framerate_;
  int int_framerate_ = 1;
  double nominal_rate_ = 1;  // the rate text read as a number
  // Counting constants, fixed by the rate and counting mode.
  int dropped_per_minute_ = 0;
  std::int32_t frames_per_10_minutes_ = 0;
  std::int32_t frames_per_minute_ = 0;
  std::int64_t frames_per_day_ = 0;
  bool drop_frame_ = false;
  bool force_non_drop_frame_ = false;
  bool ms_frame_ = false;
  bool fraction_frame_ = false;
  std::int64_t frames_ = 1;
};

std::ostream& operator<<(std::ostream& out, const FrameRate& rate);
std::ostream& operator<<(std::ostream& out, const Timecode& tc);

// The value at rate fps for a position in seconds: count = seconds x fps
// rounded half to even, at least 1, plus 1 with add_frame (the timecode of the
// frame that contains the time). Raises TimecodeError for a non-finite
// seconds value or a rate that is not above zero.
Timecode sec_to_tc(double seconds, int fps, bool add_frame = false);
Timecode sec_to_tc(double seconds, double fps, bool add_frame = false);

// Seconds from "00:00:00:00" to the timecode, (count - 1) / integer rate,
// rounded to five decimals; fps is rounded to three decimals first.
// Raises TimecodeError for bad text or a rate that is not above zero.
double tc_to_sec(std::string_view timecode, int fps);
double tc_to_sec(std::string_view timecode, double fps);

}  // namespace vantrel
