#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileInt.h"
#include "lib/file/test/TempDir.h"
#include "lib/misc/msg.h"

namespace {

using QelFileTest::TempDir;
using QelFileTest::WriteFile;

// A child process that signals the parent and waits for its word, over pipes,
// so that each step of the protocol is seen while the child holds its lock.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body) {
        if (pipe(_up) != 0 || pipe(_down) != 0) abort();
        _pid = fork();
        if (_pid == 0) {
            close(_up[0]);
            close(_down[1]);
            _exit(body(*this));
        }
        close(_up[1]);
        close(_down[0]);
    }
    ~Child() {
        close(_up[0]);
        close(_down[1]);
        if (_pid > 0 && !_reaped) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    // In the child.
    void Tell(char c) {
        if (write(_up[1], &c, 1) != 1) _exit(90);
    }
    char Await() {
        char c = 0;
        return read(_down[0], &c, 1) == 1 ? c : 0;
    }
    // In the parent.
    char Hear(int timeoutMs = 10000) {
        struct pollfd p = {_up[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return 0;
        char c = 0;
        return read(_up[0], &c, 1) == 1 ? c : 0;
    }
    void Say(char c) {
        if (write(_down[1], &c, 1) != 1) ADD_FAILURE() << "child gone";
    }
    int Wait() {
        int status = 0;
        waitpid(_pid, &status, 0);
        _reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return _pid; }

private:
    int _up[2];
    int _down[2];
    pid_t _pid = -1;
    bool _reaped = false;
};

// Holds a lock of the given kind until told to release it.
std::function<int(Child&)> Holder(const std::string& path, bool readOnly) {
    return [path, readOnly](Child& self) {
        int err = 0;
        FileLockToken* token = FileLock_Lock(path.c_str(), readOnly, 5000, &err, nullptr);
        if (token == nullptr) return 10 + err;
        self.Tell('A');
        self.Await();
        return FileLock_Unlock(token, &err, nullptr) ? 0 : 20;
    };
}

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    char** names = nullptr;
    int n = File_ListDirectory(dir.c_str(), &names);
    for (int i = 0; i < n; ++i) {
        out.insert(names[i]);
        free(names[i]);
    }
    free(names);
    return out;
}

size_t MemberCount(const std::string& dir) {
    size_t n = 0;
    for (const std::string& name : Names(dir)) n += name[0] == 'M';
    return n;
}

// A clock whose sleeps only move it on (now in milliseconds).
struct VirtualClock {
    uint64_t now = 1000000;
    uint64_t slept = 0;
    FileLockClock clock{[](void* c) { return static_cast<VirtualClock*>(c)->now * 1000; },
                        [](void* c, uint32_t ms) {
                            auto* self = static_cast<VirtualClock*>(c);
                            self->now += ms;
                            self->slept += ms;
                        },
                        this};
    VirtualClock() { FileLock_SetClock(&clock); }
    ~VirtualClock() { FileLock_SetClock(nullptr); }
};

std::string Record(const std::string& text) {
    std::string r = text;
    r.resize(FILELOCK_DATA_SIZE, '\0');
    return r;
}

TEST(FileLock, SharedHoldersTogetherThenExclusiveTimesOut) {
    TempDir dir;
    std::string path = dir.Path("vm.cfg");
    Child first(Holder(path, true));
    Child second(Holder(path, true));
    // Both report holding before either is told to let go.
    ASSERT_EQ(first.Hear(), 'A');
    ASSERT_EQ(second.Hear(), 'A');
    EXPECT_EQ(MemberCount(path + ".lck"), 2u);

    // A single attempt gives up at once.
    int err = 0;
    EXPECT_EQ(FileLock_Lock(path.c_str(), false, FILELOCK_TRY_LOCK, &err, nullptr), nullptr);
    EXPECT_EQ(err, EAGAIN);

    // A bounded wait waits out its time, then leaves no member file behind.
    MsgList* msgs = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FileLock_Lock(path.c_str(), false, 300, &err, &msgs), nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err, EAGAIN);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    ASSERT_NE(msgs, nullptr);
    EXPECT_STREQ(msgs->id, "msg.fileLock.posix");
    MsgList_Free(msgs);
    EXPECT_EQ(MemberCount(path + ".lck"), 2u);

    // A further shared holder is not kept out by the shared ones.
    FileLockToken* shared = FileLock_Lock(path.c_str(), true, FILELOCK_TRY_LOCK, &err, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(FileLock_Unlock(shared, &err, nullptr));

    // An exclusive locker that waits gets the lock once both holders leave.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.Say('R');
        second.Say('R');
    });
    FileLockToken* exclusive = FileLock_Lock(path.c_str(), false, 5000, &err, nullptr);
    releaser.join();
    ASSERT_NE(exclusive, nullptr) << err;
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(MemberCount(path + ".lck"), 1u);
    EXPECT_TRUE(FileLock_Unlock(exclusive, &err, nullptr));
    EXPECT_FALSE(File_Exists((path + ".lck").c_str()));
}

