/*
 * Tests the welcome window: when it opens at start, what its text tells the user, what its buttons
 * do, and how its check box reads and writes the show_welcome setting. The fixture builds a hub
 * and a UI over a test app, with fixed model names and languages, messages recorded as
 * "type|title", and an "Ingest" main action that only counts calls. TearDown drops `items` first,
 * then hands the UI and hub to close_ui, which resets them in that order.
 */
#include "ui/welcome_window.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "core/json_file.h"
#include "ui/app_items_ui.h"
#include "ui/menus.h"
#include "ui/window.h"
#include "ui_fixture.h"

using namespace vantrel;

class WelcomeWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), test::quick_hub_options(nullptr));
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->whisper_model_names = [] { return std::vector<std::string>{"tiny", "medium"}; };
    ui->whisper_languages = [] { return std::vector<std::string>{"English"}; };
    ui->show_message = [this](const std::string& type, const QString& title, const QString&) {
      messages.push_back(type + "|" + title.toStdString());
    };
    ui->extra_main_actions["Ingest"] = [this] { ++ingests; };
    items = std::make_unique<AppItemsUI>(ui.get());
    ui->create_main_window();
  }
  void TearDown() override {
    // `items` was made from the UI pointer, so it is dropped before the UI.
    items.reset();
    test::close_ui(ui, hub);
  }

  ui::VWindow* welcome() const { return ui->get_window_by_id(kWelcomeWindowId); }
  QPushButton* button(const QString& text) const {
    for (auto* b : welcome()->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  QCheckBox* dont_show() const { return welcome()->findChild<QCheckBox*>(); }
  // Reads the config file rather than the in-memory setting, so tests see what was written; a
  // missing file or key gives null.
  Json stored_setting() const {
    return read_json_file(fixture.app->config_file_path).value_or(Json::object()).value("show_welcome", Json());
  }

  test::AppFixture fixture;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<AppItemsUI> items;
  std::vector<std::string> messages;
  int ingests = 0;
};

TEST_F(WelcomeWindowTest, OpensAtStartOnlyWhileTheSettingIsOn) {
  struct Case {
    Json stored;  // null: nothing stored yet (first start)
    bool opens;
  };
  // Cases run in order on one fixture: nothing stored opens and stores true, stored true opens,
  // stored false keeps it closed.
  for (const Case& c : std::vector<Case>{{nullptr, true}, {true, true}, {false, false}}) {
    if (!c.stored.is_null()) fixture.app->save_config("show_welcome", c.stored);
    EXPECT_EQ(open_welcome_window_at_start(*ui), c.opens) << c.stored;
    EXPECT_EQ(welcome() != nullptr, c.opens) << c.stored;
    // The first start stores the default, as every setting read does.
    if (c.stored.is_null()) EXPECT_EQ(stored_setting(), Json(true));
    if (welcome()) {
      EXPECT_EQ(welcome()->windowTitle(), "Welcome to Vantrel");
      EXPECT_FALSE(dont_show()->isChecked());
      // Destroyed so the next case starts with no welcome window.
      ui->destroy_window_(kWelcomeWindowId);
    }
  }
}

TEST_F(WelcomeWindowTest, SaysWhatTheProgramDoesWhereModelsComeFromAndTheFirstStep) {
  ASSERT_TRUE(open_welcome_window(*ui));
  QString text;
  // All label texts are joined so each phrase can be found whichever label holds it.
  for (auto* l : welcome()->findChildren<QLabel*>()) text += l->text() + "\n";
  for (const char* part : {"transcribes the speech", "downloaded from the model hub", "local folder", "Ingest",
                           "press Start", "Queue window"})
    EXPECT_TRUE(text.contains(part)) << part << "\n" << text.toStdString();
  // Where downloaded models are kept, as a path the user can find.
  EXPECT_TRUE(text.contains(QString::fromStdString((fixture.app->user_data_path / "models").string())));
  // A second open brings the same window forward.
  ui::VWindow* first = welcome();
  // A second open returns false and keeps the same window instead of making another.
  EXPECT_FALSE(open_welcome_window(*ui));
  EXPECT_EQ(welcome(), first);
}

TEST_F(WelcomeWindowTest, ButtonsOpenPreferencesAndStartAnIngest) {
  ASSERT_TRUE(open_welcome_window(*ui));
  ASSERT_NE(button("Open Preferences"), nullptr);
  // Preferences opens on its Models tab and leaves the welcome window open, while Ingest runs the
  // extra action and closes it.
  button("Open Preferences")->click();
  ASSERT_NE(ui->get_window_by_id("preferences"), nullptr);
  auto* tabs = ui->get_window_by_id("preferences")->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(tabs->currentIndex()), "Models");
  EXPECT_NE(welcome(), nullptr);

  ASSERT_NE(button("Ingest a File"), nullptr);
  button("Ingest a File")->click();
  EXPECT_EQ(ingests, 1);
  EXPECT_EQ(welcome(), nullptr);

  ASSERT_TRUE(open_welcome_window(*ui));
  button("Close")->click();
  EXPECT_EQ(welcome(), nullptr);
}

TEST_F(WelcomeWindowTest, DontShowAgainSavesTheSettingBothWays) {
  ASSERT_TRUE(open_welcome_window(*ui));
  dont_show()->setChecked(true);
  // Ticking the box writes false at once, without closing the window.
  EXPECT_EQ(stored_setting(), Json(false));
  ui->destroy_window_(kWelcomeWindowId);
  EXPECT_FALSE(open_welcome_window_at_start(*ui));

  // Opened from the Help menu it still shows, with the check as stored.
  QAction* item = ui->main_window()->menus()->action("Help", "Welcome Window");
  ASSERT_NE(item, nullptr);
  item->trigger();
  ASSERT_NE(welcome(), nullptr);
  EXPECT_TRUE(dont_show()->isChecked());
  dont_show()->setChecked(false);
  EXPECT_EQ(stored_setting(), Json(true));
  EXPECT_TRUE(messages.empty());
}
