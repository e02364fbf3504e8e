#!/usr/bin/env python3
"""Runs a three-host cluster of agents on this machine (needs root).

Each host is a network namespace of its own on a private bridge, with its
own lumdsim and a qel in a private mount namespace (tests/cluster/harness.py
makes them); every host heartbeats on the network and through a heartbeat
file on the shared datastore. Prints the election, then a status line per
host (its role, its heartbeat state on the network as the master sees it and
on storage, the protected VMs it runs) every ten seconds and at once on any
change, each with the time since start; stops everything cleanly on Ctrl-C,
SIGTERM or SIGHUP, once its output is gone (closed at the start, its
terminal closed, the reader of its pipe ended, or full), or after
--seconds. QEL_CLUSTER_KEEP=DIR keeps a copy of the hosts' files (their logs
among them) under DIR.

With --failover it also makes a few protected VMs spread over the hosts
(files on a shared datastore, powered on in each host's lumdsim, protected
through the master's SOAP service), then, once the master's lock of their
datastore is older than qel.datastoreAcquireThreshold (the failover of a VM
on a datastore locked more recently waits longer, for the lock's previous
holder), a slave's host loses its power (its link cut, then its lumdsim and
agent killed), and prints from the master's
log and the lumdsims' listings when the master declared it dead, which host
placement chose for each VM and when each ran again, and a summary of the
failover's time beside the time-outs that bound it. The cluster
configuration each agent keeps in its configuration store is written out
as host-N/clusterconfig, the data file Krellum reads, with the command that
prints the master's.

Usage: qel_cluster.py [--hosts N] [--seconds S] [--failover [--vms N]] BUILD_DIR
"""

import argparse
import datetime
import errno
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "cluster"))
import harness  # noqa: E402

# Storage heartbeats every second; a silent host is declared dead once its
# heartbeat file has stood still for a few of them.
TIMINGS = dict(harness.FAST, datastoreHeartbeatWriteInterval=1,
               datastoreHeartbeatCheckCompletionTime=6)
STATUS_EVERY = 10
# A heartbeat file that has not changed for this long has stopped.
STORAGE_STALE = 3 * TIMINGS["datastoreHeartbeatWriteInterval"] + 2

STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z")
HOST_STATE = re.compile(r"\] Host (\S+) changed state: (\w+)")
PLACED = re.compile(r"\] Place (\S+) on (\S+) \(cmd ID ")


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stop(Exception):
    pass


# Whether a stop signal or a lost output ends the run (raises Stop): from
# arm() until the stop begins, after which nothing may cut the clean-up short.
armed = False
# Whether standard output is gone, so the demo writes nothing more.
silent = False


def arm():
    global armed
    for sig in STOPS:
        signal.signal(sig, interrupted)
    armed = True


def disarm():
    """Ignores the stop signals from here on."""
    global armed
    armed = False
    for sig in STOPS:
        signal.signal(sig, signal.SIG_IGN)


def stop():
    """Ends the run, once: a second signal, or a line that fails during the
    stop, leaves the clean-up to go on."""
    if armed:
        disarm()
        raise Stop()


def silence(*streams):
    """Writes nothing more, and points the streams' files at /dev/null: the
    lines left in sys.stdout's buffer would fail the interpreter's exit. A
    stream closed at the start (None) has no file: its number may be
    another file's by now."""
    global silent
    silent = True
    null = os.open(os.devnull, os.O_WRONLY)
    for stream in streams:
        if stream is not None:
            os.dup2(null, stream.fileno())
    os.close(null)


def interrupted(signum, frame):
    if signum == signal.SIGHUP:
        # The terminal is gone.
        silence(sys.stdout, sys.stderr)
    stop()


def put(stream, text):
    """Writes text to stream; one closed at the start (None) fails as a
    closed one does later."""
    if stream is None:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    stream.write(text)
    stream.flush()


