#include "quillet/system/SyslogWriter.h"

#include <syslog.h>

#include <atomic>
#include <cstring>

#include "quillet/system/Logger.h"

namespace Quillet {

namespace {

void SystemSyslog(int priority, const char* message) { ::syslog(priority, "%s", message); }
void SystemOpenlog(const char* ident, int option, int facility) {
    ::openlog(ident, option, facility);
}

std::atomic<SyslogFunction> g_syslog{&SystemSyslog};
std::atomic<OpenlogFunction> g_openlog{&SystemOpenlog};
std::atomic<bool> g_opened{false};
// openlog keeps the pointer, so the identity lives for the process.
std::string* g_ident = nullptr;

struct Facility {
    const char* name;
    int value;
};

constexpr Facility kFacilities[] = {
    {"authpriv", LOG_AUTHPRIV}, {"kernel", LOG_KERN},   {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4},     {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
    {"mail", LOG_MAIL},         {"user", LOG_USER},
};

}  // namespace

SyslogWriterImpl::~SyslogWriterImpl() {
    try {
        Close();
    } catch (...) {
    }
}

void SyslogWriterImpl::Write(const char* text, int32_t length) {
    WriteLines(_defaultPriority, text, length);
}

void SyslogWriterImpl::WriteWithLevel(int32_t level, const char* text, int32_t length) {
    int32_t priority;
    switch (level) {
        case Service::Level::Panic: priority = LOG_CRIT; break;
        case Service::Level::Error: priority = LOG_ERR; break;
        case Service::Level::Warning: priority = LOG_WARNING; break;
        case Service::Level::Info: priority = LOG_INFO; break;
        case Service::Level::Verbose:
        case Service::Level::Trivia: priority = LOG_DEBUG; break;
        default: priority = _defaultPriority; break;
    }
    WriteLines(priority, text, length);
}

void SyslogWriterImpl::Flush() { Emit(_defaultPriority); }

void SyslogWriterImpl::WriteLines(int32_t priority, const char* text, int32_t length) {
    while (length >= 1) {
        const char* lf = static_cast<const char*>(std::memchr(text, '\n', length));
        const char* nul = static_cast<const char*>(std::memchr(text, '\0', length));
        const char* delimiter = !lf ? nul : !nul ? lf : (lf < nul ? lf : nul);
        if (!delimiter) {
            _pending.append(text, length);
            return;
        }
        _pending.append(text, delimiter - text);
        if (*delimiter == '\n') {
            Emit(priority);
        } else {
            _pending.push_back('\x03');  // a NUL would end the message
        }
        length -= static_cast<int32_t>(delimiter - text) + 1;
        text = delimiter + 1;
    }
}

void SyslogWriterImpl::Emit(int32_t priority) {
    if (_pending.empty()) return;
    g_syslog.load()(priority, _pending.c_str());
    _pending.clear();
}

void CreateSyslogWriter(Ref<SyslogWriter>& out) { out = new SyslogWriterImpl(); }

bool OpenSyslog(const std::string& ident, const std::string& facility) {
    if (g_opened.exchange(true)) return false;
    g_ident = new std::string(ident);
    for (const Facility& f : kFacilities) {
        if (facility == f.name) {
            g_openlog.load()(g_ident->empty() ? nullptr : g_ident->c_str(), LOG_PID, f.value);
            return true;
        }
    }
    return false;
}

void SetSyslogFunctions(SyslogFunction syslogFunction, OpenlogFunction openlogFunction) {
    g_syslog = syslogFunction ? syslogFunction : &SystemSyslog;
    g_openlog = openlogFunction ? openlogFunction : &SystemOpenlog;
}

}  // namespace Quillet
