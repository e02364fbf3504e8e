/*
 * Keeps a versioned log of changes per property path for one managed object, and answers what
 * changed since the version a reader last saw. Recording calls clear or replace the stored
 * top-level value and have RecordOpInt write the operation at the path plus CHILD marks on its
 * ancestors. GetChanges walks down through those marks and folds the newer entries with Combine
 * and FoldOps. HandOutVersion issues the numbers that tie writers and readers together. Prune and
 * ClearAll bound the log by giving up detail, so older readers get coarser answers or must read
 * everything again.
 */
#include "ostik/propertyCollector/propertyJournal/PropertyJournal.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>

#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/ScopeGuard.h"
#include "ostik/propertyCollector/Internal.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Ostik {

using namespace Quillet::Service;
using PropertyCollectorInt::JournalLogger;
using PropertyCollectorInt::ProviderLogger;
using Op = PropertyJournal::Op;

const char* PropertyJournal::OpName(Op op) {
    switch (op) {
        case DERIVED_CHANGE: return "DERIVED_CHANGE";
        case ADD: return "ADD";
        case REMOVE: return "REMOVE";
        case ASSIGN: return "ASSIGN";
        case INDIRECT_CHANGE: return "INDIRECT_CHANGE";
        case CHILD: return "CHILD";
        case EMPTY: return "EMPTY";
    }
    return "UNKNOWN";
}

const PropertyJournalSettings& PropertyJournalSettings::Get() {
    // The function-local static makes the first call do the reading, even when several threads
    // arrive together; later calls return the same object.
    static const PropertyJournalSettings settings = [] {
        PropertyJournalSettings s;
        s.journalMaxChange =
            PropertyCollectorInt::ReadInt64Setting("propertyCollector/journalMaxChange", s.journalMaxChange);
        s.journalNumPruneThreshold = PropertyCollectorInt::ReadInt64Setting(
            "propertyCollector/journalNumPruneThreshold", s.journalNumPruneThreshold);
        s.journalChangeEntryLimit = PropertyCollectorInt::ReadInt64Setting(
            "propertyCollector/journalChangeEntryLimit", s.journalChangeEntryLimit);
        return s;
    }();
    return settings;
}

bool IsTaskObject(const MoRef* moRef) {
    // Looked up once and kept, nulls included, so the registry's state at the first call decides
    // the answer for the rest of the process.
    static const std::pair<const Type*, const Type*> taskTypes = [] {
        TypeRegistry* registry = TypeRegistry::Get();
        if (!registry) return std::pair<const Type*, const Type*>(nullptr, nullptr);
        return std::make_pair(registry->FindType("zund.TaskManager"), registry->FindType("zund.Task"));
    }();
    const ManagedObjectType* type = moRef ? moRef->GetManagedType() : nullptr;
    if (!type) return false;
    // Each type is tested for null first, so one that the registry did not find simply matches
    // nothing.
    return (taskTypes.first && type->IsSubtypeOf(taskTypes.first)) ||
           (taskTypes.second && type->IsSubtypeOf(taskTypes.second));
}

namespace {

struct JournalEntry {
    Op op;
    int64_t version;
};

// The history of one path. Entries are in non-decreasing version order, because Append stamps them
// with the current version, and Combine's binary search relies on that. baseVersion is the version
// of the newest entry dropped from the front, so readers below it have missed something that can
// no longer be told.
struct JournalRecord {
    std::deque<JournalEntry> entries;
    int64_t baseVersion = 0;

    Op LastOp() const { return entries.empty() ? PropertyJournal::EMPTY : entries.back().op; }
    int64_t LastVersion() const { return entries.empty() ? baseVersion : entries.back().version; }
};

struct Combined {
    bool changed = false;
    bool overflow = false;
    Op op = PropertyJournal::EMPTY;
};

}  // namespace

