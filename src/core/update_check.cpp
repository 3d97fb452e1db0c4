/*
 * Decides whether a newer release of the program is published, and prepares the notice about it.
 * check_update picks an endpoint by build kind and downloads it with fetch_text. The text is
 * parsed by parse_release_record (packaged build) or parse_version_text (source installation), and
 * decide_update then compares versions, honours a skipped version and, in the packaged build,
 * requires a download for this machine. parse_changelog and update_notice_markdown turn a Markdown
 * changelog into the notice text. run_update_check reads the endpoints and the ignore_update
 * setting from the application object and stores the answer back in it.
 */
#include "core/update_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/updates.h"
#include "core/vantrel.h"

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace vantrel {

namespace {

// Lowercases each byte with std::tolower; taking unsigned char keeps bytes above 0x7f from
// reaching it as negative values, and multi-byte characters pass through byte by byte.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Splits on every sep and keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives
// one empty part, so the result is never empty.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (true) {
    auto at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Searching again from after the inserted text keeps a replacement from being matched again;
// "\r\n" to "\n" turns "a\r\n\r\nb" into "a\n\nb".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Parses with the size-limited JSON reader. The record needs a string tag_name; assets may be
// missing but must be a list when present.
std::optional<ReleaseInfo> parse_release_record(std::string_view json_text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ReleaseInfo> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::string parse_error;
  auto record = parse_json_limited(json_text, &parse_error);
  if (!record) return fail("the release record is not valid JSON: " + parse_error);
  if (!record->is_object()) return fail("the release record is not a JSON object");
  auto tag = record->find("tag_name");
  if (tag == record->end() || !tag->is_string()) return fail("the release record has no tag_name");
  ReleaseInfo info;
  info.version = tag->get<std::string>();
  // Removes every 'v' in the tag, not only a leading one: "v0.24.0" becomes "0.24.0".
  info.version.erase(std::remove(info.version.begin(), info.version.end(), 'v'), info.version.end());
  // A missing assets key leaves assets absent, which decide_update treats as no restriction. A
  // present but empty list gives an empty vector, which no machine fits.
  if (auto assets = record->find("assets"); assets != record->end()) {
    if (!assets->is_array()) return fail("the release record's assets are not a list");
    info.assets.emplace();
    for (const auto& asset : *assets) {
      // Nameless assets fit no machine.
      if (asset.is_object() && asset.contains("name") && asset["name"].is_string())
        info.assets->push_back(asset["name"].get<std::string>());
    }
  }
  return info;
}

// Takes the text between the first and second double quote, so 'version = "0.24.0"' gives
// "0.24.0". The text is not checked as a version here, and no asset list is set, so decide_update
// does no machine check for it.
std::optional<ReleaseInfo> parse_version_text(std::string_view text, std::string* error) {
  auto first = text.find('"');
  // When the first quote is missing, npos is carried over so one test covers both cases.
  auto second = first == std::string_view::npos ? first : text.find('"', first + 1);
  if (second == std::string_view::npos) {
    if (error) *error = "the version text holds no quoted version";
    return std::nullopt;
  }
  return ReleaseInfo{std::string(text.substr(first + 1, second - first - 1)), std::nullopt};
}

// On Windows only the OS is set and arch stays empty. Elsewhere the OS stays Linux unless built
// for Apple, and arch is the uname machine name, left empty if uname fails.
Machine current_machine() {
  Machine machine;
#if defined(_WIN32)
  machine.os = OsKind::Windows;
#else
#if defined(__APPLE__)
  machine.os = OsKind::MacOS;
#endif
  struct utsname name {};
  if (uname(&name) == 0) machine.arch = name.machine;
#endif
  return machine;
}

UpdateCheck decide_update(const std::string& running, const ReleaseInfo& release, const Json& ignore_update,
                          bool standalone, const Machine& machine) {
  auto online_parts = split(release.version, '.');
  // The skip test compares the dotted parts as text, so "0.24" does not match a skipped "0.24.0".
  // A non-string setting, such as the default false, never skips. This is the only case that
  // reports running as online_version.
  if (ignore_update.is_string() && split(ignore_update.get<std::string>(), '.') == online_parts) {
    QLOG_INFO("Ignoring the new update (version {}) due to app settings.", release.version);
    return {false, running};
  }
  auto online = parse_version(release.version);
  auto current = parse_version(running);
  // An unreadable version on either side means no update, yet the online text is still reported.
  if (!online || !current) return {false, release.version};
  bool newer = false;
  for (std::size_t i = 0; i < 3; ++i) {
    long long o = i < online->size() ? (*online)[i] : 0;
    long long c = i < current->size() ? (*current)[i] : 0;
    if (o != c) {
      newer = o > c;
      break;
    }
  }
  if (!newer) return {false, release.version};
  // The asset check applies only to the packaged build with an asset list; source installations
  // and records without assets skip it.
  if (standalone && release.assets) {
    auto fits = [&](const std::string& asset) {
      auto name = lower(asset);
      switch (machine.os) {
        // On macOS the asset name must contain the architecture, such as "arm64", and with an
        // empty arch nothing fits. On Windows the name must contain "win"; on Linux any asset
        // fits.
        case OsKind::MacOS: return !machine.arch.empty() && name.find(lower(machine.arch)) != std::string::npos;
        case OsKind::Windows: return name.find("win") != std::string::npos;
        case OsKind::Linux: return true;
      }
      return false;
    };
    if (std::none_of(release.assets->begin(), release.assets->end(), fits)) return {false, release.version};
  }
  return {true, release.version};
}

// Splits on "\n## " markers. Each piece runs to the next marker; its first line is the header
// "[version] - date" and the rest is notes.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  std::string body(text);
  // Normalising Windows line ends first lets both the marker and the end of the header line be
  // found by "\n" alone.
  replace_all(body, "\r\n", "\n");
  // A section may also open the file.
  body = "\n" + body;
  std::vector<ChangelogEntry> entries;
  const std::string marker = "\n## ";
  auto at = body.find(marker);
  while (at != std::string::npos) {
    auto start = at + marker.size();
    auto next = body.find(marker, start);
    std::string piece = body.substr(start, next == std::string::npos ? std::string::npos : next - start);
    at = next;
    auto line_end = piece.find('\n');
    // A section with nothing after its header, not even a line break, is dropped.
    if (line_end == std::string::npos) continue;
    auto header = piece.substr(0, line_end);
    auto halves = header.find("] - ");
    // A header needs exactly one "] - ". For "[0.24.0] - someday", halves is 7, the version slice
    // is "[0.24.0" and the date is "someday".
    if (halves == std::string::npos || header.find("] - ", halves + 1) != std::string::npos) continue;
    std::string version = header.substr(0, halves);
    version.erase(std::remove(version.begin(), version.end(), '['), version.end());
    // Headers such as "[Unreleased] - x" fail here and are skipped.
    if (!parse_version(version)) continue;
    entries.push_back({version, header.substr(halves + 4), piece.substr(line_end + 1)});
  }
  return entries;
}

UpdateNoticeTexts update_notice_texts(bool standalone, const std::string& release_page_url) {
  UpdateNoticeTexts texts;
  if (standalone) {
    texts.warning = "A new standalone version of Vantrel is available.";
    texts.question = texts.warning + " \n\nDo you want to open the release page?\n";
    texts.instructions = "Open the [release page](" + release_page_url + ") to download it.\n\n";
  } else {
    texts.warning = "A new version of Vantrel is available.\n\nUse git pull to update.";
    texts.question = texts.warning;
    texts.instructions =
        "Maybe update now before getting back to work?\n"
        "Click Update or quit the tool and use `git pull` to update.\n\n";
  }
  return texts;
}

std::string update_notice_markdown(const std::string& instructions, const std::vector<ChangelogEntry>& changelog,
                                   const std::string& running) {
  // A notice is read, not searched: a runaway changelog is cut, and every
  // step stays linear in its size.
  constexpr std::size_t kMaxVersions = 30;
  constexpr std::size_t kMaxNotesBytes = 16 * 1024;
  constexpr std::size_t kMaxNewsBytes = 128 * 1024;
  std::string news;
  std::size_t versions = 0;
  bool cut = false;
  for (const auto& entry : changelog) {
    // The walk stops at the first entry that is not newer than running or has an unreadable
    // version. This relies on the newest-first order; later entries are never looked at.
    auto order = compare_versions(entry.version, running);
    if (!order || *order <= 0) break;
    // The limits are tested before each entry is added, so news may pass kMaxNewsBytes by the last
    // entry. Reaching a limit while newer entries remain adds the pointer to the full changelog.
    if (versions == kMaxVersions || news.size() >= kMaxNewsBytes) {
      cut = true;
      break;
    }
    ++versions;
    // Runs of line breaks become one, in one pass; blank lines around the
    // notes would only widen the gap between versions.
    std::string notes;
    notes.reserve(std::min(entry.notes.size(), kMaxNotesBytes));
    for (char c : entry.notes) {
      // Skipping a break while notes is empty also drops leading breaks; "a\n\n\nb" becomes
      // "a\nb".
      if (c == '\n' && (notes.empty() || notes.back() == '\n')) continue;
      if (notes.size() >= kMaxNotesBytes) {
        notes += "\n(...)";
        break;
      }
      notes.push_back(c);
    }
    while (!notes.empty() && notes.back() == '\n') notes.pop_back();
    // Trailing breaks were removed just above, so each section ends with exactly one.
    news += "\n## Version " + entry.version + "\n\n" + notes + "\n";
  }
  if (cut) news += "\n(Older changes are in the full changelog.)\n";
  std::string text = "# A new update is waiting!\n" + instructions;
  // With no newer entry, the notice is only the heading and the instructions.
  if (!news.empty()) text += "# What's new since you last updated?\n" + news;
  return text;
}

}  // namespace vantrel

