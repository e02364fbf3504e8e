#pragma once
// The server's entry point for every SOAP request: the parse limits, the
// tables of API versions the server accepts, the adapter server that runs
// the calls and the server GUID. It starts one request dispatcher per
// request and resolves the version in which a request is read and answered.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostik/rpc/Activation.h"
#include "ostik/soap/Reply.h"
#include "ostik/soap/SoapRequest.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Object.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Session;
}

namespace Ostik {
class ManagedMethod;
class MethodFault;
class MoRef;
class Version;
}  // namespace Ostik

namespace Ostik::Soap {

class SoapRequestHandler : public Quillet::ObjectImpl {
  public:
    virtual void HandleRequest(SoapRequest* request, Reply* reply,
                               Quillet::Session* session) = 0;
};

// One accepted version with its logger.
class SupportedVersion : public Quillet::ObjectImpl {
  public:
    SupportedVersion(Quillet::Service::Logger* logger, const Version* version);

    Quillet::Service::Logger* GetLogger() const { return _logger.GetPtr(); }
    const Version* GetVersion() const { return _version; }
    // "urn:" and the version's namespace.
    std::string GetNamespaceKey() const;
    // Without a version id, or flagged as its namespace's default.
    bool IsDefaultEligible() const;
    // "urn:<namespace>/<id>", the namespace key alone without an id.
    std::string GetVersionUri() const;

  private:
    Quillet::Ref<Quillet::Service::Logger> _logger;
    const Version* _version;
};

// "Req@<version name>", cut to 17 characters and "..." beyond 20; a child of
// the default logger when parent is null.
Quillet::Ref<Quillet::Service::Logger> CreateVersionLogger(
    Quillet::Service::Logger* parent, const Version* version);
Quillet::Ref<SupportedVersion> CreateSupportedVersion(Quillet::Service::Logger* parent,
                                                      const Version* version);

class OstikSoapRequestHandler final : public SoapRequestHandler {
  public:
    // Reads the limits from the process configuration.
    OstikSoapRequestHandler(Quillet::Service::Logger* logger, std::string serverGuid,
                            AdapterServer* adapterServer);
    ~OstikSoapRequestHandler() override;

    void HandleRequest(SoapRequest* request, Reply* reply,
                       Quillet::Session* session) override;

    // A duplicate key: AlreadyExistsException with the key.
    void AddVersion(SupportedVersion* version);
    void AddDefaultVersion(SupportedVersion* version);

    // Finds the version of a request from the header's version URI (when
    // given), else the SOAPAction, else the body namespace. False with the
    // reason appended to errorText; errorCode 1 for an unsupported URI.
    bool ResolveVersion(const Quillet::Optional<std::string>& headerUri,
                        const std::string& bodyNamespace, SoapRequest* request,
                        Reply* reply, Quillet::Ref<Version>& version,
                        Quillet::Ref<Quillet::Service::Logger>& logger,
                        std::string& errorText, int32_t& errorCode);

    // Calls of sessions without a logged-in user are refused with the
    // factory's fault, except those of the exempt methods (the login).
    // The factory is given the refused call's target, which faults name.
    // Before the service starts; without it the adapter server decides.
    using FaultFactory = std::function<Quillet::Ref<MethodFault>(MoRef* target)>;
    void RequireLogin(const std::vector<const ManagedMethod*>& exempt,
                      FaultFactory fault);
    // The refusal of a call on target, or null when it may go on.
    Quillet::Ref<MethodFault> CheckLogin(const ManagedMethod* method, MoRef* target,
                                         Quillet::Session* session) const;

    Quillet::Service::Logger* GetLogger() const { return _logger.GetPtr(); }
    const std::string& GetServerGuid() const { return _serverGuid; }
    AdapterServer* GetAdapterServer() const { return _adapterServer.GetPtr(); }
    int64_t GetMaxDocSize() const { return _maxDocSize; }
    int32_t GetMaxElements() const { return _maxElements; }
    int32_t GetMaxDepth() const { return _maxDepth; }
    int64_t GetMaxUnauthenticatedDocSize() const { return _maxUnauthenticatedDocSize; }
    int64_t GetClockTolerance() const { return _clockTolerance; }

  private:
    void ReadConfiguration();
    static void Use(SupportedVersion* entry, Quillet::Ref<Version>& version,
                    Quillet::Ref<Quillet::Service::Logger>& logger);

    using Table = std::map<std::string, Quillet::Ref<SupportedVersion>>;

    Quillet::Ref<Quillet::Service::Logger> _logger;
    std::string _serverGuid;
    Quillet::Ref<AdapterServer> _adapterServer;
    int64_t _maxDocSize = 20000000;
    int32_t _maxElements = 500000;
    int32_t _maxDepth = 100;
    int64_t _maxUnauthenticatedDocSize = 0;
    int64_t _clockTolerance = 600;
    Table _byNamespace;
    Table _byVersionUri;
    Table _defaults;
    std::set<const ManagedMethod*> _exempt;
    FaultFactory _loginFault;
};

}  // namespace Ostik::Soap
