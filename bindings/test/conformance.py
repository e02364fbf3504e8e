#!/usr/bin/env python3
"""The counts that a namespace's descriptions state, against its schema file
(standard library only). Each file conformance/<unit>.json names a unit of
bindings/schema and holds, by the descriptions' own grouping:

- "module": the module's versions and version pairs and the unit's numbers
  of data types (also of those without own properties and of those whose
  own properties are all required), faults, enums and managed types;
- "module" may also state "faults by version": the number of faults that
  each version introduced, by the version's tail after "<module>.version.";
- "catalogues": ways of dividing the unit's data types (faults among them)
  into sections, each section with its types (managed types may stand among
  them, counted with their own properties) and, where stated, the number
  of their own properties, of its data types, the base they all share, and
  how many of them have no own properties, only required ones or at least
  one optional one; every catalogue covers each data type of the unit once,
  unless it says "complete": false, when it names each at most once;
  a section may also state its types' property shapes (required and
  optional single values and arrays), properties with a version of their
  own, secret properties and types derived from pravl.DynamicData, and a
  catalogue may say "covers every data type": false, like "complete": false;
- "enums": sections of enum types with, where stated, the number of their
  values, the most values of one type and the number of types with one value;
- "managed": sections of a managed type's methods ("type"), from method
  "first" on, or of whole managed types ("types"), with the numbers of
  methods (all, task, internal, both, of enabled versions), parameters,
  declared faults, properties, types and types without own properties or
  methods where stated.

A count that no description states but that was worked out from their
tables is named, at its level, under "derived from the tables, not stated".

Every key of a file is one of these: a misspelled or new key is refused,
so that no figure goes unchecked.

A section may also name, under "stated otherwise", a count that its own
description gives differently from a better-ranked listing of the same
entities which the schema file follows (see the reconciliation notes of the
schema import); the check then holds the regular key and requires that the
other figure really differs, so the disagreement stays on record.

The client stubs' descriptions list every managed type of a unit once more,
as its stub class; conformance/stubs/<unit>.json holds them: per stub its
class, type, wire name, base stub, the numbers of methods and properties the
type declares itself (and of member operations with the inherited ones,
where stated), its methods as (wire name, name) and its properties as (name,
type) in order, each marked "no stub operation" when it is of the disabled
version. "spellings" names the identifiers that the stub descriptions spell
otherwise than the schema, whose spelling came from a better-ranked listing.

    python3 -m unittest conformance      (in bindings/test)
"""

import json
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "schema")
FILES = os.path.join(HERE, "conformance")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def stated_units():
    return sorted(name[:-5] for name in os.listdir(FILES) if name.endswith(".json"))


def data_type_counts(types):
    with_properties = [t for t in types if t.get("properties")]
    with_optional = [t for t in with_properties if any(p["optional"] for p in t["properties"])]
    counts = {"properties": sum(len(t.get("properties") or []) for t in types),
              "data types": len(types),
              "data types with optional properties": len(with_optional),
              "data types with only required properties": len(with_properties) - len(with_optional),
              "data types without own properties": len(types) - len(with_properties)}
    own = [(t, p) for t in types for p in t.get("properties") or []]
    counts.update({
        "required single values": sum(1 for _, p in own if not p["optional"] and not p["array"]),
        "required arrays": sum(1 for _, p in own if not p["optional"] and p["array"]),
        "optional single values": sum(1 for _, p in own if p["optional"] and not p["array"]),
        "optional arrays": sum(1 for _, p in own if p["optional"] and p["array"]),
        "properties with a version of their own": sum(1 for t, p in own if p["since"] != t["since"]),
        "secret properties": sum(1 for _, p in own if p["secret"]),
        "derived from pravl.DynamicData": sum(1 for t in types if t["base"] == "pravl.DynamicData")})
    # The shorter names that some descriptions' sections use for the same counts.
    counts["with optional properties"] = counts["data types with optional properties"]
    counts["with only required properties"] = counts["data types with only required properties"]
    counts["without own properties"] = counts["data types without own properties"]
    return counts


def method_counts(methods):
    return {"parameters": sum(len(m.get("parameters") or []) for m in methods),
            "faults": sum(len(m.get("faults") or []) for m in methods),
            "task methods": sum(1 for m in methods if m["task"])}


