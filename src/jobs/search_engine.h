#pragma once
// The semantic-search engine of the program: settings from the application
// object, sentence-embedding models fetched by name into the user-data
// folder, the hub's compute device; and the hub's "index_text" task.

#include <memory>
#include <string>

#include "core/search/text_search.h"
#include "core/toolkit_ops/toolkit_ops.h"

namespace vantrel {

class Vantrel;

// hub may be set later through the returned holder's device hook: the engine
// asks it for the compute device each time it loads a model.
struct SearchEngineSetup {
  std::shared_ptr<search::ToolkitSearch> engine;
  // Set once the hub exists; until then models load on the CPU.
  std::shared_ptr<ToolkitOps*> hub = std::make_shared<ToolkitOps*>(nullptr);
};
// `precision` ("auto", "float32" or "bfloat16") is the models' compute
// precision; empty: the app-wide setting "compute_precision" at each load.
SearchEngineSetup make_search_engine(Vantrel* app, const std::string& precision = {});

// Registers "index_text" with the hub and lets the engine follow its device.
void connect_search_engine(ToolkitOps& hub, const SearchEngineSetup& setup);

// The hub's view of the registered item of a file set (made when missing,
// with text analysis as the setting "search_preindexing_textanalysis" says).
std::function<std::optional<ToolkitOps::TextSearchInfo>(const std::vector<std::string>&)> text_search_info(
    const SearchEngineSetup& setup);

}  // namespace vantrel
