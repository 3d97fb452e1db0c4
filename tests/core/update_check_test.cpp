/*
 * Tests the update check: reading release records and version text, deciding whether an online
 * version counts as an update given the skip setting and the platform's assets, splitting a
 * changelog into version sections and rendering the update notice in Markdown. Later tests run
 * check_update against a loopback HTTPS server whose certificates come from its own authority,
 * made with the openssl command line. This exercises certificate verification, the five-second
 * give-up and the start-up check that reads its settings from the app's config over a real
 * connection. The last tests hold the repository changelog to kVersion and keep a huge changelog's
 * notice short.
 */
#include "core/update_check.h"

#include <gtest/gtest.h>

#include "log_capture.h"

using vantrel::ChangelogEntry;
using vantrel::decide_update;
using vantrel::Json;
using vantrel::Machine;
using vantrel::OsKind;
using vantrel::ReleaseInfo;

namespace {

// A leading "v" is stripped from tag_name, and asset entries without a string name are dropped, so
// {"size": 3} and {"name": 7} leave one asset. A record with no assets key gives no asset list at
// all, which is not the same as an empty one.
TEST(ReleaseInfo, ReadsBothKindsOfEndpoint) {
  std::string error;
  auto release = vantrel::parse_release_record(
      R"({"tag_name": "v0.24.0", "assets": [{"name": "Vantrel-win.zip"}, {"size": 3}, {"name": 7}]})", &error);
  ASSERT_TRUE(release) << error;
  EXPECT_EQ(release->version, "0.24.0");
  EXPECT_EQ(release->assets, (std::vector<std::string>{"Vantrel-win.zip"}));
  EXPECT_FALSE(vantrel::parse_release_record(R"({"tag_name": "0.24.0"})")->assets);

  // The inputs are empty text, HTML, a JSON array, an object without tag_name, a numeric tag and a
  // non-array assets field. Each must fail and fill the error string.
  for (const char* bad : {"", "<html>502</html>", "[]", R"({"name": "x"})", R"({"tag_name": 24})",
                          R"({"tag_name": "0.24", "assets": {}})"}) {
    // Cleared so that each case has to set the error itself.
    error.clear();
    EXPECT_FALSE(vantrel::parse_release_record(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }

  // The first quoted string is taken even when later lines hold others, and a bare pair of quotes
  // gives an empty version. Unquoted text and a quote that is never closed both fail.
  EXPECT_EQ(vantrel::parse_version_text("__version__ = \"0.24.1\"\nother = \"x\"\n")->version, "0.24.1");
  EXPECT_EQ(vantrel::parse_version_text("\"\"")->version, "");
  for (const char* bad : {"", "0.24.1", "version = \"0.24.1"}) EXPECT_FALSE(vantrel::parse_version_text(bad)) << bad;
}

TEST(DecideUpdate, ComparesSkipsAndMatchesAssets) {
  const Machine linux_pc{OsKind::Linux, "x86_64"};
  const Machine mac_arm{OsKind::MacOS, "arm64"};
  const Machine windows_pc{OsKind::Windows, "AMD64"};
  const std::vector<std::string> mac_assets = {"Vantrel-0.24.0-macOS-ARM64.dmg", "Vantrel-0.24.0-macOS-x86_64.dmg"};
  // ignore is the skip setting: false for none, or a version string. standalone selects the
  // packaged build, whose assets must fit machine. available and reported are the expected flag
  // and online version.
  struct Case {
    const char* name;
    std::string online;
    Json ignore;
    bool standalone;
    Machine machine;
    std::optional<std::vector<std::string>> assets;
    bool available;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"newer", "0.24.0", false, false, linux_pc, std::nullopt, true, "0.24.0"},
      {"second part decides", "0.24", false, false, linux_pc, std::nullopt, true, "0.24"},
      {"patch newer", "0.23.2", false, false, linux_pc, std::nullopt, true, "0.23.2"},
      {"same", "0.23.1", false, false, linux_pc, std::nullopt, false, "0.23.1"},
      {"older", "0.9.9", false, false, linux_pc, std::nullopt, false, "0.9.9"},
      {"fourth part ignored", "0.23.1.5", false, false, linux_pc, std::nullopt, false, "0.23.1.5"},
      {"skipped", "0.23.2", "0.23.2", false, linux_pc, std::nullopt, false, "0.23.1"},
      {"skipped an older one", "0.23.3", "0.23.2", false, linux_pc, std::nullopt, true, "0.23.3"},
      {"non-numeric", "0.24.beta", false, false, linux_pc, std::nullopt, false, "0.24.beta"},
      {"malformed", "", false, false, linux_pc, std::nullopt, false, ""},
      {"mac asset fits", "0.24.0", false, true, mac_arm, mac_assets, true, "0.24.0"},
      {"windows with mac assets only", "0.24.0", false, true, windows_pc, mac_assets, false, "0.24.0"},
      {"windows asset", "0.24.0", false, true, windows_pc, std::vector<std::string>{"Vantrel-WIN64.zip"}, true, "0.24.0"},
      {"no assets listed", "0.24.0", false, true, linux_pc, std::vector<std::string>{}, false, "0.24.0"},
      {"assets only count for the packaged build", "0.24.0", false, false, windows_pc, mac_assets, true, "0.24.0"},
  };
  for (const auto& c : cases) {
    // Every case runs against 0.23.1, with ReleaseInfo built from the case's online version and
    // assets.
    auto check = decide_update("0.23.1", ReleaseInfo{c.online, c.assets}, c.ignore, c.standalone, c.machine);
    EXPECT_EQ(check.update_available, c.available) << c.name;
    EXPECT_EQ(check.online_version, c.reported) << c.name;
  }
  // LogCapture collects log lines while it lives; a skipped version must be logged at INFO with
  // its number.
  vantrel::test::LogCapture log;
  decide_update("0.23.1", ReleaseInfo{"0.23.2", std::nullopt}, Json("0.23.2"), false, linux_pc);
  EXPECT_TRUE(log.contains("INFO: Ignoring the new update (version 0.23.2) due to app settings."));
}

// The text mixes CRLF and LF endings and runs of blank lines. It also holds a bracketed header
// that is no version and a header without a date, none of which may become a section.
const char* kChangelog =
    "# Changelog\r\n"
    "\r\n"
    "## [0.24.0] - 2027-02-01\r\n"
    "\r\n"
    "- Stories export to FCP7 XML.\r\n"
    "\r\n"
    "\r\n"
    "- Faster search.\r\n"
    "\r\n"
    "## [unreleased] - soon\n"
    "- not a version\n"
    "## [0.23.2] - 2027-01-10\n"
    "### Fixed\n"
    "- Queue survives a crash.\n"
    "\n"
    "## header without a date\n"
    "- skipped\n"
    "## [0.23.1] - 2026-12-17\n"
    "- The running version.\n"
    "## [0.23.0] - 2026-12-01\n"
    "- Older.\n";

// The sections come back in file order. The 0.23.2 notes keep their "### Fixed" subheading but
// lose the trailing blank line, and the bogus headers vanish together with the lines under them.
TEST(Changelog, ReadsTheVersionSections) {
  auto entries = vantrel::parse_changelog(kChangelog);
  std::vector<std::string> versions;
  for (const auto& e : entries) versions.push_back(e.version);
  EXPECT_EQ(versions, (std::vector<std::string>{"0.24.0", "0.23.2", "0.23.1", "0.23.0"}));
  EXPECT_EQ(entries[1].date, "2027-01-10");
  EXPECT_EQ(entries[1].notes, "### Fixed\n- Queue survives a crash.\n");
  // A section may open the file; one without any line after its header is left out.
  EXPECT_EQ(vantrel::parse_changelog("## [1.0.0] - d\n- a\n## [0.9.0] - d").size(), 1u);
  // Empty text gives no sections.
  EXPECT_TRUE(vantrel::parse_changelog("").empty());
}

// The standalone texts carry the release page URL into their instructions.
TEST(UpdateNotice, MarkdownWithTheNewerVersions) {
  auto texts = vantrel::update_notice_texts(true, "https://example.org/releases");
  EXPECT_EQ(texts.warning, "A new standalone version of Vantrel is available.");
  // The question is the warning with a trailing space, a blank line and the prompt.
  EXPECT_EQ(texts.question,
            "A new standalone version of Vantrel is available. \n\nDo you want to open the release page?\n");
  auto changelog = vantrel::parse_changelog(kChangelog);
  // Only sections newer than 0.23.1 appear, newest first. CRLF becomes LF, and the blank lines
  // inside 0.24.0's notes are dropped.
  EXPECT_EQ(vantrel::update_notice_markdown(texts.instructions, changelog, "0.23.1"),
            "# A new update is waiting!\n"
            "Open the [release page](https://example.org/releases) to download it.\n"
            "\n"
            "# What's new since you last updated?\n"
            "\n"
            "## Version 0.24.0\n"
            "\n"
            "- Stories export to FCP7 XML.\n"
            "- Faster search.\n"
            "\n"
            "## Version 0.23.2\n"
            "\n"
            "### Fixed\n"
            "- Queue survives a crash.\n");

  // Newest section is the running version: heading and instructions only.
  auto source = vantrel::update_notice_texts(false, "");
  // A source build points at git pull instead of a release page, so the URL is empty.
  EXPECT_EQ(source.warning, "A new version of Vantrel is available.\n\nUse git pull to update.");
  EXPECT_EQ(vantrel::update_notice_markdown(source.instructions, changelog, "0.24.0"),
            "# A new update is waiting!\n"
            "Maybe update now before getting back to work?\n"
            "Click Update or quit the tool and use `git pull` to update.\n\n");
}

}  // namespace

// ---- against a loopback HTTPS server ----

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/subprocess.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A fatal assertion here only returns from this helper, so the calling constructor carries on
// after a failed openssl run.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = vantrel::run_process(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A certificate authority of its own, a server certificate for 127.0.0.1 it
// signed, and a second authority that signed nothing here.
struct Certificates {
  // dir is declared first because the paths below are built from it, and members are initialized
  // in declaration order.
  vantrel::test::TempDir dir;
  fs::path ca = dir / "ca.pem", other_ca = dir / "other_ca.pem", cert = dir / "server.pem", key = dir / "server.key";
  Certificates() {
    // These options request a new unencrypted P-256 key.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The key options go right after the subcommand, so {"req", "-x509", ...} becomes {"req",
    // "-newkey", "ec", ..., "-x509", ...}.
    auto with = [&](std::vector<std::string> a) {
      a.insert(a.begin() + 1, ec.begin(), ec.end());
      return a;
    };
    // Two self-signed authorities, each valid for two days; only the first signs anything.
    openssl(with({"req", "-x509", "-keyout", (dir / "ca.key").string(), "-out", ca.string(), "-days", "2", "-subj",
                  "/CN=Vantrel Test CA"}));
    openssl(with({"req", "-x509", "-keyout", (dir / "other.key").string(), "-out", other_ca.string(), "-days", "2",
                  "-subj", "/CN=Other CA"}));
    // A certificate request for the server key, with CN 127.0.0.1.
    openssl(with({"req", "-keyout", key.string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1"}));
    vantrel::test::write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    // The server certificate is signed by ca, never by other_ca.
    openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
             (dir / "ext.cnf").string()});
  }
};

struct UpdateServer {
  Certificates certs;
  // certs is declared before server because the server loads the certificate and key files certs
  // creates.
  httplib::SSLServer server{certs.cert.c_str(), certs.key.c_str()};
  // The mutex guards body between answer on the test thread and the handler on the server's
  // threads.
  std::mutex mutex;
  std::string body;
  // stopping lets a stalled handler finish early when the server is torn down.
  std::atomic<bool> stopping{false};
  std::thread thread;
  int port = 0;

