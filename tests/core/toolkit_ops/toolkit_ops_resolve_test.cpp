/*
 * Drives the Resolve side of the ToolkitOps hub against a scripted NleHost. Each fixture test
 * starts the hub with zero poll delays, lets the polling loop use up a list of snapshots until the
 * host reports its module gone, and then checks the events raised, the global NLE state, logged
 * messages and stored project settings. Further tests cover linking transcription files to
 * timelines, converting between seconds and timeline timecode, moving the playhead, disabling the
 * connection, and a timeline render handed to a separate program whose arguments are captured in a
 * file. NLE state is global, so the fixture clears it before and after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/toolkit_ops/monitor.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "app_fixture.h"
#include "log_capture.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// A host that answers the polls from a script of snapshots and then reports
// its module gone, which ends the polling loop.
class ScriptedHost : public NleHost {
 public:
  explicit ScriptedHost(std::vector<Json> script) : script_(script.begin(), script.end()) {}
  // The module counts as present while any snapshot remains unread. Once the last one is popped,
  // the next check ends the polling loop.
  bool api_module_available() const override {
    std::lock_guard lock(mutex_);
    return !script_.empty();
  }
  // Each poll pops the next snapshot and keeps it as current_. Once the script is empty, the last
  // snapshot is returned again.
  std::optional<Json> get_resolve_data(bool) override {
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      current_ = script_.front();
      script_.pop_front();
    }
    return current_;
  }
  // Records the requested playhead timecode and answers with the current snapshot unchanged.
  std::optional<Json> set_resolve_tc(const std::string& tc) override {
    std::lock_guard lock(mutex_);
    moves_.push_back(tc);
    return current_;
  }
  bool copy_markers(const std::string&, const std::string&, const std::string&, const std::string&, bool) override {
    return false;
  }
  std::optional<Json> render_markers(const RenderMarkersOptions&) override { return std::nullopt; }
  std::optional<std::vector<std::string>> import_media(const std::string&) override { return std::nullopt; }
  // Records each request and returns whatever set_jobs last stored, which starts as an empty
  // array.
  std::optional<Json> render_timeline(const RenderTimelineOptions& o) override {
    std::lock_guard lock(mutex_);
    timeline_renders_.push_back(o);
    return jobs_;
  }
  // Every requested job id is reported back as rendered.
  std::optional<std::vector<std::string>> render_jobs(const std::vector<std::string>& ids, bool,
                                                      const Json& data) override {
    std::lock_guard lock(mutex_);
    job_renders_.push_back({ids, data});
    return ids;
  }
  void set_jobs(const Json& jobs) {
    std::lock_guard lock(mutex_);
    jobs_ = jobs;
  }
  std::vector<RenderTimelineOptions> timeline_renders() const {
    std::lock_guard lock(mutex_);
    return timeline_renders_;
  }
  std::vector<std::string> moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
  }

 private:
  // Both the polling thread and the test thread call into the host, so every member is read and
  // written under this lock.
  mutable std::mutex mutex_;
  std::deque<Json> script_;
  Json current_ = Json::object();
  std::vector<std::string> moves_;
  Json jobs_ = Json::array();
  std::vector<RenderTimelineOptions> timeline_renders_;
  std::vector<std::pair<std::vector<std::string>, Json>> job_renders_;
};

// One poll result. The defaults give one blue marker at "24", a start of 01:00:00:00, a playhead
// at 01:00:02:00 and the rate "24".
Json snapshot(const std::string& timeline = "Main Edit", const Json& markers = {{"24", {{"color", "Blue"}}}}) {
  return {{"resolve", true},
          {"currentProject", "Documentary"},
          {"renderPresets", Json::array()},
          {"currentBin", "Interviews"},
          {"currentTimeline", {{"name", timeline}, {"markers", markers}, {"startTC", "01:00:00:00"}, {"uid", "u1"}}},
          {"currentTC", "01:00:02:00"},
          {"currentTimelineFPS", "24"}};
}

// Every event name the fixture observes, in the order the first poll is expected to raise them.
const std::vector<std::string> kEvents = {"resolve_changed", "project_changed",  "timeline_changed",
                                          "timeline_markers_changed", "bin_changed", "tc_changed",
                                          "fps_changed", "start_tc_changed"};

class HubResolveTest : public ::testing::Test {
 protected:
  // NLE state outlives a single test, so it is cleared before each one.
  void SetUp() override { NLE::clear(); }
  void TearDown() override {
    // The hub is destroyed before the state is cleared, so no poll can write into the cleared
    // state.
    hub.reset();
    NLE::clear();
  }
  // A hub whose polls get these snapshots; each event is recorded with the
  // project and timeline stored when it was raised.
  void start(std::vector<Json> script) {
    host = std::make_shared<ScriptedHost>(std::move(script));
    // Without the connection at first: it is enabled below, once the recorder listens.
    ToolkitOps::Options options = test::quick_hub_options(nullptr);
    // All five poll delays are zero, so the loop runs through the whole script without sleeping.
    options.resolve_poll_timing = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                   std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                   std::chrono::milliseconds(0)};
    options.make_resolve_api = [this]() -> std::shared_ptr<NleHost> { return host; };
    options.program_path = program_path;
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), options);
    for (const auto& event : kEvents)
      hub->attach_observer(event, [this, event] {
        const NleState s = NLE::state();
        std::lock_guard lock(mutex);
        events.push_back({event, s.current_project.value_or("-"),
                          s.current_timeline ? s.current_timeline->value("name", "?") : "-"});
      });
    // Polling starts here, and the test blocks until the loop clears polling_resolve.
    hub->resolve_enable();
    wait_for_loop();
  }
  void wait_for_loop() {
    // The wait lasts at most 5000 one-millisecond sleeps, about five seconds, before the assertion
    // fails.
    for (int i = 0; i < 5000 && hub->polling_resolve; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(hub->polling_resolve);
  }
  struct Event {
    std::string name, project, timeline;
    bool operator==(const Event&) const = default;
  };
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  LogCapture log;
  test::AppFixture fixture;
  std::shared_ptr<ScriptedHost> host;
  std::unique_ptr<ToolkitOps> hub;
  std::mutex mutex;
  std::vector<Event> events;
  std::string program_path;
};

TEST_F(HubResolveTest, FirstPollRaisesEveryEventAndQuittingClearsTheState) {
  const Json more_markers = snapshot("Main Edit", {{"24", {{"color", "Blue"}}}, {"96", {{"color", "Red"}}}});
  // The first snapshot raises all eight events, the second only adds a marker, and the empty third
  // object reads as the host quitting.
  start({snapshot(), more_markers, Json::object()});
  const std::vector<Event> expected = {
      {"resolve_changed", "-", "-"},
      {"project_changed", "Documentary", "-"},
      {"timeline_changed", "Documentary", "Main Edit"},
      {"timeline_markers_changed", "Documentary", "Main Edit"},
      {"bin_changed", "Documentary", "Main Edit"},
      {"tc_changed", "Documentary", "Main Edit"},
      {"fps_changed", "Documentary", "Main Edit"},
      {"start_tc_changed", "Documentary", "Main Edit"},
      {"timeline_markers_changed", "Documentary", "Main Edit"},
      // The host quit: the old project and timeline are still stored while these run.
      {"resolve_changed", "Documentary", "Main Edit"},
      {"project_changed", "Documentary", "Main Edit"},
      {"timeline_changed", "Documentary", "Main Edit"},
  };
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, expected);
  }
  const NleState s = NLE::state();
  EXPECT_FALSE(s.resolve);
  // After the quit, every optional field of the state is empty.
  EXPECT_FALSE(s.current_project || s.current_timeline || s.current_tc || s.current_timeline_fps ||
               s.current_start_tc || s.current_timeline_markers);
  EXPECT_EQ(s.resolve_error, 1);
  EXPECT_TRUE(log.contains("WARNING: Resolve is not open or reachable. Retrying every few seconds."));
  // The markers went to the project's settings with the rate and start.
  const Json entry = fixture.app->get_project_settings("Documentary")["timelines"]["Main Edit"];
  // The stored markers are those of the latest snapshot, not the first.
  EXPECT_EQ(entry["markers"], more_markers["currentTimeline"]["markers"]);
  EXPECT_EQ(entry["timeline_fps"], "24");
  EXPECT_EQ(entry["timeline_start_tc"], "01:00:00:00");
}

TEST_F(HubResolveTest, TimelinesAreToldApartByName) {
  Json reordered = snapshot("Main Edit", {{"48", {{"color", "Red"}}}, {"24", {{"color", "Blue"}}}});
  Json same_order = snapshot("Main Edit", {{"24", {{"color", "Blue"}}}, {"48", {{"color", "Red"}}}});
  Json moved = same_order;
  moved["currentTimeline"]["uid"] = "u2";
  // Only a marker set that differs, or a different timeline name, raises an event. A reordered
  // list of the same markers or a new uid raises nothing.
  start({snapshot(), reordered, same_order, moved, snapshot("Assembly", same_order["currentTimeline"]["markers"])});
  std::vector<std::string> got = names();
  // Drop the eight events of the first poll.
  got.erase(got.begin(), got.begin() + 8);
  // New markers on the same timeline; the same markers listed in another order
  // or another uid change nothing; another name is another timeline.
  EXPECT_EQ(got, (std::vector<std::string>{"timeline_markers_changed", "timeline_changed"}));
}

TEST_F(HubResolveTest, ClosedHostBacksOffThenGivesUp) {
  // Twenty empty snapshots: the hub never connects, so the error count climbs through the
  // escalating warnings until polling stops at 16.
  start(std::vector<Json>(20, Json::object()));
  EXPECT_TRUE(names().empty());  // never connected, so no connection event
  EXPECT_EQ(NLE::state().resolve_error, 16);
  EXPECT_TRUE(log.contains("WARNING: Resolve is not open or reachable. Retrying every few seconds."));
  EXPECT_TRUE(log.contains("WARNING: Resolve is still not reachable. Now retrying every 5 seconds or so."));
  EXPECT_TRUE(log.contains("DEBUG: Resolve is still not reachable. Throttling polling interval to 15 seconds."));
  EXPECT_TRUE(log.contains("WARNING: Resolve not reachable after 15 tries. Disabling Resolve API polling until tool restart."));
  // A loop started again ends at its first failed poll.
  hub->poll_resolve_thread();
  wait_for_loop();
  EXPECT_EQ(NLE::state().resolve_error, 17);
}

TEST_F(HubResolveTest, LinksBetweenTranscriptionsAndTimelines) {
  start({snapshot()});
  const std::string path = "/media/interview.transcription.json";
  struct Step {
    std::optional<std::string> path, timeline;
    std::optional<bool> link;
    std::optional<bool> result;
    Json files;
  };
  // A missing timeline means the current one, and a missing link flag toggles the link. Linking
  // the same path twice keeps one entry. A missing path returns no result, logs an error and
  // leaves the list unchanged.
  const std::vector<Step> steps = {
      {path, std::nullopt, std::nullopt, true, {path}},  // current timeline, toggled on
      {path, std::nullopt, std::nullopt, false, Json::array()},
      {path, "Main Edit", true, true, {path}},
      {path, "Main Edit", true, true, {path}},  // linking twice keeps one entry
      {std::nullopt, "Main Edit", true, std::nullopt, {path}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(hub->link_transcription_path_to_timeline(step.path, step.timeline, step.link), step.result);
    EXPECT_EQ(hub->get_timeline_transcription_paths("Main Edit", "Documentary"), step.files);
  }
  EXPECT_TRUE(log.contains("ERROR: No transcript path was passed. Unable to link transcript to timeline."));
  // A linked timeline answers true with its files; an unknown timeline answers no flag and an
  // empty array.
  EXPECT_EQ(hub->get_transcription_path_to_timeline_link(path, "Main Edit", "Documentary"),
            std::make_pair(std::optional<bool>(true), Json({path})));
  EXPECT_EQ(hub->get_transcription_path_to_timeline_link(path, "Other", "Documentary"),
            std::make_pair(std::optional<bool>(), Json::array()));

  // With no current timeline or project stored, linking fails and logs which value was missing.
  NLE::clear();
  EXPECT_FALSE(hub->link_transcription_path_to_timeline(path));
  EXPECT_TRUE(log.contains("ERROR: No timeline was passed. Unable to link transcript to timeline."));
  EXPECT_FALSE(hub->link_transcription_path_to_timeline(path, "Main Edit"));
  EXPECT_TRUE(log.contains("ERROR: No project name was passed. Unable to link transcript to timeline."));
}

TEST_F(HubResolveTest, TimelineTimeConversionsAndThePlayhead) {
  start({snapshot()});
  ASSERT_TRUE(NLE::is_connected());
  // 1.5 s at 24 is 36 frames, so 01:00:00:00 plus 36 frames is 01:00:01:12.
  EXPECT_EQ(hub->calculate_sec_to_resolve_timecode(1.5), "01:00:01:12");
  EXPECT_EQ(hub->calculate_sec_to_resolve_timecode(0), "01:00:00:00");
  EXPECT_EQ(hub->calculate_resolve_timecode_to_sec(), 2.0);  // the stored playhead
  EXPECT_EQ(hub->calculate_resolve_timecode_to_sec("01:00:00:00"), 0.0);
  // The start 01:00:00:00 is count 86401 at 24, so 48 more frames is 2 seconds into the timeline.
  EXPECT_EQ(hub->calculate_resolve_timecode_to_sec(std::nullopt, 86401 + 48), 2.0);
  hub->go_to_time(0);
  hub->go_to_time(1.5);
  // Each go_to_time call sends the converted timecode to the host through set_resolve_tc.
  EXPECT_EQ(host->moves(), (std::vector<std::string>{"01:00:00:00", "01:00:01:12"}));

  NLE::clear();
  // Without a connection nothing is sent, and both conversions return empty.
  hub->go_to_time(3);
  EXPECT_EQ(host->moves().size(), 2u);
  EXPECT_FALSE(hub->calculate_sec_to_resolve_timecode(1));
  EXPECT_FALSE(hub->calculate_resolve_timecode_to_sec("01:00:00:00"));
}

TEST_F(HubResolveTest, DisablingForgetsTheHost) {
  start({snapshot()});
  ASSERT_TRUE(hub->resolve_exists());
  // Disabling drops the host, clears the timeline state and ends with a resolve_changed event.
  hub->resolve_disable();
  EXPECT_FALSE(hub->resolve_exists());
  EXPECT_FALSE(hub->resolve_api());
  EXPECT_TRUE(hub->disable_resolve_api());
  EXPECT_FALSE(NLE::state().current_timeline);
  EXPECT_EQ(names().back(), "resolve_changed");
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST_F(HubResolveTest, TimelineRendersWaitedForByASecondInstance) {
  // A stand-in for the program that writes down its arguments.
  const fs::path args_file = fixture.home.path() / "args.txt";
  const fs::path program = fixture.home.path() / "vantrel-stand-in";
  // The script writes each of its arguments on its own line into args_file, so the launch command
  // can be checked.
  test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  // The program path must be set before start, because start passes it into the hub options.
  program_path = program.string();
  start({snapshot()});

  const fs::path target = fixture.home.path() / "renders";
  fs::create_directories(target);
  host->set_jobs(Json::array({Json{{"JobId", "job-7"},
                                   {"TargetDir", target.string()},
                                   {"OutputFilename", "Main 123.wav"},
                                   {"render_data", {{"job-7", {{"fps", 24}}}}}}}));
  // A stale sidecar next to the expected output is removed before monitoring starts; otherwise it
  // would end the wait at once.
  test::write_file(target / "Main 123.wav.json", "left by an earlier render");
  std::atomic<bool> done = false;
  RenderTimelineOptions o;
  o.target_dir = target.string();
  o.file_name = "Main";
  o.render_preset = "transcription_WAV";
  o.start_render = true;
  // Returns a monitor with the watched output paths. The callback runs once the output's .json
  // sidecar appears.
  auto watched = hub->start_resolve_render_and_monitor([&] { done = true; }, o);
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->second, std::vector<std::string>{(target / "Main 123.wav").string()});
  EXPECT_FALSE(fs::exists(target / "Main 123.wav.json"));
  // The job is queued, not started, and comes back with its render data.
  const auto asked = host->timeline_renders();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].return_render_job);
  EXPECT_FALSE(asked[0].start_render);

  // Wait up to five seconds for the launched script to write its arguments.
  for (int i = 0; i < 500 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(args_file), "--mode\ncli\n--output-dir\n\"" + target.string() +
                                            "\"\n--resolve-render-job\njob-7\n--resolve-render-data\n\"{\"job-7\":{\"fps\":24}}\"\n");
  EXPECT_FALSE(done);
  // Writing the sidecar is what completes the monitor and runs the callback.
  test::write_file(target / "Main 123.wav.json", "{}");
  EXPECT_TRUE(watched->first->wait(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(done);

  // Missing target_dir or file_name fails before any host call, and an empty job list is reported
  // as a failed CLI render.
  EXPECT_FALSE(hub->start_resolve_render_and_monitor([] {}, RenderTimelineOptions()));
  EXPECT_TRUE(log.contains("ERROR: Cannot start render. Missing target_dir or file_name."));
  host->set_jobs(Json::array());
  EXPECT_FALSE(hub->start_resolve_render_and_monitor([] {}, o));
  EXPECT_TRUE(log.contains("ERROR: An error occurred while trying to render timeline via CLI."));
}

}  // namespace
}  // namespace vantrel
