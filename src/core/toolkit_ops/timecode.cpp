/*
 * Converts between frame-rate text, 1-based frame counts and HH:MM:SS:FF timecode text. FrameRate
 * normalises its input text (a ratio such as 30000/1001 becomes "29.97") and derives the integer
 * counting rate, the nominal rate and, for 29.97 and 59.94, the drop-frame constants. Timecode
 * copies those in set_rate and then holds a single frame count, where frame 1 is 00:00:00:00.
 * tc_to_frames turns text into a count, and fields and str turn it back, both accounting for
 * dropped frame numbers. Arithmetic and the seconds helpers build new Timecodes through
 * set_frames, which rejects counts below 1 or at 2^53 and above.
 */
#include "core/toolkit_ops/timecode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <spdlog/fmt/fmt.h>

namespace vantrel {

namespace {

// Counts beyond this cannot come from a real timeline and would overflow the
// field arithmetic.
constexpr std::int64_t kMaxFrames = std::int64_t{1} << 53;

// Strips spaces, tabs, line feeds and carriage returns from both ends; other whitespace is kept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Shortest text that reads back to the same double: 29.97 gives "29.97", and 25.0 gives "25"
// before the suffix below. The checked letters also cover exponent, nan and inf forms.
std::string shortest_text(double value) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  std::string text(buf.data(), end);
  // Keep a float looking like a float ("25.0"), as the rate text of a
  // floating-point rate always has.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

// Accepts only a whole trimmed string as a double. A leading '+' is dropped by hand since
// from_chars rejects it, and any trailing character, as in "25fps", gives absent.
std::optional<double> parse_number(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Rounds exact halves to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. Other values
// round to nearest.
double round_half_even(double x) {
  double r = std::round(x);
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

// Rounds the ratio to two decimals, so 30000/1001 gives "29.97" and 24000/1001 gives "23.98". A
// whole result such as 48/2 is written without a fraction, as "24".
std::string rate_from_ratio(double numerator, double denominator) {
  if (denominator == 0 || !std::isfinite(numerator) || !std::isfinite(denominator))
    throw TimecodeError(fmt::format("Invalid frame rate {}/{}", numerator, denominator));
  double rate = std::round(numerator / denominator * 100.0) / 100.0;
  if (rate == std::trunc(rate) && std::fabs(rate) < 1e15)
    return std::to_string(static_cast<long long>(rate));
  return shortest_text(rate);
}

// Only text with a slash is rewritten; anything else, including "ms" and "frames", is passed on
// trimmed for classify to judge.
std::string rate_from_text(std::string_view text) {
  text = trim(text);
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto numerator = parse_number(text.substr(0, slash));
    auto denominator = parse_number(text.substr(slash + 1));
    if (!numerator || !denominator)
      throw TimecodeError(fmt::format("Invalid frame rate \"{}\"", text));
    return rate_from_ratio(*numerator, *denominator);
  }
  return std::string(text);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The negated test also rejects NaN; the cast truncates toward zero.
std::int64_t checked_count(long double value, const char* what) {
  if (!(std::fabs(value) < static_cast<long double>(kMaxFrames)))
    throw TimecodeError(fmt::format("Frame count out of range in {}", what));
  return static_cast<std::int64_t>(value);
}

// Parses a field of digits only; timecode fields are never signed.
std::optional<std::int64_t> parse_field(std::string_view s) {
  // Nine digits at most keep every field below 10^9, so the sums in tc_to_frames stay far inside
  // 64 bits.
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// A null pointer becomes empty text, which classify rejects.
FrameRate::FrameRate(const char* text) : FrameRate(std::string_view(text ? text : "")) {}
FrameRate::FrameRate(std::string_view text) : text_(rate_from_text(text)) { classify(); }
FrameRate::FrameRate(const std::string& text) : FrameRate(std::string_view(text)) {}
FrameRate::FrameRate(int rate) : text_(std::to_string(rate)) { classify(); }
// Goes through shortest_text, so 25.0 becomes the rate text "25.0" while FrameRate(25) gives "25";
// Timecode compares rates by this text.
FrameRate::FrameRate(double rate) : text_(shortest_text(rate)) { classify(); }
FrameRate::FrameRate(long long numerator, long long denominator)
    : text_(rate_from_ratio(static_cast<double>(numerator), static_cast<double>(denominator))) {
  classify();
}

// Sets the integer rate used to count frames per second and the nominal rate. Any text not named
// below must be a number from 1 to 10000.
void FrameRate::classify() {
  if (text_ == "ms") text_ = "1000";  // one rate text for both spellings, so they compare equal
  auto value = parse_number(text_);
  // Only these two exact texts are drop-frame; they count with 30 or 60 frames per second.
  if (text_ == "29.97" || text_ == "59.94") {
    drop_frame_rate_ = true;
    int_rate_ = text_ == "29.97" ? 30 : 60;
  } else if (starts_with(text_, "23.976") || starts_with(text_, "23.98")) {
    int_rate_ = 24;
  } else if (text_ == "1000") {
    ms_frame_ = true;
    int_rate_ = 1000;
  } else if (text_ == "frames") {
    int_rate_ = 1;
  } else {
    // A rate below one frame per second has no frame field to count with.
    if (!value || !std::isfinite(*value) || *value < 1 || *value > 10000)
      throw TimecodeError(fmt::format("Invalid frame rate \"{}\"", text_));
    // Fractions are cut: 25.5 counts 25 frames per second.
    int_rate_ = static_cast<int>(*value);
  }
  nominal_ = value ? *value : int_rate_;
  if (drop_frame_rate_) {
    // Worked for 29.97: 2 dropped per minute, 17982 frames per ten minutes, 30*60-2 = 1798 per
    // dropped minute and 2589408 per day. For 59.94 these are 4, 35964, 3596 and 5178816.
    dropped_per_minute_ = static_cast<int>(std::lround(nominal_ * 0.066666));
    df_frames_per_10_minutes_ = static_cast<std::int32_t>(std::llround(nominal_ * 60 * 10));
    df_frames_per_minute_ = static_cast<std::int32_t>(std::llround(nominal_) * 60 - dropped_per_minute_);
    df_frames_per_day_ = std::llround(nominal_ * 60 * 60 * 24);
  }
}

Timecode::Timecode(FrameRate rate, bool force_non_drop_frame) {
  set_rate(rate, force_non_drop_frame);
}

Timecode::Timecode(FrameRate rate, std::string_view timecode, bool force_non_drop_frame) {
  set_rate(rate, force_non_drop_frame);
  set_frames(tc_to_frames(timecode));
}

// Keeps the other's frame count, not its running time, so the fields shown can change with the new
// rate.
Timecode::Timecode(FrameRate rate, const Timecode& other, bool force_non_drop_frame) {
  set_rate(rate, force_non_drop_frame);
  set_frames(other.frames_);
}

Timecode Timecode::from_frames(FrameRate rate, std::int64_t frames, bool force_non_drop_frame) {
  Timecode tc(std::move(rate), force_non_drop_frame);
  tc.set_frames(frames);
  return tc;
}

Timecode Timecode::from_seconds(FrameRate rate, double seconds, bool force_non_drop_frame) {
  Timecode tc(std::move(rate), force_non_drop_frame);
  if (seconds == 0) throw TimecodeError("A timecode cannot be made from zero seconds");
  if (!std::isfinite(seconds)) throw TimecodeError(fmt::format("Invalid seconds value {}", seconds));
  // Truncates seconds times the integer rate and uses that as the count itself: 1.0 s at 24 gives
  // frame 24, shown as 00:00:00:23. Less than one frame's worth gives 0 and throws in set_frames.
  tc.set_frames(checked_count(static_cast<long double>(seconds) * tc.int_framerate_, "seconds"));
  return tc;
}

void Timecode::set_rate(const FrameRate& rate, bool force_non_drop_frame) {
  framerate_ = rate.text();
  int_framerate_ = rate.int_rate();
  nominal_rate_ = rate.nominal();
  force_non_drop_frame_ = force_non_drop_frame;
  // Forcing non-drop keeps a drop-frame rate's counting rate but uses the plain constants below,
  // e.g. 18000 frames per ten minutes at 29.97.
  drop_frame_ = rate.drop_frame_rate() && !force_non_drop_frame;
  ms_frame_ = rate.ms_frame();

  if (drop_frame_) {
    dropped_per_minute_ = rate.dropped_per_minute_;
    frames_per_10_minutes_ = rate.df_frames_per_10_minutes_;
    frames_per_minute_ = rate.df_frames_per_minute_;
    frames_per_day_ = rate.df_frames_per_day_;
  } else {
    dropped_per_minute_ = 0;
    frames_per_10_minutes_ = int_framerate_ * 60 * 10;
    frames_per_minute_ = int_framerate_ * 60;
    frames_per_day_ = std::int64_t{int_framerate_} * 60 * 60 * 24;
  }
}

void Timecode::set_frames(std::int64_t frames) {
  // Counts are 1-based, so 1 is the smallest legal value; arithmetic that reaches zero or below
  // throws here.
  if (frames < 1)
    throw TimecodeError(fmt::format("Frame count must be a whole number of at least 1, got {}", frames));
  if (frames >= kMaxFrames) throw TimecodeError(fmt::format("Frame count {} is out of range", frames));
  frames_ = frames;
}

// Needs exactly four fields split by ':', ';' or '.' in any mix. Each field is bare digits, and a
// fifth or missing field throws.
std::int64_t Timecode::tc_to_frames(std::string_view timecode) {
  std::string_view text = trim(timecode);
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  std::size_t dots = 0;
  std::size_t last_separator = std::string_view::npos;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    char c = end ? '\0' : text[i];
    if (!end && c != ':' && c != ';' && c != '.') continue;
    if (count == parts.size()) throw TimecodeError(fmt::format("Invalid timecode \"{}\"", text));
    parts[count++] = text.substr(start, i - start);
    if (!end) {
      if (c == '.') ++dots;
      last_separator = i;
    }
    start = i + 1;
  }
  if (count != parts.size()) throw TimecodeError(fmt::format("Invalid timecode \"{}\"", text));

  std::array<std::int64_t, 4> values{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto v = parse_field(parts[i]);
    if (!v) throw TimecodeError(fmt::format("Invalid timecode \"{}\"", text));
    values[i] = *v;
  }
  auto [hours, minutes, seconds, frames] = values;

  const double nominal = nominal_rate_;
  // With one '.' as the last separator, the last field is a decimal fraction of a second:
  // "00:00:01.5" at 24 gives 0.5*24 = 12 frames. This also marks the object so str writes decimal
  // seconds. At the ms rate '.' is the ordinary delimiter instead.
  if (dots == 1 && !ms_frame_) {
    // Fractional seconds only make sense after the seconds field.
    if (text[last_separator] != '.') throw TimecodeError(fmt::format("Invalid timecode \"{}\"", text));
    fraction_frame_ = true;
    // parse_field already proved the digits, so this is never absent.
    double fraction = *parse_number(std::string("0.") + std::string(parts[3]));
    frames = static_cast<std::int64_t>(round_half_even(fraction * nominal));
  }

  const std::int64_t rate = int_framerate_;
  const std::int64_t dropped = dropped_per_minute_;
  const std::int64_t total_minutes = 60 * hours + minutes;
  // Subtracts the dropped numbers for every minute not divisible by ten, then adds one for the
  // 1-based count. At 29.97 drop-frame, "00:01:00;02" gives 1800+2-2*1+1 = 1801, and "00:10:00;00"
  // gives 18000-2*9+1 = 17983.
  return (3600 * hours + 60 * minutes + seconds) * rate + frames -
         dropped * (total_minutes - total_minutes / 10) + 1;
}

Timecode::Fields Timecode::fields() const {
  // Rates are capped so that a day of frames fits 32 bits, which keeps the
  // divisions below cheap.
  std::int32_t n = static_cast<std::int32_t>((frames_ - 1) % frames_per_day_);
  // Restores the dropped numbers: each full ten minutes adds 9*dropped, and each further minute
  // adds dropped once past the first positions. Frame 1801 at 29.97 has n = 1800, m = 1800 > 2, so
  // n becomes 1800+2*1 = 1802, which reads 00:01:00;02.
  if (drop_frame_) {
    const std::int32_t dropped = dropped_per_minute_;
    const std::int32_t d = n / frames_per_10_minutes_;
    const std::int32_t m = n % frames_per_10_minutes_;
    if (m > dropped)
      n += 9 * dropped * d + dropped * ((m - dropped) / frames_per_minute_);
    else
      n += 9 * dropped * d;
  }

  const std::int32_t rate = int_framerate_;
  // The day wrap above keeps hours below 24, so two digits always hold them in str.
  const std::int32_t whole_seconds = n / rate;
  Fields out;
  out.frames = n - whole_seconds * rate;
  out.seconds = whole_seconds % 60;
  out.minutes = (whole_seconds / 60) % 60;
  out.hours = whole_seconds / 3600;
  return out;
}

// Unlike tc_to_sec, this keeps the 1-based offset: frame 24 at 24 gives 1.0, though it shows
// 00:00:00:23.
double Timecode::seconds() const { return static_cast<double>(frames_) / int_framerate_; }

std::string Timecode::str() const {
  Fields f = fields();
  // Set only by parsing a fractional timecode; writes seconds with three decimals, so 12 frames at
  // 24 after one second gives "00:00:01.500".
  if (fraction_frame_) {
    double fraction = std::round(static_cast<double>(f.frames) / int_framerate_ * 1000.0) / 1000.0;
    return fmt::format("{:02d}:{:02d}:{:06.3f}", f.hours, f.minutes, f.seconds + fraction);
  }
  // Written by hand: this runs for every line of every export.
  const char delimiter = drop_frame_ ? ';' : (ms_frame_ ? '.' : ':');
  std::array<char, 32> buf{};
  char* out = buf.data();
  // Writes value in decimal, left-padded with zeros to width; wider values are not cut.
  auto put = [&out](int value, int width) {
    std::array<char, 12> digits{};
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 10);
    for (int i = n; i < width; ++i) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
  };
  put(f.hours, 2);
  *out++ = ':';
  put(f.minutes, 2);
  *out++ = ':';
  put(f.seconds, 2);
  *out++ = delimiter;
  // The ms rate shows three digits of frames, as in 00:00:01.005.
  put(f.frames, ms_frame_ ? 3 : 2);
  return std::string(buf.data(), out);
}

Timecode Timecode::with_frames(std::int64_t frames) const {
  Timecode tc(*this);
  // Results of arithmetic print in frame form even when the source was parsed from a fractional
  // timecode.
  tc.fraction_frame_ = false;
  tc.set_frames(frames);
  return tc;
}

Timecode Timecode::plus(std::int64_t frames) const {
  std::int64_t sum = 0;
  // Overflow throws; a negative argument that ends below 1 throws in set_frames.
  if (__builtin_add_overflow(frames_, frames, &sum)) throw TimecodeError("Timecode sum out of range");
  return with_frames(sum);
}

Timecode Timecode::minus(std::int64_t frames) const {
  std::int64_t difference = 0;
  // INT64_MIN is refused because llabs cannot negate it.
  if (__builtin_sub_overflow(frames_, frames, &difference) || difference == INT64_MIN)
    throw TimecodeError("Timecode difference out of range");
  if (difference == 0) throw TimecodeError("Subtracting equal timecodes gives no timecode");
  // The absolute difference makes order irrelevant: frame 100 minus 30 and 30 minus 100 both give
  // frame 70.
  return with_frames(std::llabs(difference));
}

Timecode Timecode::times(std::int64_t factor) const {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(frames_, factor, &product)) throw TimecodeError("Timecode product out of range");
  return with_frames(product);
}

Timecode Timecode::divided(std::int64_t divisor) const {
  if (divisor == 0) throw TimecodeError("Timecode division by zero");
  // Integer division truncates, so frame 3 divided by 4 gives 0 and throws in set_frames, as does
  // a negative divisor.
  return with_frames(frames_ / divisor);
}

// Each operator uses the other's raw count and keeps this rate. Counts are 1-based, so 00:00:00:01
// (frame 2) plus 00:00:00:01 gives frame 4, shown 00:00:00:03.
Timecode Timecode::operator+(const Timecode& other) const { return plus(other.frames_); }
Timecode Timecode::operator-(const Timecode& other) const { return minus(other.frames_); }
Timecode Timecode::operator*(const Timecode& other) const { return times(other.frames_); }
Timecode Timecode::operator/(const Timecode& other) const { return divided(other.frames_); }

bool Timecode::operator==(const Timecode& other) const {
  // The force flag and fractional display are not compared.
  return framerate_ == other.framerate_ && frames_ == other.frames_;
}

std::partial_ordering Timecode::operator<=>(const Timecode& other) const {
  // Timecodes with different rate texts are neither less, equal nor greater.
  if (framerate_ != other.framerate_) return std::partial_ordering::unordered;
  return frames_ <=> other.frames_;
}

bool Timecode::operator==(std::string_view timecode) const {
  // The text is read at this timecode's rate and force flag before comparing.
  return *this == Timecode(FrameRate(framerate_), timecode, force_non_drop_frame_);
}

std::partial_ordering Timecode::operator<=>(std::string_view timecode) const {
  return *this <=> Timecode(FrameRate(framerate_), timecode, force_non_drop_frame_);
}

std::ostream& operator<<(std::ostream& out, const FrameRate& rate) { return out << rate.text(); }
std::ostream& operator<<(std::ostream& out, const Timecode& tc) { return out << tc.str(); }

namespace {

void check_conversion_rate(double fps) {
  if (!std::isfinite(fps) || fps <= 0)
    throw TimecodeError(fmt::format("fps must be a number greater than zero, got {}", fps));
}

Timecode seconds_to_timecode(double seconds, double fps, const FrameRate& rate, bool add_frame) {
  if (!std::isfinite(seconds))
    throw TimecodeError(fmt::format("seconds must be a finite floating-point number, got {}", seconds));
  check_conversion_rate(fps);
  // Frames come from seconds times the given fps, rounded half to even, while the result counts at
  // FrameRate(fps).
  long double count = round_half_even(seconds * fps);
  std::int64_t frames = checked_count(count, "sec_to_tc");
  // Zero and negative seconds clamp to the first frame, 00:00:00:00. add_frame then moves one on:
  // 1.0 s at 24 is frame 24, or 25 with add_frame, shown 00:00:01:00.
  if (frames <= 0) frames = 1;
  if (add_frame) ++frames;
  return Timecode::from_frames(rate, frames);
}

double timecode_to_seconds(std::string_view timecode, double fps, const FrameRate& rate) {
  check_conversion_rate(fps);
  Timecode tc(rate, timecode);
  // fps is only checked; the division uses the rate's integer counting rate and drops the 1-based
  // offset. "00:00:01:00" at 24 is frame 25, so (25-1)/24 = 1.0, and drop-frame text divides by 30
  // or 60.
  double seconds = static_cast<double>(tc.frames() - 1) / tc.int_framerate();
  return std::round(seconds * 1e5) / 1e5;
}

}  // namespace

Timecode sec_to_tc(double seconds, int fps, bool add_frame) {
  // FrameRate(int) gives plain whole rates, so 30 here is never drop-frame.
  return seconds_to_timecode(seconds, fps, FrameRate(fps), add_frame);
}

Timecode sec_to_tc(double seconds, double fps, bool add_frame) {
  // A double rate keeps its text, so 29.97 counts drop-frame and 24.0 gives the rate text "24.0".
  return seconds_to_timecode(seconds, fps, FrameRate(fps), add_frame);
}

double tc_to_sec(std::string_view timecode, int fps) {
  return timecode_to_seconds(timecode, fps, FrameRate(fps));
}

double tc_to_sec(std::string_view timecode, double fps) {
  check_conversion_rate(fps);
  // Three decimals turn 30000/1001 as a double into 29.97, which FrameRate reads as drop-frame;
  // 23.976023... becomes 23.976, counted at 24.
  double rounded = std::round(fps * 1000.0) / 1000.0;
  return timecode_to_seconds(timecode, rounded, FrameRate(rounded));
}

}  // namespace vantrel
