#pragma once
// The configuration text form of framework values: a value kept as a tree of
// keyed settings in a configuration view. Every property is a child element
// named after it, array elements are "e" elements whose id is their index,
// and the type of every polymorphic value is a "_type" element beside it.
//
// SerializeVisitor moves one value at a time between a walker and a store,
// in either direction: in read mode it fills the walker's variables and
// reports whether each value was there; in write mode it stores them, and
// only those whose presence flag is set.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "quillet/main/config/Config.h"
#include "quillet/system/Object.h"

namespace Quillet::System {
class DateTime;
}

namespace Ostik {

class Type;

// Where a value sits: the value itself (a root value, or the value inside an
// any-typed holder), an element of the enclosing array, or a named property.
struct FieldName {
    enum Kind : uint32_t { Self = 0, Element = 1, Named = 2 };

    static FieldName Value() { return {Self, std::string(), UINT32_MAX}; }
    static FieldName At(uint32_t index) { return {Element, std::string(), index}; }
    static FieldName Called(const std::string& name) { return {Named, name, UINT32_MAX}; }

    uint32_t kind;
    std::string name;
    uint32_t index;
};

class SerializeVisitor : public Quillet::StackAllocated {
  public:
    virtual ~SerializeVisitor() = default;

    // The root operations take no place.
    virtual void VisitRootType(const FieldName* place, const Type*& type, bool& present) = 0;
    virtual void EndRoot(const FieldName* place, const Type* type) = 0;
    // type in: the declared type; out: the type found.
    virtual void BeginDataObject(const FieldName* place, const Type*& type, bool& present) = 0;
    virtual void EndDataObject(const FieldName* place, const Type* type) = 0;
    virtual void BeginArray(const FieldName* place, const Type* elementType,
                            uint32_t& count) = 0;
    virtual void EndArray(const FieldName* place, const Type* elementType) = 0;
    // A value whose type travels with it.
    virtual void BeginAny(const FieldName* place, const Type*& type, bool& present) = 0;
    virtual void EndAny(const FieldName* place, const Type* type) = 0;
    virtual void VisitBool(const FieldName* place, bool& value, bool& present) = 0;
    virtual void VisitByte(const FieldName* place, int8_t& value, bool& present) = 0;
    virtual void VisitShort(const FieldName* place, int16_t& value, bool& present) = 0;
    virtual void VisitInt(const FieldName* place, int32_t& value, bool& present) = 0;
    virtual void VisitLong(const FieldName* place, int64_t& value, bool& present) = 0;
    virtual void VisitFloat(const FieldName* place, float& value, bool& present) = 0;
    virtual void VisitDouble(const FieldName* place, double& value, bool& present) = 0;
    // Also enum names, type names, method names and property paths.
    virtual void VisitString(const FieldName* place, std::string& value, bool& present) = 0;
    virtual void VisitDateTime(const FieldName* place, Quillet::System::DateTime& value,
                               bool& present) = 0;
    virtual void VisitUri(const FieldName* place, std::string& value, bool& present) = 0;
    virtual void VisitBinary(const FieldName* place, std::vector<unsigned char>& value,
                             bool& present) = 0;
    virtual void VisitMoRef(const FieldName* place, std::string& typeName, std::string& id,
                            std::string& serverGuid, bool& present) = 0;
    // A reference by key to another data object.
    virtual void VisitLink(const FieldName* place, std::string& typeName, std::string& key,
                           bool& present) = 0;
    virtual void VisitText(const FieldName* place, std::string& value, bool& present) {
        VisitString(place, value, present);
    }
};

// An array's "_length" above this is refused before anything is allocated.
constexpr uint32_t kMaxConfigArrayLength = 1u << 20;

class ConfigSerializeVisitor : public SerializeVisitor {
  public:
    enum Mode : uint32_t { Read = 0, Write = 1 };

    // The view is not owned and must outlive the visitor. With serverGuids,
    // references carry a "serverGuid" element.
    ConfigSerializeVisitor(uint32_t mode, Quillet::Service::Config::View* view,
                           const std::string& rootPath, uint8_t serverGuids);

    void VisitRootType(const FieldName* place, const Type*& type, bool& present) override;
    void EndRoot(const FieldName* place, const Type* type) override;
    void BeginDataObject(const FieldName* place, const Type*& type, bool& present) override;
    void EndDataObject(const FieldName* place, const Type* type) override;
    void BeginArray(const FieldName* place, const Type* elementType, uint32_t& count) override;
    void EndArray(const FieldName* place, const Type* elementType) override;
    void BeginAny(const FieldName* place, const Type*& type, bool& present) override;
    void EndAny(const FieldName* place, const Type* type) override;
    void VisitBool(const FieldName* place, bool& value, bool& present) override;
    void VisitByte(const FieldName* place, int8_t& value, bool& present) override;
    void VisitShort(const FieldName* place, int16_t& value, bool& present) override;
    void VisitInt(const FieldName* place, int32_t& value, bool& present) override;
    void VisitLong(const FieldName* place, int64_t& value, bool& present) override;
    void VisitFloat(const FieldName* place, float& value, bool& present) override;
    void VisitDouble(const FieldName* place, double& value, bool& present) override;
    void VisitString(const FieldName* place, std::string& value, bool& present) override;
    void VisitDateTime(const FieldName* place, Quillet::System::DateTime& value,
                       bool& present) override;
    void VisitUri(const FieldName* place, std::string& value, bool& present) override;
    void VisitBinary(const FieldName* place, std::vector<unsigned char>& value,
                     bool& present) override;
    void VisitMoRef(const FieldName* place, std::string& typeName, std::string& id,
                    std::string& serverGuid, bool& present) override;
    void VisitLink(const FieldName* place, std::string& typeName, std::string& key,
                   bool& present) override;

    bool IsReading() const { return _mode == Read; }

  private:
    using View = Quillet::Service::Config::View;

    // Reads the place's key into value, or writes value there when present.
    template <class T, class In>
    void Exchange(const FieldName* place, T& value, bool& present,
                  bool (View::*get)(const std::string&, T&),
                  void (View::*set)(const std::string&, In));
    // Moves a narrow value as its wide type; a value read is cut back to the
    // narrow type (higher bits dropped).
    template <class Wide, class Narrow>
    void Widened(const FieldName* place, Narrow& value, bool& present,
                 void (ConfigSerializeVisitor::*visit)(const FieldName*, Wide&, bool&));
    void ExchangeType(const Type*& type, bool& present);
    void Push(const FieldName* place);
    void Pop() { _paths.pop_back(); }
    // The current path, '/' and the name.
    std::string Key(const std::string& name) const;
    std::string Key(const FieldName* place) const;
    bool GetText(const std::string& key, std::string& out);
    void SetText(const std::string& key, const std::string& value);
    void DoubleValue(const FieldName* place, double& value, bool& present);

    uint8_t _mode;
    std::deque<std::string> _paths;
    Quillet::Service::Config::View* _view;
    std::string _rootPath;
    uint8_t _serverGuids;
};

// Binary text: lower-case hexadecimal, a space after every fourth byte but
// the last; decoding skips white space anywhere.
std::string FormatConfigBinary(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> ParseConfigBinary(const std::string& text);

}  // namespace Ostik
