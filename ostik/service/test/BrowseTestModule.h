#pragma once
// A small schema module and object tree for the object browser's tests:
//   dbgtest.Item     {key: int, label}
//   dbgtest.Settings {note, password (secret), items: Item[], tags: string[]}
//   dbgtest.Folder   {name, count, settings?, child? -> Folder, children[] -> Folder,
//                     hidden (only in version 2)}
//                    Rename(newName) -> string, Add(a, b) -> int, Touch(), Fail()

#include <string>
#include <vector>

#include "ostik/propertyCollector/propertyProvider/ManagedObjectImpl.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {
class ManagedObjectType;
class Version;
}  // namespace Ostik

namespace DbgTest {

class Item : public Ostik::DynamicData {
  public:
    const Ostik::Type* GetType() const override;
    int32_t key = 0;
    std::string label;
};

class Settings : public Ostik::DynamicData {
  public:
    const Ostik::Type* GetType() const override;
    std::string note;
    std::string password;
    Quillet::Ref<Ostik::DataArray<Item>> items;
    Quillet::Ref<Ostik::Array<std::string>> tags;
};

class Folder : public Ostik::ManagedObjectImpl {
  public:
    explicit Folder(const std::string& id);
    const Ostik::Type* GetType() const override;

    std::string name;
    int32_t count = 0;
    int32_t touched = 0;
    Quillet::Ref<Settings> settings;
    Quillet::Ref<Ostik::MoRef> child;
    Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> children;
    // Data objects without a "key" property.
    Quillet::Ref<Ostik::DataArray<Settings>> profiles;
};

// Registers the framework's modules and this one; later calls do nothing.
void RegisterModules();
const Ostik::ManagedObjectType* FolderType();
const Ostik::Version* Version1();
Quillet::Ref<Ostik::MoRef> FolderRef(const std::string& id);

}  // namespace DbgTest

namespace Ostik {
template <> const Type* GetType<DbgTest::Item>();
template <> const Type* GetType<DbgTest::Settings>();
}  // namespace Ostik
