/*
 * Translates the cluster's message structs to and from transport payloads. Two wire forms are
 * used: binary records with fields at fixed offsets, and blank-separated text that follows a
 * leading path. An Encode sizes the message through NewMsg and then fills it; the matching Decode
 * checks lengths and ranges before it reads what depends on them, and returns a MsgCheck that
 * carries the log level, the text and whether to close the connection. Sender and receiver must
 * agree on each offset and token order, and for some messages on the feature flags passed in. A
 * failed Decode can leave its output partly filled, so callers use the output only after an ok
 * result.
 */
#include <charconv>
#include <cstring>
#include <sstream>

#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/cluster/QelMsgs.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

using MsgLib::Msg;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// Indexed directly by message type, so each row has to stand at the position of its number. Types
// 7 to 11 share one name, which means a log line with the name alone does not tell them apart.
// Type 14 keeps its row so that the later types stay in place.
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
    {14, "-", MsgDirection::Unused},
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
};

// Fields at fixed payload offsets, in host byte order. Callers check the
// payload length before they read.
class Fields {
  public:
    // Takes the bare payload pointer and no length: the writer relies on NewMsg having been given
    // a size that covers each offset used.
    explicit Fields(char* payload) : _payload(payload) {}

    template <class T>
    void Put(uint32_t offset, T value) {
        // Copied bytewise because fields need not be aligned, for example a path that starts at
        // offset 6 or a record at an arbitrary place in the payload.
        std::memcpy(_payload + offset, &value, sizeof value);
    }
    // Writes the bytes without a terminator or a length; the caller stores the length in a field
    // of its own.
    void PutBytes(uint32_t offset, const std::string& bytes) {
        std::memcpy(_payload + offset, bytes.data(), bytes.size());
    }

  private:
    char* _payload;
};

// The reading counterpart of Fields. It points into the message, so the message must outlive it;
// the values it returns are copies.
class ConstFields {
  public:
    explicit ConstFields(const Msg& msg) : _payload(msg.GetPayload()) {}

    template <class T>
    T Get(uint32_t offset) const {
        T value;
        std::memcpy(&value, _payload + offset, sizeof value);
        return value;
    }
    std::string GetBytes(uint32_t offset, uint32_t length) const {
        return std::string(_payload + offset, length);
    }

  private:
    const char* _payload;
};

// The payload size arrives as 64 bits so that a head plus a very long text is compared with the
// limit before it is narrowed. In 32 bits, 32 plus 4294967290 would wrap to 26 and pass. The limit
// counts the header as well, hence the subtraction.
void NewMsg(uint64_t payload, uint32_t type, Ref<Msg>& out) {
    if (payload > MsgLib::kMaxMsgLength - sizeof(MsgLib::MsgHdr))
        throw Quillet::InvalidArgumentException("Message payload too large");
    out = new Msg(static_cast<uint32_t>(payload), type);
}

// A fixed field keeps at most its width; longer text does not occur in the
// hypervisor's paths and identifiers and is cut rather than spilled.
std::string Fit(const std::string& text, uint32_t width) {
    return text.size() <= width ? text : text.substr(0, width);
}

// Builds the failed result. close asks for the connection to be dropped; the formatted text is for
// the log at the given level.
template <class... Args>
MsgCheck Fail(bool close, int32_t level, std::string_view format, const Args&... args) {
    return MsgCheck::Fail(close, level, Quillet::FormatString(format, args...));
}

// Widens before a subtraction in a log argument, so a payload of 20 is reported as -12 and not as
// a huge unsigned number.
int64_t Signed(uint32_t value) { return static_cast<int64_t>(value); }

}  // namespace

// Null for a type outside the table, so callers have to test the result before they use a name or
// direction taken from the wire.
const MsgTypeInfo* GetMsgTypeInfo(uint32_t type) {
    return type < kQelMsgTypeCount ? &kTypes[type] : nullptr;
}

// Type 0.

void Encode(const SlaveHello& in, Ref<Msg>& out) {
    // The head is 32 bytes: election id at 0, uuid flag at 8, uuid from 9, host id length at 28.
    // The host id follows and fills the rest, so a 12-byte id makes a payload of 44.
    NewMsg(32 + static_cast<uint64_t>(in.hostId.size()), QEL_SM_SLAVE_MSG, out);
    Fields f(out->GetPayload());
    f.Put<uint64_t>(0, in.electionId);
    f.Put<uint8_t>(8, in.hasUuid ? 1 : 0);
    if (in.hasUuid)
        std::memcpy(out->GetPayload() + 9, in.uuid, sizeof in.uuid);
    f.Put<uint32_t>(28, static_cast<uint32_t>(in.hostId.size()));
    f.PutBytes(32, in.hostId);
}

MsgCheck Decode(const Msg& msg, SlaveHello& out) {
    const uint32_t payload = msg.GetPayloadLength();
    ConstFields f(msg);
    // The length is read only when the head is complete. A short payload leaves it 0, which also
    // gives the failure line a defined value to print.
    const uint32_t hostIdLength = payload > 31 ? f.Get<uint32_t>(28) : 0;
    if (payload <= 31 || hostIdLength != payload - 32)
        return Fail(true, Level::Error, "QEL_SM_SLAVE_MSG with bad host id length: %1 != %2",
                    hostIdLength, Signed(payload) - 32);
    out.electionId = f.Get<uint64_t>(0);
    out.hasUuid = f.Get<uint8_t>(8) != 0;
    // Cleared first, so a hello without a uuid yields zeros and not the bytes of an earlier
    // decode.
    std::memset(out.uuid, 0, sizeof out.uuid);
    if (out.hasUuid)
        std::memcpy(out.uuid, msg.GetPayload() + 9, sizeof out.uuid);
    out.hostId = f.GetBytes(32, hostIdLength);
    return MsgCheck::Ok();
}

// For types whose number is the whole message; the payload length is 0.
void EncodeEmpty(uint32_t type, Ref<Msg>& out) { NewMsg(0, type, out); }

// Type 4.

void Encode(const Timestamp& in, Ref<Msg>& out) {
    NewMsg(8, QEL_TIMESTAMP_MSG, out);
    Fields(out->GetPayload()).Put<uint64_t>(0, in.timeUs);
}

MsgCheck Decode(const Msg& msg, Timestamp& out) {
    const uint32_t payload = msg.GetPayloadLength();
    // Only a shorter payload is refused. Bytes after the first 8 are ignored.
    if (payload < 8)
        return Fail(true, Level::Error, "QEL_TIMESTAMP_MSG with length: %1 != %2", payload, 8);
    out.timeUs = ConstFields(msg).Get<uint64_t>(0);
    return MsgCheck::Ok();
}

