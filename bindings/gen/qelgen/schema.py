"""The schema model: every unit file of a schema directory, read into plain
objects and linked by name across modules.

Loading never fails on content: what is wrong (unknown names, duplicates,
bad order) is collected by the checks (checks.py), so that one run reports
every fault of the schema at once. Only unreadable files and a broken JSON
shape raise SchemaError.
"""

import json
import os

# The primitive vocabulary of the schema files and its kind numbers.
PRIMITIVES = {
    "anyType": 0,
    "boolean": 1,
    "byte": 2,
    "short": 3,
    "int": 4,
    "long": 5,
    "float": 6,
    "double": 7,
    "string": 8,
    "dateTime": 9,
    "uri": 10,
    "binary": 11,
    "typeName": 12,
    "methodName": 13,
    "propertyPath": 14,
}

KIND_ENUM = 15
KIND_DATA = 16
KIND_FAULT = 17
KIND_MANAGED = 18

VERSION_KINDS = {"release": 0, "unstable": 1, "feature": 2, "disabled": 3}

# The version every primitive result and every method without result carries.
CORE_VERSION0 = "pravl.version.version0"

PROP_ARRAY = 0x1
PROP_OPTIONAL = 0x2
PROP_READONLY = 0x4
PROP_LINKABLE = 0x10
PROP_LINK = 0x20
PROP_SECRET = 0x200


class SchemaError(Exception):
    """A file that cannot be read as a schema unit at all."""


class Version:
    def __init__(self, module, raw):
        self.module = module
        self.name = raw["name"]
        self.kind = raw["kind"]
        self.wire_namespace = raw["wire_namespace"]
        self.wire_id = raw["wire_id"]
        self.flags = raw["flags"] or 0
        self.implies = list(raw["implies"])
        self.implies_complete = raw.get("implies_complete", True)

    @property
    def kind_code(self):
        return VERSION_KINDS.get(self.kind, -1)

    def xml_namespace(self):
        return self.module.xml_namespace if self.module.xml_namespace is not None \
            else self.wire_namespace

    def namespace_key(self):
        return self.wire_namespace or self.xml_namespace()

    def wire_key(self):
        return self.namespace_key() + "/" + self.wire_id


class Module:
    """A module record, shared by every unit that registers with it."""

    def __init__(self, unit, raw):
        self.name = raw["name"]
        self.unit = unit  # the unit whose file holds the record
        self.dependencies = list(raw["dependencies"])
        # The units in the order their type-list functions register, where
        # the module states it; None leaves the order to order.unit_order.
        self.unit_order = raw.get("unit_order")
        self.numbers = raw["numbers"]
        self.task_type = raw["task_type"]
        # Where the versions' wire namespace is empty, the namespace they are
        # served under; the wire namespace otherwise.
        self.xml_namespace = raw.get("xml_namespace")
        self.versions = [Version(self, v) for v in raw["versions"]]
        self.units = []  # in registration order, filled by order.py

    def served_count(self):
        """Release and unstable versions: those registration places in the
        module's version arrays ahead of the feature versions."""
        return sum(1 for v in self.versions if v.kind in ("release", "unstable"))

    def index_numbers(self):
        """newestIndex, defaultIndex, oldestIndex, legacyIndex. A module that
        states none serves all its release and unstable versions, newest as
        default, and no legacy version."""
        if self.numbers is not None:
            return list(self.numbers)
        return [0, 0, max(self.served_count() - 1, 0), -1]


class Member:
    """A property, a method parameter or a method result."""

    def __init__(self, owner, raw, name=None):
        self.owner = owner
        self.name = name if name is not None else raw["name"]
        self.type = raw.get("type")
        self.array = raw.get("array", False)
        self.optional = raw.get("optional", False)
        self.reference = raw.get("reference", False)
        self.readonly = raw.get("readonly", False)
        self.secret = raw.get("secret", False)
        self.link = raw.get("link", False)
        self.linkable = raw.get("linkable", False)
        self.flags = raw.get("flags", 0) or 0
        self.privilege = raw.get("privilege")
        self.since = raw.get("since")


class Method:
    def __init__(self, owner, raw):
        self.owner = owner
        self.name = raw["name"]
        self.wire = raw["wire"]
        self.index = raw.get("index")
        self.parameters = [Member(self, p) for p in raw["parameters"]]
        self.result = Member(self, raw["result"], name="result")
        self.faults = list(raw["faults"])
        self.privilege = raw.get("privilege")
        # (managed type, privilege): what an object of that type needs instead.
        self.privilege_overrides = [(o["type"], o.get("privilege"))
                                    for o in raw.get("privilege_overrides") or []]
        self.flags = raw.get("flags", 0) or 0
        self.since = raw["since"]


