"""A cluster of agents on this machine, one network namespace per host.

Cluster(build, count) makes, under a tag of its own:
  - a namespace "<tag>br" holding the bridge, so the machine's own
    namespace gets no address and no route;
  - per host a namespace "<tag>hN" with one veth end ("eth0") on the
    bridge and an address in 10.251.0.0/24, and a private mount namespace
    of the host (kept by a holder process) whose root is a tree of its own:
    the machine's directories bound in, the shared datastores bound at
    /tarvo/volumes/<datastore>, and bind mounts that give the host its own
    /etc/opt/tolvex/qel, /etc/tolvex, /var/run/tolvex and /var/log/tolvex;
    in it one lumdsim on the namespace's loopback serving those datastores
    and one qel;
  - an isolation host "<tag>iso" at ISOLATION_ADDRESS, each host's
    gateway, that runs no service and forwards nothing: only its kernel's
    ICMP echo replies answer;
  - one shared datastore tree (a directory per datastore) that every
    lumdsim serves at the volumes prefix, where the agent's datastore
    paths expect it: as network shares, or those of tarvo as volumes of
    the cluster file system, whose heartbeat region (".hbregion") each
    host's lumdsim beats in a slot of its own while it runs and reaches
    the volume;
  - per host a file-system identifier (a host UUID with the MAC
    02:51:00:00:00:<index>) that its lumdsim and its agent's kernel
    library read;
  - host certificates, each agent's host list (written by qelhostlist, the
    agent's own types and serializer) and a configuration file with either
    the fast timing profile or the defaults;
  - per host the stand-in of the host configuration store's client library
    at its path and a store directory of its own, into which the agent's
    upgrade moves the host list and the store settings before a start;
  - for each datastore of hangable, in every host's view, the agents'
    directory on it served through qelhangfs, a pass-through file system
    whose requests Host.hang_io() holds (they neither complete nor fail)
    until Host.release_io();
  - for each datastore of small (one that holds no VM), a small tmpfs of
    its own, mounted in a mount namespace of the cluster (kept by a holder
    process in the bridge's network namespace) from which every host's is
    made, so that all hosts share it and Cluster.fill() makes its writes
    fail for real; the harness reaches it through that holder's root.

Every address the agents reach belongs to a namespace made here. Every wait
is bounded. close() removes everything made, also after a failure, and
leftovers() says what (if anything) is still there.
"""

import argparse
import ctypes
import datetime
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import qel_local  # noqa: E402
# lumdsim's SOAP client of its own tests, for a call of the host's API.
sys.path.insert(0, os.path.join(ROOT, "tools", "lumdsim", "test"))
import lumdsim_client  # noqa: E402

SUBNET = "10.251.0"
ISOLATION_ADDRESS = SUBNET + ".254"
# Where every host sees the shared datastores, inside its own mount
# namespace only.
VOLUMES = "/tarvo/volumes"
# The agents' directory on a datastore: what a hung datastore hangs.
AGENT_DIR = ".Nimbara-HA"
HANGFS = "tests/cluster/hangfs/qelhangfs"
# Directories of the machine's root a host's own root leaves out.
UNBOUND = {"mnt", "old_root", "lost+found"}

# The agent's fixed trees: each is overlaid (upper layer private to the host)
# so the bind-mount points can exist without writing the machine's own tree.
OVERLAID = {"/etc": "etc", "/run": "run", "/opt": "opt", "/var/log": "varlog",
            "/usr/lib64": "lib64"}
# Each fixed directory of the agent and the host's own directory bound there.
BOUND = {
    "/etc/opt/tolvex/qel": "config",
    "/etc/tolvex": "system",
    "/run/tolvex": "run",
    "/var/log/tolvex": "log",
}

# Short host, election, ICMP and monitor time-outs (seconds).
FAST = {
    "hostTimeout": 3,
    "electionTimeout": 3,
    "startupTimeout": 2,
    "startupDelay": 1,
    "masterConnectTimeout": 5,
    "icmpPingInterval": 1,
    "icmpPingTimeout": 2,
    "deadIcmpPingInterval": 2,
    "masterVerifyTimeout": 3,
    "lumdMonitorPeriod": 2,
    "datastoreHBCheckingStartTime": 1,
    "datastoreHeartbeatCheckCompletionTime": 1,
    "datastoreHeartbeatCheckInterval": 1,
    # No wait for a management server's placement engine, which the harness
    # has none of; a lost or uncleanly powered-off VM is watched a few
    # seconds before it is placed, and placement looks again every ten.
    "RpePlacementTimeout": 1,
    "policy.unknownStateMonitorPeriod": 2,
    "policy.uncleanPowerOffMonitorPeriod": 3,
    "placementReevaluationPeriod": 10,
}
# The same keys at the agent's defaults, for the benchmark's print-out.
DEFAULTS = {"hostTimeout": 10, "electionTimeout": 10, "startupTimeout": 5,
            "startupDelay": 5, "icmpPingTimeout": 5, "masterConnectTimeout": 90,
            "RpePlacementTimeout": 15, "policy.unknownStateMonitorPeriod": 10}

# A failover of a VM whose datastore its master locked less than
# qel.datastoreAcquireThreshold ago (which the agent takes as no less than
# 30 s) first waits qel.policy.datastoreAcquiredMonitorPeriod, in case the
# host that held the lock before still runs the VM.
ACQUIRE_THRESHOLD = 30
ACQUIRED_MONITOR_PERIOD = 25
LOCKED_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z .*\] "
                         r"Lock state change to 1 for datastore (\S+)$", re.M)

STATE_LINE = re.compile(r"Election State Change (\w+) => (\w+) : (.*)")
MASTER_LINE = re.compile(r"\] Slave to host (\S+)\s*$", re.M)


def usable():
    """Why the harness cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("ip", "unshare", "openssl"):
        if shutil.which(tool) is None:
            return "needs " + tool
    probe = "qelprobe%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True)
    if made.returncode != 0:
        return "network namespaces unavailable: " + made.stderr.decode(errors="replace").strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


# Every binary a cluster runs, under the build tree, and its build target.
TOOLS = (("brix/qel/qel", "qel"), ("tools/lumdsim/lumdsim", "lumdsim"),
         ("tools/hostlist/qelhostlist", "qelhostlist"),
         ("quillet/system/libzukuser.so", "qel_zukuser"),
         ("brix/qel/vellumkit/libvellumkitc.so", "vellumkitc"))


def missing(build, more=()):
    """One line saying which binaries build lacks (of TOOLS and more) and the
    command that builds them, or None when every one is there."""
    absent = [(path, target) for path, target in TOOLS + tuple(more)
              if not os.access(os.path.join(build, path), os.R_OK)]
    if not absent:
        return None
    return "not built in %s: %s (build with: %s)" % (
        build, ", ".join(p for p, _ in absent), build_command(build, [t for _, t in absent]))


def build_command(build, targets):
    """The command that builds targets in build, configuring it first when
    it is no configured tree yet."""
    command = "cmake --build %s --target %s" % (build, " ".join(targets))
    if os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        return command
    return "cmake -S %s -B %s -G Ninja && %s" % (ROOT, build, command)


# ------------------------------------------------------------ command lines
# The cluster tools' arguments, as the scripts' own: usage, options and an
# example with --help; a wrong value named in one line, exit 2.

def whole(low, high=None):
    """An argparse type: a whole number from low (up to high)."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a whole number" % text)
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(
                "%r is not from %d to %d" % (text, low, high) if high is not None
                else "%r is less than %d" % (text, low))
        return value
    return parse


