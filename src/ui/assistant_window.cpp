/*
 * Drives the Assistant text window. Commands typed at its prompt are answered directly, and
 * questions go to a chat model on a worker thread, whose reply is streamed into the text just
 * above the prompt line. The state for each window in windows_ holds the assistant object, its
 * settings, the tagged prompt and reply items with their text ranges and chat-history indexes, and
 * any replies parsed into transcription or story results. Streamed pieces and the final result
 * come back to the GUI thread as queued calls, which are dropped once generation_ has moved on;
 * finish_query then records the items and unlocks the window. Context menus, reached through an
 * event filter, add or remove items from the conversation, show parsed results or send them to
 * transcription and story windows, and install_assistant_windows hooks all this into the main menu
 * and transcription windows.
 */
#include "ui/assistant_window.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollArea>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "core/assistant/assistant.h"
#include "core/logger.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "ui/app_items_ui.h"
#include "ui/story_editor.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"
#include "ui/transcription_window.h"
#include "ui/window.h"

namespace vantrel {
namespace {

// start_query finds the user's prompt block by comparing its text with this prefix followed by the
// typed text.
constexpr const char* kPrefix = "U > ";
// Its length sets where the reply cursor starts, and on an error with nothing received the prefix
// itself is replaced by the error text.
constexpr const char* kReplyPrefix = "A > ";
// Set by the constructor and cleared only by the same object's destructor. instance() uses it so
// transcription windows can reach the assistant.
AssistantWindows* g_instance = nullptr;

QString q(const std::string& s) { return QString::fromStdString(s); }

const QStringList kHelp = {
    "Every time you ask something, you may send out the entire conversation and the initial context.",
    "The longer the conversation, the more tokens you are using on each request.",
    "",
    "Use [usage] to keep track of your usage in this Assistant window.",
    "Use [calc] to get the minimum number of tokens you're sending with each request.",
    "Use [price] to see how much the model costs.",
    "",
    "Use [reset] to reset the conversation, while preserving any contexts.",
    "Use [resetall] to reset the conversation and the initial context.",
    "Resetting will reduce the tokens you're sending out.",
    "",
    "Use [context] to see the initial context text that is sent out with each prompt.",
    "",
    "Use [model] to see the model used in this window.",
    "Use [model:MODEL_PROVIDER:MODEL_NAME] to change the model used in this window.",
    "Use [models] to see the available models.",
    "",
    "Use [exit] to exit the Assistant.",
    "",
    "Use [t] or [st] before the prompt, to send a transcription or story focused prompt.",
    "These will make the assistant aware of the transcription and story content and try to influence a relevant "
    "response. Note: when using [t] or [st], the prompt and response will not be saved to the chat history unless "
    "you add it afterwards."};

// Builds the kind, then the seconds since the epoch with a fraction, "_" and a random number from
// 0 to 100000. Two tags made in the same millisecond differ only by that random part.
std::string new_tag(const char* kind) {
  return std::string(kind) + std::to_string(QDateTime::currentMSecsSinceEpoch() / 1000.0) + "_" +
         std::to_string(QRandomGenerator::global()->bounded(100001));
}

QTextCharFormat reply_format() {
  QTextCharFormat f;
  f.setForeground(ui::theme_color("supernormal"));
  return f;
}

QTextCharFormat result_format() {
  QTextCharFormat f;
  f.setForeground(ui::theme_color("blue"));
  return f;
}

// The cursor's anchor is at from and its position at to, so selectionStart and selectionEnd give
// the stretch whichever bound is larger.
QTextCursor selection(QTextDocument* doc, int from, int to) {
  QTextCursor c(doc);
  c.setPosition(from);
  c.setPosition(to, QTextCursor::KeepAnchor);
  return c;
}

// A stretch of text that keeps its bounds when text is written right after it.
QTextCursor range_of(QTextDocument* doc, int from, int to) {
  QTextCursor c = selection(doc, from, to);
  c.setKeepPositionOnInsert(true);
  return c;
}

// The range is half-open: a position equal to selectionEnd is outside it. Null or empty ranges
// contain nothing.
bool contains(const QTextCursor& range, int position) {
  return !range.isNull() && range.hasSelection() && position >= range.selectionStart() &&
         position < range.selectionEnd();
}

// A JSON value written as Python writes it by default: ", " and ": " between
// items, non-ASCII characters escaped.
std::string python_json(const Json& value) {
  // Arrays and objects are written by hand to get the ", " and ": " separators. For example
  // {"a":[1,2]} becomes {"a": [1, 2]}, and keys are dumped with non-ASCII escaped.
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + python_json(value[i]);
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += (first ? "" : ", ") + Json(it.key()).dump(-1, ' ', true) + ": " + python_json(it.value());
      first = false;
    }
    return out + "}";
  }
  // Scalars are dumped with non-ASCII escaped, and invalid UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Reply lines that can become transcript or story lines: [start, end, text, speaker...].
Json usable_lines(const Json& lines) {
  // [1, 2.5, "hi"] becomes [1, 2.5, "hi", ""], because a missing or non-string speaker turns into
  // empty text. ["1", 2, "hi"] is dropped with a warning because its start is not a number.
  Json out = Json::array();
  for (const auto& line : lines) {
    if (!line.is_array() || line.size() < 3 || !line[0].is_number() || !line[1].is_number() || !line[2].is_string()) {
      QLOG_WARNING("Ignoring an assistant line that is not [start, end, text, speaker]: {}", line.dump());
      continue;
    }
    Json l = Json::array({line[0], line[1], line[2], line.size() > 3 && line[3].is_string() ? line[3] : Json("")});
    out.push_back(std::move(l));
  }
  return out;
}

// Rounds to three decimals and prints the result as a JSON number, so 1.23456 shows as 1.235.
QString rounded(double value) { return q(Json(std::round(value * 1000) / 1000).dump()); }

}  // namespace

// run_menu is a member so the way a context menu is shown can be replaced. By default it runs the
// menu modally at the given point.
AssistantWindows::AssistantWindows(toolkit_UI& ui, TranscriptionWindows* transcription_windows)
    : ui_(ui), transcription_windows_(transcription_windows) {
  g_instance = this;
  run_menu = [](QMenu* menu, const QPoint& at) { menu->exec(at); };
}

// Each worker is told to stop and then joined before the state it points into goes away.
AssistantWindows::~AssistantWindows() {
  for (auto& [id, st] : windows_) {
    if (st.stop) *st.stop = true;
    join_worker(st);
  }
  if (g_instance == this) g_instance = nullptr;
}

AssistantWindows* AssistantWindows::instance() { return g_instance; }

