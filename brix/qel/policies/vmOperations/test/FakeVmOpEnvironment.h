/*
 * Answers the questions that VM operation states ask of the agent, the cluster and the
 * configuration from plain public fields. A test sets the fields, builds states on the fixture's
 * environment, moves the clock and evaluates; the states read the current values through the
 * interfaces, so a change between two evaluations takes effect. Everything the states report ends
 * up in one list in order of arrival. Nothing here runs on its own: without AdvanceSec or a direct
 * change of the clock, no time passes.
 */
#pragma once
// A steppable clock and a scripted cluster for the state machine tests,
// handed to the states and managers a test builds; events are recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "bindings/zund/zund.cluster.h"
#include "brix/qel/policies/vmOperations/ConfigProviders.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/vmOpStates/State.h"

namespace VmOpTest {

using namespace Brix::Policies::VmOperations;

// Events recorded through AddEvent have no arguments, so check args before reading its first
// element.
struct PostedEvent {
    std::string vmId, typeId, severity;
    std::vector<EventArg> args;
    bool queued = false;  // handed to the event manager rather than posted
};

// Times are in microseconds and periods in seconds, as the method names say.
class FakeEnvironment : public VmOpEnvironment {
  public:
    int64_t NowUs() override { return now; }
    bool AreAllHostsLiveSlaves() override { return allLive; }
    bool IsDatastoreRecentlyAcquired(const std::string&) override { return recentlyAcquired; }
    bool HasPartitionedOrIsolatedSlaves() override { return partitioned; }
    // The agent did not run from notRunFrom to notRunTo.
    int64_t NotRunUsSince(int64_t sinceUs) override {
        // The overlap of the stall with the span from sinceUs to now, or zero if they do not meet.
        // For a stall from second 1 to second 11, asked at 11 about the time since 0, it is 11 - 1
        // = 10 s; asked since 12, the difference is negative and becomes 0.
        return std::max<int64_t>(0, std::min(notRunTo, now) - std::max(notRunFrom, sinceUs));
    }
    int64_t GetDatastoreHeartbeatCheckIntervalSec() override { return 10; }
    bool IsZezSupportedHost() override { return zez; }
    int64_t GetMaxMonitorPeriodSec() override { return maxMonitorPeriod; }
    bool GetDatastoreAcquiredMonitorPeriodSec(int64_t& out) override {
        out = datastoreAcquiredPeriod;
        return true;
    }
    void PostEvent(const std::string& vmId, const std::string& typeId,
                   const std::string& severity, std::vector<EventArg> args) override {
        events.push_back({vmId, typeId, severity, std::move(args), false});
    }
    void AddEvent(const std::string& vmId, const std::string& typeId,
                  const std::string& severity) override {
        events.push_back({vmId, typeId, severity, {}, true});
    }

    // Only moves the clock; a state notices when it is next evaluated.
    void AdvanceSec(int64_t seconds) { now += seconds * 1'000'000; }

    // Starts far from zero, so the default stall, which ends at 0, lies in the past and counts for
    // nothing.
    int64_t now = 1'000'000'000'000;
    int64_t notRunFrom = 0, notRunTo = 0;
    bool allLive = false, recentlyAcquired = false, partitioned = false, zez = false;
    int64_t maxMonitorPeriod = 60;
    int64_t datastoreAcquiredPeriod = 25;
    std::vector<PostedEvent> events;
};

class FakeMonitoringProvider : public VmMonitoringConfigProvider, public Quillet::ObjectImpl {
  public:
    void GetVmMonitoringSettings(const std::string&,
                                 std::shared_ptr<VmMonitoringSettings>& out) override {
        // Hands out a copy: settings changed later reach a state only when it asks again.
        out = std::make_shared<VmMonitoringSettings>(settings);
    }
    uint32_t GetMaxIoStatsSamples() override { return maxIoStatsSamples; }
    uint32_t GetIoStatsInterval() override { return ioStatsInterval; }
    bool IsVmMonitoringEnabled() override { return true; }
    VmMonitoringSettings settings;
    uint32_t maxIoStatsSamples = 0;
    uint32_t ioStatsInterval = 0;
};

// The defaults let terminates and resets go ahead with at most three of each, so a test changes
// just the field it is about.
class FakeVmcpProvider : public VmcpConfigProvider, public Quillet::ObjectImpl {
  public:
    FakeVmcpProvider() : settings(new Settings) {
        settings->vmStorageProtectionForAPD = std::string("restartConservative");
        settings->vmTerminateDelayForAPDSec = 180;
        settings->vmReactionOnAPDCleared = std::string("none");
    }
    void GetVmcpSettings(const std::string&, Quillet::Ref<Settings>& out) override {
        // Hands out the shared object itself, unlike the monitoring provider, so a change made by
        // a test is also seen by whoever already holds it.
        out = settings;
    }
    bool IsVmcpEnabled() override { return true; }
    bool IsApdResponseEnabled(const std::string&, Settings*) override { return true; }
    bool IsApdTerminationEnabled(const std::string&, Settings*) override {
        return terminateEnabled;
    }
    bool IsPdlTerminationEnabled(const std::string&, Settings*) override { return true; }
    bool IsVmReservationNotNeeded(const std::string&) override { return false; }
    uint32_t GetMaxTerminates() override { return maxTerminates; }
    // The base of the back-off, which doubles after each counted terminate: 30, 60, 120 s.
    uint32_t GetTerminateRetryIntervalSec() override { return 30; }
    uint32_t GetMaxResets() override { return maxResets; }
    uint32_t GetReservationRequestRetryIntervalSec() override { return 180; }
    bool GetRestartVmsWithoutResourceChecks() override { return withoutResourceChecks; }
    bool IsRemoteDraloDatastore(const std::string&) override { return remoteDralo; }

    Quillet::Ref<Settings> settings;
    bool terminateEnabled = true;
    uint32_t maxTerminates = 3;
    uint32_t maxResets = 3;
    bool withoutResourceChecks = false;
    bool remoteDralo = false;
};

// The environment is a member, so it outlives the states that a test body holds in local
// references.
class VmOpFixture : public ::testing::Test {
  protected:
    // What the states built here are handed.
    FakeEnvironment env;
    const std::string vm = "/tqfs/volumes/ds1/vm1/vm1.tqx";
};

// Null if the state is of another type, while a derived type matches: an ExtendedMonitorState is
// also found as a MonitorState. The result owns nothing, so the StateRef must be kept for as long
// as it is used.
template <class T>
T* As(const StateRef& state) {
    return dynamic_cast<T*>(state.GetPtr());
}

}  // namespace VmOpTest
