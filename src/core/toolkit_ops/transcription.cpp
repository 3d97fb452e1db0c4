/*
 * Keeps one transcription document in memory and moves it between its JSON file and its callers.
 * The known attributes live in a fixed array indexed in the same order as known_keys(). Segments
 * live in a list kept sorted by start time, with segment_ids_ mirroring their ids index for index.
 * Members the code does not know are kept as other data and written back after the known ones.
 * Every edit runs under the document's recursive mutex, marks it dirty and bumps a revision
 * counter. Saves run either at once or through a delayed saver, and after the main file they write
 * the .srt and .txt companions; listeners learn of changes through one process-wide notifier.
 */
#include "core/toolkit_ops/transcription.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <random>
#include <tuple>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/hashing.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/canonical_json.h"
#include "core/toolkit_ops/transcript_line.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Open documents stay until the process ends, so every window and task naming
// a path shares one.
DocumentRegistry<Transcription, true>& registry() {
  // A function-local static is built once, on first use, even when several threads call in
  // together.
  static DocumentRegistry<Transcription, true> r;
  return r;
}

// One callback for the whole process, with the mutex that guards replacing and reading it.
struct NotifierSlot {
  std::mutex m;
  Transcription::Notifier notifier;
};

NotifierSlot& notifier_slot() {
  static NotifierSlot slot;
  return slot;
}

// Judges a value the way a loose truthiness check would: absent or null is false, a number is true
// when nonzero, and a string, list or map is true when non-empty. For example 0.0 and "" are
// false, while the string "0" is true.
bool truthy(const std::optional<Json>& value) {
  if (!value) return false;
  const Json& v = *value;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Reads an id as a whole number. Integers pass as they are. A float passes only when it is finite,
// has no fraction and is below 9e18 in size, so the cast fits a long long. A string passes only as
// 1 to 18 ASCII digits, which stoll cannot overflow. So 3.0 gives 3 and "007" gives 7, while 3.5,
// "-1", "" and "1e3" give nothing.
std::optional<long long> id_number(const Json& id) {
  if (id.is_number_integer() || id.is_number_unsigned()) return id.get<long long>();
  if (id.is_number_float()) {
    double v = id.get<double>();
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e18) return static_cast<long long>(v);
    return std::nullopt;
  }
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// Ids are compared as numbers when they are numbers or decimal text.
std::string id_key(const Json& id) {
  // For example 7, 7.0 and "7" all give the key "7". The 0x01 byte in front of any other id keeps
  // it from ever matching the key of a number.
  if (auto n = id_number(id)) return std::to_string(*n);
  return "\x01" + dump_canonical_json(id);
}

// The same numeric rule applies here, so "7" equals 7. Ids that are not numbers equal only an
// identical JSON value.
bool ids_equal(const Json& a, const Json& b) {
  auto na = id_number(a);
  auto nb = id_number(b);
  if (na && nb) return *na == *nb;
  return a == b;
}

// Wall-clock seconds since the epoch, with a fraction.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Changes only the bytes A to Z, so multibyte UTF-8 text passes through unchanged.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Local date and time as 20 digits: YYYYMMDDhhmmss and microseconds.
std::string timestamp_digits() {
  auto now = std::chrono::system_clock::now();
  // The remainder modulo one million is the microsecond part of the current second. It fills the
  // last six digits.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r is the POSIX reentrant form: it fills the caller's tm, so threads do not share one
  // result buffer.
  localtime_r(&t, &tm);
  // Fourteen date and time digits plus six microsecond digits and the terminating NUL fit easily
  // in 32 bytes.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

}  // namespace

// A key's position in this list is its index into fields_, and it must match the Key constants
// such as kName and kSegments that the code compares with the loop index. When keys are not
// sorted, the order here is also the order members take in the saved file.
const std::vector<std::string>& Transcription::known_keys() {
  static const std::vector<std::string> keys{
      "name",          "task",           "whisper_model",   "segments",          "transcript_groups",
      "srt_file_path", "audio_file_path", "txt_file_path",  "language",          "whisper_language",
      "timeline_fps",  "timeline_start_tc", "timeline_name", "project_name",     "transcription_id",
      "incomplete",    "video_index_path"};
  return keys;
}

// Every known key except "segments", which changes only through the segment methods. The list is
// built once and also feeds the error message in set().
const std::vector<std::string>& Transcription::settable_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& key : known_keys())
      if (key != "segments") out.push_back(key);
    return out;
  }();
  return keys;
}

