// The master's liveness rules, the bad-address list, the ICMP reply checks
// and the isolation rule, each on a clock the test moves.

#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/cluster/election/BadIpList.h"
#include "brix/qel/cluster/membership/ClusterPing.h"
#include "brix/qel/cluster/membership/IsolationCheck.h"
#include "brix/qel/cluster/membership/SlaveLiveness.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;

constexpr int64_t S = 1'000'000;

struct RecordingHooks : SlaveLivenessHooks {
    bool SendHeartbeat() override {
        ++heartbeats;
        return sendOk;
    }
    bool SendTimestamp() override {
        ++timestamps;
        return true;
    }
    void StartPinger(int64_t intervalUs) override {
        if (pingerFails) throw std::runtime_error("no socket");
        pinging = true;
        intervals.push_back(intervalUs);
    }
    void StopPinger() override { pinging = false; }
    bool PingerActive() override { return pinging; }
    bool StartHbWatch() override { return hasHbDatastores; }
    void StopHbWatch() override {}
    void StateChanged(SlaveState state) override { states.push_back(state); }

    bool sendOk = true, pingerFails = false, pinging = false, hasHbDatastores = false;
    int heartbeats = 0, timestamps = 0;
    std::vector<int64_t> intervals;
    std::vector<SlaveState> states;
};

// Steps of one scenario: at time t, an event, then the state expected.
enum class Event {
    Check,
    HeartbeatReply,
    PingReply,
    ConnectionDead,
    HbAdvanced,
    HbObserved,
    HbRead,
    NotPresent
};
struct Step {
    int64_t t;
    Event event;
    SlaveState expect;
};
struct Scenario {
    const char* name;
    int64_t icmpPingTimeoutUs;
    bool hasHbDatastores;
    std::vector<Step> steps;
};

