// A real single-node Slurm cluster of the test's own (generated slurm.conf,
// munge key, slurmctld and slurmd as root, state under a temp folder) runs a
// plan as array jobs; every output must equal what the tools write when run
// one after another, and a task cancelled mid-way must leave nothing behind
// that a resubmission does not complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/json_file.h"
#include "core/subprocess.h"
#include "slurm_cluster.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built tools are looked up under the build tree's "src" folder, beside the test binary's folder.
fs::path program(const std::string& name) { return test::binary_dir() / "src" / name; }
fs::path whisper_dir() { return test::shared_dir() / "golden" / "whisper-micro-random"; }

// Every external command in this test goes through here: a five-minute limit by default, shorter
// where passed, and the returned ProcessResult carries the exit code with out and err.
ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 5min) {
  ProcessOptions o;
  o.timeout = timeout;
  return run_process(argv, o);
}

// The file as written, with what changes at every writing left out: the
// transcription's random id and the time it was last saved.
std::string comparable(const fs::path& path) {
  // Only transcription files are parsed. The two erased keys differ at every write, so leaving
  // them in would make two equal runs compare unequal. dump(1) re-serialises what remains with a
  // fixed indent, so the comparison does not depend on how the writer spaced the file. A file that
  // cannot be parsed yields the fixed text "unreadable".
  if (path.string().ends_with(".transcription.json")) {
    auto json = read_json_file(path);
    if (!json) return "unreadable";
    json->erase("transcription_id");
    json->erase("last_modified");
    return json->dump(1);
  }
  // All other outputs (srt, txt, npy, other json) are compared byte for byte.
  return test::read_file(path);
}

// Collects output paths relative to the folder, so lists from the archive and local trees can be
// compared directly. Hidden files and any file directly inside a ".vantrel-batch" folder are
// skipped, so only tool outputs count, not the batch's own files.
std::vector<fs::path> outputs_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && !name.starts_with(".") && e.path().parent_path().filename() != ".vantrel-batch" &&
        (name.ends_with(".json") || name.ends_with(".srt") || name.ends_with(".txt") || name.ends_with(".npy")))
      out.push_back(fs::relative(e.path(), folder));
  }
  // Directory iteration order is unspecified; sorting makes two lists of the same files equal as
  // vectors.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds four media files from jfk.wav: a five-second interview, a street clip from second 4 on in
// the subfolder day2, a three-second H.264/AAC video with a test pattern, and long.wav with the
// source looped 40 extra times. Returns false at the first ffmpeg call that fails.
bool make_media(const fs::path& folder) {
  fs::create_directories(folder / "day2");
  const std::string jfk = (test::shared_dir() / "media" / "jfk.wav").string();
  const std::vector<std::vector<std::string>> commands = {
      {"-i", jfk, "-t", "5", (folder / "interview.wav").string()},
      {"-ss", "4", "-i", jfk, (folder / "day2" / "street.wav").string()},
      {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=3", "-i", jfk, "-t", "3", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", (folder / "day2" / "broll.mp4").string()},
      // Long enough to be cancelled while it is decoded.
      {"-stream_loop", "40", "-i", jfk, (folder / "long.wav").string()},
  };
  for (const auto& args : commands) {
    // -nostdin keeps ffmpeg from reading the terminal, and -y overwrites files left from earlier
    // runs.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (run(argv).exit_code != 0) return false;
  }
  return true;
}

