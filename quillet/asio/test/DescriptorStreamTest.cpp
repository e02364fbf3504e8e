/*
 * Runs the descriptor streams over real pipes: data in both directions, the end of a pipe,
 * release, cancellation, empty reads and descriptors that cannot be registered. The two stream
 * classes are set against each other where they differ, at the end of the input. The last test
 * leaves streams aside and drives the non-blocking fallback with a replacement ioctl that fails on
 * demand.
 */
#include "quillet/asio/DescriptorStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdio>
#include <string>

#include "quillet/asio/NonBlocking.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {
namespace {

using namespace Test;

// Owns both ends of a pipe, fds[0] for reading and fds[1] for writing, and closes those that were
// not taken.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    // Hands an end over to a stream, which closes it from then on.
    int Take(int end) {
        int fd = fds[end];
        // The mark keeps the destructor from closing a number that now has another owner, or that
        // the system has since given to another file.
        fds[end] = -1;
        return fd;
    }
    int fds[2] = {-1, -1};
};

// Reads until size bytes have come, since one read may return fewer. An early end gives a shorter
// string, so a comparison by the caller fails instead of the test hanging.
std::string ReadAll(Stream& stream, size_t size) {
    std::string text(size, '\0');
    size_t got = 0;
    while (got < size) {
        int32_t n = stream.Read(&text[got], static_cast<int32_t>(size - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the zero bytes that were never filled.
    text.resize(got);
    return text;
}

class DescriptorStreamTest : public ::testing::Test {
  protected:
    IoThreads io;
};

TEST_F(DescriptorStreamTest, DataBothWaysAndTheEndOfAPipe) {
    Pipe in, out;
    Ref<FdStreamAsio> reader(new FdStreamAsio(in.Take(0), io.Service()));
    Ref<FdStreamAsio> writer(new FdStreamAsio(out.Take(1), io.Service()));
    // Only the read end was taken, so the write end is still the test's to use.
    ASSERT_EQ(::write(in.fds[1], "abc", 3), 3);
    EXPECT_EQ(ReadAll(*reader, 3), "abc");
    writer->Write("xyz", 3);
    char buffer[3];
    ASSERT_EQ(::read(out.fds[0], buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");

    ::close(in.Take(1));
    char byte;
    EXPECT_EQ(reader->Read(&byte, 1), 0) << "the end of the pipe ends the stream";
    // The end is lasting: a second read gives 0 again.
    EXPECT_EQ(reader->Read(&byte, 1), 0);

    // The same closing seen through the other class: FdStreamAsio returned 0 above,
    // DescriptorStreamAsio throws.
    Pipe other;
    Ref<DescriptorStreamAsio> handed(new DescriptorStreamAsio(other.Take(0), io.Service()));
    ::close(other.Take(1));
    EXPECT_THROW(handed->Read(&byte, 1), Exception) << "a handed-over descriptor's end throws";
}

TEST_F(DescriptorStreamTest, ReleaseHandsTheDescriptorBackOpen) {
    Pipe pipe;
    Ref<DescriptorStreamAsio> stream(new DescriptorStreamAsio(pipe.Take(0), io.Service()));
    int fd = stream->ReleaseDescriptor();
    ASSERT_GE(fd, 0);
    // The first call gave the descriptor away, so there is none left to return.
    EXPECT_EQ(stream->ReleaseDescriptor(), -1);
    ASSERT_EQ(::write(pipe.fds[1], "q", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 1) << "still open after the release";
    EXPECT_EQ(byte, 'q');
    // A read after the release surfaces as a time-out exception. Searching backwards from position
    // 0 can only match at the start, so the check is for a prefix.
    try {
        stream->Read(&byte, 1);
        ADD_FAILURE() << "read after release";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Operation timed out: ", 0), 0u) << e.what();
    }
    stream = nullptr;  // the stream no longer owns it
    // F_GETFD gives 0 for an open descriptor without close-on-exec, and -1 if the stream's
    // destruction had closed it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0);
    ::close(fd);
}

TEST_F(DescriptorStreamTest, CancelEndsAPendingRead) {
    Pipe pipe;
    Ref<DescriptorStreamAsio> stream(new DescriptorStreamAsio(pipe.Take(0), io.Service()));
    char byte;
    OutcomeWaiter done;
    // The pipe is empty and its write end stays open, so nothing but the cancel can end this read.
    stream->AsyncRead(&byte, 1, [&](Stream*, Exception* e, int32_t n) { done.Set(e, n); });
    EXPECT_FALSE(done.Ready());
    stream->CancelIo();
    auto outcome = done.Get();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->failed);
    EXPECT_EQ(outcome->type, "Quillet::CanceledException") << outcome->message;
}

TEST_F(DescriptorStreamTest, ZeroLengthReadAndBindingInfo) {
    Pipe pipe;
    // Kept because Take overwrites the pipe's own copy, and the expected text below needs the
    // number.
    const int fd = pipe.Take(0);
    Ref<FdStreamAsio> stream(new FdStreamAsio(fd, io.Service()));
    OutcomeWaiter done;
    char byte;
    // Nothing was written to the pipe, yet a read of length 0 completes, without an error and with
    // 0 bytes.
    stream->AsyncRead(&byte, 0, [&](Stream*, Exception* e, int32_t n) { done.Set(e, n); });
    auto outcome = done.Get();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->failed) << outcome->message;
    EXPECT_EQ(outcome->bytes, 0);

    Ref<BindingInfo> local, peer;
    ASSERT_TRUE(stream->QueryBindingInfo(typeid(AnonPipeBindingInfo), local, peer));
    EXPECT_EQ(local->ToString(), "<fd " + std::to_string(fd) + ">");
    EXPECT_EQ(FdBindingInfoAsio(7).ToString(), "<fd 7>");
}

TEST_F(DescriptorStreamTest, DescriptorsTheReactorRefuses) {
    const int closed = 1000000;  // beyond any descriptor table here
    try {
        // The constructor itself must throw; reaching the next line means the descriptor was
        // accepted.
        DescriptorStreamAsio stream(closed, io.Service());
        ADD_FAILURE() << "a closed descriptor was registered";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_NE(std::string(e.what()).find("assign"), std::string::npos) << e.what();
    }
}

TEST_F(DescriptorStreamTest, TheFactoryNeedsAPoolThread) {
    RegisterDescriptorStreamCreator();
    Pipe pipe;
    Ref<DescriptorStream> stream;
    // The test's thread belongs to no pool. The descriptor is passed without Take, so the pipe
    // still closes it.
    EXPECT_THROW(GetSystemFactory()->CreateDescriptorStream(pipe.fds[0], stream),
                 WrongThreadException);
}

// ---- the FIONBIO fallback ----

int g_fakeErrno = 0;
// Stands in for ioctl and fails with the chosen errno, so the fallback can be reached on a system
// whose real call would succeed.
int FailingIoctl(int, unsigned long, void*) {
    errno = g_fakeErrno;
    return -1;
}

TEST(NonBlocking, FallbackOnlyForFionbioRejectedWithEnotty) {
    Pipe pipe;
    const int fd = pipe.fds[0];
    // Asks the kernel for the flag, so the checks see the real effect and not just a return value.
    auto nonBlocking = [&] { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
    int on = 1, off = 0;

    g_fakeErrno = ENOTTY;
    EXPECT_EQ(IoctlWithFallback(fd, FIONBIO, &on, &FailingIoctl), 0);
    EXPECT_TRUE(nonBlocking());
    EXPECT_EQ(IoctlWithFallback(fd, FIONBIO, &off, &FailingIoctl), 0);
    EXPECT_FALSE(nonBlocking());

    // Calls that must fail. In the last row the descriptor is not open, so the fallback fails too,
    // and the error reported is the first one, ENOTTY.
    struct Case {
        const char* name;
        int fakeErrno;
        unsigned long request;
        int descriptor;
        int expectedErrno;
    } refused[] = {
        {"FIONBIO failing otherwise", EBADF, FIONBIO, fd, EBADF},
        {"another request with ENOTTY", ENOTTY, FIONREAD, fd, ENOTTY},
        {"fallback that fails reports ENOTTY", ENOTTY, FIONBIO, 1000000, ENOTTY},
    };
    for (const Case& c : refused) {
        g_fakeErrno = c.fakeErrno;
        // Cleared so that a value left by the previous row cannot pass for the expected one.
        errno = 0;
        EXPECT_EQ(IoctlWithFallback(c.descriptor, c.request, &on, &FailingIoctl), -1) << c.name;
        EXPECT_EQ(errno, c.expectedErrno) << c.name;
        // The flag was switched off above, so finding it set would mean that a refused call had
        // changed the descriptor after all.
        EXPECT_FALSE(nonBlocking()) << c.name;
    }

    // Through the C library: results pass unchanged.
    ASSERT_EQ(::write(pipe.fds[1], "abc", 3), 3);
    int pending = 0;
    EXPECT_EQ(IoctlWithFallback(fd, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3);
    EXPECT_EQ(SetNonBlocking(fd, true), 0);
    EXPECT_TRUE(nonBlocking());
}

}  // namespace
}  // namespace Quillet::System
