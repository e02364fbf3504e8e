/*
 * Runs managed-object calls as operations and checks what the caller gets back. An activation is
 * answered through KvxOstik::ActivationResponder, a KvxActivationLRO executes it on a scheduler
 * the test drives, and the outcome lands in a RecordingResponse. The fixture's Call does the whole
 * round for plain cases; tests that need a request context, a deferred answer or no answer at all
 * build the activation themselves. Targets are registered first, because a call finds its object
 * through its reference. Registrations, trace settings and the adapter server outlast a test, so
 * whatever a test changes there is put back at its end.
 */
#include <gtest/gtest.h>

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "kvx/common/KvxActivationLro.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxTask.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/rpc/Activation.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/ScopeGuard.h"

namespace {

using Quillet::Ref;
using State = Zund::TaskInfo_::State;

// The caller's end of a call. It counts answers as well as keeping the last one, because a void
// method's result is null: only the counters tell "answered with nothing" from "not answered".
class RecordingResponse final : public Ostik::ActivationResponse,
                                public Quillet::ObjectImpl {
  public:
    void SetResult(Ostik::Any* value) override {
        ++results;
        result = value;
    }
    void SetError(Ostik::MethodFault* value) override {
        ++errors;
        fault = value;
    }
    int results = 0;
    int errors = 0;
    Ref<Ostik::Any> result;
    Ref<Ostik::MethodFault> fault;
};

Ref<Quillet::Session> MakeSession(const std::string& id) {
    Ref<Quillet::Session> session;
    Quillet::CreateSession(id, 60'000'000, session);
    return session;
}

// Looks a method up by its wire name. The cast is unchecked, so type must be that of a managed
// object. An unknown name fails the test without stopping it, and null is returned.
const Ostik::ManagedMethod* Method(const Ostik::Type* type, const char* name) {
    const Ostik::ManagedMethod* method =
        static_cast<const Ostik::ManagedObjectType*>(type)->FindMethodByWireName(name);
    EXPECT_TRUE(method) << name;
    return method;
}

// Text for failure messages: "(none)" for null, else the fault's type name, with ": " and the
// reason added for a system error.
std::string Describe(Ostik::MethodFault* fault) {
    if (!fault) return "(none)";
    auto* system = dynamic_cast<Ostik::Fault::SystemError*>(fault);
    return fault->GetType()->GetName() + (system ? ": " + system->reason : std::string());
}

// A task whose description setter fails with a framework exception.
class BrokenTask final : public KvxTask {
  public:
    explicit BrokenTask(Quillet::Session* owner)
        : KvxTask("n", "d", "", 0, nullptr, "", owner) {}
    void SetTaskDescription(Ostik::LocalizableMessage*) override {
        // The caller is expected to see this text as the reason of a SystemError.
        throw Quillet::InvalidArgumentException("no such description");
    }
};

// A root error of the platform's layers, recoverable for the thread or not.
class PlatformError final : public Quillet::VmRootError {
  public:
    PlatformError(const char* message, bool unrecoverable)
        : VmRootError(message), _unrecoverable(unrecoverable) {}
    // Ignores which thread is asked about; the answer is fixed at construction, so a test picks
    // the outcome when it makes the task.
    bool IsUnrecoverable(pid_t) const override { return _unrecoverable; }

  private:
    bool _unrecoverable;
};

// A task whose description setter fails with a root error.
class RootErrorTask final : public KvxTask {
  public:
    RootErrorTask(Quillet::Session* owner, bool unrecoverable)
        : KvxTask("n", "d", "", 0, nullptr, "", owner), _unrecoverable(unrecoverable) {}
    void SetTaskDescription(Ostik::LocalizableMessage*) override {
        throw PlatformError("the platform gave up", _unrecoverable);
    }

