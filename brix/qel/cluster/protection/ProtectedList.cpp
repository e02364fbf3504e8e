/*
 * Keeps the protected VMs of a datastore in a file of equal blocks: a header first, then one
 * record per slot. AcquireLocal finds the directory, opens or creates the file and has
 * ReadProtectedList fill a ProtectedListInfo, which becomes _list and carries the open file until
 * Release. Later writes need that file: a record is written to its slot, and
 * UpdateProtectedListVersion then rewrites the header so that the next read covers appended slots.
 * Checksums let a reader find damaged blocks. The rest decides which kind of storage a datastore
 * is and probes whether its file is locked.
 */
#include "brix/qel/cluster/protection/ProtectedList.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/transport/MsgLayout.h"
#include "kvx/common/KvxWorkItem.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// O_TRUNC empties a temporary file left behind by an earlier attempt, so its old content can't end
// up under the new header.
constexpr int32_t kCreateFlags = ClusterFileIO::kLockFlag | O_RDWR | O_CREAT | O_TRUNC;
// The header holds the magic at 0, the format version at 4, the list version at 8, this checksum
// at 16 and the record count at 20. The sum covers these 24 bytes.
constexpr uint32_t kHeaderChecksumAt = 16;
// A record holds the magic at 0, its size at 4, the valid flag at 8, this checksum at 12 and the
// entry from 16 on.
constexpr uint32_t kRecordChecksumAt = 12;

// Copies bytes instead of writing through a cast pointer, so the field may lie at any alignment.
// The bytes are stored in the machine's own order, as Get expects.
template <class T>
void Put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

template <class T>
T Get(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Where the 856-byte entry (the record less its first 16) keeps its fields:
// the type-20 record's table, which the file shares byte for byte. The file
// keeps its own value rules: a present negative number stays present, a text
// too long for its field is refused, and a stored length beyond its field
// reads as unset while the other fields hold.
struct EntryFields {
    // Offsets count from the start of the entry, so code that holds a whole block must add 16. A
    // member ending in Set locates the flag byte that says whether the value counts, and one
    // ending in Length locates a text's byte count.
    size_t memSet, mem, cpuSet, cpu, overheadSet, overhead, stmStartSet, stmStart,
        stmHostLength, stmHost, pathLength, path, fdIdLength, fdId, agentSet, agentType,
        pmemSet, pmem;
};

// The table is searched by name once, on the first call. Initialising a function's static is
// thread-safe in C++, so callers need no lock.
const EntryFields& E() {
    static const EntryFields fields = [] {
        auto find = [](const char* name) -> const Wire::Field<ProtectedRecord>& {
            for (const Wire::Field<ProtectedRecord>& f : Wire::RecordLayout().fields)
                if (std::strcmp(f.name, name) == 0) return f;
            std::abort();  // the table names every field below
        };
        EntryFields e{};
        auto optional = [&](const char* name, size_t& flagAt, size_t& valueAt) {
            const auto& f = find(name);
            flagAt = f.offset;
            valueAt = f.valueAt;
        };
        auto text = [&](const char* name, size_t& lengthAt, size_t& bytesAt) {
            const auto& f = find(name);
            lengthAt = f.lengthAt;
            bytesAt = f.offset;
        };
        optional("memReservation", e.memSet, e.mem);
        optional("cpuReservation", e.cpuSet, e.cpu);
        optional("staticMemOverhead", e.overheadSet, e.overhead);
        optional("stmStartTimeUSecs", e.stmStartSet, e.stmStart);
        text("stmVMFailoverPreferredHostId", e.stmHostLength, e.stmHost);
        text("cfgPath", e.pathLength, e.path);
        text("vmFdId", e.fdIdLength, e.fdId);
        optional("agentVmType", e.agentSet, e.agentType);
        optional("pmemFailoverEnabled", e.pmemSet, e.pmem);
        return e;
    }();
    return fields;
}

// An unset value writes nothing, so the flag reads as 0 only because the entry was zeroed
// beforehand.
void PutOptional(uint8_t* entry, size_t flagAt, size_t valueAt,
                 const std::optional<int64_t>& value) {
    if (!value) return;
    entry[flagAt] = 1;
    Put<int64_t>(entry + valueAt, *value);
}

std::optional<int64_t> GetOptional(const uint8_t* entry, size_t flagAt, size_t valueAt) {
    if (!entry[flagAt]) return std::nullopt;
    return Get<int64_t>(entry + valueAt);
}

// A text exactly as long as its field fits, as no terminator is stored. An empty text is stored as
// length 0, which GetString reads back as unset.
bool PutString(uint8_t* entry, size_t lengthAt, size_t bytesAt, size_t room,
               const std::string& text) {
    if (text.size() > room) return false;
    Put<uint32_t>(entry + lengthAt, static_cast<uint32_t>(text.size()));
    std::memcpy(entry + bytesAt, text.data(), text.size());
    return true;
}

// A stored length beyond its field reads as unset: the record's other
// fields still hold.
std::optional<std::string> GetString(const uint8_t* entry, size_t lengthAt, size_t bytesAt,
                                     size_t room) {
    const uint32_t length = Get<uint32_t>(entry + lengthAt);
    if (length == 0 || length > room) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(entry + bytesAt), length);
}

