/*
 * Checks the menu bars the program builds: the seven menus with their items in order, which items
 * are enabled and which apply on the main window, on a transcription window and on a story editor
 * type window, how the integration items follow the host's connection, and what the folder,
 * keep-on-top and help items do. Each test gets a fresh fixture. It holds a hub whose host is
 * StandInHost, a toolkit_UI that records its messages, the transcription windows, and the main
 * window with its menus. Tests look items up through item(), which runs update_menu first, so
 * enable rules are checked as the user would meet them on opening the menu. TearDown releases the
 * controllers and clears NLE's shared state, so one test's connection or notifier does not reach
 * the next.
 */
#include "ui/menus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>

#include "core/json_file.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/resolve_operations.h"
#include "ui/transcription_window.h"
#include "ui/window.h"
#include "ui_fixture.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// A host that answers with one snapshot and records marker copies.
class StandInHost : public NleHost {
 public:
  // Every query returns this snapshot. connect_with_timeline fills it.
  Json data = Json::object();
  // Holds one [source, destination] pair for each copy_markers call. The timeline test compares
  // it.
  Json copies = Json::array();
  bool api_module_available() const override { return false; }  // no polling here
  // The flag is ignored. Setting the timecode also answers with the same snapshot.
  std::optional<Json> get_resolve_data(bool) override { return data; }
  std::optional<Json> set_resolve_tc(const std::string&) override { return data; }
  bool copy_markers(const std::string& s, const std::string& d, const std::string&, const std::string&,
                    bool) override {
    copies.push_back({s, d});
    return true;
  }
  std::optional<Json> render_markers(const RenderMarkersOptions&) override { return Json::array(); }
  // The file imports as one item, named by its own path.
  std::optional<std::vector<std::string>> import_media(const std::string& path) override {
    return std::vector<std::string>{path};
  }
  // Rendering reports that nothing was done.
  std::optional<Json> render_timeline(const RenderTimelineOptions&) override { return std::nullopt; }
  std::optional<std::vector<std::string>> render_jobs(const std::vector<std::string>&, bool, const Json&) override {
    return std::nullopt;
  }
};

// Separators show as "-", so expected lists can write them inline. Other items give their text,
// which carries any shortcut after a tab, as in "Undo\tControl+z".
QString shown(QAction* a) { return a->isSeparator() ? QString("-") : a->text(); }

// Returns the menu's actions as shown, in menu order.
QStringList items_of(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) out << shown(a);
  return out;
}

}  // namespace

class MenusTest : public testing::Test {
 protected:
  // NLE's shared state is cleared before the hub exists, so nothing from an earlier test carries
  // over. The hub gets the shared host through make_resolve_api, which lets tests change
  // host->data later. Messages are recorded as "type|title|text" and every question is answered
  // no. The operations and the transcription windows are installed before create_main_window, so
  // the main bar has them.
  void SetUp() override {
    test::qt_app();
    NLE::clear();
    host = std::make_shared<StandInHost>();
    auto o = test::quick_hub_options(nullptr);
    o.make_resolve_api = [this]() -> std::shared_ptr<NleHost> { return host; };
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    hub->resolve_enable();
    Transcription::set_notifier([h = hub.get()](const std::string& action) { h->notify_observers(action); });
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->show_message = [this](const std::string& type, const QString& title, const QString& text) {
      messages.push_back(type + "|" + title.toStdString() + "|" + text.toStdString());
    };
    ui->ask_yes_no = [](const QString&, const QString&) { return false; };
    operations = std::make_unique<ResolveOperations>(*ui);
    install_resolve_operations(*ui, *operations);
    edit = install_transcription_windows(*ui);
    ui->transcription_windows = edit.get();
    ui->resolve_operations = operations.get();
    // Connection is read from NLE's shared state, which connect_with_timeline sets directly.
    ui->resolve_connected = [] { return NLE::is_connected(); };
    ui->create_main_window();
    main_menus = ui->main_window()->menus();
  }
  // Torn down in the reverse of SetUp. The static notifier is cleared so it no longer holds the
  // destroyed hub. Pending saves are flushed before the temporary directory goes. Leftover
  // top-level widgets are marked for deletion, then events are processed.
  void TearDown() override {
    edit.reset();
    ui.reset();
    hub.reset();
    NLE::clear();
    Transcription::set_notifier(nullptr);
    Transcription::flush_all_pending_saves();
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
  }

