#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

class QString;

namespace vantrel {

class toolkit_UI;

// What the notice reaches outside the window; tests replace them.
struct UpdateNoticeHooks {
  std::function<std::optional<std::string>(const std::string& url)> fetch_changelog;
  std::function<void(const QString& url)> open_url;
  std::function<bool()> update_via_git;
};

inline constexpr const char* kUpdateNoticeWindowId = "update_available";
inline constexpr const char* kDefaultReleasePageUrl = "https://vantrel.app/releases";
inline constexpr const char* kDefaultRepositoryUrl = "https://vantrel.app/vantrel.git";

// Tells the user about the version found by the start-up check: a text window
// with the changes since the running version, or a plain dialog without a changelog.
// The window id when the window opened.
std::optional<std::string> show_update_notice(toolkit_UI& ui, UpdateNoticeHooks hooks = {});

// The start-up check of the windowed program: the version check and the
// changelog run on a worker thread, and the notice opens on the interface
// thread when both are in, so a slow server never holds the windows back.
// `check` replaces the network check (tests).
void check_for_updates_in_background(toolkit_UI& ui, UpdateNoticeHooks hooks = {},
                                     std::function<std::pair<bool, std::optional<std::string>>()> check = {});

// "Skip this version": after confirmation closes the notice and remembers version.
bool ignore_update(toolkit_UI& ui, const std::optional<std::string>& version,
                   const std::string& notice_window_id = kUpdateNoticeWindowId);

}  // namespace vantrel
