#include "ui/theme.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include "core/logger.h"

namespace vantrel::ui {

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

QColor theme_color(const std::string& name) {
  auto it = theme_colors().find(name);
  return QColor(it != theme_colors().end() ? it->second : theme_colors().at("normal"));
}

double screen_scale_factor() { return 1.0; }

int scaled(double size, double factor) { return static_cast<int>(size * factor); }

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
  int default_size = scaled(scaled(kThemeFontSize, factor) * kFontScale, factor);
  const QStringList fallbacks = fallback_families();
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
  f.heading1 = sized(family, default_size + 7, true);
  f.heading2 = sized(family, default_size + 3, true);
  f.heading3 = sized(family, default_size + 1, true);
  int transcript_px = scaled(transcript_font_size * kFontScale, factor);
  f.transcript_font = sized(f.fixed_family, transcript_px);
  f.meta_transcript_font = sized(family, static_cast<int>(transcript_px * 0.8));
  f.console_font = sized(f.fixed_family, scaled(console_font_size * kFontScale, factor));
  return f;
}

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
             "QTabBar::tab { background-color: #333333; padding: 6px 14px; border-top-left-radius: 6px;"
             " border-top-right-radius: 6px; }"
             "QTabBar::tab:selected { background-color: #1F6AA5; }"
             "QFrame#list_item { background-color: %5; border-radius: 6px; }"
             "QFrame#list_item QLabel { background-color: transparent; }"
             "QToolTip { background-color: %6; color: %2; border: 1px solid #565B5E; }")
      .arg(theme_colors().at("dark"), "#DCE4EE", theme_colors().at("selected_blue_bg"), theme_colors().at("error"),
           "#333333", theme_colors().at("black"));
}

}  // namespace vantrel::ui
