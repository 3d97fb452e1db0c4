/*
 * Tests for ToolkitOps, the hub that links a Vantrel app to its processing queue. They cover
 * observer lists keyed by action name, Torch device choice, construction from stored settings,
 * queue task registration, media file filtering and folder walks, and the builders that turn
 * ingest requests into linked queue items. Each test sets a Hub's options (probes, task
 * registration, device availability) before make(), which hands them to the ToolkitOps
 * constructor. Queue work runs on worker threads, so tests poll statuses with wait_until instead
 * of checking at once. LogCapture checks the exact log lines each path writes.
 */
#include "core/toolkit_ops/toolkit_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "core/hashing.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/vantrel.h"
#include "log_capture.h"
#include "queue_harness.h"

namespace fs = std::filesystem;
using vantrel::Json;
using vantrel::ObserverPtr;
using vantrel::QueueTask;
using vantrel::ToolkitOps;
using vantrel::TranscriptionSettings;
using vantrel::Vantrel;
using vantrel::test::LogCapture;
using vantrel::test::TempDir;
using vantrel::test::wait_until;
using vantrel::test::write_file;

namespace {

// Records every log line ("LEVEL: message") while it lives.
// A hub over a temporary user-data folder, with no pauses and probes the test sets.
struct Hub {
  // Every Hub gets its own temporary folder, so settings and queue.json start empty for each test
  // and each table row.
  TempDir home;
  // The app is built first because ToolkitOps takes a pointer to it and reads its stored settings
  // when constructed.
  std::unique_ptr<Vantrel> app;
  // Tests edit these options between the Hub constructor and make(); changes made after make() do
  // not reach the hub already built.
  ToolkitOps::Options options;
  std::unique_ptr<ToolkitOps> hub;
  // File names the fake probes report as having audio or video. A touched file in neither set has
  // no streams at all.
  std::set<std::string> audio_files, video_files;

  // The mode is left unset by default. ResumesTheQueueOnlyInTheGraphicalMode passes "gui", "cli"
  // or nothing to see which modes resume a saved queue.
  explicit Hub(std::optional<std::string> mode = std::nullopt) {
    Vantrel::Options o;
    // The program folder sits inside the temp folder, and the temp folder is the second argument,
    // so the user data folder (and queue.json, as HubConstruction checks) ends up there.
    o.paths = vantrel::compute_app_paths(home.path() / "program", home.path());
    fs::create_directories(o.paths.user_data_dir);
    if (mode) {
      vantrel::CliArgs args;
      args.mode = *mode;
      o.cli_args = args;
    }
    app = std::make_unique<Vantrel>(o);
    // Zero pauses keep ingest and queue steps from sleeping, so polling tests finish quickly.
    options.ingest_pause = options.queue_add_pause = options.queue_task_end_pause = std::chrono::milliseconds(0);
    // The probes match on the file name alone, so "/any/dir/both.mp4" counts as audio when
    // "both.mp4" is in audio_files.
    options.media_probe.has_audio = [this](const std::string& p) { return audio_files.count(base(p)) > 0; };
    options.media_probe.has_video = [this](const std::string& p) { return video_files.count(base(p)) > 0; };
  }
  // Members are destroyed in reverse order of declaration, so without this reset the probe sets
  // would be gone before the hub whose probe lambdas read them.
  ~Hub() { hub.reset(); }
  static std::string base(const std::string& p) { return fs::path(p).filename().string(); }

  // Builds the hub from the options as they are now; calling it again replaces the previous hub.
  ToolkitOps& make() {
    hub = std::make_unique<ToolkitOps>(app.get(), options);
    return *hub;
  }
  ToolkitOps* operator->() { return hub.get(); }
  vantrel::ProcessingQueue& q() { return hub->processing_queue(); }
  // Gives a null Json for an unknown id, so field checks on a missing item fail instead of
  // throwing on an empty optional.
  Json item(const std::string& id) { return q().get_item(id).value_or(Json()); }
  fs::path user_data() const { return app->user_data_path; }
  // Every task ends at once as done.
  void register_done_tasks() {
    // The hook receives the hub itself and registers one task for every name in
    // queue_task_names(), each marking its item done as soon as it starts.
    options.register_queue_tasks = [](ToolkitOps& ops) {
      ToolkitOps* hub = &ops;
      for (const auto& name : ops.queue_task_names())
        ops.register_queue_task(name, QueueTask{name, [hub](const Json& a) {
                                                  hub->processing_queue().update_status(
                                                      a["queue_id"].get<std::string>(), "done");
                                                  return Json();
                                                }});
    };
  }
  // Writes one byte "x" into a file under the temp folder, creating parent folders as needed. The
  // content is never real media; the fake probes decide what it holds.
  std::string touch(const std::string& name) {
    auto path = home / name;
    fs::create_directories(path.parent_path());
    write_file(path, "x");
    return path.string();
  }
};

}  // namespace

// Attaching the same observer twice gives it two entries, and notify_observers returns false only
// when the action has no list.
TEST(HubObservers, AttachDetachAndNotify) {
  Hub h;
  auto& hub = h.make();
  std::vector<std::string> calls;
  auto a = std::make_shared<vantrel::Observer>([&] { calls.push_back("a"); });
  auto b = std::make_shared<vantrel::Observer>([&] { calls.push_back("b"); });
  EXPECT_FALSE(hub.notify_observers("nobody"));
  EXPECT_FALSE(hub.dettach_observer("nobody", a));

  // After these three calls the list is a, b, a, so one announcement calls a twice.
  hub.attach_observer("act", a);
  hub.attach_observer("act", b);
  hub.attach_observer("act", a);
  EXPECT_TRUE(hub.notify_observers("act"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "a"}));

  calls.clear();
  // Detaching removes one entry, the first a, so a later announcement calls b and then the second
  // a.
  EXPECT_TRUE(hub.dettach_observer("act", a));
  auto stranger = std::make_shared<vantrel::Observer>();
  // Detach reports true for an action that has a list even when the given observer is not in it.
  EXPECT_TRUE(hub.dettach_observer("act", stranger));
  hub.notify_observers("act");
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

  hub.dettach_observer("act", a);
  hub.dettach_observer("act", b);
  EXPECT_EQ(hub.observer_count("act"), 0u);
  // Once its last entry is detached, the action loses its list, so notify returns false again.
  EXPECT_FALSE(hub.notify_observers("act"));  // the empty list was removed
  // A plain observer does nothing.
  hub.attach_observer("plain", std::make_shared<vantrel::Observer>());
  // A default-constructed observer has no callback, but its action still has a list, so notify
  // returns true.
  EXPECT_TRUE(hub.notify_observers("plain"));
}

