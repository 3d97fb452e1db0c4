/*
 * Tests the ZuvoResolve wrapper against a scripted host module in Python, loaded from
 * tests/integrations/fake_resolve through the interpreter embedded with pybind11. Each fixture
 * test makes a wrapper pointed at that folder and resets the host to a state built by host_state.
 * It then calls one wrapper method and checks the returned JSON, the host's state afterwards, the
 * recorded host calls and the captured log lines. FakeHost reaches the module under the GIL and
 * swaps state and call lists as JSON text. The lookup and interpreter-check tests build wrappers
 * directly and drop the cached module first, so each wrapper searches again.
 */
#include "integrations/zuvo_resolve.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/json_file.h"
#include "core/logger.h"
#include "log_capture.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using test::LogCapture;

// The folder that holds the scripted host module. It is the default module search path in make(),
// and it is the entry forget_module strips from sys.path.
const fs::path kFakeModuleDir = fs::path(VANTREL_SOURCE_DIR) / "tests" / "integrations" / "fake_resolve";

// The stand-in host module, reached through the interpreter the wrapper started.
struct FakeHost {
  // Imports by name, so this returns whatever sys.modules caches. It takes no GIL itself, so
  // callers must already hold it, as reset, state, calls and the argument-type test do.
  static py::module_ module() { return py::module_::import("DaVinciResolveScript"); }
  // The whole state goes over as one JSON string, so no Json value has to be converted into Python
  // objects.
  static void reset(const Json& state) {
    py::gil_scoped_acquire gil;
    module().attr("reset")(state.dump());
  }
  // Reads the host's current state back as JSON; this is how tests see what a wrapper call
  // changed.
  static Json state() {
    py::gil_scoped_acquire gil;
    return Json::parse(module().attr("state_json")().cast<std::string>());
  }
  // Every call as [object, method, arguments].
  static Json calls() {
    py::gil_scoped_acquire gil;
    return Json::parse(module().attr("calls_json")().cast<std::string>());
  }
  // Keeps only the argument lists of calls whose method matches, in call order. For example, a
  // single DeleteMarkerAtFrame(24) call gives [[24]].
  static Json calls_to(const std::string& method) {
    Json out = Json::array();
    for (const auto& c : calls())
      if (c[1] == method) out.push_back(c[2]);
    return out;
  }
  // Forgets the module so that the next wrapper looks it up again.
  static void forget_module() {
    // Without a running interpreter there is nothing cached to forget, and the GIL cannot be
    // taken.
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    py::module_ sys = py::module_::import("sys");
    // Popping with a None default does not raise when the module was never imported.
    sys.attr("modules").attr("pop")("DaVinciResolveScript", py::none());
    // sys.path is rebuilt without the module folder, so a later lookup finds the module only
    // through the paths its own options give.
    py::list path = sys.attr("path");
    py::list kept;
    for (auto entry : path)
      if (entry.cast<std::string>() != kFakeModuleDir.string()) kept.append(entry);
    sys.attr("path") = kept;
  }
};

// A bin item with its name, one Camera metadata entry, its markers keyed by frame text, and its
// clip properties.
Json clip(const std::string& name, const Json& markers = Json::object(), const Json& property = Json::object()) {
  return {{"name", name}, {"metadata", {{"Camera", "A"}}}, {"markers", markers}, {"property", property}};
}

// A marker in the field layout the host returns; customData is always empty here.
Json marker(const std::string& color, int duration, const std::string& name, const std::string& note = "") {
  return {{"color", color}, {"duration", duration}, {"note", note}, {"name", name}, {"customData", ""}};
}