TEST(FileLock, ExclusiveHolderKeepsSharedOut) {
    TempDir dir;
    std::string path = dir.Path("x");
    Child holder(Holder(path, false));
    ASSERT_EQ(holder.Hear(), 'A');
    int err = 0;
    EXPECT_EQ(FileLock_Lock(path.c_str(), true, 150, &err, nullptr), nullptr);
    EXPECT_EQ(err, EAGAIN);
    holder.Say('R');
    EXPECT_EQ(holder.Wait(), 0);
    FileLockToken* token = FileLock_Lock(path.c_str(), true, FILELOCK_TRY_LOCK, &err, nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

TEST(FileLock, DeadLocalMemberIsRemoved) {
    TempDir dir;
    std::string path = dir.Path("data");
    Child crashed([&](Child& self) {
        int err = 0;
        if (FileLock_Lock(path.c_str(), false, 1000, &err, nullptr) == nullptr) return 1;
        self.Tell('A');
        return 0;  // ends holding the lock
    });
    ASSERT_EQ(crashed.Hear(), 'A');
    ASSERT_EQ(crashed.Wait(), 0);
    ASSERT_EQ(MemberCount(path + ".lck"), 1u);

    int err = 0;
    FileLockToken* token = FileLock_Lock(path.c_str(), false, FILELOCK_TRY_LOCK, &err, nullptr);
    ASSERT_NE(token, nullptr) << err;
    EXPECT_EQ(MemberCount(path + ".lck"), 1u);  // ours alone
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
    EXPECT_FALSE(File_Exists((path + ".lck").c_str()));
}

TEST(FileLock, CorruptMemberFilesAreRemoved) {
    TempDir dir;
    std::string path = dir.Path("data");
    std::string lockDir = path + ".lck";
    ASSERT_EQ(mkdir(lockDir.c_str(), 0777), 0);
    // Each would hold the lock ahead of us if it were taken for a member.
    const std::string bad[] = {
        std::string(511, 'x'),
        Record("uuid=h 1-1(a) 1 X"),                      // 4 fields
        Record("uuid=h 1-1(a) 1 Q 1 lc=1"),               // neither S nor X
        Record("uuid=h 1-1(a) one X 1 lc=1"),             // ticket not a number
        Record("uuid=h 1-1(a) 1 X 1 lc"),                 // not a pair
        Record("uuid=h 1-1(a) 1 X 1 =v"),                 // no name
        Record("uuid=h 1-1(a) 1 X 1 a=1 b=1 c=1 d=1 e=1 f=1 g=1 h=1 i=1 j=1 k=1 l=1"),  // 17
    };
    int n = 0;
    for (const std::string& contents : bad) {
        char name[32];
        snprintf(name, sizeof name, "M%05d.lck", n++);
        WriteFile(lockDir + "/" + name, contents);
    }
    WriteFile(lockDir + "/stray", "x");  // not a lock-file name

    int err = 0;
    FileLockToken* token = FileLock_Lock(path.c_str(), false, FILELOCK_TRY_LOCK, &err, nullptr);
    ASSERT_NE(token, nullptr) << err;
    std::set<std::string> left = Names(lockDir);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left.count(token->lockFilePath + lockDir.size() + 1), 1u);
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

TEST(FileLock, ForeignMemberIsNeverRemovedAndBlocks) {
    TempDir dir;
    std::string path = dir.Path("data");
    std::string lockDir = path + ".lck";
    ASSERT_EQ(mkdir(lockDir.c_str(), 0777), 0);
    // Another host's holder whose process number does not exist here.
    WriteFile(lockDir + "/M00007.lck", Record("uuid=elsewhere 999999999-5(qel) 1 X 5 lc=1"));
    int err = 0;
    EXPECT_EQ(FileLock_Lock(path.c_str(), true, FILELOCK_TRY_LOCK, &err, nullptr), nullptr);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(Names(lockDir), std::set<std::string>{"M00007.lck"});
}

TEST(FileLock, AbandonedEntryDirectoryIsDiscarded) {
    TempDir dir;
    std::string path = dir.Path("data");
    std::string lockDir = path + ".lck";
    // A locker that died while choosing its number: its entry directory, its
    // entry file and a member file (of another host, so only the discard
    // can remove it) stay behind.
    Child crashed([&](Child&) {
        if (mkdir(lockDir.c_str(), 0777) != 0 || mkdir((lockDir + "/D01234.lck").c_str(), 0777) != 0) {
            return 1;
        }
        WriteFile(lockDir + "/E01234.lck", "");
        WriteFile(lockDir + "/M01234.lck", Record("uuid=elsewhere 1-1(qel) 1 X 1 lc=1"));
        return 0;
    });
    ASSERT_EQ(crashed.Wait(), 0);

    VirtualClock clock;
    int err = 0;
    FileLockToken* token = FileLock_Lock(path.c_str(), false, FILELOCK_INFINITE_WAIT, &err, nullptr);
    ASSERT_NE(token, nullptr) << err;
    std::set<std::string> left = Names(lockDir);
    EXPECT_EQ(left.count("D01234.lck") + left.count("E01234.lck") + left.count("M01234.lck"), 0u);
    EXPECT_EQ(left.size(), 1u);
    // Seen by 42 scans 200 ms apart (8.2 s), discarded by the 42nd, and one
    // more pause before the scan that finds the directory clear.
    EXPECT_EQ(clock.slept, 42u * 200u);
    EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

// The exit code of a forked locker whose wait did not end.
constexpr int kWaitedForever = 99;

// A virtual clock for a forked locker: a wait that never ends passes a
// virtual hour at once and ends the child; a file can be put in place at a
// given virtual time of the wait.
struct ChildClock : VirtualClock {
    std::string dropPath;
    uint64_t dropAfter = 0;
    ChildClock() {
        clock.sleepMsec = [](void* context, uint32_t ms) {
            auto* self = static_cast<ChildClock*>(static_cast<VirtualClock*>(context));
            self->now += ms;
            self->slept += ms;
            if (!self->dropPath.empty() && self->slept >= self->dropAfter) {
                WriteFile(self->dropPath, "");
                self->dropPath.clear();
            }
            if (self->slept > 3600000) _exit(kWaitedForever);
        };
        FileLock_SetClock(&clock);
    }
};

// Entries named like an entry directory that stand for no locker (the lock
// directories are world-writable) or that the discard cannot remove are
// passed over; waiting for a real one counts against the maximum wait.
TEST(FileLock, EntryDirectoriesWithinTheMaximumWait) {
    enum class Entry { PlainFile, FullDirectory, EmptyDirectory, FilledWhileWatched };
    const struct {
        const char* name;
        Entry entry;
        uint32_t maxWait;
        bool locks;
        uint64_t slept;  // virtual milliseconds
    } cases[] = {
        {"plain file", Entry::PlainFile, FILELOCK_TRY_LOCK, true, 0},
        {"full directory", Entry::FullDirectory, FILELOCK_TRY_LOCK, true, 0},
        {"entry directory, try", Entry::EmptyDirectory, FILELOCK_TRY_LOCK, false, 0},
        {"entry directory, 1 s", Entry::EmptyDirectory, 1000, false, 1000},
        // Discarded after 42 scans, but it cannot be removed any more.
        {"filled while watched", Entry::FilledWhileWatched, FILELOCK_INFINITE_WAIT, true,
         42 * 200},
    };
    enum { Done = 0, Locked, NotLocked, OtherError, WrongWait, EntryGone, Unlock };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.Path("data");
        std::string lockDir = path + ".lck";
        std::string entry = lockDir + "/D01234.lck";
        ASSERT_EQ(mkdir(lockDir.c_str(), 0777), 0);
        if (c.entry == Entry::PlainFile) {
            WriteFile(entry, "");
        } else {
            ASSERT_EQ(mkdir(entry.c_str(), 0777), 0);
            if (c.entry == Entry::FullDirectory) WriteFile(entry + "/left", "");
        }
        Child locker([&](Child&) {
            ChildClock clock;
            if (c.entry == Entry::FilledWhileWatched) {
                clock.dropPath = entry + "/left";
                clock.dropAfter = 4000;
            }
            int err = 0;
            FileLockToken* token = FileLock_Lock(path.c_str(), false, c.maxWait, &err, nullptr);
            if (clock.slept != c.slept) return WrongWait;
            if (!c.locks) {
                if (token != nullptr) return Locked;
                return err == EAGAIN ? Done : OtherError;
            }
            if (token == nullptr) return NotLocked;
            if (!File_Exists(entry.c_str())) return EntryGone;
            return FileLock_Unlock(token, &err, nullptr) ? Done : Unlock;
        });
        EXPECT_EQ(locker.Wait(), Done);
    }
}

// Lockers that give up before an abandoned entry directory is old enough to
// be discarded leave its age to the next ones of the process.
TEST(FileLock, AbandonedEntryDirectoryAgesAcrossShortWaits) {
    TempDir dir;
    std::string path = dir.Path("data");
    std::string lockDir = path + ".lck";
    ASSERT_EQ(mkdir(lockDir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((lockDir + "/D01234.lck").c_str(), 0777), 0);
    Child locker([&](Child&) {
        ChildClock clock;
        int err = 0;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (FileLock_Lock(path.c_str(), false, 3500, &err, nullptr) != nullptr) return attempt;
            if (err != EAGAIN) return 10 + attempt;
        }
        FileLockToken* token = FileLock_Lock(path.c_str(), false, 3500, &err, nullptr);
        if (token == nullptr) return 20;
        if (File_Exists((lockDir + "/D01234.lck").c_str())) return 21;
        if (clock.slept > 3 * 3500) return 22;
        return FileLock_Unlock(token, &err, nullptr) ? 0 : 23;
    });
    EXPECT_EQ(locker.Wait(), 0);
}

TEST(FileLock, SharedLockOnUnwritablePlaceIsImplicit) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // passable, so that the refusal is mkdir's
    std::string sub = dir.Path("ro");
    ASSERT_EQ(mkdir(sub.c_str(), 0555), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    std::string path = sub + "/file";
    // A child drops to an unprivileged user, for whom the directory is closed.
    Child child([&](Child&) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
        int err = 0;
        FileLockToken* shared = FileLock_Lock(path.c_str(), true, FILELOCK_TRY_LOCK, &err, nullptr);
        if (shared == nullptr || err != 0) return 2;
        if (shared->lockFilePath != FILELOCK_IMPLICIT_READ_SENTINEL) return 3;
        if (File_Exists((path + ".lck").c_str())) return 4;
        if (!FileLock_Unlock(shared, &err, nullptr)) return 5;
        if (FileLock_Lock(path.c_str(), false, FILELOCK_TRY_LOCK, &err, nullptr) != nullptr) return 6;
        return err == EACCES ? 0 : 7;
    });
    EXPECT_EQ(child.Wait(), 0);
}

// The mechanism of the hypervisor kernel, over this host's emulation of its
// exclusive-lock open.
TEST(FileLock, KernelLockFileExcludesAndIsRemoved) {
    TempDir dir;
    std::string path = dir.Path("ds");
    int err = 0;
    FileLockToken* first = FileLockIntrinsicMandatory(path.c_str(), false, &err);
    ASSERT_NE(first, nullptr) << err;
    EXPECT_FALSE(first->portable);
    EXPECT_TRUE(File_Exists((path + ".lck").c_str()));
    EXPECT_EQ(FileLockIntrinsicMandatory(path.c_str(), true, &err), nullptr);
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(FileUnlockIntrinsic(first), 0);
    EXPECT_FALSE(File_Exists((path + ".lck").c_str()));
}

TEST(FileLock, NormalizedPaths) {
    TempDir dir;
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"name", "./name"},
        {"/top", "/top"},
        {dir.path() + "//sub/../f", dir.path() + "/f"},
    };
    ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
    for (const Case& c : cases) {
        char* got = FileLockNormalizePath(c.in.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, c.out) << c.in;
        free(got);
    }
}

