#pragma once
// The sink of the log writer "syslog": one syslog message per line of text,
// at a priority derived from the record's level.

#include <cstdint>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Quillet {

class SyslogWriter : public virtual Writer {
public:
    virtual int32_t GetDefaultPriority() const = 0;
    virtual void SetDefaultPriority(int32_t priority) = 0;
    // Lines at the priority of the level (none, quiet and unknown levels use
    // the default priority).
    virtual void WriteWithLevel(int32_t level, const char* text, int32_t length) = 0;

protected:
    ~SyslogWriter() = default;
};

// No lock of its own: its log writer's lock serialises all calls.
class SyslogWriterImpl final : public SyslogWriter, public ObjectImpl {
public:
    SyslogWriterImpl() = default;
    ~SyslogWriterImpl() override;

    // Lines at the default priority; a partial line waits for its line feed.
    void Write(const char* text, int32_t length) override;
    // Sends a pending partial line at the default priority.
    void Close() override { Flush(); }
    void Flush() override;
    int32_t GetDefaultPriority() const override { return _defaultPriority; }
    void SetDefaultPriority(int32_t priority) override { _defaultPriority = priority; }
    void WriteWithLevel(int32_t level, const char* text, int32_t length) override;

private:
    void WriteLines(int32_t priority, const char* text, int32_t length);
    void Emit(int32_t priority);

    std::string _pending;
    int32_t _defaultPriority = 6;  // LOG_INFO
};

void CreateSyslogWriter(Ref<SyslogWriter>& out);

// Opens the system log once per process with LOG_PID and the named facility
// ("authpriv", "kernel", "local0".."local6", "mail", "user"). False for a
// second call, and for an unknown facility, which leaves the log unopened.
bool OpenSyslog(const std::string& ident, const std::string& facility);

// The system calls behind the writer, replaceable for tests (there may be no
// system log to talk to). Null restores the system's own.
using SyslogFunction = void (*)(int priority, const char* message);
using OpenlogFunction = void (*)(const char* ident, int option, int facility);
void SetSyslogFunctions(SyslogFunction syslogFunction, OpenlogFunction openlogFunction);

}  // namespace Quillet
