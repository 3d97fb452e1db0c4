/*
 * Keeps the two views of TranscriptSelection in step: segments_ maps line to segment, so walking
 * it yields lines in ascending order, while order_ records the order in which lines were added.
 * add and remove change both together, so every line in order_ has exactly one entry in the map;
 * items and segments rely on this when they call at(). Also holds the transcript_lines helpers
 * that wrap a line past either end and group lines into runs.
 */
#include "ui/transcription_selection.h"

#include <algorithm>

namespace vantrel {

bool TranscriptSelection::add(int line, SegmentPtr segment) {
  // insert_or_assign replaces the segment of a line already selected, but only a new line is
  // appended to order_, so a line keeps the place it first had in the added order.
  auto [it, inserted] = segments_.insert_or_assign(line, std::move(segment));
  if (inserted) order_.push_back(line);
  return inserted;
}

bool TranscriptSelection::remove(int line) {
  if (!segments_.erase(line)) return false;
  // The find cannot come back at end(): the line was just erased from the map, and each line in
  // the map is also in order_.
  order_.erase(std::find(order_.begin(), order_.end(), line));
  return true;
}

void TranscriptSelection::clear() {
  segments_.clear();
  order_.clear();
}

std::vector<int> TranscriptSelection::sorted_lines() const {
  std::vector<int> out;
  out.reserve(segments_.size());
  for (const auto& [line, segment] : segments_) out.push_back(line);
  return out;
}

SegmentPtr TranscriptSelection::segment(int line) const {
  auto it = segments_.find(line);
  return it == segments_.end() ? nullptr : it->second;
}

std::vector<std::pair<int, SegmentPtr>> TranscriptSelection::items() const {
  std::vector<std::pair<int, SegmentPtr>> out;
  out.reserve(order_.size());
  // at() cannot throw here, because each line in order_ has an entry in segments_.
  for (int line : order_) out.emplace_back(line, segments_.at(line));
  return out;
}

SegmentList TranscriptSelection::segments() const {
  SegmentList out;
  out.reserve(order_.size());
  for (int line : order_) out.push_back(segments_.at(line));
  return out;
}

std::optional<int> TranscriptSelection::first_line() const {
  if (segments_.empty()) return std::nullopt;
  // The map is ordered, so this is the lowest selected line, not the one added first.
  return segments_.begin()->first;
}

namespace transcript_lines {

std::optional<int> wrap(int line, int line_count) {
  if (line_count <= 0) return std::nullopt;
  if (line < 1) return line_count;
  if (line > line_count) return 1;
  return line;
}

std::vector<std::pair<int, int>> runs(std::vector<int> lines) {
  std::sort(lines.begin(), lines.end());
  // unique only removes neighbouring repeats, so it has to follow the sort.
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::vector<std::pair<int, int>> out;
  for (int line : lines) {
    // A line one past the end of the current run extends it; any other line starts a new run. For
    // example {5, 1, 2, 3, 5, 7} sorts to {1, 2, 3, 5, 7} and gives (1,3), (5,5), (7,7).
    if (!out.empty() && out.back().second + 1 == line)
      out.back().second = line;
    else
      out.emplace_back(line, line);
  }
  return out;
}

}  // namespace transcript_lines

}  // namespace vantrel