TEST(FileLockRecord, ByteExactRoundTrip) {
    TempDir dir;
    LockValues mine;
    mine.machineID = "q3XJ2u-5bR4AAAAA";
    mine.executionID = "4242-56789(qel)";
    mine.lamportNumber = 17;
    mine.lockType = "X";
    mine.locationChecksum = "123456";
    std::string record = FileLockMemberRecord(mine);
    ASSERT_EQ(record.size(), 512u);
    EXPECT_EQ(record, Record("q3XJ2u-5bR4AAAAA 4242-56789(qel) 17 X 56789 lc=123456"));

    WriteFile(dir.Path("M00001.lck"), record);
    LockValues read;
    ASSERT_EQ(FileLockMemberValues(dir.path().c_str(), "M00001.lck", &read), 0);
    EXPECT_EQ(read.machineID, mine.machineID);
    EXPECT_EQ(read.executionID, mine.executionID);
    EXPECT_EQ(read.lamportNumber, 17u);
    EXPECT_EQ(read.lockType, "X");
    EXPECT_TRUE(read.hasLocationChecksum);
    EXPECT_EQ(read.locationChecksum, "123456");
    EXPECT_EQ(read.memberName, "M00001.lck");
}

TEST(FileLockRecord, EarlierLayoutsAndExtraPairs) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string executionID;
        uint32_t ticket;
        bool hasChecksum;
    } cases[] = {
        // The bare process number with its start time in the fifth field.
        {"host 1234 3 S 99 lc=7", "1234-99", 3, true},
        // Five fields: no pairs at all.
        {"host 1234-5(a) 4 X 5", "1234-5(a)", 4, false},
        // Unknown pairs are ignored.
        {"host 1-2(b) 5 S 2 zz=1 lc=8", "1-2(b)", 5, true},
    };
    for (const Case& c : cases) {
        WriteFile(dir.Path("M00002.lck"), Record(c.text));
        LockValues v;
        ASSERT_EQ(FileLockMemberValues(dir.path().c_str(), "M00002.lck", &v), 0) << c.text;
        EXPECT_EQ(v.executionID, c.executionID) << c.text;
        EXPECT_EQ(v.lamportNumber, c.ticket) << c.text;
        EXPECT_EQ(v.hasLocationChecksum, c.hasChecksum) << c.text;
    }
    LockValues none;
    EXPECT_EQ(FileLockMemberValues(dir.path().c_str(), "M09999.lck", &none), ENOENT);
}

