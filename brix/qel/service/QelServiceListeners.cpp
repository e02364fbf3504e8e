#include <functional>

#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/service/QelServiceFeeds.h"
#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"

namespace {

using Brix::Notifications::Bus;
using Brix::Notifications::ClusterConfigChange;
using Brix::Notifications::ClusterStateChange;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::InitialProtectedList;
using Brix::Notifications::Notification;
using Brix::Notifications::VmStateChange;

// One listener of whole notifications of type T on one bus, kept by the
// returned object.
template <class T>
class WholeListener final : public Brix::Notifications::NotificationHandler<T>,
                            public Quillet::ObjectImpl {
  public:
    using Handle_ = std::function<void(const Notification<T>&)>;
    WholeListener(Bus& bus, Handle_ handle) : bus(&bus), _handle(std::move(handle)) {}
    void Handle(const Notification<T>* notification) override { _handle(*notification); }

    const Quillet::Ref<Bus> bus;

  private:
    Handle_ _handle;
};

template <class T>
Quillet::Ref<Quillet::Object> Follow(Bus& bus, typename WholeListener<T>::Handle_ handle) {
    Quillet::Ref<WholeListener<T>> listener(new WholeListener<T>(bus, std::move(handle)));
    bus.AddListener<T>(listener.GetPtr());
    return Quillet::Ref<Quillet::Object>(listener.GetPtr());
}

template <class T>
void Unfollow(Quillet::Object* listener) {
    if (auto* whole = dynamic_cast<WholeListener<T>*>(listener))
        whole->bus->template RemoveListener<T>(whole);
}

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
    MasterListeners(Bus& bus, const QelMasterFeeds& feeds)
        : bus(&bus),
          hosts(new FeedListener<HostStateChange>([feeds](const HostStateChange& c) {
              feeds.host(c.hostId, c.removed, c.state);
          })),
          datastores(new FeedListener<DsStateChange>(
              [feeds](const DsStateChange& c) { feeds.datastore(c.path, c.changeType); })),
          // A notification's records go on together: the service applies
          // them under one hold of its write lock.
          vms(new WholeListener<VmStateChange>(
              bus,
              [feeds](const Notification<VmStateChange>& n) {
                  if (!feeds.vms) return;
                  std::vector<QelVmRecord> records;
                  records.reserve(n.changes.size());
                  for (const Quillet::Ref<VmStateChange>& c : n.changes)
                      if (c) records.push_back({c->id, c->isProtected, c->unProtectReq});
                  if (!records.empty()) feeds.vms(records);
              })),
          protectedLists(new FeedListener<InitialProtectedList>(
              [feeds](const InitialProtectedList& c) {
                  feeds.protectedList(c.datastorePath, c.vmIds);
              })) {
        bus.AddListener<HostStateChange>(hosts.GetPtr());
        bus.AddListener<DsStateChange>(datastores.GetPtr());
        bus.AddListener<VmStateChange>(vms.GetPtr());
        bus.AddListener<InitialProtectedList>(protectedLists.GetPtr());
    }
    void Remove() {
        bus->RemoveListener<HostStateChange>(hosts.GetPtr());
        bus->RemoveListener<DsStateChange>(datastores.GetPtr());
        bus->RemoveListener<VmStateChange>(vms.GetPtr());
        bus->RemoveListener<InitialProtectedList>(protectedLists.GetPtr());
    }

    const Quillet::Ref<Bus> bus;
    Quillet::Ref<FeedListener<HostStateChange>> hosts;
    Quillet::Ref<FeedListener<DsStateChange>> datastores;
    Quillet::Ref<WholeListener<VmStateChange>> vms;
    Quillet::Ref<FeedListener<InitialProtectedList>> protectedLists;
};

}  // namespace

Quillet::Ref<Quillet::Object> QelFollowMasterFeeds(Bus& bus, const QelMasterFeeds& feeds) {
    return Quillet::Ref<Quillet::Object>(new MasterListeners(bus, feeds));
}