TEST(CheckSlave, TheStateTableOnAnInjectedClock) {
    using E = Event;
    using St = SlaveState;
    const std::vector<Scenario> table = {
        {"answered heartbeats keep a slave live", 5 * S, false,
         {{1 * S, E::Check, St::Live}, {2 * S, E::HeartbeatReply, St::Live},
          {9 * S, E::Check, St::Live}, {10 * S, E::HeartbeatReply, St::Live},
          {19 * S, E::Check, St::Live}}},
        {"time-out, no ICMP reply, slow-ping reply", 5 * S, false,
         {{1 * S, E::Check, St::Live}, {10 * S, E::Check, St::Live},
          {11 * S, E::Check, St::QELUnreachable},  // 11 s silent: pinger starts
          {12 * S, E::Check, St::QELUnreachable},
          {16 * S, E::Check, St::QELUnreachable},
          {17 * S, E::Check, St::Dead},            // 6 s without a reply
          {30 * S, E::Check, St::Dead},
          {31 * S, E::PingReply, St::Dead},
          {32 * S, E::Check, St::QELUnreachable}}},
        {"an ICMP reply keeps an unreachable slave unreachable", 5 * S, false,
         {{11 * S, E::Check, St::QELUnreachable}, {12 * S, E::Check, St::QELUnreachable},
          {15 * S, E::PingReply, St::QELUnreachable},
          {19 * S, E::Check, St::QELUnreachable},
          {21 * S, E::Check, St::Dead}}},
        {"icmpPingTimeout 0 goes straight to Dead", 0, false,
         {{11 * S, E::Check, St::Dead}, {20 * S, E::Check, St::Dead}}},
        {"a dead connection", 5 * S, false,
         {{1 * S, E::ConnectionDead, St::Live}, {2 * S, E::Check, St::QELUnreachable}}},
        {"a host not present", 5 * S, false,
         {{0, E::NotPresent, St::QELUnreachable}, {1 * S, E::Check, St::QELUnreachable},
          {7 * S, E::Check, St::Dead}}},
        {"a host not present, icmpPingTimeout 0", 0, false,
         {{0, E::NotPresent, St::Dead}}},
        {"silent network, advancing datastore heartbeat", 5 * S, true,
         {{1 * S, E::Check, St::Live}, {5 * S, E::Check, St::Live},  // late: watch starts
          {11 * S, E::Check, St::QELUnreachable}, {12 * S, E::Check, St::QELUnreachable},
          {13 * S, E::HbAdvanced, St::QELUnreachable},
          {18 * S, E::Check, St::Partitioned},  // ICMP gave up, the disk says alive
          {27 * S, E::Check, St::Partitioned},
          {30 * S, E::HbRead, St::Partitioned},
          {40 * S, E::Check, St::Dead}}},  // heartbeat stopped for 15 s
        // The master's reads of the heartbeat hang from 14 s on: a heartbeat
        // it could not read is no heartbeat that stopped. The pings it gave
        // up on at 18 s are too old by then to say the host is down: it is
        // pinged again, and dead once those go unanswered.
        {"datastore reads pending, then one that saw no change", 5 * S, true,
         {{5 * S, E::Check, St::Live}, {11 * S, E::Check, St::QELUnreachable},
          {13 * S, E::HbAdvanced, St::QELUnreachable},
          {18 * S, E::Check, St::Partitioned},
          {29 * S, E::Check, St::Partitioned},
          {300 * S, E::Check, St::Partitioned},
          {301 * S, E::HbRead, St::Partitioned},  // the same value as at 13 s
          {301 * S, E::Check, St::Partitioned},   // pinged again
          {302 * S, E::Check, St::Partitioned},
          {308 * S, E::Check, St::Dead}}},
        {"pings asked again before a death are answered", 5 * S, true,
         {{5 * S, E::Check, St::Live}, {11 * S, E::Check, St::QELUnreachable},
          {13 * S, E::HbAdvanced, St::QELUnreachable},
          {18 * S, E::Check, St::Partitioned},
          {100 * S, E::HbRead, St::Partitioned},
          {100 * S, E::Check, St::Partitioned}, {101 * S, E::Check, St::Partitioned},
          {104 * S, E::PingReply, St::Partitioned},
          {108 * S, E::Check, St::Partitioned},
          {110 * S, E::Check, St::Dead}}},
        // The master gave up on the pings at 18 s; then its reads of the
        // heartbeat stall from 20 s to 40 s, longer than a check completes
        // in. What the pings said before that is stale: they are asked
        // again, not taken for a death at 40 s.
        {"pings given up before the reads stalled are asked again", 5 * S, true,
         {{5 * S, E::Check, St::Live}, {11 * S, E::Check, St::QELUnreachable},
          {13 * S, E::HbAdvanced, St::QELUnreachable},
          {18 * S, E::Check, St::Partitioned},
          {20 * S, E::HbAdvanced, St::Partitioned},
          {29 * S, E::Check, St::Partitioned},
          {40 * S, E::HbRead, St::Partitioned},
          {40 * S, E::Check, St::Partitioned}, {41 * S, E::Check, St::Partitioned},
          {44 * S, E::PingReply, St::Partitioned},
          {48 * S, E::Check, St::Partitioned},
          {50 * S, E::Check, St::Dead}}},
        // The master pings an unreachable slave from 11 s; its host answers
        // until 16 s, when the master's own link is cut, and its reads of
        // the heartbeat hang from 16 s to 40 s. The pings given up at 22 s,
        // in the hang, are as stale by its end as those given up before it:
        // they are asked again, not taken for a death at 41 s.
        {"pings given up while the reads stalled are asked again", 5 * S, true,
         {{5 * S, E::Check, St::Live}, {11 * S, E::Check, St::QELUnreachable},
          {12 * S, E::HbObserved, St::QELUnreachable},
          {16 * S, E::HbRead, St::QELUnreachable},
          {16 * S, E::PingReply, St::QELUnreachable},
          {22 * S, E::Check, St::QELUnreachable},  // ICMP gave up
          {30 * S, E::Check, St::QELUnreachable},
          {40 * S, E::HbRead, St::QELUnreachable},  // the same value as at 12 s
          {41 * S, E::Check, St::QELUnreachable},   // pinged again
          {42 * S, E::Check, St::QELUnreachable},
          {44 * S, E::PingReply, St::QELUnreachable},
          {48 * S, E::Check, St::QELUnreachable},
          {50 * S, E::Check, St::Dead}}},
        // A host never seen by this master (its agent down, its VMs
        // running): the master gives up on its pings at 7 s while they are
        // lost, and its reads of the heartbeat hang until 14 s. The silence
        // a death would rest on counts from that first read, after the
        // pings: they are asked again, and the host that answers them is
        // not dead.
        {"pings given up before the heartbeat's first read are asked again", 5 * S, true,
         {{0, E::NotPresent, St::QELUnreachable}, {1 * S, E::Check, St::QELUnreachable},
          {7 * S, E::Check, St::QELUnreachable},  // ICMP gave up
          {14 * S, E::HbObserved, St::QELUnreachable},
          {24 * S, E::HbRead, St::QELUnreachable},
          {30 * S, E::Check, St::QELUnreachable},  // pinged again
          {31 * S, E::Check, St::QELUnreachable},
          {33 * S, E::PingReply, St::QELUnreachable},
          {36 * S, E::PingReply, St::QELUnreachable},
          {40 * S, E::Check, St::QELUnreachable},
          {46 * S, E::Check, St::Dead}}},  // those go unanswered too
        {"datastore reads pending since before the watch began", 5 * S, true,
         {{1 * S, E::HbRead, St::Live}, {5 * S, E::Check, St::Live},
          {11 * S, E::Check, St::QELUnreachable}, {17 * S, E::Check, St::QELUnreachable},
          {30 * S, E::Check, St::QELUnreachable}, {300 * S, E::Check, St::QELUnreachable},
          {301 * S, E::HbAdvanced, St::QELUnreachable},
          {302 * S, E::Check, St::Partitioned}}},
        // A read vouches for the interval until the next one is due, no
        // longer: the last one at 20 s leaves the limit reached at 29 s.
        {"datastore reads that stop after the heartbeat did", 5 * S, true,
         {{5 * S, E::Check, St::Live}, {11 * S, E::Check, St::QELUnreachable},
          {13 * S, E::HbAdvanced, St::QELUnreachable},
          {18 * S, E::Check, St::Partitioned}, {20 * S, E::HbRead, St::Partitioned},
          {28 * S, E::Check, St::Partitioned}, {29 * S, E::Check, St::Dead}}},
    };
    for (const Scenario& scenario : table) {
        SCOPED_TRACE(scenario.name);
        LivenessSettings settings;
        settings.reread->icmpPingTimeoutUs = scenario.icmpPingTimeoutUs;
        RecordingHooks hooks;
        hooks.hasHbDatastores = scenario.hasHbDatastores;
        SlaveLiveness slave("host-b", settings, hooks, 0);
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE(step.t / S);
            switch (step.event) {
                case E::Check: slave.Check(step.t); break;
                case E::HeartbeatReply: slave.HeartbeatReplied(step.t); break;
                case E::PingReply: slave.PingReplied(step.t); break;
                case E::ConnectionDead: slave.MarkConnectionDead(step.t); break;
                case E::HbAdvanced: slave.HbAdvanced(step.t); break;
                case E::HbObserved: slave.HbObserved(step.t); break;
                case E::HbRead: slave.HbRead(step.t); break;
                case E::NotPresent: slave.MarkUnreachableOrDead(step.t); break;
            }
            EXPECT_EQ(slave.State(), step.expect);
        }
    }
}

