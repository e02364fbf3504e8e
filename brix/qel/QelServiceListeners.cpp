#include <functional>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/Notifications.h"

namespace {

using Brix::Notifications::ClusterStateChange;
using Brix::Notifications::Notification;

class StateListener final : public Brix::Notifications::NotificationHandler<ClusterStateChange>,
                            public Quillet::ObjectImpl {
  public:
    explicit StateListener(std::function<void(uint32_t)> handle) : _handle(std::move(handle)) {}
    void Handle(const Notification<ClusterStateChange>* notification) override {
        if (!notification->changes.empty()) _handle(notification->changes.front()->state);
    }

  private:
    std::function<void(uint32_t)> _handle;
};

}  // namespace

Quillet::Ref<Quillet::Object> QelFollowClusterState(std::function<void(uint32_t)> handle) {
    Quillet::Ref<StateListener> listener(new StateListener(std::move(handle)));
    Notification<ClusterStateChange>::AddListener(listener.GetPtr());
    return Quillet::Ref<Quillet::Object>(listener.GetPtr());
}

void QelUnfollowClusterState(Quillet::Object* listener) {
    if (auto* state = dynamic_cast<StateListener*>(listener))
        Notification<ClusterStateChange>::RemoveListener(state);
}