def managed_counts(types, methods, disabled):
    counts = {"managed types": len(types), "methods": len(methods),
              "properties": sum(len(t.get("properties") or []) for t in types),
              "internal methods": sum(1 for m in methods if m["internal"]),
              "task and internal methods":
                  sum(1 for m in methods if m["task"] and m["internal"]),
              "methods of enabled versions":
                  sum(1 for m in methods if m["since"] not in disabled),
              "types without own properties":
                  sum(1 for t in types if not t.get("properties")),
              "types without own methods":
                  sum(1 for t in types if not t.get("methods"))}
    counts.update(method_counts(methods))
    return counts


def enum_counts(lists):
    return {"values": sum(len(v) for v in lists),
            "most values": max((len(v) for v in lists), default=0),
            "with a single value": sum(1 for v in lists if len(v) == 1)}


DERIVED = "derived from the tables, not stated"
MODULE_COUNTS = {"versions", "version pairs", "data types", "faults", "enums", "managed types",
                 "data types without own properties",
                 "data types with only required properties", "faults by version"}
# Per level of a file: the keys that describe it, and the counts it may state.
LEVELS = {
    "file": ({"unit", "module", "catalogues", "enums", "managed"}, set()),
    "module": ({"title", DERIVED}, MODULE_COUNTS),
    "catalogue": ({"name", "sections", "complete", "covers every data type"}, set()),
    "catalogue section": ({"title", "types", "base", "stated otherwise", DERIVED},
                          set(data_type_counts([]))),
    "enum section": ({"title", "types", DERIVED}, set(enum_counts([]))),
    "managed section": ({"title", "type", "types", "first", "methods", "stated otherwise",
                         DERIVED}, set(managed_counts([], [], set()))),
}


def unknown_keys(stated):
    """(level, key) for every key of a conformance file that the checks do
    not know, and for every derived or otherwise-stated name that is no
    count of its level."""
    found = []

    def visit(level, record):
        described, counts = LEVELS[level]
        found.extend((level, k) for k in record if k not in described and k not in counts)
        for named in record.get(DERIVED) or []:
            if named not in counts or named not in record:
                found.append((level, DERIVED + ": " + named))
        for named in record.get("stated otherwise") or {}:
            if named not in counts:
                found.append((level, "stated otherwise: " + named))

    visit("file", stated)
    if stated.get("module"):
        visit("module", stated["module"])
    for catalogue in stated.get("catalogues") or []:
        visit("catalogue", catalogue)
        for section in catalogue.get("sections") or []:
            visit("catalogue section", section)
    for section in stated.get("enums") or []:
        visit("enum section", section)
    for section in stated.get("managed") or []:
        visit("managed section", section)
    return found


