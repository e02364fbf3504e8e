#pragma once
// Storage of an XML configuration: a file (plain or gzip-compressed, replaced
// through a temporary file) or a string held by the caller.

#include <cstdint>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Reader;
class Writer;
}  // namespace Quillet

namespace Quillet::Service {

// At most one read or write is open at a time; End closes whichever is open.
class ConfigBackend : public virtual Object {
public:
    virtual void BeginRead(Ref<Reader>& out) = 0;
    virtual void BeginWrite(Ref<Writer>& out) = 0;
    // Makes what was written the stored content.
    virtual void Commit() = 0;
    virtual void End() = 0;

protected:
    ~ConfigBackend() = default;
};

// Flag bits of file configurations.
enum : uint32_t {
    ConfigFlagCompact = 1,  // write without indentation
    ConfigFlagGzip = 2,     // store as path + ".gz"
};

// bufferSize below 0 selects 32768 bytes. In gzip mode a path containing
// ".gz" is refused.
void CreateFileConfigBackend(const std::string& path, int32_t bufferSize, uint32_t flags,
                             Ref<ConfigBackend>& out);
// text must outlive every load and save through the backend.
void CreateStringConfigBackend(std::string* text, Ref<ConfigBackend>& out);

}  // namespace Quillet::Service
