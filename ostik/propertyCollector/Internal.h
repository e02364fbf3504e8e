#pragma once
// Loggers and settings lookups shared by the collector's sources.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Values.h"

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

// Moves the first results that did not fit a previous answer into the next
// one: all of them with a negative limit, else at most limit.
template <class T>
void MoveHeld(std::vector<Quillet::Ref<T>>& held, DataArrayBase& to, int32_t limit) {
    const size_t take =
        limit < 0 || static_cast<size_t>(limit) >= held.size() ? held.size() : static_cast<size_t>(limit);
    for (size_t i = 0; i < take; ++i) to.Append(held[i].GetPtr());
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(take));
}

}  // namespace Ostik::PropertyCollectorInt
