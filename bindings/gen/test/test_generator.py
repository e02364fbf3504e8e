"""Generator tests on the tiny fixture schema (test/fixture): each check
error, keyword mangling, registration order, sharding and file writing."""

import contextlib
import copy
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from qelgen import checks, checks_cpp, counts, emit_tables, names, order, shards
from qelgen.schema import load_schema

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
FIXTURE = os.path.join(HERE, "fixture")
MANIFEST = os.path.join(HERE, "fixture_manifest.json")


def read_fixture():
    units = {}
    for name in sorted(os.listdir(FIXTURE)):
        with open(os.path.join(FIXTURE, name), encoding="utf-8") as f:
            units[name[:-5]] = json.load(f)
    with open(MANIFEST, encoding="utf-8") as f:
        manifest = json.load(f)
    return units, manifest


def find(unit, name):
    for key in ("data_types", "faults", "managed_types", "enums"):
        for entry in unit[key]:
            if entry["name"] == name:
                return entry
    raise KeyError(name)


class FixtureCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qelgen-")
        self.addCleanup(shutil.rmtree, self.dir)

    def schema_of(self, units):
        d = os.path.join(self.dir, "schema")
        if os.path.isdir(d):
            shutil.rmtree(d)
        os.makedirs(d)
        for ns, unit in units.items():
            with open(os.path.join(d, ns + ".json"), "w", encoding="utf-8") as f:
                json.dump(unit, f, indent=1)
        return load_schema(d)

    def errors_after(self, mutate):
        units, manifest = read_fixture()
        mutate(units, manifest)
        schema = self.schema_of(units)
        return checks.check(schema) + counts.compare(schema, manifest)


# Each mutation of the fixture and a text its error must contain.
def _unknown_property_type(u, m):
    find(u["tiny"], "tiny.Base")["properties"][0]["type"] = "tiny.Missing"


def _unknown_base(u, m):
    find(u["tiny"], "tiny.Derived")["base"] = "tiny.Nowhere"


def _unknown_fault(u, m):
    find(u["tiny"], "tiny.Service")["methods"][0]["faults"] = ["tiny.Base"]


def _derived_before_base(u, m):
    u["tiny"]["type_list"] = ["tiny.Derived", "tiny.Base", "tiny.Oops", "tiny.Color", "tiny.Service"]


def _enum_before_data(u, m):
    u["tiny"]["type_list"] = ["tiny.Base", "tiny.Color", "tiny.Derived", "tiny.Oops", "tiny.Service"]


def _type_list_misses_type(u, m):
    u["tiny"]["type_list"].remove("tiny.Oops")


def _duplicate_wire(u, m):
    find(u["tiny.extra"], "tiny.extra.More")["wire"] = "TinyBase"


def _duplicate_method_wire(u, m):
    service = find(u["tiny"], "tiny.Service")
    other = copy.deepcopy(service["methods"][0])
    other["name"] = "runAgain"
    service["methods"].append(other)
    m["units"]["tiny"]["methods"] = 2
    m["units"]["tiny"]["parameters"] = 4


def _duplicate_type_name(u, m):
    find(u["tiny.extra"], "tiny.extra.More")["name"] = "tiny.Base"


def _duplicate_version_key(u, m):
    u["tiny"]["module_record"]["versions"][1]["wire_id"] = "1.0"


def _duplicate_version_name(u, m):
    versions = u["tiny"]["module_record"]["versions"]
    versions.append(copy.deepcopy(versions[2]))
    m["units"]["tiny"]["versions"] = 4
    m["units"]["tiny"]["version pairs"] = 4


def _parent_not_older(u, m):
    u["tiny"]["module_record"]["versions"][2]["implies"] = ["tiny.version.unstable"]


def _no_parent(u, m):
    u["tiny"]["module_record"]["versions"][2]["implies"] = []
    m["units"]["tiny"]["version pairs"] = 2


def _unknown_version(u, m):
    find(u["tiny"], "tiny.Base")["since"] = "tiny.version.version9"


