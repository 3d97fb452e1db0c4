/*
 * Tests question grouping on several levels. At the bottom, QuestionGrouper::classify_segments
 * runs a scripted zero-shot classifier over label groups, with per-group minimums and a
 * multi-label pass. Above that, group_questions turns question lines into a named group of time
 * intervals inside a transcription file, with undo and change announcements. The same task also
 * runs as a hub queue item, both on the random-weight BART model and on a scripted classifier, and
 * the headless vantrel-transcribe tool is exercised too. FakeJobContext records statuses and
 * progress and can raise a cancel after a set number of progress reports. Scripted injects the
 * classifier through load_classifier and counts how often it is loaded.
 */
#include "jobs/question_grouping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "app_fixture.h"
#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/transcription.h"
#include "log_capture.h"
#include "models/bart_classifier.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

fs::path golden_model() { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / "bart-mnli-random"; }

// A JobContext that records what a job reports, so tests can assert on statuses, progress and
// cancellation.
class FakeJobContext : public JobContext {
 public:
  const TranscriptionSettings& settings() const override { return settings_; }
  void set_status(const std::string& status) override { statuses.push_back(status); }
  void set_progress(std::optional<int> progress) override {
    progress_ = progress;
    if (progress) progresses.push_back(*progress);
    // Cancel rises once the number of recorded progress values reaches cancel_after_progress. For
    // example, 2 means the job sees a cancel after its second report.
    if (cancel_after_progress && progresses.size() >= *cancel_after_progress) cancel = true;
  }
  std::optional<int> progress() const override { return progress_; }
  void add_output(const std::string&) override {}
  bool cancel_requested() const override { return cancel; }
  // Each call made while cancel is set appends "canceled", so the last status shows whether the
  // job checked for cancellation.
  bool cancelled() override {
    if (cancel) statuses.push_back("canceled");
    return cancel;
  }
  bool notify(const std::string&, const std::string&) override { return false; }
  // Unknown settings return the caller's default.
  Json app_setting(const std::string& name, const Json& default_value) const override {
    auto it = app_settings.find(name);
    return it == app_settings.end() ? default_value : it->second;
  }
  void save_app_setting(const std::string&, const Json&) override {}
  void set_result(const TranscriptionJobResult&) override {}

  bool cancel = false;
  std::optional<std::size_t> cancel_after_progress;
  std::vector<std::string> statuses;
  std::vector<int> progresses;
  std::map<std::string, Json> app_settings;

 private:
  TranscriptionSettings settings_;
  std::optional<int> progress_;
};

// Scores by script: text -> {label -> score}; the labels of a call are
// ordered by those scores (unknown labels score 0).
class ScriptedClassifier : public ZeroShotClassifier {
 public:
  // Records the text and the first candidate label of each call, which tells which group was
  // asked. It fails with "scripted failure" when the text equals fail_on. Otherwise it returns the
  // labels sorted by scripted score, highest first. The sort is stable, so ties keep the caller's
  // order: "Maybe." at 0.5/0.5 returns question before statement.
  std::optional<Scores> classify(const std::string& text, const std::vector<std::string>& labels,
                                 std::string* error) override {
    calls.push_back({text, labels.front()});
    if (fail_on && *fail_on == text) {
      *error = "scripted failure";
      return std::nullopt;
    }
    Scores s;
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto& label : labels) ranked.emplace_back(script[text].value(label, 0.0), label);
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [score, label] : ranked) s.labels.push_back(label), s.scores.push_back(score);
    return s;
  }
  std::map<std::string, Json> script;
  std::vector<std::pair<std::string, std::string>> calls;  // text, first candidate
  std::optional<std::string> fail_on;
};

// A question in every group: the Part's numbers, group by group.
Json question_scores(double interrogative, double question, double asking, double ask) {
  return {{"interrogative sentence", interrogative}, {"declarative sentence", 1 - interrogative},
          {"question", question},                   {"statement", 1 - question},
          {"asking", asking},                       {"telling", 1 - asking},
          {"ask", ask},                             {"tell", 1 - ask}};
}
// The statement side scores 0.9 in every group, so it clears even the 0.7 minimums.
Json statement_scores() { return question_scores(0.1, 0.1, 0.1, 0.1); }

const LabelGroups kGroups = {{"interrogative sentence", "declarative sentence"},
                             {"question", "statement"},
                             {"asking", "telling"},
                             {"ask", "tell"}};
