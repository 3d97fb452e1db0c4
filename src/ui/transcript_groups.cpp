/*
 * Shows a transcription's transcript groups as a list sorted by name, and selects a group's lines
 * in the window when it is clicked. A form below the list edits the selected group's name and
 * notes. The panel keeps a copy of the groups in groups_. Each change is made on a copy of that
 * map and handed to store_groups, which sets it on the shared Transcription, rebuilds the list and
 * asks the window to save. An observer on "update_transcription_groups_" plus the transcription's
 * path id calls reload_list, which re-reads the file only when the shared document matches the
 * copy and nothing is waiting to be written.
 */
#include "ui/transcript_groups.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/text_utils.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "ui/ask_dialog.h"
#include "ui/theme.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

namespace {

// Fixed width of the whole panel in pixels; because horizontal scrolling is off, long group names
// wrap inside it.
constexpr int kPanelWidth = 200;

// Gives an empty string for a group that is not an object, a missing key or a value that is not a
// string, so callers can compare and sort names without checks of their own.
std::string group_text(const Json& group, const char* key) {
  if (!group.is_object()) return {};
  auto it = group.find(key);
  return it != group.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Names compare trimmed and ignoring case.
std::string folded(const std::string& name) {
  // For example " Intro " and "INTRO" both fold to the same string, so sorting and the
  // duplicate-name check treat them as one name.
  return QString::fromStdString(strip_text(name)).toCaseFolded().toStdString();
}

}  // namespace

// Builds the list, the option switch and the hidden form before calling update_list, because
// show_selected writes into the form's widgets.
TranscriptGroupsModule::TranscriptGroupsModule(Window window, toolkit_UI& ui,
                                               std::shared_ptr<Transcription> transcription, QWidget* parent)
    : QFrame(parent),
      window_(std::move(window)),
      ui_(ui),
      window_id_(window_.window_id),
      transcription_(std::move(transcription)) {
  setFixedWidth(kPanelWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(ui::layout::kSideButtonPad, ui::layout::kSideButtonPad, ui::layout::kSideButtonPad,
                             ui::layout::kSideButtonPad);
  auto* heading = new QLabel("Groups", this);
  heading->setAlignment(Qt::AlignHCenter);
  heading->setStyleSheet("color: #DCE4EE; background-color: #3F3F3F; border-radius: 4px; padding: 2px;");
  layout->addWidget(heading);

  list_ = new QListWidget(this);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFocusPolicy(Qt::StrongFocus);
  list_->setMinimumHeight(150);
  // Long names wrap instead of scrolling sideways.
  list_->setWordWrap(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideNone);
  list_->setStyleSheet(QString("QListWidget { background-color: %1; border: none; }"
                               "QListWidget::item { padding: %2px; }")
                           .arg(ui::theme_colors().at("black"))
                           .arg(ui::layout::kListItemPad));
  // Both filters send keys on the list and clicks on its empty area to eventFilter.
  list_->installEventFilter(this);
  list_->viewport()->installEventFilter(this);
  layout->addWidget(list_, 1);
  // Clicking the group that is already selected deselects it; any other group is selected and the
  // window scrolls to its first line. Focus goes back to the list so the arrow keys keep working.
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const std::string id = item->data(Qt::UserRole).toString().toStdString();
    if (selected_group_ == id) {
      deselect_group();
    } else {
      select_group(id, false, true);
    }
    list_->setFocus();
  });

  update_segments_ = new QCheckBox("Update Segments", this);
  // The option counts as on unless the setting is exactly false; a missing setting also leaves it
  // on.
  auto option = ui_.app().get_app_setting("transcript_update_group_segments", Json(true));
  update_segments_->setChecked(!option || *option != Json(false));
  layout->addWidget(update_segments_);

