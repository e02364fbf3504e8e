/*
 * Runs reads and writes over an io object, one at a time per direction, and turns the outcome into
 * a return value, an exception or a callback. An operation is admitted by BeginOperation, which
 * marks its direction's record Running, and leaves through EndSync when synchronous or through
 * OnWriteDone or OnReadDone when asynchronous. Time-outs work from the side: ticks count a running
 * record down, and the tick that uses up the budget marks it TimedOut and closes the io object,
 * which is meant to end the pending operation. The completion then finds that mark and reports a
 * time-out in place of the io error. Record changes at start and end need the stream lock, while
 * the io object pointer has its own mutex.
 */
#include "quillet/asio/GenericStream.h"

#include <boost/asio/error.hpp>

#include <climits>
#include <exception>
#include <utility>

#include "quillet/asio/ContinuationScope.h"
#include "quillet/asio/ErrorTranslation.h"
#include "quillet/asio/IoLog.h"
#include "quillet/asio/IoObjectImpl.h"
#include "quillet/asio/TimeoutTicker.h"
#include "quillet/system/Clock.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {

using Service::Level::Verbose;
using Service::Level::Warning;

namespace {

// The unit of every budget, in microseconds. It converts time-outs to ticks and ticks back to the
// milliseconds in the time-out log line, so both stay consistent when it changes.
constexpr int64_t kTickUs = 5000000;

// Value and category must both match, so the same number from another category, such as a TLS
// error, does not count as canceled.
bool IsCanceled(const boost::system::error_code& error) {
    return error.value() == 125 && error.category() == boost::system::system_category();
}

// Stops whatever a user's callback throws. CompleteWrite and CompleteRead still have to retake the
// lock and clear their record after the callback, and a posted failure has no caller that could
// handle the exception.
template <class Invoke>
void InvokeCallback(const char* which, Invoke&& invoke) {
    try {
        invoke();
    } catch (const std::exception& e) {
        Service::Log(Service::GetDefaultLogger(), Service::Level::Panic,
                     std::string("Unexpected exception in ") + which + ".Invoke: %1", e);
    } catch (...) {
        Service::Log(Service::GetDefaultLogger(), Service::Level::Panic,
                     std::string("Unexpected exception in ") + which + ".Invoke: %1",
                     "unknown exception");
    }
}

}  // namespace

// ---- StreamBase ---------------------------------------------------------------

StreamBase::~StreamBase() = default;

// The added tick covers the partial interval before the first tick arrives. 0 gives 1 tick,
// 4,999,999 gives 1, 5,000,000 gives 2 and 12,000,000 gives 3. With 2 ticks an operation therefore
// runs out between 5 and 10 seconds after it starts, not before the requested 5.
uint32_t StreamBase::TimeoutToTicks(int64_t timeoutUs) {
    int64_t ticks = timeoutUs / kTickUs + 1;
    // remainingTicks is signed 32-bit: a budget beyond it never runs out anyway.
    return ticks > INT32_MAX ? static_cast<uint32_t>(INT32_MAX)
                             : static_cast<uint32_t>(ticks);
}

void StreamBase::SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) {
    SetTimeout(_writeRecord, timeoutUs, logLevel, name);
}

void StreamBase::SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) {
    SetTimeout(_readRecord, timeoutUs, logLevel, name);
}

