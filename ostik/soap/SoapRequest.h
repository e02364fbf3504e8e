#pragma once
// One incoming SOAP request as the server's dispatcher sees it: the body as
// a reader (also asynchronously) and a few facts of the transport.

#include <opentracing/span.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace Ostik::Soap {

class SoapRequest : public Quillet::Reader {
  public:
    // The exception is null on success; a count of 0 is the end of the body.
    using ReadCallback = std::function<void(SoapRequest*, Quillet::Exception*, int32_t)>;

    // Null when tracing is off.
    virtual std::shared_ptr<opentracing::SpanContext> GetSpanContext() = 0;
    // Each: whether the value is present; when it is, out gets it.
    virtual bool GetSoapAction(std::string& out) = 0;
    virtual bool GetUserAgent(std::string& out) = 0;
    virtual bool GetClientId(std::string& out) = 0;
    // The body length the head declares; -1 when it declares none.
    virtual int64_t GetDeclaredLength() = 0;
    // Reads up to length bytes of the body into buffer; the callback never
    // runs inside this call.
    virtual void AsyncRead(char* buffer, int32_t length, ReadCallback callback) = 0;

  protected:
    ~SoapRequest() = default;
};

}  // namespace Ostik::Soap
