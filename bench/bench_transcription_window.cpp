// Transcription window speed on a long transcript: opening (file read,
// window, drawing and the first paint), redrawing, scrolling, moving the
// active line and editing (edit mode, split, merge, undo). Runs on the
// offscreen platform.
#include <QApplication>
#include <QKeyEvent>
#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/app_paths.h"
#include "core/json_file.h"
#include "core/vantrel.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 6000;

// Spoken lines of 3 to 18 words with a speaker line every few lines.
Json long_transcript(int lines) {
  static const char* words[] = {"we",    "were",  "shooting", "the",   "second", "take",  "when",   "the",
                                "light", "went",  "and",      "every", "one",    "of",    "us",     "just",
                                "kept",  "going", "because",  "it",    "felt",   "right", "honestly"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 22), count(3, 18), gap(4, 12);
  Json segments = Json::array();
  double t = 0;
  int next_speaker = 0;
  for (int i = 0; i < lines; ++i) {
    if (i == next_speaker) {
      segments.push_back({{"id", i}, {"start", t}, {"end", t}, {"text", "SPEAKER " + std::to_string(i % 3)},
                          {"meta", true}, {"category", "speaker"}});
      next_speaker += gap(rng);
      continue;
    }
    std::string text;
    for (int w = count(rng); w > 0; --w) text += std::string(words[word(rng)]) + " ";
    segments.push_back({{"id", i}, {"start", t}, {"end", t + 2.5}, {"text", text}});
    t += 2.5;
  }
  return Json{{"name", "Long interview"}, {"segments", segments}};
}

struct Env {
  fs::path dir;
  std::unique_ptr<Vantrel> app;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<TranscriptionWindows> edit;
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
    edit = install_transcription_windows(*ui);
    ui->create_main_window();
    record = long_transcript(kLines);
  }
  ~Env() {
    edit.reset();
    ui.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A file not read before, so that opening reads it.
  std::string new_file() {
    fs::path path = dir / ("long" + std::to_string(files++) + ".transcription.json");
    std::string error;
    if (!write_json_file(path, record, 4, &error)) std::abort();
    return path.string();
  }
};

// Built on first use, dropped before the application object.
std::unique_ptr<Env> g_env;
Env& env() {
  if (!g_env) g_env = std::make_unique<Env>();
  return *g_env;
}

void paint(QWidget* w) {
  QPixmap shot = w->grab();
  benchmark::DoNotOptimize(shot);
}

// Closed windows go at once, not at the next turn of an event loop the
// benchmark does not run.
void close_window(Env& e, const std::string& id) {
  e.edit->find(id)->destroy_transcription_window();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The text lays itself out in the background once it shows; this runs the
// event loop until the scroll range stops growing.
void wait_for_layout(TranscriptText* text) {
  int stable = 0, last = -1;
  while (stable < 10) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const int range = text->verticalScrollBar()->maximum();
    stable = range == last ? stable + 1 : 0;
    last = range;
  }
}

