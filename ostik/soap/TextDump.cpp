#include "ostik/soap/TextDump.h"

#include <cinttypes>
#include <cstdio>

#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/StringUtil.h"

namespace Ostik {
namespace {

constexpr std::string_view kNotShown = "(not shown)";

const Type* ElementTypeOf(const Type* type) {
    if (type && type->GetKind() == TypeKind::Array) {
        return static_cast<const ArrayType*>(type)->GetElementType();
    }
    return type;
}

bool IsDataKind(const Type* type) {
    return type && (type->GetKind() == TypeKind::DataObject ||
                    type->GetKind() == TypeKind::Fault);
}

}  // namespace

SimpleTextVisitor::SimpleTextVisitor(Quillet::Writer* writer, uint32_t options)
    : _writer(writer), _options(options) {
    Reset();
}

void SimpleTextVisitor::Reset() {
    _containers.assign(1, Container{0, 0, nullptr});
    _suppressed = 0;
}

// --- Output pieces ----------------------------------------------------------

void SimpleTextVisitor::Write(std::string_view text) {
    if (!text.empty()) _writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

void SimpleTextVisitor::WriteIndent() {
    if (_options & kPrintSingleLine) return;
    const size_t depth = _containers.size() - 1;
    if (depth) Write(std::string(depth * 3, ' '));
}

void SimpleTextVisitor::WriteNewline() {
    if (!(_options & kPrintSingleLine)) Write("\n");
}

void SimpleTextVisitor::WriteSeparator(uint32_t memberIndex) {
    const Container& c = _containers.back();
    if (c.count >= 2 && memberIndex + 1 < c.count) Write(", ");
}

void SimpleTextVisitor::WriteObjectStart() {
    Write("{");
}
void SimpleTextVisitor::WriteObjectEnd() {
    Write("}");
}
void SimpleTextVisitor::WriteArrayStart() {
    Write("[");
}
void SimpleTextVisitor::WriteArrayEnd() {
    Write("]");
}

void SimpleTextVisitor::WriteFieldName(const std::string& name) {
    if (name.empty()) return;
    Write(name);
    Write(" = ");
}

void SimpleTextVisitor::WriteTypeName(const std::string& name) {
    if (_options & kPrintNoTypeNames) return;
    Write("(");
    Write(name);
    Write(") ");
}

void SimpleTextVisitor::WriteValue(std::string_view text) {
    Write(text);
}

void SimpleTextVisitor::WriteNull(bool required) {
    Write(required ? "nullRequiredField" : "null");
}

void SimpleTextVisitor::WriteUnsetValue(bool required) {
    Write(required ? "<unsetRequiredField>" : "<unset>");
}

std::string SimpleTextVisitor::FormatBool(bool value) {
    return value ? "true" : "false";
}

std::string SimpleTextVisitor::FormatInteger(int64_t value) {
    char buffer[32];
    if (_options & kPrintHexIntegers) {
        std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, static_cast<uint64_t>(value));
    } else {
        std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
    }
    return buffer;
}

std::string SimpleTextVisitor::FormatDouble(double value) {
    // Fixed point with six decimals; the text grows with the magnitude.
    const int length = std::snprintf(nullptr, 0, "%lf", value);
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) std::snprintf(text.data(), text.size() + 1, "%lf", value);
    return text;
}

std::string SimpleTextVisitor::FormatString(const std::string& value) {
    std::string text;
    text.reserve(value.size() + 2);
    text.push_back('"');
    text.append(value);
    text.push_back('"');
    return text;
}

std::string SimpleTextVisitor::FormatDateTime(const Quillet::System::DateTime& value) {
    return FormatString(value.ToString());
}

std::string SimpleTextVisitor::FormatMoRef(const MoRef* value) {
    if (!value) return "null";
    return "'" + MoRef::FormatWithServerGuid(*value) + "'";
}

std::string SimpleTextVisitor::FormatLink(const Type* linkedType,
                                          const std::string& key) {
    return "<" + (linkedType ? linkedType->GetName() : std::string()) + ":" + key + ">";
}

// --- Members ----------------------------------------------------------------

bool SimpleTextVisitor::IsMasked(const FieldRef* field) const {
    if (!field || !field->field) return false;
    if (field->field->IsSecret()) return true;
    if (!(_options & kPrintMaskByName)) return false;
    const std::string lower = Quillet::StringToLower(field->field->GetName());
    return lower.find("password") != std::string::npos ||
           lower.find("chapsecret") != std::string::npos;
}

void SimpleTextVisitor::BeginMember(const FieldRef* field) {
    if (!field) return;
    WriteIndent();
    if (field->index < 0 && field->field) WriteFieldName(field->field->GetName());
}

