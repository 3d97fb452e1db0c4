/*
 * Keeps one process-wide registry of TextSearch items, keyed by an id derived from their file
 * list, so every caller asking for the same files shares one item and one set of embeddings. An
 * item first reads its files into two parallel lists, phrase texts and the sources they came from.
 * embed_corpus then loads the model through the engine's factory and either reads the embedding
 * cache file named after a hash of the phrases or encodes the phrases in batches and writes that
 * file, keeping unit-length rows in memory. A search parses the query text, embeds each sub-query
 * and ranks the rows with top_k_cosine, mapping row indexes back to sources. The item's mutex_
 * guards all of this state; the registry has its own lock.
 */
#include "core/search/text_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <stdexcept>

#include "core/hashing.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace vantrel::search {

namespace fs = std::filesystem;

namespace {

// Guards only the registry map; each item's own state is guarded by its mutex_.
std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<TextSearch>>& registry() {
  // Function-local static, so the map is built on first use; get and find touch it only under
  // registry_mutex.
  static std::map<std::string, std::shared_ptr<TextSearch>> items;
  return items;
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The size test comes first, so compare never gets an offset before the start of text.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  // An empty or all-blank text trims to an empty string.
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The same six ASCII characters that trim removes.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A segment closes its phrase when its last five characters end with a
// sentence mark, optionally followed by white space.
bool ends_sentence(const std::string& text) {
  // Example: "Hello.  " gives the tail "lo.  ", which strips to "lo." and counts as a sentence
  // end; more than five trailing blanks hide the mark.
  std::string tail = text.size() > 5 ? text.substr(text.size() - 5) : text;
  while (!tail.empty() && is_blank(tail.back())) tail.pop_back();
  return !tail.empty() && (tail.back() == '.' || tail.back() == '?' || tail.back() == '!');
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 4 marks a byte that cannot
    // start a sequence, such as a stray continuation byte. Example: 0xC3 0xA9 gives n = 1, and
    // 0xA9 >> 6 is 2, so the pair is accepted.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // A sequence that would run past the end of the string also fails.
    if (n == 4 || i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n + 1;
  }
  return true;
}

std::string hash_text_of(const std::vector<std::string>& phrases, const std::string& type, const std::string& model) {
  // Length-prefixed, so a phrase holding the separator cannot collide with two phrases.
  std::string text;
  // Example: phrases "a" and "bc", type "semantic", model m give "1:a--2:bc--semantic--m", so the
  // hash changes with any phrase text, their order, the type or the model.
  for (const auto& p : phrases) text += std::to_string(p.size()) + ":" + p + "--";
  return text + type + "--" + model;
}

}  // namespace

// ---------------------------------------------------------------- engine

Json ToolkitSearch::setting(const std::string& name, const Json& default_value) const {
  if (!options_.get_setting) return default_value;
  // A getter that answers null falls back to the caller's default, as a missing getter does.
  Json value = options_.get_setting(name, default_value);
  return value.is_null() ? default_value : value;
}

void ToolkitSearch::save_setting(const std::string& name, const Json& value) const {
  // Without a saver the value is silently dropped.
  if (options_.save_setting) options_.save_setting(name, value);
}

// ---------------------------------------------------------------- files

std::string get_search_file_path_id(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    // A counter beside the time keeps two empty items made in one second apart.
    static std::atomic<unsigned long long> counter{0};
    // Each call with no paths gets a fresh id, so get never hands back an earlier empty item.
    return md5_hex("empty_" + std::to_string(std::time(nullptr)) + "_" + std::to_string(counter++));
  }
  std::string joined;
  // Paths join in the given order, e.g. ["a", "b"] gives "a__b", so the same files listed in
  // another order make a different item.
  for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? "__" : "") + paths[i];
  return md5_hex(joined);
}

bool is_text_file_searchable(const std::string& path_or_name) {
  // Matching is by case-sensitive suffix; any name ending in "project.json", such as
  // "myproject.json", qualifies.
  return ends_with(path_or_name, ".transcription.json") || ends_with(path_or_name, ".txt") ||
         ends_with(path_or_name, "project.json");
}