def _managed_not_readonly(u, m):
    p = find(u["tiny"], "tiny.Service")["properties"][0]
    p["flags"] = 0
    p["readonly"] = False
    m["units"]["tiny"]["property flags"] = {"0": 4, "2": 2, "3": 1}


def _keyword_meets_mangled(u, m):
    props = find(u["tiny"], "tiny.Derived")["properties"]
    extra = copy.deepcopy(props[0])
    extra["name"] = "namespace_"
    props.append(extra)
    m["units"]["tiny"]["data type properties"] = 6
    m["units"]["tiny"]["property flags"] = {"0": 3, "2": 3, "3": 1, "4": 1}


def _flags_disagree(u, m):
    find(u["tiny"], "tiny.Base")["properties"][0]["flags"] = 1


def _reference_flag(u, m):
    find(u["tiny"], "tiny.Derived")["properties"][3]["reference"] = False


def _task_flag(u, m):
    find(u["tiny"], "tiny.Service")["methods"][0]["flags"] = 0


def _privilege_for_a_data_type(u, m):
    find(u["tiny"], "tiny.Service")["methods"][0]["privilege_overrides"] = [
        {"type": "tiny.Base", "privilege": "Tiny.Other"}]


def _privilege_for_a_type_twice(u, m):
    find(u["tiny"], "tiny.Service")["methods"][0]["privilege_overrides"] = [
        {"type": "tiny.Service", "privilege": "Tiny.One"},
        {"type": "tiny.Service", "privilege": "Tiny.Two"}]


def _count_differs(u, m):
    m["units"]["tiny"]["enum values"] = 4


def _unit_missing_from_manifest(u, m):
    del m["units"]["tiny.extra"]


def _unknown_count(u, m):
    m["units"]["tiny"]["widgets"] = 1


def _unknown_dependency(u, m):
    u["tiny"]["module_record"]["dependencies"].append("gamma")


def _dependency_cycle(u, m):
    u["pravl"]["module_record"]["dependencies"] = ["tiny"]


def _not_a_dependency(u, m):
    u["tiny"]["module_record"]["dependencies"] = []
    u["tiny"]["module_record"]["versions"][2]["implies"] = ["tiny.version.unstable"]


def _unit_order_misses_unit(u, m):
    u["tiny"]["module_record"]["unit_order"] = ["tiny"]


def _unit_order_names_stranger(u, m):
    u["tiny"]["module_record"]["unit_order"] = ["tiny", "tiny.extra", "tiny.other"]


def _unit_order_starts_elsewhere(u, m):
    u["tiny"]["module_record"]["unit_order"] = ["tiny.extra", "tiny"]


CHECK_CASES = [
    ("unknown property type", _unknown_property_type, "unknown type tiny.Missing"),
    ("unknown base", _unknown_base, "unknown base type tiny.Nowhere"),
    ("declared fault is no fault", _unknown_fault, "declares tiny.Base, not a fault type"),
    ("derived type before its base", _derived_before_base,
     "tiny.Derived is registered before its base tiny.Base"),
    ("enum among data types", _enum_before_data, "registered out of its kind's group"),
    ("type missing from the type list", _type_list_misses_type, "tiny.Oops is missing from the type list"),
    ("duplicate wire name in a module", _duplicate_wire, "wire name TinyBase is also"),
    ("duplicate method wire name", _duplicate_method_wire, "share wire name Run_Task"),
    ("duplicate type name", _duplicate_type_name, "type tiny.Base is also defined"),
    ("duplicate version key", _duplicate_version_key, "shares wire key 'tiny/1.0'"),
    ("duplicate version name", _duplicate_version_name, "tiny.version.version1 is declared twice"),
    ("parent not older", _parent_not_older, "which is not older"),
    ("version without parent", _no_parent, "implies no version"),
    ("unknown version", _unknown_version, "unknown version tiny.version.version9"),
    ("managed property not read-only", _managed_not_readonly, "managed property is not read-only"),
    ("keyword meets its mangled form", _keyword_meets_mangled,
     "property namespace and namespace_ are both the C++ name namespace_"),
    ("flags disagree with the fields", _flags_disagree, "disagree with array"),
    ("reference flag", _reference_flag, "reference flag disagrees with type tiny.Service"),
    ("task flag", _task_flag, "task flag disagrees with wire name Run_Task"),
    ("per-type privilege of a data type", _privilege_for_a_data_type,
     "gives a privilege for tiny.Base, not a managed type"),
    ("per-type privilege given twice", _privilege_for_a_type_twice,
     "gives the privilege for tiny.Service twice"),
    ("count differs from the manifest", _count_differs, "tiny: enum values is 3, the manifest states 4"),
    ("unit missing from the manifest", _unit_missing_from_manifest,
     "tiny.extra: unit missing from the manifest"),
    ("unknown count in the manifest", _unknown_count, "unknown count 'widgets'"),
    ("unknown dependency", _unknown_dependency, "depends on unknown module 'gamma'"),
    ("dependency cycle", _dependency_cycle, "module dependency cycle"),
    ("type of a module that is no dependency", _not_a_dependency, "not a dependency"),
    ("stated unit order leaves a unit out", _unit_order_misses_unit, "leaves out unit 'tiny.extra'"),
    ("stated unit order names no unit", _unit_order_names_stranger,
     "names 'tiny.other', which is no unit of the module"),
    ("stated unit order starts elsewhere", _unit_order_starts_elsewhere,
     "does not begin with the unit that holds the module record, 'tiny'"),
]


