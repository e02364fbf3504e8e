#pragma once
// Type objects: the run-time description of every type. Built once from the
// schema records during InitTypeSystem, owned by the registry and never freed.
// After start-up only the lazily made array types are published (by
// compare-and-swap); everything else is read without locks.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Records.h"

namespace Ostik {

class Any;
class ArrayType;
class DataObject;
class DataProperty;
class DataPropertyImpl;
class ManagedProperty;
class ManagedPropertyImpl;
class ManagedMethod;
class ManagedMethodImpl;
class Version;

class Type {
public:
    // Copies the names and the kind and resolves the version by name; an
    // unknown version name is a fatal start-up error.
    explicit Type(const TypeDescriptor& descriptor);
    Type(const Type&) = delete;
    Type& operator=(const Type&) = delete;
    virtual ~Type();

    virtual const Type* GetBaseType() const { return nullptr; }

    const std::string& GetName() const { return _name; }
    const std::string& GetWireName() const { return _wireName; }
    TypeKind GetKind() const { return _kind; }
    Version* GetVersion() const { return _version; }

    // The array type of this type, made on first use; one per element type.
    const ArrayType* GetArrayType() const;

protected:
    Type(std::string name, std::string wireName, TypeKind kind, Version* version);

private:
    std::string _name;
    std::string _wireName;
    TypeKind _kind;
    mutable std::atomic<ArrayType*> _arrayType{nullptr};
    Version* _version;
};

class ArrayType : public Type {
public:
    explicit ArrayType(const Type& elementType);
    const Type* GetElementType() const { return _elementType; }
    // A new empty array of the element type.
    Quillet::Ref<Any> CreateArray() const;

private:
    const Type* _elementType;
};

class DataObjectType : public Type {
public:
    explicit DataObjectType(const DataTypeRecord& record);
    ~DataObjectType() override;

    const Type* GetBaseType() const override { return _baseType; }
    virtual Quillet::Ref<DataObject> CreateInstance() const;
    virtual Quillet::Ref<Any> CreateArray() const;

    // Searches from the last property to the first, so an own property hides
    // an inherited one of the same name.
    DataProperty* FindProperty(std::string_view name) const;
    bool IsSubtypeOf(const Type* type) const;
    void GetProperties(std::vector<DataProperty*>& out) const;
    const std::vector<DataProperty*>& GetPropertyList() const { return _properties; }

    const DataTypeRecord& GetRecord() const { return _record; }
    uint32_t GetOwnCount() const { return _ownCount; }
    // The own property with a member index of this record (leading one included).
    DataProperty* GetOwnProperty(uint32_t memberIndex) const;
    uint32_t GetOwnTableSize() const { return static_cast<uint32_t>(_own.size()); }
    bool IsFinalized() const { return _finalized; }

    // Resolves the base and completes the property list; once.
    void Finalize();

private:
    const DataTypeRecord& _record;
    const DataObjectType* _baseType = nullptr;
    std::vector<DataProperty*> _properties;
    std::vector<std::unique_ptr<DataPropertyImpl>> _own;  // by member index
    uint32_t _ownCount = 0;
    bool _finalized = false;
    bool _finalizing = false;
};

// Builds a data-object type; finalises it at once when the registry already is.
DataObjectType* CreateDataObjectType(const DataTypeRecord& record);

class EnumType : public Type {
public:
    EnumType(const EnumTypeRecord& record, const EnumOps& ops);

    using Type::GetName;
    // The index of a value name; an unknown name throws InvalidArgumentException(name).
    int32_t GetValue(std::string_view name) const;
    // An index out of range throws InvalidArgumentException(index in decimal).
    const std::string& GetValueName(int32_t index) const;
    const std::string& GetName(Any* boxed) const;
    int32_t GetIndex(Any* boxed) const;
    Quillet::Ref<Any> CreateValue(std::string_view name) const;
    Quillet::Ref<Any> CreateValueAt(int32_t index) const;
    Quillet::Ref<Any> NamesFromArray(Any* array) const;
    Quillet::Ref<Any> ArrayFromNames(Any* names) const;
    Quillet::Ref<Any> CreateArray() const;

    const std::vector<std::string>& GetValueNames() const { return _names; }
    const EnumOps& GetOps() const { return _ops; }

private:
    EnumOps _ops;
    std::unordered_map<std::string, int32_t> _byName;
    std::vector<std::string> _names;
};

EnumType* CreateEnumType(const EnumTypeRecord& record, const EnumOps& ops);

class ManagedObjectType : public Type {
public:
    explicit ManagedObjectType(const ManagedTypeRecord& record);
    ~ManagedObjectType() override;

    const Type* GetBaseType() const override { return _baseType; }

    ManagedMethod* FindMember(std::string_view name) const;
    ManagedProperty* FindProperty(std::string_view name) const;
    // Property getters are skipped; under a version with the task-suffix flag
    // "X_Task" also answers "X".
    ManagedMethod* FindMethodByWireName(std::string_view wireName) const;
    void ListMethods(std::vector<ManagedMethod*>& out, bool includeInherited) const;
    void GetProperties(std::vector<ManagedProperty*>& out) const;
    const std::vector<ManagedProperty*>& GetPropertyList() const { return _properties; }
    bool IsSubtypeOf(const Type* type) const;
    // The record's createStub for a reference.
    Quillet::Ref<Quillet::Object> CreateStubObject(MoRef* reference, StubAdapter* adapter,
                                                   RequestContext* context) const;
    // A stub of the object of this type with the identifier on the adapter's
    // server: the interned reference carries the adapter's server GUID.
    virtual Quillet::Ref<Quillet::Object> CreateStub(const std::string& id,
                                                     StubAdapter* adapter) const;
    virtual Quillet::Ref<Quillet::Object> CreateStub(const std::string& id, StubAdapter* adapter,
                                                     RequestContext* context) const;

    const ManagedTypeRecord& GetRecord() const { return _record; }
    uint32_t GetInheritedMethodCount() const { return _inheritedMethods; }
    uint32_t GetMemberCount() const { return static_cast<uint32_t>(_members.size()); }
    bool IsFinalized() const { return _finalized; }
    void Finalize();

private:
    const ManagedTypeRecord& _record;
    PropertyIndexFn _propertyIndex;
    const ManagedObjectType* _baseType = nullptr;
    std::map<std::string, Quillet::Ref<ManagedMethod>, std::less<>> _members;
    std::vector<ManagedProperty*> _properties;
    std::vector<std::unique_ptr<ManagedPropertyImpl>> _ownProperties;
    std::vector<ManagedMethodImpl*> _ownMethods;  // table order; held by _members or _held
    std::vector<Quillet::Ref<ManagedMethod>> _held;  // every own member object
    uint32_t _inheritedMethods = 0;
    bool _finalized = false;
    bool _finalizing = false;
};

ManagedObjectType* CreateManagedObjectType(const ManagedTypeRecord& record);

// Checked down-casts of type objects: a null type stays null, another class
// throws the type-mismatch exception naming both classes.
const DataObjectType* AsDataObjectType(const Type* type);
const EnumType* AsEnumType(const Type* type);
const ManagedObjectType* AsManagedObjectType(const Type* type);

}  // namespace Ostik
