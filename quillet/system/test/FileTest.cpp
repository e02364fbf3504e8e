/*
 * Checks the POSIX file layer against the real file system, from path splitting, attributes,
 * listing and pattern search to deletion, renaming, handles, streams and the factory. Tests that
 * need entries on disk build them in a Scratch directory and mostly reach the code through Open,
 * which wraps a path in a FileImpl. Names and NameSet reduce search results to names that can be
 * compared. Failures are pinned in their exact form, since some calls return false, -1 or an empty
 * reference where others throw. Where a test changes state of the whole process, such as the
 * umask, TMPDIR, descriptor 1 or the factory's creators, it puts the old state back.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/file/fileIO.h"
#include "lib/file/test/TempDir.h"
#include "quillet/system/Exception.h"
#include "quillet/system/File.h"
#include "quillet/system/FileStreams.h"
#include "quillet/system/SystemFactory.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class Scratch {
  public:
    Scratch() {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qel-file-XXXXXX";
        _path = ::mkdtemp(pattern);
    }
    ~Scratch() {
        // The overload with an error code does not throw for file system errors; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    const std::string& Path() const { return _path; }
    // The stream is a temporary that closes at the end of its statement, so the text is in the
    // file before the path is returned. Parent directories are not made here: a name like
    // "dir1/abyss" needs Mkdir first.
    std::string Touch(const std::string& name, const std::string& text = "x") const {
        std::string path = _path + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string Mkdir(const std::string& name) const {
        std::string path = _path + "/" + name;
        // Missing parents are made too, so "tree/sub" takes one call.
        fs::create_directories(path);
        return path;
    }

  private:
    std::string _path;
};

// The factory makes FileImpl objects for the test's length; the creators
// the test found are put back after.
class FileCreators {
  public:
    // The initializer copies the creators before the body replaces them; the other way round the
    // destructor would restore the wrong set.
    FileCreators() : _saved(GetSystemFactoryCreators()) { RegisterFileCreators(); }
    ~FileCreators() { GetSystemFactoryCreators() = _saved; }

  private:
    SystemFactoryCreators _saved;
};

// The path need not exist: many tests open one that is missing or is yet to be created.
Ref<File> Open(const std::string& path) {
    return Ref<File>(new FileImpl(path));
}

// Keeps the order and the duplicates of the search, which the test for FindDirectoriesFirst
// depends on.
std::vector<std::string> Names(const std::vector<Ref<File>>& files) {
    std::vector<std::string> names;
    for (const Ref<File>& file : files) names.push_back(file->GetName());
    return names;
}

// Drops order and duplicates, because the order in which a directory yields its entries is not
// fixed. Tests that care about the number of results check the vector's size instead.
std::set<std::string> NameSet(const std::vector<Ref<File>>& files) {
    std::vector<std::string> names = Names(files);
    return std::set<std::string>(names.begin(), names.end());
}

TEST(FileTest, SplitsPathsIntoParentNameBaseAndExtension) {
    // The split is at the last slash, and repeated slashes before the name leave the parent:
    // "/a//b" gives "/a" and "b". A trailing slash means an empty name, so "/a/b/" has the parent
    // "/a/b". The extension follows the last dot of the name alone, so "/a/b.tar.gz" gives "gz"
    // and the dot in "/a.d/b" does not count.
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
        const char* base;
        const char* extension;
    } cases[] = {
        {"/etc/hosts", "/etc", "hosts", "hosts", ""},
        {"/hosts", "", "hosts", "hosts", ""},
        {"/a/b/", "/a/b", "", "", ""},
        {"/a/b.tar.gz", "/a", "b.tar.gz", "b", "gz"},
        {"/a.d/b", "/a.d", "b", "b", ""},
        {"/a//b", "/a", "b", "b", ""},
    };
    for (const Case& c : cases) {
        Ref<File> file = Open(c.path);
        // The path comes back as it was given, without tidying: "/a//b" keeps both slashes.
        EXPECT_EQ(file->GetPath(), c.path);
        EXPECT_EQ(file->GetParentPath(), c.parent) << c.path;
        EXPECT_EQ(file->GetName(), c.name) << c.path;
        EXPECT_EQ(file->GetExtension(), c.extension) << c.path;
        EXPECT_TRUE(file->IsAbsolute());
    }
    // The base name stops at the first dot of the name.
    EXPECT_EQ(Open("/a/b.tar.gz")->GetBaseName(), "b");
    EXPECT_EQ(Open("/a.d/b")->GetBaseName(), "b");
}

TEST(FileTest, RelativePathsAreTakenAgainstTheCurrentDirectory) {
    Ref<File> file = Open("some/file.txt");
    EXPECT_FALSE(file->IsAbsolute());
    // GetPath already has the current directory in front, while IsAbsolute still answers for the
    // path as it was given.
    EXPECT_EQ(file->GetPath(), GetCurrentDirectory() + "/some/file.txt");
    EXPECT_EQ(file->GetParentPath(), GetCurrentDirectory() + "/some");
}

TEST(FileTest, AttributesOfFilesDirectoriesAndMissingEntries) {
    Scratch scratch;
    std::string dir = scratch.Mkdir("d.ext");
    std::string path = scratch.Touch("f.txt", "12345");
    EXPECT_EQ(Open(dir)->GetExtension(), "");  // a directory has none
    EXPECT_TRUE(Open(dir)->IsDirectory());
    EXPECT_EQ(Open(path)->GetSize(), 5);
    Ref<File> missing = Open(scratch.Path() + "/missing");
    EXPECT_FALSE(missing->Exists());
    EXPECT_EQ(missing->GetSize(), -1);
    EXPECT_EQ(missing->GetModificationTime().ToMicros(), 0);
    EXPECT_THROW(missing->GetOwner(), FileIONotFoundException);
    EXPECT_THROW(missing->GetRealPath(), SystemException);
    EXPECT_GT(missing->GetCapacity(), 0u);  // measured on the nearest ancestor
    EXPECT_LE(missing->GetFreeSpace(), missing->GetCapacity());
}

TEST(FileTest, OwnerIsTheUserNameOrTheNumericId) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    Scratch scratch;
    std::string path = scratch.Touch("owned");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(Open(path)->GetOwner(), "root");
    // An id without a password entry prints as the number.
    ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
    // The file is opened again after the second chown, so an owner read earlier cannot supply the
    // answer.
    EXPECT_EQ(Open(path)->GetOwner(), "54321");
}

TEST(FileTest, ChildPathsKeepOrAddTheSeparator) {
    Scratch scratch;
    scratch.Touch("x");
    // With a slash at the end of the directory's path, GetChild still adds its own and gives
    // "//x", while ListDirectory and Find give "/x" for the same entry. Paths from the two sources
    // therefore cannot be compared as plain strings.
    Ref<File> withSlash = Open(scratch.Path() + "/");
    EXPECT_EQ(withSlash->GetChild("x")->GetPath(), scratch.Path() + "//x");
    std::deque<Ref<File>> listed;
    std::unique_ptr<Exception> error;
    withSlash->ListDirectory(-1, listed, error);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->GetPath(), scratch.Path() + "/x");
    std::vector<Ref<File>> found;
    withSlash->Find({"*"}, 0, -1, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->GetPath(), scratch.Path() + "/x");
}

TEST(FileTest, ListDirectoryHonoursTheCountAndReportsFailures) {
    Scratch scratch;
    for (const char* name : {"a", "b", "c"}) scratch.Touch(name);
    // Zero lists nothing, a negative count means no limit, and a count above the three entries is
    // no error. That -1 yields exactly 3 also shows that "." and ".." are left out.
    struct Case {
        int64_t maxCount;
        size_t expected;
    } cases[] = {{0, 0}, {2, 2}, {-1, 3}, {10, 3}};
    for (const Case& c : cases) {
        std::deque<Ref<File>> queue;
        std::unique_ptr<Exception> error;
        Open(scratch.Path())->ListDirectory(c.maxCount, queue, error);
        EXPECT_EQ(queue.size(), c.expected) << c.maxCount;
        EXPECT_FALSE(error);
    }
    // The class-level listing stops where the callback says so.
    int offered = 0;
    // The callback stops at the second entry and the result is 1, so the entry it stops on is not
    // counted.
    EXPECT_EQ(File::ListDirectory(scratch.Path(),
                                  [&](const char*) {
                                      return ++offered == 2 ? ListDirectoryStop
                                                            : ListDirectoryContinue;
                                  }),
              1);
    // This form reports a directory it cannot open through its result, -1, and not by an
    // exception.
    EXPECT_EQ(File::ListDirectory(scratch.Path() + "/missing",
                                  [](const char*) { return ListDirectoryContinue; }),
              -1);
}

// A tree for the pattern searches:
//   Abc abc xabc a.txt file1 file2 dir1/ dir2/ dir1/abyss dir1/deep/ad
//   link -> dir1 (a link to a directory)
class FindTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"Abc", "abc", "xabc", "a.txt", "file1", "file2"}) {
            scratch.Touch(name);
        }
        // Directories come before the files inside them, because Touch cannot create a file in a
        // directory that does not exist.
        scratch.Mkdir("dir1/deep");
        scratch.Mkdir("dir2");
        scratch.Touch("dir1/abyss");
        scratch.Touch("dir1/deep/ad");
        // The link's name starts with "a" so that the "a*" searches find the link itself, while
        // the entries behind it must not be found a second time.
        fs::create_directory_symlink(scratch.Path() + "/dir1", scratch.Path() + "/alink");
    }

    // Each call searches from the top of the tree into a new vector; the default of -1 sets no
    // limit.
    std::vector<Ref<File>> Find(std::vector<std::string> patterns, int32_t flags,
                                int64_t maxCount = -1) {
        std::vector<Ref<File>> results;
        Open(scratch.Path())->Find(patterns, flags, maxCount, results);
        return results;
    }

    Scratch scratch;
};

TEST_F(FindTest, PatternsMatchWholeNamesIgnoringCaseUnlessAsked) {
    // Patterns are globs over the whole name: "a*" leaves out "xabc", and the dot in "a.*" is an
    // ordinary character, so "abc" does not match. With several patterns an entry needs to match
    // just one. FindDirectoriesOnly counts a link to a directory as a directory, although the
    // recursive walk does not enter it.
    struct Case {
        std::vector<std::string> patterns;
        int32_t flags;
        std::set<std::string> expected;
    } cases[] = {
        {{"a*"}, 0, {"Abc", "abc", "a.txt", "alink"}},
        {{"a*"}, FindCaseSensitive, {"abc", "a.txt", "alink"}},
        {{"a.*"}, 0, {"a.txt"}},
        {{"file?", "x*"}, 0, {"file1", "file2", "xabc"}},
        {{"nothing"}, 0, {}},
        // Into dir1 and dir1/deep, but not through the link to dir1.
        {{"a*"},
         FindRecursive | FindCaseSensitive,
         {"abc", "a.txt", "alink", "abyss", "ad"}},
        {{"d*", "a*"}, FindDirectoriesOnly, {"dir1", "dir2", "alink"}},
        {{"*"}, FindRecursive | FindDirectoriesOnly, {"dir1", "dir2", "alink", "deep"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameSet(Find(c.patterns, c.flags)), c.expected)
            << c.patterns[0] << " flags " << c.flags;
    }
}

TEST_F(FindTest, MaximumCountLimitsTheResults) {
    // The top level has 9 entries: six files, dir1, dir2 and alink. The recursive walk adds abyss,
    // deep and ad, which makes 12; entering alink as well would make it 15. The limit holds for
    // the whole walk and not for each directory, so 3 with FindRecursive gives 3.
    struct Case {
        int64_t maxCount;
        int32_t flags;
        size_t expected;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {-1, 0, 9},
        {3, FindRecursive, 3},
        {-1, FindRecursive, 12},
        {0, FindRecursive, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Find({"*"}, c.flags, c.maxCount).size(), c.expected)
            << c.maxCount << " flags " << c.flags;
    }
}

TEST_F(FindTest, DirectoriesFirstKeepsTheOrderWithinEachKind) {
    // The order within a directory is up to the file system, so the expected list is built from an
    // unsorted search: its "dir" names first, then its "file" names, each in the order found. This
    // needs the directory to stay unchanged between the two searches.
    std::vector<std::string> plain = Names(Find({"file*", "dir*"}, 0));
    std::vector<std::string> ordered =
        Names(Find({"file*", "dir*"}, FindDirectoriesFirst));
    std::vector<std::string> expected;
    for (const std::string& name : plain) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (name.rfind("dir", 0) == 0) expected.push_back(name);
    }
    for (const std::string& name : plain) {
        if (name.rfind("file", 0) == 0) expected.push_back(name);
    }
    EXPECT_EQ(ordered, expected);
    // Two empty lists would be equal as well, so the count makes sure that both kinds were found.
    ASSERT_EQ(ordered.size(), 4u);
}

TEST_F(FindTest, RefusesBadArguments) {
    // Refused are an empty list of patterns, an empty pattern even beside a good one, and a
    // starting point that is not a directory.
    std::vector<Ref<File>> results;
    EXPECT_THROW(Open(scratch.Path())->Find({}, 0, -1, results),
                 InvalidArgumentException);
    EXPECT_THROW(Open(scratch.Path())->Find({"a*", ""}, 0, -1, results),
                 InvalidArgumentException);
    EXPECT_THROW(Open(scratch.Path() + "/abc")->Find({"*"}, 0, -1, results),
                 InvalidArgumentException);
}

// A directory that cannot be listed is reported only when nothing matched.
// Root lists everything, so the walk runs as an unprivileged user in a child.
TEST_F(FindTest, UnreadableDirectoryFailsOnlyWithoutMatches) {
    // mkdtemp gives the scratch directory to its owner alone, so it is opened to 0755 for the
    // child to enter once it has dropped root. The hidden file has to be made before mode 0 shuts
    // the directory.
    std::string locked = scratch.Mkdir("locked");
    scratch.Touch("locked/abc-hidden");
    ::chmod(scratch.Path().c_str(), 0755);
    ::chmod(locked.c_str(), 0);
    // The statement runs in a child process, so the parent keeps its own user. The group is
    // changed first, since after setuid the process may no longer do it. The exit code names the
    // step that failed: 3 for dropping root, 4 for a search that did not throw, 5 for another
    // error number, 6 for wrong names.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                _exit(3);
            std::vector<Ref<File>> results;
            try {
                // The starting directory itself is unreadable, so nothing can match and the error
                // has to surface.
                Open(locked)->Find({"*"}, FindRecursive, -1, results);
                _exit(4);
            } catch (const SystemException& e) {
                if (e.GetErrorNumber() != EACCES) _exit(5);
            }
            // The walk goes on past the locked directory and keeps what it found.
            results.clear();
            Open(scratch.Path())->Find({"abc*"}, FindRecursive, -1, results);
            _exit(NameSet(results) == std::set<std::string>{"Abc", "abc"} ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FileTest, DeletingNeverFollowsSymbolicLinks) {
    Scratch scratch;
    std::string target = scratch.Touch("target", "kept");
    std::string dir = scratch.Mkdir("dir");
    std::string inside = scratch.Touch("dir/inside", "kept");
    fs::create_symlink(target, scratch.Path() + "/fileLink");
    fs::create_directory_symlink(dir, scratch.Path() + "/dirLink");

    // A link to a file, and a link to a directory, go as links.
    EXPECT_TRUE(Open(scratch.Path() + "/fileLink")->Delete());
    EXPECT_TRUE(Open(scratch.Path() + "/dirLink")->Delete());
    // symlink_status looks at the link itself; a plain exists would follow it and answer for the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.Path() + "/fileLink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.Path() + "/dirLink")));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(inside));

    // A tree is not reached through a link to it, and links inside a tree
    // are removed without their targets.
    fs::create_directory_symlink(dir, scratch.Path() + "/dirLink");
    // Both directory deletions judge the link and not the directory behind it, so the caller gets
    // an exception and the target is left alone.
    EXPECT_THROW(Open(scratch.Path() + "/dirLink")->DeleteDirectoryTree(),
                 InvalidArgumentException);
    EXPECT_THROW(Open(scratch.Path() + "/dirLink")->DeleteDirectory(),
                 InvalidArgumentException);
    // Mkdir returns the path of "sub", so the links lie one level below the directory being
    // deleted and are met during the recursion.
    std::string tree = scratch.Mkdir("tree/sub");
    fs::create_directory_symlink(dir, tree + "/out");
    fs::create_symlink(target, tree + "/file");
    EXPECT_TRUE(Open(scratch.Path() + "/tree")->DeleteDirectoryTree());
    EXPECT_FALSE(fs::exists(scratch.Path() + "/tree"));
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(target));
}

TEST(FileTest, DeletionsRefuseTheWrongKindOfEntry) {
    Scratch scratch;
    std::string dir = scratch.Mkdir("dir");
    std::string file = scratch.Touch("file");
    // An entry of the wrong kind is an exception, while a missing one is only a false result. The
    // last two calls succeed on the same entries, so the refusals before them removed nothing.
    EXPECT_THROW(Open(dir)->Delete(), InvalidArgumentException);
    EXPECT_THROW(Open(file)->DeleteDirectory(), InvalidArgumentException);
    EXPECT_THROW(Open(file)->DeleteDirectoryTree(), InvalidArgumentException);
    EXPECT_FALSE(Open(scratch.Path() + "/missing")->Delete());
    EXPECT_TRUE(Open(dir)->DeleteDirectory());
    EXPECT_TRUE(Open(file)->Delete());
}

TEST(FileTest, CreatesDirectoriesAndLinks) {
    Scratch scratch;
    // The argument says whether missing parents are made. Without them "a/b" cannot be created,
    // which is a false result and not an exception.
    EXPECT_FALSE(Open(scratch.Path() + "/a/b")->CreateDirectory(false));
    EXPECT_TRUE(Open(scratch.Path() + "/a/b")->CreateDirectory(true));
    EXPECT_TRUE(Open(scratch.Path() + "/a/b")->CreateDirectory(false));  // exists
    std::string file = scratch.Touch("file");
    EXPECT_FALSE(Open(file)->CreateDirectory(true));  // exists, not a directory
    ASSERT_TRUE(Open(scratch.Path() + "/private")->CreatePrivateDirectory());
    EXPECT_EQ(fs::status(scratch.Path() + "/private").permissions() & fs::perms::all,
              fs::perms::owner_all);
    // Unlike CreateDirectory, an existing directory counts as failure here, so true tells the
    // caller that this very call made the directory.
    EXPECT_FALSE(Open(scratch.Path() + "/private")->CreatePrivateDirectory());

    std::string other = scratch.Touch("other");
    std::string link = scratch.Path() + "/link";
    // The object is the target and the argument is where the link goes. The flag allows an
    // existing link to be replaced: without it the second link is refused, with it "link" points
    // to "other".
    EXPECT_TRUE(Open(file)->CreateSymbolicLink(link, false));
    EXPECT_EQ(fs::read_symlink(link), file);
    EXPECT_FALSE(Open(other)->CreateSymbolicLink(link, false));
    EXPECT_TRUE(Open(other)->CreateSymbolicLink(link, true));
    EXPECT_EQ(fs::read_symlink(link), other);
    EXPECT_TRUE(Open(link)->IsSymbolicLink());
}

TEST(FileTest, RenamesDerivedAndTemporaryFiles) {
    FileCreators creators;
    Scratch scratch;
    std::string path = scratch.Touch("log.txt");
    Ref<File> file = Open(path);

    // An empty name keeps the base "log" and an empty extension leaves none, so "gz" turns log.txt
    // into log.gz. An absolute name replaces the directory too. With both empty there is nothing
    // to derive, and the call throws.
    EXPECT_EQ(file->GetDerivedFile("", "gz")->GetPath(), scratch.Path() + "/log.gz");
    EXPECT_EQ(file->GetDerivedFile("other", "")->GetPath(), scratch.Path() + "/other");
    EXPECT_EQ(file->GetDerivedFile("/abs/x", "y")->GetPath(), "/abs/x.y");
    EXPECT_THROW(file->GetDerivedFile("", ""), InvalidArgumentException);
    EXPECT_EQ(file->GetParent()->GetPath(), scratch.Path());

    Ref<File> temporary;
    // The new file lies beside the original, begins with its full name including the extension,
    // and is readable and writable by the owner alone.
    file->CreateTemporaryFile(temporary);
    ASSERT_TRUE(temporary);
    EXPECT_EQ(temporary->GetParentPath(), scratch.Path());
    EXPECT_EQ(temporary->GetName().rfind("log.txt", 0), 0u);
    EXPECT_EQ(fs::status(temporary->GetPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // RenameTo hands back a new object and leaves this one on the old path, where nothing exists
    // any more, so the second attempt returns an empty reference. Rename below moves the object's
    // own path along, but only when it succeeds.
    Ref<File> moved = file->RenameTo(scratch.Path() + "/moved.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(file->GetPath(), path);  // this object keeps its path
    EXPECT_FALSE(file->RenameTo(scratch.Path() + "/again"));
    EXPECT_EQ(moved->GetPath(), scratch.Path() + "/moved.txt");
    Ref<File> renamed = Open(scratch.Path() + "/moved.txt");
    ASSERT_TRUE(renamed->Rename(scratch.Path() + "/final.txt"));
    EXPECT_EQ(renamed->GetName(), "final.txt");
    EXPECT_TRUE(fs::exists(scratch.Path() + "/final.txt"));
    EXPECT_FALSE(renamed->Rename(scratch.Path() + "/no/such/dir/x"));
    EXPECT_EQ(renamed->GetName(), "final.txt");
}

// The descriptor a handle holds for path, found through /proc.
int DescriptorOf(const std::string& path) {
    // Each entry here is a link to what the descriptor has open. An entry whose link cannot be
    // read gives an empty path through the error code and is passed over. The path must be spelled
    // as the kernel reports it, absolute and without links.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

TEST(FileTest, HandlesReadWriteSeekAndReportCloseFailures) {
    Scratch scratch;
    std::string path = scratch.Path() + "/data";
    Ref<FileHandle> handle(new FileHandleImpl(path));
    // FILEIO_OPEN needs an existing file, FILEIO_OPEN_CREATE makes one. A failed open leaves the
    // handle usable for the next attempt.
    EXPECT_THROW(handle->Open(FILEIO_OPEN, FILEIO_OPEN_ACCESS_READ),
                 FileIONotFoundException);
    handle->Open(FILEIO_OPEN_CREATE, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE);
    ASSERT_TRUE(handle->IsOpen());
    EXPECT_EQ(handle->Write("hello world", 11), 11);
    EXPECT_EQ(handle->GetSize(), 11);
    EXPECT_EQ(handle->Seek(6, FILEIO_SEEK_BEGIN), 6);
    // The zeroed buffer ends the text: reading from offset 6 of the 11 bytes yields 5 and no
    // terminator.
    char buffer[16] = {};
    EXPECT_EQ(handle->Read(buffer, sizeof buffer), 5);  // short at the end of the file
    EXPECT_STREQ(buffer, "world");
    EXPECT_TRUE(handle->Truncate(5));
    EXPECT_TRUE(handle->Sync());
    EXPECT_EQ(handle->GetSize(), 5);
    EXPECT_TRUE(handle->Close());
    EXPECT_FALSE(handle->IsOpen());

    // A close that fails says so.
    handle->Open(FILEIO_OPEN, FILEIO_OPEN_ACCESS_READ);
    // The descriptor is closed behind the handle's back, so the handle's own close has to fail.
    // Nothing may open a file in between, or the number could be reused and the close would
    // succeed on that file.
    int fd = DescriptorOf(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(handle->Close());
    EXPECT_THROW(handle->Seek(0, FILEIO_SEEK_BEGIN), SystemException);
}

TEST(FileTest, FileIOResultsMapToTheirExceptions) {
    // Reaching the end of the file is a normal result and throws nothing. Reasons are compared
    // letter for letter, trailing blanks included, and what() puts " : " and the path after them.
    // A result without a text of its own, such as FILEIO_FILE_NAME_TOO_LONG, gets the general one.
    struct Case {
        uint32_t result;
        const char* reason;  // null: no exception
    } cases[] = {
        {FILEIO_SUCCESS, nullptr},
        {FILEIO_READ_ERROR_EOF, nullptr},
        {FILEIO_OPEN_ERROR_EXIST, "File already exists "},
        {FILEIO_LOCK_FAILED, "Failed to lock file "},
        {FILEIO_FILE_NOT_FOUND, "Could not find file "},
        {FILEIO_NO_PERMISSION, "Permission denied for file "},
        {FILEIO_WRITE_ERROR_NOSPC, "No space left "},
        {FILEIO_FILE_NAME_TOO_LONG, "Unkown file io error"},
    };
    for (const Case& c : cases) {
        if (!c.reason) {
            EXPECT_NO_THROW(ThrowForFileIOResult(c.result, "/p"));
            continue;
        }
        try {
            ThrowForFileIOResult(c.result, "/p");
            ADD_FAILURE() << c.result;
        } catch (const FileIOException& e) {
            EXPECT_EQ(e.GetReason(), c.reason);
            EXPECT_EQ(std::string(e.what()), std::string(c.reason) + " : /p");
        }
    }
    // errno is set first because this result ends in a SystemException, the type that carries an
    // error number.
    errno = ENOTDIR;
    EXPECT_THROW(ThrowForFileIOResult(FILEIO_ERROR, "/p"), SystemException);
}

TEST(FileTest, ReadersAndWritersOverDescriptors) {
    Scratch scratch;
    std::string path = scratch.Path() + "/out.log";
    // The mask can only be read by setting another, so it is swapped and put back at once. It is
    // needed because the mode given to the writer is still reduced by it: "640" under a mask of
    // 077 gives 0600.
    mode_t mask = ::umask(022);
    ::umask(mask);
    {
        Ref<Writer> writer(new FileWriterPosix(path, "640", false));
        writer->Write("first\n", 6);
        writer->Flush();
    }
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              static_cast<fs::perms>(0640 & ~mask));
    {
        // The last argument makes the writer append, which is why the text read below holds both
        // lines. An empty mode is accepted, unlike one with wrong digits.
        Ref<Writer> writer(new FileWriterPosix(path, "", true));
        writer->Write("second\n", 7);
        writer->Close();
        writer->Close();  // a second close does nothing
    }
    // "a" is no digit and 9 is not octal. The mode is checked before the file is opened, so a
    // refused writer leaves no file behind.
    for (const char* mode : {"64a", "9"}) {
        try {
            FileWriterPosix writer(scratch.Path() + "/bad", mode, false);
            ADD_FAILURE() << mode;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Failed to parse log file mode '") + mode +
                          "' (must contain only octal digits)");
        }
    }
    EXPECT_FALSE(fs::exists(scratch.Path() + "/bad"));

    Ref<FileReaderPosix> reader(new FileReaderPosix());
    reader->Open(path);
    char buffer[64];
    std::string text;
    // A read may return less than the buffer holds, so exactly n bytes are appended until -1 marks
    // the end. Reading on after that gives -1 again.
    for (int32_t n; (n = reader->Read(buffer, sizeof buffer)) != -1;)
        text.append(buffer, n);
    EXPECT_EQ(text, "first\nsecond\n");
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), -1);

    try {
        reader->Open(scratch.Path() + "/missing");
        ADD_FAILURE();
    } catch (const FileIONotFoundException& e) {
        // The two blanks are expected: the reason ends in one and the separator begins with
        // another.
        EXPECT_EQ(std::string(e.what()),
                  "Could not find file  : " + scratch.Path() + "/missing");
    }
}

TEST(FileTest, ConsoleReaderNeverClosesStandardInput) {
    // The state is recorded first because the test may itself be run with standard input closed.
    // The block covers both the explicit close and the release of the reader.
    bool open = ::fcntl(0, F_GETFD) != -1;
    {
        Ref<Reader> console(new ConsoleReaderPosix());
        console->Close();
    }
    EXPECT_EQ(::fcntl(0, F_GETFD) != -1, open);
}

TEST(FileTest, FactoryMakesFilesAndTheTemporaryDirectory) {
    FileCreators creators;
    Ref<File> file;
    GetSystemFactory()->CreateFile("/etc/hosts", file);
    EXPECT_EQ(file->GetName(), "hosts");
    // The temporary directory is the user's own, made once and kept: under
    // the machine's /tmp it would outlive the test.
    QelTest::TempDir base;
    const char* saved = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
    // pointer only tells whether the variable was set.
    const std::string savedValue = saved ? saved : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    Ref<File> temporary;
    GetSystemFactory()->GetTempDirectory(temporary);
    // The variable is restored before the first ASSERT, which would leave the function and skip
    // it.
    saved ? ::setenv("TMPDIR", savedValue.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(temporary->IsDirectory());
    EXPECT_EQ(temporary->GetPath().rfind(base.path() + "/", 0), 0u) << temporary->GetPath();
    Ref<Reader> reader;
    EXPECT_THROW(GetSystemFactory()->CreateFileReader("/no/such/file", reader),
                 FileIONotFoundException);
    // The reference stays empty when the reader cannot be opened.
    EXPECT_FALSE(reader);
}

TEST(FileTest, StandardOutputOnTheNullDevice) {
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // The answer is stored and checked only after descriptor 1 is back, since a failure message
    // printed before that would go to the null device.
    bool onNull = IsStdoutNullDevice();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    EXPECT_TRUE(onNull);
}

}  // namespace
