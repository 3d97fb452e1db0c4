#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

class QWidget;

namespace vantrel {

class toolkit_UI;

// A small modal form that asks for a few values and hands back a map of them.
class AskDialog : public QDialog {
  Q_OBJECT
 public:
  struct Input {
    std::string name;
    QString label;
    std::string type;  // entry, entry_int, entry_float, option_menu, checkbutton, switch, label
    Json default_value;
    std::vector<QString> options;
    QString unit;
    int label_split = 0;
    bool error = false;
    std::string style;
  };
  struct Button {
    std::string name;
    Json value;
    QString label;
  };
  // What Cancel gives: a value (absent included) or a function that is called.
  struct CancelReturn {
    std::optional<Json> value;
    std::function<void()> call;
  };

  // Builds the dialog; run() shows it and waits until it is closed.
  AskDialog(QWidget* parent, const QString& title, const std::vector<Input>& input_widgets, toolkit_UI* ui = nullptr,
            const std::vector<Button>& buttons = {}, std::optional<CancelReturn> cancel_return = std::nullopt);
  // Parent given as a window id of the registry.
  AskDialog(const std::string& parent_window_id, const QString& title, const std::vector<Input>& input_widgets,
            toolkit_UI* ui, const std::vector<Button>& buttons = {},
            std::optional<CancelReturn> cancel_return = std::nullopt);

  std::optional<Json> run();
  std::optional<Json> value() const { return value_; }

  // The values of every input now, by name.
  Json current_values() const;
  void confirm(const Button* button = nullptr);
  void cancel();
  QWidget* input_widget(const std::string& name) const;
  QPushButton* button(const QString& label) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build(const QString& title, const std::vector<Input>& inputs, const std::vector<Button>& buttons);
  void place();

  toolkit_UI* ui_ = nullptr;
  QWidget* parent_window_ = nullptr;
  std::vector<std::pair<Input, QWidget*>> inputs_;
  std::vector<QPushButton*> buttons_;
  bool custom_buttons_ = false;
  std::optional<CancelReturn> cancel_return_;
  std::optional<Json> value_;
  bool finished_ = false;
};

}  // namespace vantrel
