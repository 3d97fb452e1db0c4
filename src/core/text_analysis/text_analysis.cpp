/*
 * Merges consecutive transcription segments into phrase-like units, using a grammar tagger and
 * timing gaps. process_segments picks a model and looks for a cached result keyed by an MD5 of
 * canonical JSON over the options, the input and the model name. Without a cache hit it walks the
 * segments in order: the first is kept, and each later one is merged into the last result by time
 * gap or by an unfinished-sentence test, dropped as minor, or appended. Every output segment's idx
 * lists the input positions it covers. One mutex guards the model, its name, the device, the
 * loader, the load count and the last-call flag.
 */
#include "core/text_analysis/text_analysis.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/canonical_json.h"
#include "core/hashing.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/text_analysis/language_detection.h"

namespace vantrel::text_analysis {
namespace fs = std::filesystem;

namespace {

// Entity types that count as names for the capitals test in cluster_unfinished_sentences; a type
// outside this set, such as "DATE", does not.
const std::set<std::string, std::less<>> kEntityTypes = {"PERSON", "NORP", "ORG",     "GPE",
                                                          "LOC",    "FAC",  "PRODUCT", "EVENT"};

// Strips ASCII whitespace from both ends into a new string; empty or all-blank input gives an
// empty string.
std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool has_text(const AnalysisSegment& s) { return s.text && !trimmed(*s.text).empty(); }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// spaCy's language model names start with the language ("de_core_news_lg").
std::optional<std::string> language_of_model_name(const std::string& name) {
  const auto us = name.find('_');
  if (us == std::string::npos || us == 0) return std::nullopt;
  return name.substr(0, us);
}

}  // namespace

// Starts from extra so that unknown keys round-trip, and the named fields then overwrite any same
// keys there. idx is always written, even when it is empty, while absent text, absent times and
// null words are left out.
Json AnalysisSegment::to_json() const {
  Json out = extra.is_object() ? extra : Json::object();
  if (text) out["text"] = *text;
  if (start) out["start"] = *start;
  if (end) out["end"] = *end;
  if (!words.is_null()) out["words"] = words;
  out["idx"] = idx;
  return out;
}

// A known key with the wrong type is kept in extra instead, so {"text": 5} survives a round trip
// unchanged. In idx only unsigned integers are kept, so -1 or 2.5 are dropped silently. A record
// that is not an object gives nothing.
std::optional<AnalysisSegment> AnalysisSegment::from_json(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  AnalysisSegment s;
  for (const auto& [key, value] : record.items()) {
    if (key == "text" && value.is_string()) {
      s.text = value.get<std::string>();
    } else if (key == "start" && value.is_number()) {
      s.start = value.get<double>();
    } else if (key == "end" && value.is_number()) {
      s.end = value.get<double>();
    } else if (key == "words") {
      s.words = value;
    } else if (key == "idx" && value.is_array()) {
      for (const auto& i : value) {
        if (i.is_number_unsigned()) s.idx.push_back(i.get<std::size_t>());
      }
    } else {
      s.extra[key] = value;
    }
  }
  return s;
}

// Maps "cpu" to "cpu" and any name starting with "cuda", such as "cuda:1", to "gpu"; any other
// name leaves device_ unset.
TextAnalysis::TextAnalysis(const std::string& torch_device_name) {
  if (torch_device_name == "cpu") {
    device_ = "cpu";
  } else if (torch_device_name.rfind("cuda", 0) == 0) {
    device_ = "gpu";
  } else {
    QLOG_ERROR("Invalid torch device name provided: {}", torch_device_name);
  }
  if (device_) QLOG_DEBUG("Using {} for spaCy whenever possible.", *device_);
}

std::optional<std::string> TextAnalysis::spacy_device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

std::optional<std::string> TextAnalysis::spacy_model_name() const {
  std::lock_guard lock(mutex_);
  return model_name_;
}

GrammarModelPtr TextAnalysis::spacy_model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

std::optional<std::string> TextAnalysis::detect_language(std::string_view text) const {
  // CLD2 needs no model of ours, so the loaded model stays as it is.
  auto code = detect_language_code(text);
  if (code) QLOG_DEBUG("Detected language: {}", *code);
  return code;
}

// Codes longer than two characters give nullopt. Any other code gives a list that holds the
// built-in model name when that language has word lists, and an empty list otherwise.
std::optional<std::vector<std::string>> TextAnalysis::get_spacy_models(const std::string& lang) const {
  if (lang.size() > 2) {
    QLOG_WARNING("Skipping the spaCy model lookup - the provided language code is longer than 2 characters.");
    return std::nullopt;
  }
  QLOG_INFO("Checking the built-in grammar models for models available for \"{}\".", lang);
  std::vector<std::string> names;
  const auto languages = builtin_grammar_languages();
  if (std::find(languages.begin(), languages.end(), lang) != languages.end()) {
    names.push_back(builtin_grammar_name(lang));
  }
  return names;
}

std::optional<std::string> TextAnalysis::auto_select_model(const std::string& lang) const {
  const auto models = get_spacy_models(lang);
  if (!models) return std::nullopt;
  // Prefers names ending in "lg", then "md", then "sm"; a built-in name ends in "sm", so it is
  // found on the third pass. No match gives nullopt.
  for (const char* size : {"lg", "md", "sm"}) {
    for (const auto& name : *models) {
      if (ends_with(name, size)) return name;
    }
  }
  return std::nullopt;
}

void TextAnalysis::set_model_loader(ModelLoader loader) {
  std::lock_guard lock(mutex_);
  loader_ = std::move(loader);
}

std::size_t TextAnalysis::models_loaded() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

// Expects mutex_ to be held by the caller, since it reads loader_. It tries the custom loader
// first and falls through when that returns null, then an exact built-in name, then the language
// prefix: "de_core_news_lg" yields "de" and the German built-in tagger.
GrammarModelPtr TextAnalysis::load_by_name(const std::string& name) {
  if (loader_) {
    if (auto model = loader_(name)) return model;
  }
  for (const auto& lang : builtin_grammar_languages()) {
    if (name == builtin_grammar_name(lang)) return make_builtin_grammar(lang);
  }
  // A spaCy model named in older settings: no spaCy runtime exists here, so
  // the built-in tagger of its language does the work.
  if (auto lang = language_of_model_name(name)) {
    if (auto model = make_builtin_grammar(*lang)) {
      QLOG_INFO("spaCy models do not run in this program; the built-in tagger for \"{}\" stands in for {}.", *lang,
                name);
      return model;
    }
  }
  QLOG_ERROR("Could not load the spaCy model {}: no tagger for its language is built in.", name);
  return nullptr;
}

// Takes the name from an explicit model name, else by auto-selection from lang, else the name
// loaded before, which reloads the current model. On success model_name_ takes the loaded model's
// own name, which can differ from the name asked for. On failure model_ and model_name_ stay as
// they were.
GrammarModelPtr TextAnalysis::load_spacy_language_model(const std::optional<std::string>& lang,
                                                        const std::optional<std::string>& model_name) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> name;
  if (model_name && !model_name->empty()) {
    name = model_name;
  } else if (lang && !lang->empty()) {
    name = auto_select_model(*lang);
    if (!name) {
      QLOG_ERROR("Could not find a spaCy model for {}.", *lang);
      return nullptr;
    }
    QLOG_INFO("Using spaCy model {} for {}.", *name, *lang);
  } else {
    name = model_name_;
  }
  if (!name) {
    QLOG_ERROR("Could not load the spaCy model. Please specify a language.");
    return nullptr;
  }
  auto model = load_by_name(*name);
  if (!model) return nullptr;
  model_ = model;
  model_name_ = model->name();
  ++loads_;
  QLOG_INFO("Text analysis runs on the {}{}.", model->backend_description(),
            device_ == std::optional<std::string>("gpu") ? " on the CPU (it has no GPU form)" : "");
  return model;
}

