#pragma once

// The settings of one transcription request, carried from the ingest form
// through the hub to the job. Queue items store them as their own fields;
// to_json/from_json are the one place those fields are written and read.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantrel {

// Decoder options; an absent one takes the decoder's default.
struct WhisperOptions {
  std::optional<std::string> language;  // empty: detected from the audio
  std::optional<std::string> initial_prompt;
  std::optional<bool> word_timestamps;
  std::optional<long long> beam_size;
  std::optional<long long> best_of;
  std::optional<double> temperature;
  std::optional<double> compression_ratio_threshold;
  std::optional<double> logprob_threshold;
  std::optional<double> no_speech_threshold;
  std::optional<std::string> prompt;
  std::optional<double> hallucination_silence_threshold;

  bool empty() const { return *this == WhisperOptions{}; }
  bool operator==(const WhisperOptions&) const = default;
};

// Which limit the form's "Split lines at" fills.
enum class LineLimitUnit { characters, words };

struct TranscriptionSettings {
  using Intervals = std::vector<std::pair<double, double>>;

  // The call's fields. The form stores all three even without values (as
  // null), and a stored null matters: an item that has the key does not take
  // the path of the item it waits for. Other callers store only values.
  std::optional<std::string> timeline_name;
  std::optional<std::string> project_name;
  // Write into this file; absent: one is made beside the media.
  std::optional<std::string> transcription_file_path;
  bool call_fields_stored = false;

  // Fields the ingest form always fills; stored even at their defaults.
  bool retranscribe = false;
  std::string model_name;  // empty: the model in use
  std::string device;      // empty: the device in use
  bool pre_detect_speech = false;
  bool transcription_speaker_detection = true;
  std::optional<double> transcription_speaker_detection_threshold;
  // Both limits only come from hand-made items; the character limit then
  // decides where to cut. The unit names the stored key when neither is set.
  std::optional<long long> max_words_per_segment;
  std::optional<long long> max_chars_per_segment;
  LineLimitUnit max_per_line_unit = LineLimitUnit::characters;
  bool split_on_punctuation_marks = false;
  std::optional<double> prevent_short_gaps;  // seconds; absent: off
  std::optional<Intervals> time_intervals;   // absent: the whole file
  std::optional<Intervals> excluded_time_intervals;
  bool keep_whisper_debug_info = false;
  WhisperOptions whisper_options;
  bool transcription_group_questions = false;

  // Fields only some callers give; stored only when set.
  // The request: "transcribe", "translate" or "transcribe+translate".
  std::optional<std::string> transcription_task;
  // The model's compute precision: "auto", "float32" or "bfloat16";
  // absent: the app setting of the same name.
  std::optional<std::string> whisper_compute_precision;
  // One item's task, set by the hub.
  std::optional<std::string> task;
  std::optional<std::string> name;
  std::optional<std::string> source_file_path;
  std::optional<std::string> audio_file_path;  // wins over source_file_path
  std::optional<std::string> target_dir;
  std::optional<bool> overwrite;
  std::optional<bool> post_remove_word_timestamps;
  // The items indexing the same file's video; they get the transcription's path.
  std::vector<std::string> video_indexing_queue_ids;

  // The media to transcribe, or empty.
  std::string media_path() const;
  bool remove_word_timestamps() const { return post_remove_word_timestamps.value_or(true); }

  // The fields of a queue item. Values keep the kinds the form stores:
  // limits and gaps as decimal text, intervals as pairs or true.
  Json to_json() const;
  // Fields of another kind than stored take their default with a warning;
  // keys that are not settings are ignored.
  static TranscriptionSettings from_json(const Json& fields);

  bool operator==(const TranscriptionSettings&) const = default;
};

}  // namespace vantrel
