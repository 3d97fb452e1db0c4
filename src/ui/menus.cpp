/*
 * Builds and maintains the menu bar of one window. build_menus describes each menu as a list of
 * items, each with its text, key hint, an applies test, an action and an available flag. add_menu
 * turns these into QMenu and QAction objects. Just before a menu shows, update_menu finds the
 * current window again and enables each action only when it is available and its test holds.
 * Actions work on current_window_id_: on the main window's bar that is the focused window, and on
 * any other bar it is the bar's own window. Nothing is refreshed until load_menubar has run.
 */
#include "ui/menus.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTextEdit>
#include <QUrl>

#include <filesystem>

#include "core/logger.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "ui/app_items_ui.h"
#include "ui/assistant_window.h"
#include "ui/resolve_operations.h"
#include "ui/search_window.h"
#include "ui/story_editor.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_groups.h"
#include "ui/transcription_window.h"
#include "ui/welcome_window.h"
#include "ui/window.h"
#include "version.h"

namespace vantrel {

namespace {

// Looks up a shown transcription window by id. It returns null when the UI has no transcription
// windows installed.
TranscriptionWindow* shown_transcription(toolkit_UI& ui, const std::string& window_id) {
  return ui.transcription_windows ? ui.transcription_windows->find(window_id) : nullptr;
}

// Features whose windows or commands are not built yet. Their menu items
// stay in place, disabled, until the feature turns its switch on here.
namespace built {
// Each switch is passed as an item's available flag. All of them are true, so their items are
// enabled whenever their applies test holds.
constexpr bool story_editor = true;
constexpr bool search = true;
constexpr bool assistant = true;
constexpr bool preferences = true;
constexpr bool transcript_exports = true;
constexpr bool selection_commands = true;  // copy with timecodes, groups, re-transcribe, go to timecode
constexpr bool selection_to_markers = true;
}  // namespace built

const QString kProjectPage = "https://vantrel.app";
const QString kFeaturesPage = "https://vantrel.app/features";
const QString kIssuesPage = "https://vantrel.app/issues";

}  // namespace

// The bar is a child of the owning window, while this object has no Qt parent and lives as long as
// whoever holds it. is_main_ decides where update_current_window_references looks for the current
// window. The file-manager and browser launchers are replaceable function members; by default they
// start a detached process or open the URL through the desktop.
UImenus::UImenus(toolkit_UI& ui, ui::VWindow* parent) : QObject(nullptr), ui_(ui), parent_(parent) {
  is_main_ = parent_ && parent_->window_id == "main";
  menubar_ = new QMenuBar(parent_);
  // One bar per window here; the desktop's global menu would merge them.
  menubar_->setNativeMenuBar(false);
  // Starts from the main window's current on-top state; the Window menu item updates it.
  keep_main_on_top_ = ui_.get_window_on_top_state("main");
  start_file_manager = [](const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
  };
  open_url = [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); };
}

UImenus::~UImenus() = default;

QString UImenus::file_manager_name() {
#if defined(Q_OS_MACOS)
  return "Finder";
#elif defined(Q_OS_WIN)
  return "Explorer";
#else
  return "File Browser";
#endif
}

// Replaces only parts that are exactly "Ctrl". For example, "Ctrl+Shift+s" becomes
// "Control+Shift+s" (or "Command+Shift+s" on macOS), while "Shift+c" is left unchanged.
QString UImenus::key_hint(const QString& hint) {
  if (hint.isEmpty()) return hint;
#if defined(Q_OS_MACOS)
  const QString ctrl = "Command";
#else
  const QString ctrl = "Control";
#endif
  QStringList parts = hint.split('+');
  for (auto& p : parts)
    if (p == "Ctrl") p = ctrl;
  return parts.join('+');
}

// Does nothing before load_menubar. On the main bar, an empty focused-window id falls back to
// "main". An empty id leaves the window type unset, so every type test then fails.
void UImenus::update_current_window_references() {
  if (!loaded_) return;
  current_window_id_ = is_main_ ? ui_.current_focused_window() : (parent_ ? parent_->window_id : std::string());
  if (current_window_id_.empty() && is_main_) current_window_id_ = "main";
  current_window_type_ = current_window_id_.empty() ? std::nullopt : ui_.get_window_type(current_window_id_);
}

