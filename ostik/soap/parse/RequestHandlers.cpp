#include "ostik/soap/parse/RequestHandlers.h"

#include "ostik/rpc/RequestContext.h"
#include "ostik/typeSystem/BuiltinTypes.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Panic.h"

namespace Ostik::Soap::Parse {

using Quillet::FormatString;
using Quillet::Ref;

namespace {

// The part common to the OASIS Web Services Security namespaces.
constexpr std::string_view kWssPrefix = "http://docs.oasis-open.org/wss";
constexpr std::string_view kTaskSuffix = "_Task";

bool IsWss(std::string_view ns) {
    return ns.substr(0, kWssPrefix.size()) == kWssPrefix;
}

bool IsSoap(std::string_view ns, std::string_view localName, std::string_view expected) {
    return localName == expected && ns == kSoapEnvelopeNamespace;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.substr(text.size() - suffix.size()) == suffix;
}

ContextHandler* Unexpected(std::string_view qualifiedName, std::string& error) {
    error += FormatString("\nUnexpected element tag \"%1\" seen", qualifiedName);
    return nullptr;
}

std::string VersionText(const Version* version) {
    return GetNamespaceKey(*version) + "/" + version->GetWireId();
}

// Notices WS-Security content below a header element; never fails.
class WSSCheckerContextHandler : public ContextHandler {
  public:
    explicit WSSCheckerContextHandler(bool* flag) : _flag(flag) {}

    bool WantsAttributes() const override { return true; }
    bool SetAttribute(std::string_view, std::string_view ns, std::string_view,
                      std::string_view, std::string&) override {
        if (IsWss(ns)) *_flag = true;
        return true;
    }
    ContextHandler* SelectContextHandler(std::string_view, std::string_view ns,
                                         std::string_view, std::string&) override {
        if (IsWss(ns)) *_flag = true;
        // One nested checker serves every level below, made on demand; the
        // chain is as deep as the document, so it is released iteratively.
        if (!_nested) _nested = std::make_unique<WSSCheckerContextHandler>(_flag);
        return _nested.get();
    }
    bool EndContext(std::string&) override { return true; }
    void AbortContext(std::string&) override {}

    ~WSSCheckerContextHandler() override {
        std::unique_ptr<WSSCheckerContextHandler> next = std::move(_nested);
        while (next) next = std::move(next->_nested);
    }

  private:
    bool* _flag;
    std::unique_ptr<WSSCheckerContextHandler> _nested;
};

class RequestSOAPHeaderChildContextHandler : public ContextHandler {
  public:
    RequestSOAPHeaderChildContextHandler(const RequestSlots& slots, std::string_view ns,
                                         std::string_view localName)
        : _slots(slots), _ns(ns), _localName(localName) {}

    bool WantsXsiType() const override { return true; }
    bool SetXsiType(std::string_view type, std::string&) override {
        _typeGiven = true;
        _typeIsString =
            type == "string" || (type.size() >= 7 && EndsWith(type, ":string"));
        return true;
    }
    bool WantsAttributes() const override { return true; }
    bool SetAttribute(std::string_view, std::string_view ns, std::string_view localName,
                      std::string_view value, std::string&) override {
        if (IsWss(ns)) {
            *_slots.securityHeader = true;
        } else if (localName == "mustUnderstand") {
            if (ns == kSoapEnvelopeNamespace) {
                _soapMustUnderstand = true;
                _soapMustUnderstandOne = value == "1";
            } else {
                _mustUnderstand = value == "1";
            }
        }
        return true;
    }
    bool StartContext(std::string& error) override {
        if (_soapMustUnderstand) _mustUnderstand = _soapMustUnderstandOne;
        if (_typeGiven && !_typeIsString) {
            if (_mustUnderstand) {
                error +=
                    "xsi type, if present for tag with mustUnderstand=1, must be "
                    "\"string\"";
                return false;
            }
            if (_localName == "versionURI") {
                error += "xsi type, if present for <versionURI> tag, must be \"string\"";
                return false;
            }
        }
        return true;
    }
    bool OnCharacters(const char* text, int length, std::string&) override {
        if (!Ignored()) _text.append(text, static_cast<size_t>(length));
        return true;
    }
    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view,
                                         std::string& error) override {
        if (_typeGiven && _typeIsString) return Unexpected(qualifiedName, error);
        if (IsWss(ns)) *_slots.securityHeader = true;
        if (!_checker)
            _checker = std::make_unique<WSSCheckerContextHandler>(_slots.securityHeader);
        return _checker.get();
    }
    bool EndContext(std::string&) override {
        if (Ignored()) return true;
        if (_localName == "versionURI") _slots.headers->emplace(_ns, _text);
        if (_localName == "Security") return true;
        // The context is keyed by local name alone: a later element of the same
        // name in another namespace leaves the first value there (the versionURI
        // map above keeps one per namespace).
        Ref<Any> present;
        _slots.context->Get(_localName, present);
        if (!present) {
            _slots.context->Set(_localName,
                                Ref<Any>(Primitive<std::string>::Create(_text)).GetPtr());
        }
        return true;
    }
    void AbortContext(std::string& error) override {
        if (_typeGiven && _typeIsString) {
            error += FormatString(
                "\nwhile parsing string child of SOAP header with local name \"%1\"",
                _localName);
        } else {
            error += FormatString(
                "\nwhile parsing child of SOAP header with local name \"%1\"",
                _localName);
        }
    }

