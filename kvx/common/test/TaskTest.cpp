#include <gtest/gtest.h>

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroListState.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxTask.h"
#include "kvx/common/KvxThread.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/rpc/Activation.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Writer.h"

namespace {

using Quillet::Ref;
using State = Zund::TaskInfo_::State;

class BodyLro final : public KvxLRO {
  public:
    using Body = std::function<void(BodyLro&)>;
    explicit BodyLro(Body body)
        : KvxLRO(ShortRunning, {"session", "s"}, "zund.Folder.createVm", "", false, 0,
                 ""),
          _body(std::move(body)) {}
    void Run() override {
        if (_body) _body(*this);
    }
    KvxTask* Task() { return static_cast<KvxTask*>(GetTask()); }

  private:
    Body _body;
};

Ref<Quillet::Session> MakeSession(const std::string& id) {
    Ref<Quillet::Session> session;
    Quillet::CreateSession(id, 60'000'000, session);
    return session;
}

// Runs f as if an incoming call of session made it.
template <class F>
void AsCallOf(Quillet::Session* session, F f) {
    Ref<Ostik::Activation> call(
        new Ostik::Activation(nullptr, nullptr, {}, session, nullptr, nullptr, nullptr));
    Ostik::ActivationScope scope(call.GetPtr(), nullptr);
    f();
}

class KvxTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTask::Init();
        KvxLRO::SetTaskFactory(KvxTask::GetFactory());
    }
    void TearDown() override { KvxLRO::SetTaskFactory(nullptr); }
    KvxTest::LroFixture fixture;
    KvxTest::SteppableScheduler& scheduler = fixture.scheduler;
};

TEST_F(KvxTaskTest, TaskFollowsItsOperationAndIsUnregisteredAfterRetention) {
    std::vector<int32_t> progressSeen;
    Ref<BodyLro> x(new BodyLro([&](BodyLro& self) {
        Ref<Zund::TaskInfo> info;
        self.SetPhasePercentDone(40);
        self.Task()->GetInfo(info);
        progressSeen.push_back(info->progress.GetValueOr(-1));
        self.SetResult(Ostik::Primitive<std::string>::Create("made"));
    }));
    KvxTask* task = x->Task();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->GetKey(), "task-1");
    EXPECT_EQ(task->GetState(), State::queued);
    ASSERT_TRUE(x->Start());
    Ref<Ostik::ManagedObject> found;
    ASSERT_TRUE(KvxOstik::FindManagedObject(task->GetMoRef(), found));
    EXPECT_EQ(found.GetPtr(), static_cast<Ostik::ManagedObject*>(task));
    EXPECT_EQ(task->GetRegistrationState(), KvxMoBase::Registered);

    scheduler.RunAll();
    EXPECT_EQ(progressSeen, std::vector<int32_t>{40});
    Ref<Zund::TaskInfo> info;
    task->GetInfo(info);
    EXPECT_EQ(info->state, State::success);
    EXPECT_FALSE(info->progress.IsSet());
    ASSERT_TRUE(info->result);
    EXPECT_TRUE(info->startTime.IsSet());
    EXPECT_TRUE(info->completeTime.IsSet());
    EXPECT_THROW(task->UpdateProgress(50), Zund::Fault::InvalidState::Exception);
    EXPECT_THROW(task->SetTaskState(State::running, nullptr, nullptr),
                 Zund::Fault::InvalidState::Exception);

    scheduler.Advance(700'000'000);
    scheduler.Advance(120'000'000);
    EXPECT_FALSE(KvxOstik::FindManagedObject(task->GetMoRef(), found));
    EXPECT_EQ(task->GetRegistrationState(), KvxMoBase::Destroyed);
    try {
        KvxOstik::GetManagedObject(task->GetMoRef());
        ADD_FAILURE() << "found after unregistering";
    } catch (const Ostik::Fault::ManagedObjectNotFound::Exception& e) {
        EXPECT_EQ(e.GetFault()->obj.GetPtr(), task->GetMoRef());
    }
}

TEST_F(KvxTaskTest, RemoteOperationsCheckStateAndArguments) {
    Ref<KvxTask> task(new KvxTask("n", "d", "", 0, nullptr, "", nullptr));
    EXPECT_THROW(task->UpdateProgress(10), Zund::Fault::InvalidState::Exception);
    task->SetRunning();
    task->UpdateProgress(150);
    Ref<Zund::TaskInfo> info;
    task->GetInfo(info);
    EXPECT_EQ(info->progress.GetValue(), 100);
    task->UpdateProgress(-5);
    task->GetInfo(info);
    EXPECT_EQ(info->progress.GetValue(), 0);
    try {
        task->SetTaskState(State::error, nullptr, nullptr);
        ADD_FAILURE() << "error without a fault";
    } catch (const Ostik::Fault::InvalidArgument::Exception& e) {
        EXPECT_EQ(e.GetFault()->invalidProperty.GetValue(), "fault");
    }
    Ref<Ostik::MethodFault> fault(new Ostik::Fault::SystemError("x"));
    EXPECT_THROW(task->SetTaskState(State::success, nullptr, fault.GetPtr()),
                 Zund::Fault::InvalidState::Exception);
    task->SetTaskState(State::error, nullptr, fault.GetPtr());
    task->GetInfo(info);
    EXPECT_EQ(info->state, State::error);
    ASSERT_TRUE(info->error);
    EXPECT_TRUE(task->WaitForCompletion(1));
}

