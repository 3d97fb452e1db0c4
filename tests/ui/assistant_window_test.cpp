/*
 * Drives the assistant window end to end against a FakeChatServer whose mode decides how each
 * request is answered: streamed, as one whole reply, as a stalled stream or as a bare HTTP status.
 * The fixture points the OpenAI base URL and key at that server and installs the assistant windows
 * on the transcription-window fixture's UI. Results are read back three ways: the window's plain
 * text, the AssistantWindowState of its items, and the request bodies the server recorded. Prompts
 * go in through inject_prompt, and the helper type waits until the answer is over, so each later
 * check sees a settled window.
 */
#include "ui/assistant_window.h"

#include "core/assistant/cl100k.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QTextBlock>

#include "../core/assistant/fake_chat_server.h"
#include "core/assistant/assistant.h"
#include "core/assistant/cl100k.h"
#include "core/json_file.h"
#include "core/vantrel.h"
#include "transcription_window_fixture.h"
#include "ui/story_editor.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui/window.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::FakeChatServer;

class AssistantWindowTest : public test::TranscriptionWindowFixture {
 protected:
  void SetUp() override {
    test::TranscriptionWindowFixture::SetUp();
    // The "/v1" suffix is appended to the fake server's base, so every chat request in these tests
    // goes to that server instead of a real provider.
    fixture.app->save_config("openai_base_url", server.base() + "/v1");
    fixture.app->save_config("openai_api_key", "sk-window-test-1");
    // Stream is the default answer mode; tests that need a whole reply, a stall or an error status
    // switch server.mode before typing.
    server.mode = FakeChatServer::Mode::Stream;
    windows = install_assistant_windows(*ui, edit.get());
    // A no-op runner lets context menus be built and inspected without being shown; the story test
    // installs its own runner to pick an entry.
    windows->run_menu = [](QMenu*, const QPoint&) {};
  }
  void TearDown() override {
    // The assistant windows were installed on the fixture's ui and edit, so they are released
    // before the fixture tears those down.
    windows.reset();
    test::TranscriptionWindowFixture::TearDown();
  }

  // Returns null while no text window with the id "assistant" exists, and text() turns that into
  // an empty string.
  ui::ConsoleText* area() {
    TextWindowRecord* r = ui->text_windows().text_window("assistant");
    return r ? r->text_widget.data() : nullptr;
  }
  QString text() { return area() ? area()->toPlainText() : QString(); }
  AssistantWindowState& st() { return *windows->state(); }
  // Types a line as the user would and waits for the answer.
  void type(const QString& line) {
    ASSERT_TRUE(ui->text_windows().inject_prompt("assistant", line));
    // Waits up to ten seconds for is_running to clear, so the same helper serves both local
    // commands and questions sent to the server.
    ASSERT_TRUE(test::wait_until([&] { return !windows->is_running(); }, 10000));
  }
  int position_of(const QString& needle, int from = 0) { return text().indexOf(needle, from); }
  std::vector<QString> menu_items(QMenu* menu) {
    std::vector<QString> out;
    for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text());
    return out;
  }
  // Searches submenus as well, because some entries, such as "New Transcription...", are not among
  // the menu's own top-level actions.
  QAction* find_action(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
      if (a->text() == text) return a;
      if (a->menu())
        if (QAction* inner = find_action(a->menu(), text)) return inner;
    }
    return nullptr;
  }
  // Gives one entry per displayed item in st().order: that item's position in chat_history, or
  // nullopt when it is outside the conversation. Position 0 holds the system prompt and a context
  // takes position 1. So the first prompt lands at 1 without a context and at 2 with one.
  std::vector<std::optional<std::size_t>> indexes() {
    std::vector<std::optional<std::size_t>> out;
    for (const auto& tag : st().order) out.push_back(st().items.at(tag).assistant_chat_history_index);
    return out;
  }

  FakeChatServer server;
  std::unique_ptr<AssistantWindows> windows;
};

