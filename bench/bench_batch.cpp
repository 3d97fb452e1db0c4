// Batch runs on the local single-node Slurm: a 20-file plan at 1 and 2 task
// slots against the same files transcribed one after another by the tool (one
// process per file, as the array tasks are). Prints the wall-time ratios and
// the scheduling overhead per task (array wall time at one slot minus the
// tool's, per task). Needs root and slurm-wlm (scripts/setup).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/jobs/slurm_cluster.h"

namespace fs = std::filesystem;
using vantrel::ProcessResult;
using vantrel::test::run_for;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("vantrel-bench-batch-" + std::to_string(getpid()));
  fs::create_directories(work / "home" / "Vantrel");
  vantrel::write_file_atomic(work / "home" / "Vantrel" / "config.json",
                             R"({"compute_precision": "float32", "whisper_model_hub_url": 0})");
  setenv("HOME", (work / "home").c_str(), 1);
  const fs::path tools = fs::path(VANTREL_BINARY_DIR) / "src";
  const std::string model = (fs::path(VANTREL_SHARED_DIR) / "golden" / "whisper-micro-random").string();
  vantrel::write_file_atomic(work / "settings.json",
                             R"({"transcription": {"model_name": ")" + model +
                                 R"(", "transcription_speaker_detection": false, "whisper_options": {"language": "en", "temperature": 0.0}}})");
  constexpr int kFiles = 20;
  for (const char* copy : {"tool", "slots1", "slots2"}) fs::create_directories(work / copy);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "take" + std::to_string(i) + ".wav";
    // Clips of 5 to 11 seconds, so the tasks are not all alike.
    const ProcessResult made = run_for({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                        (fs::path(VANTREL_SHARED_DIR) / "media" / "jfk.wav").string(), "-t",
                                        std::to_string(5 + i % 7), (work / "tool" / name).string()});
    if (made.exit_code != 0) {
      std::fprintf(stderr, "bench_batch: ffmpeg failed: %s\n", made.err.c_str());
      return 1;
    }
    for (const char* copy : {"slots1", "slots2"}) fs::copy_file(work / "tool" / name, work / copy / name);
  }

  vantrel::test::SlurmCluster cluster(work / "slurm");
  if (const std::string why = cluster.start(); !why.empty()) {
    std::fprintf(stderr, "bench_batch: Slurm cannot start here: %s\n", why.c_str());
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const ProcessResult r = run_for({(tools / "vantrel-transcribe").string(),
                                     (work / "tool" / ("take" + std::to_string(i) + ".wav")).string(), "--settings",
                                     (work / "settings.json").string()},
                                    std::chrono::minutes(5));
    if (r.exit_code != 0) {
      std::fprintf(stderr, "bench_batch: vantrel-transcribe failed: %s\n", r.err.c_str());
      return 1;
    }
  }
  const double tool = seconds_since(start);

  double slots_wall[3] = {0, 0, 0};
  for (int slots : {1, 2}) {
    const fs::path folder = work / ("slots" + std::to_string(slots));
    const std::string manifest = (work / ("m" + std::to_string(slots) + ".jsonl")).string();
    const std::string batch = (tools / "vantrel-batch").string();
    start = std::chrono::steady_clock::now();
    const ProcessResult planned = run_for(
        {batch, "plan", folder.string(), "--settings", (work / "settings.json").string(), "--manifest", manifest});
    const ProcessResult submitted =
        run_for({batch, "submit", "--manifest", manifest, "--slurm", "--max-parallel", std::to_string(slots)});
    if (planned.exit_code != 0 || submitted.exit_code != 0) {
      std::fprintf(stderr, "bench_batch: %s%s\n", planned.err.c_str(), submitted.err.c_str());
      return 1;
    }
    if (!cluster.wait_idle(std::chrono::seconds(600))) {
      std::fprintf(stderr, "bench_batch: the array did not end within 10 minutes\n");
      return 1;
    }
    slots_wall[slots] = seconds_since(start);
    const ProcessResult status = run_for({batch, "status", "--manifest", manifest});
    if (status.exit_code != 0) {
      std::fprintf(stderr, "bench_batch: not every item is done:\n%s%s\n", status.out.c_str(), status.err.c_str());
      return 1;
    }
  }
  cluster.stop();
  std::printf("files %d\n", kFiles);
  std::printf("tool_one_after_another_s %.2f\n", tool);
  std::printf("slurm_1_slot_s %.2f  ratio_to_tool %.2f\n", slots_wall[1], slots_wall[1] / tool);
  std::printf("slurm_2_slots_s %.2f  ratio_to_tool %.2f  speedup_over_1_slot %.2f\n", slots_wall[2],
              slots_wall[2] / tool, slots_wall[1] / slots_wall[2]);
  std::printf("overhead_per_task_s %.3f (%.0f%% of a task)\n", (slots_wall[1] - tool) / kFiles,
              100.0 * (slots_wall[1] - tool) / tool);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