// One minimum per group, in kGroups order.
const std::vector<double> kMinimums = {0.5, 0.5, 0.7, 0.7};
// A line is listed under kMultiLabelPass only if it is taken under each of these labels, group by
// group.
const std::vector<std::string> kPass = {"interrogative sentence", "question", "asking", "ask"};

// The options' loader captures this and returns the shared classifier, counting each load. It runs
// only when the grouper asks for a model, by which time classifier and loads are set up.
struct Scripted {
  std::shared_ptr<ScriptedClassifier> classifier = std::make_shared<ScriptedClassifier>();
  int loads = 0;
  QuestionGrouper grouper{options()};
  QuestionGroupingOptions options() {
    QuestionGroupingOptions o;
    o.load_classifier = [this](const std::string&, const std::string&, JobContext&, std::string*) {
      ++loads;
      return classifier;
    };
    return o;
  }
};

ClassifiableLine line(const std::string& text, Json words = Json()) { return {text, std::move(words)}; }

// With asking at 0.75 the line clears the third group's 0.7 minimum. At 0.65, neither asking
// (0.65) nor telling (0.35) reaches 0.7, so the line stops after the third group and lands under
// no later label.
TEST(ClassifySegments, ThePartsExampleLinePassesAndFailsAtTheThirdGroup) {
  struct Case {
    double asking;
    std::vector<std::string> listed_under;
    bool passes;
  };
  for (const Case& c : {Case{0.75, {"interrogative sentence", "question", "asking", "ask"}, true},
                        Case{0.65, {"interrogative sentence", "question"}, false}}) {
    SCOPED_TRACE(c.asking);
    Scripted s;
    s.classifier->script["Where were you?"] = question_scores(0.8, 0.6, c.asking, 0.9);
    s.classifier->script["I was there."] = statement_scores();
    FakeJobContext context;
    auto result = s.grouper.classify_segments({line("Where were you?"), line("I was there.")}, kGroups, kMinimums,
                                              kPass, &context);
    ASSERT_TRUE(result);
    for (const auto& label : c.listed_under) EXPECT_EQ((*result)[label], std::vector<std::size_t>{0}) << label;
    // A confident statement passes every group, under the other labels.
    for (const char* label : {"declarative sentence", "statement", "telling", "tell"})
      EXPECT_EQ((*result)[label], std::vector<std::size_t>{1}) << label;
    EXPECT_EQ((*result)[kMultiLabelPass], c.passes ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    // Calls expected: four for the statement, plus 4 for a passing question or 2+1 for one that
    // stops at the third group, so 8 or 7.
    EXPECT_EQ(s.classifier->calls.size(), c.listed_under.size() + (c.passes ? 0 : 1) + 4);
    // Progress is reported per line as a percentage of the lines: 1 of 2 gives 50, 2 of 2 gives
    // 100.
    EXPECT_EQ(context.progresses, (std::vector<int>{50, 100}));
  }
}

TEST(ClassifySegments, ALineFailingTheSecondGroupIsNotTestedFurther) {
  Scripted s;
  s.classifier->script["Hm?"] = question_scores(0.9, 0.9, 0.9, 0.9);
  // Neither label of the second group reaches its minimum of 0.5.
  s.classifier->script["Hm?"]["question"] = 0.45;
  s.classifier->script["Hm?"]["statement"] = 0.4;
  FakeJobContext context;
  // With 0.45 and 0.4 below the 0.5 minimum, the line is not taken in the second group and is not
  // offered to the third.
  auto result = s.grouper.classify_segments({line("Hm?")}, kGroups, kMinimums, kPass, &context);
  ASSERT_TRUE(result);
  ASSERT_EQ(s.classifier->calls.size(), 2u);
  EXPECT_EQ(s.classifier->calls[1].second, "question");
  EXPECT_EQ((*result)["interrogative sentence"], std::vector<std::size_t>{0});
  // A label that took no line is absent from the result instead of mapping to an empty list.
  EXPECT_FALSE(result->contains("question"));
  EXPECT_FALSE(result->contains("asking"));
  EXPECT_EQ((*result)[kMultiLabelPass], std::vector<std::size_t>{});
}

TEST(ClassifySegments, NoQuestionInTheSecondGroupLeavesThePassEmptyWithAWarning) {
  Scripted s;
  // Clearly interrogative, but "statement" wins the second group.
  s.classifier->script["Right?"] = question_scores(0.9, 0.2, 0.9, 0.9);
  test::LogCapture log;
  FakeJobContext context;
  // A single number is a minimum shared by all groups.
  auto result = s.grouper.classify_segments({line("Right?")}, kGroups, 0.5, kPass, &context);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["statement"], std::vector<std::size_t>{0});
  EXPECT_EQ((*result)[kMultiLabelPass], std::vector<std::size_t>{});
  // The warning comes from "question", a pass label that no line took.
  EXPECT_TRUE(log.contains("Label question doesn't exist in classified segments"));
}