// The deadline a record gives is the first time its check acts: a check a
// microsecond before it changes nothing, a check at it moves on, through the
// host time-out, the ICMP time-out and the datastore heartbeat's limit, and
// a heartbeat reply moves it on. A dead record gives none.
TEST(CheckSlave, TheNextDeadlineIsTheFirstTimeACheckActs) {
    for (bool hbDatastores : {false, true}) {
        SCOPED_TRACE(hbDatastores ? "with heartbeat datastores" : "without");
        LivenessSettings settings;
        settings.reread->icmpPingTimeoutUs = 5 * S;
        RecordingHooks hooks;
        hooks.hasHbDatastores = hbDatastores;
        SlaveLiveness slave("host-b", settings, hooks, 0);
        slave.Check(1 * S);
        slave.HeartbeatReplied(2 * S);
        EXPECT_EQ(2 * S + settings.hostTimeoutUs + 1, slave.NextDeadlineUs());
        slave.Check(3 * S);  // a heartbeat goes out, never answered
        slave.Check(6 * S);  // late: the datastore watch starts
        EXPECT_EQ(hbDatastores, slave.HbChecking());
        slave.HbRead(12 * S);  // no change: it vouches for the limit's end
        // Each stage: what the check at the deadline leaves.
        std::vector<std::pair<SlaveState, bool>> stages = {{SlaveState::QELUnreachable, true}};
        if (hbDatastores) stages.push_back({SlaveState::QELUnreachable, false});  // ICMP gave up
        stages.push_back({SlaveState::Dead, false});
        for (const auto& [state, pinging] : stages) {
            SCOPED_TRACE(SlaveStateName(state));
            const int64_t deadline = slave.NextDeadlineUs();
            ASSERT_NE(SlaveLiveness::kNoDeadline, deadline);
            const SlaveState before = slave.State();
            const bool pingingBefore = slave.IcmpPinging();
            slave.Check(deadline - 1);
            EXPECT_EQ(before, slave.State());
            EXPECT_EQ(pingingBefore, slave.IcmpPinging());
            EXPECT_EQ(deadline, slave.NextDeadlineUs());
            slave.Check(deadline);
            EXPECT_EQ(state, slave.State());
            EXPECT_EQ(pinging, slave.IcmpPinging());
        }
        EXPECT_EQ(SlaveLiveness::kNoDeadline, slave.NextDeadlineUs());
    }
}

