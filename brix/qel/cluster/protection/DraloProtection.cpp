// Protection on distributed-storage datastores: there is no protected-list
// file and no file lock. Each protected VM's record is VM metadata that the
// host keeps; "acquiring" reads every record of the datastore, and changes
// are written with one metadata update per batch. Several clusters may share
// the storage, so records of other fault domains are ignored and removed.

#include <charconv>
#include <sstream>

#include "brix/public/HostStateChange.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/common/BrixUtil.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// The longest text OptionalString accepts: a stored length of 2048 passes, 2049 makes the read
// fail before any byte is copied.
constexpr size_t kMaxStringBytes = 2048;

// The slave states of a host change.
enum : uint32_t { Live = 0, Unreachable = 1, Dead = 2, Partitioned = 3, Isolated = 4 };

// Words separated by runs of blanks; strings as "<length> <bytes>".
class Reader {
  public:
    // Keeps a reference to the text, not a copy, so the string must outlive the Reader. Parse
    // meets this by making the Reader a local beside its argument.
    explicit Reader(const std::string& text) : _text(text) {}
    // Skips blanks first, so a record followed by nothing but blanks counts as ended. Parse relies
    // on this to tell a shorter record from a broken one.
    bool AtEnd() {
        Skip();
        return _at >= _text.size();
    }
    bool Word(std::string& out) {
        Skip();
        // When no blank follows, find gives npos and min turns it into the end of the text, so the
        // last word needs no terminator. At the end of the text, end equals _at and the call
        // fails.
        const size_t end = std::min(_text.find(' ', _at), _text.size());
        if (end == _at) return false;
        out = _text.substr(_at, end - _at);
        _at = end;
        return true;
    }
    // The whole word has to be a number that fits T: "12" passes, while "12x" and an overflowing
    // value fail. On failure out may already have been changed (12 for "12x"), so callers must not
    // use it.
    template <class T>
    bool Number(T& out) {
        std::string word;
        if (!Word(word)) return false;
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
        return error == std::errc() && end == word.data() + word.size();
    }
    // Anything but 0 or 1 is an error, which catches a reader that has slipped out of step with
    // the fields.
    bool Flag(bool& out) {
        int value = 0;
        if (!Number(value) || (value != 0 && value != 1)) return false;
        out = value == 1;
        return true;
    }
    template <class T>
    bool OptionalNumber(std::optional<T>& out) {
        // An optional is a flag, then the value if the flag is 1: "1 512" gives 512 and "0" gives
        // unset. A flag of 1 with no readable number after it fails and leaves out empty.
        bool set = false;
        if (!Flag(set)) return false;
        out.reset();
        if (!set) return true;
        T value{};
        if (!Number(value)) return false;
        out = value;
        return true;
    }
    // Reads a flag, a length and then that many raw bytes, so the text is not cut at blanks as
    // Word would do. For "1 3 a b 0" the result is "a b", and the next read starts at the blank
    // before the final 0.
    bool OptionalString(std::optional<std::string>& out) {
        bool set = false;
        if (!Flag(set)) return false;
        out.reset();
        if (!set) return true;
        size_t length = 0;
        if (!Number(length) || length > kMaxStringBytes) return false;
        // An empty string is present but has no bytes to step over, so the position stays right
        // after the length. It remains distinct from an unset one, whose flag is 0.
        if (length == 0) {
            out = std::string();
            return true;
        }
        // Exactly one blank before the bytes, which may hold blanks.
        if (_at >= _text.size() || _text[_at] != ' ' || _text.size() - _at - 1 < length)
            return false;
        out = _text.substr(_at + 1, length);
        // Steps over the one separating blank as well as the bytes, so the next field starts where
        // this one stopped.
        _at += 1 + length;
        return true;
    }

  private:
    void Skip() {
        while (_at < _text.size() && _text[_at] == ' ') ++_at;
    }
    const std::string& _text;
    size_t _at = 0;
};

