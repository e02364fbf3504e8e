// The per-type listener lists: registration, their log lines, delivery on
// the publisher's thread, and the lists of several agents in one process.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/events/Notifications.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace {

using Brix::Notifications::Notification;
using Brix::Notifications::NotificationHandler;

// One change type per test, so the process-wide lists do not meet.
template <int N>
struct Change : public Quillet::ObjectImpl {
    int value = 0;
};

// Writes "name:value" for a notification's first change into a vector that the test's listeners
// share, so one comparison checks both who was reached and in which order. The two counters show
// whether an add or remove really took place.
template <int N>
class Listener : public NotificationHandler<Change<N>>, public Quillet::ObjectImpl {
  public:
    explicit Listener(std::vector<std::string>* seen, std::string name)
        : _seen(seen), _name(std::move(name)) {}
    void Handle(const Notification<Change<N>>* notification) override {
        _seen->push_back(_name + ":" +
                         std::to_string(notification->changes.front()->value));
        // Runs after the entry is written, so a hook that throws or removes the listener still
        // leaves its record in seen.
        if (onHandle) onHandle();
    }
    void OnListenerAdded() override { ++added; }
    void OnListenerRemoved() override { ++removed; }
    std::function<void()> onHandle;
    int added = 0;
    int removed = 0;

  private:
    std::vector<std::string>* _seen;
    std::string _name;
};

// Sends one change through the process bus. Delivery happens on this thread before NotifyListeners
// returns, so a test may check its listeners' records right after the call.
template <int N>
void Publish(int value) {
    Quillet::Ref<Change<N>> change(new Change<N>);
    change->value = value;
    Quillet::Ref<Notification<Change<N>>> notification(
        new Notification<Change<N>>(change.GetPtr()));
    notification->NotifyListeners();
}

// Raises the default logger to Verbose for one test, so that the level holds back no line the log
// checks look for, and puts the former level back so later tests are not affected.
class VerboseRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        _level = Quillet::Service::GetDefaultLogger()->GetLevel();
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Verbose);
    }
    void TearDown() override { Quillet::Service::GetDefaultLogger()->SetLevel(_level); }

  private:
    int32_t _level = 0;
};

TEST_F(VerboseRoot, AddAndRemoveOnceEach) {
    std::vector<std::string> seen;
    Quillet::Ref<Listener<1>> listener(new Listener<1>(&seen, "l"));
    KvxTest::LogCapture log;
    EXPECT_TRUE(Notification<Change<1>>::AddListener(listener.GetPtr()));
    // The second add finds the listener in the list and returns before the hook and the log line,
    // so added stays 1 and one line is captured.
    EXPECT_FALSE(Notification<Change<1>>::AddListener(listener.GetPtr()));
    EXPECT_EQ(listener->added, 1);
    EXPECT_EQ(log.Count("Adding listener of type (anonymous namespace)::Change<1>: "
                        "(anonymous namespace)::Listener<1> (listeners = 1)"),
              1u);
    EXPECT_EQ(log.Count("Adding listener"), 1u);
    Publish<1>(7);
    EXPECT_EQ(seen, std::vector<std::string>{"l:7"});

    // The logged count is taken after the erase, so removing the sole listener gives 0; the second
    // removal finds nothing and calls no hook.
    EXPECT_TRUE(Notification<Change<1>>::RemoveListener(listener.GetPtr()));
    EXPECT_FALSE(Notification<Change<1>>::RemoveListener(listener.GetPtr()));
    EXPECT_EQ(listener->removed, 1);
    EXPECT_TRUE(
        log.Contains("Removing listener of type (anonymous namespace)::Change<1>: "
                     "(anonymous namespace)::Listener<1> (listeners = 0)"));
    Publish<1>(8);  // nobody listens
    EXPECT_EQ(seen.size(), 1u);
}

// The remaining listeners still receive a notification that one of them
// failed on; the failure is logged and never reaches the publisher.
TEST_F(VerboseRoot, AThrowingListenerDoesNotStopTheOthers) {
    std::vector<std::string> seen;
    Quillet::Ref<Listener<2>> first(new Listener<2>(&seen, "1")),
        second(new Listener<2>(&seen, "2")), third(new Listener<2>(&seen, "3"));
    bool fail = true;
    second->onHandle = [&fail] {
        if (fail) throw Quillet::InvalidArgumentException("listener broke");
    };
    for (auto* l : {first.GetPtr(), second.GetPtr(), third.GetPtr()})
        Notification<Change<2>>::AddListener(l);
    KvxTest::LogCapture log;
    EXPECT_NO_THROW(Publish<2>(1));
    EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "2:1", "3:1"}));
    EXPECT_TRUE(
        log.Contains("Listener (anonymous namespace)::Listener<2> threw exception: "));
    EXPECT_TRUE(log.Contains("listener broke"));
    fail = false;
    Publish<2>(2);
    EXPECT_EQ(seen.size(), 6u);
    // A standard-library failure of a listener does not end the publisher's
    // thread either.
    second->onHandle = [&fail] {
        // The condition is inverted here: fail was set to false above, so this hook throws on the
        // next publish.
        if (!fail) throw std::out_of_range("listener index");
    };
    EXPECT_NO_THROW(Publish<2>(3));
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_TRUE(log.Contains("listener index"));
    // The process bus holds counted references and is never freed, so a listener left on it would
    // outlive the local vector it points to.
    for (auto* l : {first.GetPtr(), second.GetPtr(), third.GetPtr()})
        Notification<Change<2>>::RemoveListener(l);
}

