#pragma once
// Member objects: the properties of data and managed types, method
// parameters and results, synthetic fields, and managed methods. Made while
// their type is built and owned by it for the life of the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Records.h"

namespace Quillet::System {
class DateTime;
}

namespace Ostik {

class Any;
class DataObject;
class DataObjectType;
class ManagedObjectType;
class ManagedMethod;
class Type;
class Version;

class DataField {
public:
    virtual const Type* GetType() const = 0;  // a link is a string (array)
    virtual const std::string& GetName() const = 0;
    virtual const std::string& GetWireName() const = 0;
    virtual const std::string& GetPrivilegeId() const = 0;
    virtual bool IsOptional() const = 0;
    virtual bool IsSimple() const = 0;
    virtual bool IsReadOnly() const = 0;
    virtual bool IsLink() const = 0;
    virtual const Type* GetDeclaredType() const = 0;  // a link: the type linked to
    virtual bool IsLinkable() const = 0;
    virtual bool IsArray() const = 0;
    virtual bool HasFlagBit6() const = 0;
    virtual bool HasFlagBit7() const = 0;
    virtual bool HasFlagBit8() const = 0;
    virtual Version* GetVersion() const = 0;
    virtual bool IsVisibleIn(const Version* version) const = 0;
    virtual bool IsSecret() const = 0;
    virtual bool HasFlagBit10() const = 0;
    virtual ~DataField() = default;
};

// A property of a data type: reads and writes the property of any object of
// that type (or a subtype) through the record's accessor functions.
class DataProperty : public DataField {
public:
    // Typed pairs: a property of another kind throws TypeMismatchException
    // with the name of the property's type; reading an unset optional value
    // throws InvalidStateException.
    virtual bool GetBool(DataObject* object) const = 0;
    virtual void SetBool(DataObject* object, bool value) const = 0;
    virtual int8_t GetByte(DataObject* object) const = 0;
    virtual void SetByte(DataObject* object, int8_t value) const = 0;
    virtual int16_t GetShort(DataObject* object) const = 0;
    virtual void SetShort(DataObject* object, int16_t value) const = 0;
    virtual int32_t GetInt(DataObject* object) const = 0;
    virtual void SetInt(DataObject* object, int32_t value) const = 0;
    virtual int64_t GetLong(DataObject* object) const = 0;
    virtual void SetLong(DataObject* object, int64_t value) const = 0;
    virtual float GetFloat(DataObject* object) const = 0;
    virtual void SetFloat(DataObject* object, float value) const = 0;
    virtual double GetDouble(DataObject* object) const = 0;
    virtual void SetDouble(DataObject* object, double value) const = 0;
    virtual void GetDateTime(DataObject* object, Quillet::System::DateTime& out) const = 0;
    virtual void SetDateTime(DataObject* object, const Quillet::System::DateTime& value) const = 0;
    virtual std::string GetUri(DataObject* object) const = 0;
    virtual void SetUri(DataObject* object, const std::string& value) const = 0;
    virtual std::vector<unsigned char> GetBinary(DataObject* object) const = 0;
    virtual void SetBinary(DataObject* object, const std::vector<unsigned char>& value) const = 0;
    virtual std::string GetString(DataObject* object) const = 0;
    virtual void SetString(DataObject* object, const std::string& value) const = 0;
    virtual std::string GetEnumName(DataObject* object) const = 0;
    virtual void SetEnumName(DataObject* object, const std::string& value) const = 0;
    virtual Quillet::Ref<Any> GetObject(DataObject* object) const = 0;
    virtual void SetObject(DataObject* object, Any* value) const = 0;

