// The search window over a session of transcriptions, a text file and project
// markers: preparation, commands, results of every type, clicks, the queue
// for large sets and Add to Story.

#include "ui/search_window.h"

#include <QCheckBox>
#include <QImage>
#include <QMenu>
#include <QTextBlock>
#include <QTextImageFormat>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "../core/search/bag_of_words_embedder.h"
#include "app_fixture.h"
#include "core/hashing.h"
#include "core/json_file.h"
#include "core/search/index_text.h"
#include "core/search/text_search.h"
#include "core/search/video_search_hook.h"
#include "core/toolkit_ops/story.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/queue_window.h"
#include "ui/story_editor.h"
#include "ui/text_window.h"
#include "ui/text_windows.h"
#include "ui/transcription_window.h"
#include "ui/window.h"
#include "ui_fixture.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;


// Builds one transcript segment in the record format the transcription files use.
Json segment(int id, double start, double end, const std::string& text) {
  return Json{{"id", id}, {"start", start}, {"end", end}, {"text", text}};
}

class SearchWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // Makes sure a QApplication exists for the widgets.
    qt_app();
    // The test keeps model and wide as shared pointers so it can set hooks and read counters on
    // the embedders the engine gets.
    model = std::make_shared<BagOfWordsEmbedder>();
    wide = std::make_shared<BagOfWordsEmbedder>("wide-model", 128);
    search::ToolkitSearch::Options so;
    so.default_model_name = "bag-of-words";
    // As Preferences would name it now.
    so.chosen_model_name = [this] { return chosen_model; };
    so.get_setting = [this](const std::string& n, const Json& d) {
      // When the app has no such setting, the caller's default is returned.
      return fixture.app->get_app_setting(n, d).value_or(d);
    };
    so.save_setting = [this](const std::string& n, const Json& v) { fixture.app->save_config(n, v); };
    // Only the two known names load. Any other name fails with "unknown model", the text the tests
    // expect in the window.
    so.load_embedder = [this](const std::string& name, std::string* error) -> std::unique_ptr<search::TextEmbedder> {
      if (name == "bag-of-words") return std::make_unique<Forward>(model);
      if (name == "wide-model") return std::make_unique<Forward>(wide);
      *error = "unknown model";
      return nullptr;
    };
    engine = std::make_shared<search::ToolkitSearch>(so);
    // Registers the text-indexing task on the hub, so large file sets can be indexed as queue
    // jobs.
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), quick_hub_options([this](ToolkitOps& ops) {
                                         search::register_index_text_task(ops, engine);
                                       }));
    Transcription::set_notifier([h = hub.get()](const std::string& action) { h->notify_observers(action); });
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    // Messages are recorded as "type: text" instead of being shown, and every yes/no question is
    // answered yes.
    ui->show_message = [this](const std::string& type, const QString&, const QString& text) {
      messages.push_back(type + ": " + text.toStdString());
    };
    ui->ask_yes_no = [](const QString&, const QString&) { return true; };
    edit = install_transcription_windows(*ui);
    // The story editor and the search windows are installed after the transcription windows, whose
    // controller the story editor receives.
    story = install_story_edit(*ui, edit.get());
    search = install_search_windows(*ui, engine);
    ui->transcription_windows = edit.get();
    write_session();
  }
  void TearDown() override {
    // Waits for any background preparation before windows and the engine go away.
    if (search) search->join_preparation();
    // Windows opened from results go with their controllers, not after them.
    for (const auto& id : ui->get_all_windows_of_type("transcription")) edit->find(id)->destroy_transcription_window();
    for (const auto& id : story->window_ids()) story->destroy_story_editor_window(id);
    close_ui(search, story, edit, ui, hub);
    // Deletes widgets queued with deleteLater now, while the objects they refer to still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Writes any story saves still pending before the fixture's home directory is removed.
    Story::flush_all_pending_saves();
  }

  // The session has five searchable files: three transcriptions, a text file and a project. Anna
  // has a 24 fps timeline starting at 01:00:00:00 and a transcript group. Cleo has no name. The
  // project's marker keys are frames on a 25 fps timeline starting at 10:00:00:00, so 250 and 500
  // appear as 10:00:10:00 and 10:00:20:00. The second marker has an empty name.
  void write_session() {
    const fs::path d = fixture.home.path() / "session";
    fs::create_directories(d);
    write_json_file(d / "anna.transcription.json",
                    Json{{"name", "Anna interview"},
                         {"timeline_fps", 24},
                         {"timeline_start_tc", "01:00:00:00"},
                         {"segments", Json::array({segment(1, 1.0, 2.0, " When I think of my father"),
                                                   segment(2, 2.0, 4.0, " he built boats by the river."),
                                                   segment(3, 5.0, 6.0, " The winters were long")})},
                         {"transcript_groups", Json{{"family1", Json{{"name", "Family"}, {"notes", "father and boats"}}}}}},
                    4);
    write_json_file(d / "ben.transcription.json",
                    Json{{"name", "Ben"},
                         {"segments", Json::array({segment(1, 0.5, 2.0, "I moved to the city for work."),
                                                   segment(2, 62.25, 64.0, "The train was always late!")})}},
                    4);
    write_json_file(d / "cleo.transcription.json",
                    Json{{"segments", Json::array({segment(1, 3.0, 4.0, "Music saved my life.")})}}, 4);
    write_file(d / "notes.txt", "Fishing with grandfather on the lake. The storm came in the night.");
    write_json_file(d / "project.json",
                    Json{{"name", "Doc Project"},
                         {"timelines",
                          Json{{"Edit 1", Json{{"timeline_fps", 25},
                                               {"timeline_start_tc", "10:00:00:00"},
                                               {"markers", Json{{"250", Json{{"name", "Storm scene"},
                                                                              {"note", "thunder over the lake"}}},
                                                                {"500", Json{{"name", ""},
                                                                             {"note", "drone shot of the city"}}}}}}}}}},
                    3);
    folder = d.string();
  }

  // Without paths, the whole session folder is searched. The id is empty if no window opened, and
  // the failed expectation has already been recorded.
  std::string open(const std::vector<std::string>& paths = {}, const std::string& transcription_window = {}) {
    auto id = search->open_advanced_search_window(transcription_window, paths.empty() ? std::vector<std::string>{folder} : paths);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  QString text(const std::string& id) {
    auto* rec = ui->text_windows().text_window(id);
    return rec && rec->text_widget ? rec->text_widget->toPlainText() : QString();
  }
  // Ready means preparation has finished and the window has printed its ready line.
  bool ready(const std::string& id) {
    return wait_until([&] { return !search->is_window_processing(id) && text(id).contains("Ready for search."); });
  }
  // Puts the prompt in as if it were typed and entered.
  void type(const std::string& id, const QString& prompt) { ui->text_windows().inject_prompt(id, prompt); }

  AppFixture fixture;
  std::shared_ptr<BagOfWordsEmbedder> model, wide;
  std::shared_ptr<search::ToolkitSearch> engine;
  std::unique_ptr<ToolkitOps> hub;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<TranscriptionWindows> edit;
  std::unique_ptr<StoryEdit> story;
  std::unique_ptr<SearchWindows> search;
  std::vector<std::string> messages;
  std::string folder;
  std::string chosen_model;
};

