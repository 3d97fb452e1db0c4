/*
 * Classifies transcript lines with a zero-shot text classifier and turns the lines judged to be
 * questions into a transcript group. classifiable_lines turns segments or JSON records into
 * text/words pairs whose positions stay aligned with the input. QuestionGrouper::classify_segments
 * tests each line against one or more candidate label lists in order. It records the winning
 * label's line positions and, given a multi-label pass, the lines that won every pass label. The
 * classifier is loaded on first use through options_.load_classifier, by default the BART runtime
 * fetched through the model hub, and kept under mutex_ per model name and device. group_questions
 * runs four question-or-statement tests, merges the passing lines into the document's groups as a
 * new group, saves and notifies. register_group_questions_task runs it for queue items named
 * "group_questions".
 */
#include "jobs/question_grouping.h"

#include <algorithm>

#include "core/logger.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/document.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "models/hub_job.h"
#include "models/bart_classifier.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Used when neither the options nor the "text_classifier_model" setting name a model.
const char* const kDefaultClassifier = "facebook/bart-large-mnli";
const char* const kConfidenceMismatch =
    "The number of label groups doesn't match the number of minimum confidence values.";

// The text to classify: the line's text, or its words' texts joined by
// spaces when the text is blank. Empty when neither has any.
std::string line_text(const ClassifiableLine& line) {
  // Whitespace-only text falls through to the words. For example, text "  " with words
  // [{"word":"Is"},{"word":"it"}] gives "Is it". Entries that are not objects with a string "word"
  // are skipped.
  if (!strip_text(line.text).empty()) return line.text;
  if (!line.words.is_array() || line.words.empty()) return {};
  std::string joined;
  bool first = true;
  for (const auto& word : line.words) {
    if (!word.is_object() || !word.contains("word") || !word["word"].is_string()) continue;
    if (!first) joined += ' ';
    joined += word["word"].get<std::string>();
    first = false;
  }
  // Words that join to nothing but blanks count as no text, so the line is skipped.
  return strip_text(joined).empty() ? std::string() : joined;
}

class BartZeroShot : public ZeroShotClassifier {
 public:
  explicit BartZeroShot(std::shared_ptr<models::BartClassifier> model) : model_(std::move(model)) {}
  std::optional<Scores> classify(const std::string& text, const std::vector<std::string>& labels,
                                 std::string* error) override {
    // Adapts the BART runtime to the classifier interface. It runs in single-label mode with the
    // hypothesis template "This example is {}.", and the runtime's labels and scores are moved
    // straight into Scores.
    auto result = model_->zero_shot(text, labels, /*multi_label=*/false, "This example is {}.", error);
    if (!result) return std::nullopt;
    return Scores{std::move(result->labels), std::move(result->scores)};
  }

 private:
  std::shared_ptr<models::BartClassifier> model_;
};

}  // namespace

// Exactly one entry per segment, an empty one for a null segment. This keeps each result position
// equal to the segment's index, which group_questions relies on through lines[position].
std::vector<ClassifiableLine> classifiable_lines(const SegmentList& segments) {
  std::vector<ClassifiableLine> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) {
    if (!segment) {
      out.push_back({});
      continue;
    }
    out.push_back({segment->text(), segment->words()});
  }
  return out;
}