class StatedCounts(unittest.TestCase):
    def check_unit(self, name):
        stated = load(os.path.join(FILES, name + ".json"))
        self.assertEqual(stated["unit"], name)
        self.assertEqual(unknown_keys(stated), [], "keys the checks do not know")
        unit = load(os.path.join(SCHEMA, name + ".json"))
        data = {t["name"]: t for t in unit.get("data_types") or []}
        data.update({t["name"]: t for t in unit.get("faults") or []})
        enums = {t["name"]: t for t in unit.get("enums") or []}
        managed = {t["name"]: t for t in unit.get("managed_types") or []}

        module = stated.get("module")
        if module:
            with self.subTest(section=module["title"]):
                record = load(os.path.join(SCHEMA, unit["module_file"]))["module_record"]
                versions = record["versions"]
                plain = unit.get("data_types") or []
                counts = {"versions": len(versions),
                          "version pairs": sum(len(v["implies"]) for v in versions),
                          "data types": len(plain),
                          "faults": len(unit.get("faults") or []),
                          "enums": len(enums), "managed types": len(managed),
                          "data types without own properties":
                              sum(1 for t in plain if not t.get("properties")),
                          "data types with only required properties":
                              sum(1 for t in plain if t.get("properties") and
                                  not any(p["optional"] for p in t["properties"]))}
                if "faults by version" in module:
                    prefix = unit["module"] + ".version."
                    by_version = {}
                    for t in unit.get("faults") or []:
                        tail = t["since"][len(prefix):] if t["since"].startswith(prefix) else t["since"]
                        by_version[tail] = by_version.get(tail, 0) + 1
                    counts["faults by version"] = by_version
                for key, value in module.items():
                    if key in MODULE_COUNTS:
                        self.assertEqual(counts[key], value, key)

        for catalogue in stated.get("catalogues") or []:
            seen = []
            for section in catalogue["sections"]:
                with self.subTest(catalogue=catalogue["name"], section=section["title"]):
                    unknown = [t for t in section["types"] if t not in data and t not in managed]
                    self.assertEqual(unknown, [], "not data or managed types of the unit")
                    known = [data.get(t) or managed[t] for t in section["types"]
                             if t in data or t in managed]
                    self.check_counts(section, data_type_counts(known))
                    if "base" in section:
                        other = [t["name"] for t in known if t["base"] != section["base"]]
                        self.assertEqual(other, [], "of another base")
                seen.extend(t for t in section["types"] if t not in managed)
            with self.subTest(catalogue=catalogue["name"]):
                if catalogue.get("complete", True) and catalogue.get("covers every data type", True):
                    self.assertEqual(sorted(seen), sorted(data), "each data type once")
                else:
                    self.assertEqual(len(seen), len(set(seen)), "each data type at most once")
                    self.assertEqual(sorted(set(seen) - set(data)), [], "not data types of the unit")

        for section in stated.get("enums") or []:
            with self.subTest(section=section["title"]):
                unknown = [t for t in section["types"] if t not in enums]
                self.assertEqual(unknown, [], "not enums of the unit")
                lists = [enums[t]["values"] for t in section["types"] if t in enums]
                self.check_counts(section, enum_counts(lists))

        versions = load(os.path.join(SCHEMA, unit["module_file"]))["module_record"]["versions"]
        disabled = {v["name"] for v in versions if v["kind"] == "disabled"}
        for section in stated.get("managed") or []:
            with self.subTest(section=section["title"]):
                if "types" in section:
                    unknown = [t for t in section["types"] if t not in managed]
                    self.assertEqual(unknown, [], "not managed types of the unit")
                    types = [managed[t] for t in section["types"] if t in managed]
                    methods = [m for t in types for m in t.get("methods") or []]
                else:
                    self.assertIn(section["type"], managed)
                    types = [managed[section["type"]]]
                    first = section.get("first", 0)
                    methods = (types[0].get("methods") or [])[first:]
                    if "methods" in section:
                        methods = methods[:section["methods"]]
                self.check_counts(section, managed_counts(types, methods, disabled))

    def check_counts(self, section, counts):
        """Every count that the section states, against the schema file's."""
        for key, value in counts.items():
            if key in section:
                self.assertEqual(value, section[key], key)
        for key, value in (section.get("stated otherwise") or {}).items():
            self.assertIn(key, counts)
            self.assertNotEqual(counts[key], value, key + " agrees after all")

    def test_every_stated_unit(self):
        units = stated_units()
        self.assertTrue(units)
        for name in units:
            with self.subTest(unit=name):
                self.check_unit(name)

    def test_a_key_the_checks_do_not_know_is_refused(self):
        base = load(os.path.join(FILES, "zund.event.json"))
        self.assertEqual(unknown_keys(base), [])

        def at(path):
            def change(stated):
                record = stated
                for step in path:
                    record = record[step]
                return record
            return change
        cases = [
            ("file", at([]), "modul", 1),
            ("module", at(["module"]), "data type", 454),
            ("catalogue", at(["catalogues", 0]), "completed", False),
            ("catalogue section", at(["catalogues", 0, "sections", 0]), "propertys", 3),
            ("enum section", at(["enums", 0]), "value", 2),
            ("managed section", at(["managed", 0]), "task method", 1),
            ("module", at(["module"]), DERIVED, ["faults by version"]),
            ("module", at(["module"]), DERIVED, ["data types without properties"]),
            ("catalogue section", at(["catalogues", 0, "sections", 0]), "stated otherwise",
             {"propertys": 1}),
        ]
        for level, where, key, value in cases:
            with self.subTest(level=level, key=key):
                stated = load(os.path.join(FILES, "zund.event.json"))
                where(stated)[key] = value
                found = unknown_keys(stated)
                self.assertEqual(len(found), 1, found)
                self.assertEqual(found[0][0], level)



STUBS = os.path.join(FILES, "stubs")
STUB_ROOT = {"Ostik::StubImpl": "pravl.ManagedObject"}
STUB_FILE_KEYS = {"unit", "stubs", "spellings"}
STUB_KEYS = {"class", "type", "wire", "base stub", "own methods", "own properties",
             "member operations", "methods", "properties"}
