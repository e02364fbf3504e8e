#pragma once
// What an agent's modules take from their surroundings, in one object per
// agent: the monotonic and UTC clocks, the timers, the file system of the
// datastores and the agent's own files, and the notification bus. The
// module table makes one and hands it to each module's constructor; a
// module reads time and files and adds its listeners and publishes through
// it, never through a clock, file or process-wide listener call of its own,
// so several agents run in one process (tests) on one steppable clock and
// one in-memory file system, each with its own bus. The agent's modules
// find each other through its peers (AgentPeers.h), and register the
// listeners of the agent messages its connections receive in its listener
// table (MsgLib::ListenerTable, transport/MsgLib.h).
// The agent's settings (AgentSettings.h) and its pings (AgentPings.h) come
// from the context too, and so does the cluster network of an agent that
// has one of its own (cluster/ClusterNetwork.h), and its random bits: the
// system's entropy, or a simulation's, drawn from its seed.
//
// The monotonic clock is the timers' clock: a timer of delay d fires once
// MonotonicUs() has moved on by d.
//
// Threads: any. The context itself is immutable after construction; what
// it hands out states its own threading.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/common/AgentPings.h"
#include "brix/qel/common/AgentSettings.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace MsgLib {
class ListenerTable;  // transport/MsgLib.h
}

namespace Brix::Cluster {
class ClusterNetwork;  // cluster/ClusterNetwork.h
}

namespace Brix {

namespace Notifications {
class Bus;  // Notifications.h
}

// File I/O on shared datastores and on the agent's own files. Every call
// answers 0 or the errno of the failed operation and never throws.
// kLockFlag on an open locks the file against every other opener (other
// hosts included): a file locked elsewhere answers EBUSY. A path already
// open in the agent answers EBUSY to a second open, unless the open has
// kNoRegistryFlag: then it opens as the system's open would (the agent's
// own data files, which a reader never takes for busy).
class AgentFileSystem : public virtual Quillet::Object {
  public:
    static constexpr int32_t kLockFlag = 0x10000000;
    static constexpr int32_t kNoRegistryFlag = 0x20000000;

    // One open file, used by one thread at a time.
    class File : public virtual Quillet::Object {
      public:
        virtual int32_t Seek(uint32_t offset, int32_t whence) = 0;
        virtual int32_t Sync() = 0;
        virtual int32_t Stat(struct stat& out) = 0;
        // Reads until length bytes or end of file; a short file answers 0
        // with the short count.
        virtual int32_t Read(void* buffer, int32_t length, int32_t& bytesRead) = 0;
        virtual int32_t Write(const void* buffer, int32_t length) = 0;
        // Closed even when close fails; a second call is 0, and waits for a
        // close running on another thread.
        virtual int32_t Close() = 0;
        // The close is due: the caller closes the file later, on a thread of
        // its own, and an OpenFile of the same path that comes first closes
        // it itself. The file is not used otherwise after this.
        virtual void CloseLater() = 0;
        virtual const std::string& Path() const = 0;

      protected:
        ~File() = default;
    };

    virtual int32_t Stat(const std::string& path, struct stat& out) = 0;
    // Of the link itself, not of what it names.
    virtual int32_t Lstat(const std::string& path, struct stat& out) = 0;
    virtual int32_t Mkdir(const std::string& path, uint32_t mode) = 0;
    virtual int32_t Unlink(const std::string& path) = 0;
    virtual int32_t Rename(const std::string& from, const std::string& to) = 0;
    // out is replaced only on success.
    virtual int32_t OpenFile(const std::string& path, int32_t flags, uint32_t mode,
                             Quillet::Ref<File>& out) = 0;
    // The names in a directory, sorted, without "." and ".."; names is
    // replaced only on success.
    virtual int32_t ReadDirectory(const std::string& path, std::vector<std::string>& names) = 0;

  protected:
    ~AgentFileSystem() = default;
};

class AgentContext : public Quillet::ObjectImpl {
  public:
    using UtcClock = std::function<int64_t()>;
    // 64 random bits at each call, from any thread.
    using RandomSource = std::function<uint64_t()>;

    // timers outlives the context; utcUs answers microseconds since the
    // epoch. Without a bus the context uses the process bus
    // (Notifications::ProcessBus()), which code without a context shares.
    // Without a file system the context keeps the process's as it is then
    // (ProcessFileSystem()). Without peers the context is an agent of its
    // own, with new peers.
    // Without a listener table the context uses the process's
    // (MsgLib::ProcessListeners()), as code without a context does; without
    // settings, the process's (ProcessSettings()). Without pings the agent
    // pings with the process's ICMP engine, which the cluster manager makes.
    // Without a cluster network the agent's cluster manager makes the
    // process's (cluster/ProcessNetwork.h: its sockets and transport).
    // Without a random source, the system's entropy (SystemRandom64).
    AgentContext(KvxScheduler& timers, UtcClock utcUs, Quillet::Ref<AgentFileSystem> files);
    AgentContext(KvxScheduler& timers, UtcClock utcUs,
                 Quillet::Ref<AgentFileSystem> files,
                 Quillet::Ref<Notifications::Bus> bus,
                 Quillet::Ref<AgentPeers> peers = nullptr);
    AgentContext(KvxScheduler& timers, UtcClock utcUs,
                 Quillet::Ref<AgentFileSystem> files,
                 Quillet::Ref<Notifications::Bus> bus,
                 Quillet::Ref<AgentPeers> peers,
                 Quillet::Ref<MsgLib::ListenerTable> listeners,
                 Quillet::Ref<AgentSettings> settings = nullptr,
                 std::shared_ptr<AgentPings> pings = nullptr,
                 std::shared_ptr<Cluster::ClusterNetwork> network = nullptr,
                 RandomSource random = nullptr);