// A running host with a project, a bin and a 24 fps timeline starting at 01:00:00:00.
Json host_state() {
  // The timeline runs from frame 86400 (3600 s × 24 fps) to 86640, which is 240 frames or 10
  // seconds. Markers are keyed by frame offset as text. The 48-frame Blue marker at 24 is the only
  // Blue one longer than a frame, which the render tests rely on.
  return {{"running", true},
          {"page", "edit"},
          {"project",
           {{"name", "Documentary"},
            {"render_presets", {"H.264 Master", "Audio Only", "h264_LQ3000"}},
            {"bin",
             {{"name", "Interviews"},
              {"clips", {clip("A001.mov", {{"48", marker("Green", 1, "slate")}}), clip("A001.srt"), clip("B002.mov")}}}},
            {"timeline",
             {{"name", "Main Edit"},
              {"uid", "tl-7"},
              {"start_tc", "01:00:00:00"},
              {"current_tc", "01:00:05:00"},
              {"fps", "24"},
              {"start_frame", 86400},
              {"end_frame", 86640},
              {"markers",
               {{"24", marker("Blue", 48, "Intro / open", "first")},
                {"120", marker("Blue", 1, "one frame")},
                {"200", marker("Red", 24, "Outro")}}}}}}}};
}

class ZuvoResolveTest : public ::testing::Test {
 protected:
  // An empty search list falls back to the module folder. The launcher path does not exist, and a
  // 1 ms poll interval keeps waits for renders short.
  std::unique_ptr<ZuvoResolve> make(ZuvoResolve::Options o = {}) {
    if (o.module_search_paths.empty()) o.module_search_paths = {kFakeModuleDir};
    // A separate logger on the global sinks, set to debug, so the captured log also holds the
    // wrapper's debug lines, such as the API exception in SnapshotOfPartialHostStates.
    auto channel = std::make_shared<spdlog::logger>("ZuvoResolveTest", logging::get().sinks().begin(),
                                                    logging::get().sinks().end());
    channel->set_level(spdlog::level::debug);
    o.logger = channel;
    o.interpreter_launcher = "/nonexistent/py";
    o.render_poll_interval = std::chrono::milliseconds(1);
    return std::make_unique<ZuvoResolve>(o);
  }
  void SetUp() override {
    // The wrapper is made before reset because reset imports the module through the interpreter
    // the wrapper starts.
    resolve = make();
    FakeHost::reset(host_state());
  }
  LogCapture log;
  test::TempDir dir;
  std::unique_ptr<ZuvoResolve> resolve;
};

TEST_F(ZuvoResolveTest, SnapshotOfARunningHost) {
  auto data = resolve->get_resolve_data();
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["resolve"], true);
  EXPECT_EQ((*data)["currentProject"], "Documentary");
  EXPECT_EQ((*data)["renderPresets"], Json({"H.264 Master", "Audio Only", "h264_LQ3000"}));
  EXPECT_EQ((*data)["currentBin"], "Interviews");
  // Subtitle items are left out; clips carry their metadata, markers and properties.
  ASSERT_EQ((*data)["binClips"].size(), 2u);
  EXPECT_EQ((*data)["binClips"]["A001.mov"]["markers"]["48"]["name"], "slate");
  EXPECT_EQ((*data)["binClips"]["A001.mov"]["metadata"]["Camera"], "A");
  // The timeline object carries only name, markers, startTC and uid. Its fps is reported
  // separately as currentTimelineFPS, and the frame range is not reported at all.
  EXPECT_EQ((*data)["currentTimeline"],
            Json({{"name", "Main Edit"},
                  {"markers", host_state()["project"]["timeline"]["markers"]},
                  {"startTC", "01:00:00:00"},
                  {"uid", "tl-7"}}));
  EXPECT_EQ((*data)["currentTC"], "01:00:05:00");
  EXPECT_EQ((*data)["currentTimelineFPS"], "24");
  EXPECT_TRUE(resolve->api_module_loaded());
}

