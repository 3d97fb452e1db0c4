#pragma once
// Merges transcript segments that continue a sentence into the segment before
// them and drops short segments made mostly of interjections, adverbs and
// adjectives, so that search indexes sentences rather than the recogniser's
// fragments. The grammar comes from a GrammarModel chosen by language.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text_analysis/grammar.h"

namespace vantrel::text_analysis {

// A segment as the analysis sees it. Text and times may be missing in what
// comes in; such segments pass through unmerged.
struct AnalysisSegment {
  std::optional<std::string> text;
  std::optional<double> start;
  std::optional<double> end;
  Json words;                    // the word records, null when absent
  std::vector<std::size_t> idx;  // input indexes merged into this one, its own first
  Json extra = Json::object();   // any other fields (additional segment info), kept as they are

  Json to_json() const;
  // Absent when the record is not an object.
  static std::optional<AnalysisSegment> from_json(const Json& record);
};

struct ProcessOptions {
  std::optional<double> time_difference_threshold;  // absent or 0: no time clustering
  bool cluster_unfinished = true;
  double minor_threshold = 0.7;  // 0: keep minor segments
  bool cluster_dependents = false;  // accepted for the cache key; has no effect
  GrammarModelPtr model;
  std::optional<std::string> cache_dir;
  std::optional<std::string> model_name;
  std::optional<std::string> lang;
  bool use_grammar = true;
  Json additional_segment_info;  // an object merged into every segment, or null
  // Called as segments are walked; false stops the analysis (the segments
  // come back unchanged and nothing is cached).
  std::function<bool(std::size_t done, std::size_t total)> progress;
};

class TextAnalysis {
 public:
  // The compute device of the operations hub: "cpu", "cuda...", anything else
  // is refused (logged) and models load without a GPU preference.
  explicit TextAnalysis(const std::string& torch_device_name = "cpu");

  std::optional<std::string> spacy_device() const;
  std::optional<std::string> spacy_model_name() const;
  GrammarModelPtr spacy_model() const;

  // Two-letter code from CLD2; absent when it cannot tell.
  std::optional<std::string> detect_language(std::string_view text) const;
  // The models available for a language (the built-in tagger's, for the
  // languages it has word lists for); absent for a code longer than two
  // letters; empty for a language without lists.
  std::optional<std::vector<std::string>> get_spacy_models(const std::string& lang) const;
  std::optional<std::string> auto_select_model(const std::string& lang) const;
  // Loads by name or chooses by language; absent (logged) when none fits.
  GrammarModelPtr load_spacy_language_model(const std::optional<std::string>& lang = std::nullopt,
                                            const std::optional<std::string>& model_name = std::nullopt);
  std::string get_model_name() const;

  // Extra models by name (a scripted tagger in tests, another runtime later);
  // consulted before the built-in ones.
  using ModelLoader = std::function<GrammarModelPtr(const std::string& model_name)>;
  void set_model_loader(ModelLoader loader);
  // How many models were loaded by this analyser.
  std::size_t models_loaded() const;

  static AnalysisSegment& merge_segment(const AnalysisSegment& segment, AnalysisSegment& receiving,
                                        std::size_t segment_index, bool timed = true);

  struct TimeClusterResult {
    bool merged = false;
    std::optional<double> time_difference;
  };
  static TimeClusterResult cluster_segment_by_time_diff(const AnalysisSegment& segment, std::size_t index,
                                                        std::vector<AnalysisSegment>& results,
                                                        double time_threshold = 0.1);
  // True when the segment was merged into the last result.
  static bool cluster_unfinished_sentences(const AnalysisSegment& segment, std::size_t index,
                                           std::vector<AnalysisSegment>& results, const GrammarModelPtr& model,
                                           bool use_grammar = true);
  // The segment, or absent when it is minor and removed.
  static std::optional<AnalysisSegment> remove_minor_segments(const AnalysisSegment& segment,
                                                              const GrammarModelPtr& model,
                                                              double minor_threshold = 0.5,
                                                              std::size_t max_tokens = 10);

  // Without a model (none named, passed, loaded or found for the language)
  // the segments come back unchanged, each with its own idx.
  std::vector<AnalysisSegment> process_segments(const std::vector<AnalysisSegment>& segments,
                                                const ProcessOptions& options = {});
  // Whether the last process_segments call analysed (or read its cache)
  // rather than passing the segments through.
  bool last_call_analysed() const;

 private:
  GrammarModelPtr load_by_name(const std::string& name);

  mutable std::recursive_mutex mutex_;
  std::optional<std::string> device_;
  std::optional<std::string> model_name_;
  GrammarModelPtr model_;
  ModelLoader loader_;
  std::size_t loads_ = 0;
  bool last_analysed_ = false;
};

// The seam for the search corpus: lines of one transcription in, sentence-like
// phrases out, each naming the lines it covers.
struct SourceLine {
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
  std::size_t index = 0;  // the line's index in the transcription
};
struct MergedPhrase {
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
  std::vector<std::size_t> lines;  // SourceLine indexes, the first one first
};
struct LineAnalysisRequest {
  std::optional<std::string> language;    // detected from the text when absent or not two letters
  std::optional<std::string> model_name;  // configured model for the language
  std::optional<std::string> cache_dir;
  std::string device = "cpu";
};
struct LineAnalysisResult {
  std::vector<MergedPhrase> phrases;       // the lines unchanged when not analysed
  bool analysed = false;
  std::optional<std::string> language;     // set when it was detected here
  std::optional<std::string> chosen_model; // the model that ran
};
LineAnalysisResult analyse_lines(const std::vector<SourceLine>& lines, const LineAnalysisRequest& request);

}  // namespace vantrel::text_analysis
