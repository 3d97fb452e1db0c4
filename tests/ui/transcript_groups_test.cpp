/*
 * Tests `TranscriptGroupsModule`, the groups panel of a transcription window. A group is a named
 * set of time intervals, and selecting one selects the transcript lines lying wholly inside them.
 * The fixture opens the sample record with the given `transcript_groups` and keeps the window's
 * panel. Helpers read the listed names, the sorted selected line numbers, and the groups in the
 * saved file, so each test checks screen and disk together. Listing, keys, creation with undo,
 * renaming, updating segments, deleting, reloading after an outside change and batches from the
 * assistant are covered.
 */
#include "ui/transcript_groups.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>

#include <map>

#include "transcription_window_fixture.h"

using namespace vantrel;
using vantrel::test::wait_until;

namespace {

// `intervals` may be `Json()` (null) for a group without lines.
Json group(const std::string& name, Json intervals, const std::string& notes = "") {
  return Json{{"name", name}, {"notes", notes}, {"time_intervals", std::move(intervals)}};
}

// Times are in seconds; in the sample, line n runs from n - 1 to n s.
Json interval(double start, double end) { return Json{{"start", start}, {"end", end}}; }

class TranscriptGroupsTest : public test::TranscriptionWindowFixture {
 protected:
  // Returns the window id from the fixture, for tests that need the window itself.
  std::string open_with_groups(Json groups) {
    Json record = test::edit_sample_record();
    record["transcript_groups"] = std::move(groups);
    open_record(record);
    panel = window()->groups_module();
    EXPECT_TRUE(panel);
    return id;
  }
  std::vector<std::string> shown_names() {
    std::vector<std::string> names;
    for (int i = 0; i < panel->list()->count(); ++i) names.push_back(panel->list()->item(i)->text().toStdString());
    return names;
  }
  std::vector<int> selected_lines() {
    auto lines = window()->get_segments_or_selection_indexes(false).value_or(std::vector<int>{});
    // Sorted so that comparisons do not depend on the order in which lines were selected.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // A file without groups gives null, which `empty()` treats as no groups.
  Json saved_groups() { return saved().value("transcript_groups", Json()); }
  TranscriptGroupsModule* panel = nullptr;
};

}  // namespace

TEST_F(TranscriptGroupsTest, ListedByNameAndSelectingSelectsTheirLines) {
  // The keys are ids and the names differ in case. The list is sorted by name ignoring case, so
  // "Alpha", "beta", "zeta".
  open_with_groups({{"zeta1", group("zeta", Json::array({interval(3, 6), interval(8, 9)}))},
                    {"alpha1", group("Alpha", Json::array({interval(1, 3)}))},
                    {"beta1", group("beta", Json())}});
  EXPECT_EQ(shown_names(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  // The edit form stays hidden until a group is selected.
  EXPECT_FALSE(panel->form()->isVisibleTo(panel));

  // Lines entirely inside the intervals: 4-6 and 9; the text scrolls to the first.
  panel->select_group("zeta1");
  EXPECT_EQ(selected_lines(), (std::vector<int>{4, 5, 6, 9}));
  EXPECT_TRUE(panel->form()->isVisibleTo(panel));
  EXPECT_EQ(panel->name_entry()->text(), "zeta");
  // Each box says what it holds, shown above it.
  std::map<QWidget*, QString> labels;
  for (QLabel* label : panel->form()->findChildren<QLabel*>())
    if (label->buddy() && label->isVisibleTo(panel)) labels[label->buddy()] = label->text();
  EXPECT_EQ(labels[panel->name_entry()], "Name:");
  EXPECT_EQ(labels[panel->notes_box()], "Notes:");
  // A group without intervals clears the line selection.
  panel->select_group("beta1");
  EXPECT_TRUE(selected_lines().empty());

  // Up and Down wrap around; from none, Up selects the last.
  panel->deselect_group();
  EXPECT_FALSE(panel->selected_group());
  panel->list()->setFocus();
  // Starting with nothing selected, Up picks the last item; Down from the last wraps to the first,
  // and Up from the first wraps back.
  QTest::keyClick(panel->list(), Qt::Key_Up);
  EXPECT_EQ(panel->selected_group(), std::optional<std::string>("zeta1"));
  QTest::keyClick(panel->list(), Qt::Key_Down);
  EXPECT_EQ(panel->selected_group(), std::optional<std::string>("alpha1"));
  QTest::keyClick(panel->list(), Qt::Key_Up);
  EXPECT_EQ(panel->selected_group(), std::optional<std::string>("zeta1"));
  // "v" typed in the panel does not select lines.
  window()->clear_selection();
  // In the text, V updates the group's segments (see the update test); typed in the list, it must
  // do nothing.
  QTest::keyClick(panel->list(), Qt::Key_V);
  EXPECT_TRUE(selected_lines().empty());

  // A click on the selected group deselects it.
  QListWidgetItem* zeta = panel->list()->item(2);
  QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    panel->list()->visualItemRect(zeta).center());
  EXPECT_FALSE(panel->selected_group());
  QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    panel->list()->visualItemRect(zeta).center());
  EXPECT_EQ(panel->selected_group(), std::optional<std::string>("zeta1"));

  // Opening the window again with a group to select.
  edit->open(path.string(), {.select_group = std::string("alpha1")});
  EXPECT_EQ(selected_lines(), (std::vector<int>{2, 3}));
}

TEST_F(TranscriptGroupsTest, NewGroupFromTheSelectionAndUndo) {
  open_with_groups(Json::object());
  for (int line : {2, 3, 5}) window()->segment_to_selection(line);
  panel->ask_group_name = [] { return std::optional<QString>("  Questions "); };
  QTest::keyClick(text, Qt::Key_G, Qt::ControlModifier);
  ASSERT_TRUE(panel->selected_group());
  EXPECT_EQ(status(), "New group added.");
  EXPECT_EQ(shown_names(), std::vector<std::string>{"Questions"});
  // The lines stay selected.
  EXPECT_EQ(selected_lines(), (std::vector<int>{2, 3, 5}));
  const std::string gid = *panel->selected_group();
  // The id starts with the trimmed name in lower case ("questions", 9 characters) followed by 20
  // more characters.
  EXPECT_EQ(gid.substr(0, 9), "questions");
  EXPECT_EQ(gid.size(), 9u + 20u);
  const Json on_disk = saved_groups();
  ASSERT_TRUE(on_disk.contains(gid));
  EXPECT_EQ(on_disk[gid]["name"], "Questions");
  EXPECT_EQ(on_disk[gid]["time_intervals"], Json::array({interval(1, 3), interval(4, 5)}));

  // Undone with Ctrl+Z like any other edit; the panel follows.
  QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier);
  // Undo reaches the panel asynchronously, so the check polls. It removes the group from the list
  // and from the file, and Ctrl+Shift+Z brings it back.
  ASSERT_TRUE(wait_until([&] { return shown_names().empty(); }));
  EXPECT_FALSE(panel->selected_group());
  EXPECT_TRUE(saved_groups().empty());
  QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(wait_until([&] { return shown_names().size() == 1; }));

