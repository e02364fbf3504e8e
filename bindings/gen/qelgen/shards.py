"""The split of the registration order into translation units.

A shard holds about `size` types: the small units of a module are packed
together, a large unit is cut into nearly equal parts. A managed type counts
for more than one type, by its members, since its interface, stub and
dispatcher are most of the code a shard compiles. Each piece of a unit
in a shard is one type-info unit of its own (Ostik::TypeUnit), so a shard
needs nothing from another shard, and registering the pieces in shard order
creates the types in the unit's stated order.
"""

from . import order
from .schema import KIND_MANAGED


class Segment:
    """A run of consecutive types of one unit, registered as one type-info unit."""

    def __init__(self, unit, entries, part):
        self.unit = unit
        self.entries = entries
        self.part = part  # 0, 1, ... within its unit


class Shard:
    def __init__(self, index, module):
        self.index = index
        self.module = module
        self.segments = []

    def type_count(self):
        return sum(len(s.entries) for s in self.segments)

    def weight(self):
        return sum(weight(e) for s in self.segments for e in s.entries)

    def file_name(self):
        return "SchemaShard%03d.cpp" % self.index


# Members of a managed type that weigh as much as one data type.
MEMBERS_PER_TYPE = 4


def weight(entry):
    if entry.kind == KIND_MANAGED:
        return 1 + (len(entry.methods) + len(entry.properties)) // MEMBERS_PER_TYPE
    return 1


def _cut(entries, size):
    """Consecutive parts of nearly equal weight, each at most about `size`."""
    total = sum(weight(e) for e in entries)
    if total <= size:
        return [entries]
    parts = -(-total // size)
    target = -(-total // parts)
    out, current, load = [], [], 0
    for e in entries:
        w = weight(e)
        if current and load + w > target and len(out) < parts - 1:
            out.append(current)
            current, load = [], 0
        current.append(e)
        load += w
    out.append(current)
    return out


def plan(schema, size, skip=()):
    """Shards of every unit but those in `skip` (units whose tables the type
    system writes itself)."""
    if size < 1:
        raise ValueError("shard size must be at least 1")
    shards = []
    for module, units in order.registration(schema):
        current = None
        for unit in units:
            if unit.namespace in skip:
                continue
            entries = unit.registered_entries()
            if not entries:
                continue
            for part, piece in enumerate(_cut(entries, size)):
                if current is None or current.weight() + sum(weight(e) for e in piece) > size:
                    current = Shard(len(shards), module)
                    shards.append(current)
                current.segments.append(Segment(unit, piece, part))
    return shards
