/*
 * Watches the host's VMs through a runtime-state library, opened with dlopen while the lumd
 * connection is down. Init loads it, has each local VM attach and queues Poll, which runs the
 * library's loop and queues itself again while a VM is still connected; Close unloads everything.
 * All instances share the one State behind S(), whose library handle and VM map Init, Poll and
 * Close use under tempenLock. A disconnect error reaches OnDisconnect, which tells the inventory
 * and lets a later Poll round detach the VM.
 */
#include "brix/qel/inventory/hal/TempenSupport.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "brix/qel/common/LockRanks.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/TempenAbi.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace {

using namespace TempenAbi;

// Connect hands the library this struct's address, so it lives in the shared State and not on a
// stack.
struct PollContext {
    void* poll = nullptr;
    void* wait = nullptr;
};

// The entry points; the per-VM ones are bound at the first Connect.
struct Symbols {
    void* (*pollInitAndAlloc)() = nullptr;
    void* pollWait = nullptr;
    void (*pollLoop)(int32_t, int32_t, int32_t) = nullptr;
    void* (*offlineAlloc)() = nullptr;
    bool (*offlineInit)(void*, int32_t, const char*, const char*, int32_t, int32_t, int32_t,
                        int32_t) = nullptr;
    void* (*onlineInitNewEx)(void*, void*, int32_t) = nullptr;
    void (*onlineConnectLocal)(void*, Callback, void*, const char*) = nullptr;
    void (*onlineRelease)(void*) = nullptr;
    bool (*onlineIsConnected)(void*) = nullptr;
    void* onlineGetState = nullptr;
    bool (*onlineSetDisconnectCb)(void*, Callback, void*) = nullptr;
};

struct State {
    Quillet::Ref<KvxMutex> tempenLock{
        new KvxMutex("TempenSupport", Brix::kTempenSupportLockRank)};
    void* libraryHandle = nullptr;
    bool symbolsBound = false;
    Symbols symbols;
    PollContext pollContext;
    // Keyed by VM id. Holds copies of the inventory's entries whose attach succeeded, until Unload
    // clears them.
    std::unordered_map<std::string, TempenSupport::Inventory::LocalVm> connectedVms;
    // Atomic like enabled, because SetOptions writes both without the lock. The default is 60
    // seconds in microseconds.
    std::atomic<int64_t> pollIntervalUs{60'000'000};
    std::atomic<bool> enabled{false};
    std::string libraryPath;
    TempenSupport::Inventory inventory;
};

State& S() {
    static State* state = new State();  // used until the process ends
    return *state;
}

Quillet::Service::Logger* Log() {
    return HalLogger();
}

template <class F>
void Bind(F& out, const char* name) {
    ::dlerror();
    // A null from dlsym is not proof of failure, only dlerror is; hence the earlier call, which
    // clears any stale error.
    void* found = ::dlsym(S().libraryHandle, name);
    if (const char* error = ::dlerror()) throw Quillet::NotFoundException(error);
    out = reinterpret_cast<F>(found);
}

// With the lock held.
void Unload() {
    // VMs are detached while the library is still open and symbolsBound still set, because the
    // destructor needs both to call onlineRelease.
    for (auto& [id, vm] : S().connectedVms) vm.detach();
    S().connectedVms.clear();
    // Null when Poll has already released it after the last VM went.
    if (auto* poll = static_cast<PollObject*>(S().pollContext.poll)) poll->release(poll);
    S().pollContext.poll = nullptr;
    ::dlclose(S().libraryHandle);
    S().libraryHandle = nullptr;
    S().symbolsBound = false;
}

}  // namespace

TempenSupport::TempenSupport(std::string id, std::string moId)
    : _id(std::move(id)), _moId(std::move(moId)) {}

TempenSupport::~TempenSupport() {
    // Once Unload has cleared symbolsBound the function pointers lead into a closed library, so
    // the release is skipped.
    if (S().symbolsBound && _online) S().symbols.onlineRelease(_online);
    _online = _offline = nullptr;
}

