#pragma once
// Small operations that the agent's modules share: the length-prefixed
// strings of agent message payloads, datastore path rules, re-reading a
// numeric setting, a per-key log throttle, the agent's work queue and the
// printing of demangled type names.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>

#include "kvx/common/KvxWorkQueue.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class DataArrayBase;
class DataObject;
}  // namespace Ostik
namespace Quillet {
class Writer;
}

namespace Brix {

class AgentSettings;  // AgentSettings.h

// "<length> <bytes>": the decimal byte length, one space, the bytes.
void WriteString(const std::string& text, std::ostream& out);
// Accepts any separator character and at most 2048 bytes; bad input is
// logged on the root logger and answered false, never thrown. A length of 0
// consumes no separator.
bool ReadString(std::istream& in, std::string& out);

// The volumes prefix and the first path component after it; the whole path
// when nothing follows that component.
std::string GetDatastorePath(const std::string& filePath);
bool IsOmbrelPath(const std::string& path);
bool IsDraloPath(const std::string& path);
bool IsDraloDatastore(const std::string& filePath);
// The text before the last '/', or the whole path without one.
std::string GetParentPath(const std::string& path);
void AppendIf(std::string& text, const char* suffix, bool condition);
// The first element whose first property (a string key) equals key, or null.
Ostik::DataObject* FindByKey(const std::string& key, const Ostik::DataArrayBase* array);

// Re-reads a numeric setting of the agent's (store first, then its
// configuration) into target as value * factor; a changed value is logged
// at verbose. Without settings, the process's.
void UpdateFromConfig(AgentSettings& from, const char* key, int64_t defaultValue,
                      int64_t factor, int64_t& target);
void UpdateFromConfig(const char* key, int64_t defaultValue, int64_t factor,
                      int64_t& target);
void UpdateFromConfig(const char* key, int64_t defaultValue, int64_t& target);

// Occurrences of one message: the first `limit` of a burst pass, then one per
// window, each announcing how many it stands for; a pause longer than the
// window starts a new burst. Times are monotonic microseconds.
struct LogErrorEntry : public Quillet::ObjectImpl {
    uint32_t count = 0;
    int64_t lastSeen = 0;
    uint32_t loggedCount = 0;
    // Empty until the key is first logged, which is never held back.
    std::optional<int64_t> lastLogged;
};
using ThrottleMap = std::unordered_map<std::string, Quillet::Ref<LogErrorEntry>>;
// The caller serialises access to the map; nowUs is the caller's monotonic
// clock.
bool ThrottleMessage(const std::string& key, ThrottleMap& map, uint32_t limit,
                     uint32_t windowUs, std::string& prefix, int64_t nowUs);

// The demangled form of a type name, or the demangler's complaint.
std::string FormatDemangled(const char* mangledName);

// A named work queue whose statistics follow "qel.profile.enabled".
class WorkQueue : public KvxWorkQueue {
  public:
    using KvxWorkQueue::KvxWorkQueue;
    using KvxWorkQueue::IsStarted;
    bool Start(bool keepQueued);
    // Four lines "<indent><label> = <value>": threads, started, post hook
    // and queued items.
    static void Dump(WorkQueue* queue, Quillet::Writer* writer, int indent);
};

}  // namespace Brix
