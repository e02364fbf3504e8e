/*
 * Turns the structs that master and slaves exchange into Msg payloads and back. Messages with
 * fixed offsets are described by constexpr layouts: EncodeAs sizes and writes them, and DecodeAs
 * lets Wire::Check judge the payload before Wire::Read touches it. The heartbeat-read and
 * protection-change bodies are blank-separated text instead, built in string streams and parsed
 * token by token with HbTextReader. A decoder reports a bad message through a MsgCheck, which says
 * whether to close the connection and at which level to log. A refused layout message leaves the
 * output struct alone, while the text decoders fill theirs as they go, so after a refusal it may
 * be half filled.
 */
#include <charconv>
#include <cstring>
#include <sstream>

#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/transport/MsgLayout.h"
#include "brix/qel/transport/QelMsgs.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

using MsgLib::Msg;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// GetMsgTypeInfo indexes this table with the type number, so the row for type n must stand at
// position n; the number inside the row is not consulted there. Types 7 to 11 share one name, so a
// name does not identify a type.
constexpr MsgTypeInfo kTypes[kQelMsgTypeCount] = {
    {0, "QEL_SM_SLAVE_MSG", MsgDirection::SlaveToMaster},
    {1, "QEL_MS_SLAVE_CONFIRM_MSG", MsgDirection::MasterToSlave},
    {2, "QEL_SM_HEARTBEAT_MSG", MsgDirection::SlaveToMaster},
    {3, "QEL_MS_HEARTBEAT_MSG", MsgDirection::MasterToSlave},
    {4, "QEL_TIMESTAMP_MSG", MsgDirection::MasterToSlave},
    {5, "QEL_FETCH_PERSISTENT_DATA_MSG", MsgDirection::Any},
    {6, "QEL_FETCH_PERSISTENT_DATA_REPLY", MsgDirection::Any},
    {7, "QELStateUpdateMsg", MsgDirection::SlaveToMaster},
    {8, "QELStateUpdateMsg", MsgDirection::SlaveToMaster},
    {9, "QELStateUpdateMsg", MsgDirection::SlaveToMaster},
    {10, "QELStateUpdateMsg", MsgDirection::SlaveToMaster},
    {11, "QELStateUpdateMsg", MsgDirection::SlaveToMaster},
    {12, "QELExecutionMsg", MsgDirection::MasterToSlave},
    {13, "QELExecutionUpdateMsg", MsgDirection::SlaveToMaster},
    {14, "QELExecutionWithdrawMsg", MsgDirection::MasterToSlave},
    {15, "QEL_PING_MSG", MsgDirection::SlaveToMaster},
    {16, "QEL_PING_REPLY_MSG", MsgDirection::MasterToSlave},
    {17, "QELEventMsg", MsgDirection::SlaveToMaster},
    {18, "QEL_DATASTORE_RELEASED_MSG", MsgDirection::Any},
    {19, "QEL_SM_ACQUIRE_DATASTORE_MSG", MsgDirection::MasterToSlave},
    {20, "QEL_SM_ACQUIRE_DATASTORE_REPLY", MsgDirection::SlaveToMaster},
    {21, "QEL_MS_PROTECTION_CHANGE_MSG", MsgDirection::MasterToSlave},
    {22, "QEL_SM_PROTECTION_CHANGE_REPLY", MsgDirection::SlaveToMaster},
    {23, "QEL_SM_LOST_LOCK_MSG", MsgDirection::SlaveToMaster},
    {24, "QEL_MS_READ_HB_MSG", MsgDirection::MasterToSlave},
    {25, "QEL_SM_READ_HB_REPLY", MsgDirection::SlaveToMaster},
    {26, "QELVerifyMasterMsg", MsgDirection::Any},
    {27, "QELVerifyMasterReply", MsgDirection::Any},
    {28, "QELVmReservationRequestMsg", MsgDirection::SlaveToMaster},
    {29, "QELVmReservationResultMsg", MsgDirection::MasterToSlave},
    {30, "QEL_MS_KVSTORE_PROPOSAL", MsgDirection::MasterToSlave},
    {31, "QEL_SM_KVSTORE_PROPOSAL_REPLY", MsgDirection::SlaveToMaster},
    {32, "QELExecutionHoldMsg", MsgDirection::MasterToSlave},
};

// The message limit covers the header too, so the header's size comes off before payloads are
// compared with it.
constexpr uint32_t kMaxPayload = MsgLib::kMaxMsgLength - sizeof(MsgLib::MsgHdr);

// The length arrives as 64 bits so that a large size is compared with the limit before it is
// narrowed; after the check the cast loses nothing. A payload of exactly kMaxPayload passes. On
// the exception, out keeps what it held.
void NewMsg(uint64_t payload, uint32_t type, Ref<Msg>& out) {
    if (payload > kMaxPayload)
        throw Quillet::InvalidArgumentException(Quillet::FormatString(
            "Message payload too large (%1 bytes, at most %2)", payload, kMaxPayload));
    out = new Msg(static_cast<uint32_t>(payload), type);
}

// Fills the numbered places of format (%1, %2) with args and wraps the line in a failed MsgCheck.
// close tells the caller whether the connection should end with the message.
template <class... Args>
MsgCheck Fail(bool close, int32_t level, std::string_view format, const Args&... args) {
    return MsgCheck::Fail(close, level, Quillet::FormatString(format, args...));
}

// Lengths are unsigned here; converting both sides before subtracting lets a room smaller than
// zero be logged as a negative number instead of a huge one.
int64_t Signed(uint64_t value) {
    return static_cast<int64_t>(value);
}

// Builds the log line for a refused layout message. The refusal's args says which measured values
// go into %1 and %2 and in what order, so a layout's text and its args must be changed together.
// With CountRoom, a 40-byte payload over a 32-byte fixed part that announces 10 bytes logs 10 and
// 8.
MsgCheck Refuse(const Wire::Refusal& r, const Wire::Measure& m, uint32_t payload,
                uint32_t fixed) {
    // A layout may leave out the line for a verdict; the message is then still refused, with a
    // general line, and the connection closed.
    if (!r.text) return Fail(true, Level::Error, "Malformed message");
    switch (r.args) {
        case Wire::Args::None:
            return Fail(r.close, r.level, r.text);
        case Wire::Args::PayloadFixed:
            return Fail(r.close, r.level, r.text, payload, fixed);
        case Wire::Args::PayloadNamed:
            return Fail(r.close, r.level, r.text, payload, r.named);
        case Wire::Args::PayloadExpected:
            return Fail(r.close, r.level, r.text, payload, m.expected);
        case Wire::Args::ExpectedPayload:
            return Fail(r.close, r.level, r.text, m.expected, payload);
        case Wire::Args::CountRoom:
            return Fail(r.close, r.level, r.text, m.counted,
                        Signed(payload) - Signed(fixed));
        case Wire::Args::Value:
        case Wire::Args::Index:
            return Fail(r.close, r.level, r.text, m.value);
    }
    // Reached when args matches none of the cases above, so that such a refusal still ends in a
    // failed check.
    return Fail(true, Level::Error, "Malformed message");
}

