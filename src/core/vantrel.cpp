/*
 * Implements the application object. It holds the paths derived at construction, a cached copy of
 * the JSON config file, access to the per-project settings files, and small pieces of shared
 * state. The config is loaded lazily by read_config_locked under config_mutex_ and written through
 * save_config, and get_app_setting saves any missing setting with its default. Project names map
 * to folders through project_folder_name, and each settings file is read and written under its own
 * recursive lock from project_lock, which is taken before state_mutex_. The target directory,
 * cached project settings and statistics are guarded by state_mutex_.
 */
#include "core/vantrel.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/hashing.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "version.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Indent used whenever this file writes the config or a project settings file.
constexpr int kSettingsIndent = 3;
constexpr std::size_t kMaxFolderNameBytes = 200;
constexpr std::size_t kMappedNameBytes = 100;

// Path separators of either platform, control characters and DEL are not allowed in a folder name
// as typed.
bool bad_name_char(unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7f; }

bool has_drive_prefix(const std::string& s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

// Also true for the empty string, which lets substitute_folder_name replace an empty result.
bool all_dots(const std::string& s) { return s.find_first_not_of('.') == std::string::npos; }

std::string host_name() {
  char buf[256] = {0};
  // One byte is kept back so the zeroed buffer stays terminated even when the name fills it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "this machine";
  return buf;
}

std::string today_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm_local;
  localtime_r(&t, &tm_local);
  char buf[16];
  // Local date as YYYY-MM-DD; 16 bytes leave room for its 10 characters and the terminator.
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm_local);
  return buf;
}

}  // namespace

std::string project_folder_name(const std::string& name) {
  // A name is used as its own folder only when it is non-empty, not only dots, at most 200 bytes,
  // without a drive prefix such as "C:" and without bad characters.
  bool usable = !name.empty() && !all_dots(name) && name.size() <= kMaxFolderNameBytes && !has_drive_prefix(name);
  for (unsigned char c : name) usable = usable && !bad_name_char(c);
  if (usable) return name;
  return substitute_folder_name(name);
}

std::string substitute_folder_name(const std::string& name) {
  std::string safe;
  // Colons are replaced here too, although a usable name may hold a colon outside the drive
  // prefix.
  for (unsigned char c : name) safe.push_back(bad_name_char(c) || c == ':' ? '_' : static_cast<char>(c));
  if (safe.size() > kMappedNameBytes) {
    // Backs up over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a lead byte; the byte
    // at cut is the first one dropped.
    std::size_t cut = kMappedNameBytes;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    safe.resize(cut);
  }
  if (all_dots(safe)) safe = "project";
  // The first 8 hex digits of the MD5 of the original name tell names that map to the same text
  // apart: "a/b" and "a\b" both become "a_b", but each gets the suffix of its own hash.
  return safe + "_" + md5_hex(name).substr(0, 8);
}

// Derives all paths once. A relative user data directory is resolved against the program
// directory, and the config file and projects folder lie inside it.
Vantrel::Vantrel(Options options)
    : version(kVersion),
      standalone(options.standalone),
      cli_args(std::move(options.cli_args)),
      paths(std::move(options.paths)),
      user_data_path(paths.user_data_dir.is_relative() ? paths.app_dir / paths.user_data_dir : paths.user_data_dir),
      config_file_path(user_data_path / kConfigFileName),
      projects_dir_path(user_data_path / "projects"),
      initial_target_dir_(paths.initial_target_dir) {
  // The default reaction to an unreadable config file: flush and stop logging, then exit with
  // status 1.
  fatal_handler_ = [] {
    spdlog::shutdown();
    std::exit(1);
  };
}