// An announcement walks the list as it stood when the announcement began: entries detached by an
// earlier callback still run this time and are gone only on the next announcement.
TEST(HubObservers, DetachingDuringAnAnnouncementSkipsNobody) {
  Hub h;
  auto& hub = h.make();
  std::vector<std::string> calls;
  ObserverPtr first, second, third;
  first = hub.attach_observer("act", [&] {
    calls.push_back("first");
    // Detaching second before it has run does not stop it in this round; the expected calls still
    // include "second".
    hub.dettach_observer("act", second);
    hub.dettach_observer("act", first);
  });
  second = hub.attach_observer("act", [&] { calls.push_back("second"); });
  third = hub.attach_observer("act", [&] { calls.push_back("third"); });
  hub.notify_observers("act");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
  calls.clear();
  hub.notify_observers("act");
  EXPECT_EQ(calls, (std::vector<std::string>{"third"}));
}

// Once observers of the same action all run on the first announcement and are then removed,
// leaving no list, so the second notify returns false.
TEST(HubObservers, TwoOnceObserversOfOneActionAreBothCalled) {
  Hub h;
  auto& hub = h.make();
  int one = 0, two = 0;
  hub.attach_observer_once("update_done_indexing_search_file_path_x", [&] { ++one; });
  hub.attach_observer_once("update_done_indexing_search_file_path_x", [&] { ++two; });
  EXPECT_TRUE(hub.notify_observers("update_done_indexing_search_file_path_x"));
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 1);
  EXPECT_FALSE(hub.notify_observers("update_done_indexing_search_file_path_x"));
  EXPECT_EQ(one + two, 2);

  // Announced from several threads at once, a once observer still runs once.
  std::atomic<int> calls{0};
  // Four threads announce "race" at once, and the count of 1 shows that only one of them runs the
  // once observer.
  hub.attach_observer_once("race", [&] { ++calls; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { hub.notify_observers("race"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
}

// Worker threads announce an action while another thread keeps attaching and detaching observers
// of it. Every announcement must reach the steady observer, and each once observer must run at
// most once.
TEST(HubObservers, WorkerAnnouncementsWhileObserversComeAndGo) {
  constexpr int kItems = 20;
  constexpr int kAnnouncementsPerItem = 200;
  std::atomic<int> steady{0};
  std::atomic<int> transient{0};
  std::atomic<int> once_calls{0};
  Hub h;
  h.options.register_queue_tasks = [](ToolkitOps& ops) {
    ToolkitOps* hub = &ops;
    ops.register_queue_task("transcribe", QueueTask{"whisper_transcribe", [hub](const Json& a) {
                                                      // Each item announces 200 times before it is marked
                                                      // done, so every announcement has happened by the
                                                      // time its status reads done.
                                                      for (int i = 0; i < kAnnouncementsPerItem; ++i)
                                                        hub->notify_observers("update_transcription_x");
                                                      hub->processing_queue().update_status(
                                                          a["queue_id"].get<std::string>(), "done");
                                                      return Json();
                                                    }});
  };
  auto& hub = h.make();
  // This steady observer is never detached, so it must see all 20 × 200 = 4000 announcements.
  hub.attach_observer("update_transcription_x", [&] { ++steady; });

  std::atomic<bool> stop{false};
  std::atomic<int> attached_once{0};
  std::thread churn([&] {
    std::mt19937 rng(3);
    std::vector<ObserverPtr> mine;
    while (!stop) {
      // The churn thread keeps at least five observers of its own, then picks attach or detach at
      // random. The fixed seed makes its choices repeat between runs.
      if (mine.size() < 5 || rng() % 2) {
        mine.push_back(hub.attach_observer("update_transcription_x", [&] { ++transient; }));
      } else {
        std::size_t index = rng() % mine.size();
        hub.dettach_observer("update_transcription_x", mine[index]);
        // The entry is detached from the hub before it is erased locally, so the local list always
        // matches what this thread still has attached.
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(index));
      }
      // About one pass in ten adds a once observer. attached_once counts them so the final list
      // size can be checked.
      if (rng() % 10 == 0) {
        hub.attach_observer_once("update_transcription_x", [&] { ++once_calls; });
        ++attached_once;
      }
      std::this_thread::yield();
    }
    // Before it exits the churn thread detaches all its plain observers, leaving only the steady
    // one and any once observers that never fired.
    for (auto& o : mine) hub.dettach_observer("update_transcription_x", o);
  });

  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    // Items alternate between the cpu and cuda devices, so announcements can come from more than
    // one worker thread.
    Json item = vantrel::test::work_item("clip" + std::to_string(i), i % 2 ? "cpu" : "cuda", "transcribe");
    ids.push_back(*h.q().add_to_queue(item));
  }
  for (const auto& id : ids)
    ASSERT_TRUE(wait_until([&] { return h.q().get_status(id) == std::optional<std::string>("done"); }));
  stop = true;
  churn.join();
  // Waiting until nothing runs lets the workers finish returning from their tasks before the
  // counts are read.
  ASSERT_TRUE(wait_until([&] { return h.q().running_items().empty(); }));

  EXPECT_EQ(steady, kItems * kAnnouncementsPerItem);
  EXPECT_GT(transient, 0);
  EXPECT_LE(once_calls, attached_once);
  // Fired once observers are gone from the list, for example 12 attached with 9 fired leaves 1 + 3
  // = 4 entries.
  EXPECT_EQ(hub.observer_count("update_transcription_x"), 1u + (attached_once - once_calls));
}

// Device names are matched without regard to case. Asking for cuda or gpu without CUDA falls back
// to cpu with a warning; "auto", no name, or an unknown name such as "tpu" take cuda when
// available, else cpu, with no warning.
TEST(HubDevices, SelectionTable) {
  struct Row {
    bool cuda;
    std::optional<std::string> name;
    std::string expected;
    bool warns;
  };
  const std::vector<Row> rows = {
      {false, "GPU", "cpu", true},    {false, "cuda", "cpu", true},  {false, "CUDA", "cpu", true},
      {true, "gpu", "cuda", false},   {true, "GPU", "cuda", false},  {true, "cpu", "cpu", false},
      {true, "CPU", "cpu", false},    {true, "auto", "cuda", false}, {false, "auto", "cpu", false},
      {true, std::nullopt, "cuda", false}, {false, std::nullopt, "cpu", false}, {true, "tpu", "cuda", false},
  };
  for (const auto& row : rows) {
    Hub h;
    bool cuda = row.cuda;
    h.options.cuda_available = [cuda] { return cuda; };
    auto& hub = h.make();
    // The capture starts after make(), so it holds only the lines written by this selection call.
    LogCapture log;
    EXPECT_EQ(hub.torch_device_type_select(row.name), row.expected) << row.name.value_or("<none>");
    EXPECT_EQ(hub.torch_device(), row.expected);
    EXPECT_EQ(log.contains("WARNING: CUDA not available. Switching to cpu."), row.warns) << row.name.value_or("");
    EXPECT_TRUE(log.contains("DEBUG: Using " + row.expected + " for Torch."));
    // The available list always has "cpu" and adds "CUDA", in upper case, when CUDA is available;
    // queue_devices() must give the same list.
    auto expected_devices = row.cuda ? std::vector<std::string>{"cpu", "CUDA"} : std::vector<std::string>{"cpu"};
    EXPECT_EQ(hub.get_torch_available_devices(), expected_devices);
    EXPECT_EQ(hub.queue_devices(), expected_devices);
  }
}

TEST(HubConstruction, SettingsPathsAndResolveSwitch) {
  Hub h;
  // A stored torch_device of "cpu" beats available CUDA when the hub is built.
  h.app->save_config("torch_device", Json("cpu"));
  h.options.cuda_available = [] { return true; };
  auto& hub = h.make();
  EXPECT_EQ(hub.QUEUE_FILE_PATH, h.user_data() / "queue.json");
  EXPECT_EQ(hub.whisper_model_name, "medium");
  EXPECT_EQ(hub.s_semantic_search_model_name, "msmarco-distilbert-base-v4");
  EXPECT_EQ(hub.torch_device(), "cpu");
  // With nothing stored for it, the setting reads true after construction, so by default the
  // Resolve API is not started.
  EXPECT_EQ(*h.app->get_app_setting("disable_resolve_api"), Json(true));
  EXPECT_TRUE(hub.disable_resolve_api());
  EXPECT_FALSE(hub.interface_attached());

  struct Row {
    bool noresolve;
    Json setting;
    bool disabled;
    std::string line;
  };
  // --noresolve wins even when the stored setting is false; otherwise the stored setting decides.
  // Only the row with both off builds the API, once.
  const std::vector<Row> rows = {
      {true, Json(false), true, "DEBUG: Resolve API disabled via --noresolve argument."},
      {false, Json(true), true, "DEBUG: Resolve API disabled via config."},
      {false, Json(false), false, ""},
  };
  for (const auto& row : rows) {
    // The capture is created before the Hub, so lines written during construction are caught.
    LogCapture log;
    Hub r;
    r.app->save_config("disable_resolve_api", row.setting);
    r.options.noresolve = row.noresolve;
    int started = 0;
    r.options.make_resolve_api = [&]() -> std::shared_ptr<vantrel::NleHost> {
      ++started;
      // A factory that returns null is accepted by the constructor; the test only counts how often
      // it is called.
      return nullptr;
    };
    r.make();
    EXPECT_EQ(started, row.disabled ? 0 : 1);
    if (!row.line.empty()) {
      EXPECT_TRUE(log.contains(row.line)) << row.line;
    }
  }

  // Without an app there is no user data folder, so the queue file path is the bare relative name.
  ToolkitOps standalone(nullptr, ToolkitOps::Options());
  EXPECT_EQ(standalone.QUEUE_FILE_PATH, fs::path("queue.json"));
}

TEST(HubConstruction, ResumesTheQueueOnlyInTheGraphicalMode) {
  struct Row {
    std::optional<std::string> mode;
    bool resumes;
  };
  const std::vector<Row> rows = {{"gui", true}, {"cli", false}, {std::nullopt, false}};
  for (const auto& row : rows) {
    LogCapture log;
    Hub h(row.mode);
    h.register_done_tasks();
    // The saved record is in status "transcribing", as if the program had stopped while the item
    // ran.
    Json record = vantrel::test::work_item("clip", "cpu", "transcribe");
    record["queue_id"] = "clip-1.0";
    record["status"] = "transcribing";
    // The queue file is written before make(), since the constructor is where a saved queue is
    // read.
    write_file(h.user_data() / "queue.json", vantrel::dump_json(Json::array({record}), 4));
    h.make();
    EXPECT_EQ(log.contains("INFO: Resuming queue from file"), row.resumes) << row.mode.value_or("none");
    if (row.resumes) {
      // In gui mode the resumed item runs again through the done task that register_done_tasks
      // installed.
      EXPECT_TRUE(wait_until([&] { return h.q().get_status("clip-1.0") == std::optional<std::string>("done"); }));
    } else {
      // Outside gui mode the saved record is not loaded at all, so the queue has no such item.
      EXPECT_FALSE(h.q().get_item("clip-1.0"));
    }
  }
}

TEST(HubTasks, UnregisteredTaskFailsTheItemWithAClearError) {
  LogCapture log;
  Hub h;
  auto& hub = h.make();
  // The six task names exist from the start, yet none has an operation until one is registered.
  auto names = hub.queue_task_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"group_questions", "index_text", "index_video", "speaker_detection",
                                             "transcribe", "translate"}));
  EXPECT_FALSE(hub.is_queue_task_registered("transcribe"));
  // The plan for "translate" is known even though it is unregistered; its first step is named
  // whisper_transcribe.
  EXPECT_EQ((*hub.get_queue_task("translate"))[0].name, "whisper_transcribe");

  // An item for a known but unregistered task is accepted by add_to_queue and fails only when a
  // worker picks it up.
  Json item = vantrel::test::work_item("clip", "cpu", "index_text");
  item["on_stop_action_name"] = "stopped";
  int stops = 0;
  // The item's on_stop_action_name is announced when it fails, so this observer runs once.
  hub.attach_observer("stopped", [&] { ++stops; });
  auto id = h.q().add_to_queue(item);
  ASSERT_TRUE(id);
  ASSERT_TRUE(wait_until([&] { return h.q().get_status(*id) == std::optional<std::string>("failed"); }));
  EXPECT_TRUE(wait_until([&] { return log.contains("No operation is registered for task index_text"); }));
  EXPECT_TRUE(wait_until([&] { return stops == 1; }));

  // Registering after construction takes effect for items added later.
  hub.register_queue_task("index_text", QueueTask{"index_text", [&hub](const Json& a) {
                                                    hub.processing_queue().update_status(
                                                        a["queue_id"].get<std::string>(), "done");
                                                    return Json();
                                                  }});
  EXPECT_TRUE(hub.is_queue_task_registered("index_text"));
  auto second = h.q().add_to_queue(vantrel::test::work_item("clip", "cpu", "index_text"));
  EXPECT_TRUE(wait_until([&] { return h.q().get_status(*second) == std::optional<std::string>("done"); }));
  // A task name outside the known six is refused at add time, so no id is returned.
  EXPECT_FALSE(h.q().add_to_queue(vantrel::test::work_item("clip", "cpu", "make_coffee")));
}

