#include <cstring>

#include <gtest/gtest.h>

#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Brix::Cluster;
using MsgLib::Msg;
using Quillet::Ref;

using QelTransportTest::Bytes;
using QelTransportTest::Raw;

TEST(QelMsgs, TheTypeTableNamesAllThirtyTwoTypes) {
    ASSERT_NE(nullptr, GetMsgTypeInfo(32));
    EXPECT_EQ(nullptr, GetMsgTypeInfo(33));
    EXPECT_EQ(MsgDirection::MasterToSlave, GetMsgTypeInfo(QEL_EXECUTION_WITHDRAW_MSG)->direction);
    EXPECT_STREQ("QEL_SM_SLAVE_MSG", GetMsgTypeInfo(QEL_SM_SLAVE_MSG)->name);
    EXPECT_EQ(MsgDirection::SlaveToMaster, GetMsgTypeInfo(QEL_SM_HEARTBEAT_MSG)->direction);
    EXPECT_EQ(MsgDirection::MasterToSlave, GetMsgTypeInfo(QEL_MS_HEARTBEAT_MSG)->direction);
    EXPECT_EQ(MsgDirection::Any, GetMsgTypeInfo(QEL_VERIFY_MASTER_MSG)->direction);
    for (uint32_t type = 0; type < kQelMsgTypeCount; ++type)
        EXPECT_EQ(type, GetMsgTypeInfo(type)->type);
}

TEST(QelMsgs, AMessageLargerThanTheFrameLimitIsNotMade) {
    EXPECT_THROW(Ref<Msg>(new Msg(MsgLib::kMaxMsgLength - 7, 1)), Quillet::InvalidArgumentException);
    Ref<Msg> largest(new Msg(MsgLib::kMaxMsgLength - 8, 1));
    EXPECT_EQ(MsgLib::kMaxMsgLength, largest->GetLength());
    EXPECT_EQ(0, largest->GetPayload()[100]);
}

TEST(QelMsgs, EveryLayoutReadsBackWhatWasWritten) {
    KvxTest::ConfigPath();
    Ref<Msg> msg;
    SlaveHello hello{77, true, {1, 2, 3}, "host-5"};
    Encode(hello, msg);
    SlaveHello helloBack;
    ASSERT_TRUE(Decode(*msg, helloBack).ok);
    EXPECT_EQ(77u, helloBack.electionId);
    EXPECT_EQ(3, helloBack.uuid[2]);
    EXPECT_EQ("host-5", helloBack.hostId);

    FetchPersistentDataReply reply{2, 10, 11, 99, std::string("z\0z", 3)};
    Encode(reply, msg);
    FetchPersistentDataReply replyBack;
    ASSERT_TRUE(Decode(*msg, replyBack).ok);
    EXPECT_EQ(std::string("z\0z", 3), replyBack.data);
    EXPECT_EQ(99u, replyBack.uncompressedLength);

    AcquireDatastoreReply acquire;
    acquire.status = 0;
    acquire.version = 5;
    acquire.path = "/tarvo/volumes/ds1";
    ProtectedRecord record;
    record.cfgPath = "/tarvo/volumes/ds1/a/a.tqx";
    record.memReservation = 512;
    record.stmStartTimeUSecs = 3;
    record.pmemFailoverEnabled = 1;
    acquire.records = {record, ProtectedRecord()};
    // With the feature switches off the start time and pmem flag stay unset.
    for (bool switches : {true, false}) {
        Encode(acquire, switches, switches, msg);
        EXPECT_EQ(536u + 2 * 856u, msg->GetPayloadLength());
        AcquireDatastoreReply back;
        ASSERT_TRUE(Decode(*msg, true, true, back).ok);
        ASSERT_EQ(2u, back.records.size());
        EXPECT_EQ(record.cfgPath, back.records[0].cfgPath);
        EXPECT_EQ(512, back.records[0].memReservation);
        EXPECT_EQ(-1, back.records[0].cpuReservation);
        EXPECT_EQ(switches ? 3 : -1, back.records[0].stmStartTimeUSecs);
        EXPECT_EQ(switches ? 1 : -1, back.records[0].pmemFailoverEnabled);
        EXPECT_TRUE(back.records[1].cfgPath.empty());
    }

    EncodePathText(QEL_MS_READ_HB_MSG, "/tarvo/volumes/ds 2", " 1 files", msg);
    std::string path, rest;
    ASSERT_TRUE(DecodePathText(*msg, path, rest));
    EXPECT_EQ("/tarvo/volumes/ds 2", path);
    EXPECT_EQ(" 1 files", rest);

    KvStoreProposal proposal{true, false, true, 12, "text"};
    Encode(proposal, msg);
    KvStoreProposal proposalBack;
    ASSERT_TRUE(Decode(*msg, proposalBack).ok);
    EXPECT_FALSE(proposalBack.ack);  // a proposal never carries the ack
    EXPECT_EQ("text", proposalBack.text);
    EncodeReply(proposal, msg);
    ASSERT_TRUE(DecodeReply(*msg, proposalBack).ok);
    EXPECT_TRUE(proposalBack.ack);
    EXPECT_TRUE(proposalBack.isDelete);
    EXPECT_EQ(12u, proposalBack.version);
}

