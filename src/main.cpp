#include <cstdio>
#include <filesystem>
#include <string>

#include "core/app_paths.h"
#include "core/cli.h"
#include "core/ffmpeg_discovery.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/self_update.h"
#include "core/startup.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/update_check.h"
#include "core/updates.h"
#include "core/vantrel.h"

#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/transcription.h"
#ifdef VANTREL_HAVE_MODELS
#include "jobs/question_grouping.h"
#include "jobs/search_engine.h"
#include "jobs/video_search_hook.h"
#include "jobs/whisper_transcribe.h"
#include "integrations/zuvo_resolve.h"
#include "models/device.h"
#include "models/model_hub.h"
#include "models/whisper_languages.h"
#include "jobs/speaker_detection.h"
#include "video/clip_index.h"
#include "video/frame_index.h"
#endif

#ifdef VANTREL_HAVE_UI
#include "ui/gui.h"
#include "ui/toolkit_cli.h"
#endif

using namespace vantrel;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  // 1. Fixed locations; the user-data folder must exist before the log file opens.
  AppPaths paths = compute_app_paths(program_dir(argc > 0 ? argv[0] : nullptr));
  std::string dir_error;
  bool user_data_ok = create_user_data_dir(paths, &dir_error);

  // 2. Logging.
  logging::setup(paths.user_data_dir, raw_args_contain(argc, argv, "--debug"));
  if (!user_data_ok)
    QLOG_ERROR("Unable to create user data directory {}: {}", paths.user_data_dir.string(), dir_error);

  // Temporary files of writes that a crash interrupted.
  if (user_data_ok) {
    std::size_t stale = remove_stale_temp_files(paths.user_data_dir);
    std::error_code ec;
    for (fs::directory_iterator it(paths.user_data_dir / "projects", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) stale += remove_stale_temp_files(it->path());
    if (stale) QLOG_DEBUG("Removed {} unfinished temporary files.", stale);
  }

  // 3. Platform block.
  log_platform_info();

  // 5. FFmpeg; a missing one is logged and the start-up goes on.
  find_ffmpeg(paths.app_dir);

  // 6. Command line.
  CliParseResult parsed = parse_command_line(argc, argv);
  if (!parsed.args) return parsed.exit_code;

  // 7. The application object.
  Vantrel::Options options;
  options.paths = paths;
  options.cli_args = parsed.args;
  // An installed package updates through the package manager, never through git.
  options.standalone = !paths.data_dir.empty();
  Vantrel app(options);
  // A new version's data migrations run once; the program then starts over on the migrated data.
  if (run_post_update(app)) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    restart(ec ? fs::absolute(argv[0]) : self, std::vector<std::string>(argv, argv + argc));
  }
  app.start();
  // The command-line renderer may skip it; the windowed mode always asks,
  // in the background once its windows are up.
  if (parsed.args->mode == "cli" && !parsed.args->skip_update_check) run_update_check(app);

  // 8. The operations hub; in the windowed mode it resumes the saved queue.
  ToolkitOps::Options hub_options;
  // Timeline renders for transcription are waited for by a second instance of this program.
  {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    hub_options.program_path = ec ? std::filesystem::absolute(argv[0]).string() : self.string();
  }
  hub_options.noresolve = raw_args_contain(argc, argv, "--noresolve");
#ifdef VANTREL_HAVE_MODELS
  // The semantic-search engine, shared by the indexing task and the search windows.
  SearchEngineSetup search_setup = make_search_engine(&app);
  hub_options.text_search_info = text_search_info(search_setup);
#endif
#ifdef VANTREL_HAVE_UI
  hub_options.notify_user = [](ToolkitOps& ops, const std::string& title, const std::string& text) {
    notify_user(ops, title, text);
  };