  // A transcription of five spoken lines; the window's id.
  std::string open_transcription() {
    Json segments = Json::array();
    for (int i = 0; i < 5; ++i)
      segments.push_back({{"id", i}, {"start", i}, {"end", i + 1}, {"text", "Line " + std::to_string(i + 1)}});
    // Kept in a member so tests can look for the path in recorded messages.
    path = dir.path() / "talk.transcription.json";
    std::string error;
    EXPECT_TRUE(write_json_file(path, Json{{"name", "Talk"}, {"segments", segments}}, 4, &error)) << error;
    EXPECT_TRUE(edit->open(path.string()));
    // The id comes from the path, so it can be looked up with get_window_by_id.
    return TranscriptionWindows::window_id_for(path.string());
  }
  // The window must exist, since a missing id would dereference null.
  UImenus* menus_of(const std::string& window_id) { return ui->get_window_by_id(window_id)->menus(); }
  // Opens the menu the way the user does: its rules run first.
  QAction* item(UImenus* menus, const QString& menu, const QString& text) {
    menus->update_menu(menu);
    return menus->action(menu, text);
  }
  // Sets both the host's snapshot and NLE's state directly. No polling runs, because
  // api_module_available is false, so this is how the menus come to see a connected host with a
  // current timeline.
  void connect_with_timeline() {
    host->data = {{"resolve", true},
                  {"currentProject", "Doc"},
                  {"currentTimeline", {{"name", "Main Edit"}, {"markers", Json::object()}}},
                  {"binClips", Json::object()}};
    NLE::update([](NleState& s) {
      s.resolve = true;
      s.current_project = "Doc";
      s.current_timeline = Json{{"name", "Main Edit"}, {"markers", Json::object()}, {"startTC", "01:00:00:00"}};
    });
  }

  test::AppFixture fixture;
  test::TempDir dir;
  fs::path path;
  std::shared_ptr<StandInHost> host;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<ResolveOperations> operations;
  std::unique_ptr<TranscriptionWindows> edit;
  UImenus* main_menus = nullptr;
  std::vector<std::string> messages;
};

TEST_F(MenusTest, SevenMenusWithTheirItemsInOrderAndHints) {
  ASSERT_NE(main_menus, nullptr);
  QStringList titles;
  for (QAction* a : main_menus->menubar()->actions()) titles << a->text();
  EXPECT_EQ(titles, QStringList({"File", "Edit", "Search", "Assistant", "Integrations", "Window", "Help"}));

  const std::vector<std::pair<QString, QStringList>> expected = {
      {"File",
       {"New story...", "Open story file...", "-", "Open transcription file...", "-", "Ingest files...",
        "Ingest directory...", "-", "Transcribe audio files...", "Translate audio files...", "-",
        "Export story as Text or Fountain...", "Export story as EDL or FCP7XML...", "-",
        "Export transcript as...\tControl+Shift+s", "Export transcript as AVID DS...",
        "Export transcript as Fusion Text...", "-", "Show transcription in File Browser", "Open configuration folder",
        "Open last used folder", "Preferences..."}},
      {"Edit",
       {"Undo\tControl+z", "Redo\tControl+Shift+z", "-", "Find...\tControl+f", "Select All\tControl+a",
        "Copy\tControl+c", "-", "Copy to Clipboard with TC\tControl+Shift+c", "Copy to Clipboard with Block TC\tShift+c",
        "Add to Group\tControl+g", "Re-transcribe...\tt", "-", "Go to timecode...\t=", "-", "Detect speakers",
        "Group questions"}},
      {"Search",
       {"Advanced Search in files...", "Advanced Search in folders...", "-", "Change search model...",
        "List files used for search...", "-", "Advanced Search in current transcription..."}},
      {"Assistant",
       {"Open Assistant...", "-", "Send to Assistant\to", "Send to Assistant with TC\tShift+o", "-",
        "Current Assistant Settings..."}},
      {"Integrations",
       {"Connect to Resolve API", "Disable Resolve API", "-", "Render and Transcribe Timeline",
        "Render and Translate Timeline", "Copy Timeline Markers to Timeline Bin Clip",
        "Copy Timeline Bin Clip Markers to Timeline", "Render Markers to Clips", "Render Markers to Stills", "-",
        "Quick Selection to Markers\tm", "Selection to Markers\tShift+m", "Markers to Segments\tControl+m",
        "Move Playhead to Selection Start\t;", "Move Playhead to Selection End\t'",
        "Align Segment Start to Playhead\t:", "Align Segment End to Playhead\t\""}},
      {"Window", {"Keep main window on top", "Keep window on top", "Close window\tControl+Shift+W"}},
      {"Help", {"About", "Welcome Window", "-", "Features info", "Report an issue", "Visit the Vantrel website"}},
  };
  // Each menu's items are compared as a whole list, so a missing, extra or moved item fails.
  for (const auto& [menu, items] : expected) {
    ASSERT_NE(main_menus->menu(menu), nullptr) << menu.toStdString();
    EXPECT_EQ(items_of(main_menus->menu(menu)), items) << menu.toStdString();
  }
  EXPECT_TRUE(main_menus->action("Window", "Keep main window on top")->isCheckable());
  EXPECT_TRUE(main_menus->action("Window", "Keep window on top")->isCheckable());
  // The bar sits above the main window's buttons and counts in its size.
  EXPECT_GT(main_menus->menubar()->height(), 0);
  EXPECT_GE(ui->main_window()->contentsMargins().top(), main_menus->menubar()->sizeHint().height());
}