// Bracketed commands are answered by the window itself and are matched regardless of case, as
// [HELP] shows. The request count below confirms that none of them reached the server, including
// the [t] that was refused for lack of segments.
TEST_F(AssistantWindowTest, OpensWithTheConfiguredModelAndAnswersCommands) {
  ASSERT_TRUE(windows->open_assistant_window());
  EXPECT_EQ(ui->get_window_type("assistant"), "assistant");
  EXPECT_GE(position_of("Using GPT-3.5 Turbo 1106 (OpenAI)\nYour requests might be billed by your AI model "
                        "provider.\nType [help] to see available commands or just ask a question."),
            0)
      << text().toStdString();
  type("[HELP]");
  EXPECT_GE(position_of("You are using GPT-3.5 Turbo 1106 (OpenAI)."), 0);
  EXPECT_GE(position_of("Use [t] or [st] before the prompt"), 0);
  type("[models]");
  EXPECT_GE(position_of("Available models:\nOpenAI gpt-4-1106-preview\nOpenAI gpt-4\n"), 0);
  EXPECT_GE(position_of("Vantrel deep-1"), 0);
  // A model needs both a provider and a name: "OpenAI" alone is refused with the usage hint, and
  // an unknown pair leaves the current model in place.
  type("[model:OpenAI]");
  EXPECT_GE(position_of("Invalid model and provider name.\nUse [model:MODEL_PROVIDER:MODEL_NAME]."), 0);
  type("[model:Nobody:gpt-9]");
  EXPECT_GE(position_of("Invalid model or provider name.\nYou are still using OpenAI GPT-3.5 Turbo 1106."), 0);
  // swift-1 is accepted but has no pricing, which the [price] answer then reports.
  type("[model:Vantrel:swift-1]");
  type("[price]");
  EXPECT_GE(position_of("We don't have enough pricing information for this model."), 0);
  type("[t] make a story");
  EXPECT_GE(position_of("No transcription segments found in context."), 0);
  EXPECT_EQ(server.requests(), 0);
  type("[context]");
  EXPECT_GE(position_of("No context used for this conversation."), 0);
  type("[quit]");
  // The window may close after the command returns, so the check polls for it.
  EXPECT_TRUE(test::wait_until([&] { return !ui->get_window_by_id("assistant"); }));
}

TEST_F(AssistantWindowTest, AStreamedAnswerIsShownAndCountedAndTheModelCanChange) {
  // The opening text becomes context wrapped between TRANSCRIPT and END, as checked below. With
  // that context in chat_history, the first exchange takes indexes 2 and 3.
  ASSERT_TRUE(windows->open_assistant_window("assistant", QString("00:00:01:00\tLine 2"), std::nullopt));
  EXPECT_GE(position_of("Added items as context."), 0);
  server.mode = FakeChatServer::Mode::Reply;  // 100 tokens sent, 20 received
  type("[model:OpenAI:gpt-4]");
  EXPECT_GE(position_of("Model changed to OpenAI GPT-4.\nSee https://openai.com/pricing for more reliable pricing.\n"
                        "Usage for this window has been reset to 0 due to model change."),
            0);
  EXPECT_EQ(st().assistant_item->context, "TRANSCRIPT\n\n00:00:01:00\tLine 2\n\nEND");

  // An unknown bracketed word is not a command, so the whole "[exit]" is sent as the last message
  // content.
  type("[exit]");  // not a command: it goes to the model
  EXPECT_EQ(server.last_body()["messages"].back()["content"], "[exit]");
  EXPECT_GE(position_of("U > [exit]\n\nA > The budget comes up at 00:01:10.\n\n"), 0) << text().toStdString();
  // The text area unlocks once the reply has finished, so the user can type again.
  EXPECT_FALSE(area()->locked);
  ASSERT_EQ(st().order.size(), 2u);
  EXPECT_EQ(indexes(), (std::vector<std::optional<std::size_t>>{2, 3}));

  // The Reply mode reports 100 tokens sent and 20 received, and the report adds them up to 120.
  type("[usage]");
  EXPECT_GE(position_of("Approximate token usage in this Assistant window:\nSent:      100 tokens\nReceived:   20 tokens\n"
                        "Total:     120 tokens\nTotal price: cca. 0.004200 USD.\n"),
            0)
      << text().toStdString();
  EXPECT_GE(position_of("Important: this calculation might not be accurate!"), 0);

  // A new model keeps the conversation and starts counting again.
  type("[model:OpenAI:gpt-3.5-turbo]");
  // The four kept entries are the system prompt, the context, and the prompt and reply of the one
  // exchange.
  EXPECT_EQ(st().assistant_item->chat_history.size(), 4u);
  type("[usage]");
  EXPECT_GE(position_of("Sent:      0 tokens"), 0);
  // Counting needs the optional cl100k_base table of the set-up.
  std::string why;
  // Without the table the test is skipped instead of failing, after every check above has already
  // run.
  if (!cl100k_base(&why)) GTEST_SKIP() << "the cl100k_base table is not installed (scripts/setup fetches it): " << why;
  type("[calc]");
  EXPECT_GE(position_of("The context plus conversation uses "), 0) << text().toStdString();
}

