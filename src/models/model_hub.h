#pragma once

// Whisper model names, the model cache in the user-data folder, and
// downloads from a Hugging Face-style hub.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include <string_view>
#include <vector>

namespace vantrel::models {

// The Whisper family's names ("turbo" is an alias of "large-v3-turbo").
const std::vector<std::string>& whisper_model_names();

// "openai/whisper-NAME" for a family name; absent for other names.
std::optional<std::string> whisper_repository(std::string_view name);

struct DownloadProgress {
  std::string file;          // the file being fetched
  uint64_t file_done = 0;    // its bytes on disk
  uint64_t file_total = 0;   // its size, 0 when unknown
  uint64_t done = 0;         // bytes of all files so far (known sizes)
  uint64_t total = 0;        // all files, once the weights (fetched last) have a known size; else 0
};

struct HubOptions {
  // The hub's base address (a setting; tests point it at a loopback server).
  std::string base_url = "https://huggingface.co";
  std::string revision = "main";
  // The cache: the "models" folder inside the user-data folder.
  std::filesystem::path cache_dir;
  // Called as bytes arrive; return false to stop.
  std::function<bool(const DownloadProgress&)> progress;
  // Polled between chunks; true stops the download.
  std::function<bool()> cancelled;
  long connect_timeout_seconds = 20;
  // A transfer slower than 1 byte/s for this long counts as broken.
  long stall_timeout_seconds = 60;
  // Whole attempts per file after a broken transfer or a failed check.
  int attempts = 3;
  // Plain http is refused unless this is set (a local mirror; the
  // application's "model_hub_allow_http" setting). Its use is logged as a warning.
  bool allow_insecure_http = false;
  // Redirects followed per request.
  long max_redirects = 5;
  // Longest one attempt at one file may take; 0 for no limit.
  long transfer_timeout_seconds = 6 * 60 * 60;
  // Largest body accepted per file, whatever size the hub announces: for the
  // configuration and vocabulary files, and for the weights.
  uint64_t max_small_file_bytes = uint64_t{64} << 20;
  uint64_t max_weights_file_bytes = uint64_t{16} << 30;
  // Why the configured hub address cannot be used; when set, cached models
  // still load but nothing is downloaded.
  std::string setting_error;
};

// The hub address from the application's "whisper_model_hub_url" setting:
// text, or null for the default. Any other kind is an error on the options,
// never a silent switch to the public hub.
void apply_hub_url_setting(HubOptions& options, const Json& value);

// The files a kind of model is published with. Names are paths inside the
// repository ("1_Pooling/config.json" is fine; ".." and absolute paths are not).
struct ModelFile {
  std::string name;
  bool required = true;
  // Large files: accepted only with the SHA-256 the hub publishes for them,
  // up to the weights ceiling.
  bool weights = false;
};
struct ModelFileSet {
  std::vector<ModelFile> files;  // fetched in this order
  // Alternative weight files: the first the hub has is used. When empty, the
  // weights are among `files`.
  std::vector<std::string> weights_any_of;
};
// Whisper's layout: configuration, vocabulary, merges, then
// model.safetensors or pytorch_model.bin.
const ModelFileSet& whisper_model_files();

// The folder a repository is cached in.
std::filesystem::path cached_model_dir(const std::filesystem::path& cache_dir, std::string_view repository);

// Whether a repository's files are all in the cache, complete and still
// matching the SHA-256 recorded when they were downloaded. A file whose size
// and modification time are as recorded is not read again; one whose time
// changed is hashed again (and its new time recorded when it still matches).
bool is_model_cached(const std::filesystem::path& cache_dir, std::string_view repository,
                     const ModelFileSet& files = whisper_model_files());

// Whether a model setting names a local folder: only when written as a path
// (absolute, or starting with "./", "../" or "~/"), so that a folder that
// happens to carry a hub name in the current directory never replaces the model.
bool is_local_model_path(std::string_view name_or_path);
// The folder a local model path names ("~/" expanded to the home folder).
std::filesystem::path local_model_path(std::string_view name_or_path);

// A folder holding the model's files: a local folder given as the name, or
// the cached copy of a family model, downloaded first when missing. Absent
// (with a reason) when the name is unknown, the download fails or it is
// cancelled; an interrupted download is resumed by the next call.
std::optional<std::filesystem::path> resolve_whisper_model(const std::string& name_or_path,
                                                           const HubOptions& options, std::string* error = nullptr,
                                                           bool* cancelled = nullptr);

// Downloads a repository's model files into the cache (nothing to do when
// complete). Only https is used unless options allow http. Weights are
// accepted only with the SHA-256 the hub publishes for them and only up to
// the size it lists (and the ceilings in the options); the digest of every
// file is recorded in the cache. Absent (with a reason) on failure.
std::optional<std::filesystem::path> download_model(std::string_view repository, const HubOptions& options,
                                                    std::string* error = nullptr, bool* cancelled = nullptr,
                                                    const ModelFileSet& files = whisper_model_files());

// A folder holding a model of any kind: NAME_OR_PATH is a local folder
// (which must hold `marker_file`), an "owner/name" repository, or a bare name
// taken as `default_owner` + "/" + name; repositories are downloaded into the
// cache when missing. `what` names the kind in messages ("sentence-embedding").
// Absent (with a reason) when the folder lacks the marker, the name is not a
// valid repository name, or the download fails or is cancelled.
std::optional<std::filesystem::path> resolve_hub_model(const std::string& name_or_path, std::string_view default_owner,
                                                       const ModelFileSet& files, std::string_view marker_file,
                                                       std::string_view what, const HubOptions& options,
                                                       std::string* error = nullptr, bool* cancelled = nullptr);

}  // namespace vantrel::models
