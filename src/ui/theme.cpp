/*
 * Supplies the dark look that the windows share: a fixed table of named colours, fonts sized from
 * the settings and a scale factor, one application-wide style sheet, and helpers that fit form
 * labels, choice boxes and scroll areas to a common label column. make_fonts asks the font
 * database for the installed families each time it runs, so the fixed family and the script
 * fallbacks reflect the fonts present at that call. dark_style_sheet fills its placeholders from
 * the colour table, so changing a colour there also changes the style sheet.
 */
#include "ui/theme.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

#include "core/logger.h"

namespace vantrel::ui {

// Returns one table built on first use and kept for the program's life, so the returned reference
// stays valid and no call rebuilds it.
const std::map<std::string, QString>& theme_colors() {
  static const std::map<std::string, QString> colors = {
      {"black", "#1F1F1F"},       {"supernormal", "#C2C2C2"}, {"white", "#ffffff"},
      {"highlight", "#ffffff"},   {"normal", "#929292"},      {"superblack", "#000000"},
      {"dark", "#282828"},        {"darker", "#242424"},      {"blue", "#1E90FF"},
      {"red", "#800020"},         {"error", "#800020"},       {"error_text", "#800020"},
      {"bright_red", "#FF160C"},  {"resolve_red", "#E64B3D"}, {"meta_text", "#5D5D5D"},
      // The segmented-button text and the button hover colours of the dark widget theme.
      {"selected_blue_text", "#DCE4EE"}, {"selected_blue_bg", "#144870"},
  };
  return colors;
}

// An unknown name gives the "normal" grey instead of an invalid colour, so a misspelt name in a
// caller still shows readable text.
QColor theme_color(const std::string& name) {
  auto it = theme_colors().find(name);
  return QColor(it != theme_colors().end() ? it->second : theme_colors().at("normal"));
}

double screen_scale_factor() { return 1.0; }

// Truncates toward zero instead of rounding: 13 × 1.2 = 15.6 gives 15.
int scaled(double size, double factor) { return static_cast<int>(size * factor); }

// The names are tried in order and matched without regard to case. The name returned is the one
// written here, not the installed family's own spelling.
QString fixed_font_family() {
  const QStringList families = QFontDatabase::families();
  for (const char* name : {"Courier", "Courier New"})
    if (families.contains(name, Qt::CaseInsensitive)) return name;
  QLOG_DEBUG("No Courier font found. Using the default fixed font.");
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

QStringList fallback_families() {
  // Families of the font packages setup installs, for the scripts Whisper
  // writes that the first family lacks; only those installed are listed.
  static const char* const candidates[] = {
      "Noto Sans Mono",       "DejaVu Sans Mono",     "DejaVu Sans",          "Noto Sans",
      "Noto Sans CJK SC",     "Noto Sans CJK TC",     "Noto Sans CJK JP",     "Noto Sans CJK KR",
      "WenQuanYi Micro Hei",  "Noto Sans Arabic",     "Noto Naskh Arabic",    "Noto Sans Hebrew",
      "Noto Sans Devanagari", "Noto Sans Bengali",    "Noto Sans Gurmukhi",   "Noto Sans Gujarati",
      "Noto Sans Tamil",      "Noto Sans Telugu",     "Noto Sans Kannada",    "Noto Sans Malayalam",
      "Noto Sans Sinhala",    "Noto Sans Thai",       "Noto Sans Lao",        "Noto Sans Khmer",
      "Noto Sans Myanmar",    "Noto Sans Georgian",   "Noto Sans Armenian",   "Noto Sans Ethiopic",
      "Noto Serif Tibetan",   "Noto Sans Javanese",   "Noto Sans Mongolian",  "Noto Sans Tifinagh",
  };
  // The result keeps the candidates' order, which is the order the lambda in make_fonts appends
  // them after the chosen family.
  const QStringList installed = QFontDatabase::families();
  QStringList out;
  for (const char* name : candidates)
    if (installed.contains(name, Qt::CaseInsensitive)) out << name;
  return out;
}

Fonts make_fonts(int transcript_font_size, int console_font_size, double factor) {
  Fonts f;
  f.fixed_family = fixed_font_family();
  QString family = QGuiApplication::font().family();
  // The factor is applied twice, before and after kFontScale. With factor 1: scaled(13) = 13, 13 ×
  // 1.2 = 15.6, which scales to 15 px.
  int default_size = scaled(scaled(kThemeFontSize, factor) * kFontScale, factor);
  const QStringList fallbacks = fallback_families();
  // Each font lists the requested family first, then every installed fallback except one equal to
  // it. A pixel size below 1 is raised to 1 so setPixelSize always gets a positive value.
  auto sized = [&fallbacks](const QString& fam, int px, bool bold = false) {
    QFont font(fam);
    QStringList families{fam};
    for (const auto& f : fallbacks)
      if (f.compare(fam, Qt::CaseInsensitive) != 0) families << f;
    font.setFamilies(families);
    font.setPixelSize(std::max(px, 1));
    font.setBold(bold);
    return font;
  };
  f.default_font = sized(family, default_size);
  f.link_font = f.default_font;
  f.link_font.setUnderline(true);
  // With a default of 15 px the headings come to 22, 18 and 16 px, all bold.
  f.heading1 = sized(family, default_size + 7, true);
  f.heading2 = sized(family, default_size + 3, true);
  f.heading3 = sized(family, default_size + 1, true);
  // With the default transcript setting of 15 and factor 1: 15 × 1.2 = 18 px, and the meta font
  // below gets 18 × 0.8 = 14.4, truncated to 14 px.
  int transcript_px = scaled(transcript_font_size * kFontScale, factor);
  f.transcript_font = sized(f.fixed_family, transcript_px);
  f.meta_transcript_font = sized(family, static_cast<int>(transcript_px * 0.8));
  // The console uses the same fixed family as the transcript. A setting of 13 gives 15 px.
  f.console_font = sized(f.fixed_family, scaled(console_font_size * kFontScale, factor));
  return f;
}

// QString::arg with several strings replaces %1 to %7 in order: background dark, text #DCE4EE,
// hover selected_blue_bg, error for invalid entries and labels, #333333 for list items, black for
// tooltips and the menu bar, white for highlighted menu text.
QString dark_style_sheet() {
  return QString(
             "QWidget { background-color: %1; color: %2; }"
             "QPushButton { background-color: #1F6AA5; color: #DCE4EE; border: none; border-radius: 6px; padding: 6px; }"
             "QPushButton:hover { background-color: %3; }"
             "QPushButton:disabled { background-color: #3A3A3A; color: #7A7A7A; }"
             "QLineEdit, QPlainTextEdit, QTextEdit, QComboBox { background-color: #343638; color: #DCE4EE;"
             " border: 2px solid #565B5E; border-radius: 6px; padding: 3px; }"
             "QLineEdit[invalid=\"true\"] { background-color: %4; }"
             "QLabel[invalid=\"true\"] { color: %4; }"
             "QProgressBar { background-color: #4A4D50; border: none; border-radius: 2px; }"
             "QProgressBar::chunk { background-color: #1F6AA5; border-radius: 2px; }"
             "QScrollArea { border: none; }"
             // Without these the platform style draws a hatched groove on the dark background.
             "QScrollBar:vertical { background-color: #2B2B2B; width: 12px; margin: 0; border: none; }"
             "QScrollBar:horizontal { background-color: #2B2B2B; height: 12px; margin: 0; border: none; }"
             "QScrollBar::handle { background-color: #565B5E; border-radius: 5px; }"
             "QScrollBar::handle:vertical { min-height: 24px; }"
             "QScrollBar::handle:horizontal { min-width: 24px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
             "QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid #565B5E; border-radius: 4px;"
             " background-color: #343638; }"
             "QCheckBox::indicator:checked { background-color: #1F6AA5; border-color: #1F6AA5; }"
             "QTabBar::tab { background-color: #333333; padding: 6px 10px; border-top-left-radius: 6px;"
             " border-top-right-radius: 6px; }"
             "QTabBar::tab:selected { background-color: #1F6AA5; }"
             "QFrame#list_item { background-color: %5; border-radius: 6px; }"
             "QFrame#list_item QLabel { background-color: transparent; }"
             "QToolTip { background-color: %6; color: %2; border: 1px solid #565B5E; }"
             // The catch-all rule above paints every menu item alike; these give
             // back the highlighted, disabled and checked states.
             "QMenuBar { background-color: %6; }"
             "QMenuBar::item { background-color: transparent; padding: 4px 10px; }"
             "QMenuBar::item:selected { background-color: #1F6AA5; color: %7; }"
             "QMenuBar::item:disabled { color: #7A7A7A; }"
             "QMenu { background-color: #2B2B2B; border: 1px solid #565B5E; padding: 4px 0px; }"
             "QMenu::item { background-color: transparent; color: %2; padding: 5px 24px 5px 28px; }"
             "QMenu::item:selected { background-color: #1F6AA5; color: %7; }"
             "QMenu::item:disabled { background-color: transparent; color: #7A7A7A; }"
             "QMenu::separator { height: 1px; background-color: #565B5E; margin: 4px 8px; }"
             // Size and place only: the tick itself is the platform style's.
             "QMenu::indicator { width: 14px; height: 14px; left: 7px; }")
      .arg(theme_colors().at("dark"), "#DCE4EE", theme_colors().at("selected_blue_bg"), theme_colors().at("error"),
           "#333333", theme_colors().at("black"), theme_colors().at("white"));
}

namespace {

// A scroll area whose size hints are never narrower than its content's minimum width plus the
// frame on both sides and a vertical scroll bar.
class FormScrollArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override { return with_rows(QScrollArea::sizeHint()); }
  QSize minimumSizeHint() const override { return with_rows(QScrollArea::minimumSizeHint()); }

 private:
  // Only the width grows, and only when content is set; the height of the base hint is kept, so
  // the page can still scroll vertically.
  QSize with_rows(QSize hint) const {
    if (widget())
      hint.setWidth(std::max(hint.width(), widget()->minimumSizeHint().width() + 2 * frameWidth() +
                                               verticalScrollBar()->sizeHint().width()));
    return hint;
  }
};

}  // namespace

QScrollArea* form_scroll_area(QWidget* parent) {
  auto* area = new FormScrollArea(parent);
  // The content is resized to the viewport, so rows stretch to the area's width rather than
  // keeping their own hint.
  area->setWidgetResizable(true);
  return area;
}

QLabel* form_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  // kFormLabelWidth is 170 px; longer text wraps inside that width instead of widening the column.
  label->setFixedWidth(layout::kFormLabelWidth);
  // The form takes the row height from the hint, which wraps at another width.
  label->setMinimumHeight(label->heightForWidth(layout::kFormLabelWidth));
  return label;
}

// Shows at least 8 characters and expands horizontally, capped at twice kFormEntryWidth (240 px).
// The vertical policy is kept as it was.
void fit_form_choice(QComboBox* choice) {
  choice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  choice->setMinimumContentsLength(8);
  choice->setSizePolicy(QSizePolicy::Expanding, choice->sizePolicy().verticalPolicy());
  choice->setMaximumWidth(layout::kFormEntryWidth * 2);
}

}  // namespace vantrel::ui
