// Power-off files on a real directory: where they go, what they hold, how
// one failure fails the pending creations, and that planted links and paths
// that leave the datastore are refused.

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;
using CD = ClusterDatastore;

class FakeDomainOwner : public CD::HbCheckOwner {
  public:
    std::string LocalHostId() override { return "host-1"; }
    int64_t LivenessNowUs() override { return 0; }
    void PowerOnListRead(const Ref<ClusterSlave>&, const PowerOnListRecord&) override {}
    std::string FaultDomainId() override { return faultDomainId; }
    // Work items (a time-out's answers) wait in the datastore I/O queue
    // that the test drains.
    void ScheduleWorkItem(const char*, std::function<void()> item) override {
        queue->ScheduleDatastoreIO(false, std::move(item));
    }
    std::string faultDomainId = "domain-1";
    FakeOwner* queue = nullptr;
};

TEST(PowerOffFilePath, TheFileSitsBesideTheConfigurationInsideTheDatastore) {
    struct Case {
        const char* vmPath;
        int32_t error;
        const char* file;
    } cases[] = {
        {"/volumes/ds1/vm1/vm1.cfg", 0, "/volumes/ds1/vm1/.NimbaraHA-poweroff"},
        {"/volumes/ds1/./vm1//vm1.cfg", 0, "/volumes/ds1/vm1/.NimbaraHA-poweroff"},
        {"/volumes/ds1/vm.cfg", 0, "/volumes/ds1/.NimbaraHA-poweroff"},
        {"vm1.cfg", EINVAL, ""},
        {"vm1/vm1.cfg", EINVAL, ""},
        {"/volumes/ds1/vm1/../../ds2/vm/vm.cfg", EINVAL, ""},
        {"/volumes/ds1/../../../etc/x.cfg", EINVAL, ""},
        {"/volumes/ds10/vm/vm.cfg", EINVAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vmPath);
        std::string out;
        EXPECT_EQ(CD::PowerOffFilePath("/volumes/ds1", c.vmPath, out), c.error);
        if (c.error == 0) {
            EXPECT_EQ(out, c.file);
        }
    }
}

class PowerOffFiles : public StorageDir {
  protected:
    void SetUp() override {
        StorageDir::SetUp();
        domainOwner.queue = &owner;
        NewProcess();
        for (const char* vm : {"vm1", "vm2", "vm3"})
            ASSERT_EQ(::mkdir((datastore + "/" + vm).c_str(), 0755), 0);
    }
    // The datastore as an agent's new process first knows it.
    void NewProcess() {
        ds = new CD(owner, datastore, 1, 0);
        ds->SetHbCheck(&domainOwner, CD::HbCheckSettings());
        ds->LocalMountChange(true, true);
    }
    std::string Vm(const char* name) { return datastore + "/" + name + "/" + name + ".cfg"; }
    std::string File(const char* name) {
        return datastore + "/" + name + "/.NimbaraHA-poweroff";
    }
    CD::PowerOffCallback Record() {
        return [this](const std::string& vmPath, CD::PowerOffFileOpStatus status) {
            answers.emplace_back(vmPath, status);
        };
    }
    CD::PowerOffFileOpStatus Check(const char* name) {
        std::vector<CD::PowerOffFileOpStatus> got;
        ds->CheckIfPowerOffFileExists(
            Vm(name), [&](const std::string&, CD::PowerOffFileOpStatus s) { got.push_back(s); });
        owner.Drain();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? CD::PowerOffFileError : got[0];
    }

    FakeDomainOwner domainOwner;
    Ref<FailingWrites> failing;  // the file system of a test that sets it
    Ref<CD> ds;
    std::vector<std::pair<std::string, CD::PowerOffFileOpStatus>> answers;
};