// A negative time-out switches the budget of this direction off; zero does not, since it becomes
// one tick. The log level and name are shared by both directions, so the latest call decides them
// for reads and writes alike.
void StreamBase::SetTimeout(OperationRecord& record, int64_t timeoutUs, int32_t logLevel,
                            const char* name) {
    Ref<StreamBase> hold(this);
    bool enter = false;
    {
        Locker guard(*this);
        _timeoutLogLevel = logLevel;
        _name = name ? name : "";
        if (timeoutUs < 0) {
            record.ticks = 0;
        } else {
            // Must be computed before record.ticks is assigned below: it asks whether neither
            // direction had a budget until now, and only then is registration needed.
            enter = _readRecord.ticks == 0 && _writeRecord.ticks == 0;
            record.ticks = TimeoutToTicks(timeoutUs);
        }
        // Takes effect on an operation that is already running: it gets the full new budget from
        // here, or is no longer counted when the value is 0.
        record.remainingTicks.store(static_cast<int32_t>(record.ticks));
    }
    if (enter) {
        try {
            TimeoutTicker::GetInstance()->RegisterStream(this);
        } catch (...) {
            // Unregistered, the budget would never be counted down: take it
            // back so that a later call registers again.
            Locker guard(*this);
            record.ticks = 0;
            record.remainingTicks.store(0);
            throw;
        }
        // Set only once registration has succeeded, because OnLastReference relies on it to decide
        // whether there is anything to unregister.
        _registeredWithTicker.store(true);
    }
}

// When the write times out, the read is not counted in this tick, as the stream has just been
// closed. A read running at that moment keeps its Running state and so ends with the error of the
// close, not with a time-out of its own.
bool StreamBase::CheckTimeouts() {
    return CheckTimeout(_writeRecord, "Write") || CheckTimeout(_readRecord, "Read");
}

// Counts without the stream lock and takes it only when the budget runs out. With 2 ticks left,
// the first call goes from 2 to 1 and returns false, and the second goes from 1 to 0 and goes on
// to the time-out. Further calls see 0 and return false, so one budget expires once.
bool StreamBase::CheckTimeout(OperationRecord& record, const char* operation) {
    if (record.state.load() != OperationRecord::Running) return false;
    int32_t before = record.remainingTicks.load();
    // A failed exchange reloads before, so the test for an exhausted or absent budget is repeated
    // on the fresh value and the count never drops below 0.
    do {
        if (before < 1) return false;
    } while (!record.remainingTicks.compare_exchange_weak(before, before - 1));
    if (before > 1) return false;

    Locker guard(*this);
    // The operation may have ended since the count ran out; then it keeps
    // its full budget for the next one.
    if (record.state.load() != OperationRecord::Running) {
        record.remainingTicks.store(static_cast<int32_t>(record.ticks));
        return false;
    }
    // Has to precede CloseLocked: the completion caused by the close looks for this state to
    // replace the io error with a time-out.
    record.state.store(OperationRecord::TimedOut);
    Service::Logger* root = Service::GetDefaultLogger();
    if (root->IsEnabled(_timeoutLogLevel)) {
        // The logged time is the budget, not a measurement: 3 ticks are reported as 15000ms.
        Service::Log(root, _timeoutLogLevel,
                     "%1%2%3 timeout after approximately %4ms. Closing stream %5", _name,
                     _name.empty() ? "" : " : ", operation,
                     static_cast<int64_t>(record.ticks) * (kTickUs / 1000),
                     static_cast<const Object*>(this));
    }
    CloseLocked();
    return true;
}

void StreamBase::OnLastReference() {
    if (_registeredWithTicker.load())
        TimeoutTicker::GetInstance()->UnregisterStream(this);
}

// ---- GenericStream ------------------------------------------------------------

const boost::system::error_code& GenericStream::EndOfFile() {
    static const boost::system::error_code eof = boost::asio::error::eof;
    return eof;
}

GenericStream::GenericStream(IoService* service, StreamIoObject* io) : _io(io) {
    if (service) {
        _ioService = service;
    } else {
        GetCurrentIoService(_ioService);
    }
}

GenericStream::~GenericStream() {
    Locker guard(*this);
    // The call is qualified because a derived class's part is already destroyed here, so its
    // override could not run anyway.
    GenericStream::CloseLocked();
}

void GenericStream::SetIoObject(StreamIoObject* io) {
    // Declared before the guard, so it is destroyed after the guard. If this was the last
    // reference, the old io object is destroyed without _ioMutex held.
    Ref<StreamIoObject> old;
    Locker guard(_ioMutex);
    old = _io;
    _io = io;
}

