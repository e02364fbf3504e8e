/*
 * Turns a walk over a value tree into SOAP XML text, which is gathered in _out and handed to the
 * writer in blocks. The calls come in nested pairs between Begin and End, and a begin call needs
 * its end call, because open names, prefixes, array wrapping and fault forms live on stacks shared
 * by the methods. A start tag pushes its name and the prefix its children take; the end tag pops
 * both to repeat the name. Simple values other than enums leave these stacks alone. Strings, URIs
 * and identifiers pass through one escaping step that also replaces ill-formed UTF-8.
 */
#include "ostik/soap/SoapSerializer.h"

#include <charconv>
#include <cstring>

#include "ostik/soap/FloatText.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Writer.h"

namespace Ostik::Soap {
namespace {

constexpr const char kXsdNamespace[] = "http://www.w3.org/2001/XMLSchema";
constexpr const char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";
// The size is tested after a complete element has been closed, so _out can grow past this number
// before it is emptied.
constexpr size_t kFlushThreshold = 16384;

// A std::string object of static lifetime, because StartTag keeps a pointer to the name until the
// matching EndTag.
const std::string kFaultName = "fault";
const std::string kLocalizedMessageName = "localizedMessage";
const std::string kEmpty;

// The placeholder GUID of stub adapters with fake server GUIDs: 15
// characters beginning with '_'.
bool IsRealGuid(const std::string& guid) {
    // An empty GUID counts as absent. Length and first character must both match to reject one, so
    // a 36-character GUID passes whatever it begins with.
    return !guid.empty() && !(guid.size() == 15 && guid[0] == '_');
}

// Escapes per byte: 0 copy, 1 entity, 2 percent form, 3 start of a
// multi-byte sequence that must be well-formed UTF-8.
struct EscapeTable {
    uint8_t action[256];
    // The order matters: the first loop gives each byte a default, and the later lines overwrite
    // parts of it. Tab, newline and carriage return are first marked for the percent form with the
    // other control characters and then set back to plain copying.
    EscapeTable() {
        for (int c = 0; c < 256; ++c) action[c] = c < 0x80 ? 0 : 3;
        for (int c = 1; c < 0x20; ++c) action[c] = 2;
        action['\t'] = action['\n'] = action['\r'] = 0;
        action['<'] = action['>'] = action['&'] = action['\''] = action['"'] = 1;
    }
};
const EscapeTable kEscape;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at p (n bytes remain), or 0
// with skip set to the length of its longest ill-formed start (at least 1),
// which one U+FFFD replaces.
size_t Utf8Sequence(const unsigned char* p, size_t n, size_t& skip) {
    // low and high bound the next continuation byte. Some lead bytes narrow them for the second
    // byte, which is how overlong forms, surrogates and values above U+10FFFF are caught without
    // decoding the character.
    const unsigned char lead = p[0];
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. They land in the
    // last branch together with stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        skip = 1;
        return 0;
    }
    size_t i = 1;
    // Stops at the first byte out of range or at the end of the input. For E2 82 at the very end i
    // reaches 2, so skip is 2 and one replacement covers both bytes. For ED A0 the second byte
    // exceeds 0x9F, so skip is 1 and A0 is examined again as a lead of its own.
    for (; i < length && i < n; ++i) {
        if (p[i] < low || p[i] > high) break;
        // The narrowed range holds for the second byte alone; later bytes may be anything from
        // 0x80 to 0xBF.
        low = 0x80;
        high = 0xBF;
    }
    if (i == length) return length;
    skip = i;
    return 0;
}

template <class T>
void PutNumber(std::string& out, T value) {
    // The longest 64-bit decimal, -9223372036854775808, takes 20 characters, so the conversion of
    // an integer cannot run out of room and its error code is not looked at. to_chars writes no
    // terminator, hence the explicit length.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

// Whether the place of a value is declared anyType, so that the value must
// name its type: the root, a field without a declaration, a field declared
// anyType or an element of one declared anyType[].
bool IsUntypedPlace(const FieldRef* field) {
    if (!field || !field->field) return true;
    const Type* declared = field->field->GetType();
    // An index of 0 or more marks an array element, whose place is described by the element type
    // and not by the array type of the field. An element of a string array is therefore typed,
    // while one of an anyType array is not.
    if (field->index >= 0 && declared->GetKind() == TypeKind::Array)
        declared = static_cast<const ArrayType*>(declared)->GetElementType();
    return declared->GetKind() == TypeKind::Any;
}

}  // namespace

// Settles the namespaces once for the whole document. The visitor keeps pointers to strings held
// by the version and its types and keeps the writer pointer, so these must outlive it. Comments
// need line breaks to be readable, so kComments has no effect without kPretty.
SoapSerializationVisitor::SoapSerializationVisitor(Quillet::Writer* writer,
                                                   const Version* version,
                                                   const std::string* defaultServerGuid,
                                                   const char* rootName, uint32_t options)
    : _writer(writer),
      _version(version),
      _rootName(rootName ? rootName : "obj"),
      _serverGuid(defaultServerGuid ? *defaultServerGuid : std::string()),
      _wrapFaults(options & kWrapFaults),
      _pretty(options & kPretty),
      _comments((options & kComments) && (options & kPretty)) {
    // Without a version the namespaces are those of the framework's base.
    const Version* names = version ? version : GetType<Any>()->GetVersion();
    // Must be set before TypeNamespace is called further down, which reads it to choose between a
    // version and its internal counterpart.
    _internal = names->IsInternal();
    _versionNamespace = &GetNamespaceKey(*names);
    const std::string& own = names->GetWireNamespace();
    // A wire namespace of its own that differs from the XML namespace puts the whole document into
    // that one namespace; TypePrefix then returns null for each type.
    _singleNamespace = !own.empty() && own != names->GetXmlNamespace();
    if (_singleNamespace) {
        _defaultNamespace = &own;
        _referenceNamespace = &own;
    } else {
        _defaultNamespace = &names->GetXmlNamespace();
        _referenceNamespace = &TypeNamespace(GetType<MoRef>());
    }
    // Prefix and declaration stay empty when references live in the version's own wire namespace.
    // Otherwise a namespace "n" gives the prefix "n:" and the declaration xmlns:n="urn:n", which
    // VisitMoRef inserts as they are.
    if (*_referenceNamespace != own) {
        _referencePrefix = *_referenceNamespace + ":";
        _referenceDeclaration =
            " xmlns:" + *_referenceNamespace + "=\"urn:" + *_referenceNamespace + "\"";
    }
    _out.reserve(4096);
}

// Writes what is left if the walk ended early; after End the buffer is already empty. The writer
// must still exist here. Exceptions are swallowed because one leaving a destructor would end the
// process, so a caller learns of write errors through End or the visits.
SoapSerializationVisitor::~SoapSerializationVisitor() {
    try {
        Flush();
    } catch (...) {
    }
}

void SoapSerializationVisitor::Flush() {
    size_t offset = 0;
    while (offset < _out.size()) {
        // The writer takes a 32-bit length, so larger buffers are cut into pieces of at most 1
        // GiB. A buffer of 2.5 GiB takes three writes.
        const size_t chunk = std::min<size_t>(_out.size() - offset, 1u << 30);
        _writer->Write(_out.data() + offset, static_cast<int32_t>(chunk));
        offset += chunk;
    }
    _out.clear();
}

// Called after a closing tag. Names and prefixes of open elements are kept on the stacks and not
// in _out, so emptying it in the middle of a document loses nothing.
void SoapSerializationVisitor::MaybeFlush() {
    if (_out.size() >= kFlushThreshold) Flush();
}

// --- Pieces -------------------------------------------------------------

void SoapSerializationVisitor::PutEscaped(const char* text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // run is the start of the bytes not yet copied. Plain bytes only move i on, and the stretch is
    // appended in one piece when a byte needs other treatment or the text ends.
    size_t run = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        const uint8_t action = kEscape.action[c];
        if (!action) continue;
        if (action == 3) {
            size_t skip = 0;
            const size_t sequence = Utf8Sequence(bytes + i, length - i, skip);
            if (sequence) {
                // The loop adds one more, so this lands on the byte after the sequence. run is
                // left alone, and the sequence is copied with its stretch.
                i += sequence - 1;
                continue;
            }
            // Bytes that are not UTF-8 would make the whole document unreadable.
            _out.append(text + run, i - run);
            _out.append(kReplacement, 3);
            // Counts replacements and not bytes: a truncated sequence of two bytes adds one.
            ++_replaced;
            // Steps over the whole ill-formed start and begins the next stretch right behind it,
            // so none of its bytes reach the output.
            i += skip - 1;
            run = i + 1;
            continue;
        }
        _out.append(text + run, i - run);
        run = i + 1;
        if (action == 2) {
            // XML 1.0 forbids these control characters even as character references, so they are
            // spelled out as text: byte 0x0B becomes %0b.
            const char escaped[3] = {'%', hex[c >> 4], hex[c & 0xF]};
            _out.append(escaped, 3);
            continue;
        }
        switch (c) {
            case '<':
                _out.append("&lt;");
                break;
            case '>':
                _out.append("&gt;");
                break;
            case '&':
                _out.append("&amp;");
                break;
            case '\'':
                _out.append("&apos;");
                break;
            default:
                _out.append("&quot;");
                break;
        }
    }
    // Copies the tail. When nothing needed escaping run is still 0, and this single append copies
    // the whole text.
    _out.append(text + run, length - run);
}