// Sizes the message as the fixed part, plus the bytes of the counted fields in this value, plus
// extra, and allocates it before Wire::Write fills it in. The layout knows nothing of the extra
// bytes: they lie behind what it describes and just make the message longer.
template <class S>
void EncodeAs(const Wire::Layout<S>& layout, uint32_t type, const S& in, Ref<Msg>& out,
              Wire::Switches on = {}, uint32_t extra = 0) {
    NewMsg(layout.fixed + Wire::CountedBytes(layout, in) + extra, type, out);
    Wire::Write(layout, in, on, out->GetPayload());
}

// Wire::Read is not given the payload length, so it relies on Wire::Check having accepted the
// payload first. Each verdict but Ok returns from the switch with the layout's own line for it,
// before out is written.
template <class S>
MsgCheck DecodeAs(const Wire::Layout<S>& layout, const Msg& msg, S& out,
                  Wire::Switches on = {}) {
    const uint32_t payload = msg.GetPayloadLength();
    const Wire::Measure m = Wire::Check(layout, msg.GetPayload(), payload);
    switch (m.verdict) {
        case Wire::Verdict::Ok:
            break;
        case Wire::Verdict::Short:
            return Refuse(layout.tooShort, m, payload, layout.fixed);
        case Wire::Verdict::BadField:
            return Refuse(layout.badField, m, payload, layout.fixed);
        case Wire::Verdict::Mismatch:
            return Refuse(layout.mismatch, m, payload, layout.fixed);
        case Wire::Verdict::BadValue:
            return Refuse(layout.badValue, m, payload, layout.fixed);
        case Wire::Verdict::BadRecord:
            return Refuse(layout.badRecord, m, payload, layout.fixed);
    }
    Wire::Read(layout, msg.GetPayload(), on, out);
    return MsgCheck::Ok();
}

using Wire::Args;
using Wire::Counted;
using Wire::Gate;
using Wire::Num;
using Wire::Optional;
using Wire::Records;
using Wire::Size;
using Wire::Text;

// The layouts. Offsets are payload offsets; bytes no field names are
// reserved.

constexpr Wire::Field<SlaveHello> kSlaveHelloFields[] = {
    Num("electionId", 0, &SlaveHello::electionId),
    Num("hasUuid", 8, &SlaveHello::hasUuid),
    Wire::Bytes("uuid", 9, &SlaveHello::uuid, &SlaveHello::hasUuid),
    Counted("hostId", 28, 32, &SlaveHello::hostId),
};
// Serves both a payload below the fixed 32 bytes and one whose tail differs from the announced id
// length. The second number is the room behind the fixed part, so it is negative for the short
// payload: 20 bytes give -12.
constexpr Wire::Refusal kBadHostIdLength{
    "QEL_SM_SLAVE_MSG with bad host id length: %1 != %2", Args::CountRoom, true,
    Level::Error};
constexpr Wire::Layout<SlaveHello> kSlaveHello{.fixed = 32,
                                               .size = Size::Counted,
                                               .fields = kSlaveHelloFields,
                                               .tooShort = kBadHostIdLength,
                                               .mismatch = kBadHostIdLength};

constexpr Wire::Field<Timestamp> kTimestampFields[] = {
    Num("timeUs", 0, &Timestamp::timeUs)};
// A longer payload passes, and the bytes after the first 8 are not looked at.
constexpr Wire::Layout<Timestamp> kTimestamp{
    .fixed = 8,
    .size = Size::AtLeast,
    .fields = kTimestampFields,
    .tooShort = {"QEL_TIMESTAMP_MSG with length: %1 != %2", Args::PayloadFixed, true,
                 Level::Error}};

// The highest type accepted in both the fetch message and its reply: 0 to 3 pass, 4 is refused
// with the layout's badValue line.
constexpr uint64_t kLastPersistenceType = 3;

constexpr Wire::Field<FetchPersistentData> kFetchFields[] = {
    Num("persistenceType", 0, &FetchPersistentData::persistenceType,
        kLastPersistenceType),
    Num("version", 8, &FetchPersistentData::version),
};
// Both refusals here close the connection, although they are logged only at Verbose; those of the
// reply below log an error and keep it open.
constexpr Wire::Layout<FetchPersistentData> kFetch{
    .fixed = 16,
    .size = Size::Exact,
    .fields = kFetchFields,
    .tooShort = {"Bad size for QEL_FETCH_PERSISTENT_DATA_MSG", Args::None, true,
                 Level::Verbose},
    .badValue = {"Bad persistent type %1 for QEL_FETCH_PERSISTENT_DATA_MSG", Args::Value,
                 true, Level::Verbose}};

// The data's length is at 24 but its bytes start at 32, because the uncompressed length sits
// between them at 28.
constexpr Wire::Field<FetchPersistentDataReply> kFetchReplyFields[] = {
    Num("persistenceType", 0, &FetchPersistentDataReply::persistenceType,
        kLastPersistenceType),
    Num("versionRequested", 8, &FetchPersistentDataReply::versionRequested),
    Num("versionHeld", 16, &FetchPersistentDataReply::versionHeld),
    Counted("data", 24, 32, &FetchPersistentDataReply::data),
    Num("uncompressedLength", 28, &FetchPersistentDataReply::uncompressedLength),
};
// The mismatch line names the expected length first, hence ExpectedPayload rather than
// PayloadExpected. Announcing 100 data bytes in a 120-byte payload logs 132 expected and 120
// received.
constexpr Wire::Layout<FetchPersistentDataReply> kFetchReply{
    .fixed = 32,
    .size = Size::Counted,
    .fields = kFetchReplyFields,
    .tooShort = {"Short QELMsgHostListReply", Args::None, false, Level::Error},
    .mismatch = {"QEL_FETCH_PERSISTENT_DATA_REPLY: Expected length %1 got %2",
                 Args::ExpectedPayload, false, Level::Error},
    .badValue = {"QEL_FETCH_PERSISTENT_DATA_REPLY: Bad type %1", Args::Value, false,
                 Level::Error}};

// Gives a bare string a member that a layout field can point to, so that counted texts go through
// the same Wire functions as the other messages.
struct CountedText {
    std::string text;
};
constexpr Wire::Field<CountedText> kCountedTextFields[] = {
    Counted("text", 0, 4, &CountedText::text)};
// Needs no refusal lines: DecodeCountedText calls Wire::Check itself and returns a status, so
// Refuse never sees this layout.
constexpr Wire::Layout<CountedText> kCountedText{
    .fixed = 4, .size = Size::Counted, .fields = kCountedTextFields};

