#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class Vantrel;

// Numeric parts of a dotted release version ("0.23.1"); absent when the text
// is empty or any part is not a whole number.
std::optional<std::vector<long long>> parse_version(std::string_view text);

// -1, 0 or 1 as a is below, equal to or above b, missing parts counting as 0
// (so "0.24" is above "0.23.1"); absent when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A data migration due when the program first starts at or past version.
// run yields false (or throws) when it failed.
struct Migration {
  std::string version;
  std::function<bool()> run;
};

// The migrations of every version, oldest first.
std::vector<Migration> default_migrations(const std::filesystem::path& config_file, bool standalone);

// Moves the old assistant key name to the new one inside config_file.
// True also when nothing needed changing; false when the file cannot be read or written.
bool rename_api_token_setting(const std::filesystem::path& config_file);

// Runs the migrations newer than last (absent: "0.0.0") and not newer than
// current. True when current is newer than last, whether or not any ran;
// a failing migration is logged and the others still run.
bool post_update(const std::string& current, const std::optional<std::string>& last,
                 const std::vector<Migration>& migrations);
bool post_update(const std::string& current, const std::optional<std::string>& last, bool standalone,
                 const std::filesystem::path& config_file);

// At start-up: runs the due migrations from the stored last_update and stores
// the running version there. True when the caller must restart the program,
// which happens once per new version (never when last_update could not be stored,
// since the next start would restart again).
bool run_post_update(Vantrel& app);
bool run_post_update(Vantrel& app, const std::vector<Migration>& migrations);

}  // namespace vantrel