void SoapSerializationVisitor::PutQualified(const std::string* prefix,
                                            const std::string& name) {
    // The prefix is the namespace name itself; null leaves the name to the default namespace. With
    // the prefix "n" the name "fault" becomes n:fault.
    if (prefix) {
        _out.append(*prefix);
        _out.push_back(':');
    }
    _out.append(name);
}

// Writes attributes, so it has to run inside a start tag that is still open. versionId is left out
// when there is no version or its wire id is empty.
void SoapSerializationVisitor::PutRootDeclarations() {
    _out.append(" xmlns:xsd=\"");
    _out.append(kXsdNamespace);
    _out.append("\" xmlns:xsi=\"");
    _out.append(kXsiNamespace);
    _out.append("\" xmlns=\"urn:");
    _out.append(*_defaultNamespace);
    _out.push_back('"');
    if (_version && !_version->GetWireId().empty()) {
        _out.append(" versionId=\"");
        PutEscaped(_version->GetWireId());
        _out.push_back('"');
    }
}

void SoapSerializationVisitor::Indent() {
    // Three spaces for each level, so 6 at depth 2. Without kPretty no whitespace is put between
    // elements.
    if (_pretty) _out.append(static_cast<size_t>(_depth) * 3, ' ');
}

void SoapSerializationVisitor::Newline() {
    if (_pretty) _out.push_back('\n');
}