constexpr Wire::Field<Ping> kPingFields[] = {
    Num("startUs", 0, &Ping::startUs),
    Num("count", 8, &Ping::count),
    Num("index", 12, &Ping::index),
};
// The lines name 32 for the 16 bytes they check.
constexpr Wire::Layout<Ping> kPing{
    .fixed = 16,
    .size = Size::AtLeast,
    .fields = kPingFields,
    .tooShort = {"QEL_PING_MSG with length: %1 != %2", Args::PayloadNamed, true,
                 Level::Error, 32}};
// Same bytes as kPing; a separate layout exists so that a refusal names the reply.
constexpr Wire::Layout<Ping> kPingReply{
    .fixed = 16,
    .size = Size::AtLeast,
    .fields = kPingFields,
    .tooShort = {"QEL_PING_REPLY_MSG with length: %1 != %2", Args::PayloadNamed, true,
                 Level::Error, 32}};

// The text's length comes first and its bytes last, from 16 on, with the send time between them at
// 8.
constexpr Wire::Field<EventText> kEventFields[] = {
    Counted("text", 0, 16, &EventText::text),
    Num("sendTimeUs", 8, &EventText::sendTimeUs),
};
// The two lines compare with different numbers: the short one with the fixed 16 bytes, the other
// with 16 plus the announced text. A 30-byte payload announcing 10 characters logs 30 and 26.
constexpr Wire::Layout<EventText> kEvent{
    .fixed = 16,
    .size = Size::Counted,
    .fields = kEventFields,
    .tooShort = {"[EventManagerImpl] QELEventMsg too short: %1 < %2", Args::PayloadFixed,
                 true, Level::Error},
    .mismatch = {"[EventManagerImpl] QELEventMsg wrong length: %1 != %2",
                 Args::PayloadExpected, true, Level::Error}};

// The path's bytes come before their length here: they fill 4 to 515 and the length follows at
// 516, which makes the 520 bytes of the layouts below. The records of the acquire reply have it
// the other way round, length first.
constexpr Wire::Field<DatastoreLockMsg> kDatastoreLockFields[] = {
    Num("requestId", 0, &DatastoreLockMsg::requestId),
    Text("path", 516, 4, kPathFieldLength, &DatastoreLockMsg::path),
};
constexpr Wire::Layout<DatastoreLockMsg> kReleased{
    .fixed = 520,
    .size = Size::Exact,
    .fields = kDatastoreLockFields,
    .tooShort = {"Bad length (%1 != %2) for QEL_DATASTORE_RELEASED_MSG message",
                 Args::PayloadFixed, false, Level::Verbose},
    .badField = {"ProcessReleasedDatastoreMsg: Bad path", Args::None, false,
                 Level::Verbose}};
// Shares its fields with kReleased, so a change to kDatastoreLockFields alters both messages.
// Neither layout's refusals close the connection.
constexpr Wire::Layout<DatastoreLockMsg> kLostLock{
    .fixed = 520,
    .size = Size::Exact,
    .fields = kDatastoreLockFields,
    .tooShort = {"Bad length (%1 != %2) for QEL_SM_LOST_LOCK_MSG message",
                 Args::PayloadFixed, false, Level::Verbose},
    .badField = {"ProcessLostLockMsg: Bad path", Args::None, false, Level::Verbose}};

// Option and retry take one byte each, which puts the path at the unaligned offset 6. Its 512
// bytes end at 518, so bytes 518 and 519 are reserved before the length at 520.
constexpr Wire::Field<AcquireDatastore> kAcquireFields[] = {
    Num("requestId", 0, &AcquireDatastore::requestId),
    Num("option", 4, &AcquireDatastore::option),
    Num("retry", 5, &AcquireDatastore::retry),
    Text("path", 520, 6, kPathFieldLength, &AcquireDatastore::path),
};
constexpr Wire::Layout<AcquireDatastore> kAcquire{
    .fixed = 524,
    .size = Size::Exact,
    .fields = kAcquireFields,
    .tooShort = {"Bad length (%1 != %2) for QEL_SM_ACQUIRE_DATASTORE_MSG message",
                 Args::PayloadFixed, false, Level::Verbose},
    .badField = {"ProcessAcquireDatastoreMsg: Bad path", Args::None, false,
                 Level::Verbose}};

// An Optional field has a presence flag at its first offset, the value at its second, and then the
// value's width. In the Text fields the length precedes the bytes: the configuration path has its
// length at 196 and its bytes from 200 to 711. Fields with a Gate depend on the switches the
// caller passes to Encode and Decode; their places in the record stay reserved either way, so the
// switches shift no other field.
constexpr Wire::Field<ProtectedRecord> kRecordFields[] = {
    Optional("memReservation", 0, 8, 8, &ProtectedRecord::memReservation),
    Optional("cpuReservation", 16, 24, 8, &ProtectedRecord::cpuReservation),
    Optional("staticMemOverhead", 32, 40, 8, &ProtectedRecord::staticMemOverhead),
    Optional("stmStartTimeUSecs", 48, 56, 8, &ProtectedRecord::stmStartTimeUSecs,
             Gate::StmStartTimes),
    Text("stmVMFailoverPreferredHostId", 64, 68, kIdFieldLength,
         &ProtectedRecord::stmVMFailoverPreferredHostId, Gate::StmStartTimes),
    Text("cfgPath", 196, 200, kPathFieldLength, &ProtectedRecord::cfgPath),
    Text("vmFdId", 712, 716, kIdFieldLength, &ProtectedRecord::vmFdId),
    Optional("agentVmType", 844, 848, 4, &ProtectedRecord::agentVmType),
    Optional("pmemFailoverEnabled", 852, 853, 1, &ProtectedRecord::pmemFailoverEnabled,
             Gate::PmemFailover),
};
// Has no refusal lines of its own, because a record is judged as part of the acquire reply, whose
// badRecord line reports the index of the bad entry.
constexpr Wire::Layout<ProtectedRecord> kRecord{
    .fixed = kProtectedRecordLength, .size = Size::Exact, .fields = kRecordFields};

// The record bytes a reply may announce.
constexpr uint64_t kMaxRecordBytes = 0x7FFFFDE7;

// The path lies before its length again, from 16 to 527 with the length at 528. The records start
// at 536, right behind the fixed part.
constexpr Wire::Field<AcquireDatastoreReply> kAcquireReplyFields[] = {
    Num("status", 0, &AcquireDatastoreReply::status),
    Num("error", 4, &AcquireDatastoreReply::error),
    Num("version", 8, &AcquireDatastoreReply::version),
    Text("path", 528, 16, kPathFieldLength, &AcquireDatastoreReply::path),
    Records("records", 532, 536, &AcquireDatastoreReply::records),
};
// A wrong length costs just the message, but a bad path field, a size mismatch or a bad record
// also closes the connection.
constexpr Wire::Layout<AcquireDatastoreReply> kAcquireReply{
    .fixed = 536,
    .size = Size::Counted,
    .fields = kAcquireReplyFields,
    .tooShort = {"Bad length (%1 != %2) for QEL_SM_ACQUIRE_DATASTORE_REPLY message",
                 Args::PayloadFixed, false, Level::Verbose},
    .badField =
        {"ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength",
         Args::None, true, Level::Error},
    .mismatch = {"Size mismatch %1 != %2", Args::PayloadExpected, true, Level::Error},
    .badRecord = {"Bad protectedList entry %1", Args::Index, true, Level::Error},
    .maxCountedBytes = kMaxRecordBytes};

