// The start-secondary action on a fake host: the lookups that stop it, the
// walk over the secondary host's addresses, its events and its retries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/execution/StartSecondaryAction.h"
#include "brix/qel/service/test/PostedEvents.h"
#include "quillet/system/Exception.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

// Scripts the host side of the action and records what the action does with it. The first fields
// are what the lookups return, outcomes drives the starts, and tried, events and completions are
// the record. The hooks capture this, so a copied Fake would still work on the original's fields,
// and the Fake must outlive the action that holds a pointer to its host.
struct Fake {
    bool primaryKnown = true;
    std::string secondaryCfg = "/vol/ds1/p/p-sec.tqx";
    bool hostKnown = true;
    std::vector<std::string> addresses = {"10.0.0.1", "10.0.0.2"};
    // One outcome per start: "" succeeds, "throw" throws, else the fault.
    std::vector<std::string> outcomes;
    std::vector<std::string> tried;  // "address:port thumbprint"
    std::vector<std::string> events;
    int completions = 0;
    SecondaryHost host;

    Fake() {
        host.lookup = [this](const std::string&, std::string& cfg) {
            // The path is filled in even when the primary is reported unknown. That is why the
            // failed event of the "primary not here" case is still expected to carry it.
            cfg = secondaryCfg;
            return primaryKnown;
        };
        host.hostInfo = [this](const std::string& id, std::vector<std::string>& out,
                               std::string& thumbprint) {
            // Addresses and thumbprint are set whatever the result, so an unknown host is told
            // only by the false returned. Any id but host-3 counts as unknown.
            out = addresses;
            thumbprint = "AB:CD";
            return hostKnown && id == "host-3";
        };
        // Calls done or failed before it returns, so the whole walk over the addresses is over
        // when Execute comes back and the tests can check the record without waiting. With the
        // script used up, a start succeeds.
        host.start = [this](const std::string& vm, const std::string& cfg,
                            const std::string& address, int32_t port,
                            const std::string& thumbprint, std::function<void()> done,
                            SecondaryHost::Failed failed) {
            tried.push_back(address + ":" + std::to_string(port) + " " + thumbprint);
            const std::string outcome = outcomes.empty() ? "" : outcomes.front();
            // The outcome is copied and removed before any callback runs. A failure may lead
            // straight into the next start from inside failed, and that call must find the
            // following outcome at the front.
            if (!outcomes.empty()) outcomes.erase(outcomes.begin());
            if (outcome == "throw") throw Quillet::InvalidStateException("no queue");
            if (outcome.empty()) return done();
            failed(outcome);
        };
        host.completed = [this](const Ref<CommandAction>&) { ++completions; };
        host.postEvent = [this](const std::string& id, const char* severity, const std::string& vm,
                                const std::string& cfg, const std::string& secondaryHost,
                                const std::string& fault) {
            // Keeps only the part of the id after its last dot, so
            // "com.tolvex.qvp.HA.StartFTSecondaryFailedEvent" is recorded as
            // "StartFTSecondaryFailedEvent". An id without a dot stays whole, since npos + 1 is 0.
            // A success has no fault, so its line ends in a space.
            events.push_back(id.substr(id.rfind('.') + 1) + " " + severity + " " + vm + " " + cfg +
                             " " + secondaryHost + " " + fault);
        };
    }
};

}  // namespace