// For log lines only: an unset value and a stored -1 look the same in them.
std::string Number(const std::optional<int64_t>& value) {
    return std::to_string(value ? *value : -1);
}

// Zeroes the whole block first, so unused bytes have a known value and nothing from the stack
// reaches the file. The checksum is still missing; SealRecord must follow once the entry is in
// place.
void BuildRecord(uint8_t* block, bool valid) {
    std::memset(block, 0, ClusterDatastore::kBlockSize);
    Put<uint32_t>(block, ClusterDatastore::kMagic);
    Put<uint32_t>(block + 4, ClusterDatastore::kRecordSize);
    block[8] = valid ? 1 : 0;
}

// Has to be the last change to the block, since any byte altered afterwards within the record
// makes the reader take it for corrupt.
void SealRecord(uint8_t* block) {
    Put<uint32_t>(block + kRecordChecksumAt,
                  ClusterDatastore::Checksum(block, ClusterDatastore::kRecordSize,
                                             kRecordChecksumAt));
}

// The file offset of a slot, when the 32-bit seek can reach it.
bool SlotOffset(uint32_t slot, uint32_t& offset) {
    // Slot 0 lies one block into the file, behind the header, and slot 2 three blocks in. The sum
    // is done in 64 bits so that a large slot number can't wrap round to an offset inside the
    // file.
    const uint64_t at = (static_cast<uint64_t>(slot) + 1) * ClusterDatastore::kBlockSize;
    // Leaves room for a full block, so the end of the record stays within 32 bits as well as its
    // start.
    if (at > UINT32_MAX - ClusterDatastore::kBlockSize) return false;
    offset = static_cast<uint32_t>(at);
    return true;
}

// Leaves the file position behind the block written, so a caller in the middle of a sequential
// read has to seek back. Returns 0 or the error number of the step that failed.
int32_t WriteBlock(ClusterFileIO::File& file, uint32_t offset, const uint8_t* block,
                   const std::string& where) {
    if (int32_t error = file.Seek(offset, SEEK_SET)) {
        QUILLET_LOG(Log(), Level::Error, "Failed to seek to %1 on protectedList file @ %2: %3",
                    offset, where, ErrorText(error));
        return error;
    }
    if (int32_t error = file.Write(block, ClusterDatastore::kBlockSize)) {
        QUILLET_LOG(Log(), Level::Error, "Failed to write protectedList file for datastore %1: %2",
                    where, ErrorText(error));
        return error;
    }
    return 0;
}

}  // namespace

// Adds up 32-bit words, wrapping on overflow, and leaves out the word that holds the checksum
// itself. For the header, with length 24 and the checksum at 16, the words at 0, 4, 8, 12 and 20
// count. checksumAt must be a multiple of 4, or it is never skipped.
uint32_t ClusterDatastore::Checksum(const uint8_t* bytes, size_t length, size_t checksumAt) {
    uint32_t sum = 0;
    size_t at = 0;
    for (; at + 4 <= length; at += 4)
        if (at != checksumAt) sum += Get<uint32_t>(bytes + at);
    // Bytes left over after the last full word are added one at a time: a length of 10 sums two
    // words and then bytes 8 and 9.
    for (; at < length; ++at) sum += bytes[at];
    return sum;
}

// The clock callback given to IOError captures the owner by reference, so the owner must outlive
// the datastore.
ClusterDatastore::ClusterDatastore(HBDatastore::Owner& owner, std::string path,
                                   uint32_t dsType, int64_t lockVerifyUs,
                                   uint32_t draloDsType)
    : IOError([&owner] { return owner.NowUs(); }),
      _owner(owner),
      _path(std::move(path)),
      _dsType(dsType),
      _draloDsType(draloDsType),
      _lockVerifyUs(lockVerifyUs),
      _datastoreLock(new KvxMutex("datastoreLock", Brix::kDatastoreLockRank)) {}

void ClusterDatastore::HbCheckOwner::ScheduleWorkItem(const char* name,
                                                      std::function<void()> item) {
    KvxUtilScheduleWorkItem(name, std::move(item));
}