// True only when a type is set and it equals "transcription".
bool UImenus::is_transcription() const { return current_window_type_ == std::string("transcription"); }

bool UImenus::has_selection() const {
  TranscriptionWindow* window = is_transcription() ? shown_transcription(ui_, current_window_id_) : nullptr;
  return window && window->has_selected_segments();
}

// Uses the UI's resolve_connected hook when it is set, and otherwise asks NLE directly.
bool UImenus::connected() const { return ui_.resolve_connected ? ui_.resolve_connected() : NLE::is_connected(); }

// Requires both a connection and a current timeline in the NLE state.
bool UImenus::has_timeline() const { return connected() && NLE::state().current_timeline.has_value(); }

bool UImenus::window_has_text_area() const {
  ui::VWindow* w = ui_.get_window_by_id(current_window_id_);
  return w && w->text_area;
}

bool UImenus::text_area_has_selection() const {
  ui::VWindow* w = ui_.get_window_by_id(current_window_id_);
  return w && w->text_area && w->text_area->textCursor().hasSelection();
}

// Runs only once. loaded_ is set before the refresh because update_current_window_references
// returns early while loaded_ is false.
void UImenus::load_menubar() {
  if (loaded_) return;
  build_menus();
  loaded_ = true;
  update_current_window_references();
}

// An item with empty text becomes a separator. The key hint is only shown as text after a tab; no
// shortcut is registered here.
void UImenus::add_menu(Menu menu) {
  menu.qmenu = menubar_->addMenu(menu.title);
  for (auto& item : menu.items) {
    if (item.text.isEmpty()) {
      menu.qmenu->addSeparator();
      continue;
    }
    const QString hint = key_hint(item.hint);
    item.qaction = menu.qmenu->addAction(hint.isEmpty() ? item.text : item.text + "\t" + hint);
    item.qaction->setCheckable(item.check);
    if (!item.available) item.qaction->setToolTip(kNotAvailable);
    auto action = item.action;
    bool available = item.available;
    // Copies of the action and the available flag are captured because the item is moved into
    // menus_ afterwards. An unavailable item does nothing even when triggered.
    connect(item.qaction, &QAction::triggered, this, [action, available] {
      if (available && action) action();
    });
  }
  menu.qmenu->setToolTipsVisible(true);
  const QString title = menu.title;
  // Every menu refreshes its items' state just before it opens.
  connect(menu.qmenu, &QMenu::aboutToShow, this, [this, title] { update_menu(title); });
  menus_.push_back(std::move(menu));
}

// An empty applies test counts as true. The result is stored on the action as the "applies"
// property for applies() to read. An item is enabled only when it is available and applies. Its
// check mark is set only when it is checkable and has a checked callback.
void UImenus::update_menu(const QString& menu_title) {
  update_current_window_references();
  for (auto& menu : menus_) {
    if (menu.title != menu_title) continue;
    for (auto& item : menu.items) {
      if (!item.qaction) continue;
      const bool applies = !item.applies || item.applies();
      item.qaction->setProperty("applies", applies);
      item.qaction->setEnabled(item.available && applies);
      if (item.check && item.checked) item.qaction->setChecked(item.checked());
    }
  }
}

QMenu* UImenus::menu(const QString& menu_title) const {
  for (const auto& m : menus_)
    if (m.title == menu_title) return m.qmenu;
  return nullptr;
}

// Returns the first item with a matching menu title and text; separators never match. The result
// is null when there is no match.
const UImenus::Item* UImenus::find_item(const QString& menu_title, const QString& item_text) const {
  for (const auto& m : menus_)
    if (m.title == menu_title)
      for (const auto& i : m.items)
        if (!i.text.isEmpty() && i.text == item_text) return &i;
  return nullptr;
}

QAction* UImenus::action(const QString& menu_title, const QString& item_text) const {
  const Item* item = find_item(menu_title, item_text);
  return item ? item->qaction : nullptr;
}

