/*
 * Builds the preferences and about windows and carries values between their widgets, the stored
 * settings and the saved configuration. The add_*_prefs builders create labelled widgets and
 * return a FormVars map from a variable name, usually the setting key plus "_var", to its widget,
 * filled from presets first and stored settings second. form_values reads such a map back into
 * JSON by widget type and the "kind" property. open_preferences_window assembles the tabs, embeds
 * an IngestWindow for the ingest defaults and keeps the merged map in prefs_vars_; Save runs
 * preferences_values and then save_preferences, which validates, renames keys and writes the
 * configuration. A static registry lets code holding a toolkit_UI find its AppItemsUI.
 */
#include "ui/app_items_ui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "core/assistant/assistant.h"
#include "core/logger.h"
#include "core/toolkit_ops/nle_host.h"
#include "core/vantrel.h"
#include "ui/ingest_window.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"
#include "ui/window.h"
#include "version.h"

namespace vantrel {

namespace {

const char* const kMakerPage = "https://vantrel.app/about";
const char* const kProjectPage = "https://vantrel.app";

// Used for assistant_system_prompt when neither the presets nor the stored settings give one.
const char* const kDefaultSystemMessage =
    "You are an assistant film editor.\n"
    "You are to provide succinct answers based strictly on the data presented in the current conversation.\n"
    "Important: if the answer is not found in the provided data or current conversation, explicitly mention "
    "within your reply that the answer is based on your own knowledge and \"not on the information provided\".";

// How a control's value is stored; set as the "kind" property of the control.
constexpr const char* kInt = "int";
constexpr const char* kFloat = "float";
constexpr const char* kText = "text";

// Maps each toolkit_UI to the AppItemsUI constructed for it. The constructor registers itself, and
// the destructor unregisters only if the entry still points at itself, so a newer object for the
// same toolkit_UI keeps its entry.
std::map<const toolkit_UI*, AppItemsUI*>& registry() {
  static std::map<const toolkit_UI*, AppItemsUI*> items;
  return items;
}

// Strings come back unquoted, other JSON as its serialised text (13 gives "13", true gives
// "true"), and null as empty text. This lets a stored value of any type fill a text entry.
std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Any non-boolean value, null included, yields the fallback.
bool flag_of(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

// Entry text as a number when it reads as one; empty text stays text.
Json number_or_text(const QString& text, bool whole) {
  // Examples: "42" gives 42. "12" read as a float gives the integer 12, since it has no point or
  // exponent. "12.0" gives 12.0 and "1e3" gives 1000.0. "abc", or a non-finite reading, stays
  // text. The 1e15 bound keeps the integer conversion exact.
  const QString t = text.trimmed();
  if (t.isEmpty()) return "";
  bool ok = false;
  if (whole) {
    const long long v = t.toLongLong(&ok);
    if (ok) return v;
  }
  const double d = t.toDouble(&ok);
  if (!ok || !std::isfinite(d)) return t.toStdString();
  if (d == std::floor(d) && std::abs(d) < 1e15 && !t.contains('.') && !t.contains('e', Qt::CaseInsensitive))
    return static_cast<long long>(d);
  return d;
}

// Reuses the parent's vertical layout when it has one, so successive sections stack in one column.
// Each section is a bold heading over a new form layout.
QFormLayout* add_section(QWidget* parent, const QString& title) {
  auto* v = qobject_cast<QVBoxLayout*>(parent->layout());
  if (!v) v = new QVBoxLayout(parent);
  auto* heading = new QLabel(title, parent);
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  heading->setContentsMargins(0, 10, 0, 0);
  v->addWidget(heading);
  auto* form = new QFormLayout();
  form->setLabelAlignment(Qt::AlignLeft);
  form->setContentsMargins(ui::layout::kFormPadX, ui::layout::kFormPadY, ui::layout::kFormPadX, ui::layout::kFormPadY);
  v->addLayout(form);
  return form;
}

// Registering under var replaces any widget already stored in vars under that name.
QCheckBox* add_switch(QFormLayout* form, FormVars& vars, const QString& label, const std::string& var, bool value) {
  auto* c = new QCheckBox(form->parentWidget());
  c->setChecked(value);
  form->addRow(ui::form_label(label, form->parentWidget()), c);
  vars[var] = c;
  return c;
}

QLineEdit* add_entry(QFormLayout* form, FormVars& vars, const QString& label, const std::string& var,
                     const std::string& value, const char* kind, int width, bool masked = false) {
  auto* e = new QLineEdit(QString::fromStdString(value), form->parentWidget());
  // A long value shows its beginning, not the end where the cursor would be.
  e->setCursorPosition(0);
  e->setFixedWidth(width);
  e->setProperty("kind", kind);
  if (kind == kInt) e->setValidator(new QRegularExpressionValidator(QRegularExpression("-?[0-9]*"), e));
  if (masked) e->setEchoMode(QLineEdit::Password);
  form->addRow(ui::form_label(label, form->parentWidget()), e);
  vars[var] = e;
  return e;
}

QComboBox* add_choice(QFormLayout* form, FormVars& vars, const QString& label, const std::string& var,
                      const std::vector<std::string>& choices, const std::string& value) {
  auto* c = new QComboBox(form->parentWidget());
  ui::fit_form_choice(c);
  for (const auto& choice : choices) c->addItem(QString::fromStdString(choice));
  // A stored value missing from the list is appended and selected, so it survives a save
  // unchanged; an empty value selects the first item. Choices {auto, float32} with the value
  // "fp16" show three items, with fp16 current.
  int at = c->findText(QString::fromStdString(value));
  if (at < 0 && !value.empty()) {
    c->addItem(QString::fromStdString(value));
    at = c->count() - 1;
  }
  c->setCurrentIndex(std::max(at, 0));
  form->addRow(ui::form_label(label, form->parentWidget()), c);
  vars[var] = c;
  return c;
}

// Entry beside a slider; the entry carries the value and its range.
QLineEdit* add_slider(QFormLayout* form, FormVars& vars, const QString& label, const std::string& var, double value,
                      double lowest, double highest, int decimals) {
  auto* row = new QWidget(form->parentWidget());
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* slider = new QSlider(Qt::Horizontal, row);
  auto* entry = new QLineEdit(row);
  entry->setFixedWidth(50);
  h->addWidget(slider, 1);
  h->addWidget(entry);
  ui::bind_sync_functions(entry, slider, lowest, highest, decimals);
  // The slider holds the value scaled by 10^decimals as an integer: a temperature of 0.7 with two
  // decimals sets it to 70. A non-finite value starts at lowest, and any value is clamped into the
  // range.
  const double unit = std::pow(10.0, decimals);
  const double clamped = std::clamp(std::isfinite(value) ? value : lowest, lowest, highest);
  slider->setValue(static_cast<int>(std::lround(clamped * unit)));
  entry->setText(decimals == 0 ? QString::number(std::lround(clamped)) : QString::number(clamped, 'f', decimals));
  // form_values reads these properties back to parse and clamp the entry text.
  entry->setProperty("kind", "slider");
  entry->setProperty("lowest", lowest);
  entry->setProperty("highest", highest);
  entry->setProperty("decimals", decimals);
  form->addRow(ui::form_label(label, form->parentWidget()), row);
  vars[var] = entry;
  return entry;
}

// Any non-number, numeric text included, yields the fallback.
double number_of(const Json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

// A label with a link that opens in the system browser.
QLabel* link_label(const QString& prefix, const QString& url, const QString& text, QWidget* parent) {
  // The prefix, address and link text are HTML-escaped before going into rich text. The link
  // colour is the theme's blue.
  auto* l = new QLabel(prefix.toHtmlEscaped() + "<a style=\"color: " + ui::theme_colors().at("blue") + ";\" href=\"" +
                           url.toHtmlEscaped() + "\">" + text.toHtmlEscaped() + "</a>",
                       parent);
  l->setTextFormat(Qt::RichText);
  l->setOpenExternalLinks(true);
  return l;
}

// Keeps the embedded ingest form's Escape (which would cancel an ingest) away.
class SwallowEscape : public QObject {
 public:
  using QObject::QObject;
  // Returning true consumes the Escape presses delivered to the watched object; all other events
  // pass on unchanged.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

// Built once, on the first call, from the available providers and their models. Later calls reuse
// the same table for the rest of the program.
const std::vector<std::pair<std::string, std::vector<std::string>>>& assistant_provider_models() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    for (const auto& provider : AssistantUtils::assistant_available_providers())
      rows.emplace_back(provider, AssistantUtils::assistant_available_models(provider));
    return rows;
  }();
  return table;
}

// A widget that is disabled, or already deleted and so read as null, gives no value, so a disabled
// control never overwrites a stored setting. Widgets of other types are ignored as well.
Json form_values(const FormVars& vars) {
  Json values = Json::object();
  for (const auto& [name, widget] : vars) {
    QWidget* w = widget.data();
    if (!w || !w->isEnabled()) continue;
    if (auto* c = qobject_cast<QCheckBox*>(w)) {
      values[name] = c->isChecked();
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      values[name] = c->currentText().toStdString();
    } else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
      values[name] = t->toPlainText().toStdString();
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      const QString kind = e->property("kind").toString();
      // For slider entries, unparsable text falls back to the slider's position, or to lowest if
      // there is no slider. The value is then rounded to its decimals and clamped: for Top P,
      // "0.756" gives 76/100 = 0.76 and "5" gives 1. Sliders with zero decimals store an integer.
      if (kind == "slider") {
        const double lowest = e->property("lowest").toDouble(), highest = e->property("highest").toDouble();
        const int decimals = e->property("decimals").toInt();
        auto* slider = e->parentWidget() ? e->parentWidget()->findChild<QSlider*>() : nullptr;
        const double unit = std::pow(10.0, decimals);
        bool ok = false;
        double v = e->text().trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(v)) v = slider ? slider->value() / unit : lowest;
        v = std::clamp(std::round(v * unit) / unit, lowest, highest);
        if (decimals == 0)
          values[name] = static_cast<long long>(std::lround(v));
        else
          values[name] = v;
      } else if (kind == kInt || kind == kFloat) {
        // Typed entries become numbers when their text reads as a number, and stay text otherwise.
        values[name] = number_or_text(e->text(), kind == kInt);
      } else {
        values[name] = e->text().toStdString();
      }
    }
  }
  return values;
}

// Throws std::invalid_argument for a null toolkit_UI. choose_folder defaults to the native folder
// dialog. The Browse buttons of the models form call it at click time, so replacing it changes how
// they pick a folder.
AppItemsUI::AppItemsUI(toolkit_UI* ui) : ui_(ui) {
  if (!ui) throw std::invalid_argument("No toolkit_UI_obj provided.");
  registry()[ui] = this;
  choose_folder = [](const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(nullptr, title, start);
  };
}

AppItemsUI::~AppItemsUI() {
  auto it = registry().find(ui_);
  if (it != registry().end() && it->second == this) registry().erase(it);
}

// Null when no AppItemsUI is registered for this toolkit_UI.
AppItemsUI* AppItemsUI::of(const toolkit_UI& ui) {
  auto it = registry().find(&ui);
  return it == registry().end() ? nullptr : it->second;
}

// Presets are keyed by form variable and win when present and not null. Otherwise the result is
// whatever get_app_setting gives for key with the fallback, or null JSON when it gives nothing.
Json AppItemsUI::setting(const Json& presets, const std::string& var, const std::string& key,
                         const std::optional<Json>& fallback) const {
  if (auto it = presets.find(var); it != presets.end() && !it->is_null()) return *it;
  auto v = ui_->app().get_app_setting(key, fallback);
  return v ? *v : Json();
}

// ---- forms ----

FormVars AppItemsUI::add_general_prefs_form_elements(QWidget* parent, const Json& presets) {
  FormVars vars;
  // Half and double the standard entry width, used for the font sizes and the API key.
  const int half = ui::layout::kFormEntryWidth / 2, wide = ui::layout::kFormEntryWidth * 2;
  QFormLayout* general = add_section(parent, "General Preferences");
  add_entry(general, vars, "Console Font Size", "console_font_size_var",
            text_of(setting(presets, "console_font_size_var", "console_font_size", Json(13))), kInt, half);
  add_entry(general, vars, "Transcript Font Size", "transcript_font_size_var",
            text_of(setting(presets, "transcript_font_size_var", "transcript_font_size", Json(15))), kInt, half);
  add_switch(general, vars, "Show Welcome Window", "show_welcome_var",
             flag_of(setting(presets, "show_welcome_var", "show_welcome", Json(true)), true));
  add_switch(general, vars, "Transcripts Always on Top", "transcripts_always_on_top_var",
             flag_of(setting(presets, "transcripts_always_on_top_var", "transcripts_always_on_top", Json(false)), false));
  QFormLayout* api = add_section(parent, "Vantrel API");
  // Masked entry with no fallback, so with nothing stored it shows an empty field.
  add_entry(api, vars, "Vantrel API Key", "qorn_api_key_var",
            text_of(setting(presets, "qorn_api_key_var", "qorn_api_key", std::nullopt)), kText, wide, true);
  return vars;
}

FormVars AppItemsUI::add_other_ingest_prefs(QWidget* parent, const Json& presets) {
  FormVars vars;
  QFormLayout* other = add_section(parent, "Other");
  add_switch(other, vars, "Skip Ingest Window", "ingest_skip_settings_var",
             flag_of(setting(presets, "ingest_skip_settings_var", "ingest_skip_settings", Json(false)), false));
  // Built by hand to place a caption after the entry. It accepts digits only and is of kind text,
  // so the limit is saved as text: 30 is saved as "30".
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* limit = new QLineEdit(
      QString::fromStdString(text_of(setting(presets, "ingest_file_limit_var", "ingest_file_limit", Json(30)))), row);
  limit->setFixedWidth(ui::layout::kFormEntryWidth / 2);
  limit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), limit));
  limit->setProperty("kind", kText);
  h->addWidget(limit);
  h->addWidget(new QLabel("files per ingest", row));
  h->addStretch(1);
  other->addRow(ui::form_label("Ingest Maximum", parent), row);
  vars["ingest_file_limit_var"] = limit;
  return vars;
}

