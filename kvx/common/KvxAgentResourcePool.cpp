/*
 * Raises the memory limit of the agent's pool, after making room in the pools above it.
 * ConfigureAgentResourcePool walks down from the root by key prefix, keeping references to the
 * agent pool, the node above it and the node above the system pool. If the agent's limit falls
 * short, it changes the nodes from the top down and passes each one to update before touching the
 * next. Any step that cannot go on ends in Fail, which throws a SystemError.
 */
#include "kvx/common/KvxAgentResourcePool.h"

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;
using Zund::Host::SystemResourceInfo;

namespace {

// The exception is built around an empty fault, which MakeSystemError then replaces with the one
// that carries the reason.
[[noreturn]] void Fail(const std::string& reason) {
    Ostik::Fault::SystemError::Exception error(new Ostik::Fault::SystemError());
    MakeSystemError(error, reason);
    throw error;
}

// Needs a non-null config on the node. The caller checks this for the parent and agent pools and
// creates a config for the grandparent when there is none.
Zund::ResourceAllocationInfo* Memory(SystemResourceInfo* node) {
    if (!node->config->memoryAllocation)
        node->config->memoryAllocation = new Zund::ResourceAllocationInfo();
    return node->config->memoryAllocation.GetPtr();
}

// A limit missing at any level reads as 0, so an agent pool without one needs the whole required
// amount as its increase.
int64_t MemoryLimit(SystemResourceInfo* node) {
    if (!node->config || !node->config->memoryAllocation) return 0;
    return node->config->memoryAllocation->limit.GetValueOr(0);
}

bool IsPrefix(const std::string& prefix, const std::string& text) {
    return text.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= text.size();
}

}  // namespace

void MakeSystemError(Ostik::Fault::SystemError::Exception& out, const std::string& reason) {
    out.fault = new Ostik::Fault::SystemError(reason);
}

// Built on the first call and kept afterwards, so callers may hold on to the reference.
// KvxAgentPoolPath calls this while building its own string, which fixes the order of the two.
const std::string& KvxSystemPoolPath() {
    static const std::string path = "host/zund/Orvane";
    return path;
}

const std::string& KvxAgentPoolPath() {
    static const std::string path = KvxSystemPoolPath() + "/zeb";
    return path;
}

