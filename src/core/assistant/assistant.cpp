/*
 * Talks to chat-completion services for the assistant. ChatGPT keeps the chat history with a
 * system message first and an optional context message right after it, tracked by context_idx, and
 * sends it to an OpenAI-style endpoint, streaming when the caller gives a delta callback.
 * QelAssistant reuses that history handling but posts one request to the hosted endpoint with its
 * own key, base URL and error mapping. Both count tokens with cl100k, falling back to a local
 * count when the reply has no usage, and add running totals to the app's statistics.
 * AssistantUtils picks the handler class from the static model table and parses JSON replies.
 */
#include "core/assistant/assistant.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/assistant/chat_http.h"
#include "core/assistant/cl100k.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/vantrel.h"

namespace vantrel {

const std::string DEFAULT_SYSTEM_MESSAGE =
    "You are an assistant film editor.\n"
    "You are to provide succinct answers based strictly on the data presented in the current conversation.\n"
    "Important: if the answer is not found in the provided data or current conversation, explicitly mention "
    "within your reply that the answer is based on your own knowledge and \"not on the information provided\".";

namespace {

constexpr const char* kOpenAIPricing = "https://openai.com/pricing";
constexpr const char* kHostedPricing = "https://vantrel.app/assistant";
constexpr const char* kDefaultOpenAIBase = "https://api.openai.com/v1";
constexpr const char* kDefaultHostedBase = "https://assistant.vantrel.app";
constexpr const char* kOpenAIApology =
    "I'm sorry, I'm having trouble connecting to OpenAI right now. Please check the logs or try again later.";
constexpr const char* kHostedApology =
    "I'm sorry, I'm having trouble connecting to Vantrel right now. Please check the logs or try again later.";
constexpr const char* kStopped = "Stopped by the user.";

// The hosted models count tokens by the OpenAI model they follow.
const std::vector<std::pair<std::string, std::string>>& hosted_token_aliases() {
  static const std::vector<std::pair<std::string, std::string>> aliases = {
      {"swift-1", "gpt-3.5-turbo-0613"}, {"keen-1", "gpt-4-0613"}, {"deep-1", "gpt-4-0613"}};
  return aliases;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string scrub(std::string text, const std::optional<std::string>& secret) {
  // Secrets shorter than four characters are left in place; otherwise every occurrence becomes
  // "***" so logs and error texts never carry the key.
  if (!secret || secret->size() < 4) return text;
  for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) text.replace(at, secret->size(), "***");
  return text;
}

std::optional<std::string> text_setting(Vantrel* app, const std::string& name) {
  if (!app) return std::nullopt;
  auto value = app->get_app_setting(name);
  // An empty string counts as no setting, so an empty stored key behaves like a missing one.
  if (value && value->is_string() && !value->get<std::string>().empty()) return value->get<std::string>();
  return std::nullopt;
}

std::string base_setting(Vantrel* app, const std::string& name, const char* fallback) {
  std::string base = fallback;
  if (app) {
    auto value = app->get_app_setting(name, Json(fallback));
    if (value && value->is_string() && !value->get<std::string>().empty()) base = value->get<std::string>();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Json messages_json(const ChatHistory& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
  return list;
}

// The service's own words about a failure, from an OpenAI-style error body.
std::string error_detail(const std::string& body) {
  // Tries error.message, then a string error, then a top-level detail; the text is cut to 300
  // characters plus "..." so one huge body cannot flood the message.
  auto json = parse_json_limited(body);
  std::string detail;
  if (json && json->is_object()) {
    auto error = json->find("error");
    if (error != json->end() && error->is_object() && error->contains("message") && (*error)["message"].is_string())
      detail = (*error)["message"].get<std::string>();
    else if (error != json->end() && error->is_string())
      detail = error->get<std::string>();
    else if (json->contains("detail") && (*json)["detail"].is_string())
      detail = (*json)["detail"].get<std::string>();
  }
  if (detail.size() > 300) detail = detail.substr(0, 300) + "...";
  return detail;
}

std::optional<UsageInfo> read_usage(const Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  UsageInfo info;
  // Fields that are missing or not integers keep the UsageInfo defaults.
  if (usage.contains("prompt_tokens") && usage["prompt_tokens"].is_number_integer())
    info.prompt_tokens = usage["prompt_tokens"].get<long long>();
  if (usage.contains("completion_tokens") && usage["completion_tokens"].is_number_integer())
    info.completion_tokens = usage["completion_tokens"].get<long long>();
  return info;
}

// Rounds up and never goes below one second: 0.2 gives 1, 2.5 gives 3.
long whole_seconds(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds))); }

}  // namespace

