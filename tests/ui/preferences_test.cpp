/*
 * Tests the preferences window built by AppItemsUI against a real config file on disk. Most tests
 * open the window, fill controls through set_field, press a dialog button, then check the stored
 * JSON, the messages captured from show_message, and what the controls show when the window is
 * reopened. The PreferencesTest fixture builds the app fixture, then a ToolkitOps hub with queue
 * tasks registered, then a toolkit_UI whose model, language and prompt hooks are lambdas, and
 * finally the AppItemsUI under test. TearDown destroys these in reverse order. Controls are found
 * first among the window's named variables and then in the ingest form.
 */
#include "ui/app_items_ui.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json_file.h"
#include "core/logger.h"
#include "ui/ingest_window.h"
#include "ui/menus.h"
#include "ui/window.h"
#include "ui_fixture.h"
#include "version.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Puts a value into a control the way a user would leave it.
void set_field(QWidget* w, const Json& value) {
  // Checkboxes take a bool and every other control takes a string, so each case's entered value
  // must have the JSON type that matches its control.
  if (auto* c = qobject_cast<QCheckBox*>(w)) {
    c->setChecked(value.get<bool>());
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    const QString text = QString::fromStdString(value.get<std::string>());
    // An editable combo gets the text directly, so values that are not in its list (such as a
    // custom render preset) are kept. On a non-editable combo, setCurrentText only selects an item
    // that already exists.
    if (c->isEditable())
      c->setEditText(text);
    else
      c->setCurrentText(text);
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(QString::fromStdString(value.get<std::string>()));
  } else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
    t->setPlainText(QString::fromStdString(value.get<std::string>()));
  } else {
    // Any other widget is treated as a group of push buttons acting as one choice, and each button
    // whose label equals the value is clicked.
    for (auto* b : w->findChildren<QPushButton*>())
      if (b->text().toStdString() == value.get<std::string>()) b->click();
  }
}

// What a control shows, in the form set_field takes.
Json shown(QWidget* w) {
  // Mirrors set_field: checkboxes give a bool, text controls give a string, and a button group
  // gives the label of its first checked button. Null means nothing matched, so comparing it with
  // an entered value fails the expectation instead of crashing.
  if (auto* c = qobject_cast<QCheckBox*>(w)) return c->isChecked();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
  if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return t->toPlainText().toStdString();
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->isChecked()) return b->text().toStdString();
  return nullptr;
}

// Matches the top-level menu title first and then an item inside that menu, both by exact text, so
// labels such as "Preferences..." must include their ellipsis. Returns the first match, or
// nullptr.
QAction* menu_item(QMenuBar* bar, const QString& menu, const QString& text) {
  for (QAction* m : bar->actions())
    if (m->text() == menu && m->menu())
      for (QAction* a : m->menu()->actions())
        if (a->text() == text) return a;
  return nullptr;
}

}  // namespace

class PreferencesTest : public testing::Test {
 protected:
  // Each test gets a fresh hub, UI root and AppItemsUI built on the fixture's app.
  void SetUp() override {
    test::qt_app();
    auto o = test::quick_hub_options([](ToolkitOps& hub) {
      // Registered so the ingest form offers these switches.
      for (const char* task : {"transcribe", "speaker_detection", "index_video", "group_questions"})
        hub.register_queue_task(task, {task, [](const Json&) { return Json(); }});
    });
    // The hub keeps a raw pointer to the fixture's app. The fixture is declared first among the
    // members, so it is destroyed last and outlives the hub.
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    // Fixed lists replace the real lookups so that the combos offer "base" and "German", which the
    // round-trip cases select.
    ui->whisper_model_names = [] { return std::vector<std::string>{"tiny", "base", "medium"}; };
    ui->whisper_languages = [] { return std::vector<std::string>{"English", "German"}; };
    // Each message is recorded as "type|title|text", and tests compare that whole string.
    ui->show_message = [this](const std::string& type, const QString& title, const QString& text) {
      messages.push_back(type + "|" + title.toStdString() + "|" + text.toStdString());
    };
    // Every yes/no prompt is answered no.
    ui->ask_yes_no = [](const QString&, const QString&) { return false; };
    items = std::make_unique<AppItemsUI>(ui.get());
  }
  void TearDown() override {
    // Windows go first: their pending focus timers call into the UI root.
    items.reset();
    // deleteLater only queues each window's deletion. Sending the DeferredDelete events right away
    // destroys the windows while the UI root still exists.
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ui.reset();
    hub.reset();
    // Drains the events posted during the resets so that none reach the next test's objects.
    QCoreApplication::processEvents();
  }