TEST_F(SearchWindowTest, ResultsOfEveryTypeWithTheirSourceLines) {
  const std::string id = open();
  EXPECT_EQ(ui->get_window_by_id(id)->windowTitle(), "Search - session");
  ASSERT_TRUE(ready(id));
  EXPECT_EQ(ui->text_windows().text_window(id)->prompt_prefix, "SEARCH > ");
  // Five queries separated by "|" under "[semantic,1]" each get their own block with a single
  // result.
  type(id, "[semantic,1] father boats | storm lake | drone city | grandfather fishing | he built boats by the river");
  const QString shown = text(id);
  EXPECT_EQ(shown.count("Top 1 closest phrases:"), 5) << shown.toStdString();
  // One query hits a transcript group, two hit markers, one hits the text file, and one hits
  // transcript lines. Anna's line at 1.0 s on her 24 fps timeline starting at 01:00:00:00 shows as
  // 01:00:01:00.
  for (const char* line : {"Transcript Group - Anna interview", "Marker at 10:00:10:00 - Edit 1, project: Doc Project",
                           "Marker at 10:00:20:00 - Edit 1, project: Doc Project", "notes.txt",
                           "01:00:01:00 - Anna interview", "Storm scene thunder over the lake",
                           "When I think of my father he built boats by the river.", "Ready for new search."})
    EXPECT_TRUE(shown.contains(line)) << line << "\n" << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString(38, '-')));
  auto results = search->results(id);
  // One result per query, in query order, so index 4 is the transcript-line hit.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[4].type, "transcription");

  // A line result opens its transcription at the line.
  search->click_result(id, 4);
  const std::string tw = TranscriptionWindows::window_id_for(results[4].file_path);
  ASSERT_TRUE(ui->get_window_by_id(tw));
  // The active segment is id 1, the first line of the phrase that matched.
  EXPECT_EQ(edit->find(tw)->get_active_segment(), std::optional<int>(1));
  // A text result opens the file with the passage.
  search->click_result(id, 3);
  // A text file's window id is "text_" followed by the MD5 hex of its path.
  EXPECT_TRUE(ui->get_window_by_id("text_" + md5_hex(results[3].file_path)));

  // A query matching nothing still prints one header, with the count taken from "[2]".
  type(id, "[2] nothing matches zzz");
  EXPECT_EQ(text(id).count("Top 2 closest phrases:"), 1);
}

