#include "tools/lumdsim/MemoryConnection.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "kvx/common/KvxScheduler.h"
#include "quillet/http/HttpModule.h"
#include "quillet/system/Clock.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/ThreadPool.h"

namespace Lumdsim {

using Quillet::Ref;
using Quillet::System::Stream;

namespace {

// The HTTP client's hook over the scheduler the listener was given: the
// client's completions, timers and waits go where the connections' do. The
// connections hold it, as they may outlive the listener.
class ListenerScheduler final : public Quillet::Http::ConnectionScheduler,
                                public std::enable_shared_from_this<ListenerScheduler> {
  public:
    // Keeps a reference only, so the scheduler has to outlive every connection and spec that holds
    // this hook.
    explicit ListenerScheduler(KvxScheduler& timers) : _timers(timers) {}

    // The queued item holds the hook through shared_from_this, so the hook lives until the work
    // has run even if its listener and connections are gone. It must therefore be owned by a
    // shared_ptr.
    void Post(std::function<void()> work) override {
        _timers.RunNamedWorkItem("MemoryConnection",
                                 [self = shared_from_this(), work = std::move(work)] {
                                     // What the completion posts to the HTTP
                                     // pool stays here too.
                                     Quillet::Http::ConnectionSchedulerScope scope(self.get());
                                     work();
                                 });
    }
    // The callback is given the item it captured rather than out, so it does not depend on out
    // having been assigned by the time the timer fires.
    void ScheduleTimer(std::function<void(Quillet::System::ScheduledItem*)> work,
                       int64_t delayUs, Ref<Quillet::System::ScheduledItem>& out) override {
        Ref<TimerItem> item(new TimerItem());
        item->timer = _timers.ScheduleTimer(
            [self = shared_from_this(), item, work = std::move(work)] {
                Quillet::Http::ConnectionSchedulerScope scope(self.get());
                work(item.GetPtr());
            },
            delayUs);
        out = item.GetPtr();
    }
    int64_t NowUs() override { return _timers.NowUs(); }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                 int64_t timeoutUs, const std::function<bool()>& done) override {
        return _timers.WaitFor(lock, condition, timeoutUs, done);
    }

  private:
    struct TimerItem final : public Quillet::System::ScheduledItemMixin,
                             public Quillet::ObjectImpl {
        // Moves the handle out before cancelling, so a second Cancel finds nothing and returns
        // false, and the item no longer refers to the timer.
        bool Cancel() override {
            std::shared_ptr<KvxScheduler::Timer> taken = std::move(timer);
            return taken && taken->Cancel();
        }
        std::shared_ptr<KvxScheduler::Timer> timer;
    };

    KvxScheduler& _timers;
};

}  // namespace

// Without a scheduler the hook stays null, and the links then fall back to the process's monotonic
// clock, the HTTP pool's timers and a plain condition wait.
MemoryListener::MemoryListener(KvxScheduler* completions)
    : _scheduler(completions ? std::make_shared<ListenerScheduler>(*completions) : nullptr) {}

MemoryListener::~MemoryListener() = default;

// A borrowed pointer, null when the listener was made without a scheduler.
Quillet::Http::ConnectionScheduler* MemoryListener::GetScheduler() {
    return _scheduler.get();
}