TEST_F(ZuvoResolveTest, SnapshotOfPartialHostStates) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"not running", [](Json& s) { s["running"] = false; },
       [](const Json& d) { EXPECT_EQ(d, Json::object()); }},
      {"no project", [](Json& s) { s.erase("project"); },
       [](const Json& d) { EXPECT_EQ(d, Json({{"resolve", true}})); }},
      {"23 reads as 24", [](Json& s) { s["project"]["timeline"]["fps"] = "23"; },
       [](const Json& d) { EXPECT_EQ(d["currentTimelineFPS"], "24"); }},
      {"25 as it came", [](Json& s) { s["project"]["timeline"]["fps"] = "25"; },
       [](const Json& d) { EXPECT_EQ(d["currentTimelineFPS"], "25"); }},
      {"only subtitles", [](Json& s) { s["project"]["bin"]["clips"] = Json::array({clip("a.srt")}); },
       [](const Json& d) { EXPECT_EQ(d["binClips"], Json::object()); }},
      {"empty folder", [](Json& s) { s["project"]["bin"]["clips"] = Json::array(); },
       [](const Json& d) { EXPECT_FALSE(d.contains("binClips")); }},
      {"no timeline", [](Json& s) { s["project"].erase("timeline"); },
       [](const Json& d) {
         EXPECT_FALSE(d.contains("currentTimeline"));
         EXPECT_FALSE(d.contains("currentTC"));
         EXPECT_EQ(d["currentProject"], "Documentary");
       }},
      // A host failure part way keeps what was read and drops the handles.
      {"host fails", [](Json& s) { s["fail_on"] = {"GetCurrentTimecode"}; },
       [&](const Json& d) {
         EXPECT_EQ(d["currentTimeline"]["name"], "Main Edit");
         EXPECT_FALSE(d.contains("currentTC"));
         // After the host fails, the wrapper no longer holds a project handle.
         EXPECT_FALSE(resolve->handles().project);
       }},
  };
  // Every case starts again from the full host state, so one case's change does not carry into the
  // next; the same wrapper serves all cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json state = host_state();
    c.change(state);
    FakeHost::reset(state);
    auto data = resolve->get_resolve_data(true);
    ASSERT_TRUE(data);
    c.check(*data);
  }
  // The exception is logged at debug level, which the fixture's logger lets through to the
  // capture.
  EXPECT_TRUE(log.contains("DEBUG: Resolve API exception: RuntimeError: host failed in GetCurrentTimecode"));
}

TEST_F(ZuvoResolveTest, PlayheadAndSingleMarkers) {
  auto data = resolve->set_resolve_tc("01:00:10:00");
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["currentTC"], "01:00:10:00");

  // Another timeline's name changes nothing; the current one's replaces the marker.
  Json markers = resolve->save_timeline_marker("Other", "24", {{"name", "x"}});
  // A name other than the current timeline's returns the current markers unchanged.
  EXPECT_EQ(markers, host_state()["project"]["timeline"]["markers"]);
  markers = resolve->save_timeline_marker("Main Edit", "24", {{"name", "Renamed"}, {"color", "Green"}});
  // The replacement keeps only the given fields: duration falls back to 1 and note to empty,
  // rather than the old 48 and "first".
  EXPECT_EQ(markers["24"], Json({{"color", "Green"}, {"duration", 1}, {"note", ""}, {"name", "Renamed"},
                                 {"customData", ""}}));
  // The old marker at frame 24 is deleted before the new one is added.
  EXPECT_EQ(FakeHost::calls_to("DeleteMarkerAtFrame"), Json::array({Json::array({24})}));

  Json state = host_state();
  state["project"].erase("timeline");
  FakeHost::reset(state);
  // Without a timeline there is no playhead to set, so the call gives no data.
  EXPECT_FALSE(resolve->set_resolve_tc("01:00:10:00"));
}

