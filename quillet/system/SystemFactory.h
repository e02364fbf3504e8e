#pragma once
// The one process-wide factory of platform objects. Code never constructs
// platform objects itself: it asks the factory, which stores a new object
// into the caller's counted out reference (releasing what that held), or
// throws and stores nothing.
//
// Objects of layers above the core runtime's locks and threads (files, the
// thread pool, child processes, shared libraries, rolling log files,
// compressed files, sockets, descriptor streams, impersonation) are made by
// creators that those layers register at start-up; until then the operation
// throws NotSupportedException "Not Supported".

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quillet/system/Ref.h"

namespace Quillet {
class Reader;
class Writer;
}  // namespace Quillet

namespace Quillet::Service {
class SettingSource;
}

namespace boost::asio {
class io_context;
}

namespace Quillet::System {

class Backtrace;
class Condition;
class DescriptorStream;
class File;
class FileHandle;
class FileRoller;
class Impersonator;
class IoService;
class LockableObject;
class NamedPipeClientStream;
class NamedPipeServer;
class RWLockableObject;
class SharedLibrary;
class SysCommand;
class TCPClientSocket;
class TCPServerSocket;
class ThreadPool;
class WorkQueue;

// Writes the section header of a rolling log file into the writer.
using LogHeaderWriter = std::function<void(Writer& writer)>;

// The rolling file writer's parameters.
struct RolloverLogWriterSpec {
    std::string directory;
    std::string name;
    int64_t maxFileSize = 10485760;
    int32_t maxFileNum = 10;
    LogHeaderWriter onOpen;
    LogHeaderWriter onRoll;
    std::string fileMode;
    bool compressOnRoll = true;
    int32_t compressionLevel = -1;
};

// What the second CreateSysCommand sets on the new command; empty fields are
// left as a new command has them.
struct SysCommandSpec {
    std::string command;
    std::vector<std::string> arguments;  // without the program's own name
    std::vector<std::string> environment;
    std::string workingDirectory;
};

// Creators registered by the layers that own the objects; set during
// single-threaded start-up.
struct SystemFactoryCreators {
    // A null service stands for the calling pool thread's, in these three.
    void (*tcpClientSocket)(IoService* service, Ref<TCPClientSocket>& out) = nullptr;
    void (*tcpServerSocket)(Ref<TCPServerSocket>& out) = nullptr;
    void (*threadPool)(const Service::SettingSource* config, Ref<ThreadPool>& out) = nullptr;
    void (*consoleReader)(Ref<Reader>& out) = nullptr;
    void (*fileWriter)(const std::string& path, const std::string& mode, bool append,
                       Ref<Writer>& out) = nullptr;
    void (*fileReader)(const std::string& path, Ref<Reader>& out) = nullptr;
    void (*gzippedFileReader)(const std::string& path, Ref<Reader>& out) = nullptr;
    void (*gzippedFileWriter)(const std::string& path, Ref<Writer>& out) = nullptr;
    void (*fileRoller)(const std::string& directory, const std::string& name,
                       const std::string& separator, const std::string& extension,
                       const std::string& fileMode, int32_t maxFiles, int32_t compressionLevel,
                       uint32_t flags, Ref<FileRoller>& out) = nullptr;
    void (*rolloverLogWriter)(const RolloverLogWriterSpec& spec, Ref<Writer>& out) = nullptr;
    void (*sysCommand)(Ref<SysCommand>& out) = nullptr;
    void (*file)(const std::string& path, Ref<File>& out) = nullptr;
    void (*tempDirectory)(Ref<File>& out) = nullptr;
    void (*fileHandle)(const std::string& path, Ref<FileHandle>& out) = nullptr;
    void (*sharedLibrary)(const std::string& path, Ref<SharedLibrary>& out) = nullptr;
    void (*localClientSocket)(const std::string& path, int32_t unused, IoService* service,
                              Ref<NamedPipeClientStream>& out) = nullptr;
    void (*localServerSocket)(const std::string& path, int32_t flags,
                              Ref<NamedPipeServer>& out) = nullptr;
    void (*impersonator)(Ref<Impersonator>& out) = nullptr;
    // Null completions: where the service runs them.
    void (*descriptorStream)(int32_t descriptor, IoService* service, WorkQueue* completions,
                             Ref<DescriptorStream>& out) = nullptr;
};

SystemFactoryCreators& GetSystemFactoryCreators();

class SystemFactory {
public:
    SystemFactory() = default;
    SystemFactory(const SystemFactory&) = delete;
    SystemFactory& operator=(const SystemFactory&) = delete;

