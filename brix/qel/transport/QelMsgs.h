#pragma once
// The agent message catalogue: the 32 message types with their numbers and
// directions, and the payload layouts of the fixed-form types, encoded into
// and decoded from transport messages.
//
// Integers are in host byte order (little-endian on every supported host);
// reserved bytes go out as zero and are ignored on reading; fixed text
// fields carry raw bytes with their used length beside them. Every decoder
// checks the payload length before it reads a field and says, in the
// returned check, what the receiver logs and whether it closes the
// connection or only drops the message.

#include <cstdint>
#include <string>
#include <vector>

#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

enum QelMsgType : uint32_t {
    QEL_SM_SLAVE_MSG = 0,
    QEL_MS_SLAVE_CONFIRM_MSG = 1,
    QEL_SM_HEARTBEAT_MSG = 2,
    QEL_MS_HEARTBEAT_MSG = 3,
    QEL_TIMESTAMP_MSG = 4,
    QEL_FETCH_PERSISTENT_DATA_MSG = 5,
    QEL_FETCH_PERSISTENT_DATA_REPLY = 6,
    QEL_VM_STATE_UPDATE_MSG = 7,
    QEL_VM_HEARTBEAT_STATE_UPDATE_MSG = 8,
    QEL_VM_APP_STATE_UPDATE_MSG = 9,
    QEL_DS_STATE_UPDATE_MSG = 10,
    QEL_HOST_STATE_UPDATE_MSG = 11,
    QEL_EXECUTION_MSG = 12,
    QEL_EXECUTION_UPDATE_MSG = 13,
    QEL_EXECUTION_WITHDRAW_MSG = 14,
    QEL_PING_MSG = 15,
    QEL_PING_REPLY_MSG = 16,
    QEL_EVENT_MSG = 17,
    QEL_DATASTORE_RELEASED_MSG = 18,
    QEL_SM_ACQUIRE_DATASTORE_MSG = 19,
    QEL_SM_ACQUIRE_DATASTORE_REPLY = 20,
    QEL_MS_PROTECTION_CHANGE_MSG = 21,
    QEL_SM_PROTECTION_CHANGE_REPLY = 22,
    QEL_SM_LOST_LOCK_MSG = 23,
    QEL_MS_READ_HB_MSG = 24,
    QEL_SM_READ_HB_REPLY = 25,
    QEL_VERIFY_MASTER_MSG = 26,
    QEL_VERIFY_MASTER_REPLY = 27,
    QEL_VM_RESERVATION_REQUEST_MSG = 28,
    QEL_VM_RESERVATION_RESULT_MSG = 29,
    QEL_MS_KVSTORE_PROPOSAL = 30,
    QEL_SM_KVSTORE_PROPOSAL_REPLY = 31,
    QEL_EXECUTION_HOLD_MSG = 32,
};

inline constexpr uint32_t kQelMsgTypeCount = 33;

enum class MsgDirection { SlaveToMaster, MasterToSlave, Any, Unused };

struct MsgTypeInfo {
    uint32_t type;
    const char* name;
    MsgDirection direction;
};

// The entry of types 0 to 32; null for any other number.
const MsgTypeInfo* GetMsgTypeInfo(uint32_t type);

// What a receiver does with a message that failed a check.
struct MsgCheck {
    bool ok = true;
    bool close = false;  // close the connection; otherwise drop the message
    int32_t level = 0;   // log level of the text
    std::string text;    // the log line, arguments filled in

    static MsgCheck Ok() { return {}; }
    static MsgCheck Fail(bool close, int32_t level, std::string text) {
        return {false, close, level, std::move(text)};
    }
};

inline constexpr uint32_t kPathFieldLength = 512;
inline constexpr uint32_t kIdFieldLength = 128;

// Type 0: the slave's hello on a new connection to its master.
struct SlaveHello {
    uint64_t electionId = 0;
    bool hasUuid = false;
    uint8_t uuid[16] = {};
    std::string hostId;
};
void Encode(const SlaveHello& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, SlaveHello& out);

// Types 1, 2 and 3 carry nothing.
void EncodeEmpty(uint32_t type, Quillet::Ref<MsgLib::Msg>& out);

// Type 4: the master's time in microseconds since 1970 UTC.
struct Timestamp {
    uint64_t timeUs = 0;
};
void Encode(const Timestamp& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, Timestamp& out);

