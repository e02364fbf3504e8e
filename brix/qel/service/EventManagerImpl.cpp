/*
 * Numbers, tags and passes on events, both those raised on this agent and those that arrive from
 * other agents. A local event is queued, then on the queue's thread it gets a key and a change
 * tag, goes to the master if there is one, and is published to the local listeners. A received
 * event is decoded, has its creation time shifted when the two clocks differ too much, takes a key
 * from the same counter and is published straight from the message listener. Initialize has to run
 * before events are appended, since it creates the queue.
 */
#include "brix/qel/service/EventManagerImpl.h"

#include <stdexcept>

#include "bindings/zund/zund.event.h"
#include "bindings/zund/zund.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxObjectText.h"
#include "lib/misc/random.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;
using Zund::Event::Event;

namespace {

// Sent in place of the send time when the sender cannot read its clock. The receiver then skips
// the skew sum, and the event keeps its creation time.
constexpr uint64_t kUnknownTime = ~0ULL;
// The version of the internal API module that events travel in.
constexpr const char* kEventVersion = "kvx.version.v7_0_3_0";

}  // namespace

// The lambdas hold Refs to the context, the peers or the bus, so they stay usable for as long as
// the links are kept.
EventManagerLinks DefaultEventManagerLinks(Ref<Brix::AgentContext> context) {
    if (!context)
        throw std::invalid_argument("DefaultEventManagerLinks: no agent context");
    EventManagerLinks links;
    const Ref<Brix::AgentPeers> peers(&context->Peers());
    links.peers = peers;
    links.listeners = &context->Listeners();
    links.timers = &context->Timers();
    // The cluster manager is looked up at each call, not once here, so the result follows it when
    // it appears or goes. Without one the id is empty and, in the next link, the master is null.
    links.hostId = [peers] {
        std::string id;
        if (auto* cluster = peers->Cluster()) cluster->GetHostId(id);
        return id;
    };
    links.master = [peers]() -> Ref<MsgConnection> {
        auto* cluster = peers->Cluster();
        if (!cluster) return nullptr;
        Ref<Brix::Cluster::ClusterMaster> master;
        cluster->GetMaster(master);
        return master ? master->connection : nullptr;
    };
    links.utcNowUs = [context] { return context->UtcUs(); };
    const Ref<Brix::Notifications::Bus> bus(&context->Notifications());
    links.publish = [bus](Event* event) {
        Ref<Brix::Notifications::Notification<Event>> notification(
            new Brix::Notifications::Notification<Event>(event));
        notification->NotifyListeners(*bus);
    };
    return links;
}

// ------------------------------------------------------------------ module

bool EventManagerImpl::Init(EventManagerLinks links) {
    if (!links.peers)
        throw std::invalid_argument("EventManagerImpl::Init: no agent peers");
    Ref<EventManagerImpl> made(new EventManagerImpl(std::move(links)));
    EventManager::SetInstance(made.GetPtr());
    made->_links.peers->Install(static_cast<EventManager*>(made.GetPtr()));
    return made->Initialize();
}

EventManagerImpl::EventManagerImpl(EventManagerLinks links) : _links(std::move(links)) {}

EventManagerImpl::~EventManagerImpl() {
    // The same interface pointer that Init passed to Install, so that the peers can match the two.
    if (_links.peers) _links.peers->Uninstall(static_cast<EventManager*>(this));
}