  fs::path config_path() const { return fixture.app->config_file_path; }
  // When read_json_file gives no value, the config reads as an empty object.
  Json config() const { return read_json_file(config_path()).value_or(Json::object()); }

  // Looks first in the window's named controls, skipping entries whose widget pointer is null,
  // then in the ingest form if one exists. Returns nullptr when neither has the variable.
  QWidget* field(const std::string& var) {
    const auto& vars = items->preferences_vars();
    if (auto it = vars.find(var); it != vars.end() && it->second) return it->second.data();
    return items->preferences_ingest_form() ? items->preferences_ingest_form()->field(var) : nullptr;
  }
  // A failed ASSERT here only returns from this helper. The calling test keeps running, but it is
  // already marked failed.
  void open() {
    ASSERT_TRUE(items->open_preferences_window());
    ASSERT_NE(ui->get_window_by_id("preferences"), nullptr);
  }
  void press(const QString& text) {
    // Only buttons that are direct children of the window are searched, so a button placed inside
    // a tab is never matched. The first button whose label matches is clicked.
    for (auto* b : ui->get_window_by_id("preferences")->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
      if (b->text() == text) return b->click();
    FAIL() << "no button " << text.toStdString();
  }

  test::AppFixture fixture;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<AppItemsUI> items;
  std::vector<std::string> messages;
};

// Each case gives the form variable, the value a user enters, the config key it must land under,
// and the JSON it must be stored as. This shows the conversions the save performs: "18" becomes
// the integer 18, "0.70" becomes the float 0.7, the file limit "45" stays a string, "the first
// frame" is stored as "first", and some keys differ from the variable's name.
TEST_F(PreferencesTest, EveryFieldRoundTripsWithItsType) {
  struct Case {
    std::string var;
    Json entered;
    std::string key;
    Json stored;
  };
  const std::vector<Case> cases = {
      {"console_font_size_var", "18", "console_font_size", 18},
      {"transcript_font_size_var", "21", "transcript_font_size", 21},
      {"show_welcome_var", false, "show_welcome", false},
      {"transcripts_always_on_top_var", true, "transcripts_always_on_top", true},
      {"qorn_api_key_var", "qk-round-trip", "qorn_api_key", "qk-round-trip"},
      {"disable_resolve_api_var", true, "disable_resolve_api", true},
      {"open_transcripts_on_timeline_change_var", false, "open_transcripts_on_timeline_change", false},
      {"close_transcripts_on_timeline_change_var", false, "close_transcripts_on_timeline_change", false},
      {"default_marker_color_var", "Green", "default_marker_color", "Green"},
      {"transcription_render_preset_var", "my_WAV", "transcription_render_preset", "my_WAV"},
      {"ingest_render_preset_var", "my_MP4", "ingest_render_preset", "my_MP4"},
      {"s_semantic_search_model_name_var", "all-MiniLM-L6-v2", "s_semantic_search_model_name", "all-MiniLM-L6-v2"},
      {"text_classifier_model_var", "org/classifier", "text_classifier_model", "org/classifier"},
      {"speaker_detection_model_var", "./models/ecapa", "speaker_detection_model", "./models/ecapa"},
      {"video_indexing_clip_model_var", "ViT-B/32", "video_indexing_clip_model", "ViT-B/32"},
      {"shot_detection_image_model_var", "/models/resnet", "shot_detection_image_model", "/models/resnet"},
      {"search_preindexing_textanalysis_var", true, "search_preindexing_textanalysis", true},
      {"search_clear_before_results_var", false, "search_clear_before_results", false},
      {"assistant_provider_var", "Vantrel", "assistant_provider", "Vantrel"},
      {"assistant_model_var", "keen-1", "assistant_model", "keen-1"},
      {"openai_api_key_var", "sk-round-trip", "openai_api_key", "sk-round-trip"},
      {"openai_base_url_var", "http://127.0.0.1:8080/v1", "openai_base_url", "http://127.0.0.1:8080/v1"},
      {"assistant_system_prompt_var", "Be brief.\n", "assistant_system_prompt", "Be brief.\n"},
      {"assistant_temperature_var", "0.70", "assistant_temperature", 0.7},
      {"assistant_max_length_var", "1000", "assistant_max_length", 1000},
      {"assistant_top_p_var", "0.50", "assistant_top_p", 0.5},
      {"assistant_frequency_penalty_var", "1.25", "assistant_frequency_penalty", 1.25},
      {"assistant_presence_penalty_var", "2.00", "assistant_presence_penalty", 2.0},
      {"ingest_skip_settings_var", true, "ingest_skip_settings", true},
      {"ingest_file_limit_var", "45", "ingest_file_limit", "45"},
      {"transcription_custom_punctuation_marks_var", ". ! \u2026", "transcription_custom_punctuation_marks",
       Json::array({".", "!", "\u2026"})},
      {"transcription_enabled_var", false, "transcription_enabled", false},
      {"source_language_var", "German", "transcription_default_language", "German"},
      {"transcription_task_var", "translate", "transcription_task", "translate"},
      {"model_name_var", "base", "whisper_model_name", "base"},
      {"transcription_speaker_detection_threshold_var", "0.5", "transcription_speaker_detection_threshold", 0.5},
      {"compute_precision_var", "float32", "compute_precision", "float32"},
      {"pre_detect_speech_var", true, "transcription_pre_detect_speech", true},
      {"initial_prompt_var", "Hello.", "transcription_initial_prompt", "Hello."},
      {"keep_whisper_debug_info_var", true, "keep_whisper_debug_info", true},
      {"max_per_line_unit_var", "words", "transcription_max_per_line_unit", "words"},
      {"max_per_line_var", "42", "transcription_max_words_per_segment", 42},
      {"split_on_punctuation_var", false, "transcription_split_on_punctuation_marks", false},
      {"prevent_gaps_shorter_than_var", "0.5", "transcription_prevent_short_gaps", 0.5},
      {"video_indexing_enabled_var", false, "video_indexing_enabled", false},
      {"video_indexing_attention_type_var", "details", "video_indexing_attention_type", "details"},
      {"video_indexing_index_candidate_var", "the first frame", "video_indexing_index_candidate", "first"},
      {"video_indexing_skip_color_blocks_var", false, "video_indexing_skip_color_blocks", false},
      {"video_indexing_skip_similar_neighbors_var", false, "video_indexing_skip_similar_neighbors", false},
      {"scene_detection_expected_frequency_var", "high", "scene_detection_expected_frequency", "high"},
      {"scene_detection_content_analysis_var", "25", "scene_detection_content_analysis", 25},
      {"group_questions_var", true, "transcription_group_questions", true},
  };
  // All cases are entered before a single Save, so one save must carry every field at once.
  open();
  for (const auto& c : cases) {
    QWidget* w = field(c.var);
    ASSERT_NE(w, nullptr) << c.var;
    // A disabled field would ignore the test's input, so each field must be enabled with the
    // default settings.
    EXPECT_TRUE(w->isEnabled()) << c.var;
    set_field(w, c.entered);
  }
  press("Save");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "info|Preferences Saved|Preferences saved successfully.\n\nPlease restart Vantrel for the new settings to "
            "take full effect.");
  // The window closes after the message rather than inside the click, so this polls until the
  // window is gone.
  EXPECT_TRUE(test::wait_until([&] { return ui->get_window_by_id("preferences") == nullptr; }));

