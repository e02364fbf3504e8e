// Property paths and the compilation of filter specifications into traversal
// rules. The input is a small script of filter specifications (below); every
// path it names goes through the path tokenizer, parent, key and index
// parsing and the path order, whose documented properties are checked, and
// the filter specs are compiled against the brix module's served version
// and without a version, in both traversal skip modes. A refused
// specification raises its fault; nothing else may happen.
//
// Script, one statement a line, words split at blanks:
//   F                        a new FilterSpec (the first one is implied)
//   M                        the current FilterSpec reports missing objects
//   P <type> <path>...       a PropertySpec; "P* <type>" asks for all properties
//   T <name> <type> <path> [!] <selection>...
//                            a TraversalSpec ("-" for no name, "!" to skip),
//                            kept for a later selection list
//   O <type> <id> [!] <selection>...
//                            an ObjectSpec of a reference of that managed type
// A selection is "@name" (a SelectionSpec by name) or "#k" (the k-th
// TraversalSpec defined so far; each is used once, as the wire format can
// only nest them).

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/FuzzBrix.h"
#include "ostik/propertyCollector/Rules.h"
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
using namespace Ostik;
namespace Q = Ostik::Core::PropertyCollector_;

namespace {

int Sign(int32_t v) { return (v > 0) - (v < 0); }

// Walks one path; a malformed one raises its fault part way, which is fine.
void WalkPath(const std::string& path) {
    try {
        for (size_t s = 0; s != kPathEnd;) {
            const size_t next = PathNextElement(path, s);
            (void)PathElementText(path, s);
            (void)PathThrough(path, s);
            if (IsKeyElementStart(path, s)) {
                (void)PathParseKey(path, s);
            } else if (IsIndexElementStart(path, s)) {
                (void)PathParseIndex(path, s);
            } else if (!IsNameElementStart(path, s)) {
                std::abort();  // an element that is none of the three
            }
            s = next;
        }
        if (PathLastElement(path) != 0) (void)PathParent(path);
    } catch (const MethodFault::Exception&) {
        return;
    }
    const std::string upper = PathUpperBound(path);
    if (ComparePropertyPaths(path, upper) >= 0) std::abort();
    if (ComparePropertyPaths(path + ".x", upper) >= 0) std::abort();
}

// The order: antisymmetric, zero only for equal texts, a path directly
// before its sub-paths.
void CheckOrder(const std::string& a, const std::string& b) {
    const int32_t ab = ComparePropertyPaths(a, b);
    if (Sign(ab) != -Sign(ComparePropertyPaths(b, a))) std::abort();
    if ((ab == 0) != (a == b)) std::abort();
    if (a != b && IsSameOrSubPath(b, a) && ab >= 0) std::abort();
}

struct Script {
    Ref<DataArray<Q::FilterSpec>> specs{DataArray<Q::FilterSpec>::CreateEmpty()};
    std::vector<Ref<Q::TraversalSpec>> traversals;  // null once used
    std::vector<std::string> paths;

    Q::FilterSpec* Current() {
        if (specs->GetLength() == 0) Add();
        return specs->Get(specs->GetLength() - 1);
    }
    void Add() {
        Ref<Q::FilterSpec> spec(new Q::FilterSpec());
        spec->GetPropSet();
        spec->GetObjectSet();
        specs->Append(spec.GetPtr());
    }
    // The words from index on as a selection list.
    Ref<DataArray<Q::SelectionSpec>> Selections(const std::vector<std::string>& words, size_t index) {
        Ref<DataArray<Q::SelectionSpec>> out(DataArray<Q::SelectionSpec>::CreateEmpty());
        for (; index < words.size(); ++index) {
            const std::string& word = words[index];
            if (word.size() > 1 && word[0] == '@') {
                Ref<Q::SelectionSpec> byName(new Q::SelectionSpec());
                byName->name = word.substr(1);
                out->Append(byName.GetPtr());
            } else if (word.size() > 1 && word[0] == '#') {
                const size_t k = std::strtoul(word.c_str() + 1, nullptr, 10);
                if (k < traversals.size() && traversals[k]) {
                    out->Append(traversals[k].GetPtr());
                    traversals[k] = nullptr;
                }
            }
        }
        return out;
    }
    void Line(const std::vector<std::string>& w) {
        if (w.empty()) return;
        const std::string& op = w[0];
        if (op == "F") return Add();
        if (op == "M") {
            Current()->reportMissingObjectsInResults = 1;
        } else if ((op == "P" || op == "P*") && w.size() >= 2) {
            Ref<Q::PropertySpec> spec(new Q::PropertySpec());
            spec->type = w[1];
            if (op == "P*") spec->all = 1;
            std::vector<PropertyPath> named(w.begin() + 2, w.end());
            paths.insert(paths.end(), w.begin() + 2, w.end());
            if (!named.empty()) spec->pathSet = new Array<PropertyPath>(std::move(named));
            Current()->GetPropSet()->Append(spec.GetPtr());
        } else if (op == "T" && w.size() >= 4) {
            Ref<Q::TraversalSpec> spec(new Q::TraversalSpec());
            if (w[1] != "-") spec->name = w[1];
            spec->type = w[2];
            spec->path = w[3];
            paths.push_back(w[3]);
            size_t next = 4;
            if (next < w.size() && w[next] == "!") {
                spec->skip = 1;
                ++next;
            }
            spec->selectSet = Selections(w, next);
            traversals.push_back(spec);
        } else if (op == "O" && w.size() >= 3) {
            const Type* type = TypeRegistry::Get()->FindType(w[1]);
            const auto* managed = dynamic_cast<const ManagedObjectType*>(type);
            if (!managed) return;
            Ref<Q::ObjectSpec> spec(new Q::ObjectSpec());
            spec->obj = MoRef::Create(managed, w[2]);
            size_t next = 3;
            if (next < w.size() && w[next] == "!") {
                spec->skip = 1;
                ++next;
            }
            spec->selectSet = Selections(w, next);
            Current()->GetObjectSet()->Append(spec.GetPtr());
        }
    }
};

void Compile(const Version* version, DataArray<Q::FilterSpec>* specs, bool skipMode) {
    try {
        Ref<PropertyProviderGraph::Rules> rules(new PropertyProviderGraph::Rules(version, specs, skipMode));
        rules->ForEachRoot([](MoRef* root, bool) { (void)root->GetId(); });
        for (const auto& [type, nodeType] : rules->_nodeTypes) {
            for (const std::string& path : nodeType->_fetchPaths) {
                (void)nodeType->IsTraversalPath(path, true);
                (void)nodeType->IsTraversalOnlyPath(path, false);
            }
            nodeType->ForEachEdgeType([](PropertyProviderGraph::EdgeType* edge) { (void)edge->Follows(edge); });
        }
    } catch (const MethodFault::Exception&) {
        // A refused specification.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::None);
    FuzzBrix::Version();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Script script;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words.push_back(word);
        script.Line(words);
    }
    for (const std::string& path : script.paths) WalkPath(path);
    for (size_t i = 0; i < script.paths.size() && i < 16; ++i) {
        for (size_t j = 0; j < script.paths.size() && j < 16; ++j) CheckOrder(script.paths[i], script.paths[j]);
    }
    const bool skipMode = data[0] & 1;
    Compile(FuzzBrix::Version(), script.specs.GetPtr(), skipMode);
    Compile(nullptr, script.specs.GetPtr(), !skipMode);
    return 0;
}
