/*
 * Builds a small modal form from a list of input descriptions, shows it centred and hands back the
 * values the user entered. build lays out one grid row per description and keeps each input paired
 * with its widget, so current_values can read them back by widget kind. confirm and cancel each
 * end the dialog once, guarded by finished_, store the outcome in value_ and give activation back
 * to the parent window. run positions the dialog, blocks in exec and returns value_. Enter
 * confirms only when the dialog has the plain OK button, while Escape and closing the window both
 * go through cancel.
 */
#include "ui/ask_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QValidator>
#include <QVBoxLayout>

#include "core/logger.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

namespace {

// Text the predicate accepts is Acceptable and anything else Invalid. The exception is that, with
// partial numbers allowed, the unfinished beginnings of a number count as Intermediate so the user
// can keep typing.
class FunctionValidator : public QValidator {
 public:
  FunctionValidator(std::function<bool(const QString&)> ok, bool allow_partial_numbers, QObject* parent)
      : QValidator(parent), ok_(std::move(ok)), partial_(allow_partial_numbers) {}
  // For example, if the predicate rejects "1e-", the endsWith("e-") test still makes it
  // Intermediate when partial_ is set. A lone "x" that the predicate rejects is Invalid.
  State validate(QString& input, int&) const override {
    if (ok_(input)) return Acceptable;
    // Let a number be typed sign and exponent first.
    static const QStringList prefixes = {"-", "+", ".", "-.", "+."};
    if (partial_ && (prefixes.contains(input) || input.endsWith('e') || input.endsWith('E') ||
                     input.endsWith("e-") || input.endsWith("e+")))
      return Intermediate;
    return Invalid;
  }

 private:
  std::function<bool(const QString&)> ok_;
  bool partial_;
};

// Null gives empty text and a string gives its contents without quotes. Anything else gives its
// JSON dump, so 3 shows as "3" and true as "true".
QString json_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

}  // namespace

// The parent is kept as parent_window_: place centres the dialog over it, and confirm and cancel
// activate it again.
AskDialog::AskDialog(QWidget* parent, const QString& title, const std::vector<Input>& inputs, toolkit_UI* ui,
                     const std::vector<Button>& buttons, std::optional<CancelReturn> cancel_return)
    : QDialog(parent), ui_(ui), parent_window_(parent), cancel_return_(std::move(cancel_return)) {
  build(title, inputs, buttons);
}

// The parent is looked up in ui's window registry. Without ui the dialog has no parent, and place
// centres it on the primary screen.
AskDialog::AskDialog(const std::string& parent_window_id, const QString& title, const std::vector<Input>& inputs,
                     toolkit_UI* ui, const std::vector<Button>& buttons, std::optional<CancelReturn> cancel_return)
    : AskDialog(ui ? static_cast<QWidget*>(ui->get_window_by_id(parent_window_id)) : nullptr, title, inputs, ui,
                buttons, std::move(cancel_return)) {}

