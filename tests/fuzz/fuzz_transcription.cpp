// libFuzzer target for the subtitle reader and the transcription loader.
// The first byte picks the reader; the rest is the file.
// A fourth mode compares the JSON reader with nlohmann's. Besides not crashing,
// it checks two properties: subtitle times survive a write and a read, and a
// transcription saved and loaded again has the hash the save recorded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/canonical_json.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;

fs::path g_dir;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

void fuzz_srt(std::string_view text) {
  auto cues = TranscriptionUtils::parse_srt(text);
  if (!cues) return;
  SegmentList segments;
  for (const auto& cue : *cues) {
    Json record = {{"id", cue.id}, {"start", cue.start}, {"end", cue.end}, {"text", cue.text}};
    segments.push_back(TranscriptionSegment::make(record));
    if (cue.start < 99 * 3600.0) {
      auto stamp = TranscriptionUtils::format_srt_timestamp(cue.start, true, ",");
      check(stamp.has_value(), "a read time can be written");
      auto back = TranscriptionUtils::time_str_to_seconds(*stamp);
      check(back && *back == cue.start, "a written time reads back the same");
    }
  }
  (void)TranscriptionUtils::srt_text(segments);
  (void)TranscriptionUtils::txt_text(segments);
  (void)TranscriptionUtils::fusion_text_comp_text(segments, 25);
  (void)TranscriptionUtils::avid_ds_text(segments, 29.97, std::string("01:00:00;00"));
}

void fuzz_loader(std::string_view text, bool backup) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(g_dir, ec)) fs::remove_all(entry.path(), ec);
  const std::string path = (g_dir / "f.mov.transcription.json").string();
  if (!write_file_atomic(path, std::string(text))) return;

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
  options.backup_hours = backup ? 1 : 0;
  auto outcome = doc->save_soon(options);
  if (!outcome.saved()) return;
  auto reloaded = Transcription::create_unregistered(path);
  check(reloaded->last_hash() == doc->last_hash(), "a saved transcription reloads with the same hash");
  check(reloaded->is_transcription_file() == doc->is_transcription_file(), "validity survives a save");
}

// The document reader must accept and refuse what nlohmann's parser does, and
// read the same values.
void fuzz_json_reader(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || json_nesting_depth(text) > 200) return;
  // nlohmann stops reading at a NUL byte; ours refuses the byte, so it is given the text before it.
  auto ours = parse_json_text(text.substr(0, text.find('\0')));
  Json theirs = Json::parse(text.begin(), text.end(), nullptr, false);
  check(ours.has_value() == !theirs.is_discarded(), "the JSON reader accepts what nlohmann accepts");
  if (ours) {
    check(*ours == theirs, "the JSON reader reads the same values");
    check(dump_canonical_json(*ours) == dump_canonical_json(theirs), "the JSON reader keeps number types");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::get().set_level(spdlog::level::off);
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  g_dir = base / ("vantrel_fuzz_" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: fuzz_srt(text); break;
    case 1: fuzz_loader(text, false); break;
    case 2: fuzz_loader(text, true); break;
    default: fuzz_json_reader(text); break;
  }
  return 0;
}
