#pragma once
// Body buffers with a prepend reserve: free room in front of the data so that
// framing (a status line and fields, a chunk-size line) is put in front of a
// body afterwards without moving it. A buffer fills (Append, Prepend), flips
// to draining (Read, ForEachSegment, AsyncWriteTo) and compacts back.
// Positions are byte offsets from the first byte of storage:
// begin <= position <= limit <= capacity.
//
// DynamicCharBuffer grows by chunks of the allocation size and never moves
// data; FixedCharBuffer is one array and truncates appends silently.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "quillet/asio/Stream.h"
#include "quillet/http/SpareBlock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Http {

class CharBuffer : public virtual Object {
  public:
    // The exception is null on success; valid during the call.
    using WriteCompletion = std::function<void(System::Stream*, Exception*)>;
    // Writes the bytes and calls the completion once, later or from within.
    using WriteFunction = std::function<void(const char*, int32_t, WriteCompletion)>;
    using SegmentVisitor = std::function<void(const char*, uint32_t)>;

    virtual uint64_t GetCapacity() const = 0;
    virtual uint64_t GetPrependReserve() const = 0;
    virtual uint64_t GetPosition() const = 0;
    virtual uint64_t GetBegin() const = 0;
    virtual uint64_t GetLimit() const = 0;
    virtual void Reset() = 0;
    // Filling to draining.
    virtual void Flip() = 0;
    // Draining back to filling; the unread data stays in front.
    virtual void Compact() = 0;
    // Bytes taken.
    virtual uint64_t Append(const char* data, uint64_t length) = 0;
    // At most the room in front of the data; the leading bytes are kept.
    virtual uint64_t Prepend(const char* data, uint64_t length) = 0;
    virtual uint64_t Read(char* destination, uint64_t length) = 0;
    // Every contiguous piece of the unread data in order; all of it is then read.
    virtual void ForEachSegment(const SegmentVisitor& visitor) = 0;
    // Writes the unread data through write; completion runs once with a null
    // stream and the failure or null. A write error leaves the unwritten data.
    virtual void AsyncWriteTo(WriteFunction write, WriteCompletion completion) = 0;

  protected:
    virtual ~CharBuffer() = default;
};

class DynamicCharBuffer : public CharBuffer, public ObjectImpl {
  public:
    // InvalidArgumentException "Prepend reserve exceeds allocation size" or
    // "Allocation size must be non-zero".
    DynamicCharBuffer(uint64_t allocationSize, uint64_t prependReserve);

    uint64_t GetCapacity() const override { return _chunks.size() * _allocationSize; }
    uint64_t GetPrependReserve() const override { return _reserve; }
    uint64_t GetPosition() const override { return _position; }
    uint64_t GetBegin() const override { return _begin; }
    uint64_t GetLimit() const override { return _limit; }
    void Reset() override;
    void Flip() override;
    void Compact() override;
    uint64_t Append(const char* data, uint64_t length) override;
    uint64_t Prepend(const char* data, uint64_t length) override;
    uint64_t Read(char* destination, uint64_t length) override;
    void ForEachSegment(const SegmentVisitor& visitor) override;
    void AsyncWriteTo(WriteFunction write, WriteCompletion completion) override;

  private:
    void CopyIn(uint64_t at, const char* data, uint64_t length);
    void CopyOut(uint64_t at, char* destination, uint64_t length) const;
    // The contiguous piece at the position, up to its chunk's end or the limit.
    uint64_t PieceLength() const;
    char* At(uint64_t offset) const;
    void WriteStep(bool firstCall);
    void Finish(bool firstCall, std::shared_ptr<Exception> failure);

    uint64_t _allocationSize;
    uint64_t _reserve;
    uint64_t _position;
    uint64_t _begin;
    uint64_t _limit;
    std::deque<std::shared_ptr<char[]>> _chunks;
    WriteFunction _write;
    WriteCompletion _completion;
};

class FixedCharBuffer : public CharBuffer, public ObjectImpl {
  public:
    // InvalidArgumentException "Prepend reserve exceeds capacity".
    FixedCharBuffer(uint64_t capacity, uint64_t prependReserve);

    uint64_t GetCapacity() const override { return _capacity; }
    uint64_t GetPrependReserve() const override { return _reserve; }
    uint64_t GetPosition() const override { return _position; }
    uint64_t GetBegin() const override { return _begin; }
    uint64_t GetLimit() const override { return _limit; }
    void Reset() override;
    void Flip() override;
    void Compact() override;
    uint64_t Append(const char* data, uint64_t length) override;
    uint64_t Prepend(const char* data, uint64_t length) override;
    uint64_t Read(char* destination, uint64_t length) override;
    void ForEachSegment(const SegmentVisitor& visitor) override;
    void AsyncWriteTo(WriteFunction write, WriteCompletion completion) override;

  private:
    uint64_t _capacity;
    uint64_t _reserve;
    uint64_t _position;
    uint64_t _begin;
    uint64_t _limit;
    SpareBlockPtr _data;
    WriteCompletion _completion;
};

}  // namespace Quillet::Http
