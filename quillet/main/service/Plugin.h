#pragma once
// Plug-ins: code in a library under the configured plug-in directory, or in
// the program itself, that exports an entry function creating a plug-in
// object. The App loads them in dependency order, prepares all of them,
// then starts them, and waits for each to finish at Shutdown.

#include <cstdint>
#include <string>

#include "quillet/system/Object.h"

namespace Quillet::Service {

class Plugin : public virtual Object {
public:
    virtual std::string GetName() = 0;
    virtual void Prepare() = 0;
    virtual void Start() = 0;
    // True once the plug-in has finished; called again until it is.
    virtual bool Shutdown(int64_t timeoutUs) = 0;

protected:
    ~Plugin() = default;
};

// The entry function, exported unmangled; the App passes null for the first
// two arguments. It stores a new plug-in carrying one reference for the
// caller into *out, or leaves it null.
using PluginEntryFunction = void (*)(void* reserved1, void* reserved2, Plugin** out);

}  // namespace Quillet::Service
