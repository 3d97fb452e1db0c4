// Markers made from a transcript selection, through the real host wrapper and
// the stand-in host module: frames at 23.976, 25 and 29.97 drop frame, the
// collision questions, and nothing half-added.
// Python's headers name a member "slots", which Qt defines as a word: first.
#include <pybind11/embed.h>

#include <QApplication>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/json_file.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "integrations/zuvo_resolve.h"
#include "ui/gui.h"
#include "ui/transcription_window.h"
#include "ui_fixture.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

const fs::path kFakeModuleDir = fs::path(VANTREL_SOURCE_DIR) / "tests" / "integrations" / "fake_resolve";

Json host_markers() {
  // The wrapper shares the embedded interpreter, so the GIL is held for the import and the call.
  py::gil_scoped_acquire gil;
  const auto text = py::module_::import("DaVinciResolveScript").attr("state_json")().cast<std::string>();
  return Json::parse(text)["project"]["timeline"]["markers"];
}

void reset_host(const Json& state) {
  py::gil_scoped_acquire gil;
  py::module_::import("DaVinciResolveScript").attr("reset")(state.dump());
}

// A running host on the edit page with project "Documentary" and timeline "Main Edit", its
// playhead at the timeline's start. fps stays a string, so "23.976" and "29.97" reach the host
// unchanged.
Json host_state(const std::string& fps, const std::string& start_tc, const Json& markers) {
  return {{"running", true},
          {"page", "edit"},
          {"project",
           {{"name", "Documentary"},
            {"timeline",
             {{"name", "Main Edit"},
              {"uid", "tl-7"},
              {"start_tc", start_tc},
              {"current_tc", start_tc},
              {"fps", fps},
              {"markers", markers}}}}}};
}

// A marker already on the timeline, of the given length in frames. It is named "old" so a test can
// tell it from the "Transcript Marker" entries the window adds.
Json blue(int duration) {
  return {{"color", "Blue"}, {"duration", duration}, {"note", ""}, {"name", "old"}, {"customData", ""}};
}

// Lines: 0-10, 10-12, 12-20, 20-25, 70-72 s.
Json record() {
  Json segments = Json::array();
  const std::vector<std::pair<double, double>> times = {{0, 10}, {10, 12}, {12, 20}, {20, 25}, {70, 72}};
  for (std::size_t i = 0; i < times.size(); ++i)
    segments.push_back(
        {{"id", i}, {"start", times[i].first}, {"end", times[i].second}, {"text", " line " + std::to_string(i + 1)}});
  return Json{{"name", "Markers"}, {"segments", segments}};
}