// Creates the lock that SetHostId and SetLocalHost take and the queue that AppendEvent fills, so
// it has to run before any of them.
bool EventManagerImpl::Initialize() {
    _eventKey = 0;
    _tagKey = 0;
    // Configured in seconds but kept in microseconds, the unit of utcNowUs: the default 15 becomes
    // 15000000.
    _clockSkewThreshold =
        KvxConfig::GetLong(15, "qel.event.clockSkewThresholdSeconds") * 1000000;
    _hostIdLock = new KvxMutex("hostIdLock", 0);
    _workQueue = new Brix::WorkQueue("EventManager", 1, _links.timers);
    _workQueue->Start(true);
    // Drawn anew at every start, so that a restarted agent's keys, which
    // start at 0 again, differ from its earlier run's. Unread bytes stay 0.
    RandomBytesPosix(sizeof _tagVersion, &_tagVersion);
    if (_links.listen) {
        // The callback's Ref keeps the manager alive for as long as the table holds the callback.
        Ref<EventManagerImpl> self(this);
        MsgLib::ListenerTable& listeners =
            _links.listeners ? *_links.listeners : MsgLib::ProcessListeners();
        listeners.Register(
            Brix::Cluster::QEL_EVENT_MSG,
            [self](MsgConnection* connection, MsgLib::Msg* msg) {
                self->HandleEventMsg(connection, msg);
            });
    }
    return true;
}

void EventManagerImpl::SetHostId(const std::string& hostId) {
    KvxMutex::Locker hold(_hostIdLock.GetPtr());
    _hostId = hostId;
}

// While no host id has been set, the event is left as it came and only an error is logged. The
// lock is held until the id has been used, so SetHostId cannot change it halfway.
void EventManagerImpl::SetLocalHost(Event* event) {
    if (!event) return;
    KvxMutex::Locker hold(_hostIdLock.GetPtr());
    if (_hostId.empty()) {
        QUILLET_LOG(QelServiceLogger(), Level::Error,
                    "[EventManagerImpl] Event logged when not part of a cluster: %1",
                    FormatEvent(*event));
        return;
    }
    SetEventHost(event, _hostId);
}

// Leaves the work to the queue's thread. The Refs keep the manager and the event alive until the
// task has run. The event is not copied, and its key and tag are written later, so the caller
// should not touch it after this call.
void EventManagerImpl::AppendEvent(Event* event) {
    if (!event) return;
    Ref<Event> held(event);
    Ref<EventManagerImpl> self(this);
    _workQueue->Enqueue([self, held] { self->AppendEventInt(held.GetPtr()); });
}

void EventManagerImpl::AppendEventInt(Event* event) {
    // fetch_add returns the old value, so the first key is 0. The cast makes keys negative once
    // the counter passes 2147483647.
    event->key = static_cast<int32_t>(_eventKey.fetch_add(1));
    const std::string hostId = _links.hostId ? _links.hostId() : std::string();
    // Host id, start and running number together tell events apart across hosts and restarts. For
    // host "h1", a tag version of 0xFFFFFFFE and the third local event, the tag is "h1:-2:2".
    // Received events do not advance _tagKey.
    event->changeTag = hostId + ":" + std::to_string(static_cast<int32_t>(_tagVersion)) + ":" +
                       std::to_string(static_cast<int32_t>(_tagKey.fetch_add(1)));
    // Key and tag are set before this, so the master gets them too. Quillet exceptions from
    // serialising or sending are logged inside, and the local listeners still get the event.
    SendEventToMaster(event);
    Publish(event);
}

void EventManagerImpl::Publish(Event* event) {
    if (_links.publish) _links.publish(event);
}

// Does nothing when there is no master. The three steps fail differently: an event that cannot be
// serialised is dropped, an unreadable clock only costs the send time, and a failed send is logged
// without a retry.
void EventManagerImpl::SendEventToMaster(Event* event) {
    if (!event) return;
    Ref<MsgConnection> master = _links.master ? _links.master() : nullptr;
    if (!master) return;
    Brix::Cluster::EventText text;
    try {
        const Ostik::VersionMap* versions = Ostik::VersionMap::Get();
        const Ostik::Version* version =
            versions ? versions->FindVersion(kEventVersion) : nullptr;
        // Text in a fixed version lets agents with different newest versions read each other's
        // events. If the version map lacks it, the event is written without naming a version.
        if (version)
            Ostik::SerializeToString(text.text, event, version);
        else
            Ostik::SerializeToString(text.text, event);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(QelServiceLogger(), Level::Error,
                    "[EventManagerImpl] Failed to send event to master: %1", e);
        return;
    }
    try {
        // Read after serialising, so that the time spent there does not count as clock skew at the
        // receiver.
        const int64_t now = _links.utcNowUs();
        text.sendTimeUs = static_cast<uint64_t>(now);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(QelServiceLogger(), Level::Error,
                    "[EventManagerImpl] Failed to get current utc time: %1", e);
        text.sendTimeUs = kUnknownTime;
    }
    try {
        Ref<MsgLib::Msg> msg;
        Brix::Cluster::Encode(text, msg);
        master->Send(msg.GetPtr());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(QelServiceLogger(), Level::Error,
                    "[EventManagerImpl] Failed to send event to master: %1", e);
    }
}

