#include "core/self_update.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// A pull over a slow link may take a while; a stuck one must not hang the program.
constexpr std::chrono::seconds kGitTimeout{120};

ProcessResult git(const fs::path& folder, std::vector<std::string> args) {
  // ext:: remotes run commands; the address comes from the settings.
  std::vector<std::string> argv = {"git", "-c", "protocol.ext.allow=never", "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = kGitTimeout;
  auto result = run_process(argv, options);
  if (!result.started || result.exit_code != 0)
    QLOG_DEBUG("git {} failed: {}{}", args.front(), result.error, result.err);
  return result;
}

bool ok(const ProcessResult& r) { return r.started && r.exit_code == 0; }

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

bool restart(const fs::path& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(executable.c_str()));
  args.push_back(nullptr);
  // Nothing logged so far may be lost with the old process image.
  logging::get().flush();
  execv(executable.c_str(), args.data());
  QLOG_ERROR("Could not restart Vantrel. Please restart the app manually.");
  QLOG_DEBUG("Starting {} failed: {}", executable.string(), std::strerror(errno));
  return false;
}

bool update_via_git(const fs::path& folder, const std::string& repository_url,
                    const std::function<void()>& restart_app) {
  QLOG_DEBUG("Running git pull in {}", folder.string());
  auto before = git(folder, {"rev-parse", "HEAD"});
  // A folder inside some other checkout is not an installation either.
  auto top = git(folder, {"rev-parse", "--show-toplevel"});
  std::error_code ec;
  if (!ok(git(folder, {"status"})) || !ok(top) ||
      !fs::equivalent(fs::path(trimmed(top.out)), folder, ec)) {
    QLOG_ERROR(
        "The installation folder does not contain a valid git repository. Unable to update Vantrel automatically. "
        "Please update manually.");
    return false;
  }
  auto fail = [] {
    QLOG_ERROR("Could not update Vantrel. Please update the app manually.");
    return false;
  };
  // An address read as an option would change what git does.
  if (repository_url.empty() || repository_url.front() == '-') {
    QLOG_DEBUG("Refusing the repository address {}", repository_url);
    return fail();
  }
  if (!ok(git(folder, {"remote", "get-url", "origin"}))) {
    QLOG_DEBUG("Origin remote not found. Adding it.");
    if (!ok(git(folder, {"remote", "add", "origin", repository_url}))) return fail();
    QLOG_DEBUG("Origin remote {} added.", repository_url);
  } else if (!ok(git(folder, {"remote", "set-url", "origin", repository_url}))) {
    return fail();
  }
  if (!ok(git(folder, {"pull", "--no-rebase", "--no-edit", "origin", "main"}))) return fail();
  auto after = git(folder, {"rev-parse", "HEAD"});
  if (!ok(after)) return fail();
  if (ok(before) && trimmed(before.out) == trimmed(after.out)) {
    QLOG_DEBUG("Post-pull commit {}", trimmed(after.out));
    QLOG_DEBUG("No new updates found on {}.", repository_url);
    return false;
  }
  QLOG_DEBUG("Updates pulled. Restarting the app.");
  if (restart_app) restart_app();
  return true;
}

}  // namespace vantrel
