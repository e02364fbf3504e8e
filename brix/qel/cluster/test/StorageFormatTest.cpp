// The shared-storage files against an independent python3 codec
// (tests/peers/qelstorage.py, struct only): what the agent writes python
// reads field by field, and what python writes the agent reads; a python
// process holding a file's lock stands for another host.

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/common/QelPaths.h"
#include "quillet/system/Clock.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;
using CD = ClusterDatastore;

// Runs a python script as a second implementation of the on-disk layouts and compares its view
// with the agent's. In one direction the agent writes a file under the scratch datastore and the
// script's printed text is matched; in the other the script writes first and the agent's objects
// are checked field by field. Datastore work sits in the fixture owner's queue, so a test that
// heartbeats must drain it before it reads a file. The lock test uses no codec: it keeps a python
// process alive and steers it through a flag file.
const std::string kCodec = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelstorage.py";

// Error output is merged into the returned text, so a python traceback shows up in the failed
// assertion that prints it. The path is put between single quotes for the shell and must hold none
// itself; command goes in unquoted. Status is the exit code, or -1 when the pipe could not be
// opened or python was ended by a signal.
std::string Codec(const std::string& command, const std::string& path, int& status) {
    std::string out;
    FILE* pipe = ::popen(("python3 '" + kCodec + "' " + command + " '" + path + "' 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    // Comes after the pipe is read to its end: closed earlier, a python still printing would be
    // hit by a broken pipe. The result is a wait status, not an exit code: exit code 3 arrives as
    // 0x300.
    const int rc = ::pclose(pipe);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class StorageFormat : public StorageDir {};

TEST_F(StorageFormat, PythonReadsTheProtectedListTheAgentWrites) {
    Ref<CD> ds(new CD(owner, datastore, 1, 0));
    CD::QELAcquireStatus result;
    ASSERT_TRUE(ds->AcquireLocal(false, false, result));
    ASSERT_EQ(result, CD::AcquireOk);
    CD::VmProtectionState full;
    full.memReservation = 100;
    full.cpuReservation = 200;
    // A negative number shows that the sign survives the encoding.
    full.staticMemOverhead = -3;
    full.stmStartTimeUSecs = 44;
    full.stmVMFailoverPreferredHostId = "host-7";
    full.vmFdId = "fd-a";
    full.agentVmType = 2;
    full.pmemFailoverEnabled = 1;
    CD::VmProtectionState pmemOff;
    // Zero is a stored value here, not an unset one: python must print pmem=0 for this VM and
    // pmem=- for the one written with defaults.
    pmemOff.pmemFailoverEnabled = 0;
    // The last argument is the slot. Slots 0, 2 and 3 are written, which leaves a gap at 1; slot
    // n's record starts at byte (n + 1) * 1024, so slot 2 lies at 3072.
    ASSERT_EQ(ds->WriteProtectedListEntry("/tarvo/volumes/ds1/a/a.tqx", full, 0), 0);
    ASSERT_EQ(ds->WriteProtectedListEntry("/tarvo/volumes/ds1/b/b.tqx", CD::VmProtectionState(), 2),
              0);
    ASSERT_EQ(ds->WriteProtectedListEntry("/tarvo/volumes/ds1/c/c.tqx", pmemOff, 3), 0);
    ASSERT_EQ(CD::ClearProtectedListEntry(*ds->GetProtectedList()->file, 1), 0);
    auto list = ds->GetProtectedList();
    // Python is to find four records, so the list in memory has four slots before the version is
    // written.
    list->slots.resize(4);
    ASSERT_EQ(ds->UpdateProtectedListVersion(12), 0);
    int status = 0;
    const std::string out = Codec("read-protected", agentDir + "/protectedlist", status);
    EXPECT_EQ(status, 0) << out;
    // The text is compared whole, so a surplus record or a value in the wrong field fails too.
    EXPECT_EQ(out,
              "version 12 records 4\n"
              "0 mem=100 cpu=200 overhead=-3 stmStart=44 stmHost=host-7 "
              "path=/tarvo/volumes/ds1/a/a.tqx fdId=fd-a agentVmType=2 pmem=1\n"
              "1 empty\n"
              "2 mem=- cpu=- overhead=- stmStart=- stmHost=- path=/tarvo/volumes/ds1/b/b.tqx "
              "fdId=- agentVmType=- pmem=-\n"
              "3 mem=- cpu=- overhead=- stmStart=- stmHost=- path=/tarvo/volumes/ds1/c/c.tqx "
              "fdId=- agentVmType=- pmem=0\n");
}

TEST_F(StorageFormat, TheAgentReadsTheProtectedListPythonWrites) {
    // The codec writes straight into the agent directory, which therefore has to exist before any
    // datastore object is made.
    MakeAgentDir();
    int status = 0;
    const std::string out = Codec("write-protected", agentDir + "/protectedlist", status);
    ASSERT_EQ(status, 0) << out;
    Ref<CD> ds(new CD(owner, datastore, 1, 0));
    CD::QELAcquireStatus result;
    ASSERT_TRUE(ds->AcquireLocal(false, true, result));
    ASSERT_EQ(result, CD::AcquireOk);
    auto list = ds->GetProtectedList();
    EXPECT_EQ(list->version, 12u);
    // Stops the test here on a wrong count, as slots up to index 3 are read below.
    ASSERT_EQ(list->slots.size(), 4u);
    EXPECT_FALSE(list->slots[1]);
    // Goes by path rather than by a fixed slot, which checks the index map along with the record;
    // at() throws if the path was not loaded.
    const CD::VmProtectionState& a = *list->slots[list->pathToIndex.at("/tarvo/volumes/ds1/a/a.tqx")];
    EXPECT_EQ(a.memReservation, 100);
    EXPECT_EQ(a.cpuReservation, 200);
    EXPECT_EQ(a.staticMemOverhead, -3);
    EXPECT_EQ(a.stmStartTimeUSecs, 44);
    EXPECT_EQ(a.stmVMFailoverPreferredHostId, "host-7");
    EXPECT_EQ(a.vmFdId, "fd-a");
    EXPECT_EQ(a.agentVmType, 2);
    EXPECT_EQ(a.pmemFailoverEnabled, 1);
    EXPECT_EQ(list->pathToIndex.at("/tarvo/volumes/ds1/b/b.tqx"), 2u);
    // An unset flag reads back as -1, apart from the stored 0 of the next slot.
    EXPECT_EQ(list->slots[2]->pmemFailoverEnabled, -1);
    EXPECT_EQ(list->slots[3]->pmemFailoverEnabled, 0);
    ds->Release();
}

TEST_F(StorageFormat, PythonReadsTheHeartbeatAndPowerOnFiles) {
    Ref<HBDatastore> hb(new HBDatastore(owner, {0, 0, 0, 60'000'000}, "host-1", datastore));
    hb->Enable(1);
    owner.version = 31;
    owner.isolated = true;
    // The first path holds a blank and the second is 600 bytes long. The set sorts '/' before 'p',
    // which fixes the order of the lines expected below.
    owner.vms = {"/tarvo/volumes/ds1/vm one/vm one.tqx", std::string(600, 'p')};
    // Taken from the same monotonic clock as the heartbeats and before the first of them, so the
    // time in the file may not be earlier.
    const int64_t before = Quillet::System::GetMonotonicTimeUs();
    for (int i = 0; i < 2; ++i) {
        // What this hands to the owner's queue runs only in Drain, hence a drain in each round and
        // before python reads.
        hb->Heartbeat(Quillet::System::GetMonotonicTimeUs());
        owner.Drain();
    }
    int status = 0;
    std::string out = Codec("read-heartbeat", agentDir + "/host-1-hb", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_GE(std::stoll(out), before);
    out = Codec("read-poweron", agentDir + "/host-1-poweron", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "version 31 isolated 1\n/tarvo/volumes/ds1/vm one/vm one.tqx\n" +
                       std::string(600, 'p') + "\n");
    hb->Disable(false);
    owner.Drain();
}

TEST_F(StorageFormat, TheAgentReadsTheVolumeHeartbeatRegionPythonWrites) {
    int status = 0;
    const std::string device = datastore + "/device";
    const std::string out = Codec("write-volume", device, status);
    ASSERT_EQ(status, 0) << out;
    TarvoUtils::Init();
    // A process-wide switch, on just while the library loads and put back at once so that later
    // tests do not inherit it.
    QelSimulatorMode = true;
    TarvoUtils::SetProductSource([](std::string& v, std::string& b) { v = "7.0"; b = "1"; return true; });
    TarvoUtils::GetInstance()->LoadLibrary();
    QelSimulatorMode = false;
    TarvoUtils::HostCounters changed;
    // The map gives the counters last seen. Only a host whose counter moved comes back, with its
    // new value: the first goes from 1 to 50, while the other two must not be reported.
    EXPECT_EQ(TarvoUtils::GetInstance()->GetActiveHosts(
                  datastore, device,
                  {{"00:50:56:00:00:01", 1}, {"00:50:56:00:00:02", 70}, {"00:50:56:00:00:03", 1}},
                  changed),
              0);
    EXPECT_EQ(changed, (TarvoUtils::HostCounters{{"00:50:56:00:00:01", 50}}));
}

// Another host (a python process) holds its heartbeat file locked: the
// agent cannot open it, and the cleanup leaves that host's files alone.
TEST_F(StorageFormat, AFileLockedByAnotherProcessIsBusyAndSurvivesCleanup) {
    MakeAgentDir();
    // The holder keeps its lock while the flag file exists, and for 20 seconds at most. If an
    // assertion ends the test early, TearDown removes the flag with the scratch directory and the
    // holder still exits.
    const std::string hbPath = agentDir + "/other-hb", flag = root + "/hold";
    WriteFile(hbPath, "");
    WriteFile(agentDir + "/other-poweron", "1\n0\n0\n");
    WriteFile(flag, "");
    const std::string holder =
        "python3 -c \"import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'r+')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "print('held', flush=True)\n"
        "end = time.monotonic() + 20\n"
        "while os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.02)\n"
        "\" '" + hbPath + "' '" + flag + "'";
    FILE* pipe = ::popen(holder.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[16] = {};
    // Blocks until python reports the lock as taken, so the open below cannot run ahead of it. If
    // python fails to start, the read ends without a line and the test stops.
    ASSERT_TRUE(std::fgets(line, sizeof line, pipe));
    EXPECT_STREQ(line, "held\n");
    Ref<ClusterFileIO::File> file;
    EXPECT_EQ(ClusterFileIO::GetInstance()->OpenFile(hbPath, ClusterFileIO::kLockFlag | 02, 0, file),
              EBUSY);
    ClusterHostList list;
    ClusterHostEntry self;
    self.hostId = "host-1";
    self.heartbeatDatastores = {datastore};
    // The list names host-1 alone, so the files of "other" are due for removal and the lock is
    // what keeps them.
    list.hosts.push_back(self);
    HBDatastore::CleanupDir(owner, list);
    EXPECT_TRUE(Exists(hbPath));
    // This file is not locked itself: the lock on the heartbeat file protects both.
    EXPECT_TRUE(Exists(agentDir + "/other-poweron"));
    ::unlink(flag.c_str());
    ::pclose(pipe);
    // Once the host is gone its files go too.
    HBDatastore::CleanupDir(owner, list);
    // Closing the pipe waited for the holder to exit, which freed its lock; the same list now lets
    // both files go.
    EXPECT_FALSE(Exists(hbPath));
    EXPECT_FALSE(Exists(agentDir + "/other-poweron"));
}

// The distributed-storage protection records, one per line: python reads
// the agent's text field by field, and the agent reads python's, including
// runs of blanks, a string holding blanks and a record cut after field 8.
TEST_F(StorageFormat, DraloRecordsBothWays) {
    CD::VmProtectionState full;
    full.version = 7;
    full.memReservation = 100;
    // cpuReservation stays unset between two set fields, so python must see the gap (cpu=-)
    // without shifting what follows.
    full.staticMemOverhead = -2;
    full.vmFdId = "fd a b";
    full.stmVMFailoverPreferredHostId = "host-7";
    full.stmStartTimeUSecs = 44;
    full.agentVmType = 2;
    full.pmemFailoverEnabled = 1;
    CD::VmProtectionState bare;
    bare.version = 8;
    bare.vmFdId = "";
    const std::string file = root + "/dralo.txt";
    WriteFile(file, CD::DraloVmProtectionRec::From(full, "fd1").ToText() + "\n" +
                        CD::DraloVmProtectionRec::From(bare, "fd1").ToText() + "\n");
    int status = 0;
    std::string out = Codec("read-dralo", file, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "format=1 fd=fd1 version=7 mem=100 cpu=- overhead=-2 fdId=fd a b stmHost=host-7 "
              "stmStart=44 agentVmType=2 pmem=1\n"
              "format=1 fd=fd1 version=8 mem=- cpu=- overhead=- fdId= stmHost=- stmStart=- "
              "agentVmType=- pmem=-\n");

    // Writes to the same path again; the count of four lines below also shows that the agent's two
    // records were replaced.
    out = Codec("write-dralo", file, status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    // One object takes all four lines in turn, so Parse has to clear what the line before left
    // behind.
    CD::DraloVmProtectionRec rec;
    ASSERT_TRUE(rec.Parse(lines[0], false));
    EXPECT_EQ(rec.ToText(), lines[0]);
    EXPECT_EQ(rec.vmFdId, std::optional<std::string>("fd a b"));
    ASSERT_TRUE(rec.Parse(lines[1], false));
    EXPECT_EQ(rec.version, 8u);
    // An optional that holds a value tests true even when that value is 0, so this fails on any
    // field left over from the first record, such as its "fd a b".
    EXPECT_FALSE(rec.memReservation || rec.vmFdId || rec.stmStartTimeUSecs || rec.agentVmType);
    ASSERT_TRUE(rec.Parse(lines[2], false));
    EXPECT_EQ(rec.faultDomainId, "fd2");
    EXPECT_EQ(rec.agentVmType, std::optional<int32_t>(3));
    EXPECT_FALSE(rec.Parse(lines[3], false));
}

}  // namespace