TEST_F(PowerOffFiles, TheFileHoldsTheFaultDomainAndOnlyThatDomainFindsIt) {
    EXPECT_EQ(Check("vm1"), CD::PowerOffFileNone);
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm1"), Record()));
    owner.Drain();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second, CD::PowerOffFileOk);
    EXPECT_EQ(ReadFile(File("vm1")), "domain-1");
    struct stat info {};
    ASSERT_EQ(::stat(File("vm1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Check("vm1"), CD::PowerOffFileOk);
    domainOwner.faultDomainId = "domain-2";
    EXPECT_EQ(Check("vm1"), CD::PowerOffFileNone);
    // An id longer than a reader takes still finds its own file.
    domainOwner.faultDomainId = std::string(600, 'd');
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm2"), Record()));
    owner.Drain();
    EXPECT_EQ(ReadFile(File("vm2")).size(), 600u);
    EXPECT_EQ(Check("vm2"), CD::PowerOffFileOk);
    ds->RemovePowerOffFile(Vm("vm1"));
    ds->RemovePowerOffFile(Vm("vm3"));  // never created: counts as removed
    owner.Drain();
    EXPECT_FALSE(Exists(File("vm1")));
}

// One failure fails every pending creation; a duplicate request is refused
// while the first goes on.
TEST_F(PowerOffFiles, OneFailedCreationFailsThoseAfterIt) {
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm1"), Record()));
    EXPECT_FALSE(ds->AddPowerOffFile(Vm("vm1"), Record()));
    ASSERT_TRUE(ds->AddPowerOffFile(datastore + "/gone/gone.cfg", Record()));
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm3"), Record()));
    owner.Drain();
    using P = std::pair<std::string, CD::PowerOffFileOpStatus>;
    EXPECT_EQ(answers, (std::vector<P>{{Vm("vm1"), CD::PowerOffFileOk},
                                       {datastore + "/gone/gone.cfg", CD::PowerOffFileError},
                                       {Vm("vm3"), CD::PowerOffFileError}}));
    EXPECT_FALSE(Exists(File("vm3")));
    // The requester may ask again.
    answers.clear();
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm3"), Record()));
    owner.Drain();
    EXPECT_EQ(answers, (std::vector<P>{{Vm("vm3"), CD::PowerOffFileOk}}));
}

// Cancelling: a pending creation goes without an answer, a running one
// goes on and writes its file.
TEST_F(PowerOffFiles, CancelTakesOnlyACreationThatHasNotStarted) {
    EXPECT_EQ(ds->CancelPowerOffFileCreation(Vm("vm1")), 1u);
    uint32_t cancelWhileRunning = 99;
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm1"), [&](const std::string&, CD::PowerOffFileOpStatus) {
        cancelWhileRunning = ds->CancelPowerOffFileCreation(Vm("vm1"));
    }));
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm2"), Record()));
    EXPECT_EQ(ds->CancelPowerOffFileCreation(Vm("vm2")), 0u);
    owner.Drain();
    EXPECT_EQ(cancelWhileRunning, 2u);
    EXPECT_TRUE(Exists(File("vm1")));
    EXPECT_FALSE(Exists(File("vm2")));
    EXPECT_TRUE(answers.empty());
}

// A creation running past the time-out answers 3 once: here the first
// creation's completion runs the periodic check while it is still first.
TEST_F(PowerOffFiles, ACreationPastItsTimeOutAnswersOnce) {
    ds->SetPowerOffCreateTimeout(1);
    std::promise<CD::PowerOffFileOpStatus> second;
    int secondCalls = 0;
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm1"), [&](const std::string&, CD::PowerOffFileOpStatus) {
        ::usleep(10);
        ds->CheckNonMasterDatastore();
    }));
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm2"), [&](const std::string&, CD::PowerOffFileOpStatus s) {
        if (++secondCalls == 1) second.set_value(s);
    }));
    owner.Drain();
    auto answered = second.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answered.get(), CD::PowerOffFileTimedOut);
    EXPECT_TRUE(Exists(File("vm1")));
    EXPECT_FALSE(Exists(File("vm2")));
    EXPECT_EQ(ds->CancelPowerOffFileCreation(Vm("vm2")), 1u);
    // The first answered that its file was written before the time-out
    // came: the file is its response's, which the window's end leaves.
    ds->RemoveLeftPowerOffFile(Vm("vm1"));
    owner.Drain();
    EXPECT_TRUE(Exists(File("vm1")));
}

// Links planted where the file goes are neither written through nor read.
TEST_F(PowerOffFiles, APlantedLinkIsNotFollowed) {
    const std::string target = root + "/outside";
    WriteFile(target, "domain-1");
    ASSERT_EQ(::symlink(target.c_str(), File("vm1").c_str()), 0);
    EXPECT_EQ(Check("vm1"), CD::PowerOffFileError);
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm1"), Record()));
    owner.Drain();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second, CD::PowerOffFileError);
    EXPECT_EQ(ReadFile(target), "domain-1");
    // A path that climbs out of the datastore is refused before any I/O.
    answers.clear();
    ASSERT_TRUE(ds->AddPowerOffFile(datastore + "/vm1/../../x/x.cfg", Record()));
    owner.Drain();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second, CD::PowerOffFileError);
    EXPECT_FALSE(Exists(root + "/x"));
}

