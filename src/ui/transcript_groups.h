#pragma once

#include <QFrame>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/toolkit_ops/transcription_segment.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QWidget;

namespace vantrel {

class Transcription;
class toolkit_UI;

// The groups column of a transcription window: the transcription's groups
// listed by name, the selected group's lines selected in the text, its name
// and notes edited in a small form. Every change goes through the document
// as one undoable step and is saved with the window's delayed save.
class TranscriptGroupsModule : public QFrame {
  Q_OBJECT
 public:
  // What the panel asks of the window it sits in.
  struct Window {
    std::string window_id;
    std::function<void()> refresh;
    std::function<void()> clear_selection;
    // The selection becomes exactly these lines.
    std::function<void(const SegmentList&)> select;
    std::function<void()> show_first_selected;
    std::function<void()> save;
    // (line from 1, segment) of the window's selected lines.
    std::function<std::vector<std::pair<int, SegmentPtr>>()> selected;
    // The form took (true) or lost the focus: the window's key commands rest meanwhile.
    std::function<void(bool)> form_focus;
  };

  TranscriptGroupsModule(Window window, toolkit_UI& ui, std::shared_ptr<Transcription> transcription,
                         QWidget* parent);
  ~TranscriptGroupsModule() override;

  // Selects a group (none with nullopt). Unless keep_selection, the window's
  // lines become the group's lines, scrolled to the first when asked.
  void select_group(const std::optional<std::string>& group_id, bool keep_selection = false,
                    bool scroll_to_first = true);
  void deselect_group(bool keep_selection = false);
  void select_next();
  void select_previous();
  // From the window's selected lines, asking for the name; the new group's id.
  std::optional<std::string> add_new_group();
  // Records of group_name, time_intervals and optional group_notes.
  void add_new_groups(const Json& groups);
  // The selected group takes the intervals of the window's selected lines.
  bool update_group_segments();
  bool delete_selected_group();
  void update_list();
  // After another part of the program (or another program) changed the groups.
  void reload_list();
  // The name and notes of the form stored; false when nothing was stored.
  bool save_group_info();

  std::optional<std::string> selected_group() const { return selected_group_; }
  // Group ids in the order shown (by name).
  std::vector<std::string> shown_group_ids() const;
  bool update_segments_option() const;
  void set_update_segments_option(bool on);
  bool has_focus_inside() const;
  // The form, shown only while a group is selected.
  QWidget* form() const { return form_; }
  QLineEdit* name_entry() const { return name_entry_; }
  QPlainTextEdit* notes_box() const { return notes_box_; }
  QListWidget* list() const { return list_; }

  // Asks for a new group's name; absent when cancelled. Tests answer it.
  std::function<std::optional<QString>()> ask_group_name;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void store_groups(const Json& groups, const QString& status);
  // True when the name may be used (no other group has it, or the user agreed).
  bool confirm_name(const std::string& name, const std::optional<std::string>& except_id);
  Json selection_intervals() const;
  void show_selected();
  void form_focus_in();

  Window window_;
  toolkit_UI& ui_;
  std::string window_id_;
  std::shared_ptr<Transcription> transcription_;
  Json groups_ = Json::object();
  std::optional<std::string> selected_group_;
  QListWidget* list_ = nullptr;
  QCheckBox* update_segments_ = nullptr;
  QWidget* form_ = nullptr;
  QLineEdit* name_entry_ = nullptr;
  QPlainTextEdit* notes_box_ = nullptr;
  bool saving_form_ = false;
};

}  // namespace vantrel