  const Json stored = config();
  for (const auto& c : cases) {
    ASSERT_TRUE(stored.contains(c.key)) << c.key;
    EXPECT_EQ(stored[c.key], c.stored) << c.key;
    // Value equality alone could hide a type change, so these checks pin integers such as 18,
    // floats such as 0.7, and strings such as "45" to their exact JSON type.
    EXPECT_EQ(stored[c.key].is_number_integer(), c.stored.is_number_integer()) << c.key;
    EXPECT_EQ(stored[c.key].is_number_float(), c.stored.is_number_float()) << c.key;
    EXPECT_EQ(stored[c.key].is_string(), c.stored.is_string()) << c.key;
  }
  // Nothing is stored under a form variable's name.
  for (const auto& [key, value] : stored.items()) EXPECT_EQ(key.find("_var"), std::string::npos) << key;

  // Reopening must convert each stored value back to its form text, for example 0.7 back to "0.70"
  // and "first" back to "the first frame".
  open();
  for (const auto& c : cases) EXPECT_EQ(shown(field(c.var)), c.entered) << c.var;
}

TEST_F(PreferencesTest, InvalidValuesAreRefusedAndNothingIsSaved) {
  struct Case {
    std::map<std::string, Json> entered;
    std::string message;
  };
  // The cases 0, 1.5, empty and -0.2 share one message, which shows the accepted range is above 0
  // and up to 1 inclusive.
  const std::string threshold_error = "error|Error|Speaker detection threshold must be greater than 0, but maximum 1.";
  const std::vector<Case> cases = {
      {{{"transcription_speaker_detection_threshold_var", "0"}}, threshold_error},
      {{{"transcription_speaker_detection_threshold_var", "1.5"}}, threshold_error},
      {{{"transcription_speaker_detection_threshold_var", ""}}, threshold_error},
      {{{"transcription_speaker_detection_threshold_var", "-0.2"}}, threshold_error},
      {{{"transcription_custom_punctuation_marks_var", ".. !"}},
       "error|Error|Invalid punctuation mark: ..\nPlease use only single characters divided by an empty space."},
      {{{"transcription_custom_punctuation_marks_var", "! ?!"}},
       "error|Error|Invalid punctuation mark: ?!\nPlease use only single characters divided by an empty space."},
  };
  // Writing a marker first ensures the config file exists, so read_text_file has content to
  // compare before and after each refused save.
  ASSERT_TRUE(fixture.app->save_config("marker", Json("kept")));
  for (const auto& c : cases) {
    messages.clear();
    // Opening stores the defaults of settings never read before; saving must add nothing.
    open();
    const std::string before = *read_text_file(config_path());
    // A valid font size is entered beside each invalid value, to show that one bad field blocks
    // the whole save and not just itself.
    set_field(field("console_font_size_var"), "30");
    for (const auto& [var, value] : c.entered) set_field(field(var), value);
    press("Save");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], c.message);
    EXPECT_EQ(*read_text_file(config_path()), before);
    // The window stays with what was entered.
    ASSERT_NE(ui->get_window_by_id("preferences"), nullptr);
    for (const auto& [var, value] : c.entered) EXPECT_EQ(shown(field(var)), value) << var;
    // The in-memory config must not have taken the 30 either. The 13 only serves as the fallback
    // when the key is absent.
    EXPECT_EQ(fixture.app->config_snapshot().value("console_font_size", Json(13)), Json(13));
    // The window is destroyed so the next case opens a freshly built one.
    ui->destroy_window_("preferences");
  }
}