bool TempenSupport::Connect() {
    Symbols& f = S().symbols;
    // Bound once per loaded library. The flag is set after the last Bind, so a missing symbol
    // throws with it still false and the next Connect binds all of them again.
    if (!S().symbolsBound) {
        Bind(f.offlineAlloc, "TempenOffline_Alloc");
        Bind(f.offlineInit, "TempenOffline_Init");
        Bind(f.onlineInitNewEx, "TempenOnline_InitNewEx");
        Bind(f.onlineConnectLocal, "TempenOnline_ConnectOnlineLocal");
        Bind(f.onlineRelease, "TempenOnline_Release");
        Bind(f.onlineIsConnected, "TempenOnline_IsConnected");
        Bind(f.onlineGetState, "TempenOnline_GetState");
        Bind(f.onlineSetDisconnectCb, "TempenOnline_SetDisconnectCb");
        S().symbolsBound = true;
    }
    _offline = f.offlineAlloc();
    if (!_offline) {
        QUILLET_LOG(Log(), Level::Error, "Unable to allocate offline");
        return false;
    }
    if (!f.offlineInit(_offline, 0, "init connection data", _id.c_str(), 0, 0, 0, 0)) {
        QUILLET_LOG(Log(), Level::Error, "Unable to init offline");
        return false;
    }
    _online = f.onlineInitNewEx(&S().pollContext, _offline, 0);
    if (!_online) {
        QUILLET_LOG(Log(), Level::Error, "Unable init online");
        return false;
    }
    // The result is _connected as it stands when this call returns, so success needs OnConnect to
    // have received kDone by then; kPending leaves the flag unchanged.
    f.onlineConnectLocal(_online, &OnConnect, this, _id.c_str());
    if (!_connected) QUILLET_LOG(Log(), Level::Error, "Tempen not connected");
    return _connected;
}

bool TempenSupport::IsConnected() {
    if (!_online) return false;
    if (S().symbols.onlineIsConnected(_online)) return true;
    // A negative answer from the library is not enough: the VM counts as connected until
    // OnDisconnect has also received kError.
    return !_disconnected;
}

void TempenSupport::OnConnect(void* data, int32_t status, const char* error) {
    auto* self = static_cast<TempenSupport*>(data);
    switch (status) {
        case kPending:
            return;
        case kError:
            QUILLET_LOG(Log(), Level::Error, "ConnectCallback %1", error ? error : "");
            self->_connected = false;
            return;
        case kDone:
            if (!S().symbols.onlineSetDisconnectCb(self->_online, &OnDisconnect, self))
                QUILLET_LOG(Log(), Level::Error,
                            "ConnectCallback Unable to set disconnect callback");
            self->_connected = true;
            return;
        default:
            QUILLET_LOG(Log(), Level::Error, "ConnectCallback unknown result: %1", status);
    }
}

void TempenSupport::OnDisconnect(void* data, int32_t status, const char* error) {
    auto* self = static_cast<TempenSupport*>(data);
    switch (status) {
        case kPending:
            return;
        case kError:
            QUILLET_LOG(Log(), Level::Error, "DisconnectCallback TEMPEN_CMD_STATUS_ERROR %1",
                        error ? error : "");
            // The flag is tested before it is set, so repeated errors report the power-off once. A
            // kDone status is only logged and reports nothing.
            if (!self->_disconnected && S().inventory.poweredOff)
                S().inventory.poweredOff(self->_id, self->_moId);
            self->_disconnected = true;
            return;
        case kDone:
            QUILLET_LOG(Log(), Level::Error, "DisconnectCallback TEMPEN_CMD_STATUS_DONE");
            return;
        default:
            QUILLET_LOG(Log(), Level::Error, "DisconnectCallback unknown result %1", status);
    }
}

void TempenSupport::SetInventory(Inventory inventory) {
    KvxMutex::Locker hold(S().tempenLock.GetPtr());
    S().inventory = std::move(inventory);
}

void TempenSupport::SetOptions(bool enabled, int64_t pollTimeoutSecs) {
    S().enabled = enabled;
    // Seconds become microseconds: 30 is stored as 30'000'000. A waiting round keeps its old
    // delay; the next one queued uses the new value.
    S().pollIntervalUs = pollTimeoutSecs * 1'000'000;
}

bool TempenSupport::IsEnabled() {
    return S().enabled;
}

void TempenSupport::SetLibraryPath(const std::string& path) {
    KvxMutex::Locker hold(S().tempenLock.GetPtr());
    // Read by Init when it opens a library; one already loaded is unaffected.
    S().libraryPath = path;
}

bool TempenSupport::IsLoaded() {
    KvxMutex::Locker hold(S().tempenLock.GetPtr());
    return S().libraryHandle != nullptr;
}