FormVars AppItemsUI::add_integrations_prefs(QWidget* parent, const Json& presets) {
  FormVars vars;
  const int wide = ui::layout::kFormEntryWidth * 2;
  QFormLayout* resolve = add_section(parent, "DaVinci Resolve Studio");
  // The connection as it is now: off by default, and off for this run after --noresolve.
  const bool noresolve = ui_->app().cli_args && ui_->app().cli_args->noresolve;
  const bool stored = ui_->app().get_app_setting("disable_resolve_api").has_value();
  // The switch is on when --noresolve was given or when the preset or stored setting is true; true
  // is also the default.
  const bool disabled = noresolve || flag_of(setting(presets, "disable_resolve_api_var", "disable_resolve_api", Json(true)), true);
  add_switch(resolve, vars, "Disable Resolve API", "disable_resolve_api_var", disabled);
  // When the shown state comes from --noresolve or from the default rather than a stored setting,
  // it is recorded in prefs_unbacked_, and save_preferences drops it if it is still unchanged.
  // With nothing stored, saving without touching the switch stores nothing for it.
  if (noresolve || !stored) prefs_unbacked_["disable_resolve_api_var"] = disabled;
  add_switch(resolve, vars, "Open Transcripts on Timeline", "open_transcripts_on_timeline_change_var",
             flag_of(setting(presets, "open_transcripts_on_timeline_change_var", "open_transcripts_on_timeline_change",
                             Json(true)),
                     true));
  add_switch(resolve, vars, "Close Transcripts on Timeline", "close_transcripts_on_timeline_change_var",
             flag_of(setting(presets, "close_transcripts_on_timeline_change_var", "close_transcripts_on_timeline_change",
                             Json(true)),
                     true));
  std::vector<std::string> colors;
  // The marker colour choices are the first members of the resolve_marker_colors pairs, in their
  // order.
  for (const auto& c : resolve_marker_colors()) colors.push_back(c.first);
  add_choice(resolve, vars, "Default Marker Color", "default_marker_color_var", colors,
             text_of(setting(presets, "default_marker_color_var", "default_marker_color", Json("Blue"))));
  add_entry(resolve, vars, "Transcription Render Preset", "transcription_render_preset_var",
            text_of(setting(presets, "transcription_render_preset_var", "transcription_render_preset",
                            Json("transcription_WAV"))),
            kText, wide);
  add_entry(resolve, vars, "Ingest Render Preset", "ingest_render_preset_var",
            text_of(setting(presets, "ingest_render_preset_var", "ingest_render_preset", Json("ingest_MP4"))), kText,
            wide);
  return vars;
}