// The text is not escaped. XML does not allow two hyphens in a row inside a comment, so callers
// must pass text without them.
void SoapSerializationVisitor::Comment(const char* text) {
    if (!_comments) return;
    Indent();
    _out.append("<!-- ");
    _out.append(text);
    _out.append(" -->\n");
}

void SoapSerializationVisitor::OptionalComment(const FieldRef* field) {
    // Testing the index keeps the elements of an optional array from being marked one by one; the
    // mark is written once, by BeginArray.
    if (field && field->field && field->index < 0 && field->field->IsOptional()) {
        Comment("optional");
    }
}

// Depends on the current stacks, so it has to be asked before a method pushes its own entries. A
// field without a declaration is valid here only as an element of a wrapped array, since the last
// line reads the declaration.
const std::string* SoapSerializationVisitor::ElementName(const FieldRef* field) const {
    if (!field) return &_rootName;
    // The elements of a wrapped array are named after their type.
    if (field->index >= 0 && !_arrayWrapped.empty() && _arrayWrapped.back()) {
        // BeginArray put the wire name of the element type on top of _names, and elements closed
        // since then have removed their own names again.
        return _names.empty() ? &_rootName : _names.back();
    }
    return &field->field->GetName();
}

// Types are compared by address. A value whose type is exactly the declared one needs no xsi:type,
// while a derived type in a place declared with its base does. An int in an int array is compared
// with the element type and so goes without.
bool SoapSerializationVisitor::NeedsXsiType(const FieldRef* field,
                                            const Type* valueType) const {
    if (!field || !field->field) return true;
    const Type* declared = field->field->GetType();
    if (declared->GetKind() == TypeKind::Any) return true;
    if (field->index >= 0 && declared->GetKind() == TypeKind::Array) {
        declared = static_cast<const ArrayType*>(declared)->GetElementType();
    }
    return valueType != declared;
}

