"""Registration order: modules after the modules they depend on, the units of
a module with the module's own unit first, the types of a unit in its type
list order."""


def module_order(schema):
    """Module names, dependencies first. Roots are taken in name order with
    the core module first; dependencies in the order their record lists them.
    Unknown dependencies and cycles are left out here and reported by the
    checks; the order is still total over the known modules."""
    order = []
    state = {}

    def visit(name):
        if name not in schema.modules or state.get(name) == "done":
            return
        if state.get(name) == "active":
            return  # a cycle; checks.py reports it
        state[name] = "active"
        for dep in schema.modules[name].dependencies:
            visit(dep)
        state[name] = "done"
        order.append(name)

    roots = sorted(schema.modules, key=lambda n: (n != "pravl", n))
    for name in roots:
        visit(name)
    return order


def find_module_cycle(schema):
    """One dependency cycle as a list of module names, or None."""
    state = {}
    path = []

    def visit(name):
        state[name] = "active"
        path.append(name)
        for dep in schema.modules[name].dependencies:
            if dep not in schema.modules:
                continue
            if state.get(dep) == "active":
                return path[path.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep)
                if found:
                    return found
        path.pop()
        state[name] = "done"
        return None

    for name in sorted(schema.modules):
        if name not in state:
            found = visit(name)
            if found:
                return found
    return None


def unit_order(schema, module):
    """The units of a module in registration order: the module record's
    stated order where it has one (units it leaves out follow, for the checks
    to report), else the unit holding the module record first, then the
    others so that a unit whose types derive from another unit's types comes
    after it where that is possible, ties in name order."""
    if module.unit_order is not None:
        rank = {ns: i for i, ns in enumerate(module.unit_order)}
        return sorted(module.units, key=lambda u: (rank.get(u.namespace, len(rank)), u.namespace))
    units = sorted(module.units, key=lambda u: u.namespace)
    first = [u for u in units if u is module.unit]
    rest = [u for u in units if u is not module.unit]
    placed = {id(u) for u in first}
    by_id = {id(u): u for u in rest}

    def base_units(unit):
        deps = set()
        for entry in unit.registered_entries():
            base = schema.lookup(entry.base) if entry.base else None
            if base and base.unit is not unit and id(base.unit) in by_id:
                deps.add(id(base.unit))
        return deps

    deps = {id(u): base_units(u) for u in rest}
    ordered = list(first)
    pending = list(rest)
    while pending:
        ready = [u for u in pending if deps[id(u)] <= placed]
        if not ready:
            ready = pending[:1]  # bases in both directions: keep name order
        unit = ready[0]
        ordered.append(unit)
        placed.add(id(unit))
        pending.remove(unit)
    return ordered


def registration(schema):
    """[(module, [units])] in registration order."""
    result = []
    for name in module_order(schema):
        module = schema.modules[name]
        result.append((module, unit_order(schema, module)))
    return result


def type_positions(schema):
    """Every registered type's position in the whole registration order."""
    positions = {}
    index = 0
    for _module, units in registration(schema):
        for unit in units:
            for entry in unit.registered_entries():
                positions.setdefault(entry.name, index)
                index += 1
    return positions
