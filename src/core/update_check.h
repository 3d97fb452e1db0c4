#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vantrel {

// What the maker's update endpoint says about the newest release.
struct ReleaseInfo {
  std::string version;
  // The release's download names; absent when the record lists none at all.
  std::optional<std::vector<std::string>> assets;
};

// Packaged build: the release record (JSON with tag_name and assets); the
// version is the tag without any "v". Absent, with error set, when malformed.
std::optional<ReleaseInfo> parse_release_record(std::string_view json_text, std::string* error = nullptr);

// Source installations: the text between the first two double quotation marks.
std::optional<ReleaseInfo> parse_version_text(std::string_view text, std::string* error = nullptr);

enum class OsKind { Linux, MacOS, Windows };

struct Machine {
  OsKind os = OsKind::Linux;
  std::string arch;  // as the system names it, e.g. "arm64" or "x86_64"
};

// The machine this program runs on.
Machine current_machine();

struct UpdateCheck {
  bool update_available = false;
  std::optional<std::string> online_version;
};

// Decides whether release is an update of running: the first three parts
// compared as whole numbers, a skipped version (the ignore_update setting)
// ignored, and in the packaged build only a release with an asset for this machine.
UpdateCheck decide_update(const std::string& running, const ReleaseInfo& release, const Json& ignore_update,
                          bool standalone, const Machine& machine);

struct ChangelogEntry {
  std::string version;
  std::string date;
  std::string notes;
};

// The "## [version] - date" sections of a Markdown changelog, in file order;
// sections whose header or version cannot be read are left out.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);

// The texts of the update notice for each kind of installation.
struct UpdateNoticeTexts {
  std::string warning;
  std::string question;      // packaged build: the dialog question
  std::string instructions;  // Markdown
};
UpdateNoticeTexts update_notice_texts(bool standalone, const std::string& release_page_url);

// The notice's Markdown: the heading, the instructions and the notes of every
// changelog version newer than running (the changelog lists the newest first).
std::string update_notice_markdown(const std::string& instructions, const std::vector<ChangelogEntry>& changelog,
                                   const std::string& running);

}  // namespace vantrel

namespace vantrel {

// Where the update check looks; settings of the build.
struct UpdateEndpoints {
  std::string release_url;    // packaged build: the latest release record
  std::string version_url;    // source installations: the version text
  std::string changelog_url;
  std::string ca_file;        // extra certificate authorities; empty: the system's
};

// Downloads a small text over HTTPS with the server certificate verified,
// giving up after timeout_seconds. Absent, with error set, on any failure.
std::optional<std::string> fetch_text(const std::string& url, long timeout_seconds, const std::string& ca_file,
                                      std::string* error = nullptr);

inline constexpr long kUpdateCheckTimeoutSeconds = 5;

// Asks the maker's endpoint whether a newer version than running exists.
UpdateCheck check_update(const std::string& running, bool standalone, const Json& ignore_update,
                         const UpdateEndpoints& endpoints, const Machine& machine = current_machine());

}  // namespace vantrel

namespace vantrel {

class Vantrel;

// The maker's addresses, used unless the configuration names others
// (update_release_url, update_version_url, update_changelog_url, update_ca_file).
inline constexpr const char* kDefaultReleaseUrl = "https://vantrel.app/releases/latest.json";
inline constexpr const char* kDefaultVersionUrl = "https://vantrel.app/releases/version.txt";
inline constexpr const char* kDefaultChangelogUrl = "https://vantrel.app/CHANGELOG.md";

UpdateEndpoints update_endpoints(Vantrel& app);

// The start-up check: asks the endpoint and keeps the answer in the
// application object's update_available and online_version.
UpdateCheck run_update_check(Vantrel& app);

}  // namespace vantrel