TEST_F(SearchWindowTest, CommandsAndModelChanges) {
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  type(id, "[model]");
  // Preparing the window loaded the default model.
  EXPECT_TRUE(text(id).contains("Using model bag-of-words")) << text(id).toStdString();
  // Model names are matched without regard to case: "Wide-Model" loads wide-model.
  type(id, "[MODEL:Wide-Model]");
  EXPECT_TRUE(text(id).contains("Using model wide-model")) << text(id).toStdString();
  type(id, "[model:nope]");
  EXPECT_TRUE(text(id).contains("Could not load model nope: unknown model")) << text(id).toStdString();
  type(id, "[listfiles]");
  // The count covers all five session files.
  EXPECT_TRUE(text(id).contains("Looking into 5 files for this search:"));
  EXPECT_TRUE(text(id).contains("cleo.transcription.json"));
  type(id, "[help]");
  EXPECT_TRUE(text(id).contains("For eg.: [10] about life events"));
  type(id, "[clear]");
  // After clearing, only the prompt is left.
  EXPECT_EQ(text(id).trimmed(), "SEARCH >");

  search->ask_text = [](const QString& title, const QString& label, const QString& value) -> std::optional<QString> {
    EXPECT_EQ(title, "Change Advanced Search Model");
    EXPECT_EQ(label, "Model:");
    // The dialog offers the last model name asked for, even though that one failed to load.
    EXPECT_EQ(value, "nope");
    return QString("wide-model");
  };
  search->button_search_change_model(id);
  EXPECT_TRUE(text(id).contains("Using model wide-model"));
  type(id, "[quit]");
  // The window closes asynchronously, so the test polls until it is gone.
  EXPECT_TRUE(wait_until([&] { return !ui->get_window_by_id(id); }));
}

// The model named in Preferences is the one a new window loads, without a
// restart; one that cannot load is an error the window keeps saying.
TEST_F(SearchWindowTest, TheChosenModelIsUsedAndAnUnloadableOneIsAnError) {
  chosen_model = "wide-model";
  // The chosen name is read when the window opens, so no restart is needed for the new choice.
  const std::string first = open();
  ASSERT_TRUE(ready(first));
  EXPECT_TRUE(text(first).contains("Using the model wide-model.")) << text(first).toStdString();
  // The first window is closed before the next open, since the same files would otherwise bring
  // back the open window.
  search->destroy_advanced_search_window(first);
  ASSERT_TRUE(wait_until([&] { return !ui->get_window_by_id(first); }));

  chosen_model = "missing-model";
  const std::string id = open();
  const QString why = "Text search is not available: The search model missing-model cannot be loaded: unknown model";
  ASSERT_TRUE(wait_until([&] { return !search->is_window_processing(id) && text(id).contains(why); }))
      << text(id).toStdString();
  // A window whose model failed to load never reaches the ready line.
  EXPECT_FALSE(text(id).contains("Ready for search."));
  type(id, "father");
  EXPECT_TRUE(text(id).contains(why)) << text(id).toStdString();
  EXPECT_FALSE(text(id).contains("No text results found"));
  // Loading a model that works makes the window usable again.
  type(id, "[model:bag-of-words]");
  type(id, "father");
  EXPECT_TRUE(text(id).contains("When I think of my father")) << text(id).toStdString();
}

