/*
 * Builds the welcome window's contents: a heading, what the program does, where models come from,
 * the first step, and a footer with a show-again checkbox and Close. The models section has a
 * button into Preferences, and the first-step section has a button that starts ingest. The window
 * itself comes from the ui registry under one fixed id, and its widgets are laid out in one
 * vertical layout. open_welcome_window_at_start checks the show_welcome setting before opening it.
 * A button whose target is not available is disabled and given a tooltip rather than hidden.
 */
#include "ui/welcome_window.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/vantrel.h"
#include "ui/app_items_ui.h"
#include "ui/toolkit_ui.h"
#include "ui/window.h"

namespace vantrel {

namespace {

// Wide enough for a paragraph to read as one, narrow enough for a laptop.
constexpr int kTextWidth = 520;

// Word wrap with a fixed width makes a long text grow downward instead of widening the window. The
// text stays selectable, for example to copy the models folder path.
QLabel* paragraph(const QString& text, QWidget* parent, const QFont* font = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setFixedWidth(kTextWidth);
  if (font) label->setFont(*font);
  return label;
}

// A missing or non-boolean setting counts as on, so the window shows unless the user has turned it
// off.
bool welcome_setting(toolkit_UI& ui) {
  auto v = ui.app().get_app_setting("show_welcome", Json(true));
  return !v || !v->is_boolean() || v->get<bool>();
}

}  // namespace

std::optional<std::string> open_welcome_window(toolkit_UI& ui) {
  auto opened = ui.create_or_open_window(
      {.window_id = kWelcomeWindowId, .title = "Welcome to Vantrel", .resizable = false, .type = "welcome"});
  // Without an id there is no window to fill, so nothing is built.
  if (!opened) return std::nullopt;
  // A window missing from the registry also yields nullopt, even though an id was returned.
  ui::VWindow* w = ui.get_window_by_id(*opened);
  if (!w) return std::nullopt;
  const ui::Fonts& fonts = ui.fonts();

  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(8);
  v->addWidget(paragraph("Welcome to Vantrel", w, &fonts.heading1));
  v->addWidget(paragraph(
      "Vantrel transcribes the speech in your audio and video files on this computer and keeps each transcript as an "
      "editable file beside its clip. You can search your transcripts by meaning, find speakers and questions, "
      "index video frames, ask the assistant about chosen lines, and build stories from transcript lines that "
      "export as text, EDL or FCP7 XML. With DaVinci Resolve open, transcripts follow the timeline's playhead.",
      w));

  v->addSpacing(6);
  v->addWidget(paragraph("Models", w, &fonts.heading3));
  // The folder shown is user_data_path/models, put into the text at %1.
  const QString models_dir = QString::fromStdString((ui.app().user_data_path / "models").string());
  v->addWidget(paragraph(
      QString("Transcription, search and the other tools run on models. A model given by name (the Whisper model "
              "\"medium\", for example) is downloaded from the model hub the first time it is needed, so the first "
              "transcription needs a network connection and takes longer, and is kept in:\n%1\n\n"
              "To work offline, give a model's local folder instead: a full path, or one starting with ./. "
              "Preferences › Models holds the model of each tool.")
          .arg(models_dir),
      w));
  auto* prefs = new QPushButton("Open Preferences", w);
  prefs->setObjectName("welcome_preferences");
  // Availability is checked when the window is built. The click re-checks, because the items UI
  // could be gone by then.
  if (AppItemsUI::of(ui)) {
    QObject::connect(prefs, &QPushButton::clicked, w, [&ui] {
      auto* items = AppItemsUI::of(ui);
      if (!items) return;
      items->open_preferences_window();
      // Straight to the models, which is what this window talks about.
      ui::VWindow* window = ui.get_window_by_id("preferences");
      // The tab is matched by its text "Models". If nothing matches, Preferences stays on whatever
      // tab it opened with.
      if (auto* tabs = window ? window->findChild<QTabWidget*>() : nullptr)
        for (int i = 0; i < tabs->count(); ++i)
          if (tabs->tabText(i) == "Models") tabs->setCurrentIndex(i);
    });
  } else {
    prefs->setEnabled(false);
    prefs->setToolTip(toolkit_UI::kNotAvailable);
  }
  v->addWidget(prefs, 0, Qt::AlignLeft);

  v->addSpacing(6);
  v->addWidget(paragraph("First step", w, &fonts.heading3));
  v->addWidget(paragraph(
      "Press Ingest in the main window (or File › Ingest files...), choose an audio or video file and press Start. "
      "The transcription runs in the Queue window; when its row says done, click it to open the transcript.",
      w));
  auto* ingest = new QPushButton("Ingest a File", w);
  ingest->setObjectName("welcome_ingest");
  // The button works only if the main window registered an "Ingest" action. The click looks the
  // action up again instead of keeping an iterator.
  if (ui.extra_main_actions.count("Ingest")) {
    QObject::connect(ingest, &QPushButton::clicked, w, [&ui] {
      // The file dialog opens over the main window; this one has done its job.
      ui.destroy_window_(kWelcomeWindowId);
      if (auto it = ui.extra_main_actions.find("Ingest"); it != ui.extra_main_actions.end()) it->second();
    });
  } else {
    ingest->setEnabled(false);
    ingest->setToolTip(toolkit_UI::kNotAvailable);
  }
  v->addWidget(ingest, 0, Qt::AlignLeft);

  v->addSpacing(10);
  auto* footer = new QHBoxLayout();
  auto* dont_show = new QCheckBox("Don't show again", w);
  // The checkbox shows the inverse of the setting, and toggling it saves the inverse back.
  dont_show->setChecked(!welcome_setting(ui));
  QObject::connect(dont_show, &QCheckBox::toggled, w, [&ui, dont_show](bool checked) {
    // If saving fails, the checkbox stays as toggled, and the error box is parented to the
    // checkbox's window.
    if (ui.app().save_config("show_welcome", Json(!checked))) return;
    ui.notify_via_messagebox("error", "The setting could not be saved.\nCheck log for details.",
                             std::string("Could not save the welcome window setting"), "Error", dont_show->window());
  });
  footer->addWidget(dont_show);
  footer->addStretch(1);
  auto* close = new QPushButton("Close", w);
  QObject::connect(close, &QPushButton::clicked, w, [&ui] { ui.destroy_window_(kWelcomeWindowId); });
  footer->addWidget(close);
  v->addLayout(footer);

  // Children added to a shown window count for its size only once shown.
  for (auto* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->show();
  v->activate();
  // activate() lays the children out first, so sizeHint counts them. Since the window was created
  // non-resizable, this sets its final size.
  w->resize(w->sizeHint());
  ui.focus_window(*opened);
  return opened;
}

bool open_welcome_window_at_start(toolkit_UI& ui) {
  // Returns false both when the setting is off and when the window failed to open.
  if (!welcome_setting(ui)) return false;
  return open_welcome_window(ui).has_value();
}

}  // namespace vantrel
