// Selection commands of transcription windows: copies with timecodes,
// re-transcription intervals, speaker detection and question grouping
// requests, exports with their refusals, and the timecode dialogs.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>

#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/processing_queue.h"
#include "ui/ingest_window.h"
#include "transcription_window_fixture.h"

namespace vantrel::test {
namespace {

class CommandsTest : public TranscriptionWindowFixture {
 protected:
  void SetUp() override {
    TranscriptionWindowFixture::SetUp();
    // Records each form's title and fields and returns queued answers front first. An empty queue
    // returns `nullopt`, which counts as a cancelled dialog.
    edit->ask_form = [this](const QString& title, const std::vector<FormField>& fields) -> std::optional<Json> {
      forms.push_back(title.toStdString());
      form_fields.push_back(fields);
      if (form_answers.empty()) return std::nullopt;
      auto a = form_answers.front();
      form_answers.pop_front();
      return a;
    };
    // Records the title and suggested path and returns `save_answer`; an empty answer is a
    // cancelled dialog.
    ui->save_dialog = [this](const QString& title, const QString& suggested, const QString&) {
      save_titles.push_back(title.toStdString());
      suggestions.push_back(suggested.toStdString());
      return QString::fromStdString(save_answer);
    };
  }
  std::string clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }
  std::vector<std::string> message_titles() {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.type + "|" + m.title);
    return out;
  }
  // Runs the line's context menu, choosing the item that starts with `choose`.
  void choose_in_menu(int line, const QString& choose) {
    // Replaces showing the line's context menu: it triggers the first enabled action whose text
    // starts with `choose`, and fails the test if none exists.
    edit->run_menu = [choose](QMenu* menu, const QPoint&) {
      for (QAction* a : menu->actions())
        if (a->text().startsWith(choose) && a->isEnabled()) {
          a->trigger();
          return;
        }
      ADD_FAILURE() << "no enabled item " << choose.toStdString();
    };
    // Builds the context menu for the line, which then runs through the hook above.
    window()->segment_actions(line);
  }

  // Consumed one per form shown, front first.
  std::deque<std::optional<Json>> form_answers;
  std::vector<std::string> forms;
  std::vector<std::vector<FormField>> form_fields;
  std::vector<std::string> save_titles, suggestions;
  std::string save_answer;
};

// Line n of the sample runs from n - 1 to n s; lines 1 and 6 are speaker lines.
TEST_F(CommandsTest, CopiesWithTimecodesAndBlocks) {
  struct Case {
    const char* what;
    std::vector<int> lines;
    bool block;
    std::optional<std::pair<Json, std::string>> timecode_data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"block TC of lines 2, 3 and 7", {2, 3, 7}, true, std::pair<Json, std::string>{Json(24), "01:00:00:00"},
       "01:00:01:00:\nLine 2 says something.\nLine 3 says something.\n\n[...]\n\n01:00:06:00:\nLine 7 says something."},
      {"TC column", {3, 2}, false, std::pair<Json, std::string>{Json(25), "10:00:00:00"},
       "10:00:01:00\tLine 2 says something.\n10:00:02:00\tLine 3 says something."},
      {"23.976 counts 24 frames a second", {3}, false, std::pair<Json, std::string>{Json("23.976"), "00:00:10:00"},
       "00:00:12:00\tLine 3 says something."},
      {"29.97 drop frame counts 30", {8}, false, std::pair<Json, std::string>{Json("29.97"), "00:00:59;00"},
       "00:01:06;02\tLine 8 says something."},
      {"seconds without timecode data", {2, 3}, false, std::nullopt,
       "1.00\tLine 2 says something.\n2.00\tLine 3 says something."},
      {"blocks without timecode data have no headings", {2, 3, 7}, true, std::nullopt,
       "Line 2 says something.\nLine 3 says something.\n\n[...]\nLine 7 says something."},
  };
  for (const auto& c : cases) {
    // Each case opens its own file, named by its index in `cases`, so timecode data stored by one
    // case does not reach the next.
    open_record(edit_sample_record(10), std::string("copy") + std::to_string(&c - cases.data()) + ".transcription.json");
    if (c.timecode_data) doc()->set_timecode_data(c.timecode_data->first, Json(c.timecode_data->second));
    window()->segments_to_selection(c.lines);
    window()->commands().button_copy_segments_to_clipboard(c.block);
    EXPECT_EQ(clipboard(), c.expected) << c.what;
  }
  // Without timecode data the window asked once whether to enter it.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "Timecode data not found"), 2);
}