const ModelTable& LLM_AVAILABLE_MODELS() {
  // Built once on first call; providers keep this order, which assistant_available_providers and
  // the first-row fallback of assistant_available_models rely on.
  static const ModelTable table = [] {
    auto openai = [](const char* description, double in, double out, int limit, const char* cutoff) {
      return ModelRecord{description, {in, out, "USD"}, limit, cutoff, kOpenAIPricing, "ChatGPT"};
    };
    auto hosted = [](const char* description, const char* cutoff) {
      // Hosted models have no price in money, so both prices stay empty and the unit is credits.
      return ModelRecord{description, {std::nullopt, std::nullopt, "credits"}, 16385, cutoff, kHostedPricing,
                         "QelAssistant"};
    };
    return ModelTable{
        {"OpenAI",
         {{"gpt-4-1106-preview", openai("GPT-4 Turbo (1106 preview)", 0.01, 0.03, 4096, "2023-04")},
          {"gpt-4", openai("GPT-4", 0.03, 0.06, 8192, "2021-09")},
          {"gpt-3.5-turbo-1106", openai("GPT-3.5 Turbo 1106", 0.001, 0.002, 16385, "2021-09")},
          {"gpt-3.5-turbo", openai("GPT-3.5 Turbo", 0.001, 0.002, 4096, "2021-09")}}},
        {"Vantrel",
         {{"swift-1", hosted("Swift-1", "2021-09")},
          {"keen-1", hosted("Keen-1", "2023-04")},
          {"deep-1", hosted("Deep-1", "2023-04")}}},
    };
  }();
  return table;
}

const ModelRecord* find_model(const std::string& provider, const std::string& model) {
  for (const auto& [name, models] : LLM_AVAILABLE_MODELS()) {
    if (name != provider) continue;
    for (const auto& [id, record] : models)
      if (id == model) return &record;
  }
  return nullptr;
}

void check_completion_or_error(const AssistantResponse& response) {
  bool has_completion = response.completion && !response.completion->empty();
  bool has_error = response.error && !response.error->empty();
  // Only an empty string and an absent value are treated alike; one non-empty field is enough.
  if (!has_completion && !has_error) throw std::invalid_argument("Either completion or error must be provided");
}

QuerySettings QuerySettings::from_json(const Json& settings) {
  QuerySettings s;
  if (!settings.is_object()) return s;
  auto number = [&](const char* key, auto& field) {
    auto it = settings.find(key);
    // Only numeric values are taken, converted to the field's own type; other keys and other types
    // keep the defaults.
    if (it != settings.end() && it->is_number()) field = it->template get<std::decay_t<decltype(field)>>();
  };
  number("temperature", s.temperature);
  number("max_length", s.max_length);
  number("top_p", s.top_p);
  number("frequency_penalty", s.frequency_penalty);
  number("presence_penalty", s.presence_penalty);
  number("timeout", s.timeout);
  // The negated test also catches NaN, so a zero, negative or NaN timeout becomes 30 seconds.
  if (!(s.timeout > 0)) s.timeout = 30;
  return s;
}

// ---------------------------------------------------------------- ChatGPT

ChatGPT::ChatGPT(Vantrel* app, std::string provider, std::string model, const AssistantOptions& options)
    : model_provider(std::move(provider)), model_name(std::move(model)), app_(app) {
  initial_system_message = options.system_message.value_or(DEFAULT_SYSTEM_MESSAGE);
  if (options.chat_history) chat_history = *options.chat_history;
  // An empty initial message is refused by set_system, so the default system message is used
  // instead.
  if (!set_system(initial_system_message)) set_system(DEFAULT_SYSTEM_MESSAGE);
  if (options.context) add_context(options.context);
  api_key_ = text_setting(app_, "openai_api_key");
  base_url_ = base_setting(app_, "openai_base_url", kDefaultOpenAIBase);
}

