// The edits windows make to a transcription, each recorded as a step that
// can be undone and redone.
#include <algorithm>
#include <cmath>

#include "core/logger.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel {

namespace detail {

// A step: ranges of lines replaced by others (applied in order, undone in
// reverse), and the groups before and after (null for none).
struct TranscriptionEdit {
  struct Replace {
    std::size_t index = 0;
    std::vector<Json> before, after;
  };
  std::string name;
  std::vector<Replace> replaces;
  bool groups = false;
  Json groups_before, groups_after;
};

}  // namespace detail

namespace {

using Edit = detail::TranscriptionEdit;

EditResult refused(std::string why) {
  QLOG_WARNING("Edit refused: {}", why);
  return {false, std::move(why)};
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string trim_left(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return s.substr(i);
}

}  // namespace

// Counts a loss only when there was some history to throw away, so clearing an already empty
// history leaves undo_losses_ unchanged. The caller must already hold the lock.
void Transcription::forget_undo_locked() {
  if (!undo_.empty() || !redo_.empty()) ++undo_losses_;
  undo_.clear();
  redo_.clear();
}

// Rebuilds segment_ids_ from scratch in the current segment order, so after any insert, delete or
// reorder the ids match segments_ position for position before validity is refreshed.
void Transcription::refresh_after_edit_locked() {
  has_segments_ = !segments_.empty();
  segment_ids_.clear();
  segment_ids_.reserve(segments_.size());
  for (const auto& segment : segments_) segment_ids_.push_back(segment->f_.id);
  refresh_validity_locked();
}

void Transcription::apply_edit_locked(const Edit& edit, bool reverse) {
  // New segments are adopted with a shared pointer to this transcription, so the object must
  // already be owned by a std::shared_ptr for shared_from_this to succeed.
  const auto self = shared_from_this();
  auto replace = [&](std::size_t index, std::size_t remove, const std::vector<Json>& insert) {
    const auto at = segments_.begin() + static_cast<std::ptrdiff_t>(index);
    segments_.erase(at, at + static_cast<std::ptrdiff_t>(remove));
    SegmentList made;
    // The record is copied into the new segment, so the step keeps its own records for later
    // replays.
    for (const Json& record : insert) made.push_back(TranscriptionSegment::adopt(Json(record), self));
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(index), made.begin(), made.end());
  };
  if (!reverse) {
    for (const auto& r : edit.replaces) replace(r.index, r.before.size(), r.after);
  } else {
    for (auto it = edit.replaces.rbegin(); it != edit.replaces.rend(); ++it)
      replace(it->index, it->after.size(), it->before);
  }
  if (edit.groups) {
    const Json& groups = reverse ? edit.groups_before : edit.groups_after;
    // A null record stands for no groups, so undoing the first change of groups removes the field
    // again instead of storing null.
    fields_[kTranscriptGroups] = groups.is_null() ? std::nullopt : std::optional<Json>(groups);
  }
  // A step that only changes groups leaves the segment list alone and skips rebuilding ids and
  // validity.
  if (!edit.replaces.empty()) {
    segments_present_ = true;
    refresh_after_edit_locked();
  }
  mark_dirty_locked();
}

// Applies a new step forwards, makes it the newest undo step and empties redo, because the redo
// steps were recorded against the document as it stood before this step. Listeners are notified
// only after the locked block ends, and only for what the step touched.
EditResult Transcription::record_edit(Edit&& edit) {
  // Read before the move below, since edit is left moved-from once it is stored in the history.
  const bool lines = !edit.replaces.empty();
  const bool groups = edit.groups;
  {
    auto l = lock();
    apply_edit_locked(edit, false);
    undo_.push_back(std::make_shared<const Edit>(std::move(edit)));
    // Past kUndoSteps the oldest step is dropped, so the history keeps at most that many steps.
    if (undo_.size() > kUndoSteps) undo_.erase(undo_.begin());
    redo_.clear();
  }
  if (lines) notify_update();
  if (groups) notify_groups_update();
  return {true, {}};
}