// A transcription that stores no timecode data takes it from the Resolve
// timeline it was made from, else from its media, and keeps it; only when
// neither tells is the user asked, with the dialog filled in with what is known.
TEST_F(CommandsTest, CopyWithTcTakesTimecodeDataFromTheMediaOrTheTimeline) {
  ASSERT_TRUE(make_clip(dir.path() / "tc25.mov", {"-timecode", "01:00:00:00"}));
  ASSERT_TRUE(make_clip(dir.path() / "plain.mp4"));
  ASSERT_TRUE(make_clip(dir.path() / "voice.wav", {}, "", true));
  // A host connected to project "Film" with the named timeline open, at the given fps and start
  // timecode.
  auto connected = [](const std::string& timeline, Json fps, const std::string& start) {
    NleState s;
    s.resolve = true;
    s.current_project = "Film";
    s.current_timeline = Json{{"name", timeline}, {"startTC", start}};
    s.current_timeline_fps = fps;
    s.current_start_tc = start;
    return s;
  };
  struct Case {
    const char* what;
    std::string media;
    std::optional<NleState> nle;
    std::string copied;
    std::optional<std::pair<Json, std::string>> stored;  // absent: asked, and nothing stored
    Json fps_prefilled = Json();
  };
  // The mov's timecode track gives 25 fps from 01:00:00:00, and the mp4 without one starts at zero
  // at 25 fps. The open timeline "Edit 1" matches the record's timeline and project, so its 24 fps
  // from 10:00:00:00 wins over the media. The wav has no frame rate, so the user is asked with an
  // empty rate. A differently named open timeline is not used, but its 25 fps fills in the dialog.
  const std::vector<Case> cases = {
      {"a 25 fps camera file with a timecode track", "tc25.mov", std::nullopt,
       "01:00:01:00\tLine 2 says something.\n01:00:02:00\tLine 3 says something.",
       std::pair<Json, std::string>{Json(25), "01:00:00:00"}},
      {"a file without timecode starts at zero", "plain.mp4", std::nullopt,
       "00:00:01:00\tLine 2 says something.\n00:00:02:00\tLine 3 says something.",
       std::pair<Json, std::string>{Json(25), "00:00:00:00"}},
      {"the timeline it was made from comes first", "tc25.mov", connected("Edit 1", Json(24), "10:00:00:00"),
       "10:00:01:00\tLine 2 says something.\n10:00:02:00\tLine 3 says something.",
       std::pair<Json, std::string>{Json(24), "10:00:00:00"}},
      {"sound alone has no frame rate", "voice.wav", std::nullopt,
       "1.00\tLine 2 says something.\n2.00\tLine 3 says something.", std::nullopt, Json("")},
      {"another open timeline only fills in the dialog", "voice.wav", connected("Other", Json(25), "01:00:00:00"),
       "1.00\tLine 2 says something.\n2.00\tLine 3 says something.", std::nullopt, Json(25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json record = edit_sample_record(10);
    record["audio_file_path"] = c.media;
    record["timeline_name"] = "Edit 1";
    record["project_name"] = "Film";
    open_record(record, "tc" + std::to_string(&c - cases.data()) + ".transcription.json");
    // The host state is set for this case only and cleared right after the copy, so every case
    // starts disconnected.
    if (c.nle) NLE::update([&](NleState& s) { s = *c.nle; });
    asked.clear();
    form_fields.clear();
    // "Yes" opens the form, but `form_answers` is empty, so the form is cancelled and the copy
    // falls back to seconds.
    answers = {true};  // enter them now: the dialog is then cancelled
    window()->segments_to_selection(std::vector<int>{2, 3});
    window()->commands().button_copy_segments_to_clipboard(false);
    NLE::clear();
    EXPECT_EQ(clipboard(), c.copied);
    const Json file = saved();
    if (c.stored) {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(file.value("timeline_fps", Json()), c.stored->first);
      EXPECT_EQ(file.value("timeline_start_tc", Json()), c.stored->second);
    } else {
      EXPECT_EQ(asked, std::vector<std::string>{"Timecode data not found"});
      ASSERT_EQ(form_fields.size(), 1u);
      // Field 1 is the start timecode and field 2 the frame rate; field 0 holds the prompt.
      EXPECT_EQ(form_fields[0][1].default_value, Json("01:00:00:00"));
      EXPECT_EQ(form_fields[0][2].label, "Frame Rate:");
      EXPECT_EQ(form_fields[0][2].default_value, c.fps_prefilled);
      EXPECT_FALSE(file.contains("timeline_fps"));
    }
  }
}

TEST_F(CommandsTest, NoSelectionCopiesTheActiveLine) {
  open_record(edit_sample_record(10));
  window()->set_active_segment(4);
  // With no selection, the active line is copied.
  window()->commands().button_copy_segments_to_clipboard(true);
  EXPECT_EQ(clipboard(), "Line 4 says something.");
  // With `allow_active` false, nothing is taken at all.
  TextBlocks blocks = window()->commands().get_segments_or_selection({.allow_active = false});
  EXPECT_TRUE(blocks.blocks.empty());
  EXPECT_TRUE(blocks.segments.empty());
}

Json spaced_record() {
  Json segments = Json::array();
  const std::vector<std::pair<double, double>> times = {{0, 10}, {10, 12}, {12, 20}, {20, 25}, {25, 30}};
  for (std::size_t i = 0; i < times.size(); ++i)
    segments.push_back({{"id", i}, {"start", times[i].first}, {"end", times[i].second}, {"text", "line " + std::to_string(i + 1)}});
  return Json{{"name", "Spaced"}, {"segments", segments}, {"audio_file_path", "spaced.wav"}};
}

TEST_F(CommandsTest, RetranscribePassesTheIntervalsOfNonAdjacentLines) {
  open_record(spaced_record());
  // The audio file must exist for re-transcription to start.
  write_file(dir.path() / "spaced.wav", "RIFF");
  const std::string transcription_path = path.string();
  window()->segments_to_selection(std::vector<int>{4, 2});
  answers = {true};
  ASSERT_TRUE(window()->commands().button_retranscribe());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Re-transcribe");
  EXPECT_EQ(asked_texts[0],
            "Working on this transcription while it's being re-transcribed is not recommended.\n\nDo you still want to "
            "re-transcribe the selected segments?");
  // The window made way for the ingest window.
  EXPECT_EQ(edit->find(id), nullptr);
  IngestWindow* ingest =
      ui->ingest_window("ingest-" + Transcription::path_id_of(TranscriptionWindows::normalized_path(transcription_path)));
  ASSERT_NE(ingest, nullptr);
  EXPECT_TRUE(ingest->options.retranscribe);
  EXPECT_EQ(ingest->options.video_indexing_enabled, std::optional<bool>(false));
  EXPECT_EQ(ingest->options.time_intervals.value_or(""), "10-12\n20-25\n");
}

TEST_F(CommandsTest, RetranscribeWithoutSelectionAsksForTheWholeTranscript) {
  open_record(spaced_record());
  answers = {false};
  // Declining the whole-transcript question stops everything and leaves the window open.
  EXPECT_FALSE(window()->commands().button_retranscribe());
  ASSERT_EQ(asked_texts.size(), 1u);
  EXPECT_NE(asked_texts[0].find("Do you still want to re-transcribe the entire transcript?"), std::string::npos);
  EXPECT_NE(edit->find(id), nullptr);
}

TEST_F(CommandsTest, SpeakerDetectionFromTheMenuOfOneLineWorksOnTheWholeFile) {
  // Without an operation the item is there but cannot be chosen.
  open_record(spaced_record());
  bool found_disabled = false;
  // No speaker detection task is registered yet, so the item must be disabled and must explain why
  // in a tooltip.
  edit->run_menu = [&](QMenu* menu, const QPoint&) {
    for (QAction* a : menu->actions())
      if (a->text() == "Detect Speakers") found_disabled = !a->isEnabled() && !a->toolTip().isEmpty();
  };
  window()->segment_actions(2);
  EXPECT_TRUE(found_disabled);

  // The registered task marks its queue item done and returns.
  hub->register_queue_task("speaker_detection", {"speaker_detection", [this](const Json& args) {
                                                   hub_->processing_queue().update_status(args["queue_id"], "done");
                                                   return Json();
                                                 }});
  window()->set_active_segment(2);
  answers = {true};
  // The threshold arrives as the string "0.4" and is queued as the number 0.4.
  form_answers = {Json{{"device", "auto"}, {"threshold", "0.4"}}};
  choose_in_menu(2, "Detect Speakers");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Detect Speakers");
  EXPECT_NE(asked_texts[0].find("overwrite all existing transcription speakers"), std::string::npos);
  ASSERT_EQ(forms, std::vector<std::string>{"Speaker Detection Settings"});
  // Found through the queue: the item for the whole file.
  bool queued = false;
  for (const auto& item : hub->processing_queue().get_all_queue_items()) {
    if (item.value("name", "") != "Spaced (Speaker Detection)") continue;
    queued = true;
    // Chosen from one line's menu, detection still covers the whole file, which an empty interval
    // list expresses.
    EXPECT_EQ(item["time_intervals"], Json::array());
    EXPECT_EQ(item["transcription_speaker_detection_threshold"], Json(0.4));
  }
  EXPECT_TRUE(queued);
}

TEST_F(CommandsTest, SpeakerDetectionThresholdMustBeAboveZeroAndAtMostOne) {
  open_record(spaced_record());
  hub->register_queue_task("speaker_detection", {"speaker_detection", [](const Json&) { return Json(); }});
  window()->segments_to_selection(std::vector<int>{2, 4});
  answers = {true};
  // 1.5, 0, "abc" and "" are each refused with a message and the form shown again. "1" is accepted
  // because the upper bound is inclusive, so five forms are shown and four refused.
  form_answers = {Json{{"device", "auto"}, {"threshold", "1.5"}}, Json{{"device", "auto"}, {"threshold", "0"}},
                  Json{{"device", "auto"}, {"threshold", "abc"}}, Json{{"device", "auto"}, {"threshold", ""}},
                  Json{{"device", "cpu"}, {"threshold", "1"}}};
  auto queue_id = window()->commands().button_detect_speakers();
  ASSERT_TRUE(queue_id);
  EXPECT_EQ(asked[0], "Detect Speakers for Selection");
  EXPECT_EQ(forms.size(), 5u);
  int refused = 0;
  for (const auto& m : messages)
    if (m.title == "Invalid Threshold") {
      ++refused;
      EXPECT_EQ(m.text, "Speaker detection threshold must be greater than 0, but maximum 1.");
    }
  EXPECT_EQ(refused, 4);
  // The dialog opens again with the entry marked and the refused value in it.
  EXPECT_FALSE(form_fields[0][1].error);
  EXPECT_TRUE(form_fields[1][1].error);
  EXPECT_EQ(form_fields[1][1].default_value, Json("1.5"));
  auto item = hub->processing_queue().get_item(*queue_id);
  ASSERT_TRUE(item);
  // Here the intervals are pairs of numbers, unlike the text lines passed to re-transcription.
  EXPECT_EQ((*item)["time_intervals"], Json::parse("[[10, 12], [20, 25]]"));
  // The accepted "1" is stored as the number 1.0.
  EXPECT_EQ((*item)["transcription_speaker_detection_threshold"], Json(1.0));
}

TEST_F(CommandsTest, QuestionGroupingNeedsAGroupName) {
  open_record(spaced_record());
  hub->register_queue_task("group_questions", {"group_questions", [](const Json&) { return Json(); }});
  // An empty name is refused with a reason and asked for again; closing the dialog stops.
  form_answers = {Json{{"group_name", "  "}}};
  EXPECT_FALSE(window()->commands().button_group_questions());
  ASSERT_EQ(form_fields.size(), 2u);
  EXPECT_TRUE(form_fields[1][0].error);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Group name missing");
  EXPECT_EQ(messages[0].text, "Please enter a name for the group of questions.");
  // "" is refused once more, giving a second message in total, and "Questions" is then accepted.
  form_answers = {Json{{"group_name", ""}}, Json{{"group_name", "Questions"}}};
  auto queue_id = window()->commands().button_group_questions();
  ASSERT_TRUE(queue_id);
  EXPECT_EQ(messages.size(), 2u);
  // Five lines: no question about working on the file.
  EXPECT_TRUE(asked.empty());
  auto item = hub->processing_queue().get_item(*queue_id);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["name"], "Spaced (Group Questions)");
}

TEST_F(CommandsTest, ExportsOfATranscriptionWithoutLinesWriteNothing) {
  // A record without lines: each export refuses before any save dialog opens. SRT words its
  // warning differently from the others.
  open_record(Json{{"name", "Empty"}, {"segments", Json::array()}});
  save_answer = (dir.path() / "out.any").string();
  struct Case {
    std::function<bool()> run;
    std::string title, text;
  };
  const std::vector<Case> cases = {
      {[&] { return window()->commands().button_export_as_srt(); }, "No segments to export", "No segments found in this transcription."},
      {[&] { return window()->commands().button_export_as_txt(); }, "No transcription data", "No transcription data was found."},
      {[&] { return window()->commands().button_export_as_avid_ds(); }, "No transcription data", "No transcription data was found."},
      {[&] { return window()->commands().button_export_as_fusion_text_comp(); }, "No transcription data",
       "No transcription data was found."},
  };
  for (const auto& c : cases) {
    messages.clear();
    EXPECT_FALSE(c.run());
    ASSERT_EQ(messages.size(), 1u) << c.title;
    EXPECT_EQ(messages[0].type, "warning");
    EXPECT_EQ(messages[0].title, c.title);
    EXPECT_EQ(messages[0].text, c.text);
  }
  EXPECT_TRUE(save_titles.empty());
  EXPECT_FALSE(std::filesystem::exists(save_answer));
}

TEST_F(CommandsTest, AvidDsAndFusionStopWithoutTimecodeData) {
  open_record(spaced_record());
  save_answer = (dir.path() / "avid.txt").string();
  // AVID DS asks whether to enter timecode data; declining aborts with an error.
  answers = {false};
  EXPECT_FALSE(window()->commands().button_export_as_avid_ds());
  EXPECT_EQ(asked, std::vector<std::string>{"Timecode data not found"});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "error");
  EXPECT_EQ(messages[0].title, "No timecode data");
  EXPECT_EQ(messages[0].text, "No timecode data was found for this transcription.\n\nAborting AVID DS export.");
  messages.clear();
  // Fusion fails for the same reason, but with its own title.
  EXPECT_FALSE(window()->commands().button_export_as_fusion_text_comp());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "No timecode data found");
  EXPECT_TRUE(save_titles.empty());
  EXPECT_FALSE(std::filesystem::exists(save_answer));
}

