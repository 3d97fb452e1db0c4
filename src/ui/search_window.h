#pragma once
// The search window: a prompt text window over a file set in which the
// editor types queries and gets ranked, clickable results.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/search/video_search_hook.h"

class QMenu;
class QPoint;

namespace vantrel {

class toolkit_UI;
namespace search {
class TextSearch;
class ToolkitSearch;
struct SearchResult;
}  // namespace search

class SearchWindows : public QObject {
  Q_OBJECT
 public:
  SearchWindows(toolkit_UI& ui, std::shared_ptr<search::ToolkitSearch> engine);
  ~SearchWindows() override;

  // The one attached to the interface, if any.
  static SearchWindows* of(toolkit_UI& ui);

  // Opens (or focuses) the window for the files: given, those of a
  // transcription window, or asked for. The window id; absent when nothing
  // was opened.
  std::optional<std::string> open_advanced_search_window(const std::string& transcription_window_id = {},
                                                         const std::vector<std::string>& search_file_paths = {},
                                                         bool select_dir = false);
  // Files (or one folder) to search; absent when canceled.
  std::optional<std::vector<std::string>> advanced_search_ask_for_paths(
      const std::vector<std::string>& search_file_paths, const std::string& transcription_window_id,
      bool select_dir);
  // The prompt callback of a search window.
  std::optional<QString> advanced_search(const std::string& window_id, const QString& prompt);
  void advanced_search_text(const std::string& window_id, const QString& prompt, bool clear);
  // Frame results, appended below whatever the window shows unless `clear`.
  void advanced_search_video(const std::string& window_id, const QString& prompt, bool clear);
  void button_search_list_files(const std::string& window_id);
  void button_search_change_model(const std::string& window_id);
  // Transcript lines (0-based segment indexes) of a result into a story.
  std::optional<std::string> button_add_text_result_to_new_story(const std::vector<int>& segment_indexes,
                                                                 const std::string& transcription_file_path);
  bool button_add_text_result_to_story(const std::string& story_window_id, const std::vector<int>& segment_indexes,
                                       const std::string& transcription_file_path);
  void destroy_advanced_search_window(const std::string& window_id);

  bool is_window_processing(const std::string& window_id) const;
  void add_window_processing(const std::string& window_id, const std::string& item);
  void remove_window_processing(const std::string& window_id, const std::string& item);

  std::shared_ptr<search::TextSearch> text_search_item(const std::string& window_id) const;
  std::vector<search::SearchResult> results(const std::string& window_id) const;
  std::vector<search::VideoFrameResult> video_results(const std::string& window_id) const;
  // The transcriptions of the window whose videos are indexed.
  std::vector<std::string> video_files(const std::string& window_id) const;
  // Acts as a click on the window's n-th shown result.
  void click_result(const std::string& window_id, std::size_t n, bool add_all_lines = false);
  // Acts as a click on the n-th shown frame: its time in the linked transcription.
  void click_video_result(const std::string& window_id, std::size_t n);
  // Fills a result's context menu (Copy / Select All, Add to Story).
  void fill_result_menu(QMenu* menu, const std::string& window_id, std::size_t n);

  // Waits for the preparation threads started so far (tests).
  void join_preparation();

  // Questions the window asks; tests answer them.
  std::function<std::optional<QString>(const QString& title, const QString& label, const QString& value)> ask_text;
  std::function<void(QMenu*, const QPoint&)> run_menu;
  // Text sets larger than this without a cache are indexed through the queue.
  std::uintmax_t queue_size_limit = 300'000;
  // Frame results; without it the windows search text only.
  search::VideoSearchHook video_search;

 private:
  struct WindowState;
  void prepare_text(const std::string& window_id, std::shared_ptr<search::TextSearch> item, QString title_extension);
  void prepare_video(const std::string& window_id, search::VideoSearchHook hook, std::vector<std::string> files);
  void set_search_switch(const std::string& window_id, bool video, bool on);
  void on_gui(std::function<void()> f);
  void set_status(const std::string& window_id, const QString& text);
  void window_ready(const std::string& window_id);
  void watch_queue_item(const std::string& window_id, const std::string& queue_id,
                        const std::shared_ptr<search::TextSearch>& item);
  void show_results(const std::string& window_id, const std::vector<search::SearchResult>& results,
                    std::size_t top_k, const QString& prompt, bool clear);
  void install_pointer_handling(const std::string& window_id);
  void add_to_story_menu(QMenu* menu, const search::SearchResult& result);
  WindowState* state(const std::string& window_id);
  const WindowState* state(const std::string& window_id) const;

  toolkit_UI& ui_;
  std::shared_ptr<search::ToolkitSearch> engine_;
  std::map<std::string, std::unique_ptr<WindowState>> windows_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

// Builds the search windows for the interface and wires its entry points
// (main window button); menus reach them through SearchWindows::of.
std::unique_ptr<SearchWindows> install_search_windows(toolkit_UI& ui, std::shared_ptr<search::ToolkitSearch> engine);

}  // namespace vantrel
