#pragma once
// Byte output and input: the Writer and Reader interfaces and the in-memory
// implementations of the core library.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {

class Writer : public virtual Object {
public:
    virtual void Write(const char* data, int32_t length) = 0;
    virtual void Close() = 0;
    // Hands on buffered bytes.
    virtual void Flush() {}

protected:
    ~Writer() = default;
};

class Reader : public virtual Object {
public:
    // The number of bytes copied, or -1 when no byte is left.
    virtual int32_t Read(char* buffer, int32_t length) = 0;
    virtual void Close() = 0;

protected:
    ~Reader() = default;
};

// Appends to a caller's string; lives on the stack and is not counted.
class StackStringWriter : public Writer, public StackAllocated {
public:
    explicit StackStringWriter(std::string& target) : _target(&target) {}

    void IncRef() override {}
    void DecRef() override {}
    int32_t GetRefCount() const override { return 1; }
    std::string ToString() const override { return *_target; }

    void Write(const char* data, int32_t length) override {
        if (length > 0) _target->append(data, static_cast<size_t>(length));
    }
    // Empties the target string.
    void Close() override { _target->clear(); }
    void Flush() override {}

private:
    std::string* _target;
};

class StringWriter : public virtual Writer {
public:
    // Empties the text and releases its memory.
    virtual void Reset() = 0;
    virtual size_t GetLength() const = 0;
    // Valid while the writer lives and is not written.
    virtual const std::string& GetString() const = 0;
    virtual void Reserve(size_t bytes) = 0;

protected:
    ~StringWriter() = default;
};

class StringWriterImpl : public StringWriter, public ObjectImpl {
public:
    void Write(const char* data, int32_t length) override;
    void Close() override { Reset(); }
    void Flush() override {}
    void Reset() override;
    size_t GetLength() const override { return _text.size(); }
    const std::string& GetString() const override { return _text; }
    void Reserve(size_t bytes) override { _text.reserve(bytes); }
    // The written text, not the object's identity.
    std::string ToString() const override { return _text; }

private:
    std::string _text;
};

class StringReader : public virtual Reader {
public:
    // Reads a copy of text from its start.
    virtual void SetString(const std::string& text) = 0;

protected:
    ~StringReader() = default;
};

class StringReaderImpl : public StringReader, public ObjectImpl {
public:
    explicit StringReaderImpl(const std::string& text) : _text(text) {}

    int32_t Read(char* buffer, int32_t length) noexcept override;
    void Close() override {}
    void SetString(const std::string& text) override;

private:
    std::string _text;
    size_t _position = 0;
};

// Keeps the most recent output in a fixed buffer; never fills up.
class RingBufferWriter : public virtual Writer {
public:
    virtual void Reset() = 0;
    virtual char* GetCurrent() = 0;
    virtual char* GetBuffer() = 0;

protected:
    ~RingBufferWriter() = default;
};

// Lockable so that a user can hold it across several calls; Write itself
// takes no lock.
class RingBufferWriterImpl : public RingBufferWriter, public System::LockableObjectImpl {
public:
    // Room for `capacity` bytes (at least 1), of which the last 13 before the
    // write position are given to an end marker once the buffer has wrapped.
    explicit RingBufferWriterImpl(int32_t capacity);

    // A single write longer than the capacity throws NotSupportedException.
    void Write(const char* data, int32_t length) override;
    void Close() override { Reset(); }
    void Flush() override {}
    void Reset() override { _position = 0; }
    char* GetCurrent() override { return _buffer.get() + _position; }
    char* GetBuffer() override { return _buffer.get(); }

    static constexpr int32_t MarkerSize = 13;

protected:
    const char* BufferData() const { return _buffer.get(); }
    int32_t GetPosition() const { return _position; }

private:
    std::unique_ptr<char[]> _buffer;
    int32_t _position = 0;
    int32_t _capacity;
};

class RingStringWriter : public RingBufferWriterImpl {
public:
    explicit RingStringWriter(int32_t capacity)
        : RingBufferWriterImpl(capacity), _capacity(capacity) {}

    // The kept text, oldest first.
    std::string ToString() const override;

private:
    int32_t _capacity;
};

class BufferedWriter : public virtual Writer {
protected:
    ~BufferedWriter() = default;
};

// Bytes still buffered when it is destroyed without Flush or Close are lost.
class BufferedWriterImpl : public BufferedWriter, public ObjectImpl {
public:
    BufferedWriterImpl(int32_t size, Writer* inner);

    void Write(const char* data, int32_t length) override;
    // Hands the buffered bytes to the inner writer, without flushing it.
    void Flush() override;
    // Flush, then the inner writer's Flush and Close.
    void Close() override;

private:
    std::unique_ptr<char[]> _buffer;
    int32_t _size;
    int32_t _buffered = 0;
    Ref<Writer> _inner;
};

// Written first, then read; once reading has begun it cannot be written.
class WriteReadBuffer : public virtual Writer, public virtual Reader {
public:
    virtual size_t GetSize() const = 0;
    // Back to the start; only in reading mode.
    virtual void Rewind() = 0;

protected:
    ~WriteReadBuffer() = default;
};

// Grows in blocks of 1,024 bytes and never moves written bytes.
class WriteReadBufferImpl : public WriteReadBuffer, public ObjectImpl {
public:
    static constexpr size_t BlockSize = 1024;

    WriteReadBufferImpl();

    void Write(const char* data, int32_t length) override;
    int32_t Read(char* buffer, int32_t length) override;
    void Close() override {}
    void Flush() override {}
    size_t GetSize() const override { return _size; }
    void Rewind() override;

private:
    bool _reading = false;
    size_t _block = 0;
    size_t _offset = 0;
    size_t _size = 0;
    std::vector<std::unique_ptr<char[]>> _blocks;
};

// Measures an output without keeping it.
class CountingWriter : public virtual Writer, public ObjectImpl {
public:
    void Write(const char* data, int32_t length) override {
        if (length > 0) _count += length;
    }
    void Close() override {}
    void Flush() override {}
    int64_t GetCount() const { return _count; }

private:
    int64_t _count = 0;
};

void CreateStringWriter(Ref<StringWriter>& out);
void CreateStringReader(const std::string& text, Ref<StringReader>& out);
void CreateRingStringWriter(int32_t capacity, Ref<RingStringWriter>& out);
void CreateBufferedWriter(int32_t size, Writer* inner, Ref<BufferedWriter>& out);
void CreateWriteReadBuffer(Ref<WriteReadBuffer>& out);

}  // namespace Quillet
