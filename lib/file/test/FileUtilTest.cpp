/*
 * Exercises the path, directory, file and temporary-file helpers, building the input of the disk
 * tests in a fresh TempDir. Strings handed out by the helpers mostly go through Take, which frees
 * them, so a result can be compared in one expression. Steps that change process-wide state, such
 * as the user id or TMPDIR, run in a forked child through RunInChild. A check made there cannot
 * report to the parent's test framework, so each body returns a different number for each failed
 * step and the parent expects 0.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/test/TempDir.h"

namespace {

using QelFileTest::ReadFile;
using QelFileTest::TempDir;
using QelFileTest::WriteFile;

// Takes over a malloc'ed string. Null turns into "(null)", so an unexpected null shows up as a
// failed comparison with "" rather than a crash in std::string.
std::string Take(char* s) {
    std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

// The body's result travels as an exit status, so it has to fit in 0 to 255. A child killed by a
// signal yields 128 plus the signal number, for example 139 for signal 11. _exit skips the
// destructors of the parent's objects copied by fork, so the child does not remove a TempDir that
// the test still uses.
int RunInChild(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FilePaths, SplittingAndJoining) {
    // The two splitters differ in the slashes before the base: for "/a//b" File_GetPathName drops
    // them all and gives "/a", while File_SplitName keeps them and gives "/a//". A trailing slash
    // means an empty base, and "/" itself strips down to "".
    struct Case {
        const char* path;
        const char* pathName;  // File_GetPathName
        const char* base;
        const char* splitDir;  // File_SplitName
        const char* stripped;  // File_StripSlashes
    } cases[] = {
        {"/a/b/c", "/a/b", "c", "/a/b/", "/a/b/c"},
        {"/a//b", "/a", "b", "/a//", "/a//b"},
        {"name", "", "name", "", "name"},
        {"/x", "", "x", "/", "/x"},
        {"a/b///", "a/b", "", "a/b///", "a/b"},
        {"/", "", "", "/", ""},
    };
    for (const Case& c : cases) {
        char* dir = nullptr;
        char* base = nullptr;
        File_GetPathName(c.path, &dir, &base);
        EXPECT_EQ(Take(dir), c.pathName) << c.path;
        EXPECT_EQ(Take(base), c.base) << c.path;
        char* volume = nullptr;
        char* splitDir = nullptr;
        File_SplitName(c.path, &volume, &splitDir, nullptr);
        EXPECT_EQ(Take(volume), "") << c.path;
        EXPECT_EQ(Take(splitDir), c.splitDir) << c.path;
        EXPECT_EQ(Take(File_StripSlashes(c.path)), c.stripped) << c.path;
    }
    // Slashes on both sides of the joint shrink to one, so "/a//" and "b" give "/a/b". An empty
    // directory still contributes its slash, which makes "n" the absolute "/n".
    struct Join {
        const char* dir;
        const char* name;
        const char* joined;
    } joins[] = {{"/", "/x", "/x"}, {"/a//", "b", "/a/b"}, {"a", "//b/c", "a/b/c"}, {"", "n", "/n"}};
    for (const Join& j : joins) EXPECT_EQ(Take(File_PathJoin(j.dir, j.name)), j.joined) << j.dir;
    EXPECT_TRUE(File_IsFullPath("/a"));
    EXPECT_FALSE(File_IsFullPath("a"));
}

TEST(FilePaths, FullPathResolvesTheExistingPart) {
    TempDir dir;
    // The temporary directory may itself lie below a symbolic link, so the expected paths are
    // built on its resolved form.
    char* realDir = realpath(dir.path().c_str(), nullptr);
    std::string real = realDir;
    free(realDir);
    ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.Path("d").c_str(), dir.Path("l").c_str()), 0);
    // The link l resolves to d, and the part that does not exist is appended as it stands: l/x/y
    // becomes d/x/y.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {dir.Path("l"), real + "/d"},
        {dir.Path("l/x/y"), real + "/d/x/y"},
        {dir.path() + "//d/./", real + "/d"},
        {"/qel-no-such-top/a", "/qel-no-such-top/a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Take(File_FullPath(c.in.c_str())), c.out) << c.in;
    EXPECT_EQ(Take(File_FullPath(nullptr)), Take(File_Cwd(nullptr)));
    EXPECT_EQ(Take(File_FullPath("")), Take(File_Cwd(nullptr)));
}

TEST(FileDirectories, HierarchyCreation) {
    TempDir dir;
    char* top = nullptr;
    // The second argument receives the topmost directory that had to be made. The TempDir exists
    // already, so that is "a" and not "a/b/c".
    ASSERT_TRUE(File_CreateDirectoryHierarchyEx(dir.Path("a/b/c").c_str(), &top));
    EXPECT_EQ(Take(top), dir.Path("a"));
    EXPECT_TRUE(File_IsDirectory(dir.Path("a/b/c").c_str()));
    // All there already: success, nothing created.
    ASSERT_TRUE(File_CreateDirectoryHierarchyEx(dir.Path("a/b/c").c_str(), &top));
    // Take has freed the earlier string but top still points to it, so null here proves that the
    // call stores it even when it creates nothing.
    EXPECT_EQ(top, nullptr);
    EXPECT_TRUE(File_CreateDirectoryHierarchyEx("", nullptr));

    WriteFile(dir.Path("file"), "x");
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_FALSE(File_CreateDirectoryHierarchyEx(dir.Path("file/sub/more").c_str(), nullptr));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(File_CreateDirectory(dir.Path("file").c_str()));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(File_CreateDirectory(dir.Path("a").c_str()));
    EXPECT_TRUE(File_DeleteEmptyDirectory(dir.Path("a/b/c").c_str()));
    // Only c has been removed, so "a" still holds b and must be refused.
    EXPECT_FALSE(File_DeleteEmptyDirectory(dir.Path("a").c_str()));
}

TEST(FileDirectories, TreeDeletionNeverFollowsLinks) {
    TempDir dir;
    TempDir outside;
    WriteFile(outside.Path("keep"), "k");
    ASSERT_TRUE(File_CreateDirectoryHierarchyEx(dir.Path("t/a/b").c_str(), nullptr));
    WriteFile(dir.Path("t/f1"), "1");
    WriteFile(dir.Path("t/a/b/f2"), "2");
    // Both links lead out of the tree. Had the deletion descended through dirlink, "keep" would be
    // gone from the other directory.
    ASSERT_EQ(symlink(outside.path().c_str(), dir.Path("t/a/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path("keep").c_str(), dir.Path("t/filelink").c_str()), 0);

    EXPECT_TRUE(File_DeleteDirectoryTree(dir.Path("t").c_str()));
    EXPECT_FALSE(File_Exists(dir.Path("t").c_str()));
    EXPECT_EQ(ReadFile(outside.Path("keep")), "k");
    // A tree that is not there counts as deleted.
    EXPECT_TRUE(File_DeleteDirectoryTree(dir.Path("missing").c_str()));
}

TEST(FileDirectories, TreeDeletionGoesOnPastAFailure) {
    TempDir dir;
    ASSERT_TRUE(File_CreateDirectoryHierarchyEx(dir.Path("t/locked").c_str(), nullptr));
    ASSERT_TRUE(File_CreateDirectoryHierarchyEx(dir.Path("t/open").c_str(), nullptr));
    WriteFile(dir.Path("t/locked/stuck"), "s");
    WriteFile(dir.Path("t/open/gone"), "g");
    WriteFile(dir.Path("t/gone"), "g");
    // An unprivileged child, for whom a directory of mode 0555 keeps its file.
    int rc = RunInChild([&] {
        // Root is not bound by mode bits, so a root child gives up its rights first. The chown
        // calls come before that, while they are still permitted, and include the TempDir itself
        // (the empty suffix). The group is changed before the user, because setgid would be
        // refused once the user id is no longer root's.
        if (geteuid() == 0) {
            for (const char* p : {"", "/t", "/t/locked", "/t/open", "/t/locked/stuck", "/t/open/gone",
                                  "/t/gone"}) {
                if (chown((dir.path() + p).c_str(), 65534, 65534) != 0) return 1;
            }
            if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        }
        if (chmod(dir.Path("t/locked").c_str(), 0555) != 0) return 3;
        if (File_DeleteDirectoryTree(dir.Path("t").c_str())) return 4;
        // The errno of the refused removal has to survive whatever is deleted after it.
        if (errno != EACCES) return 5;
        if (File_Exists(dir.Path("t/open").c_str()) || File_Exists(dir.Path("t/gone").c_str())) return 6;
        return File_Exists(dir.Path("t/locked/stuck").c_str()) ? 0 : 7;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FileDirectories, ListingAndUnconvertibleNames) {
    TempDir dir;
    WriteFile(dir.Path("a"), "");
    WriteFile(dir.Path("b\xff"), "");
    ASSERT_EQ(mkdir(dir.Path("c").c_str(), 0700), 0);
    char** names = nullptr;
    ASSERT_EQ(File_ListDirectory(dir.path().c_str(), &names), 3);
    std::set<std::string> got;
    for (int i = 0; i < 3; ++i) got.insert(Take(names[i]));
    free(names);
    // The name that is not valid UTF-8 is replaced as a whole, its "b" included, so the listed
    // name can no longer be used to open the file.
    EXPECT_EQ(got, (std::set<std::string>{"a", "c", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));
    // With a null result pointer only the count is wanted: -1 tells a missing directory from an
    // empty one, which gives 0.
    EXPECT_EQ(File_ListDirectory(dir.Path("none").c_str(), nullptr), -1);
    EXPECT_EQ(File_ListDirectory(dir.Path("c").c_str(), nullptr), 0);
}

TEST(FileOps, UnlinkRemovesTheLinkNotItsTarget) {
    TempDir dir;
    WriteFile(dir.Path("target"), "t");
    ASSERT_EQ(symlink(dir.Path("target").c_str(), dir.Path("link").c_str()), 0);
    EXPECT_TRUE(File_IsSymLink(dir.Path("link").c_str()));
    EXPECT_EQ(File_Unlink(dir.Path("link").c_str()), 0);
    EXPECT_FALSE(File_IsSymLink(dir.Path("link").c_str()));
    EXPECT_EQ(ReadFile(dir.Path("target")), "t");
    // File_Unlink returns the error number itself, and File_UnlinkIfExists turns this one into
    // success.
    EXPECT_EQ(File_Unlink(dir.Path("link").c_str()), ENOENT);
    EXPECT_EQ(File_UnlinkIfExists(dir.Path("link").c_str()), 0);
}

TEST(FileOps, CopyMoveReplace) {
    TempDir dir;
    std::string big(20000, 'z');  // more than one copy block
    WriteFile(dir.Path("src"), big);
    EXPECT_TRUE(File_Copy(dir.Path("src").c_str(), dir.Path("dst").c_str(), false));
    EXPECT_EQ(ReadFile(dir.Path("dst")), big);
    EXPECT_FALSE(File_Copy(dir.Path("src").c_str(), dir.Path("dst").c_str(), false));
    WriteFile(dir.Path("src"), "new");
    // The new content is 3 bytes over an old 20000, so a copy that did not truncate would leave a
    // tail of z's.
    EXPECT_TRUE(File_Copy(dir.Path("src").c_str(), dir.Path("dst").c_str(), true));
    EXPECT_EQ(ReadFile(dir.Path("dst")), "new");
    EXPECT_FALSE(File_Copy(dir.Path("none").c_str(), dir.Path("dst2").c_str(), true));
    EXPECT_FALSE(File_Exists(dir.Path("dst2").c_str()));

    bool asRename = false;
    EXPECT_TRUE(File_Move(dir.Path("dst").c_str(), dir.Path("moved").c_str(), &asRename));
    EXPECT_TRUE(asRename);
    EXPECT_FALSE(File_Exists(dir.Path("dst").c_str()));

    // Replace keeps the old file's mode.
    WriteFile(dir.Path("old"), "old");
    ASSERT_EQ(chmod(dir.Path("old").c_str(), 0640), 0);
    WriteFile(dir.Path("fresh"), "fresh");
    EXPECT_TRUE(File_Replace(dir.Path("old").c_str(), dir.Path("fresh").c_str()));
    EXPECT_EQ(ReadFile(dir.Path("old")), "fresh");
    EXPECT_FALSE(File_Exists(dir.Path("fresh").c_str()));
    int mode = 0;
    ASSERT_TRUE(File_GetFilePermissions(dir.Path("old").c_str(), &mode));
    EXPECT_EQ(mode & 07777, 0640);
    EXPECT_FALSE(File_Replace(dir.Path("old").c_str(), dir.Path("nothing").c_str()));
    EXPECT_EQ(errno, ENOENT);

    FileData data;
    // The failed replace must have left the old file alone: it still has the 5 bytes of "fresh"
    // and mode 0640.
    ASSERT_EQ(FileAttributes(dir.Path("old").c_str(), &data), 0);
    EXPECT_EQ(data.fileType, FILE_TYPE_REGULAR);
    EXPECT_EQ(data.fileSize, 5);
    EXPECT_EQ(data.fileMode, 0640);
    EXPECT_EQ(FileAttributes(dir.Path("nothing").c_str(), nullptr), ENOENT);
}

TEST(FileOps, MoveAcrossFileSystemsCopies) {
    TempDir dir;
    struct stat a, b;
    // A rename cannot cross file systems, so the copying path is reached only if the two device
    // numbers differ.
    if (stat(dir.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    std::string target = "/dev/shm/qel-file-move-" + std::to_string(getpid());
    WriteFile(dir.Path("m"), "payload");
    // Starts as true so that the false expected below has to come from the call.
    bool asRename = true;
    EXPECT_TRUE(File_Move(dir.Path("m").c_str(), target.c_str(), &asRename));
    EXPECT_FALSE(asRename);
    EXPECT_FALSE(File_Exists(dir.Path("m").c_str()));
    EXPECT_EQ(ReadFile(target), "payload");
    // The target lies outside the TempDir, so nothing else here removes it.
    unlink(target.c_str());
}

TEST(FileOps, SpaceOfAMissingPathIsItsAncestors) {
    TempDir dir;
    std::string missing = dir.Path("no/such/place");
    // None of the three components exists, so the figure comes from the nearest directory that
    // does. Passing true to File_GetFreeSpace turns this climb off and gives -1.
    EXPECT_GT(File_GetCapacity(missing.c_str()), 0);
    EXPECT_GE(File_GetFreeSpace(missing.c_str(), false), 0);
    EXPECT_EQ(File_GetFreeSpace(missing.c_str(), true), -1);
}

TEST(FileTemp, MakeTempBesideAFullPathTag) {
    TempDir dir;
    char* path = nullptr;
    int fd = File_MakeTemp(dir.Path("job").c_str(), &path);
    ASSERT_GE(fd, 0);
    std::string made = Take(path);
    close(fd);
    EXPECT_EQ(made.compare(0, dir.Path("job").size(), dir.Path("job")), 0) << made;
    std::string number = made.substr(dir.Path("job").size());
    // Stops the test here, as std::stoul throws on an empty string.
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(std::stoul(number) % 2, 1u);  // odd for files
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    fd = File_MakeTempEx(dir.Path("none").c_str(), "x", &path);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOENT);
}

// The cache is process-wide and TMPDIR is read: each case runs in a child.
TEST(FileTemp, SafeTmpDirRefusesForeignOwnersAndLooseModes) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    int rc = RunInChild([&] {
        setenv("TMPDIR", dir.path().c_str(), 1);
        struct passwd* pw = getpwuid(geteuid());
        std::string user = pw != nullptr ? pw->pw_name : "uid_" + std::to_string(geteuid());
        std::string plain = dir.Path("tolvex-" + user);
        // The umask can take bits away from mkdir's mode, so chmod sets exactly 0755, which is too
        // open to be accepted.
        if (mkdir(plain.c_str(), 0755) != 0 || chmod(plain.c_str(), 0755) != 0) return 1;
        std::string foreign = plain + "-77";
        // Giving a directory to another user takes root, so without it only the loose mode is
        // tried.
        if (geteuid() == 0) {
            if (mkdir(foreign.c_str(), 0700) != 0 || chown(foreign.c_str(), 65534, 65534) != 0) return 2;
        }
        std::string got = Take(File_GetSafeTmpDir(false));
        if (got == plain || got == foreign) return 3;
        // The fallback is the plain name with a hyphen and a suffix; the extra 1 takes the hyphen
        // into the comparison.
        if (got.compare(0, plain.size() + 1, plain + "-") != 0) return 4;
        struct stat st;
        // lstat does not follow a link, so a symbolic link to a fitting directory would fail here.
        if (lstat(got.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 07777) != 0700) {
            return 5;
        }
        if (Take(File_GetSafeTmpDir(false)) != got) return 6;  // cached
        return 0;
    });
    EXPECT_EQ(rc, 0);

    // An acceptable one of the plain name is taken as it is.
    rc = RunInChild([&] {
        // Local to the body, so it is destroyed when the body returns, before _exit.
        TempDir own;
        setenv("TMPDIR", own.path().c_str(), 1);
        std::string got = Take(File_GetSafeTmpDir(true));
        struct passwd* pw = getpwuid(geteuid());
        std::string user = pw != nullptr ? pw->pw_name : "uid_" + std::to_string(geteuid());
        return got == own.Path("tolvex-" + user) ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
