// The cluster objects read from a real directory when the manager starts:
// the host list reaches the election, each compressed object its version,
// and only a real I/O error keeps the election Uninitialized.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <set>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <fstream>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.option.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/common/test/StoreDir.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/test/DictionaryEntries.h"
#include "brix/qel/cluster/test/ProtectionInventory.h"
#include "brix/qel/cluster/test/SmallTmpfs.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "brix/qel/inventory/hal/TempenSupport.h"
#include "quillet/system/Logger.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxObjectText.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "lib/file/test/TempDir.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/main/service/App.h"

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

class ObjectsLoad : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
        GetClusterLogger()->SetLevel(Quillet::Service::Level::Trivia);
    }
    void SetUp() override {
        dir = scratch.Path().string() + "/";
        settings.useSSL = false;
        settings.ioThreads = 1;
        settings.ioRetryThreads = 1;
        settings.configDirectory = dir;
        settings.tcpPort = 0;  // a taken host list makes the manager listen: any free port
    }
    void TearDown() override {
        if (!cm) return;
        cm->Stop();
        // A store still under way (a test that failed before it waited) would
        // write into the directory while it is removed, and leave it behind.
        cm->GetIoWorkQueue()->WaitIdle(5000);
        cm->GetIoRetryWorkQueue()->WaitIdle(5000);
    }
    // The inventory reports a datastore mounted and accessible here.
    void Mount(const std::string& path) {
        using Change = Brix::Notifications::DsStateChange;
        Ref<Change> added(new Change(path, Change::Added, 1, {}));
        added->accessible = true;
        cm->Datastores().QueueDsNotification(
            new Brix::Notifications::Notification<Change>(added.GetPtr()));
        cm->Datastores().ProcessDsNotifications();
    }
    // On the given context (null: the process's).
    Ref<ClusterManagerImpl> Start(Ref<Brix::AgentContext> context = nullptr) {
        cm = new ClusterManagerImpl(settings, 0, std::move(context));
        cm->LoadPersistedObjects();
        cm->Initialize(cm->GetHostList());
        return cm;
    }
    // Made with the configuration store in use (the test takes it out again
    // before the store goes).
    void StartWithStore(QelVellumkit& store) {
        cm = new ClusterManagerImpl(settings, 0);
        cm->GetPersistence()->SetVellumkit(&store);
        cm->LoadPersistedObjects();
        cm->Initialize(cm->GetHostList());
    }
    // Written with the agent's own code, as a store would.
    void WriteHostList(const std::string& hostId, const std::string& domain, int64_t version) {
        Ref<Brix::HostList> list(new Brix::HostList());
        list->faultDomainId = domain;
        list->version = version;
        for (const char* id : {"host-1", "host-2"}) {
            Ref<Brix::HostInfo> info(new Brix::HostInfo());
            info->hostId = id;
            info->hostName = std::string(id) + ".example";
            info->GetIpAddress()->elements.push_back("127.0.0.1");
            list->GetHost()->elements.push_back(info);
        }
        std::string xml;
        Ostik::SerializeToString(xml, list.GetPtr());
        std::string text = hostId + "\n" + xml;
        Ref<QELData> data(new QELData(text.data(), text.size(), false, 0));
        ASSERT_EQ(Persistence().WriteDataToFile("hostlist", *data), 0);
    }
    template <class T>
    void WriteObject(const std::string& name, const std::string& domain, int64_t version) {
        Ref<T> object(new T());
        object->faultDomainId = domain;
        object->version = version;
        if constexpr (std::is_same_v<T, Brix::ConfigInfoEx>) {
            object->vmSwapPlacement = "vmDirectory";
            object->hovaConfig = new Zund::Cluster::HovaConfigInfo();
            object->vantleConfig = new Zund::Cluster::VantleConfigInfo();
        }
        std::string xml;
        Ostik::SerializeToString(xml, object.GetPtr());
        Ref<QELData> data;
        ASSERT_TRUE(ClusterPersistence::CompressData(xml, data));
        ASSERT_EQ(Persistence().WriteDataToFile(name, *data), 0);
    }
    ClusterPersistence& Persistence() {
        if (!writer)
            writer = new ClusterPersistence(
                dir, &Brix::Cluster::MakeProcessContextWithFileIO()->Files(),
                new Brix::WorkQueue("IoWorkQueue", 1),
                new Brix::WorkQueue("IoRetryWorkQueue", 1), 2,
                [] { return int64_t{1'000'000}; });
        return *writer;
    }
    uint32_t Reasons() { return cm->GetElection()->GetUninitializedReasons(); }

    QelTest::ScratchDir scratch{"qel-objects-"};  // removed after the manager is let go
    std::string dir;
    ClusterSettings settings;
    Ref<ClusterManagerImpl> cm;
    Ref<ClusterPersistence> writer;
};