std::vector<std::string> filter_file_paths(const std::vector<std::string>& search_paths,
                                           const FileValidator& validator) {
  FileValidator valid = validator ? validator : FileValidator(is_text_file_searchable);
  std::set<std::string> found;
  std::error_code ec;
  // Only a single directory is walked recursively; any other input is taken as a list of files.
  if (search_paths.size() == 1 && fs::is_directory(search_paths[0], ec)) {
    for (auto it = fs::recursive_directory_iterator(search_paths[0], fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const auto& p = it->path();
      std::string parent = p.parent_path().filename().string();
      // Only the immediate parent folder's name is tested for a leading dot.
      if (!parent.empty() && parent[0] == '.') continue;
      // Walked files pass only their file name to the validator, while listed files pass their
      // full path.
      if (valid(p.filename().string())) found.insert(p.string());
    }
    if (ec) QLOG_WARNING("Could not walk the folder {} completely: {}", search_paths[0], ec.message());
  } else {
    for (const auto& path : search_paths)
      if (fs::is_regular_file(path, ec) && valid(path)) found.insert(path);
  }
  // The set makes the result sorted and free of duplicates.
  return {found.begin(), found.end()};
}

std::uintmax_t calculate_total_file_size(const std::vector<std::string>& paths) {
  std::uintmax_t total = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    // A file whose size cannot be read is logged and counts as 0 bytes.
    if (ec)
      QLOG_WARNING("Cannot read the size of {}: {}", p, ec.message());
    else
      total += size;
  }
  return total;
}

// ---------------------------------------------------------------- records

Json SearchResult::to_json() const {
  // The common keys are always written; the extra keys and their names depend on the type, and any
  // other type adds only file_path.
  Json out = Json::object();
  out["type"] = type;
  out["search_term"] = search_term;
  out["idx"] = idx;
  out["score"] = score;
  out["text"] = text;
  if (type == "transcription") {
    out["transcription_file_path"] = file_path;
    out["name"] = name;
    out["segment_index"] = segment_index;
    out["line_no"] = line_no();
    out["all_lines"] = all_lines;
    out["transcript_time"] = transcript_time;
    out["timecode"] = timecode ? Json(*timecode) : Json();
  } else if (type == "transcript_group") {
    out["file_path"] = file_path;
    out["transcription_name"] = name;
    out["group_name"] = group_name;
  } else if (type == "marker") {
    out["file_path"] = file_path;
    out["marker_index"] = marker_index;
    out["timeline"] = timeline;
    out["timeline_fps"] = timeline_fps;
    out["timeline_start_tc"] = timeline_start_tc ? Json(*timeline_start_tc) : Json();
    out["project"] = project;
  } else {
    out["file_path"] = file_path;
  }
  return out;
}