FormVars AppItemsUI::add_models_prefs(QWidget* parent, const Json& presets) {
  FormVars vars;
  auto* v = qobject_cast<QVBoxLayout*>(parent->layout());
  if (!v) v = new QVBoxLayout(parent);
  auto* about = new QLabel(
      "Each model is either a name, downloaded once from the model hub and kept in the models folder, or a local "
      "folder in the same layout, given as a path (absolute, or starting with ./). Whisper models are chosen in the "
      "Ingest tab.",
      parent);
  about->setWordWrap(true);
  v->addWidget(about);
  QFormLayout* models = add_section(parent, "Models");
  struct Field {
    const char* label;
    const char* key;
    const char* fallback;  // shown when nothing is stored
  };
  const Field fields[] = {
      {"Semantic Search", "s_semantic_search_model_name", "msmarco-distilbert-base-v4"},
      {"Text Classification", "text_classifier_model", "facebook/bart-large-mnli"},
      {"Speaker Embedding", "speaker_detection_model", "speechbrain/spkrec-ecapa-voxceleb"},
      {"Video Search (CLIP)", "video_indexing_clip_model", "RN50x4"},
      {"Shot Detection Features", "shot_detection_image_model", "timm/resnet18.tv_in1k"},
  };
  // Each field stores under its key plus "_var". An empty entry shows the hub name only as
  // placeholder text, so saving it stores empty text, not the placeholder.
  for (const Field& f : fields) {
    const std::string var = std::string(f.key) + "_var";
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* entry = new QLineEdit(QString::fromStdString(text_of(setting(presets, var, f.key, std::nullopt))), row);
    entry->setPlaceholderText(f.fallback);
    entry->setCursorPosition(0);
    entry->setMinimumWidth(ui::layout::kFormEntryWidth);
    entry->setProperty("kind", kText);
    entry->setToolTip(QString("A hub name such as %1, or a local model folder").arg(f.fallback));
    auto* browse = new QPushButton("Browse...", row);
    browse->setObjectName(QString::fromStdString(var) + "_browse");
    // Connected with the entry as context, so the connection ends when the entry is destroyed. The
    // dialog starts from the entry's current text, and a cancelled dialog leaves the entry
    // unchanged.
    QObject::connect(browse, &QPushButton::clicked, entry, [this, entry, label = QString(f.label)] {
      const QString folder = choose_folder("Choose the " + label + " model folder", entry->text());
      if (!folder.isEmpty()) entry->setText(folder);
    });
    h->addWidget(entry, 1);
    h->addWidget(browse);
    models->addRow(ui::form_label(f.label, parent), row);
    vars[var] = entry;
  }
  // A stored precision other than auto, float32 or bfloat16 stays selectable, because add_choice
  // appends it.
  auto* precision = add_choice(models, vars, "Compute Precision", "compute_precision_var", {"auto", "float32", "bfloat16"},
                               text_of(setting(presets, "compute_precision_var", "compute_precision", Json("auto"))));
  precision->setToolTip(
      "For every model task (transcription, speaker detection, question grouping, search and video indexing): "
      "auto takes bfloat16 where the processor has it natively; float32 gives the reference results. An ingest "
      "may choose its own for its transcription.");
  return vars;
}

