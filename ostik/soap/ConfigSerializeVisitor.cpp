/*
 * Moves values between typed variables and the flat text entries of a config view, in the
 * direction set by the mode. Begin calls push a place onto a stack of full paths, End calls pop
 * it, and Key joins the top path with a field name or a fixed name. An object at /a/b thus has its
 * type at /a/b/_type and a plain field c at /a/b/c. Callers must pair Begin with End even when
 * nothing is present. For reading, present is a result; for writing, it is an input, and absent
 * values write no entry.
 */
#include "ostik/soap/ConfigSerializeVisitor.h"

#include <cstdio>

#include "ostik/soap/FloatText.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Ostik {

namespace {

const std::string kType = "_type";
const std::string kValue = "_value";
const std::string kLength = "_length";
const std::string kMoid = "moid";
const std::string kServerGuid = "serverGuid";
const std::string kKey = "_key";

// Index 2 gives e[2].
std::string ElementKey(uint32_t index) {
    return Quillet::FormatString("%1%2%3%4", "e", "[", index, "]");
}

// The name a place adds to the path when it opens a value.
std::string PushName(const FieldName* place) {
    // An empty name means that the value lives at the current path itself, like the content of an
    // any value.
    if (!place) return std::string();
    switch (place->kind) {
        case FieldName::Element:
            return ElementKey(place->index);
        case FieldName::Named:
            return place->name;
        default:
            return std::string();
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compared by hand because std::isspace depends on the locale and is undefined for negative char
// values.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::string FormatConfigBinary(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // Two digits a byte and room for one blank per four bytes: five bytes need 10 + 1 = 11
    // characters.
    text.reserve(bytes.size() * 2 + bytes.size() / 4);
    for (size_t i = 0; i < bytes.size(); ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xf]);
        // The blank stands between groups of four bytes and not after the last: the bytes 1 to 5
        // become 01020304 05, while four bytes get no blank.
        if (i % 4 == 3 && i + 1 < bytes.size()) text.push_back(' ');
    }
    return text;
}

// Accepts what FormatConfigBinary writes and looser forms: blanks may stand anywhere, even between
// the two digits of a byte, and the case of letters does not matter. Empty or blank text gives an
// empty vector.
std::vector<unsigned char> ParseConfigBinary(const std::string& text) {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    // The first digit of a byte, or -1 when the next digit starts a new one. For ab, high is 10
    // and the byte becomes 10 * 16 + 11 = 171.
    int high = -1;
    for (char c : text) {
        if (IsBlank(c)) continue;
        int digit = HexDigit(c);
        if (digit < 0) throw Quillet::NumberFormatException("Invalid hex digit");
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<unsigned char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) throw Quillet::NumberFormatException("Odd number of hex digits");
    return bytes;
}

ConfigSerializeVisitor::ConfigSerializeVisitor(uint32_t mode,
                                               Quillet::Service::Config::View* view,
                                               const std::string& rootPath,
                                               uint8_t serverGuids)
    : _mode(static_cast<uint8_t>(mode)),
      _view(view),
      _rootPath(rootPath),
      _serverGuids(serverGuids) {
    // The empty bottom entry gives Push a path to extend. The roots a and /a both open at /a, and
    // an empty root leaves the path empty.
    _paths.clear();
    _paths.emplace_back();
    FieldName root = FieldName::Called(_rootPath);
    Push(&root);
}

// Stores the full path, so the enclosing one is still there unchanged after a pop. An empty name
// pushes a copy of the current path, which keeps Begin and End paired for values that have no name
// of their own.
void ConfigSerializeVisitor::Push(const FieldName* place) {
    const std::string name = PushName(place);
    const std::string& current = _paths.back();
    if (!name.empty() && name.front() != '/')
        _paths.push_back(current + "/" + name);
    else
        _paths.push_back(current + name);
}

std::string ConfigSerializeVisitor::Key(const std::string& name) const {
    return _paths.back() + "/" + name;
}

// Names an entry without entering it, which is enough for plain values. A null place or Self gives
// _value, so the plain content of an any value lies beside its _type.
std::string ConfigSerializeVisitor::Key(const FieldName* place) const {
    if (!place || place->kind == FieldName::Self) return Key(kValue);
    if (place->kind == FieldName::Element) return Key(ElementKey(place->index));
    return Key(place->name);
}

bool ConfigSerializeVisitor::GetText(const std::string& key, std::string& out) {
    return _view->GetString(key, out);
}

void ConfigSerializeVisitor::SetText(const std::string& key, const std::string& value) {
    _view->Set(key, value);
}

