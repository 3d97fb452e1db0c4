#pragma once

// Model downloads as the application sees them: the hub from its settings,
// and a queue row that shows the bytes arriving and can stop them.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "models/model_hub.h"

namespace vantrel {
class JobContext;
}

namespace vantrel::models {

// A stored setting by name, `fallback` when it is not set.
using SettingLookup = std::function<Json(const std::string& name, const Json& fallback)>;

// Hub options from the settings "whisper_model_hub_url" and
// "model_hub_allow_http", caching into `cache_dir`.
HubOptions hub_options_from_settings(const SettingLookup& setting, std::filesystem::path cache_dir);

// "downloading NAME (x of y MB)"; "downloading NAME" while the size is
// unknown or under a megabyte.
std::string download_status_text(std::string_view model, const DownloadProgress& progress);

// Shows a download of `model` on the context's queue item: the status line
// and progress follow the bytes (figures at most a few times a second), and
// cancelling the item stops the transfer. `on_status` also sees each line.
void follow_download(JobContext& context, std::string model, HubOptions& options,
                     std::function<void(const std::string&)> on_status = {});

}  // namespace vantrel::models