TEST_F(PreferencesTest, ThresholdAndPunctuationEdges) {
  // Threshold 1 saves; with detection off the threshold is not written at all.
  open();
  // 1 is the inclusive upper bound and must save. An empty punctuation field must save as an empty
  // array, not as an error.
  set_field(field("transcription_speaker_detection_threshold_var"), "1");
  set_field(field("transcription_custom_punctuation_marks_var"), "");
  press("Save");
  EXPECT_EQ(config()["transcription_speaker_detection_threshold"], 1);
  EXPECT_EQ(config()["transcription_custom_punctuation_marks"], Json::array());

  // A stored 0.3 makes it visible that the threshold is left untouched when detection is off.
  ASSERT_TRUE(fixture.app->save_config("transcription_speaker_detection_threshold", Json(0.3)));
  open();
  set_field(field("transcription_speaker_detection_var"), false);
  // 7 is out of range, but with detection off it is neither validated nor written, so the stored
  // value stays 0.3.
  set_field(field("transcription_speaker_detection_threshold_var"), "7");
  press("Save");
  EXPECT_EQ(config()["transcription_speaker_detection"], false);
  EXPECT_EQ(config()["transcription_speaker_detection_threshold"], 0.3);
}

TEST_F(PreferencesTest, KeysAreMaskedNeverLoggedAndMakeTheConfigPrivate) {
  fs::create_directories(fixture.home.path() / "logs");
  logging::setup(fixture.home.path() / "logs", true);
  open();
  const std::string qorn = "qk-9f8e7d6c5b4a", openai = "sk-proj-0123456789abcdef";
  for (const auto& [var, key] : std::vector<std::pair<std::string, std::string>>{{"qorn_api_key_var", qorn},
                                                                                {"openai_api_key_var", openai}}) {
    auto* entry = qobject_cast<QLineEdit*>(field(var));
    ASSERT_NE(entry, nullptr) << var;
    entry->setText(QString::fromStdString(key));
    // Password echo mode means displayText differs from text, so the key never appears on screen.
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password) << var;
    EXPECT_EQ(entry->displayText().toStdString().find(key), std::string::npos) << var;
  }
  press("Save");
  ASSERT_EQ(config()["openai_api_key"], openai);
  // Saving secrets must leave the config file readable and writable by its owner only, with no
  // group or other bits set.
  EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Reopening reads the keys back (and logs whatever it logs) without showing them.
  open();
  // The field still holds the real key behind the mask, so saving again does not overwrite it with
  // masked characters.
  EXPECT_EQ(qobject_cast<QLineEdit*>(field("qorn_api_key_var"))->text().toStdString(), qorn);
  ui->destroy_window_("preferences");
  // Flushed before reading so that buffered log lines reach app.log.
  logging::get().flush();
  const auto log = read_text_file(fixture.home.path() / "logs" / "app.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Preferences saved, need restart for full effect"), std::string::npos);
  // The save message is logged, but neither key may appear anywhere in the log.
  EXPECT_EQ(log->find(qorn), std::string::npos);
  EXPECT_EQ(log->find(openai), std::string::npos);
}