TEST_F(MenusTest, MainWindowFocused) {
  // These items need a document or a window other than the main one. On the main bar they are both
  // disabled and reported as not applying.
  const std::vector<std::pair<QString, QString>> disabled = {
      {"File", "Export story as Text or Fountain..."}, {"File", "Export story as EDL or FCP7XML..."},
      {"File", "Export transcript as..."},             {"File", "Show transcription in File Browser"},
      {"Edit", "Find..."},                             {"Edit", "Select All"},
      {"Edit", "Copy to Clipboard with TC"},           {"Edit", "Undo"},
      {"Window", "Keep window on top"},                {"Window", "Close window"},
  };
  for (const auto& [menu, text] : disabled) {
    QAction* a = item(main_menus, menu, text);
    ASSERT_NE(a, nullptr) << text.toStdString();
    EXPECT_FALSE(a->isEnabled()) << text.toStdString();
    EXPECT_FALSE(main_menus->applies(menu, text)) << text.toStdString();
  }
  // Items that need no document stay enabled on the main bar.
  for (const auto& [menu, text] : std::vector<std::pair<QString, QString>>{{"File", "Open transcription file..."},
                                                                           {"File", "New story..."},
                                                                           {"File", "Open story file..."},
                                                                           {"File", "Ingest files..."},
                                                                           {"File", "Open last used folder"},
                                                                           {"Window", "Keep main window on top"},
                                                                           {"Assistant", "Open Assistant..."},
                                                                           {"Help", "About"}})
    EXPECT_TRUE(item(main_menus, menu, text)->isEnabled()) << text.toStdString();
  // With the main window focused, its bar reports "main" as its window.
  EXPECT_EQ(main_menus->current_window_id(), "main");
}

TEST_F(MenusTest, FeaturesNotBuiltYetStayInPlaceDisabledWithATooltip) {
  // Both items apply to the main window yet stay disabled, so applies and isEnabled are separate
  // checks. The tooltip carries UImenus::kNotAvailable.
  for (const auto& [menu, text] : std::vector<std::pair<QString, QString>>{{"Search", "Advanced Search in folders..."},
                                                                           {"Search", "Advanced Search in files..."}}) {
    QAction* a = item(main_menus, menu, text);
    EXPECT_TRUE(main_menus->applies(menu, text)) << text.toStdString();
    EXPECT_FALSE(a->isEnabled()) << text.toStdString();
    EXPECT_EQ(a->toolTip(), UImenus::kNotAvailable);
  }
}

