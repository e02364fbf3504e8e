// The cluster objects read from a real directory when the manager starts:
// the host list reaches the election, each compressed object its version,
// and only a real I/O error keeps the election Uninitialized.

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <type_traits>

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "kvx/common/KvxObjectText.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

class ObjectsLoad : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
    void SetUp() override {
        char pattern[] = "/tmp/qel-objects-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        settings.useSSL = false;
        settings.ioThreads = 1;
        settings.ioRetryThreads = 1;
        settings.configDirectory = dir;
    }
    void TearDown() override {
        if (cm) cm->Stop();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    Ref<ClusterManagerImpl> Start() {
        cm = new ClusterManagerImpl(settings, 0);
        cm->LoadPersistedObjects();
        cm->Initialize(cm->GetHostList());
        return cm;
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
            writer = new ClusterPersistence(dir, new Brix::WorkQueue("IoWorkQueue", 1),
                                            new Brix::WorkQueue("IoRetryWorkQueue", 1), 2);
        return *writer;
    }
    uint32_t Reasons() { return cm->GetElection()->GetUninitializedReasons(); }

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
    EXPECT_EQ(cm->GetPersistedVersion(3), 13);
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
}

// Objects of another fault domain start empty; nothing counts as an I/O
// error.
TEST_F(ObjectsLoad, ForeignFaultDomainStartsEmpty) {
    WriteHostList("host-1", "domain-1", 6);
    WriteObject<Brix::ConfigInfoEx>("clusterconfig", "domain-2", 11);
    WriteObject<Brix::KvStore>("kvstore", "domain-2", 13);
    KvxTest::LogCapture log;
    Start();
    EXPECT_EQ(cm->GetPersistedVersion(1), 0);
    EXPECT_EQ(cm->GetPersistedVersion(2), 0);
    EXPECT_EQ(cm->GetPersistedVersion(3), 0);
    EXPECT_TRUE(log.Contains("Cluster config fault domain id domain-2 != host list fault "
                             "domain id domain-1 - creating empty cluster config"));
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
