/*
 * Admits incoming SOAP requests and works out which API version serves each one. HandleRequest
 * applies the size limit and passes what remains to a RequestDispatcher, along with this handler.
 * ResolveVersion then searches maps filled by AddVersion and AddDefaultVersion, while CheckLogin
 * applies the rule set by RequireLogin. Neither the maps nor that rule are locked here, so
 * registration should be over before requests run concurrently.
 */
#include "ostik/soap/service/SoapRequestHandler.h"

#include "ostik/rpc/RequestDispatcher.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Ostik::Soap {

using namespace Quillet::Service;
using Quillet::FormatString;
using Quillet::Ref;

// --- SupportedVersion ------------------------------------------------------

SupportedVersion::SupportedVersion(Logger* logger, const Version* version)
    : _logger(logger), _version(version) {}

std::string SupportedVersion::GetNamespaceKey() const {
    return "urn:" + Ostik::GetNamespaceKey(*_version);
}

// Decides whether a request that names only a body namespace can reach this version. A version
// without a wire id has no separate URI, so it must qualify.
bool SupportedVersion::IsDefaultEligible() const {
    return _version->GetWireId().empty() ||
           (_version->GetFlags() & VersionFlagNamespaceDefault) != 0;
}

// With key "urn:abc" and wire id "7.0" this gives "urn:abc/7.0"; with an empty id it is the key
// alone. ResolveVersion compares whole strings against this form.
std::string SupportedVersion::GetVersionUri() const {
    const std::string& id = _version->GetWireId();
    return id.empty() ? GetNamespaceKey() : FormatString("%1/%2", GetNamespaceKey(), id);
}

Ref<Logger> CreateVersionLogger(Logger* parent, const Version* version) {
    std::string name = FormatString("Req@%1", version->GetName());
    // Names stay within 20 characters: a longer one keeps its first 17 and gains three dots.
    // "Req@" takes four, so version names of up to 16 characters appear whole.
    if (name.size() > 20) name = name.substr(0, 17) + "...";
    Ref<Logger> logger;
    CreateLogger(logger, parent ? parent : GetDefaultLogger(), name);
    QUILLET_LOG(logger.GetPtr(), Level::Info, "Created version logger for %1 (%2)",
                version->GetName(), version->GetWireId());
    return logger;
}

Ref<SupportedVersion> CreateSupportedVersion(Logger* parent, const Version* version) {
    return Quillet::MakeRef<SupportedVersion>(
        CreateVersionLogger(parent, version).GetPtr(), version);
}

// --- OstikSoapRequestHandler ---------------------------------------------------

OstikSoapRequestHandler::OstikSoapRequestHandler(Logger* logger, std::string serverGuid,
                                                 AdapterServer* adapterServer)
    : _logger(logger), _serverGuid(std::move(serverGuid)), _adapterServer(adapterServer) {
    ReadConfiguration();
}

OstikSoapRequestHandler::~OstikSoapRequestHandler() = default;

// Called from the constructor. Without an application or a configuration, every limit keeps its
// initial value.
void OstikSoapRequestHandler::ReadConfiguration() {
    App* app = GetApp();
    if (!app || !app->GetConfig()) return;
    Ref<Config::View> root;
    app->GetConfig()->GetRootView(root);
    Ref<Config::View> view;
    if (root->GetView("ostik/soapRequest", view)) {
        view->GetInt64("maxDocSize", _maxDocSize);
        view->GetInt("maxDepth", _maxDepth);
        view->GetInt("maxElements", _maxElements);
        view->GetInt64("maxUnauthenticatedDocSize", _maxUnauthenticatedDocSize);
    } else if (root->GetView("quillet/xml/doc", view)) {
        view->GetInt64("maxChars", _maxDocSize);
        view->GetInt("maxDepth", _maxDepth);
        view->GetInt("maxNodes", _maxElements);
    }
    if (root->GetView("ostik/sso", view) && view->HasValue("clockTolerance")) {
        // Read into a local first, so zero, a negative number or a value that fails to parse
        // leaves _clockTolerance as it was. The handler is still constructed, with a warning in
        // the log.
        int64_t tolerance = 0;
        try {
            view->GetInt64("clockTolerance", tolerance);
            if (tolerance >= 1) {
                _clockTolerance = tolerance;
            } else {
                QUILLET_LOG(
                    _logger.GetPtr(), Level::Warning,
                    "Invalid ostik/sso/clockTolerance (should be positive integer)");
            }
        } catch (const Quillet::Exception&) {
            QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                        "Invalid ostik/sso/clockTolerance (must be integer value)");
        }
    }
}