  private:
    bool _unrecoverable;
};

// A method that defers its answer to whoever answers the call later.
class DeferringTask final : public KvxTask {
  public:
    explicit DeferringTask(Quillet::Session* owner)
        : KvxTask("n", "d", "", 0, nullptr, "", owner) {}
    void SetTaskDescription(Ostik::LocalizableMessage*) override {
        // Keeps a counted reference to the running call, so that the test can still answer it once
        // the operation is over. The mark has to be set before returning, as the operation would
        // otherwise answer for the method.
        deferred = Ostik::Activation::GetCurrent();
        deferred->MarkReplyDeferred();
    }
    Ref<Ostik::Activation> deferred;
};

// Holds what the tests share: a scheduler driven by hand, two sessions (the tasks' owner and a
// stranger to them) and the list of registered tasks to undo.
class KvxActivationLroTest : public ::testing::Test {
  protected:
    // Takes up the trace settings as they stand now; a test that changes them has to call this
    // again before they count.
    void SetUp() override { KvxOstik::InitDebuggingInfo(); }
    void TearDown() override {
        // Done here and not at the end of each test, so that it also happens when a failed ASSERT
        // leaves the test early.
        for (auto& task : registered) KvxOstik::UnregisterManagedObject(task.GetPtr());
    }

    // Registers a task so that calls can find it, and notes it for TearDown. With running false
    // the task stays queued, a state in which UpdateProgress is refused; several tests use that to
    // get a failing call.
    Ref<KvxTask> Registered(KvxTask* task, bool running) {
        // Counted first, so a caller may pass a pointer fresh from new as well as one it already
        // holds.
        Ref<KvxTask> held(task);
        if (running) held->SetRunning();
        KvxOstik::RegisterManagedObject(held.GetPtr());
        registered.push_back(held);
        return held;
    }

    // Runs one call from start to finish and returns the recorded outcome. A null session stands
    // for the owner. It demands exactly one answer, so it can't serve a call that is deferred or
    // whose answer gets lost.
    Ref<RecordingResponse> Call(Ostik::MoRef* target, const Ostik::ManagedMethod* method,
                                std::vector<Ref<Ostik::Any>> arguments,
                                Quillet::Session* session = nullptr) {
        if (!session) session = owner.GetPtr();
        Ref<RecordingResponse> response(new RecordingResponse);
        Ref<Ostik::Activation> call(new Ostik::Activation(
            target, method, arguments, session, nullptr, response.GetPtr(), nullptr));
        // The responder now stands in front of the recorder: what the operation answers passes
        // through it, with its timing, tracing and filtering, before it is recorded.
        call->SetResponse(new KvxOstik::ActivationResponder(call.GetPtr()));
        KvxOstik::LogInvocation(call.GetPtr());
        Ref<KvxActivationLRO> x(new KvxActivationLRO(call.GetPtr(), KvxLRO::ShortRunning,
                                                     method->GetName(), "",
                                                     KvxLRO::kNoTask, ""));
        EXPECT_TRUE(x->Start());
        // The operation's steps run on the test's own scheduler, so the checks on state and answer
        // belong after this.
        scheduler.RunAll();
        // The operation's state has to agree with what the caller saw: Error with a fault, Success
        // without.
        EXPECT_EQ(x->GetLroState(), response->fault ? KvxLRO::Error : KvxLRO::Success);
        // One result or one fault, not both and not neither. On failure the message shows the
        // operation's own fault, or "-" if it has none.
        EXPECT_EQ(response->results + response->errors, 1)
            << (x->GetFault() ? x->GetFault()->GetType()->GetName() + " " +
                                    (dynamic_cast<Ostik::Fault::SystemError*>(
                                         x->GetFault().GetPtr())
                                         ? dynamic_cast<Ostik::Fault::SystemError*>(
                                               x->GetFault().GetPtr())
                                               ->reason
                                         : std::string())
                              : std::string("-"));
        return response;
    }

