#pragma once
// The master's record of the last event it accepted from each host, by the
// version and key of the host's event sequence that every event's change
// tag carries ("hostId:version:key"), so that an event re-sent by a slave
// is dropped. An event of the host's last version is new only when its key
// is higher; an event of any other version is new, and its pair becomes
// the host's. No lock: the service object calls it under its own.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quillet/system/Object.h"

namespace Zund::Event {
class Event;
}

class KvxHovaEventManager : public Quillet::ObjectImpl {
  public:
    using Pair = std::pair<uint32_t, uint32_t>;  // version, key
    using Staged = std::unordered_map<std::string, Pair>;
    using SeenHosts = std::unordered_set<std::string>;

    KvxHovaEventManager();

    // False, logged, unless the tag has three pieces and two numbers.
    static bool ParseChangeTag(const Zund::Event::Event& event, std::string& hostId,
                               uint32_t& version, uint32_t& key);
    bool GetLastVersion(const std::string& hostId, uint32_t& version, uint32_t& key) const;
    void SetVersion(uint32_t version, uint32_t key, const std::string& hostId);
    // True when the event must be dropped; otherwise its pair is staged.
    bool IsDuplicateEvent(Staged& firstStaged, Staged& staged, SeenHosts& seenHosts,
                          uint32_t currentVersion, uint32_t currentKey, uint32_t version,
                          uint32_t key, const std::string& hostId) const;
    void UpdateVersion(const Staged& staged, const Pair& pair, const std::string& hostId);
    // An empty id clears every host.
    void ClearHistory(const std::string& hostId);

  private:
    std::unordered_map<std::string, Pair> _history;
};
