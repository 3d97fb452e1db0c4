#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QScrollArea;
class QWidget;

#include <map>
#include <string>

namespace vantrel::ui {

// Named colours of the dark theme.
const std::map<std::string, QString>& theme_colors();
QColor theme_color(const std::string& name);

// Layout constants (pixels).
namespace layout {
inline constexpr int kFullWindowPad = 20;
inline constexpr int kFramePad = 5;
inline constexpr int kFormPadX = 10, kFormPadY = 5;
inline constexpr int kFormEntryPad = 10;
inline constexpr int kFormEntryWidth = 120;
inline constexpr int kSliderWidth = 60;
inline constexpr int kFormTextBoxWidth = 240, kFormTextBoxHeight = 100;
inline constexpr int kFormLabelWidth = 170;
inline constexpr int kMainButtonWidth = 200, kMainButtonHeight = 45;
inline constexpr int kSideButtonPad = 10, kSideButtonWidth = 200;
inline constexpr int kSideLabelWidth = 100;
inline constexpr int kSideSwitchWidth = 50;
inline constexpr int kListItemPad = 3;
inline constexpr int kFooterButtonPad = 10;
inline constexpr int kMainWindowPad = 10;
inline constexpr int kDialogInputWidth = 200, kDialogNumberInputWidth = 50, kDialogPad = 10;
}  // namespace layout

// Fonts derived from the settings and the screen scale.
struct Fonts {
  QFont default_font;
  QFont link_font;
  QFont heading1, heading2, heading3;
  QFont transcript_font;
  QFont meta_transcript_font;
  QFont console_font;
  QString fixed_family;
};

inline constexpr double kFontScale = 1.2;
inline constexpr int kThemeFontSize = 13;

// The display scale: 1 on Linux and macOS.
double screen_scale_factor();
int scaled(double size, double factor);

// Installed families that cover other scripts (CJK, Arabic, Devanagari, ...),
// tried in order for characters the chosen family lacks.
QStringList fallback_families();

// Courier, else Courier New, else the system's fixed font.
QString fixed_font_family();
Fonts make_fonts(int transcript_font_size, int console_font_size, double scale_factor);

// The application-wide dark style sheet.
QString dark_style_sheet();

// A form row's label: the label column's fixed width, wrapping when longer,
// so the fields of every section start at the same x.
QLabel* form_label(const QString& text, QWidget* parent);

// A form's choice box: as wide as a double entry where there is room, never
// wider for a long choice, which it shows cut short instead.
void fit_form_choice(QComboBox* choice);

// A page of form rows that scrolls up and down only: it asks for the width of
// its rows plus the scroll bar, so the bar never covers a field.
QScrollArea* form_scroll_area(QWidget* parent);

}  // namespace vantrel::ui
