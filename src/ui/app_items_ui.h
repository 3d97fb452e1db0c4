#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantrel {

class toolkit_UI;
class IngestWindow;

// Form variables by name ("console_font_size_var" and so on) to their controls.
using FormVars = std::map<std::string, QPointer<QWidget>>;

// Assistant providers in offering order, each with its model ids in order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& assistant_provider_models();

// The typed values of form controls: switches true/false, sliders and numeric
// entries numbers (empty text stays text), other entries text. Disabled
// controls are left out so what they stand for stays as stored.
Json form_values(const FormVars& vars);

// The preferences and about windows and the forms they share with other windows.
class AppItemsUI {
 public:
  // Throws std::invalid_argument without a UI root.
  explicit AppItemsUI(toolkit_UI* ui);
  ~AppItemsUI();
  AppItemsUI(const AppItemsUI&) = delete;
  AppItemsUI& operator=(const AppItemsUI&) = delete;

  // The one living for ui, if any (for the menus).
  static AppItemsUI* of(const toolkit_UI& ui);

  std::optional<std::string> open_preferences_window();
  std::optional<std::string> open_about_window();

  // Each adds its sections below what parent's vertical layout already holds
  // and returns its variables; presets win over the stored settings.
  FormVars add_general_prefs_form_elements(QWidget* parent, const Json& presets = Json::object());
  FormVars add_other_ingest_prefs(QWidget* parent, const Json& presets = Json::object());
  FormVars add_integrations_prefs(QWidget* parent, const Json& presets = Json::object());
  FormVars add_search_prefs(QWidget* parent, const Json& presets = Json::object());
  // Every model kind the program loads: a hub name or a local folder.
  FormVars add_models_prefs(QWidget* parent, const Json& presets = Json::object());

  // Asks for a folder (a model's Browse button); empty when none was chosen.
  std::function<QString(const QString& title, const QString& start)> choose_folder;
  FormVars add_assistant_prefs(QWidget* parent, bool skip_general = false, const Json& presets = Json::object());

  // Checks and stores typed values by variable name; true when saved.
  bool save_preferences(const Json& input_variables);

  // The open preferences window's variables, its ingest form and the values
  // Save would store (tests and the window itself).
  const FormVars& preferences_vars() const { return prefs_vars_; }
  IngestWindow* preferences_ingest_form() const;
  Json preferences_values() const;

 private:
  Json setting(const Json& presets, const std::string& var, const std::string& key,
               const std::optional<Json>& fallback) const;

  toolkit_UI* ui_;
  FormVars prefs_vars_;
  QPointer<IngestWindow> prefs_ingest_;
  // Values the form opened with that no stored setting backs (defaults and
  // command-line overrides): saved only when the user changes them.
  Json prefs_unbacked_ = Json::object();
};

}  // namespace vantrel