class MarkersTest : public testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    // Host state is shared by the whole process, so it is cleared before this test sets its own,
    // and again in TearDown.
    NLE::clear();
    ZuvoResolve::Options ro;
    ro.module_search_paths = {kFakeModuleDir};
    ro.interpreter_launcher = "/nonexistent/py";
    host = std::make_shared<ZuvoResolve>(ro);
    // Unlike the other window tests, this hub uses a host: make_resolve_api hands it the same
    // wrapper that the helpers above reach through the interpreter.
    auto o = quick_hub_options(nullptr);
    o.noresolve = false;
    o.make_resolve_api = [this]() -> std::shared_ptr<NleHost> { return host; };
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    // The test plays the polling thread.
    hub->polling_resolve = true;
    hub->resolve_enable();
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->show_message = [this](const std::string& type, const QString& title, const QString& text) {
      // Each message is one string, type|title|text, so a test compares a whole message with one
      // literal.
      messages.push_back(type + "|" + title.toStdString() + "|" + text.toStdString());
    };
    // Yes/no questions, such as the clash question, are recorded with their text and answered from
    // answers in order. An empty queue answers no.
    ui->ask_yes_no = [this](const QString& title, const QString& text) {
      asked.push_back(title.toStdString() + "|" + text.toStdString());
      if (answers.empty()) return false;
      const bool a = answers.front();
      answers.pop_front();
      return a;
    };
    edit = install_transcription_windows(*ui);
    // The link question has three outcomes: true, false, or nullopt for cancel. link_answer starts
    // at false, so by default every request asks and declines the link.
    edit->ask_yes_no_cancel = [this](const QString& title, const QString&) -> std::optional<bool> {
      asked.push_back(title.toStdString());
      return link_answer;
    };
    // The name-and-colour form returns form_answer, which stays empty unless a test sets it; only
    // the form's title is recorded.
    edit->ask_form = [this](const QString& title, const std::vector<FormField>&) -> std::optional<Json> {
      forms.push_back(title.toStdString());
      return form_answer;
    };
    ui->create_main_window();
  }
  void TearDown() override {
    // Pending saves are written before the windows go, and polling_resolve is cleared before the
    // hub is destroyed.
    Transcription::flush_all_pending_saves();
    edit.reset();
    ui.reset();
    hub->polling_resolve = false;
    hub.reset();
    NLE::clear();
    // deleteLater only queues deletion. Processing events afterwards removes the top-level windows
    // before the next test builds its own.
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
  }
  // A connected host at that rate and start, and the transcription's window
  // with the same timecode data.
  void connect(const std::string& fps, const std::string& start_tc, const Json& markers = Json::object()) {
    // The wrapper starts the interpreter and finds the module on first use.
    host->get_resolve_data(true);
    reset_host(host_state(fps, start_tc, markers));
    NLE::update([&](NleState& s) {
      s.resolve = true;
      s.current_project = "Documentary";
      s.current_timeline = Json{{"name", "Main Edit"}, {"startTC", start_tc}, {"markers", markers}};
      s.current_timeline_fps = Json(fps);
    });
    // Each call writes a new file, m1, m2 and so on. A second connect in one test therefore opens
    // a fresh window over the unedited record instead of focusing the earlier one.
    path = fixture.home.path() / ("m" + std::to_string(++opened) + ".transcription.json");
    ASSERT_TRUE(write_json_file(path, record(), 4));
    ASSERT_TRUE(edit->open(path.string()));
    id = TranscriptionWindows::window_id_for(path.string());
    edit->find(id)->get_window_transcription()->set_timecode_data(Json(fps), Json(start_tc));
  }

  AppFixture fixture;
  std::shared_ptr<ZuvoResolve> host;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<TranscriptionWindows> edit;
  fs::path path;
  std::string id;
  int opened = 0;
  std::vector<std::string> messages, asked, forms;
  std::deque<bool> answers;
  std::optional<bool> link_answer = false;
  std::optional<Json> form_answer;
};

