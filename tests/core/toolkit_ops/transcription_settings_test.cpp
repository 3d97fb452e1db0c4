/*
 * Checks how TranscriptionSettings reads stored settings records, writes them back, fills absent
 * fields with defaults, turns text into numbers and handles wrongly typed values. Each test builds
 * records as Json and passes them through from_json, often back through to_json. The result is
 * compared key by key with the input or with a default-constructed instance. A LogCapture is held
 * for one case at a time so that warnings can be checked per record.
 */
#include "core/toolkit_ops/transcription_settings.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace vantrel {
namespace {

using test::LogCapture;

// Same keys, and each value with the same dump: 1 and 1.0 are different kinds on disk.
void expect_same_record(const Json& out, const Json& in, const std::string& label) {
  // Sizes are compared first so that an extra key in the output still fails, even though the loop
  // below walks only the input's keys.
  EXPECT_EQ(out.size(), in.size()) << label << "\n" << out.dump() << "\n" << in.dump();
  for (const auto& [key, value] : in.items()) {
    // ASSERT ends this helper at the first missing key, so out[key] below is read only for keys
    // that out holds.
    ASSERT_TRUE(out.contains(key)) << label << ": " << key;
    EXPECT_EQ(out[key].dump(), value.dump()) << label << ": " << key;
  }
}

// What the ingest form stores with the stored defaults.
Json form_defaults() {
  // Each of these kinds must survive a round trip as given: null for unset names and paths, empty
  // strings for blank limits, true in place of interval lists, and a nested whisper_options
  // object.
  return {{"timeline_name", nullptr},
          {"project_name", nullptr},
          {"transcription_file_path", nullptr},
          {"retranscribe", false},
          {"model_name", "medium"},
          {"device", "auto"},
          {"pre_detect_speech", false},
          {"transcription_speaker_detection", true},
          {"transcription_speaker_detection_threshold", 0.3},
          {"max_chars_per_segment", ""},
          {"split_on_punctuation_marks", true},
          {"prevent_short_gaps", ""},
          {"time_intervals", true},
          {"excluded_time_intervals", true},
          {"keep_whisper_debug_info", false},
          {"whisper_options", {{"language", ""}, {"initial_prompt", ""}, {"word_timestamps", false}}},
          {"transcription_group_questions", false}};
}

// Each case is read into settings and written back. The output must match the input key for key,
// and no warning may be logged.
TEST(TranscriptionSettings, StoredRecordsReadBackToTheSameFields) {
  Json filled = form_defaults();
  filled["timeline_name"] = "Edit 3";
  filled["project_name"] = "Feature";
  filled["transcription_file_path"] = "/t/a.transcription.json";
  filled["retranscribe"] = true;
  // 1.0 rather than 1 checks that a whole-number threshold keeps its decimal form on disk.
  filled["transcription_speaker_detection_threshold"] = 1.0;
  // The record swaps the character limit for a word limit, and the round trip must not add the
  // other key back.
  filled.erase("max_chars_per_segment");
  filled["max_words_per_segment"] = "12";
  filled["prevent_short_gaps"] = "0.25";
  // Interval pairs mix integer and fractional bounds, and the dump comparison needs 0 to stay 0
  // and 10.5 to stay 10.5.
  filled["time_intervals"] = Json::array({Json::array({0, 10.5}), Json::array({20, 30})});
  filled["excluded_time_intervals"] = Json::array({Json::array({3, 4})});
  filled["keep_whisper_debug_info"] = true;
  // whisper_options carries keys beyond the form's three, a negative number among them, and all of
  // them must be kept.
  filled["whisper_options"] = {{"language", "en"},           {"initial_prompt", "Names: Ana."},
                               {"word_timestamps", true},    {"beam_size", 5},
                               {"best_of", 3},               {"temperature", 0.2},
                               {"compression_ratio_threshold", 2.4}, {"logprob_threshold", -1.0},
                               {"no_speech_threshold", 0.6}, {"prompt", "x"},
                               {"hallucination_silence_threshold", 2.0}};
  filled["transcription_group_questions"] = true;

  // This is a record as other callers store it: no threshold key, detection off, and extra fields
  // that the form does not have.
  Json item = form_defaults();
  item.erase("transcription_speaker_detection_threshold");
  item["transcription_speaker_detection"] = false;
  const Json others = {{"name", "Transcription of a.wav"},
                       {"task", "translate"},
                       {"source_file_path", "/m/a.wav"},
                       {"audio_file_path", "/m/a.wav"},
                       {"target_dir", "/t"},
                       {"overwrite", true},
                       {"post_remove_word_timestamps", false},
                       {"whisper_compute_precision", "bfloat16"},
                       {"video_indexing_queue_ids", Json::array({"q1", "q2"})}};
  // The extra keys differ from the form's, so copying them on top replaces nothing the form set.
  for (const auto& [key, value] : others.items()) item[key] = value;

  // Zero limits given as text must stay "0" and must not be dropped or turned blank.
  Json zero_limit = form_defaults();
  zero_limit["max_chars_per_segment"] = "0";
  zero_limit["prevent_short_gaps"] = "0";

  // A blank word limit must be kept as its own key with an empty string and must not be replaced
  // by the character limit.
  Json words_unit = form_defaults();
  words_unit.erase("max_chars_per_segment");
  words_unit["max_words_per_segment"] = "";

  const std::vector<std::pair<std::string, Json>> cases = {
      {"form defaults", form_defaults()},
      {"every field filled", filled},
      {"fields of other callers", item},
      {"limits of zero", zero_limit},
      {"empty limit in words", words_unit},
  };
  for (const auto& [label, record] : cases) {
    // A fresh capture for each case keeps a warning from one record from failing the next.
    LogCapture log;
    expect_same_record(TranscriptionSettings::from_json(record).to_json(), record, label);
    EXPECT_FALSE(log.contains("WARNING")) << label;
  }
}

// An empty object and a null Json must both read to a default-constructed instance.
TEST(TranscriptionSettings, DefaultsAreWhatAMissingFieldMeans) {
  const TranscriptionSettings defaults;
  EXPECT_EQ(TranscriptionSettings::from_json(Json::object()), defaults);
  EXPECT_EQ(TranscriptionSettings::from_json(Json()), defaults);
  EXPECT_TRUE(defaults.transcription_speaker_detection);
  EXPECT_FALSE(defaults.split_on_punctuation_marks);
  EXPECT_TRUE(defaults.remove_word_timestamps());
  EXPECT_FALSE(defaults.time_intervals);
  EXPECT_TRUE(defaults.whisper_options.empty());

  // Only the form stores call fields as null; elsewhere a null path would keep
  // a waiting item from taking the path of the one it waits for.
  const Json sparse = TranscriptionSettings::from_json({{"project_name", "Feature"}}).to_json();
  EXPECT_EQ(sparse["project_name"], "Feature");
  EXPECT_FALSE(sparse.contains("timeline_name"));
  EXPECT_FALSE(sparse.contains("transcription_file_path"));

  // The item's own fields are not settings.
  const Json item = {{"queue_id", "q"}, {"tasks", {"transcribe"}}, {"status", "queued"}, {"progress", 10}};
  EXPECT_EQ(TranscriptionSettings::from_json(item), defaults);

  // media_path gives audio_file_path once it is set and falls back to source_file_path before
  // that.
  TranscriptionSettings paths;
  paths.source_file_path = "/m/source.wav";
  EXPECT_EQ(paths.media_path(), "/m/source.wav");
  paths.audio_file_path = "/m/audio.wav";
  EXPECT_EQ(paths.media_path(), "/m/audio.wav");
}

// Numbers as numbers: whatever kind a hand-made item holds, the job gets numbers.
TEST(TranscriptionSettings, NumbersAndTextReadAsNumbers) {
  // The input mixes an integer, text with spaces around it, decimal text, and intervals given both
  // as a pair with a text bound and as a start/end object.
  const auto s = TranscriptionSettings::from_json({{"max_words_per_segment", 3},
                                                   {"max_chars_per_segment", " 40 "},
                                                   {"prevent_short_gaps", "0.5"},
                                                   {"time_intervals", Json::array({Json::array({"1.5", 4}),
                                                                                   Json{{"start", 6}, {"end", 8}}})}});
  EXPECT_EQ(s.max_words_per_segment, 3);
  EXPECT_EQ(s.max_chars_per_segment, 40);
  EXPECT_EQ(s.prevent_short_gaps, 0.5);
  // Both interval forms end up as the same pairs of doubles.
  EXPECT_EQ(s.time_intervals, (TranscriptionSettings::Intervals{{1.5, 4.0}, {6.0, 8.0}}));
  // Stored back in the form's kinds.
  const Json out = s.to_json();
  // The word limit comes back as the text "3", the way the form stores limits.
  EXPECT_EQ(out["max_words_per_segment"], "3");
  // Intervals are written as pairs, so the object form {start: 6, end: 8} is stored as [6,8], and
  // whole numbers print without a decimal point.
  EXPECT_EQ(out["time_intervals"].dump(), "[[1.5,4],[6,8]]");
}

// Each case holds one wrongly typed field. The output is checked for the fallback value, or for
// the key's absence, and the log must hold a warning with the case's own text.
TEST(TranscriptionSettings, WrongKindsFallBackWithAWarning) {
  struct Case {
    Json fields;
    std::string key;                 // the stored key to look at
    std::optional<Json> expected;    // absent: not stored
    std::string warning;
  };
  // Fallbacks differ by field. pre_detect_speech takes false and speaker detection takes true,
  // while model name and limits become empty strings. The threshold, the timeline name, the queue
  // ids and overwrite are dropped, and bad intervals fall back to true. A reversed interval [5, 1]
  // is ignored with its own message, and a non-integer beam_size is removed from whisper_options
  // while language stays.
  const std::vector<Case> cases = {
      {{{"pre_detect_speech", "yes"}}, "pre_detect_speech", Json(false), "pre_detect_speech"},
      {{{"transcription_speaker_detection", 0}}, "transcription_speaker_detection", Json(true),
       "transcription_speaker_detection"},
      {{{"model_name", 7}}, "model_name", Json(""), "model_name"},
      {{{"timeline_name", Json::array()}}, "timeline_name", std::nullopt, "timeline_name"},
      {{{"transcription_speaker_detection_threshold", "0.4"}}, "transcription_speaker_detection_threshold",
       std::nullopt, "transcription_speaker_detection_threshold"},
      {{{"max_words_per_segment", "ten"}}, "max_words_per_segment", Json(""), "max_words_per_segment"},
      {{{"prevent_short_gaps", Json::array({1})}}, "prevent_short_gaps", Json(""), "prevent_short_gaps"},
      {{{"time_intervals", "0-10"}}, "time_intervals", Json(true), "time_intervals"},
      {{{"excluded_time_intervals", Json::array({Json::array({5, 1})})}}, "excluded_time_intervals", Json(true),
       "Ignoring time interval [5, 1]"},
      {{{"whisper_options", "en"}}, "whisper_options", Json::object(), "whisper_options"},
      {{{"whisper_options", {{"beam_size", 2.5}, {"language", "de"}}}}, "whisper_options", Json{{"language", "de"}},
       "beam_size"},
      {{{"video_indexing_queue_ids", "q1"}}, "video_indexing_queue_ids", std::nullopt, "video_indexing_queue_ids"},
      {{{"overwrite", "true"}}, "overwrite", std::nullopt, "overwrite"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const Json out = TranscriptionSettings::from_json(c.fields).to_json();
    if (c.expected) {
      ASSERT_TRUE(out.contains(c.key)) << c.fields.dump();
      EXPECT_EQ(out[c.key].dump(), c.expected->dump()) << c.fields.dump();
    } else {
      EXPECT_FALSE(out.contains(c.key)) << c.fields.dump();
    }
    // Every fallback must log, so this checks for the "WARNING: " prefix as well as the case's own
    // text.
    EXPECT_TRUE(log.contains("WARNING: ")) << c.fields.dump();
    EXPECT_TRUE(log.contains(c.warning)) << c.fields.dump();
  }
}

}  // namespace
}  // namespace vantrel
