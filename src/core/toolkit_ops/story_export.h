#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/story.h"

namespace vantrel {

// One element of an export: a clip of a source, or a marker from a note.
struct StoryExportEntry {
  bool is_marker = false;
  std::string marker;  // note text followed by " |M: Note| D:1"
  std::string note;    // the note text alone
  double source_start_sec = 0, source_end_sec = 0, duration_sec = 0;
  std::string file_name;  // clip name
  std::string source_media_start_tc;
  std::string media_file_path;
  double source_fps = 0;
};

struct PreparedStoryExport {
  std::vector<StoryExportEntry> entries;
  std::vector<std::string> media_paths;  // distinct, in first-use order
  double total_seconds = 0;
};

struct StoryExportOptions {
  Json edit_fps = 24;                       // the edit timeline's frame rate
  std::optional<std::string> edit_start_tc;  // 00:00:00:00 when absent
  bool use_timelines = false;               // clips named after their transcription's timeline
  bool export_blocks = true;                // lines that continue each other become one clip
  bool export_notes = true;                 // notes become markers (EDL only)
  int join_gaps = 0;                        // frames; 0: gaps are never joined
  // Media duration in seconds; the media prober by default.
  std::function<std::optional<double>(const std::string& path)> media_duration;
};

namespace StoryUtils {

// Each line's text and a line feed; false when there are no lines or the file cannot be written.
bool write_txt(const std::vector<StoryLinePtr>& lines, const std::string& path);
// A Fountain screenplay: the story name as title, text lines such as "INT.
// HOUSE - DAY" as scene headings, a text line "Name:" (or one in capitals)
// right before transcript lines as the character speaking them, other lines
// as action, notes as notes. False when there are no lines or the file
// cannot be written.
bool write_fountain(const std::vector<StoryLinePtr>& lines, const std::string& path,
                    const std::string& title = {});
// Absent when there are no lines.
std::optional<PreparedStoryExport> prepare_export(const std::vector<StoryLinePtr>& lines, bool use_timelines,
                                                  bool export_blocks = true, bool export_notes = true,
                                                  bool add_media_paths = true, int join_gaps = 0);
// The written file, or absent when nothing could be exported or written.
// CMX 3600: every timecode at the list's rate (sources at other rates are
// placed by time), out points exclusive, notes as "* LOC:" comments of the
// event they fall in, ASCII text, event numbers 001-999 and then 001 again.
std::optional<std::string> write_edl(const std::string& story_name, const std::vector<StoryLinePtr>& lines,
                                     const std::string& edl_path, const StoryExportOptions& options = {});
// xmeml 5: NTSC rates as timebase 24/30/60 with the NTSC flag, exclusive out
// points, media as percent-encoded absolute file URLs; notes are not written.
std::optional<std::string> write_fcp7xml(const std::string& story_name, const std::vector<StoryLinePtr>& lines,
                                         const std::string& xml_path, const StoryExportOptions& options = {});

}  // namespace StoryUtils

}  // namespace vantrel