// The receive checks: what passes, what is dropped and what closes.
TEST(QelMsgs, ReceiveChecksDropOrCloseAsTheCatalogueSays) {
    KvxTest::ConfigPath();
    struct Case {
        const char* what;
        MsgCheck check;
        bool ok;
        bool close;
        const char* text;
    };
    SlaveHello hello;
    Timestamp timestamp;
    FetchPersistentData fetch;
    FetchPersistentDataReply fetchReply;
    Ping ping;
    DatastoreLockMsg lock;
    AcquireDatastore acquire;
    AcquireDatastoreReply acquireReply;
    ReadHeartbeatReply hb;
    VerifyMaster verify;
    VerifyMasterReply verifyReply;
    KvStoreProposal kv;
    EventText event;
    const std::string zero32(32, '\0');
    std::string record1(856, '\0');
    std::string badRecord(856, '\0');
    std::memcpy(badRecord.data() + 196, Bytes<uint32_t>(513).data(), 4);
    auto acquireHead = [](uint32_t count) {
        std::string head(536, '\0');
        std::memcpy(head.data() + 532, &count, 4);
        return head;
    };
    std::string hbHead = Bytes<uint32_t>(0) + Bytes<uint32_t>(0) + Bytes<uint32_t>(5);
    const Case cases[] = {
        {"hello of 32 bytes, no host id", Decode(*Raw(0, zero32), hello), true, false, ""},
        {"hello too short", Decode(*Raw(0, std::string(31, '\0')), hello), false, true,
         "QEL_SM_SLAVE_MSG with bad host id length: 0 != -1"},
        {"hello host id longer than the payload",
         Decode(*Raw(0, std::string(28, '\0') + Bytes<uint32_t>(9) + "abc"), hello), false, true,
         "QEL_SM_SLAVE_MSG with bad host id length: 9 != 3"},
        {"timestamp short", Decode(*Raw(4, "1234567"), timestamp), false, true,
         "QEL_TIMESTAMP_MSG with length: 7 != 8"},
        {"fetch of 15", Decode(*Raw(5, std::string(15, '\0')), fetch), false, true,
         "Bad size for QEL_FETCH_PERSISTENT_DATA_MSG"},
        {"fetch of type 4", Decode(*Raw(5, Bytes<uint32_t>(4) + std::string(12, '\0')), fetch),
         false, true, "Bad persistent type 4 for QEL_FETCH_PERSISTENT_DATA_MSG"},
        {"fetch reply short", Decode(*Raw(6, std::string(31, '\0')), fetchReply), false, false,
         "Short QELMsgHostListReply"},
        {"fetch reply length disagrees",
         Decode(*Raw(6, std::string(24, '\0') + Bytes<uint32_t>(0xFFFFFFFF) + Bytes<uint32_t>(0)),
                fetchReply),
         false, false, "QEL_FETCH_PERSISTENT_DATA_REPLY: Expected length 4294967327 got 32"},
        {"ping short", Decode(*Raw(15, std::string(15, '\0')), ping), false, true,
         "QEL_PING_MSG with length: 15 != 32"},
        {"ping reply short", DecodeReply(*Raw(16, ""), ping), false, true,
         "QEL_PING_REPLY_MSG with length: 0 != 32"},
        {"released of 519", Decode(*Raw(18, std::string(519, '\0')), lock), false, false,
         "Bad length (519 != 520) for QEL_DATASTORE_RELEASED_MSG message"},
        {"lost lock with a long path",
         Decode(*Raw(23, std::string(516, '\0') + Bytes<uint32_t>(513)), lock), false, false,
         "ProcessLostLockMsg: Bad path"},
        {"acquire of 525", Decode(*Raw(19, std::string(525, '\0')), acquire), false, false,
         "Bad length (525 != 524) for QEL_SM_ACQUIRE_DATASTORE_MSG message"},
        {"acquire reply with no record", Decode(*Raw(20, acquireHead(0)), true, true, acquireReply),
         true, false, ""},
        {"acquire reply of one record",
         Decode(*Raw(20, acquireHead(1) + record1), true, true, acquireReply), true, false, ""},
        {"acquire reply short", Decode(*Raw(20, std::string(535, '\0')), true, true, acquireReply),
         false, false, "Bad length (535 != 536) for QEL_SM_ACQUIRE_DATASTORE_REPLY message"},
        {"acquire reply of two records with one",
         Decode(*Raw(20, acquireHead(2) + record1), true, true, acquireReply), false, true,
         "Size mismatch 1392 != 2248"},
        {"acquire reply with a huge count",
         Decode(*Raw(20, acquireHead(0xFFFFFFFF)), true, true, acquireReply), false, true,
         "ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength"},
        {"acquire reply record path of 513",
         Decode(*Raw(20, acquireHead(1) + badRecord), true, true, acquireReply), false, true,
         "Bad protectedList entry 0"},
        {"heartbeat reply short", Decode(*Raw(25, std::string(11, '\0')), hb), false, false,
         "Bad length (11 < 12) for QEL_SM_READ_HB_REPLY message"},
        {"heartbeat reply text length disagrees", Decode(*Raw(25, hbHead + "abcd"), hb), false,
         false, "Bad length (16 != 17) for QEL_SM_READ_HB_REPLY message"},
        {"verify short", Decode(*Raw(26, std::string(15, '\0')), verify), false, true,
         "Message size mismatch (15 != 16) for QELVerifyMasterMsg - dropping message"},
        {"verify host id disagrees",
         Decode(*Raw(26, std::string(8, '\0') + Bytes<uint32_t>(4) + "ab" + std::string(4, '\0')),
                verify),
         false, true,
         "Message size mismatch for (18 != 20) for QELVerifyMasterMsg hostid - dropping message"},
        {"verify reply long", Decode(*Raw(27, std::string(17, '\0')), verifyReply), false, true,
         "Message size mismatch (17 != 16) for QELVerifyMasterReply"},
        {"proposal short", Decode(*Raw(30, std::string(15, '\0')), kv), false, false,
         "Bad length (15 < 16) for QEL_MS_KVSTORE_PROPOSAL message"},
        {"proposal reply long", DecodeReply(*Raw(31, std::string(17, '\0')), kv), false, false,
         "Bad length (17 != 16) for QEL_SM_KVSTORE_PROPOSAL_REPLY"},
        {"event short", Decode(*Raw(17, std::string(15, '\0')), event), false, true,
         "[EventManagerImpl] QELEventMsg too short: 15 < 16"},
        {"event text length disagrees",
         Decode(*Raw(17, Bytes<uint32_t>(2) + std::string(12, '\0') + "a"), event), false, true,
         "[EventManagerImpl] QELEventMsg wrong length: 17 != 18"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ok, c.check.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(c.close, c.check.close) << c.what;
            EXPECT_EQ(c.text, c.check.text) << c.what;
        }
    }
}

