/*
 * Loads a story file (a JSON map with a name, lines, language, timeline settings and any other
 * keys) into a Story, lets callers read and change it under the story's recursive mutex, and
 * writes it back. Stories are shared through a registry keyed by the md5 of the path text. Each
 * change goes through mark_dirty_locked, which sets dirty and raises a revision. save_now
 * snapshots under the lock, writes outside it, and clears dirty only when no edit raised the
 * revision meanwhile. edit_lines, undo and redo keep an undo history that names lines by position,
 * so add_line, delete_line and load drop that history.
 */
#include "core/toolkit_ops/story.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/file_backup.h"
#include "core/hashing.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/canonical_json.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// Keys a StoryLine keeps in known_; to_dict writes them first, in this order, and leaves out the
// ones holding null.
constexpr const char* kLineKeys[] = {"text",
                                     "type",
                                     "source_start",
                                     "source_end",
                                     "transcription_file_path",
                                     "source_file_path",
                                     "source_fps",
                                     "source_start_tc"};
// Only these can be changed through StoryLine::set; type, source_start and source_end cannot.
constexpr const char* kLineSettable[] = {"text", "source_fps", "source_start_tc", "transcription_file_path",
                                         "source_file_path"};
// Used only for the error text; Story::set checks the keys with its own chain of comparisons.
constexpr const char* kStorySettable[] = {"name", "language", "timeline_fps", "timeline_start_tc"};

// Comma-separated list for error messages, e.g. {"name", "language"} gives "name, language".
template <std::size_t N>
std::string joined(const char* const (&keys)[N]) {
  std::string out;
  for (const char* k : keys) out += (out.empty() ? "" : ", ") + std::string(k);
  return out;
}

// A null, a number or an absent value all become absent, so set("name", 5) clears the name rather
// than failing.
std::optional<std::string> text_of(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A story nobody holds any longer is dropped (its pending save written first).
DocumentRegistry<Story, false>& registry() {
  static DocumentRegistry<Story, false> r;
  return r;
}

}  // namespace

// ---- StoryLine ----

StoryLine::StoryLine(const Json& line, Story* parent_story) : parent_(parent_story) { update(line); }

// Replaces both maps on every call, so keys missing from the new map are gone; a non-object leaves
// the line empty.
void StoryLine::update(const Json& line) {
  known_ = Json::object();
  other_data_ = Json::object();
  if (!line.is_object()) return;
  for (const auto& [key, value] : line.items()) {
    if (std::find(std::begin(kLineKeys), std::end(kLineKeys), key) != std::end(kLineKeys))
      known_[key] = value;
    else
      other_data_[key] = value;
  }
}

