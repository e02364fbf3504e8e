#pragma once
// In-process change notifications: one listener list per change type T on
// each agent's bus (Bus, reached through the agent's context). A module
// registers a NotificationHandler<T>; a publisher builds a Notification<T>
// of one or more changes and hands it to every listener on one bus. The
// static AddListener, RemoveListener and NotifyListeners() use the process
// bus (ProcessBus()), which is also the bus of the process's own context,
// for code that has no context.
//
// Threads: any thread may add, remove or publish. A list's lock
// ("NotificationListMutex<T>") guards only the list and is held while the
// added/removed hooks run, never while Handle runs: delivery works on a copy
// taken under the lock, so a listener may add or remove listeners (itself
// included) from inside Handle, taking effect from the next notification; a
// listener removed during a delivery still receives it. Listeners run on
// the publisher's thread, in registration order. A listener that throws is
// logged ("Listener %1 threw exception: %2") and the remaining listeners
// still receive the notification; nothing reaches the publisher.
//
// A QueueingListener<T> does its work on its own work queue instead: Handle
// only queues a copy of the changes. Adding and removing it each advance its
// incarnation, and a queued item whose incarnation is no longer current is
// dropped when it runs, so nothing queued before a RemoveListener (or before
// the listener was added again) is processed. Queued items hold the listener
// by plain pointer: its owner keeps it alive until its queue has run them.
// A QueueingListener is on at most one bus at a time.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "brix/qel/common/BrixUtil.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Notifications {

template <class T>
class Notification;

template <class T>
class NotificationHandler : public virtual Quillet::Object {
  public:
    virtual void Handle(const Notification<T>* notification) = 0;
    virtual void OnListenerAdded() {}
    virtual void OnListenerRemoved() {}
};

namespace Detail {
// Names a notified type in the lines below without asking for its own type
// information, which a change record keeps beside its implementation, in a
// library above some of its listeners.
template <class T>
struct TypeTag {};
// The `type` arguments below are TypeTag<T>'s.
// Logs an add or remove line on the root logger.
void LogListenerChange(bool added, const std::type_info& type, const std::type_info& listener,
                       size_t count);
void LogListenerFailure(const std::type_info& listener, const std::string& what);
// The "Notifications" logger, made on the first call.
Quillet::Service::Logger* GetNotificationsLogger();
void LogStaleNotification(const std::type_info& type, uint64_t queued, uint64_t current);
void DumpQueueingListener(const std::type_info& type, Brix::WorkQueue* queue,
                          Quillet::Writer* writer, int indent);
}  // namespace Detail

// One agent's listener lists, one per change type, each made on first use
// and kept as long as the bus. Listeners on one bus never see what is
// published on another.
class Bus : public Quillet::ObjectImpl {
  public:
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // False when the listener is already on this bus; it must not be null.
    template <class T>
    bool AddListener(NotificationHandler<T>* listener);
    // False when the listener was not on this bus; its hook is not called then.
    template <class T>
    bool RemoveListener(NotificationHandler<T>* listener);
    template <class T>
    void Publish(const Notification<T>& notification);
    // Makes the type's list and its lock, so that start-up has made every
    // list before any module registers.
    template <class T>
    void Setup() {
        ListOf<T>();
    }

  private:
    ~Bus() override = default;

    struct AnyList {
        virtual ~AnyList() = default;
    };
    template <class T>
    struct List;
    template <class T>
    List<T>& ListOf();

    // Guards _lists only; never held while a list's lock is taken.
    std::mutex _listsLock;
    std::unordered_map<std::type_index, std::unique_ptr<AnyList>> _lists;
};

// The process's bus, used until the process ends.
inline Bus& ProcessBus() {
    static Bus* bus = [] {
        Bus* made = new Bus;
        made->IncRef();  // no counted reference ever frees it
        return made;
    }();
    return *bus;
}

template <class T>
class Notification : public Quillet::ObjectImpl {
  public:
    using Handler = NotificationHandler<T>;

    Notification() = default;
    explicit Notification(T* change) { changes.emplace_back(change); }
    // From a range of counted references (a vector's or a list's).
    template <class Iterator>
    Notification(Iterator first, Iterator last) : changes(first, last) {}

