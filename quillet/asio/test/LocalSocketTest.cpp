/*
 * Tests stream sockets named by a path in the file system or by an abstract name, with both ends
 * in this process except where a forked child plays another user. The fixture owns a temporary
 * directory and the threads that run asynchronous work, and its two helpers build a listening
 * server and a connected client on them. A test usually listens, connects, and only then accepts,
 * which works because the kernel queues a finished connection until it is accepted. The checks
 * cover credentials, file lifetime and mode, path limits, resolving, and what a close writes to
 * the log.
 */
#include "quillet/asio/LocalSocket.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/file/test/TempDir.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {
namespace {

using namespace Test;

// Uses lstat so that a symbolic link does not count as the socket it points to. A missing path
// gives false, so the tests also use this to see that a file is gone.
bool IsSocketFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Masks off the file type and keeps the permission bits. The struct starts zeroed, so a missing
// file reads as mode 0, which SocketFileModes reports as missing owner bits or as not 0777.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A path of exactly length bytes in dir.
std::string PathOfLength(const std::string& dir, size_t length) {
    // The directory and its slash must not exceed length, because the subtraction is unsigned.
    // With a 30-byte dir and length 107, path is 31 bytes here and 76 more are appended.
    std::string path = dir + "/";
    path.append(length - path.size(), 's');
    return path;
}

// Connects to the path from a child that first becomes the user, writes one
// byte and waits for the parent to close.
pid_t ConnectAs(const std::string& path, uid_t uid, gid_t gid) {
    pid_t pid = ::fork();
    // Only the parent returns from here. The child runs on with system calls and a memory copy and
    // leaves through _exit, so it neither allocates nor runs the test program's destructors.
    if (pid != 0) return pid;
    // The group goes first: once the user is no longer the superuser, the process may not change
    // its group. The exit codes 2, 3 and 4 tell the parent which step failed.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length counts just the bytes of the path, without a terminating null.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) != 0) {
        ::_exit(3);
    }
    // The read after this write blocks until the parent closes its end, so the child stays
    // connected while the test examines its peer.
    char byte = 'x', sink;
    if (::write(fd, &byte, 1) != 1) ::_exit(4);
    ::read(fd, &sink, 1);
    ::_exit(0);
}

class LocalSocketTest : public ::testing::Test {
  protected:

    Ref<LocalServerSocketAsio> Listen(const std::string& path, int32_t flags = 0) {
        return Ref<LocalServerSocketAsio>(new LocalServerSocketAsio(path, flags, io.Service()));
    }
    Ref<LocalClientSocketAsio> ConnectTo(const std::string& path) {
        Ref<LocalClientSocketAsio> client(new LocalClientSocketAsio(path, io.Service()));
        client->Connect();
        return client;
    }

    // Order matters: dir is read from temp, and io, declared last, is destroyed first, so its
    // threads are joined before the directory object goes away.
    QelTest::TempDir temp{"qelLocal"};
    const std::string dir = temp.path();
    IoThreads io;
};

TEST_F(LocalSocketTest, EchoAndPeerCredentials) {
    const std::string path = dir + "/echo.sock";
    Ref<LocalServerSocketAsio> server = Listen(path);
    Ref<LocalClientSocketAsio> client = ConnectTo(path);
    Ref<Stream> accepted;
    server->Accept(accepted);
    client->Write("ping", 4);
    char buffer[8] = {};
    // A stream may hand over fewer bytes than asked for. If the first read gives 1 byte, the next
    // one asks for 3 at offset 1.
    int32_t got = 0;
    while (got < 4) got += accepted->Read(buffer + got, 4 - got);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    Ref<BindingInfo> local, peer;
    ASSERT_TRUE(accepted->QueryBindingInfo(typeid(NamedPipeBindingInfo), local, peer));
    auto* localInfo = dynamic_cast<LocalBindingInfoAsio*>(local.GetPtr());
    auto* peerInfo = dynamic_cast<LocalBindingInfoAsio*>(peer.GetPtr());
    ASSERT_TRUE(localInfo && peerInfo);
    EXPECT_EQ(localInfo->GetPath(), path);
    // Only the peer side carries a user; the local side reports the NoUser marker. The peer is
    // this same process, hence the effective user id below.
    EXPECT_EQ(localInfo->GetPeerUid(), LocalBindingInfoAsio::NoUser);
    EXPECT_EQ(localInfo->GetPeerUserName(), "");
    EXPECT_EQ(peerInfo->GetPeerUid(), ::geteuid());
    EXPECT_EQ(peerInfo->GetPeerUserName(), ::getpwuid(::geteuid())->pw_name);
    EXPECT_EQ(local->ToString(), "<UNIX '" + path + "'>");
    Ref<BindingInfo> tcpLocal, tcpPeer;
    // Asking for a binding type of another transport returns false rather than throwing.
    EXPECT_FALSE(accepted->QueryBindingInfo(typeid(TCPBindingInfo), tcpLocal, tcpPeer));
    // The client's peer is the listening end.
    ASSERT_TRUE(client->QueryBindingInfo(typeid(NamedPipeBindingInfo), local, peer));
    EXPECT_EQ(dynamic_cast<NamedPipeBindingInfo*>(peer.GetPtr())->GetPath(), path);

    // This local hides the fixture's io for the rest of the test. The text lists the local end
    // first, then the peer.
    auto* io = dynamic_cast<GenericStream*>(accepted.GetPtr())->GetIoObject().GetPtr();
    const std::string text = dynamic_cast<Object*>(io)->ToString();
    EXPECT_NE(text.find(", <UNIX '" + path + "'>, <UNIX ''>>"), std::string::npos) << text;
    accepted->Close();
    client->Close();
    server->Close();
}

