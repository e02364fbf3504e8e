#include "quillet/system/Writer.h"

#include <algorithm>
#include <cstring>

#include "quillet/system/Exception.h"

namespace Quillet {

void StringWriterImpl::Write(const char* data, int32_t length) {
    if (length > 0) _text.append(data, static_cast<size_t>(length));
}

void StringWriterImpl::Reset() { std::string().swap(_text); }

int32_t StringReaderImpl::Read(char* buffer, int32_t length) noexcept {
    size_t remaining = _text.size() - _position;
    if (remaining < 1) return -1;
    if (length <= 0) return 0;
    size_t n = std::min(remaining, static_cast<size_t>(length));
    std::memcpy(buffer, _text.data() + _position, n);
    _position += n;
    return static_cast<int32_t>(n);
}

void StringReaderImpl::SetString(const std::string& text) {
    _text = text;
    _position = 0;
}

RingBufferWriterImpl::RingBufferWriterImpl(int32_t capacity) : _capacity(capacity) {
    if (capacity < 1) throw InvalidArgumentException();
    _buffer.reset(new char[static_cast<size_t>(capacity) + MarkerSize]());
}

void RingBufferWriterImpl::Write(const char* data, int32_t length) {
    if (length > _capacity) throw NotSupportedException();
    if (length <= 0) return;
    char* buffer = _buffer.get();
    if (static_cast<int64_t>(_position) + length > _capacity) {
        int32_t head = _capacity - _position;
        std::memcpy(buffer + _position, data, static_cast<size_t>(head));
        std::memset(buffer + _capacity, 0, MarkerSize);
        _position = 0;
        data += head;
        length -= head;
    }
    std::memcpy(buffer + _position, data, static_cast<size_t>(length));
    _position += length;
    // The marker's zeros end the older text; it also covers the 13 oldest
    // bytes, so a wrapped buffer keeps the capacity less 13 newest bytes.
    std::memset(buffer + _position, '*', 10);
    std::memset(buffer + _position + 10, 0, 3);
}

std::string RingStringWriter::ToString() const {
    const char* buffer = BufferData();
    int32_t position = GetPosition();
    std::string text;
    if (_capacity > position) {
        // The older part ends at the first zero byte, at the latest in the
        // zeroed tail beyond the capacity.
        const char* older = buffer + position + MarkerSize;
        const char* end = buffer + _capacity + MarkerSize;
        const char* zero = static_cast<const char*>(std::memchr(older, 0, end - older));
        text.assign(older, zero ? zero : end);
    }
    text.append(buffer, static_cast<size_t>(position));
    return text;
}

BufferedWriterImpl::BufferedWriterImpl(int32_t size, Writer* inner)
    : _size(size), _inner(inner) {
    if (size < 0 || !inner) throw InvalidArgumentException();
    _buffer.reset(new char[size > 0 ? size : 1]);
}

void BufferedWriterImpl::Write(const char* data, int32_t length) {
    if (length <= 0) return;
    if (length > _size) {
        Flush();
        _inner->Write(data, length);
        return;
    }
    if (_buffered + length > _size) Flush();
    std::memcpy(_buffer.get() + _buffered, data, static_cast<size_t>(length));
    _buffered += length;
}

void BufferedWriterImpl::Flush() {
    if (_buffered < 1) return;
    _inner->Write(_buffer.get(), _buffered);
    _buffered = 0;
}

void BufferedWriterImpl::Close() {
    Flush();
    _inner->Flush();
    _inner->Close();
}

WriteReadBufferImpl::WriteReadBufferImpl() {
    _blocks.reserve(10);
    _blocks.emplace_back(new char[BlockSize]);
}

void WriteReadBufferImpl::Write(const char* data, int32_t length) {
    if (_reading) throw InvalidStateException();
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    while (left > 0) {
        size_t n = std::min(left, BlockSize - _offset);
        std::memcpy(_blocks[_block].get() + _offset, data, n);
        data += n;
        left -= n;
        _offset += n;
        if (_offset == BlockSize) {
            _blocks.emplace_back(new char[BlockSize]);
            ++_block;
            _offset = 0;
        }
    }
    _size = _block * BlockSize + _offset;
}

int32_t WriteReadBufferImpl::Read(char* buffer, int32_t length) {
    if (!_reading) {
        _reading = true;
        _block = 0;
        _offset = 0;
    }
    size_t position = _block * BlockSize + _offset;
    if (position >= _size) return -1;
    if (length <= 0) return 0;
    size_t left = std::min(static_cast<size_t>(length), _size - position);
    size_t copied = 0;
    while (left > 0) {
        size_t n = std::min(left, BlockSize - _offset);
        std::memcpy(buffer + copied, _blocks[_block].get() + _offset, n);
        copied += n;
        left -= n;
        _offset += n;
        if (_offset == BlockSize) {
            ++_block;
            _offset = 0;
        }
    }
    return static_cast<int32_t>(copied);
}

void WriteReadBufferImpl::Rewind() {
    if (!_reading) throw InvalidStateException();
    _block = 0;
    _offset = 0;
}

void CreateStringWriter(Ref<StringWriter>& out) { out = new StringWriterImpl(); }

void CreateStringReader(const std::string& text, Ref<StringReader>& out) {
    out = new StringReaderImpl(text);
}

void CreateRingStringWriter(int32_t capacity, Ref<RingStringWriter>& out) {
    out = new RingStringWriter(capacity);
}

void CreateBufferedWriter(int32_t size, Writer* inner, Ref<BufferedWriter>& out) {
    out = new BufferedWriterImpl(size, inner);
}

void CreateWriteReadBuffer(Ref<WriteReadBuffer>& out) { out = new WriteReadBufferImpl(); }

}  // namespace Quillet