    virtual bool IsSet(DataObject* object) const = 0;
    // A mandatory property throws "Non-optional data field is unset: %1, %2".
    virtual void Clear(DataObject* object) const = 0;
    virtual Quillet::Ref<Any> GetValue(DataObject* object) const = 0;
    virtual void SetValue(DataObject* object, Any* value) const = 0;
    virtual void* GetAddress(DataObject* object) const = 0;
    virtual void Swap(DataObject* object, void* location) const = 0;
};

class ManagedProperty : public DataField {
public:
    virtual const ManagedObjectType* GetOwnerType() const = 0;
    virtual ManagedMethod* GetGetter() const = 0;
    virtual ManagedMethod* GetSetter() const = 0;  // always null: read-only
    virtual int32_t GetIndex() const = 0;
    virtual void SetIndex(int32_t index) = 0;
};

// The common field state, made from one property record.
template <class T>
class FieldImpl : public T {
public:
    explicit FieldImpl(const PropertyRecord& record);

    const Type* GetType() const override;
    const std::string& GetName() const override { return _name; }
    const std::string& GetWireName() const override { return _name; }
    const std::string& GetPrivilegeId() const override { return _privilegeId; }
    bool IsOptional() const override { return _flags & PropertyOptional; }
    bool IsSimple() const override { return _isSimple; }
    bool IsReadOnly() const override { return _flags & PropertyReadOnly; }
    bool IsLink() const override { return _flags & PropertyLink; }
    const Type* GetDeclaredType() const override;
    bool IsLinkable() const override { return _flags & PropertyLinkable; }
    bool IsArray() const override { return _isArray; }
    bool HasFlagBit6() const override { return _flags & PropertyBit6; }
    bool HasFlagBit7() const override { return _flags & PropertyBit7; }
    bool HasFlagBit8() const override { return _flags & PropertyBit8; }
    Version* GetVersion() const override { return _version; }
    bool IsVisibleIn(const Version* version) const override;
    bool IsSecret() const override { return _flags & PropertySecret; }
    bool HasFlagBit10() const override { return _flags & PropertyBit10; }

    const TypeDescriptor* GetDescriptor() const { return _descriptor; }
    uint32_t GetFlags() const { return _flags; }

protected:
    const TypeDescriptor* _descriptor;
    std::string _name;
    std::string _privilegeId;
    Version* _version;
    mutable std::atomic<const Type*> _resolvedType{nullptr};
    uint32_t _flags;
    bool _isArray;
    bool _isSimple;
};

extern template class FieldImpl<DataField>;
extern template class FieldImpl<DataProperty>;
extern template class FieldImpl<ManagedProperty>;

class DataPropertyImpl : public FieldImpl<DataProperty> {
public:
    DataPropertyImpl(const DataTypeRecord& record, const PropertyRecord& property,
                     uint32_t index);

    bool GetBool(DataObject* object) const override;
    void SetBool(DataObject* object, bool value) const override;
    int8_t GetByte(DataObject* object) const override;
    void SetByte(DataObject* object, int8_t value) const override;
    int16_t GetShort(DataObject* object) const override;
    void SetShort(DataObject* object, int16_t value) const override;
    int32_t GetInt(DataObject* object) const override;
    void SetInt(DataObject* object, int32_t value) const override;
    int64_t GetLong(DataObject* object) const override;
    void SetLong(DataObject* object, int64_t value) const override;
    float GetFloat(DataObject* object) const override;
    void SetFloat(DataObject* object, float value) const override;
    double GetDouble(DataObject* object) const override;
    void SetDouble(DataObject* object, double value) const override;
    void GetDateTime(DataObject* object, Quillet::System::DateTime& out) const override;
    void SetDateTime(DataObject* object, const Quillet::System::DateTime& value) const override;
    std::string GetUri(DataObject* object) const override;
    void SetUri(DataObject* object, const std::string& value) const override;
    std::vector<unsigned char> GetBinary(DataObject* object) const override;
    void SetBinary(DataObject* object, const std::vector<unsigned char>& value) const override;
    std::string GetString(DataObject* object) const override;
    void SetString(DataObject* object, const std::string& value) const override;
    std::string GetEnumName(DataObject* object) const override;
    void SetEnumName(DataObject* object, const std::string& value) const override;
    Quillet::Ref<Any> GetObject(DataObject* object) const override;
    void SetObject(DataObject* object, Any* value) const override;