class CheckTest(FixtureCase):
    def test_fixture_passes(self):
        self.assertEqual(self.errors_after(lambda u, m: None), [])

    def test_each_fault_is_reported(self):
        for label, mutate, expected in CHECK_CASES:
            with self.subTest(label):
                errors = self.errors_after(mutate)
                self.assertTrue(any(expected in e for e in errors),
                                "%r not in %r" % (expected, errors))

    def test_command_line_fails_on_an_error(self):
        from qelgen import cli
        units, manifest = read_fixture()
        _unknown_base(units, manifest)
        self.schema_of(units)
        out = os.path.join(self.dir, "out")
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            rc = cli.main(["--schema", os.path.join(self.dir, "schema"),
                           "--manifest", MANIFEST, "--out", out])
        self.assertEqual(rc, 1)
        self.assertIn("unknown base type tiny.Nowhere", stderr.getvalue())
        self.assertFalse(os.path.exists(out))  # nothing is written after a failed check


class MangleTest(unittest.TestCase):
    def test_names(self):
        cases = [
            ("namespace", "namespace_"),
            ("operator", "operator_"),
            ("template", "template_"),
            ("errno", "errno_"),
            ("name", "name"),
            ("Namespace", "Namespace"),
            ("namespace_", "namespace_"),
        ]
        for raw, cpp in cases:
            with self.subTest(raw):
                self.assertEqual(names.member_name(raw), cpp)
                self.assertEqual(names.member_name(raw), names.mangle(raw))  # one rule everywhere

    def test_classes_and_namespaces(self):
        self.assertEqual(names.cpp_class("pravl.query.PropertyCollector.FilterSpec", "pravl.query"),
                         "Ostik::Core::PropertyCollector::FilterSpec")
        self.assertEqual(names.cpp_class("brix.DebugData.tags", "brix"), "Brix::DebugData::tags")
        self.assertEqual(names.cpp_class("zund.vm.device.VirtualDisk", "zund.vm.device"),
                         "Zund::Vm::Device::VirtualDisk")
        self.assertEqual(names.cpp_namespace("pravl.fault"), "Ostik::Fault")
        self.assertEqual(names.method_name("delete"), "Delete")


def _one_type_unit(namespace, name, base):
    """A unit of the tiny module with one data type without properties."""
    wire = "".join(part[0].upper() + part[1:] for part in (namespace + "." + name).split("."))
    return {"namespace": namespace, "module": "tiny", "module_file": "tiny.json",
            "module_record": None, "data_types": [
                {"name": namespace + "." + name, "wire": wire, "base": base,
                 "since": "tiny.version.version1", "properties": []}],
            "enums": [], "managed_types": [], "faults": [], "type_list": None}