// A linear search over the short key list. Nothing is returned for a key that is not known, and
// load_locked files such keys as other data.
std::optional<std::size_t> Transcription::key_index(const std::string& key) {
  const auto& keys = known_keys();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

// The mutex is recursive because locked paths call methods that lock again. For example, get()
// holds the lock while calling segments_dict(), which takes it a second time.
Transcription::Transcription(Private) : mutex_(std::make_shared<std::recursive_mutex>()) {}

Transcription::~Transcription() = default;

// The id is the MD5 hex of the path string exactly as given. Two spellings of the same file
// therefore give two ids and two documents.
std::string Transcription::path_id_of(const std::string& path) { return md5_hex(path); }

// The registry shares one document for each path id. The loaded flag records whether the load
// callback ran during this call. A forced reload then only reads the file when the document was
// already open, so a new document is never read twice.
std::shared_ptr<Transcription> Transcription::open(const std::string& path, bool force_reload) {
  bool loaded = false;
  auto doc = registry().open(
      path_id_of(path), [] { return std::make_shared<Transcription>(Private{}); },
      [&](Transcription& d) {
        d.load_locked(path);
        loaded = true;
      });
  if (force_reload && !loaded) {
    auto l = doc->lock();
    doc->load_locked(path);
  }
  return doc;
}

// The document stays out of the registry, so every call gives an independent copy even for the
// same path. With an empty path it stays empty. The lock is taken because load_locked expects its
// caller to hold it.
std::shared_ptr<Transcription> Transcription::create_unregistered(const std::string& path) {
  auto doc = std::make_shared<Transcription>(Private{});
  if (!path.empty()) {
    auto l = doc->lock();
    doc->load_locked(path);
  }
  return doc;
}

void Transcription::set_notifier(Notifier notifier) {
  auto& slot = notifier_slot();
  std::lock_guard<std::mutex> l(slot.m);
  slot.notifier = std::move(notifier);
}

namespace {
// The callback is copied under the slot mutex and called after the mutex is released. A notifier
// that calls set_notifier therefore does not deadlock on slot.m, and a swap during the call cannot
// free the function that is running.
void announce(const std::string& action) {
  Transcription::Notifier notifier;
  {
    auto& slot = notifier_slot();
    std::lock_guard<std::mutex> l(slot.m);
    notifier = slot.notifier;
  }
  if (notifier) notifier(action);
}
}  // namespace

// Putting the path id in the action name lets listeners react only to the document they show.
void Transcription::notify_update() const { announce("update_transcription_" + transcription_path_id()); }

void Transcription::notify_groups_update() const {
  announce("update_transcription_groups_" + transcription_path_id());
}

void Transcription::flush_all_pending_saves() { DelayedSave::flush_all(); }

std::string Transcription::transcription_file_path() const {
  auto l = lock();
  return path_;
}

std::string Transcription::transcription_path_id() const {
  auto l = lock();
  return path_id_;
}

// An unknown key gives nothing, even when the file held it as other data. Segments are rebuilt as
// a fresh list of maps on every call. Other fields come back exactly as stored.
std::optional<Json> Transcription::get(const std::string& key) const {
  auto index = key_index(key);
  if (!index) return std::nullopt;
  auto l = lock();
  if (*index == kSegments) return segments_present_ ? std::optional<Json>(segments_dict()) : std::nullopt;
  return fields_[*index];
}

// Wraps the pair in a one-member map, so a single key goes through the same checks as a map of
// keys.
bool Transcription::set(const std::string& key, const Json& value) {
  Json values = Json::object();
  values[key] = value;
  return set(values);
}

// All keys are checked before any is applied, so a bad key changes nothing. For example {"name":
// "A", "segments": []} fails and leaves name as it was. A null value clears the field, and a
// cleared field is left out of saves. Only a value that really changes marks the document dirty.
// Validity is recomputed afterwards because video_index_path counts toward it.
bool Transcription::set(const Json& values) {
  if (!values.is_object()) {
    QLOG_ERROR("Cannot set transcription attributes from {}: a map of attributes is expected.",
               dump_json_short(values));
    return false;
  }
  // This comma-joined list is built only to name the settable keys in the error message.
  std::string settable;
  for (const auto& key : settable_keys()) settable += (settable.empty() ? "" : ", ") + key;
  for (auto it = values.begin(); it != values.end(); ++it) {
    auto index = key_index(it.key());
    if (!index || *index == kSegments) {
      QLOG_ERROR("Cannot set the attribute {} for Transcription, only {} can be set.", it.key(), settable);
      return false;
    }
  }
  auto l = lock();
  for (auto it = values.begin(); it != values.end(); ++it) {
    auto index = *key_index(it.key());
    std::optional<Json> value;
    if (!it.value().is_null()) value = it.value();
    if (fields_[index] != value) {
      fields_[index] = std::move(value);
      mark_dirty_locked();
    }
  }
  refresh_validity_locked();
  return true;
}

// A field that holds something other than a string, such as a number, reads as absent here.
std::optional<std::string> Transcription::string_field_locked(Key key) const {
  const auto& value = fields_[key];
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// A relative path is resolved against the folder of the transcription file. For example, with
// path_ "/p/t.json" and "a.wav" stored, the result is "/p/a.wav". An empty or absolute value is
// returned unchanged.
std::optional<std::string> Transcription::resolved_path_locked(Key key) const {
  auto value = string_field_locked(key);
  if (!value || value->empty()) return value;
  fs::path p(*value);
  if (p.is_absolute()) return value;
  return (fs::path(path_).parent_path() / p).string();
}

std::optional<std::string> Transcription::name() const {
  auto l = lock();
  return string_field_locked(kName);
}
std::optional<std::string> Transcription::task() const {
  auto l = lock();
  return string_field_locked(kTask);
}
std::optional<std::string> Transcription::transcription_id() const {
  auto l = lock();
  return string_field_locked(kTranscriptionId);
}
// Returned as raw JSON, since the stored rate may be a number or a string.
std::optional<Json> Transcription::timeline_fps() const {
  auto l = lock();
  return fields_[kTimelineFps];
}
std::optional<std::string> Transcription::timeline_start_tc() const {
  auto l = lock();
  return string_field_locked(kTimelineStartTc);
}
// A missing flag gives nothing. A present flag is judged by truthy, so 0, "" and false all read as
// false.
std::optional<bool> Transcription::incomplete() const {
  auto l = lock();
  if (!fields_[kIncomplete]) return std::nullopt;
  return truthy(fields_[kIncomplete]);
}
// The srt and txt paths come back as stored, without the folder resolution that audio_file_path
// and video_index_path apply.
std::optional<std::string> Transcription::srt_file_path() const {
  auto l = lock();
  return string_field_locked(kSrtFilePath);
}
std::optional<std::string> Transcription::txt_file_path() const {
  auto l = lock();
  return string_field_locked(kTxtFilePath);
}
std::optional<std::string> Transcription::audio_file_path() const {
  auto l = lock();
  return resolved_path_locked(kAudioFilePath);
}
std::optional<std::string> Transcription::video_index_path() const {
  auto l = lock();
  return resolved_path_locked(kVideoIndexPath);
}
Json Transcription::other_data() const {
  auto l = lock();
  return other_data_;
}
bool Transcription::exists() const {
  auto l = lock();
  return exists_;
}
bool Transcription::is_transcription_file() const {
  auto l = lock();
  return is_transcription_file_;
}
bool Transcription::has_segments() const {
  auto l = lock();
  return has_segments_;
}
bool Transcription::word_precision() const {
  auto l = lock();
  return word_precision_;
}
bool Transcription::is_dirty() const {
  auto l = lock();
  return dirty_;
}
std::string Transcription::last_hash() const {
  auto l = lock();
  return last_hash_;
}
std::optional<double> Transcription::last_save_time() const {
  auto l = lock();
  return last_save_time_;
}
bool Transcription::has_pending_save() const {
  auto l = lock();
  return saver_.pending();
}

// save_now compares revision_ before and after its write to tell whether edits came in meanwhile.
void Transcription::mark_dirty_locked() {
  dirty_ = true;
  ++revision_;
}

// Resets everything that loading fills. It leaves path_, path_id_, dirty_, revision_,
// last_save_time_ and the pending saver as they are.
void Transcription::clear_locked() {
  for (auto& field : fields_) field.reset();
  segments_present_ = false;
  segments_.clear();
  forget_undo_locked();
  segment_ids_.clear();
  other_data_ = Json::object();
  exists_ = false;
  is_transcription_file_ = false;
  has_segments_ = false;
  word_precision_ = false;
  last_hash_.clear();
}

void Transcription::load_from_file(const std::string& path) {
  auto l = lock();
  load_locked(path);
}

// Rebuilds the document from the file at path. Known keys with null values are dropped, except
// name. A name that is null or empty becomes the file stem, so "/p/talk.json" with "name": ""
// gives "talk", while a missing name stays missing. A segments member that is not a list only
// warns and leaves segments_present_ false, so the file is not valid unless it has a video index.
// Companion paths that point nowhere also only warn. Unknown keys keep their file order in
// other_data_.
void Transcription::load_locked(const std::string& path) {
  clear_locked();
  path_ = path;
  path_id_ = path_id_of(path);
  // Malformed JSON loads as an empty record; callers refuse it by its flags.
  // The .srt/.txt companions' leftovers of crashed writes go with its own.
  const std::string base = fs::path(transcription_base_path(path)).filename().string();
  auto [exists, data] = load_document_file(
      path, "Transcription file",
      [](std::string_view text, std::string* error) {
        auto parsed = parse_json_text(text, kMaxJsonDepth);
        if (!parsed && error)
          *error = "not valid JSON, or nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return parsed;
      },
      {base + ".srt", base + ".txt"});
  exists_ = exists;
  // With an error code, fs::exists does not throw on an unreadable folder. It returns false, so
  // that case also warns.
  std::error_code ec;

  const fs::path folder = fs::path(path).parent_path();
  const std::string derived_name = fs::path(path).stem().string();
  const auto& keys = known_keys();
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    auto it = data.find(keys[i]);
    // present treats a null member as absent. Only the name branch below looks at null members.
    const bool present = it != data.end() && !it->is_null();
    if (i == kName) {
      if (it != data.end() && (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())))
        fields_[kName] = derived_name;
      else if (present)
        fields_[kName] = *it;
      continue;
    }
    if (!present) continue;
    if (i == kSegments) {
      if (!it->is_array()) {
        QLOG_WARNING("The segments of transcription file {} are not a list.", path);
        continue;
      }
      segments_present_ = true;
      segments_.reserve(it->size());
      // Each segment gets a back-pointer to its document. shared_from_this needs the document to
      // be owned by a shared_ptr, which both open and create_unregistered ensure.
      auto self = shared_from_this();
      for (auto& record : *it) segments_.push_back(TranscriptionSegment::adopt(std::move(record), self));
      continue;
    }
    if ((i == kSrtFilePath || i == kAudioFilePath || i == kTxtFilePath) && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      fs::path referenced(it->get<std::string>());
      if (!referenced.is_absolute()) referenced = folder / referenced;
      if (!fs::exists(referenced, ec))
        QLOG_WARNING("File {} referenced in {} does not exist.", it->get<std::string>(), path);
    }
    // The value is moved out of data. The other-data loop below takes only unknown keys, so it
    // never touches these moved members.
    fields_[i] = std::move(*it);
  }
  // Appending to the object's member list keeps the file's order for unknown keys.
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!key_index(it.key())) other_data_.get_ref<Json::object_t&>().emplace_back(it.key(), std::move(it.value()));

  reset_segments_locked();
  // Word timing is judged from the first segment after sorting alone: it counts when that
  // segment's words is a non-empty list.
  word_precision_ = !segments_.empty() && segments_.front()->f_.words.is_array() && !segments_.front()->f_.words.empty();
  // The hash uses sorted keys and compact text, the same form save_now hashes, so the two hashes
  // can be compared.
  last_hash_ = md5_hex(record_text_locked({.sort_keys = true}, nullptr));
}