TEST(QelMsgs, CountedTextChecksItsLengthWithoutWrapping) {
    std::string text;
    uint64_t expected = 0;
    EXPECT_EQ(CountedTextStatus::Short, DecodeCountedText(*Raw(12, "abc"), text, expected));
    EXPECT_EQ(CountedTextStatus::Ok, DecodeCountedText(*Raw(12, Bytes<uint32_t>(0)), text, expected));
    EXPECT_EQ("", text);
    EXPECT_EQ(CountedTextStatus::LengthMismatch,
              DecodeCountedText(*Raw(7, Bytes<uint32_t>(0xFFFFFFFF) + "ab"), text, expected));
    EXPECT_EQ(0x100000003ull, expected);
    Ref<Msg> msg;
    EncodeCountedText(QEL_EXECUTION_MSG, "cmd", msg);
    ASSERT_EQ(CountedTextStatus::Ok, DecodeCountedText(*msg, text, expected));
    EXPECT_EQ("cmd", text);
}

TEST(QelMsgs, APathTextWhosePathDoesNotReadIsRefused) {
    KvxTest::ConfigPath();
    std::string path, rest;
    EXPECT_FALSE(DecodePathText(*Raw(21, "9 abc"), path, rest));
    EXPECT_FALSE(DecodePathText(*Raw(21, "4000 abc"), path, rest));
    EXPECT_FALSE(DecodePathText(*Raw(21, ""), path, rest));
    EXPECT_TRUE(DecodePathText(*Raw(22, "3 abc 1"), path, rest));
    EXPECT_EQ("abc", path);
    EXPECT_EQ(" 1", rest);
}