// Without ZEZ support any datastore of type 4 qualifies; with it, only one known to be DraloLocal.
// An undetermined kind therefore answers false, and unlike IsDraloDatastore this starts no lookup.
bool ClusterDatastore::IsDistributedStorage() const {
    if (_dsType != 4) return false;
    return !(_hbOwner && _hbOwner->IsZezSupported()) || _draloDsType == DraloLocal;
}

bool ClusterDatastore::IsRemoteDralo() const {
    return _dsType == 4 && _hbOwner && _hbOwner->IsZezSupported() && _draloDsType == DraloRemote;
}

// Answers at once from the known kind, and has a side effect when that is still unknown: it
// schedules a lookup and returns false. A caller has to ask again later to get the real answer.
bool ClusterDatastore::IsDraloDatastore() {
    if (_dsType != 4) return false;
    if (!_hbOwner || !_hbOwner->IsZezSupported()) return true;
    // Read once into a local, because the work item below can set the member from another thread;
    // the switch and the log lines then agree on one value.
    const uint32_t kind = _draloDsType;
    switch (kind) {
        case DraloLocal:
            return true;
        case DraloRemote:
            QUILLET_LOG(Log(), Level::Trivia, "Datastore %1 is rDRALO (type:%2)", _path, kind);
            return false;
        case DraloUnknown:
            break;
        default:
            QUILLET_LOG(Log(), Level::Error, "Datastore %1 is of type :%2!!", _path, kind);
            return false;
    }
    QUILLET_LOG(Log(), Level::Verbose, "DraloDatastoreType uninitialized; DS: %1; Retrying", _path);
    uint8_t idle = 0;
    // Of several threads that find the kind unknown, just the one that turns 0 into 1 schedules
    // the lookup. The others return false without waiting.
    if (!_settingDraloDsType.compare_exchange_strong(idle, 1)) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Got a clash of multiple threads trying to set Dralo DS type; backed off for "
                    "datastore %1",
                    _path);
        return false;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Scheduling async setting of Dralo DS type for %1", _path);
    // Keeps the datastore alive until the work item has run.
    Ref<ClusterDatastore> self(this);
    _hbOwner->ScheduleWorkItem("", [self] {
        HbCheckOwner* owner = self->_hbOwner;
        const uint32_t found = owner->GetDraloDsTypeOfDatastore(self->_path, self->_dsType);
        // A lookup that finds nothing leaves the kind unknown. As the flag is reset below all the
        // same, a later call can schedule another try.
        if (found != DraloUnknown) {
            QUILLET_LOG(Log(), Level::Verbose, "Setting Dralo DS type for %1 (async); updating: %2",
                        self->_path, found);
            self->_draloDsType = found;
            owner->SetDatastoreDraloType(self->_path, found);
        }
        // Reset after the kind has been stored. In the other order a second lookup could be
        // started while the first had yet to record its result.
        uint8_t running = 1;
        if (!self->_settingDraloDsType.compare_exchange_strong(running, 0))
            QUILLET_LOG(Log(), Level::Error, "Could not reset flag after updating Dralo ds type %1",
                        self->_path);
    });
    return false;
}

int32_t ClusterDatastore::GetAgentDir(bool create, std::string& out) {
    // The directory is looked at every time: one removed meanwhile is made
    // again rather than trusted from the last look.
    std::string found;
    const uint32_t kind = IsRemoteDralo() ? static_cast<uint32_t>(DraloRemote) : 0u;
    // On an error neither out nor _dirPath is changed, so the last known directory remains
    // recorded.
    if (int32_t error = _owner.CheckAgentDirectory(_path, create, found, kind)) return error;
    {
        // The lock covers just the remembered path and not the directory check, so others are not
        // held up by storage access.
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (found != _dirPath) {
            if (!_dirPath.empty())
                QUILLET_LOG(Log(), Level::Info, "qel path changed from %1 to %2", _dirPath, found);
            _dirPath = found;
        }
    }
    out = found;
    return 0;
}