FormVars AppItemsUI::add_search_prefs(QWidget* parent, const Json& presets) {
  FormVars vars;
  QFormLayout* models = add_section(parent, "Search");
  add_switch(models, vars, "Pre-indexing Text Analysis", "search_preindexing_textanalysis_var",
             flag_of(setting(presets, "search_preindexing_textanalysis_var", "search_preindexing_textanalysis",
                             Json(false)),
                     false));
  add_switch(models, vars, "Clear Before Results", "search_clear_before_results_var",
             flag_of(setting(presets, "search_clear_before_results_var", "search_clear_before_results", Json(true)),
                     true));
  return vars;
}

FormVars AppItemsUI::add_assistant_prefs(QWidget* parent, bool skip_general, const Json& presets) {
  FormVars vars;
  QFormLayout* general = add_section(parent, "Assistant Settings");
  const auto& table = assistant_provider_models();
  std::vector<std::string> providers;
  for (const auto& p : table) providers.push_back(p.first);
  // A provider missing from the table gets the first provider's models, so the table needs at
  // least one row.
  auto models_of = [&table](const std::string& provider) {
    for (const auto& p : table)
      if (p.first == provider) return p.second;
    return table.front().second;
  };
  const std::string provider =
      text_of(setting(presets, "assistant_provider_var", "assistant_provider", Json("OpenAI")));
  auto* provider_choice = add_choice(general, vars, "Assistant Provider", "assistant_provider_var", providers, provider);
  auto* model_choice =
      add_choice(general, vars, "Assistant Model", "assistant_model_var", models_of(provider),
                 text_of(setting(presets, "assistant_model_var", "assistant_model", Json("gpt-3.5-turbo-1106"))));
  // Changing the provider refills the model list and selects its first model. The lambda holds its
  // own copy of models_of, which refers to the static table.
  QObject::connect(provider_choice, &QComboBox::currentTextChanged, model_choice,
                   [model_choice, models_of](const QString& chosen) {
                     model_choice->clear();
                     for (const auto& m : models_of(chosen.toStdString())) model_choice->addItem(QString::fromStdString(m));
                     model_choice->setCurrentIndex(0);
                   });

  // With skip_general set, the API key and base address sections are left out.
  if (!skip_general) {
    QFormLayout* openai = add_section(parent, "OpenAI Settings");
    add_entry(openai, vars, "OpenAI API Key", "openai_api_key_var",
              text_of(setting(presets, "openai_api_key_var", "openai_api_key", std::nullopt)), kText,
              ui::layout::kFormEntryWidth * 2, true);
    // Any OpenAI-compatible server, a local one included.
    add_entry(openai, vars, "API Base Address", "openai_base_url_var",
              text_of(setting(presets, "openai_base_url_var", "openai_base_url", Json("https://api.openai.com/v1"))),
              kText, ui::layout::kFormEntryWidth * 2, false);
  }

  QFormLayout* advanced = add_section(parent, "Advanced");
  // A plain-text box registered directly in vars; form_values reads its whole text.
  auto* prompt = new QPlainTextEdit(
      QString::fromStdString(text_of(setting(presets, "assistant_system_prompt_var", "assistant_system_prompt",
                                             Json(kDefaultSystemMessage)))),
      parent);
  prompt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  prompt->setFixedHeight(ui::layout::kFormTextBoxHeight);
  advanced->addRow(ui::form_label("System Prompt", parent), prompt);
  vars["assistant_system_prompt_var"] = prompt;
  struct Slider {
    const char* label;
    const char* key;
    double fallback, lowest, highest;
    int decimals;
  };
  // Each slider's variable is its key plus "_var". The ranges are 0–2 for temperature, 1–4095 for
  // maximum length, 0–1 for Top P and 0–2 for both penalties.
  for (const Slider& s : {Slider{"Temperature", "assistant_temperature", 1, 0, 2, 2},
                          Slider{"Maximum Length", "assistant_max_length", 512, 1, 4095, 0},
                          Slider{"Top P", "assistant_top_p", 1, 0, 1, 2},
                          Slider{"Frequency Penalty", "assistant_frequency_penalty", 0.0, 0, 2, 2},
                          Slider{"Presence Penalty", "assistant_presence_penalty", 0.0, 0, 2, 2}}) {
    const std::string var = std::string(s.key) + "_var";
    // Zero-decimal sliders pass their fallback to setting as an integer; number_of reads either
    // form as a double.
    const Json fallback = s.decimals == 0 ? Json(static_cast<int>(s.fallback)) : Json(s.fallback);
    add_slider(advanced, vars, s.label, var, number_of(setting(presets, var, s.key, fallback), s.fallback), s.lowest,
               s.highest, s.decimals);
  }
  return vars;
}