// A document in an internal version uses the internal counterpart of a type's version, so public
// and internal types get matching namespaces.
const std::string& SoapSerializationVisitor::TypeNamespace(const Type* type) const {
    const Version* version = type->GetVersion();
    if (_internal && !version->IsInternal()) version = version->GetInternalVersion();
    return version->GetXmlNamespace();
}

// Returns the prefix for the type's name and for its child elements, null meaning the default
// namespace. As a side effect it may leave a declaration in _pending, which StartTag has to write
// into the same tag.
const std::string* SoapSerializationVisitor::TypePrefix(const Type* type) {
    if (_singleNamespace) return nullptr;
    const std::string& ns = TypeNamespace(type);
    if (ns == *_versionNamespace) return nullptr;
    const std::string* enclosing = Enclosing();
    // If the enclosing element already uses this namespace as its prefix, the declaration is in
    // scope and is not repeated.
    if (ns != (enclosing ? *enclosing : *_defaultNamespace)) {
        _pending.assign(" xmlns:").append(ns).append("=\"urn:").append(ns).append("\"");
    }
    return &ns;
}

// Opens an element and pushes its name and child prefix, so each call needs one EndTag. The name
// is kept as a pointer and must stay alive until then.
void SoapSerializationVisitor::StartTag(const std::string* name, const Type* xsiType,
                                        const char* literalXsiType, bool rootDeclarations,
                                        bool defaultNamespaceOnly) {
    Indent();
    // The element's own name takes the prefix of its parent, and its type decides the prefix of
    // the children. A value of type T from namespace "n" in a property p without prefix gives <p
    // xsi:type="n:T" xmlns:n="urn:n">, with children such as <n:c>.
    const std::string* enclosing = Enclosing();
    _out.push_back('<');
    PutQualified(enclosing, *name);
    if (rootDeclarations) {
        PutRootDeclarations();
    } else if (defaultNamespaceOnly) {
        // The schema prefixes are declared too, so the element stands on its own.
        _out.append(" xmlns:xsd=\"");
        _out.append(kXsdNamespace);
        _out.append("\" xmlns:xsi=\"");
        _out.append(kXsiNamespace);
        _out.append("\" xmlns=\"urn:");
        _out.append(*_defaultNamespace);
        _out.push_back('"');
    }
    // Without a type of its own the element hands its parent's prefix on to its children.
    const std::string* childPrefix = enclosing;
    if (xsiType) {
        childPrefix = TypePrefix(xsiType);
        _out.append(" xsi:type=\"");
        PutQualified(childPrefix, xsiType->GetWireName());
        _out.push_back('"');
    } else if (literalXsiType) {
        _out.append(" xsi:type=\"");
        _out.append(literalXsiType);
        _out.push_back('"');
    }
    // An XML namespace declaration covers the whole tag it stands in, so it may follow the
    // xsi:type that uses it. It is cleared so that the next tag does not repeat it.
    if (!_pending.empty()) {
        _out.append(_pending);
        _pending.clear();
    }
    _out.push_back('>');
    _names.push_back(name);
    _prefixes.push_back(childPrefix);
}

void SoapSerializationVisitor::EndTag() {
    // Popped before the name is written, so that Enclosing() yields the parent's prefix again, the
    // one the start tag used.
    _prefixes.pop_back();
    _out.append("</");
    PutQualified(Enclosing(), *_names.back());
    _out.push_back('>');
    Newline();
    _names.pop_back();
    MaybeFlush();
}

