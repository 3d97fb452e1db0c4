// Transcription windows: the commands that hand lines on (copies with
// timecodes, re-transcription, speaker detection, question grouping), the
// exports, the timecode data and the markers made from a selection.
#include <QAction>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "core/logger.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/nle_host.h"
#include "core/toolkit_ops/timecode_json.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "core/vantrel.h"
#include "ui/ask_dialog.h"
#include "ui/export_notes.h"
#include "ui/ingest_window.h"
#include "ui/toolkit_ui.h"
#include "ui/transcript_groups.h"
#include "ui/transcription_window.h"
#include "ui/window.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The whole frames per second a timecode counts: 24 at 23.976, 30 at 29.97,
// 60 at 59.94, otherwise the rate's whole part.
int nominal_rate(const FrameRate& rate) {
  // The 0.01 tolerance lets a rate stored with extra decimals still match its nominal count; any
  // other rate is truncated, so 25.0 gives 25 and 50.0 gives 50.
  const double value = rate.nominal();
  if (std::abs(value - 23.976) < 0.01) return 24;
  if (std::abs(value - 29.97) < 0.01) return 30;
  if (std::abs(value - 59.94) < 0.01) return 60;
  return static_cast<int>(value);
}

// The start timecode plus the seconds in whole frames.
std::optional<std::string> block_timecode(double seconds, const Json& fps, const std::string& start_tc) {
  try {
    const FrameRate rate = frame_rate_from_json(fps);
    const Timecode start(rate, start_tc);
    // Negative seconds clamp to 0, and the product is truncated to whole frames; for example, 1.5
    // s at 23.976 counts 24 per second, giving 36 frames, so a start of 01:00:00:00 becomes
    // 01:00:01:12.
    const auto frames = static_cast<long long>(std::max(0.0, seconds) * nominal_rate(rate));
    // A zero offset returns the start exactly as the Timecode read it, without going through the
    // addition.
    if (frames == 0) return start.str();
    return (start + frames).str();
  } catch (const std::exception& e) {
    QLOG_ERROR("Cannot turn {} seconds into a timecode: {}", seconds, e.what());
    return std::nullopt;
  }
}

// A timecode as typed, read at the rate; fields past their range (frame 30 at
// 25 fps, second 75) are refused rather than carried into the next field.
Timecode read_timecode(const Json& fps, const std::string& text) {
  // The rate is parsed first, so an unreadable rate throws before the text is looked at.
  const FrameRate rate = frame_rate_from_json(fps);
  std::vector<long long> fields;
  std::string digits;
  // A ':' is appended so that the last field is closed by the same separator rule as the others.
  for (char c : text + ":") {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if ((c == ':' || c == ';') && !digits.empty() && digits.size() <= 2 + (fields.empty() ? 1 : 0)) {
      fields.push_back(std::stoll(digits));
      digits.clear();
    } else {
      throw TimecodeError("not a timecode: " + text);
    }
  }
  // Exactly four fields are required; minutes and seconds must be 0 to 59 and frames must be below
  // the integer rate, so "01:00:00:30" at 25 fps is refused; hours are not range-checked here.
  if (fields.size() != 4 || fields[1] > 59 || fields[2] > 59 || fields[3] >= rate.int_rate())
    throw TimecodeError("not a timecode at this rate: " + text);
  // Once the fields pass, the original text is parsed by the Timecode constructor itself, which
  // can still throw.
  return Timecode(rate, text);
}

// Seconds are formatted with two decimals for the time column, so 3.456 becomes "3.46".
QString seconds_column(double seconds) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return QString::fromLatin1(buffer);
}