// A slave's connection died just before the master stopped running for a
// while: by the master's late pass that word is old (the slave may have come
// back under another master). The slave counts as silent from its last
// reply, without the master's stop: alive on the datastore it is
// partitioned; silent there too, dead a host time-out of running after.
TEST(CheckSlave, ADeadConnectionHeardBeforeTheMastersStopIsSilenceAfterIt) {
    for (bool hbAdvances : {false, true}) {
        SCOPED_TRACE(hbAdvances ? "datastore heartbeat advances" : "datastore heartbeat silent");
        LivenessSettings settings;
        settings.reread->icmpPingTimeoutUs = 0;
        RecordingHooks hooks;
        hooks.hasHbDatastores = true;
        SlaveLiveness slave("host-b", settings, hooks, 0);
        slave.Check(1 * S);
        slave.HeartbeatReplied(2 * S);
        // A message read before the death, counted only after the stop: it
        // answers nothing.
        slave.MarkConnectionDead(2 * S + S / 2);
        slave.NotObserved(37 * S, 40 * S, 1);  // not run from 3 s to 40 s
        slave.ReadsCounted(1, 40 * S);
        slave.Check(40 * S);
        EXPECT_EQ(SlaveState::Live, slave.State());
        EXPECT_EQ(1, hooks.heartbeats);  // none on the dead connection
        slave.Check(43 * S);             // 4 s silent: the watch starts
        EXPECT_TRUE(slave.HbChecking());
        if (hbAdvances) {
            slave.HbAdvanced(45 * S);
            slave.Check(46 * S);
            EXPECT_EQ(SlaveState::Partitioned, slave.State());
            slave.Check(60 * S);
            EXPECT_EQ(SlaveState::Partitioned, slave.State());
        } else {
            slave.Check(49 * S);
            EXPECT_EQ(SlaveState::Live, slave.State());
            slave.Check(50 * S);
            EXPECT_EQ(SlaveState::Dead, slave.State());
        }
    }
    // Heard once the master went on, it stands.
    LivenessSettings settings;
    settings.reread->icmpPingTimeoutUs = 0;
    RecordingHooks hooks;
    SlaveLiveness slave("host-b", settings, hooks, 0);
    slave.Check(1 * S);
    slave.HeartbeatReplied(2 * S);
    slave.NotObserved(37 * S, 40 * S, 0);
    slave.MarkConnectionDead(40 * S);
    slave.Check(40 * S);
    EXPECT_EQ(SlaveState::Dead, slave.State());
}