TEST_F(ZuvoResolveTest, CopyingMarkers) {
  struct Case {
    std::string source_type, destination_type, source, destination;
    bool remove_old;
    Json timeline_markers;  // null: as in the host state
    bool expected;
    std::string log_line;
  };
  // The row with empty timeline markers shows that having nothing to copy counts as a failure, not
  // as an empty success.
  const std::vector<Case> cases = {
      {"timeline", "clip", "Main Edit", "A001.mov", true, nullptr, true,
       "INFO: Copying markers from Main Edit timeline to clip"},
      {"timeline", "clip", "Main Edit", "A001.mov", true, Json::object(), false,
       "WARNING: Timeline Main Edit does not have any markers"},
      {"timeline", "clip", "Other", "A001.mov", true, nullptr, false, "ERROR: Timeline Other not found"},
      {"clip", "timeline", "A001.mov", "Main Edit", false, nullptr, true,
       "INFO: Copying markers from A001.mov clip to timeline"},
      {"clip", "timeline", "B002.mov", "Main Edit", false, nullptr, false,
       "WARNING: Source clip B002.mov does not have any markers"},
      {"clip", "timeline", "Z.mov", "Main Edit", false, nullptr, false, "ERROR: Source clip Z.mov not found in current bin"},
      {"timeline", "clip", "Main Edit", "Z.mov", false, nullptr, false,
       "ERROR: Destination clip Z.mov not found in current bin"},
      {"bin", "clip", "Main Edit", "A001.mov", false, nullptr, false, "ERROR: Source clip type unknown"},
      {"timeline", "bin", "Main Edit", "A001.mov", false, nullptr, false, "ERROR: Destination clip type unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_line);
    Json state = host_state();
    if (!c.timeline_markers.is_null()) state["project"]["timeline"]["markers"] = c.timeline_markers;
    FakeHost::reset(state);
    EXPECT_EQ(resolve->copy_markers(c.source_type, c.destination_type, c.source, c.destination, c.remove_old),
              c.expected);
    EXPECT_TRUE(log.contains(c.log_line));
    // The comparison covers the whole marker map, so any marker left behind or added by mistake
    // fails it.
    const Json after = FakeHost::state()["project"];
    if (c.expected && c.destination_type == "clip") {
      // The clip's own marker went first; the timeline's came over in order, with their details.
      EXPECT_EQ(after["bin"]["clips"][0]["markers"], state["project"]["timeline"]["markers"]);
    } else if (c.expected) {
      // Copying to the timeline without removal adds the clip's slate marker at frame 48 to the
      // three already there, giving 3 + 1 = 4.
      EXPECT_EQ(after["timeline"]["markers"]["48"]["name"], "slate");
      EXPECT_EQ(after["timeline"]["markers"].size(), 4u);
    } else {
      // Nothing is deleted when the copy cannot happen.
      EXPECT_EQ(after["bin"]["clips"][0]["markers"], state["project"]["bin"]["clips"][0]["markers"]);
      EXPECT_EQ(after["timeline"]["markers"], state["project"]["timeline"]["markers"]);
    }
  }
}

// Markers made from a transcript selection land together or not at all.
TEST_F(ZuvoResolveTest, AddingTimelineMarkersIsAllOrNothing) {
  // Three markers at first; every failing call below must leave exactly this map.
  const Json before = FakeHost::state()["project"]["timeline"]["markers"];
  const Json fresh = {{"10", marker("Blue", 12, "Transcript Marker", "01:00:00:10:\nHello")},
                      {"60", marker("Red", 5, "Transcript Marker")}};
  ASSERT_TRUE(resolve->add_timeline_markers("Main Edit", fresh, false));
  Json after = FakeHost::state()["project"]["timeline"]["markers"];
  // Frames 10 and 60 are free, so both land, giving 3 + 2 = 5.
  EXPECT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after["10"], fresh["10"]);
  EXPECT_EQ(after["60"]["duration"], 5);

  // Frame 24 is taken: the host refuses it and the marker before it goes again.
  FakeHost::reset(host_state());
  const Json clash = {{"12", marker("Blue", 5, "Transcript Marker")}, {"24", marker("Blue", 5, "Transcript Marker")}};
  EXPECT_FALSE(resolve->add_timeline_markers("Main Edit", clash, false));
  EXPECT_EQ(FakeHost::state()["project"]["timeline"]["markers"], before);
  // The single recorded delete shows the rollback removes only the marker this call added, never
  // the existing one at 24.
  EXPECT_EQ(FakeHost::calls_to("DeleteMarkerAtFrame"), Json::array({Json::array({12})}));

  // A host that fails outright leaves nothing either; another timeline is not touched.
  Json failing = host_state();
  failing["fail_on"] = {"AddMarker"};
  FakeHost::reset(failing);
  EXPECT_FALSE(resolve->add_timeline_markers("Main Edit", fresh, false));
  EXPECT_EQ(FakeHost::state()["project"]["timeline"]["markers"], before);
  FakeHost::reset(host_state());
  // An unknown timeline name fails before any AddMarker reaches the host.
  EXPECT_FALSE(resolve->add_timeline_markers("Other Edit", fresh, false));
  EXPECT_TRUE(FakeHost::calls_to("AddMarker").empty());
}

