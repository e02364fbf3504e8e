/*
 * Filters incoming events by the change tag they carry. ParseChangeTag splits the tag,
 * GetLastVersion fetches the pair recorded for the host, and IsDuplicateEvent compares the two.
 * That comparison never touches the record: it only stages new pairs in maps the caller owns, and
 * UpdateVersion or SetVersion stores them later.
 */
#include "kvx/common/KvxHovaEventManager.h"

#include <vector>

#include "bindings/zund/zund.event.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"

namespace Level = Quillet::Service::Level;

KvxHovaEventManager::KvxHovaEventManager() : _history(1) { _history.max_load_factor(1.0); }

// The outputs count only when true is returned: a tag "h:7:x" sets version to 7 before the key
// fails to parse, and leaves hostId as it was.
bool KvxHovaEventManager::ParseChangeTag(const Zund::Event::Event& event, std::string& hostId,
                                         uint32_t& version, uint32_t& key) {
    auto* extended = dynamic_cast<const Zund::Event::EventEx*>(&event);
    const std::string name = extended ? extended->eventTypeId : event.GetType()->GetName();
    const std::string tag = event.changeTag.GetValueOr(std::string());
    auto invalid = [&] {
        QUILLET_LOG(KvxLog::Hova(), Level::Error,
                    "Invalid change tag for event %1: %2 - skipping event", name, tag);
        return false;
    };
    std::vector<std::string> pieces;
    if (Quillet::Tokenize(tag, pieces, ":") != 3) return invalid();
    try {
        version = static_cast<uint32_t>(Quillet::ParseInt(pieces[1]));
        key = static_cast<uint32_t>(Quillet::ParseInt(pieces[2]));
    } catch (const Quillet::Exception&) {
        return invalid();
    }
    hostId = pieces[0];
    return true;
}

// For an unknown host the outputs keep the caller's values, so test the result first.
bool KvxHovaEventManager::GetLastVersion(const std::string& hostId, uint32_t& version,
                                         uint32_t& key) const {
    auto found = _history.find(hostId);
    if (found == _history.end()) return false;
    version = found->second.first;
    key = found->second.second;
    return true;
}

void KvxHovaEventManager::SetVersion(uint32_t version, uint32_t key, const std::string& hostId) {
    _history[hostId] = Pair(version, key);
}

// The three collections carry state from one call to the next, so related events must be passed
// with the same ones.
bool KvxHovaEventManager::IsDuplicateEvent(Staged& firstStaged, Staged& staged,
                                           SeenHosts& seenHosts, uint32_t currentVersion,
                                           uint32_t currentKey, uint32_t version, uint32_t key,
                                           const std::string& hostId) const {
    if (version != currentVersion) {
        // Versions are compared only for equality. Once the host has shown an event of the current
        // version, one of another version is taken as older; before that it starts a new sequence,
        // even with a lower number.
        if (seenHosts.count(hostId)) {
            QUILLET_LOG(KvxLog::Hova(), Level::Verbose,
                        "Ignoring event from host %1 with version %2 since it comes before "
                        "current version %3",
                        hostId, version, currentVersion);
            return true;
        }
    } else {
        seenHosts.insert(hostId);
        // Equal keys are dropped too. The comparison is signed, so a stored 0xFFFFFFFF counts as
        // -1 and key 0 is still newer.
        if (static_cast<int32_t>(currentKey) >= static_cast<int32_t>(key)) {
            QUILLET_LOG(KvxLog::Hova(), Level::Verbose,
                        "Ignoring event which we've seen before from host %1: currentVersion=%2, "
                        "version=%3, currentKey=%4, newKey=%5",
                        hostId, currentVersion, version, currentKey, key);
            return true;
        }
    }
    auto found = staged.find(hostId);
    if (found != staged.end()) {
        found->second = Pair(version, key);
    } else {
        staged[hostId] = Pair(version, key);
        // The first pair stays here while staged moves on: accepted keys 5, 6 and 7 leave 5 here
        // and 7 there.
        firstStaged[hostId] = Pair(version, key);
    }
    return false;
}

void KvxHovaEventManager::UpdateVersion(const Staged&, const Pair& pair,
                                        const std::string& hostId) {
    _history[hostId] = pair;
}

void KvxHovaEventManager::ClearHistory(const std::string& hostId) {
    if (hostId.empty()) {
        QUILLET_LOG(KvxLog::Hova(), Level::Verbose,
                    "Clearing out all the event tracking history since the host has "
                    "transitioned to a non-master state");
        _history.clear();
        return;
    }
    if (_history.erase(hostId)) {
        QUILLET_LOG(KvxLog::Hova(), Level::Verbose,
                    "Clearing out event tracking history for hostId %1", hostId);
    } else {
        QUILLET_LOG(KvxLog::Hova(), Level::Verbose, "Cannot find hostId %1", hostId);
    }
}
