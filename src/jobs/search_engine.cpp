/*
 * Builds the semantic-search engine and connects it to the hub, the hub being supplied after the
 * engine exists. make_search_engine gives the engine settings access, a model-name hook, a device
 * hook and a model loader, all reading the application's settings at call time. The device hook
 * reads a shared holder that connect_search_engine fills in later, so call make_search_engine
 * first, then connect_search_engine. text_search_info wraps the engine in a callback that gets or
 * makes the semantic item of a file set.
 */
#include "jobs/search_engine.h"

#include "core/search/index_text.h"
#include "core/text_analysis/search_analyzer.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "core/text_utils.h"
#include "models/hub_job.h"
#include "models/sentence_embedding.h"

namespace vantrel {

SearchEngineSetup make_search_engine(Vantrel* app, const std::string& precision) {
  SearchEngineSetup setup;
  search::ToolkitSearch::Options o;
  // With no application object every lookup gives back its fallback.
  o.get_setting = [app](const std::string& name, const Json& fallback) -> Json {
    if (!app) return fallback;
    return app->get_app_setting(name, fallback).value_or(fallback);
  };
  o.save_setting = [app](const std::string& name, const Json& value) {
    if (app) app->save_config(name, value);
  };
  if (app) {
    // Read at each new search, so a model chosen in Preferences needs no restart.
    o.chosen_model_name = [app]() -> std::string {
      auto name = app->get_app_setting("s_semantic_search_model_name");
      return name && name->is_string() ? strip_text(name->get<std::string>()) : std::string();
    };
  }
  // A copy of the shared holder, so the pointer that connect_search_engine later writes is the one
  // this hook reads.
  auto hub_holder = setup.hub;
  // Until connect_search_engine has run the holder is null and models load on "cpu".
  o.device = [hub_holder]() -> std::string { return *hub_holder ? (*hub_holder)->torch_device() : "cpu"; };
  // Captures the device hook by value and calls it at each load, so a hub connected after setup
  // still decides the device.
  o.load_embedder = [app, device = o.device, precision](const std::string& model_name,
                                             std::string* error) -> std::unique_ptr<search::TextEmbedder> {
    // Models are cached under the user-data folder's "models", or in a temporary "vantrel-models"
    // folder when there is no application.
    const models::HubOptions hub =
        app ? models::hub_options_from_settings(
                  [app](const std::string& name, const Json& fallback) {
                    return app->get_app_setting(name, fallback).value_or(fallback);
                  },
                  app->user_data_path / "models")
            : models::hub_options_from_settings({}, std::filesystem::temp_directory_path() / "vantrel-models");
    models::SentenceEmbeddingOptions options;
    options.device = device();
    // Read at each load, as the model name is.
    const Json chosen = app ? app->get_app_setting(models::kComputePrecisionSetting, Json("auto")).value_or(Json())
                            : Json();
    options.precision = models::requested_precision({precision, chosen.is_string() ? chosen.get<std::string>() : ""});
    return models::load_sentence_embedder(model_name, hub, options, error);
  };
  // Used by items built with search_preindexing_textanalysis on.
  o.analyzer = text_analysis::make_search_analyzer();
  // Runs only for items built with use_analyzer (the setting search_preindexing_textanalysis).
  o.analyzer = text_analysis::make_search_analyzer();
  setup.engine = std::make_shared<search::ToolkitSearch>(o);
  return setup;
}

// Must run after make_search_engine, since it writes into the holder that the engine's device hook
// reads.
void connect_search_engine(ToolkitOps& hub, const SearchEngineSetup& setup) {
  *setup.hub = &hub;
  search::register_index_text_task(hub, setup.engine);
}

std::function<std::optional<ToolkitOps::TextSearchInfo>(const std::vector<std::string>&)> text_search_info(
    const SearchEngineSetup& setup) {
  auto engine = setup.engine;
  return [engine](const std::vector<std::string>& paths) -> std::optional<ToolkitOps::TextSearchInfo> {
    search::TextSearchOptions o;
    o.search_file_paths = paths;
    o.search_type = "semantic";
    // Only a stored JSON true turns the analyzer on; a missing or non-boolean value counts as off.
    o.use_analyzer = engine->setting("search_preindexing_textanalysis", false) == Json(true);
    auto item = search::TextSearch::get(engine, o);
    return ToolkitOps::TextSearchInfo{item->search_file_path_id(), item->use_analyzer()};
  };
}

}  // namespace vantrel
