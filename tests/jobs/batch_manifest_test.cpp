// Batch plans: which items a folder needs, when they count as done, and the
// manifest and queue texts the engines exchange.

#include <gtest/gtest.h>

#include "core/batch/batch_manifest.h"
#include "core/batch/batch_run.h"
#include "core/json_file.h"
#include "test_support.h"

namespace vantrel::batch {
namespace {

namespace fs = std::filesystem;

// Flattens a manifest into "file task" strings in item order, keeping only the media's file name,
// so a whole plan can be checked against one vector literal.
std::vector<std::string> tasks_of(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& item : m.items) out.push_back(item.media.filename().string() + " " + item.task);
  return out;
}

// Writes the outputs of an item the way the tools would and stamps it.
void finish(const Item& item, const SettingsFile& settings) {
  // Each path item_outputs reports gets a "{}" body, since only its presence matters here;
  // write_stamp then records the item as done under these settings. The ASSERT inside this void
  // helper ends only the helper, not the calling test.
  for (const auto& output : item_outputs(item)) test::write_file(output, "{}");
  ASSERT_TRUE(write_stamp(item, settings, nullptr));
}

// Media folder with a top-level a.wav, a b.MOV in a subfolder with an upper-case extension, a pdf,
// and a wav inside a dot folder. The tests expect plans to hold only a.wav and b.MOV. Settings
// turn on transcription with speaker detection plus video indexing.
struct Archive {
  test::TempDir dir;
  // This initializer reads dir, so dir must stay declared above it; members are built in
  // declaration order.
  fs::path settings = dir / "settings.json";
  Archive() {
    fs::create_directories(dir / "media" / "day1");
    fs::create_directories(dir / "media" / ".hidden");
    for (const char* name : {"media/a.wav", "media/day1/b.MOV", "media/notes.pdf", "media/.hidden/c.wav"})
      test::write_file(dir / name, "media");
    test::write_file(settings, R"({"transcription": {"model_name": "tiny", "transcription_speaker_detection": true},
                                   "video_indexing": {"indexing_options": {"prefer_sharp": true}}})");
  }
  // Plans the media folder and writes the manifest to m.jsonl; root, when given, is the output
  // root. A failed plan records a test failure with its error and yields an empty Manifest, so the
  // caller's checks fail instead of crashing.
  Manifest plan(bool overwrite = false, std::optional<fs::path> root = std::nullopt) {
    PlanOptions o{dir / "media", settings, root, dir / "m.jsonl", overwrite};
    std::string error;
    auto m = batch::plan(o, nullptr, &error);
    EXPECT_TRUE(m) << error;
    return m.value_or(Manifest{});
  }
};

TEST(BatchManifest, PlansEachFilesChainAndSkipsWhatIsDone) {
  Archive archive;
  Manifest m = archive.plan();
  // Audio chains transcribe then detect-speakers; video adds index-video, giving five items for
  // the two media files.
  EXPECT_EQ(tasks_of(m), (std::vector<std::string>{"a.wav transcribe", "a.wav detect-speakers", "b.MOV transcribe",
                                                   "b.MOV detect-speakers", "b.MOV index-video"}));
  // Item 1 (a.wav detect-speakers) names item 0 as the one it waits for, and b.MOV's index-video
  // sits at stage 2.
  EXPECT_EQ(m.items[1].after, std::optional<int>(0));
  EXPECT_EQ(m.items[4].stage, 2);

  // Read back as written.
  std::string error;
  // plan() already wrote m.jsonl; reading it back must give the same items, and with no output
  // root b.MOV's output_dir is its own folder, day1.
  auto read = read_manifest(archive.dir / "m.jsonl", &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(tasks_of(*read), tasks_of(m));
  EXPECT_EQ(read->items[4].output_dir, archive.dir / "media" / "day1");

  // a.wav done: only b.MOV is left; the detection waits for a redone transcription.
  finish(m.items[0], m.settings);
  // Both a.wav items are stamped under the manifest's settings, so replanning leaves only b.MOV's
  // three.
  finish(m.items[1], m.settings);
  EXPECT_EQ(tasks_of(archive.plan()),
            (std::vector<std::string>{"b.MOV transcribe", "b.MOV detect-speakers", "b.MOV index-video"}));
  // A media file that changed redoes its whole chain.
  test::write_file(archive.dir / "media" / "a.wav", "other media");
  // New content in a.wav makes both its stamps stale, so all five items come back.
  EXPECT_EQ(archive.plan().items.size(), 5u);
  // Restamping only the transcription against the new media still leaves a.wav's detection first
  // in the plan.
  finish(m.items[0], m.settings);
  EXPECT_EQ(tasks_of(archive.plan()).front(), "a.wav detect-speakers");

  // Other settings, other results.
  test::write_file(archive.settings, R"({"transcription": {"model_name": "base", "transcription_speaker_detection": false},
                                         "video_indexing": null})");
  // The model change invalidates the transcriptions, while speaker detection off and a null
  // video_indexing drop those tasks, leaving one transcribe per file.
  EXPECT_EQ(tasks_of(archive.plan()), (std::vector<std::string>{"a.wav transcribe", "b.MOV transcribe"}));
}