TEST_F(ZuvoResolveTest, ImportingMedia) {
  const fs::path file = dir.path() / "interview.wav";
  test::write_file(file, "RIFF");
  auto items = resolve->import_media(file.string());
  ASSERT_TRUE(items);
  // The call answers with the imported item names, here just the file name.
  EXPECT_EQ(*items, std::vector<std::string>{"interview.wav"});
  // As the host's README has it: ImportMedia([items...]).
  EXPECT_EQ(FakeHost::calls_to("ImportMedia"), Json::array({Json::array({Json::array({file.string()})})}));
  // A path that does not exist fails, and the log names the full path.
  EXPECT_FALSE(resolve->import_media((dir.path() / "missing.wav").string()));
  EXPECT_TRUE(log.contains("ERROR: File " + (dir.path() / "missing.wav").string() + " not found"));
  // Appending to the timeline still answers false.
  EXPECT_FALSE(resolve->import_media_into_timeline(file.string()));
  // The host state records the append even though the wrapper answered false.
  EXPECT_EQ(FakeHost::state()["project"]["timeline"]["appended"], Json({"interview.wav"}));
}

// The stand-in holds every call to the argument types the host documents,
// so a wrapper that passes the wrong kind fails here, not in Resolve.
TEST_F(ZuvoResolveTest, TheStandInRefusesArgumentsOfTheWrongType) {
  // This test calls the module directly, so it holds the GIL itself for the whole test.
  py::gil_scoped_acquire gil;
  py::module_ host = FakeHost::module();
  // Objects built from empty dicts, used only to test how arguments are checked.
  py::object pool = host.attr("MediaPool")(py::dict());
  py::object timeline = host.attr("Timeline")(py::dict());
  py::list one;
  one.append("/media/a.wav");
  struct Case {
    const char* what;
    std::function<void()> call;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ImportMedia with a bare path", [&] { pool.attr("ImportMedia")("/media/a.wav"); }, true},
      {"ImportMedia with a list of paths", [&] { pool.attr("ImportMedia")(one); }, false},
      {"AddMarker at a frame given as text",
       [&] { timeline.attr("AddMarker")("48", "Blue", "n", "", 1, ""); }, true},
      {"AddMarker with a number as its name", [&] { timeline.attr("AddMarker")(48, "Blue", 7, "", 1, ""); }, true},
      {"AddMarker at a float frame", [&] { timeline.attr("AddMarker")(48.0, "Blue", "n", "", 1, ""); }, false},
      {"DeleteMarkerAtFrame with text", [&] { timeline.attr("DeleteMarkerAtFrame")("48"); }, true},
      {"SetCurrentTimecode with a number", [&] { timeline.attr("SetCurrentTimecode")(86400); }, true},
      {"AppendToTimeline with a path", [&] { pool.attr("AppendToTimeline")(one); }, true},
  };
  // Only a TypeError counts as refused. Any other Python error leaves refused false, and the
  // expectation then reports the case name.
  for (const Case& c : cases) {
    bool refused = false;
    try {
      c.call();
    } catch (const py::error_already_set& e) {
      refused = e.matches(PyExc_TypeError);
    }
    EXPECT_EQ(refused, c.refused) << c.what;
  }
  // Markers come back keyed by float frame numbers, as the host returns them.
  py::dict markers = timeline.attr("GetMarkers")();
  ASSERT_EQ(markers.size(), 1u);
  // Every key is a Python float, so frame numbers read from the host arrive as floats, not as ints
  // or text.
  for (auto item : markers) EXPECT_TRUE(py::isinstance<py::float_>(item.first));
}

