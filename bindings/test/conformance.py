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
  into sections, each section with its types and, where stated, the number
  of their own properties, the base they all share, and how many of them
  have no own properties, only required ones or at least one optional one;
  every catalogue covers each data type of the unit once, unless it says
  "complete": false, when it names each at most once;
- "enums": sections of enum types with the number of their values;
- "managed": sections of a managed type's methods, from method "first" on,
  with the numbers of methods, parameters, declared faults, task methods and
  properties where stated.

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


class StatedCounts(unittest.TestCase):
    def check_unit(self, name):
        stated = load(os.path.join(FILES, name + ".json"))
        self.assertEqual(stated["unit"], name)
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
                    if key != "title":
                        self.assertEqual(counts[key], value, key)

        for catalogue in stated.get("catalogues") or []:
            seen = []
            for section in catalogue["sections"]:
                with self.subTest(catalogue=catalogue["name"], section=section["title"]):
                    unknown = [t for t in section["types"] if t not in data]
                    self.assertEqual(unknown, [], "not data types of the unit")
                    types = [data[t] for t in section["types"] if t in data]
                    props = [t.get("properties") or [] for t in types]
                    counts = {"properties": sum(len(p) for p in props),
                              "without own properties": sum(1 for p in props if not p),
                              "with only required properties":
                                  sum(1 for p in props if p and not any(q["optional"] for q in p)),
                              "with optional properties":
                                  sum(1 for p in props if any(q["optional"] for q in p))}
                    for key, value in counts.items():
                        if key in section:
                            self.assertEqual(value, section[key], key)
                    if "base" in section:
                        other = [t["name"] for t in types if t["base"] != section["base"]]
                        self.assertEqual(other, [], "of another base")
                seen.extend(section["types"])
            with self.subTest(catalogue=catalogue["name"]):
                if catalogue.get("complete", True):
                    self.assertEqual(sorted(seen), sorted(data), "each data type once")
                else:
                    self.assertEqual(len(seen), len(set(seen)), "each data type at most once")
                    self.assertEqual(sorted(set(seen) - set(data)), [], "not data types of the unit")

        for section in stated.get("enums") or []:
            with self.subTest(section=section["title"]):
                unknown = [t for t in section["types"] if t not in enums]
                self.assertEqual(unknown, [], "not enums of the unit")
                values = sum(len(enums[t]["values"]) for t in section["types"] if t in enums)
                self.assertEqual(values, section["values"], "values")

        for section in stated.get("managed") or []:
            with self.subTest(section=section["title"]):
                self.assertIn(section["type"], managed)
                t = managed[section["type"]]
                first = section.get("first", 0)
                methods = (t.get("methods") or [])[first:first + section["methods"]]
                self.assertEqual(len(methods), section["methods"], "methods")
                counts = {"parameters": sum(len(m.get("parameters") or []) for m in methods),
                          "faults": sum(len(m.get("faults") or []) for m in methods),
                          "task methods": sum(1 for m in methods if m["task"]),
                          "properties": len(t.get("properties") or [])}
                for key, value in counts.items():
                    if key in section:
                        self.assertEqual(value, section[key], key)

    def test_every_stated_unit(self):
        units = stated_units()
        self.assertTrue(units)
        for name in units:
            with self.subTest(unit=name):
                self.check_unit(name)



STUBS = os.path.join(FILES, "stubs")
STUB_ROOT = {"Ostik::StubImpl": "pravl.ManagedObject"}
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
