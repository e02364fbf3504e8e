"""The split of the registration order into translation units.

A shard holds about `size` types: the small units of a module are packed
together, a large unit is cut into nearly equal parts. Each piece of a unit
in a shard is one type-info unit of its own (Ostik::TypeUnit), so a shard
needs nothing from another shard, and registering the pieces in shard order
creates the types in the unit's stated order.
"""

from . import order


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

    def file_name(self):
        return "SchemaShard%03d.cpp" % self.index


def _cut(entries, size):
    """Nearly equal parts of at most `size` entries."""
    if len(entries) <= size:
        return [entries]
    parts = -(-len(entries) // size)
    step = -(-len(entries) // parts)
    return [entries[i:i + step] for i in range(0, len(entries), step)]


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
                if current is None or current.type_count() + len(piece) > size:
                    current = Shard(len(shards), module)
                    shards.append(current)
                current.segments.append(Segment(unit, piece, part))
    return shards