// Pushes nothing on the stacks. CloseSimple works the name out again, so it must get the same
// field, with only text written in between.
void SoapSerializationVisitor::OpenSimple(const FieldRef* field, const Type* type,
                                          const char* xsdType) {
    OptionalComment(field);
    Indent();
    _out.push_back('<');
    PutQualified(Enclosing(), *ElementName(field));
    if (!field) PutRootDeclarations();
    if (NeedsXsiType(field, type)) {
        _out.append(" xsi:type=\"");
        _out.append(xsdType);
        _out.push_back('"');
    }
    _out.push_back('>');
}

void SoapSerializationVisitor::CloseSimple(const FieldRef* field) {
    _out.append("</");
    PutQualified(Enclosing(), *ElementName(field));
    _out.push_back('>');
    Newline();
    MaybeFlush();
}

// The text goes out unescaped, which suits numbers and other text without markup characters.
// Anything that may hold < or & belongs in SimpleEscaped.
void SoapSerializationVisitor::Simple(const FieldRef* field, const Type* type,
                                      const char* xsdType, const char* text,
                                      size_t length) {
    OpenSimple(field, type, xsdType);
    _out.append(text, length);
    CloseSimple(field);
}

void SoapSerializationVisitor::SimpleEscaped(const FieldRef* field, const Type* type,
                                             const char* xsdType,
                                             const std::string& text) {
    OpenSimple(field, type, xsdType);
    PutEscaped(text);
    CloseSimple(field);
}

// --- The visitor ----------------------------------------------------------

const Version* SoapSerializationVisitor::Begin(const FieldRef*, const Any*) {
    // The bottom entry of the prefix stack: the root element has no prefix.
    _prefixes.push_back(nullptr);
    return _version;
}

void SoapSerializationVisitor::End(const FieldRef*) {
    _prefixes.pop_back();
    // The remaining text goes out here, where a write error can still reach the caller.
    Flush();
}

void SoapSerializationVisitor::BeginDataObject(const FieldRef* field,
                                               const DataObject* object) {
    OptionalComment(field);
    const Type* visible = GetVisibleType(object->GetType(), _version);
    // A type with no visible counterpart in this version is written under its own name.
    if (!visible) visible = object->GetType();
    StartTag(ElementName(field), NeedsXsiType(field, visible) ? visible : nullptr,
             nullptr, !field, false);
    Newline();
    ++_depth;
}

void SoapSerializationVisitor::EndDataObject(const FieldRef*) {
    // Lowered before indenting, so that the closing tag lines up with its start tag.
    --_depth;
    Indent();
    EndTag();
}

void SoapSerializationVisitor::BeginArray(const FieldRef* field, const Any* array) {
    OptionalComment(field);
    Comment("array start");
    // An array in an untyped place (also inside an anyType[]) is wrapped in
    // an element that names its type, so that it reads back as one value.
    const bool wrapped = array && IsUntypedPlace(field);
    // Named as an element of the enclosing array, if any.
    const std::string* name = ElementName(field);
    // Pushed after the name was taken, because ElementName looks at the top entry, which until now
    // belonged to the enclosing array. It is pushed for unwrapped arrays too, so that EndArray can
    // pop without asking.
    _arrayWrapped.push_back(wrapped);
    if (!wrapped) return;  // the elements follow as siblings named after the field
    const Type* arrayType = array->GetType();
    StartTag(name, arrayType, nullptr, !field, false);
    Newline();
    // An extra entry on _names, without a partner on _prefixes, that names the elements to come.
    // EndArray has to remove it before the wrapper is closed.
    _names.push_back(
        &static_cast<const ArrayType*>(arrayType)->GetElementType()->GetWireName());
}

void SoapSerializationVisitor::EndArray(const FieldRef*) {
    const bool wrapped = _arrayWrapped.back();
    _arrayWrapped.pop_back();
    if (wrapped) {
        // Removes the element name first, so that EndTag finds the name of the wrapper on top.
        _names.pop_back();
        Indent();
        EndTag();
    }
    Comment("array end");
}

