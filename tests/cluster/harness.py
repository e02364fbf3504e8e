"""A cluster of agents on this machine, one network namespace per host.

Cluster(build, count) makes, under a tag of its own:
  - a namespace "<tag>br" holding the bridge, so the machine's own
    namespace gets no address and no route;
  - per host a namespace "<tag>hN" with one veth end ("eth0") on the
    bridge and an address in 10.251.0.0/24; in it one lumdsim on the
    namespace's loopback and one qel in a private mount namespace whose bind
    mounts give it its own /etc/opt/tolvex/qel, /etc/tolvex,
    /var/run/tolvex and /var/log/tolvex;
  - an isolation host "<tag>iso" at ISOLATION_ADDRESS, each host's
    gateway, that runs no service and forwards nothing: only its kernel's
    ICMP echo replies answer;
  - one shared datastore tree that every lumdsim serves;
  - host certificates, each agent's host list (written by qelhostlist, the
    agent's own types and serializer) and a configuration file with either
    the fast timing profile or the defaults.

Every address the agents reach belongs to a namespace made here. Every wait
is bounded. close() removes everything made, also after a failure, and
leftovers() says what (if anything) is still there.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scripts"))
import qel_local  # noqa: E402

SUBNET = "10.251.0"
ISOLATION_ADDRESS = SUBNET + ".254"

# The agent's fixed trees: each is overlaid (upper layer private to the host)
# so the bind-mount points can exist without writing the machine's own tree.
OVERLAID = {"/etc": "etc", "/run": "run", "/opt": "opt", "/var/log": "varlog"}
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
}
# The same keys at the agent's defaults, for the benchmark's print-out.
DEFAULTS = {"hostTimeout": 10, "electionTimeout": 10, "startupTimeout": 5,
            "startupDelay": 5, "icmpPingTimeout": 5, "masterConnectTimeout": 90}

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


STALE = re.compile(r"^qc(\d+)(br|h\d+|iso)$")


def sweep():
    """Removes what a harness run killed outright (so its close() never ran)
    left behind: the namespaces and directory of a tag whose process is
    gone, and the processes still running in those namespaces."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True).stdout.decode()
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        found = STALE.match(name)
        if not found or os.path.exists("/proc/" + found.group(1)):
            continue
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True).stdout
        for pid in pids.decode().split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    for name in os.listdir(tempfile.gettempdir()):
        found = re.match(r"^qelcluster-qc(\d+)-", name)
        if found and not os.path.exists("/proc/" + found.group(1)):
            shutil.rmtree(os.path.join(tempfile.gettempdir(), name), ignore_errors=True)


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
        for directory in list(BOUND.values()) + ["lumd"]:
            os.makedirs(os.path.join(self.root, directory))
        for upper in OVERLAID.values():
            os.makedirs(os.path.join(self.root, "upper", upper))
            os.makedirs(os.path.join(self.root, "work", upper))
        ssl = self.dir("/etc/tolvex") + "/ssl"
        os.makedirs(ssl)
        self.cert, self.key = ssl + "/ozo.crt", ssl + "/ozo.key"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=" + self.name, "-keyout", self.key, "-out", self.cert)
        fingerprint = run("openssl", "x509", "-in", self.cert, "-noout", "-fingerprint",
                          "-sha1").stdout.decode()
        self.thumbprint = fingerprint.strip().split("=", 1)[1].upper()
        result_filter = os.path.join(self.root, "upper", "opt", "tolvex", "qel", "qel")
        os.makedirs(result_filter)
        shutil.copy(cluster.result_filter, result_filter)

    def dir(self, fixed):
        """The host's own directory bound at one of the agent's fixed paths."""
        fixed = "/run" + fixed[len("/var/run"):] if fixed.startswith("/var/run") else fixed
        return os.path.join(self.root, BOUND[fixed])

    def write_config(self, timings, goodness=0):
        options = "".join("    <%s>%d</%s>\n" % (k, v, k) for k, v in sorted(timings.items()))
        if goodness:
            options += "    <nodeGoodness>%d</nodeGoodness>\n" % goodness
        with open(self.dir("/etc/opt/tolvex/qel") + "/qel.cfg", "w") as out:
            out.write("<ConfigRoot>\n  <log>\n    <directory>/var/log/tolvex/</directory>\n"
                      "    <name>qel</name>\n    <level>verbose</level>\n"
                      "    <outputToConsole>false</outputToConsole>\n  </log>\n"
                      "  <qel>\n%s  </qel>\n</ConfigRoot>\n" % options)

    def write_host_list(self, version, hosts, heartbeat_datastores=()):
        """Writes the host list file this agent loads at start-up; every
        host heartbeats on each of heartbeat_datastores."""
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
        with open(self.dir("/etc/opt/tolvex/qel") + "/hostlist", errors="replace") as text:
            return text.read()

    def host_list_version(self):
        found = re.search(r"<version>(\d+)</version>", self.host_list())
        return int(found.group(1)) if found else None

    # -------------------------------------------------------- processes

    def start_lumd(self):
        ready = os.path.join(self.root, "lumd", "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self.lumd = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, self.cluster.tool("tools/lumdsim/lumdsim"),
             "--cert", self.cert, "--key", self.key, "--port", "443",
             "--volumes", self.cluster.volumes, "--host-name", self.name,
             "--ticket-dir", os.path.join(self.root, "lumd"),
             "--log-dir", os.path.join(self.root, "lumd"), "--ready-file", ready],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        if not wait_for(lambda: os.path.exists(ready) or self.lumd.poll() is not None, 20) \
                or self.lumd.poll() is not None:
            raise RuntimeError("lumdsim of %s did not start" % self.id)

    def start(self):
        """Starts the agent; its process id is the agent's own."""
        if self.lumd is None or self.lumd.poll() is not None:
            self.start_lumd()
        lines = ["set -e"]
        for tree, upper in OVERLAID.items():
            lines.append("mount -t overlay overlay -o lowerdir={t},upperdir={r}/upper/{u},"
                         "workdir={r}/work/{u} {t}".format(t=tree, r=self.root, u=upper))
        for fixed, own in BOUND.items():
            lines.append("mkdir -p %s && mount --bind %s/%s %s" % (fixed, self.root, own, fixed))
        lines.append('exec "$0" "$@"')
        self.agent = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private",
             "sh", "-c", "\n".join(lines), self.cluster.tool("brix/qel/qel")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def kill(self, sig=signal.SIGKILL):
        end(self.agent, sig)

    def stop(self):
        end(self.agent, signal.SIGTERM)
        end(self.lumd, signal.SIGTERM)

    def running(self):
        return self.agent is not None and self.agent.poll() is None

    def pids(self):
        return [p.pid for p in (self.agent, self.lumd) if p is not None]

    # -------------------------------------------------------- link

    def cut(self):
        run("ip", "-n", self.netns, "link", "set", "eth0", "down")

    def restore(self):
        run("ip", "-n", self.netns, "link", "set", "eth0", "up")

    # -------------------------------------------------------- state

    def log(self):
        return qel_local.read_logs(self.dir("/var/log/tolvex"))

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
        return len(self.log())

    def since(self, mark):
        return self.log()[mark:]