TEST_F(PreferencesTest, ChoosingAProviderOffersItsModelsAndCancelSavesNothing) {
  open();
  auto* provider = qobject_cast<QComboBox*>(field("assistant_provider_var"));
  auto* model = qobject_cast<QComboBox*>(field("assistant_model_var"));
  ASSERT_TRUE(provider && model);
  // The model combo first shows the stored or default model for the initial provider.
  EXPECT_EQ(model->currentText(), "gpt-3.5-turbo-1106");
  // Changing the provider refills the model list with that provider's three models and selects its
  // default. Switching back selects that provider's default, not the model shown earlier.
  provider->setCurrentText("Vantrel");
  ASSERT_EQ(model->count(), 3);
  EXPECT_EQ(model->currentText(), "swift-1");
  provider->setCurrentText("OpenAI");
  EXPECT_EQ(model->currentText(), "gpt-4-1106-preview");

  const std::string before = *read_text_file(config_path());
  set_field(field("console_font_size_var"), "40");
  // Cancel closes the window without writing the file and without any message.
  press("Cancel");
  EXPECT_EQ(ui->get_window_by_id("preferences"), nullptr);
  EXPECT_EQ(*read_text_file(config_path()), before);
  EXPECT_TRUE(messages.empty());
}

TEST_F(PreferencesTest, MenusOpenPreferencesAndAbout) {
  // The main window must exist before its menu bar can be read.
  ui->create_main_window();
  QMenuBar* bar = ui->main_window()->menu_bar();
  ASSERT_NE(bar, nullptr);
  QAction* prefs = menu_item(bar, "File", "Preferences...");
  ASSERT_NE(prefs, nullptr);
  EXPECT_TRUE(prefs->isEnabled());
  prefs->trigger();
  ASSERT_NE(ui->get_window_by_id("preferences"), nullptr);
  EXPECT_EQ(ui->get_window_by_id("preferences")->windowTitle(), "Preferences");
  EXPECT_EQ(ui->get_window_type("preferences"), "preferences");

  QAction* about = menu_item(bar, "Help", "About");
  ASSERT_NE(about, nullptr);
  about->trigger();
  ui::VWindow* w = ui->get_window_by_id("about");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "About Vantrel");
  QStringList texts;
  for (auto* l : w->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(QString("Vantrel version ") + kVersion)) << texts.join(" / ").toStdString();
  EXPECT_TRUE(texts.contains("For third party software and license information\nsee the project page."));
  // The About window's size is fixed only after some later event processing, so this polls until
  // the minimum and maximum sizes are equal.
  EXPECT_TRUE(test::wait_until([&] { return w->minimumSize() == w->maximumSize(); }));
  EXPECT_TRUE(messages.empty());
}