namespace {

using Quillet::Http::PostOn;

// One side's read time-out and the count of the read it times: from the
// read's start, or from a new setting made while it runs, as a socket
// stream counts. Each count has a number, so that the timer of one that
// ended does nothing.
struct ReadTimeout {
    int64_t timeoutUs = -1;  // negative: none
    int32_t logLevel = 0;
    std::string name;
    // Raised whenever a count starts or ends. A timer made under number 5 finds 6 once its read
    // has been served, and returns without touching the newer read.
    uint64_t count = 0;
    // Used only for the duration in the time-out's text; a restarted count moves it on, so the
    // duration is not always that of the whole read.
    int64_t startUs = 0;
    Ref<Quillet::System::ScheduledItem> timer;
    // Not owned: Read sets and clears it under the link's lock before it returns, so it is valid
    // whenever it is seen non-null there.
    Stream* blocked = nullptr;  // the end whose blocking read waits
    // Set by the timer and taken back by the woken Read, which throws on its own thread.
    bool timedOut = false;      // that read's count ran out
};

// The state both ends of one connection share: what each side has written
// for the other, and each side's one waiting read and its time-out.
struct Link : std::enable_shared_from_this<Link> {
    struct Parked {
        // The caller's memory, filled when the read is served; it has to stay valid until the
        // callback has run.
        char* buffer = nullptr;
        int32_t size = 0;
        // Non-null marks the slot as taken; each side has room for one parked read.
        Stream::ReadCallback callback;
        // Keeps the end alive while its read waits. The link then holds the end and the end holds
        // the link, until bytes, a close or a time-out empties the slot.
        Ref<Stream> reader;
    };
    // Each side's completions run on its own scheduler: the client's may
    // end (its process gone) while the server's runs on.
    Link(std::shared_ptr<Quillet::Http::ConnectionScheduler> client,
         std::shared_ptr<Quillet::Http::ConnectionScheduler> server)
        : completions{std::move(client), std::move(server)} {}
    const std::shared_ptr<Quillet::Http::ConnectionScheduler> completions[2];
    // Guards all the members below it; completions is const and is read without it.
    std::mutex lock;
    // Shared by the blocking readers of both sides, so it is signalled with notify_all: waking a
    // single waiter could pick the side that has nothing to read.
    std::condition_variable changed;
    // Indexed by the reading side: what side 0 writes goes to toSide[1]. There is no size limit,
    // which is why a write never waits.
    std::string toSide[2];  // the bytes waiting for side 0 and side 1
    Parked parked[2];
    ReadTimeout timeouts[2];
    // True once either side has closed; closedBy tells a side's own close, which fails its reads,
    // from the peer's, which it reads as the end of the stream.
    bool closed = false;
    bool closedBy[2] = {false, false};

    // The clock and the timers of side's completions' scheduler, else the
    // process's and the HTTP pool's.
    int64_t NowUs(int side) {
        return completions[side] ? completions[side]->NowUs()
                                 : Quillet::System::GetMonotonicTimeUs();
    }
    // Returns null when no HTTP pool exists, so callers have to accept a count without a timer.
    Ref<Quillet::System::ScheduledItem> Schedule(int side, std::function<void()> work,
                                                 int64_t delayUs) {
        Ref<Quillet::System::ScheduledItem> item;
        auto fire = [work = std::move(work)](Quillet::System::ScheduledItem*) { work(); };
        if (completions[side]) {
            completions[side]->ScheduleTimer(std::move(fire), delayUs, item);
            return item;
        }
        try {
            Quillet::Http::GetHttpThreadPool()->ScheduleTimer(std::move(fire), delayUs,
                                                              item);
        } catch (const Quillet::NotInitializedException&) {
            // Without a pool nothing can time the read: it waits as one
            // without a time-out.
        }
        return item;
    }
};

// One end of a connection. It holds no state but its side number; everything else is in the Link.
// The static helpers ending in Locked expect the link's lock to be held and hand back completions
// for the caller to post after releasing it, so that a callback may call into the stream again.
class MemoryEnd final : public Stream, public Quillet::ObjectImpl {
  public:
    MemoryEnd(std::shared_ptr<Link> link, int side) : _link(std::move(link)), _side(side) {}
    // Dropping the last reference ends the stream for the peer. No asynchronous read of this end
    // can be parked by then, as the slot would still hold a reference.
    ~MemoryEnd() override { Close(); }