// A non-array gives no lines. Every record yields a line, even a non-object one, to keep positions
// aligned. "text" is taken only when it is a string, while "words" is copied as is, and line_text
// checks its type.
std::vector<ClassifiableLine> classifiable_lines(const Json& records) {
  std::vector<ClassifiableLine> out;
  if (!records.is_array()) return out;
  for (const auto& record : records) {
    ClassifiableLine line;
    if (record.is_object()) {
      if (auto it = record.find("text"); it != record.end() && it->is_string()) line.text = it->get<std::string>();
      if (auto it = record.find("words"); it != record.end()) line.words = *it;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::shared_ptr<ZeroShotClassifier> load_bart_zero_shot_classifier(const fs::path& folder, const std::string& device,
                                                                   const std::string& precision, int threads,
                                                                   std::string* error) {
  models::BartClassifierOptions options;
  options.device = device.empty() ? "cpu" : device;
  // An unparsable precision name falls back to Auto.
  options.precision = models::parse_compute_precision(precision).value_or(models::ComputePrecision::Auto);
  options.threads = threads;
  auto model = models::BartClassifier::load(folder, options, error);
  if (!model) return nullptr;
  return std::make_shared<BartZeroShot>(std::move(model));
}

QuestionGrouper::QuestionGrouper(QuestionGroupingOptions options) : options_(std::move(options)) {
  // Without a folder, models are cached in a "vantrel-models" folder in the temporary directory.
  if (options_.models_dir.empty()) options_.models_dir = fs::temp_directory_path() / "vantrel-models";
  if (!options_.load_classifier) {
    // Copied into locals so the default loader captures values and does not refer back to
    // options_.
    const fs::path models_dir = options_.models_dir;
    const std::string precision = options_.precision;
    const int threads = options_.threads;
    options_.load_classifier = [models_dir, precision, threads](const std::string& name, const std::string& device,
                                                                JobContext& context,
                                                                std::string* error) -> std::shared_ptr<ZeroShotClassifier> {
      // Hub options are read from the app settings through the job context on each load.
      models::HubOptions hub = models::hub_options_from_settings(
          [&context](const std::string& key, const Json& fallback) { return context.app_setting(key, fallback); },
          models_dir);
      models::follow_download(context, name, hub);
      bool cancelled = false;
      auto folder = models::resolve_classifier_model(name, hub, error, &cancelled);
      if (!folder) {
        // A resolution that reports cancellation gives the reason "cancelled" instead of the
        // resolver's own text.
        if (cancelled && error) *error = "cancelled";
        return nullptr;
      }
      const Json chosen = context.app_setting(models::kComputePrecisionSetting, Json("auto"));
      const models::ComputePrecision requested =
          models::requested_precision({precision, chosen.is_string() ? chosen.get<std::string>() : ""});
      return load_bart_zero_shot_classifier(*folder, device, models::compute_precision_name(requested), threads, error);
    };
  }
}

std::shared_ptr<ZeroShotClassifier> QuestionGrouper::classifier(JobContext* context, std::string* error) {
  std::string name = kDefaultClassifier;
  std::string device = "cpu";
  // An explicit model_name wins over the setting. The device still comes from the context when
  // there is one, otherwise it stays "cpu".
  if (!strip_text(options_.model_name).empty()) {
    name = strip_text(options_.model_name);
    if (context && !context->settings().device.empty()) device = context->settings().device;
  } else if (context) {
    const Json setting = context->app_setting("text_classifier_model", Json(kDefaultClassifier));
    // The preferences store an empty text when the field is left empty: that means the default.
    if (setting.is_string() && !strip_text(setting.get<std::string>()).empty())
      name = strip_text(setting.get<std::string>());
    if (!context->settings().device.empty()) device = context->settings().device;
  }
  // The cache key is name and device joined by a newline, so switching either forces a reload.
  const std::string key = name + "\n" + device;
  // The lock is held through loading, so concurrent callers wait for one load instead of starting
  // their own.
  std::lock_guard lock(mutex_);
  if (classifier_ && classifier_key_ == key) return classifier_;
  // Dropped before the attempt, so a failed load leaves nothing cached.
  classifier_.reset();
  // Without a context only a classifier cached for the same key can be returned.
  if (!context) {
    if (error) *error = "no job context to load the classifier with";
    return nullptr;
  }
  context->set_status("loading " + name + " model");
  std::string why;
  auto loaded = options_.load_classifier(name, device, *context, &why);
  if (!loaded) {
    if (error) *error = "Unable to load the text classifier " + name + ": " + why;
    return nullptr;
  }
  context->set_status("processing");
  classifier_ = loaded;
  classifier_key_ = key;
  return loaded;
}

std::optional<SegmentClassification> QuestionGrouper::classify_segments(
    const std::vector<ClassifiableLine>& lines, const ClassificationLabels& labels,
    const MinConfidence& min_confidence, const std::optional<std::vector<std::string>>& multi_label_pass,
    JobContext* context, std::string* error, bool only_the_pass) {
  auto fail = [&](const std::string& why) -> std::optional<SegmentClassification> {
    QLOG_ERROR("{}", why);
    if (error) *error = why;
    return std::nullopt;
  };
  // Returns absent without setting an error, which group_questions treats as "no questions".
  if (lines.empty()) {
    QLOG_DEBUG("No segments to classify.");
    return std::nullopt;
  }
  // Every test as a list of candidate labels with its minimum confidence.
  std::vector<std::pair<std::vector<std::string>, double>> tests;
  const bool grouped = std::holds_alternative<LabelGroups>(labels);
  if (grouped) {
    const auto& groups = std::get<LabelGroups>(labels);
    const auto* list = std::get_if<std::vector<double>>(&min_confidence);
    // A grouped test given per-group minimums must have exactly one per group, as in four groups
    // with {0.5, 0.5, 0.7, 0.7}. A single number applies to every group.
    if (list && list->size() != groups.size()) return fail(kConfidenceMismatch);
    for (std::size_t g = 0; g < groups.size(); ++g)
      tests.emplace_back(groups[g], list ? (*list)[g] : std::get<double>(min_confidence));
  } else {
    // Plain labels form one test, so a list of minimums cannot fit it.
    if (std::holds_alternative<std::vector<double>>(min_confidence)) return fail(kConfidenceMismatch);
    tests.emplace_back(std::get<PlainLabels>(labels), std::get<double>(min_confidence));
  }
  if (tests.empty() || std::any_of(tests.begin(), tests.end(), [](const auto& t) { return t.first.empty(); }))
    return fail("Unable to classify segments without candidate labels.");

  std::optional<std::vector<std::string>> pass = multi_label_pass;
  // Only grouped labels are checked here. A pass longer than the group list is dropped, with a
  // warning.
  if (pass && grouped && pass->size() > tests.size()) {
    QLOG_WARNING(
        "The number of label groups is less than the number of multi-label-pass groups. Disabling multi-label-pass.");
    pass.reset();
  }

  // Per test, the pass labels it offers that no later test offers again:
  // losing one of those means the line can no longer pass.
  std::vector<std::vector<std::string>> decisive(tests.size());
  // With group_questions' labels, each pass label appears only in its own group, so decisive[t]
  // holds just that group's pass label, e.g. {"question"} for group 1.
  if (pass && only_the_pass)
    for (std::size_t t = 0; t < tests.size(); ++t)
      for (const auto& label : *pass) {
        auto offers = [&](std::size_t u) {
          const auto& c = tests[u].first;
          return std::find(c.begin(), c.end(), label) != c.end();
        };
        bool later = false;
        for (std::size_t u = t + 1; u < tests.size() && !later; ++u) later = offers(u);
        if (offers(t) && !later) decisive[t].push_back(label);
      }

  std::string why;
  auto model = classifier(context, &why);
  if (!model) {
    // A load that failed while cancellation was requested ends as a cancellation, with no error
    // set.
    if (context && context->cancel_requested()) {
      context->cancelled();
      return std::nullopt;
    }
    return fail(why);
  }

  SegmentClassification result;
  bool any = false;
  for (std::size_t position = 0; position < lines.size(); ++position) {
    const std::string text = line_text(lines[position]);
    // Blank lines are skipped before the progress update, so they advance no progress.
    if (text.empty()) {
      QLOG_DEBUG("Skipping line {} without text.", position);
      continue;
    }
    for (std::size_t t = 0; t < tests.size(); ++t) {
      const auto& [candidates, minimum] = tests[t];
      auto scores = model->classify(text, candidates, &why);
      if (!scores) return fail("The text classifier failed: " + why);
      if (scores->labels.empty() || scores->scores.empty())
        return fail("The text classifier gave no scores for \"" + text + "\".");
      // Only the best score is compared. A line below the minimum is not tested against the later
      // groups.
      if (scores->scores.front() < minimum) {
        QLOG_DEBUG("Line {} scored {:.3f} for \"{}\", below the minimum confidence {}.", position,
                   scores->scores.front(), scores->labels.front(), minimum);
        break;
      }
      // Positions are appended in rising line order, which the set_intersection below requires.
      result[scores->labels.front()].push_back(position);
      any = true;
      const auto& lost = decisive[t];
      // Example: in the group {"question", "statement"}, a win for "statement" loses the decisive
      // "question", so the line skips the remaining groups.
      if (std::any_of(lost.begin(), lost.end(), [&](const std::string& l) { return l != scores->labels.front(); })) {
        QLOG_DEBUG("Line {} can no longer pass: \"{}\" won over the pass label.", position, scores->labels.front());
        break;
      }
    }
    // Also after a line below the minimum: the classifier ran on it, so a long
    // run of statements still shows progress and can be cancelled.
    if (context) {
      // Percentage of lines done, e.g. the 3rd of 8 lines gives 3 × 100 / 8 = 37.
      context->set_progress(static_cast<int>((position + 1) * 100 / lines.size()));
      if (context->cancelled()) return std::nullopt;
    }
  }
  // Absent without an error when no line reached any label.
  if (!any) return std::nullopt;

  if (pass && !pass->empty()) {
    std::vector<std::size_t> passing;
    // Passing lines are the intersection of every pass label's position list. For example,
    // {0,2,5}, {2,5}, {5} and {5} give {5}. A pass label no line won empties the whole result.
    for (std::size_t i = 0; i < pass->size(); ++i) {
      const std::string& label = (*pass)[i];
      auto it = result.find(label);
      if (it == result.end() || it->second.empty()) {
        std::string present;
        for (const auto& [name, positions] : result) present += (present.empty() ? "" : ", ") + name;
        QLOG_WARNING(
            "Label {} doesn't exist in classified segments: {}\nMulti-label pass failed for all segments, since none "
            "of them have this label.",
            label, present);
        passing.clear();
        break;
      }
      if (i == 0) {
        passing = it->second;
      } else {
        std::vector<std::size_t> kept;
        std::set_intersection(passing.begin(), passing.end(), it->second.begin(), it->second.end(),
                              std::back_inserter(kept));
        passing = std::move(kept);
      }
    }
    // Stored even when empty, so callers can find the key whenever a pass ran.
    result[kMultiLabelPass] = std::move(passing);
  }
  QLOG_DEBUG("Classification complete.");
  return result;
}

std::optional<Json> QuestionGrouper::group_questions(const std::string& transcription_file_path,
                                                     const std::string& group_name, JobContext& context) {
  // Every failure also marks the item "failed" through the context.
  auto failed = [&](const std::string& why) -> std::optional<Json> {
    QLOG_ERROR("Unable to group questions of {}: {}", transcription_file_path, why);
    context.set_status("failed");
    return std::nullopt;
  };
  if (transcription_file_path.empty()) return failed("no transcription file was given");
  auto document = Transcription::open(transcription_file_path);
  if (!document || !document->exists() || !document->is_transcription_file())
    return failed("it is not a transcription file");

  SegmentList lines;
  // Null and meta segments are left out. Result positions index this filtered list, not the
  // document's segments.
  for (const auto& segment : document->get_segments())
    if (segment && !segment->meta()) lines.push_back(segment);

  static const LabelGroups kGroups = {{"interrogative sentence", "declarative sentence"},
                                      {"question", "statement"},
                                      {"asking", "telling"},
                                      {"ask", "tell"}};
  static const std::vector<double> kMinimums = {0.5, 0.5, 0.7, 0.7};
  // The first label of each of the four groups, so a line passes only by winning the question side
  // in all four.
  static const std::vector<std::string> kPass = {"interrogative sentence", "question", "asking", "ask"};
  std::string error;
  // Only the pass makes the group: a statement stops at its first group.
  auto classified =
      classify_segments(classifiable_lines(lines), kGroups, kMinimums, kPass, &context, &error, /*only_the_pass=*/true);
  // Cancellation is checked before the error, so a cancelled item is never marked failed.
  if (context.cancelled()) return std::nullopt;
  // Absent results with no error mean nothing was classified and fall through to the warning
  // below.
  if (!error.empty()) return failed(error);

  const std::string name = strip_text(group_name).empty() ? "Questions" : strip_text(group_name);
  std::optional<Json> group;
  if (classified) {
    auto passed = classified->find(kMultiLabelPass);
    if (passed != classified->end() && !passed->second.empty()) {
      SegmentList questions;
      for (std::size_t position : passed->second) questions.push_back(lines[position]);
      group = document->segments_to_groups(questions, name);
      // The question lines could not be turned into a group, which the failure message attributes
      // to missing times.
      if (!group) return failed("the question lines have no times");
      Json groups = document->get_all_transcript_groups();
      // A missing or non-object groups value starts from an empty object. A new id equal to an
      // existing one replaces that record.
      if (!groups.is_object()) groups = Json::object();
      for (const auto& [id, record] : group->items()) groups[id] = record;
      // Through the document's own edit, so the new group can be undone.
      if (auto edit = document->set_groups(groups); !edit) return failed(edit.refusal);
      SaveOptions now;
      // Zero delay makes save_soon save now, so saved() reflects this save.
      now.delay_seconds = 0;
      if (!document->save_soon(now).saved()) return failed("the transcription file could not be saved");
      QLOG_INFO("Added the group \"{}\" with {} question lines to {}", name, questions.size(), transcription_file_path);
    } else {
      QLOG_WARNING("No questions found in {}", transcription_file_path);
    }
  } else {
    // Also when there was nothing to classify; the queue row says so.
    QLOG_WARNING("No questions found in {}", transcription_file_path);
  }
  // Reached with or without questions, so the item ends "done" and listeners are told in both
  // cases.
  context.set_status("done");
  document->notify_update();
  document->notify_groups_update();
  return group;
}

QuestionGroupingOptions hub_question_grouping_options(ToolkitOps& hub, QuestionGroupingOptions options) {
  // Unset folders go to the app's user data "models" folder. Without an app, the constructor's
  // temporary folder default applies.
  if (options.models_dir.empty() && hub.app()) options.models_dir = hub.app()->user_data_path / "models";
  return options;
}

std::shared_ptr<QuestionGrouper> register_group_questions_task(ToolkitOps& hub, QuestionGroupingOptions options) {
  auto grouper = std::make_shared<QuestionGrouper>(hub_question_grouping_options(hub, std::move(options)));
  ToolkitOps* ops = &hub;
  // The task keeps the grouper alive through its shared pointer and keeps the hub by raw pointer.
  // A missing or non-string argument reads as "", so an absent path fails the item and an absent
  // name gives "Questions". The task returns null JSON when no group was made.
  hub.register_queue_task("group_questions", QueueTask{"group_questions", [grouper, ops](const Json& args) -> Json {
                            auto context = ops->job_context(args);
                            auto text = [&](const char* key) {
                              auto it = args.find(key);
                              return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
                            };
                            auto group = grouper->group_questions(text("transcription_file_path"),
                                                                  text("group_name"), *context);
                            return group ? *group : Json();
                          }});
  return grouper;
}

}  // namespace vantrel