// Reads the result of the last refresh, so it is false for any item whose menu has never been
// shown.
bool UImenus::applies(const QString& menu_title, const QString& item_text) const {
  const Item* item = find_item(menu_title, item_text);
  return item && item->qaction && item->qaction->property("applies").toBool();
}

void UImenus::build_menus() {
  // An empty function, which update_menu treats as always applying.
  auto always = std::function<bool()>();
  auto transcription = [this] { return is_transcription(); };
  auto selection = [this] { return has_selection(); };
  auto story = [this] { return current_window_type_ == std::string("story_editor"); };
  // The story editor's own history.
  auto story_can = [this](bool redo) {
    auto doc = ui_.story_edit ? ui_.story_edit->window_story(current_window_id_) : nullptr;
    return doc && (redo ? doc->can_redo() : doc->can_undo());
  };
  auto search_window = [this] { return current_window_type_ == std::string("search"); };
  auto assistant_window = [this] { return current_window_type_ == std::string("assistant"); };
  auto timeline = [this] { return has_timeline(); };
  auto transcription_timeline = [this] { return is_transcription() && has_timeline(); };
  auto selection_timeline = [this] { return has_selection() && has_timeline(); };
  // Uses current_window_id_ as last refreshed and does nothing when it is empty.
  auto on_window = [this](std::function<void(const std::string&)> f) {
    return [this, f] {
      if (!current_window_id_.empty()) f(current_window_id_);
    };
  };
  // Refreshes the current window when the item is triggered and runs f only when that window is a
  // shown transcription window, so an item picked after focus has moved does not act on the wrong
  // window.
  auto on_transcription = [this](std::function<void(TranscriptionWindow&)> f) {
    return [this, f] {
      update_current_window_references();
      if (TranscriptionWindow* window = shown_transcription(ui_, current_window_id_); window && is_transcription())
        f(*window);
    };
  };
  // Does nothing when the UI has no resolve_operations set.
  auto resolve_operation = [this](const std::string& operation) {
    return [this, operation] {
      if (ui_.resolve_operations) ui_.resolve_operations->execute_resolve_operation(operation);
    };
  };
  // Empty text, which add_menu turns into a separator line.
  const Item separator{};
  // Evaluated once, while the menus are built, so a task registered later does not enable its item
  // on this bar.
  auto task_registered = [this](const char* task) { return ui_.hub() && ui_.hub()->is_queue_task_registered(task); };

  Menu file{"File", {}};
  file.items = {
      {"New story...", "", always,
       [this] {
         if (ui_.story_edit) ui_.story_edit->open_new_story_editor_window();
       },
       built::story_editor},
      {"Open story file...", "", always,
       [this] {
         if (ui_.story_edit) ui_.story_edit->open_story_editor_window();
       },
       built::story_editor},
      separator,
      {"Open transcription file...", "", always,
       [this] {
         if (ui_.transcription_windows) ui_.transcription_windows->open_transcript();
       }},
      separator,
      {"Ingest files...", "", always, [this] { ui_.button_ingest(); }},
      {"Ingest directory...", "", always, [this] { ui_.button_ingest({}, "transcribe", true); }},
      separator,
      {"Transcribe audio files...", "", always,
       [this] { ui_.button_ingest({}, "transcribe", false, std::nullopt, std::nullopt, std::nullopt, false); }},
      {"Translate audio files...", "", always,
       [this] { ui_.button_ingest({}, "translate", false, std::nullopt, std::nullopt, std::nullopt, false); }},
      separator,
      {"Export story as Text or Fountain...", "", story,
       [this] {
         if (ui_.story_edit) ui_.story_edit->button_export_as_text(current_window_id_);
       },
       built::story_editor},
      {"Export story as EDL or FCP7XML...", "", story,
       [this] {
         if (ui_.story_edit) ui_.story_edit->button_export_as_timeline(current_window_id_);
       },
       built::story_editor},
      separator,
      {"Export transcript as...", "Ctrl+Shift+s", transcription,
       on_transcription([](TranscriptionWindow& e) { e.commands().button_export_as(); }),
       built::transcript_exports},
      {"Export transcript as AVID DS...", "", transcription,
       on_transcription([](TranscriptionWindow& e) { e.commands().button_export_as_avid_ds(); }),
       built::transcript_exports},
      {"Export transcript as Fusion Text...", "", transcription,
       on_transcription([](TranscriptionWindow& e) { e.commands().button_export_as_fusion_text_comp(); }),
       built::transcript_exports},
      separator,
      {"Show transcription in " + file_manager_name(), "", transcription,
       [this] { show_transcription_in_file_manager(); }},
      {"Open configuration folder", "", always, [this] { open_configuration_folder(); }},
      {"Open last used folder", "", always, [this] { open_last_used_folder(); }},
  };
#if !defined(Q_OS_MACOS)
  // macOS has no Preferences item here. Where it exists, it does nothing unless the app's items UI
  // can be found.
  file.items.push_back({"Preferences...", "", always,
                        [this] {
                          if (auto* items = AppItemsUI::of(ui_)) items->open_preferences_window();
                        },
                        built::preferences});
#endif
  add_menu(std::move(file));

  Menu edit{"Edit", {}};
  edit.items = {
      // The documents' own edit history (line text, times, splits and merges).
      {"Undo", "Ctrl+z",
       [this, story, story_can] {
         if (story()) return story_can(false);
         auto t = is_transcription() && shown_transcription(ui_, current_window_id_)
                      ? shown_transcription(ui_, current_window_id_)->get_window_transcription()
                      : nullptr;
         return t && t->can_undo();
       },
       [this, story, undo = on_transcription([](TranscriptionWindow& e) { e.editing().undo_edit(); })] {
         if (story() && ui_.story_edit)
           ui_.story_edit->undo(current_window_id_);
         else
           undo();
       }},
      {"Redo", "Ctrl+Shift+z",
       [this, story, story_can] {
         if (story()) return story_can(true);
         auto t = is_transcription() && shown_transcription(ui_, current_window_id_)
                      ? shown_transcription(ui_, current_window_id_)->get_window_transcription()
                      : nullptr;
         return t && t->can_redo();
       },
       [this, story, redo = on_transcription([](TranscriptionWindow& e) { e.editing().redo_edit(); })] {
         if (story() && ui_.story_edit)
           ui_.story_edit->redo(current_window_id_);
         else
           redo();
       }},
      separator,
      {"Find...", "Ctrl+f",
       [this] {
         // Applies only when the current window has a find action.
         ui::VWindow* w = ui_.get_window_by_id(current_window_id_);
         return w && static_cast<bool>(w->find_action);
       },
       [this] {
         if (ui::VWindow* w = ui_.get_window_by_id(current_window_id_); w && w->find_action) w->find_action();
       }},
      {"Select All", "Ctrl+a", [this] { return is_transcription() || window_has_text_area(); },
       [this] {
         if (TranscriptionWindow* window = is_transcription() ? shown_transcription(ui_, current_window_id_) : nullptr) {
           window->button_select_deselect_all();
         } else if (ui::VWindow* w = ui_.get_window_by_id(current_window_id_); w && w->text_area) {
           w->text_area->selectAll();
         }
       }},
      {"Copy", "Ctrl+c", [this] { return text_area_has_selection(); },
       [this] {
         if (ui::VWindow* w = ui_.get_window_by_id(current_window_id_); w && w->text_area) w->text_area->copy();
       }},
      separator,
      {"Copy to Clipboard with TC", "Ctrl+Shift+c", selection,
       on_transcription([](TranscriptionWindow& e) { e.commands().button_copy_segments_to_clipboard(); }),
       built::selection_commands},
      {"Copy to Clipboard with Block TC", "Shift+c", selection,
       on_transcription(
           [](TranscriptionWindow& e) { e.commands().button_copy_segments_to_clipboard(true); }),
       built::selection_commands},
      {"Add to Group", "Ctrl+g", selection,
       on_transcription([](TranscriptionWindow& e) {
         if (TranscriptGroupsModule* groups = e.groups_module()) groups->add_new_group();
       }),
       built::selection_commands},
      {"Re-transcribe...", "t", selection,
       on_transcription([](TranscriptionWindow& e) { e.commands().button_retranscribe(); }),
       built::selection_commands},
      separator,
      {"Go to timecode...", "=", transcription,
       on_transcription([](TranscriptionWindow& e) { e.commands().go_to_timecode_dialog(); }),
       built::selection_commands},
      separator,
      // Available once the hub has an operation for the work.
      {"Detect speakers", "", transcription,
       on_transcription([](TranscriptionWindow& e) { e.commands().button_detect_speakers(); }),
       task_registered("speaker_detection")},
      {"Group questions", "", transcription,
       on_transcription([](TranscriptionWindow& e) { e.commands().button_group_questions(); }),
       task_registered("group_questions")},
  };
  add_menu(std::move(edit));

  // Search windows exist when the program has a search engine.
  const bool search_available = built::search && SearchWindows::of(ui_) != nullptr;
  auto on_search = [this](std::function<void(SearchWindows&)> f) {
    return [this, f] {
      if (SearchWindows* windows = SearchWindows::of(ui_)) f(*windows);
    };
  };
  add_menu({"Search",
            {
                {"Advanced Search in files...", "", always,
                 on_search([](SearchWindows& w) { w.open_advanced_search_window(); }), search_available},
                {"Advanced Search in folders...", "", always,
                 on_search([](SearchWindows& w) { w.open_advanced_search_window({}, {}, true); }), search_available},
                separator,
                {"Change search model...", "", search_window,
                 on_search([this](SearchWindows& w) { w.button_search_change_model(current_window_id_); }),
                 search_available},
                {"List files used for search...", "", search_window,
                 on_search([this](SearchWindows& w) { w.button_search_list_files(current_window_id_); }),
                 search_available},
                separator,
                {"Advanced Search in current transcription...", "", transcription,
                 on_search([this](SearchWindows& w) {
                   update_current_window_references();
                   if (is_transcription()) w.open_advanced_search_window(current_window_id_);
                 }),
                 search_available},
            }});

  add_menu({"Assistant",
            {
                {"Open Assistant...", "", always,
                 [] {
                   if (auto* windows = AssistantWindows::instance()) windows->open_assistant_window();
                 },
                 built::assistant},
                separator,
                {"Send to Assistant", "o", transcription,
                 on_transcription([](TranscriptionWindow& edit) {
                   send_transcription_to_assistant(edit, false);
                 }),
                 built::assistant},
                {"Send to Assistant with TC", "Shift+o", transcription,
                 on_transcription([](TranscriptionWindow& edit) {
                   send_transcription_to_assistant(edit, true);
                 }),
                 built::assistant},
                separator,
                {"Current Assistant Settings...", "", assistant_window, on_window([](const std::string& id) {
                   if (auto* windows = AssistantWindows::instance()) windows->open_assistant_window_settings(id);
                 }),
                 built::assistant},
            }});

  add_menu({"Integrations",
            {
                {"Connect to Resolve API", "", [this] { return !connected(); },
                 [this] {
                   if (ui_.resolve_operations) ui_.resolve_operations->on_connect_resolve_api_press();
                 }},
                {"Disable Resolve API", "", [this] { return connected(); },
                 [this] {
                   if (ui_.resolve_operations) ui_.resolve_operations->on_disable_resolve_api_press();
                 }},
                separator,
                {"Render and Transcribe Timeline", "", timeline,
                 [this] { ui_.button_nle_transcribe_timeline("transcribe"); }},
                {"Render and Translate Timeline", "", timeline,
                 [this] { ui_.button_nle_transcribe_timeline("translate"); }},
                {"Copy Timeline Markers to Timeline Bin Clip", "", timeline,
                 resolve_operation("copy_markers_timeline_to_clip")},
                {"Copy Timeline Bin Clip Markers to Timeline", "", timeline,
                 resolve_operation("copy_markers_clip_to_timeline")},
                {"Render Markers to Clips", "", timeline, resolve_operation("render_markers_to_clips")},
                {"Render Markers to Stills", "", timeline, resolve_operation("render_markers_to_stills")},
                separator,
                {"Quick Selection to Markers", "m", selection_timeline,
                 on_transcription([](TranscriptionWindow& e) { e.commands().button_segments_to_markers(); }),
                 built::selection_to_markers},
                {"Selection to Markers", "Shift+m", selection_timeline,
                 on_transcription(
                     [](TranscriptionWindow& e) { e.commands().button_segments_to_markers(true); }),
                 built::selection_to_markers},
                {"Markers to Segments", "Ctrl+m", transcription_timeline,
                 on_transcription([](TranscriptionWindow& e) { e.button_markers_to_segments(); })},
                {"Move Playhead to Selection Start", ";", transcription_timeline,
                 on_transcription([](TranscriptionWindow& e) { e.go_to_selected_time(); })},
                {"Move Playhead to Selection End", "'", transcription_timeline,
                 on_transcription([](TranscriptionWindow& e) { e.go_to_selected_time(true); })},
                {"Align Segment Start to Playhead", ":", transcription_timeline,
                 on_transcription(
                     [](TranscriptionWindow& e) { e.align_line_to_playhead(false); })},
                {"Align Segment End to Playhead", "\"", transcription_timeline,
                 on_transcription([](TranscriptionWindow& e) { e.align_line_to_playhead(true); })},
            }});

  Menu window{"Window", {}};
  Item keep_main{"Keep main window on top", "", always, [this] {
                   // Flips the main window's on-top state and keeps the result the UI returns.
                   keep_main_on_top_ = ui_.window_on_top("main", !ui_.get_window_on_top_state("main"));
                 }};
  keep_main.check = true;
  keep_main.checked = [this] { return ui_.get_window_on_top_state("main"); };
  // Applies only when a window other than the main one is current.
  Item keep_current{"Keep window on top", "", [this] { return !current_window_id_.empty() && current_window_id_ != "main"; },
                    [this] {
                      update_current_window_references();
                      if (current_window_id_.empty()) {
                        QLOG_DEBUG("Unable to determine current window id.");
                        return;
                      }
                      ui_.window_on_top(current_window_id_);
                    }};
  keep_current.check = true;
  keep_current.checked = [this] {
    return !current_window_id_.empty() && ui_.get_window_on_top_state(current_window_id_);
  };
  // Never closes the main window, and closes no window that has no close action.
  Item close{"Close window", "Ctrl+Shift+W",
             [this] {
               ui::VWindow* w = ui_.get_window_by_id(current_window_id_);
               return w && current_window_id_ != "main" && static_cast<bool>(w->close_action);
             },
             [this] {
               update_current_window_references();
               ui::VWindow* w = ui_.get_window_by_id(current_window_id_);
               if (current_window_id_.empty() || !w) {
                 QLOG_DEBUG("Unable to determine current window id.");
                 return;
               }
               if (current_window_id_ != "main" && w->close_action) w->close_action();
             }};
  // The items are copied into the menu, so the local objects can go out of scope.
  window.items = {keep_main, keep_current, close};
  add_menu(std::move(window));

  Menu help{"Help", {}};
#if defined(Q_OS_MACOS)
  help.items.push_back({"Go to project page", "", always, [this] { open_web_page(kProjectPage); }});
  help.items.push_back({"Welcome Window", "", always, [this] { open_welcome_window(ui_); }});
#else
  help.items.push_back({"About", "", always, [this] {
                          if (auto* items = AppItemsUI::of(ui_)) {
                            items->open_about_window();
                            return;
                          }
                          // The fixed version text is shown only when the app's items UI cannot be
                          // found.
                          ui_.show_message("info", "About Vantrel",
                                           QString("Vantrel v%1\n\nTranscription, search and story tools for film "
                                                   "and video editors.")
                                               .arg(kVersion));
                        }});
  help.items.push_back({"Welcome Window", "", always, [this] { open_welcome_window(ui_); }});
  help.items.push_back(separator);
#endif
  help.items.push_back({"Features info", "", always, [this] { open_web_page(kFeaturesPage); }});
  help.items.push_back({"Report an issue", "", always, [this] { open_web_page(kIssuesPage); }});
  help.items.push_back({"Visit the Vantrel website", "", always, [this] { open_web_page(kProjectPage); }});
  add_menu(std::move(help));
  (void)on_window;
}