TEST_F(ZuvoResolveTest, MarkerRenders) {
  RenderMarkersOptions o;
  o.marker_color = "Blue";
  o.target_dir = dir.path().string();
  o.start_render = true;
  o.save_marker_data = true;
  auto rendered = resolve->render_markers(o);
  ASSERT_TRUE(rendered);
  // The one-frame Blue marker is skipped; the slash in the name becomes a blank.
  const std::string expected_file = (dir.path() / "Intro   open.mov").string();
  EXPECT_EQ(*rendered, Json::array({expected_file}));
  EXPECT_TRUE(fs::exists(expected_file));
  Json settings = FakeHost::calls_to("SetRenderSettings").back()[0];
  // MarkIn is the timeline start plus the marker offset, 86400 + 24 = 86424. MarkOut adds the
  // 48-frame duration minus one, 86471, because the range is inclusive.
  EXPECT_EQ(settings["MarkIn"], 86424);
  EXPECT_EQ(settings["MarkOut"], 86424 + 48 - 1);
  // Left at its default, the render preset loads as h264_LQ3000.
  EXPECT_EQ(FakeHost::calls_to("LoadRenderPreset"), Json::array({Json::array({"h264_LQ3000"})}));
  Json meta = read_json_file(expected_file + ".json").value_or(Json());
  EXPECT_EQ(meta["marker_name"], "Intro / open");
  EXPECT_EQ(meta["in_offset"], 24);
  EXPECT_EQ(meta["duration"], 48);
  EXPECT_EQ(meta["fps"], "24");
  EXPECT_EQ(meta["timeline_start_tc"], "01:00:00:00");
  // The host is back on the edit page after rendering, as in the starting state.
  EXPECT_EQ(FakeHost::state()["page"], "edit");

  // Stills: every matching marker, one frame each, with the preset the program builds.
  FakeHost::reset(host_state());
  o.stills = true;
  o.save_marker_data = false;
  rendered = resolve->render_markers(o);
  ASSERT_TRUE(rendered);
  // Two Blue markers match, at frames 24 and 120; stills keep the one-frame marker that clip
  // renders skip.
  EXPECT_EQ(rendered->size(), 2u);
  for (const auto& s : FakeHost::calls_to("SetRenderSettings"))
    if (s[0].contains("MarkIn")) {
      EXPECT_EQ(s[0]["MarkIn"], s[0]["MarkOut"]);
    }
  EXPECT_EQ(FakeHost::calls_to("SetCurrentRenderFormatAndCodec"), Json::array({Json::array({"tif", "RGB16LZW"})}));
  EXPECT_EQ(FakeHost::calls_to("SaveAsNewRenderPreset"), Json::array({Json::array({"Still_TIFF"})}));
  // save_marker_data is off here, so no JSON file is written beside the still.
  EXPECT_FALSE(fs::exists(dir.path() / "Intro   open.tif.json"));

  // An empty preset is the default one, stills or not; queued only, the ids come back.
  FakeHost::reset(host_state());
  o.render_preset = "";
  o.start_render = false;
  auto queued = resolve->render_markers(o);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, Json({"job-1", "job-2"}));
  // The empty name resolves to H.264 Master even with stills still switched on.
  EXPECT_EQ(FakeHost::calls_to("LoadRenderPreset"), Json::array({Json::array({"H.264 Master"})}));
  EXPECT_TRUE(FakeHost::calls_to("StartRendering").empty());

  // Nothing to render: false before anything is queued.
  for (auto change : std::vector<std::function<void(RenderMarkersOptions&)>>{
           [](RenderMarkersOptions& r) { r.marker_color = "Cyan"; },
           [](RenderMarkersOptions& r) { r.marker_color.clear(); },
           [](RenderMarkersOptions& r) { r.render_preset = "Missing"; r.stills = false; }}) {
    FakeHost::reset(host_state());
    RenderMarkersOptions r = o;
    change(r);
    EXPECT_FALSE(resolve->render_markers(r));
    EXPECT_TRUE(FakeHost::calls_to("AddRenderJob").empty());
  }
}

