/*
 * Works out the program's fixed folders: the user's home from the environment or the password
 * database, the executable's folder, the installed read-only data beside a bin folder, and the
 * user-data paths under home, which compute_app_paths gathers into one AppPaths.
 */
#include "core/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vantrel {

namespace fs = std::filesystem;

fs::path user_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  // Falls back to the working folder when neither source names a home.
  return fs::current_path();
}

fs::path program_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, argv0 is made absolute and resolved as far as it exists.
  if (ec || exe.empty()) {
    exe = argv0 ? fs::weakly_canonical(fs::absolute(argv0, ec), ec) : fs::current_path();
  }
  return exe.parent_path();
}

fs::path installed_data_dir(const fs::path& app_dir) {
  if (app_dir.empty() || app_dir.filename() != "bin") return {};
  std::error_code ec;
  fs::path data = app_dir.parent_path() / "share" / "vantrel";
  return fs::is_directory(data, ec) ? data : fs::path();
}

AppPaths compute_app_paths(const fs::path& app_dir, const fs::path& user_home) {
  AppPaths p;
  p.user_home = user_home;
  p.initial_target_dir = user_home;
  p.app_dir = app_dir;
  p.data_dir = installed_data_dir(app_dir);
  p.old_user_data_dir = app_dir / kOldUserDataDirName;
  p.user_data_dir = user_home / kUserDataDirName;
  p.config_file = p.user_data_dir / kConfigFileName;
  p.log_file = p.user_data_dir / "app.log";
  return p;
}

bool create_user_data_dir(const AppPaths& paths, std::string* error) {
  std::error_code ec;
  fs::create_directories(paths.user_data_dir, ec);
  // A path with no error code that still is not a folder gets the reason "not a folder".
  if (ec || !fs::is_directory(paths.user_data_dir)) {
    if (error) *error = ec ? ec.message() : "not a folder";
    return false;
  }
  return true;
}

}  // namespace vantrel
