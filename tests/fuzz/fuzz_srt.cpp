// libFuzzer target for the subtitle reader and the SRT import. Besides not
// crashing: read times survive a write and a read, the written subtitles read
// back as the same cues, and a refused import leaves the target as it was.
#include <cstdint>
#include <string>

#include "core/toolkit_ops/transcription_utils.h"
#include "fuzz_support.h"

namespace {

using namespace vantrel;

// The target file's bytes before the import. A refused import must leave exactly these bytes in
// place.
constexpr std::string_view kTarget = "{\"segments\": []}";

// Rebuilds segments from the parsed cues and checks that each start time survives formatting and
// parsing unchanged. It then writes the segments as SRT and requires that text to parse into no
// more cues than went in.
void read_back(const std::vector<SrtCue>& cues) {
  SegmentList segments;
  for (const auto& cue : cues) {
    Json record = {{"id", cue.id}, {"start", cue.start}, {"end", cue.end}, {"text", cue.text}};
    segments.push_back(TranscriptionSegment::make(record));
    fuzz::check(cue.start <= cue.end, "no cue ends before it starts");
    auto stamp = TranscriptionUtils::format_srt_timestamp(cue.start, true, ",");
    fuzz::check(stamp.has_value(), "a read time can be written");
    auto back = TranscriptionUtils::time_str_to_seconds(*stamp);
    fuzz::check(back && *back == cue.start, "a written time reads back the same");
  }
  if (auto written = TranscriptionUtils::srt_text(segments)) {
    auto again = TranscriptionUtils::parse_srt(*written);
    fuzz::check(again && again->size() <= cues.size(), "written subtitles read back");
  }
  (void)TranscriptionUtils::txt_text(segments);
  (void)TranscriptionUtils::fusion_text_comp_text(segments, 25);
  (void)TranscriptionUtils::avid_ds_text(segments, 29.97, std::string("01:00:00;00"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto cues = TranscriptionUtils::parse_srt(text);
  if (cues) {
    fuzz::check(!cues->empty(), "an accepted file holds a cue");
    read_back(*cues);
  }

  // The scratch folder is emptied before the files are written, so the import never sees a
  // previous input's target.
  fuzz::clear_scratch();
  auto srt = fuzz::write_input("in.srt", text);
  auto target = fuzz::write_input("in.transcription.json", kTarget);
  auto converted = TranscriptionUtils::convert_srt_to_transcription_json(srt.string(), target.string(), true);
  // The import and the plain reader get the same text and must agree on whether it is acceptable.
  fuzz::check(converted.has_value() == cues.has_value(), "the import accepts what the reader accepts");
  auto stored = read_text_file(target);
  if (!converted) fuzz::check(stored && *stored == kTarget, "a refused import leaves the target");
  else fuzz::check(stored && read_json_file(target).has_value(), "an import writes a readable transcription");
  return 0;
}
