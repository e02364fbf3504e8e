#include "lib/misc/featureState.h"

#include <cstring>

#include "lib/user/UserLock.h"

namespace {

// Values fixed for this build.
uint8_t g_pravlFss = 0;
uint8_t g_fastUpgrade = 1;
uint8_t g_pmemHaV1 = 1;
uint8_t g_lumdAwareVmFailover = 1;
uint8_t g_qelVellumkit = 1;
uint8_t g_qelHostIdRequired = 1;

struct FeatureSwitch {
    const char* name;
    uint8_t* value;
};

// The build's switches, in build order.
const FeatureSwitch kSwitches[] = {
    {"PRAVL_FSS", &g_pravlFss},
    {"FastUpgrade", &g_fastUpgrade},
    {"PMemHA_V1", &g_pmemHaV1},
    {"HA_LumdAwareVMFailover", &g_lumdAwareVmFailover},
    // Integration of the agent with the host configuration store.
    {"QEL_VellumkitIntegration", &g_qelVellumkit},
    // A host list must name a non-empty host id for it to count as given.
    {"QEL_HostIdRequired", &g_qelHostIdRequired},
};

MXUserExclLock* g_featureStateLock = nullptr;
bool g_initialized = false;

}  // namespace

void FeatureState_Init() {
    MXUserExclLock* lock =
        MXUser_CreateSingletonExclLock(&g_featureStateLock, "featureStateLock", 0xF0004000);
    MXUser_AcquireExclLock(lock);
    g_initialized = true;
    MXUser_ReleaseExclLock(lock);
}

const uint8_t* FeatureState_Lookup(const char* name) {
    if (!name) return nullptr;
    for (const FeatureSwitch& entry : kSwitches) {
        if (std::strcmp(entry.name, name) == 0) return entry.value;
    }
    return nullptr;
}