AssistantWindowState* AssistantWindows::state(const std::string& id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

bool AssistantWindows::is_running(const std::string& id) const {
  auto it = windows_.find(id);
  return it != windows_.end() && it->second.running;
}

// Blocks until the worker thread ends, and does nothing when there is no thread to join.
void AssistantWindows::join_worker(AssistantWindowState& st) {
  if (st.worker.joinable()) st.worker.join();
}

void AssistantWindows::show(const std::string& id, const QString& text) { ui_.text_windows()._text_window_update(id, text); }

// ---- opening and closing ----

bool AssistantWindows::open_assistant_window(const std::string&, const std::optional<QString>& transcript_text,
                                             const std::optional<SegmentList>& transcription_segments) {
  // The first parameter is ignored, so every call works on the single kWindowId window.
  const std::string id = kWindowId;
  if (!ui_.hub()) {
    QLOG_ERROR("Cannot open the assistant window without the operations hub.");
    return false;
  }
  Vantrel& app = ui_.app();
  // Falls back to the default when the app returns no stored value for the key.
  auto setting = [&app](const char* key, const Json& fallback) {
    auto v = app.get_app_setting(key, fallback);
    return v ? *v : fallback;
  };
  // These settings are read on every open but are stored into the window state only when that
  // state is created below.
  Json settings = {{"system_prompt", setting("assistant_system_prompt", DEFAULT_SYSTEM_MESSAGE)},
                   {"temperature", setting("assistant_temperature", 1)},
                   {"max_length", setting("assistant_max_length", 512)},
                   {"top_p", setting("assistant_top_p", 1)},
                   {"frequency_penalty", setting("assistant_frequency_penalty", 0.0)},
                   {"presence_penalty", setting("assistant_presence_penalty", 0.0)}};

  TextWindowOptions o;
  o.window_id = id;
  o.title = "Assistant";
  o.can_find = true;
  o.user_prompt = true;
  o.prompt_prefix = kPrefix;
  o.prompt_callback = [this, id](const QString& command) { return assistant_query(command, id); };
  o.width_chars = 60;
  o.open_multiple = false;
  o.type = "assistant";
  o.has_menubar = true;
  o.close_action = [this, id] { destroy_assistant_window(id); };
  const bool is_new = ui_.text_windows().open_text_window(o).has_value();
  TextWindowRecord* record = ui_.text_windows().text_window(id);
  if (!record || !record->text_widget) return false;

  // State is created only for a newly opened text window or one without state. Reopening an
  // existing window keeps its assistant, conversation and settings.
  if (is_new || !state(id)) {
    AssistantWindowState& st = windows_[id];
    // Keys reach the text, mouse events its viewport.
    record->text_widget->installEventFilter(this);
    record->text_widget->viewport()->installEventFilter(this);
    std::string provider = setting("assistant_provider", "OpenAI").get<std::string>();
    std::string model = setting("assistant_model", "gpt-3.5-turbo-1106").get<std::string>();
    AssistantOptions options;
    if (settings["system_prompt"].is_string()) options.system_message = settings["system_prompt"].get<std::string>();
    // assistant_handler may give no assistant. The window then shows a notice, and handle_command
    // refuses every command from [help] on.
    st.assistant_item = AssistantUtils::assistant_handler(&app, provider, model, options);
    st.assistant_settings = settings;
    if (st.assistant_item)
      show(id, QString("Using %1 (%2)\nYour requests might be billed by your AI model provider.\n"
                       "Type [help] to see available commands or just ask a question.")
                   .arg(q(st.assistant_item->model_description()), q(provider)));
    else
      show(id, "Cannot run assistant query - no assistant item found.\nPlease set a default model in Preferences.");
  }
  AssistantWindowState& st = windows_[id];
  // Context is not changed while a query runs, because the worker uses the same assistant object.
  // Transcript text is added as context between TRANSCRIPT and END markers, and new segments
  // replace the old ones.
  if (transcript_text || transcription_segments) {
    if (st.running) {
      show(id, "The assistant is still answering. Send the lines again when it is done.");
    } else {
      if (transcript_text && st.assistant_item) {
        st.assistant_item->add_context("TRANSCRIPT\n\n" + transcript_text->toStdString() + "\n\nEND");
        show(id, "Added items as context.");
      }
      if (transcription_segments) st.transcription_segments = transcription_segments;
    }
  }
  QPointer<ui::ConsoleText> area = record->text_widget;
  // The guarded pointer skips the focus call if the text widget has been destroyed by the time the
  // timer fires.
  QTimer::singleShot(110, area, [area] {
    if (area) area->setFocus();
  });
  return true;
}

// The worker is stopped and joined before the state is erased, because the worker holds a raw
// pointer to the assistant that the state owns.
void AssistantWindows::destroy_assistant_window(const std::string& id) {
  if (ui_.get_window_by_id(id + "_settings")) ui_.destroy_window_(id + "_settings");
  if (AssistantWindowState* st = state(id)) {
    if (st->stop) *st->stop = true;
    join_worker(*st);
  }
  windows_.erase(id);
  ui_.text_windows().destroy_text_window(id);
}

// This only raises the flag, which the worker sees through QueryControl::stop. finish_query still
// runs afterwards and unlocks the window.
void AssistantWindows::stop_query(const std::string& id) {
  if (AssistantWindowState* st = state(id); st && st->running && st->stop) *st->stop = true;
}

// ---- commands ----

std::optional<QString> AssistantWindows::assistant_query(const QString& typed, const std::string& id) {
  // Any exception from command handling is logged and shown as a short generic message. While a
  // reply is streaming, every input gets the Escape hint instead.
  try {
    AssistantWindowState* st = state(id);
    if (!st) return std::nullopt;
    if (st->running) return QString("The assistant is still answering. Press Escape to stop it.");
    return handle_command(id, typed);
  } catch (...) {
    QLOG_EXCEPTION("Error while running assistant query.");
    return QString("An error occurred :-(");
  }
}

std::optional<QString> AssistantWindows::handle_command(const std::string& id, const QString& typed) {
  AssistantWindowState& st = windows_.at(id);
  const QString prompt = typed.trimmed();
  const QString lower = prompt.toLower();
  // Commands are matched on the trimmed, lowercased text. [clear], [quit] and [settings] work even
  // without an assistant.
  if (lower == "[clear]") {
    ui_.text_windows()._text_window_update(id, QString(), {.clear = true});
    return std::nullopt;
  }
  if (lower == "[quit]") {
    // Destruction is deferred to the event loop so the window is not torn down while its own
    // prompt callback is still running.
    if (ui_.get_window_by_id(id)) QTimer::singleShot(0, this, [this, id] { destroy_assistant_window(id); });
    return std::nullopt;
  }
  if (lower == "[settings]") {
    open_assistant_window_settings(id);
    return std::nullopt;
  }
  // From here on every command needs an assistant.
  ChatGPT* a = st.assistant_item.get();
  if (!a) return QString("Cannot run assistant query - no assistant item found.\nPlease set a default model in Preferences.");
  const QString using_line = QString("You are using %1 (%2).").arg(q(a->model_description()), q(a->model_provider));
  auto info = a->info();
  const QString pricing =
      info && !info->pricing_info.empty() ? QString("See %1 for more reliable pricing. ").arg(q(info->pricing_info)) : QString();
  auto join = [](const QStringList& lines) { return lines.join("\n"); };

  if (lower == "[help]") {
    QStringList lines = {using_line};
    if (!pricing.isEmpty()) lines << pricing;
    lines << "" << kHelp;
    return join(lines);
  }
  if (lower == "[model]") {
    QStringList lines = {using_line};
    if (!pricing.isEmpty()) lines << pricing;
    lines << "Use [model:MODEL_PROVIDER:MODEL_NAME] to change the model used in this window.";
    return join(lines);
  }
  if (lower == "[models]") {
    QStringList lines = {"Available models:"};
    for (const auto& [provider, models] : LLM_AVAILABLE_MODELS())
      for (const auto& [model, record] : models) lines << q(provider) + " " + q(model);
    return join(lines);
  }
  // The text between "[model:" and the last character is passed on, so "[model:OpenAI:gpt-4]"
  // gives mid(7, 20 - 8) = "OpenAI:gpt-4".
  if (lower.startsWith("[model:") && prompt.endsWith("]")) {
    switch_model(id, prompt.mid(7, prompt.size() - 8));
    return std::nullopt;
  }
  if (lower == "[price]") {
    QStringList lines = {using_line};
    auto price = a->model_price();
    // The price lines appear only when both the sent and received prices are known.
    if (price && price->input && price->output) {
      lines << "According to our info, the model costs:"
            << QString("%1 %2 per 1000 tokens sent.").arg(*price->input).arg(q(price->currency))
            << QString("%1 %2 per 1000 tokens received.").arg(*price->output).arg(q(price->currency)) << ""
            << "This information might not be up to date!";
    } else {
      lines << "We don't have enough pricing information for this model.";
    }
    if (info && !info->pricing_info.empty())
      lines << QString("See %1 for more reliable model pricing info. ").arg(q(info->pricing_info));
    return join(lines);
  }
  if (lower == "[calc]") {
    std::string why;
    // calculate_history_tokens fills why when it cannot count. A reason that mentions a rank table
    // is shown as is; any other failure is reported as an unsupported model.
    auto count = a->calculate_history_tokens(nullptr, std::nullopt, &why);
    QString head;
    if (count)
      head = QString("The context plus conversation uses %1 tokens/request\n\nThis is the minimum amount of tokens you "
                     "send on each request, plus your message, unless you [reset] or [resetall].")
                 .arg(*count);
    else if (why.find("rank table") != std::string::npos)
      head = "Cannot calculate the number of tokens used. " + q(why);
    else
      head = "Cannot calculate the number of tokens used. Model not supported.";
    return head + "\n\n" + usage_report(id);
  }
  if (lower == "[usage]") return usage_report(id);
  // Both commands clear the conversation, drop every item's history index and un-highlight it.
  // [resetall] also empties the context and forgets the transcription segments.
  if (lower == "[reset]" || lower == "[resetall]") {
    a->reset();
    for (auto& [tag, item] : st.items) {
      item.assistant_chat_history_index.reset();
      highlight(id, tag, false);
    }
    if (lower == "[reset]") return QString("Conversation reset, but context preserved.");
    a->add_context(std::string());
    st.transcription_segments.reset();
    return QString("Conversation reset and context removed.");
  }
  if (lower == "[context]") {
    if (!a->context) return QString("No context used for this conversation.");
    QString out;
    if (st.transcription_segments && !st.transcription_segments->empty()) out += "Context contains transcription segments.\n";
    return out + "The context used for this conversation is:\n\n" + q(*a->context);
  }
  // The tag is the text between "[" and the first "]": "[St] summarize" gives tag "St", type
  // story_json and the content "summarize" plus the format instruction. The segments are sent as
  // temporary context and save is false, so nothing is added to the chat history.
  if (lower.startsWith("[t]") || lower.startsWith("[st]")) {
    const int close = prompt.indexOf(']');
    const QString tag = prompt.mid(1, close - 1);
    const std::string type = tag.toLower() == "st" ? "story_json" : "transcription_json";
    if (!st.transcription_segments || st.transcription_segments->empty())
      return QString("No transcription segments found in context.");
    Json lines = Json::array();
    for (const auto& segment : *st.transcription_segments) {
      // Null segments are skipped, and a missing start or end time is sent as 0.
      if (!segment) continue;
      lines.push_back(Json::array({segment->start().value_or(0), segment->end().value_or(0), segment->text(),
                                   segment->get_segment_speaker_name()}));
    }
    const std::string temp_context = python_json(Json{{"type", type}, {"lines", lines}});
    QString content = prompt;
    content.remove(content.indexOf("[" + tag + "]"), tag.size() + 2);
    content = content.trimmed();
    content += QString("\nuse exact same json format or you'll break my code: ") +
               QString("{\"type\": \"%1\", \"lines\": [[start, end, text, speaker], ...], \"groups\": [[start, end, "
                       "title, optional_text], ...]}")
                   .arg(q(type));
    start_query(id, typed, content.toStdString(), temp_context, false, tag.toLower().toStdString());
    return std::nullopt;
  }
  // Every other text is a plain prompt and is kept in the chat history.
  start_query(id, typed, prompt.toStdString(), std::nullopt, true, std::nullopt);
  return std::nullopt;
}

// Only the first two parts of the split are used, so "a:b:c" means provider "a" and model "b". The
// context and chat are copied into the new assistant before it replaces the old one.
void AssistantWindows::switch_model(const std::string& id, const QString& inner) {
  AssistantWindowState& st = windows_.at(id);
  ChatGPT* a = st.assistant_item.get();
  if (!inner.contains(':')) {
    show(id, "Invalid model and provider name.\nUse [model:MODEL_PROVIDER:MODEL_NAME]. For eg.: [model:OpenAI:gpt-4]");
    return;
  }
  const QStringList parts = inner.split(':');
  const std::string provider = parts.value(0).toStdString();
  const std::string model = parts.value(1).toStdString();
  if (provider == a->model_provider && model == a->model_name) {
    show(id, QString("You are already using %1 %2.").arg(q(provider), q(model)));
    return;
  }
  auto next = AssistantUtils::assistant_handler(&ui_.app(), provider, model);
  if (!next) {
    show(id, QString("Invalid model or provider name.\nYou are still using %1 %2.")
                 .arg(q(a->model_provider), q(a->model_description())));
    return;
  }
  ChatGPT::copy_context_and_chat(*a, *next);
  st.assistant_item = std::move(next);
  a = st.assistant_item.get();
  auto info = a->info();
  QStringList lines = {QString("Model changed to %1 %2.").arg(q(a->model_provider), q(a->model_description()))};
  if (info && !info->pricing_info.empty()) lines << QString("See %1 for more reliable pricing.").arg(q(info->pricing_info));
  lines << "Usage for this window has been reset to 0 due to model change.";
  show(id, lines.join("\n"));
}

// The table's first line is its title, so " tokens" is added to every line after it. Example: 2000
// tokens sent at 0.001 and 500 received at 0.002 cost 2000 × 0.001 / 1000 + 500 × 0.002 / 1000 =
// 0.003, printed as 0.003000.
QString AssistantWindows::usage_report(const std::string& id) {
  ChatGPT* a = windows_.at(id).assistant_item.get();
  auto [in, out] = a->tokens_used();
  QStringList table = ui::text_table({{"Sent:", QString::number(in)},
                                      {"Received:", QString::number(out)},
                                      {"Total:", QString::number(in + out)}},
                                     "Approximate token usage in this Assistant window:")
                          .split('\n', Qt::SkipEmptyParts);
  for (int i = 1; i < table.size(); ++i) table[i] += " tokens";
  QString text = table.join("\n");
  const auto* record = find_model(a->model_provider, a->model_name);
  if (record && record->price.input && record->price.output) {
    const double price = in * *record->price.input / 1000 + out * *record->price.output / 1000;
    text += QString("\nTotal price: cca. %1 %2.").arg(price, 0, 'f', 6).arg(q(record->price.currency));
    if (!record->pricing_info.empty())
      text += QString("\nSee %1 for more accurate model pricing info. ").arg(q(record->pricing_info));
  } else {
    QLOG_WARNING("Cannot calculate price for model {} {}. Pricing schema not valid.", a->model_provider, a->model_name);
  }
  return text + "\n\nImportant: this calculation might not be accurate!";
}

// ---- queries ----

void AssistantWindows::start_query(const std::string& id, const QString& typed, const std::string& content,
                                   const std::optional<std::string>& temp_context, bool save,
                                   const std::optional<std::string>& requested_format) {
  AssistantWindowState& st = windows_.at(id);
  TextWindowRecord* record = ui_.text_windows().text_window(id);
  if (!record || !record->text_widget) return;
  ui::ConsoleText* area = record->text_widget;
  QTextDocument* doc = area->document();

  // The prompt line the user entered: the latest block holding it.
  st.prompt_tag = new_tag("p_");
  AssistantHistoryItem prompt_item;
  prompt_item.type = "prompt";
  prompt_item.content = content;
  prompt_item.text_widget_text = typed;
  // The search starts one block above the last one and goes upward. It takes the first block,
  // counting from the bottom, that equals the prefix plus the typed or trimmed text. If none
  // matches, the range stays null and highlight leaves the prompt alone.
  for (QTextBlock b = doc->lastBlock().previous(); b.isValid(); b = b.previous())
    if (b.text() == kPrefix + typed || b.text() == kPrefix + typed.trimmed()) {
      // The range ends one character short of the block length, leaving the block separator out.
      prompt_item.range = range_of(doc, b.position(), b.position() + b.length() - 1);
      break;
    }
  st.items[st.prompt_tag] = std::move(prompt_item);  // listed in the order once it gets a reply

  // The reply goes above the prompt line as it arrives.
  QTextCursor c(doc);
  // The reply opens at the start of the prompt line as "A > " followed by two newlines. With
  // reply_start at 100, the reply cursor is at 104, so streamed text lands between the prefix and
  // the blank line.
  st.reply_start = area->prompt_line_start();
  c.setPosition(st.reply_start);
  c.insertText(QString(kReplyPrefix) + "\n\n", reply_format());
  st.reply_cursor = QTextCursor(doc);
  st.reply_cursor.setPosition(st.reply_start + static_cast<int>(QString(kReplyPrefix).size()));
  ui_.text_windows()._text_window_update(id, QString());

  // The window stays locked and commands are refused until finish_query unlocks it.
  st.running = true;
  ui_.text_windows().set_text_window_locked(id, true);
  // Each query gets a fresh stop flag shared with its worker, so stopping one query never touches
  // a later one.
  st.stop = std::make_shared<std::atomic<bool>>(false);
  // Every queued callback carries this generation, and it is ignored once a newer query has
  // started.
  const int generation = ++generation_;
  ChatGPT* assistant = st.assistant_item.get();
  Json settings = st.assistant_settings;
  auto stop = st.stop;
  // The previous worker is joined first, because assigning to a std::thread that can still be
  // joined ends the program.
  join_worker(st);
  // The worker gets copies of the settings and texts, but only a raw pointer to the assistant.
  // That pointer stays valid because model changes are refused while running, and destruction
  // joins the thread first.
  st.worker = std::thread([this, id, generation, assistant, settings, stop, content, temp_context, save,
                           requested_format, typed] {
    AssistantResponse response;
    std::vector<ChatMessage> sent;
    try {
      QueryControl control;
      control.stop = stop.get();
      // Each streamed piece is queued to the GUI thread, since the document may only be changed
      // there.
      control.on_delta = [this, id, generation](const std::string& piece) {
        QMetaObject::invokeMethod(
            this,
            [this, id, generation, piece] {
              if (generation == generation_) on_delta(id, piece);
            },
            Qt::QueuedConnection);
      };
      std::tie(response, sent) = assistant->send_query(content, settings, temp_context, save, control);
    } catch (...) {
      QLOG_EXCEPTION("Error while running assistant query.");
      response = AssistantResponse{};
      response.error = "An error occurred :-(";
    }
    // This queued call is the worker's last step, which lets finish_query join it without waiting
    // long.
    QMetaObject::invokeMethod(
        this,
        [this, id, generation, response, sent, save, requested_format, content, typed] {
          finish_query(id, generation, response, sent, save, requested_format, content, typed);
        },
        Qt::QueuedConnection);
  });
}

void AssistantWindows::on_delta(const std::string& id, const std::string& piece) {
  AssistantWindowState* st = state(id);
  if (!st || !st->running || st->reply_cursor.isNull()) return;
  st->reply_cursor.insertText(q(piece), reply_format());
  if (TextWindowRecord* record = ui_.text_windows().text_window(id); record && record->text_widget)
    record->text_widget->ensureCursorVisible();
}

void AssistantWindows::finish_query(const std::string& id, int generation, const AssistantResponse& response,
                                    const std::vector<ChatMessage>& sent, bool save,
                                    const std::optional<std::string>& requested_format, const std::string& content,
                                    const QString& typed) {
  AssistantWindowState* stp = state(id);
  // A result from an older query, or for a window that has since closed, is dropped.
  if (!stp || generation != generation_) return;
  AssistantWindowState& st = *stp;
  join_worker(st);
  TextWindowRecord* record = ui_.text_windows().text_window(id);
  try {
    if (!record || !record->text_widget) throw std::runtime_error("the assistant window has no text");
    QTextDocument* doc = record->text_widget->document();
    ChatGPT* a = st.assistant_item.get();
    // A reply counts as successful only when it has a completion and no error.
    const bool ok = response.completion && !response.error;
    const int prefix_size = static_cast<int>(QString(kReplyPrefix).size());
    if (ok) {
      AssistantHistoryItem& prompt = st.items[st.prompt_tag];
      // The prompt's history is every message sent except the last one. Its chat index is taken as
      // one below the newest assistant message, so 5 gives 4.
      prompt.assistant_chat_history.assign(sent.begin(), sent.end() - (sent.empty() ? 0 : 1));
      if (save && a->last_assistant_message_idx()) prompt.assistant_chat_history_index = *a->last_assistant_message_idx() - 1;
      st.order.push_back(st.prompt_tag);
      highlight(id, st.prompt_tag, save);

      bool parsed = false;
      if (requested_format) {
        // A parsed reply has its streamed text after the prefix replaced by a "Received ..."
        // label, and the reply cursor moves to the label's end. An unparsed one gets a notice at
        // reply_start, and reply_start moves past it.
        parsed = assistant_parse_response(*response.completion, id, requested_format);
        if (!parsed) {
          QTextCursor c(doc);
          c.setPosition(st.reply_start);
          c.insertText("The Assistant didn't reply in the requested format.\n", reply_format());
          st.reply_start += static_cast<int>(QString("The Assistant didn't reply in the requested format.\n").size());
        }
      }
      const std::string tag = new_tag("r_");
      AssistantHistoryItem reply;
      reply.type = "response";
      reply.content = *response.completion;
      reply.assistant_chat_history = sent;
      reply.requested_format = requested_format;
      if (save) reply.assistant_chat_history_index = a->last_assistant_message_idx();
      // The reply range runs from reply_start, prefix included, to wherever the reply cursor
      // ended.
      reply.range = range_of(doc, st.reply_start, st.reply_cursor.position());
      st.items[tag] = std::move(reply);
      st.order.push_back(tag);
      highlight(id, tag, save);
    } else {
      // On failure the prompt item is forgotten. Text that already arrived stays with the reason
      // added after it; otherwise the bare prefix is replaced by the reason.
      st.items.erase(st.prompt_tag);
      const QString why = q(response.error.value_or("An error occurred :-("));
      if (response.completion && !response.completion->empty()) {
        // What arrived stays; the reason follows it.
        st.reply_cursor.insertText("\n" + why, reply_format());
      } else {
        QTextCursor c = selection(doc, st.reply_start, st.reply_start + prefix_size);
        c.insertText(why, reply_format());
      }
    }
  } catch (...) {
    QLOG_EXCEPTION("Error while running assistant query.");
  }
  (void)content;
  (void)typed;
  // These steps follow the try block so the window is unlocked even after an exception.
  st.reply_cursor = QTextCursor();
  st.running = false;
  ui_.text_windows().set_text_window_locked(id, false);
  ui_.text_windows()._text_window_update(id, QString());
}

// The reply has to decode to an object whose "type" is transcription_json or story_json and whose
// "lines" is an array. Anything else returns false with a log entry.
bool AssistantWindows::assistant_parse_response(const std::string& reply, const std::string& id,
                                                const std::optional<std::string>& requested_format) {
  AssistantWindowState* st = state(id);
  TextWindowRecord* record = ui_.text_windows().text_window(id);
  if (!st || !record || !record->text_widget) return false;
  auto value = AssistantUtils::parse_response_to_dict(reply);
  if (!value) return false;
  if (!value->is_object()) {
    QLOG_ERROR("Cannot parse assistant response. Response dict is not a dict.");
    return false;
  }
  if (!value->contains("type") || !(*value)["type"].is_string()) {
    QLOG_ERROR("Cannot parse assistant response. No type found in response dict.");
    return false;
  }
  const std::string type = (*value)["type"].get<std::string>();
  if (type != "transcription_json" && type != "story_json") {
    QLOG_ERROR("Cannot parse assistant response. Unknown response type \"{}\".", type);
    return false;
  }
  if (!value->contains("lines") || !(*value)["lines"].is_array()) {
    QLOG_WARNING("Cannot parse assistant response as \"{}\". Lines not found in response dict.", type);
    return false;
  }
  AssistantResult result;
  result.type = type;
  result.raw = reply;
  result.lines = usable_lines((*value)["lines"]);
  result.groups = Json::array();
  if (type == "transcription_json" && value->contains("groups")) {
    // One malformed group discards all groups but keeps the lines. [10, 20, "Intro"] becomes
    // group_name "Intro", empty notes and a single interval from 10 to 20.
    try {
      for (const auto& g : (*value)["groups"]) {
        if (!g.is_array() || g.size() < 3) throw std::invalid_argument("a group is not [start, end, title, text]");
        result.groups.push_back({{"group_name", g.at(2)},
                                 {"group_notes", g.size() > 3 && g[3].is_string() ? g[3] : Json("")},
                                 {"time_intervals", Json::array({{{"start", g.at(0)}, {"end", g.at(1)}}})}});
      }
    } catch (...) {
      QLOG_EXCEPTION("Cannot parse transcript groups.");
      result.groups = Json::array();
    }
  }
  if (st->transcription_segments) result.context_segments = *st->transcription_segments;
  (void)requested_format;

  QTextDocument* doc = record->text_widget->document();
  const int prefix_size = static_cast<int>(QString(kReplyPrefix).size());
  QTextCursor c(doc);
  // During a query the streamed text after the prefix is replaced. Outside one, a new reply block
  // is added above the prompt line.
  if (st->running && !st->reply_cursor.isNull()) {
    c = selection(doc, st->reply_start + prefix_size, st->reply_cursor.position());
  } else {
    // Outside a query: a reply of its own above the prompt line.
    st->reply_start = record->text_widget->prompt_line_start();
    c.setPosition(st->reply_start);
    c.insertText(QString(kReplyPrefix) + "\n\n", reply_format());
    c.setPosition(st->reply_start + prefix_size);
    st->reply_cursor = c;
  }
  const int at = c.selectionStart();
  c.insertText(type == "transcription_json" ? "Received Transcription" : "Received Story", result_format());
  st->reply_cursor.setPosition(c.position());
  result.range = range_of(doc, at, c.position());
  // Result tags combine the current seconds with the label's document position.
  const std::string tag = "assistant_response_" + std::to_string(QDateTime::currentMSecsSinceEpoch() / 1000.0) + "_" +
                          std::to_string(at);
  st->results[tag] = std::move(result);
  return true;
}

// ---- conversation ----

void AssistantWindows::highlight(const std::string& id, const std::string& tag, bool in_conversation) {
  AssistantWindowState* st = state(id);
  TextWindowRecord* record = ui_.text_windows().text_window(id);
  if (!st || !record || !record->text_widget) return;
  auto it = st->items.find(tag);
  if (it == st->items.end() || it->second.range.isNull() || !it->second.range.hasSelection()) return;
  QTextCharFormat f;
  f.setBackground(in_conversation ? ui::theme_color("darker") : ui::theme_color("black"));
  QTextCursor c = it->second.range;
  c.mergeCharFormat(f);
}

// Walks the display order and finds the chat indexes of the nearest conversation items before and
// after tag. Example: order p1(1), r1(2), p2(none), r2(3) gives position 3 for p2. With nothing
// before, the first index after is used; with neither, the end of the history.
std::optional<std::size_t> AssistantWindows::insert_position(const std::string& id, const std::string& tag) {
  AssistantWindowState& st = windows_.at(id);
  std::optional<std::size_t> before, after;
  bool reached = false;
  for (const auto& t : st.order) {
    if (t == tag) {
      reached = true;
      continue;
    }
    const auto& index = st.items.at(t).assistant_chat_history_index;
    if (!index) continue;
    if (!reached) {
      before = index;
    } else {
      after = index;
      break;
    }
  }
  ChatGPT* a = st.assistant_item.get();
  std::size_t position = before ? *before + 1 : after ? *after : a->chat_history.size();
  // Never above the system message and the context.
  const std::size_t lowest = a->context_idx ? *a->context_idx + 1 : 1;
  // The position is kept between just past the context (or just past the first message when there
  // is no context) and the end of the history.
  return std::clamp(std::max(position, lowest), lowest, a->chat_history.size());
}

// Refused while a query runs, or when the item is already in the conversation. The item is
// inserted as a user or assistant message, and every other index at or past the insert point moves
// up by one.
void AssistantWindows::add_to_conversation(const std::string& id, const std::string& tag) {
  AssistantWindowState* st = state(id);
  if (!st || st->running || !st->assistant_item) return;
  auto it = st->items.find(tag);
  if (it == st->items.end() || it->second.assistant_chat_history_index) return;
  const std::size_t position = *insert_position(id, tag);
  auto& history = st->assistant_item->chat_history;
  history.insert(history.begin() + static_cast<std::ptrdiff_t>(position),
                 ChatMessage{it->second.type == "prompt" ? "user" : "assistant", it->second.content});
  for (auto& [other_tag, item] : st->items)
    if (other_tag != tag && item.assistant_chat_history_index && *item.assistant_chat_history_index >= position)
      ++*item.assistant_chat_history_index;
  it->second.assistant_chat_history_index = position;
  highlight(id, tag, true);
}

// The message is erased only if its index is still inside the history. Every index after it then
// moves down by one.
void AssistantWindows::remove_from_conversation(const std::string& id, const std::string& tag) {
  AssistantWindowState* st = state(id);
  if (!st || st->running || !st->assistant_item) return;
  auto it = st->items.find(tag);
  if (it == st->items.end() || !it->second.assistant_chat_history_index) return;
  const std::size_t index = *it->second.assistant_chat_history_index;
  auto& history = st->assistant_item->chat_history;
  if (index < history.size()) history.erase(history.begin() + static_cast<std::ptrdiff_t>(index));
  it->second.assistant_chat_history_index.reset();
  for (auto& [other_tag, item] : st->items)
    if (item.assistant_chat_history_index && *item.assistant_chat_history_index > index)
      --*item.assistant_chat_history_index;
  highlight(id, tag, false);
}

// ---- menus ----

std::string AssistantWindows::tag_at(const std::string& id, int position, bool results) const {
  auto it = windows_.find(id);
  if (it == windows_.end()) return {};
  if (results) {
    for (const auto& [tag, result] : it->second.results)
      if (contains(result.range, position)) return tag;
    return {};
  }
  for (const auto& [tag, item] : it->second.items)
    if (contains(item.range, position)) return tag;
  return {};
}

// The details text shown before is removed first. New text goes on its own line right after the
// result's label, so an empty text only hides the details.
void AssistantWindows::show_details(const std::string& id, const std::string& result_tag, const QString& text) {
  AssistantWindowState* st = state(id);
  TextWindowRecord* record = ui_.text_windows().text_window(id);
  if (!st || !record || !record->text_widget) return;
  auto it = st->results.find(result_tag);
  if (it == st->results.end()) return;
  AssistantResult& result = it->second;
  if (!result.details.isNull() && result.details.hasSelection()) result.details.removeSelectedText();
  result.details = QTextCursor();
  if (text.isEmpty()) return;
  QTextDocument* doc = record->text_widget->document();
  QTextCursor c(doc);
  c.setPosition(result.range.selectionEnd());
  const int from = c.position();
  c.insertText("\n" + text.trimmed(), reply_format());
  result.details = range_of(doc, from, c.position());
}

// A new menu is built for each request and deletes itself when closed. Result actions come first,
// then stop and the selection actions, then the conversation actions for the item under the
// position.
QMenu* AssistantWindows::context_menu(const std::string& id, int position) {
  AssistantWindowState* st = state(id);
  TextWindowRecord* record = ui_.text_windows().text_window(id);
  if (!st || !record || !record->text_widget) return nullptr;
  ui::ConsoleText* area = record->text_widget;
  auto* menu = new QMenu(area);
  menu->setAttribute(Qt::WA_DeleteOnClose);

  const std::string result_tag = tag_at(id, position, true);
  if (!result_tag.empty()) {
    const AssistantResult& result = st->results.at(result_tag);
    if (result.type == "transcription_json") {
      QMenu* sub = menu->addMenu("Add to Transcription");
      sub->addAction("New Transcription...", menu,
                     [this, id, result_tag] { add_result_to_transcription(id, result_tag, std::nullopt); });
      sub->addSeparator();
      for (const auto& window_id : ui_.get_all_windows_of_type("transcription")) {
        ui::VWindow* w = ui_.get_window_by_id(window_id);
        sub->addAction(w ? w->windowTitle() : q(window_id), menu,
                       [this, id, result_tag, window_id] { add_result_to_transcription(id, result_tag, window_id); });
      }
    } else {
      QMenu* sub = menu->addMenu("Add to Story");
      sub->addAction("New Story...", menu, [this, id, result_tag] { add_result_to_story(id, result_tag, std::nullopt); });
      if (ui_.story_edit) {
        auto ids = ui_.story_edit->window_ids();
        if (!ids.empty()) sub->addSeparator();
        for (const auto& story_id : ids) {
          StoryEditorState* s = ui_.story_edit->state(story_id);
          sub->addAction(s ? s->title : q(story_id), menu,
                         [this, id, result_tag, story_id] { add_result_to_story(id, result_tag, story_id); });
        }
      }
    }
    menu->addAction("Show text response", menu, [this, id, result_tag] {
      AssistantWindowState* s = state(id);
      if (!s || !s->results.count(result_tag)) return;
      QString text;
      for (const auto& line : s->results.at(result_tag).lines)
        text += QString("%1 - %2:\n%3\n\n")
                    .arg(rounded(line[0].get<double>()), rounded(line[1].get<double>()),
                         q(line[2].get<std::string>()).trimmed());
      show_details(id, result_tag, text);
    });
    menu->addAction("Show raw response", menu, [this, id, result_tag] {
      AssistantWindowState* s = state(id);
      if (s && s->results.count(result_tag)) show_details(id, result_tag, q(s->results.at(result_tag).raw));
    });
    if (!result.details.isNull() && result.details.hasSelection())
      menu->addAction("Hide response", menu, [this, id, result_tag] { show_details(id, result_tag, QString()); });
    menu->addSeparator();
  }

  if (st->running) {
    menu->addAction("Stop the answer\tEscape", menu, [this, id] { stop_query(id); });
    menu->addSeparator();
  }
  QPointer<ui::ConsoleText> guarded(area);
  if (area->textCursor().hasSelection()) {
    menu->addAction("Copy", menu, [guarded] {
      if (guarded) guarded->copy();
    });
    menu->addAction("Deselect", menu, [guarded] {
      if (!guarded) return;
      QTextCursor c = guarded->textCursor();
      c.clearSelection();
      guarded->setTextCursor(c);
    });
  } else {
    menu->addAction("Select All", menu, [guarded] {
      if (guarded) guarded->selectAll();
    });
  }
  const std::string tag = tag_at(id, position, false);
  if (!tag.empty()) {
    const AssistantHistoryItem& item = st->items.at(tag);
    menu->addSeparator();
    QAction* action =
        item.assistant_chat_history_index
            ? menu->addAction("Remove from conversation", menu, [this, id, tag] { remove_from_conversation(id, tag); })
            : menu->addAction("Add to conversation", menu, [this, id, tag] { add_to_conversation(id, tag); });
    // The conversation action is disabled while a query runs; add and remove refuse then as well.
    action->setEnabled(!st->running);
    if (item.type == "prompt") {
      const QString typed = item.text_widget_text;
      menu->addAction("Reuse prompt", menu, [this, id, typed] { ui_.text_windows().inject_prompt(id, typed, false, false); });
      // Copies the history as it was before this prompt, followed by the prompt itself as the user
      // message.
      menu->addAction("Copy prompt and conversation", menu, [this, id, tag] {
        AssistantWindowState* s = state(id);
        if (!s || !s->items.count(tag)) return;
        const AssistantHistoryItem& i = s->items.at(tag);
        QStringList parts;
        for (const auto& m : i.assistant_chat_history) parts << q(m.role) + ":\n" + q(m.content);
        parts << "user:\n" + q(i.content);
        ui_.copy_to_clipboard(parts.join("\n\n"));
      });
    }
  }
  return menu;
}

// Works out which assistant window owns the watched widget. Escape stops that window's running
// query, and context-menu events open this file's menu instead of the default one.
bool AssistantWindows::eventFilter(QObject* watched, QEvent* event) {
  ui::ConsoleText* area = nullptr;
  std::string id;
  for (const auto& [window_id, st] : windows_)
    if (TextWindowRecord* r = ui_.text_windows().text_window(window_id);
        r && r->text_widget && (watched == r->text_widget || watched == r->text_widget->viewport())) {
      area = r->text_widget;
      id = window_id;
    }
  if (!area) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && is_running(id)) {
    stop_query(id);
    return true;
  }
  if (event->type() == QEvent::ContextMenu) {
    auto* e = static_cast<QContextMenuEvent*>(event);
    // cursorForPosition works in viewport coordinates, so events delivered to the text widget
    // itself are mapped to the viewport first.
    const QPoint at = watched == area ? area->viewport()->mapFrom(area, e->pos()) : e->pos();
    const int position = area->cursorForPosition(at).position();
    if (QMenu* menu = context_menu(id, position)) {
      run_menu(menu, e->globalPos());
      // Closing after run_menu returns triggers the menu's delete-on-close.
      menu->close();
    }
    return true;
  }
  return QObject::eventFilter(watched, event);
}