namespace vantrel {

namespace {

// Nobody publishes a version text this large; stops a runaway answer.
constexpr std::size_t kMaxTextBytes = 4 * 1024 * 1024;

// libcurl write callback that appends each chunk to the std::string passed as WRITEDATA. Returning
// 0 instead of size*count makes curl_easy_perform fail with a write error once the total would
// exceed 4 MiB.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (text->size() + size * count > kMaxTextBytes) return 0;
  text->append(data, size * count);
  return size * count;
}

}  // namespace

std::optional<std::string> fetch_text(const std::string& url, long timeout_seconds, const std::string& ca_file,
                                      std::string* error) {
  static std::once_flag once;
  // libcurl's global set-up must run once before the first easy handle; call_once keeps concurrent
  // first calls from racing.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The handle is released with curl_easy_cleanup on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    if (error) *error = "cannot start an HTTP transfer";
    return std::nullopt;
  }
  std::string text;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed, for the first request and for each of up to five redirects.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
  // Without signals, libcurl does not use SIGALRM for the timeout, which matters when transfers
  // run on threads other than the main one.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty ca_file keeps libcurl's default certificate store.
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  // Turns HTTP status 400 and above into an error instead of returning the error page as text.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Vantrel");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &text);
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    // The detailed message in the error buffer is preferred; when it is empty, the generic text
    // for the code is used.
    if (error) *error = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return std::nullopt;
  }
  return text;
}

