/*
 * Implements the windowing layer used by the rest of the program. The constructor registers an OS
 * notification callback with the hub, builds the fonts and the style sheet, and assigns the dialog
 * functions (message boxes, file and directory pickers, quit) that the ask_for_* and notify_*
 * methods call. Windows are kept by id in windows_, with an optional type in window_types_.
 * create_or_open_window registers a window and schedules fit_window for after its builder has
 * filled it; fit_window sizes and places the window, restoring geometry saved under the window's
 * type, and after a settling delay starts saving user changes through remember_geometry.
 * destroy_window_ and the destructor undo this registration in a fixed order.
 */
#include "ui/toolkit_ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/logger.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "version.h"

namespace vantrel {

namespace {

// Trims and lowercases, so " Copy " and "copy" give the same side-item key.
std::string key_of(const QString& text) { return text.trimmed().toLower().toStdString(); }

// "Rendering... 3 of 5" becomes "Rendering"; text without a dot is returned whole.
QString before_first_dot(const QString& s) {
  int dot = s.indexOf('.');
  return dot < 0 ? s : s.left(dot);
}

// A new window whose corner lands on an open window's corner moves down and
// right by one step until it lands on none; past the screen's edge it starts
// again at the screen's top left.
QRect cascaded(QRect g, const std::vector<QPoint>& taken, const QRect& avail) {
  // With taken corner (100,100) and a new window at (100,100): round 0 is near, so it moves to
  // (130,130); if nothing is within 15 px there, round 1 stops. On wrap in round 3 the shift is
  // 90, so the window goes to avail's corner plus (90,110).
  constexpr int step = 30;
  auto near = [](const QPoint& a, const QPoint& b) {
    return std::abs(a.x() - b.x()) < step / 2 && std::abs(a.y() - b.y()) < step / 2;
  };
  // At most taken.size()+1 rounds, so the loop ends even when every spot is taken; the last move
  // then stands.
  for (std::size_t round = 0; round <= taken.size(); ++round) {
    if (std::none_of(taken.begin(), taken.end(), [&](const QPoint& p) { return near(p, g.topLeft()); })) break;
    g.translate(step, step);
    if (g.right() > avail.right() || g.bottom() > avail.bottom()) {
      const int shift = step * static_cast<int>(round % 8);
      g.moveTopLeft(avail.topLeft() + QPoint(shift, 20 + shift));
    }
  }
  return g;
}

}  // namespace

toolkit_UI::toolkit_UI(Vantrel& app, ToolkitOps* hub)
    : app_(app), hub_(hub), queue_(hub ? &hub->processing_queue() : nullptr) {
  // The token is kept so the destructor can detach this callback before the object goes away.
  if (hub_)
    interface_token_ = hub_->attach_interface([this](const std::string& title, const std::string& text) {
      notify_via_os(QString::fromStdString(title), QString::fromStdString(text), text);
    });
  scale_factor_ = ui::screen_scale_factor();
  // Falls back to the default when the setting is missing or is not a number.
  auto int_setting = [&](const char* key, int fallback) {
    auto v = app_.get_app_setting(key, Json(fallback));
    return v && v->is_number() ? v->get<int>() : fallback;
  };
  fonts_ = ui::make_fonts(int_setting("transcript_font_size", 15), int_setting("console_font_size", 13), scale_factor_);
  // The font goes first: setting it under a style sheet crashed Qt 6.4.
  QApplication::setFont(fonts_.default_font);
  qApp->setStyleSheet(ui::dark_style_sheet());

  // These dialog functions are plain members assigned here; the ask_for_* and notify_* methods
  // reach Qt only through them.
  ask_yes_no = [](const QString& title, const QString& text) {
    return QMessageBox::question(QApplication::activeWindow(), title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
  };
  // Any type other than "error" or "warning" gets the information icon.
  show_message = [](const std::string& type, const QString& title, const QString& text) {
    const auto icon = type == "error"     ? QMessageBox::Critical
                      : type == "warning" ? QMessageBox::Warning
                                          : QMessageBox::Information;
    QMessageBox box(icon, title, text, QMessageBox::Ok, QApplication::activeWindow());
    // Paths and addresses in messages can be copied from them.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
  };
  file_dialog = [](const QString& title, const QString& dir, const QString& filter, bool multiple) {
    // A single pick that is cancelled gives an empty list, the same as a cancelled multiple pick.
    if (multiple) return QFileDialog::getOpenFileNames(nullptr, title, dir, filter);
    QString f = QFileDialog::getOpenFileName(nullptr, title, dir, filter);
    return f.isEmpty() ? QStringList() : QStringList{f};
  };
  dir_dialog = [](const QString& title, const QString& dir) {
    return QFileDialog::getExistingDirectory(nullptr, title, dir);
  };
  save_dialog = [](const QString& title, const QString& dir, const QString& filter) {
    return QFileDialog::getSaveFileName(nullptr, title, dir, filter);
  };
  // Not quit(): Qt ignores that while any window refuses to close.
  quit = [] { QCoreApplication::exit(0); };
}

toolkit_UI::~toolkit_UI() {
  // Detached first, so a notification arriving during teardown no longer calls into this object.
  if (hub_) hub_->detach_interface(interface_token_);
  // The ids are gathered before the observers are removed, so the loop does not walk windows_
  // while those calls run.
  std::vector<std::string> ids;
  for (auto& [id, w] : windows_) ids.push_back(id);
  for (auto& id : ids) remove_observer_from_window(id);
  // Windows go with the interface: their pending timers call back into it.
  for (auto& [id, w] : windows_) {
    if (!w) continue;
    w->closing = true;
    // The main window is deleted after the others, which are created as its children by default.
    if (id != "main") delete w.data();
  }
  if (auto it = windows_.find("main"); it != windows_.end() && it->second) delete it->second.data();
}

// ---- windows ----

ui::VWindow* toolkit_UI::get_window_by_id(const std::string& window_id) const {
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.data();
}

std::optional<std::string> toolkit_UI::create_or_open_window(const WindowOptions& o) {
  std::string id = o.window_id;
  if (windows_.count(id)) {
    // An id already open is brought forward instead of made again; nullopt tells the caller that
    // nothing new was built.
    if (!o.open_multiple) {
      ui::VWindow* existing = get_window_by_id(id);
      if (existing) {
        existing->show();
        existing->raise();
        QTimer::singleShot(50, existing, [this, id] { focus_window(id); });
      }
      return std::nullopt;
    }
    // A second copy gets its own id, the base id plus "_" and the current epoch seconds with six
    // decimals, e.g. "find_12345.678901".
    id += "_" + std::to_string(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  QWidget* parent = o.parent ? o.parent : main_window();
  auto* w = new ui::VWindow(parent);
  // Closing goes through close_action, whose default destroy_window_ deletes the window later,
  // instead of Qt deleting it on close.
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  w->window_id = id;
  w->setWindowTitle(o.title);
  if (!QApplication::windowIcon().isNull()) w->setWindowIcon(QApplication::windowIcon());
  if (o.type) window_types_[id] = *o.type;

  w->close_action = o.close_action ? o.close_action : [this, id] { destroy_window_(id); };
  auto* shortcut = new QShortcut(QKeySequence("Ctrl+Shift+W"), w);
  QObject::connect(shortcut, &QShortcut::activated, w, [w] {
    if (w->close_action) w->close_action();
  });
  w->on_activated = [this, id] { track_focus(id); };

  // Registered before place_window and the timers below, which look the window up by id.
  windows_[id] = w;
  place_window(w, parent);
#if !defined(Q_OS_MACOS)
  // On macOS the one menu bar at the top serves every window.
  if (o.has_menubar) w->add_menu_bar(*this);
#endif

  bool fix_w = false, fix_h = false;
  // resizable is either one flag for both directions or a (width, height) pair; false means that
  // direction is fixed.
  if (auto* b = std::get_if<bool>(&o.resizable)) {
    fix_w = fix_h = !*b;
  } else {
    auto pair = std::get<std::pair<bool, bool>>(o.resizable);
    fix_w = !pair.first;
    fix_h = !pair.second;
  }
  if (fix_w || fix_h) {
    // Fixed once the content has its size: fitted first, as the content
    // added after this call counts for the size only once shown.
    QTimer::singleShot(0, w, [this, id, w, fix_w, fix_h] {
      if (!w->property("fitted").toBool()) fit_window(id);
      QSize hint = w->sizeHint().expandedTo(w->minimumSizeHint());
      if (fix_w) w->setFixedWidth(std::max(w->width(), hint.width()));
      if (fix_h) w->setFixedHeight(std::max(w->height(), hint.height()));
    });
  }

  w->show();
  w->raise();
  // Builders that do not size their window get one that fits what they put in.
  QTimer::singleShot(0, w, [this, id, w] {
    if (!w->property("fitted").toBool()) fit_window(id);
  });
  // Focus follows 100 ms later, after the zero-delay timers have sized the window.
  QTimer::singleShot(100, w, [this, id] { focus_window(id); });
  return id;
}

// Windows with a type share saved geometry, so copies with a timestamped id still find the size of
// their type.
std::string toolkit_UI::geometry_key(const std::string& window_id) const {
  auto type = window_types_.find(window_id);
  return type != window_types_.end() ? type->second : window_id;
}

void toolkit_UI::fit_window(const std::string& window_id) {
  ui::VWindow* w = get_window_by_id(window_id);
  // The main window is never sized or placed here.
  if (!w || window_id == "main") return;
  const bool first = !w->property("fitted").toBool();
  w->setProperty("fitted", true);
  // Children added to a window already on screen show only from the event
  // loop, and until then the layout counts them as nothing.
  for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (!child->isWindow() && !child->testAttribute(Qt::WA_WState_ExplicitShowHide)) child->show();
  if (w->layout()) w->layout()->activate();
  QSize need = w->sizeHint().expandedTo(w->minimumSizeHint());
  // A builder's explicit size stands when it is larger.
  if (!first || w->testAttribute(Qt::WA_Resized)) need = need.expandedTo(w->size());
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  QRect g(w->geometry().topLeft(), need);

  const Json stored = app_.get_app_setting("window_geometry").value_or(Json::object());
  const std::string key = geometry_key(window_id);
  // A saved entry is used only with a positive size and while it still overlaps the available
  // screen area; otherwise the content-based size and current position stay.
  if (stored.is_object() && stored.contains(key) && stored[key].is_object()) {
    const Json& r = stored[key];
    auto num = [&](const char* k) { return r.contains(k) && r[k].is_number_integer() ? r[k].get<int>() : -1; };
    QRect remembered(num("x"), num("y"), num("width"), num("height"));
    // Only where it is still on a screen, and never smaller than the content.
    if (remembered.width() > 0 && remembered.height() > 0 && avail.intersects(remembered))
      g = QRect(remembered.topLeft(), remembered.size().expandedTo(w->minimumSizeHint()));
  }
  // Clamped to the screen, with 20 px kept at the top. On a 1920×1080 area, a 400×300 window at
  // (1800,900) moves to (1520,780).
  g.setWidth(std::min(g.width(), avail.width()));
  g.setHeight(std::min(g.height(), avail.height() - 20));
  if (g.right() > avail.right()) g.moveRight(avail.right());
  if (g.bottom() > avail.bottom()) g.moveBottom(avail.bottom());
  if (g.left() < avail.left()) g.moveLeft(avail.left());
  if (g.top() < avail.top() + 20) g.moveTop(avail.top() + 20);
  // Cascading applies only on the first fit, so refitting never moves a window the user has
  // placed.
  if (first) {
    std::vector<QPoint> taken;
    for (const auto& [other_id, other] : windows_)
      if (other && other != w && other->isVisible()) taken.push_back(other->geometry().topLeft());
    g = cascaded(g, taken, avail);
  }
  w->setGeometry(g);
  if (first)
    // Placement settles first; what the user does after that is remembered.
    QTimer::singleShot(1000, w, [this, window_id, w] {
      w->on_geometry_changed = [this, window_id](const QRect& geometry) { remember_geometry(window_id, geometry); };
    });
}

void toolkit_UI::remember_geometry(const std::string& window_id, const QRect& geometry) {
  // A window already closed is not saved, since its key could no longer be resolved from
  // window_types_.
  if (!windows_.count(window_id)) return;
  Json stored = app_.get_app_setting("window_geometry").value_or(Json::object());
  // A saved value that is not a map is replaced by an empty map instead of failing on indexing.
  if (!stored.is_object()) stored = Json::object();
  stored[geometry_key(window_id)] = {
      {"x", geometry.x()}, {"y", geometry.y()}, {"width", geometry.width()}, {"height", geometry.height()}};
  if (!app_.save_config("window_geometry", stored)) QLOG_WARNING("Could not remember the window's size and position.");
}

void toolkit_UI::place_window(ui::VWindow* w, QWidget* parent) {
  ui::VWindow* main = main_window();
  if (!parent) return;
  // A window whose parent is the main window opens 20 px right of the main window's left edge and
  // 20 px below its bottom. 200 ms later it is pulled up by any overflow past the screen's bottom,
  // but not above y = 20.
  if (parent == main) {
    QRect g = main->frameGeometry();
    w->move(g.left() + 20, g.bottom() + 20);
    QTimer::singleShot(200, w, [w] {
      QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
      if (!screen) return;
      QRect avail = screen->availableGeometry();
      QRect g = w->frameGeometry();
      int overflow = g.bottom() - avail.bottom();
      if (overflow > 0) w->move(g.left(), std::max(g.top() - overflow, 20));
      else if (g.top() < 20) w->move(g.left(), 20);
    });
  } else {
    // Any other parent gets its window offset 20 px down and right from that parent's top-level
    // window.
    QRect g = parent->window()->frameGeometry();
    w->move(g.left() + 20, g.top() + 20);
  }
}

bool toolkit_UI::destroy_window_(const std::string& window_id) {
  // The pointer is taken before the map entries are erased, since the lookup goes through
  // windows_.
  ui::VWindow* w = get_window_by_id(window_id);
  if (!windows_.count(window_id)) {
    QLOG_DEBUG("Unable to close window: " + window_id + " because it does not exist in the windows dict.");
    return false;
  }
  // A find window goes with the window it searches.
  if (close_find_windows_) close_find_windows_(window_id);
  remove_observer_from_window(window_id);
  window_types_.erase(window_id);
  windows_.erase(window_id);
  // Only the current focus is cleared; last_focused_window_ may still name the closed window.
  if (current_focused_window_ == window_id) current_focused_window_.clear();
  QLOG_DEBUG("Closing window: " + window_id);
  if (w) {
    w->closing = true;
    w->hide();
    // deleteLater, not delete: a close_action started from the window's own shortcut or button is
    // still running when this returns.
    w->deleteLater();
  }
  return true;
}

void toolkit_UI::focus_window(const std::string& window_id) {
  ui::VWindow* w = get_window_by_id(window_id);
  if (!w) return;
  w->show();
  w->raise();
  w->activateWindow();
  // A second raise runs after pending events, so the window ends on top even if activation
  // reordered it.
  QTimer::singleShot(100, w, [w] { w->raise(); });
  w->setFocus();
  track_focus(window_id);
}

void toolkit_UI::track_focus(const std::string& window_id) {
  // Repeated activations of the same window keep last_focused_window_ on the previous, different
  // window.
  if (current_focused_window_ == window_id) return;
  last_focused_window_ = current_focused_window_;
  current_focused_window_ = window_id;
}

std::optional<std::string> toolkit_UI::get_window_type(const std::string& window_id) const {
  // The main window counts as type "main" without an entry in window_types_.
  if (window_id == "main") return std::string("main");
  auto it = window_types_.find(window_id);
  if (it == window_types_.end()) {
    QLOG_DEBUG("Window type not found for window_id: {}", window_id);
    return std::nullopt;
  }
  return it->second;
}

void toolkit_UI::set_window_type(const std::string& window_id, const std::string& type) {
  window_types_[window_id] = type;
}

std::vector<std::string> toolkit_UI::get_all_windows_of_type(const std::string& type) const {
  std::vector<std::string> ids;
  for (const auto& [id, t] : window_types_)
    if (t == type && windows_.count(id)) ids.push_back(id);
  return ids;
}

// ---- side frames ----

void toolkit_UI::add_side_frames(ui::VWindow* w) {
  // Runs once per window; both frames stay hidden until an item is added to them.
  if (w->left_frame) return;
  w->left_frame = new QWidget(w);
  w->right_frame = new QWidget(w);
  for (QWidget* f : {w->left_frame, w->right_frame}) {
    auto* l = new QVBoxLayout(f);
    l->setContentsMargins(0, 0, 0, 0);
    l->setAlignment(Qt::AlignTop);
    f->hide();
  }
}

ui::VWindow* toolkit_UI::side_frame_window(const std::string& window_id, const std::string& side, QWidget** frame) {
  if (side != "left" && side != "right") {
    QLOG_ERROR("Invalid side {} for window {}.", side, window_id);
    return nullptr;
  }
  ui::VWindow* w = get_window_by_id(window_id);
  if (!w || !w->left_frame) {
    QLOG_ERROR("Window {} has no side frames.", window_id);
    return nullptr;
  }
  *frame = side == "left" ? w->left_frame : w->right_frame;
  return w;
}

namespace {

// The named group under a side frame, made on first use.
QWidget* side_sub_frame(ui::VWindow* w, QWidget* side_frame, const std::string& side, const QString& name) {
  if (name.isEmpty()) return side_frame;
  // The key includes the side, so a group of the same name on each side is kept separately: "
  // Audio " on the left gives "left/frame_audio".
  std::string key = side + "/frame_" + key_of(name);
  if (auto it = w->side_items.find(key); it != w->side_items.end()) return it->second;
  auto* sub = new QWidget(side_frame);
  auto* l = new QVBoxLayout(sub);
  l->setContentsMargins(ui::layout::kSideButtonPad, ui::layout::kSideButtonPad, ui::layout::kSideButtonPad,
                        ui::layout::kSideButtonPad);
  auto* label = new QLabel(name, sub);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setStyleSheet("color: #DCE4EE; background-color: #3F3F3F; border-radius: 4px; padding: 2px;");
  l->addWidget(label);
  side_frame->layout()->addWidget(sub);
  w->side_items[key] = sub;
  return sub;
}

}  // namespace

QPushButton* toolkit_UI::_add_button_to_side_frames_of_window(const std::string& window_id, const std::string& side,
                                                              const QString& text, std::function<void()> command,
                                                              const QString& sub_frame) {
  QWidget* frame = nullptr;
  ui::VWindow* w = side_frame_window(window_id, side, &frame);
  if (!w) return nullptr;
  QWidget* target = side_sub_frame(w, frame, side, sub_frame);
  // With no group and text "Copy" on the right the key is "right//button_copy"; a second button
  // whose text matches after trimming and lowercasing is refused with nullptr.
  std::string key = side + "/" + key_of(sub_frame) + "/button_" + key_of(text);
  if (w->side_items.count(key)) return nullptr;
  auto* b = new QPushButton(text, target);
  b->setFixedWidth(ui::layout::kSideButtonWidth);
  // A label longer than the button ("Send to Assistant with TC") is drawn a
  // little smaller rather than clipped; the column keeps its width.
  const int room = ui::layout::kSideButtonWidth - 2 * ui::layout::kSideButtonPad;
  const int need = b->fontMetrics().horizontalAdvance(text);
  if (need > room) {
    QFont font = b->font();
    // room is 200 − 2×10 = 180 px; text needing 240 px gives scale 0.75, so a 15 px font becomes
    // 11 px. Pixel fonts stop at 8 px and point fonts at 6 pt.
    const double scale = static_cast<double>(room) / need;
    if (font.pixelSize() > 0)
      font.setPixelSize(std::max(8, static_cast<int>(font.pixelSize() * scale)));
    else
      font.setPointSizeF(std::max(6.0, font.pointSizeF() * scale));
    b->setFont(font);
    b->setToolTip(text);
  }
  // An empty command is checked at click time, so the button is still added and clicking it does
  // nothing.
  QObject::connect(b, &QPushButton::clicked, b, [command] {
    if (command) command();
  });
  target->layout()->addWidget(b);
  w->side_items[key] = b;
  frame->show();
  return b;
}

QCheckBox* toolkit_UI::_add_switch_to_side_frames_of_window(const std::string& window_id, const std::string& side,
                                                            std::function<void(bool)> command,
                                                            const QString& switch_text, const QString& sub_frame,
                                                            const QString& label_text) {
  QWidget* frame = nullptr;
  ui::VWindow* w = side_frame_window(window_id, side, &frame);
  if (!w) return nullptr;
  QWidget* target = side_sub_frame(w, frame, side, sub_frame);
  // The label text, when given, names the key; otherwise the switch's own text does.
  std::string key = side + "/" + key_of(sub_frame) + "/switch_" + key_of(label_text.isEmpty() ? switch_text : label_text);
  if (w->side_items.count(key)) return nullptr;
  auto* row = new QWidget(target);
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(ui::layout::kSideButtonPad, 2, ui::layout::kSideButtonPad, 6);
  if (!label_text.isEmpty()) {
    auto* label = new QLabel(label_text, row);
    label->setMinimumWidth(ui::layout::kSideLabelWidth);
    l->addWidget(label, 1, Qt::AlignLeft);
  }
  auto* sw = new QCheckBox(switch_text, row);
  sw->setMinimumWidth(ui::layout::kSideSwitchWidth);
  QObject::connect(sw, &QCheckBox::toggled, sw, [command](bool on) {
    if (command) command(on);
  });
  l->addWidget(sw, 0, Qt::AlignRight);
  target->layout()->addWidget(row);
  w->side_items[key] = sw;
  frame->show();
  return sw;
}

// ---- status labels ----

bool toolkit_UI::update_window_status_label(const std::string& window_id, const QString& text,
                                            const std::string& color) {
  ui::VWindow* w = get_window_by_id(window_id);
  if (!w) {
    QLOG_WARNING("Cannot update status label for window with id {} - window not found.", window_id);
    return false;
  }
  if (!w->status_label) {
    QLOG_ERROR("Cannot update status label for window with id {} - label attribute not found.", window_id);
    return false;
  }
  QString current = w->status_label->text();
  QString shown = text;
  // A new text whose part before the first dot matches the current one (ignoring case) adds a dot
  // to the current text instead: "Working." becomes "Working..". Once the current text's dotted
  // tail reaches 50 characters, the new text replaces it.
  if (!text.isEmpty() && before_first_dot(text).compare(before_first_dot(current), Qt::CaseInsensitive) == 0) {
    int dot = current.indexOf('.');
    int tail = dot < 0 ? 0 : static_cast<int>(current.size()) - dot;
    shown = tail < 50 ? current + "." : text;
  }
  w->status_label->setText(shown);
  w->status_label->setStyleSheet("color: " + ui::theme_color(color).name() + ";");
  // Clearing the label does not count as an update, so the time used by reset_status_label_after
  // stays the last non-empty one.
  if (!text.isEmpty()) w->status_label_updated = std::chrono::steady_clock::now();
  return true;
}

std::optional<QString> toolkit_UI::get_window_status_label_text(const std::string& window_id) const {
  ui::VWindow* w = get_window_by_id(window_id);
  if (!w || !w->status_label) return std::nullopt;
  return w->status_label->text();
}

bool toolkit_UI::reset_status_label_after(const std::string& window_id, double seconds) {
  ui::VWindow* w = get_window_by_id(window_id);
  if (!w) {
    QLOG_WARNING("Cannot reset status label for window with id {} - window not found.", window_id);
    return false;
  }
  if (!w->status_label) {
    QLOG_ERROR("Cannot update status label for window with id {} - label attribute not found.", window_id);
    return false;
  }
  auto age = std::chrono::duration<double>(std::chrono::steady_clock::now() - w->status_label_updated).count();
  // Returns false without clearing while the last update is newer than the given seconds; the
  // caller must call again later.
  if (age <= seconds) return false;
  w->status_label->setText("");
  return true;
}

// ---- on top ----

bool toolkit_UI::get_window_on_top_state(const std::string& window_id) const {
  ui::VWindow* w = get_window_by_id(window_id);
  return w && (w->windowFlags() & Qt::WindowStaysOnTopHint);
}

bool toolkit_UI::window_on_top(const std::string& window_id, std::optional<bool> on_top) {
  ui::VWindow* w = get_window_by_id(window_id);
  if (!w) return false;
  bool state = on_top ? *on_top : !get_window_on_top_state(window_id);
  bool visible = w->isVisible();
  // Changing window flags hides a shown widget, so a visible window is shown again.
  w->setWindowFlag(Qt::WindowStaysOnTopHint, state);
  if (visible) w->show();
  return state;
}

bool toolkit_UI::window_on_top_button(QPushButton* button, const std::string& window_id, std::optional<bool> on_top) {
  bool state = window_on_top(window_id, on_top);
  // A missing window reports false, so the button then reads "Keep on top".
  if (button) button->setText(state ? "Don't keep on top" : "Keep on top");
  return state;
}

// ---- notifications ----

void toolkit_UI::notify_via_os(const QString& title, const QString& text, const std::string& log_line) {
  QLOG_INFO("{}", log_line);
  // Title and text travel as separate arguments, never through a shell.
  std::string notifier = find_on_path("notify-send");
  // The system notifier is used only when it is on the PATH, a display is set and the spawn
  // returns a positive value; otherwise the message goes to the main window's status label.
  if (!notifier.empty() && !qEnvironmentVariableIsEmpty("DISPLAY") &&
      spawn_detached({notifier, "--app-name=Vantrel", title.toStdString(), text.toStdString()}) > 0)
    return;
  if (!update_window_status_label("main", title + ": " + text)) QLOG_ERROR("Cannot notify user via OS");
}

void toolkit_UI::notify_via_messagebox(const std::string& type, const QString& message,
                                       const std::optional<std::string>& log_message, const QString& title,
                                       QWidget* parent) {
  std::string line = log_message ? *log_message : message.toStdString();
  // Only error, warning and info open a box; any other type is logged at debug level and shows
  // nothing.
  if (type == "error") {
    QLOG_ERROR("{}", line);
  } else if (type == "warning") {
    QLOG_WARNING("{}", line);
  } else if (type == "info") {
    QLOG_INFO("{}", line);
  } else {
    QLOG_DEBUG("{}", line);
    return;
  }
  show_message(type, title, message);
}

// ---- dialogs ----

std::optional<std::string> toolkit_UI::ask_for_target_dir(const QString& title,
                                                          const std::optional<std::string>& target_dir) {
  // A given directory becomes the dialog's starting place before it opens; a cancelled dialog
  // leaves that remembered directory as set.
  if (target_dir) app_.update_initial_target_dir(*target_dir);
  if (auto* m = main_window()) m->raise();
  QString dir = dir_dialog(title.isEmpty() ? "Where should we save the files?" : title,
                           QString::fromStdString(app_.initial_target_dir().string()));
  if (dir.isEmpty()) return std::nullopt;
  app_.update_initial_target_dir(dir.toStdString());
  return dir.toStdString();
}

std::optional<std::vector<std::string>> toolkit_UI::ask_for_target_file(const QString& filter,
                                                                        const std::optional<std::string>& target_dir,
                                                                        bool multiple) {
  if (target_dir) app_.update_initial_target_dir(*target_dir);
  if (auto* m = main_window()) m->raise();
  QStringList files = file_dialog(multiple ? "Choose the files" : "Choose a file",
                                  QString::fromStdString(app_.initial_target_dir().string()), filter, multiple);
  if (files.isEmpty()) return std::nullopt;
  // The folder of the first chosen file becomes the next starting directory.
  app_.update_initial_target_dir(QFileInfo(files.first()).absolutePath().toStdString());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.toStdString());
  return out;
}

std::optional<std::string> toolkit_UI::ask_for_save_file(const std::optional<std::string>& target_dir,
                                                         const QString& title, const QString& filter) {
  if (target_dir) app_.update_initial_target_dir(*target_dir);
  if (auto* m = main_window()) m->raise();
  QString f = save_dialog(title.isEmpty() ? "Save file.." : title,
                          QString::fromStdString(app_.initial_target_dir().string()), filter);
  if (f.isEmpty()) return std::nullopt;
  app_.update_initial_target_dir(QFileInfo(f).absolutePath().toStdString());
  return f.toStdString();
}

void toolkit_UI::open_file_in_os(const std::string& path) {
  QFileInfo info(QString::fromStdString(path));
  if (!info.exists()) {
    notify_via_messagebox("error", QString("File not found: %1").arg(info.filePath()), {}, "Error");
    return;
  }
  // A failure to open is only logged; the user is not shown a box.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath())))
    QLOG_ERROR("Please open the file manually on your system: {}", path);
}

void toolkit_UI::copy_to_clipboard(const QString& text) {
  // Leading and trailing whitespace is removed before copying.
  QGuiApplication::clipboard()->setText(text.trimmed());
  QLOG_DEBUG("Copied text to clipboard");
}

// ---- utilities ----

namespace ui {

// Empty text passes, as do Unicode digits; signs and decimal points fail.
bool only_allow_integers(const QString& text) {
  for (QChar c : text)
    if (!c.isDigit()) return false;
  return true;
}

bool only_allow_integers_non_null(const QString& text) { return !text.isEmpty() && only_allow_integers(text); }

bool only_allow_floats(const QString& text) {
  // Empty text passes so the field can be cleared while typing; otherwise the trimmed text must
  // parse fully as a number.
  if (text.isEmpty()) return true;
  bool ok = false;
  text.trimmed().toDouble(&ok);
  return ok;
}

void bind_sync_functions(QLineEdit* entry, QSlider* slider, double lowest, double highest, int decimals) {
  // The slider works in integer steps of 10^-decimals. With decimals 1 and a range of 0 to 2, the
  // slider runs 0 to 20; entering "1.26" gives 13 and the entry shows "1.3", and "5" is clamped to
  // 20 and shows "2.0".
  const double unit = std::pow(10.0, decimals);
  slider->setRange(static_cast<int>(std::lround(lowest * unit)), static_cast<int>(std::lround(highest * unit)));
  auto text_of = [decimals, unit](int v) {
    return decimals == 0 ? QString::number(std::lround(v / unit)) : QString::number(v / unit, 'f', decimals);
  };
  auto sync_from_entry = [=] {
    bool ok = false;
    double v = entry->text().trimmed().toDouble(&ok);
    if (ok) {
      v = std::clamp(std::round(v * unit) / unit, lowest, highest);
      slider->setValue(static_cast<int>(std::lround(v * unit)));
    }
    // The entry is always rewritten from the slider, so text that cannot be parsed is replaced by
    // the slider's current value.
    entry->setText(text_of(slider->value()));
  };
  QObject::connect(entry, &QLineEdit::editingFinished, entry, sync_from_entry);
  QObject::connect(slider, &QSlider::valueChanged, entry, [=](int v) { entry->setText(text_of(v)); });
}

QString split_label(const QString& text, int width) {
  QStringList lines;
  QString line;
  // Greedy wrap by character count; repeated spaces collapse, and a word longer than width stays
  // whole on its own line. "one two three" at width 7 gives "one two" and "three".
  for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
    if (line.isEmpty()) {
      line = word;
    } else if (line.size() + 1 + word.size() <= width) {
      line += " " + word;
    } else {
      lines << line;
      line = word;
    }
  }
  if (!line.isEmpty()) lines << line;
  return lines.join("\n");
}

}  // namespace ui

}  // namespace vantrel