TEST(AppItemsUITest, NeedsTheUIRoot) {
  try {
    AppItemsUI items(nullptr);
    // This line is reached only when the constructor did not throw for a null UI root.
    FAIL() << "built without a UI root";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No toolkit_UI_obj provided.");
  }
}

// Each tab is drawn into build/screenshots for a look; none may need a
// horizontal scroll bar inside the window's width limit.
TEST_F(PreferencesTest, EveryTabFitsTheWindowWidth) {
  open();
  ui::VWindow* w = ui->get_window_by_id("preferences");
  w->show();
  QCoreApplication::processEvents();
  // The window must be no wider than 600 pixels.
  EXPECT_LE(w->width(), 600);
  auto* tabs = w->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  QStringList names;
  for (int i = 0; i < tabs->count(); ++i) names << tabs->tabText(i);
  EXPECT_EQ(names, QStringList({"General", "Integrations", "Ingest", "Search", "Models", "Assistant"}));
  // The window opens on the first tab.
  EXPECT_EQ(tabs->currentIndex(), 0);
  const fs::path dir = fs::path(VANTREL_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    QCoreApplication::processEvents();
    // Each tab page is a scroll area. A horizontal scroll bar maximum of 0 means the content fits
    // the width without scrolling.
    auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(i));
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << names[i].toStdString();
    const fs::path file = dir / ("preferences_" + names[i].toLower().toStdString() + ".png");
    EXPECT_TRUE(w->grab().save(QString::fromStdString(file.string()))) << file;
  }
  ASSERT_TRUE(items->open_about_window());
  ui::VWindow* about = ui->get_window_by_id("about");
  // Waits until the About window's size is fixed, so that the width check and the screenshot see
  // its final size.
  test::wait_until([&] { return about->minimumSize() == about->maximumSize(); });
  EXPECT_GE(about->width(), about->sizeHint().width());
  EXPECT_TRUE(about->grab().save(QString::fromStdString((dir / "about_window.png").string())));
}

// Every model kind has a field; Browse puts the chosen folder's path in it,
// and an empty field shows (as its placeholder) the default it stands for.
TEST_F(PreferencesTest, EveryModelKindHasAFieldWithABrowseButton) {
  std::vector<QString> asked;
  // The folder dialog is replaced so each Browse click records its title and returns one fixed
  // path.
  items->choose_folder = [&](const QString& title, const QString&) {
    asked.push_back(title);
    return QString("/srv/models/chosen");
  };
  open();
  for (const char* var : {"s_semantic_search_model_name_var", "text_classifier_model_var", "speaker_detection_model_var",
                          "video_indexing_clip_model_var", "shot_detection_image_model_var"}) {
    SCOPED_TRACE(var);
    auto* entry = qobject_cast<QLineEdit*>(field(var));
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->placeholderText().isEmpty());
    // Each Browse button is found by object name, which is the variable name plus "_browse".
    auto* browse = ui->get_window_by_id("preferences")->findChild<QPushButton*>(QString(var) + "_browse");
    ASSERT_NE(browse, nullptr);
    browse->click();
    EXPECT_EQ(entry->text(), "/srv/models/chosen");
  }
  EXPECT_EQ(asked.size(), 5u);
  // The third title belongs to the third variable in the list, the speaker detection model.
  EXPECT_EQ(asked[2], "Choose the Speaker Embedding model folder");
  press("Save");
  EXPECT_EQ(config()["speaker_detection_model"], "/srv/models/chosen");
  EXPECT_EQ(config()["video_indexing_clip_model"], "/srv/models/chosen");
}

