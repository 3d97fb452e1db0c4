// Batch transcription and indexing of a media archive on a cluster: plans
// work items, runs one item per array task with the headless tools, and
// submits the tasks to Slurm (or any engine that runs "run --index N").

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/app_paths.h"
#include "core/batch/batch_manifest.h"
#include "core/batch/batch_run.h"
#include "core/json_file.h"
#include "core/vantrel.h"
#include "models/bart_classifier.h"
#include "models/clip_model.h"
#include "models/ecapa_model.h"
#include "models/model_hub.h"
#include "video/frame_index.h"
#include "version.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Prints the reason to stderr and returns nullopt. Every caller then exits with 2.
std::optional<batch::Manifest> load(const std::string& path) {
  std::string error;
  auto manifest = batch::read_manifest(path, &error);
  if (!manifest) std::fprintf(stderr, "vantrel-batch: %s\n", error.c_str());
  return manifest;
}

// Prefers /proc/self/exe. Otherwise argv0 is made absolute against the current directory, which is
// correct only if the program was started by a path.
fs::path self_path(const char* argv0) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::absolute(argv0) : self;
}

// Fetches every model the settings name into the shared folder, once, so
// hundreds of tasks never download at the same time.
int fetch_models(const std::string& settings_file, const fs::path& models_dir, const std::string& clip_name,
                 const AppPaths& paths) {
  // Exit codes: 2 if the settings cannot be read, 1 if any model failed or the record cannot be
  // written, 0 otherwise.
  std::string error;
  auto settings = batch::read_settings_file(settings_file, &error);
  if (!settings) {
    std::fprintf(stderr, "vantrel-batch: unable to read the settings %s: %s\n", settings_file.c_str(), error.c_str());
    return 2;
  }
  Vantrel::Options app_options;
  app_options.paths = paths;
  Vantrel app(app_options);
  models::HubOptions hub = video::app_hub_options(&app);
  hub.cache_dir = fs::absolute(models_dir);
  std::error_code ec;
  fs::create_directories(hub.cache_dir, ec);

  // New entries are merged into any existing record, so models fetched earlier stay listed. A
  // record that is not a JSON object is started over.
  Json record = read_json_file(batch::models_file(models_dir)).value_or(Json::object());
  if (!record.is_object()) record = Json::object();
  int failures = 0;
  // error is the string the resolver in the same call just filled, since arguments are evaluated
  // before keep runs. A failed model is counted and skipped, and the rest are still fetched.
  auto keep = [&](const char* kind, const std::string& key, const std::optional<fs::path>& folder,
                  const std::string& what) {
    if (!folder) {
      std::fprintf(stderr, "vantrel-batch: %s: %s\n", what.c_str(), error.c_str());
      ++failures;
      return;
    }
    // The record maps kind, then key, to an absolute folder, for example whisper → default → the
    // folder of the fetched "medium" model.
    if (!record[kind].is_object()) record[kind] = Json::object();
    record[kind][key] = fs::absolute(*folder).string();
    std::printf("%s %s\n", kind, fs::absolute(*folder).string().c_str());
  };
  if (settings->transcription) {
    const TranscriptionSettings& t = *settings->transcription;
    // An empty model name fetches "medium" but records it under the key "default".
    const std::string whisper = t.model_name.empty() ? "medium" : t.model_name;
    keep("whisper", t.model_name.empty() ? "default" : t.model_name, models::resolve_whisper_model(whisper, hub, &error), whisper);
    // The speaker and question models are fetched only when the settings turn those features on.
    if (t.transcription_speaker_detection)
      keep("speaker", "default",
           models::resolve_hub_model(models::kDefaultSpeakerModel, "speechbrain", models::ecapa_model_files(),
                                     "hyperparams.yaml", "speaker-embedding", hub, &error),
           models::kDefaultSpeakerModel);
    if (t.transcription_group_questions)
      keep("classifier", "default", models::resolve_classifier_model("facebook/bart-large-mnli", hub, &error),
           "facebook/bart-large-mnli");
  }
  // The clip model comes from --clip-model, not from the settings. Its default is RN50x4.
  if (settings->video_indexing) keep("clip", "default", models::resolve_clip_model(clip_name, hub, &error), clip_name);
  // The record is written even after failures, so the models that did resolve are kept, and the
  // exit code is still 1.
  if (!write_json_file(batch::models_file(models_dir), record, 2, &error)) {
    std::fprintf(stderr, "vantrel-batch: unable to write %s: %s\n", batch::models_file(models_dir).string().c_str(),
                 error.c_str());
    return 1;
  }
  return failures ? 1 : 0;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App cli{"Transcribes and indexes a media archive as array jobs on a cluster (Slurm, Kubernetes Indexed Jobs "
               "or any engine that runs one command per task)"};
  // Exactly one subcommand must be given. The option variables below are shared between
  // subcommands, since only one runs.
  cli.require_subcommand(1);
  cli.set_version_flag("--version", std::string("vantrel-batch ") + kVersion, "Print the version and exit");

  std::string source, settings_file, manifest_path, output_root, models_dir;
  bool overwrite = false;
  auto* plan = cli.add_subcommand("plan", "Write a manifest of the work items not yet up to date");
  plan->add_option("SOURCE", source, "A media folder (walked with its subfolders) or a text file listing media")
      ->required()
      ->check(CLI::ExistingPath);
  plan->add_option("--settings", settings_file, "The ingest's settings (\"Save Settings for Batch...\")")
      ->required()
      ->check(CLI::ExistingFile);
  plan->add_option("--manifest", manifest_path, "The manifest to write")->required();
  plan->add_option("--output-root", output_root,
                   "Write outputs under this folder (mirroring the media folders) instead of beside the media");
  plan->add_flag("--overwrite", overwrite, "Redo files whose outputs were made outside batch runs");

  // -1 means no --index was given, and the index is then read from the environment.
  int index = -1;
  auto* run_cmd = cli.add_subcommand("run", "Do one item of a manifest (the index defaults to SLURM_ARRAY_TASK_ID, "
                                            "JOB_COMPLETION_INDEX or VANTREL_BATCH_INDEX)");
  run_cmd->add_option("--manifest", manifest_path, "The manifest")->required()->check(CLI::ExistingFile);
  run_cmd->add_option("--index", index, "The item to do, from 0")->check(CLI::NonNegativeNumber);
  run_cmd->add_option("--models-dir", models_dir, "The models fetched with fetch-models")
      ->check(CLI::ExistingDirectory);

  batch::SubmitOptions submit_options;
  bool slurm = false;
  auto* submit = cli.add_subcommand("submit", "Submit the manifest's items as array jobs");
  submit->add_option("--manifest", manifest_path, "The manifest")->required()->check(CLI::ExistingFile);
  // --slurm is required, as Slurm through sbatch is the only engine submit offers.
  submit->add_flag("--slurm", slurm, "Submit to Slurm with sbatch")->required();
  submit->add_option("--partition", submit_options.partition, "Slurm partition");
  submit->add_option("--cpus-per-task", submit_options.cpus_per_task, "Cores per task")->check(CLI::PositiveNumber);
  submit->add_option("--mem", submit_options.mem, "Memory per task (e.g. 4G)");
  submit->add_option("--max-parallel", submit_options.max_parallel, "Tasks running at once (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  submit->add_option("--models-dir", models_dir, "The models fetched with fetch-models")
      ->check(CLI::ExistingDirectory);

  auto* status = cli.add_subcommand("status", "Show each item's state from its outputs and the queue");
  status->add_option("--manifest", manifest_path, "The manifest")->required()->check(CLI::ExistingFile);

  bool failed_only = false;
  auto* resubmit = cli.add_subcommand("resubmit", "Submit again the items that ended without their outputs");
  resubmit->add_option("--manifest", manifest_path, "The manifest")->required()->check(CLI::ExistingFile);
  // --failed is required. For now it names the only kind of resubmission.
  resubmit->add_flag("--failed", failed_only, "The failed items")->required();
  resubmit->add_option("--max-parallel", submit_options.max_parallel, "Tasks running at once (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  resubmit->add_option("--partition", submit_options.partition, "Slurm partition");
  resubmit->add_option("--cpus-per-task", submit_options.cpus_per_task, "Cores per task")->check(CLI::PositiveNumber);
  resubmit->add_option("--mem", submit_options.mem, "Memory per task (e.g. 4G)");
  resubmit->add_option("--models-dir", models_dir, "The models fetched with fetch-models")
      ->check(CLI::ExistingDirectory);

  std::string clip_name = "RN50x4";
  auto* fetch = cli.add_subcommand("fetch-models", "Fetch the models the settings need into a shared folder");
  fetch->add_option("--settings", settings_file, "The ingest's settings")->required()->check(CLI::ExistingFile);
  fetch->add_option("--models-dir", models_dir, "The shared folder")->required();
  fetch->add_option("--clip-model", clip_name, "CLIP model for video indexing (default: RN50x4)");

  // On bad arguments, --help or --version, this returns from run with CLI11's exit code.
  CLI11_PARSE(cli, argc, argv);
  const AppPaths paths = compute_app_paths(program_dir(argc > 0 ? argv[0] : nullptr));
  const fs::path self = self_path(argv[0]);

  if (*plan) {
    batch::PlanOptions options;
    options.source = source;
    options.settings_file = settings_file;
    options.manifest = manifest_path;
    // An empty --output-root leaves the option unset, so outputs go beside the media.
    if (!output_root.empty()) options.output_root = output_root;
    options.overwrite = overwrite;
    batch::PlanReport report;
    std::string error;
    auto manifest = batch::plan(options, &report, &error);
    if (!manifest) {
      std::fprintf(stderr, "vantrel-batch: %s\n", error.c_str());
      return 1;
    }
    // Files skipped because their outputs were made outside batch runs go to stderr, keeping
    // stdout to the summary line.
    for (const auto& kept : report.kept)
      std::fprintf(stderr, "vantrel-batch: kept %s (made outside batch runs; --overwrite redoes it)\n", kept.c_str());
    std::printf("%zu items for %d media files (%d up to date) in %s\n", manifest->items.size(), report.media,
                report.up_to_date, manifest->path.string().c_str());
    return 0;
  }
  if (*run_cmd) {
    // An explicit --index wins over the environment variables.
    std::optional<int> chosen = index >= 0 ? std::optional<int>(index) : batch::index_from_environment();
    if (!chosen) {
      std::fprintf(stderr, "vantrel-batch: no --index and no SLURM_ARRAY_TASK_ID, JOB_COMPLETION_INDEX or "
                           "VANTREL_BATCH_INDEX\n");
      return 2;
    }
    auto manifest = load(manifest_path);
    if (!manifest) return 2;
    batch::RunOptions options;
    // The tools are looked for next to this program's executable.
    options.tools_dir = self.parent_path();
    if (!models_dir.empty()) options.models_dir = fs::absolute(models_dir);
    const batch::RunResult result = batch::run_item(*manifest, *chosen, options);
    // Success prints the message alone on stdout. Failure prints it with the program prefix on
    // stderr and exits with 1.
    std::fprintf(result.ok ? stdout : stderr, "%s%s\n", result.ok ? "" : "vantrel-batch: ", result.message.c_str());
    return result.ok ? 0 : 1;
  }
  if (*submit || *resubmit) {
    auto manifest = load(manifest_path);
    if (!manifest) return 2;
    submit_options.batch_program = self;
    if (!models_dir.empty()) submit_options.models_dir = fs::absolute(models_dir);
    // Submit leaves indices empty, and resubmit fills it with the failed items.
    std::vector<int> indices;
    if (*resubmit) {
      // An item's state comes from its outputs together with the queue's view of its job.
      for (const auto& s : batch::item_states(*manifest, batch::read_queue_states()))
        if (s.state == "failed") indices.push_back(s.index);
      if (indices.empty()) {
        std::printf("no failed items\n");
        return 0;
      }
    } else if (manifest->items.empty()) {
      std::printf("nothing to do: every item is up to date\n");
      return 0;
    }
    std::string error;
    auto jobs = batch::submit_slurm(*manifest, submit_options, indices, &error);
    if (!jobs) {
      std::fprintf(stderr, "vantrel-batch: %s\n", error.c_str());
      return 1;
    }
    for (const auto& job : *jobs)
      std::printf("submitted job %s: %zu items (stage %d)\n", job.job_id.c_str(), job.indices.size(), job.stage);
    return 0;
  }
  if (*status) {
    auto manifest = load(manifest_path);
    if (!manifest) return 2;
    std::map<std::string, int> counts;
    for (const auto& s : batch::item_states(*manifest, batch::read_queue_states())) {
      const auto& item = manifest->items[s.index];
      ++counts[s.state];
      // One tab-separated line per item on stdout. The per-state totals go to stderr, so stdout
      // holds only item lines.
      std::printf("%d\t%s\t%s\t%s%s\n", s.index, s.state.c_str(), item.task.c_str(), item.media.string().c_str(),
                  s.detail.empty() ? "" : ("\t" + s.detail).c_str());
    }
    for (const auto& [state, count] : counts) std::fprintf(stderr, "%s: %d\n", state.c_str(), count);
    // Exits with 1 when any item failed, so a script can test for it.
    return counts.count("failed") ? 1 : 0;
  }
  if (*fetch) return fetch_models(settings_file, models_dir, clip_name, paths);
  // Reached only when no subcommand branch above matched.
  return 2;
}

// Any exception that escapes run is reported on stderr and turned into exit code 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-batch: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vantrel-batch: unexpected error\n");
  }
  return 1;
}