  form_ = new QWidget(this);
  auto* form_layout = new QVBoxLayout(form_);
  form_layout->setContentsMargins(0, ui::layout::kFormPadY, 0, 0);
  auto* form_label = new QLabel("Edit Group", form_);
  form_label->setAlignment(Qt::AlignHCenter);
  form_layout->addWidget(form_label);
  const QString box_style = QString("background-color: %1; color: %2;")
                                .arg(ui::theme_colors().at("black"), ui::theme_colors().at("supernormal"));
  auto* name_label = new QLabel("Name:", form_);
  form_layout->addWidget(name_label);
  name_entry_ = new QLineEdit(form_);
  name_entry_->setStyleSheet(box_style);
  name_entry_->installEventFilter(this);
  name_label->setBuddy(name_entry_);
  form_layout->addWidget(name_entry_);
  auto* notes_label = new QLabel("Notes:", form_);
  form_layout->addWidget(notes_label);
  notes_box_ = new QPlainTextEdit(form_);
  notes_box_->setWordWrapMode(QTextOption::WordWrap);
  notes_box_->setStyleSheet(box_style);
  notes_box_->setFixedHeight(ui::layout::kFormTextBoxHeight);
  notes_box_->installEventFilter(this);
  notes_label->setBuddy(notes_box_);
  form_layout->addWidget(notes_box_);
  layout->addWidget(form_);
  form_->hide();

  // A replaceable member, so tests can answer it. It gives nothing when the dialog is cancelled or
  // its answer is not an object; a value that is not a string is turned into its JSON text, e.g. a
  // number 5 becomes "5".
  ask_group_name = [this]() -> std::optional<QString> {
    AskDialog::Input name;
    name.name = "group_name";
    name.label = "Group Name:";
    name.type = "entry";
    name.default_value = Json("");
    AskDialog dialog(window_id_, "New Group", {name}, &ui_);
    auto answer = dialog.run();
    if (!answer || !answer->is_object()) return std::nullopt;
    const Json value = answer->value("group_name", Json(""));
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
  };

  // The callback holds a QPointer, so an announcement that comes after the panel is destroyed does
  // nothing.
  ui_.add_observer_to_window(window_id_, "update_transcription_groups_" + transcription_->transcription_path_id(),
                             [self = QPointer<TranscriptGroupsModule>(this)] {
                               if (self) self->reload_list();
                             });
  update_list();
}

TranscriptGroupsModule::~TranscriptGroupsModule() = default;

// Ids in the order shown, i.e. sorted by folded name; up and down navigation walks this order.
std::vector<std::string> TranscriptGroupsModule::shown_group_ids() const {
  std::vector<std::string> ids;
  for (int i = 0; i < list_->count(); ++i) ids.push_back(list_->item(i)->data(Qt::UserRole).toString().toStdString());
  return ids;
}

bool TranscriptGroupsModule::update_segments_option() const { return update_segments_->isChecked(); }

void TranscriptGroupsModule::set_update_segments_option(bool on) { update_segments_->setChecked(on); }

// Only the list and its children count; focus in the name or notes fields does not.
bool TranscriptGroupsModule::has_focus_inside() const {
  QWidget* focus = QApplication::focusWidget();
  return focus && (focus == list_ || list_->isAncestorOf(focus));
}

// ---- the list ----

void TranscriptGroupsModule::update_list() {
  // A value that is not an object is treated as no groups.
  Json groups = transcription_->get_all_transcript_groups();
  if (!groups.is_object()) groups = Json::object();
  // The count check also catches a list that no longer matches the copy. When nothing changed only
  // the highlight and form are refreshed.
  if (groups == groups_ && list_->count() == static_cast<int>(groups.size())) {
    show_selected();
    return;
  }
  groups_ = std::move(groups);
  std::vector<std::pair<std::string, std::string>> named;  // name, id
  for (const auto& [id, group] : groups_.items()) named.emplace_back(group_text(group, "name"), id);
  // Ties on the folded name fall back to the id, so the order is total. For example "beta" (b1),
  // "alpha" (a9) and "Alpha" (a2) sort as a2, a9, b1.
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
    const std::string fa = folded(a.first), fb = folded(b.first);
    return fa != fb ? fa < fb : a.second < b.second;
  });
  list_->clear();
  for (const auto& [name, id] : named) {
    auto* item = new QListWidgetItem(QString::fromStdString(name), list_);
    item->setData(Qt::UserRole, QString::fromStdString(id));
  }
  // The previously selected group again, when it is still there.
  if (selected_group_ && !groups_.contains(*selected_group_)) selected_group_.reset();
  show_selected();
}