    // On the calling pool thread's I/O service (WrongThreadException
    // elsewhere), or on the given one.
    virtual void CreateTCPClientSocket(Ref<TCPClientSocket>& out);
    virtual void CreateTCPClientSocket(IoService* service, Ref<TCPClientSocket>& out);
    virtual void CreateTCPServerSocket(Ref<TCPServerSocket>& out);
    virtual void CreateMutex(Ref<LockableObject>& out);
    // kind 0: unfair with per-thread counts; 1 and 3: fair with per-thread
    // counts; any other: fair without.
    virtual void CreateRWLock(int32_t kind, Ref<RWLockableObject>& out);
    virtual void CreateCondition(Ref<Condition>& out);
    // config may be null when the section is absent.
    virtual void CreateThreadPool(const Service::SettingSource* config, Ref<ThreadPool>& out);
    // The pool of the calling thread, not counted; null unless it enlisted.
    virtual ThreadPool* GetThreadPool();
    virtual void CreateConsoleWriter(Ref<Writer>& out);
    virtual void CreateErrorWriter(Ref<Writer>& out);
    virtual void CreateConsoleReader(Ref<Reader>& out);
    virtual void CreateFileWriter(const std::string& path, bool append, Ref<Writer>& out);
    virtual void CreateFileWriter(const std::string& path, const std::string& mode, bool append,
                                  Ref<Writer>& out);
    virtual void CreateFileReader(const std::string& path, Ref<Reader>& out);
    virtual void CreateGzippedFileReader(const std::string& path, Ref<Reader>& out);
    virtual void CreateGzippedFileWriter(const std::string& path, Ref<Writer>& out);
    // Numbered files "<name><separator><k><extension>" in directory; flags
    // are the roller's FileRollerCompress and FileRollerLink.
    virtual void CreateFileRoller(const std::string& directory, const std::string& name,
                                  const std::string& separator, const std::string& extension,
                                  const std::string& fileMode, int32_t maxFiles,
                                  int32_t compressionLevel, uint32_t flags,
                                  Ref<FileRoller>& out);
    virtual void CreateRolloverLogWriter(const RolloverLogWriterSpec& spec, Ref<Writer>& out);
    // The calling thread's stack, up to 62 return addresses.
    virtual void CreateBacktrace(Ref<Backtrace>& out);
    virtual void CreateSystemBacktrace(Ref<Backtrace>& out);
    virtual void CreateSysCommand(Ref<SysCommand>& out);
    virtual void CreateSysCommand(const SysCommandSpec& spec, Ref<SysCommand>& out);
    virtual void CreateFile(const std::string& path, Ref<File>& out);
    virtual void GetTempDirectory(Ref<File>& out);
    virtual void CreateFileHandle(const std::string& path, Ref<FileHandle>& out);
    virtual void CreateSharedLibrary(const std::string& path, Ref<SharedLibrary>& out);
    virtual void CreateLocalClientSocket(const std::string& path, int32_t unused,
                                         Ref<NamedPipeClientStream>& out);
    virtual void CreateLocalClientSocket(const std::string& path, int32_t unused,
                                         IoService* service, Ref<NamedPipeClientStream>& out);
    virtual void CreateLocalServerSocket(const std::string& path, int32_t flags,
                                         Ref<NamedPipeServer>& out);
    virtual void CreateImpersonator(Ref<Impersonator>& out);
    // The stream's asio objects live on the calling pool thread's I/O
    // service or the given one; its completions run where that service runs
    // them, or as work items of the given queue.
    virtual void CreateDescriptorStream(int32_t descriptor, Ref<DescriptorStream>& out);
    virtual void CreateDescriptorStream(int32_t descriptor, IoService* service,
                                        Ref<DescriptorStream>& out);
    virtual void CreateDescriptorStream(int32_t descriptor, IoService* service,
                                        WorkQueue* completions, Ref<DescriptorStream>& out);
    virtual ~SystemFactory() = default;
};

// The current factory, made on first use; callers keep no reference.
SystemFactory* GetSystemFactory();
// The current factory's GetThreadPool.
ThreadPool* GetThreadPool();

// The calling thread's pool record, zeroed on its first access; the thread
// pool writes it. state: 0 not enlisted, 1 enlisting, 2 delisting, 3 enlisted.
struct ThreadPoolRecord {
    ThreadPool* pool = nullptr;  // holds one reference, managed by the pool
    uint32_t enlistDepth = 0;
    uint8_t mainThread = 0;
    uint32_t state = 0;
};
ThreadPoolRecord& GetThreadPoolRecord();
bool IsThreadInPool();
// The input/output context of the pool the calling thread is enlisted in;
// WrongThreadException "Wrong Thread" on any other thread.
boost::asio::io_context& GetIoContext();

}  // namespace Quillet::System
