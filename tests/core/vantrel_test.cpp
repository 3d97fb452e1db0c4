#include "core/vantrel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "core/json_file.h"
#include "core/logger.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::Json;
using vantrel::Vantrel;
using vantrel::test::read_file;
using vantrel::test::TempDir;
using vantrel::test::write_file;

namespace {

struct App {
  TempDir home;
  std::unique_ptr<Vantrel> app;
  explicit App(const fs::path& app_dir = {}) {
    Vantrel::Options o;
    o.paths = vantrel::compute_app_paths(app_dir.empty() ? home.path() / "program" : app_dir, home.path());
    fs::create_directories(o.paths.user_data_dir);
    app = std::make_unique<Vantrel>(o);
    app->set_fatal_handler([] { throw std::runtime_error("fatal"); });
  }
  Vantrel* operator->() { return app.get(); }
  fs::path config() const { return app->config_file_path; }
  Json file_json() const { return *vantrel::read_json_file(config()); }
};

}  // namespace

TEST(AppSettings, DefaultIsStoredOnFirstReadOnly) {
  App a;
  auto v = a->get_app_setting("queue_ignore_finished", Json(false));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Json(false));
  EXPECT_EQ(a.file_json()["queue_ignore_finished"], Json(false));
  auto before = read_file(a.config());
  // A later reader with another default gets the stored value; nothing is written.
  EXPECT_EQ(*a->get_app_setting("queue_ignore_finished", Json(true)), Json(false));
  EXPECT_EQ(read_file(a.config()), before);
}

TEST(AppSettings, GivenDefaultsOfEveryKindAreStored) {
  App a;
  const std::vector<std::pair<std::string, Json>> rows = {
      {"zero", Json(0)},           {"empty_text", Json("")},      {"empty_list", Json::array()},
      {"false_value", Json(false)}, {"float", Json(0.3)},          {"null_value", Json(nullptr)},
      {"object", Json::object()},   {"text", Json("M\u00fcller")},
  };
  for (const auto& [key, value] : rows) EXPECT_EQ(*a->get_app_setting(key, value), value) << key;
  Json stored = a.file_json();
  for (const auto& [key, value] : rows) EXPECT_EQ(stored[key], value) << key;
  // Key order is the order of first reads.
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(keys[i], rows[i].first);
}

TEST(AppSettings, AbsentWithoutDefaultAndEmptyName) {
  App a;
  EXPECT_FALSE(a->get_app_setting("missing"));
  EXPECT_FALSE(fs::exists(a.config()));
  EXPECT_EQ(*a->get_app_setting(""), Json(false));
  // A stored null is a value, not an absence.
  App b;
  write_file(b.config(), R"({"k": null})");
  EXPECT_EQ(*b->get_app_setting("k", Json(5)), Json(nullptr));
}

TEST(AppSettings, FileIsThreeSpaceAsciiAndKeepsUnknownKeys) {
  App a;
  write_file(a.config(), "{\"zeta\": {\"nested\": [1, 2]}, \"alpha\": \"caf\xC3\xA9\"}");
  a->save_config("name", Json("\xE6\x97\xA5\xE6\x9C\xAC"));
  EXPECT_EQ(read_file(a.config()),
            "{\n   \"zeta\": {\n      \"nested\": [\n         1,\n         2\n      ]\n   },\n"
            "   \"alpha\": \"caf\\u00e9\",\n   \"name\": \"\\u65e5\\u672c\"\n}");
}

TEST(AppSettings, SaveWithKeyDropsUnsavedChangesSaveWithoutKeyWritesThem) {
  App a;
  a->get_app_setting("a", Json(1));
  a->set_config_value("unsaved", Json("x"));
  a->save_config("b", Json(2));
  EXPECT_FALSE(a.file_json().contains("unsaved"));
  EXPECT_FALSE(a->config_snapshot().contains("unsaved"));
  a->set_config_value("batch", Json(true));
  ASSERT_TRUE(a->save_config());
  EXPECT_EQ(a.file_json()["batch"], Json(true));
  EXPECT_EQ(a.file_json()["b"], Json(2));
}

