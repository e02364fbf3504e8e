#pragma once
// Dynamically loaded libraries, made by the system factory
// (CreateSharedLibrary) and held by counted reference.

#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class SharedLibrary : public virtual Object {
public:
    // The absolute path of the library file (for the running program: its
    // executable, or "exe" on a host that runs the hypervisor kernel).
    virtual std::string GetPath() = 0;
    // Immediate binding, global symbols. A failure throws SystemException
    // "Failed to load PATH: REASON" and leaves the library unloaded; loading
    // again replaces the handle without unloading the earlier one.
    virtual void Load() = 0;
    // SystemException "dlclose failed" when that fails (also when nothing is
    // loaded).
    virtual void Unload() = 0;
    // NotFoundException "GetEntryPoint: entryPointName = NAME" when the
    // library has no such symbol, or its address is null.
    virtual void* GetEntryPoint(const std::string& name) = 0;

protected:
    virtual ~SharedLibrary() = default;
};

// Destroying the object does not unload the library.
class SharedLibraryPosix final : public SharedLibrary, public ObjectImpl {
public:
    // An empty path stands for the running program.
    explicit SharedLibraryPosix(const std::string& path);

    std::string GetPath() override { return _path; }
    void Load() override;
    void Unload() override;
    void* GetEntryPoint(const std::string& name) override;

private:
    void* _handle = nullptr;
    std::string _path;
    bool _self;
};

// Makes the system factory create SharedLibraryPosix objects; called once
// during single-threaded start-up.
void RegisterSharedLibraryCreator();

}  // namespace Quillet::System
