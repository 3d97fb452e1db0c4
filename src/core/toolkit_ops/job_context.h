#pragma once

// What a job sees of the program around it. The hub gives one per queue item;
// a job never reaches the hub itself, so it runs the same without a queue.

#include <optional>
#include <string>

#include "core/json.h"
#include "core/toolkit_ops/transcription_settings.h"

namespace vantrel {

// What a finished transcription leaves for the items around it.
struct TranscriptionJobResult {
  std::string transcription_file_path;
  std::optional<std::string> timeline_name;
  std::optional<std::string> project_name;
};

class JobContext {
 public:
  virtual ~JobContext() = default;

  virtual const TranscriptionSettings& settings() const = 0;

  virtual void set_status(const std::string& status) = 0;
  // Absent clears it.
  virtual void set_progress(std::optional<int> progress) = 0;
  // As the item now holds it; absent when it holds none.
  virtual std::optional<int> progress() const = 0;
  virtual void add_output(const std::string& line) = 0;

  // The work should stop: the item is gone or a cancel was asked for. Cheap
  // enough to ask while decoding.
  virtual bool cancel_requested() const = 0;
  // A checkpoint: a cancel request becomes the final "canceled"; true then.
  virtual bool cancelled() = 0;

  // An operating-system notification; false when there is no interface to
  // show it, so the job decides what goes to the log instead.
  virtual bool notify(const std::string& title, const std::string& text) = 0;

  // Application settings with their defaults.
  virtual Json app_setting(const std::string& name, const Json& default_value) const = 0;
  virtual void save_app_setting(const std::string& name, const Json& value) = 0;

  // The file the work chose for its output, kept with the work so that a
  // resumed run (after a crash or restart) writes into it again instead of
  // taking it for someone else's file. Absent when nothing was chosen yet.
  virtual std::optional<std::string> claimed_output() const { return std::nullopt; }
  virtual void claim_output(const std::string& path) {}

  // The saved transcription, before the job reports "done": whatever waits
  // for it must find it by then.
  virtual void set_result(const TranscriptionJobResult& result) = 0;
};

}  // namespace vantrel