void TranscriptGroupsModule::reload_list() {
  const Json in_memory = transcription_->get_all_transcript_groups();
  bool reloaded = false;
  // A change made in this program is in the shared document already; only a
  // file changed by another program needs reading, and only when this one
  // has nothing of its own waiting to be written.
  if (in_memory == groups_ && !transcription_->is_dirty() && !transcription_->has_pending_save()) {
    std::string error;
    // A file that cannot be read, or is not a JSON object, leaves the in-memory groups as they
    // are.
    auto on_disk = read_json_file(transcription_->transcription_file_path(), &error);
    if (on_disk && on_disk->is_object()) {
      Json disk_groups = on_disk->value("transcript_groups", Json::object());
      if (!disk_groups.is_object()) disk_groups = Json::object();
      if (disk_groups != in_memory) {
        // The window is refreshed after the reload so the lines it shows match the reloaded
        // transcription.
        transcription_->reload_from_file(true);
        window_.refresh();
        reloaded = true;
      }
    }
  }
  // The panel's own changes come back here too; they are no news.
  const bool changed = reloaded || transcription_->get_all_transcript_groups() != groups_;
  update_list();
  // The status label changes only when the groups really differ, so the panel's own saves coming
  // back stay silent.
  if (changed) ui_.update_window_status_label(window_id_, "Groups reloaded.");
}

void TranscriptGroupsModule::show_selected() {
  // The list uses NoSelection, so the selected group is marked by its item colours.
  const QColor selected = ui::theme_color("selected_blue_bg");
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    const bool is_selected = selected_group_ && item->data(Qt::UserRole).toString().toStdString() == *selected_group_;
    item->setBackground(is_selected ? QBrush(selected) : QBrush(Qt::transparent));
    item->setForeground(is_selected ? ui::theme_color("selected_blue_text") : ui::theme_color("supernormal"));
    if (is_selected) list_->scrollToItem(item);
  }
  if (!selected_group_) {
    form_->hide();
    return;
  }
  // selected_group_ is always a key of groups_ here: update_list and select_group drop ids that
  // are missing.
  const Json& group = groups_[*selected_group_];
  // The form is not refilled while it is being typed in.
  if (!name_entry_->hasFocus()) {
    name_entry_->setText(QString::fromStdString(group_text(group, "name")));
    name_entry_->setCursorPosition(0);
  }
  if (!notes_box_->hasFocus()) notes_box_->setPlainText(QString::fromStdString(group_text(group, "notes")));
  form_->show();
}

// ---- selecting ----

void TranscriptGroupsModule::select_group(const std::optional<std::string>& group_id, bool keep_selection,
                                          bool scroll_to_first) {
  // An unknown id first makes the list re-read the transcription, in case the group was just
  // added. If the id is still missing, nothing is selected.
  if (group_id && !groups_.contains(*group_id)) update_list();
  selected_group_ = group_id && groups_.contains(*group_id) ? group_id : std::nullopt;
  show_selected();
  // keep_selection changes only the panel and leaves the window's line selection untouched.
  if (keep_selection) return;
  if (!selected_group_) {
    window_.clear_selection();
    return;
  }
  // Missing or non-array intervals, or intervals that cannot be turned into segments, give an
  // empty list, so the window ends up with no lines selected.
  const Json intervals = groups_[*selected_group_].value("time_intervals", Json());
  SegmentList segments;
  if (intervals.is_array())
    if (auto inside = transcription_->time_intervals_to_transcript_segments(intervals)) segments = std::move(*inside);
  window_.select(segments);
  if (scroll_to_first) window_.show_first_selected();
  window_.refresh();
}

void TranscriptGroupsModule::deselect_group(bool keep_selection) { select_group(std::nullopt, keep_selection); }

// Wraps around. With ids [a, b, c], c goes to a, and with nothing selected the first id is chosen.
void TranscriptGroupsModule::select_next() {
  const auto ids = shown_group_ids();
  if (ids.empty()) return;
  auto it = selected_group_ ? std::find(ids.begin(), ids.end(), *selected_group_) : ids.end();
  select_group(it == ids.end() || std::next(it) == ids.end() ? ids.front() : *std::next(it));
}

// The reverse of select_next: the first id goes to the last, and with nothing selected the last id
// is chosen.
void TranscriptGroupsModule::select_previous() {
  const auto ids = shown_group_ids();
  if (ids.empty()) return;
  auto it = selected_group_ ? std::find(ids.begin(), ids.end(), *selected_group_) : ids.end();
  select_group(it == ids.end() || it == ids.begin() ? ids.back() : *std::prev(it));
}

// ---- changing groups ----