SearchQuery prepare_search_query(const std::string& query, std::size_t max_results) {
  SearchQuery out;
  out.max_results = max_results;
  std::string text = query;
  // Only the first bracket group is parsed, but regex_replace below removes every bracket group
  // from the text.
  static const std::regex group(R"(\[([^\[\]]*)\])");
  std::smatch m;
  // Example: "[semantic, 5] cats | dogs" gives type semantic, 5 results and the queries "cats" and
  // "dogs"; "[10] cats" changes only the count.
  if (std::regex_search(text, m, group)) {
    std::string inside = m[1].str();
    auto all_digits = [](const std::string& s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    auto take_type = [&out](const std::string& t) {
      // Any type other than "semantic" is ignored and leaves the default of SearchQuery in place.
      if (t == "semantic") out.search_type = t;
    };
    auto count_of = [](const std::string& digits) -> std::size_t {
      try {
        return static_cast<std::size_t>(std::stoull(digits));
      } catch (const std::exception&) {
        return std::size_t(-1);  // more digits than fit: as many as there are
      }
    };
    if (all_digits(inside)) {
      out.max_results = count_of(inside);
    } else if (auto comma = inside.find(','); comma != std::string::npos) {
      take_type(trim(inside.substr(0, comma)));
      std::string count = trim(inside.substr(comma + 1));
      if (all_digits(count)) out.max_results = count_of(count);
    } else {
      take_type(trim(inside));
    }
    text = std::regex_replace(text, group, "");
  }
  text = trim(text);
  // Empty pieces are kept, e.g. "a||b" gives "a", "" and "b"; search_semantic skips the empty
  // ones.
  if (text.find('|') != std::string::npos) {
    std::size_t start = 0;
    while (true) {
      auto bar = text.find('|', start);
      out.queries.push_back(trim(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  } else {
    // Without a bar the whole text is one query, possibly empty.
    out.queries.push_back(text);
  }
  return out;
}

// ---------------------------------------------------------------- encoding

std::optional<EmbeddingMatrix> encode_texts(TextEmbedder& embedder, const std::vector<std::string>& texts,
                                            std::size_t batch_size, const BatchProgress& progress) {
  EmbeddingMatrix out;
  out.dims = embedder.dims();
  out.rows = texts.size();
  // A batch size of 0 falls back to 32.
  if (batch_size == 0) batch_size = 32;
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  // Indexes are ordered by text length, longest first, with equal lengths in input order, so each
  // batch holds texts of similar length.
  std::stable_sort(order.begin(), order.end(),
                   [&texts](std::size_t a, std::size_t b) { return texts[a].size() > texts[b].size(); });
  // Rows are filled in the sorted order and copied back by original index, so row i of the result
  // always belongs to texts[i].
  out.values.assign(out.rows * out.dims, 0.f);
  for (std::size_t first = 0; first < order.size(); first += batch_size) {
    const std::size_t last = std::min(order.size(), first + batch_size);
    std::vector<std::string> batch;
    batch.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) batch.push_back(texts[order[i]]);
    EmbeddingMatrix rows = embedder.encode_batch(batch);
    // A model answer of the wrong shape aborts the whole encoding with an exception.
    if (rows.rows != batch.size() || rows.dims != out.dims || rows.values.size() != rows.rows * rows.dims)
      throw std::runtime_error("the embedding model answered " + std::to_string(rows.rows) + "x" +
                               std::to_string(rows.dims) + " for " + std::to_string(batch.size()) + " texts of width " +
                               std::to_string(out.dims));
    for (std::size_t i = first; i < last; ++i)
      std::copy_n(rows.row(i - first), out.dims, out.values.data() + order[i] * out.dims);
    // Progress gets the first index of the batch just finished; false discards everything encoded
    // so far.
    if (progress && !progress(first, order.size())) return std::nullopt;
  }
  return out;
}

// ---------------------------------------------------------------- items

TextSearch::TextSearch(std::shared_ptr<ToolkitSearch> engine, TextSearchOptions options, std::string id)
    : engine_(std::move(engine)),
      id_(std::move(id)),
      paths_(std::move(options.search_file_paths)),
      use_analyzer_(options.use_analyzer),
      use_embedding_cache_(options.use_embedding_cache),
      use_analyzer_cache_(options.use_analyzer_cache),
      search_type_(options.search_type),
      max_results_(options.max_results) {
  // The total size is taken once, at construction.
  size_ = calculate_total_file_size(paths_);
  model_name_ = options.model_name ? *options.model_name : engine_->model_name();
  std::error_code ec;
  // An explicit cache folder is used only if it already exists; otherwise the engine's setting is
  // tried, and when neither fits the folder stays unset until the corpus is read.
  if (options.search_corpus_cache_dir && fs::is_directory(*options.search_corpus_cache_dir, ec)) {
    cache_dir_ = options.search_corpus_cache_dir;
  } else {
    Json dir = engine_->setting("default_search_cache_dir", "");
    if (dir.is_string() && !dir.get<std::string>().empty() && fs::is_directory(dir.get<std::string>(), ec))
      cache_dir_ = dir.get<std::string>();
  }
  if (options.corpus_cache_file_path) {
    // An explicit cache file path is marked as given, so load_model keeps it when the model
    // changes.
    cache_file_path_ = options.corpus_cache_file_path;
    cache_path_given_ = true;
  }
}

std::shared_ptr<TextSearch> TextSearch::get(std::shared_ptr<ToolkitSearch> engine, TextSearchOptions options) {
  // Options of a later call with an already registered id are ignored; the existing item is
  // returned as it is.
  std::string id = options.search_file_path_id ? *options.search_file_path_id
                                               : get_search_file_path_id(options.search_file_paths);
  // Lookup and insertion happen under one lock, so two threads asking for the same id get the same
  // item.
  std::lock_guard lock(registry_mutex);
  auto& items = registry();
  if (auto it = items.find(id); it != items.end()) return it->second;
  auto item = std::shared_ptr<TextSearch>(new TextSearch(std::move(engine), std::move(options), id));
  items.emplace(id, item);
  return item;
}

std::shared_ptr<TextSearch> TextSearch::find(const std::string& search_file_path_id) {
  std::lock_guard lock(registry_mutex);
  auto& items = registry();
  auto it = items.find(search_file_path_id);
  // Null when no item has that id.
  return it == items.end() ? nullptr : it->second;
}

bool TextSearch::prepared() const {
  // Each accessor below takes mutex_ and returns a copy, so callers never hold references into
  // state that embed_corpus or prepare_search_corpus may replace.
  std::lock_guard lock(mutex_);
  return prepared_;
}

std::vector<std::string> TextSearch::search_corpus_phrases() const {
  std::lock_guard lock(mutex_);
  return phrases_;
}

std::optional<CorpusSource> TextSearch::source_of(std::size_t idx) const {
  std::lock_guard lock(mutex_);
  return idx < sources_.size() ? sources_[idx] : std::nullopt;
}

std::size_t TextSearch::corpus_size() const {
  std::lock_guard lock(mutex_);
  return phrases_.size();
}

std::string TextSearch::model_name() const {
  std::lock_guard lock(mutex_);
  return model_name_;
}

bool TextSearch::model_loaded() const {
  std::lock_guard lock(mutex_);
  return embedder_ != nullptr;
}

std::optional<std::string> TextSearch::corpus_cache_dir() const {
  std::lock_guard lock(mutex_);
  return cache_dir_;
}

std::size_t TextSearch::encoded_text_count() const {
  std::lock_guard lock(mutex_);
  return encoded_;
}

void TextSearch::add_phrase(std::string phrase, CorpusSource source) {
  // Callers hold mutex_; both lists grow together, so index i of phrases_ always matches index i
  // of sources_.
  phrases_.push_back(std::move(phrase));
  sources_.push_back(std::move(source));
}

std::optional<bool> TextSearch::prepare_search_corpus() {
  std::lock_guard lock(mutex_);
  // Returns false without rereading when prepared, absent when there are no paths, and true after
  // reading.
  if (prepared_) {
    QLOG_DEBUG("Search corpus has already been prepared for indexing.");
    return false;
  }
  if (paths_.empty()) {
    QLOG_ERROR("Cannot search. No file path was passed.");
    return std::nullopt;
  }
  // Without a cache folder, "cache" beside the first file is used.
  if (!cache_dir_) cache_dir_ = (fs::path(paths_.front()).parent_path() / "cache").string();
  QLOG_DEBUG("Reading text from {} files for search corpus {}.", paths_.size(), id_);
  phrases_.clear();
  sources_.clear();
  // Files are dispatched by suffix, with .transcription.json tested before .txt and project.json.
  try {
    for (const auto& path : paths_) {
      if (ends_with(path, ".transcription.json"))
        add_transcription(path);
      else if (ends_with(path, ".txt"))
        add_text_file(path);
      else if (ends_with(path, "project.json"))
        add_project_file(path);
    }
  } catch (...) {
    // On any exception both lists are emptied and prepared_ stays false, so the next call reads
    // all files again.
    phrases_.clear();
    sources_.clear();
    throw;
  }
  prepared_ = true;
  return true;
}

void TextSearch::add_transcription(const std::string& path) {
  auto transcription = Transcription::open(path);
  if (!transcription || !transcription->is_transcription_file()) {
    QLOG_WARNING("Transcription file {} is not in the right format. Skipping.", path);
    return;
  }
  SegmentList segments = transcription->get_segments();
  if (segments.empty()) return;

  // Each record: text, start, and the segment indexes it covers.
  struct Piece {
    std::string text;
    double start = 0;
    std::vector<std::size_t> idx;
  };
  std::vector<Piece> pieces;
  // By default each segment is one piece, and a missing start becomes 0.
  for (std::size_t i = 0; i < segments.size(); ++i)
    pieces.push_back({segments[i]->text(), segments[i]->start().value_or(0), {i}});

  if (use_analyzer_) {
    // Text analysis is optional: without an analysis step the segments are used as they are.
    const auto& analyzer = engine_->options().analyzer;
    if (!analyzer) {
      QLOG_DEBUG("Text analysis is not available; {} is indexed by its own segments.", path);
    } else {
      AnalysisRequest request;
      // Only a two-letter language code is passed to the analyzer.
      if (auto lang = transcription->get("language"); lang && lang->is_string() && lang->get<std::string>().size() == 2)
        request.language = lang->get<std::string>();
      Json models = engine_->setting("spacy_models_per_language", Json::object());
      if (request.language && models.is_object() && models.contains(*request.language) &&
          models[*request.language].is_string())
        request.model_name = models[*request.language].get<std::string>();
      if (use_analyzer_cache_) request.cache_dir = cache_dir_;
      request.device = engine_->device();
      Json records = Json::array();
      for (const auto& s : segments) records.push_back(s->to_dict());
      // The analyzer's pieces replace the segment pieces only when it answers with a segment
      // array; otherwise the segments stay as they are.
      if (auto result = analyzer(records, request); result && result->segments.is_array()) {
        // A language the analyzer detected is written back to a transcription that had none.
        if (!request.language && result->language) {
          transcription->set("language", *result->language);
          transcription->save_soon();
        }
        // The analyzer's chosen model is remembered per language in the settings, so later runs
        // pass it as model_name.
        if (!request.model_name && result->chosen_model && (request.language || result->language)) {
          if (!models.is_object()) models = Json::object();
          models[request.language ? *request.language : *result->language] = *result->chosen_model;
          engine_->save_setting("spacy_models_per_language", models);
        }
        pieces.clear();
        for (const auto& r : result->segments) {
          Piece p;
          p.text = r.value("text", std::string());
          if (r.contains("start") && r["start"].is_number()) p.start = r["start"].get<double>();
          if (r.contains("idx") && r["idx"].is_array())
            for (const auto& i : r["idx"])
              if (i.is_number_unsigned() || i.is_number_integer()) p.idx.push_back(i.get<std::size_t>());
          // Pieces without segment indexes are dropped, because idx.front() is read below.
          if (p.idx.empty()) continue;
          pieces.push_back(std::move(p));
        }
      }
    }
  }

  QLOG_DEBUG("Adding {} to the search corpus.", path);
  std::string name = transcription->name().value_or(fs::path(transcription_base_path(path)).filename().string());
  auto timecode_data = transcription->get_timecode_data();
  std::optional<std::size_t> open;  // index of the open record
  std::string phrase;
  for (const auto& piece : pieces) {
    const std::size_t index = piece.idx.front();
    if (!open) {
      open = phrases_.size();
      CorpusSource s;
      s.type = "transcription";
      s.file_path = path;
      s.name = name;
      s.segment = piece.text;
      s.segment_index = index;
      s.start = piece.start;
      if (timecode_data)
        s.timecode = TranscriptionUtils::seconds_to_timecode(
            piece.start, timecode_data->first,
            timecode_data->second.is_string() ? std::optional<std::string>(timecode_data->second.get<std::string>())
                                              : std::nullopt);
      for (auto i : piece.idx) s.all_lines.push_back(static_cast<int>(i) + 1);
      // Reserve the slot: the phrase text is filled when the phrase closes.
      add_phrase("", std::move(s));
    } else {
      for (auto i : piece.idx) sources_[*open]->all_lines.push_back(static_cast<int>(i) + 1);
    }
    // Each piece is trimmed and followed by one space; the closing trim removes the last space.
    phrase += trim(piece.text) + " ";
    if (ends_sentence(piece.text)) {
      phrases_[*open] = trim(phrase);
      phrase.clear();
      open.reset();
    }
  }
  // A last phrase without a sentence mark is still closed.
  if (open) phrases_[*open] = trim(phrase);

  // Each transcript group becomes its own phrase, "name: notes"; the source keeps the group's key,
  // while the phrase uses its name field when that is a string.
  Json groups = transcription->get_all_transcript_groups();
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const Json& g = it.value();
    if (!g.is_object()) continue;
    std::string group_name = g.contains("name") && g["name"].is_string() ? g["name"].get<std::string>() : it.key();
    std::string notes = g.contains("notes") && g["notes"].is_string() ? g["notes"].get<std::string>() : "";
    CorpusSource s;
    s.type = "transcript_group";
    s.file_path = path;
    s.name = name;
    s.group_name = it.key();
    add_phrase(group_name + ": " + notes, std::move(s));
  }
}

void TextSearch::add_text_file(const std::string& path) {
  // The dispatcher guarantees a ".txt" suffix, so dropping four characters gives the stem, e.g.
  // "a.txt" looks for "a.transcription.json".
  std::string counterpart = path.substr(0, path.size() - 4) + ".transcription.json";
  if (std::find(paths_.begin(), paths_.end(), counterpart) != paths_.end()) {
    QLOG_DEBUG("Skipping {}. Transcription file counterpart is included in the current file list.", path);
    return;
  }
  auto content = read_text_file(path);
  // A throw here makes prepare_search_corpus clear the corpus and rethrow.
  if (!content) throw std::runtime_error("Cannot read the text file " + path + ".");
  if (!valid_utf8(*content)) throw std::runtime_error("The text file " + path + " is not UTF-8 text.");
  std::size_t min_length = 2;
  Json setting = engine_->setting("search_corpus_min_length", 2);
  // A negative or non-integer setting leaves the minimum at 2.
  if (setting.is_number_unsigned() || (setting.is_number_integer() && setting.get<long long>() >= 0))
    min_length = setting.get<std::size_t>();

  // Pieces end at ".", "?" or "!" followed by white space or the end, and at
  // runs of two or more line feeds; separators are dropped.
  std::vector<std::string> pieces;
  std::string current;
  const std::string& t = *content;
  // Example: "Hi. You?\n\nOk" splits into "Hi", "You" and "Ok"; with a minimum of 2, "Hi" and "Ok"
  // are dropped. "3.5" is not split, because the dot is followed by a digit.
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if ((c == '.' || c == '?' || c == '!') && (i + 1 == t.size() || is_blank(t[i + 1]))) {
      pieces.push_back(current);
      current.clear();
      while (i + 1 < t.size() && is_blank(t[i + 1])) ++i;
      continue;
    }
    if (c == '\n' && i + 1 < t.size() && t[i + 1] == '\n') {
      pieces.push_back(current);
      current.clear();
      while (i + 1 < t.size() && t[i + 1] == '\n') ++i;
      continue;
    }
    current += c;
  }
  if (!current.empty()) pieces.push_back(current);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The length test counts bytes of the untrimmed piece, and phrase_index counts skipped pieces
    // too, so it numbers the split pieces, not the corpus rows.
    if (pieces[i].size() <= min_length) continue;
    std::string phrase = trim(pieces[i]);
    if (phrase.empty()) continue;
    CorpusSource s;
    s.type = "text";
    s.file_path = path;
    s.text = phrase;
    s.phrase_index = i;
    add_phrase(std::move(phrase), std::move(s));
  }
}