// A pending delayed save is written first when asked, so the reload does not drop edits that were
// waiting for their timer.
void Transcription::reload_from_file(bool save_first) {
  if (save_first) flush_pending_save();
  auto l = lock();
  load_locked(path_);
}

void Transcription::reset_segments_locked() {
  // Sorts by start time. Two segments with the same start put one whose meta is true first. For
  // example, a meta line at 12.0 goes before an ordinary line at 12.0. stable_sort keeps the
  // insertion order of full ties.
  const auto before = [](const SegmentPtr& a, const SegmentPtr& b) {
    // Lines without a start go first, so a broken file shows as not valid.
    const double sa = a->f_.start.value_or(-std::numeric_limits<double>::infinity());
    const double sb = b->f_.start.value_or(-std::numeric_limits<double>::infinity());
    if (sa != sb) return sa < sb;
    return a->f_.meta.value_or(false) && !b->f_.meta.value_or(false);
  };
  // Files and most edits keep the list in order already.
  if (!std::is_sorted(segments_.begin(), segments_.end(), before))
    std::stable_sort(segments_.begin(), segments_.end(), before);
  has_segments_ = !segments_.empty();
  segment_ids_.clear();
  segment_ids_.reserve(segments_.size());
  // segment_ids_ must match segments_ index for index. Every insert or erase on one list repeats
  // on the other, or the lists are rebuilt here.
  for (const auto& segment : segments_) segment_ids_.push_back(segment->f_.id);
  refresh_validity_locked();
}

// The segments count as valid when the key was loaded or added and the list is empty, or its first
// segment has both start and end. After sorting, a segment with no start would come first. A
// truthy video_index_path also makes the document valid.
void Transcription::refresh_validity_locked() {
  const bool valid_segments =
      segments_present_ && (segments_.empty() || (segments_.front()->f_.start && segments_.front()->f_.end));
  is_transcription_file_ = valid_segments || truthy(fields_[kVideoIndexPath]);
}