TEST(HubMedia, ValidMediaFiles) {
  // Only the last extension counts, without regard to case: mov, mp4, mp3, wav, aif and aiff.
  // "mov" has no extension, "/a/.mov" is a name with no extension, and a trailing slash leaves an
  // empty file name.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"/a/clip.mov", true},  {"/a/clip.MOV", true},   {"clip.Mp4", true},     {"song.mp3", true},
      {"take.wav", true},     {"take.aif", true},      {"take.AIFF", true},    {"clip.avi", false},
      {"clip.mkv", false},    {"notes.txt", false},    {"clip.mp4.txt", false}, {"mov", false},
      {"/a/.mov", false},     {"/a/b.wav/", false},    {"", false},
  };
  for (const auto& [path, valid] : rows) EXPECT_EQ(ToolkitOps::is_valid_media_file(path), valid) << path;
}

TEST(HubMedia, FolderWalksAndTheFileLimit) {
  LogCapture log;
  Hub h;
  // A stored limit of 30 applies to recursive walks; the walk stops once 31 files of any kind have
  // been seen.
  h.app->save_config("ingest_file_limit", Json(30));
  auto& hub = h.make();
  // A file path instead of a folder returns nothing and logs a warning.
  EXPECT_FALSE(hub.get_all_valid_media_paths_in_dir(h.touch("plain.wav")));
  EXPECT_TRUE(log.contains("WARNING: The source file path is not a directory. Aborting."));

  h.touch("media/a.wav");
  h.touch("media/b.txt");
  h.touch("media/c.MOV");
  h.touch("media/sub/d.mp3");
  // Without recursion only media files directly in the folder are listed; sub/d.mp3 is left out,
  // as is b.txt.
  auto own = hub.get_all_valid_media_paths_in_dir((h.home / "media").string(), false);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (std::vector<std::string>{(h.home / "media/a.wav").string(), (h.home / "media/c.MOV").string()}));
  auto all = hub.get_all_valid_media_paths_in_dir((h.home / "media").string(), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  // 100 files, half of them media: the walk stops after 31 files of any kind.
  for (int i = 0; i < 100; ++i) h.touch("big/f" + std::to_string(1000 + i) + (i % 2 ? ".txt" : ".wav"));
  auto limited = hub.get_all_valid_media_paths_in_dir((h.home / "big").string(), true);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 16u);
  EXPECT_TRUE(log.contains("WARNING: Going over the ingest files limit. Stopping at 31 files."));
  // Not recursive: no limit.
  EXPECT_EQ(hub.get_all_valid_media_paths_in_dir((h.home / "big").string(), false)->size(), 50u);
}