// The heartbeat read texts: a path longer than the 512-byte field, counts
// that are negative or larger than the bytes that follow could hold, and
// keys that would name a file outside the agent directory are refused
// before anything is stored.
TEST(QelMsgs, HeartbeatReadTextsRefuseBadPathsCountsAndKeys) {
    KvxTest::ConfigPath();
    const std::string p512 = "/" + std::string(511, 'p'), p513 = p512 + "q";
    auto lp = [](const std::string& text) { return std::to_string(text.size()) + " " + text; };
    struct Row {
        const char* name;
        std::string request;  // type 24 payload; empty: skip
        std::string reply;    // type 25 text with ok 1; empty: skip
        bool ok;
        const char* text;
    };
    const Row rows[] = {
        {"512-byte path", lp(p512) + " 0 0 0", lp(p512) + " 0 0", true, ""},
        {"513-byte path", lp(p513) + " 0 0 0", lp(p513) + " 0 0", false, "Bad path length 513"},
        {"negative count", lp("/ds") + " 0 -1 0", lp("/ds") + " -1 0", false,
         "Invalid value for idTsCount: -1"},
        {"oversized count", lp("/ds") + " 0 4294967297 h 1", lp("/ds") + " 4294967297 h 1 0",
         false, "Invalid value for idTsCount: 4294967297"},
        {"count past 64 bits", lp("/ds") + " 0 99999999999999999999 h 1", "", false,
         "Invalid value for idTsCount"},
        {"oversized power-on count", lp("/ds") + " 0 0 1000 h 1 2", "", false,
         "Invalid value for powerOnListHostCount: 1000"},
        {"oversized path count", "", lp("/ds") + " 0 1 h 1 0 2 3 1000 1 a", false,
         "Invalid value for powerOnListSize: 1000"},
        {"key with a slash", lp("/ds") + " 0 1 ../x 5 0", lp("/ds") + " 1 ../x 5 0", false,
         "Missing id"},
        {"bad timestamp", lp("/ds") + " 0 1 h x 0", lp("/ds") + " 1 h x 0", false,
         "Invalid input stream: timestamp"},
        {"missing cfg path", "", lp("/ds") + " 0 1 h 1 0 2 3 1 9 ab", false,
         "Missing cfgPath in stream"},
    };
    for (const Row& row : rows) {
        if (!row.request.empty()) {
            ReadHeartbeatRequest request;
            const MsgCheck check = Decode(*Raw(QEL_MS_READ_HB_MSG, row.request), request);
            EXPECT_EQ(check.ok, row.ok) << row.name;
            EXPECT_NE(check.text.find(row.text), std::string::npos) << row.name << ": " << check.text;
            EXPECT_FALSE(check.close) << row.name;
        }
        if (!row.reply.empty()) {
            ReadHeartbeatResult result;
            const MsgCheck check = ParseReadHeartbeatText(row.reply, true, result);
            EXPECT_EQ(check.ok, row.ok) << row.name;
            EXPECT_NE(check.text.find(row.text), std::string::npos) << row.name << ": " << check.text;
        }
    }
}

TEST(QelMsgs, HeartbeatReadTextsReadBackWhatWasWritten) {
    KvxTest::ConfigPath();
    ReadHeartbeatRequest in{"/ds", false, {{"host-1", 7}, {"00:50:56:aa:bb:cc", 0}},
                            {{"host-1", 3, 44}}};
    Ref<Msg> msg;
    Encode(in, msg);
    ReadHeartbeatRequest out;
    ASSERT_TRUE(Decode(*msg, out).ok);
    EXPECT_EQ(out.values[1].key, "00:50:56:aa:bb:cc");
    EXPECT_EQ(out.powerOnLists[0].instanceId, 3u);
    ReadHeartbeatResult result{"/ds", {{"host-1", 9}}, {{"host-1", 3, true, 44, 2, {"/ds/a b/c", "/ds/d"}}}};
    ReadHeartbeatResult back;
    ASSERT_TRUE(ParseReadHeartbeatText(FormatReadHeartbeatText(true, result), true, back).ok);
    ASSERT_EQ(back.powerOnLists.size(), 1u);
    EXPECT_TRUE(back.powerOnLists[0].isolated);
    EXPECT_EQ(back.powerOnLists[0].paths, result.powerOnLists[0].paths);
    // With ok clear only the path travels.
    EXPECT_EQ(FormatReadHeartbeatText(false, result), "3 /ds");
}

}  // namespace
