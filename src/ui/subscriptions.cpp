// Window subscriptions to announcements.
#include "core/logger.h"
#include "core/toolkit_ops/processing_queue.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

struct toolkit_UI::Subscription {
  std::function<void()> callback;
};

bool toolkit_UI::add_observer_to_window(const std::string& window_id, const std::string& action,
                                        std::function<void()> callback, bool dettach_after_call) {
  auto& observers = windows_observers_[window_id];
  if (observers.count(action)) return false;
  auto sub = std::make_shared<Subscription>();
  sub->callback = std::move(callback);
  observers[action] = sub;
  return true;
}

void toolkit_UI::remove_observer_from_window(const std::string& window_id, const std::optional<std::string>& action) {
  auto it = windows_observers_.find(window_id);
  if (it == windows_observers_.end()) return;
  if (action)
    it->second.erase(*action);
  else
    it->second.clear();
  if (it->second.empty()) windows_observers_.erase(it);
}

bool toolkit_UI::window_has_observer(const std::string& window_id, const std::string& action) const {
  auto it = windows_observers_.find(window_id);
  return it != windows_observers_.end() && it->second.count(action);
}

bool toolkit_UI::queue_has_items() const { return queue_ && !queue_->get_all_queue_items().empty(); }

}  // namespace vantrel
