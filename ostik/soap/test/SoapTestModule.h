#pragma once
// Hand-written schema modules for the SOAP tests and benchmark, written the
// way the generator writes its tables.
//   soapdep     one version ("soapdep", 1.0) in its own XML namespace, with
//               the type Remote
//   soaptest    versions 1.0 and 2.0 (the namespace default) in "soaptest";
//               leaf values of every kind, items with a property that only
//               2.0 knows, holders of every composite kind, a fault, an enum
//               and the managed types Folder and Task
//   soapsingle  one version whose wire namespace differs from its XML
//               namespace ("soapsingle" in "soaptest"), including 2.0

#include <cstdint>
#include <string>
#include <vector>

#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class ManagedMethod;
class ManagedObjectType;
class Version;
}  // namespace Ostik

namespace SoapTest {

class Leafs : public Ostik::DynamicData {
  public:
    const Ostik::Type* GetType() const override;
    bool flag = false;
    signed char optFlag = -1;
    int8_t small = 0;
    int16_t shortNum = 0;
    int32_t count = 0;
    Quillet::Optional<int32_t> optCount;
    int64_t big = 0;
    float ratio = 0;
    double precise = 0;
    std::string name;
    std::string secret;         // marked secret
    std::string adminPassword;  // named like a password
    Ostik::Uri uri;
    std::vector<unsigned char> bin;
    Ostik::TypeName tname;
    Ostik::MethodName mname;
    Ostik::PropertyPath path;
    Quillet::System::DateTime when;
    Quillet::Optional<Quillet::System::DateTime> optWhen;
    int32_t color = 0;
    Quillet::Optional<int32_t> optColor;
    std::string link;  // the key of an Item
};

class Item : public Ostik::DynamicData {
  public:
    const Ostik::Type* GetType() const override;
    std::string key;
    int32_t value = 0;
    std::string newer;                    // required, known from 2.0 on
    Quillet::Optional<std::string> note;  // optional, known from 2.0 on
};

class SubItem : public Item {
  public:
    const Ostik::Type* GetType() const override;
    int32_t extra = 0;
};

// Known from 2.0 on; its base is known to 1.0.
class NewItem : public Item {
  public:
    const Ostik::Type* GetType() const override;
    std::string fresh;
};

class Holder : public Ostik::DynamicData {
  public:
    const Ostik::Type* GetType() const override;
    Quillet::Ref<Ostik::Any> anything;
    Quillet::Ref<Item> item;
    Quillet::Ref<Ostik::DataArray<Item>> items;  // required
    Quillet::Ref<Ostik::Array<std::string>> names;
    Quillet::Ref<Ostik::EnumArray> colors;
    Quillet::Ref<Ostik::Array<int>> ints;
    Quillet::Ref<Ostik::Array<double>> doubles;
    Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> refs;  // Folder references
    Quillet::Ref<Ostik::Any> folder;                    // a Folder reference
    Quillet::Ref<Ostik::Any> anyRef;                    // declared ManagedObjectReference
    Quillet::Ref<Ostik::DataArray<Ostik::Any>> anys;
    Quillet::Ref<Ostik::MethodFault> fault;
    Quillet::Ref<Ostik::DataArray<Ostik::MethodFault>> faults;
    Quillet::Ref<Holder> child;
    Quillet::Ref<Leafs> leafs;
    Quillet::Ref<Ostik::Any> remote;  // soapdep.Remote
    Quillet::Ref<Ostik::Array<Ostik::Uri>> uris;
    Quillet::Ref<Ostik::Array<std::string>> itemLinks;  // keys of Items
    Quillet::Ref<Item> credentials;                     // marked secret
    Quillet::Ref<Ostik::DataArray<Leafs>> entries;
};

class Remote : public Ostik::DynamicData {
  public:
    const Ostik::Type* GetType() const override;
    std::string label;
};

class Broken : public Ostik::RuntimeFault {
    OSTIK_FAULT_MEMBERS(Broken, RuntimeFault)
  public:
    std::string detailText;
};

// Runs registerOthers (the framework's modules, or every schema module),
// registers these modules and initialises the type system; once per process.
void RegisterModules(void (*registerOthers)());

const Ostik::Type* LeafsType();
const Ostik::Type* ItemType();
const Ostik::Type* SubItemType();
const Ostik::Type* NewItemType();
const Ostik::Type* HolderType();
const Ostik::Type* RemoteType();
const Ostik::Type* BrokenType();
const Ostik::Type* ColorType();
const Ostik::ManagedObjectType* FolderType();
const Ostik::ManagedObjectType* TaskType();

const Ostik::Version* Version1();
const Ostik::Version* Version2();
const Ostik::Version* SingleVersion();

// Folder's members: GetItem (Item), FindItem (optional Item), ListNames
// (string[]), Noop (void), Create_Task (a task), Update (item, names?, count?,
// note? from 2.0; int; declares Broken), Refresh (2.0 only, void); the
// property getter of "name".
const Ostik::ManagedMethod* FolderMethod(const std::string& name);
const Ostik::ManagedMethod* FolderNameGetter();

}  // namespace SoapTest
