/*
 * Exercises a log writer that moves on to a new numbered file when a record no longer fits, keeps
 * a link to the newest file, deletes files beyond a limit and can gzip closed ones. Each test
 * works in its own temporary directory and judges the result by file names, link target and
 * contents. The fixture registers the file creators before each body runs and puts the old set
 * back afterwards. Off the pool, the old files are compressed by the time Close returns; on a pool
 * thread this happens later, so that test has to poll.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/File.h"
#include "quillet/system/RolloverLogWriter.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

using namespace Quillet;
using namespace Quillet::System;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory under /tmp for one test and removes it with all its contents at the end.
class TempDir {
public:
    TempDir() {
        // A writable array is needed, since mkdtemp puts the unique name into it.
        char pattern[] = "/tmp/qel-roll-XXXXXX";
        _path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    const std::string& Path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

    // Regular files and links, by name.
    std::set<std::string> Names() const {
        // The link to the newest file is an entry like the others, so the expected sets have to
        // name it.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(_path)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

private:
    std::string _path;
};

void Touch(const std::string& path, const std::string& text = "old\n") {
    std::ofstream(path) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Gunzip(const std::string& path) {
    // gzread gives 0 at the end and a negative number on an error. Both end the loop, so a damaged
    // archive shows up as text that is too short, and one that cannot be opened as a marker text
    // in the failed comparison.
    gzFile file = ::gzopen(path.c_str(), "rb");
    if (!file) return "<cannot open>";
    std::string text;
    char buffer[4096];
    int n;
    while ((n = ::gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::gzclose(file);
    return text;
}

void Write(Writer& writer, const std::string& text) {
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

bool Eventually(const std::function<bool()>& condition) {
    // 5000 waits of 2 ms allow at least 10 seconds; the call after the loop catches a condition
    // that came true during the last wait.
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class RolloverTest : public testing::Test {
protected:
    // Other tests see the factory as it was.
    void SetUp() override {
        // The creators are shared by the whole process, so the copy has to be taken before the
        // registration changes them.
        _saved = GetSystemFactoryCreators();
        RegisterFileCreators();
    }
    void TearDown() override { GetSystemFactoryCreators() = _saved; }

    TempDir dir;

private:
    SystemFactoryCreators _saved;
};

// Each roll is one record that does not fit any more: a file of 4 bytes
// takes one record of 4.
struct RollerCase {
    const char* title;
    std::vector<std::string> existing;
    int32_t maxFiles;
    bool compress;
    int rolls;  // after the first file
    // The target of the link right after creation, before the first write.
    std::string firstFile;
    std::set<std::string> after;
};

class RollerTableTest : public RolloverTest, public testing::WithParamInterface<RollerCase> {};

TEST_P(RollerTableTest, NumbersDeletesAndCompresses) {
    const RollerCase& c = GetParam();
    for (const std::string& name : c.existing) Touch(dir / name);
    Ref<Writer> writer;
    CreateRolloverLogWriter(dir.Path(), "N", 4, c.maxFiles, nullptr, nullptr, "", c.compress, -1,
                            writer);
    // The first file is numbered and linked as soon as the writer exists, and the link holds the
    // path with its directory.
    EXPECT_EQ(fs::read_symlink(dir / "N.log"), dir / c.firstFile) << c.title;
    // One write more than rolls: the first record fills the file opened at creation, and each
    // later one forces a roll. With rolls at 10, the 11 records end in N-1 to N-11.
    for (int i = 0; i < c.rolls + 1; ++i) Write(*writer, "abcd");
    writer->Close();
    EXPECT_EQ(dir.Names(), c.after) << c.title;
}

// Both ends are included: Logs(2, 11) gives ten names.
std::set<std::string> Logs(int from, int to, const char* suffix = ".log") {
    std::set<std::string> names;
    for (int i = from; i <= to; ++i) names.insert("N-" + std::to_string(i) + suffix);
    return names;
}

std::set<std::string> Join(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Numbering goes on one above the highest existing number, compressed or not, and the limit counts
// the open file. With a limit of 10, eleven files leave N-2 to N-11. After N-1.log.gz with no
// limit, 13 records make N-2 to N-14, of which only the last stays plain. In the final case N-4
// opens, the limit of 2 keeps N-3 and N-4, and the N-3.log that was there before is compressed
// too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RollerTableTest,
    testing::Values(
        RollerCase{"empty directory, 11th roll drops file 1", {}, 10, false, 10, "N-1.log",
                   Join(Logs(2, 11), {"N.log"})},
        RollerCase{"compressed: closed files are gzipped, the newest is not",
                   {},
                   10,
                   true,
                   10,
                   "N-1.log",
                   Join(Join(Logs(2, 10, ".log.gz"), Logs(11, 11)), {"N.log"})},
        RollerCase{"numbering goes on after N-7.log.gz",
                   {"N-7.log.gz"},
                   10,
                   false,
                   0,
                   "N-8.log",
                   {"N-7.log.gz", "N-8.log", "N.log"}},
        RollerCase{"leading zeros and zero are no numbered files",
                   {"N-07.log", "N-0.log", "N-1.txt", "M-3.log"},
                   2,
                   false,
                   3,
                   "N-1.log",
                   Join(Logs(3, 4), {"N-07.log", "N-0.log", "N-1.txt", "M-3.log", "N.log"})},
        RollerCase{"maxFiles -1 keeps every file, compressed ones too",
                   {"N-1.log.gz"},
                   -1,
                   true,
                   12,
                   "N-2.log",
                   Join(Join(Logs(1, 13, ".log.gz"), Logs(14, 14)), {"N.log"})},
        RollerCase{"old files beyond the window are deleted at the first roll",
                   {"N-1.log", "N-2.log.gz", "N-3.log"},
                   2,
                   true,
                   0,
                   "N-4.log",
                   {"N-3.log.gz", "N-4.log", "N.log"}}),
    [](const testing::TestParamInfo<RollerCase>& info) {
        // Test names allow only letters, digits and underscores, which the titles do not meet, so
        // the index serves.
        return "Case" + std::to_string(info.index);
    });

// The factory's roller is the one the rolling writer stands on, with its own
// separator and extension.
TEST_F(RolloverTest, FactoryMakesARollerOfItsOwnNames) {
    // SetUp registers only the file creators; this adds the roller's, and TearDown undoes both.
    RegisterRolloverLogWriterCreator();
    Ref<FileRoller> roller;
    GetSystemFactory()->CreateFileRoller(dir.Path(), "R", "_", ".txt", "0600", 2, -1,
                                         FileRollerLink, roller);
    Ref<Writer> first, second;
    roller->Roll(first);
    Write(*first, "one");
    roller->Roll(second);
    Write(*second, "two");
    // The caller closes each writer itself, the first one only after the second roll.
    first->Close();
    second->Close();
    EXPECT_EQ(fs::read_symlink(dir / "R.txt"), dir / "R_2.txt");
    EXPECT_EQ(ReadFile(dir / "R_1.txt"), "one");
    EXPECT_EQ(ReadFile(dir / "R_2.txt"), "two");
    EXPECT_EQ(fs::status(dir / "R_2.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RolloverTest, RecordLargerThanAFileIsSplitOverFilesOfMaxSize) {
    Ref<Writer> writer;
    CreateRolloverLogWriter(dir.Path(), "N", 10, -1, nullptr, nullptr, "", false, -1, writer);
    Write(*writer, "abc");
    // 3 and 31 bytes exceed 10, so the record starts a new file and does not fill the 7 bytes left
    // in N-1. It is cut into pieces of 10, 10, 10 and 1, and the last leaves N-5 with room for the
    // 4 bytes of tail.
    Write(*writer, std::string(10, 'x') + std::string(10, 'y') + std::string(10, 'z') + "!");
    Write(*writer, "tail");
    writer->Close();
    EXPECT_EQ(ReadFile(dir / "N-1.log"), "abc");
    EXPECT_EQ(ReadFile(dir / "N-2.log"), std::string(10, 'x'));
    EXPECT_EQ(ReadFile(dir / "N-3.log"), std::string(10, 'y'));
    EXPECT_EQ(ReadFile(dir / "N-4.log"), std::string(10, 'z'));
    EXPECT_EQ(ReadFile(dir / "N-5.log"), "!tail");
}

TEST_F(RolloverTest, HeaderOpensEachFileAndTrailerEndsTheOldOne) {
    int opened = 0, ended = 0;
    // Both callbacks refer to the counters, which are declared before the writer and so outlive
    // it.
    auto header = [&](Writer& w) { Write(w, "open" + std::to_string(++opened) + "\n"); };
    auto trailer = [&](Writer& w) { Write(w, "end" + std::to_string(++ended) + "\n"); };
    Ref<Writer> writer;
    // The size of 6 covers records only: the header alone takes 6 bytes, yet line1 with another 6
    // still goes into the same file. line2 forces the roll, which puts the trailer into the old
    // file and a header into the new one.
    CreateRolloverLogWriter(dir.Path(), "N", 6, 5, header, trailer, "0600", false, -1, writer);
    Write(*writer, "line1\n");
    Write(*writer, "line2\n");
    writer->Close();
    EXPECT_EQ(ReadFile(dir / "N-1.log"), "open1\nline1\nend1\n");
    // Close adds no trailer, so the last file ends with its record.
    EXPECT_EQ(ReadFile(dir / "N-2.log"), "open2\nline2\n");
    struct stat info;
    ASSERT_EQ(::stat((dir / "N-1.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RolloverTest, FailedRollKeepsLoggingIntoTheOldFile) {
    Ref<Writer> writer;
    CreateRolloverLogWriter(dir.Path(), "N", 16, 5, nullptr, nullptr, "", false, -1, writer);
    // These 15 bytes leave 1 of 16 free, so the 7 of the next record call for a roll.
    Write(*writer, "first.first.ab\n");
    // A directory where the next file goes makes its open fail.
    fs::create_directory(dir / "N-2.log");
    // The call throws, yet the record is not lost: it goes into the old file behind a note about
    // the failure. A caller that wrote it again would log it twice.
    EXPECT_THROW(Write(*writer, "second\n"), std::exception);
    // The size count starts again after the failure and leaves out the note: second and third make
    // 7 + 6 = 13 of 16, so no roll is tried here. The 7 bytes of fourth would make 20.
    Write(*writer, "third\n");
    std::string old = ReadFile(dir / "N-1.log");
    // rfind from position 0 tests for a prefix. The reason that follows it in the note is not
    // compared.
    EXPECT_EQ(old.rfind("first.first.ab\nFailed to roll: ", 0), 0u) << old;
    EXPECT_NE(old.find(")\nsecond\nthird\n"), std::string::npos) << old;
    // A file later the roll is tried again, and succeeds.
    fs::remove(dir / "N-2.log");
    Write(*writer, "fourth\n");
    writer->Close();
    EXPECT_EQ(ReadFile(dir / "N-2.log"), "fourth\n");
    EXPECT_EQ(fs::read_symlink(dir / "N.log"), dir / "N-2.log");
}

TEST_F(RolloverTest, CreationChecks) {
    struct Case {
        int64_t maxSize;
        int32_t maxFiles;
        std::string name;
        std::string directory;
        std::string message;
    };
    const std::string missing = dir / "missing";
    // The messages are compared whole, so new wording has to be entered here too. File counts of 1
    // and 0 are refused, while -1, which other tests pass to keep every file, is accepted.
    const Case cases[] = {
        {0, 10, "N", dir.Path(), "Log file size must be greater than 0"},
        {10, 1, "N", dir.Path(), "At least two log files required. 1 specified"},
        {10, 0, "N", dir.Path(), "At least two log files required. 0 specified"},
        {10, 10, "a+b", dir.Path(),
         "'a+b' contains unexpected regex meta characters (it matches '[|()^$?*+{}[\\]\\\\]')"},
        {10, 10, "N", missing, "'" + missing + "' is not a directory"},
    };
    for (const Case& c : cases) {
        Ref<Writer> writer;
        // EXPECT_THROW would check the type alone; catching by hand lets the text be compared.
        // After a refusal the writer must still be empty.
        try {
            CreateRolloverLogWriter(c.directory, c.name, c.maxSize, c.maxFiles, nullptr, nullptr,
                                    "", true, -1, writer);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(writer);
    }
    Ref<FileRoller> roller;
    // The bare roller asks for less than the log writer: 0 files are refused, but 1 is accepted
    // below. The separator is checked for regex characters as the name is, while the dots in N.x
    // and .txt pass.
    EXPECT_THROW(CreateFileRoller(dir.Path(), "N", "-", ".log", "", 0, -1, 2, roller),
                 InvalidArgumentException);
    EXPECT_THROW(CreateFileRoller(dir.Path(), "N", "(", ".log", "", 5, -1, 2, roller),
                 InvalidArgumentException);
    CreateFileRoller(dir.Path(), "N.x", "_", ".txt", "", 1, -1, 0, roller);
    EXPECT_TRUE(roller);
}

TEST_F(RolloverTest, DotsInTheNameAreLiteral) {
    Touch(dir / "a.b-5.log");
    // If the dot in a.b worked as a regex wildcard, this file would match too and the next number
    // would be 10 instead of 6.
    Touch(dir / "aXb-9.log");
    Ref<Writer> writer;
    CreateRolloverLogWriter(dir.Path(), "a.b", 100, 3, nullptr, nullptr, "", false, -1, writer);
    writer->Close();
    EXPECT_TRUE(fs::exists(dir / "a.b-6.log"));
}

TEST_F(RolloverTest, CompressFileReplacesTheSourceWithItsGzip) {
    std::string text;
    // This makes 208890 bytes, so the 4096-byte buffer in Gunzip is filled many times over.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    Touch(dir / "x.log", text);
    ::chmod((dir / "x.log").c_str(), 0640);
    std::string report = CompressFile(dir / "x.log", dir / "x.log.gz", 6, true);
    EXPECT_EQ(report.rfind("compression of " + (dir / "x.log") + " to " + (dir / "x.log.gz") +
                               " took ",
                           0),
              0u)
        << report;
    // The archive stands alone: the source is gone and no intermediary file is left.
    EXPECT_EQ(dir.Names(), std::set<std::string>{"x.log.gz"});
    EXPECT_EQ(Gunzip(dir / "x.log.gz"), text);
    struct stat info;
    ASSERT_EQ(::stat((dir / "x.log.gz").c_str(), &info), 0);
    // 0640 was set on the source and has to carry over to the archive.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(RolloverTest, CompressFileFailuresKeepTheSource) {
    Touch(dir / "x.log", "keep me\n");
    // CompressFile reports failure through the returned text, not by an exception. A level out of
    // range leaves the directory as it was.
    EXPECT_EQ(CompressFile(dir / "x.log", dir / "x.log.gz", 12),
              "Invalid compression level 12, must be between 0 and 9\n");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"x.log"});

    std::string report = CompressFile(dir / "none.log", dir / "none.log.gz", 1);
    EXPECT_EQ(report.rfind("Couldn't open source file " + (dir / "none.log") + " for compression: ",
                           0),
              0u)
        << report;

    // The result cannot take the place of a directory: the source stays.
    fs::create_directory(dir / "x.log.gz");
    // The data goes into x.log.gz.part first and gets its final name by a rename, which fails on a
    // directory. The source must outlast that step, and the intermediary file is cleared away.
    report = CompressFile(dir / "x.log", dir / "x.log.gz", 1);
    EXPECT_EQ(report, "Failed to rename intermediary file " + (dir / "x.log.gz.part") + " to " +
                          (dir / "x.log.gz") + ".\n");
    EXPECT_EQ(ReadFile(dir / "x.log"), "keep me\n");
    EXPECT_FALSE(fs::exists(dir / "x.log.gz.part"));
}

// On a pool thread the roll only queues the compression, which runs in the
// worker once the old file is closed: its trailer is in the archive.
TEST_F(RolloverTest, PoolThreadRollsCompressInTheWorker) {
    Ref<ThreadPool> pool;
    CreateThreadPoolFair(nullptr, pool);
    auto header = [](Writer& w) { Write(w, "section\n"); };
    auto onPool = [&](std::function<void()> work) {
        std::promise<void> done;
        pool->Enqueue([&] {
            // An exception from the pool thread is carried over by the promise and thrown again by
            // get, so the test sees it as if the work had run here.
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        done.get_future().get();
    };
    Ref<Writer> writer;
    onPool([&] {
        // The same callback serves as header and trailer. Each record is 4 characters and two
        // newlines, 6 bytes, and fills a file, so four records make N-1 to N-4 and the limit of 3
        // drops N-1.
        CreateRolloverLogWriter(dir.Path(), "N", 6, 3, header, header, "", true, 9, writer);
        for (int i = 1; i <= 4; ++i) Write(*writer, "rec" + std::to_string(i) + "\n\n");
    });
    // The worker may still be compressing when onPool returns, so the names are polled until both
    // archives have replaced their logs.
    EXPECT_TRUE(Eventually([&] {
        return dir.Names() == std::set<std::string>{"N-2.log.gz", "N-3.log.gz", "N-4.log", "N.log"};
    })) << testing::PrintToString(dir.Names());
    EXPECT_EQ(Gunzip(dir / "N-3.log.gz"), "section\nrec3\n\nsection\n");
    // This has to come before Shutdown, since the call itself is queued on the pool.
    onPool([&] { writer->Close(); });
    pool->Shutdown();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
}

}  // namespace
