#!/usr/bin/env python3
"""The cluster demo (scripts/qel_cluster.py) as a newcomer runs it.

Without root: a build tree that lacks the binaries is named in one line with
the command that builds them, and nothing is made. As root: the failover
demo prints, in order, the election, a steady status line, the host's power
loss, the master declaring it dead, placement's choice for each of its VMs,
each running again and the failover's summary, with each time counted from
the power loss and from the last heartbeat the master received, and no
failover waits beyond the time-outs the summary sums for a datastore lock
taken shortly before; every path it prints opens while it runs, the
state-dump and cluster configuration commands it prints work, Ctrl-C removes everything, QEL_CLUSTER_KEEP keeps
the logs where it says with every link of the copy leading inside it, and
nothing is written into the checkout; the README's command for the cluster
configuration prints it from the running demo. Before it, a demo killed
with SIGKILL inside a mount namespace of its own leaves its agents, lumdsims
and namespace holders running: the failover demo that comes next ends them
all. The two runs take about 70 s.

Usage: demo_test.py BUILD_DIR
"""

import ctypes
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEMO = os.path.join(ROOT, "scripts", "qel_cluster.py")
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
                "cmake --build %s --target qel lumdsim qelhostlist qel_zukuser vellumkitc" % empty \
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


PR_SET_CHILD_SUBREAPER = 36


