/*
 * Tests the Resolve operations (marker copies, marker renders, timeline transcription, aligning
 * lines to the playhead, SRT import and the connect and disconnect buttons) against a recording
 * host. The host answers every query with one JSON snapshot and keeps each copy, render and import
 * it is asked for. The fixture gives the hub that host through make_resolve_api and sets a small
 * shell script as program_path. The UI gets message, yes/no and folder dialogs that record or
 * return test-controlled values. NLE state is global, so it is cleared before and after each test,
 * and each test sets it together with the host snapshot.
 */
#include "ui/resolve_operations.h"

#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/ingest_window.h"
#include "ui/transcription_window.h"
#include "log_capture.h"
#include "ui_fixture.h"

using namespace vantrel;

namespace {

// A host that answers with one snapshot and records what it is asked to do.
class RecordingHost : public NleHost {
 public:
  Json data = Json::object();
  Json copies = Json::array();
  std::vector<RenderMarkersOptions> renders;
  bool api_module_available() const override { return false; }  // no polling in these tests
  // Answers with the same snapshot whatever is asked; set_resolve_tc ignores its timecode, so
  // tests set the playhead through NLE state instead.
  std::optional<Json> get_resolve_data(bool) override { return data; }
  std::optional<Json> set_resolve_tc(const std::string&) override { return data; }
  bool copy_markers(const std::string& s, const std::string& d, const std::string& sn, const std::string& dn,
                    bool del) override {
    // Each copy is kept as [source, destination, source name, destination name, delete flag], and
    // it always succeeds.
    copies.push_back({s, d, sn, dn, del});
    return true;
  }
  std::optional<Json> render_markers(const RenderMarkersOptions& o) override {
    renders.push_back(o);
    // An empty array: the render is accepted with no results.
    return Json::array();
  }
  std::vector<std::string> imported;
  std::optional<std::vector<std::string>> import_media(const std::string& path) override {
    imported.push_back(path);
    return std::vector<std::string>{path};
  }
  Json jobs;  // what a timeline render set-up answers
  std::optional<Json> render_timeline(const RenderTimelineOptions&) override {
    // Left null, a timeline render set-up fails.
    if (jobs.is_null()) return std::nullopt;
    return jobs;
  }
  std::optional<std::vector<std::string>> render_jobs(const std::vector<std::string>&, bool, const Json&) override {
    return std::nullopt;
  }
};

// The timeline the tests work with: "Main Edit", starting at 01:00:00:00, with the given markers.
Json timeline(const Json& markers) { return {{"name", "Main Edit"}, {"markers", markers}, {"startTC", "01:00:00:00"}}; }

class ResolveOperationsTest : public testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    // NLE state is global and would carry over between tests.
    NLE::clear();
    host = std::make_shared<RecordingHost>();
    auto o = test::quick_hub_options(nullptr);
    // Every request for an API gets the one shared recording host.
    o.make_resolve_api = [this]() -> std::shared_ptr<NleHost> { return host; };
    // The second instance that waits for a render: here it only writes the render's data file.
    renders = fixture.home.path() / "renders";
    std::filesystem::create_directories(renders);
    const auto program = fixture.home.path() / "vantrel-stand-in";
    // The script writes "{}" to the data file named after the render in TranscribeTimeline…, "Main
    // Edit 123.wav" plus ".json".
    test::write_file(program, "#!/bin/sh\necho '{}' > '" + (renders / "Main Edit 123.wav.json").string() + "'\n");
    ::chmod(program.c_str(), 0755);
    o.program_path = program.string();
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    hub->resolve_enable();
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->show_message = [this](const std::string& type, const QString& title, const QString& text) {
      messages.push_back(type + "|" + title.toStdString() + "|" + text.toStdString());
    };
    ui->ask_yes_no = [this](const QString& title, const QString&) {
      asked.push_back(title.toStdString());
      return answer_yes;
    };
    // An empty target_dir is how a test stands for a canceled folder dialog.
    ui->dir_dialog = [this](const QString&, const QString&) { return QString::fromStdString(target_dir); };
    operations = std::make_unique<ResolveOperations>(*ui);
    install_resolve_operations(*ui, *operations);
    ui->create_main_window();
  }
  void TearDown() override {
    // Saves that windows asked for are written before their folders go.
    Transcription::flush_all_pending_saves();
    // Operations go first, then the UI: operations holds a reference to the UI, and the UI holds a
    // pointer to the hub.
    operations.reset();
    ui.reset();
    hub.reset();
    NLE::clear();
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
  }
  void connected_with(const Json& markers) {
    // An empty binClips object still counts as an open bin; only erasing the key makes it
    // unavailable.
    host->data = {{"resolve", true}, {"currentProject", "Doc"}, {"currentTimeline", timeline(markers)},
                  {"binClips", Json::object()}};
    // Operations read NLE state as well as the host snapshot, so both get the same timeline.
    NLE::update([&](NleState& s) {
      s.resolve = true;
      s.current_timeline = timeline(markers);
    });
  }

  test::LogCapture log;
  test::AppFixture fixture;
  std::shared_ptr<RecordingHost> host;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<ResolveOperations> operations;
  std::vector<std::string> messages, asked;
  bool answer_yes = true;
  std::string target_dir = "/renders";
  std::filesystem::path renders;
};

