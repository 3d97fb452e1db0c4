#pragma once

#include <QApplication>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "ui/gui.h"
#include "ui/transcript_text.h"
#include "ui/transcription_window.h"
#include "ui_fixture.h"

namespace vantrel::test {

// Lines 1 and 6 are speaker lines at 0 and 5 s; the others are spoken lines
// of one second each (line n from n - 1 to n s), stored with blanks around
// them as the speech model leaves them.
inline Json edit_sample_record(int lines = 10) {
  Json segments = Json::array();
  for (int i = 0; i < lines; ++i) {
    const double t = i;
    if (i % 5 == 0)
      segments.push_back({{"id", i}, {"start", t}, {"end", t}, {"text", "SPEAKER " + std::to_string(i / 5 + 1)},
                          {"meta", true}, {"category", "speaker"}});
    else
      segments.push_back(
          {{"id", i}, {"start", t}, {"end", t + 1}, {"text", "  Line " + std::to_string(i + 1) + " says something.  "}});
  }
  return Json{{"name", "Interview"}, {"segments", segments}};
}

// "text|start-end" of a line, "M:" in front of speaker lines, "N:" in front of notes.
inline std::string describe(const SegmentPtr& segment) {
  if (!segment) return "(none)";
  char times[64];
  std::snprintf(times, sizeof times, "|%g-%g", segment->start().value_or(-1), segment->end().value_or(-1));
  const char* kind = !segment->meta() ? "" : segment->category() == std::optional<std::string>("note") ? "N:" : "M:";
  return kind + strip_text(segment->text()) + times;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file without its save time, which every save changes.
inline std::string without_save_time(const std::string& text) {
  std::stringstream in(text), out;
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"last_modified\"") == std::string::npos) out << line << '\n';
  return out.str();
}

// A one-second 64x48 clip made with ffmpeg, with a tone as its audio; extra
// arguments go before the file name (for example "-timecode", "01:00:00:00").
// Without "rate" the video runs at 25 fps; audio_only leaves the picture out.
inline bool make_clip(const std::filesystem::path& path, std::vector<std::string> extra = {},
                      const std::string& rate = "25", bool audio_only = false) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  if (!audio_only)
    for (const char* a : {"-f", "lavfi", "-i"}) argv.push_back(a);
  if (!audio_only) argv.push_back("testsrc=duration=1:size=64x48:rate=" + rate);
  for (const char* a : {"-f", "lavfi", "-i", "sine=duration=1"}) argv.push_back(a);
  if (!audio_only)
    for (const char* a : {"-c:v", "mpeg4"}) argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path.string());
  const ProcessResult r = run_process(argv);
  EXPECT_TRUE(r.started && r.exit_code == 0) << r.error << r.err;
  return r.started && r.exit_code == 0;
}