void TranscriptGroupsModule::store_groups(const Json& groups, const QString& status) {
  // When the transcription refuses, the reason is shown in red and neither the copy nor the file
  // changes.
  const EditResult result = transcription_->set_groups(groups);
  if (!result) {
    ui_.update_window_status_label(window_id_, QString::fromStdString(result.refusal), "bright_red");
    return;
  }
  // The list is rebuilt from the stored groups before the window saves, so the panel shows what
  // was written.
  update_list();
  window_.save();
  if (!status.isEmpty()) ui_.update_window_status_label(window_id_, status);
}

// True when no other group has the same folded name; otherwise the user's answer. except_id skips
// the group being renamed, so "Intro" can become "intro" without a question.
bool TranscriptGroupsModule::confirm_name(const std::string& name, const std::optional<std::string>& except_id) {
  const std::string wanted = folded(name);
  for (const auto& [id, group] : groups_.items()) {
    if (except_id && id == *except_id) continue;
    if (folded(group_text(group, "name")) == wanted)
      return ui_.ask_yes_no("Duplicate name?", QString("There is already a group \"%1\" for this transcript.\n"
                                                       "Are you sure you want to continue?")
                                                   .arg(QString::fromStdString(strip_text(name))));
  }
  return true;
}

Json TranscriptGroupsModule::selection_intervals() const {
  // The lines as they are now: segments held by the selection may have been replaced by edits.
  SegmentList segments;
  for (const auto& [line, segment] : window_.selected())
      if (auto current = transcription_->get_segment(static_cast<std::size_t>(line - 1))) segments.push_back(current);
  if (segments.empty()) return Json();
  return transcription_->transcript_segments_to_time_intervals(segments).value_or(Json());
}

// The name is trimmed and must not be blank. An empty selection needs the user's consent.
// prepare_transcript_group returns an object keyed by the new id, and its first entry is taken.
std::optional<std::string> TranscriptGroupsModule::add_new_group() {
  const auto answer = ask_group_name();
  if (!answer) return std::nullopt;
  const std::string name = strip_text(answer->toStdString());
  if (name.empty()) return std::nullopt;
  if (!confirm_name(name, std::nullopt)) return std::nullopt;
  const Json intervals = selection_intervals();
  // Both a null value and an empty array mean no segments were selected.
  if ((intervals.is_null() || intervals.empty()) &&
      !ui_.ask_yes_no("Empty group", "You haven't selected any segments to add to the group.\n"
                                     "Add new group anyway?"))
    return std::nullopt;
  const Json prepared = transcription_->prepare_transcript_group(name, intervals);
  if (!prepared.is_object() || prepared.empty()) return std::nullopt;
  Json groups = groups_;
  const std::string id = prepared.begin().key();
  groups[id] = prepared.begin().value();
  store_groups(groups, "New group added.");
  // The lines that made the group stay selected.
  select_group(id, true);
  return id;
}

void TranscriptGroupsModule::add_new_groups(const Json& new_groups) {
  // Clears the panel's selection but not the window's lines.
  deselect_group(true);
  if (!new_groups.is_array()) return;
  Json groups = groups_;
  for (const Json& group : new_groups) {
    const std::string name = group_text(group, "group_name");
    const Json intervals = group.is_object() ? group.value("time_intervals", Json()) : Json();
    // Each entry needs a non-blank group_name and a non-empty time_intervals array; any other
    // entry is only logged and skipped.
    if (strip_text(name).empty() || !intervals.is_array() || intervals.empty()) {
      QLOG_DEBUG("Skipping a group without a name or without time intervals.");
      continue;
    }
    // Ids come from the time: one made from the same name a moment ago is taken again otherwise.
    std::optional<std::string> id;
    // Up to 100 tries to get an id not already in the map. If every try collides, the group is
    // left out.
    for (int attempt = 0; attempt < 100 && (!id || groups.contains(*id)); ++attempt)
      id = transcription_->group_id_from_name(name);
    if (!id || groups.contains(*id)) continue;
    const Json prepared =
        transcription_->prepare_transcript_group(name, intervals, *id, group_text(group, "group_notes"));
    if (prepared.is_object()) groups[*id] = prepared[*id];
  }
  // When nothing was added there is no store, no save and no status message.
  if (groups == groups_) return;
  store_groups(groups, "New groups added.");
}

