"""C++ names of schema entities.

A schema name that cannot be a C++ identifier as it stands (a keyword, or a
name the C library defines as a macro) gets one trailing underscore, always
the same way, so that `namespace` is the member `namespace_` in every class
that has it. The checks make sure no mangled name meets another member.
"""

import re

CPP_KEYWORDS = frozenset("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr
constinit const_cast continue co_await co_return co_yield decltype default
delete do double dynamic_cast else enum explicit export extern false float for
friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast
requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

# Names the platform headers define as macros.
RESERVED_MACROS = frozenset("""
assert errno EOF NULL major minor makedev offsetof stdin stdout stderr unix linux
""".split())

_IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")

# C++ namespaces of the modules whose mapping is not the plain capitalised one.
NAMESPACE_MAP = {
    "pravl": "Ostik",
    "pravl.fault": "Ostik::Fault",
    "pravl.query": "Ostik::Core",
    "pravl.reflect": "Ostik::Reflect",
    "pravl.infra": "Ostik::Infra",
}


def needs_mangling(name):
    return name in CPP_KEYWORDS or name in RESERVED_MACROS


def is_identifier(name):
    return bool(_IDENT.match(name or ""))


def is_reserved_identifier(name):
    # Double underscores anywhere and a leading underscore with a capital
    # letter belong to the implementation.
    return "__" in name or (len(name) > 1 and name[0] == "_" and name[1].isupper())


def mangle(name):
    return name + "_" if needs_mangling(name) else name


def capitalize(part):
    return part[:1].upper() + part[1:]


def cpp_namespace(namespace):
    """The C++ namespace of a schema namespace ("zund.vm" is Zund::Vm)."""
    if namespace in NAMESPACE_MAP:
        return NAMESPACE_MAP[namespace]
    parts = namespace.split(".")
    for i in range(len(parts) - 1, 0, -1):
        head = ".".join(parts[:i])
        if head in NAMESPACE_MAP:
            return "::".join([NAMESPACE_MAP[head]] + [capitalize(p) for p in parts[i:]])
    return "::".join(capitalize(p) for p in parts)


def cpp_class(type_name, namespace):
    """The qualified C++ class of a type of a namespace: the namespace's C++
    namespace, then the type's own dotted parts as written, each mangled."""
    rest = type_name[len(namespace) + 1:] if type_name.startswith(namespace + ".") else type_name
    return "::".join([cpp_namespace(namespace)] + [mangle(p) for p in rest.split(".")])


def member_name(name):
    """The C++ member of a property or parameter."""
    return mangle(name)


def method_name(name):
    """The interface operation of a method ("createFilter" is CreateFilter)."""
    return mangle(capitalize(name))


def symbol(text):
    """A C++ identifier part made from a dotted schema name."""
    return re.sub(r"[^A-Za-z0-9_]", "_", text)
