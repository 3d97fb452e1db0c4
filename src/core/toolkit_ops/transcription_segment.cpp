/*
 * Holds one transcription line as typed fields plus an object of unrecognised keys, built from a
 * segment record or a four-item list and written back as a record, a list or canonical JSON. Every
 * read and write runs under lock(), which is the owning transcription's recursive mutex when there
 * is an owner and a mutex made on first use otherwise; link_mutex_ only guards owner_ and mutex_
 * themselves. Setters, update and merge refuse while an owner is set, so edits of owned lines must
 * go through the transcription, which each accepted change marks dirty.
 */
#include "core/toolkit_ops/transcription_segment.h"

#include <algorithm>

#include "core/logger.h"
#include "core/canonical_json.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel {

using namespace std::literals;

namespace {

// One of id, start, end, words, text, tokens, seek, temperature, avg_logprob,
// compression_ratio, no_speech_prob, merged, meta, category.
bool is_known_segment_key(std::string_view key) {
  // Switching on the length first means each key is compared against at most three names. A key
  // that passes here is handled by one branch of fields_from_record, and every other key ends up
  // in other_data.
  switch (key.size()) {
    case 2: return key == "id";
    case 3: return key == "end";
    case 4: return key == "text" || key == "seek" || key == "meta";
    case 5: return key == "start" || key == "words";
    case 6: return key == "tokens" || key == "merged";
    case 8: return key == "category";
    case 11: return key == "temperature" || key == "avg_logprob";
    case 14: return key == "no_speech_prob";
    case 17: return key == "compression_ratio";
    default: return false;
  }
}

// Decodes the code point that starts at s[i]; 0 for a broken sequence.
char32_t code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the count of continuation bytes: 0 for ASCII, 1 for 110xxxxx, 2 for
  // 1110xxxx, 3 for 11110xxx, and -1 for a continuation byte or any other lead.
  const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  // For a multi-byte lead the whole sequence must fit, so i + extra must stay below the size. The
  // (extra == 0) term lets a single ASCII byte pass whenever i lies inside the string.
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0)) return 0;
  // The lead keeps only its payload bits. For é, bytes C3 A9, extra is 1, so C3 & 1F gives 03, and
  // the loop adds A9 & 3F, giving (03 << 6) | 29 = E9.
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

char32_t last_code_point(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return code_point_at(s, i);
}

// Scripts written without spaces between words: CJK ideographs, kana,
// their punctuation and full-width forms, Thai, Lao, Khmer and Myanmar.
bool written_without_spaces(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x3FFFF) || (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1780 && c <= 0x17FF);
}

bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0; }

// Lines are joined with one space, unless the seam already has one or the
// script does without.
std::string join_line_texts(const std::string& first, std::string_view second) {
  // An empty side needs no separator, so the other text is returned as it stands.
  if (first.empty() || second.empty()) return first + std::string(second);
  const char32_t before = last_code_point(first), after = code_point_at(second, 0);
  // A space is added only when the first text doesn't already end in a blank and neither side of
  // the seam is in a spaceless script. "Hello" and "world" give "Hello world", while two CJK runs
  // are joined directly.
  const bool separate = !is_blank(before) && !written_without_spaces(before) && !written_without_spaces(after);
  return first + (separate ? " " : "") + std::string(second);
}

// Gives a JSON value a scripting-language truth: null, false, zero, "" and empty arrays or objects
// are false, so the string "0" counts as true.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Appends b to a: lists are concatenated, a missing list is taken from b.
void concat_lists(Json& a, const Json& b) {
  // A non-list b adds nothing, and a non-list a, usually null, is replaced by a copy of b.
  if (!b.is_array()) return;
  if (!a.is_array()) {
    a = b;
    return;
  }
  for (const auto& item : b) a.push_back(item);
}

}  // namespace

TranscriptionSegment::TranscriptionSegment(const Json& data, const std::shared_ptr<Transcription>& owner,
                                           bool add_speaker) {
  // A list goes through the positional parser and anything else through the record parser on a
  // copy. A value that is neither list nor object yields empty Fields, which is an invalid
  // segment.
  f_ = data.is_array() ? fields_from_list(data, add_speaker) : fields_from_record(Json(data));
  // set_owner also takes the owner's mutex, so the new segment reads under the document lock from
  // the start.
  if (owner) set_owner(owner);
}

TranscriptionSegment::TranscriptionSegment(Fields&& fields, const std::shared_ptr<Transcription>& owner)
    : f_(std::move(fields)), owner_(owner), mutex_(owner->mutex_) {}

