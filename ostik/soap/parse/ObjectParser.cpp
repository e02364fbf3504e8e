#include "ostik/soap/parse/ObjectParser.h"

#include <memory>

#include "ostik/soap/SoapBinding.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Format.h"
#include "quillet/system/Writer.h"

namespace Ostik::Soap::Parse {

using Quillet::FormatString;

namespace {

constexpr std::string_view kUrn = "urn:";

bool HasUrn(std::string_view ns) {
    return ns.substr(0, kUrn.size()) == kUrn;
}

// --- Serialized object ------------------------------------------------------

class ObjectContextHandler : public ContextHandler {
  public:
    ObjectContextHandler(const Version* version, const Type* staticType,
                         Quillet::Ref<Any>& result, MissingProperties* missing,
                         const ServerGuidDefaults* guids)
        : _version(version),
          _staticType(staticType ? staticType : GetType<Any>()),
          _result(result),
          _missing(missing),
          _guids(guids) {}

    bool WantsChildAttributes() const override { return _version == nullptr; }

    bool SetChildAttribute(std::string_view, std::string_view ns,
                           std::string_view localName, std::string_view value,
                           std::string& error) override {
        if (localName != "versionId") return true;
        if (!HasUrn(ns)) {
            error += FormatString(
                "\nnamespace \"%1\" for Version is expected to start with urn:", ns);
            return false;
        }
        VersionMap* map = VersionMap::Get();
        _version = map ? map->FindByWireId(std::string(ns.substr(kUrn.size())),
                                           std::string(value))
                       : nullptr;
        if (!_version) {
            error += FormatString("\nCannot find version for %1/%2", ns, value);
            return false;
        }
        return true;
    }

    ContextHandler* SelectContextHandler(std::string_view, std::string_view ns,
                                         std::string_view, std::string& error) override {
        if (!_version) {
            if (!HasUrn(ns)) {
                error += FormatString(
                    "\nnamespace \"%1\" for Version is expected to start with urn:", ns);
                return nullptr;
            }
            VersionMap* map = VersionMap::Get();
            _version =
                map ? map->FindNamespaceDefault(std::string(ns.substr(kUrn.size())))
                    : nullptr;
            if (!_version) {
                error += FormatString("\nCannot find version for \"%1\"", ns);
                return nullptr;
            }
        }
        _child.reset(CreateContextHandler(_version, _staticType, true, _missing, _guids));
        if (!_child) {
            error += FormatString(
                "\nNo handler found to parse serialized object of type %1, kind %2",
                _staticType->GetName(), static_cast<uint32_t>(_staticType->GetKind()));
            return nullptr;
        }
        return _child.get();
    }

    bool EndContext(std::string& error) override {
        if (!_child) {
            error += "\n<object> tag not found";
            return false;
        }
        _child->GetResult(_result);
        return true;
    }

    void AbortContext(std::string& error) override {
        error += FormatString("\nwhile parsing serialized object of type %1",
                              _staticType->GetName());
    }

  private:
    const Version* _version;
    const Type* _staticType;
    Quillet::Ref<Any>& _result;
    MissingProperties* _missing;
    std::unique_ptr<TypedContextHandler> _child;
    const ServerGuidDefaults* _guids;
};

// --- Response ---------------------------------------------------------------

struct ResponseSlots {
    const Version* version;
    const ManagedMethod* method;
    Quillet::Ref<Any>& result;
    MissingProperties* missing;
    const ServerGuidDefaults* guids;
    bool plainForm;
};

bool IsSoap(std::string_view ns, std::string_view localName, std::string_view expected) {
    return localName == expected && ns == kSoapEnvelopeNamespace;
}

ContextHandler* Unexpected(std::string_view qualifiedName, std::string& error) {
    error += FormatString("\nUnexpected element tag \"%1\" seen", qualifiedName);
    return nullptr;
}

class ReturnValueContextHandler : public ContextHandler {
  public:
    explicit ReturnValueContextHandler(const ResponseSlots& slots)
        : _slots(slots),
          _resultField(slots.method->GetResult()),
          _propertyRead(slots.method->GetProperty() != nullptr) {
        if (slots.method->IsTask() && !slots.plainForm) {
            _expected = slots.method->GetTaskType();
        } else if (_resultField) {
            _expected = _resultField->GetType();
        }
    }

