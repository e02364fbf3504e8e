// The configuration cache: precedence of the per-VM, cluster and built-in
// settings, the agent VM list, and snapshots that later configurations
// leave alone.

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.option.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/clusterConfigCache/ConfigProviderImpls.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"
#include "ostik/typeSystem/Values.h"

namespace {

using Brix::Policies::ClusterConfigCache;
using Settings = Brix::Policies::VmOperations::VmcpConfigProvider::Settings;
using Zund::Cluster::HovaVmSettings;

// The VM that the tests give settings of its own; "/other.tqx" is used for a VM without an entry.
const std::string kVm = "/tqfs/volumes/ds1/vm1/vm1.tqx";

// A null argument leaves the field unset, which is different from any text: unset fields are the
// ones that get filled from the built-in values.
Quillet::Ref<Settings> Vmcp(const char* apd, const char* pdl = nullptr) {
    Quillet::Ref<Settings> s = new Settings;
    if (apd) s->vmStorageProtectionForAPD = std::string(apd);
    if (pdl) s->vmStorageProtectionForPDL = std::string(pdl);
    return s;
}

// Each test gets a new cache, so no configuration carries over from one test to the next, while
// schema registration is done once for the whole suite.
class Cache : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
    Cache() : cache(new ClusterConfigCache) {}

    // An HA configuration with failover, host monitoring and component
    // protection on.
    Quillet::Ref<Brix::ConfigInfoEx> Config(bool hostMonitoring = true) {
        Quillet::Ref<Brix::ConfigInfoEx> config = new Brix::ConfigInfoEx;
        config->hovaConfig = new Zund::Cluster::HovaConfigInfo;
        config->hovaConfig->enabled = 1;
        // Passing false is how the tests get VMs that cannot be restarted, whose restart responses
        // then turn into warnings.
        config->hovaConfig->hostMonitoring = std::string(hostMonitoring ? "enabled" : "disabled");
        config->hovaConfig->vmComponentProtecting = std::string("enabled");
        return config;
    }
    // The entry refers to the caller's settings object, so one object can be put into two
    // configurations, as the sharing test does.
    void AddVm(Brix::ConfigInfoEx& config, const std::string& path,
               Quillet::Ref<HovaVmSettings> settings) {
        Quillet::Ref<Brix::HovaVmConfigInfo> entry = new Brix::HovaVmConfigInfo;
        entry->cfgFilePath = path;
        entry->hovaSettings = settings;
        config.GetHovaVmConfig()->Append(entry.GetPtr());
    }
    // Fetches the provider anew on each call and so answers from the latest configuration, unlike
    // a provider that a test has kept.
    Quillet::Ref<Settings> Answer(const std::string& vm = kVm) {
        Quillet::Ref<Brix::Policies::VmOperations::VmcpConfigProvider> provider;
        cache->GetVmcpConfigProvider(provider);
        // The ASSERT macros cannot be used in a function that returns a value, so a missing
        // provider is recorded as a failure and the result stays null.
        EXPECT_TRUE(provider);
        Quillet::Ref<Settings> out;
        if (provider) provider->GetVmcpSettings(vm, out);
        return out;
    }

    Quillet::Ref<ClusterConfigCache> cache;
    Brix::HovaOptions options;
};

