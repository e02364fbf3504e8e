// The master's event history: change tags, and which events of a host are
// dropped as seen before, driven the way the service object calls it.

#include <gtest/gtest.h>

#include "bindings/zund/zund.event.h"
#include "kvx/common/KvxHovaEventManager.h"

namespace {

// What the service object does with one event; true when it is kept.
bool Receive(KvxHovaEventManager& history, const std::string& tag) {
    Quillet::Ref<Zund::Event::EventEx> event = new Zund::Event::EventEx;
    event->eventTypeId = "com.tolvex.qvp.HA.Test";
    event->changeTag = tag;
    std::string host;
    uint32_t version = 0, key = 0, currentVersion = 0, currentKey = 0;
    if (!KvxHovaEventManager::ParseChangeTag(*event, host, version, key)) return false;
    if (!history.GetLastVersion(host, currentVersion, currentKey)) {
        history.SetVersion(version, key, host);
        return true;
    }
    KvxHovaEventManager::Staged first, staged;
    KvxHovaEventManager::SeenHosts seen;
    if (history.IsDuplicateEvent(first, staged, seen, currentVersion, currentKey, version, key,
                                 host))
        return false;
    history.UpdateVersion(staged, first.at(host), host);
    return true;
}

TEST(HovaEventHistory, SequenceOfEventsFromOneHost) {
    Quillet::Ref<KvxHovaEventManager> history = new KvxHovaEventManager;
    struct Step {
        const char* tag;
        bool kept;
    } steps[] = {
        {"host-1:7:5", true},    // the first event starts the history
        {"host-1:7:5", false},   // the same key again
        {"host-1:7:6", true},    // one higher
        {"host-1:7:2", false},   // lower, same version
        {"host-1:3:1", true},    // another version, even an older one
        {"host-1:3:1", false},
        {"host-1:7", false},     // two pieces
        {"host-1:x:1", false},   // not a number
        {"host-1::3:2", true},   // an empty piece is dropped: three remain
        {"host-2:3:1", true},    // hosts are apart
    };
    for (const Step& step : steps) EXPECT_EQ(Receive(*history, step.tag), step.kept) << step.tag;
    uint32_t version = 0, key = 0;
    ASSERT_TRUE(history->GetLastVersion("host-1", version, key));
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(key, 2u);

    history->ClearHistory("host-9");  // only logged
    history->ClearHistory("host-1");
    EXPECT_FALSE(history->GetLastVersion("host-1", version, key));
    EXPECT_TRUE(Receive(*history, "host-1:3:2"));
    history->ClearHistory("");
    EXPECT_FALSE(history->GetLastVersion("host-2", version, key));
    EXPECT_TRUE(Receive(*history, "host-2:3:1"));
}

}  // namespace