class Cluster:
    """count hosts on one bridge, plus the isolation host."""

    def __init__(self, build, count, timings=FAST, isolation=True):
        if not 3 <= count <= 8:
            raise ValueError("a cluster has 3 to 8 hosts")
        self.build = os.path.abspath(build)
        source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.result_filter = os.path.join(source, "brix", "qel", "kvxResultFilter.xml")
        sweep()
        self.tag = "qc%d" % os.getpid()
        self.timings = dict(timings)
        self.domain = "domain-%s" % self.tag
        self.root = tempfile.mkdtemp(prefix="qelcluster-%s-" % self.tag)
        self.volumes = os.path.join(self.root, "volumes")
        self.namespaces = []
        self.hosts = []
        try:
            os.makedirs(os.path.join(self.volumes, "shared-1"))
            self._network(count, isolation)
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

    def start(self):
        for host in self.hosts:
            host.start()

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

    def describe(self):
        return ", ".join("%s %s" % (h.id, h.state() if h.running() else "stopped")
                         for h in self.hosts)

    def close(self):
        for host in self.hosts:
            try:
                host.stop()
            except Exception:
                pass
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.namespaces = []
        shutil.rmtree(self.root, ignore_errors=True)

    def leftovers(self):
        """What close() left behind: namespaces, processes or mounts."""
        left = []
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True).stdout.decode()
        left += ["namespace " + line.split()[0] for line in listed.splitlines()
                 if line.startswith(self.tag)]
        for host in self.hosts:
            for pid in host.pids():
                try:
                    os.kill(pid, 0)
                    left.append("process %d" % pid)
                except ProcessLookupError:
                    pass
        with open("/proc/self/mounts") as mounts:
            left += ["mount " + line.split()[1] for line in mounts if self.root in line]
        if os.path.exists(self.root):
            left.append("directory " + self.root)
        return left

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
