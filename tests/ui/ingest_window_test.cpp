/*
 * Tests the ingest window in two layers. The IngestForms tests call the ingest parsers directly:
 * time-interval text, file lists, and the conversion of form variables into transcription and
 * video-indexing settings. The IngestWindowTest fixture builds a ToolkitOps hub whose only queue
 * task, "transcribe", records its arguments and marks its item done. Its toolkit_UI has its
 * questions and messages stubbed and recorded. Each test opens a window, works its fields, presses
 * Start or Escape, and checks what was queued, asked or shown.
 */
#include "ui/ingest_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

#include "core/batch/batch_settings.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/transcription_window.h"
#include "ui_fixture.h"

using namespace vantrel;
using vantrel::test::wait_until;

TEST(IngestForms, TimeIntervalText) {
  // Each case pairs a text with the expected result, where nullopt means the text is refused.
  struct Case {
    std::string text;
    std::optional<Json> expected;
  };
  // Each line is "start - end", and each side is plain seconds or a colon time: "1:02:03" is
  // 1×3600 + 2×60 + 3 = 3723. A comma works as a decimal point in plain numbers but not after
  // colons. Empty or blank text gives true instead of a list, and blank lines between intervals
  // are skipped.
  const std::vector<Case> cases = {
      {"0 - 10\n1:00 - 1:30.5", Json::parse("[[0, 10], [60, 90.5]]")},
      {"", Json(true)},
      {"  \n\n", Json(true)},
      {"5 -", std::nullopt},
      {"1 - 2 - 3", std::nullopt},
      {"1:02:03,5 - 2", std::nullopt},
      {"1,5 - 2,5", Json::parse("[[1.5, 2.5]]")},
      {"1:02:03 - 1:02:04.25", Json::parse("[[3723, 3724.25]]")},
      {"\n10 - 20\n\n30 - 40\n", Json::parse("[[10, 20], [30, 40]]")},
      {"a - b", std::nullopt},
      {"1:1.5:2 - 3", std::nullopt},
      {"00:00:01:00 - 00:00:02:00", std::nullopt},  // timecodes need a transcription
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::convert_text_to_time_intervals(c.text), c.expected) << c.text;
}

TEST(IngestForms, FileFieldSplitting) {
  using V = std::vector<std::string>;
  // Quoted paths may contain spaces and are split on commas. Single quotes and the spaces around
  // entries are dropped, and empty text gives an empty list.
  const std::vector<std::pair<std::string, V>> cases = {
      {"/a/b.mov", V{"/a/b.mov"}},
      {"\"/a/b.mov\", \"/c/d e.wav\"", V{"/a/b.mov", "/c/d e.wav"}},
      {" '/a.mov' ,/b.mov", V{"/a.mov", "/b.mov"}},
      {"", V{}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ingest::files_string_to_list(text), expected) << text;
}

TEST(IngestForms, SpeakerThresholdOutsideRangeTakesStoredValue) {
  // The lookup returns a stored threshold of 0.45 and the caller's fallback for every other name.
  auto setting = [](const std::string& name, const Json& fallback) {
    return name == "transcription_speaker_detection_threshold" ? Json(0.45) : fallback;
  };
  // In these cases 0, 1.5, empty and non-numeric text are replaced by the stored 0.45, while 0.2
  // and 1 are kept as typed.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"0", Json(0.45)}, {"1.5", Json(0.45)}, {"1", Json(1.0)}, {"0.2", Json(0.2)}, {"", Json(0.45)}, {"x", Json(0.45)}};
  for (const auto& [typed, expected] : cases) {
    Json audio = {{"transcription_speaker_detection_var", true},
                  {"transcription_speaker_detection_threshold_var", typed}};
    auto s = ingest::form_to_transcription_settings(audio, Json::object(), {}, setting);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->settings.to_json()["transcription_speaker_detection_threshold"], expected) << typed;
  }
  // With transcription switched off, no settings are returned at all.
  Json off = {{"transcription_enabled_var", false}};
  EXPECT_FALSE(ingest::form_to_transcription_settings(off, Json::object(), {}, setting));
}