// Row is the net effect so far, column the next operation. ADD then REMOVE cancels to EMPTY,
// REMOVE then ADD nets to ASSIGN, and ADD then ASSIGN is still ADD. The column is indexed directly
// by next, so callers must pass a real op (0 to 2); DERIVED_CHANGE is -1 and would read outside
// the table.
Op PropertyJournal::FoldOps(Op current, Op next) {
    static const Op table[4][3] = {
        // next:  ADD                    REMOVE                  ASSIGN
        {PropertyJournal::ADD, PropertyJournal::REMOVE, PropertyJournal::ASSIGN},     // EMPTY
        {PropertyJournal::ADD, PropertyJournal::EMPTY, PropertyJournal::ADD},         // ADD
        {PropertyJournal::ASSIGN, PropertyJournal::REMOVE, PropertyJournal::ASSIGN},  // REMOVE
        {PropertyJournal::ADD, PropertyJournal::REMOVE, PropertyJournal::ASSIGN},     // ASSIGN
    };
    const int row = current == PropertyJournal::EMPTY ? 0 : current == PropertyJournal::ADD ? 1
                    : current == PropertyJournal::REMOVE ? 2 : 3;
    return table[row][next];
}

namespace {

// Nets out what happened to one path after version since. Real operations take precedence; marks
// such as CHILD or DERIVED_CHANGE count only when no real operation is found among the newer
// entries.
Combined Combine(const JournalRecord& record, int64_t since) {
    Combined c;
    // Entries this reader has not seen were dropped, so a fold over the rest could be wrong; it
    // gets INDIRECT_CHANGE instead.
    if (since < record.baseVersion) {
        c.overflow = true;
        c.op = PropertyJournal::INDIRECT_CHANGE;
        c.changed = true;
        return c;
    }
    // Finds the first entry strictly newer than since. With entries at versions 3, 5 and 8 and
    // since 5, the fold starts at 8, as the reader has already seen 5.
    auto it = std::upper_bound(record.entries.begin(), record.entries.end(), since,
                               [](int64_t v, const JournalEntry& e) { return v < e.version; });
    if (it == record.entries.end()) {
        QUILLET_LOG(JournalLogger(), Level::Trivia, "Upper_bound return null, op=%1, return FALSE",
                    PropertyJournal::OpName(record.LastOp()));
        return c;
    }
    while (it != record.entries.end() && !PropertyJournal::IsReal(it->op)) ++it;
    // Only marks remain, so the latest one is returned: CHILD sends ChangeOfPath further down,
    // DERIVED_CHANGE makes it report an ASSIGN.
    if (it == record.entries.end()) {
        c.op = record.LastOp();
        QUILLET_LOG(JournalLogger(), Level::Trivia, "No real change, op=%1, return TRUE",
                    PropertyJournal::OpName(c.op));
        c.changed = true;
        return c;
    }
    c.op = it->op;
    QUILLET_LOG(JournalLogger(), Level::Trivia, "Initial real change op=%1", PropertyJournal::OpName(c.op));
    for (++it; it != record.entries.end(); ++it) {
        if (!PropertyJournal::IsReal(it->op)) continue;
        QUILLET_LOG(JournalLogger(), Level::Trivia, "Merge op=%1 and nextOp=%2",
                    PropertyJournal::OpName(it->op), PropertyJournal::OpName(c.op));
        c.op = PropertyJournal::FoldOps(c.op, it->op);
    }
    // Operations can cancel: ADD at 6 and REMOVE at 7 fold to EMPTY for a reader at 5, who never
    // saw the element and is told of no change.
    c.changed = c.op != PropertyJournal::EMPTY;
    QUILLET_LOG(JournalLogger(), Level::Trivia, "After while-loop, op=%1, return %2",
                PropertyJournal::OpName(c.op), c.changed);
    return c;
}

// The public methods that touch mutable state take the object's lock themselves; the private
// helpers expect it to be held already. Property indexes are worked out before locking where
// possible, since that reads just _type, which is set in the constructor.
class PropertyJournalImpl final : public PropertyJournal, public Quillet::System::LockableObjectImpl {
public:
    // moRef must not be null, as it is dereferenced here.
    PropertyJournalImpl(MoRef* moRef, const PropertyJournalSettings& settings)
        : _moRef(moRef),
          _type(moRef->GetManagedType()),
          _settings(settings),
          _task(IsTaskObject(moRef)) {
        // One slot per property, addressed by property index and not resized afterwards. Without a
        // type there are no slots, InRange rejects every index, and values are neither kept nor
        // returned.
        if (_type) _stored.resize(_type->GetPropertyList().size());
    }