std::shared_ptr<TranscriptionSegment> TranscriptionSegment::adopt(Json&& record,
                                                                  const std::shared_ptr<Transcription>& owner) {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<TranscriptionSegment>(new TranscriptionSegment(fields_from_record(std::move(record)), owner));
}

std::shared_ptr<TranscriptionSegment> TranscriptionSegment::make(const Json& data,
                                                                 const std::shared_ptr<Transcription>& owner,
                                                                 bool add_speaker) {
  return std::make_shared<TranscriptionSegment>(data, owner, add_speaker);
}

std::shared_ptr<TranscriptionSegment> TranscriptionSegment::clone() const {
  // The copy gets no owner and no mutex; its own lock is created when it is first used. Only this
  // segment is locked while its fields are copied.
  auto copy = std::make_shared<TranscriptionSegment>();
  auto guard = lock();
  copy->f_ = f_;
  return copy;
}

TranscriptionSegment::Fields TranscriptionSegment::fields_from_record(Json&& record) {
  Fields f;
  if (!record.is_object()) return f;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string_view key = it.key();
    Json& value = it.value();
    if (!is_known_segment_key(key)) {
      // Keys of a JSON object are unique already.
      if (!f.other_data.is_object()) f.other_data = Json::object();
      // Unknown keys are appended in the order the record yields them, with no duplicate check.
      f.other_data.get_ref<Json::object_t&>().emplace_back(it.key(), std::move(value));
    } else if (key == "id"sv) {
      f.id = std::move(value);
    } else if (key == "start"sv || key == "end"sv) {
      auto number = json_to_number(value);
      // A non-number is logged and stored as absent, the same as null, which leaves the segment
      // invalid.
      if (!number && !value.is_null())
        QLOG_WARNING("Segment {} value {} is not a number.", key, dump_json_short(value));
      (key == "start"sv ? f.start : f.end) = number;
    } else if (key == "words"sv) {
      f.words = std::move(value);
    } else if (key == "text"sv) {
      f.text = std::move(value);
    } else if (key == "tokens"sv) {
      f.tokens = std::move(value);
    } else if (key == "seek"sv) {
      f.seek = std::move(value);
    } else if (key == "temperature"sv) {
      f.temperature = std::move(value);
    } else if (key == "avg_logprob"sv) {
      f.avg_logprob = std::move(value);
    } else if (key == "compression_ratio"sv) {
      f.compression_ratio = std::move(value);
    } else if (key == "no_speech_prob"sv) {
      f.no_speech_prob = std::move(value);
    } else if (key == "merged"sv) {
      f.merged = std::move(value);
    } else if (key == "meta"sv) {
      // A null meta stays unset, and writers then omit it. Any other value is reduced by truthy,
      // so 0 gives false and "no" gives true.
      if (!value.is_null()) f.meta = truthy(value);
    } else {
      // category is the only known key left for this branch.
      f.category = std::move(value);
    }
  }
  return f;
}

TranscriptionSegment::Fields TranscriptionSegment::fields_from_list(const Json& list, bool add_speaker) {
  Fields f;
  // Anything but exactly four items yields a segment with no fields, which is invalid. The fourth
  // item, the speaker, is never read here.
  if (list.size() != 4) return f;
  f.start = json_to_number(list[0]);
  f.end = json_to_number(list[1]);
  f.text = list[2];
  // For example, [12.5, 12.5, "Speaker 2", ""] with add_speaker becomes a meta line of category
  // "speaker" whose text is the name, while [12.5, 14.0, ...] stays an ordinary line.
  if (add_speaker && f.start && f.end && *f.start == *f.end) {
    f.meta = true;
    f.category = "speaker";
  }
  return f;
}

std::shared_ptr<std::recursive_mutex> TranscriptionSegment::lock_ptr() const {
  // link_mutex_ is held only while the pointer is read or created, never while the recursive mutex
  // is taken.
  std::lock_guard<std::mutex> link(link_mutex_);
  // A segment without an owner gets its own lock when first needed.
  if (!mutex_) mutex_ = std::make_shared<std::recursive_mutex>();
  return mutex_;
}

std::unique_lock<std::recursive_mutex> TranscriptionSegment::lock() const {
  // The mutex object is kept alive by the owner or by this segment.
  auto m = lock_ptr();
  return std::unique_lock<std::recursive_mutex>(*m);
}

