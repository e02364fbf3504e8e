// Stored data-object text: the shared reader that tries the SOAP form and
// falls back to the configuration text form under "val", then the
// configuration form read directly in the brix module's served version, so
// the result filter completes what that version requires.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzBrix.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxObjectText.h"
#include "kvx/common/KvxResultFilter.h"
#include "ostik/soap/ConfigText.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"

using Quillet::Ref;

namespace {

// The App's logs go to a private directory, warnings and below dropped: a
// refused text logs its reason.
void StartApp() {
    static bool started = [] {
        char pattern[] = "/tmp/qelFuzzTextXXXXXX";
        const std::string dir = ::mkdtemp(pattern);
        const std::string path = dir + "/qel.cfg";
        std::ofstream(path) << "<ConfigRoot><log><outputToConsole>false</outputToConsole>"
                               "<directory>"
                            << dir << "</directory><name>fuzz</name><level>error</level></log>"
                               "</ConfigRoot>\n";
        if (!KvxCommon_Init({.name = "qel"}, path)) std::abort();
        // After the App's own exit handlers, which run first.
        static std::string removed = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        FuzzBrix::Version();
        return true;
    }();
    (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StartApp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Ref<Ostik::Any> result;
    try {
        KvxUtil_DeserializeObject(result, text, true);
    } catch (const Quillet::Exception& e) {
        // QEL_FUZZ_SHOW=1 prints the reason while an input is replayed.
        if (std::getenv("QEL_FUZZ_SHOW")) std::fprintf(stderr, "refused: %s\n", e.what());
    }
    if (std::getenv("QEL_FUZZ_SHOW"))
        std::fprintf(stderr, "read: %s\n", result ? result->GetType()->GetName().c_str() : "null");

    std::string copy = text;
    Ref<Quillet::Service::Config> config;
    Ref<Quillet::Service::Config::View> view;
    try {
        Quillet::Service::CreateXmlConfigFromString(copy, config, true);
        config->Load();
        config->GetView("val", view);
    } catch (const Quillet::Exception&) {
        return 0;
    }
    Ref<KvxResultFilter> filter = KvxResultFilter_Get();
    result = nullptr;
    try {
        Ostik::DeserializeFromConfig(result, view.GetPtr(), "", 0, filter.GetPtr(),
                                     FuzzBrix::Version(), "");
    } catch (const Quillet::Exception&) {
    }
    return 0;
}
