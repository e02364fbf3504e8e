#include "kvx/common/KvxObjectText.h"

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxResultFilter.h"
#include "ostik/soap/ConfigText.h"
#include "ostik/soap/Deserializer.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

constexpr size_t kScratchSize = 4096;

// The newest served version of the module that defines the type, or the
// type's own when that does not include it. The text names it, so that the
// reader resolves the same version; text written without one would be read
// in its namespace's default version, which may not know the type.
const Ostik::Version* DefaultVersionOf(const Ostik::Type* type) {
    const Ostik::Version* own = type->GetVersion();
    Ref<Ostik::Version> newest = Ostik::GetCurrentVersion(own->GetNamespaceIndex(), false);
    // Versions live as long as the process.
    if (newest && newest->IsCompatible(own)) return newest.GetPtr();
    return own;
}

}  // namespace

void Ostik::SerializeToString(std::string& result, const DataObject* object,
                              const Version* version) {
    result = object ? Soap::SerializeToXmlString(object, kScratchSize, version) : std::string();
}

void Ostik::SerializeToString(std::string& result, const DataObject* object) {
    SerializeToString(result, object, object ? DefaultVersionOf(object->GetType()) : nullptr);
}

void KvxUtil_DeserializeObject(Ref<Ostik::Any>& result, const std::string& text,
                               bool throwErrors) {
    result = nullptr;
    if (text.empty()) return;
    Ref<KvxResultFilter> filter = KvxResultFilter_Get();
    try {
        Ostik::DeserializeFromString(text, result, nullptr, nullptr, filter.GetPtr(),
                                     &Ostik::GetServerGuidDefaults());
        return;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(KvxLog::UtilEx(), Level::Verbose,
                    "Failed to deserialize object using SOAP deserializer: %1", &e);
    }
    result = nullptr;

    // The configuration reads from and writes to its own copy of the text.
    std::string copy = text;
    Ref<Quillet::Service::Config> config;
    Ref<Quillet::Service::Config::View> view;
    try {
        Quillet::Service::CreateXmlConfigFromString(copy, config, true);
        config->Load();
        config->GetView("val", view);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(KvxLog::UtilEx(), Level::Warning, "Failed to load XMLStringConfig %1;", &e);
        if (throwErrors) throw;
        return;
    }
    try {
        Ostik::DeserializeFromConfig(result, view.GetPtr(), "", 0, filter.GetPtr(), nullptr, "");
    } catch (const Quillet::TypeMismatchException& e) {
        QUILLET_LOG(KvxLog::UtilEx(), Level::Verbose,
                    "Failed to deserialize object using Config deserializer: %1", &e);
    } catch (const Quillet::Xml::XMLParseException& e) {
        QUILLET_LOG(KvxLog::UtilEx(), Level::Warning,
                    "Failed to parse xml in deserizalizing object from config at %1: %2;",
                    e.GetLine(), &e);
        if (throwErrors) throw;
    }
}
