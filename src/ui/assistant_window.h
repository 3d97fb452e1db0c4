#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextCursor>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/assistant/assistant.h"
#include "core/json.h"
#include "core/toolkit_ops/transcription_segment.h"

class QMenu;
class QPoint;

namespace vantrel {

class toolkit_UI;
class TranscriptionWindows;
class TranscriptionWindow;

// One prompt or reply shown in the assistant window, with its place in the
// assistant's conversation (absent when it is not part of it).
struct AssistantHistoryItem {
  std::string type;  // "prompt" or "response"
  std::string content;
  std::vector<ChatMessage> assistant_chat_history;
  QString text_widget_text;
  std::optional<std::size_t> assistant_chat_history_index;
  std::optional<std::string> requested_format;  // "t" or "st"
  QTextCursor range;  // where it is shown; follows edits of the text
};

// A reply turned into a transcription or a story.
struct AssistantResult {
  std::string type;  // "transcription_json" or "story_json"
  Json lines;
  Json groups;
  std::string raw;
  SegmentList context_segments;  // the lines the request was about
  QTextCursor range;
  QTextCursor details;
};

struct AssistantWindowState {
  std::unique_ptr<ChatGPT> assistant_item;
  Json assistant_settings = Json::object();
  std::optional<SegmentList> transcription_segments;
  std::vector<std::string> order;
  std::map<std::string, AssistantHistoryItem> items;
  std::map<std::string, AssistantResult> results;
  // The running query: its worker, stop flag and where its reply goes.
  std::thread worker;
  std::shared_ptr<std::atomic<bool>> stop;
  bool running = false;
  QTextCursor reply_cursor;
  int reply_start = 0;
  std::string prompt_tag;
};

// The assistant window ("assistant"): a console in which the editor chats
// with the assistant over transcript lines sent from transcription windows.
class AssistantWindows : public QObject {
  Q_OBJECT
 public:
  AssistantWindows(toolkit_UI& ui, TranscriptionWindows* transcription_windows = nullptr);
  ~AssistantWindows() override;

  static inline const std::string kWindowId = "assistant";
  // The one serving the running interface (menus and transcription windows use it).
  static AssistantWindows* instance();

  bool open_assistant_window(const std::string& assistant_window_id = kWindowId,
                             const std::optional<QString>& transcript_text = std::nullopt,
                             const std::optional<SegmentList>& transcription_segments = std::nullopt);
  bool open_assistant_window_settings(const std::string& assistant_window_id = kWindowId);
  bool save_assistant_settings(const std::string& assistant_window_id, const Json& input_variables);
  // The prompt callback: commands answer at once; queries run on a worker.
  std::optional<QString> assistant_query(const QString& prompt, const std::string& assistant_window_id = kWindowId);
  bool assistant_parse_response(const std::string& assistant_response, const std::string& assistant_window_id,
                                const std::optional<std::string>& requested_format = std::nullopt);
  void destroy_assistant_window(const std::string& assistant_window_id = kWindowId);
  // Stops the running query (Escape does the same); what arrived stays.
  void stop_query(const std::string& assistant_window_id = kWindowId);

  AssistantWindowState* state(const std::string& assistant_window_id = kWindowId);
  bool is_running(const std::string& assistant_window_id = kWindowId) const;

  // The right-click menu at a text position (a result's own or the general one).
  QMenu* context_menu(const std::string& assistant_window_id, int position);
  void add_to_conversation(const std::string& assistant_window_id, const std::string& tag);
  void remove_from_conversation(const std::string& assistant_window_id, const std::string& tag);

  // Shows the menu; tests replace it.
  std::function<void(QMenu*, const QPoint&)> run_menu;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show(const std::string& id, const QString& text);
  std::optional<QString> handle_command(const std::string& id, const QString& prompt);
  void switch_model(const std::string& id, const QString& inner);
  QString usage_report(const std::string& id);
  void start_query(const std::string& id, const QString& typed, const std::string& content,
                   const std::optional<std::string>& temp_context, bool save,
                   const std::optional<std::string>& requested_format);
  void on_delta(const std::string& id, const std::string& piece);
  void finish_query(const std::string& id, int generation, const AssistantResponse& response,
                    const std::vector<ChatMessage>& sent, bool save, const std::optional<std::string>& requested_format,
                    const std::string& content, const QString& typed);
  void highlight(const std::string& id, const std::string& tag, bool in_conversation);
  std::optional<std::size_t> insert_position(const std::string& id, const std::string& tag);
  std::string tag_at(const std::string& id, int position, bool results) const;
  void show_details(const std::string& id, const std::string& result_tag, const QString& text);
  void add_result_to_transcription(const std::string& id, const std::string& result_tag,
                                   const std::optional<std::string>& transcription_window_id);
  void add_result_to_story(const std::string& id, const std::string& result_tag,
                           const std::optional<std::string>& story_window_id);
  void join_worker(AssistantWindowState& st);

  toolkit_UI& ui_;
  TranscriptionWindows* transcription_windows_;
  std::map<std::string, AssistantWindowState> windows_;
  int generation_ = 0;
};

// "Send to Assistant" (and "with TC") from a transcription window: the
// selection, or the active line, with or without a time column.
bool send_transcription_to_assistant(TranscriptionWindow& window, bool with_timecodes);

// Wires the main window's "Assistant" button and the transcription windows' commands.
std::unique_ptr<AssistantWindows> install_assistant_windows(toolkit_UI& ui, TranscriptionWindows* transcription_windows);

}  // namespace vantrel
