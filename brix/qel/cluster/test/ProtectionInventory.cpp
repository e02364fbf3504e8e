#include "brix/qel/cluster/test/ProtectionInventory.h"

#include <mutex>

#include "brix/qel/events/Notifications.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/InventoryModule.h"

namespace ProtectionTest {

namespace {

using Brix::Notifications::Notification;
using Brix::Notifications::VmStateChange;

class Recorder : public Brix::Notifications::NotificationHandler<VmStateChange>,
                 public Quillet::ObjectImpl {
  public:
    void Handle(const Notification<VmStateChange>* notification) override {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& change : notification->changes)
            if (change->isProtected.IsSet()) protection[change->id] = change->isProtected.GetValue();
    }
    std::mutex lock;
    std::map<std::string, bool> protection;
};

// Hands every published VM notification to the cluster manager.
class Forwarder : public Brix::Notifications::NotificationHandler<VmStateChange>,
                  public Quillet::ObjectImpl {
  public:
    explicit Forwarder(Brix::Cluster::ClusterManagerImpl& cluster) : _cluster(cluster) {}
    void Handle(const Notification<VmStateChange>* notification) override {
        _cluster.Datastores().QueueVmNotification(
            Quillet::Ref<Notification<VmStateChange>>(
                const_cast<Notification<VmStateChange>*>(notification)));
    }

  private:
    Brix::Cluster::ClusterManagerImpl& _cluster;
};

class Joined : public JoinedInventory {
  public:
    explicit Joined(Brix::Cluster::ClusterManagerImpl& cluster)
        : _cluster(cluster),
          _inventory(
              new Brix::Inventory::InventoryManagerImpl(Brix::MakeProcessAgentContext())),
          _recorder(new Recorder) {
        _inventory->StartUpdateQueue();
        Brix::Inventory::JoinProtection(cluster, *_inventory);
        Notification<VmStateChange>::AddListener(_recorder.GetPtr());
    }
    ~Joined() override {
        Notification<VmStateChange>::RemoveListener(_recorder.GetPtr());
        if (_forwarder) Notification<VmStateChange>::RemoveListener(_forwarder.GetPtr());
        _inventory->WaitForUpdates(5000);
    }
    bool Wait() override { return _inventory->WaitForUpdates(5000); }
    std::map<std::string, bool> Protection() override {
        std::lock_guard<std::mutex> hold(_recorder->lock);
        return _recorder->protection;
    }

    void QueueStmAttributes(const std::vector<std::string>& vms,
                            const QelStmAttributes& attributes) override {
        QelQueueStmAttributes(vms, attributes, *_inventory);
    }
    void ForwardVmChanges() override {
        if (_forwarder) return;
        _forwarder = new Forwarder(_cluster);
        Notification<VmStateChange>::AddListener(_forwarder.GetPtr());
    }

  private:
    Brix::Cluster::ClusterManagerImpl& _cluster;
    Quillet::Ref<Brix::Inventory::InventoryManagerImpl> _inventory;
    Quillet::Ref<Recorder> _recorder;
    Quillet::Ref<Forwarder> _forwarder;
};

}  // namespace

void QueueMemReservation(Brix::Cluster::ClusterManagerImpl& cluster, const std::string& vm,
                         int64_t memReservation) {
    Quillet::Ref<VmStateChange> change(new VmStateChange(vm));
    change->memRes.Set(memReservation);
    cluster.Datastores().QueueVmNotification(
        new Notification<VmStateChange>(change.GetPtr()));
}

void QueueStmMarks(Brix::Cluster::ClusterManagerImpl& cluster, const std::string& vm,
                   std::optional<int64_t> startTimeUSecs, std::optional<std::string> hostId) {
    Quillet::Ref<VmStateChange> change(new VmStateChange(vm));
    if (startTimeUSecs) change->stmStartTimeUSecs.Set(*startTimeUSecs);
    if (hostId) change->stmVMFailoverPreferredHostId.Set(*hostId);
    cluster.Datastores().QueueVmNotification(
        new Notification<VmStateChange>(change.GetPtr()));
}

std::unique_ptr<JoinedInventory> JoinInventory(Brix::Cluster::ClusterManagerImpl& cluster) {
    return std::make_unique<Joined>(cluster);
}

}  // namespace ProtectionTest