UpdateCheck check_update(const std::string& running, bool standalone, const Json& ignore_update,
                         const UpdateEndpoints& endpoints, const Machine& machine) {
  std::string error;
  // The packaged build reads the JSON release record, a source installation the plain version
  // text.
  auto text = fetch_text(standalone ? endpoints.release_url : endpoints.version_url, kUpdateCheckTimeoutSeconds,
                         endpoints.ca_file, &error);
  std::optional<ReleaseInfo> release;
  if (text) release = standalone ? parse_release_record(*text, &error) : parse_version_text(*text, &error);
  if (!release) {
    if (standalone)
      QLOG_WARNING("Unable to check the latest release version of Vantrel: {}. \nIs your Internet connection working?",
                   error);
    else
      QLOG_WARNING("Unable to check the latest version of Vantrel: {}. \nIs your Internet connection working?", error);
    // online_version is absent only here, which tells a failed check apart from one that found no
    // update.
    return {false, std::nullopt};
  }
  return decide_update(running, *release, ignore_update, standalone, machine);
}

}  // namespace vantrel

namespace vantrel {

UpdateEndpoints update_endpoints(Vantrel& app) {
  // Read without storing: a later build's new defaults must reach existing users.
  auto text = [&](const char* key, const char* fallback) {
    auto value = app.get_app_setting(key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
  };
  return {text("update_release_url", kDefaultReleaseUrl), text("update_version_url", kDefaultVersionUrl),
          text("update_changelog_url", kDefaultChangelogUrl), text("update_ca_file", "")};
}

UpdateCheck run_update_check(Vantrel& app) {
  // Asking with a default of false stores that default when the setting is missing. An unreadable
  // config yields absent, which is also replaced by false.
  auto ignore = app.get_app_setting("ignore_update", Json(false));
  auto check = check_update(app.version, app.standalone, ignore ? *ignore : Json(false), update_endpoints(app));
  app.update_available = check.update_available;
  app.online_version = check.online_version;
  return check;
}

}  // namespace vantrel
