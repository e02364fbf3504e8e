"""Checks of what the generated classes make of the schema: names that would
meet in one C++ scope, and headers that would include each other. They run
with the other checks, before anything is written."""

from . import cpp, names
from .emit_classes import Model, unit_includes
from .schema import KIND_DATA, KIND_ENUM, KIND_FAULT, KIND_MANAGED

# Names the generated operations use for their own locals and results.
RESERVED_PARAMETERS = frozenset("result_ args_ call_ self_ out_ object_ index_".split())


class CppChecker:
    def __init__(self, schema, framework_units):
        self.schema = schema
        self.model = Model(schema, framework_units)
        self.errors = []

    def error(self, where, text):
        self.errors.append("%s: %s" % (where, text))

    def run(self):
        units = self.model.generated_units()
        self.check_header_cycles(units)
        namespaces = {names.cpp_namespace(u.namespace) for u in self.schema.units}
        classes = {}
        for unit in units:
            for entry in unit.registered_entries():
                self.check_entry(entry, namespaces, classes)
        return self.errors

    def check_header_cycles(self, units):
        full = {}
        for unit in units:
            _fwd, heads = unit_includes(self.model, unit)
            full[cpp.header_name(unit)] = (unit.namespace, set(heads))
        state = {}

        def visit(header, path):
            state[header] = "active"
            for h in sorted(full.get(header, ("", set()))[1]):
                if h not in full:
                    continue
                if state.get(h) == "active":
                    cycle = path[path.index(h):] + [h]
                    self.error(full[h][0], "headers include each other through their base "
                               "types: " + " -> ".join(full[c][0] for c in cycle))
                    return True
                if h not in state and visit(h, path + [h]):
                    return True
            state[header] = "done"
            return False

        for header in sorted(full):
            if header not in state and visit(header, [header]):
                break

    def check_entry(self, entry, namespaces, classes):
        n = self.model.names
        where = entry.name
        if not entry.name.startswith(entry.unit.namespace + "."):
            self.error(where, "lies outside its unit's namespace %s" % entry.unit.namespace)
            return
        scope, last = n.parts(entry)
        for part in entry.name[len(entry.unit.namespace) + 1:].split("."):
            if part.endswith("_"):
                self.error(where, "name part '%s' ends in '_', which nested types' scopes use"
                           % part)
        qualified = "::".join(scope + [last])
        if qualified in namespaces:
            self.error(where, "class %s is also a namespace" % qualified)
        for cls in ([qualified] + ([qualified + "Stub"] if entry.kind == KIND_MANAGED else [])):
            if cls in classes and classes[cls] != entry.name:
                self.error(where, "class %s is also the class of %s" % (cls, classes[cls]))
            classes.setdefault(cls, entry.name)
        outer = n.enclosing(entry)
        if outer is not None and outer.kind == KIND_ENUM:
            self.error(where, "is nested in the enum %s" % outer.name)
        if entry.kind == KIND_ENUM:
            return
        # One scope: the class name, nested aliases, members, getters, operations.
        scope_names = {}

        def take(name, what):
            if name == last:
                self.error(where, "%s has the name of its class" % what)
            elif name in scope_names and scope_names[name] != what:
                self.error(where, "%s and %s are both %s" % (scope_names[name], what, name))
            scope_names.setdefault(name, what)

        for nested in self.model.nested.get(entry.name, []):
            _s, nl = n.parts(nested)
            take(nl, "nested type %s" % nested.name)
            if nested.kind == KIND_MANAGED:
                take(nl + "Stub", "stub of %s" % nested.name)
        if entry.kind in (KIND_DATA, KIND_FAULT):
            if entry.kind == KIND_FAULT:
                take("Exception", "the fault's exception class")
            for p in entry.properties:
                take(names.member_name(p.name), "property %s" % p.name)
                f = self.model.form(p)
                if f.what in ("array", "enumarray"):
                    take(cpp.getter_name(p.name), "getter of %s" % p.name)
            return
        self.check_managed(entry, take)

    def check_managed(self, entry, take):
        m = self.model
        inherited = {}
        base = m.lookup(entry.base) if entry.base else None
        chain = []
        while base is not None and not base.root:
            chain.append(base)
            base = m.lookup(base.base) if base.base else None
        for level in chain:
            for p in level.properties:
                inherited.setdefault(cpp.getter_name(p.name), ("property", p, level))
            for meth in level.methods:
                inherited.setdefault(meth.wire, ("method", meth, level))
        for p in entry.properties:
            g = cpp.getter_name(p.name)
            take(g, "getter of %s" % p.name)
            old = inherited.get(g)
            if old is None:
                continue
            if old[0] != "property" or old[1].name != p.name:
                self.error(entry.name, "getter of %s meets %s of %s" % (p.name, old[0], old[2].name))
            elif (m.form(p).param_type(), m.form(p).return_type()) != \
                    (m.form(old[1]).param_type(), m.form(old[1]).return_type()):
                self.error(entry.name, "re-declared property %s changes the type of %s's"
                           % (p.name, old[2].name))
        for meth in entry.methods:
            if meth.wire in cpp.RESERVED_MEMBERS:
                self.error(entry.name, "operation %s is a framework member" % meth.wire)
            take(meth.wire, "operation %s" % meth.wire)
            if meth.wire in inherited:
                self.error(entry.name, "operation %s meets the %s of %s"
                           % (meth.wire, inherited[meth.wire][0], inherited[meth.wire][2].name))
            for p in meth.parameters:
                if names.member_name(p.name) in RESERVED_PARAMETERS:
                    self.error("%s.%s" % (entry.name, meth.name),
                               "parameter %s is a name the generated code uses" % p.name)


def check(schema, framework_units):
    return CppChecker(schema, framework_units).run()