TEST_F(ZuvoResolveTest, TimelineRenders) {
  RenderTimelineOptions o;
  o.target_dir = dir.path().string();
  o.render_preset = "transcription_WAV";
  o.start_render = true;
  // The folder part of the name is dropped with a warning, so the file lands under target_dir as
  // Main Edit audio.wav.
  o.file_name = "/somewhere/else/Main Edit audio";
  auto rendered = resolve->render_timeline(o);
  ASSERT_TRUE(rendered);
  const std::string wav = (dir.path() / "Main Edit audio.wav").string();
  EXPECT_EQ(*rendered, Json::array({wav}));
  // Larger than a bare 44-byte WAV header, so some audio data was written.
  EXPECT_GT(fs::file_size(wav), 44u);
  EXPECT_TRUE(log.contains("WARNING: The file name you passed contains a folder path"));
  Json meta = read_json_file(wav + ".json").value_or(Json());
  EXPECT_EQ(meta["in_offset"], 0);
  EXPECT_EQ(meta["duration"], 240);
  // For a timeline render fps is the number 24, whereas marker renders record the text "24".
  EXPECT_EQ(meta["fps"], 24);
  EXPECT_EQ(meta["project_name"], "Documentary");
  EXPECT_EQ(meta["render_name"], "Main Edit audio");

  // The built preset applies whole on every use.
  o.start_render = false;
  o.file_name.clear();
  o.add_file_suffix = "dialogue";
  auto job = resolve->render_timeline(o);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, "job-2");
  // Two calls make two loads of Audio Only, because transcription_WAV maps to that preset on each
  // call.
  EXPECT_EQ(FakeHost::calls_to("LoadRenderPreset"), Json::array({Json::array({"Audio Only"}), Json::array({"Audio Only"})}));
  // Without a file name, the suffix is joined to the timeline name with a space.
  EXPECT_EQ(FakeHost::calls_to("SetRenderSettings").back()[0]["CustomName"], "Main Edit dialogue");

  // The job's entry with its render data; a 25 fps rate as the host gives it.
  Json state = host_state();
  state["project"]["timeline"]["fps"] = "25";
  FakeHost::reset(state);
  o.return_render_job = true;
  auto entries = resolve->render_timeline(o);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // With return_render_job the job entries come back instead of ids, and render_data is keyed by
  // job id with the fps text "25" unchanged.
  EXPECT_EQ((*entries)[0]["JobId"], "job-1");
  EXPECT_EQ((*entries)[0]["render_data"]["job-1"]["fps"], "25");

  state["project"].erase("timeline");
  FakeHost::reset(state);
  // Without a timeline nothing is queued, and render with no jobs also fails and logs the warning
  // checked below.
  EXPECT_FALSE(resolve->render_timeline(o));
  EXPECT_FALSE(resolve->render({}, std::nullopt));
  EXPECT_TRUE(log.contains("WARNING: No jobs were sent for render"));
}

TEST_F(ZuvoResolveTest, StartTimecodeOffset) {
  Json state = host_state();
  state["project"]["bin"]["clips"] = Json::array(
      {clip("late.mov", Json::object(), {{"FPS", 25}, {"Start TC", "10:00:00:00"}, {"Type", "Video + Audio"}, {"Slate TC", "10:00:00:00"}}),
       clip("audio.wav", Json::object(), {{"FPS", 25}, {"Start TC", "10:00:00:00"}, {"Type", "Audio"}}),
       clip("edge.mov", Json::object(), {{"FPS", 25}, {"Start TC", "01:00:00:00"}, {"Type", "Video + Audio"}})});
  FakeHost::reset(state);
  // 50 frames at 25 fps is 2 s, so late.mov's Start and Slate TC move to 10:00:02:00. The
  // audio-only clip is left alone, and edge.mov, whose Start TC equals the given 01:00:00:00, is
  // skipped. The call still answers false.
  EXPECT_FALSE(resolve->offset_start_tc_bin_item(50, "01:00:00:00", true));
  const Json clips = FakeHost::state()["project"]["bin"]["clips"];
  EXPECT_EQ(clips[0]["property"]["Start TC"], "10:00:02:00");
  EXPECT_EQ(clips[0]["property"]["Slate TC"], "10:00:02:00");
  EXPECT_EQ(clips[1]["property"]["Start TC"], "10:00:00:00");
  EXPECT_EQ(clips[2]["property"]["Start TC"], "01:00:00:00");
  EXPECT_TRUE(log.contains("INFO: Skipping clip edge.mov"));
}