  // With nothing selected it asks first; no stops, yes makes a group without intervals.
  window()->clear_selection();
  panel->ask_group_name = [] { return std::optional<QString>("Empty"); };
  // `answers` feeds the fixture's yes/no hook in order, and `asked` records the question titles.
  answers = {false};
  EXPECT_FALSE(panel->add_new_group());
  EXPECT_EQ(asked.back(), "Empty group");
  answers = {true};
  auto empty_id = panel->add_new_group();
  ASSERT_TRUE(empty_id);
  // A group made from an empty selection stores null intervals, not an empty array.
  EXPECT_TRUE(saved_groups()[*empty_id]["time_intervals"].is_null());
  // An empty name or a cancelled dialog makes nothing.
  panel->ask_group_name = [] { return std::optional<QString>("   "); };
  // A name of only spaces counts as empty after trimming.
  EXPECT_FALSE(panel->add_new_group());
  panel->ask_group_name = [] { return std::nullopt; };
  EXPECT_FALSE(panel->add_new_group());
  EXPECT_EQ(shown_names().size(), 2u);
}

TEST_F(TranscriptGroupsTest, RenamingToAnExistingNameAsksFirst) {
  open_with_groups({{"a1", group("Alpha", Json::array({interval(1, 2)}))},
                    {"b1", group("Beta", Json::array({interval(2, 3)}), "old notes")}});
  panel->select_group("b1");
  struct Case {
    const char* name_typed;
    const char* notes_typed;
    std::vector<bool> answers;
    const char* stored_name;
    const char* stored_notes;
    const char* status;
    bool question;
  };
  // Trace: " alpha " trims to "alpha", which matches Alpha ignoring case, so the user is asked;
  // "no" leaves b1 unchanged. "yes" stores "alpha" and trims the notes. Saving the same values
  // again asks nothing, because b1's own name is not a duplicate; it changes nothing and writes an
  // empty status. "Gamma" matches no group and is saved.
  const std::vector<Case> cases = {
      {" alpha ", "old notes", {false}, "Beta", "old notes", nullptr, true},
      {"alpha", "new notes ", {true}, "alpha", "new notes", "Group info updated.", true},
      {"alpha", "new notes", {}, "alpha", "new notes", "", false},
      {"Gamma", "", {}, "Gamma", "", "Group info updated.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_typed);
    asked.clear();
    answers.assign(c.answers.begin(), c.answers.end());
    panel->name_entry()->setText(c.name_typed);
    panel->notes_box()->setPlainText(c.notes_typed);
    panel->save_group_info();
    // Only the first question asked is checked.
    EXPECT_EQ(!asked.empty() && asked.front() == "Duplicate name?", c.question);
    const Json stored = doc()->get_all_transcript_groups()["b1"];
    EXPECT_EQ(stored["name"], c.stored_name);
    EXPECT_EQ(stored["notes"], c.stored_notes);
    if (c.status) {
      EXPECT_EQ(status().toStdString(), c.status);
    }
  }
  // b1 now lists under its new name, beside a1's "Alpha".
  EXPECT_EQ(shown_names(), (std::vector<std::string>{"Alpha", "Gamma"}));
  EXPECT_EQ(saved_groups()["b1"]["name"], "Gamma");

  // Typing in the form turns the window's key commands off until the focus leaves it.
  ui->get_window_by_id(id)->activateWindow();
  panel->name_entry()->setFocus();
  // Some window systems do not grant focus, so the typing checks run only when the entry actually
  // has it. Return in the entry ends typing.
  if (panel->name_entry()->hasFocus()) {
    EXPECT_TRUE(window()->typing());
    EXPECT_EQ(status(), "Group info not saved.");
    QTest::keyClick(panel->name_entry(), Qt::Key_Return);
    EXPECT_FALSE(window()->typing());
  }
}

TEST_F(TranscriptGroupsTest, UpdateSegmentsFollowsTheSelection) {
  open_with_groups({{"a1", group("Alpha", Json::array({interval(1, 3)}))}});
  panel->set_update_segments_option(true);
  panel->select_group("a1");
  window()->set_active_segment(4);
  QTest::keyClick(text, Qt::Key_V);
  EXPECT_EQ(status(), "Group segments updated.");
  EXPECT_EQ(saved_groups()["a1"]["time_intervals"], Json::array({interval(1, 4)}));
  // With the option off, the group lets go and the lines stay selected.
  panel->set_update_segments_option(false);
  window()->set_active_segment(8);
  QTest::keyClick(text, Qt::Key_V);
  EXPECT_FALSE(panel->selected_group());
  EXPECT_EQ(selected_lines(), (std::vector<int>{2, 3, 4, 8}));
  EXPECT_EQ(saved_groups()["a1"]["time_intervals"], Json::array({interval(1, 4)}));
}

TEST_F(TranscriptGroupsTest, DeletingAGroup) {
  open_with_groups({{"a1", group("Alpha", Json::array({interval(1, 3)}))}});
  panel->select_group("a1");
  panel->list()->setFocus();
  answers = {false};
  // Backspace in the list asks first, and "no" keeps the group.
  QTest::keyClick(panel->list(), Qt::Key_Backspace);
  EXPECT_EQ(asked, std::vector<std::string>{"Delete group?"});
  EXPECT_EQ(asked_texts.back(), "Are you sure you want to delete the group \"Alpha\"?");
  EXPECT_EQ(shown_names().size(), 1u);
  answers = {true};
  // With "yes" queued, deleting through the method removes the group from the list, the selection
  // and the file.
  EXPECT_TRUE(panel->delete_selected_group());
  EXPECT_TRUE(shown_names().empty());
  EXPECT_FALSE(panel->selected_group());
  EXPECT_EQ(status(), "Group \"Alpha\" deleted.");
  EXPECT_TRUE(saved_groups().empty());
  // The lines themselves stay.
  EXPECT_EQ(doc()->get_num_segments(), 10u);
}

TEST_F(TranscriptGroupsTest, ReloadsWhenAnotherProgramChangesTheFile) {
  open_with_groups({{"a1", group("Alpha", Json::array({interval(1, 3)}))}});
  // The file is read back and a group is added on disk, as another program would. The observers
  // for this transcription's groups are then notified.
  saved();
  Json record = *read_json_file(path);
  record["transcript_groups"]["b1"] = group("Beta", Json::array({interval(6, 8)}));
  std::string error;
  ASSERT_TRUE(write_json_file(path, record, 4, &error)) << error;
  hub->notify_observers("update_transcription_groups_" + doc()->transcription_path_id());
  // The reload arrives through the event loop, hence the polling.
  ASSERT_TRUE(wait_until([&] { return shown_names().size() == 2; }));
  EXPECT_EQ(status(), "Groups reloaded.");
  panel->select_group("b1");
  EXPECT_EQ(selected_lines(), (std::vector<int>{7, 8}));
}

TEST_F(TranscriptGroupsTest, AGroupWhoseLinesWereDeletedKeepsTheOthers) {
  open_with_groups({{"a1", group("Alpha", Json::array({interval(1, 5)}))}});
  answers = {true};
  ASSERT_TRUE(window()->editing().delete_lines({3}));
  panel->select_group("a1");
  // Lines 2-5 and the speaker line at 5 s were in the group; what was line 3 is gone.
  EXPECT_EQ(selected_lines(), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(test::describe(doc()->get_segment(2)), "Line 4 says something.|3-4");
}

TEST_F(TranscriptGroupsTest, GroupsSentByTheAssistant) {
  open_with_groups(Json::object());
  // Both groups named "One" are kept, since groups are told apart by id. The group with an empty
  // name and the one with no intervals are dropped, leaving two.
  panel->add_new_groups(Json::array({Json{{"group_name", "One"}, {"time_intervals", Json::array({interval(1, 2)})}},
                                     Json{{"group_name", "One"}, {"time_intervals", Json::array({interval(3, 4)})},
                                          {"group_notes", "second"}},
                                     Json{{"group_name", ""}, {"time_intervals", Json::array({interval(3, 4)})}},
                                     Json{{"group_name", "No lines"}, {"time_intervals", Json::array()}}}));
  EXPECT_EQ(shown_names(), (std::vector<std::string>{"One", "One"}));
  EXPECT_EQ(status(), "New groups added.");
  EXPECT_EQ(saved_groups().size(), 2u);
}

TEST_F(TranscriptGroupsTest, Screenshot) {
  open_with_groups({{"q1", group("Questions about the storm", Json::array({interval(1, 3), interval(6, 7)}),
                                 "Use the second take.")},
                    {"b1", group("B-roll ideas", Json::array({interval(8, 9)}))},
                    {"t1", group("Trailer", Json::array({interval(3, 5)}))}});
  ui::VWindow* w = ui->get_window_by_id(id);
  // A fixed size and a selected group with an active line make the picture repeatable.
  w->resize(1000, 560);
  panel->select_group("q1");
  window()->set_active_segment(9);
  window()->update_transcription_window();
  QCoreApplication::processEvents();
  QDir().mkpath(QString::fromStdString((test::binary_dir() / "screenshots").string()));
  // The window is repainted before `grab`, so the image shows the current state.
  w->repaint();
  const QString file =
      QString::fromStdString((test::binary_dir() / "screenshots" / "transcription_window_groups.png").string());
  EXPECT_TRUE(w->grab().save(file));
}
