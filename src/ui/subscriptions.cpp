// Window subscriptions to the hub's announcements. An announcement may come
// from any thread; the window's callback always runs on the GUI thread.
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <atomic>

#include "core/logger.h"
#include "core/toolkit_ops/processing_queue.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "ui/toolkit_ui.h"

namespace vantrel {

struct toolkit_UI::Subscription : public Observer {
  std::string window_id;
  std::string action;
  std::function<void()> callback;
  bool dettach_after_call = false;
  ToolkitOps* hub = nullptr;
  QPointer<QWidget> window;  // the callback is dropped once the window is gone
  std::atomic<bool> active{true};
  // Announcements that arrive while a call is waiting fold into it: the
  // callback reads the current state, so one call serves them all.
  std::atomic<bool> pending{false};

  void update() override {
    if (!active.load()) return;
    if (pending.exchange(true)) return;
    QPointer<QWidget> target = window;
    auto self = std::static_pointer_cast<Subscription>(shared_from_this());
    if (dettach_after_call) {
      active = false;
      if (hub) hub->dettach_observer(action, self);
    }
    // A 1 ms timer on the GUI thread: safe from worker threads.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [target, self] {
          QTimer::singleShot(1, QCoreApplication::instance(), [target, self] {
            self->pending = false;
            if (!target) return;
            if (!self->active.load() && !self->dettach_after_call) return;
            if (self->callback) self->callback();
          });
        },
        Qt::QueuedConnection);
  }
};

bool toolkit_UI::add_observer_to_window(const std::string& window_id, const std::string& action,
                                        std::function<void()> callback, bool dettach_after_call) {
  auto& observers = windows_observers_[window_id];
  if (observers.count(action)) return false;
  auto sub = std::make_shared<Subscription>();
  sub->window_id = window_id;
  sub->action = action;
  sub->callback = std::move(callback);
  sub->dettach_after_call = dettach_after_call;
  sub->hub = hub_;
  sub->window = get_window_by_id(window_id);
  if (hub_) hub_->attach_observer(action, sub);
  observers[action] = sub;
  return true;
}

void toolkit_UI::remove_observer_from_window(const std::string& window_id, const std::optional<std::string>& action) {
  auto it = windows_observers_.find(window_id);
  if (it == windows_observers_.end()) return;
  auto detach = [this](const std::shared_ptr<Subscription>& sub) {
    bool was_active = sub->active.exchange(false);
    sub->callback = nullptr;
    if (hub_ && was_active) hub_->dettach_observer(sub->action, sub);
  };
  if (action) {
    auto a = it->second.find(*action);
    if (a == it->second.end()) return;
    detach(a->second);
    it->second.erase(a);
  } else {
    for (auto& [name, sub] : it->second) detach(sub);
    it->second.clear();
  }
  if (it->second.empty()) windows_observers_.erase(it);
}

bool toolkit_UI::window_has_observer(const std::string& window_id, const std::string& action) const {
  auto it = windows_observers_.find(window_id);
  return it != windows_observers_.end() && it->second.count(action);
}

}  // namespace vantrel

namespace vantrel {

bool toolkit_UI::queue_has_items() const { return queue_ && !queue_->get_all_queue_items().empty(); }

}  // namespace vantrel