TEST(FileLockRecord, PriorityByTicketThenName) {
    struct Case {
        uint32_t memberTicket;
        const char* memberName;
        bool priority;
    } cases[] = {
        {4, "M99999.lck", true},
        {6, "M00000.lck", false},
        {5, "M00100.lck", true},
        {5, "M00300.lck", false},
        {5, "M00200.lck", false},  // itself
    };
    LockValues locker;
    locker.lamportNumber = 5;
    locker.memberName = "M00200.lck";
    for (const Case& c : cases) {
        LockValues member;
        member.lamportNumber = c.memberTicket;
        member.memberName = c.memberName;
        EXPECT_EQ(FileLockHasPriority(member, locker), c.priority) << c.memberName;
    }
}

TEST(FileLockIds, NamesChecksumsAndExecutionIds) {
    struct NameCase {
        const char* name;
        bool valid;
    } names[] = {{"M00001.lck", true}, {"D65535.lck", true},  {"E12345.lck", true},
                 {"X00001.lck", false}, {"M0001.lck", false}, {"M00001.lock", false},
                 {"M00001", false},     {"Mabcde.lck", false}};
    for (const NameCase& c : names) EXPECT_EQ(FileLockValidName(c.name), c.valid) << c.name;

    struct SumCase {
        const char* path;
        const char* sum;
    } sums[] = {{"", "5381"}, {"/a", "5861557"}, {"\xff", "177572"}};
    for (const SumCase& c : sums) {
        char* sum = FileLockLocationChecksum(c.path);
        EXPECT_STREQ(sum, c.sum) << c.path;
        free(sum);
    }

    const char* machine = FileLockGetMachineID();
    EXPECT_EQ(strlen(machine), 16u);
    EXPECT_EQ(strchr(machine, '/'), nullptr);
    EXPECT_EQ(FileLockGetMachineID(), machine);
    EXPECT_TRUE(FileLockMachineIDMatch(machine, machine));
    EXPECT_FALSE(FileLockMachineIDMatch("uuid=x", "uuid=x"));

    char* mine = FileLockGetExecutionID();
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(std::regex_match(mine, std::regex(std::to_string(getpid()) + "-[1-9][0-9]*\\(.*\\)")))
        << mine;
    EXPECT_TRUE(FileLockValidExecutionID(mine));
    std::string restarted = std::to_string(getpid()) + "-1(qel)";
    EXPECT_FALSE(FileLockValidExecutionID(restarted.c_str()));
    EXPECT_TRUE(FileLockValidExecutionID(std::to_string(getpid()).c_str()));  // no start time
    EXPECT_TRUE(FileLockValidExecutionID("garbage"));                         // assumed valid
    free(mine);

    Child ended([](Child&) { return 0; });
    pid_t gone = ended.pid();
    ended.Wait();
    EXPECT_EQ(FileLockProcessDescriptor(gone), nullptr);
    EXPECT_FALSE(FileLockValidExecutionID((std::to_string(gone) + "-5(x)").c_str()));
}

}  // namespace
