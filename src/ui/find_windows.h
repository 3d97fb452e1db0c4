#pragma once

#include <QPointer>
#include <QString>

#include <map>
#include <optional>
#include <string>

#include "ui/find_window.h"

namespace vantrel {

class toolkit_UI;

// The find (and replace) windows, one per searched window at most, reached
// through toolkit_UI::find_windows(). GUI thread only.
class FindWindows {
 public:
  explicit FindWindows(toolkit_UI& ui);

  // The find window's id; absent when it could not be opened (or was open already).
  std::optional<std::string> open_find_replace_window(const std::string& parent_window_id, const FindTarget& target,
                                                      const QString& title = "Find and Replace",
                                                      const QString& find_text = {}, const QString& replace_text = {},
                                                      std::string window_id = {});
  void destroy_find_replace_window(const std::string& window_id);
  FindWindow* find_window(const std::string& window_id) const;
  // Closes the find windows searching a window that closes.
  void destroy_find_windows_of(const std::string& parent_window_id);

 private:
  toolkit_UI& ui_;
  std::map<std::string, QPointer<FindWindow>> find_windows_;
};

}  // namespace vantrel
