#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"

#include <mutex>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/EventPosting.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies::VmOperations {

using Quillet::Service::Level::Verbose;

namespace {

constexpr const char* kMaxMonitorPeriodKey = "qel.policy.maxMonitorPeriod";
constexpr const char* kDatastoreAcquiredKey = "qel.policy.datastoreAcquiredMonitorPeriod";

// A failed read of the datastore period is tried again next time.
class AgentEnvironment final : public VmOpEnvironment {
  public:
    explicit AgentEnvironment(AgentContext& context) : _context(&context) {}

    int64_t NowUs() override { return _context->MonotonicUs(); }

    bool AreAllHostsLiveSlaves() override {
        auto* cm = _context->Peers().Cluster();
        return cm && cm->AllHostsLive();
    }
    bool IsDatastoreRecentlyAcquired(const std::string& datastorePath) override {
        auto* cm = _context->Peers().Cluster();
        return cm && cm->IsInTemporalCache(datastorePath);
    }
    int64_t NotRunUsSince(int64_t sinceUs) override {
        auto* cm = _context->Peers().Cluster();
        return cm ? cm->NotRunUsSince(sinceUs, NowUs()) : 0;
    }
    bool HasPartitionedOrIsolatedSlaves() override {
        auto* cm = _context->Peers().Cluster();
        return cm && cm->SlavePartitionedOrIsolated();
    }
    int64_t GetDatastoreHeartbeatCheckIntervalSec() override {
        return KvxConfig::GetLong(10, "qel.datastoreHeartbeatCheckInterval");
    }
    bool IsZezSupportedHost() override { return false; }

    int64_t GetMaxMonitorPeriodSec() override {
        std::call_once(_maxOnce, [this] {
            int64_t configured = KvxConfig::GetLong(60, kMaxMonitorPeriodKey);
            _maxMonitorPeriod = NormalizeMaxMonitorPeriod(configured);
        });
        return _maxMonitorPeriod;
    }

    bool GetDatastoreAcquiredMonitorPeriodSec(int64_t& out) override {
        std::lock_guard<std::mutex> hold(_lock);
        if (!_datastoreAcquiredRead) {
            try {
                UpdateFromConfig(kDatastoreAcquiredKey, 25, 1, _datastoreAcquired);
                _datastoreAcquiredRead = true;
            } catch (const std::exception&) {
                return false;
            }
        }
        out = _datastoreAcquired;
        return true;
    }

    void PostEvent(const std::string& vmId, const std::string& typeId,
                   const std::string& severity, std::vector<EventArg> args) override {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "Event %1 (%2) for VM %3", typeId, severity,
                    vmId);
        Quillet::Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments;
        if (!args.empty()) arguments = Ostik::DataArray<Ostik::KeyAnyValue>::CreateEmpty();
        for (const EventArg& arg : args) {
            Quillet::Ref<Ostik::KeyAnyValue> argument(new Ostik::KeyAnyValue());
            argument->key = arg.key;
            if (arg.isInt)
                argument->value = Ostik::Box(arg.intValue);
            else
                argument->value = Ostik::Box(arg.textValue);
            arguments->Append(argument.GetPtr());
        }
        Brix::PostEventEx(_context->Peers().Events(), vmId, typeId, severity, arguments, nullptr);
    }
    void AddEvent(const std::string& vmId, const std::string& typeId,
                  const std::string& severity) override {
        PostEvent(vmId, typeId, severity, {});
    }

  private:
    const Quillet::Ref<AgentContext> _context;
    std::once_flag _maxOnce;
    int64_t _maxMonitorPeriod = 60;
    std::mutex _lock;
    bool _datastoreAcquiredRead = false;
    int64_t _datastoreAcquired = 25;
};

}  // namespace

std::unique_ptr<VmOpEnvironment> MakeAgentVmOpEnvironment(AgentContext& context) {
    return std::make_unique<AgentEnvironment>(context);
}

int64_t NormalizeMaxMonitorPeriod(int64_t configured) {
    if (configured <= 0) {
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Ignoring negative or zero value for %1. Setting to default value of %2",
                    kMaxMonitorPeriodKey, 60);
        return 60;
    }
    QUILLET_LOG(GetPolicyLogger(), Verbose, "Setting %1 to value of %2", kMaxMonitorPeriodKey,
                configured);
    return configured;
}

}  // namespace Brix::Policies::VmOperations