// ---- results into documents ----

void AssistantWindows::add_result_to_transcription(const std::string& id, const std::string& result_tag,
                                                   const std::optional<std::string>& transcription_window_id) {
  // With a target id, that window's transcription file is reopened with the result's lines and
  // groups, and nothing happens if the window or its transcription is missing. Without one, a new
  // transcription window opens, with the first context segment's transcription as its source when
  // there is one.
  AssistantWindowState* st = state(id);
  if (!st || !st->results.count(result_tag) || !transcription_windows_) return;
  const AssistantResult& result = st->results.at(result_tag);
  if (transcription_window_id) {
    TranscriptionWindow* window = transcription_windows_->find(*transcription_window_id);
    auto transcription = window ? window->get_window_transcription() : nullptr;
    if (!transcription) return;
    TranscriptionWindowOptions options;
    options.new_segments = result.lines;
    if (!result.groups.empty()) options.new_groups = result.groups;
    transcription_windows_->open(transcription->transcription_file_path(), options);
    return;
  }
  NewTranscriptionOptions options;
  options.segments = result.lines;
  if (!result.groups.empty()) options.groups = result.groups;
  if (!result.context_segments.empty() && result.context_segments.front())
    options.source_transcription = result.context_segments.front()->owner();
  transcription_windows_->open_new_transcription_window(options);
}