void SoapSerializationVisitor::BeginFault(const FieldRef* field,
                                          const MethodFault* fault) {
    OptionalComment(field);
    const Type* visible = GetVisibleType(fault->GetType(), _version);
    if (!visible) visible = fault->GetType();
    // No open element means that the fault is the root. With kWrapFaults even a root fault takes
    // the localized form below.
    if (!_wrapFaults && _names.empty()) {
        // A fault at the top is written like a data object.
        _faultForms.push_back(0);
        StartTag(&_rootName, visible, nullptr, false, true);
        Newline();
        ++_depth;
        return;
    }
    // Form 1 opens two elements and raises the depth twice, where form 0 does each once; EndFault
    // reads the form to undo the same number.
    _faultForms.push_back(1);
    // Only a pointer is kept, and the message is written after the fault's properties, so the
    // fault must stay alive and unchanged until EndFault.
    _faultMessages.push_back(&fault->msg);
    // The wrapper names its type wherever the place is declared anyType, also
    // as an element of an array of anyType.
    const bool untyped = IsUntypedPlace(field);
    StartTag(ElementName(field), nullptr, untyped ? "LocalizedMethodFault" : nullptr,
             !field, false);
    Newline();
    ++_depth;
    // The inner element names the fault's type each time, because the wrapper does not tell which
    // fault it holds.
    StartTag(&kFaultName, visible, nullptr, false, false);
    Newline();
    ++_depth;
}

void SoapSerializationVisitor::EndFault(const FieldRef*) {
    const uint8_t form = _faultForms.back();
    _faultForms.pop_back();
    --_depth;
    Indent();
    // Closes the fault itself, in either form. In form 1 the wrapper is still open, and the
    // message follows as a sibling of "fault".
    EndTag();
    if (form == 0) return;
    const std::string* message = _faultMessages.back();
    _faultMessages.pop_back();
    Indent();
    _out.push_back('<');
    // With the fault's prefix popped, Enclosing() is that of the wrapper, so the message gets the
    // same prefix as "fault".
    PutQualified(Enclosing(), kLocalizedMessageName);
    _out.push_back('>');
    PutEscaped(*message);
    _out.append("</");
    PutQualified(Enclosing(), kLocalizedMessageName);
    _out.push_back('>');
    Newline();
    --_depth;
    Indent();
    EndTag();
}

void SoapSerializationVisitor::VisitBool(const FieldRef* field, bool value) {
    // The numbers are the lengths of "true" and "false".
    Simple(field, GetType<bool>(), "xsd:boolean", value ? "true" : "false",
           value ? 4 : 5);
}

void SoapSerializationVisitor::VisitByte(const FieldRef* field, int8_t value) {
    OpenSimple(field, GetType<signed char>(), "xsd:byte");
    PutNumber(_out, static_cast<int>(value));
    CloseSimple(field);
}

void SoapSerializationVisitor::VisitShort(const FieldRef* field, int16_t value) {
    OpenSimple(field, GetType<short>(), "xsd:short");
    PutNumber(_out, value);
    CloseSimple(field);
}

void SoapSerializationVisitor::VisitInt(const FieldRef* field, int32_t value) {
    OpenSimple(field, GetType<int>(), "xsd:int");
    PutNumber(_out, value);
    CloseSimple(field);
}

void SoapSerializationVisitor::VisitLong(const FieldRef* field, int64_t value) {
    OpenSimple(field, GetType<long>(), "xsd:long");
    PutNumber(_out, value);
    CloseSimple(field);
}

void SoapSerializationVisitor::VisitFloat(const FieldRef* field, float value) {
    char buffer[kFloatTextSize];
    Simple(field, GetType<float>(), "xsd:float", buffer, FormatFloat(value, buffer));
}

void SoapSerializationVisitor::VisitDouble(const FieldRef* field, double value) {
    char buffer[kFloatTextSize];
    Simple(field, GetType<double>(), "xsd:double", buffer, FormatDouble(value, buffer));
}

void SoapSerializationVisitor::VisitString(const FieldRef* field,
                                           const std::string& value) {
    SimpleEscaped(field, GetType<std::string>(), "xsd:string", value);
}

