/*
 * Tests the chat assistants against a local fake chat server. Covered are chat-history bookkeeping
 * (system message, context slot, reset, copying), the provider and model table, token counting,
 * JSON taken from replies, and send_query with whole, streamed, broken, stalled and failing
 * replies for both providers. Before each test, the Assistants fixture saves base URLs and keys
 * for both providers into the app's config, pointing at the fake server, so every handler it
 * builds talks to that server. The plain TESTs build assistants with a null app and never send.
 * The failure cases also check that the API key shows up neither in error texts nor in captured
 * logs.
 */
#include "core/assistant/assistant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fixture.h"
#include "core/assistant/chat_http.h"
#include "fake_chat_server.h"
#include "log_capture.h"

namespace vantrel {
namespace {

using test::FakeChatServer;
// A distinctive key, so the tests can search error texts and logs for any trace of it.
constexpr const char* kKey = "sk-test-secret-4242";

struct Assistants : ::testing::Test {
  test::AppFixture fixture;
  FakeChatServer server;
  Vantrel& app() { return *fixture.app; }
  void SetUp() override {
    // The OpenAI-style provider gets the /v1 prefix and the hosted one the bare server base.
    app().save_config("openai_base_url", server.base() + "/v1");
    app().save_config("openai_api_key", kKey);
    app().save_config("qorn_base_url", server.base());
    app().save_config("qorn_api_key", "qel-token-77");
  }
  std::unique_ptr<ChatGPT> openai(const std::string& model = "gpt-4", AssistantOptions options = {}) {
    return AssistantUtils::assistant_handler(&app(), "OpenAI", model, options);
  }
};

// Context is kept as a user message right after the system message, and context_idx records that
// slot.
TEST(AssistantChatState, ContextSitsAfterTheSystemMessage) {
  ChatGPT plain(nullptr, "OpenAI", "gpt-4");
  ASSERT_EQ(plain.chat_history.size(), 1u);
  EXPECT_EQ(plain.chat_history[0], (ChatMessage{"system", DEFAULT_SYSTEM_MESSAGE}));
  // With no context, a null context is refused and an empty one leaves the history untouched.
  EXPECT_FALSE(plain.add_context(std::nullopt));
  plain.add_context("");
  EXPECT_EQ(plain.chat_history.size(), 1u);

  // The options' second field sets the system message and the third the context, giving system
  // then context.
  ChatGPT with(nullptr, "OpenAI", "gpt-4", {{}, std::string("Be brief."), std::string("TRANSCRIPT")});
  ASSERT_EQ(with.chat_history.size(), 2u);
  EXPECT_EQ(with.chat_history[0].content, "Be brief.");
  EXPECT_EQ(with.context_idx, 1u);
  // Adding context after a question replaces the slot in place: the size stays 3 (system, context,
  // question).
  with.chat_history.push_back({"user", "q"});
  EXPECT_TRUE(with.add_context("OTHER"));
  EXPECT_EQ(with.chat_history.size(), 3u);
  EXPECT_EQ(with.chat_history[1], (ChatMessage{"user", "OTHER"}));

  // A new system message replaces the old one and keeps the context behind it.
  EXPECT_FALSE(with.set_system(""));
  EXPECT_TRUE(with.set_system("New rules."));
  EXPECT_EQ(with.chat_history[0].content, "New rules.");
  EXPECT_EQ(with.chat_history[*with.context_idx].content, "OTHER");
  EXPECT_EQ(with.initial_system_message, "Be brief.");

  // reset() returns to the initial system message but keeps the context; an empty add_context then
  // removes that message and clears context.
  with.reset();
  EXPECT_EQ(with.chat_history, (ChatHistory{{"system", "Be brief."}, {"user", "OTHER"}}));
  with.add_context("");
  EXPECT_EQ(with.chat_history.size(), 1u);
  EXPECT_FALSE(with.context);

  // Copying to a handler of the other provider carries over history, context and its index, but
  // not token usage.
  ChatGPT from(nullptr, "OpenAI", "gpt-4", {{}, std::nullopt, std::string("CTX")});
  from.chat_history.push_back({"user", "q"});
  from.add_usage(5, 6);
  auto to = AssistantUtils::assistant_handler(nullptr, "Vantrel", "keen-1");
  ASSERT_TRUE(to);
  ChatGPT::copy_context_and_chat(from, *to);
  EXPECT_EQ(to->chat_history, from.chat_history);
  EXPECT_EQ(to->context, "CTX");
  EXPECT_EQ(to->context_idx, 1u);
  EXPECT_EQ(to->tokens_used(), (std::pair<long long, long long>{0, 0}));
}

TEST(AssistantTable, HandlersProvidersAndModels) {
  // Blank model names, a missing provider and unknown models all give no handler.
  EXPECT_FALSE(AssistantUtils::assistant_handler(nullptr, "OpenAI", " "));
  EXPECT_FALSE(AssistantUtils::assistant_handler(nullptr, std::nullopt, "gpt-4"));
  EXPECT_FALSE(AssistantUtils::assistant_handler(nullptr, "OpenAI", "gpt-9"));
  auto hosted = AssistantUtils::assistant_handler(nullptr, "Vantrel", "swift-1");
  ASSERT_TRUE(hosted);
  // The hosted provider gives a QelAssistant whose model has no input price.
  EXPECT_NE(dynamic_cast<QelAssistant*>(hosted.get()), nullptr);
  EXPECT_EQ(hosted->model_description(), "Swift-1");
  EXPECT_FALSE(hosted->model_price()->input);
  EXPECT_EQ(AssistantUtils::assistant_available_providers(), (std::vector<std::string>{"OpenAI", "Vantrel"}));
  auto openai_models = AssistantUtils::assistant_available_models("OpenAI");
  EXPECT_EQ(openai_models.front(), "gpt-4-1106-preview");
  // An unknown provider falls back to the OpenAI model list; no provider gives an empty list.
  EXPECT_EQ(AssistantUtils::assistant_available_models("Nobody"), openai_models);
  EXPECT_TRUE(AssistantUtils::assistant_available_models(std::nullopt).empty());
}

TEST(AssistantTokens, CountsFollowTheChatRecipe) {
  ChatGPT gpt4(nullptr, "OpenAI", "gpt-4");
  ChatHistory one = {{"system", "a"}};
  std::string why;
  // 3 per message + "system" (1 token) + "a" (1 token) + 3 for the primed reply.
  EXPECT_EQ(gpt4.calculate_history_tokens(&one, std::nullopt, &why), 8) << why;
  // A model the counter does not know gives no count, and why names the model.
  EXPECT_FALSE(gpt4.calculate_history_tokens(&one, std::string("llama-3"), &why));
  EXPECT_NE(why.find("llama-3"), std::string::npos);
  // The hosted models count as the OpenAI model they follow.
  QelAssistant hosted(nullptr, "Vantrel", "swift-1");
  EXPECT_EQ(hosted.calculate_history_tokens(&one), 8);
}

// Fenced replies, with or without a language tag and padded by spaces, parse like bare objects and
// arrays. Prose, broken JSON inside a fence and empty text give nothing.
TEST(AssistantParse, FencedAndBareJson) {
  using AssistantUtils::parse_response_to_dict;
  EXPECT_EQ(parse_response_to_dict("```json\n{\"type\": \"story_json\", \"lines\": []}\n```")->at("type"), "story_json");
  EXPECT_EQ(parse_response_to_dict("  ```\n{\"a\": 1}\n```  ")->at("a"), 1);
  EXPECT_EQ(parse_response_to_dict("{\"a\": [1, 2]}")->at("a").size(), 2u);
  EXPECT_TRUE(parse_response_to_dict("[1, 2, 3]")->is_array());
  EXPECT_FALSE(parse_response_to_dict("The budget is discussed at 1:10."));
  EXPECT_FALSE(parse_response_to_dict("```json\n{\"a\": \n```"));
  EXPECT_FALSE(parse_response_to_dict(""));
}

// The history grows to system, context, question and reply (4 entries), and the server's usage of
// 100 in and 20 out is recorded per provider and model.
TEST_F(Assistants, AWholeReplyIsSavedAndCounted) {
  auto gpt = openai("gpt-4", {{}, std::nullopt, std::string("TRANSCRIPT")});
  auto [response, sent] = gpt->send_query("Where is the budget?", Json{{"temperature", 0.5}, {"max_length", 77}});
  ASSERT_TRUE(response.completion) << response.error.value_or("");
  EXPECT_EQ(*response.completion, server.reply);
  EXPECT_FALSE(response.error);
  EXPECT_EQ(sent.back(), (ChatMessage{"user", "Where is the budget?"}));
  EXPECT_EQ(gpt->chat_history.size(), 4u);
  EXPECT_EQ(gpt->chat_history.back(), (ChatMessage{"assistant", server.reply}));
  EXPECT_EQ(gpt->last_assistant_message_idx(), 3u);
  EXPECT_EQ(gpt->tokens_used(), (std::pair<long long, long long>{100, 20}));
  EXPECT_EQ(app().read_statistics("assistant_usage__OpenAI__gpt-4_in"), 100);
  EXPECT_EQ(app().read_statistics("assistant_usage__OpenAI__gpt-4_out"), 20);

  // max_length goes out as max_tokens, no stream field is sent for a whole reply, and the key
  // travels as a bearer token.
  Json body = server.last_body();
  EXPECT_EQ(body["model"], "gpt-4");
  EXPECT_EQ(body["max_tokens"], 77);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1]["content"], "TRANSCRIPT");
  EXPECT_EQ(server.last_header("Authorization"), std::string("Bearer ") + kKey);
}