TEST_F(VerboseRoot, AListenerRemovingItselfGetsTheCurrentNotificationOnly) {
    std::vector<std::string> seen;
    Quillet::Ref<Listener<3>> self(new Listener<3>(&seen, "self")),
        after(new Listener<3>(&seen, "after"));
    // Removing from inside Handle takes the list's lock, which Publish has already released, and
    // changes the list but not the copy being delivered.
    self->onHandle = [&] { Notification<Change<3>>::RemoveListener(self.GetPtr()); };
    Notification<Change<3>>::AddListener(self.GetPtr());
    Notification<Change<3>>::AddListener(after.GetPtr());
    Publish<3>(1);
    Publish<3>(2);
    // The first publish copied both listeners, so "after" still gets 1; the second copies a list
    // that holds "after" alone.
    EXPECT_EQ(seen, (std::vector<std::string>{"self:1", "after:1", "after:2"}));
    Notification<Change<3>>::RemoveListener(after.GetPtr());
}

// A listener that does its work on its own queue.
template <int N>
class Queued : public Brix::Notifications::QueueingListener<Change<N>>,
               public Quillet::ObjectImpl {
  public:
    explicit Queued(Brix::WorkQueue* queue)
        : Brix::Notifications::QueueingListener<Change<N>>(queue) {}
    // Runs on the work queue and fills seen without a lock, so the tests read it only before the
    // queue starts or once WaitIdle has returned.
    void HandleChanges(const std::vector<Quillet::Ref<Change<N>>>& changes) override {
        for (const auto& change : changes) seen.push_back(change->value);
    }
    std::vector<int> seen;
};

TEST_F(VerboseRoot,
       AQueueingListenerWorksOnItsQueueAndDropsWhatWasQueuedBeforeItsRemoval) {
    // Not started yet, so both notifications wait in the queue until after the removal.
    Quillet::Ref<Brix::WorkQueue> queue(new Brix::WorkQueue("QueuedListenerTest", 1));
    Quillet::Ref<Queued<4>> listener(new Queued<4>(queue.GetPtr()));
    ASSERT_TRUE(Notification<Change<4>>::AddListener(listener.GetPtr()));
    Publish<4>(1);
    Publish<4>(2);
    EXPECT_TRUE(listener->seen.empty());  // the queue has not run yet
    // The add made the incarnation 1, which both items carry; this removal makes it 2, so each
    // item finds 1 != 2 when it runs and is dropped.
    ASSERT_TRUE(Notification<Change<4>>::RemoveListener(listener.GetPtr()));
    KvxTest::LogCapture log;
    queue->Start(true);
    ASSERT_TRUE(queue->WaitIdle(5000));
    EXPECT_TRUE(listener->seen.empty());
    EXPECT_EQ(
        log.Count(
            "{change_t=(anonymous namespace)::Change<4>} Received stale notification. "
            "Its incarnation is 1, current incarnation is 2"),
        2u);

    // Adding again moves the incarnation to 3; the two new items are queued with 3 and still match
    // when they run, so they are processed.
    ASSERT_TRUE(Notification<Change<4>>::AddListener(listener.GetPtr()));
    Publish<4>(3);
    Publish<4>(4);
    // Besides settling seen, the wait ensures that no item with a plain pointer to the listener is
    // left when the test releases it.
    ASSERT_TRUE(queue->WaitIdle(5000));
    EXPECT_EQ(listener->seen, (std::vector<int>{3, 4}));
    Notification<Change<4>>::RemoveListener(listener.GetPtr());
}

TEST_F(VerboseRoot, ANotificationOfSeveralChangesKeepsTheirOrder) {
    std::vector<Quillet::Ref<Change<5>>> changes;
    for (int i = 0; i < 3; ++i) {
        changes.emplace_back(new Change<5>);
        changes.back()->value = i;
    }
    // Nothing is published here; only the range constructor is exercised. It copies the
    // references, not the objects, so the first entries are the same pointer.
    Quillet::Ref<Notification<Change<5>>> notification(
        new Notification<Change<5>>(changes.begin(), changes.end()));
    ASSERT_EQ(notification->changes.size(), 3u);
    EXPECT_EQ(notification->changes[2]->value, 2);
    EXPECT_EQ(notification->changes[0].GetPtr(), changes[0].GetPtr());
}