TEST(IngestForms, VideoIndexingRecord) {
  // Each choice maps to fixed options, as the checks below show: "the first frame" turns
  // prefer_sharp off, "details" gives a patch_divider of 3.9, "high" gives jump_every_frames 10,
  // and the typed 25 passes through. An empty form gives the defaults; a disabled one gives
  // nothing.
  Json vars = {{"video_indexing_index_candidate_var", "the first frame"},
               {"video_indexing_attention_type_var", "details"},
               {"scene_detection_expected_frequency_var", "high"},
               {"scene_detection_content_analysis_var", "25"}};
  auto s = ingest::form_to_video_indexing_settings(vars, {});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["indexing_options"]["prefer_sharp"], false);
  EXPECT_EQ((*s)["indexing_options"]["patch_divider"], 3.9);
  EXPECT_EQ((*s)["indexing_options"]["skip_color_blocks"], true);
  EXPECT_EQ((*s)["detection_options"]["jump_every_frames"], 10);
  EXPECT_EQ((*s)["detection_options"]["content_analysis_every"], 25);
  auto defaults = ingest::form_to_video_indexing_settings(Json::object(), {});
  EXPECT_EQ((*defaults)["indexing_options"]["prefer_sharp"], true);
  EXPECT_EQ((*defaults)["indexing_options"]["patch_divider"], 1.9);
  EXPECT_EQ((*defaults)["detection_options"]["jump_every_frames"], 20);
  EXPECT_EQ((*defaults)["detection_options"]["content_analysis_every"], 40);
  EXPECT_FALSE(ingest::form_to_video_indexing_settings(Json{{"video_indexing_enabled_var", false}}, {}));
}

class IngestWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    auto o = test::quick_hub_options([this](ToolkitOps& hub) {
      hub.register_queue_task("transcribe", {"transcribe", [this](const Json& args) {
                                               std::lock_guard lock(seen_mutex);
                                               seen.push_back(args);
                                               hub_->processing_queue().update_status(args["queue_id"], "done");
                                               return Json();
                                             }});
    });
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    hub_ = hub.get();
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->whisper_model_names = [] { return std::vector<std::string>{"tiny", "base", "medium"}; };
    ui->whisper_languages = [] { return std::vector<std::string>{"English", "German"}; };
    // Every yes/no question is answered yes and its title is kept, so tests can check which
    // questions came up.
    ui->ask_yes_no = [this](const QString& title, const QString&) {
      asked.push_back(title.toStdString());
      return true;
    };
    // Messages are kept as "type: text", the form the tests compare against.
    ui->show_message = [this](const std::string& type, const QString&, const QString& text) {
      messages.push_back(type + ": " + text.toStdString());
    };
    ui->create_main_window();
    // Video indexing is stored as off, so unless a test changes it, only transcription is queued.
    fixture.app->save_config("video_indexing_enabled", Json(false));
    media = make_wav("clip one.wav");
  }
  void TearDown() override {
    ui.reset();
    hub.reset();
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
  }
  // Writes a one-second 440 Hz tone as a WAV file in the fixture's home folder, overwriting any
  // file already there.
  std::string make_wav(const std::string& name) {
    std::string path = (fixture.home.path() / name).string();
    run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                 path});
    return path;
  }
  // Returns null when the window does not open.
  IngestWindow* open(IngestOptions options, std::optional<std::string> queue_id = std::nullopt) {
    auto id = ui->open_ingest_window("Ingest", queue_id, options);
    return id ? ui->ingest_window(*id) : nullptr;
  }

  test::AppFixture fixture;
  std::unique_ptr<ToolkitOps> hub;
  ToolkitOps* hub_ = nullptr;
  std::unique_ptr<toolkit_UI> ui;
  std::string media;
  std::vector<std::string> asked, messages;
  std::mutex seen_mutex;
  std::vector<Json> seen;
};

TEST_F(IngestWindowTest, FileFieldValidityDrivesStart) {
  std::string second = make_wav("clip two.wav");
  IngestWindow* w = open({.source_file_path = "\"" + media + "\", \"" + second + "\""});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->start_button()->isEnabled());
  // One missing path among the quoted files marks only the file_path field invalid and disables
  // Start, and so does an empty field.
  w->file_field()->setText(QString::fromStdString("\"" + media + "\", \"/nowhere/missing.wav\""));
  EXPECT_FALSE(w->start_button()->isEnabled());
  EXPECT_EQ(w->form_invalid(), std::set<std::string>{"file_path"});
  w->file_field()->clear();
  EXPECT_FALSE(w->start_button()->isEnabled());
  // Start with an invalid form queues nothing.
  EXPECT_FALSE(ui->button_start_ingest(w));
  EXPECT_TRUE(hub->processing_queue().get_all_queue_items().empty());
}

