// Calls from an independent python3 client reach the agent's managed objects
// through the SOAP glue and return through long-running operations.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "kvx/common/KvxActivationLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxTask.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/soap/service/SoapSessions.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/typeSystem/Field.h"
#include "quillet/main/session/Session.h"

namespace {

using Quillet::Ref;

uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Runs every call as an LRO, the way the agent's adapter server does.
class LroAdapterServer final : public Ostik::AdapterServer, public Quillet::ObjectImpl {
  public:
    void Invoke(Ostik::Activation* activation) override {
        KvxOstik::LogInvocation(activation);
        activation->SetResponse(new KvxOstik::ActivationResponder(activation));
        Ref<KvxActivationLRO> operation(new KvxActivationLRO(
            activation, KvxLRO::ShortRunning, activation->GetMethod()->GetName(), "",
            KvxLRO::kNoTask, ""));
        try {
            operation->Start();
        } catch (const Ostik::MethodFault::Exception& e) {
            activation->GetResponse()->SetError(e.fault.GetPtr());
        }
    }
    void InvokeAndWait(Ostik::Activation* activation) override { Invoke(activation); }
};

class OpenTask final : public KvxTask {
  public:
    OpenTask() : KvxTask("n", "d", "", 0, nullptr, "", nullptr) {}
    // Anyone may move this one on.
    void UpdateProgress(int32_t percent) override {
        SetProgress(static_cast<float>(percent));
    }
};

class BrokenTask final : public KvxTask {
  public:
    BrokenTask() : KvxTask("n", "d", "", 0, nullptr, "", nullptr) {}
    void CancelTask() override { throw Quillet::InvalidStateException("the task broke"); }
};

TEST(KvxGlue, Python3CallsRunAsLongRunningOperations) {
    KvxTest::ConfigPath();
    KvxTest::RegisterSchema();
    Ref<Quillet::SessionPool> pool;
    Quillet::CreateSessionPool(nullptr, pool);
    Ostik::Soap::Service::SetSessionPool(pool.GetPtr());
    KvxLroList::Init(KvxLroList::LroThreadUseDescriptor());

    Ref<KvxTask> open(new OpenTask), broken(new BrokenTask);
    Ref<Quillet::Session> owner;
    Quillet::CreateSession("task-owner", 60'000'000, owner);
    Ref<KvxTask> owned(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()));
    open->SetRunning();
    for (KvxTask* task : {open.GetPtr(), broken.GetPtr(), owned.GetPtr()})
        KvxOstik::RegisterManagedObject(task);

    Ref<LroAdapterServer> server(new LroAdapterServer);
    KvxOstik::Init(server.GetPtr());
    const uint16_t port = FreePort();
    KvxTest::LogCapture log;
    KvxOstik::StartSoapAdapters(port, -1, "", "", [](Ostik::Soap::Adapter* adapter) {
        adapter->AddVersion("zund");
    });
    EXPECT_TRUE(KvxOstik::AreAdaptersStarted());

    const std::string command = "python3 " + std::string(QEL_SOURCE_DIR) +
                                "/kvx/common/test/glue_client.py --port " +
                                std::to_string(port) + " --open " + open->GetKey() +
                                " --broken " + broken->GetKey() + " --owned " +
                                owned->GetKey() + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;

    KvxOstik::Stop();
    Ref<Zund::TaskInfo> info;
    open->GetInfo(info);
    EXPECT_EQ(info->progress.GetValueOr(-1), 30);
    // Each call had its operation.
    EXPECT_GE(log.Count("[KvxLRO] -- BEGIN lro-"), 5u) << log.Get();
    EXPECT_TRUE(
        log.Contains("[KvxOstik] SOAP adapter started on port " + std::to_string(port)));
    for (KvxTask* task : {open.GetPtr(), broken.GetPtr(), owned.GetPtr()})
        KvxOstik::UnregisterManagedObject(task);
    KvxOstik::SetAdaptersStarted(false);
}

}  // namespace
