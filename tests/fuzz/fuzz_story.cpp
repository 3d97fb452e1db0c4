// libFuzzer target for the story reader: the input is read as a story file,
// walked, saved and read again.
#include <cstdint>
#include <string>

#include "core/toolkit_ops/story.h"
#include "fuzz_support.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const auto path = fuzz::write_input("f.sts", fuzz::as_text(data, size));
  auto story = Story::open(path.string());
  (void)story->to_dict();
  (void)story->get_timecode_data();
  (void)story->is_story_file();
  for (const auto& line : story->get_lines()) {
    (void)line->to_dict();
    (void)line->get_index();
    (void)line->source_fps();
    (void)line->is_note();
  }
  if (!story->is_story_file()) return 0;
  SaveOptions options;
  options.force = true;
  options.delay_seconds = 0;
  // Odd-sized inputs also take the backup path.
  options.backup_hours = size % 2;
  if (story->save_soon(options).saved()) {
    const Json saved = story->to_dict();
    story->reload_from_file();
    fuzz::check(story->to_dict() == saved, "a saved story reads back the same");
  }
  return 0;
}
