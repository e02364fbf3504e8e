#pragma once
// Text values with a type of their own. Each is a string under its own class
// name, so that a member of one of these classes reads as its text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Ostik {

class Uri : public std::string {
public:
    Uri() = default;
    Uri(const std::string& s) : std::string(s) {}
    Uri(std::string&& s) : std::string(std::move(s)) {}
    Uri(const char* s) : std::string(s) {}
};

class TypeName : public std::string {
public:
    TypeName() = default;
    TypeName(const std::string& s) : std::string(s) {}
    TypeName(std::string&& s) : std::string(std::move(s)) {}
    TypeName(const char* s) : std::string(s) {}
};

class MethodName : public std::string {
public:
    MethodName() = default;
    MethodName(const std::string& s) : std::string(s) {}
    MethodName(std::string&& s) : std::string(std::move(s)) {}
    MethodName(const char* s) : std::string(s) {}
};

// A property path; the two cached parsing fields belong to the path parser
// and start empty.
class PropertyPath : public std::string {
public:
    PropertyPath() = default;
    PropertyPath(const std::string& s) : std::string(s) {}
    PropertyPath(std::string&& s) : std::string(std::move(s)) {}
    PropertyPath(const char* s) : std::string(s) {}
    // Assigning a new text drops what was cached about the old one.
    PropertyPath& operator=(const std::string& s) {
        std::string::operator=(s);
        elementIndex = 0;
        elementText.clear();
        return *this;
    }
    PropertyPath& operator=(const char* s) { return *this = std::string(s); }

    // The tokenizer of PropertyPathText.h: the start of the next element, the
    // text of the element at a position, and the path through it.
    static size_t NextElement(std::string_view path, size_t position);
    static std::string ElementAt(std::string_view path, size_t position);
    static std::string PrefixThrough(std::string_view path, size_t position);

    uint32_t elementIndex = 0;
    std::string elementText;
};

}  // namespace Ostik