TEST_F(MenusTest, TranscriptionWindowWithAndWithoutSelection) {
  const std::string id = open_transcription();
  UImenus* menus = menus_of(id);
  ASSERT_NE(menus, nullptr);
  ASSERT_NE(ui->get_window_by_id(id)->menu_bar(), nullptr);

  // With nothing selected, the items that act on a selection do not apply.
  for (const char* text : {"Copy to Clipboard with TC", "Add to Group", "Re-transcribe..."}) {
    item(menus, "Edit", text);
    EXPECT_FALSE(menus->applies("Edit", text)) << text;
  }
  // Detect speakers needs only the window, not a selection.
  item(menus, "Edit", "Detect speakers");
  EXPECT_TRUE(menus->applies("Edit", "Detect speakers"));
  EXPECT_TRUE(item(menus, "Edit", "Find...")->isEnabled());
  EXPECT_TRUE(item(menus, "Edit", "Select All")->isEnabled());
  EXPECT_TRUE(item(menus, "File", "Show transcription in File Browser")->isEnabled());
  EXPECT_TRUE(item(menus, "Window", "Close window")->isEnabled());
  EXPECT_TRUE(item(menus, "Window", "Keep window on top")->isEnabled());
  item(menus, "File", "Export transcript as...");
  EXPECT_TRUE(menus->applies("File", "Export transcript as..."));
  // A story export does not apply on a transcription window.
  item(menus, "File", "Export story as EDL or FCP7XML...");
  EXPECT_FALSE(menus->applies("File", "Export story as EDL or FCP7XML..."));

  // Selecting segment 2, the third line, makes the selection items apply.
  edit->find(id)->segment_to_selection(2);
  for (const char* text : {"Copy to Clipboard with TC", "Add to Group", "Re-transcribe..."}) {
    item(menus, "Edit", text);
    EXPECT_TRUE(menus->applies("Edit", text)) << text;
  }
  // "Select All" acts on the window's lines.
  edit->find(id)->clear_selection();
  item(menus, "Edit", "Select All")->trigger();
  EXPECT_EQ(edit->find(id)->get_window_selected_segments_list()->size(), 5u);
}

TEST_F(MenusTest, AWindowsOwnBarActsOnItEvenWhenAnotherWasFocusedLast) {
  const std::string id = open_transcription();
  // Focus moves to main, yet the transcription window's own bar still reports that window, and its
  // close item closes it.
  ui->focus_window("main");
  ASSERT_EQ(ui->current_focused_window(), "main");
  UImenus* menus = menus_of(id);
  EXPECT_TRUE(item(menus, "Window", "Close window")->isEnabled());
  EXPECT_EQ(menus->current_window_id(), id);
  EXPECT_EQ(menus->current_window_type(), std::string("transcription"));
  menus->action("Window", "Close window")->trigger();
  EXPECT_EQ(ui->get_window_by_id(id), nullptr);
}

TEST_F(MenusTest, StoryEditorFocused) {
  // The enable rules go by window type; a bare window of the editor's type is enough.
  auto id = ui->create_or_open_window(
      {.window_id = "story_editor_/tmp/a.sts", .title = "Story", .type = "story_editor", .has_menubar = true});
  // The window has a menu bar and no document loaded.
  ASSERT_TRUE(id);
  UImenus* menus = menus_of(*id);
  // On this window the story exports apply, while the transcript exports are disabled and do not
  // apply.
  for (const char* text : {"Export story as Text or Fountain...", "Export story as EDL or FCP7XML..."}) {
    item(menus, "File", text);
    EXPECT_TRUE(menus->applies("File", text)) << text;
  }
  for (const char* text : {"Export transcript as...", "Export transcript as AVID DS...",
                           "Export transcript as Fusion Text..."}) {
    EXPECT_FALSE(item(menus, "File", text)->isEnabled()) << text;
    EXPECT_FALSE(menus->applies("File", text)) << text;
  }
}