// Up to 15 significant digits with no trailing zeros: 12.5 becomes "12.5" and 20.0 becomes "20",
// so interval bounds keep their precision in the text.
std::string number_text(double value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

// The unsigned char cast keeps tolerance defined for bytes above 127; callers use it to compare
// file extensions, so ".SRT" matches ".srt".
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Installs both dialog hooks and all the key bindings; the hooks capture ui by reference, so ui
// must outlive them.
void TranscriptionWindowHooks::register_command_keys(toolkit_UI& ui) {
  // Each FormField is copied field by field into an AskDialog input, and the dialog is shown
  // modally over the focused window; any answer that is not a JSON object, including a cancel,
  // becomes nullopt.
  ask_form = [&ui](const QString& title, const std::vector<FormField>& fields) -> std::optional<Json> {
    std::vector<AskDialog::Input> inputs;
    for (const auto& f : fields) {
      AskDialog::Input input;
      input.name = f.name;
      input.label = f.label;
      input.type = f.type;
      input.default_value = f.default_value;
      input.options = f.options;
      input.error = f.error;
      inputs.push_back(std::move(input));
    }
    AskDialog dialog(ui.current_focused_window(), title, inputs, &ui);
    auto answer = dialog.run();
    if (!answer || !answer->is_object()) return std::nullopt;
    return answer;
  };

  // Gives three outcomes: Yes maps to true, No to false, and Cancel to nullopt, which callers
  // treat as stopping the whole command.
  ask_yes_no_cancel = [&ui](const QString& title, const QString& text) -> std::optional<bool> {
    ui::VWindow* parent = ui.get_window_by_id(ui.current_focused_window());
    const auto answer = QMessageBox::question(parent, title, text,
                                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel) return std::nullopt;
    return answer == QMessageBox::Yes;
  };

  // Each binding becomes a KeyCommand; needs_text_focus is true only for the two assistant keys.
  auto bind = [this](int key, Qt::KeyboardModifiers modifiers, bool needs_text_focus,
                     std::function<void(TranscriptionWindow&)> command) {
    KeyCommand k;
    k.key = key;
    k.modifiers = modifiers;
    k.needs_text_focus = needs_text_focus;
    k.command = std::move(command);
    add_key_command(std::move(k));
  };
  // Ctrl+Shift+C copies with a time column on every line (block timecodes off), while Shift+C
  // copies with one timecode heading per block.
  bind(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, false,
       [](TranscriptionWindow& w) { w.commands().button_copy_segments_to_clipboard(false); });
  bind(Qt::Key_C, Qt::ShiftModifier, false, [](TranscriptionWindow& w) { w.commands().button_copy_segments_to_clipboard(true); });
  bind(Qt::Key_M, Qt::NoModifier, false, [](TranscriptionWindow& w) { w.commands().button_segments_to_markers(false); });
  bind(Qt::Key_M, Qt::ShiftModifier, false, [](TranscriptionWindow& w) { w.commands().button_segments_to_markers(true); });
  bind(Qt::Key_T, Qt::NoModifier, false, [](TranscriptionWindow& w) { w.commands().button_retranscribe(); });
  // The assistant hook may be unset, in which case the key does nothing; Shift+O asks it to
  // include timecodes.
  bind(Qt::Key_O, Qt::NoModifier, true, [this](TranscriptionWindow& w) {
    if (send_to_assistant) send_to_assistant(w, false);
  });
  bind(Qt::Key_O, Qt::ShiftModifier, true, [this](TranscriptionWindow& w) {
    if (send_to_assistant) send_to_assistant(w, true);
  });
  bind(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, false, [](TranscriptionWindow& w) { w.commands().button_export_as(); });
  // "=" is bound by its typed text rather than by a key code and modifiers.
  KeyCommand equal;
  equal.text = "=";
  equal.command = [](TranscriptionWindow& w) { w.commands().go_to_timecode_dialog(); };
  add_key_command(std::move(equal));
}

// Both availability checks need a hub; with no hub they return false rather than failing.
bool TranscriptionWindows::can_detect_speakers() const {
  return ui_.hub() && ui_.hub()->is_queue_task_registered("speaker_detection");
}

bool TranscriptionWindows::can_group_questions() const {
  return ui_.hub() && ui_.hub()->is_queue_task_registered("group_questions");
}

namespace {

// True when the window went away (or was closed) while a dialog ran.
bool gone(const QPointer<TranscriptionWindow>& window) { return !window || window->closed(); }

}  // namespace

// Only references are held, so the ui and the window must outlive these commands.
TranscriptionCommands::TranscriptionCommands(toolkit_UI& ui, TranscriptionWindow& window) : ui_(ui), window_(window) {}

// ---- blocks of lines ----

TextBlocks TranscriptionCommands::get_segments_or_selection(const BlockOptions& options) {
  // The window is tracked by a QPointer because fetching timecode data can show dialogs during
  // which the window may close.
  QPointer<TranscriptionWindow> self(&window_);
  TextBlocks out;
  // With no transcription, an empty TextBlocks is returned: no blocks, no text and no start or
  // end.
  if (!window_.get_window_transcription()) return out;
  auto transcription = window_.get_window_transcription();

  std::optional<std::pair<Json, std::string>> timecode_data;
  // Timecode data is fetched only when asked for, and this may prompt the user; without it
  // timecode_of gives nullopt and blocks fall back to seconds.
  if (options.with_timecodes) timecode_data = get_timecode_data_from_transcription();
  auto timecode_of = [&](double seconds) -> std::optional<std::string> {
    if (!timecode_data) return std::nullopt;
    return block_timecode(seconds, timecode_data->first, timecode_data->second);
  };

  if (gone(self)) return out;  // a dialog may have closed the window
  if (window_.has_selected_segments()) {
    // The selection is copied as (line, segment) pairs and ordered by segment start; a missing
    // start counts as 0, and the stable sort keeps selection order among equal starts.
    auto items = *window_.get_window_selected_segments();
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.second->start().value_or(0) < b.second->start().value_or(0);
    });
    std::optional<int> previous_line;
    for (const auto& [line, segment] : items) {
      if (!segment) continue;
      const std::string trimmed = strip_text(segment->text());
      // A meta segment gets an extra blank line before it in the full text.
      if (segment->meta()) out.full_text += "\n";
      // The first segment kept always opens a block.
      bool begins = out.blocks.empty();
      if (options.split_by == "index" && previous_line && line != *previous_line + 1) {
        out.full_text += "\n[...]\n";
        begins = true;
      }
      // In "line" mode every segment gets its own block, and so its own start and timecode.
      if (options.split_by == "line") begins = true;
      previous_line = line;
      if (begins) {
        TextBlock block;
        block.start = segment->start().value_or(0);
        block.text = trimmed;
        // With a timecode, the block text gets a "TC:" heading; the full text gets the heading
        // only without a time column, because the time column already puts a timecode on each
        // line.
        if (auto tc = timecode_of(block.start)) {
          block.start_tc = tc;
          block.text = *tc + ":\n" + block.text;
          if (!options.time_column) out.full_text += "\n" + *tc + ":\n";
        }
        out.blocks.push_back(std::move(block));
      } else {
        // A continuation line joins the last block, whose start stays that of its first segment.
        out.blocks.back().text += "\n" + trimmed;
      }
      TextBlock& block = out.blocks.back();
      // The block end moves to each added segment's end; a segment with no end uses the block
      // start.
      block.end = segment->end().value_or(block.start);
      // Each line is prefixed with its block's timecode, or the block start in seconds with two
      // decimals, followed by a tab.
      if (options.time_column)
        out.full_text += (block.start_tc ? *block.start_tc : seconds_column(block.start).toStdString()) + "\t";
      out.full_text += trimmed + "\n";
      out.segments.push_back(segment);
      // The overall start and end are the smallest block start and the largest block end seen.
      if (!out.start || block.start < *out.start) out.start = block.start;
      if (!out.end || block.end > *out.end) out.end = block.end;
    }
  } else {
    // With no selection the active line is used only when allow_active is set; otherwise the
    // result stays empty.
    if (!options.allow_active) return out;
    const int line = window_.get_active_segment().value_or(1);
    SegmentPtr segment = transcription->get_segment(static_cast<std::size_t>(std::max(line, 1) - 1));
    if (!segment) return out;
    TextBlock block;
    block.text = strip_text(segment->text());
    block.start = segment->start().value_or(0);
    block.end = segment->end().value_or(block.start);
    out.full_text = block.text;
    // Here a heading is added only while an NLE is connected, even when timecode data was fetched
    // above.
    if (NLE::is_connected())
      if (auto tc = timecode_of(block.start)) {
        block.start_tc = tc;
        block.text = *tc + ":\n" + block.text;
        out.full_text = block.text;
      }
    out.start = block.start;
    out.end = block.end;
    out.blocks.push_back(std::move(block));
    out.segments.push_back(segment);
  }
  // Only the final block is checked: if its stripped text is empty, it is dropped.
  if (!out.blocks.empty() && strip_text(out.blocks.back().text).empty()) out.blocks.pop_back();
  // The clipboard gets the whole text stripped of leading and trailing whitespace.
  if (options.copy_to_clipboard) ui_.copy_to_clipboard(QString::fromStdString(strip_text(out.full_text)));
  return out;
}