TEST_F(CommandsTest, ExportSaysInTheWindowWhichLinesWereLeftOut) {
  Json record = spaced_record();
  record["segments"][1]["text"] = "  ";
  record["segments"][3]["end"] = 20;
  record["segments"][4]["end"] = 25;
  open_record(record);
  save_answer = (dir.path() / "gaps.srt").string();
  ASSERT_TRUE(window()->commands().button_export_as_srt());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "warning");
  EXPECT_EQ(messages[0].title, "SRT file export");
  EXPECT_EQ(messages[0].text,
            "The SRT file was exported successfully.\n\nPlease note:"
            "\n- 1 line without text was left out of the export."
            "\n- 2 lines that end where they start were left out of the export.");
  // The text file has no times and keeps the zero-length lines.
  messages.clear();
  save_answer = (dir.path() / "gaps.txt").string();
  ASSERT_TRUE(window()->commands().button_export_as_txt());
  ASSERT_EQ(messages.size(), 1u);
  // The text file drops only the blank line, since it writes no times.
  EXPECT_EQ(messages[0].text,
            "The text file was exported successfully.\n\nPlease note:\n- 1 line without text was left out of the export.");
}

TEST_F(CommandsTest, ExportAsChoosesTheFormatByTheEnding) {
  open_record(spaced_record());
  struct Case {
    std::string file;
    std::string message_title;
    std::string starts_with;  // empty: no file written
  };
  // The format follows the file ending, ignoring case (".VTT"). An unknown ending writes nothing
  // and says so.
  const std::vector<Case> cases = {
      {"a.srt", "SRT file export", "1\n00:00:00,000 --> 00:00:10,000\n"},
      {"b.VTT", "WebVTT file export", "WEBVTT\n\n00:00:00.000 --> 00:00:10.000\nline 1\n"},
      {"c.txt", "Text file export", "line 1\nline 2\n"},
      {"d.doc", "Not supported", ""},
  };
  for (const auto& c : cases) {
    messages.clear();
    save_answer = (dir.path() / c.file).string();
    const bool written = window()->commands().button_export_as();
    EXPECT_EQ(written, !c.starts_with.empty()) << c.file;
    ASSERT_EQ(messages.size(), 1u) << c.file;
    EXPECT_EQ(messages[0].title, c.message_title);
    if (c.starts_with.empty()) {
      EXPECT_EQ(messages[0].text, "Export as .doc is not supported.");
      EXPECT_FALSE(std::filesystem::exists(save_answer));
    } else {
      EXPECT_EQ(read_file(save_answer).rfind(c.starts_with, 0), 0u) << read_file(save_answer);
    }
  }
  EXPECT_EQ(save_titles.front(), "Export as...");
  // Suggested beside the transcription, under its name.
  EXPECT_EQ(suggestions.front(), (dir.path() / "interview.srt").string());
  // A cancelled dialog says nothing.
  messages.clear();
  // A cancelled save dialog makes the export return false with no message.
  save_answer.clear();
  EXPECT_FALSE(window()->commands().button_export_as_srt());
  EXPECT_TRUE(messages.empty());
}