def wholes(low):
    """An argparse type: whole numbers from low, separated by commas."""
    one = whole(low)
    return lambda text: [one(part) for part in text.split(",")]


def tool_parser(prog, doc, example):
    """A parser whose description is doc without its usage paragraph; its
    first argument is the build tree."""
    result = argparse.ArgumentParser(
        prog=prog, description=re.sub(r"\nUsage:.*?(\n\n|\Z)", "\n\n", doc, flags=re.S).strip(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example (as root, from the checkout, after the build):\n  " + example)
    result.add_argument("build", metavar="BUILD_DIR", help="the build tree of the agents")
    return result


def cannot_run(build, what):
    """One line saying why what cannot run a cluster of build here, or None."""
    lacking = missing(build)
    if lacking:
        return "%s cannot start: %s" % (what, lacking)
    why = usable()
    return "%s %s" % (what, why) if why else None


def run(*command, check=True):
    result = subprocess.run(command, capture_output=True, timeout=30)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command),
                                       result.stderr.decode(errors="replace").strip()))
    return result


def wait_for(condition, seconds, step=0.1):
    """condition's first true value within seconds, else None."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(step)


_LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def enter_netns(netns):
    """Moves the calling thread (only) into network namespace netns."""
    with open("/run/netns/" + netns) as handle:
        if _LIBC.setns(handle.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + netns)


def in_netns(netns, function, *args, seconds=60):
    """function(*args) on a thread of its own that joined network namespace
    netns first, so every socket it opens belongs to that namespace (the
    harness's own threads stay where they are). Returns its result or
    raises what it raised; gives up after seconds."""
    outcome = {}

    def body():
        try:
            enter_netns(netns)
            outcome["value"] = function(*args)
        except BaseException as failure:
            outcome["error"] = failure
    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        raise TimeoutError("no answer in namespace " + netns)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def _http(port, method, path, body, timeout):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = None if body is None else json.dumps(body).encode()
        connection.request(method, path, body=data,
                           headers={"Content-Type": "application/json"} if data else {})
        response = connection.getresponse()
        return response.status, json.loads(response.read().decode() or "{}")
    finally:
        connection.close()


def locked_vms(volumes, datastores, holders, locks):
    """(VM name, holder) for each VM configuration file under volumes
    (volumes/<datastore>/<name>/<name>.tqx) that a process of holders
    (pid -> holder) has flock()ed, read from the text of /proc/locks."""
    files = {}
    for datastore in datastores:
        top = os.path.join(volumes, datastore)
        for name in os.listdir(top):
            try:
                stat = os.stat(os.path.join(top, name, name + ".tqx"))
            except OSError:
                continue
            files[(os.major(stat.st_dev), os.minor(stat.st_dev), stat.st_ino)] = name
    found = []
    for line in locks.splitlines():
        fields = line.split()
        if len(fields) < 6 or fields[1] != "FLOCK":  # a waiter's line has "->" there
            continue
        try:
            pid = int(fields[4])
            major, minor, inode = fields[5].split(":")
            key = (int(major, 16), int(minor, 16), int(inode))
        except ValueError:
            continue
        if key in files and pid in holders:
            found.append((files[key], holders[pid]))
    return found


STALE = re.compile(r"^qc(\d+)(br|h\d+|iso)$")
# Every process a cluster starts carries its tag in its environment, so that
# a later run finds it whatever mount namespace either of them runs in (a
# namespace's name under /run/netns leads to it only in the mount namespace
# that made the name).
TAG_VARIABLE = "QEL_CLUSTER_TAG"


def tagged_processes():
    """{tag: [pid]} of the running processes that carry a cluster's tag."""
    found = {}
    prefix = TAG_VARIABLE.encode() + b"="
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                variables = environ.read().split(b"\0")
        except OSError:
            continue
        for variable in variables:
            if variable.startswith(prefix):
                tag = variable[len(prefix):].decode(errors="replace")
                found.setdefault(tag, []).append(int(entry))
                break
    return found


def sweep():
    """Removes what a harness run killed outright (so its close() never ran)
    left behind: the processes of a tag whose own process is gone, then its
    namespaces and directory. Returns a line per such run saying what."""
    def gone(tag):
        found = re.match(r"^qc(\d+)$", tag)
        return found is not None and not os.path.exists("/proc/" + found.group(1))
    removed = {}
    for tag, pids in sorted(tagged_processes().items()):
        if not gone(tag):
            continue
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        removed.setdefault(tag, []).append("%d processes" % len(pids))
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True).stdout.decode()
    names = {}
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        found = STALE.match(name)
        if found and gone("qc" + found.group(1)):
            names.setdefault("qc" + found.group(1), []).append(name)
    for tag, tagged in sorted(names.items()):
        for name in tagged:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        removed.setdefault(tag, []).append("%d namespaces" % len(tagged))
    for name in os.listdir(tempfile.gettempdir()):
        found = re.match(r"^qelcluster-(qc\d+)-", name)
        if found and gone(found.group(1)):
            path = os.path.join(tempfile.gettempdir(), name)
            shutil.rmtree(path, ignore_errors=True)
            removed.setdefault(found.group(1), []).append("directory " + path)
    return ["removed what an earlier cluster run (tag %s, its process gone) left behind: %s"
            % (tag, ", ".join(what)) for tag, what in sorted(removed.items())]