TEST_F(AssistantWindowTest, ExchangesLeaveAndRejoinTheConversation) {
  ASSERT_TRUE(windows->open_assistant_window());
  // Three exchanges without context give six items, indexed 1 to 6 after the system prompt at 0.
  for (const char* q : {"one?", "two?", "three?"}) type(q);
  ASSERT_EQ(st().order.size(), 6u);
  EXPECT_EQ(indexes(), (std::vector<std::optional<std::size_t>>{1, 2, 3, 4, 5, 6}));
  const auto first_prompt = st().order[0];
  const auto first_reply = st().order[1];

  // The right-click menu on the first prompt offers to take it out.
  QMenu* menu = windows->context_menu("assistant", position_of("U > one?") + 5);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_items(menu), (std::vector<QString>{"Select All", "-", "Remove from conversation", "Reuse prompt",
                                                     "Copy prompt and conversation"}));
  // The prompt is removed through the menu and its reply through the direct call, which takes the
  // whole first exchange out. The later items close the gap and are renumbered 1 to 4, so "two?"
  // moves to chat_history[1].
  find_action(menu, "Remove from conversation")->trigger();
  delete menu;
  windows->remove_from_conversation("assistant", first_reply);
  EXPECT_EQ(indexes(), (std::vector<std::optional<std::size_t>>{std::nullopt, std::nullopt, 1, 2, 3, 4}));
  EXPECT_EQ(st().assistant_item->chat_history[1].content, "two?");
  // Not highlighted any more.
  QTextCursor c(area()->document());
  c.setPosition(position_of("U > one?") + 2);
  // Items outside the conversation are drawn on the "black" theme background, and items inside it
  // on "darker", as the check after re-adding shows.
  EXPECT_EQ(c.charFormat().background().color(), ui::theme_color("black"));

  // Re-added items go back to their place in the display order, not to the end: "one?" returns to
  // index 1 and its reply to index 2.
  windows->add_to_conversation("assistant", first_prompt);
  windows->add_to_conversation("assistant", first_reply);
  EXPECT_EQ(indexes(), (std::vector<std::optional<std::size_t>>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(st().assistant_item->chat_history[1].content, "one?");
  EXPECT_EQ(st().assistant_item->chat_history[2].role, "assistant");
  c.setPosition(position_of("U > one?") + 2);
  EXPECT_EQ(c.charFormat().background().color(), ui::theme_color("darker"));

  // [reset] takes every item out of the conversation and leaves only the system prompt in
  // chat_history, while st().order still lists all six items.
  type("[reset]");
  EXPECT_EQ(indexes(), std::vector<std::optional<std::size_t>>(6, std::nullopt));
  EXPECT_EQ(st().assistant_item->chat_history.size(), 1u);
}

TEST_F(AssistantWindowTest, EscapeStopsAStalledAnswerAndKeepsWhatArrived) {
  ASSERT_TRUE(windows->open_assistant_window());
  // In Stall mode the server sends the start of an answer and keeps the query running until it is
  // stopped.
  server.mode = FakeChatServer::Mode::Stall;
  ASSERT_TRUE(ui->text_windows().inject_prompt("assistant", "Where is the budget?"));
  ASSERT_TRUE(test::wait_until([&] { return position_of("A > The budget ") >= 0; }));
  // While an answer runs the area is locked, so the typed letter below never reaches its text.
  EXPECT_TRUE(area()->locked);
  // Typing is ignored while the answer runs.
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
  QApplication::sendEvent(area(), &letter);
  EXPECT_FALSE(text().endsWith("x"));
  QMenu* menu = windows->context_menu("assistant", 0);
  ASSERT_NE(menu, nullptr);
  // During a run, the first menu entry offers to stop the answer, with Escape shown after the tab
  // as its key.
  EXPECT_EQ(menu_items(menu).front(), "Stop the answer\tEscape");
  delete menu;
  const auto started = std::chrono::steady_clock::now();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Escape has to end the stalled stream well within the five seconds checked below, instead of
  // waiting on the server.
  QApplication::sendEvent(area(), &escape);
  ASSERT_TRUE(test::wait_until([&] { return !windows->is_running(); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The partial answer stays on screen, followed by the stop notice and a fresh "U > " prompt.
  EXPECT_GE(position_of("A > The budget \nStopped by the user.\n\nU > "), 0) << text().toStdString();
  EXPECT_FALSE(area()->locked);
  EXPECT_TRUE(st().order.empty());  // a stopped answer has no place in the conversation
}

TEST_F(AssistantWindowTest, FailuresAreShownAsTheirText) {
  ASSERT_TRUE(windows->open_assistant_window());
  // Status mode answers with the given status and body; a 401 with an empty JSON object is shown
  // as the API-key message in place of an answer.
  server.mode = FakeChatServer::Mode::Status;
  server.status = 401;
  server.body = "{}";
  type("Hello?");
  EXPECT_GE(position_of("U > Hello?\n\nOpenAI API key is invalid. Please check your key in the preferences window.\n\nU > "),
            0)
      << text().toStdString();
}

TEST_F(AssistantWindowTest, SelectedLinesComeBackAsANewTranscriptionWithTheirTimes) {
  open_record(test::edit_sample_record());
  // Segments 3 and 4 of the sample record are selected and sent as context, so the state then
  // keeps those two segments.
  window()->segments_to_selection(std::vector<int>{3, 4});
  ASSERT_TRUE(send_transcription_to_assistant(*window(), true));
  ASSERT_NE(area(), nullptr);
  ASSERT_TRUE(st().transcription_segments);
  EXPECT_EQ(st().transcription_segments->size(), 2u);
  EXPECT_NE(st().assistant_item->context->find("Line 3 says something."), std::string::npos);

  // The answer is split at character 40, inside the JSON, so the window has to join the streamed
  // pieces before it can read the transcription out of the fenced block.
  const std::string answer =
      "```json\n{\"type\": \"transcription_json\", \"lines\": [[2.0, 3.0, \" Line 3 says something. \", \"\"], "
      "[3.0, 4.0, \"Line 4 says something.\", \"\"]], \"groups\": [[2.0, 4.0, \"Budget\", \"money talk\"]]}\n```";
  server.pieces = {answer.substr(0, 40), answer.substr(40)};
  type("[t] Only the lines about something");
  Json sent = server.last_body();
  // A [t] prompt is sent with the user's words first, followed by the demand to answer in the
  // transcription_json format.
  const std::string instruction = sent["messages"].back()["content"].get<std::string>();
  EXPECT_EQ(instruction.rfind("Only the lines about something\nuse exact same json format or you'll break my code: "
                              "{\"type\": \"transcription_json\"",
                              0),
            0u)
      << instruction;
  // For this request, the second message carries the selected segments as transcription_json,
  // speakers included, in place of the plain TRANSCRIPT context.
  EXPECT_EQ(sent["messages"][1]["content"].get<std::string>().rfind(
                "{\"type\": \"transcription_json\", \"lines\": [[2.0, 3.0, \"  Line 3 says something.  \", \"SPEAKER 1\"]",
                0),
            0u)
      << sent["messages"][1]["content"];
  // The exchange is shown, not kept in the conversation; the context is back.
  EXPECT_GE(position_of("A > Received Transcription\n"), 0) << text().toStdString();
  // Both items of the transcription exchange are nullopt, and the two history entries left are the
  // system prompt and the restored context.
  EXPECT_EQ(indexes(), (std::vector<std::optional<std::size_t>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(st().assistant_item->chat_history.size(), 2u);
  EXPECT_EQ(st().assistant_item->chat_history[1].content.rfind("TRANSCRIPT", 0), 0u);

  QMenu* menu = windows->context_menu("assistant", position_of("Received Transcription") + 3);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_items(menu), (std::vector<QString>{"Add to Transcription", "Show text response", "Show raw response",
                                                     "-", "Select All", "-", "Add to conversation"}));
  // "Show text response" rewrites the result as one time range and trimmed text per line.
  find_action(menu, "Show text response")->trigger();
  delete menu;
  EXPECT_GE(position_of("Received Transcription\n2.0 - 3.0:\nLine 3 says something.\n\n3.0 - 4.0:"), 0)
      << text().toStdString();

  const fs::path target = dir.path() / "picked.transcription.json";
  // The stubbed save dialog returns a fixed path in the test folder, so "New Transcription..."
  // writes there without asking.
  ui->save_dialog = [&](const QString&, const QString&, const QString&) { return QString::fromStdString(target.string()); };
  menu = windows->context_menu("assistant", position_of("Received Transcription") + 3);
  find_action(menu, "New Transcription...")->trigger();
  delete menu;
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(target); }));
  // Saves may still be pending after the file first appears, so they are flushed before it is
  // read.
  Transcription::flush_all_pending_saves();
  auto created = read_json_file(target);
  ASSERT_TRUE(created);
  std::vector<std::string> lines;
  for (const auto& s : (*created)["segments"]) lines.push_back(test::describe(TranscriptionSegment::make(s)));
  // The spaces around the answered text are trimmed, and each segment keeps the times given in the
  // answer.
  EXPECT_EQ(lines, (std::vector<std::string>{"Line 3 says something.|2-3", "Line 4 says something.|3-4"}));
  ASSERT_TRUE((*created).contains("transcript_groups"));
  EXPECT_NE((*created)["transcript_groups"].dump().find("Budget"), std::string::npos);
}

TEST_F(AssistantWindowTest, AStoryAnswerBecomesStoryLinesFromTheSourceTranscription) {
  // Story editing is installed so that "New Story..." has an editor to paste into; it is released
  // at the end, after the assistant windows.
  auto stories = install_story_edit(*ui, edit.get());
  open_record(test::edit_sample_record());
  window()->segments_to_selection(std::vector<int>{2, 3});
  ASSERT_TRUE(send_transcription_to_assistant(*window(), false));
  // The answer lists the lines in reverse order, and the saved story keeps that order, with each
  // line tied to the source transcription file.
  server.pieces = {"```json\n{\"type\": \"story_json\", \"lines\": [[2.0, 3.0, \" Line 3 says something. \", \"\"], "
                   "[1.0, 2.0, \"Line 2 says something.\", \"\"]]}\n```"};
  // [ST] is matched regardless of case and asks for story_json, which the second message then
  // carries.
  type("[ST] Put them the other way round");
  EXPECT_EQ(server.last_body()["messages"][1]["content"].get<std::string>().rfind("{\"type\": \"story_json\"", 0), 0u);
  EXPECT_GE(position_of("A > Received Story\n"), 0) << text().toStdString();

  const fs::path target = dir.path() / "cut.sts";
  ui->save_dialog = [&](const QString&, const QString&, const QString&) { return QString::fromStdString(target.string()); };
  // A right click on the result opens its own menu.
  bool chosen = false;
  // This runner fires "New Story..." as soon as the result's menu contains it, standing in for the
  // user's pick.
  windows->run_menu = [&](QMenu* menu, const QPoint&) {
    if (QAction* a = find_action(menu, "New Story...")) {
      chosen = true;
      a->trigger();
    }
  };
  // The event goes to the viewport at the centre of the cursor rectangle, three characters into
  // "Received Story", so the window must map the click back to that result.
  QTextCursor on_result(area()->document());
  on_result.setPosition(position_of("Received Story") + 3);
  const QPoint at = area()->cursorRect(on_result).center();
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, area()->viewport()->mapToGlobal(at));
  QApplication::sendEvent(area()->viewport(), &click);
  EXPECT_TRUE(chosen);
  // The editor saves the story a moment after the paste.
  std::vector<std::string> lines;
  // Polls until the saved story holds two transcription_segment lines, recording each one as its
  // text, its source times and its file name.
  test::wait_until([&] {
    lines.clear();
    auto story = read_json_file(target);
    if (!story || !story->contains("lines")) return false;
    for (const auto& l : (*story)["lines"])
      if (l.value("type", "") == "transcription_segment")
        lines.push_back(l["text"].get<std::string>() + "|" + l["source_start"].dump() + "-" + l["source_end"].dump() +
                        "|" + fs::path(l["transcription_file_path"].get<std::string>()).filename().string());
    return lines.size() == 2;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"Line 3 says something.|2.0-3.0|interview.transcription.json",
                                             "Line 2 says something.|1.0-2.0|interview.transcription.json"}));
  // The assistant windows are released before the story editor they paste into.
  windows.reset();
  stories.reset();
}

