// The event manager: keys and change tags, the event functions, the type-17
// parse with its clock-skew correction, and a slave's event reaching the
// master's service object over a loopback connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bindings/zund/zund.event.h"
#include "brix/qel/service/EventManagerImpl.h"
#include "brix/qel/events/EventPosting.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "brix/qel/service/test/FakeCluster.h"
#include "kvx/common/KvxObjectText.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "bindings/zund/zund.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"

namespace {

using Quillet::Ref;
using Zund::Event::Event;
using Zund::Event::EventEx;

// The fixed reading of the test clocks, so that each expected time below is an exact offset from
// it rather than a range.
constexpr int64_t kNow = 1'800'000'000'000'000;  // microseconds since 1970
constexpr int64_t kSecond = 1'000'000;

// Makes an event as a caller would hand it in: the created time lies 60 s before kNow, and the
// host and change tag are left unset, because the tests check when and by whom those are filled
// in.
Ref<EventEx> NewEvent(const char* typeId = "com.tolvex.qvp.HA.Test") {
    Ref<EventEx> event(new EventEx());
    event->eventTypeId = typeId;
    event->createdTime = Quillet::System::DateTime(kNow - 60 * kSecond, false);
    event->userName = "";
    return event;
}

// The fields below are the manager's surroundings. Make's links read them again on each call, so a
// test can change the master, the host id or the clock after the manager was made and the next
// event sees the change.
class EventManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        KvxTest::RegisterSchema();
        MsgLib::Init(false);
    }

    // A manager whose host id, master and clock the test sets and whose
    // published events it collects.
    Ref<EventManagerImpl> Make(bool listen = false) {
        // The links hold a plain pointer to the test object, so a manager made here must not call
        // them once its test is over.
        EventManagerLinks links;
        links.hostId = [this] { return hostId; };
        links.master = [this] { return master; };
        links.utcNowUs = [this] {
            // Stands for a clock that cannot be read. The send path and the skew correction both
            // have to catch this and go on with the event.
            if (clockBroken) throw Quillet::SystemException(5, "clock");
            return now;
        };
        links.publish = [this](Event* event) {
            // Publishing happens on the manager's queue thread, not on the test's. The lock guards
            // the list while events come in; most tests read it without the lock, after WaitIdle
            // has seen the queue empty.
            std::lock_guard<std::mutex> hold(lock);
            published.emplace_back(event);
        };
        // Off unless asked for: tests that call ParseEventMsg themselves need no listener for
        // incoming messages.
        links.listen = listen;
        Ref<EventManagerImpl> made(new EventManagerImpl(links));
        // An EXPECT and not an ASSERT, because the fatal gtest macros return without a value and
        // so do not compile in a function that returns one.
        EXPECT_TRUE(made->Initialize());
        return made;
    }

    // Empty stands for a host id not known yet; tags made meanwhile begin with the colon.
    std::string hostId;
    // Null means there is no master to send to, so events are just published locally.
    Ref<MsgConnection> master;
    int64_t now = kNow;
    bool clockBroken = false;
    std::mutex lock;
    std::vector<Ref<Event>> published;
};

// A type-17 message holding text sent at sendTime.
Ref<MsgLib::Msg> EventMsg(const std::string& text, uint64_t sendTime) {
    // Goes through the cluster's own encoder, so the parse is checked against the layout a sender
    // really writes. The malformed messages are built byte by byte instead.
    Brix::Cluster::EventText in;
    in.text = text;
    in.sendTimeUs = sendTime;
    Ref<MsgLib::Msg> msg;
    Brix::Cluster::Encode(in, msg);
    return msg;
}

// The same text form an event travels in, so a parse can be fed any object, including one that is
// not an event.
std::string Text(const Ostik::DataObject* object) {
    std::string text;
    Ostik::SerializeToString(text, object);
    return text;
}