    void PublishStats(Quillet::PerfCounter::LwStatsBuilder& builder) override {
        Quillet::System::Locker hold(*this);
        int64_t versions = 0;
        int64_t size = 0;
        for (const auto& [path, record] : _records) {
            versions += static_cast<int64_t>(record.entries.size());
            // An estimate, not a measurement: a record with a 10-character path and 3 entries
            // counts as 16*3 + 10 + 48 = 106.
            size += 16 * static_cast<int64_t>(record.entries.size()) + static_cast<int64_t>(path.size()) + 48;
        }
        for (const auto& entry : _consolidation) size += static_cast<int64_t>(entry.first.size()) + 24;
        builder.PushName("PropertyJournal");
        builder.SetValue("NumJournalEntries", static_cast<int64_t>(_records.size()));
        builder.SetValue("TotalEntryVersions", versions);
        builder.SetValue("TotalSize", size);
        builder.SetValue("Listeners", static_cast<int64_t>(_listeners.size()));
        builder.SetValue("Overflows", _overflows);
        builder.PopName();
    }

    void AddListener(ChangeListener* listener, const PropertyPathSet& paths) override {
        Quillet::System::Locker hold(*this);
        // operator[] creates the entry or finds the existing one, so adding the same listener
        // twice leaves a single registration.
        Listener& entry = _listeners[listener];
        entry.listener = listener;
        entry.paths = paths;
    }

    void RemoveListener(ChangeListener* listener) override {
        Quillet::System::Locker hold(*this);
        // _pending holds raw pointers, so the listener is taken out of it before its registration,
        // and the Ref inside, goes away.
        _pending.erase(std::remove(_pending.begin(), _pending.end(), listener), _pending.end());
        _listeners.erase(listener);
    }

    void NotifyDestroyed() override {
        Quillet::System::Locker hold(*this);
        // Destruction concerns every listener, whatever paths it watches. The registrations are
        // dropped afterwards, so later changes find no listeners and are not recorded.
        for (auto& [key, entry] : _listeners) entry.listener->NotifyChange(_moRef, true);
        _pending.clear();
        _listeners.clear();
    }

    void RecordAndNotifyChange(const std::string& path, Op op) override {
        const int32_t index = TopIndex(path);
        Quillet::System::Locker hold(*this);
        // Done before the listener check, because a stored value is outdated by the change whether
        // or not somebody is watching.
        ClearStored(index, "[RecordAndNotifyChange] Removing stored value for property %1", path);
        if (_listeners.empty()) {
            LogNoListeners();
            return;
        }
        const std::string top = PathThrough(path, 0);
        for (auto& [key, entry] : _listeners) {
            // Matching is by top-level property: a change to config.name also notifies a listener
            // that watches just config.files. GetChanges later sorts out whether its path was
            // really affected.
            if (!Watches(entry, top)) continue;
            entry.listener->NotifyChange(_moRef, false);
            QUILLET_LOG(JournalLogger(), TaskLevel(), "Notified a listener on %1 for path \"%2\"",
                        _moRef->GetId(), path);
        }
        // Recorded after the listeners were told, but under the same lock, so another thread that
        // reacts by calling GetChanges waits until the entry is in place.
        RecordOpInt(op, path);
    }

    // Records without telling the listeners. The stored value is cleared even when RecordOpInt
    // returns early for lack of listeners.
    void RecordOp(Op op, const PropertyPathBuilder& builder) override {
        const std::string& path = builder.Text();
        const int32_t index = TopIndex(path);
        Quillet::System::Locker hold(*this);
        RecordOpInt(op, path);
        ClearStored(index, "[RecordOp] Removing stored value for property %1", path);
    }

    void RecordInvalidate() override {
        Quillet::System::Locker hold(*this);
        // An empty path stands for the whole object: RecordOpInt then drops the records, and
        // readers of earlier versions have to read everything again.
        RecordOpInt(ASSIGN, std::string());
        QUILLET_LOG(ProviderLogger(), Level::Trivia, "[RecordInvalidate] Removing all stored property values");
        // Slots are reset in place so that the vector keeps its size and property indexes stay
        // valid.
        for (StoredValue& value : _stored) value = StoredValue();
    }

