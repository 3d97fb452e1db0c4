#include "core/self_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/logger.h"
#include "core/subprocess.h"
#include "core/url_redact.h"
#include "log_capture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::test::LogCapture;
using vantrel::test::TempDir;

namespace {

std::string git(const fs::path& folder, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.org",
                                   "-c", "init.defaultBranch=main", "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vantrel::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A maker's repository (bare), a developer clone that pushes to it and an
// installation cloned from it.
struct Repos {
  TempDir dir;
  fs::path remote = dir / "remote.git", dev = dir / "dev", install = dir / "install";
  Repos() {
    git(dir.path(), {"init", "--bare", "-b", "main", remote.string()});
    git(dir.path(), {"clone", remote.string(), dev.string()});
    commit("first");
    git(dir.path(), {"clone", remote.string(), install.string()});
  }
  void commit(const std::string& name) {
    vantrel::test::write_file(dev / name, name);
    git(dev, {"add", name});
    git(dev, {"commit", "-m", name});
    git(dev, {"push", "origin", "HEAD:main"});
  }
  std::string head(const fs::path& repo) { return git(repo, {"rev-parse", "HEAD"}); }
};

TEST(UpdateViaGit, PullsNewCommitsAndRestartsOnlyThen) {
  Repos repos;
  int restarts = 0;
  auto restart = [&] { ++restarts; };
  LogCapture log;
  EXPECT_FALSE(vantrel::update_via_git(repos.install, repos.remote.string(), restart));
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(log.contains("No new updates found on"));

  repos.commit("second");
  EXPECT_TRUE(vantrel::update_via_git(repos.install, repos.remote.string(), restart));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(repos.head(repos.install), repos.head(repos.dev));
  EXPECT_TRUE(fs::exists(repos.install / "second"));
}

TEST(UpdateViaGit, AddsAMissingOrigin) {
  Repos repos;
  git(repos.install, {"remote", "remove", "origin"});
  repos.commit("second");
  int restarts = 0;
  LogCapture log;
  EXPECT_TRUE(vantrel::update_via_git(repos.install, repos.remote.string(), [&] { ++restarts; }));
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(log.contains("Origin remote not found. Adding it."));
  EXPECT_EQ(vantrel::test::read_file(repos.install / "second"), "second");
}

TEST(UpdateViaGit, RefusesWhatIsNoInstallation) {
  Repos repos;
  struct Case {
    const char* name;
    fs::path folder;
    std::string url;
    const char* message;
  };
  fs::create_directories(repos.install / "sub");
  const std::vector<Case> cases = {
      {"not a repository", repos.dir / "nothing", repos.remote.string(),
       "ERROR: The installation folder does not contain a valid git repository."},
      {"inside another checkout", repos.install / "sub", repos.remote.string(),
       "ERROR: The installation folder does not contain a valid git repository."},
      {"option as address", repos.install, "--upload-pack=touch /tmp/x",
       "ERROR: Could not update Vantrel. Please update the app manually."},
      {"unreachable remote", repos.install, (repos.dir / "missing.git").string(),
       "ERROR: Could not update Vantrel. Please update the app manually."},
  };
  fs::create_directories(repos.dir / "nothing");
  for (const auto& c : cases) {
    LogCapture log;
    bool restarted = false;
    EXPECT_FALSE(vantrel::update_via_git(c.folder, c.url, [&] { restarted = true; })) << c.name;
    EXPECT_FALSE(restarted) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name;
  }
}

// A token in the update address never reaches the log file, whether the
// program logs the address itself or git repeats it in an error.
TEST(UpdateViaGit, NeverWritesTheAddressTokenToTheLog) {
  Repos repos;
  TempDir logs;
  vantrel::logging::setup(logs.path(), false);
  const std::string token = "ghp_S3CRETtoken42";
  const std::string url = "https://user:" + token + "@127.0.0.1:9/vantrel.git";
  git(repos.install, {"remote", "remove", "origin"});
  EXPECT_FALSE(vantrel::update_via_git(repos.install, url, nullptr));
  EXPECT_FALSE(vantrel::update_via_git(repos.install, url + "?access_token=" + token, nullptr));
  vantrel::logging::get().flush();
  const std::string written = vantrel::test::read_file(logs / "app.log");
  EXPECT_EQ(written.find(token), std::string::npos) << written;
  EXPECT_NE(written.find("https://***@127.0.0.1:9/vantrel.git"), std::string::npos) << written;
}

TEST(RedactUrlsInText, EveryAddressInALine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fatal: unable to access 'https://u:tok@host/r.git/': refused",
       "fatal: unable to access 'https://***@host/r.git/': refused"},
      {"two http://a:b@x/ and ftp://c@y/z?token=1&n=2 end", "two http://***@x/ and ftp://***@y/z?token=***&n=2 end"},
      {"no address here", "no address here"},
      {"bare :// mark", "bare :// mark"},
      {"https://host/plain", "https://host/plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vantrel::redact_urls_in_text(in), out) << in;
}

TEST(Restart, ReplacesTheProcessWithTheSameArguments) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    vantrel::restart("/bin/echo", {"echo", "--debug", "two words"});
    _exit(3);
  }
  close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(printed, "--debug two words\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);

  LogCapture log;
  EXPECT_FALSE(vantrel::restart("/nonexistent/vantrel", {"vantrel"}));
  EXPECT_TRUE(log.contains("ERROR: Could not restart Vantrel. Please restart the app manually."));
}

}  // namespace