// Applies two configurations to the same cache, going from no settings at all to cluster defaults
// plus a VM with its own.
TEST_F(Cache, PrecedenceOfVmClusterAndBuiltInSettings) {
    // Neither the VM nor the cluster has settings: the built-in fallback.
    cache->ApplyConfiguration(*Config(), options);
    Quillet::Ref<Settings> fallback = Answer();
    EXPECT_EQ(*fallback->vmStorageProtectionForAPD, "restartConservative");
    EXPECT_EQ(*fallback->vmStorageProtectionForPDL, "restartAggressive");
    EXPECT_EQ(*fallback->vmTerminateDelayForAPDSec, 180);
    EXPECT_EQ(*fallback->vmReactionOnAPDCleared, "none");

    // The cluster's defaults, for a VM without settings of its own.
    auto config = Config();
    config->hovaConfig->defaultVmSettings = new HovaVmSettings;
    // Just the APD response is set, so any other value seen in the answer for "/other.tqx" must
    // come from the built-in settings.
    config->hovaConfig->defaultVmSettings->vmComponentProtectionSettings =
        Vmcp("restartAggressive");
    Quillet::Ref<HovaVmSettings> own = new HovaVmSettings;
    // The PDL text differs from the built-in "restartAggressive", so finding "warning" later shows
    // that the VM's own value was kept.
    own->vmComponentProtectionSettings = Vmcp("clusterDefault", "warning");
    AddVm(*config, kVm, own);
    cache->ApplyConfiguration(*config, options);
    // This VM has no entry, so the lookup goes on to the cluster's object.
    Quillet::Ref<Settings> other = Answer("/other.tqx");
    EXPECT_EQ(*other->vmStorageProtectionForAPD, "restartAggressive");
    EXPECT_EQ(*other->vmTerminateDelayForAPDSec, 180);  // filled from the built-in
    // The VM's "clusterDefault" takes the cluster's; its own PDL stays.
    Quillet::Ref<Settings> vm = Answer();
    EXPECT_EQ(*vm->vmStorageProtectionForAPD, "restartAggressive");
    EXPECT_EQ(*vm->vmStorageProtectionForPDL, "warning");
}

// With host monitoring off, the provider answers with a changed copy: "restartAggressive" becomes
// "warning" while "disabled" stays.
TEST_F(Cache, VmsThatCannotBeRestartedOnlyWarn) {
    auto config = Config(false);
    Quillet::Ref<HovaVmSettings> own = new HovaVmSettings;
    own->vmComponentProtectionSettings = Vmcp("restartAggressive", "disabled");
    AddVm(*config, kVm, own);
    cache->ApplyConfiguration(*config, options);
    Quillet::Ref<Settings> answer = Answer();
    EXPECT_EQ(*answer->vmStorageProtectionForAPD, "warning");
    // A disabled response is not turned into a restart.
    EXPECT_EQ(*answer->vmStorageProtectionForPDL, "disabled");
    // The VM did not set this reaction, so "none" shows that unset fields are also filled in.
    EXPECT_EQ(*answer->vmReactionOnAPDCleared, "none");
}

// Publishing never writes a configuration object: the objects of the
// configuration stay as sent, and a provider obtained earlier keeps its
// answers when a later configuration shares the same objects.
TEST_F(Cache, SharedSettingsAreNeverWrittenInPlace) {
    // The same object goes into both configurations. It has a marker to be resolved and an unset
    // delay to be filled, the two things that a write in place would alter.
    Quillet::Ref<HovaVmSettings> own = new HovaVmSettings;
    own->vmComponentProtectionSettings = Vmcp("clusterDefault");
    auto first = Config();
    AddVm(*first, kVm, own);
    cache->ApplyConfiguration(*first, options);
    // The marker and the unset delay are still there after publishing, so the merge must have
    // worked on a copy.
    EXPECT_EQ(*own->vmComponentProtectionSettings->vmStorageProtectionForAPD, "clusterDefault");
    EXPECT_FALSE(own->vmComponentProtectionSettings->vmTerminateDelayForAPDSec.IsSet());

    Quillet::Ref<Brix::Policies::VmOperations::VmcpConfigProvider> before;
    cache->GetVmcpConfigProvider(before);
    Quillet::Ref<Settings> earlier;
    // Taken before the second configuration; asking the same provider again afterwards checks both
    // the object already handed out and the provider's later answers.
    before->GetVmcpSettings(kVm, earlier);
    auto second = Config(false);
    second->hovaConfig->defaultVmSettings = new HovaVmSettings;
    // Chosen to differ from the first configuration, where the marker resolves to the built-in
    // "restartConservative".
    second->hovaConfig->defaultVmSettings->vmComponentProtectionSettings = Vmcp("disabled");
    AddVm(*second, kVm, own);
    cache->ApplyConfiguration(*second, options);
    Quillet::Ref<Settings> later;
    before->GetVmcpSettings(kVm, later);
    // The old provider must still give the first configuration's result, although the second
    // shares the VM's object and changes the cluster default.
    EXPECT_EQ(*later->vmStorageProtectionForAPD, "restartConservative");
    EXPECT_EQ(*earlier->vmStorageProtectionForAPD, "restartConservative");
    // A newly fetched provider resolves the marker to the second cluster default. Had
    // "restartConservative" been written into the shared object, this would read "warning", since
    // host monitoring is off.
    EXPECT_EQ(*Answer()->vmStorageProtectionForAPD, "disabled");
}

