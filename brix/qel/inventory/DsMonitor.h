#pragma once
// The datastore monitor: turns lumd's updates of the host's datastores into
// datastore change records for the inventory's update queue, decides which
// datastores the agent supports, and keeps the tables that translate a
// datastore's name, root path and lumd id into each other (a path in
// bracket form, "[name] relative/path", resolves through them).
//
// OnUpdate runs on the thread that delivers lumd's updates; the resolving
// calls on their callers' threads. The lock "HalDsMonitor" guards only the
// tables and is never held while lumd is asked.

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.vm.h"
#include "brix/public/DsStateChange.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}
class HalConnection;

namespace Brix {

class HalDsMonitor {
  public:
    using ChangeList = std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>;
    using ObjectUpdates = Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>;

    // What the monitor reads of lumd and of the inventory. The reads answer
    // false when lumd cannot be asked.
    struct Sources {
        std::function<bool(Ostik::MoRef*, Quillet::Ref<Zund::Datastore_::Info>&)> getInfo;
        std::function<bool(Ostik::MoRef*, Quillet::Ref<Zund::Datastore_::Summary>&)> getSummary;
        std::function<bool(Ostik::MoRef*, Quillet::Ref<Zund::Host::MountInfo>&)> getHostMount;
        std::function<bool()> isZezSupported;
        // The distributed-storage kind of a datastore; unset without it.
        std::function<int32_t(Zund::Datastore_::Info*, int32_t dsType)> determineDraloDsType;
        // full: the first update set of a connection, which names every
        // datastore of the host.
        std::function<void(const ChangeList&, bool full)> queueDsChanges;
        // Every datastore counts as supported (the host simulator).
        std::function<bool()> simulatorMode;
        // Runs RetryEntries once, delayUs from now; unset: no retries.
        std::function<void(int64_t delayUs)> scheduleRetry;
    };

    // How long after a failed read of an entering datastore it is read again.
    static constexpr int64_t kEntryRetryUs = 5'000'000;

    struct IsSupportedInfo {
        bool supported = false;
        int32_t type = 0;
        std::string headPartitionPath;  // empty when none
    };

    // The host objects' reads on connection, which the sources keep;
    // posting nowhere, no distributed storage.
    static Sources HostObjectSources(HalConnection& connection);
    explicit HalDsMonitor(Sources sources);
    void SetSources(Sources sources);

    void OnUpdate(ObjectUpdates* updates);
    // Enters again each datastore whose entry failed on a read of lumd and
    // that has not left since; what still fails is tried again later.
    void RetryEntries();
    // Throws Ostik::Fault::InvalidArgument::Exception for a path not in
    // bracket form; the empty string for an unknown datastore name.
    std::string ResolveDsPath(const std::string& dsPath, bool warnIfMissing);
    // The name/url pairs of one VM configuration; null is ignored.
    void UpdateDatastoreUrls(Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>* pairs);
    // Empties the tables; the next update set is a full one.
    void Reset();
    // kind 0 writes every table, any other kind the name table only.
    void DumpState(Quillet::Writer& writer, int32_t kind);

  private:
    // unread: set when lumd could not be read (rather than the datastore
    // being refused).
    Quillet::Ref<Brix::Notifications::DsStateChange> EnterDatastore(Ostik::MoRef* datastore,
                                                                    bool* unread = nullptr);
    void ScheduleRetry();
    Quillet::Ref<Brix::Notifications::DsStateChange> RemoveDatastore(const std::string& moId);
    IsSupportedInfo IsSupported(Zund::Datastore_::Info* info, Zund::Datastore_::Summary* summary);
    void MapNameLocked(const std::string& name, const std::string& path);

    Sources _sources;
    Quillet::Ref<KvxMutex> _lock;
    std::unordered_map<std::string, IsSupportedInfo> _supportedCache;
    std::unordered_map<std::string, std::string> _dsNameToPath;
    std::unordered_map<std::string, std::string> _dsPathToName;
    std::unordered_map<std::string, std::string> _moIdToPath;
    bool _fullPending = true;
    // The datastores whose entry could not read lumd, by id, until they are
    // entered, leave, or the tables are emptied.
    std::map<std::string, Quillet::Ref<Ostik::MoRef>> _unread;
    bool _retryScheduled = false;
};

}  // namespace Brix