    // On the process bus; see Bus for the answers.
    static bool AddListener(Handler* listener) {
        return ProcessBus().AddListener<T>(listener);
    }
    static bool RemoveListener(Handler* listener) {
        return ProcessBus().RemoveListener<T>(listener);
    }
    void NotifyListeners() const { ProcessBus().Publish(*this); }
    void NotifyListeners(Bus& bus) const { bus.Publish(*this); }
    static void Setup() { ProcessBus().Setup<T>(); }

    std::vector<Quillet::Ref<T>> changes;
    // The changes name every object of their kind, not only changed ones:
    // an object left out is gone.
    bool fullList = false;
};

template <class T>
struct Bus::List : Bus::AnyList {
    Quillet::Ref<KvxMutex> lock{new KvxMutex("NotificationListMutex<T>", 0)};
    std::vector<Quillet::Ref<NotificationHandler<T>>> listeners;

    auto Find(NotificationHandler<T>* listener) {
        return std::find_if(
            listeners.begin(), listeners.end(),
            [listener](const Quillet::Ref<NotificationHandler<T>>& entry) {
                return entry.GetPtr() == listener;
            });
    }
};

template <class T>
Bus::List<T>& Bus::ListOf() {
    // Keyed by the tag, not by T: see TypeTag.
    const std::type_index key(typeid(Detail::TypeTag<T>));
    std::lock_guard<std::mutex> hold(_listsLock);
    std::unique_ptr<AnyList>& slot = _lists[key];
    if (!slot) slot = std::make_unique<List<T>>();
    return static_cast<List<T>&>(*slot);
}

template <class T>
bool Bus::AddListener(NotificationHandler<T>* listener) {
    List<T>& list = ListOf<T>();
    KvxMutex::Locker hold(list.lock.GetPtr());
    if (list.Find(listener) != list.listeners.end()) return false;
    list.listeners.emplace_back(listener);
    listener->OnListenerAdded();
    Detail::LogListenerChange(true, typeid(Detail::TypeTag<T>), typeid(*listener),
                              list.listeners.size());
    return true;
}

template <class T>
bool Bus::RemoveListener(NotificationHandler<T>* listener) {
    List<T>& list = ListOf<T>();
    KvxMutex::Locker hold(list.lock.GetPtr());
    auto found = list.Find(listener);
    if (found == list.listeners.end()) return false;
    listener->OnListenerRemoved();
    Quillet::Ref<NotificationHandler<T>> keep = *found;  // logged after unlinking
    list.listeners.erase(found);
    Detail::LogListenerChange(false, typeid(Detail::TypeTag<T>), typeid(*listener),
                              list.listeners.size());
    return true;
}

template <class T>
void Bus::Publish(const Notification<T>& notification) {
    std::vector<Quillet::Ref<NotificationHandler<T>>> copy;
    {
        List<T>& list = ListOf<T>();
        KvxMutex::Locker hold(list.lock.GetPtr());
        copy = list.listeners;
    }
    for (const Quillet::Ref<NotificationHandler<T>>& listener : copy) {
        try {
            listener->Handle(&notification);
        } catch (const std::exception& e) {
            Detail::LogListenerFailure(typeid(*listener), e.what());
        }
    }
}

template <class T>
class QueueingListener : public NotificationHandler<T> {
  public:
    QueueingListener() = default;
    explicit QueueingListener(Brix::WorkQueue* queue) : _queue(queue) {}

    void Handle(const Notification<T>* notification) override {
        std::vector<Quillet::Ref<T>> changes = notification->changes;
        const uint64_t queued = incarnation.load();
        QueueingListener* self = this;
        _queue->Enqueue([self, changes = std::move(changes), queued] {
            const uint64_t current = self->incarnation.load();
            if (current != queued) {
                Detail::LogStaleNotification(typeid(Detail::TypeTag<T>), queued, current);
                return;
            }
            self->HandleChanges(changes);
        });
    }
    void OnListenerAdded() override { incarnation.fetch_add(1); }
    void OnListenerRemoved() override { incarnation.fetch_add(1); }

    virtual void Dump(Quillet::Writer* writer, int indent) {
        Detail::DumpQueueingListener(typeid(Detail::TypeTag<T>), _queue.GetPtr(), writer,
                                     indent);
    }
    // The owner's processing of one notification's changes, on _queue.
    virtual void HandleChanges(const std::vector<Quillet::Ref<T>>& changes) = 0;

  protected:
    // Set before the first registration.
    Quillet::Ref<Brix::WorkQueue> _queue;
    std::atomic<uint64_t> incarnation{0};
};

}  // namespace Brix::Notifications
