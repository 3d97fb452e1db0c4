/*
 * Declares the preset record an ingest window is opened with and the widget that holds the
 * window's file field, its Audio, Video and Analysis forms, and its start and cancel buttons. A
 * caller constructs the window with its ids and options, may call set_embedded, and then calls
 * build(). After that the accessors return the widgets it made. The form counts as valid exactly
 * while no key is in the invalid set, which add_form_invalid and remove_form_invalid change.
 */
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "ui/ingest_forms.h"

// Forward declarations only: the header holds these widgets through pointers, so the Qt widget
// headers are needed only where the window is built.
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QButtonGroup;
class QFormLayout;

namespace vantrel {

class toolkit_UI;

// Preset values and call data of an ingest window.
struct IngestOptions {
  // Starts as an empty JSON object, so a window opened without presets has no keys to look up.
  Json presets = Json::object();  // form variable name -> preset value
  std::optional<std::string> source_file_path;
  std::optional<std::string> transcription_file_path;
  std::optional<std::string> time_intervals;
  // Both flags default to false, so a plain ingest neither re-transcribes nor skips the settings.
  bool retranscribe = false;
  std::optional<bool> video_indexing_enabled;
  std::optional<std::string> transcription_task;
  std::optional<std::string> timeline_name;
  std::optional<std::string> project_name;
  bool skip_settings = false;
};

// The Audio, Video and Analysis forms with the file field, inside an ingest window.
class IngestWindow : public QWidget {
  Q_OBJECT
 public:
  IngestWindow(toolkit_UI* ui, const std::string& window_id, std::optional<std::string> queue_id,
               IngestOptions options, QWidget* parent);

  // False when a section could not be built.
  bool build();
  // Before build(): the forms stacked without tabs or scroll areas of their
  // own, for a page that scrolls already.
  void set_embedded(bool embedded) { embedded_ = embedded; }

  Json audio_form_vars() const;
  Json video_form_vars() const;
  Json analysis_form_vars() const;
  // The form's settings as a file for headless and batch runs.
  void save_batch_settings();
  std::string file_path_var() const;

  // Because form_invalid_ is a set, marking the same key twice still needs only one removal to
  // make the form valid again.
  bool is_form_valid() const { return form_invalid_.empty(); }
  const std::set<std::string>& form_invalid() const { return form_invalid_; }
  void add_form_invalid(const std::string& key);
  void remove_form_invalid(const std::string& key);

  void validate_files_or_folders_path();
  bool validate_time_interval_var(const std::string& key);

  QLineEdit* file_field() const { return file_field_; }
  QPushButton* start_button() const { return start_; }
  QPushButton* cancel_button() const { return cancel_; }
  QTabWidget* tabs() const { return tabs_; }
  QWidget* field(const std::string& var) const;

  // Fixed at construction and public, so the UI can read a window's id, queue item and options
  // without going through accessors.
  const std::string window_id;
  const std::optional<std::string> queue_id;
  const IngestOptions options;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void require_task(const std::string& var, const std::string& task, const QString& what);
  QWidget* add_switch(QFormLayout* form, const QString& label, const std::string& var, bool value);
  QWidget* add_choice(QFormLayout* form, const QString& label, const std::string& var,
                      const std::vector<std::string>& choices, const std::string& value);
  QWidget* add_segmented(QFormLayout* form, const QString& label, const std::string& var,
                         const std::vector<std::string>& choices, const std::string& value);
  QLineEdit* add_entry(QFormLayout* form, const QString& label, const std::string& var, const std::string& value,
                       const std::string& validator, int width);
  Json preset_or_setting(const std::string& var, const std::string& setting, const Json& fallback) const;
  bool add_select_files_form_elements(QWidget* parent);
  bool add_ingest_audio_form_elements(QWidget* parent);
  bool add_ingest_video_form_elements(QWidget* parent);
  bool add_analysis_form_elements(QWidget* parent);
  Json vars_of(const std::vector<std::string>& names) const;
  void style_field(QWidget* field, bool invalid);

  toolkit_UI* ui_;
  // All widget pointers stay null until build() creates them, so the accessors return null before
  // that.
  QLineEdit* file_field_ = nullptr;
  QPushButton* browse_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  bool embedded_ = false;
  QPushButton* start_ = nullptr;
  QPushButton* cancel_ = nullptr;
  // Widgets and their labels are kept by form variable name, the same names used as keys in the
  // presets.
  std::map<std::string, QWidget*> fields_;
  std::map<std::string, QLabel*> labels_;
  std::vector<std::string> audio_vars_, video_vars_, analysis_vars_;
  // Keys of the fields that currently fail validation.
  std::set<std::string> form_invalid_;
};

}  // namespace vantrel
