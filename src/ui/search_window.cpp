/*
 * Runs the advanced search windows. It asks which transcription or text files to search, opens a
 * text window with a prompt, prepares the files on worker threads, and answers typed queries with
 * text and video-frame results that can be clicked. Each window's state lives in a WindowState
 * keyed by window id. A window accepts queries only when its set of running preparation steps is
 * empty, and each step removes itself through remove_window_processing. Worker threads post their
 * interface work back through on_gui, and a shared closing flag lets them stop early when this
 * object is destroyed.
 */
#include "ui/search_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "core/hashing.h"
#include "core/logger.h"
#include "core/text_utils.h"
#include "core/search/index_text.h"
#include "core/search/text_search.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"
#include "ui/story_editor.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"
#include "ui/transcription_window.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The document of an open transcription window, or null.
std::shared_ptr<Transcription> transcription_of(toolkit_UI& ui, const std::string& transcription_window_id) {
  // Both the registry and the window may be absent; either one gives a null document.
  TranscriptionWindow* window =
      ui.transcription_windows ? ui.transcription_windows->find(transcription_window_id) : nullptr;
  return window ? window->get_window_transcription() : nullptr;
}

const QString kHelpLine = "Type [help] to see all available commands.\n\n";
const QString kReadyPrefix = "SEARCH > ";
const QString kBusyPrefix = " > ";
// A line of 38 dashes closes each block of results.
const QString kSeparator = QString(38, '-') + "\n\n";
// Link targets in the result text: the number after the scheme indexes WindowState::results or
// WindowState::video_results.
const char* const kResultScheme = "vantrel-result:";
const char* const kFrameScheme = "vantrel-frame:";
// Frame images are shown no larger than this.
constexpr int kThumbWidth = 500;
constexpr int kThumbHeight = 300;

// One SearchWindows per interface object, so that of() can find it. The constructor registers it
// and the destructor unregisters it.
std::map<toolkit_UI*, SearchWindows*>& attached() {
  static std::map<toolkit_UI*, SearchWindows*> map;
  return map;
}

