"""The check mode: everything that would make the generated tables fail at
start-up, or register something other than the schema says, is an error
here, before any C++ is compiled."""

from . import names, order
from .schema import (CORE_VERSION0, KIND_DATA, KIND_ENUM, KIND_FAULT, KIND_MANAGED,
                     PRIMITIVES, PROP_ARRAY, PROP_LINK, PROP_LINKABLE, PROP_OPTIONAL,
                     PROP_READONLY, PROP_SECRET, VERSION_KINDS)

# Property flag bits a record may carry (Records.h); 0x8 and the bits above
# 0x400 are never set.
ALLOWED_PROPERTY_BITS = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400
ALLOWED_METHOD_BITS = 0x1 | 0x100

ROOT_NAMES = ("pravl.DataObject", "pravl.ManagedObject", "pravl.MethodFault",
              "pravl.RuntimeFault")

# Rank of a version kind in a version table, newest first.
_KIND_RANK = {"disabled": 0, "unstable": 0, "feature": 1, "release": 2}


class Checker:
    def __init__(self, schema):
        self.schema = schema
        self.errors = []

    def error(self, where, text):
        self.errors.append("%s: %s" % (where, text))

    def run(self):
        self.check_units_and_modules()
        for module in self.schema.modules.values():
            self.check_versions(module)
        self.check_type_names()
        for unit in self.schema.units:
            self.check_type_list(unit)
            for entry in unit.entries():
                self.check_entry(entry)
        self.check_wire_names()
        self.check_order()
        return self.errors

    # --- modules ------------------------------------------------------------

    def check_units_and_modules(self):
        s = self.schema
        for unit in s.duplicate_modules:
            self.error(unit.namespace, "second record of module '%s'" % unit.module_record.name)
        for unit in s.units:
            if unit.module is None:
                self.error(unit.namespace, "registers with unknown module '%s'" % unit.module_name)
            elif unit.module.unit.path.split("/")[-1] != unit.module_file:
                self.error(unit.namespace, "module file '%s' does not hold module '%s'"
                           % (unit.module_file, unit.module_name))
            if unit.module_record and unit.module_record.name != unit.module_name:
                self.error(unit.namespace, "holds the record of module '%s' but registers with '%s'"
                           % (unit.module_record.name, unit.module_name))
            ns = unit.namespace
            if not (ns == unit.module_name or ns.startswith(unit.module_name + ".")):
                self.error(ns, "namespace lies outside its module '%s'" % unit.module_name)
        for module in s.modules.values():
            for dep in module.dependencies:
                if dep not in s.modules:
                    self.error(module.name, "depends on unknown module '%s'" % dep)
                if dep == module.name:
                    self.error(module.name, "depends on itself")
        cycle = order.find_module_cycle(s)
        if cycle:
            self.error(cycle[0], "module dependency cycle: " + " -> ".join(cycle))
        for module in s.modules.values():
            self.check_unit_order(module)

    def check_unit_order(self, module):
        stated = module.unit_order
        if stated is None:
            return
        where = module.name + ": unit_order"
        units = {u.namespace for u in module.units}
        seen = set()
        for ns in stated:
            if ns in seen:
                self.error(where, "names unit '%s' twice" % ns)
            elif ns not in units:
                self.error(where, "names '%s', which is no unit of the module" % ns)
            seen.add(ns)
        for ns in sorted(units - seen):
            self.error(where, "leaves out unit '%s'" % ns)
        if stated and stated[0] != module.unit.namespace:
            self.error(where, "does not begin with the unit that holds the module record, '%s'"
                       % module.unit.namespace)

    def check_versions(self, module):
        s = self.schema
        where = module.name
        closure = s.dependency_closure(module.name)
        position = {v.name: i for i, v in enumerate(module.versions)}
        last_rank = -1
        for i, v in enumerate(module.versions):
            vw = "%s: version %s" % (where, v.name)
            if v.kind not in VERSION_KINDS:
                self.error(vw, "unknown kind '%s'" % v.kind)
                continue
            if not v.name.startswith(module.name + ".version."):
                self.error(vw, "is not named after its module")
            rank = _KIND_RANK[v.kind]
            if rank < last_rank:
                self.error(vw, "out of order: disabled and unstable versions come first, "
                               "then feature versions, then releases newest first")
            last_rank = max(last_rank, rank)
            if v.kind == "disabled" and v.wire_id:
                self.error(vw, "the disabled version has a wire id")
            if not v.implies_complete:
                self.error(vw, "its implied versions are incomplete")
            if not v.implies and v.name != CORE_VERSION0:
                self.error(vw, "implies no version (every version but %s has a parent)"
                           % CORE_VERSION0)
            seen = set()
            for parent in v.implies:
                if parent in seen:
                    self.error(vw, "implies %s twice" % parent)
                seen.add(parent)
                pv = s.versions.get(parent)
                if pv is None:
                    self.error(vw, "implies unknown version %s" % parent)
                elif pv.module is module:
                    # Registration builds the table from the oldest record up.
                    if position[parent] <= i:
                        self.error(vw, "implies %s, which is not older" % parent)
                elif pv.module.name not in closure:
                    self.error(vw, "implies %s of module '%s', not a dependency"
                               % (parent, pv.module.name))
        nums = module.index_numbers()
        served = module.served_count()
        if len(nums) != 4 or not all(isinstance(n, int) for n in nums):
            self.error(where, "needs four version indexes, has %r" % (module.numbers,))
        else:
            newest, default, oldest, legacy = nums
            if not (0 <= newest <= oldest < served and newest <= default <= oldest):
                self.error(where, "version indexes %r outside the %d served versions"
                           % (nums, served))
            if legacy != -1 and not (oldest < legacy < served):
                self.error(where, "legacy index %d is not a served version" % legacy)
        if module.task_type:
            task = s.lookup(module.task_type)
            if task is None or task.kind != KIND_MANAGED:
                self.error(where, "task type '%s' is not a managed type" % module.task_type)
        for v in s.duplicate_versions:
            if v.module is module:
                self.error(where, "version %s is declared twice" % v.name)

    def check_wire_keys(self):
        keys = {}
        for module in self.schema.modules.values():
            for v in module.versions:
                if v.kind == "disabled" or not v.wire_id:
                    continue
                key = v.wire_key()
                if key in keys:
                    self.error(v.name, "shares wire key '%s' with %s" % (key, keys[key]))
                else:
                    keys[key] = v.name

    # --- types --------------------------------------------------------------

    def check_type_names(self):
        for entry in self.schema.duplicate_types:
            first = self.schema.types[entry.name]
            self.error(entry.unit.namespace, "type %s is also defined in %s"
                       % (entry.name, first.unit.namespace))
        self.check_wire_keys()
        # A type whose class would stand where a C++ namespace stands.
        namespaces = set()
        for unit in self.schema.units:
            parts = names.cpp_namespace(unit.namespace).split("::")
            for i in range(1, len(parts) + 1):
                namespaces.add("::".join(parts[:i]))
        for unit in self.schema.units:
            for entry in unit.entries():
                if not entry.name.startswith(unit.namespace + "."):
                    self.error(entry.name, "is not inside its namespace %s" % unit.namespace)
                    continue
                cls = names.cpp_class(entry.name, unit.namespace)
                if cls in namespaces:
                    self.error(entry.name, "its class %s is also a namespace" % cls)

    def check_type_list(self, unit):
        if unit.type_list is None:
            return
        own = {e.name for e in unit.entries() if not e.root}
        seen = set()
        for name in unit.type_list:
            if name in seen:
                self.error(unit.namespace, "type list names %s twice" % name)
            seen.add(name)
            if name not in own:
                self.error(unit.namespace, "type list names %s, not a type of the unit" % name)
        for name in sorted(own - seen):
            self.error(unit.namespace, "type %s is missing from the type list" % name)

    def check_version_ref(self, where, name, module, what="version"):
        if name is None:
            self.error(where, "has no %s" % what)
            return
        v = self.schema.versions.get(name)
        if v is None:
            self.error(where, "unknown %s %s" % (what, name))
        elif v.module.name not in self.schema.dependency_closure(module):
            self.error(where, "%s %s belongs to module '%s', not a dependency"
                       % (what, name, v.module.name))

    def check_type_ref(self, where, name, module):
        """A value type of a member: a primitive or a type the module can see."""
        if name in PRIMITIVES:
            return PRIMITIVES[name]
        entry = self.schema.lookup(name)
        if entry is None:
            self.error(where, "unknown type %s" % name)
            return None
        if entry.module not in self.schema.dependency_closure(module):
            self.error(where, "type %s belongs to module '%s', not a dependency"
                       % (name, entry.module))
        return entry.kind

    def check_entry(self, entry):
        where = entry.name
        module = entry.module
        if not names.is_identifier(entry.wire):
            self.error(where, "wire name '%s' is not a name" % entry.wire)
        for part in entry.name.split("."):
            if not names.is_identifier(part) or names.is_reserved_identifier(part):
                self.error(where, "name part '%s' cannot be a C++ name" % part)
        if entry.root:
            if entry.name not in ROOT_NAMES:
                self.error(where, "only the type system's own roots may be roots")
        else:
            self.check_version_ref(where, entry.since, module)
        self.check_base(entry)
        if entry.kind == KIND_ENUM:
            self.check_enum(entry)
            return
        self.check_members(entry)
        if entry.kind == KIND_MANAGED:
            for method in entry.methods:
                self.check_method(entry, method)

    def check_base(self, entry):
        where = entry.name
        if entry.kind == KIND_ENUM:
            if entry.base is not None:
                self.error(where, "an enum has no base")
            return
        if entry.base is None:
            if entry.name not in ("pravl.DataObject", "pravl.ManagedObject"):
                self.error(where, "has no base type")
            return
        base = self.schema.lookup(entry.base)
        if base is None:
            self.error(where, "unknown base type %s" % entry.base)
            return
        if base is entry:
            self.error(where, "is its own base type")
            return
        allowed = {KIND_DATA: (KIND_DATA,), KIND_FAULT: (KIND_FAULT, KIND_DATA),
                   KIND_MANAGED: (KIND_MANAGED,)}[entry.kind]
        if base.kind not in allowed:
            self.error(where, "base %s is of the wrong kind" % entry.base)
        if entry.kind == KIND_FAULT and base.kind == KIND_DATA and entry.name != "pravl.MethodFault":
            self.error(where, "a fault derives from a fault, not from data type %s" % entry.base)
        if base.module not in self.schema.dependency_closure(entry.module):
            self.error(where, "base %s belongs to module '%s', not a dependency"
                       % (entry.base, base.module))
        # The chain must end at a root.
        seen = {entry.name}
        t = base
        while t is not None and t.base is not None:
            if t.name in seen:
                self.error(where, "base chain loops through %s" % t.name)
                break
            seen.add(t.name)
            t = self.schema.lookup(t.base)

    def check_enum(self, entry):
        if not entry.values:
            self.error(entry.name, "an enum without values")
        seen = set()
        for v in entry.values:
            if v in seen:
                self.error(entry.name, "value %s is listed twice" % v)
            seen.add(v)
            if not names.is_identifier(v) or names.is_reserved_identifier(v):
                self.error(entry.name, "value '%s' cannot be a C++ name" % v)
        self.check_cpp_names(entry.name, "value", entry.values)

    def check_cpp_names(self, where, what, raw_names):
        """Mangled C++ names of one scope must not meet each other."""
        cpp = {}
        for n in raw_names:
            m = names.mangle(n)
            if names.needs_mangling(m):
                self.error(where, "%s %s stays a reserved name after mangling" % (what, n))
            if m in cpp and cpp[m] != n:
                self.error(where, "%s %s and %s are both the C++ name %s"
                           % (what, cpp[m], n, m))
            cpp.setdefault(m, n)

    def check_flags(self, where, member, managed):
        f = member.flags
        if f & ~ALLOWED_PROPERTY_BITS:
            self.error(where, "flag bits 0x%x are never set" % (f & ~ALLOWED_PROPERTY_BITS))
        for bit, attr in ((PROP_ARRAY, "array"), (PROP_OPTIONAL, "optional"),
                          (PROP_SECRET, "secret")):
            if bool(f & bit) != bool(getattr(member, attr)):
                self.error(where, "flags 0x%x disagree with %s" % (f, attr))
        if managed:
            if not (f & PROP_READONLY) or not member.readonly:
                self.error(where, "managed property is not read-only")
        elif f & PROP_READONLY:
            self.error(where, "read-only outside a managed type")

    def check_value(self, where, member, module, parameter=False):
        kind = self.check_type_ref(where, member.type, module)
        if kind is None:
            return
        if member.reference != (kind == KIND_MANAGED):
            self.error(where, "reference flag disagrees with type %s" % member.type)
        if member.flags & (PROP_LINK | PROP_LINKABLE) and kind not in (KIND_DATA, KIND_FAULT):
            self.error(where, "link or linkable value of non-data type %s" % member.type)

    def check_members(self, entry):
        managed = entry.kind == KIND_MANAGED
        seen = set()
        for p in entry.properties:
            where = "%s.%s" % (entry.name, p.name)
            if p.name in seen:
                self.error(entry.name, "property %s is declared twice" % p.name)
            seen.add(p.name)
            if not names.is_identifier(p.name) or names.is_reserved_identifier(p.name):
                self.error(where, "cannot be a C++ name")
            self.check_flags(where, p, managed)
            self.check_value(where, p, entry.module)
            self.check_version_ref(where, p.since, entry.module)
        self.check_cpp_names(entry.name, "property", [p.name for p in entry.properties])

    def check_method(self, entry, method):
        where = "%s.%s" % (entry.name, method.name)
        module = entry.module
        if not names.is_identifier(method.name) or not names.is_identifier(method.wire):
            self.error(where, "method or wire name cannot be a C++ name")
        if method.flags & ~ALLOWED_METHOD_BITS:
            self.error(where, "method flag bits 0x%x are never set"
                       % (method.flags & ~ALLOWED_METHOD_BITS))
        if bool(method.flags & 0x1) != method.wire.endswith("_Task"):
            self.error(where, "task flag disagrees with wire name %s" % method.wire)
        self.check_version_ref(where, method.since, module)
        seen = set()
        for p in method.parameters:
            pw = "%s(%s)" % (where, p.name)
            if p.name in seen:
                self.error(where, "parameter %s is declared twice" % p.name)
            seen.add(p.name)
            if not names.is_identifier(p.name) or names.is_reserved_identifier(p.name):
                self.error(pw, "cannot be a C++ name")
            if p.flags & PROP_READONLY:
                self.error(pw, "a parameter is not read-only")
            self.check_flags(pw, p, False)
            self.check_value(pw, p, module, parameter=True)
            self.check_version_ref(pw, p.since, module)
        self.check_cpp_names(where, "parameter", [p.name for p in method.parameters])
        r = method.result
        if r.type is not None:
            self.check_flags(where + " result", r, False)
            self.check_value(where + " result", r, module)
        self.check_version_ref(where + " result", r.since, module)
        seen_types = set()
        for type_name, _ in method.privilege_overrides:
            t = self.schema.lookup(type_name)
            if t is None or t.kind != KIND_MANAGED:
                self.error(where, "gives a privilege for %s, not a managed type" % type_name)
            if type_name in seen_types:
                self.error(where, "gives the privilege for %s twice" % type_name)
            seen_types.add(type_name)
        for fault in method.faults:
            f = self.schema.lookup(fault)
            if f is None or f.kind != KIND_FAULT:
                self.error(where, "declares %s, not a fault type" % fault)
            elif f.module not in self.schema.dependency_closure(module):
                self.error(where, "fault %s belongs to module '%s', not a dependency"
                           % (fault, f.module))
        methods = [m.name for m in entry.methods]
        if methods.count(method.name) > 1 and methods.index(method.name) == entry.methods.index(method):
            self.error(entry.name, "method %s is declared twice" % method.name)

    def check_wire_names(self):
        by_module = {}
        for unit in self.schema.units:
            for entry in unit.entries():
                seen = by_module.setdefault(unit.module_name, {})
                if entry.wire in seen and seen[entry.wire] != entry.name:
                    self.error(entry.name, "wire name %s is also the wire name of %s in module '%s'"
                               % (entry.wire, seen[entry.wire], unit.module_name))
                seen.setdefault(entry.wire, entry.name)
                if entry.kind == KIND_MANAGED:
                    wires = {}
                    for m in entry.methods:
                        if m.wire in wires:
                            self.error(entry.name, "methods %s and %s share wire name %s"
                                       % (wires[m.wire], m.name, m.wire))
                        wires.setdefault(m.wire, m.name)

    # --- order --------------------------------------------------------------

    def check_order(self):
        # Bases come first within a unit; a base in another unit only has to
        # be registered before the registry links the types, after every
        # unit has registered.
        positions = order.type_positions(self.schema)
        group = {KIND_DATA: 0, KIND_FAULT: 0, KIND_ENUM: 1, KIND_MANAGED: 2}
        for unit in self.schema.units:
            last = -1
            for entry in unit.registered_entries():
                g = group[entry.kind]
                if g < last:
                    self.error(unit.namespace, "%s is registered out of its kind's group "
                               "(data types and faults, then enums, then managed types)"
                               % entry.name)
                last = max(last, g)
                if not entry.base:
                    continue
                base = self.schema.lookup(entry.base)
                if base is None or base.root or base.unit is not unit:
                    continue
                if positions.get(base.name, -1) > positions.get(entry.name, -1):
                    self.error(unit.namespace, "%s is registered before its base %s"
                               % (entry.name, base.name))


def check(schema):
    return Checker(schema).run()