// Fills the entry part of a record. A false return leaves it half filled, so the caller must drop
// the block; WriteProtectedListEntry does so before anything reaches the file.
bool ClusterDatastore::EncodeEntry(const std::string& vmPath, const VmProtectionState& state,
                                   uint8_t* entry) {
    std::memset(entry, 0, kEntrySize);
    PutOptional(entry, E().memSet, E().mem, state.memReservation);
    PutOptional(entry, E().cpuSet, E().cpu, state.cpuReservation);
    PutOptional(entry, E().overheadSet, E().overhead, state.staticMemOverhead);
    PutOptional(entry, E().stmStartSet, E().stmStart, state.stmStartTimeUSecs);
    if (state.stmVMFailoverPreferredHostId &&
        !PutString(entry, E().stmHostLength, E().stmHost, kMaxIdLength,
                   *state.stmVMFailoverPreferredHostId))
        return false;
    // An empty path is refused here because ReadProtectedList treats a path length of 0 in a valid
    // record as damage and clears it.
    if (vmPath.empty() ||
        !PutString(entry, E().pathLength, E().path, kMaxPathLength, vmPath))
        return false;
    if (state.vmFdId &&
        !PutString(entry, E().fdIdLength, E().fdId, kMaxIdLength, *state.vmFdId))
        return false;
    if (state.agentVmType) {
        entry[E().agentSet] = 1;
        Put<uint32_t>(entry + E().agentType, static_cast<uint32_t>(*state.agentVmType));
    }
    // A value of -1 leaves both bytes 0, which reads back as unset; 0 sets just the flag, and 1
    // sets both.
    if (state.pmemFailoverEnabled >= 0) {
        entry[E().pmemSet] = 1;
        entry[E().pmem] = state.pmemFailoverEnabled ? 1 : 0;
    }
    return true;
}

void ClusterDatastore::AddProtectedListEntry(ProtectedListInfo& list, uint32_t slot,
                                             const uint8_t* entry) {
    // The lengths are tested before any byte of the path is taken. The slot must already exist, so
    // the list has to be sized before entries are added.
    const uint32_t pathLength = Get<uint32_t>(entry + E().pathLength);
    if (pathLength == 0 || pathLength > kMaxPathLength || slot >= list.slots.size()) return;
    const std::string path(reinterpret_cast<const char*>(entry + E().path), pathLength);
    Ref<VmProtectionState> state(new VmProtectionState);
    // The entry has no version field, so each state takes the list's. ReadProtectedList must
    // therefore set list.version before it adds entries.
    state->version = list.version;
    state->memReservation = GetOptional(entry, E().memSet, E().mem);
    state->cpuReservation = GetOptional(entry, E().cpuSet, E().cpu);
    state->staticMemOverhead = GetOptional(entry, E().overheadSet, E().overhead);
    state->stmStartTimeUSecs = GetOptional(entry, E().stmStartSet, E().stmStart);
    state->stmVMFailoverPreferredHostId =
        GetString(entry, E().stmHostLength, E().stmHost, kMaxIdLength);
    state->vmFdId = GetString(entry, E().fdIdLength, E().fdId, kMaxIdLength);
    // Stored as unsigned and cast back, so a negative type survives the round trip.
    if (entry[E().agentSet])
        state->agentVmType = static_cast<int32_t>(Get<uint32_t>(entry + E().agentType));
    if (entry[E().pmemSet]) state->pmemFailoverEnabled = entry[E().pmem] ? 1 : 0;
    QUILLET_LOG(Log(), Level::Verbose, "AddProtectedListEntry: Protected VM %1 in slot %2: %3",
                path, slot,
                Quillet::FormatString(
                    "mem=%1 cpu=%2 overhead=%3 vmFdId=%4 stmVMFailoverPreferredHostId=%5 "
                    "stmStartTimeUSecs=%6 agentVmType=%7 pmemFailoverEnabled=%8",
                    Number(state->memReservation), Number(state->cpuReservation),
                    Number(state->staticMemOverhead), state->vmFdId.value_or(""),
                    state->stmVMFailoverPreferredHostId.value_or(""),
                    Number(state->stmStartTimeUSecs),
                    state->agentVmType ? *state->agentVmType : -1,
                    static_cast<int>(state->pmemFailoverEnabled)));
    // The first record of a path wins. The later one is neither indexed nor put in a slot, and its
    // slot stays as it was; in a freshly made list that means free for GetSlotIndex to give out.
    if (list.pathToIndex.count(path)) {
        QUILLET_LOG(Log(), Level::Error, "Duplicate VM %1 in protected list file", path);
        return;
    }
    list.slots[slot] = state;
    list.pathToIndex[path] = slot;
}