    ContextHandler* SelectContextHandler(std::string_view qualifiedName, std::string_view,
                                         std::string_view localName,
                                         std::string& error) override {
        if (localName != "returnval") return Unexpected(qualifiedName, error);
        if (!_expected) {
            error += "\nA return value was seen for a non-task method with a void result";
            return nullptr;
        }
        if (!_child) {
            _child.reset(CreateContextHandler(_slots.version, _expected, _propertyRead,
                                              _slots.missing, _slots.guids));
            if (!_child) {
                error += FormatString(
                    "\nNo handler found to parse return value of type %1, kind %2",
                    _expected->GetName(), static_cast<uint32_t>(_expected->GetKind()));
            }
            return _child.get();
        }
        if (!_propertyRead && _expected->GetKind() == TypeKind::Array)
            return _child.get();
        error += FormatString("\nArray result returned - expected one value of type %1",
                              _expected->GetName());
        return nullptr;
    }

    bool EndContext(std::string& error) override {
        if (_child) {
            _child->GetResult(_slots.result);
            return true;
        }
        if (!_expected) return true;
        // An empty array result is written as no element at all.
        if (!_propertyRead && _expected->GetKind() == TypeKind::Array) {
            _slots.result = static_cast<const ArrayType*>(_expected)->CreateArray();
            return true;
        }
        if (_resultField && !_resultField->IsOptional()) {
            error += FormatString(
                "\nThe return value was empty but a non-optional %1 was expected.",
                _expected->GetName());
            return false;
        }
        return true;
    }

    void AbortContext(std::string& error) override {
        if (!_expected) {
            error += "\nwhile parsing result of void function";
        } else if (_slots.version) {
            error += FormatString("\nwhile parsing return value of type %1, version %2",
                                  _expected->GetName(), _slots.version->GetName());
        } else {
            error += FormatString("\nwhile parsing return value of type %1",
                                  _expected->GetName());
        }
    }

  private:
    const ResponseSlots& _slots;
    const DataField* _resultField;
    bool _propertyRead;
    const Type* _expected = nullptr;
    std::unique_ptr<TypedContextHandler> _child;
};

class ResponseSOAPBodyContextHandler : public ContextHandler {
  public:
    explicit ResponseSOAPBodyContextHandler(const ResponseSlots& slots) : _slots(slots) {}

    ContextHandler* SelectContextHandler(std::string_view qualifiedName, std::string_view,
                                         std::string_view localName,
                                         std::string& error) override {
        if (localName != SoapBinding::ResponseElementName(_slots.method, _slots.plainForm))
            return Unexpected(qualifiedName, error);
        _child = std::make_unique<ReturnValueContextHandler>(_slots);
        return _child.get();
    }

    bool EndContext(std::string& error) override {
        if (_child) return true;
        error +=
            FormatString("\nExpected tag %1 not found",
                         SoapBinding::ResponseElementName(_slots.method, _slots.plainForm));
        return false;
    }

    void AbortContext(std::string& error) override {
        error += "\nwhile parsing SOAP body";
    }

  private:
    const ResponseSlots& _slots;
    std::unique_ptr<ReturnValueContextHandler> _child;
};

class ResponseSOAPEnvelopeContextHandler : public ContextHandler {
  public:
    explicit ResponseSOAPEnvelopeContextHandler(const ResponseSlots& slots)
        : _slots(slots) {}

    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override {
        if (!IsSoap(ns, localName, "Body")) return Unexpected(qualifiedName, error);
        _child = std::make_unique<ResponseSOAPBodyContextHandler>(_slots);
        return _child.get();
    }

