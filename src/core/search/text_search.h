#pragma once
// Search items: a set of files, their flattened text corpus with the way back
// from each phrase to its source, and the semantic search over it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/search/embedding_cache.h"
#include "core/search/text_embedder.h"

namespace vantrel::search {

// Where a phrase came from. `type` is "transcription", "transcript_group",
// "text" or "marker"; the other fields are filled as that type needs.
struct CorpusSource {
  std::string type;
  std::string file_path;  // transcription, text or project file
  // transcription
  std::string name;  // transcription name (also the group's transcription_name)
  std::string segment;
  std::size_t segment_index = 0;
  double start = 0;
  std::optional<std::string> timecode;
  std::vector<int> all_lines;  // 1-based
  // transcript_group
  std::string group_name;
  // text and marker
  std::string text;
  std::size_t phrase_index = 0;
  // marker
  std::string timeline;
  std::string project;
  Json timeline_fps;  // null when the timeline entry has none
  std::optional<std::string> timeline_start_tc;
  std::string marker_index;
};

// One returned phrase, best first in a result list. `type` is the source's,
// or "Unknown" for an index without a source.
struct SearchResult {
  std::string type;
  std::string search_term;
  std::size_t idx = 0;
  double score = 0;
  std::string text;
  std::string file_path;  // the transcription file for "transcription"
  std::string name;       // transcription name ("transcription", "transcript_group")
  std::size_t segment_index = 0;
  std::vector<int> all_lines;
  double transcript_time = 0;
  std::optional<std::string> timecode;
  std::string group_name;
  std::string marker_index;
  std::string timeline;
  std::string project;
  Json timeline_fps;
  std::optional<std::string> timeline_start_tc;

  std::size_t line_no() const { return segment_index + 1; }
  // The record with the field names of the result files.
  Json to_json() const;
};

// A parsed query: one or more texts, the search type and how many results.
struct SearchQuery {
  std::vector<std::string> queries;
  std::string search_type = "semantic";
  std::size_t max_results = 5;
};
SearchQuery prepare_search_query(const std::string& query, std::size_t max_results = 5);

// Called after each encoded batch with (first position of the batch in the
// sorted order, number of texts); false stops the encoding.
using BatchProgress = std::function<bool(std::size_t position, std::size_t total)>;

// Encodes texts longest first in batches, so each batch holds texts of similar
// length, and returns the rows in input order. Absent when progress stopped
// it; throws std::runtime_error when the embedder fails or answers with the
// wrong shape.
std::optional<EmbeddingMatrix> encode_texts(TextEmbedder& embedder, const std::vector<std::string>& texts,
                                            std::size_t batch_size = 32, const BatchProgress& progress = {});

// Rows are L2-normalised copies of the input, so a dot product is the cosine.
EmbeddingMatrix normalized_rows(const EmbeddingMatrix& m);
// The k best (index, cosine) pairs, best first; `corpus` holds normalised rows.
std::vector<std::pair<std::size_t, float>> top_k_cosine(const EmbeddingMatrix& corpus, const float* query,
                                                        std::size_t k);

// The optional text-analysis step: merges the segments of a transcription into
// sentence-like records, each with "idx" (the segment indexes it covers).
struct AnalysisRequest {
  std::optional<std::string> language;
  std::optional<std::string> model_name;
  std::optional<std::string> cache_dir;
  std::string device;
};
struct AnalysisResult {
  Json segments;  // list of records with "text", "start", "end", "idx"
  std::optional<std::string> language;     // detected when none was given
  std::optional<std::string> chosen_model; // the model the analysis picked
};
using SegmentAnalyzer = std::function<std::optional<AnalysisResult>(const Json& segments, const AnalysisRequest&)>;

// The search engine every item shares: settings, the model loader, the
// compute device and the optional analysis step.
class ToolkitSearch {
 public:
  using EmbedderFactory =
      std::function<std::unique_ptr<TextEmbedder>(const std::string& model_name, std::string* error)>;
  struct Options {
    std::function<Json(const std::string& name, const Json& default_value)> get_setting;
    std::function<void(const std::string& name, const Json& value)> save_setting;
    EmbedderFactory load_embedder;
    std::string default_model_name = "msmarco-distilbert-base-v4";
    // The model chosen now (the program's Preferences); empty or unset:
    // default_model_name.
    std::function<std::string()> chosen_model_name;
    std::function<std::string()> device;
    SegmentAnalyzer analyzer;
  };
  explicit ToolkitSearch(Options options) : options_(std::move(options)) {}

  const std::vector<std::string> available_search_types{"semantic"};
  const std::string default_search_type = "semantic";

  Json setting(const std::string& name, const Json& default_value) const;
  void save_setting(const std::string& name, const Json& value) const;
  const Options& options() const { return options_; }
  std::string device() const { return options_.device ? options_.device() : std::string("cpu"); }
  // The model a new search should use: the one chosen now, else the default.
  std::string model_name() const {
    std::string chosen = options_.chosen_model_name ? options_.chosen_model_name() : std::string();
    return chosen.empty() ? options_.default_model_name : chosen;
  }

