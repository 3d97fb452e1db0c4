#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/canonical_json.h"
#include "core/toolkit_ops/document.h"
#include "core/toolkit_ops/transcription_segment.h"

namespace vantrel {

// What an edit of the document did; a refused edit changed nothing and says why.
struct EditResult {
  bool done = false;
  std::string refusal;
  explicit operator bool() const { return done; }
};

namespace detail {
struct TranscriptionEdit;
}
struct TranscriptLine;

// One transcription file, shared by every window and task that names the same
// path (see open). All members are safe to call from any thread; callbacks and
// announcements run without the document's lock held.
class Transcription : public std::enable_shared_from_this<Transcription> {
  struct Private {};

 public:
  // Known top-level keys, in the order the file keeps them.
  static const std::vector<std::string>& known_keys();
  static const std::vector<std::string>& settable_keys();

  // The registered document for the path, loaded on first use or again when forced.
  static std::shared_ptr<Transcription> open(const std::string& path, bool force_reload = false);
  // A document outside the registry (scratch copies, tests); loaded when a path is given.
  static std::shared_ptr<Transcription> create_unregistered(const std::string& path = "");

  // MD5 of the path text exactly as given.
  static std::string path_id_of(const std::string& path);

  // Announcements ("update_transcription_" + path id and
  // "update_transcription_groups_" + path id) go through this process-wide hook,
  // which the operations hub installs once.
  using Notifier = std::function<void(const std::string& action)>;
  static void set_notifier(Notifier notifier);
  void notify_update() const;
  void notify_groups_update() const;

  // Runs every pending timed save now and waits for timer threads to finish.
  static void flush_all_pending_saves();

  explicit Transcription(Private);
  // The lock every segment of the document shares.
  std::recursive_mutex& document_mutex() const { return *mutex_; }
  ~Transcription();
  Transcription(const Transcription&) = delete;
  Transcription& operator=(const Transcription&) = delete;

  std::string transcription_file_path() const;
  std::string transcription_path_id() const;

  // Known fields (absent when the file lacks them). "segments" is not one of them here.
  std::optional<Json> get(const std::string& key) const;
  bool set(const std::string& key, const Json& value);
  bool set(const Json& values);

  std::optional<std::string> name() const;
  std::optional<std::string> task() const;
  std::optional<std::string> transcription_id() const;
  std::optional<Json> timeline_fps() const;
  std::optional<std::string> timeline_start_tc() const;
  std::optional<bool> incomplete() const;
  std::optional<std::string> srt_file_path() const;  // as stored
  std::optional<std::string> txt_file_path() const;  // as stored
  std::optional<std::string> audio_file_path() const;   // resolved against the file's folder
  std::optional<std::string> video_index_path() const;  // resolved against the file's folder
  Json other_data() const;

  bool exists() const;
  bool is_transcription_file() const;
  bool has_segments() const;
  bool word_precision() const;
  bool is_dirty() const;
  std::string last_hash() const;
  std::optional<double> last_save_time() const;
  bool has_pending_save() const;

  // Record of the document: known fields, segments as records, then other data.
  Json to_dict() const;

  void load_from_file(const std::string& path);
  void reload_from_file(bool save_first = false);

  SaveOutcome save_soon(const SaveOptions& options = {});
  // Cancels a pending timed save and writes now (with auxiliaries), when one is pending.
  std::optional<SaveOutcome> flush_pending_save();

  std::optional<std::pair<Json, Json>> get_timecode_data() const;
  SaveOutcome set_timecode_data(const Json& fps, const Json& start_tc);

  void copy_transcription(const Transcription& source, bool include_groups = false,
                          bool include_segments = false);
  std::string generate_id() const;

  SegmentList get_segments() const;
  Json segments_dict() const;
  std::vector<Json> segment_ids() const;
  std::size_t get_num_segments() const;

  SegmentPtr get_segment(std::optional<std::size_t> index, const std::optional<Json>& id = std::nullopt) const;
  SegmentPtr get_segment_by_id(const Json& id) const { return get_segment(std::nullopt, id); }

  // A segment object, a segment record or a simplified list [start, end, text, speaker].
  SegmentPtr add_segment(const SegmentPtr& segment, std::optional<std::size_t> index = std::nullopt,
                         bool skip_reset = false, bool add_speaker = false);
  SegmentPtr add_segment(const Json& data, std::optional<std::size_t> index = std::nullopt,
                         bool skip_reset = false, bool add_speaker = false);
  void add_segments(const SegmentList& segments, bool overwrite = false, bool add_speaker = false);
  void add_segments(const Json& segments, bool overwrite = false, bool add_speaker = false);
  // Lines a job decoded, appended in order; an absent id or one in use gets a new one.
  void add_lines(const std::vector<TranscriptLine>& lines);

  bool delete_segment(std::size_t index, bool reset = true);
  // Removes the segments whose start or end lies in [start, end] and pass the test.
  // Absent when there are no segments.
  std::optional<bool> delete_segments_between(
      double start, double end, bool reset = true,
      const std::function<bool(const TranscriptionSegment&)>& condition = nullptr);
  bool merge_segments(const std::vector<std::size_t>& indexes);
  long long generate_new_segment_id() const;

  // Sorts the intervals and turns their bounds into numbers in place.
  std::optional<SegmentList> time_intervals_to_transcript_segments(Json& intervals) const;
  std::optional<SegmentList> time_intervals_to_transcript_segments(const Json& intervals) const;
  std::optional<Json> transcript_segments_to_time_intervals(const SegmentList& segments) const;

  Json get_all_transcript_groups() const;
  std::optional<bool> set_transcript_groups(const Json& groups,
                                            const std::optional<std::string>& group_id = std::nullopt);
  std::optional<std::string> group_id_from_name(const std::string& group_name) const;

