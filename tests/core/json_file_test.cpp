/*
 * Tests three parts of the JSON file helpers: parsing and reading with a nesting limit, removal of
 * temporary files left by writer processes that have ended, and the permissions set by atomic
 * writes. Each case writes its files into its own TempDir. The temp-file test needs a process id
 * that no longer runs, which dead_pid gets by forking a child that exits at once.
 */
#include "core/json_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::Json;
using vantrel::test::TempDir;
using vantrel::test::write_file;

namespace {

// The id of a process that has ended (and been reaped).
pid_t dead_pid() {
  // The child exits at once; the parent waits for it, so the returned id belongs to a process that
  // has ended and been reaped.
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace

TEST(JsonFile, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  // Opening brackets followed by the same number of closing ones; depth 2 gives "[[]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Row {
    std::string label;
    std::string text;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"at the limit", nested(vantrel::kMaxJsonDepth), true},
      {"one past", nested(vantrel::kMaxJsonDepth + 1), false},
      {"a million", nested(1000000), false},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\"]", true},
      {"BOM", "\xEF\xBB\xBF{\"a\": 1}", true},
      {"broken", "{\"a\": ", false},
  };
  // Each row is checked three ways: the parse result, an error text that is set only on failure,
  // and reading the same text back from a file.
  for (const auto& row : rows) {
    std::string error;
    EXPECT_EQ(vantrel::parse_json_limited(row.text, &error).has_value(), row.ok) << row.label;
    EXPECT_EQ(error.empty(), row.ok) << row.label;
    TempDir dir;
    write_file(dir / "f.json", row.text);
    EXPECT_EQ(vantrel::read_json_file(dir / "f.json").has_value(), row.ok) << row.label;
  }
}

TEST(JsonFile, StaleTemporaryFilesOfEndedWritersAreRemoved) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  // Only the first two rows are expected to be removed: a dot, a ".tmp" marker, the ended
  // process's id, an underscore and a number. A live id, a missing dot, a missing "_n" or an id
  // that is not a number keeps the file.
  const std::vector<std::pair<std::string, bool>> rows = {
      {".queue.json.tmp" + dead + "_0", true},
      {".clip.transcription.json.tmp" + dead + "_12", true},
      {".queue.json.tmp" + live + "_3", false},  // this process may still rename it
      {"queue.json", false},
      {".queue.json.tmpx_1", false},
      {".queue.json.tmp" + dead, false},
      {"queue.json.tmp" + dead + "_0", false},
      {".hidden", false},
  };
  for (const auto& [name, goes] : rows) write_file(dir / name, "x");
  EXPECT_EQ(vantrel::remove_stale_temp_files(dir.path()), 2u);
  for (const auto& [name, goes] : rows) EXPECT_EQ(fs::exists(dir / name), !goes) << name;

  // Limited to one file's leftovers.
  write_file(dir / (".a.json.tmp" + dead + "_0"), "x");
  write_file(dir / (".b.json.tmp" + dead + "_0"), "x");
  // The second argument limits removal to leftovers of "a.json", so the count is 1 and the
  // ".b.json" leftover stays.
  EXPECT_EQ(vantrel::remove_stale_temp_files(dir.path(), "a.json"), 1u);
  EXPECT_TRUE(fs::exists(dir / (".b.json.tmp" + dead + "_0")));
}

TEST(JsonFile, RewritesKeepPermissionsAndPrivateFilesAreOwnerOnly) {
  TempDir dir;
  const auto file = dir / "f.json";
  ASSERT_TRUE(vantrel::write_file_atomic(file, "1"));
  // Group read is added after the first write; the second write over the same path must keep it.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(vantrel::write_file_atomic(file, "2"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // With the last argument true, a new file gets owner read and write only.
  ASSERT_TRUE(vantrel::write_file_atomic(dir / "secret.json", "{}", nullptr, true));
  EXPECT_EQ(fs::status(dir / "secret.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