void ChatGPT::reset() {
  // The history restarts with the initial system message, and any current context goes back in at
  // index 1.
  chat_history = {{"system", initial_system_message}};
  context_idx.reset();
  if (context) {
    chat_history.push_back({"user", *context});
    context_idx = 1;
  }
  last_assistant_message_idx_.reset();
}

bool ChatGPT::set_system(const std::optional<std::string>& system_message) {
  if (!system_message || system_message->empty()) {
    QLOG_WARNING("Could not change system message - no message was passed.");
    return false;
  }
  // Counts system messages dropped before the context so its index can follow. Example: [system,
  // context, user] removes one before index 1, keeps [context, user], inserts the new system at 0,
  // and context_idx becomes 1 - 1 + 1 = 1.
  std::size_t removed_before_context = 0;
  ChatHistory kept;
  for (std::size_t i = 0; i < chat_history.size(); ++i) {
    if (chat_history[i].role == "system") {
      if (context_idx && i < *context_idx) ++removed_before_context;
      continue;
    }
    kept.push_back(chat_history[i]);
  }
  kept.insert(kept.begin(), ChatMessage{"system", *system_message});
  chat_history = std::move(kept);
  if (context_idx) context_idx = *context_idx - removed_before_context + 1;
  return true;
}

bool ChatGPT::add_context(const std::optional<std::string>& new_context) {
  // A missing value is a refused request, while an empty string below means remove the context.
  if (!new_context) {
    QLOG_DEBUG("Context is empty. Ignoring add context request.");
    return false;
  }
  if (new_context->empty()) {
    if (context && context_idx) {
      delete_context();
      QLOG_DEBUG("Removed context from the chat history.");
    }
    return true;
  }
  // An existing context is replaced in place, so no index moves.
  if (context && context_idx && *context_idx < chat_history.size()) {
    chat_history[*context_idx].content = *new_context;
    context = new_context;
    QLOG_DEBUG("Changed context in the chat history.");
    return true;
  }
  auto system = std::find_if(chat_history.begin(), chat_history.end(),
                             [](const ChatMessage& m) { return m.role == "system"; });
  std::size_t at = 0;
  if (system != chat_history.end()) {
    // The context goes right after the first system message; without one it goes on top and
    // context_idx stays unset, so delete_context cannot find it later.
    at = static_cast<std::size_t>(system - chat_history.begin()) + 1;
    context_idx = at;
    QLOG_DEBUG("Added context to the chat history.");
  } else {
    QLOG_DEBUG("Could not find the system message in the chat history. Adding the context on top.");
  }
  chat_history.insert(chat_history.begin() + static_cast<std::ptrdiff_t>(at), ChatMessage{"user", *new_context});
  // Inserting before the last assistant reply shifts that reply down by one.
  if (last_assistant_message_idx_ && *last_assistant_message_idx_ >= at) ++*last_assistant_message_idx_;
  context = new_context;
  return true;
}

void ChatGPT::delete_context() {
  if (!context || !context_idx) return;
  if (*context_idx < chat_history.size())
    chat_history.erase(chat_history.begin() + static_cast<std::ptrdiff_t>(*context_idx));
  // Removing a message before the last assistant reply moves it up by one.
  if (last_assistant_message_idx_ && *last_assistant_message_idx_ > *context_idx) --*last_assistant_message_idx_;
  context.reset();
  context_idx.reset();
}

std::pair<AssistantResponse, ChatHistory> ChatGPT::send_query(const std::string& content, const Json& settings,
                                                              const std::optional<std::string>& temp_context,
                                                              bool save_to_history, const QueryControl& control) {
  std::optional<std::string> remembered;
  // A temporary context replaces the current one for this query only; the old one is remembered
  // and put back after the request.
  if (temp_context) {
    remembered = context;
    add_context(temp_context);
  }
  ChatMessage query{"user", content};
  ChatHistory to_send = chat_history;
  to_send.push_back(query);
  // The query is copied into the sent list before the request, and saved to history only on
  // request; _request then appends the reply after it.
  if (save_to_history) chat_history.push_back(query);
  AssistantResponse response = _request(to_send, QuerySettings::from_json(settings), save_to_history, control);
  if (temp_context) {
    delete_context();
    // to_send still holds the temporary context, so the caller sees exactly what was sent.
    if (remembered && !remembered->empty()) add_context(remembered);
  }
  return {std::move(response), std::move(to_send)};
}