Json TranscriptionSegment::id() const {
  auto guard = lock();
  return f_.id;
}

void TranscriptionSegment::set_id(const Json& id) {
  if (owned_elsewhere("change the id of")) return;
  auto guard = lock();
  f_.id = id;
}

std::optional<long long> TranscriptionSegment::numeric_id() const {
  auto guard = lock();
  if (f_.id.is_number_integer() || f_.id.is_number_unsigned()) return f_.id.get<long long>();
  if (f_.id.is_string()) {
    const auto& s = f_.id.get_ref<const std::string&>();
    // More than 18 digits is refused, so std::stoll cannot go out of range. Signs, spaces and ""
    // are refused as well, so "007" gives 7 and "-3" gives nothing.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

std::optional<double> TranscriptionSegment::start() const {
  auto guard = lock();
  return f_.start;
}

std::optional<double> TranscriptionSegment::end() const {
  auto guard = lock();
  return f_.end;
}

Json TranscriptionSegment::words() const {
  auto guard = lock();
  return f_.words;
}

std::string TranscriptionSegment::text() const {
  auto guard = lock();
  // Non-string text, such as a number, reads as empty, although has_text still reports it as
  // present.
  return f_.text.is_string() ? f_.text.get<std::string>() : std::string();
}

bool TranscriptionSegment::has_text() const {
  auto guard = lock();
  return !f_.text.is_null();
}

bool TranscriptionSegment::meta() const {
  auto guard = lock();
  return f_.meta.value_or(false);
}

std::optional<std::string> TranscriptionSegment::category() const {
  auto guard = lock();
  if (f_.category.is_string()) return f_.category.get<std::string>();
  return std::nullopt;
}

bool TranscriptionSegment::merged() const {
  auto guard = lock();
  return truthy(f_.merged);
}

Json TranscriptionSegment::other_data() const {
  auto guard = lock();
  // With no extra keys this returns an empty object, so callers can iterate without checking for
  // null.
  return f_.other_data.is_object() ? f_.other_data : Json::object();
}

bool TranscriptionSegment::is_valid() const {
  auto guard = lock();
  // Validity needs only both times. Text may be absent, and start is not compared with end.
  return f_.start.has_value() && f_.end.has_value();
}

bool TranscriptionSegment::owned_elsewhere(const char* action) const {
  // Unowned segments may be edited directly, but any owner makes every setter refuse.
  if (!owner()) return false;
  // Edits of a document's lines go through the document, which records them for undo.
  QLOG_ERROR("Cannot {} a line of a transcription directly; edit it through the transcription.", action);
  return true;
}

std::shared_ptr<Transcription> TranscriptionSegment::owner() const {
  std::lock_guard<std::mutex> link(link_mutex_);
  return owner_.lock();
}

void TranscriptionSegment::set_owner(const std::shared_ptr<Transcription>& owner) {
  std::lock_guard<std::mutex> link(link_mutex_);
  owner_ = owner;
  // Dropping the owner also drops its mutex, and the next lock() then makes a fresh one for this
  // segment.
  mutex_ = owner ? owner->mutex_ : nullptr;
}

const std::vector<std::string>& TranscriptionSegment::settable_keys() {
  static const std::vector<std::string> keys{"start", "end", "text", "words", "meta", "category"};
  return keys;
}

bool TranscriptionSegment::set_locked(const std::string& key, const Json& value) {
  if (key == "start" || key == "end") {
    auto number = json_to_number(value);
    // A non-number is refused and leaves the field as it was, unlike loading, which stores it as
    // absent. A null value clears the time.
    if (!number && !value.is_null()) {
      QLOG_ERROR("Cannot set {} of a segment to {}: not a number.", key, dump_json_short(value));
      return false;
    }
    (key == "start" ? f_.start : f_.end) = number;
  } else if (key == "text") {
    f_.text = value;
  } else if (key == "words") {
    f_.words = value;
  } else if (key == "meta") {
    // A null value removes meta, so the key is left out of records instead of being written as
    // false.
    if (value.is_null())
      f_.meta.reset();
    else
      f_.meta = truthy(value);
  } else if (key == "category") {
    f_.category = value;
  } else {
    QLOG_ERROR("Cannot set the attribute {} for TranscriptSegments, only {} can be set.", key,
               join(settable_keys()));
    return false;
  }
  // This runs while the lock is held, hence the _locked variant. The owner's mutex is recursive,
  // so it can be taken again inside.
  if (auto o = owner()) o->mark_dirty_locked();
  return true;
}

bool TranscriptionSegment::set(const std::string& key, const Json& value) {
  if (owned_elsewhere("change")) return false;
  auto guard = lock();
  return set_locked(key, value);
}

bool TranscriptionSegment::set(const Json& values) {
  if (owned_elsewhere("change")) return false;
  if (!values.is_object()) {
    QLOG_ERROR("Cannot set segment attributes from {}: a map of attributes is expected.", dump_json_short(values));
    return false;
  }
  auto guard = lock();
  // Keys are applied in the object's order, and the loop stops at the first refused key. Keys set
  // before it stay changed.
  for (auto it = values.begin(); it != values.end(); ++it)
    if (!set_locked(it.key(), it.value())) return false;
  return true;
}

void TranscriptionSegment::update(const Json& record) {
  if (owned_elsewhere("change")) return;
  // The record is parsed before the lock is taken, and then every field is replaced at once, so an
  // id the record lacks becomes absent.
  Fields f = record.is_array() ? fields_from_list(record, false) : fields_from_record(Json(record));
  auto guard = lock();
  f_ = std::move(f);
}

bool TranscriptionSegment::merge(const TranscriptionSegment& next) {
  if (owned_elsewhere("merge")) return false;
  auto m1 = lock_ptr();
  auto m2 = next.lock_ptr();
  std::unique_lock<std::recursive_mutex> l1(*m1, std::defer_lock);
  std::unique_lock<std::recursive_mutex> l2(*m2, std::defer_lock);
  // Segments of one owner share a mutex, which cannot be locked twice through std::lock. Distinct
  // mutexes go through std::lock so that two merges in opposite directions do not deadlock.
  if (m1 == m2)
    l1.lock();
  else
    std::lock(l1, l2);

  auto refuse = [](const char* message) {
    QLOG_ERROR("{}", message);
    return false;
  };
  if (!next.f_.start || !next.f_.end) return refuse("Cannot merge segments - second segment is not valid");
  if (!f_.start || !f_.end) return refuse("Cannot merge segments - current segment is not valid");
  if (f_.meta.value_or(false) != next.f_.meta.value_or(false) || f_.category != next.f_.category)
    return refuse("Cannot merge segments - segments are not of the same type");
  auto owner = this->owner();
  if (owner != next.owner()) return refuse("Cannot merge segments - segments are not from the same transcription");
  // Touching segments are allowed: if this one ends at 4.0 and next starts at 4.0 they merge,
  // while an end of 4.5 is refused.
  if (*f_.end > *next.f_.start)
    return refuse("Cannot merge segments - current segment's end time is larger than second segment's start time");

  concat_lists(f_.words, next.f_.words);
  std::string first = f_.text.is_string() ? f_.text.get<std::string>() : std::string();
  std::string second = next.f_.text.is_string() ? next.f_.text.get<std::string>() : std::string();
  // Leading blanks of the second text are dropped before the join, so "Hello" and "  world" become
  // "Hello world".
  f_.text = join_line_texts(first, lstrip_text(second));
  concat_lists(f_.tokens, next.f_.tokens);
  // Keys of next override equal keys of this segment, and indexing a null other_data turns it into
  // an object.
  if (next.f_.other_data.is_object())
    for (auto it = next.f_.other_data.begin(); it != next.f_.other_data.end(); ++it)
      f_.other_data[it.key()] = it.value();
  // id, seek, the scores and the other scalar fields keep this segment's values; only the end time
  // comes from next.
  f_.end = next.f_.end;
  f_.merged = true;
  if (owner) owner->mark_dirty_locked();
  return true;
}

std::string TranscriptionSegment::speaker_name_locked() const {
  // Meta lines, such as speaker markers, report no speaker. An ordinary line gets the speaker in
  // force at its position in the owner's list.
  if (f_.meta.value_or(false)) return "";
  auto o = owner();
  if (!o) return "";
  return o->speaker_in_force_locked(o->index_of_locked(this));
}

std::string TranscriptionSegment::get_segment_speaker_name() const {
  auto guard = lock();
  return speaker_name_locked();
}

Json TranscriptionSegment::to_dict_locked() const {
  Json out = Json::object();
  // Keys come in a fixed order with unknown keys appended last, and absent fields are omitted
  // rather than written as null.
  if (!f_.id.is_null()) out["id"] = f_.id;
  if (f_.start) out["start"] = *f_.start;
  if (f_.end) out["end"] = *f_.end;
  if (!f_.words.is_null()) out["words"] = f_.words;
  if (!f_.text.is_null()) out["text"] = f_.text;
  if (!f_.tokens.is_null()) out["tokens"] = f_.tokens;
  if (!f_.seek.is_null()) out["seek"] = f_.seek;
  if (!f_.temperature.is_null()) out["temperature"] = f_.temperature;
  if (!f_.avg_logprob.is_null()) out["avg_logprob"] = f_.avg_logprob;
  if (!f_.compression_ratio.is_null()) out["compression_ratio"] = f_.compression_ratio;
  if (!f_.no_speech_prob.is_null()) out["no_speech_prob"] = f_.no_speech_prob;
  if (!f_.merged.is_null()) out["merged"] = f_.merged;
  if (f_.meta) out["meta"] = *f_.meta;
  if (!f_.category.is_null()) out["category"] = f_.category;
  if (f_.other_data.is_object()) {
    auto& items = out.get_ref<Json::object_t&>();
    // other_data is filled only from keys outside the known set, so these appended keys never
    // repeat one written above.
    for (auto it = f_.other_data.begin(); it != f_.other_data.end(); ++it) items.emplace_back(it.key(), it.value());
  }
  return out;
}

void TranscriptionSegment::write_locked(CanonicalJsonWriter& writer) const {
  using Kind = CanonicalMember::Kind;
  const std::size_t others = f_.other_data.is_object() ? f_.other_data.size() : 0;
  CanonicalMember small[32];
  std::vector<CanonicalMember> big;
  CanonicalMember* members = small;
  // There are at most 14 known members plus the extra keys. The 32-slot stack array covers up to
  // 18 extra keys, so a record with 20 extra keys (34 members) switches to the heap vector.
  if (14 + others > 32) {
    big.resize(14 + others);
    members = big.data();
  }
  std::size_t n = 0;
  auto add = [&](std::string_view key, const Json& value) {
    // Members point into f_ rather than copying, so they stay valid only while the caller's lock
    // keeps f_ unchanged.
    if (!value.is_null()) members[n++] = {.key = key, .kind = Kind::json, .json = &value};
  };
  add("id", f_.id);
  if (f_.start) members[n++] = {.key = "start", .kind = Kind::number, .number = *f_.start};
  if (f_.end) members[n++] = {.key = "end", .kind = Kind::number, .number = *f_.end};
  add("words", f_.words);
  add("text", f_.text);
  add("tokens", f_.tokens);
  add("seek", f_.seek);
  add("temperature", f_.temperature);
  add("avg_logprob", f_.avg_logprob);
  add("compression_ratio", f_.compression_ratio);
  add("no_speech_prob", f_.no_speech_prob);
  add("merged", f_.merged);
  if (f_.meta) members[n++] = {.key = "meta", .kind = Kind::flag, .flag = *f_.meta};
  add("category", f_.category);
  if (others)
    for (auto it = f_.other_data.begin(); it != f_.other_data.end(); ++it)
      members[n++] = {.key = it.key(), .kind = Kind::json, .json = &it.value()};
  // A sorting writer gets the keys ordered first; otherwise the order is the same as in to_dict.
  if (writer.sorted()) CanonicalJsonWriter::sort_members(members, n);
  writer.begin_object();
  for (std::size_t i = 0; i < n; ++i) writer.member(members[i]);
  writer.end_object();
}

Json TranscriptionSegment::to_dict() const {
  auto guard = lock();
  return to_dict_locked();
}

Json TranscriptionSegment::to_list() const {
  auto guard = lock();
  Json out = Json::array();
  // The list always has four items: absent times become null, non-string text becomes "", and the
  // fourth item is the speaker name, which is empty for meta lines and unowned segments.
  out.push_back(f_.start ? Json(*f_.start) : Json());
  out.push_back(f_.end ? Json(*f_.end) : Json());
  out.push_back(f_.text.is_string() ? f_.text : Json(""));
  out.push_back(speaker_name_locked());
  return out;
}

std::optional<std::size_t> TranscriptionSegment::get_index() const {
  auto guard = lock();
  // index_of_locked is called with the shared lock already held by the guard above.
  auto o = owner();
  if (!o) return std::nullopt;
  return o->index_of_locked(this);
}

const std::vector<std::string>& TranscriptionSegment::get_available_categories() {
  static const std::vector<std::string> categories{"speaker", "note"};
  return categories;
}

}  // namespace vantrel
