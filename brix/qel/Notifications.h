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

#include <algorithm>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "brix/qel/BrixUtil.h"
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
// Logs an add or remove line on the root logger.
void LogListenerChange(const char* verb, const std::type_info& type,
                       const std::type_info& listener, size_t count);
void LogListenerFailure(const std::type_info& listener, const std::string& what);
}  // namespace Detail

template <class T>
class Notification : public Quillet::ObjectImpl {
  public:
    using Handler = NotificationHandler<T>;

    Notification() = default;
    explicit Notification(T* change) { changes.emplace_back(change); }

    // False when the listener is already registered; it must not be null.
    static bool AddListener(Handler* listener) {
        List& list = GetList();
        KvxMutex::Locker hold(list.lock.GetPtr());
        if (Find(list, listener) != list.listeners.end()) return false;
        list.listeners.emplace_back(listener);
        listener->OnListenerAdded();
        Detail::LogListenerChange("Adding", typeid(T), typeid(*listener),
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
        Detail::LogListenerChange("Removing", typeid(T), typeid(*listener),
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

    std::vector<Quillet::Ref<T>> changes;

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

}  // namespace Brix::Notifications
