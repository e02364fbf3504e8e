#include "quillet/asio/LocalSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quillet/asio/ErrorTranslation.h"
#include "quillet/asio/IoLog.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

namespace Level = Service::Level;

namespace {

bool IsAbstract(const std::string& path) {
    return !path.empty() && path[0] == '\0';
}

}  // namespace

// ---- binding info -------------------------------------------------------------

void LocalBindingInfoAsio::GetPeerAuthToken(Ref<AuthTokenHelper>& out) {
    if (_peerUid == NoUser) {
        out = nullptr;
        return;
    }
    out = new AuthTokenHelperPosix(_peerUid);
}

std::string LocalBindingInfoAsio::GetPeerUserName() {
    Ref<AuthTokenHelper> token;
    GetPeerAuthToken(token);
    if (!token || !token->GetPasswd().pw_name) return std::string();
    return token->GetPasswd().pw_name;
}

std::string LocalBindingInfoAsio::ToString() const {
    return FormatString("<UNIX '%1'>", _endpoint.path());
}

// ---- connection socket ----------------------------------------------------------

void LocalSocketObjectAsio::Close() {
    QUILLET_LOG(GetIoLogger(), Level::Verbose, "shutdown; %1",
                static_cast<const Object*>(this));
    boost::system::error_code error;
    {
        Locker guard(*this);
        // Pending operations end as aborted first, not with the end of file
        // the shutdown would give them.
        boost::system::error_code ignored;
        GetSocket().cancel(ignored);
        GetSocket().shutdown(LocalProtocol::socket::shutdown_both, error);
    }
    if (error && error.value() != ENOTCONN) {
        QUILLET_LOG(GetIoConnectionLogger(), Level::Info,
                    "Failed to shutdown socket; %1, e: %2",
                    static_cast<const Object*>(this), error);
    }
    StreamSocketObjectImpl::Close();
}

void LocalSocketObjectAsio::GetBindingInfo(const std::type_info*& type,
                                           Ref<BindingInfo>& local,
                                           Ref<BindingInfo>& peer) {
    RefreshEndpoints();
    Endpoint localEndpoint = GetLocalEndpoint();
    Endpoint remoteEndpoint = GetRemoteEndpoint();
    uint32_t peerUid = LocalBindingInfoAsio::NoUser;
    {
        Locker guard(*this);
        struct ucred credentials {};
        credentials.uid = static_cast<uid_t>(-1);
        socklen_t length = sizeof credentials;
        int handle = static_cast<int>(GetSocket().native_handle());
        if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
            if (length != sizeof credentials) {
                throw std::length_error("SO_PEERCRED socket option resize");
            }
            peerUid = static_cast<uint32_t>(credentials.uid);
        }
        // Unreadable credentials (a closed socket) leave the peer unknown.
    }
    type = &typeid(NamedPipeBindingInfo);
    local = new LocalBindingInfoAsio(localEndpoint, LocalBindingInfoAsio::NoUser);
    peer = new LocalBindingInfoAsio(remoteEndpoint, peerUid);
}

// ---- acceptor -----------------------------------------------------------------

void LocalAcceptorObjectAsio::Open() {
    SocketAcceptorObjectImpl::Open();
    if (_worldAccessible || IsAbstract(GetEndpoint().path())) return;
    // The file that bind creates takes the socket's own mode less the umask.
    Locker guard(*this);
    ::fchmod(static_cast<int>(GetAcceptor().native_handle()), 0775);
}

void LocalAcceptorObjectAsio::BindAndListen() {
    SocketAcceptorObjectImpl::BindAndListen();
    const std::string path = GetEndpoint().path();
    if (!_worldAccessible) {
        // Where the socket's mode did not carry over, take the bit off now.
        struct stat info {};
        if (!IsAbstract(path) && ::lstat(path.c_str(), &info) == 0 &&
            S_ISSOCK(info.st_mode) && (info.st_mode & S_IWOTH) != 0) {
            if (::chmod(path.c_str(), info.st_mode & 07775) != 0)
                throw SystemException(errno);
        }
        return;
    }
    QUILLET_LOG(GetIoLogger(), Level::Verbose,
                "chmod file; %1, access: S_IRWXU | S_IRWXG | S_IRWXO",
                static_cast<const Object*>(this));
    if (::chmod(path.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) != 0)
        throw SystemException(errno);
}

void LocalAcceptorObjectAsio::Close() {
    std::string path;
    {
        Locker guard(*this);
        boost::system::error_code error;
        Endpoint bound = GetAcceptor().local_endpoint(error);
        if (!error) path = bound.path();
    }
    SocketAcceptorObjectImpl::Close();
    if (path.empty() || IsAbstract(path)) return;
    QUILLET_LOG(GetIoLogger(), Level::Verbose, "unlink file; %1",
                static_cast<const Object*>(this));
    // Only a socket is removed: the path may have been replaced since.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
        ::unlink(path.c_str());
}