class OrderTest(FixtureCase):
    def test_registration_order(self):
        units, _ = read_fixture()
        schema = self.schema_of(units)
        reg = [(m.name, [u.namespace for u in us]) for m, us in order.registration(schema)]
        self.assertEqual(reg, [("pravl", ["pravl"]), ("tiny", ["tiny", "tiny.extra"])])
        self.assertEqual([e.name for e in schema.modules["tiny"].unit.registered_entries()],
                         ["tiny.Base", "tiny.Derived", "tiny.Oops", "tiny.Color", "tiny.Service"])

    def test_dependencies_come_first_whatever_the_names(self):
        units, _ = read_fixture()
        # A module named before its dependency still registers after it.
        units["aaa"] = {"namespace": "aaa", "module": "aaa", "module_file": "aaa.json",
                        "module_record": {"name": "aaa", "dependencies": ["tiny"], "numbers": None,
                                          "task_type": "", "versions": [
                                              {"name": "aaa.version.v1", "kind": "release",
                                               "wire_namespace": "aaa", "wire_id": "1.0", "flags": 0,
                                               "implies": ["tiny.version.version1"],
                                               "implies_complete": True}]},
                        "data_types": [], "enums": [], "managed_types": [], "faults": [],
                        "type_list": None}
        schema = self.schema_of(units)
        self.assertEqual(order.module_order(schema), ["pravl", "tiny", "aaa"])

    def test_unit_order_puts_bases_first(self):
        units, _ = read_fixture()
        # tiny.extra ("tiny.extra" < "tiny.zzz") derives from tiny.zzz's type.
        units["tiny.zzz"] = _one_type_unit("tiny.zzz", "Root", "pravl.DynamicData")
        find(units["tiny.extra"], "tiny.extra.More")["base"] = "tiny.zzz.Root"
        schema = self.schema_of(units)
        self.assertEqual([u.namespace for u in order.unit_order(schema, schema.modules["tiny"])],
                         ["tiny", "tiny.zzz", "tiny.extra"])
        self.assertEqual([e for e in checks.check(schema) if "before its base" in e], [])

    def test_stated_unit_order_holds_over_base_order(self):
        units, _ = read_fixture()
        # tiny.aaa derives from tiny.extra's type but is stated first: a base
        # in another unit is linked after every unit has registered.
        units["tiny.aaa"] = _one_type_unit("tiny.aaa", "Leaf", "tiny.extra.More")
        units["tiny"]["module_record"]["unit_order"] = ["tiny", "tiny.aaa", "tiny.extra"]
        schema = self.schema_of(units)
        self.assertEqual([u.namespace for u in order.unit_order(schema, schema.modules["tiny"])],
                         ["tiny", "tiny.aaa", "tiny.extra"])
        self.assertEqual([e for e in checks.check(schema) if "before its base" in e], [])
        units["tiny"]["module_record"]["unit_order"] = ["tiny", "tiny.extra", "tiny.aaa"]
        schema = self.schema_of(units)
        self.assertEqual([u.namespace for u in order.unit_order(schema, schema.modules["tiny"])],
                         ["tiny", "tiny.extra", "tiny.aaa"])


