/*
 * Blocks one thread until another reports completion, and tracks how much of a buffer sequence is
 * still to be written. A writer passes the slices from Next to the stream and reports the accepted
 * byte count through Consume; Rest gathers what remains into one list. Next and Rest leave the
 * position alone, so a write that took nothing can be repeated. The cursor borrows the buffer
 * array, which must outlive it.
 */
#include "quillet/asio/IoObjectImpl.h"

#include <algorithm>

namespace Quillet::System {

void CompletionWaiter::Complete(const Exception* error) {
    Locker guard(*this);
    if (error) _error.reset(error->Clone());
    _done = true;
    Notify();
}

void CompletionWaiter::WaitForCompletion() {
    Locker guard(*this);
    while (!_done) WaitableObjectImpl::Wait();
    if (_error) _error->Throw();
}

namespace Detail {

std::string BindingText(BindingInfo* info) {
    return info ? info->ToString() : std::string();
}

WriteCursor::WriteCursor(const ConstBuffer* buffers, size_t count)
    : _buffers(buffers), _count(count) {
    SkipEmpty();
}

void WriteCursor::SkipEmpty() {
    while (_index < _count && _offset >= _buffers[_index].size()) {
        ++_index;
        _offset = 0;
    }
}

WriteCursor::Range WriteCursor::Next(ConstBuffer (&slice)[MaxBuffers]) const {
    size_t n = 0;
    size_t bytes = 0;
    for (size_t i = _index; i < _count && n < MaxBuffers && bytes < MaxBytes; ++i) {
        ConstBuffer piece = _buffers[i];
        if (i == _index) piece += _offset;
        if (piece.size() == 0) continue;
        size_t take = std::min(piece.size(), MaxBytes - bytes);
        slice[n++] = ConstBuffer(piece.data(), take);
        bytes += take;
    }
    return Range{slice, slice + n};
}

// With buffers of 10 and 20 bytes, consuming 15 finishes the first and leaves index 1, offset 5.
void WriteCursor::Consume(size_t bytes) {
    while (bytes > 0 && _index < _count) {
        size_t left = _buffers[_index].size() - _offset;
        size_t take = std::min(left, bytes);
        _offset += take;
        bytes -= take;
        SkipEmpty();
    }
}

std::vector<ConstBuffer> WriteCursor::Rest() const {
    std::vector<ConstBuffer> rest;
    for (size_t i = _index; i < _count; ++i) {
        ConstBuffer piece = _buffers[i];
        if (i == _index) piece += _offset;
        if (piece.size() > 0) rest.push_back(piece);
    }
    return rest;
}

}  // namespace Detail

}  // namespace Quillet::System