    void RecordBatch(const ChangeMap& changes, const StoredValueList& values) override {
        std::vector<int32_t> indexes;
        if (values.empty()) {
            for (const auto& [path, op] : changes) indexes.push_back(TopIndex(path));
        }
        Quillet::System::Locker hold(*this);
        // Supplied values overwrite their slots. With none supplied, the slots of the changed
        // properties are emptied instead, so no outdated value is handed out. Both happen before
        // the listener check.
        if (!values.empty()) {
            UpdateValuesInt(values);
        } else {
            for (int32_t index : indexes) {
                if (index < 0 || static_cast<size_t>(index) >= _stored.size()) continue;
                QUILLET_LOG(ProviderLogger(), Level::Trivia,
                            "[RecordInvalidateNotLocked] Removing stored value for property at index %1", index);
                _stored[index] = StoredValue();
            }
        }
        if (_listeners.empty()) {
            LogNoListeners();
            return;
        }
        // Empties _pending on every way out, including an exception from recording or from a
        // listener, so the next batch does not start with leftovers.
        Quillet::ScopeGuard clearPending([this] { _pending.clear(); });
        for (const auto& [path, op] : changes) {
            const std::string top = PathThrough(path, 0);
            for (auto& [key, entry] : _listeners) {
                if (!Watches(entry, top)) continue;
                // A listener that watches several of the changed paths is queued once, and so gets
                // one notification for the batch.
                if (std::find(_pending.begin(), _pending.end(), key) == _pending.end()) {
                    _pending.push_back(key);
                }
            }
            RecordOpInt(op, path);
        }
        // Runs after the whole batch is recorded. The log line names just the first changed path,
        // although the notification stands for all of them.
        for (ChangeListener* listener : _pending) {
            listener->NotifyChange(_moRef, false);
            QUILLET_LOG(JournalLogger(), TaskLevel(), "Notified a listener on %1 for path \"%2\"",
                        _moRef->GetId(), changes.empty() ? std::string() : changes.begin()->first);
        }
    }

    void GetStoredValues(const PropertyPathSet& paths, StoredValueList& out) override {
        std::vector<int32_t> indexes;
        // Paths are reduced to their top-level property, and two paths under the same property
        // produce its value twice in out. Unknown names are skipped.
        for (const std::string& path : paths) {
            ManagedProperty* property = _type ? _type->FindProperty(PathElementText(path, 0)) : nullptr;
            if (property) indexes.push_back(property->GetIndex());
        }
        Quillet::System::Locker hold(*this);
        for (int32_t index : indexes) CopyStored(index, out);
    }

    StoredValue GetStoredValue(const ManagedProperty& property) override {
        Quillet::System::Locker hold(*this);
        const int32_t index = property.GetIndex();
        // An index outside the slots gives a default StoredValue, whose valid flag is false.
        return InRange(index) ? _stored[index] : StoredValue();
    }

    void SetStoredValue(const ManagedProperty& property, const StoredValue& value) override {
        Quillet::System::Locker hold(*this);
        const int32_t index = property.GetIndex();
        if (InRange(index)) _stored[index] = value;
    }

    void UpdateStoredValues(const StoredValueList& values) override {
        Quillet::System::Locker hold(*this);
        UpdateValuesInt(values);
    }

    // Returns the version the caller should pass next time. The indexes list runs parallel to the
    // iteration order of paths, which is how each path finds its stored value again.
    int64_t GetChanges(int64_t version, const PropertyPathSet& paths, bool includeSubPaths,
                       ChangeMap& out, StoredValueList& values) override {
        std::vector<int32_t> indexes;
        for (const std::string& path : paths) indexes.push_back(TopIndex(path));
        Quillet::System::Locker hold(*this);
        // The journal cannot say what this reader missed: it has no version yet, its version
        // predates the last clear, or there are no records. Each path is reported as
        // INDIRECT_CHANGE, with its stored value if one is valid.
        if (version == 0 || version < _clearedAt || _records.empty()) {
            size_t i = 0;
            for (const std::string& path : paths) {
                out[path] = INDIRECT_CHANGE;
                CopyStored(indexes[i++], values);
            }
            return HandOutVersion();
        }
        if (version == _currentVersion) return version;
        size_t i = 0;
        for (const std::string& path : paths) {
            // A value is copied only for a path that reported something new, and only if its slot
            // is valid; the caller has to fetch the others itself.
            if (ChangeOfPath(path, version, includeSubPaths, out)) CopyStored(indexes[i], values);
            ++i;
        }
        // With nothing to report the reader keeps its version, and no new number is issued.
        return out.empty() ? version : HandOutVersion();
    }