// "_type" at the current path, of any kind.
void ConfigSerializeVisitor::ExchangeType(const Type*& type, bool& present) {
    if (IsReading()) {
        std::string name;
        // Without a stored name, type keeps what the caller passed in.
        present = GetText(Key(kType), name);
        if (present) type = TypeRegistry::Get()->GetType(name);
    } else if (present) {
        SetText(Key(kType), type->GetName());
    }
}

void ConfigSerializeVisitor::VisitRootType(const FieldName*, const Type*& type,
                                           bool& present) {
    ExchangeType(type, present);
}

// VisitRootType pushes no path, so there is nothing to pop.
void ConfigSerializeVisitor::EndRoot(const FieldName*, const Type*) {}

void ConfigSerializeVisitor::BeginDataObject(const FieldName* place, const Type*& type,
                                             bool& present) {
    Push(place);
    if (!IsReading()) {
        if (present) SetText(Key(kType), type->GetName());
        return;
    }
    std::string name;
    present = false;
    // A missing and an empty type name both mean that there is no object. The path stays pushed,
    // because EndDataObject pops it in this case too.
    if (!GetText(Key(kType), name) || name.empty()) return;
    const DataObjectType* found = AsDataObjectType(TypeRegistry::Get()->GetType(name));
    // The stored type may be a subtype of the one asked for, and it replaces type so that the
    // caller can create the derived class.
    if (!found->IsSubtypeOf(type)) throw Quillet::TypeMismatchException(found->GetName());
    type = found;
    present = true;
}

void ConfigSerializeVisitor::EndDataObject(const FieldName*, const Type*) { Pop(); }

void ConfigSerializeVisitor::BeginArray(const FieldName* place, const Type* elementType,
                                        uint32_t& count) {
    Push(place);
    // The stored name must match in full when read back; an array of a subtype is not accepted in
    // place of this one.
    const std::string expected = elementType->GetName() + "[]";
    if (!IsReading()) {
        SetText(Key(kType), expected);
        _view->SetInt(Key(kLength), static_cast<int32_t>(count));
        return;
    }
    int32_t length = 0;
    count = 0;
    // The length entry decides whether there is an array. Without it count stays 0 and the type is
    // not looked at, so a missing array reads like an empty one.
    if (!_view->GetInt(Key(kLength), length)) return;
    std::string name;
    if (!GetText(Key(kType), name) || name != expected)
        throw Quillet::TypeMismatchException(expected);
    // The sign is tested before the cast, which would turn -1 into 4294967295. The upper bound
    // matters to callers that reserve room for count elements.
    if (length < 0 || static_cast<uint32_t>(length) > kMaxConfigArrayLength) {
        throw Quillet::NumberRangeException(
            Quillet::FormatString("Array length %1 out of range at %2", length, _paths.back()));
    }
    count = static_cast<uint32_t>(length);
}

void ConfigSerializeVisitor::EndArray(const FieldName*, const Type*) { Pop(); }

// The type entry is what makes an any value present. The path stays open so that the caller can
// handle the content at the same place before EndAny.
void ConfigSerializeVisitor::BeginAny(const FieldName* place, const Type*& type,
                                      bool& present) {
    Push(place);
    ExchangeType(type, present);
}

void ConfigSerializeVisitor::EndAny(const FieldName*, const Type*) { Pop(); }

// Moves one plain value through a getter and setter pair of the view. In is separate from T
// because a setter may take its argument by value, as for int, or by const reference, as for
// strings.
template <class T, class In>
void ConfigSerializeVisitor::Exchange(const FieldName* place, T& value, bool& present,
                                      bool (View::*get)(const std::string&, T&),
                                      void (View::*set)(const std::string&, In)) {
    if (IsReading())
        present = (_view->*get)(Key(place), value);
    else if (present)
        (_view->*set)(Key(place), value);
}

void ConfigSerializeVisitor::VisitBool(const FieldName* place, bool& value, bool& present) {
    Exchange<bool, bool>(place, value, present, &View::GetBool, &View::SetBool);
}

template <class Wide, class Narrow>
void ConfigSerializeVisitor::Widened(
    const FieldName* place, Narrow& value, bool& present,
    void (ConfigSerializeVisitor::*visit)(const FieldName*, Wide&, bool&)) {
    // Starts with the caller's value, which is what gets written. When a read finds nothing, value
    // is left as it was.
    Wide wide = value;
    (this->*visit)(place, wide, present);
    if (IsReading() && present) value = static_cast<Narrow>(wide);
}

void ConfigSerializeVisitor::VisitByte(const FieldName* place, int8_t& value,
                                       bool& present) {
    Widened(place, value, present, &ConfigSerializeVisitor::VisitInt);
}