// A text window update: new prefix, clearing, scroll position.
TextWindowUpdate update(std::optional<QString> prefix, bool clear, std::optional<int> scroll_to = std::nullopt) {
  TextWindowUpdate u;
  u.prompt_prefix = std::move(prefix);
  u.clear = clear;
  u.scroll_to = scroll_to;
  return u;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

QString plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

QString help_text() {
  return "Simply enter a search term and press enter.\nFor eg.: about life events\n\n"
         "To limit the number of results, add [n] to your search term, where n is the number of results.\n"
         "For eg.: [10] about life events\n\n"
         "To run several searches at once, separate them with |.\nFor eg.: about life events | about family\n\n"
         "To change the model, use [model:<model_name>].\nFor eg.: [model:distiluse-base-multilingual-cased-v1]\n\n"
         "Other commands: [model] shows the model in use, [listfiles] lists the files of this search, [clear] "
         "clears the window, [quit] closes it.\n\n"
         "The pretrained sentence-embedding models you can use are listed at "
         "https://www.sbert.net/docs/pretrained_models.html";
}

// Seconds as HH:MM:SS.mmm.
QString clock_time(double seconds) {
  // Clamps negative input to zero and rounds to whole milliseconds. For example, 3725.5 s gives
  // 3725500 ms, shown as 01:02:05.500.
  const long long ms = std::llround(std::max(0.0, seconds) * 1000.0);
  return QString("%1:%2:%3.%4")
      .arg(ms / 3600000, 2, 10, QChar('0'))
      .arg(ms / 60000 % 60, 2, 10, QChar('0'))
      .arg(ms / 1000 % 60, 2, 10, QChar('0'))
      .arg(ms % 1000, 3, 10, QChar('0'));
}

// The marker's place on its timeline as the editor reads it.
QString marker_time(const search::SearchResult& r) {
  long long frame = 0;
  try {
    // marker_index holds the frame as text; text that is not a number falls back to a plain "frame
    // N" label.
    frame = std::stoll(r.marker_index);
  } catch (const std::exception&) {
    return "frame " + q(r.marker_index);
  }
  auto fps = json_to_number(r.timeline_fps);
  if (!fps || *fps <= 0 || !r.timeline_start_tc) return "frame " + q(r.marker_index);
  try {
    FrameRate rate(*fps);
    // With a non-zero start timecode, the frame is added to that start. With a zero start, frame 0
    // or below shows as zero and later frames add one frame less.
    if (*r.timeline_start_tc != "00:00:00:00") return q((Timecode(rate, *r.timeline_start_tc) + frame).str());
    if (frame <= 0) return "00:00:00:00";
    return q((Timecode(rate) + (frame - 1)).str());
  } catch (const std::exception&) {
    return "frame " + q(r.marker_index);
  }
}

QString source_line(const search::SearchResult& r) {
  // Transcription results prefer their stored timecode and otherwise format transcript_time in
  // seconds.
  if (r.type == "transcription")
    return (r.timecode ? q(*r.timecode) : clock_time(r.transcript_time)) + " - " + q(r.name);
  if (r.type == "text") return QFileInfo(q(r.file_path)).fileName();
  if (r.type == "marker")
    return QString("Marker at %1 - %2, project: %3").arg(marker_time(r), q(r.timeline), q(r.project));
  if (r.type == "transcript_group") return "Transcript Group - " + q(r.name);
  return "source unknown";
}

// The frame's place in its video as the editor reads it.
QString frame_time(const search::VideoFrameResult& r) {
  if (r.video_fps > 0) {
    try {
      // The Timecode constructor can throw for an unusable rate; any failure falls through to the
      // plain frame number.
      return q((Timecode(FrameRate(r.video_fps)) + static_cast<long long>(r.frame)).str());
    } catch (const std::exception&) {
    }
  }
  return QString("Frame %1").arg(r.frame);
}

// The frame scaled down into the thumbnail box, aspect kept; null when absent or malformed.
QImage thumbnail(const search::VideoFrameResult& r) {
  // Rejects frames whose pixel buffer does not hold exactly width × height × 3 bytes. For 640×360
  // that is 691200 bytes.
  if (r.width <= 0 || r.height <= 0 ||
      r.rgb.size() != static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3)
    return {};
  // This QImage reads r.rgb in place. Both returns below produce an independent image, which
  // matters because the buffer is cleared after the frame is shown.
  QImage image(r.rgb.data(), r.width, r.height, r.width * 3, QImage::Format_RGB888);
  if (r.width <= kThumbWidth && r.height <= kThumbHeight) return image.copy();
  return image.scaled(kThumbWidth, kThumbHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QString one_line(const std::string& text) {
  QString s = q(text);
  s.replace('\n', ' ');
  while (s.contains("  ")) s.replace("  ", " ");
  return s.trimmed();
}

}  // namespace

struct SearchWindows::WindowState {
  std::shared_ptr<search::TextSearch> item;
  std::vector<std::string> text_files;
  std::string transcription_window_id;
  std::set<std::string> processing;
  QPointer<QCheckBox> search_text_switch;
  QPointer<QCheckBox> search_video_switch;
  bool search_text = true;
  bool search_video = false;
  std::vector<search::SearchResult> results;
  std::vector<std::string> video_files;
  std::vector<search::VideoFrameResult> video_results;
  std::optional<QString> video_error;  // why video search is off
  std::optional<QString> text_error;   // why text search cannot run
  int image_count = 0;                 // names the frame images of the document
  // Text range of each shown result, for hovering.
  std::vector<std::pair<int, int>> ranges;
  // Index of the result under the pointer, or -1 for none.
  int hovered = -1;
};

SearchWindows::SearchWindows(toolkit_UI& ui, std::shared_ptr<search::ToolkitSearch> engine)
    : ui_(ui), engine_(std::move(engine)) {
  // A later instance for the same interface replaces this entry; the destructor erases it only
  // while it still points here.
  attached()[&ui_] = this;
  // Dialog hooks stored in members so they can be replaced without a real dialog.
  ask_text = [this](const QString& title, const QString& label, const QString& value) -> std::optional<QString> {
    bool ok = false;
    QString answer = QInputDialog::getText(ui_.main_window(), title, label, QLineEdit::Normal, value, &ok);
    if (!ok) return std::nullopt;
    return answer;
  };
  run_menu = [](QMenu* menu, const QPoint& at) { menu->exec(at); };
}

SearchWindows::~SearchWindows() {
  // Running preparation threads check this flag after their long steps and return without posting
  // further work.
  closing_->store(true);
  // Only join: their queued steps are dropped with this object.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Erases the registry entry only if it still names this instance.
  if (auto it = attached().find(&ui_); it != attached().end() && it->second == this) attached().erase(it);
}

SearchWindows* SearchWindows::of(toolkit_UI& ui) {
  auto it = attached().find(&ui);
  return it == attached().end() ? nullptr : it->second;
}

void SearchWindows::join_preparation() {
  // Threads post their last steps to the event loop; run it while waiting.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // The threads are finished, so the list can restart empty for later windows.
  threads_.clear();
  QCoreApplication::processEvents();
}

SearchWindows::WindowState* SearchWindows::state(const std::string& window_id) {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.get();
}
const SearchWindows::WindowState* SearchWindows::state(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::shared_ptr<search::TextSearch> SearchWindows::text_search_item(const std::string& window_id) const {
  const WindowState* st = state(window_id);
  return st ? st->item : nullptr;
}

std::vector<search::SearchResult> SearchWindows::results(const std::string& window_id) const {
  const WindowState* st = state(window_id);
  return st ? st->results : std::vector<search::SearchResult>{};
}

std::vector<search::VideoFrameResult> SearchWindows::video_results(const std::string& window_id) const {
  const WindowState* st = state(window_id);
  return st ? st->video_results : std::vector<search::VideoFrameResult>{};
}

std::vector<std::string> SearchWindows::video_files(const std::string& window_id) const {
  const WindowState* st = state(window_id);
  return st ? st->video_files : std::vector<std::string>{};
}

void SearchWindows::on_gui(std::function<void()> f) {
  // Queues f on this object's event loop. This is how worker threads reach the interface, and
  // queued calls are dropped if this object is destroyed first.
  QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

// ------------------------------------------------------------------ opening

std::optional<std::vector<std::string>> SearchWindows::advanced_search_ask_for_paths(
    const std::vector<std::string>& search_file_paths, const std::string& transcription_window_id,
    bool select_dir) {
  // An open transcription window's own file comes first; the given paths come next, and a dialog
  // is the last resort.
  if (!transcription_window_id.empty() && ui_.transcription_windows) {
    if (auto t = transcription_of(ui_, transcription_window_id))
      return std::vector<std::string>{t->transcription_file_path()};
  }
  if (!search_file_paths.empty()) return search_file_paths;
  std::string start = ui_.app().initial_target_dir().string();
  const bool connected = ui_.resolve_connected && ui_.resolve_connected();
  std::optional<std::string> project;
  if (connected) {
    project = NLE::state().current_project;
    if (project) {
      // When connected to the editing host, the dialog starts in the folder last used for the
      // current project, if one is stored.
      auto dir = ui_.app().get_project_setting(*project, "last_target_dir");
      if (dir && dir->is_string() && !dir->get<std::string>().empty()) start = dir->get<std::string>();
    }
  }
  // A directory choice is returned as a single path and expanded later by filter_file_paths.
  if (select_dir) {
    QString dir = ui_.dir_dialog("Select a directory to use in the search", q(start));
    if (dir.isEmpty()) return std::nullopt;
    ui_.app().update_initial_target_dir(dir.toStdString());
    return std::vector<std::string>{dir.toStdString()};
  }
  QStringList chosen = ui_.file_dialog("Select files to use in the search", q(start),
                                       "Transcription files (*.json);;Text files (*.txt)", true);
  // An empty return means canceled. A non-empty choice that filtering empties comes back as an
  // empty vector, which the caller reports as "no valid files".
  if (chosen.isEmpty()) return std::nullopt;
  std::vector<std::string> files;
  for (const auto& f : chosen) files.push_back(f.toStdString());
  files = search::filter_file_paths(files);
  if (!files.empty()) {
    const std::string folder = fs::path(files.front()).parent_path().string();
    ui_.app().update_initial_target_dir(folder);
    // The first file's folder becomes the next starting folder, and is also stored for the host's
    // project.
    if (connected && project) ui_.app().save_project_setting(*project, "last_target_dir", Json(folder));
  }
  return files;
}

std::optional<std::string> SearchWindows::open_advanced_search_window(const std::string& transcription_window_id,
                                                                      const std::vector<std::string>& search_file_path,
                                                                      bool select_dir) {
  if (!engine_) {
    QLOG_ERROR("Cannot open advanced search window. A ToolkitSearch object is needed to continue.");
    return std::nullopt;
  }
  auto chosen = advanced_search_ask_for_paths(search_file_path, transcription_window_id, select_dir);
  if (!chosen) return std::nullopt;
  if (chosen->empty()) {
    ui_.show_message("info", "No files", "No valid files found for search.");
    return std::nullopt;
  }
  std::error_code ec;
  // A folder is a single chosen path that names a directory; the error_code keeps a failed check
  // from throwing.
  const bool folder = chosen->size() == 1 && fs::is_directory(chosen->front(), ec);

  QString extension;
  if (!transcription_window_id.empty() && ui_.transcription_windows) {
    auto t = transcription_of(ui_, transcription_window_id);
    if (t)
      extension = q(t->name().value_or(
          fs::path(transcription_base_path(t->transcription_file_path())).filename().string()));
  } else if (folder) {
    extension = q(fs::path(chosen->front()).filename().string());
  } else if (chosen->size() == 1) {
    extension = q(fs::path(chosen->front()).filename().string());
  } else {
    extension = q(fs::path(chosen->front()).filename().string()) + " and others";
  }
  // The window title shows the transcription name, the folder or file name, or the first file "and
  // others".
  QString title = extension.isEmpty() ? "Search" : "Search - " + extension;

  std::vector<std::string> text_files = search::filter_file_paths(*chosen);
  // Transcriptions with a video index also give frame results.
  std::vector<std::string> video_files;
  // Video indexes are looked up only when a video search hook is set. A failure there leaves text
  // search working on its own.
  if (video_search && !text_files.empty()) {
    try {
      video_files = video_search.video_files(text_files);
    } catch (const std::exception& e) {
      QLOG_ERROR("Cannot look for video indexes of the search files: {}", e.what());
    }
  }
  if (text_files.empty()) {
    ui_.show_message("info", "No files", "No valid files found for search.");
    return std::nullopt;
  }
  search::TextSearchOptions options;
  options.search_file_paths = text_files;
  options.search_type = "semantic";
  // Text analysis before indexing runs only when the setting is explicitly true.
  options.use_analyzer = engine_->setting("search_preindexing_textanalysis", false) == Json(true);
  auto item = search::TextSearch::get(engine_, options);
  // The id comes from the file set, so opening the same files again finds the same window;
  // open_multiple is false.
  const std::string window_id = "adv_search_" + item->search_file_path_id();

  TextWindowOptions w;
  w.window_id = window_id;
  w.title = title;
  w.can_find = true;
  w.has_menubar = true;
  w.width_chars = 60;
  w.type = "search";
  w.open_multiple = false;
  w.user_prompt = true;
  w.prompt_prefix = "SEARCH > ";
  w.prompt_callback = [this, window_id](const QString& command) { return advanced_search(window_id, command); };
  w.close_action = [this, window_id] { destroy_advanced_search_window(window_id); };
  auto opened = ui_.text_windows().open_text_window(w);
  // A failed open with an existing window means the window was already there. The new item is not
  // stored and the existing window keeps its state.
  if (!opened) {
    // Already open: it was brought forward.
    if (ui_.get_window_by_id(window_id)) return window_id;
    QLOG_ERROR("Search window {} was not created.", window_id);
    return std::nullopt;
  }
  auto st = std::make_unique<WindowState>();
  st->item = item;
  st->text_files = text_files;
  st->video_files = video_files;
  st->transcription_window_id = transcription_window_id;
  windows_[window_id] = std::move(st);
  // From here on, s refers to the state just stored; the map keeps the object at the same address
  // while the entry exists.
  WindowState* s = state(window_id);

  // The busy prefix signals that queries are refused until preparation finishes.
  ui_.text_windows()._text_window_set_prefix(window_id, kBusyPrefix);
  ui_.text_windows()._text_window_update(window_id,
                          kHelpLine + QString("Reading %1 %2...").arg(text_files.size()).arg(plural(text_files.size(), "file", "files")),
                          update(kBusyPrefix, true));

  ui_._add_button_to_side_frames_of_window(window_id, "left", "List files",
                                           [this, window_id] { button_search_list_files(window_id); }, "Search");
  s->search_text = true;
  // Video search starts on whenever video indexes were found.
  s->search_video = !video_files.empty();
  if (!video_files.empty()) {
    // Only a choice when both kinds exist; one of them always stays on.
    s->search_text_switch = ui_._add_switch_to_side_frames_of_window(
        window_id, "left", [this, window_id](bool on) { set_search_switch(window_id, false, on); }, "Search text",
        "Search");
    s->search_video_switch = ui_._add_switch_to_side_frames_of_window(
        window_id, "left", [this, window_id](bool on) { set_search_switch(window_id, true, on); }, "Search video",
        "Search");
    if (s->search_text_switch) s->search_text_switch->setChecked(true);
    if (s->search_video_switch) s->search_video_switch->setChecked(true);
  }
  install_pointer_handling(window_id);

  const std::string thread_item = "text_preparation";
  // Registered before the thread starts, so the window cannot turn ready before preparation has
  // begun.
  add_window_processing(window_id, thread_item);
  ui_.text_windows()._text_window_update(window_id, kHelpLine + "Processing search files. Please wait...",
                          update(kBusyPrefix, true));
  // The thread holds its own reference to item, so the search object stays alive while it runs.
  threads_.emplace_back([this, window_id, item, extension] { prepare_text(window_id, item, extension); });
  if (!video_files.empty()) {
    add_window_processing(window_id, "video_preparation");
    // The hook is copied into the thread together with the file list.
    threads_.emplace_back([this, window_id, hook = video_search, video_files] { prepare_video(window_id, hook, video_files); });
  }

  // Timed on this object: it goes before the interface it reaches.
  QTimer::singleShot(110, this, [this, window_id] {
    // The window may have been closed within the 110 ms.
    if (!state(window_id)) return;
    if (auto* rec = ui_.text_windows().text_window(window_id); rec && rec->text_widget) rec->text_widget->setFocus();
  });
  return window_id;
}

// ------------------------------------------------------------------ preparation

void SearchWindows::set_status(const std::string& window_id, const QString& text) {
  // The window may already be gone when a posted status arrives.
  if (!state(window_id) || !ui_.text_windows().text_window(window_id)) return;
  auto* rec = ui_.text_windows().text_window(window_id);
  // Saves what the user has typed after the prompt prefix, because the clearing update below
  // resets the prompt line. With prefix " > " and line " > abc", this keeps "abc".
  QString typed = rec->text_widget ? rec->text_widget->prompt_line().mid(rec->prompt_prefix.size()) : QString();
  ui_.text_windows()._text_window_update(window_id, kHelpLine + text, update(std::nullopt, true));
  if (rec->text_widget && !typed.isEmpty()) rec->text_widget->set_prompt_line(typed);
}

void SearchWindows::prepare_text(const std::string& window_id, std::shared_ptr<search::TextSearch> item,
                                 QString extension) {
  const std::string thread_item = "text_preparation";
  // Every outcome of this thread ends through finish, or returns on closing. finish removes
  // "text_preparation" on the GUI thread and records any error.
  auto finish = [this, window_id, thread_item](std::optional<QString> error) {
    on_gui([this, window_id, thread_item, error] {
      if (error) {
        QLOG_ERROR("Search window {}: {}", window_id, error->toStdString());
        // Kept: the ready text and every query say it until the window is reopened.
        if (WindowState* st = state(window_id)) st->text_error = *error;
      }
      remove_window_processing(window_id, thread_item);
    });
  };
  try {
    item->prepare_search_corpus();
  } catch (const std::exception& e) {
    // The window leaves its preparing state either way.
    finish("The search files could not be read: " + QString::fromStdString(e.what()));
    return;
  }

  ToolkitOps* hub = ui_.hub();
  if (hub) {
    // A queue item indexing the same files.
    Json items = hub->processing_queue().get_all_queue_items();
    // Looks for a search job on the same files. Failed or canceled jobs are skipped; a finished
    // one ends the search and the files are prepared here instead.
    for (auto it = items.begin(); it != items.end(); ++it) {
      const Json& rec = it.value();
      if (!rec.is_object() || rec.value("item_type", Json()) != Json("search")) continue;
      if (rec.value("search_file_paths", Json()) != Json(item->search_file_paths())) continue;
      std::string status = rec.value("status", Json("")).is_string() ? rec["status"].get<std::string>() : "";
      if (status == "failed" || status == "canceled" || status == "canceling") continue;
      if (status == "done") break;
      const std::string queue_id = it.key();
      // A running job is handed to the queue watcher, and this thread's own step ends without
      // loading a model.
      on_gui([this, window_id, queue_id, item] {
        set_status(window_id, "Waiting for queue to finish processing...");
        watch_queue_item(window_id, queue_id, item);
      });
      finish(std::nullopt);
      return;
    }
    // Large file sets with no cache are sent to the queue when the index_text task is available,
    // instead of being embedded here.
    if (item->search_file_paths_size() > queue_size_limit && !item->cache_exists() && hub->task_available("index_text")) {
      on_gui([this, window_id, item, extension, hub] {
        if (!state(window_id)) return;
        // The queue call runs on the GUI thread, and only while the window still exists.
        auto queue_id = hub->add_index_text_to_queue(("Indexing text of " + extension).toStdString(),
                                                     item->search_file_paths());
        if (!queue_id) {
          set_status(window_id, "Could not send the indexing job to the queue.");
          return;
        }
        set_status(window_id, "Sent processing job to the queue...");
        watch_queue_item(window_id, *queue_id, item);
        ui_.open_queue_window();
      });
      finish(std::nullopt);
      return;
    }
  }
  on_gui([this, window_id] { set_status(window_id, "Processing for a moment..."); });
  std::optional<QString> error;
  // The model chosen in Preferences now, not the one the program started with.
  const std::string model_name = engine_->model_name();
  std::string why;
  bool model_ok = false;
  try {
    model_ok = item->load_model(model_name, &why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Returns without posting anything when the object is being destroyed; its processing set no
  // longer matters.
  if (closing_->load()) return;
  if (!model_ok) {
    finish(QString("The search model %1 cannot be loaded: %2").arg(q(model_name), q(why.empty() ? "see the log" : why)));
    return;
  }
  try {
    // Quitting the program stops the encoding after the running batch (nothing is cached then).
    auto closing = closing_;
    // The callback captures its own copy of closing_ and stops the embedding once it is set. A
    // false result counts as an error only when it was not caused by closing.
    if (!item->embed_corpus([closing](std::size_t, std::size_t) { return !closing->load(); }) && !closing->load())
      error = "the search model could not be loaded or the files could not be embedded (see the log)";
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
  }
  if (closing_->load()) return;
  finish(error);
}

void SearchWindows::prepare_video(const std::string& window_id, search::VideoSearchHook hook,
                                  std::vector<std::string> files) {
  on_gui([this, window_id] { set_status(window_id, "Loading video search..."); });
  std::string error;
  bool ok = false;
  try {
    // The hook reports failure through its result and the error string; an exception is turned
    // into the same error text.
    ok = hook.prepare(files, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (closing_->load()) return;
  // Gives a failure without a message a generic reason, so the window has something to show.
  if (!ok && error.empty()) error = "the video indexes could not be loaded (see the log)";
  on_gui([this, window_id, ok, error] {
    WindowState* st = state(window_id);
    if (!st) return;
    if (!ok) {
      QLOG_ERROR("Search window {}: video search is off: {}", window_id, error);
      // A failed video index turns video search off for good in this window: the switch is
      // unchecked and disabled, and text search is forced on.
      st->video_error = q(error);
      if (st->search_video_switch) {
        st->search_video_switch->setChecked(false);
        st->search_video_switch->setEnabled(false);
      }
      st->search_video = false;
      st->search_text = true;
    }
    remove_window_processing(window_id, "video_preparation");
  });
}

void SearchWindows::set_search_switch(const std::string& window_id, bool video, bool on) {
  WindowState* st = state(window_id);
  if (!st) return;
  (video ? st->search_video : st->search_text) = on;
  if (on) return;
  // Turning one off turns the other on (the video one only when it can run).
  QPointer<QCheckBox> other = video ? st->search_text_switch : st->search_video_switch;
  // When text is turned off and video cannot run, video is not switched on, so both can end up
  // off; advanced_search then warns.
  if (!video && st->video_error) other = nullptr;
  if (other && !other->isChecked()) other->setChecked(true);
}

void SearchWindows::watch_queue_item(const std::string& window_id, const std::string& queue_id,
                                     const std::shared_ptr<search::TextSearch>& item) {
  if (!state(window_id)) return;
  // The queue id itself stands for this step in the processing set, until a done or fail
  // announcement removes it.
  add_window_processing(window_id, queue_id);
  const std::string id = item->search_file_path_id();
  // The announcement name carries the file set's id, so only this file set's indexing ends the
  // wait.
  ui_.add_observer_to_window(
      window_id, "update_done_indexing_search_file_path_" + id,
      [this, window_id, queue_id] { remove_window_processing(window_id, queue_id); }, true);
  auto failed = [this, window_id] {
    if (!state(window_id)) return;
    QLOG_ERROR("Indexing failed for search window {}.", window_id);
    ui_.show_message("error", "Error",
                     "The indexing was either canceled or it failed for this search.\n"
                     "Please re-open this window if you want to try again.");
    // Not from inside the announcement that is being delivered.
    QTimer::singleShot(0, this, [this, window_id] { destroy_advanced_search_window(window_id); });
  };
  ui_.add_observer_to_window(window_id, "update_fail_indexing_search_file_path_" + id, failed, true);
  // The job may have ended before the window listened.
  ToolkitOps* hub = ui_.hub();
  const auto status = hub ? hub->processing_queue().get_status(queue_id) : std::nullopt;
  // Checks the job's current status because it may already have ended. "done" clears the wait,
  // while "failed" or "canceled" closes the window.
  if (status == std::optional<std::string>("done"))
    remove_window_processing(window_id, queue_id);
  else if (status == std::optional<std::string>("failed") || status == std::optional<std::string>("canceled"))
    failed();
}

bool SearchWindows::is_window_processing(const std::string& window_id) const {
  const WindowState* st = state(window_id);
  return st && !st->processing.empty();
}

void SearchWindows::add_window_processing(const std::string& window_id, const std::string& item) {
  if (WindowState* st = state(window_id)) st->processing.insert(item);
}

void SearchWindows::remove_window_processing(const std::string& window_id, const std::string& item) {
  WindowState* st = state(window_id);
  // Erasing an item that was not present does nothing. So a repeated or late removal cannot
  // announce readiness a second time.
  if (!st || !st->processing.erase(item)) return;
  if (st->processing.empty()) window_ready(window_id);
}

void SearchWindows::window_ready(const std::string& window_id) {
  auto* rec = ui_.text_windows().text_window(window_id);
  if (!rec || !rec->text_widget) return;
  // Keeps any typed query across the clearing update, as set_status does.
  QString typed = rec->text_widget->prompt_line().mid(rec->prompt_prefix.size());
  QString text = kHelpLine;
  const WindowState* st = state(window_id);
  // A text error replaces the ready line; the model name is added only once a model is loaded.
  if (st && st->text_error)
    text += "Text search is not available: " + *st->text_error;
  else
    text += "Ready for search." + (st && st->item && st->item->model_loaded()
                                       ? QString(" Using the model %1.").arg(q(st->item->model_name()))
                                       : QString());
  if (st && st->video_error) text += "\n\nVideo search is not available: " + *st->video_error;
  ui_.text_windows()._text_window_update(window_id, text, update(kReadyPrefix, true));
  rec->text_widget->set_prompt_line(typed);
}

// ------------------------------------------------------------------ commands

std::optional<QString> SearchWindows::advanced_search(const std::string& window_id, const QString& prompt) {
  WindowState* st = state(window_id);
  if (!st) return std::nullopt;
  const QString command = prompt.trimmed();
  const QString lower = command.toLower();
  // Results replace the window's text unless the setting is explicitly false.
  const bool clear = engine_->setting("search_clear_before_results", true) != Json(false);
  auto reply = [&](const QString& text) {
    ui_.text_windows()._text_window_update(window_id, text, update(std::nullopt, clear));
    return std::nullopt;
  };
  // Commands are matched on the lowercased, trimmed input, so "[HELP]" also works.
  if (lower == "[help]") return reply(help_text());
  if (lower == "[model]" || (lower.startsWith("[model:") && lower.endsWith("]"))) {
    QString text;
    if (lower.startsWith("[model:")) {
      // Takes the text between "[model:" and the final "]". For "[model:abc]", of length 11, that
      // is mid(7, 3) = "abc", taken from the lowercased command.
      const QString id = lower.mid(7, lower.size() - 8).trimmed();
      ui_.text_windows()._text_window_update(window_id, QString("Loading model %1...").arg(id), update(std::nullopt, clear));
      // Lets the loading line appear before the blocking model load.
      QApplication::processEvents();
      std::string error;
      if (!st->item->load_model(id.toStdString(), &error))
        return reply(QString("Could not load model %1: %2").arg(id, q(error.empty() ? "see the log" : error)));
      // A model that loads makes text search possible again.
      st->text_error.reset();
    }
    if (st->item->model_loaded())
      return reply(QString("Using model %1").arg(q(st->item->model_name())));
    return reply("No model loaded.\nPerform a search first to load the default model.\n"
                 "Or load a model with the [model:<model_name>] command and it will be used for all the searches "
                 "in this window.");
  }
  if (lower == "[clear]") {
    ui_.text_windows()._text_window_update(window_id, {}, update(std::nullopt, true));
    return std::nullopt;
  }
  if (lower == "[listfiles]" || lower == "[list files]") {
    QString text = QString("Looking into %1 %2 for this search:\n")
                       .arg(st->text_files.size())
                       .arg(plural(st->text_files.size(), "file", "files"));
    for (const auto& f : st->text_files) text += q(fs::path(f).filename().string()) + "\n";
    return reply(text.trimmed());
  }
  if (lower == "[quit]") {
    QTimer::singleShot(0, this, [this, window_id] { destroy_advanced_search_window(window_id); });
    return std::nullopt;
  }
  // Queries are refused while any preparation step is still running; the commands above work at
  // any time.
  if (is_window_processing(window_id))
    return reply("Cannot search yet - we're processing the search files. Try again later.");
  if (!st->search_text && !st->search_video) {
    ui_.show_message("warning", "Search disabled", "Both text and video search are disabled.");
    return reply("Ready for new search.");
  }
  // With text search on but unavailable and video off, nothing can run, so the stored reason is
  // shown.
  if (st->search_text && st->text_error && !st->search_video)
    return reply("Text search is not available: " + *st->text_error);
  if (st->search_text && !st->text_error) advanced_search_text(window_id, command, clear);
  // When text results were just written, video results are appended below them and do not clear
  // them.
  if (st->search_video) advanced_search_video(window_id, command, clear && !st->search_text);
  // Scrolls the window back to the top after the results.
  ui_.text_windows()._text_window_update(window_id, "Ready for new search.", update(std::nullopt, false, 0));
  return std::nullopt;
}

void SearchWindows::advanced_search_text(const std::string& window_id, const QString& prompt, bool clear) {
  WindowState* st = state(window_id);
  if (!st) return;
  // Asks for the top 5 matches. found->second is the count shown in each result heading.
  auto found = st->item->search(prompt.toStdString(), 5);
  std::vector<search::SearchResult> results = found ? found->first : std::vector<search::SearchResult>{};
  show_results(window_id, results, found ? found->second : 0, prompt, clear);
}

void SearchWindows::advanced_search_video(const std::string& window_id, const QString& prompt, bool clear) {
  WindowState* st = state(window_id);
  auto* rec = ui_.text_windows().text_window(window_id);
  // Does nothing without a window widget, a hook or video files.
  if (!st || !rec || !rec->text_widget || !video_search || st->video_files.empty()) return;
  // Patch combining stays on unless the setting is explicitly false.
  const bool combine = engine_->setting("clip_combine_patches", true) != Json(false);
  std::string error;
  std::optional<std::vector<search::VideoFrameResult>> found;
  try {
    found = video_search.search(st->video_files, prompt.toStdString(), combine, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  ui::ConsoleText* area = rec->text_widget;
  if (clear) {
    // Image names restart at zero only together with clearing, so names already in the document
    // are never reused.
    st->video_results.clear();
    st->image_count = 0;
  }
  QTextCharFormat normal;
  normal.setForeground(ui::theme_color("supernormal"));
  if (!found) {
    if (error.empty()) error = "unknown error";
    QLOG_ERROR("Video search for \"{}\" failed in window {}: {}", prompt.toStdString(), window_id, error);
    if (clear) ui_.text_windows()._text_window_update(window_id, {}, update(std::nullopt, true));
    QTextCursor c(area->document());
    c.setPosition(area->prompt_line_start());
    c.insertText(QString("Video search failed: %1\n\n").arg(q(error)), normal);
    c.insertText(kSeparator, normal);
    return;
  }
  // An empty result adds nothing, not even a heading or separator.
  if (found->empty()) return;
  std::vector<search::VideoFrameResult> results = std::move(*found);
  // Best score first; stable_sort keeps the hook's order among equal scores.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (clear) {
    ui_.text_windows()._text_window_update(window_id, {}, update(std::nullopt, true));
    st->results.clear();
    st->ranges.clear();
    st->hovered = -1;
    area->setExtraSelections({});
  }
  QTextCharFormat source;
  source.setForeground(ui::theme_color("normal"));
  QTextCursor c(area->document());
  c.setPosition(area->prompt_line_start());
  c.insertText(QString("Top %1 closest frames:\n\n").arg(results.size()), normal);
  const bool debug = ui_.app().debug_mode;
  for (auto& r : results) {
    // n is the frame's index in video_results once it is pushed below, so the link finds it again.
    const std::size_t n = st->video_results.size();
    const QString href = QString(kFrameScheme) + QString::number(n);
    const QImage image = thumbnail(r);
    if (!image.isNull()) {
      // The document keeps the image for as long as it shows it.
      const QString name = QString("vantrel-frame-image:%1").arg(st->image_count++);
      area->document()->addResource(QTextDocument::ImageResource, QUrl(name), image);
      QTextImageFormat f;
      f.setName(name);
      f.setWidth(image.width());
      f.setHeight(image.height());
      f.setAnchor(true);
      f.setAnchorHref(href);
      c.insertImage(f);
    } else {
      c.insertText("(frame not available)", normal);
    }
    c.insertText("\n", normal);
    QTextCharFormat link = source;
    link.setAnchor(true);
    link.setAnchorHref(href);
    QString where = frame_time(r) + " - " + q(r.video_path);
    if (debug) where += QString(" -- Score: %1").arg(r.score, 0, 'f', 4);
    c.insertText(where, link);
    c.insertText("\n\n", normal);
    // Pixels are in the document now.
    r.rgb.clear();
    r.rgb.shrink_to_fit();
    st->video_results.push_back(std::move(r));
  }
  c.insertText(kSeparator, normal);
}

void SearchWindows::show_results(const std::string& window_id, const std::vector<search::SearchResult>& results,
                                 std::size_t top_k, const QString& prompt, bool clear) {
  WindowState* st = state(window_id);
  auto* rec = ui_.text_windows().text_window(window_id);
  if (!st || !rec || !rec->text_widget) return;
  ui::ConsoleText* area = rec->text_widget;
  if (clear) {
    // Clearing leaves the query text at the top. It also resets results, ranges and hover shading,
    // so link numbers restart from 0.
    ui_.text_windows()._text_window_update(window_id, prompt, update(std::nullopt, true));
    st->results.clear();
    st->ranges.clear();
    st->hovered = -1;
    area->setExtraSelections({});
  }
  QTextCharFormat normal;
  normal.setForeground(ui::theme_color("supernormal"));
  QTextCharFormat bright;
  bright.setForeground(ui::theme_color("white"));
  QTextCharFormat source;
  source.setForeground(ui::theme_color("normal"));
  QTextCursor c(area->document());
  c.setPosition(area->prompt_line_start());
  const bool debug = ui_.app().debug_mode;
  std::string term;
  bool first = true;
  for (const auto& r : results) {
    // A new heading starts whenever the search term changes, so each part of a query split with |
    // gets its own heading.
    if (first || r.search_term != term) {
      c.insertText(QString("Top %1 closest phrases:\n\n").arg(top_k), normal);
      term = r.search_term;
      first = false;
    }
    // Without clearing, numbering continues after earlier results, so every link in the document
    // stays unique.
    const std::size_t n = st->results.size();
    st->results.push_back(r);
    // The range begins before the result text and ends after the source line, so hovering shades
    // both.
    const int begin = c.position();
    QTextCharFormat link = bright;
    link.setAnchor(true);
    link.setAnchorHref(QString(kResultScheme) + QString::number(n));
    c.insertText(one_line(r.text) + "\n", link);
    QTextCharFormat src = source;
    src.setAnchor(true);
    src.setAnchorHref(QString(kResultScheme) + QString::number(n));
    QString where = source_line(r);
    if (debug) {
      where += QString(" -- Score: %1").arg(r.score, 0, 'f', 4);
      // In debug mode, scores below 0.35 are marked Low and scores above 0.8 are marked Good.
      if (r.score < 0.35) where += " (Low)";
      if (r.score > 0.8) where += " (Good)";
    }
    c.insertText(where, src);
    st->ranges.emplace_back(begin, c.position());
    c.insertText("\n\n", normal);
  }
  // The "no results" line is written only when nothing matched.
  if (results.empty())
    c.insertText(QString("No text results found for %1.\n\n").arg(prompt), normal);
  c.insertText(kSeparator, normal);
}

// ------------------------------------------------------------------ results

void SearchWindows::install_pointer_handling(const std::string& window_id) {
  auto* rec = ui_.text_windows().text_window(window_id);
  if (!rec || !rec->text_widget) return;
  ui::ConsoleText* area = rec->text_widget;
  // Keeps the widget's previous link handler for URLs of other schemes.
  auto fallback = area->open_url;
  area->open_url = [this, window_id, fallback](const QString& url) {
    if (url.startsWith(kResultScheme)) {
      // Ctrl-click also selects all lines of the matched phrase in the transcription.
      const bool ctrl = QGuiApplication::keyboardModifiers() & Qt::ControlModifier;
      click_result(window_id, url.mid(QString(kResultScheme).size()).toULongLong(), ctrl);
    } else if (url.startsWith(kFrameScheme)) {
      click_video_result(window_id, url.mid(QString(kFrameScheme).size()).toULongLong());
    } else if (fallback) {
      fallback(url);
    }
  };
  // Hover shading and the results' own context menu.
  class Filter : public QObject {
   public:
    // Parented to the text area, so the filter is deleted with it.
    Filter(SearchWindows* owner, std::string id, ui::ConsoleText* area)
        : QObject(area), owner_(owner), id_(std::move(id)), area_(area) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MouseMove) {
        hover(static_cast<QMouseEvent*>(event)->position().toPoint());
      } else if (event->type() == QEvent::Leave) {
        hover(QPoint(-1, -1));
      } else if (event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        // Right or middle press on a result opens the results' own menu and consumes the press.
        if (e->button() == Qt::RightButton || e->button() == Qt::MiddleButton) {
          const QString anchor = area_->anchorAt(e->position().toPoint());
          if (anchor.startsWith(kResultScheme)) {
            QMenu menu(area_);
            owner_->fill_result_menu(&menu, id_, anchor.mid(QString(kResultScheme).size()).toULongLong());
            owner_->run_menu(&menu, e->globalPosition().toPoint());
            return true;
          }
        }
      } else if (event->type() == QEvent::ContextMenu) {
        const QString anchor = area_->anchorAt(area_->viewport()->mapFromGlobal(QCursor::pos()));
        // The ordinary context menu event is swallowed over results, so a second menu does not
        // appear.
        if (anchor.startsWith(kResultScheme)) return true;
      }
      return false;
    }
    void hover(const QPoint& at) {
      auto* st = owner_->state(id_);
      if (!st) return;
      // A negative point, sent on Leave, clears the shading.
      const QString anchor = at.x() < 0 ? QString() : area_->anchorAt(at);
      const int n = anchor.startsWith(kResultScheme) ? anchor.mid(QString(kResultScheme).size()).toInt() : -1;
      // Nothing changes while the pointer stays on the same result; this also avoids redundant
      // redraws.
      if (n == st->hovered) return;
      st->hovered = n;
      QList<QTextEdit::ExtraSelection> shading;
      // Only indexes that ranges covers are shaded; any other value clears the shading.
      if (n >= 0 && n < static_cast<int>(st->ranges.size())) {
        QTextEdit::ExtraSelection s;
        s.cursor = QTextCursor(area_->document());
        s.cursor.setPosition(st->ranges[n].first);
        s.cursor.setPosition(st->ranges[n].second, QTextCursor::KeepAnchor);
        s.format.setBackground(ui::theme_color("dark"));
        shading.append(s);
      }
      area_->setExtraSelections(shading);
    }

   private:
    SearchWindows* owner_;
    std::string id_;
    ui::ConsoleText* area_;
  };
  // Installed on the viewport, where the text area receives its mouse events.
  area->viewport()->installEventFilter(new Filter(this, window_id, area));
}

void SearchWindows::click_result(const std::string& window_id, std::size_t n, bool add_all_lines) {
  WindowState* st = state(window_id);
  // Indexes from links that are out of range are ignored.
  if (!st || n >= st->results.size()) return;
  const search::SearchResult r = st->results[n];
  if (r.type == "transcription") {
    if (!ui_.transcription_windows) return;
    TranscriptionWindowOptions o;
    // The result's line number selects the line; add_all_lines adds all lines of the match to the
    // selection.
    o.select_line = static_cast<int>(r.line_no());
    if (add_all_lines) o.add_to_selection = r.all_lines;
    ui_.transcription_windows->open(r.file_path, o);
  } else if (r.type == "transcript_group") {
    if (!ui_.transcription_windows) return;
    TranscriptionWindowOptions o;
    o.select_group = r.group_name;
    ui_.transcription_windows->open(r.file_path, o);
  } else if (r.type == "text") {
    TextWindowOptions o;
    o.title = QFileInfo(q(r.file_path)).fileName();
    // The window id is derived from an MD5 of the path, so each file maps to one window id. The
    // result text is passed in one-line form. Other result types, such as markers, open nothing.
    ui_.text_windows().open_text_file(r.file_path, "text_" + md5_hex(r.file_path), one_line(r.text), o);
  }
}

void SearchWindows::click_video_result(const std::string& window_id, std::size_t n) {
  WindowState* st = state(window_id);
  if (!st || n >= st->video_results.size()) return;
  const search::VideoFrameResult r = st->video_results[n];
  const QString video = QFileInfo(q(r.video_path)).fileName();
  std::error_code ec;
  // A frame opens only through a transcription file that exists on disk.
  if (r.transcription_file_path.empty() || !fs::is_regular_file(r.transcription_file_path, ec) ||
      !ui_.transcription_windows) {
    ui_.show_message("info", "No transcription",
                     QString("The video %1 is not linked to a transcription, so its frame cannot be opened.").arg(video));
    return;
  }
  const std::optional<double> seconds = r.seconds();
  TranscriptionWindowOptions o;
  o.goto_time = seconds;
  TranscriptionWindow* window = ui_.transcription_windows->open(r.transcription_file_path, o);
  if (!window) return;
  // Without a known time, the transcription still opens, and the message explains why it cannot go
  // to the frame.
  if (!seconds) {
    ui_.show_message("info", "Unknown time",
                     QString("The frame rate of %1 is unknown, so the time of frame %2 cannot be found.")
                         .arg(video)
                         .arg(r.frame));
    return;
  }
  // Connected to the editing host: its playhead follows the line.
  if (ui_.resolve_connected && ui_.resolve_connected()) window->set_active_segment_by_time(*seconds);
}

void SearchWindows::fill_result_menu(QMenu* menu, const std::string& window_id, std::size_t n) {
  WindowState* st = state(window_id);
  auto* rec = ui_.text_windows().text_window(window_id);
  if (!st || !rec || !rec->text_widget) return;
  // Guarded, so a menu action does nothing once the text area is gone.
  QPointer<ui::ConsoleText> area = rec->text_widget;
  if (area->textCursor().hasSelection()) {
    menu->addAction("Copy", menu, [area] {
      if (area) area->copy();
    });
    menu->addAction("Deselect", menu, [area] {
      if (!area) return;
      QTextCursor c = area->textCursor();
      c.clearSelection();
      area->setTextCursor(c);
    });
  } else {
    menu->addAction("Select All", menu, [area] {
      if (area) area->selectAll();
    });
  }
  // Only transcription results offer the story submenu.
  if (n < st->results.size() && st->results[n].type == "transcription") {
    menu->addSeparator();
    add_to_story_menu(menu, st->results[n]);
  }
}

void SearchWindows::add_to_story_menu(QMenu* menu, const search::SearchResult& result) {
  QMenu* sub = menu->addMenu("Add to Story");
  std::vector<int> indexes;
  for (int line : result.all_lines) indexes.push_back(line - 1);
  const std::string path = result.file_path;
  if (!ui_.story_edit) {
    // Without a story editor, the submenu is shown disabled.
    sub->setEnabled(false);
    return;
  }
  sub->addAction("New Story...", sub,
                 [this, indexes, path] { button_add_text_result_to_new_story(indexes, path); });
  sub->addSeparator();
  // One entry per open story window. Its title is used when the window is found, and its id
  // otherwise.
  for (const auto& editor_id : ui_.story_edit->window_ids()) {
    QString title = editor_id.c_str();
    if (auto* w = ui_.get_window_by_id(editor_id)) title = w->windowTitle();
    sub->addAction(title, sub, [this, editor_id, indexes, path] {
      button_add_text_result_to_story(editor_id, indexes, path);
    });
  }
}

namespace {
std::optional<std::vector<Json>> story_lines_for(const std::vector<int>& segment_indexes, const std::string& path) {
  auto transcription = Transcription::open(path);
  if (!transcription || !transcription->is_transcription_file()) {
    QLOG_ERROR("Cannot add to story: {} is not a transcription file.", path);
    return std::nullopt;
  }
  SegmentList segments;
  const SegmentList all = transcription->get_segments();
  for (int i : segment_indexes)
    if (i >= 0 && static_cast<std::size_t>(i) < all.size()) segments.push_back(all[static_cast<std::size_t>(i)]);
  if (segments.empty()) return std::nullopt;
  return StoryEdit::story_lines_from_segments(*transcription, segments);
}
}  // namespace

std::optional<std::string> SearchWindows::button_add_text_result_to_new_story(const std::vector<int>& segment_indexes,
                                                                             const std::string& path) {
  if (!ui_.story_edit) return std::nullopt;
  auto lines = story_lines_for(segment_indexes, path);
  if (!lines) return std::nullopt;
  return ui_.story_edit->add_to_new_story(*lines);
}

bool SearchWindows::button_add_text_result_to_story(const std::string& story_window_id,
                                                    const std::vector<int>& segment_indexes, const std::string& path) {
  if (!ui_.story_edit) return false;
  auto lines = story_lines_for(segment_indexes, path);
  if (!lines) return false;
  return ui_.story_edit->add_to_story(story_window_id, *lines);
}

// ------------------------------------------------------------------ menu commands

void SearchWindows::button_search_list_files(const std::string& window_id) {
  if (!state(window_id) || !ui_.get_window_by_id(window_id)) {
    QLOG_ERROR("Cannot list files. The search window ID is not valid.");
    return;
  }
  // Runs as if "[listfiles]" had been typed, so it follows the same path as the command.
  ui_.text_windows().inject_prompt(window_id, "[listfiles]");
}

void SearchWindows::button_search_change_model(const std::string& window_id) {
  if (!ui_.get_window_by_id(window_id)) {
    QLOG_ERROR("Cannot change search model. The search window ID is not valid.");
    return;
  }
  WindowState* st = state(window_id);
  if (!st || !st->item) {
    QLOG_ERROR("Cannot change search model. The search window does not have a search item.");
    return;
  }
  auto answer = ask_text("Change Advanced Search Model", "Model:", q(st->item->model_name()));
  if (!answer || answer->trimmed().isEmpty()) return;
  // The answer goes through the typed "[model:...]" command, so loading and error display are the
  // same.
  ui_.text_windows().inject_prompt(window_id, "[model:" + answer->trimmed() + "]");
}

void SearchWindows::destroy_advanced_search_window(const std::string& window_id) {
  QLOG_DEBUG("Deleting caches of search window {}", window_id);
  // Observers go first, so no indexing announcement reaches the window while its state is being
  // removed.
  ui_.remove_observer_from_window(window_id);
  windows_.erase(window_id);
  ui_.text_windows().destroy_text_window(window_id);
}

std::unique_ptr<SearchWindows> install_search_windows(toolkit_UI& ui, std::shared_ptr<search::ToolkitSearch> engine) {
  auto windows = std::make_unique<SearchWindows>(ui, std::move(engine));
  QPointer<SearchWindows> guarded(windows.get());
  // Holding Shift when pressing Search asks for a directory instead of files.
  ui.extra_main_actions["Search"] = [guarded] {
    if (guarded)
      guarded->open_advanced_search_window({}, {}, QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
  };
  // Transcription windows offer "Advanced Search" through their registry, which knows nothing of search.
  QPointer<TranscriptionWindows> transcriptions = ui.transcription_windows;
  // Stores the opener in the transcription windows' registry; the destroyed connection below
  // clears it again.
  if (transcriptions)
    transcriptions->open_search = [guarded](TranscriptionWindow& window) {
      if (guarded) guarded->open_advanced_search_window(window.id());
    };
  // When this object is destroyed, the Search action and the transcription opener are removed, so
  // neither is left pointing at it.
  QObject::connect(windows.get(), &QObject::destroyed, [&ui, transcriptions] {
    ui.extra_main_actions.erase("Search");
    if (transcriptions) transcriptions->open_search = nullptr;
  });
  return windows;
}

}  // namespace vantrel