TEST_F(MenusTest, ConnectedWithATimeline) {
  const std::string id = open_transcription();
  UImenus* menus = menus_of(id);
  // These items need a connected host with a current timeline. Before connecting, all are disabled
  // and only the connect item is on.
  const QStringList timeline_items = {"Render and Transcribe Timeline", "Render and Translate Timeline",
                                      "Copy Timeline Markers to Timeline Bin Clip",
                                      "Copy Timeline Bin Clip Markers to Timeline", "Render Markers to Clips",
                                      "Render Markers to Stills", "Markers to Segments",
                                      "Move Playhead to Selection Start", "Move Playhead to Selection End",
                                      "Align Segment Start to Playhead", "Align Segment End to Playhead"};
  EXPECT_TRUE(item(menus, "Integrations", "Connect to Resolve API")->isEnabled());
  EXPECT_FALSE(item(menus, "Integrations", "Disable Resolve API")->isEnabled());
  for (const auto& text : timeline_items)
    EXPECT_FALSE(item(menus, "Integrations", text)->isEnabled()) << text.toStdString();

  // After connecting, the connect and disable items swap and every timeline item turns on.
  connect_with_timeline();
  EXPECT_FALSE(item(menus, "Integrations", "Connect to Resolve API")->isEnabled());
  EXPECT_TRUE(item(menus, "Integrations", "Disable Resolve API")->isEnabled());
  for (const auto& text : timeline_items)
    EXPECT_TRUE(item(menus, "Integrations", text)->isEnabled()) << text.toStdString();
  // Marker lines need a selection as well.
  item(menus, "Integrations", "Quick Selection to Markers");
  EXPECT_FALSE(menus->applies("Integrations", "Quick Selection to Markers"));
  // Selecting segment 1 makes the quick marker item apply.
  edit->find(id)->segment_to_selection(1);
  item(menus, "Integrations", "Quick Selection to Markers");
  EXPECT_TRUE(menus->applies("Integrations", "Quick Selection to Markers"));

  // The main window's bar: host items on, transcription items off.
  EXPECT_TRUE(item(main_menus, "Integrations", "Render Markers to Stills")->isEnabled());
  // Render Markers to Stills was checked before this focus change. Markers to Segments, enabled on
  // the transcription bar above, is off on the main bar once main is focused.
  ui->focus_window("main");
  EXPECT_FALSE(item(main_menus, "Integrations", "Markers to Segments")->isEnabled());

  // Triggered from the main bar, the copy reaches the host as one copy_markers call with
  // "timeline" as source and "clip" as destination.
  item(main_menus, "Integrations", "Copy Timeline Markers to Timeline Bin Clip")->trigger();
  EXPECT_EQ(host->copies, Json::array({Json::array({"timeline", "clip"})}));
}

TEST_F(MenusTest, UndoAndRedoReachTheDocumentsHistory) {
  const std::string id = open_transcription();
  UImenus* menus = menus_of(id);
  auto t = edit->find(id)->get_window_transcription();
  // A freshly opened document has no history, so Undo starts disabled.
  EXPECT_FALSE(item(menus, "Edit", "Undo")->isEnabled());
  ASSERT_TRUE(t->set_line_text(0, "Changed"));
  ASSERT_TRUE(item(menus, "Edit", "Undo")->isEnabled());
  menus->action("Edit", "Undo")->trigger();
  EXPECT_EQ(t->get_segments()[0]->text(), "Line 1");
  ASSERT_TRUE(item(menus, "Edit", "Redo")->isEnabled());
  menus->action("Edit", "Redo")->trigger();
  EXPECT_EQ(t->get_segments()[0]->text(), "Changed");
}

TEST_F(MenusTest, FolderActionsStartTheFileManagerWithThePathAsAnArgument) {
  std::vector<QStringList> started;
  // The file manager is replaced by a recorder that reports success, so no process starts.
  main_menus->start_file_manager = [&](const QString& program, const QStringList& args) {
    started.push_back(QStringList{program} + args);
    return true;
  };
  // This folder under the temporary directory is never created, so opening it starts nothing and
  // shows an info message.
  fixture.app->update_initial_target_dir(dir.path() / "gone");
  item(main_menus, "File", "Open last used folder")->trigger();
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(messages, std::vector<std::string>{"info|No last folder to open|No last folder to open."});

  // A folder name a shell would read as commands goes through untouched.
  const fs::path odd = dir.path() / "a; rm -rf x $(id)";
  fs::create_directories(odd);
  fixture.app->update_initial_target_dir(odd);
  main_menus->action("File", "Open last used folder")->trigger();
  ASSERT_EQ(started.size(), 1u);
  // The program and the path are passed separately, with the whole path reaching xdg-open as one
  // argument.
  EXPECT_EQ(started[0], QStringList({"xdg-open", QString::fromStdString(odd.string())}));

  main_menus->action("File", "Open configuration folder")->trigger();
  ASSERT_EQ(started.size(), 2u);
  // The configuration folder item opens user_data_path.
  EXPECT_EQ(started[1][1], QString::fromStdString(fixture.app->user_data_path.string()));

  const std::string id = open_transcription();
  UImenus* menus = menus_of(id);
  // The transcription window's bar has its own start_file_manager, so the recorder is copied onto
  // it.
  menus->start_file_manager = main_menus->start_file_manager;
  item(menus, "File", "Show transcription in File Browser")->trigger();
  ASSERT_EQ(started.size(), 3u);
  // The transcription's folder is the temporary directory, made absolute.
  EXPECT_EQ(started[2], QStringList({"xdg-open", QString::fromStdString(fs::absolute(dir.path()).string())}));
}

