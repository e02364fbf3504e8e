#!/usr/bin/env python3
"""The cluster demo (scripts/qel_cluster.py) as a newcomer runs it.

Without root: a build tree that lacks the binaries is named in one line with
the command that builds them, and nothing is made. As root: the failover
demo prints, in order, the election, a steady status line, the host's power
loss, the master declaring it dead, placement's choice for each of its VMs,
each running again and the failover's summary; every path it prints opens
while it runs, the cluster configuration command it prints works, Ctrl-C
removes everything, and QEL_CLUSTER_KEEP keeps the logs where it says.

Usage: demo_test.py BUILD_DIR
"""

import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "qel_cluster.py")
SKIP = 77


def fail(what, output):
    print("FAILED: " + what)
    print("".join("  | " + line for line in output))
    sys.exit(1)


def not_built():
    with tempfile.TemporaryDirectory() as empty:
        # Started by hand: its process id is the tag of any namespace it made.
        demo = subprocess.Popen([sys.executable, DEMO, empty, "--failover"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            stdout, stderr = demo.communicate(timeout=60)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait()
        done = subprocess.CompletedProcess(demo.args, demo.returncode, stdout, stderr)
        lines = done.stdout.splitlines()
        if done.returncode != 1 or len(lines) != 1 or "Traceback" in done.stderr or \
                "brix/qel/qel" not in lines[0] or \
                "cmake --build %s --target qel lumdsim qelhostlist qel_zukuser" % empty \
                not in lines[0]:
            fail("a missing build is not named in one line with its command (status %d)"
                 % done.returncode, [done.stdout, done.stderr])
        # Only the demo's own names: other clusters come and go beside it.
        own = re.compile(r"^(qc%d(br|h\d+|iso)|qelprobe%d)$" % (demo.pid, demo.pid))
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        made = [line for line in listed.splitlines()
                if line.split() and own.match(line.split()[0])]
        if made:
            fail("a missing build made namespaces", made)


# The steps in the order they must appear; {victim} and {vm} are filled in.
STEPS = (
    r"^\s*[\d.]+ s  elected: (host-\d) is master",
    r"^\s*[\d.]+ s  status: .*storage=beating",
    r"^\s*[\d.]+ s  (host-\d) loses its power with (.+) on it",
    r"^\s*[\d.]+ s  host-\d: {victim} is Dead",
)


def failover(build):
    with tempfile.TemporaryDirectory() as keep:
        env = dict(os.environ, QEL_CLUSTER_KEEP=keep)
        demo = subprocess.Popen([sys.executable, DEMO, build, "--failover", "--seconds", "130"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env)
        output = []
        step, victim, vms, placed, ran = 0, None, [], set(), set()
        summary = bounds = False
        deadline = time.monotonic() + 140
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([demo.stdout], [], [], 1)
                if not ready:
                    continue
                line = demo.stdout.readline()
                if not line:
                    break
                output.append(line)
                for path in re.findall(r"(?:log|heartbeat file): (/\S+?)(?:,|$)",
                                       line.rstrip()):
                    if not os.path.isfile(path):
                        fail("a printed log path does not open: " + path, output)
                found = re.search(r"to print it: (\S+ \S+)$", line.rstrip())
                if found:
                    printed = subprocess.run(shlex.split(found.group(1)), capture_output=True,
                                             text=True, timeout=30)
                    if printed.returncode != 0 or "<obj" not in printed.stdout:
                        fail("the printed configuration command does not print it", output)
                if step < len(STEPS):
                    found = re.search(STEPS[step].format(victim=victim), line)
                    if found:
                        if step == 2:
                            victim, vms = found.group(1), found.group(2).split(", ")
                        step += 1
                    continue
                found = re.search(r"placement chose (host-\d) for (vm\d+)$", line)
                if found:
                    if found.group(1) == victim:
                        fail("placement chose the dead host", output)
                    placed.add(found.group(2))
                found = re.search(r"  (vm\d+) runs again on (host-\d)$", line)
                if found:
                    if found.group(2) == victim or found.group(1) not in placed:
                        fail("%s ran before its placement or on the dead host"
                             % found.group(1), output)
                    ran.add(found.group(1))
                if re.search(r"failover of %s: declared dead [\d.]+ s after it; the last of "
                             r"its VMs ran again [\d.]+ s after" % victim, line):
                    summary = True
                    if ran != set(vms):
                        fail("the summary came before every VM ran again", output)
                if "the time-outs it waits out: hostTimeout 3 s" in line:
                    bounds = True
                if "the cluster keeps running until Ctrl-C" in line:
                    demo.send_signal(signal.SIGINT)
            status = demo.wait(timeout=60)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait()
        if sum(bool(re.search(r"  host-\d heartbeat file: /", line)) for line in output) != 3:
            fail("not every host's heartbeat file was shown", output)
        if not (summary and bounds):
            fail("the demo never showed every step (at step %d; placed %s, ran %s)"
                 % (step, sorted(placed), sorted(ran)), output)
        if status != 0 or output[-1].strip() != "Left behind: nothing":
            fail("the demo did not end cleanly (status %d)" % status, output)
        kept = next((line.rsplit(" in ", 1)[1].strip() for line in output
                     if line.startswith("Kept the hosts' files")), None)
        if kept is None or not os.path.isfile(os.path.join(kept, victim, "log", "qel-1.log")):
            fail("QEL_CLUSTER_KEEP kept no logs where the demo says", output)


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    not_built()
    if os.geteuid() != 0:
        print("SKIP: the failover demo needs root")
        return SKIP
    failover(argv[1])
    print("the demo showed every step")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