// Known keys come in list order, with absent fields left out and segments only when present. Other
// data follows in its own order.
Json Transcription::to_dict_locked() const {
  Json record = Json::object();
  const auto& keys = known_keys();
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (i == kSegments) {
      if (!segments_present_) continue;
      Json list = Json::array();
      for (const auto& segment : segments_) list.push_back(segment->to_dict_locked());
      record["segments"] = std::move(list);
    } else if (fields_[i]) {
      record[keys[i]] = *fields_[i];
    }
  }
  auto& items = record.get_ref<Json::object_t&>();
  for (auto it = other_data_.begin(); it != other_data_.end(); ++it) items.emplace_back(it.key(), it.value());
  return record;
}

// Writes the record straight to text. The members hold pointers into fields_ and other_data_, so
// they are valid only while the lock is held and nothing changes. A given last_modified replaces
// the stored member of that name, or is appended when there is none. Segments are written one by
// one through write_locked instead of being built as a JSON list. The reserve guesses 220 bytes
// per segment when indented and 140 when compact, plus 1024 bytes.
std::string Transcription::record_text_locked(const CanonicalJsonOptions& options,
                                              const Json* last_modified) const {
  using Kind = CanonicalMember::Kind;
  std::vector<CanonicalMember> members;
  members.reserve(kKeyCount + other_data_.size() + 1);
  const auto& keys = known_keys();
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (i == kSegments) {
      if (segments_present_) members.push_back({.key = keys[i], .kind = Kind::custom});
    } else if (fields_[i]) {
      members.push_back({.key = keys[i], .kind = Kind::json, .json = &*fields_[i]});
    }
  }
  bool stamped = false;
  for (auto it = other_data_.begin(); it != other_data_.end(); ++it) {
    const Json* value = &it.value();
    if (last_modified && it.key() == "last_modified") {
      value = last_modified;
      stamped = true;
    }
    members.push_back({.key = it.key(), .kind = Kind::json, .json = value});
  }
  if (last_modified && !stamped) members.push_back({.key = "last_modified", .kind = Kind::json, .json = last_modified});
  if (options.sort_keys) CanonicalJsonWriter::sort_members(members.data(), members.size());

  std::string text;
  text.reserve(segments_.size() * (options.indent >= 0 ? 220 : 140) + 1024);
  CanonicalJsonWriter writer(text, options);
  writer.begin_object();
  for (const auto& member : members) {
    if (member.kind != Kind::custom) {
      writer.member(member);
      continue;
    }
    writer.key(member.key);
    writer.begin_array();
    for (const auto& segment : segments_) segment->write_locked(writer);
    writer.end_array();
  }
  writer.end_object();
  return text;
}

Json Transcription::to_dict() const {
  auto l = lock();
  return to_dict_locked();
}

// An unchanged document that is not forced saves nothing. A delay of zero or less cancels any
// scheduled save and writes at once. Otherwise the saver schedules the write and the method
// returns scheduled.
SaveOutcome Transcription::save_soon(const SaveOptions& options) {
  Lock l = lock();
  if (!dirty_ && !options.force) {
    QLOG_DEBUG("Transcription is unchanged. Not saving.");
    return {SaveOutcome::Status::unchanged, {}};
  }
  if (options.delay_seconds <= 0) {
    // Taking the pending save cancels it, so its timer does not write the file a second time.
    saver_.take();
    // save_now locks only around its two short phases. Releasing the lock here keeps the file
    // write outside it.
    l.unlock();
    return save_now(options);
  }
  // The timer keeps the document until it has written it; timed saves
  // always bring the companions up to date.
  saver_.schedule(options, [self = shared_from_this()](const SaveOptions& o) {
    SaveOptions with_companions = o;
    with_companions.auxiliaries = true;
    self->save_now(with_companions);
  });
  return {SaveOutcome::Status::scheduled, {}};
}

// Gives nothing when no save is pending. Otherwise it writes now, including the companions.
std::optional<SaveOutcome> Transcription::flush_pending_save() {
  auto options = saver_.take();
  if (!options) return std::nullopt;
  options->auxiliaries = true;
  return save_now(*options);
}

// Saves in three phases: a snapshot of the text, hash and revision under the lock, the file write
// without the lock, then bookkeeping under the lock. A failed write leaves dirty_, last_hash_ and
// last_modified unchanged. For example, with revision 5 snapshotted, an edit during the write
// raises revision_ to 6 and the document stays dirty.
SaveOutcome Transcription::save_now(const SaveOptions& options) {
  // The stamp is whole seconds as a decimal string; for example, 123.9 seconds gives "123".
  const Json stamp = std::to_string(static_cast<long long>(now_seconds()));
  std::string file_text;
  std::string hash_text;
  std::string path;
  unsigned long long revision = 0;
  {
    auto l = lock();
    // Both texts carry the new stamp. The file is indented by four spaces, while the hashed form
    // has sorted keys and no indentation.
    file_text = record_text_locked({.indent = 4}, &stamp);
    hash_text = record_text_locked({.sort_keys = true}, &stamp);
    path = path_;
    revision = revision_;
  }

  auto written = TranscriptionUtils::write_transcription_text(file_text, path, options.backup_hours);
  if (!written) {
    if (options.on_failure) options.on_failure();
    return {SaveOutcome::Status::failed, {}};
  }
  std::string hash = md5_hex(hash_text);
  {
    auto l = lock();
    exists_ = true;
    last_save_time_ = now_seconds();
    other_data_["last_modified"] = stamp;
    last_hash_ = std::move(hash);
    // Edits that arrived during the write keep the document dirty.
    if (revision_ == revision) dirty_ = false;
  }
  // The companions are written after the main file and outside the lock.
  if (options.auxiliaries) write_auxiliaries();
  if (options.on_success) options.on_success(*written);
  return {SaveOutcome::Status::saved, *written};
}

