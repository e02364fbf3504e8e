#pragma once
// A listener that keeps every change it is told of, and how many
// notifications brought them.

#include <mutex>
#include <vector>

#include "brix/qel/events/Notifications.h"

namespace InventoryTest {

template <class T>
class Recorder : public Brix::Notifications::NotificationHandler<T>,
                 public Quillet::ObjectImpl {
  public:
    void Handle(const Brix::Notifications::Notification<T>* notification) override {
        std::lock_guard<std::mutex> hold(lock);
        ++batches;
        for (const auto& change : notification->changes) seen.push_back(change);
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    }
    std::mutex lock;
    int batches = 0;
    std::vector<Quillet::Ref<T>> seen;
};

}  // namespace InventoryTest
