// Calls from an independent python3 client reach the agent's managed objects
// through the SOAP glue and return through long-running operations.

#include <gtest/gtest.h>

#include "kvx/common/KvxActivationLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxTask.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/typeSystem/Field.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/main/session/Session.h"

namespace {

using Quillet::Ref;

// Runs every call as an LRO, the way the agent's adapter server does.
class LroAdapterServer final : public Ostik::AdapterServer, public Quillet::ObjectImpl {
  public:
    void Invoke(Ostik::Activation* activation) override {
        KvxOstik::LogInvocation(activation);
        // The responder is attached before the operation is created and started, so the way to
        // answer the caller exists by the time the operation runs.
        activation->SetResponse(new KvxOstik::ActivationResponder(activation));
        Ref<KvxActivationLRO> operation(new KvxActivationLRO(
            activation, KvxLRO::ShortRunning, activation->GetMethod()->GetName(), "",
            KvxLRO::kNoTask, ""));
        try {
            operation->Start();
        } catch (const Ostik::MethodFault::Exception& e) {
            // When Start throws, no operation will run to supply an answer, so the fault itself is
            // made the response.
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

// Throws an exception that is not a declared fault, so the client can meet one coming out of a
// method it calls.
class BrokenTask final : public KvxTask {
  public:
    BrokenTask() : KvxTask("n", "d", "", 0, nullptr, "", nullptr) {}
    void CancelTask() override { throw Quillet::InvalidStateException("the task broke"); }
};

// The whole path in one test: three tasks are registered, the SOAP adapter is started over the
// server above, and a separate python3 process calls the tasks by key. Each call is queued as a
// long-running operation, whose result travels back as the SOAP response.
TEST(KvxGlue, Python3CallsRunAsLongRunningOperations) {
    KvxTest::ConfigPath();
    KvxTest::RegisterSchema();
    KvxLroList::Init(KvxLroList::LroThreadUseDescriptor());

    Ref<KvxTask> open(new OpenTask), broken(new BrokenTask);
    Ref<Quillet::Session> owner;
    Quillet::CreateSession("task-owner", 60'000'000, owner);
    // The owner is a session created here, so the python client, which connects from outside, does
    // not call as the owner.
    Ref<KvxTask> owned(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()));
    open->SetRunning();
    // The client receives only the keys on its command line, so the objects have to be registered
    // under them before it runs.
    for (KvxTask* task : {open.GetPtr(), broken.GetPtr(), owned.GetPtr()})
        KvxOstik::RegisterManagedObject(task);

    Ref<LroAdapterServer> server(new LroAdapterServer);
    KvxOstik::Init(server.GetPtr());
    // The adapters take a port number, not a listener: one free a moment ago.
    const uint16_t port = Quillet::System::Test::FreePort();
    // Created before the adapters start, because their start message is checked at the end.
    KvxTest::LogCapture log;
    KvxOstik::StartSoapAdapters(port, -1, "", "", [](Ostik::Soap::Adapter* adapter) {
        adapter->AddVersion("zund");
    });
    EXPECT_TRUE(KvxOstik::AreAdaptersStarted());

    const std::string command = "python3 " + std::string(QEL_SOURCE_DIR) +
                                "/kvx/common/test/glue_client.py --port " +
                                std::to_string(port) + " --open " + open->GetKey() +
                                " --broken " + broken->GetKey() + " --owned " +
                                owned->GetKey();
    int status;
    const std::string output = Ostik::Soap::Test::RunCommand(command, status);
    // The client's exit status decides whether its calls went as expected; its output is shown
    // only when that status is not 0.
    EXPECT_EQ(status, 0) << output;

    KvxOstik::Stop();
    Ref<Zund::TaskInfo> info;
    open->GetInfo(info);
    // This test sets no progress itself, so the 30 has to come from a remote call to
    // UpdateProgress; -1 would mean that no progress was set.
    EXPECT_EQ(info->progress.GetValueOr(-1), 30);
    // Each call had its operation.
    EXPECT_GE(log.Count("[KvxLRO] -- BEGIN lro-"), 5u) << log.Get();
    EXPECT_TRUE(
        log.Contains("[KvxOstik] SOAP adapter started on port " + std::to_string(port)));
    for (KvxTask* task : {open.GetPtr(), broken.GetPtr(), owned.GetPtr()})
        KvxOstik::UnregisterManagedObject(task);
    // The flag is shared by the process and would otherwise remain set for tests that expect the
    // adapters not to be started.
    KvxOstik::SetAdaptersStarted(false);
}

}  // namespace