// Returns a counted reference, so an operation keeps working on its io object even when
// SetIoObject swaps it meanwhile.
Ref<StreamIoObject> GenericStream::GetIoObject() const {
    Locker guard(_ioMutex);
    return _io;
}

void GenericStream::SetEndOfStreamErrors(const boost::system::error_code* codes,
                                         int32_t count) {
    Locker guard(*this);
    SetEndOfStreamErrorsLocked(codes, count);
}

void GenericStream::SetEndOfStreamErrorsLocked(const boost::system::error_code* codes,
                                               int32_t count) {
    // A count of zero or less empties the list, after which every error code, end of file
    // included, is a failure for reads.
    _endOfStreamErrors.assign(codes, codes + (count > 0 ? count : 0));
}

std::string GenericStream::ToString() const {
    Ref<StreamIoObject> io = GetIoObject();
    return io ? io->ToString() : std::string("(null)");
}

bool GenericStream::IsEndOfStream(const boost::system::error_code& error) const {
    for (const auto& code : _endOfStreamErrors) {
        if (code == error) return true;
    }
    return false;
}

void GenericStream::LogFailure(const char* what, const boost::system::error_code& error,
                               bool async, int64_t start) const {
    Service::Logger* logger = GetIoConnectionLogger();
    if (!logger->IsEnabled(Warning)) return;
    Ref<StreamIoObject> io = GetIoObject();
    Service::Log(logger, Warning, "%1; %2 e: %3, async: %4, duration: %5msec", what, io,
                 error, async,
                 static_cast<int64_t>((GetMonotonicTimeUs() - start) / 1000));
}

std::string GenericStream::Describe(const OperationRecord& record) const {
    // No operation has begun in this direction yet, so there is no duration to give.
    if (record.startTime < 1) return FormatString("Stream: %1.", ToString());
    return FormatString("Stream: %1, duration: %2 (hh:mm:ss.us)", ToString(),
                        FormatDuration(GetMonotonicTimeUs() - record.startTime));
}

std::shared_ptr<Exception> GenericStream::TimedOut(const OperationRecord& record) const {
    return std::make_shared<TimeoutException>("Operation timed out: " + Describe(record));
}

// Returns the refusal instead of throwing it, since synchronous callers throw it while
// asynchronous ones post it to their callback. Only Running blocks a start; a record left Idle,
// Completed or TimedOut may be used again. The check and the change to Running need the stream
// lock around them, or two callers could both be admitted.
std::shared_ptr<Exception> GenericStream::BeginOperation(OperationRecord& record,
                                                         Ref<StreamIoObject>& io) {
    io = GetIoObject();
    // A stream without an io object is as unusable as a closed one.
    if (!io || !io->IsOpen()) return TimedOut(record);
    if (record.state.load() == OperationRecord::Running) {
        return std::make_shared<InProgressException>();
    }
    record.state.store(OperationRecord::Running);
    record.startTime = GetMonotonicTimeUs();
    return nullptr;
}

// The caller holds the stream lock. A budget counts as used up when one was set and nothing
// remains of it. With ticks 2 and remainingTicks 0, a write that finished without error still
// throws the time-out, whereas a read returns its bytes.
void GenericStream::EndSync(OperationRecord& record, const boost::system::error_code& error,
                            SyncOutcome outcome) {
    // Comes first so that the direction is free again whichever way this method leaves, including
    // by the throws below.
    record.state.store(OperationRecord::Idle);
    bool budgetUsed = record.ticks != 0 && record.remainingTicks.load() == 0;
    if (budgetUsed && (error || outcome == SyncOutcome::TimeOutWins))
        TimedOut(record)->Throw();
    if (error) ThrowErrorCode(error);
    record.remainingTicks.store(static_cast<int32_t>(record.ticks));
}