TEST_F(ObjectsLoad, StoredObjectsReachTheManagerAndTheElection) {
    WriteHostList("host-1", "domain-1", 6);
    WriteObject<Brix::ConfigInfoEx>("clusterconfig", "domain-1", 11);
    WriteObject<Brix::VirtualMachineMetadata>("vmmetadata", "domain-1", 12);
    WriteObject<Brix::KvStore>("kvstore", "domain-1", 13);
    Start();
    std::string hostId;
    cm->GetHostId(hostId);
    EXPECT_EQ(hostId, "host-1");
    HostListRef list = cm->GetHostList();
    ASSERT_EQ(list->hosts.size(), 2u);
    EXPECT_EQ(list->version, 6);
    EXPECT_EQ(list->faultDomainId, "domain-1");
    EXPECT_EQ(list->hosts[1].hostName, "host-2.example");
    EXPECT_EQ(list->hosts[1].addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(cm->GetPersistedVersion(0), 6);
    EXPECT_EQ(cm->GetPersistedVersion(1), 11);
    EXPECT_EQ(cm->GetPersistedVersion(2), 12);
    EXPECT_EQ(cm->GetClusterConfigVersion(), 11);
    EXPECT_EQ(cm->GetVmMetadataVersion(), 12);
    EXPECT_EQ(cm->GetPersistedVersion(3), 13);
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
}

// Objects of another fault domain start empty; nothing counts as an I/O
// error.
TEST_F(ObjectsLoad, ForeignFaultDomainStartsEmpty) {
    WriteHostList("host-1", "domain-1", 6);
    WriteObject<Brix::ConfigInfoEx>("clusterconfig", "domain-2", 11);
    WriteObject<Brix::VirtualMachineMetadata>("vmmetadata", "domain-2", 12);
    WriteObject<Brix::KvStore>("kvstore", "domain-2", 13);
    KvxTest::LogCapture log;
    Start();
    EXPECT_EQ(cm->GetClusterConfigVersion(), 0);
    EXPECT_EQ(cm->GetVmMetadataVersion(), 0);
    EXPECT_EQ(cm->GetPersistedVersion(3), 0);
    for (const char* line :
         {"Cluster config fault domain id domain-2 != host list fault domain id domain-1 - "
          "creating empty cluster config",
          "Virtual machine metadata fault domain id domain-2 != host list fault domain id "
          "domain-1 - creating empty virtual machine metadata object",
          "Key value store fault domain id domain-2 != host list fault domain id domain-1 - "
          "creating empty key value store object"})
        EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
}

TEST_F(ObjectsLoad, UnusableFilesTable) {
    struct Case {
        const char* label;
        std::function<void(ObjectsLoad&)> make;
        bool localStoreInaccessible;
        const char* log;
    } cases[] = {
        {"nothing stored", [](ObjectsLoad&) {}, false,
         "Failed to read host file (ioError 0): Starting with NULL hostlist"},
        {"host list without its XML",
         [](ObjectsLoad& t) {
             Ref<QELData> d(new QELData("host-1\n  ", 9, false, 0));
             t.Persistence().WriteDataToFile("hostlist", *d);
         },
         false, "Missing host list"},
        {"host list not readable",
         [](ObjectsLoad& t) { mkdir((t.dir + "hostlist").c_str(), 0700); }, true,
         "reading host list - going to Uninitialized"},
        {"configuration not readable",
         [](ObjectsLoad& t) {
             t.WriteHostList("host-1", "domain-1", 6);
             mkdir((t.dir + "clusterconfig").c_str(), 0700);
         },
         true, "reading cluster config - going to Uninitialized"},
        {"configuration not an object",
         [](ObjectsLoad& t) {
             t.WriteHostList("host-1", "domain-1", 6);
             Ref<QELData> d;
             ClusterPersistence::CompressData("not xml", d);
             t.Persistence().WriteDataToFile("clusterconfig", *d);
         },
         false, "Couldn't deserialize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::system(("rm -rf '" + dir + "'*").c_str());
        c.make(*this);
        KvxTest::LogCapture log;
        Start();
        EXPECT_EQ((Reasons() & kReasonLocalStore) != 0, c.localStoreInaccessible);
        EXPECT_EQ(cm->GetPersistedVersion(1), 0);
        EXPECT_TRUE(log.Contains(c.log)) << log.Get();
        cm->Stop();
        cm = nullptr;
    }
}

}  // namespace

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

Ref<QELData> Stored(const Ref<Ostik::DataObject>& object) {
    std::string xml;
    Ostik::SerializeToString(xml, object.GetPtr());
    Ref<QELData> data;
    EXPECT_TRUE(ClusterPersistence::CompressData(xml, data));
    return data;
}

Ref<Ostik::DataObject> Store(const std::string& domain, int64_t version) {
    Ref<Brix::KvStore> store(new Brix::KvStore());
    store->faultDomainId = domain;
    store->version = version;
    return Ref<Ostik::DataObject>(store.GetPtr());
}

// The version and fault-domain rule, one update after another on a store
// that starts at version 13 of domain-1.
TEST_F(ObjectsLoad, UpdateRuleTable) {
    WriteHostList("host-1", "domain-1", 6);
    WriteObject<Brix::KvStore>("kvstore", "domain-1", 13);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    struct Case {
        const char* label;
        const char* domain;
        int64_t version;
        bool force;
        bool accepted;
        int64_t held;
        const char* log;
    } cases[] = {
        {"same version", "domain-1", 13, true, false, 13, "New version 13 not higher than 13."},
        {"older, pushed", "domain-1", 5, true, false, 13, "New version 5 not higher than 13."},
        {"newer, fetched", "domain-1", 14, false, true, 14, "name kvstore version (14 ?> 13)"},
        {"newer, foreign domain", "domain-2", 20, true, false, 14,
         "Fault domain id 'domain-2' != host list fault domain id 'domain-1'"},
        {"version 0, pushed, foreign domain", "domain-2", 0, true, true, 0, "(0 ?> 14) force true"},
        {"version 0, fetched", "domain-1", 0, false, false, 0, "New version 0 not higher than 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KvxTest::LogCapture log;
        Ref<Ostik::DataObject> object = Store(c.domain, c.version);
        EXPECT_EQ(cm->Store().UpdateStoredObject(3, object, Stored(object), c.force),
                  c.accepted);
        EXPECT_EQ(cm->GetPersistedVersion(3), c.held);
        EXPECT_TRUE(log.Contains(c.log)) << log.Get();
    }
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    // The last accepted copy is the one on disk.
    bool ok = false;
    int ioError = 0;
    Ref<QELData> data;
    Persistence().ReadDataFromFile("kvstore", true, ok, ioError, data);
    std::string text;
    ASSERT_TRUE(ok && ClusterPersistence::UncompressData(*data, text));
    EXPECT_NE(text.find("domain-2"), std::string::npos) << text;
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
}

TEST_F(ObjectsLoad, FetchedCopiesWaitForAFaultDomain) {
    Start();
    KvxTest::LogCapture log;
    Ref<Ostik::DataObject> object = Store("", 3);
    EXPECT_FALSE(cm->Store().UpdateStoredObject(3, object, Stored(object), false));
    EXPECT_TRUE(log.Contains("ignoring update because faultDomainId is unset"));
    EXPECT_TRUE(cm->Store().UpdateStoredObject(3, object, Stored(object), true));
}

// A fetched copy of each compressed kind is refused with that kind's own
// words; the configuration is always taken as compressed, so an
// uncompressed one fails to uncompress rather than being refused outright.
TEST_F(ObjectsLoad, FetchedCopiesOfEachKind) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    auto text = [](Ostik::DataObject* object) {
        std::string xml;
        Ostik::SerializeToString(xml, object);
        return xml;
    };
    Ref<Brix::ConfigInfoEx> config(new Brix::ConfigInfoEx());
    config->faultDomainId = "domain-1";
    config->version = 12;
    config->vmSwapPlacement = "vmDirectory";
    config->hovaConfig = new Zund::Cluster::HovaConfigInfo();
    config->vantleConfig = new Zund::Cluster::VantleConfigInfo();
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    metadata->faultDomainId = "domain-1";
    metadata->version = 4;
    const std::string configText = text(config.GetPtr()), metadataText = text(metadata.GetPtr()),
                      storeText = text(Store("domain-1", 5).GetPtr());
    auto compressed = [](const std::string& plain) {
        Ref<QELData> data;
        EXPECT_TRUE(ClusterPersistence::CompressData(plain, data));
        return std::make_pair(data->Bytes(), data->UncompressedLength());
    };
    const std::string damaged = "\x78\x9c not a stream";
    struct Case {
        const char* label;
        uint32_t type;
        std::pair<std::string, uint32_t> data;
        const char* logged;
        int64_t held;  // the kind's version afterwards
    };
    const std::vector<Case> cases = {
        {"configuration, not compressed", 1, {configText, 0}, "Failed to uncompress cluster config",
         0},
        {"configuration, damaged", 1, {damaged, 400}, "Failed to uncompress cluster config", 0},
        {"configuration", 1, compressed(configText), "NewClusterConfig version 12", 12},
        {"metadata, not compressed", 2, {metadataText, 0},
         "Input vm metadata is expected to be compressed", 0},
        {"metadata, damaged", 2, {damaged, 400}, "Failed to uncompress vm metadata", 0},
        {"metadata", 2, compressed(metadataText), "version 4", 4},
        {"key-value store, not compressed", 3, {storeText, 0},
         "Input key-value store is expected to be compressed", 0},
        {"key-value store, damaged", 3, {damaged, 400}, "NewKvStore: Failed to uncompress kv store",
         0},
        {"key-value store, not a store", 3, compressed("<nonsense"),
         "NewKvStore: Couldn't deserialize: ", 0},
        {"key-value store", 3, compressed(storeText), "NewKvStore version 5", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KvxTest::LogCapture log;
        cm->Store().ApplyFetched(c.type, c.held == 0 ? 9 : c.held, c.data.first,
                                 c.data.second);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Get();
        EXPECT_EQ(cm->GetPersistedVersion(c.type), c.held);
    }
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
}

// A store that cannot be written keeps the election Uninitialized until a
// later store succeeds.
TEST_F(ObjectsLoad, FailedStoreRaisesLocalStoreInaccessible) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    ASSERT_EQ(mkdir((dir + "kvstore_").c_str(), 0700), 0);
    KvxTest::LogCapture log;
    Ref<Ostik::DataObject> object = Store("domain-1", 1);
    ASSERT_TRUE(cm->Store().UpdateStoredObject(3, object, Stored(object), true));
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    cm->GetIoRetryWorkQueue()->WaitIdle(5000);
    EXPECT_TRUE(log.Contains("Failed writing kv-store version 1 ioError"));
    EXPECT_NE(Reasons() & kReasonLocalStore, 0u);
    rmdir((dir + "kvstore_").c_str());
    cm->GetIoRetryWorkQueue()->Start(false);
    object = Store("domain-1", 2);
    ASSERT_TRUE(cm->Store().UpdateStoredObject(3, object, Stored(object), true));
    ASSERT_TRUE(cm->GetIoRetryWorkQueue()->WaitIdle(5000));
    EXPECT_TRUE(log.Contains("StoreDone Wrote kv-store version 2"));
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
}

}  // namespace

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

struct Entry {
    const char* id;
    bool unknown = false;
    const char* address = "127.0.0.1";
};

Ref<Brix::HostList> List(const char* domain, int64_t version, std::vector<Entry> entries) {
    Ref<Brix::HostList> list(new Brix::HostList());
    list->faultDomainId = domain;
    list->version = version;
    for (const Entry& e : entries) {
        Ref<Brix::HostInfo> info(new Brix::HostInfo());
        info->hostId = e.id;
        if (e.unknown) {
            info->hostInfoState = std::string("UNKNOWN");
        } else {
            info->hostName = std::string(e.id) + ".example";
            info->GetIpAddress()->elements.push_back(e.address);
        }
        list->GetHost()->elements.push_back(info);
    }
    return list;
}

std::vector<std::string> Ids(const HostListRef& list) {
    std::vector<std::string> out;
    for (const ClusterHostEntry& host : list->hosts) out.push_back(host.hostId);
    return out;
}