void ChatGPT::save_reply(const std::string& text) {
  chat_history.push_back({"assistant", text});
  last_assistant_message_idx_ = chat_history.size() - 1;
}

AssistantResponse ChatGPT::_request(const ChatHistory& messages, const QuerySettings& settings, bool save_to_history,
                                    const QueryControl& control) {
  auto failure = [&](const std::string& why, std::optional<std::string> partial = std::nullopt,
                     std::optional<int> code = std::nullopt) {
    AssistantResponse r;
    r.error = scrub(why, api_key_) + "\n" + kOpenAIApology;
    r.error_code = code;
    if (partial && !partial->empty()) r.completion = partial;
    QLOG_DEBUG("Error sending query to ChatGPT: {}", scrub(why, api_key_));
    return r;
  };
  // Streaming is chosen only by the presence of a delta callback.
  const bool streaming = static_cast<bool>(control.on_delta);
  const bool hosted_openai = base_url_ == kDefaultOpenAIBase;
  // A key is demanded only for the default endpoint; another base URL may be called with no
  // Authorization header.
  if (!api_key_ && hosted_openai) return failure("No OpenAI API key is set. Add it in the preferences window.");

  Json body = {{"model", model_name},
               {"messages", messages_json(messages)},
               {"temperature", settings.temperature},
               {"max_tokens", settings.max_length},
               {"top_p", settings.top_p},
               {"frequency_penalty", settings.frequency_penalty},
               {"presence_penalty", settings.presence_penalty}};
  if (streaming) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }

  assistant_http::Request request;
  request.url = base_url_ + "/chat/completions";
  if (api_key_) request.headers.push_back("Authorization: Bearer " + *api_key_);
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.max_body_bytes = kMaxAssistantReplyBytes;
  request.stop = control.stop;
  request.stall_seconds = whole_seconds(settings.timeout);
  // A stream may run long while data keeps coming, so its total limit is the larger of ten minutes
  // and twenty stall periods: a 30-second timeout gives 600 s, a 45-second one 900 s.
  request.total_timeout_seconds = streaming ? std::max(600L, 20 * request.stall_seconds) : request.stall_seconds;

  // Server-sent events: "data: {json}" lines, "data: [DONE]" at the end.
  std::string pending;
  std::string text;
  std::optional<UsageInfo> usage;
  std::string stream_error;
  bool done = false;
  bool any_event = false;
  std::string raw;  // the whole body, for servers that answer a stream request with one reply
  if (streaming) {
    request.on_data = [&](std::string_view data) {
      // Bytes are kept in raw only until the first data line, so a server that ignores the stream
      // flag still leaves a whole body to parse.
      if (!any_event) raw.append(data);
      pending.append(data);
      std::size_t nl;
      // A line may be split across chunks; the rest stays in pending until its newline arrives.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comments, event names and blank lines of the event stream are skipped.
        if (line.rfind("data:", 0) != 0) continue;
        any_event = true;
        raw.clear();
        std::string payload = trim(line.substr(5));
        if (payload == "[DONE]") {
          done = true;
          continue;
        }
        auto event = parse_json_limited(payload);
        if (!event || !event->is_object()) {
          stream_error = "The service sent a malformed stream event.";
          // The reason is kept in stream_error and checked after the post returns; the handler
          // returns false here.
          return false;
        }
        if (event->contains("error")) {
          stream_error = "The service reported an error: " + error_detail(payload);
          return false;
        }
        if (auto u = event->find("usage"); u != event->end() && u->is_object()) usage = read_usage(*u);
        if (auto choices = event->find("choices"); choices != event->end() && choices->is_array()) {
          for (const auto& choice : *choices) {
            if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object()) continue;
            const auto& delta = choice["delta"];
            if (delta.contains("content") && delta["content"].is_string()) {
              const auto& piece = delta["content"].get_ref<const std::string&>();
              // Empty pieces are not passed on, so the callback only sees real text.
              if (piece.empty()) continue;
              text += piece;
              control.on_delta(piece);
            }
          }
        }
      }
      return true;
    };
  }

  auto result = assistant_http::post_json(request);
  using assistant_http::Failure;
  // A stop takes priority over every other outcome and keeps any text already streamed.
  if (result.failure == Failure::Stopped) {
    QLOG_INFO("The assistant query was stopped by the user.");
    AssistantResponse r;
    r.error = kStopped;
    r.stopped = true;
    if (!text.empty()) r.completion = text;
    return r;
  }
  if (result.status == 401) {
    QLOG_ERROR("OpenAI API key is invalid. Please check your key in the preferences window.");
    AssistantResponse r;
    r.error = "OpenAI API key is invalid. Please check your key in the preferences window.";
    r.error_code = 401;
    return r;
  }
  // Status 0 means no HTTP status came back; those cases fall through to the transport checks
  // below.
  if (result.status != 0 && (result.status < 200 || result.status >= 300)) {
    std::string detail = error_detail(result.body);
    std::string why;
    if (result.status == 429)
      why = "The service refused the request: too many requests or the quota is used up (HTTP 429).";
    else if (result.status >= 500)
      why = "The service had an internal error (HTTP " + std::to_string(result.status) + ").";
    else
      why = "The service answered with HTTP " + std::to_string(result.status) + ".";
    if (!detail.empty()) why += " " + detail;
    return failure(why, std::nullopt, static_cast<int>(result.status));
  }
  // Stream problems are checked before transport failures so the event's reason wins, and partial
  // text is returned with the error.
  if (!stream_error.empty()) return failure(stream_error, text);
  if (result.failure == Failure::TooLarge) return failure("The reply is too large: " + result.error + ".", text);
  if (result.failure == Failure::Timeout)
    return failure("The service did not answer in time (" + result.error + ").", text);
  if (result.failure != Failure::None) {
    if (streaming && !text.empty())
      return failure("The answer was cut off before it ended (" + result.error + ").", text);
    return failure("Could not reach the service: " + result.error, text);
  }

  if (streaming && !any_event && !raw.empty()) {
    // Not a stream after all: one whole reply, read below and shown at once.
    result.body = std::move(raw);
  } else if (streaming) {
    // A stream that sent events but no [DONE] counts as cut off even if the transfer ended
    // normally.
    if (!done) return failure("The answer was cut off before it ended.", text);
  }
  // Runs for plain requests and for streams that turned out to be one whole reply; in the latter
  // case the text goes to the callback in one piece.
  if (!streaming || !any_event) {
    auto reply = parse_json_limited(result.body);
    if (!reply || !reply->is_object()) return failure("The service's reply is not valid JSON.");
    if (auto choices = reply->find("choices"); choices != reply->end() && choices->is_array()) {
      for (const auto& choice : *choices)
        if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
            choice["message"].contains("content") && choice["message"]["content"].is_string())
          text += choice["message"]["content"].get<std::string>();
    }
    if (auto u = reply->find("usage"); u != reply->end()) usage = read_usage(*u);
    if (streaming && !text.empty()) control.on_delta(text);
  }
  if (text.empty()) return failure("The reply holds no text.");

  // Streams from servers that leave usage out are counted here with the real encoding.
  if (!usage) {
    // The count runs on a copy of the sent messages; if tokens cannot be counted, usage stays
    // empty and nothing is added.
    ChatHistory all = messages;
    auto in = calculate_history_tokens(&all);
    const auto* enc = cl100k_base();
    if (in && enc) usage = UsageInfo{*in, static_cast<long long>(enc->count(text))};
  }
  if (save_to_history) save_reply(text);
  if (usage) add_usage(usage->prompt_tokens, usage->completion_tokens);
  AssistantResponse r;
  r.completion = text;
  r.usage = usage;
  return r;
}