class EmitTest(FixtureCase):
    def generate(self, size=emit_tables.DEFAULT_SHARD_SIZE, framework=()):
        units, _ = read_fixture()
        schema = self.schema_of(units)
        options = emit_tables.Options(size=size, framework_units=framework)
        return schema, emit_tables.generate(schema, options)

    def test_shards_cut_units_and_keep_the_order(self):
        schema, _ = self.generate()
        plan = shards.plan(schema, 2)
        pieces = [(s.index, seg.unit.namespace, [e.name for e in seg.entries])
                  for s in plan for seg in s.segments]
        self.assertEqual(pieces, [
            (0, "pravl", ["pravl.DynamicData"]),
            (1, "tiny", ["tiny.Base", "tiny.Derived"]),
            (2, "tiny", ["tiny.Oops", "tiny.Color"]),
            (3, "tiny", ["tiny.Service"]),
            (3, "tiny.extra", ["tiny.extra.More"]),
        ])
        outputs = emit_tables.output_names(schema, emit_tables.Options(size=2))
        self.assertEqual([n for n in outputs if n.startswith("SchemaShard")][-1],
                         "SchemaShard003.cpp")

    def test_registration_follows_dependency_order(self):
        _, files = self.generate(2)
        reg = files[emit_tables.REGISTRATION_SOURCE]
        shards_in_order = re.findall(r"&Schema::(kTypeUnit_\d+_\d+)", reg)
        self.assertEqual(shards_in_order, ["kTypeUnit_000_0", "kTypeUnit_001_0", "kTypeUnit_002_0",
                                           "kTypeUnit_003_0", "kTypeUnit_003_1"])
        self.assertNotIn("RegisterFrameworkModules", reg)
        index = files[emit_tables.INDEX_SOURCE]
        self.assertIn('{"tiny.extra", "tiny", kTypes_tiny_extra, 1, kShards_tiny_extra, 1, false}',
                      index)
        self.assertIn('{"tiny.Oops", "TinyOops", 17}', index)

    def test_framework_units_are_checked_but_not_emitted(self):
        schema, files = self.generate(2, framework=("pravl",))
        reg = files[emit_tables.REGISTRATION_SOURCE]
        # The type system's own registration comes before every generated unit.
        self.assertLess(reg.index("Ostik::RegisterFrameworkModules();"),
                        reg.index("Ostik::RegisterTypeUnit(*unit)"))
        self.assertNotIn("kModule_pravl", files[emit_tables.MODULES_HEADER])
        shard_text = "".join(t for n, t in files.items() if n.startswith("SchemaShard"))
        self.assertNotIn("// pravl.DynamicData\nconstinit", shard_text)
        self.assertIn("// tiny.Base\nconstinit", shard_text)
        self.assertIn('{"pravl", "pravl", kTypes_pravl, 1, nullptr, 0, true}',
                      files[emit_tables.INDEX_SOURCE])
        self.assertEqual(emit_tables.Options(framework_units=("tiny.extra",)).validate(schema),
                         ["framework unit tiny.extra: the other units of module 'tiny' must be "
                          "framework units too"])

    def test_module_record(self):
        _, files = self.generate()
        mods = files[emit_tables.MODULES_SOURCE]
        # Versions newest first; parents grouped by child, oldest child first.
        self.assertIn('{"tiny.version.disabled", "tiny", "", "tiny.Service", "tiny", 3, 0x8}', mods)
        self.assertIn('{"tiny.version.version1", "tiny", "1.0", "tiny.Service", "tiny", 0, 0xc}', mods)
        parents = re.findall(r'\{"(tiny\.version\.\w+)", "([\w.]+)"\},', mods)
        self.assertEqual(parents, [("tiny.version.version1", "pravl.version.version1"),
                                   ("tiny.version.unstable", "tiny.version.version1"),
                                   ("tiny.version.disabled", "tiny.version.unstable")])
        # The core module states no indexes: all its releases are served.
        self.assertRegex(mods, r'kModule_pravl = \{\n.*\n.*, 0, 2, 1, 0, 0, 1, -1\};')
        self.assertRegex(mods, r'kModule_tiny = \{\n.*\n.*, 1, 3, 3, 1, 1, 1, -1\};')

    def test_per_type_privileges(self):
        units, _ = read_fixture()
        find(units["tiny"], "tiny.Service")["methods"][0]["privilege_overrides"] = [
            {"type": "tiny.Service", "privilege": "Tiny.RunHere"}]
        files = emit_tables.generate(self.schema_of(units), emit_tables.Options())
        text = "".join(t for n, t in files.items() if n.startswith("SchemaShard"))
        self.assertIn('Method0Privileges[] = {{"tiny.Service", "Tiny.RunHere"}, '
                      '{nullptr, nullptr}};', text)
        self.assertRegex(text, r'"run", "Run_Task", "Tiny.Run", kRecord\d+Method0Privileges')

    def test_shard_tables(self):
        _, files = self.generate()
        text = files["SchemaShard001.cpp"]
        # Types of the shard are referenced by their records, others by name.
        self.assertIn('{&kRecord1.descriptor, 0x0, "spec", nullptr, kVersion[0], 0}', text)
        self.assertIn('Ostik::TypeKind::DataObject, "tiny.Base", "TinyBase"', text)
        self.assertIn('{&Ostik::kIntTypeDescriptor, 0x2, "limit", nullptr, kVersion[0], 0}', text)
        self.assertIn('"run", "Run_Task", "Tiny.Run", nullptr', text)
        self.assertIn('kRecord4Method0Faults[] = {&kRecord2.descriptor, nullptr}', text)
        self.assertIn("Ostik::EnumTypeEntry(kRecord3, Ostik::kSharedEnumOps)", text)
        self.assertIn('kRecord3Values[] = {"red", "green", "blue", nullptr}', text)
        self.assertIn("&Ostik::kRuntimeFaultRecord.descriptor", text)
        self.assertIn("kTypeUnit_001_0 = {&kModule_tiny, kTypes0, 5}", text)
        entries = re.findall(r"Ostik::(?:Data|Enum|Managed)TypeEntry\((kRecord\d+)", text)
        self.assertEqual(entries, ["kRecord0", "kRecord1", "kRecord2", "kRecord3", "kRecord4",
                                   "kRecord5"])
        # The second unit of the module packed into the same file is a type-info unit of its own.
        self.assertIn("kTypeUnit_001_1 = {&kModule_tiny, kTypes1, 1}", text)
        other = self.generate(2)[1]["SchemaShard003.cpp"]
        self.assertRegex(other, r'kReference\d+ = \{Ostik::TypeKind::DataObject, "tiny.Base", "TinyBase"')
        self.assertRegex(other, r'kReference\d+ = \{Ostik::TypeKind::Fault, "tiny.Oops", "TinyOops"')

    def test_write_all_rewrites_only_changed_files(self):
        units, _ = read_fixture()
        schema = self.schema_of(units)
        out = os.path.join(self.dir, "out")
        options = emit_tables.Options(size=2)
        emit_tables.write_all(schema, out, options)
        stale = os.path.join(out, "SchemaShard009.cpp")
        with open(stale, "w") as f:
            f.write("// left from an earlier schema\n")
        path = os.path.join(out, "SchemaShard001.cpp")
        os.utime(path, (1000, 1000))
        emit_tables.write_all(schema, out, options)
        self.assertEqual(os.stat(path).st_mtime, 1000)
        self.assertFalse(os.path.exists(stale))
        find(units["tiny"], "tiny.Base")["wire"] = "TinyBaseRenamed"
        emit_tables.write_all(self.schema_of(units), out, options)
        self.assertNotEqual(os.stat(path).st_mtime, 1000)