// The host-list rule, one push or fetch after another on a manager that
// starts with version 6 of domain-1 and a configuration of that domain.
TEST_F(ObjectsLoad, HostListRuleTable) {
    WriteHostList("host-1", "domain-1", 6);
    WriteObject<Brix::ConfigInfoEx>("clusterconfig", "domain-1", 11);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    using Ids_ = std::vector<std::string>;
    struct Case {
        const char* label;
        Ref<Brix::HostList> list;
        bool fromManagementServer;
        bool taken;
        int64_t version;
        Ids_ hosts;
        const char* log;
    } cases[] = {
        {"same version pushed", List("domain-1", 6, {{"host-1"}}), true, false, 6,
         {"host-1", "host-2"}, "Old host version (6 >? 6)"},
        {"another fault domain, pushed, older", List("domain-2", 3, {{"host-1"}, {"host-2"}}),
         true, true, 3, {"host-1", "host-2"}, "Fault domain id changed from domain-1 to domain-2"},
        {"another fault domain, fetched", List("domain-1", 50, {{"host-1"}}), false, false, 3,
         {"host-1", "host-2"},
         "ignoring update because new faultDomainId domain-1 does not match mine(domain-2)"},
        {"unknown entries",
         List("domain-2", 4, {{"host-1", true}, {"host-8", true}, {"host-9", true}, {"host-3"}}),
         true, true, 4, {"host-1", "host-3"}, "Old host version (4 >? 3)"},
        {"HA unconfigured", List("", 0, {}), true, true, 0, {},
         "HA is being unconfigured. Cluster host list is host-1->host-1.example->127.0.0.1"},
        {"version 0 again", List("", 0, {{"host-5"}}), true, true, 0, {"host-5"},
         "Old host version (0 >? 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KvxTest::LogCapture log;
        std::string text;
        Ostik::SerializeToString(text, c.list.GetPtr());
        EXPECT_EQ(
            cm->Store().UpdateMembershipListInt(c.list, text, c.fromManagementServer),
            c.taken);
        EXPECT_EQ(cm->GetHostListVersion(), c.version);
        EXPECT_EQ(Ids(cm->GetHostList()), c.hosts);
        EXPECT_TRUE(log.Contains(c.log)) << log.Get();
        if (std::string(c.label) == "HA unconfigured") {
            EXPECT_TRUE(log.Contains("host-3->host-3.example->127.0.0.1"));
        }
        if (std::string(c.label) == "another fault domain, pushed, older") {
            // The configuration of the old fault domain is dropped.
            EXPECT_EQ(cm->GetPersistedVersion(1), 0);
        }
        if (std::string(c.label) == "unknown entries") {
            // The known host keeps what this agent knew of it, and the
            // stored list is the one taken.
            ClusterHostEntry host;
            ASSERT_TRUE(cm->GetHostInfo("host-1", host));
            EXPECT_EQ(host.addresses, std::vector<std::string>{"127.0.0.1"});
            EXPECT_EQ(host.hostName, "host-1.example");
            ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
            bool ok = false;
            int ioError = 0;
            Ref<QELData> data;
            Persistence().ReadDataFromFile("hostlist", false, ok, ioError, data);
            ASSERT_TRUE(ok);
            EXPECT_EQ(data->Bytes().rfind("host-1\n", 0), 0u);
            EXPECT_EQ(data->Bytes().find("host-8"), std::string::npos) << data->Bytes();
            EXPECT_NE(data->Bytes().find("host-1.example"), std::string::npos) << data->Bytes();
        }
    }
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
}

// A taken host list hands the local host's kernel interfaces to the
// transport and the pinger, and gives the host agent the thumbprints of its
// hosts, taking back those of the hosts it no longer lists.
TEST_F(ObjectsLoad, ATakenHostListNamesTheLocalZuknicsAndUpdatesTheThumbprints) {
    Start();
    cm->SetHostId("host-1");
    using Set = std::set<std::string>;
    struct Push {
        Set added, removed;
    };
    std::mutex pushLock;
    std::vector<Push> pushes;
    bool refuse = false;  // read on the membership queue, set between its passes
    cm->SetThumbprintSink([&](const std::unordered_set<std::string>& add,
                              const std::unordered_set<std::string>& remove) {
        std::lock_guard<std::mutex> hold(pushLock);
        if (refuse) throw Quillet::Exception("lumd went away");
        pushes.push_back({Set(add.begin(), add.end()), Set(remove.begin(), remove.end())});
    });
    cm->GetIoWorkQueue()->Start(false);
    cm->GetMembershipQueue()->Start(false);
    {
        KvxTest::LogCapture log;
        std::vector<std::string> nics{"stale"};
        cm->GetLocalZuknics(nics);
        EXPECT_TRUE(nics.empty());
        EXPECT_TRUE(log.Contains("Host list is empty")) << log.Get();
    }
    struct Case {
        const char* label;
        std::vector<std::string> nics;  // of host-1
        bool listsSelf;
        std::vector<std::string> logged, notLogged;
        Set added, removed;
        bool refused = false;
    };
    const std::vector<Case> cases = {
        {"the first list", {"zuk1", "zuk2"}, true,
         {"Including zuknic zuk1 for localhost host-1", "Including zuknic zuk2 for localhost host-1",
          "2 thumbprints are to be added, 0 thumbprints are to be removed, number thumbprints "
          "changes from 0 to 2"},
         {"Updating SSL Thumbprints", "No zuknic found for localhost"},
         {"tp-host-1", "tp-host-2"}, {}},
        {"no interfaces", {}, true, {"No zuknic found for localhost", "Updating SSL Thumbprints"},
         {"Including zuknic"}, {"tp-host-1", "tp-host-2"}, {}},
        {"without this host", {}, false,
         {"No zuknic found for localhost", "Updating SSL Thumbprints",
          "1 thumbprints are to be added, 1 thumbprints are to be removed, number thumbprints "
          "changes from 2 to 1"},
         {"Including zuknic"}, {"tp-host-2"}, {"tp-host-1"}},
        {"the host agent fails", {}, true,
         {"Updating SSL Thumbprints",
          "Failed to push SSL thumbprints to lumd,(lumd went away), we will retry when connected "
          "to lumd again"},
         {}, {}, {}, true},
    };
    int64_t version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Ref<Brix::HostList> list =
            List("domain-1", version++, c.listsSelf ? std::vector<Entry>{{"host-1"}, {"host-2"}}
                                                    : std::vector<Entry>{{"host-2"}});
        for (const auto& element : list->GetHost()->elements) {
            auto* host = dynamic_cast<Brix::HostInfo*>(element.GetPtr());
            ASSERT_NE(host, nullptr);
            host->sslThumbprint = "tp-" + host->hostId;
        }
        if (c.listsSelf) {
            auto* self = dynamic_cast<Brix::HostInfo*>(list->GetHost()->elements[0].GetPtr());
            for (const std::string& nic : c.nics) self->GetZukNics()->elements.push_back(nic);
        }
        std::string text;
        Ostik::SerializeToString(text, list.GetPtr());
        {
            std::lock_guard<std::mutex> hold(pushLock);
            pushes.clear();
            refuse = c.refused;
        }
        KvxTest::LogCapture log;
        ASSERT_TRUE(cm->Store().UpdateMembershipListInt(list, text, true));
        ASSERT_TRUE(cm->GetMembershipQueue()->WaitIdle(5000));
        for (const std::string& line : c.logged) EXPECT_TRUE(log.Contains(line)) << line;
        for (const std::string& line : c.notLogged) EXPECT_FALSE(log.Contains(line)) << line;
        std::vector<std::string> nics;
        cm->GetLocalZuknics(nics);
        EXPECT_EQ(nics, c.nics);
        std::lock_guard<std::mutex> hold(pushLock);
        if (c.refused) {
            EXPECT_TRUE(pushes.empty());
        } else {
            ASSERT_EQ(pushes.size(), 1u);
            EXPECT_EQ(pushes[0].added, c.added);
            EXPECT_EQ(pushes[0].removed, c.removed);
        }
    }
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
}

// Whether TCP connects to the port on both loopback addresses are refused
// (the manager listens on every local address).
bool Refused(uint32_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    bool refused = true;
    for (auto [family, address, length] :
         {std::tuple<int, sockaddr*, socklen_t>{AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4},
          {AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6}}) {
        const int fd = ::socket(family, SOCK_STREAM, 0);
        if (::connect(fd, address, length) == 0 || errno != ECONNREFUSED)
            refused = false;
        ::close(fd);
    }
    return refused;
}

TEST_F(ObjectsLoad, AListeningSocketThatDiedWaitsForTheNextHostList) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    auto push = [this](int64_t version) {
        Ref<Brix::HostList> list = List("domain-1", version, {{"host-1"}, {"host-2"}});
        std::string text;
        Ostik::SerializeToString(text, list.GetPtr());
        return cm->Store().UpdateMembershipListInt(list, text, true);
    };
    ASSERT_TRUE(push(7));
    auto& network = dynamic_cast<ProcessNetwork&>(cm->Network());
    const uint32_t port = network.GetListeningPort();
    ASSERT_NE(0u, port);
    EXPECT_EQ(0u, Reasons() & kReasonTcpSockets);
    EXPECT_FALSE(Refused(port));
    KvxTest::LogCapture log;
    // The transport's report of a listening socket that failed for good.
    MsgLib::DeadConnectionCallback dead;
    cm->Membership().AcceptComplete(nullptr, dead);
    EXPECT_TRUE(log.Contains("Listening socket died - going to uninitialized"));
    EXPECT_FALSE(dead);
    EXPECT_NE(0u, Reasons() & kReasonTcpSockets);
    EXPECT_TRUE(Refused(port));
    ASSERT_TRUE(push(8));
    EXPECT_EQ(0u, Reasons() & kReasonTcpSockets);
    EXPECT_FALSE(Refused(network.GetListeningPort()));
}