// The lock covers only the beginning and the end. While the io call blocks, the Running state
// alone keeps a second write out.
void GenericStream::SyncWrite(const char* what,
                              const std::function<void(StreamIoObject&)>& write) {
    Ref<StreamIoObject> io;
    {
        Locker guard(*this);
        if (auto e = BeginOperation(_writeRecord, io)) e->Throw();
    }
    int64_t start = GetMonotonicTimeUs();
    boost::system::error_code error;
    try {
        write(*io);
    } catch (const boost::system::system_error& e) {
        error = e.code();
        LogFailure(what, error, false, start);
    }
    Locker guard(*this);
    EndSync(_writeRecord, error, SyncOutcome::TimeOutWins);
}

void GenericStream::Write(const char* data, int32_t length) {
    // Zero is refused here, unlike in AsyncWrite, where it means waiting until the stream can be
    // written.
    if (length < 1)
        throw InvalidArgumentException("Write buffer length must be positive");
    SyncWrite("Failed to write buffer to stream",
              [&](StreamIoObject& io) { io.Write(ConstBuffer(data, length)); });
}

void GenericStream::WriteV(const ConstBuffer* buffers, uint64_t count) {
    std::vector<ConstBuffer> vector(buffers, buffers + count);
    SyncWrite("Failed to write buffer vector to stream",
              [&](StreamIoObject& io) { io.WriteV(vector); });
}

int32_t GenericStream::Read(char* buffer, int32_t size) {
    if (size < 0) throw InvalidArgumentException("Read buffer size must be non-negative");
    Ref<StreamIoObject> io;
    {
        Locker guard(*this);
        if (auto e = BeginOperation(_readRecord, io)) e->Throw();
    }
    int64_t start = GetMonotonicTimeUs();
    boost::system::error_code error;
    size_t bytes = 0;
    try {
        bytes = io->ReadSome(MutableBuffer(buffer, size));
    } catch (const boost::system::system_error& e) {
        error = e.code();
        LogFailure("Failed to read buffer from stream", error, false, start);
        bytes = 0;
    }
    Locker guard(*this);
    // Clearing the code makes the end of the stream a normal return of 0 bytes, because EndSync
    // throws for any error it is given.
    if (error && IsEndOfStream(error)) error.clear();
    EndSync(_readRecord, error, SyncOutcome::DataWins);
    return static_cast<int32_t>(bytes);
}

// The callback is handed over directly and never stored in _writeCallback, which may belong to a
// write still in progress. Callers may hold the stream lock, so the callback is posted, not
// called. The exception is cloned because the caller's object may be gone by then, and self keeps
// the stream alive until the callback has run.
void GenericStream::PostFailure(CountedWriteCallback callback, const Exception& exception) {
    std::shared_ptr<Exception> copy(exception.Clone());
    Ref<GenericStream> self(this);
    _ioService->Post([self, callback = std::move(callback), copy] {
        if (callback)
            InvokeCallback("writeFun", [&] { callback(self.GetPtr(), copy.get(), 0); });
    });
}

// As for writes: a refused read leaves _readCallback and the record of the running read untouched.
void GenericStream::PostFailure(ReadCallback callback, const Exception& exception) {
    std::shared_ptr<Exception> copy(exception.Clone());
    Ref<GenericStream> self(this);
    _ioService->Post([self, callback = std::move(callback), copy] {
        if (callback)
            InvokeCallback("readFun", [&] { callback(self.GetPtr(), copy.get(), 0); });
    });
}