# --- what the classes make of the schema ---------------------------------------------


def _member(name, type_, flags=0, reference=False):
    return {"name": name, "type": type_, "array": bool(flags & 1), "optional": bool(flags & 2),
            "reference": reference, "readonly": bool(flags & 4), "secret": False, "link": False,
            "linkable": False, "flags": flags, "privilege": None, "since": "tiny.version.version1"}


def _method(name, wire, parameters=(), result=None, since="tiny.version.version1"):
    return {"name": name, "wire": wire, "parameters": list(parameters),
            "result": result or {"type": None, "since": "pravl.version.version0"}, "faults": [],
            "privilege": None, "task": False, "internal": False, "flags": 0, "since": since}


def _nested_in_enum(u, m):
    u["tiny"]["data_types"].append({"name": "tiny.Color.Shade", "wire": "TinyColorShade",
                                    "base": "pravl.DynamicData", "since": "tiny.version.version1",
                                    "properties": []})
    u["tiny"]["type_list"] = None


def _part_ends_in_underscore(u, m):
    find(u["tiny.extra"], "tiny.extra.More")["name"] = "tiny.extra.More_"


def _reserved_parameter(u, m):
    find(u["tiny"], "tiny.Service")["methods"][0]["parameters"][1]["name"] = "args_"


def _framework_operation(u, m):
    find(u["tiny"], "tiny.Service")["methods"].append(_method("incRef", "IncRef"))