// Absent when the key is missing or holds another type, e.g. a number stored under "text".
std::optional<std::string> StoryLine::text_field(const char* key) const {
  auto it = known_.find(key);
  if (it == known_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> StoryLine::number_field(const char* key) const {
  auto it = known_.find(key);
  if (it == known_.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Any non-null value is returned as it is, so a number or a string can come back.
std::optional<Json> StoryLine::source_fps() const {
  auto it = known_.find("source_fps");
  if (it == known_.end() || it->is_null()) return std::nullopt;
  return *it;
}

// The key is checked before any lock is taken. An attached line locks its story so the change
// marks it dirty and raises its revision; the undo history is left as it is.
void StoryLine::set(const std::string& key, const Json& value) {
  if (std::find(std::begin(kLineSettable), std::end(kLineSettable), key) == std::end(kLineSettable))
    throw std::invalid_argument(fmt::format("Cannot set the attribute {} for StoryLine, only {} can be set.", key,
                                            joined(kLineSettable)));
  std::unique_lock<std::recursive_mutex> lock;
  if (parent_) lock = std::unique_lock(parent_->mutex_);
  known_[key] = value;
  if (parent_) parent_->mark_dirty_locked();
}

// update never puts a key in both maps, so the extra keys cannot overwrite the known ones here.
Json StoryLine::to_dict() const {
  Json out = Json::object();
  for (const char* key : kLineKeys)
    if (auto it = known_.find(key); it != known_.end() && !it->is_null()) out[key] = *it;
  for (const auto& [key, value] : other_data_.items()) out[key] = value;
  return out;
}

// Linear search by pointer identity; absent for a detached line or one no longer in the story's
// list.
std::optional<std::size_t> StoryLine::get_index() const {
  if (!parent_) return std::nullopt;
  std::lock_guard lock(parent_->mutex_);
  for (std::size_t i = 0; i < parent_->lines_.size(); ++i)
    if (parent_->lines_[i].get() == this) return i;
  return std::nullopt;
}

// A text line whose trimmed text starts with "[[" and ends with "]]": "[[x]]" and "[[]]" count,
// "[[]" does not because it is shorter than four characters.
bool StoryLine::is_note() const {
  const auto t = text();
  if (type() != "text" || !t) return false;
  const std::string trimmed = strip_text(*t);
  return trimmed.size() >= 4 && trimmed.rfind("[[", 0) == 0 && trimmed.compare(trimmed.size() - 2, 2, "]]") == 0;
}

// ---- Story ----

std::shared_ptr<Story> Story::open(const std::string& story_file_path) {
  // The id is the hash of the path text as given, so two spellings of one file give two separate
  // stories.
  const std::string id = md5_hex(story_file_path);
  // The registry is given a builder for a new story and a loader that reads its file.
  return registry().open(
      id, [&] { return std::make_shared<Story>(Private{}, story_file_path, id); }, [](Story& story) { story.load(); });
}

void Story::flush_all_pending_saves() { DelayedSave::flush_all(); }

Story::Story(Private, const std::string& story_file_path, const std::string& story_path_id)
    : path_(story_file_path), path_id_(story_path_id) {}

Story::~Story() {
  // An edit still waiting for its timer is written before the story goes.
  if (auto options = saver_.take()) save_now(*options);
  // Drops the registry's entry for this path id.
  registry().forget_expired(path_id_);
}

// Every field and the undo history are reset before reading, so nothing from an earlier load
// survives.
void Story::load() {
  std::lock_guard lock(mutex_);
  name_.reset();
  language_.reset();
  timeline_fps_.reset();
  timeline_start_tc_.reset();
  lines_.clear();
  unreadable_lines_.clear();
  forget_undo_locked();
  lines_present_ = false;
  other_data_ = Json::object();
  auto [exists, data] = load_document_file(path_, "Story file", parse_json_limited);
  exists_ = exists;
  for (const auto& [key, value] : data.items()) {
    if (key == "name") {
      // A non-empty string is kept; an empty string or a non-string falls back to the file's stem
      // ("/a/tale.sts" gives "tale"); null leaves the story without a name.
      if (value.is_string() && !value.get<std::string>().empty())
        name_ = value.get<std::string>();
      else if (!value.is_null())
        name_ = fs::path(path_).stem().string();
    } else if (key == "lines") {
      // Only an array counts as having lines; any other value under "lines" is skipped and not
      // stored elsewhere.
      lines_present_ = value.is_array();
      if (!value.is_array()) continue;
      for (const auto& line : value) {
        if (!line.is_object()) {
          QLOG_ERROR("Skipping a line of story {} that is not a map (kept in the file as it is): {}", path_,
                     line.dump().substr(0, 200));
          // The position is the count of readable lines so far, so to_dict_locked can put the
          // entry back before the line that followed it.
          unreadable_lines_.emplace_back(lines_.size(), line);
          continue;
        }
        lines_.push_back(std::make_shared<StoryLine>(line, this));
      }
    } else if (key == "language" && value.is_string()) {
      language_ = value.get<std::string>();
    } else if (key == "timeline_fps" && !value.is_null()) {
      timeline_fps_ = value;
    } else if (key == "timeline_start_tc" && value.is_string()) {
      timeline_start_tc_ = value.get<std::string>();
    } else {
      // Known keys holding the wrong type, such as a numeric "language", land here and are written
      // back unchanged.
      other_data_[key] = value;
    }
  }
  // The revision is left as it is; only dirty is cleared.
  dirty_ = false;
  reset_locked();
}

void Story::reset_locked() {
  has_lines_ = !lines_.empty();
  // A story file needs a lines array whose first line is valid; an empty array also counts.
  is_story_file_ = lines_present_ && (lines_.empty() || lines_.front()->is_valid());
}

void Story::set(const std::string& key, const Json& value) {
  std::lock_guard lock(mutex_);
  // Marks dirty only when the value really differs, so setting the same name again leaves the
  // story clean.
  auto change = [&](auto& field, auto new_value) {
    if (field != new_value) {
      field = new_value;
      mark_dirty_locked();
    }
  };
  if (key == "name") {
    change(name_, text_of(value));
  } else if (key == "language") {
    change(language_, text_of(value));
  } else if (key == "timeline_fps") {
    // Null clears the frame rate; any other JSON value is kept as it is.
    change(timeline_fps_, value.is_null() ? std::nullopt : std::optional<Json>(value));
  } else if (key == "timeline_start_tc") {
    change(timeline_start_tc_, text_of(value));
  } else {
    throw std::invalid_argument(fmt::format("Cannot set the attribute {} for Story, only {} can be set.", key,
                                            joined(kStorySettable)));
  }
}

void Story::set(const Json& values) {
  for (const auto& [key, value] : values.items()) set(key, value);
}

std::vector<StoryLinePtr> Story::get_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// An absent or out-of-range index is logged and gives a null pointer instead of throwing.
StoryLinePtr Story::get_line(std::optional<long long> line_index) const {
  std::lock_guard lock(mutex_);
  if (!line_index) {
    QLOG_ERROR("Cannot get line index \"None\".");
    return nullptr;
  }
  if (*line_index < 0 || *line_index >= static_cast<long long>(lines_.size())) {
    QLOG_ERROR("Cannot get line with index \"{}\".", *line_index);
    return nullptr;
  }
  return lines_[static_cast<std::size_t>(*line_index)];
}

std::size_t Story::get_num_lines() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

// A map is wrapped in a new StoryLine; a given StoryLine is attached to this story. A line without
// a type becomes "text".
bool Story::add_line(const std::variant<Json, StoryLinePtr>& line, std::optional<long long> line_index,
                     bool skip_reset) {
  StoryLinePtr added;
  if (const auto* map = std::get_if<Json>(&line)) {
    if (!map->is_object()) {
      QLOG_ERROR("Cannot add line \"{}\" to story - must be dict or StoryLine object.", map->dump());
      return false;
    }
    added = std::make_shared<StoryLine>(*map, this);
  } else {
    added = std::get<StoryLinePtr>(line);
    if (!added) {
      QLOG_ERROR("Cannot add line \"None\" to story - must be dict or StoryLine object.");
      return false;
    }
    added->parent_ = this;
  }
  if (!added->type()) added->known_["type"] = "text";

  std::lock_guard lock(mutex_);
  // Undo steps name lines by position; a change outside them ends the history.
  forget_undo_locked();
  // An index inside the list inserts before that position; absent, negative or past-the-end
  // indexes append, e.g. with 3 lines both 3 and -1 append.
  if (line_index && *line_index >= 0 && *line_index < static_cast<long long>(lines_.size()))
    lines_.insert(lines_.begin() + *line_index, added);
  else
    lines_.push_back(added);
  lines_present_ = true;
  // replace_all_lines passes skip_reset and resets once after adding everything.
  if (!skip_reset) reset_locked();
  mark_dirty_locked();
  return true;
}

void Story::add_lines(const std::vector<Json>& lines) {
  // Each line takes the lock and recomputes the flags on its own.
  for (const auto& line : lines) add_line(line);
}

bool Story::delete_line(long long line_index, bool reset_lines) {
  std::lock_guard lock(mutex_);
  // An out-of-range index changes nothing and keeps the undo history.
  if (line_index < 0 || line_index >= static_cast<long long>(lines_.size())) return false;
  forget_undo_locked();
  lines_.erase(lines_.begin() + line_index);
  if (reset_lines) reset_locked();
  mark_dirty_locked();
  return true;
}

void Story::replace_all_lines(const std::vector<Json>& lines) {
  std::lock_guard lock(mutex_);
  lines_.clear();
  unreadable_lines_.clear();
  // add_line takes mutex_ again while it is held here; this only works because the mutex is
  // recursive.
  for (const auto& line : lines) add_line(line, std::nullopt, true);
  lines_present_ = true;
  reset_locked();
  mark_dirty_locked();
}

// ---- edits with undo ----

namespace detail {
// A step: the lines at `index` before and after, and the cursor on each side.
struct StoryEdit {
  // Used to decide whether typing steps merge.
  std::string name;
  std::size_t index = 0;
  // Line maps, not StoryLine objects, so each undo or redo rebuilds fresh lines.
  std::vector<Json> before, after;
  StoryCursor cursor_before, cursor_after;
};
}  // namespace detail

void Story::forget_undo_locked() {
  undo_.clear();
  redo_.clear();
}

// Forward removes the "before" lines at index and inserts "after"; reverse swaps them. E.g. index
// 2, one line before, two after: forward removes 1 and inserts 2, undo removes 2 and inserts 1.
// The result names the position, both counts and the cursor to restore.
StoryChange Story::apply_edit_locked(const detail::StoryEdit& edit, bool reverse) {
  const auto& remove = reverse ? edit.after : edit.before;
  const auto& insert = reverse ? edit.before : edit.after;
  const auto at = lines_.begin() + static_cast<std::ptrdiff_t>(edit.index);
  lines_.erase(at, at + static_cast<std::ptrdiff_t>(remove.size()));
  std::vector<StoryLinePtr> made;
  made.reserve(insert.size());
  for (const Json& map : insert) made.push_back(std::make_shared<StoryLine>(map, this));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(edit.index), made.begin(), made.end());
  lines_present_ = true;
  reset_locked();
  mark_dirty_locked();
  return {edit.index, remove.size(), insert.size(), reverse ? edit.cursor_before : edit.cursor_after};
}

std::optional<StoryChange> Story::edit_lines(std::size_t index, std::size_t remove, std::vector<Json> insert,
                                             StoryCursor before, StoryCursor after, const std::string& name,
                                             bool merge_typing) {
  std::lock_guard lock(mutex_);
  // Written as remove > size - index so index + remove cannot overflow; index may equal the size
  // for an append.
  if (index > lines_.size() || remove > lines_.size() - index) {
    QLOG_ERROR("Cannot edit story lines {} to {} - the story has {} lines.", index, index + remove, lines_.size());
    return std::nullopt;
  }
  for (auto& map : insert) {
    // A string becomes a text line; any other non-map is stored as its JSON text, e.g. 5 becomes
    // {"text": "5", "type": "text"}.
    if (!map.is_object()) map = Json{{"text", map.is_string() ? map.get<std::string>() : map.dump()}};
    if (!map.contains("type") || !map["type"].is_string()) map["type"] = "text";
    if (!map.contains("text") || !map["text"].is_string()) map["text"] = "";
  }
  auto edit = std::make_shared<detail::StoryEdit>();
  edit->name = name;
  edit->index = index;
  for (std::size_t i = 0; i < remove; ++i) edit->before.push_back(lines_[index + i]->to_dict());
  edit->after = std::move(insert);
  edit->cursor_before = before;
  edit->cursor_after = after;

  // Consecutive typing in one line merges: same step name and index, the last step left one line,
  // this one replaces one line with one, and nothing waits to be redone. The merged step keeps its
  // first "before", so one undo reverts the whole run.
  const bool joins = merge_typing && redo_.empty() && !undo_.empty() && undo_.back()->name == name &&
                     undo_.back()->index == index && undo_.back()->after.size() == 1 && remove == 1 &&
                     edit->after.size() == 1;
  StoryChange change = apply_edit_locked(*edit, false);
  if (joins) {
    undo_.back()->after = edit->after;
    undo_.back()->cursor_after = after;
  } else {
    undo_.push_back(std::move(edit));
    // Past kUndoSteps the oldest step is dropped.
    if (undo_.size() > kUndoSteps) undo_.erase(undo_.begin());
  }
  // A new edit makes the redo steps meaningless, since they name positions in the old list.
  redo_.clear();
  return change;
}

bool Story::can_undo() const {
  std::lock_guard lock(mutex_);
  return !undo_.empty();
}

bool Story::can_redo() const {
  std::lock_guard lock(mutex_);
  return !redo_.empty();
}

std::optional<StoryChange> Story::undo() {
  std::lock_guard lock(mutex_);
  if (undo_.empty()) return std::nullopt;
  auto edit = undo_.back();
  undo_.pop_back();
  redo_.push_back(edit);
  // The redo list is capped like the undo list.
  if (redo_.size() > kUndoSteps) redo_.erase(redo_.begin());
  return apply_edit_locked(*edit, true);
}

std::optional<StoryChange> Story::redo() {
  std::lock_guard lock(mutex_);
  if (redo_.empty()) return std::nullopt;
  auto edit = redo_.back();
  redo_.pop_back();
  undo_.push_back(edit);
  return apply_edit_locked(*edit, false);
}

void Story::clear_undo_history() {
  std::lock_guard lock(mutex_);
  forget_undo_locked();
}

// Walks positions 0 to size inclusive. At each position, unreadable entries recorded at or before
// it are emitted first, then the line. With lines A, B and an entry at 1 the output is A, entry,
// B; entries past the end after deletes come last.
Json Story::to_dict_locked() const {
  Json out = Json::object();
  if (name_) out["name"] = *name_;
  if (lines_present_ || !lines_.empty()) {
    Json lines = Json::array();
    auto unreadable = unreadable_lines_.begin();
    for (std::size_t i = 0; i <= lines_.size(); ++i) {
      for (; unreadable != unreadable_lines_.end() && (unreadable->first <= i || i == lines_.size()); ++unreadable)
        lines.push_back(unreadable->second);
      if (i < lines_.size()) lines.push_back(lines_[i]->to_dict());
    }
    out["lines"] = std::move(lines);
  }
  if (language_) out["language"] = *language_;
  if (timeline_fps_) out["timeline_fps"] = *timeline_fps_;
  if (timeline_start_tc_) out["timeline_start_tc"] = *timeline_start_tc_;
  for (const auto& [key, value] : other_data_.items())
    if (key != "last_modified") out[key] = value;
  return out;
}

Json Story::to_dict() const {
  std::lock_guard lock(mutex_);
  return to_dict_locked();
}

// Without changes or force nothing is written. A delay of zero or less drops any pending timer and
// saves at once outside the lock; otherwise the timer holds only a weak pointer, so it neither
// keeps the story alive nor saves a story already gone.
SaveOutcome Story::save_soon(const SaveOptions& options) {
  std::unique_lock lock(mutex_);
  if (!dirty_ && !options.force) {
    QLOG_DEBUG("Story is unchanged. Not saving.");
    return {SaveOutcome::Status::unchanged, {}};
  }
  if (options.delay_seconds <= 0) {
    saver_.take();
    lock.unlock();
    return save_now(options);
  }
  saver_.schedule(options, [weak = weak_from_this()](const SaveOptions& o) {
    if (auto story = weak.lock()) story->save_now(o);
  });
  return {SaveOutcome::Status::scheduled, {}};
}

SaveOutcome Story::save_now(const SaveOptions& options) {
  Json record;
  unsigned long long revision = 0;
  {
    std::lock_guard lock(mutex_);
    record = to_dict_locked();
    // Whole seconds since 1970 as text.
    record["last_modified"] = std::to_string(static_cast<long long>(now_seconds()));
    revision = revision_;
  }
  auto written = StoryUtils::write_to_story_file(record, path_, options.backup_hours);
  {
    std::lock_guard lock(mutex_);
    // Set after a successful write and never cleared here.
    exists_ = exists_ || written.has_value();
    if (written) {
      last_save_time_ = now_seconds();
      other_data_["last_modified"] = record["last_modified"];
      // Edits made while the file was written keep the story dirty.
      if (revision_ == revision) dirty_ = false;
    }
  }
  if (!written) {
    if (options.on_failure) options.on_failure();
    return {SaveOutcome::Status::failed, {}};
  }
  if (options.on_success) options.on_success(*written);
  return {SaveOutcome::Status::saved, *written};
}

void Story::reload_from_file(bool save_first) {
  // Without save_first, unsaved edits are discarded by load.
  if (save_first)
    if (auto options = saver_.take()) save_now(*options);
  load();
}

std::optional<std::pair<Json, std::string>> Story::get_timecode_data() const {
  std::lock_guard lock(mutex_);
  if (!timeline_fps_ || !timeline_start_tc_) return std::nullopt;
  return std::make_pair(*timeline_fps_, *timeline_start_tc_);
}

bool Story::set_timecode_data(const Json& fps, const std::string& start_tc) {
  set("timeline_fps", fps);
  set("timeline_start_tc", Json(start_tc));
  // Forced dirty so the save happens even when both values were already set; delay 0 writes at
  // once.
  set_dirty(true);
  SaveOptions now;
  now.delay_seconds = 0;
  return save_soon(now).saved();
}

std::optional<std::string> Story::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}
std::optional<std::string> Story::language() const {
  std::lock_guard lock(mutex_);
  return language_;
}
std::optional<Json> Story::timeline_fps() const {
  std::lock_guard lock(mutex_);
  return timeline_fps_;
}
std::optional<std::string> Story::timeline_start_tc() const {
  std::lock_guard lock(mutex_);
  return timeline_start_tc_;
}
Json Story::other_data() const {
  std::lock_guard lock(mutex_);
  return other_data_;
}
bool Story::exists() const {
  std::lock_guard lock(mutex_);
  return exists_;
}
bool Story::is_story_file() const {
  std::lock_guard lock(mutex_);
  return is_story_file_;
}
bool Story::has_lines() const {
  std::lock_guard lock(mutex_);
  return has_lines_;
}
bool Story::is_dirty() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}
void Story::mark_dirty_locked() {
  dirty_ = true;
  // The revision lets save_now notice edits made while the file was being written.
  ++revision_;
}

void Story::set_dirty(bool dirty) {
  std::lock_guard lock(mutex_);
  // Clearing dirty does not touch the revision.
  dirty_ = dirty;
  if (dirty) ++revision_;
}
std::optional<double> Story::last_save_time() const {
  std::lock_guard lock(mutex_);
  return last_save_time_;
}

// Returns the path on success and absent for an empty path, a directory, a parent directory that
// cannot be created, or a failed write.
std::optional<std::string> StoryUtils::write_to_story_file(const Json& story, const std::string& file_path,
                                                           double backup_hours) {
  std::error_code ec;
  if (file_path.empty()) {
    QLOG_ERROR("Cannot save story to path \"{}\".", file_path);
    return std::nullopt;
  }
  if (fs::is_directory(file_path, ec)) {
    QLOG_ERROR("Cannot save story - path \"{}\" is a directory.", file_path);
    return std::nullopt;
  }
  const fs::path file(file_path);
  if (file.has_parent_path() && !fs::exists(file.parent_path(), ec)) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      QLOG_ERROR("Cannot create directory for story file path.");
      return std::nullopt;
    }
  }
  backup_before_save(file, backup_hours, ".sts", "story");
  std::string error;
  // Canonical JSON with four-space indent, written atomically so a failed write leaves the old
  // file in place.
  if (!write_file_atomic(file, dump_canonical_json(story, {.indent = 4}), &error)) {
    QLOG_ERROR("Cannot save story to file {}: {}", file_path, error);
    return std::nullopt;
  }
  QLOG_DEBUG("Saved story to file: {}", file_path);
  return file_path;
}

}  // namespace vantrel
