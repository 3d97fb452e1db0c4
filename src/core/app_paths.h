#pragma once

#include <filesystem>
#include <string>

namespace vantrel {

// The fixed locations, computed once at start-up before logging exists.
struct AppPaths {
  std::filesystem::path user_home;
  std::filesystem::path initial_target_dir;
  std::filesystem::path app_dir;             // folder of the running program
  std::filesystem::path data_dir;            // app_dir/../share/vantrel when installed, else empty
  std::filesystem::path old_user_data_dir;   // app_dir / "userdata", only for the one-time migration
  std::filesystem::path user_data_dir;       // user_home / "Vantrel"
  std::filesystem::path config_file;         // user_data_dir / "config.json"
  std::filesystem::path log_file;            // user_data_dir / "app.log"
};

inline constexpr const char* kUserDataDirName = "Vantrel";
inline constexpr const char* kOldUserDataDirName = "userdata";
inline constexpr const char* kConfigFileName = "config.json";

// The current user's home: $HOME, else the password database.
std::filesystem::path user_home_dir();

// Folder of the running program (the resolved path of the executable).
std::filesystem::path program_dir(const char* argv0);

// The installed program's read-only data (interface resources): the folder
// share/vantrel beside its bin folder, or empty when it runs from a build tree.
std::filesystem::path installed_data_dir(const std::filesystem::path& app_dir);

AppPaths compute_app_paths(const std::filesystem::path& app_dir,
                           const std::filesystem::path& user_home = user_home_dir());

// Creates the user-data folder with its parents; false with a reason when it cannot.
bool create_user_data_dir(const AppPaths& paths, std::string* error);

}  // namespace vantrel