constexpr Wire::Field<ReadHeartbeatReply> kReadHeartbeatReplyFields[] = {
    Num("status1", 0, &ReadHeartbeatReply::status1),
    Num("status2", 4, &ReadHeartbeatReply::status2),
    Counted("text", 8, 12, &ReadHeartbeatReply::text),
};
// Checks the frame around the text and nothing inside it; what the text says is judged by
// ParseReadHeartbeatText.
constexpr Wire::Layout<ReadHeartbeatReply> kReadHeartbeatReply{
    .fixed = 12,
    .size = Size::Counted,
    .fields = kReadHeartbeatReplyFields,
    .tooShort = {"Bad length (%1 < %2) for QEL_SM_READ_HB_REPLY message",
                 Args::PayloadFixed, false, Level::Verbose},
    .mismatch = {"Bad length (%1 != %2) for QEL_SM_READ_HB_REPLY message",
                 Args::PayloadExpected, false, Level::Verbose}};

// The host id sits between the length and 4 reserved bytes.
constexpr Wire::Field<VerifyMaster> kVerifyMasterFields[] = {
    Num("electionId", 0, &VerifyMaster::electionId),
    Counted("hostId", 8, 12, &VerifyMaster::hostId),
};
// The fixed 16 bytes include the 4 reserved ones that follow the id, so the id starts at 12 and
// not at 16. An id of 10 characters fills 12 to 21, and the payload is 26 bytes long.
constexpr Wire::Layout<VerifyMaster> kVerifyMaster{
    .fixed = 16,
    .size = Size::Counted,
    .fields = kVerifyMasterFields,
    .tooShort =
        {"Message size mismatch (%1 != %2) for QELVerifyMasterMsg - dropping message",
         Args::PayloadFixed, true, Level::Error},
    .mismatch = {"Message size mismatch for (%1 != %2) for QELVerifyMasterMsg hostid - "
                 "dropping message",
                 Args::PayloadExpected, true, Level::Error}};

constexpr Wire::Field<VerifyMasterReply> kVerifyMasterReplyFields[] = {
    Num("valid", 0, &VerifyMasterReply::valid),
    Num("electionId", 8, &VerifyMasterReply::electionId),
};
// Bytes between the valid flag and the election id at 8 are reserved, as 8-byte numbers in these
// layouts start at multiples of 8.
constexpr Wire::Layout<VerifyMasterReply> kVerifyMasterReply{
    .fixed = 16,
    .size = Size::Exact,
    .fields = kVerifyMasterReplyFields,
    .tooShort = {"Message size mismatch (%1 != %2) for QELVerifyMasterReply",
                 Args::PayloadFixed, true, Level::Error}};

// The proposal and its reply share the head; the reply's text length is 0.
constexpr Wire::Field<KvStoreProposal> kProposalFields[] = {
    Counted("text", 0, 16, &KvStoreProposal::text),
    Num("isDelete", 4, &KvStoreProposal::isDelete),
    Num("isUpdate", 5, &KvStoreProposal::isUpdate),
    Num("ack", 6, &KvStoreProposal::ack),
    Num("version", 8, &KvStoreProposal::version),
};
constexpr Wire::Layout<KvStoreProposal> kProposal{
    .fixed = 16,
    .size = Size::Counted,
    .fields = kProposalFields,
    .tooShort = {"Bad length (%1 < %2) for QEL_MS_KVSTORE_PROPOSAL message",
                 Args::PayloadFixed, false, Level::Error},
    .mismatch = {"Key value store proposal has wrong length: %1 != %2",
                 Args::PayloadExpected, false, Level::Error}};
// Takes the proposal's fields without the first one, the text. The text must therefore stay first
// in kProposalFields; if another field moved there, the reply would silently lose that one
// instead.
constexpr Wire::Layout<KvStoreProposal> kProposalReply{
    .fixed = 16,
    .size = Size::Exact,
    .fields = std::span(kProposalFields).subspan(1),
    .tooShort = {"Bad length (%1 != %2) for QEL_SM_KVSTORE_PROPOSAL_REPLY",
                 Args::PayloadFixed, false, Level::Error}};

}  // namespace

namespace Wire {
// Lets Wire's code reach the record layout, which is local to this translation unit. The reference
// stays valid for the life of the program.
const Layout<ProtectedRecord>& RecordLayout() {
    return kRecord;
}
}  // namespace Wire

// Gives null for a number outside the table, so callers must test the result before using it.
const MsgTypeInfo* GetMsgTypeInfo(uint32_t type) {
    return type < kQelMsgTypeCount ? &kTypes[type] : nullptr;
}

void Encode(const SlaveHello& in, Ref<Msg>& out) {
    EncodeAs(kSlaveHello, QEL_SM_SLAVE_MSG, in, out);
}
// Like the other layout decoders, this does not compare the message's type with the struct: the
// caller must have picked the overload by type already.
MsgCheck Decode(const Msg& msg, SlaveHello& out) {
    return DecodeAs(kSlaveHello, msg, out);
}

// For messages whose type number alone says everything; the payload has no bytes.
void EncodeEmpty(uint32_t type, Ref<Msg>& out) {
    NewMsg(0, type, out);
}

void Encode(const Timestamp& in, Ref<Msg>& out) {
    EncodeAs(kTimestamp, QEL_TIMESTAMP_MSG, in, out);
}
MsgCheck Decode(const Msg& msg, Timestamp& out) {
    return DecodeAs(kTimestamp, msg, out);
}

void Encode(const FetchPersistentData& in, Ref<Msg>& out) {
    EncodeAs(kFetch, QEL_FETCH_PERSISTENT_DATA_MSG, in, out);
}
MsgCheck Decode(const Msg& msg, FetchPersistentData& out) {
    return DecodeAs(kFetch, msg, out);
}

// Throws when the data is longer than MaxFetchReplyData, through the check in NewMsg.
void Encode(const FetchPersistentDataReply& in, Ref<Msg>& out) {
    EncodeAs(kFetchReply, QEL_FETCH_PERSISTENT_DATA_REPLY, in, out);
}
MsgCheck Decode(const Msg& msg, FetchPersistentDataReply& out) {
    return DecodeAs(kFetchReply, msg, out);
}
// The most data one reply can carry: with exactly this many bytes the payload equals kMaxPayload,
// which NewMsg still accepts.
uint32_t MaxFetchReplyData() {
    return kMaxPayload - kFetchReply.fixed;
}

// The same body, a length followed by the text, serves several purposes, so the caller names the
// type.
void EncodeCountedText(uint32_t type, const std::string& text, Ref<Msg>& out) {
    EncodeAs(kCountedText, type, CountedText{text}, out);
}

