#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

// Starts executable anew with argv (argv[0] included) in place of the running
// process. Returns only when that failed, after logging it.
bool restart(const std::filesystem::path& executable, const std::vector<std::string>& argv);

// Pulls the newest code of a source installation in folder from the main branch
// of repository_url with git (never through a shell) and calls restart_app when
// new commits arrived. False when nothing was updated or the update failed.
bool update_via_git(const std::filesystem::path& folder, const std::string& repository_url,
                    const std::function<void()>& restart_app);

}  // namespace vantrel