// Writes the form OptionalNumber reads, with a leading blank: 512 becomes " 1 512" and an unset
// value " 0".
template <class T>
void WriteOptional(std::ostream& out, const std::optional<T>& value) {
    out << ' ' << (value ? 1 : 0);
    if (value) out << ' ' << *value;
}

// A plain overload is preferred to the template for strings, which is what gives them their length
// prefix. Without it a text holding blanks would be written bare and could not be read back.
void WriteOptional(std::ostream& out, const std::optional<std::string>& value) {
    out << ' ' << (value ? 1 : 0);
    if (value) {
        out << ' ';
        Brix::WriteString(*value, out);
    }
}

// An update has two levels: whether the field is changed at all, and whether the new value is set.
// Both "not changed" and "changed to unset" come out as unset here.
template <class T>
std::optional<T> Value(const ClusterDatastore::Update<T>& update) {
    return update ? *update : std::nullopt;
}

std::string OrUnset(const std::optional<std::string>& value) {
    return value ? *value : "<unset>";
}

}  // namespace

ClusterDatastore::DraloVmProtectionRec ClusterDatastore::DraloVmProtectionRec::From(
    const VmProtectionState& state, std::string faultDomainId) {
    DraloVmProtectionRec rec;
    // The cast assigns just the shared base part of the state. The fault domain is not taken from
    // the state, so it is passed in and set separately.
    static_cast<ProtectionAttributes&>(rec) = state;
    rec.faultDomainId = std::move(faultDomainId);
    return rec;
}

// Used by ApplyChangesToDralo when a completion carries no state. Fields the change doesn't touch
// come out unset rather than keeping an earlier value, so this is no way to merge a change into an
// existing record.
ClusterDatastore::DraloVmProtectionRec ClusterDatastore::DraloVmProtectionRec::From(
    const VmProtectionChange& change, std::string faultDomainId) {
    DraloVmProtectionRec rec;
    rec.faultDomainId = std::move(faultDomainId);
    rec.version = change.version;
    const VmAttributes& u = change.updates;
    rec.memReservation = Value(u.memReservation);
    rec.cpuReservation = Value(u.cpuReservation);
    rec.staticMemOverhead = Value(u.staticMemOverhead);
    rec.vmFdId = Value(u.vmFdId);
    rec.stmVMFailoverPreferredHostId = Value(u.stmVMFailoverPreferredHostId);
    rec.stmStartTimeUSecs = Value(u.stmStartTimeUSecs);
    rec.agentVmType = Value(u.agentVmType);
    rec.pmemFailoverEnabled = u.pmemFailoverEnabled;
    return rec;
}

// Makes a new state object on each call, so a list that still refers to the previous state of the
// VM is not altered by a read.
Ref<ClusterDatastore::VmProtectionState> ClusterDatastore::DraloVmProtectionRec::ToState() const {
    Ref<VmProtectionState> state(new VmProtectionState);
    static_cast<ProtectionAttributes&>(*state) = *this;
    return state;
}

// The order of fields here is the format: Parse reads them by position, with no names. A field
// added, moved or put behind a switch here needs the same step in Parse.
std::string ClusterDatastore::DraloVmProtectionRec::ToText() const {
    std::ostringstream out;
    out << format << ' ' << faultDomainId << ' ' << version << ' ';
    WriteOptional(out, memReservation);
    WriteOptional(out, cpuReservation);
    WriteOptional(out, staticMemOverhead);
    WriteOptional(out, vmFdId);
    // The same switch gates the same two fields in Parse. They are written as a pair even when
    // both are unset, as " 0 0".
    if (ProtectionSwitch("FastUpgrade")) {
        WriteOptional(out, stmVMFailoverPreferredHostId);
        WriteOptional(out, stmStartTimeUSecs);
    }
    WriteOptional(out, agentVmType);
    if (ProtectionSwitch("PMemHA_V1")) {
        // The three states map to an optional: -1 is written as "0", 0 as "1 0" and 1 as "1 1".
        const std::optional<int> pmem =
            pmemFailoverEnabled < 0 ? std::nullopt : std::optional<int>(pmemFailoverEnabled);
        WriteOptional(out, pmem);
    }
    return out.str();
}

