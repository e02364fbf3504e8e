#pragma once
// The event manager's implementation, with what it reaches outside itself
// passed in, so that tests run two of them in one process. It talks to the
// master over the cluster's agent connections, so it lives above the cluster
// manager; the modules below reach it through the interface in events/.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/transport/MsgLib.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Ref.h"

struct EventManagerLinks {
    // The agent's host id as the cluster manager knows it.
    std::function<std::string()> hostId;
    // The connection to the master, null when there is none.
    std::function<Quillet::Ref<MsgConnection>()> master;
    // UTC microseconds since 1970; throws a core-library exception when the
    // clock cannot be read.
    std::function<int64_t()> utcNowUs;
    // Hands an event to the local listeners.
    std::function<void(Zund::Event::Event*)> publish;
    // Installs the type-17 listener.
    bool listen = true;
    // The agent's listener table, which that listener goes to (null: the
    // process's).
    Quillet::Ref<MsgLib::ListenerTable> listeners;
    // The agent's peers, which Init installs the manager into; Init
    // refuses links without them. A manager made without them is installed
    // nowhere.
    Quillet::Ref<Brix::AgentPeers> peers;
    // The agent's scheduler, which runs the manager's queue and outlives it
    // (null: the process pool).
    KvxScheduler* timers = nullptr;
};

// The cluster manager of the agent's peers, and the UTC clock, bus,
// listener table and scheduler of the agent's context, which is required
// (std::invalid_argument without it).
EventManagerLinks DefaultEventManagerLinks(Quillet::Ref<Brix::AgentContext> context);

class EventManagerImpl final : public EventManager, public Quillet::ObjectImpl {
  public:
    // Creates, installs as the process-wide instance and into links.peers
    // (std::invalid_argument without them), and initialises the manager;
    // false when that fails.
    static bool Init(EventManagerLinks links);

    explicit EventManagerImpl(EventManagerLinks links);
    // Leaves the peers it was installed into.
    ~EventManagerImpl() override;
    bool Initialize();

    void SetHostId(const std::string& hostId) override;
    void SetLocalHost(Zund::Event::Event* event) override;
    void AppendEvent(Zund::Event::Event* event) override;
    void SendEventToMaster(Zund::Event::Event* event) override;

    // On the queue's thread.
    void AppendEventInt(Zund::Event::Event* event);
    // The type-17 listener: a message that does not parse closes the
    // connection.
    void HandleEventMsg(MsgConnection* connection, MsgLib::Msg* msg);
    // False, logged, for a message that is too short, whose length does not
    // match its text, or whose text is no object; TypeMismatchException
    // when the object is not an event.
    bool ParseEventMsg(const MsgLib::Msg& msg, Quillet::Ref<Zund::Event::Event>& out);

    uint32_t GetTagVersion() const { return _tagVersion; }
    int64_t GetClockSkewThreshold() const { return _clockSkewThreshold; }
    // Waits until every queued event was handled (tests).
    bool WaitIdle(int64_t timeoutMs) { return _workQueue->WaitIdle(timeoutMs); }

  private:
    void Publish(Zund::Event::Event* event);

    EventManagerLinks _links;
    Quillet::Ref<Brix::WorkQueue> _workQueue;
    std::atomic<uint32_t> _eventKey{0};
    std::atomic<uint32_t> _tagKey{0};
    uint32_t _tagVersion = 0;
    int64_t _clockSkewThreshold = 0;
    Quillet::Ref<KvxMutex> _hostIdLock;
    std::string _hostId;
};