  // The edits windows make. Each one marks the document dirty, announces the
  // change and is one step of the undo history (at least kUndoSteps kept,
  // dropped with clear_undo_history when the last window closes). Lines are
  // addressed by index; times keep the order of the lines (a line starts
  // before it ends, not before the previous line ends, and ends before the
  // next one starts).
  static constexpr std::size_t kUndoSteps = 200;
  EditResult set_line_times(std::size_t index, std::optional<double> start, std::optional<double> end);
  EditResult set_line_text(std::size_t index, const std::string& text);
  // Several lines' texts (index, text) changed as one step.
  EditResult set_lines_text(const std::vector<std::pair<std::size_t, std::string>>& texts);
  // A new line (a segment record) put at an index; it gets a fresh id.
  EditResult insert_line(std::size_t index, Json record);
  // Splits the text at a byte position (moved back to a character boundary)
  // and the times at `at`, which must lie inside the line; words go to the
  // side their start falls on.
  EditResult split_line(std::size_t index, std::size_t text_position, double at);
  EditResult merge_lines(std::size_t first, std::size_t last);
  EditResult delete_lines(std::vector<std::size_t> indexes);
  // Spoken line to note or speaker line (with its category) and back.
  // With `end`, the line's end time changes in the same step.
  EditResult set_line_meta(std::size_t index, bool meta, const std::optional<std::string>& category = std::nullopt,
                           std::optional<double> end = std::nullopt);
  // A meta line moved in front of another line (taking its start time).
  EditResult move_meta_line(std::size_t index, std::size_t before_index);
  EditResult set_groups(const Json& groups);

  bool can_undo() const;
  bool can_redo() const;
  // Names of the next steps ("Split line", ...); empty when there are none.
  std::string undo_name() const;
  std::string redo_name() const;
  bool undo();
  bool redo();
  void clear_undo_history();
  // Counts the times recorded steps were dropped because the lines changed
  // outside the edits above (a task, a reload), so windows can say so.
  unsigned long long undo_history_losses() const;
  Json prepare_transcript_group(const std::string& name, const Json& time_intervals,
                                const std::optional<std::string>& group_id = std::nullopt,
                                const std::optional<std::string>& notes = std::string()) const;
  std::optional<Json> segments_to_groups(const SegmentList& segments, const std::string& name,
                                         const std::optional<std::string>& group_id = std::nullopt,
                                         const std::optional<std::string>& notes = std::string()) const;

 private:
  friend class TranscriptionSegment;

  enum Key : std::size_t {
    kName, kTask, kWhisperModel, kSegments, kTranscriptGroups, kSrtFilePath, kAudioFilePath,
    kTxtFilePath, kLanguage, kWhisperLanguage, kTimelineFps, kTimelineStartTc, kTimelineName,
    kProjectName, kTranscriptionId, kIncomplete, kVideoIndexPath, kKeyCount
  };
  static std::optional<std::size_t> key_index(const std::string& key);

  using Lock = std::unique_lock<std::recursive_mutex>;
  Lock lock() const { return Lock(*mutex_); }

  void clear_locked();
  void load_locked(const std::string& path);
  void reset_segments_locked();
  void refresh_validity_locked();
  void mark_dirty_locked();
  Json to_dict_locked() const;
  // The record as file text or hash text; last_modified, when given, replaces the stored one.
  std::string record_text_locked(const CanonicalJsonOptions& options, const Json* last_modified) const;
  std::optional<std::string> string_field_locked(Key key) const;
  std::optional<std::string> resolved_path_locked(Key key) const;
  std::string speaker_in_force_locked(std::optional<std::size_t> from_index) const;
  SegmentPtr get_segment_locked(std::optional<std::size_t> index, const std::optional<Json>& id) const;
  SegmentPtr add_segment_locked(SegmentPtr segment, std::optional<std::size_t> index, bool skip_reset);
  SegmentPtr add_json_segment_locked(const Json& data, std::optional<std::size_t> index, bool skip_reset,
                                     bool add_speaker);
  bool id_in_use_locked(const Json& id) const;
  long long new_segment_id_locked() const;
  std::optional<std::size_t> index_of_locked(const TranscriptionSegment* segment) const;
  void delete_span_locked(double start, double end,
                          const std::function<bool(const TranscriptionSegment&)>& condition, bool& removed);
  std::optional<std::string> group_id_from_name_locked(const std::string& group_name) const;

  SaveOutcome save_now(const SaveOptions& options);
  bool write_auxiliaries();

  // Applies a recorded edit (or its reverse) and announces it.
  void apply_edit_locked(const detail::TranscriptionEdit& edit, bool reverse);
  EditResult record_edit(detail::TranscriptionEdit&& edit);
  void refresh_after_edit_locked();
  using EditHistory = std::vector<std::shared_ptr<const detail::TranscriptionEdit>>;
  bool step_history(EditHistory& from, EditHistory& to, bool reverse);
  // Other changes of the lines (jobs, reloads) make recorded steps meaningless.
  void forget_undo_locked();

  std::shared_ptr<std::recursive_mutex> mutex_;
  EditHistory undo_, redo_;
  unsigned long long undo_losses_ = 0;
  std::string path_;
  std::string path_id_;
  std::array<std::optional<Json>, kKeyCount> fields_;  // kSegments unused
  bool segments_present_ = false;
  SegmentList segments_;
  std::vector<Json> segment_ids_;
  Json other_data_ = Json::object();

  bool exists_ = false;
  bool is_transcription_file_ = false;
  bool has_segments_ = false;
  bool word_precision_ = false;
  bool dirty_ = false;
  unsigned long long revision_ = 0;
  std::string last_hash_;
  std::optional<double> last_save_time_;
  DelayedSave saver_;
};

}  // namespace vantrel
