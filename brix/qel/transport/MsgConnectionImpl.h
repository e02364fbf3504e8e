#pragma once
// The transport's connection: one read and one write outstanding at most.
// Messages sent while a write is outstanding wait, and leave together in
// the next write, so that a message sent behind a burst (a heartbeat, its
// reply) waits for one write rather than for one trip a message. They are
// gathered only on a stream that tells what a failed write wrote: a failed
// write's messages that left whole are delivered, only the rest are dropped.
//
// Reading fills a fixed 10,000-byte window; payload bytes are copied out as
// they arrive, so a message longer than the window is assembled across
// reads and allocated once, at its checked length. The lock guards the write
// queue, the closed and dispatching flags and the stream reference; the
// read-side state is touched only by the one outstanding read's completion.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "brix/qel/transport/MsgLib.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/asio/Stream.h"
#include "quillet/ssl/SSLBindingInfo.h"

namespace MsgLib {

class MsgConnectionImpl final : public MsgConnection, public Quillet::ObjectImpl {
  public:
    // An accepted connection over its stream; messages go to the listeners
    // of the acceptor's agent.
    MsgConnectionImpl(Quillet::System::Stream* stream, ListenerTable& listeners);
    // An outgoing connection; the socket becomes its stream once connected.
    MsgConnectionImpl(const std::string& name, const std::string& thumbprint,
                      Quillet::System::Stream* socket, ConnectCallback connectCallback,
                      DeadConnectionCallback deadCallback, ListenerTable& listeners);

    void Send(Msg* msg) override;
    void AsyncRead() override;
    void CloseAndWait() override;
    void Close() override;
    bool IsClosed() override;
    void SetTimeout(int32_t timeoutUs) override;
    void GetPeerAddress(std::string& address, int& port) override;
    void GetLocalAddress(std::string& address, int& port) override;
    void SetName(const std::string& name) override;
    std::string GetName() override;
    void GetPeerBindingInfo(Quillet::Ref<Quillet::System::SSLBindingInfo>& out) override;

    void SetDeadCallback(DeadConnectionCallback callback);
    void AttachStream(Quillet::System::Stream* stream);
    void SetPeerBinding(Quillet::System::SSLBindingInfo* binding);
    const std::string& GetThumbprint() const { return _thumbprint; }
    // Reports the end of connecting; runs the connect callback once.
    void ConnectDone(bool connected);
    bool PeerCredentialsRefused() override { return _credentialsRefused; }
    void SetCredentialsRefused() { _credentialsRefused = true; }
    // Runs once, without the lock: when the first complete message has
    // arrived (before it is dispatched) or when the connection closes.
    void SetFirstMessageHook(std::function<void()> hook);

  private:
    ~MsgConnectionImpl() override;

    // The address and port of this end (own) or of the peer.
    void GetEndAddress(bool own, std::string& address, int& port);

    void ReadCompleteAsync(Quillet::Exception* error, int32_t bytes);
    // False when the connection is closed or ended.
    bool ProcessReadBuffer();
    void DispatchMsg(Msg* msg);
    void MakeRoom(uint32_t bytes);
    // The end of the stream: the dead-connection callback, once, unless closed.
    void EndConnection();
    void RunDeadCallback();
    // forSender: the current write is the one message Send just queued, whose
    // failure to start goes to its sender as the exception.
    void StartWrite(bool forSender);
    // written: the bytes of the write known to have left, negative: unknown.
    void WriteComplete(Quillet::Exception* error, int64_t written);
    Quillet::Ref<Quillet::System::Stream> GetStream();
    void ClearDispatching();
    void RunFirstMessageHook();

    static constexpr uint32_t kCapacity = 10000;
    // Messages of one write at most: the buffers of one system call.
    static constexpr size_t kMaxWriteMessages = 64;

    const Quillet::Ref<ListenerTable> _listeners;
    Quillet::Ref<KvxMutex> _lock;
    std::list<Quillet::Ref<Msg>> _pendingWrites;
    std::string _name;
    const std::string _thumbprint;
    Quillet::Ref<Quillet::System::Stream> _stream;
    uint32_t _readOffset = 0;
    uint32_t _fill = 0;
    std::unique_ptr<char[]> _readBuffer;
    std::vector<Quillet::Ref<Msg>> _currentWrites;  // the outstanding write's, in order
    DeadConnectionCallback _deadCallback;
    bool _dispatching = false;
    bool _closed = false;
    bool _ended = false;        // the dead-connection callback has run
    bool _writeFailed = false;  // nothing more may be written
    bool _gatherWrites = false;  // the stream tells what a failed write wrote
    Quillet::Ref<Msg> _currentRead;
    uint32_t _received = 0;
    ConnectCallback _connectCallback;
    Quillet::Ref<Quillet::System::SSLBindingInfo> _peerBinding;
    std::function<void()> _firstMessageHook;
    std::atomic<bool> _credentialsRefused{false};
};

}  // namespace MsgLib