TEST(ZuvoResolveLookup, ModuleFromTheInstallFolderOrNone) {
  LogCapture log;
  test::TempDir dir;
  auto channel = std::make_shared<spdlog::logger>("lookup", logging::get().sinks().begin(), logging::get().sinks().end());
  channel->set_level(spdlog::level::debug);
  auto options = [&](const fs::path& install, const fs::path& modules) {
    ZuvoResolve::Options o;
    o.logger = channel;
    o.interpreter_launcher = "/nonexistent/py";
    o.install_dir = install;
    o.modules_dir = modules;
    return o;
  };

  // Each wrapper below is built after forget_module, so it searches for the module anew.
  FakeHost::forget_module();
  // A missing install folder disables the connection, even though the module folder would supply
  // the module.
  ZuvoResolve not_installed(options(dir.path() / "none", kFakeModuleDir));
  EXPECT_FALSE(not_installed.api_module_available());
  EXPECT_FALSE(not_installed.get_resolve_data());
  EXPECT_TRUE(log.contains("WARNING: DaVinci Resolve not installed at the default location"));
  EXPECT_TRUE(log.contains("WARNING: Resolve API connection disabled"));

  const fs::path install = dir.path() / "resolve";
  fs::create_directories(install / "bin");
  // In this test an empty bin/resolve file is enough for the install to count as present.
  test::write_file(install / "bin" / "resolve", "");
  FakeHost::forget_module();
  // The install is present, but the modules folder lacks the module.
  ZuvoResolve no_module(options(install, dir.path() / "empty"));
  EXPECT_FALSE(no_module.api_module_available());
  EXPECT_TRUE(log.contains("ERROR: Unable to find module DaVinciResolveScript"));

  FakeHost::forget_module();
  ZuvoResolve found(options(install, kFakeModuleDir));
  EXPECT_TRUE(found.api_module_available());
  EXPECT_TRUE(found.api_module_loaded());
  EXPECT_TRUE(log.contains("INFO: Resolve API module found and loaded"));
}

TEST(ZuvoResolveInterpreterCheck, HigherInstalledVersionsFailTheCheck) {
  // Version lines are read in order with the -V: prefix, the -64 suffix and the star stripped.
  // 3.12 appears twice but is listed once, and the Installed: line adds nothing.
  EXPECT_EQ(parse_interpreter_versions(" -V:3.12 *\n -3.12-64 *\n  -3.10-64\n Installed:\n -2.7\n"),
            (std::vector<std::string>{"3.12", "3.10", "2.7"}));
  // Versions compare part by part as numbers: 3.11 beats 3.10.11 since 11 > 10, and 3.9 is below
  // 3.10 since 9 < 10. 3.10 against 3.10.11 is not higher.
  const std::vector<std::tuple<std::string, std::string, bool>> order = {
      {"3.10", "3.10.11", false}, {"3.11", "3.10.11", true}, {"3.10.12", "3.10.11", true}, {"3.9", "3.10", false}};
  for (const auto& [a, b, higher] : order) EXPECT_EQ(version_higher(a, b), higher) << a << " " << b;

  LogCapture log;
  test::TempDir dir;
  const fs::path launcher = dir.path() / "py";
  // The launcher script prints 3.99 and 3.1, and only 3.99 is named as higher, which is enough to
  // fail the check.
  test::write_file(launcher, "#!/bin/sh\nprintf ' -3.99-64 *\\n -3.1-64\\n'\n");
  ::chmod(launcher.c_str(), 0755);
  auto channel = std::make_shared<spdlog::logger>("check", logging::get().sinks().begin(), logging::get().sinks().end());
  ZuvoResolve::Options o;
  o.logger = channel;
  o.interpreter_launcher = launcher.string();
  o.module_search_paths = {kFakeModuleDir};
  ZuvoResolve failed(o);
  EXPECT_FALSE(failed.api_module_available());
  EXPECT_TRUE(log.contains("WARNING: Please uninstall these higher Python versions: 3.99"));
  EXPECT_TRUE(log.contains("ERROR: The Python version check failed"));
  // With the same launcher, skipping the check makes the module available.
  o.skip_python_check = true;
  ZuvoResolve skipped(o);
  EXPECT_TRUE(skipped.api_module_available());
}

}  // namespace
}  // namespace vantrel
