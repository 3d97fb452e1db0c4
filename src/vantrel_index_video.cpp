// Headless video indexing: writes the same index files beside each video
// ("<video>.npy" and "<video>.npy.json") as the application's queue task.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/batch/batch_settings.h"
#include "core/logger.h"
#include "core/toolkit_ops/job_context.h"
#include "core/vantrel.h"
#include "models/device.h"
#include "models/runtime.h"
#include "video/frame_index.h"
#include "version.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Progress on the terminal: one line per video, rewritten in place.
class TerminalJob : public JobContext {
 public:
  // The name is the video's file name, which starts every progress line this job draws.
  explicit TerminalJob(std::string name) : name_(std::move(name)) {}
  // settings_ is built with defaults and nothing here changes it, so the indexing task always sees
  // default transcription settings.
  const TranscriptionSettings& settings() const override { return settings_; }
  // Each status change redraws the line right away and keeps the last progress figure.
  void set_status(const std::string& status) override {
    status_ = status;
    draw();
  }
  // An empty progress is drawn as 0% because draw uses value_or(0).
  void set_progress(std::optional<int> progress) override {
    progress_ = progress;
    draw();
  }
  std::optional<int> progress() const override { return progress_; }
  // Output lines are held back until finish, so they never break the progress line that is being
  // rewritten in place.
  void add_output(const std::string& line) override { output_.push_back(line); }
  // Nothing can cancel a run here: both cancel queries report false. notify reports false,
  // app_setting hands back the caller's default, and saved settings and results are dropped.
  bool cancel_requested() const override { return false; }
  bool cancelled() override { return false; }
  bool notify(const std::string&, const std::string&) override { return false; }
  Json app_setting(const std::string&, const Json& default_value) const override { return default_value; }
  void save_app_setting(const std::string&, const Json&) override {}
  void set_result(const TranscriptionJobResult&) override {}

  // Call this once, after the task returns. It closes the in-place progress line with a newline,
  // then prints each collected output line indented by two spaces.
  void finish() {
    std::fprintf(stderr, "\n");
    for (const std::string& line : output_) std::fprintf(stderr, "  %s\n", line.c_str());
  }

 private:
  void draw() {
    // The carriage return puts the cursor back at the start of the line, so each draw overwrites
    // the last one. %-18s pads the status to 18 columns, which keeps the percent in one column for
    // short statuses, as in "a.mp4: Indexing            42%". The flush is needed because no
    // newline is written.
    std::fprintf(stderr, "\r%s: %-18s %3d%%", name_.c_str(), status_.c_str(), progress_.value_or(0));
    std::fflush(stderr);
  }
  std::string name_;
  std::string status_;
  std::optional<int> progress_;
  std::vector<std::string> output_;
  TranscriptionSettings settings_;
};

}  // namespace