// ---- folders ----

bool UImenus::open_folder(const std::string& path) {
#if defined(Q_OS_MACOS)
  // Returns whatever the launcher reports about starting the file manager on each platform, not
  // whether the folder actually opened.
  return start_file_manager("open", {"-R", QString::fromStdString(path)});
#elif defined(Q_OS_WIN)
  return start_file_manager("explorer", {QString::fromStdString(path)});
#else
  return start_file_manager("xdg-open", {QString::fromStdString(path)});
#endif
}

void UImenus::open_last_used_folder() {
  namespace fs = std::filesystem;
  const fs::path dir = ui_.app().initial_target_dir();
  std::error_code ec;
  // The error_code form keeps a missing or unreadable path from throwing; it just counts as no
  // folder.
  if (dir.empty() || !fs::is_directory(dir, ec)) {
    QLOG_DEBUG("No last folder to open.");
    ui_.show_message("info", "No last folder to open", "No last folder to open.");
    return;
  }
  if (open_folder(dir.string())) return;
  QLOG_ERROR("Please open the folder manually on your system: {}", dir.string());
  ui_.show_message("warning", "Last used folder",
                   "No file manager could be started. Please open the folder manually:\n\n" +
                       QString::fromStdString(dir.string()));
}

void UImenus::open_web_page(const QString& url) {
  // Without a launcher, or when it fails, the URL is logged and shown to the user instead.
  if (open_url && open_url(url)) return;
  QLOG_WARNING("No web browser could be started for {}", url.toStdString());
  ui_.show_message("warning", "No web browser",
                   "No web browser could be started on this system.\nThe page is at:\n\n" + url);
}

