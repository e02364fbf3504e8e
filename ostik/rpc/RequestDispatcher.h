#pragma once
// Carries one incoming SOAP request from the HTTP body to the adapter
// server: reads the body in chunks into the streaming parser, resolves the
// version when the body begins, builds the activation on a pool thread and
// turns every failure of its own into a SOAP fault.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostik/soap/parse/ContextHandlers.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Session;
}

namespace Ostik::Soap {
class OstikSoapRequestHandler;
class Reply;
class SoapActivationResponseImpl;
class SoapRequest;
namespace Parse {
class RequestContextHandler;
class SaxParser;
}  // namespace Parse
}  // namespace Ostik::Soap

namespace Ostik {

class Any;
class ManagedMethod;
class MethodFault;
class MoRef;
class RequestContextImpl;
class Version;

class RequestDispatcher final : public Quillet::System::LockableObjectImpl {
  public:
    // A maximum body length of 0 or less: no limit.
    RequestDispatcher(Soap::SoapRequest* request, Soap::Reply* reply,
                      Quillet::Session* session, Soap::OstikSoapRequestHandler* handler,
                      int64_t maxBodyLength);
    ~RequestDispatcher() override;

    void Start();

  private:
    void StartNextRead();
    void ReadDone(Quillet::Exception* exception, int32_t count);
    bool OnBodyStart();
    void Dispatch();
    void SendError();
    void SetResponseError(Soap::SoapActivationResponseImpl* response, MethodFault* fault);

    Quillet::Ref<Soap::SoapRequest> _request;
    Quillet::Ref<Soap::Reply> _reply;
    Quillet::Ref<Quillet::Session> _session;
    Quillet::Ref<Soap::OstikSoapRequestHandler> _handler;
    Quillet::Ref<Quillet::Service::Logger> _logger;
    int64_t _maxBodyLength;
    std::unique_ptr<Soap::Parse::SaxParser> _parser;
    std::map<std::string, std::string> _versionUris;
    Quillet::Ref<RequestContextImpl> _context;
    bool _keepRequestText = false;
    std::string _bodyNamespace;
    bool _bodyStarted = false;
    Quillet::Ref<Version> _version;
    const Version* _plainVersion = nullptr;
    Quillet::Ref<Soap::SoapActivationResponseImpl> _response;
    Quillet::Ref<ManagedMethod> _method;
    bool _plainForm = false;
    Quillet::Ref<MoRef> _target;
    std::vector<Quillet::Ref<Any>> _arguments;
    int64_t _bytesRead = 0;
    char* _readBuffer = nullptr;
    std::string _errorText;
    int32_t _errorCode = 0;
    std::shared_ptr<std::string> _requestText;
    Soap::Parse::ServerGuidDefaults _guids;
    std::unique_ptr<Soap::Parse::RequestContextHandler> _root;
};

}  // namespace Ostik
