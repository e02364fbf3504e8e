#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileInt.h"
#include "lib/file/test/TempDir.h"

namespace {

using QelFileTest::TempDir;
using QelFileTest::WriteFile;

TEST(FileIOMsgError, CodesGiveTheirIds) {
    struct Case {
        FileIOResult code;
        const char* id;
    } cases[] = {
        {0, "@&!*@*@(msg.fileio.success)Success"},
        {5, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
        {10, "@&!*@*@(msg.fileio.noSpc)There is no space left on the device"},
        {11, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device"},
        {40, "@&!*@*@(msg.fileio.unknown)Unknown error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(FileIO_MsgError(c.code), c.id) << c.code;
}

TEST(FileIOMsgErrorDeathTest, EndMarkerStops) {
    EXPECT_DEATH(FileIO_MsgError(FILEIO_ERROR_LAST), "NOT_IMPLEMENTED .*lib/file/fileIO:");
}

TEST(FileIOErrno2Result, Table) {
    struct Case {
        int error;
        FileIOResult result;
    } cases[] = {{EFBIG, 9},  {EACCES, 7}, {EEXIST, 3},  {ENOENT, 6}, {ENAMETOOLONG, 8},
                 {EDQUOT, 11}, {ENOSPC, 10}, {EBUSY, 2}, {EROFS, 2},  {0, 2}};
    for (const Case& c : cases) EXPECT_EQ(FileIOErrno2Result(c.error), c.result) << c.error;
}

TEST(FileIOLockBits, ResolutionAndKernelOpenFlag) {
    struct Case {
        uint32_t access;
        bool zukernel;
        uint32_t resolved;
        uint32_t kernelFlag;
    } cases[] = {
        {0x20 | 0x1, false, 0x100000 | 0x1, 0},
        {0x20 | 0x1, true, 0x200000 | 0x1, 0x10000000},
        {0x2000, false, 0x200000, 0x10000000},
        {0x8000 | 0x2000, true, 0x8000 | 0x200000, 0x200000},
        {0x4000 | 0x2000, true, 0x4000 | 0x200000, 0x8000000},
        {0x400000 | 0x2, true, 0x400000 | 0x2, 0x400000},
        {0x3, true, 0x3, 0},
    };
    for (const Case& c : cases) {
        uint32_t resolved = FileIOResolveLockBitsFor(c.access, c.zukernel);
        EXPECT_EQ(resolved, c.resolved) << std::hex << c.access;
        if (c.zukernel) {
            EXPECT_EQ(FileIOKernelOpenFlag(resolved), c.kernelFlag) << std::hex << c.access;
        }
    }
    EXPECT_EQ(FileIOResolveLockBits(0x20), 0x100000u);  // this host is no hypervisor
}

TEST(FileIOOpen, ActionsAndResults) {
    TempDir dir;
    struct Case {
        int action;
        bool exists;
        FileIOResult result;
        int64_t sizeAfter;  // -1: no file
    } cases[] = {
        {FILEIO_OPEN, true, 0, 5},          {FILEIO_OPEN, false, 6, -1},
        {FILEIO_OPEN_EMPTY, true, 0, 0},    {FILEIO_OPEN_EMPTY, false, 6, -1},
        {FILEIO_OPEN_CREATE, true, 0, 5},   {FILEIO_OPEN_CREATE, false, 0, 0},
        {FILEIO_OPEN_CREATE_SAFE, true, 3, 5}, {FILEIO_OPEN_CREATE_SAFE, false, 0, 0},
        {FILEIO_OPEN_CREATE_EMPTY, true, 0, 0}, {FILEIO_OPEN_CREATE_EMPTY, false, 0, 0},
        {FILEIO_OPEN_ACTION_5, true, 0, 5},  {FILEIO_OPEN_ACTION_5, false, 6, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = dir.Path("f" + std::to_string(n++));
        if (c.exists) WriteFile(path, "hello");
        FileIODescriptor fd;
        FileIO_Invalidate(&fd);
        FileIOResult rc = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, c.action);
        EXPECT_EQ(rc, c.result) << "action " << c.action << " exists " << c.exists;
        EXPECT_EQ(FileIO_IsValid(&fd), rc == FILEIO_SUCCESS);
        if (rc == FILEIO_SUCCESS) {
            EXPECT_STREQ(fd.fileName, path.c_str());
            EXPECT_EQ(FileIO_Close(&fd), FILEIO_SUCCESS);
        } else {
            EXPECT_EQ(fd.fileName, nullptr);
        }
        EXPECT_FALSE(FileIO_IsValid(&fd));
        EXPECT_EQ(FileIO_GetSizeByPath(path.c_str()), c.sizeAfter) << "action " << c.action;
    }
    // Mode 0600 for a new file whatever the caller's umask allows.
    struct stat st;
    ASSERT_EQ(stat(dir.Path("f5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(FileIOOpen, FailuresOfThePath) {
    TempDir dir;
    FileIODescriptor fd;
    FileIO_Invalidate(&fd);
    EXPECT_EQ(FileIO_Open(&fd, dir.Path("no/such").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                          FILEIO_OPEN_CREATE_SAFE),
              6u);
    EXPECT_EQ(FileIO_Open(&fd, (dir.Path("") + std::string(300, 'x')).c_str(),
                          FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
              8u);
    errno = 0;
    EXPECT_EQ(FileIO_Open(&fd, nullptr, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), 2u);
    EXPECT_EQ(errno, EFAULT);
    // Not following a final link.
    std::string target = dir.Path("target");
    WriteFile(target, "x");
    ASSERT_EQ(symlink(target.c_str(), dir.Path("link").c_str()), 0);
    EXPECT_EQ(FileIO_Open(&fd, dir.Path("link").c_str(),
                          FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_NOFOLLOW, FILEIO_OPEN),
              2u);
    EXPECT_EQ(errno, ELOOP);
}

TEST(FileIOReadWrite, ShortReadIsEndOfFile) {
    TempDir dir;
    std::string path = dir.Path("four");
    WriteFile(path, "abcd");
    FileIODescriptor fd;
    FileIO_Invalidate(&fd);
    ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                          FILEIO_OPEN),
              0u);
    char buf[10];
    size_t actual = 99;
    EXPECT_EQ(FileIO_Read(&fd, buf, sizeof buf, &actual), FILEIO_READ_ERROR_EOF);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_END), 4);
    EXPECT_EQ(FileIO_Write(&fd, "efgh", 4, &actual), 0u);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(FileIO_GetSize(&fd), 8);
    EXPECT_TRUE(FileIO_Truncate(&fd, 2));
    uint64_t logical = 0;
    EXPECT_EQ(FileIO_GetAllocSize(&fd, &logical, nullptr), 0u);
    EXPECT_EQ(logical, 2u);
    EXPECT_EQ(FileIO_Sync(&fd), 0u);
    EXPECT_EQ(FileIO_CloseAndUnlink(&fd), 0u);
    EXPECT_FALSE(File_Exists(path.c_str()));
}

TEST(FileIOAccess, FlagsMapToAccessModes) {
    TempDir dir;
    std::string path = dir.Path("a");
    WriteFile(path, "");
    EXPECT_EQ(FileIO_Access(path.c_str(), 0), 0u);  // existence only
    EXPECT_EQ(FileIO_Access(path.c_str(), FILEIO_ACCESS_EXISTS), 0u);
    EXPECT_EQ(FileIO_Access(path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE), 0u);
    EXPECT_EQ(FileIO_Access(dir.Path("missing").c_str(), 0), 2u);
    errno = 0;
    EXPECT_EQ(FileIO_Access(nullptr, 0), 2u);
    EXPECT_EQ(errno, EFAULT);
}

TEST(FileIOOpen, DeleteAsapKeepsTheDescriptor) {
    TempDir dir;
    std::string path = dir.Path("gone");
    FileIODescriptor fd;
    FileIO_Invalidate(&fd);
    ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                          FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP,
                          FILEIO_OPEN_CREATE),
              0u);
    EXPECT_FALSE(File_Exists(path.c_str()));
    EXPECT_EQ(FileIO_Write(&fd, "xy", 2, nullptr), 0u);
    EXPECT_EQ(FileIO_GetSize(&fd), 2);
    EXPECT_EQ(FileIO_Close(&fd), 0u);
}

TEST(FileIOLock, AdvisoryLockHeldUntilClose) {
    TempDir dir;
    std::string path = dir.Path("data");
    FileIODescriptor fd;
    FileIO_Invalidate(&fd);
    ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                          FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED,
                          FILEIO_OPEN_CREATE),
              0u);
    EXPECT_EQ(fd.flags & (FILEIO_OPEN_LOCKED | FILEIO_OPEN_LOCK_ADVISORY), FILEIO_OPEN_LOCK_ADVISORY);
    ASSERT_NE(fd.lockToken, nullptr);
    EXPECT_TRUE(File_IsDirectory((path + ".lck").c_str()));
    // Open to every locker whatever this process's umask.
    struct stat st;
    ASSERT_EQ(stat((path + ".lck").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    char** names = nullptr;
    ASSERT_EQ(File_ListDirectory((path + ".lck").c_str(), &names), 1);
    EXPECT_EQ(names[0][0], 'M');
    free(names[0]);
    free(names);

    EXPECT_EQ(FileIO_Close(&fd), 0u);
    EXPECT_FALSE(File_Exists((path + ".lck").c_str()));
}

TEST(FileIOLock, MandatoryRequestIsRefusedWithoutTouchingTheFile) {
    TempDir dir;
    FileIODescriptor fd;
    FileIO_Invalidate(&fd);
    fd.fileName = const_cast<char*>("/nonexistent/x");
    EXPECT_EQ(FileIO_Lock(&fd, FILEIO_OPEN_LOCK_MANDATORY), FILEIO_LOCK_FAILED);
    EXPECT_EQ(fd.lockToken, nullptr);
    EXPECT_EQ(FileIO_Lock(&fd, FILEIO_OPEN_ACCESS_READ), FILEIO_SUCCESS);  // no lock bit
}

// The hypervisor kernel's exclusive-lock open, as this host answers it: a
// second open of a file held by another opener fails with EBUSY, also from
// another process, and succeeds once the holder has closed it.
TEST(FileIOLock, KernelLockOpenAnswersBusy) {
    TempDir dir;
    std::string path = dir.Path("hb");
    FileIODescriptor holder;
    FileIO_Invalidate(&holder);
    ASSERT_EQ(FileIO_Open(&holder, path.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK_MANDATORY,
                          FILEIO_OPEN_CREATE),
              0u);

    FileIODescriptor second;
    FileIO_Invalidate(&second);
    errno = 0;
    EXPECT_EQ(FileIO_Open(&second, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK_MANDATORY,
                          FILEIO_OPEN),
              2u);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(FileIO_IsValid(&second));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileIODescriptor fd;
        FileIO_Invalidate(&fd);
        FileIOResult rc = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK_MANDATORY,
                                      FILEIO_OPEN);
        _exit(rc == 2 && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(FileIO_Close(&holder), 0u);
    EXPECT_EQ(FileIO_Open(&second, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK_MANDATORY,
                          FILEIO_OPEN),
              0u);
    EXPECT_EQ(FileIO_Close(&second), 0u);
}

TEST(FileIOReadDeathTest, OverlongLengthStops) {
    FileIODescriptor fd;
    FileIO_Invalidate(&fd);
    char c;
    EXPECT_DEATH(FileIO_Read(&fd, &c, 0x80000000u, nullptr), "VERIFY .*lib/file/fileIOPosix:");
}

}  // namespace