// ---- preferences window ----

std::optional<std::string> AppItemsUI::open_preferences_window() {
  // create_or_open_window gives the window id. Without an id, or without the window's widget,
  // nothing is built and nullopt is returned.
  auto opened = ui_->create_or_open_window({.window_id = "preferences",
                                            .title = "Preferences",
                                            .resizable = std::pair<bool, bool>{false, true},
                                            .type = "preferences"});
  if (!opened) return std::nullopt;
  ui::VWindow* w = ui_->get_window_by_id(*opened);
  if (!w) return std::nullopt;
  // Both are reset each time the window opens, so values from an earlier preferences window are
  // never saved from this one.
  prefs_vars_.clear();
  prefs_unbacked_ = Json::object();

  auto* layout = new QVBoxLayout(w);
  auto* tabs = new QTabWidget(w);
  layout->addWidget(tabs, 1);
  // Each tab is a scroll area around an inner widget with a vertical layout, which the form
  // builders then extend.
  auto scrolled = [tabs](const QString& name) {
    QScrollArea* scroll = ui::form_scroll_area(tabs);
    auto* inner = new QWidget(scroll);
    new QVBoxLayout(inner);
    scroll->setWidget(inner);
    tabs->addTab(scroll, name);
    return inner;
  };
  // A trailing stretch keeps the forms at the top of a tall tab.
  auto finish = [](QWidget* tab) { static_cast<QVBoxLayout*>(tab->layout())->addStretch(1); };
  // insert keeps the first widget for a name that is already present, so earlier tabs win on
  // duplicate names.
  auto merge = [this](const FormVars& vars) { prefs_vars_.insert(vars.begin(), vars.end()); };

  QWidget* general = scrolled("General");
  merge(add_general_prefs_form_elements(general));
  finish(general);
  QWidget* integrations = scrolled("Integrations");
  merge(add_integrations_prefs(integrations));
  finish(integrations);

  // The ingest window's own forms hold the ingest defaults; only the parts
  // that belong to one ingest (files, intervals, start) are left out.
  QWidget* ingest = scrolled("Ingest");
  // Built as a child of the tab with empty ingest options and marked embedded before build runs. A
  // failed build logs an error, destroys the whole preferences window and returns nullopt.
  auto* ingest_form = new IngestWindow(ui_, *opened, std::nullopt, IngestOptions{}, ingest);
  ingest_form->set_embedded(true);
  ingest->layout()->addWidget(ingest_form);
  if (!ingest_form->build()) {
    QLOG_ERROR("Something went wrong with the ingest preferences");
    ui_->destroy_window_(*opened);
    return std::nullopt;
  }
  // The filter is parented to the ingest form and is deleted with it.
  ingest_form->installEventFilter(new SwallowEscape(ingest_form));
  // The file field's parent widget is hidden, not just the field itself.
  if (QWidget* files = ingest_form->file_field() ? ingest_form->file_field()->parentWidget() : nullptr) files->hide();
  ingest_form->start_button()->hide();
  ingest_form->cancel_button()->hide();
  // The interval rows are hidden in whichever of the ingest form's form layouts holds them;
  // preferences_values also skips these names.
  for (const char* var : {"time_intervals_var", "excluded_time_intervals_var"}) {
    if (QWidget* box = ingest_form->field(var)) {
      for (auto* form : ingest_form->findChildren<QFormLayout*>())
        if (form->indexOf(box) >= 0) form->setRowVisible(box, false);
    }
  }
  // Checked before use, so preferences_values adds the ingest values only while the embedded form
  // exists.
  prefs_ingest_ = ingest_form;
  {
    QFormLayout* punctuation = add_section(ingest, "Custom Punctuation");
    // The stored marks, or . ! ? … by default, are shown separated by spaces, and a non-array
    // value is shown as a single item. save_preferences splits the text at spaces again.
    Json marks = ui_->app().get_app_setting("transcription_custom_punctuation_marks",
                                            Json::array({".", "!", "?", "\u2026"}))
                     .value_or(Json::array());
    QStringList shown;
    if (marks.is_array())
      for (const auto& m : marks) shown << QString::fromStdString(text_of(m));
    else
      shown << QString::fromStdString(text_of(marks));
    auto* entry = new QLineEdit(shown.join(' '), ingest);
    entry->setFixedWidth(ui::layout::kFormEntryWidth * 2);
    entry->setProperty("kind", kText);
    punctuation->addRow(ui::form_label("Custom punctuation marks", ingest), entry);
    prefs_vars_["transcription_custom_punctuation_marks_var"] = entry;
  }
  merge(add_other_ingest_prefs(ingest));
  finish(ingest);

  QWidget* search = scrolled("Search");
  merge(add_search_prefs(search));
  finish(search);
  QWidget* models = scrolled("Models");
  merge(add_models_prefs(models));
  finish(models);
  QWidget* assistant = scrolled("Assistant");
  merge(add_assistant_prefs(assistant));
  finish(assistant);
  tabs->setCurrentIndex(0);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* save = new QPushButton("Save", w);
  auto* cancel = new QPushButton("Cancel", w);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  const std::string id = *opened;
  // Save closes the window only when saving succeeds, so a refused value leaves the form open for
  // correction. Cancel closes it without saving.
  QObject::connect(save, &QPushButton::clicked, w, [this, id] {
    if (save_preferences(preferences_values())) ui_->destroy_window_(id);
  });
  QObject::connect(cancel, &QPushButton::clicked, w, [this, id] { ui_->destroy_window_(id); });

  // When there is no primary screen, a height of 700 px is assumed.
  const int screen_height =
      QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry().height() : 700;
  w->setMinimumSize(500, std::min(700, screen_height));
  w->setMaximumWidth(600);
  // Opens at the widest allowed: the nested ingest forms need it.
  w->resize(600, std::min(700, screen_height));
  ui_->focus_window(id);
  return id;
}