    // Declared before the reference below, which binds to its scheduler, and destroyed after the
    // other members, which may still refer to it.
    KvxTest::LroFixture fixture;
    KvxTest::SteppableScheduler& scheduler = fixture.scheduler;
    std::vector<Ref<KvxTask>> registered;
    Ref<Quillet::Session> owner = MakeSession("owner");
    Ref<Quillet::Session> stranger = MakeSession("stranger");
    const Ostik::Type* taskType = Zund::Task::_GetStaticType();
};

TEST_F(KvxActivationLroTest, TargetsAreFoundAndTypeChecked) {
    // A well-formed reference whose key was not registered: the lookup fails, not the type check.
    Ref<Ostik::MoRef> nowhere = Ostik::MoRef::Create(
        static_cast<const Ostik::ManagedObjectType*>(taskType), "task-nowhere");
    Ref<RecordingResponse> missing =
        Call(nowhere.GetPtr(), Method(taskType, "CancelTask"), {});
    auto* notFound =
        dynamic_cast<Ostik::Fault::ManagedObjectNotFound*>(missing->fault.GetPtr());
    ASSERT_TRUE(notFound);
    // Compares pointers: the fault carries the very reference the caller used, not an equal one.
    EXPECT_EQ(notFound->obj.GetPtr(), nowhere.GetPtr());

    Ref<KvxTask> task =
        Registered(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()), true);
    // A method of another managed type on a task.
    Ref<RecordingResponse> sibling = Call(
        task->GetMoRef(), Method(Zund::SessionManager::_GetStaticType(), "Logout"), {});
    auto* invalid = dynamic_cast<Ostik::Fault::InvalidType*>(sibling->fault.GetPtr());
    ASSERT_TRUE(invalid);
    // The fault names the type the method belongs to, not the type of the task it was called on.
    EXPECT_EQ(std::string(invalid->argument.GetValue()), "zund.SessionManager");

    Ref<RecordingResponse> done =
        Call(task->GetMoRef(), Method(taskType, "UpdateProgress"),
             {Ref<Ostik::Any>(Ostik::Primitive<int32_t>::Create(30))});
    EXPECT_EQ(done->results, 1) << Describe(done->fault.GetPtr());
    EXPECT_FALSE(done->fault);
    Ref<Zund::TaskInfo> info;
    task->GetInfo(info);
    EXPECT_EQ(info->progress.GetValue(), 30);

    // Another session may read the task but not change it.
    Ref<RecordingResponse> refused =
        Call(task->GetMoRef(), Method(taskType, "UpdateProgress"),
             {Ref<Ostik::Any>(Ostik::Primitive<int32_t>::Create(60))}, stranger.GetPtr());
    EXPECT_TRUE(dynamic_cast<Zund::Fault::NoPermission*>(refused->fault.GetPtr()));
    // Asked again after the refused call, so that the check sees the task's present progress:
    // still 30, not the stranger's 60.
    task->GetInfo(info);
    EXPECT_EQ(info->progress.GetValue(), 30);
}

// Number of samples a published accumulator has taken, or -1 if it is of another kind. Such a -1
// can't slip through the test below, since -1 before and after is not before + 1.
int64_t Samples(const std::string& name) {
    Ref<Quillet::PerfCounter::PublishedAccumulator> accumulator =
        Quillet::PerfCounter::GetPublishedAccumulator(
            Quillet::PerfCounter::GetPublishedAccumulatorMap(), name,
            Quillet::PerfCounter::MeterFactory());
    auto* meter = dynamic_cast<Quillet::PerfCounter::LwMeterAccumulator*>(
        accumulator->GetAccumulator());
    return meter ? meter->GetNumSamples() : -1;
}

// The responder times a call; the operation adds no second sample of its own.
TEST_F(KvxActivationLroTest, ACallIsTimedOnce) {
    Ref<KvxTask> task =
        Registered(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()), true);
    const std::string name = "/ActivationStats/Actv='UpdateProgress'/TotalTime";
    // Published accumulators are shared by the process, so other tests may have added samples
    // under this name. Only the difference counts: from 3 it must go to 4, and a second timing
    // would make it 5.
    const int64_t before = Samples(name);
    Ref<RecordingResponse> done =
        Call(task->GetMoRef(), Method(taskType, "UpdateProgress"),
             {Ref<Ostik::Any>(Ostik::Primitive<int32_t>::Create(30))});
    EXPECT_EQ(done->results, 1);
    EXPECT_EQ(Samples(name), before + 1);
}