void SoapSerializationVisitor::VisitDateTime(const FieldRef* field,
                                             const Quillet::System::DateTime& value) {
    const std::string text = value.ToString();
    Simple(field, GetType<Quillet::System::DateTime>(), "xsd:dateTime", text.data(),
           text.size());
}

void SoapSerializationVisitor::VisitUri(const FieldRef* field, const Uri& value) {
    // Escaped because a URI may well hold an ampersand: a?x=1&y=2 is written as a?x=1&amp;y=2.
    SimpleEscaped(field, GetType<Uri>(), "xsd:anyURI", value);
}

void SoapSerializationVisitor::VisitBinary(const FieldRef* field,
                                           const std::vector<unsigned char>& value) {
    const std::string text = Quillet::Base64Encode(value);
    // Base64 uses letters, digits, +, / and =, none of which needs escaping.
    Simple(field, GetType<std::vector<unsigned char>>(), "xsd:base64Binary", text.data(),
           text.size());
}

// The value must not be null. The element's text is the object's id, and its type and server go
// into attributes.
void SoapSerializationVisitor::VisitMoRef(const FieldRef* field, const MoRef* value) {
    const ManagedObjectType* managed = value->GetManagedType();
    const Type* type = managed ? GetVisibleType(managed, _version) : nullptr;
    // The type name comes from the visible type, else from the managed type itself, else from
    // ManagedObject when the reference carries no type.
    if (!type)
        type = managed ? static_cast<const Type*>(managed) : GetType<ManagedObject>();
    std::string attributes;
    attributes.reserve(64);
    attributes.append("type=\"").append(type->GetWireName()).append("\"");
    if (_internal) {
        // The reference's own GUID wins over the default one given to the constructor. If neither
        // is real, the attribute is left out.
        const std::string* guid = IsRealGuid(value->GetServerGuid())
                                      ? &value->GetServerGuid()
                                  : IsRealGuid(_serverGuid) ? &_serverGuid
                                                            : nullptr;
        if (guid) {
            attributes.append(" serverGuid=\"");
            // PutEscaped appends to _out, so the two strings trade places for one call: the GUID
            // lands behind the attributes while the output so far waits in the other string. The
            // second swap puts both back.
            std::swap(attributes, _out);
            PutEscaped(*guid);
            std::swap(attributes, _out);
            attributes.push_back('"');
        }
    }
    const std::string* name = ElementName(field);
    const std::string* enclosing = Enclosing();
    OptionalComment(field);
    Indent();
    _out.push_back('<');
    PutQualified(enclosing, *name);
    _out.push_back(' ');
    if (!field) {
        if (_version && !_version->GetWireId().empty()) {
            _out.append("versionId=\"");
            PutEscaped(_version->GetWireId());
            _out.append("\" ");
        }
        _out.append(attributes);
        // The schema namespaces are declared so that the document stands alone.
        _out.append(" xmlns:xsd=\"");
        _out.append(kXsdNamespace);
        _out.append("\" xmlns:xsi=\"");
        _out.append(kXsiNamespace);
        _out.append("\" xmlns=\"urn:");
        const std::string& ns = enclosing ? *enclosing : *_defaultNamespace;
        _out.append(ns);
        _out.push_back('"');
        // When the default namespace is also that of references, the type name needs neither
        // prefix nor declaration.
        if (ns == *_referenceNamespace) {
            _out.append(" xsi:type=\"ManagedObjectReference\">");
        } else {
            _out.append(_referenceDeclaration);
            _out.append(" xsi:type=\"");
            _out.append(_referencePrefix);
            _out.append("ManagedObjectReference\">");
        }
    } else {
        _out.append(attributes);
        // A place declared as a managed object implies a reference, so xsi:type is left out. The
        // test does not look inside arrays: elements of an array of references have a declared
        // type of kind Array and do name their type.
        if (field->field &&
            field->field->GetType()->GetKind() == TypeKind::ManagedObject) {
            _out.push_back('>');
        } else {
            _out.append(_referenceDeclaration);
            _out.append(" xsi:type=\"");
            _out.append(_referencePrefix);
            _out.append("ManagedObjectReference\">");
        }
    }
    PutEscaped(value->GetId());
    _out.append("</");
    PutQualified(enclosing, *name);
    _out.push_back('>');
    Newline();
    MaybeFlush();
}

