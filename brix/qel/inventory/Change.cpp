/*
 * Sends a change record to the master agent as text, and holds the two process-wide hooks that
 * changes rely on: the provider of the connection to the master, and the target that changes are
 * applied to. Both hooks may be unset, in which case sending quietly does nothing and applying
 * logs an error and returns false.
 */
#include "brix/public/Change.h"

#include <atomic>
#include <mutex>

#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/MasterConnection.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Brix::Notifications {

void Change::SendToMaster(MsgConnection* master) const {
    Quillet::Ref<MsgConnection> link(master);
    // Without a connection from the caller, the installed provider is asked for one.
    if (!link) link = Brix::Inventory::GetMasterConnection();
    if (!link) return;
    std::string text;
    Serialize(text);
    try {
        Quillet::Ref<MsgLib::Msg> msg;
        Brix::Cluster::EncodeCountedText(GetMsgType(), text, msg);
        link->Send(msg.GetPtr());
    } catch (const Quillet::Exception& e) {
        // A failed send is logged and goes no further, so the caller does not learn of it.
        QUILLET_LOG(Brix::Inventory::InvtLogger(), Quillet::Service::Level::Error,
                    "[Change::SendToMaster] Failed to send vm state update to master: %1",
                    e.what());
    }
}

}  // namespace Brix::Notifications

namespace Brix::Inventory {

namespace {
std::mutex& ProviderLock() {
    // Built on first use, so the hook can be set during static initialisation as well.
    static std::mutex lock;
    return lock;
}
MasterConnectionProvider& Provider() {
    static MasterConnectionProvider provider;
    return provider;
}
}  // namespace

void SetMasterConnectionProvider(MasterConnectionProvider provider) {
    std::lock_guard<std::mutex> hold(ProviderLock());
    Provider() = std::move(provider);
}

Quillet::Ref<MsgConnection> GetMasterConnection() {
    MasterConnectionProvider provider;
    {
        std::lock_guard<std::mutex> hold(ProviderLock());
        // Copied under the lock but called outside it, so a provider that is slow or sets a new
        // one cannot block or deadlock here.
        provider = Provider();
    }
    return provider ? provider() : nullptr;
}

}  // namespace Brix::Inventory

namespace Brix::Inventory {

namespace {
std::atomic<ChangeTarget*> g_target{nullptr};
}

void SetChangeTarget(ChangeTarget* target) {
    g_target.store(target);
}
ChangeTarget* GetChangeTarget() {
    return g_target.load();
}

bool ApplyToInstalled(const std::function<bool(ChangeTarget&)>& apply, const char* what,
                      const std::string& id) {
    // Read once, so the test and the call use the same pointer.
    ChangeTarget* inventory = GetChangeTarget();
    if (inventory) return apply(*inventory);
    QUILLET_LOG(InvtLogger(), Quillet::Service::Level::Error,
                "No inventory to apply the %1 change for %2 to", what, id);
    return false;
}

}  // namespace Brix::Inventory