// Type 5.
struct FetchPersistentData {
    uint32_t persistenceType = 0;  // 0 host list, 1 configuration, 2 VM metadata, 3 kv store
    uint64_t version = 0;
};
void Encode(const FetchPersistentData& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, FetchPersistentData& out);

// Type 6.
struct FetchPersistentDataReply {
    uint32_t persistenceType = 0;
    uint64_t versionRequested = 0;
    uint64_t versionHeld = 0;
    uint32_t uncompressedLength = 0;
    std::string data;
};
void Encode(const FetchPersistentDataReply& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, FetchPersistentDataReply& out);
// The most bytes of data one reply carries: a stored object larger than
// this cannot reach a peer.
uint32_t MaxFetchReplyData();

// Types 7 to 13, 28 and 29: a u32 length and that many bytes of text.
void EncodeCountedText(uint32_t type, const std::string& text, Quillet::Ref<MsgLib::Msg>& out);
enum class CountedTextStatus { Ok, Short, LengthMismatch };
// On LengthMismatch, expected holds the counted length + 4 (64-bit, so a
// huge count cannot wrap).
CountedTextStatus DecodeCountedText(const MsgLib::Msg& msg, std::string& text,
                                    uint64_t& expected);

// Type 15: a test ping; extra is the number of reserved bytes after it.
struct Ping {
    uint64_t startUs = 0;
    uint32_t count = 0;
    uint32_t index = 0;
};
void Encode(const Ping& in, uint32_t extra, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, Ping& out);
// Type 16: the first 16 payload bytes of the ping.
void EncodeReply(const Ping& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck DecodeReply(const MsgLib::Msg& msg, Ping& out);

// Type 17: an event's text with the sender's time (all ones: unknown).
struct EventText {
    uint64_t sendTimeUs = 0;
    std::string text;
};
void Encode(const EventText& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, EventText& out);

// Types 18 and 23.
struct DatastoreLockMsg {
    uint32_t requestId = 0;
    std::string path;
};
void Encode(uint32_t type, const DatastoreLockMsg& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, DatastoreLockMsg& out);

// Type 19.
struct AcquireDatastore {
    uint32_t requestId = 0;
    uint8_t option = 0;
    bool retry = false;
    std::string path;
};
void Encode(const AcquireDatastore& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, AcquireDatastore& out);

// One 856-byte slot of a protected list; an empty cfgPath is an empty slot.
// Absent numbers read as -1.
struct ProtectedRecord {
    int64_t memReservation = -1;
    int64_t cpuReservation = -1;
    int64_t staticMemOverhead = -1;
    int64_t stmStartTimeUSecs = -1;
    std::string stmVMFailoverPreferredHostId;
    std::string cfgPath;
    std::string vmFdId;
    int64_t agentVmType = -1;
    int32_t pmemFailoverEnabled = -1;  // -1 unset, else 0 or 1
};
inline constexpr uint32_t kProtectedRecordLength = 856;

// Type 20.
struct AcquireDatastoreReply {
    uint32_t status = 0;
    int32_t error = 0;
    uint64_t version = 0;
    std::string path;
    std::vector<ProtectedRecord> records;
};
// The two feature switches say whether the start time (with its preferred
// host) and the persistent-memory flag travel; off, they go out absent.
void Encode(const AcquireDatastoreReply& in, bool stmStartTimes, bool pmemFailover,
            Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, bool stmStartTimes, bool pmemFailover,
                AcquireDatastoreReply& out);

// Types 21, 22 and 24: a text stream whose first field is the datastore
// path as a length-prefixed string.
void EncodePathText(uint32_t type, const std::string& path, const std::string& rest,
                    Quillet::Ref<MsgLib::Msg>& out);
// False when the path does not read; rest is what follows it.
bool DecodePathText(const MsgLib::Msg& msg, std::string& path, std::string& rest);

// The text of type 21: the protection changes a master sends the slave that
// holds a datastore's lock for it. A protection carries its attributes (an
// unset number as -1, an unset string empty); the start time and preferred
// host travel behind the "FastUpgrade" flag, the persistent-memory flag only
// with that switch on at both ends.
struct ProtectionChangeEntry {
    std::string cfgPath;
    uint32_t slot = 0;
    bool protect = false;
    uint64_t version = 0;
    ProtectedRecord attributes;
};
struct ProtectionChangeRequest {
    std::string path;
    bool ioError = false;
    uint32_t numSlots = 0;
    std::vector<ProtectionChangeEntry> changes;
};
// The slot count a protected-list file can hold (its 32-bit offsets).
inline constexpr uint32_t kMaxProtectedSlots = 4'194'302;
void Encode(const ProtectionChangeRequest& in, bool stmStartTimes, bool pmemFailover,
            Quillet::Ref<MsgLib::Msg>& out);
// Refuses a slot count beyond a file's, a change count the remaining bytes
// cannot hold, a slot outside the count, and strings beyond their fields.
MsgCheck Decode(const MsgLib::Msg& msg, bool stmStartTimes, bool pmemFailover,
                ProtectionChangeRequest& out);
// Type 22: the path, then " 1", or " 0", the error and the number of
// changes applied.
struct ProtectionChangeReply {
    std::string path;
    bool allGood = false;
    int32_t error = 0;
    int64_t goodCount = 0;
};
void Encode(const ProtectionChangeReply& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, ProtectionChangeReply& out);

// Type 25.
struct ReadHeartbeatReply {
    uint32_t status1 = 0;
    uint32_t status2 = 0;
    std::string text;
};
void Encode(const ReadHeartbeatReply& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, ReadHeartbeatReply& out);

// The text of types 24 and 25: a master's request that a slave read the
// heartbeats on a datastore it mounts, and the slave's answer. Keys are host
// ids (or MAC addresses on the cluster file system) and name files, so they
// must be plain names; counts are checked against the bytes that remain
// before anything is stored.
struct HeartbeatValue {
    std::string key;
    uint64_t value = 0;
};
// A plain name of at most kIdFieldLength bytes: no "/", blank or control
// character, not "." or "..".
bool IsHeartbeatKey(const std::string& key);
struct PowerOnListWanted {
    std::string hostId;
    uint64_t instanceId = 0;
    uint64_t modTime = 0;
};
struct ReadHeartbeatRequest {
    std::string path;
    bool ioError = false;
    std::vector<HeartbeatValue> values;
    std::vector<PowerOnListWanted> powerOnLists;
};
struct PowerOnListRecord {
    std::string hostId;
    uint64_t instanceId = 0;
    bool isolated = false;
    uint64_t modTime = 0;
    uint64_t version = 0;
    std::vector<std::string> paths;
};
struct ReadHeartbeatResult {
    std::string path;
    std::vector<HeartbeatValue> changed;
    std::vector<PowerOnListRecord> powerOnLists;
};
void Encode(const ReadHeartbeatRequest& in, Quillet::Ref<MsgLib::Msg>& out);
// pathRead: the datastore path was read, whatever failed after it.
MsgCheck Decode(const MsgLib::Msg& msg, ReadHeartbeatRequest& out, bool* pathRead = nullptr);
// The reply's text; with ok clear only the path is written.
std::string FormatReadHeartbeatText(bool ok, const ReadHeartbeatResult& in);
MsgCheck ParseReadHeartbeatText(const std::string& text, bool ok, ReadHeartbeatResult& out);

// Type 26.
struct VerifyMaster {
    uint64_t electionId = 0;
    std::string hostId;
};
void Encode(const VerifyMaster& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, VerifyMaster& out);

// Type 27.
struct VerifyMasterReply {
    bool valid = false;
    uint64_t electionId = 0;
};
void Encode(const VerifyMasterReply& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, VerifyMasterReply& out);

// Types 30 and 31; the reply carries no text.
struct KvStoreProposal {
    bool isDelete = false;
    bool isUpdate = false;
    bool ack = false;
    uint64_t version = 0;
    std::string text;
};
void Encode(const KvStoreProposal& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck Decode(const MsgLib::Msg& msg, KvStoreProposal& out);
void EncodeReply(const KvStoreProposal& in, Quillet::Ref<MsgLib::Msg>& out);
MsgCheck DecodeReply(const MsgLib::Msg& msg, KvStoreProposal& out);
// The most bytes of text one proposal carries.
uint32_t MaxKvProposalText();

}  // namespace Brix::Cluster