// Holds the stream lock to the end, so a completion on another thread waits in OnWriteDone until
// the start is finished. The parameter what is kept as a bare pointer until completion, so it must
// point to text that lives that long; the callers here pass literals.
void GenericStream::StartWrite(const char* what, const ConstBuffer* buffers, size_t count,
                               CountedWriteCallback callback) {
    Locker guard(*this);
    Ref<StreamIoObject> io;
    if (auto e = BeginOperation(_writeRecord, io)) {
        PostFailure(std::move(callback), *e);
        return;
    }
    _writeCallback = std::move(callback);
    // Each completion handler carries this reference, so the stream outlives its pending write
    // even when the user drops it.
    Ref<GenericStream> self(this);
    int64_t began = GetMonotonicTimeUs();
    IoHandler done = [self, what, began](const boost::system::error_code& error,
                                         size_t bytes) {
        self->OnWriteDone(what, error, bytes, began);
    };
    if (count == 0) {
        // An io object that cannot wait for writability throws NotSupportedException, and a write
        // of zero bytes takes the place of the wait. The lambda holds a copy of done, which leaves
        // the original usable for that fallback.
        try {
            io->AsyncWaitWritable(
                WrapHandler(_ioService.GetPtr(),
                            ErrorHandler([done](const boost::system::error_code& error) {
                                done(error, 0);
                            })));
            return;
        } catch (const NotSupportedException&) {
        }
        static const ConstBuffer none;
        io->AsyncWrite(none, WrapHandler(_ioService.GetPtr(), std::move(done)));
        return;
    }
    if (CanDeferCompletion(_ioService.GetPtr())) {
        // Inside a completion, what the kernel takes at once completes after
        // it on this thread, without a trip through the I/O threads; only a
        // rest that would wait goes to them. Elsewhere the write keeps the
        // trip, which lets a writer gather what comes meanwhile.
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) total += buffers[i].size();
        boost::system::error_code error;
        size_t written = io->TryWriteSome(buffers, count, error);
        // An error also ends the write here, together with the bytes that left before it, so the
        // counted callback learns of them.
        if (error || written == total) {
            CompleteLater(_ioService.GetPtr(), std::move(done), error, written);
            return;
        }
        // With buffers of 100 and 50 bytes and 60 written, the cursor skips 60 and the remaining
        // 40 and 50 go to the I/O threads. Their completion adds the 60 back, so the callback sees
        // 150 on success. When nothing was written, done has not been moved and the ordinary path
        // below uses it.
        if (written > 0) {
            Detail::WriteCursor cursor(buffers, count);
            cursor.Consume(written);
            IoHandler rest = [done = std::move(done), written](
                                 const boost::system::error_code& error, size_t bytes) {
                done(error, written + bytes);
            };
            io->AsyncWriteV(cursor.Rest(),
                            WrapHandler(_ioService.GetPtr(), std::move(rest)));
            return;
        }
    }
    if (count == 1) {
        io->AsyncWrite(buffers[0], WrapHandler(_ioService.GetPtr(), std::move(done)));
    } else {
        std::vector<ConstBuffer> all(buffers, buffers + count);
        io->AsyncWriteV(all, WrapHandler(_ioService.GetPtr(), std::move(done)));
    }
}

namespace {

// An empty callback has to stay empty: wrapped, it would pass the check in CompleteWrite and then
// throw when called.
Stream::CountedWriteCallback Uncounted(Stream::WriteCallback callback) {
    if (!callback)
        return nullptr;
    return [callback = std::move(callback)](Stream* stream, Exception* error, int64_t) {
        callback(stream, error);
    };
}

}  // namespace

void GenericStream::AsyncWrite(const char* data, int32_t length, WriteCallback callback) {
    if (length < 0) {
        PostFailure(Uncounted(std::move(callback)),
                    InvalidArgumentException("Write buffer length must be positive"));
        return;
    }
    ConstBuffer buffer(data, static_cast<size_t>(length));
    // Length zero is passed as no buffers, which StartWrite takes as a wait for writability.
    StartWrite("Failed to write buffer to stream", &buffer, length == 0 ? 0 : 1,
               Uncounted(std::move(callback)));
}

void GenericStream::AsyncWriteV(const std::vector<ConstBuffer>& buffers,
                                WriteCallback callback) {
    AsyncWriteCounted(buffers, Uncounted(std::move(callback)));
}