TEST_F(IngestWindowTest, FormsAreFilledFromStoredSettings) {
  // Stored settings fill the matching form fields; every other field comes from its default, as
  // the checks below show.
  fixture.app->save_config("transcription_task", Json("translate"));
  fixture.app->save_config("whisper_model_name", Json("base"));
  IngestOptions o;
  o.source_file_path = media;
  IngestWindow* w = open(o);
  Json audio = w->audio_form_vars();
  EXPECT_EQ(audio["transcription_task_var"], "translate");
  EXPECT_EQ(audio["model_name_var"], "base");
  EXPECT_EQ(audio["device_var"], "auto");
  EXPECT_EQ(audio["initial_prompt_var"], " - How are you?\n - I'm fine, thank you.");
  EXPECT_EQ(audio["transcription_speaker_detection_threshold_var"], "0.3");
  EXPECT_EQ(w->video_form_vars()["video_indexing_enabled_var"], false);
  EXPECT_EQ(w->video_form_vars()["video_indexing_index_candidate_var"], "a sharper frame");
  EXPECT_EQ(w->analysis_form_vars()["group_questions_var"], false);
  // Letters never enter number fields.
  auto* threshold = qobject_cast<QLineEdit*>(w->field("transcription_speaker_detection_threshold_var"));
  threshold->clear();
  // The field filters what is typed, so "0a.5b" leaves "0.5".
  QTest::keyClicks(threshold, "0a.5b");
  EXPECT_EQ(threshold->text(), "0.5");
}

TEST_F(IngestWindowTest, StartQueuesTheTranscriptionAndClosesTheWindow) {
  // A reserved queue id makes the window work on that item, which waits for the user while the
  // window is open.
  std::string queue_id = hub->processing_queue().generate_queue_id("clip one.wav");
  IngestOptions o;
  o.source_file_path = media;
  IngestWindow* w = open(o, queue_id);
  EXPECT_EQ(hub->processing_queue().get_status(queue_id), "waiting user");
  std::string window_id = w->window_id;
  qobject_cast<QCheckBox*>(w->field("word_timestamps_var"))->setChecked(true);
  QTest::mouseClick(w->start_button(), Qt::LeftButton);
  EXPECT_FALSE(ui->get_window_by_id(window_id));
  EXPECT_TRUE(ui->get_window_by_id("queue"));
  ASSERT_TRUE(wait_until([&] { return hub->processing_queue().get_status(queue_id) == "done"; }));
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["source_file_path"], media);
  EXPECT_EQ(seen[0]["model_name"], "medium");
  EXPECT_EQ(seen[0]["whisper_options"]["word_timestamps"], true);
  // With the intervals field left empty, time_intervals is queued as true, the same value the
  // parser gives for blank text.
  EXPECT_EQ(seen[0]["time_intervals"], true);
}

// With the stored defaults, switches for work that has no operation in this
// build show off, cannot be turned on and say why; the ingest queues only
// the transcription and the stored settings stay as they were.
TEST_F(IngestWindowTest, SwitchesForWorkWithoutAnOperationAreOff) {
  // Both features are stored as on, to show that the window neither follows nor overwrites these
  // stored values.
  fixture.app->save_config("video_indexing_enabled", Json(true));
  fixture.app->save_config("transcription_group_questions", Json(true));
  IngestWindow* w = open({.source_file_path = media});
  ASSERT_TRUE(w);
  for (const char* var : {"transcription_speaker_detection_var", "video_indexing_enabled_var", "group_questions_var"}) {
    auto* box = qobject_cast<QCheckBox*>(w->field(var));
    ASSERT_TRUE(box) << var;
    EXPECT_FALSE(box->isChecked()) << var;
    EXPECT_FALSE(box->isEnabled()) << var;
    EXPECT_TRUE(box->toolTip().endsWith(" is not available in this version yet.")) << var;
  }
  QTest::mouseClick(w->start_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(seen_mutex);
    return !seen.empty();
  }));
  EXPECT_EQ(hub->processing_queue().get_all_queue_items().size(), 1u);
  EXPECT_EQ(fixture.app->get_app_setting("video_indexing_enabled", Json()), Json(true));
  EXPECT_EQ(fixture.app->get_app_setting("transcription_group_questions", Json()), Json(true));
}

