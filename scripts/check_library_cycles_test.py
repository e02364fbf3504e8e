import os
import subprocess
import sys
import tempfile
import unittest

import check_library_cycles as check

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_library_cycles.py")


class CyclesTest(unittest.TestCase):
    def test_graphs(self):
        cases = [
            ("layers", ["top: mid low", "mid: low", "low:"], []),
            ("diamond", ["a: b c", "b: d", "c: d", "d:"], []),
            ("self link", ["a: a"], [["a", "a"]]),
            ("two libraries", ["a: b", "b: a"], [["a", "b", "a"]]),
            # The agent's old loop: its own library under the inventory.
            ("three through a layer", ["qel: inventory common", "inventory: cluster",
                                       "cluster: qel common", "common:"],
             [["cluster", "qel", "inventory", "cluster"]]),
            ("two separate", ["a: b", "b: a", "c: d", "d: c", "e: a c"],
             [["a", "b", "a"], ["c", "d", "c"]]),
            ("link known only as a link", ["a: b", "b: c", "c: a x"], [["a", "b", "c", "a"]]),
            ("lines add up", ["a: b", "a: c", "c: a"], [["a", "c", "a"]]),
            ("comments and blanks", ["# graph", "", "a: b"], []),
        ]
        for what, lines, expected in cases:
            with self.subTest(what):
                self.assertEqual(check.cycles(check.parse(lines)), expected)

    def test_cycle_shown_is_a_real_path(self):
        graph = check.parse(["a: b", "b: c d", "c: e", "e: a", "d: b"])
        (cycle,) = check.cycles(graph)
        self.assertEqual(cycle, ["a", "b", "c", "e", "a"])
        for here, there in zip(cycle, cycle[1:]):
            self.assertIn(there, graph[here])

    def test_long_chain_does_not_recurse(self):
        lines = [f"l{i}: l{i + 1}" for i in range(5000)] + ["l5000: l0"]
        (cycle,) = check.cycles(check.parse(lines))
        self.assertEqual(len(cycle), 5002)

    def test_within_prefixes(self):
        graph = check.parse(["agent_a: agent_b lib_x", "agent_b: agent_a", "lib_x: lib_y",
                             "lib_y: lib_x", "agent_c: lib_x"])
        cases = [
            (["agent_"], [["agent_a", "agent_b", "agent_a"]]),
            (["lib_"], [["lib_x", "lib_y", "lib_x"]]),
            (["agent_c", "lib_x"], []),
        ]
        for prefixes, expected in cases:
            with self.subTest(prefixes):
                self.assertEqual(check.cycles(check.within(graph, prefixes)), expected)

    def test_bad_lines(self):
        for line in ["no colon here", ": b", "two names: c"]:
            with self.subTest(line):
                with self.assertRaises(check.GraphError):
                    check.parse([line])

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "graph.txt")

            def run(text, *options):
                if text is not None:
                    with open(path, "w", encoding="utf-8") as stream:
                        stream.write(text)
                return subprocess.run([sys.executable, "-B", SCRIPT, *options, path],
                                      capture_output=True, text=True)

            good = run("a: b\nb:\n")
            self.assertEqual((good.returncode, good.stdout), (0, "2 libraries, no cycle\n"))
            bad = run("a: b\nb: a\n")
            self.assertEqual((bad.returncode, bad.stdout), (1, "cycle: a -> b -> a\n"))
            apart = run("a: b\nb: a c\nc:\n", "--within", "c")
            self.assertEqual((apart.returncode, apart.stdout), (0, "1 libraries, no cycle\n"))
            self.assertEqual(run(None, "--within").returncode, 2)
            known = run("a: b\nb: a\nc: d\nd: c\n", "--known", "b,a")
            self.assertEqual((known.returncode, known.stdout),
                             (1, "known cycle: a -> b -> a\ncycle: c -> d -> c\n"))
            only_known = run("a: b\nb: a\nc:\n", "--known", "a,b")
            self.assertEqual((only_known.returncode, only_known.stdout),
                             (0, "known cycle: a -> b -> a\n"
                                 "3 libraries, no cycle but the known ones\n"))
            # A set is known whole: a third library in the loop fails it.
            grown = run("a: b\nb: c\nc: a\n", "--known", "a,b")
            self.assertEqual(grown.returncode, 1)
            gone = run("a: b\nb:\n", "--known", "a,b")
            self.assertEqual((gone.returncode, gone.stdout), (1, "known cycle gone: a,b\n"))
            self.assertEqual(run("a b\n").returncode, 2)
            os.remove(path)
            self.assertEqual(run(None).returncode, 2)


if __name__ == "__main__":
    unittest.main()