TEST(ClassifySegments, OnlyThePassStopsALineOnceItLostAPassLabel) {
  Scripted s;
  s.classifier->script["Who?"] = question_scores(0.9, 0.9, 0.9, 0.9);
  s.classifier->script["So."] = statement_scores();
  s.classifier->script["Well?"] = question_scores(0.9, 0.8, 0.2, 0.9);
  FakeJobContext context;
  const std::vector<ClassifiableLine> lines = {line("Who?"), line("So."), line("Well?")};
  auto full = s.grouper.classify_segments(lines, kGroups, kMinimums, kPass, &context);
  ASSERT_TRUE(full);
  EXPECT_EQ(s.classifier->calls.size(), 12u);
  s.classifier->calls.clear();
  // The trailing true stops a line as soon as it loses a pass label. The full run makes 3 lines ×
  // 4 groups = 12 calls, because a line that loses a pass label still goes on through the groups
  // whose minimums it clears.
  auto quick = s.grouper.classify_segments(lines, kGroups, kMinimums, kPass, &context, nullptr, true);
  ASSERT_TRUE(quick);
  // 4 for the question, 1 for the statement, 3 for the line that lost "asking".
  EXPECT_EQ(s.classifier->calls.size(), 8u);
  // Both modes must agree on which lines pass; the quick mode only saves calls.
  EXPECT_EQ((*quick)[kMultiLabelPass], (*full)[kMultiLabelPass]);
  EXPECT_EQ((*quick)[kMultiLabelPass], std::vector<std::size_t>{0});
}