// The room on the port that no flood from outside the host list can take
// follows the list: a change moves it to the new list's addresses while the
// manager goes on listening.
TEST_F(ObjectsLoad, AHostListChangeMovesTheRoomKeptOnThePortToItsAddresses) {
    using QelTransportTest::RawClient;
    QelTransportTest::PendingLimits limits({2, 1, 60'000'000});
    // One port for both families: the clients connect from IPv4 addresses.
    settings.tcpPort = Quillet::System::Test::FreePort();
    WriteHostList("host-1", "domain-1", 6);
    Start();
    auto push = [this](int64_t version, const char* address) {
        Ref<Brix::HostList> list =
            List("domain-1", version, {{"host-1"}, {"host-2", false, address}});
        std::string text;
        Ostik::SerializeToString(text, list.GetPtr());
        return cm->Store().UpdateMembershipListInt(list, text, true);
    };
    ASSERT_TRUE(push(7, "127.0.0.7"));
    const uint32_t port = settings.tcpPort;
    ASSERT_EQ(port, dynamic_cast<ProcessNetwork&>(cm->Network()).GetListeningPort());
    ASSERT_TRUE(push(8, "127.0.0.8"));
    // Two silent outsiders take every place of the others: a third is
    // refused. Accepted connections are admitted on the I/O threads, so
    // which of the three comes last is not known.
    RawClient outsiders[] = {RawClient(port, "127.0.0.2"), RawClient(port, "127.0.0.3"),
                             RawClient(port, "127.0.0.4")};
    std::vector<pollfd> ready;
    for (RawClient& outsider : outsiders) ready.push_back({outsider.Fd(), POLLIN, 0});
    ASSERT_EQ(1, ::poll(ready.data(), ready.size(), 10'000)) << "no outsider was refused";
    EXPECT_TRUE(RawClient(port, "127.0.0.7").WaitClosed()) << "the old list's address";
    // The new list's address gets through, and the manager answers it.
    RawClient listed(port, "127.0.0.8");
    Ref<MsgLib::Msg> ping;
    Encode(Ping{1, 1, 1}, 0, ping);
    listed.Write(QelTransportTest::Frame(
        QEL_PING_MSG, std::string(ping->GetPayload(), ping->GetPayloadLength())));
    const std::string header = listed.ReadExactly(sizeof(MsgLib::MsgHdr));
    ASSERT_EQ(sizeof(MsgLib::MsgHdr), header.size());
    MsgLib::MsgHdr reply;
    std::memcpy(&reply, header.data(), sizeof reply);
    EXPECT_EQ(uint32_t{QEL_PING_REPLY_MSG}, reply.type);
    int refused = 0;
    for (RawClient& outsider : outsiders) refused += outsider.ClosedWithin(0);
    EXPECT_EQ(1, refused);
}

constexpr int64_t V(uint32_t high, uint32_t low) {
    return static_cast<int64_t>((uint64_t(high) << 32) | low);
}

TEST(KvVersions, AFirstWriteAsMasterStartsANewHighHalf) {
    struct Case {
        int64_t current;
        bool becameMaster;
        uint32_t electionId;
        int64_t next;
        uint32_t electionIdAfter;
    } cases[] = {
        {V(5, 7), true, 5, V(6, 8), 6},
        {V(6, 8), false, 6, V(6, 9), 6},
        {V(5, 0xffffffff), true, 5, V(6, 0), 6},
        // A mismatch is logged; the write goes on counting.
        {V(5, 7), false, 0, V(5, 8), 0},
        {0, true, 0, V(1, 1), 1},
    };
    for (const Case& c : cases) {
        uint32_t electionId = c.electionId;
        EXPECT_EQ(ClusterManagerImpl::NextKvVersion(c.current, c.becameMaster, electionId), c.next)
            << c.current;
        EXPECT_EQ(electionId, c.electionIdAfter);
    }
}

// A slave at {5, 7}: what it takes of a proposal.
TEST(KvVersions, SlaveOrderTable) {
    struct Case {
        int64_t proposed;
        bool inOrder;
    } cases[] = {
        {V(5, 7), true},  {V(5, 8), true},  {V(6, 8), true},
        {V(5, 9), false}, {V(6, 9), false}, {V(5, 6), false}, {V(7, 8), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClusterManagerImpl::KvProposalInOrder(V(5, 7), c.proposed), c.inOrder)
            << (c.proposed >> 32) << "," << (c.proposed & 0xffffffff);
}

// Watchers hear of changed and vanished keys; a second watch of a key
// replaces the first. Without slaves the write is local only (false).
TEST_F(ObjectsLoad, KvWatchersHearOfChangedAndDeletedKeys) {
    Start();
    cm->GetIoWorkQueue()->Start(false);
    std::mutex lock;
    std::vector<std::string> first, second;
    auto recorder = [&lock](std::vector<std::string>& into) {
        return [&lock, &into](const std::string& key) {
            std::lock_guard<std::mutex> hold(lock);
            into.push_back(key);
        };
    };
    auto store = [](int64_t version, std::vector<std::pair<std::string, std::string>> values) {
        Ref<Brix::KvStore> s(new Brix::KvStore());
        s->version = version;
        for (const auto& [key, value] : values) {
            Ref<Brix::KeyValue> entry(new Brix::KeyValue());
            entry->key = key;
            entry->value = value;
            s->GetKeyValues()->elements.push_back(entry);
        }
        return s;
    };
    auto seen = [&](std::vector<std::string>& list, size_t n) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (list.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    cm->WatchKey("a", recorder(first), true);
    EXPECT_FALSE(cm->SetKvStore(store(1, {{"a", "1"}, {"b", "2"}}), "", false));
    std::string value;
    EXPECT_TRUE(cm->LookupKvStore("a", value));
    EXPECT_EQ(value, "1");
    ASSERT_TRUE(seen(first, 1));
    cm->WatchKey("a", recorder(second), true);
    // A full store replaces the map: "a" disappears.
    EXPECT_FALSE(cm->SetKvStore(store(2, {{"b", "2"}}), "", false));
    EXPECT_FALSE(cm->LookupKvStore("a", value));
    ASSERT_TRUE(seen(second, 1));
    // A delta with an empty value keeps the key, with an empty value.
    EXPECT_FALSE(cm->SetKvStore(store(3, {{"a", ""}}), "", true));
    EXPECT_TRUE(cm->LookupKvStore("a", value));
    EXPECT_TRUE(cm->LookupKvStore("b", value));
    EXPECT_EQ(value, "2");
    ASSERT_TRUE(seen(second, 2));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(first, std::vector<std::string>{"a"});
    EXPECT_EQ(second, (std::vector<std::string>{"a", "a"}));
}

// Key-level writes need a master with a live slave.
TEST_F(ObjectsLoad, KeyWritesRefusedOffAMaster) {
    Start();
    KvxTest::LogCapture log;
    EXPECT_FALSE(cm->SetKey("a", "1"));
    EXPECT_TRUE(log.Contains("SetKey Write failed. Reason: Not a master"));
    cm->Membership().ChangeElectionState(3, ElectionState::Master, nullptr);
    cm->Membership().MainLoopPass(0);
    EXPECT_FALSE(cm->DeleteKey("a"));
    EXPECT_TRUE(log.Contains("DeleteKey Write failed. Reason: No Quorum"));
    EXPECT_EQ(cm->GetPersistedVersion(3), 0);
}

TEST_F(ObjectsLoad, PersistenceDump) {
    Start();
    std::string text;
    Quillet::StackStringWriter writer(text);
    cm->Store().DumpPersistence(&writer, "> ");
    EXPECT_EQ(text,
              "> ClusterPersistence:\n"
              ">    storeDataThreadRunning=false storeCount=0\n"
              ">    Pending fetches:\n");
}

}  // namespace

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

using ClusterTest::Entries;

template <class T>
void Fill(T& metadata, int64_t version, std::vector<std::pair<int32_t, std::string>> vms,
          std::vector<std::pair<int32_t, unsigned char>> restart, std::vector<int32_t> protect) {
    metadata.faultDomainId = "domain-1";
    metadata.version = version;
    metadata.dictionary = new Brix::HostVmDictionary();
    metadata.dictionary->hosts = Entries({{0, "host-1"}});
    metadata.dictionary->vms = Entries(vms);
    metadata.compatMatrix = new Brix::VmCompatMatrix();
    for (const auto& [index, mask] : restart) {
        Ref<Brix::VmCompatibility> entry(new Brix::VmCompatibility());
        entry->index = index;
        entry->compatMask = {mask};
        metadata.compatMatrix->GetRestartCompat()->elements.push_back(entry);
    }
    metadata.protectionList = new Brix::VmProtectionList();
    metadata.protectionList->GetVms()->elements = protect;
}

std::map<int32_t, std::string> Vms(const Brix::VirtualMachineMetadata& m) {
    std::map<int32_t, std::string> out;
    for (const auto& e : m.dictionary->vms->elements) {
        auto* entry = dynamic_cast<Brix::DictionaryEntry*>(e.GetPtr());
        out[entry->index] = entry->name;
    }
    return out;
}

// A full push, then an incremental update merged into it; the stored copy
// never carries the protection list.
TEST_F(ObjectsLoad, VmMetadataFullThenIncremental) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    std::vector<std::pair<int64_t, bool>> published;
    cm->SetVmMetadataSink([&](const Ref<Brix::VirtualMachineMetadata>& m, bool full) {
        published.emplace_back(m->version, full);
    });
    Ref<Brix::VirtualMachineMetadataUpdate> update(new Brix::VirtualMachineMetadataUpdate());
    Fill(*update, 6, {{3, "/tqfs/volumes/b/c.tqx"}}, {{1, 0xcd}}, {3});
    update->deletedVms = Entries({{2, "/tqfs/volumes/a/y.tqx"}});
    // No full metadata held yet: the caller is told.
    EXPECT_THROW(cm->SetVmMetadata(update, false), Quillet::InvalidArgumentException);
    EXPECT_EQ(cm->GetPersistedVersion(2), 0);

    Ref<Brix::VirtualMachineMetadata> full(new Brix::VirtualMachineMetadata());
    Fill(*full, 5, {{1, "/tqfs/volumes/a/x.tqx"}, {2, "/tqfs/volumes/a/y.tqx"}}, {{1, 0xab}, {2, 1}},
         {1, 2});
    cm->SetVmMetadata(full, false);
    cm->SetVmMetadata(update, false);
    Ref<Brix::VirtualMachineMetadata> held = cm->GetVmMetadata();
    ASSERT_EQ(held->version, 6);
    EXPECT_EQ(Vms(*held), (std::map<int32_t, std::string>{{1, "/tqfs/volumes/a/x.tqx"},
                                                          {3, "/tqfs/volumes/b/c.tqx"}}));
    ASSERT_EQ(held->compatMatrix->restartCompat->elements.size(), 1u);
    EXPECT_EQ(held->compatMatrix->restartCompat->Get(0)->compatMask,
              std::vector<unsigned char>{0xcd});
    std::vector<int32_t> protect = held->protectionList->vms->elements;
    std::sort(protect.begin(), protect.end());
    EXPECT_EQ(protect, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(published, (std::vector<std::pair<int64_t, bool>>{{5, true}, {6, false}}));

    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    bool ok = false;
    int ioError = 0;
    Ref<QELData> data;
    Persistence().ReadDataFromFile("vmmetadata", true, ok, ioError, data);
    std::string text;
    ASSERT_TRUE(ok && ClusterPersistence::UncompressData(*data, text));
    EXPECT_NE(text.find("c.tqx"), std::string::npos) << text;
    EXPECT_EQ(text.find("protectionList"), std::string::npos) << text;
}

// What the inventory takes of accepted metadata: the matrix, an update's
// deletions, and the numbering of the whole merged dictionary (an update
// names only its new VMs).
TEST_F(ObjectsLoad, AcceptedVmMetadataReachesTheInventoryWithTheWholeDictionary) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    struct Seen {
        bool complete;
        std::vector<int32_t> restart;
        size_t deletedVms;
        std::map<std::string, int32_t> numbers;
    };
    std::vector<Seen> seen;
    Brix::Inventory::FollowVmMetadata(
        *cm, [&](const VmMetadataUtils::CompatMatrixChange& change,
                 VmMetadataUtils::QuickDictionary* dictionary, bool complete) {
            Seen one{complete, {}, change.deletedVms ? change.deletedVms->size() : 0, {}};
            for (const auto& entry : change.restartCompat) one.restart.push_back(entry.index);
            one.numbers.insert(dictionary->vms.begin(), dictionary->vms.end());
            seen.push_back(one);
        });
    Ref<Brix::VirtualMachineMetadata> full(new Brix::VirtualMachineMetadata());
    Fill(*full, 5, {{1, "/tqfs/volumes/a/x.tqx"}, {2, "/tqfs/volumes/a/y.tqx"}}, {{1, 0xab}, {2, 1}},
         {1, 2});
    Ref<Brix::VirtualMachineMetadataUpdate> update(new Brix::VirtualMachineMetadataUpdate());
    Fill(*update, 6, {{3, "/tqfs/volumes/b/c.tqx"}}, {{3, 0xcd}}, {3});
    update->deletedVms = Entries({{2, "/tqfs/volumes/a/y.tqx"}});
    cm->SetVmMetadata(full, false);
    cm->SetVmMetadata(update, false);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].complete);
    EXPECT_EQ(seen[0].restart, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(seen[0].numbers, (std::map<std::string, int32_t>{{"/tqfs/volumes/a/x.tqx", 1},
                                                               {"/tqfs/volumes/a/y.tqx", 2}}));
    EXPECT_FALSE(seen[1].complete);
    EXPECT_EQ(seen[1].restart, (std::vector<int32_t>{3}));
    EXPECT_EQ(seen[1].deletedVms, 1u);
    EXPECT_EQ(seen[1].numbers, (std::map<std::string, int32_t>{{"/tqfs/volumes/a/x.tqx", 1},
                                                               {"/tqfs/volumes/b/c.tqx", 3}}));
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
}

}  // namespace

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

