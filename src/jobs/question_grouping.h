#pragma once

// Segment classification with a zero-shot text classifier, and question
// grouping on top of it: the lines in which someone asks a question become a
// transcript group. Runs as the queue task "group_questions" and in the
// command-line tool; either way it sees only its job context.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/job_context.h"
#include "core/toolkit_ops/transcription_segment.h"

namespace vantrel {

class ToolkitOps;

// A text classifier that orders candidate labels by score (0 to 1) for a text.
class ZeroShotClassifier {
 public:
  struct Scores {
    std::vector<std::string> labels;  // best first
    std::vector<double> scores;
  };
  virtual ~ZeroShotClassifier() = default;
  // Absent (with a reason) when the classifier fails.
  virtual std::optional<Scores> classify(const std::string& text, const std::vector<std::string>& labels,
                                         std::string* error) = 0;
};

// Plain candidate labels, or label groups every line is tested against in turn.
using PlainLabels = std::vector<std::string>;
using LabelGroups = std::vector<std::vector<std::string>>;
using ClassificationLabels = std::variant<PlainLabels, LabelGroups>;
// One number for all, or one per label group.
using MinConfidence = std::variant<double, std::vector<double>>;

// Label -> positions of its lines in the list given (in line order); with a
// multi-label pass, kMultiLabelPass holds the lines that passed.
using SegmentClassification = std::map<std::string, std::vector<std::size_t>>;
inline constexpr const char* kMultiLabelPass = "_multi_label_pass_";

// A line as the classifier sees it: its text, or its words' texts when the text is blank.
struct ClassifiableLine {
  std::string text;
  Json words;  // the line's word records, or null
};
std::vector<ClassifiableLine> classifiable_lines(const SegmentList& segments);
// Segment records (objects with "text" and "words").
std::vector<ClassifiableLine> classifiable_lines(const Json& records);

struct QuestionGroupingOptions {
  // The classifier the setting names ("" for the default). None: the BART
  // runtime, fetched through the model hub into models_dir.
  std::function<std::shared_ptr<ZeroShotClassifier>(const std::string& model_name, const std::string& device,
                                                    JobContext& context, std::string* error)>
      load_classifier;
  // The classifier to use instead of the one the setting "text_classifier_model" names.
  std::string model_name;
  // The model cache; empty: a folder in the temporary folder.
  std::filesystem::path models_dir;
  // Compute precision of the default runtime: "auto", "float32" or
  // "bfloat16"; empty: the app-wide setting "compute_precision".
  std::string precision;
  int threads = 0;
};

class QuestionGrouper {
 public:
  explicit QuestionGrouper(QuestionGroupingOptions options = {});

  // Sorts lines into labels. With only_the_pass, a line stops being tested once
  // it has lost a label of the multi-label pass (the pass comes out the same,
  // the other labels' lists do not). Absent when there is nothing to classify, no
  // line was classified, or the item was cancelled; on a failure (labels and
  // confidences that do not fit, a classifier that cannot be had or fails)
  // also absent, with the reason in `error`.
  std::optional<SegmentClassification> classify_segments(
      const std::vector<ClassifiableLine>& lines, const ClassificationLabels& labels,
      const MinConfidence& min_confidence = 0.55,
      const std::optional<std::vector<std::string>>& multi_label_pass = std::nullopt, JobContext* context = nullptr,
      std::string* error = nullptr, bool only_the_pass = false);

  // The question lines of a transcription as a new group named `group_name`
  // ("Questions" when empty); the item ends "done" (also without questions)
  // or "failed". The new group ({id: record}), or absent.
  std::optional<Json> group_questions(const std::string& transcription_file_path, const std::string& group_name,
                                      JobContext& context);

 private:
  std::shared_ptr<ZeroShotClassifier> classifier(JobContext* context, std::string* error);

  QuestionGroupingOptions options_;
  std::mutex mutex_;
  std::shared_ptr<ZeroShotClassifier> classifier_;
  std::string classifier_key_;
};

// The BART runtime behind the classifier interface, loaded from a folder.
std::shared_ptr<ZeroShotClassifier> load_bart_zero_shot_classifier(const std::filesystem::path& folder,
                                                                   const std::string& device,
                                                                   const std::string& precision, int threads,
                                                                   std::string* error);

// The options with the hub's model cache filled in where unset.
QuestionGroupingOptions hub_question_grouping_options(ToolkitOps& hub, QuestionGroupingOptions options);

// Registers the job as the operation of "group_questions" items.
std::shared_ptr<QuestionGrouper> register_group_questions_task(ToolkitOps& hub, QuestionGroupingOptions options = {});

}  // namespace vantrel
