// Headless semantic search for archives: indexes file sets into the same
// cache files the application uses, and answers queries over them.

#include <CLI/CLI.hpp>
#include <spdlog/sinks/base_sink.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/search/index_text.h"
#include "core/search/text_search.h"
#include "core/vantrel.h"
#include "jobs/search_engine.h"
#include "models/clip_model.h"
#include "video/frame_index.h"
#include "version.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Keeps the last error line, which becomes the reason given on failure.
class LastErrorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns the kept line and clears it, so a later take reports only lines logged since then. run
  // calls take before embedding to throw away older lines.
  std::string take() {
    std::lock_guard lock(mutex_);
    std::string out;
    out.swap(last_);
    return out;
  }

 protected:
  // Only warnings and worse are kept, and each one replaces the last. base_sink holds mutex_ while
  // calling sink_it_, which is why take locks the same mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::warn) last_.assign(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::string last_;
};

// Files and folders as the search window takes them: folders are walked,
// files kept when searchable; sorted and distinct.
std::vector<std::string> searchable_files(const std::vector<std::string>& paths, std::vector<std::string>& refused) {
  // The std::set sorts the paths and drops duplicates. A file given directly and also found inside
  // a given folder appears once.
  std::set<std::string> files;
  for (const auto& path : paths) {
    std::error_code ec;
    // Paths are made absolute and normalised first, so "./a.txt" and "a.txt" collapse to one
    // entry.
    std::string absolute = fs::absolute(path, ec).lexically_normal().string();
    if (fs::is_directory(absolute, ec)) {
      for (auto& f : search::filter_file_paths({absolute})) files.insert(f);
    } else if (fs::is_regular_file(absolute, ec) && search::is_text_file_searchable(absolute)) {
      files.insert(absolute);
    } else {
      refused.push_back(path);
    }
  }
  return {files.begin(), files.end()};
}

// Seconds as HH:MM:SS.mmm, as the search window shows them.
std::string clock_time(double seconds) {
  // Negative times clamp to 0 and are rounded to whole milliseconds. Example: 3725.5 s becomes
  // 3725500 ms, shown as 01:02:05.500. Hours do not wrap, so they simply grow past two digits.
  const long long ms = std::llround(std::max(0.0, seconds) * 1000.0);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return text;
}

// Prints the reason with the tool's prefix and returns 1, so callers can write return fail(...).
int fail(const std::string& reason) {
  std::fprintf(stderr, "vantrel-search: %s\n", reason.c_str());
  return 1;
}

