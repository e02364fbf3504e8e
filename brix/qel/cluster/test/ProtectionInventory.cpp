#include "brix/qel/cluster/test/ProtectionInventory.h"

#include <mutex>

#include "brix/qel/Notifications.h"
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

class Joined : public JoinedInventory {
  public:
    explicit Joined(Brix::Cluster::ClusterManagerImpl& cluster)
        : _inventory(new Brix::Inventory::InventoryManagerImpl), _recorder(new Recorder) {
        _inventory->StartUpdateQueue();
        Brix::Inventory::JoinProtection(cluster, *_inventory);
        Notification<VmStateChange>::AddListener(_recorder.GetPtr());
    }
    ~Joined() override {
        Notification<VmStateChange>::RemoveListener(_recorder.GetPtr());
        _inventory->WaitForUpdates(5000);
    }
    bool Wait() override { return _inventory->WaitForUpdates(5000); }
    std::map<std::string, bool> Protection() override {
        std::lock_guard<std::mutex> hold(_recorder->lock);
        return _recorder->protection;
    }

  private:
    Quillet::Ref<Brix::Inventory::InventoryManagerImpl> _inventory;
    Quillet::Ref<Recorder> _recorder;
};

}  // namespace

void QueueMemReservation(Brix::Cluster::ClusterManagerImpl& cluster, const std::string& vm,
                         int64_t memReservation) {
    Quillet::Ref<VmStateChange> change(new VmStateChange(vm));
    change->memRes.Set(memReservation);
    cluster.QueueVmNotification(new Notification<VmStateChange>(change.GetPtr()));
}

std::unique_ptr<JoinedInventory> JoinInventory(Brix::Cluster::ClusterManagerImpl& cluster) {
    return std::make_unique<Joined>(cluster);
}

}  // namespace ProtectionTest