TEST_F(ResolveOperationsTest, MarkerCopiesNeedATimelineAndABin) {
  // NLE was cleared in SetUp, so there is no timeline yet.
  EXPECT_FALSE(operations->execute_resolve_operation("copy_markers_timeline_to_clip"));
  EXPECT_EQ(messages.back(), "warning||Timeline not available. Make sure that you've opened a Timeline in Resolve.");

  connected_with({{"24", {{"color", "Blue"}}}});
  // The timeline is still set in NLE, so the warning this time is about the bin.
  host->data.erase("binClips");
  EXPECT_FALSE(operations->execute_resolve_operation("copy_markers_clip_to_timeline"));
  EXPECT_EQ(messages.back(),
            "warning||Bin clips not available. Make sure that a bin is opened in Resolve.\n\n"
            "This doesn't work if multiple bins or smart bins are selected due to API.");
  EXPECT_TRUE(host->copies.empty());

  connected_with({{"24", {{"color", "Blue"}}}});
  // The main window's button runs the same operation.
  ui->update_main_window();
  QPushButton* button = ui->main_button("Timeline Markers to Same Clip");
  ASSERT_TRUE(button && button->isEnabled());
  button->click();
  // The button copied timeline to clip and this call copies clip to timeline, both with the delete
  // flag set.
  EXPECT_TRUE(operations->execute_resolve_operation("copy_markers_clip_to_timeline"));
  EXPECT_EQ(host->copies, Json::parse(R"([["timeline", "clip", "Main Edit", "Main Edit", true],
                                          ["clip", "timeline", "Main Edit", "Main Edit", true]])"));
}

TEST_F(ResolveOperationsTest, MarkerRendersAskWhichMarkersAndWhere) {
  connected_with(Json::object());
  // With no markers nothing is asked or rendered; the operation only logs a warning.
  EXPECT_FALSE(operations->execute_resolve_operation("render_markers_to_stills"));
  EXPECT_TRUE(log.contains("WARNING: The timeline doesn't contain any markers"));

  connected_with({{"24", {{"color", "Red"}}}, {"48", {{"color", "Blue"}}}, {"96", {{"color", "Blue"}}}});
  std::vector<QString> offered;
  struct Case {
    std::optional<Json> answer;
    std::string dir;
    std::size_t renders;  // renders asked of the host so far
    std::string message;  // last message box, if any
  };
  // In order: dialog canceled; no prefix and " " as color, which filters nothing; a color not on
  // the timeline; a canceled folder; then two accepted renders. The operation returns false even
  // when it renders.
  const std::vector<Case> cases = {
      {std::nullopt, "/renders", 0, ""},
      {Json{{"starts_with", ""}, {"color", " "}}, "/renders", 0, ""},
      {Json{{"starts_with", ""}, {"color", "Cyan"}}, "/renders", 0,
       "error|Unavailable marker color|The marker color you've entered doesn't exist on the timeline."},
      {Json{{"starts_with", "Int"}, {"color", " "}}, "", 0, ""},
      {Json{{"starts_with", "Int"}, {"color", " "}}, "/renders", 1, ""},
      {Json{{"starts_with", ""}, {"color", "Blue"}}, "/renders", 2, ""},
  };
  for (const auto& c : cases) {
    messages.clear();
    // Reassigned each round because it captures the current case by reference.
    operations->ask_markers_to_render = [&](const std::vector<QString>& colors) {
      offered = colors;
      return c.answer;
    };
    target_dir = c.dir;
    EXPECT_FALSE(operations->execute_resolve_operation("render_markers_to_stills"));
    EXPECT_EQ(host->renders.size(), c.renders);
    EXPECT_EQ(messages.empty() ? "" : messages.back(), c.message);
  }
  // Blue appears once though two markers have it, and " " comes first, before the timeline's
  // colors.
  EXPECT_EQ(offered, (std::vector<QString>{" ", "Blue", "Red"}));
  EXPECT_EQ(host->renders[0].starts_with, "Int");
  // The " " choice reaches the host as an empty color.
  EXPECT_EQ(host->renders[0].marker_color, "");
  const RenderMarkersOptions& stills = host->renders[1];
  EXPECT_EQ(stills.marker_color, "Blue");
  EXPECT_EQ(stills.target_dir, "/renders");
  EXPECT_TRUE(stills.stills && stills.start_render);
  EXPECT_EQ(stills.render_preset, "Still_TIFF");
  // With only a color chosen, no prefix is set.
  EXPECT_FALSE(stills.starts_with);

  // Clips are only queued in the host, with its default preset.
  operations->execute_resolve_operation("render_markers_to_clips");
  const RenderMarkersOptions& clips = host->renders.back();
  EXPECT_FALSE(clips.stills || clips.start_render);
  EXPECT_EQ(clips.render_preset, "");
}

