#include "FuzzStream.h"

#include <algorithm>

namespace Quillet::Fuzz {

void Loop::Run() {
    while (!_pending.empty()) {
        std::function<void()> next = std::move(_pending.front());
        _pending.pop_front();
        next();
    }
}

void ScriptedStream::AsyncWrite(const char*, int32_t, WriteCallback callback) {
    Ref<ScriptedStream> self(this);
    _loop.Post([self, callback] { callback(self.GetPtr(), nullptr); });
}

void ScriptedStream::AsyncWriteV(const std::vector<System::ConstBuffer>&,
                                 WriteCallback callback) {
    AsyncWrite(nullptr, 0, std::move(callback));
}

void ScriptedStream::AsyncRead(char* buffer, int32_t size, ReadCallback callback) {
    Ref<ScriptedStream> self(this);
    _loop.Post([self, buffer, size, callback] {
        int32_t n = size == 0 ? 0 : self->Take(buffer, size);
        callback(self.GetPtr(), nullptr, n);
    });
}

int32_t ScriptedStream::Take(char* buffer, int32_t size) {
    if (_closed || _offset >= _bytes.size() || size <= 0) return 0;
    _state = _state * 1103515245u + 12345u;
    size_t piece = (_state >> 16) % 8 == 0 ? static_cast<size_t>(size) : 1 + (_state >> 8) % 64;
    size_t n = std::min({piece, static_cast<size_t>(size), _bytes.size() - _offset});
    _bytes.copy(buffer, n, _offset);
    _offset += n;
    return static_cast<int32_t>(n);
}

}  // namespace Quillet::Fuzz