void SimpleTextVisitor::EndMember(const FieldRef* field) {
    if (!field) return;
    Container& c = _containers.back();
    WriteSeparator(c.next);
    ++c.next;
    WriteNewline();
}

void SimpleTextVisitor::SkipMember(const FieldRef* field) {
    if (field) ++_containers.back().next;
}

void SimpleTextVisitor::Leaf(const FieldRef* field, const std::string& text) {
    if (_suppressed) return;
    BeginMember(field);
    WriteValue(IsMasked(field) ? kNotShown : std::string_view(text));
    EndMember(field);
}

bool SimpleTextVisitor::EnterComposite(const FieldRef* field) {
    if (_suppressed) {
        ++_suppressed;
        return false;
    }
    if (field && field->index < 0 && IsMasked(field)) {
        BeginMember(field);
        WriteValue(kNotShown);
        EndMember(field);
        _suppressed = 1;
        return false;
    }
    return true;
}

bool SimpleTextVisitor::LeaveComposite() {
    if (!_suppressed) return true;
    --_suppressed;
    return false;
}

// --- The visitor --------------------------------------------------------------

const Version* SimpleTextVisitor::Begin(const FieldRef*, const Any*) {
    return nullptr;
}

void SimpleTextVisitor::End(const FieldRef*) {
    _writer->Flush();
}

void SimpleTextVisitor::BeginDataObject(const FieldRef* field, const DataObject* object) {
    if (!EnterComposite(field)) return;
    BeginMember(field);
    WriteTypeName(object->GetType()->GetName());
    WriteObjectStart();
    WriteNewline();
    uint32_t count =
        static_cast<uint32_t>(object->GetDataType()->GetPropertyList().size());
    _containers.push_back(Container{count, 0, nullptr});
}

void SimpleTextVisitor::EndDataObject(const FieldRef* field) {
    if (!LeaveComposite()) return;
    _containers.pop_back();
    WriteIndent();
    WriteObjectEnd();
    EndMember(field);
}

void SimpleTextVisitor::BeginFault(const FieldRef* field, const MethodFault* fault) {
    if (!EnterComposite(field)) return;
    BeginMember(field);
    WriteTypeName(fault->GetType()->GetName());
    WriteObjectStart();
    WriteNewline();
    // The message follows the properties as one more member.
    uint32_t count =
        static_cast<uint32_t>(fault->GetDataType()->GetPropertyList().size()) + 1;
    _containers.push_back(Container{count, 0, nullptr});
}

void SimpleTextVisitor::EndFault(const FieldRef* field) {
    EndDataObject(field);
}

void SimpleTextVisitor::BeginArray(const FieldRef* field, const Any* array) {
    if (!EnterComposite(field)) return;
    const Type* declared =
        field && field->field ? ElementTypeOf(field->field->GetType()) : nullptr;
    const Type* elementType = array ? ElementTypeOf(array->GetType()) : declared;
    if (declared && elementType && elementType->GetKind() == TypeKind::ManagedObject) {
        elementType = declared;  // a reference array keeps its declared element type
    }
    const uint32_t length =
        array ? static_cast<const Collection*>(array)->GetLength() : 0;
    BeginMember(field);
    if (elementType) WriteTypeName(elementType->GetName());
    WriteArrayStart();
    if (length) WriteNewline();
    _containers.push_back(Container{length, 0, elementType});
}

void SimpleTextVisitor::EndArray(const FieldRef* field) {
    if (!LeaveComposite()) return;
    const uint32_t length = _containers.back().count;
    _containers.pop_back();
    if (length) WriteIndent();
    WriteArrayEnd();
    EndMember(field);
}

void SimpleTextVisitor::VisitBool(const FieldRef* field, bool value) {
    Leaf(field, FormatBool(value));
}
void SimpleTextVisitor::VisitByte(const FieldRef* field, int8_t value) {
    Leaf(field, FormatInteger(value));
}
void SimpleTextVisitor::VisitShort(const FieldRef* field, int16_t value) {
    Leaf(field, FormatInteger(value));
}
void SimpleTextVisitor::VisitInt(const FieldRef* field, int32_t value) {
    Leaf(field, FormatInteger(value));
}
void SimpleTextVisitor::VisitLong(const FieldRef* field, int64_t value) {
    Leaf(field, FormatInteger(value));
}
void SimpleTextVisitor::VisitFloat(const FieldRef* field, float value) {
    Leaf(field, FormatDouble(value));
}
void SimpleTextVisitor::VisitDouble(const FieldRef* field, double value) {
    Leaf(field, FormatDouble(value));
}

void SimpleTextVisitor::VisitString(const FieldRef* field, const std::string& value) {
    if (field && field->field && field->field->IsLink()) return VisitLink(field, value);
    Leaf(field, FormatString(value));
}