TEST_F(KvxTaskTest, ACompletedTaskOfAnEntityRecordsItsMethodsTime) {
    Ref<Ostik::MoRef> folder = Ostik::MoRef::Create(
        static_cast<const Ostik::ManagedObjectType*>(Zund::Folder::_GetStaticType()),
        "group-v1");
    Ref<KvxTask> task(
        new KvxTask("n", "zund.Folder.createVm", "", 0, folder.GetPtr(), "vms", nullptr));
    Quillet::PerfCounter::LwStatsBuilderImpl stats;
    KvxScopedOperation operation(nullptr, &stats);
    task->SetTaskState(State::running, nullptr, nullptr);
    scheduler.Advance(1'500'000);
    task->SetTaskState(State::success, Ostik::Primitive<std::string>::Create("vm-1"),
                       nullptr);
    std::string text;
    Quillet::StackStringWriter writer(text);
    Quillet::PerfCounter::DumpStats(stats, writer);
    EXPECT_NE(text.find("ActivationStats/Task/Actv='zund.Folder.createVm'/TotalTime"),
              std::string::npos)
        << text;
    EXPECT_TRUE(task->WaitForCompletion(1));
}

// The owner may end a task while its operation still runs; the task is
// listed among the completed ones once, when the operation finishes.
TEST_F(KvxTaskTest, ATaskEndedByItsOwnerWhileItsOperationRunsIsListedOnce) {
    Ref<BodyLro> x(new BodyLro([](BodyLro& self) {
        self.Task()->SetTaskState(State::success, nullptr, nullptr);
    }));
    Ref<KvxTask> task(x->Task());
    ASSERT_TRUE(x->Start());
    scheduler.RunAll();
    EXPECT_EQ(task->GetState(), State::success);
    size_t listed = 0;
    for (auto& entry : KvxLroList::Detail::GetState().completed)
        if (entry.task.GetPtr() == task.GetPtr()) ++listed;
    EXPECT_EQ(listed, 1u);
    task->UnregisterObject();
    // A task without an operation lists itself.
    Ref<KvxTask> alone(new KvxTask("n", "d", "", 0, nullptr, "", nullptr));
    alone->SetTaskState(State::error, nullptr, new Ostik::Fault::SystemError("failed"));
    EXPECT_EQ(KvxLroList::Detail::GetState().completed.back().task.GetPtr(),
              alone.GetPtr());
}

TEST_F(KvxTaskTest, CancelTaskCancelsAQueuedOperationOnly) {
    Ref<BodyLro> queued(new BodyLro(nullptr));
    ASSERT_TRUE(queued->Start());
    queued->Task()->CancelTask();
    EXPECT_TRUE(
        dynamic_cast<Ostik::Fault::RequestCanceled*>(queued->GetFault().GetPtr()));
    EXPECT_EQ(queued->Task()->GetState(), State::error);
    EXPECT_THROW(queued->Task()->CancelTask(), Zund::Fault::InvalidState::Exception);

    // A running operation without a call is not cancelable unless it says so.
    Ref<BodyLro> running(new BodyLro([](BodyLro& self) {
        EXPECT_THROW(self.Task()->CancelTask(), Ostik::Fault::NotSupported::Exception);
    }));
    running->Start();
    scheduler.RunAll();
    EXPECT_EQ(running->GetLroState(), KvxLRO::Success);
}

TEST_F(KvxTaskTest, OnlyTheOwningSessionOrTheAgentChangesATask) {
    Ref<Quillet::Session> owner = MakeSession("owner-session");
    Ref<Quillet::Session> other = MakeSession("other-session");
    Ref<KvxTask> task(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()));
    task->SetRunning();
    AsCallOf(other.GetPtr(), [&] {
        EXPECT_THROW(task->UpdateProgress(10), Zund::Fault::NoPermission::Exception);
        EXPECT_THROW(task->CancelTask(), Zund::Fault::NoPermission::Exception);
        EXPECT_THROW(task->SetTaskState(State::success, nullptr, nullptr),
                     Zund::Fault::NoPermission::Exception);
        EXPECT_THROW(task->SetTaskDescription(nullptr),
                     Zund::Fault::NoPermission::Exception);
        // Reading stays open.
        Ref<Zund::TaskInfo> info;
        task->GetInfo(info);
        EXPECT_EQ(info->state, State::running);
    });
    AsCallOf(owner.GetPtr(), [&] { task->UpdateProgress(10); });
    task->UpdateProgress(20);  // the agent itself
    Ref<Zund::TaskInfo> info;
    task->GetInfo(info);
    EXPECT_EQ(info->progress.GetValue(), 20);
    // A task without an owner is the agent's alone.
    Ref<KvxTask> internal(new KvxTask("n", "d", "", 0, nullptr, "", nullptr));
    internal->SetRunning();
    AsCallOf(owner.GetPtr(), [&] {
        EXPECT_THROW(internal->UpdateProgress(10), Zund::Fault::NoPermission::Exception);
    });
}

}  // namespace