    void Write(const char* data, int32_t length) override {
        std::function<void()> served;
        {
            std::lock_guard<std::mutex> hold(_link->lock);
            // Tested before closed, which is true in both cases: a side that closed gets its own
            // message, and only the other one sees a reset.
            if (_link->closedBy[_side]) throw Quillet::IOException("Connection closed");
            if (_link->closed) throw Quillet::IOException("Connection reset by peer");
            _link->toSide[1 - _side].append(data, static_cast<size_t>(std::max(0, length)));
            // A parked read of the peer takes the new bytes at once; a blocking one is woken by
            // the notification below instead.
            served = ServeLocked(*_link, 1 - _side);
        }
        _link->changed.notify_all();
        if (served) PostOn(_link->completions[1 - _side].get(), std::move(served));
    }
    // Joins the buffers into one write, so that another writer on this side cannot put its bytes
    // between them.
    void WriteV(const Quillet::System::ConstBuffer* buffers, uint64_t count) override {
        std::string joined;
        for (uint64_t i = 0; i < count; ++i)
            joined.append(static_cast<const char*>(buffers[i].data()), buffers[i].size());
        Write(joined.data(), static_cast<int32_t>(joined.size()));
    }
    // The bytes are copied before this returns, so data need not outlive the call; only the
    // outcome is posted. A closed connection is reported through the callback, not thrown.
    void AsyncWrite(const char* data, int32_t length, WriteCallback callback) override {
        std::string failure;
        try {
            Write(data, length);
        } catch (const Quillet::Exception& e) {
            // Only the text is kept, and the callback gets it in a new IOException. An empty text
            // stands for success, which works because both of Write's messages have text.
            failure = e.what();
        }
        // Holds the end until the callback has run; otherwise a caller dropping its reference now
        // would close the connection first.
        Ref<MemoryEnd> self(this);
        PostOn(_link->completions[_side].get(), [self, callback = std::move(callback), failure] {
            if (!callback) return;
            if (failure.empty()) return callback(self.GetPtr(), nullptr);
            Quillet::IOException error(failure);
            callback(self.GetPtr(), &error);
        });
    }
    void AsyncWriteV(const std::vector<Quillet::System::ConstBuffer>& buffers,
                     WriteCallback callback) override {
        std::string joined;
        for (const auto& buffer : buffers)
            joined.append(static_cast<const char*>(buffer.data()), buffer.size());
        AsyncWrite(joined.data(), static_cast<int32_t>(joined.size()), std::move(callback));
    }

    // Blocks until there are bytes, a close or a time-out. Bytes written before the peer closed
    // are still delivered: with 10 waiting and a size of 4, successive calls return 4, 4 and 2,
    // then 0 for the end of the stream.
    int32_t Read(char* buffer, int32_t size) override {
        std::unique_lock<std::mutex> hold(_link->lock);
        ReadTimeout& timeout = _link->timeouts[_side];
        auto readable = [&] {
            return !_link->toSide[_side].empty() || _link->closed || timeout.timedOut;
        };
        // Decided once, before waiting: a read that can be answered right away starts no count and
        // makes no timer.
        const bool waits = !readable();
        if (waits) {
            // Set before the count starts, as StartCountLocked makes no timer for a side that has
            // no running read.
            timeout.blocked = this;
            StartCountLocked(*_link, _side);
        }
        // On a scheduler the writer may be work that this thread runs.
        if (_link->completions[_side])
            _link->completions[_side]->WaitFor(hold, _link->changed,
                                        Quillet::Http::ConnectionScheduler::kNoTimeoutUs,
                                        readable);
        else
            _link->changed.wait(hold, readable);
        if (waits) {
            timeout.blocked = nullptr;
            EndCountLocked(timeout);
        }
        // Tested before closedBy, because the time-out closes this side too and would otherwise
        // show up as an ordinary closed connection. The exchange resets the flag, so a later read
        // reports the close.
        if (std::exchange(timeout.timedOut, false))
            throw Quillet::TimeoutException(TimedOutText(timeout));
        if (_link->closedBy[_side]) throw Quillet::IOException("Connection closed");
        return TakeLocked(buffer, size);
    }
    void AsyncRead(char* buffer, int32_t size, ReadCallback callback) override {
        std::function<void()> served;
        {
            std::lock_guard<std::mutex> hold(_link->lock);
            Link::Parked& parked = _link->parked[_side];
            // A second read fails by itself and leaves the parked one and its time-out untouched.
            if (parked.callback) {
                served = Failure(Ref<Stream>(this), std::move(callback),
                                 Quillet::IOException("A read is already pending"));
            } else {
                // Parks first and then tries to serve, so that bytes or a close already there take
                // the same path as ones that come later. Only a read that stays parked is timed.
                parked = {buffer, size, std::move(callback), Ref<Stream>(this)};
                served = ServeLocked(*_link, _side);
                if (!served) StartCountLocked(*_link, _side);
            }
        }
        if (served) PostOn(_link->completions[_side].get(), std::move(served));
    }

