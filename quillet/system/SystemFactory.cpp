/*
 * Hands out platform objects by two routes. Locks, conditions, the console and error writers and
 * backtraces are made directly here, so they work before any other layer has started. The
 * remaining kinds go through a table of creator functions that other layers fill in at start-up,
 * and a null entry ends in an exception before the caller's reference is touched. Short overloads
 * fill in null or empty arguments and pass on to a fuller one. The per-thread pool record also
 * lives here, and this code just reads it or hands out a reference to it.
 */
#include "quillet/system/SystemFactory.h"

#include "quillet/system/Backtrace.h"
#include "quillet/system/Condition.h"
#include "quillet/system/ConsoleWriter.h"
#include "quillet/system/CoreRWLock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/SysCommand.h"
#include "quillet/system/Writer.h"

namespace Quillet::System {

namespace {

// One record per thread, so reading it needs no lock.
thread_local ThreadPoolRecord t_poolRecord;

// Calls the registered creator, or refuses when its layer has not registered.
template <class Creator, class... Args>
void Create(Creator creator, Args&&... args) {
    // The check comes before the call because calling through a null function pointer is
    // undefined. The caller's out reference has not been touched at this point and keeps what it
    // held.
    if (!creator) ThrowNotSupported();
    // Forwarding keeps out an lvalue reference, so the creator stores straight into the caller's
    // Ref.
    creator(std::forward<Args>(args)...);
}

}  // namespace

// A function-local static is built on first use, so a layer may register from its own static
// initialiser whatever the order of the files. The table is not destroyed, so creators can still
// be reached while the process shuts down. Writing its fields takes no lock.
SystemFactoryCreators& GetSystemFactoryCreators() {
    static SystemFactoryCreators* creators = new SystemFactoryCreators();
    return *creators;
}

SystemFactory* GetSystemFactory() {
    // Never destroyed: objects ask for it until the process ends.
    static SystemFactory* factory = new SystemFactory();
    // Callers share this one object and must not delete it.
    return factory;
}

ThreadPool* GetThreadPool() { return GetSystemFactory()->GetThreadPool(); }

// The reference is to the calling thread's own record. Do not pass it to another thread or keep it
// after this thread ends.
ThreadPoolRecord& GetThreadPoolRecord() { return t_poolRecord; }

// False also while the thread is still enlisting (1) or already delisting (2). GetThreadPool looks
// at the pool pointer instead and ignores the state.
bool IsThreadInPool() { return t_poolRecord.state == 3; }

// Passes a null service, which the creator takes as the calling pool thread's own.
void SystemFactory::CreateTCPClientSocket(Ref<TCPClientSocket>& out) {
    CreateTCPClientSocket(nullptr, out);
}

void SystemFactory::CreateTCPClientSocket(IoService* service, Ref<TCPClientSocket>& out) {
    Create(GetSystemFactoryCreators().tcpClientSocket, service, out);
}

void SystemFactory::CreateTCPServerSocket(Ref<TCPServerSocket>& out) {
    Create(GetSystemFactoryCreators().tcpServerSocket, out);
}

void SystemFactory::CreateMutex(Ref<LockableObject>& out) { out = new MutexImpl(); }

// The choice among the lock kinds is made in MakeRWLock; kind is passed on unchecked.
void SystemFactory::CreateRWLock(int32_t kind, Ref<RWLockableObject>& out) {
    out = MakeRWLock(kind);
}

void SystemFactory::CreateCondition(Ref<Condition>& out) { out = new ConditionPosix(); }

// A null config goes through to the creator, which has to accept it.
void SystemFactory::CreateThreadPool(const Service::SettingSource* config,
                                     Ref<ThreadPool>& out) {
    Create(GetSystemFactoryCreators().threadPool, config, out);
}

// Takes no reference. A caller that keeps the pool beyond the thread's enlistment needs a
// reference of its own.
ThreadPool* SystemFactory::GetThreadPool() { return t_poolRecord.pool; }

void SystemFactory::CreateConsoleWriter(Ref<Writer>& out) { out = new ConsoleWriterPosix(); }

void SystemFactory::CreateErrorWriter(Ref<Writer>& out) { out = new ErrorWriterPosix(); }

void SystemFactory::CreateConsoleReader(Ref<Reader>& out) {
    Create(GetSystemFactoryCreators().consoleReader, out);
}

// Goes through the virtual overload with an empty mode, so a subclass that overrides the longer
// form sees these calls too.
void SystemFactory::CreateFileWriter(const std::string& path, bool append, Ref<Writer>& out) {
    CreateFileWriter(path, std::string(), append, out);
}

void SystemFactory::CreateFileWriter(const std::string& path, const std::string& mode,
                                     bool append, Ref<Writer>& out) {
    Create(GetSystemFactoryCreators().fileWriter, path, mode, append, out);
}

void SystemFactory::CreateFileReader(const std::string& path, Ref<Reader>& out) {
    Create(GetSystemFactoryCreators().fileReader, path, out);
}

void SystemFactory::CreateGzippedFileReader(const std::string& path, Ref<Reader>& out) {
    Create(GetSystemFactoryCreators().gzippedFileReader, path, out);
}

void SystemFactory::CreateGzippedFileWriter(const std::string& path, Ref<Writer>& out) {
    Create(GetSystemFactoryCreators().gzippedFileWriter, path, out);
}

// Five neighbouring parameters are strings, so two swapped arguments would still compile. Keep the
// order equal to that of the fileRoller creator's signature.
void SystemFactory::CreateFileRoller(const std::string& directory, const std::string& name,
                                     const std::string& separator, const std::string& extension,
                                     const std::string& fileMode, int32_t maxFiles,
                                     int32_t compressionLevel, uint32_t flags,
                                     Ref<FileRoller>& out) {
    Create(GetSystemFactoryCreators().fileRoller, directory, name, separator, extension, fileMode,
           maxFiles, compressionLevel, flags, out);
}

void SystemFactory::CreateRolloverLogWriter(const RolloverLogWriterSpec& spec, Ref<Writer>& out) {
    Create(GetSystemFactoryCreators().rolloverLogWriter, spec, out);
}

void SystemFactory::CreateBacktrace(Ref<Backtrace>& out) { out = CaptureBacktrace(); }

void SystemFactory::CreateSystemBacktrace(Ref<Backtrace>& out) { out = CaptureSystemBacktrace(); }

void SystemFactory::CreateSysCommand(Ref<SysCommand>& out) {
    Create(GetSystemFactoryCreators().sysCommand, out);
}

// Builds the command in a local reference and stores it into out last. If the creator or a setter
// throws, out keeps its old object and the half-configured command is released.
void SystemFactory::CreateSysCommand(const SysCommandSpec& spec, Ref<SysCommand>& out) {
    Ref<SysCommand> command;
    CreateSysCommand(command);
    // Empty fields skip their setter, so a spec cannot ask for an explicitly empty value: an empty
    // environment list, for instance, leaves the new command's environment as it was and does not
    // clear it.
    if (!spec.command.empty()) command->SetCommand(spec.command);
    if (!spec.arguments.empty()) command->SetArguments(spec.arguments);
    if (!spec.environment.empty()) command->SetEnvironment(spec.environment);
    if (!spec.workingDirectory.empty()) command->SetWorkingDirectory(spec.workingDirectory);
    out = command;
}

void SystemFactory::CreateFile(const std::string& path, Ref<File>& out) {
    Create(GetSystemFactoryCreators().file, path, out);
}

void SystemFactory::GetTempDirectory(Ref<File>& out) {
    Create(GetSystemFactoryCreators().tempDirectory, out);
}

void SystemFactory::CreateFileHandle(const std::string& path, Ref<FileHandle>& out) {
    Create(GetSystemFactoryCreators().fileHandle, path, out);
}

void SystemFactory::CreateSharedLibrary(const std::string& path, Ref<SharedLibrary>& out) {
    Create(GetSystemFactoryCreators().sharedLibrary, path, out);
}

void SystemFactory::CreateLocalClientSocket(const std::string& path, int32_t unused,
                                            Ref<NamedPipeClientStream>& out) {
    CreateLocalClientSocket(path, unused, nullptr, out);
}

// The unused argument is still handed to the creator, so it stays part of the creator's signature.
void SystemFactory::CreateLocalClientSocket(const std::string& path, int32_t unused,
                                            IoService* service, Ref<NamedPipeClientStream>& out) {
    Create(GetSystemFactoryCreators().localClientSocket, path, unused, service, out);
}

void SystemFactory::CreateLocalServerSocket(const std::string& path, int32_t flags,
                                            Ref<NamedPipeServer>& out) {
    Create(GetSystemFactoryCreators().localServerSocket, path, flags, out);
}

void SystemFactory::CreateImpersonator(Ref<Impersonator>& out) {
    Create(GetSystemFactoryCreators().impersonator, out);
}

// Both shorter forms go directly to the four-argument one, the single place that reaches the
// creator. Null service and null completions stand for the defaults described at the creator's
// declaration.
void SystemFactory::CreateDescriptorStream(int32_t descriptor, Ref<DescriptorStream>& out) {
    CreateDescriptorStream(descriptor, nullptr, nullptr, out);
}

void SystemFactory::CreateDescriptorStream(int32_t descriptor, IoService* service,
                                           Ref<DescriptorStream>& out) {
    CreateDescriptorStream(descriptor, service, nullptr, out);
}

void SystemFactory::CreateDescriptorStream(int32_t descriptor, IoService* service,
                                           WorkQueue* completions, Ref<DescriptorStream>& out) {
    Create(GetSystemFactoryCreators().descriptorStream, descriptor, service, completions, out);
}

}  // namespace Quillet::System