TEST(BatchManifest, OutputsMadeElsewhereAreKeptUnlessAskedAndAnOutputRootMirrorsTheFolders) {
  Archive archive;
  // An unstamped transcription file beside a.wav counts as done without overwrite; with overwrite
  // a.wav is planned again.
  test::write_file(archive.dir / "media" / "a.wav.transcription.json", "{}");
  EXPECT_EQ(tasks_of(archive.plan()).front(), "b.MOV transcribe");
  EXPECT_EQ(tasks_of(archive.plan(true)).front(), "a.wav transcribe");
  Manifest rooted = archive.plan(false, archive.dir / "out");
  ASSERT_EQ(rooted.items.size(), 5u);
  // Item 2 is b.MOV's transcription; under an output root its folder mirrors the day1 subfolder
  // below media.
  EXPECT_EQ(rooted.items[2].output_dir, archive.dir / "out" / "day1");
}

TEST(BatchManifest, RefusesBrokenManifests) {
  test::TempDir dir;
  test::write_file(dir / "s.json", R"({"transcription": {}})");
  // A valid header line with a readable settings file; item is a valid first line, used by the
  // last case and the successful read below.
  const std::string header = R"({"vantrel_batch_manifest": 1, "settings": ")" + (dir / "s.json").string() + "\"}\n";
  const std::string item = R"({"index": 0, "task": "transcribe", "media": "/a.wav", "output_dir": "/", "stage": 0})";
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "empty"},
      {"{}\n", "not a batch manifest"},
      {header + "[1]\n", "not a JSON object"},
      {header + R"({"index": 0, "task": "dance", "media": "/a", "output_dir": "/", "stage": 0})", "unknown task"},
      {header + R"({"index": 3, "task": "transcribe", "media": "/a", "output_dir": "/", "stage": 0})", "out of order"},
      {header + R"({"index": 0, "task": "transcribe"})", "needs index"},
      {R"({"vantrel_batch_manifest": 1, "settings": "/no/such.json"})" "\n" + item, "unable to read the settings"},
  };
  // Each broken text must be refused with an error that contains the case's reason; an item whose
  // first index is 3 counts as out of order.
  for (const auto& c : cases) {
    test::write_file(dir / "m.jsonl", c.text);
    std::string error;
    EXPECT_FALSE(read_manifest(dir / "m.jsonl", &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
  test::write_file(dir / "m.jsonl", header + item);
  auto m = read_manifest(dir / "m.jsonl");
  ASSERT_TRUE(m);
  // The manifest holds only index 0, so index 1 must fail with a message instead of running
  // anything.
  const RunResult out_of_range = run_item(*m, 1, {});
  EXPECT_FALSE(out_of_range.ok);
  EXPECT_NE(out_of_range.message.find("not in the manifest"), std::string::npos);
}

TEST(BatchManifest, ArrayRangesAndQueueStates) {
  const std::pair<std::vector<int>, std::string> ranges[] = {
      {{}, ""}, {{4}, "4"}, {{0, 1, 2, 3}, "0-3"}, {{9, 0, 1, 7, 10, 1}, "0-1,7,9-10"}};
  for (const auto& [indices, text] : ranges) EXPECT_EQ(array_ranges(indices), text);

  // Lines are "id state" pairs; the blank line and the one-word "garbage" line are skipped.
  const QueueStates states = parse_squeue("12_3 RUNNING\n12_4 PENDING\n\ngarbage\n13_0 COMPLETING\n");
  EXPECT_EQ(states, (QueueStates{{"12_3", "RUNNING"}, {"12_4", "PENDING"}, {"13_0", "COMPLETING"}}));
}

TEST(BatchManifest, SettingsFilesKeepTheIngestsRecordWithoutItsItemFields) {
  test::TempDir dir;
  TranscriptionSettings s;
  s.source_file_path = "/media/a.wav";
  s.name = "Transcription of a.wav";
  s.timeline_name = "Cut 3";
  s.call_fields_stored = true;
  s.split_on_punctuation_marks = true;
  s.max_words_per_segment = 7;
  s.max_per_line_unit = LineLimitUnit::words;
  s.excluded_time_intervals = TranscriptionSettings::Intervals{{1.0, 2.5}};
  s.target_dir = "/out";
  s.overwrite = true;
  ASSERT_TRUE(write_settings_file(dir / "s.json", {s, Json{{"indexing_options", {{"prefer_sharp", false}}},
                                                           {"video_file_path", "/media/a.mov"}}}));
  auto read = read_settings_file(dir / "s.json");
  ASSERT_TRUE(read && read->transcription && read->video_indexing);
  // Reading back gives without_item_fields(s): the source path is dropped, yet target_dir survives
  // as a shared setting.
  EXPECT_EQ(*read->transcription, without_item_fields(s));
  EXPECT_FALSE(read->transcription->source_file_path);
  EXPECT_EQ(read->transcription->target_dir, std::optional<std::string>("/out"));
  // video_file_path is dropped from the video record as well, while indexing_options stays.
  EXPECT_EQ(*read->video_indexing, (Json{{"indexing_options", {{"prefer_sharp", false}}}}));

  // A queue item's own fields serve as well.
  test::write_file(dir / "item.json", s.to_json().dump());
  // A file holding one settings object fills only transcription and leaves video_indexing empty.
  auto item = read_settings_file(dir / "item.json");
  ASSERT_TRUE(item && item->transcription);
  EXPECT_EQ(*item->transcription, without_item_fields(s));
  EXPECT_FALSE(item->video_indexing);
  // json_hash does not depend on the order of object keys.
  EXPECT_EQ(json_hash(Json{{"a", 1}, {"b", 2}}), json_hash(Json{{"b", 2}, {"a", 1}}));
}

}  // namespace
}  // namespace vantrel::batch