// Block timecodes use index grouping with one heading per contiguous run; otherwise every line is
// its own block and carries its timecode in a column.
void TranscriptionCommands::button_copy_segments_to_clipboard(bool with_block_timecodes) {
  BlockOptions options;
  options.copy_to_clipboard = true;
  options.split_by = with_block_timecodes ? "index" : "line";
  options.time_column = !with_block_timecodes;
  get_segments_or_selection(options);
}

// ---- work for the queue ----

bool TranscriptionCommands::button_retranscribe() {
  auto transcription = window_.get_window_transcription();
  if (!transcription) return false;
  // Only selected lines count here, with no timecodes and no fallback to the active line, so empty
  // blocks mean the whole transcript.
  BlockOptions options;
  options.split_by = "index";
  options.with_timecodes = false;
  options.allow_active = false;
  const TextBlocks blocks = get_segments_or_selection(options);
  const QString first = "Working on this transcription while it's being re-transcribed is not recommended.\n\n";
  const QString question = blocks.blocks.empty() ? "Do you still want to re-transcribe the entire transcript?"
                                                 : "Do you still want to re-transcribe the selected segments?";
  if (!ui_.ask_yes_no("Re-transcribe", first + question)) return false;
  std::string intervals;
  // One "start-end" line per block, for example "12.5-20\n" for a block from 12.5 s to 20 s.
  for (const auto& block : blocks.blocks) intervals += number_text(block.start) + "-" + number_text(block.end) + "\n";
  IngestOptions ingest;
  ingest.transcription_file_path = transcription->transcription_file_path();
  // With no selection the intervals are left unset, so the ingest covers the whole file.
  if (!intervals.empty()) ingest.time_intervals = intervals;
  ingest.retranscribe = true;
  ingest.video_indexing_enabled = false;
  // If the ingest window does not open, this window stays open and false is returned.
  if (!ui_.open_ingest_window("Ingest Files", std::nullopt, ingest)) return false;
  // This window is closed only after the ingest window has taken over.
  window_.destroy_transcription_window();
  return true;
}

std::optional<std::string> TranscriptionCommands::button_detect_speakers(bool ignore_selection) {
  auto transcription = window_.get_window_transcription();
  if (!transcription || !ui_.hub()) return std::nullopt;
  // When the task is not registered, the user gets a warning rather than a silent return.
  if (!(ui_.hub() && ui_.hub()->is_queue_task_registered("speaker_detection"))) {
    ui_.notify_via_messagebox("warning", "Speaker detection is not available in this version yet.", std::nullopt,
                              "Detect Speakers");
    return std::nullopt;
  }
  Json intervals = Json::array();
  // Each selected block becomes a [start, end] pair in seconds; an empty array asks for the whole
  // transcript.
  if (!ignore_selection && window_.has_selected_segments()) {
    BlockOptions options;
    options.split_by = "index";
    options.with_timecodes = false;
    options.allow_active = false;
    for (const auto& block : get_segments_or_selection(options).blocks)
      intervals.push_back(Json::array({block.start, block.end}));
  }
  const bool some = !intervals.empty();
  QString text = "Working on this transcription while speaker detection is performed is not recommended.\n\n";
  text += some ? "Speaker detection will overwrite existing speakers for the selected segments.\n\nDo you want to "
                 "continue?"
               : "Speaker detection will overwrite all existing transcription speakers.\n\nDo want to continue?";
  if (!ui_.ask_yes_no(some ? "Detect Speakers for Selection" : "Detect Speakers", text)) return std::nullopt;

  // "auto" is always the first device, followed by the devices the hub reports.
  std::vector<QString> devices{"auto"};
  for (const auto& d : ui_.hub()->queue_devices()) devices.push_back(QString::fromStdString(d));
  // The default threshold comes from the app settings and is 0.3 when the setting is missing.
  Json threshold_default =
      ui_.app().get_app_setting("transcription_speaker_detection_threshold", Json(0.3)).value_or(Json(0.3));
  std::string device = "auto";
  bool wrong = false;
  std::optional<double> threshold;
  // The form is asked again until a valid threshold is given; cancelling at any point returns
  // nullopt without queuing anything.
  while (!threshold) {
    auto answer = window_.hooks().ask_form("Speaker Detection Settings",
                           {{.name = "device", .label = "Device", .type = "option_menu", .default_value = device,
                             .options = devices},
                            {.name = "threshold", .label = "Detection Threshold", .type = "entry",
                             .default_value = threshold_default, .error = wrong}});
    if (!answer) return std::nullopt;
    // The chosen device is kept, so a repeated form shows it again.
    if (auto d = answer->find("device"); d != answer->end() && d->is_string()) device = d->get<std::string>();
    const Json value = answer->value("threshold", Json());
    std::optional<double> number;
    // A number is taken as is; a string must parse completely, so "0.5" passes, "0.5x" fails
    // because not every character was used, and "abc" throws and is ignored.
    if (value.is_number()) number = value.get<double>();
    if (value.is_string()) {
      const std::string typed = strip_text(value.get<std::string>());
      try {
        std::size_t used = 0;
        const double parsed = std::stod(typed, &used);
        if (used == typed.size()) number = parsed;
      } catch (const std::exception&) {
      }
    }
    // The accepted range is greater than 0 and at most 1: 0 is refused, 1 is accepted, and NaN or
    // infinity are refused.
    if (number && std::isfinite(*number) && *number > 0 && *number <= 1) {
      threshold = number;
    } else {
      ui_.notify_via_messagebox("error", "Speaker detection threshold must be greater than 0, but maximum 1.",
                                std::nullopt, "Invalid Threshold");
      // The rejected value becomes the next default, with the error flag set, so the user sees
      // what they typed.
      threshold_default = value;
      wrong = true;
    }
  }
  // Without a stored name, the file stem is used; only the last extension is removed, so
  // "/a/talk.transcription.json" gives "talk.transcription".
  const std::string name = transcription->name().value_or(fs::path(transcription->transcription_file_path()).stem().string());
  auto queue_id = ui_.hub()->add_speaker_detection_to_queue(
      name + " (Speaker Detection)", transcription->transcription_file_path(), intervals,
      device == "auto" ? std::nullopt : std::optional<std::string>(device), Json(*threshold));
  if (!queue_id) {
    ui_.notify_via_messagebox("error", "Cannot add speaker detection to the queue. See log for details.", std::nullopt,
                              "Detect Speakers");
    return std::nullopt;
  }
  // When this queue item finishes, the window reloads its transcription.
  ui_.add_observer_to_window(window_.id(), *queue_id + "_queue_item_done",
                             [this] { window_.update_transcription_window(); }, true);
  // The queue window is opened so the job can be followed; the queue id is returned to the caller.
  ui_.open_queue_window();
  return queue_id;
}