// The temporary context replaces the stored one for this request only; with false as the fourth
// argument the history is left as it was and no reply index is set.
TEST_F(Assistants, ATemporaryContextIsSentAndThenTakenBack) {
  auto gpt = openai("gpt-4", {{}, std::nullopt, std::string("OLD")});
  auto before = gpt->chat_history;
  auto [response, sent] = gpt->send_query("Make a story", Json(), std::string("TEMP"), false);
  EXPECT_EQ(server.last_body()["messages"][1]["content"], "TEMP");
  EXPECT_EQ(sent[1].content, "TEMP");
  EXPECT_EQ(gpt->chat_history, before);
  EXPECT_FALSE(gpt->last_assistant_message_idx());
}

// Each streamed piece reaches on_delta in order, the joined text is the completion, and the usage
// of 30 in and 6 out comes from the stream.
TEST_F(Assistants, AStreamedReplyArrivesPieceByPiece) {
  server.mode = FakeChatServer::Mode::Stream;
  auto gpt = openai();
  std::vector<std::string> deltas;
  QueryControl control;
  control.on_delta = [&](const std::string& piece) { deltas.push_back(piece); };
  auto [response, sent] = gpt->send_query("Where?", Json(), std::nullopt, true, control);
  ASSERT_TRUE(response.completion) << response.error.value_or("");
  EXPECT_EQ(deltas, server.pieces);
  EXPECT_EQ(*response.completion, "The budget comes up at 00:01:10.");
  EXPECT_FALSE(response.error);
  EXPECT_EQ(gpt->tokens_used(), (std::pair<long long, long long>{30, 6}));
  EXPECT_EQ(server.last_body()["stream"], true);
  EXPECT_EQ(gpt->chat_history.back().role, "assistant");
}

