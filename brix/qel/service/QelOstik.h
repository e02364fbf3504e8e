#pragma once
// The agent's SOAP layer: the adapter server that every incoming call
// reaches, its validators (the access checker), the rule that only the
// methods of the access table run while the host connection is down, and
// the start of the SOAP adapter on "qel.soapAdapterPort".
//
// Threads: calls arrive on the SOAP server's request threads; most run as
// long-running operations on the operation lists' threads. The validator
// list and the access table are filled during start-up and only read after.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brix/qel/service/QelAccessChecker.h"
#include "ostik/propertyCollector/collector/RegistryAdapterServer.h"

class QelAdapterServer final : public Ostik::ObjectRegistry, public Quillet::ObjectImpl {
  public:
    // Tells whether the agent is connected to the host management service.
    using HostConnected = std::function<bool()>;
    explicit QelAdapterServer(HostConnected hostConnected);

    void Invoke(Ostik::Activation* activation) override { Dispatch(activation, false); }
    void InvokeAndWait(Ostik::Activation* activation) override { Dispatch(activation, true); }
    void Dispatch(Ostik::Activation* activation, bool synchronous);

    bool Validate(Ostik::Activation* activation);
    void AddValidator(QelAccessChecker* validator);
    // A filter may replace a method's result before it is answered; the
    // filters run in the order they were added, each on the one before's.
    using ResultFilter =
        std::function<void(Ostik::Activation* activation, Quillet::Ref<Ostik::Any>& result)>;
    void AddResultFilter(ResultFilter filter);
    void FilterResult(Ostik::Activation* activation, Ostik::Any* value,
                      Quillet::Ref<Ostik::Any>& out) override;

    void RegisterObject(Ostik::ManagedObject* object) override;
    void UnregisterObject(Ostik::ManagedObject* object) override;
    void LookupManagedObject(Ostik::MoRef* reference,
                             Quillet::Ref<Ostik::ManagedObject>& out) override;
    Quillet::Ref<Ostik::PropertyProvider> LookupObject(Ostik::MoRef* reference) override;

  private:
    void RunHere(Ostik::Activation* activation, bool synchronous);
    void RunAsOperation(Ostik::Activation* activation);

    HostConnected _hostConnected;
    std::vector<Quillet::Ref<QelAccessChecker>> _validators;
    std::mutex _filtersLock;  // guards _filters alone
    std::vector<ResultFilter> _filters;
};

namespace QelOstik {

// Type and method schema names joined by ".": a non-zero value lets the
// method run while the host connection is down.
const std::map<std::string, int32_t>& MethodAccessTable();

bool Init();
bool Init(QelAdapterServer::HostConnected hostConnected);
bool ReadPorts();
// The access checker, the SOAP adapter on port (0: the setting's) and the
// property collector.
bool Start();
bool Start(int32_t port);
int32_t GetSoapPort();
QelAdapterServer* GetAdapterServer();

}  // namespace QelOstik