// Unlike the Decode functions it returns a status and logs nothing, leaving the wording to the
// caller. text changes only on Ok, whereas expected is set on every return. Any verdict other than
// Ok and Short is reported as a length mismatch.
CountedTextStatus DecodeCountedText(const Msg& msg, std::string& text,
                                    uint64_t& expected) {
    const Wire::Measure m =
        Wire::Check(kCountedText, msg.GetPayload(), msg.GetPayloadLength());
    expected = m.expected;
    if (m.verdict == Wire::Verdict::Short) return CountedTextStatus::Short;
    if (m.verdict != Wire::Verdict::Ok) return CountedTextStatus::LengthMismatch;
    CountedText read;
    Wire::Read(kCountedText, msg.GetPayload(), {}, read);
    text = std::move(read.text);
    return CountedTextStatus::Ok;
}

// extra makes the ping longer than its 16 bytes: 1000 gives a payload of 1016. Decode accepts that
// because kPing sets a minimum length and not an exact one.
void Encode(const Ping& in, uint32_t extra, Ref<Msg>& out) {
    EncodeAs(kPing, QEL_PING_MSG, in, out, {}, extra);
}
// Carries the three numbers of a ping back without its extra bytes, so a reply is 16 bytes however
// long the ping was.
void EncodeReply(const Ping& in, Ref<Msg>& out) {
    EncodeAs(kPingReply, QEL_PING_REPLY_MSG, in, out);
}
MsgCheck Decode(const Msg& msg, Ping& out) {
    return DecodeAs(kPing, msg, out);
}
MsgCheck DecodeReply(const Msg& msg, Ping& out) {
    return DecodeAs(kPingReply, msg, out);
}

void Encode(const EventText& in, Ref<Msg>& out) {
    EncodeAs(kEvent, QEL_EVENT_MSG, in, out);
}
MsgCheck Decode(const Msg& msg, EventText& out) {
    return DecodeAs(kEvent, msg, out);
}

// Types 18 and 23 share a layout and differ in their lines.
void Encode(uint32_t type, const DatastoreLockMsg& in, Ref<Msg>& out) {
    // Either layout would write the same bytes, since they differ only in lines used when
    // decoding. The caller's type decides which message this becomes.
    EncodeAs(kReleased, type, in, out);
}
// The type affects nothing but the wording of a refusal: whatever is not a released message is
// reported as a lost lock.
MsgCheck Decode(const Msg& msg, DatastoreLockMsg& out) {
    return DecodeAs(msg.GetType() == QEL_DATASTORE_RELEASED_MSG ? kReleased : kLostLock,
                    msg, out);
}

void Encode(const AcquireDatastore& in, Ref<Msg>& out) {
    EncodeAs(kAcquire, QEL_SM_ACQUIRE_DATASTORE_MSG, in, out);
}
MsgCheck Decode(const Msg& msg, AcquireDatastore& out) {
    return DecodeAs(kAcquire, msg, out);
}

void Encode(const AcquireDatastoreReply& in, bool stmStartTimes, bool pmemFailover,
            Ref<Msg>& out) {
    // The switches are filled by position and both are bool, so swapping them would compile and
    // gate the wrong record fields.
    EncodeAs(kAcquireReply, QEL_SM_ACQUIRE_DATASTORE_REPLY, in, out,
             {stmStartTimes, pmemFailover});
}
MsgCheck Decode(const Msg& msg, bool stmStartTimes, bool pmemFailover,
                AcquireDatastoreReply& out) {
    // Must be given the same order of switches as the encoder above.
    return DecodeAs(kAcquireReply, msg, out, {stmStartTimes, pmemFailover});
}

void Encode(const ReadHeartbeatReply& in, Ref<Msg>& out) {
    EncodeAs(kReadHeartbeatReply, QEL_SM_READ_HB_REPLY, in, out);
}
MsgCheck Decode(const Msg& msg, ReadHeartbeatReply& out) {
    return DecodeAs(kReadHeartbeatReply, msg, out);
}

void Encode(const VerifyMaster& in, Ref<Msg>& out) {
    EncodeAs(kVerifyMaster, QEL_VERIFY_MASTER_MSG, in, out);
}
MsgCheck Decode(const Msg& msg, VerifyMaster& out) {
    return DecodeAs(kVerifyMaster, msg, out);
}

void Encode(const VerifyMasterReply& in, Ref<Msg>& out) {
    EncodeAs(kVerifyMasterReply, QEL_VERIFY_MASTER_REPLY, in, out);
}
MsgCheck Decode(const Msg& msg, VerifyMasterReply& out) {
    return DecodeAs(kVerifyMasterReply, msg, out);
}

// A proposal never carries the ack; the reply carries no text.
void Encode(const KvStoreProposal& in, Ref<Msg>& out) {
    // kProposal includes the ack field and would write whatever the caller left in it, so it is
    // cleared in a copy, in being const.
    KvStoreProposal proposal = in;
    proposal.ack = false;
    EncodeAs(kProposal, QEL_MS_KVSTORE_PROPOSAL, proposal, out);
}
MsgCheck Decode(const Msg& msg, KvStoreProposal& out) {
    return DecodeAs(kProposal, msg, out);
}
// The reply layout has no text field, so a text still held by in is ignored and the payload stays
// at 16 bytes.
void EncodeReply(const KvStoreProposal& in, Ref<Msg>& out) {
    EncodeAs(kProposalReply, QEL_SM_KVSTORE_PROPOSAL_REPLY, in, out);
}
MsgCheck DecodeReply(const Msg& msg, KvStoreProposal& out) {
    const MsgCheck check = DecodeAs(kProposalReply, msg, out);
    // The layout does not name the text, so reading leaves it alone; without this, a reused out
    // would keep the text of an earlier proposal. A refused reply leaves out as it was.
    if (check.ok) out.text.clear();
    return check;
}
// The longest text whose proposal NewMsg still accepts; one byte more makes Encode throw.
uint32_t MaxKvProposalText() {
    return kMaxPayload - kProposal.fixed;
}

// Text streams: types 21, 22 and 24.

void EncodePathText(uint32_t type, const std::string& path, const std::string& rest,
                    Ref<Msg>& out) {
    // rest is appended as it stands, so it must bring its own leading blank, as the callers in
    // this file make sure. The whole body is built first because a message needs its length when
    // it is created.
    std::ostringstream text;
    Brix::WriteString(path, text);
    text << rest;
    const std::string bytes = text.str();
    NewMsg(bytes.size(), type, out);
    std::memcpy(out->GetPayload(), bytes.data(), bytes.size());
}