TEST_F(SearchWindowTest, PreparingWindowRefusesQueriesAndKeepsTypedText) {
  std::atomic<bool> release{false};
  // Blocks every batch until release is set, holding the window in preparation while it is tested.
  model->before_batch = [&](int) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::string id = open();
  ASSERT_TRUE(wait_until([&] { return model->calls.load() > 0; }));
  // The prompt prefix is " > " while preparing and becomes "SEARCH > " once ready.
  EXPECT_EQ(ui->text_windows().text_window(id)->prompt_prefix, " > ");
  type(id, "about boats");
  EXPECT_TRUE(text(id).contains("Cannot search yet - we're processing the search files. Try again later."));
  ui->text_windows().text_window(id)->text_widget->set_prompt_line("half typed");
  release = true;
  ASSERT_TRUE(ready(id));
  // Text left on the prompt line during preparation stays there after the prompt changes.
  EXPECT_TRUE(text(id).endsWith("SEARCH > half typed")) << text(id).toStdString();
  // The same files again: the open window, not a second one.
  EXPECT_EQ(open(), id);
  EXPECT_EQ(ui->get_all_windows_of_type("search").size(), 1u);
}

TEST_F(SearchWindowTest, LargeSetsAreIndexedThroughTheQueue) {
  // A limit of 10 makes this session count as a large set, so indexing runs as a queue job.
  search->queue_size_limit = 10;
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  Json items = hub->processing_queue().get_all_queue_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin().value()["name"], "Indexing text of session");
  EXPECT_EQ(items.begin().value()["status"], "done");
  // The indexing job's cache serves the search: nothing more is encoded.
  const auto before = model->texts_seen.load();
  type(id, "father");
  EXPECT_EQ(model->texts_seen.load(), before + 1);
  // Opening the finished job from the queue window: the search over its files.
  search->destroy_advanced_search_window(id);
  ui->open_queue_window();
  ASSERT_NE(ui->queue_window(), nullptr);
  ASSERT_TRUE(ui->queue_window()->open_search);
  // Reopening from the item's search_file_paths gives back the same window id, since the id
  // follows the file set.
  ui->queue_window()->open_search(items.begin().value()["search_file_paths"]);
  EXPECT_TRUE(ui->get_window_by_id(id));
}

TEST_F(SearchWindowTest, FailedIndexingClosesTheWindow) {
  search->queue_size_limit = 10;
  // Every batch throws, so the queued indexing job fails.
  model->before_batch = [](int) { throw std::runtime_error("model broke"); };
  const std::string id = open();
  ASSERT_TRUE(wait_until([&] { return !ui->get_window_by_id(id); }));
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("The indexing was either canceled or it failed for this search."), std::string::npos);
}

TEST_F(SearchWindowTest, NoSearchableFilesAndTranscriptionWindowSearches) {
  const fs::path empty = fixture.home.path() / "empty";
  fs::create_directories(empty);
  write_file(empty / "clip.mov", "x");
  // A folder with only a .mov file has nothing searchable. No window opens, and one info message
  // says so.
  EXPECT_FALSE(search->open_advanced_search_window({}, {empty.string()}));
  EXPECT_EQ(messages, std::vector<std::string>{"info: No valid files found for search."});

  const std::string anna = (fs::path(folder) / "anna.transcription.json").string();
  ASSERT_TRUE(edit->open(anna));
  const std::string tw = TranscriptionWindows::window_id_for(anna);
  const std::string id = open({}, tw);
  // Tied to Anna's transcription window, the search is titled with the record's name and covers
  // only that file.
  EXPECT_EQ(ui->get_window_by_id(id)->windowTitle(), "Search - Anna interview");
  EXPECT_EQ(search->text_search_item(id)->search_file_paths(), std::vector<std::string>{anna});
}