def write(text=""):
    """Writes one line of the demo's (the harness's among them). Once
    standard output is gone (closed at the start, its terminal closed, the
    reader of its pipe ended, or full), the first line that fails stops the
    run as a signal does, unless the stop has begun, and says so on standard
    error where that is still open; later lines are dropped."""
    if silent:
        return
    try:
        put(sys.stdout, text + "\n")
    except OSError as failure:
        silence(sys.stdout)
        if armed:
            try:
                put(sys.stderr, "qel_cluster.py: standard output is gone (%s): stopping the "
                                "agents and removing the cluster\n" % failure.strerror)
            except OSError:
                silence(sys.stderr)
        stop()


def stamped(log):
    """(epoch seconds, line) of every time-stamped line of log."""
    for line in log.splitlines():
        found = STAMP.match(line)
        if found:
            yield datetime.datetime.fromisoformat(found.group(1)).replace(
                tzinfo=datetime.timezone.utc).timestamp(), line


class Demo:
    def __init__(self, cluster, failover, vm_count):
        self.cluster = cluster
        self.failover = failover
        self.vm_count = vm_count
        self.started = time.monotonic()
        self.wall = time.time()
        self.elected = None
        self.shown = None
        self.status_at = None
        self.storage = {}  # host id -> (last heartbeat value, monotonic time it changed)
        self.vms = None
        self.protected_at = None
        self.victim = None
        self.died = None  # epoch seconds of the power loss
        self.victim_vms = []
        self.reported = set()
        self.summarized = False
        self.krellum_shown = False
        self.stored_configs = {}  # host id -> the cluster configuration it stored
        self.configs = {}  # host id -> that configuration as a data file
        self.steady = False
        self.heartbeat_files_shown = set()
        self.dead_at = None  # epoch seconds the master declared the victim dead
        self.timed_out_at = None  # and its heartbeats timed out
        self.last_on = None  # and the last of its VMs ran again
        self.lock_wait_shown = False

    def say(self, text, at=None):
        """Prints text with the time since start (at: an epoch time, else now)."""
        since = (at - self.wall) if at is not None else time.monotonic() - self.started
        write("%6.1f s  %s" % (since, text))

    # ------------------------------------------------------------ status

    def network(self, master):
        """{host id: its state in the master's inventory}."""
        if master is None:
            return {}
        return dict(HOST_STATE.findall(master.log()))

    def storage_state(self, host):
        files = host.storage_heartbeats()
        if not files:
            return "none"
        value = tuple(sorted(files.items()))
        now = time.monotonic()
        last = self.storage.get(host.id)
        if last is None or last[0] != value:
            self.storage[host.id] = (value, now)
            return "beating"
        return "beating" if now - last[1] <= STORAGE_STALE else "stopped"

    def status(self, master):
        seen = self.network(master)
        invariant = self.cluster.invariant
        line = []
        for host in self.cluster.hosts:
            role = host.state() if host.running() else "down"
            if host is master:
                net = "master"
            else:
                net = seen.get(host.id, "?")
            vms = ",".join(sorted(n for n in (self.vms or ())
                                  if host.id in invariant.hosts_of(n))) or "-"
            line.append((host.id, role, net, self.storage_state(host), vms))
        return line

    def show_status(self, master):
        line = self.status(master)
        now = time.monotonic()
        changed = line != self.shown
        if not changed and self.status_at is not None and now - self.status_at < STATUS_EVERY:
            return
        self.shown, self.status_at = line, now
        self.steady = not changed
        self.say("%s %s" % ("change:" if changed else "status:", " | ".join(
            "%s %s net=%s storage=%s vms=%s" % entry for entry in line)))

    # ------------------------------------------------------------ steps

    def show_heartbeat_files(self):
        """Each host's heartbeat file on the shared datastore, once it is there."""
        for host in self.cluster.hosts:
            if host.id not in self.heartbeat_files_shown:
                files = sorted(host.heartbeat_files())
                if files:
                    self.heartbeat_files_shown.add(host.id)
                    self.say("%s heartbeat file: %s" % (host.id, ", ".join(files)))

    def write_cluster_configs(self):
        """Writes each host's stored cluster configuration (hex-encoded in
        its configuration store) out as the data file Krellum reads, as
        host-N/clusterconfig, whenever the agent stores a new one."""
        for host in self.cluster.hosts:
            data = host.stored("cluster_data").get("blob")
            if data and self.stored_configs.get(host.id) != data:
                path = os.path.join(host.root, "clusterconfig")
                with open(path + ".new", "wb") as out:
                    out.write(data)
                os.replace(path + ".new", path)
                self.stored_configs[host.id] = data
                self.configs[host.id] = path

    def step(self):
        self.show_heartbeat_files()
        masters = self.cluster.masters()
        master = masters[0] if len(masters) == 1 else None
        settled = self.cluster.settled()
        if settled is not None and settled is not self.elected:
            self.elected = settled
            self.say("elected: %s is master; %s are its slaves" % (
                settled.id, ", ".join(h.id for h in self.cluster.hosts
                                      if h.running() and h is not settled)))
        if len(masters) > 1:
            self.say("more than one master: " + ", ".join(h.id for h in masters))
        if self.failover:
            self.failover_step(settled, master)
        self.show_status(master)

    def failover_step(self, settled, master):
        invariant = self.cluster.invariant
        if self.vms is None:
            if settled is None:
                return
            self.vms = self.cluster.create_vms(self.vm_count)
            self.cluster.watch(self.vms)
            self.cluster.protect(settled, self.vms)
            self.protected_at = time.monotonic()
            self.say("protected %d VMs through the SOAP service of %s" % (
                self.vm_count, settled.id))
            return
        if invariant.violation:
            self.say("INVARIANT BROKEN: " + invariant.violation)
        self.write_cluster_configs()
        if not self.krellum_shown and settled is not None and settled.id in self.configs:
            self.krellum_shown = True
            reader = os.path.join(self.cluster.build, "tools", "reader", "Krellum")
            self.say("%s stored the cluster configuration in its configuration store (%s); "
                     "as the data file Krellum reads: %s; to print it: %s %s%s" % (
                         settled.id, os.path.join(settled.store, "cluster_data.user"),
                         self.configs[settled.id], reader, self.configs[settled.id],
                         "" if os.access(reader, os.X_OK) else
                         "  (build it with: cmake --build %s --target Krellum)"
                         % self.cluster.build))
        if self.victim is None:
            # Once the steady state has shown in a status line of its own.
            if settled is not None and invariant.once_each() and self.steady and \
                    time.monotonic() - self.protected_at > 12 and self.locks_aged(settled):
                # The slave that runs the most VMs, so there is a failover to show.
                self.victim = max((h for h in self.cluster.hosts if h is not settled),
                                  key=lambda h: sum(invariant.hosts_of(n) == [h.id]
                                                    for n in self.vms))
                self.victim_vms = sorted(n for n in self.vms
                                         if invariant.hosts_of(n) == [self.victim.id])
                self.mark = settled.mark()
                self.master = settled
                self.say("%s loses its power with %s on it: its link is cut, then its "
                         "lumdsim and agent are killed" % (
                             self.victim.id, ", ".join(self.victim_vms) or "no VM"))
                self.died = time.time()
                self.victim.die()
            return
        self.report()

    def locks_aged(self, master):
        """Whether the master's locks of the VMs' datastores are older than
        qel.datastoreAcquireThreshold, so that the failover waits only the
        time-outs the summary sums; says once what it waits for."""
        datastores = {path.rsplit("/", 2)[0] for path in self.vms.values()}
        aged = self.cluster.locks_aged_at(master.log(), datastores)
        if aged is not None and time.time() >= aged:
            return True
        if not self.lock_wait_shown:
            self.lock_wait_shown = True
            self.say("waiting until %s's lock of %s is %d s old (qel.datastoreAcquireThreshold): "
                     "a VM whose datastore its master locked more recently is watched "
                     "qel.policy.datastoreAcquiredMonitorPeriod (%d s) before its failover" % (
                         master.id, ", ".join(sorted(os.path.basename(d) for d in datastores)),
                         harness.ACQUIRE_THRESHOLD, harness.ACQUIRED_MONITOR_PERIOD))
        return False

    def event(self, key, text, at):
        if key not in self.reported:
            self.reported.add(key)
            self.say(text, at)
            return True
        return False

    def report(self):
        """The failover's steps, each once, as the master's log and the
        lumdsims' listings show them."""
        victim, master = self.victim, self.master
        log = master.since(self.mark)
        paths = {path: name for name, path in self.vms.items()}
        for at, line in stamped(log):
            if "Timeout for slave @ %s" % victim.id in line:
                if self.event("timeout", "%s: no heartbeat from %s within hostTimeout (%d s) "
                              "of the last one it received" % (
                                  master.id, victim.id, TIMINGS["hostTimeout"]), at):
                    self.timed_out_at = at
            found = HOST_STATE.search(line)
            if found and found.group(1) == victim.id:
                self.event(("state", found.group(2)), "%s: %s is %s" % (
                    master.id, victim.id, found.group(2)), at)
                if found.group(2) == "Dead" and self.dead_at is None:
                    self.dead_at = at
            if "Sending a list of" in line and "for placement" in line:
                count = re.search(r"Sending a list of (\d+) VMs", line)
                self.event("placement", "%s: %s VMs handed to placement" % (
                    master.id, count.group(1) if count else "the"), at)
            found = PLACED.search(line)
            if found and found.group(1) in paths:
                target = master.id if found.group(2) == "__localhost__" else found.group(2)
                self.event(("placed", paths[found.group(1)]), "%s: placement chose %s for %s" % (
                    master.id, target, paths[found.group(1)]), at)
        invariant = self.cluster.invariant
        for name in self.victim_vms:
            hosts = invariant.hosts_of(name)
            if len(hosts) == 1 and hosts[0] != victim.id:
                # When the poll that first saw it there began.
                poll = invariant.first_on.get((name, hosts[0]))
                at = self.wall + invariant.poll_times[poll] - self.started \
                    if poll is not None else time.time()
                if self.event(("runs", name), "%s runs again on %s" % (name, hosts[0]), at):
                    self.last_on = max(self.last_on or at, at)
        if not self.summarized and all(("runs", n) in self.reported for n in self.victim_vms):
            self.summarized = True
            self.summary()

    def summary(self):
        t = TIMINGS
        bound = t["hostTimeout"] + max(t["icmpPingTimeout"],
                                       t["datastoreHeartbeatCheckCompletionTime"]) + \
            t["policy.unknownStateMonitorPeriod"] + t["RpePlacementTimeout"]
        # The master times a slave out hostTimeout after the last heartbeat
        # it received, which may come a little before the power loss.
        heard = self.timed_out_at - t["hostTimeout"] if self.timed_out_at is not None else None

        def since(at):
            text = "%.1f s after the power loss" % (at - self.died)
            if heard is not None:
                text += ", %.1f s after the last heartbeat the master received" % (at - heard)
            return text
        dead = "declared dead " + since(self.dead_at) if self.dead_at is not None \
            else "not declared dead in the master's log"
        if self.last_on is None:
            self.say("failover of %s: %s; it ran no protected VM" % (self.victim.id, dead))
        else:
            self.say("failover of %s: %s; the last of its VMs ran again %s (its total time)"
                     % (self.victim.id, dead, since(self.last_on)))
        write("          the time-outs it waits out, counted from the last heartbeat the "
              "master received%s: hostTimeout %d s + the longer of icmpPingTimeout %d s and "
              "datastoreHeartbeatCheckCompletionTime %d s + policy.unknownStateMonitorPeriod "
              "%d s + RpePlacementTimeout %d s = %d s (beyond them: the heartbeat and check "
              "periods, the power-on)"
              % (" (%.1f s before the power loss)" % (self.died - heard) if heard is not None
                 else "", t["hostTimeout"], t["icmpPingTimeout"],
                 t["datastoreHeartbeatCheckCompletionTime"],
                 t["policy.unknownStateMonitorPeriod"], t["RpePlacementTimeout"], bound))
        write("          (the lumdsims are polled every %.1f s; the cluster keeps running "
              "until Ctrl-C)" % self.cluster.invariant.interval)