TEST(HubIngest, WhatEachFileGets) {
  LogCapture log;
  Hub h;
  h.register_done_tasks();
  h.audio_files = {"interview.wav", "both.mp4"};
  h.video_files = {"silent.mov", "both.mp4"};
  auto& hub = h.make();
  std::string interview = h.touch("interview.wav");
  std::string silent = h.touch("silent.mov");
  std::string both = h.touch("both.mp4");
  std::string broken = h.touch("broken.mov");
  // transcription_task picks the task and model_name is copied onto the items; the settings
  // default to speaker detection on.
  auto transcription =
      TranscriptionSettings::from_json({{"transcription_task", "transcribe"}, {"model_name", "tiny"}});
  Json video = {{"indexing_options", {{"patch_divider", 2}}}};

  // Audio without video gives the transcription item and its speaker detection follow-up, with no
  // video index.
  auto audio_only = hub.add_media_to_queue({interview}, std::nullopt, transcription, video);
  ASSERT_TRUE(audio_only);
  ASSERT_EQ(audio_only->size(), 2u);
  Json main = h.item((*audio_only)[0]);
  EXPECT_EQ(main["name"], "Transcription of interview.wav");
  EXPECT_EQ(main["model_name"], "tiny");
  EXPECT_EQ(main["source_file_path"], interview);
  // transcription_task is used to choose the task and is not stored on the item.
  EXPECT_FALSE(main.contains("transcription_task"));
  EXPECT_FALSE(main.contains("video_indexing_queue_ids"));
  EXPECT_TRUE(log.contains("DEBUG: File " + interview + " has a valid audio stream."));
  EXPECT_TRUE(log.contains("DEBUG: File " + interview + " does not have a valid video stream."));

  // Video without audio gives a single index item, which takes its indexing_options from the video
  // settings and gets an empty detection_options object.
  auto video_only = hub.add_media_to_queue({silent}, std::nullopt, transcription, video);
  ASSERT_TRUE(video_only);
  ASSERT_EQ(video_only->size(), 1u);
  Json index = h.item((*video_only)[0]);
  EXPECT_EQ(index["name"], "Video index of silent.mov");
  EXPECT_EQ(index["item_type"], "index_video");
  EXPECT_EQ(index["indexing_options"], Json({{"patch_divider", 2}}));
  EXPECT_EQ(index["detection_options"], Json::object());

  // A file with neither stream yields no items, so the call returns nothing and logs why.
  EXPECT_FALSE(hub.add_media_to_queue({broken}, std::nullopt, transcription, video));
  EXPECT_TRUE(log.contains("DEBUG: Skipping video indexing for file " + broken +
                           " - no video streams found or codec unknown."));

  auto linked = hub.add_media_to_queue({both}, std::nullopt, transcription, video);
  ASSERT_TRUE(linked);
  // With both streams the two transcription items come first and the index item last, and both
  // transcription items carry the index item's id in video_indexing_queue_ids.
  ASSERT_EQ(linked->size(), 3u);
  Json index_ids = Json::array({(*linked)[2]});
  EXPECT_EQ(h.item((*linked)[0])["video_indexing_queue_ids"], index_ids);
  EXPECT_EQ(h.item((*linked)[1])["video_indexing_queue_ids"], index_ids);
  EXPECT_EQ(h.item((*linked)[2])["name"], "Video index of both.mp4");

  // No transcription settings: video only; no video settings: audio only.
  EXPECT_EQ(hub.add_media_to_queue({both}, std::nullopt, std::nullopt, video)->size(), 1u);
  EXPECT_EQ(hub.add_media_to_queue({both}, std::nullopt, transcription, std::nullopt)->size(), 2u);
}

