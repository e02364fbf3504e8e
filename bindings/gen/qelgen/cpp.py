"""The C++ side of schema entities: class names, headers and the forms a
value takes as a member, a parameter and a result.

Classes of nested types. A type whose name is nested in another type's name
("pravl.query.PropertyCollector.FilterSpec") cannot be a real nested class:
the types of the schema name each other's nested types in both directions,
and a nested class cannot be declared ahead of its enclosing class. Its class
therefore lives at namespace scope, in a namespace named after the enclosing
type with one underscore appended (`Ostik::Core::PropertyCollector_::FilterSpec`),
and the enclosing class declares the nested name as an alias, so that
`Ostik::Core::PropertyCollector::FilterSpec` names it once the enclosing
class is defined. Forward declarations use the namespace-scope name.

The framework's own units (the type system writes their classes) keep the
names of its headers.
"""

from . import names
from .schema import KIND_DATA, KIND_ENUM, KIND_FAULT, KIND_MANAGED, PROP_ARRAY, PROP_LINK, \
    PROP_OPTIONAL

# Classes of the type system's roots.
ROOT_CLASSES = {
    "pravl.DataObject": "::Ostik::DataObject",
    "pravl.ManagedObject": "::Ostik::ManagedObject",
    "pravl.MethodFault": "::Ostik::MethodFault",
    "pravl.RuntimeFault": "::Ostik::RuntimeFault",
}

# Headers of the framework's units.
FRAMEWORK_HEADERS = {
    "pravl": "ostik/typeSystem/CoreTypes.h",
    "pravl.fault": "ostik/typeSystem/FrameworkFaults.h",
    "pravl.infra": "ostik/typeSystem/Negotiation.h",
}

SUPPORT_HEADER = "bindings/BindingSupport.h"

# Member functions every data object, fault, managed object or stub has;
# a generated getter of that name gets a trailing underscore.
RESERVED_MEMBERS = frozenset("""
GetType GetDataType Clone IsEqual DiffProperties ToString IncRef DecRef GetRefCount
Throw Raise CreateException GetMoRef NotifyDestroyed InvokeMethod InvokeMethodNoResult
GetStubAdapter GetRequestContext SetRequestContext _GetStaticType Exception
""".split())

# Scalar value types: C++ type, passed by value.
_PRIMITIVES = {
    "boolean": ("bool", True),
    "byte": ("int8_t", True),
    "short": ("int16_t", True),
    "int": ("int32_t", True),
    "long": ("int64_t", True),
    "float": ("float", True),
    "double": ("double", True),
    "string": ("::std::string", False),
    "uri": ("::Ostik::Uri", False),
    "typeName": ("::Ostik::TypeName", False),
    "methodName": ("::Ostik::MethodName", False),
    "propertyPath": ("::Ostik::PropertyPath", False),
    "dateTime": ("::Quillet::System::DateTime", False),
    "binary": ("::std::vector<unsigned char>", False),
}

DETAIL = "::Bindings::Detail::"


def module_dir(module_name):
    return module_name.split(".")[0]


def header_name(unit):
    return "bindings/%s/%s.h" % (module_dir(unit.module_name), unit.namespace)


def fwd_header_name(unit):
    return "bindings/%s/%s.fwd.h" % (module_dir(unit.module_name), unit.namespace)


def getter_name(prop_name):
    g = "Get" + names.capitalize(prop_name)
    return g + "_" if g in RESERVED_MEMBERS else g