// Writes the .srt and .txt companions next to the transcription. Their names are forced to the
// document's own base name. When that changes a stored name, the main file is saved again so it
// records the new names. The method returns false when a name is missing, when a name is empty or
// equal to the transcription's own file name, or when a write fails.
bool Transcription::write_auxiliaries() {
  std::string path;
  std::optional<std::string> srt;
  std::optional<std::string> txt;
  bool names_added = false;
  std::optional<std::string> srt_text;
  std::string txt_text;
  {
    auto l = lock();
    path = path_;
    srt = string_field_locked(kSrtFilePath);
    txt = string_field_locked(kTxtFilePath);
    // The companions are this transcription's own "<base>.srt" and "<base>.txt":
    // a name taken from the file could point at any other file of the folder.
    const std::string base = fs::path(transcription_base_path(path_)).filename().string();
    const std::string own_srt = base + ".srt";
    const std::string own_txt = base + ".txt";
    // Each tuple holds the field key, the local name and the own name. A stored name that differs
    // from the own name is replaced. A missing name is filled only when the document has segments.
    // For example, with base "talk", a stored "other.srt" becomes "talk.srt" and the document is
    // marked dirty.
    for (auto [field, name, own] : {std::tuple{kSrtFilePath, &srt, &own_srt}, std::tuple{kTxtFilePath, &txt, &own_txt}}) {
      if (*name && **name != *own)
        QLOG_WARNING("Companion file \"{}\" of {} is not its own; using {} instead.", **name, path_, *own);
      if ((*name && **name != *own) || (!*name && has_segments_)) {
        *name = *own;
        fields_[field] = *own;
        mark_dirty_locked();
        names_added = true;
      }
    }
    // The companions mirror the segments as they are now, so take them under the lock.
    if (srt && txt) {
      srt_text = TranscriptionUtils::srt_text(segments_);
      txt_text = TranscriptionUtils::txt_text(segments_);
    }
  }
  // Setting auxiliaries to false stops save_now from calling back into this method. The lock is
  // already released, and save_now takes it itself.
  if (names_added) {
    SaveOptions names_only;
    names_only.auxiliaries = false;
    save_now(names_only);
    QLOG_DEBUG("Updated auxiliaries paths in transcription file {}.", path);
  }
  if (!srt || !txt) return false;

  const fs::path folder = fs::path(path).parent_path();
  const fs::path self_name = fs::path(path).filename();
  bool ok = true;
  for (const auto& [name, text] : {std::pair{*srt, srt_text.value_or("")}, std::pair{*txt, txt_text}}) {
    fs::path file_name = fs::path(name);
    // A transcription named "x.srt" would otherwise be its own companion.
    if (file_name.empty() || file_name == self_name) {
      QLOG_WARNING("Not writing the companion file \"{}\" of {}.", name, path);
      ok = false;
      continue;
    }
    // Nothing to write leaves an existing companion as it was.
    if (text.empty()) continue;
    std::string error;
    // Every companion is written in the transcription's folder, whatever folder part its name
    // might have.
    if (!write_file_atomic(folder / file_name, text, &error)) {
      QLOG_ERROR("Cannot write {}: {}", (folder / file_name).string(), error);
      ok = false;
    }
  }
  return ok;
}

// Both values must be truthy. A rate of 0 or an empty start timecode gives nothing.
std::optional<std::pair<Json, Json>> Transcription::get_timecode_data() const {
  auto l = lock();
  if (truthy(fields_[kTimelineFps]) && truthy(fields_[kTimelineStartTc]))
    return std::make_pair(*fields_[kTimelineFps], *fields_[kTimelineStartTc]);
  return std::nullopt;
}

// A null argument clears its field. The document is always marked dirty and saved at once without
// companions, and the result of that save is returned.
SaveOutcome Transcription::set_timecode_data(const Json& fps, const Json& start_tc) {
  {
    auto l = lock();
    fields_[kTimelineFps] = fps.is_null() ? std::nullopt : std::optional<Json>(fps);
    fields_[kTimelineStartTc] = start_tc.is_null() ? std::nullopt : std::optional<Json>(start_tc);
    mark_dirty_locked();
  }
  SaveOptions options;
  options.force = true;
  options.delay_seconds = 0;
  options.auxiliaries = false;
  return save_soon(options);
}

// Hashes a random shuffle of the file path, or 10 random letters and digits when there is no path,
// together with the current time. The result is an MD5 hex id.
std::string Transcription::generate_id() const {
  std::string path = transcription_file_path();
  std::random_device rd;
  std::mt19937_64 gen(rd());
  if (path.empty()) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // sizeof counts the terminating NUL, so sizeof minus 2 is the last letter's index: 61 for the
    // 62 characters.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    for (int i = 0; i < 10; ++i) path.push_back(kChars[pick(gen)]);
  } else {
    std::shuffle(path.begin(), path.end(), gen);
  }
  return md5_hex(path + std::to_string(now_seconds()));
}

// Copies attributes, and optionally groups and segments, from source into this document. Only one
// document's lock is held at a time: the source's while its data is read, then this one's.
// Segments, groups, srt and txt paths and the incomplete flag are never taken from the source's
// fields here, so this document keeps its own values. It always gets a fresh transcription id.
// Cloned segments replace this document's segments and are given this document as owner. Without
// include_segments, the existing segments stay.
void Transcription::copy_transcription(const Transcription& source, bool include_groups, bool include_segments) {
  std::array<std::optional<Json>, kKeyCount> fields;
  bool segments_present = false;
  SegmentList segments;
  {
    auto l = source.lock();
    fields = source.fields_;
    segments_present = source.segments_present_;
    if (include_segments)
      for (const auto& segment : source.segments_) segments.push_back(segment->clone());
  }
  // generate_id locks this document through transcription_file_path, so it runs before the lock
  // below is taken.
  const std::string new_id = generate_id();
  auto l = lock();
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (i == kSegments || i == kTranscriptGroups || i == kSrtFilePath || i == kTxtFilePath || i == kIncomplete)
      continue;
    fields_[i] = fields[i];
  }
  fields_[kTranscriptionId] = new_id;
  if (include_groups) fields_[kTranscriptGroups] = fields[kTranscriptGroups];
  if (include_segments) {
    segments_ = std::move(segments);
    forget_undo_locked();
    for (const auto& segment : segments_) segment->set_owner(shared_from_this());
    segments_present_ = segments_present || !segments_.empty();
  }
  reset_segments_locked();
  mark_dirty_locked();
}