// Null before the preferences window is built, or once its embedded ingest form has been deleted.
IngestWindow* AppItemsUI::preferences_ingest_form() const { return prefs_ingest_.data(); }

// The ingest form's audio, video and analysis values are added over those of the other tabs, so a
// shared name takes the ingest value. Interval fields and disabled fields are skipped, so their
// stored values stay.
Json AppItemsUI::preferences_values() const {
  Json values = form_values(prefs_vars_);
  if (!prefs_ingest_) return values;
  IngestWindow* ingest = prefs_ingest_.data();
  for (const Json& part : {ingest->audio_form_vars(), ingest->video_form_vars(), ingest->analysis_form_vars()}) {
    for (const auto& [var, value] : part.items()) {
      if (var == "time_intervals_var" || var == "excluded_time_intervals_var") continue;
      // Switches for work this build cannot do are shown off and disabled: what is stored stays.
      if (QWidget* w = ingest->field(var); w && !w->isEnabled()) continue;
      values[var] = value;
    }
  }
  // These ingest fields arrive as text and become numbers where they read as numbers: "0.6" gives
  // 0.6, "3" as a whole number gives 3, and text that does not parse stays text.
  for (const auto& [var, whole] : std::vector<std::pair<std::string, bool>>{
           {"transcription_speaker_detection_threshold_var", false},
           {"max_per_line_var", true},
           {"prevent_gaps_shorter_than_var", false},
           {"scene_detection_content_analysis_var", true}}) {
    if (values.contains(var) && values[var].is_string())
      values[var] = number_or_text(QString::fromStdString(values[var].get<std::string>()), whole);
  }
  return values;
}