void TextSearch::add_project_file(const std::string& path) {
  auto content = read_text_file(path);
  if (!content) throw std::runtime_error("Cannot read the project file " + path + ".");
  std::string error;
  auto project = parse_json_limited(*content, &error);
  // Unparsable JSON aborts the corpus, while valid JSON of another shape is only skipped with a
  // warning.
  if (!project) throw std::runtime_error("The project file " + path + " is not JSON: " + error);
  if (!project->is_object() || !project->contains("name") || !project->contains("timelines") ||
      !(*project)["timelines"].is_object()) {
    QLOG_WARNING("Project file {} is not in the right format. Skipping.", path);
    return;
  }
  std::string project_name = (*project)["name"].is_string() ? (*project)["name"].get<std::string>() : "";
  for (auto tl = (*project)["timelines"].begin(); tl != (*project)["timelines"].end(); ++tl) {
    const Json& entry = tl.value();
    // A timeline without a markers object is skipped.
    if (!entry.is_object() || !entry.contains("markers") || !entry["markers"].is_object()) continue;
    for (auto mk = entry["markers"].begin(); mk != entry["markers"].end(); ++mk) {
      const Json& marker = mk.value();
      if (!marker.is_object()) continue;
      std::string name = marker.contains("name") && marker["name"].is_string() ? marker["name"].get<std::string>() : "";
      std::string note = marker.contains("note") && marker["note"].is_string() ? marker["note"].get<std::string>() : "";
      if (name.empty() && note.empty()) continue;
      // Example: name "Intro" and note "cut here" give "Intro\n cut here"; an empty name gives "
      // cut here".
      std::string phrase = (name.empty() ? "" : name + "\n") + " " + note;
      if (phrase == " ") continue;
      CorpusSource s;
      s.type = "marker";
      s.file_path = path;
      s.text = phrase;
      s.timeline = tl.key();
      s.project = project_name;
      // The frame rate is copied as whatever JSON value the file holds.
      if (entry.contains("timeline_fps")) s.timeline_fps = entry["timeline_fps"];
      if (entry.contains("timeline_start_tc") && entry["timeline_start_tc"].is_string())
        s.timeline_start_tc = entry["timeline_start_tc"].get<std::string>();
      // The marker's key in the markers object is its index.
      s.marker_index = mk.key();
      add_phrase(std::move(phrase), std::move(s));
    }
  }
}