// With headerOnly it stops after the format and the fault domain, so a record's owner can be told
// even if its remaining fields can't be read. Each call starts again from the beginning of the
// text, so one record object can be parsed by header and then in full. After a false return the
// fields may be partly filled.
bool ClusterDatastore::DraloVmProtectionRec::Parse(const std::string& text, bool headerOnly) {
    Reader in(text);
    if (!in.Number(format) || !in.Word(faultDomainId)) return false;
    if (headerOnly) return true;
    // These fields come late in the text and may be absent, in which case the function returns
    // without touching them. They are reset first so that an early return leaves them unset and
    // not at old values.
    stmVMFailoverPreferredHostId.reset();
    stmStartTimeUSecs.reset();
    agentVmType.reset();
    pmemFailoverEnabled = -1;
    if (!in.Number(version) || !in.OptionalNumber(memReservation) ||
        !in.OptionalNumber(cpuReservation) || !in.OptionalNumber(staticMemOverhead) ||
        !in.OptionalString(vmFdId))
        return false;
    // A record that ends after vmFdId is complete; the later fields stay unset.
    if (in.AtEnd()) return true;
    if (ProtectionSwitch("FastUpgrade")) {
        // The two come together: a record that ends between them is cut short.
        const bool hostRead = in.OptionalString(stmVMFailoverPreferredHostId);
        if (hostRead)
            QUILLET_LOG(Log(), Level::Trivia, "stmVMFailoverPreferredHostId=%1",
                        OrUnset(stmVMFailoverPreferredHostId));
        else
            QUILLET_LOG(Log(), Level::Trivia, "Error Deserializing stmVMFailoverPreferredHostId: %1",
                        text);
        // Ending right after the host is an error here, while ending after the start time, a few
        // lines below, is accepted.
        if (!hostRead || in.AtEnd()) return false;
        if (!in.OptionalNumber(stmStartTimeUSecs)) {
            QUILLET_LOG(Log(), Level::Trivia, "Error Deserializing stmStartTimeUSecs: %1", text);
            return false;
        }
        QUILLET_LOG(Log(), Level::Trivia, "stmStartTimeUSecs=%1",
                    stmStartTimeUSecs ? std::to_string(*stmStartTimeUSecs) : "<unset>");
        if (in.AtEnd()) return true;
    }
    // From here on a field that can't be read no longer rejects the record, since the reservations
    // and the version have been read. It stops instead, because the reader's position can no
    // longer be relied on for the field after it.
    if (!in.OptionalNumber(agentVmType)) {
        agentVmType.reset();
        return true;
    }
    if (ProtectionSwitch("PMemHA_V1") && !in.AtEnd()) {
        std::optional<int> pmem;
        // Just unset, 0 and 1 are taken. A stored "1 5" parses as a number but leaves
        // pmemFailoverEnabled at -1, and the record is still accepted.
        if (in.OptionalNumber(pmem) && (!pmem || *pmem == 0 || *pmem == 1))
            pmemFailoverEnabled = pmem ? static_cast<int8_t>(*pmem) : -1;
    }
    return true;
}

// The host gives keys as "[]" and the configuration path; a path that is not
// inside this datastore once normalised names no VM of it.
std::string ClusterDatastore::ResolveMetadataKey(const std::string& key) const {
    // An empty result is the failure signal, which callers test with empty(). The prefix must
    // match exactly, so a key shorter than two characters is refused too.
    if (key.compare(0, 2, "[]") != 0) return std::string();
    std::string path;
    // The length test also refuses a key that resolves to the datastore directory itself, which is
    // inside it but names no VM.
    if (!InsideDatastore(_path, key.substr(2), path) || path.size() <= _path.size())
        return std::string();
    return path;
}

