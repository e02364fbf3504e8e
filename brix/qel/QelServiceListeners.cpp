/*
 * Connects plain callbacks to the notification lists. Each Follow function wraps its callback in a
 * listener object, gets it registered and returns it as an opaque Quillet::Object. The caller
 * keeps that object and gives it back to the matching Unfollow function, which recovers the
 * concrete type with dynamic_cast and unregisters it. The listeners unpack a notification into
 * callback arguments and keep no state beyond the callback. QelPublishDump goes the other way and
 * sends a dump notification to the listeners.
 */
#include <functional>

#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/qel/QelServiceFeeds.h"
#include "brix/qel/Notifications.h"

namespace {

using Brix::Notifications::ClusterConfigChange;
using Brix::Notifications::ClusterStateChange;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::InitialProtectedList;
using Brix::Notifications::Notification;

// Forwards the state of the first change alone: further changes in the same notification are not
// looked at, and an empty notification calls nothing.
class StateListener final : public Brix::Notifications::NotificationHandler<ClusterStateChange>,
                            public Quillet::ObjectImpl {
  public:
    explicit StateListener(std::function<void(uint32_t)> handle) : _handle(std::move(handle)) {}
    void Handle(const Notification<ClusterStateChange>* notification) override {
        if (!notification->changes.empty()) _handle(notification->changes.front()->state);
    }

  private:
    std::function<void(uint32_t)> _handle;
};

// Calls the handler once per change, in the notification's order, so three changes with a null
// second one give two calls. The handler takes a reference, which is why null entries are skipped
// first.
template <class T>
class FeedListener final : public Brix::Notifications::NotificationHandler<T>,
                           public Quillet::ObjectImpl {
  public:
    explicit FeedListener(std::function<void(const T&)> handle) : _handle(std::move(handle)) {}
    void Handle(const Notification<T>* notification) override {
        for (const Quillet::Ref<T>& change : notification->changes)
            if (change) _handle(*change);
    }

  private:
    std::function<void(const T&)> _handle;
};

// The three listeners of one master term.
class MasterListeners final : public Quillet::ObjectImpl {
  public:
    // Each lambda captures its own copy of feeds, so the caller's struct need not outlive the
    // constructor. The body registers only after all three listeners have been built.
    explicit MasterListeners(const QelMasterFeeds& feeds)
        : hosts(new FeedListener<HostStateChange>([feeds](const HostStateChange& c) {
              feeds.host(c.hostId, c.removed, c.state);
          })),
          datastores(new FeedListener<DsStateChange>(
              [feeds](const DsStateChange& c) { feeds.datastore(c.path, c.changeType); })),
          protectedLists(new FeedListener<InitialProtectedList>(
              [feeds](const InitialProtectedList& c) {
                  feeds.protectedList(c.datastorePath, c.vmIds);
              })) {
        Notification<HostStateChange>::AddListener(hosts.GetPtr());
        Notification<DsStateChange>::AddListener(datastores.GetPtr());
        Notification<InitialProtectedList>::AddListener(protectedLists.GetPtr());
    }
    // Mirrors the constructor's registrations with the same pointers. The class declares no
    // destructor that would do this, so a feed added above needs its own line here.
    void Remove() {
        Notification<HostStateChange>::RemoveListener(hosts.GetPtr());
        Notification<DsStateChange>::RemoveListener(datastores.GetPtr());
        Notification<InitialProtectedList>::RemoveListener(protectedLists.GetPtr());
    }

    Quillet::Ref<FeedListener<HostStateChange>> hosts;
    Quillet::Ref<FeedListener<DsStateChange>> datastores;
    Quillet::Ref<FeedListener<InitialProtectedList>> protectedLists;
};

}  // namespace

Quillet::Ref<Quillet::Object> QelFollowMasterFeeds(const QelMasterFeeds& feeds) {
    return Quillet::Ref<Quillet::Object>(new MasterListeners(feeds));
}

// The cast gives null for a null pointer or for an object from another Follow function, and then
// nothing is removed.
void QelUnfollowMasterFeeds(Quillet::Object* listeners) {
    if (auto* master = dynamic_cast<MasterListeners*>(listeners)) master->Remove();
}

Quillet::Ref<Quillet::Object> QelFollowClusterState(std::function<void(uint32_t)> handle) {
    // The local Ref holds the listener while it is registered. The returned Ref is built from the
    // same pointer, so the later removal names the very listener that was added.
    Quillet::Ref<StateListener> listener(new StateListener(std::move(handle)));
    Notification<ClusterStateChange>::AddListener(listener.GetPtr());
    return Quillet::Ref<Quillet::Object>(listener.GetPtr());
}

void QelUnfollowClusterState(Quillet::Object* listener) {
    if (auto* state = dynamic_cast<StateListener*>(listener))
        Notification<ClusterStateChange>::RemoveListener(state);
}

namespace {

class ConfigListener final : public Brix::Notifications::NotificationHandler<ClusterConfigChange>,
                             public Quillet::ObjectImpl {
  public:
    explicit ConfigListener(std::function<void()> handle) : _handle(std::move(handle)) {}
    // Runs once per notification and ignores its content, so even one without changes calls the
    // handler.
    void Handle(const Notification<ClusterConfigChange>*) override { _handle(); }

  private:
    std::function<void()> _handle;
};

}  // namespace

Quillet::Ref<Quillet::Object> QelFollowClusterConfig(std::function<void()> handle) {
    Quillet::Ref<ConfigListener> listener(new ConfigListener(std::move(handle)));
    Notification<ClusterConfigChange>::AddListener(listener.GetPtr());
    return Quillet::Ref<Quillet::Object>(listener.GetPtr());
}

void QelUnfollowClusterConfig(Quillet::Object* listener) {
    if (auto* config = dynamic_cast<ConfigListener*>(listener))
        Notification<ClusterConfigChange>::RemoveListener(config);
}

namespace {

using Brix::Notifications::DumpStateChange;

class DumpListener final : public Brix::Notifications::NotificationHandler<DumpStateChange>,
                           public Quillet::ObjectImpl {
  public:
    explicit DumpListener(std::function<void(Quillet::Writer&, uint32_t)> handle)
        : _handle(std::move(handle)) {}
    void Handle(const Notification<DumpStateChange>* notification) override {
        if (notification->changes.empty()) return;
        const Quillet::Ref<DumpStateChange>& first = notification->changes.front();
        // The handler takes the writer by reference, so both the change and its writer must be
        // non-null before the call.
        if (first && first->writer) _handle(*first->writer, first->kind);
    }

  private:
    std::function<void(Quillet::Writer&, uint32_t)> _handle;
};

}  // namespace

Quillet::Ref<Quillet::Object> QelFollowDumps(
    std::function<void(Quillet::Writer&, uint32_t)> handle) {
    Quillet::Ref<DumpListener> listener(new DumpListener(std::move(handle)));
    Notification<DumpStateChange>::AddListener(listener.GetPtr());
    return Quillet::Ref<Quillet::Object>(listener.GetPtr());
}

void QelUnfollowDumps(Quillet::Object* listener) {
    if (auto* dump = dynamic_cast<DumpListener*>(listener))
        Notification<DumpStateChange>::RemoveListener(dump);
}

// The local Ref keeps the notification until NotifyListeners returns. DumpListener drops a change
// without a writer, so a null writer reaches no callback through it.
void QelPublishDump(Quillet::Writer* writer, uint32_t reason) {
    Quillet::Ref<Notification<DumpStateChange>> notification(
        new Notification<DumpStateChange>(new DumpStateChange(writer, reason)));
    notification->NotifyListeners();
}