def children():
    """The pids of this process's children, orphans it adopted among them."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            found.append(int(entry))
    return found


def killed_demo(build):
    """Starts a demo inside a mount namespace of its own and kills it with
    SIGKILL once its agents run; returns its tag and the processes it left
    running, which this process (their subreaper) adopts."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("cannot become a subreaper", [])
    before = set(children())
    demo = subprocess.Popen(["unshare", "--mount", "--propagation", "private", sys.executable,
                             DEMO, build, "--seconds", "120"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([demo.stdout], [], [], 1)
        line = demo.stdout.readline() if ready else ""
        output.append(line)
        if "Started 3 agents" in line or (ready and not line):
            break
    demo.kill()
    demo.wait()
    left = [pid for pid in children() if pid not in before]
    if len(left) < 9:
        fail("the killed demo left fewer than its 3 agents, lumdsims and holders running",
             output)
    return "qc%d" % demo.pid, left


def still_running(pids):
    """The pids of pids that still run (the others are reaped)."""
    running = []
    for pid in pids:
        try:
            if os.waitpid(pid, os.WNOHANG) == (0, 0):
                running.append(pid)
        except ChildProcessError:
            pass
    return running


def end_leftovers(tag, pids):
    """Ends what the killed demo left, whatever ended it before."""
    for pid in still_running(pids):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        if line.split() and re.match(r"^%s(br|h\d+|iso)$" % tag, line.split()[0]):
            subprocess.run(["ip", "netns", "del", line.split()[0]], capture_output=True)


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
        dumps, dumped = [], False
        checkout = sorted(os.listdir(ROOT))
        summary = bounds = False
        root = None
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
                if root is None:
                    found = re.search(r" log: (/\S+)/host-\d/log/qel-1\.log$", line.rstrip())
                    root = found.group(1) if found else None
                for path in re.findall(r"(?:log|heartbeat file): (/\S+?)(?:,|$)",
                                       line.rstrip()):
                    if not os.path.isfile(path):
                        fail("a printed log path does not open: " + path, output)
                found = re.search(r"state dump: (kill -USR2 \$\(cat (\S+)\)) writes (\S+)$",
                                  line.rstrip())
                if found:
                    dumps.append((found.group(1), found.group(2), found.group(3)))
                found = re.search(r"to print it: (\S+ \S+)$", line.rstrip())
                if found:
                    printed = subprocess.run(shlex.split(found.group(1)), capture_output=True,
                                             text=True, timeout=30)
                    if printed.returncode != 0 or "<obj" not in printed.stdout:
                        fail("the printed configuration command does not print it", output)
                if step == 1 and dumps and not dumped:
                    dumped = True
                    dump_once(dumps[0], output)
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
                if re.search(r"failover of %s: declared dead [\d.]+ s after the power loss, "
                             r"[\d.]+ s after the last heartbeat the master received; the "
                             r"last of its VMs ran again [\d.]+ s after the power loss, "
                             r"[\d.]+ s after the last heartbeat" % victim, line):
                    summary = True
                    if ran != set(vms):
                        fail("the summary came before every VM ran again", output)
                    printed = readme_reader(build, root)
                    if printed.returncode != 0 or "<obj" not in printed.stdout:
                        fail("the README's command for the cluster configuration does not "
                             "print it: %s" % (printed.stdout + printed.stderr)[:300], output)
                if re.search(r"the time-outs it waits out, counted from the last heartbeat "
                             r"the master received \([\d.]+ s before the power loss\): "
                             r"hostTimeout 3 s", line):
                    bounds = True
                if "the cluster keeps running until Ctrl-C" in line:
                    demo.send_signal(signal.SIGINT)
            status = demo.wait(timeout=60)
        finally:
            # Stopped as a user stops it, so that a failure leaves nothing.
            if demo.poll() is None:
                demo.send_signal(signal.SIGINT)
                try:
                    demo.wait(timeout=60)
                except subprocess.TimeoutExpired:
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
        for directory, dirs, files in os.walk(kept):
            for name in dirs + files:
                link = os.path.join(directory, name)
                if os.path.islink(link):
                    target = os.path.realpath(link)
                    if not target.startswith(kept + os.sep) or not os.path.exists(target):
                        fail("a link of the kept copy leads out of it: %s -> %s"
                             % (link, os.readlink(link)), output)
        if not os.path.isfile(os.path.join(kept, victim, "log", "qel.log")):
            fail("the kept copy lost the log's link", output)
        extended = waits_beyond_timeouts(kept)
        if extended:
            fail("the failover waited beyond the time-outs the summary sums (the master's "
                 "datastore lock was recent at the power loss): %s" % extended[:3], output)
        quiet = quiet_reading(os.path.join(kept, victim, "log", "qel-1.log"))
        if not any("State Change" in line for line in quiet) or \
                any(" verbose " in line or (" info " in line and "State Change" not in line
                                             and "changed state" not in line)
                    for line in quiet):
            fail("the README's command for warnings and state changes shows other lines: %s"
                 % quiet[:5], output)
        if sorted(os.listdir(ROOT)) != checkout:
            fail("the demo wrote into the checkout: %s" % sorted(
                set(os.listdir(ROOT)) ^ set(checkout)), output)


def waits_beyond_timeouts(kept):
    """The lines of the kept agents' logs by which a failover of theirs
    watched a VM longer than policy.unknownStateMonitorPeriod: its datastore
    was locked within qel.datastoreAcquireThreshold."""
    found = []
    for host in sorted(os.listdir(kept)):
        directory = os.path.join(kept, host, "log")
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if re.match(r"^qel-\d+\.log$", name):
                with open(os.path.join(directory, name), errors="replace") as log:
                    found += [line.strip() for line in log
                              if "Extending the request to monitor vm" in line]
    return found


def readme_reader(build, root):
    """What the README's Krellum command for the cluster configuration
    prints from the demo whose tree is root (in build)."""
    with open(os.path.join(ROOT, "README.md")) as readme:
        command = next(line.strip() for line in readme
                       if line.startswith("    build/tools/reader/Krellum "))
    command = command.replace("build/", shlex.quote(build) + "/", 1)
    command = command.replace("/tmp/qelcluster-*", shlex.quote(root))
    return subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=30)


def quiet_reading(log):
    """The lines of log that the README's command for an agent's warnings,
    errors and state changes prints."""
    with open(os.path.join(ROOT, "README.md")) as readme:
        command = next(line.strip() for line in readme
                       if line.startswith("    grep ") and "State Change" in line)
    command = re.sub(r'"\$\(ls -dt /tmp/qelcluster-\*/ \| head -1\)host-1/log/qel-1\.log"$',
                     shlex.quote(log).replace("\\", "\\\\"), command)
    done = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=30)
    return done.stdout.splitlines()


def dump_once(dump, output):
    """Sends the printed state-dump command to one host and waits for the
    dump where the demo says it goes."""
    command, pid_file, path = dump
    before = os.path.getsize(path) if os.path.exists(path) else 0
    sent = subprocess.run(["sh", "-c", command], capture_output=True, timeout=10)
    if sent.returncode != 0:
        fail("the printed state-dump command failed: %s" % sent.stderr.decode(), output)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > before:
            return
        time.sleep(0.2)
    fail("no state dump in %s after the printed command" % path, output)


def main(argv):
    build = os.path.abspath(harness.tool_parser(
        "demo_test.py", __doc__, "python3 tests/cluster/demo_test.py build").parse_args(
            argv[1:]).build)
    not_built()
    if os.geteuid() != 0:
        print("SKIP: the failover demo needs root")
        return SKIP
    tag, left = killed_demo(build)
    try:
        failover(build)
        running = still_running(left)
        if running:
            fail("the demo after one killed in its own mount namespace left %d of its %d "
                 "processes running" % (len(running), len(left)), [])
    finally:
        end_leftovers(tag, left)
    print("the demo showed every step")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
