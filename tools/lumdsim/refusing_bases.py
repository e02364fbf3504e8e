"""Writes, for each managed interface named on the command line, a class
<Name>Refusing that answers every member of the interface and of its bases
with the NotSupported fault, so that lumdsim's objects override only the
members the stand-in serves. Reads the binding headers the generator wrote.

    refusing_bases.py --include DIR --out FILE Zund::VirtualMachine ...
"""

import argparse
import glob
import os
import re
import sys

CLASS = re.compile(
    r"namespace ([\w:]+) \{\n(?://[^\n]*\n)*class (\w+) : ([^{]*)\{(.*?)\n\};", re.S)
MEMBER = re.compile(r"^\s*virtual (.+?) (\w+)\((.*)\) = 0;$")


def read_interfaces(include):
    interfaces = {}
    for path in sorted(glob.glob(os.path.join(include, "bindings", "zund", "*.h"))):
        if path.endswith(".fwd.h"):
            continue
        with open(path) as f:
            text = f.read()
        for m in CLASS.finditer(text):
            name = "%s::%s" % (m.group(1), m.group(2))
            bases = [b.strip().split()[-1].lstrip(":") for b in m.group(3).split(",")]
            members = [MEMBER.match(line) for line in m.group(4).splitlines()]
            members = [x.groups() for x in members if x]
            if members or any(b.startswith("Zund::") for b in bases):
                interfaces[name] = (os.path.basename(path), bases, members)
    return interfaces


def all_members(interfaces, name, seen):
    header, bases, members = interfaces[name]
    out = []
    for base in bases:
        if base in interfaces:
            out += all_members(interfaces, base, seen)
    for ret, member, params in members:
        if member not in seen:
            seen.add(member)
            out.append((ret, member, params))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--include", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    interfaces = read_interfaces(args.include)
    headers, classes = set(), []
    for name in args.names:
        if name not in interfaces:
            sys.exit("refusing_bases.py: no managed interface %s" % name)
        headers.add(interfaces[name][0])
        short = name.split("::")[-1]
        namespace = "Lumdsim::" + "::".join(name.split("::")[1:-1]) if name.count("::") > 1 else "Lumdsim"
        body = ["namespace %s {" % namespace,
                "class %sRefusing : public virtual ::%s {" % (short, name), "public:"]
        for ret, member, params in all_members(interfaces, name, set()):
            body.append("    %s %s(%s) override { ::Bindings::Detail::RefuseMember(\"%s\"); }"
                        % (ret, member, params, member))
        body += ["};", "}  // namespace %s" % namespace, ""]
        classes.append("\n".join(body))
    text = ["#pragma once", "// Written by tools/lumdsim/refusing_bases.py; do not edit.", "",
            '#include "bindings/BindingSupport.h"']
    text += ['#include "bindings/zund/%s"' % h for h in sorted(headers)]
    text += [""] + classes
    new = "\n".join(text)
    try:
        with open(args.out) as f:
            if f.read() == new:
                return
    except OSError:
        pass
    with open(args.out, "w") as f:
        f.write(new)


if __name__ == "__main__":
    main()