void AssistantWindows::add_result_to_story(const std::string& id, const std::string& result_tag,
                                           const std::optional<std::string>& story_window_id) {
  AssistantWindowState* st = state(id);
  if (!st || !st->results.count(result_tag) || !ui_.story_edit) return;
  const AssistantResult& result = st->results.at(result_tag);
  std::shared_ptr<Transcription> source;
  if (!result.context_segments.empty() && result.context_segments.front())
    source = result.context_segments.front()->owner();
  // Each result line becomes a transcription_segment with its start and end as source times. File
  // path, media, fps and start timecode are added only when the context segments belong to a
  // transcription.
  std::vector<Json> lines;
  for (const auto& l : result.lines) {
    Json line = {{"text", q(l[2].get<std::string>()).trimmed().toStdString()},
                 {"type", "transcription_segment"},
                 {"source_start", l[0]},
                 {"source_end", l[1]}};
    if (source) {
      line["transcription_file_path"] = source->transcription_file_path();
      if (auto media = source->audio_file_path()) line["source_file_path"] = *media;
      if (auto fps = source->timeline_fps()) line["source_fps"] = *fps;
      if (auto tc = source->timeline_start_tc()) line["source_start_tc"] = *tc;
    }
    lines.push_back(std::move(line));
  }
  if (story_window_id)
    ui_.story_edit->add_to_story(*story_window_id, lines);
  else
    ui_.story_edit->add_to_new_story(lines);
}