// With the stored defaults (speaker detection on, video indexing asked for),
// only tasks that have an operation are queued; the others are named in the log.
TEST(HubIngest, OnlyTasksWithAnOperationAreQueued) {
  LogCapture log;
  Hub h;
  h.options.register_queue_tasks = [](ToolkitOps& ops) {
    // Only transcribe has an operation here, so every other step the settings ask for is dropped
    // and logged.
    ops.register_queue_task("transcribe", QueueTask{"whisper_transcribe", [](const Json&) { return Json(); }});
  };
  h.audio_files = {"both.mp4"};
  h.video_files = {"both.mp4"};
  auto& hub = h.make();
  std::string both = h.touch("both.mp4");
  auto transcription =
      TranscriptionSettings::from_json({{"transcription_task", "transcribe"}, {"transcription_group_questions", true}});
  auto ids = hub.add_media_to_queue({both}, std::nullopt, transcription, Json::object());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(h.item((*ids)[0])["tasks"], Json::array({"transcribe"}));
  // Speaker detection, group questions and video indexing are each named in a "Not queueing" line.
  for (const char* task : {"speaker_detection", "group_questions", "index_video"})
    EXPECT_TRUE(log.contains(std::string("Not queueing ") + task)) << task;
  // The direct builders also refuse when their task has no operation and return nothing.
  EXPECT_FALSE(hub.add_speaker_detection_to_queue("S", "/t/a.transcription.json", Json::array(), "cpu", 0.4));
  EXPECT_FALSE(hub.add_index_text_to_queue("Index", {"/t/b.txt"}));
}

TEST(HubIngest, PathsThatAreSkippedOrRefused) {
  LogCapture log;
  Hub h;
  h.register_done_tasks();
  h.audio_files = {"a.wav"};
  auto& hub = h.make();
  std::string a = h.touch("a.wav");
  std::string notes = h.touch("notes.txt");
  // Speaker detection is off, so each valid file gives exactly one item.
  auto settings = TranscriptionSettings::from_json({{"transcription_speaker_detection", false}});

  // generate_queue_id reserves an item up front; when ingest adds nothing, that reserved item is
  // marked failed.
  std::string reserved = h.q().generate_queue_id("x");
  EXPECT_FALSE(hub.add_media_to_queue({}, reserved, settings));
  EXPECT_TRUE(log.contains("WARNING: No source file path was passed for ingest. Aborting."));
  EXPECT_EQ(h.q().get_status(reserved), "failed");

  std::string missing = (h.home / "missing.wav").string();
  std::string reserved2 = h.q().generate_queue_id("y");
  // A missing path is warned about and a non-media file is skipped; with nothing left, the
  // reserved id fails too.
  EXPECT_FALSE(hub.add_media_to_queue({missing, notes}, reserved2, settings));
  EXPECT_TRUE(log.contains("WARNING: Source file path does not exist: " + missing));
  EXPECT_TRUE(log.contains("DEBUG: Skipping file path - not a valid media file: " + notes));
  EXPECT_EQ(h.q().get_status(reserved2), "failed");

  // The bad paths are still skipped, but the one valid file makes the call succeed.
  auto ok = hub.add_media_to_queue({missing, notes, a}, std::nullopt, settings);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
}

// Each of two files gives a transcription and a detection item, 4 ids in all. Only the first item
// takes the reserved id, and the queue ends with exactly 4 items, so the reserved id was used and
// not added twice.
TEST(HubIngest, PreRegisteredIdGoesToTheFirstItemOnly) {
  Hub h;
  h.register_done_tasks();
  h.audio_files = {"one.wav", "two.wav"};
  auto& hub = h.make();
  std::vector<std::string> files = {h.touch("one.wav"), h.touch("two.wav")};
  std::string reserved = h.q().generate_queue_id("one.wav");
  auto ids = hub.add_media_to_queue(files, reserved, TranscriptionSettings{});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ((*ids)[0], reserved);
  EXPECT_EQ(h.item(reserved)["name"], "Transcription of one.wav");
  std::set<std::string> distinct(ids->begin(), ids->end());
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(h.q().get_all_queue_items().size(), 4u);
}