// Works on a copy of the values. Any refusal shows an error and returns false before anything is
// written.
bool AppItemsUI::save_preferences(const Json& input_variables) {
  Json vars = input_variables.is_object() ? input_variables : Json::object();
  auto refuse = [this](const QString& text) { ui_->show_message("error", "Error", text); };

  const std::string detection_var = "transcription_speaker_detection_var";
  const std::string threshold_var = "transcription_speaker_detection_threshold_var";
  // With detection off, the threshold is dropped so the stored one stays. With detection on, the
  // threshold must be a number in (0, 1]: 0, 1.5 or non-numeric text is refused, and 1 is
  // accepted.
  if (vars.contains(detection_var) && vars[detection_var] == Json(false)) {
    vars.erase(threshold_var);
  } else if (vars.contains(detection_var) && vars[detection_var] == Json(true)) {
    const Json t = vars.value(threshold_var, Json());
    if (!t.is_number() || !(t.get<double>() > 0) || t.get<double>() > 1) {
      refuse("Speaker detection threshold must be greater than 0, but maximum 1.");
      return false;
    }
  }

  // Unchanged values the form only showed are not the user's choice.
  for (const auto& [var, shown] : prefs_unbacked_.items())
    if (vars.contains(var) && vars[var] == shown) vars.erase(var);

  Json settings = Json::object();
  const std::string marks_var = "transcription_custom_punctuation_marks_var";
  // The marks text is split at spaces, and each piece must be one character counted in code
  // points. "?!" is refused, while a single character outside the Basic Multilingual Plane passes.
  if (vars.contains(marks_var)) {
    Json marks = Json::array();
    const QString text = QString::fromStdString(text_of(vars[marks_var]));
    for (const QString& piece : text.split(' ', Qt::SkipEmptyParts)) {
      if (piece.toUcs4().size() != 1) {
        refuse(QString("Invalid punctuation mark: %1\nPlease use only single characters divided by an empty space.")
                   .arg(piece));
        return false;
      }
      marks.push_back(piece.toStdString());
    }
    settings["transcription_custom_punctuation_marks"] = marks;
    vars.erase(marks_var);
  }

  // The unit decides which key receives the per-line maximum: "words" stores it as
  // transcription_max_words_per_segment, and any other unit as
  // transcription_max_chars_per_segment. max_per_line_var is removed in every case, so it is never
  // stored under its own name.
  if (vars.contains("max_per_line_unit_var")) {
    const std::string unit = vars["max_per_line_unit_var"] == Json("words") ? "words" : "characters";
    settings["transcription_max_per_line_unit"] = unit;
    if (vars.contains("max_per_line_var"))
      settings[unit == "words" ? "transcription_max_words_per_segment" : "transcription_max_chars_per_segment"] =
          vars["max_per_line_var"];
    vars.erase("max_per_line_unit_var");
  }
  vars.erase("max_per_line_var");

  // The shown choice is stored as a short code: "the first frame" becomes first, and anything else
  // becomes sharp.
  if (vars.contains("video_indexing_index_candidate_var"))
    vars["video_indexing_index_candidate_var"] =
        vars["video_indexing_index_candidate_var"] == Json("the first frame") ? "first" : "sharp";

  // Form variables whose setting key is not simply their name without "_var".
  static const std::map<std::string, std::string> renamed = {
      {"source_language_var", "transcription_default_language"},
      {"model_name_var", "whisper_model_name"},
      {"device_var", "whisper_device"},
      {"pre_detect_speech_var", "transcription_pre_detect_speech"},
      {"word_timestamps_var", "transcription_word_timestamps"},
      {"initial_prompt_var", "transcription_initial_prompt"},
      {"split_on_punctuation_var", "transcription_split_on_punctuation_marks"},
      {"prevent_gaps_shorter_than_var", "transcription_prevent_short_gaps"},
      {"group_questions_var", "transcription_group_questions"},
      {"video_indexing_index_candidate_var", "video_indexing_index_candidate"},
  };
  // Other names lose a trailing "_var", so console_font_size_var is stored as console_font_size. A
  // name without the suffix is kept as it is.
  for (const auto& [var, value] : vars.items()) {
    if (auto it = renamed.find(var); it != renamed.end()) {
      settings[it->second] = value;
    } else {
      const std::string suffix = "_var";
      const bool has_suffix = var.size() > suffix.size() && var.compare(var.size() - suffix.size(), suffix.size(), suffix) == 0;
      settings[has_suffix ? var.substr(0, var.size() - suffix.size()) : var] = value;
    }
  }

  Vantrel& app = ui_->app();
  // Every value is set before a single save. A failed save reports an error and returns false,
  // which keeps the window open.
  for (const auto& [key, value] : settings.items()) app.set_config_value(key, value);
  if (!app.save_config()) {
    QLOG_ERROR("Preferences could not be saved");
    ui_->show_message("error", "Error", "Preferences could not be saved.\nCheck log for details.");
    return false;
  }
  QLOG_INFO("Preferences saved, need restart for full effect");
  ui_->show_message("info", "Preferences Saved",
                    "Preferences saved successfully.\n\nPlease restart Vantrel for the new settings to take full effect.");
  return true;
}

