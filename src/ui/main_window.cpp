// The main window, exit and start of the graphical interface.
#include <QApplication>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/logger.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "ui/app_items_ui.h"
#include "ui/assistant_window.h"
#include "ui/gui.h"
#include "ui/menus.h"
#include "ui/queue_window.h"
#include "ui/resolve_operations.h"
#include "ui/search_window.h"
#include "ui/story_editor.h"
#include "ui/text_windows.h"
#include "ui/toolkit_ui.h"
#include "ui/transcription_window.h"
#include "ui/update_notice.h"
#include "ui/welcome_window.h"
#include "version.h"

namespace vantrel {

namespace {

// A button of a main-window row: its label, which is also the key looked up in the actions map,
// and whether it may be enabled at all.
struct MainButton {
  const char* text;
  bool available;
};

// Main window keys: "t" starts an ingest.
class MainKeyFilter : public QObject {
 public:
  explicit MainKeyFilter(std::function<void()> on_t, QObject* parent) : QObject(parent), on_t_(std::move(on_t)) {}
  // Consumes a key press whose text is exactly "t" and runs the callback. Shift+T yields "T" and
  // passes through, and every other event goes to the base filter.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->text() == "t" && on_t_) {
      on_t_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> on_t_;
};

// Returns the absolute path of the first existing directory, in this order: the data directory's
// UI folder when a data directory is given, the build-time resource directory, then UI one level
// above the executable's folder, then UI beside it. It returns an empty string when none exists,
// which run_gui treats as having no icon.
QString find_ui_resource_dir(const std::filesystem::path& data_dir) {
  QStringList candidates = {VANTREL_UI_RESOURCE_DIR, QCoreApplication::applicationDirPath() + "/../UI",
                            QCoreApplication::applicationDirPath() + "/UI"};
  // An installed program's own copy, not the checkout it was built in.
  if (!data_dir.empty()) candidates.prepend(QString::fromStdString((data_dir / "UI").string()));
  for (const auto& c : candidates)
    if (QFileInfo(c).isDir()) return QDir(c).absolutePath();
  return {};
}

}  // namespace

// Returns the first push button on the main window whose text matches exactly. It returns null
// when there is no main window or no such button.
QPushButton* toolkit_UI::main_button(const QString& text) const {
  ui::VWindow* main = main_window();
  if (!main) return nullptr;
  for (auto* b : main->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Builds the main window only once; a later call returns the existing window. The window is
// registered as "main" before its layout is filled, and both button rows start hidden until
// update_main_window shows them.
ui::VWindow* toolkit_UI::create_main_window() {
  if (auto* existing = main_window()) return existing;
  auto* w = new ui::VWindow();
  w->window_id = "main";
  w->setWindowTitle(QString("Vantrel v%1").arg(kVersion));
  w->close_action = [this] { on_exit(); };
  w->on_activated = [this] { track_focus("main"); };
  windows_["main"] = w;

  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(ui::layout::kMainWindowPad, ui::layout::kMainWindowPad, ui::layout::kMainWindowPad,
                             ui::layout::kMainWindowPad);
  // Builds one hidden row of fixed-size buttons and records it under key with its shown flag set
  // to false. A button gets a click handler only when it is marked available and its label has an
  // action; otherwise it is disabled and shows the not-available tooltip. The action is copied
  // into the slot, so it outlives the map passed in.
  auto make_frame = [&](const std::string& key, const std::vector<MainButton>& buttons,
                        const std::map<std::string, std::function<void()>>& actions) {
    auto* frame = new QWidget(w);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(ui::layout::kMainWindowPad);
    for (const auto& b : buttons) {
      auto* pb = new QPushButton(b.text, frame);
      pb->setFixedSize(ui::layout::kMainButtonWidth, ui::layout::kMainButtonHeight);
      auto it = actions.find(b.text);
      if (b.available && it != actions.end()) {
        auto action = it->second;
        QObject::connect(pb, &QPushButton::clicked, pb, [action] { action(); });
      } else {
        pb->setEnabled(false);
        pb->setToolTip(kNotAvailable);
      }
      row->addWidget(pb);
    }
    frame->hide();
    layout->addWidget(frame);
    main_frames_[key] = frame;
    main_frame_shown_[key] = false;
  };
  // The editing host's operations show only while connected.
  std::map<std::string, std::function<void()>> host_actions;
  // Only these five labels are taken from the extra actions. A label missing there leaves its
  // button disabled.
  for (const char* text : {"Transcribe Timeline", "Timeline Markers to Same Clip", "Clip Markers to Same Timeline",
                           "Render Markers to Stills", "Render Markers to Clips"})
    if (auto it = extra_main_actions.find(text); it != extra_main_actions.end()) host_actions[text] = it->second;
  make_frame("resolve",
             {{"Transcribe Timeline", host_actions.count("Transcribe Timeline") > 0},
              {"Timeline Markers to Same Clip", host_actions.count("Timeline Markers to Same Clip") > 0},
              {"Clip Markers to Same Timeline", host_actions.count("Clip Markers to Same Timeline") > 0},
              {"Render Markers to Stills", host_actions.count("Render Markers to Stills") > 0},
              {"Render Markers to Clips", host_actions.count("Render Markers to Clips") > 0}},
             host_actions);
  // Queue is built in, and its button is always enabled. Every extra action is copied in
  // afterwards, so an extra action named "Queue" replaces it. Because run_gui registers "Ingest",
  // that button is enabled, while "Search" stays disabled if no extra action has that name.
  std::map<std::string, std::function<void()>> tool_actions = {{"Queue", [this] { open_queue_window(); }}};
  for (const auto& [text, action] : extra_main_actions) tool_actions[text] = action;
  make_frame("tool",
             {{"Ingest", tool_actions.count("Ingest") > 0},
              {"Open Transcription", tool_actions.count("Open Transcription") > 0},
              {"Open Story", tool_actions.count("Open Story") > 0},
              {"Queue", true},
              {"Search", tool_actions.count("Search") > 0},
              {"Assistant", tool_actions.count("Assistant") > 0}},
             tool_actions);
  auto* footer = new QWidget(w);
  auto* footer_layout = new QHBoxLayout(footer);
  footer_layout->setContentsMargins(ui::layout::kFooterButtonPad, 5, ui::layout::kFooterButtonPad, 10);
  w->status_label = new QLabel(footer);
  footer_layout->addWidget(w->status_label);
  layout->addWidget(footer);

#if !defined(Q_OS_MACOS)
  // On platforms other than macOS the window gets its own menu bar, which it owns through
  // set_menu_bar.
  auto menus = std::make_unique<UImenus>(*this, w);
  menus->load_menubar();
  w->set_menu_bar(std::move(menus));
#endif
  // Runs before the final sizing, so the fixed size fits the rows that are actually shown.
  update_main_window();
  // The filter is parented to the window and deleted with it. It looks up the "Ingest" extra
  // action when the key is pressed, not when the window is built.
  w->installEventFilter(new MainKeyFilter(
      [this] {
        if (auto it = extra_main_actions.find("Ingest"); it != extra_main_actions.end()) it->second();
      },
      w));
  w->adjustSize();
  w->setFixedSize(w->sizeHint());
  QLOG_INFO("Starting Vantrel GUI");
  w->show();
  return w;
}

// Shows a row at most once; an unknown key, or a row already marked shown, is ignored. The find
// comes first, so an unknown key never adds an entry to main_frame_shown_.
void toolkit_UI::show_main_window_frame(const std::string& frame) {
  auto it = main_frames_.find(frame);
  if (it == main_frames_.end() || main_frame_shown_[frame]) return;
  it->second->show();
  main_frame_shown_[frame] = true;
}

void toolkit_UI::hide_main_window_frame(const std::string& frame) {
  auto it = main_frames_.find(frame);
  if (it == main_frames_.end() || !main_frame_shown_[frame]) return;
  it->second->hide();
  main_frame_shown_[frame] = false;
}

// The tool row is always shown. The host row follows the resolve_connected hook and stays hidden
// while that hook is unset. The fixed size is lifted first because otherwise adjustSize could not
// grow or shrink the window after a row appears or goes.
void toolkit_UI::update_main_window() {
  show_main_window_frame("tool");
  if (resolve_connected && resolve_connected())
    show_main_window_frame("resolve");
  else
    hide_main_window_frame("resolve");
  if (auto* m = main_window()) {
    m->setMinimumSize(0, 0);
    m->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    m->adjustSize();
    m->setFixedSize(m->sizeHint());
  }
}

// Returns the ids of the items the queue reports for a call that passes the failed, done, canceled
// and canceling statuses as its filter. It returns an empty list when there is no queue, so
// on_exit then asks nothing.
std::vector<std::string> toolkit_UI::unfinished_queue_items() const {
  std::vector<std::string> ids;
  if (!queue_) return ids;
  Json items = queue_->get_all_queue_items(std::nullopt, std::vector<std::string>{"failed", "done", "canceled", "canceling"});
  for (auto& [id, record] : items.items()) ids.push_back(id);
  return ids;
}

// Returns false, leaving everything open, when queue items remain and the user declines to quit.
// Otherwise it closes every window, quits the application and returns true.
bool toolkit_UI::on_exit() {
  if (!unfinished_queue_items().empty()) {
    if (!ask_yes_no("Are you sure?",
                    "There are still items in the queue.\nThese will be restarted when you restart Vantrel.\n\n"
                    "Quit anyway?"))
      return false;
  }
  // Every window goes with the main one, each through its own close so what
  // it holds is written first. An ingest window's close would ask about
  // cancelling; its queue item stays for the next start instead.
  std::vector<std::string> ids;
  // The ids are copied first because closing a window changes windows_, which would otherwise be
  // changing while it is iterated.
  for (const auto& [id, w] : windows_)
    if (id != "main") ids.push_back(id);
  for (const auto& id : ids) {
    if (!windows_.count(id)) continue;  // gone with a window closed before it
    ui::VWindow* w = get_window_by_id(id);
    const auto type = window_types_.find(id);
    const bool ingest = type != window_types_.end() && type->second == "ingest";
    if (w && !ingest && w->close_action) w->close_action();
    // A window still registered after its close action, or an ingest window whose close was
    // skipped, is removed from the registry here.
    if (windows_.count(id)) destroy_window_(id);
  }
  // Dialogs and message boxes are not in the registry; a shown one would
  // outlive the program's windows.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top == main_window() || !top->isVisible()) continue;
    // A window of the program's own type is marked as closing before close() is called. Any
    // top-level window still visible after close() is hidden.
    if (auto* v = qobject_cast<ui::VWindow*>(top)) v->closing = true;
    top->close();
    if (top->isVisible()) top->hide();
  }
  if (auto* m = main_window()) {
    m->closing = true;
    m->close();
    // Called from the main window's own close event, close() does nothing.
    m->hide();
  }
  QLOG_DEBUG("All windows closed, quitting.");
  quit();
  return true;
}

QueueWindow* toolkit_UI::queue_window() const { return queue_window_.data(); }

// Builds the queue window's contents only when create_or_open_window returns an id. The callbacks
// are set before the first refresh so that list entries can already open transcriptions, the log
// and searches.
void toolkit_UI::open_queue_window() {
  auto id = create_or_open_window({.window_id = "queue", .title = "Queue", .resizable = true, .type = "queue"});
  if (!id) return;
  ui::VWindow* w = get_window_by_id(*id);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* qw = new QueueWindow(this, queue_, w);
  qw->open_transcription = open_transcription;
  qw->show_log = [this] { text_windows().open_log_window(); };
  // A finished indexing job opens a search over its files.
  qw->open_search = [this](const Json& search_file_paths) {
    SearchWindows* search = SearchWindows::of(*this);
    // Does nothing without search windows or when the payload is not a JSON array. Entries that
    // are not strings are dropped.
    if (!search || !search_file_paths.is_array()) return;
    std::vector<std::string> files;
    for (const auto& p : search_file_paths)
      if (p.is_string()) files.push_back(p.get<std::string>());
    search->open_advanced_search_window({}, files);
  };
  layout->addWidget(qw);
  w->setMinimumWidth(600);
  w->resize(600, 400);
  queue_window_ = qw;
  // Both observers are tied to the window's id: a change to one item refreshes the list, and a
  // change to the whole queue refreshes it with true.
  add_observer_to_window(*id, "update_queue_item", [qw] { qw->update_queue_window(); });
  add_observer_to_window(*id, "update_queue", [qw] { qw->update_queue_window(true); });
  qw->update_queue_window();
}

// ---- start ----

void follow_host_events(toolkit_UI& ui, TranscriptionWindows& windows) {
  // Needs the main window, so it must run after create_main_window; otherwise nothing is followed.
  // The observers keep references to ui and windows, so both must outlive the main window, as they
  // do in run_gui.
  if (!ui.get_window_by_id("main")) return;
  ui.add_observer_to_window("main", "resolve_changed", [&ui, &windows] {
    ui.update_main_window();
    windows.update_all_transcription_windows();
  });
  ui.add_observer_to_window("main", "timeline_changed", [&windows] { windows.on_timeline_changed(); });
  ui.add_observer_to_window("main", "tc_changed", [&windows] { windows.sync_all_transcription_windows(); });
}

void notify_user(ToolkitOps& hub, const std::string& title, const std::string& text) {
  // Title and text are copied into the lambda because it may run after the caller has returned.
  // The hub is held by reference and must still be alive when the lambda runs. If the interface
  // does not show the message, it goes to the log instead.
  auto show = [&hub, title, text] {
    if (!hub.show_in_interface(title, text)) QLOG_INFO("{}: {}", title, text);
  };
  // The interface lives on the GUI thread; jobs run on the queue's workers.
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
  else
    show();
}

int run_gui(Vantrel& app, ToolkitOps* hub, int& argc, char** argv, const GuiHooks& hooks) {
  QApplication qt_app(argc, argv);
  QApplication::setApplicationName("Vantrel");
  QString resources = find_ui_resource_dir(app.paths.data_dir);
  // When no resource directory is found, the path becomes just "/Vantrel.png" and the icon is
  // skipped.
  QIcon icon(resources + "/Vantrel.png");
  if (resources.isEmpty() || icon.isNull())
    QLOG_DEBUG("Could not load Vantrel icon.");
  else
    QApplication::setWindowIcon(icon);
  QLOG_DEBUG("Qt version {}", qVersion());

  // The UI, the installed window sets and resolve_operations are locals of this function. Every
  // pointer and reference handed to ui therefore stays valid only until exec() returns and this
  // function ends.
  toolkit_UI ui(app, hub);
  AppItemsUI app_items(&ui);
  ui.whisper_model_names = hooks.whisper_model_names;
  ui.whisper_languages = hooks.whisper_languages;
  // Holding Shift while starting an ingest passes true as the third argument. That is the same
  // value the File menu's "Ingest directory..." item passes.
  ui.extra_main_actions["Ingest"] = [&ui] {
    ui.button_ingest({}, "transcribe", QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
  };
  // Before the main window: its buttons and the queue window take the hooks.
  auto transcription_windows = install_transcription_windows(ui);
  auto story_edit = install_story_edit(ui, transcription_windows.get());
  auto search_windows = hooks.search_engine ? install_search_windows(ui, hooks.search_engine) : nullptr;
  if (search_windows) search_windows->video_search = hooks.video_search;
  auto assistant_windows = install_assistant_windows(ui, transcription_windows.get());
  // The main window's host row and the menus read the connection state through this hook.
  ui.resolve_connected = [] { return NLE::is_connected(); };
  ResolveOperations resolve_operations(ui);
  install_resolve_operations(ui, resolve_operations);
  ui.resolve_operations = &resolve_operations;
  ui.create_main_window();
  follow_host_events(ui, *transcription_windows);
  // The queue window opens at start only when the queue already holds items.
  if (ui.queue_has_items()) ui.open_queue_window();
  check_for_updates_in_background(ui);
  open_welcome_window_at_start(ui);
  QLOG_DEBUG("Main window open.");
  // Blocks until quit() is called, for example from on_exit.
  const int code = QApplication::exec();
  // The windows are gone; a thread they started (a model still downloading
  // for a search, an assistant reply) must not keep the program alive.
  end_process_after(std::chrono::seconds(10), code);
  return code;
}

// Starts a detached timer thread and returns at once. If the process is still running after the
// delay (10 s from run_gui), it logs a warning and tries, for at most 5 s, to flush pending
// transcription and story saves. It then flushes the log and ends with code through std::_Exit,
// which skips destructors and atexit handlers. If the process ends sooner, this thread ends with
// it.
void end_process_after(std::chrono::milliseconds delay, int code) {
  std::thread([delay, code] {
    std::this_thread::sleep_for(delay);
    QLOG_WARNING("Background work was still running {} ms after the windows closed; ending the program.",
                 delay.count());
    // Typed text is written first, but a save that hangs does not hold the end.
    std::packaged_task<void()> flush([] {
      Transcription::flush_all_pending_saves();
      Story::flush_all_pending_saves();
    });
    auto flushed = flush.get_future();
    // The flush runs on its own detached thread, so a save that hangs cannot block; wait_for gives
    // up after 5 s either way.
    std::thread(std::move(flush)).detach();
    flushed.wait_for(std::chrono::seconds(5));
    // The log is flushed explicitly because std::_Exit would end the process without it.
    logging::get().flush();
    std::_Exit(code);
  }).detach();
}

}  // namespace vantrel