// The two agent VMs differ in host id, and that decides which of them is protected from
// termination.
TEST_F(Cache, AgentVmsWithoutTheMosselMarkerAreNotTerminated) {
    auto config = Config();
    for (auto [path, host] : {std::pair{"/agent.tqx", "host-1"},
                              std::pair{"/mossel.tqx", "mossel.impossible.host.id.for.qel"}}) {
        Quillet::Ref<Brix::AgentVmInfo> agent = new Brix::AgentVmInfo;
        agent->vmCfgFilePath = path;
        agent->hostId = host;
        config->GetAgentVmList()->Append(agent.GetPtr());
    }
    cache->ApplyConfiguration(*config, options);
    Quillet::Ref<Brix::Policies::VmOperations::VmcpConfigProvider> provider;
    cache->GetVmcpConfigProvider(provider);
    // Passed straight to the checks, with restart responses for both kinds of loss, so the agent
    // list is the one thing that can make an answer false.
    Quillet::Ref<Settings> restart = Vmcp("restartAggressive", "restartAggressive");
    EXPECT_FALSE(provider->IsApdTerminationEnabled("/agent.tqx", restart.GetPtr()));
    EXPECT_FALSE(provider->IsPdlTerminationEnabled("/agent.tqx", restart.GetPtr()));
    EXPECT_TRUE(provider->IsApdTerminationEnabled("/mossel.tqx", restart.GetPtr()));

    // A configuration without an HA part only refreshes the agent VMs.
    Quillet::Ref<Brix::ConfigInfoEx> bare = new Brix::ConfigInfoEx;
    // Called for its effect: the getter creates the list, so this configuration carries an empty
    // agent list and nothing else.
    bare->GetAgentVmList();
    cache->ApplyConfiguration(*bare, options);
    Quillet::Ref<Brix::Policies::VmOperations::VmcpConfigProvider> same;
    cache->GetVmcpConfigProvider(same);
    // The provider object must be the same one, with its agent set replaced inside. That is why
    // the provider fetched earlier now allows "/agent.tqx" to be terminated.
    EXPECT_EQ(same.GetPtr(), provider.GetPtr());
    EXPECT_TRUE(provider->IsApdTerminationEnabled("/agent.tqx", restart.GetPtr()));
}

TEST_F(Cache, MonitoringSettingsAndIoStatsInterval) {
    auto config = Config();
    config->hovaConfig->vmMonitoring = std::string("vmMonitoringOnly");
    config->hovaConfig->defaultVmSettings = new HovaVmSettings;
    config->hovaConfig->defaultVmSettings->doZavurMonitoringSettings =
        new Zund::Cluster::DoZavurMonitoringSettings;
    // The cluster sets just this interval and the VM just maxFailures, so each expected number has
    // one source: 60 from the cluster, 5 from the VM, and -1 and 3 from the defaults.
    config->hovaConfig->defaultVmSettings->doZavurMonitoringSettings->failureInterval = 60;
    Quillet::Ref<HovaVmSettings> own = new HovaVmSettings;
    own->doZavurMonitoringSettings = new Zund::Cluster::DoZavurMonitoringSettings;
    own->doZavurMonitoringSettings->maxFailures = 5;
    // The cluster's "vmMonitoringOnly" leaves application monitoring off, so the VM's own text has
    // to turn it on, and it must stay off for "/other.tqx".
    own->doZavurMonitoringSettings->vmMonitoring = std::string("vmAndAppMonitoring");
    AddVm(*config, kVm, own);
    Quillet::Ref<Zund::Option::OptionValue> option = new Zund::Option::OptionValue;
    option->key = "hova.iostatsInterval";
    // The interval arrives as text and has to be parsed into the number 300.
    option->value = Ostik::Primitive<std::string>::Create("300");
    config->hovaConfig->GetOption()->Append(option.GetPtr());
    cache->ApplyConfiguration(*config, options);

    Quillet::Ref<Brix::Policies::VmOperations::VmMonitoringConfigProvider> provider;
    cache->GetVmMonitoringConfigProvider(provider);
    EXPECT_EQ(provider->GetMaxIoStatsSamples(), 10u);
    EXPECT_EQ(provider->GetIoStatsInterval(), 300u);
    std::shared_ptr<Brix::Policies::VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings>
        settings;
    provider->GetVmMonitoringSettings(kVm, settings);
    EXPECT_EQ(settings->failureInterval, 60);
    EXPECT_EQ(settings->maxFailures, 5);
    EXPECT_EQ(settings->maxFailureWindow, -1);
    EXPECT_TRUE(settings->appMonitoringEnabled);
    // The pointer is replaced by a new object, so nothing from the first VM's answer can remain in
    // it.
    provider->GetVmMonitoringSettings("/other.tqx", settings);
    EXPECT_FALSE(settings->appMonitoringEnabled);
    EXPECT_EQ(settings->maxFailures, 3);

    // A bad advanced option, or one that is not text, falls back to 120.
    option->value = Ostik::Primitive<int32_t>::Create(5);
    // Created just before the configuration is applied, so the message found below comes from this
    // attempt.
    KvxTest::LogCapture log;
    cache->ApplyConfiguration(*config, options);
    EXPECT_EQ(cache->GetIoStatsInterval(), 120u);
    EXPECT_TRUE(log.Contains("Failed to parse advanced VM monitoring settings"));
}

