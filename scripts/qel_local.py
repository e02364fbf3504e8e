#!/usr/bin/env python3
"""Runs a qel on this machine with fixed paths of its own.

The agent reads and writes fixed paths (/etc/opt/tolvex/qel, /etc/tolvex,
/var/run/tolvex, /var/log/tolvex, /opt/tolvex/qel, /lib64). A QelHost gives
one agent a private mount namespace in which each of those trees is an
overlay whose upper layer is a directory of the host's own; the rest of the
system shows through unchanged and is never written. What the agent writes
appears in the upper layers, where the caller reads it.

As a program (as root): builds nothing, starts the given qel, shows it running (its
process, PID file and first log lines, each error or warning that an agent
alone meets on its first start labelled expected) and stops it with SIGTERM.
Its files are removed at the end unless --keep is given.

Usage: qel_local.py [--library PATH_TO_LIBVELLUMKITC] [--keep] PATH_TO_QEL
"""

import argparse
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
RESULT_FILTER = os.path.join(SOURCE, "brix", "qel", "kvxResultFilter.xml")

# Each overlaid tree and the name of its upper layer.
TREES = {
    "/etc": "etc",
    "/run": "run",
    "/opt": "opt",
    "/var/log": "varlog",
    "/usr/lib64": "lib64",
}
ALIASES = {"/var/run": "/run", "/lib64": "/usr/lib64"}

CONFIG = """<ConfigRoot>
  <log>
    <directory>/var/log/tolvex/</directory>
    <name>qel</name>
    <level>verbose</level>
    <outputToConsole>false</outputToConsole>
  </log>
{extra}</ConfigRoot>
"""


def _numbered_logs(directory, name):
    """[(N, path)] of one log's numbered files "<name>-N.log", oldest first,
    not the link to the current one. A file the agent compressed when it
    rolled over ("<name>-N.log.gz") stands for its plain one: the roll writes
    the compressed copy whole before it removes the plain file, so the plain
    one is taken while both are there."""
    found = {}
    pattern = re.compile(r"^%s-(\d+)\.log(\.gz)?$" % re.escape(name))
    for entry in os.listdir(directory):
        match = pattern.match(entry)
        path = os.path.join(directory, entry)
        if not match or not os.path.isfile(path) or os.path.islink(path):
            continue
        number = int(match.group(1))
        if not match.group(2) or number not in found:
            found[number] = path
    return sorted(found.items())


# Compressed logs, unpacked once: (path, size, mtime) -> bytes.
_unpacked = {}


def _read_log(path):
    """The bytes of one numbered log file, b"" if it is gone (removed
    after its roll's compressed copy was written: that copy is read)."""
    try:
        if not path.endswith(".gz"):
            with open(path, "rb") as log:
                return log.read()
        status = os.stat(path)
        key = (path, status.st_size, status.st_mtime_ns)
        if key not in _unpacked:
            with gzip.open(path) as log:
                _unpacked[key] = log.read()
        return _unpacked[key]
    except FileNotFoundError:
        return _read_log(path + ".gz") if not path.endswith(".gz") else b""


def read_logs(directory, name="qel", since=None):
    """The text of one log of the agent in directory, oldest file first.
    The agent's own log by default, without the state dumps ("qelDump-N.log")
    or the profiler's ("qel-profiler-N.log"), so a dump written meanwhile does
    not move what was logged after a mark. With since (a log_position), only
    what was logged after that position."""
    text = b""
    for number, path in _numbered_logs(directory, name):
        if since is not None and number < since[0]:
            continue
        data = _read_log(path)
        text += data[since[1]:] if since is not None and number == since[0] else data
    return text.decode(errors="replace")


def log_position(directory, name="qel"):
    """Where one log of the agent ends now, for read_logs(since=...): its
    newest file and that file's length. A position, unlike a length of the
    whole text, stays right when an older file is compressed or removed."""
    files = _numbered_logs(directory, name)
    if not files:
        return (0, 0)
    number, path = files[-1]
    return (number, len(_read_log(path)))


