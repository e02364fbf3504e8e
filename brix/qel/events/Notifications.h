#pragma once
// In-process change notifications: one process-wide listener list per change
// type T. A module registers a NotificationHandler<T>; a publisher builds a
// Notification<T> of one or more changes and hands it to every listener.
//
// Threads: any thread may add, remove or publish. The list's lock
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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <typeinfo>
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

template <class T>
class Notification : public Quillet::ObjectImpl {
  public:
    using Handler = NotificationHandler<T>;

    Notification() = default;
    explicit Notification(T* change) { changes.emplace_back(change); }
    // From a range of counted references (a vector's or a list's).
    template <class Iterator>
    Notification(Iterator first, Iterator last) : changes(first, last) {}

    // False when the listener is already registered; it must not be null.
    static bool AddListener(Handler* listener) {
        List& list = GetList();
        KvxMutex::Locker hold(list.lock.GetPtr());
        if (Find(list, listener) != list.listeners.end()) return false;
        list.listeners.emplace_back(listener);
        listener->OnListenerAdded();
        Detail::LogListenerChange(true, typeid(Detail::TypeTag<T>), typeid(*listener),
                                  list.listeners.size());
        return true;
    }

    // False when the listener was not registered; its hook is not called then.
    static bool RemoveListener(Handler* listener) {
        List& list = GetList();
        KvxMutex::Locker hold(list.lock.GetPtr());
        auto found = Find(list, listener);
        if (found == list.listeners.end()) return false;
        listener->OnListenerRemoved();
        Quillet::Ref<Handler> keep = *found;  // logged after unlinking
        list.listeners.erase(found);
        Detail::LogListenerChange(false, typeid(Detail::TypeTag<T>), typeid(*listener),
                                  list.listeners.size());
        return true;
    }

    void NotifyListeners() const {
        std::vector<Quillet::Ref<Handler>> copy;
        {
            List& list = GetList();
            KvxMutex::Locker hold(list.lock.GetPtr());
            copy = list.listeners;
        }
        for (const Quillet::Ref<Handler>& listener : copy) {
            try {
                listener->Handle(this);
            } catch (const std::exception& e) {
                Detail::LogListenerFailure(typeid(*listener), e.what());
            }
        }
    }

    // Makes the type's list and its lock, so that start-up has made every
    // list before any module registers.
    static void Setup() { GetList(); }

    std::vector<Quillet::Ref<T>> changes;
    // The changes name every object of their kind, not only changed ones:
    // an object left out is gone.
    bool fullList = false;

  private:
    struct List {
        Quillet::Ref<KvxMutex> lock{new KvxMutex("NotificationListMutex<T>", 0)};
        std::vector<Quillet::Ref<Handler>> listeners;
    };

    static List& GetList() {
        static List* list = new List;  // used until the process ends
        return *list;
    }

    static auto Find(List& list, Handler* listener) {
        return std::find_if(list.listeners.begin(), list.listeners.end(),
                            [listener](const Quillet::Ref<Handler>& entry) {
                                return entry.GetPtr() == listener;
                            });
    }
};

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