void UImenus::open_configuration_folder() {
  const std::string dir = ui_.app().user_data_path.string();
  const QString path = QString::fromStdString(dir);
  // Starting the file manager succeeds even where none is installed, so the
  // path is always shown.
  if (open_folder(dir)) {
    ui_.show_message("info", "Configuration folder",
                     "The configuration folder opens in your file manager when one is installed. It is:\n\n" + path);
    return;
  }
  QLOG_ERROR("Please open the folder manually on your system: {}", dir);
  ui_.show_message("warning", "Configuration folder",
                   "No file manager could be started. Please open the configuration folder manually:\n\n" + path);
}

void UImenus::show_transcription_in_file_manager() {
  update_current_window_references();
  // Does nothing unless the current window is a transcription window that shows a transcription.
  auto t = is_transcription() && shown_transcription(ui_, current_window_id_)
                      ? shown_transcription(ui_, current_window_id_)->get_window_transcription()
                      : nullptr;
  if (!t) return;
  const QString file = QString::fromStdString(t->transcription_file_path());
#if defined(Q_OS_MACOS)
  start_file_manager("open", {"-R", file});
#elif defined(Q_OS_WIN)
  // Windows needs an existing file here; the "/select," argument asks the file manager to
  // highlight that file.
  if (!QFileInfo(file).isFile()) {
    QLOG_DEBUG("Invalid file path: {}", file.toStdString());
    return;
  }
  start_file_manager("explorer", {"/select," + QDir::toNativeSeparators(file)});
#else
  // On the remaining platforms the file's containing folder is opened, not the file itself.
  if (!start_file_manager("xdg-open", {QFileInfo(file).absolutePath()})) {
    QLOG_ERROR("Please open the folder manually on your system: {}", QFileInfo(file).absolutePath().toStdString());
    ui_.show_message("warning", "Transcription folder",
                     "No file manager could be started. The transcription is:\n\n" + file);
  }
#endif
}

}  // namespace vantrel
