// Opening, starting and cancelling ingest windows.
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QPointer>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/logger.h"
#include "core/toolkit_ops/monitor.h"
#include "core/toolkit_ops/nle.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "ui/ingest_window.h"
#include "ui/toolkit_ui.h"
#include "ui/transcription_window.h"

namespace vantrel {

namespace {

// Returns the current time as seconds since the epoch in std::to_string's six-decimal form. It
// serves as the window id suffix when an ingest has no queue id.
std::string now_text() {
  return std::to_string(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Takes the device list from the hub when there is one. Without a hub it falls back to the single
// "cpu" entry, so the form's device choice still offers something after "auto".
std::vector<std::string> toolkit_UI::queue_devices() const {
  if (hub_) return hub_->queue_devices();
  return {"cpu"};
}

// Nothing is read here. The returned function opens the transcription on each call and tries three
// sources in order: the stored timecode data, then the timeline or media sources, then the user,
// and only when ask is true. The shared flag lives with every copy of the closure, so one
// conversion prompts at most once.
ingest::TimecodeData toolkit_UI::transcription_timecode_data(const std::string& path, bool ask) {
  // Asked once per conversion: the answer serves every later value.
  auto asked = std::make_shared<bool>(false);
  // The closure captures this, so it must not be called after this toolkit_UI is gone.
  return [this, path, ask, asked]() -> std::optional<std::pair<Json, Json>> {
    auto t = Transcription::open(path);
    if (!t) return std::nullopt;
    if (auto data = t->get_timecode_data()) return data;
    // The timeline or the media may tell what the transcription does not store.
    if (timecode_data_from_sources(hub_, *t)) return t->get_timecode_data();
    // Once the user has been asked, or declined, later values in the same conversion get no data
    // without a second prompt.
    if (!ask || *asked || !transcription_windows) return std::nullopt;
    *asked = true;
    if (!ask_yes_no("Error",
                    "You're using timecodes, but we can't determine the framerate or the start timecode of the media "
                    "file.\nPlease enter these and try again."))
      return std::nullopt;
    if (!transcription_windows->ask_for_transcription_timecode_data(t))
      return std::nullopt;
    return t->get_timecode_data();
  };
}

// Null when no window has this id, or when the window holds no IngestWindow.
IngestWindow* toolkit_UI::ingest_window(const std::string& window_id) const {
  ui::VWindow* w = get_window_by_id(window_id);
  return w ? w->findChild<IngestWindow*>() : nullptr;
}

// Returns true only when an ingest window was actually opened. Cancelled pickers and a failed
// window build both give false.
bool toolkit_UI::button_ingest(const std::vector<std::string>& target_files, const std::string& transcription_task,
                               bool select_dir, const std::optional<std::string>& given_queue_id,
                               const std::optional<std::string>& timeline_name,
                               const std::optional<std::string>& project_name,
                               std::optional<bool> video_indexing_enabled) {
  std::vector<std::string> files = target_files;
  // Pickers appear only when no files were passed. select_dir picks one folder; otherwise several
  // media files may be chosen.
  if (files.empty()) {
    if (select_dir) {
      auto dir = ask_for_target_dir("Choose a folder to ingest");
      if (dir) files.push_back(*dir);
    } else {
      auto chosen = ask_for_target_file("Media files (*.mov *.mp4 *.mp3 *.wav *.aif *.aiff);;All files (*)",
                                        std::nullopt, true);
      if (chosen) files = *chosen;
    }
  }
  if (files.empty()) return false;
  std::optional<std::string> queue_id = given_queue_id;
  // The queue id is made from the first file's name only. For example, "/x/clip.mov" asks
  // generate_queue_id for "clip.mov".
  if (!queue_id && queue_) queue_id = queue_->generate_queue_id(QFileInfo(QString::fromStdString(files.front())).fileName().toStdString());
  std::string joined;
  if (files.size() == 1) {
    joined = files.front();
  } else {
    // Uses the same form the Browse button writes, so files_string_to_list can split it again. For
    // example, {"/x/a.wav", "/x/b.wav"} becomes "\"/x/a.wav\", \"/x/b.wav\"".
    for (size_t i = 0; i < files.size(); ++i) joined += (i ? ", \"" : "\"") + files[i] + "\"";
  }
  IngestOptions options;
  options.source_file_path = joined;
  options.transcription_task = transcription_task;
  options.timeline_name = timeline_name;
  options.project_name = project_name;
  options.video_indexing_enabled = video_indexing_enabled;
  auto skip = app_.get_app_setting("ingest_skip_settings", Json(false));
  // Only a boolean true skips the settings. Any other stored value leaves the form shown.
  options.skip_settings = skip && skip->is_boolean() && skip->get<bool>();
  return open_ingest_window("Ingest", queue_id, options).has_value();
}

// Renders the current host timeline to a WAV file chosen by the user. When the render monitor
// finishes, it opens an ingest window for the rendered files under the same queue id.
void toolkit_UI::button_nle_transcribe_timeline(const std::string& transcription_task) {
  auto api = hub_ ? hub_->resolve_api() : nullptr;
  // A null api also covers a null hub_, which is why hub_ can be dereferenced further down without
  // a check.
  if (!api || !NLE::is_connected()) return;
  Json data;
  try {
    // Any exception from the host query ends the operation quietly, as does a reply without a
    // currentTimeline object.
    data = api->get_resolve_data().value_or(Json::object());
  } catch (const std::exception&) {
    return;
  }
  if (!data.contains("currentTimeline") || !data["currentTimeline"].is_object()) return;
  const std::string timeline_name = data["currentTimeline"].value("name", "");
  const std::string project_name = data.value("currentProject", "");

  // The starting folder is the project's remembered target folder, or the app's initial target
  // folder when the project has none.
  std::string last_dir;
  if (!project_name.empty())
    if (auto v = app_.get_project_setting(project_name, "last_target_dir"); v && v->is_string()) last_dir = *v;
  if (last_dir.empty()) last_dir = app_.initial_target_dir().string();
  std::string chosen;
  // The save dialog keeps coming back until the chosen file's folder exists. An empty result means
  // the user cancelled.
  for (;;) {
    const QString picked = save_dialog("Save timeline audio", QString::fromStdString(
                                                                   (std::filesystem::path(last_dir) / timeline_name).string()),
                                      "Audio files (*.wav)");
    if (picked.isEmpty()) {
      QLOG_INFO("User canceled transcription operation.");
      return;
    }
    if (QFileInfo(picked).absoluteDir().exists()) {
      chosen = picked.toStdString();
      break;
    }
  }
  const std::filesystem::path chosen_path(chosen);
  const std::string folder = chosen_path.parent_path().string();
  const std::string file_name = chosen_path.filename().string();
  // The folder is stored only when it changed and a project name is known.
  if (folder != last_dir && !project_name.empty()) app_.save_project_setting(project_name, "last_target_dir", folder);

  // The host renders undisturbed by polls.
  NLE::set_suspend_polling(true);
  // Polling stays suspended from here until the last line, whether or not the render started. This
  // sleep blocks the calling thread for one second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::optional<std::string> queue_id;
  // The queue item exists before rendering starts. Its id is handed to button_ingest later, so the
  // ingest reuses this item instead of creating another.
  if (queue_) {
    queue_id = queue_->generate_queue_id(file_name);
    queue_->update_queue_item(*queue_id, {{"name", file_name}});
    queue_->update_status(*queue_id, "waiting for render");
  }
  open_queue_window();

  const Json preset = app_.get_app_setting("transcription_render_preset", Json("transcription_WAV"))
                          .value_or(Json("transcription_WAV"));
  notify_via_os("Starting Render", "Starting Render in Resolve",
                fmt::format("Saving into {} and starting render.", folder));
  RenderTimelineOptions o;
  o.target_dir = folder;
  // A preset setting that is not a string falls back to "transcription_WAV".
  o.render_preset = preset.is_string() ? preset.get<std::string>() : "transcription_WAV";
  o.start_render = false;
  o.add_timestamp = true;
  o.file_name = file_name;
  auto watched = hub_->start_resolve_render_and_monitor({}, o);
  if (watched) {
    const std::vector<std::string> rendered = watched->second;
    // A QPointer, so the callback does nothing if the main window has been destroyed by the time
    // the render ends.
    QPointer<QWidget> context = main_window();
    watched->first->add_done_callback([this, context, rendered, transcription_task, queue_id, timeline_name,
                                       project_name] {
      // The monitor's thread hands the window to the interface's thread.
      if (!context) return;
      QMetaObject::invokeMethod(
          context.data(),
          [this, rendered, transcription_task, queue_id, timeline_name, project_name] {
            // select_dir is false here. If the rendered list came back empty, button_ingest would
            // open the file picker instead of failing.
            button_ingest(rendered, transcription_task, false, queue_id, timeline_name, project_name);
          },
          Qt::QueuedConnection);
    });
    render_monitors_.push_back(watched->first);
  } else if (queue_id) {
    queue_->update_status(*queue_id, "failed");
  }
  NLE::set_suspend_polling(false);
}

// Builds the id, title and source path before creating the window. A transcription path that does
// not point at an existing transcription is dropped, so the form treats the ingest as a new one.
std::optional<std::string> toolkit_UI::open_ingest_window(const QString& title, const std::optional<std::string>& queue_id,
                                                          const IngestOptions& given) {
  IngestOptions options = given;
  std::string id = "ingest-" + (queue_id ? *queue_id : now_text());
  QString window_title = title;
  if (options.transcription_file_path) {
    auto t = Transcription::open(*options.transcription_file_path);
    if (t && t->exists()) {
      // For an existing transcription, the id comes from its path rather than from the queue id.
      id = "ingest-" + Transcription::path_id_of(*options.transcription_file_path);
      window_title = "Re-transcribe";
      if (auto name = t->name(); name && !name->empty()) window_title += " - " + QString::fromStdString(*name);
      if (options.retranscribe && !options.source_file_path) {
        // When re-transcribing with no source given, the audio path stored in the transcription is
        // used. add_select_files_form_elements fails the build if this is still empty.
        if (auto audio = t->audio_file_path()) options.source_file_path = *audio;
      }
    } else {
      options.transcription_file_path.reset();
    }
  }
  auto opened = create_or_open_window({.window_id = id,
                                       .title = window_title,
                                       .resizable = std::pair<bool, bool>{false, true},
                                       .type = "ingest",
                                       .open_multiple = true});
  if (!opened) return std::nullopt;
  // From here on the id returned by create_or_open_window is used, not the requested one.
  std::string window_id = *opened;
  ui::VWindow* w = get_window_by_id(window_id);
  // Closing the window goes through the same confirmation as the Cancel button.
  w->close_action = [this, window_id, queue_id] { button_cancel_ingest(window_id, queue_id); };
  if (queue_id && queue_) queue_->update_status(*queue_id, "waiting user");

  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* form = new IngestWindow(this, window_id, queue_id, options, w);
  layout->addWidget(form);
  if (!form->build()) {
    // A failed build cancels without asking, so the queue item is marked canceled and the window
    // is removed.
    button_cancel_ingest(window_id, queue_id, true);
    return std::nullopt;
  }
  // The height is capped at 700 or the screen's free height, whichever is smaller. A 600-pixel
  // screen gives 500x600; with no primary screen, 700 is assumed.
  int screen_height = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry().height() : 700;
  w->setMinimumSize(500, std::min(700, screen_height));
  w->setMaximumWidth(600);
  w->resize(500, std::min(700, screen_height));
  focus_window(window_id);
  // With skip_settings the ingest starts at once. If validation fails, the window simply stays
  // open and focused.
  if (options.skip_settings) button_start_ingest(form);
  return window_id;
}

bool toolkit_UI::button_start_ingest(IngestWindow* form) {
  if (!form->is_form_valid()) {
    QLOG_DEBUG("Failed form validation. Cannot proceed with ingest.");
    focus_window(form->window_id);
    return false;
  }
  std::vector<std::string> paths;
  // Paths that do not exist are dropped silently. The ingest aborts only when none are left.
  for (const auto& p : ingest::files_string_to_list(form->file_path_var()))
    if (QFileInfo::exists(QString::fromStdString(p))) paths.push_back(p);
  if (paths.empty()) {
    QLOG_ERROR("No file paths found in the ingest call. Aborting ingest.");
    return false;
  }
  ingest::CallOptions call{form->queue_id, form->options.timeline_name, form->options.project_name,
                           form->options.transcription_file_path, form->options.retranscribe};
  // Falls back to the given default when the app returns no value for the setting.
  auto setting = [this](const std::string& name, const Json& fallback) {
    auto v = app_.get_app_setting(name, fallback);
    return v ? *v : fallback;
  };
  auto form_request = ingest::form_to_transcription_settings(form->audio_form_vars(), form->analysis_form_vars(),
                                                             call, setting);
  std::optional<TranscriptionSettings> transcription;
  if (form_request) {
    transcription = form_request->settings;
    ingest::TimecodeData timecode_data;
    // Timecode data is used only when re-transcribing. Both interval fields share this one
    // closure, so the user is asked for frame rate and start timecode at most once.
    if (call.transcription_file_path) timecode_data = transcription_timecode_data(*call.transcription_file_path, true);
    auto invalid_timecode = [this](const std::string& timecode) {
      notify_via_messagebox("warning",
                            QString::fromStdString("The timecode \"" + timecode + "\" you entered is invalid. Please try again."),
                            std::nullopt, "Timecode error");
    };
    // Each typed text is bound by reference to the settings field it fills, so the loop writes
    // straight into transcription.
    const std::pair<const std::string&, std::optional<TranscriptionSettings::Intervals>&> fields[] = {
        {form_request->time_intervals, transcription->time_intervals},
        {form_request->excluded_time_intervals, transcription->excluded_time_intervals}};
    for (const auto& [typed, intervals] : fields) {
      std::string bad_line;
      auto converted = ingest::convert_text_to_time_intervals(typed, timecode_data, &bad_line, invalid_timecode);
      // The first field that fails stops the ingest. The message shows that field's first bad
      // line.
      if (!converted) {
        notify_via_messagebox("error", QString::fromStdString("Invalid time interval: " + bad_line), std::nullopt,
                              "Error");
        return false;
      }
      // An empty field (true) is the whole file.
      if (converted->is_array() && !converted->empty()) {
        intervals.emplace();
        for (const auto& pair : *converted) intervals->emplace_back(pair[0].get<double>(), pair[1].get<double>());
      }
    }
  }
  auto video = ingest::form_to_video_indexing_settings(form->video_form_vars(), call);
  if (!transcription && !video) {
    notify_via_messagebox("warning", "Both transcription and video indexing are disabled. Enable one of them to proceed.",
                          "Nothing to send to queue - both transcription and video indexing are disabled.", "Warning");
    return false;
  }
  std::optional<std::vector<std::string>> queued;
  // With no hub, queued stays empty and the ingest fails the same way a rejected queueing would.
  if (hub_) queued = hub_->add_media_to_queue(paths, form->queue_id, transcription, video);
  if (!queued || queued->empty()) {
    notify_via_messagebox("warning", "Cannot start ingest. See log for more details. ", std::nullopt, "Warning");
    return false;
  }
  open_queue_window();
  // The form window is destroyed only after queueing succeeded. The queue item keeps the status
  // the queue gave it.
  destroy_window_(form->window_id);
  return true;
}

bool toolkit_UI::button_cancel_ingest(const std::string& window_id, const std::optional<std::string>& queue_id,
                                      bool dont_ask) {
  // Returns false when the user declines, and the window stays open. dont_ask skips the question.
  if (!dont_ask && !ask_yes_no("Cancel Ingest", "Are you sure you want to cancel?")) return false;
  if (queue_id && queue_) queue_->update_status(*queue_id, "canceled");
  destroy_window_(window_id);
  return true;
}

}  // namespace vantrel