TEST_F(MarkersTest, BlocksLandAtTheirFramesAtEachRate) {
  struct Case {
    std::string fps, start_tc;
    std::vector<int> lines;
    // frame -> (duration, first line of the note)
    std::map<std::string, std::pair<int, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"25", "10:00:00:00", {2, 3, 5}, {{"250", {250, "10:00:10:00:"}}, {"1750", {50, "10:01:10:00:"}}}},
      {"23.976", "01:00:00:00", {2}, {{"240", {48, "01:00:10:00:"}}}},
      // Thirty frames a transcript second; minute one drops two frame numbers.
      {"29.97", "00:00:00;00", {5}, {{"2100", {60, "00:01:10;02:"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    connect(c.fps, c.start_tc);
    edit->find(id)->segments_to_selection(c.lines);
    // The command returns how many markers it added, one per block of touching selected lines.
    EXPECT_EQ(edit->find(id)->commands().button_segments_to_markers(), static_cast<int>(c.expected.size()));
    const Json markers = host_markers();
    ASSERT_EQ(markers.size(), c.expected.size()) << markers.dump();
    for (const auto& [frame, want] : c.expected) {
      ASSERT_TRUE(markers.contains(frame)) << markers.dump();
      const Json& m = markers[frame];
      EXPECT_EQ(m["duration"], want.first) << markers.dump();
      EXPECT_EQ(m["name"], "Transcript Marker");
      EXPECT_EQ(m["color"], "Blue");
      EXPECT_EQ(m["customData"], "");
      // The note must start with the block's start timecode, a colon and a line break; rfind from
      // position 0 checks only that prefix.
      EXPECT_EQ(m["note"].get<std::string>().rfind(want.second + "\n", 0), 0u) << m["note"];
    }
  }
  // Never linked: asked each time, answered no.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "Transcription not linked to timeline"), 3);
}

TEST_F(MarkersTest, AMarkerInTheWayMovesOneFrameOnlyWhenTheEditorSaysSo) {
  // Yes: one frame later, one frame shorter.
  connect("25", "10:00:00:00", {{"250", blue(1)}});
  edit->find(id)->segments_to_selection(std::vector<int>{2});
  answers = {true};
  EXPECT_EQ(edit->find(id)->commands().button_segments_to_markers(), 1);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(),
            "Cannot add marker|Another marker exists at 10:00:10:00.\n\nDo you want to place the new marker one "
            "frame later?");
  Json markers = host_markers();
  // Moved one frame, the new marker starts at 251 and lasts 49 frames, so it still ends where the
  // block ends. The old marker keeps its place and its name.
  EXPECT_EQ(markers["251"]["duration"], 49);
  EXPECT_EQ(markers["250"]["name"], "old");

  // No: nothing at all, not even the block before the clash.
  connect("25", "10:00:00:00", {{"1750", blue(1)}});
  edit->find(id)->segments_to_selection(std::vector<int>{2, 5});
  answers = {false};
  EXPECT_EQ(edit->find(id)->commands().button_segments_to_markers(), 0);
  // Refusing the move leaves the host as it was reset: the block at 250, which had no clash, was
  // not added either.
  EXPECT_EQ(host_markers(), Json({{"1750", blue(1)}}));
}

TEST_F(MarkersTest, NoRoomForAOneFrameMarker) {
  // Frame 1: where a line at the timeline's start goes.
  connect("25", "10:00:00:00", {{"1", blue(1)}});
  // A line of one frame at the timeline's start.
  auto doc = edit->find(id)->get_window_transcription();
  // At 25 fps, 0.04 s is one frame, so a marker moved one frame later would have no length left.
  // The window warns instead of asking.
  doc->add_segment(Json{{"start", 0.0}, {"end", 0.04}, {"text", "short"}}, 0);
  edit->find(id)->update_transcription_window();
  edit->find(id)->segments_to_selection(std::vector<int>{1});
  EXPECT_EQ(edit->find(id)->commands().button_segments_to_markers(), 0);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "warning|Cannot add marker|Not enough space to add marker on timeline.");
  EXPECT_EQ(host_markers(), Json({{"1", blue(1)}}));
}

TEST_F(MarkersTest, AskedNameAndColourAndTheLinkQuestion) {
  connect("25", "10:00:00:00");
  edit->find(id)->segments_to_selection(std::vector<int>{2});
  // Cancel at the link question stops before anything.
  link_answer = std::nullopt;
  // Passing true asks for a name and colour; cancelling the link question returns before the form
  // is shown.
  EXPECT_EQ(edit->find(id)->commands().button_segments_to_markers(true), 0);
  EXPECT_TRUE(forms.empty());
  // Yes links; an empty name stops; a name and colour are used.
  link_answer = true;
  // Answering yes stores the link at once, so the link survives the empty name that stops this
  // attempt.
  form_answer = Json{{"name", ""}, {"color", "Red"}};
  EXPECT_EQ(edit->find(id)->commands().button_segments_to_markers(true), 0);
  EXPECT_EQ(hub->get_transcription_path_to_timeline_link(TranscriptionWindows::normalized_path(path.string()), std::string("Main Edit"),
                                                     std::string("Documentary"))
                .first,
            std::optional<bool>(true));
  form_answer = Json{{"name", "Quote"}, {"color", "Red"}};
  const auto questions = asked.size();
  EXPECT_EQ(edit->find(id)->commands().button_segments_to_markers(true), 1);
  // Linked now: no question this time.
  EXPECT_EQ(asked.size(), questions);
  // Both linked attempts show the form: the one stopped by the empty name and the one that adds
  // the marker.
  EXPECT_EQ(forms, (std::vector<std::string>{"Add Markers from Selection", "Add Markers from Selection"}));
  const Json markers = host_markers();
  EXPECT_EQ(markers["250"]["name"], "Quote");
  EXPECT_EQ(markers["250"]["color"], "Red");
}

}  // namespace
}  // namespace vantrel::test