// Merges the host's records into the list the caller passes in. A status of 1 means the records
// could not be fetched; a single entry with a fault or unreadable text is logged and skipped while
// status stays 0, so one bad record doesn't cost the others.
void ClusterDatastore::ReadProtectedListFromDralo(ProtectedListInfo& list, int& status) {
    status = 0;
    std::vector<MetadataEntry> entries;
    std::string error;
    // A null _hbOwner is turned into MetadataNoDatastore, which returns below. The code after the
    // two checks can therefore use _hbOwner without testing it again.
    const int call =
        _hbOwner ? _hbOwner->RetrieveAllMetadata(_path, entries, error) : MetadataNoDatastore;
    if (call == MetadataNoDatastore) {
        QUILLET_LOG(Log(), Level::Error, "Unable to find %1 in the inventory", _path);
        status = 1;
        return;
    }
    if (call != MetadataOk) {
        QUILLET_LOG(Log(), Level::Error, "Error Reading the protection list from local datastore: %1",
                    error);
        status = 1;
        return;
    }
    const std::string localFd = _hbOwner->FaultDomainId();
    uint64_t version = 0;
    bool cleanup = false;
    for (const MetadataEntry& entry : entries) {
        const std::string path = ResolveMetadataKey(entry.key);
        if (path.empty()) {
            QUILLET_LOG(Log(), Level::Error, "Error parsing returned vmID: %1, ignoring", entry.key);
            continue;
        }
        if (!entry.faultType.empty()) {
            QUILLET_LOG(Log(), Level::Error, "error reading protection info for %1: %2, ignoring",
                        path, entry.fault.empty() ? entry.faultType : entry.fault);
            continue;
        }
        DraloVmProtectionRec rec;
        // Only the header is parsed at first, because the owner has to be known before a failure
        // in the later fields matters. A record of another fault domain is thus reported as a
        // mismatch even when its remainder would not parse.
        if (!entry.value || !rec.Parse(*entry.value, true)) {
            QUILLET_LOG(Log(), Level::Error, "error parsing protection info for %1: %2", path,
                        OrUnset(entry.value));
            continue;
        }
        if (rec.faultDomainId != localFd) {
            QUILLET_LOG(Log(), Level::Error, "Fault domain ID mismatch: %1: %2", rec.faultDomainId,
                        localFd);
            // The foreign records are just noted during the loop. One cleanup is scheduled after
            // it, however many were found.
            cleanup = true;
            continue;
        }
        if (!rec.Parse(*entry.value, false)) {
            QUILLET_LOG(Log(), Level::Error, "error parsing protection info for %1: %2", path,
                        *entry.value);
            continue;
        }
        // A VM already in the list gets its old slot back, so its state is replaced in place; a
        // new one takes the first free slot or an appended one.
        const uint32_t slot = GetSlotIndex(list, path);
        if (slot >= kMaxProtectedSlots) continue;
        list.slots[slot] = rec.ToState();
        list.pathToIndex[path] = slot;
        // The two change sets are kept disjoint for a path: a VM just read as protected must not
        // also stand as unprotected.
        if (list.trackingProtectionChanges) {
            list.protectedChangeSet.insert(path);
            list.unprotectedChangeSet.erase(path);
        }
        // The list takes the lowest version among its accepted records: 7, 5 and 9 give 5. One VM
        // left at an older version therefore holds the whole list at that version. With no
        // accepted record the version is 0.
        if (version == 0 || rec.version < version) version = rec.version;
        QUILLET_LOG(Log(), Level::Verbose, "Read protection info for %1", path);
    }
    list.version = version;
    {
        // The caller copied ioCount before the metadata call, which ran without the lock, so the
        // count may have moved since. It is fetched again to keep the old number from being put
        // back when this list is installed.
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (_list) list.ioCount = _list->ioCount;
    }
    if (cleanup) {
        // The reference captured by the work item keeps the datastore alive until the cleanup has
        // run.
        Ref<ClusterDatastore> self(this);
        _owner.ScheduleDatastoreIO(false, [self] { self->CleanupOtherFaultDomains(); });
    }
}