std::optional<long long> ChatGPT::calculate_history_tokens(const ChatHistory* messages,
                                                           const std::optional<std::string>& model,
                                                           std::string* why) const {
  const ChatHistory& list = messages ? *messages : chat_history;
  std::string id = model.value_or(model_name);
  // These ids cost 3 tokens per message; bare gpt-3.5-turbo and gpt-4 names are counted as their
  // 0613 versions by the recursive calls below.
  static const std::vector<std::string> known_3_1 = {"gpt-4-0314",         "gpt-3.5-turbo-16k-0613", "gpt-4-32k-0314",
                                                     "gpt-4-32k-0613",     "gpt-3.5-turbo-0613",     "gpt-4-0613"};
  // Every chat model in the table uses cl100k_base.
  bool known = id.find("gpt-3.5-turbo") != std::string::npos || id.find("gpt-4") != std::string::npos;
  if (!known) QLOG_WARNING("Model name not found when calculating tokens. Using cl100k_base encoding.");
  long long per_message = 0, per_name = 0;
  if (std::find(known_3_1.begin(), known_3_1.end(), id) != known_3_1.end()) {
    per_message = 3;
    per_name = 1;
  } else if (id == "gpt-3.5-turbo-0301") {
    per_message = 4;
    per_name = -1;
  } else if (id.find("gpt-3.5-turbo") != std::string::npos) {
    QLOG_WARNING("Calculating tokens assuming gpt-3.5-turbo-0613, but gpt-3.5-turbo may update over time. ");
    return calculate_history_tokens(&list, std::string("gpt-3.5-turbo-0613"), why);
  } else if (id.find("gpt-4") != std::string::npos) {
    QLOG_WARNING("Calculating tokens assuming gpt-4-0613, but gpt-4 may update over time. ");
    return calculate_history_tokens(&list, std::string("gpt-4-0613"), why);
  } else {
    std::string reason = "Cannot calculate the tokens of model " + id + " accurately.";
    QLOG_ERROR("{}", reason);
    if (why) *why = reason;
    return std::nullopt;
  }
  std::string missing;
  const auto* enc = cl100k_base(&missing);
  if (!enc) {
    if (why) *why = missing;
    return std::nullopt;
  }
  long long total = 0;
  // Each message costs its overhead plus the tokens of role and content, and 3 more are added for
  // the reply's priming. Example: two messages whose role is 1 token and content 5 tokens give 2 ×
  // (3 + 1 + 5) + 3 = 21.
  for (const auto& m : list) total += per_message + static_cast<long long>(enc->count(m.role) + enc->count(m.content));
  (void)per_name;  // messages carry no name field
  return total + 3;
}