// An absent start or end keeps the line's current value. Meta lines may have start equal to end,
// but spoken lines need start strictly before end: 3.0 to 3.0 is accepted for a meta line and
// refused for a spoken one. The line may touch its neighbours but not overlap them.
EditResult Transcription::set_line_times(std::size_t index, std::optional<double> start, std::optional<double> end) {
  Edit edit;
  {
    auto l = lock();
    if (index >= segments_.size()) return refused("There is no line " + std::to_string(index + 1) + ".");
    const auto& f = segments_[index]->f_;
    const std::optional<double> new_start = start ? start : f.start;
    const std::optional<double> new_end = end ? end : f.end;
    if (!new_start || !new_end || !std::isfinite(*new_start) || !std::isfinite(*new_end))
      return refused("The line has no valid times.");
    if (*new_start < 0) return refused("Start time is before the beginning.");
    const bool meta = f.meta.value_or(false);
    if (meta ? *new_start > *new_end : !(*new_start < *new_end)) return refused("Start time is after end time.");
    if (index > 0)
      if (const auto before = segments_[index - 1]->f_.end; before && *new_start < *before)
        return refused("Start time is before previous segment's end time.");
    if (index + 1 < segments_.size())
      if (const auto after = segments_[index + 1]->f_.start; after && *new_end > *after)
        return refused("End time is after next segment's start time.");
    // An unchanged line succeeds without recording a step, so the undo history fills with no empty
    // steps.
    if (new_start == f.start && new_end == f.end) return {true, {}};
    Json record = segments_[index]->to_dict_locked();
    record["start"] = *new_start;
    record["end"] = *new_end;
    edit.name = "Change line times";
    // The before record is taken fresh from the segment, because record already holds the new
    // times.
    edit.replaces.push_back({index, {segments_[index]->to_dict_locked()}, {std::move(record)}});
  }
  return record_edit(std::move(edit));
}

EditResult Transcription::set_line_text(std::size_t index, const std::string& text) {
  Edit edit;
  {
    auto l = lock();
    if (index >= segments_.size()) return refused("There is no line " + std::to_string(index + 1) + ".");
    Json record = segments_[index]->to_dict_locked();
    // Compared as Json, so a line whose text is missing or not a string differs from any given
    // string and gets that string.
    if (record.value("text", Json()) == Json(text)) return {true, {}};
    record["text"] = text;
    edit.name = "Edit line text";
    edit.replaces.push_back({index, {segments_[index]->to_dict_locked()}, {std::move(record)}});
  }
  return record_edit(std::move(edit));
}

// Every text change goes into one undo step. Lines whose text is already equal are skipped, and
// any index past the end refuses the whole batch before anything is applied.
EditResult Transcription::set_lines_text(const std::vector<std::pair<std::size_t, std::string>>& texts) {
  Edit edit;
  {
    auto l = lock();
    for (const auto& [index, text] : texts) {
      if (index >= segments_.size()) return refused("There is no line " + std::to_string(index + 1) + ".");
      Json record = segments_[index]->to_dict_locked();
      if (record.value("text", Json()) == Json(text)) continue;
      record["text"] = text;
      edit.replaces.push_back({index, {segments_[index]->to_dict_locked()}, {std::move(record)}});
    }
    // If no line changes, the call succeeds and records no step.
    if (edit.replaces.empty()) return {true, {}};
    edit.name = "Edit text";
  }
  return record_edit(std::move(edit));
}

// index may equal the line count, which appends. Any id in the record is replaced with a fresh
// one, and the step's name depends on the record's meta flag.
EditResult Transcription::insert_line(std::size_t index, Json record) {
  Edit edit;
  {
    auto l = lock();
    if (!record.is_object()) return refused("A line must be a segment record.");
    if (index > segments_.size()) return refused("There is no line " + std::to_string(index + 1) + ".");
    record["id"] = new_segment_id_locked();
    edit.name = record.value("meta", false) ? "Add note line" : "Add line";
    edit.replaces.push_back({index, {}, {std::move(record)}});
  }
  return record_edit(std::move(edit));
}

