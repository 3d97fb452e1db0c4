#pragma once
// The background indexing of a text file set: prepares the corpus of the
// registered item and embeds it into the cache, as a processing-queue task.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/search/text_search.h"

namespace vantrel {
class JobContext;
class ToolkitOps;
}  // namespace vantrel

namespace vantrel::search {

// Without a context it runs unattended (no status, no cancel). True when the
// embeddings are ready; absent when canceled, or failed without a context.
// With a context a failure throws std::runtime_error, so the queue fails the item.
std::optional<bool> index_text(ToolkitOps* hub, const std::shared_ptr<ToolkitSearch>& engine,
                               const std::vector<std::string>& search_file_paths, JobContext* context = nullptr,
                               bool use_analyzer = false);

// The task "index_text" of the hub's table.
void register_index_text_task(ToolkitOps& hub, std::shared_ptr<ToolkitSearch> engine);

// The progress of an encoding at position of total, kept below 100 until done.
int indexing_progress(std::size_t position, std::size_t total);

}  // namespace vantrel::search
