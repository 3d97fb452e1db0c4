/*
 * Runs one manifest item by calling an external tool, and submits items as Slurm job arrays.
 * run_item checks the item and its predecessor with is_up_to_date, clears old outputs and the
 * stamp, builds the tool's command line (resolving model names through the models folder's JSON
 * index when one is given), and writes the stamp only after the tool succeeds and every output
 * exists. submit_slurm writes one sbatch script, submits one array per stage with each chained on
 * the previous stage's job, and appends the job ids to a .jobs.json record that item_states
 * combines with squeue output to report each item's state.
 */
#include "core/batch/batch_run.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/text_utils.h"

namespace vantrel::batch {

namespace fs = std::filesystem;

namespace {

// The whole text must be a non-negative decimal; "3x" and "-1" give nothing, and stoi's exceptions
// for non-numbers or out-of-range values are caught.
std::optional<int> parse_index(const char* text) {
  if (!text || !*text) return std::nullopt;
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == std::strlen(text) && value >= 0) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Wraps text in single quotes for the shell, each quote becoming '\''; e.g. it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The last line the tool wrote on its error output: its reason for failing.
std::string last_line(const std::string& text) {
  // Only the text after the last carriage return of a line is kept, so a line redrawn with \r
  // counts by its final form; blank lines are passed over.
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line)) {
    const std::size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);
    if (!strip_text(line).empty()) last = line;
  }
  return last;
}

fs::path jobs_file(const Manifest& manifest) { return fs::path(manifest.path.string() + ".jobs.json"); }

// A model name the shared folder resolves, or the name itself when it is a path already.
std::optional<std::string> fetched_model(const RunOptions& options, const std::string& kind, const std::string& name,
                                         std::string* error) {
  // Without a models folder, or with a path, the name passes through unchanged.
  if (!options.models_dir) return name;
  if (!name.empty() && (name.front() == '/' || name.starts_with("./") || name.starts_with("../"))) return name;
  auto models = read_json_file(models_file(*options.models_dir));
  const Json entry = models && models->is_object() ? models->value(kind, Json()) : Json();
  // The index maps kind to name to folder; an empty name looks up "default".
  const Json folder = entry.is_object() ? entry.value(name.empty() ? std::string("default") : name, Json()) : Json();
  if (folder.is_string()) return folder.get<std::string>();
  // An empty name with no default resolves to "", which callers take as no model flag.
  if (name.empty()) return std::string();
  if (error)
    *error = "the " + kind + " model \"" + name + "\" is not in " + options.models_dir->string() +
             "; run vantrel-batch fetch-models first";
  return std::nullopt;
}

}  // namespace

std::optional<int> index_from_environment() {
  // The first of these that is set and valid wins; an invalid value falls through to the next.
  for (const char* name : {"SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX", "VANTREL_BATCH_INDEX"})
    if (auto index = parse_index(std::getenv(name))) return index;
  return std::nullopt;
}

fs::path models_file(const fs::path& models_dir) { return models_dir / "vantrel-models.json"; }