TEST_F(SearchWindowTest, AddToStoryGoesToTheEditorItIsLabelledWith) {
  std::vector<std::string> editors;
  for (const char* name : {"first.sts", "second.sts"}) {
    const std::string path = (fixture.home.path() / name).string();
    write_json_file(path, Json{{"name", name}, {"lines", Json::array()}}, 4);
    // Two story editors are open, so the Add to Story submenu has more than one target.
    editors.push_back(story->open_story_editor_window({}, path).value());
  }
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  type(id, "[1] he built boats by the river");
  ASSERT_EQ(search->results(id).size(), 1u);
  QMenu menu;
  search->fill_result_menu(&menu, id, 0);
  QMenu* add = nullptr;
  // Finds the submenu by its label.
  for (auto* a : menu.actions())
    if (a->menu() && a->text() == "Add to Story") add = a->menu();
  ASSERT_NE(add, nullptr);
  QStringList labels;
  for (auto* a : add->actions()) labels << a->text();
  const QString second_title = ui->get_window_by_id(editors[1])->windowTitle();
  ASSERT_TRUE(labels.contains(second_title)) << labels.join("|").toStdString();
  for (auto* a : add->actions())
    if (a->text() == second_title) a->trigger();
  auto transcript_lines = [&](const std::string& editor) {
    std::vector<std::string> out;
    // Keeps only the lines of type transcription_segment.
    for (const auto& line : story->window_story(editor)->get_lines())
      if (line->type() == std::optional<std::string>("transcription_segment")) out.push_back(line->str());
    return out;
  };
  // Both lines of the phrase, in the story of the editor named in the entry.
  EXPECT_EQ(transcript_lines(editors[1]),
            (std::vector<std::string>{"When I think of my father", "he built boats by the river."}));
  EXPECT_TRUE(transcript_lines(editors[0]).empty());
}

TEST_F(SearchWindowTest, ScreenshotWithResultsOfEveryType) {
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  type(id, "[semantic,2] father boats | storm over the lake | he built boats by the river");
  QWidget* w = ui->get_window_by_id(id);
  w->resize(760, 900);
  w->show();
  QCoreApplication::processEvents();
  const fs::path dir = fs::path(VANTREL_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  const fs::path file = dir / "search_window.png";
  QImage image = w->grab().toImage();
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()))) << file;
  // Something was drawn: the text area is not one flat colour.
  std::set<QRgb> colours;
  // Samples every seventh pixel in both directions. More than eight distinct colours shows that
  // text and results were drawn, not a blank area.
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 8u);
}

// ------------------------------------------------------------------ frame results

// A frame of w × h pixels: a colour gradient, so a wrong row stride shows.
search::VideoFrameResult frame_result(const std::string& video, const std::string& transcription, int64_t frame,
                                      double fps, double score, int w, int h) {
  // rgb holds row-major RGB triples, w × h × 3 bytes.
  search::VideoFrameResult r;
  r.video_path = video;
  r.transcription_file_path = transcription;
  r.frame = frame;
  r.video_fps = fps;
  r.score = score;
  r.width = w;
  r.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Red rises with x and green with y, each scaled to 0..255, and blue is fixed at 160. With w
      // = 200, x = 100 gives 25500 / 199 = 128. max(1, w - 1) avoids division by zero for a frame
      // one pixel wide.
      r.rgb.push_back(static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1)));
      r.rgb.push_back(static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1)));
      r.rgb.push_back(static_cast<std::uint8_t>(160));
    }
  return r;
}

class SearchWindowVideoTest : public SearchWindowTest {
 protected:
  void SetUp() override {
    SearchWindowTest::SetUp();
    anna = (fs::path(folder) / "anna.transcription.json").string();
    // Anna's video is indexed; the second video is indexed but linked to no transcription.
    search::VideoSearchHook hook;
    // Of all the files, only Anna's transcription counts as having an indexed video.
    hook.video_files = [this](const std::vector<std::string>& files) {
      std::vector<std::string> out;
      for (const auto& f : files)
        if (fs::path(f).filename() == "anna.transcription.json") out.push_back(f);
      return out;
    };
    // Records the files it was given, and fails with prepare_error whenever that is set.
    hook.prepare = [this](const std::vector<std::string>& files, std::string* error) {
      prepared = files;
      if (prepare_error.empty()) return true;
      *error = prepare_error;
      return false;
    };
    // Records each query and its combine flag. It then throws, reports search_error, or returns
    // two frames: an unlinked roll at an unknown rate (fps 0, score 41.5, 200×600), and Anna's
    // video at 24 fps (frame 132, score 63.25, 1000×400).
    hook.search = [this](const std::vector<std::string>&, const std::string& query, bool combine,
                         std::string* error) -> std::optional<std::vector<search::VideoFrameResult>> {
      queries.push_back(query);
      combined = combine;
      if (search_throws) throw std::runtime_error("decoder crashed");
      if (!search_error.empty()) {
        *error = search_error;
        return std::nullopt;
      }
      // Worst first: the window sorts them.
      return std::vector<search::VideoFrameResult>{
          frame_result("/footage/roll b.mov", "", 48, 0, 41.5, 200, 600),
          frame_result("/footage/anna.mp4", anna, 132, 24, 63.25, 1000, 400)};
    };
    // Set before any window opens, so every window in these tests uses this hook.
    search->video_search = hook;
  }