class QelHost:
    """One agent's private view of the fixed paths."""

    def __init__(self, qel, config_extra="", certificate=True, result_filter=True,
                 library=None, config=True, own_network=False):
        self.qel = os.path.abspath(qel)
        # A network namespace of the agent's own, with only loopback up:
        # its ports and datagrams stay there.
        self.own_network = own_network
        self.root = tempfile.mkdtemp(prefix="qelhost")
        try:
            self._make(config_extra, certificate, result_filter, library, config)
        except BaseException:
            self.remove()
            raise

    def _make(self, config_extra, certificate, result_filter, library, config):
        self.store = os.path.join(self.root, "store")
        os.makedirs(self.store)
        for upper in TREES.values():
            os.makedirs(os.path.join(self.root, "upper", upper))
            os.makedirs(os.path.join(self.root, "work", upper))
        for directory in ("/etc/opt/tolvex/qel", "/var/run/tolvex", "/var/log/tolvex",
                          "/etc/tolvex/ssl"):
            os.makedirs(self.path(directory), exist_ok=True)
        if config:
            self.write("/etc/opt/tolvex/qel/qel.cfg", CONFIG.format(extra=config_extra))
        if certificate:
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=qelhost", "-keyout", self.path("/etc/tolvex/ssl/ozo.key"),
                 "-out", self.path("/etc/tolvex/ssl/ozo.crt")],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if result_filter:
            os.makedirs(self.path("/opt/tolvex/qel/qel"), exist_ok=True)
            shutil.copy(RESULT_FILTER, self.path("/opt/tolvex/qel/qel/kvxResultFilter.xml"))
        if library:
            shutil.copy(library, self.path("/lib64/libvellumkitc.so"))

    def path(self, fixed):
        """Where a fixed path of the agent lies in this host's upper layers."""
        for alias, target in ALIASES.items():
            if fixed == alias or fixed.startswith(alias + "/"):
                fixed = target + fixed[len(alias):]
        for tree, upper in TREES.items():
            if fixed == tree or fixed.startswith(tree + "/"):
                return os.path.join(self.root, "upper", upper) + fixed[len(tree):]
        raise ValueError("not a path of the agent: " + fixed)

    def write(self, fixed, content):
        path = self.path(fixed)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content.encode() if isinstance(content, str) else content)

    def read(self, fixed):
        with open(self.path(fixed), "rb") as data:
            return data.read()

    def exists(self, fixed):
        return os.path.lexists(self.path(fixed))

    def log(self):
        """The text of the agent's log files."""
        return read_logs(self.path("/var/log/tolvex"))

    def command(self, args):
        """The command line that runs qel with args in a private mount namespace."""
        mounts = "".join(
            "mount -t overlay overlay -o lowerdir={tree},upperdir={root}/upper/{u},"
            "workdir={root}/work/{u} {tree}\n".format(tree=tree, root=self.root, u=upper)
            for tree, upper in TREES.items())
        script = "set -e\n" + ("ip link set lo up\n" if self.own_network else "") + mounts + \
            'exec "$0" "$@"\n'
        unshare = ["unshare", "-m", "--propagation", "private"] + \
            (["-n"] if self.own_network else [])
        if os.geteuid() != 0:
            unshare.insert(1, "-r")
        return unshare + ["sh", "-c", script, self.qel] + list(args)

    def environment(self):
        env = dict(os.environ)
        env["VELLUMKIT_DIR"] = self.store
        return env

    def start(self, args=()):
        """The running agent; its process id is the agent's own."""
        return subprocess.Popen(self.command(args), env=self.environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run(self, args=(), timeout=60):
        return subprocess.run(self.command(args), env=self.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def wait_for(self, condition, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return condition()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# The errors and warnings of an agent alone on its first start, and why
# each is expected: no management server has pushed anything yet, and this
# machine is not a hypervisor host.
EXPECTED = (
    (re.compile(r"Open of file /etc/opt/tolvex/qel/\w+ failed: No such file"),
     "nothing persisted yet"),
    (re.compile(r"Couldn't open (host list file hostlist|clusterconfig|vmmetadata|kvstore)$"),
     "nothing persisted yet"),
    (re.compile(r"Failed to read host file .*Starting with NULL hostlist"),
     "no host list pushed yet"),
    (re.compile(r"Host list is empty$"), "no host list pushed yet"),
    (re.compile(r"Got error invoking \w+ on .*Connection refused.*Converting to "
                r"HostCommunication fault"),
     "no management service runs beside an agent alone"),
    (re.compile(r"(Failed to connect; .*'127\.0\.0\.1 : 443'|TCP:localhost:443)"),
     "no management service runs beside an agent alone"),
    (re.compile(r"Failed to resolve localhost IP address;\s+localhost\(IPv6\)"),
     "localhost has no IPv6 address here"),
    (re.compile(r"Document root not found at /etc/tolvex/docRoot"),
     "no document root on this machine"),
    (re.compile(r"Failed to load QEL (user|default) config values from Vellumkit\.$"),
     "the configuration store holds no settings of the agent: no installation put them "
     "there"),
)
PROBLEM = re.compile(r"^\S+ (error|warning) ")


def expected(line):
    """Why an error or warning line is expected, or None."""
    return next((why for pattern, why in EXPECTED if pattern.search(line)), None)


def demo(qel, library, keep=False):
    host = QelHost(qel, library=library)
    agent = host.start()
    try:
        pid_file = "/var/run/tolvex/tolvex-qel.PID"
        running = host.wait_for(lambda: "Resource checker" in host.log()
                                or "Check resources" in host.log())
        if not running or agent.poll() is not None:
            agent.wait(timeout=10)
            print("qel did not start (status %s)" % agent.returncode)
            print(agent.stderr.read().decode(errors="replace"))
            print(host.log())
            return 1
        subprocess.run(["ps", "-o", "pid,stat,etime,cmd", "-p", str(agent.pid)])
        print("PID file %s: %s" % (pid_file, host.read(pid_file).decode()))
        print("Its log from the start of the run routine:")
        lines = host.log().splitlines()
        first = next((i for i, line in enumerate(lines) if "[Qel_Main] Starting" in line), 0)
        for line in [line for line in lines[first:] if "sub=ThreadPool]" not in line][:25]:
            why = expected(line) if PROBLEM.match(line) else None
            print("  " + line + ("   [expected: %s]" % why if why else ""))
        agent.send_signal(signal.SIGTERM)
        print("Stopped with SIGTERM: status %d" % agent.wait(timeout=10))
        problems = [line for line in host.log().splitlines() if PROBLEM.match(line)]
        unexpected = [line for line in problems if not expected(line)]
        print("Errors and warnings in the whole log: %d expected on a first start alone, "
              "%d others%s" % (len(problems) - len(unexpected), len(unexpected),
                              ":" if unexpected else "."))
        for line in unexpected:
            print("  " + line)
        return 0
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        if keep:
            logs = host.path("/var/log/tolvex")
            # The numbered files: the "qel.log" link beside them points
            # into the agent's own mount namespace.
            names = sorted(n for n in os.listdir(logs) if re.match(r"^qel-\d+\.log$", n))
            print("Kept its files: its log %s, the rest under %s (remove with rm -r)" % (
                ", ".join(os.path.join(logs, n) for n in names), host.root))
        else:
            host.remove()
            print("Its files are removed; --keep keeps them (the log among them).")


def parser():
    result = argparse.ArgumentParser(
        prog="qel_local.py",
        description=__doc__.split("\n\nUsage:")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example (as root, from the checkout, after the build):\n"
               "  python3 scripts/qel_local.py build/brix/qel/qel")
    result.add_argument("qel", metavar="PATH_TO_QEL", help="the qel binary to run")
    result.add_argument("--library", metavar="PATH_TO_LIBVELLUMKITC",
                        help="the configuration-store library to install at the agent's "
                             "path of it")
    result.add_argument("--keep", action="store_true",
                        help="keep the agent's files (its log among them) after it stopped")
    return result


def main(argv):
    arguments = parser()
    args = arguments.parse_args(argv[1:])
    if args.library is not None and not os.path.isfile(args.library):
        arguments.error("--library %s: no such file" % args.library)
    if os.geteuid() != 0:
        # The overlays over the agent's fixed paths need root; a failed
        # mount would leave their work directories behind, unremovable.
        print("qel_local.py needs root: it mounts the agent's fixed paths in a private "
              "mount namespace", file=sys.stderr)
        return 1
    if not os.access(args.qel, os.X_OK):
        print("qel_local.py: %s is no program (build it with: cmake --build build "
              "--target qel)" % args.qel, file=sys.stderr)
        return 1
    return demo(args.qel, args.library, args.keep)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