TEST_F(CommandsTest, TimecodeDialogRefusesWhatDoesNotReadAndStoresTheRest) {
  open_record(spaced_record());
  // Frame 30 does not exist at 25 fps and "nope" is no rate, so both are refused and the form is
  // shown again; the third answer is stored. The fps is kept as the string "25".
  form_answers = {Json{{"start_tc", "01:00:00:30"}, {"fps", "25"}}, Json{{"start_tc", "01:00:00:00"}, {"fps", "nope"}},
                  Json{{"start_tc", "01:00:00:00"}, {"fps", "25"}}};
  auto data = edit->ask_for_transcription_timecode_data(window()->get_window_transcription());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second, "01:00:00:00");
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "Timeline Timecode Info"), 3);
  EXPECT_EQ(form_fields[0][0].label, "Please enter the timecode info for the transcription Spaced.");
  int refused = 0;
  for (const auto& m : messages)
    if (m.title == "Timecode or Frame Rate error") ++refused;
  EXPECT_EQ(refused, 2);
  Json stored = saved();
  EXPECT_EQ(stored["timeline_start_tc"], "01:00:00:00");
  EXPECT_EQ(stored["timeline_fps"], "25");
}

TEST_F(CommandsTest, GoToTimecodeProposesTheActiveLineAndAsksAgainAfterABadOne) {
  open_record(spaced_record());
  doc()->set_timecode_data(Json(25), Json("01:00:00:00"));
  window()->set_active_segment(3);
  form_answers = {Json{{"timecode", "abc"}}, Json{{"timecode", "01:00:21:00"}}};
  window()->commands().go_to_timecode_dialog();
  ASSERT_EQ(form_fields.size(), 2u);
  EXPECT_EQ(form_fields[0][0].default_value, Json("01:00:12:00"));
  EXPECT_EQ(form_fields[1][0].default_value, Json("abc"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].title, "Timecode error");
  EXPECT_EQ(messages[0].text, "Invalid Timecode\n\"abc\".\n\nTry again.");
  EXPECT_EQ(window()->get_active_segment(), std::optional<int>(4));
}

TEST_F(CommandsTest, KeysReachTheCommands) {
  open_record(edit_sample_record(10));
  window()->segments_to_selection(std::vector<int>{2});
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  // Ctrl+Shift+C copies with timecodes; with no timecode data it falls back to seconds.
  EXPECT_TRUE(window()->transcription_window_keypress(&copy, true));
  EXPECT_EQ(clipboard(), "1.00\tLine 2 says something.");
  QKeyEvent equal(QEvent::KeyPress, Qt::Key_Equal, Qt::NoModifier, "=");
  // "=" is taken as a command and, lacking timecode data, asks for it.
  EXPECT_TRUE(window()->transcription_window_keypress(&equal, true));
  // No timecode data: asked again, declined, nothing more.
  EXPECT_EQ(asked.back(), "Timecode data not found");
}

}  // namespace
}  // namespace vantrel::test
