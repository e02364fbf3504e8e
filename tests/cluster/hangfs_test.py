#!/usr/bin/env python3
"""qelhangfs in a mount namespace of its own (root): it passes every call
through, including the flock that other views of the tree see; while its
gate file exists a call neither completes nor fails, and goes on once the
gate is gone; killing the server fails what it still holds, so nothing
stays blocked. Exits 0 when all holds, 1 when not, 77 when it cannot run
here (not root).

Usage: hangfs_test.py BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

import harness

SKIP = 77

# Runs inside the namespace: the source tree, the mount point and the gate
# are argv[1..3], the server argv[4]. A probe is a child that stats a path
# through the mount and reports how that went on its stdout.
INSIDE = r"""
import atexit, errno, fcntl, os, subprocess, sys, time
source, point, gate, server = sys.argv[1:5]
served = subprocess.Popen([server, source, point, gate], stderr=subprocess.PIPE)
# Whatever fails below, the server goes, and with it what it holds.
atexit.register(served.kill)

def mounted():
    with open("/proc/self/mounts") as table:
        return any(line.split()[1] == point for line in table)
for _ in range(200):
    if mounted() or served.poll() is not None:
        break
    time.sleep(0.05)
assert mounted(), "not mounted: %r" % served.stderr.read()

def probe():
    return subprocess.Popen([sys.executable, "-c",
        "import os, sys\n"
        "try:\n    os.stat(sys.argv[1]); print('done')\n"
        "except OSError as e:\n    print(e.errno)\n", os.path.join(point, "beat")],
        stdout=subprocess.PIPE, text=True)

# Whether child is blocked on a request that the server has not answered;
# False once it ended.
def waiting(child):
    for _ in range(600):
        if child.poll() is not None:
            return False
        try:
            with open("/proc/%d/wchan" % child.pid) as wchan:
                if wchan.read().strip() == "request_wait_answer":
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False

def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        served.kill()
        sys.exit(1)

with open(os.path.join(point, "beat"), "w") as out:
    out.write("12345678")
check(open(os.path.join(source, "beat")).read() == "12345678", "a write did not pass through")
os.utime(os.path.join(source, "beat"), (100, 100))
check(os.stat(os.path.join(point, "beat")).st_mtime == 100,
      "a stat through the mount did not see the source's time")

# flock through the mount is the source file's lock.
held = open(os.path.join(point, "beat"))
fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
other = open(os.path.join(source, "beat"))
try:
    fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
    check(False, "a lock taken through the mount did not hold in the source")
except BlockingIOError:
    pass
held.close()
# The server closes its file once the kernel tells it, after the close.
for _ in range(600):
    try:
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        break
    except BlockingIOError:
        time.sleep(0.05)
else:
    check(False, "the lock outlived the file closed through the mount")
other.close()

open(gate, "w").close()
first = probe()
check(waiting(first), "a stat was not held while the gate was up: %r"
      % (first.poll() is not None and first.communicate()[0]))
os.unlink(gate)
check(first.communicate(timeout=60)[0].strip() == "done", "a held stat failed once released")

open(gate, "w").close()
second = probe()
check(waiting(second), "the second stat was not held")
served.kill()
served.wait()
check(second.communicate(timeout=60)[0].strip() == str(errno.ENOTCONN),
      "a held stat did not fail once the server was killed")
os.unlink(gate)
subprocess.run(["umount", "-l", point])
print("ok")
"""


def main(argv):
    build = harness.tool_parser("hangfs_test.py", __doc__,
                                "python3 tests/cluster/hangfs_test.py build").parse_args(
                                    argv[1:]).build
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return SKIP
    server = os.path.join(os.path.abspath(build), "tests", "cluster", "hangfs", "qelhangfs")
    root = tempfile.mkdtemp(prefix="qelhangfs-")
    try:
        for name in ("source", "point"):
            os.makedirs(os.path.join(root, name))
        result = subprocess.run(
            ["unshare", "-m", "--propagation", "private", sys.executable, "-c", INSIDE,
             os.path.join(root, "source"), os.path.join(root, "point"),
             os.path.join(root, "gate"), server],
            capture_output=True, text=True, timeout=120)
        sys.stdout.write(result.stdout + result.stderr)
        return 0 if result.returncode == 0 and result.stdout.strip().endswith("ok") else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
