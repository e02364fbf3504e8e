#pragma once
// Propagation of remote tasks' information to waiting clients: a publisher
// fed with the updates of one source keeps a channel per remote task; a
// listener asks a channel for information newer than the version it has
// seen and is called back on an update, a time-out or a disconnection.
// Callbacks never run under a lock: deliveries are work items under the
// waiting client's operation id.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bindings/pravl/pravl.query.fwd.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class Any;
class MethodFault;
class MoRef;
}  // namespace Ostik
namespace Zund {
class TaskInfo;
}

class TaskInfoChannel;

class TaskInfoPublisher : public Quillet::ObjectImpl {
  public:
    explicit TaskInfoPublisher(const std::string& name);

    // The generation of the running feed, or -1 when it cannot be started.
    int32_t IncListeners();
    void DecListeners(int32_t generation);
    // Null when the generation is not the current one; HostNotReachable when
    // a channel must be made while the feed does not run.
    Quillet::Ref<TaskInfoChannel> GetChannel(Ostik::MoRef* task, int32_t generation);
    // For the feed: with create a missing channel is made and pinned.
    Quillet::Ref<TaskInfoChannel> GetChannelForUpdate(Ostik::MoRef* task, bool create);
    void RemoveChannel(Ostik::MoRef* task);
    // For StopFeed, with the publisher's lock held.
    void ResetChannels(Ostik::MethodFault* fault);

    const std::string& GetName() const { return _name; }
    int32_t GetGeneration();

    // The feed's filter over a task manager's recent tasks: their "info".
    static Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> MakeRecentTaskFilter(
        Ostik::MoRef* taskManager);

  protected:
    ~TaskInfoPublisher() override;
    // Starts the feed; calls ready once it runs (before returning when it is
    // ready at once, with the lock held). False when it cannot start.
    virtual bool StartFeed(std::function<void()> ready) = 0;
    // Called with the lock held; resets the publisher (ResetChannels).
    virtual void StopFeed() = 0;
    KvxMutex& GetLock() { return *_lock; }

  private:
    Quillet::Ref<TaskInfoChannel> Lookup(Ostik::MoRef* task, int mode);
    void RemoveLocked(const std::string& key, Ostik::MethodFault* fault);

    Quillet::Ref<KvxMutex> _lock;
    std::string _name;
    std::unordered_map<std::string, Quillet::Ref<TaskInfoChannel>> _channels;
    std::list<Quillet::Ref<TaskInfoChannel>> _pinned;
    int32_t _starting = 0;
    int32_t _active = 0;
    int32_t _generation = 0;
    bool _feedRunning = false;
};

class TaskInfoChannel : public Quillet::ObjectImpl {
  public:
    using Done = std::function<void()>;
    using FaultCallback = std::function<void(Ostik::MethodFault*)>;
    // Where a waiting caller gets the information; shared with the caller.
    using InfoSlot = std::shared_ptr<Quillet::Ref<Zund::TaskInfo>>;

    explicit TaskInfoChannel(Ostik::MoRef* task);

    void SetConnected();
    void SetTaskInfo(Zund::TaskInfo* info);
    // path names a property of the task information ("state", "progress").
    void ApplyChange(const std::string& path, Ostik::Any* value);
    void NotifyWaiters();
    void SetDisconnected(Ostik::MethodFault* fault);
    // Answers at once when the caller's version is behind, waits otherwise;
    // a time-out below 1 ms waits without limit.
    void GetTaskInfo(std::shared_ptr<int64_t> version, int64_t timeoutMs, bool inPlace,
                     InfoSlot out, Done done, FaultCallback fault);

    Ostik::MoRef* GetTask() const { return _task.GetPtr(); }
    int64_t GetVersion();
    bool IsConnected();
    // Monotonic microseconds of the first update that showed the task ended.
    int64_t GetCompletedUs();
    size_t GetWaiterCount();

  private:
    struct TaskContext {
        Done done;
        FaultCallback fault;
        std::shared_ptr<int64_t> version;
        InfoSlot out;
        std::shared_ptr<KvxScheduler::Timer> timer;
        bool inPlace;
    };

    ~TaskInfoChannel() override = default;
    void NoteCompletion();
    std::string DeliveryOpId();
    void DeliverUpdates();
    void DeliverDisconnect();
    void TimedOut(const std::shared_ptr<TaskContext>& context);

    Quillet::Ref<KvxMutex> _lock;
    Quillet::Ref<Ostik::MoRef> _task;
    int64_t _created;
    int64_t _completed = 0;
    std::string _opId;
    Quillet::Ref<Zund::TaskInfo> _info;
    Quillet::Ref<Ostik::MethodFault> _fault;
    std::list<std::shared_ptr<TaskContext>> _waiters;
    int64_t _version = 0;
    bool _connected = false;
};

// A client's subscription; always owned by a shared pointer.
class TaskInfoListener : public std::enable_shared_from_this<TaskInfoListener> {
  public:
    TaskInfoListener(TaskInfoPublisher* publisher, std::string hostKey,
                     Ostik::StubAdapter* adapter);
    virtual ~TaskInfoListener();

    // Registers a waiter for the task: done when newer information is in
    // out, fault with Timedout after timeoutMs without news, or with the
    // channel's fault. HostCommunication when no channel can be had goes to
    // fault.
    void Listen(Ostik::MoRef* task, int64_t timeoutMs, bool inPlace,
                Quillet::Ref<TaskInfoChannel>* channel, TaskInfoChannel::InfoSlot out,
                TaskInfoChannel::Done done, TaskInfoChannel::FaultCallback fault);
    void StopListening();

    const std::string& GetHostKey() const { return _hostKey; }
    // The host's client adapter; null while the host is not connected.
    virtual Ostik::StubAdapter* GetStubAdapter();
    void SetStubAdapter(Ostik::StubAdapter* adapter);

  private:
    Quillet::Ref<TaskInfoPublisher> _publisher;
    int32_t _generation;
    std::string _hostKey;
    std::mutex _lock;
    Quillet::Ref<Ostik::StubAdapter> _adapter;
    Quillet::Ref<Ostik::MoRef> _task;
    std::unordered_map<std::string, int64_t> _versions;
};
