#pragma once
// Performance statistics of the local host and its VMs, read from lumd:
// quick stats of subscribed VMs at every poll that brings a new sample, and
// one-off historic queries of a VM's counters. Every answer comes from the
// poll's thread; a query is answered exactly once.

#include <cstdint>
#include <functional>
#include <string>

#include "bindings/zund/zund.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

class VmQuickStats : public Quillet::ObjectImpl {
  public:
    explicit VmQuickStats(std::string vmId) : vmId(std::move(vmId)) {}
    std::string vmId;
    // 1 from a heartbeat of 19 on, 2 from 11 to 18, 3 below 11; 0 without.
    uint32_t hbStatus = 0;
    Quillet::Optional<int32_t> hbValue{0};
    Quillet::Optional<int32_t> uptime;  // seconds
};

class QuickStats : public Quillet::ObjectImpl {
  public:
    Quillet::Ref<VmQuickStats> vmStats;
    // The interval of the host sample that the VM's sample matches.
    Quillet::Optional<int32_t> sampleInterval;
};

class StatsProvider : public virtual Quillet::Object {
  public:
    QUILLET_DECLARE_EXCEPTION(NotConnectedException, Quillet::Exception,
                              "Stats provider is not connected");
    QUILLET_DECLARE_EXCEPTION(EntityNotFoundException, Quillet::Exception,
                              "Entity with stats is not found");

    using MetricIds = Ostik::DataArray<Zund::PerformanceManager_::MetricId>;
    // Exactly one of stats and failure is set.
    using QuickStatsCallback =
        std::function<void(const std::string& vmId, QuickStats*, Quillet::Exception*)>;
    using QueryCallback = std::function<void(
        const std::string& vmId, Zund::PerformanceManager_::EntityMetricBase*,
        Quillet::Exception*)>;

    // False, keeping the first callback, when the VM is already subscribed.
    virtual bool SubscribeForQuickStats(const std::string& vmId,
                                        const QuickStatsCallback& callback) = 0;
    virtual void UnsubscribeQuickStats(const std::string& vmId) = 0;
    virtual void QueryStats(const std::string& vmId,
                            const Quillet::System::DateTime& startTime,
                            const Quillet::System::DateTime& endTime,
                            const Quillet::Optional<int32_t>& maxSample,
                            MetricIds* metricIds, const QueryCallback& callback) = 0;

  protected:
    ~StatsProvider() = default;
};

}  // namespace Brix::Inventory
