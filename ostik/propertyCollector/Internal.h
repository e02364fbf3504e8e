#pragma once
// Loggers and settings lookups shared by the collector's sources.

#include <cstdint>

namespace Quillet::Service {
class Logger;
}

namespace Ostik::PropertyCollectorInt {

Quillet::Service::Logger* ProviderLogger();
Quillet::Service::Logger* JournalLogger();
Quillet::Service::Logger* RootLogger();

// The setting at a '/' path of the application's configuration, or the
// default without an application, without the key, or for an unreadable value.
int64_t ReadInt64Setting(const char* path, int64_t defaultValue);
bool ReadBoolSetting(const char* path, bool defaultValue);

}  // namespace Ostik::PropertyCollectorInt