// Types 5 and 6.

void Encode(const FetchPersistentData& in, Ref<Msg>& out) {
    // The version sits at 8 and not at 4, which leaves bytes 4 to 7 as a gap that is part of the
    // 16-byte size the receiver demands.
    NewMsg(16, QEL_FETCH_PERSISTENT_DATA_MSG, out);
    Fields f(out->GetPayload());
    f.Put<uint32_t>(0, in.persistenceType);
    f.Put<uint64_t>(8, in.version);
}

MsgCheck Decode(const Msg& msg, FetchPersistentData& out) {
    if (msg.GetPayloadLength() != 16)
        return Fail(true, Level::Verbose, "Bad size for QEL_FETCH_PERSISTENT_DATA_MSG");
    ConstFields f(msg);
    const uint32_t type = f.Get<uint32_t>(0);
    // Four persistence types exist on the wire, 0 to 3. The check comes before any output is
    // written, so a refused request leaves out untouched.
    if (type >= 4)
        return Fail(true, Level::Verbose,
                    "Bad persistent type %1 for QEL_FETCH_PERSISTENT_DATA_MSG", type);
    out.persistenceType = type;
    out.version = f.Get<uint64_t>(8);
    return MsgCheck::Ok();
}

void Encode(const FetchPersistentDataReply& in, Ref<Msg>& out) {
    // The data starts at 32, after both versions and the two lengths. The length at 24 is that of
    // the data as carried here, while the one at 28 is passed along from the caller.
    NewMsg(32 + static_cast<uint64_t>(in.data.size()), QEL_FETCH_PERSISTENT_DATA_REPLY, out);
    Fields f(out->GetPayload());
    f.Put<uint32_t>(0, in.persistenceType);
    f.Put<uint64_t>(8, in.versionRequested);
    f.Put<uint64_t>(16, in.versionHeld);
    f.Put<uint32_t>(24, static_cast<uint32_t>(in.data.size()));
    f.Put<uint32_t>(28, in.uncompressedLength);
    f.PutBytes(32, in.data);
}

MsgCheck Decode(const Msg& msg, FetchPersistentDataReply& out) {
    const uint32_t payload = msg.GetPayloadLength();
    if (payload < 32)
        return Fail(false, Level::Error, "Short QELMsgHostListReply");
    ConstFields f(msg);
    const uint32_t dataLength = f.Get<uint32_t>(24);
    // The data must fill the payload exactly: with 100 bytes of data the payload has to be 132.
    // Once this holds, GetBytes below cannot run past the end. Unlike the request, a bad reply
    // does not ask for the connection to be closed.
    if (static_cast<uint64_t>(payload) != static_cast<uint64_t>(dataLength) + 32)
        return Fail(false, Level::Error,
                    "QEL_FETCH_PERSISTENT_DATA_REPLY: Expected length %1 got %2",
                    static_cast<uint64_t>(dataLength) + 32, payload);
    const uint32_t type = f.Get<uint32_t>(0);
    if (type >= 4)
        return Fail(false, Level::Error, "QEL_FETCH_PERSISTENT_DATA_REPLY: Bad type %1", type);
    out.persistenceType = type;
    out.versionRequested = f.Get<uint64_t>(8);
    out.versionHeld = f.Get<uint64_t>(16);
    out.uncompressedLength = f.Get<uint32_t>(28);
    out.data = f.GetBytes(32, dataLength);
    return MsgCheck::Ok();
}

// Counted text: types 7 to 13, 28 and 29.

void EncodeCountedText(uint32_t type, const std::string& text, Ref<Msg>& out) {
    NewMsg(4 + static_cast<uint64_t>(text.size()), type, out);
    Fields f(out->GetPayload());
    f.Put<uint32_t>(0, static_cast<uint32_t>(text.size()));
    f.PutBytes(4, text);
}

// Returns a status in place of a MsgCheck because the types that share this form are told apart by
// the caller. text is written only on Ok.
CountedTextStatus DecodeCountedText(const Msg& msg, std::string& text, uint64_t& expected) {
    const uint32_t payload = msg.GetPayloadLength();
    // Stays 0 for a payload too short to hold the count, since there is no announced length to
    // report.
    expected = 0;
    if (payload <= 3)
        return CountedTextStatus::Short;
    ConstFields f(msg);
    const uint32_t length = f.Get<uint32_t>(0);
    // Summed in 64 bits so that the reported length is the true one: a count of 4294967295 gives
    // 4294967299 and not 3.
    expected = static_cast<uint64_t>(length) + 4;
    if (payload != expected)
        return CountedTextStatus::LengthMismatch;
    text = f.GetBytes(4, length);
    return CountedTextStatus::Ok;
}

// Types 15 and 16.

void Encode(const Ping& in, uint32_t extra, Ref<Msg>& out) {
    // extra lengthens the payload beyond the three fields, so pings of different sizes can be
    // sent. Those bytes are not filled here.
    NewMsg(16 + static_cast<uint64_t>(extra), QEL_PING_MSG, out);
    Fields f(out->GetPayload());
    f.Put<uint64_t>(0, in.startUs);
    f.Put<uint32_t>(8, in.count);
    f.Put<uint32_t>(12, in.index);
}

// Sends the ping's three fields back without the extra bytes, so a reply is 16 bytes whatever the
// size of the ping.
void EncodeReply(const Ping& in, Ref<Msg>& out) {
    NewMsg(16, QEL_PING_REPLY_MSG, out);
    Fields f(out->GetPayload());
    f.Put<uint64_t>(0, in.startUs);
    f.Put<uint32_t>(8, in.count);
    f.Put<uint32_t>(12, in.index);
}

namespace {
// lengthText: the failure's line, payload length and the 32 it names.
MsgCheck DecodePing(const Msg& msg, const char* lengthText, Ping& out) {
    const uint32_t payload = msg.GetPayloadLength();
    // A lower bound and not an exact size, because a ping may carry extra bytes after the fields.
    if (payload < 16) return Fail(true, Level::Error, lengthText, payload, 32);
    ConstFields f(msg);
    out.startUs = f.Get<uint64_t>(0);
    out.count = f.Get<uint32_t>(8);
    out.index = f.Get<uint32_t>(12);
    return MsgCheck::Ok();
}
}  // namespace

MsgCheck Decode(const Msg& msg, Ping& out) {
    return DecodePing(msg, "QEL_PING_MSG with length: %1 != %2", out);
}

MsgCheck DecodeReply(const Msg& msg, Ping& out) {
    return DecodePing(msg, "QEL_PING_REPLY_MSG with length: %1 != %2", out);
}

// Type 17.