std::optional<std::string> TranscriptionCommands::button_group_questions() {
  auto transcription = window_.get_window_transcription();
  if (!transcription || !ui_.hub()) return std::nullopt;
  if (!ui_.hub()->is_queue_task_registered("group_questions")) {
    ui_.notify_via_messagebox("warning", "Question grouping is not available in this version yet.", std::nullopt,
                              "Group Questions");
    return std::nullopt;
  }
  // The warning is asked only for more than 15 segments; with 15 or fewer, grouping proceeds
  // straight to the name form.
  if (transcription->get_num_segments() > 15 &&
      !ui_.ask_yes_no("Group Questions",
                      "Working on this transcription while it's being processed is not recommended.\n\nDo you want to "
                      "continue?"))
    return std::nullopt;
  std::string group_name;
  bool wrong = false;
  // The form repeats until a name that is non-empty after stripping is given, so a name of only
  // spaces is refused; cancel returns nullopt.
  while (group_name.empty()) {
    auto answer = window_.hooks().ask_form("Questions Group Name",
                           {{.name = "group_name", .label = "Group Name:", .default_value = "", .error = wrong}});
    if (!answer) return std::nullopt;
    const Json value = answer->value("group_name", Json(""));
    group_name = value.is_string() ? strip_text(value.get<std::string>()) : "";
    // The questions go into this group: without a name there is nothing to put them in.
    if (group_name.empty()) {
      ui_.notify_via_messagebox("warning", "Please enter a name for the group of questions.", std::nullopt,
                                "Group name missing");
      wrong = true;
    }
  }
  const std::string name = transcription->name().value_or(fs::path(transcription->transcription_file_path()).stem().string());
  // The queue item is named after the transcription with " (Group Questions)" appended, as speaker
  // detection does with its own label.
  auto queue_id = ui_.hub()->add_group_questions_to_queue(name + " (Group Questions)",
                                                          transcription->transcription_file_path(), group_name);
  if (!queue_id) {
    ui_.notify_via_messagebox("error", "Cannot add question grouping to the queue. See log for details.",
                              std::nullopt, "Group Questions");
    return std::nullopt;
  }
  // Unlike speaker detection, no observer is added, so the window is not refreshed automatically
  // when the job is done.
  ui_.open_queue_window();
  return queue_id;
}

// ---- exports ----