def _getter_meets_operation(u, m):
    find(u["tiny"], "tiny.Service")["methods"].append(_method("getState", "GetState"))


def _class_is_a_namespace(u, m):
    find(u["tiny"], "tiny.Base")["name"] = "tiny.Extra"
    for t in ("tiny.Derived",):
        find(u["tiny"], t)["base"] = "tiny.Extra"
    find(u["tiny.extra"], "tiny.extra.More")["base"] = "tiny.Extra"
    find(u["tiny"], "tiny.Service")["methods"][0]["result"]["type"] = "tiny.Extra"
    u["tiny"]["type_list"][0] = "tiny.Extra"


def _stub_meets_a_type(u, m):
    find(u["tiny"], "tiny.Oops")["name"] = "tiny.ServiceStub"
    u["tiny"]["type_list"] = None


def _outside_its_unit(u, m):
    find(u["tiny.extra"], "tiny.extra.More")["name"] = "tiny.More"


def _property_named_like_its_class(u, m):
    find(u["tiny"], "tiny.Base")["properties"][0]["name"] = "Base"


CPP_CASES = [
    ("a type nested in an enum", _nested_in_enum, "is nested in the enum tiny.Color"),
    ("a name part ending in an underscore", _part_ends_in_underscore,
     "name part 'More_' ends in '_'"),
    ("a parameter named like a local of the generated code", _reserved_parameter,
     "parameter args_ is a name the generated code uses"),
    ("an operation named like a framework member", _framework_operation,
     "operation IncRef is a framework member"),
    ("a getter meets an operation", _getter_meets_operation,
     "getter of state and operation GetState are both GetState"),
    ("a class that is also a namespace", _class_is_a_namespace,
     "class Tiny::Extra is also a namespace"),
    ("a stub class meets a type's class", _stub_meets_a_type,
     "class Tiny::ServiceStub is also the class of"),
    ("a member with the name of its class", _property_named_like_its_class,
     "property Base has the name of its class"),
    ("a type outside its unit's namespace", _outside_its_unit,
     "lies outside its unit's namespace tiny.extra"),
]


class CppCheckTest(FixtureCase):
    def cpp_errors_after(self, mutate):
        units, manifest = read_fixture()
        mutate(units, manifest)
        return checks_cpp.check(self.schema_of(units), ("pravl",))

    def test_fixture_passes(self):
        self.assertEqual(self.cpp_errors_after(lambda u, m: None), [])

    def test_each_fault_is_reported(self):
        for label, mutate, expected in CPP_CASES:
            with self.subTest(label):
                errors = self.cpp_errors_after(mutate)
                self.assertTrue(any(expected in e for e in errors),
                                "%r not in %r" % (expected, errors))


def _richer_fixture(units):
    """The fixture with what the classes must also handle: nested types, an
    optional boolean, a method of the disabled version and a derived managed
    type in another unit."""
    tiny = units["tiny"]
    tiny["enums"].append({"name": "tiny.Base.Kind", "wire": "TinyBaseKind",
                          "since": "tiny.version.version1", "values": ["delete", "keep"]})
    tiny["data_types"].append({"name": "tiny.Service.Options", "wire": "TinyServiceOptions",
                               "base": "pravl.DynamicData", "since": "tiny.version.version1",
                               "properties": [_member("quiet", "boolean", 2),
                                              _member("kind", "tiny.Base.Kind"),
                                              _member("kinds", "tiny.Base.Kind", 3),
                                              _member("base", "tiny.Base", 2)]})
    service = find(tiny, "tiny.Service")
    service["methods"].append(_method("configure", "Configure",
                                      [_member("options", "tiny.Service.Options", 2),
                                       _member("force", "boolean", 2)],
                                      {"type": "boolean", "array": False, "optional": False,
                                       "reference": False, "secret": False, "flags": 0,
                                       "since": "pravl.version.version0"}))
    service["methods"].append(_method("retire", "Retire", since="tiny.version.disabled"))
    tiny["type_list"] = None
    units["tiny.extra"]["managed_types"].append(
        {"name": "tiny.extra.Worker", "wire": "TinyWorker", "base": "tiny.Service",
         "since": "tiny.version.version1", "properties": [_member("load", "int", 4)],
         "methods": [_method("drain", "Drain", [_member("kind", "tiny.Base.Kind")])]})
    return units