TEST(HubIngest, RealFileProbes) {
  Hub h;
  h.register_done_tasks();
  // Empty probe functions make the hub examine the real file instead of the name sets.
  h.options.media_probe = {};
  auto& hub = h.make();
  std::string speech = (vantrel::test::shared_dir() / "media" / "jfk.wav").string();
  // Video settings are passed, yet the speech file yields only audio items, so the probe found no
  // video stream.
  auto ids = hub.add_media_to_queue({speech}, std::nullopt, TranscriptionSettings{}, Json::object());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(h.item((*ids)[0])["name"], "Transcription of jfk.wav");
  EXPECT_EQ(h.item((*ids)[1])["name"], "Transcription of jfk.wav (Speaker Detection)");
}

TEST(HubTranscription, TranscribeAndTranslateMakeFourItemsInOrder) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> runs;
  Hub h;
  // The tasks run on worker threads, so each run is recorded under the mutex.
  h.options.register_queue_tasks = [&mutex, &runs](ToolkitOps& ops) {
    ToolkitOps* hub = &ops;
    auto record = [&mutex, &runs](const std::string& task, const Json& a) {
      std::lock_guard lock(mutex);
      runs.emplace_back(task, a);
    };
    auto transcribe = [hub, record](const std::string& task) {
      return QueueTask{"whisper_transcribe", [hub, record, task](const Json& a) {
                         record(task, a);
                         std::string id = a["queue_id"].get<std::string>();
                         // Each transcription writes an output path named after its task into its
                         // item before reporting done; the detection runs below must see that
                         // path.
                         hub->processing_queue().update_queue_item(
                             id, {{"transcription_file_path", "/out/" + a["task"].get<std::string>() + ".json"}});
                         hub->processing_queue().update_status(id, "done");
                         return Json();
                       }};
    };
    ops.register_queue_task("transcribe", transcribe("transcribe"));
    ops.register_queue_task("translate", transcribe("translate"));
    ops.register_queue_task("speaker_detection", QueueTask{"speaker_detection", [hub, record](const Json& a) {
                                                             record("speaker_detection", a);
                                                             hub->processing_queue().update_status(
                                                                 a["queue_id"].get<std::string>(), "done");
                                                             return Json();
                                                           }});
  };
  auto& hub = h.make();
  std::string reserved = h.q().generate_queue_id("clip.wav");
  // The device is cpu and group questions are off, so only the two transcriptions and their
  // detections are made.
  Json settings = {{"name", "clip.wav"}, {"device", "cpu"}, {"transcription_group_questions", false},
                   {"whisper_options", {{"language", "en"}}}};
  // "transcribe+translate" asks for both tasks; the reserved id goes to the first item.
  auto ids = hub.add_transcription_to_queue("transcribe+translate", "/media/clip.wav", reserved,
                                            TranscriptionSettings::from_json(settings));
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ((*ids)[0], reserved);

  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"Transcription of clip.wav", "transcribe", "transcribe"},
      {"Transcription of clip.wav (Speaker Detection)", "speaker_detection", "transcribe"},
      {"Translation of clip.wav", "translate", "translate"},
      {"Translation of clip.wav (Speaker Detection)", "speaker_detection", "translate"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    Json item = h.item((*ids)[i]);
    const auto& [name, task_name, task] = expected[i];
    EXPECT_EQ(item["name"], name);
    EXPECT_EQ(item["tasks"], Json::array({task_name}));
    EXPECT_EQ(item["task"], task);
    EXPECT_EQ(item["item_type"], "transcription");
    EXPECT_EQ(item["source_file_path"], "/media/clip.wav");
    EXPECT_EQ(item["device"], "cpu");
    EXPECT_EQ(item["whisper_options"]["language"], "en");
  }
  // Each detection depends on its own transcription, and the translation depends on nothing, so it
  // may start without waiting for the first pair.
  EXPECT_EQ(h.item((*ids)[1])["dependencies"], Json::array({(*ids)[0]}));
  EXPECT_EQ(h.item((*ids)[3])["dependencies"], Json::array({(*ids)[2]}));
  EXPECT_FALSE(h.item((*ids)[2]).contains("dependencies"));

  // One device: each item after the other, each detection with its own transcription.
  for (const auto& id : *ids)
    ASSERT_TRUE(wait_until([&] { return h.q().get_status(id) == std::optional<std::string>("done"); }));
  // The lock is taken before reading runs, since the worker appends to it under the same mutex.
  std::lock_guard lock(mutex);
  ASSERT_EQ(runs.size(), 4u);
  const std::vector<std::string> order = {"transcribe", "speaker_detection", "translate", "speaker_detection"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(runs[i].first, order[i]);
    // With a single device the items run in queue order, so run i belongs to id i.
    EXPECT_EQ(runs[i].second["queue_id"], (*ids)[i]);
  }
  // The detection's arguments carry the path its transcription wrote, so each detection works on
  // its own source's output.
  EXPECT_EQ(runs[1].second["transcription_file_path"], "/out/transcribe.json");
  EXPECT_EQ(runs[3].second["transcription_file_path"], "/out/translate.json");
}

TEST(HubTranscription, TasksAndFollowUps) {
  struct Row {
    std::optional<std::string> task;
    Json settings;
    std::vector<std::string> names;
  };
  // No task or an unknown one such as "bogus" falls back to transcribe; group questions add a
  // third item; a "name" setting replaces the file name in item names.
  const std::vector<Row> rows = {
      {std::nullopt, Json::object(), {"Transcription of a.wav", "Transcription of a.wav (Speaker Detection)"}},
      {"bogus", {{"transcription_speaker_detection", false}}, {"Transcription of a.wav"}},
      {"translate", {{"transcription_speaker_detection", false}}, {"Translation of a.wav"}},
      {"transcribe",
       {{"transcription_group_questions", true}},
       {"Transcription of a.wav", "Transcription of a.wav (Speaker Detection)",
        "Transcription of a.wav (Group Questions)"}},
      {"transcribe",
       {{"transcription_group_questions", true}, {"transcription_speaker_detection", false}, {"name", "Take 1"}},
       {"Transcription of Take 1", "Transcription of Take 1 (Group Questions)"}},
  };
  for (const auto& row : rows) {
    Hub h;
    h.register_done_tasks();
    auto& hub = h.make();
    auto ids = hub.add_transcription_to_queue(row.task, "/media/a.wav", std::nullopt,
                                              TranscriptionSettings::from_json(row.settings));
    ASSERT_TRUE(ids);
    std::vector<std::string> names;
    for (const auto& id : *ids) names.push_back(h.item(id)["name"]);
    EXPECT_EQ(names, row.names) << row.task.value_or("<none>");
    if (ids->size() > 1) {
      // Follow-ups depend on the first item and share its task; only the last one is checked here.
      EXPECT_EQ(h.item(ids->back())["dependencies"], Json::array({ids->front()}));
      EXPECT_EQ(h.item(ids->back())["task"], h.item(ids->front())["task"]);
    }
  }

  LogCapture log;
  Hub h;
  auto& hub = h.make();
  std::string reserved = h.q().generate_queue_id("r");
  // Without an audio path the call returns nothing, logs a warning and fails the reserved item.
  EXPECT_FALSE(hub.add_transcription_to_queue("transcribe", std::nullopt, reserved, TranscriptionSettings{}));
  EXPECT_TRUE(log.contains("WARNING: No audio file path was passed for transcription. Aborting."));
  EXPECT_EQ(h.q().get_status(reserved), "failed");
}

