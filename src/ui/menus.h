#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;

namespace vantrel {

class toolkit_UI;

namespace ui {
class VWindow;
}

// The menu bar: every main action by name, each item enabled for the window
// the user works in, decided each time its menu opens. The main window's bar
// acts on the focused window; a window's own bar acts on that window.
class UImenus : public QObject {
  Q_OBJECT
 public:
  UImenus(toolkit_UI& ui, ui::VWindow* parent);
  ~UImenus() override;

  void load_menubar();
  void update_current_window_references();
  bool loaded() const { return loaded_; }
  QMenuBar* menubar() const { return menubar_; }

  // Sets every item of the menu as the rules say (the menu does it on opening).
  void update_menu(const QString& menu_title);
  QMenu* menu(const QString& menu_title) const;
  QAction* action(const QString& menu_title, const QString& item_text) const;
  // Whether the item's rule holds for the current window, whether or not its
  // feature is built yet.
  bool applies(const QString& menu_title, const QString& item_text) const;

  const std::string& current_window_id() const { return current_window_id_; }
  const std::optional<std::string>& current_window_type() const { return current_window_type_; }

  // "File Browser" here, "Finder" on macOS, "Explorer" on Windows.
  static QString file_manager_name();
  // Starts the file manager with the path as an argument, never a shell;
  // tests replace it.
  std::function<bool(const QString& program, const QStringList& arguments)> start_file_manager;
  // Opens a web page in the browser; false when none could be started. Tests replace it.
  std::function<bool(const QString& url)> open_url;

  // The Help menu's pages; without a browser a message gives the address.
  void open_web_page(const QString& url);
  void open_last_used_folder();
  // Shows the folder's path as well: a file manager may not be there to open it.
  void open_configuration_folder();
  void show_transcription_in_file_manager();

  static inline const QString kNotAvailable = "This feature is not available yet.";

 private:
  struct Item {
    QString text;
    QString hint;  // with Ctrl, shown as "Control" (or "Command" on macOS)
    // Whether the item applies to the current window; always when empty.
    std::function<bool()> applies;
    std::function<void()> action;
    // The switch for features not built yet: false keeps the item disabled
    // with a tooltip saying so.
    bool available = true;
    bool check = false;
    std::function<bool()> checked;  // check items: the state to show
    QAction* qaction = nullptr;
  };
  struct Menu {
    QString title;
    std::vector<Item> items;  // an item without text is a separator
    QMenu* qmenu = nullptr;
  };

  void build_menus();
  void add_menu(Menu menu);
  const Item* find_item(const QString& menu_title, const QString& item_text) const;
  bool is_transcription() const;
  bool has_selection() const;
  bool connected() const;
  bool has_timeline() const;
  bool window_has_text_area() const;
  bool text_area_has_selection() const;
  bool open_folder(const std::string& path);
  static QString key_hint(const QString& hint);

  toolkit_UI& ui_;
  ui::VWindow* parent_;
  bool is_main_ = false;
  QMenuBar* menubar_ = nullptr;
  std::vector<Menu> menus_;
  std::string current_window_id_;
  std::optional<std::string> current_window_type_;
  bool keep_main_on_top_ = false;
  bool loaded_ = false;
};

}  // namespace vantrel