void OstikSoapRequestHandler::HandleRequest(SoapRequest* request, Reply* reply,
                                            Quillet::Session* session) {
    int64_t maximum = _maxDocSize;
    // The unauthenticated limit replaces the general one rather than adding to it. With limits of
    // 1000 and 100, a body of 500 is refused without authentication data and accepted with it.
    if (_maxUnauthenticatedDocSize > 0 && !(session && session->HasAuthData())) {
        maximum = _maxUnauthenticatedDocSize;
    }
    // Refused from the head alone: waiting for a body that long would hold
    // the connection until the read times out, and answer nothing.
    const int64_t declared = request->GetDeclaredLength();
    // A maximum of zero or less turns this check off, and a declared length equal to the maximum
    // passes. The dispatcher receives the same maximum for what it reads.
    if (maximum > 0 && declared > maximum) {
        const Ref<SoapRequest> held(request);
        const std::string text = FormatString(
            "Length of HTTP request body exceeds configured maximum; %1 > %2", declared,
            maximum);
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "%1\nreq: %2", text, held);
        try {
            reply->SendTooLarge(text);
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(_logger.GetPtr(), Level::Info, "Ignored failure to write reply; %1, %2",
                        held, e);
        }
        return;
    }
    Ref<RequestDispatcher> dispatcher =
        Quillet::MakeRef<RequestDispatcher>(request, reply, session, this, maximum);
    dispatcher->Start();
}

// Repeated calls add to the exempt methods but replace the fault factory. Until a factory is set,
// CheckLogin demands no login.
void OstikSoapRequestHandler::RequireLogin(
    const std::vector<const ManagedMethod*>& exempt, FaultFactory fault) {
    _exempt.insert(exempt.begin(), exempt.end());
    _loginFault = std::move(fault);
}

// A null result lets the call proceed. Otherwise the factory builds the fault for this target.
Ref<MethodFault> OstikSoapRequestHandler::CheckLogin(const ManagedMethod* method,
                                                     MoRef* target,
                                                     Quillet::Session* session) const {
    if (!_loginFault || _exempt.count(method) || (session && session->HasAuthData())) {
        return nullptr;
    }
    return _loginFault(target);
}

// A version with an empty wire id is filed by namespace only, one with an id by its URI, and one
// with both an id and the default flag under both. A key already taken throws instead of replacing
// the earlier entry.
void OstikSoapRequestHandler::AddVersion(SupportedVersion* version) {
    if (version->IsDefaultEligible()) {
        std::string key = version->GetNamespaceKey();
        if (!_byNamespace.emplace(key, Ref<SupportedVersion>(version)).second) {
            throw Quillet::AlreadyExistsException(key);
        }
    }
    if (!version->GetVersion()->GetWireId().empty()) {
        std::string uri = version->GetVersionUri();
        if (!_byVersionUri.emplace(uri, Ref<SupportedVersion>(version)).second) {
            throw Quillet::AlreadyExistsException(uri);
        }
    }
}

// Fills only the fallback map, one version per namespace. The version becomes reachable by its own
// URI or namespace through AddVersion.
void OstikSoapRequestHandler::AddDefaultVersion(SupportedVersion* version) {
    std::string key = version->GetNamespaceKey();
    if (!_defaults.emplace(key, Ref<SupportedVersion>(version)).second) {
        throw Quillet::AlreadyExistsException(key);
    }
}

