#pragma once
// One stand-in host service: the management API over SOAP on "/sdk" (HTTPS
// with the host certificate, and the plain direct endpoint that the proxy
// service lists), the property collector, version negotiation and the
// control interface, all on loopback.

#include <cstdint>
#include <string>
#include <vector>

#include "ostik/rpc/Activation.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "quillet/http/HttpSvc.h"
#include "tools/lumdsim/Inventory.h"
#include "tools/lumdsim/Service.h"

namespace Lumdsim {

struct ServerOptions {
    Settings settings;
    std::string certificate;  // PEM files of the host certificate and key
    std::string key;
    int32_t sdkPort = 443;  // 0: chosen by the system
    int32_t controlPort = 0;
};

class ResettableSocket;

class Server {
  public:
    // Needs the core layers started and the schema registered.
    explicit Server(const ServerOptions& options);
    ~Server();
    void Start();
    void Stop();

    uint16_t GetSdkPort() const { return _sdkPort; }
    uint16_t GetDirectPort() const { return _directPort; }
    uint16_t GetControlPort() const { return _controlPort; }
    Inventory& GetInventory() { return _service->GetInventory(); }
    // The SOAP namespace and action of the management API's default version.
    std::string GetSoapNamespace() const;
    std::string GetSoapAction() const;
    // Answers the calls that a "hang" injection holds.
    void ReleaseHeld();
    size_t HeldCount();
    // As Service::ClearFaults.
    void ClearFaults(const std::string& method);
    // delayMs counts for Slow only.
    void SetServiceMode(ServiceMode mode, int32_t delayMs);
    // Closes every open SDK connection, as a restart of the service would;
    // the endpoints go on listening, sessions and the inventory stay.
    void ResetConnections();
    // The calls and answers that the stopped service holds.
    size_t StoppedCount();

  private:
    ServerOptions _options;
    uint16_t _sdkPort = 0, _directPort = 0, _controlPort = 0;
    std::unique_ptr<Service> _service;
    Quillet::Ref<ResettableSocket> _sdkSocket, _directSocket;
    Quillet::Ref<Ostik::Soap::Adapter> _tls, _direct;
    Quillet::Ref<Quillet::Http::HttpSvc> _control;
};

}  // namespace Lumdsim
