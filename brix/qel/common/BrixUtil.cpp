#include "brix/qel/common/BrixUtil.h"

#include <cxxabi.h>

#include <cstdlib>
#include <vector>

#include "brix/qel/common/AgentSettings.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;

namespace Brix {

namespace {

constexpr uint32_t kMaxStringSize = 2048;
constexpr char kVolumesPrefix[] = "/tarvo/volumes/";

Quillet::Service::Logger* Root() {
    return Quillet::Service::GetDefaultLogger();
}

}  // namespace

void WriteString(const std::string& text, std::ostream& out) {
    out << text.size() << ' ';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool ReadString(std::istream& in, std::string& out) {
    uint32_t size = 0;
    in >> size;
    if (size > kMaxStringSize || !in.good()) {
        QUILLET_LOG(Root(), Level::Error,
                    "[Brix::ReadString] Invalid string strSize = %1, iss.good() = %2, "
                    "iss.bad()=%3, iss.eof()=%4, iss.fail()=%5",
                    size, in.good(), in.bad(), in.eof(), in.fail());
        return false;
    }
    if (size == 0) {
        out.clear();
        return true;
    }
    in.get();  // the separator, whatever it is
    std::vector<char> buffer(size + 1, '\0');
    in.read(buffer.data(), size);
    if (!in.good()) {
        QUILLET_LOG(Root(), Level::Error, "[Brix::ReadString] Invalid string content");
        return false;
    }
    out.assign(buffer.data());
    return true;
}

std::string GetDatastorePath(const std::string& filePath) {
    const size_t slash = filePath.find('/', sizeof kVolumesPrefix - 1);
    return slash == std::string::npos ? filePath : filePath.substr(0, slash);
}

bool IsOmbrelPath(const std::string& path) {
    return path.rfind("/tarvo/volumes/ombrel:", 0) == 0;
}

bool IsDraloPath(const std::string& path) {
    return path.rfind("/tarvo/volumes/dralo:", 0) == 0;
}

bool IsDraloDatastore(const std::string& filePath) {
    return IsDraloPath(GetDatastorePath(filePath));
}

std::string GetParentPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

void AppendIf(std::string& text, const char* suffix, bool condition) {
    if (condition) text += suffix;
}

Ostik::DataObject* FindByKey(const std::string& key, const Ostik::DataArrayBase* array) {
    if (!array) return nullptr;
    for (const Quillet::Ref<Ostik::Any>& element : array->elements) {
        auto* object = dynamic_cast<Ostik::DataObject*>(element.GetPtr());
        if (!object) continue;
        const auto& properties = object->GetDataType()->GetPropertyList();
        if (!properties.empty() && properties.front()->GetString(object) == key)
            return object;
    }
    return nullptr;
}

void UpdateFromConfig(AgentSettings& from, const char* key, int64_t defaultValue,
                      int64_t factor, int64_t& target) {
    try {
        const int64_t value = from.GetStoreLong(defaultValue, key);
        if (value * factor == target) return;
        QUILLET_LOG(Root(), Level::Verbose,
                    "[Brix::UpdateFromConfig] Getting new value for %1 : %2 (%3)", key,
                    value, value * factor);
        target = value * factor;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Root(), Level::Error,
                    "[Brix::UpdateFromConfig] Error setting %1: %2 - ignoring", key, e);
    }
}

void UpdateFromConfig(const char* key, int64_t defaultValue, int64_t factor,
                      int64_t& target) {
    UpdateFromConfig(*ProcessSettings(), key, defaultValue, factor, target);
}

void UpdateFromConfig(const char* key, int64_t defaultValue, int64_t& target) {
    UpdateFromConfig(key, defaultValue, 1, target);
}

bool ThrottleMessage(const std::string& key, ThrottleMap& map, uint32_t limit,
                     uint32_t windowUs, std::string& prefix, int64_t nowUs) {
    Quillet::Ref<LogErrorEntry>& entry = map[key];
    if (!entry) entry = new LogErrorEntry;
    const int64_t window = windowUs;
    if (nowUs - entry->lastSeen > window) entry->count = 0;
    entry->lastSeen = nowUs;
    ++entry->count;
    if (entry->count > limit && entry->lastLogged && nowUs - *entry->lastLogged <= window)
        return false;
    const int64_t missed =
        static_cast<int64_t>(entry->count) - static_cast<int64_t>(entry->loggedCount);
    if (missed > 1) prefix += "[" + std::to_string(missed) + " times] ";
    entry->lastLogged = nowUs;
    entry->loggedCount = entry->count;
    return true;
}

std::string FormatDemangled(const char* mangledName) {
    if (!mangledName) return "(Demangle: null symbol)";
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangledName, nullptr, nullptr, &status);
    std::string text;
    switch (status) {
        case 0:
            text = demangled;
            break;
        case -1:
            text = "(Demangle: memory allocation error)";
            break;
        case -2:
            text = "(Demangle: invalid mangled name)";
            break;
        case -3:
            text = "(Demangle: invalid arguments)";
            break;
        default:
            text = "(Demangle: unknown error)";
            break;
    }
    std::free(demangled);
    return text;
}

bool WorkQueue::Start(bool keepQueued) {
    SetStatsEnabled(KvxConfig::GetBool(IsStatsEnabled(), "qel.profile.enabled"));
    return KvxWorkQueue::Start(keepQueued);
}

void WorkQueue::Dump(WorkQueue* queue, Quillet::Writer* writer, int indent) {
    const std::string spaces(indent > 0 ? static_cast<size_t>(indent) : 0, ' ');
    auto line = [&](const char* label, const std::string& value) {
        const std::string text = spaces + label + " = " + value + "\n";
        writer->Write(text.data(), static_cast<int32_t>(text.size()));
    };
    line("_numThreads", std::to_string(queue->GetNumThreads()));
    line("_started      ", queue->IsStarted() ? "true" : "false");
    line("_postHook     ", queue->HasPostHook() ? "bound functor" : "empty functor");
    line("_items.size() ", std::to_string(queue->GetQueueSize()));
}

}  // namespace Brix