TEST_F(MenusTest, KeepOnTopChecksShowTheWindowsState) {
  // The check mark follows the window's on-top state once the menu is updated.
  QAction* keep_main = item(main_menus, "Window", "Keep main window on top");
  EXPECT_FALSE(keep_main->isChecked());
  keep_main->trigger();
  EXPECT_TRUE(ui->get_window_on_top_state("main"));
  EXPECT_TRUE(item(main_menus, "Window", "Keep main window on top")->isChecked());

  const std::string id = open_transcription();
  UImenus* menus = menus_of(id);
  // The transcription window's item reflects that window's own state, so it starts unchecked
  // although the main window is on top.
  EXPECT_FALSE(item(menus, "Window", "Keep window on top")->isChecked());
  menus->action("Window", "Keep window on top")->trigger();
  EXPECT_TRUE(ui->get_window_on_top_state(id));
  EXPECT_TRUE(item(menus, "Window", "Keep window on top")->isChecked());
}

TEST_F(MenusTest, FolderAndPageActionsSayWhereTheyAreWhenNothingOpensThem) {
  // Starting the file manager proves nothing, so the folder's path is always shown.
  const std::string config = fixture.app->user_data_path.string();
  // The configuration path is shown for both results of starting the file manager: info when it
  // started, warning when it did not.
  for (const auto& [starts, type] : std::vector<std::pair<bool, std::string>>{{true, "info"}, {false, "warning"}}) {
    messages.clear();
    // starts is copied in through an init-capture, since before C++20 a lambda cannot capture a
    // structured binding directly.
    main_menus->start_file_manager = [starts = starts](const QString&, const QStringList&) { return starts; };
    item(main_menus, "File", "Open configuration folder")->trigger();
    ASSERT_EQ(messages.size(), 1u) << type;
    // rfind with position 0 tests that the message begins with the given type and title.
    EXPECT_EQ(messages[0].rfind(type + "|Configuration folder|", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(config), std::string::npos) << messages[0];
  }
  // The other folders say where they are when the file manager cannot start.
  messages.clear();
  // start_file_manager still returns false from the loop's last round, so both triggers below end
  // in warnings.
  fixture.app->update_initial_target_dir(dir.path());
  item(main_menus, "File", "Open last used folder")->trigger();
  const std::string id = open_transcription();
  menus_of(id)->start_file_manager = main_menus->start_file_manager;
  item(menus_of(id), "File", "Show transcription in File Browser")->trigger();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("warning|Last used folder|", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find(dir.path().string()), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1].rfind("warning|Transcription folder|", 0), 0u) << messages[1];
  EXPECT_NE(messages[1].find(path.string()), std::string::npos) << messages[1];

  // A page the browser opened needs no word; one it could not gets its address shown.
  std::vector<QString> opened;
  bool browser = true;
  // The recorder returns browser, which switches between a page that opened and one that did not.
  main_menus->open_url = [&](const QString& url) {
    opened.push_back(url);
    return browser;
  };
  messages.clear();
  item(main_menus, "Help", "Features info")->trigger();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(messages.empty());
  browser = false;
  // With no browser, each help item shows a warning that holds the very address it tried to open.
  for (const char* text : {"Features info", "Report an issue", "Visit the Vantrel website"}) {
    opened.clear();
    messages.clear();
    item(main_menus, "Help", text)->trigger();
    ASSERT_EQ(opened.size(), 1u) << text;
    ASSERT_EQ(messages.size(), 1u) << text;
    EXPECT_EQ(messages[0].rfind("warning|No web browser|", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(opened[0].toStdString()), std::string::npos) << messages[0];
  }
}
