/*
 * Runs the indexing of one text file set as a queue job: it fetches or creates the registered item
 * for the paths, reads its corpus, then embeds it, loading or writing the cache. The job context,
 * when given, receives status, progress and cancel requests, and a failure is thrown so the queue
 * records it; without one the outcome comes back as a value. After success the hub's observers get
 * a message carrying the item's id.
 */
#include "core/search/index_text.h"

#include <cmath>
#include <stdexcept>

#include "core/logger.h"
#include "core/toolkit_ops/toolkit_ops.h"

namespace vantrel::search {

int indexing_progress(std::size_t position, std::size_t total) {
  if (total == 0) return 0;
  // Example: position 995 of 1000 rounds to 100 and is held at 99, so only the finished job shows
  // 100.
  const int percent = static_cast<int>(std::lround(100.0 * double(position) / double(total)));
  return std::min(percent, 99);
}

std::optional<bool> index_text(ToolkitOps* hub, const std::shared_ptr<ToolkitSearch>& engine,
                               const std::vector<std::string>& search_file_paths, JobContext* context,
                               bool use_analyzer) {
  // In the queue a failure is raised: the queue then marks the item failed
  // and announces its stop action, which the waiting windows listen to.
  auto fail = [context](const std::string& why) -> std::optional<bool> {
    QLOG_ERROR("Text indexing failed: {}", why);
    // The reason goes into the job's output before the throw, so the queue's record keeps it.
    if (context) {
      context->add_output(why);
      throw std::runtime_error(why);
    }
    return std::nullopt;
  };
  if (context) context->set_status("reading files");
  TextSearchOptions options;
  options.search_file_paths = search_file_paths;
  options.search_type = "semantic";
  options.use_analyzer = use_analyzer;
  auto item = TextSearch::get(engine, options);
  try {
    item->prepare_search_corpus();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A cancel during reading stops here, before any model is loaded.
  if (context && context->cancelled()) return std::nullopt;
  std::optional<bool> embedded;
  try {
    // Returning false stops encoding between batches; embed_corpus then returns absent without
    // caching anything.
    embedded = item->embed_corpus([context](std::size_t position, std::size_t total) {
      if (!context) return true;
      if (context->cancel_requested()) return false;
      context->set_status("indexing");
      context->set_progress(indexing_progress(position, total));
      return true;
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A stopped encoding also comes back absent; only when the context does not report itself
  // cancelled is that treated as a failure below.
  if (context && context->cancelled()) return std::nullopt;
  if (!embedded) return fail("the search files could not be embedded (see the log)");
  if (context) context->set_status("done");
  if (hub) hub->notify_observers("update_done_indexing_search_file_path_" + item->search_file_path_id());
  return true;
}

void register_index_text_task(ToolkitOps& hub, std::shared_ptr<ToolkitSearch> engine) {
  ToolkitOps* ops = &hub;
  hub.register_queue_task("index_text", QueueTask{"index_text", [ops, engine](const Json& args) -> Json {
                                           std::vector<std::string> paths;
                                           // Non-string entries of search_file_paths are dropped;
                                           // use_analyzer counts only when it is exactly true.
                                           if (args.contains("search_file_paths") && args["search_file_paths"].is_array())
                                             for (const auto& p : args["search_file_paths"])
                                               if (p.is_string()) paths.push_back(p.get<std::string>());
                                           const bool analyzer = args.contains("use_analyzer") && args["use_analyzer"] == Json(true);
                                           auto context = ops->job_context(args);
                                           auto done = index_text(ops, engine, paths, context.get(), analyzer);
                                           // True on success, null when index_text returned
                                           // absent.
                                           return done ? Json(true) : Json();
                                         }});
}

}  // namespace vantrel::search
