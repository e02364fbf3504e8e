#pragma once
// The object browser: a small web application on a port of its own that
// lists the process's managed objects with their properties and methods,
// follows references and nested data objects, and invokes methods through
// the adapter server, so that a call from the browser is authorised and
// dispatched like any remote call.

#include <functional>
#include <string>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Session;
namespace Service {
class Logger;
}
namespace System {
class ServerSocket;
}
}  // namespace Quillet

namespace Ostik {

class AdapterServer;
class ManagedObject;
class MoRef;
class Version;

// The callbacks may run on several request threads at once.
using DebugBrowseLogin = std::function<bool(const std::string& user, const std::string& password)>;
using DebugBrowseLogout = std::function<void(Quillet::Session* session)>;
using DebugBrowseResolve =
    std::function<bool(const std::string& moId, Quillet::Ref<ManagedObject>& out)>;
using DebugBrowseAccess = std::function<bool(Quillet::Session* session)>;
using DebugBrowseRoots = std::vector<Quillet::Ref<MoRef>>;

class DebugBrowseAdapter : public virtual Quillet::Object {
  public:
    virtual void Configure(const DebugBrowseRoots& roots, DebugBrowseLogin login,
                           DebugBrowseLogout logout, DebugBrowseResolve resolve,
                           DebugBrowseAccess access) = 0;
    // Access for sessions whose user holds "System.View" on the root entity.
    virtual void Configure(const DebugBrowseRoots& roots, DebugBrowseLogin login,
                           DebugBrowseLogout logout, DebugBrowseResolve resolve) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;

  protected:
    virtual ~DebugBrowseAdapter() = default;
};

// The HTTP service is made on the socket at once; it serves after Start.
Quillet::Ref<DebugBrowseAdapter> CreateDebugBrowseAdapter(Quillet::Service::Logger* logger,
                                                          AdapterServer* adapterServer,
                                                          Quillet::System::ServerSocket* socket,
                                                          const Version* version,
                                                          const std::string& basePath);

}  // namespace Ostik