    bool IsSet(DataObject* object) const override;
    void Clear(DataObject* object) const override;
    Quillet::Ref<Any> GetValue(DataObject* object) const override;
    void SetValue(DataObject* object, Any* value) const override;
    void* GetAddress(DataObject* object) const override;
    void Swap(DataObject* object, void* location) const override;

    const DataTypeRecord& GetRecord() const { return _record; }
    uint32_t GetIndex() const { return _index; }

private:
    void CheckKind(bool accepted) const;
    // getAddress, or InvalidStateException when the value is unset.
    const void* ReadAddress(DataObject* object) const;
    void Store(DataObject* object, const void* location) const;

    const DataTypeRecord& _record;
    uint32_t _index;
};

class ManagedPropertyImpl : public FieldImpl<ManagedProperty> {
public:
    // Throws "Managed properties must be read-only" without the read-only flag.
    ManagedPropertyImpl(const ManagedObjectType& owner, const PropertyRecord& property,
                        DispatchFn dispatch, uint32_t memberIndex);
    ~ManagedPropertyImpl() override;

    const ManagedObjectType* GetOwnerType() const override { return &_owner; }
    ManagedMethod* GetGetter() const override;
    ManagedMethod* GetSetter() const override { return nullptr; }
    int32_t GetIndex() const override { return _index; }
    void SetIndex(int32_t index) override { _index = index; }

private:
    const ManagedObjectType& _owner;
    Quillet::Ref<ManagedMethod> _getter;
    int32_t _index = -1;
};

class CustomDataFieldImpl : public DataField {
public:
    CustomDataFieldImpl(std::string name, const Type* type, Version* version)
        : _name(std::move(name)), _type(type), _version(version) {}

    const Type* GetType() const override { return _type; }
    const std::string& GetName() const override { return _name; }
    const std::string& GetWireName() const override { return _name; }
    const std::string& GetPrivilegeId() const override;
    bool IsOptional() const override { return false; }
    bool IsSimple() const override { return false; }
    bool IsReadOnly() const override { return false; }
    bool IsLink() const override { return false; }
    const Type* GetDeclaredType() const override { return _type; }
    bool IsLinkable() const override { return false; }
    bool IsArray() const override { return false; }
    bool HasFlagBit6() const override { return false; }
    bool HasFlagBit7() const override { return true; }
    bool HasFlagBit8() const override { return false; }
    Version* GetVersion() const override { return _version; }
    bool IsVisibleIn(const Version* version) const override;
    bool IsSecret() const override { return false; }
    bool HasFlagBit10() const override { return false; }

private:
    std::string _name;
    const Type* _type;
    Version* _version;
};

class ManagedMethod : public virtual Quillet::Object {
public:
    virtual const ManagedObjectType* GetOwnerType() const = 0;
    virtual const std::string& GetName() const = 0;
    virtual const std::string& GetFullName() const = 0;
    virtual const std::string& GetWireName() const = 0;
    // The override for the given type's pravl name, else the method's own.
    virtual const std::string& GetPrivilegeId(const Type* type) const = 0;
    virtual ManagedProperty* GetProperty() const = 0;
    virtual const std::vector<DataField*>& GetParameters() const = 0;
    virtual DataField* GetResult() const = 0;
    virtual void GetFaults(std::vector<const DataObjectType*>& out) const = 0;
    virtual bool IsTask() const = 0;
    virtual bool IsInternal() const = 0;
    virtual void Invoke(Quillet::Object* object, std::vector<Quillet::Ref<Any>>& arguments,
                        Quillet::Ref<Any>& result) const = 0;
    virtual Version* GetVersion() const = 0;
    virtual bool IsVisibleIn(const Version* version) const = 0;
    virtual const Type* GetTaskType() const = 0;
    virtual int32_t GetIndex() const = 0;
    virtual void SetIndex(int32_t index) = 0;
    virtual void InvokeDispatch(Quillet::Object* object,
                                std::vector<Quillet::Ref<Any>>& arguments,
                                Quillet::Ref<Any>& result) const = 0;

protected:
    virtual ~ManagedMethod() = default;
};

// A served object that dispatches calls itself instead of its type's dispatcher.
class InvokeMixin {
public:
    virtual void Invoke(const ManagedMethod& method, std::vector<Quillet::Ref<Any>>& arguments,
                        Quillet::Ref<Any>& result) = 0;

protected:
    virtual ~InvokeMixin() = default;
};

class ManagedMethodImpl : public ManagedMethod, public Quillet::ObjectImpl {
public:
    // From a method record.
    ManagedMethodImpl(const ManagedObjectType& owner, const MethodRecord& record,
                      DispatchFn dispatch, uint32_t memberIndex);
    // The getter of a managed property.
    ManagedMethodImpl(const ManagedObjectType& owner, const PropertyRecord& property,
                      ManagedProperty* ofProperty, DispatchFn dispatch, uint32_t memberIndex);
    ~ManagedMethodImpl() override;