// Copies the list of pointers, not the segments. Later edits to a segment show through the copy.
SegmentList Transcription::get_segments() const {
  auto l = lock();
  return segments_;
}

Json Transcription::segments_dict() const {
  auto l = lock();
  Json list = Json::array();
  for (const auto& segment : segments_) list.push_back(segment->to_dict_locked());
  return list;
}

std::vector<Json> Transcription::segment_ids() const {
  auto l = lock();
  return segment_ids_;
}

std::size_t Transcription::get_num_segments() const {
  auto l = lock();
  return segments_.size();
}

std::optional<std::size_t> Transcription::index_of_locked(const TranscriptionSegment* segment) const {
  for (std::size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i].get() == segment) return i;
  return std::nullopt;
}

// Walks back from from_index, or from the last segment when none is given, to the nearest segment
// whose category is "speaker". It returns that segment's text, or "" when the text is not a string
// or no such segment exists. For example, with [speaker "A", line, line], index 2 gives "A".
std::string Transcription::speaker_in_force_locked(std::optional<std::size_t> from_index) const {
  if (segments_.empty()) return "";
  // An index past the end is clamped to the last segment. The loop breaks at 0 instead of
  // decrementing past it, since i is unsigned.
  std::size_t i = std::min(from_index.value_or(segments_.size() - 1), segments_.size() - 1);
  for (;; --i) {
    const auto& f = segments_[i]->f_;
    if (f.category.is_string() && f.category.get_ref<const std::string&>() == "speaker")
      return f.text.is_string() ? f.text.get<std::string>() : std::string();
    if (i == 0) break;
  }
  return "";
}

SegmentPtr Transcription::get_segment(std::optional<std::size_t> index, const std::optional<Json>& id) const {
  auto l = lock();
  return get_segment_locked(index, id);
}

// Finds a segment by id alone with a linear ids_equal search, or by index alone with a range
// check. When both are given, the segment at the index must also carry the id. An empty list
// returns null without logging.
SegmentPtr Transcription::get_segment_locked(std::optional<std::size_t> index, const std::optional<Json>& id) const {
  if (!index && !id) {
    QLOG_ERROR("Cannot get a segment without its index or id.");
    return nullptr;
  }
  if (segments_.empty()) return nullptr;
  if (!index) {
    for (const auto& segment : segments_)
      if (ids_equal(segment->f_.id, *id)) return segment;
    QLOG_ERROR("Segment with id {} not found.", dump_json_short(*id));
    return nullptr;
  }
  if (*index >= segments_.size()) {
    QLOG_ERROR("Segment index {} is out of range.", *index);
    return nullptr;
  }
  const auto& segment = segments_[*index];
  if (id && !ids_equal(segment->f_.id, *id)) {
    QLOG_ERROR("Segment at index {} has id {}, not the requested id {}.", *index, dump_json_short(segment->f_.id),
               dump_json_short(*id));
    return nullptr;
  }
  return segment;
}

// Uses the mirrored id list, which is correct only while it matches segments_.
bool Transcription::id_in_use_locked(const Json& id) const {
  for (const auto& other : segment_ids_)
    if (ids_equal(other, id)) return true;
  return false;
}

// The new id is one above the largest numeric id, and non-numeric ids are ignored. For example,
// ids 0, "7" and "x" give 8. An empty list, or one with no numeric id, gives 0.
long long Transcription::new_segment_id_locked() const {
  if (segments_.empty()) return 0;
  long long max = -1;
  for (const auto& id : segment_ids_)
    if (auto n = id_number(id)) max = std::max(max, *n);
  return max + 1;
}

long long Transcription::generate_new_segment_id() const {
  auto l = lock();
  return new_segment_id_locked();
}

// A null id, or one already used, is replaced with a new id; for example, with ids 0, 1 and 2,
// adding id 1 gives it 3. An index inside the list inserts there, and any other index appends.
// With skip_reset the list may stay unsorted until the caller resets it, but segment_ids_ stays
// aligned. Adding a segment always marks the segments as present.
SegmentPtr Transcription::add_segment_locked(SegmentPtr segment, std::optional<std::size_t> index, bool skip_reset) {
  segments_present_ = true;
  segment->set_owner(shared_from_this());
  if (segment->f_.id.is_null() || id_in_use_locked(segment->f_.id)) segment->f_.id = new_segment_id_locked();
  if (index && *index < segments_.size()) {
    forget_undo_locked();
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(*index), segment);
    segment_ids_.insert(segment_ids_.begin() + static_cast<std::ptrdiff_t>(*index), segment->f_.id);
  } else {
    forget_undo_locked();
    segments_.push_back(segment);
    segment_ids_.push_back(segment->f_.id);
  }
  if (!skip_reset) reset_segments_locked();
  mark_dirty_locked();
  return segment;
}

SegmentPtr Transcription::add_json_segment_locked(const Json& data, std::optional<std::size_t> index,
                                                  bool skip_reset, bool add_speaker) {
  // For a four-element list whose first two members are numbers with start below end, the fourth
  // member names the speaker. When that speaker differs from the one in force at the end of the
  // list, a speaker line [start, start, speaker, speaker] is appended first. For example, with "A"
  // in force, [10, 12, "hi", "B"] adds [10, 10, "B", "B"] before the line. The speaker line is
  // always appended, even when the line itself goes to an index.
  if (add_speaker && data.is_array() && data.size() == 4) {
    auto start = json_to_number(data[0]);
    auto end = json_to_number(data[1]);
    if (start && end && *start < *end) {
      const std::string speaker = data[3].is_string() ? data[3].get<std::string>() : std::string();
      if (speaker_in_force_locked(std::nullopt) != speaker) {
        Json speaker_line = Json::array({*start, *start, speaker, speaker});
        add_segment_locked(std::make_shared<TranscriptionSegment>(speaker_line, nullptr, true), std::nullopt,
                           skip_reset);
      }
    }
  }
  return add_segment_locked(std::make_shared<TranscriptionSegment>(data, nullptr, add_speaker), index, skip_reset);
}

SegmentPtr Transcription::add_segment(const SegmentPtr& segment, std::optional<std::size_t> index, bool skip_reset,
                                      bool add_speaker) {
  // A null segment adds nothing and returns null.
  if (!segment) return nullptr;
  auto l = lock();
  return add_segment_locked(segment, index, skip_reset);
}