int run(int argc, char** argv) {
  CLI::App cli{"Semantic search over transcriptions, text files and project markers"};
  // Exactly one of index or query must be given.
  cli.require_subcommand(1);
  std::vector<std::string> index_paths, query_args;
  std::string model, json_file;
  auto* index = cli.add_subcommand("index", "Embed the files' phrases into the search cache");
  index->add_option("PATH", index_paths, "Transcription, text or project files, or folders")->required();
  index->add_option("--model", model, "Sentence-embedding model name or folder (default: the configured one)");
  auto* query = cli.add_subcommand("query", "Search the files for the closest phrases");
  // query needs at least two values. The last one is the query text and the rest are paths.
  query->add_option("PATH_AND_QUERY", query_args, "Files or folders, then the query")->required()->expected(2, -1);
  query->add_option("--model", model, "Sentence-embedding model name or folder (default: the configured one)");
  query->add_option("--json", json_file, "Also write the results as JSON records, best first");
  std::string clip_model;
  query->add_option("--clip-model", clip_model, "CLIP model name or folder for video index files (.npy; default RN50x4)");
  std::string precision;
  // Both subcommands bind --precision to the same variable.
  for (auto* command : {index, query})
    command
        ->add_option("--precision", precision,
                     "Compute precision: auto (bfloat16 where the CPU or GPU has it natively), float32 or bfloat16 "
                     "(faster, results differ slightly); default: the compute_precision setting")
        ->check(CLI::IsMember({"auto", "float32", "bfloat16"}));
  cli.set_version_flag("--version", std::string("vantrel-search ") + kVersion, "Print the version and exit");
  CLI11_PARSE(cli, argc, argv);

  // The sink is attached to the shared logger after parsing, so warnings logged by later steps can
  // become the failure reason.
  auto last_error = std::make_shared<LastErrorSink>();
  logging::get().sinks().push_back(last_error);

  AppPaths paths = compute_app_paths(program_dir(argc > 0 ? argv[0] : nullptr));
  std::string dir_error;
  if (!create_user_data_dir(paths, &dir_error))
    return fail("unable to create " + paths.user_data_dir.string() + ": " + dir_error);
  Vantrel::Options app_options;
  app_options.paths = paths;
  Vantrel app(app_options);
  auto setup = make_search_engine(&app, precision);

  const bool querying = query->parsed();
  // This is a copy, so the query text can be popped off the end without touching query_args.
  std::vector<std::string> given = querying ? query_args : index_paths;
  std::string query_text;
  if (querying) {
    query_text = given.back();
    given.pop_back();
  }
  // Video index files ("<video>.npy") are searched by image content.
  if (querying) {
    std::vector<std::string> indexes, rest;
    // Paths ending in ".npy" with at least one character before it count as video indexes.
    // Example: "a.mp4.npy" goes to indexes, while a bare ".npy" goes to rest.
    for (const auto& g : given) (g.size() > 4 && g.compare(g.size() - 4, 4, ".npy") == 0 ? indexes : rest).push_back(g);
    if (!indexes.empty()) {
      // A query over video indexes is handled and finished entirely inside this block. Mixing the
      // two kinds of path is refused.
      if (!rest.empty()) return fail("give either video index files (.npy) or text files, not both");
      video::IndexVideoSetup clip = video::default_index_video_setup(video::app_hub_options(&app));
      std::string error;
      const std::string name = clip_model.empty() ? std::string(models::kClipDefaultModel) : clip_model;
      const auto stored = app.get_app_setting(models::kComputePrecisionSetting);
      // Requested precision is built from --precision and the stored compute_precision setting, an
      // empty string when that is not a string, and requested_precision resolves the pair.
      const models::ComputePrecision requested = models::requested_precision(
          {precision, stored && stored->is_string() ? stored->get<std::string>() : ""});
      auto model = clip.load_clip(name, requested, &error);
      if (!model) return fail("could not load CLIP model " + name + ": " + error);
      video::VideoSearch videos(indexes, video::clip_query_encoder(model));
      if (!videos.load_index_paths()) return fail("no video index could be loaded (see the log)");
      auto found = videos.search(query_text, 5, 35, true, &error);
      Json records = Json::array();
      if (!found) {
        std::printf("No video results found for %s.%s\n", query_text.c_str(), error.empty() ? "" : (" " + error).c_str());
      } else {
        std::printf("Top %zu frames for \"%s\":\n", found->size(), query_text.c_str());
        for (const auto& r : *found) {
          // A frame's time is frame divided by fps, or 0 when fps is not positive. Example: frame
          // 750 at 25 fps gives 00:00:30.000.
          const double seconds = r.video_fps > 0 ? static_cast<double>(r.frame) / r.video_fps : 0;
          std::printf("  %.2f  frame %lld (%s) - %s\n", r.score, static_cast<long long>(r.frame),
                      clock_time(seconds).c_str(), r.full_path.c_str());
          records.push_back(r.to_json());
        }
      }
      // With --json the file is written even when nothing was found, as an empty array.
      if (!json_file.empty() && !write_json_file(json_file, records, 2, &error))
        return fail("unable to write " + json_file + ": " + error);
      return 0;
    }
  }
  std::vector<std::string> refused;
  auto files = searchable_files(given, refused);
  for (const auto& r : refused)
    std::fprintf(stderr, "vantrel-search: skipping %s (not a transcription, text or project file)\n", r.c_str());
  // Refused paths only produce warnings. The run fails only when no searchable file is left.
  if (files.empty()) return fail("no searchable files among the given paths");

  search::TextSearchOptions options;
  options.search_file_paths = files;
  options.search_type = "semantic";
  // The analyzer is used only when the setting is exactly JSON true. Any other value, or a missing
  // one, turns it off.
  options.use_analyzer = setup.engine->setting("search_preindexing_textanalysis", false) == Json(true);
  if (!model.empty()) {
    // A folder is named by its absolute path, so the cache does not depend on the working folder.
    std::error_code ec;
    // Example: "--model ./m" that names a folder becomes "/work/m", while a plain model name
    // passes through unchanged.
    options.model_name = fs::is_directory(model, ec) ? fs::absolute(model).lexically_normal().string() : model;
  }
  auto item = search::TextSearch::get(setup.engine, options);

  std::fprintf(stderr, "%zu %s, model %s\n", files.size(), files.size() == 1 ? "file" : "files",
               item->model_name().c_str());
  try {
    // An exception from building the corpus becomes the failure reason and is not passed on to
    // main.
    item->prepare_search_corpus();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (item->corpus_size() == 0) return fail("the files hold no phrases to search");
  std::string error;
  if (!item->load_model(item->model_name(), &error)) return fail("could not load model " + item->model_name() + ": " + error);

  int shown = -1;
  // The percent is min(position + 32, total) × 100 / max(total, 1), redrawn only when it changes.
  // Example: total 100 at position 0 shows 32%. The callback always returns true.
  auto progress = [&shown](std::size_t position, std::size_t total) {
    int percent = static_cast<int>(100 * std::min(position + 32, total) / std::max<std::size_t>(total, 1));
    if (percent != shown) {
      shown = percent;
      std::fprintf(stderr, "\rIndexing %zu %s: %d%%", total, total == 1 ? "phrase" : "phrases", percent);
      std::fflush(stderr);
    }
    return true;
  };
  // Throws away earlier warnings so that any reason reported below comes from embedding.
  last_error->take();
  auto embedded = item->embed_corpus(progress);
  // Closes the progress line only if it was drawn at least once.
  if (shown >= 0) std::fprintf(stderr, "\n");
  if (!embedded) {
    std::string reason = last_error->take();
    return fail(reason.empty() ? "the phrases could not be embedded" : reason);
  }

  if (!querying) {
    auto cache = item->corpus_cache_file_path();
    // Indexing counts as done only when a cache path exists and the file is there. That path is
    // then printed on stdout.
    if (!cache || !item->cache_exists()) return fail("the search cache could not be written (see the log)");
    std::printf("%s\n", cache->c_str());
    return 0;
  }

  // found->first holds the results and found->second the count shown in each heading.
  auto found = item->search(query_text, 5);
  if (!found) return fail("unsupported search type");
  Json records = Json::array();
  std::string term;
  for (const auto& r : found->first) {
    // A new heading is printed each time the search term changes between consecutive results.
    if (r.search_term != term) {
      term = r.search_term;
      std::printf("Top %zu closest phrases for \"%s\":\n", found->second, term.c_str());
    }
    std::string where = r.file_path;
    // The location depends on the result type: transcriptions show a timecode, or the clock time
    // when there is none, plus name and line; markers show index, timeline and project; groups
    // show their name. Any other type shows the file path.
    if (r.type == "transcription")
      where = (r.timecode ? *r.timecode : clock_time(r.transcript_time)) + " - " + r.name + " (line " +
              std::to_string(r.line_no()) + ")";
    else if (r.type == "marker")
      where = "marker " + r.marker_index + " - " + r.timeline + ", project: " + r.project;
    else if (r.type == "transcript_group")
      where = "Transcript Group - " + r.name;
    // Newlines become spaces so each result's text fits on one line under its score.
    std::string one_line = r.text;
    for (char& c : one_line)
      if (c == '\n') c = ' ';
    std::printf("  %.4f  %s\n          %s\n", r.score, one_line.c_str(), where.c_str());
    records.push_back(r.to_json());
  }
  // Both result branches reach the --json write, so an empty result still writes an empty array.
  if (found->first.empty()) std::printf("No text results found for %s.\n", query_text.c_str());
  if (!json_file.empty() && !write_json_file(json_file, records, 2, &error))
    return fail("unable to write " + json_file + ": " + error);
  return 0;
}

}  // namespace

// Any exception that escapes run is printed with the tool's prefix and gives exit code 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-search: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vantrel-search: unexpected error\n");
  }
  return 1;
}
