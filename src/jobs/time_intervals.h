#pragma once

// Time intervals in seconds ([start, end] pairs) and the cutting of a file's
// samples into the stretches the transcription job decodes.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/text_utils.h"  // intervals_from_json

namespace vantrel {

using TimeInterval = std::pair<double, double>;
using TimeIntervals = std::vector<TimeInterval>;

// One stretch of a file: its place in the file and its 16 kHz mono samples
// (a view into the whole file's samples).
struct AudioSegment {
  double start = 0.0;
  double end = 0.0;
  std::span<const float> samples;
};

Json intervals_to_json(const TimeIntervals& intervals);
// "start-end, start-end" for log lines.
std::string intervals_text(const TimeIntervals& intervals);

// Speech stretches as the job uses them: joined across gaps of up to 3 s,
// and starting the file when the first one starts within its first second.
TimeIntervals speech_intervals(TimeIntervals stretches);

// Sorted by start; intervals closer than min_gap seconds (overlaps count as
// negative gaps) are joined.
TimeIntervals combine_intervals(TimeIntervals intervals, double min_gap);

// The intersections of each interval of the first list with each of the
// second, in the order of the first, then of the second. Without a first
// list, the second.
TimeIntervals combine_overlapping_intervals(const std::optional<TimeIntervals>& intervals,
                                            const TimeIntervals& additional);

// Joins touching intervals, keeps them within the audio and cuts the samples
// at whole sample offsets. Returns the stretches and the intervals used.
std::pair<std::vector<AudioSegment>, TimeIntervals> split_audio_by_intervals(std::span<const float> samples,
                                                                             TimeIntervals intervals,
                                                                             int sample_rate = 16000);

// The same after cutting the excluded stretches out of the intervals.
std::pair<std::vector<AudioSegment>, TimeIntervals> exclude_segments_by_intervals(
    std::span<const float> samples, const TimeIntervals& intervals, TimeIntervals excluded,
    int sample_rate = 16000);

}  // namespace vantrel