void ChatGPT::add_usage(long long tokens_in, long long tokens_out) {
  // Totals build up over the life of this handler, and the statistics receive these running totals
  // rather than the increment.
  tokens_in_ += tokens_in;
  tokens_out_ += tokens_out;
  if (!app_) return;
  // Keys look like assistant_usage__OpenAI__gpt-4_in and _out.
  std::string key = "assistant_usage__" + model_provider + "__" + model_name;
  app_->update_statistics(key + "_in", static_cast<double>(tokens_in_));
  app_->update_statistics(key + "_out", static_cast<double>(tokens_out_));
}

std::string ChatGPT::model_description() const {
  if (const auto* record = find_model(model_provider, model_name)) return record->description;
  return model_name + " (unknown model)";
}

std::optional<ModelPrice> ChatGPT::model_price() const {
  const auto* record = find_model(model_provider, model_name);
  // A known model with an incomplete price is logged but its price is still returned; only an
  // unknown model yields nothing.
  if (!record || !record->price.input || !record->price.output) {
    QLOG_WARNING("Price for model {} unavailable or incomplete.", model_name);
    if (!record) return std::nullopt;
  }
  return record->price;
}

std::optional<ModelRecord> ChatGPT::info() const {
  if (const auto* record = find_model(model_provider, model_name)) return *record;
  QLOG_WARNING("Info for model {} unavailable or incomplete.", model_name);
  return std::nullopt;
}

void ChatGPT::copy_context_and_chat(const ChatGPT& from, ChatGPT& to) {
  // The history and context index from the source then replace whatever add_context inserted.
  to.add_context(from.context);
  to.chat_history = from.chat_history;
  to.context = from.context;
  to.context_idx = from.context_idx;
}