// Writes the record alone. If the slot was appended, the header's count doesn't cover it until
// UpdateProtectedListVersion has run, and a read before then would not reach it.
int32_t ClusterDatastore::WriteProtectedListEntry(const std::string& vmPath,
                                                  const VmProtectionState& state, uint32_t slot) {
    if (!_list || !_list->file) return EBADF;
    uint8_t block[kBlockSize];
    BuildRecord(block, true);
    uint32_t offset;
    // Both the entry and the offset are checked before the first write, so a refused record leaves
    // the slot in the file as it was.
    if (!EncodeEntry(vmPath, state, block + 16) || !SlotOffset(slot, offset)) {
        QUILLET_LOG(Log(), Level::Error, "Refusing protected list record of %1 for slot %2",
                    vmPath, slot);
        return EINVAL;
    }
    SealRecord(block);
    if (int32_t error = WriteBlock(*_list->file, offset, block, _path)) return error;
    QUILLET_LOG(Log(), Level::Verbose, "VM %1 protected; index %2 %3", vmPath, slot,
                Quillet::FormatString(
                    "mem=%1 cpu=%2 overhead=%3 vmFdId=%4, stmStartTimeUSecs=%5 "
                    "stmVMFailoverPreferredHostId=%6 agentVmType=%7 pmemFailoverEnabled=%8",
                    Number(state.memReservation), Number(state.cpuReservation),
                    Number(state.staticMemOverhead), state.vmFdId.value_or(""),
                    Number(state.stmStartTimeUSecs),
                    state.stmVMFailoverPreferredHostId.value_or(""),
                    state.agentVmType ? *state.agentVmType : -1,
                    static_cast<int>(state.pmemFailoverEnabled)));
    return 0;
}

// Writes a zeroed record with the valid flag off instead of shortening the file, so the slots
// after it keep their positions. It is sealed like any other record, because the reader checks the
// sum before it looks at the flag.
int32_t ClusterDatastore::ClearProtectedListEntry(ClusterFileIO::File& file, uint32_t slot) {
    uint8_t block[kBlockSize];
    BuildRecord(block, false);
    SealRecord(block);
    uint32_t offset;
    if (!SlotOffset(slot, offset)) return EFBIG;
    return WriteBlock(file, offset, block, file.Path());
}

// Takes version and count from the caller rather than from _list, since CreateProtectedListFile
// needs a header before any list exists.
int32_t ClusterDatastore::WriteProtectedListHeader(ClusterFileIO::File& file,
                                                   uint64_t listVersion, uint32_t numRecords) {
    uint8_t block[kBlockSize] = {};
    Put<uint32_t>(block, kMagic);
    Put<uint32_t>(block + 4, kFormatVersion);
    Put<uint64_t>(block + 8, listVersion);
    Put<uint32_t>(block + 20, numRecords);
    // Comes last because the sum covers the version and the count stored above.
    Put<uint32_t>(block + kHeaderChecksumAt, Checksum(block, 24, kHeaderChecksumAt));
    return WriteBlock(file, 0, block, file.Path());
}

int32_t ClusterDatastore::UpdateProtectedListVersion(uint64_t newVersion) {
    if (!_list || !_list->file) return EBADF;
    // Slots appended under an unchanged version would lie beyond the
    // header's count, where the next read does not look: the header is
    // rewritten for them too.
    if (_list->version == newVersion && _list->headerRecords == _list->slots.size()) return 0;
    _list->version = newVersion;
    const uint32_t count = static_cast<uint32_t>(_list->slots.size());
    const int32_t error = WriteProtectedListHeader(*_list->file, newVersion, count);
    if (error) {
        // A header that can't be written leaves the file out of step with memory, so the datastore
        // is marked for release rather than used further.
        _releaseRequested = true;
        QUILLET_LOG(Log(), Level::Warning, "Failed to write header for datastore %1 - releasing datastore",
                    _path);
        return error;
    }
    // Updated only after a successful write, so it states what the file's header is known to hold.
    _list->headerRecords = count;
    return 0;
}

// Picks a slot but doesn't claim it: the caller has to fill both slots and pathToIndex, or the
// next new path gets the same one. With slots A, empty, C a new path gets 1; with three taken, a
// fourth is appended and 3 returned.
uint32_t ClusterDatastore::GetSlotIndex(ProtectedListInfo& list, const std::string& vmPath) {
    auto found = list.pathToIndex.find(vmPath);
    if (found != list.pathToIndex.end()) return found->second;
    for (size_t i = 0; i < list.slots.size(); ++i)
        if (!list.slots[i]) return static_cast<uint32_t>(i);
    list.slots.emplace_back();
    return static_cast<uint32_t>(list.slots.size() - 1);
}

// Sizes the list to count but never cuts off a slot in use. With 6 slots, a count of 2 and slot 3
// in use, 4 remain, so indexes held in pathToIndex stay valid.
void ClusterDatastore::ResizeSlots(ProtectedListInfo& list, size_t count) {
    size_t keep = count;
    for (size_t i = count; i < list.slots.size(); ++i)
        if (list.slots[i]) keep = i + 1;
    list.slots.resize(keep);
}

