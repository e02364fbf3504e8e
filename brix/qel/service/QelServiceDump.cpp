// The service object's state dumps: the frame, the file or dump log they go
// to, the throttled automatic dumps and the service object's own section.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "brix/qel/events/EventManager.h"
#include "brix/qel/service/QelDump.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/RWLock.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/SyslogWriter.h"
#include "quillet/system/SystemFactory.h"

namespace Level = Quillet::Service::Level;
using Brix::Service::DumpQelState::ReasonName;
using Quillet::Ref;

namespace {

// A dump file: written through its descriptor, closed with the writer.
class DumpFileWriter final : public Quillet::Writer, public Quillet::ObjectImpl {
  public:
    // The writer takes over fd: from here on nobody else may close it. The path is kept for the
    // error message of a failed write.
    DumpFileWriter(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}
    ~DumpFileWriter() override { Close(); }
    // Loops because one write may take fewer bytes than asked. For 100 bytes of which the first
    // call takes 60, data moves on by 60 and the next call is for 40. An interrupted call is
    // repeated with nothing counted; a result of zero counts as a failure, so that a descriptor
    // that takes nothing cannot keep the loop going.
    void Write(const char* data, int32_t length) override {
        while (length > 0) {
            const ssize_t n = ::write(_fd, data, static_cast<size_t>(length));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Quillet::SystemException(errno, "Cannot write dump file " + _path);
            data += n;
            length -= static_cast<int32_t>(n);
        }
    }
    // May be called twice: the -1 makes the destructor's call after an explicit one do nothing,
    // instead of closing a number that may by then belong to another file.
    void Close() override {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd;
    std::string _path;
};

// Writes the text as it stands. The template below formats first and ends here, so a finished
// string is not read as a format a second time.
void Print(Quillet::Writer& writer, const std::string& text) {
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

template <class... Args>
void Print(Quillet::Writer& writer, const char* format, const Args&... args) {
    Print(writer, Quillet::FormatString(format, args...));
}

// A dump file name from the management server: a plain name, so that the
// file stays inside the log directory.
bool IsPlainFileName(const std::string& name) {
    // A zero byte is refused because c_str() would end the path there, and the file opened would
    // not be the one named. "dump.txt" passes, "../dump.txt" fails on its slash.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

Ref<Quillet::Writer> OpenDumpFile(const std::string& name) {
    if (!IsPlainFileName(name))
        throw Ostik::Fault::InvalidArgument::Exception(Quillet::Optional<std::string>("filename"));
    std::string directory = QelPaths::GetLogDirectory();
    if (!directory.empty() && directory.back() != '/') directory += '/';
    const std::string path = directory + name;
    // O_TRUNC lets a new dump replace an older one of the same name, O_NOFOLLOW makes the open
    // fail when the name is a symbolic link, and O_CLOEXEC closes the descriptor in programs the
    // agent executes.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Built first, since the logging below may change errno.
        const Quillet::SystemException error(errno, "Cannot open dump file " + path);
        QUILLET_LOG(QelServiceLogger(), Level::Error, "Failed to create dump file %1: %2", path,
                    error);
        throw Ostik::Fault::SystemError::Exception(new Ostik::Fault::SystemError(error.what()));
    }
    ::fchmod(fd, 0600);  // an existing file keeps no wider mode
    return Ref<Quillet::Writer>(new DumpFileWriter(fd, path));
}

}  // namespace

namespace {
// Atomic because the getter reads it without a lock.
std::atomic<uint32_t> g_dumpPollInterval{10};
}  // namespace

void QelServiceImpl::ReadDumpPollInterval() {
    const auto interval =
        static_cast<uint32_t>(KvxConfig::GetLong(10, "qel.dumpRequestPollInterval"));
    // A configured 0 falls back to 10, so the interval handed out is not zero.
    g_dumpPollInterval = interval == 0 ? 10 : interval;
}

uint32_t QelServiceImpl::GetDumpPollInterval() { return g_dumpPollInterval.load(); }

// Runs the dump on the caller's thread, past the callback and its throttling, so a refused file
// name or a failed open reaches the caller as a fault. Without a file name the dump goes to the
// dump log.
void QelServiceImpl::DumpDebugInfo(const Quillet::Optional<std::string>& filename) {
    DumpToWriter(filename, Brix::Service::DumpQelState::User);
}

void QelServiceImpl::SetupDumpLog() {
    std::string directory, syslogLevel, fileLevel;
    KvxConfig::GetString(directory, QelPaths::GetLogDirectory(), "qel.dumpDirectory");
    const int64_t maxFileSize = KvxConfig::GetLong(1048576, "log.maxFileSize");
    const int64_t maxFileNum = KvxConfig::GetLong(10, "log.maxFileNum");
    KvxConfig::GetString(syslogLevel, "", "log.syslogLevel");
    KvxConfig::GetString(fileLevel, "", "log.level");
    const bool toSyslog = KvxConfig::GetBool(true, "log.outputToSyslog");
    Ref<Quillet::Writer> file;
    try {
        Quillet::System::RolloverLogWriterSpec spec;
        spec.directory = directory;
        spec.name = "qelDump";
        spec.maxFileSize = maxFileSize;
        spec.maxFileNum = static_cast<int32_t>(maxFileNum);
        Quillet::System::GetSystemFactory()->CreateRolloverLogWriter(spec, file);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(QelServiceLogger(), Level::Info, "Failed to create rollover log writer: %1",
                    e);
        // A missing file writer is no reason to fail: the dump log then has the syslog writer
        // alone, or no writer when syslog is switched off.
        file = nullptr;
    }
    std::map<std::string, Ref<Quillet::Service::LogWriter>> writers;
    if (toSyslog) {
        Ref<Quillet::SyslogWriterImpl> syslog(new Quillet::SyslogWriterImpl());
        Ref<Quillet::Service::LogWriter> writer;
        Quillet::Service::CreateSyslogLogWriter(
            writer, syslog.GetPtr(),
            Quillet::Service::ParseLogLevel(syslogLevel, Level::Trivia, "log.syslogLevel"));
        writers["syslog"] = writer;
    }
    if (file) {
        Ref<Quillet::Service::LogWriter> writer;
        Quillet::Service::CreateLogWriter(
            writer, file.GetPtr(),
            Quillet::Service::ParseLogLevel(fileLevel, Level::Trivia, "log.level"));
        writers["file"] = writer;
    }
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateRootLogger(logger, writers, "QelDump");
    logger->SetLevel(Level::Info);
    // Everything is built before the lock is taken. Only the exchange of the two members is under
    // it, so a dump starting meanwhile gets the old writer or the new one whole.
    Quillet::System::WriteLocker lock(*this);
    _dumpLogger = logger;
    _dumpWriter = new QelDumpWriter(logger.GetPtr());
}

void QelServiceImpl::DumpToWriter(const Quillet::Optional<std::string>& filename,
                                  uint32_t reason) {
    Ref<Quillet::Writer> writer;
    const bool toFile = filename.IsSet();
    if (toFile) {
        writer = OpenDumpFile(*filename);
    } else {
        // The copied reference keeps the writer alive should the dump log be set up again. The
        // lock must be gone before the dump is published, because DumpState takes this object's
        // write lock.
        Quillet::System::ReadLocker lock(*this);
        writer = _dumpWriter;
    }
    if (!writer) return;
    {
        // One dump at a time, so that sections of two dumps do not mix. The flag holds the turn
        // and the mutex is free during the writing; the loop tests again because NotifyAll wakes
        // every waiter and one of them takes the turn.
        KvxMutex::Locker hold(_dumpMutex.GetPtr());
        while (_dumpInProgress) _dumpMutex->Wait(0);
        _dumpInProgress = true;
    }
    // Also runs when a write or a module's section throws. Without it the flag would stay set and
    // later dumps would wait for good.
    Quillet::ScopeGuard done([this] {
        KvxMutex::Locker hold(_dumpMutex.GetPtr());
        _dumpInProgress = false;
        _dumpMutex->NotifyAll();
    });
    Print(*writer, "BEGIN DUMP\n");
    Print(*writer, "Time=%1\n", Quillet::System::DateTime(_context->UtcUs(), true));
    Print(*writer, "OpId=%1\n", Quillet::Service::GetThreadLogContext("opID"));
    Print(*writer, "Dump Reason=%1\n", std::string(ReasonName(reason)));
    QelPublishDump(_context->Notifications(), writer.GetPtr(), reason);
    Print(*writer, "END DUMP\n\n\n");
    // A dump file needs no flush, as its writer hands each piece straight to the descriptor.
    if (!toFile) writer->Flush();
}

void Brix::Service::DumpQelState::RequestDump(Brix::AgentPeers& peers, uint32_t reason) {
    if (QelServiceImpl* service = peers.Service()) service->Dump(reason);
}

// Only asks for a run. HandleHostState calls this with the write lock held, which DumpState needs
// too, so the dump must not be made right here.
void QelServiceImpl::Dump(uint32_t reason) {
    using namespace Brix::Service::DumpQelState;
    // This object's own dump: the destructor stops the runs before it goes.
    _dumpCallback->SetFunction(
        [this, reason] { DumpToWriter(Quillet::Optional<std::string>(), reason); });
    // These three reasons pass the callback's minimum interval, which Initialize sets to one hour;
    // the others pass 0.
    const bool throttled = reason == FailoverStart || reason == Isolation || reason == Partition;
    _dumpCallback->Request(MonotonicUs(),
                           throttled ? _dumpCallback->GetMinInterval() : 0);
}

void QelServiceImpl::DumpState(Quillet::Writer& writer, uint32_t reason) {
    // Every reason but a user's request gives the short form, without the VM and datastore lists
    // and with at most 20 events.
    const bool brief = reason != Brix::Service::DumpQelState::User;
    Quillet::System::WriteLocker lock(*this);
    Print(writer, "\nMODULE=QelService \n");
    Print(writer, "Cluster state: %1 (%2)\n", _clusterStateName,
          static_cast<uint32_t>(_clusterState.load()));
    Print(writer, "\nSlave states (%1):\n", _slaves.size());
    for (const auto& [hostId, state] : _slaves) Print(writer, "\t%1: %2\n", hostId, state);
    if (!brief) {
        Print(writer, "\nProtected vms (%1):\n", _protectedVms.size());
        for (const std::string& vm : _protectedVms) Print(writer, "\t%1\n", vm);
        Print(writer, "\nUnprotect request vms (%1):\n", _unprotectRequests.size());
        for (const std::string& vm : _unprotectRequests) Print(writer, "\t%1\n", vm);
        Print(writer, "\nLocked datastores (%1):\n", _lockedDatastores.size());
        for (const auto& [path, owned] : _lockedDatastores)
            Print(writer, "\t%1 owned=%2\n", path, std::string(owned ? "true" : "false"));
    }
    Print(writer, "\nEvents (%1):\n", _events.size());
    size_t written = 0;
    // Newest first, so the short form keeps the latest: of 50 events it prints the 50th back to
    // the 31st, under a heading that still says 50.
    for (auto it = _events.rbegin(); it != _events.rend(); ++it) {
        if (brief && written == 20) break;
        Print(writer, "\t%1\n", EventManager::FormatEvent(**it));
        ++written;
    }
}