// For each failure, the error text contains the expected phrase. HTTP failures carry their status
// as error_code, while malformed or oversized bodies carry none. Every case but 401 appends the
// apology. The key is masked (*** in the 500 case) and never logged.
TEST_F(Assistants, FailuresBecomeErrorResultsWithoutTheKey) {
  struct Case {
    FakeChatServer::Mode mode;
    int status;
    std::string body;
    std::string expected;
    std::optional<int> code;
    bool apology;
  };
  const Case cases[] = {
      {FakeChatServer::Mode::Status, 401,
       std::string("{\"error\": {\"message\": \"Incorrect API key provided: ") + kKey + "\"}}",
       "OpenAI API key is invalid. Please check your key in the preferences window.", 401, false},
      {FakeChatServer::Mode::Status, 429, "{\"error\": {\"message\": \"Rate limit reached for gpt-4\"}}",
       "too many requests or the quota is used up (HTTP 429). Rate limit reached for gpt-4", 429, true},
      {FakeChatServer::Mode::Status, 500, std::string("{\"error\": \"boom ") + kKey + "\"}",
       "internal error (HTTP 500). boom ***", 500, true},
      {FakeChatServer::Mode::Malformed, 200, "", "not valid JSON", std::nullopt, true},
      {FakeChatServer::Mode::Huge, 200, "", "too large", std::nullopt, true},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    server.mode = c.mode;
    server.status = c.status;
    server.body = c.body;
    auto gpt = openai();
    auto [response, sent] = gpt->send_query("Q");
    ASSERT_TRUE(response.error);
    EXPECT_FALSE(response.completion);
    EXPECT_NE(response.error->find(c.expected), std::string::npos) << *response.error;
    EXPECT_EQ(response.error_code, c.code);
    EXPECT_EQ(response.error->find("I'm sorry, I'm having trouble connecting to OpenAI right now.") != std::string::npos,
              c.apology);
    EXPECT_EQ(response.error->find(kKey), std::string::npos);
    // The question stays in the conversation, without a reply.
    EXPECT_EQ(gpt->chat_history.back(), (ChatMessage{"user", "Q"}));
    EXPECT_EQ(gpt->tokens_used(), (std::pair<long long, long long>{0, 0}));
  }
  EXPECT_FALSE(log.contains(kKey));
}

