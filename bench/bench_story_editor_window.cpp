// Story editor speed on a 3,000-line story: opening (file read, window,
// drawing and the first paint) and single keys while editing (typing in a
// free text line, Enter splitting one, Backspace joining, undo), each with
// the paint of the text. Runs on the offscreen platform. The counter
// "of_budget" is the time as a share of its budget (200 ms to open, 16 ms a key).
#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/app_paths.h"
#include "core/json_file.h"
#include "core/toolkit_ops/story.h"
#include "core/vantrel.h"
#include "ui/story_editor.h"
#include "ui/toolkit_ui.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 3000;

// Transcript lines of 3 to 18 words from two interviews, with a free text
// heading or note every few lines.
Json long_story(int lines) {
  static const char* words[] = {"we",    "were",  "shooting", "the",   "second", "take",  "when",   "the",
                                "light", "went",  "and",      "every", "one",    "of",    "us",     "just",
                                "kept",  "going", "because",  "it",    "felt",   "right", "honestly"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> word(0, 22), count(3, 18), gap(3, 9);
  Json out = Json::array();
  double t = 0;
  int next_text = 0;
  for (int i = 0; i < lines; ++i) {
    if (i == next_text) {
      out.push_back({{"text", i % 2 ? "[[Note " + std::to_string(i) + "]]" : "SCENE " + std::to_string(i)},
                     {"type", "text"}});
      next_text += gap(rng);
      continue;
    }
    std::string text;
    for (int w = count(rng); w > 0; --w) text += std::string(words[word(rng)]) + " ";
    const std::string source = i % 2 ? "/media/A001" : "/media/B002";
    out.push_back({{"text", text},
                   {"type", "transcription_segment"},
                   {"source_start", t},
                   {"source_end", t + 2.5},
                   {"transcription_file_path", source + ".transcription.json"},
                   {"source_file_path", source + ".mov"},
                   {"source_fps", "24"},
                   {"source_start_tc", "01:00:00:00"}});
    t += 2.5;
  }
  return Json{{"name", "Long story"}, {"lines", out}};
}

struct Env {
  fs::path dir;
  std::unique_ptr<Vantrel> app;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<StoryEdit> edit;
  Json record;
  int files = 0;

  Env() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    Vantrel::Options o;
    o.paths = compute_app_paths(dir / "program", dir);
    fs::create_directories(o.paths.user_data_dir);
    app = std::make_unique<Vantrel>(o);
    ui = std::make_unique<toolkit_UI>(*app, nullptr);
    edit = install_story_edit(*ui, nullptr);
    ui->create_main_window();
    record = long_story(kLines);
  }
  ~Env() {
    edit.reset();
    ui.reset();
    Story::flush_all_pending_saves();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A file not read before, so that opening reads it.
  std::string new_file() {
    fs::path path = dir / ("long" + std::to_string(files++) + ".sts");
    std::string error;
    if (!write_json_file(path, record, 4, &error)) std::abort();
    return path.string();
  }
};

std::unique_ptr<Env> g_env;
Env& env() {
  if (!g_env) g_env = std::make_unique<Env>();
  return *g_env;
}

void paint(QWidget* w) {
  QPixmap shot = w->grab();
  benchmark::DoNotOptimize(shot);
}

void close_window(Env& e, const std::string& id) {
  e.edit->destroy_story_editor_window(id);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void budget(benchmark::State& state, double total_ms, double budget_ms) {
  const double per = total_ms / static_cast<double>(state.iterations());
  state.counters["of_budget"] = per / budget_ms;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_OpenAndDraw3000(benchmark::State& state) {
  Env& e = env();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = e.new_file();
    state.ResumeTiming();
    const auto t = std::chrono::steady_clock::now();
    auto id = e.edit->open_story_editor_window({}, path);
    paint(e.ui->get_window_by_id(*id));
    total += ms_since(t);
    state.PauseTiming();
    if (e.edit->text_widget(*id)->document()->blockCount() != kLines) state.SkipWithError("not every line drawn");
    close_window(e, *id);
    state.ResumeTiming();
  }
  budget(state, total, 200);
}
BENCHMARK(BM_OpenAndDraw3000)->Unit(benchmark::kMillisecond)->Iterations(10);

// An open editor in edit mode with the cursor in a free text line in the middle.
struct Editing {
  Env& e;
  std::string id;
  StoryText* text = nullptr;
  explicit Editing(Env& env, bool laid_out = true) : e(env) {
    id = *e.edit->open_story_editor_window({}, e.new_file());
    text = e.edit->text_widget(id);
    e.edit->edit_story_text(id);
    paint(e.ui->get_window_by_id(id));
    // As after a moment on screen: the text laid out in the background.
    int stable = laid_out ? 0 : 10, last = -1;
    while (stable < 10) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      const int range = text->verticalScrollBar()->maximum();
      stable = range == last ? stable + 1 : 0;
      last = range;
    }
    put_cursor_in_text_line(kLines / 2);
  }
  ~Editing() { close_window(e, id); }
  void put_cursor_in_text_line(int from) {
    auto story = e.edit->window_story(id);
    for (int i = from; i < kLines; ++i)
      if (story->get_line(i)->type() == "text") {
        QTextBlock block = text->document()->findBlockByNumber(i);
        QTextCursor c(block);
        c.setPosition(block.position() + 3);
        text->setTextCursor(c);
        text->ensureCursorVisible();
        return;
      }
  }
  void key(int key, const QString& typed = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, mods, typed);
    e.edit->on_edit_press(id, &event);
    paint(text->viewport());
  }
};

void BM_TypeKey3000(benchmark::State& state) {
  Env& e = env();
  Editing editing(e);
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    editing.key(Qt::Key_A, "a");
    total += ms_since(t);
  }
  budget(state, total, 16);
}
BENCHMARK(BM_TypeKey3000)->Unit(benchmark::kMillisecond)->Iterations(50);

// The first key right after opening, before the text is laid out.
void BM_FirstKeyAfterOpen3000(benchmark::State& state) {
  Env& e = env();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto editing = std::make_unique<Editing>(e, false);
    state.ResumeTiming();
    const auto t = std::chrono::steady_clock::now();
    editing->key(Qt::Key_A, "a");
    total += ms_since(t);
    state.PauseTiming();
    editing.reset();
    state.ResumeTiming();
  }
  budget(state, total, 16);
}
BENCHMARK(BM_FirstKeyAfterOpen3000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Enter splits the line, Backspace joins it again: two keys per round.
void BM_SplitAndJoin3000(benchmark::State& state) {
  Env& e = env();
  Editing editing(e);
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    editing.key(Qt::Key_Return);
    editing.key(Qt::Key_Backspace);
    total += ms_since(t);
  }
  budget(state, total / 2, 16);
}
BENCHMARK(BM_SplitAndJoin3000)->Unit(benchmark::kMillisecond)->Iterations(25);

// Ctrl+Z of a split, then Ctrl+Shift+Z: two keys per round.
void BM_UndoRedo3000(benchmark::State& state) {
  Env& e = env();
  Editing editing(e);
  editing.key(Qt::Key_Return);
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    editing.key(Qt::Key_Z, {}, Qt::ControlModifier);
    editing.key(Qt::Key_Z, {}, Qt::ControlModifier | Qt::ShiftModifier);
    total += ms_since(t);
  }
  budget(state, total / 2, 16);
}
BENCHMARK(BM_UndoRedo3000)->Unit(benchmark::kMillisecond)->Iterations(25);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt_app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_env.reset();
  benchmark::Shutdown();
  return 0;
}