// stdout gets only the .npy path of each video that succeeded, and progress goes to stderr, so the
// list can be piped. Exit 2 means the settings are unusable, and exit 1 means the user-data folder
// could not be made or at least one video failed.
int main(int argc, char** argv) {
  CLI::App cli{"Index videos for visual search by text (writes VIDEO.npy and VIDEO.npy.json beside each video)"};
  std::vector<std::string> videos;
  std::string clip_model;
  std::string attention = "normal";
  std::string frequency = "medium";
  bool first_frame = false;
  cli.add_option("VIDEO", videos, "Video files to index")->required();
  cli.add_option("--clip-model", clip_model, "CLIP model name (RN50x4, ViT-B/32, ...) or folder (default: RN50x4)");
  std::string settings_file;
  cli.add_option("--settings", settings_file,
                 "An ingest's settings saved for batch runs (\"Save Settings for Batch...\"); the options given "
                 "here override them")
      ->check(CLI::ExistingFile);
  std::string target_dir;
  cli.add_option("--target-dir", target_dir, "Write the index files into this folder instead of beside the video")
      ->check(CLI::ExistingDirectory);
  auto* attention_option = cli.add_option("--attention", attention, "Patch size: normal, details (smaller) or big-picture (larger)")
      ->check(CLI::IsMember({"normal", "details", "big-picture"}));
  auto* frequency_option = cli.add_option("--shot-frequency", frequency, "Expected shot changes: low, medium or high")
      ->check(CLI::IsMember({"low", "medium", "high"}));
  auto* first_frame_flag = cli.add_flag("--first-frame", first_frame, "Encode each shot's first frame instead of its first sharp one");
  std::string precision;
  cli.add_option("--precision", precision,
                 "Compute precision: auto (bfloat16 where the CPU or GPU has it natively), float32 or bfloat16 "
                 "(faster, results differ slightly); default: the compute_precision setting")
      ->check(CLI::IsMember({"auto", "float32", "bfloat16"}));
  cli.set_version_flag("--version", std::string("vantrel-index-video ") + kVersion, "Print the version and exit");
  CLI11_PARSE(cli, argc, argv);

  // Without --settings this stays an empty object. With it, it holds the file's video_indexing
  // record.
  Json saved = Json::object();
  if (!settings_file.empty()) {
    std::string error;
    auto loaded = batch::read_settings_file(settings_file, &error);
    // A settings file that reads fine but has video indexing turned off also exits with 2, with
    // its own message.
    if (!loaded || !loaded->video_indexing) {
      std::fprintf(stderr, "vantrel-index-video: %s: %s\n", settings_file.c_str(),
                   loaded ? "the settings have video indexing turned off" : error.c_str());
      return 2;
    }
    saved = *loaded->video_indexing;
  }

  // When argc is 0, program_dir receives a null pointer.
  AppPaths paths = compute_app_paths(program_dir(argc > 0 ? argv[0] : nullptr));
  std::string dir_error;
  if (!create_user_data_dir(paths, &dir_error)) {
    std::fprintf(stderr, "vantrel-index-video: unable to create %s: %s\n", paths.user_data_dir.string().c_str(),
                 dir_error.c_str());
    return 1;
  }
  Vantrel::Options app_options;
  app_options.paths = paths;
  Vantrel app(app_options);
  // The device is chosen once for the whole run and also goes into each task's arguments.
  const std::string device = models::cuda_available() ? "cuda" : "cpu";
  video::IndexVideoSetup setup = video::default_index_video_setup(video::app_hub_options(&app), device);
  if (!clip_model.empty()) setup.clip_model_name = clip_model;
  setup.precision = precision;
  // Precision comes from --precision first, then from the stored compute_precision setting if that
  // is a string. Otherwise it stays empty.
  if (setup.precision.empty()) {
    const auto stored = app.get_app_setting(models::kComputePrecisionSetting);
    if (stored && stored->is_string()) setup.precision = stored->get<std::string>();
  }

  // Attention names map to patch dividers: details uses kDetailsPatchDivider, big-picture uses
  // 1.0, and normal uses kDefaultPatchDivider.
  const double divider = attention == "details" ? video::kDetailsPatchDivider
                         : attention == "big-picture" ? 1.0
                                                      : video::kDefaultPatchDivider;
  // Expected shot frequency maps to jump_every_frames: low is 40, medium is 20 and high is 10, so
  // more expected shot changes give a shorter jump.
  const int jump = frequency == "low" ? 40 : frequency == "high" ? 10 : 20;
  int failures = 0;
  for (const std::string& v : videos) {
    std::error_code ec;
    // The error code keeps fs::absolute from throwing. Its value is never checked, and the result
    // is used as it is.
    const std::string absolute = fs::absolute(v, ec).lexically_normal().string();
    TerminalJob job(fs::path(absolute).filename().string());
    Json args = {{"video_file_path", absolute},
                 {"device", device},
                 {"indexing_options", {{"patch_divider", divider}, {"prefer_sharp", !first_frame}}},
                 {"detection_options", {{"jump_every_frames", jump}, {"content_analysis_every", 40}}}};
    if (!target_dir.empty()) args["target_dir"] = fs::absolute(target_dir).lexically_normal().string();
    // With --settings, the saved option objects replace the defaults above as whole objects. Only
    // options actually given on the command line (count() > 0) are then written back over them.
    // Example: a file with its own patch_divider, plus --shot-frequency high, keeps the file's
    // divider and sets jump_every_frames to 10.
    if (!settings_file.empty()) {
      Json& indexing = args["indexing_options"];
      Json& detection = args["detection_options"];
      if (saved.contains("indexing_options")) indexing = saved["indexing_options"];
      if (saved.contains("detection_options")) detection = saved["detection_options"];
      if (attention_option->count()) indexing["patch_divider"] = divider;
      if (first_frame_flag->count()) indexing["prefer_sharp"] = !first_frame;
      if (frequency_option->count()) detection["jump_every_frames"] = jump;
    }
    // The task's result is only tested for truth. A false result counts as a failure, and the loop
    // moves on to the next video.
    const auto done = video::index_video_task(args, job, setup);
    job.finish();
    if (done) {
      // The printed path uses --target-dir exactly as given, not made absolute, or else the
      // video's own folder. Example: /v/a.mp4 prints /v/a.mp4.npy.
      const fs::path folder = target_dir.empty() ? fs::path(absolute).parent_path() : fs::path(target_dir);
      std::printf("%s\n", (folder / (fs::path(absolute).filename().string() + ".npy")).string().c_str());
    } else {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