// text_position is a byte offset into the line's text. It is clamped to the text's length and
// moved back to the start of a UTF-8 sequence. The first half keeps the line's id and ends at at;
// the second half gets a new id and starts at at.
EditResult Transcription::split_line(std::size_t index, std::size_t text_position, double at) {
  Edit edit;
  {
    auto l = lock();
    if (index >= segments_.size()) return refused("There is no line " + std::to_string(index + 1) + ".");
    const auto& f = segments_[index]->f_;
    if (f.meta.value_or(false)) return refused("Only spoken lines can be split.");
    if (!f.start || !f.end || !(at > *f.start && at < *f.end))
      return refused("The split time must lie inside the line.");
    const std::string text = f.text.is_string() ? f.text.get<std::string>() : std::string();
    std::size_t cut = std::min(text_position, text.size());
    // Never inside a UTF-8 sequence.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::string head = trim_right(text.substr(0, cut));
    std::string tail = trim_left(text.substr(cut));
    // Refused when either side holds nothing but whitespace, so a split never leaves an empty
    // line.
    if (strip_text(head).empty() || strip_text(tail).empty())
      return refused("There is no text on one side of the split.");
    // Lines from the speech model begin with a space; both halves keep that.
    if (!text.empty() && text.front() == ' ') tail = " " + tail;

    Json first = segments_[index]->to_dict_locked();
    // Copied before tokens are erased; both halves start from the same full record.
    Json second = first;
    // The model's tokens describe the whole line only.
    first.erase("tokens");
    second.erase("tokens");
    first["text"] = head;
    first["end"] = at;
    second["text"] = tail;
    second["start"] = at;
    second["id"] = new_segment_id_locked();
    // Words go by their start time: an object whose numeric start is before at stays with the
    // first half. Every other word, including one without a numeric start and any non-object
    // entry, goes to the second half.
    if (first.contains("words") && first["words"].is_array()) {
      Json before = Json::array(), after = Json::array();
      for (const auto& word : first["words"]) {
        const auto it = word.is_object() ? word.find("start") : word.end();
        const bool early = word.is_object() && it != word.end() && it->is_number() && it->get<double>() < at;
        (early ? before : after).push_back(word);
      }
      first["words"] = std::move(before);
      second["words"] = std::move(after);
    }
    edit.name = "Split line";
    edit.replaces.push_back({index, {segments_[index]->to_dict_locked()}, {std::move(first), std::move(second)}});
  }
  return record_edit(std::move(edit));
}

// Merges the lines first..last inclusive into one line, so at least two lines are needed. Every
// record in the range is kept as the before side, and the merged record replaces the whole range
// as one line.
EditResult Transcription::merge_lines(std::size_t first, std::size_t last) {
  Edit edit;
  {
    auto l = lock();
    if (first >= last || last >= segments_.size()) return refused("Choose two or more lines next to each other.");
    // Merged on copies, so a refusal half-way leaves the document as it was.
    auto merged = segments_[first]->clone();
    std::vector<Json> before{segments_[first]->to_dict_locked()};
    for (std::size_t k = first + 1; k <= last; ++k) {
      before.push_back(segments_[k]->to_dict_locked());
      if (!merged->merge(*segments_[k]->clone())) return refused("These lines cannot be merged.");
    }
    edit.name = "Merge lines";
    edit.replaces.push_back({first, std::move(before), {merged->to_dict()}});
  }
  return record_edit(std::move(edit));
}

// The indexes are sorted from highest to lowest with duplicates removed, so only the first one,
// the largest, needs a bounds check. Each index becomes a range that removes one line and inserts
// nothing.
EditResult Transcription::delete_lines(std::vector<std::size_t> indexes) {
  Edit edit;
  {
    auto l = lock();
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    if (indexes.empty()) return refused("No lines are chosen.");
    if (indexes.front() >= segments_.size())
      return refused("There is no line " + std::to_string(indexes.front() + 1) + ".");
    // From the last up, so the indexes stay valid while applied.
    for (std::size_t index : indexes) edit.replaces.push_back({index, {segments_[index]->to_dict_locked()}, {}});
    edit.name = indexes.size() == 1 ? "Delete line" : "Delete lines";
  }
  return record_edit(std::move(edit));
}

// The category defaults to note and is checked against the available categories only when the line
// becomes meta. Making a line spoken removes its category. A finite end, when given, replaces the
// line's end. A record that comes out unchanged records no step.
EditResult Transcription::set_line_meta(std::size_t index, bool meta, const std::optional<std::string>& category,
                                        std::optional<double> end) {
  Edit edit;
  {
    auto l = lock();
    if (index >= segments_.size()) return refused("There is no line " + std::to_string(index + 1) + ".");
    const auto& categories = TranscriptionSegment::get_available_categories();
    const std::string chosen = category.value_or("note");
    if (meta && std::find(categories.begin(), categories.end(), chosen) == categories.end())
      return refused("Unknown category \"" + chosen + "\".");
    Json record = segments_[index]->to_dict_locked();
    record["meta"] = meta;
    if (meta)
      record["category"] = chosen;
    else
      record.erase("category");
    if (end) {
      if (!std::isfinite(*end)) return refused("The line has no valid times.");
      record["end"] = *end;
    }
    if (record == segments_[index]->to_dict_locked()) return {true, {}};
    edit.name = meta ? "Make meta line" : "Make spoken line";
    edit.replaces.push_back({index, {segments_[index]->to_dict_locked()}, {std::move(record)}});
  }
  return record_edit(std::move(edit));
}

