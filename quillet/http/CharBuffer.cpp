#include "quillet/http/CharBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "quillet/http/HttpModule.h"

namespace Quillet::Http {

namespace {

// Runs the completion on a pool thread, never inside the caller's call.
void PostCompletion(CharBuffer::WriteCompletion completion,
                    std::shared_ptr<Exception> failure) {
    PostToPool([completion = std::move(completion), failure] {
        completion(nullptr, failure.get());
    });
}

}  // namespace

DynamicCharBuffer::DynamicCharBuffer(uint64_t allocationSize, uint64_t prependReserve)
    : _allocationSize(allocationSize), _reserve(prependReserve) {
    if (prependReserve > allocationSize) {
        throw InvalidArgumentException("Prepend reserve exceeds allocation size");
    }
    if (allocationSize == 0)
        throw InvalidArgumentException("Allocation size must be non-zero");
    _chunks.emplace_back(new char[allocationSize]);
    _begin = _position = _reserve;
    _limit = _allocationSize;
}

char* DynamicCharBuffer::At(uint64_t offset) const {
    return _chunks[offset / _allocationSize].get() + offset % _allocationSize;
}

void DynamicCharBuffer::CopyIn(uint64_t at, const char* data, uint64_t length) {
    while (length > 0) {
        uint64_t n = std::min(length, _allocationSize - at % _allocationSize);
        std::memcpy(At(at), data, n);
        at += n;
        data += n;
        length -= n;
    }
}

void DynamicCharBuffer::CopyOut(uint64_t at, char* destination, uint64_t length) const {
    while (length > 0) {
        uint64_t n = std::min(length, _allocationSize - at % _allocationSize);
        std::memcpy(destination, At(at), n);
        at += n;
        destination += n;
        length -= n;
    }
}

void DynamicCharBuffer::Reset() {
    _chunks.resize(1);
    _begin = _position = _reserve;
    _limit = _allocationSize;
}

void DynamicCharBuffer::Flip() {
    _limit = _position;
    _position = _begin;
}

void DynamicCharBuffer::Compact() {
    while (_position > _allocationSize && _position >= _allocationSize + _reserve) {
        _chunks.pop_front();
        _position -= _allocationSize;
        _limit -= _allocationSize;
    }
    _begin = _position;
    _position = _limit;
    _limit = GetCapacity();
}

uint64_t DynamicCharBuffer::Append(const char* data, uint64_t length) {
    while (_position + length > _limit) {
        _chunks.emplace_back(new char[_allocationSize]);
        _limit = GetCapacity();
    }
    CopyIn(_position, data, length);
    _position += length;
    return length;
}

uint64_t DynamicCharBuffer::Prepend(const char* data, uint64_t length) {
    uint64_t n = std::min(length, _begin);
    _begin -= n;
    CopyIn(_begin, data, n);
    return n;
}

uint64_t DynamicCharBuffer::Read(char* destination, uint64_t length) {
    uint64_t n = std::min(length, _limit - _position);
    CopyOut(_position, destination, n);
    _position += n;
    _begin = _position;
    return n;
}

uint64_t DynamicCharBuffer::PieceLength() const {
    uint64_t n =
        std::min(_limit - _position, _allocationSize - _position % _allocationSize);
    return std::min<uint64_t>(n, INT32_MAX);
}

void DynamicCharBuffer::ForEachSegment(const SegmentVisitor& visitor) {
    while (_position < _limit) {
        uint64_t n = PieceLength();
        visitor(At(_position), static_cast<uint32_t>(n));
        _position += n;
    }
    _begin = _position = _limit;
}

void DynamicCharBuffer::AsyncWriteTo(WriteFunction write, WriteCompletion completion) {
    _write = std::move(write);
    _completion = std::move(completion);
    WriteStep(true);
}

void DynamicCharBuffer::WriteStep(bool firstCall) {
    if (_position >= _limit) {
        _begin = _position;
        Finish(firstCall, nullptr);
        return;
    }
    uint64_t n = PieceLength();
    Ref<DynamicCharBuffer> self(this);
    try {
        _write(At(_position), static_cast<int32_t>(n),
               [self, n](System::Stream*, Exception* e) {
                   if (e) {
                       self->Finish(false, CloneCurrent(*e));
                       return;
                   }
                   self->_position += n;
                   self->WriteStep(false);
               });
    } catch (const Exception& e) {
        Finish(firstCall, CloneCurrent(e));
    }
}

void DynamicCharBuffer::Finish(bool firstCall, std::shared_ptr<Exception> failure) {
    WriteCompletion completion = std::move(_completion);
    _completion = nullptr;
    if (!completion) return;
    if (firstCall) {
        PostCompletion(std::move(completion), std::move(failure));
    } else {
        completion(nullptr, failure.get());
    }
}

FixedCharBuffer::FixedCharBuffer(uint64_t capacity, uint64_t prependReserve)
    : _capacity(capacity), _reserve(prependReserve), _data(TakeBlock(capacity)) {
    if (prependReserve > capacity)
        throw InvalidArgumentException("Prepend reserve exceeds capacity");
    _begin = _position = _reserve;
    _limit = _capacity;
}

void FixedCharBuffer::Reset() {
    _begin = _position = _reserve;
    _limit = _capacity;
}

void FixedCharBuffer::Flip() {
    _limit = _position;
    _position = _begin;
}

void FixedCharBuffer::Compact() {
    if (_position > _reserve) {
        uint64_t unread = _limit - _position;
        std::memmove(_data.get() + _reserve, _data.get() + _position, unread);
        _limit = _reserve + unread;
        _position = _reserve;
    }
    _begin = _position;
    _position = _limit;
    _limit = _capacity;
}

uint64_t FixedCharBuffer::Append(const char* data, uint64_t length) {
    uint64_t n = std::min(length, _capacity - _position);
    std::memcpy(_data.get() + _position, data, n);
    _position += n;
    return n;
}

uint64_t FixedCharBuffer::Prepend(const char* data, uint64_t length) {
    uint64_t n = std::min(length, _begin);
    _begin -= n;
    std::memcpy(_data.get() + _begin, data, n);
    return n;
}

uint64_t FixedCharBuffer::Read(char* destination, uint64_t length) {
    uint64_t n = std::min(length, _limit - _position);
    std::memcpy(destination, _data.get() + _position, n);
    _position += n;
    _begin = _position;
    return n;
}

void FixedCharBuffer::ForEachSegment(const SegmentVisitor& visitor) {
    visitor(_data.get() + _position, static_cast<uint32_t>(_limit - _position));
    _begin = _position = _limit;
}

void FixedCharBuffer::AsyncWriteTo(WriteFunction write, WriteCompletion completion) {
    _completion = std::move(completion);
    Ref<FixedCharBuffer> self(this);
    try {
        write(_data.get() + _position, static_cast<int32_t>(_limit - _position),
              [self](System::Stream*, Exception* e) {
                  if (!e) self->_begin = self->_position = self->_limit;
                  WriteCompletion done = std::move(self->_completion);
                  self->_completion = nullptr;
                  if (done) done(nullptr, e);
              });
    } catch (const Exception& e) {
        WriteCompletion done = std::move(_completion);
        _completion = nullptr;
        if (done) PostCompletion(std::move(done), CloneCurrent(e));
    }
}

}  // namespace Quillet::Http