// In a failover's burst a slave's heartbeat replies wait behind its other
// messages, and each pass of the master may run long or come late, a gap
// that is not the slave's silence: what the master reads from the slave
// answers its heartbeat across any number of such gaps in a row. A slave
// that sends nothing more is still timed out.
TEST(CheckSlave, MessagesReadAcrossEachGapOfTheMasterAnswerItsHeartbeat) {
    struct Case {
        const char* name;
        int64_t everyUs, gapUs;
        bool late;  // the gap ends as the pass begins; else the pass runs it
    };
    for (const Case& c : {Case{"every pass runs 0.5 s long", 3 * S / 2, S / 2, false},
                          Case{"every pass comes 1.5 s late", 5 * S / 2, 3 * S / 2, true}}) {
        SCOPED_TRACE(c.name);
        LivenessSettings settings;  // a host time-out of 10 s
        settings.reread->icmpPingTimeoutUs = 0;
        RecordingHooks hooks;
        SlaveLiveness slave("host-b", settings, hooks, 0);
        uint64_t reads = 0;
        auto pass = [&](int64_t t) {
            if (c.late) slave.NotObserved(c.gapUs, t, reads);
            slave.ReadsCounted(reads, t);
            slave.Check(t);
            if (!c.late) slave.NotObserved(c.gapUs, t + c.gapUs, reads);
        };
        int64_t t = 0;
        for (; t < 60 * S; t += c.everyUs) {
            ++reads;  // read between two passes
            pass(t);
            ASSERT_EQ(SlaveState::Live, slave.State()) << t;
            if (!c.late) ++reads;  // read while the pass ran
        }
        EXPECT_LE(60 * S / c.everyUs, hooks.heartbeats);  // one a pass, none answered
        // Silent from here: not timed out a host time-out after its last
        // message, which the gaps do not count, and timed out in the end.
        const int64_t silentUs = t;
        for (; t < silentUs + 60 * S && slave.State() == SlaveState::Live; t += c.everyUs) {
            pass(t);
            if (t - silentUs <= settings.hostTimeoutUs) {
                ASSERT_EQ(SlaveState::Live, slave.State()) << t;
            }
        }
        EXPECT_EQ(SlaveState::Dead, slave.State());
    }
}

TEST(CheckSlave, HeartbeatsTimestampsAndSlowPingsOfTheDead) {
    LivenessSettings settings;
    RecordingHooks hooks;
    SlaveLiveness slave("host-b", settings, hooks, 0);
    slave.Check(1 * S);
    EXPECT_EQ(hooks.heartbeats, 1);
    EXPECT_EQ(hooks.timestamps, 1);
    slave.Check(2 * S);  // still pending: no second heartbeat
    EXPECT_EQ(hooks.heartbeats, 1);
    slave.HeartbeatReplied(2 * S);
    slave.Check(3 * S);
    EXPECT_EQ(hooks.heartbeats, 2);
    EXPECT_EQ(hooks.timestamps, 1);
    EXPECT_EQ(slave.HeartbeatCount(), 1u);
    // A failed heartbeat send makes the slave unreachable at once.
    slave.HeartbeatReplied(3 * S);
    hooks.sendOk = false;
    slave.Check(4 * S);
    EXPECT_EQ(slave.State(), SlaveState::QELUnreachable);
    slave.Check(5 * S);
    ASSERT_EQ(hooks.intervals, (std::vector<int64_t>{settings.icmpPingIntervalUs}));
    slave.Check(11 * S);
    EXPECT_EQ(slave.State(), SlaveState::Dead);
    EXPECT_EQ(hooks.intervals.back(), settings.reread->deadIcmpPingIntervalUs.load());
    // Every change was reported once, in order.
    EXPECT_EQ(hooks.states,
              (std::vector<SlaveState>{SlaveState::QELUnreachable, SlaveState::Dead}));
}

TEST(CheckSlave, APingerThatCannotBeMadeHoldsTheTimeoutBack) {
    LivenessSettings settings;
    RecordingHooks hooks;
    hooks.pingerFails = true;
    SlaveLiveness slave("host-b", settings, hooks, 0);
    slave.MarkUnreachableOrDead(0);
    for (int64_t t = 1; t < 30; ++t) slave.Check(t * S);
    EXPECT_EQ(slave.State(), SlaveState::QELUnreachable);
    EXPECT_TRUE(slave.IcmpPinging());
}