// Moves a meta line to just before the line at before_index and gives it that line's start as both
// its start and end. Because before_index must name an existing line, a meta line cannot be moved
// past the last line.
EditResult Transcription::move_meta_line(std::size_t index, std::size_t before_index) {
  Edit edit;
  {
    auto l = lock();
    if (index >= segments_.size() || before_index >= segments_.size())
      return refused("There is no such line.");
    if (!segments_[index]->f_.meta.value_or(false)) return refused("Only meta lines can be moved.");
    // Before itself or before the line right after it, the line would stay where it is.
    if (before_index == index || before_index == index + 1) return {true, {}};
    const auto target_start = segments_[before_index]->f_.start;
    if (!target_start) return refused("The line it would go before has no start time.");
    Json moved = segments_[index]->to_dict_locked();
    moved["start"] = *target_start;
    moved["end"] = *target_start;
    // One range replaced by the same lines in their new order.
    const std::size_t lo = std::min(index, before_index);
    const std::size_t hi = index < before_index ? before_index - 1 : index;
    std::vector<Json> before, after;
    for (std::size_t k = lo; k <= hi; ++k) before.push_back(segments_[k]->to_dict_locked());
    if (index < before_index) {
      for (std::size_t k = index + 1; k < before_index; ++k) after.push_back(segments_[k]->to_dict_locked());
      after.push_back(std::move(moved));
    } else {
      after.push_back(std::move(moved));
      for (std::size_t k = before_index; k < index; ++k) after.push_back(segments_[k]->to_dict_locked());
    }
    edit.name = "Move meta line";
    edit.replaces.push_back({lo, std::move(before), std::move(after)});
  }
  return record_edit(std::move(edit));
}

// Replaces the whole groups map in one step. The previous value is saved as null when the field is
// absent, so undo removes it again.
EditResult Transcription::set_groups(const Json& groups) {
  if (!groups.is_object()) return refused("Groups must be a map of groups.");
  Edit edit;
  {
    auto l = lock();
    edit.groups = true;
    edit.groups_before = fields_[kTranscriptGroups] ? *fields_[kTranscriptGroups] : Json();
    edit.groups_after = groups;
    edit.name = "Change groups";
  }
  return record_edit(std::move(edit));
}

bool Transcription::can_undo() const {
  auto l = lock();
  return !undo_.empty();
}

bool Transcription::can_redo() const {
  auto l = lock();
  return !redo_.empty();
}

// An empty name means there is nothing to undo.
std::string Transcription::undo_name() const {
  auto l = lock();
  return undo_.empty() ? std::string() : undo_.back()->name;
}

std::string Transcription::redo_name() const {
  auto l = lock();
  return redo_.empty() ? std::string() : redo_.back()->name;
}

// Undo applies the newest undo step in reverse and moves it onto redo; redo applies it forwards
// and moves it back.
bool Transcription::undo() { return step_history(undo_, redo_, true); }

bool Transcription::redo() { return step_history(redo_, undo_, false); }

// Takes the newest step of `from`, applies it (reversed for an undo) and
// keeps it on `to`.
bool Transcription::step_history(EditHistory& from, EditHistory& to, bool reverse) {
  // The step is shared between the two stacks rather than rebuilt. Notifications go out after the
  // locked block and depend on what the step touched.
  std::shared_ptr<const Edit> edit;
  {
    auto l = lock();
    if (from.empty()) return false;
    edit = from.back();
    from.pop_back();
    apply_edit_locked(*edit, reverse);
    to.push_back(edit);
  }
  if (!edit->replaces.empty()) notify_update();
  if (edit->groups) notify_groups_update();
  return true;
}

// How many times a non-empty history was thrown away through forget_undo_locked.
unsigned long long Transcription::undo_history_losses() const {
  auto l = lock();
  return undo_losses_;
}

void Transcription::clear_undo_history() {
  auto l = lock();
  forget_undo_locked();
}

}  // namespace vantrel
