"""Command line: check the schema and write the generated tables.

    generate.py --schema DIR [--manifest FILE] [--check] [--out DIR]
                [--shard-size N] [--framework-units A,B] [--list-outputs]

--check fails (exit 1) on any schema error or count that differs from the
manifest; --out writes the tables (after the checks, which always run first
when --out is given); --list-outputs prints the files --out would write, one
a line, for the build system.
"""

import argparse
import sys

from . import checks, checks_cpp, counts, emit_tables
from .schema import SchemaError, load_schema


def run_checks(schema, manifest_path):
    errors = checks.check(schema)
    if manifest_path:
        errors += counts.compare(schema, counts.load_manifest(manifest_path))
    return errors


def main(argv=None):
    parser = argparse.ArgumentParser(description="Schema bindings generator")
    parser.add_argument("--schema", required=True, help="directory of the schema unit files")
    parser.add_argument("--manifest", help="manifest of the stated counts")
    parser.add_argument("--check", action="store_true", help="check only")
    parser.add_argument("--out", help="directory to write the generated C++ into")
    parser.add_argument("--shard-size", type=int, default=emit_tables.DEFAULT_SHARD_SIZE,
                        help="types per translation unit (about)")
    parser.add_argument("--list-outputs", action="store_true",
                        help="print the files --out writes")
    parser.add_argument("--framework-units", default="",
                        help="comma-separated units whose tables the type system writes itself")
    args = parser.parse_args(argv)

    try:
        schema = load_schema(args.schema)
    except SchemaError as e:
        print("schema error: %s" % e, file=sys.stderr)
        return 1

    options = emit_tables.Options(
        size=args.shard_size,
        framework_units=[u for u in args.framework_units.split(",") if u])
    if args.list_outputs:
        for name in emit_tables.output_names(schema, options):
            print(name)
        return 0

    errors = run_checks(schema, args.manifest) + options.validate(schema)
    if not errors:
        errors = checks_cpp.check(schema, options.framework_units)
    for e in errors:
        print("schema error: %s" % e, file=sys.stderr)
    if errors:
        print("%d schema error(s)" % len(errors), file=sys.stderr)
        return 1
    if args.check and not args.out:
        return 0
    if args.out:
        emit_tables.write_all(schema, args.out, options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
