/*
 * Builds the two kinds of story line the export tests use: a transcript line with source times,
 * media, fps and start timecode, and a free text line.
 */
#pragma once

// Story lines for the export tests: a transcript line with its source, and a
// free text line.

#include <memory>
#include <string>

#include "core/json.h"
#include "core/toolkit_ops/story.h"

namespace vantrel::test {

// Every argument except the times has a default, so most tests give only start and end. fps is a
// Json value, so a test can pass nullptr to give a line no usable timecode.
inline StoryLinePtr seg(double start, double end, const std::string& media = "/m/A001.mov", const Json& fps = "24",
                        const std::string& start_tc = "01:00:00:00",
                        const std::string& text = "Some words said here today") {
  return std::make_shared<StoryLine>(Json{{"text", text},
                                          {"type", "transcription_segment"},
                                          {"source_start", start},
                                          {"source_end", end},
                                          {"source_file_path", media},
                                          {"source_fps", fps},
                                          {"source_start_tc", start_tc}});
}

inline StoryLinePtr text_line(const std::string& text) {
  return std::make_shared<StoryLine>(Json{{"text", text}, {"type", "text"}});
}

}  // namespace vantrel::test
