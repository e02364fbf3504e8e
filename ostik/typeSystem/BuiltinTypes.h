#pragma once
// Getters of the built-in type objects, valid once the type system is
// initialised. Generated bindings add their own specialisations.

#include <cstdint>
#include <string>
#include <vector>

namespace Quillet::System {
class DateTime;
}

namespace Ostik {

class Type;
class Any;
class MoRef;
class ManagedObject;
class MethodFault;
class RuntimeFault;
class Uri;
class TypeName;
class MethodName;
class PropertyPath;
struct EnumOps;

template <class T>
const Type* GetType();

template <> const Type* GetType<bool>();
template <> const Type* GetType<signed char>();
template <> const Type* GetType<short>();
template <> const Type* GetType<int>();
template <> const Type* GetType<long>();
template <> const Type* GetType<float>();
template <> const Type* GetType<double>();
template <> const Type* GetType<std::string>();
template <> const Type* GetType<Quillet::System::DateTime>();
template <> const Type* GetType<Uri>();
template <> const Type* GetType<std::vector<unsigned char>>();
template <> const Type* GetType<TypeName>();
template <> const Type* GetType<MethodName>();
template <> const Type* GetType<PropertyPath>();
template <> const Type* GetType<Any>();
template <> const Type* GetType<MoRef>();
template <> const Type* GetType<ManagedObject>();
template <> const Type* GetType<MethodFault>();
template <> const Type* GetType<RuntimeFault>();

}  // namespace Ostik