// Builds the file under a temporary name and renames it once its header is written and closed, so
// the real name doesn't appear with a missing or partial header. On each failure after the open
// the temporary file is removed again.
int32_t ClusterDatastore::CreateProtectedListFile(Brix::AgentFileSystem& files,
                                                  const std::string& path) {
    QUILLET_LOG(Log(), Level::Verbose, "Creating protected list file %1", path);
    Brix::AgentFileSystem* io = &files;
    const std::string temporary = path + "_";
    Ref<ClusterFileIO::File> file;
    if (int32_t error = io->OpenFile(temporary, kCreateFlags, 0666, file)) {
        QUILLET_LOG(Log(), Level::Error, "Creation of protected list file %1 failed: %2",
                    temporary, ErrorText(error));
        return error;
    }
    // Version 0 with 0 records is a valid empty list, which ReadProtectedList accepts.
    if (int32_t error = WriteProtectedListHeader(*file, 0, 0)) {
        QUILLET_LOG(Log(), Level::Error, "Error writing header to file: %1", ErrorText(error));
        file->Close();
        io->Unlink(temporary);
        return error;
    }
    // A close can report a write error that came late, so its result is checked before the file
    // gets its real name.
    if (int32_t error = file->Close()) {
        io->Unlink(temporary);
        return error;
    }
    if (int32_t error = io->Rename(temporary, path)) {
        QUILLET_LOG(Log(), Level::Error, "Rename of file %1 to %2 failed: %3", temporary, path,
                    ErrorText(error));
        io->Unlink(temporary);
        return error;
    }
    return 0;
}

// The status tells AcquireLocal what to do: ReadFailed means the storage gave trouble and the file
// is kept, ReadInvalid or ReadBadVersion that its content is unusable and it may be removed. It
// starts as ReadFailed, so the plain returns below report that.
void ClusterDatastore::ReadProtectedList(ProtectedListInfo& list, int& status, int32_t& error) {
    status = ReadFailed;
    error = 0;
    ClusterFileIO::File& file = *list.file;
    const std::string& path = list.path;
    struct stat info;
    if ((error = file.Stat(info))) {
        QUILLET_LOG(Log(), Level::Error, "protected list file %1 stat failed with %2", path,
                    error);
        return;
    }
    uint8_t block[kBlockSize];
    int32_t count = 0;
    if ((error = file.Seek(0, SEEK_SET)) || (error = file.Read(block, kBlockSize, count))) {
        QUILLET_LOG(Log(), Level::Error, "Error reading header from protected list file %1", path);
        return;
    }
    // A short read is no error to the file system, so error stays 0 and the status alone shows the
    // failure.
    if (count < static_cast<int32_t>(kBlockSize)) {
        QUILLET_LOG(Log(), Level::Error, "Short read of header from protected list file %1", path);
        return;
    }
    // Checked before the magic and the version, so that a damaged version field is reported as
    // invalid content and not as a file of another format.
    if (Checksum(block, 24, kHeaderChecksumAt) != Get<uint32_t>(block + kHeaderChecksumAt)) {
        status = ReadInvalid;
        QUILLET_LOG(Log(), Level::Error, "Check sum mismatch for protected list file header for file %1",
                    path);
        return;
    }
    if (Get<uint32_t>(block) != kMagic) {
        status = ReadInvalid;
        QUILLET_LOG(Log(), Level::Error, "Bad magic number in protected list file %1", path);
        return;
    }
    const uint32_t format = Get<uint32_t>(block + 4);
    if (format != kFormatVersion) {
        status = ReadBadVersion;
        QUILLET_LOG(Log(), Level::Error, "Bad version number (%1 != %2) in protected list file %3",
                    format, kFormatVersion, path);
        return;
    }
    const uint32_t numRecords = Get<uint32_t>(block + 20);
    // Counts the header as a block too: 3 records need at least 4 blocks. It is computed in 64
    // bits so that a large count read from the file can't wrap to a small size.
    const uint64_t expected = (static_cast<uint64_t>(numRecords) + 1) * kBlockSize;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Slots past what a 32-bit seek reaches cannot be read or written.
    uint32_t lastOffset;
    // The file may be longer than the header says, since slots can be appended before the header
    // is rewritten, but it must consist of whole blocks.
    if (size < expected || size % kBlockSize != 0 ||
        (numRecords > 0 && !SlotOffset(numRecords - 1, lastOffset))) {
        status = ReadInvalid;
        QUILLET_LOG(Log(), Level::Error,
                    "protected list file has wrong size: actual=%1, expected=%2)", size, expected);
        return;
    }
    const uint64_t listVersion = Get<uint64_t>(block + 8);
    QUILLET_LOG(Log(), Level::Verbose, "Read list format from %1 version %2, qvp version %3", path,
                kFormatVersion, listVersion);
    list.version = listVersion;
    list.headerRecords = numRecords;
    // Sized before the loop because AddProtectedListEntry ignores slots that don't exist yet.
    ResizeSlots(list, numRecords);
    if (list.slots.size() < numRecords) list.slots.resize(numRecords);
    // Reads on from the header without seeking, so each pass must leave the position at the start
    // of the next record.
    for (uint32_t i = 0; i < numRecords; ++i) {
        if ((error = file.Read(block, kBlockSize, count))) {
            QUILLET_LOG(Log(), Level::Error, "Error reading entry %1 for protected list file %2: %3",
                        i, path, ErrorText(error));
            return;
        }
        if (count < static_cast<int32_t>(kBlockSize)) {
            QUILLET_LOG(Log(), Level::Error, "Short read from protected list file %1", path);
            return;
        }
        // Stays true unless the record turns out to be either a proper empty slot or one with a
        // usable path, so each failed check needs no more than its log line.
        bool bad = true;
        const uint32_t recordSize = Get<uint32_t>(block + 4);
        if (Get<uint32_t>(block) != kMagic)
            QUILLET_LOG(Log(), Level::Error, "Bad magic number in protected list entry %1", i);
        else if (recordSize != kRecordSize)
            QUILLET_LOG(Log(), Level::Error, "protected list entry %1 is of wrong size (%2 != %3)",
                        i, recordSize, kRecordSize);
        else if (Checksum(block, kRecordSize, kRecordChecksumAt) !=
                 Get<uint32_t>(block + kRecordChecksumAt))
            QUILLET_LOG(Log(), Level::Error, "Corrupted protected list entry %1 - checksum mismatch",
                        i);
        else if (block[8] == 0)
            bad = false;
        else if (Get<uint32_t>(block + 16 + E().pathLength) > kMaxPathLength ||
                 Get<uint32_t>(block + 16 + E().pathLength) == 0)
            QUILLET_LOG(Log(), Level::Error, "Invalid path length in protected list record");
        else {
            bad = false;
            AddProtectedListEntry(list, i, block + 16);
        }
        if (block[8] == 0)
            QUILLET_LOG(Log(), Level::Error, "recordValid false for index %1", i);
        if (!bad) continue;
        QUILLET_LOG(Log(), Level::Error, "badEntry true for index %1", i);
        // A damaged record is overwritten with an empty one, so the slot can be used again and the
        // next read doesn't stumble over it. If that write fails the whole read ends as
        // ReadFailed.
        if ((error = ClearProtectedListEntry(file, i))) return;
        // Back to where the sequential read goes on.
        uint32_t next = 0;
        SlotOffset(i + 1, next);
        if ((error = file.Seek(next, SEEK_SET))) return;
    }
    // Set at the very end, so a return in the middle of the records can't pass off a partial list
    // as complete.
    status = ReadOk;
}