// ---- settings dialog ----

bool AssistantWindows::open_assistant_window_settings(const std::string& id) {
  AssistantWindowState* st = state(id);
  if (!st || !ui_.get_window_by_id(id)) {
    QLOG_ERROR("Cannot open assistant settings. The \"{}\" assistant window does not exist.", id);
    return false;
  }
  const std::string dialog_id = id + "_settings";
  WindowOptions wo;
  wo.window_id = dialog_id;
  wo.title = "Current Assistant Settings";
  wo.resizable = std::pair<bool, bool>{false, true};
  wo.type = "assistant_window_settings";
  auto opened = ui_.create_or_open_window(wo);
  // Without a newly created window the form is not built again, and the call still reports true.
  if (!opened) return true;
  ui::VWindow* w = ui_.get_window_by_id(dialog_id);
  int height = 700;
  // The height starts at 700 but is capped at the primary screen's available height.
  if (QScreen* screen = QGuiApplication::primaryScreen()) height = std::min(height, screen->availableGeometry().height());
  w->setMinimumSize(500, height);
  w->setMaximumWidth(600);
  auto* layout = new QVBoxLayout(w);
  auto* scroll = new QScrollArea(w);
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget(scroll);
  new QVBoxLayout(inner);
  scroll->setWidget(inner);
  layout->addWidget(scroll, 1);

  Json presets = Json::object();
  for (const char* key : {"temperature", "max_length", "top_p", "frequency_penalty", "presence_penalty"})
    if (st->assistant_settings.contains(key)) presets[std::string("assistant_") + key + "_var"] = st->assistant_settings[key];
  if (st->assistant_item) {
    presets["assistant_provider_var"] = st->assistant_item->model_provider;
    presets["assistant_model_var"] = st->assistant_item->model_name;
  }
  if (st->assistant_settings.contains("system_prompt"))
    presets["assistant_system_prompt_var"] = st->assistant_settings["system_prompt"];
  AppItemsUI* items = AppItemsUI::of(ui_);
  std::unique_ptr<AppItemsUI> own;
  if (!items) {
    own = std::make_unique<AppItemsUI>(&ui_);
    items = own.get();
  }
  // The variables live in a shared_ptr so the Save handler can read the form's controls after this
  // function returns.
  auto vars = std::make_shared<FormVars>(items->add_assistant_prefs(inner, true, presets));
  static_cast<QVBoxLayout*>(inner->layout())->addStretch(1);

  auto* buttons = new QHBoxLayout();
  auto* save = new QPushButton("Save", w);
  auto* cancel = new QPushButton("Cancel", w);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  QObject::connect(save, &QPushButton::clicked, w, [this, id, vars] { save_assistant_settings(id, form_values(*vars)); });
  QObject::connect(cancel, &QPushButton::clicked, w, [this, dialog_id] { ui_.destroy_window_(dialog_id); });
  w->show();
  return true;
}