std::string TextAnalysis::get_model_name() const {
  std::lock_guard lock(mutex_);
  return model_name_.value_or("");
}

// Appends the text after one space, appends words only when both are arrays, fills start only if
// it is missing, takes the segment's end when it has one, and adds segment_index to idx. With
// timed set, all four times must be present; missing text or times leave receiving untouched.
AnalysisSegment& TextAnalysis::merge_segment(const AnalysisSegment& segment, AnalysisSegment& receiving,
                                             std::size_t segment_index, bool timed) {
  if (timed && (!segment.start || !segment.end || !receiving.start || !receiving.end)) {
    QLOG_ERROR("The segment has no start or end time. Cannot perform merge.");
    return receiving;
  }
  if (!receiving.text) {
    QLOG_ERROR("The receiving segment has no text. Cannot perform merge.");
    return receiving;
  }
  if (!segment.text) {
    QLOG_ERROR("The segment has no text. Cannot perform merge.");
    return receiving;
  }
  *receiving.text += " " + *segment.text;
  if (receiving.words.is_array() && segment.words.is_array()) {
    for (const auto& w : segment.words) receiving.words.push_back(w);
  }
  if (!receiving.start) receiving.start = segment.start;
  if (segment.end) receiving.end = segment.end;
  receiving.idx.push_back(segment_index);
  return receiving;
}