TEST_F(AssistantWindowTest, TheSettingsDialogChangesTheWindowsModelAndPrompt) {
  // With no assistant window open there are no settings to show, so the call fails.
  EXPECT_FALSE(windows->open_assistant_window_settings());
  ASSERT_TRUE(windows->open_assistant_window());
  ASSERT_TRUE(windows->open_assistant_window_settings());
  ui::VWindow* dialog = ui->get_window_by_id("assistant_settings");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Current Assistant Settings");
  EXPECT_EQ(ui->get_window_type("assistant_settings"), "assistant_window_settings");

  // An unknown model is refused and the window keeps its current model.
  EXPECT_FALSE(windows->save_assistant_settings("assistant", {{"assistant_provider_var", "OpenAI"},
                                                              {"assistant_model_var", "gpt-9"}}));
  EXPECT_EQ(st().assistant_item->model_name, "gpt-3.5-turbo-1106");
  // A valid save changes the model, replaces the system prompt at chat_history[0], stores the
  // temperature in the window's settings and closes the dialog.
  EXPECT_TRUE(windows->save_assistant_settings("assistant", {{"assistant_provider_var", "OpenAI"},
                                                             {"assistant_model_var", "gpt-4"},
                                                             {"assistant_system_prompt_var", "Be brief."},
                                                             {"assistant_temperature_var", 0.2}}));
  EXPECT_EQ(st().assistant_item->model_name, "gpt-4");
  EXPECT_EQ(st().assistant_item->chat_history[0].content, "Be brief.");
  EXPECT_EQ(st().assistant_settings["temperature"], 0.2);
  EXPECT_GE(position_of("Model changed to OpenAI GPT-4."), 0);
  EXPECT_GE(position_of("System prompt changed."), 0);
  EXPECT_GE(position_of("New settings loaded."), 0);
  EXPECT_TRUE(test::wait_until([&] { return !ui->get_window_by_id("assistant_settings"); }));
  // Settings of the window are not written to the configuration.
  EXPECT_EQ(fixture.app->get_app_setting("assistant_model"), Json("gpt-3.5-turbo-1106"));
  type("Q");
  // The next request carries the window's own temperature and model.
  EXPECT_EQ(server.last_body()["temperature"], 0.2);
  EXPECT_EQ(server.last_body()["model"], "gpt-4");
}