    const ManagedObjectType* GetOwnerType() const override { return &_owner; }
    const std::string& GetName() const override { return _name; }
    const std::string& GetFullName() const override { return _fullName; }
    const std::string& GetWireName() const override { return _wireName; }
    const std::string& GetPrivilegeId(const Type* type) const override;
    ManagedProperty* GetProperty() const override { return _property; }
    const std::vector<DataField*>& GetParameters() const override { return _parameterList; }
    DataField* GetResult() const override { return _result.get(); }
    void GetFaults(std::vector<const DataObjectType*>& out) const override;
    bool IsTask() const override { return (_flags & 0xff) != 0; }
    bool IsInternal() const override { return (_flags >> 8) != 0; }
    void Invoke(Quillet::Object* object, std::vector<Quillet::Ref<Any>>& arguments,
                Quillet::Ref<Any>& result) const override;
    Version* GetVersion() const override { return _version; }
    bool IsVisibleIn(const Version* version) const override;
    const Type* GetTaskType() const override;
    int32_t GetIndex() const override { return _methodIndex; }
    void SetIndex(int32_t index) override { _methodIndex = index; }
    void InvokeDispatch(Quillet::Object* object, std::vector<Quillet::Ref<Any>>& arguments,
                        Quillet::Ref<Any>& result) const override;

    uint32_t GetDispatchIndex() const { return _dispatchIndex; }

private:
    const ManagedObjectType& _owner;
    ManagedProperty* _property = nullptr;
    std::string _name;
    std::string _wireName;
    std::string _privilegeId;
    std::unique_ptr<std::unordered_map<std::string, std::string>> _privilegeOverrides;
    uint16_t _flags = 0;
    uint32_t _dispatchIndex;
    int32_t _methodIndex = -1;
    const TypeDescriptor* const* _faultDescriptors = nullptr;
    mutable std::atomic<std::vector<const DataObjectType*>*> _faults{nullptr};
    std::vector<std::unique_ptr<FieldImpl<DataField>>> _parameters;
    std::vector<DataField*> _parameterList;
    std::unique_ptr<FieldImpl<DataField>> _result;
    DispatchFn _dispatch;
    std::string _fullName;
    Version* _version;
};

std::unique_ptr<DataPropertyImpl> CreateDataProperty(const DataTypeRecord& record,
                                                     const PropertyRecord& property,
                                                     uint32_t index);
std::unique_ptr<FieldImpl<DataField>> CreateParameterField(const PropertyRecord& property);
std::unique_ptr<CustomDataFieldImpl> CreateCustomDataField(const std::string& name,
                                                           const Type* type, Version* version);
// GetObject of a property into a reference.
void GetPropertyObject(const DataProperty& property, DataObject* object,
                       Quillet::Ref<Any>& out);

}  // namespace Ostik