    // A write never waits here: its time-out has nothing to time.
    void SetWriteTimeout(int64_t, int32_t, const char*) override {}
    // As on a socket: the read that runs past it fails with the time-out,
    // and the connection closes.
    void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) override {
        std::lock_guard<std::mutex> hold(_link->lock);
        ReadTimeout& timeout = _link->timeouts[_side];
        timeout.timeoutUs = timeoutUs;
        timeout.logLevel = logLevel;
        timeout.name = name ? name : "";
        // A running read gets the whole new time from now: 20 s into a 30 s time-out, a setting of
        // 60 s lets it run to 80 s. A negative value just ends the count.
        StartCountLocked(*_link, _side);
    }

    void Close() override {
        std::function<void()> served[2];
        {
            std::lock_guard<std::mutex> hold(_link->lock);
            // A second close by the same side changes nothing. The first close by the other side
            // still goes on, and makes that side's later calls fail as closed.
            if (!CloseLocked(*_link, _side)) return;
            // This side's parked read fails with "Connection closed", while the peer's completes
            // with 0 bytes, the end of the stream.
            served[0] = ServeLocked(*_link, 0);
            served[1] = ServeLocked(*_link, 1);
        }
        _link->changed.notify_all();
        for (int side = 0; side < 2; ++side)
            if (served[side]) PostOn(_link->completions[side].get(), std::move(served[side]));
    }
    // True when either side has closed; Connect uses it to drop finished connections.
    bool IsClosed() {
        std::lock_guard<std::mutex> hold(_link->lock);
        return _link->closed;
    }

    bool QueryBindingInfo(const std::type_info&, Ref<Quillet::System::BindingInfo>&,
                          Ref<Quillet::System::BindingInfo>&) override {
        return false;
    }

  private:
    // Clones the error, since the one passed in is usually a temporary and the returned work runs
    // later. A shared_ptr holds the copy because a std::function must be copyable.
    static std::function<void()> Failure(Ref<Stream> reader, ReadCallback callback,
                                         const Quillet::Exception& error) {
        std::shared_ptr<Quillet::Exception> copy(error.Clone());
        return [reader, callback = std::move(callback), copy] {
            callback(reader.GetPtr(), copy.get(), 0);
        };
    }

    // False when side had closed already.
    static bool CloseLocked(Link& link, int side) {
        if (link.closedBy[side]) return false;
        link.closedBy[side] = true;
        link.closed = true;
        EndCountLocked(link.timeouts[side]);
        return true;
    }

    static void EndCountLocked(ReadTimeout& timeout) {
        // Raised even when no timer is set: a timer that has already fired and waits for the lock
        // cannot be relied on to be cancelled, but it will find its number out of date.
        ++timeout.count;
        if (Ref<Quillet::System::ScheduledItem> timer = std::move(timeout.timer))
            timer->Cancel();
        timeout.timer = nullptr;
    }

    // Counts side's running read's time-out afresh; none runs: ends the count.
    static void StartCountLocked(Link& link, int side) {
        ReadTimeout& timeout = link.timeouts[side];
        EndCountLocked(timeout);
        const bool reading = link.parked[side].callback || timeout.blocked;
        if (timeout.timeoutUs < 0 || !reading || link.closed) return;
        timeout.startUs = link.NowUs(side);
        // Weak, so that a pending time-out does not keep a connection alive whose ends are both
        // gone.
        std::weak_ptr<Link> weak = link.shared_from_this();
        // Captures the number after EndCountLocked has raised it, which makes it the current one
        // until the next start or end.
        timeout.timer = link.Schedule(
            side, [weak, side, count = timeout.count] {
                if (std::shared_ptr<Link> held = weak.lock()) TimeOut(*held, side, count);
            },
            timeout.timeoutUs);
    }