class TypeEntry:
    def __init__(self, unit, raw, kind):
        self.unit = unit
        self.kind = kind
        self.name = raw["name"]
        self.wire = raw["wire"]
        self.since = raw.get("since")
        self.root = bool(raw.get("root", False))
        self.base = raw.get("base")
        self.properties = [Member(self, p) for p in raw.get("properties", [])]
        self.values = list(raw.get("values", []))
        self.methods = [Method(self, m) for m in raw.get("methods", [])]

    @property
    def module(self):
        return self.unit.module_name

    def leading_own_property(self):
        # Re-declaring the inherited "dynamicProperty" first keeps it ahead of
        # the inherited properties in the complete list.
        return 1 if self.properties and self.properties[0].name == "dynamicProperty" else 0


class Unit:
    """One schema file: a namespace registering one type list."""

    def __init__(self, path, raw):
        self.path = path
        self.namespace = raw["namespace"]
        self.module_name = raw["module"]
        self.module_file = raw["module_file"]
        self.module_record = Module(self, raw["module_record"]) if raw["module_record"] else None
        self.data_types = [TypeEntry(self, t, KIND_DATA) for t in raw["data_types"]]
        self.enums = [TypeEntry(self, t, KIND_ENUM) for t in raw["enums"]]
        self.managed_types = [TypeEntry(self, t, KIND_MANAGED) for t in raw["managed_types"]]
        self.faults = [TypeEntry(self, t, KIND_FAULT) for t in raw["faults"]]
        self.type_list = raw["type_list"]
        self.module = None  # the Module, linked by Schema

    def entries(self):
        return self.data_types + self.faults + self.enums + self.managed_types

    def registered_entries(self):
        """The entries the unit's type list creates (roots belong to the type
        system), in registration order: the stated type list where there is
        one, else data types and faults, enums, managed types."""
        own = [e for e in self.entries() if not e.root]
        if self.type_list is None:
            return own
        by_name = {e.name: e for e in own}
        ordered = [by_name[n] for n in self.type_list if n in by_name]
        # Entries missing from a stated list still register (after it); the
        # checks report the mismatch.
        listed = set(self.type_list)
        return ordered + [e for e in own if e.name not in listed]


_REQUIRED_TOP = ("namespace", "module", "module_file", "module_record", "data_types",
                 "enums", "managed_types", "faults", "type_list")


def load_unit(path):
    try:
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
    except (OSError, ValueError) as e:
        raise SchemaError("%s: cannot read: %s" % (path, e))
    if not isinstance(raw, dict):
        raise SchemaError("%s: not a JSON object" % path)
    missing = [k for k in _REQUIRED_TOP if k not in raw]
    if missing:
        raise SchemaError("%s: missing %s" % (path, ", ".join(missing)))
    try:
        return Unit(path, raw)
    except (KeyError, TypeError) as e:
        raise SchemaError("%s: malformed entry: %s" % (path, e))


class Schema:
    """Every unit of a directory, with name indexes across all of them."""

    def __init__(self, units):
        self.units = sorted(units, key=lambda u: u.namespace)
        self.modules = {}
        self.types = {}  # first definition of a name wins; duplicates are reported
        self.duplicate_types = []
        self.versions = {}
        self.duplicate_versions = []
        self.duplicate_modules = []
        for unit in self.units:
            if unit.module_record:
                if unit.module_record.name in self.modules:
                    self.duplicate_modules.append(unit)
                else:
                    self.modules[unit.module_record.name] = unit.module_record
        for unit in self.units:
            unit.module = self.modules.get(unit.module_name)
            if unit.module:
                unit.module.units.append(unit)
            for entry in unit.entries():
                if entry.name in self.types:
                    self.duplicate_types.append(entry)
                else:
                    self.types[entry.name] = entry
        for module in self.modules.values():
            for v in module.versions:
                if v.name in self.versions:
                    self.duplicate_versions.append(v)
                else:
                    self.versions[v.name] = v

    def lookup(self, name):
        return self.types.get(name)

    def kind_of(self, name):
        """The kind number of a type name, None when unknown."""
        if name in PRIMITIVES:
            return PRIMITIVES[name]
        entry = self.types.get(name)
        return entry.kind if entry else None

    def dependency_closure(self, module_name):
        """The modules a module may use: itself and its dependencies, all the
        way down (unknown names are skipped; the checks report them)."""
        seen = set()
        stack = [module_name]
        while stack:
            name = stack.pop()
            if name in seen:
                continue
            seen.add(name)
            module = self.modules.get(name)
            if module:
                stack.extend(module.dependencies)
        return seen


def load_schema(directory):
    names = sorted(n for n in os.listdir(directory) if n.endswith(".json"))
    if not names:
        raise SchemaError("%s: no schema files" % directory)
    return Schema([load_unit(os.path.join(directory, n)) for n in names])