  UpdateServer() {
    server.Get("/answer", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(body, "text/plain");
    });
    // The handler waits up to 100 × 100 ms = 10 s, checking stopping each time, and only then
    // answers with a newer version.
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 100 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.set_content("\"0.99.0\"", "text/plain");
    });
    // The server binds a free loopback port, and url builds addresses from it.
    port = server.bind_to_any_port("127.0.0.1");
    // The server listens on its own thread; the constructor then waits for is_running so that no
    // request races the start-up.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stopping is set before stop, so a stalled handler ends within about 100 ms and join need not
  // wait the full 10 s.
  ~UpdateServer() {
    stopping = true;
    server.stop();
    thread.join();
  }
  void answer(std::string text) {
    std::lock_guard lock(mutex);
    body = std::move(text);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  vantrel::UpdateEndpoints endpoints(const std::string& path) const {
    // The same URL fills the first two fields, and the changelog goes to /changelog, which has no
    // handler here. The CA file is the authority that signed the server.
    return {url(path), url(path), url("/changelog"), certs.ca.string()};
  }
};

// Version-text answers feed the source build and release records the standalone one. Unlike
// decide_update, a malformed answer leaves online_version empty.
TEST(CheckUpdate, AsksTheEndpointOverVerifiedHttps) {
  UpdateServer server;
  const Machine linux_pc{OsKind::Linux, "x86_64"};
  struct Case {
    const char* name;
    bool standalone;
    std::string answer;
    Json ignore;
    bool available;
    std::optional<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"newer", false, "version = \"0.24.0\"\n", false, true, "0.24.0"},
      {"same", false, "\"0.23.1\"", false, false, "0.23.1"},
      {"older", false, "\"0.22.9\"", false, false, "0.22.9"},
      {"skipped", false, "\"0.24.0\"", "0.24.0", false, "0.23.1"},
      {"non-numeric", false, "\"next\"", false, false, "next"},
      {"malformed", false, "<html>busy</html>", false, false, std::nullopt},
      {"release record", true, R"({"tag_name": "v0.24.0", "assets": [{"name": "linux.tar.gz"}]})", false, true,
       "0.24.0"},
      {"malformed record", true, R"({"tag_name": )", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    server.answer(c.answer);
    auto check = vantrel::check_update("0.23.1", c.standalone, c.ignore, server.endpoints("/answer"), linux_pc);
    EXPECT_EQ(check.update_available, c.available) << c.name;
    EXPECT_EQ(check.online_version, c.reported) << c.name;
  }

  // A certificate from an authority not trusted is refused.
  server.answer("\"0.24.0\"");
  auto endpoints = server.endpoints("/answer");
  // other_ca signed nothing here, so verification fails and the logged warning mentions the
  // certificate.
  endpoints.ca_file = server.certs.other_ca.string();
  vantrel::test::LogCapture log;
  auto check = vantrel::check_update("0.23.1", false, false, endpoints, linux_pc);
  EXPECT_FALSE(check.update_available);
  EXPECT_FALSE(check.online_version);
  EXPECT_TRUE(log.contains("WARNING: Unable to check the latest version of Vantrel: "));
  EXPECT_TRUE(log.contains("Is your Internet connection working?"));
  EXPECT_TRUE(log.contains("certificate"));
}

TEST(CheckUpdate, GivesUpOnAStalledServerAfterFiveSeconds) {
  UpdateServer server;
  vantrel::test::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // The standalone check is called without a machine argument.
  auto check = vantrel::check_update("0.23.1", true, false, server.endpoints("/stall"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(check.update_available);
  // The check must give up between 4.9 s and 8 s, well before /stall would answer at 10 s.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  // The standalone check's warning speaks of the "release version".
  EXPECT_TRUE(log.contains("WARNING: Unable to check the latest release version of Vantrel: "));
}

}  // namespace

#include "core/json_file.h"
#include "core/vantrel.h"

namespace {

TEST(CheckUpdate, StartUpCheckReadsItsSettingsAndKeepsTheAnswer) {
  UpdateServer server;
  vantrel::test::TempDir home;
  vantrel::Vantrel::Options o;
  // The user data directory is created before the app is constructed.
  o.paths = vantrel::compute_app_paths(home.path() / "program", home.path());
  fs::create_directories(o.paths.user_data_dir);
  vantrel::Vantrel app(o);
  // Only the version URL and CA file are saved, and both point at the loopback server.
  app.save_config("update_version_url", server.url("/answer"));
  app.save_config("update_ca_file", server.certs.ca.string());

  server.answer("\"99.0.0\"");
  auto check = vantrel::run_update_check(app);
  EXPECT_TRUE(check.update_available);
  EXPECT_EQ(app.update_available, true);
  EXPECT_EQ(app.online_version, "99.0.0");
  // After the check, the config file holds ignore_update false and no update_release_url.
  auto config = *vantrel::read_json_file(app.config_file_path);
  EXPECT_EQ(config["ignore_update"], false);
  EXPECT_FALSE(config.contains("update_release_url"));  // defaults stay in the program

  // Skipping the very version on offer turns the next check's answer into no update.
  app.save_config("ignore_update", "99.0.0");
  vantrel::run_update_check(app);
  EXPECT_EQ(app.update_available, false);
}

}  // namespace

#include "version.h"

namespace {

// The notice reads this file from the repository: its newest section must be this version.
TEST(Changelog, TheRepositoryChangelogListsTheRunningVersionFirst) {
  auto text = vantrel::test::read_file(fs::path(VANTREL_SOURCE_DIR) / "CHANGELOG.md");
  auto entries = vantrel::parse_changelog(text);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().version, vantrel::kVersion);
}

// A hostile changelog (4 MB of blank lines, thousands of versions) gives a
// short notice quickly: nothing in it grows faster than the text.
TEST(UpdateNotice, AHugeChangelogIsCollapsedInOnePassAndCut) {
  // One 9.0.0 section has 4 << 20 = 4,194,304 newlines between its two items, and 8999 sections
  // follow. v = 8999 gives 0.89.129 and v = 1 gives 0.0.31, so every section is newer than 0.0.1.
  std::string huge = "## [9.0.0] - d\n- first\n" + std::string(4 << 20, '\n') + "- last\n";
  for (int v = 8999; v > 0; --v)
    huge += "## [0." + std::to_string(v / 100) + "." + std::to_string(v % 100 + 30) + "] - d\n- change " +
            std::to_string(v) + "\n";
  const auto changelog = vantrel::parse_changelog(huge);
  ASSERT_GT(changelog.size(), 1000u);
  // With empty instructions and 0.0.1 running, every section is newer. The notice must still
  // collapse the blank run, stay under 200 KiB and end with the cut note.
  const std::string notice = vantrel::update_notice_markdown("", changelog, "0.0.1");
  EXPECT_NE(notice.find("## Version 9.0.0\n\n- first\n- last\n"), std::string::npos);
  EXPECT_EQ(notice.find("\n\n\n"), std::string::npos);
  EXPECT_LT(notice.size(), 200u * 1024);
  EXPECT_NE(notice.find("(Older changes are in the full changelog.)"), std::string::npos);
}

}  // namespace