// ---- about window ----

std::optional<std::string> AppItemsUI::open_about_window() {
  auto opened = ui_->create_or_open_window({.window_id = "about", .title = "About Vantrel", .resizable = false,
                                            .type = "about"});
  if (!opened) return std::nullopt;
  ui::VWindow* w = ui_->get_window_by_id(*opened);
  if (!w) return std::nullopt;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(20, 20, 20, 20);
  auto* heading = new QLabel(QString("Vantrel version %1").arg(kVersion), w);
  QFont f = heading->font();
  f.setBold(true);
  // The heading grows by a factor of 1.4, whether its font is sized in points or in pixels.
  if (f.pointSizeF() > 0)
    f.setPointSizeF(f.pointSizeF() * 1.4);
  else if (f.pixelSize() > 0)
    f.setPixelSize(f.pixelSize() * 7 / 5);
  heading->setFont(f);
  heading->setObjectName("about_heading");
  v->addWidget(heading);
  v->addWidget(link_label("Made by ", kMakerPage, "the Vantrel team", w));
  v->addWidget(link_label("Project page: ", kProjectPage, kProjectPage, w));
  v->addWidget(new QLabel("For third party software and license information\nsee the project page.", w));
  // Children added to a shown window count for its size only once shown;
  // the registry then fixes the size from this one.
  for (auto* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->show();
  w->resize(w->sizeHint());
  ui_->focus_window(*opened);
  return opened;
}

}  // namespace vantrel