// Returns false to ask for one more attempt, which the caller makes with secondAttempt set, and
// true when result is final. With onlyIfProtectedList nothing is created, and a missing directory,
// a missing file and an empty list all give AcquireNoProtectedList.
bool ClusterDatastore::AcquireLocal(bool secondAttempt, bool onlyIfProtectedList,
                                    QELAcquireStatus& result) {
    const int64_t now = _owner.NowUs();
    _acquireError = 0;
    std::string dirPath;
    if (int32_t error = GetAgentDir(!onlyIfProtectedList, dirPath)) {
        const bool zez = _hbOwner && _hbOwner->IsZezSupported();
        // A missing directory means there is no list, which is an answer and not a failure when
        // the caller just wanted an existing one. Any other error, or a missing directory that
        // should have been created, fails the acquire.
        if (error == ENOENT && onlyIfProtectedList) {
            if (zez)
                QUILLET_LOG(Log(), Level::Verbose,
                            "Acquiring datastore %1 returned ENOENT, treating as success", _path);
            _noProtectedList = true;
            result = AcquireNoProtectedList;
        } else {
            if (zez)
                QUILLET_LOG(Log(), Level::Verbose, "Failure while acquiring datastore %1 (err:%2)",
                            _path, error);
            _lastAcquireTryTime = now;
            result = AcquireDirFailed;
        }
        return true;
    }
    const std::string filePath = dirPath + "/" + kFileName;
    QUILLET_LOG(Log(), Level::Info, "Acquiring datastore %1 @ %2", _path, filePath);
    _lastAcquireTryTime = now;
    Brix::AgentFileSystem* io = &_owner.Files();
    if (!io) {
        result = AcquireOpenFailed;
        return true;
    }
    Ref<ClusterFileIO::File> file;
    int32_t error = io->OpenFile(filePath, kAcquireFlags, 0, file);
    if (error == ENOENT) {
        if (onlyIfProtectedList) {
            QUILLET_LOG(Log(), Level::Info, "No protectedList for datastore %1", _path);
            _noProtectedList = true;
            result = AcquireNoProtectedList;
            return true;
        }
        if (int32_t created = CreateProtectedListFile(*io, filePath)) {
            // ENOENT here means that the directory went away after GetAgentDir had looked at it.
            // Starting over makes it again, but once only, so a directory that keeps vanishing
            // can't cause an endless loop.
            if (created == ENOENT && !secondAttempt) return false;
            result = AcquireCreateFailed;
            return true;
        }
        // CreateProtectedListFile closes the file it made, so it is opened again here with the
        // flags for acquiring. The check below then covers this open and the first one alike.
        error = io->OpenFile(filePath, kAcquireFlags, 0, file);
    }
    if (error) {
        QUILLET_LOG(Log(), Level::Error, "open(%1) failed: %2", filePath, ErrorText(error));
        _acquireError = error;
        result = AcquireOpenFailed;
        return true;
    }
    Ref<ProtectedListInfo> list(new ProtectedListInfo);
    list->path = filePath;
    list->file = file;
    int status = ReadFailed;
    ReadProtectedList(*list, status, error);
    if (status == ReadOk) {
        // A file that lists no VM is of no use to a caller that wants existing protection, so it
        // is closed again instead of being held.
        if (onlyIfProtectedList && list->pathToIndex.empty()) {
            file->Close();
            _noProtectedList = true;
            result = AcquireNoProtectedList;
            return true;
        }
        // The list is built in full before the lock is taken, so other threads see either no new
        // list or a complete one.
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        _nextLockCheckTime = now + _lockVerifyUs;
        _list = list;
        QUILLET_LOG(Log(), Level::Verbose, "Acquired datastore %1", _path);
        result = AcquireOk;
        return true;
    }
    file->Close();
    if (status == ReadInvalid || status == ReadBadVersion) {
        QUILLET_LOG(Log(), Level::Info, "Removing invalid protected list file %1", filePath);
        // Once the unusable file is gone, the next attempt finds none and can create an empty one.
        // On the second attempt, or if the file can't be removed, the acquire fails instead of
        // looping.
        if (io->Unlink(filePath) == 0 && !secondAttempt) return false;
        result = AcquireOpenFailed;
        return true;
    }
    // A read that failed for storage reasons leaves the file where it is, since its content may be
    // intact.
    result = AcquireReadFailed;
    return true;
}

