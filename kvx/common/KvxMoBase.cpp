/*
 * Passes the property changes of managed objects on to the property provider mixin and counts them
 * in the statistics. A process-wide flag gates this: until SetAdaptersStarted(true) is called,
 * RecordOp and FetchPendingProperties return without doing anything. After that, RecordOp hands
 * the change to the mixin first and then counts it by operation, class and a property path
 * stripped of its keys. The rest are defaults: entity lookups answer null, and custom field calls
 * are refused as not supported.
 */
#include "kvx/common/KvxMoBase.h"

#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxProfiler.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"

namespace KvxOstik {

namespace {
std::atomic<bool> g_adaptersStarted{false};
}

bool AreAdaptersStarted() { return g_adaptersStarted.load(); }
void SetAdaptersStarted(bool started) { g_adaptersStarted.store(started); }

}  // namespace KvxOstik

namespace {

// RecordOp calls this before it forwards the change, so an unknown operation ends in the panic
// before the mixin sees it.
const char* StatsOperationName(Ostik::PropertyJournal::Op op) {
    switch (op) {
        case Ostik::PropertyJournal::ADD: return "RecordAdd";
        case Ostik::PropertyJournal::REMOVE: return "RecordRemove";
        case Ostik::PropertyJournal::ASSIGN: return "RecordAssign";
        default: break;
    }
    Quillet::System::Panic(Quillet::FormatString("Unexpected property operation %1",
                                                 static_cast<int32_t>(op)));
}

}  // namespace

KvxMoBase::KvxMoBase(const std::string& id, bool caching) : Ostik::PropertyProviderMixin(id, caching) {}

// Drops the text between brackets but keeps the brackets, so config.device[4000].key becomes
// config.device[].key. All elements of an array thus share one counter instead of adding one per
// key. After a '[' that is never closed, the rest of the path is dropped.
std::string KvxMoBase::NormalizeStatsPath(const std::string& path) {
    std::string normalized;
    normalized.reserve(path.size());
    bool inKey = false;
    for (char c : path) {
        if (inKey) {
            if (c != ']') continue;
            inKey = false;
        } else if (c == '[') {
            inKey = true;
        }
        normalized.push_back(c);
    }
    return normalized;
}

void KvxMoBase::RecordOp(Ostik::PropertyJournal::Op op, const std::string& path) {
    if (!KvxOstik::AreAdaptersStarted()) return;
    const char* operation = StatsOperationName(op);
    Ostik::PropertyProviderMixin::RecordOp(op, path);
    Quillet::PerfCounter::LwStatsBuilderImpl& stats = KvxProfiler::GetStats();
    const Ostik::Type* type = GetType();
    // Three names are pushed, for operation, class and path, and three must be popped. The first
    // count belongs to the path; after two pops, the second is the total of the operation.
    stats.PushName(std::string("InventoryStats") + "/PropertyStats/" + operation);
    stats.PushNameValue("Class", type ? type->GetName() : std::string());
    stats.PushNameValue("PropertyPath", NormalizeStatsPath(path));
    stats.SetValue("Count", 1);
    stats.PopName();
    stats.PopName();
    stats.SetValue("Count", 1);
    stats.PopName();
}

void KvxMoBase::GetPermissionEntity(Quillet::Ref<Ostik::MoRef>& result) { result = nullptr; }

void KvxMoBase::GetEntity(Quillet::Ref<Ostik::MoRef>& result) { result = nullptr; }

void KvxMoBase::FetchPendingProperties() {
    if (!KvxOstik::AreAdaptersStarted()) return;
    Ostik::PropertyProviderMixin::FetchPendingProperties();
}

// The state becomes Destroyed only after the mixin has finished its own handling.
void KvxMoBase::NotifyDestroyed() {
    Ostik::PropertyProviderMixin::NotifyDestroyed();
    _registration.store(Destroyed);
}

bool KvxMoBase_IsPropCacheEnabled() {
    // The static is initialised once, even with several threads calling, so a later change of the
    // setting has no effect until a restart. If reading it throws, the cache counts as enabled.
    static const bool enabled = [] {
        try {
            return KvxConfig::GetBool(true, "kvxd/enablePropCache");
        } catch (const Quillet::Exception&) {
            return true;
        }
    }();
    return enabled;
}

// Like the two methods below, this refuses the call; the result parameter is not touched.
void KvxExtensibleMo::GetValue(Quillet::Ref<Ostik::DataArray<Zund::CustomFieldsManager_::Value>>&) {
    throw Ostik::Fault::NotSupported::Exception();
}

void KvxExtensibleMo::GetAvailableField(Quillet::Ref<Ostik::DataArray<Zund::CustomFieldsManager_::FieldDef>>&) {
    throw Ostik::Fault::NotSupported::Exception();
}

void KvxExtensibleMo::setCustomValue(const std::string&, const std::string&) {
    throw Ostik::Fault::NotSupported::Exception();
}