// Stopping ends both registrations, once; the destructor stops a cache
// that is still listening.
TEST_F(Cache, StopEndsBothRegistrations) {
    // The messages counted below may be logged at a detailed level, so both loggers are opened up
    // to Verbose and their former levels kept for the end.
    Quillet::Service::Logger* loggers[] = {Quillet::Service::GetDefaultLogger(),
                                           Brix::Policies::GetPolicyLogger()};
    KvxTest::LogCapture log;
    std::vector<int32_t> levels;
    for (auto* logger : loggers) {
        levels.push_back(logger->GetLevel());
        logger->SetLevel(Quillet::Service::Level::Verbose);
    }
    Quillet::Ref<Brix::WorkQueue> queue(new Brix::WorkQueue("CacheTest", 1));
    Brix::Notifications::Bus& bus = Brix::Notifications::ProcessBus();
    const Quillet::Ref<Brix::AgentPeers> peers(new Brix::AgentPeers);
    cache->Start(queue.GetPtr(), bus, *peers);
    EXPECT_EQ(log.Count("Adding listener of type "), 2u);
    cache->Stop();
    // A second call must remove nothing: the removal count below stays at 2.
    cache->Stop();
    EXPECT_EQ(log.Count("Stopping the failure manager's clusterConfig cache"), 2u);
    // The captured log is printed on a failure, to show which messages were counted.
    EXPECT_EQ(log.Count("Removing listener of type "), 2u) << log.Get();

    Quillet::Ref<ClusterConfigCache> other(new ClusterConfigCache);
    other->Start(queue.GetPtr(), bus, *peers);
    // Drops the reference without calling Stop, leaving the removal to the destructor. Its two
    // removals on top of the earlier two give 4.
    other = nullptr;
    EXPECT_EQ(log.Count("Removing listener of type "), 4u);
    // Logger levels outlive the test, so they are put back. The EXPECT checks above do not leave
    // the function, so a failed one still lets this run.
    for (size_t i = 0; i < levels.size(); ++i) loggers[i]->SetLevel(levels[i]);
}

}  // namespace

namespace CacheTest {
// An HA configuration with failover, host monitoring and component
// protection on, for the tests that cannot see the generated types.
void ApplyHaConfiguration(ClusterConfigCache& cache) {
    // Host monitoring is on here, so restart responses stay restarts; the FT test needs that for a
    // true reservation answer.
    Quillet::Ref<Brix::ConfigInfoEx> config = new Brix::ConfigInfoEx;
    config->hovaConfig = new Zund::Cluster::HovaConfigInfo;
    config->hovaConfig->enabled = 1;
    config->hovaConfig->hostMonitoring = std::string("enabled");
    config->hovaConfig->vmComponentProtecting = std::string("enabled");
    cache.ApplyConfiguration(*config, Brix::HovaOptions());
}
}  // namespace CacheTest
