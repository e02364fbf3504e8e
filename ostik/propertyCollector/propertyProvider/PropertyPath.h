#pragma once
// Property paths beyond the tokenizer and the order of the type system: the
// element tests, parent, key and index parsing, the ordered path set, the
// builder that fills "[]" placeholders of a template, and the resolvers that
// follow a path through a value and through the types.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "quillet/system/Exception.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/PropertyPathText.h"

namespace Ostik {

class Any;
class ManagedProperty;
class MoRef;
class Type;
class Version;

// The start of the last element (0 for a one-element path).
size_t PathLastElement(std::string_view path);
// The path without its last element and the separator before it; a
// one-element path raises InvalidProperty.
std::string PathParent(std::string_view path);
// The integer of the index element at start; an empty or non-numeric index
// raises InvalidProperty.
int32_t PathParseIndex(std::string_view path, size_t start);
// The unescaped text of the key whose opening quote is at start.
std::string PathParseKey(std::string_view path, size_t start);

bool IsNameElementStart(std::string_view path, size_t start);
bool IsKeyElementStart(std::string_view path, size_t start);
bool IsIndexElementStart(std::string_view path, size_t start);

// path begins with prefix and ends there or continues with "." or "[".
bool IsSameOrSubPath(std::string_view path, std::string_view prefix);
// Sorts after path and all of its sub-paths.
std::string PathUpperBound(std::string_view path);

struct PropertyPathLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return ComparePropertyPaths(a, b) < 0;
    }
};
using PropertyPathSet = std::set<std::string, PropertyPathLess>;

// A template such as "recentTask[]" whose placeholders are filled in order.
class PropertyPathBuilder {
public:
    explicit PropertyPathBuilder(std::string pathTemplate) : _template(std::move(pathTemplate)) {}

    // Filling past the last placeholder throws InvalidArgumentException.
    PropertyPathBuilder& AppendKey(std::string_view key);
    PropertyPathBuilder& AppendIndex(int32_t index);
    PropertyPathBuilder& AppendMoRefKey(const MoRef& reference);
    // The built text once a placeholder is filled, else the template.
    const std::string& Text() const { return _position == 0 ? _template : _built; }

private:
    void Begin();
    void Advance();

    std::string _template;
    size_t _position = 0;  // 0: not started; kPathEnd: no placeholder left
    std::string _built;
};

class InvisiblePropertyException : public Quillet::Exception {
public:
    explicit InvisiblePropertyException(const std::string& path)
        : Quillet::Exception("InvisibleProperty: " + path), _path(path) {}
    InvisiblePropertyException(const InvisiblePropertyException&) = default;
    InvisiblePropertyException* Clone() const override { return new InvisiblePropertyException(*this); }
    [[noreturn]] void Throw() const override { throw InvisiblePropertyException(*this); }
    const std::string& GetPath() const { return _path; }

private:
    std::string _path;
};

// Follows path from value, the current value of the managed property that
// the path's first element names. True when the whole path resolved (result
// holds what it names); false for a missing element or an unset value on
// the way, and always false with removed.
bool ResolvePathValue(Any* value, const ManagedProperty* property, std::string_view path,
                      const Version* version, Quillet::Ref<Any>& result, bool removed = false);
// The type at the end of path, starting at the property's type; null when
// something on the way is not visible in version.
const Type* ResolvePathType(const ManagedProperty* property, std::string_view path,
                            const Version* version);

}  // namespace Ostik