void GenericStream::AsyncWriteCounted(const std::vector<ConstBuffer>& buffers,
                                      CountedWriteCallback callback) {
    // Without this check an empty list would reach StartWrite as zero buffers and silently become
    // a wait for writability.
    if (buffers.empty()) {
        PostFailure(std::move(callback),
                    InvalidArgumentException("Valid IoVecs must be passed"));
        return;
    }
    StartWrite("Failed to write buffer vector to stream", buffers.data(), buffers.size(),
               std::move(callback));
}

void GenericStream::OnWriteDone(const char* what, const boost::system::error_code& error,
                                size_t bytes, int64_t start) {
    if (error) LogFailure(what, error, true, start);
    std::shared_ptr<Exception> exception = ErrorCodeToException(error);
    Locker guard(*this);
    // Stored before CompleteWrite, which reads the count from the record, and under the same lock.
    // It is kept for failed writes too.
    _writeRecord.result = static_cast<int64_t>(bytes);
    CompleteWrite(exception.get());
}

void GenericStream::AsyncRead(char* buffer, int32_t size, ReadCallback callback) {
    if (size < 0) {
        PostFailure(std::move(callback),
                    InvalidArgumentException("Read buffer size must be non-negative"));
        return;
    }
    Locker guard(*this);
    Ref<StreamIoObject> io;
    if (auto e = BeginOperation(_readRecord, io)) {
        PostFailure(std::move(callback), *e);
        return;
    }
    Ref<GenericStream> self(this);
    int64_t began = GetMonotonicTimeUs();
    bool started = false;
    // A read of size zero only waits for data: it completes with 0 bytes once the stream is
    // readable. Where waiting is not supported, a zero-byte read stands in for it.
    if (size == 0) {
        IoHandler done = [self, began](const boost::system::error_code& error,
                                       size_t bytes) { self->OnReadDone(error, bytes, began); };
        try {
            io->AsyncWaitReadable(
                WrapHandler(_ioService.GetPtr(),
                            ErrorHandler([done](const boost::system::error_code& error) {
                                done(error, 0);
                            })));
        } catch (const NotSupportedException&) {
            io->AsyncReadSome(MutableBuffer(buffer, 0),
                              WrapHandler(_ioService.GetPtr(), std::move(done)));
        }
        started = true;
    }
    if (!started && CanDeferCompletion(_ioService.GetPtr())) {
        // Inside a completion the bytes that are already there complete
        // after it on this thread, without a trip through the I/O threads.
        boost::system::error_code error;
        size_t bytes = io->TryReadSome(MutableBuffer(buffer, size), error);
        // Anything but would_block is a final result, errors and end of file included. would_block
        // leaves started false, and the read goes to the I/O threads below.
        if (error != boost::asio::error::would_block) {
            std::function<void()> complete = [self, began, error, bytes] {
                self->OnReadDone(error, bytes, began);
            };
            // When the completion cannot be deferred on this thread after all, it is posted, so
            // the callback still arrives.
            if (!DeferCompletion(_ioService.GetPtr(), complete))
                _ioService->Post(std::move(complete));
            started = true;
        }
    }
    if (!started) {
        // The continuation is built here, as WrapHandler would build it,
        // without a std::function of its own in between: every read of a
        // connection passes through it.
        io->AsyncReadSome(
            MutableBuffer(buffer, size),
            [service = _ioService, self = std::move(self), began](
                const boost::system::error_code& error, size_t bytes) mutable {
                // Fetched first because the inner lambda moves service away within the very call
                // that needs it.
                IoService* target = service.GetPtr();
                target->Complete(
                    [service = std::move(service), self = std::move(self), began, error,
                     bytes] {
                        ContinuationScope scope(service.GetPtr());
                        self->OnReadDone(error, bytes, began);
                    });
            });
    }
    // May come after the start because the stream lock has been held since before it: OnReadDone
    // takes that lock before it looks for the callback.
    _readCallback = std::move(callback);
}