    // A quick check that may answer true without a real change; GetChanges gives the exact answer.
    // False means that no record on the way to a watched path is newer than version.
    bool MayHaveChangedSince(int64_t version, const PropertyPathSet& paths) override {
        Quillet::System::Locker hold(*this);
        // This journal has not reached that number, so the version cannot have come from it; the
        // caller is told to look again.
        if (_currentVersion < version) {
            QUILLET_LOG(JournalLogger(), Level::Warning, "Possible moId reuse: (base%1, cur%2)", version,
                        _currentVersion);
            return true;
        }
        if (version == 0 || version < _clearedAt || _records.empty()) return true;
        if (version == _currentVersion) {
            QUILLET_LOG(JournalLogger(), Level::Trivia, "base == cur; return TRUE: (base%1, cur%2)", version,
                        _currentVersion);
            return true;
        }
        for (const std::string& path : paths) {
            // Looks at the path and each of its ancestors. Changes below the path show as a CHILD
            // mark on the path itself. A mark on an ancestor counts too, so a change to a.b makes
            // a watcher of a.c look.
            for (size_t s = 0; s != kPathEnd; s = PathNextElement(path, s)) {
                auto it = _records.find(PathThrough(path, s));
                if (it != _records.end() && it->second.LastVersion() > version) return true;
            }
        }
        return false;
    }

    int64_t GetVersion() override {
        Quillet::System::Locker hold(*this);
        return HandOutVersion();
    }

    MoRef* GetMoRef() const override { return _moRef; }

private:
    using Records = std::map<std::string, JournalRecord, PropertyPathLess>;

    struct Listener {
        Quillet::Ref<ChangeListener> listener;
        PropertyPathSet paths;
    };

    int32_t TaskLevel() const { return _task ? Level::Verbose : Level::Trivia; }

    bool InRange(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < _stored.size(); }

    // The index of the path's top-level property; the object's own code
    // records only its own properties.
    int32_t TopIndex(const std::string& path) const {
        // -1 stands for no slot: InRange rejects it, so callers pass the result on without
        // checking it.
        if (!_type || path.empty()) return -1;
        ManagedProperty* property = _type->FindProperty(PathElementText(path, 0));
        return property ? property->GetIndex() : -1;
    }

    static bool Watches(const Listener& entry, const std::string& top) {
        // Relies on PropertyPathLess placing a path's subpaths directly behind it: the first
        // watched path not less than top is top itself or below it, or else no watched path is.
        auto it = entry.paths.lower_bound(top);
        return it != entry.paths.end() && IsSameOrSubPath(*it, top);
    }

    void LogNoListeners() {
        QUILLET_LOG(ProviderLogger(), TaskLevel(), "[RecordAndNotifyChangeInt] No listeners on %1 - bailing out",
                    _moRef->GetId());
    }

    void ClearStored(int32_t index, const char* message, const std::string& path) {
        if (!InRange(index)) return;
        QUILLET_LOG(ProviderLogger(), Level::Trivia, message, PathThrough(path, 0));
        _stored[index] = StoredValue();
    }

    void CopyStored(int32_t index, StoredValueList& out) {
        // Empty slots are left out, so a missing index in out means the value is not held here.
        if (InRange(index) && _stored[index].valid) out.emplace_back(index, _stored[index]);
    }

    void UpdateValuesInt(const StoredValueList& values) {
        for (const auto& [index, value] : values) {
            if (!InRange(index)) continue;
            QUILLET_LOG(ProviderLogger(), Level::Trivia,
                        "[UpdateValuesInt] Updating stored value for property at index %1", index);
            _stored[index] = value;
        }
    }

    // Closes the current version and returns it; further calls return the same number until a
    // change is recorded. From the start, the first call moves _currentVersion from 1 to 2 and
    // returns 1. A change is then stamped 2, which is newer than 1, so that reader finds it, and
    // the next call returns 2.
    int64_t HandOutVersion() {
        if (!_versionHandedOut) {
            ++_currentVersion;
            _versionHandedOut = true;
        }
        return _currentVersion - 1;
    }

    void Append(JournalRecord& record, Op op) {
        // A repeated operation just moves the last entry's version forward, so a property assigned
        // a thousand times in a row keeps one entry.
        if (!record.entries.empty() && record.entries.back().op == op) {
            record.entries.back().version = _currentVersion;
            return;
        }
        record.entries.push_back({op, _currentVersion});
        // With a limit of 15, the 16th entry pushes out the first, whose version becomes
        // baseVersion. Readers at or above that version have seen the dropped entry; Combine
        // reports an overflow to those below.
        if (static_cast<int64_t>(record.entries.size()) > _settings.journalChangeEntryLimit) {
            record.baseVersion = record.entries.front().version;
            record.entries.pop_front();
        }
    }