// A file that a former process's response left, and this process's own
// response asking for the VM's file again: a removal asked before that
// creation, or one of the file a former process left asked at any time
// after it, leaves the newer file, which the failover after the response's
// power-off reads. This process's own removal after it still removes it. A
// creation that is cancelled, fails or times out writes no file of the
// response's (which terminates the VM then): the removal it dropped is
// asked again, and the left file's removal takes what stands, a file that
// the failed creation emptied or the timed-out one wrote late.
TEST_F(PowerOffFiles, ARemovalAskedBeforeThisProcesssOwnResponseLeavesItsFile) {
    enum class Creation { Runs, Cancelled, Fails, TimesOut };
    using enum Creation;
    struct Case {
        const char* name;
        bool left;    // a removal of the file a former process left
        bool before;  // asked before the response's creation, else after
        bool ran;     // the creation ran before the removal was asked
        Creation creation;
        bool stands;
    } cases[] = {
        {"a power-on's removal still queued", false, true, false, Runs, true},
        {"the left file's removal still queued", true, true, false, Runs, true},
        {"the window's end while the creation is queued", true, false, false, Runs, true},
        {"the window's end after the file was written", true, false, true, Runs, true},
        {"this process's own removal after", false, false, true, Runs, false},
        {"a removal dropped for a creation then cancelled", false, true, false, Cancelled,
         false},
        {"the window's end after a cancelled creation", true, false, false, Cancelled,
         false},
        {"a removal dropped for a creation that failed", false, true, false, Fails,
         false},
        {"the window's end after a failed creation", true, false, true, Fails, false},
        {"a removal dropped for a creation that timed out", false, true, false, TimesOut,
         false},
        {"the window's end after a timed-out creation", true, false, true, TimesOut,
         false},
    };
    constexpr int64_t kTimeoutUs = 1'000'000;
    owner.clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(File("vm1"), "domain-1");
        NewProcess();
        ds->SetPowerOffCreateTimeout(kTimeoutUs);
        answers.clear();
        // The creation's write fails, or its time-out passes once its file
        // is open: the creation then goes on and writes the file late.
        failing = new FailingWrites;
        failing->suffix = "/vm1/.NimbaraHA-poweroff";
        if (c.creation == Fails) failing->failAt = 0;
        bool timedOut = false;
        if (c.creation == TimesOut)
            failing->changed = [&] {
                if (timedOut) return;
                timedOut = true;
                *owner.clock += kTimeoutUs + 1;
                ds->CheckNonMasterDatastore();
            };
        owner.files = failing.GetPtr();
        auto remove = [&] {
            if (c.left)
                ds->RemoveLeftPowerOffFile(Vm("vm1"));
            else
                ds->RemovePowerOffFile(Vm("vm1"));
        };
        if (c.before) remove();
        EXPECT_TRUE(ds->AddPowerOffFile(Vm("vm1"), Record()));
        if (c.creation == Cancelled) {
            EXPECT_EQ(ds->CancelPowerOffFileCreation(Vm("vm1")), 0u);
        }
        if (c.ran) owner.Drain();
        if (!c.before) remove();
        owner.Drain();
        owner.files = nullptr;
        EXPECT_EQ(Exists(File("vm1")), c.stands);
        std::vector<CD::PowerOffFileOpStatus> answered;
        for (const auto& [vmPath, status] : answers) answered.push_back(status);
        const std::map<Creation, std::vector<CD::PowerOffFileOpStatus>> expected = {
            {Runs, {CD::PowerOffFileOk}},
            {Cancelled, {}},
            {Fails, {CD::PowerOffFileError}},
            {TimesOut, {CD::PowerOffFileTimedOut}},
        };
        EXPECT_EQ(answered, expected.at(c.creation));
    }
    // With no response of this process, the left file goes.
    NewProcess();
    WriteFile(File("vm3"), "domain-1");
    ds->RemoveLeftPowerOffFile(Vm("vm3"));
    owner.Drain();
    EXPECT_FALSE(Exists(File("vm3")));
}

TEST_F(PowerOffFiles, ARemovalWaitsForAccess) {
    ASSERT_TRUE(ds->AddPowerOffFile(Vm("vm1"), Record()));
    owner.Drain();
    ds->AccessibilityChange("", false);
    ds->RemovePowerOffFile(Vm("vm1"));
    EXPECT_TRUE(owner.queued.empty());
    EXPECT_TRUE(Exists(File("vm1")));
}

}  // namespace
