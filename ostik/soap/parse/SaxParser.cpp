/*
 * Turns expat's callbacks into calls on a stack of context handlers, with the root handler at the
 * bottom. The caller pushes the root, then alternates GetBuffer and Parse up to the final chunk;
 * expat calls back from inside Parse, and its user data leads back to the object. A start tag
 * opens its namespace scope, has its name resolved, asks the parent's handler for the child's and
 * pushes that; the end tag undoes both. A failure unwinds the whole stack into the caller's error
 * string and sets _aborted, which silences later callbacks and makes Parse return false.
 */
#include "ostik/soap/parse/SaxParser.h"

#include <cstring>
#include <new>

#include <expat.h>

#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Panic.h"

namespace Ostik::Soap::Parse {

const std::string kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
const std::string kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

namespace {

// Resolve hands out views, so "no namespace" needs a string that outlives the call.
const std::string kNoNamespace;

// "xmlns" declares the default namespace, "xmlns:p" the prefix p; any other
// name that begins with the five letters is an ordinary attribute.
bool IsDeclaration(const char* name, std::string_view& prefix) {
    if (std::strncmp(name, "xmlns", 5) != 0) return false;
    // Five matching characters mean that name[5] is at worst the terminator, so reading it is in
    // bounds. The empty prefix returned here is the same key under which Resolve looks up
    // unprefixed names.
    if (name[5] == '\0') {
        prefix = std::string_view();
        return true;
    }
    if (name[5] != ':') return false;
    prefix = std::string_view(name + 6);
    return true;
}

std::string ExceptionText(const std::exception& e) {
    return std::string(e.what());
}

}  // namespace

// --- ContextHandler defaults ------------------------------------------------

bool ContextHandler::SetXsiType(std::string_view, std::string&) {
    // The driver gets here only if WantsXsiType returns true, so a handler that overrides that one
    // must override this one too. The two attribute setters below are tied to their Wants methods
    // in the same way.
    QEL_NOT_IMPLEMENTED();
}

bool ContextHandler::SetChildAttribute(std::string_view, std::string_view,
                                       std::string_view, std::string_view, std::string&) {
    QEL_NOT_IMPLEMENTED();
}

bool ContextHandler::SetAttribute(std::string_view, std::string_view, std::string_view,
                                  std::string_view, std::string&) {
    QEL_NOT_IMPLEMENTED();
}

// --- SaxParser ----------------------------------------------------------------

SaxParser::SaxParser(int32_t bufferSize, int32_t maxDepth, int32_t maxElements)
    : _parser(XML_ParserCreate(nullptr)),
      _bufferSize(bufferSize),
      _maxDepth(maxDepth),
      _maxElements(maxElements) {
    // The parser is created without expat's own namespace processing, so names arrive as written,
    // prefix included, and Declare and Resolve do that work.
    if (!_parser) throw std::bad_alloc();
    Reset();
}

SaxParser::~SaxParser() {
    XML_ParserFree(_parser);
}

void SaxParser::Reset() {
    // XML_ParserReset also drops the handlers and the user data, so everything below has to be set
    // again for each document. It leaves _stack and the namespace scopes alone; PushRootHandler
    // renews those.
    if (XML_ParserReset(_parser, nullptr) != XML_TRUE) throw std::bad_alloc();
    XML_SetUserData(_parser, this);
    XML_SetElementHandler(_parser, &SaxParser::OnStartElement, &SaxParser::OnEndElement);
    XML_SetCharacterDataHandler(_parser, &SaxParser::OnCharacters);
    XML_SetEntityDeclHandler(_parser, &SaxParser::OnEntityDeclaration);
    XML_SetDoctypeDeclHandler(_parser, &SaxParser::OnStartDoctype,
                              &SaxParser::OnEndDoctype);
    // Nothing outside the document is ever read.
    XML_SetParamEntityParsing(_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // A token that spans many reads is scanned again only once its input has
    // grown enough, not on every read (that would cost quadratic time).
    XML_SetReparseDeferralEnabled(_parser, XML_TRUE);
    _buffer = nullptr;
}

char* SaxParser::GetBuffer() {
    // The flag is still false on the first call, which therefore asks for twice the size: with a
    // _bufferSize of 4096, 8192 bytes first and 4096 from then on. Reset does not clear the flag,
    // so this happens once per parser, not once per document.
    const int32_t size = _firstBuffer ? _bufferSize : 2 * _bufferSize;
    _firstBuffer = true;
    _buffer = static_cast<char*>(XML_GetBuffer(_parser, size));
    if (!_buffer) throw std::bad_alloc();
    return _buffer;
}

void SaxParser::ResetScopes() {
    // _declared holds iterators into _bindings, so the two must be cleared together. The
    // predefined prefixes are not entered in _declared; no element's end can therefore remove
    // them.
    _bindings.clear();
    _declared.clear();
    for (const auto& [prefix, ns] : _predefined) _bindings[prefix].push_back(ns);
}

void SaxParser::PushRootHandler(ContextHandler* root) {
    _elementCount = 0;
    // Cleared here and not in Reset, because Parse resets expat before it returns a failure and
    // the caller still wants to read the error afterwards.
    _hasExpatError = false;
    _stack.clear();
    ResetScopes();
    _stack.push_back(Entry{static_cast<int32_t>(XML_GetCurrentLineNumber(_parser)),
                           static_cast<int32_t>(XML_GetCurrentColumnNumber(_parser)),
                           root, 0});
}

void SaxParser::DefinePrefix(const std::string& prefix, const std::string& ns) {
    bool replaced = false;
    for (auto& entry : _predefined) {
        if (entry.first == prefix) {
            entry.second = ns;
            replaced = true;
        }
    }
    if (!replaced) _predefined.emplace_back(prefix, ns);
    // This drops the scopes of all open elements, so prefixes must be defined between documents,
    // not during one.
    ResetScopes();
}

bool SaxParser::Parse(int32_t length, bool final, std::string& error) {
    _aborted = false;
    _error = &error;
    if (length > 0 || final) {
        // Every callback runs inside this call, which is why _error is set before it and cleared
        // only after it.
        const XML_Status status =
            XML_ParseBuffer(_parser, length > 0 ? length : 0, final);
        if (status == XML_STATUS_OK) {
            // Expat reports success on the final chunk only if every element was closed, so the
            // one entry left is the root handler's, and it gets its EndContext here.
            if (final && !_aborted) EndElement();
        } else if (!_aborted) {
            const XML_Error code = XML_GetErrorCode(_parser);
            const XML_LChar* text = XML_ErrorString(code);
            _hasExpatError = true;
            _expatErrorText = text ? text : "";
            // The position has to be saved now, since the Reset below loses it.
            _expatErrorLine = static_cast<uint32_t>(XML_GetCurrentLineNumber(_parser));
            if (text) {
                Fail("\nError returned by expat parser: " + _expatErrorText);
            } else {
                Fail("\nUnknown error result from expat parser");
            }
        }
    }
    _buffer = nullptr;
    _error = nullptr;
    const bool ok = !_aborted;
    // A finished or failed document leaves expat ready for the next one.
    if (_aborted || final) Reset();
    return ok;
}

void SaxParser::Abort(std::string& error) {
    _error = &error;
    _aborted = true;
    // Expat is not running at this point, so there is nothing to stop and the stack is unwound
    // directly, without Fail.
    Unwind();
    _error = nullptr;
    Reset();
}

void SaxParser::Fail(const std::string& message) {
    // The message is empty when a handler has refused, as the handler has already appended its
    // reason. _error must be set, so this may be called only while Parse is running.
    _error->append(message);
    // Expat may still deliver some callbacks after being stopped. By then Unwind has emptied the
    // stack, so callbacks that use it must test _aborted first.
    XML_StopParser(_parser, XML_FALSE);
    _aborted = true;
    Unwind();
}

void SaxParser::Unwind() {
    while (!_stack.empty()) {
        const Entry entry = _stack.back();
        _error->append("\n");
        // An exception must not escape through expat's C frames, nor keep the outer handlers from
        // adding their context.
        try {
            entry.handler->AbortContext(*_error);
        } catch (const Quillet::Throwable& e) {
            _error->append("Unexpected exception from AbortContext: " + ExceptionText(e));
        } catch (...) {
            _error->append("Unknown exception from AbortContext()");
        }
        // Expat's counters are wider than int32_t; a position that turned negative in the cast is
        // left out.
        if (entry.line >= 0 && entry.column >= 0) {
            Quillet::AppendFormat(*_error, "\nat line %1, column %2", entry.line,
                                  entry.column);
        }
        _stack.pop_back();
    }
}

const std::string* SaxParser::Lookup(std::string_view prefix) const {
    const auto found = _bindings.find(prefix);
    // back() is valid because Undeclare erases a prefix as soon as its stack is empty. The pointer
    // holds only until that prefix's stack changes.
    return found == _bindings.end() ? nullptr : &found->second.back();
}

bool SaxParser::Declare(const char** attributes, uint32_t& count) {
    count = 0;
    // Expat passes names and values alternately, ended by a null: a[0] is a name and a[1] its
    // value.
    for (const char** a = attributes; *a; a += 2) {
        std::string_view prefix;
        if (!IsDeclaration(a[0], prefix)) continue;
        // Only a prefix may not be empty. xmlns="" is accepted and pushes an empty value, which
        // hides an outer default namespace until the element ends.
        if (!prefix.empty() && a[1][0] == '\0') {
            // The caller's undo object does not exist yet, so the declarations already pushed are
            // taken back here.
            Undeclare(count);
            Fail(Quillet::FormatString(
                "Definition for namespace prefix \"%1\" has empty value", prefix));
            return false;
        }
        auto binding = _bindings.find(prefix);
        if (binding == _bindings.end()) {
            binding = _bindings.emplace(std::string(prefix), std::vector<std::string>())
                          .first;
        }
        binding->second.emplace_back(a[1]);
        // Map iterators stay valid while other prefixes are added or erased, so they can be kept
        // until the element ends.
        _declared.push_back(binding);
        ++count;
    }
    return true;
}

void SaxParser::Undeclare(uint32_t count) {
    for (; count > 0 && !_declared.empty(); --count) {
        const auto binding = _declared.back();
        _declared.pop_back();
        binding->second.pop_back();
        // No other declaration refers to an emptied stack.
        if (binding->second.empty()) _bindings.erase(binding);
    }
}

bool SaxParser::Resolve(const char* name, bool attribute, Name& out) {
    const char* colon = std::strrchr(name, ':');
    if (!colon) {
        // An unprefixed name, of an element or an attribute, takes the innermost default
        // namespace; the attribute flag only chooses the wording of the error below.
        const std::string* ns = Lookup(std::string_view());
        out.ns = ns ? std::string_view(*ns) : std::string_view(kNoNamespace);
        out.local = std::string_view(name);
        return true;
    }
    const std::string_view prefix(name, static_cast<size_t>(colon - name));
    const std::string* ns = Lookup(prefix);
    // Declare refuses an empty value for a prefix, so an empty one can only come from
    // DefinePrefix; it counts as undefined.
    if (!ns || ns->empty()) {
        Fail(Quillet::FormatString(
            attribute ? "Attribute name %1 uses an undefined namespace prefix %2"
                      : "Element tag %1 uses an undefined namespace prefix %2",
            name, prefix));
        return false;
    }
    out.ns = *ns;
    out.local = std::string_view(colon + 1);
    return true;
}

bool SaxParser::DeliverAttributes(const char** attributes, ContextHandler* handler,
                                  bool child) {
    for (const char** a = attributes; *a; a += 2) {
        std::string_view prefix;
        if (IsDeclaration(a[0], prefix)) continue;
        Name name;
        // Here and below, false means that Fail has already run and the stack is empty, so the
        // caller must return at once.
        if (!Resolve(a[0], true, name)) return false;
        // xsi:type goes to the handler through ApplyXsiType alone, and is skipped here even if the
        // handler does not want it.
        if (name.local == "type" && name.ns == kXsiNamespace) continue;
        bool ok;
        try {
            ok = child ? handler->SetChildAttribute(a[0], name.ns, name.local, a[1],
                                                    *_error)
                       : handler->SetAttribute(a[0], name.ns, name.local, a[1], *_error);
        } catch (const Quillet::Throwable& e) {
            Fail(Quillet::FormatString("Unexpected exception setting attribute %1: %2",
                                       a[0], ExceptionText(e)));
            return false;
        } catch (...) {
            Fail(Quillet::FormatString("Unknown exception setting attribute %1", a[0]));
            return false;
        }
        if (!ok) {
            Fail(std::string());
            return false;
        }
    }
    return true;
}

bool SaxParser::ApplyXsiType(const char** attributes, ContextHandler* handler) {
    for (const char** a = attributes; *a; a += 2) {
        std::string_view prefix;
        if (IsDeclaration(a[0], prefix)) continue;
        Name name;
        if (!Resolve(a[0], true, name)) return false;
        if (name.local != "type" || name.ns != kXsiNamespace) continue;
        bool ok;
        try {
            ok = handler->SetXsiType(a[1], *_error);
        } catch (const Quillet::Throwable& e) {
            Fail("Unexpected exception setting XSI type: " + ExceptionText(e));
            return false;
        } catch (...) {
            Fail("Unknown exception setting XSI type");
            return false;
        }
        if (!ok) {
            Fail(std::string());
            return false;
        }
    }
    return true;
}

void SaxParser::StartElement(const char* qualifiedName, const char** attributes) {
    if (_aborted) return;
    // The count includes the element now starting: with a maximum of 3, the fourth start tag
    // fails.
    if (_maxElements > 0 && ++_elementCount > _maxElements) {
        return Fail(Quillet::FormatString(
            "XML document element count exceeds configured maximum %1", _maxElements));
    }
    // The stack holds the root handler plus the open ancestors. With a maximum of 2, a third
    // nested element finds three entries and fails.
    if (_maxDepth > 0 && static_cast<int64_t>(_stack.size()) > _maxDepth) {
        return Fail(Quillet::FormatString(
            "XML element depth exceeds configured maximum %1", _maxDepth));
    }

    uint32_t declarations;
    // Declarations come first because they already apply to the element's own name and attributes.
    if (!Declare(attributes, declarations)) return;
    // Until the element is on the stack its declarations are undone here.
    struct Undo {
        SaxParser* parser;
        uint32_t count;
        ~Undo() { parser->Undeclare(count); }
    } undo{this, declarations};

    // No element is nillable.
    for (const char** a = attributes; *a; a += 2) {
        const char* colon = std::strchr(a[0], ':');
        const std::string_view local =
            colon ? std::string_view(colon + 1) : std::string_view(a[0]);
        if (local != "nil") continue;
        const std::string_view prefix =
            colon ? std::string_view(a[0], static_cast<size_t>(colon - a[0]))
                  : std::string_view();
        const std::string* ns = Lookup(prefix);
        // The attribute's value is not looked at, so xsi:nil="false" is refused as well. An
        // undefined prefix is passed over here.
        if (ns && *ns == kXsiNamespace) {
            return Fail(Quillet::FormatString(
                "\nAttribute %1 not allowed on element %2, which is not nillable.", a[0],
                qualifiedName));
        }
    }

    Name name;
    if (!Resolve(qualifiedName, false, name)) return;

    ContextHandler* parent = _stack.back().handler;
    ContextHandler* child = nullptr;
    try {
        // The parent sees these attributes before it selects, so its choice of child can depend on
        // them.
        if (parent->WantsChildAttributes() &&
            !DeliverAttributes(attributes, parent, true)) {
            return;
        }
        child = parent->SelectContextHandler(qualifiedName, name.ns, name.local, *_error);
    } catch (const Quillet::Throwable& e) {
        return Fail("Unexpected exception from SelectContextHandler: " +
                    ExceptionText(e));
    } catch (...) {
        return Fail("Unknown exception from SelectContextHandler()");
    }
    if (!child) return Fail(std::string());

    // Pushed before the child receives anything, so that a failure from here on also unwinds the
    // child and reports its position. Earlier failures start at the parent.
    _stack.push_back(Entry{static_cast<int32_t>(XML_GetCurrentLineNumber(_parser)),
                           static_cast<int32_t>(XML_GetCurrentColumnNumber(_parser)),
                           child, declarations});
    // Left at its old value, the declarations would be undone on return, while the element's
    // content still needs them, and again by EndElement.
    undo.count = 0;  // the element's end undoes them now
    if (child->WantsXsiType() && !ApplyXsiType(attributes, child)) return;
    if (child->WantsAttributes() && !DeliverAttributes(attributes, child, false))
        return;
    try {
        if (!child->StartContext(*_error)) return Fail(std::string());
    } catch (const Quillet::Throwable& e) {
        return Fail("Unexpected exception from StartContext: " + ExceptionText(e));
    } catch (...) {
        return Fail("Unknown exception from StartContext()");
    }
}

void SaxParser::EndElement() {
    if (_aborted || _stack.empty()) return;
    const Entry entry = _stack.back();
    try {
        // The entry is still on the stack, so a refusal here unwinds this handler along with the
        // outer ones.
        if (!entry.handler->EndContext(*_error)) return Fail(std::string());
    } catch (const Quillet::Throwable& e) {
        return Fail("Unexpected exception from EndContext(): " + ExceptionText(e));
    } catch (...) {
        return Fail("Unknown exception from EndContext()");
    }
    _stack.pop_back();
    // The declarations of an element end with it.
    Undeclare(entry.declarations);
}

void SaxParser::Characters(const char* text, int length) {
    if (_aborted) return;
    try {
        // The text is not null-terminated; only length bounds it.
        if (!_stack.back().handler->OnCharacters(text, length, *_error))
            Fail(std::string());
    } catch (const Quillet::Throwable& e) {
        Fail("Unexpected exception from OnCharacters(): " + ExceptionText(e));
    } catch (...) {
        Fail("Unknown exception from OnCharacters()");
    }
}

// --- expat callbacks ------------------------------------------------------------

void SaxParser::OnStartElement(void* self, const char* name, const char** attributes) {
    static_cast<SaxParser*>(self)->StartElement(name, attributes);
}

// The name is not needed: expat has already checked that the end tag matches its start tag.
void SaxParser::OnEndElement(void* self, const char*) {
    static_cast<SaxParser*>(self)->EndElement();
}

void SaxParser::OnCharacters(void* self, const char* text, int length) {
    static_cast<SaxParser*>(self)->Characters(text, length);
}

void SaxParser::OnEntityDeclaration(void* self, const char* name, int, const char*, int,
                                    const char*, const char*, const char*, const char*) {
    auto* parser = static_cast<SaxParser*>(self);
    // Fail stops the parse at the first entity declared, general or parameter, before any
    // reference in the content could be expanded.
    if (parser->_aborted) return;
    parser->Fail(Quillet::FormatString(
        "entity definition rejected for %1 - no entity definitions are allowed", name));
}

void SaxParser::OnStartDoctype(void* self, const char* name, const char*, const char*,
                               int) {
    // Kept because the end callback is not given the name.
    static_cast<SaxParser*>(self)->_doctypeName = name ? name : "";
}

// The declaration is refused once it is complete, so that an entity declared
// inside it is reported as such.
void SaxParser::OnEndDoctype(void* self) {
    auto* parser = static_cast<SaxParser*>(self);
    // After a rejected entity the failure is already reported, and this avoids a second message.
    if (parser->_aborted) return;
    parser->Fail(
        Quillet::FormatString("document type declaration rejected for %1 - no document "
                              "type declarations are allowed",
                              parser->_doctypeName));
}

}  // namespace Ostik::Soap::Parse
