#pragma once
// The UNIX-domain stream transport: a client stream to a socket path, a
// server socket listening on a path, and the objects beneath them. A path
// starting with a NUL byte is a name of the abstract namespace (no file).
// The peer end of a connection names the user of the process there, from
// the kernel's credentials of the socket.
//
// A listening socket's file is not writable by others unless the caller asks
// for a world-accessible socket (flag 8, mode 0777); closing the server
// removes the file it bound.

#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "quillet/asio/GenericSocket.h"
#include "quillet/asio/IoObjectImpl.h"
#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/Socket.h"
#include "quillet/asio/Stream.h"
#include "quillet/system/Mutex.h"

namespace Quillet::System {

using LocalProtocol = boost::asio::local::stream_protocol;

class NamedPipeClientStream : public virtual Stream {
  public:
    using ConnectCallback = std::function<void(NamedPipeClientStream*, Exception*)>;

    // Blocks until connected; throws the connect failure.
    virtual void Connect() = 0;
    virtual void AsyncConnect(ConnectCallback callback) = 0;

  protected:
    ~NamedPipeClientStream() = default;
};

class NamedPipeServer : public virtual ServerSocket {
  protected:
    ~NamedPipeServer() = default;
};

// The server flag that makes the socket file mode 0777.
inline constexpr int32_t NamedPipeWorldAccessible = 8;

class LocalBindingInfoAsio final : public NamedPipeBindingInfo, public ObjectImpl {
  public:
    static constexpr uint32_t NoUser = 0xFFFFFFFFu;

    LocalBindingInfoAsio(const LocalProtocol::endpoint& endpoint, uint32_t peerUid)
        : _endpoint(endpoint), _peerUid(peerUid) {}

    std::string GetPath() override { return _endpoint.path(); }
    std::string GetPeerUserName() override;
    void GetPeerAuthToken(Ref<AuthTokenHelper>& out) override;
    uint32_t GetPeerUid() const { return _peerUid; }
    // "<UNIX 'PATH'>".
    std::string ToString() const override;

  private:
    const LocalProtocol::endpoint _endpoint;
    const uint32_t _peerUid;
};

class LocalSocketObjectAsio final : public StreamSocketObjectImpl<LocalProtocol> {
  public:
    using Endpoint = LocalProtocol::endpoint;

    // A socket that an acceptor fills.
    explicit LocalSocketObjectAsio(boost::asio::io_context& context)
        : StreamSocketObjectImpl(context, LocalProtocol(), Endpoint(), Endpoint()) {}
    // A connecting socket; a client socket is never bound.
    LocalSocketObjectAsio(boost::asio::io_context& context, const Endpoint& local,
                          const Endpoint& remote)
        : StreamSocketObjectImpl(context, LocalProtocol(), local, remote) {}

    // Shuts both directions down (a peer already gone is no failure), closes.
    void Close() override;
    // NamedPipeBindingInfo pairs; the peer carries the peer's user id.
    void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                        Ref<BindingInfo>& peer) override;
};

class LocalAcceptorObjectAsio final : public SocketAcceptorObjectImpl<LocalProtocol> {
  public:
    LocalAcceptorObjectAsio(boost::asio::io_context& context, const Endpoint& endpoint,
                            bool worldAccessible)
        : SocketAcceptorObjectImpl(context, endpoint),
          _worldAccessible(worldAccessible) {}

    // Without world access the socket file is made without the others'
    // write bit, whatever the umask.
    void Open() override;
    // Then mode 0777 when world-accessible; SystemException when that fails.
    void BindAndListen() override;
    // Removes the socket file at the address the system reports.
    void Close() override;
    void GetBindingInfo(Ref<BindingInfo>& out) override;

  private:
    const bool _worldAccessible;
};

// Turns a path into its one endpoint; the path is never looked up.
class LocalAddressResolver final : public SocketAddressResolver,
                                   public LockableObjectImpl {
  public:
    // A null service takes the calling pool thread's.
    LocalAddressResolver(const std::string& path, bool worldAccessible = false,
                         IoService* service = nullptr);

    void Resolve() override;
    // Always succeeds, later, on a completion thread.
    void AsyncResolve(ErrorHandler handler) override;
    // ENAMETOOLONG (asio's system error) for a path of more than 107 bytes.
    bool GetNextSocket(BindingInfo* bindAddress, Ref<StreamSocketObject>& out) override;
    bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& factory,
                         int32_t& rank) override;
    void Cancel() override {}
    // "<resolver p:0x..., 'PATH'>".
    std::string ToString() const override;

  private:
    Ref<IoService> _ioService;
    const std::string _path;
    const bool _worldAccessible;
    ErrorHandler _handler;
    bool _consumed = false;
};

class LocalClientSocketAsio final : public NamedPipeClientStream,
                                    public GenericClientSocket {
  public:
    explicit LocalClientSocketAsio(const std::string& path, IoService* service = nullptr);

    void Connect() override;
    void AsyncConnect(NamedPipeClientStream::ConnectCallback callback) override;

  private:
    const std::string _path;
};

class LocalServerSocketAsio final : public NamedPipeServer, public GenericServerSocket {
  public:
    // Listens at once; throws what the listen throws.
    LocalServerSocketAsio(const std::string& path, int32_t flags,
                          IoService* service = nullptr);

    void Accept(Ref<Stream>& out) override;
    void AsyncAccept(ServerSocket::AcceptCallback callback) override;
    void AsyncAcceptEx(AcceptExCallback acceptCallback,
                       StreamCallback streamCallback) override;
    void Close() override;

  private:
    const std::string _path;
};

// Lets the system factory make UNIX-domain client and server sockets;
// called once during start-up.
void RegisterLocalSocketCreators();

}  // namespace Quillet::System
