// Kills the real programs and the document savers with SIGKILL at random
// moments and checks that every file they write still parses and holds at
// least what was last reported as saved.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "core/app_paths.h"
#include "core/json_file.h"
#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::Json;
using vantrel::test::TempDir;
using vantrel::test::write_file;

namespace {

// The savers run in a child of this program: it saves a rising counter in a
// loop and reports each confirmed save on stdout.
void report(long long n) {
  // One line per confirmed save lets the parent take the last complete line as the newest save the
  // file must hold.
  const std::string line = std::to_string(n) + "\n";
  // A raw write on descriptor 1 has no user-space buffer, so the line is in the pipe before any
  // kill can land.
  if (::write(1, line.data(), line.size()) < 0) _exit(3);
}

// Loops forever; only the parent's SIGKILL, or exit code 3 or 4 on a failed report or save, ends
// it.
[[noreturn]] void run_saver(const std::string& kind, const fs::path& home) {
  vantrel::Vantrel::Options o;
  o.paths = vantrel::compute_app_paths(home / "program", home);
  fs::create_directories(o.paths.user_data_dir);
  vantrel::Vantrel app(o);
  app.get_config();
  const std::string padding(20000, 'x');  // long enough for a kill to land inside a write
  for (long long i = 1;; ++i) {
    bool ok = false;
    if (kind == "config") {
      // Only the counter save is checked; the padding makes each config write long.
      app.save_config("padding", Json(padding));
      ok = app.save_config("counter", Json(i)).has_value();
    } else if (kind == "project") {
      Json settings = {{"counter", i}, {"padding", padding}};
      ok = app.save_project_settings("Crash Project", settings).has_value();
    } else if (kind == "story") {
      // The document is opened again in each round, and a delay of zero makes save_soon write at
      // once, so saved() confirms this round's value.
      auto story = vantrel::Story::open((home / "edit.sts").string());
      story->set("name", Json(std::to_string(i)));
      story->add_line(Json{{"type", "text"}, {"text", padding.substr(0, 500)}});
      vantrel::SaveOptions now;
      now.delay_seconds = 0;
      ok = story->save_soon(now).saved();
    } else if (kind == "transcription") {
      auto doc = vantrel::Transcription::open((home / "clip.wav.transcription.json").string());
      doc->set("name", Json(std::to_string(i)));
      doc->add_segment(Json{{"start", double(i)}, {"end", double(i) + 0.5}, {"text", padding.substr(0, 200)}});
      vantrel::SaveOptions now;
      now.delay_seconds = 0;
      ok = doc->save_soon(now).saved();
    }
    // A failed save ends the child with code 4, which the parent sees as not ended by kill.
    if (!ok) _exit(4);
    report(i);
  }
}

// Started before the tests when this program is asked to be a saver.
const bool kSaverChild = [] {
  // This initializer runs before main, so when the test program runs itself with both variables
  // set it becomes a saver and never reaches the tests.
  const char* kind = std::getenv("VANTREL_CRASH_SAVER");
  const char* home = std::getenv("VANTREL_CRASH_HOME");
  if (kind && home) run_saver(kind, home);
  return false;
}();

struct Killed {
  // Only complete lines in out count as confirmed saves.
  std::string out;  // what the child printed before it died
  bool ended_by_kill = false;
};

// Runs argv with the extra environment and kills it after delay.
Killed run_and_kill(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::chrono::milliseconds delay) {
  int pipe_fds[2];
  // A failed pipe returns a default Killed whose ended_by_kill is false, so the caller's assertion
  // fails.
  if (::pipe(pipe_fds) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], 1);
    // The child's stderr goes to /dev/null and its stdout to the pipe, so only report lines reach
    // the parent.
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::close(pipe_fds[0]);
    // putenv adds the extra variables to the child's own environment, which execv passes on to the
    // new program.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only if execv fails; 127 is not a kill, so the test reports it.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  Killed k;
  const auto end = std::chrono::steady_clock::now() + delay;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) k.out.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // After the child is reaped, the remaining buffered output is drained until read returns 0 or an
  // error.
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) k.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  // True only when the child died of SIGKILL, not by exiting or by another signal.
  k.ended_by_kill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return k;
}

// Only lines ended by a newline are read, so "1\n2\n3" gives 2 and a half-written last line is
// ignored; with no complete line the result is 0.
long long last_confirmed(const std::string& out) {
  long long last = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    last = std::stoll(out.substr(start, nl - start));
  return last;
}

std::chrono::milliseconds random_delay(std::mt19937& rng, int low_ms, int high_ms) {
  // Both ends of the range are included.
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(rng));
}

}  // namespace