class ClassEmitTest(FixtureCase):
    def generate(self, units=None):
        if units is None:
            units, _ = read_fixture()
        schema = self.schema_of(units)
        options = emit_tables.Options(framework_units=("pravl",))
        self.assertEqual(checks_cpp.check(schema, ("pravl",)), [])
        return emit_tables.generate(schema, options)

    def test_headers_declare_and_define_the_classes(self):
        files = self.generate(_richer_fixture(read_fixture()[0]))
        fwd = files["include/bindings/tiny/tiny.fwd.h"]
        self.assertIn("namespace Tiny::Base_ {\nenum class Kind : int32_t;", fwd)
        self.assertIn("template <> const Type* GetType<::Tiny::Service_::Options>();", fwd)
        header = files["include/bindings/tiny/tiny.h"]
        # Keyword-named members are mangled, their records keep the schema names.
        self.assertIn("::Quillet::Optional<::std::string> namespace_;", header)
        self.assertIn("int32_t operator_{};", header)
        self.assertIn("enum class Kind : int32_t { delete_, keep };", header)
        self.assertIn("using Kind = ::Tiny::Base_::Kind;", header)
        self.assertIn("using Options = ::Tiny::Service_::Options;", header)
        self.assertIn("signed char quiet = -1;", header)
        self.assertIn("::Ostik::EnumArray* GetKinds()", header)
        self.assertIn("OSTIK_FAULT_MEMBERS(Oops, ::Ostik::RuntimeFault)", header)
        self.assertIn("virtual void Run_Task(::Tiny::Derived* spec, const ::Quillet::Optional<int32_t>& "
                      "limit, ::Quillet::Ref<::Ostik::MoRef>& result_) = 0;", header)
        self.assertIn("virtual bool Configure(::Tiny::Service_::Options* options, signed char force) = 0;",
                      header)
        self.assertIn("    virtual void Retire();", header)  # refused, not pure
        extra = files["include/bindings/tiny/tiny.extra.h"]
        self.assertIn("class Worker : public virtual ::Tiny::Service {", extra)
        self.assertIn("class WorkerStub : public virtual ::Tiny::Extra::Worker, public ::Tiny::ServiceStub {",
                      extra)
        self.assertIn('#include "bindings/tiny/tiny.h"', extra)
        shard = "".join(t for n, t in files.items() if n.startswith("SchemaShard"))
        self.assertIn('{&Ostik::kStringTypeDescriptor, 0x2, "namespace", nullptr, kVersion[0], '
                      'offsetof(::Tiny::Derived, namespace_)}', shard)
        self.assertIn('RefuseMember("retire")', shard)
        self.assertIn("PropertyIndex_kRecord", shard)

    def test_generated_code_compiles_without_warnings(self):
        compiler = shutil.which("g++")
        if compiler is None:
            self.skipTest("no C++ compiler")
        out = os.path.join(self.dir, "out")
        units = _richer_fixture(read_fixture()[0])
        schema = self.schema_of(units)
        emit_tables.write_all(schema, out, emit_tables.Options(framework_units=("pravl",)))
        sources = sorted(n for n in os.listdir(out) if n.endswith(".cpp"))
        self.assertGreater(len(sources), 2)
        for name in sources:
            with self.subTest(name):
                run = subprocess.run(
                    [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra",
                     "-Wno-unused-parameter", "-Werror", "-I", REPO, "-I", out,
                     "-I", os.path.join(out, "include"), os.path.join(out, name)],
                    capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr[-4000:])


class RealSchemaTest(unittest.TestCase):
    """The project's own schema passes the checks against its manifest."""

    def test_project_schema(self):
        root = os.path.dirname(os.path.dirname(HERE))
        schema = load_schema(os.path.join(root, "schema"))
        errors = checks.check(schema) + counts.compare(
            schema, counts.load_manifest(os.path.join(root, "gen", "manifest.json")))
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
