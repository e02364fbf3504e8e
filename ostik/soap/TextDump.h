#pragma once
// The human-readable text of framework values for logs and the object
// browser: indented members, type names in parentheses, strings quoted.
// Secret fields are always masked, password-like field names on request; a
// print with a byte limit is exactly the first bytes of the unlimited print.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostik/soap/Serializer.h"
#include "quillet/system/Format.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Ostik {

class Type;

// Options of the text form.
constexpr uint32_t kPrintSingleLine = 1;  // no indentation, no line breaks
constexpr uint32_t kPrintNoTypeNames = 2;
constexpr uint32_t kPrintHexIntegers = 4;
constexpr uint32_t kPrintMaskByName = 8;  // names with "password" or "chapsecret"
constexpr uint32_t kPrintSkipUnsetOptional = 16;

class SimpleTextVisitor : public SerializationVisitor {
  public:
    SimpleTextVisitor(Quillet::Writer* writer, uint32_t options);

    // Back to the root level.
    void Reset();

    const Version* Begin(const FieldRef* field, const Any* value) override;
    void End(const FieldRef* field) override;
    void BeginDataObject(const FieldRef* field, const DataObject* object) override;
    void EndDataObject(const FieldRef* field) override;
    void BeginArray(const FieldRef* field, const Any* array) override;
    void EndArray(const FieldRef* field) override;
    void BeginFault(const FieldRef* field, const MethodFault* fault) override;
    void EndFault(const FieldRef* field) override;
    void VisitBool(const FieldRef* field, bool value) override;
    void VisitByte(const FieldRef* field, int8_t value) override;
    void VisitShort(const FieldRef* field, int16_t value) override;
    void VisitInt(const FieldRef* field, int32_t value) override;
    void VisitLong(const FieldRef* field, int64_t value) override;
    void VisitFloat(const FieldRef* field, float value) override;
    void VisitDouble(const FieldRef* field, double value) override;
    void VisitString(const FieldRef* field, const std::string& value) override;
    void VisitDateTime(const FieldRef* field,
                       const Quillet::System::DateTime& value) override;
    void VisitUri(const FieldRef* field, const Uri& value) override;
    void VisitBinary(const FieldRef* field,
                     const std::vector<unsigned char>& value) override;
    void VisitMoRef(const FieldRef* field, const MoRef* value) override;
    void VisitLink(const FieldRef* field, const std::string& key) override;
    void VisitEnum(const FieldRef* field, const EnumType* type,
                   const std::string& name) override;
    void VisitPropertyPath(const FieldRef* field, const PropertyPath& value) override;
    void VisitTypeName(const FieldRef* field, const TypeName& value) override;
    void VisitMethodName(const FieldRef* field, const MethodName& value) override;
    void VisitUnset(const FieldRef* field) override;

  protected:
    virtual void Write(std::string_view text);
    virtual void WriteIndent();
    virtual void WriteNewline();
    virtual void WriteSeparator(uint32_t memberIndex);
    virtual void WriteObjectStart();
    virtual void WriteObjectEnd();
    virtual void WriteArrayStart();
    virtual void WriteArrayEnd();
    virtual void WriteFieldName(const std::string& name);
    virtual void WriteTypeName(const std::string& name);
    virtual void WriteValue(std::string_view text);
    virtual void WriteNull(bool required);
    virtual void WriteUnsetValue(bool required);
    virtual std::string FormatBool(bool value);
    virtual std::string FormatInteger(int64_t value);
    virtual std::string FormatDouble(double value);
    virtual std::string FormatString(const std::string& value);
    virtual std::string FormatDateTime(const Quillet::System::DateTime& value);
    virtual std::string FormatMoRef(const MoRef* value);
    virtual std::string FormatLink(const Type* linkedType, const std::string& key);

    uint32_t GetOptions() const { return _options; }

  private:
    struct Container {
        uint32_t count;
        uint32_t next;
        const Type* elementType;
    };

    bool IsMasked(const FieldRef* field) const;
    void BeginMember(const FieldRef* field);
    void EndMember(const FieldRef* field);
    // Skips a member silently; the separators still count it.
    void SkipMember(const FieldRef* field);
    void Leaf(const FieldRef* field, const std::string& text);
    // A masked composite value: "(not shown)", and nothing of what is inside.
    bool EnterComposite(const FieldRef* field);
    bool LeaveComposite();

    Quillet::Ref<Quillet::Writer> _writer;
    uint32_t _options;
    std::vector<Container> _containers;
    uint32_t _suppressed = 0;
};

// Prints the value (a fault with its message as "msg").
void PrintValue(Quillet::Writer* writer, const Any* value, uint32_t options);
// Clears out and prints into it.
void PrintToString(std::string& out, const Any* value, uint32_t options);

// Passes at most a limit of bytes on, then stops the print by throwing
// StopVisiting. Lives on its caller's stack.
struct StopVisiting {};
class ThrowingTruncatingWriter : public Quillet::Writer, public Quillet::StackAllocated {
  public:
    ThrowingTruncatingWriter(Quillet::Writer* target, size_t limit)
        : _target(target), _limit(limit) {}

    void IncRef() override {}
    void DecRef() override {}
    int32_t GetRefCount() const override { return 1; }
    std::string ToString() const override { return "ThrowingTruncatingWriter"; }

    void Write(const char* data, int32_t length) override;
    void Close() override {}
    void Flush() override { _target->Flush(); }

  private:
    Quillet::Writer* _target;
    size_t _limit;
    size_t _written = 0;
};

constexpr size_t kNoPrintLimit = SIZE_MAX;

// "(null)" for null; otherwise the value with password-like names masked,
// cut at the limit (kNoPrintLimit: none). An error of the framework during
// the walk is written as "\nFormat Fault <error>". Holds no reference on the
// writer.
void PrintWithLimit(Quillet::Writer* writer, const Any* value, size_t limit);

// A log-message argument that prints a value through PrintWithLimit.
class PrintedValue : public Quillet::Printable {
  public:
    explicit PrintedValue(const Any* value, size_t limit = kNoPrintLimit)
        : _value(value), _limit(limit) {}
    void Print(Quillet::Writer& writer, const char* spec) const override;

  private:
    const Any* _value;
    size_t _limit;
};

}  // namespace Ostik