void QelUnfollowMasterFeeds(Quillet::Object* listeners) {
    if (auto* master = dynamic_cast<MasterListeners*>(listeners)) master->Remove();
}

Quillet::Ref<Quillet::Object> QelFollowClusterState(Bus& bus,
                                                    std::function<void(uint32_t)> handle) {
    return Follow<ClusterStateChange>(
        bus, [handle = std::move(handle)](const Notification<ClusterStateChange>& notification) {
            if (!notification.changes.empty()) handle(notification.changes.front()->state);
        });
}

void QelUnfollowClusterState(Quillet::Object* listener) {
    Unfollow<ClusterStateChange>(listener);
}

Quillet::Ref<Quillet::Object> QelFollowClusterConfig(Bus& bus, std::function<void()> handle) {
    return Follow<ClusterConfigChange>(
        bus, [handle = std::move(handle)](const Notification<ClusterConfigChange>&) { handle(); });
}

void QelUnfollowClusterConfig(Quillet::Object* listener) {
    Unfollow<ClusterConfigChange>(listener);
}

Quillet::Ref<Quillet::Object> QelFollowDumps(
    Bus& bus, std::function<void(Quillet::Writer&, uint32_t)> handle) {
    using Brix::Notifications::DumpStateChange;
    return Follow<DumpStateChange>(
        bus, [handle = std::move(handle)](const Notification<DumpStateChange>& notification) {
            if (notification.changes.empty()) return;
            const Quillet::Ref<DumpStateChange>& first = notification.changes.front();
            if (first && first->writer) handle(*first->writer, first->kind);
        });
}

void QelUnfollowDumps(Quillet::Object* listener) {
    Unfollow<Brix::Notifications::DumpStateChange>(listener);
}

void QelPublishDump(Bus& bus, Quillet::Writer* writer, uint32_t reason) {
    using Brix::Notifications::DumpStateChange;
    Quillet::Ref<Notification<DumpStateChange>> notification(
        new Notification<DumpStateChange>(new DumpStateChange(writer, reason)));
    notification->NotifyListeners(bus);
}

QelInventoryMarks QelFollowInventoryMarks(Quillet::Ref<Brix::AgentPeers> peers) {
    using Brix::Inventory::InventoryManager;
    // The inventory is looked up at each call: it starts after the service.
    auto with = [&peers](void (InventoryManager::*call)(const std::string&)) {
        return [call, peers](const std::string& arg) {
            if (InventoryManager* inventory = peers->Inventory())
                (inventory->*call)(arg);
        };
    };
    QelInventoryMarks marks;
    marks.markFt = with(&InventoryManager::MarkFT);
    marks.markFtDone = with(&InventoryManager::MarkFTDone);
    marks.markSTravin = with(&InventoryManager::MarkSTravin);
    marks.markSTravinDone = with(&InventoryManager::MarkSTravinDone);
    marks.disableDatastore = with(&InventoryManager::SetDatastoreDisabled);
    marks.enableDatastore = with(&InventoryManager::UnsetDatastoreDisabled);
    return marks;
}

void QelQueueStmAttributes(const std::vector<std::string>& vms,
                           const QelStmAttributes& attributes,
                           Brix::Inventory::InventoryManager& to) {
    auto* inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(&to);
    if (!inventory || vms.empty()) return;
    auto put = [](auto& field, const auto& update) {
        if (!update) return;
        if (*update)
            field.Set(**update);
        else
            field.SetNull();
    };
    std::vector<Quillet::Ref<VmStateChange>> changes;
    for (const std::string& vm : vms) {
        Quillet::Ref<VmStateChange> change(new VmStateChange(vm));
        put(change->stmStartTimeUSecs, attributes.startTimeUSecs);
        put(change->stmVMFailoverPreferredHostId, attributes.preferredHostId);
        changes.push_back(change);
    }
    inventory->QueueVmChanges(std::move(changes));
}
