#pragma once
// The one implementation of Stream over an io object: operations are
// serialised per direction, each direction keeps its time-out state, error
// codes become exceptions, and a connection's end of file ends a read
// without an exception.
//
// Synchronous I/O runs without the stream lock, so another thread's Close
// interrupts a blocked Read or Write. The stream lock is released while a
// user's callback runs, so the callback may start the next operation.

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillet/asio/IoService.h"
#include "quillet/asio/Stream.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class StreamBase : public virtual Stream, public WaitableObjectImpl {
  public:
    // One per direction. state and remainingTicks are atomic because the
    // timeout ticker counts down without the stream lock.
    struct OperationRecord {
        enum : uint32_t { Idle = 0, Running = 1, Completed = 2, TimedOut = 3 };
        std::atomic<uint32_t> state{Idle};
        int64_t result = 0;  // bytes of the last asynchronous completion, also a failed one
        uint32_t ticks = 0;  // budget in ticks of 5 s; 0: no time-out
        std::atomic<int32_t> remainingTicks{0};
        int64_t startTime = 0;       // monotonic us when the running one began
        Exception* error = nullptr;  // valid only during the callback
    };

    void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) override;
    void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) override;

    // One tick for the write direction, then (when that did not time out)
    // for the read direction; true when an operation was timed out now, in
    // which case the stream is closed.
    bool CheckTimeouts();
    // One tick for one direction; operation is "Write" or "Read".
    bool CheckTimeout(OperationRecord& record, const char* operation);

    // Closes the io object; the caller holds the stream lock.
    virtual void CloseLocked() = 0;

    // The time-out of t microseconds in ticks: t / 5,000,000 + 1.
    static uint32_t TimeoutToTicks(int64_t timeoutUs);

  protected:
    ~StreamBase() override;
    // Leaves the timeout ticker before the stream is destroyed.
    void OnLastReference() override;

    OperationRecord _writeRecord;
    CountedWriteCallback _writeCallback;
    OperationRecord _readRecord;
    ReadCallback _readCallback;
    std::atomic<bool> _registeredWithTicker{false};
    int32_t _timeoutLogLevel = 0;
    std::string _name;

  private:
    void SetTimeout(OperationRecord& record, int64_t timeoutUs, int32_t logLevel,
                    const char* name);
};

class GenericStream : public StreamBase {
  public:
    // A null service takes the calling pool thread's (WrongThreadException
    // elsewhere); io may be null and set later.
    explicit GenericStream(IoService* service = nullptr, StreamIoObject* io = nullptr);
    ~GenericStream() override;

    void SetIoObject(StreamIoObject* io);
    Ref<StreamIoObject> GetIoObject() const;
    // Codes a read takes as the end of the stream; empty by default.
    void SetEndOfStreamErrors(const boost::system::error_code* codes, int32_t count);
    IoService* GetIoService() const { return _ioService.GetPtr(); }

    // The io object's text, or "(null)".
    std::string ToString() const override;

    void CloseLocked() override;
    void Write(const char* data, int32_t length) override;
    void WriteV(const ConstBuffer* buffers, uint64_t count) override;
    void AsyncWrite(const char* data, int32_t length, WriteCallback callback) override;
    void AsyncWriteV(const std::vector<ConstBuffer>& buffers,
                     WriteCallback callback) override;
    // A failed write tells what left before the failure, a time-out's too:
    // what the io object reports written (for TLS, the plaintext of the
    // records handed whole to the socket).
    void AsyncWriteCounted(const std::vector<ConstBuffer>& buffers,
                           CountedWriteCallback callback) override;
    bool CountsFailedWrites() const override { return true; }
    int32_t Read(char* buffer, int32_t size) override;
    void AsyncRead(char* buffer, int32_t size, ReadCallback callback) override;
    void Close() override;
    bool QueryBindingInfo(const std::type_info& wanted, Ref<BindingInfo>& local,
                          Ref<BindingInfo>& peer) override;

    // The single end-of-file code that connection streams take as the end.
    static const boost::system::error_code& EndOfFile();

  protected:
    // Under the stream lock: null when the operation may start (io is then
    // the io object), else why not.
    std::shared_ptr<Exception> BeginOperation(OperationRecord& record,
                                              Ref<StreamIoObject>& io);
    std::string Describe(const OperationRecord& record) const;
    std::shared_ptr<Exception> TimedOut(const OperationRecord& record) const;
    // The caller holds the stream lock.
    void SetEndOfStreamErrorsLocked(const boost::system::error_code* codes,
                                    int32_t count);

    // Hands exception to callback later on a completion thread.
    // A write that never started: nothing was written.
    void PostFailure(CountedWriteCallback callback, const Exception& exception);
    void PostFailure(ReadCallback callback, const Exception& exception);

  private:
    // What a synchronous operation that ran past its budget reports: a write
    // the time-out even when it finished; a read what it got, so that no data
    // is dropped, and the time-out only when it failed.
    enum class SyncOutcome { TimeOutWins, DataWins };
    void EndSync(OperationRecord& record, const boost::system::error_code& error,
                 SyncOutcome outcome);
    void SyncWrite(const char* what, const std::function<void(StreamIoObject&)>& write);
    // No buffers: completes once the stream can be written.
    void StartWrite(const char* what, const ConstBuffer* buffers, size_t count,
                    CountedWriteCallback callback);
    void OnWriteDone(const char* what, const boost::system::error_code& error,
                     size_t bytes, int64_t start);
    void OnReadDone(const boost::system::error_code& error, size_t bytes, int64_t start);
    void CompleteWrite(Exception* exception);
    void CompleteRead(int32_t bytes, Exception* exception);
    bool IsEndOfStream(const boost::system::error_code& error) const;
    void LogFailure(const char* what, const boost::system::error_code& error, bool async,
                    int64_t start) const;

    // The io object has a leaf lock of its own, so that ToString (used in
    // log lines written under the stream lock) never needs the stream lock.
    mutable Mutex _ioMutex;
    Ref<StreamIoObject> _io;
    std::vector<boost::system::error_code> _endOfStreamErrors;
    Ref<IoService> _ioService;
};

}  // namespace Quillet::System
