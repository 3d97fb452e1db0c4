#include "core/updates.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json_file.h"
#include "core/vantrel.h"
#include "log_capture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::compare_versions;
using vantrel::Json;
using vantrel::Migration;
using vantrel::parse_version;
using vantrel::post_update;
using vantrel::test::LogCapture;
using vantrel::test::TempDir;
using vantrel::test::write_file;

namespace {

TEST(Versions, CompareAsReleaseNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.9.0", "0.10.0", -1},    // numeric, not text order
      {"0.24", "0.23.1", 1},      // the second part decides
      {"0.23.1", "0.23.1", 0},
      {"1.0", "1.0.0", 0},        // missing parts count as 0
      {" 0.23.2\n", "0.23.1", 1},
      {"0.23.1", "1", -1},
      {"0.23.x", "0.23.1", std::nullopt},
      {"0.23.1", "", std::nullopt},
      {"0..1", "0.0.1", std::nullopt},
      {"0.23.", "0.23.0", std::nullopt},
      {"v0.23.1", "0.23.1", std::nullopt},
      {"-1.0", "0.0", std::nullopt},
      {"0.99999999999999999999999", "0.1", std::nullopt},  // overflow is not a number
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  EXPECT_EQ(*parse_version("0.23.1"), (std::vector<long long>{0, 23, 1}));
}

// Migrations that record which of them ran.
struct Recorder {
  std::vector<std::string> ran;
  std::vector<Migration> table() {
    std::vector<Migration> t;
    for (const char* v : {"0.20.1", "0.22.0", "0.23.0"}) t.push_back({v, [this, v] { ran.push_back(v); return true; }});
    return t;
  }
};

TEST(PostUpdate, RunsTheMigrationsBetweenLastAndCurrent) {
  struct Case {
    std::optional<std::string> last;
    bool newer;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, {"0.20.1", "0.22.0", "0.23.0"}},
      {"0.0.0", true, {"0.20.1", "0.22.0", "0.23.0"}},
      {"0.20.0", true, {"0.20.1", "0.22.0", "0.23.0"}},
      {"0.20.1", true, {"0.22.0", "0.23.0"}},
      {"0.21.9", true, {"0.22.0", "0.23.0"}},
      {"0.22.0", true, {"0.23.0"}},
      {"0.22.5", true, {"0.23.0"}},
      {"0.23.0", true, {}},  // newer, nothing due: still a restart
      {"0.23.1", false, {}},
      {"0.24.0", false, {}},  // a downgrade runs nothing
      {"garbage", true, {"0.20.1", "0.22.0", "0.23.0"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(post_update("0.23.1", c.last, r.table()), c.newer) << c.last.value_or("absent");
    EXPECT_EQ(r.ran, c.ran) << c.last.value_or("absent");
  }
  // Up to the running version only.
  Recorder r;
  EXPECT_TRUE(post_update("0.22.0", std::nullopt, r.table()));
  EXPECT_EQ(r.ran, (std::vector<std::string>{"0.20.1", "0.22.0"}));
  EXPECT_FALSE(post_update("not.a.version", std::nullopt, r.table()));
}

TEST(PostUpdate, AFailingMigrationDoesNotStopTheOthers) {
  std::vector<std::string> ran;
  std::vector<Migration> table = {
      {"0.20.1", [&] { ran.push_back("0.20.1"); throw std::runtime_error("disk on fire"); return true; }},
      {"0.21.0", [&] { ran.push_back("0.21.0"); return false; }},
      {"0.22.0", [&] { ran.push_back("0.22.0"); return true; }},
  };
  LogCapture log;
  EXPECT_TRUE(post_update("0.23.1", std::nullopt, table));
  EXPECT_EQ(ran, (std::vector<std::string>{"0.20.1", "0.21.0", "0.22.0"}));
  EXPECT_TRUE(log.contains("ERROR: Post-update task for 0.20.1 failed: disk on fire"));
  EXPECT_TRUE(log.contains("ERROR: Post-update task for 0.21.0 failed."));
  EXPECT_TRUE(log.contains("DEBUG: Running post-update tasks from 0.0.0 to 0.23.1..."));
  EXPECT_TRUE(log.contains("INFO: Running post-update tasks for 0.22.0..."));
}

TEST(PostUpdate, PackageReinstallsAreSkippedWithALogLine) {
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(post_update("0.23.1", std::nullopt, false, dir / "config.json"));
  EXPECT_TRUE(log.contains("Skipping the package reinstall of version 0.20.1"));
  EXPECT_TRUE(log.contains("Skipping the package reinstall of version 0.23.0"));
  EXPECT_FALSE(fs::exists(dir / "config.json"));
}

TEST(ApiKeyRename, MovesTheOldKeyOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // absent: no config.json
    bool ok;
    std::optional<Json> after;        // absent: file unchanged
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"old key", R"({"a": 1, "api_token": "k-123"})", true, Json::parse(R"({"a": 1, "qorn_api_key": "k-123"})"),
       "INFO: Updated API Token to API Key in config file."},
      {"new key kept", R"({"api_token": "old", "qorn_api_key": "new"})", true, Json::parse(R"({"qorn_api_key": "new"})"),
       "INFO: Updated API Token to API Key in config file."},
      {"empty new key", R"({"api_token": "old", "qorn_api_key": ""})", true, Json::parse(R"({"qorn_api_key": "old"})"),
       "INFO: Updated API Token to API Key in config file."},
      {"no old key", R"({"a": 1})", true, std::nullopt, "WARNING: API Token not found in config file. Change not needed."},
      {"no file", std::nullopt, true, std::nullopt,
       "WARNING: Config file not found. Skipping post-update task to update API Token to API Key."},
      {"broken file", R"({"api_token": )", false, std::nullopt, "ERROR: Unable to read config file"},
      {"not an object", R"(["api_token"])", false, std::nullopt, "ERROR: Unable to read config file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir / "config.json";
    if (c.file) write_file(file, *c.file);
    LogCapture log;
    EXPECT_EQ(vantrel::rename_api_token_setting(file), c.ok);
    EXPECT_TRUE(log.contains(c.log_line));
    if (!c.file) {
      EXPECT_FALSE(fs::exists(file));
    } else if (!c.after) {
      EXPECT_EQ(vantrel::test::read_file(file), *c.file);
    } else {
      EXPECT_EQ(*vantrel::read_json_file(file), *c.after);
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_NE(vantrel::test::read_file(file).find("\n    \""), std::string::npos);
    }
  }
}

struct App {
  TempDir home;
  std::unique_ptr<vantrel::Vantrel> app;
  App() {
    vantrel::Vantrel::Options o;
    o.paths = vantrel::compute_app_paths(home.path() / "program", home.path());
    fs::create_directories(o.paths.user_data_dir);
    app = std::make_unique<vantrel::Vantrel>(o);
    app->set_fatal_handler([] { throw std::runtime_error("fatal"); });
  }
};

TEST(RunPostUpdate, FirstStartMigratesStoresTheVersionAndRestartsOnce) {
  App a;
  write_file(a.app->config_file_path, R"({"api_token": "k-1", "keep": true})");
  a.app->get_app_setting("keep");  // the settings are already in memory, as at start-up

  EXPECT_TRUE(vantrel::run_post_update(*a.app));
  auto file = *vantrel::read_json_file(a.app->config_file_path);
  EXPECT_EQ(file["last_update"], a.app->version);
  EXPECT_EQ(file["qorn_api_key"], "k-1");
  EXPECT_FALSE(file.contains("api_token"));
  EXPECT_EQ(file["keep"], true);

  // The restarted program finds its version stored and runs nothing.
  Recorder r;
  EXPECT_FALSE(vantrel::run_post_update(*a.app, r.table()));
  EXPECT_TRUE(r.ran.empty());
}

TEST(RunPostUpdate, FromAnOlderOrUnreadableLastUpdate) {
  struct Case {
    Json last;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"0.22.0", {"0.23.0"}},
      {42, {"0.20.1", "0.22.0", "0.23.0"}},  // not a version text: a first start
  };
  for (const auto& c : cases) {
    App a;
    a.app->save_config("last_update", c.last);
    Recorder r;
    EXPECT_TRUE(vantrel::run_post_update(*a.app, r.table()));
    EXPECT_EQ(r.ran, c.ran);
    EXPECT_EQ(*a.app->get_app_setting("last_update"), a.app->version);
  }
}

}  // namespace
