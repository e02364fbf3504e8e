#pragma once
// In-process publish/subscribe: writers post counted objects to named
// channels, readers registered on a channel receive them on the thread pool.
// Channels form a tree by path ("/a/" is the parent of "/a/b/"): a tree
// reader also receives what is written below its channel, and a writer can
// broadcast to its channel and everything below it.
//
// One mutex (the manager's) guards every queue, list and counter; callbacks
// run without it, one channel's messages in posting order on one pool thread
// at a time, so they may use channels themselves.
//
// The manager owns its channels; a channel and its endpoints reach the
// manager through a weak link. Releasing the manager's last reference ends
// the endpoints still open: their readers hear nothing more and drop their
// callbacks, Close does nothing and Write raises InvalidStateException.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::Service {

class ChannelManager final : public WeakLinkableImpl<System::LockableObjectImpl> {
public:
    class Queue;
    class EndpointBase;
    class ReaderImpl;
    class TreeReaderImpl;
    class WriterImpl;

    using Callback = std::function<void(ReaderImpl* reader, Object* message)>;
    // Runs a delivery as a work item; the App hands it to the process pool.
    using Scheduler = std::function<void(std::function<void()> work)>;

    explicit ChannelManager(Scheduler scheduler);
    ~ChannelManager() override;

    // A path must start with "/"; "/a" and "/a/" name the same channel.
    // Anything else raises InvalidArgumentException and creates nothing.
    // A reader receives what is posted after its creation, until Close.
    void CreateReader(const std::string& path, const Callback& callback, bool tree,
                      Ref<ReaderImpl>& out);
    void CreateWriter(const std::string& path, Ref<WriterImpl>& out);

    // The counters, then one line per channel in name order.
    std::string ToString() const override;

private:
    friend class EndpointBase;
    friend class WriterImpl;

    struct Record {
        Ref<Object> message;
        bool fromBroadcast;
        uint32_t generation;
    };
    using QueueMap = std::map<std::string, Ref<Queue>>;

    Queue* GetOrCreateQueue(const std::string& path);
    void Post(Queue* queue, Object* message, bool fromBroadcast);
    void Write(Queue* queue, Object* message, bool broadcast);
    void Deliver(Queue* queue);
    void DeliverTo(const Record& record, const std::list<Ref<ReaderImpl>>& readers);
    void Close(EndpointBase* endpoint);
    void RemoveIfIdle(Queue* queue);

    Scheduler _scheduler;
    QueueMap _queues;
    uint32_t _numTriggered = 0;
    uint32_t _generation = 0;
    uint32_t _createGeneration = 0;
};

class ChannelManager::EndpointBase : public ObjectImpl {
public:
    // The channel's normalised path, also after Close.
    virtual std::string GetName() const { return _name; }
    // Unregisters the endpoint; later calls do nothing.
    virtual void Close();

protected:
    explicit EndpointBase(Queue* queue);
    ~EndpointBase() override;

    friend class ChannelManager;
    Ref<Queue> _queue;  // none after Close
    std::string _name;
};

class ChannelManager::ReaderImpl : public EndpointBase {
public:
    ReaderImpl(Queue* queue, const Callback& callback, uint32_t generation);

private:
    friend class ChannelManager;
    Callback _callback;  // empty after Close
    std::list<Ref<ReaderImpl>>::iterator _position;
    uint32_t _generation;
};

class ChannelManager::TreeReaderImpl final : public ReaderImpl {
public:
    using ReaderImpl::ReaderImpl;
};

class ChannelManager::WriterImpl final : public EndpointBase {
public:
    explicit WriterImpl(Queue* queue) : EndpointBase(queue) {}

    // Posts to the channel; with broadcast also to every channel below it.
    // InvalidStateException after Close.
    virtual void Write(Object* message, bool broadcast);
};

}  // namespace Quillet::Service