// Hands back everything behind the path unparsed, including the blank that separates it, which
// makes it the counterpart of EncodePathText.
bool DecodePathText(const Msg& msg, std::string& path, std::string& rest) {
    std::istringstream text(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    if (!Brix::ReadString(text, path)) return false;
    const std::string all = text.str();
    const std::streamoff at = text.tellg();
    // tellg returns -1 once reading has run into the end of the text. A path with nothing after it
    // thus gives an empty rest, where a plain cast would have produced a huge position.
    rest = at < 0 ? std::string() : all.substr(static_cast<size_t>(at));
    return true;
}

// The text of types 24 and 25.

namespace {

// Tokens separated by blanks over a message's text. Counts are refused when
// negative, unreadable or larger than the remaining bytes could hold.
class HbTextReader {
  public:
    // The stream keeps its own copy of the text, so a temporary string may be passed in. The size
    // is kept beside it for Remaining.
    explicit HbTextReader(const std::string& text) : _in(text), _size(text.size()) {}

    bool Path(std::string& out) { return Brix::ReadString(_in, out); }
    bool String(std::string& out) { return Brix::ReadString(_in, out); }
    bool Token(std::string& out) { return static_cast<bool>(_in >> out); }
    // Skips blanks first so that trailing ones are not taken for the start of another item.
    // ParseReadHeartbeatText depends on this to end a list whose length is not sent.
    bool AtEnd() {
        _in >> std::ws;
        return _in.peek() == std::char_traits<char>::eof();
    }
    // The token must be a plain decimal number from start to end. Parsing into an unsigned type
    // this way refuses "-1", which reading through the stream would wrap to a huge value, as well
    // as "12x" and numbers over 64 bits.
    bool Number(uint64_t& out) {
        std::string token;
        if (!Token(token)) return false;
        const auto [end, error] =
            std::from_chars(token.data(), token.data() + token.size(), out);
        return error == std::errc() && end == token.data() + token.size();
    }
    // minBytes: the fewest bytes one counted item takes on the wire.
    MsgCheck Count(const char* name, uint64_t minBytes, uint64_t& out) {
        std::string token;
        if (!Token(token)) return Invalid(name);
        const auto [end, error] =
            std::from_chars(token.data(), token.data() + token.size(), out);
        // The bound keeps a made-up count from driving the caller's loop: with 10 bytes left and
        // items of at least 4, a count of 2 passes and 3 is refused. minBytes must not be zero.
        if (error != std::errc() || end != token.data() + token.size() ||
            out > Remaining() / minBytes)
            return Fail(false, Level::Error, "Invalid value for %1: %2", name, token);
        return MsgCheck::Ok();
    }
    // Such a refusal drops the message but leaves the connection open.
    static MsgCheck Invalid(const char* field) {
        return Fail(false, Level::Error, "Invalid input stream: %1", field);
    }

  private:
    uint64_t Remaining() {
        const std::streamoff at = _in.tellg();
        // When the count was the last token, the stream has reached its end and tellg gives -1.
        // Nothing remains then, and 0 is the one count that passes.
        return at < 0 ? 0 : _size - static_cast<uint64_t>(at);
    }

    std::istringstream _in;
    const uint64_t _size;
};

// A text body could carry a path of any length, so this holds it to what the path fields of the
// fixed layouts can take. A length equal to the limit passes.
MsgCheck CheckHbPath(const char* type, const std::string& path) {
    if (path.size() > kPathFieldLength)
        return Fail(false, Level::Verbose, "%1: Bad path length %2", type, path.size());
    return MsgCheck::Ok();
}

// missing is passed as an argument and not as the format, so a percent sign in it would not be
// read as a place to fill. An ill-formed key gets the same line as an absent one.
MsgCheck CheckHbKey(const std::string& key, const char* missing) {
    if (!IsHeartbeatKey(key)) return Fail(false, Level::Verbose, "%1", missing);
    return MsgCheck::Ok();
}

// Leaves the enclosing function with the refusal when expr fails, so it works only in functions
// returning MsgCheck. The do/while makes it one statement, which keeps it correct under an if
// without braces.
#define QEL_HB_CHECK(expr)             \
    do {                               \
        MsgCheck check_ = (expr);      \
        if (!check_.ok) return check_; \
    } while (0)

// Reads what WriteValues wrote. Entries are appended to out, and those read before a failure stay
// there.
MsgCheck ReadValues(HbTextReader& reader, const char* missing,
                    std::vector<HeartbeatValue>& out) {
    uint64_t count = 0;
    // The shortest entry is 4 bytes: a blank, a one-character key, a blank and one digit, as in "
    // a 1".
    QEL_HB_CHECK(reader.Count("idTsCount", 4, count));
    for (uint64_t i = 0; i < count; ++i) {
        HeartbeatValue value;
        if (!reader.Token(value.key)) return HbTextReader::Invalid("id");
        QEL_HB_CHECK(CheckHbKey(value.key, missing));
        if (!reader.Number(value.value)) return HbTextReader::Invalid("timestamp");
        out.push_back(std::move(value));
    }
    return MsgCheck::Ok();
}

// Each token brings its leading blank, so the output can follow other text directly; an empty list
// gives " 0". Keys are written unchecked: one with a blank in it would arrive as two tokens, so
// they must satisfy IsHeartbeatKey beforehand.
void WriteValues(const std::vector<HeartbeatValue>& values, std::ostringstream& text) {
    text << " " << values.size();
    for (const HeartbeatValue& value : values)
        text << " " << value.key << " " << value.value;
}

}  // namespace

// Keys and host ids name files in the agent directory, and travel as
// blank-separated words.
bool IsHeartbeatKey(const std::string& key) {
    // The two dot names stand for directories and not for files, so they cannot be keys. The
    // length limit is that of the id fields in the fixed layouts.
    if (key.empty() || key == "." || key == ".." || key.size() > kIdFieldLength)
        return false;
    // Refuses the path separator, the blank and control characters. The cast matters where char is
    // signed: bytes from 0x80 up, as in UTF-8 names, would otherwise be negative and count as
    // control characters.
    for (const char c : key)
        if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
    return true;
}

// Writes the path, the error flag, the counted key and value pairs, and then the counted triples
// of wanted lists. Without an error, with one value a = 5 and no lists, the part after the path is
// " 0 1 a 5 0". Decode reads in this same order, so the two must change together.
void Encode(const ReadHeartbeatRequest& in, Ref<Msg>& out) {
    std::ostringstream rest;
    rest << " " << (in.ioError ? 1 : 0);
    WriteValues(in.values, rest);
    rest << " " << in.powerOnLists.size();
    for (const PowerOnListWanted& wanted : in.powerOnLists)
        rest << " " << wanted.hostId << " " << wanted.instanceId << " " << wanted.modTime;
    EncodePathText(QEL_MS_READ_HB_MSG, in.path, rest.str(), out);
}

// pathRead, which may be null, tells the caller whether out.path can be used even though a later
// part of the message was refused. It is cleared first and set once the path has been read and its
// length accepted.
MsgCheck Decode(const Msg& msg, ReadHeartbeatRequest& out, bool* pathRead) {
    if (pathRead) *pathRead = false;
    HbTextReader reader(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    if (!reader.Path(out.path))
        return Fail(false, Level::Warning, "ProcessReadHBMsg: Missing path");
    QEL_HB_CHECK(CheckHbPath("QEL_MS_READ_HB_MSG", out.path));
    if (pathRead) *pathRead = true;
    uint64_t flag = 0;
    // Flags are held to 0 and 1; another number is taken as a sign that the text is out of step.
    if (!reader.Number(flag) || flag > 1) return HbTextReader::Invalid("ioError");
    out.ioError = flag == 1;
    QEL_HB_CHECK(ReadValues(reader, "Missing id for id-ts map", out.values));
    uint64_t count = 0;
    // The shortest triple takes 6 bytes, as in " h 1 1".
    QEL_HB_CHECK(reader.Count("powerOnListHostCount", 6, count));
    for (uint64_t i = 0; i < count; ++i) {
        PowerOnListWanted wanted;
        if (!reader.Token(wanted.hostId)) return HbTextReader::Invalid("hostId");
        // Host ids name files just as keys do, so they obey the same rule.
        QEL_HB_CHECK(CheckHbKey(wanted.hostId,
                                "Missing id for power-ons to read - aborting operation"));
        if (!reader.Number(wanted.instanceId)) return HbTextReader::Invalid("instanceId");
        if (!reader.Number(wanted.modTime))
            return HbTextReader::Invalid("powerOnListFileModTime");
        out.powerOnLists.push_back(std::move(wanted));
    }
    return MsgCheck::Ok();
}

// Without ok the text ends after the path, and the reader must be told the same ok to know that
// nothing follows.
std::string FormatReadHeartbeatText(bool ok, const ReadHeartbeatResult& in) {
    std::ostringstream text;
    Brix::WriteString(in.path, text);
    if (!ok) return text.str();
    WriteValues(in.changed, text);
    // Says only whether lists follow, not how many. The reader goes on until the text ends, so
    // nothing can be written after them.
    text << (in.powerOnLists.empty() ? " 0" : " 1");
    for (const PowerOnListRecord& record : in.powerOnLists) {
        // A record of host h with instance 7, not isolated, time 9, version 2 and no paths becomes
        // " h 7 0 9 2 0".
        text << " " << record.hostId << " " << record.instanceId << " "
             << (record.isolated ? 1 : 0) << " " << record.modTime << " "
             << record.version << " " << record.paths.size();
        for (const std::string& path : record.paths) {
            text << " ";
            Brix::WriteString(path, text);
        }
    }
    return text.str();
}

// Reverses FormatReadHeartbeatText. Lists and values are appended to out, so it should start out
// empty.
MsgCheck ParseReadHeartbeatText(const std::string& text, bool ok,
                                ReadHeartbeatResult& out) {
    HbTextReader reader(text);
    if (!reader.Path(out.path))
        return Fail(false, Level::Warning, "ProcessReadHBReply: No datastore path");
    QEL_HB_CHECK(CheckHbPath("QEL_SM_READ_HB_REPLY", out.path));
    // Values and lists belong to a successful read; otherwise whatever follows the path is not
    // examined.
    if (!ok) return MsgCheck::Ok();
    QEL_HB_CHECK(ReadValues(reader, "Missing id in stream", out.changed));
    uint64_t any = 0;
    if (!reader.Number(any) || any > 1) return HbTextReader::Invalid("anyPwrOnLists");
    // The lists have no count, so the loop runs to the end of the text; a flag of 1 with nothing
    // behind it is accepted as no lists. Each pass either consumes a whole record or returns, so
    // it cannot spin.
    while (any == 1 && !reader.AtEnd()) {
        PowerOnListRecord record;
        uint64_t isolated = 0;
        if (!reader.Token(record.hostId)) return HbTextReader::Invalid("hostId");
        QEL_HB_CHECK(CheckHbKey(record.hostId, "Missing id in stream"));
        if (!reader.Number(record.instanceId)) return HbTextReader::Invalid("instanceId");
        if (!reader.Number(isolated) || isolated > 1)
            return HbTextReader::Invalid("isolated");
        record.isolated = isolated == 1;
        if (!reader.Number(record.modTime))
            return HbTextReader::Invalid("powerOnListModTime");
        if (!reader.Number(record.version))
            return HbTextReader::Invalid("powerOnListVersion");
        uint64_t count = 0;
        // A path takes at least 2 bytes: the blank before it and one byte for its own text.
        QEL_HB_CHECK(reader.Count("powerOnListSize", 2, count));
        for (uint64_t i = 0; i < count; ++i) {
            std::string path;
            if (!reader.String(path))
                return Fail(false, Level::Verbose, "Missing cfgPath in stream");
            record.paths.push_back(std::move(path));
        }
        out.powerOnLists.push_back(std::move(record));
    }
    return MsgCheck::Ok();
}

// Types 21 and 22.

namespace {

// Like HbTextReader::Number, but negative values are allowed; the whole token must still be the
// number, within 64 bits.
bool SignedNumber(HbTextReader& reader, int64_t& out) {
    std::string token;
    if (!reader.Token(token)) return false;
    const auto [end, error] =
        std::from_chars(token.data(), token.data() + token.size(), out);
    return error == std::errc() && end == token.data() + token.size();
}

// In these structs -1 means not set and is sent as " 0"; 512 is sent as " 1 512". A real value of
// -1 can therefore not be told from an absent one.
void WriteOptional(std::ostringstream& text, int64_t value) {
    if (value == -1)
        text << " 0";
    else
        text << " 1 " << value;
}

// Sets out to -1 before looking for a value, so an absent one overwrites whatever the struct held.
MsgCheck ReadOptional(HbTextReader& reader, const char* name, int64_t& out) {
    uint64_t set = 0;
    if (!reader.Number(set) || set > 1) return HbTextReader::Invalid(name);
    out = -1;
    if (set && !SignedNumber(reader, out)) return HbTextReader::Invalid(name);
    return MsgCheck::Ok();
}

void WriteText(std::ostringstream& text, const std::string& value) {
    text << " ";
    Brix::WriteString(value, text);
}

// room is the size of the matching field in a fixed-layout record, so a text accepted here also
// fits there. Too long and unreadable texts share one line; an empty text passes if it can be
// read.
MsgCheck ReadText(HbTextReader& reader, size_t room, const char* missing,
                  std::string& out) {
    if (!reader.String(out) || out.size() > room)
        return Fail(false, Level::Warning, "%1", missing);
    return MsgCheck::Ok();
}

}  // namespace

// Writes the error flag, the slot count and the number of changes, then the changes one after
// another, and puts the path in front at the end through EncodePathText. The order must match
// Decode below, since the text names no fields.
void Encode(const ProtectionChangeRequest& in, bool stmStartTimes, bool pmemFailover,
            Ref<Msg>& out) {
    std::ostringstream text;
    text << " " << (in.ioError ? 1 : 0) << " " << in.numSlots << " " << in.changes.size();
    for (const ProtectionChangeEntry& change : in.changes) {
        WriteText(text, change.cfgPath);
        text << " " << change.slot << " " << (change.protect ? 1 : 0) << " "
             << change.version;
        // A change that ends protection stops after its version and carries no attributes; Decode
        // skips them on the same flag.
        if (!change.protect) continue;
        const ProtectedRecord& a = change.attributes;
        WriteOptional(text, a.memReservation);
        WriteOptional(text, a.cpuReservation);
        WriteOptional(text, a.staticMemOverhead);
        WriteText(text, a.vmFdId);
        // This switch travels with each protected change, so a receiver can tell from the text
        // whether the two fields follow.
        text << " " << (stmStartTimes ? 1 : 0);
        if (stmStartTimes) {
            WriteText(text, a.stmVMFailoverPreferredHostId);
            WriteOptional(text, a.stmStartTimeUSecs);
        }
        WriteOptional(text, a.agentVmType);
        // Nothing in the text announces this field, so sender and receiver must have the same
        // pmemFailover setting; otherwise the receiver loses its place at this point.
        if (pmemFailover) WriteOptional(text, a.pmemFailoverEnabled);
    }
    EncodePathText(QEL_MS_PROTECTION_CHANGE_MSG, in.path, text.str(), out);
}

// The switches state what this side uses. stmStartTimes only decides whether the two fields are
// kept, while pmemFailover decides whether a field is read at all.
MsgCheck Decode(const Msg& msg, bool stmStartTimes, bool pmemFailover,
                ProtectionChangeRequest& out) {
    HbTextReader reader(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    if (!reader.Path(out.path)) return Fail(false, Level::Error, "Missing path");
    QEL_HB_CHECK(CheckHbPath("QEL_MS_PROTECTION_CHANGE_MSG", out.path));
    uint64_t flag = 0, numSlots = 0, count = 0;
    if (!reader.Number(flag) || flag > 1) return HbTextReader::Invalid("ioError");
    out.ioError = flag == 1;
    // The count comes later in the text and is not known yet, so the line shows a question mark
    // for it.
    if (!reader.Number(numSlots) || numSlots > kMaxProtectedSlots)
        return Fail(false, Level::Error,
                    "Invalid value for numRecords (%1) or count (%2)", numSlots, "?");
    out.numSlots = static_cast<uint32_t>(numSlots);
    // The shortest change: "0 0 0 0" after a blank.
    QEL_HB_CHECK(reader.Count("count", 8, count));
    for (uint64_t i = 0; i < count; ++i) {
        ProtectionChangeEntry change;
        QEL_HB_CHECK(ReadText(reader, kPathFieldLength,
                              "Missing cfgPath - dropping request", change.cfgPath));
        // ReadText lets an empty text through, but a change must name its configuration file.
        if (change.cfgPath.empty())
            return Fail(false, Level::Warning, "Missing cfgPath - dropping request");
        uint64_t slot = 0, protect = 0;
        // Slots count from 0, so with 4 slots the last one accepted is 3, and with none every
        // change is refused.
        if (!reader.Number(slot) || slot >= numSlots)
            return Fail(false, Level::Warning, "Bad index - dropping request");
        change.slot = static_cast<uint32_t>(slot);
        if (!reader.Number(protect) || protect > 1)
            return HbTextReader::Invalid("vmProtected");
        change.protect = protect == 1;
        if (!reader.Number(change.version)) return HbTextReader::Invalid("version");
        if (change.protect) {
            ProtectedRecord& a = change.attributes;
            QEL_HB_CHECK(ReadOptional(reader, "memReservation", a.memReservation));
            QEL_HB_CHECK(ReadOptional(reader, "cpuReservation", a.cpuReservation));
            QEL_HB_CHECK(ReadOptional(reader, "staticMemOverhead", a.staticMemOverhead));
            QEL_HB_CHECK(ReadText(reader, kIdFieldLength, "Missing vmFdId", a.vmFdId));
            uint64_t fast = 0;
            if (!reader.Number(fast) || fast > 1)
                return HbTextReader::Invalid("FastUpgrade");
            if (fast) {
                // Both fields are read into locals even when this side does not use them, because
                // the reader has to get past them to reach the agent type.
                std::string host;
                int64_t start = -1;
                QEL_HB_CHECK(ReadText(reader, kIdFieldLength,
                                      "Missing stmVMFailoverPreferredHostId", host));
                QEL_HB_CHECK(ReadOptional(reader, "stmStartTimeUSecs", start));
                if (stmStartTimes) {
                    a.stmVMFailoverPreferredHostId = host;
                    a.stmStartTimeUSecs = start;
                }
            }
            QEL_HB_CHECK(ReadOptional(reader, "agentVmType", a.agentVmType));
            if (pmemFailover) {
                int64_t pmem = -1;
                QEL_HB_CHECK(ReadOptional(reader, "pmemFailoverEnabled", pmem));
                // Checked as 64 bits before it is narrowed, so a large number cannot turn into a
                // valid setting by losing its upper half.
                if (pmem != -1 && pmem != 0 && pmem != 1)
                    return HbTextReader::Invalid("pmemFailoverEnabled");
                a.pmemFailoverEnabled = static_cast<int32_t>(pmem);
            }
        }
        // Changes accepted before a bad one stay in out, so a caller must not act on them when the
        // check fails.
        out.changes.push_back(std::move(change));
    }
    return MsgCheck::Ok();
}

// Full success is the single token 1; otherwise the error and the number of good changes follow.
// Error 5 after 3 good changes gives " 0 5 3".
void Encode(const ProtectionChangeReply& in, Ref<Msg>& out) {
    std::ostringstream text;
    if (in.allGood)
        text << " 1";
    else
        text << " 0 " << in.error << " " << in.goodCount;
    EncodePathText(QEL_SM_PROTECTION_CHANGE_REPLY, in.path, text.str(), out);
}

MsgCheck Decode(const Msg& msg, ProtectionChangeReply& out) {
    HbTextReader reader(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    if (!reader.Path(out.path))
        return Fail(false, Level::Warning,
                    "ProcessChangeProtectReply: No datastore path");
    QEL_HB_CHECK(CheckHbPath("QEL_SM_PROTECTION_CHANGE_REPLY", out.path));
    uint64_t flag = 0;
    if (!reader.Number(flag) || flag > 1) return HbTextReader::Invalid("allGood");
    out.allGood = flag == 1;
    // Nothing follows a full success, and error and goodCount keep the values out came with.
    if (out.allGood) return MsgCheck::Ok();
    int64_t error = 0;
    // Read as 64 bits and held to the 32-bit range, so the cast below cannot change the value.
    if (!SignedNumber(reader, error) || error < INT32_MIN || error > INT32_MAX)
        return HbTextReader::Invalid("error");
    out.error = static_cast<int32_t>(error);
    if (!SignedNumber(reader, out.goodCount)) return HbTextReader::Invalid("goodCount");
    return MsgCheck::Ok();
}

#undef QEL_HB_CHECK

}  // namespace Brix::Cluster
