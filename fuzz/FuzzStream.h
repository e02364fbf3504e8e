#pragma once
// What the targets of the HTTP layer drive a connection over: a loop that
// runs completions one after another, never inside the call that started
// them (the order a pool thread would give), the process pool as the HTTP
// layer sees it with its work on such a loop, and a stream that hands out a
// scripted peer's bytes in pieces, then the end of the stream. The stream is
// also a client transaction, so the client side reads a server through it.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "quillet/asio/Stream.h"
#include "quillet/http/HttpSvcConfig.h"
#include "quillet/http/HttpTransaction.h"
#include "quillet/system/Object.h"

namespace Quillet::Fuzz {

class Loop {
  public:
    void Post(std::function<void()> function) { _pending.push_back(std::move(function)); }
    void Run();

  private:
    std::deque<std::function<void()>> _pending;
};

// For a target's start: silences the default logger and makes the loop the
// process pool: Enqueue posts to it, and any other use of the pool aborts
// the run, since the HTTP layer needs none.
void StartLoopTarget(Loop& loop);

// Reads hand out the peer's bytes in pieces of 1 to 64 bytes, or what the
// reader asks for, as the seed decides; writes succeed and are dropped.
class ScriptedStream final : public Http::HttpTransaction, public ObjectImpl {
  public:
    ScriptedStream(Loop& loop, std::string bytes, uint8_t seed)
        : _loop(loop), _bytes(std::move(bytes)), _state(seed | 1u) {}

    void Write(const char*, int32_t) override {}
    void WriteV(const System::ConstBuffer*, uint64_t) override {}
    void AsyncWrite(const char*, int32_t, WriteCallback callback) override;
    void AsyncWriteV(const std::vector<System::ConstBuffer>&, WriteCallback callback) override;
    int32_t Read(char* buffer, int32_t size) override { return Take(buffer, size); }
    void AsyncRead(char* buffer, int32_t size, ReadCallback callback) override;
    void SetWriteTimeout(int64_t, int32_t, const char*) override {}
    void SetReadTimeout(int64_t, int32_t, const char*) override {}
    void Close() override { _closed = true; }
    bool QueryBindingInfo(const std::type_info&, Ref<System::BindingInfo>&,
                          Ref<System::BindingInfo>&) override {
        return false;
    }
    std::string ToString() const override { return "<scripted stream>"; }
    bool IsClosed() const { return _closed; }

  private:
    int32_t Take(char* buffer, int32_t size);

    Loop& _loop;
    std::string _bytes;
    size_t _offset = 0;
    uint32_t _state;
    bool _closed = false;
};

// The input of the HTTP targets: the first byte seeds the piece sizes, the
// second is the target's own, the rest is the peer's bytes. size is at least 2.
Ref<ScriptedStream> PeerOfInput(Loop& loop, const uint8_t* data, size_t size);

// An HTTP/2 configuration with small bounds, so that an input reaches them;
// blocking waits give up at once rather than stall the run.
Ref<Http::Http2SvcConfig> SmallHttp2Config();

}  // namespace Quillet::Fuzz