void SoapSerializationVisitor::VisitLink(const FieldRef* field, const std::string& key) {
    // A link is written as its key in the form of a plain string, the same output VisitString
    // gives for that text.
    OpenSimple(field, GetType<std::string>(), "xsd:string");
    PutEscaped(key);
    CloseSimple(field);
}

void SoapSerializationVisitor::VisitEnum(const FieldRef* field, const EnumType* type,
                                         const std::string& name) {
    OptionalComment(field);
    // Goes through StartTag and not OpenSimple because an enum names its own type, which may need
    // a prefix and a namespace declaration.
    StartTag(ElementName(field), NeedsXsiType(field, type) ? type : nullptr, nullptr,
             !field, false);
    _out.append(name);
    // No indentation comes before the closing tag, since it would become part of the value.
    EndTag();
}

void SoapSerializationVisitor::VisitPropertyPath(const FieldRef* field,
                                                 const PropertyPath& value) {
    // A field declared PropertyPath gets no xsi:type; in an untyped place the value is labelled as
    // a plain string.
    SimpleEscaped(field, GetType<PropertyPath>(), "xsd:string", value);
}

void SoapSerializationVisitor::VisitTypeName(const FieldRef* field,
                                             const TypeName& value) {
    const std::string* text = &value;
    if (const TypeRegistry* registry = TypeRegistry::Get()) {
        // A known type is written under its wire name. Without a registry or a match the text goes
        // out as given.
        if (const Type* type = registry->FindType(value)) text = &type->GetWireName();
    }
    SimpleEscaped(field, GetType<TypeName>(), "xsd:string", *text);
}

void SoapSerializationVisitor::VisitMethodName(const FieldRef* field,
                                               const MethodName& value) {
    const std::string* text = &value;
    // The last dot separates type and method, since type names may contain dots themselves:
    // "a.B.run" looks up the type "a.B" and then its member "run". On success only the method's
    // wire name is written, without the type.
    const size_t dot = value.rfind('.');
    const TypeRegistry* registry = TypeRegistry::Get();
    if (dot != std::string::npos && registry) {
        try {
            const Type* type = registry->FindType(std::string_view(value).substr(0, dot));
            if (type && type->GetKind() == TypeKind::ManagedObject) {
                if (const ManagedMethod* method = AsManagedObjectType(type)->FindMember(
                        std::string_view(value).substr(dot + 1))) {
                    text = &method->GetWireName();
                }
            }
        } catch (const Quillet::Exception&) {
            // Written as given.
        }
    }
    SimpleEscaped(field, GetType<MethodName>(), "xsd:string", *text);
}

// An unset property leaves no trace in the document, not even an empty element.
void SoapSerializationVisitor::VisitUnset(const FieldRef*) {}

// --- Entry points ---------------------------------------------------------

std::string ToWellFormedUtf8(std::string_view text, size_t& replaced) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (bytes[i] < 0x80) continue;
        size_t skip = 0;
        const size_t sequence = Utf8Sequence(bytes + i, text.size() - i, skip);
        if (sequence) {
            i += sequence - 1;
            continue;
        }
        out.append(text.data() + run, i - run);
        out.append(kReplacement, 3);
        ++replaced;
        i += skip - 1;
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    return out;
}

std::string SerializeToXmlString(const Any* value, size_t capacity,
                                 const Version* version) {
    std::string text;
    // The capacity is a guess to save reallocations and does not limit the length.
    text.reserve(capacity);
    {
        // The inner block destroys the visitor and then the writer before text is returned, so
        // anything they still hold is written out by then. The order of the two declarations
        // matters, because the visitor's destructor uses the writer.
        Quillet::StackStringWriter writer(text);
        SoapSerializationVisitor visitor(&writer, version, nullptr, "obj", kWrapFaults);
        Serialize(value, visitor, 0);
    }
    return text;
}

}  // namespace Ostik::Soap