    // Looks at strict ancestors only: for a.b.c that is a and a.b. A real operation on one of them
    // replaced the subtree, so the path's earlier history no longer limits which operation may
    // come next.
    bool AncestorReplacedSince(const std::string& path, int64_t since) const {
        for (size_t s = 0, next = PathNextElement(path, 0); next != kPathEnd;
             s = next, next = PathNextElement(path, next)) {
            auto it = _records.find(PathThrough(path, s));
            if (it == _records.end()) continue;
            for (const JournalEntry& e : it->second.entries) {
                // Equal versions count, since two operations within one version may have come in
                // either order.
                if (IsReal(e.op) && e.version >= since) return true;
            }
        }
        return false;
    }

    // Logs sequences that make no sense and changes nothing; the caller appends the operation
    // regardless. It must run before Append, while LastOp still names the previous operation.
    void CheckOrder(Records::iterator record, Op op) {
        const std::string& path = record->first;
        const Op last = record->second.LastOp();
        const int64_t lastVersion = record->second.LastVersion();
        if (last == EMPTY) return;
        if (op == ADD && last != REMOVE && !AncestorReplacedSince(path, lastVersion)) {
            QUILLET_LOG(JournalLogger(), Level::Error,
                        "ADD can only follow REMOVE: invalid operations on path %1: last=%2, this=%3", path,
                        OpName(last), "ADD");
        }
        if (op == ADD) {
            // An element about to be added should have had no activity below it since its own last
            // operation, so newer entries on subpaths are reported.
            for (auto it = std::next(record); it != _records.end() && IsSameOrSubPath(it->first, path); ++it) {
                if (it->second.LastVersion() <= lastVersion) continue;
                QUILLET_LOG(JournalLogger(), Level::Error,
                            "INVALID operations on path %1: last=%2@v%3, this=%4@v%5 - there was operation "
                            "%6@v%7 on subproperty %8",
                            path, static_cast<int32_t>(last), lastVersion, "ADD", _currentVersion,
                            OpName(it->second.LastOp()), it->second.LastVersion(), it->first);
            }
        }
        if (op != ADD && last == REMOVE && !AncestorReplacedSince(path, lastVersion)) {
            QUILLET_LOG(JournalLogger(), Level::Error,
                        "No other operation except ADD can follow REMOVE: invalid operations on path %1: "
                        "last=%2, this=%3",
                        path, "REMOVE", OpName(op));
        }
    }