TEST_F(VerboseRoot, AQueueingListenerDumpsItsQueue) {
    Quillet::Ref<Quillet::StringWriterImpl> writer(new Quillet::StringWriterImpl);
    // With a null queue the listener can be dumped but must not be registered and published to,
    // since Handle calls Enqueue through _queue.
    Quillet::Ref<Queued<6>> none(new Queued<6>(nullptr));
    none->Dump(writer.GetPtr(), 2);
    EXPECT_EQ(writer->GetString(),
              "  QueueingListener<change_t> = object\n"
              "      _queue = NULL\n");
}

// Two agents in one process: what one publishes reaches only the listeners
// on its own context's bus, and the process bus (code without a context)
// reaches neither.
TEST_F(VerboseRoot, TwoAgentsBusesKeepTheirListenersApart) {
    using Brix::Notifications::Bus;
    Brix::SteppableScheduler clock;
    auto utc = [&clock] { return clock.UtcUs(); };
    Quillet::Ref<Brix::AgentContext> agentA(
        new Brix::AgentContext(clock, utc, nullptr, Quillet::Ref<Bus>(new Bus)));
    Quillet::Ref<Brix::AgentContext> agentB(
        new Brix::AgentContext(clock, utc, nullptr, Quillet::Ref<Bus>(new Bus)));
    Bus& busA = agentA->Notifications();
    Bus& busB = agentB->Notifications();
    Bus& process = Brix::Notifications::ProcessBus();
    ASSERT_NE(&busA, &busB);

    std::vector<std::string> seen;
    Quillet::Ref<Listener<7>> a(new Listener<7>(&seen, "a")),
        b(new Listener<7>(&seen, "b")), p(new Listener<7>(&seen, "p"));
    KvxTest::LogCapture log;
    // All three listeners take the same change type, so only the bus separates them. One shared
    // list would have logged counts 1, 2 and 3 instead of 1 three times.
    ASSERT_TRUE(busA.AddListener<Change<7>>(a.GetPtr()));
    ASSERT_TRUE(busB.AddListener<Change<7>>(b.GetPtr()));
    ASSERT_TRUE(Notification<Change<7>>::AddListener(p.GetPtr()));
    // Each list counts its own listeners.
    EXPECT_EQ(log.Count("(anonymous namespace)::Listener<7> (listeners = 1)"), 3u);

    struct Case {
        const char* bus;
        Bus* on;
        std::vector<std::string> reached;
    };
    const Case cases[] = {
        {"A", &busA, {"a:1"}},
        {"B", &busB, {"b:1"}},
        {"process", &process, {"p:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bus);
        seen.clear();
        Quillet::Ref<Change<7>> change(new Change<7>);
        change->value = 1;
        Quillet::Ref<Notification<Change<7>>> notification(
            new Notification<Change<7>>(change.GetPtr()));
        notification->NotifyListeners(*c.on);
        EXPECT_EQ(seen, c.reached);
    }
    seen.clear();
    Publish<7>(2);  // the static publisher is the process bus's
    EXPECT_EQ(seen, std::vector<std::string>{"p:2"});

    // Registration is per bus too: a listener of one agent is unknown to
    // the other, and the same listener may be on both.
    EXPECT_FALSE(busB.RemoveListener<Change<7>>(a.GetPtr()));
    EXPECT_EQ(a->removed, 0);
    // Listener a joins B while still on A; taking it off A afterwards leaves its entry on B, as
    // each bus searches its own list.
    EXPECT_TRUE(busB.AddListener<Change<7>>(a.GetPtr()));
    EXPECT_TRUE(busA.RemoveListener<Change<7>>(a.GetPtr()));
    seen.clear();
    Quillet::Ref<Change<7>> change(new Change<7>);
    change->value = 3;
    // The temporary reference keeps the notification alive until the end of the full expression,
    // which is enough because delivery is synchronous.
    Quillet::Ref<Notification<Change<7>>>(new Notification<Change<7>>(change.GetPtr()))
        ->NotifyListeners(busB);
    // On B, b was registered first and a was appended later, so b comes first although a had
    // joined A before that.
    EXPECT_EQ(seen, (std::vector<std::string>{"b:3", "a:3"}));

    EXPECT_TRUE(busB.RemoveListener<Change<7>>(a.GetPtr()));
    EXPECT_TRUE(busB.RemoveListener<Change<7>>(b.GetPtr()));
    EXPECT_TRUE(Notification<Change<7>>::RemoveListener(p.GetPtr()));
}

// A context given no bus is on the process bus, so one agent's modules and
// the code without a context still meet.
TEST(AgentContextBus, WithoutABusIsTheProcessBus) {
    Brix::SteppableScheduler clock;
    Quillet::Ref<Brix::AgentContext> context(new Brix::AgentContext(
        clock, [&clock] { return clock.UtcUs(); }, nullptr));
    // Compares addresses, so a separate but equally empty bus would fail.
    EXPECT_EQ(&context->Notifications(), &Brix::Notifications::ProcessBus());
}

}  // namespace
