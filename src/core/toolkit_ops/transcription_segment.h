#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel {

class CanonicalJsonWriter;
class Transcription;

// One line of a transcription. A segment that belongs to a document shares the
// document's lock, so reading it from one thread while another edits the
// document is safe; it is changed only through the document's edits (the
// setters refuse), so every change can be undone.
class TranscriptionSegment {
 public:
  // From a segment record or a simplified list [start, end, text, speaker].
  // With add_speaker, a list whose start equals its end becomes a speaker
  // line named by its text. Any other shape makes an invalid segment.
  explicit TranscriptionSegment(const Json& data = Json::object(),
                                const std::shared_ptr<Transcription>& owner = nullptr,
                                bool add_speaker = false);

  TranscriptionSegment(const TranscriptionSegment&) = delete;
  TranscriptionSegment& operator=(const TranscriptionSegment&) = delete;

  static std::shared_ptr<TranscriptionSegment> make(const Json& data,
                                                    const std::shared_ptr<Transcription>& owner = nullptr,
                                                    bool add_speaker = false);
  // A copy with the same data and no owner.
  std::shared_ptr<TranscriptionSegment> clone() const;

  // Ids are whole numbers, or decimal text in files converted from subtitles.
  Json id() const;
  void set_id(const Json& id);
  // The id as a whole number, when it is one or is decimal text.
  std::optional<long long> numeric_id() const;

  std::optional<double> start() const;
  std::optional<double> end() const;
  Json words() const;  // null when absent
  std::string text() const;
  bool has_text() const;
  bool meta() const;
  std::optional<std::string> category() const;
  bool merged() const;
  Json other_data() const;
  bool is_valid() const;

  std::shared_ptr<Transcription> owner() const;
  void set_owner(const std::shared_ptr<Transcription>& owner);

  static const std::vector<std::string>& settable_keys();
  // Sets start, end, text, words, meta or category and marks the owner dirty.
  // Any other key is refused with an error line.
  bool set(const std::string& key, const Json& value);
  bool set(const Json& values);

  // Reloads every field from the record; fields it lacks become absent.
  void update(const Json& record);

  // Appends the following segment to this one; false (with an error line)
  // when refused.
  bool merge(const TranscriptionSegment& next);

  std::string get_segment_speaker_name() const;
  Json to_dict() const;
  Json to_list() const;
  std::optional<std::size_t> get_index() const;
  static const std::vector<std::string>& get_available_categories();

 private:
  friend class Transcription;

  struct Fields {
    Json id;  // null when absent
    std::optional<double> start;
    std::optional<double> end;
    Json words;
    Json text;
    Json tokens, seek, temperature, avg_logprob, compression_ratio, no_speech_prob;
    Json merged;
    std::optional<bool> meta;
    Json category;
    Json other_data;  // an object, or null while there is none
  };

  TranscriptionSegment(Fields&& fields, const std::shared_ptr<Transcription>& owner);
  static Fields fields_from_record(Json&& record);
  // A segment made from a record taken over whole, already owned.
  static std::shared_ptr<TranscriptionSegment> adopt(Json&& record, const std::shared_ptr<Transcription>& owner);
  static Fields fields_from_list(const Json& list, bool add_speaker);
  Json to_dict_locked() const;
  // The record streamed as canonical JSON (keys sorted when the writer sorts).
  void write_locked(CanonicalJsonWriter& writer) const;
  std::string speaker_name_locked() const;
  bool set_locked(const std::string& key, const Json& value);
  // True (with an error line) when the segment belongs to a document.
  bool owned_elsewhere(const char* action) const;

  // The owner's lock, or the segment's own while it has no owner.
  std::unique_lock<std::recursive_mutex> lock() const;
  std::shared_ptr<std::recursive_mutex> lock_ptr() const;

  Fields f_;
  mutable std::mutex link_mutex_;  // guards owner_ and mutex_ themselves
  std::weak_ptr<Transcription> owner_;
  mutable std::shared_ptr<std::recursive_mutex> mutex_;  // the owner's, or made when first needed
};

using SegmentPtr = std::shared_ptr<TranscriptionSegment>;
using SegmentList = std::vector<SegmentPtr>;

}  // namespace vantrel