// A call that came with a client's span context: the responder's server span
// and the operation's span are both its children.
TEST_F(KvxActivationLroTest, ACallTracesAServerSpanAndItsOperationsSpan) {
    KvxTest::RecordingTracer tracing;
    // Left queued on purpose, so that the call fails and the error tags can be checked too.
    Ref<KvxTask> task =
        Registered(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()), false);
    std::unique_ptr<opentracing::Span> client = tracing.GetTracer()->StartSpan("client");
    // The span keeps its own context, so a clone is handed over; release gives up the clone to the
    // request context, which then no longer depends on the client span.
    Ref<Ostik::RequestContextImpl> context = Ostik::CreateRequestContext(
        Ostik::SpanContextPtr(client->context().Clone().release()));
    client->Finish();
    const uint64_t clientId = tracing.Find("client").span_context.span_id;
    const Ostik::ManagedMethod* method = Method(taskType, "UpdateProgress");
    Ref<RecordingResponse> response(new RecordingResponse);
    std::vector<Ref<Ostik::Any>> arguments{
        Ref<Ostik::Any>(Ostik::Primitive<int32_t>::Create(30))};
    // Built by hand because Call passes no request context, and the context is what carries the
    // client's span to the call.
    Ref<Ostik::Activation> call(new Ostik::Activation(task->GetMoRef(), method, arguments,
                                                      owner.GetPtr(), context.GetPtr(),
                                                      response.GetPtr(), nullptr));
    call->SetResponse(new KvxOstik::ActivationResponder(call.GetPtr()));
    Ref<KvxActivationLRO> x(new KvxActivationLRO(
        call.GetPtr(), KvxLRO::ShortRunning, method->GetName(), "", KvxLRO::kNoTask, ""));
    ASSERT_TRUE(x->Start());
    scheduler.RunAll();
    // A queued task refuses progress: the call fails.
    ASSERT_TRUE(response->fault);

    const auto server = tracing.Find(method->GetFullName());
    // The parent is the client's span, not the operation's: the two spans are siblings. They are
    // told apart by name, the full method name here and the short one with ".lro" below.
    EXPECT_EQ(KvxTest::RecordingTracer::ParentId(server), clientId);
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(server, "span.kind"), "server");
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(server, "entity"), task->GetKey());
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(server, "session"), owner->GetLogName());
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(server, "error"), "true");
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(server, "error.type"),
              response->fault->GetType()->GetName());

    const auto operation = tracing.Find(method->GetName() + ".lro");
    EXPECT_EQ(KvxTest::RecordingTracer::ParentId(operation), clientId);
    // Ties the span to its operation by the operation's task id.
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(operation, "lro"), x->GetTaskId());
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(operation, "session"), owner->GetLogName());
    EXPECT_EQ(KvxTest::RecordingTracer::Tag(operation, "error"), "true");
}

// The adapter server's result filters see every outcome before the caller.
class FilteringServer final : public Ostik::AdapterServer, public Quillet::ObjectImpl {
  public:
    void Invoke(Ostik::Activation*) override {}
    void InvokeAndWait(Ostik::Activation*) override {}
    void FilterResult(Ostik::Activation*, Ostik::Any* value,
                      Ref<Ostik::Any>& out) override {
        // A null value is stored too, so the size of the list is the number of outcomes filtered.
        seen.emplace_back(value);
        out = replacement ? replacement : Ref<Ostik::Any>(value);
    }
    std::vector<Ref<Ostik::Any>> seen;
    Ref<Ostik::Any> replacement;
};