void SimpleTextVisitor::VisitDateTime(const FieldRef* field,
                                      const Quillet::System::DateTime& value) {
    Leaf(field, FormatDateTime(value));
}

void SimpleTextVisitor::VisitUri(const FieldRef* field, const Uri& value) {
    Leaf(field, FormatString(value));
}

void SimpleTextVisitor::VisitBinary(const FieldRef* field,
                                    const std::vector<unsigned char>& value) {
    if (_suppressed) return;
    if (IsMasked(field)) return Leaf(field, std::string());
    static const char hex[] = "0123456789abcdef";
    BeginMember(field);
    const bool multiline = value.size() > 16;
    for (size_t line = 0; line < value.size(); line += 16) {
        if (multiline) {
            WriteNewline();
            WriteIndent();
            if (!(_options & kPrintSingleLine)) Write("   ");
        }
        std::string text;
        const size_t end = std::min(value.size(), line + 16);
        for (size_t i = line; i < end; ++i) {
            text.push_back(hex[value[i] >> 4]);
            text.push_back(hex[value[i] & 0xF]);
            if ((i - line) % 4 == 3 && i + 1 < end) text.push_back(' ');
        }
        WriteValue(text);
    }
    EndMember(field);
}

void SimpleTextVisitor::VisitMoRef(const FieldRef* field, const MoRef* value) {
    Leaf(field, FormatMoRef(value));
}

void SimpleTextVisitor::VisitLink(const FieldRef* field, const std::string& key) {
    if (_suppressed) return;
    if (!field || key.empty()) return SkipMember(field);
    const Type* linked =
        field->field ? ElementTypeOf(field->field->GetDeclaredType()) : nullptr;
    Leaf(field, FormatLink(linked, key));
}

void SimpleTextVisitor::VisitEnum(const FieldRef* field, const EnumType*,
                                  const std::string& name) {
    Leaf(field, FormatString(name));
}

void SimpleTextVisitor::VisitPropertyPath(const FieldRef* field,
                                          const PropertyPath& value) {
    Leaf(field, FormatString(value));
}

void SimpleTextVisitor::VisitTypeName(const FieldRef* field, const TypeName& value) {
    Leaf(field, FormatString(value));
}

void SimpleTextVisitor::VisitMethodName(const FieldRef* field, const MethodName& value) {
    Leaf(field, FormatString(value));
}

void SimpleTextVisitor::VisitUnset(const FieldRef* field) {
    if (_suppressed || !field) return;
    const DataField* f = field->field;
    const bool optional = f && f->IsOptional();
    if ((_options & kPrintSkipUnsetOptional) && optional) return SkipMember(field);
    const Container& c = _containers.back();
    BeginMember(field);
    if (field->index >= 0 && IsDataKind(c.elementType)) {
        WriteTypeName(c.elementType->GetName());
        WriteNull(false);
    } else if (field->index < 0 && f && IsDataKind(f->GetType())) {
        WriteTypeName(f->GetType()->GetName());
        WriteNull(!optional);
    } else {
        WriteUnsetValue(!optional);
    }
    EndMember(field);
}

// --- Entry points -------------------------------------------------------------

void PrintValue(Quillet::Writer* writer, const Any* value, uint32_t options) {
    SimpleTextVisitor visitor(writer, options);
    visitor.Reset();
    Serialize(value, visitor, kSerializeFaultMessage | 2);
}

void PrintToString(std::string& out, const Any* value, uint32_t options) {
    out.clear();
    Quillet::StackStringWriter writer(out);
    PrintValue(&writer, value, options);
}

void ThrowingTruncatingWriter::Write(const char* data, int32_t length) {
    if (length < 0) return;
    const size_t room = _limit - _written;
    if (room < static_cast<size_t>(length)) {
        if (room) _target->Write(data, static_cast<int32_t>(room));
        _written = _limit;
        throw StopVisiting();
    }
    _target->Write(data, length);
    _written += static_cast<size_t>(length);
}

void PrintWithLimit(Quillet::Writer* writer, const Any* value, size_t limit) {
    ThrowingTruncatingWriter truncating(writer, limit);
    try {
        if (!value) {
            truncating.Write("(null)", 6);
            return;
        }
        try {
            PrintValue(&truncating, value, kPrintMaskByName);
        } catch (const Quillet::Exception& e) {
            const std::string text = Quillet::FormatString("\nFormat Fault %1", e);
            truncating.Write(text.data(), static_cast<int32_t>(text.size()));
        }
    } catch (const StopVisiting&) {
        // The limit was reached; the text simply ends there.
    }
}

void PrintedValue::Print(Quillet::Writer& writer, const char*) const {
    PrintWithLimit(&writer, _value, _limit);
}

}  // namespace Ostik