Ref<Brix::ConfigInfoEx> ConfigWith(int64_t version,
                                   std::vector<std::pair<std::string, std::string>> options) {
    Ref<Brix::ConfigInfoEx> config(new Brix::ConfigInfoEx());
    config->faultDomainId = "domain-1";
    config->version = version;
    config->vmSwapPlacement = "vmDirectory";
    config->hovaConfig = new Zund::Cluster::HovaConfigInfo();
    config->vantleConfig = new Zund::Cluster::VantleConfigInfo();
    for (const auto& [key, value] : options) {
        Ref<Zund::Option::OptionValue> option(new Zund::Option::OptionValue());
        option->key = key;
        option->value = Ostik::Primitive<std::string>::Create(value);
        config->hovaConfig->GetOption()->elements.push_back(option);
    }
    return config;
}

// A pushed configuration's parameters reach the agent's settings; one that
// is unchanged does not save the configuration again. Each accepted
// configuration is published with its parsed options.
TEST_F(ObjectsLoad, ConfigurationParametersAndNotification) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    struct Listener : Brix::Notifications::NotificationHandler<
                          Brix::Notifications::ClusterConfigChange>,
                      Quillet::ObjectImpl {
        void Handle(const Brix::Notifications::Notification<
                    Brix::Notifications::ClusterConfigChange>* n) override {
            for (const auto& change : n->changes)
                versions.push_back(
                    dynamic_cast<const Brix::ConfigInfoEx&>(*change->config).version);
        }
        std::vector<int64_t> versions;
    };
    Ref<Listener> listener(new Listener());
    using Published = Brix::Notifications::Notification<Brix::Notifications::ClusterConfigChange>;
    Published::AddListener(listener.GetPtr());
    cm->SetClusterConfig(ConfigWith(7, {{"hova.config.qel.objectstest", "5"}}));
    EXPECT_EQ(KvxConfig::GetLong(0, "qel.objectstest"), 5);
    const std::string saved = QelTest::ReadFile(KvxTest::ConfigPath());
    EXPECT_NE(saved.find("objectstest"), std::string::npos);
    // Marked, so that a further save would show.
    { std::ofstream(KvxTest::ConfigPath()) << saved << "<!-- unsaved -->"; }
    cm->SetClusterConfig(ConfigWith(8, {{"hova.config.qel.objectstest", "5"}}));
    EXPECT_NE(QelTest::ReadFile(KvxTest::ConfigPath()).find("<!-- unsaved -->"), std::string::npos);
    // A configuration document is merged in; a malformed one is skipped
    // while the parameters still apply.
    {
        KvxTest::LogCapture log;
        cm->SetClusterConfig(ConfigWith(
            9, {{"hova.xmlConfig", "<ConfigRoot><qel><objectsxml>4</objectsxml></qel></ConfigRoot>"}}));
        EXPECT_EQ(KvxConfig::GetLong(0, "qel.objectsxml"), 4);
        cm->SetClusterConfig(ConfigWith(10, {{"hova.xmlConfig", "<ConfigRoot><qel>"},
                                             {"hova.config.qel.objectstest", "6"}}));
        EXPECT_TRUE(log.Contains("Failed to load hova.xmlConfig")) << log.Get();
        EXPECT_EQ(KvxConfig::GetLong(0, "qel.objectstest"), 6);
        cm->SetClusterConfig(ConfigWith(
            11, {{"hova.xmlConfig", "<ConfigRoot><qel><objectsxml><x>1</x></objectsxml></qel></ConfigRoot>"},
                 {"hova.config.qel.objectstest", "5"}}));
        EXPECT_TRUE(log.Contains("Failed to merge")) << log.Get();
        EXPECT_EQ(KvxConfig::GetLong(0, "qel.objectstest"), 5);
        KvxTest::SetConfig("qel/objectsxml", "");
    }
    // Refused by the version rule: neither applied nor published.
    cm->SetClusterConfig(ConfigWith(11, {{"hova.config.qel.objectstest", "6"}}));
    EXPECT_EQ(KvxConfig::GetLong(0, "qel.objectstest"), 5);
    KvxTest::SetConfig("qel/objectstest", "");
    Quillet::Service::GetApp()->GetConfig()->Save();
    Published::RemoveListener(listener.GetPtr());
    EXPECT_EQ(listener->versions, (std::vector<int64_t>{7, 8, 9, 10, 11}));
}

// A pushed host list, configuration or VM metadata whose write fails is a
// fault to its caller and leaves no temporary behind; pushed again, it is a
// fault while the write still fails and answered once it is stored.
TEST_F(ObjectsLoad, APushWhoseWriteFailsIsAFaultUntilItIsStored) {
    ClusterTest::SmallTmpfs full;
    if (!full.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    dir = full.Path() + "/";
    settings.configDirectory = dir;
    WriteHostList("host-1", "domain-1", 6);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    cm->GetIoRetryWorkQueue()->Start(false);
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    Fill(*metadata, 7, {{1, "/tqfs/volumes/a/x.tqx"}}, {{1, 0xab}}, {1});
    const struct {
        const char* file;
        const char* fault;
        std::function<void()> push;
    } pushes[] = {
        {"hostlist", "hostlist version 7 was not stored: No space left on device",
         [&] { cm->SetHostList(List("domain-1", 7, {{"host-1"}, {"host-2"}, {"host-3"}})); }},
        {"clusterconfig", "cluster-config version 7 was not stored: No space left on device",
         [&] { cm->SetClusterConfig(ConfigWith(7, {})); }},
        {"vmmetadata", "vm-metadata version 7 was not stored: No space left on device",
         [&] { cm->SetVmMetadata(metadata, false); }},
    };
    auto pushFault = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const Ostik::RuntimeFault::Exception& e) {
            return e.GetFault()->msg;
        }
        return std::string();
    };
    // No room is left for the temporaries.
    ASSERT_TRUE(full.Fill());
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (const auto& push : pushes) {
            SCOPED_TRACE(std::string(push.file) + " attempt " + std::to_string(attempt));
            const std::string temporary = dir + push.file + "_";
            EXPECT_NE(pushFault(push.push).find(push.fault), std::string::npos);
            struct stat info;
            EXPECT_NE(::lstat(temporary.c_str(), &info), 0);
        }
    }
    EXPECT_EQ(cm->GetHostListVersion(), 7);
    ASSERT_EQ(::unlink((dir + "filler").c_str()), 0);
    for (const auto& push : pushes) {
        SCOPED_TRACE(push.file);
        EXPECT_EQ(pushFault(push.push), "");
        if (std::string(push.file) != "hostlist") {
            bool ok = false;
            int ioError = 0;
            Ref<QELData> data;
            cm->GetPersistence()->ReadDataFromFile(push.file, true, ok, ioError, data);
            EXPECT_TRUE(ok);
        }
        // Stored, the same push again changes nothing and is answered.
        EXPECT_EQ(pushFault(push.push), "");
    }
    EXPECT_NE(QelTest::ReadFile(dir + "hostlist").find("host-3"), std::string::npos);
    // Stopped before the file system goes, so that nothing is written
    // beneath it.
    TearDown();
    cm = nullptr;
}

// A process killed while it wrote leaves the temporary beside the file it
// was to replace: the next start removes it (and nothing else) and loads
// the file as it was.
TEST_F(ObjectsLoad, AStartRemovesWhatAnInterruptedWriteLeft) {
    WriteHostList("host-1", "domain-1", 6);
    WriteObject<Brix::ConfigInfoEx>("clusterconfig", "domain-1", 5);
    const std::vector<std::string> temporaries = {"hostlist_", "clusterconfig_", "vmmetadata_",
                                                  settings.kvStoreFileName + "_"};
    for (const std::string& name : temporaries)
        QelTest::WriteFile(dir + name, std::string("\x40\0\0\0\x78", 5));
    QelTest::WriteFile(dir + "clusterconfig_notes", "kept");
    KvxTest::LogCapture log;
    Start();
    for (const std::string& name : temporaries) {
        struct stat info;
        EXPECT_NE(::lstat((dir + name).c_str(), &info), 0) << name;
        EXPECT_TRUE(log.Contains("Removed " + dir + name + " left by an interrupted write"))
            << name;
    }
    EXPECT_EQ(QelTest::ReadFile(dir + "clusterconfig_notes"), "kept");
    EXPECT_EQ(cm->GetHostListVersion(), 6);
    EXPECT_EQ(cm->GetPersistedVersion(ClusterPersistence::ClusterConfig), 5);
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
}