TEST_F(KvxActivationLroTest, OutcomesPassTheAdapterServersResultFilter) {
    Ref<FilteringServer> server(new FilteringServer);
    Ostik::SetAdapterServer(server.GetPtr());
    // The adapter server is set for the whole process. The guard takes it out even when an ASSERT
    // returns early, and as it is declared after server it runs before that reference is dropped.
    Quillet::ScopeGuard uninstall([] { Ostik::SetAdapterServer(nullptr); });
    Ref<KvxTask> running =
        Registered(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()), true);
    Ref<Ostik::Any> thirty(Ostik::Primitive<int32_t>::Create(30));

    server->replacement = Ostik::Primitive<std::string>::Create("filtered");
    Ref<RecordingResponse> result =
        Call(running->GetMoRef(), Method(taskType, "UpdateProgress"), {thirty});
    ASSERT_EQ(server->seen.size(), 1u);
    EXPECT_FALSE(server->seen[0]);  // the method returns nothing
    // The caller gets the replacement object itself, even for a method that returns nothing.
    EXPECT_EQ(result->result.GetPtr(), server->replacement.GetPtr());

    Ref<Ostik::Fault::NotSupported> other(new Ostik::Fault::NotSupported);
    // Faults go through the same filter: it is shown the stranger's NoPermission, and the caller
    // receives this NotSupported instead.
    server->replacement = other.GetPtr();
    Ref<RecordingResponse> fault =
        Call(running->GetMoRef(), Method(taskType, "UpdateProgress"), {thirty},
             stranger.GetPtr());
    ASSERT_EQ(server->seen.size(), 2u);
    EXPECT_TRUE(dynamic_cast<Zund::Fault::NoPermission*>(server->seen[1].GetPtr()));
    EXPECT_EQ(fault->fault.GetPtr(), other.GetPtr());

    // A filter that turns a fault into something else is an error of sending:
    // logged, and nothing reaches the caller.
    KvxTest::LogCapture log;
    server->replacement = Ostik::Primitive<std::string>::Create("not a fault");
    Ref<RecordingResponse> response(new RecordingResponse);
    Ref<Ostik::Activation> call(new Ostik::Activation(
        running->GetMoRef(), Method(taskType, "UpdateProgress"), {thirty},
        stranger.GetPtr(), nullptr, response.GetPtr(), nullptr));
    // Used directly, without an operation, because Call would fail on its check for exactly one
    // answer.
    Ref<KvxOstik::ActivationResponder> responder(
        new KvxOstik::ActivationResponder(call.GetPtr()));
    responder->SetError(other.GetPtr());
    EXPECT_EQ(response->results + response->errors, 0);
    EXPECT_TRUE(log.Contains("Caught exception while sending activation fault"))
        << log.Get();
}

TEST_F(KvxActivationLroTest, ExceptionsOfTheMethodAreMappedToFaults) {
    Ref<KvxTask> queued =
        Registered(new KvxTask("n", "d", "", 0, nullptr, "", owner.GetPtr()), false);
    Ref<KvxTask> broken = Registered(new BrokenTask(owner.GetPtr()), true);
    Ref<Ostik::Any> thirty(Ostik::Primitive<int32_t>::Create(30));

    Ref<RecordingResponse> state =
        Call(queued->GetMoRef(), Method(taskType, "UpdateProgress"), {thirty});
    EXPECT_TRUE(dynamic_cast<Zund::Fault::InvalidState*>(state->fault.GetPtr()))
        << Describe(state->fault.GetPtr());

    // Asks for the error state without giving a fault. The refusal has to name the missing
    // argument, "fault". The queued task can be used again, since the refused progress call did
    // not change its state.
    Ref<RecordingResponse> argument = Call(
        queued->GetMoRef(), Method(taskType, "SetTaskState"),
        {Ref<Ostik::Any>(new Ostik::BoxedEnum(*Ostik::AsEnumType(Ostik::GetType<State>()),
                                              static_cast<int32_t>(State::error))),
         nullptr, nullptr});
    auto* invalidArgument =
        dynamic_cast<Ostik::Fault::InvalidArgument*>(argument->fault.GetPtr());
    ASSERT_TRUE(invalidArgument);
    EXPECT_EQ(std::string(invalidArgument->invalidProperty.GetValue()), "fault");

    Ref<RecordingResponse> framework =
        Call(broken->GetMoRef(), Method(taskType, "SetTaskDescription"), {nullptr});
    auto* system = dynamic_cast<Ostik::Fault::SystemError*>(framework->fault.GetPtr());
    ASSERT_TRUE(system);
    // The exception's message is carried over as the reason, so the caller learns more than that
    // the call failed.
    EXPECT_EQ(system->reason, "no such description");
}

