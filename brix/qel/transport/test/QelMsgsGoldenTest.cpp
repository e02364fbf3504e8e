// The bytes of every message layout, pinned: each type encoded from set
// values must give exactly these payloads, read back to the same message,
// and refuse a payload one byte short or long (or cut inside its fixed
// part) with the check the receiver logs.

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Cluster;
using MsgLib::Msg;
using QelTransportTest::Raw;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

// A little-endian integer of the given width, written byte by byte so the
// expectation does not lean on the host's order.
std::string Le(uint64_t value, int width) {
    // Keeps just the low width bytes and drops higher ones without complaint, so the caller picks
    // a width that holds the value. Width must not exceed 8, because a shift by 64 or more is
    // undefined.
    std::string out;
    // Lowest byte first: Le(18, 4) gives 12 00 00 00 in hex, and Le(0x1000000001, 8) gives 01 00
    // 00 00 10 00 00 00.
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A payload of zeros with the listed bytes at their offsets.
std::string Payload(size_t size,
                    std::initializer_list<std::pair<size_t, std::string>> at) {
    // Starting from zeros means that gaps between fields and the unused tail of a fixed text field
    // are pinned as zero too, not ignored.
    std::string out(size, '\0');
    for (const auto& [offset, bytes] : at) {
        // A list entry that runs past the end would make replace() grow the string and change the
        // expected size. This check reports the mistake in the test data, but does not stop the
        // test.
        EXPECT_LE(offset + bytes.size(), size);
        // Replaces as many bytes as it writes, so later offsets stay valid. Entries are applied in
        // list order, and where two overlap the later one wins.
        out.replace(offset, bytes.size(), bytes);
    }
    return out;
}

// The length is passed explicitly because payloads hold zero bytes, and a string built from the
// pointer alone would end at the first one.
std::string PayloadOf(const Msg& msg) {
    return std::string(msg.GetPayload(), msg.GetPayloadLength());
}

// Exactly length characters, with no terminator counted. At 512 it fills the path field of the
// datastore lock message from offset 4 right up to the length stored at 516.
std::string Path(size_t length, char fill) {
    return std::string(length, fill);
}

// Every field set here should show up in at least one layout. The binary record of the acquire
// reply and the text of the protection change both start from these values, so changing one means
// updating both expectations.
ProtectedRecord FullRecord() {
    ProtectedRecord r;
    // Each byte differs, so a swapped or shifted byte shows in the binary form. The text form
    // prints the same number in decimal as 72623859790382856.
    r.memReservation = 0x0102030405060708;
    r.cpuReservation = 2000;
    r.staticMemOverhead = 0;  // present and zero differs from absent
    r.stmStartTimeUSecs = 1700000000000000;
    r.stmVMFailoverPreferredHostId = "host-9";
    r.cfgPath = "/tarvo/volumes/ds1/vm/vm.tqx";
    r.vmFdId = "fd-1";
    r.agentVmType = 3;
    r.pmemFailoverEnabled = 1;
    return r;
}

// Record 0 of FullRecord with the switches on; absent start time, preferred
// host and pmem flag with them off.
std::string FullRecordBytes(bool switches) {
    const ProtectedRecord r = FullRecord();
    // Each optional number is a one-byte presence flag with its value 8 bytes further on: flag at
    // 0 and value at 8, flag at 16 and value at 24. The static overhead has its flag set at 32 and
    // a zero value at 40, which keeps it apart from an absent one. Texts are a 4-byte length
    // followed directly by the bytes, such as 28 at offset 196 and the path from 200.
    std::string bytes = Payload(856, {
                                         {0, Le(1, 1)},
                                         {8, Le(0x0102030405060708, 8)},
                                         {16, Le(1, 1)},
                                         {24, Le(2000, 8)},
                                         {32, Le(1, 1)},
                                         {40, Le(0, 8)},
                                         {196, Le(r.cfgPath.size(), 4)},
                                         {200, r.cfgPath},
                                         {712, Le(4, 4)},
                                         {716, "fd-1"},
                                         {844, Le(1, 1)},
                                         {848, Le(3, 4)},
                                     });
    // The switched fields have fixed places that stay zero when the switches are off. The record
    // is therefore 856 bytes either way, and nothing after these fields moves.
    if (switches) {
        bytes.replace(48, 1, Le(1, 1));
        bytes.replace(56, 8, Le(1700000000000000, 8));
        bytes.replace(64, 4, Le(6, 4));
        bytes.replace(68, 6, "host-9");
        // The last two bytes used are the flag's presence and its value, side by side at 852 and
        // 853. Both are 1 here because FullRecord sets the flag to 1.
        bytes.replace(852, 2, Le(1, 1) + Le(1, 1));
    }
    return bytes;
}

// One pinned message. The first test runs encode, compares with payload, then runs roundTrip; the
// refusal test feeds damaged copies of payload to roundTrip.
struct Golden {
    // Also the key by which the refusal table finds its case, so a name used in that table must be
    // unique and must change in both places.
    const char* what;
    uint32_t type;
    // Runs after GoldenCases has returned, so it must own copies of the values it encodes and not
    // refer to that function's locals.
    std::function<void(Ref<Msg>&)> encode;
    std::string payload;
    // Decodes the message and, when it reads, encodes what was read again.
    std::function<MsgCheck(const Msg&, Ref<Msg>&)> roundTrip;
};

// Serves the types whose Decode and Encode need nothing beyond the message and the value. Types
// that also need a type number, a trailing size or the switches have their own lambdas in the
// table.
template <class T>
std::function<MsgCheck(const Msg&, Ref<Msg>&)> Back() {
    return [](const Msg& msg, Ref<Msg>& again) {
        T value;
        MsgCheck check = Decode(msg, value);
        // On a refused message, again stays empty and just the check goes back, which is what the
        // refusal test reads.
        if (check.ok) Encode(value, again);
        return check;
    };
}

std::vector<Golden> GoldenCases() {
    SlaveHello hello{0x1122334455667788, true, {}, "host-5"};
    for (uint8_t i = 0; i < 16; ++i) hello.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    // The same sixteen bytes, A0 to AF, built a second time as a string, so that the expected
    // payload does not read them out of the message struct.
    std::string uuid;
    for (uint8_t i = 0; i < 16; ++i) uuid += static_cast<char>(0xA0 + i);
    SlaveHello helloNoUuid{7, false, {9, 9, 9}, "h"};

    const FetchPersistentData fetch{3, 0x0A0B0C0D0E0F1011};
    // The text has a zero byte in the middle and needs the explicit length 3, which proves that it
    // travels by count and not up to a terminator. On the wire that count sits at 24, before the
    // 99 at 28, unlike the order of the fields here.
    const FetchPersistentDataReply reply{2, 10, 11, 99, std::string("z\0z", 3)};
    const Ping ping{0x123456789A, 5, 2};
    const EventText event{0xFFFFFFFFFFFFFFFF, "evt"};
    const DatastoreLockMsg released{42, "/tarvo/volumes/ds1"};
    // The longest path that fits the 512-byte field. It leaves no room for a terminator, so a
    // reader has to rely on the length at 516.
    const DatastoreLockMsg lost{0xFFFFFFFF, Path(512, 'p')};
    const AcquireDatastore acquire{7, 2, true, "/tarvo/volumes/ds2"};
    AcquireDatastoreReply acquireReply;
    acquireReply.status = 3;
    // A negative value pins the two's complement form: -5 becomes 0xFFFFFFFB in the 4 bytes at
    // offset 4.
    acquireReply.error = -5;
    acquireReply.version = 0x1000000001;
    acquireReply.path = "/tarvo/volumes/ds1";
    // A full record beside a default one, whose 856 bytes are expected to be all zero. Two records
    // also prove the spacing: the first starts at 536 and the second at 536 + 856 = 1392.
    acquireReply.records = {FullRecord(), ProtectedRecord()};
    const ReadHeartbeatReply hbReply{1, 0x80000000, "4 /ds1 0 0"};
    const VerifyMaster verify{0xCAFE, "host-12"};
    const VerifyMasterReply verifyReply{true, 0xBEEF};
    const KvStoreProposal proposal{true, false, true, 12, "kv text"};
    const KvStoreProposal proposalReply{false, true, true, 0x7FFFFFFFFFFFFFFF, "dropped"};

    ProtectionChangeRequest protect;
    protect.path = "/tarvo/volumes/ds1";
    protect.ioError = true;
    protect.numSlots = 8;
    ProtectionChangeEntry on{"/ds1/a.tqx", 2, true, 5, FullRecord()};
    // A negative reservation goes out as not set. The text has a lone 0 between the memory pair
    // and the overhead pair \"1 0\", where a set value would have been 1 followed by the number.
    on.attributes.cpuReservation = -1;
    // An entry whose flag is false sends no record, so its text stops after \"7 0 6\", while the
    // entry before it carries its attributes behind the 5.
    ProtectionChangeEntry off{"/ds1/b.tqx", 7, false, 6, {}};
    protect.changes = {on, off};
    // With the flag true the text ends at \"4 /ds1 1\". The two numbers follow only when it is
    // false, as in \"4 /ds1 0 -2 3\" for the next value.
    const ProtectionChangeReply allGood{"/ds1", true, 0, 0};
    const ProtectionChangeReply partly{"/ds1", false, -2, 3};

    ReadHeartbeatRequest hbRequest;
    hbRequest.path = "/tarvo/volumes/ds1";
    hbRequest.ioError = false;
    // Host names go out without a length and end at the next space, so the colons of the second
    // one pass through unchanged. The path in front of them does carry its length, 18.
    hbRequest.values = {{"host-1", 17}, {"00:11:22:33:44:55", 0}};
    hbRequest.powerOnLists = {{"host-2", 9, 100}};

    // The payloads are written out by hand and not taken from an encoder, so a layout change fails
    // here until the bytes are edited on purpose. Where a text ends the message, the size is the
    // fixed part plus the text: 32 + 6 = 38 for the first case, 16 + 3 = 19 for the event. The
    // lambdas capture by value because they outlive this function.
    std::vector<Golden> cases = {
        {"slave hello", QEL_SM_SLAVE_MSG, [=](Ref<Msg>& m) { Encode(hello, m); },
         Payload(38, {{0, Le(0x1122334455667788, 8)},
                      {8, Le(1, 1)},
                      {9, uuid},
                      {28, Le(6, 4)},
                      {32, "host-5"}}),
         Back<SlaveHello>()},
        // Without the flag the UUID is not sent, whatever the field held.
        {"slave hello without uuid", QEL_SM_SLAVE_MSG,
         [=](Ref<Msg>& m) { Encode(helloNoUuid, m); },
         Payload(33, {{0, Le(7, 8)}, {28, Le(1, 4)}, {32, "h"}}), Back<SlaveHello>()},
        {"confirm", QEL_MS_SLAVE_CONFIRM_MSG,
         [](Ref<Msg>& m) { EncodeEmpty(QEL_MS_SLAVE_CONFIRM_MSG, m); }, "", nullptr},
        {"slave heartbeat", QEL_SM_HEARTBEAT_MSG,
         [](Ref<Msg>& m) { EncodeEmpty(QEL_SM_HEARTBEAT_MSG, m); }, "", nullptr},
        {"master heartbeat", QEL_MS_HEARTBEAT_MSG,
         [](Ref<Msg>& m) { EncodeEmpty(QEL_MS_HEARTBEAT_MSG, m); }, "", nullptr},
        {"timestamp", QEL_TIMESTAMP_MSG,
         [](Ref<Msg>& m) { Encode(Timestamp{0x0102030405060708}, m); },
         Le(0x0102030405060708, 8), Back<Timestamp>()},
        {"fetch", QEL_FETCH_PERSISTENT_DATA_MSG, [=](Ref<Msg>& m) { Encode(fetch, m); },
         Payload(16, {{0, Le(3, 4)}, {8, Le(0x0A0B0C0D0E0F1011, 8)}}),
         Back<FetchPersistentData>()},
        {"fetch reply", QEL_FETCH_PERSISTENT_DATA_REPLY,
         [=](Ref<Msg>& m) { Encode(reply, m); },
         Payload(35, {{0, Le(2, 4)},
                      {8, Le(10, 8)},
                      {16, Le(11, 8)},
                      {24, Le(3, 4)},
                      {28, Le(99, 4)},
                      {32, std::string("z\0z", 3)}}),
         Back<FetchPersistentDataReply>()},
        {"ping", QEL_PING_MSG, [=](Ref<Msg>& m) { Encode(ping, 5, m); },
         Payload(21, {{0, Le(0x123456789A, 8)}, {8, Le(5, 4)}, {12, Le(2, 4)}}),
         [](const Msg& msg, Ref<Msg>& again) {
             Ping back;
             MsgCheck check = Decode(msg, back);
             // The number of trailing bytes is not a field of Ping, so it is recovered from the
             // size: 21 - 16 = 5. The subtraction is reached only after a successful decode; a
             // 15-byte payload is refused first and cannot wrap it around.
             if (check.ok) Encode(back, msg.GetPayloadLength() - 16, again);
             return check;
         }},
        {"ping reply", QEL_PING_REPLY_MSG, [=](Ref<Msg>& m) { EncodeReply(ping, m); },
         Payload(16, {{0, Le(0x123456789A, 8)}, {8, Le(5, 4)}, {12, Le(2, 4)}}),
         [](const Msg& msg, Ref<Msg>& again) {
             Ping back;
             // The reply shares the Ping struct but has its own pair of functions, since it ends
             // after the 16 fixed bytes and takes no trailing size.
             MsgCheck check = DecodeReply(msg, back);
             if (check.ok) EncodeReply(back, again);
             return check;
         }},
        {"event", QEL_EVENT_MSG, [=](Ref<Msg>& m) { Encode(event, m); },
         Payload(19, {{0, Le(3, 4)}, {8, Le(0xFFFFFFFFFFFFFFFF, 8)}, {16, "evt"}}),
         Back<EventText>()},
        {"datastore released", QEL_DATASTORE_RELEASED_MSG,
         [=](Ref<Msg>& m) { Encode(QEL_DATASTORE_RELEASED_MSG, released, m); },
         Payload(520, {{0, Le(42, 4)}, {4, released.path}, {516, Le(18, 4)}}),
         [](const Msg& msg, Ref<Msg>& again) {
             DatastoreLockMsg back;
             MsgCheck check = Decode(msg, back);
             // One struct serves both the released and the lost lock message and does not hold
             // which it was, so the type is taken from the message that was read.
             if (check.ok) Encode(msg.GetType(), back, again);
             return check;
         }},
        {"lost lock, full path", QEL_SM_LOST_LOCK_MSG,
         [=](Ref<Msg>& m) { Encode(QEL_SM_LOST_LOCK_MSG, lost, m); },
         Payload(520, {{0, Le(0xFFFFFFFF, 4)}, {4, Path(512, 'p')}, {516, Le(512, 4)}}),
         [](const Msg& msg, Ref<Msg>& again) {
             DatastoreLockMsg back;
             MsgCheck check = Decode(msg, back);
             if (check.ok) Encode(msg.GetType(), back, again);
             return check;
         }},
        {"acquire", QEL_SM_ACQUIRE_DATASTORE_MSG,
         [=](Ref<Msg>& m) { Encode(acquire, m); },
         Payload(524, {{0, Le(7, 4)},
                       {4, Le(2, 1)},
                       {5, Le(1, 1)},
                       {6, acquire.path},
                       {520, Le(18, 4)}}),
         Back<AcquireDatastore>()},
        {"heartbeat read reply", QEL_SM_READ_HB_REPLY,
         [=](Ref<Msg>& m) { Encode(hbReply, m); },
         Payload(
             22,
             {{0, Le(1, 4)}, {4, Le(0x80000000, 4)}, {8, Le(10, 4)}, {12, "4 /ds1 0 0"}}),
         Back<ReadHeartbeatReply>()},
        {"verify master", QEL_VERIFY_MASTER_MSG, [=](Ref<Msg>& m) { Encode(verify, m); },
         Payload(23, {{0, Le(0xCAFE, 8)}, {8, Le(7, 4)}, {12, "host-12"}}),
         Back<VerifyMaster>()},
        {"verify master reply", QEL_VERIFY_MASTER_REPLY,
         [=](Ref<Msg>& m) { Encode(verifyReply, m); },
         Payload(16, {{0, Le(1, 1)}, {8, Le(0xBEEF, 8)}}), Back<VerifyMasterReply>()},
        // A proposal never carries the ack, whatever the record says.
        {"kv store proposal", QEL_MS_KVSTORE_PROPOSAL,
         [=](Ref<Msg>& m) { Encode(proposal, m); },
         Payload(23, {{0, Le(7, 4)}, {4, Le(1, 1)}, {8, Le(12, 8)}, {16, "kv text"}}),
         Back<KvStoreProposal>()},
        // The reply carries no text.
        {"kv store proposal reply", QEL_SM_KVSTORE_PROPOSAL_REPLY,
         [=](Ref<Msg>& m) { EncodeReply(proposalReply, m); },
         Payload(16, {{5, Le(1, 1)}, {6, Le(1, 1)}, {8, Le(0x7FFFFFFFFFFFFFFF, 8)}}),
         [](const Msg& msg, Ref<Msg>& again) {
             KvStoreProposal back;
             // Uses the reply's own pair. Encode would write the proposal layout, with a text
             // length at offset 0 and without the ack.
             MsgCheck check = DecodeReply(msg, back);
             if (check.ok) EncodeReply(back, again);
             return check;
         }},
        {"protection change", QEL_MS_PROTECTION_CHANGE_MSG,
         [=](Ref<Msg>& m) { Encode(protect, true, true, m); },
         "18 /tarvo/volumes/ds1 1 8 2 10 /ds1/a.tqx 2 1 5 1 72623859790382856 0 1 0 4 "
         "fd-1 1 "
         "6 host-9 1 1700000000000000 1 3 1 1 10 /ds1/b.tqx 7 0 6",
         [](const Msg& msg, Ref<Msg>& again) {
             ProtectionChangeRequest back;
             // The switches are arguments on both sides, so reading must use the same settings as
             // writing. The next case repeats this with both off, where the host and start time
             // are gone from the text.
             MsgCheck check = Decode(msg, true, true, back);
             if (check.ok) Encode(back, true, true, again);
             return check;
         }},
        {"protection change, switches off", QEL_MS_PROTECTION_CHANGE_MSG,
         [=](Ref<Msg>& m) { Encode(protect, false, false, m); },
         "18 /tarvo/volumes/ds1 1 8 2 10 /ds1/a.tqx 2 1 5 1 72623859790382856 0 1 0 4 "
         "fd-1 0 "
         "1 3 10 /ds1/b.tqx 7 0 6",
         [](const Msg& msg, Ref<Msg>& again) {
             ProtectionChangeRequest back;
             MsgCheck check = Decode(msg, false, false, back);
             if (check.ok) Encode(back, false, false, again);
             return check;
         }},
        {"protection change reply, all applied", QEL_SM_PROTECTION_CHANGE_REPLY,
         [=](Ref<Msg>& m) { Encode(allGood, m); }, "4 /ds1 1",
         Back<ProtectionChangeReply>()},
        {"protection change reply, some applied", QEL_SM_PROTECTION_CHANGE_REPLY,
         [=](Ref<Msg>& m) { Encode(partly, m); }, "4 /ds1 0 -2 3",
         Back<ProtectionChangeReply>()},
        {"heartbeat read", QEL_MS_READ_HB_MSG, [=](Ref<Msg>& m) { Encode(hbRequest, m); },
         "18 /tarvo/volumes/ds1 0 2 host-1 17 00:11:22:33:44:55 0 1 host-2 9 100",
         Back<ReadHeartbeatRequest>()},
    };
    // The same reply with the switches on and off. Both come to 536 + 2 * 856 = 2248 bytes; only
    // the content of the first record differs. The lambdas copy the loop variable, so each case
    // keeps its own setting.
    for (bool switches : {true, false}) {
        cases.push_back(
            {switches ? "acquire reply" : "acquire reply, switches off",
             QEL_SM_ACQUIRE_DATASTORE_REPLY,
             [=](Ref<Msg>& m) { Encode(acquireReply, switches, switches, m); },
             Payload(536, {{0, Le(3, 4)},
                           {4, Le(0xFFFFFFFB, 4)},
                           {8, Le(0x1000000001, 8)},
                           {16, acquireReply.path},
                           {528, Le(18, 4)},
                           {532, Le(2, 4)}}) +
                 FullRecordBytes(switches) + Payload(856, {}),
             [=](const Msg& msg, Ref<Msg>& again) {
                 AcquireDatastoreReply back;
                 MsgCheck check = Decode(msg, switches, switches, back);
                 if (check.ok) Encode(back, switches, switches, again);
                 return check;
             }});
    }
    // These types share one layout, a 4-byte length and then the text, so they also share a name.
    // The type number in the trace tells them apart when one fails.
    for (uint32_t type : {7u, 8u, 9u, 10u, 11u, 12u, 13u, 28u, 29u}) {
        cases.push_back(
            {"counted text", type,
             [=](Ref<Msg>& m) { EncodeCountedText(type, "a b", m); }, Le(3, 4) + "a b",
             [](const Msg& msg, Ref<Msg>& again) {
                 std::string text;
                 uint64_t expected = 0;
                 // This decoder returns a status and not a MsgCheck, so the result is translated
                 // to fit roundTrip. Returning here keeps a text that was not read from being
                 // encoded again.
                 if (DecodeCountedText(msg, text, expected) != CountedTextStatus::Ok)
                     return MsgCheck::Fail(false, 0, "counted text");
                 EncodeCountedText(msg.GetType(), text, again);
                 return MsgCheck::Ok();
             }});
    }
    return cases;
}

TEST(QelMsgsGolden, EveryTypeEncodesToPinnedBytesAndReadsBack) {
    KvxTest::ConfigPath();
    for (const Golden& c : GoldenCases()) {
        // Added to each failure inside the loop, since the same assertions run for all the cases.
        SCOPED_TRACE(c.what + std::string(" type ") + std::to_string(c.type));
        Ref<Msg> msg;
        c.encode(msg);
        // Stops the test here because the next lines dereference msg.
        ASSERT_TRUE(msg);
        EXPECT_EQ(c.type, msg->GetType());
        // The message length counts 8 bytes beyond the payload, so an empty heartbeat has length 8
        // and the first slave hello 38 + 8 = 46.
        EXPECT_EQ(c.payload.size() + 8, msg->GetLength());
        EXPECT_EQ(QelTransportTest::Hex(c.payload),
                  QelTransportTest::Hex(PayloadOf(*msg)));
        // Cases with no payload have nothing to decode and carry a null roundTrip; calling it
        // would throw.
        if (!c.roundTrip) continue;
        Ref<Msg> again;
        const MsgCheck check = c.roundTrip(*msg, again);
        ASSERT_TRUE(check.ok) << check.text;
        ASSERT_TRUE(again);
        EXPECT_EQ(c.type, again->GetType());
        // The decoded fields are not compared one by one. A field read wrongly shows up as
        // different bytes when it is encoded again, and what never reaches the wire stays out of
        // the comparison.
        EXPECT_EQ(QelTransportTest::Hex(c.payload),
                  QelTransportTest::Hex(PayloadOf(*again)));
    }
}

// The reply text of a heartbeat read, with and without power-on lists, and
// with the request failed (only the path goes back).
TEST(QelMsgsGolden, TheHeartbeatReadReplyTextIsPinned) {
    KvxTest::ConfigPath();
    ReadHeartbeatResult result;
    result.path = "/ds1";
    result.changed = {{"host-1", 5}};
    // The second path contains a space, which works because each path follows its length: \"12
    // /ds1/b c.tqx\". The 2 before the paths is how many there are.
    result.powerOnLists = {{"host-2", 9, true, 100, 4, {"/ds1/a.tqx", "/ds1/b c.tqx"}}};
    const struct {
        bool ok;
        ReadHeartbeatResult in;
        std::string text;
    } cases[] = {
        {true, result,
         "4 /ds1 1 host-1 5 1 host-2 9 1 100 4 2 10 /ds1/a.tqx 12 /ds1/b c.tqx"},
        {true, ReadHeartbeatResult{"/ds1", {}, {}}, "4 /ds1 0 0"},
        {false, result, "4 /ds1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, FormatReadHeartbeatText(c.ok, c.in));
        ReadHeartbeatResult back;
        // The text of a failed request ends after the path, so the parser is told through the same
        // flag not to expect the lists.
        ASSERT_TRUE(ParseReadHeartbeatText(c.text, c.ok, back).ok) << c.text;
        EXPECT_EQ(c.text, FormatReadHeartbeatText(c.ok, back));
    }
}

// Each fixed layout cut inside its fixed part, one byte short and one byte
// long: refused with the receiver's line, or taken where the layout allows
// trailing bytes.
TEST(QelMsgsGolden, ShortAndLongPayloadsAreRefusedWithTheReceiversLine) {
    KvxTest::ConfigPath();
    std::map<std::string, std::string> golden;
    std::map<std::string, Golden> byName;
    for (const Golden& c : GoldenCases()) {
        // Assignment keeps the last case of a repeated name while emplace keeps the first. Only
        // the counted texts repeat, and the table below does not use them.
        golden[c.what] = c.payload;
        byName.emplace(c.what, c);
    }
    struct Case {
        const char* golden;
        int64_t change;  // bytes cut (negative) or added; or kAt + an absolute length
        bool ok;
        bool close;
        int32_t level;
        const char* text;
    };
    // Far above any payload size here, so a change of at least kAt can only mean an absolute
    // length: kAt + 31 cuts the payload to 31 bytes.
    constexpr int64_t kAt = 1 << 20;
    // How deep the cut goes decides which check answers. The event at 15 bytes fails the fixed
    // part (15 < 16), while at 18 it fails the length worked out from its text (18 != 19). The
    // acquire reply even changes its handling: 535 bytes gives a verbose line without close, 2247
    // an error with close. Rows with ok true have fillers in the last three columns.
    const Case cases[] = {
        {"slave hello", kAt + 31, false, true, Level::Error,
         "QEL_SM_SLAVE_MSG with bad host id length: 0 != -1"},
        {"slave hello", -1, false, true, Level::Error,
         "QEL_SM_SLAVE_MSG with bad host id length: 6 != 5"},
        {"slave hello", 1, false, true, Level::Error,
         "QEL_SM_SLAVE_MSG with bad host id length: 6 != 7"},
        {"timestamp", -1, false, true, Level::Error,
         "QEL_TIMESTAMP_MSG with length: 7 != 8"},
        {"timestamp", 1, true, false, 0, ""},
        {"fetch", -1, false, true, Level::Verbose,
         "Bad size for QEL_FETCH_PERSISTENT_DATA_MSG"},
        {"fetch", 1, false, true, Level::Verbose,
         "Bad size for QEL_FETCH_PERSISTENT_DATA_MSG"},
        {"fetch reply", kAt + 31, false, false, Level::Error,
         "Short QELMsgHostListReply"},
        {"fetch reply", -1, false, false, Level::Error,
         "QEL_FETCH_PERSISTENT_DATA_REPLY: Expected length 35 got 34"},
        {"fetch reply", 1, false, false, Level::Error,
         "QEL_FETCH_PERSISTENT_DATA_REPLY: Expected length 35 got 36"},
        {"ping", kAt + 15, false, true, Level::Error,
         "QEL_PING_MSG with length: 15 != 32"},
        {"ping reply", -1, false, true, Level::Error,
         "QEL_PING_REPLY_MSG with length: 15 != 32"},
        {"ping reply", 1, true, false, 0, ""},
        {"event", kAt + 15, false, true, Level::Error,
         "[EventManagerImpl] QELEventMsg too short: 15 < 16"},
        {"event", -1, false, true, Level::Error,
         "[EventManagerImpl] QELEventMsg wrong length: 18 != 19"},
        {"event", 1, false, true, Level::Error,
         "[EventManagerImpl] QELEventMsg wrong length: 20 != 19"},
        {"datastore released", -1, false, false, Level::Verbose,
         "Bad length (519 != 520) for QEL_DATASTORE_RELEASED_MSG message"},
        {"datastore released", 1, false, false, Level::Verbose,
         "Bad length (521 != 520) for QEL_DATASTORE_RELEASED_MSG message"},
        {"lost lock, full path", -1, false, false, Level::Verbose,
         "Bad length (519 != 520) for QEL_SM_LOST_LOCK_MSG message"},
        {"lost lock, full path", 1, false, false, Level::Verbose,
         "Bad length (521 != 520) for QEL_SM_LOST_LOCK_MSG message"},
        {"acquire", -1, false, false, Level::Verbose,
         "Bad length (523 != 524) for QEL_SM_ACQUIRE_DATASTORE_MSG message"},
        {"acquire", 1, false, false, Level::Verbose,
         "Bad length (525 != 524) for QEL_SM_ACQUIRE_DATASTORE_MSG message"},
        {"acquire reply", kAt + 535, false, false, Level::Verbose,
         "Bad length (535 != 536) for QEL_SM_ACQUIRE_DATASTORE_REPLY message"},
        {"acquire reply", -1, false, true, Level::Error, "Size mismatch 2247 != 2248"},
        {"acquire reply", 1, false, true, Level::Error, "Size mismatch 2249 != 2248"},
        {"heartbeat read reply", kAt + 11, false, false, Level::Verbose,
         "Bad length (11 < 12) for QEL_SM_READ_HB_REPLY message"},
        {"heartbeat read reply", -1, false, false, Level::Verbose,
         "Bad length (21 != 22) for QEL_SM_READ_HB_REPLY message"},
        {"heartbeat read reply", 1, false, false, Level::Verbose,
         "Bad length (23 != 22) for QEL_SM_READ_HB_REPLY message"},
        {"verify master", kAt + 15, false, true, Level::Error,
         "Message size mismatch (15 != 16) for QELVerifyMasterMsg - dropping message"},
        {"verify master", -1, false, true, Level::Error,
         "Message size mismatch for (22 != 23) for QELVerifyMasterMsg hostid - dropping "
         "message"},
        {"verify master", 1, false, true, Level::Error,
         "Message size mismatch for (24 != 23) for QELVerifyMasterMsg hostid - dropping "
         "message"},
        {"verify master reply", -1, false, true, Level::Error,
         "Message size mismatch (15 != 16) for QELVerifyMasterReply"},
        {"verify master reply", 1, false, true, Level::Error,
         "Message size mismatch (17 != 16) for QELVerifyMasterReply"},
        {"kv store proposal", kAt + 15, false, false, Level::Error,
         "Bad length (15 < 16) for QEL_MS_KVSTORE_PROPOSAL message"},
        {"kv store proposal", -1, false, false, Level::Error,
         "Key value store proposal has wrong length: 22 != 23"},
        {"kv store proposal", 1, false, false, Level::Error,
         "Key value store proposal has wrong length: 24 != 23"},
        {"kv store proposal reply", -1, false, false, Level::Error,
         "Bad length (15 != 16) for QEL_SM_KVSTORE_PROPOSAL_REPLY"},
        {"kv store proposal reply", 1, false, false, Level::Error,
         "Bad length (17 != 16) for QEL_SM_KVSTORE_PROPOSAL_REPLY"},
    };
    for (const Case& c : cases) {
        // Checked before the lookups below, because operator[] would quietly add an empty payload
        // for a misspelled name and at() would throw.
        ASSERT_TRUE(golden.count(c.golden)) << c.golden;
        std::string payload = golden[c.golden];
        // Tested first because an absolute length is positive too and would otherwise land in the
        // branch that appends. The other changes in the table are just -1 and 1, so those branches
        // cut or add exactly one byte.
        if (c.change >= kAt)
            payload.resize(static_cast<size_t>(c.change - kAt));
        else if (c.change < 0)
            payload.resize(payload.size() - 1);
        else
            payload += '\0';
        // Built after the change, so the trace shows the size that was really sent to the decoder.
        SCOPED_TRACE(std::string(c.golden) + " of " + std::to_string(payload.size()));
        const Golden& g = byName.at(c.golden);
        Ref<Msg> again;
        // The damaged bytes are wrapped as a message of the right type, so the refusal comes from
        // the payload. Each row needs a case with a roundTrip, which rules out the empty messages.
        const MsgCheck check = g.roundTrip(*Raw(g.type, payload), again);
        EXPECT_EQ(c.ok, check.ok);
        // An accepted payload has no line to compare, so the remaining columns are skipped.
        if (c.ok) continue;
        EXPECT_EQ(c.close, check.close);
        EXPECT_EQ(c.level, check.level);
        EXPECT_EQ(c.text, check.text);
    }
    // The counted texts report how they fail rather than a line.
    const struct {
        std::string payload;
        CountedTextStatus status;
        // The whole payload size that the length field calls for: 4 + 3 = 7, whether the text is
        // short, long or right. It is 0 when there are too few bytes to read the length at all.
        uint64_t expected;
    } counted[] = {
        {"abc", CountedTextStatus::Short, 0},
        {Le(3, 4) + "ab", CountedTextStatus::LengthMismatch, 7},
        {Le(3, 4) + "abcd", CountedTextStatus::LengthMismatch, 7},
        {Le(3, 4) + "abc", CountedTextStatus::Ok, 7},
    };
    for (const auto& c : counted) {
        std::string text;
        // Starts at a value that no row expects, so a decoder that leaves it untouched fails,
        // including in the short case, where 0 must be written.
        uint64_t expected = 99;
        EXPECT_EQ(c.status, DecodeCountedText(*Raw(12, c.payload), text, expected))
            << c.payload.size();
        EXPECT_EQ(c.expected, expected) << c.payload.size();
    }
}

}  // namespace
