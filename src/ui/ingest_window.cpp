/*
 * Builds the ingest form: a file field plus Audio, Video and Analysis pages, shown as tabs or,
 * when embedded_ is set, stacked on one page. Every input is registered in fields_ and labels_
 * under its var name, and vars_of reads those names back into a JSON object per page. Validity is
 * kept as a set of invalid keys in form_invalid_, which decides whether Start is enabled. Start,
 * Cancel and Escape are handed to toolkit_UI, while the batch button turns the same values into a
 * settings file. build must run once after construction, before any values are read, and presets
 * in options win over app settings.
 */
#include "ui/ingest_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QValidator>

#include "core/batch/batch_settings.h"
#include "core/logger.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

// Converts the form the same way button_start_ingest does, but with empty call options. Nothing is
// written when an interval field is invalid or the save dialog is cancelled.
void IngestWindow::save_batch_settings() {
  auto setting = [this](const std::string& name, const Json& fallback) {
    auto v = ui_->app().get_app_setting(name, fallback);
    return v ? *v : fallback;
  };
  batch::SettingsFile settings;
  // Empty call options: no queue id, timeline, project or transcription path goes into the saved
  // settings.
  if (auto form = ingest::form_to_transcription_settings(audio_form_vars(), analysis_form_vars(), {}, setting)) {
    settings.transcription = form->settings;
    const std::pair<const std::string&, std::optional<TranscriptionSettings::Intervals>&> fields[] = {
        {form->time_intervals, settings.transcription->time_intervals},
        {form->excluded_time_intervals, settings.transcription->excluded_time_intervals}};
    for (const auto& [typed, intervals] : fields) {
      std::string bad_line;
      // Without a transcription there is no timecode: intervals are in seconds or hh:mm:ss.
      auto converted = ingest::convert_text_to_time_intervals(typed, {}, &bad_line);
      if (!converted) {
        ui_->notify_via_messagebox("error", QString::fromStdString("Invalid time interval: " + bad_line), std::nullopt,
                                   "Error", this);
        return;
      }
      if (converted->is_array() && !converted->empty()) {
        intervals.emplace();
        for (const auto& pair : *converted) intervals->emplace_back(pair[0].get<double>(), pair[1].get<double>());
      }
    }
  }
  // Left unset when video indexing is switched off.
  settings.video_indexing = ingest::form_to_video_indexing_settings(video_form_vars(), {});
  const QString path = ui_->save_dialog("Save Settings for Batch",
                                        QString::fromStdString((ui_->app().initial_target_dir() /
                                                                "vantrel-batch-settings.json").string()),
                                        "JSON files (*.json)");
  if (path.isEmpty()) return;
  std::string error;
  // A failed write shows the error text that write_settings_file reported.
  if (!batch::write_settings_file(path.toStdString(), settings, &error))
    ui_->notify_via_messagebox("error", QString::fromStdString("Unable to save the settings: " + error), std::nullopt,
                               "Error", this);
}

namespace {

// Wraps a predicate as a QValidator. Text the predicate accepts is Acceptable. A lone sign or dot,
// or a sign followed by a dot, is Intermediate, so typing "-.5" can pass through "-" and "-.".
// Anything else is Invalid, and the line edit refuses that keystroke.
class TextValidator : public QValidator {
 public:
  TextValidator(std::function<bool(const QString&)> ok, QObject* parent) : QValidator(parent), ok_(std::move(ok)) {}
  State validate(QString& input, int&) const override {
    if (ok_(input)) return Acceptable;
    static const QStringList partial = {"-", "+", ".", "-.", "+."};
    return partial.contains(input) ? Intermediate : Invalid;
  }