// A root error is a system error for the caller; one the thread can go on
// from leaves one line and the agent carries on, an unrecoverable one ends
// the process.
TEST_F(KvxActivationLroTest, ARootErrorIsASystemErrorAndAnUnrecoverableOneEndsTheProcess) {
    Ref<KvxTask> recoverable = Registered(new RootErrorTask(owner.GetPtr(), false), true);
    KvxTest::LogCapture log;
    Ref<RecordingResponse> answer =
        Call(recoverable->GetMoRef(), Method(taskType, "SetTaskDescription"), {nullptr});
    EXPECT_EQ(Describe(answer->fault.GetPtr()),
              Ostik::GetType<Ostik::Fault::SystemError>()->GetName() + ": the platform gave up");
    // Exactly one line: the error must not be reported again further up as it passes through the
    // operation.
    EXPECT_EQ(log.Count("Unhandled VmRootError: "), 1u) << log.Get();
    EXPECT_TRUE(log.Contains("  the platform gave up Backtrace:\n")) << log.Get();

    // In this style the child process starts the test binary anew and runs this test from its top,
    // rather than going on from a bare fork, which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ref<KvxTask> fatal = Registered(new RootErrorTask(owner.GetPtr(), true), true);
    // The call runs in the child only; the parent just checks that the child died and that its
    // error output matches the text. The parent's scheduler and task are therefore untouched.
    EXPECT_DEATH(Call(fatal->GetMoRef(), Method(taskType, "SetTaskDescription"), {nullptr}),
                 "Unrecoverable VmRootError. Panic!");
}

TEST_F(KvxActivationLroTest, ADeferredCallIsLeftForItsLaterAnswer) {
    Ref<DeferringTask> task(new DeferringTask(owner.GetPtr()));
    // The returned reference isn't needed, as task already holds the object; the call is for the
    // registration and its undoing in TearDown.
    Registered(task.GetPtr(), true);
    Ref<RecordingResponse> response(new RecordingResponse);
    // One argument that is null, not an empty list: the method takes a description.
    std::vector<Ref<Ostik::Any>> arguments{nullptr};
    Ref<Ostik::Activation> call(new Ostik::Activation(
        task->GetMoRef(), Method(taskType, "SetTaskDescription"), arguments,
        owner.GetPtr(), nullptr, response.GetPtr(), nullptr));
    call->SetResponse(new KvxOstik::ActivationResponder(call.GetPtr()));
    // Put together by hand because Call insists on an answer by the time the scheduler has run,
    // and here there must be none yet.
    Ref<KvxActivationLRO> x(new KvxActivationLRO(call.GetPtr(), KvxLRO::ShortRunning,
                                                 "SetTaskDescription", "",
                                                 KvxLRO::kNoTask, ""));
    ASSERT_TRUE(x->Start());
    scheduler.RunAll();
    // The operation is over and successful although the caller still waits: its end and the answer
    // are separate things.
    EXPECT_EQ(x->GetLroState(), KvxLRO::Success);
    EXPECT_EQ(response->results + response->errors, 0);
    ASSERT_TRUE(task->deferred);
    // The late answer takes the normal way, through the responder set on the activation to the
    // recorder. Null is the result of a method that returns nothing.
    task->deferred->GetResponse()->SetResult(nullptr);
    EXPECT_EQ(response->results, 1);
}