SegmentPtr Transcription::add_segment(const Json& data, std::optional<std::size_t> index, bool skip_reset,
                                      bool add_speaker) {
  auto l = lock();
  return add_json_segment_locked(data, index, skip_reset, add_speaker);
}

// With overwrite, every existing segment that overlaps the span of a new timed segment is removed
// before any new segment is added. The new segments are then appended and sorted once at the end.
void Transcription::add_segments(const SegmentList& segments, bool overwrite, bool add_speaker) {
  auto l = lock();
  if (overwrite) {
    bool removed = false;
    for (const auto& segment : segments) {
      if (!segment) continue;
      auto start = segment->start();
      auto end = segment->end();
      if (start && end) delete_span_locked(*start, *end, nullptr, removed);
    }
  }
  for (const auto& segment : segments)
    if (segment) add_segment_locked(segment, std::nullopt, true);
  reset_segments_locked();
}

void Transcription::add_segments(const Json& segments, bool overwrite, bool add_speaker) {
  if (!segments.is_array()) {
    QLOG_ERROR("Cannot add segments from {}: a list is expected.", dump_json_short(segments));
    return;
  }
  auto l = lock();
  if (overwrite) {
    bool removed = false;
    for (const auto& data : segments) {
      // The probe is built only to read the start and end of each entry.
      TranscriptionSegment probe(data);
      if (probe.f_.start && probe.f_.end) delete_span_locked(*probe.f_.start, *probe.f_.end, nullptr, removed);
    }
  }
  for (const auto& data : segments) add_json_segment_locked(data, std::nullopt, true, add_speaker);
  reset_segments_locked();
}

// Turns finished transcript lines into segments and sorts once at the end. A line without an id
// leaves the segment's default id for add_segment_locked, which numbers a null or clashing id.
// Absent words leave the field untouched, while present but empty words give an empty list. The
// decoder figures are copied only when the line has them.
void Transcription::add_lines(const std::vector<TranscriptLine>& lines) {
  auto l = lock();
  for (const auto& line : lines) {
    auto segment = std::make_shared<TranscriptionSegment>();
    TranscriptionSegment::Fields& f = segment->f_;
    if (line.id) f.id = *line.id;
    f.start = line.start;
    f.end = line.end;
    if (line.words) {
      f.words = Json::array();
      for (const auto& w : *line.words)
        f.words.push_back({{"word", w.word}, {"start", w.start}, {"end", w.end}, {"probability", w.probability}});
    }
    f.text = line.text;
    if (const auto& d = line.decoding) {
      f.tokens = d->tokens;
      f.seek = d->seek;
      f.temperature = d->temperature;
      f.avg_logprob = d->avg_logprob;
      f.compression_ratio = d->compression_ratio;
      f.no_speech_prob = d->no_speech_prob;
    }
    add_segment_locked(std::move(segment), std::nullopt, true);
  }
  reset_segments_locked();
}

// An index out of range fails with an error. With reset false, sorting and validity are not
// refreshed, but segment_ids_ still loses the same entry.
bool Transcription::delete_segment(std::size_t index, bool reset) {
  auto l = lock();
  if (index >= segments_.size()) {
    QLOG_ERROR("Cannot delete segment {}: the index is out of range.", index);
    return false;
  }
  forget_undo_locked();
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(index));
  segment_ids_.erase(segment_ids_.begin() + static_cast<std::ptrdiff_t>(index));
  if (reset) reset_segments_locked();
  mark_dirty_locked();
  return true;
}

// A segment is removed when its start or its end lies within [start, end], both ends included, and
// the condition, if given, accepts it. For span 10 to 20, segments 5 to 12 and 19 to 30 go, while
// 5 to 30 stays because neither of its ends is inside. removed is only ever set to true, and the
// ids are rebuilt only when something was removed.
void Transcription::delete_span_locked(double start, double end,
                                       const std::function<bool(const TranscriptionSegment&)>& condition,
                                       bool& removed) {
  auto inside = [&](const std::optional<double>& t) { return t && *t >= start && *t <= end; };
  const std::size_t before = segments_.size();
  std::erase_if(segments_, [&](const SegmentPtr& segment) {
    if (!inside(segment->f_.start) && !inside(segment->f_.end)) return false;
    return !condition || condition(*segment);
  });
  if (segments_.size() != before) {
    forget_undo_locked();
    removed = true;
    segment_ids_.clear();
    for (const auto& segment : segments_) segment_ids_.push_back(segment->f_.id);
    mark_dirty_locked();
  }
}

// An empty document gives nothing. Otherwise the result is true even when no segment matched.
std::optional<bool> Transcription::delete_segments_between(
    double start, double end, bool reset, const std::function<bool(const TranscriptionSegment&)>& condition) {
  auto l = lock();
  if (segments_.empty()) return std::nullopt;
  bool removed = false;
  delete_span_locked(start, end, condition, removed);
  if (reset) reset_segments_locked();
  return true;
}

// The indexes must ascend by exactly one each. For example, {3, 4, 5} merges 3 through 5, while
// {3, 5} and {3, 3} are refused.
bool Transcription::merge_segments(const std::vector<std::size_t>& indexes) {
  if (indexes.size() < 2) return false;
  for (std::size_t i = 1; i < indexes.size(); ++i) {
    if (indexes[i] != indexes[i - 1] + 1) {
      QLOG_ERROR("Cannot merge segments. The segment indexes are not consecutive.");
      return false;
    }
  }
  return merge_lines(indexes.front(), indexes.back()).done;
}