void AskDialog::build(const QString& title, const std::vector<Input>& inputs, const std::vector<Button>& buttons) {
  using namespace ui::layout;
  setWindowTitle(title);
  setModal(true);
  // The application icon is copied only when one is set, so an unset icon does not replace the
  // default.
  if (!QApplication::windowIcon().isNull()) setWindowIcon(QApplication::windowIcon());

  auto* outer = new QVBoxLayout(this);
  auto* input_frame = new QWidget(this);
  auto* grid = new QGridLayout(input_frame);
  grid->setContentsMargins(kDialogPad, kDialogPad, kDialogPad, kDialogPad);
  grid->setHorizontalSpacing(kDialogPad);
  grid->setVerticalSpacing(kDialogPad);
  outer->addWidget(input_frame);

  // row counts grid rows taken by both headings and inputs. first_input is set only if the very
  // first row is an input.
  int row = 0;
  QWidget* first_input = nullptr;
  for (const Input& in : inputs) {
    // Any positive label_split passes the label through ui::split_label with that value, for
    // headings and input labels alike.
    QString label_text = in.label_split > 0 ? ui::split_label(in.label, in.label_split) : in.label;
    // A heading spans all three columns and is bold in the theme's highlight colour when its style
    // is "main". It is not stored in inputs_, so it gives no value.
    if (in.type == "label") {
      auto* label = new QLabel(label_text, input_frame);
      label->setAlignment(Qt::AlignCenter);
      if (in.style == "main") {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
        label->setStyleSheet("color: " + ui::theme_colors().at("highlight") + ";");
      }
      grid->addWidget(label, row++, 0, 1, 3);
      continue;
    }
    QWidget* input = nullptr;
    // The two numeric entry types get a narrower field and a validator. Only entry_float lets
    // partial numbers through, because !is_int is passed as allow_partial_numbers.
    if (in.type == "entry" || in.type == "entry_int" || in.type == "entry_float") {
      auto* e = new QLineEdit(json_text(in.default_value), input_frame);
      if (in.type == "entry") {
        e->setFixedWidth(kDialogInputWidth);
      } else {
        e->setFixedWidth(kDialogNumberInputWidth);
        bool is_int = in.type == "entry_int";
        e->setValidator(new FunctionValidator(is_int ? ui::only_allow_integers : ui::only_allow_floats, !is_int, e));
      }
      input = e;
    } else if (in.type == "option_menu" && !in.options.empty()) {
      auto* c = new QComboBox(input_frame);
      for (const auto& o : in.options) c->addItem(o);
      int at = c->findText(json_text(in.default_value));
      if (at >= 0) c->setCurrentIndex(at);
      c->setFixedWidth(kDialogInputWidth);
      input = c;
    } else if (in.type == "checkbutton" || in.type == "switch") {
      auto* c = new QCheckBox(input_frame);
      // A default that is not a boolean leaves the box unchecked.
      c->setChecked(in.default_value.is_boolean() ? in.default_value.get<bool>() : false);
      input = c;
    } else {
      QLOG_WARNING("Unknown input type {} for {} in the Ask Dialogue window.", in.type, in.name);
      continue;
    }
    input->setObjectName(QString::fromStdString(in.name));
    auto* label = new QLabel(label_text, input_frame);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A flagged input and its label get an "invalid" property plus the theme's error colours, so
    // the user sees which value was rejected.
    if (in.error) {
      input->setProperty("invalid", true);
      label->setProperty("invalid", true);
      input->setStyleSheet("background-color: " + ui::theme_colors().at("error") + ";");
      label->setStyleSheet("color: " + ui::theme_colors().at("error_text") + ";");
    }
    grid->addWidget(label, row, 0);
    grid->addWidget(input, row, 1);
    if (!in.unit.isEmpty()) grid->addWidget(new QLabel(in.unit, input_frame), row, 2);
    // A dialog that starts with a heading uses up row 0 on it, so no input gets the initial focus.
    if (row == 0) first_input = input;
    // A copy of the description is kept with its widget. input_widget and current_values search
    // this list by name.
    inputs_.emplace_back(in, input);
    ++row;
  }

  auto* button_frame = new QWidget(this);
  auto* buttons_layout = new QHBoxLayout(button_frame);
  buttons_layout->setContentsMargins(kDialogPad, kDialogPad, kDialogPad, kDialogPad);
  outer->addWidget(button_frame);

  // With neither inputs nor buttons only an error is logged. No OK or Cancel is added, leaving
  // closing the window (through cancel) as the way out.
  if (inputs_.empty() && buttons.empty()) {
    QLOG_ERROR("No input widgets were added to the Ask Dialogue window. Aborting.");
  } else {
    // Custom buttons replace OK. Each confirms with its own name and value added to the result.
    custom_buttons_ = !buttons.empty();
    for (const Button& b : buttons) {
      auto* pb = new QPushButton(b.label, button_frame);
      // Without auto-default, Enter does not press whichever button has focus. keyPressEvent alone
      // decides what Enter does.
      pb->setAutoDefault(false);
      // The lambda keeps its own copy of the Button, so the pointer handed to confirm stays valid
      // after the loop's reference is gone.
      Button copy = b;
      connect(pb, &QPushButton::clicked, this, [this, copy] { confirm(&copy); });
      buttons_layout->addWidget(pb);
      buttons_.push_back(pb);
    }
    if (!custom_buttons_) {
      auto* ok = new QPushButton("OK", button_frame);
      ok->setAutoDefault(false);
      connect(ok, &QPushButton::clicked, this, [this] { confirm(); });
      buttons_layout->addWidget(ok);
      buttons_.push_back(ok);
    }
    if (cancel_return_) {
      auto* c = new QPushButton("Cancel", button_frame);
      c->setAutoDefault(false);
      connect(c, &QPushButton::clicked, this, [this] { cancel(); });
      buttons_layout->addWidget(c);
      buttons_.push_back(c);
    }
  }
  // Fixing the size to the laid-out size hint keeps the dialog from being resized.
  setFixedSize(sizeHint());
  if (first_input) first_input->setFocus();
}