// Fetches the records afresh rather than using those seen by the read that scheduled it, since
// they may have changed before this runs.
void ClusterDatastore::CleanupOtherFaultDomains() {
    QUILLET_LOG(Log(), Level::Info, "Cleaning up previous domain info from Dralo HA metadata %1 ",
                _path);
    if (!_hbOwner) return;
    const std::string localFd = _hbOwner->FaultDomainId();
    // Held across both calls, so that no batch of ours runs between them.
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    std::vector<MetadataEntry> entries;
    std::string error;
    const int call = _hbOwner->RetrieveAllMetadata(_path, entries, error);
    if (call == MetadataNoDatastore) {
        QUILLET_LOG(Log(), Level::Error, "Unable to find %1 in the inventory", _path);
        return;
    }
    if (call != MetadataOk) {
        QUILLET_LOG(Log(), Level::Error, "Error Reading the HA Metadata from Dralo datastore: %1",
                    error);
        return;
    }
    std::vector<MetadataInput> removals;
    for (const MetadataEntry& entry : entries) {
        DraloVmProtectionRec rec;
        // Removal needs positive proof: an entry without a value or with an unreadable header is
        // left alone, as it can't be shown to belong to another domain.
        if (!entry.value || !rec.Parse(*entry.value, true) || rec.faultDomainId == localFd)
            continue;
        MetadataInput input;
        input.remove = true;
        // The key goes back just as the host gave it, without passing through ResolveMetadataKey,
        // so an entry can be removed even if its path does not resolve here.
        input.key = entry.key;
        removals.push_back(std::move(input));
    }
    if (removals.empty()) return;
    std::vector<MetadataEntry> results;
    // A failure needs no state kept: records that are still there are seen as a mismatch by the
    // next read, which schedules the cleanup again.
    if (_hbOwner->UpdateMetadata(_path, removals, results, error) != MetadataOk)
        QUILLET_LOG(Log(), Level::Verbose,
                    "Error invoking UpdateMetadata in lumd: %1, will retry after next read", error);
}

// Reads into a copy of the current list and swaps it in at the end, so the slow metadata call runs
// without the lock and a failed read leaves the current list in place. Returns whether the new
// list was installed.
bool ClusterDatastore::ReadDraloProtectionList() {
    Ref<ProtectedListInfo> fresh(new ProtectedListInfo);
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        // Entries the metadata no longer holds stay until a change removes them.
        if (_list) {
            fresh->slots = _list->slots;
            fresh->pathToIndex = _list->pathToIndex;
            fresh->protectedChangeSet = _list->protectedChangeSet;
            fresh->unprotectedChangeSet = _list->unprotectedChangeSet;
            fresh->trackingProtectionChanges = _list->trackingProtectionChanges;
            fresh->generation = _list->generation;
            fresh->version = _list->version;
            fresh->ioCount = _list->ioCount;
            fresh->lastIOStart = _list->lastIOStart;
        }
    }
    QUILLET_LOG(Log(), Level::Verbose, "Reading Protection list for %1", _path);
    // Starts as failed, so that an exception thrown before the read sets it can't pass for
    // success.
    int status = 1;
    try {
        ReadProtectedListFromDralo(*fresh, status);
        QUILLET_LOG(Log(), Level::Verbose, "Protection list read complete for %1", _path);
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error,
                    "Failed to read protection list: %1 will retry on next pass through "
                    "CheckDatastore()",
                    e.what());
        status = 1;
    }
    if (status != 0) {
        bool acquiring;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            acquiring = _acquiring;
        }
        // During an acquire the caller, AcquireDralo, turns the false result into its own status,
        // so IOComplete is called just for a plain re-read.
        if (!acquiring) IOComplete();
        return false;
    }
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        _list = fresh;
        if (_acquiring) {
            // While acquiring, changes are not processed yet: AcquireDralo first has to check for
            // a release request, and calls ProcessPendingChanges itself once the datastore counts
            // as acquired.
            ReconcileAfterAcquireLocked();
            return true;
        }
        // With a list from the management server at hand the new list is reconciled against it.
        // Without one, when changes are being tracked, the VMs found protected are queued as
        // pending instead.
        if (_lastQvpProtectList)
            ReconcileLocked(*_lastQvpProtectList);
        else if (_list->trackingProtectionChanges)
            _list->pendingProtectSet.insert(_list->protectedChangeSet.begin(),
                                            _list->protectedChangeSet.end());
        _recheckProtection = false;
    }
    // Called after the scope above has released the lock.
    ProcessPendingChanges();
    return true;
}

