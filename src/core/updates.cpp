/*
 * Parses and compares dotted version numbers and runs the data migrations that are due after an
 * update. run_post_update reads the last_update setting. post_update then runs each migration
 * whose version lies above that and at or below the running version, and the running version is
 * stored as last_update afterwards. rename_api_token_setting is one such migration; it moves a
 * stored credential to its new key.
 */
#include "core/updates.h"

#include <charconv>
#include <exception>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/vantrel.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

constexpr const char* kOldKeyName = "api_token";
constexpr const char* kNewKeyName = "qorn_api_key";
// The migration writes the file as its own tool did; later saves re-indent it.
constexpr int kMigrationIndent = 4;

// Strips spaces, tabs and line breaks at both ends; all-blank text becomes empty.
std::string_view trimmed(std::string_view text) {
  const auto blank = " \t\r\n";
  auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Source installations reinstall packages at these versions; this build ships
// its libraries inside the program, so there is nothing to reinstall.
bool skip_package_reinstall(const std::string& version) {
  QLOG_INFO("Skipping the package reinstall of version {}: this build has no separately installed packages.",
            version);
  return true;
}

}  // namespace

// Each dot-separated part must be a complete non-negative number that fits in long long. "
// 0.23.1\n" gives 0, 23 and 1, while "1..2", "1.2a", "v1" and "-1" are rejected.
std::optional<std::vector<long long>> parse_version(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  std::vector<long long> parts;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    long long value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// Parts are compared pairwise up to the longer list, with missing ones counting as 0, so "1.0"
// equals "1".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a);
  auto pb = parse_version(b);
  if (!pa || !pb) return std::nullopt;
  for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    long long x = i < pa->size() ? (*pa)[i] : 0;
    long long y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool rename_api_token_setting(const fs::path& config_file) {
  std::error_code ec;
  // A missing file counts as success: there is nothing to migrate.
  if (!fs::exists(config_file, ec)) {
    QLOG_WARNING("Config file not found. Skipping post-update task to update API Token to API Key.");
    return true;
  }
  std::string error;
  auto config = read_json_file(config_file, &error);
  if (!config || !config->is_object()) {
    QLOG_ERROR("Unable to read config file {} to update API Token to API Key: {}", config_file.string(),
               config ? "not a JSON object" : error);
    return false;
  }
  auto old_key = config->find(kOldKeyName);
  if (old_key == config->end()) {
    QLOG_WARNING("API Token not found in config file. Change not needed.");
    return true;
  }
  // A key already entered under the new name is the newer one: keep it.
  auto new_key = config->find(kNewKeyName);
  // The old value is copied only when the new key is absent, not a string or empty. The old key is
  // removed in every case.
  bool keep_new = new_key != config->end() && new_key->is_string() && !new_key->get_ref<const std::string&>().empty();
  if (!keep_new) (*config)[kNewKeyName] = *old_key;
  config->erase(kOldKeyName);
  // The file holds a credential: owner-only.
  if (!write_json_file(config_file, *config, kMigrationIndent, &error, true)) {
    QLOG_ERROR("Unable to write config file {} to update API Token to API Key: {}", config_file.string(), error);
    return false;
  }
  QLOG_INFO("Updated API Token to API Key in config file.");
  return true;
}

std::vector<Migration> default_migrations(const fs::path& config_file, bool standalone) {
  (void)standalone;  // both kinds run the same tasks in this build
  // config_file is copied into the lambda, so the returned list does not depend on the caller's
  // path object.
  return {
      {"0.20.1", [] { return skip_package_reinstall("0.20.1"); }},
      {"0.22.0", [config_file] { return rename_api_token_setting(config_file); }},
      {"0.23.0", [] { return skip_package_reinstall("0.23.0"); }},
  };
}

bool post_update(const std::string& current, const std::optional<std::string>& last,
                 const std::vector<Migration>& migrations) {
  // With no stored last update, every migration up to current is due.
  std::string from = last.value_or("0.0.0");
  if (!parse_version(from)) {
    // Migrations check before they change anything, so running them all again is safe.
    QLOG_WARNING("The last update version {} is not a version number; running every post-update task.", from);
    from = "0.0.0";
  }
  auto order = compare_versions(current, from);
  if (!order) {
    QLOG_ERROR("The running version {} is not a version number; skipping the post-update tasks.", current);
    return false;
  }
  // An equal or older running version means no tasks run and no restart is asked for.
  if (*order <= 0) return false;
  QLOG_DEBUG("Running post-update tasks from {} to {}...", from, current);
  for (const auto& migration : migrations) {
    auto above_last = compare_versions(migration.version, from);
    auto up_to_current = compare_versions(migration.version, current);
    // Only migrations in (from, current] run. From "0.21.0" to "0.23.0", the 0.22.0 and 0.23.0
    // tasks run and 0.20.1 does not. Entries with unreadable versions are skipped.
    if (!above_last || !up_to_current || *above_last <= 0 || *up_to_current > 0) continue;
    QLOG_INFO("Running post-update tasks for {}...", migration.version);
    bool ok = false;
    try {
      // A migration with an empty run function counts as failed and is not called.
      ok = migration.run && migration.run();
    } catch (const std::exception& e) {
      QLOG_ERROR("Post-update task for {} failed: {}", migration.version, e.what());
      continue;
    } catch (...) {
      QLOG_ERROR("Post-update task for {} failed.", migration.version);
      continue;
    }
    if (!ok) QLOG_ERROR("Post-update task for {} failed.", migration.version);
  }
  return true;
}

bool post_update(const std::string& current, const std::optional<std::string>& last, bool standalone,
                 const fs::path& config_file) {
  return post_update(current, last, default_migrations(config_file, standalone));
}

bool run_post_update(Vantrel& app) {
  return run_post_update(app, default_migrations(app.config_file_path, app.standalone));
}

bool run_post_update(Vantrel& app, const std::vector<Migration>& migrations) {
  std::optional<std::string> last;
  if (auto stored = app.get_app_setting("last_update")) {
    if (stored->is_string())
      last = stored->get<std::string>();
    else
      QLOG_WARNING("The setting last_update is not a version text; treating this as a first start.");
  }
  if (!post_update(app.version, last, migrations)) return false;
  // last_update is stored only after the tasks ran, so a start that stops during them repeats them
  // next time.
  if (!app.save_config("last_update", app.version)) {
    QLOG_ERROR("Unable to store the version {} as last update; not restarting, so the next start runs the "
               "post-update tasks again.", app.version);
    return false;
  }
  return true;
}

}  // namespace vantrel