// Every applied configuration re-reads the ping limits and the state-line
// interval: a slave record made before it follows the new values, and the
// state line shows the configuration's version.
TEST_F(ObjectsLoad, AppliedConfigurationRereadsTheTimings) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    struct Hooks : SlaveLivenessHooks {
        bool SendHeartbeat() override { return true; }
        bool SendTimestamp() override { return true; }
        void StartPinger(int64_t intervalUs) override { intervals.push_back(intervalUs); }
        void StopPinger() override {}
        bool PingerActive() override { return false; }
        bool StartHbWatch() override { return false; }
        void StopHbWatch() override {}
        void StateChanged(SlaveState) override {}
        std::vector<int64_t> intervals;
    } hooks;
    SlaveLiveness known("host-2", settings.liveness, hooks, 0);
    KvxTest::LogCapture log;
    cm->Membership().MainLoopPass(2'000'000);
    EXPECT_FALSE(log.Contains("config-version=")) << log.Get();
    cm->SetClusterConfig(ConfigWith(7, {{"hova.config.qel.icmpPingTimeout", "0"},
                                        {"hova.config.qel.deadIcmpPingInterval", "3"},
                                        {"hova.config.qel.stateLogInterval", "1"}}));
    // Without ICMP pinging a silent slave is dead at once, and a dead one
    // is pinged at the new interval.
    known.MarkUnreachableOrDead(3'000'000);
    EXPECT_EQ(known.State(), SlaveState::Dead);
    EXPECT_EQ(hooks.intervals, std::vector<int64_t>{3'000'000});
    cm->Membership().MainLoopPass(3'000'000);
    EXPECT_TRUE(log.Contains("host-list-version=6 config-version=7 vm-metadata-version=0"))
        << log.Get();
    for (const char* key : {"qel/icmpPingTimeout", "qel/deadIcmpPingInterval",
                            "qel/stateLogInterval"})
        KvxTest::SetConfig(key, "");
    Quillet::Service::GetApp()->GetConfig()->Save();
}

// An applied configuration reaches the inventory's handler in the running
// agent: the runtime-state fallback's switch follows it.
TEST_F(ObjectsLoad, AppliedConfigurationReachesTheInventory) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    // The inventory's own row of the agent's start table.
    bool started = false;
    for (const QelModuleRow& row :
         Brix::Inventory::AgentModuleRows(Brix::MakeProcessAgentContext()))
        if (std::string(row.name) == "inventory") started = row.start();
    ASSERT_TRUE(started);
    ASSERT_FALSE(TempenSupport::IsEnabled());
    cm->SetClusterConfig(ConfigWith(7, {{"hova.enableTempenSupport", "true"}}));
    EXPECT_TRUE(TempenSupport::IsEnabled());
    cm->SetClusterConfig(ConfigWith(8, {}));
    EXPECT_FALSE(TempenSupport::IsEnabled());
}

}  // namespace

namespace {

// With the host configuration store in use the host list, configuration and
// VM metadata live in the store and the key-value store in its data file; a
// key-value write that was stored leaves the local store accessible.
TEST_F(ObjectsLoad, ObjectsInTheConfigurationStore) {
    QelTest::StoreDir store;
    store.Write("qel.user", "");
    QelVellumkit front(QelVellumkit::Options{VELLUMKIT_LIBRARY, [] { return true; }});
    ASSERT_TRUE(front.IsEnabled());
    auto start = [&] {
        StartWithStore(front);
        cm->GetIoWorkQueue()->Start(false);
    };
    start();
    cm->SetHostId("host-1");
    cm->SetHostList(List("domain-1", 3, {{"host-1"}, {"host-2"}}));
    cm->SetClusterConfig(ConfigWith(7, {}));
    Ref<Brix::KvStore> kv(new Brix::KvStore());
    kv->faultDomainId = "domain-1";
    kv->version = 4;
    EXPECT_FALSE(cm->SetKvStore(kv, "", false));  // no slave to acknowledge
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
    struct stat info;
    EXPECT_NE(::stat((dir + "hostlist").c_str(), &info), 0);
    EXPECT_NE(::stat((dir + "clusterconfig").c_str(), &info), 0);
    EXPECT_EQ(::stat((dir + "kvstore").c_str(), &info), 0);
    cm->Stop();

    KvxTest::LogCapture log;
    start();
    std::string hostId;
    cm->GetHostId(hostId);
    EXPECT_EQ(hostId, "host-1");
    EXPECT_EQ(cm->GetHostListVersion(), 3);
    EXPECT_EQ(cm->GetPersistedVersion(1), 7);
    EXPECT_EQ(cm->GetPersistedVersion(2), 0);
    EXPECT_EQ(cm->GetPersistedVersion(3), 4);
    EXPECT_TRUE(log.Contains("VellumkitDB has empty VM_METADATA.")) << log.Get();
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
    cm->GetPersistence()->SetVellumkit(nullptr);
}

// With the configuration store on a full file system, every pushed object
// is a fault to its caller and the election hears that the local store
// failed.
TEST_F(ObjectsLoad, APushTheConfigurationStoreCannotWriteIsAFault) {
    ClusterTest::SmallTmpfs storeFs;
    if (!storeFs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ::setenv("VELLUMKIT_DIR", storeFs.Path().c_str(), 1);
    QelTest::WriteFile(storeFs.Path() + "/qel.user", "");
    QelVellumkit front(QelVellumkit::Options{VELLUMKIT_LIBRARY, [] { return true; }});
    ASSERT_TRUE(front.IsEnabled());
    StartWithStore(front);
    cm->GetIoWorkQueue()->Start(false);
    cm->GetIoRetryWorkQueue()->Start(false);
    cm->SetHostId("host-1");
    ASSERT_TRUE(storeFs.Fill());
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    Fill(*metadata, 7, {{1, "/tqfs/volumes/a/x.tqx"}}, {{1, 0xab}}, {1});
    const struct {
        const char* fault;
        std::function<void()> push;
    } pushes[] = {
        {"hostlist version 3 was not stored: the configuration store refused it",
         [&] { cm->SetHostList(List("domain-1", 3, {{"host-1"}, {"host-2"}})); }},
        {"cluster-config version 7 was not stored: the configuration store refused it",
         [&] { cm->SetClusterConfig(ConfigWith(7, {})); }},
        {"vm-metadata version 7 was not stored: the configuration store refused it",
         [&] { cm->SetVmMetadata(metadata, false); }},
    };
    for (const auto& push : pushes) {
        SCOPED_TRACE(push.fault);
        std::string fault;
        try {
            push.push();
        } catch (const Ostik::RuntimeFault::Exception& e) {
            fault = e.GetFault()->msg;
        }
        EXPECT_NE(fault.find(push.fault), std::string::npos) << fault;
    }
    EXPECT_NE(Reasons() & kReasonLocalStore, 0u);
    cm->Stop();
    cm->GetPersistence()->SetVellumkit(nullptr);
    cm = nullptr;
}

// With the store in use, a configuration parameter whose part after one of
// its dots names a store setting is written to the store, not to the
// configuration file; other parameters still go to the file.
TEST_F(ObjectsLoad, ConfigurationParametersThatAreStoreSettings) {
    QelTest::StoreDir store;
    store.Write("qel.user", "");
    QelVellumkit front(QelVellumkit::Options{VELLUMKIT_LIBRARY, [] { return true; }});
    ASSERT_TRUE(front.IsEnabled());
    StartWithStore(front);
    cm->SetHostId("host-1");
    cm->SetHostList(List("domain-1", 3, {{"host-1"}, {"host-2"}}));
    KvxTest::LogCapture log;
    cm->SetClusterConfig(ConfigWith(7, {{"hova.config.qel.hostTimeout", "17"},
                                        {"hova.config.qel.x.maxSlaveEvents", "33"},
                                        {"hova.config.qel.objectstore", "4"}}));
    struct Row {
        const char* key;
        int64_t inStore, inFile;  // -1: not there
    };
    for (const Row& row : {Row{"qel.hostTimeout", 17, -1}, Row{"qel.maxSlaveEvents", 33, -1},
                           Row{"qel.objectstore", -1, 4}}) {
        SCOPED_TRACE(row.key);
        if (row.inStore >= 0) {
            EXPECT_EQ(front.GetLong(-1, row.key), row.inStore);
        }
        EXPECT_EQ(KvxConfig::GetLong(-1, row.key), row.inFile);
    }
    EXPECT_EQ(KvxConfig::GetLong(-1, "qel.x.maxSlaveEvents"), -1);
    EXPECT_TRUE(log.Contains("Successfully wrote configParameter=host_timeout with value=17."))
        << log.Get();
    KvxTest::SetConfig("qel/objectstore", "");
    Quillet::Service::GetApp()->GetConfig()->Save();
    cm->GetPersistence()->SetVellumkit(nullptr);
}

}  // namespace

namespace {

std::set<std::string> ProtectedInFile(const std::string& datastore, const std::string& domain) {
    std::string dirPath;
    if (VerifyAgentDirectory(datastore, domain, false, dirPath) != 0) return {};
    return StorageTest::ProtectedInFile(dirPath + "/protectedlist");
}

}  // namespace

// The first datastore pass is due with the first main-loop pass, also on a
// host whose clock still reads less than the pass interval (5 s).
TEST_F(ObjectsLoad, TheFirstDatastorePassIsDueRightAfterBoot) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    const std::string path = dir + "ds1";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    Mount(path);
    Ref<ClusterDatastore> datastore = cm->Datastores().FindDatastore(path);
    ASSERT_TRUE(datastore);
    // The master's check starts an acquire; the I/O queue is not running.
    cm->Datastores().CheckDatastores(2'000'000, true);
    EXPECT_TRUE(datastore->Acquiring());
}