    // The single entry point for writing to the log. Expects the lock to be held.
    void RecordOpInt(Op op, const std::string& path) {
        QUILLET_LOG(ProviderLogger(), Level::Trivia, "RecordOpInt called for %1.", path);
        // Reset ahead of the early returns, so even a change that leaves no entry makes the next
        // HandOutVersion issue a new number.
        _versionHandedOut = false;
        if (path.empty()) {
            QUILLET_LOG(ProviderLogger(), Level::Trivia, "propPath empty; _journalEntries.clear()");
            ClearAll();
            return;
        }
        if (_listeners.empty()) {
            QUILLET_LOG(ProviderLogger(), TaskLevel(), "%1 _listeners.empty(), RETURN", path);
            return;
        }
        // A hard cap on the number of paths. The change itself is not recorded; _clearedAt covers
        // it. With _currentVersion at 5, _clearedAt becomes 5 and the next entry is stamped 6,
        // while a reader holding 4 is below 5 and reads everything again.
        if (static_cast<int64_t>(_records.size()) >= _settings.journalMaxChange) {
            QUILLET_LOG(JournalLogger(), TaskLevel(),
                        "Clearing journal: Unbounded growth detected during RecordOp: %1, %2", OpName(op), path);
            ClearAll();
            _consolidation.clear();
            ++_currentVersion;
            return;
        }
        size_t s = 0;
        // Visits the ancestors from the top down; when the loop ends, s is the start of the path's
        // last element.
        for (size_t next = PathNextElement(path, 0); next != kPathEnd; s = next, next = PathNextElement(path, next)) {
            std::string ancestor = PathThrough(path, s);
            auto it = _records.find(ancestor);
            // The ancestor already has an entry in this version. A CHILD mark there needs no
            // repeating. Another operation covers the whole subtree: after an ASSIGN of a at
            // version 7, a change to a.b at 7 adds nothing.
            if (it != _records.end() && !it->second.entries.empty() &&
                it->second.LastVersion() == _currentVersion) {
                if (it->second.LastOp() == CHILD) continue;
                QUILLET_LOG(JournalLogger(), _task ? Level::Verbose : Level::Trivia,
                            "Found %1 change on parent path %2.", OpName(op), path);
                return;
            }
            // Every ancestor gets a record, because ChangeOfPath stops at the first prefix without
            // one and would otherwise miss this change.
            if (it == _records.end()) it = _records.emplace(ancestor, JournalRecord()).first;
            CheckOrder(it, CHILD);
            Append(it->second, CHILD);
            // s is 0 just for the top-level property; its latest change decides how soon Prune
            // collapses it.
            if (s == 0) _consolidation[ancestor] = _currentVersion;
        }
        auto own = _records.find(path);
        if (own == _records.end()) own = _records.emplace(path, JournalRecord()).first;
        CheckOrder(own, op);
        Append(own->second, op);
        if (s == 0) _consolidation[path] = _currentVersion;
        // The operation on path covers what was recorded below it in the same version, so the
        // latest entry of such subpaths is taken back. With a.b changed at 4 and 7, an ASSIGN of a
        // at 7 leaves the entry at 4, and older records stay for CheckOrder and readers.
        for (auto it = std::next(own); it != _records.end() && IsSameOrSubPath(it->first, path);) {
            JournalRecord& sub = it->second;
            if (!sub.entries.empty() && sub.LastVersion() == _currentVersion) {
                sub.entries.pop_back();
                if (sub.entries.empty()) {
                    it = _records.erase(it);
                    continue;
                }
            }
            ++it;
        }
        // Adding or removing an element also changes the array's length, so list["k"] yields a
        // mark on list.length. The recursion goes one level deep, as DERIVED_CHANGE does not meet
        // this condition. PathParent raises for a one-element path, so ADD and REMOVE must name
        // something below a top-level property.
        if (op == ADD || op == REMOVE) RecordOpInt(DERIVED_CHANGE, PathParent(path) + ".length");
        Prune();
    }

    // One watched path: at most one entry into out.
    bool ChangeOfPath(const std::string& path, int64_t since, bool includeSubPaths, ChangeMap& out) {
        // Descends from the top-level property as long as the prefixes hold just CHILD marks; the
        // first prefix with anything else settles the answer.
        for (size_t s = 0; s != kPathEnd; s = PathNextElement(path, s)) {
            const std::string prefix = PathThrough(path, s);
            auto it = _records.find(prefix);
            // RecordOpInt marks every ancestor of a change, so without a record here nothing is
            // known to have changed at or below this prefix.
            if (it == _records.end()) return false;
            const Combined c = Combine(it->second, since);
            if (c.overflow) {
                ++_overflows;
                out[path] = INDIRECT_CHANGE;
                return true;
            }
            if (!c.changed) return false;
            if (c.op == DERIVED_CHANGE) {
                out[path] = ASSIGN;
                return true;
            }
            if (c.op == CHILD) continue;
            // An operation on the path itself is reported as it is. One on an ancestor becomes
            // ASSIGN: if a was removed, a watcher of a.b should read a.b again, not treat it as a
            // removed element.
            out[path] = prefix.size() == path.size() ? c.op : ASSIGN;
            return true;
        }
        // The path itself was not replaced, but something below it changed. A caller that does not
        // want subpaths gets one ASSIGN for the whole path.
        if (!includeSubPaths) {
            out[path] = ASSIGN;
            return true;
        }
        bool added = false;
        // The lookup cannot fail here, as the last pass of the loop above found this very record.
        auto it = std::next(_records.find(path));
        while (it != _records.end() && IsSameOrSubPath(it->first, path)) {
            const Combined c = Combine(it->second, since);
            // A CHILD mark means the details lie deeper, so the walk steps into the subtree. In
            // other cases the record speaks for its subtree, which is skipped below.
            if (c.changed && c.op == CHILD) {
                ++it;
                continue;
            }
            // Length marks are not reported on their own. emplace keeps an entry that an
            // overlapping watched path already put there, and such a duplicate does not count as
            // added.
            if (c.changed && c.op != DERIVED_CHANGE && out.emplace(it->first, c.op).second) added = true;
            const std::string below = it->first;
            for (++it; it != _records.end() && IsSameOrSubPath(it->first, below); ++it) {}
        }
        return added;
    }