// Runs one action per case on a fresh Fake and checks that each way to end, be it a failed lookup,
// a start that succeeds, a fault or an exception, gives exactly one completion and one event.
TEST(StartSecondaryAction, EndsOnceWithItsOutcomeAndEvent) {
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer. It changes the
        // default Fake, which by itself describes a host with two addresses that can be started
        // on.
        void (*setup)(Fake&);
        std::vector<std::string> outcomes;
        size_t tries;
        bool succeeded;
        std::string fault;
    };
    // A failed lookup ends with no start tried. After that only kHostConnectFault moves on to the
    // next address: {kHostConnectFault, ""} takes two tries and succeeds, while
    // {"zund.fault.NotSupported", ""} stops after one and leaves its success unused. When the
    // addresses run out, the fault is kInvalidStateFault and not the last connect fault.
    const Case cases[] = {
        {"primary not here", [](Fake& f) { f.primaryKnown = false; }, {}, 0, false,
         kInvalidStateFault},
        {"no secondary configuration", [](Fake& f) { f.secondaryCfg.clear(); }, {}, 0, false,
         kInvalidStateFault},
        {"secondary host unknown", [](Fake& f) { f.hostKnown = false; }, {}, 0, false,
         kInvalidStateFault},
        {"secondary host without addresses", [](Fake& f) { f.addresses.clear(); }, {}, 0, false,
         kInvalidStateFault},
        {"first address", [](Fake&) {}, {""}, 1, true, ""},
        {"second address after an unreachable first", [](Fake&) {},
         {kHostConnectFault, ""}, 2, true, ""},
        {"no address reachable", [](Fake&) {}, {kHostConnectFault, kHostConnectFault}, 2, false,
         kInvalidStateFault},
        {"another fault stops at once", [](Fake&) {}, {"zund.fault.NotSupported", ""}, 1, false,
         "zund.fault.NotSupported"},
        {"the call throws", [](Fake&) {}, {"throw"}, 1, false, "pravl.fault.SystemError"},
    };
    for (const Case& c : cases) {
        Fake fake;
        c.setup(fake);
        fake.outcomes = c.outcomes;
        Ref<StartSecondaryAction> action(
            new StartSecondaryAction("/vol/ds1/p/p.tqx", "cmd-1", "host-3", 8300, &fake.host));
        action->Execute();
        EXPECT_EQ(fake.completions, 1) << c.name;
        EXPECT_EQ(fake.tried.size(), c.tries) << c.name;
        // The list is empty after a failed lookup, so it is indexed only as far as the case
        // expects tries.
        if (c.tries > 0) {
            EXPECT_EQ(fake.tried[0], "10.0.0.1:8300 AB:CD") << c.name;
        }
        if (c.tries > 1) {
            EXPECT_EQ(fake.tried[1], "10.0.0.2:8300 AB:CD") << c.name;
        }
        EXPECT_EQ(action->Succeeded(), c.succeeded) << c.name;
        EXPECT_EQ(action->GetFaultType(), c.fault) << c.name;
        EXPECT_EQ(action->GetAbortReason(), c.succeeded ? kNotAborted : kFailed) << c.name;
        // An assertion and not an expectation, because the next check reads events[0].
        ASSERT_EQ(fake.events.size(), 1u) << c.name;
        const std::string cfg = fake.secondaryCfg;
        // With the secondary path cleared, cfg is empty and both strings hold two spaces in a row
        // before host-3.
        EXPECT_EQ(fake.events[0],
                  c.succeeded
                      ? "StartFTSecondarySucceededEvent info /vol/ds1/p/p.tqx " + cfg + " host-3 "
                      : "StartFTSecondaryFailedEvent error /vol/ds1/p/p.tqx " + cfg + " host-3 " +
                            c.fault)
            << c.name;
    }
}

// The agent's hook hands the outcome to the event manager with the
// secondary's path and host, and the fault of a failed start.
TEST(StartSecondaryAction, TheAgentPostsTheOutcomeThroughTheEventManager) {
    Bindings::RegisterAllSchemaModules();
    // This is the local host's id, shown as host=host-2 in the posted lines. It differs from
    // secondaryHost=host-3, so a mix-up of the two would show.
    QelTest::PostedEvents posted("host-2");
    const std::string args =
        " secondaryCfgPath=/vol/ds1/p/p-sec.tqx secondaryHost=host-3";
    // The success line ends with the arguments; only the failed start adds a fault= part.
    struct Case {
        std::vector<std::string> outcomes;
        std::string line;
    } cases[] = {
        {{""},
         "com.tolvex.qvp.HA.StartFTSecondarySucceededEvent info vm=/vol/ds1/p/p.tqx "
         "host=host-2" +
             args},
        {{"zund.fault.FileLocked"},
         "com.tolvex.qvp.HA.StartFTSecondaryFailedEvent error vm=/vol/ds1/p/p.tqx "
         "host=host-2" +
             args + " fault=zund.fault.FileLocked"},
    };
    for (const Case& c : cases) {
        Fake fake;
        fake.outcomes = c.outcomes;
        // Replaces the recording hook of the Fake, so fake.events stays empty here and the result
        // is read from posted instead.
        fake.host.postEvent = [](const std::string& id, const char* severity,
                                 const std::string& vm, const std::string& cfgPath,
                                 const std::string& secondaryHost, const std::string& faultType) {
            PostSecondaryEvent(EventManager::GetInstance(), id, severity, vm, cfgPath,
                               secondaryHost, faultType);
        };
        Ref<StartSecondaryAction> action(new StartSecondaryAction(
            "/vol/ds1/p/p.tqx", "cmd-1", "host-3", 8300, &fake.host));
        action->Execute();
        // Comparing with a single line also shows that nothing else was posted in this round. In
        // the second round it holds only if Take no longer returns the first round's line.
        EXPECT_EQ(posted.Take(), std::vector<std::string>{c.line});
    }
}

