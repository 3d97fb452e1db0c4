#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantrel {

class Vantrel;

extern const std::string DEFAULT_SYSTEM_MESSAGE;

struct ModelPrice {
  std::optional<double> input;   // per 1000 tokens sent
  std::optional<double> output;  // per 1000 tokens received
  std::string currency;
};

struct ModelRecord {
  std::string description;
  ModelPrice price;
  int token_limit = 0;
  std::string training_cutoff;
  std::string pricing_info;
  std::string handler;  // "ChatGPT" or "QelAssistant"
};

// Providers in offering order, each with its models in order.
using ModelTable = std::vector<std::pair<std::string, std::vector<std::pair<std::string, ModelRecord>>>>;
const ModelTable& LLM_AVAILABLE_MODELS();
const ModelRecord* find_model(const std::string& provider, const std::string& model);

struct UsageInfo {
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
};

// A reply or a failure. A stopped or broken stream carries both the text
// that arrived and the error saying why it ended.
struct AssistantResponse {
  std::optional<std::string> completion;
  std::optional<UsageInfo> usage;
  std::optional<std::string> error;
  std::optional<int> error_code;
  bool stopped = false;  // the user stopped it
};
// Throws std::invalid_argument "Either completion or error must be provided".
void check_completion_or_error(const AssistantResponse& response);

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};
using ChatHistory = std::vector<ChatMessage>;

struct QuerySettings {
  double temperature = 1;
  long long max_length = 256;
  double top_p = 1;
  double frequency_penalty = 0;
  double presence_penalty = 0;
  double timeout = 30;  // seconds the service may stay silent (streams) or take (whole replies)
  // Known keys from a settings map; others are ignored, bad values keep the default.
  static QuerySettings from_json(const Json& settings);
};

// How a running query reports and is stopped. With on_delta the reply is
// streamed and each piece is delivered as it arrives (on the query's thread).
struct QueryControl {
  std::function<void(const std::string& delta)> on_delta;
  const std::atomic<bool>* stop = nullptr;
};

struct AssistantOptions {
  std::optional<ChatHistory> chat_history;
  std::optional<std::string> system_message;
  std::optional<std::string> context;
};

// Replies are refused beyond this size.
inline constexpr std::size_t kMaxAssistantReplyBytes = 4 * 1024 * 1024;

// One assistant: system message, optional context message and the
// conversation, with usage counters. Talks to an OpenAI-compatible chat
// completions service; the base address is the "openai_base_url" setting.
class ChatGPT {
 public:
  ChatGPT(Vantrel* app, std::string model_provider, std::string model_name, const AssistantOptions& options = {});
  virtual ~ChatGPT() = default;

  const std::string model_provider;
  const std::string model_name;
  ChatHistory chat_history;
  std::string initial_system_message;
  std::optional<std::string> context;
  std::optional<std::size_t> context_idx;

  void reset();
  bool set_system(const std::optional<std::string>& system_message);
  bool add_context(const std::optional<std::string>& context);
  void delete_context();

  // The result and the message list that was sent (ending with the query).
  std::pair<AssistantResponse, ChatHistory> send_query(const std::string& content, const Json& settings = Json(),
                                                       const std::optional<std::string>& temp_context = std::nullopt,
                                                       bool save_to_history = true, const QueryControl& control = {});

  // Token count of a message list (default: chat_history) for a model
  // (default: this one's); absent, with the reason, when it cannot be counted.
  virtual std::optional<long long> calculate_history_tokens(const ChatHistory* messages = nullptr,
                                                            const std::optional<std::string>& model = std::nullopt,
                                                            std::string* why = nullptr) const;
  void add_usage(long long tokens_in, long long tokens_out);

  std::optional<std::size_t> last_assistant_message_idx() const { return last_assistant_message_idx_; }
  std::string model_description() const;
  std::optional<ModelPrice> model_price() const;
  std::pair<long long, long long> tokens_used() const { return {tokens_in_, tokens_out_}; }
  std::optional<ModelRecord> info() const;
  static const ModelTable& available_models() { return LLM_AVAILABLE_MODELS(); }

  // Gives `to` the context of `from` and a copy of its whole conversation.
  static void copy_context_and_chat(const ChatGPT& from, ChatGPT& to);

 protected:
  virtual AssistantResponse _request(const ChatHistory& messages, const QuerySettings& settings, bool save_to_history,
                                     const QueryControl& control);
  // Appends a saved reply and remembers where it went.
  void save_reply(const std::string& text);

  Vantrel* app_;
  std::optional<std::string> api_key_;
  std::string base_url_;
  std::optional<std::size_t> last_assistant_message_idx_;
  long long tokens_in_ = 0;
  long long tokens_out_ = 0;
};

// The maker's hosted assistant: the same conversation posted to its
// "/assistant" address (setting "qorn_base_url") with the "auth-token" header.
class QelAssistant : public ChatGPT {
 public:
  QelAssistant(Vantrel* app, std::string model_provider, std::string model_name,
               const AssistantOptions& options = {});
  std::optional<long long> calculate_history_tokens(const ChatHistory* messages = nullptr,
                                                    const std::optional<std::string>& model = std::nullopt,
                                                    std::string* why = nullptr) const override;

 protected:
  AssistantResponse _request(const ChatHistory& messages, const QuerySettings& settings, bool save_to_history,
                             const QueryControl& control) override;
};

// The body of a hosted request: messages, model and whole-number settings.
Json qel_assistant_request(const ChatHistory& messages, const std::string& model, const QuerySettings& settings);

namespace AssistantUtils {
// A new assistant of the model's handler class; null (logged) for an unknown pair.
std::unique_ptr<ChatGPT> assistant_handler(Vantrel* app, const std::optional<std::string>& model_provider,
                                           const std::optional<std::string>& model_name,
                                           const AssistantOptions& options = {});
std::vector<std::string> assistant_available_providers();
std::vector<std::string> assistant_available_models(const std::optional<std::string>& provider);
// The JSON value in a reply (optionally in a Markdown code fence), or absent.
std::optional<Json> parse_response_to_dict(const std::string& text);
}  // namespace AssistantUtils

}  // namespace vantrel
