// The placement settings: the timers of the configuration file and what a
// cluster configuration sets (priorities, readiness, dependencies, failover
// hosts, agent VMs).

#include "brix/qel/placement/PlacementSettings.h"

#include <gtest/gtest.h>

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/MoRef.h"

namespace Brix::Placement {
namespace {

using Quillet::Ref;
using Zund::Cluster::HovaVmSettings;
using Zund::Cluster::VmReadiness;

Ref<Ostik::MoRef> Mo(const std::string& id) {
    return Ostik::MoRef::Create(nullptr, id);
}

// A null priority or an omitted timeout leaves the field unset, which is different from an
// explicit value such as -1.
Ref<HovaVmSettings> Settings(const char* priority, Quillet::Optional<int32_t> timeout = {}) {
    Ref<HovaVmSettings> s(new HovaVmSettings);
    if (priority) s->restartPriority = std::string(priority);
    s->restartPriorityTimeout = timeout;
    return s;
}

// Works like Settings: a null condition and an omitted delay stay unset.
Ref<VmReadiness> Readiness(const char* condition, Quillet::Optional<int32_t> delay = {}) {
    Ref<VmReadiness> r(new VmReadiness);
    if (condition) r->readyCondition = std::string(condition);
    r->postReadyDelay = delay;
    return r;
}

// Assembles a cluster configuration piece by piece. It starts with an HA section and nothing in
// it, so a test sets just what it is about; a test that needs the section gone sets it to null
// itself.
struct ConfigBuilder {
    ConfigBuilder() : config(new Brix::ConfigInfoEx) {
        config->hovaConfig = new Zund::Cluster::HovaConfigInfo;
    }
    void Vm(const std::string& path, Ref<HovaVmSettings> settings) {
        Ref<Brix::HovaVmConfigInfo> entry(new Brix::HovaVmConfigInfo);
        entry->cfgFilePath = path;
        entry->hovaSettings = settings;
        config->GetHovaVmConfig()->Append(entry.GetPtr());
    }
    void Orchestration(const std::string& path, Ref<VmReadiness> readiness) {
        Ref<Brix::VmOrchestrationInfo> entry(new Brix::VmOrchestrationInfo);
        entry->cfgFilePath = path;
        entry->vmReadiness = readiness;
        config->GetVmOrchestration()->Append(entry.GetPtr());
    }
    void Group(const std::string& name, std::vector<std::string> vms) {
        Ref<Zund::Cluster::VmGroup> group(new Zund::Cluster::VmGroup);
        group->name = name;
        for (const std::string& vm : vms) group->GetVm()->Append(Mo(vm).GetPtr());
        config->GetGroup()->Append(group.GetPtr());
    }
    // `enabled` has three values: 1 for on, 0 for off and -1 for unset.
    void Rule(const std::string& first, const std::string& second, signed char enabled) {
        Ref<Zund::Cluster::DependencyRuleInfo> rule(new Zund::Cluster::DependencyRuleInfo);
        rule->vmGroup = first;
        rule->dependsOnVmGroup = second;
        rule->enabled = enabled;
        config->GetRule()->Append(rule.GetPtr());
    }
    void FailoverHosts(signed char enabled, std::optional<std::vector<std::string>> hosts) {
        config->hovaConfig->admissionControlEnabled = enabled;
        // No list means no policy at all, while an empty list would still create a policy that
        // names no hosts. The flag is set in both cases.
        if (!hosts) return;
        Ref<Zund::Cluster::FailoverHostAdmissionControlPolicy> policy(
            new Zund::Cluster::FailoverHostAdmissionControlPolicy);
        for (const std::string& host : *hosts) policy->GetFailoverHosts()->Append(Mo(host).GetPtr());
        config->hovaConfig->admissionControlPolicy = policy;
    }
    Ref<Brix::ConfigInfoEx> config;
};

TEST(PlacementSettings, WithoutAConfigurationEveryVmHasTheClusterDefaults) {
    PlacementPolicySettings s;
    // 3 lies between the 2 of "low" and the 4 of "high" that the tests below expect.
    EXPECT_EQ(s.GetRestartPriority("/a"), 3);
    EXPECT_EQ(s.GetReadinessTimeout("/a"), 600u);
    EXPECT_EQ(s.GetReadyCondition("/a"), 0u);
    EXPECT_EQ(s.GetPostReadyDelay("/a"), 0u);
    // Dependencies are added to the caller's set, not assigned, so an entry that is already there
    // survives. Callers that reuse a set must clear it themselves.
    std::set<std::string> deps{"kept"};
    s.GetVmDependencies("/a", deps);
    EXPECT_EQ(deps, std::set<std::string>{"kept"});
    EXPECT_TRUE(s.isFailoverEnabled);
    EXPECT_TRUE(s.isHostMonitoringEnabled);
    EXPECT_FALSE(s.IsOrchestrationEnabled());
}

TEST(PlacementSettings, TimersComeFromTheConfigurationFile) {
    KvxTest::ConfigPath();
    // Each row names the setting through a pointer to member, so one loop can check different
    // fields. A negative period is not taken over: "-5" must give 60 seconds.
    struct Case {
        const char* key;
        const char* value;
        uint32_t PlacementPolicySettings::*field;
        uint32_t expected;
    } cases[] = {
        {"qel/placementReevaluationPeriod", "10", &PlacementPolicySettings::reevaluationIntervalSeconds, 10},
        {"qel/executionTimeout", "300", &PlacementPolicySettings::executionTimeoutSeconds, 300},
        {"qel/executionRetryInitialExpBackoff", "30", &PlacementPolicySettings::initialExpBackOffSeconds, 30},
        {"qel/executionRetryDelay", "90", &PlacementPolicySettings::retryDelaySeconds, 90},
        {"qel/executionRetryDelayMax", "900", &PlacementPolicySettings::retryDelayMaxSeconds, 900},
        {"qel/executionRecordRemovalDelay", "20", &PlacementPolicySettings::delayRecordRemovalSeconds, 20},
        {"qel/placementReevaluationPeriod", "-5", &PlacementPolicySettings::reevaluationIntervalSeconds, 60},
        {"qel/executionTimeout", "", &PlacementPolicySettings::executionTimeoutSeconds, 480},
    };
    for (const Case& c : cases) {
        KvxTest::SetConfig(c.key, c.value);
        // A new object per row, so a value read for an earlier row cannot satisfy this one. The
        // key is reset afterwards because two of the keys occur twice.
        PlacementPolicySettings s;
        s.ReadTimers();
        EXPECT_EQ(s.*c.field, c.expected) << c.key << "=" << c.value;
        KvxTest::SetConfig(c.key, "");
    }
}

TEST(PlacementSettings, PerVmSettingsOverTheClusterDefaults) {
    ConfigBuilder b;
    // The cluster default is "high" with 300 seconds, neither of which equals the built-in 3 and
    // 600. A result of 4 or 300 therefore shows that the configured default was used.
    b.config->hovaConfig->defaultVmSettings = Settings("high", 300);
    b.Vm("/cluster", Settings("clusterRestartPriority", -1));
    b.Vm("/off", Settings("disabled"));
    b.Vm("/low", Settings("low", 45));
    b.Vm("/odd", Settings("urgent"));
    PlacementPolicySettings s;
    ASSERT_TRUE(s.ApplyClusterConfig(b.config.GetPtr(), HovaOptions()));
    // "/cluster" asks for the default by name and with -1, and "/none" has no entry, so both get 4
    // and 300. "/off" and "/low" keep their own priority, 0 and 2. The unknown word "urgent" gives
    // 0, the same as disabled, and does not fall back to the cluster's 4. Where no timeout is set,
    // the default of 300 applies.
    struct Case {
        const char* vm;
        int32_t priority;
        uint32_t timeout;
    } cases[] = {
        {"/cluster", 4, 300}, {"/off", 0, 300}, {"/low", 2, 45}, {"/odd", 0, 300}, {"/none", 4, 300},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.GetRestartPriority(c.vm), c.priority) << c.vm;
        EXPECT_EQ(s.GetReadinessTimeout(c.vm), c.timeout) << c.vm;
    }
}

TEST(PlacementSettings, ReadinessFallsBackToTheClusterAndSwitchesOrchestrationOn) {
    ConfigBuilder b;
    b.config->orchestration = new Zund::Cluster::OrchestrationInfo;
    b.config->orchestration->defaultVmReadiness = Readiness("none", 0);
    // The named default and the delay of -1 both point back to the cluster values, so this VM ends
    // up with condition 0 and delay 0.
    b.Orchestration("/default", Readiness("useClusterDefault", -1));
    b.Orchestration("/green", Readiness("guestHbStatusGreen", 30));
    PlacementPolicySettings s;
    s.ApplyClusterConfig(b.config.GetPtr(), HovaOptions());
    // The cluster default is "none", so a single VM with a real condition is enough to switch
    // orchestration on.
    EXPECT_TRUE(s.IsOrchestrationEnabled());  // "/green" asks for it
    EXPECT_EQ(s.GetReadyCondition("/default"), 0u);
    EXPECT_EQ(s.GetPostReadyDelay("/default"), 0u);
    EXPECT_EQ(s.GetReadyCondition("/green"), 2u);
    EXPECT_EQ(s.GetPostReadyDelay("/green"), 30u);

    // Applied to the same settings object, to show that nothing from the first configuration is
    // carried over when the new one has no orchestration.
    ConfigBuilder plain;
    s.ApplyClusterConfig(plain.config.GetPtr(), HovaOptions());
    EXPECT_FALSE(s.IsOrchestrationEnabled());
    EXPECT_EQ(s.GetReadyCondition("/green"), 0u);  // the per-VM table is rebuilt
}

TEST(PlacementSettings, OnlyEnabledDependencyRulesBetweenKnownGroupsCount) {
    ConfigBuilder b;
    b.Group("apps", {"/app1", "/app2"});
    b.Group("dbs", {"/db"});
    b.Group("web", {"/web"});
    // Read as: the VMs of the first group depend on those of the second. "/app2" therefore gets
    // "/db" without being named in the rule itself.
    b.Rule("apps", "dbs", 1);
    b.Rule("web", "apps", -1);    // enabled unset
    b.Rule("web", "missing", 1);  // skipped, the others still apply
    PlacementPolicySettings s;
    s.ApplyClusterConfig(b.config.GetPtr(), HovaOptions());
    std::set<std::string> deps;
    s.GetVmDependencies("/app2", deps);
    EXPECT_EQ(deps, std::set<std::string>{"/db"});
    // Needed because the lookup adds to the set; "/db" would otherwise remain and hide an empty
    // answer. "/web" has two rules, one with its flag unset and one naming an unknown group, and
    // neither counts.
    deps.clear();
    s.GetVmDependencies("/web", deps);
    EXPECT_TRUE(deps.empty());
}

TEST(PlacementSettings, FailoverHostsFollowAdmissionControl) {
    // One object goes through all the steps, so each starts with the hosts the previous one left,
    // and their order matters.
    PlacementPolicySettings s;
    struct Step {
        signed char enabled;
        std::optional<std::vector<std::string>> hosts;
        std::unordered_set<std::string> expected;
    } steps[] = {
        {1, std::vector<std::string>{"host-1", "host-2"}, {"host-1", "host-2"}},
        {1, std::nullopt, {"host-1", "host-2"}},  // enabled without a policy keeps them
        {-1, std::vector<std::string>{"host-3"}, {"host-3"}},
        {0, std::vector<std::string>{"host-4"}, {}},
    };
    // Step 2 has no policy and keeps host-1 and host-2. Step 3 leaves the flag unset, yet its
    // policy still replaces them with host-3. Step 4 switches admission control off, which empties
    // the set even though the policy names host-4.
    for (const Step& step : steps) {
        ConfigBuilder b;
        b.FailoverHosts(step.enabled, step.hosts);
        s.ApplyClusterConfig(b.config.GetPtr(), HovaOptions());
        // The cast prints the flag as a number; a signed char would be written as a character.
        EXPECT_EQ(s.failoverHosts, step.expected) << int(step.enabled);
    }
}

TEST(PlacementSettings, SwitchesOptionsAgentVmsAndStorage) {
    ConfigBuilder b;
    b.config->hovaConfig->enabled = 0;
    b.config->hovaConfig->hostMonitoring = std::string("disabled");
    // Two agent entries that differ in their host. The second carries a special host id, and its
    // VM must not appear among the agent VMs.
    for (auto [path, host] : {std::pair{"/agent", "host-1"},
                              std::pair{"/mossel", "mossel.impossible.host.id.for.qel"}}) {
        Ref<Brix::AgentVmInfo> agent(new Brix::AgentVmInfo);
        agent->vmCfgFilePath = path;
        agent->hostId = host;
        b.config->GetAgentVmList()->Append(agent.GetPtr());
    }
    HovaOptions options;
    options.enableMultiFdSupport = true;
    PlacementPolicySettings s;
    s.ApplyClusterConfig(b.config.GetPtr(), options);
    // Both switches start as true, so false shows that the configuration was applied.
    EXPECT_FALSE(s.isFailoverEnabled);
    EXPECT_FALSE(s.isHostMonitoringEnabled);
    EXPECT_TRUE(s.hovaOptions.enableMultiFdSupport);
    EXPECT_EQ(s.agentVms, std::unordered_set<std::string>{"/agent"});
    EXPECT_FALSE(s.draloEnabled);

    // Without HA configuration the switches stay; anything else is refused.
    ConfigBuilder bare;
    // The defaults are true for failover and the options passed next do not ask for multiFd
    // support. Finding false and true afterwards shows that a configuration without an HA section
    // changes neither.
    bare.config->hovaConfig = nullptr;
    s.ApplyClusterConfig(bare.config.GetPtr(), HovaOptions());
    EXPECT_FALSE(s.isFailoverEnabled);
    EXPECT_TRUE(s.hovaOptions.enableMultiFdSupport);
    // A valid object of the wrong type: the HA section alone, not the whole configuration. It is
    // refused with false, as is a null pointer, so callers can pass on what they received and
    // check the result.
    Ref<Zund::Cluster::HovaConfigInfo> notAConfig(new Zund::Cluster::HovaConfigInfo);
    EXPECT_FALSE(s.ApplyClusterConfig(notAConfig.GetPtr(), HovaOptions()));
    EXPECT_FALSE(s.ApplyClusterConfig(nullptr, HovaOptions()));
}

}  // namespace
}  // namespace Brix::Placement
