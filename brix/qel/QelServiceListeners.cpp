#include <functional>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/QelServiceFeeds.h"
#include "brix/qel/Notifications.h"

namespace {

using Brix::Notifications::ClusterStateChange;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::InitialProtectedList;
using Brix::Notifications::Notification;
using Brix::Notifications::VmStateChange;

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

template <class T>
class FeedListener final : public Brix::Notifications::NotificationHandler<T>,
                           public Quillet::ObjectImpl {
  public:
    explicit FeedListener(std::function<void(const T&)> handle) : _handle(std::move(handle)) {}
    void Handle(const Notification<T>* notification) override {
        for (const Quillet::Ref<T>& change : notification->changes)
            if (change) _handle(*change);
    }

  private:
    std::function<void(const T&)> _handle;
};

// The listeners of one master term.
class MasterListeners final : public Quillet::ObjectImpl {
  public:
    explicit MasterListeners(const QelMasterFeeds& feeds)
        : hosts(new FeedListener<HostStateChange>([feeds](const HostStateChange& c) {
              feeds.host(c.hostId, c.removed, c.state);
          })),
          datastores(new FeedListener<DsStateChange>(
              [feeds](const DsStateChange& c) { feeds.datastore(c.path, c.changeType); })),
          vms(new FeedListener<VmStateChange>([feeds](const VmStateChange& c) {
              if (feeds.vm) feeds.vm(c.id, c.isProtected, c.unProtectReq);
          })),
          protectedLists(new FeedListener<InitialProtectedList>(
              [feeds](const InitialProtectedList& c) {
                  feeds.protectedList(c.datastorePath, c.vmIds);
              })) {
        Notification<HostStateChange>::AddListener(hosts.GetPtr());
        Notification<DsStateChange>::AddListener(datastores.GetPtr());
        Notification<VmStateChange>::AddListener(vms.GetPtr());
        Notification<InitialProtectedList>::AddListener(protectedLists.GetPtr());
    }
    void Remove() {
        Notification<HostStateChange>::RemoveListener(hosts.GetPtr());
        Notification<DsStateChange>::RemoveListener(datastores.GetPtr());
        Notification<VmStateChange>::RemoveListener(vms.GetPtr());
        Notification<InitialProtectedList>::RemoveListener(protectedLists.GetPtr());
    }

    Quillet::Ref<FeedListener<HostStateChange>> hosts;
    Quillet::Ref<FeedListener<DsStateChange>> datastores;
    Quillet::Ref<FeedListener<VmStateChange>> vms;
    Quillet::Ref<FeedListener<InitialProtectedList>> protectedLists;
};

}  // namespace

Quillet::Ref<Quillet::Object> QelFollowMasterFeeds(const QelMasterFeeds& feeds) {
    return Quillet::Ref<Quillet::Object>(new MasterListeners(feeds));
}

void QelUnfollowMasterFeeds(Quillet::Object* listeners) {
    if (auto* master = dynamic_cast<MasterListeners*>(listeners)) master->Remove();
}

Quillet::Ref<Quillet::Object> QelFollowClusterState(std::function<void(uint32_t)> handle) {
    Quillet::Ref<StateListener> listener(new StateListener(std::move(handle)));
    Notification<ClusterStateChange>::AddListener(listener.GetPtr());
    return Quillet::Ref<Quillet::Object>(listener.GetPtr());
}

void QelUnfollowClusterState(Quillet::Object* listener) {
    if (auto* state = dynamic_cast<StateListener*>(listener))
        Notification<ClusterStateChange>::RemoveListener(state);
}