// Replaces the selected group's intervals with the current line selection. Returns false when no
// group is selected or the intervals already match.
bool TranscriptGroupsModule::update_group_segments() {
  if (!selected_group_) return false;
  Json intervals = selection_intervals();
  Json& group = groups_[*selected_group_];
  if (group.value("time_intervals", Json()) == intervals) return false;
  Json groups = groups_;
  groups[*selected_group_]["time_intervals"] = intervals;
  store_groups(groups, "Group segments updated.");
  return true;
}

// Asks first. The panel is deselected before storing, which also clears the window's line
// selection.
bool TranscriptGroupsModule::delete_selected_group() {
  if (!selected_group_) return false;
  const std::string id = *selected_group_;
  const QString name = QString::fromStdString(group_text(groups_[id], "name"));
  if (!ui_.ask_yes_no("Delete group?", QString("Are you sure you want to delete the group \"%1\"?").arg(name)))
    return false;
  Json groups = groups_;
  groups.erase(id);
  deselect_group();
  store_groups(groups, QString("Group \"%1\" deleted.").arg(name));
  return true;
}

// A blank name keeps the old one, while notes may be cleared to empty. When a duplicate name is
// refused, focus goes back to the name entry. With nothing changed the red "not saved" status is
// cleared.
bool TranscriptGroupsModule::save_group_info() {
  if (!selected_group_ || !groups_.contains(*selected_group_)) return false;
  const std::string id = *selected_group_;
  const std::string name = strip_text(name_entry_->text().toStdString());
  const std::string notes = strip_text(notes_box_->toPlainText().toStdString());
  const Json& group = groups_[id];
  const bool name_changed = !name.empty() && name != group_text(group, "name");
  const bool notes_changed = notes != group_text(group, "notes");
  if (name_changed && !confirm_name(name, id)) {
    name_entry_->setFocus();
    return false;
  }
  if (!name_changed && !notes_changed) {
    ui_.update_window_status_label(window_id_, "");
    return false;
  }
  Json groups = groups_;
  if (name_changed) groups[id]["name"] = name;
  // The notes are written whenever anything is stored, even when only the name changed.
  groups[id]["notes"] = notes;
  store_groups(groups, "Group info updated.");
  return true;
}

void TranscriptGroupsModule::form_focus_in() {
  window_.form_focus(true);
  // This warning stays until the save on focus-out replaces or clears it.
  ui_.update_window_status_label(window_id_, "Group info not saved.", "bright_red");
}

bool TranscriptGroupsModule::eventFilter(QObject* watched, QEvent* event) {
  const bool in_form = watched == name_entry_ || watched == notes_box_;
  if (in_form) {
    if (event->type() == QEvent::FocusIn) {
      form_focus_in();
    } else if (event->type() == QEvent::FocusOut) {
      window_.form_focus(false);
      // The duplicate-name question takes the focus too.
      if (!saving_form_) {
        // The flag stops the FocusOut caused by the duplicate-name question from running
        // save_group_info a second time inside the first.
        saving_form_ = true;
        save_group_info();
        saving_form_ = false;
      }
    } else if (event->type() == QEvent::KeyPress) {
      auto* press = static_cast<QKeyEvent*>(event);
      const int key = press->key();
      // Shift+Return still breaks a line in the notes.
      const bool plain_return = (key == Qt::Key_Return || key == Qt::Key_Enter) &&
                                !(press->modifiers() & Qt::ShiftModifier);
      // Moving the focus to the list causes the form's FocusOut, which saves the group info.
      if (key == Qt::Key_Escape || plain_return) {
        list_->setFocus();
        return true;
      }
    }
    return QFrame::eventFilter(watched, event);
  }
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // A key held with any modifier other than the keypad passes through, so modified shortcuts
    // still reach the window.
    if (key->modifiers() & ~Qt::KeypadModifier) return QFrame::eventFilter(watched, event);
    switch (key->key()) {
      case Qt::Key_Up:
        select_previous();
        return true;
      case Qt::Key_Down:
        select_next();
        return true;
      case Qt::Key_Backspace:
        // delete_selected_group asks for confirmation and does nothing when no group is selected.
        delete_selected_group();
        return true;
      default:
        // Letters do not reach the window's commands from here ("v" would select lines).
        return !key->text().isEmpty() && key->text().at(0).isPrint();
    }
  }
  if (watched == list_->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // A click on empty space below the items deselects the group.
    if (!list_->itemAt(mouse->position().toPoint())) {
      deselect_group();
      list_->setFocus();
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

}  // namespace vantrel