// Takes the lock twice, first to copy the inventory callbacks and then to load, with the VM list
// fetched in between. True means polling was queued.
bool TempenSupport::Init(HalConnection& connection) {
    State& s = S();
    if (connection.IsConnected()) {
        QUILLET_LOG(Log(), Level::Warning, "Host reconnected");
        return false;
    }
    Inventory inventory;
    {
        KvxMutex::Locker hold(s.tempenLock.GetPtr());
        if (s.libraryHandle) {
            QUILLET_LOG(Log(), Level::Warning, "Lib qox is already opened");
            return false;
        }
        inventory = s.inventory;
    }
    // The inventory takes its own lock: read before "TempenSupport".
    std::vector<Inventory::LocalVm> vms;
    if (inventory.localVms) vms = inventory.localVms();
    {
        KvxMutex::Locker hold(s.tempenLock.GetPtr());
        if (s.libraryHandle) return false;  // a concurrent Init won
        for (const std::string& name :
             {s.libraryPath, std::string("libtempen.so"), std::string("libqox.so")}) {
            // The configured path comes first and is skipped when empty. The first name that opens
            // ends the loop, so the error logged below is that of the last name tried.
            if (!name.empty() && (s.libraryHandle = ::dlopen(name.c_str(), RTLD_LAZY))) break;
        }
        if (!s.libraryHandle) {
            const char* error = ::dlerror();
            QUILLET_LOG(Log(), Level::Warning,
                        "dlopen error: %1 won't monitor vms via tempen support",
                        error ? error : "");
            return false;
        }
        try {
            Bind(s.symbols.pollInitAndAlloc, "TesselPoll_InitAndAlloc");
            Bind(s.symbols.pollWait, "TesselPoll_Wait");
            Bind(s.symbols.pollLoop, "Poll_Loop");
            // The poll object has to exist before the VMs attach, since Connect passes the context
            // to the library.
            s.pollContext.poll = s.symbols.pollInitAndAlloc();
            s.pollContext.wait = s.symbols.pollWait;
            for (const Inventory::LocalVm& vm : vms) {
                if (vm.attach()) {
                    QUILLET_LOG(Log(), Level::Verbose, "Vm %1 connected to tqx", vm.id);
                    s.connectedVms[vm.id] = vm;
                } else {
                    QUILLET_LOG(Log(), Level::Verbose, "Vm %1 not connected to tqx", vm.id);
                    vm.detach();
                }
            }
        } catch (const Quillet::NotFoundException& e) {
            QUILLET_LOG(Log(), Level::Error,
                        "dlsym error: %1. Closing library and tqx connections", e.what());
            // The copy being connected is not among the connected ones yet.
            for (const Inventory::LocalVm& vm : vms) vm.detach();
            Unload();
            return false;
        }
        // With no VM attached the library stays loaded but nothing is polled, and later calls stop
        // at the handle check until Close.
        if (s.connectedVms.empty()) return false;
    }
    // Called after the lock is released, so the callback may use functions here that take it.
    if (inventory.initialized) inventory.initialized();
    KvxScheduler& timers = connection.Timers();
    // The work item holds the scheduler by reference, so the scheduler must outlive every queued
    // round.
    timers.RunNamedWorkItem("TempenPoll", [&timers] { Poll(timers); });
    return true;
}

void TempenSupport::RunTesselPoll() {
    Poll(KvxScheduler_Get());
}

void TempenSupport::Poll(KvxScheduler& timers) {
    State& s = S();
    KvxMutex::Locker hold(s.tempenLock.GetPtr());
    // A round still queued when Close runs ends here and queues no successor.
    if (!s.libraryHandle) return;
    s.symbols.pollLoop(0, 0, 0);
    bool anyConnected = false;
    for (auto& [id, vm] : s.connectedVms) {
        TempenSupport* connection = vm.attachment();
        // An entry stays in the map after its VM is detached; without an attachment it does not
        // keep the polling alive.
        if (!connection) continue;
        if (connection->IsConnected()) {
            anyConnected = true;
            continue;
        }
        QUILLET_LOG(Log(), Level::Verbose, "vm %1 not tempen connected", id);
        vm.detach();
    }
    if (!anyConnected) {
        QUILLET_LOG(Log(), Level::Verbose, "Not in compromized anymore");
        if (auto* poll = static_cast<PollObject*>(s.pollContext.poll)) poll->release(poll);
        // Cleared so that a later Unload does not release the same object twice. The library
        // itself stays open until Close.
        s.pollContext.poll = nullptr;
        return;
    }
    timers.ScheduleGuardedTimer([&timers] { Poll(timers); }, s.pollIntervalUs.load());
}

bool TempenSupport::Close() {
    State& s = S();
    KvxMutex::Locker hold(s.tempenLock.GetPtr());
    if (!s.libraryHandle) return true;
    QUILLET_LOG(Log(), Level::Info, "TempenSupport got lumd connected closing handle.");
    // Runs under the lock that Poll holds for its whole round, so the library is not closed while
    // its loop is running.
    Unload();
    return true;
}