 private:
  std::function<bool(const QString&)> ok_;
};

// Null gives an empty string, a string gives its plain text, and anything else gives its JSON
// text. For example 0.3 becomes "0.3" and 40 becomes "40".
std::string json_text(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Anything that is not a JSON boolean, even the string "true", gives the fallback.
bool json_flag(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

// Every form of a page with the same padding, so their field columns line up.
QFormLayout* form_layout() {
  auto* form = new QFormLayout();
  form->setLabelAlignment(Qt::AlignLeft);
  form->setContentsMargins(ui::layout::kFormPadX, ui::layout::kFormPadY, ui::layout::kFormPadX, ui::layout::kFormPadY);
  return form;
}

// Adds a bold-titled box to into and hands its form layout back through form. The box itself is
// returned so the caller can hide the whole section at once.
QWidget* section(QWidget* parent, QVBoxLayout* into, const QString& title, QFormLayout** form) {
  auto* box = new QWidget(parent);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 10, 0, 0);
  auto* heading = new QLabel(title, box);
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  v->addWidget(heading);
  *form = form_layout();
  v->addLayout(*form);
  into->addWidget(box);
  return box;
}

}  // namespace

// Only stores the arguments; no widget exists until build runs.
IngestWindow::IngestWindow(toolkit_UI* ui, const std::string& id, std::optional<std::string> qid, IngestOptions o,
                           QWidget* parent)
    : QWidget(parent), window_id(id), queue_id(std::move(qid)), options(std::move(o)), ui_(ui) {}

// Looks in three places in order: a non-null preset for var, then the app setting named setting,
// then the fallback. An empty setting name skips the app settings, so only presets or the fallback
// apply.
Json IngestWindow::preset_or_setting(const std::string& var, const std::string& setting, const Json& fallback) const {
  if (auto it = options.presets.find(var); it != options.presets.end() && !it->is_null()) return *it;
  if (setting.empty()) return fallback;
  auto v = ui_->app().get_app_setting(setting, fallback);
  return v ? *v : fallback;
}

// Builds the file row, the three pages and the button row in that order. It returns false at the
// first part that fails.
bool IngestWindow::build() {
  auto* layout = new QVBoxLayout(this);
  auto* files = new QWidget(this);
  layout->addWidget(files);
  if (!add_select_files_form_elements(files)) {
    QLOG_ERROR("Something went wrong with the file options");
    return false;
  }
  QWidget *audio = nullptr, *video = nullptr, *analysis = nullptr;
  if (embedded_) {
    // On a page that scrolls already: the forms one after another.
    layout->setContentsMargins(0, 0, 0, 0);
    // When embedded, the three pages sit one after another in this widget with no tabs and no
    // scroll areas.
    for (QWidget** page : {&audio, &video, &analysis}) {
      *page = new QWidget(this);
      layout->addWidget(*page);
    }
  } else {
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_, 1);
    auto scrolled = [this](const QString& name) {
      QScrollArea* scroll = ui::form_scroll_area(tabs_);
      auto* inner = new QWidget(scroll);
      scroll->setWidget(inner);
      tabs_->addTab(scroll, name);
      return inner;
    };
    audio = scrolled("Audio");
    video = scrolled("Video");
    // The Analysis tab is not wrapped in a scroll area, unlike Audio and Video.
    analysis = new QWidget(tabs_);
    tabs_->addTab(analysis, "Analysis");
  }
  if (!add_ingest_audio_form_elements(audio)) {
    QLOG_ERROR("Something went wrong with the audio options");
    return false;
  }
  if (!add_ingest_video_form_elements(video)) {
    QLOG_ERROR("Something went wrong with the video options");
    return false;
  }
  if (!add_analysis_form_elements(analysis)) {
    QLOG_ERROR("Something went wrong with the analysis options");
    return false;
  }
  if (embedded_)
    for (QWidget* page : {audio, video, analysis}) page->layout()->setContentsMargins(0, 0, 0, 0);
  auto* buttons = new QHBoxLayout();
  auto* save_batch = new QPushButton("Save Settings for Batch...", this);
  buttons->addWidget(save_batch);
  connect(save_batch, &QPushButton::clicked, this, [this] { save_batch_settings(); });
  buttons->addStretch(1);
  start_ = new QPushButton("Start", this);
  cancel_ = new QPushButton("Cancel", this);
  buttons->addWidget(start_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(start_, &QPushButton::clicked, this, [this] { ui_->button_start_ingest(this); });
  connect(cancel_, &QPushButton::clicked, this, [this] { ui_->button_cancel_ingest(window_id, queue_id); });
  // start_ did not exist yet when the file field was first validated, so the validity found then
  // is applied here.
  start_->setEnabled(is_form_valid());
  return true;
}

// ---- field builders ----

QWidget* IngestWindow::add_switch(QFormLayout* form, const QString& label, const std::string& var, bool value) {
  // The widget and its label are registered under var, so vars_of, require_task and validation can
  // find them. Registering the same var again replaces the earlier entry.
  auto* c = new QCheckBox(form->parentWidget());
  c->setChecked(value);
  auto* l = ui::form_label(label, form->parentWidget());
  form->addRow(l, c);
  fields_[var] = c;
  labels_[var] = l;
  return c;
}

// A switch for work this build cannot do yet shows off and cannot be turned
// on, so no ingest queues an item that would only fail; the stored setting
// stays as it is for when the work exists.
void IngestWindow::require_task(const std::string& var, const std::string& task, const QString& what) {
  // The operator[] lookups insert null entries for unknown vars, and qobject_cast of null gives
  // null, so an unknown var just returns. Nothing changes without a hub, or when the task is
  // registered.
  auto* c = qobject_cast<QCheckBox*>(fields_[var]);
  if (!c || !ui_->hub() || ui_->hub()->is_queue_task_registered(task)) return;
  c->setChecked(false);
  c->setEnabled(false);
  const QString tip = what + " is not available in this version yet.";
  c->setToolTip(tip);
  if (labels_[var]) labels_[var]->setToolTip(tip);
}

// A stored value that is not among the choices is appended and selected, so it is not silently
// replaced. For example, value "x" with {"transcribe", "translate"} gives three items with "x"
// current. An empty value that matches nothing selects the first item.
QWidget* IngestWindow::add_choice(QFormLayout* form, const QString& label, const std::string& var,
                                  const std::vector<std::string>& choices, const std::string& value) {
  auto* c = new QComboBox(form->parentWidget());
  ui::fit_form_choice(c);
  for (const auto& choice : choices) c->addItem(QString::fromStdString(choice));
  int at = c->findText(QString::fromStdString(value));
  if (at < 0 && !value.empty()) {
    c->addItem(QString::fromStdString(value));
    at = c->count() - 1;
  }
  c->setCurrentIndex(std::max(at, 0));
  auto* l = ui::form_label(label, form->parentWidget());
  form->addRow(l, c);
  fields_[var] = c;
  labels_[var] = l;
  return c;
}

// The buttons share one QButtonGroup, which is exclusive by default, so at most one stays checked.
// fields_ holds the container, and vars_of reads the checked child's text from it. A value
// matching no choice leaves nothing checked, and the var reads as "".
QWidget* IngestWindow::add_segmented(QFormLayout* form, const QString& label, const std::string& var,
                                     const std::vector<std::string>& choices, const std::string& value) {
  auto* box = new QWidget(form->parentWidget());
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* group = new QButtonGroup(box);
  for (const auto& choice : choices) {
    auto* b = new QPushButton(QString::fromStdString(choice), box);
    b->setCheckable(true);
    b->setChecked(choice == value);
    b->setStyleSheet("QPushButton { background-color: #4A4D50; border-radius: 0px; padding: 4px 8px; }"
                     "QPushButton:checked { background-color: #1F6AA5; }");
    group->addButton(b);
    row->addWidget(b);
  }
  auto* l = ui::form_label(label, form->parentWidget());
  form->addRow(l, box);
  fields_[var] = box;
  labels_[var] = l;
  return box;
}

// "integers_non_null" uses the same integer predicate as "integers". An unknown validator name
// adds no validator, and a width of zero or less keeps the natural width.
QLineEdit* IngestWindow::add_entry(QFormLayout* form, const QString& label, const std::string& var,
                                   const std::string& value, const std::string& validator, int width) {
  auto* e = new QLineEdit(QString::fromStdString(value), form->parentWidget());
  if (width > 0) e->setFixedWidth(width);
  if (validator == "integers") e->setValidator(new TextValidator(ui::only_allow_integers, e));
  if (validator == "integers_non_null") e->setValidator(new TextValidator(ui::only_allow_integers, e));
  if (validator == "floats") e->setValidator(new TextValidator(ui::only_allow_floats, e));
  auto* l = ui::form_label(label, form->parentWidget());
  form->addRow(l, e);
  fields_[var] = e;
  labels_[var] = l;
  return e;
}

// Looks the var up without inserting, unlike the operator[] lookups elsewhere. Null for a var that
// was never registered.
QWidget* IngestWindow::field(const std::string& var) const {
  auto it = fields_.find(var);
  return it == fields_.end() ? nullptr : it->second;
}

// Lays out the path field and Browse button. Every edit of the field revalidates the paths.
bool IngestWindow::add_select_files_form_elements(QWidget* parent) {
  auto* row = new QHBoxLayout(parent);
  row->setContentsMargins(0, 0, 0, 0);
  file_field_ = new QLineEdit(parent);
  browse_ = new QPushButton("Browse", parent);
  row->addWidget(file_field_, 1);
  row->addWidget(browse_);
  connect(browse_, &QPushButton::clicked, this, [this] {
    auto chosen = ui_->ask_for_target_file("Media files (*.mov *.mp4 *.mp3 *.wav *.aif *.aiff);;All files (*)",
                                           std::nullopt, true);
    if (!chosen) return;
    if (chosen->size() == 1) {
      file_field_->setText(QString::fromStdString(chosen->front()));
    } else {
      QStringList quoted;
      for (const auto& p : *chosen) quoted << "\"" + QString::fromStdString(p) + "\"";
      // Several picks are written in the same quoted, comma-joined form that button_ingest uses.
      file_field_->setText(quoted.join(", "));
    }
  });
  connect(file_field_, &QLineEdit::textChanged, this, [this] { validate_files_or_folders_path(); });

  // When re-transcribing, the source is fixed: the field and button are locked, and the build
  // fails without an audio path.
  if (options.retranscribe && options.transcription_file_path) {
    file_field_->setEnabled(false);
    browse_->setEnabled(false);
    if (!options.source_file_path) {
      QLOG_ERROR("Audio file path not found, cannot re-transcribe.");
      return false;
    }
  }
  if (options.source_file_path) file_field_->setText(QString::fromStdString(*options.source_file_path));
  // Called explicitly because setText emits no change when the text stays empty, and an empty
  // field must still be marked invalid.
  validate_files_or_folders_path();
  return true;
}

bool IngestWindow::add_ingest_audio_form_elements(QWidget* parent) {
  auto* v = new QVBoxLayout(parent);
  QFormLayout* basic = nullptr;
  QFormLayout* speakers = nullptr;
  QFormLayout* advanced = nullptr;
  QFormLayout* post = nullptr;
  auto* enabled_row = form_layout();
  v->addLayout(enabled_row);
  // Transcription is on by default.
  bool enabled = json_flag(preset_or_setting("transcription_enabled_var", "transcription_enabled", true), true);
  auto* enabled_switch = static_cast<QCheckBox*>(add_switch(enabled_row, "Transcribe Audio", "transcription_enabled_var", enabled));
  QWidget* s1 = section(parent, v, "Basic Transcription Settings", &basic);
  QWidget* s2 = section(parent, v, "Transcription Speakers", &speakers);
  QWidget* s3 = section(parent, v, "Advanced Transcription Settings", &advanced);
  QWidget* s4 = section(parent, v, "Transcription Post-Processing", &post);
  v->addStretch(1);

  // The language list starts with an empty entry, which is selected when no language is stored.
  std::vector<std::string> languages = {""};
  if (ui_->whisper_languages)
    for (const auto& l : ui_->whisper_languages()) languages.push_back(l);
  add_choice(basic, "Source Language", "source_language_var", languages,
             json_text(preset_or_setting("source_language_var", "transcription_default_language", "")));
  // A task passed in the options wins over presets and settings.
  std::string task = options.transcription_task ? *options.transcription_task
                                                : json_text(preset_or_setting("transcription_task_var", "transcription_task", "transcribe"));
  add_choice(basic, "Task", "transcription_task_var", {"transcribe", "translate", "transcribe+translate"}, task);
  std::vector<std::string> models = ui_->whisper_model_names ? ui_->whisper_model_names() : std::vector<std::string>{};
  // Editable: a local model folder may be typed in place of a name.
  static_cast<QComboBox*>(add_choice(basic, "Model", "model_name_var", models,
                                     json_text(preset_or_setting("model_name_var", "whisper_model_name", "medium"))))
      ->setEditable(true);

  auto* detect = static_cast<QCheckBox*>(add_switch(
      speakers, "Speaker Detection", "transcription_speaker_detection_var",
      json_flag(preset_or_setting("transcription_speaker_detection_var", "transcription_speaker_detection", true), true)));
  add_entry(speakers, "Speaker Detection Threshold", "transcription_speaker_detection_threshold_var",
            json_text(preset_or_setting("transcription_speaker_detection_threshold_var",
                                        "transcription_speaker_detection_threshold", 0.3)),
            "floats", ui::layout::kFormEntryWidth / 2);
  // The threshold field is looked up when the lambda is called. setRowVisible with the field also
  // hides its label.
  auto threshold_row = [speakers, this] { return fields_["transcription_speaker_detection_threshold_var"]; };
  auto sync_threshold = [speakers, threshold_row](bool on) { speakers->setRowVisible(threshold_row(), on); };
  connect(detect, &QCheckBox::toggled, this, sync_threshold);
  // Runs before the first sync, so a detection switch that require_task forces off also hides the
  // threshold row.
  require_task("transcription_speaker_detection_var", "speaker_detection", "Speaker detection");
  sync_threshold(detect->isChecked());

  std::vector<std::string> devices = {"auto"};
  for (const auto& d : ui_->queue_devices()) devices.push_back(d);
  add_choice(advanced, "Device", "device_var", devices, json_text(preset_or_setting("device_var", "whisper_device", "auto")));
  // One item's override of the app-wide precision, which Preferences set in the Models tab.
  if (!embedded_)
    add_choice(advanced, "Compute Precision", "whisper_compute_precision_var", {"auto", "float32", "bfloat16"},
               json_text(preset_or_setting("whisper_compute_precision_var", "compute_precision", "auto")));
  add_switch(advanced, "Pre-Detect Speech", "pre_detect_speech_var",
             json_flag(preset_or_setting("pre_detect_speech_var", "transcription_pre_detect_speech", false), false));
  auto* words = static_cast<QCheckBox*>(add_switch(
      advanced, "Increased Time Precision", "word_timestamps_var",
      json_flag(preset_or_setting("word_timestamps_var", "transcription_word_timestamps", false), false)));
  auto* prompt = new QPlainTextEdit(QString::fromStdString(json_text(preset_or_setting(
                                        "initial_prompt_var", "transcription_initial_prompt",
                                        " - How are you?\n - I'm fine, thank you."))),
                                    parent);
  prompt->setFixedSize(ui::layout::kFormTextBoxWidth, ui::layout::kFormTextBoxHeight);
  // Registered by hand, since add_entry makes only single-line fields.
  labels_["initial_prompt_var"] = ui::form_label("Initial Prompt", parent);
  advanced->addRow(labels_["initial_prompt_var"], prompt);
  fields_["initial_prompt_var"] = prompt;
  for (const auto& [key, label] : std::vector<std::pair<std::string, QString>>{
           {"time_intervals", "Time Intervals"}, {"excluded_time_intervals", "Exclude Time Intervals"}}) {
    std::string var = key + "_var";
    // The interval texts come only from presets, never from app settings. A time_intervals value
    // in the options replaces the preset.
    std::string preset = json_text(preset_or_setting(var, "", ""));
    if (key == "time_intervals" && options.time_intervals) preset = *options.time_intervals;
    auto* box = new QPlainTextEdit(QString::fromStdString(preset), parent);
    box->setFixedSize(ui::layout::kFormTextBoxWidth, ui::layout::kFormTextBoxHeight);
    // The property marks the box for eventFilter, which validates it when it loses focus.
    box->installEventFilter(this);
    box->setProperty("interval_key", QString::fromStdString(key));
    labels_[var] = ui::form_label(label, parent);
    advanced->addRow(labels_[var], box);
    fields_[var] = box;
  }
  add_switch(advanced, "Keep Debug Info", "keep_whisper_debug_info_var",
             json_flag(preset_or_setting("keep_whisper_debug_info_var", "keep_whisper_debug_info", false), false));

  std::string unit = json_text(preset_or_setting("max_per_line_unit_var", "transcription_max_per_line_unit", "characters"));
  // Any unit other than "words" becomes "characters". The unit then decides which app setting
  // supplies the stored maximum.
  if (unit != "words") unit = "characters";
  std::string max_value = json_text(preset_or_setting(
      "max_per_line_var", unit == "words" ? "transcription_max_words_per_segment" : "transcription_max_chars_per_segment", ""));
  auto* split_row = new QWidget(parent);
  auto* split_layout = new QHBoxLayout(split_row);
  split_layout->setContentsMargins(0, 0, 0, 0);
  auto* max_entry = new QLineEdit(QString::fromStdString(max_value), split_row);
  max_entry->setFixedWidth(ui::layout::kFormEntryWidth / 2);
  max_entry->setValidator(new TextValidator(ui::only_allow_integers, max_entry));
  auto* unit_choice = new QComboBox(split_row);
  unit_choice->addItems({"characters", "words"});
  unit_choice->setCurrentText(QString::fromStdString(unit));
  split_layout->addWidget(max_entry);
  split_layout->addWidget(unit_choice);
  split_layout->addStretch(1);
  labels_["max_per_line_var"] = ui::form_label("Split lines at", parent);
  post->addRow(labels_["max_per_line_var"], split_row);
  // One form row, two vars: the number and its unit are read separately.
  fields_["max_per_line_var"] = max_entry;
  fields_["max_per_line_unit_var"] = unit_choice;
  add_switch(post, "Split on punctuation", "split_on_punctuation_var",
             json_flag(preset_or_setting("split_on_punctuation_var", "transcription_split_on_punctuation_marks", true), true));
  auto* gap_row = new QWidget(parent);
  auto* gap_layout = new QHBoxLayout(gap_row);
  gap_layout->setContentsMargins(0, 0, 0, 0);
  auto* gap = new QLineEdit(QString::fromStdString(json_text(
                                preset_or_setting("prevent_gaps_shorter_than_var", "transcription_prevent_short_gaps", ""))),
                            gap_row);
  gap->setFixedWidth(ui::layout::kFormEntryWidth / 2);
  gap->setValidator(new TextValidator(ui::only_allow_floats, gap));
  gap_layout->addWidget(gap);
  gap_layout->addWidget(new QLabel("seconds", gap_row));
  gap_layout->addStretch(1);
  labels_["prevent_gaps_shorter_than_var"] = ui::form_label("Prevent gaps shorter than", parent);
  post->addRow(labels_["prevent_gaps_shorter_than_var"], gap_row);
  fields_["prevent_gaps_shorter_than_var"] = gap;

  // Line splitting and punctuation splitting are shown only while Increased Time Precision is on.
  auto sync_words = [post, split_row, this](bool on) {
    post->setRowVisible(split_row, on);
    post->setRowVisible(fields_["split_on_punctuation_var"], on);
  };
  connect(words, &QCheckBox::toggled, this, sync_words);
  sync_words(words->isChecked());
  // Hiding the sections leaves their values readable, so audio_form_vars still reports them when
  // transcription is off.
  auto sync_enabled = [=](bool on) {
    for (QWidget* s : {s1, s2, s3, s4}) s->setVisible(on);
  };
  connect(enabled_switch, &QCheckBox::toggled, this, sync_enabled);
  sync_enabled(enabled);

  // audio_form_vars reads only these names, so a field left out of this list never reaches the
  // settings.
  audio_vars_ = {"transcription_enabled_var", "source_language_var", "transcription_task_var", "model_name_var",
                 "transcription_speaker_detection_var", "transcription_speaker_detection_threshold_var", "device_var",
                 "whisper_compute_precision_var",
                 "pre_detect_speech_var", "word_timestamps_var", "initial_prompt_var", "time_intervals_var",
                 "excluded_time_intervals_var", "keep_whisper_debug_info_var", "max_per_line_var",
                 "max_per_line_unit_var", "split_on_punctuation_var", "prevent_gaps_shorter_than_var"};
  return true;
}

bool IngestWindow::add_ingest_video_form_elements(QWidget* parent) {
  auto* v = new QVBoxLayout(parent);
  auto* enabled_row = form_layout();
  v->addLayout(enabled_row);
  // A value passed in the options wins over presets and settings.
  bool enabled = options.video_indexing_enabled
                     ? *options.video_indexing_enabled
                     : json_flag(preset_or_setting("video_indexing_enabled_var", "video_indexing_enabled", true), true);
  auto* enabled_switch = static_cast<QCheckBox*>(add_switch(enabled_row, "Index Video", "video_indexing_enabled_var", enabled));
  QFormLayout* indexing = nullptr;
  QFormLayout* scenes = nullptr;
  QWidget* s1 = section(parent, v, "Video Indexing", &indexing);
  QWidget* s2 = section(parent, v, "Scene Detection", &scenes);
  v->addStretch(1);
  add_segmented(indexing, "Attention Type", "video_indexing_attention_type_var", {"details", "balanced"},
                json_text(preset_or_setting("video_indexing_attention_type_var", "video_indexing_attention_type", "balanced")));
  std::string candidate =
      json_text(preset_or_setting("video_indexing_index_candidate_var", "video_indexing_index_candidate", "sharp"));
  add_segmented(indexing, "Index Candidate", "video_indexing_index_candidate_var", {"a sharper frame", "the first frame"},
                candidate == "first" || candidate == "the first frame" ? "the first frame" : "a sharper frame");
  add_switch(indexing, "Skip Single Color Frames", "video_indexing_skip_color_blocks_var",
             json_flag(preset_or_setting("video_indexing_skip_color_blocks_var", "video_indexing_skip_color_blocks", true), true));
  add_switch(indexing, "Skip Similar Neighbors", "video_indexing_skip_similar_neighbors_var",
             json_flag(preset_or_setting("video_indexing_skip_similar_neighbors_var", "video_indexing_skip_similar_neighbors", true), true));
  add_segmented(scenes, "Expected Shot Frequency", "scene_detection_expected_frequency_var", {"low", "medium", "high"},
                json_text(preset_or_setting("scene_detection_expected_frequency_var", "scene_detection_expected_frequency", "medium")));
  auto* every_row = new QWidget(parent);
  auto* every_layout = new QHBoxLayout(every_row);
  every_layout->setContentsMargins(0, 0, 0, 0);
  every_layout->addWidget(new QLabel("every", every_row));
  auto* every = new QLineEdit(QString::fromStdString(json_text(
                                  preset_or_setting("scene_detection_content_analysis_var", "scene_detection_content_analysis", 40))),
                              every_row);
  every->setFixedWidth(ui::layout::kFormEntryWidth / 2);
  every->setValidator(new TextValidator(ui::only_allow_integers, every));
  every_layout->addWidget(every);
  every_layout->addWidget(new QLabel("frames", every_row));
  every_layout->addStretch(1);
  labels_["scene_detection_content_analysis_var"] = ui::form_label("Analyze Scenes", parent);
  scenes->addRow(labels_["scene_detection_content_analysis_var"], every_row);
  fields_["scene_detection_content_analysis_var"] = every;
  auto sync = [=](bool on) {
    s1->setVisible(on);
    s2->setVisible(on);
  };
  connect(enabled_switch, &QCheckBox::toggled, this, sync);
  // require_task runs after the connect, so a switch it forces off also hides both sections. The
  // sync call below covers a switch that was already off.
  require_task("video_indexing_enabled_var", "index_video", "Video indexing");
  sync(enabled_switch->isChecked());
  video_vars_ = {"video_indexing_enabled_var", "video_indexing_attention_type_var", "video_indexing_index_candidate_var",
                 "video_indexing_skip_color_blocks_var", "video_indexing_skip_similar_neighbors_var",
                 "scene_detection_expected_frequency_var", "scene_detection_content_analysis_var"};
  return true;
}

bool IngestWindow::add_analysis_form_elements(QWidget* parent) {
  auto* v = new QVBoxLayout(parent);
  QFormLayout* speech = nullptr;
  section(parent, v, "Speech Analysis", &speech);
  v->addStretch(1);
  add_switch(speech, "Group Questions", "group_questions_var",
             json_flag(preset_or_setting("group_questions_var", "transcription_group_questions", false), false));
  // If the queue has no such task, the switch is forced off and locked.
  require_task("group_questions_var", "group_questions", "Question grouping");
  analysis_vars_ = {"group_questions_var"};
  return true;
}

// ---- values ----

Json IngestWindow::vars_of(const std::vector<std::string>& names) const {
  // Field types are tried in a fixed order, and anything else is treated as a segmented box. For
  // example, "high" checked under Expected Shot Frequency gives
  // {"scene_detection_expected_frequency_var": "high"}. Vars with no field get no key.
  Json vars = Json::object();
  for (const auto& name : names) {
    QWidget* w = field(name);
    if (auto* c = qobject_cast<QCheckBox*>(w))
      vars[name] = c->isChecked();
    else if (auto* c = qobject_cast<QComboBox*>(w))
      vars[name] = c->currentText().toStdString();
    else if (auto* e = qobject_cast<QLineEdit*>(w))
      vars[name] = e->text().toStdString();
    else if (auto* t = qobject_cast<QPlainTextEdit*>(w))
      vars[name] = t->toPlainText().toStdString();
    else if (w) {
      std::string chosen;
      for (auto* b : w->findChildren<QPushButton*>())
        if (b->isChecked()) chosen = b->text().toStdString();
      vars[name] = chosen;
    }
  }
  return vars;
}

Json IngestWindow::audio_form_vars() const { return vars_of(audio_vars_); }
Json IngestWindow::video_form_vars() const { return vars_of(video_vars_); }
Json IngestWindow::analysis_form_vars() const { return vars_of(analysis_vars_); }
// Empty before the file row is built.
std::string IngestWindow::file_path_var() const { return file_field_ ? file_field_->text().toStdString() : ""; }

// ---- validation ----

void IngestWindow::add_form_invalid(const std::string& key) {
  // Start stays disabled while any key is in the set.
  form_invalid_.insert(key);
  if (start_) start_->setEnabled(false);
}

void IngestWindow::remove_form_invalid(const std::string& key) {
  form_invalid_.erase(key);
  // Start is re-enabled only when the last invalid key is gone. With both "file_path" and
  // "time_intervals" invalid, fixing the path alone leaves Start disabled.
  if (start_) start_->setEnabled(form_invalid_.empty());
}

void IngestWindow::style_field(QWidget* w, bool invalid) {
  if (!w) return;
  w->setProperty("invalid", invalid);
  // Setting an empty style clears any other style sheet on the widget as well.
  w->setStyleSheet(invalid ? "background-color: " + ui::theme_colors().at("error") + ";" : QString());
}

void IngestWindow::validate_files_or_folders_path() {
  auto paths = ingest::files_string_to_list(file_path_var());
  bool ok = !paths.empty();
  // Every listed path must exist here, while button_start_ingest only drops the missing ones. An
  // empty list is invalid.
  for (const auto& p : paths) ok = ok && QFileInfo::exists(QString::fromStdString(p));
  style_field(file_field_, !ok);
  if (ok)
    remove_form_invalid("file_path");
  else
    add_form_invalid("file_path");
}

bool IngestWindow::validate_time_interval_var(const std::string& key) {
  auto* box = qobject_cast<QPlainTextEdit*>(field(key + "_var"));
  // A key with no interval box counts as valid.
  if (!box) return true;
  ingest::TimecodeData timecode_data;
  // Called without the ask argument, unlike button_start_ingest, which passes true.
  if (options.transcription_file_path) timecode_data = ui_->transcription_timecode_data(*options.transcription_file_path);
  bool ok = ingest::convert_text_to_time_intervals(box->toPlainText().toStdString(), timecode_data).has_value();
  style_field(box, !ok);
  if (QLabel* l = labels_[key + "_var"])
    l->setStyleSheet(ok ? QString() : "color: " + ui::theme_colors().at("error_text") + ";");
  if (ok)
    remove_form_invalid(key);
  else
    add_form_invalid(key);
  return ok;
}

bool IngestWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    QVariant key = watched->property("interval_key");
    // Only boxes carrying interval_key are validated. The event is still passed on.
    if (key.isValid()) validate_time_interval_var(key.toString().toStdString());
  }
  return QWidget::eventFilter(watched, event);
}

void IngestWindow::keyPressEvent(QKeyEvent* event) {
  // Escape cancels through the same confirmation as the Cancel button. Other keys get the default
  // handling.
  if (event->key() == Qt::Key_Escape) {
    ui_->button_cancel_ingest(window_id, queue_id);
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace vantrel
