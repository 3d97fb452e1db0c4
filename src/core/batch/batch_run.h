#pragma once

// Runs one item of a manifest with the headless tools, and hands a manifest
// to Slurm as array jobs whose tasks each run one item. Any engine that can
// start "vantrel-batch run --index N" for N = 0..items-1 can do the same.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/batch_manifest.h"

namespace vantrel::batch {

struct RunOptions {
  // Where vantrel-transcribe and vantrel-index-video are.
  std::filesystem::path tools_dir;
  // Models fetched before submission (fetch-models); absent: the tools' own cache.
  std::optional<std::filesystem::path> models_dir;
};

struct RunResult {
  bool ok = false;
  std::string message;
};

// The item index a task of an array engine is given: Slurm's array task id,
// a Kubernetes Indexed Job's completion index, or VANTREL_BATCH_INDEX.
std::optional<int> index_from_environment();

RunResult run_item(const Manifest& manifest, int index, const RunOptions& options);

// The models file fetch-models writes into the shared folder.
std::filesystem::path models_file(const std::filesystem::path& models_dir);

struct SubmitOptions {
  std::string partition;
  int cpus_per_task = 1;
  std::string mem;
  int max_parallel = 0;  // 0: as many as the cluster gives
  std::optional<std::filesystem::path> models_dir;
  std::filesystem::path batch_program;  // this program, as the tasks call it
  std::string sbatch = "sbatch";
};

// The batch script every array task runs.
std::string slurm_script(const Manifest& manifest, const SubmitOptions& options);
std::filesystem::path logs_dir(const Manifest& manifest);

struct SubmittedJob {
  std::string job_id;
  int stage = 0;
  std::vector<int> indices;
};

// Submits the given items (all when empty), one array job per stage, each
// waiting for the one before. Recorded beside the manifest for status.
std::optional<std::vector<SubmittedJob>> submit_slurm(const Manifest& manifest, const SubmitOptions& options,
                                                      std::vector<int> indices, std::string* error);
std::vector<SubmittedJob> submitted_jobs(const Manifest& manifest);

// "done", "pending", "running", "failed" (submitted, ended, not done) or
// "not submitted".
struct ItemState {
  int index = 0;
  std::string state;
  std::string detail;  // the queue's state or where the log is
};

// Array tasks Slurm still knows of, as "JOB_INDEX" -> state, from squeue.
using QueueStates = std::map<std::string, std::string>;
QueueStates read_queue_states(const std::string& squeue = "squeue");
QueueStates parse_squeue(const std::string& text);

std::vector<ItemState> item_states(const Manifest& manifest, const QueueStates& queue);

}  // namespace vantrel::batch