// One action fails with kTaskInProgressFault six times. The first five failures are granted a
// retry with a delay of 10, the sixth is refused. Two further actions then show a failure that
// gets no retry even the first time, and a refusal by the scheduler that does.
TEST(StartSecondaryAction, ABusyPrimaryIsRetriedFiveTimesAndAFailedLookupNever) {
    RetryPolicy policy;
    Fake fake;
    Ref<StartSecondaryAction> action(
        new StartSecondaryAction("/vol/ds1/p/p.tqx", "cmd-1", "host-3", 8300, &fake.host));
    for (int attempt = 0; attempt < 5; ++attempt) {
        // One outcome per attempt is enough because this fault does not move on to the second
        // address. If it did, the emptied script would let that start succeed.
        fake.outcomes = {kTaskInProgressFault};
        action->Execute();
        uint32_t delay = 0;
        ASSERT_TRUE(action->ShouldRetry(&policy, delay)) << attempt;
        EXPECT_EQ(delay, 10u);
        // A granted retry also wipes the outcome of the failed attempt, so the action goes into
        // its next Execute without a fault or an abort reason.
        EXPECT_EQ(action->GetAbortReason(), kNotAborted);
        EXPECT_TRUE(action->GetFaultType().empty());
    }
    fake.outcomes = {kTaskInProgressFault};
    action->Execute();
    // Starts at 7 so that the check for 0 proves that a refused retry writes the delay too.
    uint32_t delay = 7;
    EXPECT_FALSE(action->ShouldRetry(&policy, delay));
    EXPECT_EQ(delay, 0u);
    // Every retry starts with the first address again.
    for (const std::string& tried : fake.tried) EXPECT_EQ(tried, "10.0.0.1:8300 AB:CD");

    // A fresh action, so the refusal comes from the kind of failure and not from retries already
    // used up.
    Fake lost;
    lost.primaryKnown = false;
    Ref<StartSecondaryAction> lookup(
        new StartSecondaryAction("/vol/ds1/p/p.tqx", "cmd-2", "host-3", 8300, &lost.host));
    lookup->Execute();
    EXPECT_FALSE(lookup->ShouldRetry(&policy, delay));

    // Refused by the scheduler while another action of the VM runs: retried.
    Fake busy;
    Ref<StartSecondaryAction> refused(
        new StartSecondaryAction("/vol/ds1/p/p.tqx", "cmd-3", "host-3", 8300, &busy.host));
    // The fault is set from outside and Execute is not called, as the action was turned away
    // before it could run.
    refused->SetFault(kOtherActionScheduled);
    EXPECT_TRUE(refused->ShouldRetry(&policy, delay));
}

TEST(StartSecondaryAction, DescribesItself) {
    Fake fake;
    fake.outcomes = {"zund.fault.NotSupported"};
    Ref<StartSecondaryAction> action(
        new StartSecondaryAction("/vol/ds1/p/p.tqx", "cmd-1", "host-3", 8300, &fake.host));
    std::string text;
    action->Describe(text);
    // The secondary's path is empty because the lookup made by Execute is what fills it in. Fault
    // and reason still show their values for an action without an outcome.
    EXPECT_EQ(text,
              "cfgPath = /vol/ds1/p/p.tqx, successful = false, opId = cmd-1, secondaryCfgPath = , "
              "secondaryHost = host-3, Fault = N/A, Reason = 0");
    action->Execute();
    // The same string is passed again without being cleared, so the comparison would fail if
    // Describe appended to it instead of replacing it.
    action->Describe(text);
    EXPECT_EQ(text,
              "cfgPath = /vol/ds1/p/p.tqx, successful = false, opId = cmd-1, secondaryCfgPath = "
              "/vol/ds1/p/p-sec.tqx, secondaryHost = host-3, Fault = zund.fault.NotSupported, "
              "Reason = 1");
}
