#include "quillet/system/SharedLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ZukernelHost.h"

namespace Quillet::System {

SharedLibraryPosix::SharedLibraryPosix(const std::string& path) : _self(path.empty()) {
    if (_self) {
        // The hypervisor kernel names the running program "exe".
        if (IsZukernelHost()) {
            _path = "exe";
            return;
        }
        char buffer[4096];
        ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (length < 0) throw SystemException(0, "Readlink on /proc/self/exe failed");
        _path.assign(buffer, static_cast<size_t>(length));
        return;
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    _path = error ? path : absolute.lexically_normal().string();
}

void SharedLibraryPosix::Load() {
    _handle = ::dlopen(_self ? nullptr : _path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!_handle) {
        const char* reason = ::dlerror();
        throw SystemException(0, FormatString("Failed to load %1: %2", _path,
                                              reason ? reason : "unknown error"));
    }
}

void SharedLibraryPosix::Unload() {
    if (!_handle || ::dlclose(_handle) != 0) throw SystemException(0, "dlclose failed");
    _handle = nullptr;
}

void* SharedLibraryPosix::GetEntryPoint(const std::string& name) {
    void* address = _handle ? ::dlsym(_handle, name.c_str()) : nullptr;
    if (!address) throw NotFoundException("GetEntryPoint: entryPointName = " + name);
    return address;
}

void RegisterSharedLibraryCreator() {
    GetSystemFactoryCreators().sharedLibrary = [](const std::string& path,
                                                  Ref<SharedLibrary>& out) {
        out = new SharedLibraryPosix(path);
    };
}

}  // namespace Quillet::System