TEST_F(IngestWindowTest, RefusalsQueueNothing) {
  IngestOptions o;
  o.source_file_path = media;
  IngestWindow* w = open(o);
  // Video indexing is stored as off, so unchecking transcription leaves nothing to do, and Start
  // is refused with a warning.
  qobject_cast<QCheckBox*>(w->field("transcription_enabled_var"))->setChecked(false);
  EXPECT_FALSE(ui->button_start_ingest(w));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "warning: Both transcription and video indexing are disabled. Enable one of them to proceed.");

  qobject_cast<QCheckBox*>(w->field("transcription_enabled_var"))->setChecked(true);
  auto* box = qobject_cast<QPlainTextEdit*>(w->field("time_intervals_var"));
  // An unfinished second line fails the whole field and disables Start until the text is fixed.
  box->setPlainText("0 - 10\n20 -");
  EXPECT_FALSE(w->validate_time_interval_var("time_intervals"));
  EXPECT_FALSE(w->start_button()->isEnabled());
  box->setPlainText("0 - 10");
  EXPECT_TRUE(w->validate_time_interval_var("time_intervals"));
  EXPECT_TRUE(w->start_button()->isEnabled());
  EXPECT_TRUE(hub->processing_queue().get_all_queue_items().empty());
}

TEST_F(IngestWindowTest, CancelAsksAndMarksTheReservedItem) {
  // Escape asks "Cancel Ingest", which the stub answers yes; the window closes and the reserved
  // item is marked canceled instead of being left waiting.
  std::string queue_id = hub->processing_queue().generate_queue_id("x");
  IngestOptions o;
  o.source_file_path = media;
  IngestWindow* w = open(o, queue_id);
  std::string window_id = w->window_id;
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_EQ(asked, std::vector<std::string>{"Cancel Ingest"});
  EXPECT_FALSE(ui->get_window_by_id(window_id));
  EXPECT_EQ(hub->processing_queue().get_status(queue_id), "canceled");
}

// Timecodes in the intervals of a transcription without timecode data: the
// editor is offered the transcription's timecode dialog; a timecode that does
// not read at the rate is refused with its own warning.
TEST_F(IngestWindowTest, TimecodeIntervalsAskForTheTimecodeData) {
  // Transcription windows are installed and linked so the ingest window can reach the timecode
  // form. The stub answers that form with a start of 10:00:00:00 at 25 fps and records its title.
  auto edit = install_transcription_windows(*ui);
  ui->transcription_windows = edit.get();
  std::vector<std::string> forms;
  edit->ask_form = [&](const QString& title, const std::vector<FormField>&) -> std::optional<Json> {
    forms.push_back(title.toStdString());
    return Json{{"start_tc", "10:00:00:00"}, {"fps", "25"}};
  };
  // The transcription carries no timecode data, so timecode intervals have to ask for it.
  const std::string path = (fixture.home.path() / "tc.transcription.json").string();
  test::write_file(path, Json{{"name", "tc"}, {"segments", Json::array()}, {"audio_file_path", media}}.dump());
  IngestOptions o;
  o.transcription_file_path = path;
  o.retranscribe = true;
  o.time_intervals = "10:00:01:00 - 10:00:02:12\n10:00:03:00 - 10:00:04:00";
  IngestWindow* w = open(o);
  ASSERT_TRUE(w);
  // One "Error" question covers both timecode lines, and the form is shown only once.
  ASSERT_TRUE(ui->button_start_ingest(w));
  // Asked once for the whole text.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "Error"), 1);
  EXPECT_EQ(forms, std::vector<std::string>{"Timeline Timecode Info"});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(seen_mutex);
    return !seen.empty();
  }));
  {
    std::lock_guard lock(seen_mutex);
    // Timecodes are counted in seconds from the start timecode: 10:00:02:12 is 2 s + 12/25 s =
    // 2.48 s, and 10:00:03:00 to 10:00:04:00 gives 3 to 4.
    const Json intervals = seen[0]["time_intervals"];
    ASSERT_EQ(intervals.size(), 2u) << intervals;
    EXPECT_EQ(intervals[0][0], 1);
    EXPECT_NEAR(intervals[0][1].get<double>(), 2.48, 1e-6);
    EXPECT_EQ(intervals[1], Json::parse("[3, 4]"));
  }
  // Pending saves are flushed before a second window opens on the same file.
  Transcription::flush_all_pending_saves();

  asked.clear();
  // Frame 30 cannot occur at 25 fps, so this timecode is refused with a warning that names it,
  // then an error that names the whole interval, and no question is asked.
  o.time_intervals = "10:00:01:30 - 10:00:02:00";
  w = open(o);
  ASSERT_TRUE(w);
  EXPECT_FALSE(ui->button_start_ingest(w));
  EXPECT_TRUE(asked.empty());
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0], "warning: The timecode \"10:00:01:30\" you entered is invalid. Please try again.");
  EXPECT_EQ(messages.back(), "error: Invalid time interval: 10:00:01:30 - 10:00:02:00");
}

