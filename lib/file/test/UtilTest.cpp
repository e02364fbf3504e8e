/*
 * Checks helpers for paths, line reading, error texts, MD5, host facts, user ids and the
 * environment against expected results, largely through tables walked by one loop. Strings that
 * the caller must free go through Take, which also turns null into text a table can hold. The
 * expansion cases and the drop of root run in forked children that report by exit status, so HOME
 * and the user ids of the test process stay as they were. Where a cached address is expected, the
 * checks compare pointers and not text.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/err.h"
#include "lib/file/hostinfo.h"
#include "lib/file/id.h"
#include "lib/file/md5.h"
#include "lib/file/posix.h"
#include "lib/file/util.h"

namespace {

// Takes ownership of a malloc'd string: the text is copied before the free, so the result outlives
// it. Null becomes "(null)", which lets a table expect a failure like any other result, and
// free(nullptr) does nothing.
std::string Take(char* s) {
    std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

// The rows cover both ways to derive a path: with a name the source lends just its directory,
// without one the source's last extension is replaced. So "/a/b.tar.gz" with "zip" keeps ".tar",
// and a source in "." gives a bare "b.x". The last two rows are misuse and expect null.
TEST(UtilDeriveFileName, Table) {
    struct Case {
        const char* source;
        const char* name;
        const char* extension;
        const char* result;
    } cases[] = {
        {"/a/b.txt", nullptr, "log", "/a/b.log"},
        {"b.txt", "c", "d", "c.d"},
        {"/a/b.txt", "/x/c", nullptr, "/x/c"},
        {"/a/b.txt", "c", nullptr, "/a/c"},
        {"/a/b.txt", "c", "e", "/a/c.e"},
        {"./b.txt", nullptr, "x", "b.x"},
        {"/a/b", nullptr, "log", "/a/b.log"},
        {"/a/b.tar.gz", nullptr, "zip", "/a/b.tar.zip"},
        {"/a/b.txt", nullptr, nullptr, "(null)"},
        {nullptr, "c", nullptr, "(null)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Take(Util_DeriveFileName(c.source, c.name, c.extension)), c.result)
            << (c.source ? c.source : "null") << " " << (c.name ? c.name : "null");
    }
}

// The environment belongs to the whole process: each case runs in a child.
TEST(UtilExpandString, Table) {
    // 101 variables make 101 chunks, one more than the expansion accepts, so this row expects
    // null.
    std::string many;
    for (int i = 0; i < 101; ++i) many += "$a";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain/text", "plain/text"},
        {"$QEL_NO_SUCH_VAR/x", "/x"},
        {"~", "/home/tester"},
        {"~/a/b", "/home/tester/a/b"},
        {"~root/x", "/root/x"},
        {"~qel_no_such_user/x", "~qel_no_such_user/x"},
        {"a$QEL_TEST_VAR-b", "avalue-b"},
        {"${x}", "${x}"},
        {"cost $ 5", "cost $ 5"},
        {"a~b", "a~b"},
        {"$pid/", "CHILDPID/"},
        {many, "(null)"},
    };
    for (const Case& c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("HOME", "/home/tester", 1);
            setenv("QEL_TEST_VAR", "value", 1);
            unsetenv("QEL_NO_SUCH_VAR");
            // With a variable named pid in the environment, "$pid" would take its value; the row
            // is about the fallback to the process id.
            unsetenv("pid");
            std::string expected = c.out;
            // The table is built before the fork, when the child's pid is not yet known. The child
            // puts its own pid in place of the eight characters of CHILDPID.
            size_t at = expected.find("CHILDPID");
            if (at != std::string::npos) expected.replace(at, 8, std::to_string(getpid()));
            // _exit ends the child here, before it can run the remaining cases or the test
            // program's exit handlers as a second copy. The comparison travels back as status 0 or
            // 1.
            _exit(Take(Util_ExpandString(c.in.c_str())) == expected ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.in;
    }
}

// Reads each stream to its end and compares the lines, the final status and, for an error, errno.
// The limit counts the terminating NUL: with 5, "abcd" still fits and "abcdef" fails with E2BIG
// after "abc" was delivered.
TEST(StdIOReadNextLine, Table) {
    struct Case {
        std::string bytes;
        size_t maxLength;
        std::vector<std::string> lines;
        StdIO_Status end;
        int endErrno;
    } cases[] = {
        {"a\r\nb\rc", 0, {"a", "b", "c"}, StdIO_EOF, 0},
        {"x\n\ny\n", 0, {"x", "", "y"}, StdIO_EOF, 0},
        {"\r\r\n", 0, {"", ""}, StdIO_EOF, 0},
        {"", 0, {}, StdIO_EOF, 0},
        {"last", 0, {"last"}, StdIO_EOF, 0},
        {"abc\nabcdef\n", 5, {"abc"}, StdIO_Error, E2BIG},
        {"abcd\n", 5, {"abcd"}, StdIO_EOF, 0},
    };
    for (const Case& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        // The size is passed along because the bytes go in as they are; tmpfile opens in binary
        // mode, so CR and LF reach the reader unchanged.
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        rewind(f);
        std::vector<std::string> lines;
        StdIO_Status status;
        for (;;) {
            char* line = nullptr;
            size_t length = 0;
            status = StdIO_ReadNextLine(f, &line, c.maxLength, &length);
            if (status != StdIO_Success) break;
            EXPECT_EQ(strlen(line), length);
            lines.emplace_back(line);
            free(line);
        }
        // Saved at once, since fclose may change errno.
        int err = errno;
        fclose(f);
        EXPECT_EQ(lines, c.lines) << c.bytes;
        EXPECT_EQ(status, c.end) << c.bytes;
        if (c.end == StdIO_Error) {
            EXPECT_EQ(err, c.endErrno) << c.bytes;
        }
    }
}

// The two lookups work on addresses: a number gives the same pointer again, and just that pointer
// leads back to the number. A copy with equal text gives -1.
TEST(ErrTexts, CachedPointersLeadBack) {
    // A value unlike ENOENT, so the next check shows that asking for a text leaves the caller's
    // errno alone.
    errno = EINTR;
    const char* text = Err_Errno2String(ENOENT);
    EXPECT_EQ(errno, EINTR);
    EXPECT_STREQ(text, strerror(ENOENT));
    // Compares the two addresses, not the characters.
    EXPECT_EQ(Err_Errno2String(ENOENT), text);
    EXPECT_EQ(Err_String2Errno(text), ENOENT);
    std::string copy = text;
    EXPECT_EQ(Err_String2Errno(copy.c_str()), -1);
    EXPECT_NE(Err_Errno2String(123456), nullptr);  // an unknown number has a text too
    errno = EACCES;
    EXPECT_EQ(Err_ErrString(), Err_Errno2String(EACCES));
}

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        // Fed in uneven pieces, so that the block boundaries fall mid-piece.
        MD5Context ctx;
        MD5Init(&ctx);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(c.input.data());
        size_t left = c.input.size();
        // Pieces grow 1, 4, 13, 40, and so on, capped by what is left. The 80-byte input is fed as
        // 1, 4, 13, 40 and 22, so the 64-byte block ends six bytes into the last piece. The empty
        // input makes no update call at all.
        size_t piece = 1;
        while (left > 0) {
            size_t n = std::min(piece, left);
            MD5Update(&ctx, p, n);
            p += n;
            left -= n;
            piece = piece * 3 + 1;
        }
        unsigned char digest[16];
        MD5Final(digest, &ctx);
        char hex[33];
        // Each call writes two digits and a NUL that the next call overwrites; the last one ends
        // at hex[32], which is why the array has 33 bytes.
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.digest) << c.input;
    }
}

TEST(Hostinfo, HardwareIdFromTheFirstRealInterface) {
    struct Iface {
        const char* name;
        uint8_t a0;
        bool loopback;
        bool physical;
    };
    // Builds interfaces that differ in the first address byte, with 0xAB as the sixth. A first
    // byte of 0 leaves the whole address zero, which stands for an interface without one.
    auto pick = [](std::vector<Iface> list) {
        std::vector<HostinfoInterface> ifs;
        for (const Iface& i : list) {
            HostinfoInterface h{};
            h.name = i.name;
            if (i.a0 != 0) {
                h.address[0] = i.a0;
                h.address[5] = 0xAB;
            }
            h.loopback = i.loopback;
            h.physical = i.physical;
            ifs.push_back(h);
        }
        return HostinfoPickHardwareID(ifs.data(), ifs.size());
    };
    // Low byte first: 0xAB is the sixth byte, the top two bytes stay zero.
    EXPECT_EQ(pick({{"lo", 0, true, false}, {"enp3s0", 0x12, false, true}}), 0xAB0000000012ull);
    // The physical interface is expected although another one with an address comes first.
    EXPECT_EQ(pick({{"docker0", 0x01, false, false}, {"eno1", 0x02, false, true}}), 0xAB0000000002ull);
    // Here the later eth1 is expected over the physical eno1, so the physical flag does not decide
    // alone.
    EXPECT_EQ(pick({{"eno1", 0x02, false, true}, {"eth1", 0x03, false, false}}), 0xAB0000000003ull);
    // With no physical candidate, an interface that is not a loopback still serves.
    EXPECT_EQ(pick({{"lo", 0, true, false}, {"veth0", 0x04, false, false}}), 0xAB0000000004ull);
    // A loopback's address does not count, nor does a physical interface whose address is zero;
    // the result for no candidate is 0.
    EXPECT_EQ(pick({{"lo", 0x05, true, false}, {"dummy", 0, false, true}}), 0u);
    EXPECT_EQ(pick({}), 0u);

    // The pairs start out different, so the equalities below fail if a call leaves its outputs
    // unwritten.
    uint32_t hash1 = 0, hash2 = 1;
    uint64_t hw1 = 0, hw2 = 1;
    Hostinfo_MachineID(&hash1, &hw1);
    Hostinfo_MachineID(&hash2, &hw2);
    EXPECT_EQ(hash1, hash2);
    EXPECT_EQ(hw1, hw2);
    // An interface address has 48 bits, so the upper 16 must be clear.
    EXPECT_EQ(hw1 >> 48, 0u);
}

TEST(Hostinfo, HostAndProcess) {
    EXPECT_FALSE(Hostinfo_IsZukernel());
    EXPECT_EQ(Take(Hostinfo_HostName()).empty(), false);

    std::string exe = Take(Hostinfo_GetModulePath(1));
    EXPECT_NE(exe.find("lib_file_test"), std::string::npos) << exe;
    EXPECT_EQ(Hostinfo_GetModulePath(7), nullptr);
    if (geteuid() == 0) {
        EXPECT_EQ(Take(Hostinfo_GetModulePath(0)), exe);
    }
    // This library is linked into the test program itself.
    std::string object = Take(Hostinfo_GetLibraryPath(reinterpret_cast<void*>(&Hostinfo_HostName)));
    EXPECT_NE(object.find("lib_file_test"), std::string::npos) << object;

    uint64_t t1 = Hostinfo_SystemTimerNS();
    uint64_t t2 = Hostinfo_SystemTimerNS();
    // Two quick readings may be equal; the clock just must not run backwards.
    EXPECT_LE(t1, t2);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's cached id must not survive the fork.
        _exit(Util_GetThreadId() == static_cast<pid_t>(syscall(SYS_gettid)) ? 0 : 1);
    }
    EXPECT_EQ(Util_GetThreadId(), static_cast<pid_t>(syscall(SYS_gettid)));
    // Has to come before waitpid: until it is reaped, the child still has its pid, even if it has
    // already exited.
    EXPECT_EQ(Hostinfo_ProcessIsAlive(child), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Hostinfo_ProcessIsAlive(child), 0);
    EXPECT_EQ(Hostinfo_ProcessIsAlive(1), 1);  // alive, also where it is not ours to signal
}

TEST(Id, SuperUserBracketsAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The caller is root already, so the result is -1, and handing that back to Id_EndSuperUser
    // must leave root in place.
    EXPECT_EQ(Id_BeginSuperUser(), static_cast<uid_t>(-1));
    Id_EndSuperUser(static_cast<uid_t>(-1));
    EXPECT_EQ(geteuid(), 0u);
    // A child gives up root for a while and takes it back.
    pid_t child = fork();
    if (child == 0) {
        // The real id stays, the effective id becomes 65534 and the saved id remains 0, which is
        // what allows the child to return to root. Exit codes 1, 2 and 3 tell which step failed.
        if (Id_SetRESUid(static_cast<uid_t>(-1), 65534, 0) != 0) _exit(1);
        uid_t before = Id_BeginSuperUser();
        if (before != 65534 || geteuid() != 0) _exit(2);
        Id_EndSuperUser(before);
        _exit(geteuid() == 65534 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Id_IsSetUGid());
}

TEST(Posix, EnvironmentCacheKeepsPointers) {
    setenv("QEL_POSIX_TEST", "one", 1);
    const char* first = Posix_Getenv("QEL_POSIX_TEST");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "one");
    // Equal addresses: an unchanged variable must not get a new copy.
    EXPECT_EQ(Posix_Getenv("QEL_POSIX_TEST"), first);
    setenv("QEL_POSIX_TEST", "two", 1);
    const char* second = Posix_Getenv("QEL_POSIX_TEST");
    EXPECT_STREQ(second, "two");
    EXPECT_STREQ(first, "one");  // still readable after one change
    unsetenv("QEL_POSIX_TEST");
    EXPECT_EQ(Posix_Getenv("QEL_POSIX_TEST"), nullptr);

    // Cleared so that the ENOENT checked below has to come from these calls.
    errno = 0;
    EXPECT_EQ(Posix_Dlopen("/nonexistent/libnothing.so", RTLD_NOW), nullptr);
    EXPECT_EQ(Posix_ReadLink("/nonexistent"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