std::optional<std::string> TranscriptionCommands::export_target(const std::optional<std::string>& given, const QString& title,
                                                         const QString& ending, const QString& filter) {
  // A given path is used as is, with no dialog and no change of focus.
  if (given) return given;
  auto transcription = window_.get_window_transcription();
  if (!transcription) return std::nullopt;
  const fs::path file(transcription->transcription_file_path());
  std::string base = file.filename().string();
  const std::string suffix = ".transcription.json";
  // The ".transcription.json" ending is cut only when the name is longer than it, so
  // "talk.transcription.json" with ".srt" suggests "talk.srt" in the same folder.
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.erase(base.size() - suffix.size());
  const QString suggested = QString::fromStdString((file.parent_path() / base).string()) + ending;
  const QString chosen = ui_.save_dialog(title, suggested, filter);
  // The window had the focus before the dialog.
  if (ui_.get_window_by_id(window_.id())) ui_.focus_window(window_.id());
  // An empty choice from the save dialog is treated as a cancel.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

bool TranscriptionCommands::button_export_as(const std::optional<std::string>& export_path) {
  auto transcription = window_.get_window_transcription();
  if (!transcription) return false;
  // The dialog suggests ".srt" and offers three formats; the ending chosen decides the writer.
  auto target = export_target(export_path, "Export as...", ".srt",
                              "SRT files (*.srt);;WebVTT files (*.vtt);;TXT files (*.txt)");
  if (!target) return false;
  // The extension is lowercased, so ".VTT" also works; the target is passed on, so no second
  // dialog is shown.
  const std::string ending = lower(fs::path(*target).extension().string());
  if (ending == ".srt") return button_export_as_srt(target);
  if (ending == ".vtt") return button_export_as_webvtt(target);
  if (ending == ".txt") return button_export_as_txt(target);
  // Any other ending, or no ending at all, gives a warning and writes nothing.
  ui_.notify_via_messagebox("warning", QString("Export as %1 is not supported.").arg(QString::fromStdString(ending)),
                            std::nullopt, "Not supported");
  return false;
}

// What the transcript exports differ in: their texts and their writer.
struct TranscriptExportKind {
  // These are shown when the transcription has no segments.
  QString empty_message, empty_title;
  // Set for exports that place lines on a timeline: they stop without timecode data.
  QString no_timecode_message, no_timecode_title;
  // These are passed to export_target for the save dialog.
  QString dialog_title, ending, filter;
  // done_message is shown on success, and title heads both the success and the failure messages.
  QString done_message, title;
  // The writer returns success and may fill error; its timecode argument is set only for kinds
  // that have a no_timecode_message.
  std::function<bool(const Transcription&, const std::string& target,
                     const std::optional<std::pair<Json, std::string>>& timecode, std::string* error)>
      write;
};

bool TranscriptionCommands::export_transcript(const std::optional<std::string>& export_path,
                                       const TranscriptExportKind& kind) {
  auto transcription = window_.get_window_transcription();
  if (!transcription) return false;
  // An empty transcription stops the export before any dialog is shown.
  if (!transcription->has_segments()) {
    ui_.notify_via_messagebox("warning", kind.empty_message, std::nullopt, kind.empty_title);
    return false;
  }
  std::optional<std::pair<Json, std::string>> timecode_data;
  // A non-empty no_timecode_message marks an export that needs timecode data; fetching it may
  // prompt the user, and without it nothing is written.
  if (!kind.no_timecode_message.isEmpty()) {
    timecode_data = get_timecode_data_from_transcription();
    if (!timecode_data) {
      ui_.notify_via_messagebox("error", kind.no_timecode_message, std::nullopt, kind.no_timecode_title);
      return false;
    }
  }
  // The target is asked for only after both checks pass, so no save dialog appears for an export
  // that cannot run.
  auto target = export_target(export_path, kind.dialog_title, kind.ending, kind.filter);
  if (!target) return false;
  std::string error;
  // Lines the file could not hold are said in the window, not only in the log.
  std::vector<std::string> notes;
  bool written = false;
  {
    // Log entries made on this thread while writing are collected, and each becomes a note; the
    // scope ends the capture before the notes are used.
    logging::ThreadCapture capture;
    written = kind.write(*transcription, *target, timecode_data, &error);
    for (const auto& entry : capture.entries()) notes.push_back(entry.text);
  }
  if (!written) {
    // The writer's error text is appended after the target path.
    ui_.notify_via_messagebox("error", QString::fromStdString("Cannot write " + *target + ". " + error),
                              std::nullopt, kind.title);
    return false;
  }
  // A clean write gives an info message; any captured entries turn it into a warning that lists
  // them.
  if (notes.empty()) {
    ui_.notify_via_messagebox("info", kind.done_message, std::nullopt, kind.title);
  } else {
    ui_.notify_via_messagebox("warning", kind.done_message + "\n\nPlease note:" + QString::fromStdString(export_notes_list(notes)),
                              std::nullopt, kind.title);
  }
  return true;
}

bool TranscriptionCommands::button_export_as_srt(const std::optional<std::string>& export_path) {
  // The empty timecode texts mean this export needs no timecode data, and the writer ignores its
  // timecode argument; the same holds for WebVTT and text.
  return export_transcript(
      export_path,
      {"No segments found in this transcription.", "No segments to export", "", "", "Save as SRT", ".srt",
       "SRT files (*.srt)", "The SRT file was exported successfully.", "SRT file export",
       [](const Transcription& t, const std::string& target, const auto&, std::string* error) {
         return TranscriptionUtils::write_srt(t.get_segments(), target, true, error);
       }});
}

bool TranscriptionCommands::button_export_as_webvtt(const std::optional<std::string>& export_path) {
  return export_transcript(
      export_path,
      {"No segments found in this transcription.", "No segments to export", "", "", "Save as WebVTT", ".vtt",
       "WebVTT files (*.vtt)", "The WebVTT file was exported successfully.", "WebVTT file export",
       [](const Transcription& t, const std::string& target, const auto&, std::string* error) {
         return TranscriptionUtils::write_webvtt(t.get_segments(), target, true, error);
       }});
}

bool TranscriptionCommands::button_export_as_txt(const std::optional<std::string>& export_path) {
  return export_transcript(
      export_path,
      {"No transcription data was found.", "No transcription data", "", "", "Save as Text", ".txt",
       "TXT files (*.txt)", "The text file was exported successfully.", "Text file export",
       [](const Transcription& t, const std::string& target, const auto&, std::string* error) {
         return TranscriptionUtils::write_txt(t.get_segments(), target, true, error);
       }});
}

bool TranscriptionCommands::button_export_as_avid_ds(const std::optional<std::string>& export_path) {
  return export_transcript(
      export_path,
      {"No transcription data was found.", "No transcription data",
       "No timecode data was found for this transcription.\n\nAborting AVID DS export.", "No timecode data",
       "Save as AVID DS", ".txt", "AVID DS files (*.txt)", "The AVID DS file was exported successfully.",
       "AVID DS file export",
       [](const Transcription& t, const std::string& target, const auto& timecode, std::string* error) {
         // The timecode can be dereferenced here because export_transcript stops earlier when none
         // was found for this kind.
         return TranscriptionUtils::write_avid_ds(t.get_segments(), target, timecode->first, timecode->second, true,
                                                  error);
       }});
}

bool TranscriptionCommands::button_export_as_fusion_text_comp(const std::optional<std::string>& export_path) {
  return export_transcript(
      export_path,
      {"No transcription data was found.", "No transcription data",
       "No timecode data was found for this transcription.\n\nAborting Fusion Comp export.",
       "No timecode data found", "Save as Fusion Comp", ".comp", "Fusion Comp files (*.comp)",
       "The Fusion Comp file was exported successfully.", "Fusion Comp file export",
       [](const Transcription& t, const std::string& target, const auto& timecode, std::string* error) {
         // This writer returns an optional, and success means it holds a value.
         return TranscriptionUtils::write_fusion_text_comp(t.get_segments(), target, timecode->first, true, error)
             .has_value();
       }});
}

// ---- timecode data ----

namespace {

// The current Resolve timeline's rate and start, when the transcription
// belongs to it: linked to it, or made from it.
std::optional<std::pair<Json, std::string>> linked_timeline_timecode(ToolkitOps* hub,
                                                                     const Transcription& transcription) {
  // Timeline data is used only when an NLE is connected and reports a current timeline object with
  // a frame rate.
  const NleState nle = NLE::state();
  if (!nle.resolve || !nle.current_timeline || !nle.current_timeline->is_object() || !nle.current_timeline_fps)
    return std::nullopt;
  const std::string timeline = nle.current_timeline->value("name", "");
  // The start comes from the state's start timecode, or else from the timeline's "startTC" string.
  std::string start = nle.current_start_tc.value_or("");
  if (start.empty() && nle.current_timeline->contains("startTC") && (*nle.current_timeline)["startTC"].is_string())
    start = (*nle.current_timeline)["startTC"].get<std::string>();
  // A timeline with no name or no start gives nothing.
  if (timeline.empty() || start.empty()) return std::nullopt;
  auto stored_text = [&](const char* key) -> std::optional<std::string> {
    auto value = transcription.get(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  const auto project = stored_text("project_name");
  // Made from: the stored timeline name must equal the current one, and a stored project name must
  // match too, while a missing one is accepted.
  const bool made_from = stored_text("timeline_name") == timeline && (!project || project == nle.current_project);
  // A link counts only when the hub reports it as true; an unknown answer or no hub counts as not
  // linked.
  const bool linked = hub && hub->get_transcription_path_to_timeline_link(transcription.transcription_file_path(),
                                                                          timeline, nle.current_project)
                                     .first.value_or(false);
  if (!made_from && !linked) return std::nullopt;
  // The rate and start are returned as found; the caller checks that they read together.
  return std::pair<Json, std::string>{*nle.current_timeline_fps, start};
}

std::optional<std::pair<Json, std::string>> media_timecode(const Transcription& transcription) {
  // Without an audio path, or with an empty one, there is nothing to read; otherwise the media's
  // own timecode data is asked for.
  const auto media = transcription.audio_file_path();
  if (!media || media->empty()) return std::nullopt;
  return TranscriptionUtils::media_timecode_data(*media);
}

}  // namespace

std::optional<std::pair<Json, std::string>> timecode_data_from_sources(ToolkitOps* hub, Transcription& transcription) {
  // The timeline is tried first and the media second; source only labels the log line.
  auto found = linked_timeline_timecode(hub, transcription);
  const char* source = "timeline";
  if (!found) {
    found = media_timecode(transcription);
    source = "media";
  }
  if (!found) return std::nullopt;
  try {
    // Stored only when the start reads at that rate.
    const std::string start = Timecode(frame_rate_from_json(found->first), found->second).str();
    QLOG_INFO("Timecode data of {} taken from its {}: {} fps, starting at {}.",
              transcription.transcription_file_path(), source, found->first.dump(), start);
    // The start is stored as found but returned normalised; a failed save is only logged, and the
    // data is still returned.
    if (!transcription.set_timecode_data(found->first, Json(found->second)).saved())
      QLOG_WARNING("The timecode data of {} was not saved yet.", transcription.transcription_file_path());
    return std::pair<Json, std::string>{found->first, start};
  } catch (const std::exception& e) {
    QLOG_WARNING("Timecode data {} at {} cannot be used: {}", found->second, found->first.dump(), e.what());
    return std::nullopt;
  }
}

std::optional<std::pair<Json, std::string>> TranscriptionCommands::get_timecode_data_from_transcription(bool notify,
                                                                                             bool ask_again) {
  // This is tracked because the prompts below can close the window.
  QPointer<TranscriptionWindow> self(&window_);
  auto transcription = window_.get_window_transcription();
  if (!transcription) return std::nullopt;
  // Stored data counts only when the start is a string that reads at the stored rate; it is
  // returned in normalised form.
  auto read = [&]() -> std::optional<std::pair<Json, std::string>> {
    auto data = transcription->get_timecode_data();
    if (!data || !data->second.is_string()) return std::nullopt;
    try {
      // The start must read at that rate.
      Timecode check(frame_rate_from_json(data->first), data->second.get<std::string>());
      return std::pair<Json, std::string>{data->first, check.str()};
    } catch (const std::exception& e) {
      QLOG_WARNING("The timecode data of {} cannot be read: {}", transcription->transcription_file_path(), e.what());
      return std::nullopt;
    }
  };
  // Valid stored data is returned without any prompt.
  if (auto data = read()) return data;
  // Asked only for what the timeline or the media cannot tell.
  if (!transcription->get_timecode_data())
    if (auto found = timecode_data_from_sources(ui_.hub(), *transcription)) return found;
  // The offer is made once per commands object unless ask_again is set; only a plain "No" sets the
  // flag, so accepting and then cancelling the form leads to the offer being made again next time.
  if (ask_again || !asked_for_timecode_) {
    if (ui_.ask_yes_no("Timecode data not found",
                       "Frame rate or start timecode not found in transcription.\n\nWould you like to enter them now?")) {
      if (auto entered = ask_for_transcription_timecode_data(ui_, window_.hooks(), transcription)) return entered;
    } else if (!gone(self)) {
      asked_for_timecode_ = true;
    }
  }
  // Reaching here means seconds are used; the user is warned only when notify is set, otherwise it
  // is only a debug log.
  const char* message = "No timecode data found in transcription.\n\nUsing seconds as time units.";
  if (notify) {
    ui_.notify_via_messagebox("warning", message, std::string("No timecode data found in transcription."),
                              "No timecode data");
  } else {
    QLOG_DEBUG("No timecode data found in transcription {}.", transcription->transcription_file_path());
  }
  return std::nullopt;
}

std::optional<std::pair<Json, std::string>> TranscriptionWindows::ask_for_transcription_timecode_data(
    std::shared_ptr<Transcription> transcription) {
  // The free function is used with this object as the hooks that show the form.
  return vantrel::ask_for_transcription_timecode_data(ui_, *this, transcription);
}

std::optional<std::pair<Json, std::string>> ask_for_transcription_timecode_data(
    toolkit_UI& ui, TranscriptionWindowHooks& hooks, const std::shared_ptr<Transcription>& transcription) {
  // A null transcription returns nullopt without showing a form.
  if (!transcription) return std::nullopt;
  // Filled in with what is known: what is stored, else what the media or the
  // current timeline tell.
  Json start_default = Json(transcription->timeline_start_tc().value_or(""));
  Json fps_default = transcription->timeline_fps().value_or(Json(""));
  // Only missing fields are filled, from the media first and otherwise from the current timeline,
  // whose start may be empty.
  if (start_default == Json("") || fps_default == Json("")) {
    const NleState nle = NLE::state();
    std::optional<std::pair<Json, std::string>> known = media_timecode(*transcription);
    if (!known && nle.resolve && nle.current_timeline_fps)
      known = std::pair<Json, std::string>{*nle.current_timeline_fps, nle.current_start_tc.value_or("")};
    if (fps_default == Json("") && known) fps_default = known->first;
    // An empty known start does not replace the default.
    if (start_default == Json("") && known && !known->second.empty()) start_default = known->second;
  }
  // With nothing known, the form proposes 01:00:00:00.
  if (start_default == Json("")) start_default = "01:00:00:00";
  const QString name = QString::fromStdString(transcription->name().value_or(""));
  bool wrong = false;
  // The form repeats until a valid pair is entered; cancelling returns nullopt and leaves the
  // stored data unchanged.
  while (true) {
    auto answer = hooks.ask_form("Timeline Timecode Info",
                           {{.name = "info",
                             .label = QString("Please enter the timecode info for the transcription %1.").arg(name),
                             .type = "label"},
                            {.name = "start_tc", .label = "Start Timecode:", .default_value = start_default,
                             .error = wrong},
                            {.name = "fps", .label = "Frame Rate:", .default_value = fps_default, .error = wrong}});
    if (!answer) return std::nullopt;
    Json fps = answer->value("fps", Json(""));
    Json start = answer->value("start_tc", Json(""));
    // A non-string answer is dumped as JSON text, so for example the number 1 becomes "1", which
    // read_timecode then refuses.
    const std::string start_text = start.is_string() ? strip_text(start.get<std::string>()) : start.dump();
    // A string rate is stripped; a numeric rate stays a number.
    if (fps.is_string()) fps = strip_text(fps.get<std::string>());
    try {
      // Empty fields are sent down the same path as an unreadable timecode.
      if (start_text.empty() || (fps.is_string() && fps.get<std::string>().empty()))
        throw TimecodeError("empty value");
      // read_timecode checks the field ranges; the text is stored as typed, and the pair returned
      // carries the normalised start.
      Timecode check = read_timecode(fps, start_text);
      if (!transcription->set_timecode_data(fps, Json(start_text)).saved())
        QLOG_WARNING("The timecode data of {} was not saved yet.", transcription->transcription_file_path());
      return std::pair<Json, std::string>{fps, check.str()};
    } catch (const std::exception& e) {
      QLOG_DEBUG("Invalid timecode data {} at {}: {}", start_text, fps.dump(), e.what());
      ui.notify_via_messagebox("warning", "The Start Timecode or Frame Rate you entered is invalid. Please try again.",
                                std::nullopt, "Timecode or Frame Rate error");
      // What was typed becomes the next defaults, with the error flag set.
      start_default = start;
      fps_default = fps;
      wrong = true;
    }
  }
}

void TranscriptionCommands::go_to_timecode_dialog() {
  auto transcription = window_.get_window_transcription();
  if (!transcription) return;
  // Nothing is notified, but ask_again always offers to enter missing data; if none is given, the
  // dialog is not shown.
  auto data = get_timecode_data_from_transcription(false, true);
  if (!data) return;
  const auto& [fps, start_tc] = *data;
  std::string proposed;
  // The active segment's start, as a timecode, is proposed as the default.
  const int line = window_.get_active_segment().value_or(1);
  if (auto segment = transcription->get_segment(static_cast<std::size_t>(std::max(line, 1) - 1)))
    proposed = TranscriptionUtils::seconds_to_timecode(segment->start().value_or(0), fps, start_tc).value_or("");
  bool wrong = false;
  while (true) {
    auto answer = window_.hooks().ask_form("Go To Timecode",
                           {{.name = "timecode", .label = "Timecode:", .default_value = proposed, .error = wrong}});
    if (!answer) return;
    const Json value = answer->value("timecode", Json(""));
    const std::string typed = value.is_string() ? strip_text(value.get<std::string>()) : value.dump();
    try {
      const FrameRate rate = frame_rate_from_json(fps);
      // The offset is the frame difference divided by the rate's nominal value: at 25 fps,
      // 01:00:10:00 minus a start of 01:00:00:00 is 250 frames, which gives 10 s; anything before
      // the start gives 0.
      const Timecode at = read_timecode(fps, typed), origin(rate, start_tc);
      const double seconds =
          at.frames() > origin.frames() ? static_cast<double>(at.frames() - origin.frames()) / rate.nominal() : 0.0;
      window_.set_active_segment_by_time(seconds);
      return;
    } catch (const std::exception& e) {
      QLOG_DEBUG("Invalid timecode {}: {}", typed, e.what());
      ui_.notify_via_messagebox("warning",
                                QString("Invalid Timecode\n\"%1\".\n\nTry again.").arg(QString::fromStdString(typed)),
                                std::nullopt, "Timecode error");
      // The typed text is kept for the retry, with the error flag set.
      proposed = typed;
      wrong = true;
    }
  }
}

// ---- markers ----

int TranscriptionCommands::button_segments_to_markers(bool prompt) {
  auto transcription = window_.get_window_transcription();
  ToolkitOps* hub = ui_.hub();
  auto api = hub ? hub->resolve_api() : nullptr;
  // The return value is the number of markers added; every refusal, cancel or failure returns 0.
  if (!transcription || !api || !NLE::is_connected()) return 0;
  // Fresh data is read from the API; it needs a current timeline with a name, and a timeline frame
  // rate.
  const Json data = api->get_resolve_data(true).value_or(Json::object());
  const Json timeline = data.value("currentTimeline", Json());
  if (!timeline.is_object() || !timeline.contains("name") || !data.contains("currentTimelineFPS")) {
    ui_.notify_via_messagebox("warning", "No timeline is open in Resolve.", std::nullopt, "No timeline");
    return 0;
  }
  const std::string timeline_name = timeline.value("name", "");
  const auto linked = hub->get_transcription_path_to_timeline_link(
      transcription->transcription_file_path(), timeline_name, NLE::state().current_project).first;
  // Anything other than a known link asks first: Cancel stops, Yes links before adding, No goes on
  // without linking.
  if (linked != std::optional<bool>(true)) {
    const auto answer = window_.hooks().ask_yes_no_cancel(
        "Transcription not linked to timeline",
        "The transcription is not linked to the current timeline.\n\nDo you want to link it before adding the markers?");
    if (!answer) return 0;
    if (*answer) window_.link_to_timeline_button(true, timeline_name);
  }

  BlockOptions options;
  options.split_by = "index";
  // Each block becomes one marker, so contiguous selected lines share one marker; with no blocks
  // nothing is added.
  const TextBlocks blocks = get_segments_or_selection(options);
  if (blocks.blocks.empty()) return 0;

  // The default colour comes from the app settings, with "Blue" when the setting is missing.
  std::string color = ui_.app().get_app_setting("default_marker_color", Json("Blue")).value_or(Json("Blue")).get<std::string>();
  std::string name = "Transcript Marker";
  // The prompt asks for a name and a colour; cancelling or leaving the name empty adds nothing.
  if (prompt) {
    std::vector<QString> colors;
    for (const auto& c : resolve_marker_colors()) colors.push_back(QString::fromStdString(c.first));
    auto answer = window_.hooks().ask_form("Add Markers from Selection",
                           {{.name = "name", .label = "Name:", .default_value = ""},
                            {.name = "color", .label = "Color:", .type = "option_menu", .default_value = color,
                             .options = colors}});
    if (!answer) return 0;
    const Json typed = answer->value("name", Json(""));
    name = typed.is_string() ? strip_text(typed.get<std::string>()) : "";
    if (name.empty()) return 0;
    if (auto c = answer->find("color"); c != answer->end() && c->is_string()) color = c->get<std::string>();
  }

  // The transcription's own timecode data is used to count block ends, as the comment below
  // explains.
  const auto source_tc = transcription->get_timecode_data();
  Json planned = Json::object();
  try {
    const FrameRate rate = frame_rate_from_json(data["currentTimelineFPS"]);
    const Timecode timeline_start(rate, timeline.value("startTC", std::string("00:00:00:00")));
    // Existing markers are keyed by frame text; keys that do not parse are skipped, and "100.0"
    // counts as frame 100.
    std::set<long long> taken;
    const Json existing = timeline.value("markers", Json::object());
    for (const auto& [frame, marker] : existing.items()) {
      try {
        taken.insert(static_cast<long long>(std::stod(frame)));
      } catch (const std::exception&) {
      }
    }
    for (const auto& block : blocks.blocks) {
      const std::optional<std::string> start_text =
          block.start_tc ? block.start_tc : hub->calculate_sec_to_resolve_timecode(block.start);
      // The end counts frames as the start did: the timeline's own conversion
      // runs at the true rate and would fall behind the start at 29.97.
      const auto end_text = block.start_tc && source_tc && source_tc->second.is_string()
                                ? block_timecode(block.end, source_tc->first, source_tc->second.get<std::string>())
                                : hub->calculate_sec_to_resolve_timecode(block.end);
      if (!start_text || !end_text) {
        ui_.notify_via_messagebox("error", "Cannot work out the timecodes of the selection.", std::nullopt,
                                  "Cannot add marker");
        return 0;
      }
      // Both ends are read at the timeline's rate, and the duration in frames is their difference.
      const Timecode start(rate, *start_text), end(rate, *end_text);
      long long duration = end.frames() - start.frames();
      // The marker frame is relative to the timeline start: 01:00:02:00 against a start of
      // 01:00:00:00 at 24 fps gives frame 48; a start at or before the timeline start goes to
      // frame 1.
      long long frame = start.frames() > timeline_start.frames() ? start.frames() - timeline_start.frames() : 1;
      // On a clash the marker moves one frame later, with confirmation, and loses a frame of
      // duration: a duration of 3 with frames 48 and 49 taken is asked twice and ends at frame 50
      // with a duration of 1.
      while (taken.count(frame)) {
        if (duration <= 1) {
          ui_.notify_via_messagebox("warning", "Not enough space to add marker on timeline.", std::nullopt,
                                    "Cannot add marker");
          return 0;
        }
        if (!ui_.ask_yes_no("Cannot add marker",
                            QString("Another marker exists at %1.\n\nDo you want to place the new marker one frame "
                                    "later?")
                                .arg(QString::fromStdString(*start_text))))
          return 0;
        ++frame;
        --duration;
      }
      // The chosen frame is marked as taken, so later blocks in the same run also avoid it.
      taken.insert(frame);
      // The duration is stored as at least one frame.
      planned[std::to_string(frame)] = {{"name", name},
                                        {"color", color},
                                        {"note", block.text},
                                        {"duration", std::max<long long>(duration, 1)},
                                        {"customData", ""}};
    }
  } catch (const std::exception& e) {
    // Any timecode that will not parse at the timeline rate stops the whole run before anything is
    // sent.
    QLOG_ERROR("Cannot place markers on timeline {}: {}", timeline_name, e.what());
    ui_.notify_via_messagebox("error", "Cannot work out the timecodes of the selection.", std::nullopt,
                              "Cannot add marker");
    return 0;
  }
  // Every marker is placed before any is added: a refusal leaves the timeline as it was.
  if (!api->add_timeline_markers(timeline_name, planned, false)) {
    ui_.notify_via_messagebox("error", "Resolve did not add the markers. See log for details.", std::nullopt,
                              "Cannot add marker");
    return 0;
  }
  // The count of planned markers is returned, which is also the number of blocks placed.
  return static_cast<int>(planned.size());
}

}  // namespace vantrel

namespace vantrel {

// ---- context menu ----

void TranscriptionCommands::fill_command_menu(QMenu* menu) {
  // The text after the tab shows the shortcut; the menu is passed as context, so each action's
  // lambda lives only as long as the menu.
  menu->addAction("Send to Assistant\to", menu,
                  [this] {
                    if (window_.hooks().send_to_assistant) window_.hooks().send_to_assistant(window_, false);
                  });
  menu->addAction("Send to Assistant with TC\tShift+O", menu,
                  [this] {
                    if (window_.hooks().send_to_assistant) window_.hooks().send_to_assistant(window_, true);
                  });
  menu->addAction("Add to New Group\tControl+g", menu, [this] {
    // Without a groups module, this item does nothing.
    if (TranscriptGroupsModule* groups = window_.groups_module()) groups->add_new_group();
  });
  menu->addAction("Copy with TC\tShift+Control+c", menu,
                  [this] { button_copy_segments_to_clipboard(false); });
  menu->addAction("Copy with Block TC\tShift+C", menu,
                  [this] { button_copy_segments_to_clipboard(true); });
  menu->addSeparator();
  menu->addAction("Re-transcribe\tt", menu, [this] { button_retranscribe(); });
  // several means more than one line is selected; the action passes !several as ignore_selection,
  // so a single selected line runs detection over the whole transcript.
  const auto selected = window_.get_window_selected_segments();
  const bool several = selected && selected->size() > 1;
  QAction* detect = menu->addAction(several ? "Detect Speakers for Selection" : "Detect Speakers", menu,
                                    [this, several] { button_detect_speakers(!several); });
  // The action stays in the menu but is disabled, with a tooltip, when the task is not registered.
  if (!(ui_.hub() && ui_.hub()->is_queue_task_registered("speaker_detection"))) {
    detect->setEnabled(false);
    detect->setToolTip(toolkit_UI::kNotAvailable);
  }
}

void TranscriptionWindow::fill_timeline_menu(QMenu* menu) {
  // Timeline items are added only while an NLE is connected with a current timeline; the playhead
  // and alignment items also need a selection.
  const NleState nle = NLE::state();
  if (!nle.resolve || !nle.current_timeline || !nle.current_timeline->is_object()) return;
  menu->addSeparator();
  menu->addAction("Markers to Segments", menu, [this] { button_markers_to_segments(); });
  if (!has_selected_segments()) return;
  menu->addAction("Move Playhead to Selection Start", menu, [this] { go_to_selected_time(); });
  menu->addAction("Move Playhead to Selection End", menu, [this] { go_to_selected_time(true); });
  menu->addAction("Align Segment Start to Playhead", menu,
                  [this] { align_line_to_playhead(false); });
  menu->addAction("Align Segment End to Playhead", menu, [this] { align_line_to_playhead(true); });
}

}  // namespace vantrel