// The gap is the segment's start minus the last result's end. With a threshold of 0.5 and a
// previous end of 10.0, a start of 10.4 gives a gap of 0.4 and a merge, returning {true, 0.4}; a
// start of 11.0 gives {false, 1.0}. When the segment or the last result lacks times, a default
// result is returned.
TextAnalysis::TimeClusterResult TextAnalysis::cluster_segment_by_time_diff(const AnalysisSegment& segment,
                                                                           std::size_t index,
                                                                           std::vector<AnalysisSegment>& results,
                                                                           double time_threshold) {
  if (!segment.text || !segment.start || !segment.end) {
    QLOG_WARNING("The segment has no text, start or end time. Skipping it.");
    return {};
  }
  if (results.empty() || !results.back().end) return {};
  const double diff = *segment.start - *results.back().end;
  if (diff <= time_threshold) {
    merge_segment(segment, results.back(), index, true);
    return {true, diff};
  }
  return {false, diff};
}

// The tests run in a fixed order, and the first that holds merges the segment into the last
// result. First comes a leading coordinating conjunction when use_grammar is set, then a previous
// text that does not end in punctuation, then missing sentence marks. The previous text is the
// whole merged text so far, so it is tagged again on each call.
bool TextAnalysis::cluster_unfinished_sentences(const AnalysisSegment& segment, std::size_t index,
                                                std::vector<AnalysisSegment>& results, const GrammarModelPtr& model,
                                                bool use_grammar) {
  if (!model) {
    QLOG_ERROR("No spaCy model provided. Cannot perform analysis.");
    return false;
  }
  if (!has_text(segment)) {
    QLOG_WARNING("The segment has no text. Skipping it.");
    return false;
  }
  if (results.empty() || !has_text(results.back())) {
    QLOG_WARNING("The previous segment has no text. Skipping it.");
    return false;
  }
  const auto current = model->analyse(trimmed(*segment.text));
  if (current.empty()) return false;
  const GrammarToken& first = current.front();
  if (use_grammar && first.pos == "CCONJ") {
    merge_segment(segment, results.back(), index, false);
    return true;
  }
  const auto previous = model->analyse(trimmed(*results.back().text));
  if (previous.empty()) return false;
  const GrammarToken& last = previous.back();
  // A sentence cut off without punctuation goes on, unless the next segment
  // opens with a word in capitals ("I", an acronym) that is not a name.
  if (last.pos != "PUNCT" && (!is_all_capitals(first.text) || kEntityTypes.count(first.ent_type))) {
    merge_segment(segment, results.back(), index, false);
    return true;
  }
  // Even after punctuation, the segment joins the previous one unless the tagger marks both a
  // sentence end on the last token and a sentence start on the first; only then is false returned.
  if (!last.is_sent_end || !first.is_sent_start) {
    merge_segment(segment, results.back(), index, false);
    return true;
  }
  return false;
}

// Segments with more than max_tokens tokens, or without a model or text, are kept. Punctuation,
// determiners, spaces and symbols are skipped, and the share of interjections, adverbs and
// adjectives among the rest decides. "Oh , beautiful !" leaves Oh/INTJ and beautiful/ADJ, so 2 of
// 2 gives 1.0, which is above a threshold of 0.5, and the segment is dropped. A minor count above
// zero also keeps the divisor from being zero.
std::optional<AnalysisSegment> TextAnalysis::remove_minor_segments(const AnalysisSegment& segment,
                                                                   const GrammarModelPtr& model,
                                                                   double minor_threshold, std::size_t max_tokens) {
  if (!model || !has_text(segment)) return segment;
  const auto tokens = model->analyse(trimmed(*segment.text));
  if (tokens.size() > max_tokens) return segment;
  std::size_t remaining = 0, minor = 0;
  for (const auto& t : tokens) {
    if (t.pos == "PUNCT" || t.pos == "DET" || t.pos == "SPACE" || t.pos == "SYM") continue;
    ++remaining;
    if (t.pos == "INTJ" || t.pos == "ADV" || t.pos == "ADJ") ++minor;
  }
  if (minor == 0) return segment;
  if (static_cast<double>(minor) / static_cast<double>(remaining) > minor_threshold) return std::nullopt;
  return segment;
}