class Names:
    """Class names of every type of a schema."""

    def __init__(self, schema, framework_units):
        self.schema = schema
        self.framework_units = frozenset(framework_units)

    def is_framework(self, entry):
        return entry.root or entry.unit.namespace in self.framework_units

    def parts(self, entry):
        """(namespace parts, class name) of a generated type's class."""
        ns = entry.unit.namespace
        rest = entry.name[len(ns) + 1:].split(".")
        scope = names.cpp_namespace(ns).split("::")
        scope += [names.mangle(p) + "_" for p in rest[:-1]]
        return scope, names.mangle(rest[-1])

    def cls(self, entry):
        """The fully qualified class of a type."""
        if entry.name in ROOT_CLASSES:
            return ROOT_CLASSES[entry.name]
        if self.is_framework(entry):
            return "::" + names.cpp_class(entry.name, entry.unit.namespace)
        scope, last = self.parts(entry)
        return "::" + "::".join(scope + [last])

    def cls_of(self, type_name):
        return self.cls(self.schema.lookup(type_name))

    def stub_cls(self, entry):
        if entry.name == "pravl.ManagedObject":
            return "::Ostik::StubImpl"
        scope, last = self.parts(entry)
        return "::" + "::".join(scope + [last + "Stub"])

    def enclosing(self, entry):
        """The type a nested type's name is nested in, or None."""
        if self.is_framework(entry):
            return None
        head = entry.name.rsplit(".", 1)[0]
        if head == entry.unit.namespace:
            return None
        return self.schema.lookup(head)

    def headers(self, entry):
        """(forward header, full header) that declare and define a type's class."""
        if entry.root:
            full = {"pravl.ManagedObject": "ostik/typeSystem/ManagedObject.h",
                    "pravl.DataObject": "ostik/typeSystem/Values.h"}.get(
                        entry.name, "ostik/typeSystem/Fault.h")
            return full, full
        if entry.unit.namespace in self.framework_units:
            h = FRAMEWORK_HEADERS.get(entry.unit.namespace, "ostik/typeSystem/CoreTypes.h")
            return h, h
        return fwd_header_name(entry.unit), header_name(entry.unit)


class Form:
    """How one property, parameter or result is held and passed."""

    def __init__(self, what, cpp, counted, optional=False, element=None, enum_cls=None):
        self.what = what          # counted, any, array, enumarray, bool, optbool, scalar,
        #                           optscalar, enum, optenum
        self.cpp = cpp            # member / value class (counted: the class held)
        self.counted = counted
        self.optional = optional
        self.element = element    # data element class of a data array (for includes)
        self.enum_cls = enum_cls
        self.by_value = False

    # --- data-class members ---------------------------------------------------

    def member_type(self):
        if self.counted:
            return "::Quillet::Ref<%s>" % self.cpp
        if self.what == "optbool":
            return "signed char"
        if self.what in ("optscalar", "optenum"):
            return "::Quillet::Optional<%s>" % self.cpp
        return self.cpp

    def member_init(self):
        if self.what == "optbool":
            return " = -1"
        if self.what in ("bool", "scalar", "enum") and self.by_value:
            return "{}"
        return ""

    # --- parameters ---------------------------------------------------------------

    def param_type(self):
        if self.counted:
            return "%s*" % self.cpp
        if self.what == "optbool":
            return "signed char"
        if self.what in ("optscalar", "optenum"):
            return "const ::Quillet::Optional<%s>&" % self.cpp
        return self.cpp if self.by_value else "const %s&" % self.cpp

    def box(self, value):
        """Stub: the Any* that carries a parameter."""
        w = self.what
        if self.counted:
            return value
        if w == "bool":
            return DETAIL + "BoxBool(%s)" % value
        if w == "optbool":
            return DETAIL + "BoxOptionalBool(%s)" % value
        if w == "scalar":
            return DETAIL + "Box<%s>(%s)" % (self.cpp, value)
        if w == "optscalar":
            return DETAIL + "BoxOptional<%s>(%s)" % (self.cpp, value)
        if w == "enum":
            return DETAIL + "BoxEnumAs<%s>(%s)" % (self.cpp, value)
        return DETAIL + "BoxOptionalEnumAs<%s>(%s)" % (self.cpp, value)

    def unbox(self, value, name):
        """Dispatcher: the parameter made from an argument (an Any*)."""
        w = self.what
        if w == "any":
            return value
        if w == "enumarray":
            return DETAIL + "AsEnumArray(%s, ::Ostik::GetType<%s>())" % (value, self.enum_cls)
        if self.counted:
            return DETAIL + "As<%s>(%s)" % (self.cpp, value)
        if w == "bool":
            return DETAIL + 'Unbox<bool>(%s, "%s")' % (value, name)
        if w == "optbool":
            return DETAIL + "UnboxOptionalBool(%s)" % value
        if w == "scalar":
            return DETAIL + 'Unbox<%s>(%s, "%s")' % (self.cpp, value, name)
        if w == "optscalar":
            return DETAIL + "UnboxOptional<%s>(%s)" % (self.cpp, value)
        if w == "enum":
            return DETAIL + 'UnboxEnumAs<%s>(%s, "%s")' % (self.cpp, value, name)
        return DETAIL + "UnboxOptionalEnumAs<%s>(%s)" % (self.cpp, value)

    # --- results ------------------------------------------------------------------

    def returns_value(self):
        return not self.counted

    def return_type(self):
        if self.what == "optbool":
            return "signed char"
        if self.what in ("optscalar", "optenum"):
            return "::Quillet::Optional<%s>" % self.cpp
        return self.cpp

    def out_type(self):
        return "::Quillet::Ref<%s>& result_" % self.cpp

    def convert_result(self, value):
        """Stub: the declared result made from the reply (an Any*)."""
        w = self.what
        if w == "any":
            return value
        if w == "array":
            return DETAIL + "ArrayResult<%s>(%s)" % (self.cpp, value)
        if w == "enumarray":
            return DETAIL + "EnumArrayResult(%s, ::Ostik::GetType<%s>())" % (value, self.enum_cls)
        if self.counted:
            return DETAIL + "As<%s>(%s)" % (self.cpp, value)
        if w == "bool":
            return DETAIL + "UnboxResult<bool>(%s)" % value
        if w == "optbool":
            return DETAIL + "UnboxOptionalBool(%s)" % value
        if w == "scalar":
            return DETAIL + "UnboxResult<%s>(%s)" % (self.cpp, value)
        if w == "optscalar":
            return DETAIL + "UnboxOptional<%s>(%s)" % (self.cpp, value)
        if w == "enum":
            return DETAIL + "UnboxEnumResult<%s>(%s)" % (self.cpp, value)
        return DETAIL + "UnboxOptionalEnumAs<%s>(%s)" % (self.cpp, value)

    def box_result(self, value):
        """Dispatcher: the Any* stored for a returned value."""
        return self.box(value)


