#!/usr/bin/env python3
"""Fails when the project's libraries link one another in a cycle.

Reads the link graph that the configure step writes (cmake/LibraryGraph.cmake),
one library a line: "<library>: <library it links> ...". Prints each cycle as
"cycle: a -> b -> a" and exits 1 when there is one, 2 when the file cannot be
read, 0 otherwise. A cycle is reported once per strongly connected set of
libraries, so the output stays short however many paths run through it.
With --within PREFIX (repeatable) only the libraries whose names start with
a prefix, and the links among them, are checked. With --known A,B,...
(repeatable) the cycle among exactly those libraries is expected: it is
printed as known and does not fail the check, but its absence does, so that
the list only shrinks.
"""

import sys


class GraphError(Exception):
    pass


def parse(lines):
    graph = {}
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, colon, rest = line.partition(":")
        name = name.strip()
        if not colon or not name or " " in name:
            raise GraphError(f"line {number}: expected '<library>: <links>', got {line!r}")
        graph.setdefault(name, set()).update(rest.split())
    for links in list(graph.values()):
        for link in links:
            graph.setdefault(link, set())
    return graph


def within(graph, prefixes):
    keep = {name for name in graph if name.startswith(tuple(prefixes))}
    return {name: graph[name] & keep for name in keep}


def strongly_connected(graph):
    """Tarjan's algorithm with an explicit stack: deep graphs cannot recurse."""
    index, low, on_stack = {}, {}, set()
    stack, found = [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        return (node, iter(sorted(graph[node])))

    for root in sorted(graph):
        if root in index:
            continue
        work = [visit(root)]
        while work:
            node, links = work[-1]
            link = next(links, None)
            if link is not None:
                if link not in index:
                    work.append(visit(link))
                elif link in on_stack:
                    low[node] = min(low[node], index[link])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while not members or members[-1] != node:
                    members.append(stack.pop())
                    on_stack.discard(members[-1])
                found.append(members)
    return found


def one_cycle(graph, members):
    """A shortest closed path through the set, from its first library by name."""
    inside = set(members)
    start = min(members)
    previous = {start: None}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for link in sorted(graph[node]):
                if link == start:
                    path = [node]
                    while previous[path[-1]] is not None:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if link in inside and link not in previous:
                    previous[link] = node
                    following.append(link)
        frontier = following
    raise AssertionError("a strongly connected set always closes")


def strongly_connected_set(graph, cycle):
    """The strongly connected set that the cycle lies in."""
    for members in strongly_connected(graph):
        if cycle[0] in members:
            return members
    raise AssertionError("every cycle lies in a set")


def cycles(graph):
    result = []
    for members in strongly_connected(graph):
        if len(members) > 1 or members[0] in graph[members[0]]:
            result.append(one_cycle(graph, members))
    return sorted(result)


def main(argv):
    arguments, prefixes, known = list(argv[1:]), [], []
    while len(arguments) > 1 and arguments[0] in ("--within", "--known"):
        if arguments[0] == "--within":
            prefixes.append(arguments[1])
        else:
            known.append(frozenset(arguments[1].split(",")))
        del arguments[:2]
    if len(arguments) != 1 or arguments[0].startswith("-"):
        print("usage: check_library_cycles.py [--within PREFIX]... [--known A,B...]... "
              "<library-graph.txt>", file=sys.stderr)
        return 2
    try:
        with open(arguments[0], encoding="utf-8") as stream:
            graph = parse(stream)
    except (OSError, GraphError) as error:
        print(f"check_library_cycles: {error}", file=sys.stderr)
        return 2
    except UnicodeDecodeError as error:
        print(f"check_library_cycles: {arguments[0]}: not a text file (byte {error.start}: "
              f"{error.reason})", file=sys.stderr)
        return 2
    if prefixes:
        graph = within(graph, prefixes)
    failed = False
    seen = set()
    for cycle in cycles(graph):
        members = frozenset(strongly_connected_set(graph, cycle))
        if members in known:
            seen.add(members)
            print("known cycle: " + " -> ".join(cycle))
        else:
            failed = True
            print("cycle: " + " -> ".join(cycle))
    for members in known:
        if members not in seen:
            failed = True
            print("known cycle gone: " + ",".join(sorted(members)))
    if failed:
        return 1
    print(f"{len(graph)} libraries, no cycle" + (" but the known ones" if known else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