bool TextAnalysis::last_call_analysed() const {
  std::lock_guard lock(mutex_);
  return last_analysed_;
}

std::vector<AnalysisSegment> TextAnalysis::process_segments(const std::vector<AnalysisSegment>& segments,
                                                            const ProcessOptions& options) {
  {
    std::lock_guard lock(mutex_);
    // The flag is cleared first, so any call that returns before analysing leaves
    // last_call_analysed() false.
    last_analysed_ = false;
  }
  std::vector<AnalysisSegment> work = segments;
  // Each working copy's idx is reset to its own position, so even the unmerged list returned on
  // failure maps each record back to its input, whatever idx the caller passed in.
  for (std::size_t i = 0; i < work.size(); ++i) work[i].idx = {i};

  GrammarModelPtr model;
  // The model is chosen in this order: an explicit model name, then options.model, then the model
  // already loaded, then one chosen by the given or detected language.
  if (options.model_name && !options.model_name->empty()) {
    model = load_spacy_language_model(std::nullopt, options.model_name);
  }
  if (!model) model = options.model;
  if (!model) model = spacy_model();
  if (!model) {
    std::optional<std::string> lang = options.lang;
    if (!lang || lang->empty()) {
      QLOG_DEBUG("No language provided. Trying to detect it from the segments text.");
      std::string all;
      for (const auto& s : segments) all += s.text.value_or("");
      lang = detect_language(all);
    }
    if (lang && !lang->empty()) model = load_spacy_language_model(lang);
  }
  if (!model) {
    QLOG_ERROR("No spaCy model provided. Cannot perform analysis.");
    QLOG_WARNING("Text analysis skipped: the segments are indexed as they are.");
    return work;
  }

  std::optional<fs::path> cache_file;
  if (options.cache_dir && !options.cache_dir->empty()) {
    std::error_code ec;
    fs::create_directories(*options.cache_dir, ec);
    if (ec) {
      QLOG_WARNING("Cannot create the analysis cache folder {}: {}", *options.cache_dir, ec.message());
    } else {
      // The model enters the key by the name of the one that runs, not by
      // how it was asked for: a first run that chose it and a later run that
      // names it share the cache.
      Json other = Json::object();
      other["lang"] = options.lang ? Json(*options.lang) : Json();
      other["use_grammar"] = options.use_grammar;
      if (!options.additional_segment_info.is_null()) other["additional_segment_info"] = options.additional_segment_info;
      Json input = Json::array();
      for (const auto& s : segments) {
        Json record = s.to_json();
        // The incoming idx is left out of the key because the working copy replaces it anyway.
        record.erase("idx");
        input.push_back(std::move(record));
      }
      Json key = Json::object();
      key["time_difference_threshold"] =
          options.time_difference_threshold ? Json(*options.time_difference_threshold) : Json();
      key["cluster_unfinished"] = options.cluster_unfinished;
      key["minor_threshold"] = options.minor_threshold;
      key["cluster_dependents"] = options.cluster_dependents;
      key["other"] = std::move(other);
      key["segments"] = std::move(input);
      key["spacy_model"] = model->name();
      CanonicalJsonOptions dump;
      dump.sort_keys = true;
      // The file name is "analysis_" plus the MD5 hex of the key dumped with sorted keys, so equal
      // keys built in any insertion order name the same file.
      cache_file = fs::path(*options.cache_dir) / ("analysis_" + md5_hex(dump_canonical_json(key, dump)));

      // A cached file is used only if it is a list whose records each parse and carry a non-empty
      // idx within the input size. Any bad record discards the whole file, and the text is
      // analysed again; the file is then overwritten unless the run is stopped.
      if (fs::exists(*cache_file, ec)) {
        std::string error;
        auto cached = read_json_file(*cache_file, &error);
        std::vector<AnalysisSegment> out;
        bool ok = cached && cached->is_array();
        if (ok) {
          for (const auto& record : *cached) {
            auto s = AnalysisSegment::from_json(record);
            const bool idx_fits = s && !s->idx.empty() &&
                                  std::all_of(s->idx.begin(), s->idx.end(), [&](std::size_t i) { return i < segments.size(); });
            if (!idx_fits) {
              ok = false;
              break;
            }
            out.push_back(std::move(*s));
          }
        }
        if (ok) {
          QLOG_INFO("Using analyzed text from cache {}", cache_file->string());
          std::lock_guard lock(mutex_);
          last_analysed_ = true;
          return out;
        }
        QLOG_WARNING("The analysis cache file {} is damaged ({}); analysing the text again.", cache_file->string(),
                     error.empty() ? "not a list of segments" : error);
      }
    }
  }

  // Applied after the cache check and before merging, so merged results keep the extra of the
  // segment that received them, and cached results already carry it. Keys with the same name in a
  // record are overwritten.
  if (options.additional_segment_info.is_object()) {
    for (auto& s : work) {
      for (const auto& [k, v] : options.additional_segment_info.items()) s.extra[k] = v;
    }
  }

  const bool timed = options.time_difference_threshold && *options.time_difference_threshold != 0;
  std::vector<AnalysisSegment> results;
  QLOG_DEBUG("Analyzing text: {} segments.", work.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    // A progress callback that returns false stops the run and returns the unmerged copies,
    // leaving last_call_analysed() false and writing no cache.
    if (options.progress && !options.progress(i, work.size())) {
      QLOG_WARNING("Text analysis stopped: the segments are indexed as they are.");
      return work;
    }
    const AnalysisSegment& segment = work[i];
    // The first segment is always kept and is never checked as minor.
    if (i == 0) {
      results.push_back(segment);
      continue;
    }
    std::optional<double> diff;
    if (timed) {
      const auto r = cluster_segment_by_time_diff(segment, i, results, *options.time_difference_threshold);
      if (r.merged) continue;
      diff = r.time_difference;
    }
    // Grammar merging runs when timing is off, or with timing only when the gap is known and under
    // 3, in the units of start and end.
    if (options.cluster_unfinished && (!timed || (diff && *diff < 3))) {
      if (cluster_unfinished_sentences(segment, i, results, model, options.use_grammar)) continue;
    }
    // A segment judged minor is dropped, so its position appears in no output idx.
    if (options.minor_threshold != 0 && !remove_minor_segments(segment, model, options.minor_threshold)) continue;
    results.push_back(segment);
  }
  if (options.progress) options.progress(work.size(), work.size());

  if (cache_file) {
    QLOG_DEBUG("Saving analyzed segments to cache file {}", cache_file->string());
    Json out = Json::array();
    for (const auto& s : results) out.push_back(s.to_json());
    std::string error;
    // A failed write is only logged; the results are still returned.
    if (!write_json_file(*cache_file, out, -1, &error)) {
      QLOG_WARNING("Could not save the analysis cache file {}: {}", cache_file->string(), error);
    }
  }
  std::lock_guard lock(mutex_);
  last_analysed_ = true;
  return results;
}