// There is nothing to lock, so a successful read is the acquisition. _acquiring has to stay set
// until the read has returned, since ReadDraloProtectionList chooses its path by it.
void ClusterDatastore::AcquireDralo() {
    QUILLET_LOG(Log(), Level::Info, "Acquiring DRALO datastore %1", _path);
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        _lastAcquireTryTime = _owner.NowUs();
    }
    const bool read = ReadDraloProtectionList();
    QELAcquireStatus status;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        _acquiring = false;
        // A release asked for during the read wins over the read's own outcome: even a successful
        // read then ends as AcquireReleased.
        status = _releaseRequested ? AcquireReleased : read ? AcquireOk : AcquireDirFailed;
        if (status == AcquireOk) {
            // The management server's changes are written right after this
            // step, on this I/O count.
            ++_list->ioCount;
            _list->lastIOStart = static_cast<uint64_t>(_owner.NowUs());
            _recheckProtection = false;
            _nextLockCheckTime = _owner.NowUs() + _lockVerifyUs;
        } else if (read) {
            ReleaseDatastoreLocked(false);
        }
    }
    if (status != AcquireOk) return;
    // Reported with the lock dropped, and just for a real acquire; the other outcomes have
    // returned above.
    if (_hbOwner) _hbOwner->DatastoreLockState(_path, LockedByUs);
    ProcessPendingChanges();
}