// ----------------------------------------------------------- QelAssistant

QelAssistant::QelAssistant(Vantrel* app, std::string provider, std::string model, const AssistantOptions& options)
    : ChatGPT(app, std::move(provider), std::move(model), options) {
  // Runs after the ChatGPT constructor, which already read the OpenAI key and base URL; these
  // replace them.
  api_key_ = text_setting(app_, "qorn_api_key");
  base_url_ = base_setting(app_, "qorn_base_url", kDefaultHostedBase);
}

std::optional<long long> QelAssistant::calculate_history_tokens(const ChatHistory* messages,
                                                                const std::optional<std::string>& model,
                                                                std::string* why) const {
  std::string id = model.value_or(model_name);
  // Hosted ids are swapped for their OpenAI ids before counting; other ids pass through unchanged.
  for (const auto& [hosted, openai] : hosted_token_aliases())
    if (hosted == id) id = openai;
  return ChatGPT::calculate_history_tokens(messages, id, why);
}

Json qel_assistant_request(const ChatHistory& messages, const std::string& model, const QuerySettings& s) {
  // The settings are sent as whole numbers by cutting off the fraction toward zero.
  auto whole = [](double v) { return static_cast<long long>(std::trunc(v)); };
  return Json{{"messages", messages_json(messages)},
              {"model", model},
              {"settings",
               {{"temperature", whole(s.temperature)},
                {"max_length", s.max_length},
                {"top_p", whole(s.top_p)},
                {"frequency_penalty", whole(s.frequency_penalty)},
                {"presence_penalty", whole(s.presence_penalty)},
                {"timeout", whole(s.timeout)}}}};
}

AssistantResponse QelAssistant::_request(const ChatHistory& messages, const QuerySettings& settings,
                                         bool save_to_history, const QueryControl& control) {
  auto failure = [&](const std::string& why) {
    AssistantResponse r;
    r.error = scrub(why, api_key_) + "\n" + kHostedApology;
    QLOG_ERROR("Error sending query to Vantrel: {}", scrub(why, api_key_));
    return r;
  };
  assistant_http::Request request;
  request.url = base_url_ + "/assistant";
  // The header is sent even without a key, then with an empty token.
  request.headers.push_back("auth-token: " + api_key_.value_or(""));
  request.body = qel_assistant_request(messages, model_name, settings).dump(-1, ' ', false, Json::error_handler_t::replace);
  request.max_body_bytes = kMaxAssistantReplyBytes;
  request.stop = control.stop;
  // No streaming here, so the stall limit equals the whole timeout.
  request.total_timeout_seconds = whole_seconds(settings.timeout);
  request.stall_seconds = request.total_timeout_seconds;
  auto result = assistant_http::post_json(request);
  using assistant_http::Failure;
  switch (result.failure) {
    case Failure::None: break;
    case Failure::Stopped: {
      AssistantResponse r;
      r.error = kStopped;
      r.stopped = true;
      return r;
    }
    case Failure::Timeout: {
      QLOG_ERROR("Request to Vantrel timed out.");
      AssistantResponse r;
      r.error = "Request to Vantrel timed out.";
      // A timeout is reported with code 500, though no HTTP status came back.
      r.error_code = 500;
      return r;
    }
    case Failure::Connect:
    case Failure::BadAddress: {
      QLOG_ERROR("Connection error. Could not connect to Vantrel. {}", result.error);
      AssistantResponse r;
      r.error = "Connection error. Could not connect to Vantrel.";
      return r;
    }
    default: return failure("The reply could not be read: " + result.error + ".");
  }
  // Any status but 200 is an error; only 404 looks in the body for a detail text.
  switch (result.status) {
    case 200: break;
    case 403: return failure("Invalid authentication token.");
    case 422: return failure("Invalid request data.");
    case 500: return failure("Internal server error.");
    case 404: {
      auto body = parse_json_limited(result.body);
      if (body && body->is_object() && body->contains("detail") && (*body)["detail"].is_string())
        return failure((*body)["detail"].get<std::string>());
      return failure("Not found");
    }
    default: return failure("Unknown error.");
  }
  auto body = parse_json_limited(result.body);
  if (!body || !body->is_object()) return failure("The service's reply is not valid JSON.");
  std::string text;
  if (body->contains("completion") && (*body)["completion"].is_string()) text = (*body)["completion"].get<std::string>();
  // An empty completion with a non-empty error field returns that error and its integer code when
  // given.
  if (text.empty()) {
    if (body->contains("error") && (*body)["error"].is_string() && !(*body)["error"].get<std::string>().empty()) {
      auto r = failure((*body)["error"].get<std::string>());
      if (body->contains("error_code") && (*body)["error_code"].is_number_integer())
        r.error_code = (*body)["error_code"].get<int>();
      return r;
    }
    return failure("The reply holds no text.");
  }
  std::optional<UsageInfo> usage;
  if (body->contains("usage")) usage = read_usage((*body)["usage"]);
  if (save_to_history) save_reply(text);
  if (usage) add_usage(usage->prompt_tokens, usage->completion_tokens);
  // The whole reply reaches the delta callback at once, after it is saved and counted.
  if (control.on_delta) control.on_delta(text);
  AssistantResponse r;
  r.completion = text;
  r.usage = usage;
  return r;
}