    std::string TimedOutText(const ReadTimeout& timeout) const {
        return TimedOutText(timeout, ToString(), _link->NowUs(_side));
    }
    // Static because the timer has only the link; it passes in the stream's text and the time.
    static std::string TimedOutText(const ReadTimeout& timeout, const std::string& stream,
                                    int64_t nowUs) {
        return Quillet::FormatString(
            "Operation timed out: Stream: %1, duration: %2 (hh:mm:ss.us)", stream,
            Quillet::System::FormatDuration(nowUs - timeout.startUs));
    }

    // The count numbered count of side's read ran out: unless the read
    // ended meanwhile, or its bytes or the end of the stream are there
    // already, it fails with the time-out and side closes, so the peer
    // reads the end of the stream.
    static void TimeOut(Link& link, int side, uint64_t count) {
        std::function<void()> served[2];
        std::string line;
        int32_t level = 0;
        {
            std::lock_guard<std::mutex> hold(link.lock);
            ReadTimeout& timeout = link.timeouts[side];
            // Bytes can be waiting here for a blocking read that was notified but has not run yet;
            // it returns them rather than timing out. A parked read would have been served by the
            // write itself, which changes the number.
            if (timeout.count != count || link.closed || !link.toSide[side].empty())
                return;
            Link::Parked& parked = link.parked[side];
            Stream* reader = parked.callback ? parked.reader.GetPtr() : timeout.blocked;
            if (!reader) return;
            // Taken while the reader is still in place, since the parked slot is emptied below and
            // the text is needed again for the log.
            const std::string stream = reader->ToString();
            if (parked.callback) {
                Link::Parked taken = std::move(parked);
                parked = Link::Parked();
                served[side] = Failure(taken.reader, std::move(taken.callback),
                                       Quillet::TimeoutException(
                                           TimedOutText(timeout, stream, link.NowUs(side))));
            } else {
                // A blocking read has no callback to fail, so it is flagged here and throws when
                // the notification below wakes it.
                timeout.timedOut = true;
            }
            level = timeout.logLevel;
            // With the name "peer" and 1500000 microseconds the line starts "peer : Read timeout
            // after approximately 1500ms."; without a name it starts at "Read". The division drops
            // fractions of a millisecond.
            line = Quillet::FormatString(
                "%1%2Read timeout after approximately %3ms. Closing stream %4",
                timeout.name, timeout.name.empty() ? "" : " : ", timeout.timeoutUs / 1000,
                stream);
            // The timed-out side counts as the one that closed, so its later reads and writes
            // throw "Connection closed" and only the peer's parked read is left to serve.
            CloseLocked(link, side);
            served[1 - side] = ServeLocked(link, 1 - side);
        }
        // Logs after the lock is released, so that a slow log does not hold up the connection.
        Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
        if (root->IsEnabled(level)) Quillet::Service::Log(root, level, "%1", line);
        link.changed.notify_all();
        for (int one = 0; one < 2; ++one)
            if (served[one]) PostOn(link.completions[one].get(), std::move(served[one]));
    }

    // The bytes for this side, up to size; 0 once the link is closed.
    int32_t TakeLocked(char* buffer, int32_t size) {
        std::string& bytes = _link->toSide[_side];
        // A negative size counts as 0 and takes nothing; bytes beyond size stay for the next read.
        const size_t n = std::min(bytes.size(), static_cast<size_t>(std::max(0, size)));
        std::memcpy(buffer, bytes.data(), n);
        bytes.erase(0, n);
        return static_cast<int32_t>(n);
    }

