"""Counts of a unit, compared with the manifest of the counts that the
modules' own descriptions state (bindings/gen/manifest.json).

Manifest shape: {"units": {"<namespace>": {"<count>": N, ...}}}. Every unit of
the schema has an entry (an empty one where nothing is stated), so that a new
unit file cannot slip in unchecked. "property flags" maps a flag word (in
decimal) to the number of properties of the unit that carry exactly it.
"""

import collections
import json

COUNT_KEYS = (
    "types",
    "data types",
    "data type properties",
    "enums",
    "enum values",
    "managed types",
    "managed type properties",
    "methods",
    "parameters",
    "faults",
    "properties",
    "types without own properties",
    "privileged properties",
    "versions",
    "version pairs",
    "property flags",
)


def unit_counts(unit):
    entries = unit.registered_entries()
    data = [e for e in entries if e.kind == 16]
    faults = [e for e in entries if e.kind == 17]
    enums = [e for e in entries if e.kind == 15]
    managed = [e for e in entries if e.kind == 18]
    with_props = data + faults + managed
    props = [p for e in with_props for p in e.properties]
    c = {
        "types": len(entries),
        "data types": len(data),
        "data type properties": sum(len(e.properties) for e in data),
        "enums": len(enums),
        "enum values": sum(len(e.values) for e in enums),
        "managed types": len(managed),
        "managed type properties": sum(len(e.properties) for e in managed),
        "methods": sum(len(e.methods) for e in managed),
        "parameters": sum(len(m.parameters) for e in managed for m in e.methods),
        "faults": len(faults),
        "properties": len(props),
        "types without own properties": sum(1 for e in data + faults if not e.properties),
        "privileged properties": sum(1 for p in props if p.privilege),
        "property flags": {str(k): v for k, v in
                           sorted(collections.Counter(p.flags for p in props).items())},
    }
    if unit.module_record:
        versions = unit.module_record.versions
        c["versions"] = len(versions)
        c["version pairs"] = sum(len(v.implies) for v in versions)
    return c


def load_manifest(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def compare(schema, manifest):
    """Error texts for every count that differs from the manifest."""
    errors = []
    stated = manifest.get("units", {})
    by_ns = {u.namespace: u for u in schema.units}
    for ns in sorted(stated):
        if ns not in by_ns:
            errors.append("manifest: unit %s is not in the schema" % ns)
    for unit in schema.units:
        if unit.namespace not in stated:
            errors.append("%s: unit missing from the manifest" % unit.namespace)
            continue
        counts = unit_counts(unit)
        for key, want in sorted(stated[unit.namespace].items()):
            if key not in COUNT_KEYS:
                errors.append("manifest: %s: unknown count '%s'" % (unit.namespace, key))
                continue
            have = counts.get(key)
            if key == "property flags":
                want = {str(k): v for k, v in want.items()}
            if have != want:
                errors.append("%s: %s is %s, the manifest states %s"
                              % (unit.namespace, key, _show(have), _show(want)))
    return errors


def _show(value):
    if isinstance(value, dict):
        return "{" + ", ".join("%s: %s" % kv for kv in sorted(value.items())) + "}"
    return str(value)