  // Null when the window has no checkbox with that text.
  QCheckBox* switch_named(const std::string& id, const QString& label) {
    for (auto* box : ui->get_window_by_id(id)->findChildren<QCheckBox*>())
      if (box->text() == label) return box;
    return nullptr;
  }
  // Sizes of the images the window shows, in document order.
  std::vector<QSize> shown_images(const std::string& id) {
    std::vector<QSize> sizes;
    QTextDocument* doc = ui->text_windows().text_window(id)->text_widget->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat f = it.fragment().charFormat();
        if (!f.isImageFormat()) continue;
        // Each image fragment names a document resource. The resource must exist and match the
        // width and height its format declares.
        const QImage image = doc->resource(QTextDocument::ImageResource, QUrl(f.toImageFormat().name())).value<QImage>();
        EXPECT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(int(f.toImageFormat().width()), int(f.toImageFormat().height())));
        sizes.push_back(image.size());
      }
    return sizes;
  }

  std::string anna;
  std::vector<std::string> prepared;
  std::vector<std::string> queries;
  bool combined = false;
  std::string prepare_error, search_error;
  bool search_throws = false;
};

TEST_F(SearchWindowVideoTest, SwitchesShowOnlyWithIndexedVideosAndKeepOneSearchOn) {
  // Text files alone: no switches, no video search.
  const std::string text_only = open({(fs::path(folder) / "ben.transcription.json").string()});
  ASSERT_TRUE(ready(text_only));
  EXPECT_EQ(switch_named(text_only, "Search text"), nullptr);
  EXPECT_EQ(switch_named(text_only, "Search video"), nullptr);
  type(text_only, "city work");
  EXPECT_TRUE(queries.empty());
  EXPECT_TRUE(prepared.empty());

  const std::string id = open();
  ASSERT_TRUE(ready(id));
  // Only Anna's file is prepared, as filtered by video_files.
  EXPECT_EQ(prepared, std::vector<std::string>{anna});
  EXPECT_EQ(search->video_files(id), std::vector<std::string>{anna});
  QCheckBox* text_switch = switch_named(id, "Search text");
  QCheckBox* video_switch = switch_named(id, "Search video");
  ASSERT_TRUE(text_switch && video_switch);
  EXPECT_TRUE(text_switch->isChecked());
  EXPECT_TRUE(video_switch->isChecked());
  text_switch->setChecked(false);
  EXPECT_TRUE(video_switch->isChecked());
  // Unchecking the last switch that is on is refused, so the text switch stays checked.
  video_switch->setChecked(false);
  EXPECT_TRUE(text_switch->isChecked());  // one stays on

  // Text only now: the video hook is not asked.
  type(id, "father boats");
  EXPECT_TRUE(queries.empty());
  EXPECT_TRUE(text(id).contains("closest phrases"));
  EXPECT_FALSE(text(id).contains("closest frames"));

  // Video only: the frames replace the previous reply.
  video_switch->setChecked(true);
  text_switch->setChecked(false);
  type(id, "red car at night");
  EXPECT_EQ(queries, std::vector<std::string>{"red car at night"});
  // The combine flag arrives set by default.
  EXPECT_TRUE(combined);  // clip_combine_patches by default
  EXPECT_FALSE(text(id).contains("closest phrases"));
  EXPECT_TRUE(text(id).contains("Top 2 closest frames:"));
}