TEST_F(PreferencesTest, AFailedWriteIsReportedAndTheWindowStays) {
  open();
  set_field(field("console_font_size_var"), "22");
  // A folder in the file's place makes the final rename fail.
  fs::remove(config_path());
  fs::create_directories(config_path() / "blocker");
  press("Save");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "error|Error|Preferences could not be saved.\nCheck log for details.");
  EXPECT_NE(ui->get_window_by_id("preferences"), nullptr);
  // After the failure, the window keeps the user's entry.
  EXPECT_EQ(shown(field("console_font_size_var")), "22");
  // The directory is removed so no blocker outlives the test.
  fs::remove_all(config_path());
}

// --noresolve turns the connection off for one run: the form shows it off,
// and saving the form unchanged keeps whatever was stored before.
TEST(PreferencesOverrides, NoresolveIsNeverWrittenBack) {
  // Each case builds its own app from scratch, because the command-line override is applied when
  // the app is constructed.
  test::qt_app();
  struct Case {
    const char* label;
    bool noresolve;
    Json stored;       // null: no stored setting
    Json user_choice;  // null: the switch is left as shown
    bool shown;
    Json saved;        // null: still no stored setting
  };
  const std::vector<Case> cases = {
      {"override, nothing stored", true, nullptr, nullptr, true, nullptr},
      {"override over a stored connection", true, false, nullptr, true, false},
      {"override, the user turns the connection on", true, nullptr, false, true, false},
      {"no override, stored connection", false, false, nullptr, false, false},
      {"no override, the user turns it off", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir home;
    Vantrel::Options o;
    // Every case gets a fresh home directory, so no config from an earlier case can carry over.
    o.paths = compute_app_paths(home.path() / "program", home.path());
    fs::create_directories(o.paths.user_data_dir);
    CliArgs args;
    args.noresolve = c.noresolve;
    o.cli_args = args;
    // A config is written only when the case has a stored value; otherwise the file is absent.
    if (!c.stored.is_null()) write_json_file(o.paths.config_file, Json{{"disable_resolve_api", c.stored}}, 4);
    auto app = std::make_unique<Vantrel>(o);
    auto hub = std::make_unique<ToolkitOps>(app.get(), test::quick_hub_options(nullptr));
    auto ui = std::make_unique<toolkit_UI>(*app, hub.get());
    ui->whisper_model_names = [] { return std::vector<std::string>{"tiny"}; };
    ui->whisper_languages = [] { return std::vector<std::string>{"English"}; };
    ui->show_message = [](const std::string&, const QString&, const QString&) {};
    auto items = std::make_unique<AppItemsUI>(ui.get());
    ASSERT_TRUE(items->open_preferences_window());
    auto* box = qobject_cast<QCheckBox*>(items->preferences_vars().at("disable_resolve_api_var").data());
    ASSERT_NE(box, nullptr);
    // With the override on, the "disable" box shows checked whatever is stored. For example, the
    // case "override over a stored connection" stores false but shows true, and then saves false.
    EXPECT_EQ(box->isChecked(), c.shown);
    // Unchecking the box under the override is a real user choice and is saved. In the third case
    // nothing was stored, the user unchecks the box, and false is written.
    if (!c.user_choice.is_null()) box->setChecked(c.user_choice.get<bool>());
    // Saves the form's current values directly rather than pressing Save, so no window-closing
    // step is involved.
    ASSERT_TRUE(items->save_preferences(items->preferences_values()));
    const Json config = read_json_file(o.paths.config_file).value_or(Json::object());
    // An absent key reads as null, which matches the cases where nothing should have been stored.
    EXPECT_EQ(config.value("disable_resolve_api", Json()), c.saved);
    // AppItemsUI is destroyed before the UI root and the hub, in the same order as TearDown.
    items.reset();
    test::close_ui(ui, hub);
  }
}
