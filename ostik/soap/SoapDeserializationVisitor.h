#pragma once
// The SOAP value encoding read from an already parsed element tree: a
// source for the deserializer driver that answers each field by moving a
// cursor over the child elements in document order. It relies on the
// writer's order (properties in list order, absent optional ones missing).
// The walk keeps its open elements on a stack of its own.

#include "ostik/soap/Deserializer.h"
#include "quillet/system/Ref.h"

namespace Quillet::Xml {
class ElementNode;
}

namespace Ostik {

class SoapDeserializationVisitor : public DeserializationVisitor {
  public:
    // Starts over at another root element; a null type means anyType.
    virtual void Reset(Quillet::Xml::ElementNode* root, const Type* rootType) = 0;

  protected:
    ~SoapDeserializationVisitor() = default;
};

}  // namespace Ostik

namespace Ostik::Soap {

// A reader of the value at root (and, for a typed root array, its siblings
// of the same name). Without a version the root's "xmlns" ("urn:" and the
// namespace) and "versionId" name it; none found throws
// InvalidArgumentException. With localizedFault a fault at the root is
// expected in the localized form (holder, "fault", "localizedMessage").
// The caller keeps the tree alive while the visitor is used.
void CreateSoapDeserializationVisitor(const Version* version,
                                      Quillet::Xml::ElementNode* root,
                                      Quillet::Ref<SoapDeserializationVisitor>& out,
                                      const Type* rootType, bool localizedFault);

// Reads the value at the element with the expected type (null: anyType).
void DeserializeElement(const Version* version, Quillet::Xml::ElementNode* element,
                        const Type* expected, bool localizedFault,
                        Quillet::Ref<Any>& result, MissingPropertyList* missing = nullptr,
                        const ServerGuidDefaults* guids = &GetServerGuidDefaults(),
                        PendingLinkList* links = nullptr);

}  // namespace Ostik::Soap