// A job's context reaches its own item and nothing else; without a queue id
// it reaches no item at all.
TEST(HubJobContext, ReportsReachTheItem) {
  Hub h;
  std::vector<std::string> shown;
  h.options.notify_user = [&shown](ToolkitOps&, const std::string& title, const std::string&) {
    shown.push_back(title);
  };
  auto& hub = h.make();
  // A reserved item never starts, so only the context changes it.
  const std::string id = h.q().generate_queue_id("a.wav");
  // The context reads its settings from the item, so model_name and pre_detect_speech come from
  // these fields.
  h.q().update_queue_item(id, {{"model_name", "tiny"}, {"pre_detect_speech", true}});
  const std::string other = h.q().generate_queue_id("b.wav");
  auto context = hub.job_context(h.item(id));
  // A context with an empty id is tied to no item; its calls change nothing in the queue.
  auto detached = hub.job_context("", vantrel::TranscriptionSettings{});

  EXPECT_EQ(context->settings().model_name, "tiny");
  EXPECT_TRUE(context->settings().pre_detect_speech);
  for (auto* c : {context.get(), detached.get()}) {
    c->set_status("transcribing");
    c->set_progress(40);
    c->add_output("Hello");
  }
  EXPECT_EQ(h.q().get_status(id), "transcribing");
  EXPECT_EQ(context->progress(), 40);
  EXPECT_NE(h.item(id)["output"].dump().find("Hello"), std::string::npos);
  context->set_progress(std::nullopt);
  // Clearing progress stores an empty string on the item, while the context itself reports no
  // progress.
  EXPECT_EQ(h.item(id)["progress"], Json(""));
  EXPECT_EQ(context->progress(), std::nullopt);
  // The other reserved item stays pending and gets no output, so a context touches only its own
  // item.
  EXPECT_EQ(h.q().get_status(other), "pending");
  EXPECT_FALSE(h.item(other).contains("output"));
  EXPECT_EQ(detached->progress(), std::nullopt);

  EXPECT_FALSE(context->cancel_requested());
  h.q().set_to_canceled(id);
  // Cancelling the item through the queue is seen through the context's cancel_requested.
  EXPECT_TRUE(context->cancel_requested());
  EXPECT_FALSE(detached->cancel_requested());
  EXPECT_FALSE(detached->cancelled());

  // Notifications need an interface; without one the job logs instead.
  EXPECT_FALSE(context->notify("Finished Transcription", "done"));
  // attach_interface returns a token that detach_interface later takes to remove it.
  const auto token = hub.attach_interface([](const std::string&, const std::string&) {});
  EXPECT_TRUE(context->notify("Finished Transcription", "done"));
  hub.detach_interface(token);
  EXPECT_FALSE(detached->notify("Starting Transcription", "a.wav"));
  // Only the call made while the interface was attached reached notify_user; the detached
  // context's call did not.
  EXPECT_EQ(shown, std::vector<std::string>{"Finished Transcription"});

  // A stored setting wins over the default passed in, so "medium" is returned and not "x".
  EXPECT_EQ(context->app_setting("whisper_model_name", Json("x")), Json("medium"));
}

// The hub, not the job, links a finished transcription and hands its path on.
TEST(HubJobContext, AFinishedTranscriptionIsLinkedAndHandedOn) {
  Hub h;
  auto& hub = h.make();
  const std::string video = h.q().generate_queue_id("video");
  const std::string id = h.q().generate_queue_id("a.wav");
  h.q().update_queue_item(id, {{"video_indexing_queue_ids", Json::array({video})}});
  auto context = hub.job_context(h.item(id));
  // The result holds the transcription path, a timeline name and a project name, in that order.
  context->set_result({"/t/a.transcription.json", "Edit 3", "Feature"});
  EXPECT_EQ(h.item(id)["transcription_file_path"], "/t/a.transcription.json");
  // The path is appended to every video index item listed in video_indexing_queue_ids, and to the
  // timeline's transcription_files under the project.
  EXPECT_EQ(h.item(video)["transcription_file_paths"], Json::array({"/t/a.transcription.json"}));
  EXPECT_EQ(h.app->get_timeline_setting("Feature", "Edit 3", "transcription_files"),
            Json::array({"/t/a.transcription.json"}));

  // Without a project nothing is linked.
  auto unlinked = hub.job_context(h.item(id));
  unlinked->set_result({"/t/b.transcription.json", "Edit 4", std::nullopt});
  // Without a project no timeline setting is written, but the item's path is still replaced by the
  // new one.
  EXPECT_FALSE(h.app->get_timeline_setting("", "Edit 4", "transcription_files"));
  EXPECT_EQ(h.item(id)["transcription_file_path"], "/t/b.transcription.json");
}