void Encode(const EventText& in, Ref<Msg>& out) {
    // Length at 0, send time at 8, text from 16; bytes 4 to 7 are a gap. The text length has to
    // match the payload exactly on the other side.
    NewMsg(16 + static_cast<uint64_t>(in.text.size()), QEL_EVENT_MSG, out);
    Fields f(out->GetPayload());
    f.Put<uint32_t>(0, static_cast<uint32_t>(in.text.size()));
    f.Put<uint64_t>(8, in.sendTimeUs);
    f.PutBytes(16, in.text);
}

MsgCheck Decode(const Msg& msg, EventText& out) {
    const uint32_t payload = msg.GetPayloadLength();
    // Checked on its own before the length field is read, since a shorter payload may not even
    // contain that field.
    if (payload < 16)
        return Fail(true, Level::Error, "[EventManagerImpl] QELEventMsg too short: %1 < %2",
                    payload, 16);
    ConstFields f(msg);
    const uint32_t length = f.Get<uint32_t>(0);
    if (static_cast<uint64_t>(payload) != static_cast<uint64_t>(length) + 16)
        return Fail(true, Level::Error, "[EventManagerImpl] QELEventMsg wrong length: %1 != %2",
                    payload, static_cast<uint64_t>(length) + 16);
    out.sendTimeUs = f.Get<uint64_t>(8);
    out.text = f.GetBytes(16, length);
    return MsgCheck::Ok();
}

// Types 18, 19 and 23.

void Encode(uint32_t type, const DatastoreLockMsg& in, Ref<Msg>& out) {
    // The size is fixed whatever the path: request id at 0, a 512-byte path field from 4, the
    // path's length at 516. The path has no terminator, so the length field alone tells where it
    // ends.
    NewMsg(520, type, out);
    Fields f(out->GetPayload());
    // Cut before the length is taken, so the stored length describes what was really written and
    // the path cannot run into the field after it.
    const std::string path = Fit(in.path, kPathFieldLength);
    f.Put<uint32_t>(0, in.requestId);
    f.PutBytes(4, path);
    f.Put<uint32_t>(516, static_cast<uint32_t>(path.size()));
}

MsgCheck Decode(const Msg& msg, DatastoreLockMsg& out) {
    // Chooses between two log texts only; the layout is the same. Anything that is not the
    // released message is reported as a lost lock.
    const bool released = msg.GetType() == QEL_DATASTORE_RELEASED_MSG;
    const uint32_t payload = msg.GetPayloadLength();
    if (payload != 520)
        return Fail(false, Level::Verbose,
                    released ? "Bad length (%1 != %2) for QEL_DATASTORE_RELEASED_MSG message"
                             : "Bad length (%1 != %2) for QEL_SM_LOST_LOCK_MSG message",
                    payload, 520);
    ConstFields f(msg);
    const uint32_t pathLength = f.Get<uint32_t>(516);
    // The length comes from the wire and is independent of the payload size, so it needs its own
    // bound before the path is copied out of the field.
    if (pathLength > kPathFieldLength)
        return Fail(false, Level::Verbose,
                    released ? "ProcessReleasedDatastoreMsg: Bad path"
                             : "ProcessLostLockMsg: Bad path");
    out.requestId = f.Get<uint32_t>(0);
    out.path = f.GetBytes(4, pathLength);
    return MsgCheck::Ok();
}

void Encode(const AcquireDatastore& in, Ref<Msg>& out) {
    // Four bytes longer than the lock message: option and retry flag take bytes 4 and 5, which
    // moves the path to 6 and its length to 520.
    NewMsg(524, QEL_SM_ACQUIRE_DATASTORE_MSG, out);
    Fields f(out->GetPayload());
    const std::string path = Fit(in.path, kPathFieldLength);
    f.Put<uint32_t>(0, in.requestId);
    f.Put<uint8_t>(4, in.option);
    f.Put<uint8_t>(5, in.retry ? 1 : 0);
    f.PutBytes(6, path);
    f.Put<uint32_t>(520, static_cast<uint32_t>(path.size()));
}

MsgCheck Decode(const Msg& msg, AcquireDatastore& out) {
    const uint32_t payload = msg.GetPayloadLength();
    if (payload != 524)
        return Fail(false, Level::Verbose,
                    "Bad length (%1 != %2) for QEL_SM_ACQUIRE_DATASTORE_MSG message", payload,
                    524);
    ConstFields f(msg);
    const uint32_t pathLength = f.Get<uint32_t>(520);
    // With the path length within the field and the payload exactly 524, the copy from offset 6
    // stays inside the message.
    if (pathLength > kPathFieldLength)
        return Fail(false, Level::Verbose, "ProcessAcquireDatastoreMsg: Bad path");
    out.requestId = f.Get<uint32_t>(0);
    out.option = f.Get<uint8_t>(4);
    out.retry = f.Get<uint8_t>(5) != 0;
    out.path = f.GetBytes(6, pathLength);
    return MsgCheck::Ok();
}

// Type 20.

namespace {

// An optional number takes 16 bytes: a presence byte at its start and the value 8 bytes further
// on. Any negative number counts as absent and comes back as -1, so -7 does not survive the trip.
void PutOptional(Fields& f, uint32_t at, int64_t value) {
    f.Put<uint8_t>(at, value >= 0 ? 1 : 0);
    if (value >= 0)
        f.Put<uint64_t>(at + 8, static_cast<uint64_t>(value));
}

// The value bytes are read only when the presence byte is set; what they hold otherwise does not
// matter.
int64_t GetOptional(const ConstFields& f, uint32_t at) {
    return f.Get<uint8_t>(at) ? static_cast<int64_t>(f.Get<uint64_t>(at + 8)) : -1;
}

// A length and then the text, in a slot of 4 plus width bytes. At 64 with a width of 128 it ends
// at 196, just where the next text starts.
void PutText(Fields& f, uint32_t at, const std::string& text, uint32_t width) {
    const std::string fitted = Fit(text, width);
    f.Put<uint32_t>(at, static_cast<uint32_t>(fitted.size()));
    f.PutBytes(at + 4, fitted);
}

// Writes one record of fixed length, with offsets relative to at. The slots follow each other
// without a shift when a feature is off: the bytes of its fields are left as they are in the new
// message, and the later fields keep their offsets.
void PutRecord(char* at, const ProtectedRecord& r, bool stmStartTimes, bool pmemFailover) {
    Fields f(at);
    PutOptional(f, 0, r.memReservation);
    PutOptional(f, 16, r.cpuReservation);
    PutOptional(f, 32, r.staticMemOverhead);
    if (stmStartTimes) {
        PutOptional(f, 48, r.stmStartTimeUSecs);
        PutText(f, 64, r.stmVMFailoverPreferredHostId, kIdFieldLength);
    }
    PutText(f, 196, r.cfgPath, kPathFieldLength);
    PutText(f, 712, r.vmFdId, kIdFieldLength);
    // Here the presence byte and the value are 4 bytes apart, not 8, because the value is 32 bits
    // wide.
    f.Put<uint8_t>(844, r.agentVmType >= 0 ? 1 : 0);
    if (r.agentVmType >= 0)
        f.Put<uint32_t>(848, static_cast<uint32_t>(r.agentVmType));
    if (pmemFailover && r.pmemFailoverEnabled >= 0) {
        // Two bytes tell three states apart: not sent, sent as off, and sent as on. A negative
        // setting writes neither byte.
        f.Put<uint8_t>(852, 1);
        f.Put<uint8_t>(853, r.pmemFailoverEnabled ? 1 : 0);
    }
}

}  // namespace