TEST(ClassifySegments, MismatchedConfidenceListsFailBeforeTheClassifierLoads) {
  struct Case {
    std::string name;
    ClassificationLabels labels;
    MinConfidence minimum;
  };
  const std::vector<Case> cases = {
      {"three values for four groups", kGroups, std::vector<double>{0.5, 0.5, 0.7}},
      {"five values for four groups", kGroups, std::vector<double>{0.5, 0.5, 0.7, 0.7, 0.7}},
      {"a list for plain labels", PlainLabels{"question", "statement"}, std::vector<double>{0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    FakeJobContext context;
    std::string error;
    EXPECT_FALSE(s.grouper.classify_segments({line("Who?")}, c.labels, c.minimum, std::nullopt, &context, &error));
    EXPECT_EQ(error, "The number of label groups doesn't match the number of minimum confidence values.");
    // The count check runs before the classifier is loaded, so a bad request costs no model load.
    EXPECT_EQ(s.loads, 0);
  }
}

TEST(ClassifySegments, APassLongerThanTheGroupsIsDisabledWithAWarning) {
  Scripted s;
  s.classifier->script["Who?"] = question_scores(0.9, 0.9, 0.9, 0.9);
  test::LogCapture log;
  FakeJobContext context;
  const LabelGroups two(kGroups.begin(), kGroups.begin() + 2);
  // Pass labels beyond the number of groups disable the pass, but the groups themselves are still
  // classified.
  auto result = s.grouper.classify_segments({line("Who?")}, two, 0.5, kPass, &context);
  ASSERT_TRUE(result);
  EXPECT_TRUE(log.contains("The number of label groups is less than the number of multi-label-pass groups. "
                           "Disabling multi-label-pass."));
  EXPECT_FALSE(result->contains(kMultiLabelPass));
  EXPECT_EQ((*result)["question"], std::vector<std::size_t>{0});
}

TEST(ClassifySegments, BlankTextFallsBackToWordsAndEmptyLinesAreSkipped) {
  Scripted s;
  // The blank first line's words are joined as they stand, " Where did" + " you go?", so the text
  // holds two spaces where the words meet.
  s.classifier->script[" Where did  you go?"] = {{"question", 0.9}, {"statement", 0.1}};
  s.classifier->script["Fine."] = {{"question", 0.3}, {"statement", 0.7}};
  s.classifier->script["Maybe."] = {{"question", 0.5}, {"statement", 0.5}};
  FakeJobContext context;
  const Json words = Json::array({{{"word", " Where did"}}, {{"word", " you go?"}}});
  auto result = s.grouper.classify_segments(
      {line("  ", words), line(""), line(" ", Json::array({{{"word", " "}}})), line("Fine."), line("Maybe.")},
      PlainLabels{"question", "statement"}, 0.55, std::nullopt, &context);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["question"], std::vector<std::size_t>{0});
  // Result indices are positions in the input list, counting the skipped lines: "Fine." is at
  // index 3.
  EXPECT_EQ((*result)["statement"], std::vector<std::size_t>{3});
  // "Maybe." scored below 0.55 and is under no label.
  EXPECT_EQ(result->size(), 2u);
  // The two lines without text cost no call and report no progress.
  EXPECT_EQ(s.classifier->calls.size(), 3u);
  // Progress counts every input line but is reported only for classified ones: 1 of 5 gives 20,
  // the blank lines at 2 and 3 report nothing, 4 of 5 gives 80, and 5 of 5 gives 100.
  EXPECT_EQ(context.progresses, (std::vector<int>{20, 80, 100}));
}

TEST(ClassifySegments, NothingToClassifyGivesNothingWithoutAnError) {
  Scripted s;
  s.classifier->script["Maybe."] = {{"question", 0.5}, {"statement", 0.5}};
  FakeJobContext context;
  std::string error;
  // An empty input returns nothing, as does a line whose scores are both below 0.55. Neither case
  // sets an error.
  EXPECT_FALSE(s.grouper.classify_segments({}, PlainLabels{"question"}, 0.55, std::nullopt, &context, &error));
  EXPECT_FALSE(s.grouper.classify_segments({line("Maybe.")}, PlainLabels{"question", "statement"}, 0.55,
                                           std::nullopt, &context, &error));
  EXPECT_EQ(error, "");
  // Across the two calls the classifier is loaded once.
  EXPECT_EQ(s.loads, 1);
}

TEST(ClassifySegments, CancelStopsAtTheNextLineWithNothingReturned) {
  Scripted s;
  std::vector<ClassifiableLine> lines;
  for (int i = 0; i < 10; ++i) {
    const std::string text = "Question " + std::to_string(i) + "?";
    s.classifier->script[text] = question_scores(0.9, 0.9, 0.9, 0.9);
    lines.push_back(line(text));
  }
  FakeJobContext context;
  // After the second line's progress report the cancel is set, so the check before the third line
  // returns nothing without an error.
  context.cancel_after_progress = 2;
  std::string error;
  EXPECT_FALSE(s.grouper.classify_segments(lines, kGroups, kMinimums, kPass, &context, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.classifier->calls.size(), 8u);  // two lines, four groups each
  EXPECT_EQ(context.statuses.back(), "canceled");
}

TEST(ClassifySegments, AClassifierFailureIsAnError) {
  Scripted s;
  s.classifier->fail_on = "Boom?";
  FakeJobContext context;
  std::string error;
  EXPECT_FALSE(s.grouper.classify_segments({line("Boom?")}, kGroups, kMinimums, kPass, &context, &error));
  // The classifier's own message is carried inside the error text.
  EXPECT_NE(error.find("scripted failure"), std::string::npos);
}

// Question grouping on a transcription file.
class GroupQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "clip.mov.transcription.json").string();
    const Json segments = Json::array({
        {{"id", 1}, {"start", 0.0}, {"end", 2.0}, {"text", "Where were you born?"}},
        {{"id", 2}, {"start", 2.0}, {"end", 4.0}, {"text", "And when?"}},
        {{"id", 3}, {"start", 4.5}, {"end", 6.0}, {"text", "By the sea, in May."}},
        {{"id", 4}, {"start", 6.0}, {"end", 6.0}, {"text", "Was it cold?"}, {"meta", true}},
        {{"id", 5}, {"start", 7.0}, {"end", 8.0}, {"text", "What did you do then?"}},
    });
    ASSERT_TRUE(write_json_file(path_, Json{{"name", "clip"}, {"segments", segments}}, 4));
    for (const char* q : {"Where were you born?", "And when?", "What did you do then?", "Was it cold?"})
      s_.classifier->script[q] = question_scores(0.9, 0.9, 0.9, 0.9);
    s_.classifier->script["By the sea, in May."] = statement_scores();
  }
  // Saves can be pending after a test; flushing them in TearDown writes them before the temp
  // folder is removed.
  void TearDown() override { Transcription::flush_all_pending_saves(); }

  Json groups_on_disk() {
    // Saves are deferred, so the file is flushed before it is read.
    Transcription::flush_all_pending_saves();
    auto j = read_json_file(path_);
    return j && j->contains("transcript_groups") ? (*j)["transcript_groups"] : Json::object();
  }

  test::TempDir dir_;
  std::string path_;
  Scripted s_;
};