// The server cuts off after three of four pieces: the completion keeps them, on_delta saw exactly
// them, and the error says the reply was cut off.
TEST_F(Assistants, ABrokenStreamKeepsWhatArrived) {
  server.mode = FakeChatServer::Mode::CutStream;
  server.pieces = {"one ", "two ", "three ", "four"};
  auto gpt = openai();
  std::string shown;
  QueryControl control;
  control.on_delta = [&](const std::string& piece) { shown += piece; };
  auto [response, sent] = gpt->send_query("Q", Json(), std::nullopt, true, control);
  ASSERT_TRUE(response.error);
  EXPECT_NE(response.error->find("cut off"), std::string::npos) << *response.error;
  ASSERT_TRUE(response.completion);
  EXPECT_EQ(*response.completion, "one two three ");
  EXPECT_EQ(shown, *response.completion);
  EXPECT_EQ(gpt->chat_history.back().role, "user");  // a broken reply is not saved
}

// The query runs on a worker thread while the test waits up to 10 s for the first delta and then
// sets stop. The query must return well before 10 s, marked stopped, with the partial text.
TEST_F(Assistants, AStalledStreamStopsWhenTheUserSaysSo) {
  server.mode = FakeChatServer::Mode::Stall;
  auto gpt = openai();
  std::atomic<bool> stop{false};
  std::atomic<bool> first{false};
  QueryControl control;
  control.stop = &stop;
  control.on_delta = [&](const std::string&) { first = true; };
  AssistantResponse response;
  auto started = std::chrono::steady_clock::now();
  std::thread worker([&] { response = gpt->send_query("Q", Json(), std::nullopt, true, control).first; });
  while (!first && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(response.stopped);
  EXPECT_EQ(response.error, "Stopped by the user.");
  EXPECT_EQ(response.completion, "The budget ");
}

// The hosted service gets its token in the auth-token header and a body with keys messages, model
// and settings. The 0.7 temperature is sent as 0 as a whole number, and unset settings take fixed
// values (top_p 1, penalties 0, timeout 30).
TEST_F(Assistants, TheHostedServiceGetsItsTokenAndWholeNumberSettings) {
  auto hosted = AssistantUtils::assistant_handler(&app(), "Vantrel", "keen-1");
  auto [response, sent] = hosted->send_query("Q", Json{{"temperature", 0.7}, {"max_length", 300}});
  ASSERT_TRUE(response.completion) << response.error.value_or("");
  EXPECT_EQ(*response.completion, server.reply);
  EXPECT_EQ(hosted->tokens_used(), (std::pair<long long, long long>{7, 3}));
  EXPECT_EQ(server.last_header("auth-token"), "qel-token-77");
  Json body = server.last_body();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model", "settings"}));
  EXPECT_EQ(body["model"], "keen-1");
  EXPECT_EQ(body["settings"].dump(),
            "{\"temperature\":0,\"max_length\":300,\"top_p\":1,\"frequency_penalty\":0,\"presence_penalty\":0,"
            "\"timeout\":30}");
}

// Each status gives its own message at the start of the error, with 404 preferring the body's
// detail. Unknown statuses give a generic text, and every message ends with the apology after a
// newline.
TEST_F(Assistants, HostedStatusCodesHaveTheirMessages) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {{403, "{}", "Invalid authentication token."},
                        {422, "{}", "Invalid request data."},
                        {500, "{}", "Internal server error."},
                        {404, "{\"detail\": \"No such model\"}", "No such model"},
                        {404, "{}", "Not found"},
                        {418, "{}", "Unknown error."},
                        {200, "not json", "The service's reply is not valid JSON."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.status = c.status;
    server.body = c.body;
    auto hosted = AssistantUtils::assistant_handler(&app(), "Vantrel", "swift-1");
    auto response = hosted->send_query("Q").first;
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->rfind(c.expected, 0), 0u) << *response.error;
    EXPECT_NE(response.error->find("\nI'm sorry, I'm having trouble connecting to Vantrel right now."),
              std::string::npos);
  }
}

