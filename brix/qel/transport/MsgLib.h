#pragma once
// The agent-to-agent transport: framed messages over long-lived TCP
// connections, optionally TLS.
//
// Every message starts with an 8-byte header (u32 total length, header
// included, 8 to 2,000,000; u32 type, below 100) in the writer's byte order,
// little-endian on every supported host; messages follow one another with
// nothing between them. Lengths are checked before anything is allocated.
//
// Threading: read and write completions, and every listener, run on the I/O
// threads of the process thread pool. A connection issues its next read only
// after the listener of the previous message returned, so one connection's
// messages reach listeners one at a time and in order. TLS handshakes run on
// the "SSLHandshake" queue, so a slow peer holds no I/O thread. Listeners and
// callbacks run without the connection's lock; a listener closes its own
// connection with Close, never CloseAndWait (which waits for it to return).
//
// Each agent has its own listener table (ListenerTable), which its
// acceptor's and its connects' connections dispatch through; the bind list,
// guarded by a lock of its own, and the TLS switch are the process's.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
namespace System {
class SSLBindingInfo;
}
}  // namespace Quillet

namespace MsgLib {

struct MsgHdr {
    uint32_t length;
    uint32_t type;
};
static_assert(sizeof(MsgHdr) == 8);

inline constexpr uint32_t kMinMsgLength = sizeof(MsgHdr);
inline constexpr uint32_t kMaxMsgLength = 2000000;
inline constexpr uint32_t kMsgTypeLimit = 100;

// One message in one heap block of exactly its length, header first.
class Msg : public Quillet::ObjectImpl {
  public:
    // Writes the header; the payload is zeroed so reserved bytes go out as 0.
    // InvalidArgumentException when the total would exceed kMaxMsgLength.
    Msg(uint32_t payloadLength, uint32_t type);

    char* GetBuffer() const { return _buffer; }
    // Where the transport writes from; payload writers use GetPayload().
    char* GetCursor() const { return _cursor; }
    char* GetPayload() const { return _cursor + sizeof(MsgHdr); }
    uint32_t GetLength() const;
    uint32_t GetType() const;
    uint32_t GetPayloadLength() const { return GetLength() - sizeof(MsgHdr); }

    // Runs once, on the transport's thread, if the message is dropped before
    // it was written whole, with no exception to its sender: the sender's
    // only word that the peer never got it. Not run for the message whose
    // Send throws.
    void SetDropHook(std::function<void()> hook) { _dropHook = std::move(hook); }
    void Dropped();

  private:
    ~Msg() override;

    char* _buffer;
    char* _cursor;
    std::function<void()> _dropHook;
};

}  // namespace MsgLib

// One agent-to-agent connection.
class MsgConnection : public virtual Quillet::Object {
  public:
    // Queues a message; messages go out whole, one at a time, in Send order.
    // Throws when the write cannot start (every queued write is dropped).
    virtual void Send(MsgLib::Msg* msg) = 0;
    // Issues one read; the connection keeps reading from then on.
    virtual void AsyncRead() = 0;
    // Closes, then waits until a listener or dead-connection callback running
    // on this connection has returned.
    virtual void CloseAndWait() = 0;
    virtual void Close() = 0;
    virtual bool IsClosed() = 0;
    // The stream's inactivity time-out, in microseconds.
    virtual void SetTimeout(int32_t timeoutUs) = 0;
    // Empty and 0 when the stream has no TCP peer.
    virtual void GetPeerAddress(std::string& address, int& port) = 0;
    // This end's address and port; empty and 0 when the stream has none.
    virtual void GetLocalAddress(std::string& address, int& port) {
        address.clear();
        port = 0;
    }
    virtual void SetName(const std::string& name) = 0;
    virtual std::string GetName() = 0;
    // The peer's certificate facts after a TLS handshake; null on plain TCP.
    virtual void GetPeerBindingInfo(Quillet::Ref<Quillet::System::SSLBindingInfo>& out) = 0;
    // A connect that failed because the peer's certificate was refused, as
    // against one that never reached the peer.
    virtual bool PeerCredentialsRefused() { return false; }

    // The messages read whole off this connection so far, counted before
    // each goes to its listener, whatever its type. Without a lock, so that
    // the readers of many connections pay nothing for it; whoever needs to
    // know that the peer was heard compares counts.
    void CountMessageRead() { _messagesRead.fetch_add(1, std::memory_order_relaxed); }
    uint64_t MessagesRead() const { return _messagesRead.load(std::memory_order_relaxed); }

  protected:
    ~MsgConnection() = default;

  private:
    std::atomic<uint64_t> _messagesRead{0};
};

namespace MsgLib {

using MsgListener = std::function<void(MsgConnection*, Msg*)>;

// One agent's listeners by message type. The agent fills its table during
// its single-threaded start-up, before any of its connections exists, and
// its connections read it without a lock. A listener that holds its module
// keeps it alive until the entry is cleared or replaced.
class ListenerTable : public Quillet::ObjectImpl {
  public:
    // InvalidArgumentException for a type of 100 or more; an empty function
    // clears the entry. Safe beside dispatches on the I/O threads.
    void Register(uint32_t type, const MsgListener& listener);
    // The entry of a type below the limit, null if none. The caller's copy
    // keeps the function alive through its call, even if the entry is
    // replaced or cleared meanwhile.
    std::shared_ptr<const MsgListener> Get(uint32_t type) const;

  private:
    ~ListenerTable() override = default;

    mutable std::mutex _lock;
    std::array<std::shared_ptr<const MsgListener>, kMsgTypeLimit> _listeners;
};

// The process agent's table, that of MakeProcessAgentContext and of code
// without a context; it lives until the process ends.
inline ListenerTable& ProcessListeners() {
    static ListenerTable* table = [] {
        ListenerTable* made = new ListenerTable;
        made->IncRef();  // no counted reference ever frees it
        return made;
    }();
    return *table;
}

using DeadConnectionCallback = std::function<void(MsgConnection*)>;
using ConnectCallback = std::function<void(MsgConnection*, bool connected)>;

class Acceptor;
// The acceptor, the new connection, and a dead-connection function that the
// callback fills to have the connection read; left empty, it is not read.
using AcceptCallback =
    std::function<void(Acceptor*, MsgConnection*, DeadConnectionCallback&)>;

class Acceptor : public Quillet::ObjectImpl {
  public:
    // Closes the listening socket, which ends accepting. Once it returns the
    // accept callback is not called again; a call running on another thread
    // is waited for, so the caller holds no lock that the callback takes.
    virtual void Close() = 0;
    virtual std::string GetHost() = 0;
    virtual uint32_t GetPort() = 0;
    // The addresses (the host list's) whose connections waiting for a first
    // message have room of their own, beyond the bound on all others.
    virtual void SetListedSources(const std::vector<std::string>& addresses) = 0;
};

// A numeric address as its bytes, an IPv4-mapped IPv6 one as the IPv4
// address's, so that two texts of one address compare equal; empty when
// the text is no numeric address.
std::string AddressBytes(std::string text);

// Creates the "Message" logger, takes the TLS switch, makes the handshake
// queue (qel.sslHandshakeThreads) when TLS is on, and reads the bind list
// from qel.bindToZuknic.
void Init(bool useSSL);
// Starts the handshake queue's threads when TLS is on.
void Start();
bool IsSslEnabled();
void Dump(Quillet::Writer& writer, const std::string& prefix);

// The kernel NICs that outgoing connections try first, in order.
void SetBindNics(const std::vector<std::string>& nics);
std::vector<std::string> GetBindNics();

// This host's addresses as its host-list entry lists them. A peer takes a
// connection only from one of them, so an outgoing connection is bound to
// one (SourceCandidates) when the kernel would pick another source (a
// secondary address, a temporary IPv6 one, a policy route's).
void SetSourceAddresses(const std::vector<std::string>& addresses);
std::vector<std::string> GetSourceAddresses();
// The addresses of listed that a connection to destination is bound to,
// tried in order: none when the kernel's own pick (kernelSource) is listed
// or no listed address is of destination's family; else those of its
// family, the ones sharing a longer prefix with destination first, in the
// list's order otherwise.
std::vector<std::string> SourceCandidates(const std::string& destination,
                                          const std::string& kernelSource,
                                          const std::vector<std::string>& listed);
// The address of listed that packets to destination are sent from (the
// election's datagrams): the first of SourceCandidates this host has;
// empty when the kernel's own pick is listed, or no candidate is this
// host's, and the kernel picks.
std::string SourceFor(const std::string& destination, const std::vector<std::string>& listed);

// Registers in the process agent's table (ProcessListeners().Register).
void RegisterMsgTypeListener(uint32_t type, const MsgListener& listener);

// Listens on host ("": every local address) and port (0: one the system
// picks; port then holds the bound one) and accepts until the listening
// socket fails or closes. The wait for a connection's first message and
// the pause after a passing accept error run on timers (the agent's), which
// outlive the acceptor. Its connections dispatch through listeners, the
// agent's table.
void Bind(const std::string& host, uint32_t& port, const AcceptCallback& callback,
          Quillet::Ref<Acceptor>& out, KvxScheduler& timers,
          ListenerTable& listeners = ProcessListeners());

// Connects and waits timeoutMs, times the number of bind NICs when there
// are any. TimeoutException "Operation timed out" when no connection came;
// a refused connect fails at once. The caller issues the first read.
// bindNics is accepted for the callers' sake; the process-wide list is used.
// The connection dispatches through listeners, the connecting agent's table;
// the wait goes through timers, the agent's (null: the process's).
void Connect(const std::string& name, const std::string& thumbprint, const std::string& host,
             uint32_t port, const std::vector<std::string>& bindNics, uint32_t timeoutMs,
             const DeadConnectionCallback& deadCallback, Quillet::Ref<MsgConnection>& out,
             ListenerTable& listeners = ProcessListeners(),
             KvxScheduler* timers = nullptr);

// The non-waiting core of Connect: connectCallback runs once with the result.
void CreateConnection(const std::string& name, const std::string& thumbprint,
                      const std::string& host, uint32_t port,
                      const ConnectCallback& connectCallback,
                      const DeadConnectionCallback& deadCallback,
                      Quillet::Ref<MsgConnection>& out,
                      ListenerTable& listeners = ProcessListeners());

}  // namespace MsgLib

struct addrinfo;

namespace Brix::Cluster {

// getaddrinfo of a numeric address (no name service), of the families
// configured on this host; the caller frees the results.
int GetNumericAddrInfo(const std::string& host, addrinfo*& results);

// One resolved numeric address.
class HostAddrInfo : public Quillet::ObjectImpl {
  public:
    HostAddrInfo(const void* address, uint32_t length, const std::string& host);

    const void* GetAddress() const { return _address.data(); }
    uint32_t GetLength() const { return static_cast<uint32_t>(_address.size()); }
    const std::string& GetHost() const { return _host; }

    // Numeric addresses only: no name service is asked. A host with no IPv4
    // or IPv6 result adds nothing.
    static void Resolve(const std::set<std::string>& hosts,
                        std::list<Quillet::Ref<HostAddrInfo>>& out);

  private:
    std::string _address;
    std::string _host;
};

}  // namespace Brix::Cluster