    // Monotonic microseconds, the timers' clock.
    int64_t MonotonicUs() { return _timers.NowUs(); }
    // Microseconds since the epoch (hosts' clocks disagree: use it for
    // nothing that times an operation).
    int64_t UtcUs() { return _utcUs(); }
    KvxScheduler& Timers() { return _timers; }
    AgentFileSystem& Files() { return *_files; }
    Notifications::Bus& Notifications() { return *_bus; }
    AgentPeers& Peers() { return *_peers; }
    // What the agent's acceptor and connects hand to the transport.
    MsgLib::ListenerTable& Listeners() { return *_listeners; }
    AgentSettings& Settings() { return *_settings; }
    // Null: the process's ICMP engine.
    const std::shared_ptr<AgentPings>& Pings() const { return _pings; }
    // Null: the cluster manager makes the process's.
    Cluster::ClusterNetwork* Network() const { return _network.get(); }
    uint64_t Random64() { return _random(); }

  private:
    ~AgentContext() override;

    KvxScheduler& _timers;
    const UtcClock _utcUs;
    const Quillet::Ref<AgentFileSystem> _files;
    const Quillet::Ref<Notifications::Bus> _bus;
    const Quillet::Ref<AgentPeers> _peers;
    const Quillet::Ref<MsgLib::ListenerTable> _listeners;
    const Quillet::Ref<AgentSettings> _settings;
    const std::shared_ptr<AgentPings> _pings;
    const std::shared_ptr<Cluster::ClusterNetwork> _network;
    const RandomSource _random;
};

// Hands everything to the process-wide scheduler as installed at each call
// (KvxScheduler_Set); a test overrides NowUs to read a clock of its own.
class ForwardingScheduler : public KvxScheduler {
  public:
    void RunOnThread(Function function) override;
    void RunWorkItem(const std::string& opId, Function function) override;
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override;
    int64_t NowUs() override;
    void RunNamedWorkItem(const char* name, Function function) override;
    std::shared_ptr<Timer> ScheduleGuardedTimer(Function function,
                                                int64_t delayUs) override;
    bool WaitFor(KvxMutex& lock, int64_t timeoutUs,
                 const std::function<bool()>& done) override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                 int64_t timeoutUs, const std::function<bool()>& done) override;
    void Sleep(int64_t us) override;
};

// The process-wide scheduler as installed at each call (KvxScheduler_Set).
KvxScheduler& ProcessTimers();

// The process's file system: the one registered last. The agent registers
// its real one first thing in start-up, before it makes its context; while
// none is (a process without the agent's file I/O) the answer is one that
// answers ENOENT to every call. Registering null drops it. Any thread; the
// answer is counted, so a later registration never pulls it away from its
// holder.
Quillet::Ref<AgentFileSystem> ProcessFileSystem();
void RegisterProcessFileSystem(Quillet::Ref<AgentFileSystem> files);

// The process's context: ProcessTimers, SystemUtcUs, the file system
// registered when it is made (ProcessFileSystem), which it keeps,
// ProcessAgentPeers, the process's listener table and its settings.
Quillet::Ref<AgentContext> MakeProcessAgentContext();

// The system's real-time clock, in microseconds since the epoch.
int64_t SystemUtcUs();

// 64 bits from the kernel's random source; 0 where it cannot be read (the
// reason logged).
uint64_t SystemRandom64();

// A clock and timers that move only when stepped, for several agents in one
// thread: timers fire, and work handed to RunOnThread or RunWorkItem runs,
// inside Step on the stepping thread, in time order (then in the order they
// were scheduled). The UTC clock is the monotonic one plus a fixed offset.
class SteppableScheduler : public KvxScheduler {
  public:
    explicit SteppableScheduler(int64_t startUs = 0, int64_t utcOffsetUs = 1'700'000'000'000'000)
        : _now(startUs), _utcOffsetUs(utcOffsetUs) {}
    ~SteppableScheduler() override;

    void RunOnThread(Function function) override;
    void RunWorkItem(const std::string& opId, Function function) override;
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override;
    int64_t NowUs() override;
    int64_t UtcUs() { return NowUs() + _utcOffsetUs; }

    // Moves the clock on by deltaUs, running everything that falls due on
    // the way at its own time.
    void Step(int64_t deltaUs);
    // Runs what is due now (work handed over since the last step).
    void RunDue() { Step(0); }

  private:
    struct Entry;
    class SteppedTimer;
    // Takes the earliest entry due by untilUs, if any.
    std::shared_ptr<Entry> TakeDue(int64_t untilUs);

    int64_t _now;
    const int64_t _utcOffsetUs;
    uint64_t _sequence = 0;
    std::vector<std::shared_ptr<Entry>> _entries;
    std::mutex _lock;
};

}  // namespace Brix
