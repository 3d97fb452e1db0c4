#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/toolkit_ops/transcription_segment.h"

namespace vantrel {

// The lines chosen in a transcription window: line number (from 1) to the
// segment shown on it, in the order the lines were added. Line numbers are
// not renumbered when lines are inserted or removed; the callers that change
// lines adjust or clear the selection themselves.
class TranscriptSelection {
 public:
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  bool contains(int line) const { return segments_.count(line) > 0; }

  // False when the line was already selected (its segment is replaced then).
  bool add(int line, SegmentPtr segment);
  bool remove(int line);
  void clear();

  // Lines in the order they were added.
  const std::vector<int>& lines() const { return order_; }
  std::vector<int> sorted_lines() const;
  SegmentPtr segment(int line) const;
  std::vector<std::pair<int, SegmentPtr>> items() const;
  SegmentList segments() const;
  std::optional<int> first_line() const;

 private:
  std::map<int, SegmentPtr> segments_;
  std::vector<int> order_;
};

namespace transcript_lines {

// A line moved past either end wraps around: below 1 becomes the last line,
// past the last becomes 1. Absent when there are no lines.
std::optional<int> wrap(int line, int line_count);

// Sorted, distinct lines grouped into runs of consecutive numbers (first, last).
std::vector<std::pair<int, int>> runs(std::vector<int> lines);

}  // namespace transcript_lines

}  // namespace vantrel