// Null gives nothing, a non-list logs an error, and an empty list gives an empty result. The
// bounds are first made numeric in place, which changes the caller's intervals, and the intervals
// are sorted by start. For interval 10 to 20 and segments 8 to 11, 11 to 15, 15 to 19 and 19 to
// 22, it takes the middle two and stops at 19 to 22. The stop relies on segments_ being sorted. A
// segment inside two overlapping intervals appears twice.
std::optional<SegmentList> Transcription::time_intervals_to_transcript_segments(Json& intervals) const {
  if (intervals.is_null()) return std::nullopt;
  if (!intervals.is_array()) {
    QLOG_ERROR("Cannot find segments for time intervals {}: a list is expected.", dump_json_short(intervals));
    return std::nullopt;
  }
  SegmentList out;
  if (intervals.empty()) return out;
  for (auto& interval : intervals) {
    if (!interval.is_object()) continue;
    for (const char* bound : {"start", "end"})
      if (auto it = interval.find(bound); it != interval.end())
        if (auto number = json_to_number(*it)) *it = *number;
  }
  auto bound_of = [](const Json& interval, const char* key) -> std::optional<double> {
    if (!interval.is_object()) return std::nullopt;
    auto it = interval.find(key);
    if (it == interval.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  std::stable_sort(intervals.begin(), intervals.end(), [&](const Json& a, const Json& b) {
    return bound_of(a, "start").value_or(-std::numeric_limits<double>::infinity()) <
           bound_of(b, "start").value_or(-std::numeric_limits<double>::infinity());
  });

  auto l = lock();
  for (const auto& interval : intervals) {
    auto start = bound_of(interval, "start");
    auto end = bound_of(interval, "end");
    if (!start || !end) continue;
    for (const auto& segment : segments_) {
      const auto& f = segment->f_;
      if (!f.start || !f.end) continue;
      if (*f.start >= *start && *f.end <= *end) out.push_back(segment);
      if (*f.end > *end) break;
    }
  }
  return out;
}

// Works on a copy, so the caller's list keeps its original bounds and order.
std::optional<SegmentList> Transcription::time_intervals_to_transcript_segments(const Json& intervals) const {
  Json copy = intervals;
  return time_intervals_to_transcript_segments(copy);
}

// Skips null, repeated and untimed segments, sorts the rest by start, and joins spans only where
// one starts exactly where the last ended. For example, 1 to 2, 2 to 3 and 4 to 5 give [{1, 3},
// {4, 5}], while overlapping 1 to 3 and 2 to 4 stay separate.
std::optional<Json> Transcription::transcript_segments_to_time_intervals(const SegmentList& segments) const {
  struct Span {
    double start;
    double end;
  };
  std::vector<Span> spans;
  std::unordered_set<const TranscriptionSegment*> seen;
  for (const auto& segment : segments) {
    if (!segment || !seen.insert(segment.get()).second) continue;
    auto start = segment->start();
    auto end = segment->end();
    if (start && end) spans.push_back({*start, *end});
  }
  if (spans.empty()) {
    QLOG_DEBUG(
        "Could not convert transcript segments to time intervals because the segments are empty or not a list");
    return std::nullopt;
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  Json intervals = Json::array();
  Span current = spans.front();
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start == current.end) {
      current.end = spans[i].end;
    } else {
      intervals.push_back({{"start", current.start}, {"end", current.end}});
      current = spans[i];
    }
  }
  intervals.push_back({{"start", current.start}, {"end", current.end}});
  return intervals;
}

// The result is a copy, and it is an empty map when groups are absent or not a map.
Json Transcription::get_all_transcript_groups() const {
  auto l = lock();
  const auto& groups = fields_[kTranscriptGroups];
  if (groups && groups->is_object()) return *groups;
  return Json::object();
}

std::optional<bool> Transcription::set_transcript_groups(const Json& groups,
                                                         const std::optional<std::string>& group_id) {
  if (!groups.is_object()) {
    QLOG_ERROR("Cannot set transcript groups from {}: a map of groups is expected.", dump_json_short(groups));
    return std::nullopt;
  }
  // Without a group id, the given map replaces all groups. With one, only that entry is taken from
  // the map and merged into the existing groups.
  if (!group_id) return set_groups(groups).done;
  auto it = groups.find(*group_id);
  if (it == groups.end()) {
    QLOG_ERROR("Cannot set transcript group {}: it is not in the given groups.", *group_id);
    return std::nullopt;
  }
  Json all = get_all_transcript_groups();
  if (!all.is_object()) all = Json::object();
  all[*group_id] = *it;
  return set_groups(all).done;
}

// Builds an id from the name, trimmed, lowercased and with spaces removed, followed by the 20 time
// digits. For example, "  My Group " gives "mygroup" and then the digits. A retry differs only
// because the clock has moved on, and after 100 taken ids it gives up.
std::optional<std::string> Transcription::group_id_from_name_locked(const std::string& group_name) const {
  std::string stem = lower_ascii(strip_text(group_name));
  std::erase(stem, ' ');
  const auto& groups = fields_[kTranscriptGroups];
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string id = stem + timestamp_digits();
    if (!groups || !groups->is_object() || !groups->contains(id)) return id;
  }
  QLOG_ERROR("Couldn't generate a unique group id for group name {}", group_name);
  return std::nullopt;
}

std::optional<std::string> Transcription::group_id_from_name(const std::string& group_name) const {
  auto l = lock();
  return group_id_from_name_locked(group_name);
}

// Returns a one-entry map from id to name, notes and intervals, with notes defaulting to "". A
// null JSON value means no id could be made.
Json Transcription::prepare_transcript_group(const std::string& name, const Json& time_intervals,
                                             const std::optional<std::string>& group_id,
                                             const std::optional<std::string>& notes) const {
  const std::string clean_name = strip_text(name);
  std::optional<std::string> id = group_id;
  if (!id) id = group_id_from_name(clean_name);
  if (!id) return Json();
  Json group = Json::object();
  group["name"] = clean_name;
  group["notes"] = strip_text(notes.value_or(""));
  group["time_intervals"] = time_intervals;
  Json out = Json::object();
  out[*id] = std::move(group);
  return out;
}

// Gives nothing when the segments yield no timed span or no group id can be made.
std::optional<Json> Transcription::segments_to_groups(const SegmentList& segments, const std::string& name,
                                                      const std::optional<std::string>& group_id,
                                                      const std::optional<std::string>& notes) const {
  auto intervals = transcript_segments_to_time_intervals(segments);
  if (!intervals) return std::nullopt;
  Json group = prepare_transcript_group(name, *intervals, group_id, notes);
  if (group.is_null()) return std::nullopt;
  return group;
}

}  // namespace vantrel
