/*
 * Interval helpers for the transcription job. Lists of [start, end] seconds are sorted and merged,
 * intersected with requested ranges or cut around excluded ranges, and finally mapped onto sample
 * offsets to give views into one decoded file. Both cutting paths end in split_audio_by_intervals,
 * so each of them merges touching intervals and drops those outside the audio. Lists that get
 * sorted are taken by value, so the caller's copy is left alone.
 */
#include "jobs/time_intervals.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/logger.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel {

namespace {

// Only starts are compared; the sort is stable, so intervals with the same start keep their order.
void sort_by_start(TimeIntervals& intervals) {
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const TimeInterval& a, const TimeInterval& b) { return a.first < b.first; });
}

// fmt's default format gives the shortest text that reads back as the same double.
std::string number_text(double value) {
  std::string text = fmt::format("{}", value);
  return text;
}

}  // namespace

Json intervals_to_json(const TimeIntervals& intervals) {
  Json out = Json::array();
  for (const auto& [start, end] : intervals) out.push_back(Json::array({start, end}));
  return out;
}

std::string intervals_text(const TimeIntervals& intervals) {
  std::string out;
  for (const auto& [start, end] : intervals) {
    if (!out.empty()) out += ", ";
    out += number_text(start) + "-" + number_text(end);
  }
  return out;
}

// Sweeps the sorted list and grows the current interval while the next one starts no later than
// min_gap after its end. Example with min_gap 0.5: (0,2),(2.4,3),(5,6) gives (0,3),(5,6). Thanks
// to the max, an interval lying inside the current one leaves it as it is. Empty input gives an
// empty list.
TimeIntervals combine_intervals(TimeIntervals intervals, double min_gap) {
  TimeIntervals out;
  if (intervals.empty()) return out;
  sort_by_start(intervals);
  TimeInterval current = intervals.front();
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    const auto& next = intervals[i];
    if (next.first - current.second <= min_gap) {
      current.second = std::max(current.second, next.second);
    } else {
      out.push_back(current);
      current = next;
    }
  }
  out.push_back(current);
  return out;
}

TimeIntervals speech_intervals(TimeIntervals stretches) {
  TimeIntervals out = combine_intervals(std::move(stretches), 3.0);
  // Example: (0.4,2) and (4.5,6) are 2.5 s apart, so they join to (0.4,6), and the start under one
  // second then becomes 0.
  if (!out.empty() && out.front().first > 0 && out.front().first < 1) out.front().first = 0;
  return out;
}

TimeIntervals combine_overlapping_intervals(const std::optional<TimeIntervals>& intervals,
                                            const TimeIntervals& additional) {
  // Touching intervals count as overlapping and give zero-length results: (0,5) with (5,8) gives
  // (5,5), while (0,10) with (5,15) gives (5,10).
  if (!intervals) return additional;
  TimeIntervals out;
  for (const auto& a : *intervals)
    for (const auto& b : additional)
      if (b.first <= a.second && b.second >= a.first)
        out.emplace_back(std::max(a.first, b.first), std::min(a.second, b.second));
  return out;
}

std::pair<std::vector<AudioSegment>, TimeIntervals> split_audio_by_intervals(std::span<const float> samples,
                                                                             TimeIntervals intervals,
                                                                             int sample_rate) {
  const double duration = static_cast<double>(samples.size()) / sample_rate;
  TimeIntervals used;
  std::vector<AudioSegment> segments;
  for (auto [start, end] : combine_intervals(std::move(intervals), 0.0)) {
    // Stretches past the end of the audio would only skew the progress.
    start = std::clamp(start, 0.0, duration);
    end = std::clamp(end, 0.0, duration);
    if (end <= start) continue;
    // Times are truncated to sample offsets. At 16000 Hz, 1.25 s to 2.5 s becomes samples 20000 to
    // 40000. The returned intervals keep the clamped seconds, not the rounded offsets.
    const auto first = static_cast<std::size_t>(start * sample_rate);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(end * sample_rate));
    if (last <= first) continue;
    segments.push_back({start, end, samples.subspan(first, last - first)});
    used.emplace_back(start, end);
  }
  return {std::move(segments), std::move(used)};
}

std::pair<std::vector<AudioSegment>, TimeIntervals> exclude_segments_by_intervals(
    std::span<const float> samples, const TimeIntervals& intervals, TimeIntervals excluded, int sample_rate) {
  sort_by_start(excluded);
  TimeIntervals kept;
  // Each interval is cut by every excluded range in turn. For example, (0,10) minus (2,3) and
  // (5,6) gives (0,2),(3,5),(6,10). An excluded range that covers a whole piece removes it.
  for (const auto& interval : intervals) {
    TimeIntervals pieces{interval};
    for (const auto& [ex_start, ex_end] : excluded) {
      TimeIntervals next;
      for (const auto& [start, end] : pieces) {
        if (ex_end <= start || ex_start >= end) {
          next.emplace_back(start, end);
          continue;
        }
        if (ex_start > start) next.emplace_back(start, ex_start);
        if (ex_end < end) next.emplace_back(ex_end, end);
      }
      pieces = std::move(next);
    }
    kept.insert(kept.end(), pieces.begin(), pieces.end());
  }
  return split_audio_by_intervals(samples, std::move(kept), sample_rate);
}

}  // namespace vantrel