  private:
    bool Ignored() const { return _typeGiven && !_typeIsString; }

    const RequestSlots& _slots;
    std::string _ns;
    std::string _localName;
    std::string _text;
    std::unique_ptr<WSSCheckerContextHandler> _checker;
    bool _typeGiven = false;
    bool _typeIsString = false;
    bool _soapMustUnderstand = false;
    bool _soapMustUnderstandOne = false;
    bool _mustUnderstand = false;
};

class RequestSOAPHeaderContextHandler : public ContextHandler {
  public:
    explicit RequestSOAPHeaderContextHandler(const RequestSlots& slots) : _slots(slots) {}

    ContextHandler* SelectContextHandler(std::string_view, std::string_view ns,
                                         std::string_view localName,
                                         std::string&) override {
        if (IsWss(ns)) *_slots.securityHeader = true;
        _child =
            std::make_unique<RequestSOAPHeaderChildContextHandler>(_slots, ns, localName);
        return _child.get();
    }
    bool EndContext(std::string&) override { return true; }
    void AbortContext(std::string& error) override {
        error += "\nwhile parsing SOAP header";
    }

  private:
    const RequestSlots& _slots;
    std::unique_ptr<RequestSOAPHeaderChildContextHandler> _child;
};

class RequestMethodContextHandler : public ContextHandler {
  public:
    explicit RequestMethodContextHandler(const RequestSlots& slots) : _slots(slots) {
        if (*_slots.method) _parameters = &(*_slots.method)->GetParameters();
    }
    ~RequestMethodContextHandler() override = default;

    ContextHandler* SelectContextHandler(std::string_view qualifiedName, std::string_view,
                                         std::string_view localName,
                                         std::string& error) override {
        const Version* version = *_slots.version;
        if (localName == "_this") {
            if (_this) {
                error += "\nmultiple <_this> tags seen";
                return nullptr;
            }
            _this.reset(CreateContextHandler(version, GetType<ManagedObject>(), false,
                                             &_missing, _slots.guids));
            return _this.get();
        }
        if (!_this) {
            error += FormatString("\nGot <%1> tag when expecting <_this> tag", localName);
            return nullptr;
        }
        if (!_parameters) {
            if (localName != "prop") return Unexpected(qualifiedName, error);
            if (_prop) {
                error += "\nUnexpected multiple occurrances of property tag";
                return nullptr;
            }
            _prop.reset(CreateContextHandler(version, GetType<std::string>(), false,
                                             &_missing, _slots.guids));
            return _prop.get();
        }
        const std::vector<DataField*>& parameters = *_parameters;
        if (_index >= parameters.size()) {
            error += FormatString("\nTag %1 seen with no more properties expected.",
                                  localName);
            return nullptr;
        }
        if (_child) {
            const DataField* current = parameters[_index];
            if (localName == current->GetName()) {
                if (current->IsArray()) return _child.get();
                error +=
                    FormatString("\nSingle field %1 provided multiple times", localName);
                return nullptr;
            }
            TakeChild();
        }
        for (; _index < parameters.size(); ++_index) {
            const DataField* p = parameters[_index];
            const bool visible = p->IsVisibleIn(version);
            if (visible && localName == p->GetName()) break;
            if (visible && !p->IsOptional()) {
                error += FormatString("\nRequired parameter %1 is missing", p->GetName());
                return nullptr;
            }
            _slots.arguments->push_back(DefaultFor(p));
        }
        if (_index >= parameters.size()) return Unexpected(qualifiedName, error);
        const DataField* p = parameters[_index];
        _child.reset(
            CreateContextHandler(version, p->GetType(), false, &_missing, _slots.guids));
        if (!_child) {
            error += FormatString(
                "\nNo handler found to parse parameter %1 of type %2, kind %3",
                p->GetName(), p->GetType()->GetWireName(),
                static_cast<uint32_t>(p->GetType()->GetKind()));
            return nullptr;
        }
        return _child.get();
    }

