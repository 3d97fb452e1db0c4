#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/document.h"

namespace vantrel {

class Story;

// Where the editor's text cursor stands: line index and character in the line.
struct StoryCursor {
  long long line = 0;
  long long column = 0;
  bool operator==(const StoryCursor&) const = default;
};

// What an edit, undo or redo did to the lines: `removed` lines at `index`
// were replaced by `inserted` others; the cursor goes to `cursor`.
struct StoryChange {
  std::size_t index = 0;
  std::size_t removed = 0;
  std::size_t inserted = 0;
  StoryCursor cursor;
};

namespace detail {
struct StoryEdit;
}

// One line of a story: free text (a note when it reads "[[...]]") or a piece
// of a transcript with its source and time range.
class StoryLine {
 public:
  explicit StoryLine(const Json& line, Story* parent_story = nullptr);

  // text, source_fps, source_start_tc, transcription_file_path or
  // source_file_path; marks the story dirty. Other keys throw.
  void set(const std::string& key, const Json& value);
  // Reloads every key from the map (missing keys become absent).
  void update(const Json& line);
  Json to_dict() const;
  std::optional<std::size_t> get_index() const;

  std::optional<std::string> type() const { return text_field("type"); }
  std::optional<std::string> text() const { return text_field("text"); }
  std::optional<double> source_start() const { return number_field("source_start"); }
  std::optional<double> source_end() const { return number_field("source_end"); }
  std::optional<std::string> transcription_file_path() const { return text_field("transcription_file_path"); }
  std::optional<std::string> source_file_path() const { return text_field("source_file_path"); }
  std::optional<Json> source_fps() const;
  std::optional<std::string> source_start_tc() const { return text_field("source_start_tc"); }
  const Json& other_data() const { return other_data_; }
  Story* parent_story() const { return parent_; }
  bool is_valid() const { return known_.contains("text") && known_.contains("type"); }
  // A text line whose trimmed text begins with "[[" and ends with "]]".
  bool is_note() const;
  std::string str() const { return text().value_or(""); }

 private:
  friend class Story;
  std::optional<std::string> text_field(const char* key) const;
  std::optional<double> number_field(const char* key) const;
  // The known keys as they were given (values of unexpected types survive a
  // save); the typed accessors read from here.
  Json known_ = Json::object();
  Json other_data_ = Json::object();
  Story* parent_ = nullptr;
};

using StoryLinePtr = std::shared_ptr<StoryLine>;

// A story file (".sts"), shared by everything that opens the same path.
class Story : public std::enable_shared_from_this<Story> {
  struct Private {};

 public:
  // The registered story for the path, loaded from the file when it exists.
  static std::shared_ptr<Story> open(const std::string& story_file_path);
  // Writes every pending delayed save now (at exit).
  static void flush_all_pending_saves();

  Story(Private, const std::string& story_file_path, const std::string& story_path_id);
  ~Story();
  std::recursive_mutex& document_mutex() const { return mutex_; }

  // name, language, timeline_fps or timeline_start_tc; other keys throw.
  void set(const std::string& key, const Json& value);
  void set(const Json& values);

  std::vector<StoryLinePtr> get_lines() const;
  StoryLinePtr get_line(std::optional<long long> line_index) const;
  std::size_t get_num_lines() const;
  // A map or a line; inserted at a valid index, else appended. False for anything else.
  bool add_line(const std::variant<Json, StoryLinePtr>& line, std::optional<long long> line_index = std::nullopt,
                bool skip_reset = false);
  void add_lines(const std::vector<Json>& lines);
  bool delete_line(long long line_index, bool reset_lines = true);
  void replace_all_lines(const std::vector<Json>& lines);

  // ---- edits with undo ----
  // Replaces `remove` lines from `index` with the given maps as one undoable
  // step (a map without type becomes a text line). With `merge_typing`, an
  // edit of the same single line right after another typing step joins that
  // step, so undo takes back a run of typing at once. Absent when the range
  // is outside the story.
  std::optional<StoryChange> edit_lines(std::size_t index, std::size_t remove, std::vector<Json> insert,
                                        StoryCursor before, StoryCursor after, const std::string& name,
                                        bool merge_typing = false);
  bool can_undo() const;
  bool can_redo() const;
  std::optional<StoryChange> undo();
  std::optional<StoryChange> redo();
  void clear_undo_history();
  // Steps kept; older ones are dropped.
  static constexpr std::size_t kUndoSteps = 200;

  SaveOutcome save_soon(const SaveOptions& options = {});
  void reload_from_file(bool save_first = false);
  std::optional<std::pair<Json, std::string>> get_timecode_data() const;
  bool set_timecode_data(const Json& fps, const std::string& start_tc);
  // The story as written, without last_modified.
  Json to_dict() const;

  std::optional<std::string> name() const;
  std::optional<std::string> language() const;
  std::optional<Json> timeline_fps() const;
  std::optional<std::string> timeline_start_tc() const;
  const std::string& story_file_path() const { return path_; }
  const std::string& story_path_id() const { return path_id_; }
  Json other_data() const;
  bool exists() const;
  bool is_story_file() const;
  bool has_lines() const;
  bool is_dirty() const;
  void set_dirty(bool dirty = true);
  std::optional<double> last_save_time() const;

 private:
  friend class StoryLine;
  void load();
  void reset_locked();
  void mark_dirty_locked();
  SaveOutcome save_now(const SaveOptions& options);
  Json to_dict_locked() const;
  void forget_undo_locked();
  StoryChange apply_edit_locked(const detail::StoryEdit& edit, bool reverse);

  mutable std::recursive_mutex mutex_;
  const std::string path_;
  const std::string path_id_;
  std::optional<std::string> name_, language_, timeline_start_tc_;
  std::optional<Json> timeline_fps_;
  std::vector<StoryLinePtr> lines_;
  // Lines the program cannot read (not maps), kept for the next save after
  // the number of readable lines that came before them.
  std::vector<std::pair<std::size_t, Json>> unreadable_lines_;
  Json other_data_ = Json::object();
  bool lines_present_ = false;
  bool exists_ = false;
  bool is_story_file_ = false;
  bool has_lines_ = false;
  bool dirty_ = false;
  unsigned long long revision_ = 0;  // counts edits, so a save only clears the flag it covered
  std::optional<double> last_save_time_;
  DelayedSave saver_;
  std::vector<std::shared_ptr<detail::StoryEdit>> undo_, redo_;
};

namespace StoryUtils {
// Writes the story map as a story file (4-space indentation, ASCII escapes),
// backing up the old file first when asked. The path, or absent.
std::optional<std::string> write_to_story_file(const Json& story, const std::string& file_path,
                                               double backup_hours = 0);
}  // namespace StoryUtils

}  // namespace vantrel