def legend(failover):
    write("Status lines: each host's role (its election state, or down), net= its state in "
          "the master's inventory (Live, QELUnreachable, Dead, ...; ? before the master has "
          "seen it), storage= whether its heartbeat file on the shared datastore is "
          "beating, vms= the protected VMs it runs"
          + (" (- for none: a VM of a dead host runs nowhere until it is restarted)"
             if failover else "") + ".")


def seconds_type(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not value > 0:
        raise argparse.ArgumentTypeError("%r is not more than 0" % text)
    return value


def parser():
    result = argparse.ArgumentParser(
        prog="qel_cluster.py",
        description=__doc__.split("\n\nUsage:")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example (as root, from the checkout, after the build):\n"
               "  python3 scripts/qel_cluster.py build --failover")
    result.add_argument("build", metavar="BUILD_DIR",
                        help="the build tree that holds qel, lumdsim, qelhostlist and the "
                             "stand-in kernel library")
    result.add_argument("--hosts", type=harness.whole(3, 32), default=3, metavar="N",
                        help="how many hosts, 3 to 32 (default 3)")
    result.add_argument("--seconds", type=seconds_type, metavar="S",
                        help="stop after S seconds instead of at Ctrl-C")
    result.add_argument("--failover", action="store_true",
                        help="protect a few VMs, then cut a slave's power and show its failover")
    result.add_argument("--vms", type=harness.whole(1, 1000), default=4, metavar="N",
                        help="how many protected VMs --failover makes (default 4)")
    return result


def main(argv):
    args = parser().parse_args(argv[1:])
    build, hosts, seconds, failover, vm_count = (args.build, args.hosts, args.seconds,
                                                 args.failover, args.vms)
    lacking = harness.missing(build)
    if lacking:
        write("The cluster demo cannot start: " + lacking)
        return 1
    why = harness.usable()
    if why:
        write("The cluster demo " + why)
        return 1
    arm()
    # The cluster, from before it makes anything: a stop inside its
    # constructor or as that returns leaves it to the clean-up too.
    made = []
    try:
        extra = {}
        if failover:
            extra = {"accounts": ["qeldemo:" + os.urandom(12).hex()]}
        cluster = harness.Cluster(build, hosts, timings=TIMINGS, write=write, made=made.append,
                                  **extra)
        shared = cluster.datastore("shared-1")
        for host in cluster.hosts:
            host.write_host_list(1, cluster.hosts, [shared])
            write("%s: namespace %s, address %s" % (host.id, host.netns, host.address))
        cluster.start()
        demo = Demo(cluster, failover, vm_count)
        harness.wait_for(lambda: all(h.log_files() for h in cluster.hosts), 20)
        for host in cluster.hosts:
            write("%s log: %s" % (host.id, ", ".join(host.log_files()) or "(none yet)"))
        for host in cluster.hosts:
            write("%s state dump: kill -USR2 $(cat %s) writes %s" % (
                host.id, os.path.join(host.dir("/var/run/tolvex"), "tolvex-qel.PID"),
                os.path.join(host.dir("/var/log/tolvex"), "qelDump-1.log")))
        write("Shared datastore: %s on each host, %s on this machine" % (
            shared, os.path.join(cluster.volumes, "shared-1")))
        keep = cluster.kept()
        write("These files are removed when the demo ends; " + (
            "a copy is kept in %s." % keep if keep else
            "QEL_CLUSTER_KEEP=DIR before the command keeps a copy under DIR."))
        write("Started %d agents (fast timings: hostTimeout %d s, electionTimeout %d s); "
              "Ctrl-C stops them." % (hosts, TIMINGS["hostTimeout"], TIMINGS["electionTimeout"]))
        legend(failover)
        while seconds is None or time.monotonic() - demo.started < seconds:
            demo.step()
            time.sleep(0.5)
    except Stop:
        write()
    except harness.NotBuilt as failure:
        disarm()
        write("The cluster demo cannot start: %s" % failure)
        return 1
    finally:
        disarm()
        if made:
            cluster = made[0]
            write("Stopping the agents and removing the cluster.")
            cluster.close()
            if cluster.kept():
                write("Kept the hosts' files (logs in <host>/log) in " + cluster.kept())
            left = cluster.leftovers()
            write("Left behind: " + (", ".join(left) if left else "nothing"))
            return 1 if left else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