// --------------------------------------------------------- AssistantUtils

namespace AssistantUtils {

std::unique_ptr<ChatGPT> assistant_handler(Vantrel* app, const std::optional<std::string>& provider,
                                           const std::optional<std::string>& model, const AssistantOptions& options) {
  // Missing or blank names are refused before the table lookup.
  if (!provider || !model || trim(*provider).empty() || trim(*model).empty()) {
    QLOG_ERROR("Could not find assistant handler for model \"{}\" from provider \"{}\".", model.value_or(""),
               provider.value_or(""));
    return nullptr;
  }
  const auto* record = find_model(*provider, *model);
  if (!record) {
    QLOG_ERROR("Could not find assistant handler for model {} from provider {}.", *model, *provider);
    return nullptr;
  }
  // The table's handler name picks the class; every other name gets a ChatGPT.
  if (record->handler == "QelAssistant") return std::make_unique<QelAssistant>(app, *provider, *model, options);
  return std::make_unique<ChatGPT>(app, *provider, *model, options);
}

std::vector<std::string> assistant_available_providers() {
  std::vector<std::string> names;
  for (const auto& [name, models] : LLM_AVAILABLE_MODELS()) names.push_back(name);
  return names;
}

std::vector<std::string> assistant_available_models(const std::optional<std::string>& provider) {
  if (!provider) return {};
  const auto& table = LLM_AVAILABLE_MODELS();
  auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == *provider; });
  // An unknown provider falls back to the first row of the table, the OpenAI models.
  if (row == table.end()) row = table.begin();
  std::vector<std::string> ids;
  for (const auto& [id, record] : row->second) ids.push_back(id);
  return ids;
}

std::optional<Json> parse_response_to_dict(const std::string& reply) {
  try {
    std::string text = trim(reply);
    const std::string fence = "```";
    // A fence counts only when the text both starts and ends with ``` and is at least six
    // characters long.
    auto ends_with_fence = text.size() >= 2 * fence.size() && text.compare(text.size() - 3, 3, fence) == 0;
    if (text.rfind(fence + "json", 0) == 0 && ends_with_fence) {
      // Drops the seven characters of "```json" and everything from the last fence on. Example:
      // "```json {\"a\":1} ```" leaves " {\"a\":1} ".
      text.erase(0, fence.size() + 4);
      text.erase(text.rfind(fence));
    } else if (text.rfind(fence, 0) == 0 && ends_with_fence) {
      text.erase(0, fence.size());
      text.erase(text.rfind(fence));
    }
    std::string error;
    auto value = parse_json_limited(text, &error);
    if (!value) {
      QLOG_WARNING("The assistant response is not a valid json string.");
      return std::nullopt;
    }
    return value;
  } catch (...) {
    QLOG_EXCEPTION("Error while parsing the assistant response as json.");
    return std::nullopt;
  }
}

}  // namespace AssistantUtils

}  // namespace vantrel