// Pushed VM metadata protects its VMs end to end: the protection list's
// indices name VMs through the dictionary, each datastore's share lands in
// its protected-list file, and the inventory publishes the VMs protected. A
// later update unprotects a deleted VM; a datastore known only after the
// push takes its share when it is added.
TEST_F(ObjectsLoad, PushedProtectionReachesTheProtectedListsAndTheInventory) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    ClusterFileIO::Init();
    // Datastore paths as the volumes prefix gives them: a short root keeps
    // the datastore the first component past its length.
    QelTest::TempDir temp("qp-");
    ASSERT_FALSE(temp.path().empty());
    const std::string root = temp.path();
    std::map<std::string, std::string> ds;
    for (const char* name : {"ds1", "ds2", "ds3"}) {
        ds[name] = root + "/" + name;
        ASSERT_EQ(::mkdir(ds[name].c_str(), 0755), 0);
    }
    ASSERT_EQ(Brix::GetDatastorePath(ds["ds1"] + "/vm1/vm1.tqx"), ds["ds1"]);
    auto vm = [&](const char* datastore, const char* name) {
        return ds[datastore] + "/" + name + "/" + name + ".tqx";
    };
    std::unique_ptr<ProtectionTest::JoinedInventory> inventory = ProtectionTest::JoinInventory(*cm);
    int64_t now = 100'000'000;
    // Master checks until the lists and the inventory settle.
    auto settle = [&] {
        for (int i = 0; i < 4; ++i) {
            cm->Datastores().CheckDatastores(now += 10'000'000, true);
            ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
        }
        ASSERT_TRUE(inventory->Wait());
    };
    auto seen = [&] { return inventory->Protection(); };
    // The datastores are locked by the master.
    cm->Membership().ChangeElectionState(3, ElectionState::Master, nullptr);
    cm->Membership().MainLoopPass(now += 10'000'000);
    ASSERT_EQ(cm->GetCurState(), ElectionState::Master);
    Mount(ds["ds1"]);
    Mount(ds["ds2"]);

    Ref<Brix::VirtualMachineMetadata> full(new Brix::VirtualMachineMetadata());
    Fill(*full, 5,
         {{1, vm("ds1", "vm1")}, {2, vm("ds1", "vm2")}, {3, vm("ds2", "vm3")},
          {4, vm("ds2", "vm4")}, {5, vm("ds3", "vm5")}},
         {}, {1, 2, 3, 5});
    cm->SetVmMetadata(full, false);
    // ds3 has no record yet: its share waits.
    ASSERT_TRUE(cm->Datastores().GetProtectedVmMapEntry(ds["ds3"]));
    settle();
    EXPECT_EQ(ProtectedInFile(ds["ds1"], "domain-1"),
              (std::set<std::string>{vm("ds1", "vm1"), vm("ds1", "vm2")}));
    EXPECT_EQ(ProtectedInFile(ds["ds2"], "domain-1"), (std::set<std::string>{vm("ds2", "vm3")}));
    EXPECT_EQ(seen(), (std::map<std::string, bool>{{vm("ds1", "vm1"), true},
                                                   {vm("ds1", "vm2"), true},
                                                   {vm("ds2", "vm3"), true}}));

    // An update deleting vm2 unprotects it and nothing else.
    Ref<Brix::VirtualMachineMetadataUpdate> update(new Brix::VirtualMachineMetadataUpdate());
    Fill(*update, 6, {}, {}, {});
    update->deletedVms = Entries({{2, vm("ds1", "vm2")}});
    cm->SetVmMetadata(update, false);
    settle();
    EXPECT_EQ(ProtectedInFile(ds["ds1"], "domain-1"), (std::set<std::string>{vm("ds1", "vm1")}));
    EXPECT_EQ(ProtectedInFile(ds["ds2"], "domain-1"), (std::set<std::string>{vm("ds2", "vm3")}));
    EXPECT_FALSE(seen().at(vm("ds1", "vm2")));
    EXPECT_TRUE(seen().at(vm("ds1", "vm1")));

    // ds3 mounted now: it takes its share from the kept change sets.
    Mount(ds["ds3"]);
    EXPECT_FALSE(cm->Datastores().GetProtectedVmMapEntry(ds["ds3"]));
    settle();
    EXPECT_EQ(ProtectedInFile(ds["ds3"], "domain-1"), (std::set<std::string>{vm("ds3", "vm5")}));
    EXPECT_TRUE(seen().at(vm("ds3", "vm5")));

    // A VM change's new reservation reaches the VM's record.
    ProtectionTest::QueueMemReservation(*cm, vm("ds1", "vm1"), 2048);
    cm->Datastores().ProcessDsNotifications();
    settle();
    std::string dirPath;
    ASSERT_EQ(VerifyAgentDirectory(ds["ds1"], "domain-1", false, dirPath), 0);
    const std::string bytes = StorageTest::ReadFile(dirPath + "/protectedlist");
    ASSERT_GE(bytes.size(), 2048u);
    int64_t mem = 0;
    std::memcpy(&mem, bytes.data() + 1024 + 16 + 8, 8);
    EXPECT_EQ(bytes[1024 + 16], 1);
    EXPECT_EQ(mem, 2048);

    inventory.reset();
    cm->GetIoWorkQueue()->WaitIdle(5000);
}

namespace {

using namespace Brix::Cluster;

// The metadata of distributed-storage datastores goes through the inventory
// to the host: a datastore the inventory does not know is said so, and a
// call without a connection to the host fails with its text instead of
// throwing into the datastore's work.
TEST_F(ObjectsLoad, MetadataCallsReachTheInventoryAndFailSoftly) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    std::unique_ptr<ProtectionTest::JoinedInventory> inventory = ProtectionTest::JoinInventory(*cm);
    std::vector<ClusterDatastore::MetadataEntry> entries;
    std::string error;
    EXPECT_EQ(cm->Datastores().RetrieveAllMetadata("/nowhere/ds1", entries, error),
              ClusterDatastore::MetadataNoDatastore);
    std::vector<ClusterDatastore::MetadataInput> inputs(1);
    inputs[0].key = "[]/nowhere/ds1/vm/vm.tqx";
    inputs[0].value = "1 fd 1  0 0 0 0";
    EXPECT_EQ(cm->Datastores().UpdateMetadata("/nowhere/ds1", inputs, entries, error),
              ClusterDatastore::MetadataFailed);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(entries.empty());
}

}  // namespace

namespace {

// The placement side of the suspend-to-memory delays: "<delay> <vm>..." per
// group it was given.
struct StmPlacement : Brix::PlacementForService {
    bool SetPlacementUpdate(const Brix::PlacementUpdate&) override { return true; }
    void SetHeartBeat() override {}
    void SetFallbackToSpe(const std::string&, int32_t) override {}
    int32_t StmFailoverDelaySecs() override { return 60; }
    void AddStmVmRecords(const std::set<std::string>& vms, int32_t delay, int64_t) override {
        std::string line = std::to_string(delay);
        for (const std::string& vm : vms) line += " " + vm;
        added.push_back(line);
    }
    void ClearStmDelay(const std::set<std::string>&) override {}
    void ForgetStmVms(const std::set<std::string>&) override {}
    std::vector<std::string> added;
};

}  // namespace