TEST_F(GroupQuestions, TouchingQuestionsFormOneIntervalAndEachRunAddsAGroup) {
  FakeJobContext context;
  auto first = s_.grouper.group_questions(path_, "", context);
  ASSERT_TRUE(first);
  EXPECT_EQ(context.statuses.back(), "done");
  ASSERT_EQ(first->size(), 1u);
  const Json& group = first->begin().value();
  EXPECT_EQ(group["name"], "Questions");
  EXPECT_EQ(group["notes"], "");
  // Touching question lines merge into one interval (0–2 and 2–4 give 0–4), while the question at
  // 7–8 stands alone.
  EXPECT_EQ(group["time_intervals"], Json::parse(R"([{"start": 0.0, "end": 4.0}, {"start": 7.0, "end": 8.0}])"));
  // The meta line was not offered to the classifier; the statement cost one call.
  for (const auto& call : s_.classifier->calls) EXPECT_NE(call.first, "Was it cold?");
  // The statement loses the first group's pass label, so it is not asked again.
  EXPECT_EQ(std::count_if(s_.classifier->calls.begin(), s_.classifier->calls.end(),
                          [](const auto& call) { return call.first == "By the sea, in May."; }),
            1);
  EXPECT_EQ(groups_on_disk().size(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  FakeJobContext again;
  // A second run adds a group under a new key instead of replacing the first.
  auto second = s_.grouper.group_questions(path_, "", again);
  ASSERT_TRUE(second);
  EXPECT_NE(second->begin().key(), first->begin().key());
  const Json on_disk = groups_on_disk();
  ASSERT_EQ(on_disk.size(), 2u);
  for (const auto& [id, g] : on_disk.items()) EXPECT_EQ(g["name"], "Questions");
  EXPECT_EQ(s_.loads, 1);  // the classifier is loaded once and kept

  // The group is an edit of the document: undo takes the last one away.
  auto document = Transcription::open(path_);
  ASSERT_TRUE(document->can_undo());
  ASSERT_TRUE(document->undo());
  EXPECT_EQ(document->get_all_transcript_groups().size(), 1u);
}

TEST_F(GroupQuestions, AGivenNameAndTheAnnouncements) {
  std::vector<std::string> announced;
  std::mutex mutex;
  // Announcements are collected under a lock and read under the same lock.
  Transcription::set_notifier([&](const std::string& action) {
    std::lock_guard lock(mutex);
    announced.push_back(action);
  });
  FakeJobContext context;
  // The given name is trimmed: " Interviewer " becomes "Interviewer".
  auto group = s_.grouper.group_questions(path_, " Interviewer ", context);
  Transcription::set_notifier(nullptr);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->begin().value()["name"], "Interviewer");
  const std::string id = Transcription::path_id_of(path_);
  std::lock_guard lock(mutex);
  // Both the document update and the groups update are announced, each suffixed with the file's
  // path id.
  EXPECT_NE(std::find(announced.begin(), announced.end(), "update_transcription_" + id), announced.end());
  EXPECT_NE(std::find(announced.begin(), announced.end(), "update_transcription_groups_" + id), announced.end());
}

TEST_F(GroupQuestions, NoQuestionsEndsDoneWithoutAGroupAndAFailureChangesNothing) {
  // With every line scored as a statement, the run finds no question. It still ends "done" but
  // writes no group.
  for (auto& [text, scores] : s_.classifier->script) scores = statement_scores();
  FakeJobContext context;
  EXPECT_FALSE(s_.grouper.group_questions(path_, "", context));
  EXPECT_EQ(context.statuses.back(), "done");
  EXPECT_TRUE(groups_on_disk().empty());

  const std::string before = test::read_file(path_);
  s_.classifier->fail_on = "And when?";
  FakeJobContext failing;
  EXPECT_FALSE(s_.grouper.group_questions(path_, "", failing));
  EXPECT_EQ(failing.statuses.back(), "failed");
  Transcription::flush_all_pending_saves();
  // A failed run leaves the file byte for byte as it was, even after pending saves are flushed.
  EXPECT_EQ(test::read_file(path_), before);

  FakeJobContext missing;
  EXPECT_FALSE(s_.grouper.group_questions((dir_.path() / "none.transcription.json").string(), "", missing));
  EXPECT_EQ(missing.statuses.back(), "failed");
}

TEST_F(GroupQuestions, CancelledRunAddsNoGroup) {
  FakeJobContext context;
  // Cancelling after the first progress report stops the run before any group is written.
  context.cancel_after_progress = 1;
  EXPECT_FALSE(s_.grouper.group_questions(path_, "", context));
  EXPECT_EQ(context.statuses.back(), "canceled");
  EXPECT_TRUE(groups_on_disk().empty());
}

// The real runtime on the golden model, as a queue item of the hub.
TEST(GroupQuestionsQueue, RunsAsAQueueItemOnTheGoldenModel) {
  test::AppFixture fixture;
  fixture.app->save_config("text_classifier_model", Json(golden_model().string()));
  std::shared_ptr<QuestionGrouper> grouper;
  auto options = test::quick_hub_options([&](ToolkitOps& hub) {
    QuestionGroupingOptions o;
    o.precision = "float32";
    o.threads = 1;
    grouper = register_group_questions_task(hub, o);
  });
  ToolkitOps hub(fixture.app.get(), options);
  EXPECT_TRUE(hub.is_queue_task_registered("group_questions"));

  test::TempDir dir;
  const std::string path = (dir.path() / "talk.wav.transcription.json").string();
  Json segments = Json::array();
  const std::vector<std::string> texts = {"Where were you born?", "So, what made you start filming?",
                                          "I grew up by the sea.", "What did you feel then?",
                                          "We shot it on film."};
  for (std::size_t i = 0; i < texts.size(); ++i)
    segments.push_back({{"id", i + 1}, {"start", 2.0 * i}, {"end", 2.0 * i + 2}, {"text", texts[i]}});
  ASSERT_TRUE(write_json_file(path, Json{{"name", "talk"}, {"segments", segments}}, 4));

  // What the runtime itself says about these lines.
  std::vector<ClassifiableLine> lines;
  for (const auto& t : texts) lines.push_back({t, Json()});
  QuestionGroupingOptions direct;
  direct.load_classifier = [](const std::string&, const std::string&, JobContext&, std::string* error) {
    return load_bart_zero_shot_classifier(golden_model(), "cpu", "float32", 1, error);
  };
  FakeJobContext context;
  // The expected result is the golden model's own verdict from a direct call, so the queue run is
  // checked against what these random weights actually produce.
  auto expected = QuestionGrouper(direct).classify_segments(lines, kGroups, kMinimums, kPass, &context);

  auto id = hub.add_group_questions_to_queue("talk (Group Questions)", path, std::nullopt);
  ASSERT_TRUE(id);
  std::string status;
  // Waits up to 600 × 50 ms = 30 s.
  for (int i = 0; i < 600; ++i) {
    status = hub.processing_queue().get_status(*id).value_or("");
    // Waiting until the item has also left its worker thread means the worker is finished with it
    // before the file is read.
    if ((status == "done" || status == "failed") && !hub.processing_queue().is_item_in_thread(*id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "done");
  Transcription::flush_all_pending_saves();
  auto file = read_json_file(path);
  ASSERT_TRUE(file);
  const Json groups = file->value("transcript_groups", Json::object());
  // The random weights may take no line as a question. In that case no group is expected.
  const bool any = expected && expected->contains(kMultiLabelPass) && !(*expected)[kMultiLabelPass].empty();
  ASSERT_EQ(groups.size(), any ? 1u : 0u);
  if (any) {
    const Json& g = groups.begin().value();
    EXPECT_EQ(g["name"], "Questions");
    std::size_t covered = 0;
    for (const auto& interval : g["time_intervals"])
      covered += static_cast<std::size_t>(std::lround((interval["end"].get<double>() - interval["start"].get<double>()) / 2));
    EXPECT_EQ(covered, (*expected)[kMultiLabelPass].size());
  }
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// A run that finds questions, through the queue: the group lands in the file
// and the hub announces the change to open windows and their groups panels.
TEST(GroupQuestionsQueue, AGroupFromTheQueueIsAnnouncedByTheHub) {
  test::AppFixture fixture;
  auto classifier = std::make_shared<ScriptedClassifier>();
  classifier->script["Where were you born?"] = question_scores(0.9, 0.9, 0.9, 0.9);
  classifier->script["By the sea."] = statement_scores();
  auto options = test::quick_hub_options([&](ToolkitOps& hub) {
    QuestionGroupingOptions o;
    o.load_classifier = [classifier](const std::string&, const std::string&, JobContext&, std::string*) {
      return classifier;
    };
    register_group_questions_task(hub, o);
  });
  ToolkitOps hub(fixture.app.get(), options);
  test::TempDir dir;
  const std::string path = (dir.path() / "talk.wav.transcription.json").string();
  const Json segments = Json::array({{{"id", 1}, {"start", 0.0}, {"end", 2.0}, {"text", "Where were you born?"}},
                                     {{"id", 2}, {"start", 2.0}, {"end", 3.0}, {"text", "By the sea."}}});
  ASSERT_TRUE(write_json_file(path, Json{{"name", "talk"}, {"segments", segments}}, 4));
  // As the program's start wires documents to the hub.
  Transcription::set_notifier([&hub](const std::string& action) { hub.notify_observers(action); });
  std::atomic<int> groups_announced{0};
  hub.attach_observer("update_transcription_groups_" + Transcription::path_id_of(path), [&] { ++groups_announced; });

  auto id = hub.add_group_questions_to_queue("talk (Group Questions)", path, "Asked");
  ASSERT_TRUE(id);
  std::string status;
  // Waits up to 200 × 20 ms = 4 s.
  for (int i = 0; i < 200; ++i) {
    status = hub.processing_queue().get_status(*id).value_or("");
    if ((status == "done" || status == "failed") && !hub.processing_queue().is_item_in_thread(*id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Transcription::set_notifier(nullptr);
  EXPECT_EQ(status, "done");
  EXPECT_GE(groups_announced.load(), 1);
  Transcription::flush_all_pending_saves();
  auto file = read_json_file(path);
  ASSERT_TRUE(file);
  const Json groups = file->value("transcript_groups", Json::object());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.begin().value()["name"], "Asked");
  // Only the question line's own span, 0–2, is grouped; the statement at 2–3 is left out.
  EXPECT_EQ(groups.begin().value()["time_intervals"], Json::parse(R"([{"start": 0.0, "end": 2.0}])"));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The headless tool on an existing transcription file.
TEST(VantrelTranscribeGroupQuestions, GroupsAloneOnATranscriptionFileAndRefusesWhatItCannotDo) {
  test::TempDir dir;
  const fs::path file = dir / "talk.wav.transcription.json";
  ASSERT_TRUE(write_json_file(file, Json{{"segments", Json::array({{{"id", 1}, {"start", 0.0}, {"end", 2.0},
                                                                    {"text", "Where were you born?"}}})}},
                              4));
  // Each run gets HOME set to the temp folder and float32 precision, and is allowed two minutes.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "HOME=" + dir.path().string(),
                                     (test::binary_dir() / "src" / "vantrel-transcribe").string(), "--precision",
                                     "float32"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = std::chrono::minutes(2);
    return run_process(argv, o);
  };
  const ProcessResult done = run({file.string(), "--group-questions", "--group-name", "Asked", "--classifier-model",
                                  golden_model().string()});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // The random-weight model takes no line for a question: the file keeps its lines and has no group.
  auto after = read_json_file(file);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["segments"].size(), 1u);
  EXPECT_TRUE(after->value("transcript_groups", Json::object()).empty());

  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Without --group-questions the tool refuses with a message naming that flag. A model folder
  // that does not exist is refused with a message naming the classifier.
  const std::vector<Case> refused = {
      {{file.string()}, "--group-questions"},
      {{file.string(), "--group-questions", "--classifier-model", (dir / "nothing").string()}, "classifier"},
  };
  for (const auto& c : refused) {
    const ProcessResult r = run(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // Neither refused run may have written a group into the file.
  auto untouched = read_json_file(file);
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->value("transcript_groups", Json::object()).empty());
}

}  // namespace
}  // namespace vantrel