TEST(HubBuilders, ItemFieldsOfTheOtherBuilders) {
  LogCapture log;
  Hub h;
  h.options.cuda_available = [] { return true; };
  h.register_done_tasks();
  auto& hub = h.make();

  Json intervals = Json::array({Json::array({0, 10}), Json::array({20, 30})});
  // The device passed in is used even though the hub would choose cuda.
  auto detection = hub.add_speaker_detection_to_queue("Speakers", "/t/a.transcription.json", intervals, "cpu", 0.4);
  ASSERT_TRUE(detection);
  Json d = h.item(*detection);
  EXPECT_EQ(d["tasks"], Json::array({"speaker_detection"}));
  EXPECT_EQ(d["item_type"], "transcription");
  EXPECT_EQ(d["device"], "cpu");
  EXPECT_EQ(d["source_file_path"], "/t/a.transcription.json");
  EXPECT_EQ(d["transcription_file_path"], "/t/a.transcription.json");
  EXPECT_EQ(d["time_intervals"], intervals);
  EXPECT_EQ(d["transcription_speaker_detection_threshold"], 0.4);
  // The intervals appear in the log as compact JSON after the name.
  EXPECT_TRUE(log.contains("DEBUG: Adding speaker detection to queue: Speakers ([[0,10],[20,30]])"));

  auto grouping = hub.add_group_questions_to_queue("Questions", "/t/a.transcription.json", "Interview");
  ASSERT_TRUE(grouping);
  Json g = h.item(*grouping);
  EXPECT_EQ(g["tasks"], Json::array({"group_questions"}));
  // Group questions take the hub's chosen device, which is cuda here because CUDA is available and
  // nothing else is stored.
  EXPECT_EQ(g["device"], "cuda");
  EXPECT_EQ(g["group_name"], "Interview");
  EXPECT_TRUE(log.contains("DEBUG: Adding group questions to queue: Questions"));

  // Duplicate paths are dropped, so the three paths become two.
  auto indexing = hub.add_index_text_to_queue("Index", {"/t/b.txt", "/t/a.transcription.json", "/t/b.txt"});
  ASSERT_TRUE(indexing);
  Json t = h.item(*indexing);
  EXPECT_EQ(t["tasks"], Json::array({"index_text"}));
  EXPECT_EQ(t["item_type"], "search");
  EXPECT_EQ(t["task_data"], true);
  EXPECT_EQ(t["use_analyzer"], false);
  // The stop action name ends in the MD5 of the remaining paths in sorted order joined with "__",
  // so the same set of files gives the same action name whatever order it is passed in.
  EXPECT_EQ(t["on_stop_action_name"],
            "update_fail_indexing_search_file_path_" + vantrel::md5_hex("/t/a.transcription.json__/t/b.txt"));

  // Options not passed default to an empty object; the transcription path and detection options
  // are copied onto the item.
  auto video = hub.add_index_video_to_queue("/v/clip.mov", {{"transcription_file_path", "/v/clip.json"},
                                                            {"detection_options", {{"jump_every_frames", 5}}}});
  ASSERT_TRUE(video);
  Json v = h.item(*video);
  EXPECT_EQ(v["name"], "Video index of clip.mov");
  EXPECT_EQ(v["source_file_path"], "/v/clip.mov");
  EXPECT_EQ(v["video_file_path"], "/v/clip.mov");
  EXPECT_EQ(v["transcription_file_path"], "/v/clip.json");
  EXPECT_EQ(v["indexing_options"], Json::object());
  EXPECT_EQ(v["detection_options"], Json({{"jump_every_frames", 5}}));
  EXPECT_EQ(v["task_data"], true);
  std::string reserved = h.q().generate_queue_id("v");
  // A queue_id in the options makes the builder fill that reserved item and return its id.
  EXPECT_EQ(hub.add_index_video_to_queue("/v/other.mov", {{"queue_id", reserved}}), reserved);
}

TEST(HubBuilders, TextIndexingAsksTheSearchItem) {
  Hub h;
  // When this hook is set, the search id in the stop action name and the use_analyzer flag come
  // from it; here two paths give "id2".
  h.options.text_search_info = [](const std::vector<std::string>& paths) {
    return ToolkitOps::TextSearchInfo{"id" + std::to_string(paths.size()), true};
  };
  h.register_done_tasks();
  auto& hub = h.make();
  auto id = hub.add_index_text_to_queue("Index", {"/a", "/b"});
  EXPECT_EQ(h.item(*id)["on_stop_action_name"], "update_fail_indexing_search_file_path_id2");
  EXPECT_EQ(h.item(*id)["use_analyzer"], true);
}

TEST(HubBuilders, ProgressAndHandedOverTranscriptions) {
  Hub h;
  auto& hub = h.make();
  // The false second argument is passed on to add_to_queue; the item is in the queue whether or
  // not it runs.
  std::string id = *h.q().add_to_queue(vantrel::test::work_item("v", "cpu", "index_video"), false);
  // An item with no progress reads as the string "0".
  EXPECT_EQ(hub.transcription_progress(id), Json("0"));
  std::string before = vantrel::test::read_file(hub.QUEUE_FILE_PATH);
  EXPECT_EQ(hub.transcription_progress(id, Json(55)), Json(55));
  EXPECT_EQ(hub.transcription_progress(id), Json(55));
  // Setting progress leaves the queue file unchanged, so progress is kept in memory only.
  EXPECT_EQ(vantrel::test::read_file(hub.QUEUE_FILE_PATH), before);
  // An unknown id gives no value.
  EXPECT_FALSE(hub.transcription_progress("unknown"));

  EXPECT_TRUE(hub.add_transcription_file_path_to_queue_item(id, "/t/one.json"));
  EXPECT_TRUE(hub.add_transcription_file_path_to_queue_item(id, "/t/two.json"));
  // Paths are appended in call order, and the list is saved to the queue file, as the read back
  // from disk shows.
  EXPECT_EQ(h.item(id)["transcription_file_paths"], Json::array({"/t/one.json", "/t/two.json"}));
  EXPECT_EQ(vantrel::read_json_file(hub.QUEUE_FILE_PATH)->at(0)["transcription_file_paths"].size(), 2u);
  // An empty id, an empty path or an unknown id each make the call return false.
  EXPECT_FALSE(hub.add_transcription_file_path_to_queue_item("", "/t/x.json"));
  EXPECT_FALSE(hub.add_transcription_file_path_to_queue_item(id, ""));
  EXPECT_FALSE(hub.add_transcription_file_path_to_queue_item("unknown", "/t/x.json"));
}
