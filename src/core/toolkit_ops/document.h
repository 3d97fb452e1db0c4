#pragma once

// What transcriptions and stories share as documents: one object per path,
// delayed saves, loading their files, and the options and results of saves.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantrel {

// What a save request did.
struct SaveOutcome {
  enum class Status {
    saved,      // written now; path holds the file
    failed,     // an immediate save that could not write
    unchanged,  // nothing to save and not forced
    scheduled,  // a timed save was started, or one was already pending
  };
  Status status = Status::unchanged;
  std::string path;

  bool saved() const { return status == Status::saved; }
};

struct SaveOptions {
  bool force = false;
  // Hours between backup copies; 0 makes no backup.
  double backup_hours = 0;
  // Companion files (transcriptions only).
  bool auxiliaries = true;
  // 0 saves at once on the calling thread.
  double delay_seconds = 1.0;
  std::function<void(const std::string& path)> on_success;
  std::function<void()> on_failure;
};

// One debounced save of one document: a timer thread runs the save after the
// delay unless it is cancelled or taken over first. Every pending timer of
// the process can be fired at once (at exit).
class DelayedSave {
 public:
  DelayedSave();
  ~DelayedSave();
  DelayedSave(const DelayedSave&) = delete;
  DelayedSave& operator=(const DelayedSave&) = delete;

  bool pending() const;
  // The options of the pending save.
  std::optional<SaveOptions> pending_options() const;
  // Starts the timer unless one is pending (false then). The save runs on the
  // timer thread with the options it was scheduled with.
  bool schedule(const SaveOptions& options, std::function<void(const SaveOptions&)> save);
  // Cancels the pending timer and hands back its options, so the caller can
  // save now instead; absent when none was pending.
  std::optional<SaveOptions> take();

  // Fires every pending timer of the process and waits until they are done.
  static void flush_all();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Reads a document file for loading: leftovers of interrupted saves beside it
// (its own and those of the companion files named) are removed, a byte-order
// mark is skipped, nesting is limited. The record is empty when the file is
// missing or unreadable (the reason is logged with `what`, e.g. "Transcription file").
struct LoadedFile {
  bool exists = false;
  Json record = Json::object();
};
using JsonParser = std::optional<Json> (*)(std::string_view text, std::string* error);
LoadedFile load_document_file(const std::string& path, std::string_view what, JsonParser parse,
                              std::vector<std::string> companions = {});

// One shared document per path id. Documents come into the registry locked
// and are loaded before anyone else can use them. With keep_alive false, a
// document nobody holds any longer is dropped.
template <class Doc, bool keep_alive>
class DocumentRegistry {
 public:
  // The document for the id; `make` builds a new one and `load` fills it
  // under its own lock (doc->document_mutex()).
  template <class Make, class Load>
  std::shared_ptr<Doc> open(const std::string& id, Make&& make, Load&& load) {
    std::shared_ptr<Doc> doc;
    std::unique_lock<std::recursive_mutex> doc_lock;
    {
      std::lock_guard<std::mutex> l(mutex_);
      auto it = docs_.find(id);
      if (it != docs_.end()) doc = get(it->second);
      if (!doc) {
        doc = make();
        // Others asking for it meanwhile wait until it is loaded.
        doc_lock = std::unique_lock<std::recursive_mutex>(doc->document_mutex());
        docs_[id] = doc;
      }
    }
    if (doc_lock.owns_lock()) load(*doc);
    return doc;
  }

  std::vector<std::shared_ptr<Doc>> all() const {
    std::vector<std::shared_ptr<Doc>> out;
    std::lock_guard<std::mutex> l(mutex_);
    for (const auto& [id, entry] : docs_)
      if (auto doc = get(entry)) out.push_back(std::move(doc));
    return out;
  }

  // Drops the entry of a document that is going away.
  void forget_expired(const std::string& id) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto it = docs_.find(id); it != docs_.end() && !get(it->second)) docs_.erase(it);
  }

 private:
  using Entry = std::conditional_t<keep_alive, std::shared_ptr<Doc>, std::weak_ptr<Doc>>;
  static std::shared_ptr<Doc> get(const Entry& e) {
    if constexpr (keep_alive) return e;
    else return e.lock();
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> docs_;
};

}  // namespace vantrel