// Works in three steps: give each change a slot and a record, send them in one metadata call, then
// settle each VM by its own result. The lock is taken piecemeal in the first step, is free during
// the host call and is held throughout the last.
void ClusterDatastore::ApplyChangesToDralo(const std::vector<Ref<VmProtectionChange>>& batch) {
    const int64_t start = _owner.NowUs();
    int64_t retryAt;
    std::string localFd;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        retryAt = _nextDraloMetadataRetry;
    }
    if (_hbOwner) localFd = _hbOwner->FaultDomainId();
    std::vector<MetadataInput> inputs;
    std::map<std::string, Ref<ProtectionCompletion>> completions;
    std::set<std::string> newSlots;
    for (const Ref<VmProtectionChange>& change : batch) {
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            // These VMs are passed over without a commit until the set is cleared, which
            // RecheckProtection and Handle do on a membership or host change.
            if (_inaccessibleMetadataVms.count(change->path)) continue;
        }
        // A change marked after a timeout waits for the retry time, while unmarked changes in the
        // same batch go ahead.
        if ((change->flags & DRALO_RETRY) && start < retryAt) continue;
        Ref<ProtectionCompletion> completion;
        const bool protect = (change->flags & PROTECTED) != 0;
        if (protect) {
            bool hadSlot;
            {
                KvxMutex::Locker hold(_datastoreLock.GetPtr());
                // Has to be asked before PrepareProtect, which can give the VM a slot; afterwards
                // a new VM would look like one that had a slot before.
                hadSlot = _list && _list->pathToIndex.count(change->path);
            }
            if (!PrepareProtect(change, completion)) {
                QUILLET_LOG(Log(), Level::Error, "Failed to protect VM %1 for dralo", change->path);
                completion = nullptr;
            } else if (!hadSlot && completion->slot != UINT32_MAX) {
                newSlots.insert(change->path);
            }
        } else {
            FindUnprotectSlot(change, completion);
        }
        // UINT32_MAX means that no slot is involved. Every path put into newSlots passes this
        // test, so it also has an entry in completions, which the failure branch below counts on.
        if (completion && completion->slot != UINT32_MAX) {
            MetadataInput input;
            input.remove = !protect;
            input.key = MetadataKey(change->path);
            // The prepared state is preferred because it holds the full set of attributes; a
            // record made from the change carries just what was updated.
            const DraloVmProtectionRec rec =
                completion->state ? DraloVmProtectionRec::From(*completion->state, localFd)
                                  : DraloVmProtectionRec::From(*change, localFd);
            input.value = rec.ToText();
            inputs.push_back(std::move(input));
            completions[change->path] = completion;
        } else {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            // With no slot there is nothing to write to the metadata, so the change is committed
            // at once with a completion that carries only the change. Like the commits after the
            // call, this runs under the lock.
            ProtectionCompletion nothing;
            nothing.change = change;
            if (protect)
                CommitProtect(nothing);
            else
                CommitUnprotect(nothing);
        }
    }
    if (inputs.empty()) return;
    std::vector<MetadataEntry> results;
    std::string error;
    // Having no owner counts as a failed call, so the slots taken above are given back on the same
    // path.
    const int call = _hbOwner ? _hbOwner->UpdateMetadata(_path, inputs, results, error)
                              : static_cast<int>(MetadataFailed);
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (call != MetadataOk) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Error invoking UpdateMetadata in lumd: %1, will retry next iteration", error);
        // Slots taken for new VMs hold nothing written.
        for (const std::string& path : newSlots) {
            const Ref<ProtectionCompletion>& completion = completions[path];
            // The list may have been dropped or replaced while the lock was free, hence the tests
            // before indexing it.
            if (_list && completion->slot < _list->slots.size())
                _list->slots[completion->slot] = nullptr;
        }
        return;
    }
    // The retry time moves on just when this batch was late enough to carry marked changes. With a
    // retry time of 10 s and an interval of 30 s, a batch that starts at 12 s and ends at 13 s
    // moves it to 43 s; one started at 9 s leaves it alone. A call that failed outright has
    // returned above and does not move it.
    if (start >= retryAt)
        _nextDraloMetadataRetry = _owner.NowUs() + _lockSettings.draloMetadataRetryUs;
    for (const MetadataEntry& result : results) {
        const std::string path = ResolveMetadataKey(result.key);
        if (path.empty()) continue;
        auto found = completions.find(path);
        // Results are matched by path and not by position. A key that was not sent, or one that
        // comes twice, is ignored, because each completion is erased once used.
        if (found == completions.end()) continue;
        const Ref<ProtectionCompletion> completion = found->second;
        completions.erase(found);
        const bool protect = (completion->change->flags & PROTECTED) != 0;
        // A removal that finds no record has reached its goal, so it counts as done; the same
        // fault on a write is a failure.
        if (result.faultType.empty() || (!protect && result.faultType == kNotFoundFault)) {
            if (protect)
                CommitProtect(*completion);
            else
                CommitUnprotect(*completion);
            continue;
        }
        const char* doing = protect ? "updating" : "removing";
        // The flag is set on the entry now in the map and not on the change that was sent, so that
        // a newer change for the same VM gets the marking.
        auto pending = _protectUpdateMap.find(path);
        if (pending == _protectUpdateMap.end()) {
            QUILLET_LOG(Log(), Level::Error,
                        "Should have found a matching entry for %1 - wait for new entry", path);
        } else if (result.faultType == kTimedoutFault) {
            pending->second->flags |= DRALO_RETRY;
            QUILLET_LOG(Log(), Level::Warning,
                        "Retry condition (%1) when %2 metadata for %3 - will retry in approx %4 sec",
                        result.faultType, doing, path,
                        _lockSettings.draloMetadataRetryUs / 1'000'000);
        } else {
            // The two ways of waiting exclude each other: a VM marked inaccessible waits for a
            // cluster change, so the timed retry mark is taken off.
            pending->second->flags &= ~static_cast<uint32_t>(DRALO_RETRY);
            QUILLET_LOG(Log(), Level::Warning,
                        "Metadata inaccessible when %1 metadata for %2: %3 - will retry when "
                        "cluster membership changes",
                        doing, path, result.fault.empty() ? result.faultType : result.fault);
            _inaccessibleMetadataVms.insert(path);
        }
        // A VM that was new to the list gives its slot back when its write fails. One that had a
        // slot before keeps it, since its earlier record may still be stored.
        if (newSlots.count(path) && _list && completion->slot < _list->slots.size())
            _list->slots[completion->slot] = nullptr;
    }
}

