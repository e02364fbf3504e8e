// The SOAP service in process: the access checker's table, the dispatch of
// calls while the host connection is down, the login's two steps and the
// dump file names.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bindings/brix/brix.fault.h"
#include "brix/qel/QelAccessChecker.h"
#include "brix/qel/QelOstik.h"
#include "brix/qel/QelPaths.h"
#include "brix/qel/QelServiceImpl.h"
#include "brix/qel/test/FakeCluster.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/rpc/Activation.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/main/session/Session.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;

class RecordingResponse final : public Ostik::ActivationResponse, public Quillet::ObjectImpl {
  public:
    void SetResult(Ostik::Any*) override { outcome = "result"; }
    void SetError(Ostik::MethodFault* fault) override {
        outcome = fault ? fault->GetType()->GetName() : "null fault";
    }
    std::string outcome = "none";
};

const Ostik::ManagedMethod* Method(const char* name) {
    auto* type =
        dynamic_cast<const Ostik::ManagedObjectType*>(Brix::QelService::_GetStaticType());
    return type ? type->FindMember(name) : nullptr;
}

Ref<Ostik::MoRef> ServiceRef() {
    return Ostik::MoRef::Create(
        dynamic_cast<const Ostik::ManagedObjectType*>(Brix::QelService::_GetStaticType()),
        QelServiceImpl::kId);
}

Ref<Quillet::Session> NewSession(QelSessionAuthData* auth) {
    Ref<Quillet::Session> session;
    Quillet::CreateSession("", 60'000'000, session);
    if (auth) session->SetAuthData(auth);
    return session;
}

struct Call {
    Ref<RecordingResponse> response{new RecordingResponse};
    Ref<Ostik::Activation> activation;
    Call(const char* method, Quillet::Session* session,
         std::vector<Ref<Ostik::Any>> arguments = {}) {
        const Ostik::ManagedMethod* m = Method(method);
        EXPECT_NE(m, nullptr) << method;
        activation = new Ostik::Activation(ServiceRef().GetPtr(), m, arguments, session,
                                           nullptr, response.GetPtr(), nullptr);
    }
};

class QelServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        KvxTest::RegisterSchema();
    }

    void SetUp() override {
        cluster = new QelTest::FakeCluster();
        QelServiceLinks links;
        links.checkCredentials = [this](const std::string& user, const std::string& password,
                                        int32_t, bool& admin) {
            admin = user == "admin";
            return password == "secret";
        };
        links.connect = [this] { return connects; };
        links.cluster = [this] { return cluster.GetPtr(); };
        links.stop = [this] { ++stops; };
        ASSERT_TRUE(QelServiceImpl::Init(links));
        KvxOstik::RegisterManagedObject(QelServiceImpl::GetInstance());
    }
    void TearDown() override {
        KvxOstik::UnregisterManagedObject(QelServiceImpl::GetInstance());
    }

    Ref<QelTest::FakeCluster> cluster;
    bool connects = true;
    int stops = 0;
};

