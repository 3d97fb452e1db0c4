/*
 * Builds the callback the search corpus uses to analyse one transcription. It turns JSON records
 * into segments, runs process_segments on a fresh TextAnalysis for each call, and returns the
 * merged records as JSON.
 */
#include "core/text_analysis/search_analyzer.h"

#include "core/text_analysis/text_analysis.h"

namespace vantrel::text_analysis {

search::SegmentAnalyzer make_search_analyzer() {
  return [](const Json& records, const search::AnalysisRequest& request) -> std::optional<search::AnalysisResult> {
    if (!records.is_array()) return std::nullopt;
    std::vector<AnalysisSegment> segments;
    segments.reserve(records.size());
    // A record that is not an object becomes an empty segment instead of being dropped, so the idx
    // positions still match the records.
    for (const auto& r : records) segments.push_back(AnalysisSegment::from_json(r).value_or(AnalysisSegment{}));

    TextAnalysis analysis(request.device.empty() ? "cpu" : request.device);
    search::AnalysisResult result;
    std::optional<std::string> lang = request.language;
    if (!lang) {
      std::string all;
      for (const auto& s : segments) all += s.text.value_or("");
      lang = analysis.detect_language(all);
      // The detected language is reported only when the request gave none.
      result.language = lang;
    }
    ProcessOptions options;
    options.lang = lang;
    options.model_name = request.model_name;
    options.cache_dir = request.cache_dir;
    const auto out = analysis.process_segments(segments, options);
    if (analysis.last_call_analysed() && !analysis.get_model_name().empty()) {
      result.chosen_model = analysis.get_model_name();
    }
    result.segments = Json::array();
    for (const auto& s : out) result.segments.push_back(s.to_json());
    return result;
  };
}

}  // namespace vantrel::text_analysis