    bool EndContext(std::string& error) override {
        if (!_this) {
            error += "\nExpected <_this> tag not found";
            return false;
        }
        Ref<Any> target;
        _this->GetResult(target);
        *_slots.target = dynamic_cast<MoRef*>(target.GetPtr());
        if (!*_slots.target) {
            error += "\nExpected <_this> tag not found";
            return false;
        }
        const Version* version = *_slots.version;
        if (_parameters) {
            const std::vector<DataField*>& parameters = *_parameters;
            if (_child) TakeChild();
            for (; _index < parameters.size(); ++_index) {
                const DataField* p = parameters[_index];
                if (p->IsVisibleIn(version) && !p->IsOptional()) {
                    error +=
                        FormatString("\nRequired parameter %1 is missing", p->GetName());
                    return false;
                }
                _slots.arguments->push_back(DefaultFor(p));
            }
            return true;
        }
        if (!_prop) {
            error += "\nExpected <prop> tag not found";
            return false;
        }
        Ref<Any> value;
        _prop->GetResult(value);
        auto* boxed = dynamic_cast<Primitive<std::string>*>(value.GetPtr());
        const std::string name = boxed ? boxed->GetValue() : std::string();
        const ManagedObjectType* type = (*_slots.target)->GetManagedType();
        ManagedProperty* property = type ? type->FindProperty(name) : nullptr;
        if (!property) {
            error += FormatString("\nUnable to locate property \"%1\"", name);
            return false;
        }
        ManagedMethod* getter = property->GetGetter();
        if (!getter) {
            error += FormatString("\nUnable to find accessor for property \"%1\"", name);
            return false;
        }
        if (!getter->IsVisibleIn(version)) {
            error +=
                FormatString("\nAccessor for property \"%1\" not visible in version %2",
                             name, VersionText(version));
            return false;
        }
        *_slots.method = getter;
        return true;
    }

    void AbortContext(std::string& error) override {
        if (_parameters) {
            error += FormatString("\nwhile parsing call information for method %1",
                                  (*_slots.method)->GetWireName());
        } else {
            error += "\nwhile parsing call information for managed property fetch";
        }
    }

  private:
    static Ref<Any> DefaultFor(const DataField* p) {
        if (p->IsArray()) {
            return static_cast<const ArrayType*>(p->GetType())->CreateArray();
        }
        return nullptr;
    }

    void TakeChild() {
        Ref<Any> value;
        _child->GetResult(value);
        _slots.arguments->push_back(value);
        _child.reset();
        ++_index;
    }

    const RequestSlots& _slots;
    const std::vector<DataField*>* _parameters = nullptr;
    size_t _index = 0;
    MissingProperties _missing;
    std::unique_ptr<TypedContextHandler> _this;
    std::unique_ptr<TypedContextHandler> _prop;
    std::unique_ptr<TypedContextHandler> _child;
};

class RequestSOAPBodyContextHandler : public ContextHandler {
  public:
    explicit RequestSOAPBodyContextHandler(const RequestSlots& slots) : _slots(slots) {}