// Runs on the thread that delivers the message, not on the work queue, so it can overlap with
// AppendEventInt; the atomic key counter allows that. The connection must not be null, while a
// null message is treated like one that does not parse.
void EventManagerImpl::HandleEventMsg(MsgConnection* connection, MsgLib::Msg* msg) {
    const std::string peer = connection->GetName();
    QUILLET_LOG(QelServiceLogger(), Level::Verbose, "[EventManagerImpl] Received event from %1",
                peer);
    Ref<Event> event;
    if (!msg || !ParseEventMsg(*msg, event)) {
        QUILLET_LOG(QelServiceLogger(), Level::Error,
                    "[EventManagerImpl] Could not deserialize event msg from %1", peer);
        connection->Close();
        return;
    }
    // Replaces the key given by the sender, whose counter also starts at 0 and would clash with
    // ours. The change tag stays the sender's.
    event->key = static_cast<int32_t>(_eventKey.fetch_add(1));
    Publish(event.GetPtr());
}

// Works in three stages: check and unpack the message, turn its text into an event, then correct
// the creation time. Only the first two can make it return false.
bool EventManagerImpl::ParseEventMsg(const MsgLib::Msg& msg, Ref<Event>& out) {
    Brix::Cluster::EventText text;
    const Brix::Cluster::MsgCheck check = Brix::Cluster::Decode(msg, text);
    if (!check.ok) {
        QUILLET_LOG(QelServiceLogger(), check.level, "%1", check.text);
        return false;
    }
    Ref<Ostik::Any> parsed;
    try {
        KvxUtil_DeserializeObject(parsed, text.text, false);
    } catch (const Quillet::Exception& e) {
        // Bad text from a peer is its fault, not ours: logged by the caller.
        QUILLET_LOG(QelServiceLogger(), Level::Verbose, "%1", e);
        return false;
    }
    if (!parsed) return false;
    out = Quillet::CheckedCast<Event>(parsed.GetPtr());
    try {
        // Skew is our clock minus the send time, so it is positive when the sender's clock is
        // behind, and it includes the time in transit. With our clock at 100000000 and a send time
        // of 40000000 it is 60000000; that exceeds a threshold of 15000000, so a creation time of
        // 39000000 becomes 99000000. The builtins return true on overflow, because a peer can send
        // any value.
        int64_t skew = 0, created = 0;
        if (text.sendTimeUs != kUnknownTime &&
            __builtin_sub_overflow(_links.utcNowUs(), static_cast<int64_t>(text.sendTimeUs),
                                   &skew))
            throw Quillet::InvalidArgumentException("send time out of range");
        // Small differences are left alone. An unknown send time leaves skew at 0 and ends here as
        // well.
        if (skew >= -_clockSkewThreshold && skew <= _clockSkewThreshold) return true;
        if (__builtin_add_overflow(out->createdTime.ToMicros(), skew, &created))
            throw Quillet::InvalidArgumentException("created time out of range");
        out->createdTime = Quillet::System::DateTime(created, false);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(QelServiceLogger(), Level::Error,
                    "[EventManagerImpl] Failed to get utc time to calculate clock skew: %1", e);
    }
    // Reached after a correction and also after a failed one. In the second case the event is
    // still accepted, with the creation time its sender gave it.
    return true;
}