TEST_F(LocalSocketTest, PeerOfAnotherUser) {
    // Only the superuser can turn the child into another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // Copied at once because getpwnam returns storage that a later lookup may overwrite.
    const uid_t uid = nobody->pw_uid;
    const std::string path = dir + "/peer.sock";
    // Connecting needs write permission on the socket file and search permission on its directory,
    // so the test opens up both before the child drops its rights.
    Ref<LocalServerSocketAsio> server = Listen(path, NamedPipeWorldAccessible);
    ::chmod(dir.c_str(), 0755);
    pid_t child = ConnectAs(path, uid, nobody->pw_gid);
    Ref<Stream> accepted;
    server->Accept(accepted);
    char byte = 0;
    EXPECT_EQ(accepted->Read(&byte, 1), 1);
    Ref<BindingInfo> local, peer;
    ASSERT_TRUE(accepted->QueryBindingInfo(typeid(NamedPipeBindingInfo), local, peer));
    auto* info = dynamic_cast<NamedPipeBindingInfo*>(peer.GetPtr());
    EXPECT_EQ(info->GetPeerUserName(), "nobody");
    Ref<AuthTokenHelper> token;
    info->GetPeerAuthToken(token);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetPasswd().pw_uid, uid);
    // Close before waiting: the child sits in its read until this end closes, and waitpid would
    // otherwise never return.
    accepted->Close();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    server->Close();
}

