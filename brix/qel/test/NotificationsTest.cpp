// The per-type listener lists: registration, their log lines, and delivery
// on the publisher's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brix/qel/Notifications.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Exception.h"

namespace {

using Brix::Notifications::Notification;
using Brix::Notifications::NotificationHandler;

// One change type per test, so the process-wide lists do not meet.
template <int N>
struct Change : public Quillet::ObjectImpl {
    int value = 0;
};

template <int N>
class Listener : public NotificationHandler<Change<N>>, public Quillet::ObjectImpl {
  public:
    explicit Listener(std::vector<std::string>* seen, std::string name)
        : _seen(seen), _name(std::move(name)) {}
    void Handle(const Notification<Change<N>>* notification) override {
        _seen->push_back(_name + ":" +
                         std::to_string(notification->changes.front()->value));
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

template <int N>
void Publish(int value) {
    Quillet::Ref<Change<N>> change(new Change<N>);
    change->value = value;
    Quillet::Ref<Notification<Change<N>>> notification(
        new Notification<Change<N>>(change.GetPtr()));
    notification->NotifyListeners();
}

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
    EXPECT_FALSE(Notification<Change<1>>::AddListener(listener.GetPtr()));
    EXPECT_EQ(listener->added, 1);
    EXPECT_EQ(log.Count("Adding listener of type (anonymous namespace)::Change<1>: "
                        "(anonymous namespace)::Listener<1> (listeners = 1)"),
              1u);
    EXPECT_EQ(log.Count("Adding listener"), 1u);
    Publish<1>(7);
    EXPECT_EQ(seen, std::vector<std::string>{"l:7"});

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
    for (auto* l : {first.GetPtr(), second.GetPtr(), third.GetPtr()})
        Notification<Change<2>>::RemoveListener(l);
}

TEST_F(VerboseRoot, AListenerRemovingItselfGetsTheCurrentNotificationOnly) {
    std::vector<std::string> seen;
    Quillet::Ref<Listener<3>> self(new Listener<3>(&seen, "self")),
        after(new Listener<3>(&seen, "after"));
    self->onHandle = [&] { Notification<Change<3>>::RemoveListener(self.GetPtr()); };
    Notification<Change<3>>::AddListener(self.GetPtr());
    Notification<Change<3>>::AddListener(after.GetPtr());
    Publish<3>(1);
    Publish<3>(2);
    EXPECT_EQ(seen, (std::vector<std::string>{"self:1", "after:1", "after:2"}));
    Notification<Change<3>>::RemoveListener(after.GetPtr());
}

}  // namespace