void Encode(const AcquireDatastoreReply& in, bool stmStartTimes, bool pmemFailover,
            Ref<Msg>& out) {
    // The head is 536 bytes, then the records follow back to back. The multiplication is done in
    // 64 bits so that NewMsg sees the real size of a long list.
    NewMsg(536 + static_cast<uint64_t>(kProtectedRecordLength) * in.records.size(),
           QEL_SM_ACQUIRE_DATASTORE_REPLY, out);
    Fields f(out->GetPayload());
    const std::string path = Fit(in.path, kPathFieldLength);
    f.Put<uint32_t>(0, in.status);
    f.Put<int32_t>(4, in.error);
    f.Put<uint64_t>(8, in.version);
    f.PutBytes(16, path);
    f.Put<uint32_t>(528, static_cast<uint32_t>(path.size()));
    f.Put<uint32_t>(532, static_cast<uint32_t>(in.records.size()));
    for (size_t i = 0; i < in.records.size(); ++i)
        PutRecord(out->GetPayload() + 536 + i * kProtectedRecordLength, in.records[i],
                  stmStartTimes, pmemFailover);
}

MsgCheck Decode(const Msg& msg, bool stmStartTimes, bool pmemFailover,
                AcquireDatastoreReply& out) {
    const uint32_t payload = msg.GetPayloadLength();
    if (payload < 536)
        return Fail(false, Level::Verbose,
                    "Bad length (%1 != %2) for QEL_SM_ACQUIRE_DATASTORE_REPLY message", payload,
                    536);
    ConstFields f(msg);
    const uint32_t pathLength = f.Get<uint32_t>(528);
    const uint32_t count = f.Get<uint32_t>(532);
    // Computed in 64 bits, as a large count times the record length would wrap in 32 and could
    // then agree with a small payload.
    const uint64_t recordBytes = static_cast<uint64_t>(count) * kProtectedRecordLength;
    // The bound on the record bytes is 0x7FFFFFFF less the 536 of the head, so the whole size
    // stays within a signed 32-bit number and the 32-bit record offsets below cannot overflow.
    if (pathLength > kPathFieldLength || recordBytes > 0x7FFFFDE7ull)
        return Fail(true, Level::Error,
                    "ProcessAcquireDatastoreReply: Bad hostId, path length or "
                    "protectedListLength");
    // From here on the count is backed by bytes that are really present. That is why the reserve
    // and the loop come after this test.
    if (static_cast<uint64_t>(payload) != recordBytes + 536)
        return Fail(true, Level::Error, "Size mismatch %1 != %2", payload, recordBytes + 536);
    out.status = f.Get<uint32_t>(0);
    out.error = f.Get<int32_t>(4);
    out.version = f.Get<uint64_t>(8);
    out.path = f.GetBytes(16, pathLength);
    // Emptied here, so a reused output does not keep old records. The head fields are already set
    // at this point, even if a record is refused later.
    out.records.clear();
    out.records.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        ConstFields r(msg);
        // The offset is from the start of the payload, as the reader is built on the message and
        // not on the record.
        const uint32_t at = 536 + i * kProtectedRecordLength;
        ProtectedRecord record;
        // All three text lengths of a record are tested before any text is copied. One record with
        // a bad length rejects the whole message, as its other contents cannot be relied on
        // either.
        const uint32_t cfgLength = r.Get<uint32_t>(at + 196);
        if (cfgLength > kPathFieldLength)
            return Fail(true, Level::Error, "Bad protectedList entry %1", i);
        const uint32_t preferredLength = r.Get<uint32_t>(at + 64);
        const uint32_t fdLength = r.Get<uint32_t>(at + 712);
        if (preferredLength > kIdFieldLength || fdLength > kIdFieldLength)
            return Fail(true, Level::Error, "Bad protectedList entry %1", i);
        record.memReservation = GetOptional(r, at + 0);
        record.cpuReservation = GetOptional(r, at + 16);
        record.staticMemOverhead = GetOptional(r, at + 32);
        // With the flag off, the two fields keep their defaults whatever the sender put there.
        if (stmStartTimes) {
            record.stmStartTimeUSecs = GetOptional(r, at + 48);
            record.stmVMFailoverPreferredHostId = r.GetBytes(at + 68, preferredLength);
        }
        record.cfgPath = r.GetBytes(at + 200, cfgLength);
        record.vmFdId = r.GetBytes(at + 716, fdLength);
        // Widened through an unsigned type, so a value with its top bit set stays positive and is
        // not confused with the -1 for absent.
        record.agentVmType =
            r.Get<uint8_t>(at + 844) ? static_cast<int64_t>(r.Get<uint32_t>(at + 848)) : -1;
        // Nothing is assigned when the feature is off or the presence byte is 0; the record then
        // keeps its default. Any nonzero second byte counts as 1.
        if (pmemFailover && r.Get<uint8_t>(at + 852))
            record.pmemFailoverEnabled = r.Get<uint8_t>(at + 853) ? 1 : 0;
        out.records.push_back(std::move(record));
    }
    return MsgCheck::Ok();
}

// Text streams: types 21, 22 and 24.

void EncodePathText(uint32_t type, const std::string& path, const std::string& rest,
                    Ref<Msg>& out) {
    // The path goes through WriteString so that ReadString can find its end; rest is appended as
    // it is. Callers begin rest with a blank to keep it apart from the path.
    std::ostringstream text;
    Brix::WriteString(path, text);
    text << rest;
    const std::string bytes = text.str();
    NewMsg(bytes.size(), type, out);
    Fields(out->GetPayload()).PutBytes(0, bytes);
}