void GenericStream::OnReadDone(const boost::system::error_code& error, size_t bytes,
                               int64_t start) {
    Locker guard(*this);
    // An end-of-stream code leaves failed false, so the callback gets a null exception, and a
    // count of 0 tells it that the stream ended.
    bool failed = error && !IsEndOfStream(error);
    // A read ended by Close, or by a TLS peer that just went away, is routine.
    if (failed && !IsCanceled(error) && !IsTlsTruncated(error)) {
        LogFailure("Failed to read buffer from stream", error, true, start);
    }
    std::shared_ptr<Exception> exception = failed ? ErrorCodeToException(error) : nullptr;
    CompleteRead(static_cast<int32_t>(bytes), exception.get());
}

// Called with the stream lock held, which is released only around the callback. The substitute is
// a local so that a time-out exception lives until the callback has returned.
void GenericStream::CompleteWrite(Exception* exception) {
    std::shared_ptr<Exception> substitute;
    // A time-out keeps the count: what left before it (all of it, when the
    // write ended just as it timed out) is not to be sent again.
    if (_writeRecord.state.load() == OperationRecord::TimedOut) {
        substitute = TimedOut(_writeRecord);
        exception = substitute.get();
    }
    // Copied while the lock is held: the callback may start another write, whose completion can
    // overwrite the record's result.
    const int64_t written = _writeRecord.result;
    _writeRecord.error = exception;
    // State, budget and stored callback are all reset before the lock is released. Otherwise
    // BeginOperation would refuse a write started from the callback, or its new callback would be
    // lost.
    _writeRecord.state.store(OperationRecord::Completed);
    _writeRecord.remainingTicks.store(static_cast<int32_t>(_writeRecord.ticks));
    CountedWriteCallback callback = std::move(_writeCallback);
    _writeCallback = nullptr;
    {
        Unlocker unlocked(*this);
        if (callback)
            InvokeCallback("writeFun", [&] { callback(this, exception, written); });
        // It may hold the last reference to an owner that closes this stream.
        callback = nullptr;
    }
    // The exception object belongs to this call or its caller, so the pointer must not outlive the
    // callback.
    _writeRecord.error = nullptr;
}

// Follows the same order as CompleteWrite, but a timed-out read reports 0 bytes even if some
// arrived. This also differs from the synchronous Read, which returns what it got.
void GenericStream::CompleteRead(int32_t bytes, Exception* exception) {
    std::shared_ptr<Exception> substitute;
    if (_readRecord.state.load() == OperationRecord::TimedOut) {
        substitute = TimedOut(_readRecord);
        exception = substitute.get();
        bytes = 0;
    }
    _readRecord.result = bytes;
    _readRecord.error = exception;
    _readRecord.state.store(OperationRecord::Completed);
    _readRecord.remainingTicks.store(static_cast<int32_t>(_readRecord.ticks));
    ReadCallback callback = std::move(_readCallback);
    _readCallback = nullptr;
    {
        Unlocker unlocked(*this);
        if (callback)
            InvokeCallback("readFun", [&] { callback(this, exception, bytes); });
        callback = nullptr;  // as for writes
    }
    _readRecord.error = nullptr;
}

void GenericStream::CloseLocked() {
    Ref<StreamIoObject> io = GetIoObject();
    QUILLET_LOG(GetIoLogger(), Verbose, "Close; %1", io);
    // The closed io object stays in place, so ToString and log lines can still describe it, and
    // BeginOperation refuses new operations because it is no longer open.
    if (io && io->IsOpen()) io->Close();
}

void GenericStream::Close() {
    Locker guard(*this);
    CloseLocked();
}

bool GenericStream::QueryBindingInfo(const std::type_info& wanted,
                                     Ref<BindingInfo>& local, Ref<BindingInfo>& peer) {
    // Cleared up front so that the caller does not keep stale results when there is no io object
    // to ask.
    local = nullptr;
    peer = nullptr;
    Ref<StreamIoObject> io = GetIoObject();
    return io && io->QueryBindingInfo(wanted, local, peer);
}

}  // namespace Quillet::System