    void Prune() {
        const int64_t threshold = _settings.journalNumPruneThreshold;
        // Detail is given up only above the threshold, and only as much as needed: the loop below
        // stops as soon as the count is back at it.
        if (static_cast<int64_t>(_records.size()) <= threshold) return;
        const size_t before = _records.size();
        // A copy sorted by last change, oldest first, so recently active properties keep their
        // detail longest. It has to be a copy because the loop writes to _consolidation.
        std::vector<std::pair<std::string, int64_t>> order(_consolidation.begin(), _consolidation.end());
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [path, version] : order) {
            auto own = _records.find(path);
            // ClearAll leaves _consolidation as it is, so it can name properties that have no
            // record now.
            if (own == _records.end()) continue;
            for (auto it = std::next(own); it != _records.end() && IsSameOrSubPath(it->first, path);) {
                it = _records.erase(it);
            }
            // With the subpath records gone, CHILD marks would lead readers to nothing; turned
            // into ASSIGN, they report the whole property as changed.
            Compact(own->second);
            QUILLET_LOG(JournalLogger(), TaskLevel(), "PRUNE(in_cur%1, _journal.size:=%2->%3); consolidated (%4, %5)",
                        _currentVersion, static_cast<int64_t>(before), static_cast<int64_t>(_records.size()),
                        path, version);
            // Moves the property to the back of the queue for the next pruning.
            _consolidation[path] = _currentVersion;
            if (static_cast<int64_t>(_records.size()) <= threshold) return;
        }
        // Even with each property collapsed there are too many records, so the journal starts
        // over.
        ClearAll();
        QUILLET_LOG(JournalLogger(), TaskLevel(), "PRUNE(in_cur%1, _journal.size:=%2->0)", _currentVersion,
                    static_cast<int64_t>(before));
    }

    // Whatever a reader older than this missed is gone with the records: it
    // has to read everything again, even once newer changes are recorded.
    void ClearAll() {
        _records.clear();
        // Readers hold at most _currentVersion - 1, so all of them fall below the mark. The next
        // number handed out equals _clearedAt, which the strict comparison in GetChanges lets
        // through.
        _clearedAt = _currentVersion;
    }

    // CHILD becomes ASSIGN, and everything from the first ASSIGN on folds into it.
    static void Compact(JournalRecord& record) {
        std::deque<JournalEntry> compacted;
        bool assigned = false;
        // Operations ahead of the first ASSIGN survive. ADD at 2, CHILD at 3 and REMOVE at 5
        // become ADD at 2 and ASSIGN at 5: the version moves on so that a reader at 4 still sees a
        // change.
        for (JournalEntry e : record.entries) {
            if (e.op == CHILD) e.op = ASSIGN;
            if (assigned) {
                compacted.back().version = e.version;
                continue;
            }
            compacted.push_back(e);
            assigned = e.op == ASSIGN;
        }
        record.entries.swap(compacted);
    }

    MoRef* _moRef;
    const ManagedObjectType* _type;
    const PropertyJournalSettings _settings;
    const bool _task;
    // Indexed by property index; a slot counts only while its valid flag is set.
    std::vector<StoredValue> _stored;
    // Ordered so that the subpaths of a path follow it directly, which the forward scans here
    // depend on.
    Records _records;
    // Top-level path to the version of its latest change or pruning; it gives Prune its order.
    std::map<std::string, int64_t, PropertyPathLess> _consolidation;
    // Set once the version before _currentVersion has been given to a reader, cleared by the next
    // change.
    bool _versionHandedOut = false;
    // The version stamped on new entries, one above the last number handed out once a reader has
    // asked.
    int64_t _currentVersion = 1;
    int64_t _clearedAt = 0;  // readers of a version below it predate the last clear of all records
    int64_t _overflows = 0;
    std::unordered_map<ChangeListener*, Listener> _listeners;
    // Used within a single RecordBatch call and empty in between.
    std::vector<ChangeListener*> _pending;
};

}  // namespace

Quillet::Ref<PropertyJournal> CreatePropertyJournal(MoRef* moRef, const PropertyJournalSettings* settings) {
    // The settings are copied into the journal, so the caller's struct may go away afterwards.
    return Quillet::Ref<PropertyJournal>(
        new PropertyJournalImpl(moRef, settings ? *settings : PropertyJournalSettings::Get()));
}

}  // namespace Ostik
