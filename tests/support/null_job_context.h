#pragma once

// A job context that shows nothing and keeps no settings: tests derive from
// it and override only what they watch.

#include "core/toolkit_ops/job_context.h"

namespace vantrel::test {

class NullJobContext : public JobContext {
 public:
  const TranscriptionSettings& settings() const override { return settings_; }
  void set_status(const std::string&) override {}
  void set_progress(std::optional<int>) override {}
  std::optional<int> progress() const override { return std::nullopt; }
  void add_output(const std::string&) override {}
  bool cancel_requested() const override { return false; }
  bool cancelled() override { return cancel_requested(); }
  bool notify(const std::string&, const std::string&) override { return false; }
  Json app_setting(const std::string&, const Json& default_value) const override { return default_value; }
  void save_app_setting(const std::string&, const Json&) override {}
  void set_result(const TranscriptionJobResult&) override {}

 protected:
  TranscriptionSettings settings_;
};

}  // namespace vantrel::test