// Closes the file explicitly, as other references to the list may still exist and would otherwise
// keep it open. A list read from metadata has no file, hence the second test.
void ClusterDatastore::Release() {
    if (_list && _list->file) _list->file->Close();
    _list = nullptr;
}

// Finds out by trying to open the file rather than by asking. The work runs as scheduled datastore
// I/O, so the callback comes from there and not from this call, and the captured reference keeps
// the datastore alive until then.
void ClusterDatastore::CheckIfLocked(ClusterManager::LockCallback callback) {
    Ref<ClusterDatastore> self(this);
    _owner.ScheduleDatastoreIO(CurrentError() != 0, [self, callback] {
        QUILLET_LOG(Log(), Level::Verbose, "Checking if datastore %1 is locked", self->_path);
        // Stays Unknown when the directory can't be reached or the open fails for some reason
        // other than those told apart below.
        LockState state = Unknown;
        std::string dirPath;
        if (self->GetAgentDir(true, dirPath) == 0) {
            // The open asks for the lock on types 1 and 2 only.
            const int32_t flags = (self->_dsType == 1 || self->_dsType == 2) ? ClusterFileIO::kLockFlag : 0;
            Ref<ClusterFileIO::File> file;
            Brix::AgentFileSystem* io = &self->_owner.Files();
            const int32_t error =
                io ? io->OpenFile(dirPath + "/" + kFileName, flags, 0, file) : ENOENT;
            // A missing file can't be locked, so it counts as NotLocked, just as an open that
            // succeeds.
            if (error == 0 || error == ENOENT)
                state = NotLocked;
            else if (error == EBUSY)
                state = self->_list ? LockedByUs : LockedByOther;
            // The probe must not keep what it opened, or it would itself hold the file it was
            // asked about.
            if (file) file->Close();
        }
        QUILLET_LOG(Log(), Level::Verbose, "Checking if datastore %1 lock state is %2", self->_path,
                    static_cast<uint32_t>(state));
        callback(self->_path, state);
    });
}

}  // namespace Brix::Cluster