// ---------------------------------------------------------------- search

SearchQuery TextSearch::prepare_search_query(const std::string& query, std::size_t max_results) {
  std::lock_guard lock(mutex_);
  // The parsed query also replaces the item's search type and result count, so the item keeps the
  // settings of its latest query; search_semantic reads query_.
  query_ = search::prepare_search_query(query, max_results);
  search_type_ = query_.search_type;
  max_results_ = query_.max_results;
  return query_;
}

std::optional<std::pair<std::vector<SearchResult>, std::size_t>> TextSearch::search(const std::string& query,
                                                                                    std::size_t max_results) {
  std::lock_guard lock(mutex_);
  prepare_search_query(query, max_results);
  // An unknown type gives absent, while every failure inside search_semantic gives an empty list
  // with 0.
  if (!search_type_ || *search_type_ != "semantic") {
    QLOG_DEBUG("Aborting. Invalid search type: {}", search_type_.value_or(""));
    return std::nullopt;
  }
  return search_semantic();
}

std::pair<std::vector<SearchResult>, std::size_t> TextSearch::search_semantic() {
  std::lock_guard lock(mutex_);
  const auto started = std::chrono::steady_clock::now();
  // The corpus is read on the first search when no job prepared it.
  if (!paths_.empty() && !prepared_) {
    try {
      prepare_search_corpus();
    } catch (const std::exception& e) {
      QLOG_ERROR("Cannot prepare the search corpus: {}", e.what());
      return {{}, 0};
    }
  }
  bool empty_query = query_.queries.empty() ||
                     std::all_of(query_.queries.begin(), query_.queries.end(), [](const auto& q) { return q.empty(); });
  if (empty_query) {
    QLOG_WARNING("Query empty.");
    return {{}, 0};
  }
  if (phrases_.empty()) {
    QLOG_DEBUG("Text search corpus empty.");
    return {{}, 0};
  }
  // The first search may encode the whole corpus, or read it from the cache file.
  if (!embed_corpus()) return {{}, 0};
  QLOG_DEBUG("Performing semantic search on {} phrases.", phrases_.size());
  QLOG_INFO("Finding the closest sentences in the corpus for the query {}.", Json(query_.queries).dump());
  // Example: a count of "[99999999999999999999]" overflows to the largest size_t and is clamped
  // here to the phrase count.
  const std::size_t top_k = std::min(query_.max_results, phrases_.size());
  std::vector<SearchResult> results;
  // Each sub-query is ranked separately and results are appended in query order, so there can be
  // up to top_k results per sub-query.
  for (const auto& raw : query_.queries) {
    std::string q = trim(raw);
    if (q.empty()) continue;
    EmbeddingMatrix vec;
    try {
      vec = embedder_->encode_batch({q});
    } catch (const std::exception& e) {
      QLOG_ERROR("Cannot embed the query {}: {}", q, e.what());
      return {{}, 0};
    }
    // A query vector of another width than the stored rows would make the dot products read past
    // its end, so it is refused.
    if (vec.rows != 1 || vec.dims != embeddings_->dims) {
      QLOG_ERROR("The search model answered a query vector of width {} for a corpus of width {}.", vec.dims,
                 embeddings_->dims);
      return {{}, 0};
    }
    QLOG_DEBUG("Time: {}", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    for (const auto& [idx, score] : top_k_cosine(*embeddings_, vec.row(0), top_k)) {
      // Empty phrases are skipped, so a sub-query may yield fewer than top_k results.
      if (phrases_[idx].empty()) continue;
      SearchResult r;
      r.search_term = q;
      r.idx = idx;
      r.score = score;
      r.text = phrases_[idx];
      const auto& s = sources_[idx];
      if (!s) {
        QLOG_DEBUG("Cannot find phrase with idx {} in search corpus assoc.", idx);
        // A missing source still yields a result, typed "Unknown" with no location.
        r.type = "Unknown";
      } else {
        r.type = s->type;
        r.file_path = s->file_path;
        r.name = s->name;
        r.segment_index = s->segment_index;
        r.all_lines = s->all_lines;
        r.transcript_time = s->start;
        r.timecode = s->timecode;
        r.group_name = s->group_name;
        r.marker_index = s->marker_index;
        r.timeline = s->timeline;
        r.project = s->project;
        r.timeline_fps = s->timeline_fps;
        r.timeline_start_tc = s->timeline_start_tc;
      }
      results.push_back(std::move(r));
    }
    QLOG_DEBUG("Time: {}", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  // The returned count is top_k per sub-query, not the number of results.
  last_results_ = results;
  last_top_k_ = top_k;
  return {results, top_k};
}

bool TextSearch::load_model(const std::string& model_name, std::string* error) {
  std::lock_guard lock(mutex_);
  // A new model name drops the embedder, the embeddings and the corpus hash, and the derived cache
  // path unless one was given, since the hash includes the model name.
  if (model_name != model_name_) {
    embedder_.reset();
    embeddings_.reset();
    corpus_hash_.clear();
    if (!cache_path_given_) cache_file_path_.reset();
    model_name_ = model_name;
  }
  // Same name with a loaded model returns at once.
  if (embedder_) return true;
  QLOG_INFO("Loading search model {} on {}.", model_name_, engine_->device());
  const std::string marker = "s_semantic_search_model_downloaded_" + model_name_;
  // The download warning appears until the first successful load, which stores the marker setting
  // as true.
  const bool known = engine_->setting(marker, false) == Json(true);
  if (!known)
    QLOG_WARNING("The search model {} may have to be downloaded first. This can take a while depending on the "
                 "connection speed.",
                 model_name_);
  const auto& factory = engine_->options().load_embedder;
  // This reason stands when there is no factory; a factory can overwrite it, and an exception's
  // text replaces it.
  std::string reason = "no search model runtime in this build";
  std::unique_ptr<TextEmbedder> loaded;
  try {
    if (factory) loaded = factory(model_name_, &reason);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (!loaded) {
    QLOG_ERROR("Could not load search model {}: {}", model_name_, reason);
    if (error) *error = reason;
    return false;
  }
  embedder_ = std::move(loaded);
  if (!known) engine_->save_setting(marker, true);
  return true;
}

void TextSearch::ensure_cache_dir_locked() {
  std::error_code ec;
  // A folder that is unset or no longer exists falls back to "cache" beside the first file; with
  // no files the value stays as it was.
  if (!cache_dir_ || !fs::is_directory(*cache_dir_, ec)) {
    if (!paths_.empty()) cache_dir_ = (fs::path(paths_.front()).parent_path() / "cache").string();
  }
}

std::string TextSearch::corpus_hash_locked() {
  // The hash is computed once and kept until load_model clears it.
  if (corpus_hash_.empty())
    corpus_hash_ = md5_hex(hash_text_of(phrases_, search_type_.value_or("semantic"), model_name_));
  return corpus_hash_;
}

std::optional<std::string> TextSearch::cache_path_locked() {
  // A given path always wins; a derived one needs a prepared corpus, since its name holds the
  // phrase hash, and is then kept, e.g. "<dir>/search_<hash>.pkl".
  if (cache_file_path_) return cache_file_path_;
  if (!prepared_) return std::nullopt;
  ensure_cache_dir_locked();
  if (!cache_dir_) return std::nullopt;
  cache_file_path_ = (fs::path(*cache_dir_) / ("search_" + corpus_hash_locked() + ".pkl")).string();
  return cache_file_path_;
}

std::optional<std::string> TextSearch::corpus_cache_file_path() {
  std::lock_guard lock(mutex_);
  return cache_path_locked();
}

bool TextSearch::cache_exists() {
  std::lock_guard lock(mutex_);
  // May compute and keep the cache path as a side effect.
  auto path = cache_path_locked();
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

std::optional<bool> TextSearch::embed_corpus(const BatchProgress& progress) {
  std::lock_guard lock(mutex_);
  // Exceptions from reading the files propagate to the caller here, unlike in search_semantic.
  if (!prepared_ && !paths_.empty()) prepare_search_corpus();
  if (paths_.empty()) {
    QLOG_WARNING("Cannot embed corpus - no files.");
    return std::nullopt;
  }
  if (phrases_.empty()) {
    QLOG_WARNING("Cannot embed corpus - no phrases.");
    return std::nullopt;
  }
  if (!load_model(model_name_) || !embedder_) {
    QLOG_WARNING("Search model not loaded.");
    return std::nullopt;
  }
  ensure_cache_dir_locked();
  const bool from_memory = embeddings_.has_value();
  bool from_file = false;
  auto path = cache_path_locked();
  // The file is read only with the cache enabled and nothing in memory; expecting the embedder's
  // dims refuses a file made with a model of another width.
  if (use_embedding_cache_ && !embeddings_ && path) {
    std::error_code ec;
    if (fs::exists(*path, ec)) {
      QLOG_DEBUG("Loading encoded search corpus from {}", *path);
      std::string error;
      CacheHeader expect{model_name_, corpus_hash_locked(), phrases_.size(), embedder_->dims(), Json::array()};
      if (auto m = read_embedding_cache(*path, expect, &error)) {
        // The file holds raw vectors, so rows are normalised after loading for the dot-product
        // ranking.
        embeddings_ = normalized_rows(*m);
        from_file = true;
        // Touching the file's time on use marks it as recently used; a failure is ignored.
        fs::last_write_time(*path, fs::file_time_type::clock::now(), ec);
      } else {
        QLOG_WARNING("Could not load encoded search corpus from file: {} ({})", *path, error);
      }
    }
  }
  if (!embeddings_) {
    std::optional<EmbeddingMatrix> encoded;
    try {
      encoded = encode_texts(*embedder_, phrases_, 32, [this, &progress](std::size_t pos, std::size_t total) {
        // pos is the first index of the finished batch, so this adds that batch's size: 70 texts
        // count 32, 32, then 6.
        encoded_ += std::min<std::size_t>(32, total - pos);
        return progress ? progress(pos, total) : true;
      });
    } catch (const std::exception& e) {
      QLOG_ERROR("Cannot encode the search corpus: {}", e.what());
      return std::nullopt;
    }
    // A stop leaves embeddings_ empty and writes no cache, so the next call encodes from scratch.
    if (!encoded) return std::nullopt;
    QLOG_DEBUG("Encoded search corpus.");
    if (use_embedding_cache_ && path) {
      CacheHeader header{model_name_, corpus_hash_locked(), encoded->rows, encoded->dims, describe_sources(paths_)};
      std::error_code ec;
      // A failure to create the folder is ignored here and surfaces as a write error below.
      fs::create_directories(fs::path(*path).parent_path(), ec);
      std::string error;
      if (!write_embedding_cache(*path, header, *encoded, &error)) {
        QLOG_ERROR("Cannot save encoded corpus to {}: {}", *path, error);
      } else {
        // The file list beside the cache is written only after the cache itself was saved; its
        // failure is only logged.
        Json list = paths_;
        if (!write_json_file(*path + ".json", list, 4, &error))
          QLOG_ERROR("Cannot save the file list of the search cache {}: {}", *path, error);
        QLOG_DEBUG("Saved encoded search corpus to {}", *path);
      }
    }
    // The raw vectors went to the file; the normalised copy is what searches use.
    embeddings_ = normalized_rows(*encoded);
  } else if (from_file) {
    QLOG_INFO("Using search corpus embeddings from cache.");
  } else if (from_memory) {
    // Encoded (or read) earlier in this run; saying "from cache" here would
    // misreport a cache that was just rebuilt.
    QLOG_DEBUG("Search corpus embeddings already in memory.");
  }
  // True also when the embeddings were already in memory or came from the file.
  return true;
}

}  // namespace vantrel::search