    ContextHandler* SelectContextHandler(std::string_view, std::string_view ns,
                                         std::string_view localName,
                                         std::string& error) override {
        if (_child) {
            error += "\nmultiple request method tags found";
            return nullptr;
        }
        _slots.requestNamespace->assign(ns);
        if (!_slots.onBodyStart()) return nullptr;
        const Version* version = *_slots.version;
        QEL_VERIFY(version);
        if (localName == "Fetch") {
            *_slots.plainForm = true;
        } else {
            const std::string name(localName);
            ManagedMethod* method = FindMethod(version, name);
            if (!method) {
                error += FormatString("Unable to resolve WSDL method name %1 in %2 (%3)",
                                      name, version->GetName(), VersionText(version));
                return nullptr;
            }
            if (!method->IsVisibleIn(version)) {
                error +=
                    FormatString("Method \"%1\"%2\"%3\".", name,
                                 " is not defined in version ", VersionText(version));
                return nullptr;
            }
            *_slots.method = method;
            *_slots.plainForm = !EndsWith(name, kTaskSuffix);
        }
        _child = std::make_unique<RequestMethodContextHandler>(_slots);
        return _child.get();
    }

    bool EndContext(std::string& error) override {
        if (_child) return true;
        error += "\nrequest method tag not found";
        return false;
    }
    void AbortContext(std::string& error) override {
        error += "\nwhile parsing SOAP body";
    }

  private:
    // The WSDL name, which for a task method may leave out "_Task".
    static ManagedMethod* FindMethod(const Version* version, const std::string& name) {
        try {
            return version->FindMethod(name);
        } catch (const Quillet::NotFoundException&) {
        }
        if (EndsWith(name, kTaskSuffix)) return nullptr;
        try {
            ManagedMethod* method = version->FindMethod(name + std::string(kTaskSuffix));
            return method->IsTask() ? method : nullptr;
        } catch (const Quillet::NotFoundException&) {
            return nullptr;
        }
    }

    const RequestSlots& _slots;
    std::unique_ptr<RequestMethodContextHandler> _child;
};

}  // namespace

class RequestSOAPEnvelopeContextHandler : public ContextHandler {
  public:
    explicit RequestSOAPEnvelopeContextHandler(const RequestSlots& slots)
        : _slots(slots) {}

    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override {
        if (IsSoap(ns, localName, "Header")) {
            if (_header) {
                error += "\nmultiple SOAP header tags found";
                return nullptr;
            }
            if (_body) {
                error += "SOAP header should be before SOAP body";
                return nullptr;
            }
            _header = std::make_unique<RequestSOAPHeaderContextHandler>(_slots);
            return _header.get();
        }
        if (IsSoap(ns, localName, "Body")) {
            if (_body) {
                error += "\nmultiple SOAP body tags found";
                return nullptr;
            }
            *_slots.bodySeen = true;
            _body = std::make_unique<RequestSOAPBodyContextHandler>(_slots);
            return _body.get();
        }
        return Unexpected(qualifiedName, error);
    }
    bool EndContext(std::string& error) override {
        if (_body) return true;
        error += "\nSOAP body not found";
        return false;
    }
    void AbortContext(std::string& error) override {
        error += "\nwhile parsing SOAP envelope";
    }

  private:
    const RequestSlots& _slots;
    std::unique_ptr<RequestSOAPHeaderContextHandler> _header;
    std::unique_ptr<RequestSOAPBodyContextHandler> _body;
};

RequestContextHandler::RequestContextHandler(RequestSlots slots)
    : _slots(std::move(slots)) {}

RequestContextHandler::~RequestContextHandler() = default;

ContextHandler* RequestContextHandler::SelectContextHandler(
    std::string_view qualifiedName, std::string_view ns, std::string_view localName,
    std::string& error) {
    if (!IsSoap(ns, localName, "Envelope")) return Unexpected(qualifiedName, error);
    _envelope = std::make_unique<RequestSOAPEnvelopeContextHandler>(_slots);
    return _envelope.get();
}

bool RequestContextHandler::EndContext(std::string& error) {
    if (_envelope) return true;
    error += "\nSOAP envelope not found";
    return false;
}

void RequestContextHandler::AbortContext(std::string& error) {
    if (*_slots.method) {
        error += FormatString(
            "\nwhile parsing HTTP request for method %1\non object of type %2",
            (*_slots.method)->GetName(), (*_slots.method)->GetOwnerType()->GetName());
    } else {
        error += "\nwhile parsing HTTP request before method was determined";
    }
}

}  // namespace Ostik::Soap::Parse
