#pragma once
// SOAP over the HTTP server: POSTs become SOAP requests for the request
// handler; GETs answer the service-state document (a path ending in
// "/service") or files of the document root (WSDL). The server adapter ties
// the adapter server, the service and the request handler together.

#include <cstdint>
#include <string>

#include "ostik/rpc/Activation.h"
#include "ostik/soap/service/SoapRequestHandler.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/RequestHandler.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Ref.h"

namespace Ostik::Soap {

class SoapSvc : public virtual Quillet::Object {
  public:
    virtual void SetHandler(SoapRequestHandler* handler) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;

  protected:
    virtual ~SoapSvc() = default;
};

namespace Service {

class SoapSvcOnHttpImpl final : public SoapSvc, public Quillet::ObjectImpl {
  public:
    class RequestHandlerImpl final : public Quillet::System::LockableObjectImpl,
                                     public Quillet::Http::RequestHandlerMixin {
      public:
        // An empty or missing document root answers WSDL requests with 501.
        RequestHandlerImpl(Quillet::Service::Logger* logger,
                           const std::string& documentRoot);

        void SetHandler(SoapRequestHandler* handler);
        void HandlePost(Quillet::Http::Request* request,
                        Quillet::Http::Response* response) override;
        void HandleGet(Quillet::Http::Request* request,
                       Quillet::Http::Response* response) override;
        void Activate() override {}
        void Deactivate() override {}
        bool HasPendingWork() override { return false; }
        // The dispatcher reads the envelope piece by piece; a head that
        // declares too long a body is refused before any of it is read.
        bool ReadsBodiesAsynchronously() override { return true; }

        const std::string& GetDocumentRoot() const { return _documentRoot; }
        const std::string& GetServiceState() const { return _serviceState; }

      private:
        Quillet::Ref<Quillet::Service::Logger> _log;
        std::string _documentRoot;
        std::string _serviceState;
        Quillet::Ref<SoapRequestHandler> _handler;
    };

    SoapSvcOnHttpImpl(Quillet::Service::Logger* logger, Quillet::Http::HttpSvc* service,
                      const std::string& documentRoot);
    ~SoapSvcOnHttpImpl() override;

    void SetHandler(SoapRequestHandler* handler) override;
    // Hands the "quillet/soap" session settings to the session map, then
    // starts the HTTP service.
    void Start() override;
    void Stop() override;

  private:
    Quillet::Ref<Quillet::Http::HttpSvc> _service;
    Quillet::Ref<RequestHandlerImpl> _handler;
};

}  // namespace Service

class Adapter final : public Quillet::ObjectImpl {
  public:
    Adapter(Quillet::Service::Logger* logger, const std::string& serverGuid,
            AdapterServer* server, SoapSvc* service);
    ~Adapter() override;

    // Every version of the module's version table, defaults marked as the
    // module says.
    void AddVersion(const std::string& moduleName);
    void AddVersionRange(const std::string& moduleName, bool markDefault);
    // A duplicate key: AlreadyExistsException.
    void AddSupportedVersion(Quillet::Service::Logger* logger, const Version* version,
                             bool isDefault);
    // Every call but those of the exempt methods needs a logged-in session.
    void RequireLogin(const std::vector<const ManagedMethod*>& exempt,
                      OstikSoapRequestHandler::FaultFactory fault) {
        _handler->RequireLogin(exempt, std::move(fault));
    }
    void Start();
    void Stop();

    OstikSoapRequestHandler* GetRequestHandler() const { return _handler.GetPtr(); }

  private:
    void ServeVersionNegotiation(AdapterServer* server);

    Quillet::Ref<Quillet::Service::Logger> _logger;
    Quillet::Ref<SoapSvc> _service;
    Quillet::Ref<OstikSoapRequestHandler> _handler;
};

void CreateAdapter(Quillet::Ref<Adapter>& out, Quillet::Service::Logger* logger,
                   const std::string& serverGuid, AdapterServer* server,
                   const std::string& documentRoot, Quillet::Http::HttpSvc* service);
void CreateAdapterOnHttpServer(Quillet::Ref<Adapter>& out,
                               Quillet::Service::Logger* logger,
                               const std::string& serverGuid, AdapterServer* server,
                               Quillet::System::ServerSocket* socket,
                               const std::string& documentRoot);

}  // namespace Ostik::Soap
