// libFuzzer target for the transcription loader. Besides not crashing: a
// transcription saved and loaded again has the hash the save recorded, and
// keeps whether it is a transcription at all.
#include <cstdint>
#include <string>

#include "core/toolkit_ops/transcription.h"
#include "fuzz_support.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const std::string path = fuzz::write_input("f.mov.transcription.json", fuzz::as_text(data, size)).string();

  auto doc = Transcription::create_unregistered(path);
  (void)doc->to_dict();
  auto segments = doc->get_segments();
  for (std::size_t i = 0; i < segments.size() && i < 8; ++i) {
    (void)segments[i]->to_list();
    (void)segments[i]->get_index();
  }
  (void)doc->transcript_segments_to_time_intervals(segments);
  (void)doc->time_intervals_to_transcript_segments(Json::parse(R"([{"start": 0, "end": 10}])"));
  (void)doc->get_all_transcript_groups();
  (void)doc->get_timecode_data();
  (void)doc->generate_new_segment_id();

  SaveOptions options;
  options.force = true;
  options.delay_seconds = 0;
  // Odd-sized inputs also take the backup path.
  options.backup_hours = size % 2;
  auto outcome = doc->save_soon(options);
  if (!outcome.saved()) return 0;
  auto reloaded = Transcription::create_unregistered(path);
  fuzz::check(reloaded->last_hash() == doc->last_hash(), "a saved transcription reloads with the same hash");
  fuzz::check(reloaded->is_transcription_file() == doc->is_transcription_file(), "validity survives a save");
  return 0;
}