TEST_F(KvxActivationLroTest, CallTracingHidesPasswords) {
    KvxTest::SetConfig("trace/ostik/verbosity", "verbose");
    KvxTest::SetConfig("trace/ostik/logLevel", "info");
    // The two settings above take effect only with this call.
    KvxOstik::InitDebuggingInfo();
    const Ostik::ManagedMethod* login =
        Method(Zund::SessionManager::_GetStaticType(), "Login");
    std::vector<Ref<Ostik::Any>> arguments = {
        Ref<Ostik::Any>(Ostik::Primitive<std::string>::Create("root")),
        Ref<Ostik::Any>(Ostik::Primitive<std::string>::Create("hunter2")), nullptr};
    Ref<Ostik::MoRef> target =
        Ostik::MoRef::Create(static_cast<const Ostik::ManagedObjectType*>(
                                 Zund::SessionManager::_GetStaticType()),
                             "SessionManager");
    // Has neither session nor response: this call is only logged and formatted, not run.
    Ref<Ostik::Activation> call(new Ostik::Activation(
        target.GetPtr(), login, arguments, nullptr, nullptr, nullptr, nullptr));
    {
        KvxTest::LogCapture log;
        KvxOstik::LogInvocation(call.GetPtr());
        EXPECT_TRUE(log.Contains("[KvxOstik] Invoking; ")) << log.Get();
        // The user name stays visible, which shows that the password alone is held back and not
        // the whole argument list.
        EXPECT_TRUE(log.Contains("root"));
        EXPECT_TRUE(log.Contains("Arg password:\n--> (not shown)")) << log.Get();
        EXPECT_FALSE(log.Contains("hunter2"));
    }
    // The operation's own dump of the arguments is a second way a password could reach a log, so
    // it is checked apart from the call trace.
    std::string dump = KvxLRO::FormatArguments(login, arguments);
    EXPECT_NE(dump.find("(not shown)"), std::string::npos);
    EXPECT_EQ(dump.find("hunter2"), std::string::npos);
    arguments.push_back(Ref<Ostik::Any>(Ostik::Primitive<std::string>::Create("extra")));
    dump = KvxLRO::FormatArguments(login, arguments);
    EXPECT_NE(dump.find("\nExpected 3 args. Got 4"), std::string::npos);
    EXPECT_NE(dump.find("\nArg ???:\n(not shown)"), std::string::npos);
    // TearDown does not reset settings, so later tests would otherwise go on tracing. The checks
    // above are all EXPECTs, which lets a failed one still get here.
    KvxTest::SetConfig("trace/ostik/verbosity", "");
    KvxTest::SetConfig("trace/ostik/logLevel", "");
    KvxOstik::InitDebuggingInfo();
}

TEST_F(KvxActivationLroTest, VerbosityPerManagedObjectType) {
    // Not registered, and it need not be: the verbosity depends on the type of the target, not on
    // the object.
    Ref<Ostik::MoRef> task = Ostik::MoRef::Create(
        static_cast<const Ostik::ManagedObjectType*>(taskType), "task-traced");
    Ref<Ostik::MoRef> session =
        Ostik::MoRef::Create(static_cast<const Ostik::ManagedObjectType*>(
                                 Zund::SessionManager::_GetStaticType()),
                             "SessionManager");
    Ref<Ostik::Activation> onTask(
        new Ostik::Activation(task.GetPtr(), Method(taskType, "CancelTask"), {}, nullptr,
                              nullptr, nullptr, nullptr));
    Ref<Ostik::Activation> onSession(new Ostik::Activation(
        session.GetPtr(), Method(Zund::SessionManager::_GetStaticType(), "Logout"), {},
        nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(KvxOstik::IsVerboseFor(onTask.GetPtr()));  // the default: none
    KvxTest::SetConfig("trace/ostik/verbosity", "trivia");
    // A setting for one type beats the general one, even to make it quieter: tasks stay silent
    // under a general "trivia".
    KvxTest::SetConfig("trace/ostik/verbosity[zund.Task]", "none");
    KvxTest::SetConfig("trace/ostik/verbosity[zund.NoSuchType]", "trivia");
    {
        KvxTest::LogCapture log;
        KvxOstik::InitDebuggingInfo();
        // A type name that can't be resolved is reported and passed over; the checks below show
        // that the other settings still took effect.
        EXPECT_TRUE(log.Contains("unknown/invalid managed-object type: zund.NoSuchType"))
            << log.Get();
    }
    EXPECT_FALSE(KvxOstik::IsVerboseFor(onTask.GetPtr()));
    // SessionManager has no setting of its own, so the general "trivia" applies to it.
    EXPECT_TRUE(KvxOstik::IsVerboseFor(onSession.GetPtr()));
    // The per-type settings are separate keys and have to be cleared one by one; clearing the
    // general one would leave them in place for later tests.
    KvxTest::SetConfig("trace/ostik/verbosity[zund.Task]", "");
    KvxTest::SetConfig("trace/ostik/verbosity[zund.NoSuchType]", "");
    KvxTest::SetConfig("trace/ostik/verbosity", "");
    KvxOstik::InitDebuggingInfo();
}

}  // namespace