void LocalAcceptorObjectAsio::GetBindingInfo(Ref<BindingInfo>& out) {
    out = new LocalBindingInfoAsio(GetEndpoint(), LocalBindingInfoAsio::NoUser);
}

// ---- resolver -----------------------------------------------------------------

LocalAddressResolver::LocalAddressResolver(const std::string& path, bool worldAccessible,
                                           IoService* service)
    : _ioService(service), _path(path), _worldAccessible(worldAccessible) {
    if (!_ioService) GetCurrentIoService(_ioService);
}

void LocalAddressResolver::Resolve() {
    _consumed = false;
}

void LocalAddressResolver::AsyncResolve(ErrorHandler handler) {
    Ref<LocalAddressResolver> self(this);
    Locker guard(*this);
    _handler = std::move(handler);
    _ioService->Post([self] {
        ErrorHandler handler;
        {
            Locker guard(*self);
            self->_consumed = false;
            handler = std::move(self->_handler);
            self->_handler = nullptr;
        }
        if (handler) handler(boost::system::error_code());
    });
}

bool LocalAddressResolver::GetNextSocket(BindingInfo*, Ref<StreamSocketObject>& out) {
    if (_consumed) return false;
    LocalProtocol::endpoint endpoint(_path);
    out = new LocalSocketObjectAsio(_ioService->GetIoContext(), LocalProtocol::endpoint(),
                                    endpoint);
    _consumed = true;
    return true;
}

bool LocalAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject>& out,
                                           SocketFactory& factory, int32_t& rank) {
    if (_consumed) return false;
    LocalProtocol::endpoint endpoint(_path);
    out = new LocalAcceptorObjectAsio(_ioService->GetIoContext(), endpoint,
                                      _worldAccessible);
    Ref<IoService> held(_ioService);
    factory = [held](Ref<StreamSocketObject>& socket) {
        socket = new LocalSocketObjectAsio(held->GetIoContext());
    };
    rank = 1;
    _consumed = true;
    return true;
}

std::string LocalAddressResolver::ToString() const {
    return FormatString("<resolver p:0x%1, '%2'>",
                        static_cast<const void*>(dynamic_cast<const void*>(this)), _path);
}

// ---- client and server ------------------------------------------------------------

LocalClientSocketAsio::LocalClientSocketAsio(const std::string& path, IoService* service)
    : GenericClientSocket(service), _path(path) {}

void LocalClientSocketAsio::Connect() {
    Ref<LocalAddressResolver> resolver(
        new LocalAddressResolver(_path, false, GetIoService()));
    GenericClientSocket::Connect(resolver.GetPtr());
}

void LocalClientSocketAsio::AsyncConnect(
    NamedPipeClientStream::ConnectCallback callback) {
    Ref<LocalAddressResolver> resolver(
        new LocalAddressResolver(_path, false, GetIoService()));
    Ref<LocalClientSocketAsio> self(this);
    GenericClientSocket::AsyncConnect(
        resolver.GetPtr(),
        [self, callback = std::move(callback)](GenericClientSocket*, Exception* error) {
            if (callback) callback(self.GetPtr(), error);
        });
}

LocalServerSocketAsio::LocalServerSocketAsio(const std::string& path, int32_t flags,
                                             IoService* service)
    : GenericServerSocket(service), _path(path) {
    Ref<LocalAddressResolver> resolver(new LocalAddressResolver(
        path, (flags & NamedPipeWorldAccessible) != 0, GetIoService()));
    Listen(resolver.GetPtr());
}

void LocalServerSocketAsio::Accept(Ref<Stream>& out) {
    GenericServerSocket::Accept(out);
}

void LocalServerSocketAsio::AsyncAccept(ServerSocket::AcceptCallback callback) {
    AsyncAcceptAs(this, std::move(callback));
}

void LocalServerSocketAsio::AsyncAcceptEx(AcceptExCallback acceptCallback, StreamCallback streamCallback) {
    AsyncAcceptExAs(this, std::move(acceptCallback), std::move(streamCallback));
}

void LocalServerSocketAsio::Close() {
    GenericServerSocket::Close();
}

void RegisterLocalSocketCreators() {
    SystemFactoryCreators& creators = GetSystemFactoryCreators();
    creators.localClientSocket = [](const std::string& path, int32_t, IoService* service,
                                    Ref<NamedPipeClientStream>& out) {
        out = new LocalClientSocketAsio(path, service);
    };
    creators.localServerSocket = [](const std::string& path, int32_t flags,
                                    Ref<NamedPipeServer>& out) {
        out = new LocalServerSocketAsio(path, flags);
    };
}

}  // namespace Quillet::System
