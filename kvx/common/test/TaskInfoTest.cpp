/*
 * Follows information on remote tasks from a publisher through one channel per task to the
 * listeners, and on to long-running operations that turn it into progress, an outcome or a fault.
 * A test publisher stores the information and wakes the waiters, and a fake host counts cancel
 * requests and answers polls. Deliveries and time-outs run on a scheduler that the tests step by
 * hand, so an update is followed by RunAll before its effect is checked. Listener time-outs are
 * given in milliseconds, the scheduler's steps in microseconds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bindings/kvxapi/kvxapi.h"
#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroListState.h"
#include "kvx/common/KvxTaskInfo.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Locker.h"

namespace {

using Quillet::Ref;
using State = Zund::TaskInfo_::State;

// A publisher without a remote side: the feed starts at once, and Update plays the part of
// incoming task information. With canStart off, each start is refused.
class TestPublisher final : public TaskInfoPublisher {
  public:
    TestPublisher() : TaskInfoPublisher("test") {}
    bool canStart = true;
    void Update(Ostik::MoRef* task, State state, int progress = -1,
                bool cancelable = false) {
        Ref<Zund::TaskInfo> info(new Zund::TaskInfo);
        info->key = task->GetId();
        info->task = task;
        info->state = state;
        info->cancelable = cancelable;
        // The default of -1 leaves the progress unset, which differs from a progress of 0.
        if (progress >= 0) info->progress = progress;
        // With true the channel is created if the task has none yet; with false, as used further
        // down, the result may be null.
        Ref<TaskInfoChannel> channel = GetChannelForUpdate(task, true);
        // The information is stored before the waiters are woken, because they take what the
        // channel holds at that moment.
        channel->SetTaskInfo(info.GetPtr());
        channel->NotifyWaiters();
    }

  protected:
    bool StartFeed(std::function<void()> ready) override {
        if (!canStart) return false;
        // Reports ready before StartFeed returns, so the feed counts as started and no listener
        // has to wait for it.
        ready();
        return true;
    }
    void StopFeed() override { ResetChannels(nullptr); }
};

Ref<Ostik::MoRef> RemoteTask(const std::string& id) {
    return Ostik::MoRef::Create(
        static_cast<const Ostik::ManagedObjectType*>(Zund::Task::_GetStaticType()), id);
}

// Answers the task stubs' calls: cancel requests are counted, "info" reads
// return the polled information.
class FakeHost final : public Ostik::StubAdapter, public Quillet::ObjectImpl {
  public:
    void InvokeMethod(Ostik::MoRef*, const Ostik::Version*,
                      const Ostik::ManagedMethod& method, std::vector<Ref<Ostik::Any>>&,
                      Ref<Ostik::Any>& result) override {
        calls.push_back(method.GetName());
        if (method.GetWireName() == "CancelTask") ++cancels;
        // A method that belongs to a property is a read and gets the polled information, which is
        // null until a test sets it. For other calls the result is left as it was.
        if (method.GetProperty()) result = polled;
    }
    std::string GetEndpointText() const override { return "fake"; }
    std::string GetPath() const override { return "/sdk"; }
    std::string GetServerGuid() const override { return ""; }
    std::vector<std::string> calls;
    int cancels = 0;
    Ref<Zund::TaskInfo> polled;
};

struct Waiter {
    // The slot is shared with the channel and can be handed to several Listen calls in turn. That
    // is how a test sees whether the object in it was updated or replaced.
    TaskInfoChannel::InfoSlot out = std::make_shared<Ref<Zund::TaskInfo>>();
    int done = 0;
    Ref<Ostik::MethodFault> fault;
    TaskInfoChannel::Done OnDone() {
        // Both callbacks keep a pointer to this object, so a Waiter must outlive the waits it is
        // used for.
        return [this] { ++done; };
    }
    TaskInfoChannel::FaultCallback OnFault() {
        return [this](Ostik::MethodFault* f) { fault = f; };
    }
};

class KvxTaskInfoTest : public ::testing::Test {
  protected:
    KvxTest::LroFixture fixture;
    // Refers into the member above, which must therefore be declared first.
    KvxTest::SteppableScheduler& scheduler = fixture.scheduler;
    Ref<TestPublisher> publisher{new TestPublisher};
    Ref<Ostik::MoRef> task = RemoteTask("remote-1");
};

TEST_F(KvxTaskInfoTest, ChannelCatchUpTimeOutAndDisconnect) {
    auto listener =
        std::make_shared<TaskInfoListener>(publisher.GetPtr(), "host-1", nullptr);
    // Three updates with progress 0, 10 and 20, all before anyone listens. The channel is then at
    // version 3 and the latest progress is 20.
    for (int i = 0; i < 3; ++i) publisher->Update(task.GetPtr(), State::running, 10 * i);
    scheduler.RunAll();
    Ref<TaskInfoChannel> channel;
    Waiter first;
    listener->Listen(task.GetPtr(), 10'000, false, &channel, first.out, first.OnDone(),
                     first.OnFault());
    // Behind: answered at once with a copy of the latest information.
    scheduler.RunAll();
    ASSERT_EQ(first.done, 1);
    ASSERT_TRUE(*first.out);
    EXPECT_EQ((*first.out)->progress.GetValue(), 20);
    EXPECT_EQ(channel->GetVersion(), 3);

    Waiter second;
    // The listener has now seen version 3, so this call has to wait. Its 10,000 ms are 10,000,000
    // microseconds: nothing happens after 9,999,000, and the fault arrives with the last 1,000.
    listener->Listen(task.GetPtr(), 10'000, false, &channel, second.out, second.OnDone(),
                     second.OnFault());
    scheduler.Advance(9'999'000);
    EXPECT_FALSE(second.fault);
    scheduler.Advance(1'000);
    ASSERT_TRUE(second.fault);
    EXPECT_TRUE(dynamic_cast<Zund::Fault::Timedout*>(second.fault.GetPtr()));
    // A time-out fills the slot with the latest information but reports through the fault callback
    // only, so done stays 0.
    ASSERT_TRUE(*second.out);
    EXPECT_EQ(second.done, 0);

    Waiter third;  // no time-out: waits until the channel goes
    listener->Listen(task.GetPtr(), 0, false, &channel, third.out, third.OnDone(),
                     third.OnFault());
    scheduler.Advance(3'600'000'000);
    EXPECT_FALSE(third.fault);
    // A time-out of 0 means none, and an hour passes without effect. Only removing the channel
    // ends the wait, with a system error.
    publisher->RemoveChannel(task.GetPtr());
    scheduler.RunAll();
    ASSERT_TRUE(third.fault);
    auto* error = dynamic_cast<Ostik::Fault::SystemError*>(third.fault.GetPtr());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason, "System Error");
}

TEST_F(KvxTaskInfoTest, UpdatesInPlaceUntilTheTaskEnds) {
    auto listener =
        std::make_shared<TaskInfoListener>(publisher.GetPtr(), "host-1", nullptr);
    publisher->Update(task.GetPtr(), State::running, 10);
    Ref<TaskInfoChannel> channel;
    Waiter w;
    // The third argument asks for updates in place. The listener is behind the first update, so
    // this call is answered with the information already there.
    listener->Listen(task.GetPtr(), 0, true, &channel, w.out, w.OnDone(), w.OnFault());
    scheduler.RunAll();
    Zund::TaskInfo* held = w.out->GetPtr();
    ASSERT_TRUE(held);
    listener->Listen(task.GetPtr(), 0, true, &channel, w.out, w.OnDone(), w.OnFault());
    publisher->Update(task.GetPtr(), State::running, 70);
    scheduler.RunAll();
    // Still the same object: the new progress of 70 was written into it, so a pointer held from
    // the first answer sees the change.
    EXPECT_EQ(w.out->GetPtr(), held);
    EXPECT_EQ(held->progress.GetValue(), 70);
    listener->Listen(task.GetPtr(), 0, true, &channel, w.out, w.OnDone(), w.OnFault());
    publisher->Update(task.GetPtr(), State::success);
    scheduler.RunAll();
    EXPECT_EQ(w.done, 3);
    // The final information is put in the slot as another object and does not overwrite the one
    // that was handed out while the task ran.
    EXPECT_NE(w.out->GetPtr(), held);
    EXPECT_EQ((*w.out)->state, State::success);
    EXPECT_GT(channel->GetCompletedUs(), 0);
}

TEST_F(KvxTaskInfoTest, AFeedThatCannotStartRefusesEveryListener) {
    publisher->canStart = false;
    // The second would wait for a start that never completes.
    EXPECT_EQ(publisher->IncListeners(), -1);
    EXPECT_EQ(publisher->IncListeners(), -1);
    auto listener =
        std::make_shared<TaskInfoListener>(publisher.GetPtr(), "host-1", nullptr);
    Waiter w;
    listener->Listen(task.GetPtr(), 0, false, nullptr, w.out, w.OnDone(), w.OnFault());
    // No RunAll is needed before this check: the fault is delivered within the Listen call itself.
    // Listen also accepts a null pointer for the channel.
    ASSERT_TRUE(w.fault);
    EXPECT_TRUE(dynamic_cast<Ostik::Fault::HostCommunication*>(w.fault.GetPtr()));
}

TEST_F(KvxTaskInfoTest, TheRecentTaskFilterFollowsTheTaskManagersTasks) {
    Ref<Ostik::MoRef> manager = Ostik::MoRef::Create(
        static_cast<const Ostik::ManagedObjectType*>(Zund::TaskManager::_GetStaticType()),
        "TaskManager");
    auto filter = TaskInfoPublisher::MakeRecentTaskFilter(manager.GetPtr());
    // The filter has one starting object, the task manager. From there the traversal follows
    // recentTask to the tasks, and of each task only info is requested.
    ASSERT_EQ(filter->objectSet->elements.size(), 1u);
    auto* object = static_cast<Ostik::Core::PropertyCollector_::ObjectSpec*>(
        filter->objectSet->elements[0].GetPtr());
    EXPECT_EQ(object->obj.GetPtr(), manager.GetPtr());
    EXPECT_EQ(object->skip, 0);
    ASSERT_EQ(object->selectSet->elements.size(), 1u);
    auto* traversal = dynamic_cast<Ostik::Core::PropertyCollector_::TraversalSpec*>(
        object->selectSet->elements[0].GetPtr());
    ASSERT_TRUE(traversal);
    EXPECT_EQ(traversal->name.GetValue(), "traverseTasks");
    EXPECT_EQ(std::string(traversal->path), "recentTask");
    EXPECT_EQ(std::string(traversal->type), "zund.TaskManager");
    auto* property = static_cast<Ostik::Core::PropertyCollector_::PropertySpec*>(
        filter->propSet->elements[0].GetPtr());
    EXPECT_EQ(std::string(property->type), "zund.Task");
    EXPECT_EQ(property->pathSet->elements, std::vector<Ostik::PropertyPath>{"info"});
}

// An operation whose work is given by the test as a callable, with the operation passed in so that
// the callable can start tracking on it.
class TrackingLro final : public KvxLRO {
  public:
    using Body = std::function<void(TrackingLro&)>;
    explicit TrackingLro(Body body)
        : KvxLRO(ShortRunning, {"session", "s"}, "tracker", "", false, kNoTask, ""),
          _body(std::move(body)) {}
    void Run() override { _body(*this); }

  private:
    Body _body;
};

class KvxTrackingTest : public KvxTaskInfoTest {
  protected:
    Ref<FakeHost> host{new FakeHost};
    std::shared_ptr<TaskInfoListener> listener =
        std::make_shared<TaskInfoListener>(publisher.GetPtr(), "host-1", host.GetPtr());
    int successes = 0;
    Ref<Ostik::MethodFault> failure;

    Ref<TrackingLro> Track(int timeoutMs, KvxLRO::FallbackPolling polling,
                           int intervalMs) {
        Ref<TrackingLro> x(new TrackingLro([=, this](TrackingLro& self) {
            self.SetCancelable(true);
            // The 20 is the base of the progress and the 30 passed to RequestTracking is the span
            // given to the remote task. Remote progress thus moves the operation from 20 to 50.
            self.SetPhasePercentDone(20);
            self.RequestTracking(
                listener, task.GetPtr(),
                [this](Zund::TaskInfo*) {
                    ++successes;
                    return true;
                },
                [this](Ostik::MethodFault* f) {
                    // The fault is kept for the test. Returning true counts as having dealt with
                    // it, so the operation can still end in success.
                    failure = f;
                    return true;
                },
                30, timeoutMs, nullptr, polling, intervalMs);
        }));
        EXPECT_TRUE(x->Start());
        // Runs the body up to the point where it waits for the remote task, so callers can publish
        // updates right away.
        scheduler.RunAll();
        return x;
    }
};

TEST_F(KvxTrackingTest, ProgressFollowsAndACancelIsForwardedOnce) {
    KvxTest::LogCapture log;
    Ref<TrackingLro> x = Track(600'000, KvxLRO::FallbackPolling::None, 0);
    // The body's step ended without completing; the operation waits.
    EXPECT_EQ(x->GetQueueState(), KvxLRO::Waiting);
    publisher->Update(task.GetPtr(), State::running, 50, true);
    scheduler.RunAll();
    EXPECT_EQ(x->GetProgress(), 35);  // 30 * 50 / 100 + 20
    EXPECT_EQ(host->cancels, 0);
    // The cancel request is made once, and three updates of a cancelable task follow. The host
    // must get one request and not one per update.
    x->Cancel();
    for (int i = 0; i < 3; ++i) {
        publisher->Update(task.GetPtr(), State::running, 60, true);
        scheduler.RunAll();
    }
    EXPECT_EQ(host->cancels, 1) << testing::PrintToString(host->calls);
    publisher->Update(task.GetPtr(), State::success);
    scheduler.RunAll();
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(x->GetLroState(), KvxLRO::Success);
    EXPECT_EQ(x->GetProgress(), 50);  // span + base before the callable
    auto& queue = KvxLroList::Detail::GetState().queues[KvxLRO::ShortRunning];
    // The finished operation must leave its queue: no context remains and the count is back at
    // zero.
    EXPECT_TRUE(queue.contexts.empty());
    EXPECT_EQ(queue.queued.load(), 0);
}

TEST_F(KvxTrackingTest, ARemoteErrorIsTheErrorCallablesFault) {
    Ref<TrackingLro> x = Track(600'000, KvxLRO::FallbackPolling::None, 0);
    // Update sets no fault in the information, so the tracking has to supply one of its own, with
    // the reason checked below.
    publisher->Update(task.GetPtr(), State::error);
    scheduler.RunAll();
    ASSERT_TRUE(failure);
    auto* error = dynamic_cast<Ostik::Fault::SystemError*>(failure.GetPtr());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason, "TaskInfo indicates error but no exception is specified");
    // The error callable returned true, so the remote error does not become the operation's own.
    EXPECT_EQ(x->GetLroState(), KvxLRO::Success);
}

TEST_F(KvxTrackingTest, WithoutPollingTheFirstTimeOutEndsTheTracking) {
    Ref<TrackingLro> x = Track(600'000, KvxLRO::FallbackPolling::None, 0);
    // 600,000 ms pass in one step. Without polling the host is not asked before the tracking gives
    // up, so its list of calls stays empty.
    scheduler.Advance(600'000'000);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(dynamic_cast<Zund::Fault::Timedout*>(failure.GetPtr()));
    EXPECT_TRUE(host->calls.empty());
}

// A "task.timeout" beyond what 32 bits of milliseconds hold (about 24.8
// days) still ends the tracking when it has passed.
TEST_F(KvxTrackingTest, ATimeoutOfMoreThan24DaysStillEnds) {
    // The setting is in seconds: 2,200,000 s are 2,200,000,000 ms, more than the 2,147,483,647
    // that a signed 32-bit number holds.
    KvxTest::SetConfig("task/timeout", "2200000");  // 25.5 days
    KvxLRO::ReadSettings();
    // The -2 makes the configured time-out apply in place of one given by the caller.
    Ref<TrackingLro> x = Track(-2, KvxLRO::FallbackPolling::None, 0);
    // The running operation has already taken its time-out, so the setting can be put back at once
    // and does not reach other tests.
    KvxTest::SetConfig("task/timeout", "");
    KvxLRO::ReadSettings();
    // One second before the limit, at 2,199,999 s, the tracking must still be waiting. The next
    // step completes the 2,200,000 s.
    scheduler.Advance(2'199'999'000'000);
    EXPECT_FALSE(failure);
    scheduler.Advance(1'000'000);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(dynamic_cast<Zund::Fault::Timedout*>(failure.GetPtr()));
}

TEST_F(KvxTrackingTest, PollingWithoutChangeUsesUpTheTimeout) {
    Ref<TrackingLro> x = Track(600'000, KvxLRO::FallbackPolling::DetectChange, 300'000);
    publisher->Update(task.GetPtr(), State::running, 10, false);
    scheduler.RunAll();
    Ref<TaskInfoChannel> channel = publisher->GetChannelForUpdate(task.GetPtr(), false);
    // The host answers what the channel holds: no change.
    host->polled = new Zund::TaskInfo;
    host->polled->key = task->GetId();
    host->polled->task = task;
    host->polled->state = State::running;
    host->polled->progress = 10;
    // Polls fall due at 300 s and 600 s. The first finds no change and leaves 300 s of the 600;
    // the second finds none either and the time is used up.
    scheduler.Advance(300'000'000);
    EXPECT_FALSE(failure);
    EXPECT_EQ(host->calls.size(), 1u);
    scheduler.Advance(300'000'000);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(dynamic_cast<Zund::Fault::Timedout*>(failure.GetPtr()));
    EXPECT_EQ(host->calls.size(), 2u);
}

TEST_F(KvxTrackingTest, APolledChangeRestoresTheFullTimeout) {
    KvxTest::LogCapture log;
    Ref<TrackingLro> x = Track(600'000, KvxLRO::FallbackPolling::DetectChange, 300'000);
    publisher->Update(task.GetPtr(), State::running, 10, false);
    scheduler.RunAll();
    auto poll = [&](int progress) {
        host->polled = new Zund::TaskInfo;
        host->polled->key = task->GetId();
        host->polled->task = task;
        host->polled->state = State::running;
        host->polled->progress = progress;
    };
    // The poll at 300 s brings 40 where the channel holds 10, which is a change, so the full 600 s
    // start again. The polls at 600 s and 900 s bring 10 and use them up.
    poll(40);
    scheduler.Advance(300'000'000);  // a change: the full time-out again
    poll(10);                        // what the channel holds
    // The comparison is with the channel's 10 and not with the 40 polled before. Otherwise this
    // would be another change and the tracking would not end at 900 s.
    scheduler.Advance(300'000'000);  // no change, time left
    EXPECT_FALSE(failure);
    scheduler.Advance(300'000'000);
    ASSERT_TRUE(failure);
    EXPECT_EQ(host->calls.size(), 3u);
}

// Tasks of two hosts tracked in the background: each outcome under its host
// and task, the error callable for the failure, and the waiters woken once
// the last one is in.
TEST_F(KvxTrackingTest, TrackingInTheBackgroundCollectsOutcomesByHostAndTask) {
    Ref<TestPublisher> otherPublisher(new TestPublisher);
    auto otherListener =
        std::make_shared<TaskInfoListener>(otherPublisher.GetPtr(), "host-2", nullptr);
    auto hostType =
        static_cast<const Ostik::ManagedObjectType*>(Zund::HostSystem::_GetStaticType());
    Ref<Ostik::MoRef> host1 = Ostik::MoRef::Create(hostType, "host-1");
    Ref<Ostik::MoRef> host2 = Ostik::MoRef::Create(hostType, "host-2");
    Ref<Ostik::MoRef> other = RemoteTask("remote-2");
    Ref<Quillet::System::WaitableObjectImpl> waitable(
        new Quillet::System::WaitableObjectImpl);
    // The count is set to 2 before either tracking starts, so an early first outcome cannot bring
    // it to zero while the second is still to come.
    auto pending = std::make_shared<int32_t>(2);
    auto results = std::make_shared<KvxLRO::TaskInfoMap>();
    auto faults = std::make_shared<KvxLRO::TaskFaultMap>();
    std::vector<std::string> errors;
    Ref<TrackingLro> x(new TrackingLro([&](TrackingLro& self) {
        auto onError = [&](Ostik::MethodFault* fault) {
            errors.push_back(fault->GetType()->GetName());
            return true;
        };
        // Both calls share the counter, the waitable and the two maps; only the host, the listener
        // and the task differ.
        self.TrackInBackgroundEx(host1.GetPtr(), listener, task.GetPtr(), onError,
                                 nullptr, 0, pending, waitable.GetPtr(), results, faults,
                                 600'000, KvxLRO::FallbackPolling::None, 0);
        self.TrackInBackgroundEx(host2.GetPtr(), otherListener, other.GetPtr(), onError,
                                 nullptr, 0, pending, waitable.GetPtr(), results, faults,
                                 600'000, KvxLRO::FallbackPolling::None, 0);
    }));
    ASSERT_TRUE(x->Start());
    scheduler.RunAll();
    publisher->Update(task.GetPtr(), State::success);
    scheduler.RunAll();
    EXPECT_EQ(*pending, 1);
    otherPublisher->Update(other.GetPtr(), State::error);
    scheduler.RunAll();
    // The counter and the maps are read under the lock of the same waitable that was handed to
    // both trackings.
    Quillet::System::Locker lock(*waitable);
    EXPECT_EQ(*pending, 0);
    ASSERT_EQ(results->size(), 1u);
    auto& first = (*results)[host1];
    ASSERT_EQ(first.count(task), 1u);
    EXPECT_EQ(first[task]->state, State::success);
    // A failure goes into the fault map only. The result map therefore holds one host, and the
    // error callable was called once.
    ASSERT_EQ(faults->size(), 1u);
    EXPECT_TRUE(
        dynamic_cast<Ostik::Fault::SystemError*>((*faults)[host2][other].GetPtr()));
    EXPECT_EQ(errors, std::vector<std::string>{"pravl.fault.SystemError"});
}

// TrackAndWait blocks its step, so the operation's thread runs apart from
// the test's, which publishes the updates and serves the deliveries.
TEST_F(KvxTrackingTest, TrackAndWaitKeepsTheNewestSyncGenerationOfAHost) {
    // One row per remote task, run in order. returned and kept start at -1, so a value that was
    // not written can be told from a real 0.
    struct Step {
        const char* task;
        int32_t syncGenNo;  // -1: plain task information
        int32_t returned = -1;
        int32_t kept = -1;
    } steps[] = {{"remote-a", 5}, {"remote-b", 9}, {"remote-c", -1}};
    const std::string key = "SyncGenNo-host-1";
    Ref<TrackingLro> x(new TrackingLro([&](TrackingLro& self) {
        // The host's number starts at 7, so that the 5 of the first task is older and the 9 of the
        // second is newer.
        self.GetExecutionContext()->Add(key, new KvxLRO::SyncGenNoExecutionElement(7));
        for (Step& step : steps) {
            Ref<Ostik::Any> result;
            self.TrackAndWait(listener, RemoteTask(step.task).GetPtr(), 600'000, result,
                              &step.returned, 0, nullptr, KvxLRO::FallbackPolling::None,
                              0);
            auto* element = dynamic_cast<KvxLRO::SyncGenNoExecutionElement*>(
                self.GetExecutionContext()->Find(key));
            // Read after each wait and not just at the end, to see which task changed the kept
            // number.
            step.kept = element ? element->syncGenNo : -1;
        }
    }));
    ASSERT_TRUE(x->Start());
    // Runs the operation, whose body blocks in each wait. The waits end only because this test's
    // thread goes on publishing below.
    std::thread lroThread([&] { scheduler.RunAll(); });
    for (Step& step : steps) {
        Ref<Ostik::MoRef> remote = RemoteTask(step.task);
        Ref<TaskInfoChannel> channel;
        // Waits up to about ten seconds for the operation to listen. The lookup passes false so
        // that the test does not create the channel itself, and a channel without a waiter does
        // not count.
        for (int i = 0; i < 10000 && !channel; ++i) {
            channel = publisher->GetChannelForUpdate(remote.GetPtr(), false);
            if (channel && channel->GetWaiterCount() == 0) channel = nullptr;
            if (!channel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!channel) {
            ADD_FAILURE() << "no listener for " << step.task;
            // Time the wait out so that the operation's thread ends.
            scheduler.Advance(700'000'000);
            break;
        }
        // Only the Kvxapi kind carries a syncGenNo. The information is built here because the
        // publisher's Update makes only the plain kind.
        Ref<Zund::TaskInfo> info(step.syncGenNo >= 0 ? new Kvxapi::TaskInfo
                                                     : new Zund::TaskInfo);
        if (step.syncGenNo >= 0)
            static_cast<Kvxapi::TaskInfo*>(info.GetPtr())->syncGenNo = step.syncGenNo;
        info->state = State::success;
        channel->SetTaskInfo(info.GetPtr());
        channel->NotifyWaiters();
        // Delivers the wake-up from this thread, since the operation's thread is blocked inside
        // its step.
        scheduler.RunAll();
    }
    // The rows are written by the operation's thread, so they are checked only after it has ended.
    lroThread.join();
    EXPECT_EQ(x->GetLroState(), KvxLRO::Success);
    // The caller gets the number of the task itself, here 5, while the context keeps the larger of
    // old and new: 7 stays, then 9 replaces it. Plain information returns 0 and leaves the 9
    // alone.
    EXPECT_EQ(steps[0].returned, 5);
    EXPECT_EQ(steps[0].kept, 7);
    EXPECT_EQ(steps[1].returned, 9);
    EXPECT_EQ(steps[1].kept, 9);
    EXPECT_EQ(steps[2].returned, 0);
    EXPECT_EQ(steps[2].kept, 9);
}

}  // namespace