TEST(BadIpList, MarksCountAndExpire) {
    BadIpList list{BadIpSettings{}};
    uint32_t reason = 9;
    // One unreachable mark is not enough; a second within the minute is.
    list.Mark("10.0.0.2", kUnreachableIp, 0);
    EXPECT_FALSE(list.IsBad("10.0.0.2", 1 * S, reason));
    list.Mark("10.0.0.2", kUnreachableIp, 10 * S);
    EXPECT_TRUE(list.IsBad("10.0.0.2", 11 * S, reason));
    EXPECT_EQ(reason, kUnreachableIp);
    EXPECT_TRUE(list.IsBad("10.0.0.2", 70 * S, reason));
    EXPECT_FALSE(list.IsBad("10.0.0.2", 71 * S, reason));
    EXPECT_FALSE(list.Listed("10.0.0.2"));

    // A wrong certificate bars the address at once, for a minute after the
    // last failure, and then leaves the list.
    list.Mark("10.0.0.3", kInvalidCredentials, 0);
    EXPECT_TRUE(list.IsBad("10.0.0.3", 0, reason));
    EXPECT_EQ(reason, kInvalidCredentials);
    list.Mark("10.0.0.3", kInvalidCredentials, 30 * S);
    EXPECT_TRUE(list.IsBad("10.0.0.3", 90 * S, reason));
    EXPECT_FALSE(list.IsBad("10.0.0.3", 91 * S, reason));
    EXPECT_FALSE(list.Listed("10.0.0.3"));

    // Two reasons on one address: clearing one keeps the other.
    list.Mark("10.0.0.4", kInvalidCredentials, 0);
    list.Mark("10.0.0.4", kUnreachableIp, 0);
    list.Mark("10.0.0.4", kUnreachableIp, 0);
    std::string dump;
    list.Dump(dump, "  ", 5 * S);
    EXPECT_EQ(dump,
              "  10.0.0.4 bad  Invalid Credentials for 5 seconds, last time 5 seconds ago\n"
              "  Unreachable for 5 seconds, last time 5 seconds ago\n");
    list.Clear("10.0.0.4", kInvalidCredentials);
    EXPECT_TRUE(list.IsBad("10.0.0.4", 1 * S, reason));
    EXPECT_EQ(reason, kUnreachableIp);
    list.Clear("10.0.0.4", kUnreachableIp);
    EXPECT_FALSE(list.Listed("10.0.0.4"));
    list.Clear("10.0.0.5", kUnreachableIp);  // never marked
    list.Mark("10.0.0.6", 7, 0);             // no such reason
    EXPECT_FALSE(list.Listed("10.0.0.6"));
}

std::vector<uint8_t> Reply(bool ipv6, uint16_t identifier, uint16_t sequence,
                           const ClusterPingData& data) {
    std::vector<uint8_t> icmp;
    BuildEchoRequest(ipv6, identifier, sequence, data, true, icmp);
    icmp[0] = ipv6 ? 129 : 0;
    if (ipv6) return icmp;
    std::vector<uint8_t> packet(20, 0);
    packet[0] = 0x45;
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    return packet;
}

TEST(ClusterPing, RequestsCarryTheirPayloadAndAValidChecksum) {
    ClusterPingData data{123456789, 7, "127.0.0.1", "host-b"};
    std::vector<uint8_t> request;
    BuildEchoRequest(false, 0x1234, 0x0102, data, true, request);
    ASSERT_EQ(request.size(), 72u + 6);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[4], 0x12);
    EXPECT_EQ(request[7], 0x02);
    EXPECT_EQ(InternetChecksum(request.data(), request.size()), 0);
    // Odd lengths checksum too.
    BuildEchoRequest(true, 1, 1, ClusterPingData{1, 1, "::1", "abc"}, true, request);
    EXPECT_EQ(request[0], 128);
    EXPECT_EQ(InternetChecksum(request.data(), request.size()), 0);
}

TEST(ClusterPing, RepliesAreCheckedOnSyntheticBuffers) {
    const ClusterPingData data{42, 3, std::string(46, '9'), "isolationAddress"};
    EchoReply reply;
    std::vector<uint8_t> good = Reply(false, 77, 5, data);
    ASSERT_TRUE(ParseEchoReply(false, good.data(), good.size(), reply));
    EXPECT_EQ(reply.identifier, 77);
    EXPECT_EQ(reply.sequence, 5);
    EXPECT_EQ(reply.data.sendTimeUs, 42u);
    EXPECT_EQ(reply.data.pingerId, 3u);
    EXPECT_EQ(reply.data.address, std::string(46, '9'));  // no terminator at 46
    EXPECT_EQ(reply.data.name, "isolationAddress");
    std::vector<uint8_t> v6 = Reply(true, 77, 5, data);
    ASSERT_TRUE(ParseEchoReply(true, v6.data(), v6.size(), reply));

    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
    };
    std::vector<Case> bad = {
        {"empty", {}},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 27)},
        {"short payload", std::vector<uint8_t>(good.begin(), good.begin() + 28 + 63)},
        {"name cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"trailing byte", good},
        {"a request, not a reply", good},
        {"huge name length", good},
    };
    bad[4].packet.push_back(0);
    bad[5].packet[20] = 8;
    std::memset(&bad[6].packet[28 + 60], 0xff, 4);
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ParseEchoReply(false, c.packet.data(), c.packet.size(), reply));
    }
    // An IPv4 header length beyond the packet.
    std::vector<uint8_t> longHeader = good;
    longHeader[0] = 0x4f;
    longHeader.resize(60);
    EXPECT_FALSE(ParseEchoReply(false, longHeader.data(), longHeader.size(), reply));
}