TEST_F(IngestWindowTest, RetranscribeWithoutAudioPathClosesWithoutAsking) {
  std::string path = (fixture.home.path() / "x.transcription.json").string();
  test::write_file(path, R"({"name": "x", "segments": []})");
  IngestOptions o;
  o.transcription_file_path = path;
  o.retranscribe = true;
  // A retranscription needs the transcription's audio path; without one the window does not open,
  // asks nothing and leaves no ingest window behind.
  EXPECT_FALSE(ui->open_ingest_window("Ingest", std::nullopt, o));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(ui->get_all_windows_of_type("ingest").empty());
}

TEST_F(IngestWindowTest, Screenshots) {
  IngestOptions o;
  o.source_file_path = media;
  IngestWindow* w = open(o);
  QDir().mkpath(QString::fromStdString((test::binary_dir() / "screenshots").string()));
  const char* names[] = {"ingest_audio.png", "ingest_video.png", "ingest_analysis.png"};
  qobject_cast<QCheckBox*>(w->field("video_indexing_enabled_var"))->setChecked(true);
  // Each of the three tabs is captured in turn at a fixed size, with events processed first so
  // that the resize is laid out.
  for (int tab = 0; tab < 3; ++tab) {
    w->tabs()->setCurrentIndex(tab);
    QWidget* window = w->window();
    window->resize(520, 760);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->grab().save(QString::fromStdString((test::binary_dir() / "screenshots" / names[tab]).string())));
  }
}

// The saved file is the record Start would queue, without the file's own fields.
TEST_F(IngestWindowTest, BatchSettingsSavedAreWhatStartQueues) {
  IngestOptions o;
  o.source_file_path = media;
  IngestWindow* w = open(o);
  ASSERT_TRUE(w);
  qobject_cast<QCheckBox*>(w->field("word_timestamps_var"))->setChecked(true);
  qobject_cast<QPlainTextEdit*>(w->field("excluded_time_intervals_var"))->setPlainText("2 - 3.5\n1:00 - 1:30");
  const std::filesystem::path saved = fixture.home.path() / "batch.json";
  // The save dialog returns a fixed path, and the button is found by its text among the window's
  // children.
  ui->save_dialog = [&](const QString&, const QString&, const QString&) { return QString::fromStdString(saved.string()); };
  QPushButton* save = nullptr;
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == "Save Settings for Batch...") save = b;
  ASSERT_TRUE(save);
  QTest::mouseClick(save, Qt::LeftButton);
  std::string error;
  auto read = batch::read_settings_file(saved, &error);
  ASSERT_TRUE(read && read->transcription) << error;
  EXPECT_FALSE(read->video_indexing);

  QTest::mouseClick(w->start_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(seen_mutex);
    return !seen.empty();
  }));
  std::lock_guard lock(seen_mutex);
  // Per-item fields are stripped from the queued arguments so that they can be compared with the
  // saved batch record.
  TranscriptionSettings queued = batch::without_item_fields(TranscriptionSettings::from_json(seen[0]));
  // The queue names the device it resolved "auto" to, and takes the request
  // (transcribe, translate or both) as the items it makes.
  queued.device = read->transcription->device;
  queued.transcription_task = read->transcription->transcription_task;
  EXPECT_EQ(read->transcription->to_json().dump(), queued.to_json().dump());
  EXPECT_EQ(read->transcription->excluded_time_intervals,
            (std::optional<TranscriptionSettings::Intervals>{{{2.0, 3.5}, {60.0, 90.0}}}));
  EXPECT_EQ(read->transcription->whisper_options.word_timestamps, std::optional<bool>(true));

  // A bad interval is said in the window and nothing is written.
  IngestWindow* again = open(o);
  ASSERT_TRUE(again);
  qobject_cast<QPlainTextEdit*>(again->field("time_intervals_var"))->setPlainText("soon - later");
  // The earlier file is removed first, so its absence afterwards shows that the bad interval
  // stopped the save.
  std::filesystem::remove(saved);
  for (auto* b : again->findChildren<QPushButton*>())
    if (b->text() == "Save Settings for Batch...") QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_FALSE(std::filesystem::exists(saved));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "error: Invalid time interval: soon - later"), messages.end());
}