    // Completes side's waiting read when it can: with bytes, with the end
    // of the stream, or with a failure for the side that closed.
    static std::function<void()> ServeLocked(Link& link, int side) {
        Link::Parked& parked = link.parked[side];
        std::string& bytes = link.toSide[side];
        if (!parked.callback || (bytes.empty() && !link.closed)) return nullptr;
        // Empties the slot before the callback is posted, so that the callback can start the next
        // read without being refused as a second one.
        Link::Parked taken = std::move(parked);
        parked = Link::Parked();
        EndCountLocked(link.timeouts[side]);
        // Tested before the bytes: a side that closed gets the failure even when data for it is
        // left.
        if (link.closedBy[side])
            return Failure(taken.reader, std::move(taken.callback),
                           Quillet::IOException("Connection closed"));
        const size_t n = std::min(bytes.size(), static_cast<size_t>(std::max(0, taken.size)));
        // Copies under the lock, so the byte count is settled here and the posted work only
        // reports it. Of 10 waiting bytes a read of 4 takes 4, and 6 stay for the next one.
        std::memcpy(taken.buffer, bytes.data(), n);
        bytes.erase(0, n);
        return [taken = std::move(taken), n] {
            taken.callback(taken.reader.GetPtr(), nullptr, static_cast<int32_t>(n));
        };
    }

    const std::shared_ptr<Link> _link;
    const int _side;
};

// Lets the HTTP client open its connections on a MemoryListener. It holds a reference to the
// listener, which therefore lives as long as the spec.
class MemorySpec final : public Quillet::Http::CustomConnectionSpec,
                         public Quillet::Http::ConnectionSpecImpl {
  public:
    MemorySpec(Ref<MemoryListener> listener, std::string host,
               std::shared_ptr<Quillet::Http::ConnectionScheduler> client)
        : ConnectionSpecImpl(false),
          _listener(std::move(listener)),
          _host(std::move(host)),
          _client(std::move(client)) {}

    std::string GetHost() override { return _host; }
    std::string GetHostHeader() override { return _host; }
    std::string GetHostPort() override { return _host + ":0"; }
    // Null when neither the client nor the listener has a scheduler.
    Quillet::Http::ConnectionScheduler* GetScheduler() override {
        return _client ? _client.get() : _listener->GetScheduler();
    }
    std::string ToString() const override { return FormatSpec("MEMORY", _host); }

    // Connects at once but reports through a posted callback, a refusal included. Nothing is ever
    // pending, so out is cleared and there is no request to cancel.
    void StartConnection(Quillet::Http::ConnectCallback callback,
                         Ref<Quillet::Http::PendingRequestItem>& out) override {
        out = nullptr;
        Ref<Stream> stream;
        std::string failure;
        try {
            stream = _listener->Connect(_client);
        } catch (const Quillet::Exception& e) {
            failure = e.what();
        }
        PostOn(GetScheduler(), [callback = std::move(callback), stream, failure] {
            if (stream) return callback(stream.GetPtr(), nullptr);
            Quillet::IOException error(failure);
            callback(nullptr, &error);
        });
    }

  private:
    const Ref<MemoryListener> _listener;
    const std::string _host;
    const std::shared_ptr<Quillet::Http::ConnectionScheduler> _client;  // null: the listener's
};

}  // namespace

Ref<Stream> MemoryListener::Connect(
    const std::shared_ptr<Quillet::Http::ConnectionScheduler>& clientCompletions) {
    // The server's side uses the listener's scheduler in either case; the client's falls back to
    // it when it brought none.
    auto link = std::make_shared<Link>(clientCompletions ? clientCompletions : _scheduler,
                                       _scheduler);
    Ref<Stream> client(new MemoryEnd(link, 0));
    Ref<Stream> server(new MemoryEnd(link, 1));
    {
        std::lock_guard<std::mutex> hold(_lock);
        if (_closed) throw Quillet::IOException("Connection refused");
        // Drops the connections closed since the last call, so the list does not grow with
        // finished ones. IsClosed takes the link's lock while _lock is held; code holding a link's
        // lock must therefore not take _lock.
        _open.erase(std::remove_if(_open.begin(), _open.end(),
                                   [](const Ref<Stream>& end) {
                                       return static_cast<MemoryEnd*>(end.GetPtr())->IsClosed();
                                   }),
                    _open.end());
        // This reference keeps the server's end from being destroyed when the server lets go of
        // it, so the server has to call Close for the client to see the end of the stream.
        _open.push_back(server);
        _pending.push_back(server);
    }
    // Called after _lock is released, since it takes the lock itself. The client may write before
    // any accept; its bytes wait in the link.
    Hand();
    return client;
}