TEST_F(ResolveOperationsTest, TranscribeTimelineRendersThenOpensTheIngestWindow) {
  connected_with(Json::object());
  const std::string rendered = (renders / "Main Edit 123.wav").string();
  host->jobs = Json::array({Json{{"JobId", "job-1"},
                                 {"TargetDir", renders.string()},
                                 {"OutputFilename", "Main Edit 123.wav"},
                                 {"render_data", {{"job-1", {{"timeline_name", "Main Edit"}}}}}}});
  QString proposed;
  ui->save_dialog = [&](const QString&, const QString& dir, const QString&) {
    proposed = dir;
    return QString::fromStdString((renders / "Main Edit").string());
  };
  ui->button_nle_transcribe_timeline();
  // The proposed save path is a folder ending in the timeline's name.
  EXPECT_TRUE(proposed.endsWith("/Main Edit"));
  const Json items = hub->processing_queue().get_all_queue_items();
  ASSERT_EQ(items.size(), 1u);
  const std::string queue_id = items.begin().key();
  EXPECT_EQ(items[queue_id]["name"], "Main Edit");
  EXPECT_TRUE(ui->get_window_by_id("queue"));
  // The folder is stored under the project "Doc" that connected_with reports.
  EXPECT_EQ(fixture.app->get_project_setting("Doc", "last_target_dir"), Json(renders.string()));
  // Once the second instance has written the render's data, the ingest window opens for the rendered file.
  ASSERT_TRUE(test::wait_until([&] { return !ui->get_all_windows_of_type("ingest").empty(); }, 8000));
  IngestWindow* w = ui->ingest_window(ui->get_all_windows_of_type("ingest").front());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->file_field()->text().toStdString(), rendered);
  // The item stays "waiting user" until the user acts in the ingest window.
  EXPECT_EQ(hub->processing_queue().get_status(queue_id), "waiting user");
  EXPECT_FALSE(NLE::state().suspend_polling);

  // Nothing chosen: nothing queued.
  ui->save_dialog = [](const QString&, const QString&, const QString&) { return QString(); };
  ui->button_nle_transcribe_timeline();
  EXPECT_EQ(hub->processing_queue().get_all_queue_items().size(), 1u);
  EXPECT_TRUE(log.contains("User canceled transcription operation."));
}

