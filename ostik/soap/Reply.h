#pragma once
// The answer to one incoming SOAP request: a writer of the body inside the
// envelope (the envelope head goes out before the first byte), the status,
// and the plain SOAP fault for failures before a version is known.

#include <cstdint>
#include <string>

#include "quillet/main/xml/Node.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Ostik::Soap {

// Fault codes by number.
enum FaultCode : int32_t {
    ClientFaultCode = 0,
    ServerFaultCode = 1,
    MustUnderstandFaultCode = 2,
    VersionMismatchFaultCode = 3,
};
const char* GetFaultCodeName(int32_t code);

// The envelope texts, shared by the client and the server.
extern const char kEnvelopeHead[];
extern const char kHeaderStart[];
extern const char kHeaderEnd[];
extern const char kBodyStart[];
extern const char kBodyEnd[];
extern const char kEnvelopeEnd[];
extern const char kSoapActionHeader[];
extern const char kAppliedSoapActionHeader[];

class Reply : public Quillet::Writer {
  public:
    void Sync() {}
    // Writes each node of the sibling chain from first as the body, then the
    // tail; a failure of the connection is logged, not thrown.
    virtual void WriteNodes(Quillet::Xml::Node* first) = 0;
    virtual void SetAppliedSoapAction(const std::string& text) = 0;
    // 500 and 200.
    virtual void SetFaultStatus() = 0;
    virtual void SetOkStatus() = 0;
    // A complete fault reply with status 500; detail may be null.
    virtual void SendFault(int32_t code, const std::string& faultString,
                           const std::string& faultActor, Quillet::Xml::Node* detail) = 0;
    // An empty "detail" element without prefix.
    virtual void CreateDetailElement(Quillet::Ref<Quillet::Xml::ElementNode>& out) = 0;
    // The envelope tail (after the head when nothing was written); completes
    // the HTTP response.
    virtual void Finish() = 0;
    virtual void FinishFault() = 0;
    // Back to an empty answer with status 200, 500, or 500 closing the
    // connection; fails once data went out.
    virtual void ResetOk() = 0;
    virtual void ResetFault() = 0;
    virtual void ResetFaultAndClose() = 0;
    // A complete 413 reply carrying text, closing the connection.
    virtual void SendTooLarge(const std::string& text) = 0;

  protected:
    ~Reply() = default;
};

}  // namespace Ostik::Soap