// Closes the server's ends, so that clients read the end of the stream and their writes fail as
// reset. The listener stays open for new connections.
void MemoryListener::ResetConnections() {
    std::vector<Ref<Stream>> open;
    {
        std::lock_guard<std::mutex> hold(_lock);
        // Swapped out so that the closing below, which wakes readers and posts completions, runs
        // without _lock.
        open.swap(_open);
    }
    for (auto& end : open) end->Close();
}

// Accepting is asynchronous only.
void MemoryListener::Accept(Ref<Stream>&) {
    throw Quillet::NotSupportedException();
}

// Adapts to AsyncAcceptEx with an empty accept callback, and swaps the stream and error for the
// other callback's order. The queued callback holds the listener until a connection or Close takes
// it from the queue.
void MemoryListener::AsyncAccept(AcceptCallback callback) {
    Ref<MemoryListener> self(this);
    AsyncAcceptEx([](ServerSocket*, Quillet::Exception*) {},
                  [self, callback = std::move(callback)](Stream* stream,
                                                         Quillet::Exception* error) {
                      callback(self.GetPtr(), error, stream);
                  });
}

void MemoryListener::AsyncAcceptEx(AcceptExCallback acceptCallback,
                                   StreamCallback streamCallback) {
    bool closed;
    {
        std::lock_guard<std::mutex> hold(_lock);
        // Read and queued under one lock, so an accept is either in the queue when Close empties
        // it or sees the listener closed; it cannot be left waiting.
        closed = _closed;
        if (!closed) _accepts.emplace_back(std::move(acceptCallback), std::move(streamCallback));
    }
    if (!closed) return Hand();
    // A closed listener ends the accept loop: no further accept is issued.
    Post([streamCallback = std::move(streamCallback)] {
        Quillet::IOException error("Listener closed");
        streamCallback(nullptr, &error);
    });
}

// Pairs the oldest accept with the oldest waiting connection until either queue is empty: with
// three connections and one accept, one pair is posted and two connections stay. Connect and
// AsyncAcceptEx both call it, as either may bring the missing half.
void MemoryListener::Hand() {
    for (;;) {
        std::pair<AcceptExCallback, StreamCallback> accept;
        Ref<Stream> stream;
        {
            std::lock_guard<std::mutex> hold(_lock);
            if (_accepts.empty() || _pending.empty()) return;
            accept = std::move(_accepts.front());
            _accepts.pop_front();
            stream = std::move(_pending.front());
            _pending.pop_front();
        }
        Ref<MemoryListener> self(this);
        // Both callbacks run in one posted item, so the accept is always reported before its
        // stream.
        Post([self, accept = std::move(accept), stream] {
            accept.first(self.GetPtr(), nullptr);
            accept.second(stream.GetPtr(), nullptr);
        });
    }
}

void MemoryListener::Close() {
    std::vector<Ref<Stream>> open;
    std::deque<std::pair<AcceptExCallback, StreamCallback>> accepts;
    {
        std::lock_guard<std::mutex> hold(_lock);
        _closed = true;
        open.swap(_open);
        accepts.swap(_accepts);
        // Waiting connections need no close of their own here: Connect lists each in _open as
        // well, and one no longer listed there has been closed already.
        _pending.clear();
    }
    for (auto& end : open) end->Close();
    for (auto& accept : accepts) {
        // Only the stream callback hears of the close; the accept callback is dropped without a
        // call.
        Post([streamCallback = std::move(accept.second)] {
            Quillet::IOException error("Listener closed");
            streamCallback(nullptr, &error);
        });
    }
}

void MemoryListener::Post(std::function<void()> completion) {
    PostOn(_scheduler.get(), std::move(completion));
}

// With a client scheduler the client's side completes on it and the server's stays on the
// listener's; null puts both on the listener's.
Ref<Quillet::Http::ConnectionSpec> MakeMemoryConnectionSpec(Ref<MemoryListener> listener,
                                                            const std::string& host,
                                                            KvxScheduler* client) {
    return Ref<Quillet::Http::ConnectionSpec>(new MemorySpec(
        std::move(listener), host, client ? std::make_shared<ListenerScheduler>(*client) : nullptr));
}

}  // namespace Lumdsim