bool DecodePathText(const Msg& msg, std::string& path, std::string& rest) {
    std::istringstream text(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    // Only a failure to read the path is an error. An empty rest is accepted and left to the
    // caller to judge.
    if (!Brix::ReadString(text, path))
        return false;
    const std::string all = text.str();
    const std::streamoff at = text.tellg();
    // Reading up to the very end of the stream makes tellg return -1, which here means that
    // nothing follows the path. The remainder keeps its leading blank.
    rest = at < 0 ? std::string() : all.substr(static_cast<size_t>(at));
    return true;
}

// Type 25.

void Encode(const ReadHeartbeatReply& in, Ref<Msg>& out) {
    // Two status words and the text length make a 12-byte head. The text itself comes from
    // FormatReadHeartbeatText and is opaque at this level.
    NewMsg(12 + static_cast<uint64_t>(in.text.size()), QEL_SM_READ_HB_REPLY, out);
    Fields f(out->GetPayload());
    f.Put<uint32_t>(0, in.status1);
    f.Put<uint32_t>(4, in.status2);
    f.Put<uint32_t>(8, static_cast<uint32_t>(in.text.size()));
    f.PutBytes(12, in.text);
}

MsgCheck Decode(const Msg& msg, ReadHeartbeatReply& out) {
    const uint32_t payload = msg.GetPayloadLength();
    if (payload < 12)
        return Fail(false, Level::Verbose,
                    "Bad length (%1 < %2) for QEL_SM_READ_HB_REPLY message", payload, 12);
    ConstFields f(msg);
    const uint32_t length = f.Get<uint32_t>(8);
    // The text length must account for the whole payload: for a text of 50 bytes the payload is
    // 62.
    if (static_cast<uint64_t>(payload) != static_cast<uint64_t>(length) + 12)
        return Fail(false, Level::Verbose,
                    "Bad length (%1 != %2) for QEL_SM_READ_HB_REPLY message", payload,
                    static_cast<uint64_t>(length) + 12);
    out.status1 = f.Get<uint32_t>(0);
    out.status2 = f.Get<uint32_t>(4);
    out.text = f.GetBytes(12, length);
    return MsgCheck::Ok();
}

// The text of types 24 and 25.

namespace {

// Tokens separated by blanks over a message's text. Counts are refused when
// negative, unreadable or larger than the remaining bytes could hold.
class HbTextReader {
  public:
    explicit HbTextReader(const std::string& text) : _in(text), _size(text.size()) {}

    bool Path(std::string& out) { return Brix::ReadString(_in, out); }
    bool String(std::string& out) { return Brix::ReadString(_in, out); }
    bool Token(std::string& out) { return static_cast<bool>(_in >> out); }
    // Skips blanks first, so trailing blanks do not count as content. A stream that has already
    // failed also reports its end, which keeps a loop on this test from running on.
    bool AtEnd() {
        _in >> std::ws;
        return _in.peek() == std::char_traits<char>::eof();
    }
    bool Number(uint64_t& out) {
        std::string token;
        if (!Token(token)) return false;
        // The token has to be consumed whole, so "12x" fails. from_chars also refuses a sign for
        // an unsigned type, where stream extraction would turn "-1" into the largest number, and
        // it reports a value that does not fit.
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
        return error == std::errc() && end == token.data() + token.size();
    }
    // minBytes: the fewest bytes one counted item takes on the wire.
    MsgCheck Count(const char* name, uint64_t minBytes, uint64_t& out) {
        std::string token;
        if (!Token(token)) return Invalid(name);
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
        // The count is compared with what the rest of the text could hold: with 20 bytes left and
        // items of at least 4, more than 5 are refused. A loop over the count is thus bounded by
        // the message size. When the count was the last token, nothing remains and only 0 passes.
        if (error != std::errc() || end != token.data() + token.size() ||
            out > Remaining() / minBytes)
            return Fail(false, Level::Error, "Invalid value for %1: %2", name, token);
        return MsgCheck::Ok();
    }
    static MsgCheck Invalid(const char* field) {
        return Fail(false, Level::Error, "Invalid input stream: %1", field);
    }

  private:
    uint64_t Remaining() {
        // tellg gives -1 when the last read reached the end or failed, which is taken as no bytes
        // left.
        const std::streamoff at = _in.tellg();
        return at < 0 ? 0 : _size - static_cast<uint64_t>(at);
    }

    std::istringstream _in;
    const uint64_t _size;
};

// The text form has no fixed path field, so the width that the binary messages impose is enforced
// by hand.
MsgCheck CheckHbPath(const char* type, const std::string& path) {
    if (path.size() > kPathFieldLength)
        return Fail(false, Level::Verbose, "%1: Bad path length %2", type, path.size());
    return MsgCheck::Ok();
}

// One text serves for an empty key and for a malformed one, and the caller supplies it so that the
// log names the list concerned.
MsgCheck CheckHbKey(const std::string& key, const char* missing) {
    if (!IsHeartbeatKey(key)) return Fail(false, Level::Verbose, "%1", missing);
    return MsgCheck::Ok();
}

// Leaves the enclosing function with the first failed check. The expression is evaluated once, and
// the do-while form makes the macro act as a single statement after an if.
#define QEL_HB_CHECK(expr)             \
    do {                               \
        MsgCheck check_ = (expr);      \
        if (!check_.ok) return check_; \
    } while (0)

MsgCheck ReadValues(HbTextReader& reader, const char* missing,
                    std::vector<HeartbeatValue>& out) {
    uint64_t count = 0;
    // The shortest entry is " a 1": two blanks, a one-letter key and one digit, hence 4 bytes.
    QEL_HB_CHECK(reader.Count("idTsCount", 4, count));
    for (uint64_t i = 0; i < count; ++i) {
        HeartbeatValue value;
        if (!reader.Token(value.key)) return HbTextReader::Invalid("id");
        QEL_HB_CHECK(CheckHbKey(value.key, missing));
        if (!reader.Number(value.value)) return HbTextReader::Invalid("timestamp");
        // Entries are appended in wire order, without a test for repeated keys. The vector is not
        // cleared, so the caller hands in an empty one.
        out.push_back(std::move(value));
    }
    return MsgCheck::Ok();
}

// Writes the count and then the pairs, each with a leading blank. Two values give " 2 a 5 b 9",
// which ReadValues takes apart in the same order.
void WriteValues(const std::vector<HeartbeatValue>& values, std::ostringstream& text) {
    text << " " << values.size();
    for (const HeartbeatValue& value : values) text << " " << value.key << " " << value.value;
}

}  // namespace

// Keys and host ids name files in the agent directory, and travel as
// blank-separated words.
bool IsHeartbeatKey(const std::string& key) {
    // The two dot names are refused because they stand for directories, and the length limit is
    // the width of the identifier field in the binary messages.
    if (key.empty() || key == "." || key == ".." || key.size() > kIdFieldLength) return false;
    for (const char c : key)
        if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
    return true;
}

// After the path come the error flag, the values and the wanted lists. Path "p" without values and
// with one list for host h gives the tail " 0 0 1 h 3 8". Keys and host ids are not quoted, so
// they must satisfy IsHeartbeatKey or the receiver will split or refuse them.
void Encode(const ReadHeartbeatRequest& in, Ref<Msg>& out) {
    std::ostringstream rest;
    rest << " " << (in.ioError ? 1 : 0);
    WriteValues(in.values, rest);
    rest << " " << in.powerOnLists.size();
    for (const PowerOnListWanted& wanted : in.powerOnLists)
        rest << " " << wanted.hostId << " " << wanted.instanceId << " " << wanted.modTime;
    EncodePathText(QEL_MS_READ_HB_MSG, in.path, rest.str(), out);
}

MsgCheck Decode(const Msg& msg, ReadHeartbeatRequest& out, bool* pathRead) {
    // Set to false up front and to true once the path has been read and has a valid length. After
    // a later failure the caller can still tell whether out.path is usable.
    if (pathRead) *pathRead = false;
    HbTextReader reader(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    if (!reader.Path(out.path))
        return Fail(false, Level::Warning, "ProcessReadHBMsg: Missing path");
    QEL_HB_CHECK(CheckHbPath("QEL_MS_READ_HB_MSG", out.path));
    if (pathRead) *pathRead = true;
    uint64_t flag = 0;
    // Flags are numbers restricted to 0 and 1; any other number is treated as a broken stream
    // rather than as true.
    if (!reader.Number(flag) || flag > 1) return HbTextReader::Invalid("ioError");
    out.ioError = flag == 1;
    QEL_HB_CHECK(ReadValues(reader, "Missing id for id-ts map", out.values));
    uint64_t count = 0;
    // The shortest entry is " h 1 2", three one-character words with their blanks, hence 6 bytes.
    QEL_HB_CHECK(reader.Count("powerOnListHostCount", 6, count));
    for (uint64_t i = 0; i < count; ++i) {
        PowerOnListWanted wanted;
        if (!reader.Token(wanted.hostId)) return HbTextReader::Invalid("hostId");
        QEL_HB_CHECK(
            CheckHbKey(wanted.hostId, "Missing id for power-ons to read - aborting operation"));
        if (!reader.Number(wanted.instanceId)) return HbTextReader::Invalid("instanceId");
        if (!reader.Number(wanted.modTime))
            return HbTextReader::Invalid("powerOnListFileModTime");
        out.powerOnLists.push_back(std::move(wanted));
    }
    return MsgCheck::Ok();
}

// The text does not say whether it was made with ok, so that has to travel beside it. A failed
// read yields the path alone, which still lets the receiver match the answer to a datastore.
std::string FormatReadHeartbeatText(bool ok, const ReadHeartbeatResult& in) {
    std::ostringstream text;
    Brix::WriteString(in.path, text);
    if (!ok) return text.str();
    WriteValues(in.changed, text);
    // Tells only whether lists follow, not how many. The reader goes on to the end of the text, so
    // nothing can be added after the records without changing this format.
    text << (in.powerOnLists.empty() ? " 0" : " 1");
    for (const PowerOnListRecord& record : in.powerOnLists) {
        text << " " << record.hostId << " " << record.instanceId << " "
             << (record.isolated ? 1 : 0) << " " << record.modTime << " " << record.version
             << " " << record.paths.size();
        for (const std::string& path : record.paths) {
            // The blank is written by hand because WriteString gets only the path itself.
            text << " ";
            Brix::WriteString(path, text);
        }
    }
    return text.str();
}

MsgCheck ParseReadHeartbeatText(const std::string& text, bool ok, ReadHeartbeatResult& out) {
    HbTextReader reader(text);
    if (!reader.Path(out.path))
        return Fail(false, Level::Warning, "ProcessReadHBReply: No datastore path");
    QEL_HB_CHECK(CheckHbPath("QEL_SM_READ_HB_REPLY", out.path));
    // ok has to be the value used when the text was formatted. Without it there is nothing after
    // the path to parse.
    if (!ok) return MsgCheck::Ok();
    QEL_HB_CHECK(ReadValues(reader, "Missing id in stream", out.changed));
    uint64_t any = 0;
    if (!reader.Number(any) || any > 1) return HbTextReader::Invalid("anyPwrOnLists");
    // Records are read until the text is used up. A flag of 1 with nothing behind it is accepted
    // and gives an empty list; with a flag of 0 any further text is ignored.
    while (any == 1 && !reader.AtEnd()) {
        PowerOnListRecord record;
        uint64_t isolated = 0;
        if (!reader.Token(record.hostId)) return HbTextReader::Invalid("hostId");
        QEL_HB_CHECK(CheckHbKey(record.hostId, "Missing id in stream"));
        if (!reader.Number(record.instanceId)) return HbTextReader::Invalid("instanceId");
        if (!reader.Number(isolated) || isolated > 1) return HbTextReader::Invalid("isolated");
        record.isolated = isolated == 1;
        if (!reader.Number(record.modTime)) return HbTextReader::Invalid("powerOnListModTime");
        if (!reader.Number(record.version)) return HbTextReader::Invalid("powerOnListVersion");
        uint64_t count = 0;
        // A path takes at least a blank and one more byte. The count belongs to this record alone,
        // and the next record starts right after its last path.
        QEL_HB_CHECK(reader.Count("powerOnListSize", 2, count));
        for (uint64_t i = 0; i < count; ++i) {
            std::string path;
            if (!reader.String(path))
                return Fail(false, Level::Verbose, "Missing cfgPath in stream");
            record.paths.push_back(std::move(path));
        }
        // Stored only when the record is complete, so a failure inside a record leaves the earlier
        // ones and never half of one.
        out.powerOnLists.push_back(std::move(record));
    }
    return MsgCheck::Ok();
}

// Types 21 and 22.

namespace {

// Like HbTextReader::Number, but a minus sign is allowed. It serves error codes and optional
// values, where negative numbers are legitimate.
bool SignedNumber(HbTextReader& reader, int64_t& out) {
    std::string token;
    if (!reader.Token(token)) return false;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    return error == std::errc() && end == token.data() + token.size();
}

// Only -1 stands for absent in the text form, unlike the binary PutOptional, which drops every
// negative number. Thus -1 becomes " 0" and 512 becomes " 1 512".
void WriteOptional(std::ostringstream& text, int64_t value) {
    if (value == -1)
        text << " 0";
    else
        text << " 1 " << value;
}

MsgCheck ReadOptional(HbTextReader& reader, const char* name, int64_t& out) {
    uint64_t set = 0;
    if (!reader.Number(set) || set > 1) return HbTextReader::Invalid(name);
    // Set before the value is read, so an absent option overwrites whatever the field held before.
    out = -1;
    if (set && !SignedNumber(reader, out)) return HbTextReader::Invalid(name);
    return MsgCheck::Ok();
}

void WriteText(std::ostringstream& text, const std::string& value) {
    text << " ";
    Brix::WriteString(value, text);
}

MsgCheck ReadText(HbTextReader& reader, size_t room, const char* missing, std::string& out) {
    // The length is tested after the read, and text that is too long gets the same message as text
    // that is missing. Empty text passes; a caller that needs content tests for it.
    if (!reader.String(out) || out.size() > room)
        return Fail(false, Level::Warning, "%1", missing);
    return MsgCheck::Ok();
}

}  // namespace

void Encode(const ProtectionChangeRequest& in, bool stmStartTimes, bool pmemFailover,
            Ref<Msg>& out) {
    std::ostringstream text;
    // The leading blank separates this part from the path that EncodePathText puts in front.
    text << " " << (in.ioError ? 1 : 0) << " " << in.numSlots << " " << in.changes.size();
    for (const ProtectionChangeEntry& change : in.changes) {
        WriteText(text, change.cfgPath);
        text << " " << change.slot << " " << (change.protect ? 1 : 0) << " " << change.version;
        // A change that ends protection stops after its version. The reader makes the same
        // decision from the protect flag, so both sides have to branch at the same point.
        if (!change.protect) continue;
        const ProtectedRecord& a = change.attributes;
        WriteOptional(text, a.memReservation);
        WriteOptional(text, a.cpuReservation);
        WriteOptional(text, a.staticMemOverhead);
        WriteText(text, a.vmFdId);
        // This flag travels with each protected change, so a receiver can find the two optional
        // fields whatever its own setting is.
        text << " " << (stmStartTimes ? 1 : 0);
        if (stmStartTimes) {
            WriteText(text, a.stmVMFailoverPreferredHostId);
            WriteOptional(text, a.stmStartTimeUSecs);
        }
        WriteOptional(text, a.agentVmType);
        // No flag announces this field, so both sides need the same pmemFailover value. If only
        // the sender had it on, the receiver would take the extra number for the start of the next
        // change.
        if (pmemFailover) WriteOptional(text, a.pmemFailoverEnabled);
    }
    EncodePathText(QEL_MS_PROTECTION_CHANGE_MSG, in.path, text.str(), out);
}

MsgCheck Decode(const Msg& msg, bool stmStartTimes, bool pmemFailover,
                ProtectionChangeRequest& out) {
    HbTextReader reader(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    if (!reader.Path(out.path)) return Fail(false, Level::Error, "Missing path");
    QEL_HB_CHECK(CheckHbPath("QEL_MS_PROTECTION_CHANGE_MSG", out.path));
    uint64_t flag = 0, numSlots = 0, count = 0;
    if (!reader.Number(flag) || flag > 1) return HbTextReader::Invalid("ioError");
    out.ioError = flag == 1;
    // The slot count is bounded before it is narrowed to 32 bits. The second log argument is a
    // question mark because the number of changes has not been read yet.
    if (!reader.Number(numSlots) || numSlots > kMaxProtectedSlots)
        return Fail(false, Level::Error, "Invalid value for numRecords (%1) or count (%2)",
                    numSlots, "?");
    out.numSlots = static_cast<uint32_t>(numSlots);
    // The shortest change: "0 0 0 0" after a blank.
    QEL_HB_CHECK(reader.Count("count", 8, count));
    for (uint64_t i = 0; i < count; ++i) {
        ProtectionChangeEntry change;
        QEL_HB_CHECK(ReadText(reader, kPathFieldLength, "Missing cfgPath - dropping request",
                              change.cfgPath));
        // ReadText accepts empty text, but a change without a configuration path names no virtual
        // machine.
        if (change.cfgPath.empty())
            return Fail(false, Level::Warning, "Missing cfgPath - dropping request");
        uint64_t slot = 0, protect = 0;
        // Slots count from 0, so with 4 slots the last valid index is 3, and with 0 slots no
        // change can be accepted.
        if (!reader.Number(slot) || slot >= numSlots)
            return Fail(false, Level::Warning, "Bad index - dropping request");
        change.slot = static_cast<uint32_t>(slot);
        if (!reader.Number(protect) || protect > 1) return HbTextReader::Invalid("vmProtected");
        change.protect = protect == 1;
        if (!reader.Number(change.version)) return HbTextReader::Invalid("version");
        if (change.protect) {
            ProtectedRecord& a = change.attributes;
            QEL_HB_CHECK(ReadOptional(reader, "memReservation", a.memReservation));
            QEL_HB_CHECK(ReadOptional(reader, "cpuReservation", a.cpuReservation));
            QEL_HB_CHECK(ReadOptional(reader, "staticMemOverhead", a.staticMemOverhead));
            QEL_HB_CHECK(ReadText(reader, kIdFieldLength, "Missing vmFdId", a.vmFdId));
            uint64_t fast = 0;
            if (!reader.Number(fast) || fast > 1) return HbTextReader::Invalid("FastUpgrade");
            // Both fields are read even when stmStartTimes is off and then dropped. Skipping the
            // reads would leave the stream at the wrong token for agentVmType.
            if (fast) {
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
                // Tested as a 64-bit number before the cast, so only -1, 0 and 1 ever reach the
                // 32-bit field.
                if (pmem != -1 && pmem != 0 && pmem != 1)
                    return HbTextReader::Invalid("pmemFailoverEnabled");
                a.pmemFailoverEnabled = static_cast<int32_t>(pmem);
            }
        }
        out.changes.push_back(std::move(change));
    }
    return MsgCheck::Ok();
}

void Encode(const ProtectionChangeReply& in, Ref<Msg>& out) {
    std::ostringstream text;
    // Success is the single word 1. Otherwise the error and the number of good changes follow, for
    // example " 0 -5 3".
    if (in.allGood)
        text << " 1";
    else
        text << " 0 " << in.error << " " << in.goodCount;
    EncodePathText(QEL_SM_PROTECTION_CHANGE_REPLY, in.path, text.str(), out);
}

MsgCheck Decode(const Msg& msg, ProtectionChangeReply& out) {
    HbTextReader reader(std::string(msg.GetPayload(), msg.GetPayloadLength()));
    if (!reader.Path(out.path))
        return Fail(false, Level::Warning, "ProcessChangeProtectReply: No datastore path");
    QEL_HB_CHECK(CheckHbPath("QEL_SM_PROTECTION_CHANGE_REPLY", out.path));
    uint64_t flag = 0;
    if (!reader.Number(flag) || flag > 1) return HbTextReader::Invalid("allGood");
    out.allGood = flag == 1;
    // On success the message ends here, and error and goodCount keep the values the caller's
    // object already had.
    if (out.allGood) return MsgCheck::Ok();
    int64_t error = 0;
    // Read as 64 bits and then compared with the 32-bit range, so a code that does not fit is
    // refused and not cut to another one.
    if (!SignedNumber(reader, error) || error < INT32_MIN || error > INT32_MAX)
        return HbTextReader::Invalid("error");
    out.error = static_cast<int32_t>(error);
    if (!SignedNumber(reader, out.goodCount)) return HbTextReader::Invalid("goodCount");
    return MsgCheck::Ok();
}

#undef QEL_HB_CHECK

// Types 26 and 27.

void Encode(const VerifyMaster& in, Ref<Msg>& out) {
    // The size counts a head of 16 although the host id starts at 12. A 10-byte id thus gives a
    // payload of 26 with the id in bytes 12 to 21 and 4 unused bytes at the end. The receiver
    // checks for this same size, so the two sides can only change together.
    NewMsg(16 + static_cast<uint64_t>(in.hostId.size()), QEL_VERIFY_MASTER_MSG, out);
    Fields f(out->GetPayload());
    f.Put<uint64_t>(0, in.electionId);
    f.Put<uint32_t>(8, static_cast<uint32_t>(in.hostId.size()));
    f.PutBytes(12, in.hostId);
}

MsgCheck Decode(const Msg& msg, VerifyMaster& out) {
    const uint32_t payload = msg.GetPayloadLength();
    if (payload < 16)
        return Fail(true, Level::Error,
                    "Message size mismatch (%1 != %2) for QELVerifyMasterMsg - dropping message",
                    payload, 16);
    ConstFields f(msg);
    const uint32_t length = f.Get<uint32_t>(8);
    // Uses the 16 of the encoder and not the 12 where the text starts; the copy below therefore
    // ends 4 bytes before the end of the payload.
    if (static_cast<uint64_t>(payload) != static_cast<uint64_t>(length) + 16)
        return Fail(true, Level::Error,
                    "Message size mismatch for (%1 != %2) for QELVerifyMasterMsg hostid - "
                    "dropping message",
                    payload, static_cast<uint64_t>(length) + 16);
    out.electionId = f.Get<uint64_t>(0);
    out.hostId = f.GetBytes(12, length);
    return MsgCheck::Ok();
}

void Encode(const VerifyMasterReply& in, Ref<Msg>& out) {
    NewMsg(16, QEL_VERIFY_MASTER_REPLY, out);
    Fields f(out->GetPayload());
    f.Put<uint8_t>(0, in.valid ? 1 : 0);
    f.Put<uint64_t>(8, in.electionId);
}

MsgCheck Decode(const Msg& msg, VerifyMasterReply& out) {
    // The test is on the length of the whole message, while the failure line gives the payload
    // length against its expected 16.
    if (msg.GetLength() != 24)
        return Fail(true, Level::Error, "Message size mismatch (%1 != %2) for QELVerifyMasterReply",
                    msg.GetPayloadLength(), 16);
    ConstFields f(msg);
    out.valid = f.Get<uint8_t>(0) != 0;
    out.electionId = f.Get<uint64_t>(8);
    return MsgCheck::Ok();
}

// Types 30 and 31.

namespace {
// Proposal and reply share this head of 16 bytes: text length at 0, three flag bytes from 4,
// version at 8. The length is a separate argument because a reply has no text whatever the struct
// holds.
void PutProposalHead(Fields& f, const KvStoreProposal& in, uint32_t textLength) {
    f.Put<uint32_t>(0, textLength);
    f.Put<uint8_t>(4, in.isDelete ? 1 : 0);
    f.Put<uint8_t>(5, in.isUpdate ? 1 : 0);
    f.Put<uint8_t>(6, in.ack ? 1 : 0);
    f.Put<uint64_t>(8, in.version);
}

// Leaves out the text length, which the callers handle themselves because it means something only
// in a proposal.
void GetProposalHead(const ConstFields& f, KvStoreProposal& out) {
    out.isDelete = f.Get<uint8_t>(4) != 0;
    out.isUpdate = f.Get<uint8_t>(5) != 0;
    out.ack = f.Get<uint8_t>(6) != 0;
    out.version = f.Get<uint64_t>(8);
}
}  // namespace

void Encode(const KvStoreProposal& in, Ref<Msg>& out) {
    NewMsg(16 + static_cast<uint64_t>(in.text.size()), QEL_MS_KVSTORE_PROPOSAL, out);
    Fields f(out->GetPayload());
    KvStoreProposal proposal = in;
    // An acknowledgement belongs to the reply, so a proposal goes out with the flag off even if
    // the caller's struct has it set. The change is made on a copy, since the input is const.
    proposal.ack = false;
    PutProposalHead(f, proposal, static_cast<uint32_t>(in.text.size()));
    f.PutBytes(16, in.text);
}

MsgCheck Decode(const Msg& msg, KvStoreProposal& out) {
    const uint32_t payload = msg.GetPayloadLength();
    if (payload < 16)
        return Fail(false, Level::Error,
                    "Bad length (%1 < %2) for QEL_MS_KVSTORE_PROPOSAL message", payload, 16);
    ConstFields f(msg);
    const uint32_t length = f.Get<uint32_t>(0);
    // The text must fill the payload behind the head, which is what allows GetBytes to copy it
    // without a further test.
    if (static_cast<uint64_t>(payload) != static_cast<uint64_t>(length) + 16)
        return Fail(false, Level::Error, "Key value store proposal has wrong length: %1 != %2",
                    payload, static_cast<uint64_t>(length) + 16);
    GetProposalHead(f, out);
    out.text = f.GetBytes(16, length);
    return MsgCheck::Ok();
}

void EncodeReply(const KvStoreProposal& in, Ref<Msg>& out) {
    NewMsg(16, QEL_SM_KVSTORE_PROPOSAL_REPLY, out);
    Fields f(out->GetPayload());
    // Here ack is sent as the caller set it. The version and the two kind flags go back with it,
    // so the master can match the answer to its proposal.
    PutProposalHead(f, in, 0);
}

MsgCheck DecodeReply(const Msg& msg, KvStoreProposal& out) {
    const uint32_t payload = msg.GetPayloadLength();
    if (payload != 16)
        return Fail(false, Level::Error, "Bad length (%1 != %2) for QEL_SM_KVSTORE_PROPOSAL_REPLY",
                    payload, 16);
    GetProposalHead(ConstFields(msg), out);
    // A reply carries no text, so whatever a reused object held from a proposal is removed.
    out.text.clear();
    return MsgCheck::Ok();
}

}  // namespace Brix::Cluster