# The spelling of framework types in the descriptions.
STATED_TYPES = {"pravl.TypeName": "typeName", "pravl.MethodName": "methodName",
                "pravl.DateTime": "dateTime", "pravl.Binary": "binary"}


def cpp_class(type_name, unit):
    import sys
    sys.path.insert(0, os.path.join(HERE, "..", "gen"))
    from qelgen import names
    return names.cpp_class(type_name, unit)


class StatedStubs(unittest.TestCase):
    def setUp(self):
        self.files = {name[:-5]: load(os.path.join(STUBS, name))
                      for name in sorted(os.listdir(STUBS)) if name.endswith(".json")}
        self.managed = {}
        for unit in self.files:
            for t in load(os.path.join(SCHEMA, unit + ".json")).get("managed_types") or []:
                self.managed[t["name"]] = t
        self.type_of = dict(STUB_ROOT)
        for stated in self.files.values():
            self.type_of.update({s["class"]: s["type"] for s in stated["stubs"]})

    def member_operations(self, name):
        t = self.managed[name]
        if t["base"] not in self.managed:
            return [p["name"] for p in t.get("properties") or []] + \
                   [m["name"] for m in t.get("methods") or []]
        inherited = self.member_operations(t["base"])
        own = [p["name"] for p in t.get("properties") or [] if p["name"] not in inherited]
        return inherited + own + [m["name"] for m in t.get("methods") or []]

    def check_stub(self, unit, stub, spelled):
        t = self.managed.get(stub["type"])
        self.assertIsNotNone(t, "not a managed type of " + unit)
        self.assertEqual(cpp_class(stub["type"], unit) + "Stub", stub["class"])
        self.assertEqual(t["wire"], stub["wire"])
        self.assertEqual(t["base"], self.type_of.get(stub["base stub"]), "base stub")
        methods = t.get("methods") or []
        props = t.get("properties") or []
        self.assertEqual(len(methods), stub["own methods"], "own methods")
        self.assertEqual(len(props), stub["own properties"], "own properties")
        self.assertEqual(len(stub["methods"]), len(methods), "methods listed")
        self.assertEqual(len(stub["properties"]), len(props), "properties listed")
        if "member operations" in stub:
            self.assertEqual(len(self.member_operations(stub["type"])),
                             stub["member operations"], "member operations")
        for m, stated in zip(methods, stub["methods"]):
            self.assertEqual((m["wire"], m["name"]), (spelled(stated[0]), spelled(stated[1])))
            self.assertEqual(m["since"] == "zund.version.disabled",
                             "no stub operation" in stated[2:], m["name"] + " disabled")
        for p, stated in zip(props, stub["properties"]):
            self.assertEqual(p["name"], spelled(stated[0]))
            shape = stated[1]
            optional = shape.endswith(", optional")
            shape = shape[:-len(", optional")] if optional else shape
            array = shape.startswith("array of ")
            shape = shape[len("array of "):] if array else shape
            self.assertEqual((p["type"], p["array"]), (STATED_TYPES.get(shape, shape), array),
                             p["name"])
            if optional:
                self.assertTrue(p["optional"], p["name"] + " optional")
            self.assertEqual(p["since"] == "zund.version.disabled",
                             "no stub operation" in stated[2:], p["name"] + " disabled")

    def test_every_stated_stub(self):
        self.assertTrue(self.files)
        for unit, stated in self.files.items():
            with self.subTest(unit=unit):
                self.assertEqual(stated["unit"], unit)
                self.assertEqual(sorted(set(stated) - STUB_FILE_KEYS), [], "unknown keys")
                for stub in stated["stubs"]:
                    self.assertEqual(sorted(set(stub) - STUB_KEYS), [], stub.get("class"))
                spellings = {s["stated"]: s["schema"] for s in stated.get("spellings") or []}
                used = set()

                def spelled(name):
                    if name in spellings:
                        used.add(name)
                    return spellings.get(name, name)

                for stub in stated["stubs"]:
                    with self.subTest(stub=stub["class"]):
                        self.check_stub(unit, stub, spelled)
                self.assertEqual(sorted(set(spellings) - used), [], "spellings not used")
                # One stub per managed type of the unit.
                schema = load(os.path.join(SCHEMA, unit + ".json")).get("managed_types") or []
                self.assertEqual(sorted(s["type"] for s in stated["stubs"]),
                                 sorted(t["name"] for t in schema))


if __name__ == "__main__":
    unittest.main()