// A hub without the editing application, the interface, and a transcription
// window controller, with message boxes and questions answered by the test.
class TranscriptionWindowFixture : public testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    ToolkitOps::Options o;
    o.noresolve = true;
    o.ingest_pause = o.queue_add_pause = o.queue_task_end_pause = std::chrono::milliseconds(0);
    o.register_queue_tasks = [this](ToolkitOps& hub) {
      // Adds speaker lines, as speaker detection does, from the queue's worker thread.
      hub.register_queue_task("add_speakers", {"add_speakers", [this](const Json& args) {
                                                 auto doc = Transcription::open(args["transcription_file_path"]);
                                                 doc->add_segments(Json::array({Json::array({2.0, 2.0, "SPEAKER A", ""}),
                                                                               Json::array({7.0, 7.0, "SPEAKER B", ""})}),
                                                                   false, true);
                                                 SaveOptions now;
                                                 now.delay_seconds = 0;
                                                 doc->save_soon(now);
                                                 doc->notify_update();
                                                 hub_->processing_queue().update_status(args["queue_id"], "done");
                                                 return Json();
                                               }});
    };
    hub = std::make_unique<ToolkitOps>(fixture.app.get(), o);
    hub_ = hub.get();
    Transcription::set_notifier([h = hub.get()](const std::string& action) { h->notify_observers(action); });
    ui = std::make_unique<toolkit_UI>(*fixture.app, hub.get());
    ui->show_message = [this](const std::string& type, const QString& title, const QString& text) {
      messages.push_back({type, title.toStdString(), text.toStdString()});
    };
    ui->ask_yes_no = [this](const QString& title, const QString& text) {
      asked.push_back(title.toStdString());
      asked_texts.push_back(text.toStdString());
      if (answers.empty()) return false;
      const bool a = answers.front();
      answers.pop_front();
      return a;
    };
    edit = install_transcription_windows(*ui);
    default_ask_split_time = edit->ask_split_time;
    edit->ask_split_time = [this](double, double, const QString&) -> std::optional<QString> {
      if (split_answers.empty()) return std::nullopt;
      QString a = split_answers.front();
      split_answers.pop_front();
      if (a == "<cancel>") return std::nullopt;
      return a;
    };
    ui->create_main_window();
  }
  void TearDown() override { test::close_ui(edit, ui, hub); }

  // Writes the record, saves it once in the document's own form (so the
  // file on disk is what later saves write) and opens its window.
  std::string open_record(const Json& record, const std::string& name = "interview.transcription.json") {
    path = dir.path() / name;
    std::string error;
    Json with_names = record;
    // Named already, so the first save does not add the subtitle names.
    with_names["srt_file_path"] = "interview.srt";
    with_names["txt_file_path"] = "interview.txt";
    EXPECT_TRUE(write_json_file(path, with_names, 4, &error)) << error;
    auto doc = Transcription::open(TranscriptionWindows::normalized_path(path.string()), true);
    SaveOptions now;
    now.force = true;
    now.delay_seconds = 0;
    EXPECT_TRUE(doc->save_soon(now).saved());
    original = file_bytes(path);
    EXPECT_TRUE(edit->open(path.string()));
    id = TranscriptionWindows::window_id_for(path.string());
    text = window()->text_widget();
    return id;
  }
  TranscriptionWindow* window() const { return edit->find(id); }
  std::shared_ptr<Transcription> doc() const {
    TranscriptionWindow* shown = window();
    return shown ? shown->get_window_transcription() : nullptr;
  }
  // Writes what is waiting and reads the file back.
  Json saved() {
    Transcription::flush_all_pending_saves();
    QCoreApplication::processEvents();
    auto read = read_json_file(path);
    return read ? *read : Json();
  }
  std::vector<std::string> lines_of(const Json& record) {
    std::vector<std::string> out;
    if (!record.is_object() || !record.contains("segments")) return out;
    for (const auto& s : record["segments"]) out.push_back(describe(TranscriptionSegment::make(s)));
    return out;
  }
  std::vector<std::string> document_lines() {
    std::vector<std::string> out;
    for (const auto& s : doc()->get_segments()) out.push_back(describe(s));
    return out;
  }
  void put_cursor(int line, int column) {
    text->ensure_drawn(line);
    QTextBlock block = text->document()->findBlockByNumber(line - 1);
    QTextCursor cursor(block);
    cursor.setPosition(block.position() + (column < 0 ? block.length() - 1 : column));
    text->setTextCursor(cursor);
  }
  QString status() { return ui->get_window_status_label_text(id).value_or(""); }

  struct Message {
    std::string type, title, text;
  };
  AppFixture fixture;
  TempDir dir;
  std::unique_ptr<ToolkitOps> hub;
  ToolkitOps* hub_ = nullptr;
  std::unique_ptr<toolkit_UI> ui;
  std::unique_ptr<TranscriptionWindows> edit;
  TranscriptText* text = nullptr;
  std::filesystem::path path;
  std::string id;
  std::string original;
  std::vector<Message> messages;
  std::vector<std::string> asked, asked_texts;
  std::deque<bool> answers;
  std::deque<QString> split_answers;
  std::function<std::optional<QString>(double, double, const QString&)> default_ask_split_time;
};

}  // namespace vantrel::test