// A change tag is host id, tag version and key joined by colons. The third event here gets key 2
// and the tag "host-1:", then the version, then ":2".
TEST_F(EventManagerTest, LocalEventsAreNumberedAndTaggedInPostingOrder) {
    hostId = "host-1";
    Ref<EventManagerImpl> manager = Make();
    // The tag shows the version as a signed 32-bit number, so one with its top bit set appears
    // with a minus sign. Without the cast the comparison could fail for such versions.
    const std::string version = std::to_string(static_cast<int32_t>(manager->GetTagVersion()));
    // The Ref that NewEvent returns ends with the statement, so the queue has to hold its own
    // reference until the event is published.
    for (int i = 0; i < 3; ++i) manager->AppendEvent(NewEvent().GetPtr());
    // Keys, tags and publishing come after AppendEvent has returned. Reading the list before the
    // queue is idle would race with its thread.
    ASSERT_TRUE(manager->WaitIdle(10'000));
    ASSERT_EQ(published.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(published[i]->key, i);
        EXPECT_EQ(published[i]->changeTag.GetValueOr(""),
                  "host-1:" + version + ":" + std::to_string(i));
    }
    // The master has no master record: nothing is sent anywhere.
    EXPECT_EQ(manager->GetClockSkewThreshold(), 15 * kSecond);
}

// Follows one event through the late arrival of the host id. SetLocalHost can merely log it, the
// queue tags it with an empty host part, and FixEvent later fills in both the tag and the host. A
// second fix is refused, so an event cannot be moved to another host.
TEST_F(EventManagerTest, AnEventBeforeTheHostIdIsKnownIsFixedLater) {
    Ref<EventManagerImpl> manager = Make();
    Ref<EventEx> event = NewEvent();
    {
        // The capture ends with this block, so the line looked for comes from SetLocalHost and not
        // from the posting further down.
        KvxTest::LogCapture log;
        manager->SetLocalHost(event.GetPtr());
        EXPECT_TRUE(log.Contains("[EventManagerImpl] Event logged when not part of a cluster: "
                                 "EventEx=com.tolvex.qvp.HA.Test vm= host= tag="))
            << log.Get();
    }
    EXPECT_FALSE(event->host);
    manager->AppendEvent(event.GetPtr());
    ASSERT_TRUE(manager->WaitIdle(10'000));
    const std::string tag = event->changeTag.GetValueOr("");
    // Searching backwards from position 0 can match just at the start, so this checks that the tag
    // begins with the colon.
    ASSERT_EQ(tag.rfind(":", 0), 0u) << tag;
    // An empty host part in a tag is taken as the asking host's own, which lets events logged
    // before the id was known be claimed.
    EXPECT_TRUE(EventManager::IsLocalEvent(*event, "host-7"));
    EXPECT_TRUE(EventManager::FixEvent("host-7", event.GetPtr()));
    // The id goes in front and the rest stays: a tag ":5:0" would become "host-7:5:0". The key and
    // version it was posted with remain valid.
    EXPECT_EQ(event->changeTag.GetValueOr(""), "host-7" + tag);
    ASSERT_TRUE(event->host && event->host->host);
    EXPECT_EQ(event->host->host->GetId(), "host-7");
    EXPECT_FALSE(EventManager::FixEvent("host-8", event.GetPtr()));  // has a host now
    EXPECT_FALSE(EventManager::IsLocalEvent(*event, "host-8"));

    hostId = "host-7";
    // The manager is told the id as well as the link. SetLocalHost fills the host from now on and
    // has no need of FixEvent.
    manager->SetHostId("host-7");
    Ref<EventEx> later = NewEvent();
    manager->SetLocalHost(later.GetPtr());
    ASSERT_TRUE(later->host && later->host->host);
    EXPECT_EQ(later->host->host->GetId(), "host-7");
}

// FormatEvent gives the line that the logs and other tests compare with. An EventEx is named by
// its event type id, any other event by its type's name, and a missing VM, host or tag leaves its
// place empty.
TEST_F(EventManagerTest, TheEventFunctionsAndTheTextForm) {
    Ref<EventEx> event = NewEvent("com.tolvex.qvp.HA.Fmt");
    EXPECT_EQ(EventManager::FormatEvent(*event), "EventEx=com.tolvex.qvp.HA.Fmt vm= host= tag=");
    // The setters differ on an empty id: the VM argument is not created at all, while the host and
    // datastore arguments are created with an empty id.
    EventManager::SetEventVm(event.GetPtr(), "");
    EXPECT_FALSE(event->vm);
    EventManager::SetEventVm(event.GetPtr(), "vm-9");
    EventManager::SetEventHost(event.GetPtr(), "");
    EventManager::SetEventDatastore(event.GetPtr(), "");
    ASSERT_TRUE(event->host && event->ds);
    event->changeTag = std::string("h:1:2");
    EXPECT_EQ(EventManager::FormatEvent(*event),
              "EventEx=com.tolvex.qvp.HA.Fmt vm=vm-9 host= tag=h:1:2");
    Ref<Event> plain(new Zund::Event::HostIsolationIpPingFailedEvent());
    EXPECT_EQ(EventManager::FormatEvent(*plain),
              "Event=zund.event.HostIsolationIpPingFailedEvent vm= host= tag=");
    // An unset tag counts as empty.
    EXPECT_FALSE(EventManager::IsLocalEvent(*plain, "host-1"));
    // With no host id either, both sides are empty and match. Compare the tag that begins with a
    // colon above: it counts as host-7's, while an event with no tag at all does not count as
    // host-1's.
    EXPECT_TRUE(EventManager::IsLocalEvent(*plain, ""));
}

// The payload starts with 16 bytes: the text length in the first four and the send time in the
// last eight. The text follows, and the payload must be exactly 16 plus the length. Length 3 with
// two bytes of text makes 18 where 19 are needed. The largest length needs 4294967311, a sum that
// would wrap to 15 in 32 bits and slip past a check done that way.
TEST_F(EventManagerTest, TheTypeSeventeenParse) {
    Ref<EventManagerImpl> manager = Make();
    const std::string good = Text(NewEvent().GetPtr());
    // All ones is the send time of a sender that could not read its clock. It keeps the skew
    // correction out of these cases.
    const uint64_t all = ~0ULL;
    struct Case {
        const char* what;
        Ref<MsgLib::Msg> msg;
        bool parses;
        const char* logged;
    } cases[] = {
        {"payload of 15 bytes", QelTransportTest::Raw(17, std::string(15, '\0')), false,
         "[EventManagerImpl] QELEventMsg too short: 15 < 16"},
        {"length one short of the text",
         QelTransportTest::Raw(17, QelTransportTest::Bytes<uint32_t>(3) + std::string(12, '\0') +
                                       "ab"),
         false, "[EventManagerImpl] QELEventMsg wrong length: 18 != 19"},
        {"a huge text length", QelTransportTest::Raw(17, QelTransportTest::Bytes<uint32_t>(~0u) +
                                                             std::string(12, '\0')),
         false, "[EventManagerImpl] QELEventMsg wrong length: 16 != 4294967311"},
        {"text that is no object", EventMsg("<<not xml", all), false, ""},
        {"an empty text", EventMsg("", all), false, ""},
        {"an event", EventMsg(good, all), true, ""},
    };
    // Each case has a log capture and an event of its own, so neither a line nor a parsed event
    // from one case can satisfy the next.
    for (const Case& c : cases) {
        KvxTest::LogCapture log;
        Ref<Event> event;
        EXPECT_EQ(manager->ParseEventMsg(*c.msg, event), c.parses) << c.what;
        EXPECT_TRUE(log.Contains(c.logged)) << c.what << "\n" << log.Get();
    }
    // Another object is a type mismatch, which the transport logs before
    // closing the connection.
    Ref<Zund::AboutInfo> other(new Zund::AboutInfo());
    // AboutInfo is well-formed text of a known type, so it gets past reading and fails just on not
    // being an event.
    other->name = "k";
    Ref<Event> event;
    // A caller therefore has two failures to handle: false for bad bytes or unreadable text, and
    // this exception for a good object of the wrong type.
    EXPECT_THROW(manager->ParseEventMsg(*EventMsg(Text(other.GetPtr()), all), event),
                 Quillet::TypeMismatchException);
}

// The skew is the receiver's clock minus the send time, and it is added to the created time when
// it is larger than 15 s either way. A sender 15,000,001 us behind has its event moved that much
// later; at exactly 15,000,000 us nothing moves.
TEST_F(EventManagerTest, ClockSkewBeyondTheThresholdShiftsTheCreatedTime) {
    Ref<EventManagerImpl> manager = Make();
    const std::string text = Text(NewEvent().GetPtr());
    const int64_t created = kNow - 60 * kSecond;
    // The last case's send time, read as a signed number, is close to the lowest 64-bit value.
    // Subtracting it from kNow would not fit in 64 bits, so the event is accepted unshifted, with
    // the same log line as for an unreadable clock.
    struct Case {
        const char* what;
        uint64_t sendTime;
        int64_t createdAfter;
        const char* logged;
    } cases[] = {
        {"unknown send time", ~0ULL, created, ""},
        {"sender 15 s behind", static_cast<uint64_t>(kNow - 15 * kSecond), created, ""},
        {"sender 15 s ahead", static_cast<uint64_t>(kNow + 15 * kSecond), created, ""},
        {"sender 15 s and 1 us behind", static_cast<uint64_t>(kNow - 15 * kSecond - 1),
         created + 15 * kSecond + 1, ""},
        {"sender 15 s and 1 us ahead", static_cast<uint64_t>(kNow + 15 * kSecond + 1),
         created - 15 * kSecond - 1, ""},
        {"a send time no clock reads", 0x8000000000000001ULL, created,
         "[EventManagerImpl] Failed to get utc time to calculate clock skew: "},
    };
    for (const Case& c : cases) {
        KvxTest::LogCapture log;
        Ref<Event> event;
        // This has to stop the test on failure, since the next line reads through the event, which
        // a failed parse may leave null.
        ASSERT_TRUE(manager->ParseEventMsg(*EventMsg(text, c.sendTime), event)) << c.what;
        EXPECT_EQ(event->createdTime.ToMicros(), c.createdAfter) << c.what;
        EXPECT_TRUE(log.Contains(c.logged)) << c.what << "\n" << log.Get();
    }
    // The receiver's clock unreadable: accepted as it stands.
    clockBroken = true;
    KvxTest::LogCapture log;
    Ref<Event> event;
    // A send time of 5 us is far beyond the threshold. Had any skew been worked out, the created
    // time would have moved by nearly kNow, so an unchanged time shows the correction was skipped.
    ASSERT_TRUE(manager->ParseEventMsg(*EventMsg(text, 5), event));
    EXPECT_EQ(event->createdTime.ToMicros(), created);
    EXPECT_TRUE(log.Contains("Failed to get utc time to calculate clock skew")) << log.Get();
}

// The default links read the UTC clock of the agent's context they were
// made from: the skew of one message follows that clock as it is stepped.
TEST_F(EventManagerTest, TheDefaultLinksReadTheAgentContextsClock) {
    // Declared before the links and the manager, because the context refers to this clock and
    // locals are destroyed in reverse order.
    Brix::SteppableScheduler clock(0, kNow);
    EventManagerLinks links = DefaultEventManagerLinks(
        new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr));
    links.listen = false;
    Ref<EventManagerImpl> manager(new EventManagerImpl(links));
    ASSERT_TRUE(manager->Initialize());
    const std::string text = Text(NewEvent().GetPtr());
    const int64_t created = kNow - 60 * kSecond;
    // The message claims to be sent 20 s ahead of the clock, so the first parse moves the created
    // time back by 20 s.
    const uint64_t sent = static_cast<uint64_t>(kNow + 20 * kSecond);
    Ref<Event> event;
    ASSERT_TRUE(manager->ParseEventMsg(*EventMsg(text, sent), event));
    EXPECT_EQ(event->createdTime.ToMicros(), created - 20 * kSecond);
    // The clock now equals the send time and the skew is 0. The same message parsed again stays as
    // it is, which holds just if the clock is read for each message and not kept from the start.
    clock.Step(20 * kSecond);
    ASSERT_TRUE(manager->ParseEventMsg(*EventMsg(text, sent), event));
    EXPECT_EQ(event->createdTime.ToMicros(), created);
}

// The default links publish on the bus of the agent's context: a listener
// on another agent's bus, or on the process bus, hears nothing.
TEST_F(EventManagerTest, TheDefaultLinksPublishOnTheAgentContextsBus) {
    using Brix::Notifications::Bus;
    using Brix::Notifications::Notification;
    struct Counter final : Brix::Notifications::NotificationHandler<Event>, Quillet::ObjectImpl {
        void Handle(const Notification<Event>*) override { ++count; }
        int count = 0;
    };
    Brix::SteppableScheduler clock(0, kNow);
    Ref<Bus> ours(new Bus), theirs(new Bus);
    Ref<Counter> onOurs(new Counter), onTheirs(new Counter), onProcess(new Counter);
    ASSERT_TRUE(ours->AddListener<Event>(onOurs.GetPtr()));
    ASSERT_TRUE(theirs->AddListener<Event>(onTheirs.GetPtr()));
    // The process bus lives longer than this test, so its listener is taken off again below,
    // before the counter goes.
    ASSERT_TRUE(Brix::Notifications::ProcessBus().AddListener<Event>(onProcess.GetPtr()));
    EventManagerLinks links = DefaultEventManagerLinks(new Brix::AgentContext(
        clock, [&clock] { return clock.UtcUs(); }, nullptr, ours));
    // The counts are read right after this call without any wait, so the bus has to deliver on the
    // calling thread before it returns.
    links.publish(NewEvent().GetPtr());
    Brix::Notifications::ProcessBus().RemoveListener<Event>(onProcess.GetPtr());
    EXPECT_EQ(onOurs->count, 1);
    EXPECT_EQ(onTheirs->count, 0);
    EXPECT_EQ(onProcess->count, 0);
}

// Having a master connection is what makes this manager a slave. The event gets its key and tag
// first, is sent, and is then published locally whether or not the send worked.
TEST_F(EventManagerTest, ASlaveSendsEachEventToItsMaster) {
    hostId = "host-2";
    Ref<ClusterTest::FakeConnection> connection(new ClusterTest::FakeConnection());
    master = connection.GetPtr();
    Ref<EventManagerImpl> manager = Make();
    // Without a clock the event must still go out. Its send time is then all ones, which the
    // receiving parse takes as unknown and does not correct by.
    clockBroken = true;
    {
        KvxTest::LogCapture log;
        manager->AppendEvent(NewEvent().GetPtr());
        ASSERT_TRUE(manager->WaitIdle(10'000));
        EXPECT_TRUE(log.Contains("[EventManagerImpl] Failed to get current utc time: ")) << log.Get();
    }
    ASSERT_EQ(connection->sent.size(), 1u);
    EXPECT_EQ(connection->sent[0].first, 17u);
    const std::string& payload = connection->sent[0].second;
    uint32_t length = 0;
    uint64_t sendTime = 0;
    // The header is read by hand, apart from the decoder, so that a mistake shared by encoder and
    // decoder would show. memcpy is used because the bytes in a string need not be aligned for
    // wider integers.
    std::memcpy(&length, payload.data(), 4);
    std::memcpy(&sendTime, payload.data() + 8, 8);
    EXPECT_EQ(length + 16u, payload.size());
    EXPECT_EQ(sendTime, ~0ULL);
    // The tag is already in the text that was sent, so tagging has to come before serializing; the
    // master knows the event by that tag.
    EXPECT_NE(payload.find("host-2:"), std::string::npos);
    EXPECT_EQ(published.size(), 1u);  // the slave keeps its own as well

    // A send that fails is logged; the event is still published, not resent.
    struct Refusing : ClusterTest::FakeConnection {
        void Send(MsgLib::Msg*) override { throw Quillet::SystemException(32, "broken pipe"); }
    };
    // The master link is asked for each event, so the next one goes to this connection without the
    // manager being told.
    master = new Refusing();
    clockBroken = false;
    KvxTest::LogCapture log;
    manager->AppendEvent(NewEvent().GetPtr());
    ASSERT_TRUE(manager->WaitIdle(10'000));
    EXPECT_TRUE(log.Contains("[EventManagerImpl] Failed to send event to master: ")) << log.Get();
    EXPECT_EQ(published.size(), 2u);
}

// The arguments of an extended event as "key=value" texts.
std::vector<std::string> Arguments(const EventEx& event) {
    std::vector<std::string> out;
    // An event built without arguments has a null array, which is shown like an empty one.
    if (!event.arguments) return out;
    for (const auto& element : event.arguments->elements) {
        // The cast is unchecked: the arguments array is declared to hold KeyAnyValue elements.
        auto* argument = static_cast<Ostik::KeyAnyValue*>(element.GetPtr());
        // Stays when the value is missing or neither a string nor a 32-bit integer, so an
        // unexpected type shows up in the comparison instead of being dropped.
        std::string value = "?";
        if (auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(argument->value.GetPtr()))
            value = text->GetValue();
        if (auto* number = dynamic_cast<Ostik::Primitive<int32_t>*>(argument->value.GetPtr()))
            value = std::to_string(number->GetValue());
        out.push_back(argument->key + "=" + value);
    }
    return out;
}

// BuildEventEx fills an event in without posting it; PostEventEx also puts it through the
// manager's queue, where it gets its tag. The test checks the built fields first and then the
// posted events, including their way through the text form and back.
TEST_F(EventManagerTest, ExtendedEventsAreBuiltAndPostedThroughTheManager) {
    hostId = "host-5";
    EventManagerLinks links;
    links.hostId = [this] { return hostId; };
    links.master = [] { return Ref<MsgConnection>(); };
    links.utcNowUs = [] { return kNow; };
    links.publish = [this](Event* event) {
        std::lock_guard<std::mutex> hold(lock);
        published.emplace_back(event);
    };
    links.listen = false;
    links.peers = &Brix::ProcessAgentPeers();
    ASSERT_TRUE(EventManagerImpl::Init(links));
    // The instance is handed out as the base type. The cast holds because Init has just installed
    // an EventManagerImpl.
    auto* manager = static_cast<EventManagerImpl*>(EventManager::GetInstance());

    // Before the host id is known: no host, and the line about it.
    {
        KvxTest::LogCapture log;
        Ref<EventEx> early = Brix::BuildEventEx(manager, "", "com.tolvex.qvp.HA.Early", "info",
                                                {}, nullptr, {}, {}, {}, nullptr);
        EXPECT_FALSE(early->host);
        EXPECT_TRUE(log.Contains("Event logged when not part of a cluster: "
                                 "EventEx=com.tolvex.qvp.HA.Early vm= host= tag="))
            << log.Get();
    }
    // The link returned host-5 all along, yet the event above got no host. It takes this call for
    // new events to have their host filled in.
    manager->SetHostId("host-5");

    Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments =
        Ostik::DataArray<Ostik::KeyAnyValue>::CreateEmpty();
    Ref<Ostik::KeyAnyValue> count(new Ostik::KeyAnyValue());
    count->key = "count";
    count->value = Ostik::Box(int32_t{3});
    arguments->Append(count.GetPtr());
    // BuildEventEx is given no clock, so its created time can just be checked against a lower
    // bound taken beforehand.
    const int64_t before = Quillet::System::GetUtcTimeNow().ToMicros();
    Ref<EventEx> built =
        Brix::BuildEventEx(manager, "vm-1", "com.tolvex.qvp.HA.Built", "warning",
                           std::string("a message"), arguments, std::string("obj-1"), {},
                           std::string("name-1"), nullptr);
    // The event was built and not posted, so no key has been given out and the tag below is empty.
    EXPECT_EQ(built->key, 0);
    EXPECT_EQ(built->chainId, 0);
    EXPECT_EQ(built->userName, "");
    EXPECT_EQ(built->changeTag.GetValueOr("unset"), "");  // no long-running operation
    EXPECT_GE(built->createdTime.ToMicros(), before);
    EXPECT_EQ(built->severity.GetValueOr(""), "warning");
    EXPECT_EQ(built->message.GetValueOr(""), "a message");
    EXPECT_EQ(built->objectId.GetValueOr(""), "obj-1");
    EXPECT_EQ(built->objectName.GetValueOr(""), "name-1");
    // The empty optional passed for the object type stays unset and does not turn into an empty
    // text.
    EXPECT_FALSE(built->objectType.IsSet());
    EXPECT_EQ(Arguments(*built), (std::vector<std::string>{"count=3"}));
    EXPECT_EQ(EventManager::FormatEvent(*built),
              "EventEx=com.tolvex.qvp.HA.Built vm=vm-1 host=host-5 tag=");

    // The expected text stops after the host part of the tag, because the version and key that
    // follow vary.
    struct Case {
        const char* vmId;
        Brix::EventStringArgs arguments;
        std::vector<std::string> expected;
        const char* text;
    } cases[] = {
        {"", {}, {}, "EventEx=com.tolvex.qvp.HA.Posted vm= host=host-5 tag=host-5:"},
        {"vm-2", {{"reason", "lost"}, {"remoteHostname", "h2"}},
         {"reason=lost", "remoteHostname=h2"},
         "EventEx=com.tolvex.qvp.HA.Posted vm=vm-2 host=host-5 tag=host-5:"},
    };
    for (const Case& c : cases) {
        // The previous round ended with the queue idle, so nothing can still be arriving while the
        // list is emptied.
        published.clear();
        Brix::PostEventEx(manager, c.vmId, "com.tolvex.qvp.HA.Posted", "info", c.arguments);
        ASSERT_TRUE(manager->WaitIdle(10'000));
        ASSERT_EQ(published.size(), 1u) << c.vmId;
        auto* posted = dynamic_cast<EventEx*>(published.front().GetPtr());
        ASSERT_NE(posted, nullptr);
        EXPECT_EQ(Arguments(*posted), c.expected) << c.vmId;
        EXPECT_EQ(EventManager::FormatEvent(*posted).rfind(c.text, 0), 0u)
            << EventManager::FormatEvent(*posted);
        // What a slave sends reads back whole.
        Ref<Event> read;
        // The unknown send time keeps the skew correction out, so the event read back can be
        // compared with the posted one.
        ASSERT_TRUE(manager->ParseEventMsg(*EventMsg(Text(posted), ~0ULL), read));
        auto* back = dynamic_cast<EventEx*>(read.GetPtr());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Arguments(*back), c.expected);
        EXPECT_EQ(back->severity.GetValueOr(""), "info");
        EXPECT_EQ(EventManager::FormatEvent(*back), EventManager::FormatEvent(*posted));
    }
}

// Waits a few seconds at most for the condition.
template <class Condition>
bool Eventually(Condition condition) {
    // 500 rounds of 10 ms make about 5 s.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return condition();
}

// Runs both ends in one process. The slave's queue sends over a real loopback socket, the master's
// manager parses and corrects the event, and its publish link hands it to the service object,
// whose GetEvent the test polls.
TEST_F(EventManagerTest, ASlavesEventReachesTheMastersServiceObject) {
    // The master: its service object as master, its event manager listening
    // for type 17 and publishing to the service object.
    Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster());
    cluster->hostId = "host-1";
    QelServiceLinks serviceLinks;
    serviceLinks.context = Brix::MakeProcessAgentContext();
    // The Ref is captured by value, so the cluster lives as long as the service object can ask for
    // it.
    serviceLinks.cluster = [cluster] { return cluster.GetPtr(); };
    ASSERT_TRUE(QelServiceImpl::Init(serviceLinks));
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    service->HandleClusterStateChange(3);
    EventManagerLinks masterLinks =
        DefaultEventManagerLinks(Brix::MakeProcessAgentContext());
    // Pins the master's clock so that the skew against the slave is exactly 20 s.
    masterLinks.utcNowUs = [] { return kNow; };
    masterLinks.publish = [held = Ref<QelServiceImpl>(service)](Event* event) {
        held->HandleEvent(event);
    };
    Ref<EventManagerImpl> masterManager(new EventManagerImpl(masterLinks));
    // Has to be done before the slave posts, since this manager is the one that takes the event
    // messages in.
    ASSERT_TRUE(masterManager->Initialize());

    // The acceptor keeps the connections, as the cluster manager does; the
    // recorder outlives their dead-connection calls, which come late.
    static auto* recorder = new QelTransportTest::Recorder;
    QelTransportTest::TestAcceptor acceptor(*recorder);
    Ref<MsgConnection> toMaster;
    MsgLib::Connect("host-1", "", "127.0.0.1", acceptor.Port(), {}, 5000, nullptr, toMaster);
    ASSERT_TRUE(toMaster);
    Ref<MsgConnection> fromSlave = acceptor.WaitConnection();
    ASSERT_TRUE(fromSlave);
    fromSlave->SetName("host-2");

    // The slave, whose clock is 20 s behind the master's.
    hostId = "host-2";
    master = toMaster;
    // The event is created at kNow - 60 s and sent at kNow - 20 s. The master reads kNow, finds a
    // skew of 20 s, which is over the threshold, and stores it as created at kNow - 40 s.
    now = kNow - 20 * kSecond;
    Ref<EventManagerImpl> slave = Make();
    // Asks the service object afresh each time and copies the references out, so the events stay
    // valid after the returned array is gone.
    auto stored = [service] {
        Ref<Ostik::DataArray<Event>> events;
        service->GetEvent(events);
        std::vector<Ref<Event>> out;
        for (const auto& e : events->elements) out.emplace_back(static_cast<Event*>(e.GetPtr()));
        return out;
    };
    slave->AppendEvent(NewEvent("com.tolvex.qvp.HA.FromSlave").GetPtr());
    // The event crosses threads and a socket, so its arrival has to be polled for; waiting for the
    // slave's queue would not be enough.
    ASSERT_TRUE(Eventually([&] { return stored().size() == 1; }));
    Ref<Event> received = stored().front();
    auto* extended = dynamic_cast<EventEx*>(received.GetPtr());
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(extended->eventTypeId, "com.tolvex.qvp.HA.FromSlave");
    EXPECT_EQ(received->key, 0);  // the master's key, not the slave's
    const std::string version = std::to_string(static_cast<int32_t>(slave->GetTagVersion()));
    // The tag comes through unchanged, with the slave's host id and version. That is what lets the
    // master recognize the same event when it is sent again.
    EXPECT_EQ(received->changeTag.GetValueOr(""), "host-2:" + version + ":0");
    EXPECT_EQ(received->createdTime.ToMicros(), kNow - 40 * kSecond);  // shifted by the skew

    // The slave forwards it again (a new master): the tracking drops it.
    Ref<Event> first;
    {
        // The slave publishes it on its queue's thread after it sent it: the
        // master may have stored it before.
        ASSERT_TRUE(slave->WaitIdle(10'000));
        std::lock_guard<std::mutex> hold(lock);
        ASSERT_FALSE(published.empty());
        first = published.front();
    }
    // Sends the same event with the same tag directly, without queueing it, so it gets no new key.
    slave->SendEventToMaster(first.GetPtr());
    // Serves as a marker behind the duplicate. One connection delivers in order, so once this
    // event is stored the duplicate has been dealt with, and a count of 2 shows it was dropped
    // without waiting for something not to happen.
    slave->AppendEvent(NewEvent("com.tolvex.qvp.HA.Second").GetPtr());
    ASSERT_TRUE(Eventually([&] { return stored().size() == 2; }));
    EXPECT_EQ(dynamic_cast<EventEx*>(stored().back().GetPtr())->eventTypeId,
              "com.tolvex.qvp.HA.Second");

    // A malformed message closes its connection; the agent goes on.
    {
        KvxTest::LogCapture log;
        QelTransportTest::RawClient raw(acceptor.Port());
        // 15 bytes is one short of the fixed header, so the parse fails before it looks at any
        // length or text.
        raw.Write(QelTransportTest::Frame(17, std::string(15, 'x')));
        EXPECT_TRUE(raw.WaitClosed());
        EXPECT_TRUE(Eventually([&] {
            return log.Contains("[EventManagerImpl] Could not deserialize event msg from");
        })) << log.Get();
        // Needs no wait of its own: the parse writes this line before its caller reports the
        // failed message.
        EXPECT_TRUE(log.Contains("[EventManagerImpl] QELEventMsg too short: 15 < 16"));
    }
    EXPECT_EQ(stored().size(), 2u);
    toMaster->Close();
    // Puts an empty listener in place of the master manager's, so later event messages do not
    // reach a manager whose test is over.
    MsgLib::RegisterMsgTypeListener(Brix::Cluster::QEL_EVENT_MSG, {});
}

}  // namespace