// What the window looks like mid-conversation, for people to look at.
TEST_F(AssistantWindowTest, Screenshot) {
  open_record(test::edit_sample_record());
  window()->segments_to_selection(std::vector<int>{2, 3, 4});
  ASSERT_TRUE(send_transcription_to_assistant(*window(), true));
  type("Which lines talk about something?");
  server.pieces = {"```json\n{\"type\": \"transcription_json\", \"lines\": [[1.0, 2.0, \"Line 2 says something.\", "
                   "\"SPEAKER 1\"]]}\n```"};
  type("[t] Only the first one");
  // Stall mode holds the third answer open after its first piece, so the capture shows an answer
  // still arriving.
  server.mode = FakeChatServer::Mode::Stall;
  server.pieces = {"Lines 2 to 4 all say something; ", "line 3 says it best."};
  ASSERT_TRUE(ui->text_windows().inject_prompt("assistant", "Which says it best?"));
  ASSERT_TRUE(test::wait_until([&] { return position_of("A > Lines 2 to 4 all say something; ") >= 0; }));
  ui::VWindow* w = ui->get_window_by_id("assistant");
  w->resize(760, 620);
  QCoreApplication::processEvents();
  const fs::path folder = fs::path(VANTREL_BINARY_DIR) / "screenshots";
  fs::create_directories(folder);
  EXPECT_TRUE(w->grab().save(QString::fromStdString((folder / "assistant_window.png").string())));
  // The stalled query is stopped and waited for, so teardown does not start while it is still
  // running.
  windows->stop_query();
  ASSERT_TRUE(test::wait_until([&] { return !windows->is_running(); }));
}

}  // namespace
}  // namespace vantrel