RunResult run_item(const Manifest& manifest, int index, const RunOptions& options) {
  if (index < 0 || index >= static_cast<int>(manifest.items.size()))
    return {false, "item " + std::to_string(index) + " is not in the manifest (" +
                       std::to_string(manifest.items.size()) + " items)"};
  const Item& item = manifest.items[index];
  const std::string what = item.task + " " + item.media.string();
  // Rerunning a finished item succeeds without doing anything.
  if (is_up_to_date(item, manifest.settings)) return {true, what + ": already done"};
  if (item.after && !is_up_to_date(manifest.items[*item.after], manifest.settings))
    return {false, what + ": waits for item " + std::to_string(*item.after) + " (" +
                       manifest.items[*item.after].task + "), which is not done"};
  std::error_code ec;
  if (!fs::is_regular_file(item.media, ec)) return {false, what + ": the media is gone"};
  fs::create_directories(item.output_dir, ec);
  if (ec) return {false, what + ": unable to create " + item.output_dir.string() + ": " + ec.message()};

  std::vector<std::string> names;
  for (const auto& output : item_outputs(item)) names.push_back(output.filename().string());
  remove_stale_temp_files(item.output_dir, names);
  // The outputs of a run that was stopped (or of older settings) are redone from the start.
  if (item.task == "transcribe" || item.task == "index-video")
    for (const auto& output : item_outputs(item)) fs::remove(output, ec);
  // The stamp goes before the tool runs, so a run that dies midway leaves the item not done.
  fs::remove(stamp_path(item), ec);

  const std::string settings = manifest.settings_path.string();
  std::vector<std::string> argv;
  std::string error;
  if (item.task == "index-video") {
    // A clip model that cannot be resolved only leaves out --clip-model rather than failing the
    // item; the same holds for the speaker and classifier models.
    auto clip = fetched_model(options, "clip", "", &error);
    argv = {(options.tools_dir / "vantrel-index-video").string(), item.media.string(), "--settings", settings,
            "--target-dir", item.output_dir.string()};
    if (clip && !clip->empty()) argv.insert(argv.end(), {"--clip-model", *clip});
  } else {
    argv = {(options.tools_dir / "vantrel-transcribe").string()};
    // Speaker detection and grouping are turned off here because they run as items of their own;
    // only an unresolved whisper model fails the item.
    if (item.task == "transcribe") {
      const std::string name = manifest.settings.transcription ? manifest.settings.transcription->model_name : "";
      auto model = fetched_model(options, "whisper", name, &error);
      if (!model) return {false, what + ": " + error};
      argv.insert(argv.end(), {item.media.string(), "--settings", settings, "--target-dir", item.output_dir.string(),
                               "--no-checkpoints", "--no-detect-speakers", "--no-group-questions"});
      if (!model->empty()) argv.insert(argv.end(), {"--model", *model});
    } else if (item.task == "detect-speakers") {
      argv.insert(argv.end(), {transcription_path(item).string(), "--settings", settings, "--detect-speakers",
                               "--no-group-questions"});
      auto model = fetched_model(options, "speaker", "", &error);
      if (model && !model->empty()) argv.insert(argv.end(), {"--speaker-model", *model});
    } else {
      argv.insert(argv.end(), {transcription_path(item).string(), "--settings", settings, "--group-questions",
                               "--no-detect-speakers"});
      auto model = fetched_model(options, "classifier", "", &error);
      if (model && !model->empty()) argv.insert(argv.end(), {"--classifier-model", *model});
    }
  }
  ProcessOptions process;
  process.capture_stdout = false;
  const ProcessResult result = run_process(argv, process);
  if (!result.started) return {false, what + ": unable to start " + argv[0] + ": " + result.error};
  if (result.exit_code != 0) {
    const std::string reason = last_line(result.err);
    return {false, what + ": " + (reason.empty() ? "the tool failed (exit " + std::to_string(result.exit_code) + ")"
                                                 : reason)};
  }
  // The stamp is written only when every output exists.
  for (const auto& output : item_outputs(item))
    if (!fs::is_regular_file(output, ec)) return {false, what + ": the tool did not write " + output.string()};
  if (!write_stamp(item, manifest.settings, &error)) return {false, what + ": unable to record it as done: " + error};
  return {true, what + ": done"};
}

fs::path logs_dir(const Manifest& manifest) { return fs::path(manifest.path.string() + ".logs"); }

// The log name %A_%a is job id and array index, the same key item_states builds to point at a log;
// cpus-per-task is at least 1.
std::string slurm_script(const Manifest& manifest, const SubmitOptions& options) {
  std::string s = "#!/bin/bash\n";
  s += "#SBATCH --job-name=vantrel-batch\n";
  s += "#SBATCH --output=" + (logs_dir(manifest) / "%A_%a.out").string() + "\n";
  s += "#SBATCH --cpus-per-task=" + std::to_string(std::max(1, options.cpus_per_task)) + "\n";
  if (!options.partition.empty()) s += "#SBATCH --partition=" + options.partition + "\n";
  if (!options.mem.empty()) s += "#SBATCH --mem=" + options.mem + "\n";
  s += "# One manifest item per array task; the task id is the item's index.\n";
  s += "exec " + quoted(options.batch_program.string()) + " run --manifest " + quoted(manifest.path.string());
  if (options.models_dir) s += " --models-dir " + quoted(options.models_dir->string());
  s += " --index \"$SLURM_ARRAY_TASK_ID\"\n";
  return s;
}