    bool EndContext(std::string& error) override {
        if (_child) return true;
        error += "\nSOAP body not found";
        return false;
    }

    void AbortContext(std::string& error) override {
        error += "\nwhile parsing SOAP envelope";
    }

  private:
    const ResponseSlots& _slots;
    std::unique_ptr<ResponseSOAPBodyContextHandler> _child;
};

class ResponseContextHandler : public ContextHandler {
  public:
    explicit ResponseContextHandler(const ResponseSlots& slots) : _slots(slots) {}

    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override {
        if (!IsSoap(ns, localName, "Envelope")) return Unexpected(qualifiedName, error);
        _child = std::make_unique<ResponseSOAPEnvelopeContextHandler>(_slots);
        return _child.get();
    }

    bool EndContext(std::string& error) override {
        if (_child) return true;
        error += "\nSOAP envelope not found";
        return false;
    }

    void AbortContext(std::string& error) override {
        error += FormatString(
            "\nwhile parsing HTTP response for method %1\non object of type %2",
            _slots.method->GetName(), _slots.method->GetOwnerType()->GetName());
    }

  private:
    const ResponseSlots& _slots;
    std::unique_ptr<ResponseSOAPEnvelopeContextHandler> _child;
};

// Feeds the reader into the driver. A syntax error is thrown when asked for.
bool Feed(SaxParser& parser, ContextHandler& root, Quillet::Reader* reader,
          std::string& error, bool throwSyntaxErrors, const char* what) {
    auto failed = [&]() {
        if (throwSyntaxErrors && parser.HasExpatError()) {
            throw Quillet::Xml::XMLParseException(parser.GetExpatErrorText(),
                                                  parser.GetExpatErrorLine());
        }
        return false;
    };
    parser.PushRootHandler(&root);
    char* buffer = parser.GetBuffer();
    for (;;) {
        int32_t length;
        try {
            length = reader->Read(buffer, kParseBufferSize);
        } catch (const Quillet::Exception& e) {
            error += FormatString("\nUnexpected exception reading %1: %2", what,
                                  e.GetMessage());
            parser.Abort(error);
            return false;
        } catch (...) {
            error += FormatString("\nUnknown exception reading %1", what);
            parser.Abort(error);
            return false;
        }
        if (length > 0) {
            if (!parser.Parse(length, false, error)) return failed();
            buffer = parser.GetBuffer();
        } else if (length < 0) {
            if (!parser.Parse(0, true, error)) return failed();
            return true;
        }
    }
}

}  // namespace

ObjectParser::ObjectParser() : _parser(kParseBufferSize, kMaxParseDepth, 0) {
    _parser.DefinePrefix("xsi", kXsiNamespace);
}

bool ObjectParser::ParseObject(Quillet::Reader* reader, const Type* expected,
                               const Version* version, Quillet::Ref<Any>& result,
                               std::string& error, const ServerGuidDefaults* guids) {
    result = nullptr;
    _missing.clear();
    ObjectContextHandler root(version, expected, result, &_missing, guids);
    return Feed(_parser, root, reader, error, true, "serialized object");
}

ResponseParser::ResponseParser() : _parser(kParseBufferSize, kMaxParseDepth, 0) {}

bool ResponseParser::ParseResponse(Quillet::Reader* reader, const ManagedMethod* method,
                                   const Version* version, Quillet::Ref<Any>& result,
                                   std::string& error, const ServerGuidDefaults* guids,
                                   bool plainForm) {
    result = nullptr;
    _missing.clear();
    const ResponseSlots slots{version, method, result, &_missing, guids, plainForm};
    ResponseContextHandler root(slots);
    return Feed(_parser, root, reader, error, false, "HTTP response body");
}

}  // namespace Ostik::Soap::Parse