def end(process, sig):
    """Sends sig to a running process and waits for it, killing it when it
    outlives the wait."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=15)


def start_holder(command, environment, what, ready=lambda pid: True):
    """Starts command, which ends in a sleep that keeps its namespaces, with
    environment (the cluster's, which carries its tag), and waits until it
    sleeps and ready(its pid) holds; when it ended instead, raises what with
    its errors."""
    holder = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, start_new_session=True)

    def sleeping():
        if holder.poll() is not None:
            return True
        try:
            return os.readlink("/proc/%d/exe" % holder.pid).endswith("/sleep") and \
                ready(holder.pid)
        except OSError:
            return False
    wait_for(sleeping, 20)
    if holder.poll() is not None:
        raise RuntimeError("%s: %s" % (what, holder.stderr.read().decode(errors="replace").strip()))
    return holder


# The writer that keeps a small datastore full (Cluster.fill): whole pages
# appended, so that every write needs a block of its own, tried again at
# once whenever one is refused.
FILLER = """
import errno, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
page = bytes(4096)
while True:
    try:
        os.write(fd, page)
    except OSError as failure:
        if failure.errno != errno.ENOSPC:
            raise
"""


def show(line):
    """The harness's lines, unless its caller takes them."""
    print(line, flush=True)


class NotBuilt(RuntimeError):
    pass


class Host:
    """One host: its namespace, directories, lumdsim and agent."""

    def __init__(self, cluster, index):
        self.cluster = cluster
        self.index = index
        self.id = "host-%d" % index
        self.name = "qelhost%d" % index
        self.address = "%s.%d" % (SUBNET, 10 + index)
        self.netns = "%sh%d" % (cluster.tag, index)
        self.root = os.path.join(cluster.root, self.id)
        self.agent = None
        self.lumd = None
        self.holder = None
        self.control = None
        self.hangfs = {}  # datastore -> the qelhangfs serving its agents' directory
        self.heartbeat_datastores = []
        # The host's file-system identifier: time stamp, random value, MAC.
        self.mac = "02:51:00:00:00:%02x" % index
        self.uuid = "%08x" % index + "0" * 12 + self.mac.replace(":", "")
        self._locked_seen = {}  # lumdsim pid -> its count of locked power-ons
        for directory in list(BOUND.values()) + ["lumd"]:
            os.makedirs(os.path.join(self.root, directory))
        for upper in OVERLAID.values():
            os.makedirs(os.path.join(self.root, "upper", upper))
            os.makedirs(os.path.join(self.root, "work", upper))
        ssl = self.dir("/etc/tolvex") + "/ssl"
        os.makedirs(ssl)
        os.makedirs(self.dir("/etc/tolvex") + "/zukuser")
        with open(self.dir("/etc/tolvex") + "/zukuser/hostuuid", "w") as out:
            out.write(self.uuid + "\n")
        self.cert, self.key = ssl + "/ozo.crt", ssl + "/ozo.key"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=" + self.name, "-keyout", self.key, "-out", self.cert)
        fingerprint = run("openssl", "x509", "-in", self.cert, "-noout", "-fingerprint",
                          "-sha1").stdout.decode()
        self.thumbprint = fingerprint.strip().split("=", 1)[1].upper()
        result_filter = os.path.join(self.root, "upper", "opt", "tolvex", "qel", "qel")
        os.makedirs(result_filter)
        shutil.copy(cluster.result_filter, result_filter)
        # The stand-in of the host kernel's user library, where the agent
        # loads it (/lib64 is a link to /usr/lib64).
        shutil.copy(cluster.tool("quillet/system/libzukuser.so"),
                    os.path.join(self.root, "upper", "lib64", "libzukuser.so"))
        # The stand-in of the host configuration store's client library, so
        # that the agent keeps its cluster objects and store settings in the
        # store, as on a host that has one. The store is the host's own
        # directory, holding the agent's settings object as installed.
        shutil.copy(cluster.tool("brix/qel/vellumkit/libvellumkitc.so"),
                    os.path.join(self.root, "upper", "lib64", "libvellumkitc.so"))
        self.store = os.path.join(self.root, "store")
        os.makedirs(self.store)
        open(os.path.join(self.store, "qel.user"), "w").close()
        self._upgrade_due = True

    def _namespace_script(self):
        """The shell lines that build the host's mount namespace and end in
        the holder that keeps it."""
        root = os.path.join(self.root, "rootfs")
        lines = ["set -e", "R=" + root, 'mount -t tmpfs -o mode=0755 qelroot "$R"',
                 "for entry in /*; do",
                 '  name="${entry#/}"',
                 '  case " %s " in *" $name "*) mkdir -p "$R/$name"; continue;; esac'
                 % " ".join(sorted(UNBOUND)),
                 '  if [ -L "$entry" ]; then cp -P "$entry" "$R/$name"',
                 '  elif [ -d "$entry" ]; then mkdir "$R/$name"',
                 # Only the kernel's trees need their mounts beneath: a
                 # recursive bind of /tmp would copy this root into itself,
                 # and one of /run would hold every network namespace alive.
                 '    case "$name" in dev|proc|sys) mount --rbind "$entry" "$R/$name";;',
                 '      *) mount --bind "$entry" "$R/$name";; esac',
                 "  fi", "done"]
        for datastore in self.cluster.datastores + self.cluster.small:
            lines.append('mkdir -p "$R%s/%s" && mount --bind %s "$R%s/%s"' % (
                VOLUMES, datastore, os.path.join(self.cluster.volumes, datastore), VOLUMES,
                datastore))
        inside = ["set -e"]
        for tree, upper in OVERLAID.items():
            inside.append("mount -t overlay overlay -o lowerdir={t},upperdir={r}/upper/{u},"
                          "workdir={r}/work/{u} {t}".format(t=tree, r=self.root, u=upper))
        for fixed, own in BOUND.items():
            inside.append("mkdir -p %s && mount --bind %s/%s %s" % (fixed, self.root, own, fixed))
        inside.append("cd / && exec sleep infinity")
        lines.append("exec chroot \"$R\" sh -c '%s'" % "\n".join(inside))
        return "\n".join(lines)

    def start_namespace(self):
        """Starts the holder of the host's mount namespace, once."""
        if self.holder is not None and self.holder.poll() is None:
            return
        os.makedirs(os.path.join(self.root, "rootfs"), exist_ok=True)
        # Made from the cluster's mount namespace, where the small
        # datastores are mounted, when it has one.
        store = self.cluster.store_holder
        self.holder = start_holder(
            (["nsenter", "--mount=/proc/%d/ns/mnt" % store.pid, "--"] if store else []) +
            ["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private",
             "sh", "-c", self._namespace_script()], self.cluster.environment,
            "the mount namespace of %s did not start" % self.id,
            lambda pid: os.path.isdir("/proc/%d/root/run/tolvex" % pid))

    def inside(self, command):
        """command run in the host's network and mount namespaces."""
        self.start_namespace()
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "-r", "-w", "--"] + command

    def dir(self, fixed):
        """The host's own directory bound at one of the agent's fixed paths."""
        fixed = "/run" + fixed[len("/var/run"):] if fixed.startswith("/var/run") else fixed
        return os.path.join(self.root, BOUND[fixed])

    def write_config(self, timings, goodness=0):
        self._upgrade_due = True
        # A dotted key ("policy.x") is the nested element of the agent's
        # configuration key ("qel.policy.x"); keys under one parent share
        # its element.
        tree = {}
        for key, value in timings.items():
            node = tree
            *parents, leaf = key.split(".")
            for part in parents:
                node = node.setdefault(part, {})
            node[leaf] = value

        def xml(node):
            return "".join("<%s>%s</%s>" % (k, xml(v) if isinstance(v, dict) else "%d" % v, k)
                           for k, v in sorted(node.items()))
        options = "".join("    %s\n" % xml({k: v}) for k, v in sorted(tree.items()))
        if goodness:
            options += "    <nodeGoodness>%d</nodeGoodness>\n" % goodness
        with open(self.dir("/etc/opt/tolvex/qel") + "/qel.cfg", "w") as out:
            out.write("<ConfigRoot>\n  <log>\n    <directory>/var/log/tolvex/</directory>\n"
                      "    <name>qel</name>\n    <level>verbose</level>\n"
                      "    <outputToConsole>false</outputToConsole>\n  </log>\n"
                      "  <qel>\n%s  </qel>\n</ConfigRoot>\n" % options)

    def write_host_list(self, version, hosts, heartbeat_datastores=()):
        """Writes the host list file this agent loads at start-up; every
        host heartbeats on each of heartbeat_datastores (which a host list
        pushed later keeps)."""
        self.heartbeat_datastores = list(heartbeat_datastores)
        self._upgrade_due = True
        command = [self.cluster.tool("tools/hostlist/qelhostlist"),
                   "--out", self.dir("/etc/opt/tolvex/qel") + "/hostlist",
                   "--local", self.id, "--version", str(version),
                   "--domain", self.cluster.domain]
        for datastore in heartbeat_datastores:
            command += ["--heartbeat-datastore", datastore]
        for host in hosts:
            command += ["--host", ",".join((host.id, host.name, host.address,
                                            host.thumbprint))]
        run(*command)

    def host_list(self):
        """The host list the agent starts with: its file until the agent's
        upgrade moved it into the store, then the store's."""
        try:
            with open(self.dir("/etc/opt/tolvex/qel") + "/hostlist", errors="replace") as text:
                return text.read()
        except FileNotFoundError:
            return self.stored("host_list").get("data", b"").decode(errors="replace")

    def stored(self, key):
        """{value name: value} of an object of the host's configuration
        store (empty when the store has none): a number, or the bytes of a
        string or blob."""
        values = {}
        try:
            with open(os.path.join(self.store, key + ".user")) as lines:
                for line in lines:
                    kind, name, text = (line.split() + [""])[:3]
                    values[name] = int(text) if kind == "L" else bytes.fromhex(text)
        except FileNotFoundError:
            pass
        return values

    def holds(self, name):
        """Whether the agent has stored the cluster object of that data
        file name (hostlist, clusterconfig, vmmetadata) in its store."""
        key = {"hostlist": "host_list", "clusterconfig": "cluster_data",
               "vmmetadata": "vm_metadata"}[name]
        return bool(self.stored(key))

    def host_list_version(self):
        found = re.search(r"<version>(\d+)</version>", self.host_list())
        return int(found.group(1)) if found else None

    # -------------------------------------------------------- processes

    def start_lumd(self):
        ready = os.path.join(self.root, "lumd", "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self.lumd = subprocess.Popen(
            self.inside([self.cluster.tool("tools/lumdsim/lumdsim"),
                         "--cert", self.cert, "--key", self.key, "--port", "443",
                         "--volumes", VOLUMES, "--host-name", self.name,
                         "--ticket-dir", os.path.join(self.root, "lumd"),
                         "--log-dir", os.path.join(self.root, "lumd"), "--ready-file", ready,
                         "--host-uuid", self.uuid]
                        + [a for account in self.cluster.accounts
                           for a in ("--account", account)]
                        + [a for name in self.cluster.tarvo for a in ("--tarvo", name)]),
            env=self.cluster.environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True)
        if not wait_for(lambda: os.path.exists(ready) or self.lumd.poll() is not None, 20) \
                or self.lumd.poll() is not None:
            raise RuntimeError("lumdsim of %s did not start" % self.id)
        with open(ready) as line:
            self.control = int(re.search(r"control=(\d+)", line.read()).group(1))

    def _gate(self, datastore):
        return os.path.join(self.root, "hang-" + datastore)

    def start_hangfs(self):
        """Serves this host's view of the agents' directory on each hangable
        datastore through qelhangfs, where it does not run yet."""
        for datastore in self.cluster.hangable:
            served = self.hangfs.get(datastore)
            if served is not None and served.poll() is None:
                continue
            source = os.path.join(self.cluster.volumes, datastore, AGENT_DIR)
            point = "%s/%s/%s" % (VOLUMES, datastore, AGENT_DIR)
            served = subprocess.Popen(
                self.inside([self.cluster.tool(HANGFS), source, point, self._gate(datastore)]),
                env=self.cluster.environment, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                start_new_session=True)
            self.hangfs[datastore] = served
            mounts = "/proc/%d/mounts" % self.holder.pid

            def mounted():
                if served.poll() is not None:
                    return True
                with open(mounts) as table:
                    return any(line.split()[1] == point and line.startswith("qelhangfs ")
                               for line in table)
            if not wait_for(mounted, 20) or served.poll() is not None:
                raise RuntimeError("qelhangfs on %s of %s did not start: %s" % (
                    datastore, self.id, served.stderr.read().decode(errors="replace").strip()
                    if served.poll() is not None else "not mounted"))

    def hang_io(self, datastore):
        """From now on every request of this host to the agents' directory
        on datastore waits, neither completing nor failing."""
        if datastore not in self.hangfs:
            raise ValueError("%s is not hangable" % datastore)
        open(self._gate(datastore), "w").close()

    def release_io(self, datastore=None):
        """The held requests (on datastore, or on every one) go on."""
        for name in [datastore] if datastore else list(self.hangfs):
            try:
                os.unlink(self._gate(name))
            except FileNotFoundError:
                pass

    def start(self):
        """Starts the agent (and the host's lumdsim when it is not running);
        its process id is the agent's own. A host that died is up again."""
        if self.lumd is None or self.lumd.poll() is not None:
            self.restore()
            self.start_lumd()
        environment = dict(self.cluster.environment, VELLUMKIT_DIR=self.store)
        if self._upgrade_due:
            # The host list and configuration files written since the last
            # start move into the store, as the agent's upgrade of a host
            # moves them.
            subprocess.run(self.inside([self.cluster.tool("brix/qel/qel"), "-u"]),
                           env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            self._upgrade_due = False
        self.start_hangfs()
        self.agent = subprocess.Popen(
            self.inside([self.cluster.tool("brix/qel/qel")]), env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def kill(self, sig=signal.SIGKILL):
        end(self.agent, sig)

    def stop(self):
        self.note_lumd()
        # Held requests go on first, so that the agent can end on SIGTERM;
        # whatever is still held fails once its server is killed.
        self.release_io()
        end(self.agent, signal.SIGTERM)
        end(self.lumd, signal.SIGTERM)
        for served in self.hangfs.values():
            end(served, signal.SIGKILL)
        # The last process of the mount namespace takes its mounts with it.
        end(self.holder, signal.SIGKILL)

    def running(self):
        return self.agent is not None and self.agent.poll() is None

    def processes(self):
        return [p for p in [self.agent, self.lumd, self.holder] + list(self.hangfs.values())
                if p is not None]

    # -------------------------------------------------------- lumdsim

    def lumd_call(self, path, body=None, timeout=10):
        """(status, answer) of the control interface of the host's lumdsim:
        a GET without body, else a POST of body."""
        return in_netns(self.netns, _http, self.control, "GET" if body is None else "POST",
                        path, body, timeout)

    def lumd_do(self, path, body):
        """A control POST that must succeed; its answer."""
        status, answer = self.lumd_call(path, body)
        if status != 200:
            raise RuntimeError("%s %s on %s: %s %s" % (path, body, self.id, status, answer))
        return answer

    def lumd_soap(self, method, kind, ident, params=""):
        """The returnval of one call of the management API to the host's
        lumdsim over SOAP, as the agent makes it: on /sdk with the pinned
        host certificate, in the host's namespace, logged in with the
        cluster's first account (lumdsim's client of its own tests). Raises
        on any other answer."""
        from lumdsim_client import child, local, ref, this
        with open(os.path.join(self.root, "lumd", "ready")) as line:
            ready = dict(word.split("=", 1) for word in line.read().split()[2:])
        # What the client reads of its host: the port, the API's namespace
        # and action, and the certificate's thumbprint as hashlib gives it.
        endpoint = types.SimpleNamespace(
            sdk=int(ready["sdk"]), ns=ready["namespace"], action=ready["action"],
            thumbprint=self.thumbprint.replace(":", "").lower())
        user, password = self.cluster.accounts[0].split(":", 1)

        def answered(client, name, target, arguments):
            status, element = client.post(name, target, arguments)
            if status != 200 or element is None or local(element.tag) != name + "Response":
                raise RuntimeError("%s on the lumdsim of %s answered %s: %s" % (
                    name, self.id, status, "no body" if element is None
                    else ET.tostring(element)[:400]))
            return child(element, "returnval")

        def session():
            client = lumdsim_client.SoapClient(endpoint)
            content = answered(client, "RetrieveServiceContent",
                               this("ServiceInstance", "ServiceInstance"), "")
            answered(client, "Login", this(*ref(child(content, "sessionManager"))),
                     "<userName>%s</userName><password>%s</password>" % (user, password))
            return answered(client, method, this(kind, ident), params)
        return in_netns(self.netns, session, seconds=90)

    def lumd_vm(self, name):
        """The VM of that name as the host's lumdsim shows it in /state;
        None when it has none."""
        return next((v for v in self.lumd_state()["vms"] if v["name"] == name), None)

    def lumd_state(self):
        state = self.lumd_call("/state")[1]
        if self.lumd is not None:
            self._locked_seen[self.lumd.pid] = state.get("lockedPowerOns", 0)
        return state

    def note_lumd(self):
        """Reads the running lumdsim's counts once more before it ends."""
        if self.lumd is not None and self.lumd.poll() is None:
            try:
                self.lumd_state()
            except (OSError, ValueError, TimeoutError, http.client.HTTPException):
                pass

    def locked_power_ons(self):
        """Power-ons this host's lumdsims refused, over every one it ran,
        because another host held the VM's file lock."""
        return sum(self._locked_seen.values())

    def storage_heartbeats(self):
        """{datastore path: what shows its storage heartbeat} for each of
        this host's heartbeat datastores where one shows yet: its slot's
        liveness counter on a cluster file-system volume (where the agent's
        own file only carries a lock), else its heartbeat file's content."""
        files = {self.cluster.datastore_of(p): content
                 for p, content in self.heartbeat_files().items()}
        found = {}
        for path in self.heartbeat_datastores:
            name = path.rsplit("/", 1)[-1]
            if name in self.cluster.tarvo:
                value = self.cluster.heartbeat_slots(name).get(self.mac)
            else:
                value = files.get(name)
            if value is not None:
                found[path] = value
        return found

    def heartbeat_files(self):
        """{path: content} of this host's heartbeat files on the shared
        datastores (as the harness sees them)."""
        found = {}
        for datastore in self.cluster.datastores + self.cluster.small:
            top = self.cluster.view(datastore)
            for directory, _, names in os.walk(top):
                if self.id + "-hb" in names:
                    path = os.path.join(directory, self.id + "-hb")
                    try:
                        with open(path, "rb") as data:
                            found[path] = data.read()
                    except OSError:
                        pass
        return found

    # -------------------------------------------------------- link

    def cut(self):
        run("ip", "-n", self.netns, "link", "set", "eth0", "down")

    def restore(self):
        run("ip", "-n", self.netns, "link", "set", "eth0", "up")

    def prefer_source(self, address):
        """Gives eth0 a second address, one the host list lacks, and makes
        it the source the kernel picks for the hosts' subnet (the subnet
        route's src), as a secondary address, a temporary IPv6 address or
        a policy route does on a multi-homed host."""
        run("ip", "-n", self.netns, "addr", "add", address + "/24", "dev", "eth0")
        run("ip", "-n", self.netns, "route", "replace", SUBNET + ".0/24", "dev", "eth0",
            "proto", "kernel", "scope", "link", "src", address)

    def hold_messages(self, peer, port):
        """Holds back what peer's agent writes to this host's from peer's
        agent port once their TLS handshake is done: nftables in this
        host's namespace drops each arriving segment that begins a TLS
        application data record (handshake records and bare ACKs pass), so
        peer's kernel sends them again, whether its agent runs or is
        stopped, until release_messages()."""
        rules = ("table inet qelhold {\n"
                 " chain in { type filter hook input priority 0;"
                 " ip saddr %s tcp sport %d tcp doff 8 @th,256,8 0x17 counter drop; }\n"
                 "}\n" % (peer.address, port))
        subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"],
                       input=rules.encode(), capture_output=True, timeout=30, check=True)

    def release_messages(self):
        run("ip", "netns", "exec", self.netns, "nft", "delete", "table", "inet", "qelhold",
            check=False)

    def separate(self, others, inbound=True, outbound=True):
        """Drops every packet between this host and the hosts of others
        (nftables in this host's namespace), or only those it receives from
        them (outbound False) or sends them (inbound False); join() lifts
        it."""
        addresses = ", ".join(h.address for h in others)
        chains = [(" chain in { type filter hook input priority 0; ip saddr { %s } drop; }\n"
                   % addresses) if inbound else "",
                  (" chain out { type filter hook output priority 0; ip daddr { %s } drop; }\n"
                   % addresses) if outbound else ""]
        rules = "table inet qelpartition {\n%s}\n" % "".join(chains)
        subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"],
                       input=rules.encode(), capture_output=True, timeout=30, check=True)

    def join(self):
        run("ip", "netns", "exec", self.netns, "nft", "delete", "table", "inet",
            "qelpartition", check=False)

    def lumd_away(self):
        """The host's management service goes away as while it restarts:
        its SOAP ports reset every connection (nftables in this host's
        namespace), while lumdsim and its VMs run on; lumd_back() ends it."""
        with open(os.path.join(self.root, "lumd", "ready")) as line:
            direct = re.search(r"direct=(\d+)", line.read()).group(1)
        rules = ("table inet qellumd {\n"
                 " chain in { type filter hook input priority 0;"
                 " iif lo tcp dport { 443, %s } reject with tcp reset; }\n"
                 "}\n" % direct)
        subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"],
                       input=rules.encode(), capture_output=True, timeout=30, check=True)

    def lumd_service(self, mode, delay_ms=None):
        """The host's lumdsim serves its SDK ports as mode says: "stop"
        (connections stay open, every call and answer is held), "slow"
        (each answer leaves delay_ms after it is ready), "reset" (every open
        connection is closed, as a restart of the service closes them) or
        "normal" (what was held is served)."""
        body = {"mode": mode}
        if delay_ms is not None:
            body["delayMs"] = delay_ms
        self.lumd_do("/service", body)

    def lumd_back(self):
        run("ip", "netns", "exec", self.netns, "nft", "delete", "table", "inet", "qellumd",
            check=False)

    def die(self):
        """The host fails as a machine that lost its power: it goes silent
        first (its link is cut, so no connection close reaches the others,
        which learn of it only from the host time-out), then its lumdsim and
        agent are killed with SIGKILL (the lumdsim's VMs and file locks go
        with it)."""
        self.cut()
        self._end_processes()

    def crash(self):
        """The host's agent crashes (SIGKILL) with its link up: the kernel
        closes its connections, so the others learn of it at once, while
        the host still answers and its VMs (its lumdsim) run on."""
        self.kill(signal.SIGKILL)

    def _end_processes(self):
        self.note_lumd()
        end(self.agent, signal.SIGKILL)
        end(self.lumd, signal.SIGKILL)

    # -------------------------------------------------------- state

    def log(self):
        return qel_local.read_logs(self.dir("/var/log/tolvex"))

    def log_files(self):
        """The agent's numbered log files as this machine's namespace sees
        them (the "qel.log" link beside them points into the host's own
        mount namespace)."""
        directory = self.dir("/var/log/tolvex")
        try:
            names = os.listdir(directory)
        except OSError:
            return []
        numbered = [(int(found.group(1)), os.path.join(directory, n)) for n in names
                    for found in [re.match(r"^qel-(\d+)\.log$", n)] if found]
        return [path for _, path in sorted(numbered)]

    def state(self):
        """The agent's election state from its last state change in its log."""
        changes = STATE_LINE.findall(self.log())
        return changes[-1][1] if changes else "Uninitialized"

    def master(self):
        """The host id this agent last became a slave of, or None."""
        found = MASTER_LINE.findall(self.log())
        return found[-1] if found else None

    def isolated(self):
        """Whether the agent has declared itself isolated (and not since
        cleared it), from its isolation check's log line."""
        return "for isolation icmp ping reply. Isolated" in self.log()

    def mark(self):
        """A position in the log; since() reads what was logged after it."""
        return qel_local.log_position(self.dir("/var/log/tolvex"))

    def since(self, mark):
        return qel_local.read_logs(self.dir("/var/log/tolvex"), since=mark)


