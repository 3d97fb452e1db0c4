// Seconds/timecode conversions of TranscriptionUtils, kept apart from the
// file formats so that code using only the formats does not pull in Timecode.
#include <cmath>

#include "core/logger.h"
#include "core/toolkit_ops/media.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/timecode_json.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel {

namespace {

// Returned for zero seconds when no start is given. A start equal to this text is treated as no
// start, and media without a timecode track start here.
constexpr const char* kZeroTimecode = "00:00:00:00";
// The frame count from seconds may not pass this bound in either direction. The check runs before
// the frames are added to the base timecode.
constexpr std::int64_t kMaxFrames = 1'000'000'000'000;

// The rate as the caller gave it: text stays text, whole numbers stay whole.
FrameRate frame_rate_of(const Json& fps, double number) {
  // Text rates go to FrameRate as text, so a rate such as "23.976" is not first turned into a
  // double.
  if (fps.is_string()) return FrameRate(fps.get<std::string>());
  // positive_rate has already run, so the value is at most 10000 and the cast to int keeps it (25
  // gives FrameRate(25)).
  if (fps.is_number_integer() || fps.is_number_unsigned()) return FrameRate(static_cast<int>(fps.get<long long>()));
  // Fractional numbers such as 29.97 use the double that positive_rate returned.
  return FrameRate(number);
}

// Absent when fps does not read as a number, or when it is zero, negative or above 10000. Both
// conversions call this before they build a FrameRate.
std::optional<double> positive_rate(const Json& fps) {
  // No timeline runs faster than the millisecond rate; larger values are typos.
  auto number = json_to_number(fps);
  if (!number || *number <= 0 || *number > 10000) return std::nullopt;
  return number;
}

}  // namespace

// Every failure, including a bad rate or non-finite seconds, is thrown and caught below, logged
// only at debug level and returned as absent. The rate is checked before the seconds.
std::optional<TimecodeData> TranscriptionUtils::seconds_to_timecode_data(double seconds, const Json& fps,
                                                                         const std::optional<std::string>& start_tc) {
  try {
    auto rate = positive_rate(fps);
    if (!rate) throw std::invalid_argument(dump_json_short(fps) + " is not a usable frame rate");
    if (!std::isfinite(seconds)) throw std::invalid_argument("seconds value is not finite");
    const bool has_start = start_tc && !start_tc->empty();
    TimecodeData out{.seconds = seconds, .fps = fps, .start_tc = start_tc};
    // At zero seconds the start text is returned without being parsed: start "01:00:00:00" gives
    // "01:00:00:00" at any valid rate.
    if (seconds == 0) {
      out.timecode = has_start ? *start_tc : kZeroTimecode;
      return out;
    }
    // Unlike timecode_to_seconds_data, this builds the rate from the double and not from the JSON
    // kind.
    FrameRate frame_rate(*rate);
    // Far beyond a day of frames at any rate: refuse rather than overflow counts.
    auto frames = round_to_int64(seconds * *rate);
    if (!frames || *frames > kMaxFrames || *frames < -kMaxFrames)
      throw std::invalid_argument("seconds value out of range");
    Timecode base = has_start && *start_tc != kZeroTimecode ? Timecode(frame_rate, *start_tc) : Timecode(frame_rate);
    // The rounded frames are added to the start timecode. For example, 1.5 s at 24 fps adds 36
    // frames.
    out.timecode = (base + *frames).str();
    return out;
  } catch (const std::exception& e) {
    QLOG_DEBUG("Cannot convert seconds to timecode - something went wrong: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> TranscriptionUtils::seconds_to_timecode(double seconds, const Json& fps,
                                                                   const std::optional<std::string>& start_tc) {
  auto data = seconds_to_timecode_data(seconds, fps, start_tc);
  if (!data) return std::nullopt;
  return data->timecode;
}

std::optional<TimecodeData> TranscriptionUtils::timecode_to_seconds_data(const std::string& timecode,
                                                                         const Json& fps,
                                                                         const std::optional<std::string>& start_tc) {
  // The rate is checked outside the try, so a bad rate is logged as an error of its own before any
  // parsing.
  auto rate = positive_rate(fps);
  if (!rate) {
    QLOG_ERROR("Cannot convert timecode to seconds - something went wrong: {} is not a usable frame rate",
               dump_json_short(fps));
    return std::nullopt;
  }
  try {
    FrameRate frame_rate = frame_rate_of(fps, *rate);
    const bool has_start = start_tc && !start_tc->empty();
    std::optional<Timecode> value;
    std::optional<Timecode> start;
    // Only parse failures of the value or the start become a warning; any other exception reaches
    // the outer handler as an error.
    try {
      value.emplace(frame_rate, timecode);
      if (has_start) start.emplace(frame_rate, *start_tc);
    } catch (const TimecodeError&) {
      QLOG_WARNING("Cannot convert timecode to seconds - invalid timecode");
      return std::nullopt;
    }
    TimecodeData out{.timecode = timecode, .fps = fps, .start_tc = start_tc};
    // Frames are counted with their sign: a timecode before the timeline start
    // lies before the source, and equal timecodes are zero seconds apart.
    std::int64_t origin = start ? start->frames() : 1;
    // The division uses the double rate. For example, at 25 fps a value 50 frames after the start
    // gives 2.0 s, and 25 frames before it gives -1.0 s.
    out.seconds = static_cast<double>(value->frames() - origin) / *rate;
    return out;
  } catch (const std::exception& e) {
    QLOG_ERROR("Cannot convert timecode to seconds - something went wrong: {}", e.what());
    return std::nullopt;
  }
}

std::optional<double> TranscriptionUtils::timecode_to_seconds(const std::string& timecode, const Json& fps,
                                                              const std::optional<std::string>& start_tc) {
  auto data = timecode_to_seconds_data(timecode, fps, start_tc);
  if (!data) return std::nullopt;
  return data->seconds;
}

std::optional<std::pair<Json, std::string>> TranscriptionUtils::media_timecode_data(const std::string& media_path) {
  // An empty path returns absent without probing the media.
  if (media_path.empty()) return std::nullopt;
  const MediaTimecode probed = MediaItem::get_timecode(media_path);
  if (!probed.fps) return std::nullopt;
  std::string start = kZeroTimecode;
  if (probed.start_tc) {
    try {
      // Parsing and printing the probed start brings it into Timecode's text form. If that fails,
      // the start stays 00:00:00:00 and only a warning is logged.
      start = Timecode(frame_rate_from_json(*probed.fps), *probed.start_tc).str();
    } catch (const std::exception& e) {
      QLOG_WARNING("The timecode {} of {} does not read at {} fps: {}", *probed.start_tc, media_path,
                   probed.fps->dump(), e.what());
    }
  }
  return std::pair<Json, std::string>{*probed.fps, start};
}

}  // namespace vantrel