TEST_F(QelServiceTest, ShutdownAsksForTheOrderlyStopAndAnswers) {
    // The call returns so that its answer goes out; the stop comes after.
    EXPECT_EXIT(
        {
            QelServiceImpl::GetInstance()->QelServiceShutdown();
            std::_Exit(stops == 1 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(QelServiceTest, TheAccessCheckerLetsOnlyLoggedInAdministratorsThrough) {
    struct Case {
        const char* what;
        const char* method;
        QelSessionAuthData* auth;
        bool passes;
        const char* fault;
    };
    const Case cases[] = {
        {"login is free", "login", nullptr, true, "none"},
        {"no session data", "retrieveClusterInfo", nullptr, false, "brix.fault.NotAuthenticated"},
        {"the management server's account", "retrieveClusterInfo",
         new QelSessionAuthData(KvxServiceAccountName, false), true, "none"},
        {"an administrator", "setClusterConfig", new QelSessionAuthData("admin", true), true,
         "none"},
        {"anyone else", "setClusterConfig", new QelSessionAuthData("guest", false), false,
         "zund.fault.NoPermission"},
        {"a near miss of the account name", "logout", new QelSessionAuthData("srvagnt ", false),
         false, "zund.fault.NoPermission"},
    };
    QelAccessChecker checker(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<Quillet::Session> session = NewSession(c.auth);
        Call call(c.method, session.GetPtr());
        EXPECT_EQ(checker.Validate(call.activation.GetPtr()), c.passes);
        EXPECT_EQ(call.response->outcome, c.fault);
    }
}

TEST_F(QelServiceTest, WithTheHostDownOnlyLoginAndCallsOnTheRequestThreadRun) {
    KvxTest::LroFixture lro;
    Ref<QelAdapterServer> server(new QelAdapterServer([] { return false; }));
    server->AddValidator(new QelAccessChecker(true));
    Ref<Quillet::Session> session = NewSession(new QelSessionAuthData("admin", true));
    struct Case {
        const char* method;
        bool synchronous;
        std::string outcome;
    };
    const std::string unreachable = Ostik::GetType<Ostik::Fault::HostNotReachable>()->GetName();
    const Case cases[] = {
        {"retrieveClusterInfo", false, unreachable},
        {"retrieveClusterInfo", true, "result"},
        {"login", false, "result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.synchronous ? " synchronous" : ""));
        std::vector<Ref<Ostik::Any>> arguments;
        if (std::string(c.method) == "login")
            arguments = {new Ostik::Primitive<std::string>("admin"),
                         new Ostik::Primitive<std::string>("secret"),
                         new Ostik::Primitive<int32_t>(443)};
        Call call(c.method, session.GetPtr(), arguments);
        server->Dispatch(call.activation.GetPtr(), c.synchronous);
        lro.scheduler.RunAll();
        EXPECT_EQ(call.response->outcome, c.outcome);
    }
    EXPECT_EQ(QelOstik::MethodAccessTable().size(), 1u);
    EXPECT_EQ(QelOstik::MethodAccessTable().at("brix.QelService.login"), 1);
}

TEST_F(QelServiceTest, AFailedHostConnectionLeavesTheSessionLoggedOut) {
    Ref<Quillet::Session> session = NewSession(nullptr);
    Call call("login", session.GetPtr());
    Ostik::ActivationScope current(call.activation.GetPtr(), nullptr);
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    EXPECT_THROW(service->QelServiceLogin("admin", "wrong", 443), Ostik::MethodFault::Exception);
    EXPECT_FALSE(session->HasAuthData());
    connects = false;
    EXPECT_THROW(service->QelServiceLogin("admin", "secret", 443),
                 Ostik::Fault::HostCommunication::Exception);
    EXPECT_FALSE(session->HasAuthData());
    connects = true;
    service->QelServiceLogin("admin", "secret", 8443);
    EXPECT_TRUE(session->HasAuthData());
    EXPECT_EQ(QelServiceImpl::GetLumdPort(), 8443);
    service->QelServiceLogout();
    EXPECT_FALSE(session->HasAuthData());
}

TEST_F(QelServiceTest, ADumpIsAPlainFileOfTheLogDirectory) {
    fs::path logs = QelPaths::GetLogDirectory();
    if (logs.filename().empty()) logs = logs.parent_path();
    ASSERT_TRUE(fs::is_directory(logs));
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    fs::create_directories(logs / "sub");
    // Outside names unique to this run, so that none exists beforehand.
    const std::string escaped = logs.filename().string() + "-escaped";
    const std::string absolute = (logs.parent_path() / (escaped + "-abs")).string();
    for (const std::string& name : {"../" + escaped, std::string(".."), std::string("sub/dump"),
                                    absolute, std::string("")}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(service->DumpDebugInfo(Quillet::Optional<std::string>(name)),
                     Ostik::Fault::InvalidArgument::Exception);
    }
    EXPECT_FALSE(fs::exists(logs.parent_path() / escaped));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(logs / "sub" / "dump"));
    // A link planted under the name is not followed.
    fs::create_symlink(logs / "target", logs / "linked");
    EXPECT_THROW(service->DumpDebugInfo(Quillet::Optional<std::string>("linked")),
                 Quillet::SystemException);
    EXPECT_FALSE(fs::exists(logs / "target"));

    service->DumpDebugInfo(Quillet::Optional<std::string>("state.dump"));
    struct stat info {};
    ASSERT_EQ(::stat((logs / "state.dump").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(logs / "state.dump");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "clusterState: Uninitialized");
}

TEST_F(QelServiceTest, TheHostListReachesTheClusterManagerAndAnEmptyOneResetsTheCluster) {
    Ref<Brix::HostList> list(new Brix::HostList());
    list->version = 4;
    list->faultDomainId = "domain-1";
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    service->SetHostList(list.GetPtr(), Quillet::Optional<std::string>("host-1"));
    EXPECT_EQ(cluster->hostId, "host-1");
    Ref<Brix::HostList> removed(new Brix::HostList());
    service->SetHostList(removed.GetPtr(), Quillet::Optional<std::string>());
    EXPECT_EQ(cluster->calls, (std::vector<std::string>{"hostList 4", "hostList 0",
                                                        "vmMetadata 0", "clusterConfig 0"}));
    // Not master: the metadata is refused.
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    EXPECT_THROW(service->SetVmMetadata(metadata.GetPtr()), Ostik::MethodFault::Exception);
    service->HandleClusterStateChange(3);
    service->SetVmMetadata(metadata.GetPtr());
    EXPECT_EQ(cluster->calls.back(), "vmMetadata 0");
}

TEST_F(QelServiceTest, EventsAreBoundedByTheRoleLimit) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    for (int32_t key = 1; key <= 601; ++key) {
        Ref<Zund::Event::Event> event(new Zund::Event::Event());
        event->key = key;
        service->HandleEvent(event.GetPtr());
    }
    Ref<Ostik::DataArray<Zund::Event::Event>> events;
    service->GetEvent(events);
    ASSERT_EQ(events->GetLength(), 600);
    EXPECT_EQ(static_cast<Zund::Event::Event*>(events->elements.front().GetPtr())->key, 2);
}

}  // namespace

namespace {

TEST_F(QelServiceTest, AMasterKeepsItsSlavesAndLocksUntilItStepsDown) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    cluster->hostId = "host-1";
    auto event = [service](int32_t key, const char* tag) {
        Ref<Zund::Event::Event> made(new Zund::Event::Event());
        made->key = key;
        made->changeTag = std::string(tag);
        service->HandleEvent(made.GetPtr());
    };
    // Not master yet: ignored; an event raised before the host id was known
    // is kept (a master drops a tag without a host).
    service->HandleHostState("host-2", false, Quillet::Optional<uint32_t>(0u));
    event(3, ":0:3");
    service->HandleClusterStateChange(3);
    EXPECT_EQ(service->GetClusterState(), "Master");
    service->HandleHostState("host-2", false, Quillet::Optional<uint32_t>(0u));
    service->HandleHostState("host-3", false, Quillet::Optional<uint32_t>(3u));
    service->HandleHostState("host-3", true, Quillet::Optional<uint32_t>());
    service->HandleInitialProtectedList("/vmfs/volumes/ds1", {"/vmfs/volumes/ds1/a/a.vmx"});
    service->HandleDsState("/vmfs/volumes/ds2", 7);
    service->HandleDsState("/vmfs/volumes/ds1", 7);
    event(1, "host-1:1:1");
    event(2, "host-2:1:1");
    event(4, "host-2:1:1");  // seen before: dropped

    Ref<Ostik::DataArray<Brix::SlaveInfo>> slaves;
    service->GetSlave(slaves);
    ASSERT_EQ(slaves->GetLength(), 1u);
    auto* slave = static_cast<Brix::SlaveInfo*>(slaves->elements.front().GetPtr());
    EXPECT_EQ(slave->key, "host-2");
    EXPECT_EQ(slave->state, "Live");
    Ref<Ostik::DataArray<Brix::LockedDatastoreInfo>> locked;
    service->GetLockedDatastore(locked);
    std::map<std::string, bool> owned;
    for (const auto& entry : locked->elements) {
        auto* info = static_cast<Brix::LockedDatastoreInfo*>(entry.GetPtr());
        owned[info->key] = info->lockedByCurrentMaster;
    }
    EXPECT_EQ(owned, (std::map<std::string, bool>{{"/vmfs/volumes/ds1", false},
                                                  {"/vmfs/volumes/ds2", false}}));
    Ref<Brix::ClusterInfo> info;
    service->RetrieveClusterInfo(info);
    EXPECT_EQ(info->masterId.GetValueOr(""), "host-1");

    // Stepping down empties the master's view and keeps only local events.
    service->HandleClusterStateChange(2);
    service->GetSlave(slaves);
    service->GetLockedDatastore(locked);
    EXPECT_EQ(slaves->GetLength(), 0u);
    EXPECT_EQ(locked->GetLength(), 0u);
    Ref<Ostik::DataArray<Zund::Event::Event>> events;
    service->GetEvent(events);
    std::vector<int32_t> keys;
    for (const auto& e : events->elements)
        keys.push_back(static_cast<Zund::Event::Event*>(e.GetPtr())->key);
    EXPECT_EQ(keys, (std::vector<int32_t>{3, 1}));
    service->RetrieveClusterInfo(info);
    EXPECT_FALSE(info->masterId.IsSet());
}

}  // namespace

namespace {

TEST_F(QelServiceTest, TheEventListIsCappedByTheLimitsReadAgainOnEachConfiguration) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    auto post = [service](int32_t key) {
        Ref<Zund::Event::Event> made(new Zund::Event::Event());
        made->key = key;
        made->changeTag = "host-1:1:" + std::to_string(key);
        service->HandleEvent(made.GetPtr());
    };
    auto keys = [service] {
        Ref<Ostik::DataArray<Zund::Event::Event>> events;
        service->GetEvent(events);
        std::vector<int32_t> out;
        for (const auto& e : events->elements)
            out.push_back(static_cast<Zund::Event::Event*>(e.GetPtr())->key);
        return out;
    };
    KvxTest::SetConfig("qel/event/maxSlaveEvents", "3");
    KvxTest::SetConfig("qel/event/maxMasterEvents", "4");
    for (int32_t key = 0; key < 5; ++key) post(key);
    EXPECT_EQ(keys().size(), 5u);  // the limits are read again only on a configuration
    EXPECT_TRUE(service->UpdateEventLimits());
    post(5);
    EXPECT_EQ(keys(), (std::vector<int32_t>{3, 4, 5}));  // not master: the slave's limit
    service->HandleClusterStateChange(3);
    for (int32_t key = 6; key < 9; ++key) post(key);
    EXPECT_EQ(keys(), (std::vector<int32_t>{5, 6, 7, 8}));
    KvxTest::SetConfig("qel/event/maxSlaveEvents", "");
    KvxTest::SetConfig("qel/event/maxMasterEvents", "");
    service->UpdateEventLimits();
}

}  // namespace