void Vantrel::start() {
  // Reading with a default stores the home directory as last_target_dir on first start.
  auto last_target = get_app_setting("last_target_dir", Json(paths.user_home.string()));
  if (last_target && last_target->is_string()) {
    std::lock_guard lock(state_mutex_);
    initial_target_dir_ = last_target->get<std::string>();
  }
  QLOG_INFO("{}{}Running Vantrel{} version {} {}{}", logging::style::BOLD, logging::style::UNDERLINE, "", version,
            standalone ? "(standalone)" : "", logging::style::ENDC);
  auto hours = [&](const char* key, double fallback) {
    // The fallback is passed as an integer default, and a missing setting is saved with it. A
    // non-number or negative value falls back with a warning.
    auto v = get_app_setting(key, Json(static_cast<int>(fallback)));
    if (v && v->is_number() && v->get<double>() >= 0) return v->get<double>();
    QLOG_WARNING("Setting {} is not a number of hours; using {}.", key, fallback);
    return fallback;
  };
  transcript_backup_interval = hours("backup_transcription_saves_every_n_hours", 2);
  story_backup_interval = hours("backup_story_saves_every_n_hours", 1);
}

// ---- configuration ----

std::optional<Json> Vantrel::read_config_locked() {
  // The caller holds config_mutex_. A missing file gives an empty cached object without writing
  // anything.
  std::error_code ec;
  if (!fs::exists(config_file_path, ec)) {
    QLOG_DEBUG("No config file found at {}.", config_file_path.string());
    config_ = Json::object();
    return config_;
  }
  QLOG_DEBUG("Loading config file {}.", config_file_path.string());
  std::string error;
  auto parsed = read_json_file(config_file_path, &error);
  if (!parsed || !parsed->is_object()) {
    QLOG_ERROR("Unable to read config file {}.", config_file_path.string());
    QLOG_ERROR(
        "Make sure that it is a valid json file. If you are not sure, delete it or rename it and restart the tool. "
        "But keep in mind that you will lose all your settings.");
    QLOG_DEBUG("Config file problem: {}", parsed ? "not a JSON object" : error);
    // The handler normally ends the program. If it returns, config_ keeps its previous value and
    // the call reports failure.
    fatal_handler_();
    return std::nullopt;
  }
  config_ = std::move(*parsed);
  // The Whisper-only precision of earlier versions now applies to every model task.
  if (!config_->contains("compute_precision") && config_->contains("whisper_compute_precision"))
    (*config_)["compute_precision"] = (*config_)["whisper_compute_precision"];
  // The copied precision exists only in memory until the next save writes the file.
  return config_;
}

// Re-reads the file on every call and replaces the cache, unlike config_snapshot.
Json Vantrel::get_config() {
  std::lock_guard lock(config_mutex_);
  auto c = read_config_locked();
  return c ? *c : Json::object();
}

