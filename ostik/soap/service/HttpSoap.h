#pragma once
// The HTTP forms of one incoming SOAP request and of its reply: the request
// wraps the HTTP server's request (body, SOAPAction, user agent, client id);
// the reply writes the SOAP envelope into the HTTP server's response.

#include <cstdint>
#include <string>

#include "ostik/soap/Reply.h"
#include "ostik/soap/SoapRequest.h"
#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Ostik::Soap::Service {

class RequestOverHttp final : public SoapRequest, public Quillet::ObjectImpl {
  public:
    RequestOverHttp(Quillet::Service::Logger* logger, Quillet::Http::Request* request,
                    const Quillet::Optional<std::string>& soapAction,
                    const Quillet::Optional<std::string>& userAgent,
                    const Quillet::Optional<std::string>& clientId);
    ~RequestOverHttp() override;

    int32_t Read(char* buffer, int32_t length) override;
    void Close() override;
    std::shared_ptr<opentracing::SpanContext> GetSpanContext() override;
    bool GetSoapAction(std::string& out) override;
    bool GetUserAgent(std::string& out) override;
    bool GetClientId(std::string& out) override;
    int64_t GetDeclaredLength() override;
    void AsyncRead(char* buffer, int32_t length, ReadCallback callback) override;
    // "<request, SOAPAction>", "<unset>" without one.
    std::string ToString() const override;

  private:
    Quillet::Ref<Quillet::Service::Logger> _logger;
    Quillet::Ref<Quillet::Http::Request> _request;
    Quillet::Optional<std::string> _soapAction;
    Quillet::Optional<std::string> _userAgent;
    Quillet::Optional<std::string> _clientId;
    ReadCallback _pending;
};

class HttpReplyImpl final : public Reply, public Quillet::ObjectImpl {
  public:
    HttpReplyImpl(Quillet::Http::Response* response, Quillet::Service::Logger* logger);
    ~HttpReplyImpl() override;

    void Write(const char* data, int32_t length) override;
    void Close() override;
    void Flush() override;
    void WriteNodes(Quillet::Xml::Node* first) override;
    void SetAppliedSoapAction(const std::string& text) override;
    void SetFaultStatus() override;
    void SetOkStatus() override;
    void SendFault(int32_t code, const std::string& faultString,
                   const std::string& faultActor, Quillet::Xml::Node* detail) override;
    void CreateDetailElement(Quillet::Ref<Quillet::Xml::ElementNode>& out) override;
    void Finish() override;
    void FinishFault() override;
    void ResetOk() override;
    void ResetFault() override;
    void ResetFaultAndClose() override;
    void SendTooLarge(const std::string& text) override;

  private:
    void WriteHead();
    void WriteTail();

    Quillet::Ref<Quillet::Http::Response> _response;
    Quillet::Ref<Quillet::Service::Logger> _logger;
    uint8_t _headWritten = 0;
};

// Caching off and "text/xml; charset=utf-8": at the start of each POST and
// after each reset.
void ApplyContentSettings(Quillet::Http::Response* response);

}  // namespace Ostik::Soap::Service
