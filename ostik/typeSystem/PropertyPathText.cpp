#include "ostik/typeSystem/PropertyPathText.h"

#include <array>

#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Ostik {

namespace {

bool IsNameStart(std::string_view path, size_t start) {
    return start < path.size() && (start == 0 || path[start - 1] == '.');
}

bool AfterBracket(std::string_view path, size_t start) {
    return start != 0 && start < path.size() && path[start - 1] == '[';
}

// The ranks of the 256 byte values.
const std::array<int32_t, 256>& Ranks() {
    static const std::array<int32_t, 256> ranks = [] {
        std::array<int32_t, 256> r{};
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            r[c] = letter ? c * 255 : c;
        }
        return r;
    }();
    return ranks;
}

}  // namespace

size_t PathNextElement(std::string_view path, size_t start) {
    const size_t length = path.size();
    size_t q;
    if (IsNameStart(path, start)) {
        q = path.find_first_of(".[", start);
        if (q == std::string_view::npos) return kPathEnd;
    } else if (AfterBracket(path, start) && path[start] != '"') {
        size_t close = path.find(']', start);
        if (close == std::string_view::npos) RaiseInvalidProperty(std::string(path));
        q = close + 1;
    } else if (AfterBracket(path, start)) {
        size_t i = start + 1;
        while (i < length && path[i] != '"') i += path[i] == '\\' ? 2 : 1;
        if (i + 1 >= length || path[i + 1] != ']') RaiseInvalidProperty(std::string(path));
        q = i + 2;
    } else {
        RaiseInvalidProperty(std::string(path));
    }
    if (q == length) return kPathEnd;
    if ((path[q] == '.' || path[q] == '[') && q + 1 < length) return q + 1;
    RaiseInvalidProperty(std::string(path));
}

std::string PathElementText(std::string_view path, size_t start) {
    const size_t next = PathNextElement(path, start);
    if (next == kPathEnd) return std::string(path.substr(start));
    return std::string(path.substr(start, next - 1 - start));
}

std::string PathThrough(std::string_view path, size_t start) {
    const size_t next = PathNextElement(path, start);
    if (next == kPathEnd) return std::string(path);
    return std::string(path.substr(0, next - 1));
}

int32_t ComparePropertyPaths(std::string_view a, std::string_view b) {
    const std::array<int32_t, 256>& rank = Ranks();
    const size_t shorter = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < shorter; ++i) {
        if (a[i] != b[i]) {
            return rank[static_cast<unsigned char>(a[i])] - rank[static_cast<unsigned char>(b[i])];
        }
    }
    return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

void RaiseInvalidProperty(const std::string& path) {
    TypeRegistry* registry = TypeRegistry::Get();
    const Type* type = registry ? registry->FindType("pravl.query.InvalidProperty") : nullptr;
    if (auto* faultType = dynamic_cast<const DataObjectType*>(type)) {
        Quillet::Ref<DataObject> made = faultType->CreateInstance();
        auto* fault = dynamic_cast<MethodFault*>(made.GetPtr());
        DataProperty* name = faultType->FindProperty("name");
        if (fault && name) {
            name->SetString(fault, path);
            fault->Throw();
        }
    }
    throw Fault::InvalidArgument::Exception(Quillet::Optional<std::string>(path));
}

size_t PropertyPath::NextElement(std::string_view path, size_t position) {
    return PathNextElement(path, position);
}

std::string PropertyPath::ElementAt(std::string_view path, size_t position) {
    return PathElementText(path, position);
}

std::string PropertyPath::PrefixThrough(std::string_view path, size_t position) {
    return PathThrough(path, position);
}

}  // namespace Ostik