QWidget* AskDialog::input_widget(const std::string& name) const {
  for (const auto& [in, w] : inputs_)
    if (in.name == name) return w;
  return nullptr;
}

QPushButton* AskDialog::button(const QString& label) const {
  for (auto* b : buttons_)
    if (b->text() == label) return b;
  return nullptr;
}

// Every value is read as the widget shows it, so an entry_int holding "12" yields the string "12",
// not a number.
Json AskDialog::current_values() const {
  Json values = Json::object();
  for (const auto& [in, w] : inputs_) {
    if (auto* e = qobject_cast<QLineEdit*>(w))
      values[in.name] = e->text().toStdString();
    else if (auto* c = qobject_cast<QComboBox*>(w))
      values[in.name] = c->currentText().toStdString();
    else if (auto* c = qobject_cast<QCheckBox*>(w))
      values[in.name] = c->isChecked();
  }
  return values;
}

// Only the first confirm or cancel takes effect; later calls, including the one closeEvent makes,
// return at once.
void AskDialog::confirm(const Button* b) {
  if (finished_) return;
  Json values = current_values();
  // A custom button's value goes under its name and overwrites an input that has the same name.
  if (b) values[b->name] = b->value;
  value_ = values;
  finished_ = true;
  if (parent_window_) parent_window_->activateWindow();
  accept();
}

// value_ is cleared first. A cancel_return with a function calls it and leaves value_ empty;
// otherwise its value (possibly empty) becomes the result. Without any cancel_return, run returns
// nullopt.
void AskDialog::cancel() {
  if (finished_) return;
  value_.reset();
  if (cancel_return_) {
    if (cancel_return_->call)
      cancel_return_->call();
    else
      value_ = cancel_return_->value;
  }
  finished_ = true;
  if (parent_window_) parent_window_->activateWindow();
  reject();
}

void AskDialog::keyPressEvent(QKeyEvent* event) {
  // With custom buttons Enter does nothing here, so the user has to pick one of them.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !custom_buttons_ && !buttons_.empty()) {
    confirm();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    // Escape is bound only when there is a Cancel button; otherwise it does nothing.
    if (cancel_return_) cancel();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Closing the window cancels even when there is no Cancel button, in which case run returns
// nullopt.
void AskDialog::closeEvent(QCloseEvent* event) {
  cancel();
  QDialog::closeEvent(event);
}

// Example: a parent window at x=100 with width 800 and a dialog 300 wide gives x = 100 + 400 - 150
// = 350. Dialogs owned by the main window, or by nothing, are centred on the primary screen
// instead.
void AskDialog::place() {
  QWidget* main = ui_ ? static_cast<QWidget*>(ui_->main_window()) : nullptr;
  QSize size = sizeHint();
  if (!parent_window_ || parent_window_ == main) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) move(screen->geometry().center() - QPoint(size.width() / 2, size.height() / 2));
  } else {
    QRect g = parent_window_->window()->geometry();
    move(g.x() + g.width() / 2 - size.width() / 2, g.y() + g.height() / 2 - size.height() / 2);
  }
}

// exec blocks until confirm, cancel or a close ends the dialog. value_ then holds what that path
// stored.
std::optional<Json> AskDialog::run() {
  place();
  exec();
  return value_;
}

}  // namespace vantrel