def form(schema, cpp_names, member, task=False):
    """The form of a property, parameter or result (task: the result of a
    task method, which is always the reference of the task)."""
    if task:
        return Form("counted", "::Ostik::MoRef", True)
    flags = member.flags
    optional = bool(flags & PROP_OPTIONAL)
    t = member.type
    if flags & PROP_LINK:
        t = "string"
    entry = schema.lookup(t)
    kind = entry.kind if entry else None
    if flags & PROP_ARRAY:
        if t == "anyType":
            return Form("array", "::Ostik::DataArray<::Ostik::Any>", True, optional)
        if kind in (KIND_DATA, KIND_FAULT):
            cls = cpp_names.cls(entry)
            return Form("array", "::Ostik::DataArray<%s>" % cls, True, optional, element=entry)
        if kind == KIND_MANAGED:
            return Form("array", "::Ostik::DataArray<::Ostik::MoRef>", True, optional)
        if kind == KIND_ENUM:
            return Form("enumarray", "::Ostik::EnumArray", True, optional,
                        enum_cls=cpp_names.cls(entry))
        return Form("array", "::Ostik::Array<%s>" % _PRIMITIVES[t][0], True, optional)
    if t == "anyType":
        return Form("any", "::Ostik::Any", True, optional)
    if kind in (KIND_DATA, KIND_FAULT):
        f = Form("counted", cpp_names.cls(entry), True, optional)
        f.element = entry
        return f
    if kind == KIND_MANAGED:
        return Form("counted", "::Ostik::MoRef", True, optional)
    if kind == KIND_ENUM:
        f = Form("optenum" if optional else "enum", cpp_names.cls(entry), False, optional,
                 enum_cls=cpp_names.cls(entry))
        f.by_value = True
        return f
    cpp, by_value = _PRIMITIVES[t]
    if t == "boolean":
        f = Form("optbool" if optional else "bool", cpp, False, optional)
    else:
        f = Form("optscalar" if optional else "scalar", cpp, False, optional)
    f.by_value = by_value
    return f