TEST_F(SearchWindowVideoTest, FramesBelowTextResultsAsThumbnailsWithTimeAndFile) {
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  type(id, "father boats");
  const QString shown = text(id);
  // Text results first, frames appended below them, then the closing line.
  const auto phrases = shown.indexOf("Top 5 closest phrases:");
  const auto frames = shown.indexOf("Top 2 closest frames:");
  ASSERT_GE(phrases, 0);
  EXPECT_GT(frames, phrases);
  EXPECT_GT(shown.indexOf("Ready for new search."), frames);
  // Best first; frame 132 at 24 fps is 5.5 s; an unknown rate shows the frame number.
  const auto a = shown.indexOf("00:00:05:12 - /footage/anna.mp4");
  const auto b = shown.indexOf("Frame 48 - /footage/roll b.mov");
  ASSERT_GE(a, frames);
  EXPECT_GT(b, a);
  // Landscape 1000 × 400 and portrait 200 × 600, both inside 500 × 300 with their aspect kept.
  EXPECT_EQ(shown_images(id), (std::vector<QSize>{QSize(500, 200), QSize(100, 300)}));
  const auto results = search->video_results(id);
  ASSERT_EQ(results.size(), 2u);
  // The results are held best first.
  EXPECT_EQ(results[0].frame, 132);

  // Debug mode adds the score.
  fixture.app->debug_mode = true;
  type(id, "father boats");
  // In debug mode each frame line gets its score to four decimals.
  EXPECT_TRUE(text(id).contains("00:00:05:12 - /footage/anna.mp4 -- Score: 63.2500"));
  EXPECT_EQ(shown_images(id).size(), 2u);  // the earlier reply's images went with it
}

TEST_F(SearchWindowVideoTest, ClickOpensTheFrameTimeInTheLinkedTranscription) {
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  type(id, "boats");
  ASSERT_EQ(search->video_results(id).size(), 2u);
  search->click_video_result(id, 0);
  const std::string tw = TranscriptionWindows::window_id_for(anna);
  ASSERT_NE(ui->get_window_by_id(tw), nullptr);
  // 5.5 s falls in Anna's third segment, which runs from 5.0 to 6.0.
  EXPECT_EQ(edit->find(tw)->get_active_segment(), std::optional<int>(3));  // the third line, at 5.5 s
  EXPECT_TRUE(messages.empty());

  // A video no transcription links: a clear message, nothing opened.
  const auto before = ui->get_all_windows_of_type("transcription").size();
  search->click_video_result(id, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("roll b.mov is not linked to a transcription"), std::string::npos) << messages[0];
  EXPECT_EQ(ui->get_all_windows_of_type("transcription").size(), before);
  // An index past the end does nothing and adds no message.
  search->click_video_result(id, 7);  // out of range: nothing
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(SearchWindowVideoTest, HookFailuresAreShownAndNeverStopTheWindow) {
  // A failed search, reported or thrown: a line in the window, the text results stay.
  for (const bool throws : {false, true}) {
    search_error = throws ? "" : "the query is longer than 77 tokens";
    search_throws = throws;
    const std::string id = open();
    ASSERT_TRUE(ready(id));
    type(id, "father boats");
    const QString shown = text(id);
    EXPECT_TRUE(shown.contains("closest phrases")) << throws;
    EXPECT_TRUE(shown.contains(throws ? "Video search failed: decoder crashed"
                                      : "Video search failed: the query is longer than 77 tokens"))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains("Ready for new search."));
    EXPECT_TRUE(search->video_results(id).empty());
    search->destroy_advanced_search_window(id);
  }

  // Loading fails: the window says why, searches text only, and the video switch is off for good.
  search_throws = false;
  search_error.clear();
  queries.clear();
  // When preparing fails, the window reports it, searches text only, and disables the video switch
  // in the off position.
  prepare_error = "the CLIP model RN50x4 could not be loaded";
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  EXPECT_TRUE(text(id).contains("Video search is not available: the CLIP model RN50x4 could not be loaded"));
  QCheckBox* video_switch = switch_named(id, "Search video");
  ASSERT_NE(video_switch, nullptr);
  EXPECT_FALSE(video_switch->isChecked());
  EXPECT_FALSE(video_switch->isEnabled());
  type(id, "father boats");
  EXPECT_TRUE(queries.empty());
  EXPECT_TRUE(text(id).contains("closest phrases"));
}

TEST_F(SearchWindowVideoTest, ScreenshotWithFrameResults) {
  const std::string id = open();
  ASSERT_TRUE(ready(id));
  type(id, "he built boats by the river");
  QWidget* w = ui->get_window_by_id(id);
  // The window is made large enough to show the frame thumbnails below the text results.
  w->resize(900, 1000);
  w->show();
  QCoreApplication::processEvents();
  const fs::path dir = fs::path(VANTREL_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  const fs::path file = dir / "search_window_video.png";
  ASSERT_TRUE(w->grab().toImage().save(QString::fromStdString(file.string()))) << file;
}

}  // namespace
}  // namespace vantrel::test
