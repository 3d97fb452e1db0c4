// The whole way from the ingest window to a transcription file: the real
// job, a real video file and a small model folder typed into the form.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <set>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "jobs/whisper_transcribe.h"
#include "ui/ingest_window.h"
#include "ui/queue_window.h"
#include "ui_fixture.h"

using namespace vantrel;
namespace fs = std::filesystem;

TEST(IngestEndToEnd, StartTranscribesAVideoIntoAFileBesideIt) {
  test::qt_app();
  test::AppFixture fixture;
  // Video indexing is switched off, so Start queues only the transcription.
  fixture.app->save_config("video_indexing_enabled", Json(false));

  const fs::path video = fixture.home.path() / "street interview.mp4";
  // ffmpeg muxes a small 64x64 black picture at 5 frames per second with the shared speech clip.
  // -shortest ends the output with the shorter input, which is the audio, because the color source
  // has no end of its own.
  const ProcessResult made =
      run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=5", "-i",
                   (test::shared_dir() / "media" / "jfk.wav").string(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
                   video.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  WhisperJobOptions job;
  job.precision = "float32";  // as the references ran
  job.silero_vad_file = test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx";
  // The job holds at its first progress report until the queue window has
  // shown it, so a loaded machine cannot skip past the progress the test checks.
  std::atomic<bool> progress_shown = false;
  WhisperJobHooks hooks;
  // Each report waits in 10 ms steps until progress_shown is set and gives up after 3000 steps,
  // about 30 seconds, so a row that never shows progress cannot hold the job forever.
  hooks.on_progress = [&progress_shown](int) {
    for (int i = 0; i < 3000 && !progress_shown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // The job options and hooks are copied into the registration; the copied hook still reaches the
  // test's flag because it captured progress_shown by reference.
  auto hub = std::make_unique<ToolkitOps>(fixture.app.get(), test::quick_hub_options([job, hooks](ToolkitOps& ops) {
                                            register_whisper_transcribe_tasks(ops, job, hooks);
                                          }));
  auto ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
  // Stubbed lists stand in for the model and language lookups, so the form can be built without
  // them.
  ui->whisper_model_names = [] { return std::vector<std::string>{"tiny", "base"}; };
  ui->whisper_languages = [] { return std::vector<std::string>{"English", "German"}; };
  ui->create_main_window();

  IngestOptions options;
  options.source_file_path = video.string();
  auto window_id = ui->open_ingest_window("Ingest", std::nullopt, options);
  ASSERT_TRUE(window_id);
  IngestWindow* w = ui->ingest_window(*window_id);
  ASSERT_TRUE(w);
  auto* model = qobject_cast<QComboBox*>(w->field("model_name_var"));
  ASSERT_TRUE(model && model->isEditable());
  // The model box is editable, so a model folder path that is not in the list can be typed in.
  model->setEditText(QString::fromStdString((test::shared_dir() / "golden" / "whisper-micro-random").string()));
  // Speaker detection has no job of its own yet.
  qobject_cast<QCheckBox*>(w->field("transcription_speaker_detection_var"))->setChecked(false);
  ASSERT_TRUE(w->start_button()->isEnabled());
  QTest::mouseClick(w->start_button(), Qt::LeftButton);

  // Start closes the ingest window and opens the queue window, which holds exactly one item keyed
  // by its queue id.
  EXPECT_FALSE(ui->get_window_by_id(*window_id));
  QueueWindow* queue_window = ui->queue_window();
  ASSERT_TRUE(queue_window);
  const Json items = hub->processing_queue().get_all_queue_items();
  ASSERT_EQ(items.size(), 1u);
  const std::string queue_id = items.begin().key();

  // What the item's row says while the job runs.
  std::set<std::string> shown;
  auto row_status = [&]() -> std::string {
    for (const auto& row : queue_window->rows())
      if (row.queue_id == queue_id && row.status) return row.status->text().toStdString();
    return {};
  };
  // Each poll, for up to 180 seconds, records what the item's row shows. The first text containing
  // "%)" sets progress_shown and so releases the job's waiting hook. Polling ends at done, failed
  // or canceled.
  const bool finished = test::wait_until(
      [&] {
        const std::string text = row_status();
        if (text.find("%)") != std::string::npos) progress_shown = true;
        shown.insert(text);
        const std::string status = hub->processing_queue().get_status(queue_id).value_or("");
        return status == "done" || status == "failed" || status == "canceled";
      },
      180000);
  ASSERT_TRUE(finished);
  ASSERT_EQ(hub->processing_queue().get_status(queue_id).value_or(""), "done");
  // The row is updated apart from the queue status, so the test also waits for the row to read
  // "done".
  ASSERT_TRUE(test::wait_until([&] { return row_status() == "done"; }));
  shown.insert(row_status());

  bool progressed = false;
  for (const auto& text : shown) progressed = progressed || text.find("%)") != std::string::npos;
  EXPECT_TRUE(progressed) << "the row never showed the item's progress";

  // Results are written beside the video, named after its full file name plus a suffix. The
  // transcription names its audio by file name only, and .srt and .txt files are written next to
  // it.
  const fs::path expected = fixture.home.path() / "street interview.mp4.transcription.json";
  const Json item = hub->processing_queue().get_item(queue_id).value_or(Json::object());
  EXPECT_EQ(item.value("transcription_file_path", std::string()), expected.string());
  ASSERT_TRUE(fs::exists(expected));
  const Json file = read_json_file(expected).value_or(Json::object());
  EXPECT_EQ(file["audio_file_path"], "street interview.mp4");
  EXPECT_FALSE(file["segments"].empty());
  EXPECT_TRUE(fs::exists(fixture.home.path() / "street interview.mp4.srt"));
  EXPECT_TRUE(fs::exists(fixture.home.path() / "street interview.mp4.txt"));

  // The UI is released before the hub it was built on; then pending saves are flushed and leftover
  // top-level widgets are deleted through the event loop.
  ui.reset();
  hub.reset();
  Transcription::flush_all_pending_saves();
  for (auto* top : QApplication::topLevelWidgets()) top->deleteLater();
  QCoreApplication::processEvents();
}
