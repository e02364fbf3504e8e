#!/usr/bin/env python3
"""The schema's description of units, one line per type, property, method,
per-type privilege of a method, parameter, result, declared fault and enum
value, in the form that
SchemaLines.cpp writes for the registry's types (standard library only).

    schema_lines.py SCHEMA_DIR UNIT...

Primitive types are named by their kind number, every other type by name.
"""

import json
import os
import sys

PRIMITIVES = ["anyType", "boolean", "byte", "short", "int", "long", "float", "double",
              "string", "dateTime", "uri", "binary", "typeName", "methodName",
              "propertyPath"]
KINDS = {"data_types": 16, "faults": 17, "managed_types": 18}


def type_text(name):
    return "kind:%d" % PRIMITIVES.index(name) if name in PRIMITIVES else name


def field(value):
    return "-" if value is None or value == "" else value


def field_line(kind, where, at, raw):
    return "%s %s at=%d type=%s flags=%d since=%s privilege=%s" % (
        kind, where, at, type_text(raw["type"]), raw["flags"], field(raw.get("since")),
        field(raw.get("privilege")))


def unit_lines(path):
    with open(path, encoding="utf-8") as f:
        unit = json.load(f)
    for section, kind in KINDS.items():
        for t in unit.get(section) or []:
            name = t["name"]
            yield "type %s kind=%d wire=%s base=%s since=%s" % (
                name, kind, t["wire"], field(t.get("base")), field(t.get("since")))
            for at, p in enumerate(t.get("properties") or []):
                yield field_line("property", name + "." + p["name"], at, p)
            for index, m in enumerate(t.get("methods") or []):
                where = name + "." + m["name"]
                yield "method %s at=%d wire=%s since=%s privilege=%s task=%d internal=%d" % (
                    where, index, m["wire"], field(m.get("since")), field(m.get("privilege")),
                    m["task"], m["internal"])
                for o in m.get("privilege_overrides") or []:
                    yield "privilege %s on=%s privilege=%s" % (where, o["type"],
                                                               field(o["privilege"]))
                for at, p in enumerate(m.get("parameters") or []):
                    yield field_line("parameter", where + "." + p["name"], at, p)
                if m.get("result") and m["result"].get("type"):
                    yield field_line("result", where, 0, m["result"])
                for fault in m.get("faults") or []:
                    yield "fault %s %s" % (where, fault)
    for e in unit.get("enums") or []:
        yield "type %s kind=15 wire=%s base=- since=%s" % (
            e["name"], e["wire"], field(e.get("since")))
        for index, value in enumerate(e.get("values") or []):
            yield "value %s.%s %d" % (e["name"], value, index)


def main():
    schema, units = sys.argv[1], sys.argv[2:]
    for name in units:
        for line in unit_lines(os.path.join(schema, name + ".json")):
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