// A missing or malformed record gives no jobs, and entries without a string job id are skipped.
std::vector<SubmittedJob> submitted_jobs(const Manifest& manifest) {
  std::vector<SubmittedJob> jobs;
  auto json = read_json_file(jobs_file(manifest));
  if (!json || !json->is_array()) return jobs;
  for (const auto& j : *json) {
    if (!j.is_object() || !j.value("job", Json()).is_string()) continue;
    SubmittedJob job;
    job.job_id = j["job"].get<std::string>();
    job.stage = j.value("stage", 0);
    for (const auto& i : j.value("indices", Json::array()))
      if (i.is_number_integer()) job.indices.push_back(i.get<int>());
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::optional<std::vector<SubmittedJob>> submit_slurm(const Manifest& manifest, const SubmitOptions& options,
                                                      std::vector<int> indices, std::string* error) {
  // No indices means every item; indices outside the manifest are dropped, and the map submits
  // stages in ascending order.
  if (indices.empty())
    for (const auto& item : manifest.items) indices.push_back(item.index);
  std::map<int, std::vector<int>> stages;
  for (int i : indices) {
    if (i < 0 || i >= static_cast<int>(manifest.items.size())) continue;
    stages[manifest.items[i].stage].push_back(i);
  }
  std::vector<SubmittedJob> submitted;
  if (stages.empty()) return submitted;

  std::error_code ec;
  fs::create_directories(logs_dir(manifest), ec);
  const fs::path script = fs::path(manifest.path.string() + ".sbatch");
  if (!write_file_atomic(script, slurm_script(manifest, options), error)) return std::nullopt;

  std::string previous;
  for (const auto& [stage, members] : stages) {
    std::string array = array_ranges(members);
    // "%N" caps how many array tasks run at once.
    if (options.max_parallel > 0) array += "%" + std::to_string(options.max_parallel);
    std::vector<std::string> argv = {options.sbatch, "--parsable", "--array=" + array};
    // afterany starts the next stage when the previous array ends, whatever its outcome; run_item
    // then refuses items whose predecessor is not done.
    if (!previous.empty()) argv.push_back("--dependency=afterany:" + previous);
    argv.push_back(script.string());
    const ProcessResult r = run_process(argv);
    // With --parsable sbatch prints the job id, optionally followed by ";cluster".
    std::string id = strip_text(r.out.substr(0, r.out.find(';')));
    if (!r.started || r.exit_code != 0 || id.empty()) {
      if (error)
        *error = "sbatch refused the array of stage " + std::to_string(stage) + ": " +
                 (r.started ? strip_text(r.err.empty() ? r.out : r.err) : r.error);
      // Later stages are not submitted, since they would depend on a job that does not exist.
      break;
    }
    submitted.push_back({id, stage, members});
    previous = id;
  }

  // The record is rewritten whole: earlier jobs first, then this submission's.
  Json record = Json::array();
  for (const auto& job : submitted_jobs(manifest))
    record.push_back({{"job", job.job_id}, {"stage", job.stage}, {"indices", job.indices}});
  for (const auto& job : submitted)
    record.push_back({{"job", job.job_id}, {"stage", job.stage}, {"indices", job.indices}});
  std::string write_error;
  if (!submitted.empty() && !write_json_file(jobs_file(manifest), record, 2, &write_error) && error)
    *error = "submitted, but unable to record the jobs: " + write_error;
  // A partial submission returns nothing, though the arrays that went through are recorded.
  if (submitted.size() != stages.size()) return std::nullopt;
  return submitted;
}

// Each line is "id state"; a repeated id keeps its last state.
QueueStates parse_squeue(const std::string& text) {
  QueueStates states;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, state;
    if (fields >> id >> state) states[id] = state;
  }
  return states;
}

QueueStates read_queue_states(const std::string& squeue) {
  // One line per array task, pending ones included.
  const ProcessResult r = run_process({squeue, "-h", "-r", "-o", "%i %T"});
  // A failing squeue gives an empty map, so every submitted item not done reads as failed.
  if (!r.started || r.exit_code != 0) return {};
  return parse_squeue(r.out);
}

std::vector<ItemState> item_states(const Manifest& manifest, const QueueStates& queue) {
  std::map<int, std::vector<std::string>> jobs_of;
  for (const auto& job : submitted_jobs(manifest))
    for (int i : job.indices) jobs_of[i].push_back(job.job_id);
  std::vector<ItemState> out;
  for (const auto& item : manifest.items) {
    ItemState s{item.index, "not submitted", ""};
    if (is_up_to_date(item, manifest.settings)) {
      s.state = "done";
    } else if (auto it = jobs_of.find(item.index); it != jobs_of.end()) {
      s.state = "failed";
      // The latest submission decides.
      const std::string key = it->second.back() + "_" + std::to_string(item.index);
      if (auto q = queue.find(key); q != queue.end()) {
        // Any queue state other than RUNNING or COMPLETING counts as pending.
        s.state = q->second == "RUNNING" || q->second == "COMPLETING" ? "running" : "pending";
        s.detail = q->second;
      } else {
        // Out of the queue but not done means failed; the detail points at the task's log.
        s.detail = (logs_dir(manifest) / (key + ".out")).string();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vantrel::batch