void OstikSoapRequestHandler::Use(SupportedVersion* entry, Ref<Version>& version,
                                  Ref<Logger>& logger) {
    version = const_cast<Version*>(entry->GetVersion());
    logger = entry->GetLogger();
}

// Looks for a version URI in the header first, then in SOAPAction, and turns to the body namespace
// only when neither gives one. Error text is appended to what the caller passed in.
bool OstikSoapRequestHandler::ResolveVersion(
    const Quillet::Optional<std::string>& headerUri, const std::string& bodyNamespace,
    SoapRequest* request, Reply* reply, Ref<Version>& version, Ref<Logger>& logger,
    std::string& errorText, int32_t& errorCode) {
    std::string uri;
    const bool fromHeader = headerUri.IsSet();
    if (fromHeader) {
        uri = headerUri.GetValue();
    } else if (request->GetSoapAction(uri) && uri.size() > 1 && uri.front() == '"' &&
               uri.back() == '"') {
        uri = uri.substr(1, uri.size() - 2);
    }
    if (!uri.empty()) {
        if (IsFeatureSwitchEnabled() && !fromHeader) {
            Ref<CompositeVersion> composite = ResolveCompositeVersion(uri);
            // A null composite means the URI is not a composite one, and the ordinary lookup below
            // goes on.
            version = composite.GetPtr();
            if (composite) {
                // Served when some registered version URI names its namespace.
                const std::string prefix = composite->GetName() + "/";
                for (const auto& [key, entry] : _byVersionUri) {
                    // Position 4 skips "urn:", which every key starts with. For a composite named
                    // "abc" the prefix "abc/" matches "urn:abc/7.0" but not "urn:abcd/7.0", thanks
                    // to the slash.
                    if (key.compare(4, prefix.size(), prefix) == 0) {
                        // A composite is not a registered entry with a logger of its own, so one
                        // is created for it.
                        logger =
                            CreateVersionLogger(_logger.GetPtr(), composite.GetPtr());
                        return true;
                    }
                }
                return false;
            }
        }
        auto found = _byVersionUri.find(uri);
        if (found != _byVersionUri.end()) {
            Use(found->second.GetPtr(), version, logger);
            return true;
        }
        // The body namespace as written, "urn:" included.
        auto fallback = _defaults.find(bodyNamespace);
        // A URI from the header is binding and never falls back. An unknown SOAPAction such as
        // "urn:abc/9.9" is still served if the body namespace "urn:abc" has a default.
        if (fromHeader || fallback == _defaults.end()) {
            QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                        "Unsupported version URI; %1, %2", uri,
                        static_cast<const Quillet::Object*>(request));
            errorCode = 1;
            errorText += FormatString("Unsupported version URI \"%1\"", uri);
            return false;
        }
        SupportedVersion* entry = fallback->second.GetPtr();
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                    "Unrecognized version URI; using default handler; %1, action: %2, %3",
                    uri, entry->GetVersionUri(),
                    static_cast<const Quillet::Object*>(request));
        // Tells the client which version was applied in place of the one it asked for. This sets a
        // response header, so it has to happen before any body output.
        reply->SetAppliedSoapAction(entry->GetVersionUri());
        Use(entry, version, logger);
        return true;
    }
    if (bodyNamespace.empty()) {
        errorText += "Unspecified namespace in content of SOAP Body";
        return false;
    }
    // Only versions that passed IsDefaultEligible are found here; the others need their full URI.
    auto found = _byNamespace.find(bodyNamespace);
    if (found == _byNamespace.end()) {
        errorText += FormatString("Unsupported namespace \"%1\" in content of SOAP body",
                                  bodyNamespace);
        return false;
    }
    Use(found->second.GetPtr(), version, logger);
    return true;
}

}  // namespace Ostik::Soap