TEST_F(ResolveOperationsTest, AligningALineToThePlayhead) {
  auto edit = install_transcription_windows(*ui);
  const auto path = fixture.home.path() / "align.transcription.json";
  test::write_file(path, R"({"name": "align", "segments": [
      {"id": 1, "start": 1.0, "end": 2.0, "text": "One"},
      {"id": 2, "start": 2.5, "end": 3.0, "text": "Two"},
      {"id": 3, "start": 4.0, "end": 5.0, "text": "Three"}]})");
  ASSERT_TRUE(edit->open(path.string()));
  const std::string id = TranscriptionWindows::window_id_for(path.string());
  host->data = {{"resolve", true},
                {"currentTimeline", {{"name", "Main Edit"}, {"startTC", "01:00:00:00"}}},
                {"currentTimelineFPS", "24"}};
  struct Case {
    int line;
    bool end;
    std::string playhead;
    std::string refusal;  // empty: aligned
    double start, finish;  // the line's times afterwards
  };
  const std::vector<Case> cases = {
      {2, false, "01:00:02:06", "", 2.25, 3.0},
      {2, false, "01:00:01:12", "Start time is before previous segment's end time.", 2.25, 3.0},
      {2, true, "01:00:04:12", "End time is after next segment's start time.", 2.25, 3.0},
      {2, true, "01:00:02:00", "Start time is after end time.", 2.25, 3.0},
      {3, true, "01:00:05:12", "", 4.0, 5.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.playhead);
    messages.clear();
    NLE::update([&](NleState& s) {
      s.resolve = true;
      s.current_tc = c.playhead;
    });
    EXPECT_EQ(edit->find(id)->align_line_to_playhead(c.end, c.line), c.refusal.empty());
    if (!c.refusal.empty())
      EXPECT_EQ(messages.back(), "error|Cannot align line to playhead|Cannot align to playhead: " + c.refusal);
    auto segment = edit->find(id)->get_window_transcription()->get_segment(static_cast<std::size_t>(c.line - 1));
    EXPECT_EQ(segment->start(), c.start);
    EXPECT_EQ(segment->end(), c.finish);
  }
  // Without a frame rate the playhead timecode cannot be turned into seconds.
  host->data.erase("currentTimelineFPS");
  EXPECT_FALSE(edit->find(id)->align_line_to_playhead(false, 1));
  EXPECT_EQ(messages.back(),
            "error|Cannot align line to playhead|Cannot align to playhead: Resolve playhead timecode not available.");
  answer_yes = false;  // the user did not press OK
  messages.clear();
  // Declined, the same call fails without any message.
  EXPECT_FALSE(edit->find(id)->align_line_to_playhead(false, 1));
  EXPECT_TRUE(messages.empty());

  // The SRT file goes into the bin; a missing one is written first when the user agrees.
  EXPECT_FALSE(edit->find(id)->button_import_srt_to_bin());
  EXPECT_EQ(messages.back(),
            "error|Cannot find SRT file|No SRT file seems to be linked to this transcription. Cannot import to bin.");
  // A relative path is looked up next to the transcription, in the test's home folder.
  edit->find(id)->get_window_transcription()->set("srt_file_path", Json("align.srt"));
  asked.clear();
  EXPECT_FALSE(edit->find(id)->button_import_srt_to_bin());  // answered no
  EXPECT_EQ(asked, std::vector<std::string>{"SRT file not found"});
  answer_yes = true;
  EXPECT_TRUE(edit->find(id)->button_import_srt_to_bin());
  const auto srt = fixture.home.path() / "align.srt";
  EXPECT_NE(test::read_file(srt).find("00:00:02,250 --> 00:00:03,000"), std::string::npos);
  EXPECT_EQ(host->imported, std::vector<std::string>{srt.string()});
  // Pending saves are written before the windows close.
  Transcription::flush_all_pending_saves();
  edit.reset();
}

TEST_F(ResolveOperationsTest, ConnectionButtonsAskOnlyWhenTheSettingSaysSo) {
  struct Case {
    std::optional<Json> stored;
    bool connect;
    bool answer;
    std::vector<std::string> asked;
    std::optional<Json> after;
  };
  // Connecting asks only when the setting is true, and yes turns it false. Disconnecting asks
  // unless it is already true, and no stores true.
  const std::vector<Case> cases = {
      {std::nullopt, true, true, {}, std::nullopt},
      {Json(true), true, true, {"Always Connect?"}, Json(false)},
      {Json(true), true, false, {"Always Connect?"}, Json(true)},
      {std::nullopt, false, false, {"Connect back at startup?"}, Json(true)},
      {Json(false), false, true, {"Connect back at startup?"}, Json(false)},
      {Json(true), false, true, {}, Json(true)},
  };
  for (const auto& c : cases) {
    // A fresh AppFixture per case keeps stored settings apart, while the hub is shared.
    test::AppFixture settings;
    toolkit_UI other(*settings.app, hub.get());
    other.ask_yes_no = [&](const QString& title, const QString&) {
      asked.push_back(title.toStdString());
      return c.answer;
    };
    if (c.stored) settings.app->save_config("disable_resolve_api", *c.stored);
    ResolveOperations ops(other);
    asked.clear();
    if (c.connect)
      ops.on_connect_resolve_api_press();
    else
      ops.on_disable_resolve_api_press();
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(settings.app->get_app_setting("disable_resolve_api"), c.after);
    // The hub's flag follows the button pressed, whatever the answer.
    EXPECT_EQ(hub->disable_resolve_api(), !c.connect);
  }
}

}  // namespace