#endif
#ifdef VANTREL_HAVE_MODELS
  hub_options.cuda_available = [] { return models::cuda_available(); };
  hub_options.register_queue_tasks = [](ToolkitOps& ops) {
    register_whisper_transcribe_tasks(ops);
    register_group_questions_task(ops);
  };
  hub_options.register_queue_tasks = [others = hub_options.register_queue_tasks, search_setup](ToolkitOps& ops) {
    if (others) others(ops);
    connect_search_engine(ops, search_setup);
  };
  hub_options.make_resolve_api = [argc, argv]() -> std::shared_ptr<NleHost> {
    ZuvoResolveOptions o;
    // The program's own log channel, which outlives the wrapper.
    o.logger = std::shared_ptr<spdlog::logger>(&logging::get(), [](spdlog::logger*) {});
    o.skip_python_check = raw_args_contain(argc, argv, "--skip-python-check");
    o.debug = raw_args_contain(argc, argv, "--debug");
    return std::make_shared<ZuvoResolve>(o);
  };
  hub_options.register_queue_tasks = [others = hub_options.register_queue_tasks](ToolkitOps& ops) {
    if (others) others(ops);
    SpeakerDetectionOptions speakers;
    speakers.model_setting = "speaker_detection_model";
    register_speaker_detection_task(ops, speakers);
  };
  // Video indexing: shot detection and CLIP patch embeddings, models from the application's hub cache.
  hub_options.register_queue_tasks = [others = hub_options.register_queue_tasks, &app](ToolkitOps& ops) {
    if (others) others(ops);
    const models::HubOptions hub = video::app_hub_options(&app);
    video::IndexVideoSetup setup = video::default_index_video_setup(hub, models::cuda_available() ? "cuda" : "cpu");
    setup.clip_model_setting = "video_indexing_clip_model";
    // The image-feature model as Preferences name it when the task runs.
    setup.deep_similarity = [hub, &app](const std::string& device) {
      const Json chosen = app.get_app_setting("shot_detection_image_model", Json(video::kDefaultImageFeatureModel))
                              .value_or(Json(video::kDefaultImageFeatureModel));
      const std::string name = chosen.is_string() && !chosen.get<std::string>().empty()
                                   ? chosen.get<std::string>()
                                   : std::string(video::kDefaultImageFeatureModel);
      return video::resnet_similarity_from_hub(hub, device, name);
    };
    video::register_index_video_task(ops, setup);
  };
#endif
  ToolkitOps hub(&app, hub_options);
  // Document changes reach windows as hub announcements.
  Transcription::set_notifier([&hub](const std::string& action) { hub.notify_observers(action); });

  // 9. Debug mode is decided on the raw arguments.
  if (raw_args_contain(argc, argv, "--debug")) app.debug_mode = true;

  // 10. The chosen mode.
  if (parsed.args->mode == "cli") {
#ifdef VANTREL_HAVE_UI
    return run_cli(*parsed.args, hub, app);
#else
    logging::rename(logging::kCliLoggerName);
    QLOG_INFO("The command-line render mode is not available in this build.");
    return 0;
#endif
  }
#ifdef VANTREL_HAVE_UI
  GuiHooks hooks;
#ifdef VANTREL_HAVE_MODELS
  hooks.whisper_model_names = [] { return models::whisper_model_names(); };
  hooks.whisper_languages = [] { return models::get_whisper_available_languages(); };
  hooks.search_engine = search_setup.engine;
  hooks.video_search = make_video_search_hook(&app, models::cuda_available() ? "cuda" : "cpu");
#endif
  int code = run_gui(app, &hub, argc, argv, hooks);
  Transcription::flush_all_pending_saves();
  Story::flush_all_pending_saves();
  // Running items stay in "queue.json" and resume at the next start; waiting
  // for a long job to end would keep a closed program alive.
  if (!hub.processing_queue().running_items().empty()) {
    spdlog::shutdown();
    std::_Exit(code);
  }
  return code;
#else
  QLOG_ERROR("This build has no graphical interface.");
  return 1;
#endif
}