// A 1-second timeout on a stalled server gives the timeout text with code 500; an address where
// nothing listens gives the connection error.
TEST_F(Assistants, HostedTimeOutAndConnectionFailure) {
  server.mode = FakeChatServer::Mode::Stall;
  auto hosted = AssistantUtils::assistant_handler(&app(), "Vantrel", "swift-1");
  auto response = hosted->send_query("Q", Json{{"timeout", 1}}).first;
  EXPECT_EQ(response.error, "Request to Vantrel timed out.");
  EXPECT_EQ(response.error_code, 500);

  app().save_config("qorn_base_url", "http://127.0.0.1:9");  // nothing listens on the discard port
  auto unreachable = AssistantUtils::assistant_handler(&app(), "Vantrel", "swift-1");
  EXPECT_EQ(unreachable->send_query("Q").first.error, "Connection error. Could not connect to Vantrel.");
}

// https is allowed for any host and plain http only for local hosts; other schemes and
// non-addresses are refused, and the reason mentions https.
TEST(AssistantAddresses, KeysNeverTravelInTheClear) {
  EXPECT_TRUE(assistant_http::allowed_address("https://api.openai.com/v1/chat/completions"));
  EXPECT_TRUE(assistant_http::allowed_address("http://127.0.0.1:8080/v1"));
  EXPECT_TRUE(assistant_http::allowed_address("http://localhost:11434/v1"));
  std::string why;
  EXPECT_FALSE(assistant_http::allowed_address("http://llm.example.com/v1", &why));
  EXPECT_NE(why.find("https"), std::string::npos);
  EXPECT_FALSE(assistant_http::allowed_address("file:///etc/passwd"));
  EXPECT_FALSE(assistant_http::allowed_address("not an address"));
}

}  // namespace
}  // namespace vantrel
