#include "models/hub_job.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "core/toolkit_ops/job_context.h"

namespace vantrel::models {

HubOptions hub_options_from_settings(const SettingLookup& setting, std::filesystem::path cache_dir) {
  HubOptions hub;
  // Read as stored: a wrong kind is an error, not a quiet switch to the public hub.
  if (setting) {
    apply_hub_url_setting(hub, setting("whisper_model_hub_url", Json(hub.base_url)));
    hub.allow_insecure_http = setting("model_hub_allow_http", Json(false)) == Json(true);
  }
  hub.cache_dir = std::move(cache_dir);
  return hub;
}

std::string download_status_text(std::string_view model, const DownloadProgress& p) {
  // The small files before the weights go by too fast for figures.
  constexpr uint64_t kMB = 1'000'000;
  if (p.total < kMB) return fmt::format("downloading {}", model);
  return fmt::format("downloading {} ({} of {} MB)", model, (p.done + kMB / 2) / kMB, (p.total + kMB / 2) / kMB);
}

void follow_download(JobContext& context, std::string model, HubOptions& options,
                     std::function<void(const std::string&)> on_status) {
  options.cancelled = [&context] { return context.cancel_requested(); };
  struct Shown {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  auto shown = std::make_shared<Shown>();
  options.progress = [&context, model = std::move(model), on_status = std::move(on_status),
                      shown](const DownloadProgress& p) {
    // Every status change is stored with the queue: a few a second is plenty.
    const auto now = std::chrono::steady_clock::now();
    std::string text = download_status_text(model, p);
    const bool figures_shown = shown->text.find(" MB)") != std::string::npos;
    if (text == shown->text || (figures_shown && now - shown->at < std::chrono::milliseconds(250))) return true;
    shown->text = text;
    shown->at = now;
    context.set_status(text);
    if (on_status) on_status(text);
    if (p.total > 0) context.set_progress(static_cast<int>(p.done * 100 / p.total));
    return true;
  };
}

}  // namespace vantrel::models