namespace {

// Settings whose values are credentials make the whole file private.
bool holds_secrets(const Json& config) {
  // Only keys whose names contain a marker and whose value is a non-empty string count.
  // "qorn_api_key" holding text makes the file private; the same key holding "" does not.
  for (const auto& [key, value] : config.items()) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
    for (const char* marker : {"api_key", "apikey", "token", "password", "secret"})
      if (key.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool Vantrel::write_config_locked() {
  std::string error;
  // The last argument asks for the private file mode when holds_secrets finds a credential.
  if (!write_json_file(config_file_path, *config_, kSettingsIndent, &error, holds_secrets(*config_))) {
    QLOG_ERROR("Unable to save config file {}: {}", config_file_path.string(), error);
    return false;
  }
  QLOG_INFO("Config file {} saved.", config_file_path.string());
  return true;
}

std::optional<Json> Vantrel::get_app_setting(const std::string& setting_name, std::optional<Json> default_if_none) {
  if (setting_name.empty()) {
    QLOG_ERROR("No setting was passed.");
    // An empty name answers false rather than absent.
    return Json(false);
  }
  std::lock_guard lock(config_mutex_);
  // The file is read on first use only; later calls use the cache.
  if (!config_ && !read_config_locked()) return std::nullopt;
  if (auto it = config_->find(setting_name); it != config_->end()) return *it;
  if (!default_if_none) return std::nullopt;
  QLOG_INFO("Config setting {} not found. Saving it with the default value {}.", setting_name,
            dump_json(*default_if_none, -1));
  // A missing setting with a default is written to the file at once, together with the rest of the
  // cached config.
  save_config(setting_name, default_if_none);
  return default_if_none;
}

std::optional<Json> Vantrel::save_config(const std::optional<std::string>& setting_name,
                                         const std::optional<Json>& setting_value) {
  std::lock_guard lock(config_mutex_);
  // With a name and a value, the file is read again first and the value is set on what it holds.
  // With neither, the cached config is written as it stands.
  if (setting_name && setting_value) {
    if (!read_config_locked()) return std::nullopt;
    QLOG_INFO("Updated config file {} with {} data.", fs::absolute(config_file_path).string(), *setting_name);
    (*config_)[*setting_name] = *setting_value;
  }
  if (!config_) {
    QLOG_ERROR("Config file needs to be loaded before saving");
    return std::nullopt;
  }
  // Creates the user data directory if needed, which may also copy in the old one.
  if (!user_data_dir_exists(true)) return std::nullopt;
  if (!write_config_locked()) return std::nullopt;
  return config_;
}

Json Vantrel::config_snapshot() {
  std::lock_guard lock(config_mutex_);
  // Loads the file only if nothing is cached, then returns a copy, or an empty object if loading
  // failed.
  if (!config_) read_config_locked();
  return config_ ? *config_ : Json::object();
}

void Vantrel::set_config_value(const std::string& key, const Json& value) {
  std::lock_guard lock(config_mutex_);
  // Changes only the cache; the file is written on a later save_config.
  if (!config_ && !read_config_locked()) return;
  (*config_)[key] = value;
}

// ---- folders ----

bool Vantrel::user_data_dir_exists(bool create_if_not) {
  std::error_code ec;
  if (fs::is_directory(user_data_path, ec)) return true;
  QLOG_WARNING("User data directory {} doesn't exist.", fs::absolute(user_data_path).string());
  if (!create_if_not) return false;
  QLOG_INFO("Creating user data directory.");
  fs::create_directories(user_data_path, ec);
  if (ec || !fs::is_directory(user_data_path)) {
    QLOG_ERROR("Unable to create user data directory {}: {}", user_data_path.string(), ec.message());
    return false;
  }
  // Old data is copied only when the new directory had to be created.
  if (fs::is_directory(paths.old_user_data_dir, ec)) migrate_old_user_data();
  return true;
}

void Vantrel::migrate_old_user_data() {
  const std::string notice =
      fmt::format("Starting with version 0.16.14, the user data directory on {} has moved to {}.\n", host_name(),
                  user_data_path.string()) +
      "This means that any existing configuration and project settings files will be copied there.\n" +
      fmt::format("If the files are at the new location, feel free to delete {}", paths.old_user_data_dir.string());
  QLOG_WARNING("Old user data directory found.\n\n");
  QLOG_INFO("{}", notice);
  QLOG_INFO("Copying user data files to new location.");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(paths.old_user_data_dir, ec)) {
    QLOG_INFO(" - {}", entry.path().filename().string());
    // Each entry is copied recursively, overwriting files already at the new location. A failed
    // copy is logged and the rest continue.
    fs::copy(entry.path(), user_data_path / entry.path().filename(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) QLOG_ERROR("Unable to copy {}: {}", entry.path().string(), ec.message());
  }
  QLOG_INFO("Finished copying user data files to {}", user_data_path.string());
  {
    std::lock_guard lock(config_mutex_);
    // Reloads the cache so a copied config file takes effect.
    read_config_locked();
  }
  // The notice is appended to a README in the old directory, headed by today's date.
  std::ofstream readme(paths.old_user_data_dir / "README.txt", std::ios::app);
  readme << "\n" << today_iso() << "\n" << notice;
}

bool Vantrel::project_dir_exists(const fs::path& project_settings_path, bool create_if_not) {
  fs::path dir = project_settings_path.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  QLOG_WARNING("Project settings directory {} doesn't exist.", dir.string());
  if (!create_if_not) return false;
  QLOG_WARNING("Creating project settings directory.");
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    QLOG_ERROR("Unable to create project settings directory {}: {}", dir.string(), ec.message());
    return false;
  }
  return true;
}

// ---- project settings ----

std::optional<fs::path> Vantrel::project_settings_path(const std::optional<std::string>& project_name) const {
  if (!project_name || project_name->empty()) return std::nullopt;
  std::string folder = project_folder_name(*project_name);
  // Recognises names ending in "_" plus eight lowercase hex digits, the shape
  // substitute_folder_name produces.
  const bool substitute_shape =
      folder.size() > 9 && folder[folder.size() - 9] == '_' &&
      folder.find_first_not_of("0123456789abcdef", folder.size() - 8) == std::string::npos;
  // If "a/b" maps to "a_b_" plus eight hex digits, a project literally named that text gets that
  // folder only when its project.json stores that name. Otherwise, including when the file is
  // missing, it gets its own substitute folder.
  if (folder == *project_name && substitute_shape) {
    // A typed name can equal another name's substitute: that folder is this
    // name's own only when its settings file says so.
    auto existing = read_json_file(projects_dir_path / folder / "project.json");
    const bool own = existing && existing->is_object() && existing->value("name", Json()) == Json(*project_name);
    if (!own) folder = substitute_folder_name(*project_name);
  }
  return projects_dir_path / folder / "project.json";
}

std::recursive_mutex& Vantrel::project_lock(const fs::path& file) {
  std::lock_guard lock(projects_mutex_);
  // Keeps one recursive mutex per path text, created on first use and never removed. The
  // unique_ptr keeps its address stable as the map grows, so the returned reference stays valid.
  // Recursion lets update_project_settings call get_project_settings while already holding it.
  auto& slot = project_locks_[file.string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

std::optional<Json> Vantrel::read_project_file(const fs::path& file, bool* damaged) {
  // damaged is true only for a file that exists but is not a readable JSON object; a missing file
  // gives absent with damaged false.
  if (damaged) *damaged = false;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string error;
  auto parsed = read_json_file(file, &error);
  if (!parsed || !parsed->is_object()) {
    QLOG_ERROR("Unable to read project settings file {}: {}", file.string(), parsed ? "not a JSON object" : error);
    if (damaged) *damaged = true;
    return std::nullopt;
  }
  return parsed;
}

Json Vantrel::get_project_settings(const std::optional<std::string>& project_name) {
  auto file = project_settings_path(project_name);
  if (!file) {
    QLOG_ERROR("Unable to get project settings if no project name was passed.");
    return Json::object();
  }
  std::lock_guard lock(project_lock(*file));
  bool damaged = false;
  auto settings = read_project_file(*file, &damaged);
  if (!settings) {
    if (!damaged) QLOG_DEBUG("Project settings file {} not found.", file->string());
    return Json::object();
  }
  // Taken after the project lock, the order used throughout this file.
  std::lock_guard state(state_mutex_);
  project_settings_ = *settings;
  return *settings;
}

Json Vantrel::project_settings() {
  std::lock_guard state(state_mutex_);
  return project_settings_;
}

std::optional<Json> Vantrel::save_project_settings_locked(const std::string& project_name, Json settings) {
  // The caller holds the project lock and passes a non-empty name, so the path is present.
  fs::path file = *project_settings_path(project_name);
  if (!project_dir_exists(file, true)) return std::nullopt;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    bool damaged = false;
    read_project_file(file, &damaged);
    if (damaged) {
      // Keep the unreadable file for the user instead of replacing it silently.
      fs::path aside = file;
      // The damaged copy is named with the current time in seconds after ".damaged-".
      aside += ".damaged-" + std::to_string(std::time(nullptr));
      fs::rename(file, aside, ec);
      QLOG_WARNING("Moved the unreadable project settings file to {}.", aside.string());
    }
  }
  // Storing the name lets project_settings_path confirm that a substitute-shaped folder belongs to
  // this project.
  settings["name"] = project_name;
  std::string error;
  if (!write_json_file(file, settings, kSettingsIndent, &error)) {
    QLOG_ERROR("Unable to save project settings file {}: {}", file.string(), error);
    return std::nullopt;
  }
  QLOG_DEBUG("Updated project settings file {}.", file.string());
  return settings;
}

std::optional<Json> Vantrel::save_project_settings(const std::optional<std::string>& project_name,
                                                   const std::optional<Json>& project_settings) {
  if (!project_name || project_name->empty() || !project_settings || !project_settings->is_object()) {
    QLOG_ERROR("Insufficient data. Unable to save project settings.");
    return std::nullopt;
  }
  // Unlike update_project_settings, this writes the given object as a whole and leaves the
  // project_settings_ cache unchanged.
  std::lock_guard lock(project_lock(*project_settings_path(project_name)));
  return save_project_settings_locked(*project_name, *project_settings);
}

std::optional<Json> Vantrel::update_project_settings(const std::string& project_name,
                                                     const std::function<void(Json&)>& change) {
  auto file = project_settings_path(project_name);
  if (!file) {
    QLOG_ERROR("Insufficient data. Unable to save project settings.");
    return std::nullopt;
  }
  std::lock_guard lock(project_lock(*file));
  // Read, change and write happen under one lock, so two updates of the same project cannot lose
  // each other's changes. A missing or damaged file starts from an empty object.
  Json settings = get_project_settings(project_name);
  change(settings);
  auto saved = save_project_settings_locked(project_name, settings);
  if (saved) {
    std::lock_guard state(state_mutex_);
    project_settings_ = *saved;
  }
  return saved;
}

bool Vantrel::save_project_setting(const std::string& project_name, const std::optional<std::string>& setting_key,
                                   const std::optional<Json>& setting_value) {
  if (project_name.empty() || !setting_key) {
    QLOG_ERROR("Insufficient data. Unable to save project setting.");
    return false;
  }
  // An absent value is stored as false.
  Json value = setting_value ? *setting_value : Json(false);
  return update_project_settings(project_name, [&](Json& s) { s[*setting_key] = value; }).has_value();
}

std::optional<Json> Vantrel::get_project_setting(const std::string& project_name, const std::string& setting_key) {
  auto file = project_settings_path(project_name);
  if (!file) return std::nullopt;
  std::lock_guard lock(project_lock(*file));
  // Reads the file on each call and leaves the project_settings_ cache alone.
  auto settings = read_project_file(*file, nullptr);
  if (!settings) return std::nullopt;
  auto it = settings->find(setting_key);
  if (it == settings->end()) return std::nullopt;
  return *it;
}

std::optional<Json> Vantrel::get_timeline_setting(const std::string& project_name, const std::string& timeline_name,
                                                  const std::string& setting_key) {
  // Looks up timelines, then timeline_name, then setting_key; a missing or non-object level gives
  // absent.
  auto timelines = get_project_setting(project_name, "timelines");
  if (!timelines || !timelines->is_object()) return std::nullopt;
  auto t = timelines->find(timeline_name);
  if (t == timelines->end() || !t->is_object()) return std::nullopt;
  auto v = t->find(setting_key);
  if (v == t->end()) return std::nullopt;
  return *v;
}

// ---- state ----

fs::path Vantrel::update_initial_target_dir(const fs::path& new_target_dir) {
  bool changed = false;
  {
    std::lock_guard state(state_mutex_);
    // An empty path or an unchanged one is ignored.
    if (!new_target_dir.empty() && new_target_dir != initial_target_dir_) {
      initial_target_dir_ = new_target_dir;
      changed = true;
    }
  }
  // Saved after state_mutex_ is released, so this method never takes the config lock while holding
  // the state lock.
  if (changed) save_config("last_target_dir", Json(new_target_dir.string()));
  return initial_target_dir();
}

fs::path Vantrel::initial_target_dir() {
  std::lock_guard state(state_mutex_);
  return initial_target_dir_;
}

void Vantrel::update_statistics(const std::string& key, double value) {
  std::lock_guard state(state_mutex_);
  // Statistics live only in memory, and a key's new value replaces the old one.
  statistics_[key] = value;
}

std::optional<double> Vantrel::read_statistics(const std::string& key) {
  std::lock_guard state(state_mutex_);
  auto it = statistics_.find(key);
  if (it == statistics_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantrel
