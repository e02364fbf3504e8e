#pragma once
// Connections that live in memory: a client end and a server end that pass
// bytes to each other with no socket beneath, a listener that hands the
// server ends to an HTTP service, and the connection spec through which an
// HTTP client reaches that listener. Closing either end ends both: the
// closer's operations fail, the peer reads the end of the stream.
//
// Completions run on the HTTP thread pool, or as work items of the
// scheduler the listener was given (an agent's timers, so that a simulated
// one runs them on its thread), never inside the call that started them.
// With a scheduler the connections' spec names it to the HTTP client
// (ConnectionSpec::GetScheduler), whose waits, timers and posted work then
// go there too, as does what a completion posts to the HTTP pool, and a
// blocking read waits through it. A spec may name a scheduler of the
// client's own instead: its connections' client ends then run their
// completions there, and the server ends theirs on the listener's, so that
// either side's scheduler may end while the other's goes on. A read
// time-out is timed on its side's scheduler's clock (else the process's, on the HTTP pool's timers) and
// ends as a socket stream's does: the read fails with TimeoutException and
// the connection closes. A write never waits, so its time-out never runs
// out.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quillet/asio/Socket.h"
#include "quillet/asio/Stream.h"
#include "quillet/http/ConnectionScheduler.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class KvxScheduler;

namespace Lumdsim {

class MemoryListener final : public Quillet::System::ServerSocket, public Quillet::ObjectImpl {
  public:
    // completions: where the completions of its connections and accepts
    // run (null: the HTTP pool); it outlives the listener's connections.
    explicit MemoryListener(KvxScheduler* completions = nullptr);
    ~MemoryListener() override;

    // A new connection: its server end goes to the next accept; the client
    // end, its completions on clientCompletions (null: where the
    // listener's run), is answered. IOException once the listener is
    // closed.
    Quillet::Ref<Quillet::System::Stream> Connect(
        const std::shared_ptr<Quillet::Http::ConnectionScheduler>& clientCompletions = nullptr);
    // Closes every connection made so far; the listener goes on accepting.
    void ResetConnections();

    void Accept(Quillet::Ref<Quillet::System::Stream>& out) override;
    void AsyncAccept(AcceptCallback callback) override;
    void AsyncAcceptEx(AcceptExCallback acceptCallback, StreamCallback streamCallback) override;
    // Closes the listener and every connection; a waiting accept fails.
    void Close() override;
    // Runs a completion where this listener's connections run theirs.
    void Post(std::function<void()> completion);
    // The client's hook over completions, null without them.
    Quillet::Http::ConnectionScheduler* GetScheduler();

  private:
    void Hand();  // under no lock: pairs waiting accepts with connections

    const std::shared_ptr<Quillet::Http::ConnectionScheduler> _scheduler;

    std::mutex _lock;
    bool _closed = false;
    std::deque<Quillet::Ref<Quillet::System::Stream>> _pending;
    std::deque<std::pair<AcceptExCallback, StreamCallback>> _accepts;
    std::vector<Quillet::Ref<Quillet::System::Stream>> _open;  // the server ends
};

// Connects an HTTP client to a listener; the host names it in log lines.
// client, when given, is where the client's completions, waits, timers and
// posted work go (it outlives the connections made), else the listener's.
Quillet::Ref<Quillet::Http::ConnectionSpec> MakeMemoryConnectionSpec(
    Quillet::Ref<MemoryListener> listener, const std::string& host,
    KvxScheduler* client = nullptr);

}  // namespace Lumdsim