 private:
  Options options_;
};

// The identity of a file list: MD5 of the paths joined by "__"; an empty list
// gets a fresh identity every time.
std::string get_search_file_path_id(const std::vector<std::string>& paths);
bool is_text_file_searchable(const std::string& path_or_name);
using FileValidator = std::function<bool(const std::string&)>;
// One file, a list, or a folder walked recursively (files directly inside a
// folder whose name begins with "." are skipped); sorted, distinct.
std::vector<std::string> filter_file_paths(const std::vector<std::string>& search_paths,
                                           const FileValidator& validator = is_text_file_searchable);
std::uintmax_t calculate_total_file_size(const std::vector<std::string>& paths);

struct TextSearchOptions {
  std::vector<std::string> search_file_paths;
  std::optional<std::string> search_type;
  std::size_t max_results = 5;
  std::optional<std::string> search_file_path_id;
  std::optional<std::string> model_name;
  std::optional<std::string> search_corpus_cache_dir;
  std::optional<std::string> corpus_cache_file_path;
  bool use_analyzer = false;
  bool use_embedding_cache = true;
  bool use_analyzer_cache = true;
};

// A set of text files to search. One item per file set for the life of the
// process: every window and job that names the same files shares it.
class TextSearch {
 public:
  // The registered item for the file set (existing: returned unchanged).
  static std::shared_ptr<TextSearch> get(std::shared_ptr<ToolkitSearch> engine, TextSearchOptions options);
  static std::shared_ptr<TextSearch> find(const std::string& search_file_path_id);

  const std::string& search_file_path_id() const { return id_; }
  const std::vector<std::string>& search_file_paths() const { return paths_; }
  std::uintmax_t search_file_paths_size() const { return size_; }
  std::size_t search_file_paths_count() const { return paths_.size(); }
  bool use_analyzer() const { return use_analyzer_; }
  bool prepared() const;
  std::vector<std::string> search_corpus_phrases() const;
  std::optional<CorpusSource> source_of(std::size_t idx) const;
  std::size_t corpus_size() const;
  std::string model_name() const;
  bool model_loaded() const;
  std::optional<std::string> corpus_cache_dir() const;

  // Reads the files once. False when already prepared; absent without files;
  // throws std::runtime_error when a text file is not UTF-8 or a project
  // file is not JSON (the whole preparation fails).
  std::optional<bool> prepare_search_corpus();

  SearchQuery prepare_search_query(const std::string& query, std::size_t max_results = 5);
  // Absent for a type other than "semantic".
  std::optional<std::pair<std::vector<SearchResult>, std::size_t>> search(const std::string& query,
                                                                         std::size_t max_results = 5);
  std::pair<std::vector<SearchResult>, std::size_t> search_semantic();

  // Loads the model (dropping the previous one and its embeddings when the
  // name differs). False with the reason in error when it cannot be loaded.
  bool load_model(const std::string& model_name, std::string* error = nullptr);
  // True when the embeddings are in memory (from the cache or encoded);
  // absent when there is nothing to embed, no model, or progress stopped it.
  std::optional<bool> embed_corpus(const BatchProgress& progress = {});
  bool cache_exists();
  std::optional<std::string> corpus_cache_file_path();
  // How many texts went to the embedder since the item was made.
  std::size_t encoded_text_count() const;

 private:
  TextSearch(std::shared_ptr<ToolkitSearch> engine, TextSearchOptions options, std::string id);
  void add_transcription(const std::string& path);
  void add_text_file(const std::string& path);
  void add_project_file(const std::string& path);
  void add_phrase(std::string phrase, CorpusSource source);
  std::string corpus_hash_locked();
  std::optional<std::string> cache_path_locked();
  void ensure_cache_dir_locked();
  bool save_cache_locked();

  std::shared_ptr<ToolkitSearch> engine_;
  std::string id_;
  std::vector<std::string> paths_;
  std::uintmax_t size_ = 0;
  bool use_analyzer_ = false;
  bool use_embedding_cache_ = true;
  bool use_analyzer_cache_ = true;

  mutable std::recursive_mutex mutex_;
  std::optional<std::string> search_type_;
  std::size_t max_results_ = 5;
  SearchQuery query_;
  bool prepared_ = false;
  std::vector<std::string> phrases_;
  std::vector<std::optional<CorpusSource>> sources_;
  std::string model_name_;
  std::unique_ptr<TextEmbedder> embedder_;
  std::optional<EmbeddingMatrix> embeddings_;  // normalised rows
  std::string corpus_hash_;
  std::optional<std::string> cache_dir_;
  std::optional<std::string> cache_file_path_;
  bool cache_path_given_ = false;
  std::vector<SearchResult> last_results_;
  std::size_t last_top_k_ = 0;
  std::size_t encoded_ = 0;
};

}  // namespace vantrel::search