TEST(AppSettings, SaveWithoutLoadedConfigFails) {
  App a;
  EXPECT_FALSE(a->save_config());
}

TEST(AppSettings, DamagedConfigStopsAndIsNeverOverwritten) {
  // Valid JSON nested past the limit counts as damaged rather than overflowing the stack.
  const std::string deep = "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  const std::vector<std::string> damaged = {"{\"a\": 1", "[1, 2]", "\"text\"", "", "\x01\x02garbage", "42", deep};
  for (const auto& content : damaged) {
    App a;
    write_file(a.config(), content);
    EXPECT_THROW(a->get_app_setting("whisper_model_name", Json("medium")), std::runtime_error) << content;
    EXPECT_THROW(a->save_config("k", Json(1)), std::runtime_error) << content;
    EXPECT_EQ(read_file(a.config()), content);
  }
}

TEST(AppSettings, RewritesKeepTheFileModeAndSecretsMakeItPrivate) {
  App a;
  ASSERT_TRUE(a->save_config("theme", Json("dark")));
  fs::permissions(a.config(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(a->save_config("theme", Json("light")));
  EXPECT_EQ(fs::status(a.config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  App b;
  ASSERT_TRUE(b->save_config("theme", Json("dark")));
  fs::permissions(b.config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
  ASSERT_TRUE(b->save_config("openai_api_key", Json("sk-test")));
  EXPECT_EQ(fs::status(b.config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AppSettingsDeathTest, DamagedConfigEndsTheProcessWithBothLines) {
  TempDir home;
  Vantrel::Options o;
  o.paths = vantrel::compute_app_paths(home.path(), home.path());
  fs::create_directories(o.paths.user_data_dir);
  write_file(o.paths.config_file, "{broken");
  EXPECT_EXIT(
      {
        Vantrel app(o);
        app.get_app_setting("x", Json(1));
      },
      testing::ExitedWithCode(1), "Unable to read config file(.|\n)*Make sure that it is a valid json file");
  EXPECT_EQ(read_file(o.paths.config_file), "{broken");
}

TEST(AppSettings, ConcurrentSaversOfDifferentKeysLoseNone) {
  App a;
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i)
    threads.emplace_back([&a, i] { a->save_config("key_" + std::to_string(i), Json(i)); });
  for (auto& t : threads) t.join();
  Json stored = a.file_json();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(stored["key_" + std::to_string(i)], Json(i)) << i;
}

TEST(AppSettings, KilledWriterNeverLeavesUnparsableFile) {
  App a;
  a->save_config("seed", Json(0));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) a->save_config("key_" + std::to_string(i % 50), Json(std::string(i % 300, 'v')));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string error;
    auto parsed = vantrel::read_json_file(a.config(), &error);
    ASSERT_TRUE(parsed && parsed->is_object()) << "round " << round << ": " << error;
  }
  // No temporary files are left next to it apart from those of killed writers.
  for (auto& e : fs::directory_iterator(a.config().parent_path())) {
    if (e.path().filename().string().rfind(".config.json.tmp", 0) != 0) {
      EXPECT_EQ(e.path().filename(), "config.json");
    }
  }
}

TEST(AppSettings, UnwritableUserDataFolderFailsWithoutCrash) {
  App a;
  fs::remove_all(a->user_data_path);
  write_file(a->user_data_path, "a file where the folder should be");
  EXPECT_FALSE(a->save_config("k", Json(1)));
  EXPECT_EQ(*a->get_app_setting("k2", Json(2)), Json(2));
  EXPECT_FALSE(a->save_project_settings("Project", Json::object()));
  EXPECT_FALSE(a->save_project_setting("Project", "k", Json(1)));
}

TEST(ProjectSettings, SaveSetsNameAndReplacesWholeFile) {
  App a;
  ASSERT_TRUE(a->save_project_settings("Doc", Json{{"name", "Other"}, {"last_target_dir", "/x"}}));
  auto path = *a->project_settings_path("Doc");
  EXPECT_EQ(path, a->projects_dir_path / "Doc" / "project.json");
  EXPECT_EQ(read_file(path), "{\n   \"name\": \"Doc\",\n   \"last_target_dir\": \"/x\"\n}");
  ASSERT_TRUE(a->save_project_settings("Doc", Json{{"timelines", Json::object()}}));
  Json read = a->get_project_settings("Doc");
  EXPECT_FALSE(read.contains("last_target_dir"));
  EXPECT_EQ(read["name"], "Doc");
  EXPECT_EQ(a->project_settings(), read);
}

TEST(ProjectSettings, RefusalsAndAbsences) {
  App a;
  EXPECT_FALSE(a->save_project_settings(std::nullopt, Json::object()));
  EXPECT_FALSE(a->save_project_settings("", Json::object()));
  EXPECT_FALSE(a->save_project_settings("P", std::nullopt));
  EXPECT_FALSE(a->save_project_setting("", "k", Json(1)));
  EXPECT_FALSE(a->save_project_setting("P", std::nullopt, Json(1)));
  EXPECT_EQ(a->get_project_settings(std::nullopt), Json::object());
  EXPECT_EQ(a->get_project_settings("Nothing here"), Json::object());
  EXPECT_FALSE(a->get_project_setting("Nothing here", "name"));
  EXPECT_FALSE(fs::exists(a->projects_dir_path / "Nothing here"));
}

TEST(ProjectSettings, SingleMembersAndTimelineRecords) {
  App a;
  EXPECT_TRUE(a->save_project_setting("P", "flag", std::nullopt));
  EXPECT_EQ(*a->get_project_setting("P", "flag"), Json(false));
  Json timelines = {{"Timeline 1", {{"transcription_files", {"/a.transcription.json"}}, {"timeline_fps", 24}}}};
  EXPECT_TRUE(a->save_project_setting("P", "timelines", timelines));
  EXPECT_EQ(*a->get_timeline_setting("P", "Timeline 1", "timeline_fps"), Json(24));
  EXPECT_FALSE(a->get_timeline_setting("P", "Timeline 1", "markers"));
  EXPECT_FALSE(a->get_timeline_setting("P", "Timeline 2", "timeline_fps"));
  EXPECT_FALSE(a->get_timeline_setting("Q", "Timeline 1", "timeline_fps"));
  EXPECT_EQ(*a->get_project_setting("P", "flag"), Json(false));
}

TEST(ProjectSettings, ConcurrentMemberSaversLoseNone) {
  App a;
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&a, i] { a->save_project_setting("Shared", "k" + std::to_string(i), Json(i)); });
  for (auto& t : threads) t.join();
  Json s = a->get_project_settings("Shared");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(s["k" + std::to_string(i)], Json(i));
}

TEST(ProjectSettings, DamagedFileReadsEmptyAndIsKeptAsideOnSave) {
  for (std::string content : {"{oops", "[]", "\"just text\""}) {
    App a;
    auto path = *a->project_settings_path("P");
    fs::create_directories(path.parent_path());
    write_file(path, content);
    EXPECT_EQ(a->get_project_settings("P"), Json::object());
    EXPECT_FALSE(a->get_project_setting("P", "name"));
    ASSERT_TRUE(a->save_project_setting("P", "k", Json(1)));
    int aside = 0;
    for (auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().rfind("project.json.damaged-", 0) == 0) {
        ++aside;
        EXPECT_EQ(read_file(e.path()), content);
      }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(*a->get_project_setting("P", "k"), Json(1));
  }
}

TEST(ProjectSettings, HostileNamesStayInsideProjectsFolder) {
  App a;
  const std::vector<std::string> hostile = {
      "..", ".", "...", "../escape", "a/b", "/etc", "a\\b", "..\\..\\x", std::string("nul\0byte", 8),
      "C:evil", "c:\\windows", std::string(300, 'n'), "line\nbreak", std::string(150, 'a') + "/" + std::string(150, 'b'),
  };
  std::set<fs::path> folders;
  for (const auto& name : hostile) {
    auto path = a->project_settings_path(name);
    ASSERT_TRUE(path);
    fs::path folder = path->parent_path();
    EXPECT_EQ(folder.parent_path(), a->projects_dir_path) << name;
    EXPECT_LE(folder.filename().string().size(), 120u);
    EXPECT_EQ(a->project_settings_path(name), path) << "stable";
    folders.insert(folder);
    ASSERT_TRUE(a->save_project_setting(name, "k", Json(name))) << name;
    EXPECT_EQ(*a->get_project_setting(name, "name"), Json(name));
  }
  EXPECT_EQ(folders.size(), hostile.size());
  for (auto& e : fs::recursive_directory_iterator(a->user_data_path))
    EXPECT_EQ(fs::relative(e.path(), a->user_data_path).string().rfind("..", 0), std::string::npos);
  EXPECT_FALSE(fs::exists(a.home.path() / "escape"));
}

TEST(ProjectSettings, UsableNamesAreKeptAsTheyAre) {
  for (std::string name : {"My Project", "Proj\xC3\xA9t 2", "a.b", "name with : colon", "-dash"})
    EXPECT_EQ(vantrel::project_folder_name(name), name);
}

TEST(ProjectSettings, ANameEqualToAnotherNamesSubstituteGetsItsOwnFolder) {
  App a;
  const std::string hostile = "a/b";
  const std::string lookalike = vantrel::substitute_folder_name(hostile);
  ASSERT_TRUE(a->save_project_setting(hostile, "k", Json("hostile")));
  ASSERT_TRUE(a->save_project_setting(lookalike, "k", Json("lookalike")));
  EXPECT_NE(a->project_settings_path(hostile), a->project_settings_path(lookalike));
  EXPECT_EQ(*a->get_project_setting(hostile, "k"), Json("hostile"));
  EXPECT_EQ(*a->get_project_setting(lookalike, "k"), Json("lookalike"));

  // A folder such a name already owns stays its own.
  const std::string dated = "Shoot_20231201";
  fs::create_directories(a->projects_dir_path / dated);
  write_file(a->projects_dir_path / dated / "project.json", "{\"name\": \"Shoot_20231201\", \"k\": 7}");
  EXPECT_EQ(*a->get_project_setting(dated, "k"), Json(7));
}

TEST(AppState, TargetFolderAndStatistics) {
  App a;
  a->start();
  EXPECT_EQ(a->initial_target_dir(), a.home.path());
  EXPECT_EQ(a.file_json()["last_target_dir"], a.home.path().string());
  EXPECT_EQ(a.file_json()["backup_transcription_saves_every_n_hours"], Json(2));
  EXPECT_EQ(a.file_json()["backup_story_saves_every_n_hours"], Json(1));
  EXPECT_EQ(a->update_initial_target_dir("/media/clips"), "/media/clips");
  EXPECT_EQ(a.file_json()["last_target_dir"], "/media/clips");
  auto before = read_file(a.config());
  a->update_initial_target_dir("/media/clips");
  EXPECT_EQ(read_file(a.config()), before);

  EXPECT_FALSE(a->read_statistics("assistant_usage__OpenAI__gpt_in"));
  a->update_statistics("assistant_usage__OpenAI__gpt_in", 120);
  EXPECT_EQ(*a->read_statistics("assistant_usage__OpenAI__gpt_in"), 120);
}

TEST(AppState, MissingUserDataFolderIsRecreatedWithOldDataCopied) {
  TempDir program;
  fs::create_directories(program.path() / "userdata" / "projects" / "P");
  write_file(program.path() / "userdata" / "config.json", R"({"whisper_model_name": "small"})");
  write_file(program.path() / "userdata" / "projects" / "P" / "project.json", R"({"name": "P"})");
  App a(program.path());
  fs::remove_all(a->user_data_path);
  EXPECT_FALSE(a->user_data_dir_exists(false));
  EXPECT_TRUE(a->user_data_dir_exists(true));
  EXPECT_EQ(*a->get_app_setting("whisper_model_name", Json("medium")), Json("small"));
  EXPECT_EQ(*a->get_project_setting("P", "name"), Json("P"));
  std::string readme = read_file(program.path() / "userdata" / "README.txt");
  EXPECT_NE(readme.find("Starting with version 0.16.14, the user data directory on"), std::string::npos);
  EXPECT_NE(readme.find("feel free to delete"), std::string::npos);
}