TEST(BatchSlurm, ArrayJobsWriteWhatTheToolsWriteAndACancelledTaskIsRedone) {
  test::TempDir work;
  test::SlurmCluster cluster(work / "slurm");
  // An empty reason means the cluster started. Anything else skips the test rather than failing
  // it, since root and Slurm are not available everywhere.
  if (const std::string why = cluster.start(); !why.empty()) GTEST_SKIP() << "Slurm cannot start here: " << why;

  // Settings pinned to float32 and no downloads, for the tools and the array tasks alike.
  fs::create_directories(work / "home" / "Vantrel");
  test::write_file(work / "home" / "Vantrel" / "config.json",
                   R"({"compute_precision": "float32", "whisper_model_hub_url": 0})");
  // Tools started from this process inherit HOME, so they read the config.json written just above.
  setenv("HOME", (work / "home").c_str(), 1);
  const fs::path clip = work / "models" / "clip";
  fs::create_directories(clip);
  fs::copy_file(fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "clip-random" / "vit.safetensors",
                clip / "model.safetensors");
  const std::string ecapa = (fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "ecapa-random").string();
  // The model map gives the speaker and clip models a default folder each; batch submit and
  // resubmit receive it via --models-dir.
  test::write_file(work / "models" / "vantrel-models.json",
                   Json{{"speaker", {{"default", ecapa}}}, {"clip", {{"default", clip.string()}}}}.dump());
  const fs::path settings = work / "settings.json";
  test::write_file(settings, Json{{"transcription",
                                   {{"model_name", whisper_dir().string()},
                                    {"transcription_speaker_detection", true},
                                    {"transcription_speaker_detection_threshold", 0.5},
                                    {"split_on_punctuation_marks", true},
                                    {"max_chars_per_segment", "40"},
                                    {"prevent_short_gaps", "0.5"},
                                    {"whisper_options", {{"language", "en"}, {"temperature", 0.0}}}}},
                                  {"video_indexing",
                                   {{"indexing_options", {{"prefer_sharp", true}, {"patch_divider", 1.9}}},
                                    {"detection_options", {{"jump_every_frames", 20}, {"content_analysis_every", 40}}}}}}
                                 .dump());

  ASSERT_TRUE(make_media(work / "archive"));
  // archive and local begin as identical trees: the batch writes into archive, the tools into
  // local, and the two are compared at the end.
  fs::copy(work / "archive", work / "local", fs::copy_options::recursive);

  // The same files through the tools, one after another.
  std::vector<std::string> transcribe = {program("vantrel-transcribe").string(), "--settings", settings.string(),
                                         "--speaker-model", ecapa};
  // A single transcribe run gets all four files, in the same order they are listed.
  for (const char* media : {"interview.wav", "long.wav", "day2/street.wav", "day2/broll.mp4"})
    transcribe.push_back((work / "local" / media).string());
  const ProcessResult local = run(transcribe);
  ASSERT_EQ(local.exit_code, 0) << local.err;
  const ProcessResult local_video =
      run({program("vantrel-index-video").string(), (work / "local" / "day2" / "broll.mp4").string(), "--settings",
           settings.string(), "--clip-model", clip.string()});
  ASSERT_EQ(local_video.exit_code, 0) << local_video.err;

  const std::string batch = program("vantrel-batch").string();
  const std::string manifest = (work / "archive.jsonl").string();
  const ProcessResult planned =
      run({batch, "plan", (work / "archive").string(), "--settings", settings.string(), "--manifest", manifest});
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  // Four files transcribed and their speakers marked, one video indexed.
  EXPECT_NE(planned.out.find("9 items for 4 media files"), std::string::npos) << planned.out;

  // --max-parallel 2 caps how many array tasks Slurm runs at once.
  const ProcessResult submitted = run({batch, "submit", "--manifest", manifest, "--slurm", "--max-parallel", "2",
                                       "--models-dir", (work / "models").string()});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;

  // Cancel the long file's transcription once it runs.
  const Json long_item = [&] {
    std::istringstream lines(test::read_file(manifest));
    std::string line;
    while (std::getline(lines, line)) {
      const Json j = Json::parse(line);
      if (j.value("task", "") == "transcribe" && j.value("media", "").ends_with("long.wav")) return j;
    }
    return Json();
  }();
  ASSERT_TRUE(long_item.is_object());
  // The job id is the text between the first "job " and the first ':' of submit's output; for
  // example "job 17: ..." gives find("job ") = 0, so the id starts at 4, and ':' at 6 gives length
  // 2, so the id is "17".
  const std::string first_job = submitted.out.substr(submitted.out.find("job ") + 4,
                                                     submitted.out.find(':') - submitted.out.find("job ") - 4);
  // An array element is named job_index, the form squeue -r prints for each element.
  const std::string long_task = first_job + "_" + std::to_string(long_item["index"].get<int>());
  bool cancelled = false;
  // Polls for up to two minutes. -h drops the header, -r lists each array element on its own line,
  // and "%i %T" prints its id and state.
  for (const auto end = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < end;) {
    const ProcessResult q = run({"squeue", "-h", "-r", "-o", "%i %T"}, 10s);
    if (q.out.find(long_task + " RUNNING") != std::string::npos) {
      // The pause lets the task get into decoding long.wav, so the cancel lands in the middle of
      // the work.
      std::this_thread::sleep_for(2s);
      cancelled = run({"scancel", long_task}, 10s).exit_code == 0;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(cancelled) << "the long file's task never ran";
  ASSERT_TRUE(cluster.wait_idle(5min)) << "the array jobs did not end within 5 minutes";

  // Nothing half-written of the cancelled file, and status names it (and the item after it) failed.
  for (const auto& e : fs::directory_iterator(work / "archive")) {
    const std::string name = e.path().filename().string();
    // Only the media file itself may start with "long.wav". Any output or hidden temp file named
    // after it would mean the cancelled task left something behind.
    EXPECT_TRUE(name == "long.wav" || !name.starts_with("long.wav") && !name.starts_with(".long.wav")) << name;
  }
  const ProcessResult status = run({batch, "status", "--manifest", manifest});
  // status exits non-zero while failed items remain. The two failed items are the cancelled
  // transcription and the item planned after it; the other seven of the nine finished.
  EXPECT_NE(status.exit_code, 0);
  EXPECT_NE(status.err.find("failed: 2"), std::string::npos) << status.out << status.err;
  EXPECT_NE(status.err.find("done: 7"), std::string::npos) << status.out << status.err;

  // --failed resubmits only the items status reported as failed.
  const ProcessResult resubmitted = run({batch, "resubmit", "--manifest", manifest, "--failed", "--models-dir",
                                         (work / "models").string()});
  ASSERT_EQ(resubmitted.exit_code, 0) << resubmitted.err;
  ASSERT_TRUE(cluster.wait_idle(5min)) << "the resubmitted jobs did not end within 5 minutes";
  const ProcessResult finished = run({batch, "status", "--manifest", manifest});
  EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;

  const auto expected = outputs_in(work / "local");
  ASSERT_EQ(outputs_in(work / "archive"), expected);
  // Each of the four media files yields three outputs, and two outputs come from elsewhere, 14 in
  // all.
  EXPECT_EQ(expected.size(), 4u * 3u + 2u);
  for (const auto& relative : expected)
    EXPECT_EQ(comparable(work / "archive" / relative), comparable(work / "local" / relative)) << relative;

  // Up to date now: a new plan has nothing left to do.
  const ProcessResult again =
      run({batch, "plan", (work / "archive").string(), "--settings", settings.string(), "--manifest", manifest});
  // A second plan on the same folder and manifest finds every item's outputs current, so it plans
  // nothing.
  EXPECT_NE(again.out.find("0 items for 4 media files (9 up to date)"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace vantrel
