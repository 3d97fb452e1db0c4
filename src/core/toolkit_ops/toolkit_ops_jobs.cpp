/*
 * Gives each queued job a JobContext that reads and writes its own queue item through the hub's
 * processing queue: status, progress, output lines, cancellation and the claimed output file. The
 * context keeps the item's id and settings; with an empty id the queue-backed calls fall back to
 * no-ops or empty answers. Interface tracking is a notifier plus a counter: each attach returns a
 * new token, and only the latest token can detach. When a transcription ends,
 * transcription_finished links it to its timeline, passes its path to the video-indexing items
 * named in its settings, and finally records the path on its own item.
 */
#include <memory>

#include "core/logger.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"

namespace vantrel {

namespace {

// The queue record's field naming the output file an item chose.
constexpr const char* kClaimedOutput = "claimed_output_path";

class HubJobContext final : public JobContext {
 public:
  HubJobContext(ToolkitOps& hub, std::string queue_id, TranscriptionSettings settings)
      : hub_(hub), queue_id_(std::move(queue_id)), settings_(std::move(settings)) {}

  const TranscriptionSettings& settings() const override { return settings_; }

  void set_status(const std::string& status) override {
    if (!queue_id_.empty()) queue().update_status(queue_id_, status);
  }

  void set_progress(std::optional<int> progress) override {
    // Empty text is how the queue shows no progress.
    if (!queue_id_.empty()) hub_.transcription_progress(queue_id_, progress ? Json(*progress) : Json(""));
  }

  // Only a stored number counts as progress, so the empty text that set_progress writes for "none"
  // comes back as absent.
  std::optional<int> progress() const override {
    if (queue_id_.empty()) return std::nullopt;
    auto stored = queue().get_progress(queue_id_);
    if (!stored || !stored->is_number()) return std::nullopt;
    return stored->get<int>();
  }

  void add_output(const std::string& line) override {
    if (!queue_id_.empty()) queue().update_output(queue_id_, line);
  }

  // A missing status also counts as a cancel request, so a job whose item has left the queue stops
  // as well.
  bool cancel_requested() const override {
    if (queue_id_.empty()) return false;
    auto status = queue().get_status(queue_id_);
    return !status || *status == "canceling" || *status == "canceled";
  }

  bool cancelled() override { return !queue_id_.empty() && queue().cancel_if_canceled(queue_id_); }

  bool notify(const std::string& title, const std::string& text) override { return hub_.notify_user(title, text); }

  std::optional<std::string> claimed_output() const override {
    if (queue_id_.empty()) return std::nullopt;
    auto item = queue().get_item(queue_id_);
    if (!item) return std::nullopt;
    auto it = item->find(kClaimedOutput);
    // An empty path counts as no claim.
    if (it == item->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }

  void claim_output(const std::string& path) override {
    // Written to the queue file at once: the claim must outlive a crash that
    // comes right after the first lines reach the disk.
    if (!queue_id_.empty()) queue().update_queue_item(queue_id_, Json{{kClaimedOutput, path}}, true);
  }

  Json app_setting(const std::string& name, const Json& default_value) const override {
    if (!hub_.app()) return default_value;
    // The application's answer is optional; an absent value also falls back to the default.
    return hub_.app()->get_app_setting(name, default_value).value_or(default_value);
  }

  void save_app_setting(const std::string& name, const Json& value) override {
    if (hub_.app()) hub_.app()->save_config(name, value);
  }

  // This is called even without a queue id: linking and handing the path on still happen, and only
  // the update of its own item is skipped.
  void set_result(const TranscriptionJobResult& result) override {
    hub_.transcription_finished(queue_id_, settings_, result);
  }

 private:
  ProcessingQueue& queue() const { return hub_.processing_queue(); }

  ToolkitOps& hub_;
  std::string queue_id_;
  TranscriptionSettings settings_;
};

}  // namespace

// The id is taken only from an object with a string "queue_id"; any other input gives an empty id
// and so a context that does not touch the queue. The settings are read from the whole item.
std::unique_ptr<JobContext> ToolkitOps::job_context(const Json& item) {
  auto id = item.is_object() ? item.find("queue_id") : item.end();
  std::string queue_id = id != item.end() && id->is_string() ? id->get<std::string>() : "";
  return job_context(queue_id, TranscriptionSettings::from_json(item));
}

std::unique_ptr<JobContext> ToolkitOps::job_context(const std::string& queue_id, TranscriptionSettings settings) {
  return std::make_unique<HubJobContext>(*this, queue_id, std::move(settings));
}

bool ToolkitOps::notify_user(const std::string& title, const std::string& text) {
  // Both are needed: an interface that is attached, and a notification callback in the options.
  if (!interface_attached() || !options_.notify_user) return false;
  options_.notify_user(*this, title, text);
  return true;
}

std::uint64_t ToolkitOps::attach_interface(InterfaceNotifier show) {
  std::lock_guard lock(interface_mutex_);
  interface_ = std::move(show);
  // The token grows with each attach, so a stale token cannot detach a newer interface. For
  // example, attach gives 1 and then 2, and detach(1) leaves the second notifier in place.
  return ++interface_token_;
}

void ToolkitOps::detach_interface(std::uint64_t token) {
  std::lock_guard lock(interface_mutex_);
  if (token == interface_token_) interface_ = nullptr;
}

bool ToolkitOps::interface_attached() const {
  std::lock_guard lock(interface_mutex_);
  return static_cast<bool>(interface_);
}

bool ToolkitOps::show_in_interface(const std::string& title, const std::string& text) {
  InterfaceNotifier show;
  {
    std::lock_guard lock(interface_mutex_);
    // The callback is copied under the lock and called after the lock is released, so a callback
    // that attaches or detaches an interface does not block on this mutex.
    show = interface_;
  }
  if (!show) return false;
  show(title, text);
  return true;
}

void ToolkitOps::transcription_finished(const std::string& queue_id, const TranscriptionSettings& settings,
                                        const TranscriptionJobResult& result) {
  const std::string& path = result.transcription_file_path;
  // true forces the link. Without it the call would toggle and could remove an existing link.
  if (result.project_name && result.timeline_name && app_)
    link_transcription_path_to_timeline(path, *result.timeline_name, true, *result.project_name);
  for (const auto& id : settings.video_indexing_queue_ids) add_transcription_file_path_to_queue_item(id, path);
  // The path first: items waiting on this one read it as soon as it is done.
  if (!queue_id.empty()) processing_queue_->update_queue_item(queue_id, {{"transcription_file_path", path}});
}

}  // namespace vantrel