void BM_OpenAndDraw6000(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = e.new_file();
    state.ResumeTiming();
    e.edit->open(path);
    std::string id = TranscriptionWindows::window_id_for(path);
    paint(e.ui->get_window_by_id(id));
    state.PauseTiming();
    if (e.edit->find(id)->text_widget()->line_count() != kLines) state.SkipWithError("not every line was drawn");
    close_window(e, id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAndDraw6000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Right after opening, before the background layout is done: five Down keys,
// each painted.
void BM_OpenThenKeys6000(benchmark::State& state) {
  Env& e = env();
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = e.new_file();
    e.edit->open(path);
    std::string id = TranscriptionWindows::window_id_for(path);
    TranscriptText* text = e.edit->find(id)->text_widget();
    paint(e.ui->get_window_by_id(id));
    state.ResumeTiming();
    for (int i = 0; i < 5; ++i) {
      e.edit->find(id)->transcription_window_keypress(&down, true);
      paint(text->viewport());
    }
    state.PauseTiming();
    close_window(e, id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenThenKeys6000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Opening until the whole text is laid out, with the event loop running; the
// counter is the longest the event loop was held up meanwhile.
void BM_OpenUntilLaidOut6000(benchmark::State& state) {
  Env& e = env();
  double worst_stall_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = e.new_file();
    state.ResumeTiming();
    e.edit->open(path);
    std::string id = TranscriptionWindows::window_id_for(path);
    auto last = std::chrono::steady_clock::now();
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      auto now = std::chrono::steady_clock::now();
      worst_stall_ms = std::max(worst_stall_ms, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    });
    probe.start(1);
    wait_for_layout(e.edit->find(id)->text_widget());
    probe.stop();
    state.PauseTiming();
    close_window(e, id);
    state.ResumeTiming();
  }
  state.counters["worst_stall_ms"] = worst_stall_ms;
}
BENCHMARK(BM_OpenUntilLaidOut6000)->Unit(benchmark::kMillisecond)->Iterations(5);

struct OpenWindow {
  std::string id;
  TranscriptText* text = nullptr;
  explicit OpenWindow(Env& e) {
    std::string path = e.new_file();
    e.edit->open(path);
    id = TranscriptionWindows::window_id_for(path);
    text = e.edit->find(id)->text_widget();
    e.ui->get_window_by_id(id)->resize(800, 700);
    paint(e.ui->get_window_by_id(id));
    wait_for_layout(text);
  }
};

void BM_Redraw6000(benchmark::State& state) {
  Env& e = env();
  OpenWindow w(e);
  auto doc = e.edit->find(w.id)->get_window_transcription();
  for (auto _ : state) {
    TranscriptionWindow::add_segments_to_text_widget(*doc, w.text, true);
    paint(w.text->viewport());
  }
  close_window(e, w.id);
}
BENCHMARK(BM_Redraw6000)->Unit(benchmark::kMillisecond);

// One frame of scrolling (a wheel step, or a page): move and paint the visible part.
void BM_ScrollFrame6000(benchmark::State& state) {
  Env& e = env();
  OpenWindow w(e);
  QScrollBar* bar = w.text->verticalScrollBar();
  const int step = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int next = bar->value() + step;
    bar->setValue(next > bar->maximum() ? 0 : next);
    paint(w.text->viewport());
  }
  close_window(e, w.id);
}
BENCHMARK(BM_ScrollFrame6000)->Arg(60)->Arg(600)->Unit(benchmark::kMicrosecond);

// The Down key: the active line moves, the overlay changes, the window refreshes
// (which checks the document for changes) and the visible part is painted.
void BM_DownKey6000(benchmark::State& state) {
  Env& e = env();
  OpenWindow w(e);
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  for (auto _ : state) {
    e.edit->find(w.id)->transcription_window_keypress(&down, true);
    paint(w.text->viewport());
  }
  close_window(e, w.id);
}
BENCHMARK(BM_DownKey6000)->Unit(benchmark::kMicrosecond);

// Select all, then deselect all, painted.
void BM_SelectAllToggle6000(benchmark::State& state) {
  Env& e = env();
  OpenWindow w(e);
  for (auto _ : state) {
    e.edit->find(w.id)->button_select_deselect_all();
    paint(w.text->viewport());
  }
  close_window(e, w.id);
}
BENCHMARK(BM_SelectAllToggle6000)->Unit(benchmark::kMicrosecond);

// ---- editing ----

// A window in edit mode with the text cursor in a spoken line in the middle
// of the transcript whose next line is spoken too; the split dialog answers
// with the line's middle.
struct EditingWindow : OpenWindow {
  Env& env;
  int line = 0;
  explicit EditingWindow(Env& e) : OpenWindow(e), env(e) {
    auto doc = e.edit->find(id)->get_window_transcription();
    for (line = kLines / 2; line < kLines - 1; ++line)
      if (!doc->get_segment(line - 1)->meta() && !doc->get_segment(line)->meta()) break;
    e.edit->ask_split_time = [](double start, double end, const QString&) -> std::optional<QString> {
      return QString::number((start + end) / 2);
    };
    text->see_line(line);
    e.edit->find(id)->editing().edit_transcript();
  }
  ~EditingWindow() {
    env.edit->find(id)->editing().defocus_transcript();
    close_window(env, id);
  }
  // After the first word of the line.
  void cursor_for_split() { place(line, text->line_text(line).indexOf(' ') + 1); }
  void cursor_for_merge() { place(line + 1, 0); }
  void place(int at_line, int column) {
    QTextBlock block = text->document()->findBlockByNumber(at_line - 1);
    QTextCursor cursor(block);
    cursor.setPosition(block.position() + column);
    text->setTextCursor(cursor);
  }
  void split() {
    cursor_for_split();
    env.edit->find(id)->editing().on_press_add_segment(false);
  }
  void settle() { wait_for_layout(text); }
};

// Ctrl+e: the text becomes writable, selection and active line go, painted.
void BM_EnterEditMode6000(benchmark::State& state) {
  Env& e = env();
  OpenWindow w(e);
  w.text->see_line(kLines / 2);
  for (auto _ : state) {
    e.edit->find(w.id)->editing().edit_transcript();
    paint(w.text->viewport());
    state.PauseTiming();
    e.edit->find(w.id)->editing().defocus_transcript();
    paint(w.text->viewport());
    state.ResumeTiming();
  }
  close_window(e, w.id);
}
BENCHMARK(BM_EnterEditMode6000)->Unit(benchmark::kMillisecond);

// Return in the middle of a line: typed text written back, the line split in
// the document, the text drawn again around the cursor, painted.
void BM_Split6000(benchmark::State& state) {
  Env& e = env();
  EditingWindow w(e);
  for (auto _ : state) {
    state.PauseTiming();
    w.cursor_for_split();
    state.ResumeTiming();
    e.edit->find(w.id)->editing().on_press_add_segment(false);
    paint(w.text->viewport());
    state.PauseTiming();
    if (w.text->line_count() != kLines + 1) state.SkipWithError("the line was not split");
    e.edit->find(w.id)->editing().undo_edit();
    w.settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Split6000)->Unit(benchmark::kMillisecond);

// BackSpace at the start of a line: the two lines merged, drawn, painted.
void BM_Merge6000(benchmark::State& state) {
  Env& e = env();
  EditingWindow w(e);
  for (auto _ : state) {
    state.PauseTiming();
    w.cursor_for_merge();
    state.ResumeTiming();
    e.edit->find(w.id)->editing().on_press_merge_segments(true);
    paint(w.text->viewport());
    state.PauseTiming();
    if (w.text->line_count() != kLines - 1) state.SkipWithError("the lines were not merged");
    e.edit->find(w.id)->editing().undo_edit();
    w.settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Merge6000)->Unit(benchmark::kMillisecond);

// Ctrl+Z after a split, in edit mode: the step undone, drawn, painted.
void BM_Undo6000(benchmark::State& state) {
  Env& e = env();
  EditingWindow w(e);
  for (auto _ : state) {
    state.PauseTiming();
    w.split();
    w.settle();
    state.ResumeTiming();
    e.edit->find(w.id)->editing().undo_edit();
    paint(w.text->viewport());
    state.PauseTiming();
    if (w.text->line_count() != kLines) state.SkipWithError("the split was not undone");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Undo6000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt_app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env.reset();
  return 0;
}