TEST(ClusterPing, OnlySentSequencesMatch) {
    EXPECT_FALSE(SequenceWasSent(0, 0));
    EXPECT_TRUE(SequenceWasSent(0, 1));
    EXPECT_FALSE(SequenceWasSent(1, 1));
    EXPECT_TRUE(SequenceWasSent(9, 10));
    EXPECT_TRUE(SequenceWasSent(0xffff, 0x10002));  // across the wrap
    EXPECT_TRUE(SequenceWasSent(1, 0x10002));
    EXPECT_FALSE(SequenceWasSent(2, 0x10002));
}

struct FakeIsolationPinger : IsolationPinger {
    bool Active() override { return active; }
    void Start(int64_t) override {
        if (fails) throw std::runtime_error("Not Supported");
        active = true;
        ++starts;
    }
    void Stop() override { active = false; }
    bool active = false, fails = false;
    int starts = 0;
};

TEST(IsolationCheck, TheRuleTable) {
    FakeIsolationPinger pinger;
    IsolationCheck check(1 * S, 5 * S);
    // Without a pinger nobody is ever isolated.
    for (int64_t t = 0; t < 20; ++t)
        EXPECT_FALSE(check.Check(ElectionState::Master, 3, 0, t * S).has_value());
    check.SetPinger(&pinger);
    // A slave never, a lone master never, a master with a reachable slave never.
    for (int64_t t = 0; t < 20; ++t) {
        EXPECT_FALSE(check.Check(ElectionState::Slave, 3, 0, t * S).has_value());
        EXPECT_FALSE(check.Check(ElectionState::Master, 1, 0, t * S).has_value());
        EXPECT_FALSE(check.Check(ElectionState::Master, 3, 1, t * S).has_value());
    }
    EXPECT_FALSE(check.Isolated());
    EXPECT_EQ(pinger.starts, 0);

    // A master alone: pings for one timeout, then one notification.
    std::vector<bool> published;
    auto run = [&](ElectionState state, size_t live, int64_t t) {
        if (auto change = check.Check(state, 3, live, t)) published.push_back(*change);
    };
    run(ElectionState::Master, 0, 100 * S);
    EXPECT_TRUE(pinger.active);
    run(ElectionState::Master, 0, 105 * S);
    EXPECT_FALSE(check.Isolated());
    run(ElectionState::Master, 0, 106 * S);
    EXPECT_TRUE(check.Isolated());
    EXPECT_FALSE(pinger.active);
    for (int64_t t = 107; t < 130; ++t) run(ElectionState::Master, 0, t * S);
    EXPECT_EQ(published, (std::vector<bool>{true}));
    // A reply ends it, once.
    if (auto change = check.Replied(131 * S)) published.push_back(*change);
    if (auto change = check.Replied(132 * S)) published.push_back(*change);
    EXPECT_EQ(published, (std::vector<bool>{true, false}));
    // Isolated again, then a slave comes back.
    for (int64_t t = 140; t < 150; ++t) run(ElectionState::Master, 0, t * S);
    run(ElectionState::Master, 1, 150 * S);
    run(ElectionState::Master, 1, 151 * S);
    EXPECT_EQ(published, (std::vector<bool>{true, false, true, false}));

    // A pinger that cannot start: logged, never isolated.
    pinger.fails = true;
    for (int64_t t = 200; t < 230; ++t) run(ElectionState::Master, 0, t * S);
    EXPECT_FALSE(check.Isolated());
}

}  // namespace
