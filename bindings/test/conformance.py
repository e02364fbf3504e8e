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
  of their own properties, of its data types, the base they all share, and
  how many of them have no own properties, only required ones or at least
  one optional one; every catalogue covers each data type of the unit once,
  unless it says "complete": false, when it names each at most once;
- "enums": sections of enum types with the number of their values;
- "managed": sections of a managed type's methods ("type"), from method
  "first" on, or of whole managed types ("types"), with the numbers of
  methods, parameters, declared faults, task methods, properties and types
  where stated.

A section may also name, under "stated otherwise", a count that its own
description gives differently from a better-ranked listing of the same
entities which the schema file follows (see the reconciliation notes of the
schema import); the check then holds the regular key and requires that the
other figure really differs, so the disagreement stays on record.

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
    # The shorter names that some descriptions' sections use for the same counts.
    counts["with optional properties"] = counts["data types with optional properties"]
    counts["with only required properties"] = counts["data types with only required properties"]
    counts["without own properties"] = counts["data types without own properties"]
    return counts


def method_counts(methods):
    return {"parameters": sum(len(m.get("parameters") or []) for m in methods),
            "faults": sum(len(m.get("faults") or []) for m in methods),
            "task methods": sum(1 for m in methods if m["task"])}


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
                    known = [data[t] for t in section["types"] if t in data]
                    self.check_counts(section, data_type_counts(known))
                    if "base" in section:
                        other = [t["name"] for t in known if t["base"] != section["base"]]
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
                if "types" in section:
                    unknown = [t for t in section["types"] if t not in managed]
                    self.assertEqual(unknown, [], "not managed types of the unit")
                    types = [managed[t] for t in section["types"] if t in managed]
                    methods = [m for t in types for m in t.get("methods") or []]
                    properties = sum(len(t.get("properties") or []) for t in types)
                    counts = {"managed types": len(types), "methods": len(methods)}
                else:
                    self.assertIn(section["type"], managed)
                    t = managed[section["type"]]
                    first = section.get("first", 0)
                    methods = (t.get("methods") or [])[first:first + section["methods"]]
                    properties = len(t.get("properties") or [])
                    counts = {"methods": len(methods)}
                counts.update(method_counts(methods))
                counts["properties"] = properties
                self.check_counts(section, counts)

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


if __name__ == "__main__":
    unittest.main()