void ConfigSerializeVisitor::VisitShort(const FieldName* place, int16_t& value,
                                        bool& present) {
    Widened(place, value, present, &ConfigSerializeVisitor::VisitInt);
}

void ConfigSerializeVisitor::VisitInt(const FieldName* place, int32_t& value,
                                      bool& present) {
    Exchange<int32_t, int32_t>(place, value, present, &View::GetInt, &View::SetInt);
}

void ConfigSerializeVisitor::VisitLong(const FieldName* place, int64_t& value,
                                       bool& present) {
    Exchange<int64_t, int64_t>(place, value, present, &View::GetInt64, &View::SetInt64);
}

// Written in the shortest text that reads back to the same value; the view's
// own double text keeps only six digits.
void ConfigSerializeVisitor::DoubleValue(const FieldName* place, double& value,
                                         bool& present) {
    // The six-digit limit concerns the text that the view writes, so its own getter can still be
    // used to read.
    if (IsReading()) {
        present = _view->GetDouble(Key(place), value);
    } else if (present) {
        char buffer[Soap::kFloatTextSize];
        SetText(Key(place), std::string(buffer, Soap::FormatDouble(value, buffer)));
    }
}

void ConfigSerializeVisitor::VisitFloat(const FieldName* place, float& value,
                                        bool& present) {
    // Widening a float to double is exact, so the written double stands for the same value and
    // casting it back gives the same float.
    Widened(place, value, present, &ConfigSerializeVisitor::DoubleValue);
}

void ConfigSerializeVisitor::VisitDouble(const FieldName* place, double& value,
                                         bool& present) {
    DoubleValue(place, value, present);
}

void ConfigSerializeVisitor::VisitString(const FieldName* place, std::string& value,
                                         bool& present) {
    Exchange<std::string, const std::string&>(place, value, present, &View::GetString,
                                              &View::Set);
}

void ConfigSerializeVisitor::VisitDateTime(const FieldName* place,
                                           Quillet::System::DateTime& value,
                                           bool& present) {
    if (IsReading()) {
        std::string text;
        present = GetText(Key(place), text);
        if (present) value = Quillet::System::DateTime::Parse(text);
    } else if (present) {
        SetText(Key(place), value.ToString());
    }
}

void ConfigSerializeVisitor::VisitUri(const FieldName* place, std::string& value,
                                      bool& present) {
    VisitString(place, value, present);
}

void ConfigSerializeVisitor::VisitBinary(const FieldName* place,
                                         std::vector<unsigned char>& value, bool& present) {
    if (IsReading()) {
        std::string text;
        present = GetText(Key(place), text);
        // Malformed text throws in ParseConfigBinary and does not count as absent.
        if (present) value = ParseConfigBinary(text);
    } else if (present) {
        SetText(Key(place), FormatConfigBinary(value));
    }
}

void ConfigSerializeVisitor::VisitMoRef(const FieldName* place, std::string& typeName,
                                        std::string& id, std::string& serverGuid,
                                        bool& present) {
    // Pushed because a reference takes several entries under its place: /a/vm has _type and moid,
    // and serverGuid as well if guids are on. The writing and the reading branch must both pop.
    Push(place);
    if (!IsReading()) {
        if (present) {
            SetText(Key(kType), typeName);
            SetText(Key(kMoid), id);
            if (_serverGuids) SetText(Key(kServerGuid), serverGuid);
        }
        Pop();
        return;
    }
    // Both entries are needed. If the type is stored without an id, typeName may already be
    // filled, which is why the texts are cleared below.
    present = GetText(Key(kType), typeName) && GetText(Key(kMoid), id);
    // A missing guid does not make the reference absent; the reader puts its default in place of
    // an empty one.
    if (present && _serverGuids) GetText(Key(kServerGuid), serverGuid);
    if (!present) {
        typeName.clear();
        id.clear();
        if (_serverGuids) serverGuid.clear();
    }
    Pop();
}

// Takes a type and a key entry under its place and follows the same rule as a reference: with one
// of them missing, the link is absent and both texts are cleared.
void ConfigSerializeVisitor::VisitLink(const FieldName* place, std::string& typeName,
                                       std::string& key, bool& present) {
    Push(place);
    if (!IsReading()) {
        if (present) {
            SetText(Key(kType), typeName);
            SetText(Key(kKey), key);
        }
        Pop();
        return;
    }
    present = GetText(Key(kType), typeName) && GetText(Key(kKey), key);
    if (!present) {
        typeName.clear();
        key.clear();
    }
    Pop();
}

}  // namespace Ostik