// Only raises a flag; nothing is read here. A successful ReadDraloProtectionList lowers it again,
// as does a completed acquire.
void ClusterDatastore::RecheckProtection(bool clearInaccessible) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _recheckProtection = true;
    if (clearInaccessible) _inaccessibleMetadataVms.clear();
}

void ClusterDatastore::DraloStateChange() {
    if (!_hbOwner || !_hbOwner->IsZezSupported()) {
        QUILLET_LOG(Log(), Level::Error, "Unexpected code path when ZEZ is disabled");
        return;
    }
    // Remote and still undetermined datastores are left out, so a membership change reaches just
    // the local kind.
    if (_draloDsType != DraloLocal) return;
    QUILLET_LOG(Log(), Level::Verbose,
                "DsStateChange due to Dralo cluster membership change or access gen no change. "
                "Re-check protection states for DS: %1",
                _path);
    RecheckProtection(true);
}

// Looks without clearing, so asking twice gives the same answer until a read has succeeded.
bool ClusterDatastore::RecheckProtectionDue() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _recheckProtection;
}

// Compares each host's new state with the last one seen and raises the recheck flag for the
// transitions that matter. The lock is held for the whole batch, so a reader of the flag sees the
// batch's combined effect.
void ClusterDatastore::Handle(const std::vector<const Brix::Notifications::HostStateChange*>& batch) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    for (const Brix::Notifications::HostStateChange* change : batch) {
        if (!change) continue;
        if (change->removed) {
            _recheckProtection = true;
            // Forgetting the state makes a host that comes back count as newly seen, which
            // triggers a recheck of its own.
            _lastHostStates.erase(change->hostId);
            continue;
        }
        if (IsDistributedStorage() && change->draloVmAccessibility.IsSet() &&
            change->draloVmAccessibility.GetValue()) {
            _recheckProtection = true;
            _inaccessibleMetadataVms.clear();
            QUILLET_LOG(Log(), Level::Trivia,
                        "HostStateChange due to Dralo cluster membership change. Re-check "
                        "protection states");
        }
        // A change may report accessibility without a state, so this test comes after that part
        // has been handled.
        if (!change->state.IsSet()) continue;
        const uint32_t now = change->state.GetValue();
        auto last = _lastHostStates.find(change->hostId);
        // A host seen for the first time has no earlier state to compare with, so it leads to a
        // recheck whatever its state is.
        if (last == _lastHostStates.end()) {
            _lastHostStates[change->hostId] = now;
            _recheckProtection = true;
            _inaccessibleMetadataVms.clear();
            continue;
        }
        const uint32_t before = last->second;
        if (before == now) continue;
        last->second = now;
        const bool wasCut = before == Dead || before == Partitioned || before == Isolated;
        const bool wasUp = before == Live || before == Unreachable;
        const bool isCut = now == Partitioned || now == Isolated;
        // Live to Isolated and Dead to Unreachable lead to a recheck; Live to Unreachable and
        // Partitioned to Isolated do not. Turning Live or Dead does so from any other state.
        if ((wasCut && now == Unreachable) || (wasUp && isCut) || now == Live || now == Dead)
            _recheckProtection = true;
        // Just a host turning Live lets the skipped VMs be tried again. A host that turns Dead
        // raises the recheck flag but leaves them skipped.
        if (now == Live) _inaccessibleMetadataVms.clear();
    }
}

}  // namespace Brix::Cluster