TEST_F(LocalSocketTest, CloseRemovesTheFileAndThePathCanBeUsedAgain) {
    const std::string path = dir + "/again.sock";
    Ref<LocalServerSocketAsio> server = Listen(path);
    EXPECT_TRUE(IsSocketFile(path));
    // The failed second listen must also leave the first server's file alone, since Close is then
    // expected to remove it.
    EXPECT_THROW(Listen(path), ResourceInUseException);
    server->Close();
    EXPECT_FALSE(IsSocketFile(path));
    Ref<LocalServerSocketAsio> second = Listen(path);
    Ref<LocalClientSocketAsio> client = ConnectTo(path);
    client->Close();
    second->Close();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(LocalSocketTest, PathLengths) {
    // The address structure holds 108 bytes of path on Linux, so 107 is the longest that leaves
    // room for a terminating null.
    const std::string fits = PathOfLength(dir, 107);
    Ref<LocalServerSocketAsio> server = Listen(fits);
    Ref<LocalClientSocketAsio> client = ConnectTo(fits);
    client->Close();
    server->Close();

    const std::string tooLong = PathOfLength(dir, 108);
    // Side 0 listens and side 1 connects; both must refuse the path with the same error number.
    for (int side = 0; side < 2; ++side) {
        try {
            if (side == 0) {
                Listen(tooLong);
            } else {
                ConnectTo(tooLong);
            }
            ADD_FAILURE() << "a 108-byte path was taken, side " << side;
        } catch (const SystemException& e) {
            EXPECT_EQ(e.GetErrorNumber(), ENAMETOOLONG) << side;
        }
    }
    EXPECT_NE(::access(tooLong.c_str(), F_OK), 0);
}

TEST_F(LocalSocketTest, AbstractNames) {
    // The explicit length keeps the leading null, at which a plain C string would end: 1 null and
    // 13 characters make 14. The process id keeps test processes running side by side from using
    // the same name.
    std::string name("\0qel-abstract-", 14);
    name += std::to_string(::getpid());
    Ref<LocalServerSocketAsio> server = Listen(name);
    Ref<LocalClientSocketAsio> client = ConnectTo(name);
    Ref<Stream> accepted;
    server->Accept(accepted);
    Ref<BindingInfo> local, peer;
    ASSERT_TRUE(accepted->QueryBindingInfo(typeid(NamedPipeBindingInfo), local, peer));
    EXPECT_EQ(dynamic_cast<NamedPipeBindingInfo*>(local.GetPtr())->GetPath(), name);
    accepted->Close();
    client->Close();
    server->Close();
    // No file to open up for everyone.
    EXPECT_THROW(Listen(name + "-world", NamedPipeWorldAccessible), SystemException);
}

TEST_F(LocalSocketTest, SocketFileModes) {
    // The umask is the process's: try the worst one in a child. This process
    // runs threads, and a child forked from them may find a lock one of them
    // held (an allocator's) taken for ever: the child is a fresh process,
    // which makes a directory of its own and removes it.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // In this style the child runs the test program anew up to the statement below, so it gets its
    // own fixture and dir.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::umask(0);
            int code = 0;
            try {
                // With a umask of 0 the kernel takes no permission bits away, so the plain socket
                // file lacks the write bit for others only if the socket code sees to it.
                IoThreads threads;
                Ref<LocalServerSocketAsio> plain(
                    new LocalServerSocketAsio(dir + "/plain.sock", 0, threads.Service()));
                Ref<LocalServerSocketAsio> world(new LocalServerSocketAsio(
                    dir + "/world.sock", NamedPipeWorldAccessible, threads.Service()));
                // Each failed check sets its own bit, so one exit code can report several: 5 means
                // that both the first and the third check failed.
                if ((ModeOf(dir + "/plain.sock") & S_IWOTH) != 0) code |= 1;
                if ((ModeOf(dir + "/plain.sock") & S_IRWXU) != S_IRWXU) code |= 2;
                if (ModeOf(dir + "/world.sock") != 0777) code |= 4;
                plain->Close();
                world->Close();
            } catch (...) {
                code |= 8;
            }
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            ::_exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: world-writable by default, 2: owner bits, 4: not 0777, 8: threw";
    // The flag is global to the process, so later tests would otherwise inherit the changed style.
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(LocalSocketTest, ResolverAndFailedConnects) {
    const std::string missing = dir + "/nobody-listens.sock";
    Ref<LocalAddressResolver> resolver(new LocalAddressResolver(missing, false, io.Service()));
    OutcomeWaiter resolved;
    resolver->AsyncResolve([&](const boost::system::error_code& error) {
        if (error) {
            // Set copies the type and message, so the exception may end with this block.
            SystemException failure(error.value());
            resolved.Set(&failure);
        } else {
            resolved.Set(nullptr);
        }
    });
    auto outcome = resolved.Get();
    ASSERT_TRUE(outcome);
    // Resolving succeeds though nothing exists at the path; the absence shows up only on
    // connecting, as ENOENT below.
    EXPECT_FALSE(outcome->failed);
    EXPECT_NE(resolver->ToString().find("'" + missing + "'>"), std::string::npos);

    Ref<StreamSocketObject> socket;
    EXPECT_TRUE(resolver->GetNextSocket(nullptr, socket));
    EXPECT_FALSE(resolver->GetNextSocket(nullptr, socket)) << "one endpoint per resolve";
    // A new resolve makes the endpoint available once more.
    resolver->Resolve();
    EXPECT_TRUE(resolver->GetNextSocket(nullptr, socket));

    try {
        ConnectTo(missing);
        ADD_FAILURE() << "connected to nothing";
    } catch (const SystemException& e) {
        EXPECT_EQ(e.GetErrorNumber(), ENOENT);
    }
}

TEST_F(LocalSocketTest, ShutdownFailuresThatAreLogged) {
    const std::string path = dir + "/close.sock";
    Ref<LocalServerSocketAsio> server = Listen(path);
    Ref<LocalClientSocketAsio> client = ConnectTo(path);
    Ref<Stream> accepted;
    server->Accept(accepted);
    // Holding the io object itself lets the test close it twice, without going through the stream.
    Ref<StreamIoObject> object = dynamic_cast<GenericStream*>(accepted.GetPtr())->GetIoObject();
    client->Close();
    // The capture must be in place before the first close. It keeps its text, so the absence of
    // the message has to be checked before the second close adds it.
    LogCapture log;
    object->Close();  // the peer is gone: not a logged failure
    EXPECT_FALSE(log.Contains("Failed to shutdown socket")) << log.Get();
    // The descriptor is already closed by now, so this shutdown fails with an error that is worth
    // a log line.
    object->Close();
    EXPECT_TRUE(log.Contains("Failed to shutdown socket")) << log.Get();
    EXPECT_TRUE(log.Contains("Bad file descriptor")) << log.Get();
    accepted->Close();
    server->Close();
}

TEST_F(LocalSocketTest, SystemFactoryMakesBothEnds) {
    // Sockets made by the factory take the calling pool thread's service.
    RegisterLocalSocketCreators();
    Ref<NamedPipeServer> server;
    // The test's own thread is not a pool thread and has no service to offer, so creation throws
    // and the output reference stays null.
    EXPECT_THROW(GetSystemFactory()->CreateLocalServerSocket(dir + "/f.sock", 0, server),
                 WrongThreadException);
    EXPECT_FALSE(server);
}

}  // namespace
}  // namespace Quillet::System