// What is left of a suspended-to-memory VM's failover delay (60 s here) when
// the datastore of its protected list is locked.
TEST(StmPlacementDelay, IsWhatIsLeftOfTheDelaySinceTheStartTime) {
    const int64_t now = 1'700'000'000'000'000;
    struct Case {
        const char* what;
        std::optional<int64_t> start;
        int32_t delay;
    };
    const Case cases[] = {
        {"no start time", std::nullopt, 0},
        {"10 s ago", now - 10'000'000, 50},
        {"10.9 s ago, whole seconds", now - 10'900'000, 50},
        {"just now", now, 60},
        {"exactly the delay ago", now - 60'000'000, 0},
        {"70 s ago", now - 70'000'000, 0},
        {"5 s in the future: clocks apart", now + 5'000'000, 60},
        {"an hour in the future", now + 3'600'000'000, 60},
        // From a damaged list: now minus it would overflow.
        {"the earliest time there is", std::numeric_limits<int64_t>::min(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Brix::Cluster::StmPlacementDelaySecs(c.start, now, 60), c.delay);
    }
}

// The marks a VM change carries reach the VM's protected-list entry; when
// the master locks the datastore, its marked VMs are placed, grouped by start
// time, with the delay left; a VM without a preferred host is not.
TEST_F(ObjectsLoad, ALockedDatastorePlacesItsSuspendedVmsWithTheDelayLeft) {
    WriteHostList("host-1", "domain-1", 6);
    const int64_t utc = 1'700'000'000'000'000;
    ClusterFileIO::Init();  // the file I/O that the context holds
    Start(new Brix::AgentContext(Brix::ProcessTimers(), [utc] { return utc; },
                                 Brix::ProcessFileSystem()));
    cm->GetIoWorkQueue()->Start(false);
    QelTest::TempDir temp("qm-");
    ASSERT_FALSE(temp.path().empty());
    const std::string root = temp.path();
    const std::string ds = root + "/ds1";
    ASSERT_EQ(::mkdir(ds.c_str(), 0755), 0);
    auto vm = [&](int n) { return ds + "/vm" + std::to_string(n) + "/vm.tqx"; };
    std::unique_ptr<ProtectionTest::JoinedInventory> inventory = ProtectionTest::JoinInventory(*cm);
    Mount(ds);
    int64_t now = 100'000'000;
    auto settle = [&] {
        cm->Datastores().ProcessDsNotifications();
        for (int i = 0; i < 4; ++i) {
            cm->Datastores().CheckDatastores(now += 10'000'000, true);
            ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
        }
        ASSERT_TRUE(inventory->Wait());
    };
    Ref<Brix::VirtualMachineMetadata> full(new Brix::VirtualMachineMetadata());
    Fill(*full, 5, {{1, vm(1)}, {2, vm(2)}, {3, vm(3)}, {4, vm(4)}, {5, vm(5)}}, {},
         {1, 2, 3, 4, 5});
    cm->Membership().ChangeElectionState(3, ElectionState::Master, nullptr);
    cm->Membership().MainLoopPass(now += 10'000'000);
    ASSERT_EQ(cm->GetCurState(), ElectionState::Master);
    cm->SetVmMetadata(full, false);
    settle();

    ProtectionTest::QueueStmMarks(*cm, vm(1), utc - 10'000'000, "host-2");
    ProtectionTest::QueueStmMarks(*cm, vm(2), utc - 70'000'000, "host-2");
    ProtectionTest::QueueStmMarks(*cm, vm(3), utc + 5'000'000, "host-3");
    ProtectionTest::QueueStmMarks(*cm, vm(4), utc - 10'000'000, std::nullopt);
    ProtectionTest::QueueStmMarks(*cm, vm(5), std::nullopt, "host-2");
    settle();
    std::string dirPath;
    ASSERT_EQ(VerifyAgentDirectory(ds, "domain-1", false, dirPath), 0);
    using StorageTest::StmMarks;
    EXPECT_EQ(StorageTest::StmMarksInFile(dirPath + "/protectedlist"),
              (std::map<std::string, StmMarks>{{vm(1), {utc - 10'000'000, "host-2"}},
                                               {vm(2), {utc - 70'000'000, "host-2"}},
                                               {vm(3), {utc + 5'000'000, "host-3"}},
                                               {vm(4), {utc - 10'000'000, ""}},
                                               {vm(5), {std::nullopt, "host-2"}}}));

    StmPlacement placement;
    Ref<Brix::PlacementLinks> links(new Brix::PlacementLinks);
    links->Install(&placement, nullptr);
    cm->Datastores().SetPlacement(links);
    cm->Datastores().DatastoreLockState(ds, ClusterDatastore::LockedByUs, {}, {});
    cm->Datastores().CheckDatastores(now += 10'000'000, true);
    links->Install(nullptr, nullptr);
    // Grouped by start time, the unset one first.
    EXPECT_EQ(placement.added, (std::vector<std::string>{"0 " + vm(5), "0 " + vm(2),
                                                         "50 " + vm(1), "60 " + vm(3)}));

    inventory.reset();
    cm->GetIoWorkQueue()->WaitIdle(5000);
}

namespace {

// Text that deflate cannot shrink much: random hexadecimal digits.
std::string Noise(size_t length) {
    std::mt19937 random(7);
    std::string out(length, '0');
    for (char& c : out) c = "0123456789abcdef"[random() % 16];
    return out;
}

// A list of domain-1 larger than a fetch reply carries; its first host,
// host-c, has the thumbprint "AA:BB".
Ref<Brix::HostList> ManyHosts(int64_t version) {
    Ref<Brix::HostList> list(new Brix::HostList());
    list->faultDomainId = "domain-1";
    list->version = version;
    for (int i = 0; i < 20'000; ++i) {
        Ref<Brix::HostInfo> info(new Brix::HostInfo());
        info->hostId = i == 0 ? std::string("host-c") : "host-" + std::to_string(i);
        info->hostName = info->hostId + ".example";
        if (i == 0) info->sslThumbprint = "AA:BB";
        info->GetIpAddress()->elements.push_back("127.0.0.1");
        list->GetHost()->elements.push_back(info);
    }
    return list;
}

// The fault's text of a push; empty when it is answered.
std::string PushFault(const std::function<void()>& push) {
    try {
        push();
    } catch (const Ostik::RuntimeFault::Exception& e) {
        return e.GetFault()->msg;
    }
    return std::string();
}

// A push whose form on the agent channel (the stored object a peer fetches,
// a key-value proposal) is more than one message carries is refused with the
// limit, before anything is stored or changed: the slaves could never fetch
// it, and one would be elected a second master meanwhile.
TEST_F(ObjectsLoad, APushTheAgentChannelCannotCarryIsRefusedBeforeAnythingChanges) {
    WriteHostList("host-1", "domain-1", 6);
    WriteObject<Brix::ConfigInfoEx>("clusterconfig", "domain-1", 11);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    Fill(*metadata, 8, {{1, "/tqfs/volumes/a/" + Noise(4'500'000) + ".tqx"}}, {}, {1});
    Ref<Brix::KvStore> kv(new Brix::KvStore());
    kv->faultDomainId = "domain-1";
    kv->version = 2;
    Ref<Brix::KeyValue> entry(new Brix::KeyValue());
    entry->key = "a";
    entry->value = std::string(2'000'000, 'x');  // small stored, but too long a proposal
    kv->GetKeyValues()->elements.push_back(entry);
    const struct {
        const char* fault;
        std::function<void()> push;
        const char* limit = "1999960";  // a fetch reply's data
    } pushes[] = {
        {"hostlist version 7 is refused: its text of ",
         [&] { cm->SetHostList(ManyHosts(7), std::string("host-9")); }},
        {"cluster-config version 12 is refused: its stored form of ",
         [&] {
             cm->SetClusterConfig(ConfigWith(12, {{"hova.config.qel.objectstest",
                                                   Noise(4'500'000)}}));
         }},
        {"vm-metadata version 8 is refused: its stored form of ",
         [&] { cm->SetVmMetadata(metadata, false); }},
        {"kv-store version 2 is refused: its text of 2", [&] { cm->SetKvStore(kv, "", false); },
         "1999976"},  // a proposal's text
    };
    const std::string hostListBefore = QelTest::ReadFile(dir + "hostlist");
    const std::string configBefore = QelTest::ReadFile(dir + "clusterconfig");
    for (const auto& push : pushes) {
        SCOPED_TRACE(push.fault);
        KvxTest::LogCapture log;
        const std::string fault = PushFault(push.push);
        EXPECT_NE(fault.find(push.fault), std::string::npos) << fault;
        EXPECT_NE(fault.find(std::string("bytes is more than the ") + push.limit +
                             " bytes a message between agents carries"),
                  std::string::npos)
            << fault;
        EXPECT_TRUE(log.Contains(fault)) << log.Get();  // the agent's side says it too
    }
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    std::string hostId;
    cm->GetHostId(hostId);
    EXPECT_EQ(hostId, "host-1");
    EXPECT_EQ(cm->GetHostListVersion(), 6);
    EXPECT_EQ(cm->GetPersistedVersion(1), 11);
    EXPECT_EQ(cm->GetPersistedVersion(2), 0);
    EXPECT_EQ(cm->GetPersistedVersion(3), 0);
    EXPECT_EQ(QelTest::ReadFile(dir + "hostlist"), hostListBefore);
    EXPECT_EQ(QelTest::ReadFile(dir + "clusterconfig"), configBefore);
    for (const char* name : {"vmmetadata", "kvstore"}) {
        struct stat info;
        EXPECT_NE(::stat((dir + name).c_str(), &info), 0) << name;
    }
    // At the limit an object is carried.
    EXPECT_NO_THROW(ClusterObjectStore::RefuseUncarried(0, 1, "text", 1'999'960, 1'999'960));
    EXPECT_THROW(ClusterObjectStore::RefuseUncarried(0, 1, "text", 1'999'961, 1'999'960),
                 Ostik::RuntimeFault::Exception);
}

// A held host list too large for a fetch reply (one stored before pushes
// were bounded, loaded at start) cannot reach the member that asks for it:
// an error that says so with the sizes, and the asker's connection closed.
TEST_F(ObjectsLoad, AReplyTooLargeToSendIsAnErrorThatSaysSo) {
    std::string text;
    Ostik::SerializeToString(text, ManyHosts(5).GetPtr());
    ASSERT_GT(text.size(), MaxFetchReplyData());
    const std::string stored = "host-1\n" + text;
    ASSERT_EQ(Persistence().WriteDataToFile(
                  "hostlist", QELData(stored.data(), stored.size(), false, 0)),
              0);
    settings.useSSL = true;  // a peer is a member by its certificate
    Start();
    ASSERT_EQ(cm->GetHostListVersion(), 5);
    Ref<ClusterTest::FakeConnection> peer(new ClusterTest::FakeConnection);
    peer->thumbprint = "AA:BB";
    KvxTest::LogCapture log;
    using QelTransportTest::Bytes;
    cm->ReadComplete(peer.GetPtr(),
                     QelTransportTest::Raw(QEL_FETCH_PERSISTENT_DATA_MSG,
                                           Bytes<uint32_t>(0) + std::string(4, '\0') +
                                               Bytes<uint64_t>(5))
                         .GetPtr());
    EXPECT_TRUE(log.Contains("Sending QEL_FETCH_PERSISTENT_DATA_REPLY failed: Message payload "
                             "too large (" +
                             std::to_string(text.size() + 32) + " bytes, at most 1999992)"))
        << log.Get().substr(0, 4000);
    EXPECT_TRUE(peer->closed.load());
}

// The host id of a host-list push is taken with the list, and only then: a
// push the version rule refuses leaves the host's id, in memory and stored.
TEST_F(ObjectsLoad, APushedHostIdIsTakenOnlyWithItsList) {
    WriteHostList("host-1", "domain-1", 6);
    Start();
    cm->GetIoWorkQueue()->Start(false);
    const struct {
        const char* label;
        int64_t version;
        bool taken;
        const char* id;  // held after the push
    } pushes[] = {
        {"an older version", 5, false, "host-1"},
        {"the same version", 6, false, "host-1"},
        {"a newer version", 7, true, "host-9"},
    };
    for (const auto& push : pushes) {
        SCOPED_TRACE(push.label);
        EXPECT_EQ(cm->SetHostList(List("domain-1", push.version, {{"host-1"}, {"host-9"}}),
                                  std::string("host-9")),
                  push.taken);
        std::string hostId;
        cm->GetHostId(hostId);
        EXPECT_EQ(hostId, push.id);
        ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
        EXPECT_EQ(QelTest::ReadFile(dir + "hostlist").rfind(std::string(push.id) + "\n", 0), 0u);
    }
}

}  // namespace
