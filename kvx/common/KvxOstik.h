#pragma once
// Registration and lookup of the agent's managed objects: a registered
// object is bound to its interned reference, so that an incoming reference
// finds it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opentracing/span.h>

#include "quillet/system/Ref.h"

#include "ostik/rpc/Activation.h"

namespace Ostik {
class Any;
class ManagedObject;
class MoRef;
}  // namespace Ostik

namespace Ostik::Soap {
class Adapter;
}

namespace KvxOstik {

using ConfigureHook = std::function<void(Ostik::Soap::Adapter* adapter)>;

// Installs the adapter server, takes the root logger and reads the tracing
// settings.
bool Init(Ostik::AdapterServer* server);
// A plain adapter on port (when above 0), a TLS one on tlsPort (when at
// least 1 and a server TLS context exists), one on the local-domain socket
// path (when not empty); then the adapters count as started.
void StartSoapAdapters(int32_t port, int32_t tlsPort, bool tlsOnSocket,
                       const std::string& socketPath, const std::string& serverGuid,
                       const ConfigureHook& hook);
void StartSoapAdapters(int32_t port, int32_t tlsPort, const std::string& socketPath,
                       const std::string& serverGuid, const ConfigureHook& hook);
// Port -1 with a path: the local-domain socket.
void StartSoapAdapter(bool tls, int32_t port, const std::string& socketPath,
                      const std::string& serverGuid, const ConfigureHook& hook);
// Stops and releases the adapters, uninstalls the adapter server and drops
// the root object.
void Stop();
// Keeps the object and registers it under its own identifier.
void SetRootObject(Ostik::ManagedObject* object);

// Binds the object under key (empty: its own identifier). A second binding
// of one reference is an internal error that stops the process.
void RegisterManagedObject(Ostik::ManagedObject* object, const std::string& key);
void RegisterManagedObject(Ostik::ManagedObject* object);
// Removes the binding and sends the object's destroyed notification; true
// when a binding was removed.
bool UnregisterManagedObject(Ostik::ManagedObject* object);
// False for a null reference, an unbound one, or an object whose type is not
// the reference's type or derived from it.
bool FindManagedObject(Ostik::MoRef* reference, Quillet::Ref<Ostik::ManagedObject>& out);
// Throws ManagedObjectNotFound (obj = the reference) when there is none.
Quillet::Ref<Ostik::ManagedObject> GetManagedObject(Ostik::MoRef* reference);
bool FindManagedObjectByKey(const std::string& key,
                            Quillet::Ref<Ostik::ManagedObject>& out);

// Call tracing: the settings "trace.ostik.calls", ".verboseLogBytes",
// ".verbosity" and ".logLevel", read once at start-up.
void InitDebuggingInfo();
// Whether the call's arguments and result are logged.
bool IsVerboseFor(Ostik::Activation* activation);
// Logs an incoming call; arguments only in detail and with secrets hidden.
void LogInvocation(Ostik::Activation* activation);
// Logs the end of a call with its result or fault (may be null).
void LogInvocationResult(Ostik::Activation* activation, Ostik::Any* value);

// Made the response of every incoming call: passes the outcome through the
// adapter server's result filters, logs it, records the call's statistics,
// passes the one outcome on to the response before it and closes the call's
// server span (started with the responder when a tracer is installed).
class ActivationResponder final : public Ostik::ActivationResponse,
                                  public Quillet::ObjectImpl {
  public:
    explicit ActivationResponder(Ostik::Activation* activation);
    void SetResult(Ostik::Any* result) override;
    void SetError(Ostik::MethodFault* fault) override;

  private:
    bool Claim();
    void StartSpan();
    Quillet::Ref<Ostik::Any> Filter(Ostik::Any* value);
    void Record(bool failed);
    void MarkSpanFailed(const std::string& typeName, const std::string& text);

    Ostik::Activation* _activation;
    Quillet::Ref<Ostik::ActivationResponse> _wrapped;
    // Finished when the last reference goes.
    std::shared_ptr<opentracing::Span> _span;
    int64_t _startUs;
    bool _recordStatistics = true;
    std::atomic<bool> _sent{false};
};

}  // namespace KvxOstik