// Refused while a query runs. The model is changed only when both names are non-empty and differ,
// and an invalid pair stops the call before anything else is applied. Numbers are copied only when
// they are numbers, so an emptied field, which stays text, leaves that setting as it was.
bool AssistantWindows::save_assistant_settings(const std::string& id, const Json& vars) {
  AssistantWindowState* st = state(id);
  if (!st) {
    QLOG_ERROR("Cannot open assistant settings. The \"{}\" assistant window does not exist.", id);
    return false;
  }
  if (st->running) {
    show(id, "The assistant is still answering. Change the settings when it is done.");
    return false;
  }
  auto text = [&vars](const char* key) -> std::optional<std::string> {
    auto it = vars.find(key);
    if (it == vars.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto provider = text("assistant_provider_var");
  auto model = text("assistant_model_var");
  ChatGPT* a = st->assistant_item.get();
  if (provider && model && (!a || *provider != a->model_provider || *model != a->model_name)) {
    auto next = AssistantUtils::assistant_handler(&ui_.app(), provider, model);
    if (!next) {
      QLOG_ERROR("Cannot change assistant model. The model provider or model name is invalid.");
      return false;
    }
    if (a) ChatGPT::copy_context_and_chat(*a, *next);
    st->assistant_item = std::move(next);
    a = st->assistant_item.get();
    auto info = a->info();
    QStringList lines = {QString("Model changed to %1 %2.").arg(q(a->model_provider), q(a->model_description()))};
    if (info && !info->pricing_info.empty()) lines << QString("See %1 for more reliable pricing.").arg(q(info->pricing_info));
    lines << "Usage for this window has been reset to 0 due to model change.";
    show(id, lines.join("\n"));
  }
  // The system prompt is recorded only when the assistant accepts it through set_system.
  if (auto system = text("assistant_system_prompt_var"); system && a && a->set_system(system)) {
    show(id, "System prompt changed.");
    st->assistant_settings["system_prompt"] = *system;
  }
  for (const char* key : {"temperature", "max_length", "top_p", "frequency_penalty", "presence_penalty"}) {
    auto it = vars.find(std::string("assistant_") + key + "_var");
    if (it != vars.end() && it->is_number()) st->assistant_settings[key] = *it;
  }
  show(id, "New settings loaded.");
  const std::string dialog_id = id + "_settings";
  // The dialog is closed after 100 ms, and it is checked again in case it has already gone.
  if (ui_.get_window_by_id(dialog_id))
    QTimer::singleShot(100, this, [this, dialog_id] {
      if (ui_.get_window_by_id(dialog_id)) ui_.destroy_window_(dialog_id);
    });
  return true;
}

// ---- from transcription windows ----

bool send_transcription_to_assistant(TranscriptionWindow& window, bool with_timecodes) {
  AssistantWindows* windows = AssistantWindows::instance();
  if (!windows) return false;
  BlockOptions options;
  options.split_by = "line";
  options.with_timecodes = with_timecodes;
  options.time_column = with_timecodes;
  TextBlocks blocks = window.commands().get_segments_or_selection(options);
  const QString text = QString::fromStdString(blocks.full_text).trimmed();
  return windows->open_assistant_window(AssistantWindows::kWindowId, text, blocks.segments);
}

// Both hooks check guarded pointers, so the menu action does nothing once the windows object is
// gone. Its destroyed signal removes both hooks, and that handler holds ui by reference.
std::unique_ptr<AssistantWindows> install_assistant_windows(toolkit_UI& ui, TranscriptionWindows* transcription_windows) {
  auto windows = std::make_unique<AssistantWindows>(ui, transcription_windows);
  QPointer<AssistantWindows> guarded(windows.get());
  ui.extra_main_actions["Assistant"] = [guarded] {
    if (guarded) guarded->open_assistant_window();
  };
  // Transcription windows reach the assistant through their registry, which knows nothing of it.
  QPointer<TranscriptionWindows> transcriptions = transcription_windows;
  if (transcriptions)
    transcriptions->send_to_assistant = [](TranscriptionWindow& window, bool with_timecodes) {
      send_transcription_to_assistant(window, with_timecodes);
    };
  QObject::connect(windows.get(), &QObject::destroyed, [&ui, transcriptions] {
    ui.extra_main_actions.erase("Assistant");
    if (transcriptions) transcriptions->send_to_assistant = nullptr;
  });
  return windows;
}

}  // namespace vantrel