class Cluster:
    """count hosts on one bridge, plus the isolation host."""

    def __init__(self, build, count, timings=FAST, isolation=True, datastores=("shared-1",),
                 accounts=(), tarvo=(), hangable=(), small=(), write=show, made=None):
        """write(line) takes each line it prints. made(the cluster), when
        given, is called before anything is made, so that its caller holds
        the cluster to close() however the constructor ends, a signal's
        exception as it returns among the ways. A failure inside removes
        what was made before it goes on; close() may be called again."""
        # Up to 32 hosts for the benchmarks; the subnet has room for them.
        if not 3 <= count <= 32:
            raise ValueError("a cluster has 3 to 32 hosts")
        # Before anything is made: a wrong build tree leaves nothing behind.
        lacking = missing(build, [(HANGFS, "qelhangfs")] if hangable else [])
        if lacking:
            raise NotBuilt(lacking)
        self.build = os.path.abspath(build)
        self.result_filter = os.path.join(ROOT, "brix", "qel", "kvxResultFilter.xml")
        for line in sweep():
            write(line[0].upper() + line[1:])
        self.tag = "qc%d" % os.getpid()
        self.environment = dict(os.environ, **{TAG_VARIABLE: self.tag})
        self.timings = dict(timings)
        self.domain = "domain-%s" % self.tag
        # Named before it is made, so that close() finds it however soon
        # after the mkdir a signal comes.
        self.root = os.path.join(tempfile.gettempdir(),
                                 "qelcluster-%s-%s" % (self.tag, os.urandom(4).hex()))
        # The shared tree as the harness sees it; each host sees it at VOLUMES.
        self.volumes = os.path.join(self.root, "volumes")
        self.datastores = list(datastores)
        # The datastores that are cluster file-system volumes.
        self.tarvo = set(tarvo)
        self.accounts = list(accounts)
        self.hangable = list(hangable)
        self.small = list(small)
        self.store_holder = None
        self.fillers = {}  # small datastore -> the process that keeps it full
        self.namespaces = []
        self.hosts = []
        self.invariant = None
        # Whether a power-on may meet another host's file lock: only a
        # scenario that makes that case on purpose allows it.
        self.allow_locked = False
        self.host_list_version = 1
        if made is not None:
            made(self)
        try:
            os.mkdir(self.root, 0o700)
            for datastore in self.datastores:
                os.makedirs(os.path.join(self.volumes, datastore))
            for datastore in self.hangable:
                os.makedirs(os.path.join(self.volumes, datastore, AGENT_DIR), mode=0o700)
            self._network(count, isolation)
            if self.small:
                self._small_datastores()
            self.hosts = [Host(self, i) for i in range(1, count + 1)]
            for host in self.hosts:
                host.write_config(self.timings)
                host.write_host_list(1, self.hosts)
        except BaseException:
            self.close()
            raise

    def tool(self, relative):
        path = os.path.join(self.build, relative)
        if not os.access(path, os.X_OK):
            raise RuntimeError("not built: " + path)
        return path

    def _netns(self, name):
        run("ip", "netns", "add", name)
        self.namespaces.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")

    def _network(self, count, isolation):
        bridge = self.tag + "br"
        self._netns(bridge)
        run("ip", "-n", bridge, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", bridge, "link", "set", "br0", "up")
        members = ["%sh%d" % (self.tag, i) for i in range(1, count + 1)]
        addresses = ["%s.%d" % (SUBNET, 10 + i) for i in range(1, count + 1)]
        if isolation:
            members.append(self.tag + "iso")
            addresses.append(ISOLATION_ADDRESS)
        for index, (name, address) in enumerate(zip(members, addresses)):
            self._netns(name)
            port = "p%d" % index
            run("ip", "-n", bridge, "link", "add", port, "type", "veth", "peer", "name",
                "eth0", "netns", name)
            run("ip", "-n", bridge, "link", "set", port, "master", "br0", "up")
            run("ip", "-n", name, "addr", "add", address + "/24", "dev", "eth0")
            run("ip", "-n", name, "link", "set", "eth0", "up")
            if isolation and name != self.tag + "iso":
                # The isolation host is each host's gateway: the address an
                # agent pings to tell isolation from its peers' failure.
                run("ip", "-n", name, "route", "add", "default", "via", ISOLATION_ADDRESS)

    # Room for the agents' files of a small datastore (tmpfs pages).
    SMALL_SIZE_KB = 1024

    def _small_datastores(self):
        """Mounts a tmpfs of its own on each small datastore, in the
        cluster's mount namespace that every host's is made from."""
        mounts = " && ".join(
            "mkdir -p {p} && mount -t tmpfs -o size={k}k,mode=0755 qelsmall {p}".format(
                p=os.path.join(self.volumes, name), k=self.SMALL_SIZE_KB) for name in self.small)
        self.store_holder = start_holder(
            ["ip", "netns", "exec", self.tag + "br", "unshare", "-m", "--propagation", "private",
             "sh", "-c", mounts + " && exec sleep infinity"], self.environment,
            "the small datastores were not mounted")

    def view(self, datastore):
        """Where the harness reaches a datastore's tree: a small one only
        inside the cluster's mount namespace, through its holder's root."""
        path = os.path.join(self.volumes, datastore)
        return "/proc/%d/root%s" % (self.store_holder.pid, path) \
            if datastore in self.small else path

    def datastore_of(self, path):
        """The datastore whose tree (as view() gives it) holds path."""
        for name in self.datastores + self.small:
            top = self.view(name)
            if path == top or path.startswith(top + os.sep):
                return name
        return None

    def fill(self, datastore):
        """From now on a small datastore is full and kept so: another
        writer takes every block it has left and each one given back at
        once, as the disks of other machines' VMs growing on it would,
        until unfill(). Returns once it is full."""
        path = os.path.join(self.view(datastore), "filler")
        self.fillers[datastore] = subprocess.Popen(
            ["ip", "netns", "exec", self.tag + "br", sys.executable, "-c", FILLER, path],
            env=self.environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

        def full():
            stats = os.statvfs(self.view(datastore))
            return stats.f_bavail == 0 or self.fillers[datastore].poll() is not None
        if not wait_for(full, 20) or self.fillers[datastore].poll() is not None:
            raise RuntimeError("%s was not filled" % datastore)

    def unfill(self, datastore):
        """The writer of fill() stops and its file goes: room again."""
        end(self.fillers.pop(datastore, None), signal.SIGKILL)
        try:
            os.unlink(os.path.join(self.view(datastore), "filler"))
        except FileNotFoundError:
            pass

    def start(self):
        for host in self.hosts:
            host.start()

    def datastore(self, name):
        """A datastore's path as every host sees it."""
        return VOLUMES + "/" + name

    def states(self):
        return {host.id: host.state() for host in self.hosts if host.running()}

    def masters(self):
        return [h for h in self.hosts if h.running() and h.state() == "Master"]

    def settled(self):
        """The master when exactly one running host is master and every
        other running host is its slave, else None."""
        masters = self.masters()
        if len(masters) != 1:
            return None
        others = [h for h in self.hosts if h.running() and h is not masters[0]]
        master = masters[0]
        return master if all(h.state() == "Slave" and h.master() == master.id
                             for h in others) else None

    def wait_settled(self, seconds):
        return wait_for(self.settled, seconds)

    def locks_aged_at(self, log, datastores):
        """The epoch time from which the last locks that log (an agent's)
        shows taken of datastores (paths as the agents see them) are no
        longer recent (ACQUIRE_THRESHOLD, or the timings' longer one); None
        while one of them is not taken. The line follows the lock, so the
        time is never early."""
        taken = {path: stamp for stamp, path in LOCKED_LINE.findall(log) if path in datastores}
        if len(taken) < len(set(datastores)):
            return None
        threshold = max(self.timings.get("datastoreAcquireThreshold", 0), ACQUIRE_THRESHOLD)
        return max(datetime.datetime.fromisoformat(stamp).replace(
            tzinfo=datetime.timezone.utc).timestamp() for stamp in taken.values()) + threshold

    def describe(self):
        return ", ".join("%s %s" % (h.id, h.state() if h.running() else "stopped")
                         for h in self.hosts)

    def close(self):
        if self.invariant is not None:
            self.invariant.stop()
        for host in self.hosts:
            try:
                host.stop()
            except Exception:
                pass
        for process in list(self.fillers.values()) + [self.store_holder]:
            end(process, signal.SIGKILL)
        # A process whose start a signal cut short (Ctrl-C while a holder
        # got to its sleep, or inside Popen) is in no field of the harness:
        # the tag it carries finds it.
        for pid in self.tagged():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not self.tagged(), 15)
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.namespaces = []
        keep = self.kept()
        if keep and os.path.isdir(self.root):
            # The hosts' files, for a look after a failed run.
            shutil.copytree(self.root, keep,
                            symlinks=True, ignore_dangling_symlinks=True,
                            dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("*.sock", "volumes"))
            self._relink(keep)
        shutil.rmtree(self.root, ignore_errors=True)

    def _relink(self, keep):
        """Points the copy's links at the copy: a link into the cluster's
        tree at the same file in the copy, one to a path of the agent's own
        mount namespace (its log links) at the file of that name beside it;
        a link that would still lead out of the copy is removed."""
        for directory, dirs, files in os.walk(keep):
            for name in dirs + files:
                link = os.path.join(directory, name)
                if not os.path.islink(link):
                    continue
                target = os.readlink(link)
                if not os.path.isabs(target):
                    continue
                if target == self.root or target.startswith(self.root + os.sep):
                    inside = keep + target[len(self.root):]
                else:
                    inside = os.path.join(directory, os.path.basename(target))
                os.unlink(link)
                if os.path.lexists(inside) and inside != link:
                    os.symlink(os.path.relpath(inside, directory), link)

    def kept(self):
        """Where close() keeps a copy of the hosts' files (the root's tree
        under $QEL_CLUSTER_KEEP), or None when it keeps none."""
        keep = os.environ.get("QEL_CLUSTER_KEEP")
        return os.path.join(os.path.abspath(keep), os.path.basename(self.root)) if keep else None

    def tagged(self):
        """The pids of the running processes that carry this cluster's tag
        (this process aside, should it carry it)."""
        return [pid for pid in tagged_processes().get(self.tag, []) if pid != os.getpid()]

    def leftovers(self):
        """What close() left behind: namespaces, processes or mounts."""
        left = []
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True).stdout.decode()
        left += ["namespace " + line.split()[0] for line in listed.splitlines()
                 if line.startswith(self.tag)]
        # Asked of the harness's own children, not by pid: a child reaped
        # once its run ended may have its pid given to another process of the
        # machine since.
        for process in [p for h in self.hosts for p in h.processes()] + \
                list(self.fillers.values()) + [self.store_holder]:
            if process is not None and process.poll() is None:
                left.append("process %d" % process.pid)
        # Those the harness lost hold of carry the tag.
        left += ["process %d" % pid for pid in self.tagged()
                 if "process %d" % pid not in left]
        with open("/proc/self/mounts") as mounts:
            left += ["mount " + line.split()[1] for line in mounts if self.root in line]
        if os.path.exists(self.root):
            left.append("directory " + self.root)
        return left

    # -------------------------------------------------------- protected VMs

    def create_vms(self, count, datastores=None, prefix="vm", on=None):
        """count VMs spread over the hosts (or those of on) and datastores
        in turn: each one's files on a shared datastore, registered and
        powered on in its host's lumdsim. Returns {name: configuration file
        path as the agents see it}."""
        datastores = list(datastores or self.datastores)
        hosts = list(on or self.hosts)
        made = {}
        for number in range(count):
            host = hosts[number % len(hosts)]
            datastore = datastores[number % len(datastores)]
            name = "%s%d" % (prefix, number + 1)
            host.lumd_do("/vm/create", {"name": name, "datastore": datastore})
            host.lumd_do("/vm/power", {"name": name, "state": "on"})
            made[name] = "%s/%s/%s/%s.tqx" % (VOLUMES, datastore, name, name)
        return made

    def protect(self, master, vms, priorities=None, config_version=1, metadata_version=1,
                **config):
        """Pushes, as the management server does, the host list, the
        cluster configuration (per-VM restart priorities by name) and the
        VM metadata with vms (name -> path) on its protection list through
        the SOAP service of master's agent."""
        priorities = priorities or {}
        paths = list(vms.values())

        def push(service, qelservice):
            self._push_host_list(service, qelservice, master, self.hosts)
            service.call("SetClusterConfig", qelservice.cluster_config(
                self.domain, config_version,
                [(path, priorities.get(name)) for name, path in vms.items()], **config))
            service.call("SetVmMetadata", qelservice.vm_metadata(
                self.domain, metadata_version, [h.id for h in self.hosts], paths, paths))
        self._with_service(master, push)

    def set_host_list(self, master, hosts):
        """Pushes, as the management server does, a new host list of hosts
        through the SOAP service of master's agent."""
        self._with_service(master, lambda service, qelservice: self._push_host_list(
            service, qelservice, master, hosts))

    def _push_host_list(self, service, qelservice, master, hosts):
        # Each host keeps the heartbeat datastores it was given: a list
        # without them switches the storage heartbeats off.
        entries = [(h.id, h.name, h.thumbprint, h.address, h.heartbeat_datastores)
                   for h in hosts]
        service.call("SetHostList", qelservice.host_list(
            self.domain, self.host_list_version + 1, entries, master.id))
        self.host_list_version += 1

    def _with_service(self, master, body):
        """body(service, qelservice) with a login to the SOAP service of
        master's agent, from master's namespace."""
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))), "peers"))
        import qelservice
        user, password = self.accounts[0].split(":", 1)

        def login():
            # The service listens once every module of the agent has started.
            try:
                return qelservice.QelService().login(user, password)
            except ConnectionRefusedError:
                return None

        def push():
            service = wait_for(login, 60, step=0.5)
            if service is None:
                raise RuntimeError("the SOAP service of %s never answered" % master.id)
            body(service, qelservice)
        in_netns(master.netns, push)

    def running_vms(self):
        """{VM name: [host ids it runs on]} from every reachable lumdsim's
        listing and from the file locks on the shared datastores."""
        found = {}
        holders = {}
        for host in self.hosts:
            if host.lumd is None or host.lumd.poll() is not None:
                continue
            holders[host.lumd.pid] = host.id
            try:
                state = host.lumd_state()
            except (OSError, ValueError, TimeoutError, http.client.HTTPException):
                continue
            for vm in state.get("vms", []):
                if vm.get("runsHere") or vm.get("powerState") == "poweredOn":
                    found.setdefault(vm["name"], set()).add(host.id)
        with open("/proc/locks") as locks:
            for name, host in locked_vms(self.volumes, self.datastores, holders, locks.read()):
                found.setdefault(name, set()).add(host)
        return {name: sorted(hosts) for name, hosts in found.items()}

    def locked_power_ons(self):
        """Power-ons refused over the whole run because another host held
        the VM's file lock."""
        return sum(h.locked_power_ons() for h in self.hosts)

    def heartbeat_slots(self, datastore):
        """{MAC: liveness counter} of the slots in use in a cluster
        file-system volume's heartbeat region, read as the kernel reads
        it."""
        try:
            with open(os.path.join(self.volumes, datastore, ".hbregion"), "rb") as region:
                data = region.read(2048 * 512)
        except OSError:
            return {}
        found = {}
        for at in range(0, len(data) - 511, 512):
            magic, = struct.unpack_from("<I", data, at)
            if magic in (0xABCDEF02, 0xABCDEF04):
                counter, = struct.unpack_from("<Q", data, at + 20)
                found[":".join("%02x" % b for b in data[at + 38:at + 44])] = counter
        return found

    def heartbeats_advance(self, hosts, seconds):
        """The hosts of hosts whose storage heartbeat did not advance on
        each of their heartbeat datastores within seconds (their heartbeat
        file rewritten, or on a cluster file-system volume their slot's
        counter moved on): none when every one heartbeats on storage."""
        first = {h.id: None for h in hosts}

        def advanced():
            pending = []
            for host in hosts:
                files = host.storage_heartbeats()
                if len(files) < len(host.heartbeat_datastores):
                    pending.append(host)
                    continue
                if first[host.id] is None:
                    first[host.id] = files
                    pending.append(host)
                elif any(files.get(p) == c for p, c in first[host.id].items()):
                    pending.append(host)
            if not pending:
                return True
            advanced.pending = pending
            return False
        advanced.pending = list(hosts)
        return [] if wait_for(advanced, seconds, step=0.3) else advanced.pending

    def watch(self, vms, interval=0.3):
        """Starts an Invariant over the VMs named in vms."""
        self.invariant = Invariant(self, vms, interval)
        return self.invariant

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Invariant:
    """Polls every lumdsim's VM listing and the datastores' file locks on a
    thread of its own and records the first moment a VM runs on two hosts
    at once, or a power-on meets another host's file lock (unless the
    cluster allows that); check() raises it at once in the scenario's
    thread, and so does a poller that died or stopped polling."""

    # The longest a poll may take (one lumdsim call can wait 10 s).
    STALE = 30

    def __init__(self, cluster, vms, interval):
        self.cluster = cluster
        self.vms = set(vms)
        self.interval = interval
        self.polls = 0
        self.violation = None
        self.error = None
        self.last = {}
        self.first_on = {}  # (VM name, host id) -> the first poll it ran there
        self.poll_times = []  # the monotonic time each poll began
        self.poll_ends = []  # and ended, once it had read every listing
        self._last_poll = time.monotonic()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while not self._stopping.is_set() and self.violation is None:
                self._poll()
                self._stopping.wait(self.interval)
        except BaseException as failure:  # reported by check(), never lost
            self.error = "the invariant poller died: %r" % failure

    def _poll(self):
        self.poll_times.append(time.monotonic())
        running = self.cluster.running_vms()
        twice = {n: h for n, h in running.items() if n in self.vms and len(h) > 1}
        if twice:
            self.violation = "running on two hosts at once: " + ", ".join(
                "%s on %s" % (n, "+".join(h)) for n, h in sorted(twice.items()))
        locked = getattr(self.cluster, "locked_power_ons", None)
        if locked is not None and not self.cluster.allow_locked and locked():
            self.violation = self.violation or (
                "a power-on met another host's file lock: %s" % locked_summary(self.cluster))
        for name, hosts in running.items():
            for host in hosts:
                self.first_on.setdefault((name, host), self.polls)
        self.last = running
        self._last_poll = time.monotonic()
        self.poll_ends.append(self._last_poll)
        self.polls += 1

    def check(self):
        if self.violation:
            raise AssertionError(self.violation)
        if self.error:
            raise AssertionError(self.error)
        if not self._stopping.is_set():
            if not self._thread.is_alive():
                raise AssertionError("the invariant poller ended")
            if time.monotonic() - self._last_poll > self.STALE + self.interval:
                raise AssertionError("the invariant poller has not polled for %.0f s"
                                     % (time.monotonic() - self._last_poll))

    def once_each(self):
        """Whether, at the last poll, every watched VM ran on exactly one host."""
        return all(len(self.last.get(n, ())) == 1 for n in self.vms)

    def wait(self, condition, seconds, step=0.2):
        """wait_for that fails at once on a violation or a poller that
        stopped, and asks condition only once a poll that began after the
        wait did has ended: a poll under way when it began may have read a
        listing before the change the wait is for, so it never decides on
        a listing older than the wait."""
        began = time.monotonic()

        def checked():
            self.check()
            polls = self.polls
            return polls and self.poll_times[polls - 1] > began and condition()
        value = wait_for(checked, seconds, step)
        self.check()
        return value

    def hosts_of(self, name):
        return self.last.get(name, [])

    def describe(self):
        return ", ".join("%s on %s" % (n, "+".join(self.last.get(n, [])) or "no host")
                         for n in sorted(self.vms))

    def stop(self):
        self._stopping.set()
        self._thread.join(30)


def locked_summary(cluster):
    return ", ".join("%s %d" % (h.id, h.locked_power_ons()) for h in cluster.hosts
                     if h.locked_power_ons())
