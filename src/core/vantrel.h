#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_paths.h"
#include "core/cli.h"
#include "core/json.h"

namespace vantrel {

// The application object: owns "config.json", the per-project settings files,
// the usage statistics and the remembered dialog folder. Every operation may
// be called from any thread.
class Vantrel {
 public:
  struct Options {
    AppPaths paths;
    std::optional<CliArgs> cli_args;
    bool standalone = false;
  };

  explicit Vantrel(Options options);

  // The start-up steps after construction: remembered folder, banner, backup intervals.
  void start();

  // Settings. Absent (nullopt) stands for "no value"; see each operation.
  std::optional<Json> get_app_setting(const std::string& setting_name,
                                      std::optional<Json> default_if_none = std::nullopt);
  // With both a name and a value: re-reads the file, sets the key and writes
  // it. With neither: writes the in-memory configuration. Absent on failure.
  std::optional<Json> save_config(const std::optional<std::string>& setting_name = std::nullopt,
                                  const std::optional<Json>& setting_value = std::nullopt);
  Json get_config();

  // In-memory configuration, for callers that change several keys and then
  // call save_config() without arguments.
  Json config_snapshot();
  void set_config_value(const std::string& key, const Json& value);

  Json get_project_settings(const std::optional<std::string>& project_name);
  std::optional<Json> save_project_settings(const std::optional<std::string>& project_name,
                                            const std::optional<Json>& project_settings);
  std::optional<Json> get_project_setting(const std::string& project_name, const std::string& setting_key);
  bool save_project_setting(const std::string& project_name, const std::optional<std::string>& setting_key,
                            const std::optional<Json>& setting_value);
  std::optional<Json> get_timeline_setting(const std::string& project_name, const std::string& timeline_name,
                                           const std::string& setting_key);
  // Read, change and save a project's settings under the file's lock.
  std::optional<Json> update_project_settings(const std::string& project_name,
                                              const std::function<void(Json&)>& change);
  // projects folder / folder name / "project.json"; absent for an empty name.
  std::optional<std::filesystem::path> project_settings_path(const std::optional<std::string>& project_name) const;
  Json project_settings();

  std::filesystem::path update_initial_target_dir(const std::filesystem::path& new_target_dir);
  std::filesystem::path initial_target_dir();

  void update_statistics(const std::string& key, double value);
  std::optional<double> read_statistics(const std::string& key);

  bool user_data_dir_exists(bool create_if_not = false);
  bool project_dir_exists(const std::filesystem::path& project_settings_path, bool create_if_not = false);

  // Called when "config.json" cannot be read; ends the process by default.
  void set_fatal_handler(std::function<void()> handler) { fatal_handler_ = std::move(handler); }

  const std::string version;
  const bool standalone;
  const std::optional<CliArgs> cli_args;
  bool debug_mode = false;
  const AppPaths paths;
  const std::filesystem::path user_data_path;
  const std::filesystem::path config_file_path;
  const std::filesystem::path projects_dir_path;

  std::optional<bool> update_available;
  std::optional<std::string> online_version;
  double transcript_backup_interval = 2;
  double story_backup_interval = 1;

 private:
  std::optional<Json> read_config_locked();
  bool write_config_locked();
  std::recursive_mutex& project_lock(const std::filesystem::path& file);
  std::optional<Json> read_project_file(const std::filesystem::path& file, bool* damaged);
  std::optional<Json> save_project_settings_locked(const std::string& project_name, Json settings);
  void migrate_old_user_data();

  std::recursive_mutex config_mutex_;
  std::optional<Json> config_;

  std::mutex projects_mutex_;
  std::map<std::string, std::unique_ptr<std::recursive_mutex>> project_locks_;
  Json project_settings_ = Json::object();

  std::mutex state_mutex_;
  std::map<std::string, double> statistics_;
  std::filesystem::path initial_target_dir_;

  std::function<void()> fatal_handler_;
};

// Folder name for a project: the name itself when it is one safe folder name,
// otherwise a readable, stable substitute that cannot leave the projects folder.
std::string project_folder_name(const std::string& project_name);
// The folder of a name that cannot be one as it is: the name made safe, cut,
// and "_" with 8 hex digits of its MD5.
std::string substitute_folder_name(const std::string& project_name);

}  // namespace vantrel
