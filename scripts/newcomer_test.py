#!/usr/bin/env python3
"""The README's commands and the tools as a newcomer meets them on a bare machine.

Every command of the README's set-up runs as written as root, without
sudo (which a bare machine lacks); every script and tool answers --help
with its usage, options and an example and exit 0; a wrong argument gets
one line and exit 2, never a traceback; qel_local.py run by another user
than root says so in one line and leaves nothing.

Usage: newcomer_test.py BUILD_DIR [TEST...]
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = None
# The tools of the cluster tests and benchmark that their READMEs point to.
CLUSTER_TOOLS = [os.path.join(ROOT, "tests", "cluster", name)
                 for name in ("scenarios.py", "exercise.py", "probe.py")] + \
    [os.path.join(ROOT, "bench", "cluster", "failover_bench.py")]
# The tests run as programs that a newcomer may start by hand.
TEST_TOOLS = [os.path.join(ROOT, "tests", "cluster", name)
              for name in ("hangfs_test.py", "demo_test.py")] + \
    [os.path.abspath(__file__)]


def readme_commands(readme="README.md"):
    """The indented command lines of a README (the checkout's by default)."""
    with open(os.path.join(ROOT, readme)) as text:
        return [line.strip() for line in text if line.startswith("    ") and line.strip()]


# The READMEs the checkout's README points to for the cluster tools.
TOOL_READMES = ("tests/cluster/README.md", "bench/cluster/README.md")


def bare_path():
    """A PATH of this machine's directories with sudo left out: a directory
    of links to every program but sudo."""
    bare = tempfile.mkdtemp(prefix="qelbare")
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            target = os.path.join(directory, name)
            link = os.path.join(bare, name)
            if name != "sudo" and not os.path.lexists(link) and os.access(target, os.X_OK):
                os.symlink(target, link)
    return bare


class Readme(unittest.TestCase):
    def test_commands_run_without_sudo(self):
        commands = readme_commands()
        self.assertTrue(any("qel_cluster.py" in c for c in commands), commands)
        self.assertTrue(any("scripts/test" in c for c in commands), commands)
        for readme in TOOL_READMES:
            commands += readme_commands(readme)
        for command in commands:
            with self.subTest(command):
                self.assertNotRegex(command, r"(^|[\s;&|(])sudo\s")

    def test_the_tool_readmes_commands_name_tools_that_answer_help(self):
        for readme in TOOL_READMES:
            tools = {word for command in readme_commands(readme)
                     for word in command.split() if word.endswith(".py")}
            self.assertTrue(tools, readme)
            for tool in sorted(tools):
                with self.subTest(readme=readme, tool=tool):
                    done = subprocess.run([sys.executable, os.path.join(ROOT, tool), "--help"],
                                          capture_output=True, text=True, timeout=60,
                                          stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertRegex(done.stdout, r"(?i)usage")

    def test_what_the_readme_says_is_in_the_tool_readmes_is_there(self):
        with open(os.path.join(ROOT, "README.md")) as readme:
            text = " ".join(readme.read().split())
        for pointer, where, what in (("(`tests/cluster/README.md`, the faults the exerciser "
                                      "leaves out)", TOOL_READMES[0],
                                      "never an agent crashed or stopped with a link cut or a "
                                      "partition"),
                                     ("1,000 VMs take about a second more: "
                                      "`bench/cluster/README.md`", TOOL_READMES[1], "1,000")):
            with self.subTest(where):
                self.assertIn(pointer, text)
                with open(os.path.join(ROOT, where)) as readme:
                    self.assertIn(what, " ".join(readme.read().split()))

    def test_every_scenario_is_in_the_cluster_readme(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
        import scenarios
        with open(os.path.join(ROOT, TOOL_READMES[0])) as readme:
            text = readme.read()
        for name in sorted(scenarios.SCENARIOS):
            with self.subTest(name):
                self.assertIn("`%s`" % name, text)

    def test_the_warning_grep_reads_the_newest_run_only(self):
        command = next(c for c in readme_commands() if c.startswith("grep ")
                       and "State Change" in c)
        temp = tempfile.mkdtemp(prefix="qelgrep")
        self.addCleanup(shutil.rmtree, temp)
        for age, run in enumerate(("qc2-new", "qc1-old")):
            log = os.path.join(temp, "qelcluster-" + run, "host-1", "log")
            os.makedirs(log)
            with open(os.path.join(log, "qel-1.log"), "w") as out:
                out.write("2027-01-01T00:00:00.000Z warning [x] from %s\n" % run)
            os.utime(os.path.dirname(os.path.dirname(log)), (1e9 - age, 1e9 - age))
        done = subprocess.run(["sh", "-c", command.replace("/tmp/", temp + "/")],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.stdout, "2027-01-01T00:00:00.000Z warning [x] from qc2-new\n",
                         done.stderr)

    def test_the_kept_copy_is_ignored_by_git(self):
        if shutil.which("git") is None or not os.path.exists(os.path.join(ROOT, ".git")):
            self.skipTest("not a git checkout")
        done = subprocess.run(["git", "-C", ROOT, "check-ignore", "-q", "kept/qelcluster-x/a"],
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, "kept/ is not ignored")

    def test_the_build_command_builds_what_the_demo_runs(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
        import harness
        build = next(c for c in readme_commands() if "cmake --build build --target" in c
                     and "qel_cluster" not in c)
        targets = set(build.split("--target", 1)[1].split("&&")[0].split())
        self.assertLessEqual({target for _, target in harness.TOOLS}, targets, build)

    def test_the_demo_commands_start_on_a_path_without_sudo(self):
        bare = bare_path()
        self.addCleanup(shutil.rmtree, bare)
        self.assertIsNone(shutil.which("sudo", path=bare))
        env = dict(os.environ, PATH=bare)
        # Each program the README's commands start, asked for its help the
        # way the command starts it.
        for command in (["python3", "scripts/qel_cluster.py", "--help"],
                        ["python3", "scripts/qel_local.py", "--help"],
                        ["bash", "scripts/test", "--help"],
                        ["bash", "scripts/setup", "--help"]):
            with self.subTest(command[1]):
                done = subprocess.run(command, cwd=ROOT, env=env, capture_output=True,
                                      text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class LumdsimReadme(unittest.TestCase):
    def test_the_demo_runs_as_written_and_leaves_nothing(self):
        with open(os.path.join(ROOT, "tools", "lumdsim", "README.md")) as readme:
            text = readme.read()
        section = text.split("\n## Demo\n", 1)[1].split("\n## ", 1)[0]
        script = "".join(line[4:] + "\n" for line in section.splitlines()
                         if line.startswith("    "))
        self.assertIn("build/tools/lumdsim/lumdsim ", script)
        script = script.replace("build/tools/", os.path.join(BUILD, "tools") + "/")
        temp = tempfile.mkdtemp(prefix="qellumdsimdemo")
        self.addCleanup(shutil.rmtree, temp)
        done = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL, cwd=temp,
                              env=dict(os.environ, TMPDIR=temp))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn('"name":"vm1"', done.stdout)
        self.assertIn('"powerState":"poweredOn"', done.stdout)
        self.assertEqual(done.stderr, "")
        self.assertEqual(os.listdir(temp), [])


class Help(unittest.TestCase):
    def programs(self):
        return [
            [sys.executable, os.path.join(HERE, "qel_cluster.py")],
            [sys.executable, os.path.join(HERE, "qel_local.py")],
            ["bash", os.path.join(HERE, "test")],
            ["bash", os.path.join(HERE, "setup")],
            ["bash", os.path.join(HERE, "tsan")],
            ["bash", os.path.join(ROOT, "fuzz", "run")],
            [os.path.join(BUILD, "tools", "lumdsim", "lumdsim")],
            [os.path.join(BUILD, "tools", "hostlist", "qelhostlist")],
        ] + [[sys.executable, tool] for tool in CLUSTER_TOOLS + TEST_TOOLS]

    def test_every_tool_prints_usage_options_and_an_example(self):
        for program in self.programs():
            for flag in ("--help", "-h"):
                with self.subTest(program=program[-1], flag=flag):
                    done = subprocess.run(program + [flag], capture_output=True, text=True,
                                          timeout=60, stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertEqual(done.stderr, "")
                    self.assertRegex(done.stdout, r"(?i)usage")
                    self.assertRegex(done.stdout, r"(?i)(options|environment)")
                    self.assertRegex(done.stdout, r"(?im)^\s*example|^\s+(scripts|fuzz)/\w+")

    def test_a_wrong_argument_gets_one_line_and_exit_2(self):
        cluster = [sys.executable, os.path.join(HERE, "qel_cluster.py")]
        local = [sys.executable, os.path.join(HERE, "qel_local.py")]
        lumdsim = [os.path.join(BUILD, "tools", "lumdsim", "lumdsim")]
        hostlist = [os.path.join(BUILD, "tools", "hostlist", "qelhostlist")]
        fuzz = ["bash", os.path.join(ROOT, "fuzz", "run")]
        # A certificate that loads, so that only the ready file is wrong.
        keys = tempfile.mkdtemp(prefix="qelkeys")
        self.addCleanup(shutil.rmtree, keys)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", keys + "/host.key",
                        "-out", keys + "/host.pem"], check=True, capture_output=True)
        host = ["--out", "hostlist", "--local", "h1", "--version", "1", "--host"]
        cases = [
            (cluster + ["build", "--hosts", "0"], "--hosts"),
            (cluster + ["build", "--hosts", "abc"], "--hosts"),
            (cluster + ["build", "--vms", "-1"], "--vms"),
            (cluster + ["build", "--seconds", "soon"], "--seconds"),
            (cluster + ["build", "--bogus"], "--bogus"),
            (cluster, "BUILD_DIR"),
            (local, "PATH_TO_QEL"),
            (local + ["qel", "--bogus"], "--bogus"),
            (lumdsim + ["--port", "x", "--cert", "c", "--key", "k"], "bad port x"),
            (lumdsim + ["--bogus", "1"], "unknown flag --bogus"),
            (hostlist + ["--version", "-3"], "bad version -3"),
            (hostlist + ["--bogus"], "unknown flag --bogus"),
            (hostlist + host + ["h1,h1,notanaddress,AB:CD"], "notanaddress"),
            (lumdsim + ["--cert", keys + "/host.pem", "--key", keys + "/host.key", "--port", "0",
                        "--ready-file", "/nonexistent/f"], "/nonexistent/f"),
            (local + ["--library", "/nonexistent", "/bin/true"], "/nonexistent"),
            (fuzz + ["abc", "base64"], "abc"),
            (fuzz + ["-5", "base64"], "-5"),
            (fuzz + ["--bogus"], "--bogus"),
            (fuzz + ["5", "nosuch"], "nosuch"),
            (["bash", os.path.join(HERE, "test"), "--bogus"], "--bogus"),
            (["bash", os.path.join(HERE, "tsan"), "--bogus"], "--bogus"),
            ([sys.executable, CLUSTER_TOOLS[0], BUILD, "exerciser", "--seed", "abc"], "--seed"),
            ([sys.executable, CLUSTER_TOOLS[0], BUILD, "cold_start", "--seed", "3"], "--seed"),
            ([sys.executable, CLUSTER_TOOLS[1], BUILD, "--seeds", "abc"], "--seeds"),
            ([sys.executable, CLUSTER_TOOLS[2], BUILD, "nosuch"], "nosuch"),
            ([sys.executable, CLUSTER_TOOLS[3], BUILD, "--vms", "abc"], "--vms"),
            (hostlist + ["--version", "99999999999999999999"], "bad version 99999999999999999999"),
            (lumdsim + ["--cert", keys + "/host.pem", "--key", keys + "/host.key", "--port", "0",
                        "--log-dir", "/nonexistent/d"], "/nonexistent/d"),
            (["bash", os.path.join(HERE, "setup"), "--bogus"], "--bogus"),
            (["bash", os.path.join(HERE, "test"), "bogus"], "bogus"),
            (["bash", os.path.join(HERE, "test"), "-j", "abc"], "-j"),
            (["bash", os.path.join(HERE, "test"), "--timeout", "abc"], "--timeout"),
            ([sys.executable, os.path.join(HERE, "check_library_cycles.py"), hostlist[0]],
             "not a text file"),
        ] + [([sys.executable, tool], "BUILD_DIR") for tool in TEST_TOOLS]
        for command, named in cases:
            with self.subTest(command[1:]):
                # Whatever it would make goes under a directory of its own,
                # which must stay empty.
                temp = tempfile.mkdtemp(prefix="qelwrong")
                self.addCleanup(shutil.rmtree, temp)
                env = dict(os.environ, TMPDIR=temp, QEL_BUILD_DIR=os.path.join(temp, "build"),
                           QEL_FUZZ_BUILD_DIR=os.path.join(temp, "build-fuzz"),
                           QEL_TSAN_BUILD_DIR=os.path.join(temp, "build-tsan"))
                # In a session of its own: one that takes the argument and
                # goes on to build is ended with all it started.
                started = subprocess.Popen(command, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True,
                                           stdin=subprocess.DEVNULL, cwd=temp, env=env,
                                           start_new_session=True)
                try:
                    stdout, stderr = started.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    os.killpg(started.pid, signal.SIGKILL)
                    stdout, stderr = started.communicate()
                done = subprocess.CompletedProcess(command, started.returncode, stdout, stderr)
                self.assertEqual(os.listdir(temp), [])
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                errors = [line for line in done.stderr.splitlines()
                          if not line.lower().startswith("usage") and not line.startswith(" ")]
                self.assertEqual(len(errors), 1, done.stderr)
                self.assertIn(named, errors[0])


class NotBuilt(unittest.TestCase):
    def test_a_missing_build_is_named_with_a_command_that_builds_it(self):
        empty = tempfile.mkdtemp(prefix="qelnobuild")
        self.addCleanup(shutil.rmtree, empty)
        configure = "cmake -S %s -B %s -G Ninja && cmake --build %s --target " % (
            ROOT, empty, empty)
        tools = [[os.path.join(HERE, "qel_cluster.py"), empty],
                 [CLUSTER_TOOLS[0], empty, "cold_start"]] + \
            [[tool, empty] for tool in CLUSTER_TOOLS[1:]]
        for tool in tools:
            with self.subTest(os.path.basename(tool[0])):
                done = subprocess.run([sys.executable] + tool, capture_output=True, text=True,
                                      timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
                self.assertIn(configure, done.stdout)
                self.assertEqual(os.listdir(empty), [])


    def test_a_scenario_on_the_readmes_build_names_what_it_lacks(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
        import harness
        # The README's build: every tool of the demo, no qelhangfs.
        tree = tempfile.mkdtemp(prefix="qelreadmebuild")
        self.addCleanup(shutil.rmtree, tree)
        for path, _ in harness.TOOLS:
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            os.symlink(os.path.join(BUILD, path), os.path.join(tree, path))
        done = subprocess.run([sys.executable, CLUSTER_TOOLS[0], tree, "master_datastore_hung"],
                              capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
        self.assertIn("--target qelhangfs", done.stdout)


# Runs the demo (the arguments after its own two) with Ctrl-C in it at a
# certain moment: "made", within the mkdir of its cluster's directory;
# "held", the same once a tmpfs mounted in the directory keeps it from its
# removal; "built", as harness.Cluster() returns. The directory's path goes
# to the file of the first argument.
CTRL_C_AT = r"""
import os, runpy, signal, subprocess, sys
marker, moment = sys.argv[1:3]
sys.argv = sys.argv[3:]


def ctrl_c(path):
    with open(marker, "w") as out:
        out.write(path)
    if moment == "held":
        os.mkdir(os.path.join(path, "held"))
        subprocess.run(["mount", "-t", "tmpfs", "qelheld", os.path.join(path, "held")],
                       check=True)
    # Its handler runs before raise_signal returns.
    signal.raise_signal(signal.SIGINT)


if moment == "built":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(sys.argv[0])),
                                    "tests", "cluster"))
    import harness
    init = harness.Cluster.__init__

    def built(self, *args, **kwargs):
        init(self, *args, **kwargs)
        ctrl_c(self.root)
    harness.Cluster.__init__ = built
else:
    mkdir = os.mkdir

    def made(path, *args, **kwargs):
        mkdir(path, *args, **kwargs)
        if os.path.basename(path).startswith("qelcluster-"):
            os.mkdir = mkdir
            ctrl_c(path)
    os.mkdir = made
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class DemoStopped(unittest.TestCase):
    """The cluster demo stopped while it starts, by its terminal closing, by
    the reader of its output ending, or by an output closed or full from its
    start, ends every process, namespace and file it made and says so truly
    where it still can."""

    def setUp(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
        import harness
        self.harness = harness
        why = harness.cannot_run(BUILD, "The demo")
        if why:
            self.skipTest(why)
        # The demos' temporary directory, which no other run sweeps.
        self.temp = tempfile.mkdtemp(prefix="qeldemotmp")
        self.addCleanup(shutil.rmtree, self.temp)
        self.addCleanup(self.unmount)

    def mounts(self, under):
        with open("/proc/self/mounts") as mounts:
            return [line.split()[1] for line in mounts
                    if line.split()[1].startswith(under + os.sep)]

    def unmount(self):
        for point in reversed(self.mounts(self.temp)):
            subprocess.run(["umount", point], check=True)

    def left(self, pid):
        """What the demo of process pid left: its tag's processes,
        namespaces, directories and the mounts in them."""
        tag = "qc%d" % pid
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True,
                                text=True).stdout.split()
        directories = [os.path.join(self.temp, name) for name in sorted(os.listdir(self.temp))
                       if name.startswith("qelcluster-%s-" % tag)]
        return ["process %d" % p for p in self.harness.tagged_processes().get(tag, [])] + \
            [name for name in listed if re.match(r"^%s(br|h\d+|iso)$" % tag, name)] + \
            ["mount " + point for path in directories for point in self.mounts(path)] + \
            ["directory " + path for path in directories]

    def run_demo(self, stop=None, sig=None, terminal=False, launch=(sys.executable,)):
        """Starts the demo (by the command launch) with self.temp as its
        temporary directory, sends sig (unless None) once stop() (unless
        None) returns, and returns its output and standard error (empty
        where the stop closed them), what it left and its exit status,
        removing what it left afterwards."""
        command = list(launch) + [os.path.join(HERE, "qel_cluster.py"), BUILD,
                                  "--seconds", "120"]
        environment = dict(os.environ, TMPDIR=self.temp)
        if terminal:
            master, slave = os.openpty()
            demo = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                                    env=environment, start_new_session=True)
            os.close(slave)
        else:
            master = None
            demo = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=environment,
                                    start_new_session=True)
        self.addCleanup(self.harness.sweep)
        try:
            if stop is not None:
                stop(demo, master)
            if sig is not None:
                demo.send_signal(sig)
            output, errors = ("", "") if terminal else demo.communicate(timeout=90)
            demo.wait(timeout=90)
        finally:
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait()
        return output or "", errors or "", self.left(demo.pid), demo.returncode

    def when_tagged(self, count):
        """A stop that waits until the demo runs count processes of its own
        (the first is a host's namespace holder, not yet asleep)."""
        def stop(demo, _):
            deadline = time.monotonic() + 60
            while len(self.harness.tagged_processes().get("qc%d" % demo.pid, [])) < count \
                    and demo.poll() is None and time.monotonic() < deadline:
                time.sleep(0.005)
        return stop

    def output_gone(self, then=None):
        """A stop that closes the demo's output (its terminal, or the read end
        of its pipe) once it runs its agents, then calls then(demo, the
        processes it ran)."""
        def stop(demo, master):
            fd = demo.stdout.fileno() if master is None else master
            seen = b""
            deadline = time.monotonic() + 60
            while b"Ctrl-C stops them" not in seen and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 1)
                if ready:
                    seen += os.read(fd, 65536)
            self.assertIn(b"Ctrl-C stops them", seen)
            running = self.harness.tagged_processes().get("qc%d" % demo.pid, [])
            if master is None:
                demo.stdout.close()
            else:
                os.close(master)
            if then is not None:
                then(demo, running)
        return stop

    def test_ctrl_c_as_it_starts_leaves_nothing(self):
        stops = [("%.1f s in" % delay, lambda demo, _, delay=delay: time.sleep(delay))
                 for delay in (0.3, 1.0)] + \
            [("at its process %d" % count, self.when_tagged(count)) for count in (1, 2, 3, 5, 8)]
        for when, stop in stops:
            with self.subTest(when):
                output, errors, left, _ = self.run_demo(stop, signal.SIGINT)
                self.assertEqual(left, [], output + errors)
                self.assertNotRegex(output, r"Left behind: (?!nothing)")
                self.assertNotIn("Traceback", output + errors)

    def test_closing_its_terminal_stops_it_as_sigterm_does(self):
        _, _, left, status = self.run_demo(self.output_gone(), signal.SIGHUP, terminal=True)
        self.assertEqual(left, [])
        self.assertEqual(status, 0)

    def test_its_output_gone_stops_it_as_a_signal_does(self):
        def failed(demo, running):
            # Until its next line has failed (its status lines are due every
            # 10 s): before --seconds nothing else ends the demo or any of its
            # processes.
            def stopping():
                return demo.poll() is not None or not set(running) <= set(
                    self.harness.tagged_processes().get("qc%d" % demo.pid, []))
            self.assertTrue(self.harness.wait_for(stopping, 60, step=0.01),
                            "the demo went on a minute after its terminal closed")
        gone = "qel_cluster.py: standard output is gone (Broken pipe): stopping the agents " \
            "and removing the cluster\n"
        # (case, on a terminal, then, the signal after it, what its standard
        # error may hold)
        cases = [
            ("its terminal closed, SIGHUP after its next line failed", True, failed,
             signal.SIGHUP, None),
            # Its first line after the signal fails, or one between the close
            # and the signal, which stops it itself.
            ("the reader of its pipe ended, then Ctrl-C", False, None, signal.SIGINT, ("", gone)),
            ("the reader of its pipe ended, no signal", False, None, None, (gone,)),
        ]
        for case, terminal, then, sig, said in cases:
            with self.subTest(case):
                _, errors, left, status = self.run_demo(self.output_gone(then), sig, terminal)
                self.assertEqual(left, [], errors)
                self.assertEqual(status, 0, errors)
                if said is not None:
                    self.assertIn(errors, said)

    def test_its_output_closed_or_full_from_its_start_stops_it_as_one_gone_later(self):
        # No process has a pid of 2**22 (the kernel's limit) or more: the run
        # of this tag has ended.
        earlier = os.path.join(self.temp, "qelcluster-qc%d-earlier" % 2 ** 22)
        gone = "qel_cluster.py: standard output is gone (%s): stopping the agents and " \
            "removing the cluster\n"
        # (case, its shell's redirections, whether an earlier run left
        # something for the harness to sweep, its standard error)
        cases = [
            ("standard output closed", ">&-", False, gone % "Bad file descriptor"),
            ("standard output and error closed", ">&- 2>&-", False, ""),
            ("standard output full, a sweep", ">/dev/full", True,
             gone % "No space left on device"),
            ("standard output full, standard error closed, a sweep", ">/dev/full 2>&-", True, ""),
        ]
        for case, redirections, sweep, said in cases:
            with self.subTest(case):
                if sweep:
                    os.mkdir(earlier)
                _, errors, left, status = self.run_demo(
                    launch=["sh", "-c", 'exec "$@" ' + redirections, "sh", sys.executable])
                self.assertEqual(left, [], errors)
                self.assertEqual(status, 0, errors)
                self.assertEqual(errors, said)
                self.assertFalse(os.path.exists(earlier), "the earlier run's directory stayed")

    def test_ctrl_c_as_its_cluster_is_made_leaves_nothing_or_says_what(self):
        marker = os.path.join(self.temp, "made")
        # (case, the moment of CTRL_C_AT, whether a mount keeps its directory)
        cases = [("just after its directory is made", "made", False),
                 ("as its cluster's constructor returns", "built", False),
                 ("just after its directory is made, a mount in it", "held", True)]
        for case, moment, held in cases:
            with self.subTest(case):
                if os.path.exists(marker):
                    os.unlink(marker)
                output, errors, left, status = self.run_demo(
                    launch=[sys.executable, "-c", CTRL_C_AT, marker, moment])
                with open(marker) as made:
                    path = made.read()
                self.assertEqual(os.path.dirname(path), self.temp)
                kept = ["mount " + os.path.join(path, "held"), "directory " + path] if held else []
                self.assertEqual(left, kept, output + errors)
                self.assertIn("Left behind: " + (", ".join(kept) or "nothing") + "\n", output)
                self.assertNotIn("Traceback", output + errors)
                self.assertEqual(status, 1 if held else 0, output + errors)


class Settings(unittest.TestCase):
    """An agent alone (scripts/qel_local.py's host, a network namespace of its
    own) started with a setting it cannot work with names the setting and
    the value it uses instead in its log, and one damaged line of its
    stored settings costs it nothing else."""

    def setUp(self):
        sys.path.insert(0, HERE)
        import qel_local
        self.qel_local = qel_local
        self.qel = os.path.join(BUILD, "brix", "qel", "qel")
        self.library = os.path.join(BUILD, "brix", "qel", "vellumkit", "libvellumkitc.so")
        probe = qel_local.QelHost("/bin/true", certificate=False, config=False,
                                  result_filter=False, own_network=True)
        self.addCleanup(probe.remove)
        if probe.run(timeout=30).returncode != 0:
            self.skipTest("no private mount and network namespaces here")

    def host(self, **options):
        host = self.qel_local.QelHost(self.qel, own_network=True, **options)
        self.addCleanup(host.remove)
        return host

    def stored_host_list(self, host):
        """Stores a host list of the agent's own host, as its upgrade would."""
        listed = os.path.join(host.root, "hostlist")
        subprocess.run([os.path.join(BUILD, "tools", "hostlist", "qelhostlist"), "--out", listed,
                        "--local", "host-1", "--version", "3",
                        "--host", "host-1,host-1,127.0.0.1,AB:CD"], check=True, timeout=30)
        with open(listed, "rb") as data, \
                open(os.path.join(host.store, "host_list.user"), "w") as out:
            out.write("S data %s\n" % data.read().hex())

    def test_a_setting_it_cannot_work_with_is_named_with_the_value_used(self):
        store = "the configuration store"
        config = "the configuration file"
        cases = [
            ("host_timeout 1 stored", "L host_timeout 1\n", "",
             ["Ignoring host_timeout = 1 from %s: it must be between 2 and 9223372036854; "
              "using 10" % store], []),
            ("host_timeout 1.5 stored", "L host_timeout 1.5\n", "",
             ['PropertyName=host_timeout holds "1.5", not a number'], []),
            ("a damaged line among the stored settings",
             "L memory_checker_time_in_secs 3600\nthis line is garbage\n", "",
             ["Successfully loaded QEL config values from Vellumkit.",
              "Check resources every 3600 secs",
              "is read from VellumkitDB for persistenceType=0"],
             ["Failed to load QEL user config values", "Starting with NULL hostlist"]),
            ("hostTimeout abc in qel.cfg", None, "abc",
             ['Ignoring qel.hostTimeout = "abc" from %s: not a whole number; using 10' % config],
             []),
            ("hostTimeout 0 in qel.cfg", None, "0",
             ["Ignoring qel.hostTimeout = 0 from %s: it must be between 2 and 9223372036854; "
              "using 10" % config], []),
            ("hostTimeout 1 in qel.cfg", None, "1",
             ["Ignoring qel.hostTimeout = 1 from %s: it must be between 2 and 9223372036854; "
              "using 10" % config], []),
        ]
        for name, stored, timeout, said, unsaid in cases:
            with self.subTest(name):
                extra = "<qel><hostTimeout>%s</hostTimeout></qel>" % timeout if timeout else ""
                host = self.host(config_extra=extra,
                                 library=self.library if stored is not None else None)
                if stored is not None:
                    with open(os.path.join(host.store, "qel.user"), "w") as out:
                        out.write(stored)
                    self.stored_host_list(host)
                agent = host.start()
                try:
                    host.wait_for(lambda: "Check resources every" in host.log() or
                                  agent.poll() is not None, 30)
                    if agent.poll() is not None:
                        self.fail("the agent ended: %s" % agent.stderr.read())
                    agent.send_signal(signal.SIGTERM)
                    self.assertEqual(agent.wait(timeout=30), 0)
                finally:
                    if agent.poll() is None:
                        agent.kill()
                        agent.wait()
                    agent.stdout.close()
                    agent.stderr.close()
                log = host.log()
                for line in said:
                    self.assertEqual(log.count(line), 1, line)
                for line in unsaid:
                    self.assertNotIn(line, log)

    def test_a_log_directory_it_cannot_make_gets_one_line_and_a_failed_start(self):
        host = self.host(config=False)
        # Beneath a file: no directory can be made there, root or not.
        host.write("/etc/opt/tolvex/qel/qel.cfg", self.qel_local.CONFIG.replace(
            "/var/log/tolvex/", "/etc/opt/tolvex/qel/qel.cfg/log/").format(extra=""))
        done = host.run(timeout=60)
        self.assertEqual(done.returncode, 255)
        errors = done.stderr.decode(errors="replace").splitlines()
        self.assertEqual(errors, ["qel: cannot start: cannot make the log directory "
                                  "/etc/opt/tolvex/qel/qel.cfg/log/: Not a directory"])
        self.assertFalse(host.exists("/var/run/tolvex/tolvex-qel.PID"))


class NotRoot(unittest.TestCase):
    def test_qel_local_without_root_says_so_and_leaves_nothing(self):
        if os.geteuid() != 0:
            user = None
        elif shutil.which("setpriv") is None:
            self.skipTest("needs setpriv to run as another user")
        else:
            user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # Under /tmp, as the other tests' directories: the other user passes
        # through it, where a TMPDIR of this user's own may be closed to it.
        temp = tempfile.mkdtemp(prefix="qelnoroot", dir="/tmp")
        self.addCleanup(shutil.rmtree, temp)
        os.chmod(temp, 0o1777)
        # A copy the other user can read, whatever this checkout's modes.
        script = os.path.join(temp, "qel_local.py")
        shutil.copy(os.path.join(HERE, "qel_local.py"), script)
        os.chmod(script, 0o644)
        qel = os.path.join(BUILD, "brix", "qel", "qel")
        command = (user or []) + ["/usr/bin/python3" if user else sys.executable, script, qel]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, cwd=temp,
                              env=dict(os.environ, TMPDIR=temp))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("needs root", done.stderr)
        self.assertEqual(sorted(os.listdir(temp)), ["qel_local.py"])


def parser():
    result = argparse.ArgumentParser(
        prog="newcomer_test.py", description=__doc__.split("\n\nUsage:")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example (as root, from the checkout, after the build):\n"
               "  python3 scripts/newcomer_test.py build Help")
    result.add_argument("build", metavar="BUILD_DIR", help="the build tree of the tools")
    result.add_argument("tests", nargs="*", default=[], metavar="TEST",
                        help="only these classes or tests (Help, Help.test_...); all by default")
    return result


if __name__ == "__main__":
    args = parser().parse_args()
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0]] + args.tests, verbosity=2)