TEST(Crash, KilledSaversLeaveParsableFilesWithTheLastConfirmedSave) {
  struct Row {
    std::string kind;
    std::string file;  // relative to the home folder
    std::function<long long(const Json&)> counter;
  };
  // Config and project keep the counter as a number, while story and transcription keep it as text
  // in "name".
  const std::vector<Row> rows = {
      {"config", "Vantrel/config.json", [](const Json& j) { return j.value("counter", 0LL); }},
      {"project", "Vantrel/projects/Crash Project/project.json",
       [](const Json& j) { return j.value("counter", 0LL); }},
      {"story", "edit.sts", [](const Json& j) { return std::stoll(j.value("name", std::string("0"))); }},
      {"transcription", "clip.wav.transcription.json",
       [](const Json& j) { return std::stoll(j.value("name", std::string("0"))); }},
  };
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(20261216);
  // The test program runs itself as the child, and the environment variables turn that child into
  // a saver.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const auto& row : rows) {
    TempDir home;
    // The home folder lasts for all 12 rounds, so each saver starts from the file the last kill
    // left behind.
    long long confirmed_total = 0;
    for (int round = 0; round < 12; ++round) {
      Killed k = run_and_kill({self}, {"VANTREL_CRASH_SAVER=" + row.kind, "VANTREL_CRASH_HOME=" + home.path().string()},
                              random_delay(rng, 20, 250));
      ASSERT_TRUE(k.ended_by_kill) << row.kind << " ended by itself: " << k.out;
      const long long confirmed = last_confirmed(k.out);
      confirmed_total += confirmed;
      const fs::path file = home / row.file;
      // A child killed before its first confirmed save may leave no file, and there is nothing to
      // check then.
      if (confirmed == 0 && !fs::exists(file)) continue;
      std::string error;
      auto parsed = vantrel::read_json_file(file, &error);
      ASSERT_TRUE(parsed) << row.kind << " round " << round << ": " << error;
      // The counter restarts at 1 in every round; the file holds the last confirmed save or a later one.
      EXPECT_GE(row.counter(*parsed), confirmed) << row.kind << " round " << round;
    }
    // With every round killed before its first save, nothing would have been tested, so at least
    // one save is required.
    EXPECT_GT(confirmed_total, 0) << row.kind << " never saved";
  }
}

TEST(Crash, KilledDuringAThousandItemResumeLosesNoUnfinishedItem) {
  TempDir home;
  const fs::path user_data = home / "Vantrel";
  fs::create_directories(user_data);
  Json records = Json::array();
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "item" + std::to_string(i) + "-1700000000.0";
    ids.insert(id);
    // Every third item (i % 3 == 0) is marked as transcribing and the rest as queued; each source
    // file does not exist.
    records.push_back({{"queue_id", id},
                       {"name", "item " + std::to_string(i)},
                       {"tasks", Json::array({"transcribe"})},
                       {"item_type", "transcription"},
                       {"source_file_path", (home / ("missing" + std::to_string(i) + ".wav")).string()},
                       {"device", "cpu"},
                       {"status", i % 3 ? "queued" : "transcribing"}});
  }
  const std::string original = vantrel::dump_json(records, 4);
  // This runs the real program, not the test program, with HOME set to the temp folder so its user
  // data is home/Vantrel.
  const std::string program = (vantrel::test::binary_dir() / "src" / "vantrel").string();
  std::mt19937 rng(1000);
  for (int round = 0; round < 8; ++round) {
    // The queue is restored before each round, so every kill starts from the same 1000 items.
    write_file(user_data / "queue.json", original);
    Killed k = run_and_kill({program, "--noresolve"}, {"HOME=" + home.path().string(), "QT_QPA_PLATFORM=offscreen"},
                            random_delay(rng, 100, 2500));
    ASSERT_TRUE(k.ended_by_kill) << "round " << round;
    std::string error;
    auto stored = vantrel::read_json_file(user_data / "queue.json", &error);
    ASSERT_TRUE(stored && stored->is_array()) << "round " << round << ": " << error;
    // Each item is still there, unfinished, or has reached a final status.
    std::set<std::string> found;
    // Items without a queue_id go in as an empty string, which matches no expected id.
    for (const auto& r : *stored) found.insert(r.value("queue_id", std::string()));
    std::size_t missing = 0;
    // Only ids that vanished count; statuses may change.
    for (const auto& id : ids) missing += !found.count(id);
    EXPECT_EQ(missing, 0u) << "round " << round;
  }
}