void ConfigureAgentResourcePool(SystemResourceInfo* root, int64_t requiredLimit,
                                const std::function<void(SystemResourceInfo*)>& update) {
    Quillet::Service::Logger* log = KvxLog::Hova();
    const std::string& agentPath = KvxAgentPoolPath();
    if (!root) {
        QUILLET_LOG(log, Level::Error, "System resource is null");
        Fail("System resource is null");
    }
    // Held: writing a node back drops its children, and with them the
    // nodes below it.
    Ref<SystemResourceInfo> agentPool, parent, grandparent;
    // Each round either finds the agent pool, steps to a child or throws, so the loop is left only
    // with agentPool set. With keys host, host/zund, host/zund/Orvane and host/zund/Orvane/zeb, it
    // ends with the last as agentPool, the third as parent and the second as grandparent.
    for (SystemResourceInfo* current = root; current;) {
        if (current->key == agentPath) {
            agentPool = Ref<SystemResourceInfo>(current);
            break;
        }
        SystemResourceInfo* next = nullptr;
        Ostik::DataArray<SystemResourceInfo>* children = current->GetChild();
        for (uint32_t i = 0; i < children->GetLength(); ++i) {
            SystemResourceInfo* child = children->Get(i);
            // The first child whose key begins the agent path is followed; later siblings are not
            // looked at and there is no way back up.
            if (child && IsPrefix(child->key, agentPath)) {
                next = child;
                break;
            }
        }
        if (!next) {
            QUILLET_LOG(log, Level::Error, "System res pool %1 doesn't have child %2",
                        current->key, agentPath);
            Fail("Cannot find system resource pool " + agentPath);
        }
        // Must come before parent is overwritten on the next step: at this point parent is still
        // the node above the system pool. If the system pool is itself the root, grandparent stays
        // null and the check after the loop throws.
        if (current->key == KvxSystemPoolPath()) grandparent = parent;
        parent = Ref<SystemResourceInfo>(current);
        current = next;
    }
    if (!agentPool || !parent || !grandparent) {
        QUILLET_LOG(log, Level::Error, "Cannot find zeb memory hierarchy in system resource pool");
        std::string reason = "Could not find zeb memory hierarchy in system resource pool.";
        if (!agentPool) reason += " zebRP is null";
        if (!parent) reason += " parentRP is null";
        if (!grandparent) reason += " grandparentRP is null";
        Fail(reason);
    }
    // The grandparent is not checked here because a missing config is created for it further down.
    if (!parent->config || !agentPool->config) {
        QUILLET_LOG(log, Level::Error, "Resource config spec is null for %1 or parent", agentPath);
        Fail("Resource config spec is null for " + agentPath);
    }
    const int64_t parentLimit = MemoryLimit(parent.GetPtr());
    const int64_t agentLimit = MemoryLimit(agentPool.GetPtr());
    // The shortfall, which is also what the parent has to gain. A required 800 against a limit of
    // 600 gives 200; against 1000 it gives -200, and nothing is written back.
    const int64_t increase = requiredLimit - agentLimit;
    if (increase < 1) {
        QUILLET_LOG(log, Level::Verbose, "Zeb RP has correct memory limit (%1). Parent RP (%2: %3)",
                    agentLimit, KvxSystemPoolPath(), parentLimit);
        return;
    }
    // A grandparent without a configuration is read as having no limit.
    if (grandparent.GetPtr() != root &&
        (!grandparent->config || !grandparent->config->memoryAllocation ||
         !grandparent->config->memoryAllocation->limit || *grandparent->config->memoryAllocation->limit >= 0)) {
        QUILLET_LOG(log, Level::Warning, "Need to set memory limit for %1 as unlimited",
                    grandparent->key);
        if (!grandparent->config) {
            grandparent->config = new Zund::ResourceConfigSpec();
            grandparent->config->cpuAllocation = new Zund::ResourceAllocationInfo();
        }
        // Here -1 stands for unlimited. A grandparent whose limit is already negative, or which is
        // the root, does not get this far.
        Memory(grandparent.GetPtr())->limit = int64_t{-1};
        grandparent->child = nullptr;
        try {
            update(grandparent.GetPtr());
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(log, Level::Error,
                        "Cannot set memory limit for %1 to unlimited. HA may not configure on "
                        "the host: %2",
                        grandparent->key, e.what());
            Fail("Cannot set memory limit for " + grandparent->key + " to unlimited. ");
        }
    }
    // A negative parent limit means unlimited, so that node already has room and is left as it is.
    if (parentLimit >= 0) {
        // Grows by the shortfall and not to the required size, so whatever else the parent holds
        // keeps its share. A parent at 1000 with a shortfall of 200 goes to 1200, as both
        // reservation and limit.
        const int64_t value = parentLimit + increase;
        QUILLET_LOG(log, Level::Info, "Need to increase memory res and limit for %1 from %2 to %3",
                    KvxSystemPoolPath(), parentLimit, value);
        Memory(parent.GetPtr())->reservation = value;
        Memory(parent.GetPtr())->limit = value;
        parent->child = nullptr;
        try {
            update(parent.GetPtr());
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(log, Level::Error,
                        "Cannot increase memory reservation and limit for %1 from %2 to %3. HA "
                        "may not configure on the host: %4",
                        KvxSystemPoolPath(), parentLimit, value, e.what());
            Fail("Cannot increase memory reservation and limit for " + KvxSystemPoolPath() +
                 " from " + std::to_string(parentLimit) + " to " + std::to_string(value));
        }
    }
    QUILLET_LOG(log, Level::Info, "Need to increase memory limit for %1 from %2 to %3", agentPath,
                agentLimit, requiredLimit);
    // Comes last, once the pools above have been widened. Unlike the parent, the agent pool gets
    // only a new limit; its reservation is not touched.
    Memory(agentPool.GetPtr())->limit = requiredLimit;
    agentPool->child = nullptr;
    try {
        update(agentPool.GetPtr());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(log, Level::Error,
                    "Cannot increase memory limit for %1 from %2 to %3. HA may not configure on "
                    "the host: %4",
                    agentPath, agentLimit, requiredLimit, e.what());
        Fail("Cannot increase memory limit for " + agentPath + " from " +
             std::to_string(agentLimit) + " to " + std::to_string(requiredLimit));
    }
}