// Runs process_segments over plain timed lines. The language is detected unless the request gives
// exactly two characters, and only a detected language is reported. Each output segment becomes a
// phrase whose lines are the index fields of the input lines its idx names, so a run without
// analysis gives one phrase per line.
LineAnalysisResult analyse_lines(const std::vector<SourceLine>& lines, const LineAnalysisRequest& request) {
  LineAnalysisResult result;
  TextAnalysis analysis(request.device);
  std::optional<std::string> lang = request.language;
  if (!lang || lang->size() != 2) {
    std::string all;
    for (const auto& l : lines) all += l.text;
    lang = analysis.detect_language(all);
    result.language = lang;
  }
  std::vector<AnalysisSegment> segments;
  segments.reserve(lines.size());
  for (const auto& l : lines) {
    AnalysisSegment s;
    s.text = l.text;
    s.start = l.start;
    s.end = l.end;
    segments.push_back(std::move(s));
  }
  ProcessOptions options;
  options.cache_dir = request.cache_dir;
  options.lang = lang;
  options.model_name = request.model_name;
  const auto out = analysis.process_segments(segments, options);
  result.analysed = analysis.last_call_analysed();
  if (result.analysed && !analysis.get_model_name().empty()) result.chosen_model = analysis.get_model_name();
  for (const auto& s : out) {
    MergedPhrase p;
    p.text = s.text.value_or("");
    p.start = s.start;
    p.end = s.end;
    for (std::size_t i : s.idx) {
      if (i < lines.size()) p.lines.push_back(lines[i].index);
    }
    result.phrases.push_back(std::move(p));
  }
  return result;
}

}  // namespace vantrel::text_analysis
